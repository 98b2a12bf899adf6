// The cropped second pass of a track: small objects retracked in windows cut around them,
// one video session per stretch, replacing the pass-1 masks of those frames.
#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/layer_crop.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/crop_window.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_helpers.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::masktrack {

using detail::log;
using detail::optional_text;

namespace {

// One set of planners for the whole process, returned by reference so that ScopedCropPlanners can
// swap entries in it. The planning code below looks them up at each call and so picks up a
// replacement at once.
detail::CropPlanners& planners() {
    static detail::CropPlanners current{
        .plan_walk_chunks = &two_pass_track::plan_walk_chunks,
        .plan_crop_windows = &two_pass_track::plan_crop_windows,
    };
    return current;
}

// The operator's own keyframes that can found the object: the pass-1 masks after each
// were carried from it.
std::vector<std::int64_t> governing_frames(const promptbench::Layer& layer) {
    std::vector<std::int64_t> out;
    // Null entries, corrections, resume checkpoints and prompts that cannot anchor are passed
    // over. The frames left are given to the chunk planner as cut_at.
    for (const auto& [frame, kf] : layer.keyframes)
        if (kf && !kf->is_corrective && !kf->is_resume_checkpoint && kf->prompt.can_anchor()) out.push_back(frame);
    return out;
}

// Used twice: the chunk planner gets these frames as corrective_frames, and each chunk gets them
// as keep_frames, so the cropped pass does not overwrite a corrected mask.
std::vector<std::int64_t> correction_frames(const promptbench::Layer& layer) {
    std::vector<std::int64_t> out;
    for (const auto& [frame, kf] : layer.keyframes)
        if (kf && kf->is_corrective) out.push_back(frame);
    return out;
}

// The work planned for one layer. All jobs are built before the first chunk runs, which is what
// lets the progress total be known from the start.
struct CropJob {
    promptbench::LayerPtr layer;
    std::int64_t primary = 0;
    // Boxes in plate pixels, keyed by the clip's frame index; each chunk takes out its own part
    // and shifts it to start at 0.
    std::map<std::int64_t, two_pass_track::PixelBox> pixel_boxes;
    std::vector<two_pass_track::WalkChunk> chunks;
    // No value means that every frame of a chunk may be published. A set limits publishing to its
    // frames; a layer whose set comes out empty gets no job.
    std::optional<std::set<std::int64_t>> publish_only;
};

}  // namespace

namespace detail {

// Saves the current pair, then replaces only the planners that were supplied; an empty entry
// leaves the current one in use.
ScopedCropPlanners::ScopedCropPlanners(CropPlanners replacement) : previous_(planners()) {
    if (replacement.plan_walk_chunks) planners().plan_walk_chunks = std::move(replacement.plan_walk_chunks);
    if (replacement.plan_crop_windows) planners().plan_crop_windows = std::move(replacement.plan_crop_windows);
}

// Puts back the pair saved at construction, so nested scopes have to end in reverse order of their
// creation.
ScopedCropPlanners::~ScopedCropPlanners() { planners() = std::move(previous_); }

}  // namespace detail

// --- Module functions -----------------------------------------------------------------------

std::optional<std::pair<int, int>> _plate_size_of(const fs::path& frames_dir) {
    // The frames the track's sessions read, however the clip names them: an imported
    // clip's model frames carry names of their own.
    std::vector<fs::path> frames;
    // An unreadable folder, a folder with no PNG and an image that cannot be read all give no size
    // instead of an error.
    try {
        frames = clients::list_frame_files(frames_dir);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Model frames are PNG; the first of them in the sessions' order gives the plate.
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [](const fs::path& f) { return values::strip_lower(f.extension().string()) == ".png"; });
    if (first == frames.end()) return std::nullopt;
    const auto image = frame_io::read_cv_image(first->string(), cv::IMREAD_GRAYSCALE);
    if (!image || image->empty()) return std::nullopt;
    // Width comes first, then height: columns before rows.
    return std::pair<int, int>{image->cols, image->rows};
}

