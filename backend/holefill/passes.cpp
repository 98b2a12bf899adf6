// The object-removal run from its two input movies on: the delivery target, the engine's
// two passes with their failures and the Pass 2 fallback, the placement of a whole Pass 2
// result, the run preview, the run record and the clip's state.
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/holefill/cleanup_delivery.h"
#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/memory_words.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/cuda_context.h"
#include "backend/base/gpu/void_vram_estimate.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/clients/void_wrapper.h"
#include "backend/holefill/geometry.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/internal.h"
#include "backend/holefill/move_replace.h"
#include "backend/holefill/plate.h"
#include "backend/holefill/plate_values.h"
#include "backend/project/plate_record.h"
#include "backend/holefill/run_state.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::holefill {

namespace {

using detail::VoidRunState;

// A stable name for the kind of an error, for texts that name the kind and not the message.
std::string error_type_name(const std::exception& e) {
    if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->type_name();
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    return "Exception";
}

// Stops the engine child and forgets the client, so that the next run starts a fresh one.
// The residency is reset whatever the stop did; a failing stop then leaves in place of the
// error that led here.
void drop_engine(InpaintingPipelinesMixin& service, clients::VoidWrapper& wrapper) {
    std::exception_ptr cancel_failure;
    try {
        wrapper.cancel();
    } catch (...) {
        cancel_failure = std::current_exception();
    }
    service._void_wrapper.set(nullptr);
    service._active_model = weightbook::detail::ActiveModel::NONE;
    if (cancel_failure) std::rethrow_exception(cancel_failure);
}

// A pass that ended while the job was asked to stop is a cancellation, whatever error the
// engine call ended with: stopping the child from outside makes the request fail as a
// server error, and such a job must still end as cancelled, not as failed.
[[noreturn]] void end_as_cancelled(InpaintingPipelinesMixin& service, VoidRunState& r,
                                   clients::VoidWrapper& wrapper) {
    drop_engine(service, wrapper);
    r.ctx->check_cancel();
    throw JobCancelledError("Job cancelled for clip '" + r.args.clip->name + "'");
}

// The keywords of one pass. Pass 2 reads Pass 1's frames from their delivery folder and
// writes its own into the folder of its copy of the delivery record.
Json pass_keywords(const VoidRunState& r, const Json& delivery, bool pass2, const std::string& video_name,
                   std::int64_t temporal_window_size, std::int64_t max_video_length) {
    Json k = Json::object();
    if (pass2)
        k["pass1_video_path"] = r.pass1_raw_dump_dir.string();
    else
        k["video_path"] = r.plate_mp4.string();
    k["mask_path"] = r.control_mask_mp4.string();
    k["prompt"] = r.args.prompt;
    k["output_dir"] = r.layer_dir.string();
    k["video_name"] = video_name;
    k["gpu_memory_mode"] = r.args.gpu_memory_mode;
    k["sample_size"] = r.sample_size;
    if (pass2) {
        k["num_inference_steps"] = r.args.pass2_num_inference_steps.value_or(*r.args.num_inference_steps);
        k["guidance_scale"] = static_cast<double>(r.args.pass2_guidance_scale);
    } else {
        k["num_inference_steps"] = *r.args.num_inference_steps;
        k["guidance_scale"] = r.args.guidance_scale;
    }
    k["temporal_window_size"] = temporal_window_size;
    k["max_video_length"] = max_video_length;
    k["fps"] = r.fps;
    k["seed"] = *r.args.seed;
    k["raw_dump_dir"] = (pass2 ? r.pass2_raw_dump_dir : r.pass1_raw_dump_dir).string();
    k["dump_raw_levels"] = true;
    k["delivery"] = delivery;
    return k;
}

Json pair_or_null(const std::optional<std::pair<std::int64_t, std::int64_t>>& p) {
    if (!p) return nullptr;
    return Json::array({p->first, p->second});
}

// One call of void_cleanup_passes: the run's state, what the stages hand each other, and
// one method per stage. run() lists the stages in their order.
class VoidPassesCall {
public:
    VoidPassesCall(InpaintingPipelinesMixin& service, VoidRunState& run)
        : service(service), r(run), clip(*run.args.clip), label(run.engine_label), layer_id(run.args.layer_id),
          ctx(*run.ctx), phase(*run.phase) {}
    VoidPassesCall(const VoidPassesCall&) = delete;
    VoidPassesCall& operator=(const VoidPassesCall&) = delete;

