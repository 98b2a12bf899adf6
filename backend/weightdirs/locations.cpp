/*
 * Turns the install root, environment and configured folders into one ordered list of models
 * folders, then finds a relative path in it or names where a download goes. search_roots feeds
 * models_dirs, which resolve_models_path walks from the front; when no folder has the entry,
 * models_write_dir supplies the answer. The root override and the remembered write-probe answers
 * are shared by the whole process, each behind its own mutex. Folders count as equal by the text
 * of their path, so a link and its target remain two entries.
 */
#include "backend/weightdirs/locations.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/probe.h"
#include "launcher/tsy_paths/platform.h"

namespace tsy::weightdirs {
namespace {

#ifdef _WIN32
// A colon follows the drive letter in a Windows path, so it cannot separate entries there.
constexpr char PATH_LIST_SEP = ';';
#else
constexpr char PATH_LIST_SEP = ':';
#endif

// Guards root_override only; the computed root is a function-local static, whose initialisation
// the language already makes thread-safe.
std::mutex root_mutex;
std::optional<fs::path> root_override;

std::mutex writable_mutex;
// Entries are never erased, so a folder whose permissions change later keeps its first answer
// until the process ends.
std::map<std::string, bool> WRITABLE;  // path key -> answer of the write probe



fs::path compute_install_root() { return app_paths::install_root(); }

// A variable set to nothing gives an empty path, not nullopt; search_roots then drops it as a
// blank piece.
std::optional<fs::path> env_value(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return fs::path(v);
}

// Keeps the order and the first occurrence, which matters because position in these lists is
// precedence.
std::vector<fs::path> dedup(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    std::set<std::string> seen;
    for (const fs::path& p : paths)
        if (seen.insert(detail::_path_key(p)).second) out.push_back(p);
    return out;
}

fs::path root_or(const std::optional<fs::path>& project_root) {
    return project_root ? *project_root : resolve_root();
}

// True when the folder holds an entry besides ".gitkeep"; a folder that cannot be
// listed counts as empty.
bool has_content(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    // increment reports through ec instead of throwing, so a listing that breaks off before a real
    // entry is seen also ends as "no content".
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (it->path().filename() != ".gitkeep") return true;
    }
    return false;
}

}  // namespace

namespace detail {

Entry entry_at(const fs::path& p) {
    struct stat st {};
    // stat follows links: a link to a file counts as a file, and a dangling link as no entry.
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return Entry::file;
        if (S_ISDIR(st.st_mode)) return Entry::dir;
        return Entry::other;
    }
    const int err = errno;
    // These errors mean nothing usable exists under that name. Any other, such as EACCES, throws,
    // so resolve_models_path stops there instead of quietly answering with a copy of lower
    // precedence.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF || err == ENAMETOOLONG)
        return Entry::none;
    throw fs::filesystem_error("cannot look at", p, std::error_code(err, std::generic_category()));
}

std::string _strip_models_prefix(std::string_view rel) {
    // substr clamps to the length, so a text shorter than the prefix simply compares unequal and
    // comes back whole.
    if (rel.substr(0, MODELS_REL_PREFIX.size()) == MODELS_REL_PREFIX)
        return std::string(rel.substr(MODELS_REL_PREFIX.size()));
    return std::string(rel);
}

std::string _path_key(const fs::path& path) {
    // Below this line only the Windows rules apply: "C:/Models/./A/" becomes "c:\models\a".
    if (!platform::current().is_windows()) return clean_path(path.string()).string();
    // Windows spells one folder many ways: any letter case, "/" or "\".
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string out;
    std::size_t i = 0;
    // The leading separators are kept apart from the splitting, which drops empty parts; otherwise
    // "\\host\x", "\x" and "x" would share one key.
    if (text.rfind("\\\\", 0) == 0) {
        out = "\\\\";
        i = 2;
    } else if (!text.empty() && text[0] == '\\') {
        out = "\\";
        i = 1;
    }
    bool first = true;
    while (i <= text.size()) {
        std::size_t j = text.find('\\', i);
        if (j == std::string::npos) j = text.size();
        const std::string part = text.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!first) out += '\\';
            out += part;
            first = false;
        }
        i = j + 1;
    }
    // An empty path and "." both name the current folder, so they get the same key.
    if (out.empty()) out = ".";
    return out;
}

