/*
 * Builds small clip folders on disk, runs wipe_sam_working_area on them, and compares the returned
 * count with what is left. The fixture holds only paths, so each test lays out its own files
 * before the call. One group of tests covers which names go and which stay, another the manifest's
 * source, and the rest the cases where links or permissions stop the wipe. Warnings are read
 * through a LogCapture that has to exist before the call it observes.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/passwrite/passwrite.h"
#include "backend/passwrite/tests/support.h"

namespace wipe_test {

namespace fs = std::filesystem;
namespace pw = tsy::passwrite;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using namespace tsy::passwrite_testing;

class Wipe : public ::testing::Test {
protected:
    TempDir tmp;
    // Members are initialised in declaration order, so tmp has to stay above root, and root above
    // the two paths built on it.
    fs::path root = tmp / "Shot_010";
    fs::path sam = root / "alpha/Hard";
    fs::path manifest = root / ".tessaly/mask_manifest.json";
};

TEST_F(Wipe, ResetsTheWorkingAreaAndKeepsEverythingElse) {
    write_frames(sam / "layer_1", 3);
    write_frames(sam / "layer_12", 1);
    write_file(sam / "_raw/obj_1/obj_1.0001.png");
    write_file(sam / "prompts/run/layer_1.png");
    write_file(sam / ".thumbnails/layer_1.png");
    write_file(sam / "_inflight/x.png");
    write_file(sam / "obj_3.0012.png");          // a loose object mask
    write_file(sam / "obj_4.0007.png.tmp");      // one being written
    write_file(sam / "obj_5.12.png");            // not the canonical spelling
    write_file(sam / "obj_6.0001.jpg");          // another extension
    write_file(sam / "layer_2");                 // a file named like a layer folder
    write_file(sam / "keep/layer_9.1001.png");   // a folder that is neither
    // The mixed case matters: the wipe lowercases the source before looking it up, and this
    // manifest is one of the nine removals counted below.
    write_file(manifest, R"({"source": "SAM3_Interactive"})");
    write_frames(root / "alpha/Soft/layer_1", 1);

    // layer_1, layer_12, _raw, prompts, .thumbnails, _inflight, two loose masks, the manifest.
    EXPECT_EQ(pw::wipe_sam_working_area(root), 9);
    EXPECT_TRUE(fs::is_directory(sam));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(sam)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"obj_5.12.png", "obj_6.0001.jpg", "layer_2", "keep"}));
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_TRUE(fs::exists(root / "alpha/Soft/layer_1"));
    // Folders are deleted with the clip's own trash as their trash root, so that folder exists
    // after the wipe.
    EXPECT_TRUE(fs::is_directory(root / ".tessaly/trash"));
    EXPECT_EQ(pw::wipe_sam_working_area(root), 0);  // nothing left to do
}

// The user's own folders whose names merely hold "layer_<n>" stay where they are, byte for
// byte, with what is in them; the program's layer folders beside them go.
TEST_F(Wipe, FoldersNamedLikeALayerStayTheUsers) {
    const std::pair<const char*, const char*> mine[] = {
        {"layer_1.bak/layer_1.1001.png", "backup frame"},
        {"layer_2_approved/layer_2.1001.png", "approved frame"},
        {"old_layer_1/notes.txt", "notes on the old pass"},
        {"layer_01/layer_01.1001.png", "a padded copy"},
        {"layer_1 copy/shot010.1005.jpg", "a reference still"},
        {"Layer_3/a.png", "other case"},
    };
    for (const auto& [rel, content] : mine) write_file(sam / rel, content);
    write_frames(sam / "layer_1", 2);
    write_frames(sam / "layer_2", 1);
    // The count is per folder, not per file: layer_1 with two frames and layer_2 with one give 2.
    EXPECT_EQ(pw::wipe_sam_working_area(root), 2);
    EXPECT_FALSE(fs::exists(sam / "layer_1"));
    EXPECT_FALSE(fs::exists(sam / "layer_2"));
    for (const auto& [rel, content] : mine) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(fs::is_regular_file(sam / rel));
        EXPECT_EQ(tsy::testing::read_file(sam / rel), content);
    }
}

TEST_F(Wipe, ManifestGoesOnlyForATrackedSource) {
    // The source is lowercased but not trimmed before the lookup, so "imported" matches while "
    // imported" with its leading space does not.
    const std::pair<const char*, bool> cases[] = {
        {R"({"source": "imported"})", true},
        {R"({"source": " imported"})", false},
        {R"({"source": "painted"})", false},
        {R"({"mask_policy": "x"})", false},
        {"{broken", false},
    };
    for (const auto& [content, removed] : cases) {
        SCOPED_TRACE(content);
        // Rewrites the manifest for each case, since the case before may have removed it.
        write_file(manifest, content);
        EXPECT_EQ(pw::wipe_sam_working_area(root), removed ? 1 : 0);  // no segmentation folder at all
        EXPECT_EQ(fs::exists(manifest), !removed);
    }
}

TEST_F(Wipe, NothingHappensBehindALink) {
    write_frames(tmp / "real/Hard/layer_1", 1);
    write_file(manifest, R"({"source": "imported"})");
    fs::create_directories(root);
    // Here the segmentation folder is an ordinary folder reached through a linked parent, so only
    // the check of the path between the clip and that folder can catch it.
    fs::create_directory_symlink(tmp / "real", root / "alpha");  // a linked alpha folder
    LogCapture capture;
    EXPECT_EQ(pw::wipe_sam_working_area(root), 0);
    EXPECT_EQ(capture.messages("backend.passwrite", Level::warning),
              std::vector<std::string>{"SAM working-area cleanup skipped: " + sam.string() +
                                       " is a link or sits behind one"});
    EXPECT_TRUE(fs::exists(tmp / "real/Hard/layer_1"));
    // This manifest names a tracked source and would go in a normal run; it stays because the link
    // check returns before the manifest step.
    EXPECT_TRUE(fs::exists(manifest));

    // Removes the link itself, not the folder it points to, so the second half can link one level
    // lower and reach the other link check.
    fs::remove(root / "alpha");
    fs::create_directories(root / "alpha");
    fs::create_directory_symlink(tmp / "real/Hard", sam);  // the segmentation folder itself
    EXPECT_EQ(pw::wipe_sam_working_area(root), 0);
    EXPECT_TRUE(fs::exists(tmp / "real/Hard/layer_1"));
}

TEST_F(Wipe, AFailedRemovalIsWarnedAndSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    write_frames(sam / "layer_1", 1);
    write_frames(sam / "layer_2", 1);
    fs::permissions(sam / "layer_2", fs::perms::owner_write, fs::perm_options::remove);
    // Unlinking or renaming an entry needs write permission on the folder that holds it, so both
    // layer folders are pinned whatever their own permissions are.
    fs::permissions(sam, fs::perms::owner_write, fs::perm_options::remove);  // nothing can leave the folder
    LogCapture capture;
    const auto removed = pw::wipe_sam_working_area(root);
    // Permissions come back before the first assertion, because a failing ASSERT leaves the test
    // at once and the temporary folder could then not be cleared.
    fs::permissions(sam, fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(sam / "layer_2", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(removed, 0);
    const auto lines = capture.messages("backend.passwrite", Level::warning);
    ASSERT_EQ(lines.size(), 2u);
    // Directory order is unspecified, so either layer may be warned about first and the text is
    // compared only up to "layer_".
    EXPECT_TRUE(lines[0].starts_with("SAM working-area cleanup failed for " + (sam / "layer_").string())) << lines[0];
}

}  // namespace wipe_test
