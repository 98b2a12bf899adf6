#pragma once
// Inbox and job-folder fixtures for the job server's tests.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"

namespace renderhost_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Sets the modification time to `seconds` after an arbitrary fixed epoch.
inline void set_mtime(const fs::path& p, double seconds) {
    static const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(p, base + std::chrono::duration_cast<fs::file_time_type::duration>(
                                      std::chrono::duration<double>(seconds)));
}

// A request file written whole, with the given modification time.
inline fs::path put_request(const fs::path& inbox, const std::string& name, const std::string& content,
                            double mtime = 0.0) {
    const fs::path p = inbox / name;
    write_file(p, content);
    set_mtime(p, mtime);
    return p;
}

// The CPU seconds this thread has used: work counted so is not stretched by a loaded
// machine as the clock on the wall is.
inline double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The names in `folder`, hidden ones included, sorted.
inline std::vector<std::string> all_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace renderhost_test
