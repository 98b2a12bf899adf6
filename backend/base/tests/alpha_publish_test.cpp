// Publishing an alpha frame: 16-bit at the plate's size, whole or not at all.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/tests/support.h"

namespace alpha_publish_test {

namespace ap = tsy::alpha_publish;

// Publishes small constant mattes, reads each PNG back unconverted and checks its depth, size and
// value. The cases share one path, so each publish has to replace the frame before it. The last
// case leaves 1234 there, which is the value the failing calls at the end must not disturb.
TEST(AlphaPublish, WritesSixteenBitsAtThePlate) {
    tsy::testing::TempDir tmp{"alpha-publish"};
    struct Case {
        cv::Mat alpha;
        std::uint16_t want;
    };
    // Float alpha is expected clamped to 0..1 and scaled by 65535, so 0.5 gives 32767.5, stored as
    // 32768. 8-bit 255 widens to 65535, and 16-bit values pass unchanged.
    const std::vector<Case> cases = {{cv::Mat(3, 4, CV_32F, cv::Scalar(0.5)), 32768},
                                     {cv::Mat(3, 4, CV_32F, cv::Scalar(7.0)), 65535},
                                     {cv::Mat(3, 4, CV_32F, cv::Scalar(-1.0)), 0},
                                     {cv::Mat(3, 4, CV_8UC1, cv::Scalar(255)), 65535},
                                     {cv::Mat(3, 4, CV_16UC1, cv::Scalar(1234)), 1234}};
    for (const Case& c : cases) {
        const std::string path = (tmp / "a.png").string();
        // The pair is height then width, the reverse of cv::Size.
        ASSERT_TRUE(ap::publish_alpha_frame(path, c.alpha, std::pair<int, int>(6, 8)));
        const cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), CV_16UC1);
        EXPECT_EQ(back.size(), cv::Size(8, 6));
        EXPECT_EQ(back.at<std::uint16_t>(2, 3), c.want);
    }
    // A failed write answers false and leaves the earlier frame.
    const std::string path = (tmp / "a.png").string();
    EXPECT_FALSE(ap::publish_alpha_frame(path, cv::Mat(), std::nullopt));
    EXPECT_FALSE(ap::publish_alpha_frame((tmp / "missing" / "a.png").string(), cv::Mat(2, 2, CV_32F), std::nullopt));
    EXPECT_EQ(cv::imread(path, cv::IMREAD_UNCHANGED).at<std::uint16_t>(0, 0), 1234);
    EXPECT_EQ(tsy::testing::names_in(tmp.path()), (std::vector<std::string>{"a.png"}));
}

}  // namespace alpha_publish_test