bool _can_write(const fs::path& folder) {
    const std::string key = _path_key(folder);
    {
        // The lock is dropped before the disk is touched, so a slow drive does not hold up
        // questions about other folders. Two threads may therefore probe the same folder at once.
        std::lock_guard<std::mutex> lock(writable_mutex);
        auto it = WRITABLE.find(key);
        if (it != WRITABLE.end()) return it->second;
    }
    bool ok = false;
    try {
        tsy::durable::make_folders(folder);
        std::string templ = (folder / ".write_probe_XXXXXX").string();
        // mkostemp writes the name it chose into templ, which the unlink below relies on; unique
        // names keep simultaneous probes apart.
        const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), templ);
        ::close(fd);
        // A folder where files can be created but not removed also counts as not writable.
        if (::unlink(templ.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), templ);
        ok = true;
    } catch (const std::system_error&) {
        // No permission, a read-only medium, a file in the folder's place: only a real
        // file creation tells, so any operating-system refusal is the answer "no".
        ok = false;
    }
    std::lock_guard<std::mutex> lock(writable_mutex);
    // If another thread stored its answer first, try_emplace keeps that one and it is returned, so
    // callers agree.
    return WRITABLE.try_emplace(key, ok).first->second;
}

ScopedInstallRoot::ScopedInstallRoot(const fs::path& root) {
    std::lock_guard<std::mutex> lock(root_mutex);
    // Saving the earlier override lets scopes nest, provided they end in the reverse order of
    // their creation.
    previous_ = root_override;
    root_override = root;
}

ScopedInstallRoot::~ScopedInstallRoot() {
    std::lock_guard<std::mutex> lock(root_mutex);
    root_override = previous_;
}

}  // namespace detail

fs::path resolve_root() {
    {
        std::lock_guard<std::mutex> lock(root_mutex);
        // Checked ahead of the static, so an override works even after the real root has been
        // fixed, and ending it brings that root back.
        if (root_override) return *root_override;
    }
    static const fs::path root = compute_install_root();
    return root;
}

// Nothing is probed here; models_write_dir decides whether the folder can really be written.
fs::path writable_root() { return resolve_root(); }

fs::path dev_or_frozen_root(const fs::path& dev_root) {
    return app_paths::frozen_build() ? resolve_root() : dev_root;
}

fs::path runtime_dir(const std::optional<fs::path>& project_root) {
    return tsy_paths::runtime_dir(root_or(project_root));
}

fs::path optional_component_dir(std::string_view name) {
    return runtime_dir() / "optional" / fs::path(std::string(name));
}

std::optional<fs::path> external_models_dir() { return tsy_paths::configured_models_dir(); }
std::optional<fs::path> external_runtime_dir() { return tsy_paths::configured_runtime_dir(); }

std::vector<fs::path> search_roots(const std::optional<fs::path>& project_root) {
    std::vector<fs::path> roots;
    const std::optional<fs::path> extra = env_value(ENV_MODELS_EXTRA);
    if (extra) {
        const std::string text = extra->string();
        std::size_t i = 0;
        // With ":" as separator, "/mnt/a: :~/b" gives "/mnt/a", a blank that is skipped, and "b"
        // in the home folder. The loop ends because j falls back to the text's length, which puts
        // i one past it.
        while (i <= text.size()) {
            std::size_t j = text.find(PATH_LIST_SEP, i);
            if (j == std::string::npos) j = text.size();
            // Pieces are trimmed: " /mnt/a" copied from a document is the folder "/mnt/a",
            // not a folder whose name begins with a space.
            const std::string piece = tsy_paths::trim(std::string_view(text).substr(i, j - i));
            if (!piece.empty()) {
                // A relative root is the folder it names here: the engine servers, which
                // open the models found in it, run in working folders of their own.
                fs::path root = detail::clean_path(detail::expand_user(piece));
                std::error_code ec;
                // Tested after "~" is expanded, since "~/b" would otherwise be joined to the
                // current folder. If absolute fails, the root stays relative.
                if (!root.is_absolute()) {
                    const fs::path absolute = fs::absolute(root, ec);
                    if (!ec) root = detail::clean_path(absolute.string());
                }
                roots.push_back(root);
            }
            i = j + 1;
        }
    }
    // Comes last so that the extra roots outrank it; an extra entry naming the same folder moves
    // it up, as dedup keeps the earlier one.
    roots.push_back(root_or(project_root));
    return dedup(roots);
}

