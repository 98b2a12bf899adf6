// The object-removal client over real pipes: against the engine host tests' stand-in
// server (scenarios for the events of a pass, failing answers, a death, a hang) and
// against the real object-removal server for what it answers today.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/server_program.h"
#include "backend/clients/void_client.h"
#include "backend/clients/tests/client_checks.h"
#include "engines/erase_cpu/names.h"

namespace void_client_test {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using namespace std::chrono_literals;

using tsy::testing::eventually;
using client_checks::server_error;


// Only names the paths and creates none of them on disk. The two pass 2 fields are set together or
// not at all, because the command line offers pass 2 only with both.
cl::VoidServerPaths fixed_paths(const fs::path& base, bool pass2) {
    cl::VoidServerPaths p{.void_root = base / "repo", .model_path = base / "backbone", .transformer_path = base / "p1.st"};
    if (pass2) {
        p.transformer_path_pass2 = base / "p2.st";
        p.raft_weights = base / "raft.pth";
    }
    return p;
}

// A client of the stand-in server, which plays `scenario`.
class FakeServer : public ::testing::Test {
protected:
    // A fixture member outlives the test body, so a client held in a test's local variable is
    // destroyed before this folder object, which holds its root, scenario file and model paths.
    TempDir tmp{"tsy-void-client"};

    // Builds a client without starting a process: the child comes up with the first request that
    // needs one. The scenario travels as a JSON file whose path the child reads from its
    // environment, so it has to be written before that first request.
    std::unique_ptr<cl::VoidClient> client(const Json& scenario, bool pass2 = false) {
        // The counter is raised before use, so the first file is scenario1.json and a second
        // client in the same test gets scenario2.json instead of overwriting the first one's
        // script.
        const fs::path file = tmp / ("scenario" + std::to_string(++scenarios_) + ".json");
        write_file(file, tsy::json::dumps(scenario));
        cl::VoidClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_FAKE_ENGINE_SERVER);
        o.paths = fixed_paths(tmp.path(), pass2);
        o.extra_env = std::map<std::string, std::string>{{"TSY_FAKE_ENGINE_SCENARIO", file.string()}};
        o.tuning.stop_grace_sec = 0.2;
        return std::make_unique<cl::VoidClient>(std::move(o));
    }

private:
    int scenarios_ = 0;
};

// --- Command line and pass parameters ------------------------------------------------------

