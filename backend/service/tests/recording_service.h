/*
 * Lets a test check which service calls the dispatch makes, in what order and with which options,
 * without running an engine. Each override turns its arguments into JSON and passes them to
 * `record`, which appends to `calls` and then runs the hook for that name; only then does the
 * override give its answer, taken from a public field or fixed. The test fills the hooks and
 * answers before the dispatch and afterwards reads `calls`, directly or through the small query
 * methods. `has_members` then compares just the options a test cares about. No lock guards the
 * shared state, so reading belongs after the dispatch or inside a hook.
 */
#pragma once
// A stand-in for the service facade that records every call the dispatch makes, with the
// options it received in JSON form (members in call order; the clip by name, the session
// and context as whether they were given), and runs a per-call hook that a test uses to
// write outputs, cancel or raise.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/json.h"
#include "backend/promptbench/session.h"
#include "backend/service/pipeline_calls.h"
#include "backend/shotmemo/clip_entry.h"

namespace svc_test {

using tsy::Json;
namespace svc = tsy::service;

// One call, held by value: `op` is the name of the overridden method and `args` a JSON object.
// Pointers are reduced to a name or a bool, so an entry can be read after the option structs, clip
// and session are gone.
struct Recorded {
    std::string op;
    Json args;
};

// The public fields are the test's controls: `hooks` acts during a call, while `run_args`,
// `smoothing`, `merged_layer` and `strands` are the answers of the methods that return something
// variable.
class RecordingService : public svc::PipelineCalls {
public:
    // Grows over the life of the object; a test that dispatches twice sees both runs here unless
    // it clears the vector in between.
    std::vector<Recorded> calls;
    // Runs after the call is recorded; may raise.
    std::map<std::string, std::function<void()>> hooks;
    // Answer of `mematte_run_arguments`, whatever parameters it is given. The text under
    // `adaptive_trimap` occurs nowhere else in this class, so a test that finds it in a later
    // call's options knows the value came through here.
    Json run_args = {{"model_variant", "vitb"},
                     {"trimap_erode_px", 4},
                     {"trimap_dilate_px", 6},
                     {"max_internal_size", 1024},
                     {"adaptive_trimap", "from-run-args"}};
    // Answer of `published_smoothing` by layer id. A layer without an entry counts as 0.
    std::map<std::int64_t, std::int64_t> smoothing;
    // Kept as JSON and not as an integer, so a test can also answer with null or another type.
    Json merged_layer = 42;
    // Answer of `rollback_folders`; empty unless the test fills it.
    std::vector<std::string> strands;

    // Queries such as `mematte_run_arguments`, `published_smoothing` and `rollback_folders` are
    // recorded like the runs, so an expected list has to name them too, in their place.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }
    std::size_t count(const std::string& op) const {
        // The comparison yields 0 or 1 and is added to `n`: for the ops a, b, a, counting a gives
        // 2.
        std::size_t n = 0;
        for (const auto& c : calls) n += c.op == op;
        return n;
    }
    // The options of the only call of `op`.
    Json args_of(const std::string& op) const {
        // If `op` was called more than once, the first call's options are returned; use `count`
        // first where that matters.
        for (const auto& c : calls)
            if (c.op == op) return c.args;
        // Null means that no such call was made. It differs from the empty object that a call
        // without options records, as `rollback_folders` does.
        return nullptr;
    }

