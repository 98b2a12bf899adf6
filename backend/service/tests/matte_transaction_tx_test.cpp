// The matte-regeneration transaction: snapshot, commit, rollback and the recovery of a run
// that died before settling.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/matte_transaction.h"
#include "backend/service/runrouter.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace matte_transaction_tx_test {

namespace mt = tsy::matte_transaction;
using Tx = mt::MatteRegenerateTransaction;

// Holds a small clip with old outputs and a picture of them, against which the tests compare the
// tree after a rollback, a commit or a recovery.
class Transaction : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path();
        // The length is given because the content has a zero byte in the middle: 4 bytes, the zero
        // and 4 more make 9. Without it the string would end at the zero and the byte-for-byte
        // check would prove less.
        write_file(root / "alpha/Soft/layer_1/layer_1.1001.png", std::string("\x89PNG\0old1", 9));
        write_file(root / "alpha/Soft/layer_1/layer_1.1002.png", "old2");
        write_file(root / "alpha/Soft/layer_1/layer_1.1003.png", "old3");
        // Frame 1002 also exists in a subfolder with another extension, so restoring that frame
        // has to look below the top folder.
        write_file(root / "alpha/Soft/layer_1/sub/layer_1.1002.exr", "oldexr");
        write_file(root / "alpha/Soft/layer_1/marker.json", "{}");
        write_file(root / "review/layer_1/.review_fix/f.1002.png", "review");
        // Taken last, once the old files are in place. It covers alpha alone, so the review file
        // is checked separately by reading it.
        before = tree_of(root / "alpha");
    }
    // What a regenerate writes: changed, added and removed frames, inside and outside 1002.
    void run_writes() {
        write_file(root / "alpha/Soft/layer_1/layer_1.1001.png", "new1");
        write_file(root / "alpha/Soft/layer_1/layer_1.1002.png", "new2");
        fs::remove(root / "alpha/Soft/layer_1/sub/layer_1.1002.exr");
        // A new file in an old folder: putting old files back is not enough to undo it, it has to
        // be deleted.
        write_file(root / "alpha/Soft/layer_1/extra.1002.png", "stray");
        write_file(root / "alpha/Soft/layer_2/layer_2.1002.png", "brand new");
        write_file(root / "review/layer_1/.review_fix/f.1002.png", "new review");
    }

    TempDir tmp;
    fs::path root;
    std::map<std::string, std::string> before;
};

TEST_F(Transaction, RollbackPutsEveryOutputBackByteForByte) {
    // The second output does not exist yet and is written with a trailing slash; both are
    // accepted. The review folder is protected through the options instead of the output list.
    Tx tx(root, {"alpha/Soft/layer_1", "alpha/Soft/layer_2/"}, "job", {.folders = std::vector<std::string>{"review"}});
    tx.begin();
    // The journal is on disk before the run writes anything, which is what a later recovery relies
    // on.
    EXPECT_EQ(journal_count(root), 1u);
    run_writes();
    tx.rollback();
    EXPECT_EQ(tx.state(), Tx::State::ROLLED_BACK);
    // Comparing whole maps catches changed, missing and leftover files at once.
    EXPECT_EQ(tree_of(root / "alpha"), before);
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_2"));  // it did not exist before the run
    EXPECT_EQ(read_file(root / "review/layer_1/.review_fix/f.1002.png"), "review");
    EXPECT_EQ(journal_count(root), 0u);
    // The folder itself stays, since asking whether a missing path is empty would throw. Journal
    // and snapshot are both gone from it.
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
}

TEST_F(Transaction, CommitKeepsTheRunsOutputsAndLeavesNothingBehind) {
    Tx tx(root, {"alpha/Soft/layer_1"}, "job");
    tx.begin();
    run_writes();
    // Taken before the commit, to show that committing changes none of the outputs.
    const auto written = tree_of(root / "alpha");
    tx.commit();
    EXPECT_EQ(tx.state(), Tx::State::COMMITTED);
    EXPECT_EQ(tree_of(root / "alpha"), written);
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
    // Once committed there is nothing left to restore from, so a late rollback is refused with an
    // exception.
    EXPECT_THROW(tx.rollback(), std::logic_error);
}

// The range includes both ends, so {1, 1} is one frame: 1001 + 1 = 1002.
TEST_F(Transaction, AFrameRangeLimitsWhatIsRestored) {
    // Array index 1 is disk frame 1002 with the clip starting at 1001.
    Tx tx(root, {"alpha/Soft/layer_1", "review/layer_1"}, "brush", {.frames = mt::FrameRange{1, 1}, .start_frame = 1001});
    tx.begin();
    run_writes();
    tx.rollback();
    EXPECT_EQ(read_file(root / "alpha/Soft/layer_1/layer_1.1002.png"), "old2");
    EXPECT_EQ(read_file(root / "alpha/Soft/layer_1/sub/layer_1.1002.exr"), "oldexr");
    EXPECT_EQ(read_file(root / "review/layer_1/.review_fix/f.1002.png"), "review");
    // A file that the run added within the range is removed, even though its name does not follow
    // the layer's.
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_1/extra.1002.png"));
    // Outside the range the run's frame stands.
    EXPECT_EQ(read_file(root / "alpha/Soft/layer_1/layer_1.1001.png"), "new1");
}

