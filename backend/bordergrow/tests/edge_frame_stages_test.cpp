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
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/despill/despill_protect_normals.h"
#include "backend/bordergrow/despill/despill_protect_picks.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/body_colour_projection.h"
#include "backend/bordergrow/despill/despill_protections.h"
#include "backend/bordergrow/edge_frame.h"
#include "backend/bordergrow/squeeze/squeeze_cache.h"

namespace tsy::bordergrow {
namespace edge_frame_stages_test {

using despill_cache::EdgeExtendWorkCache;
using despill_cache::keys_equal;

// A two-colour disc over a green backdrop: the top half of the body is an olive green
// that the despill would dull, the bottom half orange; solid within `radius`, a ramp of `ramp` pixels beyond.
struct Shot {
    // Single-channel coverage in 0..1, of the same size as `plate`. Several tests compare the
    // frame's working matte with it exactly.
    cv::Mat alpha;
    cv::Mat plate;
    // The disc is centred and ends `radius + ramp` pixels from the centre, 20 with the defaults,
    // so a 60 by 80 frame keeps a border of pure screen for the extension and the despill fill to
    // work on.
    explicit Shot(int rows = 60, int cols = 80, double radius = 15, double ramp = 5) {
        const double cy = rows / 2.0, cx = cols / 2.0;
        alpha = cv::Mat(rows, cols, CV_32F);
        plate = cv::Mat(rows, cols, CV_32FC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double d = std::hypot(y - cy, x - cx);
                // With the defaults, a pixel 15 from the centre gets (20 - 15) / 5 = 1, one at
                // 17.5 gets 0.5, and one at 20 or further is clamped to 0.
                const float a = static_cast<float>(std::clamp((radius + ramp - d) / ramp, 0.0, 1.0));
                alpha.at<float>(y, x) = a;
                const cv::Vec3f body = y < cy ? cv::Vec3f(0.35f, 0.6f, 0.2f) : cv::Vec3f(0.9f, 0.5f, 0.1f);
                const cv::Vec3f screen(0.1f, 0.7f, 0.2f);
                // The body is mixed over the screen by coverage, so ramp pixels carry real spill,
                // while alpha 0 gives the exact screen colour and alpha 1 the exact body colour.
                plate.at<cv::Vec3f>(y, x) = a * body + (1 - a) * screen;
            }
    }
};

// The tag is stored in the block itself, so blocks with different tags are different JSON even
// where their settings agree.
Json despill_block(const std::string& tag, double mix = 1.0) {
    return Json{{"enabled", true}, {"mix", mix}, {"tag", tag}};
}

// Adds colour protection to the plain block under the same tag. The strength ends up in
// `edge_strength`; 0 is used below to show that the protection can be dialled away completely.
Json picked_block(const std::string& tag, double strength = 1.0) {
    Json b = despill_block(tag);
    b["picked_colours"] = true;
    // The picked colour is the olive of the disc's top half in Shot. The two must change together,
    // or the pick no longer hits the body and the protection tests lose their subject.
    b["picks"] = Json::array({Json{{"rgb", {0.35, 0.6, 0.2}}, {"spread", 0.1}}});
    b["edge_strength"] = strength;
    return b;
}

// Names what the last frame computed rather than took from the cache. Each name is appended with a
// leading space in the order of the work, as in " solve squeeze", and an empty string means that
// everything came from the memos.
std::string built(EdgeExtendWorkCache& cache) {
    const Json& p = cache.extra.at<Json>("profile");
    return p.contains("built") ? p["built"].get<std::string>() : std::string();
}

// Collects the stage names in the order the profile stores them. The expected list below is not
// alphabetical, so this relies on Json keeping its keys in insertion order.
std::vector<std::string> laps(EdgeExtendWorkCache& cache) {
    std::vector<std::string> out;
    for (auto it = cache.extra.at<Json>("profile").begin(); it != cache.extra.at<Json>("profile").end(); ++it)
        if (it.key() != "built") out.push_back(it.key());
    return out;
}

// The largest absolute difference over every pixel and channel. A result of 0.0 therefore means
// equal values, not just close ones; both arrays must have the same size and type.
double max_diff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Takes the options by value, so a shared table of steps or scenarios stays without a cache. Only
// a pointer is stored, so the cache has to outlive the frame call.
EdgeExtendOptions with_cache(EdgeExtendOptions o, EdgeExtendWorkCache& cache) {
    o.cache = &cache;
    return o;
}

TEST(EdgeFrameSqueeze, BlurAndSqueezeRunOnlyWhenAsked) {
    Shot shot;
    {
        // Default dials: no squeeze memo at all, and a stale blur map is gone.
        EdgeExtendWorkCache cache;
        // Planted before the frame runs; without it, the absence check below would also pass for a
        // frame that never clears the entry.
        cache.extra.set("edge_blur", EdgeBlurMemo{});
        const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_FALSE(cache.extra.contains("edge_blur"));
        EXPECT_FALSE(cache.extra.contains("squeeze_keep"));
        EXPECT_FALSE(cache.extra.contains("squeeze_geometry"));
        EXPECT_FALSE(cache.extra.contains("colour_slice_result"));
        // Equal data pointers show that with no squeeze the delivered matte is the kept one
        // itself, not a copy.
        EXPECT_EQ(a.data, cache.extra.at<cv::Mat>("alpha_out").data);
        const std::vector<std::string> expected = {"despill", "width", "matte", "solve", "slice",
                                                   "rebuild", "extend", "tail"};
        // The whole list is compared, so a missing, extra or reordered stage fails. Optional
        // stages such as "projection" and "protect" must not appear with default options.
        EXPECT_EQ(laps(cache), expected);
    }
    {
        // The blur alone: the map of the plain window matte, no squeeze.
        EdgeExtendWorkCache cache;
        // The blur map is asked for through the cache and not through the options, which stay at
        // their defaults here.
        cache.extra.set("want_edge_blur", true);
        process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_EQ(built(cache), " solve blur");
        const auto& memo = cache.extra.at<EdgeBlurMemo>("edge_blur");
        const cv::Mat& alpha_out = cache.extra.at<cv::Mat>("alpha_out");
        // The memo's matte starts at the address of the window's corner inside `alpha_out`, so it
        // is a view into the working matte. The window's x1 and y1 are exclusive, which is why
        // width and height are plain differences.
        EXPECT_EQ(memo.matte.data, alpha_out(cv::Rect(memo.win.x0, memo.win.y0, memo.win.x1 - memo.win.x0,
                                                      memo.win.y1 - memo.win.y0))
                                       .data);
        EXPECT_EQ(memo.blur.size(), memo.matte.size());
        // The memo and the keep store share one blur buffer, so a write through either would be
        // seen by the other.
        EXPECT_EQ(memo.blur.data, cache.extra.at<SqueezeKeep>("squeeze_keep").store->at<cv::Mat>("blur").data);
        EXPECT_FALSE(cache.extra.contains("colour_slice_result"));
    }
}

TEST(EdgeFrameSqueeze, RecordsAndKeepStoresFollowTheirKeys) {
    Shot shot;
    EdgeExtendWorkCache cache;
    // A negative `edge_shift` with the soft dial left alone is enough to bring in the squeeze, and
    // the empty slot for the blur shows that this path does without it.
    const auto first = process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .cache = &cache});
    EXPECT_EQ(built(cache), " solve squeeze");
    // The hard dial alone needs no blur and leaves the matte as it is.
    EXPECT_FALSE(cache.extra.at<SqueezeKeep>("squeeze_keep").store->contains("blur"));
    EXPECT_EQ(first.second.data, cache.extra.at<cv::Mat>("alpha_out").data);
    // Cloned, because a header alone would share the record's buffer, and a later frame that wrote
    // into it would change both sides of the comparison.
    const cv::Mat kept_colour = cache.extra.at<ColourSliceResult>("colour_slice_result").colour.clone();
    const auto keep_store = cache.extra.at<SqueezeKeep>("squeeze_keep").store;

