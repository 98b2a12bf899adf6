/*
 * Turns the option structs that the job dispatch fills into the option types of the tracking and
 * matting libraries, and starts the Vuro Vared and Edge Fix runs from them. The converters keep no
 * state and copy the session and context pointers as they are, so those objects stay the caller's
 * and must outlive the run. Null JSON values are settled here, either as a default or as an absent
 * option. Layer merging, the keyer and matte review end in an exception instead of a run.
 */
#include "backend/service/mixins.h"

#include "backend/alphaflow/vuro_vared/vuro_vared_entry.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/bordergrow/edge_run.h"
#include "backend/promptbench/session.h"

namespace tsy::service {
namespace {

// Builds one text for every refused call, such as "merge_layers: merging layers is not part of
// this back end". Being [[noreturn]], it lets merge_layers, which has a Json result, end without a
// return statement.
[[noreturn]] void not_here(const std::string& call, const std::string& feature) {
    throw NotImplementedError(call + ": " + feature + " is not part of this back end");
}

// The project's session as the Edge Fix run reads it.
class SessionLayers : public bordergrow::RunSession {
public:
    // Keeps a reference, not a copy, so the session must outlive this adapter.
    explicit SessionLayers(const Promptbench& session) : session_(session) {}
    std::optional<bordergrow::RunLayer> get_layer(const Json& layer_id) const override {
        // An unknown layer id gives an empty result rather than an exception. For a known one only
        // the object id and artifact uid are passed on.
        const auto layer = session_.get_layer(layer_id);
        if (!layer) return std::nullopt;
        return bordergrow::RunLayer{layer->object_id, layer->artifact_uid};
    }

private:
    const Promptbench& session_;
};

}  // namespace

namespace detail {

// A track option that is not named here silently takes its library default, so a new keyword has
// to be added to this list to reach the track. Designated initializers must also follow the
// declaration order of TrackOptions.
masktrack::TrackOptions track_options_of(const TrackSegmentationOptions& o) {
    return masktrack::TrackOptions{
        .session = o.session,
        .frames_dir = o.frames_dir,
        .masks_base_dir = o.masks_base_dir,
        .total_frames = o.total_frames,
        .ctx = o.ctx,
        .track_direction = o.track_direction,
        .track_mode = o.track_mode,
        .threshold = o.threshold,
        .start_frame = o.start_frame,
        .two_pass_crop = o.two_pass_crop,
        .shared_memory = o.shared_memory,
        .frame_margin = o.frame_margin,
    };
}

}  // namespace detail

Json LayerMergeMixin::merge_layers(const ClipEntry&, Promptbench*, const std::vector<std::int64_t>&,
                                   const std::string&) {
    not_here("merge_layers", "merging layers");
}

namespace detail {

// Returns the caller's own record, not a copy; `call` only prefixes the error text. The object
// behind the pointer must not itself be declared const, since writing to it through the result
// would then be undefined behaviour.
ClipEntry& job_clip(const ClipEntry* clip, const char* call) {
    if (!clip) throw ValueError(std::string(call) + ": no clip");
    // The dispatch holds the job's clip record as its own mutable object; the run writes
    // its alpha asset onto it for the caller to save.
    return const_cast<ClipEntry&>(*clip);
}

namespace {

// Only null selects the default variant. Other values go on as text, with no check here that such
// a variant exists.
std::string variant_of(const Json& v) {
    return v.is_null() ? std::string(alphaflow::detail::MEMATTE_DEFAULT_VARIANT) : values::str(v);
}

}  // namespace

// The result does not carry the clip, so the caller has to hand that over separately.
alphaflow::MematteRunOptions mematte_options_of(const MematteOptions& o) {
    return alphaflow::MematteRunOptions{
        .ctx = o.ctx,
        .model_variant = variant_of(o.engine.model_variant),
        .trimap_erode_px = o.engine.trimap_erode_px,
        .trimap_dilate_px = o.engine.trimap_dilate_px,
        .max_internal_size = o.engine.max_internal_size,
        .mask_preprocess = o.mask_preprocess,
        .highlight_rolloff = o.highlight_rolloff,
        .matte_mode = o.matte_mode,
        .adaptive_trimap = o.adaptive_trimap,
    };
}

// Null and empty differ here: a null selected_layer_ids or regenerate_only becomes an absent
// option, while an empty list stays a present, empty list. A stored margin of 12 arrives as 12.0,
// and the smoothing radius is clamped before the run sees it.
alphaflow::PerObjectMematteRunOptions per_object_mematte_options_of(const PerObjectMematteOptions& o) {
    return alphaflow::PerObjectMematteRunOptions{
        .ctx = o.ctx,
        .model_variant = variant_of(o.engine.model_variant),
        .trimap_erode_px = o.engine.trimap_erode_px,
        .trimap_dilate_px = o.engine.trimap_dilate_px,
        .max_internal_size = o.engine.max_internal_size,
        .mask_preprocess = o.mask_preprocess,
        .highlight_rolloff = o.highlight_rolloff,
        .selected_layer_ids = o.selected_layer_ids.is_null() ? std::nullopt : std::optional<Json>(o.selected_layer_ids),
        .matte_mode = o.matte_mode,
        .adaptive_trimap = o.adaptive_trimap,
        .trimap_keep_base = o.trimap_keep_base,
        .trimap_local_margin = o.trimap_local_margin.is_null() ? std::nullopt
                                                               : std::optional<double>(values::to_float(o.trimap_local_margin)),
        .follow_r = o.follow_r,
        .temporal_smoothing = temporal_smoothing::clamp_radius(o.temporal_smoothing),
        .regenerate_only = o.regenerate_only.is_null() ? std::nullopt : std::optional<Json>(o.regenerate_only),
    };
}

// The clip is checked first, so a call without one throws before the entry is reached. Arguments
// are matched by text key, which the compiler cannot check against the entry's names. A null
// context is passed as JSON null, not as a null pointer.
std::int64_t run_vuro_vared_entry(MattingPipelinesMixin& service, const VuroVaredOptions& o) {
    ClipEntry& clip = job_clip(o.clip, "run_per_object_vuro_vared");
    return alphaflow::call_run_per_object_vuro_vared(
        {&service}, {{"clip", &clip},
                     {"session", o.session},
                     {"ctx", o.ctx ? alphaflow::VuroVaredArg(o.ctx) : alphaflow::VuroVaredArg(Json(nullptr))},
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

}  // namespace detail

// Edge Fix takes no GPU lock and no inference session: no residency guard here.
std::filesystem::path EdgeExtendPipelineMixin::run_edge_extend(const EdgeExtendOptions& o) {
    if (!o.clip) throw ValueError("run_edge_extend: no clip");
    // Lives on this stack frame until the run returns, because the run gets only a pointer to it.
    // Without a session it stays empty and the run gets nullptr.
    std::optional<SessionLayers> layers;
    if (o.session) layers.emplace(*o.session);
    return bordergrow::run_edge_extend(
        *o.clip, o.ctx, layers ? &*layers : nullptr,
        {.layer_id = o.layer_id,
         .settings = {.method = o.method,
                      .regularization = o.regularization,
                      .extend_px = static_cast<double>(o.extend_px),
                      .plate_encoding = o.plate_encoding,
                      .rebuild_edge = o.rebuild_edge,
                      .edge_shift = o.edge_shift,
                      .soft_shift = o.soft_shift,
                      .soft_from = o.soft_from,
                      .edge_slice = o.edge_slice,
                      .rim_join = o.rim_join,
                      .lift_thin = o.lift_thin,
                      .despill = o.despill},
         .display_values = o.display_values});
}

// The options are unnamed because nothing reads them: the call throws before it touches the clip,
// session or context.
void DirarevoVuzPipelineMixin::run_dirarevovuz_first_pass(const DirarevoVuzFirstPassOptions&) {
    not_here("run_dirarevovuz_first_pass", "the DirarevoVuz keyer");
}

void DirarevoVuzPipelineMixin::run_dirarevovuz(const DirarevoVuzOptions&) {
    not_here("run_dirarevovuz", "the DirarevoVuz keyer");
}

void MatteReviewPipelineMixin::run_matte_review(const MatteReviewOptions&) {
    not_here("run_matte_review", "matte review");
}

}  // namespace tsy::service
