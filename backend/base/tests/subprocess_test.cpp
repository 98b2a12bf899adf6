#include "backend/base/core/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace subprocess_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

// Reads until end of stream; gives up after `limit` so that a fault shows as a failure,
// not a hung test.
std::string read_all(int fd, std::chrono::milliseconds limit = 20s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "stream did not end";
    return out;
}

std::set<std::string> open_fds_of_self() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) names.insert(e.path().filename().string());
    return names;
}

// The pids of this thread's children, zombies included (the kernel lists them per
// thread, and the spawns here run on the test's own thread).
std::string children_of_this_thread() {
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

class SubprocessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sp::ignore_sigpipe();
        dir_ = fs::temp_directory_path() / ("tsy_subprocess_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_file(const std::string& name, const std::string& text, fs::perms perms) {
        fs::path p = dir_ / name;
        std::ofstream(p) << text;
        fs::permissions(p, perms);
        return p;
    }

    fs::path dir_;
};

// The child prints each of its arguments on a line of its own.
const std::string kPrintArgs = "printf '%s\\n' \"$@\"";

TEST_F(SubprocessTest, ArgumentsPassThroughUntouched) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {{"plain"}, "plain\n"},
        {{"two words", "  lead"}, "two words\n  lead\n"},
        {{"$HOME", "*", "`id`", "a;b|c", "'q'\"dq\""}, "$HOME\n*\n`id`\na;b|c\n'q'\"dq\"\n"},
        {{"", "x"}, "\nx\n"},
        {{"ünï", "\t"}, "ünï\n\t\n"},
    };
    for (const auto& c : cases) {
        sp::SpawnOptions o{.argv = {"/bin/sh", "-c", kPrintArgs, "sh"}};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        auto r = sp::run(o);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.expected) << c.args.front();
    }
}

TEST_F(SubprocessTest, ExplicitEnvironmentIsAllTheChildSees) {
    auto r = sp::run({.argv = {"/usr/bin/env", "-0"}, .env = sp::Environ{{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("A=1\0B=two words\0EMPTY=\0", 23));

    auto none = sp::run({.argv = {"/usr/bin/env"}, .env = sp::Environ{}});
    EXPECT_EQ(none.out, "");
}

TEST_F(SubprocessTest, InheritedEnvironmentIsTheParents) {
    ::setenv("TSY_SUBPROCESS_PROBE", "inherited value", 1);
    EXPECT_EQ(sp::current_environ().at("TSY_SUBPROCESS_PROBE"), "inherited value");
    auto r = sp::run({.argv = {"/bin/sh", "-c", "printf %s \"$TSY_SUBPROCESS_PROBE\""}});
    ::unsetenv("TSY_SUBPROCESS_PROBE");
    EXPECT_EQ(r.out, "inherited value");
}

TEST_F(SubprocessTest, BadEnvironmentOrArgumentsAreRefused) {
    const sp::SpawnOptions cases[] = {
        {.argv = {}},
        {.argv = {"/bin/echo", std::string("a\0b", 3)}},
        {.argv = {"/bin/true"}, .env = sp::Environ{{"A=B", "1"}}},
        {.argv = {"/bin/true"}, .env = sp::Environ{{"", "1"}}},
        {.argv = {"/bin/true"}, .env = sp::Environ{{"A", std::string("x\0y", 3)}}},
    };
    for (const auto& o : cases) EXPECT_THROW(sp::spawn(o), tsy::ValueError);
}

TEST_F(SubprocessTest, WorkingFolderApplies) {
    auto r = sp::run({.argv = {"/bin/pwd", "-P"}, .cwd = dir_});
    EXPECT_EQ(r.out, fs::canonical(dir_).string() + "\n");
}

TEST_F(SubprocessTest, ExitCodeIsStatusOrMinusSignal) {
    struct Case {
        std::string script;
        int code;
    };
    const Case cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -SIGTERM}, {"kill -KILL $$", -SIGKILL},
    };
    for (const auto& c : cases) {
        auto child = sp::spawn({.argv = {"/bin/sh", "-c", c.script}});
        EXPECT_EQ(child.wait(), c.code) << c.script;
        EXPECT_EQ(child.wait(), c.code) << "a second wait gives the stored code";
        EXPECT_EQ(child.poll(), c.code);
        EXPECT_EQ(child.returncode(), c.code);
    }
}

TEST_F(SubprocessTest, SpawnFailureNamesTheProgramAndLeavesNoChild) {
    auto not_exec = write_file("not_exec.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        sp::SpawnOptions options;
        int err;
        std::string named;
    };
    const Case cases[] = {
        {{.argv = {(dir_ / "missing").string()}}, ENOENT, (dir_ / "missing").string()},
        {{.argv = {not_exec.string()}}, EACCES, not_exec.string()},
        {{.argv = {"tsy-no-such-tool"}, .search_path = true}, ENOENT, "tsy-no-such-tool"},
        {{.argv = {"tsy-no-such-tool"}, .env = sp::Environ{{"PATH", dir_.string()}}, .search_path = true},
         ENOENT,
         "tsy-no-such-tool"},
        {{.argv = {"/bin/true"}, .cwd = dir_ / "no_such_folder"}, ENOENT, (dir_ / "no_such_folder").string()},
    };
    const std::string before = children_of_this_thread();
    for (const auto& c : cases) {
        try {
            sp::spawn(c.options);
            ADD_FAILURE() << "started " << c.named;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.err) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.options.argv[0]), std::string::npos) << e.what();
        }
        EXPECT_EQ(children_of_this_thread(), before) << "a child was left behind for " << c.named;
    }
}

