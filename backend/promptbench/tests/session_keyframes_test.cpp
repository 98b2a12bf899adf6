// Layers, instances and keyframes of a session: member order, the primary and the mirror,
// keyframe creation and deletion, and the frame range of a run.
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"

namespace session_keyframes_test {

using namespace kftest;
using tsy::logging::LogCapture;

// Reduces a walk to pairs that can be written as literals, in the order found. The instance id
// stands first in a pair although the walk is sorted by frame first.
std::vector<std::tuple<std::int64_t, std::int64_t>> ids_and_frames(const std::vector<pb::Promptbench::LayerKeyframe>& v) {
    std::vector<std::tuple<std::int64_t, std::int64_t>> out;
    for (const auto& e : v) out.emplace_back(e.obj_id, e.frame_index);
    return out;
}

TEST(SessionKeyframes, UnknownLayerGivesNeutralAnswers) {
    pb::Promptbench s;
    // With a real layer present, an unknown id can't pass merely because the session is empty.
    s.create_layer("Car");
    Signals signals(s);
    LogCapture log;
    EXPECT_TRUE(s.iter_layer_keyframes(42).empty());
    EXPECT_TRUE(s.layer_keyframe_indices(42).empty());
    EXPECT_TRUE(s._primary_keyframes(42).empty());
    EXPECT_FALSE(s.primary_obj_id(42));
    EXPECT_EQ(s.sole_instance(42), nullptr);
    EXPECT_TRUE(s.layer_instances(42).empty());
    EXPECT_FALSE(s.delete_keyframe_for_layer(42, 0));
    EXPECT_TRUE(signals.take().empty());
    // Asking for a layer that is gone must be quiet as well: no event and no log line.
    EXPECT_TRUE(log.messages().empty());

    // Read before the failing calls, because an error must not use up an instance id.
    const auto next = s.next_sam3_obj_id;
    // The unary plus turns both lambdas into plain function pointers. Their closure types differ,
    // so without it the braced list would have no common element type and the loop would not
    // compile.
    for (auto call : {+[](pb::Promptbench& p) { p.add_instance(42); },
                      +[](pb::Promptbench& p) { p.get_or_create_keyframe_for_layer(42, 3); }}) {
        try {
            call(s);
            // Reached just when the call returned without throwing.
            ADD_FAILURE() << "no error";
        } catch (const tsy::ValueError& e) {
            EXPECT_STREQ(e.what(), "Layer 42 not found");
        }
    }
    EXPECT_EQ(s.next_sam3_obj_id, next);
    EXPECT_EQ(s.objects.size(), 1u);
}

TEST(SessionKeyframes, IterationIsByFrameThenInstance) {
    pb::Promptbench s;
    auto layer = add_bare_layer(s, 1, {5, 2});
    auto five = add_bare_instance(s, 5, 1);
    auto two = add_bare_instance(s, 2, 1);
    // Inserted out of order on purpose: the stored order must not leak out.
    put_key(five, 7);
    put_key(five, 3);
    put_key(two, 7);
    // The mirror is not read.
    layer->keyframes.set(9, pb::Keyframe::make(9));

    // Frame 3 comes first. On frame 7, instance 2 comes before 5, although 5 leads the member list
    // and was given its key earlier.
    const auto walk = s.iter_layer_keyframes(layer);
    const std::vector<std::tuple<std::int64_t, std::int64_t>> expected = {{5, 3}, {2, 7}, {5, 7}};
    EXPECT_EQ(ids_and_frames(walk), expected);
    EXPECT_EQ(walk[1].keyframe, *two->keyframes.get(7));
    // Both instances have a key on frame 7, yet the index list names it once.
    EXPECT_EQ(s.layer_keyframe_indices(1), (std::vector<std::int64_t>{3, 7}));
    // A record not held by the session is used as passed.
    pb::Layer stray(pb::LayerFields{.object_id = 99, .name = "x", .color = "#000000", .member_obj_ids = {2}});
    EXPECT_EQ(ids_and_frames(s.iter_layer_keyframes(stray)), (std::vector<std::tuple<std::int64_t, std::int64_t>>{{2, 7}}));
}

TEST(SessionKeyframes, MemberWithoutRecord) {
    pb::Promptbench s;
    auto layer = add_bare_layer(s, 1, {5, 7});
    auto seven = add_bare_instance(s, 7, 1);
    put_key(seven, 4);
    LogCapture log;

    // The primary is the first id in the member list, whether or not it has a record. The instance
    // readers skip ids without one, so here the primary is 5 while the sole instance is 7.
    EXPECT_EQ(s.primary_obj_id(1), 5);
    ASSERT_EQ(s.layer_instances(1).size(), 1u);
    EXPECT_EQ(s.layer_instances(1)[0], seven);
    EXPECT_EQ(s.sole_instance(1), seven);
    // Two ids are listed but just one has a record, so sole_instance has no reason to warn.
    EXPECT_TRUE(log.messages().empty());

    // The primary has no record: the mirror stands in while it holds something.
    EXPECT_TRUE(s._primary_keyframes(1).empty());
    // Addresses are compared, because two empty maps would be equal by value. The empty answer
    // must not be the layer's own mirror.
    EXPECT_NE(&s._primary_keyframes(1), &layer->keyframes);
    layer->keyframes.set(4, *seven->keyframes.get(4));
    EXPECT_EQ(&s._primary_keyframes(1), &layer->keyframes);

    // The session is dumped before the call, so that any id used up or key half made before the
    // exception would show.
    const std::string before = tsy::json::dumps(s.to_dict());
    EXPECT_THROW(s.get_or_create_keyframe_for_layer(1, 8), std::logic_error);
    EXPECT_EQ(tsy::json::dumps(s.to_dict()), before);
    EXPECT_FALSE(layer->keyframes.contains(8));
}

TEST(SessionKeyframes, SoleInstanceWarnsOnEveryCall) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto second = s.add_instance(layer, "wheel", 3);
    LogCapture log;
    EXPECT_EQ(s.sole_instance(layer->object_id)->sam3_obj_id, layer->object_id);
    // The layer can be given by id or as a record. Both forms must warn, which is why the same
    // text is expected twice: nothing suppresses a repeated warning.
    EXPECT_EQ(s.sole_instance(*layer)->sam3_obj_id, layer->object_id);
    const std::string text = "sole_instance called on layer " + std::to_string(layer->object_id) +
                             " with 2 instances; returning the first (obj " + std::to_string(layer->object_id) + ")";
    EXPECT_EQ(log.messages("backend.promptbench"), (std::vector<std::string>{text, text}));
}