    // Only soft_from changes: the record is reused, the window is written back anew.
    const auto second =
        process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .soft_from = 7.0, .cache = &cache});
    // Nothing built means that neither the solve nor the squeeze depends on `soft_from` while the
    // soft dial is at rest.
    EXPECT_EQ(built(cache), "");
    EXPECT_EQ(max_diff(first.first, second.first), 0.0);
    // `first` still holds its buffer, so a different address proves that the second answer has
    // memory of its own.
    EXPECT_NE(first.first.data, second.first.data);
    EXPECT_EQ(cache.extra.at<SqueezeKeep>("squeeze_keep").store, keep_store);
    EXPECT_EQ(max_diff(cache.extra.at<ColourSliceResult>("colour_slice_result").colour, kept_colour), 0.0);

    // A changed array module starts a new keep store but keeps the record.
    {
        // The fake device is in place for this block alone, so the frames after it run on the host
        // again.
        edge_extend_gpu::ScopedDevice scope(std::make_shared<testing::FakeDevice>());
        process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .cache = &cache});
        // The squeeze record survives the change of device although the keep store does not: the
        // record's key does not depend on the array module.
        EXPECT_EQ(built(cache), "");
        EXPECT_NE(cache.extra.at<SqueezeKeep>("squeeze_keep").store, keep_store);
    }
    // A new solve starts a new keep store and squeezes again.
    const auto before = cache.extra.at<SqueezeKeep>("squeeze_keep").store;
    // The regularization is part of the solver's key, so another value cannot be served by the
    // kept solve, and the squeeze that follows from that solve has to be made again.
    process_edge_extend_frame(shot.plate, shot.alpha, {.regularization = 0.01, .edge_shift = -0.5, .cache = &cache});
    EXPECT_EQ(built(cache), " solve squeeze");
    EXPECT_NE(cache.extra.at<SqueezeKeep>("squeeze_keep").store, before);
}

