/*
 * Runs the project scan on real folders built in a temporary directory and checks what it refuses,
 * what it returns and what it leaves on disk. The tests write their projects with the shared
 * helpers, then compare the returned clips, the remaining files or the captured log lines. Two
 * tests plant the same stale journal, so that one shows recovery happening for a project with a
 * clip and the other shows it staying away when there is none.
 */
#include "backend/shotmemo/scan.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/shotmemo/tests/support.h"

namespace scan_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::shotmemo::Shotmemo;
using namespace tsy::shotmemo_testing;
namespace sm = tsy::shotmemo;

// A journal that a dead run left open: its backup replaces the half-written folder.
void leave_stale_transaction(const fs::path& root) {
    // The two folders hold different file names, so old.png under the live path can only have come
    // from the backup.
    write_file(root / "alpha/Soft/layer_1/half.png");
    write_file(root / ".tessaly/txn_backup/layer_1/old.png");
    write_file(root / ".tessaly/matte_transactions/t1.json",
               R"({"pid": 0, "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/txn_backup/layer_1"}]})");
}

TEST(ProjectScan, RefusesAFolderWithoutAProjectFile) {
    TempDir tmp;
    for (const fs::path& folder : {tmp.path(), tmp / "missing"}) {
        try {
            sm::scan_project_clips(folder.string());
            ADD_FAILURE() << "scanned " << folder;
        } catch (const tsy::ClipScanError& e) {
            EXPECT_EQ(std::string(e.what()), "Not a Tessaly project (no project file): " + folder.string());
        }
    }
}

TEST(ProjectScan, ProjectWithoutAClipIsEmptyAndRecoversNothing) {
    TempDir tmp;
    write_project(tmp.path(), Json{{"version", 2}});
    leave_stale_transaction(tmp.path());
    tsy::logging::LogCapture capture;
    EXPECT_TRUE(sm::scan_project_clips(tmp.str()).empty());
    // The journal is still there, which shows that the scan left before any recovery.
    EXPECT_TRUE(fs::exists(tmp / ".tessaly/matte_transactions/t1.json"));
    EXPECT_TRUE(capture.contains("Scanned project " + tmp.str() + ": no clip"));
}

TEST(ProjectScan, MakesTheRecordAfterRecoveringStaleTransactions) {
    TempDir tmp;
    const fs::path root = tmp / "Shot_010";
    write_clip(root, Json{{"source", {{"type", "sequence"}}}});
    write_frames(root / "source/plate_1/frames", 2);
    leave_stale_transaction(root);
    tsy::logging::LogCapture capture;
    // The trailing slash is deliberate: the clip name must still be "Shot_010", while root_path
    // keeps the slash as given.
    auto clips = sm::scan_project_clips(root.string() + "/");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].name, "Shot_010");
    EXPECT_EQ(clips[0].root_path, root.string() + "/");
    EXPECT_EQ(clips[0].state, Shotmemo::RAW);
    EXPECT_EQ(clips[0].input_asset->frame_count, 2);
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/t1.json"));
    EXPECT_TRUE(fs::exists(root / "alpha/Soft/layer_1/old.png"));
    EXPECT_TRUE(capture.contains("Scanned project " + root.string() + "/: 1 clip"));
}

TEST(ProjectScan, ARefusedClipIsNotOffered) {
    TempDir tmp;
    write_clip(tmp.path(), Json{{"source", {{"type", "video"}}}});
    // A project with a clip block but no media gives an empty list, not an exception.
    EXPECT_TRUE(sm::scan_project_clips(tmp.str()).empty());
}

}  // namespace scan_test
