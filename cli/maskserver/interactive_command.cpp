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
#include "backend/base/core/errors.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_prompt_plan.h"
#include "cli/maskserver/detection_rules.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/image_segmentation.h"
#include "cli/maskserver/interactive_command.h"
#include "cli/maskserver/interactive_pieces.h"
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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Only an absent key throws; a key present with a null value passes. The returned reference points
// into params and lives no longer than it does.
const Json& required_param(const Json& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) throw KeyError(key);
    return *it;
}

Json param(const Json& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? Json(nullptr) : *it;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

// The size of a PNG from its header alone; other formats are read whole.
cv::Size frame_size(const fs::path& path) {
    // The probe answers height first while cv::Size takes width first, hence the swap.
    if (auto size = frame_io::probe_image_size(path.string())) return cv::Size(size->second, size->first);
    const cv::Mat img = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    if (img.empty()) throw ValueError("cannot open the frame image " + path.string());
    return img.size();
}

// A label marks a plus pin when its whole-number value (fraction cut off) is 1.
bool is_plus(double label) { return std::trunc(label) == 1.0; }

// Booleans become 1 and 0. A fractional number keeps its fraction here and is_plus cuts it later,
// so 1.7 marks a plus pin and 0.9 does not.
double label_value(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return static_cast<double>(values::to_int(v));
}

bool any_plus(const std::vector<double>& labels) {
    for (double l : labels)
        if (is_plus(l)) return true;
    return false;
}

// Reads each pin at whatever length it has; the pair check comes later, where the coordinates are
// used.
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
    if (!values::truthy(box)) return std::nullopt;
    if (!box.is_array()) throw TypeError("box must be a list [x1, y1, x2, y2]");
    // Too few numbers count as no rectangle rather than as an error, so the request goes on as if
    // none had been drawn.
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
    if (read.size() == plate) return read;
    cv::Mat scaled;
    cv::resize(read, scaled, plate, 0, 0, cv::INTER_NEAREST);
    return scaled;
}

// The layer's current mask on the plate, 0/255; none without a readable regular file.
std::optional<cv::Mat> reference_plate(const Json& reference_mask_path, cv::Size plate) {
    // No path, no regular file and nothing loadable all answer none; only a path that is not text
    // throws.
    if (!values::truthy(reference_mask_path)) return std::nullopt;
    if (!reference_mask_path.is_string()) throw TypeError("reference_mask_path must be a path text");
    const fs::path path = reference_mask_path.get<std::string>();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    // The loader gives a truth plane; the rules read the layer's object as values above 127.
    auto truth = sam3_mask_refine::load_mask_plate(path, plate);
    if (!truth) return std::nullopt;
    // The comparison turns a truth value of 1 into 255, which passes the above-127 test made on it
    // later; a bare 1 would fail it.
    return cv::Mat(*truth > 0);
}

}  // namespace

// Sorts the request into its route. With a phrase, interactive is always false and pins edit what
// the phrase finds; without one, a plus pin, a rectangle or minus pins alone lead to the
// interactive head. Labels {0, 0} with no phrase and no rectangle set minus_only and through it
// interactive; adding a rectangle clears minus_only but keeps interactive.
InteractiveFlags interactive_flags(bool has_text, const Pins& points, const std::vector<double>& labels,
                                   bool box_counts) {
    InteractiveFlags f;
    const bool pins = !points.empty();
    f.minus_only = !has_text && pins && !any_plus(labels) && !box_counts;
    f.interactive = !has_text && (any_plus(labels) || box_counts || f.minus_only);
    f.text_with_pins = has_text && pins;
    f.has_any_localiser = has_text || pins;
    // Pins with a rectangle but no phrase set this too, so it does not by itself mean a phrase
    // search; detect_on_plate in the handler adds that pins are absent.
    f.box_is_filter = box_counts && f.has_any_localiser;
    return f;
}

