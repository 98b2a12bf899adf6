// Prompt summaries, search boxes and keyframe texts of a layer.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"

namespace session_keyframes_prompts_test {

using namespace kftest;
using tsy::Json;
namespace levels = tsy::sam3_detail_level;
using Texts = std::vector<std::pair<std::int64_t, std::string>>;

// The level set through set_current outlives a session, so a test that changes it would leak its
// choice into the tests that follow. The constructor saves the level found and the destructor puts
// it back, also when a failed ASSERT leaves the test early. Declare the guard before the first
// set_current call; declared later, it would save the changed level.
struct LevelGuard {
    std::string saved = levels::current();
    ~LevelGuard() { levels::set_current(saved); }
};

// ---- summaries ----

TEST(SessionSummaries, UniqueTextsAndCounts) {
    pb::Promptbench s;
    auto layer = add_bare_layer(s, 7, {7, 3});
    // A layer that has no keys yet and an id that is no layer at all read alike: no texts, and an
    // empty JSON object instead of null or zero counts.
    EXPECT_TRUE(s.layer_unique_texts(7).empty());
    EXPECT_EQ(s.layer_prompt_counts(7), Json::object());
    EXPECT_TRUE(s.layer_unique_texts(42).empty());
    EXPECT_EQ(s.layer_prompt_counts(42), Json::object());

    // On frame 4 the lower instance id comes first, whatever the member order.
    auto primary = add_bare_instance(s, 7, 7);
    auto low = add_bare_instance(s, 3, 7);
    // Seven texts go in and five come out. The empty string is dropped, and "car" on frame 12 is
    // dropped because frame 5 already has it. "Car" and "car " stay, since texts are compared
    // exactly, with case and spaces.
    put_key(primary, 12, {.texts = {"car", "Car", "car "}});
    put_key(primary, 5, {.texts = {"car", ""}});
    put_key(primary, 4, {.texts = {"first"}});
    put_key(low, 4, {.texts = {"second"}});
    EXPECT_EQ(s.layer_unique_texts(7), (Texts{{4, "second"}, {4, "first"}, {5, "car"}, {12, "Car"}, {12, "car "}}));
    // The count follows the unique texts, not the seven stored ones. Kinds with nothing to count
    // are left out of the object.
    EXPECT_EQ(s.layer_prompt_counts(7), Json::parse(R"({"text": 5})"));
}

TEST(SessionSummaries, CountsPinsAndBoxes) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    // Two pins on frame 1 and one on frame 2 count as 3: positive and negative pins go into the
    // same total.
    s.add_keyframe_point(id, 1, 0.1, 0.1, true);
    s.add_keyframe_point(id, 1, 0.2, 0.2, false);
    s.add_keyframe_point(id, 2, 0.2, 0.2, true);
    // Comparing the dumped string fixes the key order as well. In the second check below, "text"
    // comes before "points" although the points were added first.
    EXPECT_EQ(tsy::json::dumps(s.layer_prompt_counts(id)), R"({"points": 3})");
    // The same text on three frames adds just 1 to the text count.
    s.add_text_to_layer(id, 2, "car");
    s.add_text_to_layer(id, 3, "car");
    s.add_text_to_layer(id, 4, "car");
    s.set_search_box(id, 2, Json::array({0.1, 0.1, 0.5, 0.5}));
    EXPECT_EQ(tsy::json::dumps(s.layer_prompt_counts(id)), R"({"text": 1, "points": 3, "box": 1})");
}

// ---- search boxes ----

