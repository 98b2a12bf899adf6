// The despill settings, their preparation and the plate despill, and the Edge Fix work cache.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/despill/despill_params.h"
#include "backend/bordergrow/despill/despill_registry.h"

namespace tsy {
namespace despill_services_test {

using despill_apply::prepare_despill;
using json::loads;
using despill_params::parse_despill_params;

TEST(DespillParams, ReadFromNoneAMappingOrParsedSettings) {
    // Null settings are valid and mean a despill that is off, with a mix of 0.
    const auto none = parse_despill_params(Json(nullptr));
    EXPECT_FALSE(none.enabled);
    EXPECT_EQ(none.selected_mix(), 0.0);
    // The member "later" is one the parser does not know; it is there to follow what happens to
    // such members below.
    const Json block = loads(R"({"enabled": true, "mix": 0.4, "core_normals": true, "later": [1, 2]})");
    const auto p = parse_despill_params(block);
    EXPECT_EQ(p.selected_mix(), 0.4);
    EXPECT_TRUE(p.protect_params().core_normals);
    EXPECT_FALSE(p.protect_params().picked_colours);
    // Settings that are already parsed are accepted as well and keep their values, so a caller
    // need not know which form it holds.
    EXPECT_EQ(parse_despill_params(p).mix, 0.4);
    // Unknown keys are written back; the record form reads back to equal settings.
    const Json full = despill_params::despill_params_to_dict(p);
    EXPECT_EQ(full["later"], Json::array({1, 2}));
    // Writing, reading and writing again gives the same record, unknown members included.
    EXPECT_EQ(despill_params::despill_params_to_dict(parse_despill_params(full)), full);
    // The snapshot leaves the unknown member out, unlike the full record.
    EXPECT_FALSE(despill_params::artistic_snapshot(p).contains("later"));
    // Types are strict: 1 does not pass for true, nor a list for a mapping.
    for (const char* bad : {R"({"mix": "lots"})", R"({"screen": "red"})", R"({"enabled": 1})", "[1]"})
        EXPECT_THROW(parse_despill_params(loads(bad)), ValueError) << bad;
}

TEST(DespillApply, PreparedRecordAndKey) {
    const auto on = parse_despill_params(loads(R"({"enabled": true})"));
    const auto off = parse_despill_params(Json(nullptr));
    const auto a = prepare_despill(on, {.transfer = "srgb", .backend = "cpu"});
    EXPECT_EQ(a->stage, despill_registry::STAGE_PLATE);
    EXPECT_EQ(a->status, "ready");
    EXPECT_EQ(a->diagnostics["used_backend"], "cpu");
    EXPECT_EQ(a->fingerprint.size(), 32u);
    // Settings that are off still give a record, marked by its status, and not a null pointer.
    EXPECT_EQ(prepare_despill(off)->status, "disabled");
    // The key survives a trip through the record form, so settings read back from a record find
    // the work prepared before.
    EXPECT_EQ(despill_apply::despill_prepare_key(on, {.transfer = "srgb"}),
              despill_apply::despill_prepare_key(parse_despill_params(despill_params::despill_params_to_dict(on)),
                                                 {.transfer = "srgb"}));
    // The transfer is part of the key; without it, work prepared for srgb would be answered for
    // linear.
    EXPECT_NE(despill_apply::despill_prepare_key(on, {.transfer = "srgb"}),
              despill_apply::despill_prepare_key(on, {.transfer = "linear"}));
    EXPECT_THROW(prepare_despill(on, {.backend = "opencl"}), ValueError);
}

TEST(DespillApply, ScreenChannelLimitedToTheMeanOfTheOthersByMix) {
    const auto green = prepare_despill(parse_despill_params(loads(R"({"enabled": true})")));
    const auto blue = prepare_despill(parse_despill_params(loads(R"({"enabled": true, "screen": "blue"})")));
    cv::Mat rgb(1, 2, CV_32FC3);
    rgb.at<cv::Vec3f>(0, 0) = {0.2f, 0.9f, 0.4f};
    rgb.at<cv::Vec3f>(0, 1) = {0.2f, 0.1f, 0.4f};  // no spill: unchanged
    const cv::Mat before = rgb.clone();
    const cv::Mat full = despill_apply::apply_plate_despill(rgb, *green);
    // Green 0.9 is limited to the mean of red and blue, (0.2 + 0.4) / 2 = 0.3.
    EXPECT_NEAR(full.at<cv::Vec3f>(0, 0)[1], 0.3f, 1e-6);
    EXPECT_EQ(full.at<cv::Vec3f>(0, 1), rgb.at<cv::Vec3f>(0, 1));
    const cv::Mat half = despill_apply::apply_plate_despill(rgb, *green, {.mix = 0.5});
    // A mix of 0.5 goes half of the way: 0.9 - 0.5 * (0.9 - 0.3) = 0.6.
    EXPECT_NEAR(half.at<cv::Vec3f>(0, 0)[1], 0.6f, 1e-6);
    const cv::Mat blued = despill_apply::apply_plate_despill(rgb, *blue);
    // With a blue screen the second pixel has the spill: its blue 0.4 drops to (0.2 + 0.1) / 2 =
    // 0.15.
    EXPECT_NEAR(blued.at<cv::Vec3f>(0, 1)[2], 0.15f, 1e-6);
    EXPECT_EQ(cv::norm(rgb, before, cv::NORM_INF), 0.0);
    // A mix of 0 changes no value but still answers a new array, so the caller may write to it
    // without touching rgb.
    const cv::Mat none = despill_apply::apply_plate_despill(rgb, *green, {.mix = 0.0});
    EXPECT_NE(none.data, rgb.data);
    EXPECT_EQ(cv::norm(none, rgb, cv::NORM_INF), 0.0);
    // The alpha is 2 by 2 and the image 1 by 2; sizes that differ are refused.
    EXPECT_THROW(despill_apply::apply_plate_despill(rgb, *green, {.alpha = cv::Mat::zeros(2, 2, CV_32F)}),
                 ValueError);
}

TEST(EdgeExtendWorkCache, SlotsAnswerTheStoredObjectUnderAnEqualKey) {
    despill_cache::EdgeExtendWorkCache cache;
    const cv::Mat m(4, 4, CV_32F, cv::Scalar(1));
    cache.set_band_width(loads(R"(["linear", null, [0, 4, 0, 4]])"), m);
    // The stored key has 0 and this one 0.0; keys compare by value, so it is a hit. The pointer
    // check then shows that the pixels were shared and not copied.
    const auto hit = cache.get_band_width(loads(R"(["linear", null, [0.0, 4, 0, 4]])"));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->data, m.data);
    EXPECT_FALSE(cache.get_band_width(loads(R"(["srgb", null, [0, 4, 0, 4]])")));
    // The same key in another slot is a miss, since each slot keeps its own entries.
    EXPECT_FALSE(cache.get_alpha_work(loads(R"(["linear", null, [0, 4, 0, 4]])")));
    // An empty value can be stored too. The outer optional tells a hit from a miss, and the inner
    // any tells whether the hit holds something.
    cache.set_rim(Json::array({1}), std::any());
    const auto rim = cache.get_rim(Json::array({1}));
    ASSERT_TRUE(rim);
    EXPECT_FALSE(rim->has_value());  // a kept none
    cache.set_solver(Json::array({2}), {m, m, m});
    const auto prepared = prepare_despill(parse_despill_params(Json(nullptr)));
    cache.set_prepared(Json::array({3}), prepared);
    cache.extra.set("window", 5);

