// The segment_frame_interactive command: one frame segmented from a phrase, pins, a search
// rectangle, a prompt mask and, for a correction, the layer's current mask. The frame is
// worked on a crop window around the prompts when they cover a small part of it, with the
// frame margin around it, and its encoding is reused across requests on the same frame.
// Phases that find nothing leave an all-zero mask (sometimes with a notice) and the command
// still answers with success; failures pass to the command loop.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_prompt_plan.h"
#include "cli/maskserver/interactive/detection_rules.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/interactive/image_segmentation.h"
#include "cli/maskserver/interactive/interactive_command.h"
#include "cli/maskserver/interactive/interactive_pieces.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/mask_tensors.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/server.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_mask_refine.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;
namespace fm = frame_margin;
namespace ih = sam3_interactive_head;
namespace seg = segmentation;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a request cannot distort the
// result. Fractions of a millisecond are kept.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The result refers into `params` and is valid as long as that is. A key that is present with the
// value null passes this check.
const Json& required_param(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) throw KeyError(key);
    return *it;
}

// An absent key and an explicit null look the same to the caller.
Json param(const Json& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? Json(nullptr) : *it;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

// The size of the frame from its header alone.
cv::Size frame_size(const fs::path& path) {
    // The size comes without decoding the pixels; on an encoder cache hit the request does not
    // decode the frame at all. Any failure is turned into a ValueError that names the file.
    try {
        return still_reader::size_of(path);
    } catch (const std::exception& e) {
        throw ValueError("cannot open the frame image " + path.string() + ": " + e.what());
    }
}

// A label marks a plus pin when its whole-number value (fraction cut off) is 1.
bool is_plus(double label) { return std::trunc(label) == 1.0; }

// Booleans are tested first because the JSON library does not count them as numbers. A fraction is
// kept here and cut off by is_plus: 1.9 is a plus pin, 0.9 is not.
double label_value(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return static_cast<double>(values::to_int(v));
}

// False for an empty list, so a request without pins has no plus pin.
bool any_plus(const std::vector<double>& labels) {
    for (double l : labels)
        if (is_plus(l)) return true;
    return false;
}

// Null or an empty list means no pins. The number of members is not checked here; the phases that
// use the pins refuse those of the wrong length.
Pins pins_of(const Json& points) {
    Pins out;
    if (!values::truthy(points)) return out;
    if (!points.is_array()) throw TypeError("points must be a list of [x, y] pairs");
    for (const Json& p : points) {
        if (!p.is_array()) throw TypeError("a pin must be a list [x, y]");
        Pin pin;
        for (const Json& v : p) pin.push_back(values::to_float(v));
        out.push_back(std::move(pin));
    }
    return out;
}

// The rectangle when it holds at least four values: its first four, in the order given.
std::optional<Rect4> rect_of(const Json& box) {
    // A rectangle with fewer than four values counts as none instead of an error, while a value
    // that is no list is refused.
    if (!values::truthy(box)) return std::nullopt;
    if (!box.is_array()) throw TypeError("box must be a list [x1, y1, x2, y2]");
    if (box.size() < 4) return std::nullopt;
    Rect4 r;
    for (size_t i = 0; i < 4; ++i) r.push_back(values::to_float(box[i]));
    return r;
}

std::string window_text(const std::array<int, 4>& c) { return fmt::format("({}, {}, {}, {})", c[0], c[1], c[2], c[3]); }

std::string list_text(const std::vector<std::int64_t>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + std::to_string(items[i]);
    return out + "]";
}

// The prompt mask at the frame's size: a mask of another size is brought to it by
// nearest-neighbour sampling, so that the crop window cuts the region the mask covers.
cv::Mat prompt_mask_on_plate(const cv::Mat& read, cv::Size plate) {
    // Nearest-neighbour sampling takes over existing values and invents none between them, so a
    // 0/255 mask stays 0/255. A mask of the right size is returned without copying its pixels.
    if (read.size() == plate) return read;
    cv::Mat scaled;
    cv::resize(read, scaled, plate, 0, 0, cv::INTER_NEAREST);
    return scaled;
}

// The layer's current mask on the plate, 0/255; none when there is no file (the layer has
// no mask on this frame). A file that is there but cannot be read as a mask (garbage bytes,
// a folder) is refused: taken as no mask, it would silently turn the correction into a
// fresh segmentation.
std::optional<cv::Mat> reference_plate(const Json& reference_mask_path, cv::Size plate) {
    if (!values::truthy(reference_mask_path)) return std::nullopt;
    if (!reference_mask_path.is_string()) throw TypeError("reference_mask_path must be a path text");
    const fs::path path = reference_mask_path.get<std::string>();
    std::error_code ec;
    // With the error code this check reports false instead of throwing, so a path that cannot be
    // looked up is treated like a missing file.
    if (!fs::exists(path, ec)) return std::nullopt;
    // The loader gives a truth plane; the rules read the layer's object as values above 127.
    return cv::Mat(sam3_mask_refine::load_base_mask(path, plate, "reference mask") > 0);
}

}  // namespace

