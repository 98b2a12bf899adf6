// The per-object Vuro Vared run: one soft alpha sequence per selected visible layer, made
// or continued by the matting host's Vuro Vared engine, one run request per hole (a
// stretch of frames still without alpha). A layer whose marker says its alpha is current
// is skipped; the next layers' masks are analysed on the read-ahead thread while the host
// works; every piece the host reports is recorded in the layer's in-progress marker, so a
// stopped run loses at most the piece under way.
//
// Scopes, outermost first: the engine load ahead, the clip's localised I/O, the layer
// read-ahead; each is left on every way out, the inner one first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>
#include <system_error>

#include "backend/base/clip/clip_guard.h"
#include "backend/alphaflow/beyond_frames.h"
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/mask_folders.h"
#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_masks.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_pass_call.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/alphaflow/vuro_vared/auto_enhance.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/promptbench/queries.h"
#include "backend/shotmemo/masks.h"

namespace tsy::alphaflow {

namespace {

using CandidatePtr = std::shared_ptr<VuroVaredCandidate>;

std::string layer_folder(const promptbench::Layer& layer) { return names::name("layer", layer.object_id); }

std::int64_t sum(const std::vector<std::int64_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); }

// The disk numbers of every name (a name without one is left out).
std::set<DiskNumber> disks_of(const std::vector<std::string>& names) {
    std::set<DiskNumber> out;
    for (const auto& n : names)
        if (auto d = parse_disk_number(n)) out.insert(*d);
    return out;
}

// A fresh run on a window overlap would blend old frames into new ones: the run's frames
// go before the layer is made again. Other files and frames outside the run stay.
void sweep_old_frames(const fs::path& folder, const std::set<DiskNumber>& run_disks) {
    // Listed and removed through the folder as the job holds it (its pin), never by path.
    held_folder::HeldFolder held;
    try {
        held = held_folder::HeldFolder::open(folder);
    } catch (const fs::filesystem_error&) {
        return;  // no layer folder yet: nothing of an earlier run
    }
    for (const std::string& name : held_folder::names_at(held.fd()).value_or(std::vector<std::string>{})) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool image = lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg");
        if (!image) continue;
        const auto disk = parse_disk_number(name);
        if (!disk || !run_disks.count(*disk)) continue;
        (void)::unlinkat(held.fd(), name.c_str(), 0);
    }
}

// The hole's timeline index of every position lo..hi, none throughout without indices.
Json hole_indices(const std::optional<std::vector<std::int64_t>>& indices, Position lo, Position hi) {
    Json out = Json::array();
    for (Position i = lo; i <= hi; ++i)
        out.push_back(indices && i < indices->size() ? Json((*indices)[i]) : Json(nullptr));
    return out;
}

}  // namespace


std::int64_t MattingPipelinesMixin::run_per_object_vuro_vared(ClipEntry& clip, Promptbench* session,
                                                              const VuroVaredRunOptions& options) {
    return VuroVaredPassCall(*this, clip, session, options).run();
}

VuroVaredPassCall::VuroVaredPassCall(MattingPipelinesMixin& service, ClipEntry& clip, Promptbench* session,
                                     const VuroVaredRunOptions& options)
    : service_(service),
      clip_(clip),
      session_(session),
      options_(options),
      pin_(service),
      label_(el_names::LABEL),
      engine_name_(el_names::ENGINE) {
    ctx_ = &run_context(options.ctx, own_ctx_, clip.name, label_);
}

std::int64_t VuroVaredPassCall::run() {
    // Its masks are read only as the project's own files, never through a link that leads
    // out of it (the matting host's reads are checked on the same rule).
    const clip_guard::ReadScope reads(clip_.root_path);
    check_input();
    if (!gather_layers()) return 0;
    check_track_masks();
    compose_engine_params();
    prepare_alpha_folders();
    open_localised_clip();
    read_plate();
    test_layers_up_to_date();
    compose_decode_params();
    compute_layers();
    const bool ends_here = settle_outcome();
    close_localised_clip();
    if (ends_here) return n_objects_;
    publish_asset();
    return n_objects_;
}

