#pragma once
// A memory control group of a test's own, below the test process's group, for the tests
// that run real work under a memory limit as a farm node's job or a container does. Made
// only where this machine lets the test make one (a writable cgroup v1 memory hierarchy,
// or a v2 group that delegates its memory controller); make() says why not otherwise.
// A pids group (PidsGroup) limits the tasks its members run together in the same way.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/leftovers.h"

namespace tsy::test_memory_group {

// Whether this build runs under AddressSanitizer. Its shadow memory, the redzones round
// every block and the quarantine of freed blocks come on top of what a program budgets
// for itself, so a limit fitted to the plain build is too tight there.
inline constexpr bool kAddressSanitizer = memory_budget::SANITIZER_ALLOCATOR;

// How many times its plain-build memory a program takes under AddressSanitizer, at most,
// on the roads the tests limit (frame caches of large blocks beside many small ones).
inline constexpr double kAddressSanitizerMemoryFactor = 2.5;

// Why a test of how a run fits its memory is not judged in an AddressSanitizer build: the
// sanitizer keeps freed blocks in quarantine and adds shadow memory the program cannot see,
// so what the program reckons it holds is not what its group charges. The plain build
// proves the fit.
inline constexpr const char* kFitNotJudgedHere =
    "a run's fit to its memory group is judged in the plain build: AddressSanitizer keeps freed memory "
    "and adds shadow memory the program cannot reckon with";

// A memory limit fitted to the plain build, made fit for the build the test runs in.
constexpr std::int64_t limit_for_this_build(std::int64_t plain_limit) {
    return kAddressSanitizer ? static_cast<std::int64_t>(plain_limit * kAddressSanitizerMemoryFactor) : plain_limit;
}

// The limit of a group in which a program must outlive a child that the kernel ends at the
// limit: what the program itself took on the same road in this build (`program_peak`,
// measured in a group without a limit while the child ran in a group of its own, limited
// to `child_room`), and that room more for the child, far less than the child needs. No
// factor can tell this ahead: an instrumented program's own part grows with its work and
// its quarantine, an uninstrumented child's does not.
constexpr std::int64_t limit_beside_child(std::int64_t program_peak, std::int64_t child_room) {
    return program_peak + child_room;
}

// A control group folder a test made, its members ended and the folder removed at the end.
class TestGroup {
public:
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;
    ~TestGroup() {
        if (idle_meminfo_) {
            std::error_code ec;
            std::filesystem::remove(*idle_meminfo_, ec);
        }
        // Whatever still runs in it is ended first: a group with members cannot be removed.
        for (int round = 0; round < 50; ++round) {
            std::ifstream in(dir_ / "cgroup.procs");
            std::vector<pid_t> pids;
            for (pid_t p; in >> p;) pids.push_back(p);
            if (pids.empty()) break;
            for (pid_t p : pids) ::kill(p, SIGKILL);
            ::usleep(20000);
        }
        ::rmdir(dir_.c_str());
        tsy::testing::AtExit::forget_folder(dir_);
    }

    // Moves `pid` into the group.
    bool join(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }

    // An argument vector that runs `argv` inside the group (a shell joins it, then execs).
    // In a group that shows its members an idle host, the shell runs in a mount namespace
    // of its own in which /proc/meminfo says so.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> out;
        if (idle_meminfo_) {
            out = {unshare_.string(), "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$1\" /proc/meminfo || exit 125; echo $$ > \"$0\" || exit 125; shift; exec \"$@\"",
                   (dir_ / "cgroup.procs").string(), idle_meminfo_->string()};
        } else {
            out = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (dir_ / "cgroup.procs").string()};
        }
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // Runs `body` in a child of the test that joins the group, as a farm job's process
    // does, and answers the text it gave back; none when the child itself was killed.
    std::optional<std::string> run_in_child(const std::function<std::string()>& body) const {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::signal(SIGPIPE, SIG_IGN);
            if (idle_meminfo_ && !show_idle_host(*idle_meminfo_)) ::_exit(125);
            const std::string text = join(::getpid()) ? body() : "could not join the group";
            (void)!::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status)) return std::nullopt;
        return text;
    }

    const std::filesystem::path& dir() const { return dir_; }

