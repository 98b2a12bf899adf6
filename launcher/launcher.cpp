#include "launcher/launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/json.h"
#include "launcher/tsy_paths/platform.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace fs = std::filesystem;

namespace tsy::launcher {
namespace {

bool stream_exists(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

std::string value_or_unset(const Environ& env, std::string_view name) {
    const auto it = env.find(std::string(name));
    return (it == env.end() || it->second.empty()) ? std::string("(unset)") : it->second;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The application a stop is meant for; 0 while there is none.
std::atomic<pid_t> stop_target{0};

extern "C" void pass_stop_on(int sig, siginfo_t* info, void*) {
    // Ctrl-C in a terminal reaches the whole foreground process group, the application
    // included, from the kernel; passing it on would deliver it twice.
    if (info && info->si_code == SI_KERNEL) return;
    const pid_t pid = stop_target.load();
    if (pid > 0) (void)::kill(pid, sig);
}

// While the application runs, a SIGTERM or SIGINT sent to the launcher (a farm manager's
// stop, a kill from a script) is passed on to it, and the launcher stays to wait for it and
// report how it ended, the way system(3) waits; the application decides what a stop means.
// SIGQUIT is left to the application alone, as a terminal sends it to both. The two signals
// are blocked from before the start until the application's id is known, so one that comes
// in between is passed on as well, not lost.
class PassStopsOn {
public:
    PassStopsOn() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &stops, &old_mask_);
        struct sigaction pass {};
        pass.sa_sigaction = &pass_stop_on;
        pass.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&pass.sa_mask);
        ::sigaction(SIGTERM, &pass, &old_term_);
        ::sigaction(SIGINT, &pass, &old_int_);
    }
    // The application started (with the default actions: a handler is not inherited, an
    // ignored signal would be): stops go to it from now on.
    void target(pid_t pid) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGQUIT, &ignore, &old_quit_);
        quit_changed_ = true;
        stop_target.store(pid);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    ~PassStopsOn() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        stop_target.store(0);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGINT, &old_int_, nullptr);
        if (quit_changed_) ::sigaction(SIGQUIT, &old_quit_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    PassStopsOn(const PassStopsOn&) = delete;
    PassStopsOn& operator=(const PassStopsOn&) = delete;

private:
    sigset_t old_mask_ {};
    struct sigaction old_term_ {};
    struct sigaction old_int_ {};
    struct sigaction old_quit_ {};
    bool quit_changed_ = false;
};

}  // namespace

namespace detail {

std::string profile_line(long pid, std::string_view stage, double elapsed_s, double epoch_s) {
    Json record = Json::object();
    record["pid"] = pid;
    record["stage"] = std::string(stage);
    record["elapsed_s"] = elapsed_s;
    record["epoch_s"] = epoch_s;
    return json::dumps(record) + "\n";
}

bool append_profile_line(const fs::path& folder, const std::string& line) {
    const fs::path path = folder / PROFILE_FILENAME;
    // O_NOFOLLOW: a link planted under the name is refused, not followed. O_NONBLOCK: a
    // planted FIFO cannot stall the launcher at open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                          0600);
    if (fd < 0) return false;
    struct stat st {};
    // Only our own regular file takes the record; someone else's file under the shared
    // name is left alone.
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    // One write per record, so records of launchers starting together do not interleave.
    const bool ok = ours && write_all(fd, line);
    ::close(fd);
    return ok;
}

fs::path temp_dir() { return tsy_paths::scratch_dir(); }

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

fs::path install_root_of(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    // A packaged install keeps the launcher beside the application's entry file and the
    // install marker; beyond the entry file, the rule is the one every program of the
    // system follows (a launcher built in the development tree finds the tree through the
    // development marker of its build tree). Anything else is an install as well, whose
    // missing entry file is the error to report, not a runtime looked for outside it.
    for (const char* entry : {"main.pyc", "main.py"}) {
        std::error_code ec;
        if (fs::exists(folder / entry, ec)) return folder;
    }
    return app_paths::marked_install_root(folder).value_or(folder);
}

int exit_code_of(int child_code) { return child_code < 0 ? 128 + (-child_code) : child_code; }

}  // namespace detail

bool _is_farm_invocation(const std::vector<std::string>& argv) {
    for (const std::string& arg : argv) {
        for (const std::string_view flag : detail::FARM_FLAGS) {
            if (arg == flag) return true;
            if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=') {
                return true;
            }
        }
    }
    return false;
}

