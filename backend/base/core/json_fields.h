#pragma once
// Reading one member of a JSON object: found or not, required, with a fallback, and the
// typed forms that request parameters and stored records use. A value that is not an
// object has no members, so every reader treats it as an object without the key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::json_fields {

// The member `key`; none when it is missing.
const Json* find(const Json& obj, std::string_view key);

// The member `key`; KeyError naming it when it is missing.
const Json& required(const Json& obj, std::string_view key);

// The member `key`, or `fallback` when it is missing (a null member stays null).
Json get(const Json& obj, std::string_view key, const Json& fallback = nullptr);

// The member `key`; none when it is missing (a null member is given, as null).
std::optional<Json> get_optional(const Json& obj, std::string_view key);

// The member `key`, or null when it is missing, without a copy.
const Json& get_or_null(const Json& obj, std::string_view key);

// Whether the member is there and its value counts true.
bool truthy_at(const Json& obj, std::string_view key);

// The member as a whole number (values::to_int, whose errors pass through), or
// `fallback` when it is missing.
std::int64_t int_or(const Json& obj, std::string_view key, std::int64_t fallback);

// The member as a whole number; none when it is missing or null. Any other value that
// is not a whole number raises as values::to_int does, or gives none when `lenient`.
std::optional<std::int64_t> optional_int(const Json& obj, std::string_view key, bool lenient = false);

// The member when it is a JSON number (a switch is not one), else `fallback`.
double number_or(const Json& obj, std::string_view key, double fallback);

// The member when it is a JSON text, else the empty text.
std::string string_or_empty(const Json& obj, std::string_view key);

// The member's text form (values::str) when it counts true, else the empty text.
std::string text_or_empty(const Json& obj, std::string_view key);


// The members of one object under a fixed list of names, found in a single pass over
// its members. A record's reader asks for each of its keys, and looking each one up on
// its own walks the members again for every key, most of them missing; a session of
// thousands of records is read through this. `at(i)` is the member under names[i], or
// none; a value that is not an object has no members.
template <std::size_t N>
class Members {
public:
    Members(const Json& obj, const std::array<std::string_view, N>& names) {
        found_.fill(nullptr);
        if (!obj.is_object()) return;
        const auto& members = obj.get_ref<const Json::object_t&>();
        for (const auto& [key, value] : members) {
            for (std::size_t i = 0; i < N; ++i) {
                const std::string_view name = names[i];
                if (key.size() != name.size() || !same_bytes(key.data(), name.data(), name.size())) continue;
                found_[i] = &value;
                ++matched_;
                break;
            }
        }
        all_named_ = matched_ == members.size();
    }
    const Json* at(std::size_t i) const { return found_[i]; }
    // Whether the object holds no member outside the names (true for a value that is no
    // object): a reader that keeps the members it does not know has none to keep.
    bool only_named() const { return all_named_; }

private:
    // Keys are a few letters long: compared in place, not through a call.
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (a[k] != b[k]) return false;
        return true;
    }

    std::array<const Json*, N> found_;
    std::size_t matched_ = 0;
    bool all_named_ = true;
};

// Two objects that hold the same members with equal values, whatever order the members
// were written in (a record rewritten by another writer keeps its meaning); false when
// either is no object.
bool same_members(const Json& a, const Json& b);

}  // namespace tsy::json_fields
