#include "backend/base/mattes/void_mask_utils.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/link_swaps.h"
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

// A block holding any pixel that is not kept becomes affected where it was kept; its
// removed and overlap pixels stay, and the blocks cut short at the frame's right and
// bottom edges count as blocks of their own.
TEST(VoidMaskUtils, TheGridWidensToWholeBlocksUpToTheFramesEdges) {
    struct Pixel {
        int x, y;
        std::uint8_t level;
    };
    struct Case {
        const char* what;
        int block;
        std::vector<Pixel> set;
        std::vector<std::pair<int, int>> cells;  // (column, row) of each block widened
    };
    const std::vector<Case> cases = {
        {"nothing but kept pixels", 8, {}, {}},
        {"one removed pixel in a block's last corner", 8, {{15, 7, vm::QUAD_REMOVE}}, {{1, 0}}},
        {"an affected pixel alone", 8, {{0, 0, vm::QUAD_AFFECTED}}, {{0, 0}}},
        {"an overlap pixel in the short block at the right", 8, {{36, 3, vm::QUAD_OVERLAP}}, {{4, 0}}},
        {"the short corner block at the bottom right", 8, {{33, 20, vm::QUAD_REMOVE}}, {{4, 2}}},
        {"pixels of several blocks", 8, {{9, 9, vm::QUAD_REMOVE}, {9, 10, vm::QUAD_OVERLAP}, {30, 17, vm::QUAD_AFFECTED}},
         {{1, 1}, {3, 2}}},
        {"a block wider than the frame", 1 << 20, {{20, 10, vm::QUAD_REMOVE}}, {{0, 0}}},
        {"blocks of one pixel change nothing", 1, {{20, 10, vm::QUAD_REMOVE}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat quad(21, 37, CV_8UC1, cv::Scalar(vm::QUAD_KEEP));
        for (const Pixel& p : c.set) quad.at<std::uint8_t>(p.y, p.x) = p.level;
        const cv::Mat got = vm::snap_to_grid(quad, c.block);
        ASSERT_EQ(got.size(), quad.size());
        ASSERT_EQ(got.type(), quad.type());
        int wrong = 0;
        for (int y = 0; y < quad.rows; ++y)
            for (int x = 0; x < quad.cols; ++x) {
                const bool widened = std::any_of(c.cells.begin(), c.cells.end(), [&](const auto& cell) {
                    return x / c.block == cell.first && y / c.block == cell.second;
                });
                const std::uint8_t was = quad.at<std::uint8_t>(y, x);
                const std::uint8_t want = widened && was == vm::QUAD_KEEP ? vm::QUAD_AFFECTED : was;
                wrong += got.at<std::uint8_t>(y, x) != want;
            }
        EXPECT_EQ(wrong, 0);
    }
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
// error says it ran out of memory there, naming the limit, and no plate is left. The
// removal runs in a child of the test that joins the group, as a farm job's process does.
// The group holds what the removal itself takes on that road in this build and a little
// room for the encoder, far less than it needs: the removal's own part is measured first
// over the whole road, in a group without a limit while its encoder runs in a group of
// its own (a removal whose encoder lives longer feeds it longer).
TEST(VoidMaskUtils, APlateWhoseEncoderIsKilledAtTheMemoryLimitSaysItRanOutOfMemory) {
    using tsy::test_memory_group::MemoryGroup;
    constexpr std::int64_t MiB = 1 << 20;
    constexpr std::int64_t kEncoderRoom = 32 * MiB;
    std::string why;
    const auto measure = MemoryGroup::make_free(&why);
    if (!measure) GTEST_SKIP() << "no memory control group can be made here: " << why;
    const auto encoder = MemoryGroup::make_free(&why);
    ASSERT_TRUE(encoder) << why;
    tsy::testing::TempDir tmp;
    std::vector<fs::path> frames;
    cv::Mat frame(1080, 1920, CV_8UC3);
    for (int i = 0; i < 16; ++i) {
        cv::randu(frame, 0, 255);
        frames.push_back(tmp.path() / ("plate." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(frames.back().string(), frame));
    }
    // The encoder offers itself first to the kernel, so that a full group ends it and not
    // the removal; for the measure it runs in the encoder's group instead.
    const fs::path ffmpeg = tmp.path() / "ffmpeg-first-to-go", measured_ffmpeg = tmp.path() / "ffmpeg-measured";
    MemoryGroup::first_to_go(ffmpeg, "ffmpeg");
    MemoryGroup::first_to_go(measured_ffmpeg, "ffmpeg", encoder.get());
    const fs::path target = tmp.path() / "v001" / "input" / "plate.mp4";
    auto pack_in = [&](const MemoryGroup& group, const fs::path& encoder_exe) {
        return group.run_in_child([&]() -> std::string {
            ::setenv(tsy::video_array_io::FFMPEG_EXE_ENV, encoder_exe.c_str(), 1);
            try {
                vm::build_plate_mp4_from_frames(tmp.path(), target,
                                                {.fps = 24, .frame_paths = frames, .rgb_lossless = false});
                return "the plate was written";
            } catch (const std::exception& e) {
                return e.what();
            }
        });
    };
    const std::optional<std::string> measured = pack_in(*measure, measured_ffmpeg);
    ASSERT_TRUE(measured) << "the measured removal was killed";
    EXPECT_EQ(*measured, "the plate was written");
    const std::optional<std::int64_t> own = measure->peak(), encoder_need = encoder->peak();
    ASSERT_TRUE(own && encoder_need) << "the groups' peaks cannot be read";
    ASSERT_GT(*encoder_need, kEncoderRoom) << "FFmpeg encoded the plate in " << kEncoderRoom / MiB
                                           << " MiB: the test proves nothing";
    fs::remove(target);

    const auto group = MemoryGroup::make(tsy::test_memory_group::limit_beside_child(*own, kEncoderRoom), &why);
    ASSERT_TRUE(group) << why;
    const std::optional<std::string> text = pack_in(*group, ffmpeg);
    ASSERT_TRUE(text) << "the removal itself was killed (it took " << *own / MiB << " MiB measured, the limit is "
                      << group->limit() / MiB << " MiB)";
    EXPECT_EQ(text->rfind(ffmpeg.string() + " failed (-9) writing " + target.string() + ": out of memory: " +
                              ffmpeg.string() + " was killed by the kernel at its memory limit of " +
                              tsy::memory_budget::size_text(group->limit()),
                          0),
              0u)
        << *text;
    EXPECT_FALSE(fs::exists(target));
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(VoidMaskUtils, APlateOfEightBitRgbMastersIsPackedFromTheirFilesToTheSameMovie) {
    // The same pixels as 8-bit RGB PNGs (packed from the files), as 16-bit PNGs and as
    // RGBA PNGs (decoded and staged again): the movies are the same, and so is the movie a
    // whole-frame crop makes of the 8-bit files, which always stages them again.
    tsy::testing::TempDir tmp;
    struct Form {
        const char* name;
        int type;
        double scale;
        std::optional<vm::PixelRect> crop;
    };
    const Form forms[] = {{"rgb8", CV_8UC3, 1.0, std::nullopt},
                          {"rgb8-cropped", CV_8UC3, 1.0, vm::PixelRect{0, 0, 96, 64}},
                          {"rgb16", CV_16UC3, 257.0, std::nullopt},
                          {"rgba8", CV_8UC4, 1.0, std::nullopt}};
    std::vector<cv::Mat> pictures(5);
    for (cv::Mat& p : pictures) {
        p.create(64, 96, CV_8UC3);
        cv::randu(p, 0, 255);
    }
    std::string reference;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        const fs::path dir = tmp.path() / f.name;
        fs::create_directories(dir);
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            cv::Mat stored;
            if (f.type == CV_8UC4) cv::cvtColor(pictures[i], stored, cv::COLOR_BGR2BGRA);
            else pictures[i].convertTo(stored, f.type, f.scale);
            files.push_back(dir / ("plate." + std::to_string(1001 + i) + ".png"));
            ASSERT_TRUE(cv::imwrite(files.back().string(), stored));
        }
        const fs::path target = dir / "plate.mp4";
        std::vector<std::int64_t> progress;
        vm::build_plate_mp4_from_frames(dir, target, {.fps = 12, .frame_paths = files, .crop_box = f.crop,
                                                      .on_progress = [&](std::int64_t done, std::int64_t) {
                                                          progress.push_back(done);
                                                      }});
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(progress.back(), 10);
        EXPECT_EQ(progress.front(), 1);
        // The masters are left as they were.
        for (const fs::path& file : files) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
        if (reference.empty()) reference = bytes_of(target);
        else EXPECT_EQ(bytes_of(target), reference);
    }
}

// Both movies are encoded from frames handed down a pipe in frame order while the next
// ones are made on a pool: the movie holds every frame as it was made, in order, the
// progress counts each frame handed over and then the movie in place, and a cancel part
// way leaves no movie and nothing of its making beside it.
TEST(VoidMaskUtils, APipedMovieHoldsEveryFrameInOrderAndACancelLeavesNothing) {
    tsy::testing::TempDir tmp;
    constexpr int kFrames = 12;
    const fs::path plate_dir = tmp.path() / "plate", mask_dir = tmp.path() / "masks";
    fs::create_directories(plate_dir);
    fs::create_directories(mask_dir);
    std::vector<fs::path> plates, masks;
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat p(64, 96, CV_8UC3), m(64, 96, CV_8UC1, cv::Scalar(0));
        cv::randu(p, 0, 255);
        m(cv::Rect(4 * i, 16, 24, 24)).setTo(255);  // a square that moves a little each frame
        pictures.push_back(p);
        plates.push_back(plate_dir / ("plate." + std::to_string(1001 + i) + ".png"));
        masks.push_back(mask_dir / ("mask." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(plates.back().string(), p));
        ASSERT_TRUE(cv::imwrite(masks.back().string(), m));
    }
    std::vector<std::int64_t> progress;
    auto count = [&](std::int64_t done, std::int64_t total) {
        progress.push_back(done);
        EXPECT_EQ(total, 2 * kFrames);
    };
    std::vector<std::int64_t> expected;
    for (int i = 0; i < kFrames; ++i) expected.push_back(2 * i + 1);
    expected.push_back(2 * kFrames);

    const fs::path plate = tmp.path() / "out" / "plate.mp4";
    vm::build_plate_mp4_from_frames(plate_dir, plate, {.fps = 12, .frame_paths = plates, .on_progress = count});
    EXPECT_EQ(progress, expected);
    const std::vector<cv::Mat> decoded = tsy::video_array_io::read_frames(plate);
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat rgb;
        cv::cvtColor(pictures[static_cast<std::size_t>(i)], rgb, cv::COLOR_BGR2RGB);
        EXPECT_EQ(cv::norm(decoded[static_cast<std::size_t>(i)], rgb, cv::NORM_INF), 0.0) << "plate frame " << i;
    }

    progress.clear();
    const fs::path quad = tmp.path() / "out" / "quadmask.mp4";
    vm::build_quadmask_mp4_from_sam3_masks(mask_dir, quad, {.mask_frames = masks, .grid_block = 1, .on_progress = count});
    EXPECT_EQ(progress, expected);
    const std::vector<cv::Mat> levels = tsy::video_array_io::read_frames(quad, {.grey = true});
    ASSERT_EQ(levels.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const cv::Mat& q = levels[static_cast<std::size_t>(i)];
        EXPECT_EQ(q.at<std::uint8_t>(20, 4 * i + 2), vm::QUAD_REMOVE) << "quad frame " << i;
        EXPECT_EQ(q.at<std::uint8_t>(60, 4 * i + 2), vm::QUAD_KEEP) << "quad frame " << i;
    }
    // The mask's levels reach the encoder as grey: its movie is the same bytes as the same
    // levels in all three channels packed as a colour plate.
    const fs::path widened_dir = tmp.path() / "widened";
    fs::create_directories(widened_dir);
    std::vector<fs::path> widened;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat bgr;
        cv::cvtColor(levels[static_cast<std::size_t>(i)], bgr, cv::COLOR_GRAY2BGR);
        widened.push_back(widened_dir / ("plate." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(widened.back().string(), bgr));
    }
    const fs::path widened_movie = tmp.path() / "out" / "widened.mp4";
    vm::build_plate_mp4_from_frames(widened_dir, widened_movie, {.fps = 12, .frame_paths = widened});
    EXPECT_EQ(bytes_of(quad), bytes_of(widened_movie));

    // A cancel while the frames are handed over, and one as the encoder is done.
    for (const std::int64_t at : {std::int64_t{5}, std::int64_t{2 * kFrames}}) {
        SCOPED_TRACE(at);
        const fs::path out = tmp.path() / ("cancelled-" + std::to_string(at));
        auto cancel = [at](std::int64_t done, std::int64_t) {
            if (done >= at) throw tsy::JobCancelledError("cancelled");
        };
        EXPECT_THROW(vm::build_plate_mp4_from_frames(plate_dir, out / "plate.mp4",
                                                     {.fps = 12, .frame_paths = plates, .on_progress = cancel}),
                     tsy::JobCancelledError);
        EXPECT_THROW(vm::build_quadmask_mp4_from_sam3_masks(mask_dir, out / "quadmask.mp4",
                                                            {.mask_frames = masks, .on_progress = cancel}),
                     tsy::JobCancelledError);
        EXPECT_TRUE(fs::is_empty(out)) << "something of the cancelled movies stays in " << out;
    }
}

// A quad mask's frames are made on three workers at most, where a plate's take the cores:
// a mask frame in flight holds about eight times its pixels, and more workers than its
// encoder keeps busy only hold more of them. Counted as the encoder starts, once the
// frames are made faster than it takes them: the wrapper waits before it runs FFmpeg, so
// the pipe fills and every worker of the pool is at work, and counts the pool's threads.
TEST(VoidMaskUtils, AMasksFramesAreMadeOnAFewWorkersWhereAPlatesTakeTheCores) {
    if (tsy::cpu_budget::task_room() || tsy::memory_budget::group_limit())
        GTEST_SKIP() << "under a pids or memory limit every movie's frames are made one at a time";
    tsy::testing::TempDir tmp;
    const fs::path frames_dir = tmp.path() / "frames", counted = tmp.path() / "workers.txt";
    fs::create_directories(frames_dir);
    std::vector<fs::path> plates, masks;
    for (int i = 0; i < 24; ++i) {
        cv::Mat p(240, 320, CV_8UC3), m(240, 320, CV_8UC1, cv::Scalar(0));
        cv::randu(p, 0, 255);
        m(cv::Rect(8 + 4 * i, 8, 64, 64)).setTo(255);
        plates.push_back(frames_dir / ("plate." + std::to_string(1001 + i) + ".png"));
        masks.push_back(frames_dir / ("mask." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(plates.back().string(), p));
        ASSERT_TRUE(cv::imwrite(masks.back().string(), m));
    }
    const fs::path wrapper = tmp.path() / "ffmpeg";
    tsy::testing::write_file(wrapper, "#!/bin/sh\nsleep 0.5\nn=0\nfor t in /proc/$PPID/task/*/comm; do\n"
                                      "  [ \"$(cat \"$t\")\" = movie-frames ] && n=$((n+1))\ndone\n"
                                      "echo $n >> '" + counted.string() + "'\nexec ffmpeg \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    struct Case {
        const char* movie;
        const char* cores;
        int workers;
    };
    for (const Case& c : {Case{"plate", "8", 8}, Case{"mask", "8", 3}, Case{"mask", "2", 2}}) {
        SCOPED_TRACE(std::string(c.movie) + " on " + c.cores + " cores");
        fs::remove(counted);
        const fs::path out = tmp.path() / (std::string(c.movie) + c.cores + ".mp4");
        {
            tsy::testing::ScopedEnv ffmpeg(tsy::video_array_io::FFMPEG_EXE_ENV, wrapper.string());
            tsy::testing::ScopedEnv cores("TESSALY_CPU_THREADS", c.cores);
            if (std::string(c.movie) == "plate")
                vm::build_plate_mp4_from_frames(frames_dir, out, {.fps = 12, .frame_paths = plates});
            else
                vm::build_quadmask_mp4_from_sam3_masks(frames_dir, out, {.mask_frames = masks});
        }
        std::ifstream in(counted);
        int workers = -1;
        in >> workers;
        EXPECT_EQ(workers, c.workers);
        EXPECT_EQ(tsy::video_array_io::count_frames(out), 24);
    }
}

TEST(VoidMaskUtils, AMasterOfAnotherSizeIsRefusedNamingIt) {
    tsy::testing::TempDir tmp;
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(tmp.path() / ("plate." + std::to_string(1001 + i) + ".png"));
        ASSERT_TRUE(cv::imwrite(files.back().string(), cv::Mat(i == 2 ? 32 : 64, 96, CV_8UC3, cv::Scalar(1, 2, 3))));
    }
    try {
        vm::build_plate_mp4_from_frames(tmp.path(), tmp.path() / "plate.mp4", {.fps = 12, .frame_paths = files});
        FAIL() << "frames of two sizes were packed";
    } catch (const tsy::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "the plate frame " + files[2].string() + " is 96x32, the first frame 96x64");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "plate.mp4"));
}

