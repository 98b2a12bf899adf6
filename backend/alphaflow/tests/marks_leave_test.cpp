// Which frames the marks leave unchanged (the per-frame test and its failure guard), and
// the hand areas of a run.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/trimap/marks_leave.h"
#include "backend/alphaflow/tests/kept_trimap.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"

namespace marks_leave_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::TempDir;

constexpr int H = 30, W = 40;

tm::TrimapMark mark(double x, double y, std::string_view kind) {
    return tm::TrimapMark{.kind = std::string(kind), .points = {{x, y}}, .radius = 0.1};
}

// Puts the mask reader back when a test that replaced it ends.
struct ReaderGuard {
    af::detail::LeavesMaskReader saved = af::detail::leaves_mask_reader();
    ~ReaderGuard() { af::detail::leaves_mask_reader() = saved; }
};

// Five frames (disks 1001..1005), each with a mask file and a kept trimap made exactly as
// a recompute from its present marks would make it.
struct Layer : ::testing::Test {
    TempDir tmp{"tsy-marks-leave"};
    tsy::promptbench::Promptbench s;
    tsy::promptbench::LayerPtr layer = s.create_layer("Hero");
    tsy::shotmemo::ClipEntry clip;
    fs::path alpha = tmp / "alpha/layer_1";
    std::vector<std::string> names;
    std::vector<std::string> masks;

    Layer() {
        clip.start_frame = 1001;
        for (int i = 0; i < 5; ++i) {
            names.push_back("plate." + std::to_string(1001 + i) + ".png");
            masks.push_back((tmp / ("masks/m." + std::to_string(1001 + i) + ".png")).string());
            write_mask(i, cv::Mat(H, W, CV_8UC1, cv::Scalar(0)));
        }
    }
    void write_mask(int i, const cv::Mat& m) const {
        fs::create_directories(fs::path(masks[i]).parent_path());
        ASSERT_TRUE(cv::imwrite(masks[i], m));
    }
    // The kept trimap of frame i: all unknown, with the frame's marks painted in as a
    // run would paint them against `foreground`.
    void keep(int i, const cv::Mat& foreground, const std::optional<cv::Mat>& carried = std::nullopt) const {
        kept_trimap::keep_recomputed(alpha, s, layer->object_id, i, foreground, carried);
    }
    std::set<af::Position> leave(const std::vector<af::Position>& positions,
                                 std::optional<fs::path> dir = std::nullopt) {
        return af::_positions_the_marks_leave(&s, *layer, names, positions, clip, {H, W},
                                              {.alpha_dir = dir ? dir : std::optional(alpha), .mask_paths = masks});
    }
};

TEST_F(Layer, FramesKeptExactlyAsMarkedAreLeft) {
    s.add_trimap_mark(layer->object_id, 1, mark(0.5, 0.5, tm::KIND_BACKGROUND));
    s.add_trimap_mark(layer->object_id, 2, mark(0.3, 0.5, tm::KIND_FOREGROUND));
    const cv::Mat none = cv::Mat::zeros(H, W, CV_8UC1);
    for (int i = 0; i < 5; ++i) keep(i, none);
    EXPECT_EQ(leave({0, 1, 2, 3, 4}), (std::set<af::Position>{0, 1, 2, 3, 4}));

    // A new mark on frame 3 changes what a recompute would make there.
    s.add_trimap_mark(layer->object_id, 3, mark(0.7, 0.7, tm::KIND_FOREGROUND));
    EXPECT_EQ(leave({0, 1, 2, 3, 4}), (std::set<af::Position>{0, 1, 2, 4}));
    EXPECT_TRUE(leave({}).empty());
    EXPECT_TRUE(af::_positions_the_marks_leave(&s, *layer, names, {0, 1}, clip, {H, W}, {.mask_paths = masks}).empty())
        << "no result folder";
}

