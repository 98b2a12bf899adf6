// The request line reader over a real pipe: lines at, just past and far past the limit,
// lines that cross read chunks, and the end of input.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/server_base/base_server.h"

namespace command_lines_test {

using tsy::base_server::CommandLines;

// Everything the reader hands over for `input`, written by another thread so that a
// reader that stops reading would show as a hang, not a pass.
std::vector<std::string> read_all(const std::string& input, std::size_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        const char* p = input.data();
        std::size_t left = input.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    CommandLines lines({.fd = fds[0], .max_line_bytes = limit});
    std::vector<std::string> got;
    while (auto line = lines.next()) got.push_back(*line);
    writer.join();
    ::close(fds[0]);
    return got;
}

TEST(CommandLines, KeepsAtMostOneByteBeyondTheLimitAndServesTheNextLine) {
    const std::vector<std::string> got =
        read_all("12345678\n123456789\n" + std::string(1000, 'x') + "\nnext\n\n  \ntail", 8);
    const std::vector<std::string> want = {"12345678", "123456789", "xxxxxxxxx", "next", "", "  ", "tail"};
    EXPECT_EQ(got, want);
}

TEST(CommandLines, LinesThatCrossReadChunks) {
    const std::size_t limit = 100000;
    const std::string at_limit(limit, 'a');
    const std::string long_line(300000, 'b');
    const std::vector<std::string> got = read_all(at_limit + "\n" + long_line + "\nafter\n", limit);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], at_limit);
    EXPECT_EQ(got[1], std::string(limit + 1, 'b'));
    EXPECT_EQ(got[2], "after");
}

TEST(CommandLines, EmptyInputHasNoLines) { EXPECT_TRUE(read_all("", 8).empty()); }

}  // namespace command_lines_test