protected:
    // The group's members and folder go with the test program, however it ends.
    explicit TestGroup(std::filesystem::path dir) : dir_(std::move(dir)) { tsy::testing::AtExit::control_group(dir_); }

    template <class G>
    static std::unique_ptr<G> fail(std::string* why, const std::string& text) {
        if (why) *why = text;
        return nullptr;
    }

    bool write(const std::string& file, const std::string& value) const {
        std::ofstream out(dir_ / file);
        out << value << "\n";
        out.flush();
        return static_cast<bool>(out);
    }

    // The value of `key` in a file of "key value" lines of the group, 0 when absent.
    std::int64_t keyed(const std::string& file, const std::string& key) const {
        std::ifstream in(dir_ / file);
        std::string k;
        long long v = 0;
        while (in >> k >> v)
            if (k == key) return v;
        return 0;
    }

    // A file of the group holding one number, or none.
    std::optional<std::int64_t> number(const std::string& file) const {
        std::ifstream in(dir_ / file);
        long long v = -1;
        if (in >> v && v >= 0) return v;
        return std::nullopt;
    }

    // A new folder below `parent` for the group, or none (with `why`).
    static std::optional<std::filesystem::path> new_folder(const std::filesystem::path& parent, const std::string& stem,
                                                           std::string* why) {
        // Groups of an earlier run that was killed are ended and removed first.
        tsy::testing::clear_leftovers(parent, stem);
        static std::atomic<int> counter{0};
        const std::filesystem::path dir =
            parent / (stem + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
        if (why) *why = "cannot make " + dir.string() + ": " + ec.message();
        return std::nullopt;
    }

    // Has the group's members see the host idle: its /proc/meminfo with MemAvailable raised
    // to MemTotal, in a mount namespace of their own. A job sizes its workers and windows
    // from the memory the host has left, so a run beside other work sizes itself down and
    // reads its unconstrained peak low; shown an idle host it takes what it takes on a quiet
    // machine, whatever else runs. False (and nothing changed) where this machine lets no
    // namespace be made.
    bool show_members_an_idle_host() {
        const std::filesystem::path fake = std::filesystem::temp_directory_path() / ("tsy-idle-meminfo-" + dir_.filename().string());
        for (const char* where : {"/usr/bin/unshare", "/bin/unshare"})
            if (::access(where, X_OK) == 0) {
                unshare_ = where;
                break;
            }
        if (unshare_.empty()) return false;
        std::ifstream in("/proc/meminfo");
        std::string text, line, total;
        while (std::getline(in, line)) {
            if (line.starts_with("MemTotal:")) total = line.substr(9);
            text += line + "\n";
        }
        const std::size_t at = text.find("MemAvailable:");
        if (total.empty() || at == std::string::npos) return false;
        text.replace(at, text.find('\n', at) - at, "MemAvailable:" + total);
        {
            std::ofstream out(fake);
            out << text;
            if (!out) return false;
        }
        // A probe: the machine must let a process make the namespace and bind the file.
        const pid_t probe = ::fork();
        if (probe == 0) ::_exit(show_idle_host(fake) ? 0 : 1);
        int status = 0;
        ::waitpid(probe, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::error_code ec;
            std::filesystem::remove(fake, ec);
            return false;
        }
        idle_meminfo_ = fake;
        return true;
    }

private:
    // In this process: a mount namespace of its own whose /proc/meminfo is `fake`.
    static bool show_idle_host(const std::filesystem::path& fake) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        return ::mount(fake.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) == 0;
    }

    std::filesystem::path dir_;
    std::optional<std::filesystem::path> idle_meminfo_;
    std::filesystem::path unshare_;
};