TEST(SessionSearchBoxes, Normalise) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // The raw value as a caller might pass it, of any JSON type; an expected nullopt means
        // that it is refused.
        Json box;
        std::optional<pb::Box> expected;
    };
    // Swapped corners are sorted, and values outside 0 to 1 are clamped: -0.5 becomes 0 and 1.7
    // becomes 1. A side of 0.01 is still a box, 0.0099 is not. Non-finite values must be refused
    // before clamping: with -inf clamped to 0, the row {0.1, 0.1, -inf, 0.9} would sort into the
    // valid box {0, 0.1, 0.1, 0.9}.
    const Case cases[] = {
        {Json::array({0.8, 0.6, 0.2, 0.1}), pb::Box{0.2, 0.1, 0.8, 0.6}},
        {Json::array({-0.5, 0.2, 0.4, 1.7}), pb::Box{0.0, 0.2, 0.4, 1.0}},
        {Json::array({0.0, 0.0, 0.01, 0.5}), pb::Box{0.0, 0.0, 0.01, 0.5}},
        {Json::array({"0.5", 0.1, 0.9, 0.9}), pb::Box{0.5, 0.1, 0.9, 0.9}},
        {Json::array({0.0, 0.0, 0.0099, 0.5}), std::nullopt},
        {Json::array({0.3, 0.1, 0.3, 0.9}), std::nullopt},
        {Json::array({0.1, 0.5, 0.9, 0.5}), std::nullopt},
        {Json::array({nan, 0.1, 0.9, 0.9}), std::nullopt},
        {Json::array({0.1, inf, 0.9, 0.9}), std::nullopt},
        {Json::array({0.1, 0.1, -inf, 0.9}), std::nullopt},
        {Json::array({0.1, 0.1, 0.9}), std::nullopt},
        {Json::array({0.1, 0.1, 0.9, 0.9, 0.9}), std::nullopt},
        {Json::array({0.1, "wide", 0.9, 0.9}), std::nullopt},
        {Json::array({0.1, nullptr, 0.9, 0.9}), std::nullopt},
        {Json(0.5), std::nullopt},
        {Json("0011"), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json::object(), std::nullopt},
    };
    // The rows carry no names, so the dumped input tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(pb::Promptbench::_normalize_search_box(c.box), c.expected) << c.box.dump();
}

TEST(SessionSearchBoxes, SetCreatesTheKeyWithTheCurrentLevel) {
    LevelGuard guard;
    // Chosen before the box is set, because a new key records the level that is current at that
    // moment.
    levels::set_current("part");
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    Signals signals(s);
    // The corners are passed swapped on purpose: the stored box has to be the normalised one, not
    // the input.
    EXPECT_TRUE(s.set_search_box(id, 6, Json::array({0.8, 0.6, 0.2, 0.1})));
    EXPECT_EQ(s.keyframe_search_box(id, 6), (pb::Box{0.2, 0.1, 0.8, 0.6}));
    EXPECT_EQ(s.keyframe_search_box_level(id, 6), "part");
    // This compares pointers. The layer's mirror and the primary instance must share one record,
    // or an edit through one would not show in the other.
    EXPECT_EQ(*layer->keyframes.get(6), *s.instance(id)->keyframes.get(6));
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_added", id, 6}}));

    // A key that held a text only was not empty.
    s.add_text_to_layer(id, 7, "car");
    // take() also empties the recorder, so the check below sees the event of the box alone and not
    // that of the text.
    signals.take();
    EXPECT_TRUE(s.set_search_box(id, 7, Json::array({0.1, 0.1, 0.5, 0.5})));
    // For a box, prompt_added is expected when the key had no prompt before. On a key that already
    // held something, setting a box is reported as prompt_removed.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_removed", id, 7}}));

    // Refused input, here too few numbers and then an unknown layer, gives false without an event
    // and without an exception.
    EXPECT_FALSE(s.set_search_box(id, 6, Json::array({0.1, 0.1})));
    EXPECT_FALSE(s.set_search_box(42, 6, Json::array({0.1, 0.1, 0.5, 0.5})));
    EXPECT_TRUE(signals.take().empty());
}

