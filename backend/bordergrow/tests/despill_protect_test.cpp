// The despill's picked-colours and core-normals protections and the screen sample.
#include <gtest/gtest.h>

#include <vector>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/despill/despill_params.h"
#include "backend/bordergrow/despill/despill_protect_normals.h"
#include "backend/bordergrow/despill/despill_protect_picks.h"
#include "backend/bordergrow/despill/despill_sampling.h"

namespace tsy {
namespace despill_protect_test {

using namespace despill_protect_picks;

TEST(DespillPicks, KeysRadiiAndFingerprints) {
    // The two lists differ in member order and in 1 against 1.0; neither may change the key or the
    // fingerprint, or equal picks would miss stored work.
    const Json a = Json::array({Json{{"rgb", {0.5, 0.25, 1}}, {"spread", 0.1}}});
    const Json b = Json::array({Json{{"spread", 0.1}, {"rgb", {0.5, 0.25, 1.0}}}});
    EXPECT_TRUE(despill_cache::keys_equal(picks_key(a), picks_key(b)));
    EXPECT_EQ(picks_fingerprint(a), picks_fingerprint(b));
    EXPECT_NE(picks_fingerprint(a), picks_fingerprint(Json::array()));
    // A spread of 0 is raised to sqrt(3) / 255, about 0.0068, the distance between two colours
    // that differ by 1/255 in each channel.
    const std::vector<double> radii = pick_radii({{0, 0, 0}, {1, 1, 1}}, {0.2, 0.0});
    ASSERT_EQ(radii.size(), 2u);
    EXPECT_EQ(radii[0], 0.2);
    EXPECT_NEAR(radii[1], std::sqrt(3.0) / 255, 1e-12);  // never below one code value
    // Each pick needs its own spread: one colour with no spread is an error, not a default.
    EXPECT_THROW(pick_radii({{0, 0, 0}}, {}), ValueError);
    // In turn: two numbers for a colour, text among the numbers, text as the spread, and a value
    // that is not a list.
    for (const Json& bad : {Json::array({Json{{"rgb", {1, 2}}}}), Json::array({Json{{"rgb", {1, 2, "x"}}}}),
                            Json::array({Json{{"rgb", {1, 2, 3}}, {"spread", "wide"}}}), Json("picks")})
        EXPECT_THROW(picks_key(bad), ValueError) << bad.dump();
}

TEST(DespillPicks, ShareEasesFromTheRadiusToTwiceIt) {
    // One row of colours at distances 0, 0.1, 0.15 and 0.25 from the pick, radius 0.1.
    cv::Mat fg(1, 4, CV_32FC3);
    const float d[] = {0.f, 0.1f, 0.15f, 0.25f};
    // Just the red channel moves, so the distance from the pick is d[x] itself.
    for (int x = 0; x < 4; ++x) fg.at<cv::Vec3f>(0, x) = cv::Vec3f(0.5f + d[x], 0.5f, 0.5f);
    const cv::Mat alpha = cv::Mat::ones(1, 4, CV_32F) * 0.5;
    int calls = 0;
    const auto despill = [&](const cv::Mat& rgb) {
        ++calls;
        return cv::Mat(rgb * 0.5);
    };
    const PickShare share = picked_colours_share(fg, alpha, despill, {{0.5f, 0.5f, 0.5f}}, {0.1}, std::nullopt);
    EXPECT_EQ(calls, 1);
    EXPECT_FLOAT_EQ(share.keep.at<float>(0, 0), 1.f);
    EXPECT_NEAR(share.keep.at<float>(0, 1), 1.f, 1e-5);
    // The share falls from 1 at the radius 0.1 to 0 at twice that, 0.2; 0.15 lies halfway and
    // gives 0.5.
    EXPECT_NEAR(share.keep.at<float>(0, 2), 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(share.keep.at<float>(0, 3), 0.f);
    // Strength scales the share: 0 is the despill, 1 keeps the colour where the share is 1.
    const cv::Mat none = apply_edge_strength(fg, share, 0.0), full = apply_edge_strength(fg, share, 1.0);
    EXPECT_EQ(cv::norm(none, share.despilled, cv::NORM_INF), 0.0);
    EXPECT_EQ(full.at<cv::Vec3f>(0, 0), fg.at<cv::Vec3f>(0, 0));
    EXPECT_EQ(full.at<cv::Vec3f>(0, 3), share.despilled.at<cv::Vec3f>(0, 3));
    EXPECT_NE(full.data, share.despilled.data);
    // A solid group whose mean lies within the radius keeps its whole core.
    cv::Mat solid_alpha = cv::Mat::ones(1, 4, CV_32F);
    cv::Mat group = (cv::Mat_<uchar>(1, 4) << 1, 1, 1, 1);
    // The mean red of the row is 0.5 + (0 + 0.1 + 0.15 + 0.25) / 4 = 0.625, which is 0.025 from
    // the pick. Pixel 3 on its own is 0.15 away, past the radius, so its full share can come only
    // from the group.
    const PickShare grouped = picked_colours_share(fg, solid_alpha, despill, {{0.6f, 0.5f, 0.5f}}, {0.1},
                                                   std::vector<cv::Mat>{group});
    EXPECT_EQ(cv::countNonZero(grouped.keep == 1.f), 4);
}

TEST(DespillNormals, CoreColoursKeepTheirsAndCancelPasses) {
    const auto prepared = despill_apply::prepare_despill(despill_params::parse_despill_params(Json{{"enabled", true}}));
    // A core of olive colour, a rim pixel of the same olive and one of the screen's green.
    cv::Mat fg(1, 4, CV_32FC3), alpha = (cv::Mat_<float>(1, 4) << 1, 1, 0.5, 0.5);
    // Olive has green 0.6 above the mean 0.25 of its red and blue, so a despill that limits green
    // to that mean would change it. An unchanged rim pixel 2 therefore shows that the core's
    // colour protected it.
    fg.at<cv::Vec3f>(0, 0) = fg.at<cv::Vec3f>(0, 1) = fg.at<cv::Vec3f>(0, 2) = cv::Vec3f(0.3f, 0.6f, 0.2f);
    fg.at<cv::Vec3f>(0, 3) = cv::Vec3f(0.05f, 0.9f, 0.05f);
    const cv::Mat plain = despill_apply::apply_plate_despill(fg, *prepared, {.alpha = alpha});
    const cv::Mat got = despill_protect_normals::material_normal_despill(fg, alpha, fg, *prepared,
                                                                         despill_sampling::one_hot_screen("green"));
    EXPECT_EQ(got.at<cv::Vec3f>(0, 2), fg.at<cv::Vec3f>(0, 2));
    // The green pixel resembles no core colour, so it must get exactly what the plain despill
    // gives.
    EXPECT_EQ(got.at<cv::Vec3f>(0, 3), plain.at<cv::Vec3f>(0, 3));
    // Without a solid pixel the plain despill.
    const cv::Mat soft = despill_protect_normals::material_normal_despill(fg, alpha * 0.5, fg, *prepared, {0, 1, 0});
    EXPECT_EQ(cv::norm(soft, despill_apply::apply_plate_despill(fg, *prepared), cv::NORM_INF), 0.0);
    // The callback throws at its first call, and the error must come out with its type unchanged
    // so that a caller can tell a cancel from a failure.
    EXPECT_THROW(despill_protect_normals::material_normal_despill(
                     fg, alpha, fg, *prepared, {0, 1, 0}, {.check_cancel = [] { throw JobCancelledError("stop"); }}),
                 JobCancelledError);
}

TEST(DespillSampling, OneHotScreens) {
    EXPECT_EQ(despill_sampling::one_hot_screen("green"), cv::Vec3f(0, 1, 0));
    EXPECT_EQ(despill_sampling::one_hot_screen("blue"), cv::Vec3f(0, 0, 1));
    // Green and blue are the accepted screens here; another name is an error and does not fall
    // back to a default.
    EXPECT_THROW(despill_sampling::one_hot_screen("red"), ValueError);
    // The primary sample is read with the settings, and only an rgb of three numbers.
    const auto p = despill_params::parse_despill_params(Json{{"primary_sample", {{"rgb", {0.1, 0.8, 0.2}}}}});
    EXPECT_EQ(despill_apply::prepare_despill(p)->primary_sample, cv::Vec3f(0.1f, 0.8f, 0.2f));
    // With no settings the sample is an empty optional, which differs from a black sample.
    EXPECT_FALSE(despill_apply::prepare_despill(despill_params::parse_despill_params(nullptr))->primary_sample);
    // The colour's length is checked while the settings are parsed, before anything is prepared.
    EXPECT_THROW(despill_params::parse_despill_params(Json{{"primary_sample", {{"rgb", {0.1}}}}}), ValueError);
}

}  // namespace despill_protect_test
}  // namespace tsy
