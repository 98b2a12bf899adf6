/*
 * Checks mask handling on arrays small enough to work out by hand: saving to a file, reducing to
 * one plane, converting from matrices and JSON lists, removing specks and measuring a normalised
 * box. Most tests walk a table of cases and name the failing one in the message. Several compare
 * data pointers as well as values, because whether a result shares its input's pixels is part of
 * what they fix. Tests that depend on settings point the home folder and the environment at
 * temporary values first.
 */
#include "cli/maskserver/mask_arrays.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/diagnostics.h"

namespace mask_arrays_test {

namespace ms = tsy::maskserver;
namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

// Lists pixels row by row, the order in which plane() takes them. It reads bytes, so the matrix
// must be 8-bit with one channel; the caller asserts that first.
std::vector<int> bytes_of(const cv::Mat& m) {
    std::vector<int> out;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) out.push_back(m.at<uchar>(r, c));
    return out;
}

// Needs four values, since the iterator moves once for each of the 2 x 2 elements without checking
// for the end. The switch is needed because at<> must be used with the matrix's real element type.
cv::Mat plane(int type, std::initializer_list<double> values) {
    cv::Mat m(2, 2, type);
    auto it = values.begin();
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c, ++it) {
            switch (type) {
                case CV_8U: m.at<uchar>(r, c) = static_cast<uchar>(*it); break;
                case CV_32S: m.at<int>(r, c) = static_cast<int>(*it); break;
                case CV_32F: m.at<float>(r, c) = static_cast<float>(*it); break;
                default: m.at<double>(r, c) = *it;
            }
        }
    return m;
}

TEST(MaskArrays, BinaryMaskFileByElementType) {
    TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        ms::HostArray mask;
        double threshold;
        std::vector<int> expected;
    };
    // The comparison is strict: 0.5 at threshold 0.5 gives 0, while 0.5001 gives 255. NaN is never
    // greater, so it becomes background. Plain 8-bit data is written untouched, even when it holds
    // only 0 and 1; the same bytes marked as boolean become 0 and 255.
    const Case cases[] = {
        {"boolean diagonal", ms::HostArray::of_bool(plane(CV_8U, {1, 0, 0, 1})), 0.5, {255, 0, 0, 255}},
        {"float at the threshold", plane(CV_32F, {0.5, 0.5001, 0.0, 1.0}), 0.5, {0, 255, 0, 255}},
        {"float, threshold 0", plane(CV_32F, {0.0, 0.01, -0.5, 3.0}), 0.0, {0, 255, 0, 255}},
        {"NaN and negatives", plane(CV_64F, {nan, -1.0, 0.7, 0.2}), 0.5, {0, 0, 255, 0}},
        {"8-bit 0 and 1 stay", plane(CV_8U, {0, 1, 1, 0}), 0.5, {0, 1, 1, 0}},
        {"8-bit any value stays", plane(CV_8U, {0, 128, 255, 7}), 0.5, {0, 128, 255, 7}},
        {"32-bit integers are thresholded", plane(CV_32S, {0, 1, 1, 0}), 0.5, {0, 255, 255, 0}},
    };
    for (const auto& c : cases) {
        // All cases write the same file, so each result is read before the next case, and the
        // folder holds one name at the end.
        const fs::path out = dir / "mask.png";
        ms::save_binary_mask(c.mask, out, c.threshold);
        const cv::Mat back = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), CV_8UC1) << c.what;
        EXPECT_EQ(back.size(), cv::Size(2, 2)) << c.what;
        EXPECT_EQ(bytes_of(back), c.expected) << c.what;
    }
    // Written in place: nothing else appears in the folder.
    EXPECT_EQ(tsy::testing::names_in(dir.path()), std::vector<std::string>{"mask.png"});
}

