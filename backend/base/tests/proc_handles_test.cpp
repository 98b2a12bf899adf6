#include "backend/base/children/proc_handles.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace fs = std::filesystem;
namespace ph = tsy::proc_handles;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

namespace proc_handles_test {

// No such process, or a zombie that its new parent has yet to reap.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string stat = ss.str();
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

sp::Child shell(const std::string& script, const std::string& stop_file, sp::Stdio out = sp::Stdio::null) {
    sp::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    auto env = sp::current_environ();
    env["STOP"] = stop_file;
    o.env = env;
    o.stdout_mode = out;
    return sp::spawn(o);
}

TEST(ProcHandles, StopFilesAreFreshAndUnmade) {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const std::string path = ph::new_stop_file("matting_server");
        EXPECT_TRUE(seen.insert(path).second) << path;
        const fs::path p(path);
        EXPECT_TRUE(fs::is_directory(p.parent_path()));
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(p.filename().string().rfind("matting_server-", 0), 0u) << path;
        EXPECT_EQ(p.extension(), ".stop");
        EXPECT_FALSE(ph::stop_requested(path));
    }
    EXPECT_FALSE(ph::stop_requested(""));
}

// The stop folder lies in the shared temporary folder: it is this user's own, mode 0700,
// and a name someone else planted there (a link, a folder open to all) is not used.
TEST(ProcHandles, StopFilesLieInAFolderOnlyThisUserCanWrite) {
    tsy::testing::TempDir tmp("tsy-stop-folder");
    tsy::testing::ScopedEnv env{{"TMPDIR", tmp.path().string()}};
    const fs::path usual = tmp / ("tessaly-engine-stop-" + std::to_string(::geteuid()));
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* planted;
        bool usual_used;
    };
    const Case cases[] = {{"none", true}, {"link", false}, {"open folder", false}};
    for (const auto& c : cases) {
        fs::remove_all(usual);
        if (std::string(c.planted) == "link") fs::create_directory_symlink(elsewhere, usual);
        if (std::string(c.planted) == "open folder") {
            fs::create_directories(usual);
            fs::permissions(usual, fs::perms::all);
        }
        const fs::path folder = fs::path(ph::new_stop_file("matting_server")).parent_path();
        EXPECT_EQ(folder == usual, c.usual_used) << c.planted << ": " << folder;
        EXPECT_NE(fs::canonical(folder), fs::canonical(elsewhere)) << c.planted;
        EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << c.planted;
    }
}

TEST(ProcHandles, FirstRequestNoteFollowsTheStopFile) {
    EXPECT_EQ(ph::first_request_file(std::nullopt), std::nullopt);
    EXPECT_EQ(ph::first_request_file(std::string()), std::nullopt);
    EXPECT_EQ(ph::first_request_file(std::string("/tmp/x/a.stop")), fs::path("/tmp/x/a.stop.first_request.json"));
}

TEST(ProcHandles, StopAsksThroughTheStopFileFirst) {
    const std::string stop = ph::new_stop_file("cooperative");
    sp::Child child = shell("while [ ! -e \"$STOP\" ]; do sleep 0.01; done; exit 7", stop);
    ph::stop_process_tree(child, stop, 20.0);
    EXPECT_EQ(child.wait(5000ms), 7) << "ended by itself, not killed";
    EXPECT_FALSE(fs::exists(stop)) << "the stop file goes once the tree is stopped";
}

