#include "backend/base/mattes/matte_transaction.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/power_cut.h"
#include "backend/base/tests/support.h"

namespace matte_transaction_test {

namespace fs = std::filesystem;
namespace mt = tsy::matte_transaction;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(MatteTransaction, RollsBackStaleJournalsAndLeavesLiveOnes) {
    TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "alpha/Soft/layer_1/half.png", "half");
    write_file(root / ".tessaly/backup/layer_1/old.png", "old");
    write_file(root / ".tessaly/matte_transactions/dead.json",
               R"({"pid": 0, "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/backup/layer_1"},
                                        {"live": "../outside", "backup": ".tessaly/backup/layer_1"}]})");
    write_file(root / ".tessaly/matte_transactions/mine.json",
               R"({"pid": )" + std::to_string(::getpid()) + R"(, "backups": []})");
    write_file(root / ".tessaly/matte_transactions/broken.json", "{oops");

    auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_EQ(result.rolled_back, std::vector<std::string>{"dead"});
    EXPECT_EQ(result.left_live, std::vector<std::string>{"mine"});
    EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_1/old.png"), "old");
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_1/half.png"));
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/dead.json"));
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/broken.json"));
    EXPECT_TRUE(fs::exists(root / ".tessaly/matte_transactions/mine.json"));

    EXPECT_EQ(mt::recover_stale_transactions(root).rolled_back, std::vector<std::string>{"mine"});
    EXPECT_TRUE(mt::recover_stale_transactions(tmp / "missing").rolled_back.empty());
}

// The journals a scan settled (rolled back, dropped as unreadable or as nothing to put
// back) stay gone through a power cut after the scan: one back would be settled again,
// over outputs written since.
TEST(MatteTransaction, JournalsASettlementRemovedStayGoneThroughACut) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path journals = root / ".tessaly/matte_transactions";
    write_file(root / "alpha/Soft/layer_1/half.png", "half");
    write_file(journals / "dead.json", R"({"pid": 0, "backups": []})");
    write_file(journals / "kept.json", R"({"pid": 0, "state": "committed", "backups": []})");
    write_file(journals / "broken.json", "{oops");
    write_file(journals / "mine.json", R"({"pid": )" + std::to_string(::getpid()) + R"(, "backups": []})");
    const tsy::testing::PowerCut cut(root);
    const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_EQ(result.rolled_back, std::vector<std::string>{"dead"});
    EXPECT_EQ(result.discarded, std::vector<std::string>{"kept"});
    std::string lost;
    for (const std::string& line : cut.lost({journals})) lost += line + "\n";
    EXPECT_EQ(lost, "");
}

// A journal names its owner by pid and start: another process that got the same pid later
// (after the owner was killed, or after a reboot) keeps no journal open.
TEST(MatteTransaction, AnOwnerIsTheProcessThatWroteTheJournalNotJustItsPid) {
    const std::int64_t parent = ::getppid();
    const std::string parent_started = tsy::atomic_io::process_identity(parent).value();
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30);
    struct Case {
        const char* name;
        std::string journal;
        bool written_long_ago;
        bool live;
    };
    const auto journal = [](std::int64_t pid, const std::string& started) {
        return R"({"pid": )" + std::to_string(pid) + started +
               R"(, "state": "open", "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/backup/layer_1"}]})";
    };
    const Case cases[] = {
        {"its pid runs another process", journal(parent, R"(, "started": "another-boot:12")"), false, false},
        {"its owner still runs", journal(parent, R"(, "started": ")" + parent_started + R"(")"), false, true},
        {"no start recorded, the pid's process started after the journal", journal(1, ""), true, false},
        {"no start recorded, the pid's process may have written it", journal(1, ""), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp.path();
        write_file(root / "alpha/Soft/layer_1/layer_1.1001.png", "half");
        write_file(root / ".tessaly/backup/layer_1/layer_1.1001.png", "old");
        const fs::path path = root / ".tessaly/matte_transactions/job-1-0.json";
        write_file(path, c.journal);
        if (c.written_long_ago) fs::last_write_time(path, long_ago);
        const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
        EXPECT_EQ(result.left_live.size(), c.live ? 1u : 0u);
        EXPECT_EQ(result.rolled_back.size(), c.live ? 0u : 1u);
        EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_1/layer_1.1001.png"), c.live ? "half" : "old");
    }
}

