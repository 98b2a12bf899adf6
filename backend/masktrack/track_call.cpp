#include "backend/masktrack/track_call.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/durable.h"
#include "launcher/tsy_paths/tsy_paths.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/jobs/project_lease.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/sam3_batch_planner.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_sources.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/track_record.h"
#include "backend/masktrack/track_helpers.h"
#include "backend/masktrack/track_prompts.h"
#include "backend/promptbench/serial.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::masktrack {

using detail::log;

namespace {

namespace fs = std::filesystem;

// The frames of the whole clip, whatever its length.
constexpr std::int64_t WHOLE_CLIP_LO = -2147483648LL;
constexpr std::int64_t WHOLE_CLIP_HI = 2147483648LL;

std::string trimmed_lower(const std::string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    std::string out = first < last ? std::string(first, last) : std::string();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The track writes a layer's masks, its support record and its identity stamp into the
// layer's folder and its objects' raw masks beside them; a link there that leads out of the
// clip folder would put them outside the project. Refused before anything is written, as a
// re-track refuses the same folders. The clip folder is the one that holds alpha/Hard.
// The clip root above a mask folder (<root>/alpha/Hard); empty when there is none.
fs::path clip_root_of(const fs::path& masks_base_dir) {
    const fs::path masks = masks_base_dir.lexically_normal();
    return (masks.has_filename() ? masks : masks.parent_path()).parent_path().parent_path();
}

// The folders a track of `layers` writes, each checked to lie inside the clip with no link
// on the way; none when the masks have no clip root above them.
std::vector<fs::path> refuse_folders_leading_out(const fs::path& masks_base_dir,
                                                 const std::vector<promptbench::LayerPtr>& layers) {
    const fs::path root = clip_root_of(masks_base_dir);
    if (root.empty()) return {};
    // The clip's service folder too: the track's locks, manifests and matte snapshots go there.
    std::vector<fs::path> folders{root / std::string(tsy_paths::SERVICE_DIRNAME), masks_base_dir,
                                  masks_base_dir / std::string(mask_publish::RAW_MASK_SUBDIR)};
    for (const promptbench::LayerPtr& layer : layers) {
        const fs::path layer_dir = masks_base_dir / names::name("layer", layer->object_id);
        folders.push_back(layer_dir);
        // Its sidecars: the identity stamp's service folder and the support store.
        folders.push_back(layer_dir / std::string(tsy_paths::SERVICE_DIRNAME));
        const fs::path support = support_io::support_dir_for_layer(masks_base_dir, layer->object_id);
        folders.push_back(support);
        folders.push_back(support_io::logits_dir(support));
        std::vector<std::int64_t> members = layer->member_obj_ids;
        if (members.empty()) members = {layer->object_id};
        for (const std::int64_t id : members)
            if (id >= 1) folders.push_back(mask_publish::raw_member_path(masks_base_dir, id, 0).parent_path());
    }
    for (const fs::path& folder : folders) clip_guard::checked(root, folder, "segmentation track");
    return folders;
}

// "[3, 7]".
std::string list_text(const std::vector<std::int64_t>& frames) { return fmt::format("[{}]", fmt::join(frames, ", ")); }

// "'Hero' (layer 1)": a layer as the track's verdicts name it.
std::string layer_label(const promptbench::Layer& layer) {
    return values::repr(Json(layer.name)) + " (layer " + std::to_string(layer.object_id) + ")";
}

// The session's layers a track leaves out whatever it is asked, each with why: hidden,
// locked, or with masks that come from elsewhere. Groups hold no masks of their own.
std::vector<std::string> left_out_layers(const promptbench::Promptbench& session) {
    std::vector<std::string> out;
    for (const promptbench::LayerPtr& layer : session.layers) {
        if (!layer || layer->is_group) continue;
        std::string why;
        if (!session.effective_visible(*layer)) why = "is hidden";
        else if (session.effective_locked(*layer)) why = "is locked";
        else if (!layer_sources::is_sam_source(layer->source)) why = "holds masks made elsewhere";
        if (!why.empty()) out.push_back(layer_label(*layer) + " " + why);
    }
    return out;
}

// "{3: [12, 40], 5: [7]}".
std::string describe_anchor_frames(const AnchorFrames& frames) {
    std::vector<std::string> items;
    for (const auto& [oid, list] : frames) items.push_back(fmt::format("{}: {}", oid, list_text(list)));
    return fmt::format("{{{}}}", fmt::join(items, ", "));
}

// "{1: [(20, 99)], 2: []}".
std::string describe_layer_ranges(const std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>& ranges) {
    std::vector<std::string> items;
    for (const auto& [layer_id, windows] : ranges) {
        std::vector<std::string> parts;
        for (const auto& [first, last] : windows) parts.push_back(fmt::format("({}, {})", first, last));
        items.push_back(fmt::format("{}: [{}]", layer_id, fmt::join(parts, ", ")));
    }
    return fmt::format("{{{}}}", fmt::join(items, ", "));
}

std::string layer_folder_name(const promptbench::Layer& layer) { return names::name("layer", layer.object_id); }

// Whether two folders are one place: both made absolute and normalised, links followed
// as far as they exist.
bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec) return a.lexically_normal() == b.lexically_normal();
    const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    if (ec) return a.lexically_normal() == b.lexically_normal();
    return ca == cb;
}

// The holds this process has on in-flight folders, by folder: a later call of the same
// job (a restart, a correction pass) finds its job's hold here instead of locking again.
std::shared_ptr<InflightOwner> hold_inflight_folder(const fs::path& inflight_dir, const std::string& clip) {
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<InflightOwner>> holds;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(inflight_dir, ec), ec);
    if (ec) key = inflight_dir.lexically_normal();
    std::lock_guard lock(mutex);
    for (auto it = holds.begin(); it != holds.end();) it = it->second.expired() ? holds.erase(it) : std::next(it);
    if (auto it = holds.find(key); it != holds.end())
        if (auto held = it->second.lock()) return held;
    std::shared_ptr<InflightOwner> owner;
    try {
        owner = std::make_shared<InflightOwner>(inflight_dir);
    } catch (const fs::filesystem_error& e) {
        throw project_lease::HeldByAnotherJob(
            fmt::format("Clip '{}': another running job is tracking into {}; wait for it to finish or cancel it ({})",
                        clip, inflight_dir.string(), e.code().message()));
    }
    holds[key] = owner;
    return owner;
}

