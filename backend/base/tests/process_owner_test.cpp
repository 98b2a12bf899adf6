#include "backend/base/jobs/process_owner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/support.h"

namespace process_owner_test {

namespace fs = std::filesystem;
namespace po = tsy::process_owner;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The beat count of the record at `path`; -1 when it cannot be read.
long long beat_of(const fs::path& path) {
    const auto record = po::read_record(path);
    return record && record->is_object() ? record->value("beat", -1LL) : -1LL;
}

// A holder's record that reads as garbage once (a network client's glitch) keeps being
// beaten, so the holder does not look gone; a record that names another holder is given
// up, and the lock then says, at the moment it would publish, who holds it now.
TEST(RecordLock, BeatsThroughAFailedReadAndTellsWhenItIsTakenOver) {
    TempDir tmp;
    const fs::path path = tmp / "project.lock.owner";
    po::RecordLock lock(path);
    EXPECT_NO_THROW(lock.check_held("cannot save"));
    const std::string mine = tsy::testing::read_file(path);
    write_file(path, "{\"owner\": ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_file(path, mine);
    const long long restored = beat_of(path);
    EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) > restored; }, std::chrono::seconds(4)))
        << "the keeper stopped beating after one failed read";

    Json other = tsy::json::loads(mine);
    other["owner"]["host"] = "hostb";
    other["owner"]["pid"] = 2;
    other["owner"]["nonce"] = "another";
    write_file(path, tsy::json::dumps(other));
    try {
        lock.check_held("cannot save the project file p.tsy");
        ADD_FAILURE() << "no refusal";
    } catch (const po::LostHold& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("cannot save the project file p.tsy"), std::string::npos) << text;
        EXPECT_NE(text.find("host hostb, pid 2"), std::string::npos) << text;
    }
    // The new holder's record is left as it stands, by the keeper and by the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(beat_of(path), other.value("beat", -1LL));
}

// A lock record that names no owner (garbage left by a crash or a hand) is taken over once
// it has stood unchanged, and the wait for it is said, naming the record.
// One that can never be an owner's (a whole document naming none, bytes that begin no
// record) is taken over sooner than one a network client's glitch could give of a live
// holder's record (empty, zeros, cut short), which waits out the lease.
TEST(RecordLock, ARecordNamingNoOwnerIsWaitedOutAndSaid) {
    struct Case {
        std::string garbage;
        bool never;  // can never be an owner's
    };
    const std::vector<Case> cases = {
        {"", false},
        {std::string(64, '\0'), false},
        {"{\"owner\": ", false},
        {"{\"owner\": 7}", true},
        {"[]", true},
        {"null", true},
        {"garbage \xff\xfe", true},
        {"\xEF\xBB\xBF{\"owner\": {}}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.garbage));
        TempDir tmp;
        const fs::path path = tmp / "project.lock.owner";
        write_file(path, c.garbage);
        tsy::logging::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        po::RecordLock lock(path);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NO_THROW(lock.check_held("cannot save"));
        const double bound = c.never ? po::RecordLock::NEVER_AN_OWNERS_SECONDS : po::RecordLock::STALE_SECONDS;
        EXPECT_TRUE(log.contains("the lock record " + path.string() + " names no owner"))
            << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(log.contains(fmt::format("unchanged for {:.0f} s", bound))) << ::testing::PrintToString(log.messages());
        // Never before the record stood unchanged that long; one that can never be an
        // owner's not for a lease.
        EXPECT_GE(waited, bound);
        if (c.never) {
            EXPECT_LT(waited, po::RecordLock::STALE_SECONDS);
        }
    }
}

// Leases and heartbeats lie in folders a studio's users share: they take the modes the
// writer's umask gives, so a colleague of the group can take a stale one over.
TEST(RecordLock, RecordsAndBeatsTakeTheUmasksModes) {
    TempDir tmp;
    const mode_t mask = ::umask(002);
    const fs::path path = tmp / "lease.owner";
    {
        po::RecordLock lock(path);
        const long long first = beat_of(path);
        EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) > first; }, std::chrono::seconds(4)));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
    }
    ::umask(mask);
}

