// Laying a straight foreground over a background in linear light.
#include "backend/bordergrow/image/foreground_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"

namespace foreground_estimation_test {

namespace fe = tsy::foreground_estimation;
using tsy::ValueError;

double max_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(CompositeOver, MixesInLinearLight) {
    const cv::Mat fg(1, 1, CV_32FC3, cv::Scalar(1.0, 0.5, 0.0));
    const cv::Mat half(1, 1, CV_32F, cv::Scalar(0.5));
    const cv::Mat out = fe::composite_over(fg, half, cv::Vec3d(0, 0, 1), "srgb");
    ASSERT_EQ(out.type(), CV_32FC3);
    auto srgb_to_lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    auto lin_to_srgb = [](double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    const double want[3] = {lin_to_srgb(0.5), lin_to_srgb(0.5 * srgb_to_lin(0.5)), lin_to_srgb(0.5)};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[k], want[k], 1e-6) << k;
    // In linear light the mix is the plain weighted sum.
    const cv::Mat lin = fe::composite_over(fg, half, cv::Vec3d(0, 0, 1), "linear");
    EXPECT_EQ(lin.at<cv::Vec3f>(0, 0), cv::Vec3f(0.5f, 0.25f, 0.5f));
}

TEST(CompositeOver, ColourAndImageBackgroundsAgreeAndPixelsStandAlone) {
    cv::Mat fg(9, 7, CV_32FC4), alpha(9, 7, CV_64F), bg(9, 7, CV_32FC3);
    cv::randu(fg, -0.1, 1.1);
    cv::randu(alpha, 0.0, 1.0);
    const cv::Vec3d card(0.2, 0.5019607843137255, 0.9);
    const cv::Mat flat(9, 7, CV_32FC3, cv::Scalar(card[0], card[1], card[2]));
    for (const char* transfer : {"srgb", "linear"}) {
        const cv::Mat by_colour = fe::composite_over(fg, alpha, card, transfer);
        EXPECT_EQ(max_diff(by_colour, fe::composite_over(fg, alpha, flat, transfer)), 0.0) << transfer;
        // A window of the frame composited on its own gives the frame's values there.
        const cv::Rect win(2, 3, 4, 5);
        EXPECT_EQ(max_diff(fe::composite_over(fg(win).clone(), alpha(win).clone(), flat(win).clone(), transfer),
                           by_colour(win)),
                  0.0)
            << transfer;
    }
    // Alpha 1 gives the foreground (its first three channels), alpha 0 the background.
    cv::randu(bg, 0.0, 1.0);
    const cv::Mat ones(9, 7, CV_32F, cv::Scalar(1)), zeros(9, 7, CV_32F, cv::Scalar(0));
    cv::Mat fg3;
    cv::cvtColor(fg, fg3, cv::COLOR_BGRA2BGR);
    EXPECT_LT(max_diff(fe::composite_over(fg, ones, bg, "srgb"), fg3), 1e-6);
    EXPECT_LT(max_diff(fe::composite_over(fg, zeros, bg, "srgb"), bg), 1e-6);
}

TEST(CompositeOver, RefusesWhatDoesNotFit) {
    const cv::Mat fg(4, 5, CV_32FC3, cv::Scalar::all(0.5));
    const cv::Mat alpha(4, 5, CV_32F, cv::Scalar(0.5));
    EXPECT_THROW(fe::composite_over(fg, cv::Mat(5, 4, CV_32F), cv::Vec3d(), "srgb"), ValueError);
    EXPECT_THROW(fe::composite_over(fg, alpha, cv::Mat(4, 4, CV_32FC3), "srgb"), ValueError);
    EXPECT_THROW(fe::composite_over(fg, alpha, cv::Mat(4, 5, CV_32FC4), "srgb"), ValueError);
    EXPECT_THROW(fe::composite_over(cv::Mat(4, 5, CV_32FC2), alpha, cv::Vec3d(), "srgb"), ValueError);
    EXPECT_THROW(fe::composite_over(fg, alpha, cv::Vec3d(), "rec709"), ValueError);
    const cv::Mat empty = fe::composite_over(cv::Mat(0, 5, CV_32FC3), cv::Mat(0, 5, CV_32F), cv::Vec3d(), "srgb");
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 5);
}

}  // namespace foreground_estimation_test