// Runs the call's clean-up when the tracking call leaves, whichever way it leaves.
class CleanupGuard {
public:
    explicit CleanupGuard(TrackCall& call) : call_(call) {}
    ~CleanupGuard() {
        try {
            call_.cleanup();
        } catch (const std::exception& e) {
            log().warning("track clean-up failed: %s", e.what());
        } catch (...) {
            log().warning("track clean-up failed");
        }
    }
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;

private:
    TrackCall& call_;
};

}  // namespace

namespace detail {

std::string normalised_direction(const std::optional<std::string>& direction) {
    // The module's one normaliser; only the refusal's text differs from the helpers': the
    // entry shows the normalised value.
    const std::string value = normalize_track_direction(direction ? Json(*direction) : Json());
    if (!continue_plan::TRACK_DIRECTIONS.contains(value))
        throw ValueError("unsupported SAM3 track direction: '" + value + "'");
    return value;
}

std::string normalised_mode(const std::optional<std::string>& mode) {
    const std::string value = trimmed_lower(mode && !mode->empty() ? *mode : "continue");
    if (!TRACK_MODES.contains(value)) throw ValueError("unsupported SAM3 track mode: '" + value + "'");
    return value;
}

std::int64_t postprocess_work_for(std::int64_t inference_work) {
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double scaled = static_cast<double>(inference_work) * SAM_POSTPROCESS_WORK_RATIO;
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::nearbyint(scaled)), 1);
}

}  // namespace detail

std::int64_t SegmentationMixin::track_segmentation_layers(const TrackOptions& options) {
    weightbook::pins_resident_model resident(*this);
    TrackCall call(*this, options);
    return call.run();
}

TrackCall::TrackCall(SegmentationMixin& service_, TrackOptions options_)
    : service(service_),
      options(std::move(options_)),
      call_track([&service_](const TrackOptions& o) { return service_.track_segmentation_layers(o); }) {}

std::int64_t TrackCall::run() {
    check_arguments();
    if (options._apply_corrections && options._vram_rollover_count == 0) return run_corrections();
    return track();
}

fs::path TrackCall::layer_dir(const promptbench::Layer& layer) const {
    return st.masks_base_dir / layer_folder_name(layer);
}

std::vector<std::int64_t> TrackCall::instance_ids(const promptbench::Layer& layer) const {
    std::vector<std::int64_t> ids;
    for (const promptbench::ObjectPtr& meta : st.session->layer_instances(layer)) ids.push_back(meta->sam3_obj_id);
    return ids;
}

std::string TrackCall::clip_label() const {
    if (st.ctx && !st.ctx->clip_name.empty() && st.ctx->clip_name != "seg_track") return st.ctx->clip_name;
    return _server_masks.string();
}

void TrackCall::check_arguments() {
    options.track_direction = detail::normalised_direction(options.track_direction);
    options.track_mode = detail::normalised_mode(options.track_mode);
    _wipe = *options.track_mode == "retrack" && options._vram_rollover_count == 0;
    // Before any folder is made: a back-to-front in and out range is refused naming both
    // ends, and an empty one (a clip without frames) has nothing to track and nothing
    // already made, so finding no work in it is no verdict that the work is done.
    if (options.session) {
        const auto [first, last] = options.session->get_effective_range(options.total_frames);
        if (first > last)
            throw RuzevuzidError("Nothing was tracked: the range to track holds no frame (the clip has " +
                                 std::to_string(options.total_frames) + " frame(s)).");
    }
}

TrackOptions TrackCall::correction_pass_options() const {
    TrackOptions o;
    o.session = options.session;
    o.frames_dir = options.frames_dir;
    // The folder this call was given, never a working copy of it.
    o.masks_base_dir = options.masks_base_dir;
    o.total_frames = options.total_frames;
    o.ctx = options.ctx;
    o.threshold = options.threshold;
    o.start_frame = options.start_frame;
    o.vram_guard_enabled = options.vram_guard_enabled;
    o.vram_guard_min_free_gb = options.vram_guard_min_free_gb;
    o.two_pass_crop = options.two_pass_crop;
    o.shared_memory = options.shared_memory;
    o.frame_margin = options.frame_margin;
    o._run_crop_retrack = options._run_crop_retrack;
    o._apply_corrections = false;
    return o;
}

std::int64_t TrackCall::run_corrections() {
    st.session = options.session;
    auto out = std::make_shared<TrackJobOut>();

    TrackOptions first = correction_pass_options();
    first.track_direction = options.track_direction;
    first.track_mode = options.track_mode;
    first._job_out = out;
    std::int64_t total = call_track(first);

    AnchorFrames pending = st._left_out();
    // Each pass must apply at least one correction frame to make progress, so the frames
    // pending now bound the passes.
    const std::int64_t bound = TrackRunState::left_out_walk_limit(pending);
    for (std::int64_t pass = 0; pass < bound; ++pass) {
        log().info("track: walking the stretches of the corrections left out of a session: %s",
                   describe_anchor_frames(pending));
        TrackOptions next = correction_pass_options();
        next.track_direction = std::string("bidirectional");
        next.track_mode = std::string("continue");
        next._only_anchors = pending;
        next._carry_bounds = out->bounds;
        next._job_streamed = out->streamed;
        next._job_out = out;
        total += call_track(next);

        AnchorFrames left = st._left_out();
        if (left.empty() || left == pending) break;
        pending = std::move(left);
    }
    if (!out->no_masks.empty()) {
        std::string text;
        for (const std::string& line : out->no_masks) text += (text.empty() ? "" : " ") + line;
        throw RuzevuzidError(text);
    }
    return total;
}

