// The project lease one writing job holds, whoever starts it: taken when none stands,
// refused naming the holder while that one lives, taken over once it has ended, and given
// up by its own job alone.
#include "backend/base/jobs/project_lease.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/support.h"

namespace project_lease_test {

namespace fs = std::filesystem;
namespace pl = tsy::project_lease;
using tsy::Json;

std::string pid_ns() {
    char buf[128];
    const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A holder on this machine: this very test process, under a session of another job.
pl::Holder here(std::string request) {
    pl::Holder h;
    static_cast<tsy::process_owner::Owner&>(h) = {
        .session = "00000000aaaaaaaa",
        .host = "this-host",
        .pid = ::getpid(),
        .boot = tsy::atomic_io::boot_id(),
        .pid_ns = pid_ns(),
        .pid_start = static_cast<long long>(tsy::atomic_io::process_start_ticks(::getpid()).value_or(0))};
    h.request = std::move(request);
    return h;
}

void write_lease(const fs::path& project, const pl::Holder& h) {
    tsy::testing::write_file(project / pl::PROJECT_LEASE,
                             tsy::json::dumps(Json{{"request", h.request}, {"owner", h.to_json()}}));
}

TEST(ProjectLease, TakenWhenFreeAndGivenUpByItsJob) {
    tsy::testing::TempDir tmp;
    const fs::path project = tmp / "shot";
    fs::create_directories(project);
    {
        const pl::ProjectLease lease(project, "tessaly-app run-job sam3_track");
        ASSERT_TRUE(lease.held());
        const auto holder = pl::read_holder(project);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->request, "tessaly-app run-job sam3_track");
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_EQ(holder->session, lease.self().session);
        const Json record = tsy::json::loads(tsy::testing::read_file(project / pl::PROJECT_LEASE));
        std::vector<std::string> keys;
        for (const auto& [key, value] : record["owner"].items()) keys.push_back(key);
        // The form the farm's sessions read and write, with the nonce of this one lease.
        EXPECT_EQ(keys, (std::vector<std::string>{"host", "pid", "session", "boot", "pid_ns", "pid_start", "nonce"}));
        EXPECT_EQ(tsy::testing::keys_of(record), (std::vector<std::string>{"request", "owner", "beat"}));
        // Hosts that cannot see this process judge the job by the change of its record.
        EXPECT_TRUE(tsy::testing::eventually(
            [&] {
                const Json now = tsy::json::loads(tsy::testing::read_file(project / pl::PROJECT_LEASE));
                return now["beat"].get<long long>() > record["beat"].get<long long>() &&
                       now["owner"] == record["owner"];
            },
            std::chrono::milliseconds(6000)));
        // A second job of the same process is another job.
        EXPECT_THROW(pl::ProjectLease(project, "another"), pl::ProjectBusy);
    }
    EXPECT_TRUE(tsy::testing::names_in(project).empty()) << "the lease is given up, nothing is left";
}

TEST(ProjectLease, AStandingLeaseIsRefusedWhileItsHolderLivesAndTakenOverOnceItEnded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        bool busy;
        // For a holder that cannot be judged from here: the refusal names the lease file
        // and says how to let it go.
        bool tells_how_to_let_go = false;
    };
    const std::vector<Case> cases = {
        {"a live job on this machine", [](const fs::path& p) { write_lease(p, here("0001.json.claimed")); }, true},
        {"a job on another machine",
         [](const fs::path& p) {
             pl::Holder h = here("0001.json.claimed");
             h.boot = "another-boot";
             write_lease(p, h);
         },
         true, true},
        {"a job whose process ended (its pid is another process's now)",
         [](const fs::path& p) {
             pl::Holder h = here("0001.json.claimed");
             h.pid_start += 1;
             write_lease(p, h);
         },
         false},
        {"a record that is no lease", [](const fs::path& p) { tsy::testing::write_file(p / pl::PROJECT_LEASE, "{cut"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp;
        const fs::path project = tmp / "shot";
        fs::create_directories(project);
        c.arrange(project);
        const std::string before = tsy::testing::read_file(project / pl::PROJECT_LEASE);
        if (c.busy) {
            try {
                pl::ProjectLease lease(project, "tessaly-app run-job void_cleanup");
                ADD_FAILURE() << "taken";
            } catch (const pl::ProjectBusy& e) {
                EXPECT_EQ(std::string(e.what()), "the project in " + project.string() +
                                                     " is busy: the job \"0001.json.claimed\" (host this-host, pid " +
                                                     std::to_string(::getpid()) +
                                                     ") is writing it; run this job again once that one has ended" +
                                                     (c.tells_how_to_let_go
                                                          ? ". That job cannot be checked from this machine: if it no "
                                                            "longer runs (a copy of a project that a farm job was "
                                                            "writing keeps its lease), remove the lease file " +
                                                                (project / pl::PROJECT_LEASE).string() +
                                                                " and run this job again"
                                                          : std::string()));
            }
            EXPECT_EQ(tsy::testing::read_file(project / pl::PROJECT_LEASE), before) << "left as it stood";
            continue;
        }
        {
            const pl::ProjectLease lease(project, "tessaly-app run-job void_cleanup");
            EXPECT_TRUE(lease.held());
            EXPECT_EQ(pl::read_holder(project)->session, lease.self().session);
        }
        EXPECT_TRUE(tsy::testing::names_in(project).empty());
    }
}

TEST(ProjectLease, AJobGivesUpNoLeaseButItsOwn) {
    tsy::testing::TempDir tmp;
    const fs::path project = tmp / "shot";
    fs::create_directories(project);
    {
        const pl::ProjectLease lease(project, "mine");
        // Taken over meanwhile by someone who judged this job gone.
        write_lease(project, here("theirs"));
    }
    ASSERT_TRUE(pl::read_holder(project));
    EXPECT_EQ(pl::read_holder(project)->request, "theirs");
}

TEST(ProjectLease, AFolderWithoutRoomForALeaseIsLetThrough) {
    tsy::testing::TempDir tmp;
    const pl::ProjectLease lease(tmp / "missing", "tessaly-app run-job sam3_track");
    EXPECT_FALSE(lease.held());
}


// An owner record (a project's lease, a folder's record, a lock) through power cuts: once
// made, once its keeper beat and something else flushed its folder, it comes back whole,
// never as an empty file the next job must take for a record it cannot read; once its
// holder gave it up it does not come back.
TEST(ProjectLease, AnOwnerRecordOutlivesACutWholeAndOneGivenUpStaysGone) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    namespace po = tsy::process_owner;
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "folders ordered by a journal" : "strict");
        tsy::testing::TempDir tmp;
        fs::create_directories(tmp / "backing" / "shot");
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.lenient = lenient});
        const fs::path project = disk.root() / "shot";
        const fs::path record = project / pl::PROJECT_LEASE;
        const std::string nonce = po::random_hex();
        const auto text = [owner = here("tessaly-app run-job sam3_track").to_json(), nonce](long long beat) {
            Json o = owner;
            o["nonce"] = nonce;
            return tsy::json::dumps(Json{{"request", "tessaly-app run-job sam3_track"}, {"owner", o}, {"beat", beat}});
        };
        ASSERT_EQ(po::create_record(record, project / ".lease.tmp", text(0)), 0);
        // The project's document written meanwhile flushes the folder the record is in.
        tsy::atomic_io::write_text(project / "project.json", "{}");
        disk.cut();
        ASSERT_TRUE(po::read_record(record)) << "made: \"" << tsy::testing::read_file(record) << "\"";
        {
            const po::RecordKeeper keeper(record, text, nonce, 0.05);
            ASSERT_TRUE(tsy::testing::eventually(
                [&] {
                    const auto now = po::read_record(record);
                    return now && (*now)["beat"] != Json(0);
                },
                std::chrono::milliseconds(8000)));
        }
        tsy::atomic_io::write_text(project / "project.json", "{\"a\": 1}");
        disk.cut();
        const auto beaten = po::read_record(record);
        ASSERT_TRUE(beaten) << "after a beat: \"" << tsy::testing::read_file(record) << "\"";
        EXPECT_NE((*beaten)["beat"], Json(0));
        po::remove_own_record(record, nonce);
        disk.cut();
        EXPECT_FALSE(fs::exists(record)) << "a record given up stays gone";
        EXPECT_EQ(tsy::testing::names_in(project), (std::vector<std::string>{"project.json"}));
    }
}

