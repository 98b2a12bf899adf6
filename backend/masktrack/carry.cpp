// The trimap mark carry: seed masks of one frame walked over a window of frames.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/base/clip/names.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

using detail::int_list;
using detail::log;

// Opens a video session over the window, prompts every seed mask on the one frame, propagates,
// then builds the answer from the files found in out_dir. The result holds "masks" (object id,
// then frame, then path) and "window"; both ends of the window are inclusive.
Json SegmentationMixin::carry_frame_masks(const CarryFrameMasksOptions& o) {
    weightbook::pins_resident_model resident(*this);
    std::optional<progress::ProgressContext> own;
    progress::ProgressContext* ctx = o.ctx;
    // ctx may point into own, so own has to live as long as the method runs. A caller's context is
    // used directly and is given a pipeline name only if it has none.
    if (!ctx) {
        own.emplace(progress::ContextFields{.pipeline_name = std::string(MARK_CARRY_PIPELINE)});
        ctx = &*own;
    } else if (ctx->pipeline_name.empty()) {
        ctx->pipeline_name = std::string(MARK_CARRY_PIPELINE);
    }
    const std::int64_t frame = o.frame_index;
    const auto [lo, hi] = o.frame_range;
    Json result = Json::object();
    result["masks"] = Json::object();
    result["window"] = Json::array({lo, hi});
    // A window of a single frame (hi equal to lo) counts as nothing to carry. This return comes
    // before any tracker is asked for, with "masks" empty and "window" filled in.
    if (hi <= lo || frame < lo || frame > hi || o.seeds.empty()) return result;

    ctx->status(progress_texts::shown(progress_texts::MARKS_CARRY));
    auto tracker = tracker_for(*ctx);
    const bool shared = detail::marks_share_memory(o.seeds);

    const detail::ChildWords words = detail::child_words(*ctx);
    clients::TrackerCallbacks start_callbacks;
    start_callbacks.on_progress = words.on_progress;
    start_callbacks.on_status = words.on_status;
    Json start = Json::object();
    start["frame_range"] = Json::array({lo, hi});
    start["subset_root"] = detail::subset_root_for(o.masks_base_dir).string();
    // This and frames_key go with the keep_frames flag sent on both closes below: the session ends
    // but its frames are asked to stay for a following pass.
    start["another_pass_follows"] = true;
    start["frames_key"] = detail::kept_frames_key(o.frames_dir);
    start["shared_memory"] = shared;
    const Json started = tracker->start_video_session(o.frames_dir, start, start_callbacks);
    auto sid_it = started.find("session_id");
    // Thrown outside the try block, since without an id there is no session to close.
    if (sid_it == started.end() || sid_it->is_null()) throw KeyError("session_id");
    const std::string session_id = sid_it->is_string() ? sid_it->get<std::string>() : sid_it->dump();

    // Frames found per object, in the order of the seeds.
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    try {
        auto sorted = o.seeds;
        // Prompts go in by ascending object id whatever order the caller used; the result and the
        // counts below follow the caller's order.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [obj_id, path] : sorted) {
            tracker->add_prompt(
                {{"frame_index", frame}, {"obj_id", obj_id}, {"mask_path", path}, {"session_id", session_id}});
        }
        clients::TrackerCallbacks cb;
        cb.on_progress = [ctx](std::int64_t current, std::int64_t total, const std::string&) {
            ctx->progress(current, total, {.stage = progress_texts::shown(progress_texts::MARKS_CARRY)});
        };
        cb.check_cancel = [ctx] { ctx->check_cancel(); };
        cb.on_shortage = ctx->shortage_warning("SAM3");
        tracker->propagate({{"session_id", session_id}, {"output_dir", o.out_dir.string()}, {"start_frame", lo},
                            {"end_frame", hi}, {"start_frame_index", frame}},
                           cb);
        for (const auto& [obj_id, path] : o.seeds) {
            Json frames = Json::object();
            std::int64_t n = 0;
            for (std::int64_t f = lo; f <= hi; ++f) {
                const fs::path file = o.out_dir / names::name({std::string("obj"), obj_id}, {.frame = f, .ext = "png"});
                std::error_code ec;
                // Presence on disk decides, so the map can have gaps: for window 10-14 with files
                // for 10, 11 and 13, the keys are those three and n is 3. A file system error
                // counts as no file.
                if (fs::is_regular_file(file, ec)) {
                    frames[std::to_string(f)] = file.string();
                    ++n;
                }
            }
            result["masks"][std::to_string(obj_id)] = std::move(frames);
            counts.emplace_back(obj_id, n);
        }
    } catch (...) {
        try {
            // An error while closing is swallowed so that the rethrow below still carries the
            // first failure.
            tracker->close_video_session(session_id, {{"keep_frames", true}});
        } catch (const std::exception&) {
        }
        throw;
    }
    try {
        // Placed after the try block, so a failing close neither loses the finished result nor
        // triggers a second close.
        tracker->close_video_session(session_id, {{"keep_frames", true}});
    } catch (const std::exception&) {
    }
    std::vector<std::int64_t> ids;
    for (const auto& s : o.seeds) ids.push_back(s.first);
    std::sort(ids.begin(), ids.end());
    std::string count_text = "{";
    bool first = true;
    for (const auto& [id, n] : counts) {
        count_text += (first ? "" : ", ") + std::to_string(id) + ": " + std::to_string(n);
        first = false;
    }
    count_text += "}";
    log().info("carry frame masks: frame=%d window=%d-%d objects=%s shared=%s -> %s", frame, lo, hi, int_list(ids),
               shared ? "True" : "False", count_text);
    return result;
}

}  // namespace tsy::masktrack