std::int64_t TrackCall::track() {
    // What the track reads of the project (prompt masks, the masks a continue or a re-track
    // starts from, its own masks as it lays them out) is read only as the project's own
    // files, never through a link that leads out of it.
    const fs::path read_root = clip_root_of(options.masks_base_dir);
    const clip_guard::ReadScope reads(read_root == read_root.root_path() ? fs::path() : read_root);
    prepare_folders();
    create_run_state();
    CleanupGuard guard(*this);
    try {
        open_context();
        if (std::optional<std::int64_t> early = plan()) return *early;
        run_passes();
        return after_passes();
    } catch (const detail::SAM3RolloverRequested& request) {
        return on_rollover(request);
    } catch (const JobCancelledError&) {
        on_cancelled();
        throw;
    } catch (const ServerError& e) {
        on_failure();
        // The server's own text says neither which engine nor what it was doing.
        std::string layers;
        for (const promptbench::LayerPtr& layer : st.batch_layers.empty() ? _identity_layers : st.batch_layers)
            if (layer) layers += (layers.empty() ? "" : ", ") + TrackRunState::_layer_label(*layer);
        std::throw_with_nested(RuzevuzidError(tsy_text::tr(
            "SAM3 failed tracking '{clip}' ({layers}): {error}",
            "{clip} names the clip; {layers} the layers being tracked, each \"name #number\"; {error} the "
            "server's failure.",
            Json{{"clip", clip_label()}, {"layers", layers}, {"error", e.what()}})));
    } catch (...) {
        on_failure();
        throw;
    }
}

// ---- working folders and run identity ----

void TrackCall::prepare_folders() {
    promptbench::Promptbench& session = *options.session;
    st.service = &service;
    st.session = &session;
    st.frames_dir = options.frames_dir;
    st.threshold = options.threshold;
    st.start_frame = options.start_frame;
    st.frame_margin = options.frame_margin;
    st.track_direction = *options.track_direction;
    st.track_mode = *options.track_mode;
    st._only_anchors = options._only_anchors;

    st._resume_keys_seed = options._vram_rollover_count > 0;
    _server_masks = options.masks_base_dir;
    st._server_masks = _server_masks.string();
    // A locked layer, or one whose masks come from elsewhere, is never written by a track,
    // whatever the selection: the job tracks the project's other layers.
    _identity_layers = track_scope_layers(session);
    _held_paths = refuse_folders_leading_out(_server_masks, _identity_layers);
    for (const promptbench::LayerPtr& layer : _identity_layers)
        layer_artifacts::prepare_layer_artifact_dir(_server_masks / layer_folder_name(*layer), promptbench::artifact_owner(*layer), "sam");
    // The folders as checked and made here are the ones the track writes, even when one is
    // moved aside and its name linked elsewhere meanwhile; the track then fails naming it.
    if (!_held_paths.empty())
        _held_folders = clip_guard::pin_folders(clip_root_of(_server_masks), _held_paths, "segmentation track", false);
    // Those not made yet are made below a pinned folder (alpha/Hard), one name at a time with
    // no link followed, and checked in place as the others once the track has written them.

    _seg_res = std::make_unique<net_localize::detail::IOResolver>(net_localize::localization_enabled());
    st.masks_base_dir = _seg_res->output(_server_masks, /*seed=*/true);
    for (const promptbench::LayerPtr& layer : _identity_layers)
        layer_artifacts::prepare_layer_artifact_dir(st.masks_base_dir / layer_folder_name(*layer), promptbench::artifact_owner(*layer),
                                                    "sam");

    st.run_id = promptbench::normalize_run_id(session.run_id.empty() ? Json() : Json(session.run_id));
    session.run_id = st.run_id;
    st._server_prompts_root = _server_masks / "prompts" / st.run_id;
    // The run's prompt masks go there: checked in place with the other folders it writes.
    if (!_held_paths.empty()) {
        _held_paths.push_back(_server_masks / "prompts");
        _held_paths.push_back(st._server_prompts_root);
    }
    st._local_prompts_root = st.masks_base_dir / "prompts" / st.run_id;
    st._inflight_dir = st.masks_base_dir / INFLIGHT_SUBDIR / st.run_id;

    if (!same_place(st.masks_base_dir, _server_masks))
        log().info("SAM3 masks are localized to %s; incremental publish survives a kill only as far as the next sync "
                   "to %s",
                   st.masks_base_dir.string(), _server_masks.string());
}

// ---- run state, job context and effective range ----

void TrackCall::create_run_state() {
    st._members_by_layer.clear();
    for (const promptbench::LayerPtr& layer : _identity_layers) {
        std::vector<std::int64_t> members = layer->member_obj_ids;
        if (members.empty()) members = {layer->object_id};
        st._members_by_layer[layer->object_id] = std::move(members);
    }
    st._failed_publishes.clear();
    visible_layers.clear();
    st.streamed_frames_by_layer.clear();
    keyframe_walks.clear();
    if (options._carry_walks)
        for (const auto& [oid, walks] : *options._carry_walks) keyframe_walks[oid] = walks;
    st.run_streamed_frames_by_layer.clear();
    active_run.reset();
}

void TrackCall::open_context() {
    if (!options.ctx) {
        own_ctx = std::make_unique<progress::ProgressContext>(
            progress::ContextFields{.clip_name = "seg_track", .pipeline_name = std::string(TRACK_PIPELINE)});
        options.ctx = own_ctx.get();
    }
    st.ctx = options.ctx;
    st._warnings.clear();
    st._confidence_map.clear();
    st._layer_bbox_acc.clear();
    st._layer_bbox_frames.clear();

    st.ctx->status(progress_texts::shown(progress_texts::PLANNING_TRACK));
    st.session->sync_layers_to_objects();

    const auto [first, last] = st.session->get_effective_range(options.total_frames);
    st.requested_start = st.start = first;
    st.requested_end = st.end = last;
}

// ---- planning ----

std::optional<std::int64_t> TrackCall::plan() {
    start_state();
    if (auto early = triage_layers()) return early;
    plan_instances();
    if (auto early = plan_run_list()) return early;
    wake_tracker();
    reset_window();
    prepare_inflight();
    return std::nullopt;
}