TEST(SessionSearchBoxes, SameBoxWithinToleranceIsNoChange) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    s.set_search_box(id, 6, Json::array({0.2, 0.2, 0.6, 0.6}));
    auto kf = *layer->keyframes.get(6);
    // The mask path serves as a probe: a real change of the box clears it, as the end of this test
    // shows, so its survival in the loop proves that the key was left alone.
    kf->prompt.set_mask_path("/m.png");
    Signals signals(s);
    for (double d : {0.0, 5e-8, 9e-8}) {
        // The offset moves the first and the last coordinate by up to 9e-8, which still counts as
        // the same box. The corrective flag passed here must then be ignored too, or a repeated
        // call would mark an unchanged key.
        EXPECT_FALSE(s.set_search_box(id, 6, Json::array({0.2 + d, 0.2, 0.6, 0.6 - d}), true)) << d;
        EXPECT_FALSE(kf->is_corrective);
        EXPECT_TRUE(kf->prompt.has_mask_path());
        EXPECT_TRUE(signals.take().empty());
    }
    // A shift of 2e-7 in one coordinate is past the tolerance, so the box is replaced and the mask
    // path goes.
    EXPECT_TRUE(s.set_search_box(id, 6, Json::array({0.2, 0.2 + 2e-7, 0.6, 0.6})));
    EXPECT_FALSE(kf->prompt.has_mask_path());
}

TEST(SessionSearchBoxes, MoveKeepsTheLevelAndClearsOnlyThatKeysMasks) {
    LevelGuard guard;
    levels::set_current("detail");
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    s.set_search_box(id, 3, Json::array({0.1, 0.1, 0.4, 0.4}));
    s.set_search_box(id, 6, Json::array({0.2, 0.2, 0.6, 0.6}));
    auto moved = *layer->keyframes.get(6);
    auto other = *layer->keyframes.get(3);
    // Both keys get the same full set of mask data, so the checks below can tell a reset of the
    // edited key from one that spreads over the layer.
    for (const auto& kf : {moved, other}) {
        kf->prompt.set_mask_path("/m.png");
        kf->prompt.set_mask_signature("sig");
        kf->prompt.result_mask = cv::Mat::ones(2, 2, CV_8U);
        kf->base_mask = cv::Mat::ones(2, 2, CV_8U);
        kf->mask_cache = cv::Mat::ones(2, 2, CV_8U);
    }
    // The current level now differs from the one both boxes were made with. Without this switch, a
    // level that is kept and one that is read afresh would look the same.
    levels::set_current("object");
    Signals signals(s);
    EXPECT_TRUE(s.set_search_box(id, 6, Json::array({0.3, 0.3, 0.7, 0.7}), true));
    EXPECT_EQ(s.keyframe_search_box_level(id, 6), "detail");
    // The last argument of the call marks the edited key as corrective, here on a key that existed
    // before.
    EXPECT_TRUE(moved->is_corrective);
    EXPECT_FALSE(moved->prompt.mask_path());
    EXPECT_FALSE(moved->prompt.mask_signature());
    EXPECT_TRUE(moved->prompt.result_mask.empty() && moved->base_mask.empty() && moved->mask_cache.empty());
    // Frame 3 belongs to the same instance, yet its mask path, base mask and box must all outlast
    // the edit of frame 6.
    EXPECT_EQ(other->prompt.mask_path(), "/m.png");
    EXPECT_FALSE(other->base_mask.empty());
    EXPECT_EQ(s.keyframe_search_box(id, 3), (pb::Box{0.1, 0.1, 0.4, 0.4}));
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_removed", id, 6}}));

    // A box without a recorded level takes the level selected now.
    moved->prompt.box_level.reset();
    // The first coordinate goes from 0.3 to 0.35. It has to move by more than the tolerance, since
    // a box that counts as unchanged ends the call with false.
    s.set_search_box(id, 6, Json::array({0.35, 0.3, 0.7, 0.7}));
    EXPECT_EQ(s.keyframe_search_box_level(id, 6), "object");
}

