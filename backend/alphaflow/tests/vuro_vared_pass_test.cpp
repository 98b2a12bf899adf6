// The per-object Vuro Vared run against a scripted matting service: the memory preflight
// and what it changes, the pieces a hole reports, the announcement of the next request,
// stale and current layers after mask edits, and a hole whose closing step fails after
// its request failed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/mattes/track_record.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/run_request.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/memory_preflight.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/promptbench/session.h"

namespace vuro_vared_pass_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
namespace pb = tsy::promptbench;
namespace mp = tsy::memory_preflight;
using tsy::Json;
using tsy::logging::LogCapture;
using tsy::progress::ProgressContext;

// A matting service whose preflight answers and run behaviour a test gives.
class Scripted : public cl::testing::FakeMattingService {
public:
    // Answers are used in call order, one per preflight. Calls past the end of the list get an
    // empty object, which the run takes as an input that fits.
    std::vector<Json> preflight_answers;
    std::vector<Json> preflights;
    // When left empty, a run reports zero frames written and sends no pieces.
    std::function<Json(const Json&, const cl::RunCallbacks&)> on_run;
    std::vector<Json> runs;
    Json memory_preflight(std::int64_t w, std::int64_t h, std::int64_t t) override {
        const Json asked{{"width", w}, {"height", h}, {"total", t}};
        preflights.push_back(asked);
        record("memory_preflight", asked);
        // The question was already appended above, so this call's index is size minus one. With
        // one scripted answer the first call gets it and a second call gets the empty object. A
        // test that reuses the fixture must clear preflights to start again from the first answer.
        return preflights.size() <= preflight_answers.size() ? preflight_answers[preflights.size() - 1]
                                                             : Json::object();
    }
    // The request is stored before the script runs, so a script that throws still leaves its
    // request to be counted. The base class result is dropped; the call is there for what the fake
    // itself keeps.
    Json run(const Json& request, const std::optional<Json>& ahead, const cl::RunCallbacks& c) override {
        runs.push_back(request);
        FakeMattingService::run(request, ahead, c);
        return on_run ? on_run(request, c) : Json{{"frames_written", 0}};
    }
};

class Service : public af::MattingPipelinesMixin {};

// Position i is disk number 1001 + i, so plate_names(3) gives plate.1001.png to plate.1003.png.
// The expected names and disk numbers in the tests below rely on this offset.
std::vector<std::string> plate_names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("plate." + std::to_string(1001 + i) + ".png");
    return out;
}

// --- The memory preflight -------------------------------------------------------------

class Preflight : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"vv-preflight"};
    // Points the settings at the temporary folder, so a lowering setting on the machine that runs
    // the tests cannot decide a case. It is built from tmp and so must be declared after it.
    tsy::testing::ScopedEnv env{{"XDG_CONFIG_HOME", (tmp / "config").string()}};
    std::shared_ptr<Scripted> service_client = std::make_shared<Scripted>();
    Service service;
    ProgressContext ctx{{.clip_name = "shot_030"}};
    pb::Layer layer{3, "Hero", "#ff0000"};
    af::VuroVaredCandidate cand;
    af::VuroVaredAnalysis rec;
    af::VuroVaredCropPlan crop;
    const Json engine{{"overlap", 4}, {"seed", 1234}};
    // The layer names the consent question was put for, in order; an empty list means nobody was
    // asked.
    std::vector<std::string> asked;

    void SetUp() override {
        service.set_client_factories(
            {.matting_service = [c = service_client] { return c; }, .matting_service_runs_on_cpu = true});
        cand.layer = &layer;
        // Both hashes are taken from these same parameters, so a test can rebuild them with one
        // key added and compare.
        cand.hash_params = Json{{"scope", "layer"}, {"overlap", 4}, {"num_frames", 40}};
        cand.params_hash = af::_vuro_vared_params_hash(cand.hash_params);
        cand.settings_hash = af::_vuro_vared_settings_hash(cand.hash_params);
        // One entry is enough to tell whether the preflight dropped the record of the kept frames.
        cand.kept_frame_fps = Json{{"old.png", "1:2"}};
        rec.first = 2;
        rec.last = 31;
        // Both ends of a span count: 4 + 11 + 2 frames make the 17 planned, and the longest hole
        // is 11. The whole coverage from 2 to 31 is 30 frames. The questions below are checked
        // against 11 and 30.
        rec.spans = {{2, 5}, {10, 20}, {30, 31}};
        rec.planned = 17;
        // The box on the plate is 96x72; the model input it is letterboxed into is 1024x768.
        crop[2] = {.box = {0, 0, 95, 71}, .width = 1024, .height = 768};
        crop[3] = {.box = {4, 0, 99, 71}, .width = 1024, .height = 768};
    }
    void call() { service._preflight_vuro_vared_layer(&ctx, cand, rec, crop, engine); }
    // The answerer stands in for the user while the returned guard lives, so the caller has to
    // keep it in a variable. It notes the layer's name before it answers, which means a refusal is
    // counted as a question too.
    mp::LowerAnswerGuard consent(bool yes) {
        return mp::LowerAnswerGuard([this, yes](ProgressContext*, const std::string& name, const Json&) {
            asked.push_back(name);
            return yes;
        });
    }
    // An answer saying that the input does not fit. The size offered instead is the argument: a
    // width and height pair, or null or an empty array when there is none to offer.
    static Json short_of(const Json& fitted) {
        return Json{{"input", {1024, 768}}, {"fitted", fitted}, {"required", 9}, {"room", 4}, {"frames", 11}};
    }
    // The values SetUp gave. A preflight that ends the job must not leave the candidate or the
    // plan half changed.
    void expect_unchanged() {
        EXPECT_FALSE(cand.lowered);
        EXPECT_EQ(rec.spans.size(), 3u);
        EXPECT_EQ(rec.planned, 17);
        EXPECT_EQ(cand.kept_frame_fps.size(), 1u);
    }
};

