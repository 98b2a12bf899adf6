/*
 * Validates the crop windows of a session request and carries masks and pins between the plate and
 * the frames the model sees. Input is checked once by parse_crop_windows, whose windows and plate
 * size have the types of the crop fields that the const methods read. A mask carries no tag for
 * the space it is in, so its size decides: one that does not match the expected size is resampled
 * or handed back as it is, depending on the method. Going in, a mask is cut, padded, then
 * resampled; coming out, those steps are undone in reverse. The fields must be set before the
 * conversions run, since the choice between plate and crop session is made from them on each call.
 */
#include "cli/maskserver/session_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::maskserver {

namespace {

namespace fm = frame_margin;

std::string window_text(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return "(" + std::to_string(x0) + ", " + std::to_string(y0) + ", " + std::to_string(x1) + ", " +
           std::to_string(y1) + ")";
}

// A value of a window or plate size that is a number but not a finite one.
bool not_finite(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// The dims test keeps out arrays of more than two dimensions, whose cols and rows mean nothing.
// The pixel type is not compared, so a caller that needs 8-bit grey has to ask for it separately.
bool same_size(const cv::Mat& m, cv::Size size) { return m.dims == 2 && m.cols == size.width && m.rows == size.height; }

void require_grey8(const cv::Mat& mask, const char* what) {
    if (mask.type() != CV_8UC1)
        throw ValueError(std::string(what) + " must be an 8-bit single-channel mask");
}

// A pin as two real numbers; ValueError for anything else.
std::pair<double, double> pin_xy(const Json& pin) {
    if (!pin.is_array() || pin.size() != 2)
        throw ValueError("a pin is two numbers (x, y), not " + values::repr(pin));
    double x = 0.0;
    double y = 0.0;
    // Only the conversion's TypeError is turned into a ValueError, so a pin such as [null, 0.5]
    // can be reported whole instead of by its one bad value.
    try {
        x = values::to_float(pin[0]);
        y = values::to_float(pin[1]);
    } catch (const TypeError&) {
        throw ValueError("a pin is two numbers (x, y), not " + values::repr(pin));
    }
    // A pin that is nowhere on the frame cannot be mapped into a window or a margin.
    if (!std::isfinite(x) || !std::isfinite(y))
        throw ValueError("pin coordinates must be finite numbers, not " + json::dumps(pin));
    return {x, y};
}

}  // namespace

std::optional<std::pair<WindowsByFrame, cv::Size>> parse_crop_windows(const Json& params,
                                                                      std::int64_t frame_count) {
    // A named object, because the references below may bind to it and must stay valid to the end
    // of the function. contains is asked first, so the lookup on the const object never meets a
    // missing key.
    const Json none;
    const Json& windows = params.is_object() && params.contains("crop_windows") ? params["crop_windows"] : none;
    const Json& plate = params.is_object() && params.contains("crop_plate") ? params["crop_plate"] : none;
    // Comes before the type checks: a falsy value of whatever type means a whole-plate session,
    // not a TypeError. One of the two without the other also means no crop.
    if (!values::truthy(windows) || !values::truthy(plate)) return std::nullopt;
    if (!windows.is_array()) throw TypeError("crop_windows must be a list of windows, not " + values::repr(windows));
    if (!plate.is_array()) throw TypeError("crop_plate must be a width and a height, not " + values::repr(plate));

    const auto count = static_cast<std::int64_t>(windows.size());
    if (count != frame_count)
        throw ValueError("crop_windows has " + std::to_string(count) + " entries for " +
                         std::to_string(frame_count) + " frames");

    // Holds the bounds at 64 bits until they have been compared with the plate, so that a huge
    // value is refused rather than wrapped into a plausible int.
    struct Raw {
        std::int64_t v[4];
    };
    std::vector<Raw> raw;
    raw.reserve(windows.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const Json& entry = windows[static_cast<std::size_t>(i)];
        if (!entry.is_array())
            throw TypeError("crop window of frame " + std::to_string(i) + " must be a list of four numbers, not " +
                            values::repr(entry));
        if (entry.size() < 4)
            throw IndexError("crop window of frame " + std::to_string(i) + " needs four values, it has " +
                             std::to_string(entry.size()));
        // Must precede the integer conversion, which has no whole number to give for an infinity
        // or NaN. A value that is not a float passes this test and is left to to_int. Values after
        // the fourth are not looked at.
        for (int k = 0; k < 4; ++k)
            if (not_finite(entry[k]))
                throw ValueError("crop window of frame " + std::to_string(i) + " is not a finite box: " +
                                 json::dumps(entry));
        Raw r{};
        for (int k = 0; k < 4; ++k) r.v[k] = values::to_int(entry[k]);
        raw.push_back(r);
    }

    if (plate.size() < 2)
        throw IndexError("crop_plate needs a width and a height, it has " + std::to_string(plate.size()) + " value(s)");
    if (not_finite(plate[0]) || not_finite(plate[1]))
        throw ValueError("crop_plate must be a positive finite width and height, not " + json::dumps(plate));
    const std::int64_t pw = values::to_int(plate[0]);
    const std::int64_t ph = values::to_int(plate[1]);
    // Tested after truncation, so a width of 0.5 has become 0 and is refused. The upper limit is
    // what makes the int casts of the plate size, and of the window bounds below it, lossless.
    if (pw <= 0 || ph <= 0 || pw > std::numeric_limits<int>::max() || ph > std::numeric_limits<int>::max())
        throw ValueError("crop_plate must be a positive finite width and height, not " + json::dumps(plate));

    // A window that leaves the plate would make the staged frames and the masks carried in
    // and out of the session disagree, or reach outside the plate.
    WindowsByFrame by_frame;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto& [x0, y0, x1, y1] = raw[static_cast<std::size_t>(i)].v;
        // Bounds are inclusive, hence the strict comparison with the plate size: on a plate 100
        // wide, x1 may be 99 but not 100. x0 equal to x1 is a valid window one column wide, so a
        // parsed window has a width and height of at least 1.
        if (!(0 <= x0 && x0 <= x1 && x1 < pw && 0 <= y0 && y0 <= y1 && y1 < ph))
            throw ValueError("crop window of frame " + std::to_string(i) + ", " + window_text(x0, y0, x1, y1) +
                             ", does not lie inside the " + std::to_string(pw) + "x" + std::to_string(ph) + " plate");
        by_frame[i] = CropWindow{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
    }
    return std::make_pair(std::move(by_frame), cv::Size(static_cast<int>(pw), static_cast<int>(ph)));
}

// Guards the dereferences of CROP_WINDOWS and CROP_PLATE_SIZE in the methods below. CROP_INPUT is
// not covered, so code that uses it has to test it as well.
bool SessionGeometry::cropped() const { return CROP_WINDOWS && !CROP_WINDOWS->empty() && CROP_PLATE_SIZE; }

// Call only after cropped() has returned true, as CROP_WINDOWS is dereferenced without a test. The
// pointer leads into the map itself and lasts only as long as that entry does.
const CropWindow* SessionGeometry::window_of(const Json& frame_index) const {
    const auto it = CROP_WINDOWS->find(values::to_int(frame_index));
    return it == CROP_WINDOWS->end() ? nullptr : &it->second;
}

Margin SessionGeometry::_crop_margin(const Json& frame_index) const {
    if (!CROP_MARGINS) return NO_MARGIN;
    const auto it = CROP_MARGINS->find(values::to_int(frame_index));
    return it == CROP_MARGINS->end() ? NO_MARGIN : it->second;
}

cv::Mat SessionGeometry::_cut_margin(const cv::Mat& mask) const {
    if (!FRAME_MARGIN || !MARGIN_PLATE_SIZE) return mask;
    if (!same_size(mask, FRAME_MARGIN.padded_size(*MARGIN_PLATE_SIZE))) return mask;
    // The clone gives the result its own continuous pixels, so it neither shares memory with the
    // mask passed in nor keeps that larger buffer alive.
    return fm::cut(mask, FRAME_MARGIN).clone();
}

cv::Mat SessionGeometry::_pad_to_margin(const cv::Mat& mask) const {
    if (!FRAME_MARGIN || !MARGIN_PLATE_SIZE) return mask;
    // Tested before the plate size, so a mask that has already been through here does not get a
    // second margin.
    if (same_size(mask, FRAME_MARGIN.padded_size(*MARGIN_PLATE_SIZE))) return mask;
    // Shares the pixels of mask at first. The resize below writes to a different size and so
    // allocates a new buffer, leaving the caller's mask untouched.
    cv::Mat plate = mask;
    if (!same_size(mask, *MARGIN_PLATE_SIZE)) {
        // Another scale of the plate: brought to the plate before the margin is added, so
        // the mask is never stretched over the margin too.
        require_grey8(mask, "a seed mask of another size than the plate");
        cv::resize(mask, plate, *MARGIN_PLATE_SIZE, 0, 0, cv::INTER_NEAREST_EXACT);
    }
    return fm::pad(plate, FRAME_MARGIN);
}

Json SessionGeometry::_points_into_margin(const Json& points) const {
    if (points.is_null() || (points.is_array() && points.empty())) return points;
    // Without a margin the value goes back unexamined, so malformed pins are refused here only
    // when there is a margin to map them into.
    if (!FRAME_MARGIN || !MARGIN_PLATE_SIZE) return points;
    if (!points.is_array()) throw ValueError("pins must be a list, not " + values::repr(points));
    Json out = Json::array();
    for (const Json& pin : points) {
        const auto [x, y] = pin_xy(pin);
        const auto [px, py] = fm::point_in(x, y, *MARGIN_PLATE_SIZE, FRAME_MARGIN);
        out.push_back(Json::array({px, py}));
    }
    return out;
}

cv::Mat SessionGeometry::_crop_to_window(const cv::Mat& mask, const Json& frame_index) const {
    if (!cropped() || !CROP_INPUT) return mask;
    // A mask of another size is not known to lie on the plate, so the window's plate pixels could
    // not be applied to it.
    if (!same_size(mask, *CROP_PLATE_SIZE)) return mask;
    const CropWindow* w = window_of(frame_index);
    if (!w) return mask;
    // Turns the inclusive bounds into the half-open ranges OpenCV takes: columns 10 to 39 become
    // Range(10, 40), 30 columns. The clamps keep the ranges inside the mask, since the public
    // fields can hold windows that parse_crop_windows never checked.
    const int c0 = std::clamp(w->x0, 0, mask.cols);
    const int c1 = std::clamp(w->x1 + 1, 0, mask.cols);
    const int r0 = std::clamp(w->y0, 0, mask.rows);
    const int r1 = std::clamp(w->y1 + 1, 0, mask.rows);
    if (c1 <= c0 || r1 <= r0) return mask;
    // Placed after the early returns, so a mask that is handed back unchanged may have any type.
    require_grey8(mask, "a seed mask");
    const cv::Mat padded = fm::pad(mask(cv::Range(r0, r1), cv::Range(c0, c1)), _crop_margin(frame_index));
    cv::Mat out;
    // Nearest neighbour copies existing values, so the resampled seed gains no in-between greys
    // along its outline.
    cv::resize(padded, out, *CROP_INPUT, 0, 0, cv::INTER_NEAREST_EXACT);
    return out;
}

cv::Mat SessionGeometry::_restore_to_plate(const cv::Mat& binary, const Json& frame_index) const {
    if (!cropped()) return _cut_margin(binary);
    const CropWindow* w = window_of(frame_index);
    if (!w) return binary;
    const cv::Size plate = *CROP_PLATE_SIZE;
    if (w->x0 < 0 || w->y0 < 0) return binary;  // no place on the plate to put it
    // Clips the window at the plate's edge: columns 80 to 119 on a plate 100 wide give min(40, 20)
    // = 20. The same cw and ch size the resample target and the final rectangle, which must agree
    // for the copy to fit.
    const int cw = std::min(w->width(), plate.width - w->x0);
    const int ch = std::min(w->height(), plate.height - w->y0);
    if (cw <= 0 || ch <= 0) return binary;
    const Margin margin = _crop_margin(frame_index);
    const cv::Size target = margin.padded_size(cw, ch);
    cv::Mat sized = binary;
    if (!same_size(binary, target)) {
        require_grey8(binary, "a published mask");
        cv::Mat smooth;
        cv::resize(binary, smooth, target, 0, 0, cv::INTER_LINEAR);
        // Linear resampling leaves greys between 0 and 255 along the outline, and this makes the
        // mask two-valued again: 127 becomes 0 and 128 becomes 255.
        cv::threshold(smooth, sized, 127, 255, cv::THRESH_BINARY);
    }
    cv::Mat window = fm::cut(sized, margin);
    // Reached only by a mask that already had the target size, since the resampling branch demands
    // 8-bit grey. The type has to match the plate for copyTo to write into it. The conversion does
    // not scale, so a float 1.0 becomes 1, not 255.
    if (window.type() != CV_8UC1) {
        if (window.channels() != 1) throw ValueError("a published mask must be single-channel");
        window.convertTo(window, CV_8U);
    }
    cv::Mat out = cv::Mat::zeros(plate.height, plate.width, CV_8U);
    window.copyTo(out(cv::Rect(w->x0, w->y0, cw, ch)));
    return out;
}

PinsInWindow SessionGeometry::_points_to_window(const Json& points, const Json& point_labels,
                                                const Json& frame_index) const {
    PinsInWindow result;
    Json pins = Json::array();
    if (!points.is_null()) {
        if (!points.is_array()) throw TypeError("pins must be a list, not " + values::repr(points));
        // Only the outer shape of a pin is checked here. Its coordinates are read by pin_xy when
        // the pin is mapped, so pins that are returned as copied keep whatever they hold.
        for (const Json& pin : points) {
            if (!pin.is_array()) throw TypeError("a pin must be a list of two numbers, not " + values::repr(pin));
            pins.push_back(pin);
        }
    }
    std::vector<std::int64_t> labels;
    if (!point_labels.is_null()) {
        if (!point_labels.is_array())
            throw TypeError("pin labels must be a list, not " + values::repr(point_labels));
        for (const Json& label : point_labels) labels.push_back(values::to_int(label));
    }
    // Labels that do not pair up with the pins cannot be trusted for any pin: all count as
    // positive, so that none is silently dropped as a negative.
    if (labels.size() != pins.size()) labels.assign(pins.size(), 1);

    if (pins.empty() || !cropped()) {
        // The mapping keeps the number and order of the pins, so the labels still pair up with
        // them.
        result.points = _points_into_margin(pins);
        result.labels = std::move(labels);
        return result;
    }
    const CropWindow* w = window_of(frame_index);
    if (!w) {
        result.points = std::move(pins);
        result.labels = std::move(labels);
        return result;
    }
    const double ww = w->width();
    const double wh = w->height();
    const double pw = CROP_PLATE_SIZE->width;
    const double ph = CROP_PLATE_SIZE->height;
    const Margin margin = _crop_margin(frame_index);
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const auto [x, y] = pin_xy(pins[i]);
        // From a fraction of the plate to plate pixels, then to a fraction of the window. With a
        // plate 1000 wide and a window from column 200 to 599, x = 0.3 is pixel 300 and u = (300 -
        // 200) / 400 = 0.25, while x = 0.15 gives -0.125 and lies outside.
        const double u = (x * pw - w->x0) / ww;
        const double v = (y * ph - w->y0) / wh;
        // Both ends count as inside, so a pin exactly on the far edge (u = 1.0) is kept. The test
        // comes before the margin is applied: a pin that would fall in the margin is outside the
        // window.
        if (0.0 <= u && u <= 1.0 && 0.0 <= v && v <= 1.0) {
            const auto [mu, mv] = fm::point_in(u, v, cv::Size(w->width(), w->height()), margin);
            result.points.push_back(Json::array({mu, mv}));
            result.labels.push_back(labels[i]);
        } else if (labels[i] == 0) {
            ++result.dropped_negative;
        } else {
            ++result.outside_positive;
        }
    }
    return result;
}

}  // namespace tsy::maskserver