TEST(SessionSearchBoxes, Readers) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    auto primary = s.instance(id);
    // The keys are written straight to the instance, past set_search_box, because that call would
    // refuse some of the states needed here, such as the box of three numbers on frame 5.
    put_key(primary, 9, {.box = std::vector<double>{0.1, 0.1, 0.5, 0.5}, .box_level = "part"});
    // The checkpoint flag keeps this box out of the search_boxes list, while asking for frame 2 by
    // number still returns it.
    put_key(primary, 2, {.box = std::vector<double>{0.2, 0.2, 0.6, 0.6}})->is_resume_checkpoint = true;
    // A level without a box: the reader below must answer with the default here and not with
    // "detail".
    put_key(primary, 4, {.texts = {"car"}, .box_level = "detail"});
    put_key(primary, 5, {.box = std::vector<double>{0.2, 0.2, 0.6}});
    // No other frame inherits a box.
    EXPECT_EQ(s.search_boxes(id), (std::vector<std::pair<std::int64_t, pb::Box>>{{9, {0.1, 0.1, 0.5, 0.5}}}));
    EXPECT_EQ(s.keyframe_search_box(id, 2), (pb::Box{0.2, 0.2, 0.6, 0.6}));
    // Frame 5 has a box that can't be read and frame 8 has no key; both give an empty optional.
    EXPECT_FALSE(s.keyframe_search_box(id, 5));
    EXPECT_FALSE(s.keyframe_search_box(id, 8));
    EXPECT_EQ(s.keyframe_search_box_level(id, 9), "part");
    EXPECT_EQ(s.keyframe_search_box_level(id, 4), std::string(levels::DEFAULT));
    EXPECT_EQ(s.keyframe_search_box_level(42, 9), std::string(levels::DEFAULT));
    EXPECT_TRUE(s.search_boxes(42).empty());
    EXPECT_FALSE(s.keyframe_search_box(42, 9));
}

TEST(SessionSearchBoxes, Clear) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    auto second = s.add_instance(layer, "wheel");
    // Each frame sets up one case: 1 holds a box alone, 2 a box and a mask path, 3 a box with a
    // text and a mask path, and 4 a box in both members.
    s.set_search_box(id, 1, Json::array({0.1, 0.1, 0.5, 0.5}));
    s.set_search_box(id, 2, Json::array({0.1, 0.1, 0.5, 0.5}));
    (*layer->keyframes.get(2))->prompt.set_mask_path("/m.png");
    s.set_search_box(id, 3, Json::array({0.1, 0.1, 0.5, 0.5}));
    s.add_text_to_layer(id, 3, "car");
    (*layer->keyframes.get(3))->prompt.set_mask_path("/m.png");
    s.set_search_box(id, 4, Json::array({0.1, 0.1, 0.5, 0.5}));
    put_key(second, 4, {.box = std::vector<double>{0.2, 0.2, 0.6, 0.6}});
    Signals signals(s);

    for (std::int64_t frame : {1, 2}) {  // nothing else, or nothing but a mask path: the key goes
        EXPECT_TRUE(s.clear_search_box(id, frame));
        EXPECT_FALSE(s.instance(id)->keyframes.contains(frame));
        EXPECT_FALSE(layer->keyframes.contains(frame));
    }
    EXPECT_TRUE(s.clear_search_box(id, 3));
    // The text keeps this key alive, and the mirror must still point at the instance's own record
    // after the edit.
    auto kept = *layer->keyframes.get(3);
    EXPECT_EQ(kept, *s.instance(id)->keyframes.get(3));
    EXPECT_EQ(kept->prompt.texts, (std::vector<std::string>{"car"}));
    // The level and the mask path go together with the box, so nothing that belonged to it stays
    // behind on the kept key.
    EXPECT_FALSE(kept->prompt.box || kept->prompt.box_level || kept->prompt.mask_path());

    EXPECT_TRUE(s.clear_search_box(id, 4));  // both members lose their box, one signal
    EXPECT_FALSE(s.instance(id)->keyframes.contains(4));
    EXPECT_FALSE(second->keyframes.contains(4));
    // One event per call, in call order, even for frame 4, where two instances lost their box.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_removed", id, 1},
                                                           {"prompt_removed", id, 2},
                                                           {"prompt_removed", id, 3},
                                                           {"prompt_removed", id, 4}}));
    // The key on frame 3 still exists but has no box left, so a second clear changes nothing and
    // sends nothing. The same goes for an unknown layer.
    EXPECT_FALSE(s.clear_search_box(id, 3));
    EXPECT_FALSE(s.clear_search_box(42, 3));
    EXPECT_TRUE(signals.take().empty());
}

// ---- texts ----

