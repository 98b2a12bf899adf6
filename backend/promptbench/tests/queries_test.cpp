/*
 * Checks the lookups made over a layer list: finding a layer by a loosely typed id, deciding which
 * layers show, telling operator layers apart, picking the layers that have masks, and turning a
 * keyframe into prompt arguments. Layers are built in memory by make and reached through a
 * SessionView, which points at the list and may carry a visibility test, so the list must outlive
 * the view. Expected layers are compared by pointer, so an equal copy would not pass.
 */
#include "backend/promptbench/queries.h"

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"

namespace queries_test {

namespace pb = tsy::promptbench;
namespace fs = std::filesystem;
using tsy::Json;

// The id, name and color given in f are overwritten, so a test passes just the fields it is about.
pb::LayerPtr make(std::int64_t id, pb::LayerFields f = {}) {
    f.object_id = id;
    f.name = "layer " + std::to_string(id);
    f.color = "#FFFFFF";
    return std::make_shared<pb::Layer>(std::move(f));
}

// The session's folder rule: hidden when the layer or its folder header is hidden.
bool folder_aware(const pb::LayerList& layers, const pb::Layer& layer) {
    if (!layer.visible) return false;
    if (!layer.group_id) return true;
    // The lookup uses a view without a visibility test, so it cannot call back into this function.
    auto folder = pb::layer_by_id(pb::SessionView{&layers, {}}, Json(*layer.group_id));
    // A group id that finds nothing, or finds a layer that is not a folder, does not hide the
    // layer.
    if (!folder || !folder->is_group) return true;
    return folder->visible;
}

TEST(Queries, LayerById) {
    // Two layers share id 3 and differ in visibility, which shows that the first match in list
    // order wins.
    pb::LayerList layers{make(1), make(3), make(3, {.visible = false})};
    pb::SessionView session{&layers, {}};
    struct Case {
        Json id;
        pb::LayerPtr expected;
    };
    // Whole numbers, equal floats and numeric text with spaces around it all name a layer. Other
    // text, null, arrays and ids not in the list give a null pointer.
    const Case cases[] = {
        {Json(3), layers[1]},   {Json("3"), layers[1]},    {Json(3.0), layers[1]},
        {Json(" 1 "), layers[0]}, {Json("x"), nullptr},    {Json(nullptr), nullptr},
        {Json::array({3}), nullptr}, {Json(9), nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(pb::layer_by_id(session, c.id), c.expected) << c.id.dump();
    // A default view has no list at all, and the lookup must cope with that.
    EXPECT_EQ(pb::layer_by_id(pb::SessionView{}, Json(1)), nullptr);
}

TEST(Queries, VisibilityFollowsTheFolder) {
    pb::LayerList layers{make(10, {.visible = false, .is_group = true}),
                         make(11, {.group_id = 10}),
                         make(12, {.visible = false}),
                         make(13, {.group_id = 99}),
                         make(14, {.group_id = 12}),
                         make(20, {.is_group = true}),
                         make(21, {.visible = false, .group_id = 20})};
    // The lambda holds layers by reference, so it sees the same list that the view points to.
    pb::SessionView session{&layers, [&](const pb::Layer& l) { return folder_aware(layers, l); }};
    struct Case {
        std::size_t index;
        bool visible;
    };
    // Index 1 is layer 11, hidden by its folder 10. Index 3 names group 99, which is not in the
    // list, and index 4 names layer 12, which is hidden but no folder, so both still show. Index 6
    // is hidden by its own flag inside the visible folder 20.
    const Case cases[] = {{1, false}, {2, false}, {3, true}, {4, true}, {6, false}};
    for (const auto& c : cases) EXPECT_EQ(pb::layer_is_visible(session, *layers[c.index]), c.visible) << c.index;

    auto on_plate = pb::layers_on_plate(session);
    // Folder 20 is visible too, yet folders are not counted, which leaves 13 and 14 in list order.
    ASSERT_EQ(on_plate.size(), 2u);
    EXPECT_EQ(on_plate[0]->object_id, 13);
    EXPECT_EQ(on_plate[1]->object_id, 14);

    // Without the session's test, the layer's own flag decides.
    pb::SessionView plain{&layers, {}};
    EXPECT_TRUE(pb::layer_is_visible(plain, *layers[1]));
    EXPECT_FALSE(pb::layer_is_visible(plain, *layers[2]));
    EXPECT_TRUE(pb::layers_on_plate(pb::SessionView{}).empty());
}

TEST(Queries, OperatorLayers) {
    struct Case {
        std::string purpose;
        bool expected;
    };
    // The purpose is compared exactly: "Cleanup" with a capital still counts as an operator layer.
    const Case cases[] = {{"cleanup", false}, {"user", true}, {"", true}, {"Cleanup", true}};
    for (const auto& c : cases) EXPECT_EQ(pb::is_operator_layer(*make(1, {.merge_purpose = c.purpose})), c.expected);
}

using tsy::testing::TempDir;

TEST(Queries, MaskBearingLayers) {
    TempDir clip;
    auto bound = make(1, {.masks_dir_str = "/somewhere"});
    auto tracked = make(2);
    auto untracked = make(3);
    auto cleanup = make(4, {.source = "merged", .merge_purpose = "cleanup"});
    // The folder has an alpha directory set and must still be left out, because groups do not bear
    // masks themselves.
    auto folder = make(5, {.alpha_dir = "/a", .is_group = true});
    pb::LayerList layers{bound, tracked, untracked, cleanup, folder};

    const fs::path masks = tsy::layer_masks::sam_layer_mask_dir(clip.path(), 2);
    fs::create_directories(masks);
    std::ofstream(masks / "layer_2.1001.png") << "png";
    // The stamp ties the directory to layer 2 by its id and its artifact_uid together.
    tsy::layer_artifacts::stamp_artifact_identity(masks, {2, tracked->artifact_uid}, "sam");

    // Without a clip root the masks on disk for layer 2 cannot be found, so just the layer with a
    // bound directory is returned.
    EXPECT_EQ(pb::mask_bearing_layers(layers), (pb::LayerList{bound}));
    EXPECT_EQ(pb::mask_bearing_layers(layers, {.clip_root = clip.path()}), (pb::LayerList{bound, tracked}));
    EXPECT_TRUE(pb::mask_bearing_layers({}).empty());
}

TEST(Queries, PromptArguments) {
    pb::Keyframe kf{.frame_index = 12,
                    .prompt = pb::PromptBlock({.points = {{0.1, 0.2}, {0.3, 0.4}},
                                               .labels = {1, 1},
                                               .box = std::vector<double>{0, 0, 1, 1},
                                               .box_level = "part"})};
    Json args = pb::build_keyframe_prompt_args(kf, 5);
    // Comparing the dumped text pins key order and number format as well as values. The box and
    // box_level set above do not appear in it.
    EXPECT_EQ(tsy::json::dumps(args),
              "{\"frame_index\": 12, \"obj_id\": 5, \"points\": [[0.1, 0.2], [0.3, 0.4]], \"point_labels\": [1, 1], "
              "\"clear_old_points\": true, \"texts\": []}");
    // Editing the arguments must not reach back into the keyframe's own prompt.
    args["points"].clear();
    args["texts"].push_back("x");
    EXPECT_EQ(kf.prompt.points.size(), 2u);
    EXPECT_TRUE(kf.prompt.texts.empty());

    pb::Keyframe masked{.frame_index = 1, .prompt = pb::PromptBlock({.texts = {"car"}, .mask_path = "/m/k.png"})};
    Json with_mask = pb::build_keyframe_prompt_args(masked, 2);
    EXPECT_EQ(with_mask["mask_path"], "/m/k.png");
    EXPECT_EQ(with_mask["texts"], Json::array({"car"}));
    // An empty path is treated like no path, so the key is absent rather than blank.
    pb::Keyframe empty_path{.frame_index = 1, .prompt = pb::PromptBlock({.mask_path = ""})};
    EXPECT_FALSE(pb::build_keyframe_prompt_args(empty_path, 2).contains("mask_path"));
}

TEST(Queries, PromptArgumentsTruncateUnevenPins) {
    // The capture has to exist before the call, or the warning would be missed.
    tsy::logging::LogCapture log;
    pb::Keyframe kf{.frame_index = 3,
                    .prompt = pb::PromptBlock({.points = {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}}, .labels = {1, 0}})};
    Json args = pb::build_keyframe_prompt_args(kf, 1);
    // Three points against two labels are cut to the shorter length, so the third point is dropped
    // and the labels stay paired with the first two.
    EXPECT_EQ(args["points"].size(), 2u);
    EXPECT_EQ(args["point_labels"], Json::array({1, 0}));
    EXPECT_EQ(log.messages("backend.promptbench"),
              (std::vector<std::string>{"Keyframe pins length mismatch: points=3 labels=2, truncating to 2"}));
}

}  // namespace queries_test
