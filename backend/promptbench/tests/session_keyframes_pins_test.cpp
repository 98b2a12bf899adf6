// Pins: the readers clamp and agree with the pin list; adds, moves and removals act on the
// pin the list shows.
#include <gtest/gtest.h>

#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"

namespace session_keyframes_pins_test {

using namespace kftest;
namespace levels = tsy::sam3_detail_level;
using Row = pb::Promptbench::PinRow;

// Restores the selected Detail Level after a test changes it.
struct LevelGuard {
    // Read when the guard is constructed, so the guard has to stand before the first set_current.
    // Its destructor also runs when a failed ASSERT leaves the test early.
    std::string saved = levels::current();
    ~LevelGuard() { levels::set_current(saved); }
};

TEST(SessionPins, ReadersClampAndAgreeWithTheRows) {
    struct Case {
        const char* what;
        pb::PromptBlockInit prompt;
        // The points and their labels, as the readers return them: clamped and with incomplete
        // entries left out.
        pb::Promptbench::Pins pins;
        std::vector<std::string> levels;
        // Frame, index in the stored point list, and whether it is a plus pin.
        std::vector<Row> rows;
    };
    // In the third case the readers return two pins, but the rows keep the stored indices 0, 1 and
    // 2, so index 2 still addresses the third point. In the second case the point without a label
    // is missing from both. A pin without a recorded level reads as "object".
    const Case cases[] = {
        {"stored coordinates are clamped on reading",
         {.points = {{1.5, -0.2}, {0.3, 0.4}}, .labels = {1, 0}, .point_levels = {"part"}},
         {{{1.0, 0.0}, {0.3, 0.4}}, {1, 0}},
         {"part", "object"},
         {{7, 0, true}, {7, 1, false}}},
        {"three points, two labels",
         {.points = {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}}, .labels = {1, 1}},
         {{{0.1, 0.1}, {0.2, 0.2}}, {1, 1}},
         {"object", "object"},
         {{7, 0, true}, {7, 1, true}}},
        {"a point with one coordinate is skipped by readers, listed by rows",
         {.points = {{0.1, 0.1}, {0.5}, {0.3, 0.3}}, .labels = {1, 0, 1}, .point_levels = {"detail", std::nullopt, "part"}},
         {{{0.1, 0.1}, {0.3, 0.3}}, {1, 1}},
         {"detail", "part"},
         {{7, 0, true}, {7, 1, false}, {7, 2, true}}},
        {"a label of 2 is a minus pin",
         {.points = {{0.5, 0.5}}, .labels = {2}},
         {{{0.5, 0.5}}, {0}},
         {"object"},
         {{7, 0, false}}},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        auto layer = s.create_layer("Car");
        // The key goes into the instance's map and not into the layer's own, so the readers have
        // to find it through the instance.
        put_key(s.instance(layer->object_id), 7, c.prompt);
        EXPECT_EQ(s.layer_effective_pins(layer, 7), c.pins) << c.what;
        EXPECT_EQ(s.layer_effective_pin_levels(layer, 7), c.levels) << c.what;
        EXPECT_EQ(s.layer_pin_rows(layer), c.rows) << c.what;
    }
}

TEST(SessionPins, NothingThereReadsAsNoPins) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    s.add_keyframe_point(layer->object_id, 3, 0.5, 0.5, true);
    // Attached after the pin on frame 3 is placed, so that pin is not among the events and the
    // refused edits below must leave the list empty.
    Signals signals(s);
    // A null map is accepted and reads like a map without keys.
    EXPECT_EQ(pb::Promptbench::effective_pins_for_keyframes(nullptr, 3), pb::Promptbench::Pins{});
    EXPECT_TRUE(pb::Promptbench::effective_pin_levels_for_keyframes(nullptr, 3).empty());
    for (std::int64_t id : {layer->object_id, std::int64_t{42}}) {
        const std::int64_t frame = id == 42 ? 3 : 4;  // a layer that is not there, or a frame without a key
        EXPECT_EQ(s.layer_effective_pins(id, frame), pb::Promptbench::Pins{});
        EXPECT_TRUE(s.layer_effective_pin_levels(id, frame).empty());
        EXPECT_FALSE(s.set_layer_pin_position(id, frame, 0, 0.1, 0.1));
        EXPECT_TRUE(s.remove_layer_pin(id, frame, 0).empty());
    }
    EXPECT_TRUE(s.layer_pin_rows(42).empty());
    EXPECT_TRUE(signals.take().empty());
}