// A project on storage that fails for a moment (a file server restarting answers every
// call with an error, as a soft mount does): the job that holds its lease ends without
// raising from the lease's release, and the lease it could not give up stands for others
// to judge by its stillness. While the lease cannot be read the job is not told it lost it.
TEST(ProjectLease, StorageThatFailsAtTheReleaseRaisesNothing) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        int err;
        bool at_flush;  // the disk starts failing at the job's next flush
    };
    const Case cases[] = {{"EIO", EIO, false},          {"ENOTCONN", ENOTCONN, false}, {"ETIMEDOUT", ETIMEDOUT, false},
                          {"ESTALE", ESTALE, false},    {"EIO from a flush", EIO, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int err = c.err;
        tsy::testing::TempDir tmp;
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount");
        const fs::path project = disk.root() / "shot";
        fs::create_directories(project);
        {
            pl::ProjectLease lease(project, "tessaly-app run-job sam3_track");
            ASSERT_TRUE(lease.held());
            if (c.at_flush) {
                disk.fail_from_flush(1, err);
                EXPECT_ANY_THROW(tsy::atomic_io::write_text(project / "frame.json", "{}"));
            } else {
                disk.fail(err);
            }
            EXPECT_EQ(lease.why_lost(), "");
            // The release runs from the destructor at the end of this scope as well.
            EXPECT_NO_THROW(lease.release());
        }
        disk.fail(0);
        EXPECT_TRUE(pl::read_holder(project)) << "the lease that could not be given up is gone";
    }
}

