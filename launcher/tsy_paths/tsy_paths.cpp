#include "launcher/tsy_paths/tsy_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/tsy_paths/platform.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace fs = std::filesystem;

namespace tsy::tsy_paths {
namespace {

std::atomic<bool> packaged_launcher{false};

constexpr std::string_view WHITESPACE = " \t\n\r\f\v";


std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        unsigned min_cp;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            min_cp = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min_cp = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min_cp = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}


Environ process_environ() {
    Environ env;
    for (char** p = ::environ; p && *p; ++p) {
        const std::string_view entry(*p);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// The map to read: the one given, or a snapshot of the process environment.
class EnvView {
public:
    explicit EnvView(const Environ* given) {
        if (given) {
            env_ = given;
        } else {
            own_ = process_environ();
            env_ = &own_;
        }
    }
    const Environ& get() const { return *env_; }
    const Environ* ptr() const { return env_; }

private:
    Environ own_;
    const Environ* env_ = nullptr;
};

std::string _env_get(const Environ& env, std::string_view name, std::string_view default_value = "") {
    if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
    if (platform::current().env_names_fold_case()) {
        const std::string wanted = upper(name);
        for (const auto& [key, value] : env) {
            if (upper(key) == wanted) return value;
        }
    }
    return std::string(default_value);
}

// A configured folder crosses to child processes, which run in a working folder of their
// own: a relative value is made absolute here, against this process's working folder,
// once, where it is read.
fs::path _absolute(fs::path path) {
    if (!path.is_absolute()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        if (!ec) path = clean_path(absolute.string());
    }
    return path;
}

std::optional<fs::path> _path_value(const std::string& value) {
    const std::string text = trim(value);
    if (text.empty()) return std::nullopt;
    return _absolute(clean_path(expand_user(text)));
}


std::optional<fs::path> _env_path(std::string_view name, const Environ& env) {
    return _path_value(_env_get(env, name, ""));
}

bool _missing_or_empty(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return true;
    fs::directory_iterator it(path, ec);
    // A folder that exists but cannot be listed (access denied) counts as present.
    if (ec) return false;
    return it == fs::directory_iterator();
}

void _remove_env_key(Environ& env, std::string_view name) {
    const std::string wanted = upper(name);
    for (auto it = env.begin(); it != env.end();) {
        if (upper(it->first) == wanted) {
            it = env.erase(it);
        } else {
            ++it;
        }
    }
}

void _set_env_path(Environ& env, std::string_view name, const fs::path& value) {
    _remove_env_key(env, name);
    env[std::string(name)] = value.string();
}

void _set_fallback(Environ& env, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    const std::string text = trim(*value);
    if (text.empty()) return;
    if (!trim(_env_get(env, name)).empty()) return;
    env[std::string(name)] = expand_user(text);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

fs::path home_folder() { return _absolute(clean_path(expand_user("~"))); }

// True when `tail`'s parts are the last parts of `path`.
bool _ends_with(const fs::path& path, const fs::path& tail) {
    std::vector<fs::path> a(path.begin(), path.end());
    std::vector<fs::path> b(tail.begin(), tail.end());
    if (b.empty() || b.size() > a.size()) return false;
    return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// A folder in a settings file; only a string counts, numbers, lists and null do not. A
// relative one is resolved against the working folder of the process that reads it: the
// launcher reads it in the folder the user started from and hands its answer on in the
// folder's variable, while the application it starts runs in the install tree, where the
// same text names another folder. So a process the launcher started keeps the launcher's
// answer, as long as that answer is the resolution of this same text (a setting changed
// since is resolved afresh).
std::optional<fs::path> _settings_path(const Json& object, std::string_view key, const Environ& env,
                                       std::string_view variable) {
    const auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string text = trim(it->get<std::string>());
    if (text.empty()) return std::nullopt;
    const fs::path given = clean_path(expand_user(text));
    if (!given.is_absolute() && _env_get(env, "TESSALY_LAUNCHED") == "1") {
        const std::string handed_text = trim(_env_get(env, variable));
        if (!handed_text.empty()) {
            const fs::path handed = clean_path(handed_text);
            if (handed.is_absolute() && _ends_with(handed, given)) return handed;
        }
    }
    return _absolute(given);
}

// Settings files are a few hundred bytes; anything near this is not one.
constexpr std::size_t MAX_SETTINGS_BYTES = 1024 * 1024;

std::string _kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The text of a settings file, opened without blocking, taken only from a regular file and
// read with a bound, so that a FIFO or a device planted under the name can neither hold a
// start up nor fill the memory. None with `why` empty when there is no file; none with
// `why` saying what is wrong otherwise.
std::optional<std::string> _read_settings_text(const fs::path& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) why = std::string("it cannot be read (") + std::strerror(err) + ")";
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("it cannot be read (") + std::strerror(errno) + ")";
        ::close(fd);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is " + _kind_of(st.st_mode) + ", not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::string("it cannot be read (") + std::strerror(errno) + ")";
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_SETTINGS_BYTES) {
            why = "it is larger than 1 MiB";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::mutex reported_mutex;
std::set<std::string> reported;  // "path\nwhy" of every report made by this process

// A settings file that is there but cannot be used is said once per process and reason on
// standard error: the folders then come from elsewhere, and whoever wrote the file needs to
// know that it counted for nothing.
void _report_ignored(const fs::path& path, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(reported_mutex);
        if (!reported.insert(path.string() + "\n" + why).second) return;
    }
    std::string line = "Tessaly: the settings file " + path.string() + " is ignored: " + why + "\n";
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITESPACE);
    return std::string(text.substr(first, last - first + 1));
}

// "~" and "~user" at the start become that user's home folder, the way the shell and
// every script of the install spell it; anything else is left alone.
std::string expand_user(const std::string& text) {
    if (text.empty() || text[0] != '~') return text;
    std::size_t end = text.find('/', 1);
    if (end == std::string::npos) end = text.size();
    std::string home;
    if (end == 1) {
        // A blank HOME is no home folder: the account's own is taken, as when it is unset.
        if (const char* h = std::getenv("HOME"); h && !trim(h).empty()) {
            home = h;
        } else if (const passwd* pw = ::getpwuid(::getuid())) {
            home = pw->pw_dir;
        } else {
            return text;
        }
    } else {
        const std::string name = text.substr(1, end - 1);
        const passwd* pw = ::getpwnam(name.c_str());
        if (!pw) return text;
        home = pw->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string out = home + text.substr(end);
    return out.empty() ? "/" : out;
}

// The lexical clean-up that a path value gets before anyone sees it: repeated slashes
// collapse, "." parts and a trailing slash go. ".." stays (it may cross a link).
fs::path clean_path(const std::string& text) {
    if (text.empty()) return fs::path(".");
    std::string out;
    std::size_t i = 0;
    if (text[0] == '/') {
        // Two leading slashes are kept (POSIX leaves their meaning open), more become one.
        out = (text.size() > 1 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
        while (i < text.size() && text[i] == '/') ++i;
    }
    bool first = true;
    while (i < text.size()) {
        std::size_t j = text.find('/', i);
        if (j == std::string::npos) j = text.size();
        const std::string_view part(text.data() + i, j - i);
        if (!part.empty() && part != ".") {
            if (!first) out += '/';
            out += part;
            first = false;
        }
        i = j + 1;
    }
    if (out.empty()) out = ".";
    return fs::path(out);
}

std::string service_dir(const fs::path& folder, bool create) {
    const fs::path path = folder / SERVICE_DIRNAME;
    if (!create) return path.string();
    std::error_code ec;
    // A folder received from someone else may hold a link under the name; the locks,
    // stamps and snapshots written here would land wherever it points.
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        throw fs::filesystem_error("the service folder is a link, which leads out of the clip root", path,
                                   std::error_code(ELOOP, std::generic_category()));
    if (fs::is_directory(path, ec)) return path.string();
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) {
            throw fs::filesystem_error("cannot create the service folder", path,
                                       std::error_code(err, std::generic_category()));
        }
        // Another process may have made it a moment ago; that is success. A file (or a
        // dangling link) under the name is not a folder, and handing it out as one would
        // only move the failure to the first file written into it.
        if (fs::is_directory(path, ec)) return path.string();
        throw fs::filesystem_error("the service folder name is taken by something that is not a folder",
                                   path, std::error_code(ENOTDIR, std::generic_category()));
    }
    platform::Platform& plat = platform::current();
    if (plat.is_windows()) {
        // Best effort: a visible service folder still works.
        (void)plat.set_file_attributes(path, platform::FILE_ATTRIBUTE_HIDDEN);
    }
    return path.string();
}

namespace {
std::atomic<JsonReader> json_reader{nullptr};
}  // namespace

void set_json_reader(JsonReader reader) { json_reader.store(reader); }

namespace {

// The object in a settings file; empty with `why` saying what is wrong when the file is
// there but cannot be used.
Json _settings_object(const fs::path& path, std::string& why) {
    try {
        if (path.empty()) return Json::object();
        std::optional<std::string> text = _read_settings_text(path, why);
        if (!text) return Json::object();
        // Editors on some systems begin a UTF-8 file with a byte-order mark; it is no part
        // of the JSON text.
        if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
        if (!valid_utf8(*text)) {
            why = "it is not UTF-8 text";
            return Json::object();
        }
        const JsonReader reader = json_reader.load();
        Json value;
        try {
            value = reader ? reader(*text) : Json::parse(*text);
        } catch (const std::exception& e) {
            why = std::string("it is not valid JSON (") + e.what() + ")";
            return Json::object();
        }
        if (!value.is_object()) {
            why = "it holds no JSON object";
            return Json::object();
        }
        return value;
    } catch (const std::exception& e) {
        why = std::string("it cannot be read (") + e.what() + ")";
        return Json::object();
    }
}

// A settings file the folders are chosen by: what cannot be used is reported.
Json _read_settings(const fs::path& path) {
    std::string why;
    Json value = _settings_object(path, why);
    if (!why.empty()) _report_ignored(path, why);
    return value;
}

}  // namespace

Json read_json_object(const fs::path& path) {
    std::string why;
    return _settings_object(path, why);
}

fs::path machine_config_path(const Environ* environ) {
    const EnvView env(environ);
    // Without the variable the platform's own machine folder is taken, never a fixed
    // name: off Windows "C:\ProgramData" is a relative name, and a folder of that name
    // in whatever folder a program starts in (a shared shot folder, a received project)
    // would choose its runtime and models.
    const std::string given = trim(_env_get(env.get(), "ProgramData"));
    const fs::path base = given.empty() ? platform::current().machine_data_dir() : fs::path(given);
    return base / PRODUCT_DIRNAME / MACHINE_CONFIG_SUBDIR / MACHINE_CONFIG_FILENAME;
}

namespace {

// The scratch folder and, when it cannot serve, why (the error and the words for it).
struct ScratchChoice {
    fs::path folder;
    std::error_code ec;
    std::string why;
};

ScratchChoice _choose_scratch(const Environ* environ) {
    const EnvView env(environ);
    const std::string given = _env_get(env.get(), "TMPDIR");
    if (trim(given).empty()) return {fs::path("/tmp"), {}, {}};
    ScratchChoice choice{fs::path(given), {}, {}};
    if (!choice.folder.is_absolute()) {
        choice.ec = std::make_error_code(std::errc::invalid_argument);
        choice.why = "TMPDIR names a relative folder, which would depend on the working folder";
        return choice;
    }
    struct stat st {};
    if (::stat(choice.folder.c_str(), &st) != 0) {
        choice.ec = std::error_code(errno, std::generic_category());
        choice.why = "the scratch folder that TMPDIR names cannot be used";
    } else if (!S_ISDIR(st.st_mode)) {
        choice.ec = std::make_error_code(std::errc::not_a_directory);
        choice.why = "the scratch folder that TMPDIR names is not a folder";
    }
    return choice;
}

}  // namespace

fs::path scratch_dir(const Environ* environ) {
    ScratchChoice choice = _choose_scratch(environ);
    if (choice.ec) throw fs::filesystem_error(choice.why, choice.folder, choice.ec);
    return choice.folder;
}

std::optional<fs::path> scratch_dir(std::error_code& ec, const Environ* environ) {
    ScratchChoice choice = _choose_scratch(environ);
    ec = choice.ec;
    if (ec) return std::nullopt;
    return choice.folder;
}

fs::path user_home_dir(const Environ* environ) {
    const EnvView env(environ);
    if (auto override_home = _path_value(_env_get(env.get(), "TESSALY_HOME"))) return *override_home;
    return home_folder() / ".tessaly";
}

fs::path user_models_config_path(const Environ* environ) {
    return user_home_dir(environ) / USER_MODELS_CONFIG_FILENAME;
}

std::optional<fs::path> configured_runtime_dir(const Environ* environ) {
    const EnvView env(environ);
    const Json machine = _read_settings(machine_config_path(env.ptr()));
    if (auto value = _settings_path(machine, MACHINE_CONFIG_RUNTIME_KEY, env.get(), ENV_RUNTIME)) return value;
    return _env_path(ENV_RUNTIME, env.get());
}

namespace {

// The holds alive, oldest first; the last one counts.
struct ModelsDirHolds {
    std::mutex mutex;
    unsigned long long next_id = 1;
    std::vector<std::pair<unsigned long long, std::optional<fs::path>>> alive;
};

ModelsDirHolds& models_dir_holds() {
    static ModelsDirHolds* holds = new ModelsDirHolds();  // never destroyed: worker threads outlive exit
    return *holds;
}

// The folder the latest hold keeps; none when nothing is held.
std::optional<std::optional<fs::path>> held_models_dir() {
    ModelsDirHolds& holds = models_dir_holds();
    std::lock_guard<std::mutex> lock(holds.mutex);
    if (holds.alive.empty()) return std::nullopt;
    return holds.alive.back().second;
}

}  // namespace

ModelsDirHold::ModelsDirHold(std::optional<fs::path> folder) {
    ModelsDirHolds& holds = models_dir_holds();
    std::lock_guard<std::mutex> lock(holds.mutex);
    id_ = holds.next_id++;
    holds.alive.emplace_back(id_, std::move(folder));
}

ModelsDirHold ModelsDirHold::as_configured() { return ModelsDirHold(configured_models_dir()); }

ModelsDirHold::ModelsDirHold(ModelsDirHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ModelsDirHold::~ModelsDirHold() {
    if (id_ == 0) return;
    ModelsDirHolds& holds = models_dir_holds();
    std::lock_guard<std::mutex> lock(holds.mutex);
    std::erase_if(holds.alive, [this](const auto& hold) { return hold.first == id_; });
}

std::optional<fs::path> configured_models_dir(const Environ* environ) {
    if (std::optional<std::optional<fs::path>> held = held_models_dir()) return *held;
    const EnvView env(environ);
    const Json user = _read_settings(user_models_config_path(env.ptr()));
    const auto override_it = user.find(std::string(USER_OVERRIDE_MACHINE_KEY));
    if (override_it != user.end() && override_it->is_boolean() && override_it->get<bool>()) {
        if (auto value = _settings_path(user, MACHINE_CONFIG_MODELS_KEY, env.get(), ENV_MODELS)) return value;
        return _env_path(ENV_MODELS, env.get());
    }
    const Json machine = _read_settings(machine_config_path(env.ptr()));
    if (auto value = _settings_path(machine, MACHINE_CONFIG_MODELS_KEY, env.get(), ENV_MODELS)) return value;
    return _env_path(ENV_MODELS, env.get());
}

std::optional<fs::path> main_checkout_of(const fs::path& app_root) {
    try {
        const fs::path dotgit = app_root / ".git";
        // One open that does not wait, taken only from a regular file (a checkout's own
        // ".git" folder answers none as well).
        std::string why;
        const std::optional<std::string> read = _read_settings_text(dotgit, why);
        if (!read) return std::nullopt;
        const std::string& raw = *read;
        if (!valid_utf8(raw)) return std::nullopt;
        const std::string text = trim(raw);
        if (text.rfind("gitdir:", 0) != 0) return std::nullopt;
        const std::string gitdir_text = trim(text.substr(text.find(':') + 1));
        fs::path gitdir = clean_path(gitdir_text);
        if (!gitdir.is_absolute()) gitdir = app_root / gitdir;
        const fs::path worktrees = gitdir.parent_path();
        if (worktrees.filename() != "worktrees") return std::nullopt;
        const fs::path dotgit_dir = worktrees.parent_path();
        if (dotgit_dir.filename() != ".git") return std::nullopt;
        const fs::path main = dotgit_dir.parent_path();
        std::error_code ec1, ec2;
        const fs::path main_resolved = fs::weakly_canonical(fs::absolute(main), ec1);
        const fs::path root_resolved = fs::weakly_canonical(fs::absolute(app_root), ec2);
        if (ec1 || ec2 || main_resolved == root_resolved) return std::nullopt;
        return main;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path shared_checkout_dir(const fs::path& app_root, const std::string& rel) {
    const fs::path own = app_root / rel;
    if (!_missing_or_empty(own)) return own;
    if (auto main = main_checkout_of(app_root)) return *main / rel;
    return own;
}

fs::path sources_dir(const fs::path& app_root) { return shared_checkout_dir(app_root, "src"); }

fs::path runtime_dir(const fs::path& app_root, const Environ* environ) {
    const EnvView env(environ);
    if (auto configured = configured_runtime_dir(env.ptr())) return *configured;
    return shared_checkout_dir(app_root, "runtime");
}

fs::path comfy_dir(const fs::path& app_root, const Environ* environ) {
    const EnvView env(environ);
    fs::path tree;
    if (auto value = _env_path(ENV_COMFY, env.get())) {
        tree = *value;
    } else {
        tree = runtime_dir(app_root, env.ptr()) / COMFY_RUNTIME_DIRNAME;
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(tree, ec);
    if (ec) absolute = tree;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

void mark_packaged_launcher() { packaged_launcher.store(true); }

bool is_shipped_root(const fs::path& app_root, const Environ* environ) {
    if (packaged_launcher.load()) return true;
    const EnvView env(environ);
    if (_env_get(env.get(), "TESSALY_BUILD") == "1") return true;
    return is_file(app_root / "build.marker") || is_file(app_root / "main.pyc");
}

fs::path projects_dir(const fs::path& app_root, const Environ* environ, std::optional<bool> shipped) {
    const EnvView env(environ);
    if (auto value = _env_path(ENV_PROJECTS, env.get())) return *value;
    const bool is_shipped = shipped.has_value() ? *shipped : is_shipped_root(app_root, env.ptr());
    return is_shipped ? user_home_dir(env.ptr()) / "Projects" : app_root / "Projects";
}

ResolvedPaths resolve_paths(const fs::path& app_root, const Environ* environ, std::optional<bool> shipped) {
    const EnvView env(environ);
    return ResolvedPaths{
        .runtime = runtime_dir(app_root, env.ptr()),
        .models = configured_models_dir(env.ptr()),
        .projects = projects_dir(app_root, env.ptr(), shipped),
    };
}

Environ apply_environment(const fs::path& app_root, const Environ* environ, std::optional<bool> shipped,
                          const Fallbacks& fallbacks) {
    Environ out = EnvView(environ).get();
    // The per-user folders cross to a child that runs in a working folder of its own: a
    // relative one goes as the folder it names here.
    for (const char* name : {"TESSALY_HOME", "HOME"}) {
        const auto it = out.find(name);
        if (it == out.end()) continue;
        const std::string text = trim(it->second);
        if (text.empty() || text[0] == '~' || fs::path(text).is_absolute()) continue;
        it->second = _absolute(clean_path(text)).string();
    }
    _set_fallback(out, ENV_RUNTIME, fallbacks.runtime_fallback);
    _set_fallback(out, ENV_MODELS, fallbacks.models_fallback);
    _set_fallback(out, ENV_PROJECTS, fallbacks.projects_fallback);
    const ResolvedPaths paths = resolve_paths(app_root, &out, shipped);
    _set_env_path(out, ENV_RUNTIME, paths.runtime);
    _set_env_path(out, ENV_PROJECTS, paths.projects);
    if (paths.models) {
        _set_env_path(out, ENV_MODELS, *paths.models);
    } else {
        _remove_env_key(out, ENV_MODELS);
    }
    return out;
}

Environ linux_gui_environment(const fs::path& app_root, const Environ& env) {
    Environ out = env;
    const fs::path gui = app_root / "_gui";
    std::string library_path = (gui / "usr/lib64").string();
    std::error_code ec;
    if (fs::is_directory("/usr/lib/wsl/lib", ec)) library_path += ":/usr/lib/wsl/lib";
    if (auto it = out.find("LD_LIBRARY_PATH"); it != out.end() && !it->second.empty()) {
        library_path += ":" + it->second;
    }
    out["LD_LIBRARY_PATH"] = library_path;
    out.emplace("QT_QPA_PLATFORM", "xcb");
    out["FONTCONFIG_FILE"] = (gui / "fonts.conf").string();
    out["QT_XKB_CONFIG_ROOT"] = (gui / "usr/share/X11/xkb").string();
    return out;
}

}  // namespace tsy::tsy_paths