TEST(MatteTransaction, ANewTransactionSettlesAStaleJournalOverItsOutputsBeforeItOpens) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path frame = root / "alpha/Soft/layer_1/layer_1.1001.png";
    // A regenerate killed with its journal open; its pid now belongs to a process that
    // runs on (this test's parent), so the settling at job start left it.
    write_file(frame, "killed run's half");
    write_file(root / ".tessaly/backup/layer_1/layer_1.1001.png", "before");
    const std::string stale = R"({"pid": )" + std::to_string(::getppid()) +
                              R"(, "started": "gone", "state": "open", "backups": [{"live": "alpha/Soft/layer_1", )"
                              R"("backup": ".tessaly/backup/layer_1"}]})";
    write_file(root / ".tessaly/matte_transactions/job-77-0.json", stale);
    // A journal over other outputs is not this transaction's to settle.
    write_file(root / ".tessaly/matte_transactions/other-1-0.json",
               R"({"pid": 0, "state": "open", "backups": [{"live": "alpha/Soft/layer_2", "absent": true}]})");

    mt::MatteRegenerateTransaction tx(root, {"alpha/Soft/layer_1"}, "job");
    tx.begin();
    EXPECT_EQ(tsy::testing::read_file(frame), "before");
    EXPECT_FALSE(fs::exists(root / ".tessaly/matte_transactions/job-77-0.json"));
    EXPECT_TRUE(fs::exists(root / ".tessaly/matte_transactions/other-1-0.json"));

    // While it runs, a second transaction over the same outputs is refused, naming them.
    mt::MatteRegenerateTransaction second(root, {"alpha/Soft"}, "job");
    try {
        second.begin();
        ADD_FAILURE() << "no refusal";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_NE(std::string(e.what()).find("'alpha/Soft'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(tx.journal_id()), std::string::npos) << e.what();
    }
    EXPECT_EQ(second.state(), mt::MatteRegenerateTransaction::State::NEW);

    write_file(frame, "second run");
    tx.commit();
    // Nothing is left that could put the old frame back over the committed one.
    const auto later = mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_TRUE(later.rolled_back.empty() || later.rolled_back == std::vector<std::string>{"other-1-0"});
    EXPECT_EQ(tsy::testing::read_file(frame), "second run");
}

TEST(MatteTransaction, SnapshotsLeftWithoutTheirJournalAreSwept) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path journals = root / ".tessaly/matte_transactions";
    write_file(journals / "job-5-0.snap/0/layer_1.1001.png", "debris");
    write_file(journals / "job-6-0.snap/0/layer_1.1001.png", "held");
    write_file(journals / "job-6-0.json",
               R"({"pid": )" + std::to_string(::getpid()) + R"(, "state": "open", "backups": []})");
    mt::recover_stale_transactions(root, {.refuse_live = true});
    EXPECT_FALSE(fs::exists(journals / "job-5-0.snap"));
    EXPECT_TRUE(fs::exists(journals / "job-6-0.snap/0/layer_1.1001.png"));
}