// A beat that stands still past the time others wait before they take a record over puts
// nothing back: the record stays as the one that took it over left it (its own, or none
// once it gave it up), and the keeper counts the hold as lost. A beat that stood still and
// finds the record still its own, as nobody took it, keeps the hold.
TEST(RecordKeeper, ABeatThatStoodStillPastTheTakeoverPutsNothingBack) {
    struct Case {
        const char* name;
        double stall;                          // seconds the third beat stands still
        std::optional<std::string> meanwhile;  // the record then; none: removed
        bool lost;
    };
    const std::string another = R"({"owner": {"nonce": "another"}, "beat": 7})";
    const auto mine = [](long long beat) {
        return R"({"owner": {"nonce": "mine"}, "beat": )" + std::to_string(beat) + "}";
    };
    // Taken over 2 s after a change, so a beat lands no later than 1 s after the last one.
    const Case cases[] = {{"a moment", 0.05, mine(2), false},
                          {"another holds it", 1.3, another, true},
                          {"another held it and gave it up", 1.3, std::nullopt, true},
                          {"nobody took it", 1.3, mine(2), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp / "lock.owner";
        write_file(path, mine(0));
        std::atomic<bool> stalled{false}, go{false};
        po::RecordKeeper keeper(
            path,
            [&](long long beat) {
                if (beat == 3) {
                    stalled = true;
                    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return mine(beat);
            },
            "mine", 0.05, po::RecordKeeper::Clock::now(), 2.0);
        ASSERT_TRUE(tsy::testing::eventually([&] { return stalled.load(); }, std::chrono::seconds(5)));
        ASSERT_EQ(beat_of(path), 2);
        if (c.meanwhile) write_file(path, *c.meanwhile);
        else fs::remove(path);
        std::this_thread::sleep_for(std::chrono::duration<double>(c.stall));
        go = true;
        if (c.lost) {
            // The beat's file is written before its look: the look that finds the loss
            // comes a period after the stall.
            EXPECT_TRUE(tsy::testing::eventually([&] { return keeper.lost(); }, std::chrono::seconds(4)));
            if (c.meanwhile) EXPECT_EQ(tsy::testing::read_file(path), *c.meanwhile);
            else EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) > 3; }, std::chrono::seconds(4)));
            EXPECT_FALSE(keeper.lost());
        }
    }
}

// A beat made late by the machine (a flush held up behind a loaded disk), through the real
// keeper on a file system: where the file system exchanges two names in one step, the beat
// lands by an exchange and looks at what came out, so it keeps a hold nobody took and puts
// back, untouched, a record that another wrote meanwhile; a record taken aside is never
// stood up again. Where it has no exchange, a late beat gives the hold up.
TEST(RecordKeeper, ALateBeatKeepsAHoldNobodyTookAndPutsBackWhatAnotherWrote) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto mine = [](long long beat) {
        return R"({"owner": {"nonce": "mine"}, "beat": )" + std::to_string(beat) + "}";
    };
    const std::string another = R"({"owner": {"nonce": "another"}, "beat": 7})";
    enum class Meanwhile { nothing, taken_aside, anothers };
    struct Case {
        const char* name;
        bool exchange;       // the file system has an atomic exchange
        Meanwhile meanwhile;  // what another does while the late beat's rename is on its way
        bool lost;
    };
    const Case cases[] = {
        {"nobody took it", true, Meanwhile::nothing, false},
        {"taken aside and given up", true, Meanwhile::taken_aside, true},
        {"another's record put in its place", true, Meanwhile::anothers, true},
        {"no exchange, nobody took it", false, Meanwhile::nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "backing" / "shot");
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.no_exchange = !c.exchange});
        const fs::path path = disk.root() / "shot" / "lock.owner";
        const fs::path backing = tmp / "backing" / "shot";
        const auto written = po::RecordKeeper::Clock::now();
        ASSERT_EQ(po::create_record(path, disk.root() / "shot" / ".lock.tmp", mine(0)), 0);
        std::atomic<bool> met{false};
        if (c.meanwhile != Meanwhile::nothing) {
            disk.before_next_rename([&] {
                met = true;
                if (c.meanwhile == Meanwhile::taken_aside) {
                    fs::rename(backing / "lock.owner", backing / ".lock.owner.theirs.stale");
                    fs::remove(backing / ".lock.owner.theirs.stale");
                } else {
                    write_file(backing / ".theirs", another);
                    fs::rename(backing / ".theirs", backing / "lock.owner");
                }
            });
        }
        // Taken over 2 s after a change, so a beat is late 1 s after the last one: every
        // flush takes longer than that.
        disk.slow_flushes(1.3);
        {
            po::RecordKeeper keeper(path, mine, "mine", 0.05, written, 2.0);
            if (c.lost) {
                EXPECT_TRUE(tsy::testing::eventually([&] { return keeper.lost(); }, std::chrono::seconds(20)));
            } else {
                EXPECT_TRUE(tsy::testing::eventually([&] { return beat_of(path) >= 3; }, std::chrono::seconds(20)))
                    << "beat " << beat_of(path);
                EXPECT_FALSE(keeper.lost());
            }
            disk.slow_flushes(0);
        }
        if (c.meanwhile != Meanwhile::nothing) {
            EXPECT_TRUE(met) << "no late beat met the change on its way";
        }
        switch (c.meanwhile) {
            case Meanwhile::nothing:
                if (c.lost) {
                    EXPECT_EQ(tsy::testing::read_file(path), mine(0));
                }
                break;
            case Meanwhile::taken_aside:
                EXPECT_FALSE(fs::exists(path)) << tsy::testing::read_file(path);
                break;
            case Meanwhile::anothers:
                EXPECT_EQ(tsy::testing::read_file(path), another);
                break;
        }
        // No staged beat is left behind.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(disk.root() / "shot"))
            if (e.path().filename() != "lock.owner") names.push_back(e.path().filename().string());
        EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
    }
}

