// The proxy against the fake engine server, over real pipes: start-up, requests and
// their events, time-outs, stalls, crashes, callbacks, close, abort and unload.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/engine_host/acceleration_off.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/children/proc_handles.h"
#include "backend/engine_host/hostlink.h"
#include "backend/base/tests/memory_group.h"
#include "backend/engine_host/tests/test_support.h"

// POSIX leaves this declaration to the program; SetUp() walks the array to find inherited
// variables.
extern char** environ;

namespace hl = tsy::hostlink;
namespace fs = std::filesystem;
using hltest::ScopedEnv;
using tsy::Json;
using namespace std::chrono_literals;

namespace engine_test {

using tsy::testing::eventually;
using tsy::testing::without_pidfd;

// The label that opens most of the proxy's messages. It is built from the stem of the scenario
// file, which make() writes as matting_server.json, and the default env name in brackets, so
// changing either default in the fixture breaks the texts compared below.
const char* const kLabel = "matting_server[mattingenv]";

// A file that cannot be opened gives an empty string instead of a failure. Callers rely on this
// when they poll a log that has not been created yet or read the /proc entry of a process that has
// just vanished.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Ended: no such process, or only a zombie that its new parent has yet to reap.
bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and merely checks the process. Other errors, such as EPERM, mean
    // that the process exists, so ESRCH alone counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the end: in "12 (a) b) Z 1" the last ')' is followed by a space and then the state
    // Z. If the process vanishes between the two looks, the text is empty and the answer is false;
    // callers that poll get the right answer on the next round.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The text of the failure `f` throws, which must be a ServerError.
std::string server_error(const std::function<void()>& f) {
    // Reports a wrong exception type or a missing failure through ADD_FAILURE and returns an empty
    // string, so the calling test goes on and its text comparison fails as well. Subclasses of
    // ServerError are accepted; a test that cares about the exact type has to use EXPECT_THROW.
    try {
        f();
    } catch (const tsy::ServerError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ServerError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

// A child of this process that has been reaped (not running, not a zombie).
bool reaped(pid_t pid) {
    // WNOWAIT leaves a zombie where it is, so that this probe does not itself do the reaping it is
    // asked about. A running child makes waitid() return 0, a zombie too, and ECHILD remains for
    // one already collected. It works for direct children alone: a grandchild would give ECHILD
    // while still running.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// With a start position of 0, rfind can match at the very beginning and nowhere else, so a long
// text is not searched through.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Aborts the proxy when a request hangs, so that a fault fails the test with the
// watchdog's text instead of hanging the whole binary.
class Watchdog {
public:
    // Runs beside the request on a thread of its own, because the thread under test is the one
    // that may be stuck. The wait checks done_ before it sleeps, so a request that ends before
    // this thread gets going is not missed. The proxy is held by reference and must outlive the
    // watchdog.
    explicit Watchdog(hl::Hostlink& link, std::chrono::seconds limit = 15s)
        : thread_([this, &link, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) link.abort("watchdog: the request hung");
          }) {}
    // The flag is set under the mutex so that the change cannot slip in between the other thread's
    // check and its sleep. The join then guarantees that the abort, if one was begun, is over
    // before the proxy or the members go away.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last on purpose: members are built in order of declaration, and the thread uses the
    // mutex, the condition variable and the flag as soon as it starts.
    std::thread thread_;
};

// Gives each test a directory of its own, a controlled environment and a list of proxies that
// TearDown() destroys. Tests describe the fake server's behaviour as a JSON scenario, hand it to
// make(), and drive the proxy they get back; the child starts with the first request, not with
// make().
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep test binaries that run side by side apart. An
        // earlier run may have had the same process id, so whatever it left is removed first.
        root_ = fs::temp_directory_path() /
                ("tsy_hl_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Names are gathered in a first pass and changed in a second, because changing the
        // environment while walking environ could move or shrink the array under the loop.
        std::vector<std::string> names;
        for (char** e = environ; *e; ++e) {
            std::string name = std::string(*e).substr(0, std::string(*e).find('='));
            // Picks names such as TESSALY_X_STALL_Y. A stall setting inherited from the shell
            // would otherwise change the limits that the stall tests measure.
            if (name.rfind("TESSALY_", 0) == 0 && name.find("_STALL_") != std::string::npos) names.push_back(name);
        }
        for (const auto& n : names) env_.set(n, std::nullopt);
        // Whatever is stored under the user's data directory lands inside the test's directory and
        // disappears with it.
        env_.set("XDG_DATA_HOME", (root_ / "data").string());
        env_.set("TESSALY_PROXY_POLL_INTERVAL_SEC", "0.05");
    }
    void TearDown() override {
        // Proxies go before the directory, since their children run in it and their logs may still
        // be open. The error_code form of remove_all keeps a failed clean-up from throwing out of
        // TearDown().
        links_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The default stem means that successive make() calls in one test write the same file. A later
    // scenario replaces an earlier one, so when two differ, use the first proxy before making the
    // second.
    fs::path write_scenario(const Json& scenario, const std::string& stem = "matting_server") {
        const fs::path path = root_ / (stem + ".json");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a child can be told to read it.
        std::ofstream(path) << tsy::json::dumps(scenario);
        return path;
    }

    // Fills in what a test left empty and keeps the proxy until TearDown(). An options value that
    // equals its default counts as not set: a test that asks for a start-up time-out of exactly 60
    // seconds gets the hang guard's figure instead.
    hl::Hostlink& make(const Json& scenario, hl::Tuning tuning = {}, hl::HostlinkOptions options = {}) {
        if (options.env.empty()) options.env = "mattingenv";
        if (options.python_exe.empty()) options.python_exe = TSY_FAKE_ENGINE_SERVER;
        // Overwrites any script the test passed in. A test that needs a missing script must
        // therefore build its proxy directly, as MissingProgramsAreNamed does.
        options.server_script = write_scenario(scenario);
        if (options.repo_root.empty()) options.repo_root = root_;
        // Unless a test sets its own: a start that a busy machine slowed is no failure, and a
        // hung one still fails within the test's bound.
        if (options.startup_timeout == 60.0)
            options.startup_timeout = static_cast<double>(tsy::testing::hang_guard().count());
        // A negative grace stands for "not set". The short value keeps tests with a server that
        // ignores its stop file quick, while a test that needs the polite stop to succeed passes a
        // longer one.
        if (tuning.stop_grace_sec < 0) tuning.stop_grace_sec = 0.3;
        // The list holds pointers, so the references handed out here stay valid while further
        // proxies are added; clearing links_ ends them.
        links_.push_back(std::make_unique<hl::Hostlink>(std::move(options), std::move(tuning)));
        return *links_.back();
    }

    // Needs a scenario wrapped by with_pid(). Because it is an ordinary request, it also starts a
    // child when none is alive, which is how tests compare the process before and after a failure.
    static pid_t echo_pid(hl::Hostlink& link) { return link.request("pid").at("pid").get<pid_t>(); }

    fs::path root_;
    ScopedEnv env_;
    std::vector<std::unique_ptr<hl::Hostlink>> links_;
};

// A scenario whose "pid" command answers with the server's process id.
Json with_pid(Json scenario) {
    // Adds to the commands already in the scenario, or creates that member when there is none. The
    // server replaces "$pid" with its own process id when it answers.
    scenario["commands"]["pid"] = Json::array({Json{{"respond", Json{{"success", true}, {"data", Json{{"pid", "$pid"}}}}}}});
    return scenario;
}

// The server neither answers nor exits after this step, so a request that meets it can end solely
// from the proxy's side: by time-out, stall verdict, close or abort.
Json silent() { return Json::array({Json{{"silent", true}}}); }

// ---------------------------------------------------------------------------------------
// Start-up

TEST_F(EngineTest, ReadyWaitDropsBannersBadLinesAndEarlyEvents) {
    // Capturing starts before the proxy is made, so that the messages of the start-up itself are
    // caught.
    tsy::logging::LogCapture capture;
    auto& link = make(Json{{"startup", Json::array({
                                           Json{{"out", "Loading weights...\n"}},
                                           Json{{"out", "{not json\n"}},
                                           Json{{"out", "   \n"}},
                                           Json{{"out", "[1, 2]\n"}},
                                           Json{{"out", "{\"type\": \"hello\"}\r\n"}},
                                       })}});
    EXPECT_FALSE(link.has_live_child());
    // This first request starts the child, so the five start-up lines are read while the proxy
    // waits for the ready signal, before the command is sent.
    Json data = link.request("ping", Json{{"a", 1}});
    EXPECT_EQ(data, (Json{{"command", "ping"}, {"params", Json{{"a", 1}}}}));
    EXPECT_TRUE(link.has_live_child());
    const auto warnings = capture.messages("backend.engine_host.hostlink", tsy::logging::Level::warning);
    // Five lines give four warnings. The blank one is passed over in silence; the array is valid
    // JSON but not an object and so counts as no event; the object with a CRLF ending is parsed
    // and reported as an early event. The order matters, as the lists are compared whole.
    const std::vector<std::string> expected = {
        std::string(kLabel) + " non-JSON stdout: 'Loading weights...'",
        std::string(kLabel) + " non-JSON stdout: '{not json'",
        std::string(kLabel) + " non-JSON stdout: '[1, 2]'",
        std::string(kLabel) + " pre-ready event: {'type': 'hello'}",
    };
    EXPECT_EQ(warnings, expected);
    EXPECT_TRUE(capture.contains(std::string(kLabel) + " ready"));
    EXPECT_TRUE(capture.contains("Spawning " + std::string(kLabel) + ": " + TSY_FAKE_ENGINE_SERVER + " "));
}

TEST_F(EngineTest, ChildThatNeverSignalsReadyIsEnded) {
    // The limit of 0.3 differs from the default, so make() leaves it alone.
    auto& link = make(Json{{"startup", Json::array({Json{{"err", "still loading"}}})}, {"ready", false}},
                      {}, {.startup_timeout = 0.3});
    const std::string text = server_error([&] { link.request("ping"); });
    // A prefix is compared because the quoted stderr lines follow it; the next check looks for
    // them separately. Afterwards neither a live child nor its process id may remain, although the
    // server itself never exited of its own accord.
    EXPECT_TRUE(starts_with(text, std::string(kLabel) + " did not signal ready in 0.3s")) << text;
    EXPECT_NE(text.find("still loading"), std::string::npos) << text;
    EXPECT_FALSE(link.has_live_child());
    EXPECT_EQ(link.child_pid(), std::nullopt);
}

TEST_F(EngineTest, ChildThatExitsAtOnceReportsItsCodeAndStderr) {
    // The diagnostics come before the exit, so the failure can carry both: the code as "(exit=3)"
    // in the first line, then the server's words and the path of the complete log.
    auto& link = make(Json{{"startup", Json::array({Json{{"err", "cannot open weights"}}, Json{{"exit", 3}}})}});
    const std::string text = server_error([&] { link.request("ping"); });
    EXPECT_TRUE(starts_with(text, std::string(kLabel) + " died during startup (exit=3)")) << text;
    EXPECT_NE(text.find("cannot open weights"), std::string::npos) << text;
    EXPECT_NE(text.find(link.stderr_log_path().string()), std::string::npos) << text;
    EXPECT_FALSE(link.has_live_child());
}

TEST_F(EngineTest, ChildThatClosesItsOutputButLivesOnHasNoExitPart) {
    // Standard error is closed first so that no quoted lines follow and the whole message can be
    // compared. The server sleeps on after closing its output, so there is no exit code to name at
    // the moment the end is noticed.
    auto& link = make(Json{{"startup", Json::array({Json{{"close_stderr", true}}, Json{{"close_stdout", true}},
                                                    Json{{"sleep", 3}}})}});
    const std::string text = server_error([&] { link.request("ping"); });
    EXPECT_EQ(text, std::string(kLabel) + " died during startup");
}

TEST_F(EngineTest, MissingProgramsAreNamed) {
    auto& no_python = make(Json::object(), {}, {.python_exe = root_ / "nope"});
    EXPECT_EQ(server_error([&] { no_python.request("ping"); }), "env python not found: " + (root_ / "nope").string());
    // A folder exists at this path, so mere existence is not enough: the interpreter has to be
    // something other than a directory.
    auto& folder = make(Json::object(), {}, {.python_exe = root_});
    EXPECT_EQ(server_error([&] { folder.request("ping"); }), "env python not found: " + root_.string());

    // Built directly because make() would write the scenario file and so create the very script
    // that has to be missing.
    hl::Hostlink no_script(hl::HostlinkOptions{.env = "mattingenv", .python_exe = TSY_FAKE_ENGINE_SERVER,
                                               .server_script = root_ / "missing.json", .repo_root = root_});
    EXPECT_EQ(server_error([&] { no_script.request("ping"); }),
              "server script not found: " + (root_ / "missing.json").string());
}

// ---------------------------------------------------------------------------------------
// Request line, environment and events

TEST_F(EngineTest, RequestLineAndChildEnvironment) {
    // These three stand in for variables inherited from the shell and must be in place before the
    // child starts. Two of them would redirect or alter a Python child and have to be gone on the
    // other side; the third is a thread count that has to survive.
    ScopedEnv env;
    env.set("PYTHONHOME", "/bad/home");
    env.set("PYTHONSTARTUP", "/bad/startup.py");
    env.set("MKL_NUM_THREADS", "5");
    const std::string threads_var = tsy::cpu_budget::CPU_THREADS_SETTING_ENV;
    // The "default" steps answer commands that the scenario does not list, which lets the
    // non-ASCII command below reach the same echo. The echo arrives as an artifact holding the raw
    // request line, the arguments, the working directory and the environment.
    auto& link = make(Json{{"default", Json::array({Json{{"echo", true}}, Json{{"respond", Json{{"success", true}}}}})}},
                      {},
                      {.extra_env = std::map<std::string, std::string>{
                           {"PYTHONPATH", "/extra/path"},
                           {"PYTHONUTF8", "0"},
                           {threads_var, "999"},
                           {"OMP_NUM_THREADS", "7"},
                           {tsy::proc_handles::STOP_FILE_ENV, "/bogus"},
                       }});
    std::vector<Json> echoes;
    hl::RequestOptions collect{.on_artifact = [&](const Json& data) { echoes.push_back(data); }};
    Json params = Json::object();
    // Covers text outside ASCII, which must travel as plain UTF-8 rather than escapes, and a NaN,
    // which must be written as the bare word NaN. Strict JSON has no such word, but Python's
    // reader accepts it.
    params["text"] = "h\xC3\xA9llo \xE2\x9C\x93";
    params["v"] = std::numeric_limits<double>::quiet_NaN();
    params["f"] = 1.5;
    link.request("echo", params, collect);
    // The literal is split because a hex escape takes as many hex digits as follow: unsplit, the
    // "c" of "cho" would be swallowed by the escape. The missing params must arrive as an empty
    // object, just as the explicit empty object does in the next request.
    link.request("\xC3\xA9" "cho", std::nullopt, collect);
    link.request("echo", Json::object(), collect);
    ASSERT_EQ(echoes.size(), 3u);

    const std::string cpu = tsy::json::dumps(tsy::cpu_budget::request_fields("matting_server"));
    std::set<std::string> ids;
    const std::regex id_form("[0-9a-f]{12}");
    for (const auto& echo : echoes) {
        // Parsing the line also shows that each request fits on one line of valid JSON.
        const Json line = tsy::json::loads(echo.at("line").get<std::string>());
        const std::string id = line.at("id").get<std::string>();
        EXPECT_TRUE(std::regex_match(id, id_form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u) << "every request has an id of its own";
    auto id_of = [&](int i) { return tsy::json::loads(echoes[i].at("line").get<std::string>()).at("id").get<std::string>(); };
    // Compared as text, not as parsed JSON, so that the order of the members, the spacing and the
    // unescaped characters are pinned too. The random id is the one part that cannot be known
    // beforehand, so it is read from the echo and put into the expected text.
    EXPECT_EQ(echoes[0].at("line"), "{\"id\": \"" + id_of(0) +
                                         "\", \"command\": \"echo\", \"params\": {\"text\": \"h\xC3\xA9llo \xE2\x9C\x93\", "
                                         "\"v\": NaN, \"f\": 1.5}, \"cpu\": " + cpu + "}");
    EXPECT_EQ(echoes[1].at("line"), "{\"id\": \"" + id_of(1) + "\", \"command\": \"\xC3\xA9" "cho\", \"params\": {}, \"cpu\": " + cpu + "}");
    EXPECT_EQ(echoes[2].at("line"), "{\"id\": \"" + id_of(2) + "\", \"command\": \"echo\", \"params\": {}, \"cpu\": " + cpu + "}");

    const Json& argv = echoes[0].at("argv");
    EXPECT_EQ(argv, (Json::array({TSY_FAKE_ENGINE_SERVER, (root_ / "matting_server.json").string(), "--env", "mattingenv"})));
    // The temporary directory may lie behind a symbolic link, while a process reports its resolved
    // working directory; without canonical() the two could differ in spelling.
    EXPECT_EQ(fs::path(echoes[0].at("cwd").get<std::string>()), fs::canonical(root_));

    // Three thread variables show the precedence. OMP_NUM_THREADS is 7 from the caller,
    // MKL_NUM_THREADS is 5 from the inherited environment, and OPENBLAS_NUM_THREADS, set by
    // neither, gets the budget. The stop file and the budget's own thread setting are exceptions:
    // the caller's "/bogus" and "999" must both lose.
    const Json& child_env = echoes[0].at("env");
    const std::string budget = std::to_string(tsy::cpu_budget::engine_threads("matting_server"));
    EXPECT_EQ(child_env.value("PYTHONPATH", ""), "/extra/path");
    EXPECT_EQ(child_env.value("PYTHONUTF8", ""), "0");
    EXPECT_EQ(child_env.value("OPENCV_IO_ENABLE_OPENEXR", ""), "1");
    EXPECT_FALSE(child_env.contains("PYTHONHOME"));
    EXPECT_FALSE(child_env.contains("PYTHONSTARTUP"));
    EXPECT_EQ(child_env.value(tsy::proc_handles::STOP_FILE_ENV, ""), link.stop_file().value_or("?"));
    EXPECT_EQ(child_env.value(threads_var, ""), budget) << "the budget's thread count always wins";
    EXPECT_EQ(child_env.value("OMP_WAIT_POLICY", ""), "passive") << "idle OpenMP workers sleep";
    EXPECT_EQ(child_env.value("OMP_NUM_THREADS", ""), "7") << "a caller's value wins over the budget";
    EXPECT_EQ(child_env.value("MKL_NUM_THREADS", ""), "5") << "an inherited value wins over the budget";
    EXPECT_EQ(child_env.value("OPENBLAS_NUM_THREADS", ""), budget);
    EXPECT_TRUE(child_env.contains("TESSALY_RUNTIME_PATH"));
    EXPECT_TRUE(child_env.contains("TESSALY_PROJECTS_PATH"));
}

// The request line's thread count follows the room a pids limit leaves, read again once
// the last reading is a second old; requests in between share that reading.
TEST_F(EngineTest, RequestLinesFollowThePidsRoomWithinASecond) {
    if (tsy::cpu_budget::usable_cores() < 3)
        GTEST_SKIP() << "fewer than three usable cores: the budget gives one thread whatever the room";
    // Builds a small cgroup v2 tree out of ordinary files. The process is said to be in /job and
    // the hierarchy to be mounted at this folder, so the limit is looked up in
    // groups/job/pids.max.
    const fs::path groups = root_ / "groups";
    const auto put = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    put(root_ / "cgroup", "0::/job\n");
    put(root_ / "mountinfo", "30 24 0:26 / " + groups.string() + " rw - cgroup2 cgroup2 rw\n");
    put(groups / "job" / "pids.max", "100\n");
    tsy::memory_budget::detail::set_sources({root_ / "cgroup", root_ / "mountinfo", root_ / "meminfo"});
    // The sources are shared by the whole process. Restoring them in a destructor also covers an
    // early return from a failed assertion, after which later tests would otherwise read this
    // test's files.
    struct Restore {
        ~Restore() { tsy::memory_budget::detail::set_sources({"", "", ""}); }
    } restore;

    auto& link = make(Json{{"default", Json::array({Json{{"echo", true}}, Json{{"respond", Json{{"success", true}}}}})}});
    std::vector<Json> echoes;
    hl::RequestOptions collect{.on_artifact = [&](const Json& data) { echoes.push_back(data); }};
    // Sends one request and reads the thread count from the line the server received. The list is
    // emptied first so that each call looks at its own echo. A missing echo gives -1, which equals
    // no expected count, instead of an access to an empty vector.
    const auto threads_sent = [&] {
        echoes.clear();
        link.request("echo", std::nullopt, collect);
        EXPECT_EQ(echoes.size(), 1u);
        return echoes.empty() ? -1 : tsy::json::loads(echoes[0].at("line").get<std::string>()).at("cpu").at("threads").get<int>();
    };
    // A room of 12 tasks leaves the engine 9 of them, two threads' worth; one of 8 leaves 6, one thread's.
    put(groups / "job" / "pids.current", "88\n");
    // Every reading comes after this.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(threads_sent(), 2);
    // With a limit of 100 tasks, 92 in use leave 8, down from the 12 that 88 left. If the new
    // figure were read at once, the count would drop to one already in the next request.
    put(groups / "job" / "pids.current", "92\n");
    const int next = threads_sent();
    // Only a slow machine lets the first reading age past the bound by the second request.
    if (std::chrono::steady_clock::now() - before < std::chrono::duration<double>(hl::Hostlink::CPU_FIELDS_FRESH_SEC)) {
        EXPECT_EQ(next, 2) << "a request soon after the last one shares its reading";
    }
    // This sleep alone lasts as long as a reading may be shared, so whenever the last reading was
    // made, it is too old by the time of the next request.
    std::this_thread::sleep_for(std::chrono::duration<double>(hl::Hostlink::CPU_FIELDS_FRESH_SEC));
    EXPECT_EQ(threads_sent(), 1) << "the room is read again once the reading is a second old";
}

TEST_F(EngineTest, OnlyOwnEventsReachTheCallbacks) {
    // The reported fallbacks are shared by the whole process, and this test compares the complete
    // list at its end.
    tsy::acceleration_off::clear();
    // Mixes events that must be ignored with ones that must arrive. Dropped are those with a
    // foreign id, with no id, or with the id of the previous request, including a full response
    // that would end the request with stale data. The heartbeat with unreadable figures must not
    // make the request fail.
    const Json work = Json::array({
        Json{{"emit", Json{{"type", "progress"}, {"id", "other"}, {"current", 1}, {"total", 2}}}},
        Json{{"emit", Json{{"type", "progress"}, {"current", 1}}}},
        Json{{"emit", Json{{"type", "response"}, {"id", "$prev_id"}, {"success", true}, {"data", Json{{"stale", true}}}}}},
        Json{{"emit", Json{{"type", "stage"}, {"id", "$prev_id"}, {"message", "stale stage"}}}},
        Json{{"emit", Json{{"type", "progress"}, {"id", "$id"}}}},
        Json{{"emit", Json{{"type", "progress"}, {"id", "$id"}, {"current", 7.9}, {"total", "12"}, {"message", "half"}}}},
        Json{{"emit", Json{{"type", "stage"}, {"id", "$id"}, {"message", "decoding"}}}},
        Json{{"emit", Json{{"type", "stage"}, {"id", "$id"}}}},
        Json{{"emit", Json{{"type", "artifact"}, {"id", "$id"}, {"data", Json::array({Json::array({"k", "v"})})}}}},
        Json{{"emit", Json{{"type", "artifact"}, {"id", "$id"}}}},
        Json{{"emit", Json{{"type", "server_ready"}}}},
        Json{{"emit", Json{{"type", "error"}, {"message", "unreadable request"}}}},
        Json{{"emit", Json{{"type", "heartbeat"}, {"id", "$id"}, {"idle_sec", "abc"}, {"gpu_util_pct", nullptr}}}},
        Json{{"out", "[\"array\", \"line\"]\n"}},
        Json{{"respond", Json{{"success", true}, {"data", Json{{"result", 1}, {"trt_fallbacks", Json::array({"plan-a"})}}}}}},
    });
    auto& link = make(Json{{"commands", Json{{"work", work}}}});
    // The second round is what gives "$prev_id" its force: it then names a request that this proxy
    // really made a moment ago. A proxy that accepted the stale response would return its data
    // instead of the result.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> progress;
        std::vector<std::string> stages;
        std::vector<Json> artifacts;
        Json data = link.request(
            "work", std::nullopt,
            {.on_progress = [&](std::int64_t c, std::int64_t t, const std::string& m) { progress.emplace_back(c, t, m); },
             .on_stage = [&](const std::string& m) { stages.push_back(m); },
             .on_artifact = [&](const Json& d) { artifacts.push_back(d); }});
        EXPECT_EQ(data, (Json{{"result", 1}})) << "the fallbacks member never reaches the caller";
        // Two progress events carry the request's own id. The bare one takes the defaults 0, 1 and
        // an empty message; in the other, 7.9 is cut to 7 and the string "12" is read as a number.
        const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> want_progress = {{0, 1, ""}, {7, 12, "half"}};
        EXPECT_EQ(progress, want_progress);
        EXPECT_EQ(stages, (std::vector<std::string>{"decoding", ""}));
        // Artifact data given as a list of pairs becomes an object, here {"k": "v"}, and an
        // artifact without data is delivered as an empty object.
        EXPECT_EQ(artifacts, (std::vector<Json>{Json{{"k", "v"}}, Json::object()}));
    }
    // Both rounds report "plan-a", yet the list holds it once.
    EXPECT_EQ(tsy::acceleration_off::reported(), std::vector<Json>{"plan-a"});
}

TEST_F(EngineTest, FailedResponsesKeepTheChild) {
    tsy::acceleration_off::clear();
    // Three shapes of failure: "bare" has no success member at all, "fail" brings its own text,
    // and "zero" gives the number 0 in place of false. The first also passes its fallback as a
    // plain string where other tests use a list.
    auto& link = make(with_pid(Json{{"commands", Json{
        {"bare", Json::array({Json{{"emit", Json{{"type", "response"}, {"id", "$id"}, {"data", Json{{"trt_fallbacks", "plan-b"}}}}}}})},
        {"fail", Json::array({Json{{"respond", Json{{"success", false}, {"error", "model missing"}}}}})},
        {"zero", Json::array({Json{{"respond", Json{{"success", 0}, {"data", Json::object()}}}}})},
    }}}));
    const pid_t pid = echo_pid(link);
    EXPECT_EQ(server_error([&] { link.request("bare"); }), "unknown error");
    EXPECT_EQ(tsy::acceleration_off::reported(), std::vector<Json>{"plan-b"}) << "a failed response still hands them on";
    EXPECT_EQ(server_error([&] { link.request("fail"); }), "model missing");
    EXPECT_EQ(server_error([&] { link.request("zero"); }), "unknown error");
    EXPECT_TRUE(link.has_live_child());
    // The same process id as at the start proves that none of the three failures replaced the
    // child. A failed answer leaves the server usable, unlike a time-out.
    EXPECT_EQ(echo_pid(link), pid);
}

TEST_F(EngineTest, FailureTextInsideTheDataWhenTheResponseHasNone) {
    // The text is looked for in the response first, then inside its data, and "unknown error" is
    // the last resort. With "outer" and "inner" both present the outer one wins, and null at
    // either place counts as no text.
    auto& link = make(Json{{"commands", Json{
        {"nested", Json::array({Json{{"respond", Json{{"success", false}, {"data", Json{{"error", "propagate is not built"}}}}}}})},
        {"both", Json::array({Json{{"respond", Json{{"success", false}, {"error", "outer"}, {"data", Json{{"error", "inner"}}}}}}})},
        {"null", Json::array({Json{{"respond", Json{{"success", false}, {"error", nullptr}, {"data", Json{{"error", nullptr}}}}}}})},
    }}});
    EXPECT_EQ(server_error([&] { link.request("nested"); }), "propagate is not built");
    EXPECT_EQ(server_error([&] { link.request("both"); }), "outer");
    EXPECT_EQ(server_error([&] { link.request("null"); }), "unknown error");
}

TEST_F(EngineTest, ExplicitArgumentVectorAndTheRequestsOwnOtherEvents) {
    // Each mask comes after a pause that, added up, outlasts the time-out: only the
    // renewal by the request's own events lets the request finish.
    const Json mask = Json{{"emit", Json{{"id", "$id"}, {"type", "frame_mask"}, {"frame_idx", 3}}}};
    // Three pauses of 0.3 s make 0.9 s, well past the time-out of 0.5 s, while each single pause
    // stays below it.
    const Json pause = Json{{"sleep", 0.3}};
    const Json work = Json::array({
        Json{{"echo", true}}, pause, mask, pause, mask, pause,
        Json{{"emit", Json{{"id", "other"}, {"type", "frame_mask"}, {"frame_idx", 9}}}},
        Json{{"emit", Json{{"type", "frame_mask"}, {"frame_idx", 10}}}},
        mask,
        Json{{"respond", Json{{"success", true}, {"data", Json{{"mask_count", 3}}}}}},
    });
    const fs::path scenario = root_ / "matting_server.json";
    // The interpreter named here does not exist, which shows that it is not consulted once an
    // explicit argument vector is given. The scenario path is spelled out in the vector and must
    // match the file that make() writes.
    auto& link = make(Json{{"commands", Json{{"propagate", work}}}}, {},
                      {.python_exe = root_ / "no-interpreter",
                       .argv = std::vector<std::string>{TSY_FAKE_ENGINE_SERVER, scenario.string(), "--own", "line"}});
    std::vector<Json> events;
    Json echoed;
    Json data = link.request("propagate", std::nullopt,
                             {.on_artifact = [&](const Json& d) { echoed = d; },
                              .timeout = 0.5,
                              .on_event = [&](const Json& e) { events.push_back(e); }});
    EXPECT_EQ(data, (Json{{"mask_count", 3}}));
    // Five mask events are sent and three arrive: the one for another id and the one without an id
    // are left out. The echo is an artifact and goes to its own callback, not to on_event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("type"), "frame_mask");
    EXPECT_EQ(events[0].at("frame_idx"), 3);
    // The vector is passed on exactly as given; no "--env" pair is added to it as happens with the
    // default command line.
    EXPECT_EQ(echoed.at("argv"), (Json::array({TSY_FAKE_ENGINE_SERVER, scenario.string(), "--own", "line"})));

    // With an explicit vector it is the first element that gets checked, and the message speaks of
    // a server program rather than the env's python.
    auto& missing = make(Json::object(), {}, {.argv = std::vector<std::string>{(root_ / "nope").string()}});
    EXPECT_EQ(server_error([&] { missing.request("ping"); }), "server program not found: " + (root_ / "nope").string());
}

// ---------------------------------------------------------------------------------------
// Time-outs and the stall guard

TEST_F(EngineTest, SilentServerTimesOutAndIsReplaced) {
    // A clock a thousand times faster than the wall: the default 600 s pass in 0.6 s.
    const auto t0 = std::chrono::steady_clock::now();
    hl::Tuning fast{.clock = [t0] {
        return 1000.0 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }};
    // The start is measured on the fast clock too, so the limit of 20000 s allows 20 s of real
    // time. With the default the child would have to be ready within a fraction of a second.
    auto& link = make(with_pid(Json{{"commands", Json{{"load", silent()}}}}), std::move(fast), {.startup_timeout = 20000.0});
    const pid_t first = echo_pid(link);
    EXPECT_EQ(server_error([&] { link.request("load"); }),
              std::string(kLabel) + " timeout on 'load' (600s without progress). Server was restarted; retry the job.");
    EXPECT_FALSE(link.has_live_child());
    // Polled, because the process may still be a moment from its end, or waiting to be reaped,
    // when the request has already failed.
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_NE(echo_pid(link), first) << "the next request starts a fresh child";
}

TEST_F(EngineTest, HeartbeatsAloneDoNotHoldOffTheTimeout) {
    // Heartbeats come far more often than the wait slice, so every wait brings an event.
    auto& link = make(Json{{"commands", Json{{"load", Json::array({Json{{"heartbeats", Json{{"count", -1}, {"interval", 0.003}}}}})}}}});
    // If heartbeats renewed the time-out, this request would never end, since a count of -1 sends
    // them without limit; the watchdog turns that into a failure after 15 s.
    Watchdog watchdog(link);
    // The message shows whole seconds, so 0.6 appears as "1s".
    EXPECT_EQ(server_error([&] { link.request("load", std::nullopt, {.timeout = 0.6}); }),
              std::string(kLabel) + " timeout on 'load' (1s without progress). Server was restarted; retry the job.");
}

TEST_F(EngineTest, SteadyProgressOutlastsTheTimeout) {
    // Thirty steps of 0.01 s take at least 0.3 s, twice the time-out, so the request finishes just
    // because each progress event starts the wait anew.
    auto& link = make(Json{{"commands", Json{{"work", Json::array({Json{{"progress", Json{{"count", 30}, {"interval", 0.01}}}},
                                                                    Json{{"respond", Json{{"success", true}}}}})}}}});
    int calls = 0;
    link.request("work", std::nullopt,
                 {.on_progress = [&](std::int64_t, std::int64_t, const std::string&) { ++calls; }, .timeout = 0.15});
    // An exact count is possible here because the callback returns at once. Progress that has to
    // wait for a slow caller is merged, as the flood test shows.
    EXPECT_EQ(calls, 30);
}

TEST_F(EngineTest, StallVerdictsRecycleTheChild) {
    // Limits far below the request's own time-out of 30 s, so that a verdict reached quickly can
    // come from the stall guard alone.
    hl::StallPolicy quick;
    quick.silence_sec = 0.4;
    quick.gpu_idle_silence_sec = 0.2;
    quick.no_heartbeat_sec = 0.2;
    // Builds an endless run of heartbeats. With 0.004 for both the interval and the step, the
    // reported idle time grows about as fast as the clock, which is what a server that is alive
    // but no longer working would report.
    auto beats = [](Json gpu, double idle_step) {
        Json h{{"count", -1}, {"interval", 0.004}, {"idle_start", 0.0}, {"idle_step", idle_step}};
        if (!gpu.is_discarded()) h["gpu"] = gpu;
        return Json::array({Json{{"heartbeats", h}}});
    };
    struct Case {
        const char* what;
        Json run;
        bool beat_first;  // the server is known to send heartbeats
        std::string reason;
    };
    // The reason depends on what was seen before the silence. Falling silent counts as "stopped
    // responding" when heartbeats had come earlier, and as plain "no progress" when none ever did.
    // The addition "GPU idle" needs a readable figure of 0: "n/a" and null give the same reason as
    // a busy card at 50.
    const Case cases[] = {
        {"silent, no heartbeat ever", silent(), false, "no progress"},
        {"silent after heartbeats were seen", silent(), true, "engine stopped responding"},
        {"heartbeats with growing idle, busy gpu", beats(50.0, 0.004), false, "no progress"},
        {"heartbeats with growing idle, idle gpu", beats(0.0, 0.004), false, "no progress, GPU idle"},
        {"heartbeats with unreadable gpu figures", beats("n/a", 0.004), false, "no progress"},
        {"heartbeats with null gpu figures", beats(nullptr, 0.004), false, "no progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tsy::logging::LogCapture capture;
        auto& link = make(with_pid(Json{{"commands", Json{
            {"run", c.run},
            {"beat", Json::array({Json{{"heartbeats", Json{{"count", 2}, {"interval", 0.001}}}}, Json{{"respond", Json{{"success", true}}}}})},
        }}}), {.stall_policy = quick});
        // This command sends two heartbeats and answers, which teaches the proxy that this server
        // sends them before the silent run begins.
        if (c.beat_first) link.request("beat");
        const pid_t first = echo_pid(link);
        std::string text;
        {
            // The inner scope joins the watchdog's thread before the checks below go on to use the
            // proxy. Its 15 s are shorter than the request's 30 s, so a stall guard that does
            // nothing shows up as the watchdog's text.
            Watchdog watchdog(link);
            text = server_error([&] { link.request("run", std::nullopt, {.timeout = 30.0}); });
        }
        // The measured seconds vary from run to run, so the text is checked in two pieces around
        // them. It names the env alone, not the full label with the script's name.
        const std::string prefix = std::string(tsy::STALL_MARKER) + " mattingenv server stalled (" + c.reason + " for ";
        EXPECT_TRUE(starts_with(text, prefix)) << text;
        EXPECT_NE(text.find("s). Server was restarted; retry the job."), std::string::npos) << text;
        EXPECT_TRUE(capture.contains("mattingenv stall detected req=")) << text;
        EXPECT_TRUE(capture.contains("reason=" + c.reason + " quiet=")) << text;
        EXPECT_FALSE(link.has_live_child());
        EXPECT_NE(echo_pid(link), first);
    }
}

TEST_F(EngineTest, UnguardedCommandOnlyTimesOut) {
    hl::StallPolicy quick;
    quick.silence_sec = 0.1;
    quick.gpu_idle_silence_sec = 0.1;
    quick.no_heartbeat_sec = 0.1;
    // The command is what matters here: "run" in the previous test falls under the stall guard and
    // "load" does not. With stall limits of 0.1 s, a guarded command would be ended long before
    // the time-out of 0.6 s.
    auto& link = make(Json{{"commands", Json{{"load", silent()}}}}, {.stall_policy = quick});
    const std::string text = server_error([&] { link.request("load", std::nullopt, {.timeout = 0.6}); });
    EXPECT_TRUE(starts_with(text, std::string(kLabel) + " timeout on 'load'")) << text;
}

// ---------------------------------------------------------------------------------------
// Death of the child

TEST_F(EngineTest, CrashMidRequestCarriesTheStderrTail) {
    // The server writes its last words, waits a moment and then kills itself with signal 9. A
    // death by signal is shown as the negative signal number, hence exit=-9.
    auto& link = make(with_pid(Json{{"commands", Json{{"run", Json::array({
        Json{{"err", "CUDA error: device-side assert triggered"}}, Json{{"sleep", 0.05}}, Json{{"signal", 9}}})}}}}));
    const pid_t first = echo_pid(link);
    const std::string text = server_error([&] { link.request("run"); });
    EXPECT_TRUE(starts_with(text, std::string(kLabel) + " died mid-request (exit=-9)")) << text;
    EXPECT_NE(text.find("CUDA error: device-side assert triggered"), std::string::npos) << text;
    EXPECT_NE(text.find("Full log: " + link.stderr_log_path().string()), std::string::npos) << text;
    EXPECT_FALSE(link.has_live_child());
    EXPECT_NE(echo_pid(link), first);
    // Callers tell a death from an answer of failure: what the request made died with it.
    EXPECT_THROW(link.request("run"), tsy::EngineDiedError);
}

TEST_F(EngineTest, FailedStartAfterADeadChildLeavesNoStaleHandle) {
    // A private copy of the program, since its permissions are taken away below and other tests
    // start the shared one.
    const fs::path program = root_ / "engine_program";
    fs::copy_file(TSY_FAKE_ENGINE_SERVER, program);
    auto& link = make(with_pid(Json{{"commands", Json{{"crash", Json::array({Json{{"signal", 9}}})}}}}), {},
                      {.python_exe = program});
    echo_pid(link);
    server_error([&] { link.request("crash"); });
    // Without the execute bit the file still exists, so the check for a missing interpreter passes
    // and the failure comes from starting the process itself. That is why a std::system_error is
    // expected and not a ServerError.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(link.request("pid"), std::system_error);
    // The crashed child was the last one the proxy held. A start that throws half way must not
    // leave that old handle behind.
    EXPECT_FALSE(link.has_live_child()) << "the dead child must not pass for a live one";
    EXPECT_EQ(link.child_pid(), std::nullopt);
    fs::permissions(program, fs::perms::owner_all);
    // Once the program can be executed again the same proxy recovers; the failed start did not
    // close it.
    EXPECT_GT(echo_pid(link), 0);
}

// A server killed outright while a helper of its own still holds its output is noticed
// by its exit, not by the end of its output: the request fails at once naming the exit,
// long before its time-out, whether or not the helper can be reached through the group.
TEST_F(EngineTest, ServerKilledWhileAHelperHoldsItsOutputFailsTheRequestAtOnce) {
    struct Case {
        const char* helper;
        bool helper_ended_with_the_group;
    };
    // The plain helper stays in the server's process group and is ended with it. The escaped one
    // is out of the group's reach, so it outlives the server and the test has to kill it. Either
    // would otherwise hold the output open for 60 s.
    for (const Case& c : {Case{"grandchild", true}, Case{"escaped_grandchild", false}}) {
        SCOPED_TRACE(c.helper);
        auto& link = make(Json{{"commands", Json{{"spawn", Json::array({Json{{c.helper, 60}}, Json{{"signal", 9}}})}}}});
        std::string text;
        {
            // The watchdog's 20 s lie far below the 600 s time-out and the helper's 60 s. A proxy
            // that waited for the end of the output is therefore caught by its text.
            Watchdog watchdog(link, 20s);
            text = server_error([&] { link.request("spawn", std::nullopt, {.timeout = 600.0}); });
        }
        EXPECT_TRUE(starts_with(text, std::string(kLabel) + " died mid-request (exit=-9)")) << text;
        std::smatch m;
        const std::string log = slurp(link.stderr_log_path());
        // The helper's process id is known solely from this line in the log. The check is an
        // ASSERT because converting an unmatched group to a number would throw.
        ASSERT_TRUE(std::regex_search(log, m, std::regex("grandchild (\\d+)"))) << log;
        const pid_t grandchild = std::stoi(m[1]);
        if (c.helper_ended_with_the_group)
            EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "the whole process group is ended";
        else
            ::kill(grandchild, SIGKILL);
        // The proxy must be usable again even while an escaped helper of the old server was still
        // holding the old pipe.
        EXPECT_EQ(link.request("ping").at("command"), "ping");
    }
}

// Two proxies of one server made in one millisecond (two jobs on a farm node, two layers)
// each write a log of their own, its name still the server's, the env's and a
// millisecond: a log both wrote mixed two servers' words, and a failure's tail could show
// the other server's.
TEST_F(EngineTest, TwoProxiesMadeInOneMillisecondWriteLogsOfTheirOwn) {
    hl::Hostlink* a = nullptr;
    hl::Hostlink* b = nullptr;
    // Makes pairs until both get the same log path, which shows that they were created in one
    // millisecond. Neither child has been started at that point; the paths part later, when the
    // logs come into use. A busy machine may need many tries, so the number is bounded.
    for (int attempt = 0; attempt < 200 && !b; ++attempt) {
        const Json says = with_pid(Json{{"startup", Json::array({Json{{"err", "warming up"}}})}});
        a = &make(says);
        hl::Hostlink& next = make(says);
        if (next.stderr_log_path() == a->stderr_log_path()) b = &next;
    }
    // Stops the test here when no such pair was found, since the pointer is followed right below.
    ASSERT_TRUE(b) << "no two proxies were made in one millisecond";
    EXPECT_NE(echo_pid(*a), echo_pid(*b));
    ASSERT_NE(a->stderr_log_path(), b->stderr_log_path());
    for (hl::Hostlink* link : {a, b}) {
        const fs::path log = link->stderr_log_path();
        EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex("matting_server_mattingenv_\\d+\\.log")))
            << log;
        // The line travels through the proxy's stderr reader and may reach the file after the
        // request has been answered, hence the polling.
        EXPECT_TRUE(eventually([&] { return slurp(log).find("warming up") != std::string::npos; })) << log;
        const std::string text = slurp(log);
        // Each start writes one header, so a second one in the same file would mean that the other
        // proxy had written there too.
        std::size_t headers = 0;
        for (std::size_t at = text.find("proc started"); at != std::string::npos; at = text.find("proc started", at + 1))
            ++headers;
        EXPECT_EQ(headers, 1u) << log << "\n" << text;
    }
}

// A server that ends its output but lives on is stopped, whether that shows in a request
// or only when the proxy is closed.
TEST_F(EngineTest, ServerThatClosesItsOutputIsStopped) {
    struct Case {
        const char* name;
        Json actions;
        bool request_fails;
    };
    // In the first case the request is still waiting when the output ends, so it fails, and
    // without an exit part because the server lives on. In the second the answer came first, so
    // the request succeeds and the end of the output is noticed with nobody waiting.
    const Case cases[] = {
        {"mid-request", Json::array({Json{{"close_stdout", true}}, Json{{"silent", true}}}), true},
        {"after its answer",
         Json::array({Json{{"respond", Json{{"success", true}}}}, Json{{"close_stdout", true}}, Json{{"silent", true}}}),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server also ignores its stop file, so it cannot be ended by the polite road and has
        // to be stopped by force.
        auto& link = make(with_pid(Json{{"stop_file", "ignore"}, {"commands", Json{{"hangup", c.actions}}}}));
        const pid_t pid = echo_pid(link);
        if (c.request_fails) {
            EXPECT_EQ(server_error([&] { link.request("hangup"); }), std::string(kLabel) + " died mid-request");
        } else {
            link.request("hangup");
            // No live child is reported once the output has ended, although the process still
            // runs. close() must not conclude from this that there is nothing left to stop.
            ASSERT_TRUE(eventually([&] { return !link.has_live_child(); }));
            link.close(0.2);
        }
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "the server outlived its proxy's use of it";
    }
}

// A line beyond the bound is dropped with one warning (naming the engine and the line's
// length, quoting only its head) and the reading goes on; a diagnostics line is cut.
TEST_F(EngineTest, OverlongLinesAreBoundedAndReadingGoesOn) {
    // Nine MiB and a bit: 9437184 + 12345 = 9449529 bytes. The newline is counted too, so the
    // warning has to name 9449530.
    const std::size_t stdout_line = (9u << 20) + 12345;
    tsy::logging::LogCapture capture;
    auto& link = make(Json{{"commands", Json{{"flood", Json::array({Json{{"flood", stdout_line}}, Json{{"flood", 10}},
                                                                    Json{{"respond", Json{{"success", true}}}}})},
                                             {"err_flood", Json::array({Json{{"err_flood", 200000}},
                                                                        Json{{"err", "after the flood"}},
                                                                        Json{{"exit", 3}}})}}}});
    // The short bad line and the answer both come after the long line, so a successful return
    // shows that reading picked up again at the right place. An answer without data gives an empty
    // object.
    EXPECT_TRUE(link.request("flood").empty());
    const auto warnings = capture.messages("backend.engine_host.hostlink", tsy::logging::Level::warning);
    std::vector<std::string> dropped;
    for (const auto& w : warnings)
        if (w.find("dropped") != std::string::npos) dropped.push_back(w);
    ASSERT_EQ(dropped.size(), 1u) << "one warning for the long line; the short bad line has its own";
    EXPECT_TRUE(starts_with(dropped[0], std::string(kLabel) + " stdout line of " + std::to_string(stdout_line + 1) +
                                            " bytes dropped"))
        << dropped[0].substr(0, 300);
    EXPECT_LT(dropped[0].size(), 1000u) << "only the head of the line is logged";

    const std::string text = server_error([&] { link.request("err_flood"); });
    EXPECT_TRUE(starts_with(text, std::string(kLabel) + " died mid-request (exit=3)")) << text.substr(0, 300);
    // The 200000 bytes plus their newline make the 201 thousandth-odd figure shown here, 200001.
    // The next check finds a line written after the flood, so cutting one line does not lose its
    // successors.
    EXPECT_NE(text.find("... [line of 200001 bytes cut]"), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find("after the flood"), std::string::npos) << text.substr(0, 300);
    EXPECT_LT(text.size(), 4000u);
    // The cut applies to the file on disk as well as to the message; either would exceed 4000
    // bytes if the flood were kept.
    EXPECT_LT(fs::file_size(link.stderr_log_path()), 4000u);
}

TEST_F(EngineTest, StopGoesThroughTheStopFileFirst) {
    // The grace of 20 s replaces the fixture's 0.3 s so that even a slow machine lets the server
    // see its stop file before harder means are used. The test does not take that long, because
    // the server leaves once it has seen the file.
    auto& link = make(Json{{"stop_file", "mark"}, {"commands", Json{{"load", silent()}}}}, {.stop_grace_sec = 20.0});
    link.request("ping");
    const std::string stop = link.stop_file().value();
    // The time-out is the trigger for the stop; its text is checked elsewhere and ignored here.
    server_error([&] { link.request("load", std::nullopt, {.timeout = 0.3}); });
    EXPECT_TRUE(fs::exists(stop + ".seen")) << "the server saw its stop file";
    EXPECT_FALSE(fs::exists(stop)) << "the stop file is gone once the child is";
    fs::remove(stop + ".seen");
}

TEST_F(EngineTest, ResetFinishesEveryStepWhenTheStopFails) {
    std::atomic<bool> fail{true};
    // The hook performs the real stop first and throws afterwards, so the child is truly gone and
    // the test looks just at how the proxy tidies up after the exception.
    hl::Tuning tuning{.stop_tree = [&](const tsy::subprocess::Child& child, const std::optional<std::string>& stop) {
        tsy::proc_handles::stop_process_tree(child, stop, 0.3);
        if (fail) throw std::runtime_error("stop failed");
    }};
    auto& link = make(with_pid(Json{{"commands", Json{{"load", silent()}}}}), std::move(tuning));
    const pid_t first = echo_pid(link);
    // Caught by hand rather than through server_error(), because the hook's own exception replaces
    // the time-out message and is not a ServerError.
    try {
        link.request("load", std::nullopt, {.timeout = 0.3});
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop failed");
    }
    // The handle and the process id must be cleared although the stop threw; otherwise the next
    // request would be sent to a dead child.
    EXPECT_FALSE(link.has_live_child());
    EXPECT_EQ(link.child_pid(), std::nullopt);
    // Switched off before the proxy is used and destroyed, since every later stop runs through the
    // same hook.
    fail = false;
    EXPECT_NE(echo_pid(link), first);
    links_.clear();  // the stop hook refers to this test's locals
}

// ---------------------------------------------------------------------------------------
// Callbacks

TEST_F(EngineTest, FailingCallbackEndsTheChildAndTheNextRequestStartsAfresh) {
    tsy::logging::LogCapture capture;
    auto& link = make(with_pid(Json{{"commands", Json{{"work", Json::array({
        Json{{"progress", Json{{"count", 3}, {"interval", 0.001}}}}, Json{{"respond", Json{{"success", true}}}}})}}}}));
    const pid_t first = echo_pid(link);
    // The callback's exception must come out unchanged, with its own type and text, so it is not
    // wrapped in a ServerError and server_error() cannot be used.
    try {
        link.request("work", std::nullopt,
                     {.on_progress = [](std::int64_t, std::int64_t, const std::string&) { throw std::runtime_error("cb boom"); }});
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cb boom");
    }
    EXPECT_TRUE(capture.contains(std::string(kLabel) + ": a callback raised during a request; ending the child"));
    // The server still had progress and an answer to send. Left alive, it would go on with a
    // request that nobody is listening to.
    EXPECT_FALSE(link.has_live_child());
    EXPECT_TRUE(eventually([&] { return process_gone(first); }));
    EXPECT_NE(echo_pid(link), first);
}

TEST_F(EngineTest, CallbackThatCallsBackIntoTheProxyGetsAnError) {
    auto& link = make(Json{{"commands", Json{{"work", Json::array({
        Json{{"emit", Json{{"type", "stage"}, {"id", "$id"}, {"message", "go"}}}}, Json{{"respond", Json{{"success", true}}}}})}}}});
    // The inner request would have to wait for the outer one, which cannot go on until its
    // callback returns. The proxy breaks this circle with an error, which then passes through the
    // callback and ends the outer request.
    const std::string nested = server_error([&] {
        link.request("work", std::nullopt, {.on_stage = [&](const std::string&) { link.request("ping"); }});
    });
    EXPECT_NE(nested.find("request() was called from a callback"), std::string::npos) << nested;
    const std::string closing = server_error([&] {
        // The same rule holds for close(). The proxy has not been closed by the refused call, as
        // the request after it still succeeds.
        link.request("work", std::nullopt, {.on_stage = [&](const std::string&) { link.close(); }});
    });
    EXPECT_NE(closing.find("close() was called from a callback"), std::string::npos) << closing;

    // Probes only look: from a callback they find the proxy busy.
    bool unloaded = true, in_flight = false;
    // Both results start out as the opposite of what is expected, so a callback that never ran
    // would fail the checks. Unlike the two calls above, these probes return without an error and
    // the request completes normally.
    link.request("work", std::nullopt, {.on_stage = [&](const std::string&) {
                     unloaded = link.try_unload();
                     in_flight = link.request_in_flight();
                 }});
    EXPECT_FALSE(unloaded);
    EXPECT_TRUE(in_flight);
}

// A child that floods a request with progress while the caller lags, and with events of no
// request in flight, leaves a bounded queue: the caller sees the latest count, far fewer
// calls than events, and one warning for the strays.
TEST_F(EngineTest, AFloodOfProgressIsMergedAndEventsOfNoRequestAreDroppedWithOneWarning) {
    tsy::logging::LogCapture logs;
    // One stray comes before the flood and one after it, so the single warning at the end covers
    // events that lie far apart.
    constexpr int COUNT = 200000;
    auto& link = make(Json{{"commands", Json{{"work", Json::array({
        Json{{"emit", Json{{"type", "stage"}, {"id", "elsewhere"}, {"message", "stray"}}}},
        Json{{"progress", Json{{"count", COUNT}}}},
        Json{{"emit", Json{{"type", "progress"}, {"id", "elsewhere"}, {"current", 1}}}},
        Json{{"respond", Json{{"success", true}}}}})}}}});
    std::int64_t calls = 0, last = 0;
    // The first call sleeps for 0.3 s while the server goes on sending, so the remaining events
    // pile up on the proxy's side and have to be merged.
    link.request("work", std::nullopt, {.on_progress = [&](std::int64_t current, std::int64_t, const std::string&) {
                     // A caller that lags behind its first report.
                     if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     last = current;
                 }});
    // Merging may drop counts in between but never the latest one: the last call has to carry the
    // final count before the answer is handed over.
    EXPECT_EQ(last, COUNT);
    EXPECT_LT(calls, COUNT) << "the waiting progress was merged";
    std::size_t warnings = 0;
    // The comparison yields 0 or 1, so the sum counts the messages that mention strays.
    for (const std::string& m : logs.messages()) warnings += m.find("events of no request in flight") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << "one warning for the strays";
}

TEST_F(EngineTest, UnreadableEventEndsTheChildBeforeTheRequestFails) {
    // "abc" cannot be read as a number, unlike the "12" accepted in
    // OnlyOwnEventsReachTheCallbacks. The server then stays silent, so nothing but the bad event
    // can end the request early.
    auto& link = make(with_pid(Json{{"commands", Json{{"work", Json::array({
        Json{{"emit", Json{{"type", "progress"}, {"id", "$id"}, {"current", "abc"}}}}, Json{{"silent", true}}})}}}}));
    const pid_t first = echo_pid(link);
    // The failure names whose event it was; the conversion's own failure is its cause.
    try {
        link.request("work", std::nullopt, {.on_progress = [](std::int64_t, std::int64_t, const std::string&) {}});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::ServerError& e) {
        EXPECT_NE(std::string(e.what()).find(" sent an event that cannot be read (work request): "), std::string::npos)
            << e.what();
        // rethrow_if_nested() does nothing when no cause is attached, so this check fails both for
        // a missing cause and for one of the wrong type.
        EXPECT_THROW(std::rethrow_if_nested(e), tsy::ValueError);
    }
    EXPECT_FALSE(link.has_live_child()) << "no child goes on working on the abandoned request";
    EXPECT_NE(echo_pid(link), first);
}

// ---------------------------------------------------------------------------------------
// Threads

TEST_F(EngineTest, TwoThreadsAreServedOneAfterTheOther) {
    auto& link = make(Json{{"commands", Json{{"work", Json::array({
        Json{{"progress", Json{{"count", 5}, {"interval", 0.01}}}}, Json{{"respond", Json{{"success", true}}}}})}}}});
    std::mutex m;
    std::vector<char> order;
    auto run = [&](char who) {
        // The callbacks of the two requests may run on different threads, so the shared list is
        // guarded.
        link.request("work", std::nullopt, {.on_progress = [&, who](std::int64_t, std::int64_t, const std::string&) {
                                                std::lock_guard lock(m);
                                                order.push_back(who);
                                            }});
    };
    std::thread a(run, 'A'), b(run, 'B');
    a.join();
    b.join();
    // Five entries from each thread must lie together, as AAAAABBBBB or BBBBBAAAAA; a mixture such
    // as AABAB would mean that the requests overlapped. Which thread comes first is left open, so
    // the entries are compared with the first of their half.
    ASSERT_EQ(order.size(), 10u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(order[i], order[0]);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(order[i], order[5]);
    EXPECT_NE(order[0], order[5]);
}

// ---------------------------------------------------------------------------------------
// Standard error

TEST_F(EngineTest, OneLogHeaderPerChild) {
    // Four writes become three log lines: the one that is empty apart from its line ending is left
    // out. The spaces around "  spaced  " must be kept, so trimming is limited to the line ending.
    auto& link = make(Json{{"startup", Json::array({
                                           Json{{"err", "hello from child"}},
                                           Json{{"err_hex", "62ff61640d0a"}},
                                           Json{{"err_hex", "0d0a"}},
                                           Json{{"err", "  spaced  "}},
                                       })},
                           {"commands", Json{{"crash", Json::array({Json{{"err", "going down"}}, Json{{"signal", 9}}})}}}});
    link.request("ping");
    server_error([&] { link.request("crash"); });
    link.request("ping");
    // The second child's drain may still be on its way; lines after close would be dropped.
    std::vector<std::string> lines;
    // Nine lines are expected: a header, three start-up lines and "going down" from the first
    // child, then a header and three start-up lines from the second. The list is cleared on each
    // try because the file is read again from its start.
    eventually([&] {
        std::istringstream log(slurp(link.stderr_log_path()));
        lines.clear();
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines.size() >= 9;
    });
    const std::regex header("# matting_server\\[mattingenv\\] stderr \xE2\x80\x94 proc started "
                            "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    ASSERT_EQ(lines.size(), 9u) << slurp(link.stderr_log_path());
    EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
    EXPECT_EQ(lines[1], "hello from child");
    // The byte that is not valid UTF-8 comes out as the replacement character U+FFFD, and the rest
    // of the line is kept. The literal is split so that the "a" is not taken for part of the hex
    // escape.
    EXPECT_EQ(lines[2], "b\xEF\xBF\xBD" "ad");
    EXPECT_EQ(lines[3], "  spaced  ");
    EXPECT_EQ(lines[4], "going down");
    EXPECT_TRUE(std::regex_match(lines[5], header)) << lines[5];
    EXPECT_EQ(lines[6], "hello from child");
}

// A proxy's log file is not handed to the children started after it opened.
TEST_F(EngineTest, TheLogFileIsClosedOnExec) {
    auto& link = make(Json{{"startup", Json::array({Json{{"err", "hello from child"}}})}});
    link.request("ping");
    ASSERT_TRUE(eventually([&] { return fs::exists(link.stderr_log_path()); }));
    // The links in /proc/self/fd show resolved paths, so the log's path has to be resolved as well
    // before the two can be compared.
    const fs::path log_path = fs::canonical(link.stderr_log_path());
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may be closed between being listed and being read; such entries give an
        // error code and are passed over.
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target != log_path) continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // Without this count the test would pass if no descriptor matched and the flag had never been
    // looked at.
    EXPECT_EQ(found, 1);
}

TEST_F(EngineTest, QuietChildLeavesNoLogBehind) {
    auto& link = make(Json::object());
    link.request("ping");
    link.close();
    // The folder itself is absent, not just the file: both come into being with the first line a
    // child writes to its standard error. Other tests use this and take the log's existence as a
    // sign that the server has spoken.
    EXPECT_FALSE(fs::exists(link.stderr_log_path().parent_path()));
}

// ---------------------------------------------------------------------------------------
// Close, abort, unload

TEST_F(EngineTest, CloseWithoutChildAndCloseTwice) {
    auto& idle = make(Json::object(), {}, {.display_name = "Matting"});
    // Closing without a child still marks the proxy as closed, so the request after it must fail
    // and not start one.
    idle.close();
    idle.close();
    // The cancellation text uses the display name when one is given; the second proxy has none and
    // falls back to its env name.
    EXPECT_EQ(server_error([&] { idle.request("ping"); }), "Matting cancelled");

    auto& live = make(with_pid(Json::object()));
    const pid_t pid = echo_pid(live);
    live.close();
    EXPECT_FALSE(live.has_live_child());
    // Asked once, without polling: when close() returns, the child must already have been waited
    // for.
    EXPECT_TRUE(reaped(pid)) << "closed and reaped";
    live.close();
    EXPECT_EQ(server_error([&] { live.request("ping"); }), "mattingenv cancelled");
}

TEST_F(EngineTest, CloseStopsAChildThatIgnoresShutdown) {
    // Ignores both polite requests, the shutdown command and the stop file, so just the forced
    // stop is left. The short timeout passed to close() limits the wait for the first of them.
    auto& link = make(with_pid(Json{{"shutdown", "ignore"}, {"stop_file", "ignore"}}));
    const pid_t pid = echo_pid(link);
    link.close(0.2);
    EXPECT_TRUE(reaped(pid));
}

// close() goes on to the stop as soon as the server has exited or ended its output after
// the shutdown line, on either road of watching it; a server that lingers past both is
// stopped all the same, and nothing of it is left. The stop may come as late after the
// server's end as its own way out takes: under AddressSanitizer that way runs the leak
// check, tens of milliseconds more; far less, either way, than the close's timeout.
TEST_F(EngineTest, CloseSeesTheEndOfTheServerAsItHappens) {
    constexpr double kWayOut = tsy::test_memory_group::kAddressSanitizer ? 0.2 : 0.025;
    struct Case {
        const char* what;
        bool pidfd;
        Json shutdown;
        double ends_after;
    };
    const Json lingers = Json::array({Json{{"close_stdout", true}}, Json{{"silent", true}}});
    const Json slow = Json::array({Json{{"sleep", 0.06}}});
    // Each behaviour is run with and without a pidfd, so that both ways of noticing the end are
    // held to the same bounds.
    const Case cases[] = {
        {"exits at once", true, Json::array(), 0.0},
        {"exits at once, no pidfd", false, Json::array(), 0.0},
        {"exits after 60 ms", true, slow, 0.06},
        {"exits after 60 ms, no pidfd", false, slow, 0.06},
        {"ends its output and lingers", true, lingers, 0.0},
        {"ends its output and lingers, no pidfd", false, lingers, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&] {
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> stopped;
            hl::Tuning tuning;
            tuning.stop_tree = [&](const tsy::subprocess::Child& child, const std::optional<std::string>& stop) {
                // Keeps the time of the first stop, so that a further call cannot move the mark.
                if (!stopped) stopped = Clock::now();
                // Confirms that the case really takes the road it is named after; without this a
                // pidfd case could pass on the other one.
                EXPECT_EQ(child.pidfd() >= 0, c.pidfd);
                tsy::proc_handles::stop_process_tree(child, stop, 0.3);
            };
            auto& link = make(with_pid(Json{{"shutdown", c.shutdown}}), std::move(tuning));
            const pid_t pid = echo_pid(link);
            const auto start = Clock::now();
            link.close(5.0);
            ASSERT_TRUE(stopped);
            const double waited = std::chrono::duration<double>(*stopped - start).count();
            // For the server that takes 60 ms, the stop has to begin between 0.06 s and 0.085 s
            // after the call, or 0.26 s under AddressSanitizer. Earlier would mean that the server
            // was not given its time, and much later that close() sat out its 5 s.
            EXPECT_LT(waited, c.ends_after + kWayOut);
            EXPECT_GE(waited, c.ends_after);
            EXPECT_TRUE(reaped(pid));
        };
        if (c.pidfd)
            run();
        else
            without_pidfd(run);
    }
}

// A server that answers its shutdown, as the model servers do, is closed without a word;
// an event of another request at its end is still a stray, told once.
TEST_F(EngineTest, TheAnswerToTheShutdownIsNoStray) {
    struct Case {
        const char* what;
        Json shutdown;
        std::size_t warnings;
    };
    // The stray in the second case is sent after this answer, so the warning appears only if the
    // output is still read once the shutdown has been answered.
    const Json answer = Json{{"respond", Json{{"success", true}, {"data", Json{{"status", "shutdown"}}}}}};
    const Case cases[] = {
        {"answers the shutdown", Json::array({answer}), 0},
        {"answers it and sends a stray",
         Json::array({answer, Json{{"emit", Json{{"type", "stage"}, {"id", "elsewhere"}, {"message", "late"}}}}}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tsy::logging::LogCapture logs;
        auto& link = make(Json{{"shutdown", c.shutdown}});
        link.request("ping");
        link.close(5.0);
        std::size_t warnings = 0;
        for (const std::string& m : logs.messages())
            warnings += m.find("events of no request in flight") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST_F(EngineTest, CloseDoesNotWaitForeverForARequest) {
    auto& link = make(Json{{"commands", Json{{"load", silent()}}}});
    link.request("ping");
    // Written by the worker and read here after the join, so it needs no lock.
    std::string failure;
    std::thread worker([&] { failure = server_error([&] { link.request("load", std::nullopt, {.timeout = 60.0}); }); });
    // Waits until the worker's request is under way. A close that came first would make the
    // request fail with the cancellation text instead.
    ASSERT_TRUE(eventually([&] { return link.request_in_flight(0.01); }));
    // The server would keep the request waiting for 60 s, so close() cannot wait for it to finish
    // and has to end it from outside after 0.2 s.
    link.close(0.2);
    worker.join();
    EXPECT_EQ(failure, std::string(kLabel) + " closed while a request was in flight");
    EXPECT_FALSE(link.request_in_flight());
}

TEST_F(EngineTest, AbortDuringTheReadyWait) {
    // With "ready" off the start would run into its time-out, which leaves the abort as the thing
    // that ends it early.
    auto& link = make(Json{{"startup", Json::array({Json{{"err", "warming up"}}})}, {"ready", false}}, {},
                      {.display_name = "Matting"});
    std::thread stopper([&] {
        // The first stderr line shows that the child runs and the start waits for it.
        if (eventually([&] { return fs::exists(link.stderr_log_path()); })) link.abort("user stopped");
    });
    // The abort's reason, or the cancellation text when the start saw the closed flag first.
    const std::string text = server_error([&] { link.request("ping"); });
    EXPECT_TRUE(text == "user stopped" || text == "Matting cancelled") << text;
    stopper.join();
    // An abort closes the proxy for good; the reason it gave belongs to the interrupted request,
    // and later requests get the general cancellation text.
    EXPECT_EQ(server_error([&] { link.request("ping"); }), "Matting cancelled");
}

TEST_F(EngineTest, AbortDuringARequest) {
    // The line on standard error is written by "run" itself. The log's existence therefore shows
    // that the request has reached the server, which the stopper waits for before it aborts.
    auto& link = make(with_pid(Json{{"commands", Json{{"run", Json::array({Json{{"err", "working"}}, Json{{"silent", true}}})}}}}));
    const pid_t pid = echo_pid(link);
    std::thread stopper([&] {
        if (eventually([&] { return fs::exists(link.stderr_log_path()); })) link.abort();
    });
    // An abort without a reason gives the bare word, while requests made afterwards are refused
    // with the env's name in front.
    EXPECT_EQ(server_error([&] { link.request("run"); }), "cancelled");
    stopper.join();
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    link.abort("again");  // the child is gone and reaped: nothing to signal
    EXPECT_EQ(server_error([&] { link.request("ping"); }), "mattingenv cancelled");
}

TEST_F(EngineTest, TryUnloadOnlyAsksAnIdleLiveChild) {
    auto& link = make(Json{{"commands", Json{
        {"unload", Json::array({Json{{"respond", Json{{"success", true}}}}})},
        {"work", Json::array({Json{{"progress", Json{{"count", 40}, {"interval", 0.01}}}}, Json{{"respond", Json{{"success", true}}}}})},
        {"crash", Json::array({Json{{"signal", 9}}})},
    }}});
    // Asked before any request was made, so there is no server that could hold memory, and the
    // answer is no without starting one.
    EXPECT_FALSE(link.try_unload());
    EXPECT_EQ(link.child_pid(), std::nullopt) << "never starts a child";
    EXPECT_FALSE(link.request_in_flight());

    link.request("ping");
    EXPECT_TRUE(link.try_unload());

    std::thread worker([&] { link.request("work"); });
    // The work takes about 0.4 s, and the wait here ensures that it has begun. The lock timeout of
    // 0.02 s in the next call then runs out while the request still holds the proxy.
    ASSERT_TRUE(eventually([&] { return link.request_in_flight(0.01); }));
    EXPECT_FALSE(link.try_unload({.lock_timeout = 0.02}));
    worker.join();

    server_error([&] { link.request("crash"); });
    // The crash was noticed by the failed request, so no child is left to ask, and asking must not
    // start a new one either.
    EXPECT_FALSE(link.try_unload()) << "a dead child is not asked";
    EXPECT_FALSE(link.has_live_child());
    link.close();
    EXPECT_FALSE(link.try_unload());
}

TEST_F(EngineTest, FirstRequestNoteLiesBesideTheStopFile) {
    auto& link = make(Json::object());
    // The note's path is derived from the stop file, which exists for a started child alone, so
    // the call has nothing to write to before the first request.
    EXPECT_EQ(link.leave_first_request(Json{{"frames", 3}}), std::nullopt) << "no child, no stop file";
    link.request("ping");
    auto note = link.leave_first_request(Json{{"frames", 3}, {"name", "\xC3\xA9t\xC3\xA9"}});
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, tsy::proc_handles::first_request_file(link.stop_file()));
    // Reading the note back shows that accented text survives, and the check after it that the
    // whole note lies on one line.
    EXPECT_EQ(tsy::json::loads(slurp(*note)), (Json{{"frames", 3}, {"name", "\xC3\xA9t\xC3\xA9"}}));
    EXPECT_EQ(slurp(*note).find('\n'), std::string::npos) << "written without indentation";
    fs::remove(*note);
}

TEST_F(EngineTest, ShortageWatchFindsNothingWithoutAGpu) {
    auto& link = make(Json::object());
    int findings = 0;
    // The watch must not get in the request's way either: a failure in it would surface here as an
    // exception from request().
    link.request("run", std::nullopt, {.on_shortage = [&](const tsy::card_residency::Finding&) { ++findings; }});
    EXPECT_EQ(findings, 0);
}

TEST_F(EngineTest, DestroyingTheProxyEndsItsChild) {
    auto& link = make(with_pid(Json::object()));
    const pid_t pid = echo_pid(link);
    // Destroys the proxy without a close() before it. The check below follows at once, so the
    // destructor itself has to wait for the child and not leave a zombie.
    links_.clear();
    EXPECT_TRUE(reaped(pid));
}

}  // namespace engine_test
