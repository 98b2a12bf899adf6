#pragma once
// A memory control group of a test's own, below the test process's group, for the tests
// that run real work under a memory limit as a farm node's job or a container does. Made
// only where this machine lets the test make one (a writable cgroup v1 memory hierarchy,
// or a v2 group that delegates its memory controller); make() says why not otherwise.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/gpu/memory_budget.h"

namespace tsy::test_memory_group {

// Whether this build runs under AddressSanitizer. Its shadow memory, the redzones round
// every block and the quarantine of freed blocks come on top of what a program budgets
// for itself, so a limit fitted to the plain build is too tight there.
inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// How many times its plain-build memory a program takes under AddressSanitizer, at most,
// on the roads the tests limit (frame caches of large blocks beside many small ones).
inline constexpr double kAddressSanitizerMemoryFactor = 2.5;

// A memory limit fitted to the plain build, made fit for the build the test runs in.
constexpr std::int64_t limit_for_this_build(std::int64_t plain_limit) {
    return kAddressSanitizer ? static_cast<std::int64_t>(plain_limit * kAddressSanitizerMemoryFactor) : plain_limit;
}

class MemoryGroup {
public:
    // A new group limited to `limit` bytes; none (with `why`) where none can be made.
    static std::unique_ptr<MemoryGroup> make(std::int64_t limit, std::string* why) {
        const auto own = memory_budget::detail::own_group();
        if (!own) return fail(why, "this process is in no memory control group");
        static std::atomic<int> counter{0};
        const std::filesystem::path dir =
            own->first / ("tsy-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::error_code ec;
        if (!std::filesystem::create_directory(dir, ec))
            return fail(why, "cannot make " + dir.string() + ": " + ec.message());
        std::unique_ptr<MemoryGroup> g(new MemoryGroup(dir, own->second));
        if (!g->write(own->second == 2 ? "memory.max" : "memory.limit_in_bytes", std::to_string(limit)))
            return fail(why, "cannot set the limit of " + dir.string());
        if (own->second == 2 && !std::filesystem::exists(dir / "memory.max"))
            return fail(why, "the v2 group " + own->first.string() + " does not delegate its memory controller");
        // A probe: a group a process cannot join is of no use.
        const pid_t probe = ::fork();
        if (probe == 0) ::_exit(g->join(::getpid()) ? 0 : 1);
        int status = 0;
        ::waitpid(probe, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail(why, "a process cannot join " + dir.string());
        return g;
    }

    ~MemoryGroup() {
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
    }

    // Moves `pid` into the group.
    bool join(pid_t pid) const { return write("cgroup.procs", std::to_string(pid)); }

    // An argument vector that runs `argv` inside the group (a shell joins it, then execs).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> out = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
                                        (dir_ / "cgroup.procs").string()};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // The kernel's out-of-memory kills in this group.
    std::int64_t oom_kills() const {
        std::ifstream in(dir_ / (version_ == 2 ? "memory.events" : "memory.oom_control"));
        std::string key;
        long long v = 0;
        while (in >> key >> v)
            if (key == "oom_kill") return v;
        return 0;
    }

    // The most the group has used (v1 memory.max_usage_in_bytes, v2 memory.peak), or none.
    std::optional<std::int64_t> peak() const {
        std::ifstream in(dir_ / (version_ == 2 ? "memory.peak" : "memory.max_usage_in_bytes"));
        long long v = -1;
        if (in >> v && v >= 0) return v;
        return std::nullopt;
    }

    const std::filesystem::path& dir() const { return dir_; }

    // Runs `body` in a child of the test that joins the group, as a farm job's process
    // does, and answers the text it gave back; none when the child itself was killed.
    std::optional<std::string> run_in_child(const std::function<std::string()>& body) const {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::signal(SIGPIPE, SIG_IGN);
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

    // Writes at `path` a program that runs `program` offered first to the kernel, so that
    // a full group kills it and not the test's child that started it.
    static void first_to_go(const std::filesystem::path& path, const std::string& program) {
        std::ofstream(path) << "#!/bin/sh\necho 1000 > /proc/self/oom_score_adj\nexec " << program << " \"$@\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

private:
    MemoryGroup(std::filesystem::path dir, int version) : dir_(std::move(dir)), version_(version) {}

    static std::unique_ptr<MemoryGroup> fail(std::string* why, const std::string& text) {
        if (why) *why = text;
        return nullptr;
    }

    bool write(const std::string& file, const std::string& value) const {
        std::ofstream out(dir_ / file);
        out << value << "\n";
        out.flush();
        return static_cast<bool>(out);
    }

    std::filesystem::path dir_;
    int version_;
};

}  // namespace tsy::test_memory_group