TEST(SessionPins, RowsAreByFrame) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    // Frame 9 is filled first to show that the rows sort by frame; the index starts again at 0 in
    // each frame.
    s.add_keyframe_point(layer->object_id, 9, 0.1, 0.1, false);
    s.add_keyframe_point(layer->object_id, 2, 0.1, 0.1, true);
    s.add_keyframe_point(layer->object_id, 2, 0.2, 0.2, false);
    EXPECT_EQ(s.layer_pin_rows(layer), (std::vector<Row>{{2, 0, true}, {2, 1, false}, {9, 0, false}}));
}

TEST(SessionPins, AddKeepsThePointAndTheLevel) {
    LevelGuard guard;
    levels::set_current("detail");
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    // Adding stores the coordinates as given, 1.5 and -0.2. They are clamped when read, whereas
    // moving a pin writes clamped values.
    ASSERT_TRUE(s.add_keyframe_point(id, 5, 1.5, -0.2, true));
    ASSERT_TRUE(s.add_keyframe_point(id, 5, 0.5, 0.5, false));
    // The explicit "part" wins over the selected level "detail", which the first pin took.
    ASSERT_TRUE(s.add_keyframe_point(id, 5, 0.6, 0.6, true, false, "part"));
    const auto& prompt = (*layer->keyframes.get(5))->prompt;
    EXPECT_EQ(prompt.points, (std::vector<std::vector<double>>{{1.5, -0.2}, {0.5, 0.5}, {0.6, 0.6}}));
    EXPECT_EQ(prompt.labels, (std::vector<std::int64_t>{1, 0, 1}));
    EXPECT_EQ(prompt.point_levels, (std::vector<pb::LevelName>{"detail", std::nullopt, "part"}));
    // A minus pin records no level and reads as the default one.
    EXPECT_EQ(s.layer_effective_pin_levels(id, 5), (std::vector<std::string>{"detail", "object", "part"}));
    // An id that names no instance is refused with false.
    EXPECT_FALSE(s.add_keyframe_point(777, 5, 0.1, 0.1, true));
}

TEST(SessionPins, AddAnnouncesTheFirstPinOnly) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    auto second = s.add_instance(layer, "wheel");
    auto orphan = s.allocate_object("loose", 0);
    Signals signals(s);

    s.add_keyframe_point(id, 5, 0.1, 0.1, true);  // creates the key
    s.add_keyframe_point(id, 5, 0.2, 0.2, true);
    s.get_or_create_keyframe(id, 6);               // an empty key that is there already
    s.add_keyframe_point(id, 6, 0.2, 0.2, false);
    // The pin on `orphan` must add no event to the list below.
    s.add_keyframe_point(orphan->sam3_obj_id, 5, 0.2, 0.2, true);
    // Frame 5 gets two pins and frame 6 is touched by two calls, yet each has one event.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_added", id, 5}, {"prompt_added", id, 6}}));

    // A new key of the primary is the mirror's record too; another instance's is not.
    EXPECT_EQ(*layer->keyframes.get(5), *s.instance(id)->keyframes.get(5));
    // The layer's map mirrors the primary instance, the one that shares the layer's id, so this
    // key stays in the second instance's map.
    s.add_keyframe_point(second->sam3_obj_id, 8, 0.2, 0.2, true);
    EXPECT_TRUE(second->keyframes.contains(8));
    EXPECT_FALSE(layer->keyframes.contains(8));
}

