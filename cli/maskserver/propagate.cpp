// The propagate command: every tracked object of a video session carried through the clip,
// one pass per planned direction, each frame's masks handed to a publisher thread that
// writes them and sends them as "frame_mask" messages while the model goes on; a pass
// stops in order before the card runs out of memory, or after it did, with the frame to
// resume from; the tracker memory is trimmed after each pass; the prompted frames'
// masks follow, then the summary.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <c10/util/Exception.h>
#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/publish_queue.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/card_residency.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/propagate.h"
#include "cli/maskserver/propagation_pass.h"
#include "cli/maskserver/sam3_propagation.h"
#include "cli/maskserver/sam3_vram_guard.h"
#include "cli/maskserver/vram_census.h"

namespace fs = std::filesystem;

namespace tsy::maskserver {

namespace detail {

// Sorts a failure by its type first and by the predicates for runtime errors last. The order
// matters: the project's own errors are passed on before the runtime_error branch, so they are not
// mistaken for a memory failure there. What matches nothing is passed on as well.
PassFailure classify_pass_failure(const std::exception& exc) {
    if (dynamic_cast<const c10::OutOfMemoryError*>(&exc)) return PassFailure::OutOfMemory;
    // The engine's own sign that tracker memory a pass needed has been released: that
    // pass ends, the others go on. Any other missing key is a fault and ends the command.
    if (dynamic_cast<const segmentation::CacheMissError*>(&exc)) return PassFailure::CacheMiss;
    if (dynamic_cast<const Error*>(&exc)) return PassFailure::PassOn;
    if (dynamic_cast<const std::runtime_error*>(&exc)) {
        // Out of memory can also arrive as a plain runtime_error, which the type test above does
        // not catch. This test comes before the empty-memory one, so an error that fits both
        // counts as out of memory.
        if (sam3_vram_guard::looks_like_cuda_oom(exc)) return PassFailure::RuntimeOutOfMemory;
        if (_is_empty_memory_error(exc)) return PassFailure::EmptyMemory;
    }
    return PassFailure::PassOn;
}

// Splits one frame's mask stack into one publish item per object. A stack of 2 x 1 x 480 x 640
// loses its second axis and gives two items with 480 x 640 masks of 0 and 255. A frame without
// masks gives an empty list, which the walk takes as nothing to publish.
std::vector<PublishItem> harvest_frame(const segmentation::FrameResult& result, std::int64_t frame_offset,
                                       const std::optional<fs::path>& output_dir, const std::string& support_run_id,
                                       const std::optional<SupportRows>& support_sources) {
    std::vector<PublishItem> items;
    if (!result.out_binary_masks.defined() || result.out_binary_masks.numel() == 0 ||
        result.out_binary_masks.dim() == 0 || result.out_binary_masks.size(0) == 0)
        return items;
    // One copy off the card for the whole stack.
    torch::Tensor stack = result.out_binary_masks.cpu();
    // Boolean masks are taken as they are. Other types, half precision among them, become 32-bit
    // floats for the comparison with 0.5 below.
    if (stack.scalar_type() != torch::kBool) stack = stack.to(torch::kFloat32);
    // Axis 1 may be dropped only while its length is 1. A longer one would mean several masks for
    // one object, and there is no rule here for choosing between them, so that is an error.
    while (stack.dim() > 3) {
        if (stack.size(1) != 1)
            throw ValueError("frame " + std::to_string(result.frame_index + frame_offset) +
                             ": mask stack axis 1 has length " + std::to_string(stack.size(1)) + ", expected 1");
        stack = stack.squeeze(1);
    }
    if (stack.dim() != 3)
        throw ValueError("frame " + std::to_string(result.frame_index + frame_offset) + ": mask stack has " +
                         std::to_string(stack.dim()) + " axes, expected objects x height x width");
    std::vector<std::int64_t> ids;
    if (result.out_obj_ids.defined()) {
        // The conversion and contiguous() make the raw pointer range below valid: numel() values
        // of 64 bits, one after the other. The local tensor keeps that memory alive until the copy
        // is made.
        const torch::Tensor t = result.out_obj_ids.cpu().to(torch::kInt64).flatten().contiguous();
        ids.assign(t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel());
    }
    std::vector<double> probs;
    if (result.out_probs.defined()) {
        const torch::Tensor t = result.out_probs.cpu().to(torch::kFloat64).flatten().contiguous();
        probs.assign(t.data_ptr<double>(), t.data_ptr<double>() + t.numel());
    }
    const std::int64_t n = stack.size(0);
    const int h = static_cast<int>(stack.size(1));
    const int w = static_cast<int>(stack.size(2));
    for (std::int64_t i = 0; i < n; ++i) {
        // Exactly 0.5 is background.
        torch::Tensor fg = stack[i].scalar_type() == torch::kBool ? stack[i] : stack[i].gt(0.5);
        // True becomes 1 and then 255, which still fits in 8 bits. The matrix below is given no
        // row stride and so assumes gapless rows, which contiguous() provides.
        fg = fg.to(torch::kUInt8).mul(255).contiguous();
        PublishItem item;
        item.output_dir = output_dir;
        // When there are fewer ids than masks, the position in the stack stands in for the id:
        // with ids {7} and two masks, the items get 7 and 1.
        item.obj_id = i < static_cast<std::int64_t>(ids.size()) ? ids[static_cast<std::size_t>(i)] : i;
        item.frame_idx = result.frame_index;
        item.orig_frame_idx = result.frame_index + frame_offset;
        // A fresh array: the publisher's thread must share nothing with the model's tensors.
        item.binary_mask = cv::Mat(h, w, CV_8UC1, fg.data_ptr<std::uint8_t>()).clone();
        if (support_sources && !support_sources->empty()) {
            const auto it = support_sources->find(item.obj_id);
            if (it != support_sources->end()) item.support_src = it->second;
        }
        item.support_run_id = support_run_id;
        // Probabilities may be missing or fewer than the masks; the item's confidence then keeps
        // its default.
        if (i < static_cast<std::int64_t>(probs.size())) item.confidence = probs[static_cast<std::size_t>(i)];
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace detail

namespace {

// Reads an optional frame index, where an absent key and a null both mean not given. Floats are
// cut towards zero, so 12.9 gives 12. Text must be a number to its end: "12" is accepted, "12a" is
// not. A boolean is refused, unlike in as_int.
std::optional<std::int64_t> opt_frame(const Json& params, const char* key) {
    if (!params.contains(key) || params[key].is_null()) return std::nullopt;
    const Json& v = params[key];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
        // stoll throws when there are no digits or the number is too large. Both are swallowed
        // here so that they end in the same ValueError below, which names the key.
        try {
            std::size_t used = 0;
            const std::string s = v.get<std::string>();
            const long long i = std::stoll(s, &used);
            if (used == s.size()) return i;
        } catch (const std::exception&) {
        }
    }
    throw ValueError(std::string("propagate: ") + key + " must be a frame index, not " + v.dump());
}

// Takes a number or text that is a number to its last character, such as "0.5". Null and booleans
// are refused, so a guard setting that is present but null is an error and does not fall back to
// its default.
double as_double(const Json& v, const char* key) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const std::string s = v.get<std::string>();
            const double d = std::stod(s, &used);
            if (used == s.size()) return d;
        } catch (const std::exception&) {
        }
    }
    throw ValueError(std::string("propagate: ") + key + " must be a number, not " + v.dump());
}

// Takes whole numbers, floats cut towards zero (-2.7 gives -2), booleans as 1 or 0, and text that
// is a whole number to its end. Null is refused, so a caller that allows null has to test for it
// first, as is done for frame_offset.
std::int64_t as_int(const Json& v, const char* key) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const std::string s = v.get<std::string>();
            const long long i = std::stoll(s, &used);
            if (used == s.size()) return i;
        } catch (const std::exception&) {
        }
    }
    throw ValueError(std::string("propagate: ") + key + " must be a whole number, not " + v.dump());
}