class MemoryGroup : public TestGroup {
public:
    // A new group limited to `limit` bytes; none (with `why`) where none can be made.
    static std::unique_ptr<MemoryGroup> make(std::int64_t limit, std::string* why) {
        const auto own = memory_budget::detail::own_group();
        if (!own) return fail<MemoryGroup>(why, "this process is in no memory control group");
        const auto dir = new_folder(own->first, "tsy-test-", why);
        if (!dir) return nullptr;
        std::unique_ptr<MemoryGroup> g(new MemoryGroup(*dir, own->second, limit));
        if (!g->write(own->second == 2 ? "memory.max" : "memory.limit_in_bytes", std::to_string(limit)))
            return fail<MemoryGroup>(why, "cannot set the limit of " + dir->string());
        if (own->second == 2 && !std::filesystem::exists(*dir / "memory.max"))
            return fail<MemoryGroup>(why, "the v2 group " + own->first.string() + " does not delegate its memory controller");
        // A probe: a group a process cannot join is of no use.
        const pid_t probe = ::fork();
        if (probe == 0) ::_exit(g->join(::getpid()) ? 0 : 1);
        int status = 0;
        ::waitpid(probe, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail<MemoryGroup>(why, "a process cannot join " + dir->string());
        return g;
    }

    // A group in which a job takes what it takes unconstrained: its limit beyond the host's,
    // its members shown an idle host where this machine lets them (show_members_an_idle_host),
    // so that its peak is the job's own free peak, never read low beside other work.
    static std::unique_ptr<MemoryGroup> make_free(std::string* why) {
        std::unique_ptr<MemoryGroup> g = make(std::int64_t{1} << 50, why);
        if (g) g->show_members_an_idle_host();
        return g;
    }

    // A group limited to `plain_limit` as fitted to the plain build, the limit made fit for
    // the build the test runs in (limit_for_this_build); none where none can be made, `why`
    // then saying so in the words a test gives when it skips for it.
    static std::unique_ptr<MemoryGroup> make_for_this_build(std::int64_t plain_limit, std::string* why) {
        std::unique_ptr<MemoryGroup> g = make(limit_for_this_build(plain_limit), why);
        if (!g && why) *why = "no memory control group can be made here: " + *why;
        return g;
    }

    // The limit the group was made with, in bytes.
    std::int64_t limit() const { return limit_; }

    // The kernel's out-of-memory kills in this group.
    std::int64_t oom_kills() const { return keyed(version_ == 2 ? "memory.events" : "memory.oom_control", "oom_kill"); }

    // The most the group has used (v1 memory.max_usage_in_bytes, v2 memory.peak), or none.
    std::optional<std::int64_t> peak() const {
        return number(version_ == 2 ? "memory.peak" : "memory.max_usage_in_bytes");
    }

    // Writes at `path` a program that runs `program` offered first to the kernel, so that
    // a full group kills it and not the test's child that started it. With `own_group` it
    // runs in that group instead, apart from whoever started it.
    static void first_to_go(const std::filesystem::path& path, const std::string& program,
                            const TestGroup* own_group = nullptr) {
        std::ofstream out(path);
        out << "#!/bin/sh\necho 1000 > /proc/self/oom_score_adj\n";
        if (own_group) out << "echo $$ > '" << (own_group->dir() / "cgroup.procs").string() << "' || exit 125\n";
        out << "exec " << program << " \"$@\"\n";
        out.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // Writes in the folder `bin` a program named `name` that runs, offered first to the
    // kernel, the `name` that PATH finds now: a test that then puts `bin` first on PATH has
    // the code under test start it by its name. Answers the program PATH found, empty
    // where it finds none (and then writes nothing). With `own_group` the program runs in
    // that group (first_to_go).
    static std::string first_to_go_on_path(const std::filesystem::path& bin, const std::string& name,
                                           const TestGroup* own_group = nullptr) {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            const std::filesystem::path found = std::filesystem::path(dir.empty() ? "." : dir) / name;
            if (::access(found.c_str(), X_OK) != 0 || std::filesystem::is_directory(found)) continue;
            std::filesystem::create_directories(bin);
            first_to_go(bin / name, found.string(), own_group);
            return found.string();
        }
        return {};
    }

private:
    MemoryGroup(std::filesystem::path dir, int version, std::int64_t limit)
        : TestGroup(std::move(dir)), version_(version), limit_(limit) {}
    int version_;
    std::int64_t limit_;
};

// A pids control group of a test's own, below the test process's pids group: the tasks
// (threads and processes) its members may run together are limited, as a farm node's job
// or a container limits them. Made only where a pids hierarchy is mounted and writable.
class PidsGroup : public TestGroup {
public:
    static std::unique_ptr<PidsGroup> make(std::int64_t limit, std::string* why) {
        std::optional<std::filesystem::path> own;
        // The innermost group of a hierarchy that carries the controller: a v1 pids
        // hierarchy, or a v2 group whose controllers name pids.
        for (const auto& [dir, version] : memory_budget::detail::controller_groups("pids")) {
            std::ifstream in(dir / "cgroup.controllers");
            std::string name;
            bool listed = false;
            while (in >> name) listed = listed || name == "pids";
            if (version == 1 || listed) {
                own = dir;
                break;
            }
        }
        if (!own) return fail<PidsGroup>(why, "this process is in no pids control group");
        const auto dir = new_folder(*own, "tsy-test-pids-", why);
        if (!dir) return nullptr;
        std::unique_ptr<PidsGroup> g(new PidsGroup(*dir));
        if (!std::filesystem::exists(*dir / "pids.max") || !g->write("pids.max", std::to_string(limit)))
            return fail<PidsGroup>(why, "cannot limit the tasks of " + dir->string());
        return g;
    }