// Rebuilds a layer's normalized boxes from its masks on disk, for frames lo to hi inclusive. A
// frame with a missing, unreadable, multi-channel or empty mask is left out of the map, so the
// caller sees a gap, not a zero-sized box.
std::map<std::int64_t, layer_masks::NormBox> _boxes_from_layer_masks(const fs::path& masks_base_dir,
                                                                     std::int64_t layer_id, std::int64_t start_frame,
                                                                     std::int64_t lo, std::int64_t hi) {
    std::map<std::int64_t, layer_masks::NormBox> boxes;
    for (std::int64_t f = lo; f <= hi; ++f) {
        const fs::path path = mask_publish::layer_frame_path(masks_base_dir, layer_id, f, start_frame);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        const auto mask = frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE);
        if (!mask || mask->channels() != 1) continue;
        const auto box = crop_window::mask_bbox(*mask);
        const int w = mask->cols, h = mask->rows;
        if (!box || w <= 0 || h <= 0) continue;
        // The box's last column and row are part of the object, so 1 is added before dividing to
        // get the outer edge. An object in columns 10 to 19 of a 100 pixel wide mask gives 0.10 to
        // 0.20, and one that reaches the last column gives exactly 1.0.
        boxes[f] = {double((*box)[0]) / w, double((*box)[1]) / h, double((*box)[2] + 1) / w, double((*box)[3] + 1) / h};
    }
    return boxes;
}

// --- One chunk ------------------------------------------------------------------------------

void SegmentationMixin::_drop_crop_scratch(const fs::path& scratch) {
    std::error_code ec;
    // Having no folder is normal here: a chunk can fail before its scratch folder is made.
    if (!fs::is_directory(scratch, ec)) return;
    _sweep_flat_obj_masks(scratch);
    _drop_support_sidecars(scratch);
    // Something of the server's may still lie there; the next chunk reuses the folder.
    (void)held_folder::remove_empty_folder(scratch);
}