// The preview of a run made on several workers is the one a single worker makes, frame
// for frame and byte for byte, reported in frame order; a cancel stops it part way and a
// missing plate frame fails naming it.
TEST(VoidMaskUtils, ThePreviewIsTheSameOnAnyNumberOfWorkersAndReportsInOrder) {
    tsy::testing::TempDir tmp;
    const fs::path plate = tmp.path() / "plate";
    const fs::path delivery = tmp.path() / "frames";
    fs::create_directories(plate);
    fs::create_directories(delivery);
    constexpr int kFrames = 9;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat still(72, 128, CV_8UC3), patch(20, 30, CV_32FC3);
        cv::randu(still, 0, 255);
        cv::randu(patch, 0.0f, 1.0f);
        ASSERT_TRUE(cv::imwrite((plate / ("plate." + std::to_string(1001 + i) + ".png")).string(), still));
        char name[32];
        std::snprintf(name, sizeof name, "run_%06d.exr", 1001 + i);
        ASSERT_TRUE(cv::imwrite((delivery / name).string(), patch));
    }
    struct Case {
        const char* name;
        const char* threads;
        std::optional<vm::PixelRect> crop;
    };
    const Case cases[] = {{"one worker, crop", "1", vm::PixelRect{10, 8, 60, 40}},
                          {"four workers, crop", "4", vm::PixelRect{10, 8, 60, 40}},
                          {"one worker, whole plate", "1", std::nullopt},
                          {"four workers, whole plate", "4", std::nullopt}};
    std::vector<std::string> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::ScopedEnv env("TESSALY_CPU_THREADS", std::string(c.threads));
        const fs::path out = tmp.path() / (std::string("proxy-") + c.threads);
        fs::remove_all(out);
        std::vector<std::int64_t> progress;
        const std::int64_t made = vm::publish_preview(
            plate, delivery, out,
            {.crop_box = c.crop, .first = 1001, .last = 1000 + kFrames, .start_frame = 1001,
             .on_progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); }});
        EXPECT_EQ(made, kFrames);
        ASSERT_EQ(progress.size(), static_cast<std::size_t>(kFrames + 1));
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], static_cast<std::int64_t>(i));
        std::vector<std::string> got;
        for (int i = 0; i < kFrames; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "run_%06d.jpg", 1001 + i);
            got.push_back(bytes_of(out / name));
            EXPECT_FALSE(got.back().empty()) << name;
        }
        if (c.threads == std::string("1")) reference = got;
        else EXPECT_EQ(got, reference);
    }

    // A cancel asked after the third frame leaves the rest unmade (one worker, so that
    // no more than the frames queued for it are made past the cancel).
    {
        tsy::testing::ScopedEnv env("TESSALY_CPU_THREADS", std::string("1"));
        int asked = 0;
        std::int64_t last_done = -1;
        const std::int64_t made = vm::publish_preview(
            plate, delivery, tmp.path() / "cancelled",
            {.first = 1001, .last = 1000 + kFrames, .start_frame = 1001,
             .on_progress = [&](std::int64_t done, std::int64_t) { last_done = done; },
             .should_cancel = [&] { return ++asked > 3; }});
        EXPECT_GE(made, 3);
        EXPECT_LT(made, kFrames);
        EXPECT_EQ(last_done, made);
    }

    // A plate one frame short: the failure names the frame, on any number of workers.
    fs::remove(plate / ("plate." + std::to_string(1000 + kFrames) + ".png"));
    for (const char* threads : {"1", "4"}) {
        tsy::testing::ScopedEnv env("TESSALY_CPU_THREADS", std::string(threads));
        try {
            vm::publish_preview(plate, delivery, tmp.path() / "short",
                                {.first = 1001, .last = 1000 + kFrames, .start_frame = 1001});
            FAIL() << "a preview past the plate's end was made";
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the plate folder " + plate.string() + " has no frame " + std::to_string(1000 + kFrames));
        }
    }
}

