// The host run road with a recording matting client: the order of the client calls, the
// run request that reaches it, the load's own scale on the bar, and how host failures
// reach the operator, and the frames a run must leave on disk. Also the run request builder
// and the MEMatte run arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/alphaflow/load_reports.h"
#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/run_request.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/tests/faked_clock.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/testing/fakes.h"

namespace host_road_test {

namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
using tsy::Json;
using tsy::progress::ProgressContext;
using tsy::progress::ProgressReport;

// Records each call; a call named in `fail` raises ServerError with its text.
class RecordingService : public cl::MattingService {
public:
    // Names in the order the calls came in, as passed to step: announce, load, forget, run. A call
    // that fails is listed too, so the tests can tell where the road stopped.
    std::vector<std::string> calls;
    std::map<std::string, std::string> fail;
    // Each holds what the latest call of its kind was given, so a second run on the same client
    // overwrites the first.
    Json announced, ran, loaded;
    std::optional<Json> read_ahead_seen;
    bool run_had_stage = false, run_had_shortage = false, load_had_reports = false;
    Json answer = Json{{"status", "ok"}, {"frames_written", 3}};
    // Hooks that let a test act as the host in the middle of a call, sending progress or stage
    // text through the callbacks the road passed in.
    std::function<void(const cl::RunCallbacks&)> during_run{};
    std::function<void(const cl::LoadReports&)> during_load{};
    // As a host does, a run writes one alpha frame for each frame it was sent but the kept
    // ones; the positions named here it leaves out.
    std::set<std::size_t> unwritten{};

    // The name goes into calls before the throw. Were the order turned round, the expected lists
    // would lose the failing call itself, such as the last "load" or "forget".
    void step(const std::string& op) {
        calls.push_back(op);
        if (auto it = fail.find(op); it != fail.end()) throw tsy::ServerError(it->second);
    }
    bool leave_the_card(bool, const std::string&) override { return false; }
    void shutdown() override {}
    void abort() override {}
    bool serving(double) override { return false; }
    void announce_first_request(const Json& request) override {
        announced = request;
        step("announce");
    }
    void forget_announcement() override { step("forget"); }
    // The engine name is folded into the recorded params under "engine", so one comparison covers
    // both arguments. The hook runs before step, so a load set to fail can still send reports
    // first.
    Json load(const std::string& engine, const cl::LoadReports& reports, const Json& params) override {
        loaded = params;
        loaded["engine"] = engine;
        load_had_reports = reports.on_progress && reports.on_stage;
        if (during_load) during_load(reports);
        step("load");
        return Json::object();
    }
    // The request and the presence of callbacks are recorded before step can throw, so they can be
    // inspected after a failed run as well. Frames are written last: a run that fails in step or
    // in the hook leaves no new files.
    Json run(const Json& request, const std::optional<Json>& read_ahead, const cl::RunCallbacks& cb) override {
        ran = request;
        read_ahead_seen = read_ahead;
        run_had_stage = static_cast<bool>(cb.on_stage);
        run_had_shortage = static_cast<bool>(cb.on_shortage);
        step("run");
        if (during_run) during_run(cb);
        cl::testing::write_alpha_frames(request, unwritten);
        return answer;
    }
    std::unique_ptr<cl::LoadingAhead> loading_ahead(const std::string&, const cl::LoadReports&, bool,
                                                    const Json&) override {
        return nullptr;
    }
    bool load_when_idle(const std::string&, cl::IdleTest, bool, const Json&) override { return false; }
    bool let_go_when_idle(cl::IdleTest, const std::string&) override { return false; }
    Json temporal_smooth(const Json&, const cl::OnProgress&) override { return Json::object(); }
    Json trimap_flow(const Json&, const Json&, const cl::OnProgress&) override { return Json::object(); }
    Json trimap_guarded_walks(const Json&, const Json&, const Json&, const std::filesystem::path&,
                              const std::filesystem::path&) override {
        return Json::object();
    }
};

// Adds nothing to the mixin; it only gives the tests an object on which to call the road.
class Service : public af::MattingPipelinesMixin {};

// Each test gets its own client, output folder and context, and the service is wired to that one
// client so that the test can set its behaviour beforehand and read its records afterwards.
class Road : public ::testing::Test {
protected:
    std::shared_ptr<RecordingService> client = std::make_shared<RecordingService>();
    tsy::testing::TempDir out{"tsy-host-road"};
    Service service;
    ProgressContext ctx{{.clip_name = "shot_010", .pipeline_name = "MEMatte"}};
    // Whatever the context shows on the bar. Frame progress handed to a request's own progress
    // callback does not land here.
    std::vector<ProgressReport> reports;