// A record is still only across time in which its judge could read it: a look that
// failed, one that hung and answered late, or a long spell without a look proves nothing
// of its holder, who could write no more than the judge could read meanwhile.
TEST(StillClock, CountsOnlyTheTimeInWhichTheJudgeCouldRead) {
    struct Look {
        const char* text;
        bool readable;
        double started, ended;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        double still;
    };
    // Slow past 1 s, blind past 5 s without a look.
    const Case cases[] = {
        {"unchanged, looked at often", {{"a", true, 0, 0}, {"a", true, 1, 1}, {"a", true, 2, 2}, {"a", true, 3, 3}}, 3},
        {"changed", {{"a", true, 0, 0}, {"a", true, 2, 2}, {"b", true, 3, 3}, {"b", true, 4, 4}}, 1},
        {"a look that hung and answered late", {{"a", true, 0, 0}, {"a", true, 1, 9}, {"a", true, 10, 10}}, 1},
        {"looks that failed (a file server restarting)",
         {{"a", true, 0, 0}, {"", false, 1, 1}, {"", false, 3, 3}, {"a", true, 4, 4}, {"a", true, 5, 5}},
         2},
        {"a failed look changes nothing but the count", {{"a", true, 0, 0}, {"", false, 1, 1}, {"a", true, 2, 2}}, 1},
        {"a long spell without a look", {{"a", true, 0, 0}, {"a", true, 2, 2}, {"a", true, 12, 12}, {"a", true, 13, 13}},
         3},
        {"the first look", {{"a", true, 0, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        po::StillClock clock(1.0, 5.0);
        for (const Look& l : c.looks) clock.take(l.text, l.readable, l.started, l.ended);
        EXPECT_DOUBLE_EQ(clock.still_seconds(), c.still);
    }
}

// A holder stages its next beat beside its record between beats, so one that died leaves
// that file: whoever takes the record over takes the file too, and only a file a holder
// could have staged (its nonce as a holder makes it), never one a written record names.
TEST(RecordKeeper, ARecordTakenOverTakesItsHoldersStagedBeatAndNothingElse) {
    struct Case {
        const char* name;
        std::string nonce;         // the nonce the judged record names
        std::string left_behind;   // a file beside the record, named for that nonce
        bool taken;                // whether the take removes it
    };
    const Case cases[] = {
        {"a dead holder's staged beat", "0123456789abcdef0123456789abcdef", ".owner.json.0123456789abcdef0123456789abcdef.beat",
         true},
        {"another holder's staged beat stays", "0123456789abcdef0123456789abcdef", ".owner.json.fedcba9876543210.beat", false},
        {"a nonce leading out of the folder", "x/../../outside", "", false},
        {"a nonce that is not a holder's", "not hex", ".owner.json.not hex.beat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir.path() / "runs";
        fs::create_directories(folder);
        const fs::path record = folder / "owner.json";
        po::Owner who = po::Owner::of_this_process();
        who.nonce = c.nonce;
        const Json judged = {{"owner", who.to_json()}, {"beat", 3}};
        write_file(record, tsy::json::dumps(judged));
        if (!c.left_behind.empty()) write_file(folder / c.left_behind, "{}");
        // What a nonce leading out of the folder would reach.
        write_file(dir.path() / "outside.beat", "keep");
        fs::create_directories(folder / ".owner.json.x");
        ASSERT_TRUE(po::take_aside(record, folder / ".owner.json.aside", judged));
        if (!c.left_behind.empty()) {
            EXPECT_EQ(fs::exists(folder / c.left_behind), !c.taken);
        }
        EXPECT_TRUE(fs::exists(dir.path() / "outside.beat"));
    }
}

// A host started in a pid namespace of its own without a /proc of its own finds another
// process at its pid in /proc, and a host started after it ended may get its namespace's
// number: neither names itself nor judges the other by pid, so a lost run is settled by
// its record's stillness, not kept for a live one.
TEST(Owner, AHostWithoutAProcOfItsOwnIsNeverJudgedByPid) {
    if (const std::string why = tsy::testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const fs::path record = dir.path() / "owner.json";
    {
        tsy::testing::HostProcess a("hosta", [&] {
            write_file(record, tsy::json::dumps(po::Owner::of_this_process().to_json()));
            return 0;
        });
        ASSERT_EQ(a.wait(), 0);
    }
    const po::Owner lost = po::Owner::read(tsy::json::loads(tsy::testing::read_file(record)));
    EXPECT_EQ(lost.pid_ns, "") << "its pid cannot be judged";
    // Long enough for the kernel to free the ended namespace's number for the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tsy::testing::HostProcess b("hosta", [&] {
        po::Owner as_stored = lost;
        as_stored.pid_ns = tsy::atomic_io::pid_namespace();
        // Neither the lost host's record nor one naming this very namespace is told by pid.
        for (const po::Owner& who : {lost, as_stored})
            if (who.known_alive() || who.known_ended()) return 1;
        return 0;
    });
    EXPECT_EQ(b.wait(), 0);
}

}  // namespace process_owner_test
