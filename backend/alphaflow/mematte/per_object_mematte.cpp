// The per-object MEMatte run: the shared per-object trimap run with MEMatte's engine, its
// host road and its asset field, and the options recorded beside each layer's result.
// The flow computed ahead of smoothing for the clip is dropped however the run ends.
#include <exception>

#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

namespace {

// Drops the clip's smoothing flow when the run ends. The run's own result or failure
// stands: a drop that fails is logged as a warning.
class FlowDrop {
public:
    FlowDrop(MattingPipelinesMixin& service, const ClipEntry& clip) : service_(service), clip_(clip) {}
    FlowDrop(const FlowDrop&) = delete;
    FlowDrop& operator=(const FlowDrop&) = delete;
    ~FlowDrop() {
        try {
            service_.drop_smooth_flow(clip_);
        } catch (const std::exception& e) {
            log_failure(e.what());
        } catch (...) {
            log_failure("unknown failure");
        }
    }

private:
    void log_failure(const char* what) const noexcept {
        try {
            logger().warning("Per-object MEMatte for '%s': the smoothing flow could not be dropped: %s", clip_.name,
                             what);
        } catch (...) {
        }
    }
    MattingPipelinesMixin& service_;
    const ClipEntry& clip_;
};

}  // namespace

std::int64_t MattingPipelinesMixin::run_per_object_mematte(ClipEntry& clip, Promptbench* session,
                                                           const PerObjectMematteRunOptions& options) {
    weightbook::pins_resident_model pin(*this);
    std::optional<ProgressContext> own;
    ProgressContext* ctx = &run_context(options.ctx, own, clip.name, "MEMatte");

    const FlowDrop drop(*this, clip);
    const Json engine_params = _mematte_engine_params(MematteEngineParams{.model_variant = options.model_variant,
                                                                          .trimap_erode_px = options.trimap_erode_px,
                                                                          .trimap_dilate_px = options.trimap_dilate_px,
                                                                          .max_internal_size = options.max_internal_size,
                                                                          .adaptive_trimap = options.adaptive_trimap});
    // The recorded options: the engine's parameters, then how the masks were prepared.
    std::optional<Json> record_options;
    if (!options.trimap_keep_base) {
        Json recorded = engine_params;
        recorded["mask_preprocess"] = options.mask_preprocess;
        recorded["highlight_rolloff"] = options.highlight_rolloff;
        record_options = std::move(recorded);
    }
    return _run_per_object_trimap(
        clip, session, *ctx,
        PerObjectTrimapOptions{.engine = "mematte",
                               .label = tsy_text::not_text("MEMatte"),
                               .engine_params = engine_params,
                               .host_run = HostRun([this](const HostRunRequest& r) { return _mematte_on_host(r); }),
                               .asset_attr = "mematte_asset",
                               .selected_layer_ids = options.selected_layer_ids,
                               .matte_mode = options.matte_mode,
                               .mask_preprocess = options.mask_preprocess,
                               .highlight_rolloff = options.highlight_rolloff,
                               .keep_trimap_base = options.trimap_keep_base,
                               .record_options = record_options,
                               .local_margin = options.trimap_local_margin,
                               .follow_r = options.follow_r,
                               .temporal_smoothing = options.temporal_smoothing,
                               .regenerate_only = options.regenerate_only});
}

}  // namespace tsy::alphaflow