TEST(MaskArrays, BinaryMaskFileFailures) {
    TempDir dir;
    const cv::Mat m = cv::Mat::zeros(3, 4, CV_8U);
    // A missing parent folder is an error and is not created on the way.
    EXPECT_THROW(ms::save_binary_mask(m, dir / "missing" / "mask.png"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_THROW(ms::save_binary_mask(m, dir / "mask.notanimage"), tsy::ValueError);
    // zeros() returns an expression, not a matrix. The explicit cv::Mat is needed because C++ will
    // not chain two user-defined conversions to reach the mask argument.
    EXPECT_THROW(ms::save_binary_mask(cv::Mat(cv::Mat::zeros(3, 4, CV_8UC3)), dir / "mask.png"), tsy::ValueError);
}

TEST(MaskArrays, PlaneOfAMaskArray) {
    const int s1145[] = {1, 1, 4, 5};
    const int s345[] = {3, 4, 5};
    const int s453[] = {4, 5, 3};
    const int s045[] = {0, 4, 5};
    cv::Mat stack(3, s345, CV_32F);
    // Each value spells its own position: plane 0, row 3, column 4 holds 34, and the same place in
    // plane 1 holds 134, so a wrong plane shows at once.
    for (int i = 0; i < 3; ++i)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 5; ++c) stack.at<float>(i, r, c) = static_cast<float>(i * 100 + r * 10 + c);
    cv::Mat trailing(3, s453, CV_8U, cv::Scalar(3));
    trailing.at<uchar>(0, 4, 2) = 9;
    cv::Mat channels(4, 5, CV_8UC3, cv::Scalar(1, 2, 3));
    struct Case {
        const char* what;
        cv::Mat input;
        std::vector<int> shape;
    };
    // Leading axes are removed by taking index 0 until two are left. Channels count as a last
    // axis, so a 4 x 5 matrix with three channels behaves like 4 x 5 x 3 and gives its first row
    // as a 5 x 3 plane.
    const Case cases[] = {
        {"1x1x4x5", cv::Mat(4, s1145, CV_8U, cv::Scalar(1)), {4, 5}},
        {"3x4x5 keeps plane 0", stack, {4, 5}},
        {"4x5x3 keeps its first row", trailing, {5, 3}},
        {"4x5 with three channels keeps its first row", channels, {5, 3}},
        {"4x5 as it is", cv::Mat::zeros(4, 5, CV_8U), {4, 5}},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::_mask_2d(c.input).shape(), c.shape) << c.what;

    const cv::Mat first = ms::_mask_2d(stack).values;
    EXPECT_EQ(first.at<float>(3, 4), 34.0f);
    EXPECT_EQ(first.data, stack.data);  // a view, not a copy
    EXPECT_EQ(ms::_mask_2d(trailing).values.at<uchar>(4, 2), 9);
    EXPECT_TRUE(ms::_mask_2d(ms::HostArray::of_bool(cv::Mat(4, s1145, CV_8U, cv::Scalar(1)))).boolean);
    // With a first axis of length 0 there is no plane to take, so this throws instead of returning
    // an empty one.
    EXPECT_THROW(ms::_mask_2d(cv::Mat(3, s045, CV_8U)), tsy::IndexError);
}

TEST(MaskArrays, HostArraysFromArraysAndLists) {
    const cv::Mat bytes = cv::Mat::zeros(3, 3, CV_8U);
    // A matrix is wrapped without copying, and 8-bit data is not assumed to be boolean.
    const ms::HostArray same = ms::_as_host_array(bytes);
    EXPECT_EQ(same.values.data, bytes.data);
    EXPECT_EQ(same.values.type(), CV_8U);
    EXPECT_FALSE(same.boolean);

    // For lists the elements decide the type: all true or false gives a boolean array stored as 0
    // and 1, whole numbers give 32-bit integers, and one fraction among them makes the whole array
    // double. Uneven rows or text throw.
    const ms::HostArray flags = ms::_as_host_array(Json::parse("[[true, false], [false, true]]"));
    EXPECT_TRUE(flags.boolean);
    EXPECT_EQ(flags.shape(), (std::vector<int>{2, 2}));
    EXPECT_EQ(flags.values.at<uchar>(1, 1), 1);
    const ms::HostArray ints = ms::_as_host_array(Json::parse("[[[0, 1, 2]]]"));
    EXPECT_EQ(ints.values.type(), CV_32S);
    EXPECT_EQ(ints.shape(), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(ms::_mask_2d(ints).values.at<int>(0, 2), 2);
    EXPECT_EQ(ms::_as_host_array(Json::parse("[[0.5, 1]]")).values.type(), CV_64F);
    EXPECT_THROW(ms::_as_host_array(Json::parse("[[1, 2], [3]]")), tsy::ValueError);
    EXPECT_THROW(ms::_as_host_array(Json::parse("[[1, \"a\"]]")), tsy::ValueError);
}

// A 12 x 12 mask with a 3 x 3 block and a lone pixel.
cv::Mat speckled() {
    cv::Mat m = cv::Mat::zeros(12, 12, CV_8U);
    m(cv::Rect(2, 2, 3, 3)).setTo(255);
    m.at<uchar>(9, 9) = 255;
    return m;
}

TEST(MaskArrays, DenoiseSwitch) {
    TempDir home;
    // The settings file is looked up in this folder, so the outcome does not depend on the
    // machine's real home.
    ScopedEnv home_env("TESSALY_HOME", home.path().string());
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> qc;
        bool on;
    };
    // A recognised word in the environment wins over the file, whatever its case or surrounding
    // spaces. Anything else, such as "" or "2", leaves the choice to the file. There a null, zero,
    // false or empty value switches denoising off, while a missing file, a missing key or broken
    // JSON leaves it on. So "2" alone is on, but "2" with a false in the file is off.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {" OFF ", std::nullopt, false},
        {"no", R"({"denoise": true})", false},
        {"0", std::nullopt, false},
        {"Yes", R"({"denoise": false})", true},
        {"true", R"({"denoise": false})", true},
        {std::nullopt, R"({"denoise": false})", false},
        {std::nullopt, R"({"denoise": null})", false},
        {std::nullopt, R"({"denoise": 0})", false},
        {std::nullopt, R"({"denoise": ""})", false},
        {std::nullopt, R"({"denoise": []})", false},
        {std::nullopt, R"({"denoise": {}})", false},
        {std::nullopt, R"({"denoise": true})", true},
        {std::nullopt, R"({"other": false})", true},
        {std::nullopt, "{not json", true},
        {"", R"({"denoise": false})", false},
        {"2", R"({"denoise": false})", false},
        {"2", std::nullopt, true},
    };
    const cv::Mat mask = speckled();
    for (const auto& c : cases) {
        ScopedEnv env(ms::DENOISE_ENV, c.env);
        std::error_code ec;
        // Removes the previous case's file. The error code form does not throw when there is none.
        fs::remove(home / ms::QC_MODE_FILENAME, ec);
        if (c.qc) tsy::testing::write_file(home / ms::QC_MODE_FILENAME, *c.qc);
        // One mask serves all cases, so denoising must leave its input alone. Switched off, it
        // returns the very same pixels; switched on, it returns a new matrix.
        const cv::Mat out = ms::_denoise_mask(mask);
        const std::string what = c.env.value_or("<unset>") + " / " + c.qc.value_or("<no file>");
        if (c.on) {
            EXPECT_NE(out.data, mask.data) << what;
            EXPECT_EQ(out.at<uchar>(9, 9), 0) << what;
        } else {
            EXPECT_EQ(out.data, mask.data) << what;
        }
    }
}

