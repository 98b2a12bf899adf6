// Whole job server processes on real inbox folders: the second program runs the server's
// own command line with the scripted task kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/small_disk.h"
#include "backend/base/jobs/project_lease.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace serve_test {

using namespace renderhost_test;
namespace rh = tsy::renderhost;
namespace sp = tsy::subprocess;

bool wait_for(const std::function<bool()>& done, double seconds = 30.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One server process; its standard output and error go to files of the test folder.
struct Server {
    sp::Child child;
    fs::path out, err;

    std::optional<int> wait(int seconds = 60) { return child.wait(std::chrono::seconds(seconds)); }
    std::string stdout_text() const { return read_file(out); }
    std::string stderr_text() const { return read_file(err); }
    // The serving session: the one child of the process started, which watches it.
    pid_t session_pid() const {
        const std::string pid = std::to_string(child.pid());
        std::istringstream in(read_file("/proc/" + pid + "/task/" + pid + "/children"));
        pid_t session = 0;
        in >> session;
        return session;
    }
};

class Farm : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(inbox); }
    void TearDown() override {
        for (auto& s : servers)
            if (s->child.running()) {
                s->child.kill();
                s->wait(10);
            }
    }

    // `prefix` runs the program through another (setpriv for another user).
    Server& start(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt,
                  const std::vector<std::string>& prefix = {}) {
        const int n = static_cast<int>(servers.size());
        auto s = std::make_unique<Server>();
        s->out = tmp / ("out" + std::to_string(n));
        s->err = tmp / ("err" + std::to_string(n));
        const int out = ::open(s->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(s->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        args.insert(args.begin(), RENDERHOST_SCRIPTED);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        sp::Environ env = sp::current_environ();
        env["XDG_DATA_HOME"] = (tmp / "data").string();
        s->child = sp::spawn({.argv = args,
                              .env = env,
                              .cwd = cwd,
                              .stdout_mode = sp::Stdio::fd,
                              .stderr_mode = sp::Stdio::fd,
                              .stdout_fd = out,
                              .stderr_fd = err});
        ::close(out);
        ::close(err);
        servers.push_back(std::move(s));
        return *servers.back();
    }
    Server& start_on_inbox(std::vector<std::string> more) {
        std::vector<std::string> args = {"--inbox", inbox.string(), "--poll", "0.05"};
        args.insert(args.end(), more.begin(), more.end());
        return start(args);
    }

    // A scripted task in its own job folder, its request dropped the way the farm back end
    // drops it: written under a hidden name, then renamed in.
    // With `mtime`, the request's place in the queue is set before it is renamed in.
    fs::path drop(const std::string& id, Json task, std::optional<double> mtime = std::nullopt) {
        const fs::path dir = tmp / "jobs" / id;
        fs::create_directories(dir);
        task["task_id"] = id;
        task["task_type"] = "scripted";
        if (!task.contains("record")) task["record"] = (tmp / "runs").string();
        write_file(dir / "task.json", tsy::json::dumps(task));
        const fs::path hidden = inbox / ("." + id + ".tmp");
        write_file(hidden, tsy::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                                 {"task_file", (dir / "task.json").string()}}));
        if (mtime) set_mtime(hidden, *mtime);
        fs::rename(hidden, inbox / (id + ".json"));
        return dir;
    }
    std::map<std::string, int> runs() const {
        std::map<std::string, int> out;
        std::istringstream in(fs::exists(tmp / "runs") ? read_file(tmp / "runs") : "");
        for (std::string line; std::getline(in, line);) ++out[line.substr(0, line.find(' '))];
        return out;
    }
    // The runs of tasks dropped with "record_pid" that the process `pid` made.
    std::multiset<std::string> runs_in(pid_t pid) const {
        std::multiset<std::string> out;
        const std::string tail = " " + std::to_string(pid);
        std::istringstream in(fs::exists(tmp / "runs") ? read_file(tmp / "runs") : "");
        for (std::string line; std::getline(in, line);)
            if (line.ends_with(tail)) out.insert(line.substr(0, line.size() - tail.size()));
        return out;
    }
    // The job ids of the claims in the inbox that name the process `pid` as their owner.
    std::multiset<std::string> claims_of(pid_t pid) const {
        std::multiset<std::string> out;
        for (const std::string& name : claimed_files()) {
            std::optional<Json> claim;
            try {
                claim = tsy::json::loads(read_file(inbox / name));
            } catch (const std::exception&) {
                continue;  // being written: it names nobody yet
            }
            if (!claim || !claim->is_object()) continue;
            const Json owner = claim->value(std::string(rh::detail::CLAIMED_BY), Json());
            if (owner.is_object() && owner.value("pid", 0) == pid) out.insert(claim->value("job_id", std::string()));
        }
        return out;
    }
    // Kills the session of `s` at a moment when every request it holds has started its task
    // in it (the session stopped while that is looked at): a claim held when the session
    // dies counts as a run against its request whether or not its task had started, so that
    // killing it only then makes every run counted one the request's task made.
    void kill_once_its_runs_started(Server& s) {
        const pid_t session = s.session_pid();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            s.child.signal_group(SIGSTOP);
            // A session that ran a request once and holds it again is not told apart here;
            // none of the requests of the test it serves comes back to the same session.
            const std::multiset<std::string> held = claims_of(session), ran = runs_in(session);
            const bool started = std::all_of(held.begin(), held.end(), [&](const std::string& id) {
                return ran.count(id) > 0;
            });
            if ((started && !held.empty()) || std::chrono::steady_clock::now() > until) {
                EXPECT_TRUE(started) << "session " << session << " holds requests it has not started: "
                                     << ::testing::PrintToString(held) << "\n" << s.stderr_text();
                break;
            }
            s.child.signal_group(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s.child.kill();
    }
    std::vector<std::string> claimed_files() const {
        std::vector<std::string> out;
        for (const auto& n : all_names(inbox))
            if (n.ends_with(".claimed")) out.push_back(n);
        return out;
    }

    TempDir tmp;
    fs::path inbox = tmp / "inbox";
    std::vector<std::unique_ptr<Server>> servers;
};

TEST_F(Farm, ThreeServersServeEveryRequestOnce) {
    constexpr int kRequests = 100;
    for (int i = 0; i < 3; ++i) start_on_inbox({"--gpus", "2", "--idle-timeout", "3"});
    std::vector<fs::path> dirs;
    for (int i = 0; i < kRequests; ++i) {
        dirs.push_back(drop("r" + std::to_string(i), {{"action", i % 10 == 0 ? "fail" : "succeed"}}));
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& s : servers) EXPECT_EQ(s->wait(), std::optional<int>(0)) << s->stderr_text();

    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(read_file(dirs[i] / "server.done"), i % 10 == 0 ? "1" : "0") << dirs[i];
        EXPECT_TRUE(fs::exists(dirs[i] / "result.json"));
    }
    const auto counted = runs();
    EXPECT_EQ(counted.size(), static_cast<std::size_t>(kRequests));
    for (const auto& [id, n] : counted) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{std::string(rh::detail::INBOX_LOCK)});
}

// A session started as a scheduler starts it (an idle timeout, orphans reclaimed) on an
// inbox whose file server restarts (every call fails) and then hangs (every call waits):
// it rides both out, serving what is dropped after each, rather than taking an inbox it
// cannot read for a stop or for an error that ends it.
TEST_F(Farm, ASupervisedSessionRidesOutAFileServerThatRestartsAndHangs) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Outage {
        const char* name;
        std::function<void(tsy::testing::CutFs&)> out, back;
    };
    const Outage outages[] = {
        {"restart (EIO)", [](tsy::testing::CutFs& d) { d.fail(EIO); }, [](tsy::testing::CutFs& d) { d.fail(0); }},
        {"restart (ENOTCONN)", [](tsy::testing::CutFs& d) { d.fail(ENOTCONN); },
         [](tsy::testing::CutFs& d) { d.fail(0); }},
        {"hang", [](tsy::testing::CutFs& d) { d.hang(); }, [](tsy::testing::CutFs& d) { d.resume(); }},
    };
    tsy::testing::CutFs disk(tmp / "inbox-disk", inbox);
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "300", "--reclaim-orphans"});
    const auto beating = [&] {
        for (const std::string& n : all_names(inbox))
            if (n.starts_with(rh::detail::HEARTBEAT_PREFIX) && n.ends_with(rh::detail::HEARTBEAT_SUFFIX)) return true;
        return false;
    };
    ASSERT_TRUE(wait_for(beating)) << s.stderr_text();
    for (const Outage& o : outages) {
        SCOPED_TRACE(o.name);
        o.out(disk);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        o.back(disk);
        const fs::path dir = drop("after" + std::to_string(&o - outages), {{"action", "succeed"}});
        ASSERT_TRUE(wait_for([&] { return fs::is_regular_file(dir / "server.done"); }, 60.0))
            << s.stderr_text();
        EXPECT_EQ(read_file(dir / "server.done"), "0");
    }
    write_file(inbox / ".stop", "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find("renderhost: OSError"), std::string::npos) << s.stderr_text();
}

TEST_F(Farm, ASlowInPlaceWriteIsDiscardedAndACrashDoesNotStopTheWorker) {
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1.5"});
    // Written in place under its final name, slowly: the claim meets half a request.
    const int fd = ::open((inbox / "slow.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{\"job_id\": ", 11), 11);
    ASSERT_TRUE(wait_for([&] { return !fs::exists(inbox / "slow.json"); }));
    ::close(fd);
    const fs::path raised = drop("raised", {{"action", "raise"}, {"message", "bad plate"}});
    const fs::path after = drop("after", {{"action", "succeed"}});
    EXPECT_EQ(s.wait(), std::optional<int>(0));

    EXPECT_NE(s.stderr_text().find("discarding unreadable request"), std::string::npos);
    EXPECT_EQ(read_file(raised / "server.done"), "1");
    EXPECT_NE(read_file(raised / "result.json").find("ValueError: bad plate"), std::string::npos);
    EXPECT_EQ(read_file(after / "server.done"), "0");
    EXPECT_TRUE(claimed_files().empty());
}

TEST_F(Farm, ARunWhoseAnswerCannotBeWrittenGivesItsRequestBack) {
    // The done marker cannot be put in place (as on a mount cut under the job): the claim
    // is not taken for answered, the request runs again, and is answered once it can be.
    const fs::path dir = drop("cut", {{"action", "succeed"}});
    fs::create_directories(dir / "server.done" / "blocked");
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs()["cut"] >= 2; })) << s.stderr_text();
    fs::remove_all(dir / "server.done");
    ASSERT_TRUE(wait_for([&] { return fs::is_regular_file(dir / "server.done"); })) << s.stderr_text();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(s.wait(), std::optional<int>(0));
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_TRUE(claimed_files().empty());
    EXPECT_NE(s.stderr_text().find("was not answered: given back to run again"), std::string::npos) << s.stderr_text();
    EXPECT_EQ(s.stderr_text().find("cannot remove the answered claim"), std::string::npos) << s.stderr_text();
}

TEST_F(Farm, AKilledServersRequestRunsAgainOnlyWithReclaim) {
    for (const bool reclaim : {true, false}) {
        SCOPED_TRACE(reclaim ? "reclaim" : "no reclaim");
        fs::remove(tmp / "runs");
        const std::string id = reclaim ? "k1" : "k2";
        const fs::path dir = drop(id, {{"action", "kill"}, {"once_file", (tmp / (id + ".once")).string()}});
        Server& first = start_on_inbox({"--gpus", "1"});
        EXPECT_EQ(first.wait(), std::optional<int>(-SIGKILL));
        EXPECT_EQ(claimed_files(), std::vector<std::string>{id + ".json.claimed"});

        std::vector<std::string> args = {"--gpus", "1", "--idle-timeout", "1"};
        if (reclaim) args.push_back("--reclaim-orphans");
        Server& second = start_on_inbox(args);
        EXPECT_EQ(second.wait(), std::optional<int>(0));
        EXPECT_TRUE(claimed_files().empty());
        EXPECT_EQ(fs::exists(dir / "server.done"), reclaim);
        EXPECT_EQ(runs()[id], reclaim ? 2 : 1);
    }
}