TEST(CommandLine, PassTwoOptionsOnlyWhenBothFilesArePresent) {
    struct Case {
        const char* name;
        bool pass2_file, raft_file;
        bool offered;
    };
    // `offered` is the logical AND of the two file flags; one file alone must give the same
    // command line as neither.
    const Case cases[] = {
        {"neither", false, false, false},
        {"only the pass 2 weights", true, false, false},
        {"only the motion weights", false, true, false},
        {"both", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("tsy-void-models");
        // Points the model lookup at this case's own folder and clears the other variable, so that
        // models installed on the machine running the test cannot change the result. A fresh root
        // and environment per case also keep one case's files out of the next.
        ScopedEnv env{{"TESSALY_MODELS_ROOTS", root.path().string()}, {"TESSALY_MODELS_PATH", std::nullopt}};
        const fs::path models = root / "models";
        // Placeholder contents are enough here, since resolving the paths and building the command
        // line load no model. These three entries exist in each case; just the two optional files
        // below vary.
        write_file(models / "CogVideoX-Fun-V1.5-5b-InP/model_index.json", "{}");
        write_file(models / "void/void_pass1.safetensors", "x");
        write_file(models / "void/void-model/README", "x");
        if (c.pass2_file) write_file(models / "void/void_pass2.safetensors", "x");
        if (c.raft_file) write_file(models / "void/raft_large_C_T_SKHT_V2-ff5fadd5.pth", "x");

        const auto paths = cl::resolve_void_server_paths(root.path());
        // The vectors are compared element by element, so the order of the options is part of what
        // is checked: the required pairs first, then the pass 2 pairs, and `--server` at the end.
        std::vector<std::string> expected{"/bin/erasehost",
                                          "--void-root",
                                          (models / "void/void-model").string(),
                                          "--model-path",
                                          (models / "CogVideoX-Fun-V1.5-5b-InP").string(),
                                          "--transformer-path",
                                          (models / "void/void_pass1.safetensors").string()};
        if (c.offered) {
            expected.insert(expected.end(), {"--transformer-path-pass2", (models / "void/void_pass2.safetensors").string(),
                                             "--raft-weights",
                                             (models / "void/raft_large_C_T_SKHT_V2-ff5fadd5.pth").string()});
        }
        expected.push_back("--server");
        EXPECT_EQ(cl::void_server_argv("/bin/erasehost", paths), expected);

        // No request is sent through this client, so the program path is never run and need not
        // exist.
        cl::VoidClient client({.root = root.path(), .program = fs::path("/bin/erasehost"), .paths = paths});
        EXPECT_EQ(client.pass2_available(), c.offered);
        if (c.offered) {
            // The weights went away after the start: Pass 2 is no longer offered.
            fs::remove(models / "void/raft_large_C_T_SKHT_V2-ff5fadd5.pth");
            // `paths` still names both files, so the answer can only turn false if the client
            // looks at the disk on each call instead of remembering what it found when it was
            // built.
            EXPECT_FALSE(client.pass2_available());
        }
    }
}

// The client and the CPU engine each have their own constant for the repository's relative path.
// If one changed without the other, the client would look for the repository in a folder that the
// setup never fills.
TEST(CommandLine, TheRepositoryLiesWhereTheCpuEngineSetupWritesIt) {
    EXPECT_EQ(cl::VOID_REPOSITORY_REL, tsy::erase_cpu::REPOSITORY_REL);
}

// Covers the order of the lookup. With an empty root the search falls through to the program of
// the build tree; once the root holds `cli/erasehost`, that one wins although the build tree's
// program is still there.
TEST(CommandLine, TheBuildTreesServerProgramIsFound) {
    TempDir elsewhere("tsy-void-root");
    const fs::path program = cl::find_void_server_program(elsewhere.path());
    // Both sides are made canonical because the same program may be reached through a symbolic
    // link or a path with dot segments; a plain comparison would then fail on spelling alone.
    EXPECT_EQ(fs::canonical(program), fs::canonical(TSY_ERASEHOST));
    write_file(elsewhere / "cli/erasehost", "#!/bin/sh\n");
    EXPECT_EQ(cl::find_void_server_program(elsewhere.path()), elsewhere / "cli/erasehost");
}

// A server is the install's (as the install or a build folder lays it out), never one
// that the working folder holds, whatever the folder is.
TEST(CommandLine, AServerIsNeverTakenFromTheWorkingFolder) {
    TempDir tmp("tsy-server-lookup");
    const fs::path planted = tmp / "colleague";
    // The working folder belongs to the whole process, so it is saved here and put back at the
    // end. The checks in between are EXPECTs: a failing ASSERT would return early and leave later
    // tests running inside this temporary folder.
    const fs::path here = fs::current_path();
    for (const char* name : {"alphahost", "maskserver", "erasehost"}) {
        write_file(planted / "cli" / name, "#!/bin/sh\nexit 1\n");
        // The build layout has a folder named after the program around the program itself, for
        // example `built/cli/maskserver/maskserver`, whereas an install has `cli/maskserver`
        // directly.
        write_file(tmp / "built/cli" / name / name, "#!/bin/sh\n");
    }
    fs::current_path(planted);
    for (const char* name : {"alphahost", "maskserver", "erasehost"}) {
        SCOPED_TRACE(name);
        // Two roots that hold no server: a folder that was never created, and an empty path. The
        // empty one is the risky case, since joining it with `cli/erasehost` gives a relative
        // path, which the system resolves against the working folder.
        for (const fs::path& root : {fs::path(tmp / "install"), fs::path()}) {
            const fs::path found = cl::find_server_program(root, name);
            // The result may be relative or may not exist, so both sides are resolved first. A
            // returned `cli/erasehost` would resolve to the planted file and fail here, while a
            // comparison of the raw paths would call the two different and let it pass.
            EXPECT_NE(fs::weakly_canonical(found), fs::weakly_canonical(planted / "cli" / name)) << root;
        }
        // The counterpart of the check above: with the planted program still in the working
        // folder, a root that does hold the build layout must yield its own program.
        EXPECT_EQ(cl::find_server_program(tmp / "built", name), tmp / "built/cli" / name / name);
    }
    fs::current_path(here);
}

TEST(PassParams, TheDeliveryRecordBecomesTheServersDeliveryKeys) {
    const Json keywords = {{"video_path", "/r/input/plate.mp4"},
                           {"raw_dump_dir", "/r/v001/shot_layer_1"},
                           {"dump_raw_levels", true},
                           {"delivery", {{"dir", "/r/v001/shot_layer_1"}, {"stem", "shot_layer_1"}, {"first", 1001}, {"count", 12}}},
                           {"seed", 7}};
    const Json wire = cl::void_pass_params(keywords);
    // The order of the keys is checked as well. The nested record disappears, its stem, first and
    // count are appended as flat keys after `seed`, and its `dir` adds no key of its own because
    // it goes into `raw_dump_dir`.
    EXPECT_EQ(tsy::testing::keys_of(wire),
              (std::vector<std::string>{"video_path", "raw_dump_dir", "dump_raw_levels", "seed", "delivery_stem",
                                        "delivery_first", "delivery_count"}));
    EXPECT_EQ(wire["raw_dump_dir"], "/r/v001/shot_layer_1");
    EXPECT_EQ(wire["delivery_stem"], "shot_layer_1");
    EXPECT_EQ(wire["delivery_first"], 1001);
    EXPECT_EQ(wire["delivery_count"], 12);

    // The pass-two copy names its own folder: the frames go where the record says.
    Json pass2 = keywords;
    // The outer `raw_dump_dir` still says `/r/v001/shot_layer_1`, so this case tells the two
    // sources apart; in the first one they were equal and either could have been used.
    pass2["delivery"]["dir"] = "/r/v001/pass2";
    EXPECT_EQ(cl::void_pass_params(pass2)["raw_dump_dir"], "/r/v001/pass2");

    Json without = keywords;
    // A pass without a delivery record goes through untouched, including the `raw_dump_dir` that
    // the caller gave.
    without.erase("delivery");
    EXPECT_EQ(cl::void_pass_params(without), without);

    Json broken = keywords;
    // An incomplete record raises instead of being sent in part, and the type of the exception
    // separates the two mistakes: KeyError for a missing field, TypeError for a record that is not
    // an object.
    broken["delivery"].erase("stem");
    EXPECT_THROW(cl::void_pass_params(broken), tsy::KeyError);
    broken["delivery"] = "shot";
    EXPECT_THROW(cl::void_pass_params(broken), tsy::TypeError);
}

// --- Against the stand-in server -----------------------------------------------------------

TEST_F(FakeServer, TheChildGetsTheServersCommandLineAndItsStopFile) {
    // `echo_respond` makes the child answer with its own argv, environment and working folder, so
    // the checks below see what the process really received and not what the client meant to pass.
    auto c = client({{"commands", {{"ping", Json::array({{{"echo_respond", true}}})}}}}, true);
    const Json seen = c->ping();
    std::vector<std::string> argv;
    for (const auto& a : seen["argv"]) argv.push_back(a.get<std::string>());
    EXPECT_EQ(argv, c->argv());
    // The previous check compares the child with the client's own account, which could be wrong in
    // the same way on both sides; this one spells the line out. The pass 2 options appear although
    // no file was written, so the command line follows the configured paths.
    EXPECT_EQ(argv, (std::vector<std::string>{TSY_FAKE_ENGINE_SERVER, "--void-root", (tmp / "repo").string(),
                                              "--model-path", (tmp / "backbone").string(), "--transformer-path",
                                              (tmp / "p1.st").string(), "--transformer-path-pass2",
                                              (tmp / "p2.st").string(), "--raft-weights", (tmp / "raft.pth").string(),
                                              "--server"}));
    // The fixture adds nothing but the scenario variable, so the stop file's variable must come
    // from the client itself.
    EXPECT_TRUE(seen["env"].contains("TESSALY_ENGINE_STOP_FILE"));
    EXPECT_EQ(seen["cwd"], tmp.path().string());
}

TEST_F(FakeServer, PreloadSendsLoadModelAndAPassSendsTheServersKeys) {
    // Without a scenario for the command, the stand-in answers with what it was sent.
    auto c = client(Json::object());
    c->preload("model_full_load", "384x672");
    const auto result = c->predict({{"video_path", "/p.mp4"},
                                    {"delivery", {{"dir", "/out"}, {"stem", "s"}, {"first", 5}, {"count", 3}}}},
                                   {});
    EXPECT_EQ(result.data["command"], "predict");
    // The folder the movie is read from goes with the identity the job found there, last.
    Json sent = result.data["params"];
    ASSERT_TRUE(sent.contains("write_folders")) << sent.dump();
    EXPECT_EQ(sent["write_folders"].size(), 1u) << sent.dump();
    // The movie is `/p.mp4`, so the folder it is read from is the root folder, and it is the
    // single entry.
    EXPECT_EQ(sent["write_folders"][0]["path"], "/");
    sent.erase("write_folders");
    EXPECT_EQ(sent, (Json{{"video_path", "/p.mp4"}, {"raw_dump_dir", "/out"}, {"delivery_stem", "s"},
                          {"delivery_first", 5}, {"delivery_count", 3}}));
    // The second pass goes out under its own command name; it is not a `predict` with a flag.
    const auto second = c->predict_pass2({{"pass1_video_path", "/out"}}, {});
    EXPECT_EQ(second.data["command"], "predict_pass2");
}

TEST_F(FakeServer, APassHandsItsEventsToTheCallbacksInOrderOnTheCallingThread) {
    // The script emits thirteen events and seven of them must reach the callbacks. Two carry
    // another request's id, and four are work events with unusable figures: done above total, a
    // total of zero, a text for a number, and a missing `current`. Done equal to total, 1200 of
    // 1200, is still valid.
    const Json predict = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "stage"}, {"message", "Loading pipeline (transformer + VAE)"}}}},
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 0}, {"total", 10}, {"message", "Starting predict: shot"}}}},
        {{"emit", {{"id", "$id"}, {"type", "stage"}, {"message", "Encoding latent (VAE)"}}}},
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"current", 300}, {"total", 1200}}}},
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 4}, {"total", 10}}}},
        // Another request's event is no event of this pass.
        {{"emit", {{"id", "other"}, {"type", "progress"}, {"current", 9}, {"total", 10}}}},
        {{"emit", {{"id", "other"}, {"type", "work"}, {"current", 900}, {"total", 1200}}}},
        // Work whose figures make no sense moves nothing.
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"current", 1300}, {"total", 1200}}}},
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"current", 5}, {"total", 0}}}},
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"current", "half"}, {"total", 1200}}}},
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"total", 1200}}}},
        {{"emit", {{"id", "$id"}, {"type", "work"}, {"current", 1200}, {"total", 1200}}}},
        {{"emit", {{"id", "$id"}, {"type", "stage"}, {"message", "Saving output"}}}},
        {{"respond", {{"success", true}, {"data", {{"video_name", "shot"}, {"elapsed_sec", 12.34}, {"outputs", Json::array({"/o/a.mp4"})}}}}}},
    });
    auto c = client({{"commands", {{"predict", predict}}}});
    // Both vectors are filled without a lock, which is sound only because the callbacks run on the
    // thread that called `predict`; the loop over the thread ids below checks exactly that.
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    cl::PassCallbacks cb;
    cb.on_progress = [&](std::int64_t cur, std::int64_t total, const std::string& msg) {
        seen.push_back("progress " + std::to_string(cur) + "/" + std::to_string(total) + " " + msg);
        threads.push_back(std::this_thread::get_id());
    };
    cb.on_stage = [&](const std::string& line) {
        seen.push_back("stage " + line);
        threads.push_back(std::this_thread::get_id());
    };
    cb.on_work = [&](std::int64_t done, std::int64_t total) {
        seen.push_back("work " + std::to_string(done) + "/" + std::to_string(total));
        threads.push_back(std::this_thread::get_id());
    };
    const auto result = c->predict({{"video_path", "/p.mp4"}}, cb);
    // The entry `progress 4/10 ` ends in a space because that event has no message and the
    // callback is given an empty string in its place.
    EXPECT_EQ(seen, (std::vector<std::string>{"stage Loading pipeline (transformer + VAE)",
                                              "progress 0/10 Starting predict: shot", "stage Encoding latent (VAE)",
                                              "work 300/1200", "progress 4/10 ", "work 1200/1200",
                                              "stage Saving output"}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    // The elapsed time is lifted out of the answer's data into a field of its own, while the
    // remaining data stays available as it came.
    EXPECT_DOUBLE_EQ(result.elapsed_sec, 12.34);
    EXPECT_EQ(result.data["outputs"], Json::array({"/o/a.mp4"}));
}

TEST_F(FakeServer, AFailingAnswerRaisesTheServersTextAndKeepsTheChild) {
    auto c = client({{"commands",
                      {{"predict", Json::array({{{"respond", {{"success", false}, {"data", {{"error", "video_path not found: /p.mp4"}}}}}}})}}}});
    // The text must match exactly, so the client may not put a prefix of its own in front of the
    // server's message.
    EXPECT_EQ(server_error([&] { c->predict({{"video_path", "/p.mp4"}}, {}); }), "video_path not found: /p.mp4");
    // Read after the failure and compared again after a ping: an unchanged pid shows that the ping
    // was answered by the same process and not by a replacement.
    const auto pid = c->child_pid();
    ASSERT_TRUE(pid);
    c->ping();
    EXPECT_EQ(c->child_pid(), pid);
}

TEST_F(FakeServer, ADeathMidRequestRaisesWithTheTailAndTheNextCallStartsAFreshChild) {
    auto c = client({{"commands",
                      {{"predict", Json::array({{{"err", "RuntimeError: CUDA out of memory at step 3"}}, {{"exit", 1}}})}}}});
    // The ping brings a child up first, so that there is a pid to compare with the one that
    // follows the death.
    c->ping();
    const auto first = c->child_pid();
    ASSERT_TRUE(first);
    const std::string text = server_error([&] { c->predict(Json::object(), {}); });
    // The message has to carry both parts: that the process died during a request, and the last
    // lines it wrote to stderr, which is where the reason is found.
    EXPECT_NE(text.find("died mid-request"), std::string::npos) << text;
    EXPECT_NE(text.find("CUDA out of memory at step 3"), std::string::npos) << text;
    c->ping();
    ASSERT_TRUE(c->child_pid());
    EXPECT_NE(*c->child_pid(), *first);
}

TEST_F(FakeServer, ARaisingCallbackEndsTheChildAndTheCallFailsWithThatException) {
    // After its one event the child stays silent and never answers, so `predict` can only return
    // through the exception thrown in the callback.
    const Json predict = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", 1}, {"total", 10}}}},
        {{"silent", true}},
    });
    auto c = client({{"commands", {{"predict", predict}}}});
    cl::PassCallbacks cb;
    cb.on_progress = [&](std::int64_t, std::int64_t, const std::string&) {
        throw tsy::JobCancelledError("cancelled by the user");
    };
    c->ping();
    const int first = *c->child_pid();
    // Only the cancellation type is caught. If the client wrapped the exception in an error of its
    // own, it would escape this block and fail the test.
    try {
        c->predict(Json::object(), cb);
        ADD_FAILURE() << "no failure";
    } catch (const tsy::JobCancelledError& e) {
        EXPECT_STREQ(e.what(), "cancelled by the user");
    }
    // The child that still worked on the pass is gone before the call failed.
    EXPECT_FALSE(c->child_pid());
    // The client has already let go of the child, but the process is looked up in the system,
    // where its end may show a moment later, hence the polling.
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(first); }));
    c->ping();
    ASSERT_TRUE(c->child_pid());
    EXPECT_NE(*c->child_pid(), first);
}

