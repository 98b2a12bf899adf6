// The object-removal run up to its two input movies: the entry checks, the run folder and
// its masks, the frames, rectangles, frame rate, progress model and crop plan, the engine
// read-ahead, then the plate and quad-mask movies (the mask packed beside the plate where the
// room holds both). What follows them is void_cleanup_passes (passes.cpp).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/holefill/cleanup_crop.h"
#include "backend/holefill/cleanup_input_cache.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/net_localize.h"
#include "backend/holefill/cleanup_delivery.h"
#include "backend/holefill/cleanup_run_rules.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/gpu/road_fit.h"
#include "backend/base/jobs/progress.h"
#include "backend/holefill/cleanup_masks.h"
#include "backend/holefill/grow_edge.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/matte_roles.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/holefill/effect_rects.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/internal.h"
#include "backend/holefill/plate.h"
#include "backend/holefill/run_state.h"
#include "backend/holefill/unfinished_run.h"
#include "backend/shotdirs/cleanup.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::holefill {

namespace {

using detail::VoidRunState;

std::string range_text(const std::optional<detail::FrameRange>& r) {
    if (!r) return "None";
    return fmt::format("({}, {})", r->first, r->second);
}

Json box_json(const NormBox& b) { return Json::array({b[0], b[1], b[2], b[3]}); }

std::string norm_box_text(const NormBox& b) {
    return values::tuple_repr({Json(b[0]), Json(b[1]), Json(b[2]), Json(b[3])});
}

std::int64_t clip_frame_count(const shotmemo::ClipEntry& clip) {
    return clip.input_asset ? clip.input_asset->frame_count : 0;
}

std::optional<detail::FrameRange> in_out_of(const shotmemo::ClipEntry& clip) {
    if (!clip.in_out_range) return std::nullopt;
    return detail::FrameRange{clip.in_out_range->in_point, clip.in_out_range->out_point};
}

// The folders the run reads, checked beneath the clip root and held from here on: the
// layer's masks, its soft mattes (the edge growth reads them), the plate's frames and the
// JPEG mirrors beside them. A folder that is missing now is left out.
void pin_read_folders(VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    std::vector<fs::path> folders = {
        r.masks_dir,
        fs::path(clip.root_path) / "alpha" / matte_roles::folder(matte_roles::SOFT) / names::name("layer", r.args.layer_id)};
    if (const auto asset = shotmemo::model_asset_of(clip); asset && asset->asset_type != "video") {
        const fs::path frames(asset->path);
        folders.insert(folders.end(), {frames, frames.parent_path() / "proxy", frames.parent_path() / "FramesJpeg"});
    }
    r.read_pins = std::make_shared<std::vector<held_folder::Pin>>(clip_guard::pin_reads(folders, r.engine_label));
}

// Entry checks: defaults, the context, GPU, input, session, layer, prompt, crop against a
// movie input, the mask folder and the clip's expected range. Writes no file; the folders
// it reads are held from here on.
void check_entry(InpaintingPipelinesMixin& service, VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    r.engine_label = ENGINE_LABEL;
    const std::string& label = r.engine_label;
    if (!r.args.num_inference_steps) r.args.num_inference_steps = detail::DEFAULT_STEPS;
    if (!r.args.seed) r.args.seed = cleanup_run_rules::VOID_SEED_DEFAULT;
    r.args.dump_raw_levels = true;  // the engine always keeps its raw levels for the record
    if (!r.args.ctx) {
        r.own_ctx = std::make_shared<progress::ProgressContext>(
            progress::ContextFields{.clip_name = clip.name, .pipeline_name = label});
        r.ctx = r.own_ctx.get();
    } else {
        r.ctx = r.args.ctx;
        if (r.ctx->pipeline_name.empty()) r.ctx->pipeline_name = label;
    }

    // Without a card only a cpu removal engine may run; this refusal comes first.
    service.require_gpu(label + " Cleanup", weightbook::detail::ActiveModel::VOID);
    // Halo widths size the per-frame work: refused before any of it.
    if (r.args.dilate_px < 0)
        throw ValueError(label + ": dilate_px must be 0 or more, not " + std::to_string(r.args.dilate_px));
    if (r.args.grow_edge_px && *r.args.grow_edge_px < 0)
        throw ValueError(label + ": grow_edge_px must be 0 or more, not " + std::to_string(*r.args.grow_edge_px));

    if (!clip.input_asset) throw RuzevuzidError("Clip '" + clip.name + "' has no input asset for " + label);
    if (!r.args.session) throw RuzevuzidError(label + " needs a segmentation session for clip '" + clip.name + "'");
    r.layer = r.args.session->get_layer(r.args.layer_id);
    if (!r.layer)
        throw RuzevuzidError("Layer " + std::to_string(r.args.layer_id) + " not found in session for clip '" +
                             clip.name + "'");
    if (auto short_prompt = cleanup_run_rules::prompt_shortfall(r.args.prompt))
        throw RuzevuzidError(label + ": " + *short_prompt);
    if (clip.input_asset->asset_type == "video" && r.args.crop_to_layer)
        throw RuzevuzidError(label +
                             " crop requires an extracted frame sequence; extract frames first or disable Crop to "
                             "layer ROI.");
    r._sf = clip.start_frame;

    const auto resolved = layer_masks::resolve_layer_mask_dir(
        clip.root_path, {.object_id = r.layer->object_id, .masks_dir_str = r.layer->masks_dir_str}, r._sf,
        /*materialize=*/true);
    std::error_code ec;
    if (!resolved || !fs::is_directory(*resolved, ec))
        throw RuzevuzidError("No " + matte_roles::label(matte_roles::HARD) + " on layer " +
                             std::to_string(r.args.layer_id) + " \u2014 run Track first");
    r.masks_dir = *resolved;
    pin_read_folders(r);
    bool has_png = false;
    for (const std::string& name : held_folder::file_names(r.masks_dir)) {
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            has_png = true;
            break;
        }
    }
    if (!has_png) throw RuzevuzidError("No mask PNGs in " + r.masks_dir.string());
    r.coverage_range = layer_masks::expected_clip_frame_range(clip_frame_count(clip), in_out_of(clip));
}