fs::path software_disk_models_dir(const std::optional<fs::path>& project_root) {
    const fs::path root = root_or(project_root);
    fs::path anchor = root.root_name() / root.root_directory();
    // A relative root has no anchor, so the result is then its own "models" folder.
    if (anchor.empty()) anchor = root;
    return anchor / SOFTWARE_DISK_MODELS_DIRNAME;
}

fs::path user_models_dir() { return app_paths::local_app_dir() / USER_MODELS_DIRNAME; }

fs::path built_models_dir() { return user_models_dir(); }

fs::path built_dir(std::string_view key) {
    const ModelSpec& spec = spec_for(key);
    if (spec.built_rel_path.empty())
        throw KeyError("model " + values::repr(std::string(key)) +
                       " has no folder for machine-built files");
    // The prefix goes because built_models_dir already stands for "models": "models/a/b" lands in
    // its "a/b".
    return built_models_dir() / detail::_strip_models_prefix(spec.built_rel_path);
}

std::vector<fs::path> models_dirs(const std::optional<fs::path>& project_root) {
    std::vector<fs::path> dirs;
    for (const fs::path& root : search_roots(project_root)) dirs.push_back(root / "models");
    dirs.push_back(software_disk_models_dir(project_root));
    if (std::optional<fs::path> ext = external_models_dir()) dirs.push_back(*ext);
    dirs.push_back(user_models_dir());
    // A second pass is needed because the later folders can repeat a search root's, for example a
    // configured folder that is the install's own "models".
    return dedup(dirs);
}

fs::path models_write_dir() {
    if (std::optional<fs::path> ext = external_models_dir()) return *ext;
    const fs::path own = writable_root() / "models";
    // The order of the tests matters: the probe creates the folder, so it runs only for a shipped
    // root.
    if (tsy_paths::is_shipped_root(resolve_root()) && !detail::_can_write(own))
        return user_models_dir();
    return own;
}

fs::path resolve_models_path(const fs::path& relative, const std::optional<fs::path>& root) {
    // A root name or root folder would make the join below answer that other place
    // (on Windows even "\x" and "C:x", which are not absolute), so both are refused
    // along with any ".." segment.
    bool escapes = relative.has_root_name() || relative.has_root_directory() ||
                   relative.is_absolute();
    // Whole segments are compared: "a/../b" is refused, "a..b" is accepted.
    for (const fs::path& part : relative)
        if (part == "..") escapes = true;
    if (escapes)
        throw ValueError("models-relative path required: " + values::repr(relative.string()));
    for (const fs::path& folder : models_dirs(root)) {
        const fs::path candidate = folder / relative;
        const detail::Entry entry = detail::entry_at(candidate);
        if (entry == detail::Entry::file) return candidate;
        // A folder holding only ".gitkeep" is passed over, so a placeholder in the install does
        // not hide real weights in a later folder.
        if (entry == detail::Entry::dir && has_content(candidate)) return candidate;
    }
    // Reached when no copy was found, so the caller must not take the returned path as existing.
    // For a shipped install the call may run the write probe.
    return models_write_dir() / relative;
}

}  // namespace tsy::weightdirs
