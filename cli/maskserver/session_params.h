#pragma once
// Reading the parameters of the video-session commands: a missing key and a null value
// differ wherever a default applies only to a missing key.
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

namespace tsy::maskserver::detail {

// The value under `key`, or `fallback` when the key is missing.
inline Json param(const Json& params, const char* key, const Json& fallback = nullptr) {
    if (params.is_object())
        if (auto it = params.find(key); it != params.end()) return *it;
    return fallback;
}

// The value under `key`; KeyError naming it when the key is missing.
inline const Json& required(const Json& params, const char* key) {
    if (params.is_object())
        if (auto it = params.find(key); it != params.end()) return *it;
    throw KeyError(key);
}

}  // namespace tsy::maskserver::detail
