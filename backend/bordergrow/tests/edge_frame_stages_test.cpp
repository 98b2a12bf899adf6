// The Edge Fix frame after its solve: edge blur and colour squeeze, change flags, the rim
// rebuild, the despill protections, the colour extension and the frame's output.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <any>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/edge_extend_gpu.h"
#include "backend/base/image/despill_apply.h"
#include "backend/base/image/despill_cache.h"
#include "backend/base/image/despill_protect_normals.h"
#include "backend/base/image/despill_protect_picks.h"
#include "backend/base/tests/fake_device.h"
#include "backend/bordergrow/body_colour_projection.h"
#include "backend/bordergrow/despill_protections.h"
#include "backend/bordergrow/edge_frame.h"

namespace tsy::bordergrow {
namespace edge_frame_stages_test {

using despill_cache::EdgeExtendWorkCache;
using despill_cache::keys_equal;

// A two-colour disc over a green backdrop: the top half of the body is red, the bottom
// half orange; solid within `radius`, a ramp of `ramp` pixels beyond.
struct Shot {
    cv::Mat alpha;
    cv::Mat plate;
    explicit Shot(int rows = 60, int cols = 80, double radius = 15, double ramp = 5) {
        const double cy = rows / 2.0, cx = cols / 2.0;
        alpha = cv::Mat(rows, cols, CV_32F);
        plate = cv::Mat(rows, cols, CV_32FC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double d = std::hypot(y - cy, x - cx);
                const float a = static_cast<float>(std::clamp((radius + ramp - d) / ramp, 0.0, 1.0));
                alpha.at<float>(y, x) = a;
                const cv::Vec3f body = y < cy ? cv::Vec3f(0.8f, 0.2f, 0.2f) : cv::Vec3f(0.9f, 0.5f, 0.1f);
                const cv::Vec3f screen(0.1f, 0.7f, 0.2f);
                plate.at<cv::Vec3f>(y, x) = a * body + (1 - a) * screen;
            }
    }
};

Json despill_block(const std::string& tag, double mix = 1.0) {
    return Json{{"enabled", true}, {"mix", mix}, {"tag", tag}};
}

Json picked_block(const std::string& tag, double strength = 1.0) {
    Json b = despill_block(tag);
    b["picked_colours"] = true;
    b["picks"] = Json::array({Json{{"rgb", {0.8, 0.2, 0.2}}, {"spread", 0.1}}});
    b["edge_strength"] = strength;
    return b;
}

std::string built(EdgeExtendWorkCache& cache) {
    const Json& p = cache.extra.at<Json>("profile");
    return p.contains("built") ? p["built"].get<std::string>() : std::string();
}

std::vector<std::string> laps(EdgeExtendWorkCache& cache) {
    std::vector<std::string> out;
    for (auto it = cache.extra.at<Json>("profile").begin(); it != cache.extra.at<Json>("profile").end(); ++it)
        if (it.key() != "built") out.push_back(it.key());
    return out;
}

double max_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

EdgeExtendOptions with_cache(EdgeExtendOptions o, EdgeExtendWorkCache& cache) {
    o.cache = &cache;
    return o;
}

TEST(EdgeFrameSqueeze, BlurAndSqueezeRunOnlyWhenAsked) {
    Shot shot;
    {
        // Default dials: no squeeze memo at all, and a stale blur map is gone.
        EdgeExtendWorkCache cache;
        cache.extra.set("edge_blur", EdgeBlurMemo{});
        const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_FALSE(cache.extra.contains("edge_blur"));
        EXPECT_FALSE(cache.extra.contains("squeeze_keep"));
        EXPECT_FALSE(cache.extra.contains("squeeze_geometry"));
        EXPECT_FALSE(cache.extra.contains("colour_slice_result"));
        EXPECT_EQ(a.data, cache.extra.at<cv::Mat>("alpha_out").data);
        const std::vector<std::string> expected = {"despill", "width", "matte", "solve", "slice",
                                                   "rebuild", "extend", "tail"};
        EXPECT_EQ(laps(cache), expected);
    }
    {
        // The blur alone: the map of the plain window matte, no squeeze.
        EdgeExtendWorkCache cache;
        cache.extra.set("want_edge_blur", true);
        process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_EQ(built(cache), " solve blur");
        const auto& memo = cache.extra.at<EdgeBlurMemo>("edge_blur");
        const cv::Mat& alpha_out = cache.extra.at<cv::Mat>("alpha_out");
        EXPECT_EQ(memo.matte.data, alpha_out(cv::Rect(memo.win.x0, memo.win.y0, memo.win.x1 - memo.win.x0,
                                                      memo.win.y1 - memo.win.y0))
                                       .data);
        EXPECT_EQ(memo.blur.size(), memo.matte.size());
        EXPECT_EQ(memo.blur.data, cache.extra.at<SqueezeKeep>("squeeze_keep").store->at<cv::Mat>("blur").data);
        EXPECT_FALSE(cache.extra.contains("colour_slice_result"));
    }
}

TEST(EdgeFrameSqueeze, RecordsAndKeepStoresFollowTheirKeys) {
    Shot shot;
    EdgeExtendWorkCache cache;
    const auto first = process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .cache = &cache});
    EXPECT_EQ(built(cache), " solve squeeze");
    // The hard dial alone needs no blur and leaves the matte as it is.
    EXPECT_FALSE(cache.extra.at<SqueezeKeep>("squeeze_keep").store->contains("blur"));
    EXPECT_EQ(first.second.data, cache.extra.at<cv::Mat>("alpha_out").data);
    const cv::Mat kept_colour = cache.extra.at<ColourSliceResult>("colour_slice_result").colour.clone();
    const auto keep_store = cache.extra.at<SqueezeKeep>("squeeze_keep").store;

