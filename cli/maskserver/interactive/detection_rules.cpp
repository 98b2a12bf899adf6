/*
 * Turns rectangles, pins and detection masks into decisions: where to crop the plate, which
 * detections make up a mask, and what a minus pin or an edit takes out of it. The region, overlap
 * and edit rules first bring planes to 0/1 through on_above, so areas are pixel counts and a
 * complement is 1 - m. Nothing is remembered between calls; the crop planner alone reads settings,
 * from the environment at each call. Malformed pins and mismatched sizes mostly throw, while a
 * rule that finds nothing gives an empty or unchanged result, in some cases with a notice for the
 * user.
 */
#include "cli/maskserver/interactive/detection_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"

namespace tsy::maskserver {

namespace {

// A whole number held in floating point as an integer, held within +-1e18 first: a value
// beyond every integer (1e19) stays far beyond the plane instead of wrapping onto pixel 0.
long long saturated(double whole) { return static_cast<long long>(std::clamp(whole, -1e18, 1e18)); }

// A pin coordinate as a pixel: rounded half to even. ValueError for one that is no finite
// number, which names no pixel.
long long pixel_of(double v, const char* axis) {
    if (!std::isfinite(v)) throw ValueError(std::string("a pin's ") + axis + " must be a finite number");
    return saturated(values::round_half_even(v));
}

// Holds v within 0..hi. A negative hi, as an empty plane gives, counts as 0, because std::clamp
// needs its bounds in order.
long long clamp_to(long long v, long long hi) { return std::clamp<long long>(v, 0, std::max<long long>(hi, 0)); }

// A label's integer value, any fraction dropped.
long long label_of(double label) {
    if (!std::isfinite(label)) throw ValueError("a pin label must be a finite number");
    // Truncation goes toward zero, so 1.9 is a plus label (1), while 0.9 and -0.5 both become 0.
    return static_cast<long long>(std::trunc(label));
}

// One value of a single-channel plane, as a double.
double value_at(const cv::Mat& m, int y, int x) {
    switch (m.depth()) {
        case CV_8U: return m.at<uchar>(y, x);
        case CV_8S: return m.at<schar>(y, x);
        case CV_16U: return m.at<ushort>(y, x);
        case CV_16S: return m.at<short>(y, x);
        case CV_32S: return m.at<int>(y, x);
        case CV_32F: return m.at<float>(y, x);
        case CV_64F: return m.at<double>(y, x);
        default: throw TypeError("a mask plane of an unknown element type");
    }
}

// 0/1 8-bit plane: on where `m` is above `above` (NaN is off).
cv::Mat on_above(const cv::Mat& m, double above) {
    cv::Mat on;
    cv::compare(m, cv::Scalar(above), on, cv::CMP_GT);
    // cv::compare marks hits with 255. The division makes them 1, which the 1 - m complements in
    // this code rely on: with 255 they would not give a 0/1 plane.
    return on / 255;
}

cv::Mat plane_of(const HostArray& a) {
    HostArray p = _mask_2d(a);
    if (p.values.dims > 2 || p.values.channels() != 1) throw ValueError("a mask must reduce to one plane");
    return p.values;
}

// Detection i of a stack: its entry along the first axis.
HostArray entry_of(const HostArray& stack, int i) {
    const cv::Mat& m = stack.values;
    HostArray out;
    out.boolean = stack.boolean;
    if (m.dims > 2) {
        std::vector<cv::Range> ranges(static_cast<std::size_t>(m.dims), cv::Range::all());
        ranges[0] = cv::Range(i, i + 1);
        cv::Mat slice = m(ranges.data());
        // reshape to another number of dimensions needs continuous data, so a slice with gaps is
        // copied first. The reshape then drops the leading axis of length 1.
        if (!slice.isContinuous()) slice = slice.clone();
        out.values = slice.reshape(m.channels(), m.dims - 1, m.size.p + 1);
    } else {
        // Here the last axis of the stack is stored as channels. A stack of 3 rows, 4 columns and
        // 5 channels gives three planes of 4x5.
        out.values = m.row(i).reshape(1, m.cols);  // rows x columns x channels
    }
    return out;
}

std::vector<HostArray> detections_of(const HostArray& masks) {
    const auto shape = masks.shape();
    // Two axes mean one bare mask, not a stack of rows, so it becomes a list of one.
    if (shape.size() == 2) return {masks};
    std::vector<HostArray> out;
    if (shape.empty()) return out;
    for (int i = 0; i < shape[0]; ++i) out.push_back(entry_of(masks, i));
    return out;
}

struct Box {
    double x0, y0, x1, y1;
};

// Puts the corners in order, so that a rectangle dragged from bottom right to top left works like
// any other. Fewer than four numbers count as no rectangle.
std::optional<Box> box_of(const std::optional<Rect4>& box) {
    if (!box || box->size() < 4) return std::nullopt;
    Box b{(*box)[0], (*box)[1], (*box)[2], (*box)[3]};
    if (b.x1 < b.x0) std::swap(b.x0, b.x1);
    if (b.y1 < b.y0) std::swap(b.y0, b.y1);
    return b;
}

// A setting of the environment as a real; `fallback` when it is unset.
double env_real(const char* name, const char* fallback) {
    const char* raw = std::getenv(name);
    return values::to_float(Json(raw ? raw : fallback));
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::array<int, 4>> _plan_crop_window(int plate_w, int plate_h, const CropPlanOptions& options) {
    // The extent of the mask, box and pins is widened by the overscan, reshaped by the aspect
    // limit, cut to the plate and shifted inside it. With the default settings, a box (100, 100,
    // 300, 200) on a 1920x1080 plate grows from 200x100 to 280x140, then to about 280x157.3 for
    // the aspect, and gives (60, 71, 340, 228).
    bool on = true;
    double overscan = 0.0;
    double max_aspect = 0.0;
    // A setting that cannot be converted means no crop rather than an error for the caller. An
    // overscan given in the options replaces the one from the environment.
    try {
        on = payload_bool::env_switch(CROP_ENV, true);
        const Json given = options.overscan ? *options.overscan : Json(env_real(CROP_OVERSCAN_ENV, "0.2"));
        overscan = values::to_float(given);
        max_aspect = env_real(CROP_ASPECT_ENV, "1.78");
    } catch (const ValueError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    }
    if (!on) return std::nullopt;
    // A setting that is no finite number cannot place a window.
    if (!std::isfinite(overscan) || !std::isfinite(max_aspect)) return std::nullopt;

    std::vector<double> xs;
    std::vector<double> ys;
    if (options.mask && !options.mask->empty()) {
        cv::Mat on_px = on_above(*options.mask, 0.5);
        cv::Rect r = cv::boundingRect(on_px);
        if (r.area() > 0) {
            xs.push_back(r.x);
            // The far edge is one past the last set pixel: a mask filling columns 10 to 19 spans
            // 10 to 20, ten wide.
            xs.push_back(r.x + r.width);
            ys.push_back(r.y);
            ys.push_back(r.y + r.height);
        }
    }
    if (options.box && options.box->size() >= 4) {
        const auto& b = *options.box;
        for (double v : {b[0], b[1], b[2], b[3]})
            if (!std::isfinite(v)) throw ValueError("a rectangle's corners must be finite numbers");
        xs.push_back(b[0]);
        xs.push_back(b[2]);
        ys.push_back(b[1]);
        ys.push_back(b[3]);
    }
    // Pins alone never place a window. They are read only once a mask or box has given an extent,
    // which they can then stretch.
    if (xs.empty() || ys.empty()) return std::nullopt;
    if (options.points) {
        for (const auto& p : *options.points) {
            if (p.size() < 2) throw IndexError("a pin needs an x and a y");
            // Called only for its check: a coordinate that is not finite throws here, while the
            // unrounded value goes into the extent.
            pixel_of(p[0], "x");
            pixel_of(p[1], "y");
            xs.push_back(p[0]);
            ys.push_back(p[1]);
        }
    }
    const auto [x0, x1] = std::minmax_element(xs.begin(), xs.end());
    const auto [y0, y1] = std::minmax_element(ys.begin(), ys.end());
    double width = std::max(1.0, *x1 - *x0);
    double height = std::max(1.0, *y1 - *y0);
    const double cx = (*x0 + *x1) / 2.0;
    const double cy = (*y0 + *y1) / 2.0;
    width *= 1.0 + 2.0 * overscan;
    height *= 1.0 + 2.0 * overscan;
    // A limit of zero or below leaves the shape alone. A window too wide for its height gains
    // height instead of losing width, so its overscan is not cut.
    if (max_aspect > 0.0) {
        if (width > height * max_aspect) height = width / max_aspect;
        else if (height > width * max_aspect) width = height * max_aspect;
    }
    // The plate has the last word, so after this cut the window may no longer meet the aspect
    // limit. It also ensures that plate - side below is never negative.
    width = std::min(width, static_cast<double>(plate_w));
    height = std::min(height, static_cast<double>(plate_h));
    // A negative overscan can shrink an extent below nothing.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0) return std::nullopt;
    // Moves a window that hangs over an edge back inside at full size instead of trimming it: a
    // side of 280 centred on 50 starts at 0, not at -90.
    auto place = [](double centre, double side, int plate) {
        double start = centre - side / 2.0;
        if (start < 0) start = 0;
        if (start > plate - side) start = plate - side;
        return static_cast<long long>(values::round_half_even(start));
    };
    const long long nx0 = place(cx, width, plate_w);
    const long long ny0 = place(cy, height, plate_h);
    // Start and side are rounded separately and can both go up. On a plate of 5, a start of 1.5
    // and a side of 3.5 become 2 and 4, which the min brings back from 6 to 5.
    const long long nx1 = std::min<long long>(nx0 + static_cast<long long>(values::round_half_even(width)), plate_w);
    const long long ny1 = std::min<long long>(ny0 + static_cast<long long>(values::round_half_even(height)), plate_h);
    if (nx1 - nx0 < 32 || ny1 - ny0 < 32) return std::nullopt;
    double max_share = 0.5;
    try {
        // Unlike the settings above, a share that cannot be converted falls back to 0.5. One that
        // converts to a number that is not finite still cancels the crop.
        max_share = env_real(CROP_MAX_SHARE_ENV, "0.5");
    } catch (const std::exception&) {
        max_share = 0.5;
    }
    if (!std::isfinite(max_share)) return std::nullopt;
    // Reaching the share is already too much: at 0.5 on a 1920x1080 plate the limit is 1036800
    // pixels, so a window of exactly 1440x720 is refused.
    if (static_cast<double>((nx1 - nx0) * (ny1 - ny0)) >=
        max_share * static_cast<double>(plate_w) * static_cast<double>(plate_h))
        return std::nullopt;
    return std::array<int, 4>{static_cast<int>(nx0), static_cast<int>(ny0), static_cast<int>(nx1),
                              static_cast<int>(ny1)};
}

// ---------------------------------------------------------------------------------------

std::vector<int> _detections_inside_roi(const std::vector<HostArray>& mask_list, const std::vector<int>& candidates,
                                        const std::optional<Rect4>& box) {
    // Without a rectangle the candidates come back as given: no index is checked and empty
    // detections are not removed.
    if (!box || box->size() < 4) return candidates;
    long long x0 = saturated(values::round_half_even((*box)[0]));
    long long y0 = saturated(values::round_half_even((*box)[1]));
    long long x1 = saturated(values::round_half_even((*box)[2]));
    long long y1 = saturated(values::round_half_even((*box)[3]));
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    std::vector<int> kept;
    for (int i : candidates) {
        if (i < 0 || static_cast<std::size_t>(i) >= mask_list.size())
            throw IndexError("detection " + std::to_string(i) + " is not in the list");
        // Any value above zero counts as on here, whereas _mask_contains_point asks for more than
        // 0.5.
        const cv::Mat on = on_above(plane_of(mask_list[static_cast<std::size_t>(i)]), 0.0);
        const int area = cv::countNonZero(on);
        // An empty detection is left out, which also keeps the share below from dividing by zero.
        if (area == 0) continue;
        // The region clipped to the mask: rows y0..y1 and columns x0..x1, ends included.
        const long long cx0 = std::max<long long>(x0, 0);
        const long long cy0 = std::max<long long>(y0, 0);
        const long long cx1 = std::min<long long>(x1, on.cols - 1);
        const long long cy1 = std::min<long long>(y1, on.rows - 1);
        int inside = 0;
        if (cx0 <= cx1 && cy0 <= cy1)
            inside = cv::countNonZero(on(cv::Rect(static_cast<int>(cx0), static_cast<int>(cy0),
                                                  static_cast<int>(cx1 - cx0 + 1), static_cast<int>(cy1 - cy0 + 1))));
        // Half is enough: 5 of 10 pixels inside keeps a detection, 4 of 10 drops it. The order of
        // the candidates is preserved.
        if (static_cast<double>(inside) / static_cast<double>(area) >= 0.5) kept.push_back(i);
    }
    return kept;
}

// Tells whether some plus pin lies outside the rectangle. Edges count as inside and nothing is
// rounded: with a right edge of 300, a pin at 300 is inside and one at 300.4 is outside. A missing
// rectangle, pin list or label list gives false, and entries beyond the shorter list are ignored.
bool _positives_outside_roi(const std::optional<Rect4>& box, const std::optional<Pins>& points,
                            const std::optional<std::vector<double>>& labels) {
    const auto b = box_of(box);
    if (!b) return false;
    if (!points || !labels) return false;
    const std::size_t n = std::min(points->size(), labels->size());
    for (std::size_t k = 0; k < n; ++k) {
        if (label_of((*labels)[k]) != 1) continue;
        const Pin& p = (*points)[k];
        if (p.size() < 2) continue;
        if (p[0] < b->x0 || p[0] > b->x1 || p[1] < b->y0 || p[1] > b->y1) return true;
    }
    return false;
}

// Takes the detection with the highest intersection over union with the reference, then others
// that fill what it left uncovered. Against a reference of 100 pixels, A covering 60 of them
// scores 0.6 and a separate B covering 30 scores 0.3. A is kept, 40 pixels remain, all 30 of B lie
// among them, and so both indices are returned in ascending order.
std::pair<std::vector<int>, std::optional<std::string>> _pick_the_layers_object(
    const std::vector<HostArray>& plate_masks, const std::optional<cv::Mat>& reference) {
    if (plate_masks.empty()) return {{}, std::nullopt};
    cv::Mat ref;
    if (reference && !reference->empty()) ref = on_above(*reference, 127.0);
    // With nothing to compare against, a single detection is taken as it is. Several cannot be
    // told apart, so none is picked and the notice goes back instead.
    if (ref.empty() || cv::countNonZero(ref) == 0) {
        if (plate_masks.size() == 1) return {{0}, std::nullopt};
        return {{}, detail::CORRECTION_AMBIGUOUS_NOTICE};
    }
    // Each detection as 0/1 on the reference's grid; one of another size takes no part.
    std::vector<cv::Mat> on(plate_masks.size());
    // A plane of the wrong size leaves an empty entry rather than being removed, so positions in
    // `on` still match the indices of plate_masks.
    for (std::size_t j = 0; j < plate_masks.size(); ++j) {
        const HostArray plane = _mask_2d(plate_masks[j]);
        cv::Mat m = plane.boolean ? on_above(plane.values, 0.0) : on_above(plane.values, 0.5);
        if (m.rows == ref.rows && m.cols == ref.cols) on[j] = std::move(m);
    }
    std::optional<int> best;
    // Starting at zero with a strict comparison means that a detection sharing no pixel is never
    // picked, and that a tie goes to the earlier one.
    double best_overlap = 0.0;
    for (std::size_t j = 0; j < on.size(); ++j) {
        if (on[j].empty()) continue;
        const int uni = cv::countNonZero(on[j] | ref);
        if (uni == 0) continue;
        const double overlap = static_cast<double>(cv::countNonZero(on[j] & ref)) / static_cast<double>(uni);
        if (overlap > best_overlap) {
            best = static_cast<int>(j);
            best_overlap = overlap;
        }
    }
    if (!best) return {{}, detail::CORRECTION_NO_OVERLAP_NOTICE};
    // The rest of the layer: what the kept detections leave of its mask, taken by the
    // detections that lie mostly inside it.
    std::vector<int> kept{*best};
    cv::Mat uncovered = ref & (1 - on[static_cast<std::size_t>(*best)]);
    // At least half of a detection's own pixels must lie in what is still uncovered. Each one
    // taken shrinks that area, so a duplicate of a kept detection finds its pixels gone and stays
    // out. The pass runs in list order, which can therefore affect who joins.
    for (std::size_t j = 0; j < on.size(); ++j) {
        if (static_cast<int>(j) == *best || on[j].empty()) continue;
        const int own = cv::countNonZero(on[j]);
        if (own == 0 || 2 * cv::countNonZero(on[j] & uncovered) < own) continue;
        kept.push_back(static_cast<int>(j));
        uncovered &= 1 - on[j];
    }
    std::sort(kept.begin(), kept.end());
    return {kept, std::nullopt};
}

// ---------------------------------------------------------------------------------------

std::string _rejected_notice(std::int64_t dropped, std::int64_t total) {
    return std::to_string(dropped) + " of " + std::to_string(total) +
           " matches dropped: they lie mostly outside the rectangle. Widen it, or put a pin on the one you want.";
}

// Reads the single pixel a pin names, after moving a pin off the plane to the nearest edge. On a
// mask 100 wide, x = 2.5 reads column 2 and x = 130 reads column 99. An empty mask holds no pin.
bool _mask_contains_point(const HostArray& mask, const Pin& point) {
    const cv::Mat m = plane_of(mask);
    if (m.empty()) return false;
    if (point.size() < 2) throw IndexError("a pin needs an x and a y");
    const long long x = clamp_to(pixel_of(point[0], "x"), m.cols - 1);
    const long long y = clamp_to(pixel_of(point[1], "y"), m.rows - 1);
    return value_at(m, static_cast<int>(y), static_cast<int>(x)) > 0.5;
}

// Filters by score, then follows one of two paths. With plus pins, each contributes the
// best-scored detection under it and minus pins have no say. Without them, every candidate that
// the rectangle keeps is taken, except those under a minus pin. The chosen indices are returned in
// the order they were picked.
GroundingChoice _select_grounding_masks_for_points(const HostArray& masks,
                                                   const std::optional<std::vector<float>>& scores,
                                                   const Pins& points, const std::vector<double>& labels,
                                                   double threshold, const std::optional<Rect4>& box) {
    GroundingChoice out;
    const std::vector<HostArray> mask_list = detections_of(masks);
    if (mask_list.empty()) return out;
    if (!scores) out.scores.assign(mask_list.size(), 1.0f);
    else out.scores = *scores;
    // A score list that is too short is padded with 1.0, since the loops below read one score for
    // each detection.
    if (out.scores.size() < mask_list.size()) out.scores.resize(mask_list.size(), 1.0f);

    std::vector<int> candidates;
    for (std::size_t i = 0; i < mask_list.size(); ++i)
        if (static_cast<double>(out.scores[i]) >= threshold) candidates.push_back(static_cast<int>(i));
    const bool with_box = box && box->size() >= 4;

    std::vector<const Pin*> plus;
    std::vector<const Pin*> minus;
    const std::size_t n = std::min(points.size(), labels.size());
    for (std::size_t k = 0; k < n; ++k) {
        const long long label = label_of(labels[k]);
        // Labels other than 0 and 1 count for neither side.
        if (label == 1) plus.push_back(&points[k]);
        else if (label == 0) minus.push_back(&points[k]);
    }

    std::vector<int> chosen;
    if (!plus.empty()) {
        for (const Pin* pin : plus) {
            std::vector<int> containing;
            for (int i : candidates)
                if (_mask_contains_point(mask_list[static_cast<std::size_t>(i)], *pin)) containing.push_back(i);
            // A pin on no candidate is passed over without a notice, and the other plus pins still
            // count.
            if (containing.empty()) continue;
            // For a plus pin the rectangle only narrows the choice. If it would remove every
            // detection under the pin, the pin wins and the rectangle is ignored.
            if (with_box) {
                auto inside = _detections_inside_roi(mask_list, containing, box);
                if (!inside.empty()) containing = std::move(inside);
            }
            // Strictly greater keeps the earlier index on a tie: scores of 0.8, 0.9 and 0.9 give
            // the second detection.
            int best = containing.front();
            for (int i : containing)
                if (static_cast<double>(out.scores[static_cast<std::size_t>(i)]) >
                    static_cast<double>(out.scores[static_cast<std::size_t>(best)]))
                    best = i;
            chosen.push_back(best);
        }
    } else {
        std::vector<int> pool = candidates;
        if (with_box) {
            // Here the rectangle is binding, and even an empty result replaces the pool. The
            // notice appears only when something was dropped: 3 inside out of 5 candidates reports
            // 2 of 5.
            auto inside = _detections_inside_roi(mask_list, candidates, box);
            if (inside.size() < candidates.size()) {
                out.notice = inside.empty() ? detail::NO_MATCH_NOTICE
                                            : _rejected_notice(static_cast<std::int64_t>(candidates.size() - inside.size()),
                                                               static_cast<std::int64_t>(candidates.size()));
            }
            pool = std::move(inside);
        }
        auto rejected_by_negative = [&](int mask_idx) {
            for (const Pin* pin : minus)
                if (_mask_contains_point(mask_list[static_cast<std::size_t>(mask_idx)], *pin)) return true;
            return false;
        };
        for (int i : pool)
            if (!rejected_by_negative(i)) chosen.push_back(i);
    }
    // Having chosen nothing still yields a mask, all zero and sized like the first detection, and
    // keeps any notice set above.
    if (chosen.empty()) {
        const cv::Mat first = plane_of(mask_list.front());
        out.mask = cv::Mat::zeros(first.rows, first.cols, CV_32F);
        return out;
    }
    // Two plus pins on one object pick the same detection twice. Repeats go, and the order of
    // first choice stays.
    std::vector<int> unique;
    for (int i : chosen)
        if (std::find(unique.begin(), unique.end(), i) == unique.end()) unique.push_back(i);
    cv::Mat combined;
    for (int i : unique) {
        cv::Mat m;
        plane_of(mask_list[static_cast<std::size_t>(i)]).convertTo(m, CV_32F);
        if (combined.empty()) combined = m.clone();
        else {
            if (m.size() != combined.size()) throw ValueError("chosen masks differ in shape");
            // The maximum keeps soft values: 0.3 and 0.7 on one pixel give 0.7.
            cv::max(combined, m, combined);
        }
    }
    out.mask = combined;
    out.chosen = std::move(unique);
    return out;
}

// ---------------------------------------------------------------------------------------

namespace {

// The smallest of the detections of the mask's size that holds the pixel (x, y): the
// object a minus pin there means; none when no detection holds it.
std::optional<std::size_t> smallest_holding(const std::vector<cv::Mat>& wholes, cv::Size size, int x, int y) {
    std::optional<std::size_t> target;
    int target_area = 0;
    for (std::size_t k = 0; k < wholes.size(); ++k) {
        // The size is tested before the pixel is read, because (x, y) is only known to lie inside
        // a plane of the given size.
        if (wholes[k].size() != size || !wholes[k].at<uchar>(y, x)) continue;
        const int area = cv::countNonZero(wholes[k]);
        // Equal areas leave the earlier detection as the target.
        if (!target || area < target_area) {
            target = k;
            target_area = area;
        }
    }
    return target;
}

}  // namespace

// Handles the minus pins whose flag is not yet set. Each one on the mask takes out the smallest
// detection under it, except for pixels shared with other detections, and sets its flag. If the
// target covers columns 0 to 9 and another covers 8 to 20, columns 0 to 7 go and 8 and 9 stay. The
// caller's mask and flags are not modified.
std::pair<cv::Mat, std::vector<bool>> _minus_takes_a_detection(const cv::Mat& edited,
                                                               const std::vector<bool>& applied,
                                                               const std::optional<std::vector<Instance>>& instance_masks,
                                                               const Pins& points, const std::vector<double>& labels) {
    if (edited.dims != 2 || edited.channels() != 1) throw ValueError("the edited mask must be 2-D");
    cv::Mat mask;
    cv::compare(edited, cv::Scalar(0), mask, cv::CMP_NE);
    mask /= 255;
    std::vector<bool> flags = applied;
    std::vector<cv::Mat> wholes;
    if (instance_masks)
        for (const auto& inst : *instance_masks) wholes.push_back(on_above(inst.mask, 0.5));
    // With fewer than two detections there is nothing to tell apart, so only the conversion to 0/1
    // takes effect.
    if (wholes.size() < 2) return {mask, flags};
    const int H = mask.rows;
    const int W = mask.cols;
    const std::size_t n = std::min(points.size(), labels.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Every label but 1 counts as a minus here, while _select_grounding_masks_for_points
        // accepts only 0.
        if (label_of(labels[i]) == 1) continue;
        if (i >= flags.size()) throw IndexError("list index out of range");
        if (flags[i]) continue;
        const Pin& p = points[i];
        if (p.size() != 2) throw ValueError("a pin is an (x, y) pair");
        const int x = static_cast<int>(clamp_to(pixel_of(p[0], "x"), W - 1));
        const int y = static_cast<int>(clamp_to(pixel_of(p[1], "y"), H - 1));
        // Tested on the mask as earlier pins left it: a second pin on a part already taken out
        // changes nothing, and its flag stays false.
        if (!mask.at<uchar>(y, x)) continue;
        auto fits = [&](const cv::Mat& w) { return w.rows == H && w.cols == W; };
        const std::optional<std::size_t> target = smallest_holding(wholes, mask.size(), x, y);
        if (!target) continue;
        cv::Mat others = cv::Mat::zeros(H, W, CV_8U);
        for (std::size_t k = 0; k < wholes.size(); ++k) {
            if (k == *target || !fits(wholes[k])) continue;
            cv::Mat part;
            cv::bitwise_and(wholes[k], mask, part);
            cv::bitwise_or(others, part, others);
        }
        // When no other detection has pixels in the mask, the pin is left unapplied, so this step
        // does not take the only detection present.
        if (cv::countNonZero(others) == 0) continue;
        // The target's pixels that no other detection shares leave the mask.
        cv::Mat own = wholes[*target] & (1 - others);
        mask = mask & (1 - own);
        flags[i] = true;
    }
    return {mask, flags};
}

// The counterpart of _minus_takes_a_detection for pins whose flag is already set. Whether such a
// pin hit something is judged on `start`, since the edit may have cleared its pixel from `edited`.
// There is no demand that another detection remain, so a target that shares nothing goes entirely.
cv::Mat _applied_minus_takes_its_detection(const cv::Mat& edited, const cv::Mat& start, const std::vector<bool>& applied,
                                           const std::vector<Instance>& instance_masks, const Pins& points,
                                           const std::vector<double>& labels) {
    if (edited.dims != 2 || edited.channels() != 1) throw ValueError("the edited mask must be 2-D");
    cv::Mat mask = on_above(edited, 0.0);
    const cv::Mat before = on_above(start, 0.0);
    if (before.size() != mask.size()) throw ValueError("the mask before the edit differs in size from the edited mask");
    const int H = mask.rows;
    const int W = mask.cols;
    std::vector<cv::Mat> wholes;
    for (const auto& inst : instance_masks) {
        cv::Mat on = on_above(inst.mask, 0.5);
        // A detection of another size becomes an empty plane, which fails the size test in
        // smallest_holding and is skipped in the loop over the others.
        wholes.push_back(on.rows == H && on.cols == W ? on : cv::Mat());
    }
    const std::size_t n = std::min(points.size(), labels.size());
    if (applied.size() < n) throw ValueError("one applied flag a pin is needed");
    for (std::size_t i = 0; i < n; ++i) {
        if (label_of(labels[i]) == 1 || !applied[i]) continue;
        const Pin& p = points[i];
        if (p.size() != 2) throw ValueError("a pin is an (x, y) pair");
        const auto x = values::pixel_index(p[0], W);
        const auto y = values::pixel_index(p[1], H);
        // A pin without a pixel index is skipped here, not moved to the edge.
        if (!x || !y || !before.at<uchar>(*y, *x)) continue;
        const std::optional<std::size_t> target = smallest_holding(wholes, mask.size(), *x, *y);
        if (!target) continue;
        cv::Mat others = cv::Mat::zeros(H, W, CV_8U);
        for (std::size_t k = 0; k < wholes.size(); ++k)
            if (k != *target && !wholes[k].empty()) others |= wholes[k] & mask;
        mask &= 1 - (wholes[*target] & (1 - others));
    }
    return mask;
}

// Cuts each instance to the edited mask, then shares out the pixels that no instance covers. On
// return the instances together cover exactly the returned 0/1 mask, though they may overlap one
// another.
std::pair<std::vector<Instance>, cv::Mat> _instances_after_edit(const std::optional<std::vector<Instance>>& instance_masks,
                                                                const cv::Mat& edited) {
    if (edited.dims != 2 || edited.channels() != 1) throw ValueError("the edited mask must be 2-D");
    cv::Mat ed = on_above(edited, 0.0);
    std::vector<Instance> kept;
    cv::Mat crumbs = cv::Mat::zeros(ed.size(), CV_8U);
    if (instance_masks) {
        for (const auto& inst : *instance_masks) {
            if (inst.mask.rows != ed.rows || inst.mask.cols != ed.cols || inst.mask.channels() != 1)
                throw ValueError("an instance mask differs in size from the edited mask");
            const cv::Mat whole = on_above(inst.mask, 0.5);
            const cv::Mat part = whole & ed;
            const int left = cv::countNonZero(part);
            if (left == 0) continue;
            // The remainder is measured against the instance's own size before the edit. Below
            // CRUMB_SHARE the instance is dropped and its pixels are collected for removal.
            if (static_cast<double>(left) < CRUMB_SHARE * static_cast<double>(cv::countNonZero(whole))) {
                cv::bitwise_or(crumbs, part, crumbs);
                continue;
            }
            kept.push_back({inst.index, inst.score, part});
        }
    }
    // Crumb pixels that a kept instance also covers stay. The rest must leave the mask before
    // `added` is worked out, or they would return as new pieces.
    for (const auto& k : kept) crumbs = crumbs & (1 - k.mask);
    ed = ed & (1 - crumbs);
    cv::Mat covered = cv::Mat::zeros(ed.size(), CV_8U);
    for (const auto& k : kept) cv::bitwise_or(covered, k.mask, covered);
    const cv::Mat added = ed & (1 - covered);
    if (cv::countNonZero(added) > 0) {
        cv::Mat labels;
        // Connectivity of 8 matches the 3x3 dilation below: pixels touching at a corner form one
        // piece, so the ring of one piece never reaches another. Label 0 is the background, hence
        // the loop from 1.
        const int count = cv::connectedComponents(added, labels, 8, CV_32S);
        const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
        std::int64_t next_index = 0;
        // New indices start above the highest one kept: after 0 and 4 the next is 5, and with none
        // kept it is 0.
        for (const auto& k : kept) next_index = std::max(next_index, k.index + 1);
        for (int piece_id = 1; piece_id < count; ++piece_id) {
            const cv::Mat piece = (labels == piece_id) / 255;
            cv::Mat ring;
            cv::dilate(piece, ring, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
            std::optional<std::size_t> best;
            int best_touch = 0;
            for (std::size_t e = 0; e < kept.size(); ++e) {
                // Counts the instance's pixels that border the piece. The piece joins the instance
                // with the most contact, the earlier on a tie, and one that touches none becomes
                // an instance of its own with score 1.0.
                const int touch = cv::countNonZero(ring & kept[e].mask);
                if (touch > best_touch) {
                    best = e;
                    best_touch = touch;
                }
            }
            if (best) cv::bitwise_or(kept[*best].mask, piece, kept[*best].mask);
            else kept.push_back({next_index++, 1.0, piece.clone()});
        }
    }
    // Conversion to float waits until here because the bitwise steps above need planes of one
    // 8-bit type.
    for (auto& k : kept) {
        cv::Mat f;
        k.mask.convertTo(f, CV_32F);
        k.mask = f;
    }
    return {kept, ed};
}

}  // namespace tsy::maskserver
