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

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_queue.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/card_residency.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/video/propagate.h"
#include "cli/maskserver/video/propagation_pass.h"
#include "cli/maskserver/video/sam3_propagation.h"
#include "cli/maskserver/video/sam3_vram_guard.h"
#include "cli/maskserver/video/video_sessions.h"
#include "cli/maskserver/vram_census.h"

namespace fs = std::filesystem;

namespace tsy::maskserver {

namespace detail {

// Sorts a failure for open_stream and take_pass_failure, which skip the pass, stop the propagation
// or rethrow by the kind returned. Exact types are asked first and message texts last, so the
// order of the tests is part of the result.
PassFailure classify_pass_failure(const std::exception& exc) {
    // This type derives from c10::Error, which is a std::exception but not a std::runtime_error,
    // so the branch for runtime errors further down would not see it.
    if (dynamic_cast<const c10::OutOfMemoryError*>(&exc)) return PassFailure::OutOfMemory;
    // The engine's own sign that tracker memory a pass needed has been released: that
    // pass ends, the others go on. Any other missing key is a fault and ends the command.
    if (dynamic_cast<const segmentation::CacheMissError*>(&exc)) return PassFailure::CacheMiss;
    // Asked before the two checks below, so that an Error whose text happens to resemble a memory
    // failure still ends the command instead of quietly ending one pass.
    if (dynamic_cast<const Error*>(&exc)) return PassFailure::PassOn;
    if (dynamic_cast<const std::runtime_error*>(&exc)) {
        // Out of memory is asked first: a message that both checks would accept stops the
        // propagation rather than counting as an empty memory bank.
        if (sam3_vram_guard::looks_like_cuda_oom(exc)) return PassFailure::RuntimeOutOfMemory;
        if (_is_empty_memory_error(exc)) return PassFailure::EmptyMemory;
    }
    // Reached by a runtime_error neither check knows and by other exception types, such as
    // std::bad_alloc or std::logic_error; both callers rethrow these.
    return PassFailure::PassOn;
}

// Turns one frame's result into one item per row of the mask stack; ids and confidences are
// matched to the masks by row position. The geometry is not set here, walk_frames adds it before
// queueing. An empty result means the frame had no masks, and throws are left for shapes that
// cannot be read as objects x height x width.
std::vector<PublishItem> harvest_frame(const segmentation::FrameResult& result, std::int64_t frame_offset,
                                       const std::optional<fs::path>& output_dir, const std::string& support_run_id,
                                       const std::optional<SupportRows>& support_sources) {
    std::vector<PublishItem> items;
    // The order counts: an undefined tensor must not be asked for its size, and size(0) throws on
    // a tensor without axes, which the element count alone lets through because a scalar has one
    // element.
    if (!result.out_binary_masks.defined() || result.out_binary_masks.numel() == 0 ||
        result.out_binary_masks.dim() == 0 || result.out_binary_masks.size(0) == 0)
        return items;
    // One copy off the card for the whole stack.
    torch::Tensor stack = result.out_binary_masks.cpu();
    // Flags stay as they are; half-precision, integer or double values become float32, so that the
    // loop below has only two cases to handle.
    if (stack.scalar_type() != torch::kBool) stack = stack.to(torch::kFloat32);
    // Drops axis 1 until three axes are left: 3 x 1 x 720 x 1280 becomes 3 x 720 x 1280, while 3 x
    // 2 x 720 x 1280 throws, since nothing says which of the two masks is meant. Axis 0 is never
    // squeezed, so a single object keeps its row.
    while (stack.dim() > 3) {
        if (stack.size(1) != 1)
            throw ValueError("frame " + std::to_string(result.frame_index + frame_offset) +
                             ": mask stack axis 1 has length " + std::to_string(stack.size(1)) + ", expected 1");
        stack = stack.squeeze(1);
    }
    // Only stacks with too few axes get here. A bare height x width mask is refused, as its rows
    // would otherwise be taken for objects.
    if (stack.dim() != 3)
        throw ValueError("frame " + std::to_string(result.frame_index + frame_offset) + ": mask stack has " +
                         std::to_string(stack.dim()) + " axes, expected objects x height x width");
    std::vector<std::int64_t> ids;
    if (result.out_obj_ids.defined()) {
        // The copy reads a raw pointer, so the values must be int64, on the host and without gaps.
        // The named tensor keeps that memory alive until assign has finished.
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
    // A value of 0.5 gives 0 in the mask and 0.51 gives 255. The flags are made contiguous because
    // the cv::Mat over them is given no row step and so expects each row to start w bytes after
    // the one before.
    for (std::int64_t i = 0; i < n; ++i) {
        // Exactly 0.5 is background.
        const torch::Tensor fg = (stack[i].scalar_type() == torch::kBool ? stack[i] : stack[i].gt(0.5)).contiguous();
        PublishItem item;
        item.output_dir = output_dir;
        // A row beyond the end of the ids, or any row when the result carries none, takes its row
        // number: with ids 4 and 7 and three rows, the third item gets id 2.
        item.obj_id = i < static_cast<std::int64_t>(ids.size()) ? ids[static_cast<std::size_t>(i)] : i;
        // Both numberings travel with the item: the session's own, starting at 0, and the one with
        // the offset added. Local frame 10 with offset 300 gives 310.
        item.frame_idx = result.frame_index;
        item.orig_frame_idx = result.frame_index + frame_offset;
        // A fresh array, 255 where the mask is set: the publisher's thread must share nothing
        // with the model's tensors. Made in one step from the flags' bytes (0 or 1): each
        // frame's masks at the frame's size once more, not three times.
        cv::Mat(h, w, CV_8UC1, fg.data_ptr<bool>()).convertTo(item.binary_mask, CV_8U, 255.0);
        // An object without an entry in the map keeps the item's default support_src; no entry is
        // made up for it.
        if (support_sources && !support_sources->empty()) {
            const auto it = support_sources->find(item.obj_id);
            if (it != support_sources->end()) item.support_src = it->second;
        }
        item.support_run_id = support_run_id;
        // A row without a probability leaves the confidence at its default, so that it can be told
        // from one the model did give.
        if (i < static_cast<std::int64_t>(probs.size())) item.confidence = probs[static_cast<std::size_t>(i)];
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace detail

namespace {

// Reads an optional frame index; a missing key and null both mean that no bound was given.
// Fractions are cut toward zero, so 12.9 gives 12, and the text "12" is taken as well. Booleans
// are refused here, although as_int accepts them.
std::optional<std::int64_t> opt_frame(const Json& params, const char* key) {
    // The key is tested first because indexing a const JSON object with a key it lacks is
    // undefined.
    if (!params.contains(key) || params[key].is_null()) return std::nullopt;
    const Json& v = params[key];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    if (v.is_string()) {
        // stoll throws on text that is not a number and on one too large for the type; both are
        // swallowed so that the error at the end, which names the parameter, is the one reported.
        try {
            std::size_t used = 0;
            const std::string s = v.get<std::string>();
            const long long i = std::stoll(s, &used);
            // The whole text must have been used: "12" passes, "12f" stops after two characters
            // and falls through to the error.
            if (used == s.size()) return i;
        } catch (const std::exception&) {
        }
    }
    throw ValueError(std::string("propagate: ") + key + " must be a frame index, not " + v.dump());
}

// Numbers and numeric text only, again with the whole text used up: "1.5" passes, "1.5x" does not.
// Null is refused, so a caller that allows null must test for it first.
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

// Looser than opt_frame: true and false count as 1 and 0, and fractions are cut toward zero, so
// -1.7 gives -1. Null throws.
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

// Gives a reference in both cases, so nothing is copied. The shared null is static and outlives
// the call; a reference to a real value is good only as long as params is.
const Json& param(const Json& params, const char* key) {
    static const Json none = nullptr;
    return params.contains(key) ? params[key] : none;
}

// A string is taken without its quotes and other values as their JSON text, so the number 7 gives
// "7". The empty result for a falsy value also switches off the lookup of support sources in
// walk_frames.
std::string run_id_text(const Json& v) {
    if (!values::truthy(v)) return "";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// For the debug line only: two directions give ['forward', 'backward'], none gives []. Quotes
// inside an item are not escaped.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

// One propagate command, from its parameters to its summary: the request's values and the
// state the passes hand each other, one member function per stage.
class PropagateCall {
public:
    // The request, its id and the publisher are kept by reference and must outlive this object;
    // _propagate builds it as a temporary and runs it in the same statement.
    PropagateCall(SAM3Server& server, const Json& req_id, const Json& params,
                  publish_queue::PublishQueue<PublishBatch>& publisher)
        : server_(server), req_id_(req_id), params_(params), publisher_(publisher) {}
    // The object must stay where it is: the frame hook holds a reference to the run state inside
    // it.
    PropagateCall(const PropagateCall&) = delete;
    PropagateCall& operator=(const PropagateCall&) = delete;

    // The stages depend on this order: check_session fills the predictor, the state and the
    // geometry, plan_passes needs the session's frame count, and check_anchor_reach needs the
    // plan. A refusal returns at once, because it has already been answered.
    void run() {
        read_request();
        start_run_state();
        if (!check_session()) return;
        plan_passes();
        if (!check_anchor_reach()) return;
        reset_counters();
        // A skipped pass counts as done and the next direction still runs; only a partial stop
        // breaks the loop.
        for (const std::string& direction : plan_.directions)
            if (!run_pass(direction)) break;
        // Closed on the regular path because leaving without it would drop the batches still
        // waiting. The stages below put nothing more into this queue.
        publisher_.close();
        refine_cond_frames();
        emit_stored_cond_frames();
        respond();
    }

private:
    // The parameters; the output folder first, so that it is there even for a refused request.
    void read_request();
    // The card-memory probe and the guard, before the checks.
    void start_run_state();
    // A model and a session must be there, and an anchor must lie inside the session's
    // frames; false after the refusal was answered.
    bool check_session();
    // The passes: their directions and frame ranges.
    void plan_passes();
    // An anchor must be reached by a prompt: some object has a keyframe at or behind it in
    // a planned direction. False after the refusal, which names the objects and their
    // keyframes, was answered.
    bool check_anchor_reach();
    // The counters, and a size gate that forgets earlier passes.
    void reset_counters();
    // One pass in one direction with its frame guard; false when it stopped the propagation.
    bool run_pass(const std::string& direction);
    // The pass's stream; none when the pass is skipped (an empty memory bank, a cache miss).
    std::unique_ptr<segmentation::PropagationStream> open_stream(const std::string& direction);
    // The pre-frame hook of the pass, where the model offers one.
    void install_frame_guard(const std::string& direction);
    // The hook comes out again however the walk ends, but only while it is ours.
    void remove_frame_guard();
    // The frames of the pass handed to the publisher, until the stream ends or the guard stops it.
    void walk_frames(segmentation::PropagationStream& stream, const std::string& direction, bool reverse);
    // A failure raised while the pass walks its frames: true when it ends only the pass.
    bool take_pass_failure(const std::exception& e, const std::string& direction);
    // The label only marks the debug line, so that the two kinds of memory failure can be told
    // apart in the log; the stop itself is built the same way.
    void stop_out_of_memory(const std::exception& e, const std::string& direction, const char* label);
    // The last frame the direction saved, where a resumed pass starts; none before any.
    Json resume_of(const std::string& direction) const;
    Json stop_from_decision(const sam3_vram_guard::VRAMStopDecision& d, const std::string& direction) const;
    // The pass's end: a guard's stop decision becomes the partial stop, a stopped stream is
    // closed, the pass's memory released.
    void end_pass(std::unique_ptr<segmentation::PropagationStream> stream, const std::string& direction);
    // After a complete propagation: the conditioning frames refined through the memory path.
    void refine_cond_frames();
    // The stored masks of conditioning frames no pass published, and the counts they add.
    void emit_stored_cond_frames();
    void respond();

    SAM3Server& server_;
    const Json& req_id_;
    const Json& params_;
    publish_queue::PublishQueue<PublishBatch>& publisher_;

    // Null when the request named no session and none is active; check_session refuses that.
    Json session_id_;
    std::optional<fs::path> output_dir_{};
    bool forward_only_ = false;
    bool backward_only_ = false;
    std::optional<std::int64_t> start_frame_{};
    std::optional<std::int64_t> end_frame_{};
    // Counted in the session's own frames, from 0, like the plan's coverage. The offset is added
    // only where a frame is reported.
    std::optional<std::int64_t> anchor_{};
    std::int64_t frame_offset_ = 0;
    std::string support_run_id_;
    // Optional because it is built from values that read_request reads first. The later stages
    // dereference it without a test, so start_run_state must have run.
    std::optional<PropagationRun> run_{};

    // Borrowed from the server's loaded model and set by check_session; never freed here.
    segmentation::Sam3VideoPredictor* predictor_ = nullptr;
    // Shared, so the state stays alive for the whole command. It may be null, which is why the
    // stages test it before use.
    std::shared_ptr<segmentation::InferenceState> inf_state_{};
    // 0 when there is no state or it has no frames; the range check of the anchor is then left
    // out.
    std::int64_t session_frames_ = 0;
    sam3_propagation::PropagationPlan plan_{};

    // Counts frames that have masks, not single masks: a frame with three objects adds 1.
    std::int64_t masks_count_ = 0;
    std::shared_ptr<SizeGate> size_gate_{};
    std::set<std::int64_t> obj_ids_seen_{};
    // Frames in session numbering that have masks. It grows during the passes and is what keeps a
    // keyframe from being emitted or counted twice afterwards.
    std::set<std::int64_t> mask_frames_seen_{};
    // Once set, it ends the loop over the directions, skips the refinement and turns the summary
    // into a partial one. An out-of-memory failure and a guard's decision both end up here.
    std::optional<Json> partial_stop_{};
    // Held with the offset added, unlike the frame sets, because the value goes into the stop
    // record as it is. Each direction has its own entry, since the two resume from different
    // frames.
    std::map<std::string, std::int64_t> last_saved_by_direction_{};
    bool capture_ = false;
    const std::string guard_key_ = sam3_frame_guard::EXTERNAL_FRAME_GUARD_KEY;
    // The pass's own pre-frame hook and whether the model calls one.
    std::shared_ptr<segmentation::FrameHook> frame_guard_callback_{};
    // Decides who watches the memory: the hook before each frame when true, walk_frames after each
    // published frame when false.
    bool supports_frame_guard_ = false;
    // Session-numbered keyframes whose masks came from refinement or from the stored masks rather
    // than from a pass.
    std::set<std::int64_t> emitted_cond_frames_{};
    // The session's own geometry, which every mask of this command is published through.
    std::shared_ptr<const SessionGeometry> geometry_{};
};

void PropagateCall::read_request() {
    // A falsy session_id, such as null, falls back to the active session just as a missing one
    // does. The direct index is reached only after param has shown the key to be there.
    session_id_ = values::truthy(param(params_, "session_id")) ? params_["session_id"]
                  : server_._active_session_id                 ? Json(*server_._active_session_id)
                                                               : Json(nullptr);
    // A key that is present must hold a string, so an explicit null is refused here and not read
    // as "no folder".
    if (params_.contains("output_dir")) {
        if (!params_["output_dir"].is_string())
            throw ValueError("propagate: output_dir must be a folder path, not " + params_["output_dir"].dump());
        output_dir_ = fs::path(params_["output_dir"].get<std::string>());
        (void)tsy::held_folder::HeldFolder::make(*output_dir_);
    }
    forward_only_ = values::truthy(param(params_, "forward_only"));
    backward_only_ = values::truthy(param(params_, "backward_only"));
    start_frame_ = opt_frame(params_, "start_frame");
    end_frame_ = opt_frame(params_, "end_frame");
    anchor_ = opt_frame(params_, "start_frame_index");
    // Null counts as 0 here, so it must be tested before as_int, which would throw on it.
    frame_offset_ = params_.contains("frame_offset") && !params_["frame_offset"].is_null()
                        ? as_int(params_["frame_offset"], "frame_offset")
                        : 0;
    support_run_id_ = run_id_text(param(params_, "run_id"));
}

// Each guard setting falls back to the server's default only when its key is absent. A number
// given as null is not a default: as_double and as_int throw on it.
void PropagateCall::start_run_state() {
    run_.emplace(server_, req_id_,
                 sam3_vram_guard::VRAMGuard(
                     params_.contains("vram_guard_enabled") ? values::truthy(params_["vram_guard_enabled"])
                                                            : SAM3Server::VRAM_GUARD_ENABLED,
                     params_.contains("vram_guard_min_free_gb")
                         ? as_double(params_["vram_guard_min_free_gb"], "vram_guard_min_free_gb")
                         : SAM3Server::VRAM_GUARD_MIN_FREE_GB,
                     params_.contains("vram_guard_reserved_ratio")
                         ? as_double(params_["vram_guard_reserved_ratio"], "vram_guard_reserved_ratio")
                         : SAM3Server::VRAM_GUARD_RESERVED_RATIO,
                     params_.contains("vram_guard_samples") ? as_int(params_["vram_guard_samples"], "vram_guard_samples")
                                                            : SAM3Server::VRAM_GUARD_SAMPLES));
    run_->residency = std::make_shared<card_residency::ProcessCardMemory>(::getpid());
    // Read before any pass of this command has run, so that the base holds none of the card memory
    // those passes take.
    run_->residency_base = run_->residency->read();
    // The frame hook is called with session frame numbers only, so the run state needs an offset
    // of its own.
    run_->frame_offset = frame_offset_;
}

bool PropagateCall::check_session() {
    // Answers the request and returns false, so that each check can refuse in a single return
    // statement. After it nothing more may be answered for this request.
    auto early = [&](const std::string& text) {
        server_._respond(req_id_, Json{{"type", "response"}, {"success", false}, {"data", {{"error", text}}}});
        return false;
    };
    // Both levels are tested because the predictor is dereferenced right below.
    if (!server_.video_predictor || !server_.video_predictor->predictor) return early("No video model loaded");
    if (!values::truthy(session_id_)) return early("No active video session");
    predictor_ = &*server_.video_predictor->predictor;
    inf_state_ = server_._get_inner_inference_state(session_id_);
    geometry_ = server_._geometry_of(session_id_);
    session_frames_ = inf_state_ ? inf_state_->num_frames : 0;
    // With 100 frames and offset 300, anchor 100 is refused, and the message speaks of frame 400
    // and the range 300-399, the numbers the caller knows.
    if (anchor_ && session_frames_ != 0 && !(*anchor_ >= 0 && *anchor_ < session_frames_)) {
        const std::int64_t local_end = session_frames_ - 1;
        return early(fmt::format("anchor frame {} is outside the frames this session loaded ({}-{}); propagation "
                                 "needs a prompted frame inside the tracked range",
                                 *anchor_ + frame_offset_, frame_offset_, local_end + frame_offset_));
    }
    return true;
}

void PropagateCall::plan_passes() {
    // Bounds that were not given are passed as null and not as 0, since 0 is a real frame. Both
    // the input and the resulting coverage are in session numbering.
    plan_ = sam3_propagation::build_propagation_plan(
        session_frames_, start_frame_ ? Json(*start_frame_) : Json(nullptr),
        end_frame_ ? Json(*end_frame_) : Json(nullptr), anchor_ ? Json(*anchor_) : Json(nullptr), forward_only_,
        backward_only_);
    debug("propagation plan: directions=" + quoted_list(plan_.directions) + " coverage=" +
          std::to_string(plan_.coverage_start) + "-" + std::to_string(plan_.coverage_end) +
          " anchor=" + (anchor_ ? std::to_string(*anchor_) : std::string("None")));
    log_vram("before propagation");
}

// One keyframe of one object on the right side is enough. With anchor 50 and a forward pass,
// keyframes 60 and 80 are refused, while a further one at 40 lets the command go on. Without an
// anchor, tracker states or a direction there is nothing to check.
bool PropagateCall::check_anchor_reach() {
    if (!anchor_ || !inf_state_ || !inf_state_->sam2_inference_states || plan_.directions.empty()) return true;
    const bool forward = std::find(plan_.directions.begin(), plan_.directions.end(), "forward") != plan_.directions.end();
    const bool backward =
        std::find(plan_.directions.begin(), plan_.directions.end(), "backward") != plan_.directions.end();
    std::vector<std::string> objects;
    for (const auto& ts : *inf_state_->sam2_inference_states) {
        // Objects without an id or a keyframe are passed over, which also makes sure that the
        // first id read for the message exists.
        if (!ts || ts->obj_ids.empty() || ts->output_dict.cond_frame_outputs.empty()) continue;
        std::vector<std::string> keyframes;
        for (const auto& [f, entry] : ts->output_dict.cond_frame_outputs) {
            // A keyframe exactly on the anchor counts for either direction.
            if ((forward && f <= *anchor_) || (backward && f >= *anchor_)) return true;
            keyframes.push_back(std::to_string(f + frame_offset_));
        }
        std::string list;
        for (std::size_t i = 0; i < keyframes.size(); ++i) list += (i ? ", " : "") + keyframes[i];
        objects.push_back(fmt::format("object {} (keyframes {})", ts->obj_ids[0], list));
    }
    // No object had a keyframe to judge by, so the command goes on instead of refusing with an
    // empty list.
    if (objects.empty()) return true;
    std::string named;
    for (std::size_t i = 0; i < objects.size(); ++i) named += (i ? "; " : "") + objects[i];
    // Both directions always reach a keyframe: a refusal is for a one-way pass.
    const std::string way = forward ? "forward" : "backward";
    server_._respond(req_id_, Json{{"type", "response"},
                                   {"success", false},
                                   {"data", {{"error", fmt::format("no prompt reaches anchor frame {} going {}: {}",
                                                                   *anchor_ + frame_offset_, way, named)}}}});
    return false;
}

void PropagateCall::reset_counters() {
    masks_count_ = 0;
    size_gate_ = server_._size_gate;
    if (size_gate_) {
        // The gate belongs to the server and outlasts a command; without this, respond could
        // report frames lost in an earlier one.
        size_gate_->clear();
        if (geometry_->CROP_WINDOWS && geometry_->CROP_INPUT)
            size_gate_->set_frame_scale(detail::plate_px_per_pixel(*geometry_));
    }
    run_->plan_frame_total = plan_.expected_frame_count;
    run_->t_prop_start = PropagationRun::Clock::now();
    // Read once, so that a setting changed during the run cannot give support sources to only some
    // of the frames.
    capture_ = module_state().settings.SUPPORT_CAPTURE;
}

// Runs one direction from opening the stream to releasing its memory. It returns true for a
// finished pass, a skipped one and one ended by a harmless failure, so the caller learns only
// whether a partial stop was set.
bool PropagateCall::run_pass(const std::string& direction) {
    const bool reverse = direction == "backward";
    // A decision left standing would be read by end_pass as this pass's own and stop it.
    run_->guard_stop_decision.reset();
    frame_guard_callback_.reset();
    // The hook is used only for a single-process model that supports it; otherwise walk_frames
    // asks the guard itself.
    supports_frame_guard_ =
        predictor_->model && predictor_->model->supports_external_frame_guard() && predictor_->world_size == 1;
    // Opened before the hook goes in, so a skipped pass can return here with nothing to take out.
    std::unique_ptr<segmentation::PropagationStream> stream = open_stream(direction);
    if (!stream) return true;
    install_frame_guard(direction);
    try {
        walk_frames(*stream, direction, reverse);
    } catch (const std::exception& e) {
        // A failure that is passed on must not leave the hook behind: it refers to run state that
        // dies with this command, while the session lives on.
        if (!take_pass_failure(e, direction)) {
            remove_frame_guard();
            throw;
        }
    }
    // Also runs after a failure that ended only the pass, so the stream and the tracker memory are
    // let go in that case as well.
    end_pass(std::move(stream), direction);
    return !partial_stop_;
}

// Prepares the size gate and the frame feed for the direction, then asks the predictor for the
// stream. Only an empty memory bank and a cache miss skip the pass; any other failure, out of
// memory included, is rethrown and ends the command.
std::unique_ptr<segmentation::PropagationStream> PropagateCall::open_stream(const std::string& direction) {
    Json propagate_request = Json::object();
    propagate_request["type"] = "propagate_in_video";
    propagate_request["session_id"] = session_id_;
    propagate_request["propagation_direction"] = direction;
    // Left out altogether when there is no anchor, so the request never carries a null start
    // frame.
    if (anchor_) propagate_request["start_frame_index"] = *anchor_;
    // The gate is told at the start of each direction which tracker states it deals with; a
    // session without any gives it an empty list.
    if (size_gate_) {
        static const std::vector<std::shared_ptr<segmentation::TrackerState>> none;
        size_gate_->start_direction(inf_state_ && inf_state_->sam2_inference_states ? *inf_state_->sam2_inference_states
                                                                                    : none);
    }
    // Aimed before the stream is opened, so the feed knows the starting frame and the direction
    // before the pass asks for frames.
    if (auto feed = sam3_frame_feed::feed_of(inf_state_.get())) feed->aim(anchor_, direction == "backward");
    try {
        return predictor_->handle_stream_request(propagate_request);
    } catch (const std::exception& e) {
        const detail::PassFailure kind = detail::classify_pass_failure(e);
        if (kind == detail::PassFailure::EmptyMemory) {
            debug(direction + " propagation: empty memory bank (" + e.what() +
                  ") \u2014 expected for multiplex backward without points/mask, skipping");
            return nullptr;
        }
        if (kind == detail::PassFailure::CacheMiss) {
            debug(direction + " propagation: cache miss key=" + e.what() + " \u2014 skipping");
            return nullptr;
        }
        throw;
    }
}

void PropagateCall::install_frame_guard(const std::string& direction) {
    if (!supports_frame_guard_ || !inf_state_) return;
    PropagationRun& run = *run_;
    // The direction is captured by value because the hook is stored in the session state; the run
    // state is captured by reference, which holds as long as remove_frame_guard is called before
    // this object goes.
    frame_guard_callback_ = std::make_shared<segmentation::FrameHook>(
        [&run, direction](std::int64_t local_frame_idx, bool runtime_reverse) {
            return run._before_propagate_frame(local_frame_idx, runtime_reverse, direction);
        });
    inf_state_->frame_hooks[guard_key_] = frame_guard_callback_;
}

// Compares pointers, so a hook that someone else has put under the same key since is left alone. A
// second call finds nothing of ours and does nothing.
void PropagateCall::remove_frame_guard() {
    if (!inf_state_ || !frame_guard_callback_) return;
    const auto it = inf_state_->frame_hooks.find(guard_key_);
    if (it != inf_state_->frame_hooks.end() && it->second == frame_guard_callback_) inf_state_->frame_hooks.erase(it);
}

// Takes the frames one by one: harvest, hand over, evict, then watch the memory if no hook does.
// It ends at the end of the stream, at a guard's stop or by an exception, and leaves closing the
// stream to end_pass.
void PropagateCall::walk_frames(segmentation::PropagationStream& stream, const std::string& direction, bool reverse) {
    while (std::optional<segmentation::FrameResult> item = stream.next()) {
        const std::int64_t frame_idx = item->frame_index;
        // Told of every frame walked, including those outside the coverage.
        if (size_gate_) size_gate_->passed(frame_idx);
        const std::int64_t orig_frame_idx = frame_idx + frame_offset_;
        // The plan's coverage holds the range asked for and, for a one-way pass from an
        // anchor, the anchor's side only; the frames a pass walks to reach the anchor from
        // an object's prompt are tracked but not published.
        if (frame_idx < plan_.coverage_start || frame_idx > plan_.coverage_end) {
            // The continue passes by the eviction at the end of the loop, so it is done here too.
            // With a prompt at 20 and coverage 50-99, frames 20 to 49 take this way.
            server_._evict_frame_cache(inf_state_.get(), frame_idx, std::nullopt, reverse);
            continue;
        }
        // Noted before the masks are looked at, so a frame on which nothing was found is still
        // reported as seen.
        run_->_saw_frame(reverse, frame_idx);
        std::optional<SupportRows> support_sources;
        // Looked up only when there is a run id and a folder to go with it, and before the frame
        // is evicted below.
        if (capture_ && !support_run_id_.empty() && output_dir_)
            support_sources = server_._frame_support_sources(inf_state_.get(), frame_idx);
        PublishBatch frame_items =
            detail::harvest_frame(*item, frame_offset_, output_dir_, support_run_id_, support_sources);
        // A frame without masks queues nothing, is not counted and does not move the resume frame.
        if (!frame_items.empty()) {
            for (PublishItem& it : frame_items) {
                it.geometry = geometry_;
                obj_ids_seen_.insert(it.obj_id);
            }
            // The batch is moved to the publisher's thread and must not be read afterwards, which
            // is why the object ids are gathered in the loop above.
            publisher_.put(std::move(frame_items));
            ++masks_count_;
            mask_frames_seen_.insert(frame_idx);
            last_saved_by_direction_[direction] = orig_frame_idx;
        }
        // Done after the masks were copied and the support sources read, and before the guard
        // looks at the memory, so that it judges the state the next frame will start from.
        server_._evict_frame_cache(inf_state_.get(), frame_idx, std::nullopt, reverse);
        // The frame just handled has already been queued when the guard stops here, so it is the
        // frame to resume from if it had masks.
        if (!supports_frame_guard_) {
            if (auto decision = run_->_observe_vram_guard(orig_frame_idx, direction)) {
                partial_stop_ = stop_from_decision(*decision, direction);
                debug("[VRAM GUARD] stopping propagation before OOM: " + partial_stop_->dump());
                break;
            }
        }
    }
}

// Records the stop for a memory failure, or only logs the two failures that end a pass without
// ending the command. Frames published before the failure stand in either case.
bool PropagateCall::take_pass_failure(const std::exception& e, const std::string& direction) {
    switch (detail::classify_pass_failure(e)) {
        case detail::PassFailure::OutOfMemory:
            stop_out_of_memory(e, direction, "[VRAM GUARD] caught CUDA OOM: ");
            return true;
        case detail::PassFailure::RuntimeOutOfMemory:
            stop_out_of_memory(e, direction, "[VRAM GUARD] caught runtime CUDA OOM: ");
            return true;
        case detail::PassFailure::EmptyMemory:
            debug(direction + " propagation raised empty-memory error (" + e.what() +
                  ") \u2014 expected for multiplex, continuing");
            return true;
        case detail::PassFailure::CacheMiss:
            debug(direction + " propagation: cached_frame_outputs missing key " + e.what() +
                  " \u2014 expected when forward didn't cover all frames, skipping");
            return true;
        case detail::PassFailure::PassOn:
            return false;
    }
    // Reached only for a value without a case above, which is treated like PassOn and rethrown.
    return false;
}

// The stop record carries the last frame this direction published, or none if it failed before the
// first. The stream is still open here; end_pass closes it and empties the cache once more.
void PropagateCall::stop_out_of_memory(const std::exception& e, const std::string& direction, const char* label) {
    const auto it = last_saved_by_direction_.find(direction);
    partial_stop_ = server_._build_oom_stop(
        direction, it != last_saved_by_direction_.end() ? std::optional<std::int64_t>(it->second) : std::nullopt, e);
    device_probe::probe()->empty_cache();
    debug(std::string(label) + partial_stop_->dump());
}

// With offset 300 and local frame 41 published last, this gives 341; null means the direction has
// to start over.
Json PropagateCall::resume_of(const std::string& direction) const {
    const auto it = last_saved_by_direction_.find(direction);
    return it == last_saved_by_direction_.end() ? Json(nullptr) : Json(it->second);
}

Json PropagateCall::stop_from_decision(const sam3_vram_guard::VRAMStopDecision& d,
                                       const std::string& direction) const {
    Json rec = d.to_dict();
    // Set after the decision was turned into JSON, so this value holds even if the record already
    // had one.
    rec["resume_frame"] = resume_of(direction);
    return rec;
}

void PropagateCall::end_pass(std::unique_ptr<segmentation::PropagationStream> stream, const std::string& direction) {
    remove_frame_guard();
    // The hook can only leave its decision in the run state, so it is picked up here. A stop
    // already set by an out-of-memory failure is kept.
    if (!partial_stop_ && run_->guard_stop_decision) {
        partial_stop_ = stop_from_decision(*run_->guard_stop_decision, direction);
        debug("[VRAM GUARD] stopped before next frame inference: " + partial_stop_->dump());
    }
    if (partial_stop_) {
        // A failing close is only logged: the stop has been decided, and an exception here would
        // replace the summary that tells the caller where to resume.
        try {
            stream->close();
        } catch (const std::exception& e) {
            debug(std::string("[VRAM GUARD] stream close failed after partial stop: ") + e.what());
        }
    }
    // The stream goes before the memory is released, since tensors it still held could not be
    // given back to the card.
    stream.reset();
    server_._release_pass_memory(inf_state_.get(), direction);
}

// Runs unless the request switches it off; a missing key counts as true. After a partial stop it
// is left out, as the range was not walked to its end.
void PropagateCall::refine_cond_frames() {
    if (partial_stop_ ||
        !values::truthy(params_.contains("refine_cond_frames") ? params_["refine_cond_frames"] : Json(true)))
        return;
    // A failure here does not fail the command, because the passes' masks are already out and
    // emit_stored_cond_frames still covers the keyframes not refined.
    try {
        const std::int64_t refined = server_._refine_cond_frame_masks(
            req_id_, output_dir_, inf_state_.get(), frame_offset_, plan_.coverage_start, plan_.coverage_end,
            &emitted_cond_frames_,
            support_run_id_, param(params_, "keep_cond_frames"));
        if (refined != 0) debug("refined " + std::to_string(refined) + " keyframe mask(s) via memory path");
    } catch (const std::exception& e) {
        const Error* ours = dynamic_cast<const Error*>(&e);
        debug(std::string("cond-frame refine failed (") + (ours ? ours->type_name() : "Exception") + ": " + e.what() +
              ") \u2014 using stored key masks");
    }
}

void PropagateCall::emit_stored_cond_frames() {
    // Frames that already have a mask, from a pass or from the refinement, are not sent a second
    // time with the stored one. This stage also runs after a partial stop.
    std::set<std::int64_t> skip = mask_frames_seen_;
    skip.insert(emitted_cond_frames_.begin(), emitted_cond_frames_.end());
    // Only keyframes inside the plan's coverage: a one-way pass does not publish the
    // keyframes behind its anchor.
    auto [stored_frames, stored_obj_ids] = server_._emit_stored_cond_frame_masks(
        req_id_, output_dir_, inf_state_.get(), frame_offset_, plan_.coverage_start, plan_.coverage_end, &skip,
        support_run_id_);
    emitted_cond_frames_.insert(stored_frames.begin(), stored_frames.end());
    // Must be worked out before the sets are merged below, or no frame would be new. With masks on
    // frames 10 and 11 and keyframes 10 and 30 emitted, only 30 is new and the count rises by 1.
    std::set<std::int64_t> new_cond_mask_frames;
    for (const std::int64_t f : emitted_cond_frames_)
        if (!mask_frames_seen_.count(f)) new_cond_mask_frames.insert(f);
    // Keyframes count as seen, so this has to come before respond checks the coverage.
    run_->frames_seen.insert(emitted_cond_frames_.begin(), emitted_cond_frames_.end());
    mask_frames_seen_.insert(emitted_cond_frames_.begin(), emitted_cond_frames_.end());
    obj_ids_seen_.insert(stored_obj_ids.begin(), stored_obj_ids.end());
    masks_count_ += static_cast<std::int64_t>(new_cond_mask_frames.size());
}

void PropagateCall::respond() {
    // A partial stop leaves part of the plan unwalked, so its frames are only counted; a complete
    // run is checked against the plan.
    const std::int64_t frame_count = partial_stop_ ? static_cast<std::int64_t>(run_->frames_seen.size())
                                                   : plan_.validate_coverage(run_->frames_seen);
    Json data = Json::object();
    data["mask_count"] = masks_count_;
    data["frame_count"] = frame_count;
    data["obj_ids"] = Json::array();
    // The ids come from an ordered set, so the list is ascending and free of duplicates.
    for (const std::int64_t id : obj_ids_seen_) data["obj_ids"].push_back(id);
    data["partial"] = partial_stop_.has_value();
    // The summary has either "stop" or, for a plan with frames, "walked": coverage 0-99 with
    // offset 300 is reported as 300 and 399.
    if (partial_stop_) data["stop"] = *partial_stop_;
    else if (plan_.expected_frame_count != 0)
        data["walked"] = Json::array({plan_.coverage_start + frame_offset_, plan_.coverage_end + frame_offset_});
    if (size_gate_ && size_gate_->fired() && inf_state_) {
        const std::map<std::int64_t, Json> lost = size_gate_->lost_frames(frame_offset_);
        if (!lost.empty()) {
            Json text_keys = Json::object();
            // JSON object keys are text, so the numeric object ids are converted.
            for (const auto& [id, value] : lost) text_keys[std::to_string(id)] = value;
            data["lost_frames"] = text_keys;
            debug("size gate: kept absent " + text_keys.dump());
        }
    }
    // A partial stop is still answered as a success; the caller tells it by the "partial" field.
    server_._respond(req_id_, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}
}  // namespace

// The queue lives in this frame, outside the run, so it is still there while an exception leaves
// _propagate and is torn down right after.
void SAM3Server::handle_propagate(const Json& req_id, const Json& params) {
    publish_queue::PublishQueue<PublishBatch> publisher(make_publish_frame(*this, req_id), "sam3-publish");
    // Leaving without close() (a failure of the run) drops what waits and keeps quiet:
    // the run's own failure is the one answered.
    _propagate(req_id, params, publisher);
}

void SAM3Server::_propagate(const Json& req_id, const Json& params,
                            publish_queue::PublishQueue<PublishBatch>& publisher) {
    PropagateCall(*this, req_id, params, publisher).run();
}

// Drops what a pass leaves behind without forgetting the prompts: entries of conditioning frames
// are not touched, and those of other frames stay in the map but lose their heavy fields, unless
// the frame is protected.
void SAM3Server::_release_pass_memory(segmentation::InferenceState* inf_state, const std::string& direction) {
    if (inf_state) {
        inf_state->feature_cache.clear();
        if (inf_state->cached_frame_outputs) inf_state->cached_frame_outputs->clear();
        const std::int64_t pointer_reach = _memory_reach().second;
        // Worked out before anything is erased; frames within the reach of the memory keep their
        // full entries.
        const std::set<std::int64_t> kept = _protected_frames(inf_state, pointer_reach);
        for (segmentation::OutputDict* od : _iter_tracking_output_dicts(inf_state))
            for (auto& [k, entry] : od->non_cond_frame_outputs) {
                if (kept.count(k)) continue;
                for (const std::string& field : HEAVY_MEMORY_FIELDS) entry.erase(field);
            }
    }
    // Comes last, because the allocator can only give back blocks that no tensor holds any longer.
    // It also runs without a session state.
    device_probe::probe()->empty_cache();
    log_vram("after " + direction + " pass (cleaned)");
}

}  // namespace tsy::maskserver