void VuroVaredPassCall::check_input() {
    if (!clip_.input_asset) throw RuzevuzidError("Clip '" + clip_.name + "' missing input asset");
    if (clip_.input_asset->asset_type != shotmemo::ASSET_SEQUENCE)
        throw RuzevuzidError("Per-object Vuro Vared requires an extracted image sequence");
    grain_ = vuro_vared_sizes::vae_decode_chunk();
    overlap_ = vuro_vared_sizes::validate_overlap(Json(options_.overlap));
}

bool VuroVaredPassCall::gather_layers() {
    visible_layers_ = _matting_input_layers(session_, options_.selected_layer_ids);
    n_objects_ = static_cast<std::int64_t>(visible_layers_.size());
    if (n_objects_ == 0) {
        ctx_->warn(tr("No visible layers to process"));
        return false;
    }
    t_start_ = std::chrono::steady_clock::now();
    return true;
}

void VuroVaredPassCall::check_track_masks() {
    // Checked on the clip's own folder: a localised copy that lacks the masks must not
    // pass for a clip that has none.
    const fs::path preflight_masks = fs::path(clip_.root_path) / _cp::sam_subdir();
    if (!shotmemo::sam_masks_dir_has_track_masks(preflight_masks.string()))
        throw _no_masks_error(label_, preflight_masks);
}

void VuroVaredPassCall::compose_engine_params() {
    engine_params_ = Json::object();
    engine_params_["overlap"] = overlap_;
    engine_params_["seed"] = detail::VURO_VARED_SEED;
    if (!options_.adaptive_trimap.is_null())
        engine_params_["adaptive_trimap"] =
            adaptive_trimap::options_for_engine(engine_name_, options_.adaptive_trimap).to_dict();
}

void VuroVaredPassCall::prepare_alpha_folders() {
    alpha_rel_ = _cp::alpha_subdir(engine_name_);
    run_.clip = &clip_;
    run_.ctx = ctx_;
    run_.mask_preprocess = options_.mask_preprocess;
    run_.r_erode = static_cast<int>(options_.r_erode);
    run_.r_dilate = static_cast<int>(options_.r_dilate);
    run_.alpha_server = fs::path(clip_.root_path) / alpha_rel_;
    // Every layer folder the run writes is inside the clip with no link on the way, all of
    // them before the first is written, and held for the length of the call.
    // The engine's folder too: the layers' run records lie beside their folders in it, and
    // are read and replaced there, never in a folder its name was linked to since.
    std::vector<fs::path> folders{fs::path(alpha_rel_)};
    for (const auto& layer : visible_layers_) folders.push_back(fs::path(alpha_rel_) / layer_folder(*layer));
    held_layers_ = clip_guard::pin_folders(clip_.root_path, folders, label_, /*make=*/true);
    for (const auto& layer : visible_layers_)
        layer_artifacts::prepare_layer_artifact_dir(run_.alpha_server / layer_folder(*layer),
                                                    promptbench::artifact_owner(*layer), engine_name_);
    ctx_->check_cancel();
}

void VuroVaredPassCall::open_localised_clip() {
    loading_ = service_._engine_loading_ahead(engine_name_, engine_params_, options_.matte_mode, ctx_);
    load_now_ = loading_->start();
    loc_ = net_localize::localized_clip_io(clip_.root_path);

    // The up-to-date test reads the earlier alpha and markers in the working folder.
    alpha_base_ = loc_->output_dir(alpha_rel_, true);
    for (const auto& layer : visible_layers_)
        layer_artifacts::prepare_layer_artifact_dir(alpha_base_ / layer_folder(*layer),
                                                    promptbench::artifact_owner(*layer), engine_name_);
    masks_dir_ = loc_->input(fs::path(clip_.root_path) / _cp::sam_subdir());
}

