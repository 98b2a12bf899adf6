#pragma once
// Rules that every record of the segmentation session shares: the keys a reader did not
// recognise travel back out with the next write (so a file written by a newer version
// keeps its extra data), the session's format version is never lowered, and run ids are
// minted and validated in one place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"

namespace tsy::promptbench {

inline constexpr std::int64_t SESSION_FORMAT_VERSION = 6;
inline constexpr std::int64_t MIN_SUPPORTED_SESSION_VERSION = 6;

// The module's logger, "backend.promptbench".
const logging::Logger& logger();

// What a record carries besides its declared fields: the payload entries its reader did
// not recognise (in payload order) and, for a record that writes "version", the version
// its payload declared. Takes no part in equality; copied with the record.
// Both maps start as null, which reads as empty: nearly every record carries nothing,
// and a session holds thousands of records, so an empty map made for each would cost an
// allocation apiece on every read and copy.
struct CarriedKeys {
    Json unknown_fields{};
    std::optional<std::int64_t> loaded_format_version{};
    // Stored values that the typed field cannot hold (a null coordinate, a text frame
    // index): key -> [the field's written form right after the read, the stored value].
    // The writer writes the stored value back for as long as the field still holds what
    // the read gave it; users convert the typed field where they need it.
    Json as_read{};
};

namespace detail {

inline constexpr std::string_view RUN_ID_RE = "^[0-9a-f]{8,32}$";

// Sets `carried` from `payload`: every payload key that is not a declared field, not a key
// of `owned` (the record's own map as its writer builds it now) and not retired is kept,
// with a copy of its value, in payload order. When `owned` holds "version", the payload's
// "version" (else the owned one) is converted to an integer and kept as the loaded
// version; a value that does not convert raises.
void keep_unknown(CarriedKeys& carried, const Json& owned, const std::vector<std::string_view>& field_names,
                  const Json& payload, const std::vector<std::string>& retired = {});

// The record's complete JSON form: the carried keys first, in their stored order, then the
// owned keys in the writer's order; an owned key that is also carried replaces the carried
// value at its place. An owned "version" is raised to the loaded version when that is
// higher.
Json serialized_fields(const CarriedKeys& carried, Json owned);

// Remembers under `key` that the typed field reads as `typed` (its written form) while the
// record held `stored`.
void remember_as_read(CarriedKeys& carried, std::string_view key, Json typed, Json stored);

}  // namespace detail

namespace detail {
// Whether every key of `payload` is a declared field or a retired key.
bool only_declared_keys(const Json& payload, const std::vector<std::string_view>& field_names,
                        const std::vector<std::string>& retired);
}  // namespace detail

// The reading rule for a record type R with `carried`, `owned_dict()` and `field_names()`;
// returns `instance`. R must not write "version" (the session record, which does, applies
// the rule itself). The record's own map is built only when the payload holds a key
// outside the declared fields: only then can it tell anything apart.
template <class R>
R& keep_unknown(R& instance, const Json& payload, const std::vector<std::string>& retired = {}) {
    CarriedKeys fresh{};
    if (!detail::only_declared_keys(payload, R::field_names(), retired))
        detail::keep_unknown(fresh, instance.owned_dict(), R::field_names(), payload, retired);
    fresh.as_read = std::move(instance.carried.as_read);
    instance.carried = std::move(fresh);
    return instance;
}

// The same rule for a fresh record read through `members`, whose names are all declared
// fields: a payload holding only those names has nothing to carry, and is not looked
// through again.
template <class R, std::size_t N>
R& keep_unknown(R& instance, const Json& payload, const json_fields::Members<N>& members) {
    if (members.only_named()) return instance;
    return keep_unknown(instance, payload);
}

// The writing rule: the full JSON form of `instance`.
template <class R>
Json serialized_fields(const R& instance) {
    return detail::serialized_fields(instance.carried, instance.owned_dict());
}

// A fresh run id: 8 lowercase hexadecimal digits from the operating system's random source.
std::string new_run_id();

// A valid run id: the given one, trimmed and lower-cased, when it is 8 to 32 hexadecimal
// digits (a non-negative whole number counts as its digits); a fresh one otherwise
// (null, false, empty, too short or long, any other character).
std::string normalize_run_id(const Json& value);

// An empty JSON object with room for `n` members. A JSON object holds its members as
// (constant key, value) pairs, which its vector copies, values and all, each time it
// grows; a record's map is therefore made with room for the keys it may write.
inline Json object_with_room(std::size_t n) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(n);
    return out;
}

// Frame keys of per-frame JSON maps: the decimal text of the frame.
inline std::string frame_key(std::int64_t frame) { return std::to_string(frame); }

// Appends a member to a JSON object whose keys the caller knows to be new (the keys of a
// map, each written once): a write by name searches every member before it for an equal
// key, which makes writing a map of a show's size quadratic.
inline void append_member(Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

namespace detail {

// The hash of an OrderedMap key: the standard one, and for a pair (a layer and one of its
// instances) the two mixed.
template <class K>
struct OrderedMapHash {
    std::size_t operator()(const K& key) const noexcept { return std::hash<K>{}(key); }
};
template <class A, class B>
struct OrderedMapHash<std::pair<A, B>> {
    std::size_t operator()(const std::pair<A, B>& key) const noexcept {
        const std::size_t a = OrderedMapHash<A>{}(key.first);
        return a ^ (OrderedMapHash<B>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

}  // namespace detail

// A map that keeps insertion order (a stored map keeps its stored order). Equality does
// not depend on order. A show's session holds its keyframes and objects by the hundred
// thousand and every read, insert and look-up goes through here, so each key's place is
// indexed by hash: a look-up costs the same whatever the size. Keys are never changed in
// place through an iterator (only values are), which keeps the index true.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        items_.clear();
        index_.clear();
    }
    void reserve(std::size_t n) {
        items_.reserve(n);
        index_.reserve(n);
    }

    iterator find(const K& key) {
        auto at = index_.find(key);
        return at == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at->second);
    }
    const_iterator find(const K& key) const {
        auto at = index_.find(key);
        return at == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at->second);
    }
    bool contains(const K& key) const { return index_.contains(key); }

    // The value under `key`, appended default-made when missing.
    V& operator[](const K& key) {
        auto [at, added] = index_.try_emplace(key, items_.size());
        if (!added) return items_[at->second].second;
        try {
            items_.emplace_back(key, V{});
        } catch (...) {
            index_.erase(at);
            throw;
        }
        return items_.back().second;
    }
    // Replaces the value of an existing key in place, else appends.
    void set(const K& key, V value) { (*this)[key] = std::move(value); }
    V* get(const K& key) {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    const V* get(const K& key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    // True when the key was there. The keys after it move up a place.
    bool erase(const K& key) {
        auto at = index_.find(key);
        if (at == index_.end()) return false;
        const std::size_t pos = at->second;
        index_.erase(at);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
        for (std::size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
        return true;
    }
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }

    template <class Eq>
    bool equals(const OrderedMap& other, Eq value_eq) const {
        if (size() != other.size()) return false;
        for (const auto& [key, value] : items_) {
            const V* theirs = other.get(key);
            if (!theirs || !value_eq(value, *theirs)) return false;
        }
        return true;
    }
    bool operator==(const OrderedMap& other) const {
        return equals(other, [](const V& a, const V& b) { return a == b; });
    }

private:
    std::vector<value_type> items_{};
    std::unordered_map<K, std::size_t, detail::OrderedMapHash<K>> index_{};
};

}  // namespace tsy::promptbench