void _farm_log(bool farm, std::string_view text) {
    if (!farm) return;
    const std::string line = "[tsy-launcher] " + std::string(text) + "\n";
    if (stream_exists(STDOUT_FILENO) && write_all(STDOUT_FILENO, line)) return;
    if (stream_exists(STDERR_FILENO)) (void)write_all(STDERR_FILENO, line);
}

void _alert(std::string_view text, bool farm) {
    if (farm) {
        // No window: a message box would stop an unattended task.
        const std::string line = "ERROR: " + detail::collapse_whitespace(text) + "\n";
        if (stream_exists(STDOUT_FILENO)) (void)write_all(STDOUT_FILENO, line);
        if (stream_exists(STDERR_FILENO)) (void)write_all(STDERR_FILENO, line);
        return;
    }
    const std::string message(text);
    if (platform::current().message_box(message, std::string(detail::TITLE), platform::MB_OK_ICONERROR)) {
        return;
    }
    if (stream_exists(STDERR_FILENO)) (void)write_all(STDERR_FILENO, message + "\n");
}

fs::path _app_root() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // Where the system cannot name the program, the library file holding this code stands
    // in for it; the working folder never does, as it may hold anybody's files.
    if (ec) exe = app_paths::module_file();
    return detail::install_root_of(exe);
}

fs::path _runtime_dir(const fs::path& root) { return tsy_paths::runtime_dir(root); }

