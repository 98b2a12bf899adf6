#pragma once
// The headless application run as a child process the way a user runs it, for the tests
// that drive it by its command line.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"

namespace app_child {

// The child's exit code and everything it printed, for a failure's message.
inline std::string text_of(const tsy::subprocess::RunResult& r) {
    return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

// `tessaly-app` with `args`, its output and error output read whole; two minutes at most.
inline tsy::subprocess::RunResult app(std::vector<std::string> args) {
    namespace sp = tsy::subprocess;
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   std::chrono::seconds(120));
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

}  // namespace app_child
