// The effect rectangles of a run: contributors through a merged layer's sources, static and
// per-frame boxes, keyframes and a failing per-frame resolution.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/holefill/effect_rects.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/session.h"

namespace effect_rects_test {

namespace hf = tsy::holefill;
namespace pb = tsy::promptbench;
using tsy::Json;

// Builds a layer with one empty keyframe track for each rectangle, so a test can set keys on a
// track by its rectangle's index. A layer whose tracks get no keys counts as static.
std::shared_ptr<pb::Layer> layer(std::int64_t id, std::vector<pb::Box> rects = {}) {
    auto l = std::make_shared<pb::Layer>(id, "Layer " + std::to_string(id), "#ff0000");
    l->effect_rects = std::move(rects);
    l->effect_rect_keyframes.resize(l->effect_rects.size());
    return l;
}

// The session's layers as the run receives them.
hf::RemovalSession session_of(const std::vector<std::shared_ptr<pb::Layer>>& layers) {
    pb::PromptbenchFields fields;
    fields.layers = layers;
    return hf::removal_session_of(pb::Promptbench(std::move(fields)));
}

// One layer as the run receives it.
hf::RemovalLayerPtr values_of(const std::shared_ptr<pb::Layer>& layer) { return hf::removal_layer_of(layer); }

// Three boxes with different values, so an expected list shows which layer or key each entry came
// from.
const pb::Box A{0.1, 0.1, 0.2, 0.2};
const pb::Box B{0.5, 0.5, 0.6, 0.6};
const pb::Box C{0.3, 0.3, 0.4, 0.4};

TEST(Contributors, TheLayerFirstThenItsSourcesInOrder) {
    auto merged = layer(10, {A});
    auto s1 = layer(1, {B});
    auto s2 = layer(2, {C});
    s2->merged_source_ids = {1};  // a merged source adds only its own rectangles
    // The ids hold one that no layer has (99), the merged layer's own (10) and a repeat (2). The
    // first two add nothing, while the repeat is kept, so the result is the layer itself, then 2,
    // 1, 2.
    merged->merged_source_ids = {2, 99, 10, 1, 2};
    auto session = session_of({merged, s1, s2});
    // Contributors are compared by address, so the expected pointers must come from the same
    // session that is passed to the call.
    const hf::RemovalLayer* m = session.get_layer(10).get();
    const hf::RemovalLayer* v1 = session.get_layer(1).get();
    const hf::RemovalLayer* v2 = session.get_layer(2).get();
    const auto got = hf::_effect_rect_contributors(*m, &session);
    EXPECT_EQ(got, (std::vector<const hf::RemovalLayer*>{m, v2, v1, v2}));
    // Source ids can't be looked up without a session, which leaves just the layer itself.
    EXPECT_EQ(hf::_effect_rect_contributors(*m, nullptr), std::vector<const hf::RemovalLayer*>{m});
    EXPECT_EQ(hf::_effect_rect_contributors(*v1, &session), std::vector<const hf::RemovalLayer*>{v1});
}

TEST(Resolve, StaticBoxesOncePerFrameBoxesAndTheCropList) {
    auto merged = layer(10, {A, B});
    auto source = layer(1, {A});
    merged->merged_source_ids = {1};
    auto session = session_of({merged, source});
    const auto r = hf::_resolve_void_effect_rects(*session.get_layer(10), Json::array({0, 1}), &session);
    const std::vector<hf::NormBox> ab{A, B};
    // The source's box A equals one the merged layer already gave, so it's listed once: A, B and
    // not A, B, A.
    EXPECT_EQ(r.effect_rects_static, ab);
    EXPECT_EQ(r.effect_rects_per_frame, (std::vector<std::vector<hf::NormBox>>{ab, ab}));
    EXPECT_TRUE(r.any_rects);
    EXPECT_FALSE(r.kf_animated);
    // The crop list is the static boxes followed by the boxes of each frame, with repeats kept: 2
    // + 2 * 2 = 6 entries.
    EXPECT_EQ(r.effect_rects_for_crop, (std::vector<hf::NormBox>{A, B, A, B, A, B}));

    // With no frames asked for, any_rects is false even though static boxes exist, and the crop
    // list falls back to those alone.
    const auto none = hf::_resolve_void_effect_rects(*session.get_layer(10), Json::array(), &session);
    EXPECT_TRUE(none.effect_rects_per_frame.empty());
    EXPECT_FALSE(none.any_rects);
    EXPECT_EQ(none.effect_rects_for_crop, none.effect_rects_static);

    auto bare = layer(3);
    const auto empty = hf::_resolve_void_effect_rects(*values_of(bare), Json::array({0, 5}), nullptr);
    EXPECT_TRUE(empty.effect_rects_static.empty());
    // A layer without rectangles still gets one empty list per frame, so the outer list keeps the
    // length of the frame list.
    EXPECT_EQ(empty.effect_rects_per_frame, (std::vector<std::vector<hf::NormBox>>{{}, {}}));
    EXPECT_FALSE(empty.any_rects);
    EXPECT_FALSE(empty.kf_animated);
}

TEST(Resolve, KeyframesGiveTheHiddenBoxBeforeTheFirstKeyAndFractionsAreCut) {
    auto l = layer(4, {A});
    l->effect_rect_keyframes[0].set(5, B);
    l->effect_rect_keyframes[0].set(9, C);
    // Frame 2 lies before the first key at 5, 7.9 is cut to 7 and not rounded to 8, and 9 falls
    // exactly on the last key. The base box A shows on none of them once the track has keys.
    const auto r = hf::_resolve_void_effect_rects(*values_of(l), Json::array({2, 7.9, 9}), nullptr);
    EXPECT_TRUE(r.kf_animated);
    ASSERT_EQ(r.effect_rects_per_frame.size(), 3u);
    const hf::NormBox hidden{0.0, 0.0, 0.0, 0.0};
    // The hidden box stays in the list as four zeros; the frame's list isn't empty.
    EXPECT_EQ(r.effect_rects_per_frame[0], std::vector<hf::NormBox>{hidden});
    EXPECT_TRUE(r.any_rects);
    // Frame 7: half way from the key at 5 to the key at 9.
    const hf::NormBox at7 = l->effect_rects_for_frame(7.0)[0];
    // The expected box is asked of the layer itself, so the exact comparison doesn't depend on how
    // the half-way value is rounded.
    EXPECT_EQ(r.effect_rects_per_frame[1], std::vector<hf::NormBox>{at7});
    EXPECT_EQ(r.effect_rects_per_frame[2], std::vector<hf::NormBox>{C});
    // Frame numbers given as text are refused, even when the text is a number.
    EXPECT_THROW(hf::_resolve_void_effect_rects(*values_of(l), Json::array({"3"}), nullptr), tsy::TypeError);
}

TEST(Resolve, AFailingResolutionOnOneFrameGivesTheBaseBoxesThere) {
    auto l = layer(4, {A});
    l->effect_rect_keyframes[0].set(0, B);
    // This resolver throws on frame 1 and otherwise returns the layer's own boxes as JSON arrays
    // of four numbers, so frames 0 and 2 show the normal result beside the failure.
    hf::detail::ScopedFrameResolver failing([](const hf::RemovalLayer& layer, std::int64_t frame) -> Json {
        if (frame == 1) throw std::runtime_error("bad track");
        Json out = Json::array();
        for (const auto& b : layer.effect_rects_for_frame(static_cast<double>(frame))) out.push_back({b[0], b[1], b[2], b[3]});
        return out;
    });
    const auto r = hf::_resolve_void_effect_rects(*values_of(l), Json::array({0, 1, 2}), nullptr);
    // The key at 0 gives B from frame 0 on. Only the failing frame falls back to the base box A;
    // the error doesn't reach the caller, and frame 2 is resolved as usual afterwards.
    const std::vector<std::vector<hf::NormBox>> expected{std::vector<hf::NormBox>{B}, std::vector<hf::NormBox>{A},
                                                         std::vector<hf::NormBox>{B}};
    EXPECT_EQ(r.effect_rects_per_frame, expected);
}

}  // namespace effect_rects_test