TEST_F(FakeServer, CancelFromAnotherThreadEndsAHangingPreloadAndTheNextCallStartsAFreshChild) {
    auto c = client({{"commands", {{"load_model", Json::array({{{"silent", true}}})}}}});
    // Zero means that no child was ever seen; the ASSERT_GT after the join stops the test before
    // such a value is used as a process id.
    std::atomic<int> hung_pid{0};
    std::thread canceller([&] {
        if (eventually([&] { return c->child_pid().has_value(); })) {
            hung_pid = *c->child_pid();
            // A child that exists has not necessarily been sent the request yet; the pause gives
            // the preload time to get that far, so that the cancel meets a request in progress.
            std::this_thread::sleep_for(50ms);
        }
        // Called even when no child was seen in time. The scripted server never answers
        // `load_model`, so without a cancel the main thread would stay in `preload` and the join
        // would never be reached.
        c->cancel();
    });
    EXPECT_EQ(server_error([&] { c->preload("model_cpu_offload_and_qfloat8", "384x672"); }), "VOID cancelled");
    canceller.join();
    ASSERT_GT(hung_pid.load(), 0);
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(hung_pid); }));
    EXPECT_EQ(c->ping()["command"], "ping");
    ASSERT_TRUE(c->child_pid());
    EXPECT_NE(*c->child_pid(), hung_pid.load());
}

