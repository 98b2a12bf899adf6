// A claimed job's hold: what makes a session find that its claim or its project lease is
// no longer its own, and the claim's way back to the inbox without its old owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include <thread>

#include <unistd.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/scripted_task.h"
#include "cli/renderhost/tests/support.h"

namespace hold_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;

constexpr const char* kMine = "00000000aaaaaaaa";
constexpr const char* kOther = "00000000bbbbbbbb";

Json owner(const std::string& session) { return Json{{"host", "h"}, {"pid", 1}, {"session", session}}; }

// A claim as a session writes it, with the nonce of that one claim.
std::string claim_text(const std::string& session, const std::string& nonce = "0000000000000001") {
    Json who = owner(session);
    who["nonce"] = nonce;
    return tsy::json::dumps(Json{{"job_id", "j"}, {"job_dir", "/jobs/j"}, {"_claimed_by", who}});
}

std::string lease_text(const std::string& session, const std::string& request) {
    return tsy::json::dumps(Json{{"request", request}, {"owner", owner(session)}});
}

// Replaces a file by a new one (another inode), as a rewrite by another session does;
// an inode number alone tells nothing on a network file system.
void replace(const fs::path& p, const std::string& text) {
    write_file(p.string() + ".new", text);
    fs::rename(p.string() + ".new", p);
}