    fs::path run() {
        check_mask_frames();
        check_plate();
        plan_delivery();
        fit_lengths();
        load_engine();
        run_pass1();
        check_pass1_frames();
        run_pass2();
        place_pass2_result();
        publish_preview();
        deliver_plate_values();
        measure_crop();
        write_run_record();
        mark_clip_ready();
        detail::log().info("%s complete for '%s' layer %d: %s (%.1fs wall)", label, clip.name, layer_id,
                           r.tmp_dir.string(), manifest["wall_elapsed_sec"].get<double>());
        return r.tmp_dir;
    }

private:
    // The selected mask frames form one unbroken range, and there is at least one.
    void check_mask_frames() {
        ctx.check_cancel();
        n_real = static_cast<std::int64_t>(r.selected_mask_frames.size());
        const auto& indices = r.selected_mask_frame_indices;
        if (const auto p = layer_masks::first_gap(indices)) {
            const std::int64_t before = frame_naming::to_disk_number(indices[*p - 1], r._sf);
            const std::int64_t after = frame_naming::to_disk_number(indices[*p], r._sf);
            throw RuzevuzidError(label + ": masks for layer " + std::to_string(layer_id) + " jump from frame " +
                                 std::to_string(before) + " to " + std::to_string(after) +
                                 ". A cleanup covers one unbroken range -- track or paint the missing frames, or "
                                 "set IN/OUT to a range that has them all.");
        }
        if (indices.empty())
            throw RuzevuzidError(label + ": no mask frames selected for layer " + std::to_string(layer_id));
    }

    // Where and under which names the engine delivers Pass 1's frames.
    void plan_delivery() {
        const auto& indices = r.selected_mask_frame_indices;
        delivery = Json::object();
        delivery["dir"] = r.pass1_raw_dump_dir.string();
        delivery["stem"] = cleanup_delivery::delivery_stem(r._parts);
        delivery["first"] = frame_naming::to_disk_number(indices.front(), r._sf);
        delivery["count"] = n_real;
        delivery_first = delivery["first"].get<std::int64_t>();
        delivery_count = delivery["count"].get<std::int64_t>();
        delivery_last = delivery_first + delivery_count - 1;
        delivery_dir = r.pass1_raw_dump_dir;
    }

    // The temporal window shrunk to fit the run, the video length raised to hold it.
    void fit_lengths() {
        temporal_window_size = r.args.temporal_window_size;
        const std::int64_t fitted_window = _fit_temporal_window(n_real, temporal_window_size);
        if (fitted_window != temporal_window_size) {
            detail::log().info("VOID: shrinking temporal_window_size %d -> %d (n_real=%d)", temporal_window_size,
                               fitted_window, n_real);
            temporal_window_size = fitted_window;
        }
        max_video_length = r.args.max_video_length;
        const std::int64_t needed_length = _padded_length(n_real);
        if (needed_length > max_video_length) {
            detail::log().info("%s: raising max_video_length %d -> %d (n_real=%d)", label, max_video_length,
                               needed_length, n_real);
            max_video_length = needed_length;
        }
    }