// Sorts the request into routes. A phrase with pins sets text_with_pins and leaves interactive
// false. A lone minus pin sets both minus_only and interactive. A lone rectangle sets interactive
// but is no filter, since it is the prompt itself.
InteractiveFlags interactive_flags(bool has_text, const Pins& points, const std::vector<double>& labels,
                                   bool box_counts) {
    InteractiveFlags f;
    const bool pins = !points.empty();
    f.minus_only = !has_text && pins && !any_plus(labels) && !box_counts;
    f.interactive = !has_text && (any_plus(labels) || box_counts || f.minus_only);
    f.text_with_pins = has_text && pins;
    f.has_any_localiser = has_text || pins;
    // The rectangle restricts a search when a phrase or a pin names the object; with neither,
    // there is nothing for it to filter.
    f.box_is_filter = box_counts && f.has_any_localiser;
    return f;
}


namespace {

// One segment_frame_interactive request, from its parameters to its answer: the request's
// values and the state its phases hand each other, one member function per phase.
class InteractiveSegmentCall {
public:
    // Keeps references to the server, the id and the parameters, so all three have to outlive the
    // object. The handler at the end of the file creates it for the length of one run.
    InteractiveSegmentCall(SAM3Server& server, const Json& req_id, const Json& params)
        : server_(server), req_id_(req_id), params_(params) {}
    InteractiveSegmentCall(const InteractiveSegmentCall&) = delete;
    InteractiveSegmentCall& operator=(const InteractiveSegmentCall&) = delete;

    // The order matters, since each phase reads members that earlier ones filled. Flags come from
    // pins, labels and rectangle; the window is planned in plate positions before the prompts are
    // shifted; encoding needs the window and margin. An exception in any phase skips the rest, so
    // no success answer is sent.
    void run() {
        read_request();
        load_model();
        read_frame_and_prompt_mask();
        read_pins_and_levels();
        choose_phases();
        plan_crop_window();
        shift_prompts_into_window();
        encode_frame();
        log_mask_context();
        detect_from_phrase();
        time_box_and_pin_phases();
        answer_with_head();
        keep_the_layers_object();
        save_masks();
        log_timings();
        respond();
    }

private:
    void read_request();
    // The image model resident, and the first progress message.
    void load_model();
    // The plate size, and the prompt mask on the plate when one was given and is there.
    void read_frame_and_prompt_mask();
    // The pins, one label per pin for the crop, the detail level of each pin and of the
    // rectangle.
    void read_pins_and_levels();
    // The phases the prompts call for; a minus-only correction starts from the layer's
    // current mask.
    void choose_phases();
    // The crop window around the prompts and its frame margin; the prompt mask cut to it.
    void plan_crop_window();
    // Pins and rectangle moved from the plate into the padded window.
    void shift_prompts_into_window();
    // The frame's encoding (cached across requests) and the encoder image's geometry.
    void encode_frame();
    void log_mask_context();
    // The phrase's detections above the threshold, after suppression and the rectangle.
    void detect_from_phrase();
    void time_box_and_pin_phases();
    // The interactive head, alone or editing the phrase's detections with the pins.
    void answer_with_head();
    // A correction keeps only the detections that are the layer's own.
    void keep_the_layers_object();
    // The result mask and, when asked, one file per instance.
    void save_masks();
    void log_timings();
    void respond();

    // Brings a mask from the encoded picture back to the plate. It depends on rec_, which is not
    // complete until encode_frame has run.
    HostArray to_plate(const HostArray& mask) const { return rec_._to_plate(mask); }

    SAM3Server& server_;
    const Json& req_id_;
    const Json& params_;

    // The request's values as they arrived. Members without the "value" in their name are the
    // converted forms that the phases work with.
    Json image_path_value_;
    Json output_path_value_;
    Json text_value_;
    Json points_value_;
    Json point_labels_value_;
    Json box_value_;
    Json threshold_;
    bool want_instances_ = false;
    bool correction_ = false;
    Json reference_mask_path_;
    Json mask_path_input_;
    std::string image_path_;
    std::string text_;
    bool has_text_ = false;
    std::string cache_key_;

    Json timings_ = Json::object();
    Clock::time_point t_call_{};
    // The start of the prompt phases, for their common timing.
    Clock::time_point t_prompt_{};

