#include "backend/base/core/app_paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/small_file.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace fs = std::filesystem;

namespace tsy::app_paths {
namespace {

std::atomic<bool> frozen{false};

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

fs::path home_folder() {
    std::string home = env_text("HOME");
    if (blank(home)) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    return fs::path(home);
}

}  // namespace

fs::path local_app_dir() {
#ifdef _WIN32
    std::string base = env_text("LOCALAPPDATA");
    if (blank(base)) return home_folder() / "AppData" / "Local" / "Tessaly";
    return fs::path(base) / "Tessaly";
#else
    // XDG says a relative value is to be ignored.
    const std::string xdg = env_text("XDG_DATA_HOME");
    if (!blank(xdg) && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Tessaly";
    return home_folder() / ".local" / "share" / "Tessaly";
#endif
}

fs::path logs_dir() { return local_app_dir() / "logs"; }

namespace {

std::string trimmed_line(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

struct DevMarker {
    fs::path folder;  // where the marker lies
    fs::path root;    // the tree it names
};

// The text of the development marker in `dir`; empty when there is none or it cannot be
// read. Opened without waiting and taken only from a regular file: the walk goes up to
// folders anybody may write (/tmp), and a FIFO or a device planted under the marker's name
// there would otherwise hold every program's start in its open. Such a thing is no marker.
std::string marker_text(const fs::path& dir) {
    constexpr std::uintmax_t MARKER_MAX_BYTES = 64 * 1024;
    try {
        return small_file::read_small_file(dir / DEV_ROOT_MARKER, MARKER_MAX_BYTES, /*follow_link=*/true,
                                           "the development marker");
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<DevMarker> find_dev_marker(const fs::path& start) {
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
        std::istringstream marker(marker_text(dir));
        const std::string named = trimmed_line(marker);
        if (!named.empty()) {
            // A marker copied along with its build folder names the checkout of the
            // machine it was built on, not anything that belongs to the copy.
            const std::string written_in = trimmed_line(marker);
            if (!written_in.empty()) {
                std::error_code ec;
                if (!fs::equivalent(dir, fs::path(written_in), ec) || ec) return std::nullopt;
            }
            fs::path root(named);
            if (root.is_relative()) root = fs::absolute(dir / root);
            root = root.lexically_normal();
            if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
            return DevMarker{dir, root};
        }
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> dev_root_from_marker(const fs::path& folder) {
    if (auto marker = find_dev_marker(folder)) return marker->root;
    return std::nullopt;
}

std::optional<fs::path> dev_build_folder(const fs::path& folder) {
    if (auto marker = find_dev_marker(folder)) return marker->folder;
    return std::nullopt;
}

std::optional<fs::path> marked_install_root(const fs::path& folder) {
    for (const fs::path& dir : {folder, folder.parent_path()}) {
        if (!dir.empty() && is_file(dir / INSTALL_MARKER)) return dir;
    }
    return dev_root_from_marker(folder);
}

namespace detail {

fs::path install_root_for(const fs::path& program) {
    const fs::path folder = program.parent_path();
    return marked_install_root(folder).value_or(folder.parent_path());
}

}  // namespace detail

fs::path module_file() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&install_root), &info) != 0 && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        fs::path file = fs::canonical(fs::path(info.dli_fname), ec);
        if (!ec) return file;
    }
    return executable_path();
}

fs::path cache_root() { return local_app_dir() / "cache"; }

void keep_temp_and_caches_ours() {
    // A TMPDIR that names a folder is the place the node or the scheduler chose for this
    // run's scratch (removed when the job ends); it is kept, so a home folder that cannot
    // be written does not stop the run. Only without a usable one is our own folder made.
    std::error_code scratch_error;
    const char* given = std::getenv("TMPDIR");
    if (!(given && !tsy_paths::trim(given).empty() && tsy_paths::scratch_dir(scratch_error))) {
        const fs::path temp = local_app_dir() / "tmp";
        fs::create_directories(temp);
#ifdef _WIN32
        _putenv_s("TMP", temp.string().c_str());
        _putenv_s("TEMP", temp.string().c_str());
#else
        ::setenv("TMPDIR", temp.c_str(), 1);
#endif
    }
    // Caches hold only what can be made again: a folder that cannot take them leaves the
    // system's own cache folder in place rather than refusing the work.
    const fs::path cache = cache_root();
    std::error_code cache_error;
    fs::create_directories(cache, cache_error);
#ifndef _WIN32
    if (!cache_error) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
#endif
}

fs::path install_root() {
    fs::path program = executable_path();
    if (!program.empty() && frozen_build()) return program.parent_path();
    // Where the system cannot name the program, the file holding this code stands in for
    // it; the working folder never does, as it may hold anybody's files.
    if (program.empty()) program = module_file();
    if (program.empty()) throw std::runtime_error("cannot tell where this program lies: /proc/self/exe is unreadable");
    return detail::install_root_for(program);
}

bool frozen_build() { return frozen.load(); }
void set_frozen_build(bool value) { frozen.store(value); }

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {}

namespace {

// The settings object of `file`: empty when there is none, UnreadableJSON when the file
// holds something else.
Json read_settings(const fs::path& file) {
    std::optional<Json> doc = json_state::read(file);
    if (!doc) return Json::object();
    if (!doc->is_object())
        throw UnreadableJSON("settings file " + file.string() + " does not hold a JSON object");
    return std::move(*doc);
}

void edit_settings(const fs::path& file, const std::function<void(Json&)>& change) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw fs::filesystem_error("cannot make the settings folder", file.parent_path(), ec);
    json_state::edit(file, change);
}

}  // namespace

Json SettingsStore::value(const std::string& key, const Json& fallback) const {
    const Json doc = read_settings(file_);
    auto it = doc.find(key);
    return it == doc.end() ? fallback : *it;
}

bool SettingsStore::contains(const std::string& key) const { return read_settings(file_).contains(key); }

void SettingsStore::set_value(const std::string& key, const Json& value) {
    edit_settings(file_, [&](Json& doc) { doc[key] = value; });
}

void SettingsStore::remove(const std::string& key) {
    if (!fs::exists(file_)) return;
    edit_settings(file_, [&](Json& doc) { doc.erase(key); });
}

fs::path settings_file() {
#ifdef _WIN32
    std::string base = env_text("APPDATA");
    if (blank(base)) return home_folder() / "AppData" / "Roaming" / "Tessaly" / "settings.json";
    return fs::path(base) / "Tessaly" / "settings.json";
#else
    const std::string xdg = env_text("XDG_CONFIG_HOME");
    if (!blank(xdg) && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Tessaly" / "settings.json";
    return home_folder() / ".config" / "Tessaly" / "settings.json";
#endif
}

std::shared_ptr<SettingsStore> app_settings() { return std::make_shared<SettingsStore>(settings_file()); }

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}

}  // namespace tsy::app_paths
