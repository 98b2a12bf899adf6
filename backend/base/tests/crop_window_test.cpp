#include "backend/base/mattes/crop_window.h"

#include <array>
#include <optional>

#include <gtest/gtest.h>

namespace crop_window_test {

namespace cw = tsy::crop_window;
using Box = std::array<int, 4>;

TEST(CropWindow, BoxOfTheForeground) {
    struct Case {
        const char* what;
        cv::Mat mask;
        std::optional<Box> expected;
    };
    cv::Mat corner = cv::Mat::zeros(10, 20, CV_8U);
    corner.at<uchar>(0, 0) = 255;
    cv::Mat block = cv::Mat::zeros(100, 200, CV_8U);
    block(cv::Rect(50, 10, 100, 10)).setTo(255);
    cv::Mat low = cv::Mat::zeros(5, 5, CV_8U);
    low.at<uchar>(4, 3) = 1;
    cv::Mat floats = cv::Mat::zeros(6, 6, CV_32F);
    floats.at<float>(1, 2) = 0.4f;
    floats.at<float>(3, 4) = 0.9f;
    cv::Mat colour = cv::Mat::zeros(4, 4, CV_8UC3);
    colour.at<cv::Vec3b>(2, 1) = cv::Vec3b(0, 0, 9);
    const Case cases[] = {
        {"single corner pixel", corner, Box{0, 0, 0, 0}},
        {"block", block, Box{50, 10, 149, 19}},
        {"low nonzero value", low, Box{3, 4, 3, 4}},
        {"float above half", floats, Box{4, 3, 4, 3}},
        {"any channel", colour, Box{1, 2, 1, 2}},
        {"all zero", cv::Mat::zeros(8, 8, CV_8U), std::nullopt},
        {"empty", cv::Mat(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cw::mask_bbox(c.mask), c.expected) << c.what;
        EXPECT_EQ(cw::mask_has_foreground(c.mask), c.expected.has_value()) << c.what;
    }
}

TEST(CropWindow, BoxesOfAListKeyedByPosition) {
    cv::Mat a = cv::Mat::zeros(8, 8, CV_8U);
    a(cv::Rect(2, 3, 2, 1)).setTo(255);
    cv::Mat b = cv::Mat::zeros(8, 8, CV_8U);
    b.at<uchar>(7, 7) = 1;
    const std::map<std::size_t, Box> boxes = cw::boxes_from_masks({a, cv::Mat::zeros(8, 8, CV_8U), cv::Mat(), b});
    EXPECT_EQ(boxes, (std::map<std::size_t, Box>{{0, Box{2, 3, 3, 3}}, {3, Box{7, 7, 7, 7}}}));
    EXPECT_TRUE(cw::boxes_from_masks({}).empty());
}

}  // namespace crop_window_test
