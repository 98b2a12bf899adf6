// The area shrinks of a picture to several sizes against the image library's area resize.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/image/area_resize.h"

namespace tsy::area_resize {
namespace {

// The sizes the foreground estimate asks of a picture: w^t by h^t for t in steps to 1.
std::vector<cv::Size> estimate_sizes(cv::Size s) {
    std::vector<cv::Size> out;
    const int levels = std::max(1, static_cast<int>(std::ceil(std::log2(std::max(s.width, s.height)))));
    for (int i = 0; i <= levels; ++i) {
        const double t = static_cast<double>(i) / levels;
        out.emplace_back(std::max(1, static_cast<int>(std::lround(std::pow(s.width, t)))),
                         std::max(1, static_cast<int>(std::lround(std::pow(s.height, t)))));
    }
    return out;
}

std::string text(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    return true;
}

TEST(AreaShrinks, EverySizeHasTheLibrarysBytes) {
    struct Case {
        cv::Size from;
        std::vector<cv::Size> extra;  // beside the estimate's own sizes
    };
    // Odd sizes, one-pixel rows and columns, whole factors (the library's other road), an
    // enlargement in one direction, one direction kept and sizes nearly the picture's.
    const std::vector<Case> cases = {
        {{1, 1}, {}},
        {{2, 1}, {{1, 1}}},
        {{1, 7}, {{1, 3}, {1, 6}}},
        {{5, 3}, {{2, 3}, {4, 2}, {7, 2}}},
        {{17, 9}, {{8, 4}, {16, 8}, {17, 5}, {3, 9}}},
        {{64, 64}, {{32, 32}, {16, 8}, {63, 63}, {21, 43}}},
        {{97, 61}, {{48, 30}, {96, 60}, {1, 61}, {97, 1}}},
        {{640, 401}, {{320, 200}, {427, 172}, {639, 400}}},
        {{1001, 563}, {{500, 281}, {667, 241}}},
        {{333, 1000}, {{111, 500}, {222, 429}}},
    };
    cv::RNG rng(17);
    for (const Case& c : cases) {
        for (int cn = 1; cn <= 4; ++cn) {
            // A window of a larger picture, as the estimate's subject window is: its rows
            // do not follow one another in memory.
            cv::Mat whole(c.from.height + 3, c.from.width + 5, CV_32FC(cn));
            rng.fill(whole, cv::RNG::UNIFORM, -2.0, 3.0);
            const cv::Mat full = whole(cv::Rect(2, 1, c.from.width, c.from.height));
            std::vector<cv::Size> sizes = estimate_sizes(c.from);
            sizes.insert(sizes.end(), c.extra.begin(), c.extra.end());
            const std::vector<cv::Mat> got = shrinks(full, sizes);
            ASSERT_EQ(got.size(), sizes.size());
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                cv::Mat want;
                cv::resize(full, want, sizes[i], 0, 0, cv::INTER_AREA);
                EXPECT_TRUE(same_bytes(got[i], want))
                    << text(c.from) << " in " << cn << " channels to " << text(sizes[i]);
            }
        }
    }
}

TEST(AreaShrinks, APictureOfOtherValuesOrDepthsHasTheLibrarysBytes) {
    // Constant and zero areas, values far apart in size, and depths the library makes its own way.
    cv::Mat flat(37, 45, CV_32FC3, cv::Scalar(0.25, 0.0, 1.0));
    cv::Mat wide(37, 45, CV_32F);
    cv::RNG rng(3);
    rng.fill(wide, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::pow(wide, 9.0, wide);
    wide.row(5).setTo(1e30);
    cv::Mat bytes(37, 45, CV_8UC3), doubles(37, 45, CV_64F);
    rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);
    rng.fill(doubles, cv::RNG::UNIFORM, 0.0, 1.0);
    for (const cv::Mat& full : {flat, wide, bytes, doubles}) {
        const std::vector<cv::Size> sizes = estimate_sizes(full.size());
        const std::vector<cv::Mat> got = shrinks(full, sizes);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            cv::Mat want;
            cv::resize(full, want, sizes[i], 0, 0, cv::INTER_AREA);
            EXPECT_TRUE(same_bytes(got[i], want)) << "type " << full.type() << " to " << text(sizes[i]);
        }
    }
}

TEST(AreaShrinks, TheSizeOfThePictureIsThePictureItself) {
    cv::Mat full(9, 12, CV_32FC3, cv::Scalar::all(0.5));
    const std::vector<cv::Mat> got = shrinks(full, {{3, 2}, {12, 9}});
    EXPECT_EQ(got[1].data, full.data);
    EXPECT_NE(got[0].data, full.data);
}

}  // namespace
}  // namespace tsy::area_resize
