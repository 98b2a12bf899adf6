// The per-object Vuro Vared run: one soft alpha sequence per selected visible layer, made
// or continued by the matting host's Vuro Vared engine, one run request per hole (a
// stretch of frames still without alpha). A layer whose marker says its alpha is current
// is skipped; the next layers' masks are analysed on the read-ahead thread while the host
// works; every piece the host reports is recorded in the layer's in-progress marker, so a
// stopped run loses at most the piece under way.
//
// Scopes, outermost first: the engine load ahead, the clip's localised I/O, the layer
// read-ahead; each is left on every way out, the inner one first.
#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>
#include <system_error>

#include "backend/alphaflow/beyond_frames.h"
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/alphaflow/crop_windows.h"
#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/mask_folders.h"
#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/vuro_vared_hashes.h"
#include "backend/alphaflow/vuro_vared_markers.h"
#include "backend/alphaflow/vuro_vared_masks.h"
#include "backend/alphaflow/vuro_vared_run.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/alphaflow/auto_enhance.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/promptbench/queries.h"
#include "backend/shotmemo/masks.h"

namespace tsy::alphaflow {

namespace {

using CandidatePtr = std::shared_ptr<VuroVaredCandidate>;

// Built from the object id and not from the layer's name, so renaming a layer does not move its
// alpha.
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
    // The error codes keep this from throwing: a folder that is missing or cannot be listed simply
    // ends the loop, and a file that cannot be removed is left where it is.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string lower = name;
        // Only the copy is lowered, so `.PNG` counts as an image while the file is still parsed
        // and removed under its real name.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool image = lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg");
        if (!image) continue;
        const auto disk = parse_disk_number(name);
        if (!disk || !run_disks.count(*disk)) continue;
        std::error_code ignored;
        fs::remove(folder / name, ignored);
    }
}

// The hole's timeline index of every position lo..hi, none throughout without indices.
Json hole_indices(const std::optional<std::vector<std::int64_t>>& indices, Position lo, Position hi) {
    // The result has one entry per position whatever `indices` holds. With six indices and the
    // hole 4..6 it is the entries at 4 and 5, then null for 6.
    Json out = Json::array();
    for (Position i = lo; i <= hi; ++i)
        out.push_back(indices && i < indices->size() ? Json((*indices)[i]) : Json(nullptr));
    return out;
}

}  // namespace