TEST(EdgeFrameSqueeze, SoftDialBlursFirstAndDeliversACopy) {
    Shot shot;
    EdgeExtendWorkCache cache;
    const auto [fg, delivered] =
        process_edge_extend_frame(shot.plate, shot.alpha, {.soft_shift = -0.3, .cache = &cache});
    // The order matters: the soft dial works from the blur map, so the blur must be there before
    // the squeeze.
    EXPECT_EQ(built(cache), " solve blur squeeze");
    EXPECT_TRUE(cache.extra.at<SqueezeKeep>("squeeze_keep").store->contains("blur"));
    const cv::Mat& alpha_out = cache.extra.at<cv::Mat>("alpha_out");
    // The squeezed matte has to go into another buffer. Writing it into `alpha_out` would make the
    // next frame on this cache start from an already squeezed matte.
    EXPECT_NE(delivered.data, alpha_out.data);
    EXPECT_EQ(max_diff(alpha_out, shot.alpha), 0.0);  // the kept working matte is untouched
    const auto& record = cache.extra.at<ColourSliceResult>("colour_slice_result");
    const Window win = *cache.extra.at<WindowMemo>("window").win;
    const cv::Rect box(win.x0, win.y0, win.x1 - win.x0, win.y1 - win.y0);
    // The record's matte covers just the window, while the delivered one covers the frame, hence
    // the crop before comparing.
    EXPECT_EQ(max_diff(delivered(box), record.matte), 0.0);
    // Where the squeezed matte is empty the foreground is the plate, exactly.
    int empty = 0;
    // Coordinates here are relative to the window; `fg(box)` and `plate(box)` are views that shift
    // them to the frame.
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
            if (record.matte.at<float>(y, x) <= 0.f) {
                ++empty;
                ASSERT_EQ(fg(box).at<cv::Vec3f>(y, x), shot.plate(box).at<cv::Vec3f>(y, x));
            }
    // Guards the loop above, which would pass without checking a single pixel if the squeeze left
    // no empty ones.
    EXPECT_GT(empty, 0);
}


// Counts the core groupings built through the rim stages.
struct CountedGroups {
    // Declared before `scope`, so it is initialised before the hook that increments it is
    // installed, and destroyed after the hook is gone.
    std::atomic<int> calls{0};
    // The hook captures `this`, so the object must stay where it was built for as long as the
    // scope lasts.
    detail::ScopedRimStages scope;
    CountedGroups()
        : scope(detail::RimStages{
              .core_groups = [this](const cv::Mat& p, const cv::Mat& a, const CoreGroupsOptions& o) {
                  ++calls;
                  // The call goes on to the real grouping with the same arguments, so counting
                  // does not alter the frame's result.
                  return core_groups(p, a, o);
              }}) {}
};

// A lap shows that a stage was passed through, even if its result came from the cache. With a kept
// projection, for example, `built` is empty while the "projection" lap is present.
bool has_lap(EdgeExtendWorkCache& cache, const std::string& name) {
    return cache.extra.at<Json>("profile").contains(name);
}

TEST(EdgeFrameRim, ProjectionAndGroupsKeptUnderTheirKeys) {
    Shot shot;
    CountedGroups counted;
    {
        // rebuild_edge 0: no projection lap, the solve's window as it is.
        EdgeExtendWorkCache cache;
        process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_FALSE(has_lap(cache, "projection"));
        EXPECT_TRUE(has_lap(cache, "rebuild"));
        // With neither a rebuild nor an extension no pixel is marked.
        EXPECT_EQ(cv::countNonZero(cache.extra.at<cv::Mat>("marks")), 0);
    }
    EdgeExtendWorkCache cache;
    const auto first = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 1.0, .cache = &cache});
    EXPECT_EQ(built(cache), " solve projection groups");
    // The counter already ran during the frame above, so a total of 1 also shows that a frame
    // without a rebuild groups nothing.
    EXPECT_EQ(counted.calls, 1);
    const cv::Mat marks = cache.extra.at<cv::Mat>("marks").clone();
    EXPECT_GT(cv::countNonZero(marks), 0);

    // Only the join changes: the projection comes from the rim slot.
    process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 1.0, .rim_join = "collar", .cache = &cache});
    // The join is applied after the projection, so changing it leaves the costly part in place.
    EXPECT_EQ(built(cache), "");
    EXPECT_TRUE(has_lap(cache, "projection"));
    EXPECT_EQ(max_diff(cache.extra.at<cv::Mat>("marks"), marks), 0.0);

    // A new solve builds the projection again but keeps the groups.
    process_edge_extend_frame(shot.plate, shot.alpha, {.regularization = 0.01, .rebuild_edge = 0.5, .cache = &cache});
    // The groups depend on the plate and its solid core, not on the solve, so another
    // regularization and another rebuild strength leave them valid.
    EXPECT_EQ(built(cache), " solve projection");
    EXPECT_EQ(counted.calls, 1);

    // A kept core that differs in one pixel is grouped again.
    GroupsEntry& groups = cache.extra.at<GroupsEntry>("groups");
    // The mask gets its own buffer before it is altered, so that no other holder of the old one
    // sees the change.
    groups.solid = groups.solid.clone();
    // Flipping the lowest bit changes the pixel whatever it held, 0 to 1 or 1 to 0. The entry's
    // key still fits, so only a comparison of the mask itself can notice the difference.
    groups.solid.at<uchar>(0, 0) ^= 1;
    process_edge_extend_frame(shot.plate, shot.alpha, {.regularization = 0.02, .rebuild_edge = 0.5, .cache = &cache});
    EXPECT_EQ(built(cache), " solve projection groups");
    EXPECT_EQ(counted.calls, 2);
}

