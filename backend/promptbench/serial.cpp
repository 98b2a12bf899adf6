/*
 * Carries data that a record cannot express through its read and write, and mints run ids. On
 * reading, keep_unknown collects foreign keys and the declared version into a CarriedKeys, while
 * remember_as_read pairs a typed value with the stored one it came from. On writing,
 * serialized_fields lays the record's own map over that state, so it needs the same CarriedKeys
 * the read filled.
 */
#include "backend/promptbench/serial.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "backend/base/core/random.h"
#include "backend/base/core/values.h"

namespace tsy::promptbench {

// The logger is allocated once and never deleted, so destructors that run at program exit can
// still log through it.
const logging::Logger& logger() {
    static const logging::Logger* log = new logging::Logger(logging::get_logger("backend.promptbench"));
    return *log;
}

namespace detail {

namespace {

bool is_declared(const std::string& key, const std::vector<std::string_view>& field_names,
              const std::vector<std::string>& retired) {
    return std::find(field_names.begin(), field_names.end(), key) != field_names.end() ||
           std::find(retired.begin(), retired.end(), key) != retired.end();
}

}  // namespace

// A payload that is no object has no keys to carry and counts as declared, which spares the caller
// building the record's own map.
bool only_declared_keys(const Json& payload, const std::vector<std::string_view>& field_names,
                        const std::vector<std::string>& retired) {
    if (!payload.is_object()) return true;
    for (const auto& [key, value] : payload.get_ref<const Json::object_t&>()) {
        (void)value;
        if (!is_declared(key, field_names, retired)) return false;
    }
    return true;
}

void keep_unknown(CarriedKeys& carried, const Json& owned, const std::vector<std::string_view>& field_names,
                  const Json& payload, const std::vector<std::string>& retired) {
    Json unknown = Json::object();
    if (payload.is_object()) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            const bool recognised = is_declared(it.key(), field_names, retired) ||
                                    (owned.is_object() && owned.contains(it.key()));
            if (!recognised) unknown[it.key()] = it.value();
        }
    }
    carried.unknown_fields = std::move(unknown);

    if (owned.is_object() && owned.contains("version")) {
        const Json* declared = &owned.at("version");
        if (payload.is_object() && payload.contains("version")) declared = &payload.at("version");
        carried.loaded_format_version = values::to_int(*declared);
    }
}

Json serialized_fields(const CarriedKeys& carried, Json owned) {
    // With 6 written, a loaded 7 gives 7 and a loaded 5 gives 6.
    if (owned.is_object() && carried.loaded_format_version && owned.contains("version")) {
        const std::int64_t written = values::to_int(owned["version"]);
        owned["version"] = std::max(written, *carried.loaded_format_version);
    }
    if (owned.is_object() && carried.as_read.is_object()) {
        for (auto it = carried.as_read.begin(); it != carried.as_read.end(); ++it) {
            // If a stored null was read as 0.0, the entry is [0.0, null]: null goes back while the
            // field still writes 0.0, but an edit to 0.5 is written as 0.5.
            auto field = owned.find(it.key());
            // Compared as written text: a field read as NaN still equals itself.
            if (field != owned.end() && json::dumps(*field) == json::dumps(it.value()[0])) *field = it.value()[1];
        }
    }
    if (!owned.is_object()) {
        Json out = carried.unknown_fields.is_object() ? carried.unknown_fields : Json::object();
        for (auto it = owned.begin(); it != owned.end(); ++it) out[it.key()] = it.value();
        return out;
    }
    // Without carried keys the record's form is its own map as it stands.
    if (!carried.unknown_fields.is_object() || carried.unknown_fields.empty()) return owned;
    Json out = object_with_room(carried.unknown_fields.size() + owned.size());
    // Carried keys are already unique, so they are appended without a search; the reserved room
    // keeps the vector from growing and copying its members.
    for (const auto& [key, value] : carried.unknown_fields.get_ref<const Json::object_t&>())
        out.get_ref<Json::object_t&>().emplace_back(key, value);
    // Writing by name keeps a carried key's place: carried {a:1, b:2} with owned {b:3, c:4} gives
    // {a:1, b:3, c:4}.
    for (auto& [key, value] : owned.get_ref<Json::object_t&>()) out[key] = std::move(value);
    return out;
}

// A second call for the same key replaces the earlier pair.
void remember_as_read(CarriedKeys& carried, std::string_view key, Json typed, Json stored) {
    if (!carried.as_read.is_object()) carried.as_read = Json::object();
    carried.as_read[std::string(key)] = Json::array({std::move(typed), std::move(stored)});
}

}  // namespace detail

// Zero padding keeps small numbers at the 8-digit minimum: 255 becomes "000000ff".
std::string new_run_id() { return fmt::format("{:08x}", random::os_random_u32()); }

namespace {

bool valid_run_id(std::string_view s) {
    if (s.size() < 8 || s.size() > 32) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The number 12345678 is kept as its digits; 1234 is too short and -12345678 has a sign, so both
// get a fresh id.
std::string normalize_run_id(const Json& value) {
    std::string text;
    if (!values::truthy(value)) {
        text.clear();
    } else if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number_integer()) {
        text = value.dump();
    } else {
        text = values::str(value);
    }
    text = values::strip(text);
    // Lower-casing must come before the check, which accepts only a to f in lower case. The
    // unsigned char parameter matters because tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (valid_run_id(text)) return text;
    return new_run_id();
}

}  // namespace tsy::promptbench