// Works in two coordinate systems. Requests and results are in frame pixels; between the shift and
// to_plate the pins, rectangle and masks are in pixels of the padded window. rec holds the numbers
// that lead back and is filled in stages: frame size, then crop and margin, then the sizes of the
// encoded image. _nothing_matched and _to_plate are called only after the last stage.
void SAM3Server::handle_segment_frame_interactive(const Json& req_id, const Json& params) {
    const Json image_path_value = required_param(params, "image_path");
    const Json output_path_value = required_param(params, "output_path");
    const Json text_value = param(params, "text");
    const Json points_value = param(params, "points");
    const Json point_labels_value = param(params, "point_labels");
    const Json box_value = param(params, "box");
    const Json threshold = params.contains("threshold") ? params["threshold"] : Json(sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD);
    const bool want_instances = values::truthy(param(params, "want_instances"));
    const bool correction = values::truthy(param(params, "correction"));
    const Json reference_mask_path = param(params, "reference_mask_path");
    const Json mask_path_input = param(params, "mask_path");

    const std::string image_path = text_form(image_path_value);
    const std::string text = values::truthy(text_value) ? text_form(text_value) : std::string();
    const bool has_text = !text.empty();
    const std::string cache_key = "iv:" + image_path;

    Json timings = Json::object();
    const auto t_call = Clock::now();
    _ensure_model("image_text");
    timings["model_ms"] = ms_since(t_call);
    _respond(req_id, Json{{"type", "progress"},
                          {"current", 0},
                          {"total", 1},
                          {"message", tsy_text::tr("Interactive segmentation...")}});

    // ---- the frame and the prompt mask
    auto t = Clock::now();
    const cv::Size plate = frame_size(image_path);
    PlateMapping rec;
    rec.plate_w = plate.width;
    rec.plate_h = plate.height;
    std::optional<cv::Mat> merged;
    std::vector<Instance> instance_masks;
    std::optional<std::string> notice;
    if (values::truthy(mask_path_input)) {
        const fs::path mpath = text_form(mask_path_input);
        std::error_code ec;
        // A path with no file behind it is passed over as if no mask had been sent; a file that
        // exists but does not decode is an error.
        if (fs::exists(mpath, ec)) {
            const cv::Mat existing = cv::imread(mpath.string(), cv::IMREAD_GRAYSCALE);
            if (existing.empty()) throw ValueError("cannot read the prompt mask " + mpath.string());
            cv::Mat f;
            // Grey 0 to 255 becomes 0 to 1, the scale of the 0.5 test behind the coverage figure:
            // grey 128 gives 0.502 and counts as covered, 127 gives 0.498 and does not.
            prompt_mask_on_plate(existing, plate).convertTo(f, CV_32F, 1.0 / 255.0);
            merged = f;
        }
    }
    timings["decode_ms"] = ms_since(t);

    // ---- pins, labels and detail levels
    Pins points = pins_of(points_value);
    const bool points_given = !points.empty();
    // Pins without usable labels are plus pins. A label list whose length differs from the pin
    // list is dropped as a whole, so three pins with two labels are three plus pins.
    std::vector<double> labels_for_crop(points.size(), 1.0);
    if (values::truthy(point_labels_value) && point_labels_value.is_array() && point_labels_value.size() == points.size()) {
        for (size_t i = 0; i < points.size(); ++i) labels_for_crop[i] = label_value(point_labels_value[i]);
    }
    const std::string detail_level =
        ih::normalize_detail_level(params.contains("detail_level") ? std::optional<Json>(params["detail_level"]) : std::nullopt);
    std::vector<std::string> point_levels;
    const Json raw_levels = param(params, "point_levels");
    for (size_t i = 0; i < points.size(); ++i) {
        // A short list is fine: pins beyond its end, or with a falsy entry, take the level of the
        // whole request, so there is one level per pin.
        if (raw_levels.is_array() && i < raw_levels.size() && values::truthy(raw_levels[i]))
            point_levels.push_back(ih::normalize_detail_level(raw_levels[i]));
        else
            point_levels.push_back(detail_level);
    }
    const Json raw_box_level = param(params, "box_level");
    const std::string box_level = values::truthy(raw_box_level) ? ih::normalize_detail_level(raw_box_level) : detail_level;

    // ---- the flags
    std::optional<Rect4> box = rect_of(box_value);
    const bool box_counts = box.has_value();
    const InteractiveFlags flags = interactive_flags(has_text, points, labels_for_crop, box_counts);
    const bool minus_only = flags.minus_only;
    // Minus pins alone name only what to take away, so in a correction the layer's current mask
    // becomes the prompt mask. A mask already read from mask_path goes first.
    if (minus_only && !merged && correction) {
        if (auto ref = reference_plate(reference_mask_path, plate)) {
            const cv::Mat on = *ref > 127;
            // An all-zero layer mask is left out, so merged stays unset and the later steps see no
            // prompt mask instead of an empty one.
            if (cv::countNonZero(on) > 0) {
                cv::Mat f;
                on.convertTo(f, CV_32F, 1.0 / 255.0);
                merged = f;
            }
        }
    }
    const bool interactive = flags.interactive;
    const bool text_with_pins = flags.text_with_pins;
    // Copied before box is moved into window coordinates below; the head call and the response
    // take the rectangle as it was drawn on the frame.
    const std::optional<Rect4> search_box_plate = box;
    if (box_counts && !interactive && _positives_outside_roi(box, points, labels_for_crop)) {
        notice = "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied to it.";
        debug("segment_frame_interactive: positive pin outside the rectangle " + values::str(box_value) +
              "; the rectangle stands as drawn");
    }
    // True for a phrase with a rectangle and neither pins nor a prompt mask. The rectangle is then
    // kept out of the crop plan and applied to the finished detections instead.
    const bool detect_on_plate = flags.box_is_filter && !points_given && !merged;

    // ---- the crop window
    std::optional<Pins> positive_pins;
    // Only plus pins go to the crop plan as points. With none the optional stays unset rather than
    // holding an empty list.
    for (size_t i = 0; i < points.size(); ++i)
        if (is_plus(labels_for_crop[i])) {
            if (!positive_pins) positive_pins = Pins{};
            positive_pins->push_back(points[i]);
        }
    std::optional<std::array<int, 4>> crop;
    if (interactive) {
        std::optional<ih::Box> drawn;
        if (box) drawn = ih::Box{(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
        std::vector<ih::Point> pin_points;
        for (const Pin& p : points) {
            if (p.size() < 2) throw ValueError("a pin must be a pair [x, y]");
            pin_points.push_back({p[0], p[1]});
        }
        std::vector<int> int_labels;
        for (double l : labels_for_crop) int_labels.push_back(static_cast<int>(std::trunc(l)));
        const auto grown = ih::grown_box(drawn, pin_points, int_labels).first;
        CropPlanOptions plan;
        plan.mask = merged;
        if (grown) plan.box = Rect4{(*grown)[0], (*grown)[1], (*grown)[2], (*grown)[3]};
        plan.points = positive_pins;
        plan.overscan = Json(ih::CROP_PADDING);
        crop = ih::widen_to_native(_plan_crop_window(plate.width, plate.height, plan), plate.width, plate.height);
    } else if (!text_with_pins) {
        CropPlanOptions plan;
        plan.mask = merged;
        if (!detect_on_plate) plan.box = box;
        const Json overscan = param(params, "crop_overscan");
        if (!overscan.is_null()) plan.overscan = overscan;
        crop = _plan_crop_window(plate.width, plate.height, plan);
    }
    std::optional<fm::Box> crop_box;
    if (crop) crop_box = fm::Box{(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]};
    const fm::Margin margin = fm::for_window(crop_box, plate, fm::normalize(param(params, "frame_margin")));
    rec.crop = crop;
    rec.margin = margin;
    const int cx0 = crop ? (*crop)[0] : 0;
    const int cy0 = crop ? (*crop)[1] : 0;
    if (crop) {
        debug("[CROP] window=" + window_text(*crop) + fmt::format(" plate=({}, {})", plate.width, plate.height));
        if (merged) {
            // The window is stored as two corners, so its width is x1 - x0. The intersection with
            // the mask's own bounds is needed because OpenCV throws on a region outside the
            // matrix.
            const cv::Rect r = cv::Rect((*crop)[0], (*crop)[1], (*crop)[2] - (*crop)[0], (*crop)[3] - (*crop)[1]) &
                               cv::Rect(0, 0, merged->cols, merged->rows);
            merged = (*merged)(r).clone();
        }
    }
    // A window position is the frame position minus the crop corner plus the margin. With a crop
    // starting at x 400 and a left margin of 16, shift_x is -384, so a pin at 500 lands on 116.
    const double shift_x = margin.left - cx0;
    const double shift_y = margin.top - cy0;
    const bool shifted = shift_x != 0 || shift_y != 0;
    if (shifted) {
        for (Pin& p : points) {
            if (p.size() != 2) throw ValueError("a pin must be a pair [x, y]");
            p = {p[0] + shift_x, p[1] + shift_y};
        }
        if (box) *box = {(*box)[0] + shift_x, (*box)[1] + shift_y, (*box)[2] + shift_x, (*box)[3] + shift_y};
    }

    // ---- encoding and the mask context
    if (margin && merged) merged = fm::pad(*merged, margin);
    _apply_confidence_threshold(threshold);
    t = Clock::now();
    // The last argument repeats the condition that guards the interactive head below. The head
    // takes its features from this state, so the two conditions have to change together.
    auto state = _get_encoder_state(*this, image_path, cache_key, margin, crop, interactive || text_with_pins);
    const bool hit = _last_encoder_cache_hit;
    // A reused state can still carry the prompts of an earlier request; without the reset they
    // would act on this one.
    processor->processor->reset_all_prompts(*state);
    phase_sync();
    timings["encoder_ms"] = ms_since(t);
    timings["encoder_hit"] = hit ? 1.0 : 0.0;
    const int win_w = crop ? (*crop)[2] - (*crop)[0] : plate.width;
    const int win_h = crop ? (*crop)[3] - (*crop)[1] : plate.height;
    const cv::Size padded = margin.padded_size(win_w, win_h);
    // The size reported by the state takes precedence, and the padded window fills in where it
    // reports 0. A window 1000 wide with margins of 16 on both sides gives w 1032 and out_w 1000.
    rec.w = state->original_width ? static_cast<int>(state->original_width) : padded.width;
    rec.h = state->original_height ? static_cast<int>(state->original_height) : padded.height;
    rec.out_w = rec.w - margin.left - margin.right;
    rec.out_h = rec.h - margin.top - margin.bottom;
    t = Clock::now();
    if (merged) {
        const cv::Mat ctx = *merged > 0.5;
        const double coverage = static_cast<double>(cv::countNonZero(ctx)) / std::max<double>(1.0, ctx.total());
        const std::string from = values::truthy(mask_path_input) ? text_form(mask_path_input)
                                 : reference_mask_path.is_null() ? std::string("None")
                                                                 : text_form(reference_mask_path);
        debug(fmt::format("segment_frame_interactive: loaded mask context {}, shape=({}, {}), coverage={:.4f}", from,
                          ctx.rows, ctx.cols, coverage));
    }
    timings["ctx_ms"] = ms_since(t);
    const bool has_points = !points.empty();
    const bool has_box = box.has_value();
    debug(fmt::format("segment_frame_interactive: text={}, points={}, box={}, mask={}", has_text ? text : "None",
                      has_points ? points.size() : 0, has_box ? "yes" : "no", merged ? "yes" : "no"));
    t = Clock::now();

    // ---- the phrase
    const auto t_text = Clock::now();
    // A phrase with a prompt mask but no pins skips the detector, and the mask goes on to the
    // result as it stands. With pins the phrase always runs and the detections take the mask's
    // place.
    if (!interactive && has_text && (text_with_pins || !merged)) {
        const seg::PromptOutput output = processor->processor->set_text_prompt(*state, text);
        if (text_with_pins) merged.reset();
        if (!output.masks.defined() || !output.scores.defined()) throw KeyError("masks");
        const torch::Tensor masks = output.masks.to(torch::kCPU).to(torch::kFloat).contiguous();
        const torch::Tensor scores = output.scores.to(torch::kCPU).to(torch::kFloat).flatten().contiguous();
        const std::int64_t n = masks.numel() == 0 ? 0 : masks.size(0);
        if (n == 0) {
            // A bare phrase, with neither pins nor a rectangle, falls through both cases: merged
            // stays unset, the result becomes zeros at the end, and no notice is sent.
            if (text_with_pins) {
                merged = rec._nothing_matched();
            } else if (detect_on_plate) {
                merged = rec._nothing_matched();
                notice = "Nothing on this frame matched " + values::repr(text) +
                         ". Try another wording, or lower the threshold.";
            }
        } else {
            std::vector<cv::Mat> planes;
            for (std::int64_t i = 0; i < n; ++i) planes.push_back(_mask_2d(_as_host_array(masks[i])).values);
            const double thr = values::to_float(threshold);
            std::vector<int> keep;
            // A score equal to the threshold is kept. From here to the instance list, keep holds
            // detection numbers.
            for (std::int64_t i = 0; i < n; ++i)
                if (static_cast<double>(scores[i].item<float>()) >= thr) keep.push_back(static_cast<int>(i));
            const size_t above_threshold = keep.size();
            if (keep.size() >= 2) {
                std::vector<cv::Mat> kept;
                std::vector<double> kept_scores;
                for (int i : keep) {
                    kept.push_back(planes[i]);
                    kept_scores.push_back(static_cast<double>(scores[i].item<float>()));
                }
                std::vector<int> next;
                // mask_nms answers with positions in kept, so they are mapped back to detection
                // numbers: with keep {0, 3, 5}, positions 0 and 2 become 0 and 5.
                for (int p : ih::mask_nms(kept, kept_scores, ih::TEXT_NMS_IOU)) next.push_back(keep.at(p));
                keep = next;
            }
            if ((detect_on_plate || (text_with_pins && has_box)) && !keep.empty()) {
                const std::vector<int> above = keep;
                std::vector<HostArray> all(planes.begin(), planes.end());
                keep = _detections_inside_roi(all, keep, box);
                // This notice is for a partial loss only. When the rectangle turns every detection
                // away, the branches for an empty keep decide what is said.
                if (!keep.empty() && keep.size() < above.size())
                    notice = _rejected_notice(static_cast<std::int64_t>(above.size() - keep.size()),
                                              static_cast<std::int64_t>(above.size()));
                debug(fmt::format("segment_frame_interactive: text detections={} above_threshold={} inside_roi={}", n,
                                  above_threshold, list_text(std::vector<std::int64_t>(keep.begin(), keep.end()))));
            }
            if (!keep.empty()) {
                // The clone matters: the first plane also goes into instance_masks, and building
                // the union in it would give that instance the outline of all of them.
                cv::Mat uni = planes[keep[0]].clone();
                for (size_t k = 1; k < keep.size(); ++k) uni = cv::max(uni, planes[keep[k]]);
                merged = uni;
                // An instance keeps its detection number as index, so the numbers may have gaps.
                // Its mask shares pixels with planes.
                for (int i : keep)
                    instance_masks.push_back({i, static_cast<double>(scores[i].item<float>()), planes[i]});
            } else if (detect_on_plate) {
                merged = rec._nothing_matched();
                notice = detail::NO_MATCH_NOTICE;
            } else if (text_with_pins) {
                merged = rec._nothing_matched();
            }
        }
    }
    phase_sync();
    timings["text_ms"] = ms_since(t_text);
    const auto t_box = Clock::now();
    phase_sync();
    timings["box_ms"] = ms_since(t_box);
    const auto t_points = Clock::now();
    phase_sync();
    timings["points_ms"] = ms_since(t_points);

    // ---- the interactive head
    const ToPlate to_plate = [&rec](const HostArray& m) { return rec._to_plate(m); };
    auto plate_mat = [&](const cv::Mat& m) { return to_plate(HostArray(m)).values; };
    if (interactive || text_with_pins) {
        std::vector<double> point_labels(points.size(), 1.0);
        if (point_labels_value.is_array() && point_labels_value.size() == points.size())
            for (size_t i = 0; i < points.size(); ++i) point_labels[i] = label_value(point_labels_value[i]);
        const auto head = head_decoder(_interactive_head(*this));
        HeadFeaturesRef features;
        if (auto it = state->entries.find(INTERACTIVE_FEATURES); it != state->entries.end())
            features = std::any_cast<std::shared_ptr<const ih::HeadFeatures>>(it->second);
        Pins plate_points;
        for (const Pin& p : points) {
            // Checked again because the earlier check runs only when there is a shift.
            if (p.size() != 2) throw ValueError("a pin must be a pair [x, y]");
            // Undoes the shift: window position 116 with shift_x -384 is 500 on the frame again.
            // The head calls receive both sets.
            plate_points.push_back({p[0] - shift_x, p[1] - shift_y});
        }
        InteractiveAnswer answer;
        // The two routes exclude each other, as interactive requires that there is no phrase. The
        // second starts from the phrase's instances and their union, already in merged.
        if (interactive) {
            answer = _interactive_answer(head.get(), features, {rec.w, rec.h}, points, point_labels,
                                         has_box ? box : std::nullopt, merged, detail_level, to_plate,
                                         {shift_x, shift_y}, plate_points, search_box_plate, point_levels, box_level);
        } else {
            answer = _edit_with_pins(head.get(), features, {rec.w, rec.h}, merged, instance_masks, points,
                                     point_labels, detail_level, to_plate, {shift_x, shift_y}, plate_points,
                                     point_levels);
        }
        // An empty answer unsets merged, which ends as an all-zero result. The head's instances
        // replace those of the phrase.
        merged = answer.mask.empty() ? std::nullopt : std::optional<cv::Mat>(answer.mask);
        instance_masks = std::move(answer.instances);
        if (answer.notice && !answer.notice->empty() && (!notice || notice->empty())) notice = answer.notice;
    }

    // ---- the correction against the layer's object
    if (correction && !has_box && !instance_masks.empty() && !any_plus(labels_for_crop)) {
        const std::optional<cv::Mat> reference = reference_plate(reference_mask_path, plate);
        std::vector<HostArray> plate_masks;
        for (const Instance& inst : instance_masks) plate_masks.push_back(to_plate(HostArray(inst.mask)));
        const auto [keep, refusal] = _pick_the_layers_object(plate_masks, reference);
        std::vector<std::int64_t> indices;
        for (const Instance& inst : instance_masks) indices.push_back(inst.index);
        debug(fmt::format("segment_frame_interactive: correction kept {} of {} (reference={})",
                          keep ? std::to_string(instance_masks[*keep].index) : std::string("None"), list_text(indices),
                          reference ? "yes" : "no"));
        // keep is a position in instance_masks, not a detection number. Without one the refusal
        // replaces any earlier notice.
        if (!keep) {
            merged = rec._nothing_matched();
            instance_masks.clear();
            notice = refusal;
        } else {
            Instance kept = instance_masks[*keep];
            merged = kept.mask;
            instance_masks = {kept};
        }
    }
    // The one place where an unset merged becomes an all-zero plane of the frame's size; a set one
    // is taken from the window back to the frame.
    const cv::Mat result = merged ? plate_mat(*merged) : cv::Mat(cv::Mat::zeros(plate, CV_32F));
    timings["prompt_ms"] = ms_since(t);

    // ---- the result mask and the instance files
    t = Clock::now();
    const fs::path out_file = text_form(output_path_value);
    if (out_file.has_parent_path()) fs::create_directories(out_file.parent_path());
    save_binary_mask(HostArray(result), out_file);
    Json instances = Json::array();
    if (want_instances) {
        for (const Instance& inst : instance_masks) {
            // Index 3 beside mask.png becomes mask_inst03.png. The extension is PNG even when the
            // main mask has another.
            const fs::path inst_path =
                out_file.parent_path() / fmt::format("{}_inst{:02d}.png", out_file.stem().string(), inst.index);
            save_binary_mask(to_plate(HostArray(inst.mask)), inst_path);
            instances.push_back(Json{{"index", inst.index}, {"score", inst.score}, {"mask_path", inst_path.string()}});
        }
    }
    timings["save_ms"] = ms_since(t);
    timings["server_ms"] = ms_since(t_call);

    std::string line = "segment_frame_interactive TIMING";
    for (auto it = timings.begin(); it != timings.end(); ++it) {
        if (it.key() == "encoder_hit")
            line += fmt::format(" enc_hit={}", static_cast<int>(it.value().get<double>()));
        else
            line += fmt::format(" {}={:.1f}", it.key(), it.value().get<double>());
    }
    debug(line);

    Json data = Json::object();
    data["mask_path"] = output_path_value;
    data["instances"] = std::move(instances);
    if (search_box_plate) {
        data["search_box"] = *search_box_plate;
    } else {
        data["search_box"] = nullptr;
    }
    data["notice"] = notice ? Json(*notice) : Json(nullptr);
    // Counts the objects even when want_instances is off and the instances list is empty.
    data["objects"] = static_cast<std::int64_t>(instance_masks.size());
    data["timings_ms"] = std::move(timings);
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

}  // namespace tsy::maskserver
