/*
 * Most readers here rest on one lookup that returns a pointer into the caller's object, and differ
 * in what they make of a null pointer or an unfitting value. A null pointer means no such member,
 * while a member holding JSON null gives a real pointer. Pointers and references into the object
 * last only while it lives and its members are not added to or removed.
 */
#include "backend/base/core/json_fields.h"

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::json_fields {

const Json* find(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json& required(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v) throw KeyError(std::string(key));
    return *v;
}

Json get(const Json& obj, std::string_view key, const Json& fallback) {
    const Json* v = find(obj, key);
    return v ? *v : fallback;
}

std::optional<Json> get_optional(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v) return std::nullopt;
    return *v;
}

const Json& get_or_null(const Json& obj, std::string_view key) {
    // Static, so the reference handed back for a missing key stays valid after the call.
    static const Json none;
    const Json* v = find(obj, key);
    return v ? *v : none;
}

bool truthy_at(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    return v && values::truthy(*v);
}

std::int64_t int_or(const Json& obj, std::string_view key, std::int64_t fallback) {
    const Json* v = find(obj, key);
    return v ? values::to_int(*v) : fallback;
}

std::optional<std::int64_t> optional_int(const Json& obj, std::string_view key, bool lenient) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    return lenient ? values::try_int(*v) : values::to_int(*v);
}

double number_or(const Json& obj, std::string_view key, double fallback) {
    const Json* v = find(obj, key);
    // An integer passes too: 3 gives 3.0, while the text "3" gives the fallback.
    return v && v->is_number() ? v->get<double>() : fallback;
}

std::string string_or_empty(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string text_or_empty(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    return v && values::truthy(*v) ? values::str(*v) : std::string();
}

bool same_members(const Json& a, const Json& b) {
    // With equal sizes and unique keys, finding each key of a in b proves that b has no extra one.
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        // Order is ignored at this level only; nested objects compare with the ordered type's ==,
        // which heeds it.
        if (other == b.end() || *other != value) return false;
    }
    return true;
}

}  // namespace tsy::json_fields
