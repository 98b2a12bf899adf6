// The squeeze step's memo entries and the soft slice it hands its window to.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <memory>

#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/squeeze/edge_soft_slice.h"
#include "backend/bordergrow/squeeze/squeeze_cache.h"

namespace tsy::bordergrow {
namespace squeeze_cache_test {

using despill_cache::WorkMap;

// A vertical edge: empty on the left, a 12-pixel ramp, solid on the right.
struct Edge {
    cv::Mat alpha = cv::Mat::zeros(8, 24, CV_32F);
    cv::Mat plate;
    Edge() {
        for (int c = 4; c < 24; ++c) alpha.col(c).setTo(std::min((c - 3) / 12.0, 1.0));
        plate = cv::Mat(alpha.size(), CV_32FC3, cv::Scalar(0.1, 0.2, 0.3));
        plate.colRange(10, 24).setTo(cv::Scalar(0.8, 0.6, 0.4));
    }
};

SqueezeBlurOptions blur_options(Window window, ArrayModule xp = nullptr, Json fill = nullptr,
                                std::string transfer = "linear") {
    return {.window = window, .transfer = std::move(transfer), .fill_key = std::move(fill), .xp = std::move(xp)};
}

TEST(SqueezeGeometry, OneFieldCachePerWindowAndModule) {
    WorkMap extra;
    const Window w1{0, 8, 0, 24}, w2{0, 8, 1, 24};
    auto device = std::make_shared<testing::FakeDevice>();
    const auto first = _squeeze_geometry(extra, w1, nullptr);
    EXPECT_EQ(_squeeze_geometry(extra, w1, nullptr), first);
    const auto other = _squeeze_geometry(extra, w2, nullptr);
    EXPECT_NE(other, first);
    EXPECT_NE(_squeeze_geometry(extra, w1, nullptr), first);  // one slot, no history
    const auto host = _squeeze_geometry(extra, w1, nullptr);
    EXPECT_NE(_squeeze_geometry(extra, w1, device), host);
}

TEST(SqueezeBlur, KeptPerWindowTransferFillKeyAndModule) {
    const Edge e;
    WorkMap extra;
    extra.set("profile", Json{{"despill", 1.5}});
    const Window w{0, 8, 0, 24};
    const cv::Mat first = _squeeze_blur(extra, e.plate, e.alpha, blur_options(w));
    EXPECT_EQ(extra.at<Json>("profile")["built"], " blur");
    EXPECT_EQ(_squeeze_blur(extra, e.plate, e.alpha, blur_options(w)).data, first.data);  // a hit
    EXPECT_EQ(extra.at<Json>("profile")["built"], " blur");
    const auto cache = _squeeze_geometry(extra, w, nullptr);

    // Another fill key rebuilds the reading and keeps the field cache.
    const cv::Mat filled = _squeeze_blur(extra, e.plate, e.alpha, blur_options(w, nullptr, Json::array({1, 2})));
    EXPECT_NE(filled.data, first.data);
    EXPECT_EQ(_squeeze_geometry(extra, w, nullptr), cache);
    EXPECT_EQ(extra.at<Json>("profile")["built"], " blur blur");

    // Another module rebuilds both.
    auto device = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(device);
    _squeeze_blur(extra, e.plate, e.alpha, blur_options(w, device, Json::array({1, 2})));
    EXPECT_EQ(extra.at<Json>("profile")["built"], " blur blur blur");
    EXPECT_NE(extra.at<GeometryEntry>("squeeze_geometry").cache, cache);

    // An equal key whose numbers differ in kind only is a hit; a mapping without a
    // profile records nothing.
    WorkMap bare;
    const cv::Mat srgb = _squeeze_blur(bare, e.plate, e.alpha, blur_options(w, nullptr, nullptr, "srgb"));
    EXPECT_EQ(bare.at<BlurEntry>("squeeze_blur").key,
              Json::array({Json::array({0, 8, 0, 24}), "srgb", nullptr, edge_extend_gpu::HOST_MODULE_NAME}));
    bare.at<BlurEntry>("squeeze_blur").key[0] = Json::array({0.0, 8.0, 0, 24});
    EXPECT_EQ(_squeeze_blur(bare, e.plate, e.alpha, blur_options(w, nullptr, nullptr, "srgb")).data, srgb.data);
    EXPECT_FALSE(bare.contains("profile"));
}

TEST(EdgeSoftSlice, WindowWithoutBothSidesComesBackUnchanged) {
    Edge e;
    cv::Mat full = e.alpha.clone();
    full.col(0).setTo(0.2);
    full.colRange(1, 4).setTo(0.2);
    cv::Mat fg(full.size(), CV_32FC3);
    cv::randu(fg, 0.0, 1.0);
    const auto [colour, matte] = edge_soft_slice::squeeze(fg, full, e.plate, {.hard = -1.0, .soft = -1.0});
    EXPECT_EQ(cv::norm(colour, fg, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(matte, full, cv::NORM_INF), 0.0);
    EXPECT_NE(colour.data, fg.data);
}

TEST(EdgeSoftSlice, HardDialMovesColourOnlySoftDialAlsoTheMatte) {
    const Edge e;
    cv::Mat fg(e.alpha.size(), CV_32FC3);
    cv::randu(fg, 0.0, 1.0);
    WorkMap keep;
    // An edge blur below soft_from everywhere: only the hard dial counts.
    keep.set("blur", cv::Mat(e.alpha.size(), CV_32F, cv::Scalar(12.0)));
    const auto [hard_colour, hard_matte] =
        edge_soft_slice::squeeze(fg, e.alpha, e.plate, {.hard = -0.8, .soft = 0.0, .soft_from = 20.0, .keep = &keep});
    EXPECT_EQ(cv::norm(hard_matte, e.alpha, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(hard_colour, fg, cv::NORM_INF), 0.0);
    const auto [soft_only_colour, soft_only_matte] =
        edge_soft_slice::squeeze(fg, e.alpha, e.plate, {.hard = 0.0, .soft = -0.8, .soft_from = 20.0, .keep = &keep});
    EXPECT_EQ(cv::norm(soft_only_colour, fg, cv::NORM_INF), 0.0);  // no soft edge to move
    EXPECT_EQ(cv::norm(soft_only_matte, e.alpha, cv::NORM_INF), 0.0);

    // A blur at or above soft_from everywhere: the soft dial moves the matte, never
    // growing its support.
    keep.set("blur", cv::Mat(e.alpha.size(), CV_32F, cv::Scalar(12.0)));
    const auto [soft_colour, soft_matte] =
        edge_soft_slice::squeeze(fg, e.alpha, e.plate, {.hard = 0.0, .soft = -0.8, .soft_from = 4.0, .keep = &keep});
    EXPECT_GT(cv::norm(soft_colour, fg, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(soft_matte, e.alpha, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::countNonZero((soft_matte > 0) & (e.alpha <= 0)), 0);
    EXPECT_EQ(cv::countNonZero(soft_matte > e.alpha), 0);
}

}  // namespace squeeze_cache_test
}  // namespace tsy::bordergrow