TEST(SessionTexts, AddOncePerKeyframe) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    Signals signals(s);
    // The result is the instance that received the text, here the primary. A null result means
    // that the key already had exactly this text.
    EXPECT_EQ(s.add_text_to_layer(id, 5, "car"), s.instance(id));
    EXPECT_EQ(s.add_text_to_layer(id, 5, "car"), nullptr);
    EXPECT_TRUE(s.add_text_to_layer(id, 5, "Car"));
    EXPECT_TRUE(s.add_text_to_layer(id, 5, " car"));
    EXPECT_EQ((*layer->keyframes.get(5))->prompt.texts, (std::vector<std::string>{"car", "Car", " car"}));
    // Three texts were accepted, so there are three events; the repeated "car" sent none. Unlike a
    // box, a further text on a filled key is still reported as prompt_added.
    EXPECT_EQ(signals.take(), (std::vector<Signals::Event>{{"prompt_added", id, 5}, {"prompt_added", id, 5},
                                                           {"prompt_added", id, 5}}));
    // An unknown layer is an error here, whereas set_search_box and clear_text answer it with
    // false.
    EXPECT_THROW(s.add_text_to_layer(42, 5, "car"), tsy::ValueError);
}

TEST(SessionTexts, AddMakesTheInstanceOfALayerWithoutOne) {
    pb::Promptbench s;
    auto bare = add_bare_layer(s, 4, {});
    auto meta = s.add_text_to_layer(4, 9, "red car");
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(meta);
    // The new instance takes its label from the text and its origin frame from the key. An
    // instance made by get_or_create_keyframe_for_layer is labelled with the layer's name and has
    // the origin "manual" instead.
    EXPECT_EQ(meta->label, "red car");
    EXPECT_EQ(meta->origin_kind, "text");
    EXPECT_EQ(meta->origin_frame, 9);
    EXPECT_EQ(bare->member_obj_ids, (std::vector<std::int64_t>{meta->sam3_obj_id}));
    EXPECT_EQ(*bare->keyframes.get(9), *meta->keyframes.get(9));

    // A first member without a record: the new instance joins behind it.
    auto dead = add_bare_layer(s, 20, {19});
    auto joined = s.add_text_to_layer(20, 1, "dog");
    // The id 19 stays first in the member list although it has no record. The mirror still
    // receives the key of the new instance behind it.
    EXPECT_EQ(dead->member_obj_ids, (std::vector<std::int64_t>{19, joined->sam3_obj_id}));
    EXPECT_EQ(*dead->keyframes.get(1), *joined->keyframes.get(1));
}

TEST(SessionTexts, AddKeepsTheMaskPath) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    // The true marks the new key as corrective; adding a text later must not reset that.
    auto kf = s.get_or_create_keyframe_for_layer(layer, 2, true);
    kf->prompt.set_mask_path("/m.png");
    kf->base_mask = cv::Mat::ones(2, 2, CV_8U);
    s.add_text_to_layer(layer, 2, "car");
    // A text leaves the stored mask path in place and drops the base mask held in memory. A
    // changed search box clears both.
    EXPECT_EQ(kf->prompt.mask_path(), "/m.png");
    EXPECT_TRUE(kf->base_mask.empty());
    EXPECT_TRUE(kf->is_corrective);
}