// A frame that neither rebuilds its rim nor keeps the preview's input (as a run's frames)
// is solved without the estimate's background and gives what a frame that makes it gives;
// a frame after it on the same cache that rebuilds the rim solves again rather than take
// that solve, and gives what a fresh frame gives.
TEST(EdgeFrameRim, ASolveKeptWithoutItsBackgroundIsSolvedAgainForARebuild) {
    Shot shot;
    EdgeExtendWorkCache cache;
    // Together with a zero `rebuild_edge`, this leaves nobody to use the solve's background, which
    // is the condition for skipping it.
    cache.extra.set("want_input", false);
    const auto plain = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
    EdgeExtendWorkCache with_input;
    const auto made_with_background = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &with_input});
    // Exact equality: leaving the background out must not shift the foreground even by rounding.
    EXPECT_EQ(max_diff(plain.first, made_with_background.first), 0.0);
    EXPECT_EQ(max_diff(plain.second, made_with_background.second), 0.0);

    const auto rebuilt = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 1.0, .cache = &cache});
    // Looks for the solve alone, since the rebuild adds further names to the same string.
    EXPECT_NE(built(cache).find(" solve"), std::string::npos) << built(cache);
    const auto fresh = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 1.0});
    EXPECT_EQ(max_diff(rebuilt.first, fresh.first), 0.0);
    // Shows that the rebuild does change the picture; otherwise the equality with the fresh frame
    // would prove little.
    EXPECT_GT(max_diff(rebuilt.first, plain.first), 0.0);
}

TEST(EdgeFrameRim, NoResultWantedMakesNoRebuild) {
    Shot shot;
    CountedGroups counted;
    EdgeExtendWorkCache cache;
    // The options still ask for a rebuild and an extension. With no result wanted, the rebuild and
    // protect laps are recorded, but the projection, the groups and the nearest lookup are not
    // made.
    cache.extra.set("want_result", false);
    process_edge_extend_frame(shot.plate, shot.alpha,
                              {.extend_px = 6, .rebuild_edge = 1.0, .despill = despill_block("noresult"), .cache = &cache});
    EXPECT_FALSE(has_lap(cache, "projection"));
    EXPECT_TRUE(has_lap(cache, "rebuild"));
    EXPECT_TRUE(has_lap(cache, "protect"));
    EXPECT_FALSE(cache.extra.contains("nearest"));
    EXPECT_EQ(counted.calls, 0);
}

TEST(EdgeFrameOutput, ExtensionMarksItsRingAndTheDespillFillsTheRest) {
    Shot shot;
    {
        EdgeExtendWorkCache cache;
        process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        // With `extend_px` at 0 there is no ring to fill, so no distances are looked up, although
        // the stage still leaves its lap.
        EXPECT_FALSE(cache.extra.contains("nearest"));
        EXPECT_TRUE(has_lap(cache, "extend"));
    }
    EdgeExtendWorkCache cache;
    const Json block = despill_block("ring");
    const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.extend_px = 3, .despill = block, .cache = &cache});
    const auto& nearest = cache.extra.at<NearestEntry>("nearest");
    ASSERT_TRUE(nearest.answer);
    const cv::Mat& marks = cache.extra.at<cv::Mat>("marks");
    // The expected fill is made apart from the frame, by running the same block at full mix over
    // the whole plate.
    const cv::Mat despilled = despill_apply::apply_plate_despill(
        shot.plate, *despill_apply::prepare_despill(despill_params::parse_despill_params(block)), {.mix = 1.0});
    // The marks and distances are indexed within the window, the plate and the answer within the
    // frame; adding x0 and y0 goes from the first to the second.
    const Window win = *cache.extra.at<WindowMemo>("window").win;
    int ring = 0, far = 0;
    for (int y = 0; y < marks.rows; ++y)
        for (int x = 0; x < marks.cols; ++x) {
            // Pixels with some coverage belong to the solved foreground. The ring and the fill are
            // told apart only where alpha is exactly 0.
            if (shot.alpha.at<float>(y + win.y0, x + win.x0) > 0.f) continue;
            const float d = nearest.answer->dist.at<float>(y, x);
            const cv::Vec3f got = fg.at<cv::Vec3f>(y + win.y0, x + win.x0);
            const cv::Vec3f plate = despilled.at<cv::Vec3f>(y + win.y0, x + win.x0);
            // The limit equals `extend_px` and is inclusive: a pixel at distance 3.0 belongs to
            // the ring and is marked, one at 3.2 keeps the despilled plate.
            if (d <= 3.f) {
                ++ring;
                ASSERT_EQ(marks.at<uchar>(y, x), 1);
                // A ring pixel must differ visibly from the despilled plate, which shows that a
                // colour was carried outwards and not merely a mark set.
                ASSERT_GT(cv::norm(got - plate), 1e-3) << y << "," << x;
            } else {
                ++far;
                ASSERT_EQ(marks.at<uchar>(y, x), 0);
                ASSERT_LT(cv::norm(got - plate), 1e-6);
            }
        }
    // Both kinds of pixel must occur, or one branch of the loop would go unchecked.
    EXPECT_GT(ring, 0);
    EXPECT_GT(far, 0);
}

