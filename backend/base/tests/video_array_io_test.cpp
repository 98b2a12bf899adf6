// Movies read as frame arrays through FFmpeg: sizes, grey frames, frame limits, the
// program named by IMAGEIO_FFMPEG_EXE, and failures that name the movie.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/core.hpp>

#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"

namespace video_array_io_test {

namespace fs = std::filesystem;
namespace va = tsy::video_array_io;
namespace sp = tsy::subprocess;

// Four frames of 32x24 from one of FFmpeg's sources, losslessly coded.
fs::path make_movie(const fs::path& folder, const std::string& source = "testsrc") {
    // The file is named after the source up to its first '=', so "color=c=red" becomes color.mp4.
    // Two sources that differ only in their options would share one path in the same folder.
    const fs::path movie = folder / (source.substr(0, source.find('=')) + ".mp4");
    // A source without options takes its first one after '=', and one that has some takes more
    // after ':', giving "testsrc=size=32x24:rate=5" and "color=c=red:size=32x24:rate=5". The
    // yuv444p format keeps colour at full resolution. The program is named outright, so the
    // environment variable under test plays no part in making the movie.
    const sp::RunResult r = sp::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                              source + (source.find('=') == std::string::npos ? "=" : ":") + "size=32x24:rate=5", "-frames:v", "4", "-c:v", "libx264",
                                              "-crf", "0", "-pix_fmt", "yuv444p", movie.string()},
                                     .stdin_mode = sp::Stdio::null,
                                     .search_path = true});
    // EXPECT is used because the fatal ASSERT form returns without a value and cannot stand in a
    // function that returns a path; the path is handed back even when FFmpeg failed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return movie;
}

TEST(VideoArrayIo, FramesBySizeKindAndCount) {
    tsy::testing::TempDir tmp;
    // This variable chooses the program that reads the movie, so a setting from outside must not
    // reach the test.
    tsy::testing::ScopedEnv env(va::FFMPEG_EXE_ENV, std::nullopt);
    const fs::path movie = make_movie(tmp.path());
    struct Case {
        va::ReadOptions options;
        std::size_t frames;
        // Rows come before columns, the reverse of the options: a read of width 16 and height 12
        // is expected as 12, 16.
        int rows, cols, type;
    };
    // A limit above the movie's length is no error: asking for ten frames of a movie of four gives
    // four.
    const std::vector<Case> cases = {
        {{}, 4, 24, 32, CV_8UC3},
        {{.max_frames = 2, .width = 16, .height = 12}, 2, 12, 16, CV_8UC3},
        {{.width = 8, .height = 6, .grey = true, .nearest = true}, 4, 6, 8, CV_8UC1},
        {{.max_frames = 10}, 4, 24, 32, CV_8UC3},
    };
    for (const Case& c : cases) {
        const auto frames = va::read_frames(movie, c.options);
        ASSERT_EQ(frames.size(), c.frames);
        for (const cv::Mat& f : frames) {
            EXPECT_EQ(f.rows, c.rows);
            EXPECT_EQ(f.cols, c.cols);
            EXPECT_EQ(f.type(), c.type);
        }
    }
    // Red comes first.
    const cv::Vec3b px = va::read_frames(make_movie(tmp.path(), "color=c=red"))[0].at<cv::Vec3b>(12, 16);
    // The channel order is the reverse of the blue-first order OpenCV uses when it loads an image.
    // The bounds are loose because the colour has been through YUV and back, which may not return
    // exactly 255 and 0.
    EXPECT_GT(px[0], 200);
    EXPECT_LT(px[2], 50);
}

// A streamed reader gives the frames the whole read gives, on any count of scaling and
// decode threads, with the streams guessed or taken from the MP4's header, area-averaged
// or by the nearest pixel.
TEST(VideoArrayIo, AStreamedReadGivesTheWholeReadsFramesOnAnyCountOfScalingThreads) {
    tsy::testing::TempDir tmp;
    tsy::testing::ScopedEnv env(va::FFMPEG_EXE_ENV, std::nullopt);
    const fs::path movie = make_movie(tmp.path(), "testsrc2");
    struct Case {
        int filter_threads;
        int decode_threads;
        bool header_describes_streams;
    };
    const Case cases[] = {{0, 2, false}, {1, 2, false}, {3, 2, false}, {8, 2, false},
                          {1, 1, true},  {3, 4, true},  {8, 6, true},  {0, 0, true}};
    for (const bool grey : {false, true}) {
        // One flag drives both settings, so the two passes are colour with area averaging and grey
        // with the nearest pixel; the mixed pairs are not covered.
        const va::ReadOptions whole{.width = 20, .height = 14, .grey = grey, .nearest = grey};
        const std::vector<cv::Mat> expected = va::read_frames(movie, whole);
        ASSERT_EQ(expected.size(), 4u);
        for (const Case& c : cases) {
            // Starting from a copy of the reference options leaves the thread counts and the
            // header setting as the only differences.
            va::ReadOptions options = whole;
            options.filter_threads = c.filter_threads;
            options.decode_threads = c.decode_threads;
            options.header_describes_streams = c.header_describes_streams;
            const std::string what = std::to_string(c.filter_threads) + " scaling and " +
                                     std::to_string(c.decode_threads) + " decode threads, header " +
                                     (c.header_describes_streams ? "trusted" : "guessed") + ", grey " +
                                     (grey ? "yes" : "no");
            va::FrameReader reader(movie, options);
            std::vector<cv::Mat> got;
            // Copying a cv::Mat shares its pixels, so without clone the stored frames could all
            // change if the reader reuses the buffer it is given.
            for (cv::Mat f; reader.next(f);) got.push_back(f.clone());
            ASSERT_EQ(got.size(), expected.size()) << what;
            // NORM_INF is the largest difference in any channel of any pixel, so zero means the
            // frames are identical.
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(cv::norm(got[i], expected[i], cv::NORM_INF), 0.0) << "frame " << i << ", " << what;
        }
    }
}

