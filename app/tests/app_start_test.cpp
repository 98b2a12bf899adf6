// What the programs a job starts bind as they start: the image library's codecs bring in a
// hundred and fifty libraries more, and are opened only by a run that encodes through them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/base/core/subprocess.h"

namespace app_start_test {

namespace sp = tsy::subprocess;

TEST(ProgramStart, TheApplicationAndTheMattingHostBindNoImageCodecsAsTheyStart) {
    for (const char* program : {TESSALY_APP, TSY_ALPHAHOST}) {
        SCOPED_TRACE(program);
        // The loader lists what the program binds as it starts, and runs nothing of it.
        sp::Environ env = sp::current_environ();
        env["LD_TRACE_LOADED_OBJECTS"] = "1";
        const sp::RunResult listed = sp::run(
            {.argv = {program}, .env = env, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
            std::chrono::seconds(60));
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("libtsy_base.so"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("libopencv_core"), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out.find("libopencv_imgcodecs"), std::string::npos) << listed.out;
    }
}

}  // namespace app_start_test
