#include "backend/service/mixins.h"

#include "backend/base/core/errors.h"
#include "backend/bordergrow/edge_run.h"
#include "backend/promptbench/session.h"

namespace tsy::service {
namespace {

[[noreturn]] void not_built(const std::string& call, const std::string& pipeline) {
    throw NotImplementedError(call + ": the " + pipeline + " pipeline is not built yet");
}

[[noreturn]] void not_here(const std::string& call, const std::string& feature) {
    throw NotImplementedError(call + ": " + feature + " is not part of this back end");
}

// The project's session as the Edge Fix run reads it.
class SessionLayers : public bordergrow::RunSession {
public:
    explicit SessionLayers(const Promptbench& session) : session_(session) {}
    std::optional<bordergrow::RunLayer> get_layer(const Json& layer_id) const override {
        const auto layer = session_.get_layer(layer_id);
        if (!layer) return std::nullopt;
        return bordergrow::RunLayer{layer->object_id, layer->artifact_uid};
    }

private:
    const Promptbench& session_;
};

}  // namespace

namespace detail {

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

void matting_not_bound(WeightbookMixin* pin, const std::string& call, const std::string& pipeline) {
    std::optional<weightbook::pins_resident_model> guard;
    if (pin) guard.emplace(*pin);
    not_built(call, pipeline);
}

}  // namespace detail

// Edge Fix takes no GPU lock and no inference session: no residency guard here.
std::filesystem::path EdgeExtendPipelineMixin::run_edge_extend(const EdgeExtendOptions& o) {
    if (!o.clip) throw ValueError("run_edge_extend: no clip");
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
                      .despill = o.despill}});
}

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