TEST(SessionPins, CorrectiveOnlyGoesFromFalseToTrue) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    s.add_keyframe_point(id, 5, 0.1, 0.1, true, true);
    auto kf = *layer->keyframes.get(5);
    // Filled by hand so that the next pin has a base mask to drop.
    kf->base_mask = cv::Mat::ones(2, 2, CV_8U);
    EXPECT_TRUE(kf->is_corrective);
    // Passing false does not take the corrective flag back, and the added pin still empties the
    // base mask.
    s.add_keyframe_point(id, 5, 0.2, 0.2, true, false);
    EXPECT_TRUE(kf->is_corrective);
    EXPECT_TRUE(kf->base_mask.empty());
    s.add_keyframe_point(id, 6, 0.2, 0.2, true, false);
    // Frame 6 was created as a plain key; the last argument of a move can raise the flag just as
    // an add can.
    EXPECT_TRUE(s.set_layer_pin_position(id, 6, 0, 0.3, 0.3, true));
    EXPECT_TRUE((*layer->keyframes.get(6))->is_corrective);
}

TEST(SessionPins, MoveClampsAndKeepsLabelAndLevel) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    s.add_keyframe_point(id, 5, 0.1, 0.1, false);
    s.add_keyframe_point(id, 5, 0.2, 0.2, true, false, "part");
    auto kf = *layer->keyframes.get(5);
    // A cache made for the old pin position must not survive the move, so one is planted here.
    kf->mask_cache = cv::Mat::ones(2, 2, CV_8U);
    Signals signals(s);

    // 1.5 becomes 1.0 and -0.2 becomes 0.0 in the stored point itself; label and level of index 1
    // stay with it.
    EXPECT_TRUE(s.set_layer_pin_position(id, 5, 1, 1.5, -0.2));
    EXPECT_EQ(kf->prompt.points[1], (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(kf->prompt.labels, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(kf->prompt.level_of(1), "part");
    EXPECT_TRUE(kf->mask_cache.empty());
    // A move is announced as prompt_removed, once, with no prompt_added to go with it.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_removed", id, 5}}));
    // With two pins the valid indices are 0 and 1, so these are the nearest values outside on
    // either side.
    for (std::int64_t bad : {-1, 2}) EXPECT_FALSE(s.set_layer_pin_position(id, 5, bad, 0.5, 0.5));
    EXPECT_TRUE(signals.take().empty());
}

TEST(SessionPins, RemoveWhatIsLeftDecidesTheKeyframe) {
    struct Case {
        const char* what;
        pb::PromptBlockInit prompt;
        bool kept;
        bool mask_path_kept;
        const char* signal;
    };
    // After the pin is gone, a remaining pin or text keeps the key together with its mask path. A
    // mask path by itself does not: the key is dropped and keyframe_cleared takes the place of
    // prompt_removed.
    const Case cases[] = {
        {"another pin stays", {.points = {{0.1, 0.1}, {0.2, 0.2}}, .labels = {1, 0}, .mask_path = "/m.png"}, true, true,
         "prompt_removed"},
        {"a text keeps the key and its mask", {.texts = {"car"}, .points = {{0.1, 0.1}}, .labels = {1}, .mask_path = "/m.png"},
         true, true, "prompt_removed"},
        {"a mask alone does not keep the key", {.points = {{0.1, 0.1}}, .labels = {1}, .mask_path = "/m.png"}, false,
         false, "keyframe_cleared"},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        auto layer = s.create_layer("Car");
        const auto id = layer->object_id;
        auto kf = s.get_or_create_keyframe(id, 4);
        // Replaces the prompt inside the record that the instance's map and the layer's mirror
        // share, so both see it.
        kf->prompt = pb::PromptBlock(c.prompt);
        Signals signals(s);
        EXPECT_EQ(s.remove_layer_pin(id, 4, 0), (std::vector<std::int64_t>{4})) << c.what;
        EXPECT_EQ(s.instance(id)->keyframes.contains(4), c.kept) << c.what;
        EXPECT_EQ(layer->keyframes.contains(4), c.kept) << c.what;
        // `kf` keeps the record alive after the maps let go of it, which lets the test see that
        // the path was cleared in the record and not merely lost with the key.
        EXPECT_EQ(kf->prompt.has_mask_path(), c.mask_path_kept) << c.what;
        EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{c.signal, id, 4}})) << c.what;
    }
}