void VuroVaredPassCall::read_plate() {
    const auto model_asset = shotmemo::model_asset_of(clip_);
    if (!model_asset) throw RuzevuzidError("Clip '" + clip_.name + "' missing input asset");
    const fs::path local = loc_->input(model_asset->path);
    run_.in_asset = local.string() == model_asset->path ? *model_asset
                                                        : shotmemo::ClipAsset(local.string(), model_asset->asset_type);

    const std::vector<std::string> selected = service_._selected_sequence_files(clip_);
    if (selected.empty()) throw RuzevuzidError("Clip '" + clip_.name + "' has no input frames");
    run_.input_names = selected;
    const std::vector<std::string>& input_names = run_.input_names;
    const auto num_frames = static_cast<std::int64_t>(input_names.size());
    {
        const auto first = frame_io::read_image_frame((fs::path(run_.in_asset->path) / input_names.front()).string());
        if (!first) throw RuzevuzidError("Clip '" + clip_.name + "': could not read " + input_names.front());
        run_.h_img = first->rows;
        run_.w_img = first->cols;
    }
    // Before any mask is read: a width past the plate would only exhaust memory.
    mask_utils::check_mask_width(clip_.name, "r_erode", options_.r_erode, run_.w_img, run_.h_img);
    mask_utils::check_mask_width(clip_.name, "r_dilate", options_.r_dilate, run_.w_img, run_.h_img);
    ctx_->check_cancel();
    logger().info("Per-object Vuro Vared: %d objects x %d frames -> %d total passes", n_objects_, num_frames,
                  n_objects_ * num_frames);
    run_.mode = normalize_matte_mode(options_.matte_mode);
    ctx_->status(progress_texts::shown(progress_texts::GATHERING_MASKS));
}

void VuroVaredPassCall::test_layers_up_to_date() {
    const std::optional<Json> preprocess = _normalize_mask_preprocess(options_.mask_preprocess);
    const Json crop_hash = _vuro_vared_crop_hash_params();
    for (const auto& layer_ptr : visible_layers_) test_layer(layer_ptr, preprocess, crop_hash);
    if (!skipped_layers_.empty())
        logger().info("Per-object Vuro Vared: %d layer(s) skipped (alpha up-to-date)", skipped_layers_.size());
    run_.n_active = static_cast<std::int64_t>(candidates_.size());
    if (!skipped_layers_.empty() && run_.n_active != 0)
        ctx_->status(progress_texts::layers_to_compute(run_.n_active, static_cast<std::int64_t>(skipped_layers_.size())));
}

Json VuroVaredPassCall::layer_hash_params(const std::string& policy, const std::optional<Json>& preprocess,
                                          const Json& crop_hash) const {
    const std::vector<std::string>& input_names = run_.input_names;
    Json hash_params = Json::object();
    hash_params["scope"] = "layer";
    hash_params["overlap"] = overlap_;
    hash_params["mask_preprocess"] = preprocess && !preprocess->empty() ? *preprocess : Json::object();
    hash_params["morph"] = Json{{"erode", options_.r_erode}, {"dilate", options_.r_dilate}};
    hash_params["mask_policy"] = policy;
    hash_params["num_frames"] = static_cast<std::int64_t>(input_names.size());
    hash_params["first_input"] = input_names.front();
    hash_params["last_input"] = input_names.back();
    if (!crop_hash.is_null() && !crop_hash.empty()) hash_params["crop"] = crop_hash;
    if (grain_ != detail::VURO_VARED_DEFAULT_VAE_DECODE_CHUNK) hash_params["decode_grain"] = grain_;
    return hash_params;
}

std::vector<std::string> VuroVaredPassCall::layer_mask_paths(const fs::path& layer_mask_dir) const {
    const std::int64_t sf = clip_.start_frame;
    // The mask file of an input frame; a name without a frame number stands for the
    // clip's first frame.
    const auto layer_mask_path = [&](const std::string& name) {
        const std::int64_t disk = parse_disk_number(name).value_or(sf);
        const std::int64_t index = frame_naming::to_array_index(disk, sf);
        return (layer_mask_dir / names::seq_name(layer_mask_dir, to_disk_number(index, sf), "png")).string();
    };
    std::vector<std::string> paths;
    paths.reserve(run_.input_names.size());
    for (const auto& n : run_.input_names) paths.push_back(layer_mask_path(n));
    return paths;
}

std::optional<std::set<std::string>> VuroVaredPassCall::edited_mask_frames(const std::optional<Json>& marker,
                                                                          const Json& frame_fps,
                                                                          const std::vector<std::string>& paths) {
    std::optional<std::set<std::string>> edited = _vuro_vared_changed_mask_frames(marker, frame_fps);
    if (edited) {
        // Masks outside this run's frames do not count.
        std::set<std::string> ours;
        for (const auto& p : paths) {
            const std::string base = fs::path(p).filename().string();
            if (edited->count(base)) ours.insert(base);
        }
        edited = std::move(ours);
    }
    return edited;
}

