#include "cli/maskserver/crop_staging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "png_fixtures.h"

namespace crop_staging_test {

namespace ms = tsy::maskserver;
namespace fs = std::filesystem;
using ms::CropWindow;
using ms::Margin;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

// A private system temporary folder, so that the sweep sees only what a test puts there.
class StagingTest : public ::testing::Test {
protected:
    StagingTest() : tmp_env_("TMPDIR", (dir_ / "tmp").string()) { fs::create_directories(dir_ / "tmp"); }

    fs::path tmp() const { return dir_ / "tmp"; }
    std::vector<std::string> staging_folders() const {
        std::vector<std::string> out;
        for (const auto& name : tsy::testing::names_in(tmp()))
            if (name.starts_with(ms::detail::STAGED_CROP_PREFIX)) out.push_back(name);
        return out;
    }

    TempDir dir_;
    ScopedEnv tmp_env_;
    ms::PlateStore plates_;
};

// Bits per pixel in a BMP file's header.
int bmp_bits(const fs::path& path) {
    const std::string bytes = tsy::testing::read_file(path);
    return bytes.size() > 29 ? static_cast<unsigned char>(bytes[28]) | (static_cast<unsigned char>(bytes[29]) << 8) : -1;
}

TEST_F(StagingTest, StagesEveryFrameCutPaddedAndScaled) {
    // Plates of 120 x 80 in three pixel formats; the RGBA one has a red first column.
    cv::imwrite((dir_ / "f0.png").string(), cv::Mat(80, 120, CV_8U, cv::Scalar(60)));
    tsy::testing::write_palette_png(dir_ / "f1.png", 120, 80, std::vector<std::uint8_t>(120 * 80, 0), {{{5, 6, 7}}});
    cv::Mat rgba(80, 120, CV_8UC4, cv::Scalar(255, 0, 0, 255));  // blue
    rgba.col(0).setTo(cv::Scalar(0, 0, 255, 255));                // red
    cv::imwrite((dir_ / "f2.png").string(), rgba);
    const std::vector<fs::path> frames = {dir_ / "f0.png", dir_ / "f1.png", dir_ / "f2.png"};
    // Frame 0 keeps the whole plate, frame 1 a 100 x 50 window, frame 2 a 40 x 30 window on
    // the plate's left edge with a 20-pixel margin there: padded to 60 x 30, which is the
    // model input, so the scale leaves its columns as they are.
    const ms::WindowsByFrame windows = {{1, CropWindow{0, 0, 99, 49}}, {2, CropWindow{0, 10, 39, 39}}};
    const ms::MarginsByFrame margins = {{2, Margin{20, 0, 0, 0}}, {0, ms::NO_MARGIN}};
    const cv::Size input(60, 30);

    ms::StagedCrop staged = ms::_stage_cropped_frames(plates_, frames, windows, input, margins);
    EXPECT_EQ(staged.folder.parent_path(), tmp());
    EXPECT_TRUE(staged.folder.filename().string().starts_with("tessaly_sam3crop_"));
    EXPECT_EQ(tsy::testing::names_in(staged.folder),
              (std::vector<std::string>{"000000.bmp", "000001.bmp", "000002.bmp", "owner.lock"}));
    EXPECT_EQ(tsy::testing::read_file(staged.folder / "owner.lock"), std::to_string(::getpid()));
    for (const char* name : {"000000.bmp", "000001.bmp", "000002.bmp"}) {
        const cv::Mat frame = cv::imread((staged.folder / name).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(frame.size(), input) << name;
        EXPECT_EQ(frame.type(), CV_8UC3) << name;
        EXPECT_EQ(bmp_bits(staged.folder / name), 24) << name;
    }
    EXPECT_EQ(cv::imread((staged.folder / "000001.bmp").string()).at<cv::Vec3b>(10, 10), cv::Vec3b(7, 6, 5));
    const cv::Mat edge = cv::imread((staged.folder / "000002.bmp").string());  // B, G, R
    for (int c = 0; c <= 20; ++c) EXPECT_EQ(edge.at<cv::Vec3b>(15, c), cv::Vec3b(0, 0, 255)) << "column " << c;
    EXPECT_EQ(edge.at<cv::Vec3b>(15, 30), cv::Vec3b(255, 0, 0));

    // The lock is held while the session lives; closing lets it go.
    const int fd = ::open((staged.folder / "owner.lock").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 0);  // not even this process's own sweep takes it
    EXPECT_TRUE(fs::exists(staged.folder));
    ms::discard_staged_crop(staged);
    EXPECT_FALSE(staged.lock.is_open());
    EXPECT_FALSE(fs::exists(staged.folder));
    ::close(fd);
}

// Descriptors this process holds open.
std::size_t open_descriptors() { return tsy::testing::names_in("/proc/self/fd").size(); }

TEST_F(StagingTest, AFailedStagingLeavesNothing) {
    cv::imwrite((dir_ / "ok.png").string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(9)));
    std::vector<fs::path> frames(6, dir_ / "ok.png");
    frames[3] = dir_ / "missing.png";
    // A staging that succeeds first, so that what the process keeps open for its whole life
    // once asked (the mount table the thread budget watches) is counted before the failure.
    ms::StagedCrop warm = ms::_stage_cropped_frames(plates_, {dir_ / "ok.png"}, {}, cv::Size(16, 16));
    ms::discard_staged_crop(warm);
    const std::size_t before = open_descriptors();
    EXPECT_THROW(ms::_stage_cropped_frames(plates_, frames, {}, cv::Size(16, 16)), fs::filesystem_error);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_EQ(open_descriptors(), before);  // the lock file is closed

    // A window that leaves its plate is refused rather than read past the plate.
    const ms::WindowsByFrame outside = {{0, CropWindow{30, 0, 49, 9}}};
    EXPECT_THROW(ms::_stage_cropped_frames(plates_, {dir_ / "ok.png"}, outside, cv::Size(16, 16)), tsy::ValueError);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_THROW(ms::_stage_cropped_frames(plates_, {dir_ / "ok.png"}, {}, cv::Size(0, 16)), tsy::ValueError);
    EXPECT_TRUE(staging_folders().empty());
}

TEST(StagedFrameNames, SixDigitsAtLeast) {
    EXPECT_EQ(ms::staged_frame_name(0), "000000.bmp");
    EXPECT_EQ(ms::staged_frame_name(42), "000042.bmp");
    EXPECT_EQ(ms::staged_frame_name(999999), "999999.bmp");
    EXPECT_EQ(ms::staged_frame_name(1000000), "1000000.bmp");
}

// Another server: a child process holding the flock of a lock file until it is killed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& lock) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lock.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            if (::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        const bool locked = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!locked) {
            kill();
            throw std::runtime_error("the child could not take the lock");
        }
    }
    ~LockHolder() { kill(); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(StagingTest, SweepRemovesOnlyWhatDeadOwnersLeft) {
    const fs::path live = tmp() / "tessaly_sam3crop_live";
    const fs::path no_lock = tmp() / "tessaly_sam3crop_nolock";
    const fs::path plain = tmp() / "tessaly_sam3crop_file";
    const fs::path link = tmp() / "tessaly_sam3crop_link";
    const fs::path other = tmp() / "someone_else";
    const fs::path target = dir_ / "elsewhere";
    tsy::testing::write_file(live / "owner.lock", "4711");
    tsy::testing::write_file(live / "000000.bmp", "frame");
    tsy::testing::write_file(no_lock / "000000.bmp", "frame");
    tsy::testing::write_file(plain, "a plain file");
    tsy::testing::write_file(target / "keep.txt", "kept");
    fs::create_directory_symlink(target, link);
    fs::create_directories(other);

    LockHolder holder(live / "owner.lock");
    // A folder without a lock file may be one its owner is about to lock: left alone until
    // it has stood so for a while.
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 0);
    EXPECT_TRUE(fs::exists(no_lock / "000000.bmp"));
    fs::last_write_time(no_lock, fs::file_time_type::clock::now() -
                                     std::chrono::seconds(ms::detail::UNLOCKED_STAGING_GRACE_SECONDS + 5));
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 1);  // the folder without a lock file
    EXPECT_TRUE(fs::exists(live / "000000.bmp"));
    EXPECT_FALSE(fs::exists(no_lock));
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_TRUE(fs::exists(other));

    holder.kill();  // the owner dies without closing its session
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 1);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 0);
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(StagingTest, SweepOfATemporaryFolderThatCannotBeListed) {
    ScopedEnv gone("TMPDIR", (dir_ / "no-such-folder").string());
    EXPECT_EQ(ms::_sweep_stale_crop_staging(), 0);
}

// A TMPDIR that names no folder (a node's per-job scratch already removed, a file) stops
// the staging in words that name the folder and the variable.
TEST_F(StagingTest, ATemporaryFolderThatIsNoFolderIsNamed) {
    cv::imwrite((dir_ / "ok.png").string(), cv::Mat(8, 8, CV_8U, cv::Scalar(60)));
    tsy::testing::write_file(dir_ / "a-file", "");
    for (const fs::path& scratch : {dir_ / "no-such-folder", dir_ / "a-file"}) {
        ScopedEnv bad("TMPDIR", scratch.string());
        try {
            (void)ms::_stage_cropped_frames(plates_, {dir_ / "ok.png"}, {}, cv::Size(16, 16));
            ADD_FAILURE() << "staged with TMPDIR " << scratch;
        } catch (const fs::filesystem_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(scratch.string()), std::string::npos) << text;
            EXPECT_NE(text.find("TMPDIR"), std::string::npos) << text;
        }
    }
}

}  // namespace crop_staging_test