// Two hosts over one shared clip folder, each in namespaces of its own with equal pids:
// host A holds a regeneration open while host B looks at the clip. B's look (the scan every
// command makes) leaves A's live transaction alone; B's own regeneration of the same outputs
// is refused while A's heartbeat moves, and settles A's journal once A stood still past
// the lease, after which A, woken, keeps nothing and says so.
TEST(MatteTransaction, AJournalOfAnotherHostIsJudgedByItsHeartbeat) {
    if (const std::string why = tsy::testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path layer = root / "alpha/Hard/layer_1";
    write_file(layer / "layer_1.1001.png", "earlier");
    // Host A: begins, writes its mask, says so, and commits once told to.
    const auto host_a = [&] {
        mt::MatteRegenerateTransaction tx(root, {"alpha/Hard/layer_1"}, "job");
        tx.begin();
        write_file(layer / "layer_1.1001.png", "A's run");
        write_file(root / "a.open", tx.journal_id());
        while (!fs::exists(root / "a.go")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        try {
            tx.commit();
        } catch (const tsy::process_owner::LostHold& e) {
            write_file(root / "a.lost", e.what());
            return 3;
        }
        return 0;
    };
    const auto opened = [&] { return tsy::testing::eventually([&] { return fs::exists(root / "a.open"); }); };

    {
        SCOPED_TRACE("a look from host B while A runs");
        tsy::testing::HostProcess a("hosta", host_a);
        ASSERT_TRUE(opened());
        tsy::testing::HostProcess b("hostb", [&] {
            const auto result = mt::recover_stale_transactions(root, {.refuse_live = true});
            return result.rolled_back.empty() && result.left_live.size() == 1 ? 0 : 1;
        });
        EXPECT_EQ(b.wait(), 0);
        EXPECT_EQ(tsy::testing::read_file(layer / "layer_1.1001.png"), "A's run");
        // B's own run over the same outputs sees A's heartbeat move, and is refused: then,
        // not after waiting out the lease. Timed inside B, from its begin to the refusal,
        // so that the start of a process on a loaded machine is not counted.
        tsy::testing::HostProcess b_run("hostb", [&] {
            mt::MatteRegenerateTransaction tx(root, {"alpha/Hard"}, "job");
            const auto started = std::chrono::steady_clock::now();
            try {
                tx.begin();
            } catch (const tsy::RuzevuzidError&) {
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                return took < tsy::process_owner::RecordLock::STALE_SECONDS ? 0 : 2;
            }
            return 1;
        });
        EXPECT_EQ(b_run.wait(), 0) << "1: not refused; 2: refused only once the lease was waited out";
        write_file(root / "a.go", "");
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(tsy::testing::read_file(layer / "layer_1.1001.png"), "A's run");
        EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
    }
    fs::remove(root / "a.open");
    fs::remove(root / "a.go");
    write_file(layer / "layer_1.1001.png", "earlier");
    {
        SCOPED_TRACE("host A frozen past the lease");
        tsy::testing::HostProcess a("hosta", host_a);
        ASSERT_TRUE(opened());
        a.signal(SIGSTOP);
        tsy::testing::HostProcess b("hostb", [&] {
            mt::MatteRegenerateTransaction tx(root, {"alpha/Hard/layer_1"}, "job");
            tx.begin();
            if (tsy::testing::read_file(layer / "layer_1.1001.png") != "earlier") return 2;
            write_file(layer / "layer_1.1001.png", "B's run");
            tx.commit();
            return 0;
        });
        EXPECT_EQ(b.wait(), 0);
        write_file(root / "a.go", "");
        a.signal(SIGCONT);
        EXPECT_EQ(a.wait(), 3);
        EXPECT_NE(tsy::testing::read_file(root / "a.lost").find("another process settled it"), std::string::npos);
        EXPECT_EQ(tsy::testing::read_file(layer / "layer_1.1001.png"), "B's run");
        EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
    }
}

TEST(CleanupTakes, RunRecordIsAnObjectOrNothing) {
    TempDir tmp;
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path()));
    write_file(tmp / "params.json", R"({"layer_uid": "abc"})");
    EXPECT_EQ((*tsy::cleanup_takes::_read_manifest(tmp.path()))["layer_uid"], "abc");
    write_file(tmp / "other.json", "[1, 2]");
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path(), {.name = "other.json"}));
    write_file(tmp / "params.json", "{broken");
    EXPECT_FALSE(tsy::cleanup_takes::_read_manifest(tmp.path()));
}

}  // namespace matte_transaction_test