TEST_F(Farm, ARequestWhoseRunsEndedTwoSessionsIsAnsweredFailedNotRunAgain) {
    // Each session is cut while it runs the request and the next one reclaims it. A run
    // whose session was killed counts against the request, whether its watcher saw it die
    // or died with it (the whole process group killed, as an out-of-memory kill of a
    // container or service does); one stopped by SIGTERM does not. The session that finds
    // two killed runs answers it failed without running it.
    constexpr int kGroupKill = -SIGKILL;  // SIGKILL to the whole group, the watcher with it
    struct Case {
        const char* name;
        std::vector<int> cuts;  // the signal that ends each session in turn
        const char* done;       // the answer of the session after the last cut
    };
    const Case cases[] = {
        {"killed twice", {SIGKILL, SIGKILL}, "1"},
        {"stopped, then killed", {SIGTERM, SIGKILL}, "2"},
        {"killed, stopped, killed", {SIGKILL, SIGTERM, SIGKILL}, "1"},
        {"group killed twice", {kGroupKill, kGroupKill}, "1"},
        {"stopped, then group killed", {SIGTERM, kGroupKill}, "2"},
        {"killed, then group killed", {SIGKILL, kGroupKill}, "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "lost" + std::to_string(n++);
        const fs::path dir = drop(id, {{"action", "watch_cancel"}, {"seconds", 60.0}});
        for (std::size_t i = 0; i < c.cuts.size(); ++i) {
            Server& cut = start_on_inbox({"--gpus", "1", "--reclaim-orphans"});
            ASSERT_TRUE(wait_for([&] { return runs()[id] == static_cast<int>(i + 1); })) << cut.stderr_text();
            // A kill ends the session under its watcher (a crash, the kernel's kill); the
            // farm manager's stop goes to the process it started.
            if (c.cuts[i] == SIGKILL) {
                const pid_t session = cut.session_pid();
                ASSERT_GT(session, 0);
                ::kill(session, SIGKILL);
            } else if (c.cuts[i] == kGroupKill) {
                cut.child.signal_group(SIGKILL);
            } else {
                cut.child.send_signal(c.cuts[i]);
            }
            EXPECT_EQ(cut.wait(), c.cuts[i] == SIGTERM ? std::optional<int>(128 + SIGTERM) : std::optional<int>(-SIGKILL))
                << cut.stderr_text();
            EXPECT_EQ(claimed_files(), std::vector<std::string>{id + ".json.claimed"});
            EXPECT_FALSE(fs::exists(dir / "server.done"));
        }
        const bool failed = std::string(c.done) == "1";
        const int runs_in_all = static_cast<int>(c.cuts.size()) + (failed ? 0 : 1);
        Server& last = start_on_inbox({"--gpus", "1", "--idle-timeout", "1", "--reclaim-orphans"});
        if (!failed) {
            ASSERT_TRUE(wait_for([&] { return runs()[id] == runs_in_all; })) << last.stderr_text();
            write_file(dir / "cancel", "");
        }
        EXPECT_EQ(last.wait(), std::optional<int>(0)) << last.stderr_text();
        EXPECT_EQ(read_file(dir / "server.done"), c.done);
        EXPECT_EQ(runs()[id], runs_in_all);
        const std::string result = read_file(dir / "result.json");
        EXPECT_NE(result.find("\"success\": false"), std::string::npos) << result;
        const std::string why = "request " + (inbox / (id + ".json")).string() +
                                " was not run again: its runs ended the 2 sessions that ran it";
        EXPECT_EQ(result.find(why) != std::string::npos, failed) << result;
        EXPECT_EQ(last.stderr_text().find("answered as failed") != std::string::npos, failed) << last.stderr_text();
        EXPECT_TRUE(claimed_files().empty());
    }
}

TEST_F(Farm, AReclaimNeverReplacesANewerRequest) {
    // A claim that records no owner (an older server's) is an orphan once it is older
    // than the lease; giving it back must not replace the request dropped since under its
    // name.
    const fs::path old_job = tmp / "jobs" / "old";
    fs::create_directories(old_job);
    write_file(inbox / "42.json.claimed", tsy::json::dumps(Json{{"job_id", "old"}, {"job_dir", old_job.string()}}));
    const fs::path dir = drop("42", {{"action", "succeed"}});
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1", "--reclaim-orphans"});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("processing job 42"), std::string::npos);
    EXPECT_EQ(s.stderr_text().find("processing job old"), std::string::npos);
    EXPECT_NE(s.stderr_text().find("cannot take it back -- claim removed"), std::string::npos) << s.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_TRUE(all_names(old_job).empty());
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{std::string(rh::detail::INBOX_LOCK)});
}

TEST_F(Farm, AnOrphanRunsOnceInTheSessionThatLivesOn) {
    // Two sessions on one inbox: the one running the request is cut short, the other is
    // not restarted. It leaves the claim alone while its owner lives, however long, and
    // runs it once the owner is gone.
    struct Case {
        const char* name;
        int signal;
        std::optional<int> exit;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM, 128 + SIGTERM}, {"SIGKILL", SIGKILL, -SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("cut-") + c.name;
        const fs::path dir = drop(id, {{"action", "watch_cancel"}, {"seconds", 60.0},
                                       {"once_file", (tmp / (id + ".once")).string()}});
        Server& cut = start_on_inbox({"--gpus", "1"});
        ASSERT_TRUE(wait_for([&] { return runs()[id] == 1; })) << cut.stderr_text();
        Server& other = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
        // Longer than the lease: a live owner's claim is never taken.
        std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2));
        EXPECT_EQ(runs()[id], 1);
        EXPECT_EQ(claimed_files(), std::vector<std::string>{id + ".json.claimed"});
        EXPECT_FALSE(fs::exists(dir / "server.done"));

        cut.child.send_signal(c.signal);
        EXPECT_EQ(cut.wait(), c.exit) << cut.stderr_text();
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); }, 3 * rh::detail::LEASE_SECONDS))
            << other.stderr_text();
        EXPECT_EQ(read_file(dir / "server.done"), "0");
        EXPECT_EQ(runs()[id], 2);
        EXPECT_NE(other.stderr_text().find("claim " + (inbox / (id + ".json.claimed")).string()), std::string::npos)
            << other.stderr_text();
        write_file(inbox / ".stop", "");
        EXPECT_EQ(other.wait(), std::optional<int>(0)) << other.stderr_text();
        EXPECT_EQ(runs()[id], 2);
        EXPECT_TRUE(claimed_files().empty());
    }
}

TEST_F(Farm, AClaimWhoseOwnersHeartbeatStopsIsRunAgainAndALiveOneNever) {
    // Owners on another host: only their heartbeats tell whether they live. The heartbeat
    // of one is kept fresh by the test, the other's stopped a minute ago.
    struct Owned {
        std::string id;
        std::string session;
        bool alive;
        fs::path dir;
    };
    // The third was answered before its owner stopped: it is over, not to be run again.
    // The fourth's owner had stopped too, and a session settling it was cut short.
    std::vector<Owned> owned = {{"held", "00000000aaaaaaaa", true, {}},
                                {"lost", "00000000bbbbbbbb", false, {}},
                                {"answered", "00000000cccccccc", false, {}},
                                {"set-aside", "00000000bbbbbbbb", false, {}}};
    for (Owned& o : owned) {
        o.dir = drop(o.id, {{"action", "succeed"}});
        Json req = tsy::json::loads(read_file(inbox / (o.id + ".json")));
        req["_claimed_by"] = {{"host", "elsewhere"}, {"pid", 1}, {"session", o.session}};
        fs::remove(inbox / (o.id + ".json"));
        write_file(inbox / (o.id + ".json.claimed"), tsy::json::dumps(req));
        write_file(inbox / (".renderhost." + o.session + ".alive"), "{}");
    }
    for (const char* gone : {"00000000bbbbbbbb", "00000000cccccccc"}) {
        const fs::path beat = inbox / (".renderhost." + std::string(gone) + ".alive");
        fs::last_write_time(beat, fs::last_write_time(beat) - std::chrono::seconds(60));
    }
    write_file(owned[2].dir / "server.done", "0");
    fs::rename(inbox / "set-aside.json.claimed", inbox / ".set-aside.json.claimed.00000000cccccccc.reclaim");
    std::atomic<bool> beating{true};
    std::thread beat([&] {
        while (beating) {
            write_file(inbox / ".renderhost.00000000aaaaaaaa.alive", "{}");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(owned[1].dir / "server.done"); }));
    ASSERT_TRUE(wait_for([&] { return fs::exists(owned[3].dir / "server.done"); })) << s.stderr_text();
    std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2));
    write_file(inbox / ".stop", "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    beating = false;
    beat.join();
    EXPECT_EQ(read_file(owned[1].dir / "server.done"), "0");
    EXPECT_NE(s.stderr_text().find("the heartbeat of its owner session 00000000bbbbbbbb (host elsewhere, pid 1) has not changed for"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_FALSE(fs::exists(owned[0].dir / "server.done"));
    EXPECT_NE(s.stderr_text().find("its job folder holds " + (owned[2].dir / "server.done").string() +
                                   " already -- claim removed"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_EQ(read_file(owned[2].dir / "server.done"), "0");
    EXPECT_FALSE(fs::exists(inbox / "answered.json"));
    EXPECT_EQ(claimed_files(), std::vector<std::string>{"held.json.claimed"});
    EXPECT_EQ(read_file(owned[3].dir / "server.done"), "0");
    EXPECT_EQ(runs(), (std::map<std::string, int>{{"lost", 1}, {"set-aside", 1}}));
}

// The answers that arrive in job folders (each is renamed into place), counted from the
// kernel's own record of them, so that a second answer is seen however soon it follows.
class Arrivals {
public:
    Arrivals() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Arrivals() { ::close(fd_); }
    void watch(const fs::path& dir) {
        dirs_[::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM)] = dir;
    }
    // Reads what has arrived so far.
    void drain() {
        alignas(struct inotify_event) char buf[16384];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                if (e->len > 0 && (e->mask & IN_MOVED_FROM)) from_[e->cookie] = e->name;
                if (e->len > 0 && (e->mask & IN_MOVED_TO)) {
                    seen_.push_back({dirs_[e->wd], e->name});
                    sources_.push_back(from_.count(e->cookie) ? from_[e->cookie] : std::string("?"));
                }
                p += sizeof(struct inotify_event) + e->len;
            }
    }
    // The names the files arrived from (a writer's temporary name tells its process), of
    // those read since the `from`th.
    std::string sources(std::size_t from = 0) {
        drain();
        std::string text;
        for (std::size_t i = from; i < seen_.size(); ++i)
            text += seen_[i].first.filename().string() + "/" + seen_[i].second + " from " + sources_[i] + "\n";
        return text;
    }
    // How many files named `name` arrived in `dir`, of those read since the `from`th.
    int count(const fs::path& dir, const std::string& name, std::size_t from = 0) {
        drain();
        int n = 0;
        for (std::size_t i = from; i < seen_.size(); ++i) n += seen_[i].first == dir && seen_[i].second == name;
        return n;
    }
    std::size_t mark() {
        drain();
        return seen_.size();
    }

private:
    int fd_;
    std::map<int, fs::path> dirs_;
    std::vector<std::pair<fs::path, std::string>> seen_;
    std::vector<std::string> sources_;
    std::map<std::uint32_t, std::string> from_;
};

// A session frozen past its lease while no other session serves its inbox: woken, it cannot
// tell whether its job was taken over meanwhile, so it writes nothing more for it; its claim
// still names it, so it gives the request back, runs it again and answers it once.
TEST_F(Farm, ASessionFrozenPastItsLeaseThatNoneTookOverRunsItsRequestAgain) {
    const fs::path dir = drop("r", {{"action", "sleep"}, {"seconds", 4.0}});
    Server& alone = start_on_inbox({"--idle-timeout", "60"});
    ASSERT_TRUE(wait_for([&] { return runs()["r"] == 1; })) << alone.stderr_text();
    alone.child.signal_group(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2));
    alone.child.signal_group(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); })) << alone.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(runs()["r"], 2);
    EXPECT_NE(alone.stderr_text().find("job r: no longer this session's (this session stood still"), std::string::npos)
        << alone.stderr_text();
    EXPECT_NE(alone.stderr_text().find("was not answered: given back to run again"), std::string::npos)
        << alone.stderr_text();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(alone.wait(), std::optional<int>(0)) << alone.stderr_text();
    EXPECT_TRUE(claimed_files().empty());
}