    // The engine client, once the read-ahead has finished; then the pass callbacks.
    void load_engine() {
        phase.finish(r.ph_quadmask);
        phase.begin(r.ph_load);
        r.engine_ahead->join();
        {
            // Held for obtaining the client only, never during a pass.
            std::lock_guard<weightbook::GpuLock> hold(service._gpu_lock);
            wrapper = service._get_void_wrapper();
        }
        phase.finish(r.ph_load);

        // The callbacks read the pass they report into afresh on each call: Pass 2 rebinds it.
        VoidRunState& state = r;
        callbacks.on_progress = [&state](std::int64_t current, std::int64_t total, const std::string& msg) {
            state.ctx->check_cancel();
            state.pass_progress->stepped(static_cast<double>(current), static_cast<double>(total));
            state.phase->update_pass(*state.pass_progress, msg);
        };
        callbacks.on_work = [&state](std::int64_t current, std::int64_t total) {
            state.ctx->check_cancel();
            state.pass_progress->worked(static_cast<double>(current), static_cast<double>(total));
            state.phase->move_pass(*state.pass_progress);
        };
        callbacks.on_stage = [&state](const std::string& stage_msg) {
            state.ctx->check_cancel();
            state.pass_progress->stage(stage_msg);
            state.phase->update_pass(*state.pass_progress, stage_msg);
        };
        video_name = clip.name + "_" + names::name("layer", layer_id);
    }

    // A Pass 2 that failed while the job's control group refused to start a task failed for
    // want of a thread or a process, whatever its own words say: the run fails saying so,
    // rather than going on without the pass's work.
    void fail_if_refused(std::int64_t refused_before, const std::string& pass, const std::exception& e) {
        if (cpu_budget::task_refusals() <= refused_before) return;
        std::throw_with_nested(RuzevuzidError(pass + " failed for '" + clip.name + "' layer " +
                                              std::to_string(layer_id) + ": " + e.what() +
                                              cpu_budget::task_limit_words()));
    }

    // Pass 1; running out of GPU memory ends the run with a hint at what to lower.
    void run_pass1() {
        phase.begin(r.ph_pass1);
        phase.update_pass(*r.pass_progress);
        start_preview_ahead();
        // However the pass ends, nothing is previewed past it.
        struct StopAhead {
            std::optional<void_mask_utils::PreviewAhead>& ahead;
            ~StopAhead() {
                if (ahead) ahead->stop();
            }
        } stop_ahead{preview_ahead};
        engine_pass(
            [&] {
                result = wrapper->predict(
                    pass_keywords(r, delivery, /*pass2=*/false, video_name, temporal_window_size, max_video_length),
                    callbacks);
            },
            [&](const std::exception& e) {
                if (!cuda_context::is_oom(e)) {
                    // The server's own text says neither which engine nor for what.
                    if (!dynamic_cast<const ServerError*>(&e)) throw;
                    std::throw_with_nested(RuzevuzidError(label + " failed for '" + clip.name + "' layer " +
                                                          std::to_string(layer_id) + ": " + e.what()));
                }
                const std::string text = e.what();
                detail::log().error("%s OOM for '%s' layer %d: %s", label, clip.name, layer_id, text);
                drop_engine(service, *wrapper);
                const std::string hint = r.args.gpu_memory_mode == void_vram_estimate::MODE_SEQUENTIAL
                                             ? tsy_text::tr("Lower the Resolution.")
                                             : tsy_text::tr("Lower the Resolution or choose Sequential.");
                std::throw_with_nested(RuzevuzidError(memory_words::message(
                    {.label = label,
                     .doing = "processing '" + clip.name + "'",
                     .card_hint = hint,
                     .host_hint = tsy_text::tr("Lower the Resolution, or give the job more memory (a larger memory "
                                               "request on the farm)."),
                     .on_card = cuda_context::card_present()},
                    text)));
            });
    }

    // The previews of Pass 1's frames, made as the engine delivers them. Not when a Pass 2
    // is asked for: its frames would take Pass 1's place.
    void start_preview_ahead() {
        if (pass2_asked()) return;
        try {
            const fs::path plate_dir = _resolve_plate_dir(plate_clip_of(clip), r.ctx);
            const std::string stem = delivery["stem"].get<std::string>();
            preview_ahead.emplace(plate_dir, delivery_dir, cleanup_delivery::proxy_dir(r.tmp_dir),
                                  void_mask_utils::PreviewOptions{.crop_box = r.crop_box,
                                                                  .first = delivery_first,
                                                                  .last = delivery_last,
                                                                  .start_frame = r._sf},
                                  [stem](std::int64_t n) { return cleanup_delivery::delivered_frame_name(stem, n); });
        } catch (const std::exception& e) {
            // The previews are then all made once the frames are delivered.
            detail::log().debug("%s: no previews made ahead for '%s' layer %d: %s", label, clip.name, layer_id,
                                e.what());
        }
    }