// A preload left running by a run that failed early, and the next run's pass on the same
// client: the pass waits for the preload's answer, and each gets its own.
TEST_F(FakeServer, ALatePreloadOnlyDelaysTheNextPass) {
    // The marker goes to stderr before the sleep of 0.3 seconds, so seeing it in the log means
    // that the preload is held by the server and still unanswered. The pass is sent within that
    // window.
    const Json scenario = {{"commands",
                            {{"load_model", Json::array({{{"err", "load seen"}}, {{"sleep", 0.3}}, {{"respond", {{"success", true}, {"data", {{"status", "loaded"}}}}}}})},
                             {"predict", Json::array({{{"respond", {{"success", true}, {"data", {{"elapsed_sec", 1.5}}}}}}})}}}};
    auto c = client(scenario);
    std::atomic<bool> preload_answered{false};
    std::thread ahead([&] {
        c->preload("model_full_load", "384x672");
        preload_answered = true;
    });
    // The pass is sent only once the server holds the preload's request; a started child
    // alone does not say the preload's line went out first.
    ASSERT_TRUE(eventually([&] {
        return c->child_pid().has_value() &&
               tsy::testing::read_file(c->stderr_log_path()).find("load seen") != std::string::npos;
    }));
    // The server answers one line at a time, so the pass's answer follows the preload's;
    // which of the two waiting threads wakes first is the scheduler's affair, not the
    // client's, and is not asked here.
    const auto result = c->predict(Json::object(), {});
    ahead.join();
    // The value 1.5 occurs only in the answer to `predict`; the preload's answer holds a status
    // and no time, so swapped answers would show here.
    EXPECT_DOUBLE_EQ(result.elapsed_sec, 1.5);
    // Read after the join, when the other thread has certainly finished, so the flag does not
    // depend on which thread woke first.
    EXPECT_TRUE(preload_answered) << "the preload got its own answer";
}