void TrackCall::start_state() {
    promptbench::Promptbench& session = *st.session;
    if (options._vram_rollover_count == 0) {
        std::map<std::int64_t, Json> keys;
        for (const promptbench::LayerPtr& layer : _identity_layers)
            for (const promptbench::ObjectPtr& meta : session.layer_instances(*layer))
                keys[meta->sam3_obj_id] = detail::instance_keys_of(*meta);
        session._track_record_keys = std::move(keys);
        session._track_unapplied_corrections.clear();
        // The cleared-checkpoint notes are the job's hand-off: a later correction pass of
        // the same job adds to what the first pass noted.
        if (!options._only_anchors) session._track_checkpoints_cleared.clear();
    }

    _two_pass_on = options.two_pass_crop || TWO_PASS_CROP;
    // While a close-up pass is to follow, what the first passes stamp stays owed to it
    // until it has run; a restart pays what the job's earlier calls stamped so.
    st._close_up_plate.reset();
    st._owed_stamped.clear();
    if (_two_pass_on && options._run_crop_retrack) st._close_up_plate = _plate_size_of(options.frames_dir);
    if (options._vram_rollover_count > 0 && options._job_out) st._owed_stamped = options._job_out->owed;

    _salvaged = SegmentationMixin::_salvage_inflight_masks(st.masks_base_dir, _identity_layers, st.start_frame,
                                                           st._close_up_owed_of(/*own=*/false));
    // Also when the track then finds nothing to do: a killed track's views are no use to anyone.
    detail::sweep_dead_subset_folders(detail::subset_root_for(st.masks_base_dir));
    if (_salvaged != 0) st.ctx->status(progress_texts::shown(progress_texts::RECOVERED_MASKS));

    st.coverage_by_layer.clear();
    st.stale_by_instance.clear();
    st.settled_by_instance.clear();
    if (_wipe) return;

    const track_record::KeysFor keys_for = [this](std::int64_t oid) { return st._record_keys(oid); };
    for (const promptbench::LayerPtr& layer : _identity_layers)
        st.coverage_by_layer[layer->object_id] =
            continue_plan::existing_mask_frames(layer_dir(*layer), {.filename_start_frame = st.start_frame,
                                                                    .lo = st.requested_start,
                                                                    .hi = st.requested_end,
                                                                    .layer_id = layer->object_id});

    const auto frame_state_options = [&](const promptbench::Layer& layer) {
        auto it = st.coverage_by_layer.find(layer.object_id);
        auto own = st._owed_stamped.find(layer.object_id);
        return track_record::FrameStateOptions{.covered = it == st.coverage_by_layer.end() ? FrameSet{} : it->second,
                                               .lo = st.requested_start,
                                               .hi = st.requested_end,
                                               .start_frame = st.start_frame,
                                               .keys_for = keys_for,
                                               .owed_here = own == st._owed_stamped.end() ? FrameSet{} : own->second};
    };
    for (const promptbench::LayerPtr& layer : _identity_layers) {
        track_record::StaleReasons why;
        const auto stale = track_record::layer_stale_frames(layer_dir(*layer), instance_ids(*layer),
                                                            frame_state_options(*layer), &why);
        for (const auto& [oid, frames] : stale) {
            if (frames.empty()) continue;
            st.stale_by_instance[{layer->object_id, oid}] = frames;
        }
        // Each reason as it is: a mask no track stamped was not made from other keyframes.
        const std::pair<const track_record::ObjectFrames*, const char*> reasons[] = {
            {&why.other_keys, "were made from other keyframes"},
            {&why.unstamped, "carry no stamp of the keyframes they were made from"},
            {&why.owed, "were left owed to a later pass of their run"}};
        for (const auto& [frames_of, what] : reasons)
            for (const auto& [oid, frames] : *frames_of) {
                if (frames.empty()) continue;
                log().info("stale masks: layer=%d obj=%d %d frame(s) in %d-%d %s", layer->object_id, oid,
                           static_cast<std::int64_t>(frames.size()), *frames.begin(), *frames.rbegin(), what);
            }
    }
    // A restart makes again what the call before it meant to and had not: those masks are
    // still the earlier ones, which the finished job would not have kept.
    if (options._vram_rollover_count > 0 && options._job_out)
        for (const promptbench::LayerPtr& layer : _identity_layers) {
            auto unmade = options._job_out->unmade.find(layer->object_id);
            if (unmade == options._job_out->unmade.end()) continue;
            const FrameSet& covered = st.coverage_by_layer[layer->object_id];
            for (std::int64_t oid : instance_ids(*layer))
                for (std::int64_t f : unmade->second)
                    if (covered.count(f)) st.stale_by_instance[{layer->object_id, oid}].insert(f);
        }
    for (const promptbench::LayerPtr& layer : _identity_layers) {
        const auto settled =
            track_record::layer_settled_frames(layer_dir(*layer), instance_ids(*layer), frame_state_options(*layer));
        for (const auto& [oid, frames] : settled) {
            if (frames.empty()) continue;
            st.settled_by_instance[{layer->object_id, oid}] = frames;
            log().info("settled frames: layer=%d obj=%d %d frame(s) in %d-%d were walked before and hold no object",
                       layer->object_id, oid, static_cast<std::int64_t>(frames.size()), *frames.begin(),
                       *frames.rbegin());
        }
    }
}

