/*
 * Covers a layer in memory: its defaults, how a given uid is cleaned up, the values derived from
 * its fields, and what comparing and cloning take into account. Layers are built from three
 * required arguments or from a LayerFields value, changed through their public fields, and then
 * queried. Keyframes, thumbnails and trimap state hang on the layer but stay outside its equality,
 * so the tests check them separately.
 */
#include "backend/promptbench/layer.h"

#include <gtest/gtest.h>

namespace layer_test {

namespace pb = tsy::promptbench;
using tsy::Json;

TEST(Layer, DefaultsOfABareLayer) {
    pb::Layer a(1, "car", "#FF6B6B");
    // The second layer is there to show that generated uids differ and that changing one layer's
    // member list does not reach another.
    pb::Layer b(2, "dog", "#6BCB77");
    EXPECT_TRUE(a.visible);
    EXPECT_FALSE(a.locked);
    EXPECT_EQ(a.overlay_alpha, 0.22);
    EXPECT_EQ(a.constraint_bbox, pb::FULL_FRAME_BOX);
    EXPECT_EQ(a.source, std::optional<std::string>("sam"));
    EXPECT_EQ(a.merge_purpose, "user");
    EXPECT_TRUE(a.merge_managed);
    EXPECT_TRUE(a.expanded);
    EXPECT_FALSE(a.is_group);
    EXPECT_EQ(a.trimap_recovery_token, "");
    // These are optionals, so the expression tests whether a value is present; a soft strength of
    // 0 would count as set.
    EXPECT_FALSE(a.soft_strength || a.group_id || a.thumb_anchor_frame || a.alpha_dir || a.masks_dir_str);
    EXPECT_EQ(a.artifact_uid.size(), 32u);
    EXPECT_NE(a.artifact_uid, b.artifact_uid);
    a.member_obj_ids.push_back(1);
    EXPECT_TRUE(b.member_obj_ids.empty());
}

TEST(Layer, GivenUidIsNormalised) {
    // Surrounding spaces are trimmed, but a uid containing a slash is not repaired: it is replaced
    // by a newly generated one of 32 characters.
    pb::Layer kept({.object_id = 1, .name = "a", .color = "#FFFFFF", .artifact_uid = "  uid-1 "});
    EXPECT_EQ(kept.artifact_uid, "uid-1");
    pb::Layer replaced({.object_id = 1, .name = "a", .color = "#FFFFFF", .artifact_uid = "no/slashes"});
    EXPECT_EQ(replaced.artifact_uid.size(), 32u);
}

TEST(Layer, MasksDirIsAViewOfTheStoredText) {
    pb::Layer layer(1, "a", "#FFFFFF");
    layer.set_masks_dir(std::filesystem::path("/clips/a/masks"));
    EXPECT_EQ(layer.masks_dir_str, std::optional<std::string>("/clips/a/masks"));
    EXPECT_EQ(layer.masks_dir(), std::optional<std::filesystem::path>("/clips/a/masks"));
    // Clearing and setting an empty path are stored differently, as no text and as empty text,
    // although masks_dir() gives nothing for either.
    layer.set_masks_dir(std::nullopt);
    EXPECT_EQ(layer.masks_dir_str, std::nullopt);
    layer.set_masks_dir(std::filesystem::path(""));
    EXPECT_EQ(layer.masks_dir_str, std::optional<std::string>(""));
    EXPECT_EQ(layer.masks_dir(), std::nullopt);
    layer.masks_dir_str = "rel/masks";
    EXPECT_EQ(layer.masks_dir(), std::optional<std::filesystem::path>("rel/masks"));
}

TEST(Layer, DeclaresMaskArtifact) {
    struct Case {
        const char* what;
        pb::LayerFields fields;
        bool expected;
    };
    // Being a group overrules any folder. External and merged layers qualify by source alone. For
    // a "sam" layer alpha_dir counts as soon as it is set, even when empty, while masks_dir_str
    // must hold some text.
    const Case cases[] = {
        {"folder header with alpha dir", {.alpha_dir = "a", .is_group = true}, false},
        {"external without folders", {.source = "external"}, true},
        {"merged without folders", {.source = "merged"}, true},
        {"sam with empty alpha dir", {.alpha_dir = ""}, true},
        {"sam with empty masks dir", {.masks_dir_str = ""}, false},
        {"sam with masks dir", {.masks_dir_str = "x"}, true},
        {"plain sam", {}, false},
    };
    for (const auto& c : cases) {
        // The table entries are const and name only the fields that matter, so each is copied and
        // given the required id, name and colour before it is moved into the layer.
        pb::LayerFields f = c.fields;
        f.object_id = 1;
        f.name = "n";
        f.color = "#FFFFFF";
        EXPECT_EQ(pb::Layer(std::move(f)).declares_mask_artifact(), c.expected) << c.what;
    }
}

TEST(Layer, PromptCountsReadTheMirrorOnly) {
    pb::Layer layer(1, "a", "#FFFFFF");
    EXPECT_EQ(layer.prompt_counts(), Json::object());
    auto first = pb::Keyframe::make(1);
    first->prompt = pb::PromptBlock({.texts = {"car"}, .points = {{0, 0}, {0, 0}, {0, 0}}, .labels = {1, 1, 0}});
    auto second = pb::Keyframe::make(2);
    second->prompt = pb::PromptBlock({.texts = {"car", "Car", ""},
                                      .points = {{0, 0}, {0, 0}},
                                      .labels = {1, 1},
                                      .box = std::vector<double>{0, 0, 1, 1}});
    layer.keyframes.set(1, first);
    layer.keyframes.set(2, second);
    // Points add up over keyframes, negative pins included: 3 + 2 = 5. Text is not a plain sum, as
    // four entries, one of them empty, come to 2. Kinds with a zero count are left out, as the
    // box-only layer below shows.
    EXPECT_EQ(tsy::json::dumps(layer.prompt_counts()), "{\"text\": 2, \"points\": 5, \"box\": 1}");

    pb::Layer boxed(2, "b", "#FFFFFF");
    auto only_box = pb::Keyframe::make(4);
    only_box->prompt.box = std::vector<double>{0.1, 0.1, 0.2, 0.2};
    boxed.keyframes.set(4, only_box);
    EXPECT_EQ(boxed.prompt_counts(), (Json{{"box", 1}}));
}

TEST(Layer, KeyframeTracksArePaddedNeverShortened) {
    pb::Layer layer(1, "a", "#FFFFFF");
    layer.ensure_keyframe_track_len(3);
    EXPECT_EQ(layer.effect_rect_keyframes.size(), 3u);
    layer.effect_rect_keyframes[1].set(5, pb::Box{0, 0, 1, 1});
    // Asking for fewer tracks, or a negative number, must change nothing, since shortening would
    // lose the box stored at frame 5.
    layer.ensure_keyframe_track_len(2);
    layer.ensure_keyframe_track_len(-1);
    EXPECT_EQ(layer.effect_rect_keyframes.size(), 3u);
    EXPECT_TRUE(layer.effect_rect_keyframes[1].contains(5));
}

TEST(Layer, EqualityIgnoresRuntimeAndTrimapState) {
    // The uid is fixed so that two layers built alike cannot differ by a generated one.
    auto make = [] { return pb::Layer({.object_id = 1, .name = "a", .color = "#FFFFFF", .artifact_uid = "u"}); };
    pb::Layer a = make();
    pb::Layer b = make();
    b.keyframes.set(1, pb::Keyframe::make(1));
    b.trimap_marks_done[3] = "sig";
    b.trimap_carry = pb::TrimapCarry{};
    b.soft_strength = 0.4;
    b.thumbnail = cv::Mat::ones(2, 2, CV_8U);
    b.trimap_marks[3] = {};
    EXPECT_TRUE(a == b);
    // A crop box does take part in equality, which also shows that the comparison above is not
    // simply always true.
    b.crop_boxes[3] = pb::Box{0, 0, 1, 1};
    EXPECT_FALSE(a == b);
}

TEST(Layer, CloneIsIndependent) {
    pb::Layer layer = pb::Layer::from_dict(Json{{"object_id", 1}, {"name", "a"}, {"future", 1}});
    layer.keyframes.set(2, pb::Keyframe::make(2));
    pb::Layer copy = layer.clone();
    EXPECT_TRUE(copy == layer);
    EXPECT_EQ(copy.artifact_uid, layer.artifact_uid);
    EXPECT_TRUE(copy.to_dict().contains("future"));
    // Equality does not look at keyframes, so the copy's own keyframe objects need this pointer
    // check.
    EXPECT_NE(copy.keyframes.get(2)->get(), layer.keyframes.get(2)->get());
    copy.member_obj_ids.push_back(9);
    // The single member 1 comes from the reader, which fell back to the layer's own id.
    EXPECT_EQ(layer.member_obj_ids, (std::vector<std::int64_t>{1}));
}

}  // namespace layer_test
