#pragma once
// What a test starts outside its own process (daemons, network mounts, namespaced hosts,
// control groups) must not outlive the test program, however the program ends: run to its
// end, stopped by a time limit (SIGTERM), or killed (SIGKILL). Two helpers for the tests
// that start such things:
//
// - AtExit: a watchdog process of the test program's own, in a process group of its own,
//   that holds the reading end of a pipe the program writes. What the program registers
//   with it (a process group to kill, a mount to unmount lazily, a folder to remove) is
//   undone once that pipe closes, which the kernel does when the program ends in any way.
//   Whatever the test undid itself it forgets again, so nothing is done twice.
// - clear_leftovers: what an earlier run that was killed before its watchdog could act (or
//   a run from before it had one) left in folders named "<prefix><pid>": its processes
//   (found by a command line naming the folder), its mounts below the folder, the folder.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/subprocess.h"

namespace tsy::testing {

class AtExit {
public:
    // Kills the process group `pgid` (a child started as the leader of its own group, and
    // everything it started in it) when the test program ends.
    static void kill_group(pid_t pgid) {
        add("group" + std::to_string(pgid), 1, "kill -9 -" + std::to_string(pgid) + " 2>/dev/null");
    }
    // Unmounts `point` lazily when the test program ends (after the groups are killed).
    static void unmount(const std::filesystem::path& point) {
        const std::string p = quoted(point.string());
        add("mount" + point.string(), 2, "fusermount3 -u -z " + p + " 2>/dev/null || umount -l " + p + " 2>/dev/null");
    }
    // Ends the members of the control group `folder` and removes it when the test program
    // ends.
    static void control_group(const std::filesystem::path& folder) {
        add("folder" + folder.string(), 1, end_control_group(folder));
    }
    // Removes `folder` and what it holds when the test program ends (after the mounts).
    static void remove(const std::filesystem::path& folder) {
        add("folder" + folder.string(), 3, "rm -rf " + quoted(folder.string()));
    }
    // The test undid it itself.
    static void forget_group(pid_t pgid) { send("-group" + std::to_string(pgid) + "\n"); }
    static void forget_mount(const std::filesystem::path& point) { send("-mount" + point.string() + "\n"); }
    static void forget_folder(const std::filesystem::path& folder) { send("-folder" + folder.string() + "\n"); }

    // A shell command that ends the members of the control group `folder` and removes it.
    static std::string end_control_group(const std::filesystem::path& folder) {
        const std::string procs = quoted((folder / "cgroup.procs").string());
        return "for i in 1 2 3 4 5 6 7 8 9 10; do p=$(cat " + procs + " 2>/dev/null); [ -z \"$p\" ] && break; " +
               "kill -KILL $p 2>/dev/null; sleep 0.1; done; rmdir " + quoted(folder.string()) + " 2>/dev/null";
    }

    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

private:
    // One line per entry: "+<stage> <key>\t<command>" registers, "-<key>" forgets. At the
    // end of its input the watchdog runs what is left, stage by stage, in the order given.
    static constexpr const char* WATCHDOG = R"(trap '' HUP INT TERM PIPE
exec awk -F '\t' '
  /^\+/ { split($1, head, " "); key = substr($1, length(head[1]) + 2); stage[key] = substr(head[1], 2);
          command[key] = $2; order[++n] = key; next }
  /^-/ { delete command[substr($0, 2)]; next }
  END { for (s = 1; s <= 3; ++s) for (i = 1; i <= n; ++i) { k = order[i]
          if ((k in command) && stage[k] == s) { system(command[k]); delete command[k] } } }')";

    static void add(const std::string& key, int stage, const std::string& command) {
        send("+" + std::to_string(stage) + " " + key + "\t" + command + "\n");
    }
    static void send(const std::string& line) {
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        // Started once and never waited for: it is meant to outlive this program.
        static subprocess::Child* const watchdog = new subprocess::Child(subprocess::spawn(
            {.argv = {"sh", "-c", WATCHDOG},
             .stdin_mode = subprocess::Stdio::pipe,
             .stdout_mode = subprocess::Stdio::null,
             .new_process_group = true,
             .search_path = true}));
        std::string_view rest(line);
        while (!rest.empty()) {
            const ssize_t n = ::write(watchdog->stdin_fd(), rest.data(), rest.size());
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

namespace leftovers_detail {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The processes whose command line names something in `folder`.
inline std::vector<pid_t> processes_naming(const std::filesystem::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    const std::string needle = folder.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid()) continue;
        std::string cmdline = read_text(entry.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// The mount points at `folder` or below it, deepest first (mountinfo's fifth field).
inline std::vector<std::string> mounts_below(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::istringstream in(read_text("/proc/self/mountinfo"));
    const std::string top = folder.string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string point;
        for (int i = 0; i < 5 && fields >> point; ++i) {
        }
        if (point == top || point.starts_with(top + "/")) out.insert(out.begin(), point);
    }
    return out;
}

}  // namespace leftovers_detail

// What a killed earlier run left under `parent` in folders "<prefix><pid>" (or
// "<prefix><pid>-<more>") whose program is gone: its processes are killed, its mounts
// lazily unmounted, the folder removed. A control group's folder has its members ended
// and is removed the way such a folder can be.
inline void clear_leftovers(const std::filesystem::path& parent, const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> left_by_others;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string id = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
        if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t owner = static_cast<pid_t>(std::stol(id));
        if (owner == ::getpid() || ::kill(owner, 0) == 0) continue;  // a run that still lives
        left_by_others.push_back(entry.path());
    }
    for (const fs::path& folder : left_by_others) {
        if (fs::exists(folder / "cgroup.procs", ec)) {
            (void)subprocess::run({.argv = {"sh", "-c", AtExit::end_control_group(folder)}, .search_path = true},
                                  std::chrono::seconds(10));
            continue;
        }
        for (int round = 0; round < 50; ++round) {
            const std::vector<pid_t> left = leftovers_detail::processes_naming(folder);
            if (left.empty()) break;
            for (pid_t pid : left) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const std::string& point : leftovers_detail::mounts_below(folder)) {
            const std::string p = AtExit::quoted(point);
            (void)subprocess::run({.argv = {"sh", "-c", "fusermount3 -u -z " + p + " 2>/dev/null || umount -l " + p},
                                   .stderr_mode = subprocess::Stdio::null,
                                   .search_path = true},
                                  std::chrono::seconds(10));
        }
        fs::remove_all(folder, ec);
    }
}

}  // namespace tsy::testing