std::optional<std::int64_t> TrackCall::triage_layers() {
    promptbench::Promptbench& session = *st.session;
    refused_layers.clear();
    needs_track.clear();
    already_done.clear();
    for (const promptbench::LayerPtr& layer : _identity_layers) {
        const std::int64_t layer_id = layer->object_id;
        const std::vector<std::int64_t> missing = session.corrections_without_mask(
            *layer,
            {.lo = st.requested_start, .hi = st.requested_end, .mask_available = st.mask_available_for(layer_id)});
        if (!missing.empty()) {
            refused_layers.push_back(layer);
            std::vector<std::int64_t> disk;
            for (std::int64_t f : missing) disk.push_back(frame_naming::to_disk_number(f, st.start_frame));
            st._warn(correction_needs_preview_message(layer->name, disk));
            log().warning("skip layer=%d: correction(s) at %s have no preview mask", layer_id, list_text(missing));
            continue;
        }

        bool prompt_refs_valid = true;
        const std::optional<std::int64_t> primary = session.primary_obj_id(*layer);
        const promptbench::ObjectPtr* meta = primary ? session.objects.get(*primary) : nullptr;
        if (meta && *meta) {
            for (const auto& [frame, kf] : (*meta)->keyframes) {
                if (!kf) continue;
                const std::optional<std::string> stored = kf->prompt.mask_path();
                if (!stored || stored->empty()) continue;
                const fs::path expected = st._server_prompt_path(layer_id, *primary, frame);
                if (!st._same_disk_path(fs::path(*stored), expected) || !detail::usable_prompt_mask(expected)) {
                    prompt_refs_valid = false;
                    break;
                }
            }
        }

        FrameSet fresh;
        if (auto it = st.coverage_by_layer.find(layer_id); it != st.coverage_by_layer.end()) fresh = it->second;
        for (std::int64_t f : st._layer_stale(*layer)) fresh.erase(f);
        const FrameSet settled = st._layer_settled(*layer);
        fresh.insert(settled.begin(), settled.end());

        if (!_wipe && st.track_direction == "bidirectional" && prompt_refs_valid &&
            continue_plan::covers_window(fresh, st.requested_start, st.requested_end))
            already_done.push_back(layer);
        else
            needs_track.push_back(layer);
    }

    if (!needs_track.empty()) {
        visible_layers = needs_track;
        log().info("Incremental track: %d layer(s) to track, %d unchanged", static_cast<std::int64_t>(needs_track.size()),
                   static_cast<std::int64_t>(already_done.size()));
    } else {
        visible_layers.clear();
        log().info("Incremental track: 0 layer(s) changed, reusing %d cached layer(s)",
                   static_cast<std::int64_t>(_identity_layers.size()));
    }
    n_objects = visible_layers.size();
    st.ctx->status(progress_texts::shown(progress_texts::PLANNING_TRACK));
    // The job's first call answers for what it was asked; a restart or a correction pass of
    // the same job that finds nothing left is no verdict on the job.
    const bool first_call = options._vram_rollover_count == 0 && !options._only_anchors;
    const std::vector<std::string> left_out = left_out_layers(session);
    std::string left_out_text;
    for (const std::string& item : left_out) left_out_text += (left_out_text.empty() ? "" : "; ") + item;
    if (n_objects == 0 && !refused_layers.empty()) {
        if (first_call && already_done.empty()) {
            std::string named;
            for (const promptbench::LayerPtr& layer : refused_layers)
                named += (named.empty() ? "" : "; ") + layer_label(*layer) +
                         ": a correction has no preview mask yet (preview each correction once, then track again)";
            throw RuzevuzidError("Nothing was tracked: " + named + ".");
        }
        return 0;
    }
    if (n_objects == 0) {
        if (first_call && _identity_layers.empty())
            throw RuzevuzidError(left_out.empty() ? std::string("Nothing was tracked: the session has no layer to track.")
                                                  : "Nothing was tracked: every layer is left out: " + left_out_text +
                                                        ". Show or unlock a layer to track it.");
        std::string text = detail::nothing_to_continue(st._disk(st.start), st._disk(st.end),
                                                       st._settled_count(_identity_layers));
        if (!left_out.empty()) text += " Left out: " + left_out_text + ".";
        st.ctx->status(text);
        return 0;
    }
    if (first_call && !left_out.empty()) st.ctx->status("Left out of the track: " + left_out_text + ".");
    return std::nullopt;
}

void TrackCall::plan_instances() {
    promptbench::Promptbench& session = *st.session;
    if (_wipe) {
        std::set<std::int64_t> regen_ids;
        for (const promptbench::LayerPtr& layer : visible_layers) regen_ids.insert(layer->object_id);
        const std::vector<std::int64_t> ids(regen_ids.begin(), regen_ids.end());
        session.clear_resume_checkpoints({.layer_ids = ids});
        session._track_checkpoints_cleared.push_back(Json{{"direction", nullptr}, {"layer_ids", ids}});
    }

    std::set<std::int64_t> prompt_frames_for_run;
    std::set<std::int64_t> resume_frames_for_run;
    const bool first_call = options._vram_rollover_count == 0 && !options._only_anchors;
    for (const promptbench::LayerPtr& layer : visible_layers) {
        // A keyframe on a frame the clip lacks (a received project, a clip cut shorter) can
        // start no pass: the track goes on without it, and says so once.
        std::vector<std::int64_t> outside;
        for (const auto& item : session.iter_layer_keyframes(*layer))
            if (!item.keyframe->prompt.is_empty() && options.total_frames > 0 &&
                (item.frame_index < 0 || item.frame_index >= options.total_frames))
                outside.push_back(st._disk(item.frame_index));
        if (first_call && !outside.empty())
            st._warn(layer_label(*layer) + ": the keyframe(s) on frame(s) " + list_text(outside) +
                     " lie outside the clip (frames " + std::to_string(st._disk(0)) + "-" +
                     std::to_string(st._disk(options.total_frames - 1)) + ") and were left out of the track.");
        for (const auto& item : session.iter_layer_keyframes(*layer)) {
            const promptbench::Keyframe& kf = *item.keyframe;
            if (kf.prompt.is_empty()) continue;
            if (!kf.is_resume_checkpoint) {
                prompt_frames_for_run.insert(item.frame_index);
            } else if (st.track_direction == "bidirectional" ||
                       (kf.resume_direction && *kf.resume_direction == st.track_direction)) {
                resume_frames_for_run.insert(item.frame_index);
            }
        }
    }
    log().info("SAM3 directional range: direction=%s anchors=%s resume=%s range=%d-%d", st.track_direction,
               list_text({prompt_frames_for_run.begin(), prompt_frames_for_run.end()}),
               list_text({resume_frames_for_run.begin(), resume_frames_for_run.end()}), st.start, st.end);

    st.standard_layers = visible_layers;
    if (options._vram_rollover_count == 0) session._newborn_objects.clear();

    st.plan_by_instance.clear();
    for (const promptbench::LayerPtr& layer : st.standard_layers) {
        const std::int64_t layer_id = layer->object_id;
        for (const promptbench::ObjectPtr& meta : session.layer_instances(*layer)) {
            const std::int64_t oid = meta->sam3_obj_id;
            const InstanceKey key{layer_id, oid};
            Plan plan;
            if (session._newborn_objects.contains(key)) {
                plan = st._newborn_plan(*layer, oid);
                log().info("continue: object %d of layer %d was born during the job this restart resumes; planned on "
                           "its own again (%d pass(es))",
                           oid, layer_id, static_cast<std::int64_t>(plan.size()));
            } else {
                const std::set<std::int64_t> only{oid};
                const std::vector<std::int64_t> owned =
                    st._continue_start_frames(*layer, WHOLE_CLIP_LO, WHOLE_CLIP_HI, only, /*checkpoints=*/false);
                st.owners = FrameSet(owned.begin(), owned.end());
                FrameSet covered;
                if (auto it = st.coverage_by_layer.find(layer_id); it != st.coverage_by_layer.end()) covered = it->second;
                if (auto it = st.settled_by_instance.find(key); it != st.settled_by_instance.end())
                    covered.insert(it->second.begin(), it->second.end());
                std::optional<FrameSet> stale;
                if (auto it = st.stale_by_instance.find(key); it != st.stale_by_instance.end()) stale = it->second;
                // A pass of the job that runs for some keyframes only starts from them
                // wherever they govern a hole.
                std::optional<FrameSet> wanted;
                if (options._only_anchors) {
                    st.wanted.clear();
                    if (auto it = options._only_anchors->find(oid); it != options._only_anchors->end())
                        st.wanted.insert(it->second.begin(), it->second.end());
                    wanted = st.wanted;
                }
                plan = continue_plan::keyframe_segments(
                    covered, st.start, st.end, st.track_direction,
                    {.keyframes = st._continue_start_frames(*layer, st.start, st.end, only),
                     .stale = stale,
                     .owners = st.owners,
                     .preferred = wanted});
                if (options._only_anchors) plan = st.restart_filter(plan);
            }
            st.plan_by_instance.set(key, std::move(plan));
        }
    }
}