TEST(SessionKeyframes, AddInstanceJoinsTheLayer) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    Signals signals(s);
    auto meta = s.add_instance(layer->object_id, "wheel", 9);
    EXPECT_EQ(meta->label, "wheel");
    EXPECT_EQ(meta->origin_frame, 9);
    // The origin kind is "text" although no prompt was given in the call.
    EXPECT_EQ(meta->origin_kind, "text");
    EXPECT_EQ(meta->parent_layer_id, layer->object_id);
    EXPECT_EQ(layer->member_obj_ids, (std::vector<std::int64_t>{layer->object_id, meta->sam3_obj_id}));
    // Layers and instances must not share ids by accident, so adding an instance moves the layer
    // counter past it. The layer created below relies on this.
    EXPECT_GT(s.next_object_id, meta->sam3_obj_id);
    EXPECT_TRUE(signals.take().empty());
    // The next layer never takes an instance's id.
    EXPECT_GT(s.create_layer("Dog")->object_id, meta->sam3_obj_id);
    EXPECT_EQ(s.instance(meta->sam3_obj_id), meta);
}

TEST(SessionKeyframes, NewKeyGoesIntoTheMirrorForThePrimaryOnly) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto second = s.add_instance(layer, "wheel");
    Signals signals(s);

    // create_layer gives the first instance the layer's own id, so this id addresses the primary.
    auto primary_key = s.get_or_create_keyframe(layer->object_id, 5);
    ASSERT_TRUE(primary_key);
    EXPECT_EQ(primary_key->frame_index, 5);
    EXPECT_EQ(*layer->keyframes.get(5), primary_key);

    auto secondary_key = s.get_or_create_keyframe(second->sam3_obj_id, 6, true);
    EXPECT_TRUE(secondary_key->is_corrective);
    EXPECT_EQ(*second->keyframes.get(6), secondary_key);
    // Were a secondary key mirrored, it would read as one of the primary's.
    EXPECT_FALSE(layer->keyframes.contains(6));

    // An existing key comes back as it is.
    EXPECT_EQ(s.get_or_create_keyframe(layer->object_id, 5, true), primary_key);
    EXPECT_FALSE(primary_key->is_corrective);

    EXPECT_EQ(s.get_or_create_keyframe(777, 5), nullptr);
    // Guards against a lookup that inserts an empty record for an unknown id.
    EXPECT_FALSE(s.objects.contains(777));
    EXPECT_TRUE(signals.take().empty());

    // The layer form stores in the mirror too.
    auto via_layer = s.get_or_create_keyframe_for_layer(layer, 8, true);
    EXPECT_EQ(*layer->keyframes.get(8), via_layer);
    EXPECT_EQ(*s.instance(layer->object_id)->keyframes.get(8), via_layer);
    EXPECT_TRUE(via_layer->is_corrective);
}