    bool pass2_asked() const {
        return r.args.enable_pass2 || (r.args.pass2_min_frames && n_real >= *r.args.pass2_min_frames);
    }

    // One engine pass. A cancellation drops the engine and goes on up; a failure while the
    // job was asked to stop ends the run as cancelled; any other failure goes to `failed`,
    // called inside the handler (so that a bare `throw;` there rethrows it).
    template <class Pass, class Failed>
    void engine_pass(const Pass& pass, const Failed& failed) {
        try {
            pass();
        } catch (const JobCancelledError&) {
            drop_engine(service, *wrapper);
            throw;
        } catch (const std::exception& e) {
            if (ctx.is_cancelled()) end_as_cancelled(service, r, *wrapper);
            failed(e);
        }
    }

    // Pass 1 delivered one frame for each frame of the run.
    void check_pass1_frames() {
        std::int64_t delivered = 0;
        try {
            delivered = static_cast<std::int64_t>(void_mask_utils::result_frames(delivery_dir).size());
        } catch (const std::exception&) {
            std::throw_with_nested(RuzevuzidError(label + " finished but left no frames in " + delivery_dir.string()));
        }
        if (delivered != delivery_count)
            throw RuzevuzidError(label + " wrote " + std::to_string(delivered) + " frame(s) for a " +
                                 std::to_string(delivery_count) + "-frame run");
    }

    // Pass 2 when asked for (or when the run is long enough) and its weights are there; a
    // failure keeps Pass 1.
    void run_pass2() {
        if (!pass2_asked()) return;
        if (!wrapper->pass2_available()) {
            detail::log().warning(
                "VOID Pass 2 requested but its weights (void_pass2.safetensors, RAFT-large) are not all present -- "
                "skipping Pass 2 refinement");
            ctx.warn(tsy_text::tr("Pass 2 weights not found -- skipping refinement",
                                  "VOID runs in two passes; the second refines the first."));
            return;
        }
        phase.finish(r.ph_pass1);
        if (r.ph_pass2) phase.begin(*r.ph_pass2);
        if (r.pass2_progress) {
            r.pass_progress = r.pass2_progress.get();
            phase.update_pass(*r.pass_progress);
        }
        Json delivery2 = delivery;
        delivery2["dir"] = r.pass2_raw_dump_dir.string();
        const std::int64_t refused_before = pass2_refused_before = cpu_budget::task_refusals();
        engine_pass(
            [&] {
                pass2_result = wrapper->predict_pass2(
                    pass_keywords(r, delivery2, /*pass2=*/true, video_name, temporal_window_size, max_video_length),
                    callbacks);
            },
            [&](const std::exception& e) {
                // Short of tasks, Pass 2's failure is the job's: Pass 1 alone is not what was asked.
                if (cpu_budget::task_refusals() > refused_before) drop_partial_pass2();
                fail_if_refused(refused_before, label + " Pass 2", e);
                detail::log().error("VOID Pass 2 failed for '%s' layer %d -- keeping Pass 1\n%s", clip.name,
                                    layer_id, describe_exception(e));
                ctx.warn(tsy_text::tr("Pass 2 failed ({error}) -- using Pass 1 output",
                                      "{error} is the name of the error, in English.",
                                      Json{{"error", error_type_name(e)}}));
                pass2_result.reset();
                drop_partial_pass2();
            });
    }

    // The frames a failed Pass 2 wrote before it stopped: the run goes on with Pass 1's,
    // and a half-written second pass is no part of it. A removal that fails is a warning.
    void drop_partial_pass2() {
        // From the run's held folder: a scratch folder swapped for a link loses nothing elsewhere.
        if (const std::error_code ec = held_folder::remove_tree(r.pass2_raw_dump_dir))
            detail::log().warning("VOID could not remove the partial Pass 2 frames in %s: %s",
                                  r.pass2_raw_dump_dir.string(), ec.message());
    }

