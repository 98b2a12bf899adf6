// The service facade: its output settings, its process start-up, the track behind the
// dispatch, the matting calls reaching their runs and the calls beyond this back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "backend/base/jobs/progress.h"
#include "backend/bordergrow/edge_run.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace service_test {

namespace svc = tsy::service;
using svc::OutputConfig;
using tsy::Json;
using tsy::workline::JobType;

// Covers both directions of the settings mapping: the exact text of the defaults, reading partial
// mappings over those defaults, and refusing mappings of the wrong shape.
TEST(OutputConfigForm, RoundTripsThroughItsMapping) {
    // The comparison is on the dumped text, so it pins the order of the keys as well as their
    // values. Renaming, reordering or adding a field fails here.
    EXPECT_EQ(OutputConfig().to_dict().dump(),
              R"({"fg_enabled":true,"fg_format":"exr","matte_enabled":true,"matte_format":"exr",)"
              R"("comp_enabled":true,"comp_format":"png","processed_enabled":true,"processed_format":"exr"})");
    struct Case {
        Json mapping;
        OutputConfig expected;
    };
    // Each expected value names only the fields that leave their default. A format string is taken
    // as it comes: "PNG" keeps its capitals and "tif" is accepted. In the last case FG_FORMAT does
    // not count as fg_format, so fg_format stays "exr" and only processed_format changes.
    const Case cases[] = {
        {Json::object(), {}},
        {{{"comp_format", "exr"}}, {.comp_format = "exr"}},
        {{{"fg_format", "PNG"}, {"matte_enabled", false}}, {.fg_format = "PNG", .matte_enabled = false}},
        // Unknown keys, and field names in another case, are dropped without a word.
        {{{"FG_FORMAT", "png"}, {"extra", 1}, {"processed_format", "tif"}}, {.processed_format = "tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapping.dump());
        const OutputConfig got = OutputConfig::from_dict(c.mapping);
        EXPECT_EQ(got, c.expected);
        // Writing the result out and reading it back must give an equal object, which also holds
        // for values that came from defaults.
        EXPECT_EQ(OutputConfig::from_dict(got.to_dict()), got);
    }
    // The mapping is a separate copy: setting comp_enabled to true in it must leave the config it
    // came from at false.
    OutputConfig config{.comp_enabled = false};
    Json mapping = config.to_dict();
    mapping["comp_enabled"] = true;
    EXPECT_FALSE(config.comp_enabled);
    // Two kinds of bad input give the same TypeError: a value that is no mapping at all (null,
    // array, string), and a mapping whose known key holds the wrong type. Unlike an unknown key, a
    // known key with a bad value is not skipped.
    for (const Json& bad : {Json(nullptr), Json::array({1}), Json("x"), Json{{"fg_enabled", "yes"}}, Json{{"comp_format", 1}}})
        EXPECT_THROW(OutputConfig::from_dict(bad), tsy::TypeError) << bad.dump();
}

TEST(ServiceStartUp, SwitchesOnTheOpenExrCodec) {
    // The variable starts as "0" rather than unset, so the test shows that start-up overwrites a
    // value already in the environment and does not merely fill a gap.
    tsy::testing::ScopedEnv env{{"OPENCV_IO_ENABLE_OPENEXR", "0"}};
    svc::start_up();
    EXPECT_STREQ(std::getenv("OPENCV_IO_ENABLE_OPENEXR"), "1");
    EXPECT_TRUE(fs::is_directory(svc::BASE_DIR() / "backend"));
}

TEST(Facade, CallsBeyondThisBackEndSaySoAndTheMattingCallsReachTheirRuns) {
    svc::RuzevuzidService service;
    // Two calls must return the same queue; jobs submitted through one caller would otherwise be
    // unseen by another.
    EXPECT_EQ(service.workline(), service.workline());
    const tsy::shotmemo::ClipEntry clip;
    auto session = make_session({1});
    // The calls go through the PipelineCalls interface, so the test exercises the overrides that a
    // caller holding only that interface reaches.
    svc::PipelineCalls& calls = service;
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {[&] { calls.merge_layers(clip, nullptr, {1, 2}, "cleanup"); },
         "merge_layers: merging layers is not part of this back end"},
        {[&] { calls.run_dirarevovuz({}); }, "run_dirarevovuz: the DirarevoVuz keyer is not part of this back end"},
        {[&] { calls.run_dirarevovuz_first_pass({}); },
         "run_dirarevovuz_first_pass: the DirarevoVuz keyer is not part of this back end"},
        {[&] { calls.run_matte_review({}); }, "run_matte_review: matte review is not part of this back end"},
    };
    // The whole message is compared, and only NotImplementedError is caught, so an error of
    // another type escapes and fails the test. The depth check after each call shows that a
    // refused call leaves no inference session open.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const tsy::NotImplementedError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(service.inference_depth(), 0);
    }
    // The runs are built: each reaches its own checks, which refuse a clip without an
    // input, and the session its guard opened is closed again.
    const Case runs[] = {
        {[&] { calls.run_void_cleanup({.clip = &clip}); }, "Clip '' has no input asset for VOID"},
        {[&] { calls.run_per_object_vuro_vared({.clip = &clip, .session = &session}); },
         "Clip '' missing input asset"},
        {[&] { calls.run_mematte({.clip = &clip}); }, "Clip '' missing input asset for MEMatte"},
    };
    // The clip is default-constructed, which is why its name shows as '' in the expected messages.
    // These errors are RuzevuzidError, raised by the runs themselves, in contrast to the refusals
    // above.
    for (const Case& c : runs) {
        try {
            c.call();
            ADD_FAILURE() << "no error: " << c.text;
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_EQ(service.inference_depth(), 0);
    }
    EXPECT_THROW(calls.run_per_object_mematte({.clip = &clip, .session = &session}), tsy::Error);
    EXPECT_EQ(service.inference_depth(), 0);
    // A run without a clip is refused before anything else.
    EXPECT_THROW(calls.run_mematte({}), tsy::ValueError);
    EXPECT_THROW(calls.run_per_object_vuro_vared({}), tsy::ValueError);

    // The engine settings of a job, normalised, in the dispatch's order.
    const Json args = calls.mematte_run_arguments(Json{{"trimap_erode_px", 3}});
    // The keys are collected in iteration order, which is not alphabetical, so the mapping has to
    // keep insertion order. Only trimap_erode_px was passed in; the other four keys are filled in
    // by the call.
    std::vector<std::string> keys;
    for (const auto& [k, v] : args.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model_variant", "trimap_erode_px", "trimap_dilate_px",
                                              "max_internal_size", "adaptive_trimap"}));
    // A value given by the job survives the normalising: 3 goes in and 3 comes out.
    EXPECT_EQ(args["trimap_erode_px"], 3);
    const tsy::promptbench::Layer layer(1, "L", std::nullopt);
    // With nothing published for the clip, the smoothing reads as 0, dropping its flow is
    // harmless, and there are no folders to roll back.
    EXPECT_EQ(calls.published_smoothing(clip, layer), 0);
    calls.drop_smooth_flow(clip);
    EXPECT_FALSE(service._flow_ahead);
    EXPECT_TRUE(calls.rollback_folders().empty());
}

