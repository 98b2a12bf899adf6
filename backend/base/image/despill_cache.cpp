/*
 * Compares stage keys by value through nested arrays and objects, and supplies the non-template
 * parts of the work mapping.
 */
#include "backend/base/image/despill_cache.h"

#include <cstdint>

namespace tsy::despill_cache {

bool keys_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& s = a.is_number_unsigned() ? b : a;
            // A negative value is ruled out before the cast, which would turn -1 into
            // 18446744073709551615 and match that unsigned number.
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // Numbers are settled above, so 0 against 0.0 never gets here; otherwise differing types mean
    // unequal keys.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!keys_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each member of a in b is enough: b has no room for an extra
        // one.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !keys_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// The map is ordered, so the keys come out sorted.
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

}  // namespace tsy::despill_cache