namespace tsy::foreground_estimation {
namespace {

// A vertical soft edge of a red subject over a green backdrop, in linear light.
struct SoftEdge {
    cv::Mat alpha = cv::Mat(12, 20, CV_32F);
    cv::Mat image = cv::Mat(12, 20, CV_32FC3);
    const cv::Vec3f fg{0.8f, 0.3f, 0.2f}, bg{0.1f, 0.6f, 0.2f};
    SoftEdge() {
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 20; ++x) {
                const float a = std::clamp((x - 5) / 10.0f, 0.0f, 1.0f);
                alpha.at<float>(y, x) = a;
                image.at<cv::Vec3f>(y, x) = a * fg + (1 - a) * bg;
            }
    }
};

TEST(EstimateForeground, BothEstimatorsRecoverTheSubjectAndReport) {
    const SoftEdge e;
    for (const char* method : {"ml", "cg"}) {
        Json report = Json::object();
        const auto [f, b] = estimate_foreground(
            e.image, e.alpha, {.method = std::string(method), .return_background = true, .report = &report});
        EXPECT_EQ(report["method"], method);
        EXPECT_EQ(report["device"], "cpu");
        EXPECT_GT(report["iterations"].get<int>(), 0);
        ASSERT_EQ(f.type(), CV_32FC3);
        ASSERT_EQ(b.size(), e.image.size());
        double err = 0;
        int n = 0;
        for (int y = 0; y < 12; ++y)
            for (int x = 8; x < 20; ++x, ++n) err += cv::norm(f.at<cv::Vec3f>(y, x) - e.fg);
        EXPECT_LT(err / n, 0.05) << method;
    }
    EXPECT_EQ(best_method(), "ml");
    EXPECT_THROW(estimate_foreground(e.image, e.alpha, {.method = std::string("magic")}), ValueError);
    EXPECT_THROW(estimate_foreground(e.image, e.alpha, {.regularization = 0.0}), ValueError);
    EXPECT_TRUE(estimate_foreground(e.image, e.alpha).second.empty());
}

// The sweep over the cores, band by band, gives the raster sweep's values exactly, on
// pictures smaller and larger than a tile, of sizes no tile divides, over several sweeps in
// a row (each reading what the one before left), and however many threads the image
// library runs: fewer lanes than bands, one lane per band, and more lanes than bands.
TEST(EstimateForeground, TheSweepOnTheCoresGivesTheRasterValues) {
    const cv::Size sizes[] = {{5, 3}, {300, 250}, {1001, 67}, {70, 1003}, {517, 389}};
    const int thread_counts[] = {1, 2, 3, 8, 40};
    const int threads_before = cv::getNumThreads();
    for (const int threads : thread_counts) {
        cv::setNumThreads(threads);
        unsigned seed = 3;
        for (const cv::Size size : sizes) {
            cv::RNG rng(seed++);
            cv::Mat img(size, CV_32FC3), a(size, CV_32F);
            rng.fill(img, cv::RNG::UNIFORM, 0.0, 1.2);
            rng.fill(a, cv::RNG::UNIFORM, -0.1, 1.1);
            cv::Mat f_raster(size, CV_32FC3, cv::Scalar::all(0.4)), b_raster = f_raster.clone();
            cv::Mat f_tiled = f_raster.clone(), b_tiled = f_raster.clone();
            for (int sweep = 0; sweep < 3; ++sweep) {
                detail::ml_sweep(img, a, f_raster, b_raster, 0.001f, false);
                detail::ml_sweep(img, a, f_tiled, b_tiled, 0.001f, true);
            }
            cv::Mat differ;
            cv::compare(f_raster.reshape(1), f_tiled.reshape(1), differ, cv::CMP_NE);
            EXPECT_EQ(cv::countNonZero(differ), 0) << size << " on " << threads << " threads";
            cv::compare(b_raster.reshape(1), b_tiled.reshape(1), differ, cv::CMP_NE);
            EXPECT_EQ(cv::countNonZero(differ), 0) << size << " on " << threads << " threads";
        }
    }
    cv::setNumThreads(threads_before);
}

// The sweep gives, pixel by pixel in raster order, the local solve of each channel on its
// own: the compositing equation's 2 x 2 system and the ties to the neighbours' current F
// and B, a neighbour off the picture being the pixel itself. On pictures one pixel wide
// and high and larger ones, with alphas beyond [0, 1], a NaN alpha and colours beyond the
// unit range, so that every channel of every pixel, and none beside it, is checked.
TEST(EstimateForeground, TheSweepSolvesEachChannelOfEachPixelInRasterOrder) {
    const auto one_channel_sweep = [](const cv::Mat& img, const cv::Mat& a, cv::Mat& f, cv::Mat& b, float reg) {
        const int h = img.rows, w = img.cols;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const float a0 = a.at<float>(y, x), a1 = 1.0f - a0;
                    float a00 = a0 * a0, a11 = a1 * a1;
                    const float a01 = a0 * a1;
                    const float v = img.at<cv::Vec3f>(y, x)[k];
                    float f_sum = a0 * v, b_sum = a1 * v;
                    const cv::Point around[] = {{x, std::max(y - 1, 0)}, {x, std::min(y + 1, h - 1)},
                                                {std::max(x - 1, 0), y}, {std::min(x + 1, w - 1), y}};
                    for (const cv::Point& n : around) {
                        const float da = reg + std::fabs(a0 - a.at<float>(n));
                        a00 += da;
                        a11 += da;
                        f_sum += da * f.at<cv::Vec3f>(n)[k];
                        b_sum += da * b.at<cv::Vec3f>(n)[k];
                    }
                    const float inv = 1.0f / (a00 * a11 - a01 * a01);
                    f.at<cv::Vec3f>(y, x)[k] = std::max(0.0f, inv * (a11 * f_sum - a01 * b_sum));
                    b.at<cv::Vec3f>(y, x)[k] = std::max(0.0f, inv * (a00 * b_sum - a01 * f_sum));
                }
    };
    const cv::Size sizes[] = {{1, 1}, {1, 7}, {9, 1}, {37, 23}};
    unsigned seed = 21;
    for (const cv::Size size : sizes) {
        cv::RNG rng(seed++);
        cv::Mat img(size, CV_32FC3), a(size, CV_32F), f(size, CV_32FC3), b(size, CV_32FC3);
        rng.fill(img, cv::RNG::UNIFORM, -0.2, 1.4);
        rng.fill(a, cv::RNG::UNIFORM, -0.2, 1.2);
        rng.fill(f, cv::RNG::UNIFORM, 0.0, 1.0);
        rng.fill(b, cv::RNG::UNIFORM, 0.0, 1.0);
        if (size.area() > 20) {
            a.at<float>(3, 4) = std::numeric_limits<float>::quiet_NaN();
            a.at<float>(5, 5) = 0.0f;
            a.at<float>(6, 6) = 1.0f;
        }
        cv::Mat f_expected = f.clone(), b_expected = b.clone();
        for (int sweep = 0; sweep < 2; ++sweep) {
            one_channel_sweep(img, a, f_expected, b_expected, 0.001f);
            detail::ml_sweep(img, a, f, b, 0.001f, false);
        }
        ASSERT_EQ(f.total() * f.elemSize(), f_expected.total() * f_expected.elemSize());
        EXPECT_EQ(std::memcmp(f.data, f_expected.data, f.total() * f.elemSize()), 0) << size;
        EXPECT_EQ(std::memcmp(b.data, b_expected.data, b.total() * b.elemSize()), 0) << size;
    }
}

