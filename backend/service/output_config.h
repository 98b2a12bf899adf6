#pragma once
// Which outputs a run writes (foreground, matte, composite, processed) and in which file
// format each: a lower-case file-type word without a dot ("exr", "png"). The record holds
// any text and validates none.
#include <string>

#include "backend/base/core/json.h"

namespace tsy::service {

struct OutputConfig {
    bool fg_enabled = true;
    std::string fg_format = "exr";
    bool matte_enabled = true;
    std::string matte_format = "exr";
    bool comp_enabled = true;
    std::string comp_format = "png";
    bool processed_enabled = true;
    std::string processed_format = "exr";

    // The eight fields by name, in field order.
    Json to_dict() const;
    // A record from the entries of `d` whose keys name a field exactly (letter case counts);
    // other keys are dropped without a word, missing fields keep their defaults, values
    // pass unchanged. TypeError when `d` is not a mapping, or when a value is not of its
    // field's kind (a flag for *_enabled, a text for *_format), naming the key.
    static OutputConfig from_dict(const Json& d);

    bool operator==(const OutputConfig&) const = default;
};

}  // namespace tsy::service