TEST(EdgeFrameOutput, NearestReusedWhileTheKnownMaskHolds) {
    Shot shot;
    EdgeExtendWorkCache cache;
    process_edge_extend_frame(shot.plate, shot.alpha, {.extend_px = 4, .cache = &cache});
    // A mutable reference into the cache, so that the test can spoil the stored key in place.
    NearestEntry& entry = cache.extra.at<NearestEntry>("nearest");
    const uchar* dist = entry.answer->dist.data;
    const Json key = entry.key;
    // Another key over the same known mask: the answer is kept, under the new key.
    entry.key = Json::array({"stale"});
    process_edge_extend_frame(shot.plate, shot.alpha, {.extend_px = 6, .cache = &cache});
    const NearestEntry& again = cache.extra.at<NearestEntry>("nearest");
    EXPECT_EQ(again.answer->dist.data, dist);
    // The key written for an extension of 6 equals the one from 4, so the width is not part of it:
    // one distance map serves both, and the ring is cut from it afterwards.
    EXPECT_TRUE(keys_equal(again.key, key));
    // A known mask that differs: a new lookup.
    cv::Mat& known = cache.extra.at<cv::Mat>("nearest_known");
    // Cloned before the flip, so that the change stays in the stored mask and does not reach a
    // buffer shared with it.
    known = known.clone();
    known.at<uchar>(0, 0) ^= 1;
    // The key has to be spoiled again because the last frame restored it. A fitting key could let
    // the answer be taken before the altered mask is compared.
    cache.extra.at<NearestEntry>("nearest").key = Json::array({"stale"});
    process_edge_extend_frame(shot.plate, shot.alpha, {.extend_px = 6, .cache = &cache});
    EXPECT_NE(cache.extra.at<NearestEntry>("nearest").answer->dist.data, dist);
}

TEST(EdgeFrameOutput, TouchedFollowsTheChangeFlags) {
    Shot shot;
    // Options are held without a cache; the loop adds the one cache that the steps share.
    struct Step {
        const char* what;
        EdgeExtendOptions options;
        bool touched;  // a union of marks rather than none
    };
    // The rows run in order and each expectation depends on the row before. "After a squeeze" asks
    // for the same options as the first row, yet gets no union, because the frame before it was
    // squeezed. The last row narrows the ring from 3 to 2 and still gets one, as the old marks
    // cover the pixels that drop out.
    const std::vector<Step> steps = {
        {"first call: the solve ran", {.extend_px = 3}, false},
        {"equal call", {.extend_px = 3}, true},
        {"a squeeze", {.extend_px = 3, .edge_shift = -0.5}, false},
        {"after a squeeze", {.extend_px = 3}, false},
        {"equal again", {.extend_px = 3}, true},
        {"despill on", {.extend_px = 3, .despill = despill_block("touched")}, false},
        {"fill key back to none", {.extend_px = 3}, false},
        {"equal once more", {.extend_px = 2}, true},
    };
    EdgeExtendWorkCache cache;
    // Empty until the first step has run. That step expects no union, so the empty array is not
    // combined with anything.
    cv::Mat previous;
    for (const Step& step : steps) {
        process_edge_extend_frame(shot.plate, shot.alpha, with_cache(step.options, cache));
        const cv::Mat& touched = cache.extra.at<cv::Mat>("touched");
        // An empty `touched` stands for "no union can be given", which differs from an array of
        // zeros, where nothing was touched.
        EXPECT_EQ(!touched.empty(), step.touched) << step.what;
        const cv::Mat& marks = cache.extra.at<cv::Mat>("marks");
        if (step.touched && !touched.empty()) {
            // The union is needed because a pixel marked last time but not now has changed too: it
            // went back to the fill.
            const cv::Mat expected = marks | previous;
            EXPECT_EQ(max_diff(touched, expected), 0.0) << step.what;
        }
        // Cloned, since the next frame may reuse the memory of the marks it replaces.
        previous = marks.clone();
    }
}

TEST(EdgeFrameOutput, OneBufferWhileShapeAndFillHold) {
    Shot shot;
    EdgeExtendWorkCache cache;
    cache.extra.set("reuse_output", true);
    const auto one = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 0.5, .cache = &cache});
    const auto two = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 0.5, .cache = &cache});
    // Under reuse the first answer is overwritten by the second call, so a caller who wants to
    // keep it must copy it first.
    EXPECT_EQ(one.first.data, two.first.data);
    EXPECT_EQ(cache.extra.at<cv::Mat>("out").data, one.first.data);
    const cv::Mat fresh = process_edge_extend_frame(shot.plate, shot.alpha, {.rebuild_edge = 0.5}).first;
    // A reused buffer must not show leftovers of the earlier frame, so it is compared with an
    // answer made without a cache.
    EXPECT_EQ(max_diff(two.first, fresh), 0.0);
    // A new fill key: a new buffer from the despilled plate.
    const auto three = process_edge_extend_frame(
        shot.plate, shot.alpha, {.rebuild_edge = 0.5, .despill = despill_block("buffer"), .cache = &cache});
    // `one` still holds the old buffer, so the new address cannot be that memory handed out again.
    EXPECT_NE(three.first.data, one.first.data);
    // `out_fill` records which fill the buffer was prepared with; as long as it equals the frame's
    // `fill_key`, the pixels outside the marks can stay.
    EXPECT_TRUE(keys_equal(cache.extra.at<Json>("out_fill"), cache.extra.at<Json>("fill_key")));
    // Without reuse every answer is its own array.
    cache.extra.set("reuse_output", false);
    const auto four = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
    EXPECT_NE(four.first.data, three.first.data);
}