TEST_F(SubprocessTest, SearchPathUsesTheExplicitEnvironmentsPath) {
    write_file("tsy-helper", "#!/bin/sh\necho found \"$0\"\n", fs::perms::owner_all);
    auto r = sp::run({.argv = {"tsy-helper"}, .env = sp::Environ{{"PATH", "/nonexistent:" + dir_.string()}}, .search_path = true});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "found " + (dir_ / "tsy-helper").string() + "\n");

    auto on_parent_path = sp::run({.argv = {"sh", "-c", "echo ok"}, .search_path = true});
    EXPECT_EQ(on_parent_path.out, "ok\n");
}

TEST_F(SubprocessTest, BoundedWaitThenKill) {
    auto child = sp::spawn({.argv = {"/bin/sleep", "30"}});
    EXPECT_EQ(child.wait(50ms), std::nullopt);
    EXPECT_EQ(child.poll(), std::nullopt);
    EXPECT_TRUE(child.running());
    child.kill();
    EXPECT_EQ(child.wait(20s), -SIGKILL);
    // After the reap signals do nothing, whatever has the number now.
    EXPECT_NO_THROW(child.terminate());
    EXPECT_NO_THROW(child.signal_group(SIGKILL));
    EXPECT_NO_THROW(child.signaller().send_signal(SIGKILL));
    EXPECT_EQ(child.wait(), -SIGKILL);
}

// When a child ended, as a thread of its own blocked in a wait that reaps nothing learns it.
// How long a child takes to start and end is the machine's doing, not the wait's: on a busy
// machine a shell that sleeps 60 ms ends many milliseconds later. The wait is judged by how
// soon after this moment it sees the end.
class EndSeen {
public:
    explicit EndSeen(pid_t pid)
        : watcher_([this, pid] {
              siginfo_t info{};
              int r;
              do {
                  r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
              } while (r < 0 && errno == EINTR);
              ok_ = r == 0;
              at_ = std::chrono::steady_clock::now();
          }) {}
    // Call once the child has ended and before it is reaped.
    std::chrono::steady_clock::time_point at() {
        watcher_.join();
        EXPECT_TRUE(ok_) << "the watcher saw no end";
        return at_;
    }

private:
    std::chrono::steady_clock::time_point at_;
    bool ok_ = false;
    std::thread watcher_;
};

// How long this thread has waited, ready to run, for a processor: the part of its waits a
// busy machine adds, which no wait can cut (zero where the kernel keeps no such count).
std::chrono::nanoseconds run_delay_of_this_thread() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(waiting);
}