    // A whole Pass 2 result takes the delivery folder's place; Pass 1 moves aside.
    void place_pass2_result() {
        if (!pass2_result) return;
        if (_is_whole_result(r.pass2_raw_dump_dir, Json(delivery_count))) {
            _move_replace(delivery_dir, r.tmp_dir / "pass1");
            _move_replace(r.pass2_raw_dump_dir, delivery_dir);
            r.used_pass2_output = true;
        } else {
            if (cpu_budget::task_refusals() > pass2_refused_before) {
                drop_partial_pass2();
                throw RuzevuzidError(label + " Pass 2 for '" + clip.name + "' layer " + std::to_string(layer_id) +
                                     " did not leave the run's " + std::to_string(delivery_count) + " frame(s)" +
                                     cpu_budget::task_limit_words());
            }
            detail::log().warning("VOID Pass 2 for '%s' layer %d did not leave the run's %d frame(s) -- keeping Pass 1",
                                  clip.name, layer_id, delivery_count);
            ctx.warn(tsy_text::tr("Pass 2 result is incomplete -- using Pass 1 output"));
            pass2_result.reset();
        }
    }

    // The run preview; a preview that cannot be built is a warning, not a failure.
    void publish_preview() {
        phase.begin(r.ph_composite);
        try {
            const fs::path plate_dir = _resolve_plate_dir(plate_clip_of(clip), r.ctx);
            const fs::path preview_dir = cleanup_delivery::proxy_dir(r.tmp_dir);
            detail::PhaseTracker& tracker = phase;
            progress::ProgressContext& job = ctx;
            void_mask_utils::publish_preview(
                plate_dir, delivery_dir, preview_dir,
                {.crop_box = r.crop_box,
                 .first = delivery_first,
                 .last = delivery_last,
                 .start_frame = r._sf,
                 .on_progress =
                     [&tracker](std::int64_t done, std::int64_t total) {
                         const double share =
                             total != 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
                         tracker.update(share, "preview " + std::to_string(done) + "/" + std::to_string(total));
                     },
                 .should_cancel = [&job] { return job.is_cancelled(); },
                 .ahead = preview_ahead ? &*preview_ahead : nullptr});
        } catch (const std::exception& e) {
            ctx.warn(tsy_text::tr("could not build the run preview: {error}", "{error} is the error's own text.",
                                  Json{{"error", std::string(e.what())}}));
        }
        phase.finish(r.ph_composite);
        phase.done();
    }

    // A delivery in the plate's values needs the plate's stills as the import recorded
    // them: a folder that cannot be read, or a still that changed, fails the run before
    // the engine's pass rather than after it.
    void check_plate() {
        if (!r.args.display_values) project::recorded_plate_for_delivery(clip.root_path, "the removal");
    }

    // The delivered frames in the plate's own values, after the preview has been made from
    // them as the engine wrote them (the viewer shows the master's encoding).
    void deliver_plate_values() {
        ctx.check_cancel();
        if (r.plate_frames.empty()) return;
        std::optional<fs::path> source;
        if (const auto dir = clip.export_plate_dir()) source = fs::path(*dir);
        plate_encoding = deliver_in_plate_values({.clip_root = clip.root_path,
                                                  .display_values = r.args.display_values,
                                                  .delivery_dir = delivery_dir,
                                                  .master_dir = r.plate_src,
                                                  .master_frames = r.plate_frames,
                                                  .source_dir = source,
                                                  .crop_box = r.crop_box,
                                                  .plate_movie = r.plate_mp4,
                                                  .quadmask_movie = r.control_mask_mp4,
                                                  .should_cancel = [this] { return ctx.is_cancelled(); }});
        ctx.check_cancel();
    }

    // How far the crop was scaled to the sample size, and how much its aspect differs.
    void measure_crop() {
        if (!r.sample_wh_for_crop || !r.crop_box) return;
        const double sw = static_cast<double>(r.sample_wh_for_crop->first);
        const double sh = static_cast<double>(r.sample_wh_for_crop->second);
        const double cw = static_cast<double>((*r.crop_box)[2]);
        const double ch = static_cast<double>((*r.crop_box)[3]);
        if (sw > 0 && sh > 0 && ch > 0) {
            crop_scale = Json::object();
            crop_scale["x"] = cw / sw;
            crop_scale["y"] = ch / sh;
            crop_aspect_delta = std::abs(cw / ch - sw / sh);
        }
    }