TEST(SessionKeyframes, KeyframeForLayerWithoutMembersMakesItsInstance) {
    pb::Promptbench s;
    s.create_layer("Other");
    auto car = add_bare_layer(s, 10, {}, "Car");
    // Peeked before the call, since the new instance is expected to take exactly this id.
    const auto expected_id = s.next_sam3_obj_id;
    auto kf = s.get_or_create_keyframe_for_layer(10, 12);
    auto meta = s.instance(expected_id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->label, "Car");
    EXPECT_EQ(meta->origin_frame, 12);
    EXPECT_EQ(meta->origin_kind, "manual");
    EXPECT_EQ(meta->parent_layer_id, 10);
    EXPECT_EQ(car->member_obj_ids, (std::vector<std::int64_t>{expected_id}));
    EXPECT_EQ(*meta->keyframes.get(12), kf);
    EXPECT_EQ(*car->keyframes.get(12), kf);
    // At least one past the new instance; the counter may already be higher.
    EXPECT_GE(s.next_object_id, expected_id + 1);
}

TEST(SessionKeyframes, DeleteKeyframe) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto second = s.add_instance(layer, "wheel");
    Signals signals(s);

    // Only the mirror holds frame 3.
    layer->keyframes.set(3, pb::Keyframe::make(3));
    EXPECT_FALSE(s.delete_keyframe_for_layer(layer->object_id, 3));
    EXPECT_FALSE(layer->keyframes.contains(3));
    EXPECT_TRUE(signals.take().empty());

    // Both members get a key on frame 10. One call removes the two records and the mirror entry,
    // and sends a single event.
    s.get_or_create_keyframe(layer->object_id, 10);
    s.get_or_create_keyframe(second->sam3_obj_id, 10);
    EXPECT_TRUE(s.delete_keyframe_for_layer(layer->object_id, 10));
    EXPECT_FALSE(s.instance(layer->object_id)->keyframes.contains(10));
    EXPECT_FALSE(second->keyframes.contains(10));
    EXPECT_FALSE(layer->keyframes.contains(10));
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"keyframe_cleared", layer->object_id, 10}}));
}