std::optional<std::int64_t> TrackCall::plan_run_list() {
    fully_covered.clear();
    fully_covered_ids.clear();
    for (const promptbench::LayerPtr& layer : st.standard_layers) {
        if (st.session->layer_instances(*layer).empty() || !st._layer_plan(*layer).empty()) continue;
        fully_covered.push_back(layer);
        fully_covered_ids.insert(layer->object_id);
    }

    st.group_plans();
    st.runs.clear();
    for (const auto& [plan, members] : st.plan_groups) st._plan_runs(plan, members);
    st.n_runs = st.runs.size();
    st.newborn_unplanned.clear();

    std::vector<std::vector<std::int64_t>> batches;
    for (const detail::TrackRun& r : st.runs) {
        std::vector<std::int64_t> ids;
        for (const promptbench::LayerPtr& layer : r.layers) ids.push_back(layer->object_id);
        batches.push_back(std::move(ids));
    }
    log().info("SAM3 multi-object track (%s): %d objects -> %d pass(es) of <=%d; %s: %s", st.track_mode,
               static_cast<std::int64_t>(n_objects), static_cast<std::int64_t>(st.n_runs),
               TrackRunState::MAX_OBJECTS_PER_BATCH, "grouped by mask overlap",
               sam3_batch_planner::describe_batches(batches));

    const std::int64_t window = std::max<std::int64_t>(st.end - st.start + 1, 0);
    bool left = false;
    for (const auto& [key, plan] : st.plan_by_instance) {
        std::int64_t covered = 0;
        if (auto it = st.coverage_by_layer.find(key.first); it != st.coverage_by_layer.end())
            covered = static_cast<std::int64_t>(it->second.size());
        const std::string described = TrackRunState::describe_plan(plan);
        log().info("continue plan: layer=%d obj=%d covered=%d/%d -> %d segment(s): %s", key.first, key.second, covered,
                   window, static_cast<std::int64_t>(plan.size()), described.empty() ? "nothing to fill" : described);
        left = left || !plan.empty();
    }

    if (!st.runs.empty()) return std::nullopt;
    // Frames are still to track and no pass can start them: a first call that was asked to
    // track those layers made nothing, and says which layers and why.
    if (left && options._vram_rollover_count == 0 && !options._only_anchors) {
        std::string named, kept, unmade;
        std::set<std::int64_t> seen;
        for (const auto& [key, plan] : st.plan_by_instance) {
            if (plan.empty() || !seen.insert(key.first).second) continue;
            const promptbench::LayerPtr* layer = nullptr;
            for (const promptbench::LayerPtr& candidate : st.standard_layers)
                if (candidate->object_id == key.first) layer = &candidate;
            if (!layer) continue;
            const std::string item = layer_label(**layer) + ": no keyframe prompt in frames " +
                                     std::to_string(st._disk(st.start)) + "-" + std::to_string(st._disk(st.end)) +
                                     " that the tracker can start from";
            named += (named.empty() ? "" : "; ") + item;
            auto covered = st.coverage_by_layer.find(key.first);
            std::string& group = covered != st.coverage_by_layer.end() && !covered->second.empty() ? kept : unmade;
            group += (group.empty() ? "" : "; ") + item;
        }
        const std::string check = " Check the keyframes (frame, text, box or points) of those layers, then track again.";
        if (!named.empty() && fully_covered.empty() && already_done.empty())
            throw RuzevuzidError("Nothing was tracked: " + named + "." + check);
        // Beside layers whose masks are current, one that keeps earlier masks is warned of;
        // one without a single mask fails the job.
        if (!kept.empty()) st._warn("No masks for " + kept + "." + check);
        if (!unmade.empty()) fail_for_unmade_layers("No masks for " + unmade + "." + check);
    }
    st.ctx->status(detail::nothing_to_continue(st._disk(st.start), st._disk(st.end),
                                               st._settled_count(st.standard_layers), left));
    return 0;
}

// ---- progress estimate and tracker wake-up ----

void TrackCall::wake_tracker() {
    frame_work = std::max<std::int64_t>(st.end - st.start + 1, 1);
    const std::int64_t run_work = st.run_work();
    inference_work = std::max<std::int64_t>(run_work, 1);
    postprocess_work = detail::postprocess_work_for(inference_work);
    crop_work = (_two_pass_on && options._run_crop_retrack) ? run_work : 0;
    total_work = inference_work + postprocess_work + crop_work;

    bar = st.ctx->bar(total_work, {.frame_total = frame_work,
                                   .one_pass_over_the_frames = st.runs.size() < 2 && crop_work == 0});
    st.track_bar = bar.get();
    bar->set_done(0, {.message = progress_texts::shown(progress_texts::PLANNING_TRACK), .timing_sample = false});
    st.ctx->status(progress_texts::shown(progress_texts::WAKING_TRACKER));
    {
        std::lock_guard<weightbook::GpuLock> hold(service._gpu_lock);
        tracker = service._get_sam3_tracker({.on_status = st.ctx->on_status, .for_track = true});
    }
    st.ctx->status(progress_texts::shown(progress_texts::READY));
    st.ctx->check_cancel();

    st.fresh_layer_ids.clear();
    // A correction pass continues the job its first pass began: what the first pass left
    // for the hand-off stays.
    if (options._vram_rollover_count == 0 && !options._only_anchors) reset_hand_off();

    if (_wipe) {
        st.ctx->status(progress_texts::shown(progress_texts::PLANNING_TRACK));
    } else {
        const auto count = static_cast<std::int64_t>(st.standard_layers.size() - fully_covered.size());
        st.ctx->status(tsy_text::tr("Continuing {count} layer(s) without deleting existing masks",
                                    "{count} is a number of layers.", Json{{"count", count}}));
    }
}