void VuroVaredPassCall::test_layer(const promptbench::LayerPtr& layer_ptr, const std::optional<Json>& preprocess,
                                   const Json& crop_hash) {
    const promptbench::Layer& layer = *layer_ptr;
    const std::string policy = _vuro_vared_mask_policy_for_clip(clip_, &layer);
    logger().info("Object %d (%s): Vuro Vared mask policy=%s", layer.object_id, layer.name, policy);
    const fs::path layer_mask_dir = _resolved_layer_mask_dir(clip_, layer, masks_dir_);
    const fs::path obj_alpha_dir = alpha_base_ / layer_folder(layer);

    Json hash_params = layer_hash_params(policy, preprocess, crop_hash);
    std::vector<std::string> paths = layer_mask_paths(layer_mask_dir);
    const Json frame_fps = _vuro_vared_frame_fingerprints(paths);
    const std::optional<Json> marker = _vuro_vared_read_marker(obj_alpha_dir);
    // A regenerated layer is made afresh, at the size asked for now.
    const bool lowered = options_.lower_to_fit || (run_.mode != run_mode::REGENERATE &&
                                                   _vuro_vared_stays_lowered(marker, hash_params, frame_fps));
    if (lowered) hash_params[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
    const std::string params_hash = _vuro_vared_params_hash(hash_params);
    const std::string settings_hash = _vuro_vared_settings_hash(hash_params);
    const Json mask_fp = _vuro_vared_path_fingerprint(layer_mask_dir);

    if (run_.mode == run_mode::CONTINUE && _vuro_vared_marker_matches(marker, params_hash, mask_fp)) {
        // The marker speaks for the frames beside it only while they are all still there.
        const auto missing = _vuro_vared_missing_frames(marker, obj_alpha_dir, run_.input_names);
        if (missing && missing->empty()) {
            logger().info("Object %d (%s): alpha up-to-date (marker match), skipped", layer.object_id, layer.name);
            skipped_layers_.push_back(layer_ptr);
            return;
        }
        logger().info("Object %d (%s): marker current but %s of its frames missing on disk, continuing",
                      layer.object_id, layer.name, missing ? std::to_string(missing->size()) : std::string("some"));
    }
    const bool params_ok = _vuro_vared_marker_params_current(marker, params_hash, settings_hash);
    std::optional<std::set<std::string>> edited;
    if (params_ok) edited = edited_mask_frames(marker, frame_fps, paths);
    const Json recorded = marker && marker->is_object() ? marker->value("mask_frames", Json(nullptr)) : Json(nullptr);
    Json kept_frame_fps = Json::object();
    if (params_ok && recorded.is_object())
        for (auto it = recorded.begin(); it != recorded.end(); ++it)
            if (!frame_fps.contains(it.key())) kept_frame_fps[it.key()] = it.value();
    const bool stale = marker && (!edited || !edited->empty());
    std::optional<std::set<DiskNumber>> trusted;
    if (params_ok && marker->value("state", Json(nullptr)) == Json(detail::VURO_VARED_IN_PROGRESS)) {
        trusted.emplace();
        const Json done = marker->value("done", Json(nullptr));
        if (done.is_array())
            for (const Json& d : done) {
                // A list that does not read as frame numbers vouches for no frame: they are
                // all made again rather than the run failing on the bookkeeping.
                const std::optional<std::int64_t> disk = values::try_int(d);
                if (!disk) {
                    logger().warning("Object %d (%s): the frames done in %s do not read as frame numbers (%s); "
                                     "none of them is trusted",
                                     layer.object_id, layer.name,
                                     (obj_alpha_dir / std::string(detail::VURO_VARED_COMPLETE_MARKER)).string(),
                                     values::repr(d));
                    trusted->clear();
                    break;
                }
                trusted->insert(*disk);
            }
    }
    if (stale) load_now_();
    if (marker && edited) {
        const auto recorded_n = recorded.is_object() ? static_cast<std::int64_t>(recorded.size()) : 0;
        const std::int64_t added =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(frame_fps.size()) - recorded_n);
        logger().info("Object %d (%s): %d mask(s) edited, %d added since the alpha was made", layer.object_id,
                      layer.name, edited->size(), added);
    }
    auto cand = std::make_shared<VuroVaredCandidate>();
    cand->layer = layer_ptr.get();
    cand->alpha_dir = obj_alpha_dir;
    cand->params_hash = params_hash;
    cand->settings_hash = settings_hash;
    cand->hash_params = hash_params;
    cand->kept_frame_fps = kept_frame_fps;
    cand->mask_fp = mask_fp;
    cand->frame_fps = frame_fps;
    cand->mask_dir = layer_mask_dir;
    cand->mask_policy = policy;
    cand->paths = std::move(paths);
    cand->stale = stale;
    cand->trusted = std::move(trusted);
    cand->lowered = lowered;
    candidates_.push_back(std::move(cand));
}