    cv::Size plate_{};
    // The mapping between encoded picture and plate, filled in steps: the plate's size when the
    // frame is read, window and margin when the crop is planned, the encoded sizes after encoding.
    PlateMapping rec_{};
    // The mask the phases build up, with values 0..1. It is plate-sized at first, is cut to the
    // window with the crop, and is padded by the margin before encoding; from then on it has the
    // encoded picture's grid. None means no result so far.
    std::optional<cv::Mat> merged_{};
    // The separate detections behind merged_, on the encoded picture's grid like it. Phases that
    // replace one have to keep the other in step.
    std::vector<Instance> instance_masks_{};
    std::optional<std::string> notice_{};

    // Plate positions until shift_prompts_into_window moves them into the encoded picture.
    Pins points_{};
    bool points_given_ = false;
    // One label per pin, in the pins' order; 1 for all of them when the request gives no usable
    // list.
    std::vector<double> labels_for_crop_{};
    std::string detail_level_;
    std::vector<std::string> point_levels_{};
    std::string box_level_;

    // Moves into the encoded picture together with the pins; search_box_plate_ keeps the rectangle
    // as drawn.
    std::optional<Rect4> box_{};
    bool box_counts_ = false;
    InteractiveFlags flags_{};
    std::optional<Rect4> search_box_plate_{};
    // True for a phrase with a rectangle and neither pins nor a mask: the whole frame is searched
    // and the rectangle then picks among the detections.
    bool detect_on_plate_ = false;

    std::optional<std::array<int, 4>> crop_{};
    fm::Margin margin_{};
    int cx0_ = 0;
    int cy0_ = 0;
    // What is added to a plate position to reach the encoded picture, and subtracted to come back.
    double shift_x_ = 0.0;
    double shift_y_ = 0.0;