    void SetUp() override {
        // The factory holds its own shared pointer and returns the same client on each call, so
        // what the road does is seen through the fixture's client.
        service.set_client_factories({.matting_service = [c = client] { return c; }});
        ctx.on_progress = [this](const ProgressReport& r) { reports.push_back(r); };
    }

    // A two-frame request with the least the road needs. The context may be null. The mask
    // threshold, progress and read_ahead stay unset, and tests add them to the returned copy. The
    // output folder lies in the temporary folder because the recording client really writes there.
    af::HostRunRequest unit(ProgressContext* c) const {
        af::HostRunRequest r;
        r.ctx = c;
        r.clip_name = "shot_010";
        r.frames_dir = "/clip/frames";
        r.frame_names = {"f.1001.png", "f.1002.png"};
        r.out_dir = (out / "mematte").string();
        r.plate_size = {54, 96};
        r.engine = Json{{"model_variant", "vits_real"}};
        r.decode = Json{{"as_float32", true}};
        return r;
    }

    // Runs the road and turns the outcome into one comparable string: the error's type name, a
    // colon and its text, or "no failure". An exception that is not a tsy::Error shows "?" as its
    // type, so a foreign exception getting out cannot pass for one of the road's own errors.
    std::string failure(const af::HostRunRequest& r) {
        try {
            service._mematte_on_host(r);
        } catch (const std::exception& e) {
            return std::string(dynamic_cast<const tsy::Error*>(&e) ? dynamic_cast<const tsy::Error*>(&e)->type_name()
                                                                   : "?") +
                   ": " + e.what();
        }
        return "no failure";
    }
};

TEST_F(Road, AnnouncesLoadsForgetsAndRunsTheOneRequestWithItsProgress) {
    // The stage text adds no entry to reports. Of the load's two calls only the 3 of 8 is expected
    // there, with "weights" as its stage.
    client->during_load = [](const cl::LoadReports& r) {
        r.on_stage("Warming up mematte...");
        r.on_progress(3, 8, "weights");
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    // These counts must come out of the request's progress callback as (1, 2) and (2, 2); the
    // frame name is dropped on the way.
    client->during_run = [&](const cl::RunCallbacks& cb) {
        cb.on_progress(1, 2, "f.1001.png");
        cb.on_progress(2, 2, "f.1002.png");
    };
    // Set on the context, not on the request; the road has to carry it into the request as
    // cancel_file.
    ctx.trimap_cancel_file = "/tmp/cancel.me";
    auto r = unit(&ctx);
    r.progress = [&](std::int64_t d, std::int64_t t) { frames.emplace_back(d, t); };
    r.read_ahead = [] { return std::optional<Json>(Json{{"frames", {"f.1003.png"}}}); };
    // The return value is the host's own frames_written, 3 in the default answer, though the
    // request names two frames. The files on disk are checked separately from that number.
    EXPECT_EQ(service._mematte_on_host(r), 3);

    // The announcement is withdrawn once the load has ended and before the run starts, so no note
    // of a waiting request remains while the run is working.
    EXPECT_EQ(client->calls, (std::vector<std::string>{"announce", "load", "forget", "run"}));
    // The host must be told of exactly the request it later runs; building the two apart could let
    // them drift.
    EXPECT_EQ(client->announced, client->ran);
    // The request sets no threshold, so this is the builder's default.
    EXPECT_EQ(client->ran["mask_threshold"], 10);
    EXPECT_EQ(client->ran["cancel_file"], "/tmp/cancel.me");
    EXPECT_EQ(client->loaded, (Json{{"model_variant", "vits_real"}, {"engine", "mematte"}}));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(client->read_ahead_seen);
    EXPECT_EQ((*client->read_ahead_seen)["frames"][0], "f.1003.png");
    EXPECT_TRUE(client->run_had_stage && client->run_had_shortage && client->load_had_reports);
    EXPECT_EQ(frames, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    // The load's uncounted 3 of 8, then the end of its scale before any frame.
    ASSERT_EQ(reports.size(), 2u);
    // Only the load and the end of its scale are here. The two frame reports went to the request's
    // own callback, otherwise there would be four entries.
    EXPECT_EQ(reports[0], (ProgressReport{.current = 3, .total = 8, .counted = false, .stage = "weights"}));
    EXPECT_EQ(reports[1], (ProgressReport{.current = 0, .total = 0, .counted = false, .stage = ""}));
    EXPECT_FALSE(ctx.uncounted_scale());
}

TEST_F(Road, WithoutAContextOrANextRequestTheOptionalPartsStayOut) {
    // The message looked for below needs the debug level. The level goes back to info right after
    // the run, ahead of the ASSERT that could leave the test early.
    tsy::logging::set_level(tsy::logging::Level::debug);
    tsy::logging::LogCapture logs;
    auto r = unit(nullptr);
    // An explicit JSON null is not the same as leaving the threshold unset: null reaches the host
    // as null, while unset becomes 10.
    r.mask_threshold = Json(nullptr);
    // Reading ahead is optional work. When it throws, the run must still go on, without a next
    // request and with one log line.
    r.read_ahead = []() -> std::optional<Json> { throw tsy::ValueError("no next span"); };
    // An answer without frames_written is read as 0, not as a failure, since the frames themselves
    // are on disk.
    client->answer = Json{{"status", "ok"}};
    EXPECT_EQ(service._mematte_on_host(r), 0);
    tsy::logging::set_level(tsy::logging::Level::info);
    EXPECT_FALSE(client->read_ahead_seen);
    EXPECT_FALSE(client->run_had_stage || client->run_had_shortage || client->load_had_reports);
    EXPECT_TRUE(client->ran["mask_threshold"].is_null());
    // With no context there is no cancel file to pass on, and the key is left out instead of being
    // sent as null.
    EXPECT_FALSE(client->ran.contains("cancel_file"));
    const auto lines = logs.messages("backend.alphaflow");
    ASSERT_EQ(lines.size(), 1u);
    // Compared by its start only: rfind with position 0 returns 0 just when the line begins with
    // this text. The line break inside the message is expected as the four characters \x0a, so one
    // message stays one log line.
    EXPECT_EQ(lines[0].rfind("MEMatte: next request not announced\\x0aValueError: no next span", 0), 0u) << lines[0];

    // The second round takes the other roads to the same result: a null frames_written also counts
    // as 0, and a read_ahead that returns nothing also leaves the next request out.
    client->calls.clear();
    client->answer = Json{{"frames_written", nullptr}};
    r.read_ahead = [] { return std::optional<Json>(); };
    EXPECT_EQ(service._mematte_on_host(r), 0);
    EXPECT_FALSE(client->read_ahead_seen);
}

TEST_F(Road, HostFailuresBecomeOneSentenceOrACancellation) {
    // Each case makes one client call fail with the given text, and states both the error the
    // operator sees and the calls made up to that point.
    struct Case {
        std::string failing;
        std::string text;
        bool cancelled;
        std::string expected;
        std::vector<std::string> calls;
    };
    // A failed announce ends the road at once with nothing to withdraw, while a failed load is
    // still followed by "forget". Text reporting CUDA out of memory gets its own sentence with
    // advice. A requested cancellation outranks even that: the last case has the same kind of text
    // but ends as a JobCancelledError.
    const std::vector<Case> cases = {
        {"load", "weights missing", false, "RuzevuzidError: MEMatte failed for 'shot_010': weights missing",
         {"announce", "load", "forget"}},
        {"announce", "host gone", false, "RuzevuzidError: MEMatte failed for 'shot_010': host gone", {"announce"}},
        {"run", "CUDA out of memory. Tried to allocate 2 GiB", false,
         "RuzevuzidError: MEMatte ran out of GPU memory processing 'shot_010'. Close other GPU applications. "
         "(CUDA out of memory. Tried to allocate 2 GiB)",
         {"announce", "load", "forget", "run"}},
        {"run", "CUDA out of memory", true, "JobCancelledError: Job cancelled for 'shot_010' at frame 0",
         {"announce", "load", "forget", "run"}},
    };
    for (const Case& c : cases) {
        client->calls.clear();
        client->fail = {{c.failing, c.text}};
        // A new context for each case, so that a cancellation requested in one does not colour the
        // next.
        ProgressContext job{{.clip_name = "shot_010"}};
        // The cancellation is requested before the road starts, yet all four calls are still
        // expected. It decides how the host's failure is reported, not whether the run is begun.
        if (c.cancelled) job.request_cancel();
        auto r = unit(&job);
        try {
            service._mematte_on_host(r);
            // Adds a failure without leaving the loop, so the call list below and the remaining
            // cases are still checked.
            ADD_FAILURE() << "no failure for " << c.failing;
        } catch (const tsy::Error& e) {
            EXPECT_EQ(std::string(e.type_name()) + ": " + e.what(), c.expected);
            // The host's own failure stays reachable as the cause.
            try {
                // Does nothing when the error carries no nested exception, in which case the next
                // line marks the test as failed.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const tsy::ServerError& cause) {
                EXPECT_EQ(std::string(cause.what()), c.text);
            }
        }
        EXPECT_EQ(client->calls, c.calls) << c.failing;
    }
}

// Both the load and the clean-up after it fail. The load's error must win, because it is the
// reason the run stopped; the withdrawal's error goes to the log only.
TEST_F(Road, AFailedLoadIsWhatTheOperatorSeesWhenTheWithdrawalFailsToo) {
    tsy::logging::LogCapture logs;
    client->fail = {{"load", "weights missing"}, {"forget", "note locked"}};
    EXPECT_EQ(failure(unit(&ctx)), "RuzevuzidError: MEMatte failed for 'shot_010': weights missing");
    EXPECT_EQ(client->calls, (std::vector<std::string>{"announce", "load", "forget"}));
    EXPECT_TRUE(logs.contains("could not be withdrawn after the failed load")) << "the withdrawal's failure is logged";
}

// An exception from the request's progress callback travels up through the client's run call. It
// must keep its type and text instead of being wrapped as "MEMatte failed for ...". No
// cancellation was requested on the context, so the expected type can only come from the callback.
TEST_F(Road, ACallbackFailurePassesThroughUnchanged) {
    client->during_run = [](const cl::RunCallbacks& cb) { cb.on_progress(1, 2, ""); };
    auto r = unit(&ctx);
    r.progress = [](std::int64_t, std::int64_t) { throw tsy::JobCancelledError("stopped by the operator"); };
    EXPECT_EQ(failure(r), "JobCancelledError: stopped by the operator");
}

// Whatever the host answers, the run stands only when each frame it was to write is in the
// output folder and was written by this run.
TEST_F(Road, ARunCountsOnlyTheFramesOnDiskAndNamesTheMissingOnes) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        int frames;
        std::set<std::size_t> unwritten;
        // Positions the host is told to leave alone. They count neither as written nor as missing.
        std::vector<std::int64_t> kept;
        std::set<std::size_t> left_by_an_earlier_run;
        std::string expected;  // empty: the run stands
    };
    // The same folder as in the request from unit; it is spelled out because the failure text
    // names it.
    const std::string dir = (out / "mematte").string();
    // The frame number is carried over from the source name: f.1001.png is looked for as
    // mematte.1001.png.
    const std::string none_of_six = "RuzevuzidError: MEMatte wrote 0 of 6 alpha frame(s) for 'shot_010' (it answered "
                                    "frames_written 6); missing from " + dir + ": mematte.1001.png, mematte.1002.png, "
                                    "mematte.1003.png, mematte.1004.png, mematte.1005.png, mematte.1006.png";
    // The count in each message is the frames found out of the frames due. With positions 3, 4 and
    // 5 unwritten, 3 of 6 are found and 1004 to 1006 are named. At most eight names are listed:
    // with 11 missing, 1001 to 1008 appear and the rest become "and 3 more".
    const std::vector<Case> cases = {
        {"every frame written", 6, {}, {}, {}, ""},
        {"none written", 6, {0, 1, 2, 3, 4, 5}, {}, {}, none_of_six},
        {"half gone", 6, {3, 4, 5}, {}, {},
         "RuzevuzidError: MEMatte wrote 3 of 6 alpha frame(s) for 'shot_010' (it answered frames_written 6); "
         "missing from " + dir + ": mematte.1004.png, mematte.1005.png, mematte.1006.png"},
        {"kept frames are not looked for", 6, {}, {0, 5}, {}, ""},
        {"a frame of an earlier run does not count", 6, {2}, {}, {2},
         "RuzevuzidError: MEMatte wrote 5 of 6 alpha frame(s) for 'shot_010' (it answered frames_written 6); "
         "missing from " + dir + ": mematte.1003.png"},
        {"a long list is cut", 11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, {},
         "RuzevuzidError: MEMatte wrote 0 of 11 alpha frame(s) for 'shot_010' (it answered frames_written 6); "
         "missing from " + dir + ": mematte.1001.png, mematte.1002.png, mematte.1003.png, mematte.1004.png, "
         "mematte.1005.png, mematte.1006.png, mematte.1007.png, mematte.1008.png, and 3 more"},
    };
    // The answer claims 6 in every case, also when nothing was written, when only four frames were
    // due and when 11 were. The claim is quoted in the message but does not decide the outcome.
    client->answer = Json{{"status", "ok"}, {"frames_written", 6}};
    for (const Case& c : cases) {
        // Frames written for the previous case would otherwise still lie in the folder when the
        // next one is judged.
        fs::remove_all(dir);
        auto r = unit(&ctx);
        r.frame_names.clear();
        for (int i = 0; i < c.frames; ++i) r.frame_names.push_back("f." + std::to_string(1001 + i) + ".png");
        // Left unset when the case keeps nothing, so most cases run as an ordinary request without
        // kept positions.
        if (!c.kept.empty()) r.kept_positions = c.kept;
        // Puts a readable alpha frame exactly where the run would write its own. In the case that
        // uses it, position 2 is f.1003.png: the file exists, but the run does not write it, so it
        // must still be named as missing.
        for (const std::size_t p : c.left_by_an_earlier_run) {
            const fs::path old = tsy::alpha_publish::alpha_frame_path(dir, r.frame_names[p]);
            fs::create_directories(dir);
            ASSERT_TRUE(tsy::alpha_publish::publish_alpha_frame(old.string(), cv::Mat(2, 2, CV_8UC1)));
            // Without the earlier stamp the file would look as if this run had just written it,
            // and the case would prove nothing.
            fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        client->unwritten = c.unwritten;
        EXPECT_EQ(failure(r), c.expected.empty() ? "no failure" : c.expected) << c.name;
    }
}

// This host's clock says nothing of the file server's: on a host ahead of the server or
// behind it, a run whose host wrote every frame stands, and a frame an earlier run left
// still counts for nothing.
TEST_F(Road, FramesAreJudgedByTheFileServersStampsWhateverThisHostsClockSays) {
    // The offsets put the host's clock ahead of and behind the file times, from 3 seconds up to a
    // day.
    TSY_AT_FAKED_CLOCKS("+3s", "+10s", "+5m", "+1h", "+1d", "-10s", "-5m", "-1h", "-1d");
    namespace fs = std::filesystem;
    const std::string dir = (out / "mematte").string();
    fs::create_directories(dir);
    const double off = tsy::testing::clock_ahead_of_files(dir).count();
    // Guards the test itself: if the shifted clock did not take hold, the cases would pass without
    // testing anything. The smallest offset is 3 seconds, so 2.5 leaves half a second for the
    // measurement.
    ASSERT_GT(std::abs(off), 2.5) << "the copy's clock is not off the file times (" << tsy::testing::faked_clock()
                                  << ")";
    struct Case {
        const char* name;
        std::set<std::size_t> unwritten;
        std::set<std::size_t> left_by_an_earlier_run;
        std::string expected;  // empty: the run stands
    };
    // The second case has an old file under each name, and the run must stand because all six are
    // overwritten with newer stamps. The third leaves position 2 to the old file, which must not
    // count.
    const std::vector<Case> cases = {
        {"every frame written", {}, {}, ""},
        {"every frame written over an earlier run's", {}, {0, 1, 2, 3, 4, 5}, ""},
        {"an earlier run's frame does not count", {2}, {2},
         "RuzevuzidError: MEMatte wrote 5 of 6 alpha frame(s) for 'shot_010' (it answered frames_written 6); "
         "missing from " + dir + ": mematte.1003.png"},
    };
    client->answer = Json{{"status", "ok"}, {"frames_written", 6}};
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto r = unit(&ctx);
        r.frame_names.clear();
        for (int i = 0; i < 6; ++i) r.frame_names.push_back("f." + std::to_string(1001 + i) + ".png");
        // The old stamp is set from the file's own stamp and not from this host's clock. Two
        // seconds is less than any of the offsets, so judging by the host's clock would go wrong:
        // on a host 10 seconds behind, a frame 2 seconds old looks 8 seconds newer than the run's
        // start, and on a host 5 minutes ahead, fresh frames look minutes too old.
        for (const std::size_t p : c.left_by_an_earlier_run) {
            const fs::path old = tsy::alpha_publish::alpha_frame_path(dir, r.frame_names[p]);
            ASSERT_TRUE(tsy::alpha_publish::publish_alpha_frame(old.string(), cv::Mat(2, 2, CV_8UC1)));
            // Seconds before this run in the file system's own time, whatever this host's says.
            fs::last_write_time(old, fs::last_write_time(old) - std::chrono::seconds(2));
        }
        client->unwritten = c.unwritten;
        EXPECT_EQ(failure(r), c.expected.empty() ? "no failure" : c.expected)
            << c.name << " on a host " << tsy::testing::faked_clock() << " off the file server";
    }
}

// An answer the road cannot read fails naming the engine and the clip, whatever the
// conversion's own words are.
TEST_F(Road, AnUnreadableFramesWrittenNamesTheEngineAndTheClip) {
    // Three ways to be unreadable: text that is no number, a number far beyond a 64-bit integer,
    // and a list, even one holding a valid count.
    for (const Json& written : {Json("six"), Json(1e300), Json::array({6})}) {
        client->answer = Json{{"status", "ok"}, {"frames_written", written}};
        const std::string text = failure(unit(&ctx));
        // Only the start is compared, up to "frames_written ", since the words after it come from
        // the conversion and differ with the value.
        EXPECT_EQ(text.rfind("RuzevuzidError: MEMatte gave an unreadable answer for 'shot_010': frames_written ", 0), 0u)
            << written.dump() << ": " << text;
    }
}

// The key order is part of what is checked, so the request must be built in a fixed order and kept
// in a JSON type that preserves it.
TEST(RunRequest, BuildsTheBaseKeysThenTheOptionalOnesThenTheDecodeEntries) {
    af::HostRunRequest r;
    r.frames_dir = "/f";
    r.frame_names = {"a.1.png", "a.2.png"};
    r.out_dir = "/o";
    r.plate_size = {1080, 1920};
    // Decode entries are merged last and win over base keys. The out_dir here replaces "/o" but
    // keeps its third place in the order, while as_float32 is new and goes to the end.
    r.decode = Json{{"as_float32", true}, {"out_dir", "/replaced"}};
    // The fraction is cut off, so 10.7 is sent as 10.
    r.mask_threshold = Json(10.7);
    // An empty object means no preprocessing and is sent as null, unlike the filled mask_morph
    // below, which passes through as it is.
    r.mask_preprocess = Json::object();
    r.mask_morph = Json{{"erode", 2}};
    r.crop_windows = std::vector<std::optional<tsy::crop_window::Window>>{
        std::nullopt, tsy::crop_window::CropWindow{.x0 = 1, .y0 = 2, .x1 = 3, .y1 = 4}};
    // Set but empty, which differs from unset: the masks key is present with an empty list, where
    // an unset value gives no key at all.
    r.mask_names = std::vector<std::optional<std::string>>{};
    r.trimap_bases = Json::array({nullptr, "/t/b.png"});
    // Zero is a real value here and must not be taken for unset. It also has to stay a
    // floating-point number.
    r.local_margin = 0.0;
    const Json q = af::_host_run_request(r);
    std::vector<std::string> keys;
    for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
    // masks_dir and mask_policy were never set yet are listed, because base keys are always
    // written. From masks to local_margin the keys appear only because the request set them.
    EXPECT_EQ(keys, (std::vector<std::string>{"frames_dir", "frames", "out_dir", "masks_dir", "mask_threshold",
                                              "mask_preprocess", "mask_policy", "mask_morph", "crop_windows",
                                              "plate_size", "masks", "trimap_bases", "local_margin", "as_float32"}));
    EXPECT_EQ(q["out_dir"], "/replaced");
    EXPECT_EQ(q["mask_threshold"], 10);
    EXPECT_TRUE(q["mask_preprocess"].is_null());
    EXPECT_EQ(q["mask_morph"], (Json{{"erode", 2}}));
    EXPECT_TRUE(q["crop_windows"][0].is_null());
    EXPECT_EQ(q["crop_windows"][1]["x1"], 3);
    EXPECT_EQ(q["plate_size"], Json::array({1080, 1920}));
    EXPECT_EQ(q["masks"], Json::array());
    EXPECT_EQ(q["trimap_bases"], Json::array({nullptr, "/t/b.png"}));
    EXPECT_TRUE(q["local_margin"].is_number_float());
    // Plain JSON throughout: written out and read back it compares equal.
    EXPECT_EQ(tsy::json::loads(tsy::json::dumps(q)), q);
}

TEST(RunRequest, MarksComeOnlyWithTheirFolderAndLowerToFitOnlyWhenAsked) {
    struct Case {
        std::optional<std::string> marks_dir;
        std::optional<Json> mark_names;
        bool lower;
        std::optional<Json> marks;  // none: no key
    };
    // A folder without names gives an empty marks list, so the host still gets both keys. Names
    // without a folder give neither key, as there would be nowhere to look for them.
    const Case cases[] = {
        {"/m", std::nullopt, false, Json::array()},
        {"/m", Json::array({"m1.png"}), true, Json::array({"m1.png"})},
        {std::nullopt, Json::array({"m1.png"}), false, std::nullopt},
    };
    for (const Case& c : cases) {
        af::HostRunRequest r;
        r.marks_dir = c.marks_dir;
        r.mark_names = c.mark_names;
        r.lower_to_fit = c.lower;
        const Json q = af::_host_run_request(r);
        EXPECT_EQ(q.contains("marks_dir"), c.marks_dir.has_value());
        EXPECT_EQ(q.contains("marks"), c.marks.has_value());
        if (c.marks) {
            EXPECT_EQ(q["marks"], *c.marks);
        }
        // When not asked for, the key is absent instead of being sent as false.
        EXPECT_EQ(q.contains(std::string(af::detail::VURO_VARED_LOWER_TO_FIT)), c.lower);
        // Unset optional values leave no key, whereas crop_windows is a base key and stays as
        // null.
        EXPECT_FALSE(q.contains("local_margin"));
        EXPECT_FALSE(q.contains("masks"));
        EXPECT_TRUE(q["crop_windows"].is_null());
    }
    af::HostRunRequest bad;
    bad.decode = nullptr;
    EXPECT_THROW(af::_host_run_request(bad), tsy::TypeError);
    // Decode is made valid again first, so the second failure can only come from the threshold,
    // which is text and not a number.
    bad.decode = Json::object();
    bad.mask_threshold = Json("ten");
    EXPECT_THROW(af::_host_run_request(bad), tsy::ValueError);
}

TEST(LoadReports, ShowTheLoadUncountedAndEndItsScaleOnlyAfterAnUncountedReport) {
    // A null context is allowed in both functions: the load gets an empty on_progress, and ending
    // the scale does nothing.
    EXPECT_FALSE(af::_load_reports(nullptr).on_progress);
    af::_end_load_scale(nullptr);
    struct Case {
        std::optional<bool> latest_counted;  // none: no report yet
        bool ends;
    };
    // The end is sent only when the latest report was an uncounted one. With no report there is no
    // scale to end, and after a counted report the bar already belongs to the frames, so a 0 of 0
    // would wipe their progress.
    for (const Case c : {Case{std::nullopt, false}, Case{true, false}, Case{false, true}}) {
        ProgressContext ctx;
        std::vector<ProgressReport> seen;
        if (c.latest_counted) ctx.progress(1, 4, {.counted = *c.latest_counted});
        // Attached only after the first report, so seen holds nothing but what ending the scale
        // sends.
        ctx.on_progress = [&](const ProgressReport& r) { seen.push_back(r); };
        af::_end_load_scale(&ctx);
        EXPECT_EQ(seen.size(), c.ends ? 1u : 0u);
        if (c.ends) {
            EXPECT_EQ(seen[0], (ProgressReport{.current = 0, .total = 0, .counted = false}));
        }
    }
}

TEST(MematteRunArguments, ConvertWholeNumbersTheLenientWayAndRefuseNull) {
    const Json defaults = af::mematte_run_arguments(Json::object());
    // Comparing the dumped text fixes the key order along with the defaults, and shows that an
    // unset adaptive_trimap is written as null.
    EXPECT_EQ(defaults.dump(), R"({"model_variant":"vits_real","trimap_erode_px":20,"trimap_dilate_px":20,)"
                               R"("max_internal_size":0,"adaptive_trimap":null})");
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;  // none: the call fails
    };
    // Numeric text is parsed, fractions are cut towards zero (7.9 gives 7 and -7.9 gives -7), and
    // true counts as 1. Negative values are not refused here. Null is an error and does not fall
    // back to the default, which is for absent keys only.
    const Case cases[] = {{"12", 12}, {7.9, 7}, {-7.9, -7}, {true, 1}, {-3, -3}, {nullptr, std::nullopt},
                          {"twelve", std::nullopt}, {Json::array(), std::nullopt}};
    for (const Case& c : cases) {
        const Json params{{"trimap_erode_px", c.value}, {"max_internal_size", c.value}};
        if (!c.expected) {
            // The kind of exception is left open, since null, bad text and a list may each fail in
            // their own way.
            EXPECT_ANY_THROW(af::mematte_run_arguments(params)) << c.value.dump();
            continue;
        }
        const Json args = af::mematte_run_arguments(params);
        EXPECT_EQ(args["trimap_erode_px"], *c.expected) << c.value.dump();
        EXPECT_EQ(args["max_internal_size"], *c.expected) << c.value.dump();
    }
    const Json adaptive{{"band", {3, 9}}};
    const Json args = af::mematte_run_arguments(Json{{"model_variant", "ViTS"}, {"adaptive_trimap", adaptive}});
    EXPECT_EQ(args["adaptive_trimap"], adaptive);
    // The engine params accept exactly the keys that mematte_run_arguments produces and give them
    // back unchanged. One key more or one fewer is a TypeError, even for adaptive_trimap, whose
    // value may be null.
    EXPECT_EQ(af::_mematte_engine_params(args).dump(), args.dump());
    Json extra = args;
    extra["warm_pass"] = true;
    EXPECT_THROW(af::_mematte_engine_params(extra), tsy::TypeError);
    Json missing = args;
    missing.erase("adaptive_trimap");
    EXPECT_THROW(af::_mematte_engine_params(missing), tsy::TypeError);
}

}  // namespace host_road_test