// The wait for the end sees it as it happens on both roads (with a pidfd, and without one
// within one of its pauses of at most 20 ms), gives up at its timeout, and reaps nothing:
// the exit code is the later wait's.
TEST_F(SubprocessTest, WaitForTheEndWithoutReaping) {
    struct Case {
        const char* what;
        bool pidfd;
        const char* script;
        std::chrono::milliseconds ends_after;  // none past the timeout: still running
    };
    const Case cases[] = {
        {"exits at once", true, "exit 3", 0ms},
        {"exits at once, no pidfd", false, "exit 3", 0ms},
        {"exits after 60 ms", true, "sleep 0.06; exit 3", 60ms},
        {"exits after 60 ms, no pidfd", false, "sleep 0.06; exit 3", 60ms},
        // The shell gives way to the sleep: a sleep it forked would outlive the kill.
        {"outlasts the wait", true, "exec sleep 30", 1000s},
        {"outlasts the wait, no pidfd", false, "exec sleep 30", 1000s},
    };
    for (const Case& c : cases) {
        auto run = [&] {
            // The trace is kept by thread, and the road without a pidfd runs on one of its own.
            SCOPED_TRACE(c.what);
            const auto spawned = std::chrono::steady_clock::now();
            auto child = sp::spawn({.argv = {"/bin/sh", "-c", c.script}});
            EXPECT_EQ(child.pidfd() >= 0, c.pidfd);
            EndSeen end(child.pid());
            const bool ends = c.ends_after < 1000s;
            const auto delayed = run_delay_of_this_thread();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(child.wait_exited(ends ? 5000ms : 80ms), ends);
            const auto returned = std::chrono::steady_clock::now();
            // A pause of the road without a pidfd and some room, and what the machine kept
            // this thread from running meanwhile.
            const auto slack = 25ms + (run_delay_of_this_thread() - delayed);
            EXPECT_GE(returned - (ends ? spawned : start), ends ? c.ends_after : 80ms);
            if (!ends) {
                EXPECT_LT(returned - start, 80ms + slack) << "given up at the timeout";
            }
            EXPECT_EQ(child.exited(), ends);
            EXPECT_EQ(child.returncode(), std::nullopt) << "nothing reaped";
            if (!ends) child.kill();
            const auto ended = end.at();
            if (ends) {
                EXPECT_LT(returned - ended, slack) << "seen as the child ended";
            }
            EXPECT_EQ(child.wait(5000ms), ends ? 3 : -SIGKILL);
            EXPECT_TRUE(child.exited()) << "a reaped child has ended";
        };
        if (c.pidfd)
            run();
        else
            tsy::testing::without_pidfd(run);
    }
}

TEST_F(SubprocessTest, ProcessGroupChoice) {
    auto own = sp::spawn({.argv = {"/bin/sleep", "30"}});
    auto shared = sp::spawn({.argv = {"/bin/sleep", "30"}, .new_process_group = false});
    EXPECT_TRUE(own.own_group());
    EXPECT_EQ(::getpgid(own.pid()), own.pid());
    EXPECT_FALSE(shared.own_group());
    EXPECT_EQ(::getpgid(shared.pid()), ::getpgid(0));
    // Without a group of its own, a group signal reaches the child alone (not us).
    shared.signal_group(SIGKILL);
    own.signal_group(SIGKILL);
    EXPECT_EQ(shared.wait(20s), -SIGKILL);
    EXPECT_EQ(own.wait(20s), -SIGKILL);
}

TEST_F(SubprocessTest, GroupSignalEndsAGrandchild) {
    // The grandchild holds the stdout pipe too, so the stream ends only once it is gone.
    auto child = sp::spawn({.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, .stdout_mode = sp::Stdio::pipe});
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(::getpgid(std::stoi(line)), child.pid());

    child.signal_group(SIGKILL);
    EXPECT_EQ(read_all(child.stdout_fd()), "");
    EXPECT_EQ(child.wait(20s), -SIGKILL);
}

TEST_F(SubprocessTest, SignallerStopsTheChildFromAnotherThread) {
    auto child = sp::spawn({.argv = {"/bin/sleep", "30"}});
    auto signaller = child.signaller();
    EXPECT_EQ(signaller.pid(), child.pid());
    std::thread stopper([signaller] {
        std::this_thread::sleep_for(50ms);
        signaller.signal_group(SIGTERM);
    });
    EXPECT_EQ(child.wait(20s), -SIGTERM);
    stopper.join();
    EXPECT_NO_THROW(signaller.signal_group(SIGKILL));
}