// Retracks one chunk in its own video session: the pass-1 mask of the seed frame is the only
// prompt, masks stream into a scratch folder, and on_mask promotes each wanted one over the pass-1
// mask. Returns the number of frames published. 0 is also the answer when there is no seed mask or
// no window plan; other failures are thrown after cleaning up.
std::int64_t SegmentationMixin::_retrack_one_crop_chunk(const RetrackCropChunkOptions& o) {
    if (!o.tracker) throw ValueError("crop retrack needs a tracker client");
    if (!o.layer) throw ValueError("crop retrack needs a layer");
    const std::int64_t layer_id = o.layer->object_id;
    const auto [start, end, seed] = o.chunk;
    const fs::path seed_path = mask_publish::layer_frame_path(o.masks_base_dir, layer_id, seed, o.start_frame);
    const fs::path scratch = o.inflight_dir / std::string(CROP_INFLIGHT_SUBDIR);
    std::error_code ec;
    // The seed mask is the only prompt of this session, so without it the chunk has nothing to
    // start from and its pass-1 masks stay.
    if (!fs::is_regular_file(seed_path, ec)) {
        log().info("SAM3 crop retrack: no pass-1 mask for layer %d frame %d", layer_id, seed);
        return 0;
    }
    std::map<std::int64_t, two_pass_track::PixelBox> local_boxes;
    // The window planner counts from the chunk's first frame: in a chunk 40-60 the box of frame 45
    // is stored under 5, and the frame count is 21. Frames without a box are simply absent.
    for (const auto& [f, box] : o.pixel_boxes)
        if (f >= start && f <= end) local_boxes[f - start] = box;
    // True when the seed is the chunk's first frame. It changes two things: the planner gets an
    // explicit size rate, and the session starts with trim_past_non_cond_mem on.
    const bool blind_seed = seed == start;
    const std::int64_t frame_count = end - start + 1;
    const auto planned = planners().plan_crop_windows(
        local_boxes, frame_count, o.plate_w, o.plate_h,
        {.size_rate = blind_seed ? std::optional<double>(two_pass_track::CROP_WINDOW_SIZE_RATE) : std::nullopt});
    // Returns before the scratch folder or a session exists, so there is nothing to clean up.
    if (!planned) return 0;

    const auto found_members = o.members_by_layer.find(layer_id);
    // A layer missing from the member map is treated as made of this one object.
    const std::vector<std::int64_t> members =
        found_members != o.members_by_layer.end() ? found_members->second : std::vector<std::int64_t>{o.obj_id};

    // Declared outside the try block so the handler can tell whether a session was opened; an
    // empty id means there is none to close.
    std::string sid;
    std::int64_t published = 0;
    std::set<std::int64_t> found_frames;
    try {
        (void)held_folder::HeldFolder::make(scratch);
        Json windows = Json::array();
        for (const auto& w : planned->windows) windows.push_back(Json::array({w[0], w[1], w[2], w[3]}));
        Json params = Json::object();
        params["offload_video_to_cpu"] = o.offload;
        // The session is given the clip's own frame numbers, although the windows were planned on
        // numbers counted from 0.
        params["frame_range"] = Json::array({start, end});
        params["trim_past_non_cond_mem"] = blind_seed;
        params["crop_windows"] = std::move(windows);
        params["crop_plate"] = Json::array({o.plate_w, o.plate_h});
        params["crop_input"] = Json::array({planned->crop_input.first, planned->crop_input.second});
        params["frame_margin"] = o.frame_margin ? Json(*o.frame_margin) : Json();
        params["subset_root"] = detail::subset_root_for(o.masks_base_dir).string();
        clients::TrackerCallbacks start_callbacks;
        if (o.ctx) {
            const detail::ChildWords words = detail::child_words(*o.ctx);
            start_callbacks.on_progress = words.on_progress;
            start_callbacks.on_status = words.on_status;
        }
        const Json started = o.tracker->start_video_session(o.frames_dir, params, start_callbacks);
        auto sid_it = started.find("session_id");
        if (sid_it == started.end()) throw KeyError("session_id");
        sid = sid_it->is_string() ? sid_it->get<std::string>() : (sid_it->is_null() ? std::string() : sid_it->dump());

        o.tracker->add_prompt(
            {{"frame_index", seed}, {"obj_id", o.obj_id}, {"mask_path", seed_path.string()}, {"session_id", sid}});

        std::set<std::pair<std::int64_t, std::int64_t>> failed;
        // Runs for each streamed mask while propagate is working. It holds references to locals of
        // this method, so it must not be called once the method has left this block.
        auto on_mask = [&](const Json& data) {
            const Json& fidx_value = json_fields::get_or_null(data, "frame_index");
            const Json& mask_b64 = json_fields::get_or_null(data, "mask_b64");
            if (fidx_value.is_null() || mask_b64.is_null()) return;
            const std::int64_t fidx = values::to_int(fidx_value);
            // The seed keeps its prompt mask, a correction frame its own.
            if (fidx == seed || o.keep_frames.count(fidx) || fidx < start || fidx > end) return;
            // The tracker still walks the whole chunk; frames outside this set are tracked but
            // their stored masks are not replaced.
            if (o.publish_only && !o.publish_only->count(fidx)) return;
            bool ok = false;
            try {
                ok = _promote_streamed_mask(o.masks_base_dir, scratch, o.obj_id, fidx,
                                            {.layer_id = layer_id,
                                             .member_obj_ids = members,
                                             .start_frame = o.start_frame,
                                             .support_name = optional_text(json_fields::get_or_null(data, "support_name")),
                                             .support_digest = optional_text(json_fields::get_or_null(data, "support_digest"))});
            } catch (const std::exception& e) {
                log().warning("crop retrack: frame %s of layer %s not published; replayed when the chunk ends: %s",
                              values::str(fidx_value), std::to_string(o.layer->object_id), e.what());
                // Returning instead of throwing keeps the stream going. The frame is remembered
                // and tried again after propagate has finished, while the scratch masks still
                // exist.
                failed.insert({layer_id, fidx});
                return;
            }
            // A mask that was not promoted is neither counted nor shown, and it is not queued for
            // replay: only an exception does that.
            if (!ok) return;
            ++published;
            if (o.published_frames) o.published_frames->insert(fidx);
            // A published mask without a bounding box counts as written but not as found. The
            // difference matters for the lost frames recorded below.
            if (!json_fields::get_or_null(data, "bbox").is_null()) found_frames.insert(fidx);
            const std::string b64 = mask_b64.is_string() ? mask_b64.get<std::string>() : values::str(mask_b64);
            if (o.ctx && !b64.empty()) o.ctx->emit_frame_mask(fidx, layer_id, b64);
        };

        clients::TrackerCallbacks callbacks;
        callbacks.on_frame_mask = on_mask;
        callbacks.on_progress = o.on_progress;
        if (o.ctx) {
            progress::ProgressContext* ctx = o.ctx;
            callbacks.check_cancel = [ctx] { ctx->check_cancel(); };
            callbacks.on_shortage = ctx->shortage_warning("SAM3");
        }
        // Masks are written to scratch, not to the layer's folder, so a pass-1 mask stays in place
        // until the new one for that frame is promoted. The walk begins at the seed, which need
        // not be the chunk's first frame.
        const Json result = o.tracker->propagate({{"session_id", sid},
                                                  {"output_dir", scratch.string()},
                                                  {"start_frame", start},
                                                  {"end_frame", end},
                                                  {"start_frame_index", seed},
                                                  {"refine_cond_frames", false},
                                                  {"run_id", o.run_id}},
                                                 callbacks);

        if (!failed.empty()) {
            // The list is copied before the replay so the two can be compared afterwards. If 41
            // and 42 were tried and 42 is still listed as failed, only 41 is added to the count
            // and to the published frames.
            const auto tried = failed;
            _replay_failed_publishes(o.masks_base_dir, failed, {{layer_id, members}}, o.start_frame);
            for (const auto& pair : tried) {
                if (failed.count(pair)) continue;
                ++published;
                if (o.published_frames) o.published_frames->insert(pair.second);
            }
        }
        // Whatever object id the tracker reports, the frames are booked under this layer, since
        // the session holds only its one object.
        if (o.lost_frames_into)
            detail::record_lost_frames(o.lost_frames_into->_track_lost_frames, result,
                                       [layer_id](std::int64_t) { return std::optional<std::int64_t>(layer_id); },
                                       o.start_frame,
                                       {.found_layer = layer_id,
                                        .found = std::vector<std::int64_t>(found_frames.begin(), found_frames.end())});
    } catch (...) {
        // The session is closed before the scratch folder is dropped, as on the normal path.
        // Errors of either step are held back so that the first failure is the one rethrown.
        if (!sid.empty()) {
            try {
                o.tracker->close_video_session(sid, Json::object());
            } catch (const std::exception&) {
            }
        }
        try {
            _drop_crop_scratch(scratch);
        } catch (const std::exception& e) {
            log().warning("crop retrack: scratch folder %s not removed: %s", scratch.string(), e.what());
        }
        throw;
    }
    if (!sid.empty()) {
        try {
            o.tracker->close_video_session(sid, Json::object());
        } catch (const std::exception&) {
        }
    }
    _drop_crop_scratch(scratch);
    log().info("SAM3 crop retrack: layer %d frames %d-%d seed %d wrote %d", layer_id, start, end, seed, published);
    return published;
}