    // Only soft_from changes: the record is reused, the window is written back anew.
    const auto second =
        process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .soft_from = 7.0, .cache = &cache});
    EXPECT_EQ(built(cache), "");
    EXPECT_EQ(max_diff(first.first, second.first), 0.0);
    EXPECT_NE(first.first.data, second.first.data);
    EXPECT_EQ(cache.extra.at<SqueezeKeep>("squeeze_keep").store, keep_store);
    EXPECT_EQ(max_diff(cache.extra.at<ColourSliceResult>("colour_slice_result").colour, kept_colour), 0.0);

    // A changed array module starts a new keep store but keeps the record.
    {
        edge_extend_gpu::ScopedDevice scope(std::make_shared<testing::FakeDevice>());
        process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .cache = &cache});
        EXPECT_EQ(built(cache), "");
        EXPECT_NE(cache.extra.at<SqueezeKeep>("squeeze_keep").store, keep_store);
    }
    // A new solve starts a new keep store and squeezes again.
    const auto before = cache.extra.at<SqueezeKeep>("squeeze_keep").store;
    process_edge_extend_frame(shot.plate, shot.alpha, {.regularization = 0.01, .edge_shift = -0.5, .cache = &cache});
    EXPECT_EQ(built(cache), " solve squeeze");
    EXPECT_NE(cache.extra.at<SqueezeKeep>("squeeze_keep").store, before);
}

TEST(EdgeFrameSqueeze, SoftDialBlursFirstAndDeliversACopy) {
    Shot shot;
    EdgeExtendWorkCache cache;
    const auto [fg, delivered] =
        process_edge_extend_frame(shot.plate, shot.alpha, {.soft_shift = -0.3, .cache = &cache});
    EXPECT_EQ(built(cache), " solve blur squeeze");
    EXPECT_TRUE(cache.extra.at<SqueezeKeep>("squeeze_keep").store->contains("blur"));
    const cv::Mat& alpha_out = cache.extra.at<cv::Mat>("alpha_out");
    EXPECT_NE(delivered.data, alpha_out.data);
    EXPECT_EQ(max_diff(alpha_out, shot.alpha), 0.0);  // the kept working matte is untouched
    const auto& record = cache.extra.at<ColourSliceResult>("colour_slice_result");
    const Window win = *cache.extra.at<WindowMemo>("window").win;
    const cv::Rect box(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
    EXPECT_EQ(max_diff(delivered(box), record.matte), 0.0);
    // Where the squeezed matte is empty the foreground is the plate, exactly.
    int empty = 0;
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            if (record.matte.at<float>(y, x) <= 0.f) {
                ++empty;
                ASSERT_EQ(fg(box).at<cv::Vec3f>(y, x), shot.plate(box).at<cv::Vec3f>(y, x));
            }
    EXPECT_GT(empty, 0);
}

}  // namespace edge_frame_stages_test
}  // namespace tsy::bordergrow