// A job that cannot read or write its project's lease for a moment (the file server
// restarting) is not let through without one, nor does it take a lease it cannot read
// for a lease of nobody's: it is refused naming the storage's failure.
TEST(ProjectLease, StorageThatCannotBeReachedLetsNoJobThrough) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool standing : {false, true}) {
        for (const int err : {EIO, ENOTCONN, ETIMEDOUT}) {
            SCOPED_TRACE(std::string(standing ? "a lease stands, " : "no lease, ") + std::strerror(err));
            tsy::testing::TempDir tmp;
            tsy::testing::CutFs disk(tmp / "backing", tmp / "mount");
            const fs::path project = disk.root() / "shot";
            fs::create_directories(project);
            pl::Holder other = here("tessaly-app run-job sam3_track");
            other.host = "elsewhere";
            other.boot = "another-boot";
            if (standing) write_lease(project, other);
            disk.fail(err);
            std::string what;
            try {
                const pl::ProjectLease lease(project, "tessaly-app run-job mematte_alpha");
                what = lease.held() ? "held" : "let through";
            } catch (const pl::ProjectBusy&) {
                what = "busy";
            } catch (const tsy::Error& e) {
                what = e.what();
            }
            disk.fail(0);
            EXPECT_EQ(what, "cannot take the project lease " + (project / pl::PROJECT_LEASE).string() + ": " +
                                std::strerror(err) +
                                "; the project's storage cannot be reached now: run this job again once it can");
            if (standing) {
                ASSERT_TRUE(pl::read_holder(project));
                EXPECT_EQ(pl::read_holder(project)->host, "elsewhere");
            }
        }
    }
}

// A job is told that it may no longer write its project once its lease is another's, is
// gone, or, on a file system that cannot exchange two names in one step, its beat stood
// still past the time others wait before they take a lease over (its storage hung that
// long): it then stops writing, as a farm request does. Where the file system exchanges,
// the late beat sees that nobody took the lease, and the job writes on.
TEST(ProjectLease, AJobIsToldOnceItsLeaseIsLost) {
    struct Case {
        const char* name;
        std::function<void(tsy::testing::CutFs&, const fs::path&)> meanwhile;
        const char* says;  // null: the lease is kept
        bool exchange = true;
    };
    const auto hang_past_the_takeover = [](tsy::testing::CutFs& disk, const fs::path&) {
        disk.hang();
        ASSERT_TRUE(tsy::testing::eventually([&] { return disk.hung() > 0; }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::duration<double>(tsy::process_owner::TAKEOVER_SECONDS));
        disk.resume();
    };
    const Case cases[] = {
        {"another job holds it", [](tsy::testing::CutFs&, const fs::path& p) { write_lease(p, here("theirs")); },
         "is held by the job \"theirs\""},
        {"it was removed", [](tsy::testing::CutFs&, const fs::path& p) { fs::remove(p / pl::PROJECT_LEASE); },
         "is gone"},
        {"its storage hung past the takeover, no exchange", hang_past_the_takeover, "stood still past its lease",
         false},
        {"its storage hung past the takeover and nobody took the lease", hang_past_the_takeover, nullptr},
    };
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp;
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.no_exchange = !c.exchange});
        const fs::path project = disk.root() / "shot";
        fs::create_directories(project);
        pl::ProjectLease lease(project, "tessaly-app run-job sam3_track");
        ASSERT_TRUE(lease.held());
        EXPECT_EQ(lease.why_lost(), "");
        // The job's writes into its project, fenced by its lease as run-job fences them.
        const tsy::publish_fence::Scope fence(project, [&lease] { return lease.why_lost(); });
        EXPECT_NO_THROW(tsy::atomic_io::write_text(project / "before.json", "{}"));
        c.meanwhile(disk, project);
        if (!c.says) {
            // Two beats past the hang: the lease is still this job's, and it writes on.
            const auto beat = [&] {
                const auto record = tsy::process_owner::read_record(project / pl::PROJECT_LEASE);
                return record && record->is_object() ? record->value("beat", -1) : -1;
            };
            const int after = beat();
            EXPECT_TRUE(tsy::testing::eventually([&] { return beat() >= after + 2; }, std::chrono::seconds(60)));
            EXPECT_EQ(lease.why_lost(), "");
            EXPECT_NO_THROW(tsy::atomic_io::write_text(project / "after.json", "{}"));
            continue;
        }
        std::string why;
        EXPECT_TRUE(tsy::testing::eventually([&] { return !(why = lease.why_lost()).empty(); },
                                             std::chrono::seconds(10)));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(lease.why_lost(), why) << "a lost lease stays lost";
        EXPECT_THROW(tsy::atomic_io::write_text(project / "after.json", "{}"), tsy::publish_fence::Fenced);
        EXPECT_FALSE(fs::exists(project / "after.json"));
    }
}

}  // namespace project_lease_test
