// Trimaps from masks: the options a load gives, the fixed band, and the adaptive band with
// its support sidecar and hint.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/tests/support.h"

namespace adaptive_trimap_test {

using tsy::Json;
namespace at = tsy::adaptive_trimap;
namespace lab = tsy::mematte_trimap;

cv::Mat square() {
    cv::Mat m = cv::Mat::zeros(60, 60, CV_8UC1);
    m(cv::Rect(20, 20, 20, 20)).setTo(255);
    return m;
}

int unknown(const cv::Mat& t) { return cv::countNonZero(t == lab::UNKNOWN); }

TEST(AdaptiveTrimap, OptionsFromTheLoadSetting) {
    EXPECT_FALSE(at::options_for_engine("mematte", std::nullopt).on);
    EXPECT_FALSE(at::options_for_engine("mematte", Json(nullptr)).on);
    EXPECT_TRUE(at::options_for_engine("mematte", Json(true)).on);
    EXPECT_FALSE(at::options_for_engine("mematte", Json(0)).on);
    const auto o = at::options_for_engine("mematte", Json{{"hint_scale", 3}, {"max_px", 30}});
    EXPECT_TRUE(o.on);
    EXPECT_EQ(o.hint_scale, 3.0);
    EXPECT_EQ(o.max_px, 30);
    EXPECT_FALSE(at::options_for_engine("mematte", Json{{"on", false}}).on);
    EXPECT_THROW(at::options_for_engine("mematte", Json("yes")), tsy::TypeError);
    EXPECT_THROW(at::options_for_engine("mematte", Json{{"max_px", -2}}), tsy::ValueError);
}

TEST(AdaptiveTrimap, FixedBandAndFallbacks) {
    const cv::Mat t = at::fixed_trimap(square(), 2, 3);
    EXPECT_EQ(t.at<uchar>(30, 30), lab::FOREGROUND);
    EXPECT_EQ(t.at<uchar>(30, 21), lab::UNKNOWN);
    EXPECT_EQ(t.at<uchar>(30, 17), lab::UNKNOWN);
    EXPECT_EQ(t.at<uchar>(30, 16), lab::BACKGROUND);
    const auto off = at::trimap_for_mask(square(), {.erode_px = 2, .dilate_px = 2});
    EXPECT_EQ(off.second, "Fixed fallback: adaptive trimap off");
    EXPECT_FALSE(off.first);
    const auto built = at::trimap_for_mask(square(), {.erode_px = 2, .dilate_px = 2, .build_fallback = true});
    ASSERT_TRUE(built.first);
    EXPECT_EQ(cv::norm(*built.first, at::fixed_trimap(square(), 2, 2), cv::NORM_INF), 0.0);
    const auto empty = at::trimap_for_mask(cv::Mat::zeros(60, 60, CV_8UC1),
                                           {.erode_px = 2, .dilate_px = 2, .options = {.on = true}});
    EXPECT_EQ(empty.second, "Fixed fallback: the mask holds no object");
}

// The definite foreground of each part of the object: a part the erosion would swallow
// keeps a core of its own, in proportion to its thickness; a part wide enough is eroded
// exactly as before; a speck is left to the matting; a part cut by the plate's border is
// not eroded from it.
TEST(AdaptiveTrimap, EveryPartKeepsADefiniteForegroundCore) {
    const cv::Mat disc_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(41, 41));
    auto disc = [](cv::Mat& m, cv::Point centre, int radius) { cv::circle(m, centre, radius, 255, cv::FILLED); };
    auto plain_erosion = [&](const cv::Mat& m) {
        cv::Mat out;
        cv::erode(m > 127, out, disc_kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
        return out;
    };
    // A figure 28 px wide beside a large one, and a speck, on a 240 x 160 plate.
    cv::Mat m = cv::Mat::zeros(160, 240, CV_8UC1);
    disc(m, {70, 80}, 50);
    disc(m, {180, 80}, 14);
    m.at<uchar>(10, 230) = 255;
    const cv::Mat t = at::fixed_trimap(m, 20, 20);
    const cv::Mat fg = t == lab::FOREGROUND;
    // The large disc: as the plain erosion makes it.
    const cv::Rect large(0, 0, 130, 160);
    EXPECT_EQ(cv::countNonZero(fg(large) != plain_erosion(m)(large)), 0);
    // The small figure: a core of about half its radius, never past the figure.
    const cv::Mat small_fg = fg(cv::Rect(150, 50, 61, 61));
    EXPECT_GT(cv::countNonZero(small_fg), 100);
    EXPECT_LT(cv::countNonZero(small_fg), 300);
    EXPECT_EQ(t.at<uchar>(80, 180), lab::FOREGROUND);
    EXPECT_EQ(t.at<uchar>(80, 180 + 10), lab::UNKNOWN);
    // The speck stays unknown.
    EXPECT_EQ(t.at<uchar>(10, 230), lab::UNKNOWN);
    // A thin part against the plate's border keeps that border side definite.
    cv::Mat edge = cv::Mat::zeros(100, 100, CV_8UC1);
    edge(cv::Rect(0, 40, 12, 20)).setTo(255);  // 12 px deep into the plate from its left border
    const cv::Mat te = at::fixed_trimap(edge, 20, 20);
    EXPECT_EQ(te.at<uchar>(50, 0), lab::FOREGROUND);
    EXPECT_EQ(te.at<uchar>(50, 11), lab::UNKNOWN);
    // A mask with only a small figure: the adaptive trimap keeps its core too.
    cv::Mat alone = cv::Mat::zeros(100, 100, CV_8UC1);
    disc(alone, {50, 50}, 14);
    const auto adaptive = at::trimap_for_mask(alone, {.erode_px = 20, .dilate_px = 20, .options = {.on = true}});
    ASSERT_TRUE(adaptive.first);
    EXPECT_EQ(adaptive.first->at<uchar>(50, 50), lab::FOREGROUND);
}

TEST(AdaptiveTrimap, SupportAndHintWidenTheBand) {
    tsy::testing::TempDir tmp{"adaptive-trimap"};
    const auto mask_path = tmp / "layer_1.1001.png";
    cv::imwrite(mask_path.string(), square());
    at::SupportReader reader;
    const at::TrimapRequest base{.mask_path = mask_path, .erode_px = 2, .dilate_px = 2, .options = {.on = true},
                                 .reader = &reader};
    const auto plain = at::trimap_for_mask(square(), base);
    EXPECT_EQ(plain.second, "Adaptive: band 2/2 px");

    tsy::testing::write_file(at::SupportReader::sidecar_path(mask_path), R"({"edge_px": 4.5})");
    at::SupportReader fresh;
    at::TrimapRequest with_support = base;
    with_support.reader = &fresh;
    const auto supported = at::trimap_for_mask(square(), with_support);
    EXPECT_EQ(supported.second, "Adaptive: band 5/5 px (support edge 4.5 px)");
    EXPECT_GT(unknown(*supported.first), unknown(*plain.first));
    // The reader keeps what it read: a changed sidecar is not read again.
    tsy::testing::write_file(at::SupportReader::sidecar_path(mask_path), R"({"edge_px": 9})");
    EXPECT_EQ(fresh.edge_px(mask_path), 4.5);

    cv::Mat hint = cv::Mat::zeros(60, 60, CV_8UC1);
    hint(cv::Rect(0, 0, 30, 60)).setTo(255);  // the left half
    cv::imwrite((tmp / "hint.png").string(), hint);
    at::TrimapRequest hinted = base;
    hinted.hint_path = tmp / "hint.png";
    const auto widened = at::trimap_for_mask(square(), hinted);
    EXPECT_EQ(widened.second, "Adaptive: band 2/2 px, widened to 4/4 px in the hint");
    EXPECT_EQ(widened.first->at<uchar>(30, 17), lab::UNKNOWN);   // left edge, widened
    EXPECT_EQ(widened.first->at<uchar>(30, 43), lab::BACKGROUND);  // right edge, as before
    // A hint of another size is ignored.
    cv::imwrite((tmp / "small.png").string(), cv::Mat(5, 5, CV_8UC1, cv::Scalar(255)));
    hinted.hint_path = tmp / "small.png";
    EXPECT_EQ(at::trimap_for_mask(square(), hinted).second, "Adaptive: band 2/2 px");
}

TEST(AdaptiveTrimap, GreyBandSeed) {
    tsy::testing::TempDir tmp{"grey-band-seed"};
    const auto mask_path = tmp / "layer_1.1001.png";
    at::SupportReader reader;
    // Off, or no object: the mask comes back as given.
    const auto off = at::grey_band_seed_for_mask(square(), mask_path, at::Options{}, &reader);
    EXPECT_EQ(off.second, "Unseeded: adaptive seed off");
    EXPECT_EQ(cv::countNonZero(off.first != square()), 0);
    const cv::Mat empty = cv::Mat::zeros(60, 60, CV_8UC1);
    EXPECT_EQ(at::grey_band_seed_for_mask(empty, mask_path, {.on = true}, &reader).second,
              "Unseeded: the mask holds no object");

    const auto seeded = at::grey_band_seed_for_mask(square(), std::nullopt, {.on = true}, &reader);
    EXPECT_EQ(seeded.second, "Seeded: grey band 6 px");
    EXPECT_EQ(seeded.first.at<std::uint8_t>(30, 30), 255);  // the object's middle stays certain
    EXPECT_EQ(seeded.first.at<std::uint8_t>(2, 2), 0);
    EXPECT_EQ(seeded.first.at<std::uint8_t>(20, 30), 128);  // the edge is grey
    const int grey = cv::countNonZero(seeded.first == 128);

    // The support sidecar sets the band, capped at max_px.
    tsy::testing::write_file(at::SupportReader::sidecar_path(mask_path), R"({"edge_px": 9.2})");
    const auto wide = at::grey_band_seed_for_mask(square(), mask_path, {.on = true}, &reader);
    EXPECT_EQ(wide.second, "Seeded: grey band 10 px (support edge 9.2 px)");
    EXPECT_GT(cv::countNonZero(wide.first == 128), grey);
    EXPECT_EQ(at::grey_band_seed_for_mask(square(), mask_path, {.on = true, .max_px = 3}, &reader).second,
              "Seeded: grey band 3 px (support edge 9.2 px)");
}

}  // namespace adaptive_trimap_test