TEST(JobHold, IsLostOnceTheClaimOrTheProjectLeaseIsAnothers) {
    struct Case {
        const char* name;
        bool with_lease;
        std::function<void(const fs::path& claim, const fs::path& lease)> change;
        const char* says;  // "": still held
    };
    const Case cases[] = {
        {"untouched", true, [](const fs::path&, const fs::path&) {}, ""},
        {"claim removed", false, [](const fs::path& c, const fs::path&) { fs::remove(c); }, "is gone"},
        {"claim given back", false,
         [](const fs::path& c, const fs::path&) { fs::rename(c, c.parent_path() / "j.json"); }, "is gone"},
        {"claim names another session", false,
         [](const fs::path& c, const fs::path&) { write_file(c, claim_text(kOther)); }, "names session 00000000bbbbbbbb"},
        {"claim names no owner", false,
         [](const fs::path& c, const fs::path&) { write_file(c, R"({"job_id": "j"})"); }, "names no owner any more"},
        {"claim rewritten whole by another writer", false,
         [](const fs::path& c, const fs::path&) { replace(c, claim_text(kMine)); }, ""},
        {"claim made anew by this session", false,
         [](const fs::path& c, const fs::path&) { write_file(c, claim_text(kMine, "0000000000000002")); },
         "was replaced"},
        {"project lease removed", true, [](const fs::path&, const fs::path& l) { fs::remove(l); }, "is gone"},
        {"project lease taken over", true,
         [](const fs::path&, const fs::path& l) { replace(l, lease_text(kOther, "j.json.claimed")); },
         "is held by session 00000000bbbbbbbb"},
        {"project lease for another request", true,
         [](const fs::path&, const fs::path& l) { replace(l, lease_text(kMine, "k.json.claimed")); }, "for k.json.claimed"},
        {"no lease was written for the job", false, [](const fs::path&, const fs::path& l) { fs::remove(l); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path claim = tmp / "j.json.claimed";
        const fs::path project = tmp / "project";
        const fs::path lease = project / rh::detail::PROJECT_LEASE;
        write_file(claim, claim_text(kMine));
        write_file(lease, lease_text(kMine, "j.json.claimed"));
        rh::detail::JobHold hold(claim, kMine);
        if (c.with_lease) hold.hold_project(project, "j.json.claimed");
        EXPECT_TRUE(hold.held());
        c.change(claim, lease);
        const bool held = std::string(c.says).empty();
        EXPECT_EQ(hold.held(), held);
        EXPECT_EQ(hold.lost(), !held);
        if (!held) {
            EXPECT_NE(hold.why_lost().find(c.says), std::string::npos) << hold.why_lost();
            // Lost for good: the files put back as they were change nothing.
            write_file(claim, claim_text(kMine));
            write_file(lease, lease_text(kMine, "j.json.claimed"));
            EXPECT_FALSE(hold.held());
            EXPECT_FALSE(hold.held(false));
        }
    }
}

TEST(JobHold, ARunThatLostItsJobWritesNoAnswerAndLeavesTheClaimAlone) {
    // The claim is taken over while the task runs: the task's progress file, the result,
    // the done marker and the removal of the claimed file all stay away.
    register_scripted_kind();
    TempDir tmp;
    rh::ServiceCache cache;
    const fs::path dir = tmp / "job";
    const fs::path inbox = tmp / "inbox";
    const fs::path claim = inbox / "j.json.claimed";
    fs::create_directories(inbox);
    write_file(dir / "task.json",
               tsy::json::dumps(Json{{"task_id", "j"}, {"task_type", "scripted"}, {"action", "sleep"}, {"seconds", 30.0},
                                     {"until_file", (tmp / "release").string()}}));
    write_file(claim, claim_text(kMine));
    rh::detail::JobHold hold(claim, kMine);
    const Json req = {{"job_id", "j"},
                      {"job_dir", dir.string()},
                      {"task_file", (dir / "task.json").string()},
                      {"_claimed_path", claim.string()}};
    std::thread taken([&] {
        while (!fs::exists(dir / "progress.json")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::remove(dir / "progress.json");
        write_file(claim, claim_text(kOther));
        write_file(tmp / "release", "");
    });
    EXPECT_FALSE(rh::detail::process_held(req, cache, std::nullopt, &hold));
    taken.join();
    EXPECT_TRUE(hold.lost());
    EXPECT_EQ(all_names(dir), std::vector<std::string>{"task.json"});
    EXPECT_EQ(read_file(claim), claim_text(kOther));
}

// A run that leaves its claim behind (unanswered, to run again; or answered but not
// removed) settles that one claim at the next passes, never a later claim of the same
// request by this session: a run that stood still, whose job was taken over and then
// claimed here again, must not give back or remove what the later run holds or answered.
TEST(LeftClaims, ARunSettlesOnlyTheClaimItRan) {
    enum class Left { unanswered, answered, given_back };
    enum class Now { same_claim, later_claim, anothers, gone };
    struct Case {
        const char* name;
        Left left;
        const char* nonce;  // the run's; "" when it could not read its claim
        Now now;
        bool settled_by_run;  // given back (or removed, when answered)
    };
    const Case cases[] = {
        {"unanswered, its own claim", Left::unanswered, "0000000000000001", Now::same_claim, true},
        {"unanswered, claimed again since by this session", Left::unanswered, "0000000000000001", Now::later_claim, false},
        {"unanswered, taken over by another session", Left::unanswered, "0000000000000001", Now::anothers, false},
        {"unanswered, settled elsewhere", Left::unanswered, "0000000000000001", Now::gone, false},
        {"unanswered, its nonce unknown", Left::unanswered, "", Now::later_claim, true},
        {"answered, its own claim", Left::answered, "0000000000000001", Now::same_claim, true},
        {"answered, claimed again since by this session", Left::answered, "0000000000000001", Now::later_claim, false},
        {"answered, taken over by another session", Left::answered, "0000000000000001", Now::anothers, false},
        {"given back, its own claim", Left::given_back, "0000000000000001", Now::same_claim, true},
        {"given back, claimed again since by this session", Left::given_back, "0000000000000001", Now::later_claim, false},
        {"given back, taken over by another session", Left::given_back, "0000000000000001", Now::anothers, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path inbox = tmp / "inbox";
        fs::create_directories(inbox);
        rh::detail::InboxLease lease(inbox, false);
        const std::string me = lease.owner().session;
        const fs::path claim = inbox / "j.json.claimed", request = inbox / "j.json";
        const std::string text = c.now == Now::same_claim    ? claim_text(me, "0000000000000001")
                                 : c.now == Now::later_claim ? claim_text(me, "0000000000000002")
                                                             : claim_text(kOther);
        if (c.now != Now::gone) write_file(claim, text);
        bool raised = false;
        switch (c.left) {
            case Left::unanswered: lease.unanswered(claim, c.nonce); break;
            case Left::answered:
                lease.answered_not_removed(claim, c.nonce);
                lease.retry_answered();
                break;
            case Left::given_back:
                try {
                    rh::detail::give_back_claim(claim, me, c.nonce);
                } catch (const tsy::Error&) {
                    raised = true;
                }
                break;
        }
        lease.retry_answered();  // a later pass changes nothing more
        if (c.now == Now::gone) {
            EXPECT_EQ(all_names(inbox), std::vector<std::string>{});
        } else if (!c.settled_by_run) {
            EXPECT_EQ(all_names(inbox), std::vector<std::string>{"j.json.claimed"});
            EXPECT_EQ(read_file(claim), text);
            EXPECT_EQ(raised, c.left == Left::given_back);
        } else if (c.left == Left::answered) {
            EXPECT_EQ(all_names(inbox), std::vector<std::string>{});
        } else {
            EXPECT_EQ(all_names(inbox), std::vector<std::string>{"j.json"});
            EXPECT_FALSE(tsy::json::loads(read_file(request)).contains("_claimed_by")) << read_file(request);
        }
    }
}

}  // namespace hold_test

namespace hold_test {

// A project on a share whose file server the test fails or hangs, and a farm session whose
// inbox lies elsewhere.
struct SharedProject {
    TempDir tmp;
    tsy::testing::CutFs disk{tmp / "backing", tmp / "mount"};
    fs::path project = made(disk.root() / "shot");
    rh::detail::InboxLease lease{made(tmp / "inbox"), false};

    static fs::path made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }
};

// An application's job on another host: no heartbeat in the inbox, a process this kernel
// cannot see.
rh::detail::ClaimOwner app_elsewhere() {
    rh::detail::ClaimOwner app;
    app.session = "00000000cccccccc";
    app.host = "elsewhere";
    app.pid = 1;
    app.boot = "another-boot";
    app.pid_ns = "pid:[1]";
    return app;
}

TEST(ProjectLeaseHolder, AHolderWithoutAHeartbeatLivesWhileItsRecordChanges) {
    // An application's job on another host: no heartbeat in the inbox, a process this
    // kernel cannot see. The farm judges it by the change of the lease it keeps.
    TempDir tmp;
    fs::create_directories(tmp / "inbox");
    const fs::path record = tmp / "project" / rh::detail::PROJECT_LEASE;
    rh::detail::InboxLease lease(tmp / "inbox", false, 0.5);
    const rh::detail::ClaimOwner app = app_elsewhere();
    auto beat = [&](int n) {
        write_file(record, tsy::json::dumps(Json{{"request", "tessaly-app run-job sam3_track"},
                                                 {"owner", app.to_json()},
                                                 {"beat", n}}));
    };
    beat(0);
    EXPECT_FALSE(lease.owner_gone(app, record));
    for (int n = 1; n <= 10; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        beat(n);
        EXPECT_FALSE(lease.owner_gone(app, record)) << "beat " << n;
    }
    // The job is gone with its host: the record stands still past the lease.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(lease.owner_gone(app, record));
}

// An application's job on another host keeps its lease on a share whose file server
// restarts (calls fail) or hangs (calls wait): the farm, which can read nothing either
// meanwhile, must not count that spell as the lease standing still. Its holder beats
// again as soon as the server answers, and the farm never finds the project free.
TEST(ProjectLeaseHolder, ASpellInWhichTheJudgeCouldReadNothingProvesNothing) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        std::function<void(tsy::testing::CutFs&)> out, back;
    };
    const Case cases[] = {
        {"the server hangs", [](tsy::testing::CutFs& d) { d.hang(); }, [](tsy::testing::CutFs& d) { d.resume(); }},
        {"the server restarts", [](tsy::testing::CutFs& d) { d.fail(EIO); }, [](tsy::testing::CutFs& d) { d.fail(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        auto& [tmp, disk, project, lease] = shared;
        const rh::detail::ClaimOwner app = app_elsewhere();
        std::atomic<bool> done{false};
        // The application's keeper: a beat every half second, through the share.
        std::thread holder([&] {
            for (long long n = 0; !done; ++n) {
                const std::string text = tsy::json::dumps(
                    Json{{"request", "tessaly-app run-job sam3_track"}, {"owner", app.to_json()}, {"beat", n}});
                try {
                    tsy::atomic_io::write_text(project / rh::detail::PROJECT_LEASE, text);
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        const bool leased = tsy::testing::eventually(
            [&] { return fs::exists(project / rh::detail::PROJECT_LEASE); }, std::chrono::seconds(10));
        // The farm waiting for the project, judging it all the time.
        std::atomic<int> found_free{0};
        std::thread judge([&] {
            while (!done) {
                if (!rh::detail::project_busy(project, lease)) ++found_free;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c.out(disk);
        std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2));
        c.back(disk);
        // Past the lease once more, with the holder beating again.
        std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS));
        done = true;
        holder.join();
        judge.join();
        ASSERT_TRUE(leased);
        EXPECT_EQ(found_free.load(), 0);
    }
}

// The farm's judge decides from the one look at the lease its stillness clock counts. A
// read of the lease that the storage fails (a file server that fails one call and answers
// the next, or a stale handle for the lease its holder replaced under the read, as after a
// hang) leaves the project busy, whatever a read right after it finds; and a call of the
// judge that a hung share holds up
// (its own link of the lease included) leaves it as blind as a held-up read does. The
// application's live lease is never found free nor taken over, whichever read fails.
TEST(ProjectLeaseHolder, EveryLookTheJudgeMakesCountsOnItsClock) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    enum class Judge { busy, take };
    struct Case {
        std::string name;
        Judge judge;
        unsigned failing_open;  // 0: the share hangs instead, for longer than the lease
    };
    std::vector<Case> cases;
    for (const Judge judge : {Judge::busy, Judge::take}) {
        const std::string who = judge == Judge::busy ? "waiting: " : "taking: ";
        for (unsigned n = 1; n <= 4; ++n) cases.push_back({who + "open " + std::to_string(n) + " fails", judge, n});
        cases.push_back({who + "the share hangs", judge, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedProject shared;
        auto& [tmp, disk, project, lease] = shared;
        const rh::detail::ClaimOwner app = app_elsewhere();
        const fs::path record = project / rh::detail::PROJECT_LEASE;
        const std::string text =
            tsy::json::dumps(Json{{"request", "tessaly-app run-job sam3_track"}, {"owner", app.to_json()}, {"beat", 0}});
        tsy::atomic_io::write_text(record, text);
        ASSERT_TRUE(rh::detail::project_busy(project, lease));
        const auto judge = [&] {
            return c.judge == Judge::busy ? !rh::detail::project_busy(project, lease)
                                          : rh::detail::take_project_lease(project, "r.json", lease);
        };
        bool freed = false;
        if (c.failing_open != 0) {
            disk.fail_open(c.failing_open, EIO);
            freed = judge();
            disk.fail_open(0, 0);
        } else {
            // Everyone's calls wait, the holder's beats too; the judge's first call waits
            // longer than the lease before the share answers again.
            disk.hang();
            std::thread judging([&] { freed = judge(); });
            const bool held_up = tsy::testing::eventually([&] { return disk.hung() > 0; }, std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 1));
            disk.resume();
            judging.join();
            ASSERT_TRUE(held_up);
        }
        EXPECT_FALSE(freed) << "the live holder's project was found free or taken";
        EXPECT_EQ(read_file(record), text);
    }
}

// A session that died (its host lost power) leaves its heartbeat standing still. A later
// session removes it once it has watched it stand still past the lease, though it runs
// for a few leases only and ends, and says so; a live session beside it on a machine of
// the same host name keeps its heartbeat all along, since it beats within the lease. Taken
// anyway, a heartbeat comes back at its session's next beat.
TEST(Heartbeats, ADeadSessionsHeartbeatGoesOnceALaterSessionRunsPastTheLease) {
    TempDir tmp;
    const fs::path inbox = tmp / "inbox";
    fs::create_directories(inbox);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const auto session_of = [&](const std::string& id) {
        rh::detail::ClaimOwner who;
        who.session = id;
        who.host = host;
        who.pid = 1;
        who.boot = "another-machine-of-this-name";
        who.pid_ns = "pid:[1]";
        return who;
    };
    const auto beat_of = [&](const std::string& id) {
        return inbox / (std::string(rh::detail::HEARTBEAT_PREFIX) + id + std::string(rh::detail::HEARTBEAT_SUFFIX));
    };
    const auto beat = [&](const std::string& id, long long n) {
        Json doc = session_of(id).to_json();
        doc["beat"] = n;
        tsy::atomic_io::write_text(beat_of(id), tsy::json::dumps(doc));
    };
    const std::string dead = "00000000dddddddd", live = "00000000eeeeeeee";
    beat(dead, 41);
    beat(live, 0);
    std::atomic<bool> done{false};
    std::thread living([&] {
        for (long long n = 1; !done; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            beat(live, n);
        }
    });
    tsy::logging::LogCapture log;
    bool live_stood = true;
    {
        // The later session: a lease of half a second, ended after six.
        rh::detail::InboxLease later(inbox, false, 0.5);
        later.start_up();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            later.keep();
            live_stood = live_stood && fs::exists(beat_of(live));
        }
        later.end();
    }
    done = true;
    living.join();
    EXPECT_FALSE(fs::exists(beat_of(dead))) << "the dead session's heartbeat stays";
    EXPECT_TRUE(live_stood) << "the live session's heartbeat was taken";
    EXPECT_TRUE(fs::exists(beat_of(live)));
    EXPECT_TRUE(log.contains("removed the heartbeat " + beat_of(dead).string()));
    EXPECT_FALSE(log.contains("removed the heartbeat " + beat_of(live).string()));
    for (const auto& e : fs::directory_iterator(inbox))
        EXPECT_EQ(e.path().filename().string().find(".stale"), std::string::npos) << e.path();
}

// A claim whose file cannot be read (empty, cut short, not JSON) names no owner that could
// come back for it: once it has stood unchanged for a lease it is settled as the readable
// orphan beside it is, given back with --reclaim-orphans and removed without, and said.
TEST(OrphanClaims, AnUnreadableClaimIsSettledLikeAReadableOne) {
    const std::string contents[] = {"", R"({"job_id": "u", "job_dir)", "not json", "\xff\xfe{}", "[1,"};
    for (const bool reclaim : {false, true}) {
        for (const std::string& text : contents) {
            SCOPED_TRACE(std::string(reclaim ? "reclaim: " : "no reclaim: ") + text);
            TempDir tmp;
            const fs::path inbox = tmp / "inbox";
            fs::create_directories(inbox);
            write_file(inbox / "u.json.claimed", text);
            write_file(inbox / "r.json.claimed", R"({"job_id": "r", "job_dir": "/jobs/r"})");
            tsy::logging::LogCapture log;
            rh::detail::InboxLease lease(inbox, reclaim, 0.5);
            lease.start_up();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((fs::exists(inbox / "u.json.claimed") || fs::exists(inbox / "r.json.claimed")) &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lease.keep();
            }
            EXPECT_FALSE(fs::exists(inbox / "u.json.claimed"));
            EXPECT_FALSE(fs::exists(inbox / "r.json.claimed"));
            EXPECT_EQ(fs::exists(inbox / "u.json"), reclaim);
            EXPECT_EQ(fs::exists(inbox / "r.json"), reclaim);
            if (reclaim) {
                EXPECT_EQ(read_file(inbox / "u.json"), text);
            }
            EXPECT_TRUE(log.contains((inbox / "u.json.claimed").string() + ": it cannot be read"))
                << ::testing::PrintToString(log.messages());
            lease.end();
        }
    }
}

}  // namespace hold_test
