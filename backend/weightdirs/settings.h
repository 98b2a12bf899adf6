#pragma once
// The models and runtime folders a machine chose outside the install: kept in the
// machine settings file that all users share (models also in a per-user fallback), and
// handed to engine child processes through their environment. The readers are the paths
// contract's configured_models_dir and configured_runtime_dir, so a choice written here
// counts from the next folder resolution of any process.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

// Stores the models folder (none clears it; "~" expanded, not made absolute, an empty
// text stored as ".") in the machine settings and answers that file. When the machine
// file cannot be written, stores it in the per-user file with "override_machine" true
// instead and answers that file; an error of that fallback write reaches the caller.
// After a machine write a stale per-user file is removed (or emptied), since it would
// still outrank the new machine value.
fs::path set_models_dir(const std::optional<fs::path>& path);

// Stores the runtime folder (the folder holding "envs") in the machine settings and
// answers that file. No fallback: a machine file that cannot be written is an error
// (std::filesystem::filesystem_error).
fs::path set_runtime_dir(const std::optional<fs::path>& path);

// The environment for an engine child: the process environment with `env` laid over
// it, then TESSALY_RUNTIME_PATH and TESSALY_PROJECTS_PATH set to the resolved folders
// and TESSALY_MODELS_PATH to the configured models folder (removed when none), every
// case variant of the three names replaced. Neither the process environment nor `env`
// changes.
tsy_paths::Environ apply_path_env(const std::optional<tsy_paths::Environ>& env = std::nullopt);
tsy_paths::Environ apply_path_env(const std::vector<std::pair<std::string, std::string>>& env);

// The machine settings file (live environment).
fs::path machine_config_path();

namespace detail {
fs::path _user_models_dir_file();
// The file's JSON object; empty when missing, unreadable, invalid or not an object.
Json _read_json_dict(const fs::path& path);
// Creates the parent folders, then replaces the file whole (indent 2); a failure is a
// std::filesystem::filesystem_error and leaves the old file as it was.
void _write_json_atomic(const fs::path& path, const Json& data);
}  // namespace detail

}  // namespace tsy::weightdirs