// Runs a whole edge job on three small alphas and watches the inference depth from inside the
// frame processing, where a session opened by the dispatch would show.
TEST(Facade, AnEdgeFixJobRunsThroughTheDispatchWithoutAnInferenceSession) {
    TempDir tmp;
    const auto clip = make_clip(tmp.path());
    const fs::path soft = tmp.path() / "review/layer_1/.review_fix";
    fs::create_directories(soft);
    // Three frames, 1001 to 1003, each a 4x4 alpha that is empty except for an opaque 2x2 square
    // in the middle, so every frame has an edge to work on.
    for (int n = 1001; n <= 1003; ++n) {
        cv::Mat a(4, 4, CV_8UC1, cv::Scalar(0));
        a(cv::Rect(1, 1, 2, 2)).setTo(255);
        cv::imwrite((soft / ("alpha." + std::to_string(n) + ".png")).string(), a);
    }
    auto session = make_session({1});
    svc::RuzevuzidService service;
    tsy::progress::ProgressContext ctx{{.clip_name = clip.name}};
    svc::JobParams params;
    params.values = Json{{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0.0}, {"soft_from", 4.0},
                         {"extend_px", 8}, {"rebuild_edge", 0.5}};
    std::vector<int> depths;
    // Installing a frame call returns the one it replaces. The replacement refers to local
    // variables of this test, so the earlier call is put back right after the job has run.
    const auto previous = tsy::bordergrow::detail::set_frame_call(
        [&](const cv::Mat& p, const cv::Mat& a, const tsy::bordergrow::EdgeExtendOptions& o) {
            // The depth is noted and the real processing still runs, so the job writes genuine
            // output for the checks below.
            depths.push_back(service.inference_depth());
            return tsy::bordergrow::process_edge_extend_frame(p, a, o);
        });
    const auto outcome = svc::run_pipeline_job(service, JobType::EDGE_EXTEND, clip, &session, params, &ctx);
    tsy::bordergrow::detail::set_frame_call(previous);
    EXPECT_EQ(outcome, svc::DispatchOutcome::RAN);
    // One entry per frame, each 0: the job processed all three frames and held no inference
    // session during any of them.
    EXPECT_EQ(depths, (std::vector<int>{0, 0, 0}));
    // The clip folder is new, so the first run lands in v001, with its parameters beside a frames
    // folder holding one file per input frame.
    const fs::path run = tmp.path() / "cleanup/edge_extend/layer_1/v001";
    EXPECT_TRUE(fs::exists(run / "params.json"));
    EXPECT_EQ(tree_of(run / "frames").size(), 3u);
    // The context was built with a clip name only; the pipeline name is filled in on the way
    // through the dispatch.
    EXPECT_EQ(ctx.pipeline_name, "Edge Fix");
}

