#pragma once
// Where model weights and the runtime live: the install root, the runtime folder, every
// models folder in precedence order, the folder downloads go to, and the per-user folder
// for files a machine builds out of a model.
//
// The settings-based folders come from the paths contract (tsy_paths); nothing here
// reads a settings file or a path variable other than TESSALY_MODELS_ROOTS itself, and
// nothing writes settings. The one thing written to disk is the write probe. No result
// but the probe is cached: every call reads the environment and the settings again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

// Extra project roots, separated like PATH entries; each contributes its "models" folder
// ahead of the install's own.
inline constexpr std::string_view ENV_MODELS_EXTRA = "TESSALY_MODELS_ROOTS";
inline constexpr std::string_view ENV_MODELS_EXTERNAL = tsy_paths::ENV_MODELS;
inline constexpr std::string_view ENV_RUNTIME = tsy_paths::ENV_RUNTIME;
inline constexpr std::string_view ENV_PROJECTS = tsy_paths::ENV_PROJECTS;
// The folder at the root of the install's drive: searched, never written.
inline constexpr std::string_view SOFTWARE_DISK_MODELS_DIRNAME = "models";
inline constexpr std::string_view MACHINE_CONFIG_MODELS_KEY = tsy_paths::MACHINE_CONFIG_MODELS_KEY;
inline constexpr std::string_view MACHINE_CONFIG_RUNTIME_KEY = tsy_paths::MACHINE_CONFIG_RUNTIME_KEY;
// The per-user models folder inside the per-user local data folder.
inline constexpr std::string_view USER_MODELS_DIRNAME = "models";
// A model folder holding this file is a download that has not finished.
inline constexpr std::string_view DOWNLOAD_INCOMPLETE_MARKER = ".tessaly-download-incomplete";

namespace detail {
inline constexpr std::string_view USER_OVERRIDE_MACHINE_KEY = tsy_paths::USER_OVERRIDE_MACHINE_KEY;
// Every inventory rel_path begins with it; a models folder stands for that folder.
inline constexpr std::string_view MODELS_REL_PREFIX = "models/";
}  // namespace detail

// The install root, fixed on first use: app_paths::install_root(), found at run time (a
// packaged build: the folder of the running executable; a build tree: the tree its
// development marker names; else the folder two levels above the library file).
fs::path resolve_root();
fs::path writable_root();
// The install root in a frozen build, else `dev_root` unchanged.
fs::path dev_or_frozen_root(const fs::path& dev_root);

// The configured runtime folder, else `project_root` (default: the install root)/runtime.
fs::path runtime_dir(const std::optional<fs::path>& project_root = std::nullopt);
// runtime_dir()/optional/<name>; neither checked nor created.
fs::path optional_component_dir(std::string_view name);

// The configured models folder (per-user override, machine settings, TESSALY_MODELS_PATH).
std::optional<fs::path> external_models_dir();
// The configured runtime folder (machine settings, TESSALY_RUNTIME_PATH).
std::optional<fs::path> external_runtime_dir();

// The TESSALY_MODELS_ROOTS entries (trimmed, "~" expanded, blanks skipped), then the
// install root or `project_root`; de-duplicated, first spelling wins.
std::vector<fs::path> search_roots(const std::optional<fs::path>& project_root = std::nullopt);
// Every models folder, highest precedence first: each search root's "models", the
// software-drive folder, the configured external folder, the per-user folder.
// De-duplicated; nothing is tested for existence.
std::vector<fs::path> models_dirs(const std::optional<fs::path>& project_root = std::nullopt);
// "models" at the anchor of the root ("/" on Linux, the drive on Windows).
fs::path software_disk_models_dir(const std::optional<fs::path>& project_root = std::nullopt);
fs::path user_models_dir();
// Machine-built files always go to the per-user folder, never to a shared one.
fs::path built_models_dir();
// The folder of machine-built files of one model. KeyError for an unknown key and for a
// model without such a folder; not created here.
fs::path built_dir(std::string_view key);

// Where downloads go: the configured external folder as it is (not probed, not created);
// else the install's own "models", except that a shipped install whose folder cannot be
// written sends them to the per-user folder.
fs::path models_write_dir();

// The first copy with content of `relative` in any models folder (a regular file, or a
// folder holding something besides ".gitkeep"), else its place in the write folder.
// ValueError "models-relative path required: '...'" for a path with a root name or a root
// folder, or with a ".." segment.
fs::path resolve_models_path(const fs::path& relative,
                             const std::optional<fs::path>& root = std::nullopt);

namespace detail {

// `rel` without one leading "models/" (exactly so spelled).
std::string _strip_models_prefix(std::string_view rel);

// The text under which two paths count as one folder: separators normalised, no trailing
// separator, "." segments dropped, ".." and links kept; on Windows also case-folded with
// "/" read as "\". Nothing is resolved against the disk.
std::string _path_key(const fs::path& path);

// True when this process can create files in `folder`, which is created when missing.
// Probed once per folder and process (by a real file ".write_probe_*" made and removed),
// the answer kept under the folder's path key.
bool _can_write(const fs::path& folder);

// The paths contract's own clean-up, so a configured value reads the same here.
using tsy_paths::clean_path;
using tsy_paths::expand_user;

// Replaces the install root while it lives (tests).
class ScopedInstallRoot {
public:
    explicit ScopedInstallRoot(const fs::path& root);
    ~ScopedInstallRoot();
    ScopedInstallRoot(const ScopedInstallRoot&) = delete;
    ScopedInstallRoot& operator=(const ScopedInstallRoot&) = delete;

private:
    std::optional<fs::path> previous_;
};

}  // namespace detail
}  // namespace tsy::weightdirs
