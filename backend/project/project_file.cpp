#include "backend/base/core/held_folder.h"
#include "backend/base/core/durable.h"
#include "backend/project/project_file.h"

#include "backend/base/core/fs_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <unicode/unistr.h>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/project/timestamps.h"
#include "backend/base/core/values.h"
#include "backend/project/naming.h"
#include "backend/project/project_log.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace {

std::mutex app_dir_mutex;
std::string app_dir_value;  // empty: not set

std::optional<std::string> env_value(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The four values that decide projects_root, and the root they gave.
using RootKey = std::tuple<std::optional<std::string>, std::optional<std::string>, bool, std::string>;
std::mutex root_slot_mutex;
std::optional<std::pair<RootKey, fs::path>> projects_root_slot;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string upper_unicode(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper();
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Hidden names are left out: the temporary file of an atomic write is a hidden name that
// keeps the extension (".Harbour_1.tsy.tmp-4711-3.tsy"), and is never the project's file.
bool is_project_file_name(const std::string& name) {
    return !name.starts_with(".") && lower_ascii(name).ends_with(PROJECT_FILE_EXT);
}

struct PlaceParts {
    std::string stem;  // names the folder
    std::string base;  // the shown name before its number
};

PlaceParts place_parts(const std::optional<std::string>& display_name, std::string_view source_name) {
    if (display_name) {
        std::string base = detail::trim_white(*display_name);
        if (!base.empty()) return {name_stem(base, detail::STEM_MAX), base};
    }
    std::string stem = sanitize_stem(source_name);
    std::string base = stem;
    std::replace(base.begin(), base.end(), '_', ' ');
    return {stem, base};
}

// The last component of a folder path, trailing separators ignored.
std::string folder_name_of(const fs::path& root) {
    fs::path p = root.lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace

void set_app_dir(const fs::path& path) {
    std::lock_guard<std::mutex> lock(app_dir_mutex);
    app_dir_value = path.string();
}

fs::path app_root() {
    {
        std::lock_guard<std::mutex> lock(app_dir_mutex);
        if (!app_dir_value.empty()) return fs::path(app_dir_value);
    }
    return app_paths::install_root();
}

namespace detail {

// An installed tree carries its install marker: its programs are a shipped build, so a
// project made without TESSALY_PROJECTS_PATH goes to the user's own folder, never into a
// tree the next upgrade removes or that is mounted read-only.
bool _is_shipped_build() {
    if (app_paths::frozen_build()) return true;
    auto build = env_value("TESSALY_BUILD");
    if (build && *build == "1") return true;
    return tsy_paths::is_shipped_root(app_root());
}

}  // namespace detail

fs::path projects_root() {
    const bool shipped = detail::_is_shipped_build();
    const fs::path app = app_root();
    RootKey key{env_value(tsy_paths::ENV_PROJECTS), env_value("TESSALY_HOME"), shipped, app.string()};
    {
        std::lock_guard<std::mutex> lock(root_slot_mutex);
        if (projects_root_slot && projects_root_slot->first == key) return projects_root_slot->second;
    }
    fs::path root = tsy_paths::projects_dir(app, nullptr, shipped);
    tsy::durable::make_folders(root);
    std::lock_guard<std::mutex> lock(root_slot_mutex);
    projects_root_slot = std::make_pair(std::move(key), root);
    return root;
}

namespace {

// The project files a listing of the folder shows; `failed` says the listing broke off.
std::vector<fs::path> listed_project_files(const fs::path& project_root, bool& failed) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(project_root, ec), end;
    failed = ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    if (ec) return found;
    for (; it != end; it.increment(ec)) {
        if (ec) {
            failed = true;
            return found;
        }
        const std::string name = it->path().filename().string();
        if (!is_project_file_name(name)) continue;
        std::error_code tec;
        if (!it->is_regular_file(tec) || tec) continue;
        found.push_back(project_root / name);
    }
    return found;
}

}  // namespace

namespace {

std::optional<fs::path> find_project_file(const fs::path& project_root, bool list_again) {
    bool failed = false;
    std::vector<fs::path> found = listed_project_files(project_root, failed);
    // A listing of a shared mount can break off, or miss the file as another host saves it,
    // for a moment. A folder with its service folder is a project and has its file, so it
    // is listed again a few times before it is said to hold none, as is one whose listing
    // failed; a folder that never was a project answers at once.
    std::error_code sec;
    if (found.empty() && list_again &&
        (failed || fs::is_directory(project_root / std::string(tsy_paths::SERVICE_DIRNAME), sec)))
        for (int wait_ms : {5, 20, 60, 200}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            found = listed_project_files(project_root, failed);
            if (!found.empty()) break;
        }
    if (found.empty()) return std::nullopt;
    if (found.size() == 1) return found.front();
    std::vector<std::pair<double, fs::path>> timed;
    for (auto& p : found) timed.emplace_back(detail::_mtime_or_zero(p), p);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    detail::log().warning("project %s holds %d project files; reading %s", project_root.string(),
                          static_cast<int>(found.size()), timed.front().second.filename().string());
    return timed.front().second;
}

}  // namespace

std::optional<fs::path> project_file(const fs::path& project_root) { return find_project_file(project_root, true); }

std::string project_file_name(std::string_view display_name) {
    std::string stem = name_stem(display_name, detail::STEM_MAX);
    if (stem.empty()) stem = std::string(detail::FALLBACK_BASE);
    const std::string head = upper_unicode(stem.substr(0, stem.find('.')));
    if (std::find(detail::WINDOWS_DEVICES.begin(), detail::WINDOWS_DEVICES.end(), head) !=
        detail::WINDOWS_DEVICES.end())
        stem += "_";
    return stem + std::string(PROJECT_FILE_EXT);
}

namespace detail {

fs::path _project_file_to_write(const fs::path& project_root, const std::optional<std::string>& display_name,
                                bool list_again) {
    tsy_paths::service_dir(project_root, /*create=*/true);
    if (auto existing = find_project_file(project_root, list_again)) return *existing;
    std::string name = (display_name && !display_name->empty()) ? *display_name : folder_name_of(project_root);
    return project_root / project_file_name(name);
}

ProjectLock::ProjectLock(const fs::path& project_root) {
    const fs::path lock_path = fs::path(tsy_paths::service_dir(project_root, /*create=*/true)) / "project.lock";
    fd_ = held_folder::take_lock_file(lock_path, "cannot lock");
    try {
        across_hosts_ = std::make_unique<process_owner::RecordLock>(lock_path.parent_path() / "project.lock.owner");
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

void ProjectLock::check_held(const std::string& what) const { across_hosts_->check_held(what); }

ProjectLock::~ProjectLock() {
    across_hosts_.reset();
    ::close(fd_);
}

void _edit_project_json(const fs::path& project_root, const std::function<void(Json&)>& change,
                        const std::optional<std::string>& display_name) {
    for (int attempt = 1;; ++attempt) {
        ProjectLock lock(project_root);
        const bool existed = project_file(project_root).has_value();
        const fs::path path = _project_file_to_write(project_root, display_name);
        try {
            json_state::edit(
                path,
                [&](Json& doc) {
                    std::error_code ec;
                    if (existed && !fs::exists(path, ec))
                        throw fs::filesystem_error("project file vanished before its change", path,
                                                   std::make_error_code(std::errc::no_such_file_or_directory));
                    change(doc);
                },
                {}, [&] { lock.check_held("cannot save the project file " + path.string()); });
            return;
        } catch (const process_owner::LostHold& e) {
            if (attempt >= 2) throw;
            log().warning("%s; reading it again under the lock", std::string(e.what()));
        }
    }
}

std::optional<Json> _read_json_or_none(const fs::path& path, std::string_view what) {
    try {
        return json_state::read(path);
    } catch (const UnreadableJSON& e) {
        log().warning("%s", "Failed to read " + std::string(what) + " at " + path.string() + ": " + e.what());
        return std::nullopt;
    }
}

double _mtime_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0.0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void _discard_new_project(const fs::path& project_dir) noexcept {
    if (const std::error_code ec = held_folder::remove_tree(project_dir)) {
        try {
            log().warning("could not remove the unfinished project %s: %s", project_dir.string(), ec.message());
        } catch (...) {
        }
    }
}

fs::path abs_norm(const fs::path& path) {
    fs::path p = fs::absolute(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

}  // namespace detail

void write_project_json(const fs::path& project_root, const Json& data) {
    std::optional<std::string> display_name;
    if (data.is_object()) {
        auto it = data.find("display_name");
        if (it != data.end() && !it->is_null()) display_name = values::str(*it);
    }
    // A folder without its service folder is no project yet (the lock below makes that
    // folder): no file of its own can be missed by a listing, and its first save does not
    // wait out the listings tried again for one.
    std::error_code ec;
    const bool was_project = fs::is_directory(project_root / std::string(tsy_paths::SERVICE_DIRNAME), ec);
    detail::ProjectLock lock(project_root);
    const fs::path path = detail::_project_file_to_write(project_root, display_name, /*list_again=*/was_project);
    json_state::write(path, data,
                      {}, [&] { lock.check_held("cannot save the project file " + path.string()); });
}

std::optional<Json> read_project_json_strict(const fs::path& project_root) {
    auto path = project_file(project_root);
    if (!path) return std::nullopt;
    auto doc = json_state::read(*path);
    if (doc && !doc->is_object())
        throw UnreadableJSON("project file " + path->string() + ": its top level is not a JSON object");
    return doc;
}

std::optional<Json> read_project_json(const fs::path& project_root) {
    auto path = project_file(project_root);
    if (!path) return std::nullopt;
    auto doc = detail::_read_json_or_none(*path, "project file");
    if (doc && !doc->is_object()) {
        // A document of another kind would be replaced by whatever a reader built from it.
        detail::log().warning("%s", "Failed to read project file at " + path->string() +
                                        ": its top level is not a JSON object");
        return std::nullopt;
    }
    return doc;
}

void set_project_name(const fs::path& project_root, const std::string& name) {
    // The change and the move are one step under the project's lock: a save that found
    // the file under its old name would otherwise edit a name that no longer exists.
    detail::ProjectLock lock(project_root);
    const fs::path path = detail::_project_file_to_write(project_root, name);
    json_state::edit(path, [&](Json& doc) { doc["display_name"] = name; },
                     {}, [&] { lock.check_held("cannot save the project file " + path.string()); });
    lock.check_held("cannot rename the project file " + path.string());
    const fs::path target = project_root / project_file_name(name);
    if (target.string() == path.string()) return;
    try {
        json_state::rename(path, target);
    } catch (const std::system_error& e) {
        detail::log().warning("project file %s kept its name: %s", path.string(), std::string(e.what()));
    }
}

std::string get_display_name(const fs::path& root) {
    if (auto doc = read_project_json(root)) {
        auto it = doc->find("display_name");
        if (it != doc->end() && values::truthy(*it)) {
            std::string text = values::str(*it);
            if (!text.empty()) return text;
        }
    }
    return root.filename().string();
}

bool looks_like_project(const fs::path& project_dir) {
    if (project_dir.empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(project_dir, ec)) return false;
    if (project_file(project_dir)) return true;
    for (auto runs : GENERATION_RUNS_DIRS)
        if (fs::is_directory(project_dir / std::string(runs), ec)) return true;
    return false;
}

int project_unreachable(const fs::path& project_dir) {
    if (project_dir.empty()) return 0;
    std::error_code ec;
    const fs::file_status st = fs::status(project_dir, ec);
    if (ec) return fs_util::unreachable(ec.value()) ? ec.value() : 0;
    if (!fs::is_directory(st)) return 0;
    fs::directory_iterator it(project_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
    }
    if (ec && fs_util::unreachable(ec.value())) return ec.value();
    for (auto runs : GENERATION_RUNS_DIRS) {
        (void)fs::status(project_dir / std::string(runs), ec);
        if (ec && fs_util::unreachable(ec.value())) return ec.value();
    }
    return 0;
}

std::optional<fs::path> find_enclosing_project_root(const fs::path& path) {
    try {
        fs::path cur = detail::abs_norm(path);
        std::error_code ec;
        if (fs::is_regular_file(cur, ec)) cur = cur.parent_path();
        std::optional<fs::path> last;
        while (!cur.empty() && (!last || *last != cur)) {
            if (project_file(cur)) return cur;
            last = cur;
            cur = cur.parent_path();
        }
    } catch (...) {
    }
    return std::nullopt;
}

ProjectPlace new_project_place(const fs::path& root, const std::optional<std::string>& display_name,
                               std::string_view source_name) {
    PlaceParts parts = place_parts(display_name, source_name);
    std::string folder = next_project_folder(root, parts.stem);
    return {root / folder, numbered_display_name(parts.base, folder)};
}

namespace detail {

fs::path _start_project(const std::optional<fs::path>& dest_root, const std::optional<std::string>& display_name,
                        std::string_view source_name) {
    fs::path root = (dest_root && !dest_root->empty()) ? *dest_root : projects_root();
    tsy::durable::make_folders(root);
    PlaceParts parts = place_parts(display_name, source_name);
    // The folder is made exclusively: a name found taken when it is made (another
    // creator got there first, or a file or link holds the name) moves on to the next
    // free number, so two projects never share a folder.
    std::vector<std::string> found_taken;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const std::string folder = next_free_project_folder(root, parts.stem, found_taken);
        const fs::path project_dir = root / folder;
        if (::mkdir(project_dir.c_str(), 0777) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                found_taken.push_back(folder);
                continue;
            }
            throw fs::filesystem_error("cannot make the project folder", project_dir,
                                       std::error_code(err, std::generic_category()));
        }
        // The new folder's name is on disk before anything is written into it, or a power
        // cut takes the whole project with it.
        tsy::durable::flush_folder(root);
        if (project_file(project_dir)) {
            // Someone else's project appeared in the folder just made: leave it alone.
            found_taken.push_back(folder);
            continue;
        }
        Json data = Json::object();
        data["version"] = PROJECT_FILE_VERSION;
        data["created"] = timestamps::local_iso_now();
        data["display_name"] = numbered_display_name(parts.base, folder);
        write_project_json(project_dir, data);
        return project_dir;
    }
    throw fs::filesystem_error("no free project folder name", root / parts.stem,
                               std::make_error_code(std::errc::file_exists));
}

}  // namespace detail

}  // namespace tsy::project
