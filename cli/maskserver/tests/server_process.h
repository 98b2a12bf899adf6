#pragma once
// The segmentation server program as a child over real pipes, for the tests that drive it:
// its standard output and standard error read line by line with a bound on every wait.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace tsy::testing {

namespace server_process_detail {
namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

// Reads one descriptor line by line with a bound on every wait.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The next line without its line feed; none at the end of the stream or after the limit (generous: loaded CI machines are slow).
    std::optional<std::string> line(std::chrono::milliseconds limit = tsy::testing::hang_guard()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            if (eof_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything up to the end of the stream (bounded).
    std::string rest(std::chrono::milliseconds limit = 10s) {
        std::string all;
        while (auto l = line(limit)) all += *l + "\n";
        return all + buffer_;
    }
    bool at_end() {
        line(60s);
        return eof_ && buffer_.empty();
    }

private:
    int fd_;
    std::string buffer_;
    bool eof_ = false;
};

class ServerProcess {
public:
    explicit ServerProcess(const fs::path& tmp, std::vector<std::string> args = {"--checkpoint-dir", "/no/ckpt"},
                           std::optional<fs::path> cwd = std::nullopt) {
        sp::Environ env = sp::current_environ();
        env["TMPDIR"] = tmp.string();
        std::vector<std::string> argv = {TSY_MASKSERVER};
        argv.insert(argv.end(), args.begin(), args.end());
        child = sp::spawn({.argv = argv, .env = env, .cwd = std::move(cwd), .stdin_mode = sp::Stdio::pipe,
                           .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe});
        out = std::make_unique<LineReader>(child.release_stdout());
        err = std::make_unique<LineReader>(child.release_stderr());
    }
    ~ServerProcess() {
        if (child.running()) child.kill();
        child.wait(5000ms);
    }
    void send(const std::string& bytes) {
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(child.stdin_fd(), p, left);
            ASSERT_GT(n, 0);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    std::string answer() { return out->line().value_or("<no line>"); }
    // Generous: a loaded CI machine can take seconds to start and end a process.
    std::optional<int> exit_code() { return child.wait(60000ms); }

    sp::Child child;
    std::unique_ptr<LineReader> out;
    std::unique_ptr<LineReader> err;
};

}  // namespace server_process_detail

using server_process_detail::LineReader;
using server_process_detail::ServerProcess;

}  // namespace tsy::testing
