/*
 * Turns pins, a rectangle and an earlier mask into one float mask of zeros and ones, with its
 * instances and an optional notice. _interactive_answer groups the plus pins and the rectangle by
 * Detail Level, runs _interactive_piece for each level and unites the results. _interactive_piece
 * decodes in the coordinates of the image the head saw, then picks and cleans a candidate in plate
 * coordinates, which it reaches through to_plate and shift. _edit_with_pins instead starts from a
 * phrase's mask and lets sam3_mask_refine::edit_mask call back into the head, staying in the
 * head's coordinates throughout. Between steps masks are mostly 8-bit truth (0 or 1), and they
 * become CV_32F when answered.
 */
#include "cli/maskserver/interactive/interactive_pieces.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_detail_level.h"
#include "cli/maskserver/diagnostics.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_mask_refine.h"

namespace tsy::maskserver {

namespace ihead = sam3_interactive_head;

namespace {

// ---- small readers ----------------------------------------------------------------------

long long label_of(double label) {
    // NaN and Infinity have no whole-number value, so they are refused before the conversion
    // below.
    if (!std::isfinite(label)) throw ValueError("a pin label must be a finite number");
    // Truncation goes towards zero: 1.9 gives 1 and is a plus pin, while 0.9 and -0.5 both give 0
    // and are minus pins.
    return static_cast<long long>(std::trunc(label));
}

bool is_plus(double label) { return label_of(label) == 1; }

std::vector<int> int_labels(const std::vector<double>& labels) {
    std::vector<int> out;
    out.reserve(labels.size());
    // The clamp comes before the narrowing to int, which could otherwise wrap a large label into a
    // plus: 4294967297 would become 1, but is held at 1000000 and stays a minus.
    for (double l : labels) out.push_back(static_cast<int>(std::clamp<long long>(label_of(l), -1000000, 1000000)));
    return out;
}

// Coordinates rounded to pixels must be finite: NaN or Infinity names no pixel.
void require_finite_pins(const Pins& pins) {
    for (const auto& p : pins)
        for (double v : p)
            if (!std::isfinite(v)) throw ValueError("a pin's coordinates must be finite numbers");
}

ihead::Point point_of(const Pin& p) {
    if (p.size() != 2) {
        throw ValueError("a pin must be a pair of two numbers, not " + std::to_string(p.size()));
    }
    return {p[0], p[1]};
}

std::vector<ihead::Point> points_of(const Pins& pins) {
    std::vector<ihead::Point> out;
    out.reserve(pins.size());
    for (const auto& p : pins) out.push_back(point_of(p));
    return out;
}

Pins pins_of(const std::vector<ihead::Point>& points) {
    Pins out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back({p[0], p[1]});
    return out;
}

// A rectangle with fewer than four values counts as none, and values after the fourth are ignored.
std::optional<ihead::Box> box_of(const std::optional<Rect4>& r) {
    if (!r || r->size() < 4) return std::nullopt;
    return ihead::Box{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
}

// Gives 0 or 1 per pixel, since cv::compare writes 255 for true and the division brings that down
// to 1. The comparison is strict, so a pixel equal to the threshold is off. Callers cut the head's
// raw masks at 0 and masks of zeros and ones at 0.5.
cv::Mat truth_above(const cv::Mat& m, double above) {
    cv::Mat on;
    cv::compare(m, cv::Scalar(above), on, cv::CMP_GT);
    return on / 255;
}

cv::Mat as_float(const cv::Mat& truth) {
    cv::Mat f;
    truth.convertTo(f, CV_32F);
    return f;
}

// Halves go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4. _edit_with_pins uses the
// result as a map key, so storing and looking up a pin must both go through here.
std::pair<long long, long long> rounded(const Pin& p) {
    const auto pt = point_of(p);
    // Held within +-1e18 before the conversion, which a value beyond every integer would wrap.
    auto whole = [](double v) { return static_cast<long long>(std::clamp(values::round_half_even(v), -1e18, 1e18)); };
    return {whole(pt[0]), whole(pt[1])};
}

// A minus pin that leaves most of the piece of the mask under it (more than 60 %) changed
// almost nothing of what it points at, and the answer says so; that is where the pin's
// region follows an edge of the picture across the piece and the rest of it stays.
std::optional<std::string> minus_left_most_notice(const cv::Mat& start, const cv::Mat& edited, const Pins& points,
                                                  const std::vector<int>& labels) {
    // Pieces are 8-connected, so areas that touch only at a corner count as one piece. Label 0 is
    // the background.
    cv::Mat pieces;
    cv::connectedComponents(start, pieces, 8, CV_32S);
    for (size_t i = 0; i < points.size() && i < labels.size(); ++i) {
        if (labels[i] == 1) continue;
        const auto [x, y] = rounded(points[i]);
        // A pin off the mask has no piece to judge. The check also bounds x and y before they are
        // narrowed to int for the lookup.
        if (x < 0 || y < 0 || x >= start.cols || y >= start.rows) continue;
        const int label = pieces.at<int>(static_cast<int>(y), static_cast<int>(x));
        if (label == 0) continue;
        const cv::Mat piece = pieces == label;
        const int left = cv::countNonZero(piece & (edited > 0));
        // The 60 % test in whole numbers: of a 200 px piece, 120 px left gives 1200 > 1200 and no
        // notice, while 121 px left gives 1210 > 1200 and the notice. The first pin that meets it
        // ends the search.
        if (10 * left > 6 * cv::countNonZero(piece)) return MINUS_LEFT_MOST_NOTICE;
    }
    return std::nullopt;
}

std::string number_list(const std::vector<int>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

std::string score_list(const std::vector<double>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + values::str(Json(values::round_to(v[i], 2)));
    return out + "]";
}

std::string flag_list(const std::vector<bool>& v) {
    std::string out = "[";
    // The separator is wrapped in std::string because both conditionals yield character pointers,
    // which cannot be added to each other.
    for (size_t i = 0; i < v.size(); ++i) out += std::string(i ? ", " : "") + (v[i] ? "True" : "False");
    return out + "]";
}

std::string box_text(const std::optional<ihead::Box>& b) {
    if (!b) return "None";
    Json list = Json::array();
    for (double v : *b) list.push_back(v);
    return values::str(list);
}

// Detail Levels sort by their place among the levels; others after them, by text.
bool level_before(const std::string& a, const std::string& b) {
    auto place = [](const std::string& l) {
        const auto& levels = sam3_detail_level::LEVELS;
        auto it = std::find(levels.begin(), levels.end(), l);
        return static_cast<size_t>(it - levels.begin());
    };
    // A level that is not in LEVELS gets the place one past the last, so unknown levels tie here
    // and the text decides between them. That keeps the order strict, as std::sort requires.
    const size_t pa = place(a), pb = place(b);
    if (pa != pb) return pa < pb;
    return a < b;
}

// The engine's head behind the pieces' interface.
class EngineHeadDecoder : public InteractiveDecoder {
public:
    explicit EngineHeadDecoder(std::shared_ptr<ihead::InteractiveHead> head) : head_(std::move(head)) {}
    Candidates decode(const HeadFeaturesRef& features, std::pair<int, int> size, const Pins& points,
                      const std::vector<int>& labels, const std::optional<Rect4>& box,
                      const std::optional<cv::Mat>& prior) const override {
        // Without a prior the tensor stays undefined, and that is what the head receives in place
        // of an earlier mask.
        torch::Tensor prior_t;
        if (prior) prior_t = segmentation::tensor_from_mat(as_float_any(*prior));
        // The cast is not checked at run time, so the features passed in must really be
        // ihead::HeadFeatures.
        const auto out = head_->decode(std::static_pointer_cast<const ihead::HeadFeatures>(features), size,
                                       points_of(points), labels, box_of(box), prior_t);
        Candidates c;
        for (int64_t i = 0; i < out.masks.size(0); ++i) {
            // The clone gives the candidate pixels of its own, which outlive the tensors in out.
            // Masks and iou are filled together, so one index addresses both.
            c.masks.push_back(segmentation::mat_from_tensor(out.masks[i]).clone());
            c.iou.push_back(out.iou[i].item<double>());
        }
        return c;
    }

private:
    static cv::Mat as_float_any(const cv::Mat& m) {
        cv::Mat f;
        m.convertTo(f, CV_32F);
        return f;
    }
    std::shared_ptr<ihead::InteractiveHead> head_;
};

}  // namespace

// A null head gives a null decoder rather than a wrapper around nothing, because the pieces test
// the decoder pointer itself before they throw HEAD_MISSING_TEXT.
std::shared_ptr<InteractiveDecoder> head_decoder(std::shared_ptr<ihead::InteractiveHead> head) {
    if (!head) return nullptr;
    return std::make_shared<EngineHeadDecoder>(std::move(head));
}

// ---- plate mapping ------------------------------------------------------------------------

PlateMapping PlateMapping::make(int plate_w, int plate_h, const std::optional<std::array<int, 4>>& crop,
                                const frame_margin::Margin& margin) {
    PlateMapping m;
    m.plate_w = plate_w;
    m.plate_h = plate_h;
    m.crop = crop;
    m.margin = margin;
    // The crop holds left, top, right and bottom, with right and bottom exclusive: {100, 50, 740,
    // 530} is a window of 640 by 480.
    const int ww = crop ? (*crop)[2] - (*crop)[0] : plate_w;
    const int wh = crop ? (*crop)[3] - (*crop)[1] : plate_h;
    const cv::Size padded = margin.padded_size(ww, wh);
    m.w = padded.width;
    m.h = padded.height;
    // The size left once the margin is cut from the padded window. _to_plate compares a mask with
    // it to decide whether the mask can be placed on the plate.
    m.out_w = m.w - margin.left - margin.right;
    m.out_h = m.h - margin.top - margin.bottom;
    return m;
}

// Works in two steps, each chosen by the mask's shape as rows and columns: a mask of the padded
// size loses its margin, then a mask of the window's size is pasted into a plate of zeros at the
// crop's corner. A mask of another shape passes through unchanged.
HostArray PlateMapping::_to_plate(const HostArray& mask) const {
    HostArray current = mask;
    if (margin && current.shape() == std::vector<int>{h, w}) {
        current.values = frame_margin::cut(current.values, margin).clone();
    }
    if (!crop || current.shape() != std::vector<int>{out_h, out_w} || (out_h == plate_h && out_w == plate_w)) {
        return current;
    }
    HostArray placed;
    placed.boolean = current.boolean;
    placed.values = cv::Mat::zeros(plate_h, plate_w, current.values.type());
    // The crop must lie inside the plate, or OpenCV throws when the region is taken. The plate was
    // created with the mask's own type, so copyTo writes into the region instead of allocating a
    // new matrix.
    current.values.copyTo(placed.values(cv::Rect((*crop)[0], (*crop)[1], out_w, out_h)));
    return placed;
}

cv::Mat PlateMapping::_nothing_matched() const { return cv::Mat::zeros(h, w, CV_32F); }

// ---- one piece ------------------------------------------------------------------------------

InteractiveAnswer _interactive_piece(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                     std::pair<int, int> size, const Pins& points, const std::vector<double>& labels,
                                     const std::optional<Rect4>& box, const std::optional<cv::Mat>& context,
                                     const std::string& detail_level, const ToPlate& to_plate,
                                     std::pair<double, double> shift, const Pins& plate_points,
                                     const std::optional<Rect4>& search_box_plate) {
    require_finite_pins(points);
    require_finite_pins(plate_points);
    const int w = size.first, h = size.second;
    const auto [sx, sy] = shift;
    // An all-zero mask is sent through to_plate only to learn the plate's size. The shape is rows
    // then columns while cv::Size takes the width first, so {1080, 1920} becomes Size(1920, 1080).
    const cv::Mat zeros_truth = cv::Mat::zeros(h, w, CV_8U);
    const std::vector<int> plate_dims = to_plate(HostArray::of_bool(zeros_truth)).shape();
    if (plate_dims.size() < 2) throw ValueError("the plate mapping gave no plane");
    const cv::Size plate_size(plate_dims[1], plate_dims[0]);
    auto empty_plate = [&] { return cv::Mat(cv::Mat::zeros(plate_size, CV_32F)); };

    // These two lists are in plate coordinates, for judging and cleaning the mapped candidates;
    // the head itself gets points. A pin without a label is left out.
    std::vector<ihead::Point> positives, negatives;
    for (size_t i = 0; i < std::min(plate_points.size(), labels.size()); ++i) {
        (is_plus(labels[i]) ? positives : negatives).push_back(point_of(plate_points[i]));
    }
    const std::vector<int> labs = int_labels(labels);
    const auto grown = ihead::grown_box(box_of(box), points_of(points), labs).first;
    std::optional<ihead::Box> grown_plate;
    // The shift leads from plate to head coordinates, so it is subtracted to go back: with a shift
    // of -100, an x of 30 becomes 130 on the plate.
    if (grown) grown_plate = ihead::Box{(*grown)[0] - sx, (*grown)[1] - sy, (*grown)[2] - sx, (*grown)[3] - sy};
    std::optional<cv::Mat> prior;
    // A context with no pixel above 0.5 counts as no prior, so minus pins on an empty mask get the
    // notice below instead of an edit.
    if (context && cv::countNonZero(truth_above(*context, 0.5)) > 0) prior = *context;

    // Tested before the head, so minus pins with nothing to take from are answered even when no
    // head is loaded.
    if (positives.empty() && !grown && !prior) return {empty_plate(), {}, _MINUS_ALONE_NOTICE};
    if (head == nullptr || !features) throw std::runtime_error(HEAD_MISSING_TEXT);

    if (positives.empty() && !grown) {
        // Minus pins on a mask: they take away from it.
        auto decode = [&](const cv::Mat& mask, const std::vector<ihead::Point>& pts, const std::vector<int>& ls) {
            auto c = head->decode(features, {w, h}, pins_of(pts), ls, std::nullopt, mask);
            if (c.masks.empty()) throw IndexError("the interactive head gave no candidate");
            return c.masks[0];
        };
        // The prior is set here, since the return above took the case without one. The edit and
        // its notice work in head coordinates, and only the result is mapped to the plate.
        const cv::Mat start = truth_above(*prior, 0.5);
        const auto [edited, applied] = sam3_mask_refine::edit_mask(nullptr, nullptr, start, points_of(points), labs, decode);
        debug(fmt::format("segment_frame_interactive: minus pins on a mask, base {} px -> {} px, applied={}",
                          cv::countNonZero(start), cv::countNonZero(edited), flag_list(applied)));
        const cv::Mat plate = truth_above(to_plate(HostArray(as_float(edited))).values, 0.5);
        const cv::Mat merged = as_float(plate);
        // No candidate was scored on this path, so the instance gets 1.0. The clone keeps its
        // pixels apart from the merged mask.
        return {merged, {Instance{0, 1.0, merged.clone()}}, minus_left_most_notice(start, edited, points, labs)};
    }

    // Head decode.
    std::optional<Rect4> grown_rect;
    if (grown) grown_rect = Rect4{(*grown)[0], (*grown)[1], (*grown)[2], (*grown)[3]};
    const auto decoded = head->decode(features, {w, h}, points, labs, grown_rect, prior);
    std::vector<cv::Mat> plate_masks;
    for (const auto& m : decoded.masks) plate_masks.push_back(truth_above(to_plate(HostArray(m)).values, 0));
    // Turns down a candidate that covers a minus pin or that is_background takes for background.
    // Pins are compared with the mask's bounds as doubles, before the cast to int, so one far
    // outside the plate cannot wrap onto it.
    auto rejected = [&](int i) {
        const cv::Mat& m = plate_masks.at(static_cast<size_t>(i));
        for (const auto& [px, py] : negatives) {
            const double x = values::round_half_even(px), y = values::round_half_even(py);
            if (y >= 0 && y < m.rows && x >= 0 && x < m.cols && m.at<uchar>(static_cast<int>(y), static_cast<int>(x)))
                return true;
        }
        return ihead::is_background(m, grown_plate);
    };
    const std::vector<cv::Mat> ranked = ihead::prefer_covering(plate_masks, positives);
    // The one index is used on ranked, plate_masks and decoded.iou alike, so the three must keep
    // the candidates in the same order.
    const std::optional<int> index = ihead::pick_candidate(ranked, detail_level, rejected);
    if (!index) return {empty_plate(), {}, NOTHING_SEGMENTED_NOTICE};
    const cv::Mat& picked = ranked.at(static_cast<size_t>(*index));
    cv::Mat chosen = ihead::clean_mask(picked, positives, negatives);
    if (grown_plate) {
        std::vector<ihead::Point> outside;
        // Collects the plus pins beyond the search rectangle for clip_to_box. Its edges count as
        // inside: with a right edge of 200, a pin at x 200 is inside and one at 201 is outside.
        // Without a search rectangle the list stays empty.
        if (search_box_plate && search_box_plate->size() >= 4) {
            const Rect4& d = *search_box_plate;
            for (const auto& [px, py] : positives)
                if (!(d[0] <= px && px <= d[2] && d[1] <= py && py <= d[3])) outside.push_back({px, py});
        }
        chosen = ihead::clip_to_box(chosen, *grown_plate, outside);
    }
    // When cleaning and clipping leave no pixel, the picked candidate is answered as it was, even
    // where it reaches beyond the rectangle.
    if (cv::countNonZero(chosen) == 0) chosen = picked;
    std::vector<int> areas;
    for (const auto& m : plate_masks) areas.push_back(cv::countNonZero(m));
    debug(fmt::format("segment_frame_interactive: interactive head areas={} iou={} detail={} picked={} box={} kept={}",
                      number_list(areas), score_list(decoded.iou), detail_level, *index, box_text(grown_plate),
                      cv::countNonZero(chosen)));
    const cv::Mat merged = as_float(chosen);
    // The instance and the merged mask share one pixel buffer here, because copying a cv::Mat
    // copies only its header; writing into one in place changes the other.
    return {merged, {Instance{0, decoded.iou.at(static_cast<size_t>(*index)), merged}}, std::nullopt};
}

// ---- the answer over Detail Levels ----------------------------------------------------------------

InteractiveAnswer _interactive_answer(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                      std::pair<int, int> size, const Pins& points, const std::vector<double>& labels,
                                      const std::optional<Rect4>& box, const std::optional<cv::Mat>& context,
                                      const std::string& detail_level, const ToPlate& to_plate,
                                      std::pair<double, double> shift, const Pins& plate_points,
                                      const std::optional<Rect4>& search_box_plate,
                                      const std::optional<std::vector<std::string>>& point_levels,
                                      const std::optional<std::string>& box_level) {
    // Pins beyond the end of the given levels take the request's detail_level.
    std::vector<std::string> level_list = point_levels.value_or(std::vector<std::string>{});
    while (level_list.size() < points.size()) level_list.push_back(detail_level);
    const std::string rect_level = box_level && !box_level->empty() ? *box_level : detail_level;

    // Only plus pins and the rectangle bring a level into play; a minus pin's own level is not
    // looked at.
    std::vector<std::string> in_play;
    auto add = [&](const std::string& l) {
        if (std::find(in_play.begin(), in_play.end(), l) == in_play.end()) in_play.push_back(l);
    };
    for (size_t i = 0; i < points.size() && i < labels.size(); ++i)
        if (is_plus(labels[i])) add(level_list[i]);
    if (box) add(rect_level);
    // The sorted order is also the order of the passes, and so decides which notice comes first
    // when nothing is found.
    std::sort(in_play.begin(), in_play.end(), level_before);

    if (in_play.size() <= 1) {
        return _interactive_piece(head, features, size, points, labels, box, context,
                                  in_play.empty() ? detail_level : in_play[0], to_plate, shift, plate_points,
                                  search_box_plate);
    }
    std::vector<std::string> notices;
    double best = 0.0;
    cv::Mat united;
    for (const auto& level : in_play) {
        Pins pts, plate_pts;
        std::vector<double> labs;
        for (size_t i = 0; i < points.size() && i < labels.size(); ++i) {
            // Minus pins go into the pass of each level, plus pins only into their own. With plus
            // A at one level, plus B at another and minus C, the passes get A and C, then B and C.
            // The rectangle and the context go into both.
            if (is_plus(labels[i]) && level_list[i] != level) continue;
            pts.push_back(points[i]);
            labs.push_back(labels[i]);
            // The three lists grow together because _interactive_piece matches pins, labels and
            // plate pins by index.
            if (i < plate_points.size()) plate_pts.push_back(plate_points[i]);
        }
        const InteractiveAnswer piece = _interactive_piece(head, features, size, pts, labs, box, context, level,
                                                           to_plate, shift, plate_pts, search_box_plate);
        if (piece.notice && !piece.notice->empty()) notices.push_back(*piece.notice);
        const cv::Mat on = truth_above(piece.mask, 0.5);
        if (!piece.instances.empty()) best = std::max(best, piece.instances.front().score);
        united = united.empty() ? on : (united | on);
        debug(fmt::format("segment_frame_interactive: level {} piece {} px of {} pins", level, cv::countNonZero(on),
                          pts.size()));
    }
    const cv::Mat mask = as_float(united);
    // Notices of single levels are dropped as soon as one level found something; only an empty
    // union passes on the first of them.
    if (cv::countNonZero(united) > 0) return {mask, {Instance{0, best, mask}}, std::nullopt};
    return {mask, {}, notices.empty() ? std::nullopt : std::optional<std::string>(notices.front())};
}

// ---- a phrase corrected with pins -------------------------------------------------------------

InteractiveAnswer _edit_with_pins(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                  std::pair<int, int> size, const std::optional<cv::Mat>& base,
                                  const std::vector<Instance>& instance_masks, const std::optional<Pins>& points,
                                  const std::vector<double>& labels, const std::string& detail_level,
                                  const ToPlate&, std::pair<double, double>, const Pins&,
                                  const std::optional<std::vector<std::string>>& point_levels) {
    const int w = size.first, h = size.second;
    if (head == nullptr || !features) throw std::runtime_error(HEAD_MISSING_TEXT);
    const Pins pins = points.value_or(Pins{});
    require_finite_pins(pins);
    const cv::Mat start = base ? truth_above(*base, 0.5) : cv::Mat(cv::Mat::zeros(h, w, CV_8U));

    // The decode callback receives points and labels but no pin numbers, so a pin's level is found
    // again by its rounded position. emplace keeps the first entry: pins at (40.2, 25.4) and
    // (39.8, 24.9) both become (40, 25) and share the first one's level.
    std::map<std::pair<long long, long long>, std::string> level_at;
    for (size_t i = 0; i < pins.size(); ++i) {
        const auto at = rounded(pins[i]);
        if (point_levels && i < point_levels->size()) level_at.emplace(at, (*point_levels)[i]);
    }

    // Decodes pins without an earlier mask. The first point's level chooses among the candidates,
    // and if all are refused as background, candidate 0 is taken. No candidates at all gives an
    // empty mask rather than an error.
    auto alone = [&](const std::vector<ihead::Point>& pts, const std::vector<int>& labs) {
        auto c = head->decode(features, {w, h}, pins_of(pts), labs);
        if (c.masks.empty()) return cv::Mat(cv::Mat::zeros(h, w, CV_8U));
        std::vector<ihead::Point> plus;
        for (size_t i = 0; i < pts.size() && i < labs.size(); ++i)
            if (labs[i] == 1) plus.push_back(pts[i]);
        const std::vector<cv::Mat> masks = ihead::prefer_covering(c.masks, plus);
        std::string level = detail_level;
        if (!pts.empty()) {
            const auto at = rounded({pts[0][0], pts[0][1]});
            if (auto it = level_at.find(at); it != level_at.end()) level = it->second;
        }
        const auto index = ihead::pick_candidate(masks, level, [&](int k) {
            return ihead::is_background(masks.at(static_cast<size_t>(k)));
        });
        return masks.at(index ? static_cast<size_t>(*index) : 0);
    };
    // Decodes on top of the mask so far, or alone when that mask is empty. If the first point is a
    // plus and the result does not cover it, the pins are decoded again without the mask, so that
    // the mask cannot hold back a new area.
    auto decode = [&](const cv::Mat& mask, const std::vector<ihead::Point>& pts, const std::vector<int>& labs) {
        if (cv::countNonZero(mask) == 0) return alone(pts, labs);
        auto c = head->decode(features, {w, h}, pins_of(pts), labs, std::nullopt, mask);
        if (c.masks.empty()) throw IndexError("the interactive head gave no candidate");
        const cv::Mat decoded = c.masks[0];
        if (pts.empty() || labs.empty() || labs[0] != 1) return decoded;
        // Truncated and clamped so that the lookup stays inside the mask: at a width of 640, both
        // 639.7 and 700 read column 639.
        const int x = static_cast<int>(std::clamp<double>(std::trunc(pts[0][0]), 0, decoded.cols - 1));
        const int y = static_cast<int>(std::clamp<double>(std::trunc(pts[0][1]), 0, decoded.rows - 1));
        if (truth_above(decoded, 0).at<uchar>(y, x)) return decoded;
        return alone(pts, labs);
    };

    auto [edited, applied] = sam3_mask_refine::edit_mask(nullptr, nullptr, start, points_of(pins), int_labels(labels), decode);
    // The order matters: this call hands back both the mask and the applied flags, and the next
    // one reads those updated flags.
    std::tie(edited, applied) = _minus_takes_a_detection(edited, applied, instance_masks, pins, labels);
    edited = _applied_minus_takes_its_detection(edited, start, applied, instance_masks, pins, labels);
    debug(fmt::format("segment_frame_interactive: phrase + pins, base {} px -> {} px, applied={}",
                      cv::countNonZero(start), cv::countNonZero(edited), flag_list(applied)));
    std::vector<Instance> instances = instance_masks;
    // Instances are rebuilt from the edited mask only if at least one pin applied; otherwise the
    // phrase's own instances are answered unchanged.
    if (std::find(applied.begin(), applied.end(), true) != applied.end()) {
        std::tie(instances, edited) = _instances_after_edit(instance_masks, edited);
    }
    const cv::Mat merged = as_float(truth_above(edited, 0));
    std::optional<std::string> notice;
    // An empty result has two causes, told apart by the starting mask: either the pins removed all
    // that the phrase had matched, or there was nothing to begin with and the pins added nothing.
    if (cv::countNonZero(merged) == 0)
        notice = cv::countNonZero(start) > 0 ? PINS_TOOK_EVERY_MATCH_NOTICE : PINS_ONLY_TOOK_AWAY_NOTICE;
    return {merged, std::move(instances), notice};
}

}  // namespace tsy::maskserver