// Kept frames are present on purpose: when the first answer is that the input fits, they must not
// cause a second question.
TEST_F(Preflight, AnInputThatFitsLoadsOnceAsksOnceAndChangesNothing) {
    auto guard = consent(true);
    rec.kept_disks = {1003, 1004};
    call();
    EXPECT_EQ(service_client->log()->count("matting.load"), 1u);
    EXPECT_EQ(service_client->log()->calls()[0].params["engine_name"], "vuro_vared");
    // The model input of the windows and the longest hole, not the box on the plate.
    EXPECT_EQ(service_client->preflights, (std::vector<Json>{{{"width", 1024}, {"height", 768}, {"total", 11}}}));
    EXPECT_TRUE(asked.empty());
    expect_unchanged();
}

// The first question is for the longest hole, 11 frames. With kept frames and no fit, a second one
// is asked before anyone is bothered with lowering.
TEST_F(Preflight, AContinuedLayerThatDoesNotFitIsAskedAgainForItsWholeCoverage) {
    auto guard = consent(true);
    rec.kept_disks = {1003};
    // The second answer decides: the whole coverage fits.
    service_client->preflight_answers = {short_of(Json::array({768, 576})), Json::object()};
    call();
    ASSERT_EQ(service_client->preflights.size(), 2u);
    // The total is first to last with both ends counted: 31 - 2 + 1 = 30.
    EXPECT_EQ(service_client->preflights[1]["total"], 30);
    EXPECT_TRUE(asked.empty());
    expect_unchanged();
}

TEST_F(Preflight, ALoweredLayerIsPlannedWholeUnderHashesThatSaySo) {
    auto guard = consent(true);
    service_client->preflight_answers = {short_of(Json::array({768, 576}))};
    call();
    EXPECT_EQ(service_client->preflights.size(), 1u) << "no kept frames: no second question";
    EXPECT_EQ(asked, std::vector<std::string>{"Hero"});
    EXPECT_TRUE(cand.lowered);
    // Lowering applies to the layer as a whole, so the three holes become one span from the first
    // to the last covered position and the plan grows from 17 to 30 frames. Frames made at the
    // full size are no longer counted as kept.
    EXPECT_EQ(rec.spans, (std::vector<af::Span>{{2, 31}}));
    EXPECT_EQ(rec.planned, 30);
    EXPECT_TRUE(rec.kept_disks.empty());
    EXPECT_TRUE(cand.kept_frame_fps.empty());
    EXPECT_EQ(cand.hash_params["lower_to_fit"], true);
    // The flag has to go into the parameters before hashing. Otherwise a lowered matte and a
    // full-size one would carry the same hashes and a later run could not tell them apart.
    Json expected = Json{{"scope", "layer"}, {"overlap", 4}, {"num_frames", 40}, {"lower_to_fit", true}};
    EXPECT_EQ(cand.params_hash, af::_vuro_vared_params_hash(expected));
    EXPECT_EQ(cand.settings_hash, af::_vuro_vared_settings_hash(expected));
}

TEST_F(Preflight, NoFittedSizeARefusalOrAServerFailureEndTheJobAndChangeNothing) {
    struct Case {
        std::string name;
        bool consent;
        Json answer;
        std::string load_failure;
        std::string cancelled_or_failed;  // "cancelled" or the failure's text
        // How often the consent question is put. It is 1 even when there is no fitted size, so a
        // yes alone does not carry the job on; it is 0 when the engine load fails, because no
        // preflight answer was received.
        std::size_t questions;
    };
    const Case cases[] = {
        {"no fitted size", true, short_of(nullptr), "", "cancelled", 1},
        {"empty fitted size", true, short_of(Json::array()), "", "cancelled", 1},
        {"refused", false, short_of(Json::array({768, 576})), "", "cancelled", 1},
        {"server failure", true, Json::object(), "out of ideas",
         "Soft matte memory preflight failed: out of ideas", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        // The scripted answer is picked by the number of questions so far, so without this clear
        // every row after the first would get the empty object and fit.
        service_client->preflights.clear();
        service_client->preflight_answers = {c.answer};
        service_client->failures.clear();
        if (!c.load_failure.empty()) service_client->failures["load"] = c.load_failure;
        // The guard ends with its row, so one row's answer does not reach the next.
        auto guard = consent(c.consent);
        // The two kinds of ending are kept apart by the text in the row: a cancelled row that
        // raised the general error instead would compare its message with the word cancelled and
        // fail.
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const tsy::JobCancelledError& e) {
            EXPECT_EQ(c.cancelled_or_failed, "cancelled");
            EXPECT_NE(std::string(e.what()).find("'shot_030'"), std::string::npos) << e.what();
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.cancelled_or_failed);
        }
        EXPECT_EQ(asked.size(), c.questions);
        expect_unchanged();
    }
}