TEST(MaskArrays, DenoiseOpensTheMask) {
    TempDir home;
    ScopedEnv env({{"TESSALY_HOME", home.path().string()}, {ms::DENOISE_ENV, "on"}});
    const cv::Mat out = ms::_denoise_mask(speckled());
    // All nine pixels staying means the opening uses a full 3 x 3 square; a cross-shaped one would
    // lose the four corners and leave 5.
    EXPECT_EQ(cv::countNonZero(out), 9);  // the block stays whole, the lone pixel goes
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(2, 2, 3, 3))), 9);

    cv::Mat line = cv::Mat::zeros(10, 10, CV_8U);
    line(cv::Rect(1, 4, 8, 2)).setTo(255);  // two pixels wide
    EXPECT_EQ(cv::countNonZero(ms::_denoise_mask(line)), 0);

    cv::Mat spur = cv::Mat::zeros(12, 12, CV_8U);
    spur(cv::Rect(3, 3, 5, 5)).setTo(255);
    // This pixel touches the block's right side, but no 3 x 3 square inside the shape covers it,
    // so it goes while the block keeps its exact outline.
    spur.at<uchar>(5, 8) = 255;
    cv::Mat expected = cv::Mat::zeros(12, 12, CV_8U);
    expected(cv::Rect(3, 3, 5, 5)).setTo(255);
    EXPECT_EQ(cv::countNonZero(ms::_denoise_mask(spur) != expected), 0);

    // Outside the image is background: a full mask stays whole, a one-pixel border strip goes.
    const cv::Mat full(8, 8, CV_8U, cv::Scalar(255));
    // Erosion takes the outer ring and leaves 6 x 6 = 36 pixels; dilation then grows them back to
    // 64.
    EXPECT_EQ(cv::countNonZero(ms::_denoise_mask(full)), 64);
    cv::Mat strip = cv::Mat::zeros(8, 8, CV_8U);
    strip.col(0).setTo(255);
    EXPECT_EQ(cv::countNonZero(ms::_denoise_mask(strip)), 0);

    const cv::Mat zeros = cv::Mat::zeros(6, 6, CV_8U);
    // A mask without any set pixel comes back as the same matrix, with no work done.
    EXPECT_EQ(ms::_denoise_mask(zeros).data, zeros.data);
    const cv::Mat low(6, 6, CV_8U, cv::Scalar(100));  // opened, though its box is none
    // The two functions draw the line differently: 100 is nonzero, so the mask is opened, but it
    // is not above 128, so it has no box.
    EXPECT_NE(ms::_denoise_mask(low).data, low.data);
    EXPECT_FALSE(ms::_mask_norm_bbox(low).has_value());
}

