#include "backend/base/core/app_paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"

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

std::optional<fs::path> dev_root_from_marker(const fs::path& folder) {
    for (fs::path dir = folder; !dir.empty(); dir = dir.parent_path()) {
        std::ifstream marker(dir / DEV_ROOT_MARKER);
        std::string line;
        if (marker && std::getline(marker, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) {
                fs::path root(line);
                if (root.is_relative()) root = fs::absolute(dir / root);
                root = root.lexically_normal();
                if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
                return root;
            }
        }
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

namespace detail {

fs::path install_root_for(const fs::path& module_file) {
    const fs::path folder = module_file.parent_path();
    if (auto dev = dev_root_from_marker(folder)) return *dev;
    return folder.parent_path();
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
    const fs::path base = local_app_dir();
    const fs::path temp = base / "tmp";
    const fs::path cache = cache_root();
    fs::create_directories(temp);
    fs::create_directories(cache);
#ifdef _WIN32
    _putenv_s("TMP", temp.string().c_str());
    _putenv_s("TEMP", temp.string().c_str());
#else
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
#endif
}

fs::path install_root() {
    if (frozen_build()) {
        const fs::path exe = executable_path();
        if (!exe.empty()) return exe.parent_path();
    }
    const fs::path file = module_file();
    if (file.empty()) return fs::current_path();
    return detail::install_root_for(file);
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