TEST(SessionTexts, Clear) {
    // A text of nullopt clears every text on the key. The return value and the fate of the key are
    // separate columns, because they don't always agree.
    struct Case {
        const char* what;
        pb::PromptBlockInit prompt;
        std::optional<std::string> text;
        bool result;
        bool kept;
        std::vector<std::string> texts_after;
    };
    // The last row shows them apart: an empty key is removed, yet the call returns false and sends
    // no event, since no text was taken away. In the other rows the key stays as long as a text,
    // pin, box or mask path is left.
    const Case cases[] = {
        {"both occurrences go", {.texts = {"car", "dog", "car"}}, "car", true, true, {"dog"}},
        {"all texts go, the key with them", {.texts = {"car", "dog"}}, std::nullopt, true, false, {}},
        {"a pin keeps the key", {.texts = {"car"}, .points = {{0.1, 0.1}}, .labels = {1}}, std::nullopt, true, true, {}},
        {"a box keeps the key", {.texts = {"car"}, .box = std::vector<double>{0.1, 0.1, 0.5, 0.5}}, "car", true, true, {}},
        {"a mask path keeps the key", {.texts = {"car"}, .mask_path = "/m.png"}, "car", true, true, {}},
        {"a text that is not there", {.texts = {"car"}}, "dog", false, true, {"car"}},
        {"an empty key goes without a change", {}, "car", false, false, {}},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        auto layer = s.create_layer("Car");
        const auto id = layer->object_id;
        // Made through the session, so that instance and mirror share the record before its prompt
        // is swapped out whole.
        auto kf = s.get_or_create_keyframe_for_layer(id, 5);
        kf->prompt = pb::PromptBlock(c.prompt);
        Signals signals(s);
        EXPECT_EQ(s.clear_text(id, 5, c.text), c.result) << c.what;
        // kf still refers to the record after the session has let go of the key, so its texts can
        // be checked even where the key is gone.
        EXPECT_EQ(kf->prompt.texts, c.texts_after) << c.what;
        EXPECT_EQ(s.instance(id)->keyframes.contains(5), c.kept) << c.what;
        EXPECT_EQ(layer->keyframes.contains(5), c.kept) << c.what;
        const auto expected = c.result ? std::vector<Signals::Event>{{"prompt_removed", id, 5}}
                                       : std::vector<Signals::Event>{};
        EXPECT_EQ(signals.take(), expected) << c.what;
    }
    pb::Promptbench s;
    EXPECT_FALSE(s.clear_text(42, 5));
}

TEST(SessionTexts, ClearEditsASharedKeyOnceAndDropsMasksFromTheFirstChange) {
    // The two flags say whether the cached mask of each member's key outlasts the call.
    struct Case {
        const char* what;
        std::vector<std::string> first_texts, second_texts;
        bool first_masks_kept, second_masks_kept;
    };
    // Masks are dropped from the first member that changes onward. In row one the first key loses
    // "car", so the second loses its mask too, although it never held that text. In row two the
    // first key is passed before any change and keeps its mask.
    const Case cases[] = {
        {"only the first holds it", {"car", "x"}, {"y"}, false, false},
        {"only the second holds it", {"x"}, {"car", "y"}, true, false},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        auto layer = s.create_layer("Car");
        const auto id = layer->object_id;
        auto second = s.add_instance(layer, "wheel");
        // Keys are made by instance id here, which gives both members a record of their own on
        // frame 5. The mirror holds that of the first member, as the ASSERT below confirms.
        auto first_kf = s.get_or_create_keyframe(id, 5);
        auto second_kf = s.get_or_create_keyframe(second->sam3_obj_id, 5);
        first_kf->prompt.texts = c.first_texts;
        second_kf->prompt.texts = c.second_texts;
        for (const auto& kf : {first_kf, second_kf}) kf->mask_cache = cv::Mat::ones(2, 2, CV_8U);
        ASSERT_EQ(*layer->keyframes.get(5), first_kf);

        Signals signals(s);
        EXPECT_TRUE(s.clear_text(id, 5, "car")) << c.what;
        EXPECT_EQ(first_kf->mask_cache.empty(), !c.first_masks_kept) << c.what;
        EXPECT_EQ(second_kf->mask_cache.empty(), !c.second_masks_kept) << c.what;
        // However many members are touched, the layer reports the call once.
        EXPECT_EQ(signals.take().size(), 1u) << c.what;
    }

    // Two texts, one shared key: clearing every text reaches it once through the instance
    // and once through the mirror, and removes it from both.
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    const auto id = layer->object_id;
    s.add_text_to_layer(id, 5, "car");
    s.add_text_to_layer(id, 5, "dog");
    EXPECT_TRUE(s.clear_text(id, 5));
    EXPECT_FALSE(s.instance(id)->keyframes.contains(5));
    EXPECT_FALSE(layer->keyframes.contains(5));
}

}  // namespace session_keyframes_prompts_test