    // Whether the engine's frames have another shape than what they stand for (the crop,
    // else the whole plate): scaled to the sample's width, that picture would be more than
    // a pixel taller or shorter than the sample. No plan at all sends the plate at the
    // asked size whatever its shape.
    bool aspect_mismatch() const {
        if (!r.crop_plan) return true;
        const auto& sample = r.crop_plan->sample_wh;
        double fw = static_cast<double>(r.plate_wh.first), fh = static_cast<double>(r.plate_wh.second);
        if (r.crop_box) {
            fw = static_cast<double>((*r.crop_box)[2]);
            fh = static_cast<double>((*r.crop_box)[3]);
        }
        const double sw = static_cast<double>(sample.first), sh = static_cast<double>(sample.second);
        if (fw <= 0 || fh <= 0 || sw <= 0 || sh <= 0) return true;
        return std::abs(fh * sw / fw - sh) > 1.0;
    }

    // The run record in the run folder.
    void write_run_record() {
        const Json sample_effective_wh = pair_or_null(r.sample_wh_for_crop);
        const std::string raw_dump_pass = r.used_pass2_output ? "pass2" : "pass1";
        std::vector<std::int64_t> layer_ids;
        if (r.args.source_layer_ids && !r.args.source_layer_ids->empty())
            layer_ids = *r.args.source_layer_ids;
        else
            layer_ids = {layer_id};

        manifest = Json::object();
        manifest["engine"] = "void";
        manifest["clip"] = clip.name;
        manifest["layer_id"] = layer_id;
        manifest["layer_name"] = r.layer->name;
        manifest["layer_uid"] = r.layer->artifact_uid;
        const RemovalSession* session = r.args.session;
        const Json made = cleanup_takes::made_from_record(
            [session](std::int64_t id) -> std::optional<std::string> {
                const auto layer = session ? session->get_layer(id) : nullptr;
                return layer ? std::optional<std::string>(layer->artifact_uid) : std::nullopt;
            },
            layer_ids);
        if (!made.is_object()) throw TypeError("made_from_record must answer a mapping, not " + values::repr(made));
        for (const auto& [key, value] : made.items()) manifest[key] = value;
        manifest["model_artifact_uid"] =
            layer_artifacts::model_artifact_uid(r.layer->artifact_uid, r.cleanup_artifact_engine);
        manifest["run_idx"] = r.next_run_idx;
        manifest["version"] = r.next_run_idx;
        manifest["run_dir"] = r.tmp_dir.string();
        Json delivery_record = Json::object();
        delivery_record["stem"] = delivery["stem"];
        delivery_record["first"] = delivery_first;
        delivery_record["last"] = delivery_last;
        manifest["delivery"] = delivery_record;
        manifest["prompt"] = r.args.prompt;

        Json params = Json::object();
        params["input"] = clip.model_input ? Json(*clip.model_input) : Json(nullptr);
        params["dilate_px"] = r.args.dilate_px;
        params["fps"] = r.fps;
        params["gpu_memory_mode"] = r.args.gpu_memory_mode;
        params["sample_size"] = r.sample_size;
        params["sample_size_asked"] = r.requested_sample_size;
        params["sample_effective_wh"] = sample_effective_wh;
        // The plate's own format, which the delivered frames are scaled from.
        params["plate_wh"] = r.plate_wh.first > 0 && r.plate_wh.second > 0
                                 ? Json::array({r.plate_wh.first, r.plate_wh.second})
                                 : Json(nullptr);
        // What the delivered frames hold: the plate's scene-linear values, or sRGB code values.
        params["plate_encoding"] = plate_encoding;
        params["num_inference_steps"] = *r.args.num_inference_steps;
        params["guidance_scale"] = r.args.guidance_scale;
        params["temporal_window_size"] = temporal_window_size;
        params["max_video_length"] = max_video_length;
        params["seed"] = *r.args.seed;
        params["grow_edge_px"] = r.args.grow_edge_px ? Json(*r.args.grow_edge_px) : Json(nullptr);
        params["fill_missing_masks"] = r.args.fill_missing_masks;
        params["crop_box"] = r.crop_box ? Json::array({(*r.crop_box)[0], (*r.crop_box)[1], (*r.crop_box)[2],
                                                       (*r.crop_box)[3]})
                                        : Json(nullptr);
        params["crop_scale"] = crop_scale;
        params["crop_aspect_delta"] = crop_aspect_delta;
        params["input_aspect_mismatch"] = aspect_mismatch();
        params["frame_range"] = pair_or_null(r.frame_range);
        params["layer_ids"] = layer_ids;
        params["raw_dump_pass"] = raw_dump_pass;
        params["dump_raw_levels"] = r.args.dump_raw_levels;
        if (r.effect_rects_norm.empty()) {
            params["effect_rects_norm"] = nullptr;
        } else {
            Json rects = Json::array();
            for (const auto& b : r.effect_rects_norm) rects.push_back(Json::array({b[0], b[1], b[2], b[3]}));
            params["effect_rects_norm"] = rects;
        }
        manifest["params"] = params;
        manifest["elapsed_sec"] = result.elapsed_sec;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - r.t_start).count();
        manifest["wall_elapsed_sec"] = values::round_to(wall, 2);