    // Shared with the encoder cache, so it can be the very object that an earlier request used.
    std::shared_ptr<segmentation::ImageState> state_{};
    bool has_box_ = false;
    Json instances_ = Json::array();
};

void InteractiveSegmentCall::read_request() {
    image_path_value_ = required_param(params_, "image_path");
    output_path_value_ = required_param(params_, "output_path");
    text_value_ = param(params_, "text");
    points_value_ = param(params_, "points");
    point_labels_value_ = param(params_, "point_labels");
    box_value_ = param(params_, "box");
    threshold_ = params_.contains("threshold") ? params_["threshold"]
                                               : Json(sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD);
    want_instances_ = values::truthy(param(params_, "want_instances"));
    correction_ = values::truthy(param(params_, "correction"));
    reference_mask_path_ = param(params_, "reference_mask_path");
    mask_path_input_ = param(params_, "mask_path");

    image_path_ = text_form(image_path_value_);
    // Null, an empty text and other values that count as false all mean no phrase.
    text_ = values::truthy(text_value_) ? text_form(text_value_) : std::string();
    has_text_ = !text_.empty();
    cache_key_ = "iv:" + image_path_;
}

void InteractiveSegmentCall::load_model() {
    // Starts before the model is loaded, so server_ms includes a first load.
    t_call_ = Clock::now();
    server_._ensure_model("image_text");
    timings_["model_ms"] = ms_since(t_call_);
    server_._respond(req_id_, Json{{"type", "progress"},
                                   {"current", 0},
                                   {"total", 1},
                                   {"message", tsy_text::tr("Interactive segmentation...")}});
}

void InteractiveSegmentCall::read_frame_and_prompt_mask() {
    const auto t = Clock::now();
    plate_ = frame_size(image_path_);
    rec_.plate_w = plate_.width;
    rec_.plate_h = plate_.height;
    // A path without a file behind it counts as no prompt mask. A file that exists but gives no
    // picture is refused instead of being ignored.
    if (values::truthy(mask_path_input_)) {
        const fs::path mpath = text_form(mask_path_input_);
        std::error_code ec;
        if (fs::exists(mpath, ec)) {
            const cv::Mat existing = frame_io::read_cv_image(mpath.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
            if (existing.empty()) throw ValueError("cannot read the prompt mask " + mpath.string());
            cv::Mat f;
            // Scales 0..255 to 0..1, where the later tests use 0.5 as the cut: 128 becomes 0.502
            // and counts as on, 127 becomes 0.498 and does not.
            prompt_mask_on_plate(existing, plate_).convertTo(f, CV_32F, 1.0 / 255.0);
            merged_ = f;
        }
    }
    timings_["decode_ms"] = ms_since(t);
}

void InteractiveSegmentCall::read_pins_and_levels() {
    points_ = pins_of(points_value_);
    points_given_ = !points_.empty();
    // Pins count as plus unless a list of labels of the same length says otherwise. Three pins
    // with two labels are therefore three plus pins; the short list is not applied in part.
    labels_for_crop_.assign(points_.size(), 1.0);
    if (values::truthy(point_labels_value_) && point_labels_value_.is_array() &&
        point_labels_value_.size() == points_.size()) {
        for (size_t i = 0; i < points_.size(); ++i) labels_for_crop_[i] = label_value(point_labels_value_[i]);
    }
    detail_level_ = ih::normalize_detail_level(
        params_.contains("detail_level") ? std::optional<Json>(params_["detail_level"]) : std::nullopt);
    const Json raw_levels = param(params_, "point_levels");
    // Gives every pin a level. A missing, null or empty entry falls back to the request's common
    // level, so the lists of pins and levels have equal length afterwards.
    for (size_t i = 0; i < points_.size(); ++i) {
        if (raw_levels.is_array() && i < raw_levels.size() && values::truthy(raw_levels[i]))
            point_levels_.push_back(ih::normalize_detail_level(raw_levels[i]));
        else
            point_levels_.push_back(detail_level_);
    }
    const Json raw_box_level = param(params_, "box_level");
    box_level_ = values::truthy(raw_box_level) ? ih::normalize_detail_level(raw_box_level) : detail_level_;
}

void InteractiveSegmentCall::choose_phases() {
    box_ = rect_of(box_value_);
    box_counts_ = box_.has_value();
    flags_ = interactive_flags(has_text_, points_, labels_for_crop_, box_counts_);
    // Minus pins need a mask to take something from. Without a prompt mask, a correction starts
    // from the layer's own mask, provided it has at least one pixel on.
    if (flags_.minus_only && !merged_ && correction_) {
        if (auto ref = reference_plate(reference_mask_path_, plate_)) {
            const cv::Mat on = *ref > 127;
            if (cv::countNonZero(on) > 0) {
                cv::Mat f;
                // The comparison above gives 0 or 255, so this scale yields exactly 0.0 or 1.0.
                on.convertTo(f, CV_32F, 1.0 / 255.0);
                merged_ = f;
            }
        }
    }
    // Copied before the shift, because the answer reports the rectangle in plate positions and the
    // head needs it there too.
    search_box_plate_ = box_;
    // Concerns requests with a phrase. Without one, pins and rectangle go to the head together and
    // this notice does not apply.
    if (box_counts_ && !flags_.interactive && _positives_outside_roi(box_, points_, labels_for_crop_)) {
        notice_ = "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied to it.";
        debug("segment_frame_interactive: positive pin outside the rectangle " + values::str(box_value_) +
              "; the rectangle stands as drawn");
    }
    // Needs to be settled before the crop is planned, which leaves the rectangle out when this is
    // set.
    detect_on_plate_ = flags_.box_is_filter && !points_given_ && !merged_;
}

void InteractiveSegmentCall::plan_crop_window() {
    // Stays none when there is no plus pin. Minus pins are left out of the list, so they do not
    // widen the window through it.
    std::optional<Pins> positive_pins;
    for (size_t i = 0; i < points_.size(); ++i)
        if (is_plus(labels_for_crop_[i])) {
            if (!positive_pins) positive_pins = Pins{};
            positive_pins->push_back(points_[i]);
        }
    // For requests answered by the head alone, the window surrounds the prompt mask or the
    // rectangle that grown_box derives from the drawn one and the pins. With neither of them, the
    // plan has no extent and gives no window.
    if (flags_.interactive) {
        std::optional<ih::Box> drawn;
        if (box_) drawn = ih::Box{(*box_)[0], (*box_)[1], (*box_)[2], (*box_)[3]};
        std::vector<ih::Point> pin_points;
        for (const Pin& p : points_) {
            if (p.size() < 2) throw ValueError("a pin must be a pair [x, y]");
            pin_points.push_back({p[0], p[1]});
        }
        std::vector<int> int_labels;
        // Labels are cut to whole numbers in the same way as in is_plus, so both agree on which
        // pins are plus pins.
        for (double l : labels_for_crop_) int_labels.push_back(static_cast<int>(std::trunc(l)));
        const auto grown = ih::grown_box(drawn, pin_points, int_labels).first;
        CropPlanOptions plan;
        plan.mask = merged_;
        if (grown) plan.box = Rect4{(*grown)[0], (*grown)[1], (*grown)[2], (*grown)[3]};
        plan.points = positive_pins;
        // A fixed padding applies on this route; the request's crop_overscan is read on the other
        // one.
        plan.overscan = Json(ih::CROP_PADDING);
        crop_ = ih::widen_to_native(_plan_crop_window(plate_.width, plate_.height, plan), plate_.width, plate_.height);
    } else if (!flags_.text_with_pins) {
        // Reached without pins. A phrase with pins takes neither branch, so crop_ stays none and
        // the whole frame is encoded.
        CropPlanOptions plan;
        plan.mask = merged_;
        // With detect_on_plate_ the rectangle stays out of the plan. As there is no mask either,
        // no window results and detections outside the rectangle can still be found and counted.
        if (!detect_on_plate_) plan.box = box_;
        const Json overscan = param(params_, "crop_overscan");
        if (!overscan.is_null()) plan.overscan = overscan;
        crop_ = _plan_crop_window(plate_.width, plate_.height, plan);
    }
    std::optional<fm::Box> crop_box;
    if (crop_) crop_box = fm::Box{(*crop_)[0], (*crop_)[1], (*crop_)[2], (*crop_)[3]};
    // The margin depends on the window, so it has to be chosen after the window is final.
    margin_ = fm::for_window(crop_box, plate_, fm::normalize(param(params_, "frame_margin")));
    rec_.crop = crop_;
    rec_.margin = margin_;
    cx0_ = crop_ ? (*crop_)[0] : 0;
    cy0_ = crop_ ? (*crop_)[1] : 0;
    if (crop_) {
        debug("[CROP] window=" + window_text(*crop_) + fmt::format(" plate=({}, {})", plate_.width, plate_.height));
        if (merged_) {
            // merged_ is still plate-sized here, so the window's plate positions index it
            // directly. The intersection keeps the cut inside the mask.
            const cv::Rect r = cv::Rect((*crop_)[0], (*crop_)[1], (*crop_)[2] - (*crop_)[0], (*crop_)[3] - (*crop_)[1]) &
                               cv::Rect(0, 0, merged_->cols, merged_->rows);
            merged_ = (*merged_)(r).clone();
        }
    }
}

void InteractiveSegmentCall::shift_prompts_into_window() {
    // A window starting at x = 400 with a left margin of 32 gives a shift of -368. A pin at x =
    // 450 moves to 82: 50 pixels into the window plus the 32 of the margin.
    shift_x_ = margin_.left - cx0_;
    shift_y_ = margin_.top - cy0_;
    // Without a shift the pins are left untouched and their length is not checked here;
    // answer_with_head checks it before it uses them.
    if (shift_x_ != 0 || shift_y_ != 0) {
        for (Pin& p : points_) {
            if (p.size() != 2) throw ValueError("a pin must be a pair [x, y]");
            p = {p[0] + shift_x_, p[1] + shift_y_};
        }
        if (box_)
            *box_ = {(*box_)[0] + shift_x_, (*box_)[1] + shift_y_, (*box_)[2] + shift_x_, (*box_)[3] + shift_y_};
    }
}

void InteractiveSegmentCall::encode_frame() {
    // The picture is padded while it is encoded, so the mask has to get the same margin or its
    // pixels would not line up with the encoding.
    if (margin_ && merged_) merged_ = fm::pad(*merged_, margin_);
    // Set for each request, because the processor keeps the threshold of the one before.
    server_._apply_confidence_threshold(threshold_);
    const auto t = Clock::now();
    // The head's features are requested on exactly the two routes that answer_with_head handles,
    // so a phrase on its own does not need the head.
    state_ = _get_encoder_state(server_, image_path_, cache_key_, margin_, crop_,
                                flags_.interactive || flags_.text_with_pins);
    const bool hit = server_._last_encoder_cache_hit;
    // A state from the cache may still carry the prompts of an earlier request. Without the reset
    // they could affect this answer.
    server_.processor->processor->reset_all_prompts(*state_);
    phase_sync();
    timings_["encoder_ms"] = ms_since(t);
    // Stored as a number like the other timings, so that log_timings can read every entry as one.
    timings_["encoder_hit"] = hit ? 1.0 : 0.0;
    const int win_w = crop_ ? (*crop_)[2] - (*crop_)[0] : plate_.width;
    const int win_h = crop_ ? (*crop_)[3] - (*crop_)[1] : plate_.height;
    const cv::Size padded = margin_.padded_size(win_w, win_h);
    // The state's own size is preferred; the padded size stands in when it reports 0.
    rec_.w = state_->original_width ? static_cast<int>(state_->original_width) : padded.width;
    rec_.h = state_->original_height ? static_cast<int>(state_->original_height) : padded.height;
    // The size without the margin: a window 800 wide with 32 on each side is encoded at 864 and
    // gives 800 here again.
    rec_.out_w = rec_.w - margin_.left - margin_.right;
    rec_.out_h = rec_.h - margin_.top - margin_.bottom;
}

// Does more than log: it also sets has_box_ and starts the clock for prompt_ms. Both are used by
// later phases, so it has to run before detect_from_phrase.
void InteractiveSegmentCall::log_mask_context() {
    const auto t = Clock::now();
    if (merged_) {
        const cv::Mat ctx = *merged_ > 0.5;
        // The lower bound of 1 avoids a division by zero for a mask without pixels.
        const double coverage = static_cast<double>(cv::countNonZero(ctx)) / std::max<double>(1.0, ctx.total());
        const std::string from = values::truthy(mask_path_input_) ? text_form(mask_path_input_)
                                 : reference_mask_path_.is_null() ? std::string("None")
                                                                  : text_form(reference_mask_path_);
        debug(fmt::format("segment_frame_interactive: loaded mask context {}, shape=({}, {}), coverage={:.4f}", from,
                          ctx.rows, ctx.cols, coverage));
    }
    timings_["ctx_ms"] = ms_since(t);
    has_box_ = box_.has_value();
    debug(fmt::format("segment_frame_interactive: text={}, points={}, box={}, mask={}", has_text_ ? text_ : "None",
                      !points_.empty() ? points_.size() : 0, has_box_ ? "yes" : "no", merged_ ? "yes" : "no"));
    t_prompt_ = Clock::now();
}

void InteractiveSegmentCall::detect_from_phrase() {
    const bool text_with_pins = flags_.text_with_pins;
    const auto t_text = Clock::now();
    // The head's own route does not use the phrase. A phrase without pins runs when no mask was
    // given; with pins it runs in any case.
    if (!flags_.interactive && has_text_ && (text_with_pins || !merged_)) {
        const seg::PromptOutput output = server_.processor->processor->set_text_prompt(*state_, text_);
        // With pins, the phrase's detections are the mask to be edited, so a prompt mask read
        // earlier is dropped here.
        if (text_with_pins) merged_.reset();
        if (!output.masks.defined() || !output.scores.defined()) throw KeyError("masks");
        const torch::Tensor masks = output.masks.to(torch::kCPU).to(torch::kFloat).contiguous();
        const torch::Tensor scores = output.scores.to(torch::kCPU).to(torch::kFloat).flatten().contiguous();
        // A tensor without elements counts as no detections, whatever its first axis says.
        const std::int64_t n = masks.numel() == 0 ? 0 : masks.size(0);
        if (n == 0) {
            // With pins, the head gets a blank mask to edit. A phrase alone leaves merged_ as
            // none, for which save_masks writes zeros.
            if (text_with_pins) {
                merged_ = rec_._nothing_matched();
            } else if (detect_on_plate_) {
                merged_ = rec_._nothing_matched();
                notice_ = "Nothing on this frame matched " + values::repr(text_) +
                          ". Try another wording, or lower the threshold.";
            }
        } else {
            // Holds all detections, including those under the threshold, so a position here is the
            // model's own index. `keep` and the instances' indexes rely on that.
            std::vector<cv::Mat> planes;
            for (std::int64_t i = 0; i < n; ++i) planes.push_back(_mask_2d(_as_host_array(masks[i])).values);
            const double thr = values::to_float(threshold_);
            std::vector<int> keep;
            for (std::int64_t i = 0; i < n; ++i)
                if (static_cast<double>(scores[i].item<float>()) >= thr) keep.push_back(static_cast<int>(i));
            const size_t above_threshold = keep.size();
            // Suppression compares detections with each other, so a single one skips it. mask_nms
            // returns positions in the shortened list, which are mapped back: with keep = {1, 4,
            // 6} and the answer {0, 2}, keep becomes {1, 6}.
            if (keep.size() >= 2) {
                std::vector<cv::Mat> kept;
                std::vector<double> kept_scores;
                for (int i : keep) {
                    kept.push_back(planes[i]);
                    kept_scores.push_back(static_cast<double>(scores[i].item<float>()));
                }
                std::vector<int> next;
                for (int p : ih::mask_nms(kept, kept_scores, ih::TEXT_NMS_IOU)) next.push_back(keep.at(p));
                keep = next;
            }
            // The rectangle is applied after suppression, so the notice does not count duplicates
            // as dropped matches. The planes and box_ share the encoded picture's grid at this
            // point.
            if ((detect_on_plate_ || (text_with_pins && has_box_)) && !keep.empty()) {
                const std::vector<int> above = keep;
                std::vector<HostArray> all(planes.begin(), planes.end());
                keep = _detections_inside_roi(all, keep, box_);
                if (!keep.empty() && keep.size() < above.size())
                    notice_ = _rejected_notice(static_cast<std::int64_t>(above.size() - keep.size()),
                                               static_cast<std::int64_t>(above.size()));
                debug(fmt::format("segment_frame_interactive: text detections={} above_threshold={} inside_roi={}", n,
                                  above_threshold, list_text(std::vector<std::int64_t>(keep.begin(), keep.end()))));
            }
            if (!keep.empty()) {
                // The clone is needed because the maximum is written into `uni`. Without it, the
                // first detection's own plane, which also becomes an instance below, would turn
                // into the union.
                cv::Mat uni = planes[keep[0]].clone();
                for (size_t k = 1; k < keep.size(); ++k) uni = cv::max(uni, planes[keep[k]]);
                merged_ = uni;
                for (int i : keep)
                    instance_masks_.push_back({i, static_cast<double>(scores[i].item<float>()), planes[i]});
            } else if (detect_on_plate_) {
                // There were detections, but all fell to the threshold or the rectangle. The
                // notice replaces any earlier one.
                merged_ = rec_._nothing_matched();
                notice_ = detail::NO_MATCH_NOTICE;
            } else if (text_with_pins) {
                merged_ = rec_._nothing_matched();
            }
        }
    }
    phase_sync();
    timings_["text_ms"] = ms_since(t_text);
}

void InteractiveSegmentCall::time_box_and_pin_phases() {
    const auto t_box = Clock::now();
    phase_sync();
    timings_["box_ms"] = ms_since(t_box);
    const auto t_points = Clock::now();
    phase_sync();
    timings_["points_ms"] = ms_since(t_points);
}

void InteractiveSegmentCall::answer_with_head() {
    // A phrase without pins, or a prompt mask on its own, already has its result in merged_.
    if (!flags_.interactive && !flags_.text_with_pins) return;
    const ToPlate to_plate = [this](const HostArray& m) { return this->to_plate(m); };
    // Follows the same rule as the labels for the crop: a list of another length is ignored and
    // the pins count as plus.
    std::vector<double> point_labels(points_.size(), 1.0);
    if (point_labels_value_.is_array() && point_labels_value_.size() == points_.size())
        for (size_t i = 0; i < points_.size(); ++i) point_labels[i] = label_value(point_labels_value_[i]);
    const auto head = head_decoder(_interactive_head(server_));
    HeadFeaturesRef features;
    // The features were put there by _get_encoder_state. If the entry is absent, `features` keeps
    // its empty value.
    if (auto it = state_->entries.find(INTERACTIVE_FEATURES); it != state_->entries.end())
        features = std::any_cast<std::shared_ptr<const ih::HeadFeatures>>(it->second);
    Pins plate_points;
    for (const Pin& p : points_) {
        if (p.size() != 2) throw ValueError("a pin must be a pair [x, y]");
        // Undoes the shift: 82 - (-368) gives 450 again. The head's code thus gets each pin both
        // in the encoded picture and on the plate.
        plate_points.push_back({p[0] - shift_x_, p[1] - shift_y_});
    }
    InteractiveAnswer answer;
    // Without a phrase, the head makes the mask from pins, rectangle and prompt mask. With one, it
    // edits the union of the detections and gets them separately as well.
    if (flags_.interactive) {
        answer = _interactive_answer(head.get(), features, {rec_.w, rec_.h}, points_, point_labels,
                                     has_box_ ? box_ : std::nullopt, merged_, detail_level_, to_plate,
                                     {shift_x_, shift_y_}, plate_points, search_box_plate_, point_levels_, box_level_);
    } else {
        answer = _edit_with_pins(head.get(), features, {rec_.w, rec_.h}, merged_, instance_masks_, points_,
                                 point_labels, detail_level_, to_plate, {shift_x_, shift_y_}, plate_points,
                                 point_levels_);
    }
    // An empty mask becomes none, so save_masks writes a blank plate instead of trying to map a
    // mask without pixels.
    merged_ = answer.mask.empty() ? std::nullopt : std::optional<cv::Mat>(answer.mask);
    // Replaces the phrase's instances with those of the answer, so that they match the new
    // merged_.
    instance_masks_ = std::move(answer.instances);
    // A notice from an earlier phase stands; the head's notice fills in when there is none.
    if (answer.notice && !answer.notice->empty() && (!notice_ || notice_->empty())) notice_ = answer.notice;
}

void InteractiveSegmentCall::keep_the_layers_object() {
    // Applies to corrections that do not say which object is meant. A rectangle or a plus pin has
    // already named it, and without instances there is nothing to choose from.
    if (!correction_ || has_box_ || instance_masks_.empty() || any_plus(labels_for_crop_)) return;
    const std::optional<cv::Mat> reference = reference_plate(reference_mask_path_, plate_);
    std::vector<HostArray> plate_masks;
    // The layer's mask lies on the plate, so the instances are mapped there before the overlap is
    // measured.
    for (const Instance& inst : instance_masks_) plate_masks.push_back(to_plate(HostArray(inst.mask)));
    // `keep` holds positions in instance_masks_, not the model's indexes; the log line translates
    // them.
    const auto [keep, refusal] = _pick_the_layers_object(plate_masks, reference);
    std::vector<std::int64_t> indices, kept_indices;
    for (const Instance& inst : instance_masks_) indices.push_back(inst.index);
    for (int k : keep) kept_indices.push_back(instance_masks_[static_cast<size_t>(k)].index);
    const std::string kept_text = kept_indices.empty()       ? std::string("None")
                                  : kept_indices.size() == 1 ? std::to_string(kept_indices[0])
                                                             : list_text(kept_indices);
    debug(fmt::format("segment_frame_interactive: correction kept {} of {} (reference={})", kept_text,
                      list_text(indices), reference ? "yes" : "no"));
    // Nothing could be tied to the layer. The answer is then a blank mask with the reason as its
    // notice, replacing whatever notice was set before.
    if (keep.empty()) {
        merged_ = rec_._nothing_matched();
        instance_masks_.clear();
        notice_ = refusal;
        return;
    }
    // The layer's own detections stay, together; the others leave the answer.
    std::vector<Instance> kept;
    for (int k : keep) kept.push_back(instance_masks_[static_cast<size_t>(k)]);
    // Cloned for the same reason as in detect_from_phrase: the maximum would otherwise overwrite
    // the first kept instance's mask.
    cv::Mat uni = kept.front().mask.clone();
    for (size_t k = 1; k < kept.size(); ++k) uni = cv::max(uni, kept[k].mask);
    // Rebuilt from the kept instances on the encoded picture's grid. The plate-sized copies served
    // the comparison alone, and save_masks maps this mask itself.
    merged_ = uni;
    instance_masks_ = std::move(kept);
}

void InteractiveSegmentCall::save_masks() {
    // The file is written in any case: without a result it is a blank mask of the plate's size.
    const cv::Mat result = merged_ ? to_plate(HostArray(*merged_)).values : cv::Mat(cv::Mat::zeros(plate_, CV_32F));
    // Covers everything since log_mask_context: the phrase, the head, the choice of the layer's
    // object and the mapping to the plate.
    timings_["prompt_ms"] = ms_since(t_prompt_);

    const auto t = Clock::now();
    const fs::path out_file = text_form(output_path_value_);
    if (out_file.has_parent_path()) (void)tsy::held_folder::HeldFolder::make(out_file.parent_path());
    save_binary_mask(HostArray(result), out_file);
    if (want_instances_) {
        for (const Instance& inst : instance_masks_) {
            // Instance files lie beside the result. For "a.png", the instance with index 3 becomes
            // "a_inst03.png"; an index above 99 simply takes more digits.
            const fs::path inst_path =
                out_file.parent_path() / fmt::format("{}_inst{:02d}.png", out_file.stem().string(), inst.index);
            save_binary_mask(to_plate(HostArray(inst.mask)), inst_path);
            instances_.push_back(Json{{"index", inst.index}, {"score", inst.score}, {"mask_path", inst_path.string()}});
        }
    }
    timings_["save_ms"] = ms_since(t);
    // Taken after the files are written, so it spans loading, encoding, prompting and saving, but
    // not the sending of the answer.
    timings_["server_ms"] = ms_since(t_call_);
}

void InteractiveSegmentCall::log_timings() {
    std::string line = "segment_frame_interactive TIMING";
    for (auto it = timings_.begin(); it != timings_.end(); ++it) {
        // The hit flag is no duration, so it is printed as 0 or 1 instead of with a decimal.
        if (it.key() == "encoder_hit")
            line += fmt::format(" enc_hit={}", static_cast<int>(it.value().get<double>()));
        else
            line += fmt::format(" {}={:.1f}", it.key(), it.value().get<double>());
    }
    debug(line);
}

// Has to be the last phase: it moves instances_ and timings_ into the answer, which leaves nothing
// for log_timings to print afterwards.
void InteractiveSegmentCall::respond() {
    Json data = Json::object();
    data["mask_path"] = output_path_value_;
    data["instances"] = std::move(instances_);
    if (search_box_plate_) {
        // In plate positions, as the user's rectangle came in, not shifted into the window.
        data["search_box"] = *search_box_plate_;
    } else {
        data["search_box"] = nullptr;
    }
    data["notice"] = notice_ ? Json(*notice_) : Json(nullptr);
    // Counts the instances held, so the number is right even when the request did not ask for
    // instance files.
    data["objects"] = static_cast<std::int64_t>(instance_masks_.size());
    data["timings_ms"] = std::move(timings_);
    server_._respond(req_id_, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

}  // namespace

void SAM3Server::handle_segment_frame_interactive(const Json& req_id, const Json& params) {
    // The temporary lives until run() returns, and so do the parameters it refers to. Exceptions
    // pass through to the caller.
    InteractiveSegmentCall(*this, req_id, params).run();
}

}  // namespace tsy::maskserver