TEST_F(FakeServer, ACallbackThatCallsBackIntoTheClientIsRefused) {
    const Json predict = Json::array({
        {{"emit", {{"id", "$id"}, {"type", "stage"}, {"message", "Staging inputs"}}}},
        {{"respond", {{"success", true}, {"data", Json::object()}}}},
    });
    auto c = client({{"commands", {{"predict", predict}}}});
    cl::PassCallbacks cb;
    // The callback runs inside `predict`, on the same thread. A nested request would have to wait
    // for the pass to end, and the pass cannot end before the callback returns, so the client must
    // refuse it instead of blocking.
    cb.on_stage = [&](const std::string&) { c->ping(); };
    // The refusal is thrown by the inner `ping`, leaves the callback like any other exception and
    // so comes out of the outer `predict`.
    const std::string text = server_error([&] { c->predict(Json::object(), cb); });
    EXPECT_NE(text.find("would wait for itself"), std::string::npos) << text;
    // The client is usable afterwards.
    EXPECT_EQ(c->ping()["command"], "ping");
}

TEST_F(FakeServer, UnloadNeverStartsAChildAndNeverWaitsForAPass) {
    // Each command leaves its own marker in the child's stderr as it arrives. The `predict` marker
    // times the third unload, and the `unload` markers are counted at the end. The pass then
    // sleeps a second, which keeps it in progress while that unload is tried.
    const Json scenario = {{"commands",
                            {{"unload", Json::array({{{"err", "unload seen"}}, {{"respond", {{"success", true}, {"data", Json::object()}}}}})},
                             {"predict", Json::array({{{"err", "predict seen"}}, {{"sleep", 1.0}}, {{"respond", {{"success", true}, {"data", Json::object()}}}}})}}}};
    auto c = client(scenario);
    c->unload();
    EXPECT_FALSE(c->child_pid());  // nothing was started for it
    c->ping();
    // The child is now up and idle, so this is the one unload of the three that is really sent. It
    // frees the pipeline and leaves the process alive.
    c->unload();
    EXPECT_TRUE(c->child_pid());
    std::thread pass([&] { c->predict(Json::object(), {}); });
    // The unload comes once the server holds the pass's request, not after a pause that a
    // loaded machine may spend before the pass is even sent.
    EXPECT_TRUE(eventually([&] {
        return tsy::testing::read_file(c->stderr_log_path()).find("predict seen") != std::string::npos;
    }));
    c->unload();  // skipped: the pass keeps its pipeline
    pass.join();
    EXPECT_TRUE(c->child_pid());
    auto seen = [&] {
        const std::string err = tsy::testing::read_file(c->stderr_log_path());
        std::size_t n = 0;
        for (auto at = err.find("unload seen"); at != std::string::npos; at = err.find("unload seen", at + 1)) ++n;
        return n;
    };
    // The marker reaches the log on the child's own time, so the test first waits for one to
    // appear and then requires exactly one: the call without a child and the call during the pass
    // must have left none.
    ASSERT_TRUE(eventually([&] { return seen() > 0; }));
    EXPECT_EQ(seen(), 1u);
}