// Coverage and length, the run folder claimed and registered, its input folder, the filled
// masks and the delivery names.
void claim_run_folder(VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    if (r.coverage_range) {
        const auto coverage = layer_masks::inspect_mask_coverage(r.masks_dir, *r.coverage_range, r._sf);
        const auto coverage_error = layer_masks::incomplete_mask_coverage_message(coverage, r.args.layer_id, r._sf);
        if (coverage_error && !r.args.fill_missing_masks) throw RuzevuzidError(*coverage_error);
        const auto [count, has_in_out] = cleanup_run_rules::clip_range(clip_frame_count(clip), in_out_of(clip));
        if (auto short_text = cleanup_run_rules::void_frames_shortfall(count, has_in_out))
            throw RuzevuzidError(*short_text);
    }

    const fs::path root(clip.root_path);
    r.layer_dir = root / shotdirs::cleanup_subdir("void") / names::name("layer", r.args.layer_id);
    r.cleanup_artifact_engine = "cleanup.void";
    // The whole run is written below the layer folder: it lies inside the clip with no link
    // on the way, checked before the sweep or the claim touches it.
    // Held for the run, so that its input cache stays in the folder checked however the
    // layer folder's name is swapped meanwhile.
    r.layer_pins = std::make_shared<std::vector<held_folder::Pin>>(
        clip_guard::pin_folders(root, {r.layer_dir}, r.engine_label, /*make=*/true));
    // Runs of this layer that were killed left their folders: nothing else removes them.
    sweep_unfinished_runs(root, r.layer_dir, clip.name);
    // Under the layer folder's lock, with the version folder made exclusively: two runs of
    // one layer at once never share a version.
    // Its number is lent until the run ends by its own account (see unfinished_run.h).
    shotdirs::HeldRunFolder claimed = shotdirs::claim_held_cleanup_run_folder(r.layer_dir, root, /*lend_number=*/true);
    r.folder_hold = std::move(claimed.hold);
    r.next_run_idx = claimed.version;
    r.tmp_dir = root / shotdirs::cleanup_run_subdir("void", r.args.layer_id, r.next_run_idx);
    (void)held_folder::HeldFolder::make(r.tmp_dir);
    if (r.args._claimed) r.args._claimed->push_back(r.tmp_dir);
    detail::log().info("%s: run dir = %s", r.engine_label, r.tmp_dir.string());
    r.input_dir = r.tmp_dir / "input";
    (void)held_folder::HeldFolder::make(r.input_dir);

    r.source_masks_dir = r.masks_dir;
    if (r.args.fill_missing_masks) {
        if (!r.coverage_range) throw RuzevuzidError("Cannot fill missing masks without a known frame range");
        r.masks_dir = cleanup_masks::prepare_cleanup_masks(r.masks_dir, r.input_dir / "masks", *r.coverage_range, r._sf);
    }
    r.plate_mp4 = r.input_dir / "plate.mp4";
    r.control_mask_mp4 = r.input_dir / "quadmask.mp4";
    r.used_pass2_output = false;
    r._sf = clip.start_frame;
    r.frame_range = in_out_of(clip);

    std::vector<std::int64_t> ids;
    if (r.args.source_layer_ids && !r.args.source_layer_ids->empty())
        ids = *r.args.source_layer_ids;
    else
        ids = {r.args.layer_id};
    std::vector<std::optional<std::string>> layer_names;
    for (std::int64_t id : ids) {
        const auto l = r.args.session->get_layer(id);
        layer_names.push_back(l ? std::optional<std::string>(l->name) : std::nullopt);
    }
    r._token = cleanup_delivery::layer_token_for(layer_names, ids, r.args.layer_id);
    r._parts = cleanup_delivery::name_parts("void", r._token, r.args.layer_id, r.next_run_idx);
    r.pass1_raw_dump_dir = cleanup_delivery::sequence_dir(r.tmp_dir);
    r.pass2_raw_dump_dir = r.tmp_dir / "pass2";
}

