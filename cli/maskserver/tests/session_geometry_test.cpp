/*
 * Checks how crop windows are read from a request and how masks and pins move between the plate
 * and the model's input. A request becomes windows by frame plus a plate size; the geometry object
 * then brings masks and pins inward (cropped, padded, rescaled) and takes masks back out onto the
 * plate. Its state is a set of public fields, which the tests fill by hand: a plate session has
 * one margin for all frames, a crop session has a window and perhaps a margin for each frame.
 * Where nothing applies, the input has to come back untouched.
 */
#include "cli/maskserver/session_geometry.h"

#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"

namespace session_geometry_test {

namespace ms = tsy::maskserver;
namespace fm = tsy::frame_margin;
using ms::CropWindow;
using ms::Margin;
using tsy::Json;

// The refusal cases contain NaN and Infinity, which standard JSON has no form for; loads accepts
// them, so they reach the parser under test.
Json params(const std::string& text) { return tsy::json::loads(text); }

// Returns the message so that the exact wording can be compared. An exception of another type is
// not caught and fails the test, and a call that does not throw gives a text that matches no
// expected message.
template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(CropWindows, ReadingTheRequest) {
    // Without windows or without a plate size there is no crop session, and that is an empty
    // result rather than an error. A null plate counts as a missing one.
    EXPECT_FALSE(ms::parse_crop_windows(params(R"({"crop_windows": [], "crop_plate": [960, 540]})"), 4));
    EXPECT_FALSE(ms::parse_crop_windows(params(R"({"crop_windows": [[0, 0, 9, 9]]})"), 1));
    EXPECT_FALSE(ms::parse_crop_windows(params(R"({"crop_windows": [[0, 0, 9, 9]], "crop_plate": null})"), 1));
    EXPECT_FALSE(ms::parse_crop_windows(params("{}"), 0));

    const auto got = ms::parse_crop_windows(
        params(R"({"crop_windows": [[10.9, 20.2, 99.99, 50], [0, 0, 959, 539, 7]], "crop_plate": [960.7, 540, 3]})"), 2);
    // Fractions are cut off, not rounded: 99.99 becomes 99 and 960.7 becomes 960. Numbers beyond
    // the fourth of a window or the second of the plate are ignored.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, cv::Size(960, 540));
    EXPECT_EQ(got->first.at(0), (CropWindow{10, 20, 99, 50}));
    EXPECT_EQ(got->first.at(1), (CropWindow{0, 0, 959, 539}));
}

TEST(CropWindows, RefusedRequests) {
    struct Case {
        std::string request;
        std::int64_t frames;
        std::string error;
    };
    // This also closes the request object, so the requests that use it leave their outer brace
    // open.
    const std::string plate = R"(, "crop_plate": [960, 540]})";
    // A window names its last pixel, so 959 and 539 are the largest values that fit and 960 or 540
    // is already outside. The window (5, 0, 4, 9) is refused because it ends before it starts. The
    // messages give the frame number counted from 0.
    const Case cases[] = {
        {R"({"crop_windows": [[0,0,1,1],[0,0,1,1],[0,0,1,1]])" + plate, 2, "crop_windows has 3 entries for 2 frames"},
        {R"({"crop_windows": [[0,0,1,1]])" + plate, 0, "crop_windows has 1 entries for 0 frames"},
        {R"({"crop_windows": [[0,0,1,1],[5,0,4,9]])" + plate, 2,
         "crop window of frame 1, (5, 0, 4, 9), does not lie inside the 960x540 plate"},
        {R"({"crop_windows": [[900,0,960,99]])" + plate, 1,
         "crop window of frame 0, (900, 0, 960, 99), does not lie inside the 960x540 plate"},
        {R"({"crop_windows": [[0,-1,10,10]])" + plate, 1,
         "crop window of frame 0, (0, -1, 10, 10), does not lie inside the 960x540 plate"},
        {R"({"crop_windows": [[0,100,10,540]])" + plate, 1,
         "crop window of frame 0, (0, 100, 10, 540), does not lie inside the 960x540 plate"},
        {R"({"crop_windows": [[0,0,NaN,10]])" + plate, 1, "crop window of frame 0 is not a finite box: [0, 0, NaN, 10]"},
        {R"({"crop_windows": [[0,0,10,Infinity]])" + plate, 1,
         "crop window of frame 0 is not a finite box: [0, 0, 10, Infinity]"},
        {R"({"crop_windows": [[0,0,1,1]], "crop_plate": [0, 540]})", 1,
         "crop_plate must be a positive finite width and height, not [0, 540]"},
        {R"({"crop_windows": [[0,0,1,1]], "crop_plate": [NaN, 540]})", 1,
         "crop_plate must be a positive finite width and height, not [NaN, 540]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<tsy::ValueError>([&] { ms::parse_crop_windows(params(c.request), c.frames); }), c.error)
            << c.request;
    // Too few numbers and a null are errors of other types than the refusals above, so only the
    // type is checked.
    EXPECT_THROW(ms::parse_crop_windows(params(R"({"crop_windows": [[0,0,1]])" + plate), 1), tsy::IndexError);
    EXPECT_THROW(ms::parse_crop_windows(params(R"({"crop_windows": [[0,0,1,1]], "crop_plate": [960]})"), 1),
                 tsy::IndexError);
    EXPECT_THROW(ms::parse_crop_windows(params(R"({"crop_windows": [[0,0,1,null]])" + plate), 1), tsy::TypeError);
}

// A crop session on a 960 x 540 plate with a 512 x 512 model input.
ms::SessionGeometry crop_session(CropWindow window, Margin margin = fm::NO_MARGIN) {
    ms::SessionGeometry g;
    // Only frame 0 has a window; the tests use other frame numbers to reach the case without one.
    g.CROP_WINDOWS = ms::WindowsByFrame{{0, window}};
    g.CROP_PLATE_SIZE = cv::Size(960, 540);
    g.CROP_INPUT = cv::Size(512, 512);
    // Without a margin the field stays unset, which is different from a map that holds an empty
    // margin.
    if (margin) g.CROP_MARGINS = ms::MarginsByFrame{{0, margin}};
    return g;
}

TEST(SessionGeometry, NothingToDoBeforeAnySession) {
    const ms::SessionGeometry g;
    const cv::Mat mask = cv::Mat::zeros(540, 960, CV_8U);
    EXPECT_EQ(g._crop_margin(0), fm::NO_MARGIN);
    // Equal data pointers prove that the very same pixels come back, neither copied nor resampled.
    // The tests below use the same check wherever a step does not apply.
    EXPECT_EQ(g._cut_margin(mask).data, mask.data);
    EXPECT_EQ(g._pad_to_margin(mask).data, mask.data);
    EXPECT_EQ(g._crop_to_window(mask, 0).data, mask.data);
    EXPECT_EQ(g._restore_to_plate(mask, 0).data, mask.data);
    const Json pins = Json::parse("[[0.5, 0.5]]");
    EXPECT_EQ(g._points_into_margin(pins), pins);
    EXPECT_TRUE(g._points_into_margin(nullptr).is_null());
}

TEST(SessionGeometry, CropMarginsByFrame) {
    ms::SessionGeometry g;
    g.CROP_MARGINS = ms::MarginsByFrame{};
    // The left margin is the frame number plus 1, so a lookup that is off by one gives a wrong
    // value: frame 3 must give 4.
    for (int i = 0; i < 10; ++i) (*g.CROP_MARGINS)[i] = Margin{i + 1, 0, 0, 0};
    EXPECT_EQ(g._crop_margin(3), (Margin{4, 0, 0, 0}));
    EXPECT_EQ(g._crop_margin(3.0), (Margin{4, 0, 0, 0}));
    // The frame number may come as a fraction, which is cut off, so 3.7 still finds frame 3. A
    // number without an entry gives no margin, while text that is no number is an error.
    EXPECT_EQ(g._crop_margin(3.7), (Margin{4, 0, 0, 0}));
    EXPECT_EQ(g._crop_margin(12), fm::NO_MARGIN);
    EXPECT_THROW(g._crop_margin("three"), tsy::ValueError);
}

TEST(SessionGeometry, PlateSessionMargin) {
    const int W = 40, H = 30;
    ms::SessionGeometry g;
    // The sides are left, top, right and bottom, all different so that a mix-up shows. The 40 x 30
    // plate becomes 47 x 33: 40 + 3 + 4 and 30 + 2 + 1.
    g.FRAME_MARGIN = Margin{3, 2, 4, 1};
    g.MARGIN_PLATE_SIZE = cv::Size(W, H);
    const cv::Size padded = g.FRAME_MARGIN.padded_size(W, H);

    cv::Mat plate = cv::Mat::zeros(H, W, CV_8U);
    plate.col(0).setTo(255);
    plate(cv::Rect(10, 10, 10, 8)).setTo(255);
    const cv::Mat grown = g._pad_to_margin(plate);
    ASSERT_EQ(grown.size(), padded);
    // Columns 0 to 2 are margin and column 3 is the plate's own first column. The check covers all
    // rows, so the corners are filled too.
    EXPECT_EQ(cv::countNonZero(grown.colRange(0, 4) != 255), 0);  // the left edge fills the margin
    const cv::Mat back = g._cut_margin(grown);
    ASSERT_EQ(back.size(), cv::Size(W, H));
    // A mere view into `grown` would skip bytes between its rows and not be continuous, so the cut
    // has to give a matrix of its own.
    EXPECT_TRUE(back.isContinuous());
    EXPECT_EQ(cv::countNonZero(back != plate), 0);

    // Only the padded size is cut, only other sizes are brought to the plate first.
    EXPECT_EQ(g._cut_margin(plate).data, plate.data);
    const cv::Mat third = cv::Mat::zeros(7, 9, CV_8U);
    EXPECT_EQ(g._cut_margin(third).data, third.data);
    // A mask that already has the padded size must not be padded a second time.
    EXPECT_EQ(g._pad_to_margin(grown).data, grown.data);
    // A 20 x 15 mask is first enlarged to the 40 x 30 plate and then padded. The enlarging takes
    // the nearest pixel, so a mask of 0 and 255 gains no values in between, which is checked
    // below.
    cv::Mat half = cv::Mat::zeros(H / 2, W / 2, CV_8U);
    half(cv::Rect(5, 5, 5, 4)).setTo(255);
    cv::Mat enlarged;
    cv::resize(half, enlarged, cv::Size(W, H), 0, 0, cv::INTER_NEAREST_EXACT);
    const cv::Mat from_half = g._pad_to_margin(half);
    EXPECT_EQ(cv::countNonZero(from_half != fm::pad(enlarged, g.FRAME_MARGIN)), 0);
    EXPECT_EQ(cv::countNonZero((from_half != 0) & (from_half != 255)), 0);
    // A floating-point mask that would need resizing is refused.
    EXPECT_THROW(g._pad_to_margin(cv::Mat::zeros(H / 2, W / 2, CV_32F)), tsy::ValueError);

    // Pins move into the padded frame, each as a new two-element list.
    const Json moved = g._points_into_margin(Json::parse("[[0.5, 0.5]]"));
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_TRUE(moved[0].is_array());
    // In pixels the pin is at 20 of 40, moves to 23 behind the left margin and is then divided by
    // the padded width of 47. The height works the same way: (15 + 2) / 33.
    EXPECT_DOUBLE_EQ(moved[0][0].get<double>(), (0.5 * W + 3) / padded.width);
    EXPECT_DOUBLE_EQ(moved[0][1].get<double>(), (0.5 * H + 2) / padded.height);
    EXPECT_EQ(g._points_into_margin(Json::array()), Json::array());
    // A pin has to be exactly two numbers: a third value, text or a nested list is an error, not
    // something to skip.
    EXPECT_THROW(g._points_into_margin(Json::parse("[[0.5, 0.5, 1]]")), tsy::ValueError);
    EXPECT_THROW(g._points_into_margin(Json::parse("[[\"left\", 0.5]]")), tsy::ValueError);
    EXPECT_THROW(g._points_into_margin(Json::parse("[[[0.1], 0.5]]")), tsy::ValueError);

    // A whole-plate session restores a mask by taking the margin off only.
    EXPECT_EQ(g._restore_to_plate(grown, 0).size(), cv::Size(W, H));
}

TEST(SessionGeometry, SeedMaskIntoTheWindow) {
    // Both ends belong to the window, so it is 100 x 50 pixels.
    const ms::SessionGeometry g = crop_session(CropWindow{100, 50, 199, 99});
    cv::Mat seed = cv::Mat::zeros(540, 960, CV_8U);
    seed(cv::Rect(100, 50, 50, 50)).setTo(255);  // the window's left half
    const cv::Mat out = g._crop_to_window(seed, 0);
    ASSERT_EQ(out.size(), cv::Size(512, 512));
    // The seed covers 50 of the 100 columns, which is 256 of 512. The edge has to stay sharp: no
    // value other than 0 or 255 appears beside it.
    EXPECT_EQ(cv::countNonZero(out.colRange(0, 256) != 255), 0);
    EXPECT_EQ(cv::countNonZero(out.colRange(256, 512)), 0);

    const cv::Mat other = cv::Mat::zeros(270, 480, CV_8U);
    // A seed that does not have the plate's size cannot be placed by plate coordinates and comes
    // back as it is, and so does a seed for a frame without a window.
    EXPECT_EQ(g._crop_to_window(other, 0).data, other.data);
    EXPECT_EQ(g._crop_to_window(seed, 1).data, seed.data);
}

TEST(SessionGeometry, PublishedMaskBackOntoThePlate) {
    const ms::SessionGeometry g = crop_session(CropWindow{100, 50, 199, 99});
    const cv::Mat full(512, 512, CV_8U, cv::Scalar(255));
    const cv::Mat plate = g._restore_to_plate(full, 0);
    ASSERT_EQ(plate.size(), cv::Size(960, 540));
    // The 512 x 512 mask shrinks to the window's 100 x 50 pixels, and the rest of the plate is 0.
    // The next check makes sure that the pixels are also in the right place.
    EXPECT_EQ(cv::countNonZero(plate), 100 * 50);
    EXPECT_EQ(cv::countNonZero(plate(cv::Rect(100, 50, 100, 50)) != 255), 0);

    // The threshold after the resample: 127 is background, 128 object.
    EXPECT_EQ(cv::countNonZero(g._restore_to_plate(cv::Mat(512, 512, CV_8U, cv::Scalar(127)), 0)), 0);
    EXPECT_EQ(cv::countNonZero(g._restore_to_plate(cv::Mat(512, 512, CV_8U, cv::Scalar(128)), 0)), 100 * 50);
    // A mask that already has the window's size is neither resampled nor thresholded.
    const cv::Mat grey(50, 100, CV_8U, cv::Scalar(77));
    // at() takes the row first: row 60, column 150 is row 10, column 50 of the window.
    EXPECT_EQ(g._restore_to_plate(grey, 0).at<uchar>(60, 150), 77);

    // Clipped at the plate's right edge: 60 columns, 900 to 959.
    const ms::SessionGeometry right = crop_session(CropWindow{900, 0, 999, 99});
    // The request parser refuses a window like this one, but the fields are set directly here, so
    // the restoring step has to cope with it by itself.
    const cv::Mat clipped = right._restore_to_plate(full, 0);
    EXPECT_EQ(cv::countNonZero(clipped), 60 * 100);
    EXPECT_EQ(cv::countNonZero(clipped(cv::Rect(900, 0, 60, 100)) != 255), 0);
    // A window starting at or past the right edge has no place on the plate.
    const ms::SessionGeometry past = crop_session(CropWindow{960, 0, 999, 99});
    EXPECT_EQ(past._restore_to_plate(full, 0).data, full.data);
    EXPECT_EQ(g._restore_to_plate(full, 5).data, full.data);
}

TEST(SessionGeometry, CropMarginRoundTrip) {
    // A window on the plate's left edge gets a left margin: the seed goes in and comes back
    // on the same pixels.
    const CropWindow window{0, 100, 199, 299};
    // The box ends one past the last pixel while the window names the last pixel itself, so 199
    // and 299 become 200 and 300.
    const Margin margin = fm::for_window(fm::Box{0, 100, 200, 300}, cv::Size(960, 540));
    // Without a left margin the rest of the test would prove nothing about margins.
    ASSERT_GT(margin.left, 0);
    const ms::SessionGeometry g = crop_session(window, margin);
    cv::Mat seed = cv::Mat::zeros(540, 960, CV_8U);
    seed(cv::Rect(0, 150, 80, 100)).setTo(255);
    const cv::Mat in = g._crop_to_window(seed, 0);
    ASSERT_EQ(in.size(), cv::Size(512, 512));
    EXPECT_EQ(in.at<uchar>(256, 0), 255);  // the seed's edge column repeated across the margin
    const cv::Mat back = g._restore_to_plate(in, 0);
    // Going through 512 x 512 and back can move an edge by a pixel, so the overlap divided by the
    // union is checked instead of equality. Losing one column of 100 from the 8000 seed pixels
    // gives 0.9875, which passes; a shift by the margin's width would be what this is meant to
    // catch.
    const double overlap = cv::countNonZero(back & seed);
    const double either = cv::countNonZero(back | seed);
    EXPECT_GT(overlap / either, 0.97);
}

TEST(SessionGeometry, PinsIntoTheWindow) {
    const ms::SessionGeometry g = crop_session(CropWindow{100, 40, 599, 539});
    // The window is 500 x 500 pixels from (100, 40). The first pin is at (480, 270) on the plate,
    // which gives 380 / 500 = 0.76 and 230 / 500 = 0.46. The second and fourth are at x 48 and 96,
    // left of the window. The third is at x 600, exactly on the right border, and still counts as
    // inside.
    const auto r = g._points_to_window(Json::parse("[[0.5, 0.5], [0.05, 0.5], [0.625, 0.5], [0.1, 0.5]]"),
                                       Json::parse("[1, 1, 1, 0]"), 0);
    ASSERT_EQ(r.points.size(), 2u);
    EXPECT_DOUBLE_EQ(r.points[0][0].get<double>(), 0.76);
    EXPECT_DOUBLE_EQ(r.points[0][1].get<double>(), 0.46);
    EXPECT_DOUBLE_EQ(r.points[1][0].get<double>(), 1.0);  // the line just past the last column
    // Labels are dropped together with their pins, so the two lists stay paired. Pins left out are
    // counted separately by kind.
    EXPECT_EQ(r.labels, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(r.outside_positive, 1);
    EXPECT_EQ(r.dropped_negative, 1);

    struct Case {
        const char* what;
        const char* points;
        const char* labels;
        std::size_t kept;
        int outside_positive, dropped_negative;
    };
    // Only the label 0 is negative. If the number of labels differs from the number of pins, the
    // labels are not used at all and every pin counts as positive. Negatives inside the window are
    // kept even when no positive is left.
    const Case cases[] = {
        {"labels that do not pair up: all positive", "[[0.05, 0.5], [0.06, 0.5], [0.5, 0.5]]", "[1, 0]", 1, 2, 0},
        {"labels 2 and -1 are positive", "[[0.05, 0.5], [0.06, 0.5]]", "[2, -1]", 0, 2, 0},
        {"only negatives, all outside", "[[0.05, 0.5], [0.06, 0.5]]", "[0, 0]", 0, 0, 2},
        {"a positive outside, negatives inside", "[[0.05, 0.5], [0.5, 0.5], [0.4, 0.5]]", "[1, 0, 0]", 2, 1, 0},
        {"no pins", "[]", "[]", 0, 0, 0},
        {"no pins given at all", "null", "null", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto got = g._points_to_window(Json::parse(c.points), Json::parse(c.labels), 0);
        EXPECT_EQ(got.points.size(), c.kept) << c.what;
        EXPECT_EQ(got.labels.size(), c.kept) << c.what;
        EXPECT_EQ(got.outside_positive, c.outside_positive) << c.what;
        EXPECT_EQ(got.dropped_negative, c.dropped_negative) << c.what;
    }

    // A frame without a window: the pins as given, no mapping.
    const Json pins = Json::parse("[[0.05, 0.5]]");
    const auto unmapped = g._points_to_window(pins, Json::parse("[0]"), 3);
    EXPECT_EQ(unmapped.points, pins);
    // Neither count can be negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(unmapped.outside_positive + unmapped.dropped_negative, 0);
    // The type of the error depends on what is wrong: a pin with three numbers or a label that is
    // text is a ValueError, a pin that is no list is a TypeError.
    EXPECT_THROW(g._points_to_window(Json::parse("[[0.5, 0.5, 0.5]]"), Json::parse("[1]"), 0), tsy::ValueError);
    EXPECT_THROW(g._points_to_window(Json::parse("[5]"), Json::parse("[1]"), 0), tsy::TypeError);
    EXPECT_THROW(g._points_to_window(Json::parse("[[0.5, 0.5]]"), Json::parse("[\"x\"]"), 0), tsy::ValueError);

    // A crop margin on the window's left: pins land on the padded window.
    const Margin margin{20, 0, 0, 0};
    const ms::SessionGeometry padded = crop_session(CropWindow{100, 40, 599, 539}, margin);
    const auto in_margin = padded._points_to_window(Json::parse("[[0.5, 0.5]]"), Json::parse("[1]"), 0);
    // The pin is at 0.76 * 500 = 380 in the window, 400 behind the margin of 20, and the padded
    // width is 520.
    EXPECT_DOUBLE_EQ(in_margin.points[0][0].get<double>(), (0.76 * 500 + 20) / 520);

    // A whole-plate session keeps every pin, mapped into the frame margin.
    ms::SessionGeometry plate;
    plate.FRAME_MARGIN = Margin{10, 0, 10, 0};
    plate.MARGIN_PLATE_SIZE = cv::Size(100, 50);
    // The second pin is far outside the plate and negative, yet it is kept: without windows
    // nothing is dropped. The first becomes 10 / 120, since the 100 columns gain 10 on each side.
    const auto whole = plate._points_to_window(Json::parse("[[0.0, 0.5], [2.0, 0.5]]"), Json::parse("[1, 0]"), 0);
    ASSERT_EQ(whole.points.size(), 2u);
    EXPECT_DOUBLE_EQ(whole.points[0][0].get<double>(), 10.0 / 120.0);
    EXPECT_EQ(whole.outside_positive + whole.dropped_negative, 0);
}

TEST(SessionGeometry, ACropSessionAfterAPlateSessionCutsNothing) {
    ms::SessionGeometry g;
    g.FRAME_MARGIN = Margin{4, 4, 4, 4};
    g.MARGIN_PLATE_SIZE = cv::Size(20, 10);
    // The size is the plate with its margins, 28 x 18, which is what makes the first cut apply. A
    // matrix takes its rows first.
    const cv::Mat padded = cv::Mat::zeros(18, 28, CV_8U);
    EXPECT_EQ(g._cut_margin(padded).size(), cv::Size(20, 10));
    // The whole object is replaced, which also clears the frame margin. Setting only the crop
    // fields would leave the old margin in force, and a crop session's mask that happened to be 28
    // x 18 would be cut.
    g = crop_session(CropWindow{0, 0, 9, 9});  // what a crop session's start leaves
    EXPECT_EQ(g._cut_margin(padded).data, padded.data);
}

}  // namespace session_geometry_test