namespace matte_transaction_test {
namespace {

// Runs `body` in a child process as the ordinary user `uid` of the group `gid`, with
// `mask` for its umask; true when the body returned true. Only root can switch users.
bool as_user(uid_t uid, gid_t gid, mode_t mask, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::umask(mask);
        const gid_t groups[] = {gid};
        bool ok = ::setgroups(1, groups) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
        try {
            ok = ok && body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "as uid %u: %s\n", static_cast<unsigned>(uid), e.what());
            ok = false;
        }
        std::fflush(stderr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::map<std::string, std::string> frames_in(const fs::path& dir) {
    return tsy::testing::files_by_name(dir, ".png");
}

}  // namespace

// Two artists of one group share a project. A folder that one of them made with a private
// umask cannot be rewritten by the other: the other's regenerate is refused before any
// journal opens, and a rollback that cannot move the snapshot in keeps the live mattes.
TEST(MatteTransactionUsers, AMissingRightIsRefusedOnceAndNeverCostsTheMattes) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching between two ordinary users needs root";
    constexpr uid_t kArtistA = 61001, kArtistB = 61002;
    constexpr gid_t kStudio = 61000;
    TempDir tmp;
    const fs::path root = tmp / "shot";
    const auto shared_folder = [&](const fs::path& dir, uid_t owner, mode_t mode) {
        fs::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), owner, kStudio), 0);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    for (const char* rel : {"", "alpha", "alpha/Soft", ".tessaly", ".tessaly/matte_transactions"})
        shared_folder(root / rel, kArtistA, 02775);
    const fs::path layer = root / "alpha/Soft/layer_1";
    write_file(layer / "layer_1.1001.png", "b's matte 1");
    write_file(layer / "layer_1.1002.png", "b's matte 2");
    for (const auto& f : fs::directory_iterator(layer)) ASSERT_EQ(::chown(f.path().c_str(), kArtistB, kStudio), 0);
    shared_folder(layer, kArtistB, 02755);  // B matted it from a login with umask 022
    const auto before = frames_in(layer);

    // A's regenerate: refused naming the folder, no journal, nothing changed.
    EXPECT_TRUE(as_user(kArtistA, kStudio, 002, [&] {
        mt::MatteRegenerateTransaction tx(root, {"alpha/Soft/layer_1"}, "job");
        try {
            tx.begin();
        } catch (const tsy::Error& e) {
            const std::string what = e.what();
            return what.find(layer.string()) != std::string::npos &&
                   what.find("Permission denied") != std::string::npos && tx.state() == tx.State::NEW;
        }
        return false;
    }));
    EXPECT_TRUE(fs::is_empty(root / ".tessaly/matte_transactions"));
    tsy::testing::expect_same_files(frames_in(layer), before, "B's mattes");

    // A journal left by a run of A's whose snapshot B may not move (A's private folder):
    // B's recovery raises and keeps B's live mattes where they are.
    const fs::path snap = root / ".tessaly/matte_transactions/job-1-0.snap/0";
    write_file(snap / "layer_1.1001.png", "a's copy");
    write_file(root / ".tessaly/matte_transactions/job-1-0.json",
               R"({"pid": 0, "state": "open", "snapshot": ".tessaly/matte_transactions/job-1-0.snap",
                   "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/matte_transactions/job-1-0.snap/0"}]})");
    for (const fs::path& p : {snap.parent_path(), snap}) shared_folder(p, kArtistA, 0755);
    EXPECT_TRUE(as_user(kArtistB, kStudio, 002, [&] {
        try {
            mt::recover_stale_transactions(root);
        } catch (const fs::filesystem_error&) {
            return true;
        }
        return false;
    }));
    tsy::testing::expect_same_files(frames_in(layer), before, "B's mattes");
    EXPECT_TRUE(fs::exists(root / ".tessaly/matte_transactions/job-1-0.json"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root / "alpha/Soft")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"layer_1"});
}

