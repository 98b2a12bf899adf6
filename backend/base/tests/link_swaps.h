#pragma once
// What a colleague on a shared project (or the sender of a received one) does to the folders
// a job makes: moves one aside and puts a link to a folder outside at its name, or plants a
// link ahead. The tests compare what lies outside before and after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/tests/support.h"

namespace tsy::testing {

// What lies below `folder`, each file with its bytes, a link by what it points at, a folder
// as "/": what must stay as it was outside the project. Empty when there is no such folder.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Named by where it lies below the folder, a link included (fs::relative would
        // resolve a link and name what it leads to).
        const std::string rel = e.path().lexically_relative(folder).string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path());
        else
            out[rel] = "/";
    }
    return out;
}

// Moves `folder` aside (to "<folder>.aside", returned) and puts a link to `outside` at its name.
inline std::filesystem::path swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& outside) {
    namespace fs = std::filesystem;
    const fs::path aside = folder.string() + ".aside";
    fs::rename(folder, aside);
    fs::create_directory_symlink(outside, folder);
    return aside;
}

// Watches for `folder` to appear and, the moment it does, moves it aside and links its name
// to `outside`, as a colleague quick on a shared project would; gives up when the object
// goes. swapped() tells whether the swap was made (only once the object went).
class SwapAsItAppears {
public:
    SwapAsItAppears(std::filesystem::path folder, std::filesystem::path outside)
        : thread_([this, folder = std::move(folder), outside = std::move(outside)] {
              namespace fs = std::filesystem;
              std::error_code ec;
              while (!done_.load())
                  if (fs::is_directory(fs::symlink_status(folder, ec))) {
                      fs::rename(folder, folder.string() + ".aside", ec);
                      if (!ec) fs::create_directory_symlink(outside, folder, ec);
                      swapped_ = !ec;
                      return;
                  }
          }) {}
    ~SwapAsItAppears() { finish(); }
    SwapAsItAppears(const SwapAsItAppears&) = delete;
    SwapAsItAppears& operator=(const SwapAsItAppears&) = delete;
    bool swapped() {
        finish();
        return swapped_.load();
    }

private:
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> done_{false};
    std::atomic<bool> swapped_{false};
    std::thread thread_;
};

// A loaded machine, made by the test itself: `count` child processes (twice the cores by
// default) spinning for as long as the object lives, then killed and reaped. Beside it a
// job's thread waits for a core between two steps, and a race that a quiet machine hides
// (a folder made, then opened again by its path) opens up.
class BusyLoad {
public:
    explicit BusyLoad(unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency())) {
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (const pid_t pid : children_) ::kill(pid, SIGKILL);
        for (const pid_t pid : children_) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    std::size_t size() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

}  // namespace tsy::testing
