#include "backend/alphaflow/trimap/trimap_run.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/trimap/layer_publish.h"
#include "backend/alphaflow/layers_ahead.h"
#include "backend/alphaflow/trimap/marks_leave.h"
#include "backend/alphaflow/mask_folders.h"
#include "backend/alphaflow/trimap/stale_positions.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/alphaflow/trimap/refine_source.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/shotmemo/masks.h"

namespace tsy::alphaflow {

namespace detail {

namespace {

// The mask threshold the MEMatte host applies to its masks: the run sees what the engine sees.
constexpr double MASK_THRESHOLD = 10.0;

std::string layer_folder(std::int64_t object_id) { return _names::name("layer", object_id); }

}  // namespace

void KeyedMasks::set(std::int64_t object_id, fs::path folder) {
    for (auto& [id, dir] : entries_)
        if (id == object_id) {
            dir = std::move(folder);
            return;
        }
    entries_.emplace_back(object_id, std::move(folder));
}

const fs::path* KeyedMasks::find(std::int64_t object_id) const {
    for (const auto& [id, dir] : entries_)
        if (id == object_id) return &dir;
    return nullptr;
}

TrimapRun::TrimapRun(MattingPipelinesMixin& service_, ClipEntry& clip_, promptbench::Promptbench* session_,
                     ProgressContext& ctx_, const PerObjectTrimapOptions& options_)
    : service(service_), clip(clip_), session(session_), ctx(ctx_), options(options_) {}

TrimapRun::~TrimapRun() = default;

std::int64_t TrimapRun::run() {
    struct LetGo {
        std::vector<held_folder::Pin>& pins;
        ~LetGo() { pins.clear(); }
    } let_go{held_layers};
    // Its masks, hints and marks are read only as the project's own files, never through a
    // link that leads out of it (the matting host's reads are checked on the same rule).
    const clip_guard::ReadScope reads(clip.root_path);
    if (!enter()) return 0;
    completes = false;
    std::int64_t result = 0;
    {
    // The engine may load while the masks are read; the clip I/O encloses the rest of the
    // run. Declared in this order, they are left the other way round on every way out.
    const auto loading_ahead =
        service._engine_loading_ahead(*options.engine, *options.engine_params, *options.matte_mode, &ctx);
    const auto io = net_localize::localized_clip_io(clip.root_path, publication);
    loc = io.get();
    struct Forget {
        net_localize::LocalizedClipIO*& handle;
        ~Forget() { handle = nullptr; }
    } forget{loc};
    read_inputs();
    gather();
    set_up_stages();
    freeze();
    result = layer_loop();
    }
    if (last_status) ctx.status(*last_status);
    return completes ? complete() : result;
}

// --- entry and set-up -------------------------------------------------------------------

bool TrimapRun::enter() {
    const std::string& label = *options.label;
    if (!clip.input_asset) throw RuzevuzidError("Clip '" + clip.name + "' missing input asset for " + label);
    if (clip.input_asset->asset_type != shotmemo::ASSET_SEQUENCE)
        throw RuzevuzidError("Per-object " + label + " requires an extracted image sequence");

    visible_layers = _matting_input_layers(session, *options.selected_layer_ids);
    n_objects = static_cast<std::int64_t>(visible_layers.size());
    if (n_objects == 0) {
        ctx.warn(tr("No visible layers to process"));
        return false;
    }
    t_start = std::chrono::steady_clock::now();
    smoothing = options.follow_r ? temporal_smoothing::clamp_radius(Json(options.temporal_smoothing)) : 0;

    const fs::path root(clip.root_path);
    for (const auto& layer : visible_layers) {
        const refine_source::KeyedSource source{layer->object_id, layer->source, layer->masks_dir_str};
        if (auto dir = refine_source::keyed_mask_dir(root, source)) keyed_masks.set(layer->object_id, *dir);
    }
    preflight_masks = root / _cp::sam_subdir();
    // One layer with masks lets the run go on; the layers without are skipped at their turn.
    bool has_masks = false;
    for (const auto& [id, dir] : keyed_masks.entries())
        if (layer_masks::dir_has_mask_pngs(dir)) {
            has_masks = true;
            break;
        }
    if (!has_masks && !shotmemo::sam_masks_dir_has_track_masks(preflight_masks.string()))
        throw _no_masks_error(label, preflight_masks);

    std::string items;
    for (const auto& [key, value] : options.engine_params->items()) {
        if (!items.empty()) items += ", ";
        items += key + "=" + values::str(value);
    }
    logger().info("Per-object %s for '%s': %s", label, clip.name, items);
    ctx.check_cancel();
    // The layers' masks are read on a pool of threads: left to glibc, the first freed mask
    // raises the size below which blocks come from the threads' heaps, and each heap then
    // keeps the masks it freed, as many as its threads read at once (more on a loaded
    // machine). The application would hold them beside the matting host for the whole
    // pass, and in a memory group at its limit the kernel could end the application
    // instead of the host that ran out. Mask-sized blocks go back to the system as they
    // are freed.
    memory_budget::give_large_blocks_back();

    alpha_server = root / _cp::alpha_subdir(*options.engine);
    // Every layer folder the run writes is inside the clip with no link on the way, all of
    // them before the first is written, and held from here on; under a lease the clip I/O
    // makes the ones still missing when it publishes.
    lease = ctx.edit_lease;
    // The engine's folder too: the layers' run records lie beside their folders in it, and
    // are read and replaced there, never in a folder its name was linked to since.
    std::vector<fs::path> folders{alpha_server};
    for (const auto& layer : visible_layers) folders.push_back(alpha_server / layer_folder(layer->object_id));
    held_layers = clip_guard::pin_folders(root, folders, label, /*make=*/!lease);
    if (!lease) {
        for (const auto& layer : visible_layers)
            layer_artifacts::prepare_layer_artifact_dir(alpha_server / layer_folder(layer->object_id),
                                                        promptbench::artifact_owner(*layer), *options.engine);
        publication.reset();
    } else {
        // Under a lease the run publishes through the clip I/O, which seeds these folders.
        publication = net_localize::Publication{.publication_lease = lease,
                                                .seed_frames = ctx.edit_seed_frames,
                                                .seed_folders = seed_folders()};
    }
    return true;
}

std::vector<std::string> TrimapRun::seed_folders() const {
    std::vector<std::string> views;
    auto add = [&views](std::string_view view) {
        if (std::find(views.begin(), views.end(), view) == views.end()) views.emplace_back(view);
    };
    for (std::string_view view : _cp::MEMATTE_KEPT_PICTURES) add(view);
    for (std::string_view view : _cp::MEMATTE_RUN_PICTURES) add(view);
    std::vector<std::string> folders;
    for (const auto& layer : visible_layers) {
        const std::string folder = layer_folder(layer->object_id);
        folders.push_back(folder);
        for (const std::string& view : views) folders.push_back((fs::path(folder) / view).string());
    }
    return folders;
}

void TrimapRun::read_inputs() {
    const std::string& label = *options.label;
    const fs::path root(clip.root_path);
    alpha_base = loc->output_dir(_cp::alpha_subdir(*options.engine));
    for (const auto& layer : visible_layers)
        layer_artifacts::prepare_layer_artifact_dir(alpha_base / layer_folder(layer->object_id),
                                                    promptbench::artifact_owner(*layer), *options.engine);
    masks_dir = loc->input(root / _cp::sam_subdir());

    model_asset = shotmemo::model_asset_of(clip);
    if (!model_asset) throw RuzevuzidError("Clip '" + clip.name + "' missing input asset for " + label);
    const fs::path local = loc->input(model_asset->path);
    if (local.string() == model_asset->path) in_asset = model_asset;
    else in_asset = shotmemo::ClipAsset(local.string(), model_asset->asset_type);

    input_names = service._selected_sequence_files(clip);
    if (input_names.empty()) throw RuzevuzidError("Clip '" + clip.name + "' has no input frames for " + label);
    num_frames = static_cast<std::int64_t>(input_names.size());

    const std::string probe_path = (fs::path(in_asset->path) / input_names.front()).string();
    auto size = frame_io::probe_image_size(probe_path);
    if (!size) {
        const auto probe = frame_io::read_image_frame(probe_path);
        if (!probe) throw RuzevuzidError("Clip '" + clip.name + "': could not read " + input_names.front());
        size = std::pair<int, int>{probe->rows, probe->cols};
    }
    h_img = size->first;
    w_img = size->second;
    // The trimap band widths size the engine's kernels: refused before any frame when they
    // reach past the plate.
    for (const char* key : {"trimap_erode_px", "trimap_dilate_px"}) {
        const Json& params = *options.engine_params;
        if (params.is_object() && params.contains(key) && params[key].is_number())
            mask_utils::check_mask_width(clip.name, key, values::to_int(params[key]), w_img, h_img);
    }

    ctx.check_cancel();
    logger().info("Per-object %s: %d objects x %d frames", label, n_objects, num_frames);
    ctx.status(tr(progress_texts::GATHERING_MASKS, "status while a matting run reads its layers' masks"));
    sf = clip.start_frame;

    hint_engine.reset();
    if (adaptive_trimap::takes_hint(*options.engine)) {
        const Json& params = *options.engine_params;
        std::optional<Json> setting;
        if (params.is_object() && params.contains("adaptive_trimap")) setting = params["adaptive_trimap"];
        const Json adaptive = adaptive_trimap::normalize_options(setting);
        if (values::truthy(adaptive["hint"])) hint_engine = std::string(adaptive_trimap::HINT_ENGINE);
    }
    candidates.clear();
}

// --- gathering and stages ---------------------------------------------------------------

void TrimapRun::gather() {
    const fs::path root(clip.root_path);
    for (const auto& layer : visible_layers) {
        const std::int64_t id = layer->object_id;
        fs::path source;
        fs::path age_dir;
        if (const fs::path* keyed = keyed_masks.find(id)) {
            source = *keyed;
            age_dir = *keyed;
        } else {
            source = _resolved_layer_mask_dir(clip, *layer, masks_dir, {.start_frame = sf});
            age_dir = layer_masks::mask_age_dir(root, {.object_id = id, .masks_dir_str = layer->masks_dir_str});
        }
        auto cand = std::make_shared<TrimapCandidate>();
        cand->layer = layer;
        cand->mask_dir = loc->input(source);
        cand->mask_age_dir = age_dir;
        if (hint_engine) {
            if (auto owned = layer_masks::owned_engine_result(root, promptbench::artifact_owner(*layer), *hint_engine))
                cand->hint_dir = loc->input(*owned);
            logger().info("Object %d (%s): %s hint %s", id, layer->name, *hint_engine,
                          cand->hint_dir ? "from " + cand->hint_dir->string() : std::string("absent (no owned result)"));
        }
        cand->paths.reserve(input_names.size());
        for (const std::string& name : input_names) {
            const std::int64_t index = frame_naming::parse_array_index(name, sf).value_or(0);
            const DiskNumber disk = to_disk_number(index, sf);
            cand->paths.push_back((cand->mask_dir / _names::seq_name(cand->mask_dir, disk, "png")).string());
        }
        // One listing per layer; a folder that cannot be listed holds nothing for the run.
        std::set<std::string> listed;
        try {
            for (const auto& entry : fs::directory_iterator(cand->mask_dir)) listed.insert(entry.path().filename().string());
        } catch (const std::system_error&) {
            listed.clear();
        }
        cand->alpha_dir = alpha_base / layer_folder(id);
        for (const std::string& path : cand->paths)
            if (listed.count(fs::path(path).filename().string())) ++cand->on_disk;
        candidates.push_back(std::move(cand));
    }
}

std::pair<std::int64_t, std::int64_t> TrimapRun::one_stage_tail(const promptbench::Layer& layer) {
    const auto [smooth, r] = _one_stage_tail(clip, layer, &ctx);
    return {smooth, r};
}

void TrimapRun::set_up_stages() {
    n_active = static_cast<std::int64_t>(candidates.size());
    stages = options.follow_r && smoothing != 0 ? 3 : 1;
    frame_units = stages > 1 ? 1 : MEMATTE_FRAME_UNITS;
    tails.clear();
    per_frame_by_layer.clear();
    frames_by_layer.clear();
    work_by_layer.clear();
    for (const auto& cand : candidates) {
        const auto tail = stages > 1 ? std::pair<std::int64_t, std::int64_t>{0, 0} : one_stage_tail(*cand->layer);
        tails.push_back(tail);
        per_frame_by_layer.push_back(stages > 1 ? stages
                                                : MEMATTE_FRAME_UNITS + MEMATTE_SYNC_UNITS + tail.first + tail.second);
        frames_by_layer.push_back(cand->on_disk);
        work_by_layer.push_back(frames_by_layer.back() * per_frame_by_layer.back());
    }
    const auto sum = [](const std::vector<std::int64_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); };
    bar = ctx.bar(sum(work_by_layer), {.frame_total = sum(frames_by_layer)});
    frames_behind = 0;
    with_masks = 0;
    first_active.reset();
    any_todo = false;
    follow_after.clear();
}

void TrimapRun::freeze() {
    auto record = std::make_shared<TrimapShared>();
    record->session = session;
    record->ctx = &ctx;
    record->clip = clip;
    record->engine = *options.engine;
    record->matte_mode = *options.matte_mode;
    record->mask_preprocess = *options.mask_preprocess;
    record->keep_trimap_base = options.keep_trimap_base;
    record->record_options = options.record_options;
    record->local_margin = options.local_margin;
    record->regenerate_only = options.regenerate_only;
    record->keyed_masks = keyed_masks;
    record->alpha_server = alpha_server;
    record->input_names = input_names;
    record->h_img = h_img;
    record->w_img = w_img;
    record->sf = sf;
    shared = std::move(record);
}

std::int64_t TrimapRun::layer_loop() {
    // The reader co-owns the run, so a reader left behind never outlives what it reads.
    std::shared_ptr<const TrimapRun> self = shared_from_this();
    {
    auto ahead = _layers_ahead(candidates, [self](const CandidatePtr& cand, const StopCheck& should_stop) {
        return self->_analyse(*cand, should_stop);
    });
    std::size_t index = 0;
    for (auto& [cand, analysis] : *ahead) layer_turn(index++, cand, analysis);
    }
    return end_of_run();
}

// --- layer analysis -----------------------------------------------------------------------

std::optional<TrimapAnalysis> TrimapRun::_analyse(TrimapCandidate& cand, const StopCheck& should_stop) const {
    const TrimapShared& run = *shared;
    const promptbench::Layer& layer = *cand.layer;
    const std::int64_t id = layer.object_id;
    ProgressContext* job = run.ctx;
    const StopCheck _stop = [&should_stop, job] {
        should_stop();
        job->check_cancel();
    };
    const MaskReader _read = [](Position, const std::string& mask_path) -> cv::Mat {
        std::error_code ec;
        if (!fs::exists(mask_path, ec)) return {};
        const auto mask = frame_io::read_mask_u8(mask_path);
        if (!mask) return {};
        cv::Mat object;
        cv::threshold(*mask, object, MASK_THRESHOLD, 255, cv::THRESH_BINARY);
        return object;
    };

    // The masks' pictures and file buffers are read by the dozen, each of a mask's size:
    // kept for the next mask while the layer is read rather than mapped afresh each time
    // (beside a busy machine the reading threads queued on the process's memory map), and
    // all given back as the layer's reading ends.
    auto [summary, mask_names] = [&] {
        const frame_blocks::Scope reused_blocks(frame_blocks::Heaps::kept);
        return _summarise_layer_masks(cand.paths, _read, {run.h_img, run.w_img},
                                      {.preprocess = run.mask_preprocess, .should_stop = _stop});
    }();
    if (run.keyed_masks.contains(id)) {
        // A keyer's frame is covered when its file was read, whatever its pixels.
        std::vector<bool> read(mask_names.size());
        for (std::size_t i = 0; i < mask_names.size(); ++i) read[i] = mask_names[i].has_value();
        summary = MaskSummary(std::move(read), summary.boxes());
    }
    cand.beyond = beyond_coverage(summary, run.input_names);
    if (summary.empty()) return std::nullopt;

    const auto [first, last] = mask_coverage_range(summary);
    const std::vector<std::string> names_in_range(run.input_names.begin() + static_cast<std::ptrdiff_t>(first),
                                                  run.input_names.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    const fs::path result_dir = run.alpha_server / layer_folder(id);
    _sweep_staging_leftovers(result_dir);
    std::optional<std::vector<Position>> todo = _uncovered_positions(names_in_range, result_dir, run.matte_mode);
    if (todo) {
        for (Position& p : *todo) p += first;
        const std::string label = tsy_text::not_text("Object " + std::to_string(id) + " (" + layer.name + ")");
        todo = _stale_trimap_positions(*todo, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last),
                                       {.result_dir = result_dir,
                                        .mask_dir = cand.mask_age_dir,
                                        .hint_dir = cand.hint_dir,
                                        .names = run.input_names,
                                        .engine = run.engine,
                                        .options = run.record_options,
                                        .label = label});
    } else {
        todo.emplace();
        for (Position p = first; p <= last; ++p) todo->push_back(p);
    }
    if (run.regenerate_only && !run.regenerate_only->is_null()) {
        std::set<std::int64_t> only;
        for (const Json& value : *run.regenerate_only) only.insert(values::to_int(value));
        std::vector<Position> kept;
        for (Position p : *todo) {
            const auto index = frame_naming::parse_array_index(run.input_names[p], run.sf);
            if (index && only.count(*index)) kept.push_back(p);
        }
        *todo = std::move(kept);
    }
    if (run.keep_trimap_base && run.local_margin && !todo->empty()) {
        should_stop();
        const std::set<Position> keep =
            _positions_the_marks_leave(run.session, layer, run.input_names, *todo, run.clip, {run.h_img, run.w_img},
                                       {.alpha_dir = cand.alpha_dir, .mask_paths = cand.paths,
                                        .mask_preprocess = run.mask_preprocess});
        if (!keep.empty()) {
            logger().info("Object %d (%s): trimap unchanged on %d of %d frame(s); their result stays", id, layer.name,
                          keep.size(), todo->size());
            cand.unchanged = static_cast<std::int64_t>(keep.size());
            std::erase_if(*todo, [&keep](Position p) { return keep.count(p) != 0; });
        }
    }
    const std::size_t range = last - first + 1;
    if (todo->size() < range)
        logger().info("Object %d (%s) continue: %d of %d frame(s) already current", id, layer.name,
                      range - todo->size(), range);
    return TrimapAnalysis{.summary = std::move(summary),
                          .mask_names = std::move(mask_names),
                          .first = first,
                          .last = last,
                          .todo = std::move(*todo)};
}

// --- planning and progress -----------------------------------------------------------------

void TrimapRun::_plan(std::size_t index, std::int64_t frames, std::int64_t work) {
    frames_by_layer.at(index) = frames;
    work_by_layer.at(index) = work;
    bar->set_total(std::accumulate(work_by_layer.begin(), work_by_layer.end(), std::int64_t{0}),
                   std::accumulate(frames_by_layer.begin(), frames_by_layer.end(), std::int64_t{0}));
}

Reporter TrimapRun::_stage_progress(std::int64_t n, std::int64_t stage, std::int64_t offset) const {
    return [bar = bar, n, stage, offset](std::int64_t done, std::int64_t total) {
        bar->set_in_section_fraction(static_cast<double>(done), static_cast<double>(total),
                                     {.offset = static_cast<double>(offset + stage * n),
                                      .span = static_cast<double>(n)});
    };
}

Reporter TrimapRun::_progress(std::vector<std::string> names_done) {
    auto names = std::make_shared<const std::vector<std::string>>(std::move(names_done));
    auto given = std::make_shared<std::int64_t>(0);
    return [this, names, given, _bar = bar](std::int64_t done, std::int64_t /*total*/) {
        _bar->set_in_section(static_cast<double>(done * frame_units), {.frame_current = frames_behind + done});
        if (turn.marks) turn.marks->reached(Json(done));
        if (!turn.streamed) return;
        std::vector<DiskNumber> fresh;
        const std::int64_t end = std::min<std::int64_t>(done, static_cast<std::int64_t>(names->size()));
        for (std::int64_t i = *given; i < end; ++i)
            if (const auto disk = parse_disk_number((*names)[static_cast<std::size_t>(i)])) fresh.push_back(*disk);
        if (done > *given) *given = done;
        if (turn.frames_done) turn.frames_done(fresh);
    };
}

Reporter TrimapRun::_section_fraction(std::int64_t offset, std::int64_t span) {
    return [this, offset, span](std::int64_t done, std::int64_t total) {
        bar->set_in_section_fraction(static_cast<double>(done), static_cast<double>(total),
                                     {.offset = static_cast<double>(offset),
                                      .span = static_cast<double>(span),
                                      .frame_current = frames_behind});
    };
}

Reporter TrimapRun::_ticked(Reporter report, PassMarks* marks) {
    return [report = std::move(report), marks](std::int64_t done, std::int64_t total) {
        report(done, total);
        if (marks) marks->stage(Json(done), Json(total));
    };
}

}  // namespace detail

std::int64_t MattingPipelinesMixin::_run_per_object_trimap(ClipEntry& clip, Promptbench* session, ProgressContext& ctx,
                                                           const PerObjectTrimapOptions& options) {
    auto run = std::make_shared<detail::TrimapRun>(*this, clip, session, ctx, options);
    return run->run();
}

}  // namespace tsy::alphaflow
