/*
 * Drives a session object in memory: it turns resume checkpoint records into keyframes and clears
 * them again, keeps crop boxes per frame on a layer, and gathers effect rectangles and box unions
 * over several layers. The keyframes of a layer's primary object are mirrored on the layer, so the
 * checkpoint tests look at both sides. The session's _resume_checkpoints is a separate list of raw
 * records, which the tests fill by hand. Boxes are left, top, right and bottom as fractions of the
 * frame, and the box setters return whether anything changed.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/promptbench/session.h"

namespace session_checkpoints_test {

namespace pb = tsy::promptbench;
using tsy::Json;
using Ids = std::vector<std::int64_t>;
using Boxes = std::map<std::int64_t, pb::Box>;

// Builds a raw record as JSON. A direction left out becomes an explicit null, and the mask is just
// a path, with no file written for it.
Json checkpoint(std::int64_t layer, std::int64_t obj, std::int64_t frame, Json direction = nullptr,
                std::string mask = "ckpt.png") {
    return Json{{"layer_id", layer}, {"obj_id", obj}, {"frame_index", frame}, {"mask_path", mask},
                {"direction", std::move(direction)}};
}

class Checkpoints : public ::testing::Test {
protected:
    pb::Promptbench s;
    pb::LayerPtr layer;
    pb::ObjectPtr secondary;
    // Layer id and frame of each prompt_added signal, in the order in which they arrive.
    std::vector<std::pair<std::int64_t, std::int64_t>> prompts;
    void SetUp() override {
        layer = s.create_layer("Hero");
        // The secondary object is made a member of the layer, so checkpoints for it are accepted
        // while those for another layer's object are not.
        secondary = s.allocate_object("arm", 0, pb::ObjectOrigin::POINT, layer->object_id);
        // The listener captures this, so it must not be called once the fixture is gone.
        s.notifier->prompt_added.connect(
            [this](std::int64_t l, std::int64_t f) { prompts.emplace_back(l, f); });
    }
    std::int64_t primary_id() const { return layer->object_id; }
    // The object must exist, since the result of its lookup is dereferenced unchecked. A frame
    // without a key gives a null pointer.
    pb::KeyframePtr key(std::int64_t obj, std::int64_t frame) const {
        const auto* found = (*s.objects.get(obj))->keyframes.get(frame);
        return found ? *found : nullptr;
    }
};

TEST_F(Checkpoints, UnusableRecordsAreSkipped) {
    auto other = s.create_layer("Other");
    const std::vector<Json> records = {
        checkpoint(99, primary_id(), 3),                        // no such layer
        checkpoint(primary_id(), 99, 3),                        // no such instance
        checkpoint(primary_id(), other->object_id, 3),          // not a member
        checkpoint(primary_id(), primary_id(), 3, nullptr, ""),  // no mask
        Json{{"layer_id", primary_id()}, {"obj_id", primary_id()}, {"mask_path", "m.png"}},  // no frame
        Json{{"layer_id", "x"}, {"obj_id", primary_id()}, {"frame_index", 3}, {"mask_path", "m.png"}},
        Json("not a record"),
        checkpoint(primary_id(), primary_id(), 8, "forward"),
    };
    // The return value counts the records applied. Seven of the eight are passed over without an
    // exception, and the bad ones ahead of the last do not stop it from being used.
    EXPECT_EQ(s.apply_resume_checkpoints(records), 1);
    EXPECT_EQ(prompts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{primary_id(), 8}}));
    EXPECT_FALSE(key(primary_id(), 3));
    EXPECT_EQ(s.apply_resume_checkpoints({}), 0);
    // Applying records makes keys but adds nothing to the session's stored list of records.
    EXPECT_TRUE(s._resume_checkpoints.empty());
}

TEST_F(Checkpoints, GeneratedKeyFields) {
    struct Case {
        Json direction;
        std::optional<std::string> stored;
    };
    // Only the exact words "forward" and "backward" are stored. Everything else, a capitalized
    // "Forward" included, is stored as no direction. The filter for clearing is more lenient, as
    // it trims and folds case.
    const Case cases[] = {{"forward", "forward"}, {"backward", "backward"}, {"bidirectional", std::nullopt},
                          {"", std::nullopt},     {"Forward", std::nullopt}, {nullptr, std::nullopt}};
    std::int64_t frame = 10;
    for (const auto& c : cases) {
        // An empty key, with stale caches, is reused.
        auto existing = s.get_or_create_keyframe(primary_id(), frame, true);
        // The old cached mask has to go when the checkpoint is applied, or it would stand in for
        // the mask that the record's path names.
        existing->mask_cache = cv::Mat::ones(2, 2, CV_8U);
        EXPECT_EQ(s.apply_resume_checkpoints({checkpoint(primary_id(), primary_id(), frame, c.direction)}), 1);
        auto got = key(primary_id(), frame);
        // The same keyframe object is filled in rather than replaced, so anyone already holding it
        // sees the change.
        EXPECT_EQ(got, existing);
        EXPECT_TRUE(got->is_resume_checkpoint);
        EXPECT_FALSE(got->is_corrective);
        EXPECT_EQ(got->prompt.mask_path(), std::optional<std::string>("ckpt.png"));
        EXPECT_TRUE(got->prompt.texts.empty());
        EXPECT_EQ(got->resume_direction, c.stored) << c.direction;
        EXPECT_TRUE(got->mask_cache.empty());
        EXPECT_EQ(*layer->keyframes.get(frame), got);
        // Each case gets a frame of its own, so no case meets the key left by the one before.
        ++frame;
    }
    // The same record twice is applied twice.
    prompts.clear();
    const Json twice = checkpoint(primary_id(), primary_id(), 40);
    // A key that is already a checkpoint may be overwritten, unlike one the operator has filled
    // in, so the second record counts and signals again.
    EXPECT_EQ(s.apply_resume_checkpoints({twice, twice}), 2);
    EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(Checkpoints, TheOperatorsKeyIsKept) {
    auto authored = s.get_or_create_keyframe(primary_id(), 5);
    // The text is what makes this key the operator's. An empty key on the same frame would have
    // been taken over, as in the test above.
    authored->prompt.texts = {"hero"};
    EXPECT_EQ(s.apply_resume_checkpoints({checkpoint(primary_id(), primary_id(), 5)}), 0);
    EXPECT_FALSE(authored->is_resume_checkpoint);
    // A record that is turned away sends no signal either.
    EXPECT_TRUE(prompts.empty());

    // A secondary instance's checkpoint on the same frame lands on that instance only: in
    // the mirror it would be pushed over the authored key at the next sync before a track.
    EXPECT_EQ(s.apply_resume_checkpoints({checkpoint(primary_id(), secondary->sam3_obj_id, 5)}), 1);
    EXPECT_TRUE(key(secondary->sam3_obj_id, 5)->is_resume_checkpoint);
    EXPECT_EQ(*layer->keyframes.get(5), authored);
    s.sync_layers_to_objects();
    EXPECT_EQ(key(primary_id(), 5), authored);
    EXPECT_EQ(authored->prompt.texts, std::vector<std::string>{"hero"});
    EXPECT_TRUE(key(secondary->sam3_obj_id, 5)->is_resume_checkpoint);
}

TEST_F(Checkpoints, AFailingListenerIsSwallowed) {
    s.notifier->prompt_added.connect([](std::int64_t, std::int64_t) { throw std::runtime_error("listener"); });
    // The first exception must not end the loop: both records are applied and both are counted.
    EXPECT_EQ(s.apply_resume_checkpoints({checkpoint(primary_id(), primary_id(), 1), checkpoint(primary_id(), primary_id(), 2)}), 2);
}

TEST_F(Checkpoints, ClearByDirectionAndLayer) {
    auto other = s.create_layer("Other");
    struct Case {
        const char* what;
        pb::ClearCheckpointsOptions options;
        // Counts keyframes removed, not records; records_left covers the stored list separately.
        std::int64_t removed;
        Ids hero_frames;   // keys left on Hero's primary (and its mirror)
        Ids other_frames;  // keys left on Other's primary
        std::size_t records_left;
    };
    // Four keys and six records are set up for each case. Clearing every direction removes all
    // four keys and the four records with a usable layer id, which leaves two. "forward" removes
    // the key on frame 1 and its record; the record stored as "Forward" stays, so the case folding
    // applies to the option and not to the record. An empty layer list matches no layer, whereas
    // leaving the list out matches them all.
    const Case cases[] = {
        {"every direction", {}, 4, {}, {}, 2},
        {"empty text", {.direction = ""}, 4, {}, {}, 2},
        {"bidirectional in another case", {.direction = "  BiDirectional "}, 4, {}, {}, 2},
        {"forward only", {.direction = "forward"}, 1, {2, 3}, {4}, 5},
        {"forward trimmed and folded", {.direction = " FORWARD "}, 1, {2, 3}, {4}, 5},
        {"no layers", {.layer_ids = Ids{}}, 0, {1, 2, 3}, {4}, 6},
        {"one layer", {.layer_ids = Ids{other->object_id}}, 1, {1, 2, 3}, {}, 5},
    };
    for (const auto& c : cases) {
        // The cases share one session, so keys left by the previous case are removed from the
        // objects and from Hero's mirror first.
        for (auto& [id, meta] : s.objects) meta->keyframes.clear();
        layer->keyframes.clear();
        s.apply_resume_checkpoints({checkpoint(primary_id(), primary_id(), 1, "forward"),
                                    checkpoint(primary_id(), primary_id(), 2, "backward"),
                                    checkpoint(primary_id(), primary_id(), 3),
                                    checkpoint(other->object_id, other->object_id, 4, "backward")});
        // The list is assigned whole, so each case starts with six records. Their directions need
        // not agree with the keys above: frame 2 has a "backward" key but a "Forward" record.
        s._resume_checkpoints = {checkpoint(primary_id(), primary_id(), 1, "forward"),
                                 checkpoint(primary_id(), primary_id(), 2, "Forward"),
                                 checkpoint(primary_id(), primary_id(), 3),
                                 Json{{"frame_index", 4}},  // without a layer: never removed
                                 checkpoint(other->object_id, other->object_id, 4, "backward"),
                                 Json{{"layer_id", "bad"}}};
        EXPECT_EQ(s.clear_resume_checkpoints(c.options), c.removed) << c.what;
        EXPECT_EQ((*s.objects.get(primary_id()))->keyframes.keys(), c.hero_frames) << c.what;
        EXPECT_EQ(layer->keyframes.keys(), c.hero_frames) << c.what;
        EXPECT_EQ((*s.objects.get(other->object_id))->keyframes.keys(), c.other_frames) << c.what;
        EXPECT_EQ(s._resume_checkpoints.size(), c.records_left) << c.what;
    }
}

TEST_F(Checkpoints, ClearLeavesParentlessKeysAndRefreshesOnlyAfterRemovals) {
    // No parent layer is given, so this object belongs to none, and its checkpoint key stays even
    // though it is flagged.
    auto loose = s.allocate_object("", 0);
    auto k = pb::Keyframe::make(7);
    k->is_resume_checkpoint = true;
    loose->keyframes.set(7, k);
    layer->keyframes.set(50, pb::Keyframe::make(50));  // only the mirror holds it
    s._resume_checkpoints = {checkpoint(primary_id(), primary_id(), 1)};
    // The result is zero although the stored record goes, because just keys are counted.
    EXPECT_EQ(s.clear_resume_checkpoints(), 0);
    EXPECT_TRUE(loose->keyframes.contains(7));
    EXPECT_TRUE(s._resume_checkpoints.empty());
    EXPECT_TRUE(layer->keyframes.contains(50));  // no key removed: no mirror rebuild
}

// ---- crop boxes ----

class CropBoxes : public ::testing::Test {
protected:
    pb::Promptbench s;
    pb::LayerPtr layer;
    void SetUp() override { layer = s.create_layer("Hero"); }
    std::int64_t id() const { return layer->object_id; }
};

TEST_F(CropBoxes, SetRoundsAndDropsDegenerateBoxes) {
    EXPECT_TRUE(s.set_layer_crop_boxes(id(), Boxes{{3, {0.1, 0.2, 0.3, 0.4}}}));
    EXPECT_EQ(layer->crop_boxes, (Boxes{{3, {0.1, 0.2, 0.3, 0.4}}}));
    // Setting the same boxes again changes nothing, so the answer is false, as it is for an
    // unknown layer.
    EXPECT_FALSE(s.set_layer_crop_boxes(id(), Boxes{{3, {0.1, 0.2, 0.3, 0.4}}}));
    EXPECT_FALSE(s.set_layer_crop_boxes(99, Boxes{{3, {0.1, 0.2, 0.3, 0.4}}}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Box 1 is rounded to five decimals, from 0.1234567 to 0.12346. Boxes 2 and 3 have no width or
    // no height, and 4 and 7 are not finite. Box 6 is wide enough as given, but both its edges
    // round to 0.3, so the size has to be tested after rounding. Box 5 reaches past 1 and is kept,
    // as nothing is clamped. The call replaces the whole map, so the earlier box on frame 3 is
    // gone.
    EXPECT_TRUE(s.set_layer_crop_boxes(id(), Boxes{{1, {0.1234567, 0.2, 0.3, 0.4}},
                                                   {2, {0.3, 0.2, 0.3, 0.4}},
                                                   {3, {0.1, 0.4, 0.3, 0.4}},
                                                   {4, {nan, 0.1, 0.3, 0.4}},
                                                   {5, {0.25, 0.1, 1.2, 0.4}},
                                                   {6, {0.300001, 0.1, 0.300004, 0.4}},
                                                   {7, {0.1, 0.1, std::numeric_limits<double>::infinity(), 0.4}}}));
    EXPECT_EQ(layer->crop_boxes, (Boxes{{1, {0.12346, 0.2, 0.3, 0.4}}, {5, {0.25, 0.1, 1.2, 0.4}}}));
}

TEST_F(CropBoxes, LenientForm) {
    // Numeric text is converted. A wrong count of values, text that is no number, or a value that
    // is not a list drops that frame's box without an error.
    const Json boxes{{"7", {"0.1", "0.2", "0.3", "0.4"}},
                     {"8", {0.1, 0.2, 0.3}},
                     {"9", {0.1, 0.2, 0.3, 0.4, 0.5}},
                     {"10", {"a", 0.2, 0.3, 0.4}},
                     {"11", 5}};
    EXPECT_TRUE(s.set_layer_crop_boxes(id(), boxes));
    EXPECT_EQ(layer->crop_boxes, (Boxes{{7, {0.1, 0.2, 0.3, 0.4}}}));
    // A frame key that is no number throws instead, and the boxes already on the layer must be
    // untouched afterwards.
    EXPECT_THROW(s.set_layer_crop_boxes(id(), Json{{"a", {0.5, 0.5, 0.6, 0.6}}}), tsy::ValueError);
    EXPECT_EQ(layer->crop_boxes, (Boxes{{7, {0.1, 0.2, 0.3, 0.4}}}));
}

TEST_F(CropBoxes, UpdateMergesAndClearEmpties) {
    Boxes four;
    for (std::int64_t f = 1; f <= 4; ++f) four[f] = {0.1, 0.1, 0.2, 0.2};
    s.set_layer_crop_boxes(id(), four);
    EXPECT_TRUE(s.update_layer_crop_boxes(id(), Boxes{{5, {0.5, 0.5, 0.6, 0.6}}}));
    EXPECT_EQ(layer->crop_boxes.size(), 5u);
    // A box without width removes the frame's existing box instead of being ignored, so five boxes
    // become four.
    EXPECT_TRUE(s.update_layer_crop_boxes(id(), Boxes{{2, {0.5, 0.5, 0.5, 0.6}}}));
    EXPECT_FALSE(layer->crop_boxes.count(2));
    EXPECT_EQ(layer->crop_boxes.size(), 4u);
    EXPECT_TRUE(s.clear_layer_crop_boxes(id()));
    // Clearing answers true only when there was something to clear.
    EXPECT_FALSE(s.clear_layer_crop_boxes(id()));
    EXPECT_FALSE(s.update_layer_crop_boxes(99, Boxes{{1, {0.1, 0.1, 0.2, 0.2}}}));
}

TEST_F(CropBoxes, AnchorMaskMeasuresTheFrame) {
    s.set_layer_crop_boxes(id(), Boxes{{1, {0.1, 0.1, 0.2, 0.2}}});
    // The mask is 100 rows by 200 columns. Its foreground spans columns 50 to 149, and as the
    // right edge is exclusive the box runs from 50/200 = 0.25 to 150/200 = 0.75. Rows 10 to 19
    // give 10/100 = 0.1 to 20/100 = 0.2 in the same way.
    cv::Mat mask = cv::Mat::zeros(100, 200, CV_8U);
    mask(cv::Rect(50, 10, 100, 10)) = 255;  // columns 50..149, rows 10..19
    EXPECT_TRUE(s.record_anchor_mask(id(), 6, mask));
    EXPECT_EQ(layer->crop_boxes, (Boxes{{1, {0.1, 0.1, 0.2, 0.2}}, {6, {0.25, 0.1, 0.75, 0.2}}}));
    auto kf = *layer->keyframes.get(6);
    EXPECT_EQ(kf->mask_cache.mat().data, mask.data);  // kept by reference
    // The layer and its primary object hold the same keyframe, not two equal ones.
    EXPECT_EQ(*(*s.objects.get(id()))->keyframes.get(6), kf);

    // A keyframe the caller holds is used as it is; the box goes to the layer all the same.
    auto held = pb::Keyframe::make(8);
    EXPECT_TRUE(s.record_anchor_mask(*layer, 8, mask, held));
    EXPECT_EQ(held->mask_cache.mat().data, mask.data);
    // The session does not file the caller's keyframe under the layer; placing it is left to the
    // caller.
    EXPECT_FALSE(layer->keyframes.contains(8));
    EXPECT_TRUE(layer->crop_boxes.count(8));
}

TEST_F(CropBoxes, AnchorMaskWithoutForeground) {
    EXPECT_FALSE(s.record_anchor_mask(id(), 3, cv::Mat()));
    EXPECT_FALSE(s.record_anchor_mask(id(), 3, cv::Mat::zeros(4, 4, CV_8U)));
    EXPECT_FALSE(s.record_anchor_mask(std::int64_t{99}, 3, cv::Mat::ones(4, 4, CV_8U)));
    // A mask without foreground must leave no empty keyframe behind, on the layer or on the
    // object.
    EXPECT_TRUE(layer->keyframes.empty());
    EXPECT_TRUE((*s.objects.get(id()))->keyframes.empty());
}

TEST_F(CropBoxes, RestoreFrame) {
    s.set_layer_crop_boxes(id(), Boxes{{1, {0.1, 0.1, 0.2, 0.2}}, {2, {0.3, 0.3, 0.4, 0.4}}});
    // Without a mask, restoring just removes the frame's box, and a second call finds nothing to
    // remove.
    EXPECT_TRUE(s.restore_frame_crop_box(id(), 2));
    EXPECT_EQ(layer->crop_boxes, (Boxes{{1, {0.1, 0.1, 0.2, 0.2}}}));
    EXPECT_FALSE(s.restore_frame_crop_box(id(), 2));
    EXPECT_FALSE(s.restore_frame_crop_box(std::int64_t{99}, 1));
    cv::Mat mask = cv::Mat::zeros(10, 10, CV_8U);
    // A single pixel of value 1 is already foreground. At column 5 and row 5 of 10 it gives 0.5 to
    // 0.6 both ways, one pixel wide.
    mask.at<unsigned char>(5, 5) = 1;
    EXPECT_TRUE(s.restore_frame_crop_box(*layer, 2, mask));
    EXPECT_EQ(layer->crop_boxes.at(2), (pb::Box{0.5, 0.5, 0.6, 0.6}));
    // With an all-zero mask there is nothing to measure, so the old box is removed, and that
    // counts as a change.
    EXPECT_TRUE(s.restore_frame_crop_box(*layer, 2, cv::Mat::zeros(10, 10, CV_8U)));
    EXPECT_FALSE(layer->crop_boxes.count(2));
}

// ---- effect rectangles and box unions ----

TEST(SessionEffects, ResolveEffectRects) {
    pb::Promptbench s;
    auto c = s.create_layer("C");
    auto d = s.create_layer("D");
    auto b = s.create_layer("B");
    auto a = s.create_layer("A");
    c->effect_rects = {{0.7, 0.7, 0.8, 0.8}};
    d->effect_rects = {{0.6, 0.6, 0.7, 0.7}};
    b->merged_source_ids = {c->object_id, d->object_id};
    // The first box rounds to the same values as the one on A, and the last two are equal, so both
    // rounding and removal of duplicates are put to work.
    b->effect_rects = {{0.1000001, 0.1, 0.5, 0.5}, {0.2, 0.2, 0.4, 0.4}, {0.2, 0.2, 0.4, 0.4}};
    a->effect_rects = {{0.1, 0.1, 0.5, 0.5}};
    // The sources include an id that does not exist and the layer itself, and neither may add
    // anything or cause an endless loop.
    a->merged_source_ids = {b->object_id, 99, a->object_id};
    // The layer's own rectangles come first, then those of its direct sources. C and D are sources
    // of B, and their rectangles do not appear, so the search goes one level deep.
    EXPECT_EQ(s.resolve_effect_rects(*a), (std::vector<pb::Box>{{0.1, 0.1, 0.5, 0.5}, {0.2, 0.2, 0.4, 0.4}}));
    EXPECT_TRUE(s.resolve_effect_rects(std::int64_t{99}).empty());
    EXPECT_TRUE(s.resolve_effect_rects(*s.create_layer("E")).empty());
}

TEST(SessionEffects, UnionOfCropBoxes) {
    pb::Promptbench s;
    auto one = s.create_layer("1");
    auto two = s.create_layer("2");
    auto three = s.create_layer("3");
    one->crop_boxes = {{3, {0.1, 0.1, 0.2, 0.2}}};
    two->crop_boxes = {{3, {0.15, 0.05, 0.3, 0.2}}, {4, {0.5, 0.5, 0.6, 0.6}}};
    const double inf = std::numeric_limits<double>::infinity();
    // These boxes are assigned directly and so skip the cleaning done by the setter, which means
    // that the union has to drop unusable ones itself.
    three->crop_boxes = {{4, {0.0, 0.0, inf, 0.9}}, {5, {0.1, 0.3, 0.2, 0.3}}};
    const auto united = s._union_crop_boxes({one->object_id, 99, two->object_id, three->object_id});
    EXPECT_EQ(united.keys(), (Ids{3, 4}));
    // The smaller left and top and the larger right and bottom are taken: 0.1 of 0.1 and 0.15,
    // 0.05 of 0.1 and 0.05, then 0.3 of 0.2 and 0.3.
    EXPECT_EQ(*united.get(3), (pb::Box{0.1, 0.05, 0.3, 0.2}));
    // The infinite box is ignored, leaving the box of the second layer as it was. Frame 5 has just
    // a box without height, so it is missing from the keys.
    EXPECT_EQ(*united.get(4), (pb::Box{0.5, 0.5, 0.6, 0.6}));
    EXPECT_TRUE(s._union_crop_boxes({}).empty());
}

}  // namespace session_checkpoints_test
