#pragma once
// Reading the parameters of the video-session commands: a missing key and a null value
// differ wherever a default applies only to a missing key.
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"

namespace tsy::maskserver::detail {

// The value under `key`, or `fallback` when the key is missing.
inline Json param(const Json& params, const char* key, const Json& fallback = nullptr) {
    return json_fields::get(params, key, fallback);
}

// The value under `key`; KeyError naming it when the key is missing.
using json_fields::required;

}  // namespace tsy::maskserver::detail