TEST_F(SubprocessTest, StdinPipeRoundTrip) {
    auto child = sp::spawn({.argv = {"/bin/cat"}, .stdin_mode = sp::Stdio::pipe, .stdout_mode = sp::Stdio::pipe});
    const std::string text = "hello\nworld\n";
    ASSERT_EQ(::write(child.stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    child.close_stdin();
    EXPECT_EQ(child.stdin_fd(), -1);
    EXPECT_EQ(read_all(child.stdout_fd()), text);
    EXPECT_EQ(child.wait(20s), 0);
}

TEST_F(SubprocessTest, StreamsToNullOrGivenDescriptors) {
    // Default stdin is the null device: cat sees an immediate end.
    auto r = sp::run({.argv = {"/bin/cat"}}, 20s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");

    auto quiet = sp::spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
                            .stdout_mode = sp::Stdio::null,
                            .stderr_mode = sp::Stdio::pipe});
    EXPECT_EQ(read_all(quiet.stderr_fd()), "err\n");
    EXPECT_EQ(quiet.wait(20s), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto child = sp::spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"},
                            .stdout_mode = sp::Stdio::fd,
                            .stderr_mode = sp::Stdio::fd,
                            .stdout_fd = fds[1],
                            .stderr_fd = fds[1]});
    ::close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), "out\nerr\n");
    ::close(fds[0]);
    EXPECT_EQ(child.wait(20s), 0);
}

