// The per-kind pipeline call: which method each job kind reaches, with which options.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/param_keys.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/base/jobs/progress.h"
#include "backend/service/runrouter.h"
#include "backend/service/tests/fixtures.h"
#include "backend/service/tests/recording_service.h"

namespace svc_test {
namespace job_calls_test {

using tsy::workline::JobType;
namespace pk = tsy::param_keys;

class JobCalls : public ::testing::Test {
protected:
    JobCalls() : clip(make_clip(tmp.path())), session(make_session({1, 2})) {}

    // Runs the call; the parameters must come out unchanged.
    void call(const svc::JobKindArg& kind, const Json& params, bool with_session = true) {
        const Json before = params;
        svc::detail::_run_pipeline_job_impl(service, kind, clip, with_session ? &session : nullptr, params, &ctx);
        EXPECT_EQ(params, before);
    }
    std::string frames_dir() const { return (tmp / "source/plate_1/frames").string(); }

    TempDir tmp;
    tsy::shotmemo::ClipEntry clip;
    tsy::promptbench::Promptbench session;
    tsy::progress::ProgressContext ctx;
    RecordingService service;
};

TEST_F(JobCalls, EachKindMakesItsOneCallWithTheDefaults) {
    struct Case {
        JobType kind;
        Json params;
        bool with_session;
        std::string op;
        Json args;
    };
    const Json vv_defaults = {{"clip", "shot"},         {"session", true},           {"ctx", true},
                              {"overlap", 8},           {"mask_preprocess", nullptr}, {"highlight_rolloff", nullptr},
                              {"selected_layer_ids", nullptr}, {"r_erode", 0},       {"r_dilate", 0},
                              {"matte_mode", "continue"}, {"adaptive_trimap", nullptr}, {"lower_to_fit", false},
                              {"memory_preflight", false}};
    const Json mematte_whole = {{"clip", "shot"},          {"ctx", true},
                                {"model_variant", "vitb"}, {"trimap_erode_px", 4},
                                {"trimap_dilate_px", 6},   {"max_internal_size", 1024},
                                {"mask_preprocess", nullptr}, {"highlight_rolloff", nullptr},
                                {"matte_mode", "continue"}, {"adaptive_trimap", nullptr}};
    const Case cases[] = {
        {JobType::SAM3_TRACK, Json::object(), true, "track_segmentation_layers",
         {{"session", true}, {"frames_dir", frames_dir()}, {"masks_base_dir", (tmp / "alpha/Hard").string()},
          {"total_frames", 3}, {"ctx", true}, {"threshold", 0.5}, {"start_frame", 1001},
          {"track_direction", "bidirectional"}, {"track_mode", "continue"}, {"two_pass_crop", true},
          {"shared_memory", true}, {"frame_margin", true}}},
        {JobType::VURO_VARED_ALPHA, {{"per_object", true}, {"_overlap", 8}}, true, "run_per_object_vuro_vared",
         vv_defaults},
        {JobType::VURO_VARED_ALPHA,
         {{"per_object", true}, {"_overlap", 8}, {pk::auto_enhance::FIRST_PASS_PARAM, pk::auto_enhance::KEYER},
          {pk::auto_enhance::HINT_TRUST_PARAM, "0.7"}},
         true, "run_dirarevovuz_first_pass",
         {{"clip", "shot"}, {"session", true}, {"ctx", true}, {"selected_layer_ids", nullptr},
          {"matte_mode", "continue"}, {"hint_quality", 0.7}, {"hint_mode", "all"}}},
        {JobType::MEMATTE_ALPHA, Json::object(), true, "run_mematte", mematte_whole},
        // Per object without a session runs for the whole clip instead of refusing.
        {JobType::MEMATTE_ALPHA, {{"per_object", true}}, false, "run_mematte", mematte_whole},
        {JobType::MEMATTE_ALPHA, {{"per_object", true}}, true, "run_per_object_mematte",
         {{"clip", "shot"}, {"session", true}, {"ctx", true}, {"model_variant", "vitb"}, {"trimap_erode_px", 4},
          {"trimap_dilate_px", 6}, {"max_internal_size", 1024}, {"mask_preprocess", nullptr},
          {"highlight_rolloff", nullptr}, {"selected_layer_ids", nullptr}, {"matte_mode", "continue"},
          {"adaptive_trimap", "from-run-args"}, {"trimap_keep_base", false}, {"trimap_local_margin", nullptr},
          {"follow_r", false}, {"temporal_smoothing", nullptr}, {"regenerate_only", nullptr}}},
        {JobType::VOID_CLEANUP, {{"layer_id", 4}}, true, "run_void_cleanup",
         {{"clip", "shot"}, {"ctx", true}, {"session", true}, {"layer_id", 4}, {"source_layer_ids", {4}},
          {"prompt", ""}}},
        {JobType::EDGE_EXTEND, {{"layer_id", 9}, {"edge_slice", "mid"}, {"soft_shift", 1}, {"soft_from", "0.5"}},
         false, "run_edge_extend",
         {{"clip", "shot"}, {"ctx", true}, {"session", false}, {"layer_id", 9}, {"extend_px", 0},
          {"plate_encoding", ""}, {"rebuild_edge", 0.0}, {"edge_shift", 0.0}, {"edge_slice", "mid"},
          {"rim_join", "crossfade"}, {"soft_shift", 1.0}, {"soft_from", 0.5}, {"despill", nullptr}}},
        {JobType::DIRAREVOVUZ, {{"layer_id", 2}}, true, "run_dirarevovuz",
         {{"clip", "shot"}, {"ctx", true}, {"session", true}, {"layer_id", 2},
          {"hint_mode", pk::dirarevovuz::HINT_DEFAULT}, {"hint_quality", pk::dirarevovuz::HINT_QUALITY_DEFAULT},
          {"despill_strength", pk::dirarevovuz::DESPILL_DEFAULT}, {"window", pk::dirarevovuz::WINDOW_AUTO}}},
        {JobType::MATTE_REVIEW, {{"layer_id", 2}}, true, "run_matte_review",
         {{"clip", "shot"}, {"ctx", true}, {"session", true}, {"layer_id", 2}, {"engine", "sam"},
          {"whole_shot", false}, {"t_first", nullptr}, {"t_last", nullptr}, {"matte_mode", "regenerate"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        service.calls.clear();
        call(c.kind, c.params, c.with_session);
        const auto ops = service.ops();
        ASSERT_EQ(std::count(ops.begin(), ops.end(), c.op), 1);
        EXPECT_EQ(service.args_of(c.op), c.args);
        for (const std::string& op : ops)  // the MEMatte settings are the only question asked besides
            EXPECT_TRUE(op == c.op || op == "mematte_run_arguments") << op;
    }
}

TEST_F(JobCalls, ParametersAreConvertedAsEachOptionTakesThem) {
    struct Case {
        svc::JobKindArg kind;
        Json params;
        bool with_session;
        std::string op;
        Json expected;  // members of the call's options
    };
    const Case cases[] = {
        // The frame count is counted when the job gives none, zero or less.
        {JobType::SAM3_TRACK, Json::object(), true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"total_frames", nullptr}}, true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"total_frames", 0}}, true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"total_frames", "0"}}, true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"total_frames", -5}}, true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"total_frames", 2}}, true, "track_segmentation_layers", {{"total_frames", 2}}},
        {JobType::SAM3_TRACK, {{"total_frames", "3"}}, true, "track_segmentation_layers", {{"total_frames", 3}}},
        {JobType::SAM3_TRACK, {{"threshold", " 0.25 "}, {"two_pass_crop", 0}, {"track_direction", 5}}, true,
         "track_segmentation_layers",
         {{"threshold", 0.25}, {"two_pass_crop", false}, {"track_direction", "5"}, {"shared_memory", true},
          {"frame_margin", true}}},
        {std::string("sam3_track"), {{"track_mode", "retrack"}}, true, "track_segmentation_layers",
         {{"track_mode", "retrack"}}},
        {JobType::VURO_VARED_ALPHA,
         {{"per_object", 1}, {"_overlap", "16"}, {"r_erode", "3"}, {"r_dilate", 2.9}, {"matte_mode", nullptr},
          {"adaptive_trimap", {{"on", true}}}, {"selected_layer_ids", {1, 2}}, {"mask_preprocess", "open"},
          {tsy::vuro_vared_sizes::LOWER_TO_FIT_PARAM, 1}, {pk::memory_preflight::PREFLIGHT_PARAM, ""}},
         true, "run_per_object_vuro_vared",
         {{"overlap", 16}, {"r_erode", 3}, {"r_dilate", 2}, {"matte_mode", "None"},
          {"adaptive_trimap", {{"on", true}}}, {"selected_layer_ids", {1, 2}}, {"mask_preprocess", "open"},
          {"lower_to_fit", true}, {"memory_preflight", false}}},
        {JobType::MEMATTE_ALPHA,
         {{"per_object", true}, {pk::trimap_marks::KEEP_BASE_OPTION, "yes"}, {pk::trimap_marks::LOCAL_MARGIN_OPTION, 5},
          {pk::follow_r::FOLLOW_PARAM, 0}, {pk::temporal_smoothing::PARAM, "3"}, {"_matte_regenerate_only", {7}},
          {"adaptive_trimap", "ignored per object"}, {"matte_mode", "regenerate"}},
         true, "run_per_object_mematte",
         {{"trimap_keep_base", true}, {"trimap_local_margin", 5}, {"follow_r", false}, {"temporal_smoothing", "3"},
          {"regenerate_only", {7}}, {"adaptive_trimap", "from-run-args"}, {"matte_mode", "regenerate"}}},
        {JobType::MEMATTE_ALPHA, {{"adaptive_trimap", "own"}}, true, "run_mematte", {{"adaptive_trimap", "own"}}},
        // Several layers with a session are merged first; without one the first id is the target.
        {JobType::VOID_CLEANUP,
         {{"layer_ids", {4, 4, 7}}, {"seed", nullptr}, {"feather_px", 3}, {"prompt", "cat"}, {"fps", 24}}, true,
         "run_void_cleanup",
         {{"layer_id", 42}, {"source_layer_ids", {4, 7}}, {"prompt", "cat"}, {"fps", 24}, {"seed", nullptr}}},
        {JobType::VOID_CLEANUP, {{"layer_ids", {4, 4, 7}}}, false, "run_void_cleanup",
         {{"layer_id", 4}, {"source_layer_ids", {4, 7}}}},
        {JobType::EDGE_EXTEND,
         {{"layer_ids", {9, 3}}, {"edge_slice", 2}, {"soft_shift", "1.5"}, {"soft_from", true}, {"extend_px", "2"},
          {"rebuild_edge", true}, {"despill", "green"}},
         true, "run_edge_extend",
         {{"layer_id", 9}, {"edge_slice", "2"}, {"soft_shift", 1.5}, {"soft_from", 1.0}, {"extend_px", 2},
          {"rebuild_edge", 1.0}, {"despill", "green"}}},
        // With no edge that moves, "colour" and "density" make the same frames: the slice
        // may be left out, and the run takes "colour".
        {JobType::EDGE_EXTEND, {{"layer_id", 9}, {"soft_shift", 0}, {"soft_from", 4}}, true, "run_edge_extend",
         {{"edge_slice", "colour"}, {"soft_shift", 0.0}, {"edge_shift", 0.0}}},
        {JobType::EDGE_EXTEND, {{"layer_id", 9}, {"edge_shift", "0"}, {"soft_shift", 2.5}, {"soft_from", 4}}, true,
         "run_edge_extend", {{"edge_slice", "colour"}, {"soft_shift", 2.5}}},
        {JobType::EDGE_EXTEND, {{"layer_id", 9}, {"edge_slice", "density"}, {"soft_shift", 0}, {"soft_from", 4}}, true,
         "run_edge_extend", {{"edge_slice", "density"}}},
        {JobType::DIRAREVOVUZ, {{"layer_id", "5"}, {"window", "3"}, {"hint_mode", 1}}, true, "run_dirarevovuz",
         {{"layer_id", 5}, {"window", 3}, {"hint_mode", "1"}}},
        {JobType::MATTE_REVIEW, {{"layer_id", 2}, {"engine", ""}, {"matte_mode", ""}, {"whole_shot", 1}, {"t_first", 4}},
         true, "run_matte_review",
         {{"engine", "sam"}, {"matte_mode", "regenerate"}, {"whole_shot", true}, {"t_first", 4}, {"t_last", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        service.calls.clear();
        call(c.kind, c.params, c.with_session);
        EXPECT_TRUE(has_members(service.args_of(c.op), c.expected));
    }
    // The copied object-removal settings are exactly those the job carried, in key order.
    service.calls.clear();
    call(JobType::VOID_CLEANUP, {{"layer_id", 1}, {"seed", 3}, {"dilate_px", 2}, {"unknown", 1}});
    Json copied = service.args_of("run_void_cleanup");
    for (const char* fixed : {"clip", "ctx", "session", "layer_id", "source_layer_ids", "prompt"}) copied.erase(fixed);
    EXPECT_EQ(copied, (Json{{"dilate_px", 2}, {"seed", 3}}));
    EXPECT_EQ(service.args_of("merge_layers"), nullptr);
}

TEST_F(JobCalls, RefusedJobsCallNoPipelineAndSayWhy) {
    struct Case {
        svc::JobKindArg kind;
        Json params;
        bool with_session;
        bool with_frames;
        std::string error;  // "Type: message"
    };
    const std::string vv_refusal =
        "RuzevuzidError: Vuro Vared runs per layer. This job carries no segmentation session, so there is nothing "
        "to matte -- select the layers to enhance in the Objects panel and run again.";
    auto not_wired = [](const std::string& v) {
        return "NotImplementedError: run_pipeline_job: job_type '" + v +
               "' not yet wired into the unified dispatch (still handled locally by the worker).";
    };
    const Case cases[] = {
        {std::string("no_such_kind"), {{"per_object", true}}, true, true,
         "ValueError: 'no_such_kind' is not a valid JobType"},
        {JobType::SAM3_TRACK, Json::object(), false, true, "ValueError: SAM3_TRACK requires a segmentation session"},
        {JobType::SAM3_TRACK, Json::object(), true, false, "ValueError: SAM3_TRACK requires a PNG model-frame sequence"},
        {JobType::SAM3_TRACK, {{"total_frames", "many"}}, true, true,
         "ValueError: 'many' is not a whole number"},
        // A count past the clip's three frames would size the track's frame lists.
        {JobType::SAM3_TRACK, {{"total_frames", 4}}, true, true,
         "RuzevuzidError: Clip 'shot': the job asks for total_frames 4, but the clip has 3 frame(s). Track within "
         "the clip's frames."},
        {JobType::SAM3_TRACK, {{"total_frames", 1e12}}, true, true,
         "RuzevuzidError: Clip 'shot': the job asks for total_frames 1000000000000, but the clip has 3 frame(s). "
         "Track within the clip's frames."},
        {JobType::VURO_VARED_ALPHA, {{"_overlap", 8}}, true, true, vv_refusal},
        {JobType::VURO_VARED_ALPHA, {{"per_object", true}, {"_overlap", 8}}, false, true, vv_refusal},
        // The widths are read before the refusal.
        {JobType::VURO_VARED_ALPHA, {{"r_erode", "x"}}, false, true,
         "ValueError: 'x' is not a whole number"},
        {JobType::VURO_VARED_ALPHA, {{"per_object", true}, {pk::temporal_smoothing::PARAM, 3}}, true, true,
         "KeyError: '_overlap'"},
        {JobType::VURO_VARED_ALPHA,
         {{"per_object", true}, {"_overlap", 8}, {pk::auto_enhance::FIRST_PASS_PARAM, pk::auto_enhance::KEYER}}, true,
         true, "KeyError: 'hint_quality'"},
        {JobType::VOID_CLEANUP, {{"layer_ids", Json::array()}, {"layer_id", nullptr}}, true, true,
         "ValueError: void_cleanup: missing layer_id"},
        {JobType::EDGE_EXTEND, Json::object(), true, true, "ValueError: Edge Fix: missing layer_id"},
        // A parameter that is missing, or a layer that is given but no number, is named
        // with what it takes.
        {JobType::EDGE_EXTEND, {{"layer_id", 1}, {"edge_slice", "a"}, {"soft_shift", 1}}, true, true,
         "ValueError: Edge Fix: the parameter soft_from is missing; it takes a number from 1 to 20, where the soft "
         "edge begins (4 is the usual)"},
        {JobType::EDGE_EXTEND, {{"layer_id", 1}, {"edge_slice", "colour"}}, true, true,
         "ValueError: Edge Fix: the parameter soft_shift is missing; it takes a number of pixels to move the soft "
         "edge by, 0 to leave it where it is"},
        {JobType::EDGE_EXTEND, {{"layer_id", 1}}, true, true,
         "ValueError: Edge Fix: the parameter edge_slice is missing; it takes \"colour\" or \"density\""},
        // The slice is asked for only where the two differ: an edge that moves.
        {JobType::EDGE_EXTEND, {{"layer_id", 1}, {"soft_shift", -1}, {"soft_from", 4}}, true, true,
         "ValueError: Edge Fix: the parameter edge_slice is missing; it takes \"colour\" or \"density\""},
        {JobType::EDGE_EXTEND, {{"layer_id", 1}, {"edge_shift", 2}, {"soft_shift", 0}, {"soft_from", 4}}, true, true,
         "ValueError: Edge Fix: the parameter edge_slice is missing; it takes \"colour\" or \"density\""},
        {JobType::EDGE_EXTEND, {{"layer_id", 1}, {"edge_shift", -0.5}, {"soft_shift", 3}, {"soft_from", 4}}, true, true,
         "ValueError: Edge Fix: the parameter edge_slice is missing; it takes \"colour\" or \"density\""},
        {JobType::VOID_CLEANUP, {{"layer_id", "one"}}, true, true,
         "ValueError: void_cleanup: layer_id 'one' is not a layer number; it takes the number of a layer, for "
         "example 1"},
        {JobType::VOID_CLEANUP, {{"layer_ids", {"one", "two"}}}, true, true,
         "ValueError: void_cleanup: layer_ids ['one', 'two'] names no layer; it takes a list of layer numbers, for "
         "example [1, 2]"},
        {JobType::DIRAREVOVUZ, Json::object(), true, true, "ValueError: DirarevoVuz: missing layer_id"},
        {JobType::MATTE_REVIEW, {{"layer_id", "x"}}, true, true,
         "ValueError: Review: layer_id 'x' is not a layer number; it takes the number of a layer, for example 1"},
        {JobType::MATTE_REVIEW, {{"layer_id", nullptr}}, true, true, "ValueError: Review: missing layer_id"},
        {JobType::VIDEO_EXTRACT, Json::object(), true, true, not_wired("video_extract")},
        {JobType::SEG_PREVIEW, Json::object(), true, true, not_wired("seg_preview")},
        {JobType::SEG_TRACK, Json::object(), true, true, not_wired("seg_track")},
        {std::string("export"), Json::object(), true, true, not_wired("export")},
        {JobType::PREPARE_ACCELERATION, Json::object(), true, true, not_wired("prepare_acceleration")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        service.calls.clear();
        tsy::shotmemo::ClipEntry framed = clip;
        if (!c.with_frames) framed.input_asset.reset();
        const Json before = c.params;
        try {
            svc::detail::_run_pipeline_job_impl(service, c.kind, framed, c.with_session ? &session : nullptr, c.params,
                                                &ctx);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(tsy::describe_exception(e), c.error);
        }
        EXPECT_TRUE(service.calls.empty()) << service.ops().front();
        EXPECT_EQ(c.params, before);
    }
    // A MEMatte setting missing from the run arguments is a missing key.
    service.run_args.erase("max_internal_size");
    EXPECT_THROW(call(JobType::MEMATTE_ALPHA, Json::object()), tsy::KeyError);
    EXPECT_EQ(service.ops(), std::vector<std::string>{"mematte_run_arguments"});
}

TEST_F(JobCalls, VuroVaredFlowIsStartedWhenSmoothingIsOnAndDroppedWhenTheRunFails) {
    struct Case {
        Json radius;  // absent when null
        bool run_fails;
        std::vector<std::string> ops;
    };
    const std::string run = "run_per_object_vuro_vared";
    const Case cases[] = {
        {nullptr, false, {run}},
        {0, true, {run}},
        {-2, true, {run}},
        {"3", false, {"start_smooth_flow", run}},
        {"3", true, {"start_smooth_flow", run, "drop_smooth_flow"}},
        {99, true, {"start_smooth_flow", run, "drop_smooth_flow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radius.dump() + (c.run_fails ? " failing" : ""));
        service.calls.clear();
        service.hooks[run] = [&] {
            if (c.run_fails) throw tsy::JobCancelledError("stopped");
        };
        Json params = {{"per_object", true}, {"_overlap", 8}, {"selected_layer_ids", {2}}};
        if (!c.radius.is_null()) params[std::string(pk::temporal_smoothing::PARAM)] = c.radius;
        if (c.run_fails) {
            EXPECT_THROW(call(JobType::VURO_VARED_ALPHA, params), tsy::JobCancelledError);
        } else {
            call(JobType::VURO_VARED_ALPHA, params);
        }
        EXPECT_EQ(service.ops(), c.ops);
        if (service.count("start_smooth_flow")) {  // the radius as the job stored it
            EXPECT_EQ(service.args_of("start_smooth_flow"),
                      (Json{{"clip", "shot"}, {"session", true}, {"selected", {2}}, {"radius", c.radius}}));
        }
    }
    // A failing start is raised as it is and drops nothing.
    service.calls.clear();
    service.hooks["start_smooth_flow"] = [] { throw tsy::EngineError("no flow"); };
    EXPECT_THROW(call(JobType::VURO_VARED_ALPHA, {{"per_object", true}, {"_overlap", 8}, {"temporal_smoothing", 2}}),
                 tsy::EngineError);
    EXPECT_EQ(service.ops(), std::vector<std::string>{"start_smooth_flow"});
}

TEST(CountFrames, CountsPictureNamesOfEveryEntry) {
    TempDir tmp;
    for (const char* name : {"a.PNG", "b.jpeg", "c.tif", "d.exr", "f.jpg.txt"}) write_file(tmp / ("f/" + std::string(name)), "x");
    fs::create_directories(tmp / "f/e.jpg");
    fs::create_directories(tmp / "empty");
    write_file(tmp / "file.png", "x");
    EXPECT_EQ(svc::detail::_count_frames((tmp / "f").string()), 4);
    EXPECT_EQ(svc::detail::_count_frames((tmp / "empty").string()), 0);
    EXPECT_EQ(svc::detail::_count_frames((tmp / "missing").string()), 0);
    EXPECT_EQ(svc::detail::_count_frames((tmp / "file.png").string()), 0);
}

}  // namespace job_calls_test
}  // namespace svc_test
