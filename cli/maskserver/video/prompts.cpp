// Prompts of a video session: the add_prompt command with its checks and routes (pins and
// a single text through the predictor, a mask file, several texts), the promotion of a
// text's detection to the object's mask prompt, and the object masks taken from a frame's
// outputs and saved.
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/video/session_params.h"
#include "cli/maskserver/video/video_sessions.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;
using detail::param;
using detail::required;

namespace {

// Prompts of every kind enter through handle_add_prompt, which reads and checks the request before
// the tracker is loaded. A mask file goes to _handle_add_prompt_mask, two or more texts go to
// _handle_add_prompt_multi_text, and one text or a set of pins is sent to the predictor directly.
// The mask and text routes finish with register_mask and then clear_text_prompt, in that order, so
// a failed registration leaves the session's text in place. Masks travel as 32-bit float arrays;
// the session's geometry fits them to window and margin on the way in and cuts the margin again
// when they are saved.
constexpr double MIN_MASK_AREA = 64.0;
constexpr const char* REGISTRATION_HINT =
    "Likely SAM3 1-mask-per-obj limit. Backend should send only one mask_path per layer.";
constexpr const char* NOT_RETRYING = "). NOT retrying \xE2\x80\x94 remove_object would wipe obj_id globally.";

Json answer(bool ok, Json data) { return Json{{"type", "response"}, {"success", ok}, {"data", std::move(data)}}; }

// The masks of an n-dimensional array along its first axis.
std::int64_t entries(const cv::Mat& a) { return a.empty() ? 0 : a.size[0]; }

// Entry `i` along the first axis, as a view with one axis fewer (a 2-D array gives a row).
cv::Mat entry(const cv::Mat& a, std::int64_t i) {
    // The index is checked here because the pointer arithmetic below would otherwise run past the
    // array.
    if (i < 0 || i >= entries(a))
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(entries(a)));
    if (a.dims <= 2) return a.row(static_cast<int>(i));
    // The first axis is left out of both lists, and the last step is left out too, since OpenCV
    // takes it from the element size. For a 3x480x640 float array the sizes are {480, 640} and the
    // only step is 2560 bytes.
    std::vector<int> sizes(a.size.p + 1, a.size.p + a.dims);
    std::vector<std::size_t> steps(a.step.p + 1, a.step.p + a.dims - 1);
    // The returned header borrows the pixels without sharing ownership, so the source array must
    // outlive it.
    return cv::Mat(a.dims - 1, sizes.data(), a.type(), const_cast<uchar*>(a.ptr(static_cast<int>(i))), steps.data());
}

// Leading axes of length one dropped while more than two axes remain; a longer leading
// axis cannot be dropped.
cv::Mat squeeze_leading(cv::Mat m) {
    // A 1x1x480x640 array becomes 480x640 in two rounds, while 3x480x640 throws. Once an axis has
    // been dropped the result only borrows its pixels, so the caller must keep the source alive or
    // clone the result.
    while (m.dims > 2) {
        if (m.size[0] != 1) throw ValueError("cannot select an axis to squeeze out which has size not equal to one");
        m = entry(m, 0);
    }
    return m;
}

// Sums the values rather than counting pixels; for a mask of zeros and ones the two are the same.
// The data is laid out as one row so that arrays with any number of axes sum alike, and a view
// with gaps between its rows is cloned first because that row assumes none.
double area_of(const cv::Mat& m) {
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    const cv::Mat flat(1, static_cast<int>(dense.total()), dense.type(), const_cast<uchar*>(dense.ptr()));
    return cv::sum(flat)[0];
}

// The outputs' masks as one contiguous array of 32-bit floats; none without masks.
std::optional<cv::Mat> float_masks(const PromptOutputs& outputs) {
    if (!outputs.out_binary_masks) return std::nullopt;
    const cv::Mat& raw = outputs.out_binary_masks->values;
    if (raw.empty() || entries(raw) == 0) return std::nullopt;
    cv::Mat f;
    // The conversion writes to a new array, so callers get pixels of their own and the outputs
    // stay untouched. Values are not scaled: 1 becomes 1.0.
    raw.convertTo(f, CV_32F);
    if (!f.isContinuous()) f = f.clone();
    return f;
}