TEST_F(Layer, FramesThatCannotBeReadAreRun) {
    const cv::Mat none = cv::Mat::zeros(H, W, CV_8UC1);
    for (int i = 0; i < 5; ++i) keep(i, none);
    // 0: mask file missing; 1: one pixel narrower; 2 and 3: carried background under a
    // mask pixel of 11 (foreground, which turns carried background unknown, so the kept
    // trimap made without it differs) or 10 (background); 4: carried but unreadable.
    fs::remove(masks[0]);
    write_mask(1, cv::Mat::zeros(H, W - 1, CV_8UC1));
    cv::Mat eleven = none.clone();
    eleven.at<std::uint8_t>(5, 5) = 11;
    write_mask(2, eleven);
    cv::Mat ten = none.clone();
    ten.at<std::uint8_t>(5, 5) = 10;
    write_mask(3, ten);
    cv::Mat carried = cv::Mat::zeros(H, W, CV_8UC1);
    carried(cv::Rect(2, 2, 8, 8)).setTo(tm::MARK_BACKGROUND);
    s.record_trimap_carry(layer->object_id, {{2, "s2"}, {3, "s3"}, {4, "s4"}}, {2, 3, 4}, {});
    for (int i : {2, 3}) {
        const fs::path p = tm::carried_map_path(alpha, 1001 + i);
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), carried));
        keep(i, none, carried);
    }

    LogCapture capture;
    EXPECT_EQ(leave({0, 1, 2, 3, 4}), (std::set<af::Position>{3}));
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME).empty()) << "none of these is a failure";
}

TEST_F(Layer, OneFailingFrameIsLoggedAndRunTheOthersUnaffected) {
    const cv::Mat none = cv::Mat::zeros(H, W, CV_8UC1);
    for (int i = 0; i < 5; ++i) keep(i, none);
    ReaderGuard guard;
    const std::string failing = masks[2];
    af::detail::leaves_mask_reader() = [failing, plain = guard.saved](const std::string& path) {
        if (path == failing) throw std::runtime_error("disk went away");
        return plain(path);
    };
    LogCapture capture;
    tsy::logging::set_level(Level::debug);
    const auto answer = leave({0, 1, 2, 3, 4, 9});
    tsy::logging::set_level(Level::info);
    EXPECT_EQ(answer, (std::set<af::Position>{0, 1, 3, 4}));
    const auto debug = capture.messages(af::LOGGER_NAME, Level::debug);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "trimap marks: frame 2 read for the skip; run"), debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "trimap marks: frame 9 read for the skip; run"), debug.end())
        << "a position past the names";
}

TEST_F(Layer, HandAreasOfEveryFrame) {
    // An area an earlier run left on frame 0 goes; frames 1 and 3 paint background.
    tm::write_hand_area(alpha, 1001, {mark(0.5, 0.5, tm::KIND_BACKGROUND)}, W, H);
    s.add_trimap_mark(layer->object_id, 1, mark(0.5, 0.5, tm::KIND_BACKGROUND));
    s.add_trimap_mark(layer->object_id, 3, mark(0.2, 0.5, tm::KIND_BACKGROUND));
    s.add_trimap_mark(layer->object_id, 4, mark(0.2, 0.5, tm::KIND_FOREGROUND));
    EXPECT_EQ(af::_keep_hand_areas(&s, *layer, "mematte", names, clip, {H, W}, alpha), 2);
    std::vector<bool> present;
    for (int i = 0; i < 5; ++i) present.push_back(fs::exists(tm::picture_path(alpha, tm::HAND_FOLDER, 1001 + i)));
    EXPECT_EQ(present, (std::vector<bool>{false, true, false, true, false}));
    const cv::Mat area = cv::imread(tm::picture_path(alpha, tm::HAND_FOLDER, 1002).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(area.size(), cv::Size(W, H));
    EXPECT_EQ(area.at<std::uint8_t>(H / 2, W / 2), 255);

    const fs::path other = tmp / "other";
    EXPECT_EQ(af::_keep_hand_areas(&s, *layer, "vuro_vared", names, clip, {H, W}, other), 0);
    EXPECT_EQ(af::_keep_hand_areas(&s, *layer, "mematte", {"plate.1001.png", "notes"}, clip, {H, W}, other), 0);
    EXPECT_EQ(af::_keep_hand_areas(&s, *layer, "mematte", names, clip, {H, W}, std::nullopt), 0);
    EXPECT_FALSE(fs::exists(other));
}

}  // namespace marks_leave_test