TEST_F(FakeServer, ShutdownEndsTheChild) {
    auto c = client(Json::object());
    c->ping();
    // Taken before the shutdown, because afterwards the client no longer reports a pid and there
    // would be nothing to look the process up by.
    const int pid = *c->child_pid();
    c->shutdown();
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(pid); }));
    EXPECT_FALSE(c->child_pid());
}

// --- Against the real object-removal server --------------------------------------------------

class RealServer : public ::testing::Test {
protected:
    TempDir tmp{"tsy-void-real"};

    // The server has taken the request and stalls in it: its log shows the stall's library
    // print (the request loop alone does not say the request was sent yet).
    static bool serving(const cl::VoidClient& c) {
        // Checked first, so the log is not looked for before a child has been started.
        if (!c.child_pid()) return false;
        const fs::path log = c.stderr_log_path();
        return !log.empty() && tsy::testing::read_file(log).find("library print through printf") != std::string::npos;
    }

    std::unique_ptr<cl::VoidClient> client(std::map<std::string, std::string> env = {}) {
        cl::VoidClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_ERASEHOST);
        // None of these model paths exist. The server starts and answers a ping all the same, and
        // only requests that need the models fail.
        o.paths = fixed_paths(tmp.path(), false);
        o.extra_env = std::move(env);
        o.tuning.stop_grace_sec = 0.2;
        return std::make_unique<cl::VoidClient>(std::move(o));
    }
};

