#pragma once
// The headless application run as a child process the way a user runs it, for the tests
// that drive it by its command line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace app_child {

// The child's exit code and everything it printed, for a failure's message.
inline std::string text_of(const tsy::subprocess::RunResult& r) {
    return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

// `tessaly-app` with `args`, its output and error output read whole; killed as hung at the
// guard.
inline tsy::subprocess::RunResult app(std::vector<std::string> args) {
    namespace sp = tsy::subprocess;
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   tsy::testing::hang_guard());
}

// `tessaly-app` with `args`, its command line run through `wrap` when given (a memory
// group joined first, say); `limit` at most.
inline tsy::subprocess::RunResult app_through(
    std::vector<std::string> args, const std::function<std::vector<std::string>(const std::vector<std::string>&)>& wrap,
    std::chrono::seconds limit) {
    namespace sp = tsy::subprocess;
    args.insert(args.begin(), TESSALY_APP);
    if (wrap) args = wrap(args);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe}, limit);
}

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A program started with its standard output and error going into files, which the test
// reads once it has ended: no pipe fills while it runs.
inline tsy::subprocess::Child spawn_into(std::vector<std::string> argv, const std::filesystem::path& out_file,
                                         const std::filesystem::path& err_file) {
    namespace sp = tsy::subprocess;
    const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open " + out_file.string() + " or " + err_file.string());
    sp::Child child = sp::spawn({.argv = std::move(argv),
                                 .stdin_mode = sp::Stdio::null,
                                 .stdout_mode = sp::Stdio::fd,
                                 .stderr_mode = sp::Stdio::fd,
                                 .stdout_fd = out_fd,
                                 .stderr_fd = err_fd});
    ::close(out_fd);
    ::close(err_fd);
    return child;
}

// A lossless movie FFmpeg makes of the stills `pattern` names ("quay.%04d.png"), at 24
// frames a second.
inline tsy::subprocess::RunResult movie_of_stills(const std::filesystem::path& pattern,
                                                  const std::filesystem::path& movie) {
    namespace sp = tsy::subprocess;
    return sp::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-framerate", "24", "-i", pattern.string(), "-c:v",
                             "ffv1", movie.string()},
                    .stdout_mode = sp::Stdio::pipe,
                    .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   tsy::testing::hang_guard());
}

}  // namespace app_child
