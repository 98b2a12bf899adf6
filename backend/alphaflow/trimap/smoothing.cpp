// Temporal smoothing of one layer on the matting host: which frames need it (the frames
// that changed, widened by the radius, kept to the layer's mattes), the request with the
// operator's painted marks, the wait for the flow computed ahead, and the hand-over of
// each frame the host reports smoothed.
#include "backend/alphaflow/trimap/smoothing.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/trimap/run_marks.h"
#include "backend/base/clip/layer_crop.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/mattes/matte_review_recover.h"
#include "backend/alphaflow/result_age.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace tsy::alphaflow {

namespace ts = temporal_smoothing;

namespace {

// Keyed by disk number, so walking the result gives ascending numbers. emplace keeps the first
// file met for a number and ignores a later one with the same number.
std::map<DiskNumber, std::string> listed(const fs::path& folder) {
    std::map<DiskNumber, std::string> out;
    for (const auto& [disk, file] : matte_review::analyze::list_sequence(folder)) out.emplace(disk, file.string());
    return out;
}

// The frames within `r` of any of `frames` that have a matte, each once, ascending.
std::vector<DiskNumber> widened(const std::vector<DiskNumber>& frames, std::int64_t r,
                                const std::map<DiskNumber, std::string>& mattes) {
    // A frame in `frames` need not have a matte itself: its neighbours are still collected. With
    // frames {10}, r = 2 and mattes 9 to 20, the result is 9, 10, 11, 12, because 8 has no matte.
    // The set merges overlapping ranges and puts them in order.
    std::set<DiskNumber> out;
    for (DiskNumber f : frames)
        for (std::int64_t k = -r; k <= r; ++k)
            if (mattes.count(f + k)) out.insert(f + k);
    return {out.begin(), out.end()};
}

// One smoothing's scratch folder, removed with everything in it when the call leaves.
class ScratchFolder {
public:
    ScratchFolder() {
        const fs::path base = tsy_paths::scratch_dir();
        std::string pattern = (base / "tessaly_smooth_XXXXXX").string();
        // mkdtemp replaces the X's inside `pattern` itself, so the real folder name is known only
        // after the call and path_ is taken from it then. On a throw the destructor does not run,
        // and there is no folder to remove.
        if (!::mkdtemp(pattern.data()))
            throw fs::filesystem_error("could not make a folder for the smoothing's marks maps", pattern,
                                       std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~ScratchFolder() {
        // A failed removal is logged and not thrown, since an exception leaving a destructor would
        // end the process. It also keeps the smoothing's own result or error intact.
        const std::error_code ec = held_folder::remove_tree(path_);
        if (ec) logger().warning("Could not remove the smoothing folder %s: %s", path_.string(), ec.message());
    }
    // A copy would remove the same folder a second time, possibly while the first owner still uses
    // it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Owns the flow job the smoothing took over: whatever way the call leaves, the job is
// stopped (its workers joined), so it never goes on writing pairs into a folder that the
// pass's end clears. After a finished wait the stop has nothing left to do.
class TakenFlow {
public:
    explicit TakenFlow(std::shared_ptr<FlowWorker> job) : job_(std::move(job)) {}
    ~TakenFlow() {
        // There may be no flow job to take over; the owner then holds null, and callers must test
        // get() before using it.
        if (!job_) return;
        try {
            job_->stop();
        } catch (const std::exception& e) {
            logger().warning("Could not stop the smoothing flow: %s", e.what());
        }
    }
    TakenFlow(const TakenFlow&) = delete;
    TakenFlow& operator=(const TakenFlow&) = delete;
    FlowWorker* get() const { return job_.get(); }

private:
    std::shared_ptr<FlowWorker> job_;
};

}  // namespace

std::int64_t published_smoothing(const ClipEntry& clip, const promptbench::Layer& layer) {
    const auto dir =
        matte_review::paths::review_dir_for_layer(fs::path(clip.root_path), layer.object_id, layer.artifact_uid);
    if (!dir) return 0;
    const auto report = matte_review::paths::load_report(*dir);
    if (!report) return 0;
    auto target = report->find("target");
    if (target == report->end() || target->is_null()) return 0;
    auto radius = target->find(std::string(ts::PARAM));
    // A target that lacks the radius entry counts as 0, like a missing report, so the caller
    // cannot tell "never recorded" from a recorded 0.
    if (radius == target->end()) return 0;
    return values::to_int(*radius);
}

ts::Windows _smoothing_windows(const ClipEntry& clip, const promptbench::Layer& layer, PlateSize size) {
    // PlateSize is (height, width), while the windows are built from width and height in that
    // order; swapping the two would cut the windows against the wrong edges.
    const int height = size.first, width = size.second;
    const std::int64_t start = frame_naming::clip_start_frame(clip);
    ts::Windows out;
    // The crop boxes give windows by clip index, but the request speaks of disk numbers, hence the
    // conversion with the clip's start frame. A window that comes back null is left out, so its
    // frame has no entry in the map.
    for (const auto& [index, planned] : layer_crop::windows_for_layer(layer.crop_boxes, width, height)) {
        Json window = ts::window_of(Json::array({crop_window::window_to_json(planned.box)}), width, height);
        if (!window.is_null()) out.emplace(to_disk_number(index, start), std::move(window));
    }
    return out;
}

namespace detail {

SmoothProgress::SmoothProgress(std::vector<DiskNumber> written,
                               std::function<void(std::int64_t, std::int64_t)> progress,
                               std::function<void(const std::vector<DiskNumber>&)> frames_done)
    : written_(std::move(written)), progress_(std::move(progress)), frames_done_(std::move(frames_done)) {}

void SmoothProgress::operator()(std::int64_t done, std::int64_t total) {
    if (progress_) progress_(done, total);
    // Counts of zero or less stop here, after `progress` has seen them: cast to an unsigned size,
    // a negative count would look like a huge one and hand over every target.
    if (!frames_done_ || done <= 0) return;
    // With targets {5, 6, 7, 8}, the counts 2, 2, 4 hand over {5, 6}, nothing, then {7, 8}. A
    // first count of 6 is cut to 4 and hands over all four.
    const std::size_t upto = std::min(static_cast<std::size_t>(done), written_.size());
    if (upto <= handed_) {
        // A count that does not grow, or one past the last target, hands nothing.
        handed_ = std::max(handed_, static_cast<std::size_t>(done));
        return;
    }
    std::vector<DiskNumber> fresh(written_.begin() + static_cast<std::ptrdiff_t>(handed_),
                                  written_.begin() + static_cast<std::ptrdiff_t>(upto));
    // Stored before the callback runs, so frames are not handed over twice if it throws. The value
    // may exceed the number of targets; `upto` never does, so later calls return above before an
    // iterator past the end could be formed.
    handed_ = static_cast<std::size_t>(done);
    frames_done_(fresh);
}

}  // namespace detail

SmoothPlan MattingPipelinesMixin::_smooth_plan(const ClipEntry& clip, const promptbench::Layer& layer, std::int64_t r,
                                               const std::optional<std::vector<DiskNumber>>& disks) {
    SmoothPlan plan;
    plan.alpha_dir =
        fs::path(clip.root_path) / _cp::alpha_layer_subdir(matte_review::recover::BASE_ENGINE, layer.object_id);
    plan.mattes = listed(plan.alpha_dir);
    std::vector<DiskNumber> changed;
    // Without a given list, the changed frames are worked out here. If the published result used
    // this same radius, only frames whose smoothed file is stale against its matte count; with
    // another radius every matte does, since each smoothed frame depends on the radius.
    if (!disks) {
        std::vector<DiskNumber> all;
        for (const auto& [disk, file] : plan.mattes) all.push_back(disk);
        if (published_smoothing(clip, layer) == r)
            changed = result_age::stale_disks(ts::smoothed_dir(plan.alpha_dir), all, {plan.alpha_dir});
        else
            changed = all;
    } else {
        changed = *disks;
    }
    // A changed matte also affects the smoothed frames up to r away from it, so those neighbours
    // become targets too.
    plan.targets = widened(changed, r, plan.mattes);
    if (!plan.targets.empty())
        if (const auto frames = clip.model_frames_dir()) plan.plates = listed(*frames);
    return plan;
}

std::vector<DiskNumber> MattingPipelinesMixin::_smooth_layer(const ClipEntry& clip, Promptbench* session,
                                                             const promptbench::Layer& layer, std::int64_t radius,
                                                             const std::optional<std::vector<DiskNumber>>& disks,
                                                             PlateSize size, ProgressContext* ctx,
                                                             const SmoothLayerOptions& options) {
    const std::int64_t r = ts::clamp_radius(Json(radius));
    // Smoothing that is switched off returns before any folder is listed or created.
    if (r == ts::OFF) return {};
    const SmoothPlan plan = _smooth_plan(clip, layer, r, disks);
    if (plan.targets.empty()) return {};

    std::vector<DiskNumber> written;
    {
        // This block sets the order of clean-up: `flow` is declared after `scratch`, so the job is
        // stopped first and the marks maps are removed last. `written` lives outside because it is
        // returned afterwards.
        ScratchFolder scratch;
        const fs::path cache_dir = _cp::smooth_flow_dir(fs::path(clip.root_path));
        // Targets are smoothed from neighbours that lie up to r further out, so the marks are
        // needed for a wider range than the targets. With one changed frame 10 and r = 2, the
        // targets are 8 to 12 and the marks cover 6 to 14, where mattes exist.
        const std::vector<DiskNumber> painted_frames = widened(plan.targets, r, plan.mattes);
        std::map<std::int64_t, std::string> painted;
        for (const auto& [disk, map] : _marks_maps_of(session, layer, clip, painted_frames, size,
                                                      scratch.path() / "trimap_marks", plan.alpha_dir))
            painted.emplace(disk, map.string());
        Json request = ts::layer_request({.plates = plan.plates,
                                          .mematte_dir = plan.alpha_dir,
                                          .mattes = plan.mattes,
                                          .targets = plan.targets,
                                          .radius = r,
                                          .size = {size.first, size.second},
                                          .cache_dir = cache_dir,
                                          .painted = painted,
                                          .windows = _smoothing_windows(clip, layer, size)});
        // An empty request means nothing to smooth. Returning here, before the flow computed ahead
        // is taken, leaves that job where it is.
        if (!values::truthy(request)) return {};

        if (ctx) ctx->check_cancel();
        if (ctx) ctx->status(progress_texts::smoothing_of(layer.name));

        TakenFlow flow(_take_flow_ahead(clip));
        // The host is asked only once the flow job has finished. The cancel check runs inside the
        // wait; when it throws, `flow` stops the job on the way out.
        if (flow.get())
            flow.get()->wait([ctx] {
                if (ctx) ctx->check_cancel();
            });

        if (ctx && ctx->trimap_cancel_file && !ctx->trimap_cancel_file->empty())
            request["cancel_file"] = ctx->trimap_cancel_file->string();

        // Read back from the request and not from the plan, so that the host's counts index the
        // same list, in the same order, that the host was given.
        for (const Json& t : request["targets"]) written.push_back(values::to_int(t));
        clients::OnProgress on_progress{};
        if (options.progress || options.frames_done) {
            // Held by a shared pointer so that copies of the callback advance one common count;
            // with a copy each, frames could be handed over twice.
            auto hand_over = std::make_shared<detail::SmoothProgress>(written, options.progress, options.frames_done);
            on_progress = [hand_over](std::int64_t done, std::int64_t total, const std::string&) {
                (*hand_over)(done, total);
            };
        }
        auto service = _get_matting_service();
        // The request names marks maps inside the scratch folder, so this call must stay within
        // the block.
        service->temporal_smooth(request, on_progress);
    }  // the scratch folder and the taken flow job end here

    // A cancel that came during the host's work surfaces here, so a cancelled run does not return
    // its targets as smoothed.
    if (ctx) ctx->check_cancel();
    return written;
}

}  // namespace tsy::alphaflow
