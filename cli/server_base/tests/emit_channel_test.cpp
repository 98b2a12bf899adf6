// The protocol channel in a child program: prints to descriptor 1 land on standard
// error, protocol lines reach the saved descriptor whole.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"

namespace emit_channel_test {

using tsy::Json;

TEST(EmitChannel, PrintsGoToStandardErrorAndProtocolLinesStayWhole) {
    const tsy::subprocess::RunResult run =
        tsy::subprocess::run({.argv = {TSY_EMIT_CHANNEL_PROBE}, .stdout_mode = tsy::subprocess::Stdio::pipe,
                              .stderr_mode = tsy::subprocess::Stdio::pipe},
                             std::chrono::milliseconds(20000));
    // Checked first, so a probe that crashed or timed out shows its standard error instead of a
    // parsing failure.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The probe flushes each stray print before making the next, so their order is fixed and the
    // whole text can be compared.
    EXPECT_EQ(run.err, "stray printf\nstray cout\nstray write\n");

    std::istringstream lines(run.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // The probe leaves this text unflushed in the stdio buffer, so it comes first only if
    // installing the channel flushes before descriptor 1 is redirected.
    EXPECT_EQ(line, "before the channel");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, R"({"type": "server_ready", "text": "caf\u00e9"})");
    std::map<int, int> per_thread;
    while (std::getline(lines, line)) {
        const Json record = tsy::json::loads(line);
        const int t = record.at("thread").get<int>();
        // A new thread's count starts at 0, so its third line must carry i = 2, however the
        // threads interleave.
        EXPECT_EQ(record.at("i").get<int>(), per_thread[t]) << "lines of one thread stay in order";
        EXPECT_EQ(record.at("pad"), std::string(5000, static_cast<char>('a' + t)));
        ++per_thread[t];
    }
    EXPECT_EQ(per_thread, (std::map<int, int>{{0, 200}, {1, 200}, {2, 200}, {3, 200}}));
}

}  // namespace emit_channel_test
