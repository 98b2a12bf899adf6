#include "backend/base/mattes/void_mask_utils.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"

namespace void_mask_utils_test {

namespace fs = std::filesystem;
namespace vm = tsy::void_mask_utils;

TEST(VoidMaskUtils, ReadBackValuesSnapToTheNearestLevel) {
    struct Case {
        int value;
        int level;
    };
    const Case cases[] = {{0, 0}, {31, 0}, {32, 63}, {60, 63}, {95, 63}, {96, 127}, {130, 127},
                          {191, 127}, {192, 255}, {250, 255}, {255, 255}};
    for (const Case& c : cases)
        EXPECT_EQ(vm::quad_level(static_cast<std::uint8_t>(c.value)), c.level) << c.value;
}

TEST(VoidMaskUtils, EveryLevelButKeepIsFilled) {
    cv::Mat grey = (cv::Mat_<std::uint8_t>(1, 5) << 2, 66, 125, 252, 200);
    const cv::Mat hole = vm::hole_from_quad(grey);
    EXPECT_EQ(hole.at<std::uint8_t>(0, 0), 255);
    EXPECT_EQ(hole.at<std::uint8_t>(0, 1), 255);
    EXPECT_EQ(hole.at<std::uint8_t>(0, 2), 255);
    EXPECT_EQ(hole.at<std::uint8_t>(0, 3), 0);
    EXPECT_EQ(hole.at<std::uint8_t>(0, 4), 0);
    EXPECT_THROW(vm::hole_from_quad(cv::Mat(2, 2, CV_8UC3)), tsy::ValueError);
}

// The plate movie's encoder killed at the memory control group's limit: the removal's
// error says it ran out of memory there, naming the limit, and no plate is left.
TEST(VoidMaskUtils, APlateWhoseEncoderIsKilledAtTheMemoryLimitSaysItRanOutOfMemory) {
    constexpr std::int64_t MiB = 1 << 20;
    // A sanitizer build needs more room before anything of its own runs.
    constexpr std::int64_t limit = tsy::test_memory_group::limit_for_this_build(48 * MiB);
    std::string why;
    const auto group = tsy::test_memory_group::MemoryGroup::make(limit, &why);
    if (!group) GTEST_SKIP() << "no memory control group can be made here: " << why;
    tsy::testing::TempDir tmp;
    std::vector<fs::path> frames;
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int i = 0; i < 16; ++i) {
        cv::randu(frame, 0, 255);
        frames.push_back(tmp.path() / ("plate." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(frames.back().string(), frame));
    }
    const fs::path ffmpeg = tmp.path() / "ffmpeg-first-to-go";
    tsy::test_memory_group::MemoryGroup::first_to_go(ffmpeg, "ffmpeg");
    const fs::path target = tmp.path() / "v001" / "input" / "plate.mp4";
    const std::optional<std::string> text = group->run_in_child([&]() -> std::string {
        ::setenv(tsy::video_array_io::FFMPEG_EXE_ENV, ffmpeg.c_str(), 1);
        try {
            vm::build_plate_mp4_from_frames(tmp.path(), target,
                                            {.fps = 24, .frame_paths = frames, .rgb_lossless = false});
            return "the plate was written";
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    ASSERT_TRUE(text) << "the removal itself was killed";
    EXPECT_EQ(text->rfind(ffmpeg.string() + " failed (-9) writing " + target.string() + ": out of memory: " +
                              ffmpeg.string() + " was killed by the kernel at its memory limit of " + std::to_string(limit / MiB) + " MiB",
                          0),
              0u)
        << *text;
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace void_mask_utils_test
