/*
 * Checks how keyframes and the object metadata that owns them are read from JSON, written back and
 * classified by their prompts. Stored documents go in through from_dict, the fields are compared,
 * and to_dict is then checked for key order as well as values, because the written documents keep
 * insertion order. An ObjectMeta holds its keyframes by pointer in an ordered map, so the later
 * tests also look at order, equality by content and separation after clone().
 */
#include "backend/promptbench/keyframe.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace keyframe_test {

namespace pb = tsy::promptbench;
using tsy::Json;
using tsy::testing::keys_of;

// Comparing the dumped text fixes the key order too, and shows that an unset direction is written
// as null and an empty prompt as {} instead of being left out.
TEST(Keyframe, BareKeyframeWritesItsFiveKeys) {
    pb::Keyframe kf{.frame_index = 12};
    EXPECT_EQ(tsy::json::dumps(kf.to_dict()),
              "{\"frame_index\": 12, \"prompt\": {}, \"is_corrective\": false, "
              "\"is_resume_checkpoint\": false, \"resume_direction\": null}");
}

TEST(Keyframe, Reader) {
    struct Case {
        Json stored;
        std::optional<std::string> direction;
    };
    // A stored false or null direction reads the same as a missing key, so callers only have to
    // test one unset state.
    const Case cases[] = {
        {Json{{"frame_index", 1}, {"resume_direction", ""}}, std::nullopt},
        {Json{{"frame_index", 1}, {"resume_direction", false}}, std::nullopt},
        {Json{{"frame_index", 1}, {"resume_direction", nullptr}}, std::nullopt},
        {Json{{"frame_index", 1}, {"resume_direction", "forward"}}, "forward"},
        {Json{{"frame_index", 1}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pb::Keyframe::from_dict(c.stored).resume_direction, c.direction);

    // Only an absent prompt becomes an empty block. Once the key is present it must hold an
    // object, so null and an array raise TypeError. A missing frame_index has no default and
    // raises KeyError.
    auto no_prompt = pb::Keyframe::from_dict(Json{{"frame_index", 3}, {"is_corrective", true}});
    EXPECT_TRUE(no_prompt.prompt.is_empty());
    EXPECT_TRUE(no_prompt.is_corrective);
    EXPECT_THROW(pb::Keyframe::from_dict(Json{{"prompt", Json::object()}}), tsy::KeyError);
    EXPECT_THROW(pb::Keyframe::from_dict(Json{{"frame_index", 3}, {"prompt", nullptr}}), tsy::TypeError);
    EXPECT_THROW(pb::Keyframe::from_dict(Json{{"frame_index", 3}, {"prompt", Json::array()}}), tsy::TypeError);
}

TEST(Keyframe, AuthoredAndSearching) {
    struct Case {
        const char* what;
        pb::Keyframe kf;
        bool authored, searches;
    };
    // A checkpoint with text still searches but does not count as authored. Text or a box makes a
    // keyframe search, while pins or a mask alone leave it authored without searching.
    const Case cases[] = {
        {"empty", pb::Keyframe{.frame_index = 1}, false, false},
        {"checkpoint with text",
         pb::Keyframe{.frame_index = 1, .prompt = pb::PromptBlock({.texts = {"car"}}), .is_resume_checkpoint = true},
         false, true},
        {"mask only", pb::Keyframe{.frame_index = 1, .prompt = pb::PromptBlock({.mask_path = "m.png"})}, true, false},
        {"pins only", pb::Keyframe{.frame_index = 1, .prompt = pb::PromptBlock({.points = {{0, 0}}, .labels = {1}})},
         true, false},
        {"text only", pb::Keyframe{.frame_index = 1, .prompt = pb::PromptBlock({.texts = {"car"}})}, true, true},
        {"box only",
         pb::Keyframe{.frame_index = 1, .prompt = pb::PromptBlock({.box = std::vector<double>{0, 0, 1, 1}})}, true,
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kf.is_authored(), c.authored) << c.what;
        EXPECT_EQ(c.kf.searches(), c.searches) << c.what;
    }
}

TEST(ObjectMeta, ParentLayerIsWrittenLastAndOnlyWhenSet) {
    pb::ObjectMeta obj{.sam3_obj_id = 4};
    EXPECT_EQ(keys_of(obj.to_dict()),
              (std::vector<std::string>{"sam3_obj_id", "instance_uid", "label", "origin_frame", "origin_kind",
                                        "keyframes"}));
    obj.parent_layer_id = 3;
    Json written = obj.to_dict();
    EXPECT_EQ(keys_of(written).back(), "parent_layer_id");
    EXPECT_EQ(written["parent_layer_id"], 3);
}

TEST(ObjectMeta, KeyframesKeepTheirOrderAndKeys) {
    pb::ObjectMeta obj{.sam3_obj_id = 1};
    // The frames are set in descending order, so a container sorted by frame would write "7"
    // before "40" and fail here. Frame numbers become text keys in JSON and integers again on
    // reading.
    obj.keyframes.set(40, pb::Keyframe::make(40));
    obj.keyframes.set(7, pb::Keyframe::make(7));
    Json written = obj.to_dict();
    EXPECT_EQ(keys_of(written["keyframes"]), (std::vector<std::string>{"40", "7"}));
    auto back = pb::ObjectMeta::from_dict(written);
    EXPECT_EQ(back.keyframes.keys(), (std::vector<std::int64_t>{40, 7}));
    EXPECT_EQ(back, obj);

    // A keyframe stays under its key, whatever its own frame says.
    auto odd = pb::ObjectMeta::from_dict(Json{{"sam3_obj_id", 1}, {"keyframes", {{"5", {{"frame_index", 6}}}}}});
    ASSERT_TRUE(odd.keyframes.get(5));
    EXPECT_EQ((*odd.keyframes.get(5))->frame_index, 6);
}

TEST(ObjectMeta, ReaderConversions) {
    // Null and both empty containers mean no keyframes. A non-empty array is an error, as the
    // failing cases below show.
    for (const Json& empty : {Json(nullptr), Json::array(), Json::object()}) {
        auto obj = pb::ObjectMeta::from_dict(Json{{"sam3_obj_id", 1}, {"keyframes", empty}});
        EXPECT_TRUE(obj.keyframes.empty()) << empty.dump();
    }
    // Whole floats and numeric text convert to integers, a null label becomes empty text, and
    // origin_kind is kept as stored. The uid is missing here, so the reader generates one of 32
    // characters.
    auto obj = pb::ObjectMeta::from_dict(
        Json{{"sam3_obj_id", 4.0}, {"label", nullptr}, {"origin_frame", "12"}, {"origin_kind", "lasso"}});
    EXPECT_EQ(obj.sam3_obj_id, 4);
    EXPECT_EQ(obj.label, "");
    EXPECT_EQ(obj.origin_frame, 12);
    EXPECT_EQ(obj.origin_kind, "lasso");
    EXPECT_EQ(obj.to_dict()["origin_kind"], "lasso");
    EXPECT_EQ(obj.instance_uid.size(), 32u);

    // Null is accepted for label but not for origin_frame. An error inside one keyframe, such as a
    // non-numeric key or a missing frame_index, fails the whole object instead of dropping that
    // entry.
    const Json failing[] = {
        Json{{"label", "x"}},
        Json{{"sam3_obj_id", "four"}},
        Json{{"sam3_obj_id", 1}, {"origin_frame", nullptr}},
        Json{{"sam3_obj_id", 1}, {"parent_layer_id", "x"}},
        Json{{"sam3_obj_id", 1}, {"keyframes", {1, 2}}},
        Json{{"sam3_obj_id", 1}, {"keyframes", {{"x", {{"frame_index", 1}}}}}},
        Json{{"sam3_obj_id", 1}, {"keyframes", {{"1", {{"prompt", Json::object()}}}}}},
    };
    for (const auto& d : failing) EXPECT_ANY_THROW(pb::ObjectMeta::from_dict(d)) << d.dump();
}

// The reader knows the tracked key, so it is neither loaded nor carried along as an unknown key.
// Keys it does not know are kept and written ahead of its own.
TEST(ObjectMeta, UnknownKeysFirstAndRuntimeFlagDropped) {
    Json stored{{"sam3_obj_id", 2}, {"tracked", true}, {"from_the_future", "x"}, {"instance_uid", "uid-2"}};
    auto obj = pb::ObjectMeta::from_dict(stored);
    EXPECT_FALSE(obj.tracked);
    Json written = obj.to_dict();
    EXPECT_EQ(keys_of(written).front(), "from_the_future");
    EXPECT_EQ(keys_of(written)[1], "sam3_obj_id");
    EXPECT_FALSE(written.contains("tracked"));
    EXPECT_EQ(written["instance_uid"], "uid-2");
}

TEST(ObjectMeta, CloneOwnsNewKeyframes) {
    pb::ObjectMeta obj{.sam3_obj_id = 1};
    obj.keyframes.set(3, pb::Keyframe::make(3));
    (*obj.keyframes.get(3))->mask_cache = cv::Mat::ones(2, 2, CV_8U);
    pb::ObjectMeta copy = obj.clone();
    // The two objects hold different keyframe pointers, so this equality has to compare what the
    // pointers refer to.
    EXPECT_EQ(copy, obj);
    auto& mine = *obj.keyframes.get(3);
    auto& theirs = *copy.keyframes.get(3);
    EXPECT_NE(mine.get(), theirs.get());
    theirs->prompt.texts.push_back("car");
    // Copying a cv::Mat header shares its pixels, so clone() must duplicate the buffer as well.
    // Writing 9 into the copy has to leave the original pixel at 1.
    theirs->mask_cache.mat().at<uchar>(0, 0) = 9;
    EXPECT_TRUE(mine->prompt.texts.empty());
    EXPECT_EQ(mine->mask_cache.mat().at<uchar>(0, 0), 1);
}

}  // namespace keyframe_test