// A picture of noise and the matte of a soft disc over it.
std::pair<cv::Mat, cv::Mat> soft_disc(cv::Size size, unsigned seed, cv::Point centre, int radius, double blur) {
    cv::RNG rng(seed);
    cv::Mat image(size, CV_32FC3), alpha = cv::Mat::zeros(size, CV_32F);
    rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::circle(alpha, centre, radius, cv::Scalar(1.0), cv::FILLED, cv::LINE_AA);
    cv::GaussianBlur(alpha, alpha, {0, 0}, blur);
    return {image, alpha};
}

// The whole "ml" estimate (its levels made side by side, its sweeps on the cores) gives
// the bytes of the one-thread estimate, whatever the number of threads.
TEST(EstimateForeground, TheEstimateOnTheCoresGivesTheOneThreadBytes) {
    const auto [image, alpha] = soft_disc({331, 287}, 11, {160, 140}, 90, 4.0);
    const int threads_before = cv::getNumThreads();
    const auto estimate = [&](int threads) {
        cv::setNumThreads(threads);
        return estimate_foreground(image, alpha, {.transfer = "srgb", .return_background = true});
    };
    const auto [f_one, b_one] = estimate(1);
    for (const int threads : {2, 3, 8, 40}) {
        const auto [f, b] = estimate(threads);
        cv::Mat differ;
        cv::compare(f_one.reshape(1), f.reshape(1), differ, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differ), 0) << "foreground on " << threads << " threads";
        cv::compare(b_one.reshape(1), b.reshape(1), differ, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differ), 0) << "background on " << threads << " threads";
    }
    cv::setNumThreads(threads_before);
}