TEST_F(Farm, ASessionFrozenPastItsLeaseWritesNothingForTheJobsItLost) {
    // A node stalls (a paused VM, a suspended job) in the middle of two jobs, one of them
    // holding its project's lease; a live session takes both over and answers them. When
    // the stalled session wakes, its tasks end, and it writes nothing more for them.
    const fs::path project = tmp / "project";
    fs::create_directories(project);
    const fs::path release = tmp / "release";
    const std::vector<fs::path> dirs = {
        drop("p", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}, {"project", project.string()}}),
        drop("q", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}}),
    };
    Arrivals arrivals;
    for (const fs::path& d : dirs) arrivals.watch(d);
    Server& frozen = start_on_inbox({"--gpus", "2", "--idle-timeout", "60"});
    // Frozen inside the tasks, after their first progress reports.
    ASSERT_TRUE(wait_for([&] { return arrivals.count(dirs[0], "progress.json") + arrivals.count(dirs[1], "progress.json") == 2; }))
        << frozen.stderr_text();
    frozen.child.signal_group(SIGSTOP);

    Server& live = start_on_inbox({"--gpus", "2", "--idle-timeout", "60", "--reclaim-orphans"});
    write_file(release, "");
    for (const fs::path& d : dirs)
        ASSERT_TRUE(wait_for([&] { return fs::exists(d / "server.done"); })) << live.stderr_text();
    EXPECT_EQ(runs(), (std::map<std::string, int>{{"p", 2}, {"q", 2}}));
    ASSERT_TRUE(wait_for([&] { return claimed_files().empty(); })) << live.stderr_text();
    // The session gives the project's lease up just after the request's claim.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(project / rh::detail::PROJECT_LEASE); })) << live.stderr_text();

    const std::size_t woken = arrivals.mark();
    frozen.child.signal_group(SIGCONT);
    for (const char* id : {"p", "q"})
        ASSERT_TRUE(wait_for([&] {
            return frozen.stderr_text().find("job " + std::string(id) + ": no longer this session's") != std::string::npos;
        })) << frozen.stderr_text();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(frozen.wait(), std::optional<int>(0)) << frozen.stderr_text();
    EXPECT_EQ(live.wait(), std::optional<int>(0)) << live.stderr_text();
    for (const fs::path& d : dirs) {
        SCOPED_TRACE(d.string());
        EXPECT_EQ(arrivals.count(d, "server.done"), 1);
        EXPECT_EQ(read_file(d / "server.done"), "0");
        for (const char* name : {"server.done", "result.json", "progress.json"})
            EXPECT_EQ(arrivals.count(d, name, woken), 0)
                << name << ": " << read_file(d / name) << "\nafter the wake (a temporary name holds its writer's pid):\n"
                << arrivals.sources(woken) << frozen.stderr_text() << "the live session:\n" << live.stderr_text();
    }
    EXPECT_NE(frozen.stderr_text().find("job p: no longer this session's (its claimed file "), std::string::npos);
    EXPECT_TRUE(claimed_files().empty());
    EXPECT_TRUE(all_names(project).empty());
}

TEST_F(Farm, ARequestWhoseSessionsStoodStillRunsAgainAndIsAnsweredOnce) {
    // Sessions suspended past their lease (a scheduler's suspend, a frozen host) or lost
    // whole with their watchers (a node gone) never saw their runs end them: however often
    // their request is taken over, it runs again and is answered once, "0". A node lost
    // whole shows to the sessions of other nodes as a frozen one does (a heartbeat that
    // stands still, a process they cannot see): here it stands still, never to resume.
    enum Step { start_a, start_b, start_c, suspend_a, suspend_b, resume_a, resume_b, lose_a, lose_b };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // each step but the first waits for the next run to begin
    };
    const Case cases[] = {
        {"A suspended, B takes over, B suspended, A resumed", {start_a, suspend_a, start_b, suspend_b, resume_a}},
        {"A suspended, B takes over and is lost, A resumed", {start_a, suspend_a, start_b, lose_b, resume_a}},
        {"lost twice", {start_a, lose_a, start_b, lose_b, start_c}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "still" + std::to_string(n++);
        const fs::path release = tmp / (id + ".release");
        const fs::path dir = drop(id, {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
        Arrivals arrivals;
        arrivals.watch(dir);
        std::map<char, Server*> hosts;
        std::set<char> lost;
        int started = 0;
        auto logs = [&] {
            std::string all;
            for (const auto& [name, host] : hosts) all += std::string(1, name) + ":\n" + host->stderr_text() + "\n";
            return all;
        };
        for (const Step step : c.steps) {
            switch (step) {
                case start_a:
                case start_b:
                case start_c:
                    // Two workers: one may stand in a job it lost while the other serves.
                    hosts[static_cast<char>('A' + (step - start_a))] =
                        &start_on_inbox({"--gpus", "2", "--idle-timeout", "60", "--reclaim-orphans"});
                    break;
                case suspend_a: hosts['A']->child.signal_group(SIGSTOP); break;
                case suspend_b: hosts['B']->child.signal_group(SIGSTOP); break;
                case resume_a: hosts['A']->child.signal_group(SIGCONT); break;
                case resume_b: hosts['B']->child.signal_group(SIGCONT); break;
                case lose_a:
                case lose_b: {
                    const char host = step == lose_a ? 'A' : 'B';
                    hosts[host]->child.signal_group(SIGSTOP);
                    lost.insert(host);
                    break;
                }
            }
            if (step == start_a || step == start_b || step == start_c || step == resume_a) {
                ++started;
                ASSERT_TRUE(wait_for([&] { return runs()[id] == started; }, 4 * rh::detail::LEASE_SECONDS)) << logs();
            }
        }
        write_file(release, "");
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); })) << logs();
        for (auto& [name, host] : hosts) {
            if (!host->child.running()) continue;
            if (lost.count(name)) {
                // Gone for good: it never wakes to see its job taken.
                host->child.signal_group(SIGKILL);
                EXPECT_EQ(host->wait(), std::optional<int>(-SIGKILL));
            } else {
                host->child.signal_group(SIGCONT);
            }
        }
        write_file(inbox / ".stop", "");
        for (auto& [name, host] : hosts) {
            if (!host->child.running()) continue;
            EXPECT_EQ(host->wait(), std::optional<int>(0)) << logs();
        }
        fs::remove(inbox / ".stop");
        EXPECT_EQ(read_file(dir / "server.done"), "0") << logs();
        EXPECT_EQ(arrivals.count(dir, "server.done"), 1) << logs();
        EXPECT_EQ(runs()[id], started);
        EXPECT_EQ(logs().find("was not run again"), std::string::npos) << logs();
        EXPECT_TRUE(claimed_files().empty()) << logs();
    }
}

TEST_F(Farm, AHostFrozenInsideAFrameWritesNothingInTheProjectOnceAnotherTookItsJob) {
    // The whole host stands still inside a frame of a track, between its cancel check and
    // the frame's write; another host takes the claim and the project lease over, tracks
    // the layer again and answers. Woken, the frozen run's write of that frame is refused:
    // nothing of it lands in the project, and no temporary file of it stays.
    const fs::path plates = tmp / "plates" / "box";
    fs::create_directories(plates);
    for (int i = 1; i <= 4; ++i) {
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40 * i, 90, 200 - 30 * i));
        cv::imwrite((plates / ("box." + std::to_string(1000 + i) + ".png")).string(), frame);
    }
    sp::Environ env = sp::current_environ();
    env["XDG_DATA_HOME"] = (tmp / "data").string();
    env["TESSALY_PROJECTS_PATH"] = (tmp / "Projects").string();
    env["TESSALY_HOME"] = (tmp / "home").string();
    const sp::RunResult made = sp::run({.argv = {TESSALY_APP, "create-project", plates.string(), "--quiet"},
                                        .env = env,
                                        .stdout_mode = sp::Stdio::pipe,
                                        .stderr_mode = sp::Stdio::pipe},
                                       tsy::testing::hang_guard());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path project = made.out.substr(0, made.out.find('\n'));
    const sp::RunResult layer = sp::run({.argv = {TESSALY_APP, "add-layer", project.string(), "--frame", "0", "--name",
                                                  "Box", "--box", "0.2", "0.2", "0.6", "0.7"},
                                         .env = env,
                                         .stdout_mode = sp::Stdio::pipe,
                                         .stderr_mode = sp::Stdio::pipe},
                                        tsy::testing::hang_guard());
    ASSERT_EQ(layer.exit_code, 0) << layer.err;
    const std::int64_t layer_id = tsy::json::loads(layer.out).at("layer_id").get<std::int64_t>();
    const fs::path masks = project / "alpha" / "Hard" / ("layer_" + std::to_string(layer_id));
    fs::create_directories(masks);
    const fs::path dir = drop("box", {{"action", "box_track"}, {"project", project.string()},
                                      {"layer_id", layer_id}, {"frame_seconds", 1.0}});
    Arrivals arrivals;
    arrivals.watch(dir);
    arrivals.watch(masks);
    Server& frozen = start_on_inbox({"--gpus", "1", "--idle-timeout", "60"});
    // Frozen once its first frame is in place, so inside the next frame's model time: a
    // temporary name showing is a write under way, which a freeze may catch after its check.
    ASSERT_TRUE(wait_for([&] {
        for (const std::string& name : all_names(masks))
            if (!name.starts_with(".") && name.ends_with(".png")) return true;
        return false;
    })) << frozen.stderr_text();
    frozen.child.signal_group(SIGSTOP);

    Server& live = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); })) << live.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0") << live.stderr_text();
    ASSERT_TRUE(wait_for([&] { return !fs::exists(project / rh::detail::PROJECT_LEASE); })) << live.stderr_text();
    const auto tracked = tsy::testing::files_by_name(masks, ".png");
    EXPECT_EQ(tracked.size(), 4u);

    const std::size_t woken = arrivals.mark();
    frozen.child.signal_group(SIGCONT);
    ASSERT_TRUE(wait_for([&] {
        return frozen.stderr_text().find("job box: no longer this session's") != std::string::npos;
    })) << frozen.stderr_text();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(frozen.wait(), std::optional<int>(0)) << frozen.stderr_text();
    EXPECT_EQ(live.wait(), std::optional<int>(0)) << live.stderr_text();
    EXPECT_EQ(arrivals.count(dir, "server.done"), 1);
    for (const std::string& name : all_names(masks))
        EXPECT_EQ(arrivals.count(masks, name, woken), 0) << name << " was written after the wake\n"
                                                         << frozen.stderr_text();
    EXPECT_EQ(tsy::testing::files_by_name(masks, ".png"), tracked);
    EXPECT_EQ(all_names(masks).size(), tracked.size()) << "a temporary file stayed";
}

