// The run's entry: its parameters and defaults, the hand-over to the run, the binding of a
// job's settings and the run's GPU refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/tests/test_support.h"

namespace entry_test {

using namespace holefill_test_support;
using tsy::Json;

// Replaces the service's run with a recorder, so a test sees exactly which values the entry hands
// over, with no pipeline work behind it. A test that does not call record_runs goes through the
// service's own run instead.
class Entry : public ServiceTest {
protected:
    tsy::shotmemo::ClipEntry clip{.name = "shot010", .root_path = "/projects/p/clips/shot010"};
    // Copies of what each run received, in call order. The pointers inside are copied as they
    // were, so a _claimed kept here must not be followed once the call has returned.
    std::vector<hf::VoidRunValues> handed;
    // Whether the run was handed a claimed list, and an empty one (it lives for the call).
    std::vector<bool> empty_list_handed;

    // Call this before run_void_cleanup. The recorder sits on the current service object, so a
    // test that puts a new Service in place loses it.
    void record_runs() {
        service->run = [this](const hf::VoidRunValues& v) {
            handed.push_back(v);
            // Emptiness has to be read here, while the call is still running; from the copy in
            // handed it could no longer be read afterwards.
            empty_list_handed.push_back(v._claimed != nullptr && v._claimed->empty());
            return fs::path("/done");
        };
    }
};

// The expected values are written out as literals, so changing a default in the library fails here
// and has to be repeated on purpose.
TEST(Frame, TheDefaultsAndPhaseWeightsAreTheLibrarysConstants) {
    namespace d = hf::detail;
    EXPECT_EQ(d::DEFAULT_FPS, 0);
    EXPECT_EQ(d::DEFAULT_DILATE_PX, 0);
    EXPECT_EQ(d::DEFAULT_SAMPLE_SIZE, "384x672");
    EXPECT_EQ(d::DEFAULT_STEPS, 10);
    EXPECT_EQ(d::DEFAULT_GUIDANCE, 1.0);
    EXPECT_EQ(d::DEFAULT_TEMPORAL, 85);
    EXPECT_EQ(d::DEFAULT_MAX_FRAMES, 197);
    EXPECT_EQ(d::DEFAULT_GPU_MODE, "model_cpu_offload_and_qfloat8");
    EXPECT_EQ(d::DEFAULT_CROP_PADDING, 0.15);
    EXPECT_EQ(d::DEFAULT_FEATHER_PX, 9);
    // The pass-two lead-in is the warp and the encode together.
    EXPECT_DOUBLE_EQ(d::COST_NOISE_WARP + d::COST_ENCODE, 1.92);
    EXPECT_EQ(std::string(hf::LOGGER_NAME), "backend.holefill");
}

TEST_F(Entry, OnlyTheRequiredValuesHandTheRunEveryDefault) {
    record_runs();
    tsy::progress::ProgressContext ctx;
    // Fields not named in the braces take the defaults of the options type, so this call shows
    // what a caller gets who gives only the clip, a context, the layer and the prompt.
    const fs::path result = service->run_void_cleanup({.clip = &clip, .ctx = &ctx, .layer_id = 3, .prompt = "grass"});
    EXPECT_EQ(result, "/done");
    // An ASSERT and not an EXPECT, because handed[0] below would be out of range if the run had
    // not been reached.
    ASSERT_EQ(handed.size(), 1u);
    const hf::VoidRunValues& v = handed[0];
    // Clip and context are compared by address: the run must work on the caller's own objects, not
    // on copies.
    EXPECT_EQ(v.clip, &clip);
    EXPECT_EQ(v.ctx, &ctx);
    EXPECT_EQ(v.session, nullptr);
    EXPECT_EQ(v.layer_id, 3);
    EXPECT_EQ(v.prompt, "grass");
    EXPECT_FALSE(v.source_layer_ids);
    EXPECT_EQ(v.dilate_px, 0);
    EXPECT_EQ(v.fps, 0);
    EXPECT_EQ(v.gpu_memory_mode, "model_cpu_offload_and_qfloat8");
    EXPECT_EQ(v.sample_size, "384x672");
    // DEFAULT_STEPS is 10, yet no step count is filled in at the hand-over. A run that receives
    // these values has to settle the number itself.
    EXPECT_FALSE(v.num_inference_steps);
    EXPECT_EQ(v.guidance_scale, 1.0);
    EXPECT_EQ(v.temporal_window_size, 85);
    EXPECT_EQ(v.max_video_length, 197);
    EXPECT_FALSE(v.seed);
    EXPECT_TRUE(v.crop_to_layer);
    EXPECT_FALSE(v.grow_edge_px);
    EXPECT_FALSE(v.fill_missing_masks);
    EXPECT_FALSE(v.dump_raw_levels);
    EXPECT_FALSE(v.enable_pass2);
    EXPECT_FALSE(v.pass2_min_frames);
    EXPECT_EQ(v.pass2_guidance_scale, 6.0);
    EXPECT_FALSE(v.pass2_num_inference_steps);
    // A new, empty claimed list of the guard's own.
    EXPECT_EQ(empty_list_handed, std::vector<bool>{true});
}

TEST_F(Entry, CropPaddingAndFeatherAreAcceptedAndChangeNothing) {
    record_runs();
    service->run_void_cleanup({.clip = &clip, .layer_id = 1, .prompt = "p"});
    // The two settings are far from their defaults of 0.15 and 9, so if either one reached the
    // handed values or altered another of them, the comparison below would fail.
    service->run_void_cleanup(
        {.clip = &clip, .layer_id = 1, .prompt = "p", .crop_padding_ratio = 0.9, .feather_px = 40});
    ASSERT_EQ(handed.size(), 2u);
    // The two hand-overs are the same apart from each call's own claimed list.
    auto same = [](hf::VoidRunValues a, hf::VoidRunValues b) {
        // Both arguments are taken by value, so clearing the pointers leaves the recorded values
        // alone. Without it the comparison would depend on the addresses of two lists that belong
        // to separate calls.
        a._claimed = b._claimed = nullptr;
        return a == b;
    };
    EXPECT_TRUE(same(handed[0], handed[1]));
}

// Each case must end in a TypeError with exactly the given text. Another kind of exception is not
// caught here and fails the test by itself.
TEST_F(Entry, AMalformedCallIsRefusedBeforeTheRunStarts) {
    record_runs();
    // Handed in by the last case and checked again at the end, to show that a refused call puts
    // nothing into the caller's list.
    std::vector<fs::path> callers_list;
    struct Case {
        const char* name;
        hf::RunVoidCleanupOptions options;
        const char* text;
    };
    // The order of the checks counts: with both the layer id and the prompt absent, the message
    // names only the layer id, so the prompt is looked at after it.
    const Case cases[] = {
        {"no clip", {.layer_id = 1, .prompt = "p"}, "run_void_cleanup() missing 1 required positional argument: 'clip'"},
        {"no layer id", {.clip = &clip, .prompt = "p"},
         "run_void_cleanup() missing 1 required keyword-only argument: 'layer_id'"},
        {"no prompt, the layer id named first", {.clip = &clip}, "run_void_cleanup() missing 1 required keyword-only argument: 'layer_id'"},
        {"no prompt", {.clip = &clip, .layer_id = 1}, "run_void_cleanup() missing 1 required keyword-only argument: 'prompt'"},
        {"a caller's claimed list", {.clip = &clip, .layer_id = 1, .prompt = "p", ._claimed = &callers_list},
         "run_void_cleanup() got multiple values for keyword argument '_claimed'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            service->run_void_cleanup(c.options);
            ADD_FAILURE() << "accepted";
        } catch (const tsy::TypeError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The recorder was never reached and no info line was logged, so the refusal comes before the
    // run has any visible effect.
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(callers_list.empty());
    EXPECT_TRUE(lines(tsy::logging::Level::info).empty());
}

TEST(Binder, AJobsSettingsReachTheirParametersConverted) {
    const tsy::shotmemo::ClipEntry clip{.name = "c"};
    // The values mix JSON kinds on purpose. Numbers arrive as text ("4" becomes 4, "1.5" becomes
    // 1.5), a float stands for a whole number (24.0 becomes 24), a whole number for a float (5
    // becomes 5.0), and flags come as 1 or as empty text.
    const Json settings = {{"dilate_px", "4"},          {"fps", 24.0},           {"gpu_memory_mode", "model_full_load"},
                           {"sample_size", "480x832"},  {"num_inference_steps", nullptr},
                           {"guidance_scale", "1.5"},   {"temporal_window_size", 45},
                           {"max_video_length", 101},   {"seed", 42},            {"grow_edge_px", 3},
                           {"fill_missing_masks", 1},   {"crop_to_layer", false}, {"dump_raw_levels", ""},
                           {"enable_pass2", true},      {"pass2_min_frames", 30}, {"pass2_guidance_scale", 5},
                           {"pass2_num_inference_steps", 8}};
    // Layer id, source layers and prompt are arguments of their own here and not settings, which
    // is why a layer_id among the settings counts as a second value in the next test.
    const auto o = hf::bind_run_void_cleanup(&clip, nullptr, nullptr, 7, {7, 9}, "remove the van", settings);
    EXPECT_EQ(o.clip, &clip);
    EXPECT_EQ(o.layer_id, 7);
    EXPECT_EQ(o.prompt, "remove the van");
    EXPECT_EQ(o.source_layer_ids, (std::vector<std::int64_t>{7, 9}));
    EXPECT_EQ(o.dilate_px, 4);
    EXPECT_EQ(o.fps, 24);
    EXPECT_EQ(o.gpu_memory_mode, "model_full_load");
    EXPECT_EQ(o.sample_size, "480x832");
    // A null setting is accepted and leaves the step count unset; it is not a conversion error.
    EXPECT_FALSE(o.num_inference_steps);
    EXPECT_EQ(o.guidance_scale, 1.5);
    EXPECT_EQ(o.temporal_window_size, 45);
    EXPECT_EQ(o.max_video_length, 101);
    EXPECT_EQ(o.seed, 42);
    EXPECT_EQ(o.grow_edge_px, 3);
    // Flags follow truthiness: 1 turns this one on, while the empty text given for dump_raw_levels
    // turns that one off.
    EXPECT_TRUE(o.fill_missing_masks);
    EXPECT_FALSE(o.crop_to_layer);
    EXPECT_FALSE(o.dump_raw_levels);
    EXPECT_TRUE(o.enable_pass2);
    EXPECT_EQ(o.pass2_min_frames, 30);
    EXPECT_EQ(o.pass2_guidance_scale, 5.0);
    EXPECT_EQ(o.pass2_num_inference_steps, 8);
    // The binder leaves this null, as it must: the entry refuses options that already carry a
    // claimed list.
    EXPECT_EQ(o._claimed, nullptr);

    // Settings the job does not carry keep their defaults; a job without a prompt carries
    // an empty one.
    const auto bare = hf::bind_run_void_cleanup(&clip, nullptr, nullptr, 1, {}, nullptr, Json::object());
    // The prompt was passed as null, and the binder turns that into empty text instead of failing.
    EXPECT_EQ(bare.prompt, "");
    EXPECT_EQ(bare.sample_size, "384x672");
    EXPECT_EQ(bare.fps, 0);
    EXPECT_EQ(bare.pass2_guidance_scale, 6.0);
}

// Two groups of refusals: a wrong name gives a TypeError with a fixed text, while a wrong value
// gives an error whose kind depends on what was wrong with the value.
TEST(Binder, NamesTheEntryDoesNotTakeAndUnreadableValuesAreRefused) {
    const tsy::shotmemo::ClipEntry clip{.name = "c"};
    struct Case {
        const char* name;
        Json settings;
        const char* text;
    };
    const Case cases[] = {
        {"an unknown keyword", {{"strength", 1}}, "run_void_cleanup() got an unexpected keyword argument 'strength'"},
        {"the guard's list", {{"_claimed", Json::array()}},
         "run_void_cleanup() got multiple values for keyword argument '_claimed'"},
        {"a layer id given twice", {{"layer_id", 2}}, "run_void_cleanup() got multiple values for keyword argument 'layer_id'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            hf::bind_run_void_cleanup(&clip, nullptr, nullptr, 1, {}, "p", c.settings);
            ADD_FAILURE() << "accepted";
        } catch (const tsy::TypeError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // A value that does not convert raises the conversion's own kind of error, naming it.
    struct Bad {
        const char* name;
        Json settings;
        // Says which of the two catch blocks below must be the one to fire; each block checks it,
        // so the right message under the wrong error type still fails.
        bool value_error;
    };
    // Text is a kind the binder can read as a number, as "4" shows above, so "wide" is a bad value
    // and gives a ValueError. A list can never be a number, so it gives a TypeError.
    for (const Bad& b : {Bad{"a word for a whole number", {{"dilate_px", "wide"}}, true},
                         Bad{"a list for a number", {{"guidance_scale", Json::array({1})}}, false}}) {
        SCOPED_TRACE(b.name);
        try {
            hf::bind_run_void_cleanup(&clip, nullptr, nullptr, 1, {}, "p", b.settings);
            ADD_FAILURE() << "accepted";
        } catch (const tsy::ValueError& e) {
            EXPECT_TRUE(b.value_error);
            // Only a part of the message is compared, enough to tie it to the setting's name and
            // the offending value.
            EXPECT_NE(std::string(e.what()).find("dilate_px cannot be read from 'wide'"), std::string::npos) << e.what();
        } catch (const tsy::TypeError& e) {
            EXPECT_FALSE(b.value_error);
            EXPECT_NE(std::string(e.what()).find("guidance_scale cannot be read from [1]"), std::string::npos) << e.what();
        }
    }
}

TEST_F(Entry, WithoutACardTheRunIsRefusedUnlessTheRemovalEngineRunsOnTheCpu) {
    gpu->cuda = false;
    struct Case {
        const char* name;
        bool cpu_engine;
    };
    for (const Case& c : {Case{"a factory without a cpu engine", false}, Case{"the cpu engine's factory", true}}) {
        SCOPED_TRACE(c.name);
        auto f = fakes.factories();
        // The one difference between the two cases. It decides whether the missing card stops the
        // call or the call goes on to look at the clip.
        f.void_wrapper_runs_on_cpu = c.cpu_engine;
        // Each case gets a fresh service with its own run, so the factories have to be set again
        // before the call.
        service = std::make_unique<Service>();
        service->set_client_factories(f);
        try {
            service->run_void_cleanup({.clip = &clip, .layer_id = 1, .prompt = "p"});
            ADD_FAILURE() << "the run was built";
        } catch (const tsy::GPURequiredError& e) {
            // Must fire only for the factory without a CPU engine; with one, this error would mean
            // that the flag was ignored.
            EXPECT_FALSE(c.cpu_engine);
            EXPECT_STREQ(e.what(), "VOID Cleanup needs a CUDA GPU, and this machine has none that Tessaly can use.");
        } catch (const tsy::RuzevuzidError& e) {
            // Past the refusal: the next check finds the clip has no input.
            EXPECT_TRUE(c.cpu_engine);
            EXPECT_STREQ(e.what(), "Clip 'shot010' has no input asset for VOID");
        }
        // The pipeline call's session is closed again.
        EXPECT_EQ(service->inference_depth(), 0);
    }
}

}  // namespace entry_test
