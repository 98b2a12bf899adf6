/*
 * Fixes the JSON form of a layer: which keys are written, which defaults replace missing or
 * unreadable values, and which stored values make the read fail. Many tests lay a field or two
 * over the small document from base(), read it with Layer::from_dict and compare the fields or the
 * written result. The helper rt() does a read and a write in one step. The trimap tests at the end
 * also call the detail parsers directly, then check the same fields through a whole layer.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/layer.h"

namespace layer_json_test {

namespace pb = tsy::promptbench;
using tsy::Json;

// Standard JSON text has no form for these two, so the tests put them straight into Json values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using tsy::testing::keys_of;

// Keys in extra replace those of the same name, so a case can override the name or colour as well
// as add fields. The object_id of 7 is also the member id expected when the list falls back.
Json base(Json extra = Json::object()) {
    Json d{{"object_id", 7}, {"name", "car"}, {"color", "#FF6B6B"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

// The document is passed as a Json value and not through text, so numbers that text could not hold
// still reach the reader.
Json rt(const Json& d) { return pb::Layer::from_dict(d).to_dict(); }

TEST(LayerJson, MinimalLayerWritesExactlyEightKeys) {
    pb::Layer layer({.object_id = 3, .name = "car", .color = "#6BCB77", .artifact_uid = "uid3",
                     .member_obj_ids = {3}});
    // Fields at their default, such as the full-frame constraint box or the source, are absent
    // from the text. Comparing the whole string also fixes the order of the eight keys.
    EXPECT_EQ(tsy::json::dumps(layer.to_dict()),
              "{\"object_id\": 3, \"name\": \"car\", \"color\": \"#6BCB77\", \"artifact_uid\": \"uid3\", "
              "\"visible\": true, \"locked\": false, \"overlay_alpha\": 0.22, \"member_obj_ids\": [3]}");
}

TEST(LayerJson, MemberListFallsBackToTheOwnIdForSegmenterLayers) {
    // This constructor leaves the member list empty, and the writer works out the fallback from
    // the current is_group and source. The same layer therefore writes [5], then an empty list
    // once it is a group or merged.
    pb::Layer layer(5, "a", "#FFFFFF");
    EXPECT_EQ(layer.to_dict()["member_obj_ids"], Json::array({5}));
    layer.is_group = true;
    EXPECT_EQ(layer.to_dict()["member_obj_ids"], Json::array());
    layer.is_group = false;
    layer.source = "merged";
    EXPECT_EQ(layer.to_dict()["member_obj_ids"], Json::array());

    struct Case {
        Json extra;
        std::vector<std::int64_t> members;
    };
    // The reader applies the same fallback, and an empty stored list counts as missing. Given ids
    // are converted one by one: the text "3" gives 3 and 4.9 is cut to 4.
    const Case cases[] = {
        {Json::object(), {7}},
        {Json{{"member_obj_ids", Json::array()}}, {7}},
        {Json{{"is_group", true}}, {}},
        {Json{{"source", "external"}}, {}},
        {Json{{"member_obj_ids", {"3", 4.9}}}, {3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(pb::Layer::from_dict(base(c.extra)).member_obj_ids, c.members) << c.extra;
}

// A layer's opacity is the user's setting: it comes back from every read and write.
TEST(LayerJson, StoredOpacityIsKept) {
    struct Case {
        Json stored;
        double expected;
    };
    // Finite numbers and numeric text are clamped to 0..1, so 1.7 gives 1.0 and -0.2 gives 0.0,
    // while a stored 0 stays 0. Infinity is not clamped but replaced by the default 0.22, as are
    // words, null, booleans and lists.
    const Case cases[] = {
        {0.5, 0.5}, {0, 0.0}, {1, 1.0}, {"0.75", 0.75}, {1.7, 1.0}, {-0.2, 0.0},
        {kNaN, 0.22}, {kInf, 0.22}, {"half", 0.22}, {nullptr, 0.22}, {true, 0.22}, {Json::array({0.5}), 0.22},
    };
    for (const Case& c : cases) {
        const auto layer = pb::Layer::from_dict(base(Json{{"overlay_alpha", c.stored}}));
        EXPECT_EQ(layer.overlay_alpha, c.expected) << c.stored;
        // The value is written, read and written again, which shows that a clamped or defaulted
        // opacity no longer changes.
        EXPECT_EQ(rt(layer.to_dict())["overlay_alpha"], c.expected) << c.stored;
    }
    EXPECT_EQ(pb::Layer::from_dict(base()).overlay_alpha, 0.22) << "no stored opacity: the default fill";
}

TEST(LayerJson, CropBoxes) {
    struct Case {
        const char* what;
        Json stored;
        std::map<std::int64_t, pb::Box> expected;
    };
    // An entry is a frame followed by four coordinates. In the first case the entry for 3 is one
    // number short, "x" is no frame and null is no entry, so only frame 12 remains, with its
    // second box. A fractional frame is cut, 13.9 to 13. Corners are neither sorted nor limited
    // here, and a non-finite number drops just its own entry.
    const Case cases[] = {
        {"bad entries skipped, later frame wins",
         Json::array({{12, 0.1, 0.2, 0.3, 0.4}, {3, 0, 0, 1}, {"x", 0, 0, 1, 1}, nullptr, {12, 0.5, 0.5, 0.6, 0.6}}),
         {{12, {0.5, 0.5, 0.6, 0.6}}}},
        {"frame as text and as fraction", Json::array({{"12", 0, 0, 1, 1}, {13.9, 0.1, 0.1, 0.2, 0.2}}),
         {{12, {0, 0, 1, 1}}, {13, {0.1, 0.1, 0.2, 0.2}}}},
        {"unordered box and negative frame kept", Json::array({{-4, 0.9, 0.9, 0.1, 0.1}}),
         {{-4, {0.9, 0.9, 0.1, 0.1}}}},
        {"not-a-number entries skipped",
         Json::array({{1, kNaN, 0, 1, 1}, {2, 0, kInf, 1, 1}, {3, 0, 0, "nan", 1}, {4, 0, 0, 1, 1}}),
         {{4, {0, 0, 1, 1}}}},
        {"not-a-number frame skipped", Json::array({{kNaN, 0, 0, 1, 1}}), {}},
        {"missing", nullptr, {}},
        {"text", "boxes", {}},
    };
    for (const auto& c : cases) {
        Json d = base();
        // Null in the table stands for a document without the key, so the "missing" case does not
        // test a stored null.
        if (!c.stored.is_null()) d["crop_boxes"] = c.stored;
        auto layer = pb::Layer::from_dict(d);
        EXPECT_EQ(layer.crop_boxes, c.expected) << c.what;
        // Whatever was stored, the layer writes a document that a strict reader accepts.
        EXPECT_EQ(tsy::json::dumps(layer.to_dict()).find("NaN"), std::string::npos) << c.what;
    }
    // Text in place of the list reads as no boxes, but a boolean or a number is a type error.
    EXPECT_THROW(pb::Layer::from_dict(base(Json{{"crop_boxes", true}})), tsy::TypeError);
    EXPECT_THROW(pb::Layer::from_dict(base(Json{{"crop_boxes", 3}})), tsy::TypeError);
}

TEST(LayerJson, CropBoxesAreWrittenInFrameOrder) {
    pb::Layer layer(1, "a", "#FFFFFF");
    // Frames are ordered as numbers: 2, 7, 10. Sorting them as text would put 10 first.
    // Coordinates are written as floating point, so 0 and 1 come out as 0.0 and 1.0.
    layer.crop_boxes = {{10, {0, 0, 1, 1}}, {2, {0.5, 0.5, 0.6, 0.6}}, {7, {0.9, 0.9, 0.1, 0.1}}};
    EXPECT_EQ(tsy::json::dumps(layer.to_dict()["crop_boxes"]),
              "[[2, 0.5, 0.5, 0.6, 0.6], [7, 0.9, 0.9, 0.1, 0.1], [10, 0.0, 0.0, 1.0, 1.0]]");
    auto back = pb::Layer::from_dict(base(Json{{"crop_boxes", {{12, 0.1, 0.2, 0.3, 0.4}}}}));
    EXPECT_EQ(back.to_dict()["crop_boxes"], Json::array({{12, 0.1, 0.2, 0.3, 0.4}}));
}

TEST(LayerJson, ConstraintBox) {
    struct Case {
        Json stored;
        pb::Box expected;
        bool written;
    };
    // The full frame doubles as the unset value and is not written, even when it was stored
    // explicitly. One non-finite coordinate or a missing fourth number discards the whole box; the
    // good coordinates are not kept.
    const Case cases[] = {
        {nullptr, pb::FULL_FRAME_BOX, false},
        {{0, 0, 1, 1}, pb::FULL_FRAME_BOX, false},
        {{0.1, "0.2", 0.5, 0.6}, {0.1, 0.2, 0.5, 0.6}, true},
        {{0.1, kNaN, 0.5, 0.6}, pb::FULL_FRAME_BOX, false},
        {{0.1, 0.2, kInf, 0.6}, pb::FULL_FRAME_BOX, false},
        {{0.1, 0.2, 0.5}, pb::FULL_FRAME_BOX, false},
    };
    for (const auto& c : cases) {
        auto layer = pb::Layer::from_dict(base(Json{{"constraint_bbox", c.stored}}));
        EXPECT_EQ(layer.constraint_bbox, c.expected) << c.stored.dump();
        EXPECT_EQ(layer.to_dict().contains("constraint_bbox"), c.written) << c.stored.dump();
    }
    auto missing = pb::Layer::from_dict(base());
    EXPECT_EQ(missing.constraint_bbox, pb::FULL_FRAME_BOX);
    // Values that are no list, and a coordinate that is a word, fail the read instead of falling
    // back to the full frame.
    for (const Json& bad : {Json(3), Json(true), Json::array({0, "wide", 1, 1})})
        EXPECT_ANY_THROW(pb::Layer::from_dict(base(Json{{"constraint_bbox", bad}}))) << bad.dump();
}

TEST(LayerJson, ReadingTable) {
    auto layer = pb::Layer::from_dict(base(Json{{"thumb_anchor_frame", 0},
                                                {"group_id", 0},
                                                {"merged_source_uids", {"a", "", nullptr, 5}},
                                                {"merged_source_ids", {3, "4"}},
                                                {"merge_managed", nullptr},
                                                {"expanded", nullptr},
                                                {"is_group", nullptr},
                                                {"cleanup_crop_matched", nullptr},
                                                {"trimap_recovery_token", nullptr},
                                                {"merge_purpose", ""},
                                                {"name", 12}}));
    // Zero is a valid frame and group id, so presence must be tested and not truth. Both zeros
    // also have to be written out again below.
    EXPECT_EQ(layer.thumb_anchor_frame, std::optional<std::int64_t>(0));
    EXPECT_EQ(layer.group_id, std::optional<std::int64_t>(0));
    // Null and empty uids are dropped and the number 5 becomes the text "5".
    EXPECT_EQ(layer.merged_source_uids, (std::vector<std::string>{"a", "5"}));
    EXPECT_EQ(layer.merged_source_ids, (std::vector<std::int64_t>{3, 4}));
    // A stored null reads as false for these flags, even for merge_managed and expanded, which are
    // true when the key is missing.
    EXPECT_FALSE(layer.merge_managed);
    EXPECT_FALSE(layer.expanded);
    EXPECT_FALSE(layer.is_group);
    EXPECT_FALSE(layer.cleanup_crop_matched);
    EXPECT_EQ(layer.trimap_recovery_token, "");
    EXPECT_EQ(layer.merge_purpose, "user");
    EXPECT_EQ(layer.name, "12");
    Json written = layer.to_dict();
    EXPECT_EQ(written["thumb_anchor_frame"], 0);
    EXPECT_EQ(written["group_id"], 0);
    // These two flags default to true, so false has to be written or the next read would turn them
    // on again. The keys checked in the loop below are back at their defaults and are left out.
    EXPECT_EQ(written["merge_managed"], false);
    EXPECT_EQ(written["expanded"], false);
    for (const char* key : {"trimap_recovery_token", "merge_purpose", "is_group", "cleanup_crop_matched"})
        EXPECT_FALSE(written.contains(key)) << key;

    auto defaults = pb::Layer::from_dict(Json{{"object_id", 1}, {"name", "a"}});
    EXPECT_TRUE(defaults.merge_managed);
    EXPECT_TRUE(defaults.expanded);
    EXPECT_EQ(defaults.color, std::optional<std::string>("#FF6B6B"));
    // A missing colour gets the default, but a stored null is a value of its own: it stays unset
    // in memory and is written as null.
    auto null_colour = pb::Layer::from_dict(base(Json{{"color", nullptr}}));
    EXPECT_EQ(null_colour.color, std::nullopt);
    EXPECT_TRUE(null_colour.to_dict()["color"].is_null());
}

TEST(LayerJson, ReadingFailures) {
    // The first two cases each lack a required key. The others start from base(), so the field
    // added is the only possible cause of the failure. Null is refused for merged_source_ids, and
    // a two-number box in an effect track fails the read where a short crop box would be skipped.
    const Json failing[] = {
        Json{{"name", "a"}},
        Json{{"object_id", 1}},
        base(Json{{"thumb_anchor_frame", "soon"}}),
        base(Json{{"group_id", "folder"}}),
        base(Json{{"member_obj_ids", true}}),
        base(Json{{"member_obj_ids", {1, "x"}}}),
        base(Json{{"merged_source_ids", nullptr}}),
        base(Json{{"merged_source_ids", {"x"}}}),
        base(Json{{"merged_source_uids", 5}}),
        base(Json{{"effect_rects", 4}}),
        base(Json{{"effect_rect_keyframes", Json::array({Json{{"5", {0.1, 0.2}}}})}}),
    };
    for (const auto& d : failing) EXPECT_ANY_THROW(pb::Layer::from_dict(d)) << d.dump();
}

TEST(LayerJson, MaskFolderNotWrittenBackIsCarried) {
    // A merged layer's own folder is written by the layer itself.
    Json merged = rt(base(Json{{"source", "merged"}, {"masks_dir", "/m"}}));
    // Kept keys are written before the layer's own, so the first key tells which route masks_dir
    // took: object_id in front means nothing was carried along.
    EXPECT_EQ(keys_of(merged).front(), "object_id");
    EXPECT_EQ(merged["masks_dir"], "/m");
    // An empty folder text is not the layer's to write, so it travels as a kept key.
    Json empty = rt(base(Json{{"masks_dir", ""}}));
    EXPECT_EQ(keys_of(empty).front(), "masks_dir");
    EXPECT_EQ(empty["masks_dir"], "");
}

TEST(LayerJson, SecondRoundTripIsStable) {
    // The fields are given values other than their defaults, because the writer leaves out many
    // defaults and a lost field would then go unnoticed.
    pb::Layer layer({.object_id = 2, .name = "fold", .color = "#123456", .visible = false, .locked = true,
                     .constraint_bbox = {0.1, 0.1, 0.9, 0.9}, .cleanup_crop_matched = true,
                     .crop_boxes = {{4, {0.2, 0.2, 0.4, 0.4}}}, .effect_rects = {{0.1, 0.1, 0.3, 0.3}},
                     .trimap_recovery_token = "tok", .soft_strength = 0.0, .source = "external",
                     .source_label = "import", .alpha_dir = "/a", .masks_dir_str = "/m",
                     .merged_source_ids = {1}, .merged_source_uids = {"u1"}, .merge_managed = false,
                     .merge_purpose = "cleanup", .thumb_anchor_frame = 9, .group_id = 1, .expanded = false});
    // The arguments are the index of the effect rectangle, the frame and the box, so this puts a
    // box at frame 5 on the track of the only rectangle.
    layer.set_effect_rect_keyframe(0, 5, {0.2, 0.2, 0.4, 0.4});
    Json once = layer.to_dict();
    Json twice = rt(once);
    EXPECT_EQ(twice, once);
    // A strength of 0.0 is a set value and must be written; only an unset one is left out.
    EXPECT_EQ(once["soft_strength"], 0.0);
}

TEST(TrimapFields, ReadersDropWhatTheyCannotRead) {
    const Json mark{{"kind", "fg"}, {"points", {{0.1, 0.1}}}, {"radius", 0.02}};
    // Only frame 12 survives. "x" is no frame number, the entry for 13 holds no readable mark and
    // the one for 15 is not a list. Any of these drops its frame without failing the read.
    auto marks = pb::detail::parse_trimap_marks(
        Json{{"12", Json::array({mark})}, {"x", Json::array({mark})}, {"13", Json::array({Json{{"kind", "paint"}}})}, {"15", "text"}});
    EXPECT_EQ(marks.size(), 1u);
    EXPECT_TRUE(marks.count(12));
    for (const Json& v : {Json(nullptr), Json::array({mark}), Json(4)})
        EXPECT_TRUE(pb::detail::parse_trimap_marks(v).empty()) << v.dump();

    // A signature has to be non-empty text under a numeric frame: the number 7 is not converted,
    // and "x" is dropped whatever it holds.
    auto done = pb::detail::parse_trimap_marks_done(Json{{"4", "sig"}, {"5", ""}, {"6", 7}, {"x", "sig"}});
    EXPECT_EQ(done, (std::map<std::int64_t, std::string>{{4, "sig"}}));

    struct Case {
        Json raw;
        std::optional<double> expected;
    };
    // Numbers are clamped, so 1.5 gives 1.0, and 0.0 stays distinct from unset. Unlike opacity, a
    // stored true counts as 1.0 here, and unreadable values give unset instead of a default.
    const Case cases[] = {{nullptr, std::nullopt}, {0.0, 0.0},          {1.5, 1.0},
                          {"0.25", 0.25},          {"strong", std::nullopt}, {Json::array(), std::nullopt},
                          {true, 1.0}};
    for (const auto& c : cases) EXPECT_EQ(pb::detail::parse_soft_strength(c.raw), c.expected) << c.raw.dump();
}

TEST(TrimapFields, WriterKeepsNonEmptyFramesInOrder) {
    const Json mark{{"kind", "bg"}, {"points", {{0.5, 0.5}}}, {"radius", 0.05}};
    auto one = tsy::trimap_marks::marks_from_dicts(Json::array({mark}));
    pb::Layer layer(1, "a", "#FFFFFF");
    // Frame 8 has no marks and is left out, and the others are written in numeric order: 2, 7, 10.
    // An empty signature is left out in the same way.
    layer.trimap_marks = {{10, one}, {2, one}, {7, one}, {8, {}}};
    layer.trimap_marks_done = {{5, "sig"}, {6, ""}};
    Json written = layer.to_dict();
    EXPECT_EQ(keys_of(written["trimap_marks"]), (std::vector<std::string>{"2", "7", "10"}));
    EXPECT_EQ(written["trimap_marks_done"], (Json{{"5", "sig"}}));
    EXPECT_FALSE(written.contains("soft_strength"));
    auto back = pb::Layer::from_dict(written);
    EXPECT_EQ(back.trimap_marks.size(), 3u);
    EXPECT_EQ(back.trimap_marks[2], one);

    // With nothing but empty frames the whole key is omitted, not written as an empty object.
    layer.trimap_marks = {{8, {}}};
    EXPECT_FALSE(layer.to_dict().contains("trimap_marks"));
}

TEST(TrimapFields, CarryRecordTravelsWithTheLayer) {
    pb::Layer layer(1, "a", "#FFFFFF");
    EXPECT_FALSE(layer.to_dict().contains("trimap_carry"));
    layer.trimap_carry = pb::TrimapCarry{};
    layer.trimap_carry->stamps[3] = "s";
    layer.trimap_carry->pictures[3] = "s";
    auto back = pb::Layer::from_dict(layer.to_dict());
    ASSERT_TRUE(back.trimap_carry);
    // Layer equality ignores the carry record, so the records themselves have to be compared.
    EXPECT_EQ(*back.trimap_carry, *layer.trimap_carry);
}

}  // namespace layer_json_test