// No guard is made here, so the stored setting is what answers. Left unset it counts as a refusal
// and the job is cancelled.
TEST_F(Preflight, WithoutAnAnswererTheSettingDecides) {
    service_client->preflight_answers = {short_of(Json::array({768, 576}))};
    EXPECT_THROW(call(), tsy::JobCancelledError) << "unset: no consent";
    expect_unchanged();
    tsy::app_paths::app_settings()->set_value(std::string(mp::LOWER_TO_FIT_SETTING), true);
    // Puts the script back to its first answer. Otherwise the second call would be told that the
    // input fits and nothing would be lowered.
    service_client->preflights.clear();
    call();
    EXPECT_TRUE(cand.lowered);
}

// --- Pieces of a hole -------------------------------------------------------------------

class Pieces : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"vv-pieces"};
    ProgressContext ctx{{.clip_name = "shot_030"}};
    pb::Layer layer{3, "Hero", "#ff0000"};
    af::VuroVaredRun run;
    af::VuroVaredCandidate cand;
    af::VuroVaredLayerWork work;
    // Not cleared between the rows of a table, so the check after the loop covers the marks of all
    // of them.
    std::vector<tsy::progress::RunFrameMark> frames_marked;

    void SetUp() override {
        run.ctx = &ctx;
        run.input_names = plate_names(20);
        cand.layer = &layer;
        cand.params_hash = "p";
        cand.settings_hash = "s";
        // Disk number 1001 lies outside the hole under test. It has to survive each piece, which
        // shows that new frames are added to the earlier ones and do not replace them.
        work = {.cand = &cand, .alpha_dir = tmp / "alpha", .done = {1001}};
        fs::create_directories(work.alpha_dir);
        ctx.on_run_frame = [this](const tsy::progress::RunFrameMark& m) { frames_marked.push_back(m); };
    }
    // The hole is positions 10 to 14 and its timeline indices are 110 to 114. An offset k in a
    // piece is therefore position 10 + k, disk number 1011 + k and timeline index 110 + k; offset
    // 2 is disk number 1013 and index 112.
    void piece(const Json& data) {
        af::detail::PassMarks marks(ctx, Json(3), Json::array({110, 111, 112, 113, 114}));
        run._on_piece(data, 10, 14, marks, work);
    }
    fs::path marker_file() const { return work.alpha_dir / std::string(af::detail::VURO_VARED_COMPLETE_MARKER); }
};

// Offsets count from the start of the hole and the valid ones are 0 to 4, so offset 4 is recorded
// as 1015 while 5 and -1 are dropped with one warning each. A piece that records no frame writes
// no marker.
TEST_F(Pieces, WrittenFramesAreRecordedByDiskNumberAndOnlyInsideTheHole) {
    struct Case {
        std::string name;
        Json data;
        std::set<std::int64_t> done;
        bool marker;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"two frames of the hole", Json{{"written", {0, 2}}}, {1001, 1011, 1013}, true, 0},
        {"before and past the hole", Json{{"written", {-1, 99}}}, {1001}, false, 2},
        // One past the last frame of the hole is outside it too; -1 never means the last.
        {"just outside both ends", Json{{"written", {-1, 5}}}, {1001}, false, 2},
        {"one inside, one outside", Json{{"written", {4, 5}}}, {1001, 1015}, true, 1},
        {"empty written", Json{{"written", Json::array()}}, {1001}, false, 0},
        {"no record", Json("written"), {1001}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work.done = {1001};
        // A marker left by an earlier row would make the existence check pass or fail for the
        // wrong reason.
        fs::remove(marker_file());
        LogCapture logs;
        piece(c.data);
        EXPECT_EQ(work.done, c.done);
        // Has to stop the test on a mismatch, because the marker is dereferenced next.
        ASSERT_EQ(fs::exists(marker_file()), c.marker);
        if (c.marker) {
            const auto marker = af::_vuro_vared_read_marker(work.alpha_dir);
            // The set is walked in ascending order, so the marker is expected to list its disk
            // numbers sorted, with the earlier 1001 in front.
            Json want = Json::array();
            for (auto d : c.done) want.push_back(d);
            EXPECT_EQ((*marker)["done"], want);
            // Frames are recorded while the layer is unfinished, so the state must stay at in
            // progress; a complete state here would vouch for holes not yet made.
            EXPECT_EQ((*marker)["state"], std::string(af::detail::VURO_VARED_IN_PROGRESS));
        }
        EXPECT_EQ(logs.messages("backend.alphaflow", tsy::logging::Level::warning).size(), c.warnings);
    }
    // Only the hole's own frames reached the timeline.
    for (const auto& m : frames_marked) EXPECT_TRUE(m.index >= 110 && m.index <= 114) << m.index;
}

TEST_F(Pieces, TheLoweredInputIsKeptAndARefusedMarkerWriteIsOnlyLogged) {
    LogCapture logs;
    piece(Json{{"lowered_to", {960, 540}}});
    EXPECT_EQ(work.fed["size"], Json::array({960, 540}));
    EXPECT_TRUE(logs.contains("Soft matte input lowered to (960, 540) to fit the card"));
    // An empty size is no size: the one reported before is kept.
    piece(Json{{"lowered_to", Json::array()}});
    EXPECT_EQ(work.fed["size"], Json::array({960, 540}));

    // The marker's name is taken by a folder: the write fails, the frames still count.
    fs::create_directories(marker_file() / "x");
    logs.clear();
    piece(Json{{"written", {1}}});
    piece(Json{{"written", {3}}});
    // Offsets 1 and 3 are disk numbers 1012 and 1014. They stay recorded in memory although
    // neither could be saved.
    EXPECT_EQ(work.done, (std::set<std::int64_t>{1001, 1012, 1014}));
    const auto warned = logs.messages("backend.alphaflow", tsy::logging::Level::warning);
    // One warning per piece: a failed write does not stop the next piece from trying again.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_NE(warned[0].find("could not record the frames done in " + work.alpha_dir.string()), std::string::npos)
        << warned[0];
}

