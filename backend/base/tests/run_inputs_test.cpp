// What a per-layer matting run learns of its inputs before it reads a mask: whether a
// folder holds masks, the layer's own result of another engine, the folder whose mask ages
// count, the hint options, the layer folders it prepares, a frame's size from its header,
// and the clip I/O's publication.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"

namespace run_inputs_test {

namespace fs = std::filesystem;
namespace la = tsy::layer_artifacts;
namespace lm = tsy::layer_masks;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(MaskFolders, AFolderHoldsMasksWhenOneOfItsFilesIsANumberedPng) {
    struct Case {
        std::string what;
        std::vector<std::string> files;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"numbered", {"matte.1001.png"}, true},
        {"upper case", {"matte.1001.PNG"}, true},
        {"no number", {"matte.png"}, false},
        {"hidden", {".matte.1001.png"}, false},
        {"another format", {"matte.1001.exr"}, false},
        {"only in a subfolder", {"sub/matte.1001.png"}, false},
    };
    for (const Case& c : cases) {
        TempDir tmp("tsy-mask-pngs");
        fs::create_directories(tmp / "masks");
        // The content is no real PNG, so a folder counts by its file names, without any image
        // being decoded.
        for (const auto& f : c.files) write_file(tmp / "masks" / f, "x");
        EXPECT_EQ(lm::dir_has_mask_pngs(tmp / "masks"), c.holds) << c.what;
    }
    // A missing folder answers false instead of throwing.
    EXPECT_FALSE(lm::dir_has_mask_pngs("/no/such/folder"));
}

// Each step removes one reason for finding nothing: first the folder is missing, then it has no
// stamp, then the stamp names another owner. Only a stamp that agrees on both layer and engine
// yields the folder.
TEST(MaskFolders, OwnedResultIsTheFolderStampedForThisLayerAndEngine) {
    TempDir tmp("tsy-owned");
    const la::ArtifactOwner layer{3, "uid-3"};
    EXPECT_EQ(lm::owned_engine_result(tmp.path(), layer, "vuro_vared"), std::nullopt) << "no alpha folder";
    fs::create_directories(tmp / "alpha/Pre_Soft/layer_3");
    EXPECT_EQ(lm::owned_engine_result(tmp.path(), layer, "vuro_vared"), std::nullopt) << "not stamped";
    // The object id is the same and only the uid differs, so a folder left by an earlier layer
    // with a reused number is not taken for this one's.
    la::stamp_artifact_identity(tmp / "alpha/Pre_Soft/layer_3", {3, "uid-old"}, "vuro_vared");
    EXPECT_EQ(lm::owned_engine_result(tmp.path(), layer, "vuro_vared"), std::nullopt) << "another layer's";
    // Stamping again replaces the earlier owner.
    la::stamp_artifact_identity(tmp / "alpha/Pre_Soft/layer_3", layer, "vuro_vared");
    EXPECT_EQ(lm::owned_engine_result(tmp.path(), layer, "vuro_vared"), tmp / "alpha/Pre_Soft/layer_3");
    EXPECT_EQ(lm::owned_engine_result(tmp.path(), layer, "mematte"), std::nullopt) << "another engine's";
}

TEST(MaskFolders, MaskAgesComeFromWhereTheLayersMasksLie) {
    TempDir tmp("tsy-age");
    // The default path is returned even though no such folder exists, so a caller cannot take the
    // result as proof that there are masks.
    EXPECT_EQ(lm::mask_age_dir(tmp.path(), {.object_id = 2}), tmp / "alpha/Hard/layer_2") << "not made yet";
    fs::create_directories(tmp / "bound");
    // A relative masks folder is resolved against the clip's root and takes the place of the
    // default one.
    EXPECT_EQ(lm::mask_age_dir(tmp.path(), {.object_id = 2, .masks_dir_str = "bound"}), tmp / "bound");
}

TEST(HintOptions, TheHintFollowsTheBandUnlessSwitchedOff) {
    struct Case {
        std::optional<Json> setting;
        bool on;
        bool hint;
    };
    // No setting and null both mean off, while an object switches the band on unless it says
    // otherwise. The hint follows the band: it can be turned off alone, but asking for it with the
    // band off has no effect.
    const std::vector<Case> cases = {
        {std::nullopt, false, false},
        {Json(nullptr), false, false},
        {Json(true), true, true},
        {Json{{"hint_scale", 3}}, true, true},
        {Json{{"hint", false}}, true, false},
        {Json{{"on", false}, {"hint", true}}, false, false},
    };
    for (const Case& c : cases) {
        const Json options = tsy::adaptive_trimap::normalize_options(c.setting);
        EXPECT_EQ(options["on"], c.on) << (c.setting ? c.setting->dump() : "none");
        EXPECT_EQ(options["hint"], c.hint) << (c.setting ? c.setting->dump() : "none");
    }
    EXPECT_EQ(tsy::adaptive_trimap::normalize_options(Json{{"max_px", 9}})["max_px"], 9);
    // A setting of an unsupported kind, here a string, is an error and is not read as off.
    EXPECT_THROW(tsy::adaptive_trimap::normalize_options(Json("wide")), tsy::TypeError);
    EXPECT_TRUE(tsy::adaptive_trimap::takes_hint("mematte"));
    EXPECT_FALSE(tsy::adaptive_trimap::takes_hint(tsy::adaptive_trimap::HINT_ENGINE));
}

