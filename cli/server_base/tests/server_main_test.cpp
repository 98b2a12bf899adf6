// The program around a model server, run as the child program it is: however it ends,
// its status is the one it ends with and what it left in its streams' buffers comes out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/base/core/subprocess.h"

namespace server_main_test {

namespace sp = tsy::subprocess;

TEST(ServerMain, TheEndFlushesWhatTheServerWroteAndKeepsItsStatus) {
    struct Case {
        const char* mode;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"serve", 0, "servedcleaned up", " with a last word"},
        {"fail", 1, "servedcleaned up", " with a last wordprobe: Exception: the serving failed\n"},
        {"exit-now", 2, "exit at once", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const sp::RunResult run = sp::run({.argv = {TSY_SERVER_MAIN_PROBE, c.mode}}, std::chrono::milliseconds(20000));
        EXPECT_EQ(run.exit_code, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace server_main_test