TEST(EdgeFrameProtect, PickedColoursKeepTheirShare) {
    Shot shot;
    CountedGroups counted;
    EdgeExtendWorkCache cache;
    const auto full = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = picked_block("picks"), .cache = &cache});
    EXPECT_EQ(built(cache), " solve protect");
    EXPECT_TRUE(cache.extra.contains("protect_groups"));
    EXPECT_EQ(counted.calls, 1);
    // Only the strength changes: the share is kept, nothing is built.
    const auto half = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = picked_block("picks", 0.0), .cache = &cache});
    // The share is kept apart from the strength, which is applied afterwards, so turning the dial
    // costs neither a new share nor a new grouping.
    EXPECT_EQ(built(cache), "");
    EXPECT_EQ(counted.calls, 1);
    // Strength 0 is the plain despill; the picked olive body keeps its colour at 1.
    const auto plain = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = despill_block("picks")});
    EXPECT_LT(max_diff(half.first, plain.first), 1e-6);
    // At full strength the picks must make a visible difference; otherwise the match at strength 0
    // would say nothing about the dial.
    EXPECT_GT(max_diff(full.first, plain.first), 1e-3);
}

TEST(EdgeFrameProtect, GroupsLookedUpKeptAndAbsent) {
    Shot shot;
    const auto prepared = despill_apply::prepare_despill(despill_params::parse_despill_params(picked_block("groups")));
    const despill_params::ProtectParams protect = despill_params::parse_despill_params(picked_block("groups")).protect_params();
    const cv::Mat fg = shot.plate.clone();
    // One counter runs through the blocks below. The first three leave it at 0, so the 1 expected
    // in the last comes from that block alone.
    CountedGroups counted;
    {
        // No picks, and no solid pixel: no grouping is looked for.
        despill_params::ProtectParams none = protect;
        // An empty list of picks leaves nothing to protect, so the grouping is not worth its cost.
        none.picks = Json::array();
        despill_cache::WorkMap extra;
        Json profile = Json::object();
        _protect_picked_colours(fg, shot.alpha, shot.plate, none, *prepared, 1.0,
                                {.extra = &extra, .profile = &profile, .colour_key = "c"});
        // Halving the matte caps it at 0.5, well below the 0.99 that counts as solid here, so
        // there is no core to group.
        _protect_picked_colours(fg, shot.alpha * 0.5, shot.plate, protect, *prepared, 1.0,
                                {.extra = &extra, .profile = &profile, .colour_key = "c"});
        EXPECT_FALSE(extra.contains("protect_groups"));
        EXPECT_EQ(profile["built"], " protect protect");  // without a cache every call computes
        EXPECT_EQ(counted.calls, 0);
    }
    cv::Mat solid;
    // The comparison writes 255 or 0 and the division below turns that into 1 or 0, the form in
    // which the entries store their core. On this disc 0.99 is reached up to 15.05 pixels from the
    // centre, since (20 - 15.05) / 5 = 0.99.
    cv::compare(shot.alpha, 0.99, solid, cv::CMP_GE);
    solid /= 255;
    {
        // The rim stage's groups for the same key and core are used.
        despill_cache::WorkMap extra;
        Json profile = Json::object();
        // Key and core both fit, so the rim stage's grouping serves the protection too and no
        // second entry is stored.
        extra.set("groups", GroupsEntry{Json::array({nullptr, "linear"}), solid, core_groups(shot.plate, shot.alpha)});
        _protect_picked_colours(fg, shot.alpha, shot.plate, protect, *prepared, 1.0,
                                {.extra = &extra, .profile = &profile, .colour_key = "c"});
        EXPECT_EQ(counted.calls, 0);
        EXPECT_FALSE(extra.contains("protect_groups"));
    }
    {
        // A stored absent grouping is taken as it is.
        despill_cache::WorkMap extra;
        Json profile = Json::object();
        // The core fits but the key names another colour space, so this entry has to be passed
        // over.
        extra.set("groups", GroupsEntry{Json::array({nullptr, "srgb"}), solid, core_groups(shot.plate, shot.alpha)});
        // An entry without a grouping is an answer in its own right. If it were read as "nothing
        // stored", the grouping would be tried again on every call and the count would be 1.
        extra.set("protect_groups", GroupsEntry{Json::array({nullptr, "linear"}), solid, std::nullopt});
        _protect_picked_colours(fg, shot.alpha, shot.plate, protect, *prepared, 1.0,
                                {.extra = &extra, .profile = &profile, .colour_key = "c"});
        EXPECT_EQ(counted.calls, 0);
        EXPECT_FALSE(extra.at<GroupsEntry>("protect_groups").grouping);
    }
    {
        // Neither fits: grouped here and stored; a mix of 1 and 1.0 is one key.
        EdgeExtendWorkCache cache;
        despill_cache::WorkMap& extra = cache.extra;
        Json profile = Json::object();
        cv::Mat other = solid.clone();
        // Row 30, column 40 is the centre of the disc and therefore solid. Clearing it makes the
        // core differ in one pixel while the key still fits.
        other.at<uchar>(30, 40) = 0;
        extra.set("groups", GroupsEntry{Json::array({nullptr, "linear"}), other, std::nullopt});
        // The mix is passed as the integer 1 here and as 1.0 below; both calls must end at the
        // same kept share.
        const cv::Mat one = _protect_picked_colours(fg, shot.alpha, shot.plate, protect, *prepared, 1,
                                                    {.cache = &cache, .extra = &extra, .profile = &profile, .colour_key = "c"});
        EXPECT_EQ(counted.calls, 1);
        EXPECT_TRUE(same_mask(extra.at<GroupsEntry>("protect_groups").solid, solid));
        const cv::Mat again = _protect_picked_colours(fg, shot.alpha, shot.plate, protect, *prepared, 1.0,
                                                      {.cache = &cache, .extra = &extra, .profile = &profile, .colour_key = "c"});
        // The profile runs through both calls, so a single " protect" means that the second one
        // computed nothing.
        EXPECT_EQ(profile["built"], " protect");
        // The answers are the caller's: writing one leaves the kept share.
        EXPECT_NE(one.data, again.data);
        // `again` is const; the temporary header shares its buffer and lets the test write through
        // it.
        cv::Mat(again).setTo(cv::Scalar::all(9));
        const cv::Mat third = _protect_picked_colours(fg, shot.alpha, shot.plate, protect, *prepared, 1.0,
                                                      {.cache = &cache, .extra = &extra, .profile = &profile, .colour_key = "c"});
        EXPECT_EQ(max_diff(third, one), 0.0);
    }
}