TEST(LayerFolders, APreparedFolderIsTheLayersAndKeepsItsFiles) {
    TempDir tmp("tsy-prepare");
    const fs::path folder = tmp / "alpha/Soft/layer_4";
    la::prepare_layer_artifact_dir(folder, {4, "uid-4"}, "mematte");
    EXPECT_TRUE(la::artifact_identity_matches(folder, {4, "uid-4"}, "mematte"));
    write_file(folder / "layer_4.1001.png", "kept");
    // The same folder is prepared for a new uid: the stamp changes hands, but the frame already in
    // it stays. Preparing therefore does not clear out old results.
    la::prepare_layer_artifact_dir(folder, {4, "uid-new"}, "mematte");
    EXPECT_TRUE(la::artifact_identity_matches(folder, {4, "uid-new"}, "mematte"));
    EXPECT_EQ(tsy::testing::read_file(folder / "layer_4.1001.png"), "kept");
    // A plain file stands where a parent folder is needed, so the directories cannot be created
    // and the filesystem error reaches the caller.
    write_file(tmp / "a_file", "x");
    EXPECT_THROW(la::prepare_layer_artifact_dir(tmp / "a_file/layer_1", {1, "u"}, "mematte"), fs::filesystem_error);
}

TEST(FrameSize, APngTellsItsSizeFromItsHeader) {
    TempDir tmp("tsy-probe");
    // OpenCV takes rows before columns, so the image is 6 high and 8 wide, and the expected pair
    // {6, 8} is height first.
    ASSERT_TRUE(cv::imwrite((tmp / "f.png").string(), cv::Mat::zeros(6, 8, CV_16UC1)));
    ASSERT_TRUE(cv::imwrite((tmp / "f.jpg").string(), cv::Mat::zeros(6, 8, CV_8UC3)));
    // Twenty bytes cover the PNG signature (8), the chunk's length and type (8) and the width (4),
    // but end just before the height, so no size can be told.
    write_file(tmp / "short.png", tsy::testing::read_file(tmp / "f.png").substr(0, 20));
    struct Case {
        std::string file;
        std::optional<std::pair<int, int>> size;
    };
    // Another format, a truncated header and a missing file all give no size rather than an error.
    for (const Case& c : {Case{"f.png", std::pair{6, 8}}, Case{"f.jpg", std::nullopt}, Case{"short.png", std::nullopt},
                          Case{"missing.png", std::nullopt}})
        EXPECT_EQ(tsy::frame_io::probe_image_size((tmp / c.file).string()), c.size) << c.file;
}

TEST(ClipIO, TheScopeCarriesThePublicationItWasOpenedWith) {
    TempDir tmp("tsy-publication");
    tsy::edit_history::EditLine line;
    const tsy::net_localize::Publication publication{.publication_lease = line.begin_edit(),
                                                     .seed_frames = std::vector<std::int64_t>{3},
                                                     .seed_folders = {"layer_1", "layer_1/trimap"}};
    auto io = tsy::net_localize::localized_clip_io(tmp.path(), publication);
    ASSERT_TRUE(io->publication());
    EXPECT_EQ(io->publication()->publication_lease, publication.publication_lease);
    EXPECT_EQ(io->publication()->seed_folders, publication.seed_folders);
    // Without a publication the clip I/O still opens and reports none, so callers have to test for
    // it before use.
    EXPECT_EQ(tsy::net_localize::localized_clip_io(tmp.path(), std::nullopt)->publication(), std::nullopt);
}

TEST(ProgressBars, ABarMayOpenWithAFrameTotal) {
    tsy::progress::ProgressContext ctx;
    std::vector<tsy::progress::ProgressReport> reports;
    ctx.on_progress = [&](const tsy::progress::ProgressReport& r) { reports.push_back(r); };
    // The bar's own total, 924, and its frame total, 42, are separate counts.
    auto bar = ctx.bar(924, {.frame_total = 42});
    EXPECT_EQ(bar->frame_total(), 42);
    // This update passes the current frame alone; the 42 in the report comes from what the bar was
    // opened with.
    bar->set_in_section(12, {.frame_current = 1});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().frame_total, 42);
    // The frame total belongs to the bar, not to the context: a second bar from the same context
    // starts without one.
    EXPECT_EQ(ctx.bar(10)->frame_total(), std::nullopt);
}

}  // namespace run_inputs_test
