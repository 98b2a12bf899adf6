/*
 * Tests a layer's effect rectangles: their pose at a given frame, the editing of keyed tracks, and
 * reading and writing both as JSON. Rectangles and tracks are parallel lists matched by index, and
 * much of the file checks that this pairing survives padding, dropped entries and empty tracks.
 * Poses are four numbers, two corners as x, y, x, y. The editing calls store a pose as given,
 * while the JSON reader orders, clamps or drops it.
 */
#include <limits>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/promptbench/layer.h"

namespace effects_test {

namespace pb = tsy::promptbench;
using tsy::Json;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

pb::Layer layer_with(std::vector<pb::Box> rects) {
    pb::Layer layer(1, "a", "#FFFFFF");
    layer.effect_rects = std::move(rects);
    return layer;
}

// The tolerance allows for interpolation error; the coordinate number in the message shows which
// side differs.
void expect_box(const pb::Box& got, const pb::Box& want, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << what << " coordinate " << i;
}

TEST(EffectRects, KeyedRectangleIsInterpolated) {
    const pb::Box A{0.0, 0.0, 0.4, 0.4}, B{0.4, 0.2, 0.8, 1.0};
    auto layer = layer_with({{0.1, 0.1, 0.2, 0.2}});
    // The later key is set first, so the test also shows that insertion order does not matter.
    layer.set_effect_rect_keyframe(0, 20, {B[0], B[1], B[2], B[3]});
    layer.set_effect_rect_keyframe(0, 10, {A[0], A[1], A[2], A[3]});
    auto lerp = [&](double t) {
        return pb::Box{A[0] + (B[0] - A[0]) * t, A[1] + (B[1] - A[1]) * t, A[2] + (B[2] - A[2]) * t,
                       A[3] + (B[3] - A[3]) * t};
    };
    struct Case {
        double frame;
        pb::Box expected;
    };
    // Before the first key the rectangle is hidden rather than shown at its static pose, and after
    // the last key it holds. Frame 12.5 is a quarter of the way from 10 to 20, so its left edge is
    // 0 + 0.4 * 0.25 = 0.1.
    const Case cases[] = {
        {9, pb::HIDDEN_BOX}, {10, A}, {15, lerp(0.5)}, {12.5, lerp(0.25)}, {20, B}, {1000, B},
    };
    for (const auto& c : cases) {
        auto boxes = layer.effect_rects_for_frame(c.frame);
        ASSERT_EQ(boxes.size(), 1u);
        expect_box(boxes[0], c.expected, "frame " + std::to_string(c.frame));
    }
}

TEST(EffectRects, SingleKeyAndStaticRectangles) {
    auto layer = layer_with({{0.1, 0.1, 0.2, 0.2}, {0.3, 0.3, 0.4, 0.4}, {0.5, 0.5, 0.6, 0.6}});
    layer.set_effect_rect_keyframe(0, 10, {0.9, 0.9, 0.1, 0.1});  // stored as given, not ordered
    EXPECT_EQ(layer.effect_rects_for_frame(3)[0], pb::HIDDEN_BOX);
    // With a single key there is nothing to interpolate, so its pose holds from frame 10 on. The
    // two rectangles without tracks keep their static poses.
    for (double f : {10.0, 11.0, 500.0}) {
        auto boxes = layer.effect_rects_for_frame(f);
        EXPECT_EQ(boxes[0], (pb::Box{0.9, 0.9, 0.1, 0.1}));
        EXPECT_EQ(boxes[1], layer.effect_rects[1]);
        EXPECT_EQ(boxes[2], layer.effect_rects[2]);
    }
    // Removing the last key makes the static pose show on every frame again.
    EXPECT_TRUE(layer.remove_effect_rect_keyframe(0, 10));
    EXPECT_EQ(layer.effect_rects_for_frame(3)[0], layer.effect_rects[0]);
    // The emptied track stays in the list, so removing a key does not shift the tracks after it.
    EXPECT_EQ(layer.effect_rect_keyframes.size(), 1u);
}

TEST(EffectRects, TracksWithoutARectangle) {
    auto layer = layer_with({{0.1, 0.1, 0.2, 0.2}});
    // There is one rectangle, at index 0, so this key belongs to a track with no rectangle. It
    // adds no box to the result, yet the key queries still report it.
    layer.set_effect_rect_keyframe(1, 5, {0, 0, 1, 1});
    EXPECT_EQ(layer.effect_rects_for_frame(5), (std::vector<pb::Box>{{0.1, 0.1, 0.2, 0.2}}));
    EXPECT_TRUE(layer.has_effect_rect_keyframe(5));
    EXPECT_FALSE(layer.has_effect_rect_keyframe(6));
    EXPECT_TRUE(layer.has_effect_rect_keyframe_for(1, 5));
    EXPECT_FALSE(layer.has_effect_rect_keyframe_for(0, 5));
    EXPECT_EQ(layer.effect_rect_keyframe_frames(), (std::vector<std::int64_t>{5}));
}

TEST(EffectRects, KeyOperationsOutOfRange) {
    auto layer = layer_with({});
    // A negative index is ignored without an error and creates no track.
    layer.set_effect_rect_keyframe(-1, 4, {0, 0, 1, 1});
    EXPECT_TRUE(layer.effect_rect_keyframes.empty());
    layer.set_effect_rect_keyframe(3, 4, {0, 0, 1, 1});
    // Writing to index 3 pads the list with empty tracks 0 to 2.
    EXPECT_EQ(layer.effect_rect_keyframes.size(), 4u);
    EXPECT_TRUE(layer.effect_rect_keyframes[0].empty());
    // Index 4 is one past the last track; reads and removals out of range answer false and do not
    // pad.
    for (std::int64_t idx : {-1, 4}) {
        EXPECT_FALSE(layer.remove_effect_rect_keyframe(idx, 4)) << idx;
        EXPECT_FALSE(layer.has_effect_rect_keyframe_for(idx, 4)) << idx;
    }
    EXPECT_FALSE(layer.remove_effect_rect_keyframe(3, 5));
    // A fifth coordinate does not cause a refusal, unlike the three coordinates below.
    layer.set_effect_rect_keyframe(2, 9, {0, 0, 1, 1, 7});
    // Frames are merged in ascending order, not track order: 9 sits in track 2 and 4 in track 3.
    EXPECT_EQ(layer.effect_rect_keyframe_frames(), (std::vector<std::int64_t>{4, 9}));
    EXPECT_THROW(layer.set_effect_rect_keyframe(6, 1, {0, 0, 1}), tsy::IndexError);
    // Index 6 needs seven tracks, and that growth remains after the exception.
    EXPECT_EQ(layer.effect_rect_keyframes.size(), 7u);  // padded before the refusal
}

TEST(EffectRects, CoordinateRule) {
    struct Case {
        Json stored;
        std::optional<pb::Box> expected;
    };
    // In the first case x is reordered to 0.2 and 0.8, and y becomes -0.5 and 0.9 with the
    // negative end clamped to 0. In the third, 1.2 and 1.5 both clamp to 1, leaving no width, so
    // the rectangle is dropped. Numeric strings are read as numbers.
    const Case cases[] = {
        {{0.8, 0.9, 0.2, -0.5}, pb::Box{0.2, 0.0, 0.8, 0.9}},
        {{0.5, 0.1, 0.5, 0.9}, std::nullopt},
        {{1.2, 0.0, 1.5, 1.0}, std::nullopt},
        {{"0.1", "0.2", "0.3", "0.4"}, pb::Box{0.1, 0.2, 0.3, 0.4}},
        // A coordinate no clamp can place drops the rectangle, never reaching an edge.
        {{kNaN, 0.1, 0.3, 0.5}, std::nullopt},
        {{0.1, 0.1, kInf, 0.5}, std::nullopt},
        {{0.1, -kInf, 0.3, 0.5}, std::nullopt},
        {{"nan", 0.1, 0.3, 0.5}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto rects = pb::detail::parse_rect_list(Json::array({c.stored}));
        if (c.expected) {
            ASSERT_EQ(rects.size(), 1u) << c.stored.dump();
            expect_box(rects[0], *c.expected, c.stored.dump());
        } else {
            EXPECT_TRUE(rects.empty()) << c.stored.dump();
        }
    }
    // Unlike the keyframe setter, the reader refuses a fifth coordinate. A bad rectangle is
    // dropped without an error.
    EXPECT_TRUE(pb::detail::parse_rect_list(Json::array({{0.1, 0.1, 0.2, 0.2, 0.3}, {0, "x", 1, 1}})).empty());
    // Null, false, zero and text read as an empty list, while a nonzero number or true raises a
    // type error.
    for (const Json& none : {Json(nullptr), Json(false), Json(0), Json::array(), Json("text")})
        EXPECT_TRUE(pb::detail::parse_rect_list(none).empty()) << none.dump();
    EXPECT_THROW(pb::detail::parse_rect_list(Json(2)), tsy::TypeError);
    EXPECT_THROW(pb::detail::parse_rect_list(Json(true)), tsy::TypeError);
}

// A rectangle the reader drops takes its own keyed track along: the rectangles that stay
// keep their own tracks, and a static one never inherits another's motion.
TEST(EffectRects, ADroppedRectangleDropsItsOwnTrack) {
    // The two tracks use different frames, so a track paired with the wrong rectangle shows up in
    // the written output.
    const Json keyed = Json{{"0", {0.1, 0.1, 0.3, 0.3}}, {"8", {0.5, 0.5, 0.7, 0.7}}};
    const Json moving = Json{{"3", {0.2, 0.2, 0.3, 0.3}}};
    struct Case {
        const char* what;
        Json rects;
        Json tracks;
        std::vector<pb::Box> kept;
        Json written_tracks;  // null: the layer writes no tracks
    };
    // In the NaN case the middle rectangle leaves with the middle track, so the tracks become
    // moving, keyed. In the last case three tracks face two rectangles; dropping the first pair
    // leaves an empty track for the kept rectangle, and the extra track moves from index 2 to 1,
    // still past the rectangles.
    const Case cases[] = {
        {"the dropped one was keyed, the kept one static", {{0.5, 0.5, 0.5, 0.9}, {0.0, 0.1, 0.6, 0.9}},
         Json::array({keyed, Json::object()}), {{0.0, 0.1, 0.6, 0.9}}, nullptr},
        {"the kept one keeps its own track", {{0.5, 0.5, 0.5, 0.9}, {0.1, 0.1, 0.4, 0.4}},
         Json::array({Json::object(), moving}), {{0.1, 0.1, 0.4, 0.4}}, Json::array({moving})},
        {"a NaN rectangle between two keyed ones", {{0.1, 0.1, 0.2, 0.2}, {kNaN, 0.1, 0.3, 0.5}, {0.3, 0.3, 0.4, 0.4}},
         Json::array({moving, keyed, keyed}), {{0.1, 0.1, 0.2, 0.2}, {0.3, 0.3, 0.4, 0.4}},
         Json::array({moving, keyed})},
        {"a rectangle that is no list", Json::array({"junk", {0.1, 0.1, 0.4, 0.4}}), Json::array({keyed, moving}),
         {{0.1, 0.1, 0.4, 0.4}}, Json::array({moving})},
        {"a track past the rectangles stays last", {{0.5, 0.5, 0.5, 0.9}, {0.1, 0.1, 0.4, 0.4}},
         Json::array({keyed, Json::object(), moving}), {{0.1, 0.1, 0.4, 0.4}},
         Json::array({Json::object(), moving})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loading the whole layer is needed here, because the pairing can be kept only where
        // rectangles and tracks are read together.
        const auto layer = pb::Layer::from_dict(
            Json{{"object_id", 1}, {"name", "a"}, {"effect_rects", c.rects}, {"effect_rect_keyframes", c.tracks}});
        EXPECT_EQ(layer.effect_rects, c.kept);
        const Json written = layer.to_dict();
        if (c.written_tracks.is_null())
            EXPECT_FALSE(written.contains("effect_rect_keyframes")) << written.dump();
        else
            EXPECT_EQ(written.value("effect_rect_keyframes", Json()), c.written_tracks);
    }
    // A keyed pose with a NaN coordinate is dropped like a static one.
    auto nan_key = pb::detail::parse_effect_rect_keyframes(
        Json::array({Json{{"2", {kNaN, 0.1, 0.3, 0.5}}, {"4", {0.1, 0.1, 0.3, 0.5}}}}));
    ASSERT_EQ(nan_key.size(), 1u);
    // Just the bad key at frame 2 goes; the track and its key at frame 4 stay.
    EXPECT_EQ(nan_key[0].keys(), (std::vector<std::int64_t>{4}));
}

TEST(EffectRects, ReaderKeepsTrackPositions) {

    // Of the first track's keys, x and 12.5 are not whole frame numbers and the pose at 7 has no
    // width, so 5 alone remains. Spaces around a frame number are accepted.
    auto tracks = pb::detail::parse_effect_rect_keyframes(Json::array(
        {Json{{"5", {0.1, 0.1, 0.2, 0.2}}, {"x", {0.1, 0.1, 0.2, 0.2}}, {"12.5", {0, 0, 1, 1}}, {"7", {0.5, 0, 0.5, 1}}},
         "not a track", Json{{" 8 ", {0, 0, 1, 1}}}}));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].keys(), (std::vector<std::int64_t>{5}));
    // An entry that is no track still takes up a slot as an empty one; otherwise the third track
    // would move to index 1.
    EXPECT_TRUE(tracks[1].empty());
    EXPECT_EQ(tracks[2].keys(), (std::vector<std::int64_t>{8}));
    EXPECT_TRUE(pb::detail::parse_effect_rect_keyframes(Json::object()).empty());
    // A null pose raises an error instead of being dropped; the test leaves the error type open.
    EXPECT_ANY_THROW(pb::detail::parse_effect_rect_keyframes(Json::array({Json{{"5", nullptr}}})));
}

TEST(EffectRects, WriterKeepsEmptyTracksForPositions) {
    auto layer = layer_with({});
    layer.effect_rect_keyframes.resize(2);
    // Tracks without a single key among them are not written at all.
    EXPECT_FALSE(layer.to_dict().contains("effect_rect_keyframes"));
    EXPECT_FALSE(layer.to_dict().contains("effect_rects"));
    layer.set_effect_rect_keyframe(1, 3, {0.1, 0.2, 0.3, 0.4});
    // Once track 1 has a key, track 0 is written as an empty object to hold its position.
    // Comparing the dumped text also fixes the frame numbers as string keys.
    EXPECT_EQ(tsy::json::dumps(layer.to_dict()["effect_rect_keyframes"]), "[{}, {\"3\": [0.1, 0.2, 0.3, 0.4]}]");
}

}  // namespace effects_test
