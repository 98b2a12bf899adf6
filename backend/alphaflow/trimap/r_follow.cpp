// A layer's R behind its MEMatte frames: which follower a run makes for a layer, how it
// ends, and the remake after a run when no follower made R.
#include "backend/alphaflow/trimap/r_follow.h"

#include <set>

#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/base/mattes/strands_mix.h"
#include "backend/base/mattes/temporal_smoothing.h"

namespace tsy::alphaflow {

namespace ts = temporal_smoothing;
namespace fr = matte_review::follow_r;
namespace mix = matte_review::strands_mix;

namespace {

// Looks the mix up by object id and artifact uid. Both callers take an empty answer as a reason to
// make no follower.
std::optional<Json> mix_of(const ClipEntry& clip, const promptbench::Layer& layer) {
    return mix::layer_mix(fs::path(clip.root_path), layer.object_id, layer.artifact_uid);
}

}  // namespace

// The mix is not looked up here and no carry, lease or check is set, so a non-null result does not
// mean that R will be made. That is known only from the refusal, which _finish_follow reads after
// begin.
std::shared_ptr<RFollower> _follow_r_for(const ClipEntry& clip, Promptbench*, const promptbench::Layer& layer,
                                         const std::string& matte_mode, ProgressContext* ctx,
                                         const FollowRForOptions& options) {
    return std::make_shared<RFollower>(fs::path(clip.root_path), layer.object_id,
                                       fr::FollowOptions{.matte_mode = matte_mode,
                                                         .ctx = ctx,
                                                         .temporal_smoothing = options.temporal_smoothing,
                                                         .expected = options.expected,
                                                         .layer_uid = layer.artifact_uid});
}

// Unlike _follow_r_for, this finds the mix itself and hands it over as the carry, so the caller
// learns at once from a null result that there is nothing to feed. The follower is limited to the
// given disks and always works in "continue" mode, whatever the mode of the run it accompanies.
std::shared_ptr<RFollower> _carry_r_for(const ClipEntry& clip, Promptbench*, const promptbench::Layer& layer,
                                        ProgressContext* ctx, const EditLeasePtr& lease,
                                        const std::optional<std::vector<DiskNumber>>& disks,
                                        const std::optional<fs::path>& source_dir) {
    if (!disks || disks->empty() || _fast_frame(ctx)) return nullptr;
    // A layer published smoothed gets its R behind the smoothing, after the run.
    if (published_smoothing(clip, layer) != 0) return nullptr;
    auto carry = mix_of(clip, layer);
    if (!carry) return nullptr;
    return std::make_shared<RFollower>(fs::path(clip.root_path), layer.object_id,
                                       fr::FollowOptions{.matte_mode = "continue",
                                                         .ctx = ctx,
                                                         .carry = std::move(carry),
                                                         .only = *disks,
                                                         .lease = lease,
                                                         .check = _r_check(ctx),
                                                         .source_dir = source_dir,
                                                         .layer_uid = layer.artifact_uid});
}

// Takes its frames from the smoothing plan instead of straight from the run's disks: a target
// counts only if the plan also has a plate for it. With targets 10, 11 and 12 and plates for 10
// and 12, the follower is limited to 10 and 12. No source folder is set here; the hand folder is
// given instead.
std::shared_ptr<RFollower> MattingPipelinesMixin::_r_behind_smoothing(
    const ClipEntry& clip, Promptbench*, const promptbench::Layer& layer, std::int64_t radius,
    const std::optional<std::vector<DiskNumber>>& disks, ProgressContext* ctx, const EditLeasePtr& lease) {
    // Clamping comes before the comparison, so a radius that clamps to OFF also ends here, before
    // a plan is made.
    const std::int64_t r = ts::clamp_radius(Json(radius));
    if (r == ts::OFF) return nullptr;
    const SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
    std::vector<DiskNumber> kept;
    for (DiskNumber t : plan.targets)
        if (plan.plates.count(t)) kept.push_back(t);
    if (kept.empty()) return nullptr;
    auto carry = mix_of(clip, layer);
    if (!carry) return nullptr;
    // Has to be worked out before the follower is built, because the initializer below moves the
    // carry away.
    const auto hand_dir = ts::layer_mematte_dir((*carry)[0]);
    return std::make_shared<RFollower>(fs::path(clip.root_path), layer.object_id,
                                       fr::FollowOptions{.matte_mode = "continue",
                                                         .ctx = ctx,
                                                         .carry = std::move(carry),
                                                         .only = std::move(kept),
                                                         .lease = lease,
                                                         .check = _r_check(ctx),
                                                         .hand_dir = hand_dir,
                                                         .layer_uid = layer.artifact_uid});
}

void _finish_follow(RFollower& follower, const promptbench::Layer& layer, ProgressContext* ctx,
                    const FrameProgress& progress) {
    follower.begin();
    // The refusal is looked at only after begin. An empty refusal text counts as none, and a
    // refused follower never reaches finish, so the status line stays as it was.
    if (follower.refusal && !follower.refusal->empty()) {
        logger().info("R behind MEMatte: layer %s skipped: %s", std::to_string(layer.object_id), *follower.refusal);
        return;
    }
    if (ctx) ctx->status(progress_texts::strands_of(layer.name));
    follower.finish(progress);
}

std::int64_t _remake_r(const ClipEntry& clip, const promptbench::Layer& layer,
                       const std::optional<std::vector<DiskNumber>>& disks, ProgressContext* ctx,
                       const EditLeasePtr& lease, const FrameProgress& progress) {
    if (!disks || disks->empty()) return 0;
    // Cancellation is tested before the status line changes and before any R frame is remade.
    if (ctx) ctx->check_cancel();
    if (ctx) ctx->status(progress_texts::strands_of(layer.name));
    std::function<void(std::int64_t)> on_frame{};
    if (progress) {
        const auto total = static_cast<std::int64_t>(disks->size());
        // Copying a std::function copies its captures, so the counter is held by a shared pointer
        // and every copy goes on with the same count. With three disks and each frame written,
        // progress gets (1, 3), (2, 3) and (3, 3); the disk number handed in plays no part.
        auto count = std::make_shared<std::int64_t>(0);
        on_frame = [progress, total, count](std::int64_t) { progress(++*count, total); };
    }
    return mix::refresh_layer_r(
        fs::path(clip.root_path), layer.object_id, *disks,
        {.publication_lease = lease, .check = _r_check(ctx), .on_frame = on_frame, .layer_uid = layer.artifact_uid});
}

// The returned function holds the bare pointer, so the context must outlive every follower or
// refresh that keeps the check. A null context gives a callable that does nothing, not an empty
// function, so it can be called without a test.
std::function<void(DiskNumber)> _r_check(ProgressContext* ctx) {
    return [ctx](DiskNumber) {
        if (!ctx) return;
        if (ctx->trimap_brush_params && !ctx->trimap_brush_params->is_null()) {
            trimap_brush_work::check_current(ctx, *ctx->trimap_brush_params);
            return;
        }
        ctx->check_cancel();
    };
}

bool _fast_frame(const ProgressContext* ctx) {
    // Stricter than _r_check, which takes any non-null parameters as a brush run: here they must
    // be an object, since a key is looked up in them.
    if (!ctx || !ctx->trimap_brush_params || !ctx->trimap_brush_params->is_object()) return false;
    const Json& params = *ctx->trimap_brush_params;
    auto it = params.find(std::string(trimap_brush_work::FAST_FRAME));
    // A key stored with a falsy value counts the same as a missing key.
    return it != params.end() && values::truthy(*it);
}

}  // namespace tsy::alphaflow
