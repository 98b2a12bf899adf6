#pragma once
// Fixtures every test binary shares: a private temporary folder, small files, scoped
// changes of the process environment, a private settings home, and waiting for what
// another thread or process brings about.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/json.h"

namespace tsy::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it
// (read-only entries included) when the fixture ends. Its path is resolved, so it
// compares equal to what code that resolves links reports.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tsy-test") {
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Writes the file whole under another name and renames it into place, for a file that the
// code under test may read while the test changes it (a fake meminfo): a reader sees the
// old content or the new, never a file cut short.
inline void replace_file(const fs::path& path, const std::string& content) {
    const fs::path staged = path.string() + ".new";
    write_file(staged, content);
    fs::rename(staged, path);
}

// What the file holds; empty when it cannot be opened. A read that fails part-way gives
// what came before it, never an exception: a file under /proc/<pid> of a process that ends
// as it is read fails with ESRCH, and a stream iterator would raise that in the test.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
}

// The names in `folder` that do not start with ".", sorted; none when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The keys of a JSON object, in their stored order.
inline std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Sets or unsets process environment variables and puts them back when it ends.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
        for (const auto& [name, value] : changes) set(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private settings home: XDG_CONFIG_HOME points at a fresh temporary folder while the
// fixture lives, so the application's settings start from their defaults.
class ScopedSettingsHome {
public:
    explicit ScopedSettingsHome(const std::string& prefix = "tsy-settings")
        : dir_(prefix), env_("XDG_CONFIG_HOME", dir_.path().string()) {}

    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// How long a test lets a command or a server's answer take before it calls it hung: a
// minute under the bound its test binary runs to (TSY_TEST_BOUND_SECONDS, which the build
// gives every test binary), so that work a loaded machine or the sanitizers slowed is
// never killed while it goes on, and a hang is still reported with what the command said
// before the binary itself is stopped.
#ifndef TSY_TEST_BOUND_SECONDS
#define TSY_TEST_BOUND_SECONDS 300
#endif
inline constexpr std::chrono::seconds hang_guard() {
    return std::chrono::seconds(std::max(30, TSY_TEST_BOUND_SECONDS - 60));
}

// Whether `condition` holds within `limit`, asked every few milliseconds; false when it
// never came, so that a fault fails the test instead of hanging it. The default limit is
// generous because a loaded machine can take seconds to start or end a thread or a child,
// and a passing test never waits it out. A call that expects the condition to stay false
// passes a short limit of its own.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The bytes of each file of `folder` with the extension `ext` (".png"), by file name.
inline std::map<std::string, std::string> files_by_name(const fs::path& folder, const std::string& ext) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ext) out[it->path().filename().string()] = read_file(it->path());
    return out;
}

// Every file of `expected` is in `actual` with the same bytes, and nothing more; each one
// that differs is named.
inline void expect_same_files(const std::map<std::string, std::string>& actual,
                              const std::map<std::string, std::string>& expected, const std::string& what) {
    EXPECT_EQ(actual.size(), expected.size()) << what;
    for (const auto& [name, bytes] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            ADD_FAILURE() << name << " is missing (" << what << ")";
            continue;
        }
        EXPECT_TRUE(it->second == bytes) << name << " differs from " << what;
    }
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when the process is gone.
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether the process lives: a zombie, ended but not yet reaped by its parent, does not.
inline bool process_lives(pid_t pid) {
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// Runs `body` on a thread of its own on which pidfd_open fails as on a kernel without it
// (the threads and children it starts inherit that), so that what it spawns has no pidfd
// and every wait on a child takes its road without one.
inline void without_pidfd(const std::function<void()>& body) {
#if defined(__x86_64__)
    std::thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ADD_FAILURE() << "cannot refuse pidfd_open to a thread: " << std::strerror(errno);
            return;
        }
        body();
    }).join();
#else
    (void)body;
    GTEST_SKIP() << "the pidfd refusal is written for x86-64";
#endif
}

// A process standing for one host of several that share a folder: `body` runs in UTS and
// pid namespaces of its own, under the host name `hostname`, as the second process there
// (pid 2 on every such host: hosts with equal pids), and its result is the exit status.
// The namespace's first process only waits for it. Signals reach it through signal().
class HostProcess {
public:
    // Why such hosts cannot be made here ("" when they can): unsharing needs privilege.
    static std::string unavailable() {
        static const std::string why = [] {
            const pid_t pid = ::fork();
            if (pid == 0) ::_exit(::unshare(CLONE_NEWUTS | CLONE_NEWPID) == 0 ? 0 : 1);
            int status = 0;
            ::waitpid(pid, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0
                       ? std::string()
                       : std::string("UTS and pid namespaces cannot be made here (not privileged?)");
        }();
        return why;
    }

    HostProcess(const std::string& hostname, const std::function<int()>& body) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::unshare(CLONE_NEWUTS | CLONE_NEWPID) != 0 || ::sethostname(hostname.data(), hostname.size()) != 0)
            ::_exit(125);
        const pid_t first = ::fork();
        if (first != 0) {
            int status = 0;
            ::waitpid(first, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        // The namespace's first process: a second one runs the body, as any program there.
        const pid_t second = ::fork();
        if (second == 0) {
            int code = 1;
            try {
                code = body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "host %s: %s\n", hostname.c_str(), e.what());
            }
            std::fflush(nullptr);
            ::_exit(code);
        }
        int status = 0;
        while (::waitpid(second, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    ~HostProcess() {
        if (!ended_) {
            signal(SIGKILL);
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Sends `sig` to every process of the host.
    void signal(int sig) const {
        const std::string ns = ns_of(pid_, "pid_for_children");
        if (ns.empty()) return;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (ns_of(std::stoi(name), "pid") == ns) ::kill(std::stoi(name), sig);
        }
    }
    // The body's exit status once it ended (waits for it).
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static std::string ns_of(pid_t pid, const char* which) {
        std::error_code ec;
        const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + which, ec);
        return ec ? std::string() : link.string();
    }

    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace tsy::testing