// Left unencoded where the alpha is clear, the foreground gives every pixel that shows
// (alpha above 0, or NaN) the bytes of the whole encode, and a clear one (0, -0 or below
// 0) the solve's linear value. A matte that is not float32, or a linear picture, is
// encoded whole all the same.
TEST(EstimateForeground, AForegroundLeftUnencodedWhereClearShowsTheSameBytes) {
    const cv::Size size(97, 83);
    auto [image, alpha] = soft_disc(size, 5, {48, 40}, 25, 3.0);
    const float odd[] = {-0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1e-30f, 1.5f};
    for (int k = 0; k < 5; ++k) alpha.at<float>(3 + 7 * k, 2 + 5 * k) = odd[k];
    cv::Mat alpha8;
    alpha.convertTo(alpha8, CV_8U, 255.0);
    struct Case {
        const char* name;
        cv::Mat alpha;
        std::string transfer;
        bool clear_left;  // whether the clear pixels are left unencoded
    };
    const Case cases[] = {
        {"a float matte over an sRGB picture", alpha, "srgb", true},
        {"an 8-bit matte", alpha8, "srgb", false},
        {"a linear picture", alpha, "linear", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [whole, b_whole] = estimate_foreground(image, c.alpha, {.transfer = c.transfer});
        const auto [left, b_left] = estimate_foreground(image, c.alpha, {.transfer = c.transfer, .encode_clear = false});
        // The solve in linear light, unencoded.
        const auto [linear, b_linear] =
            estimate_foreground(tsy::color_utils::to_linear(image, c.transfer), c.alpha, {.transfer = "linear"});
        int clear = 0;
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const float a = c.alpha.type() == CV_32F ? c.alpha.at<float>(y, x) : c.alpha.at<uchar>(y, x);
                const bool is_clear = a <= 0.0f;
                clear += is_clear;
                const cv::Vec3f want = c.clear_left && is_clear ? linear.at<cv::Vec3f>(y, x) : whole.at<cv::Vec3f>(y, x);
                ASSERT_EQ(std::memcmp(&left.at<cv::Vec3f>(y, x), &want, sizeof want), 0) << y << ", " << x;
            }
        EXPECT_GT(clear, 0);
    }
}

TEST(UnmixWithBackground, TakesTheKnownBackgroundOut) {
    const SoftEdge e;
    const cv::Mat bg(e.image.size(), CV_32FC3, cv::Scalar(e.bg[0], e.bg[1], e.bg[2]));
    const cv::Mat f = unmix_with_background(e.image, e.alpha, bg);
    for (int x = 6; x < 20; ++x) EXPECT_LT(cv::norm(f.at<cv::Vec3f>(3, x) - e.fg), 1e-4) << x;
    EXPECT_EQ(f.at<cv::Vec3f>(3, 0), e.image.at<cv::Vec3f>(3, 0));  // empty: the picture
    EXPECT_THROW(unmix_with_background(e.image, e.alpha, cv::Mat(2, 2, CV_32FC3)), ValueError);
}

}  // namespace
}  // namespace tsy::foreground_estimation