// --- The whole pass ---------------------------------------------------------------------------

std::int64_t SegmentationMixin::_retrack_small_crop_chunks(const RetrackSmallCropOptions& o) {
    // Works in two phases. The first goes through the layers in scope and plans chunks for each,
    // the second runs all chunks one after the other through _retrack_one_crop_chunk. Returns the
    // number of masks rewritten over all layers.
    if (!o.session) throw ValueError("crop retrack needs a session");
    promptbench::Promptbench& session = *o.session;
    progress::ProgressContext* ctx = o.ctx;
    const double overscan = layer_crop::overscan();
    std::vector<CropJob> jobs;

    // The layers a track may write: never a locked one or one whose masks come from elsewhere.
    for (const promptbench::LayerPtr& layer : track_scope_layers(session)) {
        if (ctx) ctx->check_cancel();
        const std::int64_t layer_id = layer->object_id;
        const auto instances = session.layer_instances(layer);
        // The session of a chunk is prompted with one object only, so a layer made of two or more
        // keeps its pass-1 masks.
        if (instances.size() >= 2) {
            log().info("SAM3 crop retrack: skip layer %d, %d objects share one window", layer_id,
                       static_cast<std::int64_t>(instances.size()));
            continue;
        }
        const auto primary = session.primary_obj_id(layer);
        if (!primary) continue;
        std::map<std::int64_t, layer_masks::NormBox> stored = layer->crop_boxes;
        // Boxes already on the layer are preferred. Only when it has none are the pass-1 masks
        // read, and what they give is stored in the session as well as used here.
        if (stored.empty()) {
            stored = _boxes_from_layer_masks(o.masks_base_dir, layer_id, o.start_frame, o.range_lo, o.range_hi);
            if (!stored.empty()) session.update_layer_crop_boxes(layer_id, stored);
        }
        auto pixel_boxes = layer_crop::norm_boxes_to_pixels(stored, o.plate_w, o.plate_h);
        std::optional<std::set<std::int64_t>> publish_only;
        if (o.walked) {
            auto it = o.walked->find(layer_id);
            const std::set<std::int64_t> walked_here = it == o.walked->end() ? std::set<std::int64_t>{} : it->second;
            // If none of the walked frames has a box, the object was not located on any of them
            // and a crop has nothing to be cut around.
            if (std::none_of(walked_here.begin(), walked_here.end(),
                             [&](std::int64_t f) { return pixel_boxes.count(f) != 0; }))
                continue;
            if (!o.writes) {
                publish_only = walked_here;
            } else {
                // With a write limit, only the walked frames that it lets through may be
                // published. A layer absent from its answer gets an empty set and is skipped just
                // below.
                const auto confined = o.writes->confine({{layer_id, walked_here}});
                auto c = confined.find(layer_id);
                publish_only = c == confined.end() ? std::set<std::int64_t>{} : c->second;
            }
            if (publish_only->empty()) continue;
        }
        std::vector<two_pass_track::Walk> walks;
        if (o.walks)
            if (auto it = o.walks->find(layer_id); it != o.walks->end()) walks = it->second;
        std::vector<std::int64_t> keyframes;
        // All keyframes go in here, corrections included; the planner gets the corrections and the
        // founding keys again as lists of their own.
        for (const auto& [frame, kf] : layer->keyframes) {
            (void)kf;
            keyframes.push_back(frame);
        }
        auto chunks = planners().plan_walk_chunks(pixel_boxes, walks, o.range_lo, o.range_hi, o.plate_w, o.plate_h,
                                                  {.overscan = overscan,
                                                   .keyframes = keyframes,
                                                   .corrective_frames = correction_frames(*layer),
                                                   .cut_at = governing_frames(*layer)});
        // The stretches are planned over every frame of the range, as a track of the whole
        // layer plans them: a job that walked some frames only rewrites those, with the
        // chunks that hold them, so that they come out as that track makes them.
        if (publish_only)
            std::erase_if(chunks, [&](const two_pass_track::WalkChunk& c) {
                // Drops a chunk that holds no frame to publish. With frames 12 and 90, chunk 20-60
                // goes, because the first frame at or after 20 is 90, past its end; chunk 80-100
                // stays.
                auto first = publish_only->lower_bound(c.start);
                return first == publish_only->end() || *first > c.end;
            });
        if (chunks.empty()) {
            log().info(
                "SAM3 crop retrack: layer %d has no run worth a cropped pass over %d-%d (needs a stretch of %d+ frames "
                "with the object under %.0f%% of the plate's short side, counting gaps of up to %d frames with no mask)",
                layer_id, o.range_lo, o.range_hi, two_pass_track::MIN_CROP_CHUNK_FRAMES,
                two_pass_track::entered_below(overscan) * 100.0, two_pass_track::MAX_BLIND_GAP_FRAMES);
            continue;
        }
        // Copied out before the job is built, since the next statement moves the chunks away and
        // the display still needs their ranges.
        std::vector<std::pair<std::int64_t, std::int64_t>> plan;
        for (const auto& c : chunks) plan.emplace_back(c.start, c.end);
        jobs.push_back(CropJob{layer, *primary, std::move(pixel_boxes), std::move(chunks), std::move(publish_only)});
        if (ctx) ctx->emit_track_plan(layer_id, plan);
    }

    // The length of the progress bar in frames, both ends counted: chunks 10-19 and 40-59 make 10
    // + 20 = 30.
    std::int64_t crop_frames = 0;
    for (const auto& job : jobs)
        for (const auto& c : job.chunks) crop_frames += c.end - c.start + 1;
    // Stays empty when there is no bar or no frame to walk, so each use has to test it first.
    progress::SectionCallback report;
    if (o.track_bar && crop_frames != 0) report = o.track_bar->as_section_callback({.report_frames = false});
    std::int64_t rewritten = 0;
    std::int64_t done_frames = 0;

    // Ends the pass for the display and the tracker, on success and on failure alike. The plate
    // store is released only if at least one job was planned, and an error in doing so is only
    // logged.
    auto close_display = [&] {
        if (ctx) {
            ctx->emit_track_window(-1, -1, -1);
            ctx->emit_track_plan(-1, {});
        }
        if (!jobs.empty() && o.tracker && o.tracker->offers_release_plate_store()) {
            try {
                o.tracker->release_plate_store();
            } catch (const std::exception& e) {
                log().debug("crop retrack: plate store not released: %s", e.what());
            }
        }
    };

    try {
        for (const CropJob& job : jobs) {
            const promptbench::Layer& layer = *job.layer;
            if (ctx) ctx->status(progress_texts::shown(progress_texts::FOLLOWING_CLOSER));
            const auto corrections = correction_frames(layer);
            for (const auto& chunk : job.chunks) {
                if (ctx) {
                    // Cancelling is checked between chunks here and, through the tracker callback,
                    // within a chunk.
                    ctx->check_cancel();
                    ctx->emit_track_window(layer.object_id, chunk.start, chunk.end);
                }
                const std::int64_t chunk_len = chunk.end - chunk.start + 1;
                // Filled by the chunk with the frames really published, so the record below does
                // not claim frames that were only walked.
                std::set<std::int64_t> chunk_published;
                // Taken by value before the chunk runs, as the progress callback adds the position
                // within the chunk to the frames of all chunks before it.
                const std::int64_t base = done_frames;
                const std::string label = "Crop retrack " + layer.name;
                clients::OnProgress chunk_progress = [&report, base, chunk_len, label, crop_frames](
                                                         std::int64_t current, std::int64_t total,
                                                         const std::string& message) {
                    if (!report) return;
                    // Scales the tracker's own count to the chunk's length: 5 of 10 steps in a 20
                    // frame chunk is 10 frames, so with 30 frames done before it the bar shows 40.
                    // A total of 0 reports no advance instead of dividing by it.
                    const std::int64_t walked_frames =
                        total > 0 ? static_cast<std::int64_t>(values::round_half_even(
                                        static_cast<double>(current) / static_cast<double>(total) * chunk_len))
                                  : 0;
                    report(base + walked_frames, crop_frames, message.empty() ? label : message);
                };
                const std::string run_id = session.run_id;
                const std::int64_t n = _retrack_one_crop_chunk({.tracker = o.tracker,
                                                                .layer = job.layer,
                                                                .obj_id = job.primary,
                                                                .chunk = chunk,
                                                                .pixel_boxes = job.pixel_boxes,
                                                                .frames_dir = o.frames_dir,
                                                                .masks_base_dir = o.masks_base_dir,
                                                                .plate_w = o.plate_w,
                                                                .plate_h = o.plate_h,
                                                                .start_frame = o.start_frame,
                                                                .inflight_dir = o.inflight_dir,
                                                                .members_by_layer = o.members_by_layer,
                                                                .ctx = ctx,
                                                                .offload = o.offload,
                                                                .on_progress = chunk_progress,
                                                                .run_id = run_id,
                                                                .publish_only = job.publish_only,
                                                                .keep_frames = {corrections.begin(), corrections.end()},
                                                                .published_frames = &chunk_published,
                                                                .lost_frames_into = &session,
                                                                .frame_margin = o.frame_margin});
                // Recorded after each chunk, not at the end, so that chunks already finished keep
                // their record if a later one throws. Without stamp_keys_for nothing is recorded.
                if (o.stamp_keys_for && !chunk_published.empty()) {
                    try {
                        track_record::record_walked(o.masks_base_dir / names::name("layer", layer.object_id),
                                                    {{job.primary, chunk_published}},
                                                    {.keys_for = o.stamp_keys_for, .start_frame = o.start_frame});
                    } catch (const std::system_error& e) {
                        // The masks are already in place at this point, so a record that cannot be
                        // written costs repeated work later but does not stop the pass.
                        log().warning(
                            "track record for layer %d not written after crop retrack; those frames will be walked "
                            "again: %s",
                            layer.object_id, e.what());
                    }
                }
                if (n != 0) rewritten += n;
                // Advances by the full length even when the chunk returned 0, otherwise the bar
                // could not reach its total.
                done_frames += chunk_len;
                if (report) report(done_frames, crop_frames, label);
                if (ctx) ctx->emit_track_window(layer.object_id, -1, -1);
            }
        }
    } catch (...) {
        try {
            // An error raised while clearing the display is only logged here, so that it cannot
            // replace the one being rethrown.
            close_display();
        } catch (const std::exception& e) {
            log().warning("crop retrack: display not cleared: %s", e.what());
        }
        throw;
    }
    close_display();
    return rewritten;
}

// --- Track records --------------------------------------------------------------------------

void SegmentationMixin::_write_mask_track_manifest(const ManifestClip& clip, const MaskManifestOptions& options) {
    // Stems keep the order they were given in, and an empty list is written as an empty array, not
    // left out.
    Json stems = Json::array();
    for (const auto& stem : options.frame_stems) stems.push_back(stem);
    const Json manifest = {{"source", options.source},
                           {"frame_stems", std::move(stems)},
                           {"model_id", options.model_id},
                           {"mask_policy", options.mask_policy}};
    const fs::path path = fs::path(clip.root_path) / std::string(shotmemo::MASK_TRACK_MANIFEST);
    // The manifest's folder has to exist before the write; it is made through clip_guard with the
    // clip's root as its base.
    clip_guard::make_folder(clip.root_path, path.parent_path(), "mask manifest");
    json_state::write(path, manifest);
}

}  // namespace tsy::masktrack
