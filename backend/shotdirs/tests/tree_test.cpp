/*
 * Pins down the exact spelling of the paths that shotdirs builds, since they name folders and
 * files on disk. The relative builders are pure string functions, so one table of calls and
 * expected texts covers them. Separate tests check the refusals, down to the message text where it
 * is fixed. Only the in_service tests touch the disk, and they run in a fixture that gives each
 * test its own temporary root.
 */
#include "backend/shotdirs/tree.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace tree_test {

namespace fs = std::filesystem;
namespace sd = tsy::shotdirs;

// One table row. The call is held as a function so that it runs in the checking loop and not while
// the table is built, and `what` names the row when the comparison fails.
struct SubPathCase {
    const char* what;
    std::function<std::string()> make;
    const char* expected;
};

TEST(ShotdirsTree, RelativeSubPaths) {
    // The rows for sam, mematte and vuro_vared show that the folder comes from the engine registry
    // and can differ from the id. The "foo" row shows the fallback, where an id without a registry
    // row becomes the folder name itself. The rows with layer 0 guard against treating 0 as "no
    // layer".
    const SubPathCase cases[] = {
        {"alpha_subdir sam", [] { return sd::alpha_subdir("sam"); }, "alpha/Hard"},
        {"alpha_subdir mematte", [] { return sd::alpha_subdir("mematte"); }, "alpha/Soft"},
        {"alpha_subdir vuro_vared", [] { return sd::alpha_subdir("vuro_vared"); }, "alpha/Pre_Soft"},
        {"alpha_subdir ma2", [] { return sd::alpha_subdir("ma2"); }, "alpha/ma2"},
        {"alpha_subdir inverted", [] { return sd::alpha_subdir("inverted"); }, "alpha/inverted"},
        {"alpha_subdir unknown", [] { return sd::alpha_subdir("foo"); }, "alpha/foo"},
        {"alpha_layer_subdir mematte 2", [] { return sd::alpha_layer_subdir("mematte", 2); }, "alpha/Soft/layer_2"},
        {"alpha_layer_subdir ma2 1", [] { return sd::alpha_layer_subdir("ma2", 1); }, "alpha/ma2/layer_1"},
        {"alpha_layer_subdir text id", [] { return sd::alpha_layer_subdir("sam", tsy::Json("2")); }, "alpha/Hard/layer_2"},
        {"alpha_layer_subdir layer 10", [] { return sd::alpha_layer_subdir("sam", 10); }, "alpha/Hard/layer_10"},
        {"sam_subdir", [] { return sd::sam_subdir(); }, "alpha/Hard"},
        {"sam_raw_subdir", [] { return sd::sam_raw_subdir(); }, "alpha/Hard/_raw"},
        {"sam_preview_subdir", [] { return sd::sam_preview_subdir(); }, "alpha/Hard/.preview"},
        {"sam_thumbnails_subdir", [] { return sd::sam_thumbnails_subdir(); }, "alpha/Hard/.thumbnails"},
        {"hard_mask_cache_subdir", [] { return sd::hard_mask_cache_subdir(); }, "alpha/cache/hard"},
        {"sam3_subsets_subdir", [] { return sd::sam3_subsets_subdir(); }, "alpha/.sam3_subsets"},
        {"merge_staging none", [] { return sd::merge_staging_subdir(); }, "alpha/.merge_staging"},
        {"merge_staging empty", [] { return sd::merge_staging_subdir(""); }, "alpha/.merge_staging"},
        {"merge_staging token", [] { return sd::merge_staging_subdir("m1a2"); }, "alpha/.merge_staging/m1a2"},
        {"review none", [] { return sd::review_subdir(); }, "review"},
        {"review 0", [] { return sd::review_subdir(0); }, "review/layer_0"},
        {"edge_extend none", [] { return sd::edge_extend_subdir(); }, "edge_extend"},
        {"edge_extend 3", [] { return sd::edge_extend_subdir(3); }, "edge_extend/layer_3"},
        {"inputs_subdir", [] { return sd::inputs_subdir(); }, "source"},
        {"input_subdir", [] { return sd::input_subdir("plate_2"); }, "source/plate_2"},
        {"input_frames_subdir", [] { return sd::input_frames_subdir("plate_2"); }, "source/plate_2/frames"},
        {"input_proxy_subdir", [] { return sd::input_proxy_subdir("plate_2"); }, "source/plate_2/proxy"},
        {"frames_subdir", [] { return sd::frames_subdir(); }, "source/plate_1/frames"},
        {"proxy_subdir", [] { return sd::proxy_subdir(); }, "source/plate_1/proxy"},
        {"original_subdir", [] { return sd::original_subdir(); }, "source/original"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row; an
    // exception from a builder would still end the test.
    for (const auto& c : cases) EXPECT_EQ(c.make(), c.expected) << c.what;
}

// The asserts in tree.cpp compare only the prefix with SERVICE; here the full text is fixed,
// including SERVICE and TRASH, whose values are taken from other headers.
TEST(ShotdirsTree, ServiceNamesLieInTheServiceFolder) {
    EXPECT_EQ(sd::SERVICE, ".tessaly");
    EXPECT_EQ(sd::CACHE, ".tessaly/cache");
    EXPECT_EQ(sd::VIDEO_METADATA_FILE, ".tessaly/video_metadata.json");
    EXPECT_EQ(sd::MASK_MANIFEST_FILE, ".tessaly/mask_manifest.json");
    EXPECT_EQ(sd::EXPORT_VERSIONS_FILE, ".tessaly/export_versions.json");
    EXPECT_EQ(sd::NUKE_EXPORTS_FILE, ".tessaly/nuke_exports.json");
    EXPECT_EQ(sd::TRASH, ".tessaly/trash");
    EXPECT_EQ(sd::cache_dir("/p"), fs::path("/p/.tessaly/cache"));
    EXPECT_EQ(sd::trimap_flow_dir("/p"), fs::path("/p/.tessaly/cache/trimap_dis"));
    EXPECT_EQ(sd::smooth_flow_dir("/p"), fs::path("/p/.tessaly/cache/smooth_dis"));
}

// Tokens and input ids become one folder of the tree; anything that could name another
// folder is refused before it is joined.
TEST(ShotdirsTree, OneComponentNamesRefuseWhatCouldLeaveTheirFolder) {
    // The length 7 is needed for the last entry: built from the literal alone, the string would
    // stop at the NUL and become "plate", a valid name that is not refused. The empty string is
    // left out because merge_staging_subdir takes it as "no token" and does not throw.
    const std::string bad[] = {"..", ".", "a/b", "a\\b", "/abs", "../plate_1", "C:x",
                               std::string("plate\0x", 7)};
    // The frames and proxy builders have no check of their own; they are listed to prove that they
    // still go through input_subdir.
    for (const auto& token : bad) {
        EXPECT_THROW(sd::merge_staging_subdir(token), tsy::ValueError) << token;
        EXPECT_THROW(sd::input_subdir(token), tsy::ValueError) << token;
        EXPECT_THROW(sd::input_frames_subdir(token), tsy::ValueError) << token;
        EXPECT_THROW(sd::input_proxy_subdir(token), tsy::ValueError) << token;
    }
    // "../x" is reported for its separator, not for its dots: the separator test comes first, and
    // the dot test matches only a value that is exactly "." or "..".
    try {
        sd::input_subdir("../x");
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "input id must be a single folder name, without separators: '../x'");
    }
    // Leading dots alone are no reason to refuse: "..x" is an ordinary folder name and cannot
    // climb to the parent.
    EXPECT_EQ(sd::merge_staging_subdir("..x"), "alpha/.merge_staging/..x");
}

// Counterpart of the "text id" row above, where the text "2" converts and gives layer_2.
TEST(ShotdirsTree, AlphaLayerSubdirRefusesAnIdThatIsNoInteger) {
    EXPECT_THROW(sd::alpha_layer_subdir("sam", tsy::Json("two")), tsy::ValueError);
}

// The segmentation folder is two parts deep, so two parts are taken off the end. A trailing slash
// must not count as a part, and the root "/" is kept but not counted, which is why "/alpha/Hard"
// gives "/" while "/Hard" is too short.
TEST(ShotdirsTree, ClipRootOfSamDir) {
    EXPECT_EQ(sd::clip_root_of_sam_dir("/p/alpha/Hard"), fs::path("/p"));
    EXPECT_EQ(sd::clip_root_of_sam_dir("/p/alpha/Hard/"), fs::path("/p"));
    EXPECT_EQ(sd::clip_root_of_sam_dir("/alpha/Hard"), fs::path("/"));
    EXPECT_EQ(sd::clip_root_of_sam_dir("alpha/Hard"), fs::path("."));
    EXPECT_EQ(sd::clip_root_of_sam_dir("x/y/alpha/Hard"), fs::path("x/y"));
    EXPECT_THROW(sd::clip_root_of_sam_dir("Hard"), tsy::IndexError);
    EXPECT_THROW(sd::clip_root_of_sam_dir("/Hard"), tsy::IndexError);
}

TEST(ShotdirsTree, MematteViewDirTakesKeptPicturesOnly) {
    // Looping over the array itself means a kind added to it is tested without a change here.
    for (auto kind : sd::MEMATTE_KEPT_PICTURES) {
        EXPECT_EQ(sd::mematte_view_dir("/p/alpha/Soft/layer_1", kind),
                  fs::path("/p/alpha/Soft/layer_1") / std::string(kind));
    }
    try {
        // "smoothed" is a near miss: it is listed among the pictures a MEMatte run writes, but not
        // among the kept ones.
        sd::mematte_view_dir("/p/alpha/Soft/layer_1", "smoothed");
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "unknown MEMatte picture 'smoothed'");
    }
}