        // The delivered frames and their previews, written by the engine and here without a
        // flush each, go to disk together before the record says the run is done.
        std::vector<fs::path> written{delivery_dir};
        if (const fs::path previews = cleanup_delivery::proxy_dir(r.tmp_dir); fs::is_directory(previews))
            written.push_back(previews);
        tsy::durable::flush_folders(written);
        json_state::write(r.tmp_dir / std::string(cleanup_takes::PARAMS_FILE), manifest, {.ensure_ascii = false});
    }

    // The clip is ready once a run has finished; a failing transition is a warning.
    void mark_clip_ready() {
        try {
            if (clip.state != shotmemo::Shotmemo::READY) {
                // The dispatch hands the run the clip record it keeps for the project; its state
                // is the one field a finished run changes.
                const_cast<shotmemo::ClipEntry&>(clip).transition_to(shotmemo::Shotmemo::READY);
            }
        } catch (const std::exception& e) {
            ctx.warn(tsy_text::tr("State transition after {engine}: {error}",
                                  "{engine} is a model's name; {error} the error's own text.",
                                  Json{{"engine", label}, {"error", std::string(e.what())}}));
        }
    }

    // ---- the run ----
    InpaintingPipelinesMixin& service;
    VoidRunState& r;
    const shotmemo::ClipEntry& clip;
    const std::string& label;
    const std::int64_t layer_id;
    progress::ProgressContext& ctx;
    detail::PhaseTracker& phase;

    // ---- delivery target and lengths ----
    std::int64_t n_real = 0;
    Json delivery{};
    std::int64_t delivery_first = 0;
    std::int64_t delivery_count = 0;
    std::int64_t delivery_last = 0;
    fs::path delivery_dir{};
    std::int64_t temporal_window_size = 0;
    std::int64_t max_video_length = 0;

    // ---- engine and passes ----
    std::shared_ptr<clients::VoidWrapper> wrapper{};
    clients::PassCallbacks callbacks{};
    std::string video_name{};
    clients::PassResult result{};
    std::optional<clients::PassResult> pass2_result{};
    // The pids limits' refusals when Pass 2 began (cpu_budget::task_refusals).
    std::int64_t pass2_refused_before = 0;
    std::optional<void_mask_utils::PreviewAhead> preview_ahead{};

    // ---- run record ----
    Json crop_scale = nullptr;
    Json crop_aspect_delta = nullptr;
    std::string plate_encoding = ENCODING_SRGB;
    Json manifest{};
};

}  // namespace

fs::path InpaintingPipelinesMixin::void_cleanup_passes(detail::VoidRunState& r) {
    return VoidPassesCall(*this, r).run();
}

}  // namespace tsy::holefill
