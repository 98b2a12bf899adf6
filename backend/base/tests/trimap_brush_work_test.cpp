#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/base/core/errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trimap_brush_work_test {

namespace fs = std::filesystem;
namespace tb = tsy::trimap_brush_work;

// A brush request's cancel file lies where no other local user can make it: a folder of
// this user's own that only this user may enter.
TEST(TrimapBrushWork, CancelFilesLieInThePrivateFolder) {
    fs::path first_file;
    {
        tb::interruptible_request first(nullptr, tsy::Json::object());
        tb::interruptible_request second(nullptr, tsy::Json::object());
        first_file = first.cancel_file();
        EXPECT_NE(first.cancel_file(), second.cancel_file());
        EXPECT_FALSE(fs::exists(first.cancel_file()));

        const fs::path folder = first.cancel_file().parent_path();
        EXPECT_NE(folder, fs::temp_directory_path());
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;

        std::ofstream(first.cancel_file()) << "cancel\n";  // as the engine's canceller would
    }
    EXPECT_FALSE(fs::exists(first_file)) << "the scope removes what was made";
}

TEST(TrimapBrushWork, CheckRequestStopsOnceTheCancelFileExists) {
    const fs::path file = fs::temp_directory_path() / ("tsy_check_request_" + std::to_string(::getpid()));
    fs::remove(file);
    EXPECT_NO_THROW(tb::check_request(std::nullopt));
    EXPECT_NO_THROW(tb::check_request(file.string()));
    std::ofstream(file) << "";
    EXPECT_THROW(tb::check_request(file.string()), tsy::JobCancelledError);
    fs::remove(file);
}

}  // namespace trimap_brush_work_test
