#pragma once
// The records kept in a cleanup run's folder: "params.json" describes how the run was made
// (its layer's uid under "layer_uid" among others).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::cleanup_takes {

inline constexpr std::string_view PARAMS_FILE = "params.json";

struct ReadManifestOptions {
    std::string name = std::string(PARAMS_FILE);
};

// The run record `name` in `run_dir` as a JSON object, or none when the file is missing,
// cannot be read or parsed (logged as a warning naming the file) or is not an object.
std::optional<Json> _read_manifest(const std::filesystem::path& run_dir, const ReadManifestOptions& options = {});

}  // namespace tsy::cleanup_takes