void VuroVaredPassCall::compose_decode_params() {
    const bool exr = run_.in_asset->is_exr_sequence();
    run_.decode_params = Json::object();
    run_.decode_params["as_float32"] = true;
    run_.decode_params["gamma_correct_exr"] = exr;
    run_.decode_params["is_exr_sequence"] = run_.in_asset->is_exr_sequence();
    run_.decode_params["highlight_rolloff"] = options_.highlight_rolloff;
    if (options_.r_erode != 0 || options_.r_dilate != 0)
        run_.mask_morph = Json{{"erode", options_.r_erode}, {"dilate", options_.r_dilate}};
}

void VuroVaredPassCall::compute_layers() {
    for (const auto& c : candidates_) planned_by_layer_.push_back(static_cast<std::int64_t>(c->frame_fps.size()));
    run_.bar = ctx_->bar(sum(planned_by_layer_));
    run_.crop_indices = _array_indices_for(run_.input_names, clip_);
    VuroVaredRun& run = run_;
    auto layers = _layers_ahead(candidates_, [&run](const CandidatePtr& c, const StopCheck& should_stop) {
        return run._analyse(*c, should_stop);
    });
    run_.layers = &*layers;
    struct Unbind {
        VuroVaredRun& r;
        ~Unbind() { r.layers = nullptr; }
    } unbind{run_};

    Position obj_idx = 0;
    for (auto& [cand_ptr, rec_opt] : *layers) compute_layer(obj_idx++, *cand_ptr, rec_opt);
}

void VuroVaredPassCall::compute_layer(Position idx, VuroVaredCandidate& cand,
                                      std::optional<VuroVaredAnalysis>& rec_opt) {
    const promptbench::Layer& layer = *cand.layer;
    const std::vector<std::string>& input_names = run_.input_names;
    ctx_->check_cancel();
    // What the plan read of the layer's mattes counts only when it was read in the folder
    // checked: one moved aside and its name linked elsewhere fails the job, naming it.
    held_folder::check_in_place(cand.alpha_dir);
    _drop_beyond_coverage(cand.alpha_dir, cand.beyond.value_or(std::vector<std::string>{}));
    if (!rec_opt) {
        logger().info("Object %d (%s): all masks empty, skipping", layer.object_id, layer.name);
        without_matte_.push_back({.object_id = layer.object_id, .name = layer.name, .why = _why_no_matte(cand.mask_dir)});
        planned_by_layer_[idx] = 0;
        run_.bar->set_total(sum(planned_by_layer_));
        return;
    }
    VuroVaredAnalysis& rec = *rec_opt;
    ++with_masks_;
    if (!rec.spans.empty() && !cand.lowered && options_.memory_preflight) {
        const std::optional<VuroVaredCropPlan> crop = run_._layer_crop(idx, cand, rec).first;
        if (crop && !crop->empty()) service_._preflight_vuro_vared_layer(ctx_, cand, rec, *crop, engine_params_);
    }
    planned_by_layer_[idx] = rec.planned;
    run_.bar->set_total(sum(planned_by_layer_));

    const fs::path obj_alpha_dir = cand.alpha_dir;
    const Json layer_mask_fp = cand.mask_fp;
    (void)tsy::held_folder::HeldFolder::make(obj_alpha_dir);
    const std::vector<Span> layer_spans = rec.spans;
    // Before any frame of the layer is removed or computed: a stop from here on
    // leaves a marker that says which frames may be kept.
    if (!layer_spans.empty())
        _vuro_vared_write_marker(obj_alpha_dir, _vuro_vared_progress_marker(cand, rec.kept_disks));
    if (overlap_ > 0 && run_.mode != run_mode::CONTINUE) sweep_old_frames(obj_alpha_dir, disks_of(input_names));
    if (layer_spans.empty()) {
        if (auto_enhance::finish_first_pass_record(obj_alpha_dir, layer_mask_fp))
            loc_->sync(_cp::alpha_layer_subdir(engine_name_, layer.object_id));
        logger().info("Object %d (%s): already covered, skipping", layer.object_id, layer.name);
        return;
    }
    any_planned_ = true;
    const std::int64_t layer_span = rec.planned;
    run_.bar->section(static_cast<double>(layer_span));
    const LayerCrop crop_pair = run_._layer_crop(idx, cand, rec);
    const std::optional<VuroVaredCropPlan> vuro_vared_crop = crop_pair.first;
    for (const auto& line : crop_pair.second) ctx_->status(line);
    logger().info("Object %d (%s): coverage frames [%d..%d], %d frame(s) to compute", layer.object_id, layer.name,
                  rec.first, rec.last, layer_span);
    _warn_partial_coverage(
        ctx_, &layer,
        PartialCoverage{.requested = static_cast<std::int64_t>(input_names.size()),
                        .planned = layer_span,
                        .first_disk = parse_disk_number(input_names[rec.first]).value_or(0),
                        .last_disk = parse_disk_number(input_names[rec.last]).value_or(0)});
    const std::string layer_label =
        tr("Layer {index}/{count} ({name})",
           "{index} of {count} is the layer's place in this run; {name} is the layer's name.",
           Json{{"index", idx + 1}, {"count", run_.n_active}, {"name", layer.name}});
    std::int64_t frames_written = 0;
    VuroVaredLayerWork work{.cand = &cand, .alpha_dir = obj_alpha_dir, .done = rec.kept_disks};
    for (std::size_t h = 0; h < layer_spans.size(); ++h)
        compute_hole(idx, cand, rec, vuro_vared_crop, layer_spans, layer_label, h, work, frames_written);
    logger().info("Object %d (%s): %d alpha frames written", layer.object_id, layer.name, frames_written);
    run_.bar->finish_section();
    ctx_->check_cancel();
    mark_layer_complete(cand, rec, frames_written);
    loc_->sync(_cp::alpha_layer_subdir(engine_name_, layer.object_id));
}