std::optional<fs::path> _compute_python(const fs::path& root, bool farm) {
    const fs::path envs = _runtime_dir(root) / "envs";
    std::vector<std::string> candidates;
    if (platform::current().is_windows()) {
        // The windowless interpreter keeps a console from flashing up on the desktop; a
        // farm task needs the console one so its output reaches the task log.
        candidates = farm ? std::vector<std::string>{"python.exe", "pythonw.exe"}
                          : std::vector<std::string>{"pythonw.exe", "python.exe"};
    } else {
        candidates = {"bin/python3.11", "bin/python3", "bin/python"};
    }
    for (const char* env_name : {"computeenv", "freshprobe"}) {
        for (const std::string& candidate : candidates) {
            const fs::path path = envs / env_name / candidate;
            if (is_file(path)) return path;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> _entry_point(const fs::path& root) {
    for (const char* name : {"main.pyc", "main.py"}) {
        const fs::path path = root / name;
        if (is_file(path)) return path;
    }
    return std::nullopt;
}

ChildStdio _farm_stdio() {
    ChildStdio stdio;
    stdio.stdin_mode = subprocess::Stdio::null;
    // A stream the launcher lacks is simply not handed on; the child then has none either.
    if (stream_exists(STDERR_FILENO)) stdio.given.push_back("stderr");
    stdio.given.push_back("stdin");
    if (stream_exists(STDOUT_FILENO)) stdio.given.push_back("stdout");
    return stdio;
}

Environ _child_environment(const fs::path& root, const fs::path& runtime, const Environ& base) {
    Environ env = base;
    if (platform::current().is_linux()) {
        // The launcher's own library path (set by whoever packaged or started it) must not
        // leak into the application; the original one is handed on instead.
        std::string original;
        if (auto it = env.find("LD_LIBRARY_PATH_ORIG"); it != env.end()) {
            original = it->second;
            env.erase(it);
        }
        env["LD_LIBRARY_PATH"] = original;
        env = tsy_paths::linux_gui_environment(root, env);
        env.erase("LD_PRELOAD");
        env.erase("LD_AUDIT");
        env["CC"] = (runtime / "tools/zigcc").string();
    }
    env["TESSALY_BUILD"] = "1";
    // The folders are resolved here, in the folder the user started from; the mark that
    // the application was launched (and so takes the launcher's answer for a relative
    // setting) is set once they are, so that an inherited one cannot change this answer.
    env.erase("TESSALY_LAUNCHED");
    env = tsy_paths::apply_environment(root, &env, /*shipped=*/true);
    env["TESSALY_LAUNCHED"] = "1";
    env["PYTHONNOUSERSITE"] = "1";
    env["PYTHONDONTWRITEBYTECODE"] = "1";
    for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONUSERBASE"}) env.erase(name);
    return env;
}

std::vector<std::string> _absolute_file_arguments(const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const std::string& arg : args) {
        const fs::path path(arg);
        std::error_code ec;
        const bool file_argument = !arg.empty() && arg.front() != '-' && path.is_relative() &&
                                   (path.extension() == ".tsy" || fs::exists(folder / path, ec));
        out.push_back(file_argument ? (folder / path).lexically_normal().string() : arg);
    }
    return out;
}

std::vector<std::string> _command_line(const fs::path& python, const fs::path& entry,
                                       const std::vector<std::string>& args, bool farm) {
    std::vector<std::string> cmd{python.string()};
    if (farm) cmd.push_back("-u");
    for (const char* flag : {"-I", "-S", "-B", "-s"}) cmd.push_back(flag);
    cmd.push_back(entry.string());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

StartupProfile::StartupProfile() : start_(std::chrono::steady_clock::now()) {}

void StartupProfile::mark(std::string_view stage) const {
    const char* flag = std::getenv("TESSALY_STARTUP_PROFILE");
    if (!flag || std::string_view(flag) != "1") return;
    try {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double epoch =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        (void)detail::append_profile_line(detail::temp_dir(),
                                          detail::profile_line(static_cast<long>(::getpid()), stage, elapsed, epoch));
    } catch (const std::exception&) {
        // The profile is a diagnostic aid; it never stops a start.
    }
}

int run_launcher(const std::vector<std::string>& args, const std::optional<fs::path>& root_override) {
    const StartupProfile profile;
    profile.mark("entry");

    const fs::path root = root_override ? *root_override : _app_root();
    const bool farm = _is_farm_invocation(args);
    const fs::path runtime = _runtime_dir(root);

    _farm_log(farm, "farm contract detected: " + join(args));
    _farm_log(farm, "app root: " + root.string());
    _farm_log(farm, "resolved runtime: " + runtime.string());
    const Environ own_env = subprocess::current_environ();
    for (const std::string_view name : detail::PATH_VARS) {
        _farm_log(farm, "inherited " + std::string(name) + "=" + value_or_unset(own_env, name));
    }

    const std::optional<fs::path> python = _compute_python(root, farm);
    if (!python) {
        const fs::path expected = runtime / "envs/computeenv" /
                                  (platform::current().is_windows() ? "python.exe" : "bin/python3.11");
        _alert("Compute runtime is missing:\n  " + expected.string() +
                   "\n\nThe portable build is incomplete (or the canonical runtime setting points to the "
                   "wrong folder).",
               farm);
        return 1;
    }
    _farm_log(farm, "compute python: " + python->string());

    const std::optional<fs::path> entry = _entry_point(root);
    if (!entry) {
        _alert("Application entry point (main.pyc) is missing.", farm);
        return 1;
    }
    _farm_log(farm, "entry point: " + entry->string());

    const Environ env = _child_environment(root, runtime, own_env);
    for (const std::string_view name : detail::PATH_VARS) {
        _farm_log(farm, "exported " + std::string(name) + "=" + value_or_unset(env, name));
    }

    // The application runs in the install root: a file named relative to the folder the
    // user started from would name another file there.
    std::error_code cwd_error;
    const fs::path started_in = fs::current_path(cwd_error);
    const std::vector<std::string> app_args = cwd_error ? args : _absolute_file_arguments(args, started_in);
    const std::vector<std::string> cmd = _command_line(*python, *entry, app_args, farm);

    subprocess::SpawnOptions options{
        .argv = cmd,
        .env = env,
        .cwd = root,
        .stdin_mode = subprocess::Stdio::inherit,
        .stdout_mode = subprocess::Stdio::inherit,
        .stderr_mode = subprocess::Stdio::inherit,
        // The application stays in the launcher's process group, so a farm manager or a
        // terminal that stops the group stops both.
        .new_process_group = false,
    };
    if (farm) {
        const ChildStdio stdio = _farm_stdio();
        options.stdin_mode = stdio.stdin_mode;
        options.stdout_mode = stdio.stdout_mode;
        options.stderr_mode = stdio.stderr_mode;
        std::string names;
        for (const std::string& name : stdio.given) {
            if (!names.empty()) names += ", ";
            names += "'" + name + "'";
        }
        _farm_log(farm, "stdio handles passed to child: [" + names + "]");
    }
    // Only a Windows start takes creation flags (CREATE_NO_WINDOW); posix_spawn has none.
    [[maybe_unused]] const unsigned long creation_flags = platform::current().child_creation_flags();

    _farm_log(farm, "spawning: " + join(cmd));
    profile.mark("spawn_child");

    int code = 0;
    try {
        PassStopsOn pass_stops_on;
        subprocess::Child child = subprocess::spawn(options);
        pass_stops_on.target(child.pid());
        code = child.wait().value_or(1);
    } catch (const std::exception& e) {
        _alert(std::string("Failed to launch the application:\n") + e.what(), farm);
        return 1;
    }
    _farm_log(farm, "app exited with code " + std::to_string(code));
    return detail::exit_code_of(code);
}

int run_launcher(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run_launcher(args);
}

}  // namespace tsy::launcher