// The clip's own rate: its metadata's "fps" rounded half to even, else 12.
std::int64_t detect_fps(const shotmemo::ClipEntry& clip) {
    try {
        const auto meta = ffmpeg_tools::read_video_metadata(clip.root_path);
        if (meta && meta->is_object() && !meta->empty() && meta->contains("fps") && values::truthy((*meta)["fps"])) {
            const auto fps = static_cast<std::int64_t>(values::round_half_even(values::to_float((*meta)["fps"])));
            detail::log().info("VOID: auto-detected fps=%d from clip metadata", fps);
            return fps;
        }
        detail::log().info("VOID: no clip fps metadata, falling back to fps=12");
        return 12;
    } catch (const std::exception& e) {
        detail::log().warning("VOID: fps auto-detect failed (%s), using 12", e.what());
        return 12;
    }
}

// Where the selected masks reach over the whole run, as a box in 0..1 (with the edge
// growth around it); none when no mask holds a pixel.
std::optional<NormBox> removal_extent(const VoidRunState& r) {
    std::optional<cv::Rect> all;
    cv::Size size;
    for (const fs::path& file : r.selected_mask_frames) {
        const cv::Mat m = frame_io::read_cv_image(file.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        if (m.empty()) throw RuzevuzidError(r.engine_label + ": cannot read the mask frame " + file.string());
        const cv::Rect box = cv::boundingRect(m > 127);
        if (box.empty()) continue;
        size = m.size();
        all = all ? (*all | box) : box;
    }
    if (!all) return std::nullopt;
    // The growth is read in plate pixels.
    double gx = 0.0, gy = 0.0;
    if (r.args.grow_edge_px && *r.args.grow_edge_px > 0 && r.plate_wh.first > 0 && r.plate_wh.second > 0) {
        gx = static_cast<double>(*r.args.grow_edge_px) / static_cast<double>(r.plate_wh.first);
        gy = static_cast<double>(*r.args.grow_edge_px) / static_cast<double>(r.plate_wh.second);
    }
    const double w = size.width, h = size.height;
    return NormBox{std::max(0.0, all->x / w - gx), std::max(0.0, all->y / h - gy),
                   std::min(1.0, (all->x + all->width) / w + gx), std::min(1.0, (all->y + all->height) / h + gy)};
}

// Frames, rectangles, frame rate, progress model, crop plan and the engine read-ahead.
void plan_run(InpaintingPipelinesMixin& service, VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    try {
        std::tie(r.selected_mask_frames, r.selected_mask_frame_indices) =
            _selected_void_mask_frames(r.masks_dir, r.frame_range, r._sf);
    } catch (const std::exception&) {
        std::throw_with_nested(RuzevuzidError("No mask PNGs in selected frame range " + range_text(r.frame_range) +
                                              " for " + r.masks_dir.string()));
    }
    if (auto short_range = cleanup_run_rules::void_frames_shortfall(
            static_cast<std::int64_t>(r.selected_mask_frames.size()), r.frame_range.has_value()))
        throw RuzevuzidError(*short_range +
                             "\n\nWhat to do: the model denoises time in windows and cannot form one on a shorter "
                             "range.");

    Json indices = Json::array();
    for (std::int64_t i : r.selected_mask_frame_indices) indices.push_back(i);
    EffectRects rects = _resolve_void_effect_rects(*r.layer, indices, r.args.session);
    r.effect_rects_static = std::move(rects.effect_rects_static);
    r.effect_rects_per_frame = std::move(rects.effect_rects_per_frame);
    r.any_rects = rects.any_rects;
    r.kf_animated = rects.kf_animated;
    r.effect_rects_for_crop = std::move(rects.effect_rects_for_crop);
    r.effect_rect_keyframes = Json::array();
    for (const auto& track : r.layer->effect_rect_keyframes) {
        Json keys = Json::array();
        for (const auto& [frame, box] : track) keys.push_back(Json::array({frame, box_json(box)}));
        r.effect_rect_keyframes.push_back(std::move(keys));
    }

    if (!r.args.fps || *r.args.fps <= 0)
        r.fps = detect_fps(clip);
    else
        r.fps = *r.args.fps;
    r.t_start = std::chrono::steady_clock::now();

    r.pass1_progress = std::make_shared<detail::PassProgress>(*r.args.num_inference_steps);
    if (r.args.enable_pass2) {
        const std::int64_t steps2 = r.args.pass2_num_inference_steps.value_or(*r.args.num_inference_steps);
        r.pass2_progress = std::make_shared<detail::PassProgress>(
            steps2, detail::COST_NOISE_WARP + detail::COST_ENCODE, detail::PassProgress::default_lead_in_name());
    }
    r.pass_progress = r.pass1_progress.get();
    r.phase = std::make_shared<detail::PhaseTracker>(
        *r.ctx, detail::_phase_table({.pass1 = r.pass1_progress.get(), .pass2 = r.pass2_progress.get()}));
    r.ph_plate = 0;
    r.ph_quadmask = 1;
    r.ph_load = 2;
    r.ph_pass1 = 3;
    if (r.args.enable_pass2) {
        r.ph_pass2 = 4;
        r.ph_composite = 5;
    } else {
        r.ph_pass2 = std::nullopt;
        r.ph_composite = 4;
    }

    r.crop_box = std::nullopt;
    r.sample_wh_for_crop = std::nullopt;
    r.sample_size = r.args.sample_size;
    r.requested_sample_size = r.args.sample_size;
    try {
        r.sample_area = cleanup_crop::area_of(Json(r.args.sample_size));
    } catch (const TypeError&) {
        r.sample_area = cleanup_crop::area_of(Json(std::string(detail::DEFAULT_SAMPLE_SIZE)));
    } catch (const ValueError&) {
        r.sample_area = cleanup_crop::area_of(Json(std::string(detail::DEFAULT_SAMPLE_SIZE)));
    }
    const NormBox constraint = r.layer->constraint_bbox;
    try {
        // The frames the plate's size and the previews are read from, held with the others.
        const fs::path plate_dir = _resolve_plate_dir(plate_clip_of(clip), r.ctx);
        if (!r.read_pins) r.read_pins = std::make_shared<std::vector<held_folder::Pin>>();
        for (held_folder::Pin& pin : clip_guard::pin_reads({plate_dir}, r.engine_label))
            r.read_pins->push_back(std::move(pin));
        r.plate_wh = _probe_plate_dimensions(plate_dir);
        if (r.args.crop_to_layer) {
            std::vector<Json> extra;
            for (const auto& b : r.effect_rects_for_crop) extra.push_back(box_json(b));
            // A crop cut to rectangles or to the layer's crop region still holds what is to
            // be removed: rectangles beside the object would otherwise crop it away.
            const auto layer_box = _coerce_norm_bbox(box_json(constraint));
            if (!extra.empty() || (layer_box && !cleanup_crop::is_full_frame(*layer_box)))
                if (const auto extent = removal_extent(r)) extra.push_back(box_json(*extent));
            r.crop_plan = _void_crop_plan(box_json(constraint),
                                          {.plate_wh = r.plate_wh, .area = r.sample_area, .extra_bboxes_norm = extra});
        } else {
            r.crop_plan = cleanup_crop::plan(std::nullopt, r.sample_area, r.plate_wh);
        }
    } catch (const clip_guard::LeadsOut&) {
        // A plate folder or frame met through a link is no plate to plan without: the run
        // would deliver frames of another size and window as if nothing had happened.
        throw;
    } catch (const std::exception& e) {
        detail::log().warning("%s: crop plan failed: %s", r.engine_label, e.what());
        r.crop_plan = std::nullopt;
    }
    if (r.crop_plan) {
        r.crop_box = r.crop_plan->crop_px;
        r.sample_wh_for_crop = r.crop_plan->sample_wh;
        r.sample_size = r.crop_plan->sample_size;
        const std::string crop_text =
            r.crop_box ? values::tuple_repr({Json((*r.crop_box)[0]), Json((*r.crop_box)[1]), Json((*r.crop_box)[2]),
                                             Json((*r.crop_box)[3])})
                       : std::string("None");
        detail::log().info("%s: layer %d crop %s input %s (asked %s, constraint_bbox=%s, effect_rects=%d)",
                           r.engine_label, r.args.layer_id, crop_text, r.sample_size, r.requested_sample_size,
                           norm_box_text(constraint), static_cast<std::int64_t>(r.effect_rects_for_crop.size()));
    }

    // Loaded for the plan's input size, while the movies are made.
    r.engine_ahead = std::make_shared<detail::EngineAhead>(service, r.args.gpu_memory_mode, r.sample_size);
    r.phase->begin(r.ph_plate);
}

Json size_json(const std::optional<std::pair<std::int64_t, std::int64_t>>& wh) {
    if (!wh) return nullptr;
    return Json::array({wh->first, wh->second});
}

Json crop_json(const std::optional<std::array<std::int64_t, 4>>& box) {
    if (!box) return nullptr;
    return Json::array({(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
}

// Whether `folder` directly holds a file with one of these (lower-case) suffixes, listed as
// the run holds the folder.
bool holds_file_with(const fs::path& folder, std::initializer_list<const char*> suffixes) {
    for (const std::string& name : held_folder::file_names(folder)) {
        std::string ext = fs::path(name).extension().string();
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* s : suffixes)
            if (ext == s) return true;
    }
    return false;
}

// Whether the folder holds an entry whose name matches "*.jpg" (case as written).
bool holds_jpg(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) return true;
    }
    return false;
}

// Every frame the masks select has its plate frame: a plate short of one would hand the
// engine fewer frames than masks, and the run would only find out once it had run.
void check_plate_frames(const VoidRunState& r, const fs::path& plate_src, const std::vector<fs::path>& plate_frames) {
    std::set<std::int64_t> numbers;
    for (const fs::path& f : plate_frames)
        if (const auto n = void_mask_utils::_mask_frame_index(f)) numbers.insert(*n);
    const std::string& clip = r.args.clip->name;
    std::vector<std::int64_t> disks;
    for (std::int64_t i : r.selected_mask_frame_indices) disks.push_back(frame_naming::to_disk_number(i, r._sf));
    // A plate numbered apart from its masks is matched by position, as the plate is cut.
    const bool numbered_alike =
        std::any_of(disks.begin(), disks.end(), [&](std::int64_t d) { return numbers.count(d) > 0; });
    if (!numbered_alike) {
        const std::int64_t needed =
            r.selected_mask_frame_indices.empty() ? 0 : r.selected_mask_frame_indices.back() + 1;
        if (static_cast<std::int64_t>(plate_frames.size()) < needed)
            throw RuzevuzidError(r.engine_label + ": clip '" + clip + "' has " + std::to_string(plate_frames.size()) +
                                 " plate frame(s) in " + plate_src.string() + " but its masks reach frame " +
                                 std::to_string(disks.back()) + ".");
        return;
    }
    const std::int64_t clip_frames = clip_frame_count(*r.args.clip);
    const std::int64_t last_plate = *numbers.rbegin();
    for (std::size_t i = 0; i < r.selected_mask_frame_indices.size(); ++i) {
        const std::int64_t disk = disks[i];
        if (numbers.count(disk)) continue;
        // Masks past the clip's end are cut off with the plate, as the plate is cut.
        const bool past_end = clip_frames > 0 ? r.selected_mask_frame_indices[i] >= clip_frames : disk > last_plate;
        if (past_end) continue;
        const std::string mask =
            i < r.selected_mask_frames.size() ? " (its mask is " + r.selected_mask_frames[i].string() + ")" : "";
        throw RuzevuzidError(r.engine_label + ": clip '" + clip + "' has no plate frame " + std::to_string(disk) +
                             " in " + plate_src.string() + mask +
                             " -- restore the frame or set IN/OUT to a range the plate holds.");
    }
}

// A movie build's frames as the share of its phase: a long clip's packing moves on the bar
// frame by frame, and a cancel stops it between two frames.
void_mask_utils::MovieProgress packing_progress(VoidRunState& r, std::int64_t phase) {
    // Each hundredth once: a line per frame would flood the job's log on a long clip.
    return [&r, phase, shown = std::make_shared<std::int64_t>(-1)](std::int64_t done, std::int64_t total) {
        r.ctx->check_cancel();
        if (total <= 0 || r.phase->_idx != phase) return;
        const std::int64_t hundredths = done * 100 / total;
        if (hundredths == *shown) return;
        *shown = hundredths;
        r.phase->update(static_cast<double>(done) / static_cast<double>(total));
    };
}

// The plate movie: a movie input directly, a frame folder (or its JPEG mirror) through the
// layer's input cache.
void make_plate(VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    r.phase->begin(r.ph_plate);
    const auto model_asset = shotmemo::model_asset_of(clip);
    if (!model_asset) throw RuzevuzidError("Clip '" + clip.name + "' has no input asset for " + r.engine_label);
    if (model_asset->asset_type == "video") {
        void_mask_utils::build_plate_mp4_from_video(model_asset->path, r.plate_mp4,
                                                    {.fps = r.fps, .frame_range = r.coverage_range});
    } else {
        fs::path plate_src(model_asset->path);
        const bool has_ldr = holds_file_with(plate_src, {".jpg", ".jpeg", ".png"});
        const bool has_exr = holds_file_with(plate_src, {".exr"});
        if (!has_ldr && has_exr) {
            // The model reads pictures of low dynamic range: an EXR clip goes through the JPEG
            // mirror that the viewer's proxies (or an older project's FramesJpeg) keep.
            std::optional<fs::path> jpg_sibling;
            for (const fs::path& m : {plate_src.parent_path() / "proxy", plate_src.parent_path() / "FramesJpeg"}) {
                if (holds_jpg(m)) {
                    jpg_sibling = m;
                    break;
                }
            }
            if (!jpg_sibling)
                throw RuzevuzidError("Clip '" + clip.name +
                                     "': the frame folder has only EXR and no JPEG mirror (checked proxy/ and legacy "
                                     "FramesJpeg/ next to it) \u2014 VOID needs an LDR sequence or mp4 input.");
            detail::log().info("VOID: legacy EXR clip -- using JPG mirror at %s", jpg_sibling->string());
            plate_src = *jpg_sibling;
        }
        const auto plate_target = r.crop_box ? r.sample_wh_for_crop : std::nullopt;
        std::vector<fs::path> plate_frames = void_mask_utils::_list_sorted_frames(plate_src);
        check_plate_frames(r, plate_src, plate_frames);
        if (r.frame_range) {
            const auto n = static_cast<std::int64_t>(plate_frames.size());
            const std::int64_t lo = std::clamp<std::int64_t>(r.frame_range->first, 0, n);
            const std::int64_t hi = std::clamp<std::int64_t>(r.frame_range->second + 1, lo, n);
            plate_frames = std::vector<fs::path>(plate_frames.begin() + lo, plate_frames.begin() + hi);
        }
        r.plate_key = Json::object();
        r.plate_key["kind"] = "rgb_plate_v1";
        r.plate_key["fps"] = r.fps;
        r.plate_key["crop"] = crop_json(r.crop_box);
        r.plate_key["size"] = size_json(plate_target);
        const auto loc = net_localize::localized_inputs();
        // The plate's frames are the dear ones to make: a colour still decoded each, where a
        // mask frame is a grey one made into its levels. With half the cores beside the mask
        // the plate's packing waits on its decodes, not on its encoder, and every removal
        // waits on that packing before its first frame: its pool takes every core, and the
        // mask's, beside it, keeps its share.
        auto encode_plate = [&] {
            void_mask_utils::build_plate_mp4_from_frames(plate_src, r.plate_mp4,
                                                         {.fps = r.fps,
                                                          .frame_paths = loc.input_frames(plate_frames),
                                                          .crop_box = r.crop_box,
                                                          .target_size = plate_target,
                                                          .rgb_lossless = true,
                                                          .on_progress = packing_progress(r, r.ph_plate),
                                                          .packings = 1});
        };
        cleanup_input_cache::prepare_cleanup_input(r.layer_dir, r.plate_mp4, plate_frames, r.plate_key, encode_plate);
        r.plate_src = plate_src;
        r.plate_frames = plate_frames;
    }
    r.phase->finish(r.ph_plate);
}

// The quad mask's size and the reference its growth is read in, from the plan and the
// plate's size as the plan probed it; a plate that could not be probed leaves the growth
// in mask pixels.
void size_quadmask(VoidRunState& r) {
    r.quadmask_target = r.crop_box ? r.sample_wh_for_crop : std::nullopt;
    r._morph_ref = std::nullopt;
    const auto [pw, ph] = r.plate_wh;
    if (pw > 0 && ph > 0) r._morph_ref = std::max(pw, ph);
}

// The quad-mask movie's key, its entry in the layer's input cache and, on a miss, its
// encode into a file. Worked out from the run's plan alone: it writes nothing of the run's
// state and says nothing to its context, so it may run on a thread of its own.
struct QuadmaskMovie {
    Json key;
    cleanup_input_cache::Entry entry;
    std::function<void(const fs::path& to, const void_mask_utils::MovieProgress& progress)> encode;
};

// The movie keyed by the masks of the layer's own folder and every setting that shapes it.
QuadmaskMovie plan_quadmask(const VoidRunState& r) {
    const shotmemo::ClipEntry& clip = *r.args.clip;
    Json edge_stamps = nullptr;
    void_mask_utils::RemovalMask removal_mask;
    if (r.args.grow_edge_px) {
        auto edge_reader = std::make_shared<grow_edge::EdgeReader>(clip.root_path, r.args.layer_id, r._sf);
        std::vector<std::int64_t> disks;
        for (std::int64_t i : r.selected_mask_frame_indices) disks.push_back(frame_naming::to_disk_number(i, r._sf));
        edge_stamps = edge_reader->stamps(disks);
        removal_mask = [&r, edge_reader](const fs::path& mask_path, const cv::Mat& arr) {
            const auto disk = names::parse_trailing(mask_path.filename().string());
            if (!disk) throw ValueError("the mask frame " + mask_path.string() + " carries no frame number");
            auto [edge, source] = edge_reader->edge(*disk, arr);
            (void)source;
            return grow_edge::grow(edge ? *edge : arr, *r.args.grow_edge_px, r._morph_ref);
        };
    }

    Json rects = Json::array();
    for (const auto& b : r.effect_rects_static) rects.push_back(box_json(b));
    Json animated = nullptr;
    if (r.any_rects) {
        animated = Json::array();
        for (const auto& frame : r.effect_rects_per_frame) {
            Json f = Json::array();
            for (const auto& b : frame) f.push_back(box_json(b));
            animated.push_back(std::move(f));
        }
    }
    QuadmaskMovie movie;
    Json& key = movie.key;
    key = Json::object();
    key["kind"] = "quadmask_stream_v1";
    key["fps"] = r.fps;
    key["range"] = r.frame_range ? Json::array({r.frame_range->first, r.frame_range->second}) : Json(nullptr);
    key["crop"] = crop_json(r.crop_box);
    key["size"] = size_json(r.quadmask_target);
    key["start_frame"] = r._sf;
    key["layer_uid"] = r.layer->artifact_uid;
    key["fill_missing"] = r.args.fill_missing_masks;
    key["dilate"] = r.args.dilate_px;
    key["ref_long_side"] = r._morph_ref ? Json(*r._morph_ref) : Json(nullptr);
    key["grow_edge"] = r.args.grow_edge_px ? Json(*r.args.grow_edge_px) : Json(nullptr);
    key["edge"] = edge_stamps;
    key["rects"] = rects;
    key["animated_rects"] = animated;
    movie.entry = cleanup_input_cache::look_up(r.layer_dir, r.control_mask_mp4,
                                               void_mask_utils::_list_sorted_mask_frames(r.source_masks_dir), key);

    movie.encode = [&r, removal_mask](const fs::path& to, const void_mask_utils::MovieProgress& progress) {
        const auto loc = net_localize::localized_inputs();
        void_mask_utils::QuadmaskOptions o{
            .mask_frames = loc.input_frames(r.selected_mask_frames),
            .dilate_px = r.args.dilate_px,
            .fps = r.fps,
            .frame_range = r.frame_range,
            .crop_box = r.crop_box,
            .target_size = r.quadmask_target,
            .effect_rects_norm = std::nullopt,
            .effect_rects_per_frame = std::nullopt,
            .grid_block = 16,
            .start_frame = r._sf,
            .removal_mask = removal_mask,
            .on_progress = progress,
            .packings = r.packings,
        };
        if (!r.effect_rects_static.empty()) o.effect_rects_norm = r.effect_rects_static;
        if (r.any_rects) o.effect_rects_per_frame = r.effect_rects_per_frame;
        try {
            void_mask_utils::build_quadmask_mp4_from_sam3_masks(r.masks_dir, to, o);
        } catch (const void_mask_utils::NothingToRemove& e) {
            std::throw_with_nested(RuzevuzidError(r.engine_label + ": layer " + std::to_string(r.args.layer_id) +
                                                  " has nothing to remove: " + e.what()));
        }
    };
    return movie;
}

// The quad-mask movie packed on a thread of its own while the plate is packed, so that
// the two encoders share the cores. Nothing of it reaches the run's context or the layer's
// cache from that thread: its progress waits, in the order it was made, for the mask's
// own phase, and the movie waits under a name of its own until that phase puts it in
// place (a cancel asked before then must find no mask of this run in the cache). Ended
// before it is placed (the plate failed, the run was cancelled), the packing is stopped,
// joined and its movie removed.
class QuadmaskAhead {
public:
    QuadmaskAhead(const VoidRunState& r, fs::path made) : made_(std::move(made)) {
        thread_ = std::thread([this, &r] { pack(r); });
    }
    ~QuadmaskAhead() {
        stop();
        held_folder::remove_file(made_);
    }
    QuadmaskAhead(const QuadmaskAhead&) = delete;
    QuadmaskAhead& operator=(const QuadmaskAhead&) = delete;

    // Hands `tell`, on this thread, each report of the packing, those made so far first,
    // until it ends, and `poll` is asked whenever none comes for a while (a cancel raises
    // there); then raises what the packing raised, or answers its movie's plan, the movie
    // (on a miss of the cache) at made().
    QuadmaskMovie relay(const void_mask_utils::MovieProgress& tell, const std::function<void()>& poll) {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!reports_.empty()) {
                const auto [done, total] = reports_.front();
                reports_.pop_front();
                lock.unlock();
                tell(done, total);
                lock.lock();
            }
            if (ended_) break;
            if (!changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return ended_ || !reports_.empty(); })) {
                lock.unlock();
                poll();
                lock.lock();
            }
        }
        lock.unlock();
        thread_.join();
        if (error_) std::rethrow_exception(error_);
        return std::move(movie_);
    }
    const fs::path& made() const { return made_; }