// A delivery that covers the whole plate (no crop) leaves none of the plate's pixels in
// the preview, at the plate's size or scaled up to it: the preview is the one made by
// pasting the delivered frame, as the image library decodes it, over the decoded plate,
// whether the delivered EXR holds 32-bit or half floats, values past 0..1 or an alpha.
TEST(VoidMaskUtils, AWholePlatePreviewIsTheDeliveredFrameAtThePlatesSize) {
    tsy::testing::TempDir tmp;
    struct Case {
        const char* name;
        cv::Size delivered;
        int channels = 3;
        bool half = false;
        float lo = 0.0f, hi = 1.0f;
    };
    const Case cases[] = {
        {"the plate's size", {128, 72}},
        {"half the plate's size", {64, 36}},
        {"half floats", {128, 72}, 3, true},
        {"values past 0..1", {64, 36}, 3, false, -0.5f, 1.5f},
        {"an alpha", {128, 72}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp.path() / c.name;
        const fs::path plate = root / "plate", delivery = root / "frames", out = root / "proxy";
        fs::create_directories(plate);
        fs::create_directories(delivery);
        cv::Mat still(72, 128, CV_8UC3), patch(c.delivered, CV_32FC(c.channels));
        cv::randu(still, 0, 255);
        cv::randu(patch, c.lo, c.hi);
        ASSERT_TRUE(cv::imwrite((plate / "plate.1001.png").string(), still));
        std::vector<int> params;
        if (c.half) params = {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF};
        ASSERT_TRUE(cv::imwrite((delivery / "run_001001.exr").string(), patch, params));
        ASSERT_EQ(vm::publish_preview(plate, delivery, out, {.first = 1001, .last = 1001, .start_frame = 1001}), 1);

        cv::Mat frame = cv::imread((plate / "plate.1001.png").string(), cv::IMREAD_UNCHANGED);
        cv::Mat pasted = cv::imread((delivery / "run_001001.exr").string(),
                                    cv::IMREAD_UNCHANGED | cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
        pasted.convertTo(pasted, CV_8U, 255.0);
        if (pasted.channels() == 4) cv::cvtColor(pasted, pasted, cv::COLOR_BGRA2BGR);
        if (pasted.size() != frame.size()) cv::resize(pasted, pasted, frame.size(), 0, 0, cv::INTER_AREA);
        pasted.copyTo(frame);
        const fs::path reference = root / "reference.jpg";
        ASSERT_TRUE(tsy::atomic_io::atomic_imwrite(reference.string(), frame));
        EXPECT_EQ(bytes_of(out / "run_001001.jpg"), bytes_of(reference));
    }
}

// The largest picture allocated while it is installed as the image library's allocator.
class LargestPicture : public cv::MatAllocator {
public:
    LargestPicture() : before_(cv::Mat::getDefaultAllocator()), std_(cv::Mat::getStdAllocator()) {
        cv::Mat::setDefaultAllocator(this);
    }
    ~LargestPicture() override { cv::Mat::setDefaultAllocator(before_); }
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        std::size_t bytes = CV_ELEM_SIZE(type);
        for (int d = 0; d < dims; ++d) bytes *= static_cast<std::size_t>(sizes[d]);
        if (!data) {
            std::size_t seen = largest_.load();
            while (bytes > seen && !largest_.compare_exchange_weak(seen, bytes)) {
            }
        }
        return std_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return std_->allocate(u, flags, usage);
    }
    void deallocate(cv::UMatData* u) const override { std_->deallocate(u); }
    std::size_t largest() const { return largest_.load(); }

private:
    cv::MatAllocator* before_;
    cv::MatAllocator* std_;
    mutable std::atomic<std::size_t> largest_{0};
};

// A worker making a whole-plate preview of a float delivered frame holds the frame in 8
// bits, never whole in floats (four times the bytes, on every worker at once), and makes
// the same preview as from the floats.
TEST(VoidMaskUtils, AWholePlatePreviewOfAFloatFrameNeverHoldsItInFloats) {
    tsy::testing::TempDir tmp;
    const fs::path plate = tmp.path() / "plate", delivery = tmp.path() / "frames", out = tmp.path() / "proxy";
    fs::create_directories(plate);
    fs::create_directories(delivery);
    const cv::Size size(320, 180);
    cv::Mat still(size, CV_8UC3), patch(size, CV_32FC3);
    cv::randu(still, 0, 255);
    cv::randu(patch, -0.25f, 1.25f);
    ASSERT_TRUE(cv::imwrite((plate / "plate.1001.png").string(), still));
    ASSERT_TRUE(cv::imwrite((delivery / "run_001001.exr").string(), patch));
    std::size_t largest = 0;
    {
        const LargestPicture counted;
        ASSERT_EQ(vm::publish_preview(plate, delivery, out, {.first = 1001, .last = 1001, .start_frame = 1001}), 1);
        largest = counted.largest();
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(size.area()) * 3;
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, frame_bytes) << "a picture of " << largest << " bytes was made for a frame of " << frame_bytes;
    cv::Mat reference;
    patch.convertTo(reference, CV_8U, 255.0);
    ASSERT_TRUE(tsy::atomic_io::atomic_imwrite((tmp.path() / "reference.jpg").string(), reference));
    EXPECT_EQ(bytes_of(out / "run_001001.jpg"), bytes_of(tmp.path() / "reference.jpg"));
}

// Previews made while the engine delivers its frames are the ones made after them:
// publish_preview keeps each one made from the file still delivered, makes again a frame
// whose file was replaced since, and names an unreadable frame as it would without them.
// Under a pids or memory group limit nothing is made ahead.
TEST(VoidMaskUtils, PreviewsMadeAheadAreTheOnesMadeAfterTheDelivery) {
    tsy::testing::TempDir tmp;
    constexpr int kFrames = 6;
    const fs::path plate = tmp.path() / "plate";
    fs::create_directories(plate);
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat still(72, 128, CV_8UC3);
        cv::randu(still, 0, 255);
        ASSERT_TRUE(cv::imwrite((plate / ("plate." + std::to_string(1001 + i) + ".png")).string(), still));
    }
    auto name_of = [](std::int64_t n) {
        char name[32];
        std::snprintf(name, sizeof name, "run_%06d", static_cast<int>(n));
        return std::string(name);
    };
    // Delivered as the engine does: written aside, then renamed into place whole.
    auto deliver = [&](const fs::path& dir, int i, bool readable) {
        const fs::path target = dir / (name_of(1001 + i) + ".exr"), part = dir / (name_of(1001 + i) + ".part");
        if (readable) {
            cv::Mat patch(20, 30, CV_32FC3);
            cv::randu(patch, 0.0f, 1.0f);
            ASSERT_TRUE(cv::imwrite(part.string() + ".exr", patch));
            fs::rename(part.string() + ".exr", part);
        } else {
            std::ofstream(part, std::ios::binary) << "not an image";
        }
        fs::rename(part, target);
    };
    auto file_id = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    };
    struct Case {
        const char* name;
        std::optional<vm::PixelRect> crop = std::nullopt;
        int delivered_ahead = kFrames;  // frames delivered before the previews ahead stop
        int replaced = -1;              // a frame delivered again after they stopped
        int unreadable = -1;            // a frame that is no image
        std::optional<int> pids_max = std::nullopt;
        std::optional<std::int64_t> memory_max = std::nullopt;
        // Delivered newest first, the first frame only after the previews ahead stopped.
        bool newest_first = false;
    };
    const Case cases[] = {
        {"every frame delivered while watched"},
        {"a crop", vm::PixelRect{10, 8, 60, 40}},
        {"stopped part way", std::nullopt, 3},
        {"stopped before any frame", std::nullopt, 0},
        {"a frame replaced after its preview", std::nullopt, kFrames, 2},
        {"an unreadable frame", std::nullopt, kFrames, -1, 4},
        {"under a pids limit", std::nullopt, kFrames, -1, -1, 64},
        {"under a memory limit", std::nullopt, kFrames, -1, -1, std::nullopt, std::int64_t{8} << 30},
        {"delivered newest first", std::nullopt, kFrames - 1, -1, -1, std::nullopt, std::nullopt, true},
    };
    int case_number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder name without spaces: the fake control groups' mount table is split on them.
        const fs::path root = tmp.path() / ("case" + std::to_string(case_number++));
        const fs::path delivery = root / "frames", out = root / "proxy";
        fs::create_directories(delivery);
        const tsy::test_memory_group::FakeGroupLimits groups(root / "groups", c.pids_max, c.memory_max);
        const bool limited = c.pids_max || c.memory_max;
        const vm::PreviewOptions options{.crop_box = c.crop, .first = 1001, .last = 1000 + kFrames, .start_frame = 1001};
        vm::PreviewAhead ahead(plate, delivery, out, options,
                               [&](std::int64_t n) { return name_of(n) + ".exr"; });
        int expected = 0;
        auto frame_at = [&](int k) { return c.newest_first ? kFrames - 1 - k : k; };
        for (int k = 0; k < c.delivered_ahead; ++k) {
            const int i = frame_at(k);
            deliver(delivery, i, i != c.unreadable);
            expected += limited || i == c.unreadable ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int waited = 0; ahead.count() < expected && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ahead.stop();
        EXPECT_EQ(ahead.count(), expected);
        for (int k = c.delivered_ahead; k < kFrames; ++k) deliver(delivery, frame_at(k), frame_at(k) != c.unreadable);
        if (c.replaced >= 0) deliver(delivery, c.replaced, true);
        std::map<int, std::pair<ino_t, long long>> made_ahead;
        for (int i = 0; i < kFrames; ++i)
            if (fs::exists(out / (name_of(1001 + i) + ".jpg"))) made_ahead[i] = file_id(out / (name_of(1001 + i) + ".jpg"));
        EXPECT_EQ(static_cast<int>(made_ahead.size()), expected);

        std::vector<std::int64_t> progress;
        vm::PreviewOptions with_ahead = options;
        with_ahead.ahead = &ahead;
        with_ahead.on_progress = [&](std::int64_t done, std::int64_t) { progress.push_back(done); };
        if (c.unreadable >= 0) {
            std::string failure, alone;
            try {
                vm::publish_preview(plate, delivery, out, with_ahead);
            } catch (const tsy::ValueError& e) {
                failure = e.what();
            }
            try {
                vm::publish_preview(plate, delivery, root / "alone", options);
            } catch (const tsy::ValueError& e) {
                alone = e.what();
            }
            EXPECT_FALSE(failure.empty());
            EXPECT_EQ(failure, alone);
            continue;
        }
        EXPECT_EQ(vm::publish_preview(plate, delivery, out, with_ahead), kFrames);
        ASSERT_EQ(progress.size(), static_cast<std::size_t>(kFrames + 1));
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(vm::publish_preview(plate, delivery, root / "alone", options), kFrames);
        for (int i = 0; i < kFrames; ++i) {
            const std::string jpg = name_of(1001 + i) + ".jpg";
            EXPECT_EQ(bytes_of(out / jpg), bytes_of(root / "alone" / jpg)) << jpg;
            if (!made_ahead.count(i)) continue;
            if (i == c.replaced) EXPECT_NE(file_id(out / jpg), made_ahead[i]) << jpg << " was not made again";
            else EXPECT_EQ(file_id(out / jpg), made_ahead[i]) << jpg << " was made twice";
        }
    }
}