    // The most tasks the group ran at once (pids.peak), or none where the kernel keeps none.
    std::optional<std::int64_t> peak() const { return number("pids.peak"); }
    // The times a task could not start for the limit (pids.events "max").
    std::int64_t refusals() const { return keyed("pids.events", "max"); }

private:
    explicit PidsGroup(std::filesystem::path dir) : TestGroup(std::move(dir)) {}
};

// The process's control groups as a fake /proc and /sys say them: none limits its tasks or
// its memory, or one allows `pids_max` tasks and `memory_max` bytes (half of them in use);
// the host says `available_kib` of memory is free, or what it truly has. The host's own are
// put back after.
class FakeGroupLimits {
public:
    explicit FakeGroupLimits(const std::filesystem::path& root, std::optional<int> pids_max,
                             std::optional<std::int64_t> memory_max = std::nullopt,
                             std::optional<long> available_kib = std::nullopt) {
        const std::filesystem::path group = root / "sys" / "a";
        std::filesystem::create_directories(group);
        std::ofstream(root / "cgroup") << "0::/a\n";
        std::ofstream(root / "mountinfo") << "30 24 0:26 / " + (root / "sys").string() + " rw - cgroup2 cgroup2 rw\n";
        std::ofstream(group / "pids.max") << (pids_max ? std::to_string(*pids_max) : "max") << "\n";
        std::ofstream(group / "pids.current") << "4\n";
        std::ofstream(group / "memory.max") << (memory_max ? std::to_string(*memory_max) : "max") << "\n";
        std::ofstream(group / "memory.current") << (memory_max ? *memory_max / 2 : 0) << "\n";
        if (available_kib) std::ofstream(root / "meminfo") << "MemAvailable: " << *available_kib << " kB\n";
        memory_budget::detail::set_sources(
            {root / "cgroup", root / "mountinfo", available_kib ? root / "meminfo" : std::filesystem::path()});
    }
    ~FakeGroupLimits() { memory_budget::detail::set_sources({"", "", ""}); }
    FakeGroupLimits(const FakeGroupLimits&) = delete;
    FakeGroupLimits& operator=(const FakeGroupLimits&) = delete;
};

}  // namespace tsy::test_memory_group
