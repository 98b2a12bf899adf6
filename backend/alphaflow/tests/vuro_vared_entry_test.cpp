/*
 * Checks how arguments given by position or by name are bound into one call record, how that
 * record becomes run options, and how a failing run leaves the service. Each test builds its own
 * set of objects and compares the bound pointers or the error text against them. Values stay raw
 * JSON through binding and take their types in the options step: lower_to_fit given as 1 is still
 * 1 in the call, then true in the options. The last test goes one step further and starts a run
 * that must fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/alphaflow/vuro_vared/vuro_vared_entry.h"
#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/promptbench/session.h"
#include "backend/shotmemo/clip_entry.h"

namespace vuro_vared_entry_test {

namespace af = tsy::alphaflow;
using tsy::Json;
using af::VuroVaredArg;
using af::VuroVaredNamedArgs;

class Service : public af::MattingPipelinesMixin {};

// One full set of objects for a call. `session` points at the `bench` member beside it, so a
// copied Objects would still point into the one it was copied from; the tests build theirs in
// place.
struct Objects {
    Service service;
    tsy::shotmemo::ClipEntry clip{.name = "shot_010"};
    tsy::promptbench::Promptbench bench;
    tsy::promptbench::Promptbench* session = &bench;
    tsy::progress::ProgressContext ctx{tsy::progress::ContextFields{.clip_name = "shot_010"}};
    // Returns the mixin pointer rather than a Service pointer, so the argument list and the bound
    // `service` are compared as one pointer type.
    af::MattingPipelinesMixin* self() { return &service; }
};

// The ten values after the objects, in order, as JSON.
std::vector<Json> values_of(const af::VuroVaredCall& c) {
    // The order here must match the parameter names from the fourth on, because the tests pair
    // value i with names[i + 3].
    return {c.overlap,  c.mask_preprocess, c.highlight_rolloff, c.selected_layer_ids, c.r_erode,
            c.r_dilate, c.matte_mode,      c.adaptive_trimap,   c.lower_to_fit,       c.memory_preflight};
}

TEST(VuroVaredEntry, DefaultsFillWhatIsNotGivenAndGivenValuesReachTheRunUnchanged) {
    Objects o;
    const Json dflt_overlap = tsy::vuro_vared_sizes::DEFAULT_OVERLAP;
    // Position i is the value expected when parameter i + 3 is left out, so r_erode and r_dilate
    // are 0 at positions 4 and 5 and matte_mode follows at 6.
    const std::vector<Json> defaults{dflt_overlap, nullptr, nullptr, nullptr, 0, 0, "continue", nullptr, false, false};
    // Each value differs from its default, so a parameter that was dropped or put in the wrong
    // place shows up in the comparison.
    const std::vector<Json> given{7,  Json{{"fill_holes", true}}, Json{{"knee", 0.8}}, Json::array({2, 5}), 3,
                                  -2, "regenerate",               Json{{"band", 4}},   true,               true};
    std::vector<VuroVaredArg> all14{o.self(), &o.clip, o.session, &o.ctx};
    for (const Json& v : given) all14.emplace_back(v);
    // Thirteen names, since the service can be given by position but has no name of its own.
    VuroVaredNamedArgs all13{{"clip", &o.clip}, {"session", o.session}, {"ctx", &o.ctx}};
    const auto& names = af::vuro_vared_parameter_names();
    // The first three names are clip, session and ctx, already in the list, so the ten values
    // start at names[3], which is overlap.
    for (std::size_t i = 0; i < given.size(); ++i) all13.emplace_back(names[i + 3], given[i]);

    struct Case {
        const char* name;
        std::vector<VuroVaredArg> positional;
        VuroVaredNamedArgs named;
        bool with_ctx;
        std::vector<Json> expect;
    };
    // An explicit none must stay none: position 4 is r_erode, whose default is 0, so filling in
    // the default here would hide what the caller gave.
    std::vector<Json> r_erode_none = defaults;
    r_erode_none[4] = nullptr;
    std::vector<Json> lower_as_one = defaults;
    lower_as_one[8] = 1;
    const Case cases[] = {
        {"service, clip and session only", {o.self(), &o.clip, o.session}, {}, false, defaults},
        {"all fourteen by position", all14, {}, true, given},
        {"the service by position, the thirteen by name", {o.self()}, all13, true, given},
        {"the names in another order", {o.self()},
         {{"memory_preflight", true}, {"session", o.session}, {"overlap", 7}, {"clip", &o.clip}}, false,
         [&] {
             // Starts from the defaults and changes the two values this case names: position 0 is
             // overlap, position 9 is memory_preflight.
             auto v = defaults;
             v[0] = 7;
             v[9] = true;
             return v;
         }()},
        {"r_erode given as none", {o.self(), &o.clip, o.session}, {{"r_erode", Json(nullptr)}}, false, r_erode_none},
        {"lower_to_fit given as 1", {o.self(), &o.clip, o.session}, {{"lower_to_fit", 1}}, false, lower_as_one},
        {"ctx given as none", {o.self(), &o.clip, o.session, Json(nullptr)}, {}, false, defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const af::VuroVaredCall call = af::bind_run_per_object_vuro_vared(c.positional, c.named);
        EXPECT_EQ(call.service, o.self());
        EXPECT_EQ(call.clip, &o.clip);
        EXPECT_EQ(call.session, o.session);
        // A ctx that is left out and one given as JSON none both end as a null pointer.
        EXPECT_EQ(call.ctx, c.with_ctx ? &o.ctx : nullptr);
        const std::vector<Json> got = values_of(call);
        // A fatal check, because the loop below indexes both lists with the same i.
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.expect[i]) << names[i + 3];
            // 1 is not true and none is not 0: nothing was converted on the way.
            EXPECT_EQ(got[i].type(), c.expect[i].type()) << names[i + 3];
        }
    }
}

TEST(VuroVaredEntry, BindingRefusalsNameTheOperationTheRuleAndTheCountOrName) {
    Objects o;
    // Four objects and eleven zeros make fifteen, one more than the service and its thirteen named
    // parameters.
    std::vector<VuroVaredArg> fifteen{o.self(), &o.clip, o.session, &o.ctx};
    while (fifteen.size() < 15) fifteen.emplace_back(Json(0));
    struct Case {
        const char* name;
        std::vector<VuroVaredArg> positional;
        VuroVaredNamedArgs named;
        const char* text;
    };
    // The cases also fix which refusal wins. Too many positional arguments comes before a repeated
    // name, and an unexpected name comes before a missing clip. The count in the "at least 3" text
    // runs up to the first gap: service plus a named clip gives 2, but service plus a named
    // session gives 1, because clip is missing in between.
    const Case cases[] = {
        {"fifteen by position", fifteen, {},
         "run_per_object_vuro_vared() takes at most 14 positional arguments (15 given)"},
        {"fifteen by position with a name", fifteen, {{"overlap", 2}},
         "run_per_object_vuro_vared() takes at most 14 positional arguments (15 given)"},
        {"the service and a clip only", {o.self(), &o.clip}, {},
         "run_per_object_vuro_vared() takes at least 3 positional arguments (2 given)"},
        {"the service only", {o.self()}, {}, "run_per_object_vuro_vared() takes at least 3 positional arguments (1 given)"},
        {"session by name, no clip", {o.self()}, {{"session", o.session}},
         "run_per_object_vuro_vared() takes at least 3 positional arguments (1 given)"},
        {"clip by name, no session", {o.self()}, {{"clip", &o.clip}},
         "run_per_object_vuro_vared() takes at least 3 positional arguments (2 given)"},
        {"session given twice", {o.self(), &o.clip, o.session}, {{"session", o.session}},
         "run_per_object_vuro_vared() got multiple values for keyword argument 'session'"},
        {"a name given twice", {o.self(), &o.clip, o.session}, {{"overlap", 2}, {"overlap", 3}},
         "run_per_object_vuro_vared() got multiple values for keyword argument 'overlap'"},
        {"an unexpected name", {o.self(), &o.clip, o.session}, {{"hint_mode", "all"}},
         "run_per_object_vuro_vared() got an unexpected keyword argument 'hint_mode'"},
        {"an unexpected name while clip is missing too", {o.self()}, {{"hint_mode", "all"}},
         "run_per_object_vuro_vared() got an unexpected keyword argument 'hint_mode'"},
        {"the service's slot is not a name", {o.self(), &o.clip, o.session}, {{"", 1}},
         "run_per_object_vuro_vared() got an unexpected keyword argument ''"},
        {"a number for the clip", {o.self(), Json(3), o.session}, {},
         "run_per_object_vuro_vared(): argument 'clip' is not of the kind it stands for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            af::bind_run_per_object_vuro_vared(c.positional, c.named);
            // Reached when binding wrongly succeeds; without it such a case would pass unnoticed.
            // An exception of another type is not caught here and fails the test.
            ADD_FAILURE() << "bound";
        } catch (const tsy::TypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(VuroVaredEntry, TheRunReadsTheBoundValuesAndItsFailurePassesUnchanged) {
    Objects o;
    const af::VuroVaredCall call = af::bind_run_per_object_vuro_vared(
        {o.self(), &o.clip, o.session},
        {{"selected_layer_ids", Json::array({4})}, {"r_dilate", 2}, {"matte_mode", "regenerate"}, {"lower_to_fit", 1}});
    const af::VuroVaredRunOptions opts = af::vuro_vared_run_options(call);
    EXPECT_EQ(opts.overlap, tsy::vuro_vared_sizes::DEFAULT_OVERLAP);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(opts.selected_layer_ids);
    EXPECT_EQ(*opts.selected_layer_ids, Json::array({4}));
    EXPECT_EQ(opts.r_dilate, 2);
    EXPECT_EQ(opts.matte_mode, "regenerate");
    EXPECT_TRUE(opts.lower_to_fit);
    // With no ids given, the JSON none becomes an empty optional, which stays distinct from an
    // empty list of ids.
    EXPECT_FALSE(af::vuro_vared_run_options(af::bind_run_per_object_vuro_vared({o.self(), &o.clip, o.session}))
                     .selected_layer_ids);

    // A clip without an input asset: the run's own refusal reaches the caller, and the
    // session the run opened is closed again.
    try {
        // Takes the same two argument lists as the binding. The clip was built with nothing but a
        // name, so the run gets past binding and stops at its input.
        af::call_run_per_object_vuro_vared({o.self()}, {{"clip", &o.clip}, {"session", o.session}});
        ADD_FAILURE() << "ran";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "Clip 'shot_010' missing input asset");
    }
    // The depth must be back at zero although the run left by an exception; a close placed on the
    // normal path alone would leave it raised.
    EXPECT_EQ(o.service.inference_depth(), 0);
}

}  // namespace vuro_vared_entry_test