    // Session and context may be null here, as they are only compared with null. An unset
    // `frame_margin` is recorded as JSON null and not left out, so a test can tell it from a
    // margin of 0.
    std::int64_t track_segmentation_layers(const svc::TrackSegmentationOptions& o) override {
        record("track_segmentation_layers",
               {{"session", o.session != nullptr},
                {"frames_dir", o.frames_dir},
                {"masks_base_dir", o.masks_base_dir},
                {"total_frames", o.total_frames},
                {"ctx", o.ctx != nullptr},
                {"threshold", o.threshold},
                {"start_frame", o.start_frame},
                {"track_direction", o.track_direction},
                {"track_mode", o.track_mode},
                {"two_pass_crop", o.two_pass_crop},
                {"shared_memory", o.shared_memory},
                {"frame_margin", o.frame_margin ? Json(*o.frame_margin) : Json(nullptr)}});
        return 0;
    }
    Json merge_layers(const svc::ClipEntry& clip, svc::Promptbench* session, const std::vector<std::int64_t>& ids,
                      const std::string& purpose) override {
        record("merge_layers", {{"clip", clip.name}, {"session", session != nullptr}, {"layer_ids", ids},
                                {"purpose", purpose}});
        // Read after the hook has run, so a hook on `merge_layers` can still change the answer to
        // the very call it runs in. The same goes for the other answers held in fields.
        return merged_layer;
    }
    // `clip` is dereferenced unchecked, here and in the other methods that take an options struct
    // with a clip, so the dispatch must set it; a missing session or context just shows as false.
    void run_per_object_vuro_vared(const svc::VuroVaredOptions& o) override {
        record("run_per_object_vuro_vared",
               {{"clip", o.clip->name},
                {"session", o.session != nullptr},
                {"ctx", o.ctx != nullptr},
                {"overlap", o.overlap},
                {"mask_preprocess", o.mask_preprocess},
                {"highlight_rolloff", o.highlight_rolloff},
                {"selected_layer_ids", o.selected_layer_ids},
                {"r_erode", o.r_erode},
                {"r_dilate", o.r_dilate},
                {"matte_mode", o.matte_mode},
                {"adaptive_trimap", o.adaptive_trimap},
                {"lower_to_fit", o.lower_to_fit},
                {"memory_preflight", o.memory_preflight}});
    }
    // The members of `o.engine` are laid flat beside the others, so a test looks for
    // `trimap_erode_px` and not for a nested engine object. There is no `session` member in this
    // record, unlike the per-object one.
    void run_mematte(const svc::MematteOptions& o) override {
        record("run_mematte", {{"clip", o.clip->name},
                               {"ctx", o.ctx != nullptr},
                               {"model_variant", o.engine.model_variant},
                               {"trimap_erode_px", o.engine.trimap_erode_px},
                               {"trimap_dilate_px", o.engine.trimap_dilate_px},
                               {"max_internal_size", o.engine.max_internal_size},
                               {"mask_preprocess", o.mask_preprocess},
                               {"highlight_rolloff", o.highlight_rolloff},
                               {"matte_mode", o.matte_mode},
                               {"adaptive_trimap", o.adaptive_trimap}});
    }
    // Uses the same flat names as `run_mematte` for the settings they share, so one expected
    // object can be checked against either call.
    void run_per_object_mematte(const svc::PerObjectMematteOptions& o) override {
        record("run_per_object_mematte", {{"clip", o.clip->name},
                                          {"session", o.session != nullptr},
                                          {"ctx", o.ctx != nullptr},
                                          {"model_variant", o.engine.model_variant},
                                          {"trimap_erode_px", o.engine.trimap_erode_px},
                                          {"trimap_dilate_px", o.engine.trimap_dilate_px},
                                          {"max_internal_size", o.engine.max_internal_size},
                                          {"mask_preprocess", o.mask_preprocess},
                                          {"highlight_rolloff", o.highlight_rolloff},
                                          {"selected_layer_ids", o.selected_layer_ids},
                                          {"matte_mode", o.matte_mode},
                                          {"adaptive_trimap", o.adaptive_trimap},
                                          {"trimap_keep_base", o.trimap_keep_base},
                                          {"trimap_local_margin", o.trimap_local_margin},
                                          {"follow_r", o.follow_r},
                                          {"temporal_smoothing", o.temporal_smoothing},
                                          {"regenerate_only", o.regenerate_only}});
    }
    Json mematte_run_arguments(const Json& params) override {
        // The job's values are nested one level down, under `params`, which keeps them apart from
        // the flat options of the runs. They don't influence the answer.
        record("mematte_run_arguments", {{"params", params}});
        return run_args;
    }
    std::int64_t published_smoothing(const svc::ClipEntry&, const tsy::promptbench::Layer& layer) override {
        // Only the layer's id is kept; the clip is left unnamed and isn't recorded.
        record("published_smoothing", {{"layer", layer.object_id}});
        // Looked up with `find` because `[]` would add an entry for each layer asked about. With
        // `smoothing` holding 2 for layer 1, layer 1 gives 2 and layer 5 gives 0.
        auto it = smoothing.find(layer.object_id);
        return it == smoothing.end() ? 0 : it->second;
    }
    void start_smooth_flow(const svc::ClipEntry& clip, svc::Promptbench* session, const Json& selected,
                           const Json& radius) override {
        // Nothing is started and no state is kept, so whether each start is followed by a drop can
        // be seen only from the order in `calls`. `selected` and `radius` are stored as the JSON
        // they came in, without conversion.
        record("start_smooth_flow",
               {{"clip", clip.name}, {"session", session != nullptr}, {"selected", selected}, {"radius", radius}});
    }
    void drop_smooth_flow(const svc::ClipEntry& clip) override { record("drop_smooth_flow", {{"clip", clip.name}}); }
    void run_void_cleanup(const svc::VoidCleanupOptions& o) override {
        Json args = {{"clip", o.clip->name},           {"ctx", o.ctx != nullptr},
                     {"session", o.session != nullptr}, {"layer_id", o.layer_id},
                     {"source_layer_ids", o.source_layer_ids}, {"prompt", o.prompt}};
        // The free-form settings are merged into the top level after the fixed members, so a
        // setting that has the name of one, such as `prompt`, replaces it in the record.
        for (const auto& [key, value] : o.settings.items()) args[key] = value;
        record("run_void_cleanup", std::move(args));
    }
    std::filesystem::path run_edge_extend(const svc::EdgeExtendOptions& o) override {
        record("run_edge_extend", {{"clip", o.clip->name},
                                   {"ctx", o.ctx != nullptr},
                                   {"session", o.session != nullptr},
                                   {"layer_id", o.layer_id},
                                   {"extend_px", o.extend_px},
                                   {"plate_encoding", o.plate_encoding},
                                   {"rebuild_edge", o.rebuild_edge},
                                   {"edge_shift", o.edge_shift},
                                   {"edge_slice", o.edge_slice},
                                   {"rim_join", o.rim_join},
                                   {"soft_shift", o.soft_shift},
                                   {"soft_from", o.soft_from},
                                   {"despill", o.despill}});
        // An empty path: no output is made, and a test that needs files writes them in the hook.
        return {};
    }
    void run_dirarevovuz_first_pass(const svc::DirarevoVuzFirstPassOptions& o) override {
        // This pass is recorded with a list of layers and a `matte_mode`, whereas
        // `run_dirarevovuz` below records a single `layer_id` with its despill strength and
        // window.
        record("run_dirarevovuz_first_pass", {{"clip", o.clip->name},
                                              {"session", o.session != nullptr},
                                              {"ctx", o.ctx != nullptr},
                                              {"selected_layer_ids", o.selected_layer_ids},
                                              {"matte_mode", o.matte_mode},
                                              {"hint_quality", o.hint_quality},
                                              {"hint_mode", o.hint_mode}});
    }
    void run_dirarevovuz(const svc::DirarevoVuzOptions& o) override {
        record("run_dirarevovuz", {{"clip", o.clip->name},
                                   {"ctx", o.ctx != nullptr},
                                   {"session", o.session != nullptr},
                                   {"layer_id", o.layer_id},
                                   {"hint_mode", o.hint_mode},
                                   {"hint_quality", o.hint_quality},
                                   {"despill_strength", o.despill_strength},
                                   {"window", o.window}});
    }
    // The range is recorded as given in `t_first` and `t_last` even when `whole_shot` is set;
    // nothing here reconciles the two.
    void run_matte_review(const svc::MatteReviewOptions& o) override {
        record("run_matte_review", {{"clip", o.clip->name},
                                    {"ctx", o.ctx != nullptr},
                                    {"session", o.session != nullptr},
                                    {"layer_id", o.layer_id},
                                    {"engine", o.engine},
                                    {"whole_shot", o.whole_shot},
                                    {"t_first", o.t_first},
                                    {"t_last", o.t_last},
                                    {"matte_mode", o.matte_mode}});
    }
    std::vector<std::string> rollback_folders() override {
        // An explicit empty object, so that `args_of` can tell this call from one that wasn't
        // made.
        record("rollback_folders", Json::object());
        return strands;
    }

private:
    // The entry is appended before the hook runs, so the hook finds its own call at
    // `calls.back()`, and the call stays on record when the hook throws. The exception then passes
    // through the override to the dispatch, as a failure of the real service would.
    void record(const std::string& op, Json args) {
        calls.push_back({op, std::move(args)});
        // `find` keeps the map free of entries for names without a hook, and the second test skips
        // an empty function, which would throw `std::bad_function_call`. A hook must not erase or
        // replace its own entry, since that would destroy the function while it runs.
        if (auto it = hooks.find(op); it != hooks.end() && it->second) it->second();
    }
};

// Whether every member of `expected` is in `actual` with the same value.
inline ::testing::AssertionResult has_members(const Json& actual, const Json& expected) {
    // Members of `actual` that `expected` doesn't name are ignored, so an empty `expected`
    // succeeds. The first difference ends the check and is the only one reported.
    for (const auto& [key, value] : expected.items()) {
        // This has to come before the indexing below, because `[]` on a const JSON object requires
        // the key to exist. It also means that an expected null matches only a member that is
        // present and null, such as an unset `frame_margin`.
        if (!actual.contains(key)) return ::testing::AssertionFailure() << "missing " << key << " in " << actual.dump();
        if (actual[key] != value)
            return ::testing::AssertionFailure()
                   << key << ": " << actual[key].dump() << " != expected " << value.dump();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace svc_test
