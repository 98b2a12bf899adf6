/*
 * Converts the output settings to and from a JSON mapping by walking one table of field names and
 * member pointers in both directions. A field added to the struct needs a row there too, or
 * to_dict omits it and from_dict ignores its key.
 */
#include "backend/service/output_config.h"

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::service {
namespace {

// Exactly one of the two member pointers is set in each row. Both conversions test `flag` and
// otherwise use `format` unchecked, so a row with neither would dereference null.
struct Field {
    const char* name;
    bool OutputConfig::*flag;
    std::string OutputConfig::*format;
};

// Field order: each output's switch, then its format.
const Field kFields[] = {
    {"fg_enabled", &OutputConfig::fg_enabled, nullptr},
    {"fg_format", nullptr, &OutputConfig::fg_format},
    {"matte_enabled", &OutputConfig::matte_enabled, nullptr},
    {"matte_format", nullptr, &OutputConfig::matte_format},
    {"comp_enabled", &OutputConfig::comp_enabled, nullptr},
    {"comp_format", nullptr, &OutputConfig::comp_format},
    {"processed_enabled", &OutputConfig::processed_enabled, nullptr},
    {"processed_format", nullptr, &OutputConfig::processed_format},
};

const char* kind_name(const Json& v) {
    return v.type_name();
}

}  // namespace

Json OutputConfig::to_dict() const {
    Json d = Json::object();
    for (const Field& f : kFields) {
        if (f.flag) d[f.name] = this->*f.flag;
        else d[f.name] = this->*f.format;
    }
    return d;
}

OutputConfig OutputConfig::from_dict(const Json& d) {
    if (!d.is_object())
        throw TypeError(std::string("OutputConfig.from_dict needs a mapping, not ") + kind_name(d));
    // Starts from the defaults, so an empty mapping yields a default record. A bad value throws
    // before anything is returned.
    OutputConfig out;
    for (const auto& [key, value] : d.items()) {
        for (const Field& f : kFields) {
            if (key != f.name) continue;
            if (f.flag) {
                // No conversion takes place: the number 1 or the text "true" is refused.
                if (!value.is_boolean())
                    throw TypeError("OutputConfig field '" + key + "' takes a flag, not " + values::repr(value));
                out.*f.flag = value.get<bool>();
            } else {
                if (!value.is_string())
                    throw TypeError("OutputConfig field '" + key + "' takes a text, not " + values::repr(value));
                out.*f.format = value.get<std::string>();
            }
        }
    }
    return out;
}

}  // namespace tsy::service
