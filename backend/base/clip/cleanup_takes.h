#pragma once
// The records kept in a cleanup run's folder: "params.json" describes how the run was made
// (its layer's uid under "layer_uid" among others).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <cstdint>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::cleanup_takes {

inline constexpr std::string_view PARAMS_FILE = "params.json";

struct ReadManifestOptions {
    std::string name = std::string(PARAMS_FILE);
};

// The run record `name` in `run_dir` as a JSON object, or none when the file is missing,
// cannot be read or parsed (logged as a warning naming the file) or is not an object.
std::optional<Json> _read_manifest(const std::filesystem::path& run_dir, const ReadManifestOptions& options = {});

// What a cleanup run's record says of the layers it was made from: {"layer_uid": the
// artifact uid of the first layer, "" when it has none}. `uid_of` gives a layer's uid by
// its number (none when the session has no such layer).
Json made_from_record(const std::function<std::optional<std::string>(std::int64_t)>& uid_of,
                      const std::vector<std::int64_t>& layer_ids);

}  // namespace tsy::cleanup_takes