void TrackCall::reset_hand_off() {
    promptbench::Promptbench& session = *st.session;
    session._resume_checkpoints.clear();
    session._partial_track_stop.reset();
    session._partial_track_masks_saved = 0;
    session._vram_rollovers.clear();
    session._track_lost_frames.clear();
}

// ---- tracked-window reset ----

std::vector<std::pair<std::int64_t, std::int64_t>> TrackCall::within_planned_runs(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& windows, std::int64_t layer_id) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches;
    for (const detail::TrackRun& run : st.runs)
        if (std::any_of(run.layers.begin(), run.layers.end(),
                        [&](const promptbench::LayerPtr& l) { return l && l->object_id == layer_id; }))
            stretches.emplace_back(run.start, run.end);
    std::sort(stretches.begin(), stretches.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    for (const auto& [first, last] : stretches) {
        if (!merged.empty() && first <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, last);
        else merged.emplace_back(first, last);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& [first, last] : windows)
        for (const auto& [run_first, run_last] : merged) {
            const std::pair<std::int64_t, std::int64_t> part{std::max(first, run_first), std::min(last, run_last)};
            if (part.first <= part.second && std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
        }
    return out;
}

void TrackCall::reset_window() {
    promptbench::Promptbench& session = *st.session;
    removed = 0;
    stuck.clear();
    layer_ranges.clear();
    pending_clear.clear();

    st._batch_ids.clear();
    for (const promptbench::LayerPtr& layer : st.standard_layers) st._batch_ids.insert(layer->object_id);
    st._outsiders.clear();
    for (const promptbench::LayerPtr& layer : session.layers)
        if (!layer->is_group && !st._batch_ids.contains(layer->object_id)) st._outsiders.push_back(layer);
    const std::set<std::string> outside_uids = st._outside_uids();
    const std::set<std::int64_t> outside_objs = st._outside_objs();
    std::optional<std::pair<std::int64_t, std::int64_t>> clip_range;
    if (options.total_frames > 0) clip_range = std::pair{st._disk(0), st._disk(options.total_frames - 1)};

    for (const promptbench::LayerPtr& layer : st.standard_layers) {
        const std::int64_t layer_id = layer->object_id;
        std::vector<std::pair<std::int64_t, std::int64_t>> windows;
        if (_wipe) {
            const std::vector<std::int64_t> anchors =
                layer_directional_anchor_frames(session, *layer, Json(st.track_direction));
            windows.push_back(
                directional_track_range(st.requested_start, st.requested_end, anchors, Json(st.track_direction)));
        } else {
            FrameSet have;
            if (auto it = st.coverage_by_layer.find(layer_id); it != st.coverage_by_layer.end()) have = it->second;
            const FrameSet stale = st._layer_stale(*layer);
            for (const continue_plan::Segment& segment : st._layer_plan(*layer)) {
                // A stale mask inside the segment is made again by the pass; cleared
                // now, it cannot stay where the pass no longer finds the object.
                FrameSet current = have;
                for (auto f = stale.lower_bound(segment.start); f != stale.end() && *f <= segment.end; ++f)
                    current.erase(*f);
                for (const auto& hole : continue_plan::uncovered_runs(current, segment.start, segment.end))
                    if (std::find(windows.begin(), windows.end(), hole) == windows.end()) windows.push_back(hole);
            }
        }
        // Only what a planned pass of this layer writes again goes: a stretch no pass
        // reaches keeps its masks, as the planner's warning tells the user.
        windows = within_planned_runs(windows, layer_id);
        layer_ranges[layer_id] = windows;

        PendingClear pending{.layer_id = layer_id};
        for (const auto& [first, last] : windows) {
            std::vector<std::int64_t> frames;
            for (std::int64_t f = first; f <= last; ++f) frames.push_back(st._disk(f));
            deletion::FramePlan plan = plan_tracked_window(st.masks_base_dir, *layer,
                                                           {.frames = std::move(frames),
                                                            .clip_range = clip_range,
                                                            .live_uids = outside_uids,
                                                            .live_obj_ids = outside_objs});
            if (pending.plan.root.empty()) pending.plan.root = plan.root;
            for (deletion::FrameFile& file : plan.planned) {
                std::error_code ec;
                if (!fs::exists(fs::symlink_status(file.path, ec))) continue;
                WindowFile seen{.path = file.path, .frame_index = file.frame - st.start_frame};
                try {
                    seen.key = file_identity::file_key(file.path);
                } catch (const fs::filesystem_error& e) {
                    // Whether a pass replaces it cannot be told then: it is kept, as a mask
                    // that may be stale is better than a new one removed.
                    log().warning("track reset cannot examine %s: %s", file.path.string(), e.what());
                }
                pending.files.push_back(std::move(seen));
                pending.plan.planned.push_back(std::move(file));
            }
            if (!_wipe) continue;
            try {
                track_record::forget_found_empty(layer_dir(*layer), first, last, st.start_frame);
            } catch (const std::system_error& e) {
                log().warning("track record for layer %d keeps its empty stamps over the wiped window: %s", layer_id,
                              e.what());
            }
        }
        if (!pending.files.empty()) pending_clear.push_back(std::move(pending));
    }

    std::int64_t waiting = 0;
    for (const PendingClear& pending : pending_clear) waiting += static_cast<std::int64_t>(pending.files.size());
    log().info("%s %s kept everything outside the tracked window; %d mask(s) to be made again, layer ranges=%s",
               st.track_direction, _wipe ? "reset" : "continue", waiting, describe_layer_ranges(layer_ranges));
    SegmentationMixin::_sweep_flat_obj_masks(st.masks_base_dir);
}

namespace {

// Whether the file at `path` is still the one `key` was taken from.
bool unchanged(const fs::path& path, const file_identity::FileKey& key) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    try {
        return file_identity::file_key(path) == key;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

}  // namespace

std::map<std::int64_t, std::set<std::int64_t>> TrackCall::unmade_frames() const {
    std::map<std::int64_t, std::set<std::int64_t>> out;
    for (const PendingClear& pending : pending_clear)
        for (const WindowFile& file : pending.files)
            if (unchanged(file.path, file.key)) out[pending.layer_id].insert(file.frame_index);
    return out;
}

void TrackCall::clear_unmade_window() {
    removed = 0;
    stuck.clear();
    for (const PendingClear& pending : pending_clear) {
        deletion::FramePlan left{.root = pending.plan.root};
        for (std::size_t i = 0; i < pending.files.size() && i < pending.plan.planned.size(); ++i)
            if (unchanged(pending.files[i].path, pending.files[i].key)) left.planned.push_back(pending.plan.planned[i]);
        if (left.planned.empty()) continue;
        removed += unlink_tracked_window(left, pending.layer_id, &stuck);
    }
    pending_clear.clear();
    if (!stuck.empty())
        st.ctx->warn(tsy_text::tr("{count} mask file(s) from the previous track could not be removed before tracking "
                                  "and may remain (first: {file})",
                                  "{file} is the name of the first such file.",
                                  Json{{"count", static_cast<std::int64_t>(stuck.size())},
                                       {"file", stuck.front().filename().string()}}));
    log().info("%s %s removed %d earlier mask(s) of the tracked window that the passes did not make again",
               st.track_direction, _wipe ? "reset" : "continue", removed);
}

// ---- in-flight folders and write record ----

void TrackCall::prepare_inflight() {
    // The job's own folder is held before anything is written there, and for as long as
    // the job runs: its restarts and correction passes share the hold.
    inflight_owner = hold_inflight_folder(st._inflight_dir, clip_label());
    if (options._job_out) options._job_out->inflight_owner = inflight_owner;

    _inflight_root = st.masks_base_dir / INFLIGHT_SUBDIR;
    // The runs are listed through the in-flight folder as the job reaches it (below the pinned
    // mask folder, no link followed); a link among them is no run of this clip's.
    std::vector<fs::path> runs;
    try {
        const held_folder::HeldFolder root = held_folder::HeldFolder::open(_inflight_root);
        for (const std::string& name : held_folder::names_at(root.fd()).value_or(std::vector<std::string>{})) {
            struct stat entry {};
            if (::fstatat(root.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(entry.st_mode))
                runs.push_back(_inflight_root / name);
        }
    } catch (const fs::filesystem_error&) {
        // No in-flight folder yet (or none to list): no run left behind.
    }
    for (const fs::path& stale_run : runs) {
        const bool own = same_place(stale_run, st._inflight_dir);
        // Another job still writes there; its masks are its own.
        if (!own && inflight_owner_alive(stale_run)) {
            log().info("in-flight folder %s belongs to a running job; left alone", stale_run.filename().string());
            continue;
        }
        SegmentationMixin::_sweep_flat_obj_masks(stale_run);
        SegmentationMixin::_drop_crop_scratch(stale_run / CROP_INFLIGHT_SUBDIR);
        // The salvage has stamped what it published; the keys belong to no mask now.
        held_folder::remove_file(stale_run / INFLIGHT_KEYS_FILE);
        if (own) continue;
        SegmentationMixin::_drop_support_sidecars(stale_run);
        track_writes::save(stale_run, nullptr, st.start_frame);
        // The lock of a dead job holds nothing; the folder goes only when empty.
        held_folder::remove_file(stale_run / INFLIGHT_OWNER_FILE);
        (void)held_folder::remove_empty_folder(stale_run);
    }
    (void)held_folder::HeldFolder::make(st._inflight_dir);

    if (options._vram_rollover_count == 0) {
        // A finished job leaves its record empty; one that still names frames is that of a
        // job of this run that stopped (killed, failed, cancelled) before its cropped pass.
        _crop_owed.clear();
        try {
            if (auto left = track_writes::load(st._inflight_dir, st.start_frame))
                _crop_owed = std::move(left->frames_by_layer);
        } catch (const std::exception& e) {
            log().warning("the write record an earlier track left could not be read: %s", e.what());
        }
        std::map<std::int64_t, FrameSet> frames_by_layer;
        for (const promptbench::LayerPtr& layer : st.standard_layers) {
            FrameSet covered;
            if (auto it = st.coverage_by_layer.find(layer->object_id); it != st.coverage_by_layer.end())
                covered = it->second;
            frames_by_layer[layer->object_id] =
                track_writes::writable_frames(st.requested_start, st.requested_end, covered, st._layer_stale(*layer));
        }
        st._writes = track_writes::TrackWrites(std::move(frames_by_layer));
        track_writes::save(st._inflight_dir, &*st._writes, st.start_frame);
    } else {
        st._writes = track_writes::load(st._inflight_dir, st.start_frame);
    }

    for (const promptbench::LayerPtr& layer : _identity_layers) {
        // Only a layer the job may write can have its masks change under its manifest; the
        // manifests are rebuilt for the tracked layers alone, so withdrawing the manifest of
        // a layer left as it was would leave it without one.
        if (!st._writes || st._writes->frames_by_layer.count(layer->object_id))
            support_io::invalidate_support_json(support_io::support_dir_for_layer(st.masks_base_dir, layer->object_id));
        const fs::path folder = layer_dir(*layer);
        const std::string pattern = names::seq_glob(folder, "tmp.png");
        std::vector<fs::path> staged;
        std::error_code list_ec;
        for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end; it.increment(list_ec))
            if (::fnmatch(pattern.c_str(), it->path().filename().c_str(), FNM_PERIOD) == 0) staged.push_back(it->path());
        for (const fs::path& file : staged) {
            if (held_folder::remove_file(file))
                log().info("Removed a staging file an interrupted publish left behind: %s", file.filename().string());
        }
    }
    sam3_to_layer.clear();
}

}  // namespace tsy::masktrack