TEST_F(Pieces, ProgressCountsTheLayersEarlierHoles) {
    run.bar = ctx.bar(100);
    run.bar->section(60);
    // 5 frames into the current hole on top of the 40 that the layer's earlier holes already
    // counted gives 45. Without the second number the bar would fall back at the start of each
    // hole.
    run._span_progress(5, 40);
    EXPECT_DOUBLE_EQ(run.bar->position(), 45.0);
}

// --- The announcement of the next request ------------------------------------------------

class Announce : public ::testing::Test {
protected:
    af::VuroVaredRun run;
    // The candidates on the next line keep pointers to these two layers, so the layers have to be
    // declared first.
    pb::Layer one{1, "One", "#ff0000"}, two{2, "Two", "#00ff00"};
    std::shared_ptr<af::VuroVaredCandidate> first = candidate(one), second = candidate(two);
    af::VuroVaredAnalysis rec;
    std::mutex m;
    std::condition_variable cv;
    // Shared with the thread that analyses the second layer, so let_go changes it under m.
    bool release = false;
    // What the second layer's analysis will return. Set it before calling ahead; empty stands for
    // a layer without any usable mask.
    std::optional<af::VuroVaredAnalysis> second_analysis;

    void SetUp() override {
        run.input_names = plate_names(20);
        run.in_asset = sm::ClipAsset("/plates", sm::ASSET_SEQUENCE);
        run.h_img = 72;
        run.w_img = 96;
        run.decode_params = Json{{"as_float32", true}};
        rec.mask_names.assign(20, std::nullopt);
        for (int i = 0; i < 20; ++i) rec.mask_names[i] = "m." + std::to_string(1001 + i) + ".png";
        // Three holes with indices 0 to 2. Asking for index 3 is asking past the last hole, which
        // is where the next layer comes in.
        rec.spans = {{1, 2}, {5, 5}, {9, 12}};
    }
    static std::shared_ptr<af::VuroVaredCandidate> candidate(const pb::Layer& l) {
        auto c = std::make_shared<af::VuroVaredCandidate>();
        c->layer = &l;
        c->alpha_dir = "/alpha/layer_" + std::to_string(l.object_id);
        c->mask_dir = "/masks/layer_" + std::to_string(l.object_id);
        c->mask_policy = "auto";
        return c;
    }
    using Ahead = af::VuroVaredLayersAhead;
    // Keeps the reader alive while run.layers points to it. It is declared after the mutex, the
    // condition variable and the flag that the analysis uses, so it is destroyed before them.
    std::optional<af::detail::LayersAheadScope<Ahead::Pair::first_type, Ahead::Pair::second_type>> scope;
    // A read-ahead whose first layer is handed out and whose second waits for `release`.
    void ahead() {
        // Answers at once for the first layer and blocks for the second until release is set, so a
        // test can look at the moment when the next layer is not ready yet. The stop check is
        // ignored, so a waiting analysis can only be freed through release.
        auto analyse = [this](const std::shared_ptr<af::VuroVaredCandidate>& c,
                              const af::StopCheck&) -> std::optional<af::VuroVaredAnalysis> {
            if (c == first) return rec;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this] { return release; });
            return second_analysis;
        };
        // Closes the reader of an earlier call before a new one is built, since one test calls
        // this twice.
        scope.reset();
        auto reader = Ahead::make({first, second}, analyse, 2);
        reader->start();
        scope.emplace(reader);
        (*scope)->next();
        run.layers = reader.get();
    }
    void TearDown() override {
        // Must come before the scope is closed: an analysis still waiting on the flag would not
        // end by itself.
        if (run.layers) let_go();
        scope.reset();
    }
    // Frees the second layer and then waits until the reader holds its result, so that an
    // announcement made right after does not depend on thread timing. It may be called again when
    // the layer is already ready, as TearDown does.
    void let_go() {
        {
            // The flag changes under the same mutex the waiting side checks it with; otherwise the
            // notification could fall between that check and the wait and be lost.
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(tsy::testing::eventually([&] { return run.layers->ready_next().has_value(); }))
            << "the next layer never became ready";
    }
    // The index is that of the hole to announce, so a caller working on hole 0 passes 1.
    std::optional<Json> announce(std::size_t hole) { return run._announce(0, *first, rec, std::nullopt, rec.spans, hole); }
    // Builds the expected request through the same functions as the run, so these tests check
    // which layer and span is chosen. What goes into a request is checked in the SpanRequest test.
    Json request_for(const af::VuroVaredCandidate& c, const af::VuroVaredAnalysis& r, af::Position lo, af::Position hi) {
        return af::_host_run_request(run._span_request(c, r, std::nullopt, lo, hi));
    }
};