void VuroVaredPassCall::compute_hole(Position idx, VuroVaredCandidate& cand, VuroVaredAnalysis& rec,
                                     const std::optional<VuroVaredCropPlan>& crop, const std::vector<Span>& layer_spans,
                                     const std::string& layer_label, std::size_t h, VuroVaredLayerWork& work,
                                     std::int64_t& frames_written) {
    const promptbench::Layer& layer = *cand.layer;
    const std::size_t hole = h + 1;
    const auto [span_lo, span_hi] = layer_spans[h];
    ctx_->check_cancel();
    logger().info("Vuro Vared %s - hole %d/%d", layer_label, hole, layer_spans.size());
    ctx_->status(progress_texts::shown(progress_texts::SOFT_EDGE));
    const std::int64_t done_before = frames_written;
    detail::PassMarks span_marks(*ctx_, Json(layer.object_id), hole_indices(run_.crop_indices, span_lo, span_hi));

    VuroVaredRun& run = run_;
    const std::optional<VuroVaredCropPlan> vuro_vared_crop = crop;
    HostRunRequest request = run_._span_request(cand, rec, vuro_vared_crop, span_lo, span_hi);
    request.ctx = ctx_;
    request.clip_name = clip_.name;
    request.engine = engine_params_;
    request.progress = [&run, done_before](std::int64_t done, std::int64_t) { run._span_progress(done, done_before); };
    request.on_piece = [&run, &span_marks, &work, span_lo, span_hi](const Json& data) {
        run._on_piece(data, span_lo, span_hi, span_marks, work);
    };
    request.read_ahead = [&run, idx, &cand, &rec, vuro_vared_crop, layer_spans, hole] {
        return run._announce(idx, cand, rec, vuro_vared_crop, layer_spans, hole);
    };

    std::exception_ptr failure;
    try {
        frames_written += service_._vuro_vared_on_host(request);
    } catch (...) {
        failure = std::current_exception();
    }
    // The closing step runs on every way out of the request. Its own failure never takes
    // the place of the request's: that one is what the operator must see.
    try {
        close_hole(rec, vuro_vared_crop, span_marks, work, cand.alpha_dir, frames_written);
    } catch (const std::exception& e) {
        if (!failure) throw;
        logger().warning("Vuro Vared: closing the hole %d..%d of object %d failed after the request "
                         "had failed: %s",
                         span_lo, span_hi, layer.object_id, describe_exception(e));
    }
    if (failure) std::rethrow_exception(failure);
}