TEST(SessionKeyframes, AuthoredKeyAt) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto meta = s.instance(layer->object_id);
    // An empty key, which must not count as authored.
    put_key(meta, 1);
    // This key has a text, but the checkpoint flag rules it out all the same.
    put_key(meta, 2, {.texts = {"car"}})->is_resume_checkpoint = true;
    auto text = put_key(meta, 3, {.texts = {"car"}});
    // A mask path alone, without text, pin or box, is enough to count as authored.
    auto mask_only = put_key(meta, 4, {.mask_path = "/m.png"});
    struct Case {
        std::int64_t obj;
        std::int64_t frame;
        pb::KeyframePtr expected;
    };
    const Case cases[] = {{layer->object_id, 1, nullptr}, {layer->object_id, 2, nullptr},
                          {layer->object_id, 3, text},    {layer->object_id, 4, mask_only},
                          {layer->object_id, 5, nullptr}, {99, 3, nullptr}};
    for (const auto& c : cases) EXPECT_EQ(s.authored_key_at(c.obj, c.frame), c.expected) << c.obj << "@" << c.frame;
}

TEST(SessionKeyframes, EffectiveRangeStaysInsideTheClip) {
    struct Case {
        std::optional<std::int64_t> in, out;
        std::int64_t total;
        std::pair<std::int64_t, std::int64_t> expected;
    };
    // Both ends are included and are clamped to 0 and total - 1. With 100 frames, 150 and 200 both
    // become 99, which leaves the last frame. A clip without frames gives {0, -1}, where the end
    // lies before the start, so a loop over it runs zero times.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 100, {0, 99}},
        {20, 40, 100, {20, 40}},
        {std::nullopt, 150, 100, {0, 99}},  // an out point past the end is clipped
        {-5, std::nullopt, 100, {0, 99}},   // so is an in point before the start
        {150, 200, 100, {99, 99}},
        {std::nullopt, std::nullopt, 1, {0, 0}},
        {std::nullopt, std::nullopt, 0, {0, -1}},  // no frames: an empty range
        {3, 5, 0, {0, -1}},
    };
    for (const auto& c : cases) {
        pb::Promptbench s(pb::PromptbenchFields{.in_point = c.in, .out_point = c.out});
        // The -1 is just a placeholder in the failure text for a point that isn't set.
        EXPECT_EQ(s.get_effective_range(c.total), c.expected)
            << c.in.value_or(-1) << ".." << c.out.value_or(-1) << " of " << c.total;
    }
}

// An in point after the out point is refused naming both ends, whatever the clip: clipped
// end by end, such a range would hand the run an empty range to report as done.
TEST(SessionKeyframes, EffectiveRangeRefusesABackToFrontRange) {
    struct Case {
        std::int64_t in, out, total;
    };
    // The order has to be checked on the points as given, before clamping. With 100 frames, 150
    // and 120 would both become 99 and pass as one valid frame; -1 and -5 would both become 0. The
    // last row is refused even without frames, whereas 3 to 5 on such a clip gives the empty
    // range.
    const Case cases[] = {{10, 5, 12}, {3, -1, 12}, {150, 120, 100}, {-1, -5, 100}, {5, 4, 0}};
    for (const auto& c : cases) {
        pb::Promptbench s(pb::PromptbenchFields{.in_point = c.in, .out_point = c.out});
        try {
            (void)s.get_effective_range(c.total);
            ADD_FAILURE() << c.in << ".." << c.out << " accepted";
        } catch (const tsy::ValueError& e) {
            const std::string text = e.what();
            // The message has to quote the points as they were entered, not their clamped values.
            EXPECT_NE(text.find("in point " + std::to_string(c.in)), std::string::npos) << text;
            EXPECT_NE(text.find("out point " + std::to_string(c.out)), std::string::npos) << text;
        }
    }
    // Equal ends are in order and select a single frame.
    pb::Promptbench one(pb::PromptbenchFields{.in_point = 7, .out_point = 7});
    EXPECT_EQ(one.get_effective_range(12), (std::pair<std::int64_t, std::int64_t>{7, 7}));
}

}  // namespace session_keyframes_test