TEST_F(Announce, EachHoleAnnouncesTheNextAndTheLastTheNextLayersFirstWhenReady) {
    second_analysis = rec;
    second_analysis->spans = {{7, 8}};
    ahead();
    // Index 1 is the span {5, 5}, a hole of a single frame, and index 2 is {9, 12}.
    EXPECT_EQ(announce(1), request_for(*first, rec, 5, 5));
    EXPECT_EQ(announce(2), request_for(*first, rec, 9, 12));
    // The next layer is still being read: nothing, at once.
    EXPECT_EQ(announce(3), std::nullopt);
    let_go();
    const auto next = announce(3);
    ASSERT_TRUE(next);
    // Only the first hole of the next layer is announced, under that layer's own masks and output
    // folder. Positions 7 and 8 are disk numbers 1008 and 1009.
    EXPECT_EQ(*next, request_for(*second, *second_analysis, 7, 8));
    EXPECT_EQ((*next)["out_dir"], "/alpha/layer_2");
    EXPECT_EQ((*next)["frames"], Json::array({"plate.1008.png", "plate.1009.png"}));
}

// Two ways of having nothing to send: no analysis at all, and an analysis whose spans are empty.
// In both the reader reports the layer as ready, so readiness alone must not be taken to mean that
// there is a request.
TEST_F(Announce, ANextLayerWithoutMasksOrHolesAnnouncesNothing) {
    for (const bool no_masks : {true, false}) {
        SCOPED_TRACE(no_masks ? "every mask empty" : "already covered");
        // Has to be false again before the next reader starts, or its second layer would not wait.
        release = false;
        second_analysis.reset();
        if (!no_masks) {
            second_analysis = rec;
            second_analysis->spans.clear();
        }
        ahead();
        let_go();
        EXPECT_EQ(announce(3), std::nullopt);
    }
}

TEST(SpanRequest, AHoleTakesItsFramesMasksAndWindowsAndLowerToFitOnlyWhenLowered) {
    af::VuroVaredRun run;
    run.input_names = plate_names(20);
    run.in_asset = sm::ClipAsset("/plates", sm::ASSET_SEQUENCE);
    run.h_img = 72;
    run.w_img = 96;
    run.mask_morph = Json{{"erode", 2}, {"dilate", 0}};
    af::VuroVaredCandidate cand;
    cand.mask_dir = "/masks";
    cand.alpha_dir = "/alpha";
    cand.mask_policy = "soft";
    af::VuroVaredAnalysis rec;
    // Position 11 gets neither a mask nor a window, so the request has a gap in its middle.
    rec.mask_names.assign(20, std::nullopt);
    rec.mask_names[10] = "m.1011.png";
    rec.mask_names[12] = "m.1013.png";
    af::VuroVaredCropPlan crop;
    crop[10] = {.box = {0, 0, 95, 71}, .width = 768, .height = 768};
    crop[12] = {.box = {0, 0, 95, 71}, .width = 768, .height = 768};

    Json r = af::_host_run_request(run._span_request(cand, rec, crop, 10, 12));
    EXPECT_EQ(r["frames"], Json::array({"plate.1011.png", "plate.1012.png", "plate.1013.png"}));
    // The gap is sent as null and not left out: frames, masks and windows are matched by index, so
    // a shorter list would shift the mask of 1013 onto 1012.
    EXPECT_EQ(r["masks"], Json::array({"m.1011.png", nullptr, "m.1013.png"}));
    ASSERT_EQ(r["crop_windows"].size(), 3u);
    EXPECT_TRUE(r["crop_windows"][1].is_null());
    EXPECT_FALSE(r["crop_windows"][0].is_null());
    EXPECT_EQ(r["mask_threshold"], nullptr);
    EXPECT_EQ(r["mask_policy"], "soft");
    EXPECT_EQ(r["mask_morph"], (Json{{"erode", 2}, {"dilate", 0}}));
    // Height comes first: 72 rows, then 96 columns.
    EXPECT_EQ(r["plate_size"], Json::array({72, 96}));
    // Both keys are left out when they do not apply, not sent as false or as an empty list.
    EXPECT_FALSE(r.contains("lower_to_fit"));
    EXPECT_FALSE(r.contains("kept_positions"));
    // Kept frames are named from the request's first frame, and only those inside it.
    rec.kept = {9, 11, 13};
    // Of positions 9, 11 and 13 only 11 lies within 10 to 12, and counted from the request's first
    // frame it is 11 - 10 = 1.
    EXPECT_EQ(af::_host_run_request(run._span_request(cand, rec, crop, 10, 12))["kept_positions"], Json::array({1}));
    rec.kept.clear();

    cand.lowered = true;
    // Without a plan the whole windows entry is null, meaning no cropping was planned. The empty
    // plan below is a different case: a list with one null for each of the three frames.
    r = af::_host_run_request(run._span_request(cand, rec, std::nullopt, 10, 12));
    EXPECT_TRUE(r["crop_windows"].is_null());
    EXPECT_EQ(r["lower_to_fit"], true);
    r = af::_host_run_request(run._span_request(cand, rec, af::VuroVaredCropPlan{}, 10, 12));
    EXPECT_EQ(r["crop_windows"], Json::array({nullptr, nullptr, nullptr}));
}

// --- Whole runs against the scripted service -------------------------------------------

constexpr int ROWS = 48, COLS = 64, FRAMES = 6;

