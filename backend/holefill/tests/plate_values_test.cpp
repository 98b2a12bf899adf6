// The delivery in the plate's values, its frames made side by side: an 8-bit plate's
// frames gain their encoding in their headers, a float plate's are rewritten in its values;
// each frame is whole, and as one thread makes it, whichever of them fails or when the run
// is cancelled meanwhile.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/tests/support.h"
#include "backend/holefill/plate_values.h"

namespace {

namespace fs = std::filesystem;
namespace hf = tsy::holefill;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

constexpr int kFrames = 40;

// A delivery of kFrames float frames as the engine writes them, over a master of as many
// 8-bit frames and, for a float plate, the plate's own stills and the run's movies; answers
// each delivered frame's bytes as the delivery leaves them made one frame at a time.
std::vector<std::string> make_delivery(const TempDir& tmp, hf::PlateValuesInputs& in, bool float_plate) {
    const fs::path master = tmp / "master", delivery = tmp / "frames", stills = tmp / "stills";
    fs::create_directories(master);
    fs::create_directories(delivery);
    fs::create_directories(stills);
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat codes(24, 40, CV_8UC3, cv::Scalar(10 + i, 100, 200 - i));
        const fs::path still = master / fmt::format("frame_{:04d}.png", 1001 + i);
        EXPECT_TRUE(cv::imwrite(still.string(), codes));
        in.master_frames.push_back(still);
        cv::Mat values;
        codes.convertTo(values, CV_32FC3, 1.0 / 255.0);
        EXPECT_TRUE(tsy::frame_io::write_exr_unflushed((delivery / fmt::format("shot_{:06d}.exr", 1001 + i)).string(),
                                                       values));
        if (float_plate) {
            cv::Mat linear = values.mul(values);
            linear(cv::Rect(3, 3, 4, 4)).setTo(cv::Scalar(2.0, 3.0, 4.0));  // highlights past the master's
            EXPECT_TRUE(tsy::frame_io::write_exr_frame(stills / fmt::format("shot.{}.exr", 1001 + i), linear, {}));
        }
    }
    in.clip_root = tmp.path();
    in.delivery_dir = delivery;
    in.master_dir = master;
    if (float_plate) {
        in.source_dir = stills;
        in.plate_movie = tmp / "plate.mp4";
        in.quadmask_movie = in.plate_movie;  // its grey levels stand for a quad mask
        const auto made = tsy::subprocess::run(
            {.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "12", "-start_number", "1001", "-i",
                      (master / "frame_%04d.png").string(), "-c:v", "libx264rgb", "-qp", "0", "-pix_fmt", "rgb24",
                      in.plate_movie.string()},
             .search_path = true});
        EXPECT_EQ(made.exit_code, 0) << made.err;
    } else {
        in.display_values = true;  // the delivery keeps the master's values: no plate behind it
    }
    // The same delivery made on one thread, from a copy.
    const fs::path serial = tmp / "serial";
    fs::copy(delivery, serial);
    hf::PlateValuesInputs one = in;
    one.delivery_dir = serial;
    {
        const tsy::testing::ScopedEnv threads(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, "1");
        EXPECT_EQ(hf::deliver_in_plate_values(one), float_plate ? "linear" : "srgb");
    }
    std::vector<std::string> want;
    for (int i = 0; i < kFrames; ++i) want.push_back(read_file(serial / fmt::format("shot_{:06d}.exr", 1001 + i)));
    return want;
}

TEST(PlateValues, TheDeliveredFramesAreEachWholeAndTheSameWhicheverFailsOrWhenCancelled) {
    struct Case {
        const char* what;
        std::vector<int> damaged;  // frames whose file is no EXR
        int cancel_at = 0;         // the call of should_cancel that first answers true (0: never)
        int failing = -1;          // the frame the error names
        int movie_frames = 0;      // the frames the run's movies hold (0: one a frame; a float plate's alone)
    };
    for (const bool float_plate : {false, true})
    for (const Case& c : std::vector<Case>{Case{"every frame sound", {}},
                         Case{"two frames damaged", {29, 7}, 0, 7},
                         Case{"the first frame damaged", {0}, 0, 0},
                         Case{"the last frame damaged", {kFrames - 1}, 0, kFrames - 1},
                         Case{"cancelled before it begins", {}, 1},
                         Case{"cancelled while it runs", {}, 4},
                         Case{"a damaged frame and cancelled", {30}, 3},
                         Case{"the movies end early", {}, 0, 25, 25}}) {
        if (c.movie_frames > 0 && !float_plate) continue;
        SCOPED_TRACE(fmt::format("{}: {}", float_plate ? "float plate" : "8-bit plate", c.what));
        TempDir tmp("tsy-plate-values");
        hf::PlateValuesInputs in;
        const std::vector<std::string> want = make_delivery(tmp, in, float_plate);
        if (c.movie_frames > 0) {
            const fs::path cut = tmp / "cut.mp4";
            const auto made = tsy::subprocess::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                                             in.plate_movie.string(), "-frames:v",
                                                             std::to_string(c.movie_frames), "-c:v", "libx264rgb", "-qp",
                                                             "0", "-pix_fmt", "rgb24", cut.string()},
                                                    .search_path = true});
            ASSERT_EQ(made.exit_code, 0) << made.err;
            in.plate_movie = in.quadmask_movie = cut;
        }
        std::vector<std::string> before;
        for (int i = 0; i < kFrames; ++i) {
            const fs::path f = in.delivery_dir / fmt::format("shot_{:06d}.exr", 1001 + i);
            if (std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end()) write_file(f, "not an EXR");
            before.push_back(read_file(f));
        }
        std::atomic<int> asked{0};
        if (c.cancel_at > 0) in.should_cancel = [&] { return ++asked >= c.cancel_at; };
        std::string error;
        std::string encoding;
        try {
            encoding = hf::deliver_in_plate_values(in);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.failing >= 0) {
            EXPECT_NE(error.find(fmt::format("shot_{:06d}.exr", 1001 + c.failing)), std::string::npos) << error;
        } else if (c.cancel_at == 0 || c.damaged.empty()) {
            // Done to the end, or cancelled with nothing wrong.
            EXPECT_EQ(error, "");
            EXPECT_EQ(encoding, float_plate ? "linear" : "srgb");
        }
        // Each frame is as it was, or as the frame-by-frame delivery leaves it: never a part.
        int changed = 0;
        for (int i = 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            const std::string now = read_file(in.delivery_dir / fmt::format("shot_{:06d}.exr", 1001 + i));
            const bool damaged = std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end();
            if (damaged) {
                EXPECT_EQ(now, before[static_cast<std::size_t>(i)]);
                continue;
            }
            EXPECT_TRUE(now == want[static_cast<std::size_t>(i)] || now == before[static_cast<std::size_t>(i)]);
            if (now == want[static_cast<std::size_t>(i)]) ++changed;
            // Done to the end, every sound frame says its encoding.
            if (c.cancel_at == 0 && c.failing < 0) {
                EXPECT_EQ(now, want[static_cast<std::size_t>(i)]);
            }
        }
        // Cancelled before the first frame, no frame is touched; cancelled later, the
        // frames not begun by then are left.
        if (c.cancel_at == 1) {
            EXPECT_EQ(changed, 0);
        } else if (c.cancel_at > 1) {
            EXPECT_LT(changed, kFrames - static_cast<int>(c.damaged.size()));
        }
        // Nothing is left beside the frames.
        for (const auto& e : fs::directory_iterator(in.delivery_dir))
            EXPECT_EQ(e.path().extension(), ".exr") << e.path();
    }
}

}  // namespace
