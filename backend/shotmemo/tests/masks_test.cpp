/*
 * Checks how the code decides whether a clip has masks that matting can use. The evidence is
 * tested from the bottom up: first the manifest under the clip root, then the rule for which files
 * in a mask folder count as frames, and last the combined answer for a clip, which accepts a
 * fitting manifest, frames in the clip's own alpha/Hard, or a mask asset. Missing or malformed
 * evidence gives an empty object or false, not an exception.
 */
#include "backend/shotmemo/masks.h"

#include <gtest/gtest.h>

#include "backend/shotmemo/tests/support.h"

namespace masks_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using namespace tsy::shotmemo_testing;
namespace sm = tsy::shotmemo;

TEST(MaskManifest, ReadsOnlyAnObject) {
    TempDir tmp;
    const fs::path manifest = tmp / ".tessaly/mask_manifest.json";
    // Nothing has been written yet, so a missing file and a missing root both read as an empty
    // object, and callers can look up keys without a check of their own.
    EXPECT_EQ(sm::read_mask_manifest(tmp.str()), Json::object());
    EXPECT_EQ(sm::read_mask_manifest(std::nullopt), Json::object());
    struct Case {
        const char* content;
        bool ready;
    };
    // Just two source values make the masks ready, and they are compared exactly, so "Imported"
    // with a capital fails. An array that contains the right words and text that is not JSON count
    // as no manifest.
    const Case cases[] = {
        {R"({"source": "sam3_interactive", "mask_policy": "x"})", true},
        {R"({"source": "imported"})", true},
        {R"({"source": "Imported"})", false},
        {R"({"source": "painted"})", false},
        {R"({"mask_policy": "x"})", false},
        {R"(["source", "imported"])", false},
        {"{not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(manifest, c.content);
        EXPECT_EQ(sm::mask_sequence_is_vuro_vared_ready(tmp.str()), c.ready);
    }
    write_file(manifest, R"({"source": "imported", "mask_policy": "strict"})");
    EXPECT_EQ(sm::read_mask_manifest(tmp.str())["mask_policy"], "strict");
}

TEST(TrackMasks, CountsMaskFramesFlatOrInLayerFolders) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the mask folder
        bool expected;
    };
    // A mask frame is a PNG with a frame number before its ending, lying directly in the folder or
    // one level down in a layer folder. So layer_3/layer_3.1001.png counts, while
    // layer_2/layer_2.png lacks the number and layer_3/sub/layer_3.1001.png lies too deep.
    // Thumbnails, prompts and the _raw store do not count, even where a name has the right form.
    const Case cases[] = {
        {"staging only",
         {".thumbnails/layer_1.png", "prompts/layer_1.1001.png", "preview.png", "notes.1001.txt"},
         false},
        {"a frame in layer_3", {".thumbnails/layer_1.png", "layer_3/layer_3.1001.png"}, true},
        {"a frame in prompts", {"prompts/layer_3.1001.png"}, false},
        {"only the per-object store", {"_raw/obj_1/obj_1.1001.png"}, false},
        {"two levels below a layer folder", {"layer_3/sub/layer_3.1001.png"}, false},
        {"flat frame", {"layer_1.1001.png"}, true},
        {"capital ending", {"layer_2/layer_2.1001.PNG"}, true},
        {"no frame field", {"layer_2/layer_2.png"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each row, so a frame from one row cannot make a later one true.
        TempDir tmp;
        const fs::path masks = tmp / "alpha/Hard";
        fs::create_directories(masks);
        for (const auto& f : c.files) write_file(masks / f);
        EXPECT_EQ(sm::sam_masks_dir_has_track_masks(masks.string()), c.expected);
    }
    TempDir tmp;
    // A plain file, to show that a path that exists but is no folder gives false just like a
    // missing one.
    write_file(tmp / "file");
    EXPECT_FALSE(sm::sam_masks_dir_has_track_masks((tmp / "missing").string()));
    EXPECT_FALSE(sm::sam_masks_dir_has_track_masks((tmp / "file").string()));
    EXPECT_FALSE(sm::sam_masks_dir_has_track_masks(std::string()));
    EXPECT_FALSE(sm::sam_masks_dir_has_track_masks(std::nullopt));
}

TEST(ConsumableMasks, ManifestFolderThenAsset) {
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    write_frames(outside / "masks", 2);
    write_file(outside / "masks.mov");
    fs::create_directories(outside / "SAM/prompts");
    // The name has the form of a mask frame, but it lies in prompts, so the SAM folder has content
    // and still no mask to use.
    write_file(outside / "SAM/prompts/layer_1.1001.png");
    write_file(outside / "SAM/thumb.png");
    write_file(outside / "other/alpha/Hard/prompts/layer_1.1001.png");

    // One combination of manifest, own mask folder, mask asset and clip root, with the answer
    // expected for it.
    struct Case {
        const char* what;
        const char* manifest;   // nullptr: none
        bool clip_masks;        // a mask frame in the clip's own alpha/Hard
        std::optional<ClipAsset> asset;
        bool has_root;
        bool expected;
    };
    // An ordinary outside folder goes by the asset's frame count: a count of 0 gives false
    // although two frames lie there. Folders named SAM or alpha/Hard are judged by their content
    // instead, so a count of 7 does not help when they hold staging files only. A movie has to
    // exist on disk.
    const Case cases[] = {
        {"tracked manifest, empty folders", R"({"source": "sam3_interactive"})", false, std::nullopt, true, true},
        {"frames in the clip's mask folder", nullptr, true, std::nullopt, true, true},
        {"nothing", nullptr, false, std::nullopt, true, false},
        {"no root, no asset", nullptr, false, std::nullopt, false, false},
        {"outside sequence with frames", nullptr, false, ClipAsset((outside / "masks").string(), "sequence"), true, true},
        {"outside sequence counted empty", nullptr, false, ClipAsset((outside / "masks").string(), "other", 0), true, false},
        {"mask movie present", nullptr, false, ClipAsset((outside / "masks.mov").string(), "other"), true, true},
        {"mask movie gone", nullptr, false, ClipAsset((outside / "gone.mov").string(), "other"), true, false},
        {"a sam folder with staging only", nullptr, false, ClipAsset((outside / "SAM").string(), "sequence", 7), true,
         false},
        {"a sam folder given with a trailing separator", nullptr, false,
         ClipAsset((outside / "SAM").string() + "/", "sequence", 7), true, false},
        {"another clip's alpha/Hard with staging only", nullptr, false,
         ClipAsset((outside / "other/alpha/Hard").string(), "sequence", 7), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = tmp / "clip";
        // The root is rebuilt for every row, because a manifest or mask left behind would answer
        // for the rows after it. The outside folders are only read and can stay.
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.manifest) write_file(root / ".tessaly/mask_manifest.json", c.manifest);
        if (c.clip_masks) write_file(root / "alpha/Hard/layer_1/layer_1.1001.png");
        ClipEntry clip{.name = "c", .root_path = c.has_root ? root.string() : ""};
        clip.mask_asset = c.asset;
        EXPECT_EQ(sm::clip_has_consumable_matting_masks(clip), c.expected);
    }
    // The check also takes a type with neither a root nor a mask asset; it has to compile for it
    // and give false.
    struct Bare {};
    EXPECT_FALSE(sm::clip_has_consumable_matting_masks(Bare{}));
}

}  // namespace masks_test