TEST(SessionPins, RemoveTakesTheListedPinOutOfAllThreeLists) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto kf = s.get_or_create_keyframe(layer->object_id, 4);
    kf->prompt = pb::PromptBlock({.points = {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}},
                                  .labels = {1, 0},
                                  .point_levels = {"part", std::nullopt, "detail"}});
    // Index 2 has no label: the last label goes with it.
    EXPECT_EQ(s.remove_layer_pin(layer, 4, 2), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(kf->prompt.points.size(), 2u);
    EXPECT_EQ(kf->prompt.labels, (std::vector<std::int64_t>{1}));
    // The levels are cut at the removed index, so "detail" goes and the first two keep their
    // places.
    EXPECT_EQ(kf->prompt.point_levels, (std::vector<pb::LevelName>{"part", std::nullopt}));
    // An index past the end changes nothing and returns no frames.
    EXPECT_TRUE(s.remove_layer_pin(layer, 4, 5).empty());
}

TEST(SessionPins, MoveAndRemoveActOnTheListedPinOfASplitLayer) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    auto second = s.add_instance(layer, "wheel");
    s.add_keyframe_point(id, 4, 0.1, 0.1, true);
    // Both instances now have a key at frame 4, with one pin in the first and two in the second.
    s.add_keyframe_point(second->sam3_obj_id, 4, 0.9, 0.9, false);
    s.add_keyframe_point(second->sam3_obj_id, 4, 0.8, 0.8, true);
    Signals signals(s);

    // The list shows the first instance's pin at index 0; that pin is the one that moves ...
    EXPECT_EQ(s.layer_pin_rows(layer), (std::vector<Row>{{4, 0, true}}));
    EXPECT_TRUE(s.set_layer_pin_position(layer, 4, 0, 0.2, 0.2));
    EXPECT_EQ((*s.instance(id)->keyframes.get(4))->prompt.points[0], (std::vector<double>{0.2, 0.2}));
    // ... and the one that goes. The other instance's pin 0 is another pin and stays.
    EXPECT_EQ(s.remove_layer_pin(layer, 4, 0), (std::vector<std::int64_t>{4}));
    // The first instance had just this pin, so its key goes, and the mirror loses frame 4 with it
    // even though the second instance still has a key there.
    EXPECT_FALSE(s.instance(id)->keyframes.contains(4));
    EXPECT_FALSE(layer->keyframes.contains(4));
    ASSERT_TRUE(second->keyframes.contains(4));
    EXPECT_EQ((*second->keyframes.get(4))->prompt.points,
              (std::vector<std::vector<double>>{{0.9, 0.9}, {0.8, 0.8}}));
    // The move gives the first event and the removal the second, both under the first instance's
    // id.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_removed", id, 4}, {"keyframe_cleared", id, 4}}));
}

TEST(SessionPins, RemoveOnALayerWithoutInstancesEditsItsOwnMap) {
    pb::Promptbench s;
    // No members and no registered instance, so the pins of this layer can only come from its own
    // map.
    auto layer = add_bare_layer(s, 3, {});
    auto other = s.create_layer("Other");
    auto kf = pb::Keyframe::make(4);
    kf->prompt.append_pin({0.1, 0.1}, true);
    layer->keyframes.set(4, kf);
    // Left stale on purpose: only an edit of an instance's map resyncs the mirrors.
    other->keyframes.set(9, pb::Keyframe::make(9));

    EXPECT_EQ(s.layer_pin_rows(3), (std::vector<Row>{{4, 0, true}}));
    // The pin was the key's only prompt, so the key goes from the layer's own map, and the frame
    // is returned as for a layer with instances.
    EXPECT_EQ(s.remove_layer_pin(3, 4, 0), (std::vector<std::int64_t>{4}));
    EXPECT_FALSE(layer->keyframes.contains(4));
    EXPECT_TRUE(other->keyframes.contains(9));

    // On a layer with instances the mirrors are rebuilt, even when nothing matched.
    EXPECT_TRUE(s.remove_layer_pin(other, 4, 0).empty());
    // Frame 9 was put into the mirror alone, so rebuilding it from the instance, which has no such
    // key, removes it.
    EXPECT_FALSE(other->keyframes.contains(9));
}

}  // namespace session_keyframes_pins_test