TEST(VideoArrayIo, TheProgramComesFromTheEnvironment) {
    tsy::testing::TempDir tmp;
    const fs::path movie = make_movie(tmp.path());
    const fs::path marker = tmp.path() / "ran";
    const fs::path wrapper = tmp.path() / "my-ffmpeg";
    // The wrapper leaves a mark and then turns into the real FFmpeg with the same arguments, so
    // the reader sees the usual output and exit code.
    tsy::testing::write_file(wrapper, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    {
        tsy::testing::ScopedEnv env(va::FFMPEG_EXE_ENV, wrapper.string());
        EXPECT_EQ(va::ffmpeg_program(), wrapper.string());
        EXPECT_EQ(va::read_frames(movie, {.width = 8, .height = 6}).size(), 4u);
        // Four frames would come back from the ordinary FFmpeg too; only the mark proves that the
        // wrapper ran.
        EXPECT_TRUE(fs::exists(marker));
    }
    {
        tsy::testing::ScopedEnv env(va::FFMPEG_EXE_ENV, (tmp.path() / "no-such-ffmpeg").string());
        try {
            va::read_frames(movie, {.width = 8, .height = 6});
            FAIL();
        } catch (const tsy::Error& e) {
            // The message has to name the program as well as the movie, since here the setting is
            // at fault and the movie is fine.
            EXPECT_NE(std::string(e.what()).find("no-such-ffmpeg"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(movie.string()), std::string::npos) << e.what();
        }
    }
    tsy::testing::ScopedEnv env(va::FFMPEG_EXE_ENV, "");
    EXPECT_EQ(va::ffmpeg_program(), "ffmpeg");
}

TEST(VideoArrayIo, MissingAndUndecodableMoviesAreNamed) {
    tsy::testing::TempDir tmp;
    tsy::testing::write_file(tmp.path() / "bad.mp4", "not a movie");
    // Two different failures, a file that does not exist and one that exists but cannot be
    // decoded, must both end in a tsy::Error with the path in it.
    for (const fs::path& movie : {tmp.path() / "missing.mp4", tmp.path() / "bad.mp4"}) {
        try {
            va::read_frames(movie, {.width = 8, .height = 6});
            FAIL() << movie;
        } catch (const tsy::Error& e) {
            EXPECT_NE(std::string(e.what()).find(movie.string()), std::string::npos) << e.what();
        }
    }
}

// An encoder the kernel kills at its memory control group's limit says it ran out of
// memory there, naming the limit, and leaves no movie behind. The writer runs in a child
// of the test that joins a small group, as a farm job's process does.
TEST(VideoArrayIo, AnEncoderKilledAtTheMemoryLimitSaysSo) {
    constexpr std::int64_t MiB = 1 << 20;
    std::string why;
    const auto group = tsy::test_memory_group::MemoryGroup::make_for_this_build(48 * MiB, &why);
    // Where no such group can be made the test is skipped with the reason, not failed.
    if (!group) GTEST_SKIP() << why;
    // The limit is read back from the group because the message is compared with it, and it need
    // not be the 48 MiB asked for.
    const std::int64_t limit = group->limit();
    tsy::testing::TempDir tmp;
    // FFmpeg offers itself first to the kernel, so that a full group kills it, not the writer.
    const fs::path ffmpeg = tmp.path() / "ffmpeg-first-to-go";
    tsy::test_memory_group::MemoryGroup::first_to_go(ffmpeg, "ffmpeg");
    const fs::path target = tmp.path() / "v001" / "plate.mp4";
    // An exception cannot cross from the child to the test process, so the child turns it into the
    // text it returns. No text at all means the child itself was killed.
    const std::optional<std::string> text = group->run_in_child([&]() -> std::string {
        try {
            va::FrameWriter writer(target, {.width = 1920,
                                            .height = 1080,
                                            .fps = 24,
                                            .output_args = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4"},
                                            .program = ffmpeg.string()});
            // One buffer of 1080 x 1920 x 3 bytes, about 6 MiB, serves for the whole movie, so the
            // test's own frame data does not grow with the frame count.
            cv::Mat frame(1080, 1920, CV_8UC3);
            for (int i = 0; i < 240; ++i) {
                // Noise hardly compresses and has no repeats between frames, which keeps the
                // encoder's memory use high.
                cv::randu(frame, 0, 255);
                writer.write(frame);
            }
            writer.finish();
            return "the movie was written";
        } catch (const std::exception& e) {
            return e.what();
        }
    });
    ASSERT_TRUE(text) << "the writer itself was killed";
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the control group's name, which varies, unchecked. The -9 stands for an end by
    // SIGKILL.
    EXPECT_EQ(text->rfind(ffmpeg.string() + " failed (-9) writing " + target.string() +
                             ": out of memory: " + ffmpeg.string() +
                             " was killed by the kernel at its memory limit of " + std::to_string(limit / MiB) + " MiB (control group ",
                         0),
              0u)
        << *text;
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace video_array_io_test
