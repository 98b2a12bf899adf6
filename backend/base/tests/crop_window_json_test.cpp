// Crop window records: their JSON form, the slice and the paste.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/crop_window.h"

namespace crop_window_json_test {

using tsy::Json;
namespace cw = tsy::crop_window;

TEST(CropWindowJson, RoundTripsBothForms) {
    const cw::Window plain = cw::CropWindow{1, 2, 5, 8};
    EXPECT_EQ(cw::window_to_json(plain).dump(), R"({"x0":1,"y0":2,"x1":5,"y1":8})");
    EXPECT_EQ(cw::window_from_json(cw::window_to_json(plain)), plain);
    const cw::Window boxed = cw::LetterboxCropWindow{{0, 0, 99, 49}, 512, 256};
    EXPECT_EQ(cw::window_to_json(boxed).dump(), R"({"x0":0,"y0":0,"x1":99,"y1":49,"width":512,"height":256})");
    EXPECT_EQ(cw::window_from_json(cw::window_to_json(boxed)), boxed);
    EXPECT_EQ(cw::box_of(boxed), (cw::CropWindow{0, 0, 99, 49}));
    // Corners are inclusive, so the width is x1 - x0 + 1, here 99 - 0 + 1 = 100.
    EXPECT_EQ(cw::box_of(boxed).width(), 100);
    EXPECT_EQ(cw::box_of(boxed).height(), 50);
    // A whole-number float is a corner; null sizes give the plain form.
    EXPECT_EQ(cw::window_from_json(Json{{"x0", 1.0}, {"y0", 2}, {"x1", 5}, {"y1", 8}, {"width", nullptr}}), plain);
}

// The records fail for different reasons: not an object, a missing corner, a negative one, a
// fractional one, a string in place of a number, and a left edge beyond the right one (4 > 3).
TEST(CropWindowJson, RefusesRecordsThatAreNoWindow) {
    for (const Json& bad : {Json(nullptr), Json::array({0, 0, 1, 1}), Json{{"x0", 0}, {"y0", 0}, {"x1", 3}},
                            Json{{"x0", -1}, {"y0", 0}, {"x1", 3}, {"y1", 3}},
                            Json{{"x0", 0.5}, {"y0", 0}, {"x1", 3}, {"y1", 3}},
                            Json{{"x0", "0"}, {"y0", 0}, {"x1", 3}, {"y1", 3}},
                            Json{{"x0", 4}, {"y0", 0}, {"x1", 3}, {"y1", 3}}})
        EXPECT_THROW(cw::window_from_json(bad), tsy::ValueError) << bad.dump();
}

TEST(CropWindowJson, CropIsASliceAndPasteLaysItBack) {
    cv::Mat plate(6, 8, CV_8UC1);
    // Each byte holds its own index, row * 8 + column, so a misplaced pixel shows up as a wrong
    // value. Row 1, column 2 holds 10.
    for (int i = 0; i < 48; ++i) plate.data[i] = static_cast<uchar>(i);
    const cw::CropWindow w{2, 1, 4, 3};
    const cv::Mat cut = w.crop(plate);
    ASSERT_EQ(cut.size(), cv::Size(3, 3));
    EXPECT_EQ(cut.at<uchar>(0, 0), plate.at<uchar>(1, 2));
    EXPECT_EQ(cut.data, plate.ptr<uchar>(1) + 2);  // a view, nothing copied
    const cv::Mat back = w.paste(cut, 6, 8);
    EXPECT_EQ(back.at<uchar>(3, 4), plate.at<uchar>(3, 4));
    EXPECT_EQ(back.at<uchar>(0, 0), 0);
    // The 3 x 3 cut holds the values 10 to 28, none of them zero, so the nine nonzero pixels are
    // exactly the pasted ones.
    EXPECT_EQ(cv::countNonZero(back), 9);
    // A window past the plate's edge: the slice stops at the edge, the paste leaves it out.
    const cw::CropWindow over{6, 4, 9, 7};
    // Columns 6 to 9 and rows 4 to 7 are asked for, but the plate ends at column 7 and row 5,
    // which leaves 2 x 2.
    EXPECT_EQ(over.crop(plate).size(), cv::Size(2, 2));
    EXPECT_EQ(cv::countNonZero(over.paste(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 6, 8)), 4);
    // The window is 3 x 3 and this cut has only 2 rows, so the paste refuses it instead of
    // resizing.
    EXPECT_THROW(w.paste(cv::Mat(2, 3, CV_8UC1), 6, 8), tsy::ValueError);
}

}  // namespace crop_window_json_test
