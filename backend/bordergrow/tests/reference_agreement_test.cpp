// The fast core grouping and body colour fields against their straightforward forms on a
// procedural full-HD frame.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/rebuild/core_groups.h"
#include "backend/bordergrow/rebuild/group_field.h"
#include "backend/bordergrow/reference/reference.h"

namespace tsy::bordergrow {
namespace reference_agreement_test {

// Both have the same size: plate is three-channel float32, alpha single-channel float32.
struct Frame {
    cv::Mat plate, alpha;
};

// Bands of five materials with a gradient and grain, under an elliptical subject whose
// edge is a soft ramp about twelve pixels wide.
Frame procedural_1080p() {
    const int h = 1080, w = 1920;
    Frame f{cv::Mat(h, w, CV_32FC3), cv::Mat(h, w, CV_32F)};
    const cv::Vec3f materials[5] = {{0.62f, 0.35f, 0.22f}, {0.15f, 0.3f, 0.55f}, {0.8f, 0.78f, 0.7f},
                                    {0.2f, 0.45f, 0.18f}, {0.05f, 0.05f, 0.07f}};
    cv::Mat grain(h, w, CV_32FC3);
    // The fixed seed gives the same grain on each run, so a failure can be repeated.
    cv::RNG(2024).fill(grain, cv::RNG::NORMAL, 0.0, 0.015);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Bands are 300 pixels wide and slant one pixel left every three rows. Materials recur
            // across the frame: at y = 0, x = 1500 gives 5 % 5 = 0, the first one again.
            const int band = ((x + y / 3) / 300) % 5;
            const float shade = 0.85f + 0.3f * static_cast<float>(y) / h;
            f.plate.at<cv::Vec3f>(y, x) = materials[band] * shade + grain.at<cv::Vec3f>(y, x);
            const double ex = (x - 960.0) / 700.0, ey = (y - 540.0) / 420.0;
            const double r = std::sqrt(ex * ex + ey * ey);
            // r is 1 on the ellipse, where alpha reaches 0. The factor 35 makes alpha solid once r
            // falls to 1 - 1/35, which is 12 pixels inside at the top and bottom and 20 at the
            // left and right.
            f.alpha.at<float>(y, x) = static_cast<float>(std::clamp((1.0 - r) * 420.0 / 12.0, 0.0, 1.0));
        }
    }
    return f;
}

TEST(ReferenceAgreement, FullHdGroupsAndFields) {
    const Frame f = procedural_1080p();
    for (const char* transfer : {"linear", "srgb"}) {
        const auto fast = core_groups(f.plate, f.alpha, {.transfer = transfer});
        const auto ref = reference::core_groups(f.plate, f.alpha, {.transfer = transfer});
        ASSERT_TRUE(fast && ref);
        // At least three groups are required, so that agreement on a trivial palette does not
        // pass.
        ASSERT_GE(fast->palette.rows, 3);
        // NORM_INF is the largest absolute difference, so 0.0 demands identical values and the
        // same group order.
        EXPECT_EQ(cv::norm(fast->palette, ref->palette, cv::NORM_INF), 0.0) << transfer;
        ASSERT_EQ(fast->masks.size(), ref->masks.size());
        for (size_t g = 0; g < fast->masks.size(); ++g)
            EXPECT_EQ(cv::norm(fast->masks[g], ref->masks[g], cv::NORM_INF), 0.0) << transfer << " " << g;
    }
    const auto groups = core_groups(f.plate, f.alpha);
    ASSERT_TRUE(groups);
    cv::Mat band;
    // Comparisons yield 0 or 255; the division below turns the soft edge into a 0/1 mask.
    cv::bitwise_and(f.alpha > 0.0f, f.alpha < 0.99f, band);
    band /= 255;
    const cv::Mat fast = body_colour_fields(f.plate, groups->masks, 6.0, band).host;
    const cv::Mat ref = reference::body_colour_fields(f.plate, groups->masks, 6.0, band);
    ASSERT_EQ(fast.size(), ref.size());
    // Guards against both forms agreeing on a nearly empty result.
    EXPECT_GT(fast.cols, 10000);
    // Unlike the groups, the fields may differ slightly, by less than 1e-4 at the worst element.
    EXPECT_LT(cv::norm(fast, ref, cv::NORM_INF), 1e-4);
}

}  // namespace reference_agreement_test
}  // namespace tsy::bordergrow