TEST_F(RealServer, StartsAnswersPingRefusesWhatItCannotDoAndShutsDown) {
    auto c = client();
    const Json ping = c->ping();
    // Starting the server loads no model; the same value after the refused requests below shows
    // that a failed preload does not leave it marked as loaded.
    EXPECT_EQ(ping["model_loaded"], false);
    const int pid = *c->child_pid();
    // Until the server can load the pipeline, a preload fails as a server error; with the
    // loader in place, these made-up model paths fail it the same way.
    const std::string text = server_error([&] { c->preload("model_cpu_offload_and_qfloat8", "384x672"); });
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(server_error([&] { c->predict({{"video_path", (tmp / "missing.mp4").string()}}, {}); }).empty());
    // A refused request leaves the child serving.
    EXPECT_EQ(c->child_pid(), pid);
    EXPECT_EQ(c->ping()["model_loaded"], false);
    c->shutdown();
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(pid); }));
}

TEST_F(RealServer, CancelEndsTheRequestInHandAndItsServer) {
    // With a stall of 20000 ms a plain ping stays unanswered long enough for the other thread to
    // act on it while it is in progress.
    auto c = client({{"TESSALY_ERASEHOST_TEST_STALL_MS", "20000"}});
    std::atomic<int> pid{0};
    std::thread canceller([&] {
        // The pid is stored before the cancel, which ends the child and with it the client's
        // record of the pid. If the stall is never seen, the pid stays 0 and the ASSERT_GT below
        // reports it.
        if (eventually([&] { return serving(*c); })) pid = *c->child_pid();
        c->cancel();
    });
    EXPECT_EQ(server_error([&] { c->ping(); }), "VOID cancelled");
    canceller.join();
    ASSERT_GT(pid.load(), 0);
    EXPECT_TRUE(eventually([&] { return !tsy::testing::process_lives(pid); }));
}