// The position of `obj_id` among the outputs' ids; none when it is not there or the ids
// are no list.
std::optional<std::int64_t> position_of(const PromptOutputs& outputs, std::int64_t obj_id) {
    if (!outputs.out_obj_ids || !outputs.out_obj_ids->is_array()) return std::nullopt;
    const Json& ids = *outputs.out_obj_ids;
    // The position is used as an index into the masks' first axis, so ids and masks must be in the
    // same order. With duplicate ids the first one wins.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::optional<std::int64_t> id = values::try_int(ids[i]);
        // The number test keeps an id sent as the text "3" from matching object 3, even where it
        // converts.
        if (id && *id == obj_id && ids[i].is_number()) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

Json id_list(const PromptOutputs& outputs) {
    if (outputs.out_obj_ids && outputs.out_obj_ids->is_array()) return *outputs.out_obj_ids;
    return Json::array();
}

// The engine's frame outputs in the server's form.
PromptOutputs outputs_of(const segmentation::PredictorResponse& response) {
    // Fields the engine did not fill stay unset instead of becoming empty, which is how the
    // readers below tell that there are no masks or no ids.
    PromptOutputs out;
    if (!response.outputs) return out;
    const segmentation::FrameResult& r = *response.outputs;
    if (r.out_obj_ids.defined()) {
        Json ids = Json::array();
        // The loop reads through a raw pointer, so the ids must first be on the CPU, of 64-bit
        // type and without gaps.
        const torch::Tensor t = r.out_obj_ids.to(torch::kCPU, torch::kLong).contiguous();
        for (std::int64_t i = 0; i < t.numel(); ++i) ids.push_back(t.data_ptr<std::int64_t>()[i]);
        out.out_obj_ids = std::move(ids);
    }
    // A result with zero masks is treated like one without any, so float_masks later gives none.
    if (r.out_binary_masks.defined() && r.out_binary_masks.dim() >= 2 && r.out_binary_masks.size(0) > 0) {
        const torch::Tensor t = r.out_binary_masks.to(torch::kCPU, torch::kFloat).contiguous();
        std::vector<int> sizes(t.sizes().begin(), t.sizes().end());
        // The array allocates its own memory and the values are copied in, because the tensor ends
        // with this block. For 2x1x480x640 that is 614400 floats, or 2457600 bytes.
        cv::Mat m(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
        std::memcpy(m.ptr(), t.data_ptr<float>(), static_cast<std::size_t>(t.numel()) * sizeof(float));
        out.out_binary_masks = HostArray(m);
    }
    return out;
}

// Makes `mask` (a 2-D float plane) the object's mask prompt on the frame.
void register_mask(segmentation::Sam3VideoModel& model, segmentation::InferenceState& state, const Json& frame_index,
                   std::int64_t obj_id, const cv::Mat& mask) {
    // The session's own device is used when it names one; otherwise the mask goes where the model
    // is.
    const torch::Device device = state.device.empty() ? model.device() : torch::Device(state.device);
    cv::Mat plane = squeeze_leading(mask);
    if (plane.type() != CV_32F) plane.convertTo(plane, CV_32F);
    if (!plane.isContinuous()) plane = plane.clone();
    // from_blob only borrows the plane's memory, which is gone when this function returns; the
    // clone gives the tensor its own. It also reads rows without gaps, hence the contiguity step
    // before it.
    const torch::Tensor tensor =
        torch::from_blob(plane.ptr(), {plane.rows, plane.cols}, torch::kFloat).clone().to(device);
    model.add_sam2_new_mask(state, values::to_int(frame_index), obj_id, tensor);
}

// The session forgets its text: the mask is the object's prompt from now on.
void clear_text_prompt(segmentation::InferenceState& state) {
    state.text_prompt.reset();
    // Only the first text is overwritten, so the list keeps its length. Callers do this after the
    // mask is registered, never before.
    if (!state.input_batch.texts.empty()) state.input_batch.texts[0] = "<text placeholder>";
}

void save_mask(const cv::Mat& mask, const std::string& output_path, const SessionGeometry& geometry) {
    const fs::path path(output_path);
    // A bare file name has no parent path, and then there is no folder to make.
    if (path.has_parent_path()) (void)tsy::held_folder::HeldFolder::make(path.parent_path());
    // The margin is cut here and nowhere else in the prompt routes, so callers must pass the mask
    // with its margin still on.
    save_binary_mask(HostArray(geometry._cut_margin(squeeze_leading(mask))), path);
}

segmentation::Sam3VideoPredictor& predictor_of(const std::shared_ptr<VideoPredictor>& slot) {
    // Most callers make this call inside a try, where a missing predictor turns into an ordinary
    // refusal or a failed text; in the single-prompt route the exception leaves the handler.
    if (!slot || !slot->predictor) throw std::logic_error("the video predictor is not resident");
    return *slot->predictor;
}

// A pin's coordinates must be finite: anything else would reach the window mapping and
// the predictor as a position nowhere on the frame.
void refuse_non_finite_pins(const Json& points) {
    if (!points.is_array()) return;
    for (const Json& pin : points) {
        if (!pin.is_array()) continue;
        for (const Json& c : pin)
            if (c.is_number_float() && !std::isfinite(c.get<double>()))
                throw ValueError("pin coordinates must be finite numbers, not " + json::dumps(pin));
    }
}

std::string id_text(std::int64_t id) { return std::to_string(id); }

// The pins whose coordinates lie outside 0-1, in their request form; empty when all lie
// on the frame. A video prompt's pins are fractions of the frame's width and height: a
// pin in pixels (such as [192, 144]) or beyond an edge names no pixel of the frame, and
// would otherwise be passed over and leave an empty mask behind a successful answer.
std::vector<std::string> pins_off_the_frame(const Json& points) {
    std::vector<std::string> off;
    if (!points.is_array()) return off;
    for (const Json& pin : points) {
        if (!pin.is_array()) continue;
        for (const Json& c : pin) {
            if (!c.is_number()) continue;
            const double v = c.get<double>();
            // The test is written as a negation so that a value that compares false with
            // everything, NaN, also counts as outside. Both edges belong to the frame: [0.5, 1.0]
            // passes, [0.5, 1.01] does not.
            if (!(v >= 0.0 && v <= 1.0)) {
                off.push_back(json::dumps(pin));
                // One bad coordinate is enough; stopping here lists a pin once even if both of its
                // coordinates are outside.
                break;
            }
        }
    }
    return off;
}

// A frame index names a frame only as a whole number: 1.5, "3" or true name none, and a
// conversion would quietly pick one.
bool whole_frame_index(const Json& frame_index) { return frame_index.is_number_integer(); }

// The size of the plate a session's frames come from: a crop session's plate, a margin
// session's plate, else the frames' own size.
cv::Size plate_of(const SessionGeometry& g, const segmentation::InferenceState& state) {
    if (g.CROP_PLATE_SIZE) return *g.CROP_PLATE_SIZE;
    if (g.MARGIN_PLATE_SIZE) return *g.MARGIN_PLATE_SIZE;
    return cv::Size(static_cast<int>(state.video_width), static_cast<int>(state.video_height));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Object masks

std::optional<cv::Mat> SAM3Server::_extract_obj_mask_np(const PromptOutputs& outputs, std::int64_t obj_id,
                                                       bool union_all) {
    // The choice falls in three steps: the object's own mask, else the union of all masks if asked
    // for and there are at least two, else the largest. With areas 120, 900 and 300 and the id
    // absent, the union covers at most 1320 pixels, and without it the mask of 900 is taken.
    const std::optional<cv::Mat> masks = float_masks(outputs);
    if (!masks) return std::nullopt;
    cv::Mat mask;
    if (const auto pos = position_of(outputs, obj_id)) {
        mask = entry(*masks, *pos);
    } else if (union_all && entries(*masks) >= 2) {
        cv::Mat all = masks->clone();
        // Axes of length one behind the first are removed, turning 3x1x480x640 into 3x480x640, so
        // that each entry below is a flat plane.
        while (all.dims > 3) {
            if (all.size[1] != 1) throw ValueError("cannot select an axis to squeeze out which has size not equal to one");
            std::vector<int> sizes;
            sizes.push_back(all.size[0]);
            for (int d = 2; d < all.dims; ++d) sizes.push_back(all.size[d]);
            all = all.reshape(1, static_cast<int>(sizes.size()), sizes.data());
        }
        // The entry is a view into the array, so it is cloned before the maximum is written into
        // it. For masks of zeros and ones the maximum of each pixel is their union.
        cv::Mat merged = entry(all, 0).clone();
        for (std::int64_t i = 1; i < entries(all); ++i) cv::max(merged, entry(all, i), merged);
        mask = merged;
    } else {
        std::int64_t best = 0;
        double best_sum = 0.0;
        for (std::int64_t i = 0; i < entries(*masks); ++i) {
            const double s = area_of(entry(*masks, i));
            // The first entry is taken whatever its area, so even all-empty masks give a result.
            // On a tie the earlier mask stays.
            if (i == 0 || s > best_sum) {
                best = i;
                best_sum = s;
            }
        }
        mask = entry(*masks, best);
    }
    // The mask may still be a view into the local array, so the clone is what lets it outlive this
    // method.
    return squeeze_leading(mask).clone();
}

std::pair<bool, bool> SAM3Server::_save_obj_mask(const PromptOutputs& outputs, std::int64_t obj_id,
                                                 const std::optional<std::string>& output_path,
                                                 const SessionGeometry& geometry) {
    // The result is {written, detected}. Unlike _extract_obj_mask_np there is no fallback to
    // another object's mask: an absent id gives {false, false} and no file.
    const std::optional<cv::Mat> masks = float_masks(outputs);
    if (!masks) return {false, false};
    const auto pos = position_of(outputs, obj_id);
    if (!pos) {
        detail::raw_diagnostic("WARN: obj_id " + id_text(obj_id) + " not in " + values::repr(id_list(outputs)) +
                               " - no mask for this object on this frame");
        return {false, false};
    }
    const cv::Mat mask = squeeze_leading(entry(*masks, *pos));
    // Detected means a mask is there: an all-empty mask is no detection.
    const bool detected = area_of(mask) > 0.0;
    // Without a path the detection is still reported. With one, an all-empty mask is saved too and
    // gives {true, false}.
    if (!output_path || output_path->empty()) return {false, detected};
    save_mask(mask, *output_path, geometry);
    return {true, detected};
}

// ---------------------------------------------------------------------------------------
// The prompt command

void SAM3Server::handle_add_prompt(const Json& req_id, const Json& params) {
    // Reading.
    const Json session_id = param(params, "session_id", _active_session_id ? Json(*_active_session_id) : Json());
    const Json frame_index = required(params, "frame_index");
    const Json obj_value = param(params, "obj_id");
    const bool obj_given = !obj_value.is_null();
    std::vector<std::string> texts;
    // Falsy entries are dropped, so ["cat", ""] counts as one text and takes the single-text route
    // rather than the one for several.
    if (const Json raw = param(params, "texts"); values::truthy(raw)) {
        if (!raw.is_array()) throw TypeError("texts must be a list of phrases, not " + values::repr(raw));
        for (const Json& t : raw)
            if (values::truthy(t)) texts.push_back(values::str(t));
    }
    Json points = param(params, "points");
    // An empty pin list is turned into null, so the later tests need to look at null only.
    if (!values::truthy(points)) points = nullptr;
    const bool pins = !points.is_null();
    const Json point_labels = param(params, "point_labels");
    const Json output_value = param(params, "output_path");
    const std::optional<std::string> output_path =
        values::truthy(output_value) ? std::optional<std::string>(values::str(output_value)) : std::nullopt;
    const Json mask_value = param(params, "mask_path");
    const bool mask = values::truthy(mask_value);
    const bool clear_old_points = values::truthy(param(params, "clear_old_points", true));

    // Refusals that leave everything as it was.
    if (session_id.is_null()) return _respond(req_id, answer(false, {{"error", "No active video session"}}));
    // This also protects the mask route, which reads the frame index straight as an integer.
    if (!whole_frame_index(frame_index))
        return _respond(req_id, answer(false, {{"error", "frame_index must be a whole number, not " +
                                                             json::dumps(frame_index)},
                                               {"frame_index", frame_index},
                                               {"obj_id", obj_value}}));
    if (texts.empty() && !pins && !mask)
        return _respond(req_id, answer(false, {{"error", "add_prompt requires text(s), points, or mask_path"}}));
    // A mask file outranks texts and pins, so the refusals about them apply only when no mask was
    // given.
    if (!texts.empty() && pins && !mask)
        return _respond(req_id, answer(false, {{"error",
                                                "video add_prompt cannot combine text(s) and points; materialize "
                                                "text+pins to mask_path first"},
                                               {"frame_index", frame_index},
                                               {"obj_id", obj_value}}));
    if (pins && !obj_given && !mask)
        return _respond(req_id,
                        answer(false, {{"error", "video point prompts require obj_id"}, {"frame_index", frame_index}}));
    // This runs before the range check, so a NaN or infinite coordinate raises ValueError instead
    // of being answered as a pin outside the frame.
    if (pins && !mask) refuse_non_finite_pins(points);
    if (pins && !mask) {
        const std::vector<std::string> off = pins_off_the_frame(points);
        if (!off.empty()) {
            std::string list;
            for (std::size_t i = 0; i < off.size(); ++i) list += (i ? ", " : "") + off[i];
            return _respond(req_id, answer(false, {{"error", "pin(s) " + list +
                                                                 " lie outside the frame: video pins are fractions of "
                                                                 "the frame's width and height, from 0 to 1"},
                                                   {"frame_index", frame_index},
                                                   {"obj_id", obj_value}}));
        }
    }

    // The tracker must be loaded; the object id defaults to 0.
    _ensure_model("video_track");
    // The 0 is only this server's working value. The predictor is not told of it: the request
    // further down carries an id only when the caller gave one.
    std::int64_t obj_id = obj_given ? values::to_int(obj_value) : 0;

    // Routes that answer for themselves.
    PromptRoute route{.req_id = req_id,
                      .session_id = session_id,
                      .frame_index = frame_index,
                      .obj_id = obj_id,
                      .points = points,
                      .point_labels = point_labels,
                      .clear_old_points = clear_old_points,
                      .output_path = output_path};
    // The mask is tested first because a request may carry a mask together with several texts, and
    // the mask must win.
    if (mask) {
        route.mask_path = values::str(mask_value);
        return _handle_add_prompt_mask(route);
    }
    if (texts.size() >= 2) {
        route.texts = texts;
        return _handle_add_prompt_multi_text(route);
    }

    // One text, or pins, through the predictor.
    Json request = Json::object();
    request["type"] = "add_prompt";
    request["session_id"] = session_id;
    request["frame_index"] = frame_index;
    if (!texts.empty()) request["text"] = texts.front();
    std::size_t sent = 0;
    if (pins) {
        Json labels = point_labels;
        // Labels are used only when there is exactly one for each pin. Otherwise all pins count as
        // positive: three pins with two labels are sent as [1, 1, 1].
        const bool paired = point_labels.is_array() && !point_labels.empty() && points.is_array() &&
                            point_labels.size() == points.size();
        if (!paired) {
            labels = Json::array();
            if (points.is_array())
                for (std::size_t i = 0; i < points.size(); ++i) labels.push_back(1);
        }
        // Pins arrive as fractions of the whole frame and are mapped to the session's window on
        // this frame. The labels go along, since a dropped pin must take its label with it.
        const PinsInWindow carried = _geometry_of(session_id)->_points_to_window(points, labels, frame_index);
        const std::string frame_text = values::str(frame_index);
        if (carried.outside_positive > 0)
            return _respond(req_id, answer(false, {{"error", std::to_string(carried.outside_positive) +
                                                                 " positive pin(s) lie outside the crop window on frame " +
                                                                 frame_text +
                                                                 ". Cropping cannot represent them, and moving them to "
                                                                 "the edge would seed a different object."},
                                                   {"obj_id", obj_value}}));
        if (carried.dropped_negative > 0)
            debug("add_prompt: dropped " + std::to_string(carried.dropped_negative) +
                  " negative pin(s) outside the crop window on frame " + frame_text);
        // Reached, for example, when all the pins were negative and lay outside the window.
        if (carried.points.empty())
            return _respond(req_id, answer(false, {{"error", "no pins left inside the crop window on frame " + frame_text},
                                                   {"obj_id", obj_value}}));
        request["points"] = carried.points;
        request["point_labels"] = carried.labels;
        request["clear_old_points"] = clear_old_points;
        // The count is taken after the mapping, so the log shows the pins really sent, not those
        // asked for.
        sent = carried.points.size();
    }
    if (obj_given) request["obj_id"] = obj_value;
    const bool text_prompt = !texts.empty() && !pins;

    // What was sent, for the debug log.
    debug("add_prompt: frame=" + values::str(frame_index) + " obj_id=" + (obj_given ? values::str(obj_value) : "None") +
          " text=" + (texts.empty() ? std::string("None") : values::repr(texts.front())) +
          " pts=" + std::to_string(sent));
    const segmentation::PredictorResponse result = predictor_of(video_predictor).handle_request(request);
    const PromptOutputs outputs = outputs_of(result);
    // When the caller gave no id, the one the predictor answered with replaces the default 0. This
    // must come before the promotion and the saving, which both look up the mask by this id.
    if (!obj_given && result.data.is_object())
        if (auto it = result.data.find("obj_id"); it != result.data.end() && !it->is_null()) obj_id = values::to_int(*it);

    // A text prompt's answer is promoted to a mask prompt.
    std::optional<std::string> status;
    if (text_prompt) {
        // Pins skip this step. The status is kept because only one of its values turns the answer
        // into a failure.
        status = _promote_text_to_mask(session_id, frame_index, obj_id, outputs);
        debug("add_prompt: text-to-mask promotion: " + *status);
    }
    const auto [written, detected] = _save_obj_mask(outputs, obj_id, output_path, *_geometry_of(session_id));
    // Only a failed registration is refused. After "no_state", "no_mask" or "mask_too_small" the
    // answer is still a success, and its detected field tells whether the object had a mask. For
    // pins the status is unset and compares unequal.
    if (status == "promote_failed")
        return _respond(req_id, answer(false, {{"error", "text-to-mask promotion failed; obj_id has no cond_frame conditioning"},
                                               {"obj_id", obj_id},
                                               {"frame_index", frame_index},
                                               {"promo_status", *status}}));

    // The answer names the frame the predictor answered for.
    Json answered_frame = frame_index;
    if (result.data.is_object())
        if (auto it = result.data.find("frame_index"); it != result.data.end()) answered_frame = *it;
    _respond(req_id, answer(true, {{"frame_index", answered_frame},
                                   {"obj_id", obj_id},
                                   {"mask_path", written ? Json(*output_path) : Json(nullptr)},
                                   {"detected", detected}}));
}

// ---------------------------------------------------------------------------------------
// Mask prompts

void SAM3Server::_handle_add_prompt_mask(const PromptRoute& r) {
    auto refuse = [&](Json data) { _respond(r.req_id, answer(false, std::move(data))); };
    // The mask file must exist and be readable.
    std::error_code ec;
    // With the error code the call does not throw: a path that cannot be examined is answered as
    // one that does not exist.
    if (!fs::exists(r.mask_path, ec))
        return refuse({{"error", "mask_path does not exist: " + r.mask_path}, {"obj_id", r.obj_id}});
    cv::Mat grey;
    // An empty reason after the block means that the image was read and has pixels; the folder
    // check is there to give a clearer message than a failed decode.
    std::string why;
    try {
        if (fs::is_directory(r.mask_path, ec)) {
            why = r.mask_path + " is a folder, not an image";
        } else {
            grey = frame_io::read_cv_image(r.mask_path, cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
            if (grey.empty()) why = "cannot read " + r.mask_path + " as an image";
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) return refuse({{"error", "failed to load mask: " + why}, {"obj_id", r.obj_id}});

    // The mask is brought to the plate (a mask file of another size is resampled, so that
    // the object's mask keeps the frames' size), fitted to the session's window and margin,
    // then made binary.
    const auto geometry = _geometry_of(r.session_id);
    const SessionGeometry& g = *geometry;
    const auto state = _get_inner_inference_state(r.session_id);
    if (state) {
        // A mask already on the plate or on the session's own frames is taken as it is.
        const cv::Size plate = plate_of(g, *state);
        const cv::Size frames(static_cast<int>(state->video_width), static_cast<int>(state->video_height));
        // With a 1920x1080 plate and 640x480 session frames, a 960x540 mask is resampled to
        // 1920x1080 while a 640x480 one is left alone. Nearest-neighbour sampling adds no grey
        // levels that the file did not have. The area test keeps an unknown plate size from
        // reaching the resize.
        if (plate.area() > 0 && grey.size() != plate && grey.size() != frames)
            cv::resize(grey, grey, plate, 0, 0, cv::INTER_NEAREST_EXACT);
    }
    // The window is cut first and the margin is then added around the cut picture; the order
    // cannot be swapped, as the margin belongs to the window and not to the plate.
    const cv::Mat fitted = g._pad_to_margin(g._crop_to_window(grey, r.frame_index));
    cv::Mat norm;
    // Grey values 0 to 255 are scaled to 0 to 1, so the sum below counts a white pixel as 1 and a
    // pixel of 128 as about 0.5. A mask with 63 white pixels and nothing else is refused.
    fitted.convertTo(norm, CV_32F, 1.0 / 255.0);
    const double fg = area_of(norm);
    if (fg < MIN_MASK_AREA)
        return refuse({{"error", "mask is empty / too small (< 64 fg pixels)"}, {"obj_id", r.obj_id}});

    // The mask is registered on the session's inner state, on a frame the session has.
    if (!state) return refuse({{"error", "session state unavailable for mask registration"}, {"obj_id", r.obj_id}});
    // Frames run from 0 to num_frames - 1: in a session of 10 frames, 9 is accepted while 10 and
    // -1 are refused.
    if (const std::int64_t f = r.frame_index.get<std::int64_t>(); f < 0 || f >= state->num_frames)
        return refuse({{"error", fmt::format("frame {} is outside the session's {} frames (0 to {})", f,
                                             state->num_frames, state->num_frames - 1)},
                       {"obj_id", r.obj_id}});
    try {
        register_mask(*predictor_of(video_predictor).model, *state, r.frame_index, r.obj_id, norm);
    } catch (const std::exception& e) {
        // The session's text has not been cleared yet at this point, so after a refusal it is
        // still there.
        debug(std::string("add_prompt[mask]: add_sam2_new_mask failed: ") + e.what() + " (obj_id=" + id_text(r.obj_id) +
              " frame=" + values::str(r.frame_index) + NOT_RETRYING);
        return refuse({{"error", std::string("mask registration failed: ") + e.what()},
                       {"obj_id", r.obj_id},
                       {"hint", REGISTRATION_HINT}});
    }
    // A text prompt on the session would override the mask: it is cleared.
    try {
        // The mask is already registered, so a failure to clear the text is only logged and the
        // answer stays a success.
        clear_text_prompt(*state);
    } catch (const std::exception& e) {
        debug(std::string("add_prompt[mask]: text clear failed: ") + e.what());
    }
    // Pins sent along with a mask have no effect, which is why the handler does not check their
    // coordinates in that case.
    if (values::truthy(r.points))
        debug("add_prompt[mask]: ignoring " + std::to_string(r.points.is_array() ? r.points.size() : 1) +
              " pins \xE2\x80\x94 mask is canonical conditioning (pins absorbed at preview)");
    // The mask file, when asked for, and the answer.
    const bool written = r.output_path && !r.output_path->empty();
    // What is saved is the fitted mask as registered, not a copy of the source file; save_mask
    // takes its margin off.
    if (written) save_mask(norm, *r.output_path, g);
    debug("add_prompt[mask]: obj_id=" + id_text(r.obj_id) + " frame=" + values::str(r.frame_index) +
          " src=" + r.mask_path + " fg=" + std::to_string(static_cast<std::int64_t>(fg)) + "px");
    _respond(r.req_id, answer(true, {{"frame_index", r.frame_index},
                                     {"obj_id", r.obj_id},
                                     {"mask_path", written ? Json(*r.output_path) : Json(nullptr)},
                                     {"detected", true},
                                     {"source", "mask_prompt"}}));
}

// ---------------------------------------------------------------------------------------
// Text prompts

void SAM3Server::_handle_add_prompt_multi_text(const PromptRoute& r) {
    // Each text gets one record, whether it succeeds or not, and a failure moves on to the next
    // text. One grounded text is enough for the prompt to succeed.
    Json per_text = Json::array();
    std::vector<cv::Mat> grounded;
    for (const std::string& text : r.texts) {
        Json request = Json::object();
        request["type"] = "add_prompt";
        request["session_id"] = r.session_id;
        request["frame_index"] = r.frame_index;
        request["text"] = text;
        // All texts are asked under the same object id, since their masks are merged into that one
        // object.
        request["obj_id"] = r.obj_id;
        segmentation::PredictorResponse result;
        try {
            result = predictor_of(video_predictor).handle_request(request);
        } catch (const std::exception& e) {
            debug("add_prompt[multi]: text=" + values::repr(text) + " grounding failed: " + e.what());
            per_text.push_back(Json{{"text", text}, {"ok", false}, {"error", e.what()}});
            continue;
        }
        const PromptOutputs outputs = outputs_of(result);
        // The union is asked for because one phrase can match several things on the frame; without
        // it only the largest would be kept when the id is not among the outputs.
        const std::optional<cv::Mat> mask = _extract_obj_mask_np(outputs, r.obj_id, true);
        if (!mask) {
            const std::optional<cv::Mat> masks = float_masks(outputs);
            per_text.push_back(Json{{"text", text},
                                    {"ok", false},
                                    {"error", "no_mask"},
                                    {"got_obj_ids", id_list(outputs)},
                                    {"got_n_masks", masks ? entries(*masks) : 0}});
            continue;
        }
        const double area = area_of(*mask);
        if (area < MIN_MASK_AREA) {
            per_text.push_back(Json{{"text", text}, {"ok", false}, {"error", "mask_too_small"}, {"area", area}});
            continue;
        }
        // The extracted mask owns its pixels, so it stays valid after this round's outputs are
        // gone.
        grounded.push_back(*mask);
        per_text.push_back(Json{{"text", text}, {"ok", true}, {"area", area}});
    }
    debug("add_prompt[multi]: obj_id=" + id_text(r.obj_id) + " grounded " + std::to_string(grounded.size()) + "/" +
          std::to_string(r.texts.size()) + " texts: " + values::repr(per_text));
    if (grounded.empty()) {
        Json texts = Json::array();
        for (const auto& t : r.texts) texts.push_back(t);
        return _respond(r.req_id, answer(false, {{"error", "no text grounded successfully"},
                                                 {"obj_id", r.obj_id},
                                                 {"texts", std::move(texts)},
                                                 {"per_text", per_text}}));
    }
    cv::Mat merged = grounded.front();
    if (grounded.size() > 1) {
        // Copying a cv::Mat shares its pixels, so without the clone the maximum would be written
        // into the first grounded mask. A single mask is only read and needs no copy.
        merged = grounded.front().clone();
        for (std::size_t i = 1; i < grounded.size(); ++i) cv::max(merged, grounded[i], merged);
    }
    const auto state = _get_inner_inference_state(r.session_id);
    if (!state)
        return _respond(r.req_id,
                        answer(false, {{"error", "session state unavailable for mask registration"}, {"obj_id", r.obj_id}}));
    try {
        // Only the merged mask is registered, once, after all texts have been tried.
        register_mask(*predictor_of(video_predictor).model, *state, r.frame_index, r.obj_id, merged);
    } catch (const std::exception& e) {
        debug(std::string("add_prompt[multi]: add_sam2_new_mask failed: ") + e.what() + " (obj_id=" + id_text(r.obj_id) +
              " frame=" + values::str(r.frame_index) + NOT_RETRYING);
        return _respond(r.req_id, answer(false, {{"error", std::string("mask registration failed: ") + e.what()},
                                                 {"obj_id", r.obj_id},
                                                 {"hint", REGISTRATION_HINT}}));
    }
    try {
        // As in the mask route, the text goes only after the registration has succeeded, and a
        // failure here does not undo the prompt.
        clear_text_prompt(*state);
    } catch (const std::exception& e) {
        debug(std::string("add_prompt[multi]: text clear failed: ") + e.what());
    }
    const bool written = r.output_path && !r.output_path->empty();
    if (written) save_mask(merged, *r.output_path, *_geometry_of(r.session_id));
    // With "cat" grounded and "dog" without a mask, the answer is a success with texts_grounded 1
    // and texts_total 2, and per_text tells which one failed and why.
    std::int64_t ok = 0;
    for (const Json& rec : per_text)
        if (rec["ok"].get<bool>()) ++ok;
    _respond(r.req_id, answer(true, {{"frame_index", r.frame_index},
                                     {"obj_id", r.obj_id},
                                     {"mask_path", written ? Json(*r.output_path) : Json(nullptr)},
                                     {"detected", true},
                                     {"texts_grounded", ok},
                                     {"texts_total", static_cast<std::int64_t>(r.texts.size())},
                                     {"per_text", per_text}}));
}

// Outcomes come back as a status word. All the returns before "promoted" happen ahead of
// clear_text_prompt, so in those cases the text stays the session's prompt. Only the registration
// and the clearing are guarded; an exception from extracting the mask goes on to the caller.
std::string SAM3Server::_promote_text_to_mask(const Json& session_id, const Json& frame_index, std::int64_t obj_id,
                                              const PromptOutputs& outputs) {
    const auto state = _get_inner_inference_state(session_id);
    if (!state) return "no_state";
    const std::optional<cv::Mat> mask = _extract_obj_mask_np(outputs, obj_id);
    if (!mask) return "no_mask";
    // The same limit as for mask files: a detection with an area under 64 is not made the object's
    // prompt.
    if (area_of(*mask) < MIN_MASK_AREA) return "mask_too_small";
    try {
        register_mask(*predictor_of(video_predictor).model, *state, frame_index, obj_id, *mask);
    } catch (const std::exception& e) {
        debug(std::string("_promote_text_to_mask: add_sam2_new_mask failed: ") + e.what() + " (obj_id=" +
              id_text(obj_id) + " frame=" + values::str(frame_index) + NOT_RETRYING);
        // This is the one status that handle_add_prompt answers as an error.
        return "promote_failed";
    }
    try {
        clear_text_prompt(*state);
    } catch (const std::exception& e) {
        debug(std::string("_promote_text_to_mask: text clear failed: ") + e.what());
    }
    return "promoted";
}

}  // namespace tsy::maskserver