// On a machine whose every core is busy with other work, previews made ahead at the lowest
// priority alone would never run until the pass ends: one worker keeps the run's own
// priority (beside the thread that looks for the frames), the others take the lowest.
TEST(VoidMaskUtils, OnePreviewAheadWorkerKeepsTheRunsPriority) {
    tsy::testing::TempDir tmp;
    const fs::path plate = tmp.path() / "plate", delivery = tmp.path() / "frames";
    fs::create_directories(plate);
    fs::create_directories(delivery);
    for (int i = 0; i < 8; ++i) {
        cv::Mat still(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
        ASSERT_TRUE(cv::imwrite((plate / ("plate." + std::to_string(1001 + i) + ".png")).string(), still));
    }
    // The nice value of each of this process's threads named `name`.
    auto nice_of = [](const std::string& name) {
        std::vector<int> nices;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string comm;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm != name) continue;
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // Past the name in parentheses: state is field 3, nice field 19.
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string field;
            for (int f = 3; f <= 19 && fields >> field; ++f) {
            }
            nices.push_back(std::stoi(field));
        }
        return nices;
    };
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own >= 19) GTEST_SKIP() << "the test runs at the lowest priority already: the workers cannot be told apart";
    // No frame is delivered: the previews ahead wait for them, their workers started.
    vm::PreviewAhead ahead(plate, delivery, tmp.path() / "proxy",
                           vm::PreviewOptions{.first = 1001, .last = 1008, .start_frame = 1001},
                           [](std::int64_t n) { return "run_" + std::to_string(n) + ".exr"; });
    // A worker is named before it has set its own priority: looked at until every one has.
    const auto settled = [own](const std::vector<int>& nices) {
        return nices.size() >= 2 && std::count(nices.begin(), nices.end(), own) == 2 &&
               std::count(nices.begin(), nices.end(), 19) == static_cast<long>(nices.size()) - 2;
    };
    std::vector<int> nices = nice_of("preview-ahead");
    for (int waited = 0; waited < 2000 && !settled(nices); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        nices = nice_of("preview-ahead");
    }
    ahead.stop();
    ASSERT_GE(nices.size(), 2u) << "the previews ahead started no worker";
    EXPECT_TRUE(settled(nices)) << std::count(nices.begin(), nices.end(), own) << " of the " << nices.size()
                                << " threads at the run's priority, not the looking thread and one worker";
}

}  // namespace void_mask_utils_test