TEST_F(RealServer, ADeadServerIsReportedWithItsTail) {
    auto c = client({{"TESSALY_ERASEHOST_TEST_STALL_MS", "20000"}});
    std::thread killer([&] {
        // SIGKILL cannot be caught, so the server gets no chance to answer or to write a last
        // message; what the error shows must have been in the log already.
        if (eventually([&] { return serving(*c); })) ::kill(*c->child_pid(), SIGKILL);
    });
    const std::string text = server_error([&] { c->ping(); });
    killer.join();
    EXPECT_NE(text.find("died mid-request"), std::string::npos) << text;
    // The tail shows the server's own diagnostics.
    EXPECT_NE(text.find("[void_cli]"), std::string::npos) << text;
}

TEST(DefaultFactory, TheRealClientIsTheProcesssObjectRemovalClientAndRunsTheCpuEngine) {
    const auto f = cl::default_factories();
    ASSERT_TRUE(f.void_wrapper);
    EXPECT_TRUE(f.void_wrapper_runs_on_cpu);
    TempDir root("tsy-void-default");
    // The factory hands the client back through its general interface, so the cast below is needed
    // to see which class was made. No request is sent, so no server or model files are needed
    // under this root.
    auto made = cl::make_void_wrapper(f, root.path());
    EXPECT_NE(dynamic_cast<cl::VoidClient*>(made.get()), nullptr);
    // The reported name differs from the C++ class name, so code that compares type names has to
    // use `VoidWrapper`.
    EXPECT_EQ(made->type_name(), "VoidWrapper");
}

}  // namespace void_client_test