private:
    // Raised into the packing once it is asked to stop.
    struct Stopped {};

    void pack(const VoidRunState& r) {
        try {
            movie_ = plan_quadmask(r);
            if (!movie_.entry.found)
                movie_.encode(made_, [this](std::int64_t done, std::int64_t total) {
                    std::lock_guard lock(mutex_);
                    if (stopping_) throw Stopped{};
                    reports_.emplace_back(done, total);
                    changed_.notify_one();
                });
        } catch (...) {
            error_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }

    fs::path made_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::int64_t, std::int64_t>> reports_;
    bool ended_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    QuadmaskMovie movie_;
    std::thread thread_;
};

// Whether the mask may be packed beside the plate. Each encoder sizes its threads to the
// memory it finds when it starts, and the movies are to be the same bytes as when they
// are packed one after the other: so the room must hold both encoders at the threads each
// would take alone. Under a pids limit or a memory group's limit the packing pools already
// work one frame at a time, sized for one encoder: the movies take turns there.
bool quadmask_beside_plate(const VoidRunState& r) {
    if (cpu_budget::task_room() || memory_budget::group_limit()) return false;
    // The plate's size bounds both movies'; an unknown size counts as UHD.
    std::int64_t w = r.plate_wh.first, h = r.plate_wh.second;
    if (w <= 0 || h <= 0) std::tie(w, h) = std::pair<std::int64_t, std::int64_t>{3840, 2160};
    const std::int64_t room = memory_budget::usable_bytes();
    const int cores = cpu_budget::workers(cpu_budget::Kind::ENGINE_PREPARE);
    return road_fit::x264_threads(w, h, room / 2, cores) == road_fit::x264_threads(w, h, room, cores);
}