class ScriptedRun : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"vv-run"};
    // The run reads settings and data folders from these, so both are moved into the temporary
    // folder.
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()}};
    fs::path root;
    sm::ClipEntry clip;
    pb::Promptbench session;
    std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
    Service service;
    ProgressContext ctx{{.clip_name = "shot_040"}};

    // Builds a tracked clip on disk: six plates and masks on the first four. The layer's coverage
    // is therefore 1001 to 1004, and the last two frames have no mask until a test adds one.
    void SetUp() override {
        root = tmp / "shot_040";
        fs::create_directories(root / "frames");
        fs::create_directories(masks());
        for (int i = 0; i < FRAMES; ++i) {
            cv::imwrite((root / "frames" / plate_names(FRAMES)[i]).string(), cv::Mat(ROWS, COLS, CV_8UC3, cv::Scalar(90)));
            if (i < 4) write_mask(i, 10);
        }
        clip.name = "shot_040";
        clip.root_path = root.string();
        clip.state = sm::Shotmemo::MASKED;
        clip.start_frame = 1001;
        clip.input_asset = sm::ClipAsset((root / "frames").string(), sm::ASSET_SEQUENCE);
        pb::PromptbenchFields fields;
        fields.layers.push_back(std::make_shared<pb::Layer>(1, "Hero", "#ff0000"));
        session = pb::Promptbench(std::move(fields));
        service.set_client_factories({.matting_service = [c = client] { return c; }, .matting_service_runs_on_cpu = true});
        // The host writes every frame it is sent and reports them as one piece.
        client->on_run = [](const Json& request, const cl::RunCallbacks& c) {
            Json written = Json::array();
            for (std::size_t i = 0; i < request["frames"].size(); ++i) {
                const std::string name = request["frames"][i].get<std::string>();
                // Takes the four characters after the first dot, so plate.1003.png gives 1003.
                // This only holds for the four-digit names made by plate_names.
                const std::string disk = name.substr(name.find('.') + 1, 4);
                // The file prefix is fixed to layer 1, so this script only fits runs in which
                // layer 1 is the one being sent.
                cv::imwrite((fs::path(request["out_dir"].get<std::string>()) / ("layer_1." + disk + ".png")).string(),
                            cv::Mat(ROWS, COLS, CV_16UC1, cv::Scalar(40000)));
                // Pieces name frames by their offset within the request, not by position or disk
                // number.
                written.push_back(i);
            }
            if (c.on_artifact) c.on_artifact(Json{{"written", written}});
            return Json{{"frames_written", written.size()}};
        };
    }
    fs::path masks() const { return tsy::layer_masks::sam_layer_mask_dir(root, 1); }
    // Draws a 20 by 20 square at the given column for position i. Writing a position again
    // replaces its file, which is how a test edits a mask.
    void write_mask(int i, int x) {
        cv::Mat m = cv::Mat::zeros(ROWS, COLS, CV_8UC1);
        cv::rectangle(m, cv::Rect(x, 10, 20, 20), cv::Scalar(255), cv::FILLED);
        cv::imwrite((masks() / ("layer_1." + std::to_string(1001 + i) + ".png")).string(), m);
    }
    // Continue is the default, so a test has to ask for regenerate when it wants a fresh start.
    af::VuroVaredRunOptions options(const std::string& mode = "continue") {
        return {.ctx = &ctx, .overlap = 0, .matte_mode = mode};
    }
    // Needs at least one recorded run; calling it before any is undefined, so the tests assert the
    // number of runs first.
    std::vector<std::string> last_frames() const {
        std::vector<std::string> out;
        for (const Json& f : client->runs.back()["frames"]) out.push_back(f.get<std::string>());
        return out;
    }
};

TEST_F(ScriptedRun, AnEditedMaskMakesTheLayerStaleAnAddedOneOnlyAddsItsFrame) {
    // The return value counts layers, not frames: four frames are sent here and the result is 1.
    ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, options("regenerate")), 1);
    ASSERT_EQ(client->runs.size(), 1u);
    EXPECT_EQ(last_frames().size(), 4u);

    // A mask edited later (another size and time): the whole coverage is made again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Position 2 is disk number 1003, the same file that the larger rectangle is written over just
    // below, so a single mask counts as edited.
    write_mask(2, 30);
    cv::Mat bigger = cv::Mat::zeros(ROWS, COLS, CV_8UC1);
    cv::rectangle(bigger, cv::Rect(5, 5, 40, 30), cv::Scalar(255), cv::FILLED);
    cv::imwrite((masks() / "layer_1.1003.png").string(), bigger);
    LogCapture logs;
    ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 1);
    ASSERT_EQ(client->runs.size(), 2u);
    // One edited mask out of four still sends all four frames: the matte of a frame depends on its
    // neighbours, so a stale layer is not patched frame by frame.
    EXPECT_EQ(last_frames(), std::vector<std::string>(plate_names(4)));
    EXPECT_TRUE(logs.contains("Object 1 (Hero): 1 mask(s) edited, 0 added since the alpha was made"));
    // The stale layer started the engine load at once.
    EXPECT_EQ(client->log()->count("matting.loading_ahead.start"), 1u);

    // A mask added on frame 4 only: the layer is not stale, only frame 4 is written (the
    // frames before it go along as its context and are kept).
    write_mask(4, 12);
    logs.clear();
    ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 1);
    ASSERT_EQ(client->runs.size(), 3u);
    EXPECT_EQ(last_frames(), std::vector<std::string>(plate_names(5)));
    // The request holds five frames and the first four are marked as kept, which leaves position 4
    // as the only one to be made.
    EXPECT_EQ(client->runs.back()["kept_positions"], Json::array({0, 1, 2, 3}));
    EXPECT_TRUE(logs.contains("Object 1 (Hero): 0 mask(s) edited, 1 added since the alpha was made"));
    // The log runs over the whole test, so a count still at 1 means that this third run started no
    // early load.
    EXPECT_EQ(client->log()->count("matting.loading_ahead.start"), 1u);
}

