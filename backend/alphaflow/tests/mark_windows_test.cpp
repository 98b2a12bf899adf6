// Local recompute windows round the marks: which frames are probed, which get a window,
// the log line, order under a pool that finishes out of order, and the caller's list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backend/alphaflow/trimap/mark_windows.h"

namespace mark_windows_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using CW = tsy::crop_window::CropWindow;

constexpr af::PlateSize PLATE{480, 640};

// Records the probes and answers from a table; the window is fixed per frame.
struct Probe {
    std::mutex mutex;
    std::vector<af::DiskNumber> probed;
    std::set<af::DiskNumber> refused;

    af::MarkWindowOps ops(std::function<void(af::DiskNumber)> delay = {}) {
        af::MarkWindowOps o;
        o.can_paste_back = [this, delay](const fs::path&, af::DiskNumber d, af::PlateSize) {
            if (delay) delay(d);
            std::lock_guard<std::mutex> lock(mutex);
            probed.push_back(d);
            return !refused.count(d);
        };
        o.earlier_marks_box = [](const fs::path&, af::DiskNumber) { return std::optional<tm::MarksBox>(); };
        o.recompute_window = [](const std::optional<tm::MarksBox>& box, int, int, af::PlateSize) {
            return tm::MarksBox{(*box)[0], (*box)[1], (*box)[0] + 255, (*box)[1] + 255};
        };
        return o;
    }
};

af::detail::RunMarks marks_of(std::vector<std::optional<tm::MarksBox>> boxes,
                              std::vector<std::optional<fs::path>> bases) {
    return af::detail::RunMarks(fs::path("/tmp/none/trimap_marks"), std::vector<std::optional<std::string>>(boxes.size()),
                                std::move(bases), std::move(boxes));
}

TEST(MarkWindows, CandidatesStopAtTheFirstFailingTest) {
    const tm::MarksBox b{100, 40, 110, 50};
    const fs::path kept = "/kept.png";
    // 0: no marks; 1: qualifies; 2: base empty; 3: no disk; 4: beyond the windows.
    auto marks = marks_of({std::nullopt, b, b, b, b}, {kept, kept, fs::path(), kept, kept});
    const af::WindowList windows{CW{0, 0, 9, 9}, std::nullopt, CW{1, 1, 9, 9}, CW{2, 2, 9, 9}};
    Probe probe;
    LogCapture capture;
    const auto out = af::_mark_windows(
        windows, &marks, PLATE,
        {.margin_px = 8, .label = "Hero", .alpha_dir = fs::path("/alpha"),
         .disks = std::vector<std::optional<af::DiskNumber>>{1001, 1002, 1003, std::nullopt, 1005},
         .ops = probe.ops()});
    EXPECT_EQ(probe.probed, (std::vector<af::DiskNumber>{1002}));
    ASSERT_EQ(out.size(), windows.size());
    EXPECT_EQ(out[0], windows[0]);
    EXPECT_EQ(out[1], (CW{100, 40, 355, 295})) << "a whole-plate entry gets a local window too";
    EXPECT_EQ(out[2], windows[2]);
    EXPECT_EQ(out[3], windows[3]);
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              std::vector<std::string>{"Hero: frame 1 recomputed in a 256x256 window round the marks"});

    // Without a result folder, disks or kept trimaps nothing is probed.
    for (const af::MarkWindowsOptions& o :
         {af::MarkWindowsOptions{.alpha_dir = std::nullopt,
                                 .disks = std::vector<std::optional<af::DiskNumber>>{1001, 1002},
                                 .ops = probe.ops()},
          af::MarkWindowsOptions{.alpha_dir = fs::path("/alpha"), .disks = std::nullopt, .ops = probe.ops()}}) {
        probe.probed.clear();
        EXPECT_EQ(af::_mark_windows(windows, &marks, PLATE, o), windows);
        EXPECT_TRUE(probe.probed.empty());
    }
    EXPECT_EQ(af::_mark_windows(windows, nullptr, PLATE, {.ops = probe.ops()}), windows);
}

TEST(MarkWindows, PositionOrderWhateverOrderTheProbesEnd) {
    const int count = 12;
    std::vector<std::optional<tm::MarksBox>> boxes;
    std::vector<std::optional<fs::path>> bases;
    std::vector<std::optional<af::DiskNumber>> disks;
    for (int i = 0; i < count; ++i) {
        boxes.push_back(tm::MarksBox{10 * i, 7, 10 * i + 5, 9});
        bases.push_back(fs::path("/kept.png"));
        disks.push_back(1001 + i);
    }
    auto marks = marks_of(boxes, bases);
    const af::WindowList windows(count, std::nullopt);
    af::WindowList caller = windows;
    Probe probe;
    probe.refused = {1004};
    // Earlier frames answer last.
    const auto delay = [](af::DiskNumber d) { std::this_thread::sleep_for(std::chrono::milliseconds(3 * (1012 - d))); };
    LogCapture capture;
    const auto out = af::_mark_windows(caller, &marks, PLATE,
                                       {.label = "Hero", .alpha_dir = fs::path("/alpha"), .disks = disks,
                                        .ops = probe.ops(delay)});
    EXPECT_EQ(caller, windows) << "the caller's list is never changed";
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        if (i == 3) {
            EXPECT_FALSE(out[i]) << "a frame whose earlier result cannot take a piece keeps its entry";
            continue;
        }
        EXPECT_EQ(out[i], (CW{10 * i, 7, 10 * i + 255, 262})) << i;
        expected.push_back("Hero: frame " + std::to_string(i) + " recomputed in a 256x256 window round the marks");
    }
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info), expected);
}

TEST(MarkWindows, AProbeFailureEndsTheCall) {
    auto marks = marks_of({tm::MarksBox{1, 1, 2, 2}}, {fs::path("/kept.png")});
    af::MarkWindowOps ops;
    ops.can_paste_back = [](const fs::path&, af::DiskNumber, af::PlateSize) -> bool {
        throw std::runtime_error("unreadable alpha");
    };
    const af::WindowList windows{CW{0, 0, 5, 5}};
    EXPECT_THROW(af::_mark_windows(windows, &marks, PLATE,
                                   {.alpha_dir = fs::path("/alpha"),
                                    .disks = std::vector<std::optional<af::DiskNumber>>{1001}, .ops = ops}),
                 std::runtime_error);
}

}  // namespace mark_windows_test
