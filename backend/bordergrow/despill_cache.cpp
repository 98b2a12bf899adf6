/*
 * Keeps values worked out for an Edge Fix frame so that a later call with an equal key can take
 * them back. Each slot is a short vector, newest entry first; the getters and setters are typed
 * wrappers round find and store, which match keys with keys_equal. store stamps an entry with its
 * byte count and a rising order number, and _enforce_budget uses both to choose what to drop.
 * Storing does not check the budget itself, so callers run _enforce_budget afterwards.
 */
#include "backend/bordergrow/despill_cache.h"

#include <algorithm>
#include <cstdint>

namespace tsy::despill_cache {

bool keys_equal(const Json& a, const Json& b) {
    // Numbers come before the type comparison because the JSON library gives signed, unsigned and
    // floating numbers different types, which would make 1 and 1.0 unequal.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            // The sign is tested before the cast: -1 would otherwise become 18446744073709551615
            // and match that unsigned value.
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!keys_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes and unique names, finding each member of a in b is enough; the reverse
        // search is not needed.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !keys_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::vector<std::string> WorkMap::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [key, value] : entries_) out.push_back(key);
    return out;
}

std::string WorkMap::kind_text(const std::string& key) {
    return "work mapping entry '" + key + "' holds a value of another kind";
}

FieldCache::FieldCache() = default;

namespace {

// A view counts its own elements, not the larger buffer it may point into: 100 x 200 pixels of
// three float32 channels give 240000 bytes.
std::size_t mat_bytes(const cv::Mat& m) { return m.empty() ? 0 : m.total() * m.elemSize(); }

std::size_t any_bytes(const std::any& v) {
    if (const cv::Mat* m = std::any_cast<cv::Mat>(&v)) return mat_bytes(*m);
    return 0;
}

}  // namespace

EdgeExtendWorkCache::EdgeExtendWorkCache(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

// The pointer leads into the slot's vector, so a later store or eviction there may invalidate it;
// the getters copy the value out at once. A hit leaves the order number alone, so reading an entry
// does not make it younger.
const std::any* EdgeExtendWorkCache::find(Slot slot, const Json& key) const {
    for (const Entry& e : slots_[slot])
        if (keys_equal(e.key, key)) return &e.value;
    return nullptr;
}

void EdgeExtendWorkCache::store(Slot slot, const Json& key, std::any value, std::size_t bytes) {
    std::vector<Entry>& entries = slots_[slot];
    std::erase_if(entries, [&](const Entry& e) { return keys_equal(e.key, key); });
    // The newest entry goes to the front, so the resize below cuts the oldest: a fifth distinct
    // key pushes out the first.
    entries.insert(entries.begin(), Entry{key, std::move(value), bytes, next_order_++});
    if (entries.size() > SLOT_DEPTH) entries.resize(SLOT_DEPTH);
}

despill_apply::PreparedDespillPtr EdgeExtendWorkCache::get_prepared(const Json& key) const {
    const std::any* v = find(prepared, key);
    return v ? std::any_cast<despill_apply::PreparedDespillPtr>(*v) : nullptr;
}
void EdgeExtendWorkCache::set_prepared(const Json& key, despill_apply::PreparedDespillPtr value) {
    store(prepared, key, std::move(value), 0);
}

// Copies of a cv::Mat share their pixels, so the array given to a setter and those its getter
// hands out are one buffer; writing into one changes the kept entry.
#define TSY_MAT_SLOT(NAME)                                                              \
    std::optional<cv::Mat> EdgeExtendWorkCache::get_##NAME(const Json& key) const {     \
        const std::any* v = find(NAME, key);                                            \
        if (!v) return std::nullopt;                                                    \
        return std::any_cast<cv::Mat>(*v);                                              \
    }                                                                                   \
    void EdgeExtendWorkCache::set_##NAME(const Json& key, const cv::Mat& value) {       \
        store(NAME, key, value, mat_bytes(value));                                      \
    }
TSY_MAT_SLOT(despilled)
TSY_MAT_SLOT(band_width)
TSY_MAT_SLOT(alpha_work)
#undef TSY_MAT_SLOT

std::optional<SolverRecord> EdgeExtendWorkCache::get_solver(const Json& key) const {
    const std::any* v = find(solver, key);
    if (!v) return std::nullopt;
    return std::any_cast<SolverRecord>(*v);
}
void EdgeExtendWorkCache::set_solver(const Json& key, const SolverRecord& value) {
    store(solver, key, value, mat_bytes(value.fg_win) + mat_bytes(value.bg_win) + mat_bytes(value.fg_raw));
}

std::optional<std::any> EdgeExtendWorkCache::get_rim(const Json& key) const {
    const std::any* v = find(rim, key);
    if (!v) return std::nullopt;
    return *v;
}
void EdgeExtendWorkCache::set_rim(const Json& key, std::any value) {
    // Measured before the move below, after which the content of value can no longer be relied on.
    const std::size_t bytes = any_bytes(value);
    store(rim, key, std::move(value), bytes);
}

std::optional<std::any> EdgeExtendWorkCache::get_protect(const Json& key) const {
    const std::any* v = find(protect, key);
    if (!v) return std::nullopt;
    return *v;
}
void EdgeExtendWorkCache::set_protect(const Json& key, std::any value) {
    const std::size_t bytes = any_bytes(value);
    store(protect, key, std::move(value), bytes);
}

void EdgeExtendWorkCache::drop_frame() {
    extra.clear();
    for (int s = 0; s < slot_count; ++s)
        if (s != prepared) slots_[s].clear();
}

std::size_t EdgeExtendWorkCache::kept_bytes() const {
    std::size_t total = 0;
    for (const auto& entries : slots_)
        for (const Entry& e : entries) total += e.bytes;
    return total;
}

// Age is the order of storing, compared across slots. With a budget of 100 and entries of 60, 50
// and 30 bytes stored in that order, the total of 140 loses the 60 and the loop stops at 80.
void EdgeExtendWorkCache::_enforce_budget() {
    std::size_t total = kept_bytes();
    while (total > budget_bytes_) {
        std::vector<Entry>* oldest_slot = nullptr;
        std::size_t oldest_index = 0;
        for (int s = 0; s < slot_count; ++s) {
            if (s == prepared) continue;
            for (std::size_t i = 0; i < slots_[s].size(); ++i)
                if (!oldest_slot || slots_[s][i].order < (*oldest_slot)[oldest_index].order) {
                    oldest_slot = &slots_[s];
                    oldest_index = i;
                }
        }
        if (!oldest_slot) break;
        total -= (*oldest_slot)[oldest_index].bytes;
        oldest_slot->erase(oldest_slot->begin() + static_cast<std::ptrdiff_t>(oldest_index));
    }
}

}  // namespace tsy::despill_cache