TEST_F(Transaction, ARunThatDiedIsRolledBackByTheNextRecovery) {
    {
        // Indices 0 to 2 give disk frames 1001 to 1003, so all the old frames of the layer are
        // inside the range.
        Tx tx(root, {"alpha/Soft/layer_1"}, "job", {.frames = mt::FrameRange{0, 2}, .start_frame = 1001});
        tx.begin();
        run_writes();
        // While its run goes on, no recovery touches it, whatever the options.
        const auto live = mt::recover_stale_transactions(root);
        // Passed over and reported by its id, so the caller can tell a running job from one that
        // was settled.
        EXPECT_EQ(live.left_live, std::vector<std::string>{tx.journal_id()});
        EXPECT_TRUE(live.rolled_back.empty());
        EXPECT_EQ(read_file(root / "alpha/Soft/layer_1/layer_1.1001.png"), "new1");
    }  // the run ends without settling, as after a crash of its job
    // The object went out of scope without restoring anything, so the journal was still there for
    // this call to roll back.
    const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_EQ(result.rolled_back.size(), 1u);
    auto restored = tree_of(root / "alpha");
    restored.erase("Soft/layer_2/layer_2.1002.png");  // not a named output
    EXPECT_EQ(restored, before);
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
}

TEST_F(Transaction, RecoveryDropsSnapshotsOfRunsThatNeverStartedOrCommitted) {
    // If journal "a" were wrongly rolled back, this stale copy would appear in the layer's folder
    // and the comparison below would fail.
    write_file(root / ".tessaly/matte_transactions/a.snap/0/x.png", "stale copy");
    write_file(root / ".tessaly/matte_transactions/a.json",
               R"({"pid": 0, "owner": "gone", "state": "snapshot", "snapshot": ".tessaly/matte_transactions/a.snap",
                   "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/matte_transactions/a.snap/0"}]})");
    // This journal names the live alpha folder as its snapshot, so deleting whatever the field
    // says would wipe the outputs.
    write_file(root / ".tessaly/matte_transactions/b.json",
               R"({"pid": 0, "state": "committed", "snapshot": "alpha", "backups": []})");
    const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    // The ids are the journals' file names without their extension.
    EXPECT_EQ(result.discarded, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(result.rolled_back.empty());
    EXPECT_EQ(tree_of(root / "alpha"), before);  // untouched; a snapshot outside the journals is never removed
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
}


// The first entry has files but no frames, and the second has a plain string where a list belongs.
// Neither may be read as "no old files existed", which would delete live frames.
TEST_F(Transaction, RecoveryOfAMangledFrameBackupPutsNothingBackAndEndsTheJournal) {
    // Frame-limited entries whose "frames" or "files" went missing or changed type on disk.
    write_file(root / ".tessaly/matte_transactions/m.json",
               R"({"pid": 0, "state": "open", "snapshot": ".tessaly/matte_transactions/m.snap", "backups": [
                   {"live": "alpha/Soft/layer_1", "backup": ".tessaly/matte_transactions/m.snap/0", "files": []},
                   {"live": "alpha/Soft/layer_1", "backup": ".tessaly/matte_transactions/m.snap/1",
                    "frames": [1001, 1003], "files": "layer_1.1002.png"}]})");
    const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    // It is reported as rolled back although no file changed, so the journal is not met again by
    // the next recovery.
    EXPECT_EQ(result.rolled_back, std::vector<std::string>{"m"});
    EXPECT_EQ(tree_of(root / "alpha"), before);
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
}
TEST_F(Transaction, OutputsThatCouldLeaveTheClipAreRefused) {
    TempDir elsewhere;
    // The path through this link has no ".." in it, so its text looks harmless; the link has to be
    // followed to see that it leads out of the clip.
    fs::create_symlink(elsewhere.path(), root / "alpha/link");
    // Both "." and "" mean the clip's root itself, which would take in the journals. The service
    // folder is refused too, above and below the journal folder.
    const std::vector<std::string> refused = {
        "../x", "alpha/../../x", (tmp.path().parent_path() / "x").string(), ".", "", "alpha/link/layer_1",
        ".tessaly/matte_transactions", ".tessaly", ".tessaly/matte_transactions/a.snap"};
    for (const std::string& rel : refused) {
        SCOPED_TRACE(rel);
        EXPECT_THROW(Tx(root, {rel}, "job"), tsy::ValueError);
        // The output here is a good one, so the exception can come just from the extra folder.
        EXPECT_THROW(Tx(root, {"alpha"}, "job", {.folders = std::vector<std::string>{rel}}), tsy::ValueError);
    }
    // The id becomes a file name in the journal folder, so it has to be a single plain path part.
    for (const char* id : {"a/b", "..", "", "a\\b"}) EXPECT_THROW(Tx(root, {"alpha"}, id), tsy::ValueError) << id;
    // Absolute paths inside the root, and repeats, are taken as their clip-relative form once.
    Tx ok(root, {(root / "alpha/Soft").string(), "alpha//Soft/./"}, "job", {.folders = std::vector<std::string>{"alpha/Soft"}});
    EXPECT_EQ(ok.outputs(), std::vector<std::string>{"alpha/Soft"});
}

TEST_F(Transaction, PreviousTrackOutputsAreTheLayersMaskFolders) {
    // Layer 2 is the one number that is both in the session and has a folder: layers 1 and 0 have
    // no folder, and layer 9 is not in the session.
    fs::create_directories(root / "alpha/Hard/layer_2");
    fs::create_directories(root / "alpha/Hard/layer_9");
    const auto session = make_session({1, 2, 0});
    EXPECT_EQ(tsy::service::previous_track_outputs(root, &session), std::vector<std::string>{"alpha/Hard/layer_2"});
    // Without a session no layer is known, so the list is empty even though mask folders exist.
    EXPECT_TRUE(tsy::service::previous_track_outputs(root, nullptr).empty());
}

}  // namespace matte_transaction_tx_test
}  // namespace svc_test