    // Dropping the frame clears the band width, rim and solver entries and the extra map, but
    // keeps the prepared despill, as the same pointer found below shows.
    cache.drop_frame();
    EXPECT_TRUE(cache.extra.empty());
    EXPECT_FALSE(cache.get_band_width(loads(R"(["linear", null, [0, 4, 0, 4]])")));
    EXPECT_FALSE(cache.get_rim(Json::array({1})));
    EXPECT_FALSE(cache.get_solver(Json::array({2})));
    EXPECT_EQ(cache.get_prepared(Json::array({3})), prepared);
}

TEST(EdgeExtendWorkCache, BudgetDropsTheOldestEntriesFirst) {
    // One matrix takes 100 * 100 * 4 = 40000 bytes, so the budget of 80000 holds two of the three
    // stored below.
    const std::size_t one = 100 * 100 * sizeof(float);
    despill_cache::EdgeExtendWorkCache cache(2 * one);
    for (int i = 0; i < 3; ++i) cache.set_despilled(Json::array({i}), cv::Mat(100, 100, CV_32F, cv::Scalar(i)));
    EXPECT_EQ(cache.kept_bytes(), 3 * one);
    // Storing alone does not trim: 120000 bytes are kept until this call, which drops entry 0 and
    // stops as soon as the total fits.
    cache._enforce_budget();
    EXPECT_EQ(cache.kept_bytes(), 2 * one);
    EXPECT_FALSE(cache.get_despilled(Json::array({0})));
    EXPECT_TRUE(cache.get_despilled(Json::array({2})));
}

}  // namespace despill_services_test
}  // namespace tsy