TEST_F(Farm, HeartbeatsAreJudgedByWhetherTheyChangeWhateverTheirTimes) {
    // The file server's clock stepped: two dead sessions' heartbeats stand in the future
    // and never change; a live session's is dated an hour back, over and over, while it
    // keeps beating. The dead ones' claims run again, the live one's never.
    const auto now = fs::file_time_type::clock::now();
    struct Dead {
        const char* id;
        const char* session;
        std::chrono::seconds ahead;
    };
    const Dead dead[] = {{"hour-ahead", "00000000dddddddd", std::chrono::hours(1)},
                         {"minutes-ahead", "00000000eeeeeeee", std::chrono::minutes(10)}};
    std::vector<fs::path> dead_dirs;
    for (const Dead& d : dead) {
        dead_dirs.push_back(drop(d.id, {{"action", "succeed"}}));
        Json req = tsy::json::loads(read_file(inbox / (std::string(d.id) + ".json")));
        req["_claimed_by"] = {{"host", "elsewhere"}, {"pid", 1}, {"session", d.session}};
        fs::remove(inbox / (std::string(d.id) + ".json"));
        write_file(inbox / (std::string(d.id) + ".json.claimed"), tsy::json::dumps(req));
        const fs::path beat = inbox / (".renderhost." + std::string(d.session) + ".alive");
        write_file(beat, "{}");
        fs::last_write_time(beat, now + d.ahead);
    }
    const fs::path release = tmp / "release";
    const fs::path held = drop("held", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
    Server& owner = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs()["held"] == 1; })) << owner.stderr_text();
    std::atomic<bool> back_dating{true};
    std::thread touch([&] {
        const auto hour_back = now - std::chrono::hours(1);
        while (back_dating) {
            for (const auto& name : all_names(inbox)) {
                std::error_code ec;
                if (name.ends_with(".alive") && name.find("dddd") == std::string::npos &&
                    name.find("eeee") == std::string::npos)
                    fs::last_write_time(inbox / name, hour_back, ec);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto watched_from = std::chrono::steady_clock::now();
    Server& observer = start_on_inbox({"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"});
    for (const fs::path& d : dead_dirs)
        EXPECT_TRUE(wait_for([&] { return fs::exists(d / "server.done"); })) << observer.stderr_text();
    // Watched for longer than the lease, with the live session's heartbeat an hour old.
    std::this_thread::sleep_until(watched_from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2)));
    back_dating = false;
    touch.join();
    EXPECT_EQ(claimed_files(), std::vector<std::string>{"held.json.claimed"});
    EXPECT_EQ(runs()["held"], 1);
    EXPECT_EQ(observer.stderr_text().find("processing job held"), std::string::npos) << observer.stderr_text();

    write_file(release, "");
    ASSERT_TRUE(wait_for([&] { return fs::exists(held / "server.done"); })) << owner.stderr_text();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(owner.wait(), std::optional<int>(0)) << owner.stderr_text();
    EXPECT_EQ(observer.wait(), std::optional<int>(0)) << observer.stderr_text();
    const std::string logs = owner.stderr_text() + observer.stderr_text();
    for (const Dead& d : dead) {
        SCOPED_TRACE(d.id);
        EXPECT_NE(logs.find("the heartbeat of its owner session " + std::string(d.session) +
                            " (host elsewhere, pid 1) has not changed for"),
                  std::string::npos)
            << logs;
    }
    EXPECT_EQ(runs(), (std::map<std::string, int>{{"hour-ahead", 1}, {"minutes-ahead", 1}, {"held", 1}}));
    EXPECT_TRUE(claimed_files().empty());
}

TEST_F(Farm, ASessionThatCannotHaveTheInboxLockServesWithoutIt) {
    // Another session holds the lock alone and stands still (frozen in its start-up): a
    // session started now waits for it a bounded time, then serves as one not alone.
    const int fd = ::open((inbox / rh::detail::INBOX_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const fs::path dir = drop("served", {{"action", "succeed"}});
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    ::close(fd);
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_NE(s.stderr_text().find("cannot share the inbox lock " + (inbox / rh::detail::INBOX_LOCK).string() +
                                   " within 2 s"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("another job server serves"), std::string::npos) << s.stderr_text();
}

// Sets or clears the append-only attribute of a folder: its entries can then be neither
// removed nor replaced, as on a file system that fails them for a while. False where the
// file system has no such attribute.
bool append_only(const fs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST_F(Farm, AnAnsweredClaimIsRemovedOnceItCanBeAndARequestDroppedAgainRuns) {
    // The owner answered but could not remove its claim at that moment; or the claim of
    // a live owner on another host stays beside its answer. Either way the claim goes,
    // and the request dropped again under its name runs.
    const fs::path release = tmp / "release";
    const fs::path mine = drop("mine", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
    // Owned by a live session elsewhere whose job folder holds the answer already.
    const fs::path theirs = drop("theirs", {{"action", "succeed"}});
    write_file(theirs / "server.done", "0");
    Json req = tsy::json::loads(read_file(inbox / "theirs.json"));
    req["_claimed_by"] = {{"host", "elsewhere"}, {"pid", 1}, {"session", "00000000aaaaaaaa"}};
    fs::remove(inbox / "theirs.json");
    write_file(inbox / "theirs.json.claimed", tsy::json::dumps(req));
    std::atomic<bool> beating{true};
    std::thread beat([&] {
        for (int n = 0; beating; ++n) {
            write_file(inbox / ".renderhost.00000000aaaaaaaa.alive", std::to_string(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "60"});
    ASSERT_TRUE(wait_for([&] { return runs()["mine"] == 1; })) << s.stderr_text();
    if (!append_only(inbox, true)) {
        beating = false;
        beat.join();
        GTEST_SKIP() << "no append-only folders on this file system";
    }
    write_file(release, "");
    const bool answered = wait_for([&] { return fs::exists(mine / "server.done"); });
    const bool reported =
        wait_for([&] { return s.stderr_text().find("cannot remove the answered claim") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool still_claimed = fs::exists(inbox / "mine.json.claimed");
    ASSERT_TRUE(append_only(inbox, false));
    ASSERT_TRUE(answered && reported) << s.stderr_text();
    EXPECT_TRUE(still_claimed);

    // Dropped again while the claims stand: they wait, then run.
    const std::string request = tsy::json::dumps(Json{{"job_id", "mine"}, {"job_dir", mine.string()},
                                                      {"task_file", (mine / "task.json").string()}});
    write_file(inbox / ".again.tmp", request);
    fs::rename(inbox / ".again.tmp", inbox / "mine.json");
    write_file(inbox / ".again.tmp", tsy::json::dumps(Json{{"job_id", "theirs"}, {"job_dir", theirs.string()},
                                                           {"task_file", (theirs / "task.json").string()}}));
    fs::rename(inbox / ".again.tmp", inbox / "theirs.json");
    EXPECT_TRUE(wait_for([&] { return runs()["mine"] == 2 && runs()["theirs"] == 1; })) << s.stderr_text();
    EXPECT_TRUE(wait_for([&] { return claimed_files().empty(); })) << s.stderr_text();
    beating = false;
    beat.join();
    write_file(inbox / ".stop", "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("answered claim " + (inbox / "mine.json.claimed").string() + " removed at last"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("claim " + (inbox / "theirs.json.claimed").string() +
                                   ": its owner session 00000000aaaaaaaa (host elsewhere, pid 1) lives but answered it"),
              std::string::npos)
        << s.stderr_text();
    for (const fs::path& d : {mine, theirs}) EXPECT_EQ(read_file(d / "server.done"), "0") << d;
}

TEST_F(Farm, AFullInboxLogsARepeatedFailureAFewTimesAndSaysOnceWhenItClears) {
    tsy::testing::SmallFileSystem small(inbox);
    if (!small.mounted()) GTEST_SKIP() << small.why();
    // Requests written whole (under hidden names), the file system filled once the session
    // runs, then the requests put in place.
    std::vector<fs::path> dirs;
    for (const char* id : {"full1", "full2"}) {
        dirs.push_back(drop(std::string(id) + "-staged", {{"action", "succeed"}}));
        fs::rename(inbox / (std::string(id) + "-staged.json"), inbox / ("." + std::string(id) + ".staged"));
    }
    Server& s = start_on_inbox({"--gpus", "2", "--idle-timeout", "60"});
    ASSERT_TRUE(wait_for([&] { return s.stderr_text().find("farm_server up") != std::string::npos; }));
    ASSERT_TRUE(small.fill(inbox / ".filler"));
    for (const char* id : {"full1", "full2"})
        fs::rename(inbox / ("." + std::string(id) + ".staged"), inbox / (std::string(id) + "-staged.json"));
    // Many polls pass while the file system stays full.
    ASSERT_TRUE(wait_for([&] { return s.stderr_text().find("not logged until the failure clears") != std::string::npos; }))
        << s.stderr_text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fs::remove(inbox / ".filler");
    for (const fs::path& d : dirs) EXPECT_TRUE(wait_for([&] { return fs::exists(d / "server.done"); })) << d;
    write_file(inbox / ".stop", "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    const std::string err = s.stderr_text();
    auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    };
    for (const char* id : {"full1", "full2"}) {
        SCOPED_TRACE(id);
        const std::string claim = (inbox / (std::string(id) + "-staged.json.claimed")).string();
        EXPECT_EQ(count("could not record the owner of claim " + claim + " ("), rh::detail::LOGGED_REPEATS) << err;
        EXPECT_EQ(count("claim " + claim + ": its owner is recorded again after "), 1) << err;
    }
    for (const fs::path& d : dirs) EXPECT_EQ(read_file(d / "server.done"), "0") << d;
}

TEST_F(Farm, ChaosOfKillsStopsAndFreezesAnswersEveryRequestExactlyOnce) {
    // Sessions on one inbox, requests of several kinds over two projects; sessions are
    // killed, stopped and replaced while they run, and one is frozen past its lease in the
    // middle of two long jobs (between its writes: a freeze between a check and its write
    // is a window no file protocol closes).
    const std::vector<std::string> serve = {"--gpus", "2", "--idle-timeout", "60", "--reclaim-orphans"};
    std::vector<fs::path> projects = {tmp / "chaos-a", tmp / "chaos-b"};
    for (const fs::path& p : projects) fs::create_directories(p);
    Arrivals arrivals;
    std::vector<fs::path> dirs;
    std::vector<std::string> expected;
    const fs::path release = tmp / "release";
    for (int i = 0; i < 2; ++i) {
        const std::string id = "long" + std::to_string(i);
        dirs.push_back(drop(id, {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()},
                                 {"once_file", (tmp / (id + ".once")).string()}, {"project", projects[i].string()},
                                 {"record_pid", true}}));
        arrivals.watch(dirs.back());
        expected.push_back("0");
    }
    Server* frozen = &start_on_inbox(serve);
    // Frozen inside the long tasks, once each has reported and marked its first run (the
    // mark comes just after the report: a run frozen between the two would leave the run
    // that takes it over to sleep as a first run).
    ASSERT_TRUE(wait_for([&] {
        return arrivals.count(dirs[0], "progress.json") + arrivals.count(dirs[1], "progress.json") == 2 &&
               fs::exists(tmp / "long0.once") && fs::exists(tmp / "long1.once");
    })) << frozen->stderr_text();
    frozen->child.signal_group(SIGSTOP);
    const auto frozen_at = std::chrono::steady_clock::now();

    for (int i = 0; i < 36; ++i) {
        const std::string id = "c" + std::to_string(i);
        Json task = {{"action", "sleep"}, {"seconds", 0.2 + 0.1 * (i % 8)}, {"record_pid", true}};
        std::string done = "0";
        if (i % 9 == 4) task = {{"action", "fail"}, {"record_pid", true}}, done = "1";
        if (i % 9 == 7) task = {{"action", "cancelled"}, {"record_pid", true}}, done = "2";
        if (i % 6 == 1) task["seconds"] = 2.0;
        if (i % 3 == 0) task["project"] = projects[(i / 3) % 2].string();
        dirs.push_back(drop(id, task));
        arrivals.watch(dirs.back());
        expected.push_back(done);
    }
    auto busy = [&](Server* s) { return s->stderr_text().find("processing job") != std::string::npos; };
    Server* killed = &start_on_inbox(serve);
    Server* stopped = &start_on_inbox(serve);
    for (Server* s : {killed, stopped}) ASSERT_TRUE(wait_for([&] { return busy(s); })) << s->stderr_text();
    kill_once_its_runs_started(*killed);
    EXPECT_EQ(killed->wait(), std::optional<int>(-SIGKILL));
    Server* replacement = &start_on_inbox(serve);
    stopped->child.send_signal(SIGTERM);
    EXPECT_EQ(stopped->wait(), std::optional<int>(143)) << stopped->stderr_text();
    Server* second = &start_on_inbox(serve);
    ASSERT_TRUE(wait_for([&] { return busy(replacement); })) << replacement->stderr_text();
    kill_once_its_runs_started(*replacement);
    EXPECT_EQ(replacement->wait(), std::optional<int>(-SIGKILL));
    Server* third = &start_on_inbox(serve);
    // Frozen past the lease: the live sessions take its claims up meanwhile.
    std::this_thread::sleep_until(frozen_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 3)));
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(wait_for([&] { return fs::exists(dirs[i] / "server.done"); })) << dirs[i];
    frozen->child.signal_group(SIGCONT);
    write_file(release, "");

    for (const fs::path& d : dirs) EXPECT_TRUE(wait_for([&] { return fs::exists(d / "server.done"); }, 60)) << d;
    for (const char* id : {"long0", "long1"})
        EXPECT_TRUE(wait_for([&] {
            return frozen->stderr_text().find("job " + std::string(id) + ": no longer this session's") != std::string::npos;
        })) << frozen->stderr_text();
    write_file(inbox / ".stop", "");
    for (Server* s : {frozen, second, third}) EXPECT_EQ(s->wait(), std::optional<int>(0)) << s->stderr_text();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        SCOPED_TRACE(dirs[i].string());
        EXPECT_EQ(arrivals.count(dirs[i], "server.done"), 1);
        const fs::path result = dirs[i] / "result.json";
        if (fs::exists(result) &&
            read_file(result).find("its runs ended the 2 sessions that ran it") != std::string::npos) {
            // Run in both killed sessions: answered failed, never run a third time.
            EXPECT_EQ(read_file(dirs[i] / "server.done"), "1");
            EXPECT_EQ(runs()[dirs[i].filename().string()], 2);
        } else {
            EXPECT_EQ(read_file(dirs[i] / "server.done"), expected[i]);
            EXPECT_GE(runs()[dirs[i].filename().string()], 1);
        }
    }
    for (const std::string& name : all_names(inbox))
        EXPECT_TRUE(!name.ends_with(".claimed") && !name.ends_with(".json") && !name.ends_with(".reclaim")) << name;
    for (const fs::path& p : projects) EXPECT_FALSE(fs::exists(p / rh::detail::PROJECT_LEASE)) << p;
}

TEST_F(Farm, ARemovedLockOrRemadeInboxNeverHandsALiveClaimToAnotherSession) {
    struct Case {
        const char* name;
        bool remake_inbox;
        const char* says;
    };
    const Case cases[] = {{"lock removed", false, "was removed or replaced"},
                          {"inbox made again", true, "was replaced since this session began"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.remake_inbox ? "remade" : "unlocked";
        const fs::path release = tmp / ("release-" + id);
        Server& first = start_on_inbox({"--gpus", "1", "--idle-timeout", "2"});
        ASSERT_TRUE(wait_for([&] { return first.stderr_text().find("farm_server up") != std::string::npos; }));
        if (c.remake_inbox) {
            fs::remove_all(inbox);
            fs::create_directories(inbox);
        } else {
            fs::remove(inbox / rh::detail::INBOX_LOCK);
        }
        const fs::path dir = drop(id, {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
        ASSERT_TRUE(wait_for([&] { return runs()[id] == 1; })) << first.stderr_text();
        ASSERT_TRUE(wait_for([&] { return first.stderr_text().find(c.says) != std::string::npos; }))
            << first.stderr_text();

        Server& second = start_on_inbox({"--gpus", "1", "--idle-timeout", "1", "--reclaim-orphans"});
        EXPECT_EQ(second.wait(), std::optional<int>(0)) << second.stderr_text();
        EXPECT_EQ(second.stderr_text().find("processing job " + id), std::string::npos) << second.stderr_text();
        EXPECT_EQ(claimed_files(), std::vector<std::string>{id + ".json.claimed"});
        EXPECT_FALSE(fs::exists(dir / "server.done"));

        write_file(release, "");
        EXPECT_EQ(first.wait(), std::optional<int>(0)) << first.stderr_text();
        EXPECT_EQ(read_file(dir / "server.done"), "0");
        EXPECT_EQ(runs()[id], 1);
    }
}

TEST_F(Farm, ARequestDroppedAgainShowsNoEarlierAnswerWhileItRuns) {
    const fs::path release = tmp / "release";
    const fs::path dir = drop("again", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
    write_file(dir / "server.done", "2");
    write_file(dir / "result.json", R"({"task_id": "again", "success": false, "cancelled": true})");
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    ASSERT_TRUE(wait_for([&] { return runs()["again"] == 1; })) << s.stderr_text();
    EXPECT_FALSE(fs::exists(dir / "server.done"));
    EXPECT_FALSE(fs::exists(dir / "result.json"));
    write_file(release, "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(tsy::json::loads(read_file(dir / "result.json"))["success"], true);
}

// A job folder moved aside and its name linked to another folder while its job runs, once
// before the answers or again and again as fast as it can be done: every file the session
// writes for the job (its progress, its result, its done marker) goes into the folder the
// job began with, none through the link; and a cancel file in the other folder stops
// nothing.
TEST_F(Farm, AJobFolderSwappedForALinkWhileItsJobRunsGetsEveryAnswerAndSendsNoneElsewhere) {
    struct Case {
        const char* name;
        bool loop;
    };
    const Case cases[] = {{"swapped once, before the answers", false}, {"swapped in a tight loop", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.loop ? "swapped-loop" : "swapped-once";
        const fs::path release = tmp / (id + ".release");
        const fs::path dir = drop(id, {{"action", "sleep"}, {"seconds", 60.0}, {"until_file", release.string()}});
        const fs::path elsewhere = tmp / (id + ".elsewhere");
        fs::create_directories(elsewhere);
        write_file(elsewhere / "cancel", "");
        // The link, exchanged with the folder's name in one step: the job folder's name
        // leads to the other folder, and the folder itself stands at the link's name.
        const fs::path link = tmp / "jobs" / (id + ".link");
        fs::create_symlink(elsewhere, link);
        const auto exchange = [&] { return ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0; };
        Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
        // The job has begun once its first progress is there.
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "progress.json"); })) << s.stderr_text();
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread swapper;
        if (c.loop) {
            swapper = std::thread([&] {
                while (!stop.load())
                    if (exchange()) ++swaps;
            });
        } else {
            ASSERT_TRUE(exchange()) << std::strerror(errno);
            swaps = 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_file(release, "");
        EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
        stop = true;
        if (swapper.joinable()) swapper.join();
        if (swaps % 2 == 1) {
            ASSERT_TRUE(exchange()) << std::strerror(errno);
        }
        ASSERT_FALSE(fs::is_symlink(dir));
        EXPECT_GT(swaps.load(), 0);
        EXPECT_EQ(all_names(elsewhere), std::vector<std::string>{"cancel"});
        for (const char* name : {"progress.json", "result.json", "server.done"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(fs::is_regular_file(dir / name)) << s.stderr_text();
        }
        EXPECT_EQ(read_file(dir / "server.done"), "0");
        EXPECT_EQ(tsy::json::loads(read_file(dir / "result.json"))["success"], true);
        EXPECT_EQ(tsy::json::loads(read_file(dir / "progress.json"))["state"], "completed");
    }
}

TEST_F(Farm, OneJobWritesAProjectAtATimeAndAWaitingOneHoldsNoWorker) {
    // A writes the project; B, dropped while it runs for the same project, waits for it;
    // C, dropped last for no project, runs meanwhile on the other worker, in one session
    // or in another.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> sessions;
    };
    const Case cases[] = {
        {"two workers of one session", {{"--gpus", "2", "--idle-timeout", "1"}}},
        // Either session may take A; the other stays up idle while A starts.
        {"two sessions", {{"--gpus", "1", "--idle-timeout", "5"}, {"--gpus", "1", "--idle-timeout", "5"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        const fs::path project = tmp / ("project" + tag);
        fs::create_directories(project);
        const fs::path release = tmp / ("release" + tag);
        const fs::path a = drop("a" + tag, {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()},
                                            {"project", project.string()}});
        std::vector<Server*> started;
        for (const auto& args : c.sessions) started.push_back(&start_on_inbox(args));
        // B is dropped only once A runs: dropped together, the two may be claimed at one
        // moment by two workers, and which one takes the project first is the scheduler's.
        ASSERT_TRUE(wait_for([&] { return runs()["a" + tag] == 1; })) << started[0]->stderr_text();
        const fs::path b = drop("b" + tag, {{"action", "succeed"}, {"project", project.string()}});
        const fs::path other = drop("c" + tag, {{"action", "succeed"}});

        ASSERT_TRUE(wait_for([&] { return fs::exists(other / "server.done"); })) << started[0]->stderr_text();
        EXPECT_EQ(runs()["a" + tag], 1);
        EXPECT_EQ(runs()["b" + tag], 0);
        EXPECT_FALSE(fs::exists(b / "server.done"));
        EXPECT_TRUE(fs::exists(project / rh::detail::PROJECT_LEASE));

        write_file(release, "");
        for (Server* s : started) {
            EXPECT_EQ(s->wait(), std::optional<int>(0)) << s->stderr_text();
            // An idle end beside another session speaks of no stop marker: there is none.
            EXPECT_EQ(s->stderr_text().find("the stop marker stays for it"), std::string::npos) << s->stderr_text();
        }
        for (const fs::path& dir : {a, b, other}) EXPECT_EQ(read_file(dir / "server.done"), "0") << dir;
        EXPECT_EQ(runs()["b" + tag], 1);
        EXPECT_TRUE(all_names(project).empty());
        EXPECT_TRUE(claimed_files().empty());
    }
}

TEST_F(Farm, AProjectLeaseWhoseHolderIsGoneIsTakenOver) {
    // Held by sessions on another host: one whose heartbeat stopped a minute ago, one
    // whose heartbeat is gone.
    struct Case {
        const char* id;
        const char* session;
        bool beat;
    };
    const Case cases[] = {{"stale", "00000000dddddddd", true}, {"vanished", "00000000eeeeeeee", false}};
    std::vector<fs::path> dirs;
    for (const Case& c : cases) {
        const fs::path project = tmp / ("project-" + std::string(c.id));
        fs::create_directories(project);
        write_file(project / rh::detail::PROJECT_LEASE,
                   tsy::json::dumps(Json{{"request", "old.json.claimed"},
                                         {"owner", {{"host", "elsewhere"}, {"pid", 1}, {"session", c.session}}}}));
        if (c.beat) {
            const fs::path beat = inbox / (".renderhost." + std::string(c.session) + ".alive");
            write_file(beat, "{}");
            fs::last_write_time(beat, fs::last_write_time(beat) - std::chrono::seconds(60));
        }
        dirs.push_back(drop(c.id, {{"action", "succeed"}, {"project", project.string()}}));
    }
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(read_file(dirs[i] / "server.done"), "0");
        EXPECT_NE(s.stderr_text().find("project lease " + (tmp / ("project-" + std::string(cases[i].id)) /
                                                           rh::detail::PROJECT_LEASE).string() +
                                       " of session " + cases[i].session),
                  std::string::npos)
            << s.stderr_text();
        EXPECT_TRUE(all_names(tmp / ("project-" + std::string(cases[i].id))).empty());
    }
}

// An application's job on this machine holds the project without a heartbeat in any
// inbox: the farm waits for it as long as its process runs, longer than any lease, and
// runs the request once the job has given the project up.
TEST_F(Farm, AProjectAnApplicationsJobWritesIsWaitedFor) {
    const fs::path project = tmp / "project-app";
    fs::create_directories(project);
    auto lease = std::make_unique<tsy::project_lease::ProjectLease>(project, "tessaly-app run-job void_cleanup");
    ASSERT_TRUE(lease->held());
    // The application's record, its beat count aside (it changes while the job lives).
    auto holder = [&] {
        Json record = tsy::json::loads(read_file(project / rh::detail::PROJECT_LEASE));
        record.erase("beat");
        return record;
    };
    const Json held = holder();
    const fs::path dir = drop("after-app", {{"action", "succeed"}, {"project", project.string()}});
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    std::this_thread::sleep_for(std::chrono::duration<double>(rh::detail::LEASE_SECONDS + 2));
    EXPECT_FALSE(fs::exists(dir / "server.done")) << s.stderr_text();
    EXPECT_EQ(runs()["after-app"], 0);
    EXPECT_EQ(holder(), held) << "the application's lease was taken over";
    lease.reset();
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(runs()["after-app"], 1);
}

TEST_F(Farm, ASecondServerLeavesTheFirstOnesClaimAlone) {
    // The first server's job runs until the test lets it go, however slowly the second
    // servers start on a loaded machine.
    const fs::path release = tmp / "release-long";
    const fs::path dir = drop("long", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
    Server& first = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "long.json.claimed"); }));
    for (const bool reclaim : {false, true}) {
        std::vector<std::string> args = {"--gpus", "1", "--idle-timeout", "0.2"};
        if (reclaim) args.push_back("--reclaim-orphans");
        Server& second = start_on_inbox(args);
        EXPECT_EQ(second.wait(), std::optional<int>(0));
        EXPECT_NE(second.stderr_text().find("another job server serves"), std::string::npos);
        EXPECT_TRUE(fs::exists(inbox / "long.json.claimed"));
        EXPECT_FALSE(fs::exists(inbox / "long.json"));
    }
    write_file(release, "");
    EXPECT_EQ(first.wait(), std::optional<int>(0));
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(runs()["long"], 1);
}

TEST_F(Farm, AStopBySignalOrCancelFileLeavesTheJobAsItsCauseAsks) {
    // SIGTERM (scancel, a lost node) cancels nothing: the job is stopped, answered with
    // nothing and left claimed, and the next session reclaims it. A console interrupt ends
    // it failed without a result; only the cancel file ends it cancelled.
    struct Case {
        const char* name;
        int signal;  // 0: the request's cancel file
        std::optional<int> exit;
        const char* done;  // "": no done marker
        bool result;
        bool stays_claimed;
        const char* stage;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, 143, "", false, true, "STAGE: stopped by SIGTERM - exiting"},
        {"SIGINT", SIGINT, 130, "1", false, false, "STAGE: stopped by SIGINT - exiting"},
        {"cancel file", 0, 0, "2", true, false, "STAGE: session idle 1s - exiting"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "watched" + std::to_string(n);
        const std::string later = "waiting" + std::to_string(n++);
        const fs::path dir =
            drop(id, {{"action", "watch_cancel"}, {"seconds", 30.0}, {"once_file", (tmp / (id + ".once")).string()}});
        const fs::path waiting = drop(later, {{"action", "succeed"}});
        fs::last_write_time(inbox / (later + ".json"), fs::last_write_time(inbox / (id + ".json")) + std::chrono::seconds(5));
        Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "progress.json"); }));
        if (c.signal) s.child.send_signal(c.signal);
        else write_file(dir / "cancel", "");
        EXPECT_EQ(s.wait(), c.exit) << s.stderr_text();
        EXPECT_EQ(fs::exists(dir / "server.done") ? read_file(dir / "server.done") : "", c.done);
        EXPECT_EQ(fs::exists(dir / "result.json"), c.result);
        if (c.result) {
            EXPECT_NE(read_file(dir / "result.json").find("\"cancelled\": true"), std::string::npos);
        }
        EXPECT_EQ(claimed_files(), c.stays_claimed ? std::vector<std::string>{id + ".json.claimed"}
                                                   : std::vector<std::string>{});
        EXPECT_NE(s.stdout_text().find(c.stage), std::string::npos) << s.stdout_text();
        if (c.signal) {
            // Nothing new was claimed once the stop came.
            EXPECT_TRUE(fs::exists(inbox / (later + ".json")));
            EXPECT_FALSE(fs::exists(waiting / "server.done"));
        }

        // The next session, as a farm manager starts it after a cut.
        Server& next = start_on_inbox({"--gpus", "1", "--idle-timeout", "1", "--reclaim-orphans"});
        EXPECT_EQ(next.wait(), std::optional<int>(0)) << next.stderr_text();
        EXPECT_EQ(read_file(waiting / "server.done"), "0");
        EXPECT_EQ(read_file(dir / "server.done"), c.stays_claimed ? "0" : c.done);
        EXPECT_EQ(runs()[id], c.stays_claimed ? 2 : 1);
        EXPECT_TRUE(claimed_files().empty());
    }
}

TEST_F(Farm, InboxEntriesThatAreNoSmallRegularFilesAreDiscardedAndServingGoesOn) {
    // A FIFO would block the read, /dev/zero and a sparse giant would fill the memory.
    ASSERT_EQ(::mkfifo((inbox / "fifo.json").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", inbox / "zero.json");
    {
        const int fd = ::open((inbox / "huge.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    const std::vector<std::string> hostile = {"fifo.json", "zero.json", "huge.json"};
    for (const auto& name : {"fifo.json", "huge.json"}) set_mtime(inbox / name, 0.0);
    const fs::path after = drop("after", {{"action", "succeed"}});
    set_mtime(inbox / "after.json", 10.0);

    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    EXPECT_EQ(s.wait(30), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(read_file(after / "server.done"), "0");
    const std::string err = s.stderr_text();
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_NE(err.find("discarding unreadable request " + (inbox / (name + ".claimed")).string()), std::string::npos)
            << err;
    }
    EXPECT_NE(err.find("is not a regular file (a FIFO)"), std::string::npos);
    EXPECT_NE(err.find("is not a regular file (a symbolic link)"), std::string::npos);
    EXPECT_NE(err.find("is larger than 1 MiB (1073741824 bytes)"), std::string::npos);
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{std::string(rh::detail::INBOX_LOCK)});
    EXPECT_TRUE(fs::exists("/dev/zero"));
}

TEST_F(Farm, ATaskOrConfigFileThatIsNoSmallRegularFileFailsOnlyItsJob) {
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    {
        const int fd = ::open((tmp / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    struct Case {
        const char* id;
        const char* key;
        fs::path file;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"task-fifo", "task_file", tmp / "fifo", "task file " + (tmp / "fifo").string() + " is not a regular file (a FIFO)"},
        {"task-zero", "task_file", "/dev/zero", "task file /dev/zero is not a regular file (a character device)"},
        {"config-fifo", "config_file", tmp / "fifo", "worker config " + (tmp / "fifo").string() + " is not a regular file (a FIFO)"},
        {"config-huge", "config_file", tmp / "huge",
         "worker config " + (tmp / "huge").string() + " is larger than 1 MiB (1073741824 bytes)"},
    };
    double mtime = 0.0;
    for (const Case& c : cases) {
        const fs::path dir = tmp / "jobs" / c.id;
        fs::create_directories(dir);
        write_file(dir / "task.json", tsy::json::dumps(Json{{"task_id", c.id}, {"task_type", "scripted"}, {"action", "succeed"}}));
        Json req = {{"job_id", c.id}, {"job_dir", dir.string()}, {"task_file", (dir / "task.json").string()}};
        req[c.key] = c.file.string();
        put_request(inbox, std::string(c.id) + ".json", tsy::json::dumps(req), mtime++);
    }
    const fs::path after = drop("after", {{"action", "succeed"}});
    set_mtime(inbox / "after.json", mtime);

    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    EXPECT_EQ(s.wait(30), std::optional<int>(0)) << s.stderr_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path dir = tmp / "jobs" / c.id;
        EXPECT_EQ(read_file(dir / "server.done"), "1");
        const Json result = tsy::json::loads(read_file(dir / "result.json"));
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["error"], "ValueError: " + c.says);
    }
    EXPECT_EQ(read_file(after / "server.done"), "0");
    EXPECT_TRUE(claimed_files().empty());
}

TEST_F(Farm, EveryWorkerDyingEndsASupervisedSessionWithAFailure) {
    drop("d0", {{"action", "die"}});
    drop("d1", {{"action", "die"}});
    drop("later", {{"action", "succeed"}});
    fs::last_write_time(inbox / "later.json", fs::last_write_time(inbox / "d0.json") + std::chrono::seconds(5));
    Server& s = start_on_inbox({"--gpus", "2", "--idle-timeout", "30"});
    EXPECT_EQ(s.wait(), std::optional<int>(1));
    EXPECT_NE(s.stderr_text().find("every GPU worker has died"), std::string::npos);
    EXPECT_NE(s.stderr_text().find("GPU worker gpu0 died"), std::string::npos);
    EXPECT_NE(s.stderr_text().find("GPU worker gpu1 died"), std::string::npos);
    EXPECT_EQ(read_file(tmp / "jobs" / "d0" / "server.done"), "1");
}

TEST_F(Farm, IdleTimeoutAndStopMarkerEndTheSessionWithStatus0) {
    // Idle: both stage lines, a stale stop marker gone at start.
    write_file(inbox / ".stop", "");
    Server& idle = start_on_inbox({"--gpus", "1", "--idle-timeout", "0.5"});
    EXPECT_EQ(idle.wait(), std::optional<int>(0));
    EXPECT_EQ(idle.stdout_text(),
              "STAGE: session started (idle timeout 0s, 1 gpu worker)\nSTAGE: session idle 0s - exiting\n");
    EXPECT_FALSE(fs::exists(inbox / ".stop"));

    // A stop marker while a job runs waits for the job.
    const fs::path dir = drop("busy", {{"action", "sleep"}, {"seconds", 1.5}});
    Server& stopped = start_on_inbox({"--gpus", "1", "--idle-timeout", "300"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(inbox / "busy.json.claimed"); }));
    write_file(inbox / ".stop", "");
    EXPECT_EQ(stopped.wait(), std::optional<int>(0));
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(stopped.stdout_text(), "STAGE: session started (idle timeout 300s, 1 gpu worker)\n"
                                     "STAGE: session stop requested - exiting\n");
    EXPECT_FALSE(fs::exists(inbox / ".stop"));
}

// An inbox on a share whose file server restarts is named as one that cannot be read,
// with the system's words, never as a missing folder to be made: made on a mount point
// whose share is not there, it would be served empty.
TEST_F(Farm, AnInboxThatCannotBeReadIsNotCalledMissing) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    tsy::testing::CutFs disk(tmp / "share-disk", tmp / "share");
    const fs::path shared = disk.root() / "inbox";
    fs::create_directories(shared);
    for (const int err : {EIO, ENOTCONN, ETIMEDOUT}) {
        SCOPED_TRACE(std::strerror(err));
        disk.fail(err);
        const sp::RunResult r = sp::run({.argv = {RENDERHOST_SCRIPTED, "--inbox", shared.string(), "--idle-timeout", "0.5"},
                                         .stdout_mode = sp::Stdio::pipe,
                                         .stderr_mode = sp::Stdio::pipe},
                                        tsy::testing::hang_guard());
        disk.fail(0);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "renderhost: --inbox " + shared.string() + ": cannot be read (" + std::strerror(err) +
                             "); its storage cannot be reached now: start the session again once it can\n");
        EXPECT_TRUE(all_names(shared).empty());
    }
}

// A poll of 0 or less asks for no pause between looks at an idle inbox: the server waits
// the shortest idle poll instead of keeping a core busy, and still serves what comes.
TEST_F(Farm, APollOfZeroOrLessWaitsTheShortestIdlePollAndServes) {
    struct Case {
        double asked;
        double kept;
    };
    const Case cases[] = {{0.0, rh::MIN_IDLE_POLL_SECONDS},   {-1.0, rh::MIN_IDLE_POLL_SECONDS},
                          {1e-9, rh::MIN_IDLE_POLL_SECONDS},  {rh::MIN_IDLE_POLL_SECONDS, rh::MIN_IDLE_POLL_SECONDS},
                          {0.05, 0.05},                        {2.0, 2.0}};
    for (const Case& c : cases) EXPECT_EQ(rh::idle_poll_seconds(c.asked), c.kept) << c.asked;
    EXPECT_GT(rh::MIN_IDLE_POLL_SECONDS, 0.0);

    Server& s = start({"--inbox", inbox.string(), "--poll", "0", "--gpus", "1", "--idle-timeout", "1"});
    const fs::path dir = drop("zero", {{"action", "succeed"}});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
}

TEST_F(Farm, CommandLine) {
    // Refused lines and the help end before anything is prepared.
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string says = "";  // on standard error
    };
    write_file(tmp / "a-file", "");
    const std::vector<Case> cases = {
        {{}, 2},
        {{"--inbox", (tmp / "never").string(), "--gpus", "1.5"}, 2},
        {{"--inbox", (tmp / "never").string(), "--poll", "nan"}, 2},
        {{"--inbox", (tmp / "never").string(), "--bogus"}, 2},
        {{"--inbox", (tmp / "never").string(), "--reclaim-orphans", "yes"}, 2},
        // A mistyped inbox is named, never made and served.
        {{"--inbox", (tmp / "never").string(), "--idle-timeout", "0.5"}, 2,
         "renderhost: --inbox " + (tmp / "never").string() + ": no such folder; give the inbox the farm back end "
         "drops its requests into, or make a new one first: mkdir -p " + (tmp / "never").string() + "\n"},
        {{"--inbox", (tmp / "a-file").string(), "--idle-timeout", "0.5"}, 2,
         "--inbox " + (tmp / "a-file").string() + ": not a folder"},
        {{"--help"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = c.argv;
        argv.insert(argv.begin(), RENDERHOST_SCRIPTED);
        const sp::RunResult r = sp::run({.argv = argv, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                                        tsy::testing::hang_guard());
        EXPECT_EQ(r.exit_code, c.code) << testing::PrintToString(c.argv) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.code == 0) {
            EXPECT_NE(r.out.find("Tessaly persistent pod job server"), std::string::npos);
            EXPECT_NE(r.out.find("Exit 0 after N seconds without tasks (0 = run forever)"), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "never"));

    // A relative inbox is found under the working folder; "--poll 1" means one second.
    fs::create_directories(tmp / "work" / "rel" / "inbox");
    Server& s = start({"--inbox", "rel/inbox", "--poll", "1", "--gpus", "1", "--idle-timeout", "0.5"}, tmp / "work");
    EXPECT_EQ(s.wait(), std::optional<int>(0));
    EXPECT_TRUE(fs::is_directory(tmp / "work" / "rel" / "inbox"));
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO cli\._renderhost: )"
                          R"(farm_server up, watching rel/inbox - 1 GPU worker\(s\)$)");
    std::istringstream err(s.stderr_text());
    std::string first;
    std::getline(err, first);
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    // The process's temporary files went to the application's folder.
    EXPECT_TRUE(fs::is_directory(tmp / "data" / "Tessaly" / "tmp"));
}

// Runs `body` in a child process as the user and group `id`: true when it ran whole.
// Only root can make a second user's files.
bool as_user(unsigned id, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0) {
            try {
                ::umask(022);
                body();
                code = 0;
            } catch (...) {
            }
        }
        ::_exit(code);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Farm, ASessionServesOnlyTheRequestsOfItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a second user's files needs root; this test runs as uid " << ::geteuid();
    constexpr unsigned kOther = 65534;
    // A shared inbox as studios set one up, and a folder every user may make job folders in.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path shared = tmp / "shared";
    fs::create_directories(shared);
    for (const fs::path& p : {inbox, shared}) fs::permissions(p, fs::perms::all | fs::perms::sticky_bit);
    const fs::path secret = tmp / "root-only";
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms::owner_all);
    // A config only root may read: its key's name must not come back in another's answer.
    write_file(secret / "config.json", R"({"hunter2_token": "x"})");
    const fs::path theirs_project = shared / "their-project";
    ASSERT_TRUE(as_user(kOther, [&] { fs::create_directories(theirs_project); }));

    struct Case {
        const char* id;
        bool request_theirs;  // the request file (and its job folder and task file) is the other user's
        bool task_theirs;     // the task file alone is the other user's
        bool into_secret;     // the job folder named is the root-only folder
        bool secret_config;   // the request names the root-only config
        bool their_project;   // the task writes the other user's project
        bool answered;        // the refusal is written in the job folder
        std::string why;
    };
    const std::string other = rh::detail::user_text(kOther);
    const Case cases[] = {
        {"theirs", true, false, false, false, false, true, "it belongs to " + other},
        {"into-root-folder", true, false, true, false, false, false, "it belongs to " + other},
        {"root-config", true, false, false, true, false, true, "it belongs to " + other},
        {"their-task", false, true, false, false, false, true, "its task file"},
        {"their-project", false, false, false, false, true, true, "its project folder " + theirs_project.string()},
        {"mine", false, false, false, false, false, true, ""},
    };
    std::map<std::string, fs::path> dirs;
    for (const Case& c : cases) {
        const fs::path dir = c.into_secret ? secret : (c.request_theirs ? shared : tmp / "jobs") / c.id;
        dirs[c.id] = dir;
        Json task = {{"task_id", c.id}, {"task_type", "scripted"}, {"action", "succeed"},
                     {"record", (tmp / "runs").string()}};
        if (c.their_project) task["project"] = theirs_project.string();
        const fs::path task_file = (c.request_theirs || c.task_theirs ? shared / (std::string(c.id) + "-task") : dir) /
                                   "task.json";
        Json request = {{"job_id", c.id}, {"job_dir", dir.string()}, {"task_file", task_file.string()}};
        if (c.secret_config) request["config_file"] = (secret / "config.json").string();
        auto make_task = [&] {
            fs::create_directories(task_file.parent_path());
            write_file(task_file, tsy::json::dumps(task));
        };
        auto make_request = [&] {
            if (!c.into_secret) fs::create_directories(dir);
            const fs::path hidden = inbox / ("." + std::string(c.id) + ".tmp");
            write_file(hidden, tsy::json::dumps(request));
            fs::rename(hidden, inbox / (std::string(c.id) + ".json"));
        };
        if (c.task_theirs) {
            fs::create_directories(dir);
            ASSERT_TRUE(as_user(kOther, make_task));
        } else if (!c.request_theirs) {
            make_task();
        }
        if (c.request_theirs) ASSERT_TRUE(as_user(kOther, [&] { make_task(); make_request(); })) << c.id;
        else make_request();
    }
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1", "--reclaim-orphans"});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path dir = dirs[c.id];
        if (c.why.empty()) {
            EXPECT_EQ(read_file(dir / "server.done"), "0");
            EXPECT_EQ(runs()[c.id], 1);
            continue;
        }
        EXPECT_EQ(runs()[c.id], 0) << s.stderr_text();
        const std::string refusal = "request " + std::string(c.id) + ".json refused: " + c.why;
        EXPECT_NE(s.stderr_text().find(refusal), std::string::npos) << s.stderr_text();
        EXPECT_NE(s.stderr_text().find("this session serves only the requests of " + rh::detail::user_text(0) +
                                       ", its own user"),
                  std::string::npos);
        if (!c.answered) {
            EXPECT_EQ(all_names(dir), std::vector<std::string>{"config.json"});
            continue;
        }
        EXPECT_EQ(read_file(dir / "server.done"), "1");
        const std::string result = read_file(dir / "result.json");
        EXPECT_NE(result.find(refusal), std::string::npos) << result;
        EXPECT_EQ(result.find("hunter2"), std::string::npos) << result;
    }
    EXPECT_TRUE(claimed_files().empty());
    EXPECT_TRUE(all_names(theirs_project).empty());
}

TEST_F(Farm, WarningSignalsAreLoggedAndTheSessionServesOn) {
    // A time limit's warning, or a preemption's, reaches the process started (the batch
    // step's) and the session alike.
    const fs::path release = tmp / "release";
    const fs::path dir = drop("warned", {{"action", "sleep"}, {"seconds", 60.0}, {"until_file", release.string()}});
    Server& s = start_on_inbox({"--gpus", "1", "--idle-timeout", "1"});
    ASSERT_TRUE(wait_for([&] { return runs()["warned"] == 1; })) << s.stderr_text();
    const Json claim = tsy::json::loads(read_file(inbox / "warned.json.claimed"));
    const pid_t session = claim["_claimed_by"]["pid"].get<pid_t>();
    ASSERT_NE(session, s.child.pid());
    auto count = [&](const std::string& text) {
        const std::string log = s.stderr_text();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (const char* name : {"SIGUSR1", "SIGUSR2", "SIGHUP"}) {
        SCOPED_TRACE(name);
        const int sig = std::string(name) == "SIGUSR1" ? SIGUSR1 : std::string(name) == "SIGUSR2" ? SIGUSR2 : SIGHUP;
        // The process started passes it on (its own log goes nowhere here: its standard
        // streams lie on the inbox's file system).
        ASSERT_EQ(::kill(s.child.pid(), sig), 0);
        ASSERT_TRUE(wait_for(
            [&] {
                return count(std::string(name) + " received from the process started (pid " +
                             std::to_string(s.child.pid()) + "): the session serves on") == 1;
            },
            10))
            << s.stderr_text();
        ASSERT_EQ(::kill(session, sig), 0);
        ASSERT_TRUE(wait_for([&] { return count(std::string(name) + " received: the session serves on") == 1; }, 10))
            << s.stderr_text();
    }
    write_file(release, "");
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();
    EXPECT_EQ(read_file(dir / "server.done"), "0");
    EXPECT_EQ(runs()["warned"], 1);
}

// The CPU seconds a process has used.
double cpu_seconds(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The name may hold spaces: the fields are counted from its closing parenthesis.
    std::getline(in, field, ')');
    std::vector<std::string> rest;
    while (in >> field) rest.push_back(field);
    return (std::stod(rest.at(11)) + std::stod(rest.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds this thread takes to list the requests of `inbox` as a session does at
// a poll, the mean of a few listings.
double cpu_seconds_of_a_listing(const fs::path& inbox) {
    constexpr int kListings = 10;
    const double start = thread_cpu_seconds();
    for (int i = 0; i < kListings; ++i) {
        rh::detail::Listing listing;
        while (listing.next(inbox)) {
        }
    }
    return (thread_cpu_seconds() - start) / kListings;
}

TEST_F(Farm, AReadyRequestIsTakenWithinAFewPollsWhateverABusyProjectsBacklog) {
    // Thousands of requests for a project an application's job holds; one for another
    // project dropped behind them.
    constexpr int kBacklog = 3000;
    const fs::path busy = tmp / "busy-project";
    fs::create_directories(busy);
    tsy::project_lease::ProjectLease app(busy, "tessaly-app run-job track");
    ASSERT_TRUE(app.held());
    const fs::path backlog = tmp / "backlog";
    write_file(backlog / "task.json", tsy::json::dumps(Json{{"task_id", "queued"},
                                                            {"task_type", "scripted"},
                                                            {"action", "succeed"},
                                                            {"project", busy.string()},
                                                            {"record", (tmp / "runs").string()}}));
    const std::string request = tsy::json::dumps(
        Json{{"job_id", "queued"}, {"job_dir", backlog.string()}, {"task_file", (backlog / "task.json").string()}});
    for (int i = 0; i < kBacklog; ++i) put_request(inbox, "q" + std::to_string(i) + ".json", request, i * 0.001);
    // What waiting may cost is counted in listings of this inbox as this build makes them
    // (an instrumented build lists a few times slower), measured before the session runs.
    const double listing = cpu_seconds_of_a_listing(inbox);
    constexpr double kPoll = 0.5;
    Server& s = start({"--inbox", inbox.string(), "--poll", "0.5", "--gpus", "2", "--idle-timeout", "300"});
    // The sessions' first listings have met the backlog.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto dropped = std::chrono::steady_clock::now();
    const fs::path ready = drop("ready", {{"action", "succeed"}});
    // Timed to its claim, not to the end of its run (a process started on a loaded
    // machine): a few polls of 0.5 s. Twenty polls leave a loaded machine its margin and
    // still catch a session that wades through the backlog, a request or a batch a poll.
    ASSERT_TRUE(wait_for([&] { return !fs::exists(inbox / "ready.json"); }, 60)) << s.stderr_text();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    EXPECT_LT(waited, 20 * kPoll) << "a few polls of 0.5 s";
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready / "server.done"); }, 60)) << s.stderr_text();
    EXPECT_EQ(read_file(ready / "server.done"), "0");

    // Waiting on the busy project costs little.
    const pid_t session = std::stoi(read_file("/proc/" + std::to_string(s.child.pid()) + "/task/" +
                                              std::to_string(s.child.pid()) + "/children"));
    const double before = cpu_seconds(session);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cores = (cpu_seconds(session) - before) / 2.0;
    // One listing a poll serves both workers; five listings' worth of a poll's time is a
    // tenth of a core in the plain build.
    const double listings_a_poll = cores * kPoll / listing;
    EXPECT_LT(listings_a_poll, 5.0) << cores << " cores used while waiting, a listing takes " << listing << " s";
    std::printf("ready request waited %.3f s behind %d busy; %.3f cores while waiting, %.2f listings a poll\n", waited,
                kBacklog, cores, listings_a_poll);

    EXPECT_EQ(runs()["queued"], 0);
    EXPECT_TRUE(claimed_files().empty());
    EXPECT_EQ(all_names(inbox).size(), static_cast<std::size_t>(kBacklog) + 2) << "the backlog, the lock, a heartbeat";
    s.child.send_signal(SIGTERM);
    EXPECT_EQ(s.wait(), std::optional<int>(128 + SIGTERM)) << s.stderr_text();
}

TEST_F(Farm, AFarmUsersSessionRunsNothingItCannotAnswerOrRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a session as a farm user needs root; this test runs as uid " << ::geteuid();
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing: no session can run as another user";
    constexpr unsigned kFarmUser = 65534;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path jobs = tmp / "farm-jobs";
    for (const fs::path& p : {inbox, tmp / "data", jobs}) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), kFarmUser, kFarmUser), 0);
    }
    write_file(tmp / "runs", "");
    fs::permissions(tmp / "runs", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    auto farm_request = [&](const std::string& id, bool writable) {
        ASSERT_TRUE(as_user(kFarmUser, [&] {
            const fs::path dir = jobs / id;
            fs::create_directories(dir);
            write_file(dir / "task.json",
                       tsy::json::dumps(Json{{"task_id", id}, {"task_type", "scripted"}, {"action", "succeed"},
                                             {"record", (tmp / "runs").string()}}));
            // Made by the farm user with a umask that leaves it no right to write there.
            if (!writable) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
            const fs::path hidden = inbox / ("." + id + ".tmp");
            write_file(hidden, tsy::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                                     {"task_file", (dir / "task.json").string()}}));
            fs::rename(hidden, inbox / (id + ".json"));
        }));
    };
    farm_request("locked", false);
    farm_request("mine", true);
    // An artist's request the farm user may not read.
    put_request(inbox, "private.json", R"({"job_id": "private"})", 0.0);
    fs::permissions(inbox / "private.json", fs::perms::owner_read | fs::perms::owner_write);

    const std::string id = std::to_string(kFarmUser);
    Server& s = start({"--inbox", inbox.string(), "--poll", "0.05", "--gpus", "1", "--idle-timeout", "1",
                       "--reclaim-orphans"},
                      std::nullopt,
                      {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--", "/bin/sh", "-c",
                       "umask 002 && exec \"$0\" \"$@\""});
    EXPECT_EQ(s.wait(), std::optional<int>(0)) << s.stderr_text();

    EXPECT_EQ(runs()["locked"], 0) << s.stderr_text();
    EXPECT_FALSE(fs::exists(jobs / "locked" / "server.done"));
    EXPECT_NE(s.stderr_text().find("job locked: its job folder " + (jobs / "locked").string() +
                                   " cannot take an answer (Permission denied) -- the request is not run"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("discarding unreadable request " + (inbox / "private.json.claimed").string() +
                                   " (it belongs to " + rh::detail::user_text(0) + "): Permission denied"),
              std::string::npos)
        << s.stderr_text();
    EXPECT_EQ(runs()["mine"], 1);
    // The answers take the modes the farm user's umask gives.
    for (const char* name : {"server.done", "result.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((jobs / "mine" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0664u) << name;
    }
    EXPECT_TRUE(claimed_files().empty());
    EXPECT_EQ(all_names(inbox), std::vector<std::string>{std::string(rh::detail::INBOX_LOCK)});
}

TEST_F(Farm, EachProjectsRequestsRunInTheOrderTheyWereDroppedWhateverTheSessions) {
    // A burst over many projects, each project's requests dropped one after another, served
    // by several sessions that list the inbox at their own moments. Each run appends its
    // id to its project's own record, so that the order comes from what the runs did.
    constexpr int kProjects = 40, kPerProject = 6, kSessions = 6;
    std::vector<Server*> sessions;
    for (int i = 0; i < kSessions; ++i)
        sessions.push_back(&start_on_inbox({"--gpus", "1", "--idle-timeout", "2", "--reclaim-orphans"}));
    for (Server* s : sessions)
        ASSERT_TRUE(wait_for([&] { return s->stderr_text().find("farm_server up") != std::string::npos; }));
    std::vector<fs::path> projects;
    std::vector<fs::path> dirs;
    for (int p = 0; p < kProjects; ++p) {
        projects.push_back(tmp / ("burst-p" + std::to_string(p)));
        fs::create_directories(projects.back());
        for (int i = 0; i < kPerProject; ++i) {
            const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
            // Short runs, a longer one now and then, so that projects stand busy while the
            // sessions walk past their later requests.
            const double seconds = (p + i) % 5 == 0 ? 0.15 : 0.01;
            dirs.push_back(drop(id,
                                {{"action", "sleep"},
                                 {"seconds", seconds},
                                 {"project", projects.back().string()},
                                 {"record", (projects.back() / "order").string()}},
                                0.001 * (p * kPerProject + i)));
        }
    }
    auto logs = [&] {
        std::string all;
        for (Server* s : sessions) all += s->stderr_text() + "\n";
        return all;
    };
    for (Server* s : sessions) EXPECT_EQ(s->wait(120), std::optional<int>(0)) << s->stderr_text();
    for (const fs::path& d : dirs) EXPECT_EQ(read_file(d / "server.done"), "0") << d;
    int out_of_order = 0;
    for (int p = 0; p < kProjects; ++p) {
        std::vector<std::string> expected, ran;
        for (int i = 0; i < kPerProject; ++i) expected.push_back("p" + std::to_string(p) + "-" + std::to_string(i));
        std::istringstream in(read_file(projects[p] / "order"));
        for (std::string line; std::getline(in, line);) ran.push_back(line);
        EXPECT_EQ(ran, expected) << projects[p];
        out_of_order += ran != expected;
    }
    EXPECT_EQ(out_of_order, 0) << logs().substr(0, 20000);
    EXPECT_TRUE(claimed_files().empty());
}

TEST_F(Farm, HowASessionEndsTellsWhetherItsRunCountsAndHowSoonItsRequestIsTakenUp) {
    // One request of a project, run by a session A that ends in each way a session ends,
    // while a session B serves the same inbox: whether A's run counts against the request
    // (as B's claim carries it on) and how long B takes to take the request up, in leases.
    // A session on another node is stood in for by its files: a claim and a project lease
    // naming a session on another host, and a heartbeat the test beats.
    enum How { term, kill_session, kill_group, freeze, lost_elsewhere, stopped_elsewhere };
    struct Case {
        const char* name;
        How how;
        int counted;      // the runs counted against the request once B takes it up
        double earliest;  // B takes it up no sooner than this many leases after the end...
        double latest;    // ...and within this many
    };
    const double period = std::chrono::duration<double>(rh::detail::HEARTBEAT_PERIOD).count();
    const double lease = rh::detail::LEASE_SECONDS;
    const double past_lease = (lease - period) / lease;  // a lease from the last beat B saw
    const Case cases[] = {
        {"SIGTERM", term, 0, 0, 1},
        {"the serving process killed", kill_session, 1, 0, 1},
        {"the whole process group killed", kill_group, 1, 0, 1},
        {"the host frozen", freeze, 0, past_lease, 2},
        {"the host lost, elsewhere", lost_elsewhere, 0, past_lease, 2},
        {"stopped by SIGTERM, elsewhere", stopped_elsewhere, 0, 0, 1},
    };
    const std::vector<std::string> serve = {"--gpus", "1", "--idle-timeout", "60", "--reclaim-orphans"};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "end" + std::to_string(n++);
        const fs::path project = tmp / ("project-" + id);
        fs::create_directories(project);
        const fs::path dir = drop(id, {{"action", "watch_cancel"}, {"seconds", 60.0}, {"project", project.string()}});
        const fs::path claimed = inbox / (id + ".json.claimed");
        const bool elsewhere = c.how == lost_elsewhere || c.how == stopped_elsewhere;
        // Another node's session: its claim, its project lease and its heartbeat.
        const std::string remote = "00000000f0f0f0f" + std::to_string(n);
        const fs::path beat = inbox / (".renderhost." + remote + ".alive");
        // Beats the other node's heartbeat until stopped (at the latest when the case ends).
        struct Beater {
            std::atomic<bool> on{true};
            std::thread thread;
            void stop() {
                on = false;
                if (thread.joinable()) thread.join();
            }
            ~Beater() { stop(); }
        } beater;
        Server* a = nullptr;
        if (elsewhere) {
            const Json owner = {{"host", "elsewhere"}, {"pid", 1}, {"session", remote}};
            Json req = tsy::json::loads(read_file(inbox / (id + ".json")));
            req["_claimed_by"] = owner;
            fs::remove(inbox / (id + ".json"));
            write_file(claimed, tsy::json::dumps(req));
            write_file(project / rh::detail::PROJECT_LEASE,
                       tsy::json::dumps(Json{{"request", id + ".json.claimed"}, {"owner", owner}}));
            beater.thread = std::thread([&] {
                for (long long count = 0; beater.on; ++count) {
                    write_file(beat, tsy::json::dumps(Json{{"session", remote}, {"beat", count}}));
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            });
        } else {
            a = &start_on_inbox(serve);
            ASSERT_TRUE(wait_for([&] { return runs()[id] == 1; })) << a->stderr_text();
        }
        const int runs_before = runs()[id];
        Server& b = start_on_inbox(serve);
        ASSERT_TRUE(wait_for([&] { return b.stderr_text().find("farm_server up") != std::string::npos; }));
        // B has watched A's heartbeat change and left its live claim alone.
        std::this_thread::sleep_for(std::chrono::duration<double>(period + 0.5));
        ASSERT_EQ(runs()[id], runs_before) << b.stderr_text();

        switch (c.how) {
            case term:
                a->child.send_signal(SIGTERM);
                EXPECT_EQ(a->wait(), std::optional<int>(128 + SIGTERM)) << a->stderr_text();
                break;
            case kill_session: {
                const pid_t session = a->session_pid();
                ASSERT_GT(session, 0);
                ::kill(session, SIGKILL);
                EXPECT_EQ(a->wait(), std::optional<int>(-SIGKILL));
                break;
            }
            case kill_group:
                a->child.signal_group(SIGKILL);
                EXPECT_EQ(a->wait(), std::optional<int>(-SIGKILL));
                break;
            case freeze: a->child.signal_group(SIGSTOP); break;
            case lost_elsewhere: beater.stop(); break;
            case stopped_elsewhere: {
                // What a stopped session leaves: its claim marked stopped (its time kept),
                // its heartbeat removed, its project lease kept for whoever takes it up.
                const auto when = fs::last_write_time(claimed);
                Json req = tsy::json::loads(read_file(claimed));
                req["_stopped_run"] = true;
                write_file(claimed, tsy::json::dumps(req));
                fs::last_write_time(claimed, when);
                beater.stop();
                fs::remove(beat);
                break;
            }
        }
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_for([&] { return runs()[id] == runs_before + 1; }, 4 * lease)) << b.stderr_text();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        // The claim B runs carries the count on.
        const Json running = tsy::json::loads(read_file(claimed));
        EXPECT_EQ(running.value("_lost_runs", 0), c.counted) << running;
        EXPECT_FALSE(running.contains("_stopped_run")) << running;
        EXPECT_GE(waited, c.earliest * lease) << b.stderr_text();
        EXPECT_LT(waited, c.latest * lease) << b.stderr_text();
        std::printf("%s: taken up after %.1f s (%.2f leases), %d run(s) counted\n", c.name, waited, waited / lease,
                    running.value("_lost_runs", 0));

        write_file(dir / "cancel", "");
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "server.done"); })) << b.stderr_text();
        EXPECT_EQ(read_file(dir / "server.done"), "2");
        beater.stop();
        if (c.how == freeze) {
            a->child.signal_group(SIGKILL);
            EXPECT_EQ(a->wait(), std::optional<int>(-SIGKILL));
        }
        b.child.send_signal(SIGTERM);
        EXPECT_EQ(b.wait(), std::optional<int>(128 + SIGTERM)) << b.stderr_text();
        fs::remove(beat);
        EXPECT_TRUE(claimed_files().empty()) << b.stderr_text();
        EXPECT_FALSE(fs::exists(project / rh::detail::PROJECT_LEASE)) << b.stderr_text();
    }
}

}  // namespace serve_test
