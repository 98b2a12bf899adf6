// The end of a run: the flat masks left in a folder promoted into the raw member store
// with their sidecars, and the layer frames they touched rebuilt and stamped.
#include <fnmatch.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_helpers.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// One listed mask cleared for promotion. The plan is built in full before the first move, so a
// file that is filtered out or does not decode never reaches the move loop.
struct Planned {
    fs::path path;
    fs::path destination;
    std::int64_t obj_id = 0;
    std::int64_t frame = 0;
    // Filled only when `verify_decodable` asked for the decode; the image read there is then
    // handed on to `_promote_or_evict_support`, which gets a null pointer otherwise.
    std::optional<cv::Mat> pixels{};
};

// One layer frame to rebuild. `members` is the layer's whole member list, not just the objects
// whose masks moved in this call.
struct PublishJob {
    std::int64_t frame = 0;
    std::int64_t layer_id = 0;
    std::vector<std::int64_t> members{};
};

// The flat object masks directly in `folder`, in listing order; none when it is missing.
std::vector<fs::path> list_flat_masks(const fs::path& folder) {
    std::vector<fs::path> out;
    const std::string pattern = names::tag_glob("obj", "png");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) out.push_back(entry.path());
    }
    return out;
}

}  // namespace

// Works in stages: plan, make folders, move, publish, stamp. Publishing waits until every move has
// been tried, so a layer frame shared by several members is rebuilt once and not once per member.
// Returns the number of files moved and the number of layer frames published.
std::pair<std::int64_t, std::int64_t> SegmentationMixin::_organize_and_union_masks(
    const fs::path& masks_base_dir, const std::vector<promptbench::LayerPtr>& layers, const OrganizeOptions& options) {
    // An empty `flat_dir` counts as none: the masks are then listed directly in `masks_base_dir`,
    // and no write record is loaded to filter them.
    const bool has_flat = options.flat_dir && !options.flat_dir->empty();
    const fs::path flat_folder = has_flat ? *options.flat_dir : masks_base_dir;
    const std::vector<fs::path> listed = list_flat_masks(flat_folder);
    const std::int64_t n_obj_files = static_cast<std::int64_t>(listed.size());
    std::optional<track_writes::TrackWrites> writes;
    if (has_flat) writes = track_writes::load(*options.flat_dir, options.start_frame);
    progress::ProgressContext* ctx = options.ctx;
    if (ctx && n_obj_files != 0) ctx->status(std::string(progress_texts::TUCKING_MASKS));

    // An object listed under two layers is owned by the later one. An object in no layer has no
    // entry here: its mask still moves, but skips the write check and the support step.
    std::map<std::int64_t, std::int64_t> obj_to_layer;
    for (const auto& layer : layers)
        for (std::int64_t oid : layer->member_obj_ids) obj_to_layer[oid] = layer->object_id;

    // Which files go where: filtered and decoded (when asked) before anything moves.
    std::vector<Planned> planned;
    for (const fs::path& path : listed) {
        const auto obj_id = names::parse_tag(path.string(), "obj");
        const auto frame = names::parse_trailing(path.string());
        if (!obj_id || !frame) continue;
        // Both ends belong to the range, and a mask outside it is deleted, not left behind: with
        // 10 to 20, frame 20 stays and frame 21 is removed.
        if (options.frame_range && (*frame < options.frame_range->first || *frame > options.frame_range->second)) {
            held_folder::remove_file(path);
            continue;
        }
        if (writes) {
            auto owner = obj_to_layer.find(*obj_id);
            if (owner != obj_to_layer.end() && !writes->allows(owner->second, *obj_id, *frame)) {
                detail::drop_unwritten(*options.flat_dir, *obj_id, *frame);
                continue;
            }
        }
        std::optional<cv::Mat> pixels;
        // A mask that fails here stays in the flat folder and never enters `obj_frames`, so it
        // causes no layer frame to be rebuilt.
        if (options.verify_decodable) {
            pixels = frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE);
            if (!pixels || pixels->empty()) {
                log().info("organize: %s does not decode, leaving it unpromoted", path.filename().string());
                continue;
            }
        }
        planned.push_back(Planned{path, mask_publish::raw_member_path(masks_base_dir, *obj_id, *frame, options.start_frame),
                                  *obj_id, *frame, std::move(pixels)});
    }
    // Many masks share a destination folder; the set lets each folder be made once, before the
    // first move needs it.
    std::set<fs::path> made;
    for (const Planned& item : planned)
        if (made.insert(item.destination.parent_path()).second) (void)held_folder::HeldFolder::make(item.destination.parent_path());

    // A callback registered for the phase takes the report alone. The context hears it only when
    // there is no callback map, no entry for the phase or an empty function in it.
    auto report = [&](const char* phase, std::int64_t done, std::int64_t total) {
        if (options.progress_callbacks) {
            auto it = options.progress_callbacks->find(phase);
            if (it != options.progress_callbacks->end() && it->second) {
                it->second(done, total, "");
                return;
            }
        }
        if (ctx) ctx->progress(done, total);
    };

    // Files dropped during planning count as already done, so the count can still end on the
    // total: with 25 listed and 5 dropped, the first move reports from 6 and the last reaches 25.
    const std::int64_t skipped = n_obj_files - static_cast<std::int64_t>(planned.size());
    std::map<std::int64_t, std::set<std::int64_t>> obj_frames;
    std::int64_t n_moved = 0;
    for (std::size_t k = 0; k < planned.size(); ++k) {
        const Planned& item = planned[k];
        bool moved = false;
        if (auto owner = obj_to_layer.find(item.obj_id); owner != obj_to_layer.end())
            _promote_or_evict_support(masks_base_dir, flat_folder, item.obj_id, item.frame, owner->second,
                                      {.start_frame = options.start_frame,
                                       .verify_pixels = item.pixels ? &*item.pixels : nullptr});
        // A failed move costs only its own file: it is logged, left out of `obj_frames` and the
        // returned count, and the loop goes on.
        try {
            _replace_or_copy(item.path, item.destination);
            moved = true;
        } catch (const std::exception& e) {
            log().warning("organize: failed to move %s: %s", item.path.filename().string(), e.what());
        }
        if (moved) {
            obj_frames[item.obj_id].insert(item.frame);
            ++n_moved;
        }
        const std::int64_t done = skipped + static_cast<std::int64_t>(k) + 1;
        if (options.report_progress && (done % 10 == 0 || done == n_obj_files)) report("organize", done, n_obj_files);
    }

    // The frames on which at least one member moved: members with {3, 4} and {4, 5} give {3, 4,
    // 5}.
    auto touched = [&](const promptbench::Layer& layer) {
        std::set<std::int64_t> frames;
        for (std::int64_t oid : layer.member_obj_ids)
            if (auto it = obj_frames.find(oid); it != obj_frames.end()) frames.insert(it->second.begin(), it->second.end());
        return frames;
    };
    std::int64_t n_union_total = 0;
    for (const auto& layer : layers)
        if (!layer->member_obj_ids.empty()) n_union_total += static_cast<std::int64_t>(touched(*layer).size());
    if (ctx && n_union_total != 0) ctx->status(std::string(progress_texts::TUCKING_MASKS));

    std::vector<PublishJob> publish_jobs;
    for (const auto& layer : layers) {
        if (layer->member_obj_ids.empty()) continue;
        const std::set<std::int64_t> frames = touched(*layer);
        if (frames.empty()) continue;
        (void)held_folder::HeldFolder::make(masks_base_dir / names::name("layer", layer->object_id));
        for (std::int64_t frame : frames) publish_jobs.push_back({frame, layer->object_id, layer->member_obj_ids});
    }
    // Merged into what the caller's map already holds, and done before publishing, so it names the
    // raw masks moved whatever becomes of the layer frames.
    if (options.promoted)
        for (const auto& [oid, frames] : obj_frames) (*options.promoted)[oid].insert(frames.begin(), frames.end());
    std::int64_t n_layer_writes = 0;
    for (const PublishJob& job : publish_jobs) {
        if (!mask_publish::publish_layer_mask_frame(masks_base_dir, job.layer_id, job.members, job.frame,
                                                    options.start_frame))
            continue;
        ++n_layer_writes;
        if (options.report_progress && (n_layer_writes % 10 == 0 || n_layer_writes == n_union_total))
            report("union", n_layer_writes, n_union_total);
    }

    // Goes over every layer given, not just the touched ones: whichever has a folder on disk is
    // stamped, after its frames are written.
    for (const auto& layer : layers) {
        const fs::path folder = masks_base_dir / names::name("layer", layer->object_id);
        std::error_code ec;
        if (fs::is_directory(folder, ec))
            layer_artifacts::stamp_artifact_identity(folder, promptbench::artifact_owner(*layer), "sam");
    }
    return {n_moved, n_layer_writes};
}

}  // namespace tsy::masktrack