// A rollback, and the recovery of a received project's journal, move files only within
// the folders they hold from the clip root: a folder of the output swapped for a link to
// a folder outside after the snapshot, removed by the run and a link planted at its name,
// the output's parent swapped, and a received snapshot whose folder is a link out. Nothing
// outside changes, the refused folder is named, and the rest is put back.
TEST(MatteTransaction, APutBackNeverMovesAFileThroughALink) {
    enum class Attack { sub_swapped, sub_removed_and_planted, parent_swapped, received_snapshot_link, journals_link };
    struct Case {
        const char* name;
        Attack attack;
        const char* named;  // the folder the warning names
    };
    const Case cases[] = {
        {"a folder of the output swapped", Attack::sub_swapped, "alpha/Soft/layer_1/sub"},
        {"a folder the run removed planted as a link", Attack::sub_removed_and_planted, "alpha/Soft/layer_1/sub"},
        {"the output's parent swapped", Attack::parent_swapped, "alpha/Soft"},
        {"a received snapshot's folder a link", Attack::received_snapshot_link, ".tessaly/matte_transactions/dead.snap/0/sub"},
        {"a received journal folder a link", Attack::journals_link, "'.tessaly/matte_transactions'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path root = tmp / "clip", outside = tmp / "outside";
        const fs::path live = root / "alpha/Soft/layer_1";
        write_file(live / "layer_1.1002.png", "old2");
        write_file(live / "sub/layer_1.1002.exr", "oldexr");
        write_file(outside / "keep.txt", "keep");
        write_file(outside / "layer_1.1002.exr", "theirs");
        write_file(outside / "layer_1/layer_1.1002.png", "theirs");
        tsy::logging::LogCapture logs;
        if (c.attack == Attack::journals_link) {
            // What the recovery would take for journals, heartbeats and snapshots of its own.
            write_file(outside / "notes.json", "[1, 2]");
            write_file(outside / "broken.json", "{oops");
            write_file(outside / "old.snap/kept.png", "theirs");
            write_file(outside / "x.owner", "{}");
            fs::create_directories(root / ".tessaly");
            fs::create_symlink(outside, root / ".tessaly/matte_transactions");
            const auto before = tsy::testing::tree_of(outside);
            EXPECT_TRUE(mt::recover_stale_transactions(root).rolled_back.empty());
            EXPECT_EQ(tsy::testing::tree_of(outside), before);
        } else if (c.attack == Attack::received_snapshot_link) {
            const fs::path snap = root / ".tessaly/matte_transactions/dead.snap/0";
            write_file(snap / "layer_1.1002.png", "old2");
            fs::create_symlink(outside, snap / "sub");
            write_file(live / "layer_1.1002.png", "new2");
            write_file(root / ".tessaly/matte_transactions/dead.json",
                       R"({"pid": 0, "owner": "gone", "state": "open", "snapshot": ".tessaly/matte_transactions/dead.snap",
                           "backups": [{"live": "alpha/Soft/layer_1", "backup": ".tessaly/matte_transactions/dead.snap/0",
                                        "frames": [1002, 1002], "files": ["layer_1.1002.png", "sub/layer_1.1002.exr"]}]})");
            const auto before = tsy::testing::tree_of(outside);
            EXPECT_EQ(mt::recover_stale_transactions(root).rolled_back, std::vector<std::string>{"dead"});
            EXPECT_EQ(tsy::testing::tree_of(outside), before);
        } else {
            const bool whole = c.attack == Attack::parent_swapped;
            mt::TransactionOptions options{.start_frame = 1001};
            if (!whole) options.frames = mt::FrameRange{1, 1};
            mt::MatteRegenerateTransaction tx(root, {"alpha/Soft/layer_1"}, "job", options);
            tx.begin();
            write_file(live / "layer_1.1002.png", "new2");
            write_file(live / "sub/layer_1.1002.exr", "newexr");
            if (c.attack == Attack::sub_swapped) tsy::testing::swap_for_link(live / "sub", outside);
            if (c.attack == Attack::sub_removed_and_planted) {
                fs::remove_all(live / "sub");
                fs::create_symlink(outside, live / "sub");
            }
            if (c.attack == Attack::parent_swapped) tsy::testing::swap_for_link(root / "alpha/Soft", outside);
            const auto before = tsy::testing::tree_of(outside);
            tx.rollback();
            EXPECT_EQ(tsy::testing::tree_of(outside), before);
            if (!whole) {
                EXPECT_EQ(tsy::testing::read_file(live / "layer_1.1002.png"), "old2") << "the rest is put back";
            }
        }
        bool named = false;
        for (const std::string& m : logs.messages("backend.matte_transaction", tsy::logging::Level::warning))
            named = named || m.find(std::string(c.named)) != std::string::npos;
        EXPECT_TRUE(named) << "a warning names " << c.named;
        if (c.attack == Attack::journals_link) continue;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / ".tessaly/matte_transactions")));
        EXPECT_TRUE(tsy::testing::names_in(root / ".tessaly/matte_transactions").empty()) << "the journal is settled";
    }
}

}  // namespace matte_transaction_test