// A child that heeds neither its stop file nor SIGTERM is killed with its whole group.
TEST(ProcHandles, StopEndsTheWholeGroupAfterTheGrace) {
    const std::string stop = ph::new_stop_file("stubborn");
    sp::Child child = shell("trap '' TERM; sleep 30 & echo $!; wait", stop, sp::Stdio::pipe);
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t helper = std::stoi(line);
    ph::stop_process_tree(child, stop, 0.2);
    EXPECT_EQ(child.wait(5000ms), -SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone(helper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(helper)) << "the child's helper went with it";
}

// One that ignores its stop file but ends on SIGTERM is asked that way before any kill,
// with or without a stop file.
TEST(ProcHandles, StopSendsSigtermBeforeTheKill) {
    for (const bool with_stop_file : {true, false}) {
        SCOPED_TRACE(with_stop_file ? "stop file" : "no stop file");
        const std::string stop = with_stop_file ? ph::new_stop_file("deaf") : std::string();
        sp::Child child = shell("trap 'exit 5' TERM; echo up; while :; do sleep 0.02; done", stop, sp::Stdio::pipe);
        char c;
        while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') {
        }
        ph::stop_process_tree(child, with_stop_file ? std::optional<std::string>(stop) : std::nullopt, 2.0);
        EXPECT_EQ(child.wait(5000ms), 5) << "ended by its SIGTERM handler, not killed";
    }
}

// A helper that left the child's process group for a session of its own is found by the
// child's stop file in its environment and ended with the child; a process whose entry
// only begins with the same text belongs to no such child and is left alone.
TEST(ProcHandles, StopEndsHelpersThatLeftTheGroupByTheirStopFile) {
    const std::string stop = ph::new_stop_file("escaping");
    auto marked = [&](const std::string& value, const std::string& script) {
        sp::SpawnOptions o;
        o.argv = {"/bin/sh", "-c", script};
        auto env = sp::current_environ();
        env[ph::STOP_FILE_ENV] = value;
        o.env = env;
        o.stdout_mode = sp::Stdio::pipe;
        return sp::spawn(o);
    };
    sp::Child child = marked(stop, "setsid sh -c 'echo $$; exec sleep 30 >/dev/null' & exec sleep 30");
    sp::Child other = marked(stop + "-other", "exec sleep 30");
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t helper = std::stoi(line);
    ASSERT_NE(::getsid(helper), ::getsid(child.pid())) << "the helper left the child's session";
    ph::stop_process_tree(child, stop, 0.2);
    EXPECT_EQ(child.wait(5000ms), -SIGTERM);
    EXPECT_TRUE(tsy::testing::eventually([&] { return gone(helper); })) << "the helper went with the child";
    EXPECT_FALSE(gone(other.pid())) << "another child's process is left alone";
    other.kill();
    EXPECT_EQ(other.wait(5000ms), -SIGKILL);
}

TEST(ProcHandles, StopOfAReapedChildSignalsNothing) {
    sp::Child child = shell("exit 0", "");
    EXPECT_EQ(child.wait(5000ms), 0);
    EXPECT_NO_THROW(ph::stop_process_tree(child, std::nullopt, 0.0));
}

// The children a stop ended are waited for; one that still runs after the wait fails
// the model switch that asked.
TEST(ProcHandles, EndedChildrenAreWaitedForAndRefused) {
    const std::string stop = ph::new_stop_file("matting_server");
    sp::Child ended = shell("sleep 30", stop);
    ph::stop_process_tree(ended, stop, 0.0);
    EXPECT_FALSE(ph::wait_for_ended(5.0)) << "a killed child is gone within the wait";
    EXPECT_NO_THROW(ph::refuse_ended_children(ph::wait_for_ended(0.0), "sam3"));

    // A child noted as ended that keeps running: the wait gives up and names it.
    sp::Child lingering = shell("sleep 30", "");
    ph::detail::note_ended(lingering, "pid " + std::to_string(lingering.pid()) + " (lingering)");
    const ph::StillRunning still = ph::wait_for_ended(0.2);
    ASSERT_TRUE(still);
    EXPECT_EQ(still.text(), "pid " + std::to_string(lingering.pid()) + " (lingering)");
    try {
        ph::refuse_ended_children(still, "sam3");
        ADD_FAILURE() << "no refusal";
    } catch (const tsy::EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("sam3"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("(lingering)"), std::string::npos) << e.what();
    }
    lingering.send_signal(SIGKILL);
    EXPECT_FALSE(ph::wait_for_ended(5.0));
    EXPECT_EQ(lingering.wait(5000ms), -SIGKILL);
}

}  // namespace proc_handles_test
