// The trimap marks store: where its pictures lie, rendering and boxes of marks maps, hand
// areas, the unchanged-recompute test, paste-back checks and recompute windows.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/mattes/mematte_registry.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/base/tests/support.h"

namespace trimap_marks_store_test {

namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;
using tsy::testing::TempDir;

// The sides differ so that a swap of width and height shows up as a wrong size or a wrong pixel.
constexpr int H = 20, W = 30;

// Points are fractions of the plate, x first: (0.5, 0.5) on the 30 x 20 plate is painted around
// column 15, row 10.
tm::TrimapMark stroke(std::vector<std::pair<double, double>> points, std::string_view kind, double radius = 0.05) {
    return tm::TrimapMark{.kind = std::string(kind), .points = std::move(points), .radius = radius};
}

// The ASSERT ends this helper alone, not the test that calls it; the failure is still recorded.
void put(const fs::path& p, const cv::Mat& m) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(cv::imwrite(p.string(), m));
}

TEST(TrimapMarksStore, PicturePathsAndKeptTrimaps) {
    TempDir tmp("tsy-marks-store");
    const fs::path alpha = tmp / "layer_3";
    EXPECT_EQ(tm::carried_map_path(alpha, 1001), alpha / "trimap_carried/trimap_carried.1001.png");
    // With neither picture on disk there is no path at all, so a caller has to test the result
    // before using it.
    EXPECT_FALSE(tm::kept_trimap_path(alpha, 1001));
    put(tm::picture_path(alpha, "trimap", 1001), cv::Mat::zeros(H, W, CV_8UC1));
    EXPECT_EQ(tm::kept_trimap_path(alpha, 1001), alpha / "trimap/trimap.1001.png");
    put(tm::picture_path(alpha, "trimap_base", 1001), cv::Mat::zeros(H, W, CV_8UC1));
    EXPECT_EQ(tm::kept_trimap_path(alpha, 1001), alpha / "trimap_base/trimap_base.1001.png")
        << "the trimap under the marks comes first";
}

TEST(TrimapMarksStore, CarriedPicturesNeverFail) {
    TempDir tmp("tsy-marks-store");
    EXPECT_FALSE(tm::read_carried_map(tmp / "missing.png", {H, W}));
    tsy::testing::write_file(tmp / "junk.png", "not a png");
    // A file that cannot be decoded is answered like a missing one, with no value and no
    // exception.
    EXPECT_FALSE(tm::read_carried_map(tmp / "junk.png", {H, W}));
    // Half the plate's size on each side, so one pixel here covers a 2 x 2 block after scaling.
    cv::Mat small = cv::Mat::zeros(H / 2, W / 2, CV_8UC1);
    small.at<std::uint8_t>(0, 0) = tm::MARK_BACKGROUND;
    put(tmp / "small.png", small);
    const auto read = tm::read_carried_map(tmp / "small.png", {H, W});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), cv::Size(W, H));
    // Pixel (1, 1) lies in the block that came from (0, 0). It must hold the exact code, since a
    // blend of two codes would be another mark or none.
    EXPECT_EQ(read->at<std::uint8_t>(1, 1), tm::MARK_BACKGROUND);
}

TEST(TrimapMarksStore, RenderedMapsAndTheirBoxes) {
    cv::Mat carried = cv::Mat::zeros(H, W, CV_8UC1);
    // Columns 0..2 and rows 0..1, well away from both strokes and from the pixel checked as
    // unpainted.
    carried(cv::Rect(0, 0, 3, 2)).setTo(tm::MARK_BACKGROUND);
    const std::vector<tm::TrimapMark> rows{stroke({{0.5, 0.5}}, tm::KIND_FOREGROUND),
                                           stroke({{0.9, 0.9}}, tm::KIND_UNKNOWN)};
    // The last argument keeps carried background apart from hand-painted background by giving it a
    // code of its own; with false both use MARK_BACKGROUND.
    const cv::Mat tagged = tm::render_marks_map(rows, W, H, carried, true);
    ASSERT_EQ(tagged.size(), cv::Size(W, H)) << "width before height";
    EXPECT_EQ(tagged.at<std::uint8_t>(0, 0), tm::MARK_CARRIED_BACKGROUND);
    EXPECT_EQ(tagged.at<std::uint8_t>(10, 15), tm::MARK_FOREGROUND);
    EXPECT_EQ(tagged.at<std::uint8_t>(17, 26), tm::MARK_UNKNOWN);
    EXPECT_EQ(tagged.at<std::uint8_t>(10, 2), tm::UNPAINTED);
    EXPECT_EQ(tm::render_marks_map(rows, W, H, carried, false).at<std::uint8_t>(0, 0), tm::MARK_BACKGROUND);
    // Rows and columns are swapped here: a carried map of another size is refused and not scaled.
    EXPECT_THROW(tm::render_marks_map(rows, W, H, cv::Mat::zeros(W, H, CV_8UC1), true), tsy::ValueError);

    EXPECT_FALSE(tm::marks_box(cv::Mat::zeros(H, W, CV_8UC1)));
    cv::Mat one = cv::Mat::zeros(H, W, CV_8UC1);
    one.at<std::uint8_t>(4, 7) = tm::MARK_UNKNOWN;
    one.at<std::uint8_t>(9, 2) = tm::MARK_BACKGROUND;
    // The painted pixels are (7, 4) and (2, 9) as x, y. Left and top come from different pixels,
    // so the box has to take the least and greatest of each axis: 2..7 and 4..9.
    EXPECT_EQ(tm::marks_box(one), (tm::MarksBox{2, 4, 7, 9}));

    TempDir tmp("tsy-marks-store");
    const fs::path path = tmp / "new/folder/m.1001.png";
    // The parent folders do not exist yet; writing the map creates them.
    tm::write_marks_map(path, tagged);
    // Read unchanged, because the pixels are codes and any conversion could alter them.
    const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::countNonZero(back != tagged), 0);
}

