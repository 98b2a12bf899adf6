// The end of one layer of a per-object MEMatte run: its folder stamped and synced, the
// progress units it costs after its frames, and a brush run's frames put in place of
// their smoothed copies (no frame is averaged again) before R is remade on them.
#include "backend/alphaflow/trimap/layer_publish.h"

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/trimap/r_follow.h"
#include "backend/alphaflow/trimap/smoothing.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/core/held_folder.h"

namespace tsy::alphaflow {

// The identity is stamped on the local folder before the sync, so the synced folder carries it.
// The local and the relative path are built separately from the same object id and have to name
// the same layer folder.
void _publish_layer_alpha(net_localize::LocalizedClipIO& loc, const promptbench::Layer& layer,
                          const std::string& engine, const fs::path& alpha_base) {
    const std::int64_t number = layer.object_id;
    const std::string relative = _cp::alpha_layer_subdir(engine, number);
    const fs::path local = alpha_base / _names::name("layer", number);
    layer_artifacts::stamp_artifact_identity(local, {.object_id = number, .artifact_uid = layer.artifact_uid}, engine);
    loc.sync(relative);
}

// Returns the smoothing units first and the R units second. A fast frame counts no smoothing and
// skips reading the published radius.
std::pair<int, int> _one_stage_tail(const ClipEntry& clip, const promptbench::Layer& layer,
                                    const ProgressContext* ctx) {
    if (_fast_frame(ctx)) return {0, detail::MEMATTE_R_UNITS};
    std::int64_t radius = 0;
    try {
        radius = published_smoothing(clip, layer);
    } catch (const std::exception& e) {
        // The radius only decides how many progress units are counted here, so a failed read is
        // logged and the run goes on.
        logger().debug("Published smoothing of layer %s unreadable, counted as none: %s",
                       std::to_string(layer.object_id), e.what());
        radius = 0;
    }
    if (radius != 0) return {detail::MEMATTE_SMOOTH_UNITS, detail::MEMATTE_REMAKE_R_UNITS};
    return {0, detail::MEMATTE_R_UNITS};
}

// With a published radius of 0 there are no smoothed copies to replace, and the method goes
// straight to remaking R.
void MattingPipelinesMixin::_publish_brush_frame(const ClipEntry& clip, const promptbench::Layer& layer,
                                                 const std::vector<DiskNumber>& disks, ProgressContext* ctx,
                                                 const std::shared_ptr<edit_history::EditLease>& lease) {
    // Run at the start, before each frame and again before R, since the run may stop being current
    // while frames are written. Its result is not used, so only an exception ends the work.
    // Without a context or brush parameters it passes null.
    auto check_current = [ctx] {
        const Json params = ctx && ctx->trimap_brush_params ? *ctx->trimap_brush_params : Json(nullptr);
        trimap_brush_work::check_current(ctx, params);
    };
    check_current();
    if (published_smoothing(clip, layer) != 0) {
        const fs::path alpha_dir = fs::path(clip.root_path) / _cp::alpha_layer_subdir("mematte", layer.object_id);
        std::map<DiskNumber, fs::path> frames;
        for (const auto& [disk, file] : matte_review::analyze::list_sequence(alpha_dir)) frames.emplace(disk, file);
        const fs::path smoothed = temporal_smoothing::smoothed_dir(alpha_dir);
        (void)tsy::held_folder::HeldFolder::make(smoothed);
        // A smoothed copy already there keeps its file name, so the new frame replaces it
        // rather than standing beside it under a second name of the same frame.
        std::map<DiskNumber, fs::path> copies;
        for (const auto& [disk, file] : matte_review::analyze::list_sequence(smoothed)) copies.emplace(disk, file);
        for (DiskNumber disk : disks) {
            check_current();
            auto found = frames.find(disk);
            // A requested frame missing from the alpha folder ends the run with an error; copies
            // published earlier in the loop stay in place.
            if (found == frames.end()) throw KeyError(std::to_string(disk));
            // IMREAD_UNCHANGED keeps the bit depth and channels of the alpha, where the default
            // flag would convert it to 8-bit colour.
            const std::optional<cv::Mat> image = frame_io::read_cv_image(found->second.string(), cv::IMREAD_UNCHANGED);
            if (!image || image->empty()) throw ValueError("Unreadable brush alpha: " + found->second.string());
            auto copy = copies.find(disk);
            const std::string target = copy != copies.end()
                                           ? copy->second.string()
                                           : (smoothed / _names::seq_name(smoothed, disk, "png")).string();
            // Only the write runs under the lease; finding and decoding the frame happen before
            // it. A false result becomes an exception, so R is not remade over a copy that failed
            // to publish.
            auto publish = [&] {
                if (!alpha_publish::publish_alpha_frame(target, *image))
                    throw ValueError("Could not publish brush frame " + std::to_string(disk));
            };
            if (lease)
                lease->publishing(publish);
            else
                publish();
        }
    }
    check_current();
    // Comes after the whole loop, so that R finds every new copy in place. It covers the same disk
    // numbers and uses the same lease.
    _remake_r(clip, layer, disks, ctx, lease);
}

}  // namespace tsy::alphaflow
