// The delivery of an 8-bit plate: every delivered frame's header gains its encoding, the
// frames side by side; each frame is whole whichever of them fails or when the run is
// cancelled meanwhile.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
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
// 8-bit frames; answers each delivered frame's bytes with its encoding added one frame at
// a time, as the frames are to end.
std::vector<std::string> make_delivery(const TempDir& tmp, hf::PlateValuesInputs& in) {
    const fs::path master = tmp / "master", delivery = tmp / "frames", serial = tmp / "serial";
    fs::create_directories(master);
    fs::create_directories(delivery);
    fs::create_directories(serial);
    std::vector<std::string> want;
    for (int i = 0; i < kFrames; ++i) {
        cv::Mat codes(24, 40, CV_8UC3, cv::Scalar(10 + i, 100, 200 - i));
        const fs::path still = master / fmt::format("frame_{:04d}.png", 1001 + i);
        EXPECT_TRUE(cv::imwrite(still.string(), codes));
        in.master_frames.push_back(still);
        cv::Mat values;
        codes.convertTo(values, CV_32FC3, 1.0 / 255.0);
        const std::string name = fmt::format("shot_{:06d}.exr", 1001 + i);
        EXPECT_TRUE(tsy::frame_io::write_exr_unflushed((delivery / name).string(), values));
        fs::copy_file(delivery / name, serial / name);
        EXPECT_TRUE(tsy::frame_io::add_exr_string_attribute(serial / name, "plate_encoding", "srgb", false));
        want.push_back(read_file(serial / name));
    }
    in.clip_root = tmp.path();
    in.display_values = true;  // the delivery keeps the master's values: no plate behind it
    in.delivery_dir = delivery;
    in.master_dir = master;
    return want;
}

TEST(PlateValues, AnEightBitDeliverysFramesAreEachWholeWhicheverFailsOrWhenCancelled) {
    struct Case {
        const char* what;
        std::vector<int> damaged;  // frames whose file is no EXR
        int cancel_at = 0;         // the call of should_cancel that first answers true (0: never)
        int failing = -1;          // the frame the error names
    };
    for (const Case& c : std::vector<Case>{Case{"every frame sound", {}},
                         Case{"two frames damaged", {29, 7}, 0, 7},
                         Case{"the first frame damaged", {0}, 0, 0},
                         Case{"the last frame damaged", {kFrames - 1}, 0, kFrames - 1},
                         Case{"cancelled before it begins", {}, 1},
                         Case{"cancelled while it runs", {}, 4},
                         Case{"a damaged frame and cancelled", {30}, 3}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp("tsy-plate-values");
        hf::PlateValuesInputs in;
        const std::vector<std::string> want = make_delivery(tmp, in);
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
            EXPECT_EQ(error, "");
            EXPECT_EQ(encoding, "srgb");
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
            if (c.cancel_at == 0 && c.damaged.empty()) {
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