// Gives each test an existing, empty root folder. The process id and the test name in its path
// keep parallel runs and the tests of this fixture apart.
class ShotdirsInService : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("tsy_shotdirs_service_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run can leave its folder behind and process ids are reused, so old content is
        // removed before the tests check what exists.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(ShotdirsInService, ReadingCreatesNothingWritingMakesOnlyTheServiceFolder) {
    const fs::path expected = root_ / ".tessaly" / "video_metadata.json";
    EXPECT_EQ(sd::in_service(root_, sd::VIDEO_METADATA_FILE), expected);
    EXPECT_FALSE(fs::exists(root_ / ".tessaly"));

    EXPECT_EQ(sd::in_service(root_, sd::CACHE, {.make = true}), root_ / ".tessaly" / "cache");
    EXPECT_TRUE(fs::is_directory(root_ / ".tessaly"));
    // Only the service folder is made, not the path that is returned; whoever writes into the
    // cache has to create that folder.
    EXPECT_FALSE(fs::exists(root_ / ".tessaly" / "cache"));
    // A second writer accepts the folder the first one made.
    EXPECT_EQ(sd::in_service(root_, sd::VIDEO_METADATA_FILE, {.make = true}), expected);
}

TEST_F(ShotdirsInService, MakeFailsForAMissingRootAndNeverMakesIt) {
    const fs::path gone = root_ / "gone";
    EXPECT_THROW(sd::in_service(gone, sd::TRASH, {.make = true}), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(gone));
    // Without make the path is only joined, so a missing root is no error.
    EXPECT_EQ(sd::in_service(gone, sd::TRASH), gone / ".tessaly" / "trash");
}

}  // namespace tree_test