TEST(EdgeFrameProtect, CoreNormalsKeptAsACopyAndThePrimarySampleWins) {
    Shot shot;
    Json block = despill_block("normals-protect");
    block["core_normals"] = true;
    const auto prepared = despill_apply::prepare_despill(despill_params::parse_despill_params(block));
    EdgeExtendWorkCache cache;
    cv::Mat first = _protect_core_normals(shot.plate, shot.alpha, shot.plate, *prepared, 1.0, {.cache = &cache, .key = "k"});
    first.setTo(cv::Scalar::all(5));
    // The callback throws as soon as it is called, so a normal return shows that the kept result
    // is handed out before any cancel check.
    const cv::Mat second = _protect_core_normals(shot.plate, shot.alpha, shot.plate, *prepared, 1,
                                                 {.cache = &cache, .key = "k", .check_cancel = [] { throw JobCancelledError("x"); }});
    // The plate's values lie within 0..1, while the first answer was overwritten with 5, so the
    // bound tells the kept result from the spoiled copy.
    EXPECT_LT(cv::norm(second, cv::NORM_INF), 1.0 + 1e-6);  // the kept result, not the written copy

    // With a primary sample its colour is the screen's.
    Json sampled = block;
    sampled["primary_sample"] = Json{{"rgb", {0.2, 0.6, 0.3}}};
    const auto with_sample = despill_apply::prepare_despill(despill_params::parse_despill_params(sampled));
    const cv::Mat got = _protect_core_normals(shot.plate, shot.alpha, shot.plate, *with_sample, 1.0, {});
    // The expected value names the sample's colour outright, so the match shows which screen
    // colour the protection chose.
    const cv::Mat expected = despill_protect_normals::material_normal_despill(
        shot.plate, shot.alpha, shot.plate, *with_sample, cv::Vec3f(0.2f, 0.6f, 0.3f), {.mix = 1.0});
    EXPECT_EQ(max_diff(got, expected), 0.0);
    const cv::Mat one_hot = despill_protect_normals::material_normal_despill(
        shot.plate, shot.alpha, shot.plate, *with_sample, cv::Vec3f(0.f, 1.f, 0.f), {.mix = 1.0});
    // Pure green as the screen gives another answer, so the equality above really depends on the
    // sample.
    EXPECT_GT(max_diff(got, one_hot), 1e-4);

    // In the frame: cancelled inside the protection, after the rebuild lap.
    EdgeExtendWorkCache frame;
    int calls = 0;
    frame.extra.set("check_cancel", std::function<void()>([&] {
                        // Six checks pass and the seventh throws. The number is tied to how often
                        // the frame checks before the protection; a check added or removed earlier
                        // moves the stop, and the two lap checks below tell where it landed.
                        if (++calls > 6) throw JobCancelledError("stop");
                    }));
    EXPECT_THROW(process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &frame}), JobCancelledError);
    EXPECT_TRUE(frame.extra.at<Json>("profile").contains("rebuild"));
    // The stage was left by the exception before its lap could be recorded.
    EXPECT_FALSE(frame.extra.at<Json>("profile").contains("protect"));
}

// The frame's scenarios of the Edge Fix run, for the checks that span them.
struct Scenario {
    const char* name;
    EdgeExtendOptions options;
};

// The rows differ in which stages they bring in. In the "density slice" row the edge shift belongs
// to the working matte and so to the solver's key; in "colour squeeze" it acts after the solve.
std::vector<Scenario> scenarios() {
    Json picks = picked_block("scenario-picks");
    return {
        {"defaults with extension", {.extend_px = 8}},
        {"rim rebuild", {.rebuild_edge = 1.0}},
        {"colour squeeze", {.extend_px = 4, .edge_shift = -0.5, .soft_shift = -0.3}},
        {"density slice", {.edge_shift = -0.5, .edge_slice = "density", .lift_thin = true}},
        {"live despill with picks", {.extend_px = 4, .rebuild_edge = 0.5, .despill = picks}},
        {"core normals", {.extend_px = 4, .despill = [] {
                              Json b = despill_block("scenario-normals");
                              b["core_normals"] = true;
                              return b;
                          }()}},
    };
}

