/*
 * Feeds hand-built JSON records to Promptbench::from_dict and checks both the session that comes
 * out and the record that to_dict writes back. Both sides matter because a session can hold frame
 * 12 while still writing the stored text "12". Bad records go through from_dict where it is enough
 * that the read throws, and through stored_in where the exact message and its file path count. The
 * closing tests build sessions with create_layer and its kin, then compare them with a re-read or
 * cloned self.
 */
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"

namespace session_record_test {

namespace pb = tsy::promptbench;
using tsy::Json;
using tsy::testing::keys_of;

// Order counts as well as content: the tests compare this with the keys of to_dict's result as
// whole vectors, so a key that is added, dropped or moved fails them.
const std::vector<std::string> kRecordKeys = {"version",          "layers",         "objects",
                                              "current_frame",    "active_layer_id", "in_point",
                                              "out_point",        "next_object_id", "next_sam3_obj_id",
                                              "run_id"};

// Members of extra are assigned after the three defaults, so a repeated key replaces its default.
// Without extra the record has no member_obj_ids and no artifact_uid.
Json layer_record(std::int64_t id, Json extra = Json::object()) {
    Json d{{"object_id", id}, {"name", "layer " + std::to_string(id)}, {"color", "#FF6B6B"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

Json object_record(std::int64_t id, Json parent) {
    return Json{{"sam3_obj_id", id}, {"parent_layer_id", std::move(parent)}};
}

// Tests the form of a generated run id: exactly eight lowercase hex digits. A stored id that is
// kept can be longer, so RunIdIsNormalised compares those by value instead.
bool is_run_id(const std::string& s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SessionRecord, EmptyRecordGivesAFreshSession) {
    const pb::Promptbench s = pb::Promptbench::from_dict(Json::object());
    EXPECT_TRUE(s.layers.empty());
    EXPECT_TRUE(s.objects.empty());
    EXPECT_EQ(s.current_frame, 0);
    EXPECT_EQ(s.next_object_id, 1);
    EXPECT_EQ(s.next_sam3_obj_id, 1);
    EXPECT_TRUE(is_run_id(s.run_id)) << s.run_id;
    const Json out = s.to_dict();
    EXPECT_EQ(keys_of(out), kRecordKeys);
    EXPECT_EQ(out["version"], 6);
    EXPECT_EQ(out["active_layer_id"], nullptr);
}

TEST(SessionRecord, VersionRules) {
    // A try block instead of EXPECT_THROW, because the message text is part of what is checked.
    // FAIL returns from the test, so the second half runs only if version 5 was refused.
    try {
        (void)pb::Promptbench::from_dict(Json{{"version", 5}});
        FAIL() << "version 5 was read";
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "Session format v5 is no longer supported. Re-create the project under v6.");
    }
    // A newer record keeps its version and its unknown keys, which come first.
    const Json newer{{"version", 9}, {"layers", Json::array()}, {"future", Json{{"a", {1, 2}}}}};
    const Json out = pb::Promptbench::from_dict(newer).to_dict();
    EXPECT_EQ(out["version"], 9);
    ASSERT_EQ(keys_of(out).front(), "future");
    EXPECT_EQ(out["future"], newer["future"]);
    EXPECT_EQ(keys_of(out).size(), 11u);
}

// Both names are fields of the session in memory but not keys of the record. They are neither
// applied nor carried along as unknown keys, the way "future" is above.
TEST(SessionRecord, InMemoryFieldNamesInARecordAreNotApplied) {
    const Json d{{"selected_layer_ids", {1}}, {"_resume_checkpoints", {Json{{"layer_id", 1}}}}};
    const pb::Promptbench s = pb::Promptbench::from_dict(d);
    EXPECT_TRUE(s.selected_layer_ids.empty());
    EXPECT_TRUE(s._resume_checkpoints.empty());
    EXPECT_EQ(keys_of(s.to_dict()), kRecordKeys);
}

// An instance is dropped when its parent layer is not in the record: 5 names layer 9 and goes, 1
// names the stored layer 1 and stays. Instance 6 has a null parent, so no layer is missing and it
// stays too.
TEST(SessionRecord, OrphanInstancesAreDropped) {
    const Json d{{"layers", {layer_record(1)}},
                 {"objects", {{"1", object_record(1, 1)}, {"5", object_record(5, 9)}, {"6", object_record(6, nullptr)}}}};
    const pb::Promptbench s = pb::Promptbench::from_dict(d);
    EXPECT_EQ(s.objects.keys(), (std::vector<std::int64_t>{1, 6}));

    // Without any layers the objects are emptied altogether, including instance 2, whose null
    // parent kept its like above.
    const Json no_layers{{"objects", {{"1", object_record(1, 1)}, {"2", object_record(2, nullptr)}}}};
    EXPECT_TRUE(pb::Promptbench::from_dict(no_layers).objects.empty());
}

TEST(SessionRecord, CountersArePastEveryIdInUse) {
    struct Case {
        const char* what;
        Json record;
        std::int64_t next_object_id;
        std::int64_t next_sam3_obj_id;
    };
    // The two counters look at different ids. A stored instance raises both: instance 12 beside
    // layer 7 gives 13 and 13. A member id that is only listed raises just the instance counter:
    // layer 1 listing 20 gives 2 and 21. A layer with no member list counts as its own primary, so
    // layer 7 alone gives 8 and 8. Text that spells a whole number is accepted as a counter.
    const Case cases[] = {
        {"stored counter below a layer id", Json{{"next_object_id", 2}, {"layers", {layer_record(7)}}}, 8, 8},
        {"and an instance of that layer",
         Json{{"next_object_id", 2},
              {"layers", {layer_record(7, Json{{"member_obj_ids", {7, 12}}})}},
              {"objects", {{"12", object_record(12, 7)}}}},
         13, 13},
        // Layers that name their primaries without stored instances: the instance counter
        // must not hand out 1, 2 or 3, which those layers already name as their primaries.
        {"layers without stored instances",
         Json{{"next_sam3_obj_id", 1}, {"layers", {layer_record(1), layer_record(2), layer_record(3)}}}, 4, 4},
        {"a member id above every layer id",
         Json{{"layers", {layer_record(1, Json{{"member_obj_ids", {1, 20}}})}}}, 2, 21},
        {"counters are never lowered", Json{{"next_object_id", 50}, {"next_sam3_obj_id", 60}, {"layers", {layer_record(3)}}},
         50, 60},
        {"counter given as text", Json{{"next_object_id", "9"}}, 9, 1},
    };
    for (const auto& c : cases) {
        const pb::Promptbench s = pb::Promptbench::from_dict(c.record);
        EXPECT_EQ(s.next_object_id, c.next_object_id) << c.what;
        EXPECT_EQ(s.next_sam3_obj_id, c.next_sam3_obj_id) << c.what;
    }
}

TEST(SessionRecord, ReadSessionNeverHandsOutAnIdALayerNamesAsItsPrimary) {
    pb::Promptbench s = pb::Promptbench::from_dict(Json{{"layers", {layer_record(1), layer_record(2)}}});
    auto made = s.allocate_object("extra", 0, pb::ObjectOrigin::TEXT, 2);
    EXPECT_GT(made->sam3_obj_id, 2);
    // Layer 1 was read without a member list and was given its own id as the one member; the
    // allocation for layer 2 leaves that list alone.
    EXPECT_EQ(s.get_layer(1)->member_obj_ids, (std::vector<std::int64_t>{1}));
}

TEST(SessionRecord, MalformedValuesFailTheRead) {
    // Absent and null differ for a counter: a missing next_object_id falls back to 1, while a
    // stored null is refused.
    const Json bad[] = {
        Json{{"version", "six"}},
        Json{{"next_object_id", nullptr}},
        Json{{"layers", {layer_record(1)}}, {"objects", {{"x", object_record(1, 1)}}}},
        Json{{"layers", {layer_record(1)}}, {"objects", {1, 2}}},
        Json{{"layers", 3}},
        Json{{"layers", {Json{{"name", "no id"}}}}},
    };
    for (const auto& d : bad) EXPECT_ANY_THROW((void)pb::Promptbench::from_dict(d)) << d.dump();
    // Values false by JSON truth read as empty.
    EXPECT_TRUE(pb::Promptbench::from_dict(Json{{"layers", ""}, {"objects", 0}}).layers.empty());
}

// A hand-edited record that cannot be read is refused naming the project file and the
// member, in words a person can act on; two layers of one id, or a layer renumbered away
// from its instance, are refused rather than written back doubled or thinned.
TEST(SessionRecord, AnUnreadableRecordNamesTheFileAndTheMember) {
    const std::string file = "/shots/quay/quay.tessaly";
    // What is left when layer 1's object_id is changed to 5 by hand and its member list is not:
    // the layer still claims instance 1.
    const Json renumbered_layer = layer_record(5, Json{{"member_obj_ids", {1}}});
    const auto keyed = [](const std::string& key) {
        Json object = object_record(1, 1);
        object["keyframes"] = {{key, {{"frame_index", 0}}}};
        return Json{{"layers", {layer_record(1)}}, {"objects", {{"1", object}}}};
    };
    const std::string not_a_frame = " is not a frame number (a whole number of the clip's frames)";
    struct Case {
        Json record;
        std::string message;
    };
    // Numbers in these messages are of two kinds. In "layer 2 of" and "layers 1 and 3 of" they are
    // positions in the list, counted from 1; in "layer 5 lists instance 1" they are ids. Among the
    // numeric cases, 1e30, 1e300 and the key of twenty nines exceed the 64-bit maximum of about
    // 9.22e18, and 12.5 has a fraction.
    const Case cases[] = {
        {Json{{"layers", "abc"}}, file + ": session record: \"layers\" must be a list, not 'abc'"},
        {Json{{"layers", {Json{{"name", "no id"}}}}},
         file + ": session record: layer 1 of \"layers\": the member 'object_id' is missing"},
        {Json{{"layers", {layer_record(1), Json{{"object_id", "x"}, {"name", "b"}}}}},
         file + ": session record: layer 2 of \"layers\": layer object_id must be a whole number, not 'x'"},
        {Json{{"version", "two"}}, file + ": session record: \"version\" must be a whole number, not 'two'"},
        {Json{{"next_object_id", "x"}},
         file + ": session record: \"next_object_id\" must be a whole number: 'x' is not a whole number"},
        {Json{{"next_object_id", nullptr}},
         file + ": session record: \"next_object_id\" must be a whole number: a whole number is wanted, not null"},
        {Json{{"next_sam3_obj_id", Json::array({1})}},
         file + ": session record: \"next_sam3_obj_id\" must be a whole number: a whole number is wanted, not a list"},
        {Json{{"next_sam3_obj_id", 1e30}},
         file + ": session record: \"next_sam3_obj_id\" must be a whole number: the number is too large for a whole "
                "number of 64 bits"},
        {Json{{"layers", {layer_record(1)}}, {"objects", {{"x", object_record(1, 1)}}}},
         file + ": session record: \"objects\" key 'x' is not an instance number"},
        {keyed("1e300"), file + ": session record: instance 1 of \"objects\": keyframe key '1e300'" + not_a_frame},
        {keyed("12.5"), file + ": session record: instance 1 of \"objects\": keyframe key '12.5'" + not_a_frame},
        {keyed("99999999999999999999"),
         file + ": session record: instance 1 of \"objects\": keyframe key '99999999999999999999'" + not_a_frame},
        {Json{{"layers", {layer_record(1), layer_record(2), layer_record(1)}}},
         file + ": session record: layers 1 and 3 of \"layers\" both have the object_id 1; give each layer an id "
                "of its own"},
        {Json{{"layers", {renumbered_layer}}, {"objects", {{"1", object_record(1, 1)}}}},
         file + ": session record: layer 5 lists instance 1 as its own, but instance 1 belongs to layer 1, which the "
                "record does not hold (was layer 1 renumbered to 5?); put the layer's object_id back to 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.dump());
        // stored_in takes an outer object that holds the record under "promptbench". ADD_FAILURE,
        // unlike FAIL, does not return, so the remaining cases still run.
        try {
            (void)pb::Promptbench::stored_in(Json{{"promptbench", c.record}}, file);
            ADD_FAILURE() << "the record was read";
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// An old or hand-edited record: values of another kind than the fields hold are read,
// and written back as they were stored.
TEST(SessionRecord, ValuesKeptAsStoredSurviveARoundTrip) {
    pb::Promptbench made;
    auto layer = made.create_layer("car");
    made.add_keyframe_point(layer->object_id, 5, 0.25, 0.75, true);
    Json d = made.to_dict();
    const std::string id = std::to_string(layer->object_id);
    // object and keyframe are references into d, so the assignments below edit the record that is
    // read, and keyframe also serves as the expected value after the round trip.
    Json& object = d["objects"][id];
    Json& keyframe = object["keyframes"]["5"];
    // The keyframe's key "5" still says which frame it belongs to, so it is found at frame 5
    // although its own frame_index is null.
    keyframe["frame_index"] = nullptr;
    keyframe["prompt"]["points"] = Json::array({Json::array({0.25, nullptr}), Json::array({"0.5", 0.5})});
    keyframe["prompt"]["labels"] = Json::array({nullptr, true});
    object["origin_kind"] = nullptr;
    d["current_frame"] = "12";
    d["in_point"] = 3.5;

    const pb::Promptbench read = pb::Promptbench::from_dict(d);
    const pb::ObjectPtr meta = *read.objects.get(layer->object_id);
    ASSERT_TRUE(meta->keyframes.contains(5));
    const pb::KeyframePtr kf = *meta->keyframes.get(5);
    EXPECT_EQ(kf->prompt.points.size(), 2u);
    EXPECT_EQ(kf->prompt.points[0][0], 0.25);
    EXPECT_EQ(read.current_frame, 12);
    EXPECT_EQ(meta->origin_kind, pb::ObjectOrigin::TEXT);

    // Nothing was changed since the read, so the stored forms come back: the text "12" although
    // current_frame holds the number 12, and null although origin_kind reads as TEXT.
    const Json again = read.to_dict();
    const Json& object_again = again["objects"][id];
    const Json& keyframe_again = object_again["keyframes"]["5"];
    EXPECT_EQ(keyframe_again["frame_index"], nullptr);
    EXPECT_EQ(keyframe_again["prompt"]["points"], keyframe["prompt"]["points"]);
    EXPECT_EQ(keyframe_again["prompt"]["labels"], keyframe["prompt"]["labels"]);
    EXPECT_EQ(object_again["origin_kind"], nullptr) << "never the text \"None\"";
    EXPECT_EQ(again["current_frame"], "12");
    EXPECT_EQ(again["in_point"], 3.5);

    // A value the program changed since is written as it now is.
    pb::Promptbench changed = pb::Promptbench::from_dict(d);
    changed.current_frame = 40;
    (*changed.objects.get(layer->object_id))->origin_kind = std::string(pb::ObjectOrigin::POINT);
    const Json written = changed.to_dict();
    EXPECT_EQ(written["current_frame"], 40);
    EXPECT_EQ(written["objects"][id]["origin_kind"], pb::ObjectOrigin::POINT);
}

TEST(SessionRecord, SharedArtifactUidIsRotatedOnTheLaterLayer) {
    tsy::logging::LogCapture log;
    const Json d{{"layers", {layer_record(1, Json{{"artifact_uid", "same"}}), layer_record(2, Json{{"artifact_uid", "same"}}),
                             layer_record(3, Json{{"artifact_uid", "other"}})}}};
    const pb::Promptbench s = pb::Promptbench::from_dict(d);
    // The first holder in list order keeps the shared uid; the unrelated one on layer 3 is left as
    // it is.
    EXPECT_EQ(s.layers[0]->artifact_uid, "same");
    EXPECT_NE(s.layers[1]->artifact_uid, "same");
    EXPECT_EQ(s.layers[2]->artifact_uid, "other");
    const auto warnings = log.messages("backend.promptbench", tsy::logging::Level::warning);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Duplicate layer artifact_uid on object 2; rotating it"}));
}

TEST(SessionRecord, RunIdIsNormalised) {
    struct Case {
        Json stored;
        std::optional<std::string> kept;
    };
    // Surrounding spaces are trimmed and capitals lowered before an id is kept. Length is bounded
    // from both sides: 10 and 32 hex digits are kept, 7 and 33 are not. The path-like text holds
    // characters that are not hex digits and is replaced.
    const Case cases[] = {
        {Json("  ABCDEF0123  "), "abcdef0123"},
        {Json("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef"},
        {Json("abc1234"), std::nullopt},
        {Json("0123456789abcdef0123456789abcdef0"), std::nullopt},
        {Json("../../etc"), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string got = pb::Promptbench::from_dict(Json{{"run_id", c.stored}}).run_id;
        if (c.kept) EXPECT_EQ(got, *c.kept);
        else EXPECT_TRUE(is_run_id(got)) << c.stored << " gave " << got;
    }
    pb::Promptbench s;
    const std::string fresh = s.begin_new_run();
    EXPECT_TRUE(is_run_id(fresh));
    EXPECT_EQ(s.run_id, fresh);
}

TEST(SessionRecord, WrittenAndReadBackEqualWithUnknownKeys) {
    pb::Promptbench s;
    auto a = s.create_layer("Person");
    auto b = s.create_layer("Car");
    s.allocate_object("wheel", 4, pb::ObjectOrigin::POINT, b->object_id);
    auto key = s.get_or_create_keyframe(a->object_id, 3);
    key->prompt.texts = {"person"};
    s.create_group("Shots", {b->object_id});
    s.current_frame = 12;
    s.active_layer_id = a->object_id;
    s.in_point = 2;
    s.out_point = 40;

    Json record = s.to_dict();
    record["from_the_future"] = Json{{"x", 1}};
    record["layers"][0]["layer_extra"] = "kept";
    const std::string text = tsy::json::dumps(record);

    const pb::Promptbench back = pb::Promptbench::from_dict(tsy::json::loads(text));
    // back carries the two unknown keys and s does not, so equality has to leave such keys out.
    EXPECT_TRUE(back == s);
    const Json again = back.to_dict();
    EXPECT_EQ(keys_of(again).front(), "from_the_future");
    EXPECT_EQ(again["layers"][0]["layer_extra"], "kept");
    // The second trip is compared as text, which also fixes key order. It starts from again and
    // not from text because the first trip moves from_the_future from the end of the record to its
    // front.
    EXPECT_EQ(tsy::json::dumps(pb::Promptbench::from_dict(again).to_dict()), tsy::json::dumps(again));
    EXPECT_EQ(again["objects"].begin().key(), std::to_string(a->object_id));

    // The mirror is filled from the primary on read, with the same records.
    const auto& layer = *back.get_layer(a->object_id);
    ASSERT_EQ(layer.keyframes.size(), 1u);
    // This compares pointers: layer and primary must hold the very same keyframe, not two equal
    // ones, or an edit through one would not show in the other.
    EXPECT_EQ(*layer.keyframes.get(3), *(*back.objects.get(a->object_id))->keyframes.get(3));
}

TEST(SessionRecord, CloneIsDeepAndKeepsMirrorsOnTheirPrimaries) {
    pb::Promptbench s;
    auto a = s.create_layer("Person");
    s.get_or_create_keyframe_for_layer(*a, 5);
    // The selection is no key of the record, so a copy made through the record alone would lose
    // it.
    s.selected_layer_ids = {a->object_id};
    int seen = 0;
    s.notifier->layer_added.connect([&](std::int64_t) { ++seen; });

    pb::Promptbench copy = s.clone();
    EXPECT_TRUE(copy == s);
    EXPECT_EQ(copy.selected_layer_ids, s.selected_layer_ids);
    auto copied = copy.get_layer(a->object_id);
    EXPECT_NE(copied, a);
    // The inequalities below compare pointers: the copy has its own layer, primary and keyframe.
    // The equality between them shows that the copied mirror shares its keyframe with the copied
    // primary.
    const auto copied_primary = *copy.objects.get(a->object_id);
    EXPECT_NE(copied_primary, *s.objects.get(a->object_id));
    EXPECT_EQ(*copied->keyframes.get(5), *copied_primary->keyframes.get(5));
    EXPECT_NE(*copied->keyframes.get(5), *a->keyframes.get(5));

    copy.create_layer("Other");
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(s.layers.size(), 1u);
}

}  // namespace session_record_test