TEST(MaskArrays, NormalisedBoxOfThePublishedMask) {
    using Box = std::array<double, 4>;
    cv::Mat one = cv::Mat::zeros(50, 100, CV_8U);
    one.at<uchar>(20, 10) = 255;
    cv::Mat edge = cv::Mat::zeros(50, 100, CV_8U);
    edge.at<uchar>(0, 0) = 129;
    edge.at<uchar>(49, 99) = 129;
    cv::Mat at128 = cv::Mat::zeros(4, 4, CV_8U);
    at128.at<uchar>(1, 1) = 128;
    const int s3[] = {2, 4, 4};
    struct Case {
        const char* what;
        cv::Mat mask;
        std::optional<Box> expected;
    };
    // The far edges lie one past the last pixel. In a 100 x 50 mask, the pixel at x 10, y 20 gives
    // 10/100, 20/50, 11/100 and 21/50. Two opposite corner pixels are enough for a box over the
    // whole frame. Masks with three axes or no rows give no box instead of an error.
    const Case cases[] = {
        {"one pixel", one, Box{0.1, 0.4, 0.11, 0.42}},
        {"full", cv::Mat(5, 7, CV_8U, cv::Scalar(255)), Box{0.0, 0.0, 1.0, 1.0}},
        {"corners just above 128", edge, Box{0.0, 0.0, 1.0, 1.0}},
        {"128 is background", at128, std::nullopt},
        {"all zero", cv::Mat::zeros(4, 4, CV_8U), std::nullopt},
        {"three axes", cv::Mat(3, s3, CV_8U, cv::Scalar(255)), std::nullopt},
        {"no rows", cv::Mat::zeros(0, 4, CV_8U), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::_mask_norm_bbox(c.mask), c.expected) << c.what;
}

}  // namespace mask_arrays_test