TEST(TrimapMarksStore, HandAreasWrittenOrRemoved) {
    TempDir tmp("tsy-marks-store");
    const fs::path alpha = tmp / "layer_1";
    const fs::path area = tm::picture_path(alpha, "trimap_hand", 1001);
    // The result is 1 when there is a background stroke to write, and 0 below when the rows hold
    // none.
    EXPECT_EQ(tm::write_hand_area(alpha, 1001, {stroke({{0.2, 0.5}, {0.8, 0.5}}, tm::KIND_BACKGROUND)}, W, H), 1);
    const cv::Mat kept = cv::imread(area.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(kept.size(), cv::Size(W, H));
    // Column 15 lies halfway between the stroke's two points, 6 and 24, so the points are joined
    // by a line and not just dotted.
    EXPECT_EQ(kept.at<std::uint8_t>(10, 15), 255);
    EXPECT_EQ(kept.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(tm::write_hand_area(alpha, 1001, {stroke({{0.5, 0.5}}, tm::KIND_FOREGROUND)}, W, H), 0);
    EXPECT_FALSE(fs::exists(area)) << "a frame without hand-painted background loses its old area";
    EXPECT_EQ(tm::write_hand_area(alpha, 1001, {}, W, H), 0);
}

TEST(TrimapMarksStore, RecomputeLeavesOnlyAnIdenticalFrame) {
    TempDir tmp("tsy-marks-store");
    const fs::path alpha = tmp / "layer_1";
    const std::vector<tm::TrimapMark> rows{stroke({{0.3, 0.3}}, tm::KIND_BACKGROUND)};
    // A base of plain UNKNOWN lets the background stroke change pixels, so the kept trimap differs
    // from its base.
    const cv::Mat base(H, W, CV_8UC1, cv::Scalar(tsy::mematte_trimap::UNKNOWN));
    const cv::Mat none = cv::Mat::zeros(H, W, CV_8UC1);
    EXPECT_FALSE(tm::recompute_leaves_frame(alpha, 1001, rows, std::nullopt, none, {H, W})) << "nothing kept";

    // Built by the same two calls, rendering and applying, that give the frame its marks, so a
    // recompute from the same rows has to match it.
    const cv::Mat made = tm::apply_marks_map(base, tm::render_marks_map(rows, W, H, std::nullopt, true));
    put(tm::picture_path(alpha, "trimap_base", 1001), base);
    put(tm::picture_path(alpha, "trimap", 1001), made);
    EXPECT_FALSE(tm::recompute_leaves_frame(alpha, 1001, rows, std::nullopt, none, {H, W}))
        << "the hand area the result was made with is missing";
    // The last of the three pictures. Base, trimap and hand area must all be there and agree
    // before the frame may be left.
    tm::write_hand_area(alpha, 1001, rows, W, H);
    EXPECT_TRUE(tm::recompute_leaves_frame(alpha, 1001, rows, std::nullopt, none, {H, W}));
    // The same kind of stroke at another place changes the trimap, so the frame has to be computed
    // again.
    EXPECT_FALSE(tm::recompute_leaves_frame(alpha, 1001, {stroke({{0.6, 0.3}}, tm::KIND_BACKGROUND)}, std::nullopt,
                                            none, {H, W}));
    // One row more is another plate, and the kept pictures no longer fit.
    EXPECT_FALSE(tm::recompute_leaves_frame(alpha, 1001, rows, std::nullopt, none, {H + 1, W}));
}

TEST(TrimapMarksStore, PasteBackAndEarlierMarks) {
    TempDir tmp("tsy-marks-store");
    const fs::path alpha = tmp / "layer_1";
    EXPECT_FALSE(tm::can_paste_back(alpha, 1001, {H, W}));
    put(alpha / "layer_1.1001.png", cv::Mat::zeros(H, W, CV_16UC1));
    // A matte of the right size is not enough: pasting back needs the kept trimap too.
    EXPECT_FALSE(tm::can_paste_back(alpha, 1001, {H, W})) << "no kept trimap";
    cv::Mat trimap(H, W, CV_8UC1, cv::Scalar(128));
    put(tm::picture_path(alpha, "trimap", 1001), trimap);
    EXPECT_TRUE(tm::can_paste_back(alpha, 1001, {H, W}));
    EXPECT_FALSE(tm::can_paste_back(alpha, 1001, {H, W + 2}));

    EXPECT_FALSE(tm::earlier_marks_box(alpha, 1001)) << "no base: the result had no marks";
    put(tm::picture_path(alpha, "trimap_base", 1001), trimap);
    // Base and trimap are equal here, so the marks changed nothing and leave no box.
    EXPECT_FALSE(tm::earlier_marks_box(alpha, 1001));
    // The base was already written to disk, so this alters just the trimap. The difference is
    // columns 4..6 and rows 5..6, which gives the box {4, 5, 6, 6}.
    trimap(cv::Rect(4, 5, 3, 2)).setTo(0);
    put(tm::picture_path(alpha, "trimap", 1001), trimap);
    EXPECT_EQ(tm::earlier_marks_box(alpha, 1001), (tm::MarksBox{4, 5, 6, 6}));
}

TEST(TrimapMarksStore, UnionsAndRecomputeWindows) {
    EXPECT_EQ(tm::union_box(tm::MarksBox{5, 5, 9, 9}, std::nullopt), (tm::MarksBox{5, 5, 9, 9}));
    EXPECT_EQ(tm::union_box(std::nullopt, std::nullopt), std::nullopt);
    // Least left and top, greatest right and bottom: 1 and 5, then 9 and 12.
    EXPECT_EQ(tm::union_box(tm::MarksBox{5, 5, 9, 9}, tm::MarksBox{1, 7, 6, 12}), (tm::MarksBox{1, 5, 9, 12}));

    struct Case {
        std::optional<tm::MarksBox> box;
        int margin, least;
        tm::MarksBox expected;
    };
    // Height before width, so the last column is 639 and the last row 479.
    const std::pair<int, int> plate{480, 640};
    // The margin is added first, then a side below the least size is widened. In the second case
    // 300..309 is 10 wide and gets 27 on each side, which gives 273..336, 64 in all. A window past
    // an edge is moved before it is cut, so it keeps its size where the plate has room.
    for (const Case& c : std::vector<Case>{
             {tm::MarksBox{100, 100, 199, 149}, 10, 0, {90, 90, 209, 159}},
             {tm::MarksBox{300, 200, 309, 209}, 0, 64, {273, 173, 336, 236}},
             {tm::MarksBox{0, 0, 9, 9}, 5, 64, {0, 0, 63, 63}},          // moved onto the plate
             {tm::MarksBox{630, 470, 639, 479}, 0, 64, {576, 416, 639, 479}},
             {tm::MarksBox{10, 10, 20, 20}, 2000, 0, {0, 0, 639, 479}},  // cut to the plate
             {std::nullopt, 4, 64, {0, 0, 639, 479}},
         }) {
        EXPECT_EQ(tm::recompute_window(c.box, c.margin, c.least, plate), c.expected);
    }
}

TEST(TrimapMarkCarry, InvalidatePictureKeepsTheStamp) {
    tm::TrimapCarry carry;
    // `stamps` and `pictures` are separate maps under the same frame key; `on` needs more than the
    // stamp that is left after the call.
    carry.stamps[4] = "sig";
    carry.pictures[4] = "sig";
    tsy::trimap_mark_carry::invalidate_picture(&carry, 4);
    EXPECT_FALSE(carry.on(4));
    EXPECT_EQ(carry.stamps.count(4), 1u);
    // A null carry is accepted and does nothing.
    tsy::trimap_mark_carry::invalidate_picture(nullptr, 4);
}

}  // namespace trimap_marks_store_test
