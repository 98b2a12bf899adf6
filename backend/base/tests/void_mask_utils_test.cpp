#include "backend/base/mattes/void_mask_utils.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace void_mask_utils_test {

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

}  // namespace void_mask_utils_test