void VuroVaredPassCall::close_hole(VuroVaredAnalysis& rec, const std::optional<VuroVaredCropPlan>& crop,
                                   detail::PassMarks& marks, VuroVaredLayerWork& work, const fs::path& alpha_dir,
                                   std::int64_t frames_written) {
    marks.end();
    bool grew = false;
    for (DiskNumber d : work.done)
        if (!rec.kept_disks.count(d)) grew = true;
    if (crop && !crop->empty() && (frames_written != 0 || grew)) {
        double scale = 0.0;
        int widest = 0;
        for (const auto& [pos, window] : *crop) {
            scale = std::max(scale, window.scale());
            widest = std::max(widest, window.width);
        }
        if (work.fed.contains("size")) {
            const double lowered_w = static_cast<double>(values::to_int(work.fed["size"][0]));
            scale *= widest != 0 ? lowered_w / widest : 1.0;
        }
        adaptive_trimap::record_hint_scale(alpha_dir, scale);
    }
}

void VuroVaredPassCall::mark_layer_complete(VuroVaredCandidate& cand, const VuroVaredAnalysis& rec,
                                            std::int64_t frames_written) {
    const promptbench::Layer& layer = *cand.layer;
    bool layer_complete = true;
    {
        // Whatever the mode: a frame the run could not publish leaves the layer incomplete.
        const std::set<DiskNumber> still_have = continue_plan::alpha_coverage(
            cand.alpha_dir, {.start_frame = 0, .lo = 0, .hi = detail::MAX_DISK_NUMBER});
        for (Position i = rec.first; i <= rec.last && layer_complete; ++i) {
            const auto disk = parse_disk_number(run_.input_names[i]);
            if (disk && !still_have.count(*disk)) layer_complete = false;
        }
    }
    if (layer_complete) {
        _vuro_vared_write_marker(
            cand.alpha_dir,
            _vuro_vared_complete_marker(
                cand, CompletionFacts{.first = rec.first, .last = rec.last, .frames_written = frames_written}));
        layer_artifacts::stamp_artifact_identity(cand.alpha_dir, promptbench::artifact_owner(layer), engine_name_);
    } else {
        logger().info("Object %d (%s): still incomplete after continue -- no completion marker written",
                      layer.object_id, layer.name);
    }
}

bool VuroVaredPassCall::settle_outcome() {
    // Every layer asked for either has its matte (made now or up to date) or is named here:
    // a run that made none at all fails, one that made some warns of the others.
    if (with_masks_ == 0 && skipped_layers_.empty()) {
        if (!without_matte_.empty()) {
            // Results cleared beyond the masks reach the clip before the failure does.
            loc_->sync(alpha_rel_);
            throw _nothing_matted_error(label_, without_matte_);
        }
        throw _no_masks_error(label_, masks_dir_);
    }
    if (!without_matte_.empty()) ctx_->warn(_nothing_matted_warning(label_, without_matte_));
    if (with_masks_ == 0) {
        ctx_->status(progress_texts::shown(progress_texts::UP_TO_DATE));
    } else if (run_.mode == run_mode::CONTINUE && !any_planned_) {
        ctx_->status(progress_texts::nothing_to_continue(detail::REDO_HINT));
        logger().info("Per-object Vuro Vared: all layers already covered");
        return true;
    }
    loc_->sync(alpha_rel_);
    return false;
}

void VuroVaredPassCall::close_localised_clip() {
    loc_.reset();
    load_now_ = nullptr;
    loading_.reset();
}

void VuroVaredPassCall::publish_asset() {
    const fs::path asset_dir = run_.alpha_server / layer_folder(*visible_layers_.front());
    clip_.vuro_vared_asset = shotmemo::ClipAsset(asset_dir.string(), shotmemo::ASSET_SEQUENCE);
    try {
        clip_.transition_to(shotmemo::Shotmemo::READY);
    } catch (const std::exception& e) {
        ctx_->warn(tr("State transition after the soft edge: {error}", "{error} is the error's own text.",
                      Json{{"error", std::string(e.what())}}));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start_).count();
    logger().info("Per-object Vuro Vared complete for '%s': %d objects in %.1fs", clip_.name, n_objects_, seconds);
}

}  // namespace tsy::alphaflow