// The quad-mask movie through the layer's input cache: packed here, or taken from the
// packing that ran beside the plate.
void make_quadmask(VoidRunState& r, QuadmaskAhead* ahead) {
    r.ctx->check_cancel();
    r.phase->begin(r.ph_quadmask);
    const auto progress = packing_progress(r, r.ph_quadmask);
    if (ahead) {
        const QuadmaskMovie movie = ahead->relay(progress, [&r] { r.ctx->check_cancel(); });
        r.quadmask_key = movie.key;
        cleanup_input_cache::prepare_cleanup_input(movie.entry, r.layer_dir, r.control_mask_mp4,
                                                   [&] {
                                                       // The run's input folder is reported on: the move
                                                       // is a publish.
                                                       held_folder::move_file(ahead->made(), r.control_mask_mp4,
                                                                              held_folder::Placing::publish);
                                                   });
    } else {
        const QuadmaskMovie movie = plan_quadmask(r);
        r.quadmask_key = movie.key;
        cleanup_input_cache::prepare_cleanup_input(movie.entry, r.layer_dir, r.control_mask_mp4,
                                                   [&] { movie.encode(r.control_mask_mp4, progress); });
    }

    if (r.any_rects && r.kf_animated) {
        std::int64_t tracks = 0, total_keys = 0;
        for (const auto& track : r.effect_rect_keyframes) {
            total_keys += static_cast<std::int64_t>(track.size());
            if (!track.empty()) ++tracks;
        }
        detail::log().info("%s: layer %d animated effect rects (%d track(s), %d total keyframes, %d frames)",
                           r.engine_label, r.args.layer_id, tracks, total_keys,
                           static_cast<std::int64_t>(r.effect_rects_per_frame.size()));
    } else if (r.any_rects) {
        detail::log().info("%s: layer %d using %d user-drawn effect rect(s) for affected region", r.engine_label,
                           r.args.layer_id, static_cast<std::int64_t>(r.effect_rects_static.size()));
    } else {
        detail::log().info("%s: layer %d no effect rects -- falling back to %d-px dilation halo", r.engine_label,
                           r.args.layer_id, r.args.dilate_px);
    }
    r.effect_rects_norm = r.effect_rects_static;
}

}  // namespace