// Gives a reference and makes no copy. The null for an absent key is static because it must
// outlive the call; a found value lives only as long as params.
const Json& param(const Json& params, const char* key) {
    static const Json none = nullptr;
    return params.contains(key) ? params[key] : none;
}

// A falsy id becomes empty text, which switches off the collection of support sources in the walk.
// An id that is not text is written as JSON, so 7 gives "7".
std::string run_id_text(const Json& v) {
    if (!values::truthy(v)) return "";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Writes the names in the form ['forward', 'backward'] for the log; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace

// The publisher is a local of this method, so it outlives the whole run and is destroyed on every
// way out, by return or by exception. A run that gets through its passes closes it inside
// _propagate, before the conditioning frames are handled.
void SAM3Server::handle_propagate(const Json& req_id, const Json& params) {
    publish_queue::PublishQueue<PublishBatch> publisher(make_publish_frame(*this, req_id), "sam3-publish");
    // Leaving without close() (a failure of the run) drops what waits and keeps quiet:
    // the run's own failure is the one answered.
    _propagate(req_id, params, publisher);
}

// Refuses in two ways: malformed parameters throw, while a missing model, a missing session or an
// anchor out of range is answered with success false. After the checks, the passes share the run's
// counters and one partial_stop record. Once that record is set, no further direction starts and
// refinement is skipped, but stored masks and the summary still go out.
void SAM3Server::_propagate(const Json& req_id, const Json& params,
                            publish_queue::PublishQueue<PublishBatch>& publisher) {
    // The caller must return right after this, since a second response to the same request would
    // follow otherwise. Its uses come before the first batch is queued, so leaving without closing
    // the publisher loses no masks.
    auto early = [&](const std::string& text) {
        _respond(req_id, Json{{"type", "response"}, {"success", false}, {"data", {{"error", text}}}});
    };
    // Parameters; the folder first, so that it is there even for a refused request.
    Json session_id = values::truthy(param(params, "session_id")) ? params["session_id"]
                      : _active_session_id                         ? Json(*_active_session_id)
                                                                   : Json(nullptr);
    std::optional<fs::path> output_dir;
    // An absent key means no folder. A null is refused like other values that are not text.
    if (params.contains("output_dir")) {
        if (!params["output_dir"].is_string())
            throw ValueError("propagate: output_dir must be a folder path, not " + params["output_dir"].dump());
        output_dir = fs::path(params["output_dir"].get<std::string>());
        fs::create_directories(*output_dir);
    }
    const bool forward_only = values::truthy(param(params, "forward_only"));
    const bool backward_only = values::truthy(param(params, "backward_only"));
    const std::optional<std::int64_t> start_frame = opt_frame(params, "start_frame");
    const std::optional<std::int64_t> end_frame = opt_frame(params, "end_frame");
    const std::optional<std::int64_t> anchor = opt_frame(params, "start_frame_index");
    // The offset turns session frame numbers into clip frame numbers: with an offset of 100,
    // session frame 5 is frame 105. The range, the anchor and the sets of seen frames use session
    // numbers; resume frames, "walked" and messages to the client use clip numbers.
    const std::int64_t frame_offset =
        params.contains("frame_offset") && !params["frame_offset"].is_null() ? as_int(params["frame_offset"], "frame_offset") : 0;
    const std::string support_run_id = run_id_text(param(params, "run_id"));
    // The card-memory probe and the guard, before the checks.
    PropagationRun run(*this, req_id,
                       sam3_vram_guard::VRAMGuard(
                           params.contains("vram_guard_enabled") ? values::truthy(params["vram_guard_enabled"])
                                                                 : VRAM_GUARD_ENABLED,
                           params.contains("vram_guard_min_free_gb")
                               ? as_double(params["vram_guard_min_free_gb"], "vram_guard_min_free_gb")
                               : VRAM_GUARD_MIN_FREE_GB,
                           params.contains("vram_guard_reserved_ratio")
                               ? as_double(params["vram_guard_reserved_ratio"], "vram_guard_reserved_ratio")
                               : VRAM_GUARD_RESERVED_RATIO,
                           params.contains("vram_guard_samples")
                               ? as_int(params["vram_guard_samples"], "vram_guard_samples")
                               : VRAM_GUARD_SAMPLES));
    run.residency = std::make_shared<card_residency::ProcessCardMemory>(::getpid());
    // The baseline has to be read before the first pass, or it would include memory that the
    // passes themselves take.
    run.residency_base = run.residency->read();
    run.frame_offset = frame_offset;
    // A model and a session must be there.
    if (!video_predictor || !video_predictor->predictor) return early("No video model loaded");
    if (!values::truthy(session_id)) return early("No active video session");
    segmentation::Sam3VideoPredictor& predictor = *video_predictor->predictor;
    // An anchor must lie inside the session's frames.
    const std::shared_ptr<segmentation::InferenceState> inf_state = _get_inner_inference_state(session_id);
    const std::int64_t session_frames = inf_state ? inf_state->num_frames : 0;
    // A frame count of 0 means the length is unknown or there is no state, so the test is left
    // out. With 50 frames, an offset of 100 and an anchor of 60, the answer names frame 160 as
    // outside 100-149.
    if (anchor && session_frames != 0 && !(*anchor >= 0 && *anchor < session_frames)) {
        const std::int64_t local_end = session_frames - 1;
        return early(fmt::format("anchor frame {} is outside the frames this session loaded ({}-{}); propagation "
                                 "needs a prompted frame inside the tracked range",
                                 *anchor + frame_offset, frame_offset, local_end + frame_offset));
    }
    // The passes: their directions and frame ranges.
    const sam3_propagation::PropagationPlan plan = sam3_propagation::build_propagation_plan(
        session_frames, start_frame ? Json(*start_frame) : Json(nullptr), end_frame ? Json(*end_frame) : Json(nullptr),
        anchor ? Json(*anchor) : Json(nullptr), forward_only, backward_only);
    debug("propagation plan: directions=" + quoted_list(plan.directions) + " coverage=" +
          std::to_string(plan.coverage_start) + "-" + std::to_string(plan.coverage_end) +
          " anchor=" + (anchor ? std::to_string(*anchor) : std::string("None")));
    log_vram("before propagation");
    // Counters, and a size gate that forgets earlier passes.
    std::int64_t masks_count = 0;
    const std::shared_ptr<SizeGate> size_gate = _size_gate;
    if (size_gate) size_gate->clear();
    std::set<std::int64_t> obj_ids_seen;
    std::set<std::int64_t> mask_frames_seen;
    run.plan_frame_total = plan.expected_frame_count;
    run.t_prop_start = PropagationRun::Clock::now();
    std::optional<Json> partial_stop;
    // Holds, for each direction, the clip number of the last frame handed to the publisher. A
    // direction that has published nothing has no entry, and its resume frame is then null, not 0.
    std::map<std::string, std::int64_t> last_saved_by_direction;
    const bool capture = module_state().settings.SUPPORT_CAPTURE;
    const std::string guard_key = sam3_frame_guard::EXTERNAL_FRAME_GUARD_KEY;

    auto resume_of = [&](const std::string& direction) -> Json {
        const auto it = last_saved_by_direction.find(direction);
        return it == last_saved_by_direction.end() ? Json(nullptr) : Json(it->second);
    };
    auto stop_from_decision = [&](const sam3_vram_guard::VRAMStopDecision& d, const std::string& direction) {
        Json rec = d.to_dict();
        rec["resume_frame"] = resume_of(direction);
        return rec;
    };

    for (const std::string& direction : plan.directions) {
        // One pass in one direction, with its frame guard.
        const bool reverse = direction == "backward";
        // The decision is read after the walk, so it must start empty for the pass to be judged by
        // its own guard.
        run.guard_stop_decision.reset();
        std::shared_ptr<segmentation::FrameHook> frame_guard_callback;
        // Chooses between two ways of guarding. With hook support and a single process, the check
        // runs before a frame is computed; otherwise the walk checks after each frame it has
        // published.
        const bool supports_frame_guard =
            predictor.model && predictor.model->supports_external_frame_guard() && predictor.world_size == 1;
        Json propagate_request = Json::object();
        propagate_request["type"] = "propagate_in_video";
        propagate_request["session_id"] = session_id;
        propagate_request["propagation_direction"] = direction;
        if (anchor) propagate_request["start_frame_index"] = *anchor;
        if (size_gate) {
            static const std::vector<std::shared_ptr<segmentation::TrackerState>> none;
            size_gate->start_direction(inf_state && inf_state->sam2_inference_states ? *inf_state->sam2_inference_states
                                                                                      : none);
        }
        // The feed is aimed before the stream is opened, so that it already knows the starting
        // frame and the direction when frames are first asked for.
        if (auto feed = sam3_frame_feed::feed_of(inf_state.get())) feed->aim(anchor, reverse);
        // The stream start and its two recoverable failures.
        std::unique_ptr<segmentation::PropagationStream> stream;
        try {
            stream = predictor.handle_stream_request(propagate_request);
        } catch (const std::exception& e) {
            const detail::PassFailure kind = detail::classify_pass_failure(e);
            if (kind == detail::PassFailure::EmptyMemory) {
                debug(direction + " propagation: empty memory bank (" + e.what() +
                      ") \u2014 expected for multiplex backward without points/mask, skipping");
                // Nothing needs undoing here: the hook is not yet installed and there is no
                // stream. The next direction still gets its turn.
                continue;
            }
            if (kind == detail::PassFailure::CacheMiss) {
                debug(direction + " propagation: cache miss key=" + e.what() + " \u2014 skipping");
                continue;
            }
            // Running out of memory while the stream is being opened also ends here and fails the
            // command. A partial stop is made only from failures during the walk.
            throw;
        }
        // The pre-frame hook, this pass's own.
        if (supports_frame_guard && inf_state) {
            // The hook holds a reference to run, a local of this call, while the session state
            // that stores the hook can live longer. It therefore has to be removed before this
            // method ends. The direction is captured by copy.
            frame_guard_callback = std::make_shared<segmentation::FrameHook>(
                [&run, direction](std::int64_t local_frame_idx, bool runtime_reverse) {
                    return run._before_propagate_frame(local_frame_idx, runtime_reverse, direction);
                });
            inf_state->frame_hooks[guard_key] = frame_guard_callback;
        }
        // The hook comes out again however the walk ends, but only while it is ours.
        auto remove_hook = [&] {
            if (!inf_state || !frame_guard_callback) return;
            const auto it = inf_state->frame_hooks.find(guard_key);
            // The pointers are compared because another hook may have been put under the same key
            // since; erasing by key alone would remove that one.
            if (it != inf_state->frame_hooks.end() && it->second == frame_guard_callback)
                inf_state->frame_hooks.erase(it);
        };
        // Records the stop before freeing cached card memory. The entry is tested with count first
        // because operator[] on a missing direction would insert 0 and make it look as if frame 0
        // had been saved.
        auto oom_stop = [&](const std::exception& e, const char* label) {
            partial_stop = _build_oom_stop(direction, last_saved_by_direction.count(direction)
                                                          ? std::optional<std::int64_t>(last_saved_by_direction[direction])
                                                          : std::nullopt,
                                           e);
            device_probe::probe()->empty_cache();
            debug(std::string(label) + partial_stop->dump());
        };
        try {
            // The walk.
            while (std::optional<segmentation::FrameResult> item = stream->next()) {
                const std::int64_t frame_idx = item->frame_index;
                // The gate is told before the range test, so it also learns of frames that are
                // walked but not published.
                if (size_gate) size_gate->passed(frame_idx);
                const std::int64_t orig_frame_idx = frame_idx + frame_offset;
                // Both ends belong to the range: with 10 and 20, frames 10 and 20 are published
                // while 9 and 21 are not. A frame outside has still been through the model, so its
                // cached data is evicted here as well. It enters neither the counters nor the
                // guard check below.
                if ((start_frame && frame_idx < *start_frame) || (end_frame && frame_idx > *end_frame)) {
                    _evict_frame_cache(inf_state.get(), frame_idx, std::nullopt, reverse);
                    continue;
                }
                run._saw_frame(reverse, frame_idx);
                std::optional<SupportRows> support_sources;
                // Support rows are collected only when capture is switched on and there is both a
                // run id and an output folder.
                if (capture && !support_run_id.empty() && output_dir)
                    support_sources = _frame_support_sources(inf_state.get(), frame_idx);
                PublishBatch frame_items =
                    detail::harvest_frame(*item, frame_offset, output_dir, support_run_id, support_sources);
                if (!frame_items.empty()) {
                    // The ids are noted before the batch is moved into the publisher, since
                    // frame_items must not be relied on afterwards.
                    for (const PublishItem& it : frame_items) obj_ids_seen.insert(it.obj_id);
                    publisher.put(std::move(frame_items));
                    // Counts frames with masks, not single masks: a frame with three objects adds
                    // one.
                    ++masks_count;
                    mask_frames_seen.insert(frame_idx);
                    last_saved_by_direction[direction] = orig_frame_idx;
                }
                // Comes after the masks and support rows have been taken, because the support rows
                // are read from the same session state that is trimmed here.
                _evict_frame_cache(inf_state.get(), frame_idx, std::nullopt, reverse);
                if (!supports_frame_guard) {
                    // The frame just walked is already queued, so a stop here loses nothing; if it
                    // had masks, it is the resume frame in the record.
                    if (auto decision = run._observe_vram_guard(orig_frame_idx, direction)) {
                        partial_stop = stop_from_decision(*decision, direction);
                        debug("[VRAM GUARD] stopping propagation before OOM: " + partial_stop->dump());
                        break;
                    }
                }
            }
        } catch (const std::exception& e) {
            // The cases that break go on to the common end of the pass. The two out-of-memory
            // cases set partial_stop and so end the command's passes; empty memory and a cache
            // miss leave it unset, and the next direction runs.
            switch (detail::classify_pass_failure(e)) {
                case detail::PassFailure::OutOfMemory:
                    oom_stop(e, "[VRAM GUARD] caught CUDA OOM: ");
                    break;
                case detail::PassFailure::RuntimeOutOfMemory:
                    oom_stop(e, "[VRAM GUARD] caught runtime CUDA OOM: ");
                    break;
                case detail::PassFailure::EmptyMemory:
                    debug(direction + " propagation raised empty-memory error (" + e.what() +
                          ") \u2014 expected for multiplex, continuing");
                    break;
                case detail::PassFailure::CacheMiss:
                    debug(direction + " propagation: cached_frame_outputs missing key " + e.what() +
                          " \u2014 expected when forward didn't cover all frames, skipping");
                    break;
                case detail::PassFailure::PassOn:
                    // The removal after the switch is not reached when the exception is thrown on,
                    // so the hook is taken out here first.
                    remove_hook();
                    throw;
            }
        }
        // The pass's end: its hook goes, and a guard's stop decision becomes the partial stop.
        remove_hook();
        // A record made from a real out-of-memory failure takes precedence over the guard's
        // decision.
        if (!partial_stop && run.guard_stop_decision) {
            partial_stop = stop_from_decision(*run.guard_stop_decision, direction);
            debug("[VRAM GUARD] stopped before next frame inference: " + partial_stop->dump());
        }
        if (partial_stop) {
            try {
                // A failure to close is logged and no more, so that the client still gets the
                // partial result and its resume frame.
                stream->close();
            } catch (const std::exception& e) {
                debug(std::string("[VRAM GUARD] stream close failed after partial stop: ") + e.what());
            }
        }
        // The stream is destroyed before the session's caches are cleared, so that it no longer
        // holds on to what is being released.
        stream.reset();
        // The memory of the pass.
        _release_pass_memory(inf_state.get(), direction);
        // Tested after the release, so a stopped pass gives its memory back too.
        if (partial_stop) break;
    }

    // After the passes: the conditioning frames are refined and published.
    publisher.close();
    std::set<std::int64_t> emitted_cond_frames;
    // Refinement is on when the key is absent, but a null counts as false and turns it off. After
    // a partial stop it is skipped, as it would put more work through the memory path of a run
    // that has just been stopped for lack of card memory.
    if (!partial_stop && values::truthy(params.contains("refine_cond_frames") ? params["refine_cond_frames"] : Json(true))) {
        try {
            // The set is passed by pointer, so frames entered in it before a failure stay known
            // after the catch and are not sent again from the stored masks.
            const std::int64_t refined = _refine_cond_frame_masks(
                req_id, output_dir, inf_state.get(), frame_offset, start_frame, end_frame, &emitted_cond_frames,
                support_run_id, param(params, "keep_cond_frames"));
            if (refined != 0) debug("refined " + std::to_string(refined) + " keyframe mask(s) via memory path");
        } catch (const std::exception& e) {
            const Error* ours = dynamic_cast<const Error*>(&e);
            debug(std::string("cond-frame refine failed (") + (ours ? ours->type_name() : "Exception") + ": " +
                  e.what() + ") \u2014 using stored key masks");
        }
    }
    // Stored masks fill in only for frames that have had neither a walked nor a refined mask, so a
    // better mask is not overwritten by an older one.
    std::set<std::int64_t> skip = mask_frames_seen;
    skip.insert(emitted_cond_frames.begin(), emitted_cond_frames.end());
    auto [stored_frames, stored_obj_ids] = _emit_stored_cond_frame_masks(
        req_id, output_dir, inf_state.get(), frame_offset, start_frame, end_frame, &skip, support_run_id);
    emitted_cond_frames.insert(stored_frames.begin(), stored_frames.end());
    // Must be worked out before the sets are merged below, when the difference would be empty.
    // With walked masks on {0, 1, 2} and conditioning masks on {2, 5}, only 5 is new and
    // masks_count grows by one.
    std::set<std::int64_t> new_cond_mask_frames;
    for (const std::int64_t f : emitted_cond_frames)
        if (!mask_frames_seen.count(f)) new_cond_mask_frames.insert(f);
    run.frames_seen.insert(emitted_cond_frames.begin(), emitted_cond_frames.end());
    mask_frames_seen.insert(emitted_cond_frames.begin(), emitted_cond_frames.end());
    obj_ids_seen.insert(stored_obj_ids.begin(), stored_obj_ids.end());
    masks_count += static_cast<std::int64_t>(new_cond_mask_frames.size());
    // A partial run is expected to have gaps, so its frames are just counted. A complete run is
    // checked against the plan, with the conditioning frames already merged in and so counting
    // towards coverage.
    const std::int64_t frame_count = partial_stop ? static_cast<std::int64_t>(run.frames_seen.size())
                                                  : plan.validate_coverage(run.frames_seen);
    Json data = Json::object();
    data["mask_count"] = masks_count;
    data["frame_count"] = frame_count;
    data["obj_ids"] = Json::array();
    for (const std::int64_t id : obj_ids_seen) data["obj_ids"].push_back(id);
    data["partial"] = partial_stop.has_value();
    // A response carries either the stop record or the walked range. With coverage 0-49 and an
    // offset of 100, the range is [100, 149]; a plan that expects no frames gives neither.
    if (partial_stop) data["stop"] = *partial_stop;
    else if (plan.expected_frame_count != 0)
        data["walked"] = Json::array({plan.coverage_start + frame_offset, plan.coverage_end + frame_offset});
    if (size_gate && size_gate->fired() && inf_state) {
        const std::map<std::int64_t, Json> lost = size_gate->lost_frames(frame_offset);
        if (!lost.empty()) {
            // JSON object keys are text, so object 3 is listed under "3".
            Json text_keys = Json::object();
            for (const auto& [id, value] : lost) text_keys[std::to_string(id)] = value;
            data["lost_frames"] = text_keys;
            debug("size gate: kept absent " + text_keys.dump());
        }
    }
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

// Frees what a finished or stopped pass leaves behind while keeping the session usable for the
// next one. Both frame caches are emptied, and tracker outputs outside the protected frames lose
// their heavy fields. Conditioning outputs are not touched here.
void SAM3Server::_release_pass_memory(segmentation::InferenceState* inf_state, const std::string& direction) {
    if (inf_state) {
        inf_state->feature_cache.clear();
        if (inf_state->cached_frame_outputs) inf_state->cached_frame_outputs->clear();
        const std::int64_t pointer_reach = _memory_reach().second;
        const std::set<std::int64_t> kept = _protected_frames(inf_state, pointer_reach);
        for (segmentation::OutputDict* od : _iter_tracking_output_dicts(inf_state))
            for (auto& [k, entry] : od->non_cond_frame_outputs) {
                // With 8 and 9 protected, frame 5 loses its heavy fields but keeps its entry and
                // lighter fields. Since no entry is removed from the map, the loop's iterators
                // stay valid.
                if (kept.count(k)) continue;
                for (const std::string& field : HEAVY_MEMORY_FIELDS) entry.erase(field);
            }
    }
    // Comes after the erasures because cached card memory can be handed back only once no tensor
    // uses it. It also runs when there is no session state.
    device_probe::probe()->empty_cache();
    log_vram("after " + direction + " pass (cleaned)");
}

}  // namespace tsy::maskserver