TEST_F(SubprocessTest, StderrToStdoutMergesTheStreams) {
    auto r = sp::run({.argv = {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, .stderr_to_stdout = true});
    EXPECT_EQ(r.out, "a\nb\nc\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SubprocessTest, RunReadsLargeOutputsOnBothStreams) {
    // Standard error fills first: reading standard output alone would stall both sides.
    auto r = sp::run({.argv = {"/bin/sh", "-c",
                               "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
                               "head -c 500000 /dev/zero | tr '\\0' e >&2"}},
                     tsy::testing::hang_guard());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(2000000, 'o'));
    EXPECT_EQ(r.err, std::string(3500000, 'e'));
}

TEST_F(SubprocessTest, RunTimeoutKillsTheGroupAndKeepsWhatCame) {
    auto r = sp::run({.argv = {"/bin/sh", "-c", "echo early; sleep 30; echo late"}}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -SIGKILL);
    EXPECT_EQ(r.out, "early\n");

    // Output closed early but the child runs on: the deadline still holds.
    auto closed = sp::run({.argv = {"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}}, 200ms);
    EXPECT_TRUE(closed.timed_out);
    EXPECT_EQ(closed.exit_code, -SIGKILL);

    auto quick = sp::run({.argv = {"/bin/sh", "-c", "echo fine; exit 4"}}, 20s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 4);
}

TEST_F(SubprocessTest, PipeEndsLeakNeitherIntoOtherChildrenNorTheParent) {
    const sp::SpawnOptions list_fds{.argv = {"/bin/ls", "-1", "/proc/self/fd"}};
    const auto before_parent = open_fds_of_self();
    const auto baseline = sp::run(list_fds, 20s).out;

    {
        auto first = sp::spawn({.argv = {"/bin/cat"},
                                .stdin_mode = sp::Stdio::pipe,
                                .stdout_mode = sp::Stdio::pipe,
                                .stderr_mode = sp::Stdio::pipe});
        EXPECT_EQ(sp::run(list_fds, 20s).out, baseline) << "the second child saw the first one's pipes";
        first.close_stdin();
        EXPECT_EQ(first.wait(20s), 0);
    }
    EXPECT_EQ(open_fds_of_self(), before_parent) << "descriptors left open in the parent";
}

TEST_F(SubprocessTest, WritingToADeadChildGivesEpipe) {
    auto child = sp::spawn({.argv = {"/bin/true"}, .stdin_mode = sp::Stdio::pipe});
    EXPECT_EQ(child.wait(20s), 0);
    errno = 0;
    EXPECT_EQ(::write(child.stdin_fd(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(SubprocessTest, ChildrenGetDefaultSigpipeAndAnEmptyMask) {
    // The parent ignores SIGPIPE and blocks SIGUSR1 here; the child must see neither.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto r = sp::run({.argv = {"/bin/sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"}});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Bit 13 (SIGPIPE) is 0x1000 and bit 10 (SIGUSR1) 0x200 in these masks.
    auto field = [&](const std::string& name) {
        auto at = r.out.find(name + ":");
        EXPECT_NE(at, std::string::npos) << r.out;
        return std::stoull(r.out.substr(at + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(field("SigIgn") & 0x1000, 0u);
    EXPECT_EQ(field("SigBlk") & 0x200, 0u);

    // And so a pipeline reader that quits early ends its writer quietly.
    auto pipeline = sp::run({.argv = {"/bin/sh", "-c", "yes | head -n 1"}}, 20s);
    EXPECT_EQ(pipeline.out, "y\n");
    EXPECT_EQ(pipeline.exit_code, 0);
    EXPECT_EQ(pipeline.err, "") << "the writer saw EPIPE instead of ending on SIGPIPE";
}

TEST_F(SubprocessTest, MovedChildKeepsItsDescriptorsAndWait) {
    auto a = sp::spawn({.argv = {"/bin/sh", "-c", "echo moved"}, .stdout_mode = sp::Stdio::pipe});
    const pid_t pid = a.pid();
    sp::Child b(std::move(a));
    EXPECT_EQ(a.pid(), -1);
    EXPECT_EQ(a.stdout_fd(), -1);
    sp::Child c;
    c = std::move(b);
    EXPECT_EQ(c.pid(), pid);
    EXPECT_EQ(read_all(c.stdout_fd()), "moved\n");
    EXPECT_EQ(c.wait(20s), 0);
    EXPECT_THROW(a.wait(), std::system_error);
    EXPECT_NO_THROW(a.kill());
}

// A child that dies with its parent is started by another road (fork, then exec); it
// keeps every promise of the ordinary one.
TEST_F(SubprocessTest, AChildThatDiesWithItsParentStartsAsAnyOther) {
    auto args = sp::run({.argv = {"/bin/sh", "-c", kPrintArgs, "sh", "two words", "$HOME"}, .die_with_parent = true});
    EXPECT_EQ(args.out, "two words\n$HOME\n");
    EXPECT_EQ(args.exit_code, 0);
    auto env = sp::run({.argv = {"/usr/bin/env"}, .env = sp::Environ{{"ONLY", "this"}}, .die_with_parent = true});
    EXPECT_EQ(env.out, "ONLY=this\n");
    auto cwd = sp::run({.argv = {"/bin/pwd", "-P"}, .cwd = dir_, .die_with_parent = true});
    EXPECT_EQ(cwd.out, fs::canonical(dir_).string() + "\n");
    auto merged = sp::run({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .stderr_to_stdout = true,
                           .die_with_parent = true});
    EXPECT_EQ(merged.out, "out\nerr\n");
    auto found = sp::run({.argv = {"sh", "-c", "echo ok"}, .search_path = true, .die_with_parent = true});
    EXPECT_EQ(found.out, "ok\n");
    auto mask = sp::run({.argv = {"/bin/sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"}, .die_with_parent = true});
    EXPECT_NE(mask.out.find("SigBlk:\t0000000000000000"), std::string::npos) << mask.out;
    auto group = sp::spawn({.argv = {"/bin/sleep", "30"}, .die_with_parent = true});
    EXPECT_EQ(::getpgid(group.pid()), group.pid()) << "its own process group";
    group.kill();
    EXPECT_EQ(group.wait(), -SIGKILL);

    const std::string before = children_of_this_thread();
    struct Case {
        sp::SpawnOptions options;
        int err;
    };
    const Case failures[] = {
        {{.argv = {(dir_ / "missing").string()}, .die_with_parent = true}, ENOENT},
        {{.argv = {"tsy-no-such-tool"}, .search_path = true, .die_with_parent = true}, ENOENT},
        {{.argv = {"/bin/true"}, .cwd = dir_ / "no_such_folder", .die_with_parent = true}, ENOENT},
    };
    for (const auto& c : failures) {
        try {
            sp::spawn(c.options);
            ADD_FAILURE() << "started " << c.options.argv[0];
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.err) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.options.argv[0]), std::string::npos) << e.what();
        }
        EXPECT_EQ(children_of_this_thread(), before) << "a child was left behind for " << c.options.argv[0];
    }
}

// The parent killed outright: a child started to die with it ends at once, any other
// goes on as an orphan.
TEST_F(SubprocessTest, AChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
    for (const bool dies : {true, false}) {
        SCOPED_TRACE(dies ? "dies with its parent" : "an ordinary child");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ::close(report[0]);
            pid_t pid = -1;
            try {
                pid = sp::spawn({.argv = {"/bin/sleep", "30"}, .die_with_parent = dies}).pid();
            } catch (...) {
            }
            (void)!::write(report[1], &pid, sizeof pid);
            for (;;) ::pause();
        }
        ::close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(report[0]);
        ASSERT_GT(child, 0);
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        // Ended means gone or a zombie waiting for whoever adopted it.
        const auto running = [child] { return tsy::testing::process_lives(child); };
        bool ran_on = running();
        for (int i = 0; dies && ran_on && i < 200; ++i) {
            std::this_thread::sleep_for(50ms);
            ran_on = running();
        }
        EXPECT_EQ(ran_on, !dies);
        ::kill(child, SIGKILL);
    }
}

}  // namespace subprocess_test