namespace void_mask_utils_test {

// Both movie roads (frames piped into the encoder, a movie recoded) with the target's folder
// swapped for a link to a folder outside as the encoder starts, and with links to outside
// planted ahead at the target's name and at the names its staging would take: nothing
// outside changes, and the movie lands in the folder the road held.
TEST(VoidMaskUtils, TheMovieRoadsNeverWriteThroughALinkOrASwappedFolder) {
    tsy::testing::TempDir tmp;
    std::vector<fs::path> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(tmp.path() / "frames" / ("plate." + std::to_string(1001 + i) + ".png"));
        fs::create_directories(frames.back().parent_path());
        ASSERT_TRUE(cv::imwrite(frames.back().string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(20 * i, 90, 160))));
    }
    const fs::path source_movie = tmp.path() / "source.mp4";
    vm::build_plate_mp4_from_frames(tmp.path() / "frames", source_movie, {.fps = 12, .frame_paths = frames});
    enum class Attack { swapped_as_it_starts, planted_ahead };
    struct Case {
        const char* road;
        Attack attack;
    };
    const Case cases[] = {{"frames", Attack::swapped_as_it_starts}, {"frames", Attack::planted_ahead},
                          {"video", Attack::swapped_as_it_starts}, {"video", Attack::planted_ahead}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.road) + (c.attack == Attack::planted_ahead ? " planted ahead" : " swapped"));
        const fs::path base = tmp.path() / ("case" + std::to_string(n++));
        const fs::path input = base / "v001" / "input", outside = base / "outside";
        fs::create_directories(input);
        fs::create_directories(outside);
        tsy::testing::write_file(outside / "plate.mp4", "theirs");
        const fs::path target = input / "plate.mp4";
        const fs::path wrapper = base / "ffmpeg";
        std::string script = "#!/bin/sh\n";
        if (c.attack == Attack::swapped_as_it_starts)
            script += "if [ ! -e '" + (base / "swapped").string() + "' ]; then touch '" + (base / "swapped").string() +
                      "'; mv '" + input.string() + "' '" + input.string() + ".aside'; ln -s '" + outside.string() +
                      "' '" + input.string() + "'; fi\n";
        script += "exec ffmpeg \"$@\"\n";
        tsy::testing::write_file(wrapper, script);
        ::chmod(wrapper.c_str(), 0755);
        if (c.attack == Attack::planted_ahead) {
            fs::create_symlink(outside / "plate.mp4", target);
            // The names a writer of this process would take next, in every form they had.
            const std::string tag = tsy::atomic_io::writer_tag();
            const std::string pid = tag.substr(0, tag.find('-'));
            const std::string kernel = tag.substr(tag.rfind('-') + 1);
            const unsigned long next = std::stoul(tag.substr(pid.size() + 1)) + 1;
            for (unsigned long k = next; k < next + 200; ++k) {
                const std::string writer = pid + "-" + std::to_string(k) + "-" + kernel;
                fs::create_symlink(outside, input / (".plate.mp4." + writer + ".staging"));
                fs::create_symlink(outside / "plate.mp4", input / ("plate.mp4." + writer + ".partial"));
            }
        }
        const auto before = tsy::testing::tree_of(outside);
        {
            tsy::testing::ScopedEnv env(tsy::video_array_io::FFMPEG_EXE_ENV, wrapper.string());
            if (std::string(c.road) == "frames")
                vm::build_plate_mp4_from_frames(tmp.path() / "frames", target, {.fps = 12, .frame_paths = frames});
            else
                vm::build_plate_mp4_from_video(source_movie, target, {.fps = 12});
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        const fs::path held = c.attack == Attack::swapped_as_it_starts ? fs::path(input.string() + ".aside") / "plate.mp4" : target;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(held))) << held;
        EXPECT_EQ(tsy::video_array_io::count_frames(held), 3);
        // No staging folder of the road is left.
        for (const auto& e : fs::directory_iterator(held.parent_path()))
            EXPECT_FALSE(e.path().filename().string().ends_with(".staging") && !fs::is_symlink(e.symlink_status()))
                << e.path();
    }
}

}  // namespace void_mask_utils_test
