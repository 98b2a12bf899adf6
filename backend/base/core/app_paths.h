#pragma once
// Where the application keeps its own per-user data, and what kind of build is running.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/base/core/json.h"

namespace tsy::app_paths {

// The per-user folder for large local data of the product: on Windows the local (not
// the roaming) application-data folder's "Tessaly"; elsewhere "$XDG_DATA_HOME/Tessaly",
// or "~/.local/share/Tessaly" when XDG_DATA_HOME is unset, blank or relative. Read
// afresh on every call; nothing is created here (whoever writes into it creates it).
std::filesystem::path local_app_dir();

// The application's log folder: "logs" under local_app_dir(). Read afresh on every call;
// nothing is created here.
std::filesystem::path logs_dir();

// The application's cache folder: "cache" under local_app_dir(), where the model servers
// keep what they can recompute (prompt embeddings, warped noise). Read afresh on every
// call; nothing is created here.
std::filesystem::path cache_root();

// Points the process's temporary files and caches at the application's own folders, so a
// long-running process leaves nothing in the shared system folders: TMPDIR becomes "tmp"
// under local_app_dir() (created when missing) unless it already names a folder, which
// the node chose for this run and is kept; XDG_CACHE_HOME becomes "cache" under
// local_app_dir() when that folder can be made, else stays. It changes the environment:
// call it before any thread starts. A temporary folder that cannot be made raises its
// filesystem_error.
void keep_temp_and_caches_ours();

// True when this process is a packaged (frozen) build of the application: its
// installation is the folder of its own executable. Development runs out of a build
// tree are not frozen. Off until the packaged program's entry marks it.
bool frozen_build();
void set_frozen_build(bool frozen);

// The running program's own file, links resolved; empty when the system cannot tell.
std::filesystem::path executable_path();

// The install root every program agrees on, found at run time from the running program's
// own file (never from the working folder): for a packaged build the folder of its own
// executable; else install_root_for() that file.
std::filesystem::path install_root();

// The development marker: a text file whose first line is the install root to use. The
// build writes its second line, the build folder it was written in: a marker that no
// longer lies there (a copied build folder) names nothing.
inline constexpr const char* DEV_ROOT_MARKER = "tessaly-dev-root";

// The install marker: an empty file at the top of an installed tree, beside the launcher
// and the application's entry file. Programs lie in the tree's top folder or one below it
// ("bin/", "cli/").
inline constexpr const char* INSTALL_MARKER = "build.marker";

// The file that holds this library's code (the program, or a shared library), links
// resolved; executable_path() when the system cannot tell.
std::filesystem::path module_file();

// The tree that a development marker in `folder` or a folder above it names; none when
// there is no marker, or when the marker was written for another folder.
std::optional<std::filesystem::path> dev_root_from_marker(const std::filesystem::path& folder);
// The build folder that holds that marker (where the built programs lie); none as above.
std::optional<std::filesystem::path> dev_build_folder(const std::filesystem::path& folder);

// The install root that a marker decides for a program lying in `folder`: the folder or
// its parent when it holds the install marker, else what a development marker names.
std::optional<std::filesystem::path> marked_install_root(const std::filesystem::path& folder);

namespace detail {
// install_root() for a non-packaged program whose file is `program`: the marked install
// root of its folder, else the folder above it (an installed program lies in "<root>/bin/"
// or "<root>/cli/").
std::filesystem::path install_root_for(const std::filesystem::path& program);
}  // namespace detail

// The application's settings: one JSON object in one file, keys such as
// "render/backend" or "queue/auto_start" standing flat in it. Nothing is cached: every
// read looks at the file afresh, so a value changed by another thread or process shows
// at the next read.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The value stored under `key`, or `fallback` when the key (or the whole file) is
    // missing. A file that exists but cannot be read, cannot be parsed or does not hold
    // a JSON object raises UnreadableJSON naming the file.
    Json value(const std::string& key, const Json& fallback = nullptr) const;
    bool contains(const std::string& key) const;

    // Stores `value` under `key` (the folder is made when missing). The file is changed
    // under its lock and replaced whole, so concurrent writers of other keys keep theirs.
    // An unreadable file raises UnreadableJSON and is left as it is.
    void set_value(const std::string& key, const Json& value);
    void remove(const std::string& key);

private:
    std::filesystem::path file_;
};

// Where the settings live: on Windows "%APPDATA%\Tessaly\settings.json"; elsewhere
// "$XDG_CONFIG_HOME/Tessaly/settings.json", or "~/.config/Tessaly/settings.json" when
// XDG_CONFIG_HOME is unset, blank or relative. Read afresh on every call.
std::filesystem::path settings_file();

// The application's settings store, on the file settings_file() names at this call.
std::shared_ptr<SettingsStore> app_settings();

}  // namespace tsy::app_paths