fs::path InpaintingPipelinesMixin::void_cleanup_run(const VoidRunValues& values) {
    VoidRunState run;
    run.args = values;
    // Its masks and frames are read only as the project's own files, never through a link
    // that leads out of it.
    const clip_guard::ReadScope reads(values.clip ? fs::path(values.clip->root_path) : fs::path());
    check_entry(*this, run);
    claim_run_folder(run);
    plan_run(*this, run);
    size_quadmask(run);
    {
        // The movies' frames pass from the reading pools to the encoders' threads: left to
        // glibc, each pool thread's heap keeps the frames it freed, and through the passes
        // the process stays at more than it holds. Frame-sized blocks go back to the system
        // as they are freed instead; while the movies are packed a freed one is kept for
        // the next frame (all given back once both are packed), not mapped afresh.
        memory_budget::give_large_blocks_back();
        const frame_blocks::Scope reused_blocks(frame_blocks::Heaps::kept);
        std::unique_ptr<QuadmaskAhead> ahead;
        if (quadmask_beside_plate(run)) {
            run.packings = 2;
            ahead = std::make_unique<QuadmaskAhead>(run, run.input_dir / ".quadmask.ahead.mp4");
        }
        make_plate(run);
        make_quadmask(run, ahead.get());
        ahead.reset();
        run.packings = 1;
    }
    // The engine reads its movies by path: a folder moved aside or replaced since they were
    // written in it is refused, naming it, before anything reads there.
    held_folder::check_in_place(run.input_dir);
    // Each preview decodes a delivered frame and scales it to the plate's size, a few
    // frame-sized pictures and file buffers a frame: kept for the next frame's preview
    // rather than mapped and cleared afresh (all given back as the run ends).
    const frame_blocks::Scope preview_blocks(frame_blocks::Heaps::kept);
    return void_cleanup_passes(run);
}

}  // namespace tsy::holefill