TEST(EdgeFrameFaults, FramesAfterDropFrameAnswerWhatFreshCachesAnswer) {
    // Both shots have the same size, so an array left over from the first would fit the second
    // without an error and show up only as wrong pixels.
    const Shot one(60, 80, 15, 5), two(60, 80, 12, 7);
    for (const Scenario& sc : scenarios()) {
        EdgeExtendWorkCache shared;
        std::vector<std::pair<cv::Mat, cv::Mat>> reused;
        for (const Shot* shot : {&one, &two}) {
            shared.drop_frame();
            // Set after `drop_frame`, so that the flag holds for the coming frame whatever the
            // drop removes.
            shared.extra.set("want_input", false);
            const auto answer = process_edge_extend_frame(shot->plate, shot->alpha, with_cache(sc.options, shared));
            // Deep copies, since the next frame on the shared cache might write into the same
            // buffers.
            reused.push_back({answer.first.clone(), answer.second.clone()});
        }
        int i = 0;
        for (const Shot* shot : {&one, &two}) {
            EdgeExtendWorkCache fresh;
            // The same flag as for the shared cache, so both sides ask for the same work.
            fresh.extra.set("want_input", false);
            const auto answer = process_edge_extend_frame(shot->plate, shot->alpha, with_cache(sc.options, fresh));
            EXPECT_EQ(max_diff(answer.first, reused[i].first), 0.0) << sc.name << " frame " << i;
            EXPECT_EQ(max_diff(answer.second, reused[i].second), 0.0) << sc.name << " frame " << i;
            ++i;
        }
    }
}

TEST(EdgeFrameFaults, KeptArraysAreNotWrittenByLaterStages) {
    const Shot shot;
    for (const Scenario& sc : scenarios()) {
        EdgeExtendWorkCache cache;
        process_edge_extend_frame(shot.plate, shot.alpha, with_cache(sc.options, cache));
        // Snapshots of what the memos hold.
        std::vector<std::pair<cv::Mat, cv::Mat>> held;  // (the kept array, its copy)
        // Keeps a header on the memo's own buffer beside a deep copy. Even if a later frame
        // replaces the memo, the old buffer stays alive and can still be compared.
        const auto hold = [&](const cv::Mat& m) {
            if (!m.empty()) held.push_back({m, m.clone()});
        };
        hold(cache.extra.at<cv::Mat>("alpha_out"));
        // The solve record and the window's working matte, under the keys the frame uses.
        const Window win = *cache.extra.at<WindowMemo>("window").win;
        const EdgeExtendOptions& o = sc.options;
        const bool density = o.edge_slice == "density";
        // The edge shift enters this key only for the density slice: it is -0.5 in that row, but
        // 0.0 in "colour squeeze", which has the same dial setting.
        const Json a_key = Json::array({density ? o.edge_shift : 0.0, o.lift_thin, "linear", nullptr, window_key(win)});
        // Has to match the frame's own key element for element. The matte key is nested inside, so
        // whatever changes the working matte also asks for a new solve.
        const Json solver_key = Json::array({Json::array({"raw_plate_v2"}), a_key, nullptr, o.regularization, "linear",
                                             true, false});
        const auto record = cache.get_solver(solver_key);
        // Stops here if the key above no longer matches what the frame stores, before the record
        // is dereferenced.
        ASSERT_TRUE(record) << sc.name;
        hold(record->fg_win), hold(record->fg_raw), hold(record->bg_win);
        hold(*cache.get_alpha_work(a_key));
        // The squeeze, the nearest lookup and the groups occur only in some scenarios, so `find`
        // is used and an absent memo is skipped.
        if (const auto* s = cache.extra.find<ColourSliceResult>("colour_slice_result")) hold(s->colour), hold(s->matte);
        if (const auto* n = cache.extra.find<NearestEntry>("nearest"); n && n->answer) hold(n->answer->dist);
        if (const auto* g = cache.extra.find<GroupsEntry>("groups")) hold(g->solid);
        const auto second = process_edge_extend_frame(shot.plate, shot.alpha, with_cache(sc.options, cache));
        const auto third = process_edge_extend_frame(shot.plate, shot.alpha, with_cache(sc.options, cache));
        // Both frames run on filled memos. A stage that altered a kept array would feed its change
        // into the next answer.
        EXPECT_EQ(max_diff(second.first, third.first), 0.0) << sc.name;
        for (const auto& [kept, copy] : held) EXPECT_EQ(max_diff(kept, copy), 0.0) << sc.name;
    }
}

TEST(EdgeFrameDevice, HostAndFakeDeviceAgree) {
    const Shot shot;
    for (const Scenario& sc : scenarios()) {
        // No cache is given on either side, so the device run cannot pick up results made on the
        // host.
        const auto host = process_edge_extend_frame(shot.plate, shot.alpha, sc.options);
        // Declared after the host frame and dropped at the end of the iteration, so the next
        // scenario's host frame runs without it.
        edge_extend_gpu::ScopedDevice scope(std::make_shared<testing::FakeDevice>());
        const auto device = process_edge_extend_frame(shot.plate, shot.alpha, sc.options);
        // The device's exact distances and Lab rounding may move a few pixels of the
        // extension ring and of the core's groups; everything else agrees to rounding.
        cv::Mat diff, off;
        cv::absdiff(host.first, device.first, diff);
        // `countNonZero` accepts a single channel, so the three channels are laid side by side.
        // The share is then of values, not pixels: 60 * 80 * 3 = 14400, of which at most 143 may
        // be off by more than 0.002.
        cv::compare(diff.reshape(1), 2e-3, off, cv::CMP_GT);
        const double share = cv::countNonZero(off) / static_cast<double>(off.total());
        EXPECT_LT(share, 0.01) << sc.name;

        // The matte gets no such allowance: its largest difference must stay within rounding.
        EXPECT_LT(max_diff(host.second, device.second), 1e-6) << sc.name;
    }
}

}  // namespace edge_frame_stages_test
}  // namespace tsy::bordergrow