// An in-progress marker whose frames done do not read as frame numbers (a hand edit, a
// marker another host wrote) vouches for no frame: the run makes them all again and says
// which file it could not read, instead of failing on the bookkeeping.
TEST_F(ScriptedRun, AProgressMarkerWhoseFramesDoNotReadTrustsNone) {
    // A finished run provides a real marker, which the rows below then alter in two fields only.
    ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, options("regenerate")), 1);
    fs::path marker_file;
    for (const auto& entry : fs::recursive_directory_iterator(root / "alpha"))
        if (entry.path().filename() == std::string(af::detail::VURO_VARED_COMPLETE_MARKER)) marker_file = entry.path();
    ASSERT_FALSE(marker_file.empty());
    const Json completed = tsy::json::loads(tsy::testing::read_file(marker_file));
    // In the middle row 1001 does read as a frame number, yet it is not trusted either: one bad
    // entry discards the whole list, and all four frames are sent again.
    for (const Json& done : {Json::array({"x"}), Json::array({1001, "x"}), Json::array({Json(nullptr)})}) {
        SCOPED_TRACE(tsy::json::dumps(done));
        Json marker = completed;
        marker["state"] = std::string(af::detail::VURO_VARED_IN_PROGRESS);
        marker["done"] = done;
        // Each pass of the loop ends with a run that may rewrite the marker, so the altered one is
        // put in place anew for every row.
        tsy::testing::write_file(marker_file, tsy::json::dumps(marker));
        LogCapture logs;
        const std::size_t before = client->runs.size();
        ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 1);
        ASSERT_EQ(client->runs.size(), before + 1);
        EXPECT_EQ(last_frames(), std::vector<std::string>(plate_names(4)));
        EXPECT_TRUE(logs.contains(marker_file.string())) << "the warning names the marker";
    }
}

TEST_F(ScriptedRun, AFailingCloseAfterAFailedRequestLeavesTheRequestsFailure) {
    client->on_run = [](const Json&, const cl::RunCallbacks& c) -> Json {
        // A window and one written frame are reported before the throw, so the request fails
        // halfway with a window still open on the timeline.
        if (c.on_artifact) {
            c.on_artifact(Json{{"window", {0, 3}}});
            c.on_artifact(Json{{"written", {0}}});
        }
        throw tsy::ServerError("the host went away");
    };
    // The run closes a window by sending a mark whose first is -1. Throwing on that mark alone
    // lets the opening mark for 0 to 3 through and makes just the closing step fail.
    ctx.on_track_window = [](const tsy::progress::TrackWindowMark& m) {
        if (m.first == -1) throw std::runtime_error("timeline gone");
    };
    LogCapture logs;
    try {
        service.run_per_object_vuro_vared(clip, &session, options());
        ADD_FAILURE() << "no failure";
    } catch (const tsy::RuzevuzidError& e) {
        // The caller must see why the request failed. If the closing step's exception replaced it,
        // the user would read about the timeline and not about the host.
        EXPECT_EQ(std::string(e.what()), "Vuro Vared failed for 'shot_040': the host went away");
    }
    // The second failure is not lost, it goes to the log.
    EXPECT_TRUE(logs.contains("timeline gone"));
    // The one frame written before the failure does not earn the clip an asset.
    EXPECT_FALSE(clip.vuro_vared_asset);

    // Without a request failure the closing step's own failure is what leaves the run.
    client->on_run = [](const Json&, const cl::RunCallbacks& c) {
        if (c.on_artifact) c.on_artifact(Json{{"window", {0, 3}}});
        return Json{{"frames_written", 0}};
    };
    EXPECT_THROW(service.run_per_object_vuro_vared(clip, &session, options()), std::runtime_error);
}