// The dispatch's twelve keywords land on the track's options; everything else keeps the
// track's defaults of a fresh job.
TEST(Facade, TheDispatchKeywordsBecomeTheTracksOptions) {
    auto session = make_session({1});
    tsy::progress::ProgressContext ctx;
    // The paths need not exist, since only the conversion is tested and no track starts. The
    // direction carries a capital and a trailing space to show that the conversion passes it on
    // untouched.
    const svc::TrackSegmentationOptions given{.session = &session,
                                              .frames_dir = "/clip/frames",
                                              .masks_base_dir = "/clip/alpha/Hard",
                                              .total_frames = 120,
                                              .ctx = &ctx,
                                              .threshold = 0.25,
                                              .start_frame = 1001,
                                              .track_direction = "Forward ",
                                              .track_mode = "retrack",
                                              .two_pass_crop = false,
                                              .shared_memory = true,
                                              .frame_margin = true};
    const tsy::masktrack::TrackOptions o = svc::detail::track_options_of(given);
    EXPECT_EQ(o.session, &session);
    EXPECT_EQ(o.frames_dir, fs::path("/clip/frames"));
    EXPECT_EQ(o.masks_base_dir, fs::path("/clip/alpha/Hard"));
    EXPECT_EQ(o.total_frames, 120);
    EXPECT_EQ(o.ctx, &ctx);
    EXPECT_EQ(o.threshold, 0.25);
    EXPECT_EQ(o.start_frame, 1001);
    EXPECT_EQ(o.track_direction, "Forward ") << "the track normalises it itself";
    EXPECT_EQ(o.track_mode, "retrack");
    EXPECT_FALSE(o.two_pass_crop);
    EXPECT_TRUE(o.shared_memory);
    EXPECT_EQ(o.frame_margin, true);
    // The guard setting is compared with a default-constructed object instead of a literal, so a
    // changed default does not break this test.
    const tsy::masktrack::TrackOptions fresh{};
    EXPECT_EQ(o.vram_guard_enabled, fresh.vram_guard_enabled);
    EXPECT_EQ(o.vram_guard_min_free_gb, std::nullopt);
    EXPECT_EQ(o._vram_rollover_count, 0);
    EXPECT_TRUE(o._apply_corrections);
    EXPECT_TRUE(o._run_crop_retrack);
    // The flags are joined with "or", so a single one that is set fails the check.
    EXPECT_FALSE(o._carry_bounds || o._carry_streamed || o._carry_walks || o._only_anchors || o._job_streamed);
    EXPECT_EQ(o._job_out, nullptr);
}