// Works in two passes over the layers. The first compares each visible layer with its marker and
// either skips it or makes a candidate; the second takes each candidate with its finished
// analysis, sends its holes to the host one after another and writes the markers. Answers the
// number of visible layers, skipped and empty ones included, and 0 only when there are none. A
// request that fails ends the whole run by exception; the layers after it get no request.
std::int64_t MattingPipelinesMixin::run_per_object_vuro_vared(ClipEntry& clip, Promptbench* session,
                                                              const VuroVaredRunOptions& options) {
    weightbook::pins_resident_model pin(*this);
    const std::string label(el_names::LABEL);
    const std::string engine_name(el_names::ENGINE);

    std::optional<ProgressContext> own_ctx;
    ProgressContext* ctx = &run_context(options.ctx, own_ctx, clip.name, label);

    if (!clip.input_asset) throw RuzevuzidError("Clip '" + clip.name + "' missing input asset");
    if (clip.input_asset->asset_type != shotmemo::ASSET_SEQUENCE)
        throw RuzevuzidError("Per-object Vuro Vared requires an extracted image sequence");

    const std::int64_t grain = vuro_vared_sizes::vae_decode_chunk();
    const std::int64_t overlap = vuro_vared_sizes::validate_overlap(Json(options.overlap));

    const promptbench::LayerList visible_layers = _matting_input_layers(session, options.selected_layer_ids);
    const auto n_objects = static_cast<std::int64_t>(visible_layers.size());
    if (n_objects == 0) {
        ctx->warn(tr("No visible layers to process"));
        return 0;
    }
    const auto t_start = std::chrono::steady_clock::now();

    // Checked on the clip's own folder: a localised copy that lacks the masks must not
    // pass for a clip that has none.
    const fs::path preflight_masks = fs::path(clip.root_path) / _cp::sam_subdir();
    if (!shotmemo::sam_masks_dir_has_track_masks(preflight_masks.string()))
        throw _no_masks_error(label, preflight_masks);

    // The same engine settings serve the load ahead, the memory preflight and every hole's
    // request, so they are settled once here, after the overlap has been validated.
    Json engine_params = Json::object();
    engine_params["overlap"] = overlap;
    engine_params["seed"] = detail::VURO_VARED_SEED;
    if (!options.adaptive_trimap.is_null())
        engine_params["adaptive_trimap"] =
            adaptive_trimap::options_for_engine(engine_name, options.adaptive_trimap).to_dict();

    const std::string alpha_rel = _cp::alpha_subdir(engine_name);
    VuroVaredRun run;
    run.clip = &clip;
    run.ctx = ctx;
    run.mask_preprocess = options.mask_preprocess;
    run.r_erode = static_cast<int>(options.r_erode);
    run.r_dilate = static_cast<int>(options.r_dilate);
    run.alpha_server = fs::path(clip.root_path) / alpha_rel;
    for (const auto& layer : visible_layers)
        layer_artifacts::prepare_layer_artifact_dir(run.alpha_server / layer_folder(*layer), promptbench::artifact_owner(*layer), engine_name);
    ctx->check_cancel();

    // `with_masks` counts the layers whose analysis found foreground, `any_planned` notes whether
    // one of them had a hole. The outcome at the end is chosen from the two.
    std::int64_t with_masks = 0;
    bool any_planned = false;
    std::vector<promptbench::LayerPtr> skipped_layers;
    std::vector<CandidatePtr> candidates;
    {
        const std::unique_ptr<clients::LoadingAhead> loading =
            _engine_loading_ahead(engine_name, engine_params, options.matte_mode, ctx);
        // `load_now` is called below for a stale layer, where it is already known that the old
        // alpha will not be continued. A layer without a marker is not stale and does not call it.
        const std::function<void()> load_now = loading->start();
        const std::unique_ptr<net_localize::LocalizedClipIO> loc = net_localize::localized_clip_io(clip.root_path);

        // The up-to-date test reads the earlier alpha and markers in the working folder.
        const fs::path alpha_base = loc->output_dir(alpha_rel, true);
        for (const auto& layer : visible_layers)
            layer_artifacts::prepare_layer_artifact_dir(alpha_base / layer_folder(*layer), promptbench::artifact_owner(*layer),
                                                        engine_name);
        const fs::path masks_dir = loc->input(fs::path(clip.root_path) / _cp::sam_subdir());

        const auto model_asset = shotmemo::model_asset_of(clip);
        if (!model_asset) throw RuzevuzidError("Clip '" + clip.name + "' missing input asset");
        // When localisation answers the same path the asset is used as it is; otherwise a new
        // asset of the same type points at the local path.
        const fs::path local = loc->input(model_asset->path);
        run.in_asset = local.string() == model_asset->path ? *model_asset
                                                           : shotmemo::ClipAsset(local.string(), model_asset->asset_type);

        const std::vector<std::string> selected = _selected_sequence_files(clip);
        if (selected.empty()) throw RuzevuzidError("Clip '" + clip.name + "' has no input frames");
        run.input_names = selected;
        const std::vector<std::string>& input_names = run.input_names;
        const auto num_frames = static_cast<std::int64_t>(input_names.size());
        {
            // Only the size is kept. The block frees the pixels before the layers are worked on,
            // and a first frame that cannot be read stops the run before any marker is read.
            const auto first = frame_io::read_image_frame((fs::path(run.in_asset->path) / input_names.front()).string());
            if (!first) throw RuzevuzidError("Clip '" + clip.name + "': could not read " + input_names.front());
            run.h_img = first->rows;
            run.w_img = first->cols;
        }
        // Before any mask is read: a width past the plate would only exhaust memory.
        mask_utils::check_mask_width(clip.name, "r_erode", options.r_erode, run.w_img, run.h_img);
        mask_utils::check_mask_width(clip.name, "r_dilate", options.r_dilate, run.w_img, run.h_img);
        ctx->check_cancel();
        logger().info("Per-object Vuro Vared: %d objects x %d frames -> %d total passes", n_objects, num_frames,
                      n_objects * num_frames);
        run.mode = normalize_matte_mode(options.matte_mode);
        ctx->status(progress_texts::shown(progress_texts::GATHERING_MASKS));

        // --- The up-to-date test, layer by layer -----------------------------------------
        const std::optional<Json> preprocess = _normalize_mask_preprocess(options.mask_preprocess);
        const Json crop_hash = _vuro_vared_crop_hash_params();
        for (const auto& layer_ptr : visible_layers) {
            const promptbench::Layer& layer = *layer_ptr;
            const std::string policy = _vuro_vared_mask_policy_for_clip(clip, &layer);
            logger().info("Object %d (%s): Vuro Vared mask policy=%s", layer.object_id, layer.name, policy);
            const fs::path layer_mask_dir = _resolved_layer_mask_dir(clip, layer, masks_dir);
            const fs::path obj_alpha_dir = alpha_base / layer_folder(layer);

            Json hash_params = Json::object();
            hash_params["scope"] = "layer";
            hash_params["overlap"] = overlap;
            // No preprocessing and an empty set of options both become an empty object, so the two
            // give the same hash.
            hash_params["mask_preprocess"] = preprocess && !preprocess->empty() ? *preprocess : Json::object();
            hash_params["morph"] = Json{{"erode", options.r_erode}, {"dilate", options.r_dilate}};
            hash_params["mask_policy"] = policy;
            hash_params["num_frames"] = num_frames;
            hash_params["first_input"] = input_names.front();
            hash_params["last_input"] = input_names.back();
            // `crop` and `decode_grain` are added only when there is something to say: with the
            // default grain the key is missing altogether, so writing it every time would change
            // the hash of alphas made without it.
            if (!crop_hash.is_null() && !crop_hash.empty()) hash_params["crop"] = crop_hash;
            if (grain != detail::VURO_VARED_DEFAULT_VAE_DECODE_CHUNK) hash_params["decode_grain"] = grain;
            const std::int64_t sf = clip.start_frame;

            // The mask file of an input frame; a name without a frame number stands for the
            // clip's first frame.
            const auto layer_mask_path = [&](const std::string& name) {
                const std::int64_t disk = parse_disk_number(name).value_or(sf);
                const std::int64_t index = frame_naming::to_array_index(disk, sf);
                return (layer_mask_dir / names::seq_name(layer_mask_dir, to_disk_number(index, sf), "png")).string();
            };
            std::vector<std::string> paths;
            paths.reserve(input_names.size());
            for (const auto& n : input_names) paths.push_back(layer_mask_path(n));
            // Taken before the read-ahead opens any mask, so the candidate carries the state from
            // before the work and not that of an edit made while the host is busy.
            const Json frame_fps = _vuro_vared_frame_fingerprints(paths);
            const std::optional<Json> marker = _vuro_vared_read_marker(obj_alpha_dir);
            // Decided before hashing because the flag is itself a hashed setting. The earlier
            // marker is asked with hash_params still without the flag; a layer it reports as
            // staying lowered keeps the flag even when this run did not ask for it.
            const bool lowered =
                options.lower_to_fit || _vuro_vared_stays_lowered(marker, hash_params, frame_fps);
            if (lowered) hash_params[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
            const std::string params_hash = _vuro_vared_params_hash(hash_params);
            const std::string settings_hash = _vuro_vared_settings_hash(hash_params);
            const Json mask_fp = _vuro_vared_path_fingerprint(layer_mask_dir);

            // Only a continue may skip: in the other modes a layer is made again even when its
            // marker matches.
            if (run.mode == run_mode::CONTINUE && _vuro_vared_marker_matches(marker, params_hash, mask_fp)) {
                logger().info("Object %d (%s): alpha up-to-date (marker match), skipped", layer.object_id,
                              layer.name);
                skipped_layers.push_back(layer_ptr);
                continue;
            }
            const bool params_ok = _vuro_vared_marker_params_current(marker, params_hash, settings_hash);
            // Three answers are told apart: none means the edits are unknown or the settings no
            // longer match, an empty set means nothing was edited, and a filled set names the
            // edited mask files.
            std::optional<std::set<std::string>> edited;
            if (params_ok) {
                edited = _vuro_vared_changed_mask_frames(marker, frame_fps);
                if (edited) {
                    // Masks outside this run's frames do not count.
                    std::set<std::string> ours;
                    for (const auto& p : paths) {
                        const std::string base = fs::path(p).filename().string();
                        if (edited->count(base)) ours.insert(base);
                    }
                    edited = std::move(ours);
                }
            }
            const Json recorded = marker && marker->is_object() ? marker->value("mask_frames", Json(nullptr))
                                                                : Json(nullptr);
            // With masks 1, 2 and 3 in the marker and only 2 and 3 in this run, the entry of 1 is
            // carried over. Changed settings carry nothing over.
            Json kept_frame_fps = Json::object();
            if (params_ok && recorded.is_object())
                for (auto it = recorded.begin(); it != recorded.end(); ++it)
                    if (!frame_fps.contains(it.key())) kept_frame_fps[it.key()] = it.value();
            // No marker: not stale. A marker with other settings: stale, since `edited` is none. A
            // marker with matching settings: stale only if at least one mask of this run was
            // edited, or if the edits cannot be told.
            const bool stale = marker && (!edited || !edited->empty());
            std::optional<std::set<DiskNumber>> trusted;
            // `marker` is read on the strength of params_ok alone, so
            // _vuro_vared_marker_params_current has to answer false when there is no marker.
            if (params_ok && marker->value("state", Json(nullptr)) == Json(detail::VURO_VARED_IN_PROGRESS)) {
                // Set before the list is read: an in-progress marker without a usable `done` gives
                // an empty set, which allows no old frame, whereas none would stand for no such
                // marker.
                trusted.emplace();
                const Json done = marker->value("done", Json(nullptr));
                if (done.is_array())
                    for (const Json& d : done) trusted->insert(values::to_int(d));
            }
            if (stale) load_now();
            if (marker && edited) {
                const auto recorded_n = recorded.is_object() ? static_cast<std::int64_t>(recorded.size()) : 0;
                // A difference of counts, not of names: 120 masks today against 100 recorded says
                // 20 added, and 80 against 100 says 0.
                const std::int64_t added = std::max<std::int64_t>(
                    0, static_cast<std::int64_t>(frame_fps.size()) - recorded_n);
                logger().info("Object %d (%s): %d mask(s) edited, %d added since the alpha was made",
                              layer.object_id, layer.name, edited->size(), added);
            }
            auto cand = std::make_shared<VuroVaredCandidate>();
            // A bare pointer is enough, as visible_layers holds the layer until the run returns.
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
            candidates.push_back(std::move(cand));
        }
        if (!skipped_layers.empty())
            logger().info("Per-object Vuro Vared: %d layer(s) skipped (alpha up-to-date)", skipped_layers.size());
        run.n_active = static_cast<std::int64_t>(candidates.size());
        if (!skipped_layers.empty() && run.n_active != 0)
            ctx->status(progress_texts::layers_to_compute(run.n_active,
                                                          static_cast<std::int64_t>(skipped_layers.size())));
        const bool exr = run.in_asset->is_exr_sequence();
        run.decode_params = Json::object();
        run.decode_params["as_float32"] = true;
        run.decode_params["gamma_correct_exr"] = exr;
        run.decode_params["is_exr_sequence"] = run.in_asset->is_exr_sequence();
        run.decode_params["highlight_rolloff"] = options.highlight_rolloff;
        // With both widths 0 mask_morph stays none; if either is set, both are sent.
        if (options.r_erode != 0 || options.r_dilate != 0)
            run.mask_morph = Json{{"erode", options.r_erode}, {"dilate", options.r_dilate}};

        // --- The layer loop ---------------------------------------------------------------
        std::vector<std::int64_t> planned_by_layer;
        // A first guess for the bar, one per fingerprinted mask. Two layers of 100 start it at
        // 200; when the first turns out to need 30 frames it drops to 130, and to 30 if the second
        // has only empty masks.
        for (const auto& c : candidates) planned_by_layer.push_back(static_cast<std::int64_t>(c->frame_fps.size()));
        run.bar = ctx->bar(sum(planned_by_layer));
        run.crop_indices = _array_indices_for(input_names, clip);
        {
            // The read-ahead calls _analyse from its own thread, so the fields it reads must be
            // filled before this point and not change while the loop runs.
            auto layers = _layers_ahead(
                candidates, [&run](const CandidatePtr& c, const StopCheck& should_stop) {
                    return run._analyse(*c, should_stop);
                });
            run.layers = &*layers;
            // Declared after `layers`, so it is destroyed first: run.layers is already null when
            // the read-ahead goes, also when an exception leaves the loop.
            struct Unbind {
                VuroVaredRun& r;
                ~Unbind() { r.layers = nullptr; }
            } unbind{run};

            Position obj_idx = 0;
            for (auto& [cand_ptr, rec_opt] : *layers) {
                // Counted up before any `continue`, so idx keeps in step with the order of
                // candidates; planned_by_layer and the crop plans are both looked up by it.
                const Position idx = obj_idx++;
                VuroVaredCandidate& cand = *cand_ptr;
                const promptbench::Layer& layer = *cand.layer;
                ctx->check_cancel();
                // Stands before the test for empty masks, so the names outside the coverage are
                // dealt with even for a layer that gets no alpha in this run.
                _drop_beyond_coverage(cand.alpha_dir, cand.beyond.value_or(std::vector<std::string>{}));
                if (!rec_opt) {
                    logger().info("Object %d (%s): all masks empty, skipping", layer.object_id, layer.name);
                    planned_by_layer[idx] = 0;
                    run.bar->set_total(sum(planned_by_layer));
                    continue;
                }
                VuroVaredAnalysis& rec = *rec_opt;
                ++with_masks;
                if (!rec.spans.empty() && !cand.lowered && options.memory_preflight) {
                    // The plan made here is kept by the run and returned again by the later call,
                    // which is also the place where its texts are shown. The preflight is left out
                    // for a layer already lowered.
                    const std::optional<VuroVaredCropPlan> crop = run._layer_crop(idx, cand, rec).first;
                    if (crop && !crop->empty()) _preflight_vuro_vared_layer(ctx, cand, rec, *crop, engine_params);
                }
                planned_by_layer[idx] = rec.planned;
                run.bar->set_total(sum(planned_by_layer));

                const fs::path obj_alpha_dir = cand.alpha_dir;
                const Json layer_mask_fp = cand.mask_fp;
                fs::create_directories(obj_alpha_dir);
                const std::vector<Span> layer_spans = rec.spans;
                // Before any frame of the layer is removed or computed: a stop from here on
                // leaves a marker that says which frames may be kept.
                if (!layer_spans.empty())
                    _vuro_vared_write_marker(obj_alpha_dir, _vuro_vared_progress_marker(cand, rec.kept_disks));
                // Goes by all input names and not only by the holes, so old frames of the run
                // outside the mask coverage are removed as well. A continue does not sweep, as it
                // would lose the frames it means to keep.
                if (overlap > 0 && run.mode != run_mode::CONTINUE) sweep_old_frames(obj_alpha_dir, disks_of(input_names));
                const Position layer_first = rec.first;
                const Position layer_last = rec.last;
                if (layer_spans.empty()) {
                    if (auto_enhance::finish_first_pass_record(obj_alpha_dir, layer_mask_fp))
                        loc->sync(_cp::alpha_layer_subdir(engine_name, layer.object_id));
                    logger().info("Object %d (%s): already covered, skipping", layer.object_id, layer.name);
                    continue;
                }
                any_planned = true;
                const std::int64_t layer_span = rec.planned;
                run.bar->section(static_cast<double>(layer_span));
                const LayerCrop crop_pair = run._layer_crop(idx, cand, rec);
                const std::optional<VuroVaredCropPlan> vuro_vared_crop = crop_pair.first;
                for (const auto& line : crop_pair.second) ctx->status(line);
                logger().info("Object %d (%s): coverage frames [%d..%d], %d frame(s) to compute", layer.object_id,
                              layer.name, layer_first, layer_last, layer_span);
                _warn_partial_coverage(
                    ctx, &layer,
                    PartialCoverage{.requested = num_frames,
                                    .planned = layer_span,
                                    .first_disk = parse_disk_number(input_names[layer_first]).value_or(0),
                                    .last_disk = parse_disk_number(input_names[layer_last]).value_or(0)});
                // The count is that of the candidates: with five visible layers of which two were
                // skipped, the last one reads 3/3.
                const std::string layer_label =
                    tr("Layer {index}/{count} ({name})",
                       "{index} of {count} is the layer's place in this run; {name} is the layer's name.",
                       Json{{"index", idx + 1}, {"count", run.n_active}, {"name", layer.name}});
                std::int64_t frames_written = 0;
                // Shared by all holes of the layer, so `done` grows from one to the next. Starting
                // from the kept frames is also what the later comparison with kept_disks relies
                // on.
                VuroVaredLayerWork work{.cand = &cand, .alpha_dir = obj_alpha_dir, .done = rec.kept_disks};

                // --- The holes of the layer ---------------------------------------------
                for (std::size_t h = 0; h < layer_spans.size(); ++h) {
                    const std::size_t hole = h + 1;
                    const auto [span_lo, span_hi] = layer_spans[h];
                    ctx->check_cancel();
                    logger().info("Vuro Vared %s - hole %d/%d", layer_label, hole, layer_spans.size());
                    ctx->status(progress_texts::shown(progress_texts::SOFT_EDGE));
                    // Copied by value into the progress callback. With holes of 40 and 20 frames,
                    // five frames into the second one the callback passes 5 and 40, and the
                    // section stands at 45.
                    const std::int64_t done_before = frames_written;
                    detail::PassMarks span_marks(*ctx, Json(layer.object_id),
                                                 hole_indices(run.crop_indices, span_lo, span_hi));

                    HostRunRequest request = run._span_request(cand, rec, vuro_vared_crop, span_lo, span_hi);
                    request.ctx = ctx;
                    request.clip_name = clip.name;
                    request.engine = engine_params;
                    request.progress = [&run, done_before](std::int64_t done, std::int64_t) {
                        run._span_progress(done, done_before);
                    };
                    request.on_piece = [&run, &span_marks, &work, span_lo, span_hi](const Json& data) {
                        run._on_piece(data, span_lo, span_hi, span_marks, work);
                    };
                    // `hole` counts from 1, so used as an index into layer_spans it already names
                    // the next hole: after hole 1 of 3 that is index 1.
                    request.read_ahead = [&run, idx, &cand, &rec, vuro_vared_crop, layer_spans, hole] {
                        return run._announce(idx, cand, rec, vuro_vared_crop, layer_spans, hole);
                    };

                    std::exception_ptr failure;
                    try {
                        frames_written += _vuro_vared_on_host(request);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // The closing step runs on every way out of the request. Its own failure
                    // never takes the place of the request's: that one is what the operator
                    // must see.
                    try {
                        span_marks.end();
                        // frames_written is not raised when the request throws, so the frames
                        // reported so far are looked for in work.done: with 1 and 2 kept and 3
                        // reported, `grew` is true although the count is still 0.
                        bool grew = false;
                        for (DiskNumber d : work.done)
                            if (!rec.kept_disks.count(d)) grew = true;
                        if (vuro_vared_crop && !vuro_vared_crop->empty() && (frames_written != 0 || grew)) {
                            double scale = 0.0;
                            int widest = 0;
                            // The largest scale of any window is recorded, corrected by the width
                            // the host really used: scale 0.5 with a plan width of 1024 and a
                            // lowered width of 768 gives 0.375. A plan width of 0 leaves the scale
                            // alone instead of dividing by it.
                            for (const auto& [pos, window] : *vuro_vared_crop) {
                                scale = std::max(scale, window.scale());
                                widest = std::max(widest, window.width);
                            }
                            if (work.fed.contains("size")) {
                                const double lowered_w = static_cast<double>(values::to_int(work.fed["size"][0]));
                                scale *= widest != 0 ? lowered_w / widest : 1.0;
                            }
                            // Recorded after each hole, not once at the end, so a run stopped
                            // later still leaves a value beside the frames already written.
                            adaptive_trimap::record_hint_scale(obj_alpha_dir, scale);
                        }
                    } catch (const std::exception& e) {
                        if (!failure) throw;
                        logger().warning("Vuro Vared: closing the hole %d..%d of object %d failed after the request "
                                         "had failed: %s",
                                         span_lo, span_hi, layer.object_id, describe_exception(e));
                    }
                    // Leaves before the completion step, so the layer's in-progress marker stays
                    // in place for the next continue.
                    if (failure) std::rethrow_exception(failure);
                }
                logger().info("Object %d (%s): %d alpha frames written", layer.object_id, layer.name,
                              frames_written);
                run.bar->finish_section();
                ctx->check_cancel();

                // --- Completion of the layer --------------------------------------------
                bool layer_complete = true;
                // Only a continue is checked against the folder; in the other modes getting
                // through every hole counts as complete.
                if (run.mode == run_mode::CONTINUE) {
                    // Start frame 0 and the full range ask for plain disk numbers, the same kind
                    // parse_disk_number gives. An input name without a number cannot be compared
                    // and does not count as missing.
                    const std::set<DiskNumber> still_have = continue_plan::alpha_coverage(
                        obj_alpha_dir, {.start_frame = 0, .lo = 0, .hi = detail::MAX_DISK_NUMBER});
                    for (Position i = layer_first; i <= layer_last && layer_complete; ++i) {
                        const auto disk = parse_disk_number(input_names[i]);
                        if (disk && !still_have.count(*disk)) layer_complete = false;
                    }
                }
                if (layer_complete) {
                    _vuro_vared_write_marker(
                        obj_alpha_dir,
                        _vuro_vared_complete_marker(
                            cand, CompletionFacts{.first = layer_first, .last = layer_last, .frames_written = frames_written}));
                    layer_artifacts::stamp_artifact_identity(obj_alpha_dir, promptbench::artifact_owner(layer),
                                                             engine_name);
                } else {
                    logger().info("Object %d (%s): still incomplete after continue -- no completion marker written",
                                  layer.object_id, layer.name);
                }
                loc->sync(_cp::alpha_layer_subdir(engine_name, layer.object_id));
            }
        }

        // --- Outcome ----------------------------------------------------------------------
        if (with_masks == 0) {
            bool any_beyond = false;
            for (const auto& c : candidates)
                if (c->beyond && !c->beyond->empty()) any_beyond = true;
            if (skipped_layers.empty() && !any_beyond) throw _no_masks_error(label, masks_dir);
            ctx->status(progress_texts::shown(progress_texts::UP_TO_DATE));
        } else if (run.mode == run_mode::CONTINUE && !any_planned) {
            // Returns early, past the closing sync, the clip's asset and the state change: no
            // layer had a hole, so no alpha was made.
            ctx->status(progress_texts::nothing_to_continue(detail::REDO_HINT));
            logger().info("Per-object Vuro Vared: all layers already covered");
            return n_objects;
        }
        loc->sync(alpha_rel);
    }

    // Points at the clip's own folder, as the working folder belonged to `loc`, whose scope has
    // ended. The first visible layer stands for all, also when it was skipped or had only empty
    // masks.
    const fs::path asset_dir = run.alpha_server / layer_folder(*visible_layers.front());
    clip.vuro_vared_asset = shotmemo::ClipAsset(asset_dir.string(), shotmemo::ASSET_SEQUENCE);
    // The alpha is finished by now, so a refused transition is only warned about and the run still
    // counts as done.
    try {
        clip.transition_to(shotmemo::Shotmemo::READY);
    } catch (const std::exception& e) {
        ctx->warn(tr("State transition after the soft edge: {error}", "{error} is the error's own text.",
                     Json{{"error", std::string(e.what())}}));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    logger().info("Per-object Vuro Vared complete for '%s': %d objects in %.1fs", clip.name, n_objects, seconds);
    return n_objects;
}

}  // namespace tsy::alphaflow