// A run answers for every layer it was asked for: one that made no matte for any of them
// fails naming each and why, one that made some warns of the others, and ids naming no
// layer are refused before anything is read.
TEST_F(ScriptedRun, LayersWithoutMasksAreNamedAndARunThatMadeNothingFails) {
    pb::PromptbenchFields fields;
    fields.layers.push_back(std::make_shared<pb::Layer>(1, "Hero", "#ff0000"));
    fields.layers.push_back(std::make_shared<pb::Layer>(2, "Late", "#00ff00"));   // added after the track
    fields.layers.push_back(std::make_shared<pb::Layer>(3, "Blank", "#0000ff"));  // its prompt found nothing
    fields.layers.push_back(std::make_shared<pb::Layer>(4, "Gone", "#ffff00"));   // tracked, found on no frame
    session = pb::Promptbench(std::move(fields));
    // A track that walked every frame and found the object on none leaves a record, no mask.
    tsy::track_record::record_walked(tsy::layer_masks::sam_layer_mask_dir(root, 4), {},
                                     {.start_frame = 1001, .empty = {{4, {0, 1, 2, 3, 4, 5}}}});
    // This layer has a file for every frame and all of them are black, unlike layer 2, which has
    // no mask folder at all. The two have to be reported with different reasons.
    const fs::path blank = tsy::layer_masks::sam_layer_mask_dir(root, 3);
    fs::create_directories(blank);
    for (int i = 0; i < FRAMES; ++i)
        cv::imwrite((blank / ("layer_3." + std::to_string(1001 + i) + ".png")).string(), cv::Mat::zeros(ROWS, COLS, CV_8UC1));
    std::vector<std::string> warnings;
    ctx.on_warning = [&](const std::string& w) { warnings.push_back(w); };
    const std::string track = " Track them with a prompt that finds the object, then run again.";
    struct Case {
        const char* name;
        // Left empty, the selection stands for every layer of the session.
        std::optional<Json> selection;
        std::string failure;  // empty: the run completes
        std::vector<std::string> warned;
    };
    const std::vector<Case> cases = {
        {"a layer never tracked", Json::array({2}),
         "Vuro Vared: nothing to matte in the layers asked for: 'Late' (layer 2): never tracked." + track, {}},
        {"a layer whose every mask is empty", Json::array({3}),
         "Vuro Vared: nothing to matte in the layers asked for: 'Blank' (layer 3): every mask is empty." + track, {}},
        {"a layer tracked that found nothing", Json::array({4}),
         "Vuro Vared: nothing to matte in the layers asked for: 'Gone' (layer 4): tracked, the object was found on no "
         "frame." + track, {}},
        {"an id naming no layer", Json::array({1, 99}), "Layer 99 not found in the session.", {}},
        {"every layer", std::nullopt, "",
         {"Hero: 4 of 6 frames -- masks cover 1001-1004, the rest of the range has none",
          "Vuro Vared: no matte for 'Late' (layer 2): never tracked; 'Blank' (layer 3): every mask is empty; 'Gone' "
          "(layer 4): tracked, the object was found on no frame." + track}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings.clear();
        // Cleared so that the count at the end of the row is this row's alone.
        client->runs.clear();
        auto o = options("regenerate");
        o.selected_layer_ids = c.selection;
        std::string failure;
        try {
            // The result counts the layers that were asked for, so it is 4 although only Hero got
            // a matte. Rows that expect a failure throw before this comparison is made.
            EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, o), 4);
        } catch (const tsy::RuzevuzidError& e) {
            failure = e.what();
        }
        // A row that should complete expects the empty text, so an unexpected failure shows up
        // here with its message.
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(warnings, c.warned);
        // In the row with ids 1 and 99 Hero could have been made, but the unknown id refuses the
        // request as a whole and nothing is sent.
        EXPECT_EQ(client->runs.size(), c.failure.empty() ? 1u : 0u) << "only Hero's frames are sent";
    }
}

TEST_F(ScriptedRun, RefusalsBeforeTheHostIsAskedAndTheStateWarning) {
    // Every layer hidden: a warning and 0, and no folder is made.
    std::vector<std::string> warnings;
    ctx.on_warning = [&](const std::string& w) { warnings.push_back(w); };
    // Hidden only for this first check and shown again below, since the refusals need a layer that
    // would otherwise be processed.
    session.layers[0]->visible = false;
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 0);
    EXPECT_EQ(warnings, std::vector<std::string>{"No visible layers to process"});
    EXPECT_FALSE(fs::exists(root / tsy::shotdirs::alpha_subdir("vuro_vared")));
    session.layers[0]->visible = true;
    struct Case {
        std::string name;
        // Gets a copy of the clip, so changes to its fields end with the row. A change on disk
        // does not and has to be undone after the row.
        std::function<void(sm::ClipEntry&, pb::Promptbench&)> change;
        std::string text;
    };
    const std::string own_masks = (root / "alpha" / "Hard").string();
    const Case cases[] = {
        {"no input", [](sm::ClipEntry& c, pb::Promptbench&) { c.input_asset.reset(); },
         "Clip 'shot_040' missing input asset"},
        {"a movie", [](sm::ClipEntry& c, pb::Promptbench&) { c.input_asset->asset_type = sm::ASSET_VIDEO; },
         "Per-object Vuro Vared requires an extracted image sequence"},
        {"no tracked masks", [this](sm::ClipEntry&, pb::Promptbench&) { fs::rename(masks(), root / "elsewhere"); },
         "Vuro Vared: no non-empty masks found under " + own_masks +
             " - nothing to matte. Track the layers first, or check that the masks are on the storage this "
             "machine reads."},
        {"no frames in range",
         [](sm::ClipEntry& c, pb::Promptbench&) { c.in_out_range = sm::InOutRange{.in_point = 40, .out_point = 50}; },
         "Clip 'shot_040' has no input frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied anew for each row, so that only one thing is wrong at a time and the message can
        // be compared exactly.
        sm::ClipEntry changed = clip;
        c.change(changed, session);
        try {
            service.run_per_object_vuro_vared(changed, &session, options());
            ADD_FAILURE() << "no failure";
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_FALSE(changed.vuro_vared_asset);
        // Puts the masks back after the row that moved them away; without this the next row would
        // fail for missing masks and not for its range.
        if (fs::exists(root / "elsewhere")) fs::rename(root / "elsewhere", masks());
    }
    // Checked once after the loop and so for all the rows together: a refusal must come before the
    // costly engine load, not only before the first request.
    EXPECT_TRUE(client->runs.empty());
    EXPECT_FALSE(client->log()->has("matting.load"));


    // A clip whose state refuses READY still gets its asset; the refusal is a warning.
    warnings.clear();
    clip.state = sm::Shotmemo::EXTRACTING;
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 1);
    // Stops the test here if there is no asset, because its path is read next.
    ASSERT_TRUE(clip.vuro_vared_asset);
    EXPECT_EQ(clip.vuro_vared_asset->path, (root / tsy::shotdirs::alpha_layer_subdir("vuro_vared", 1)).string());
    EXPECT_EQ(clip.state, sm::Shotmemo::EXTRACTING);
    // The first warning is due to the masks covering only four of the six frames, so the refused
    // state change is the second.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "State transition after the soft edge: Clip 'shot_040': invalid state transition "
                           "EXTRACTING -> READY");
}

}  // namespace vuro_vared_pass_test