// A queued track reaches the tracking library's call: its own argument checks answer.
TEST(Facade, ATrackJobRunsTheTrackingLibrarysTrack) {
    // Checked at compile time: the service has to inherit the tracking library's mixin.
    static_assert(std::is_base_of_v<tsy::masktrack::SegmentationMixin, svc::RuzevuzidService>);
    TempDir tmp;
    const auto clip = make_clip(tmp.path());
    auto session = make_session({1});
    svc::RuzevuzidService service;
    tsy::progress::ProgressContext ctx{{.clip_name = clip.name}};
    svc::JobParams params;
    // An unsupported direction makes the track refuse the job with an error whose wording
    // identifies the tracking library's check, so no server or model is needed.
    params.values = Json{{"track_direction", "sideways"}};
    try {
        svc::run_pipeline_job(service, JobType::SAM3_TRACK, clip, &session, params, &ctx);
        ADD_FAILURE() << "the direction was not checked";
    } catch (const tsy::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported SAM3 track direction: 'sideways'");
    }
    EXPECT_EQ(service.inference_depth(), 0) << "the track's residency guard closed its session";
    // A refused job leaves its parameters as submitted, with no flag added by the dispatch.
    EXPECT_EQ(params.values, (Json{{"track_direction", "sideways"}}));
}

}  // namespace service_test
}  // namespace svc_test

namespace svc_test {
namespace service_test {

// After start-up, removing a layer's outputs asks the queue's jobs: a track of that layer
// on that clip blocks the removal, a job on another layer or another clip does not.
TEST(StartUp, InstallsTheDeletionGateThatReadsJobFootprints) {
    tsy::service::start_up();
    tsy::testing::TempDir tmp("tsy-service-gate");
    tsy::testing::write_file(tmp / "alpha/Hard/layer_2/x.png", "x");
    // The plan is written by hand: one layer with id 2 and one path that it owns, under the folder
    // created above.
    tsy::deletion::DeletionPlan plan{
        .root = tmp.path(),
        .layers = {{.object_id = 2, .artifact_uid = ""}},
        .paths = {{.path = tmp / "alpha/Hard/layer_2", .container = "alpha/Hard", .cls = "layer", .owner_id = 2,
                   .proof = "test"}},
    };
    struct Case {
        const char* clip;
        Json layer_ids;
        bool blocks;
    };
    // The blocking case has to stay first. It expects x.png to be still on disk, and the file is
    // written once before the loop, not again for each case.
    const Case cases[] = {
        {"shot", Json::array({2}), true},
        {"shot", Json::array({3}), false},
        {"other", Json::array({2}), false},
    };
    for (const auto& c : cases) {
        auto job = tsy::workline::GPUJob::make(JobType::SAM3_TRACK, c.clip, {.params = {{"layer_ids", c.layer_ids}}});
        // The job is handed over directly, without a queue. The array holds a plain pointer, and
        // the shared pointer above keeps the job alive during the call.
        const tsy::workline::GPUJob* jobs[] = {job.get()};
        auto report = tsy::deletion::apply(plan, jobs, {.clip_name = "shot"});
        EXPECT_EQ(!report.blocked_by_job.empty(), c.blocks) << c.clip << " " << c.layer_ids.dump();
        if (c.blocks) {
            // The report names the kind of job that stands in the way, and a blocked removal must
            // leave the layer's file in place.
            EXPECT_NE(report.blocked_by_job.front().find("sam3_track job"), std::string::npos);
            EXPECT_TRUE(std::filesystem::exists(tmp / "alpha/Hard/layer_2/x.png"));
        }
    }
}

}  // namespace service_test
}  // namespace svc_test
