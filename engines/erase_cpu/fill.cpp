#include "engines/erase_cpu/fill.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pthread.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::erase_cpu {
namespace {

// Flow is measured on frames no wider than this; the background's motion is smooth, and
// the flow's cost grows with the pixel count.
constexpr int FLOW_MAX_WIDTH = 960;
// ...and on frames no smaller than this on either side: the flow's pyramid needs a few
// patches across its coarsest level. A strip keeps this many rows however wide it is, and
// a smaller frame is measured with its edges extended.
constexpr int FLOW_MIN_SIDE = 32;
// Flow this close to a hole is measured on the object, not the background.
constexpr int FLOW_BAND_PX = 6;
constexpr float KNOWN = 0.5f;
// Largest local deviation from the background's fitted motion that is taken as real.
constexpr float MAX_RESIDUAL_PX = 2.0f;

void check_inputs(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes) {
    if (frames.empty()) throw ValueError("a fill needs at least one frame");
    if (frames.size() != holes.size()) throw ValueError("one hole per frame is needed");
    const cv::Size size = frames[0].size();
    for (std::size_t t = 0; t < frames.size(); ++t) {
        if (frames[t].type() != CV_32FC3 || frames[t].size() != size)
            throw ValueError("frames must be 3-channel float images of one size");
        if (holes[t].type() != CV_8UC1 || holes[t].size() != size)
            throw ValueError("holes must be 8-bit single-channel images of the frames' size");
    }
}

// Distance of every pixel to the nearest hole pixel (0 inside the hole).
cv::Mat hole_distance(const cv::Mat& hole) {
    cv::Mat outside = hole == 0;
    cv::Mat dist;
    if (cv::countNonZero(hole) == 0) return cv::Mat(hole.size(), CV_32F, cv::Scalar(1e9));
    cv::distanceTransform(outside, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    return dist;
}

// Blend weight of the fill: 1 in the hole, falling off over the margin, 0 beyond.
cv::Mat blend_alpha(const cv::Mat& dist, int margin) {
    cv::Mat alpha(dist.size(), CV_32F);
    for (int y = 0; y < dist.rows; ++y) {
        const float* d = dist.ptr<float>(y);
        float* a = alpha.ptr<float>(y);
        for (int x = 0; x < dist.cols; ++x)
            a[x] = d[x] <= 0.0f ? 1.0f
                 : d[x] <= static_cast<float>(margin) ? 1.0f - d[x] / static_cast<float>(margin + 1)
                                                      : 0.0f;
    }
    return alpha;
}

cv::Mat grey8(const cv::Mat& frame) {
    cv::Mat g, g8;
    cv::cvtColor(frame, g, cv::COLOR_RGB2GRAY);
    g.convertTo(g8, CV_8U, 255.0);
    return g8;
}

// Fills the invalid part of a vector field from its valid part: averages over ever coarser
// grids, then pulled back down, so a hole takes the motion of its surroundings.
cv::Mat complete_field(const cv::Mat& field, const cv::Mat& valid) {
    std::vector<cv::Mat> sums, weights;
    cv::Mat w;
    valid.convertTo(w, CV_32F, 1.0 / 255.0);
    cv::Mat wf;
    cv::Mat w2;
    cv::merge(std::vector<cv::Mat>{w, w}, w2);
    cv::multiply(field, w2, wf);
    sums.push_back(wf);
    weights.push_back(w);
    while (sums.back().cols > 2 && sums.back().rows > 2) {
        cv::Mat s, ww;
        const cv::Size half((sums.back().cols + 1) / 2, (sums.back().rows + 1) / 2);
        cv::resize(sums.back(), s, half, 0, 0, cv::INTER_AREA);
        cv::resize(weights.back(), ww, half, 0, 0, cv::INTER_AREA);
        sums.push_back(s);
        weights.push_back(ww);
    }
    cv::Mat result;
    for (int k = static_cast<int>(sums.size()) - 1; k >= 0; --k) {
        const cv::Mat& s = sums[static_cast<std::size_t>(k)];
        const cv::Mat& ww = weights[static_cast<std::size_t>(k)];
        cv::Mat up;
        if (result.empty()) up = cv::Mat::zeros(s.size(), CV_32FC2);
        else cv::resize(result, up, s.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat level(s.size(), CV_32FC2);
        for (int y = 0; y < s.rows; ++y) {
            const cv::Vec2f* sp = s.ptr<cv::Vec2f>(y);
            const float* wp = ww.ptr<float>(y);
            const cv::Vec2f* upp = up.ptr<cv::Vec2f>(y);
            cv::Vec2f* out = level.ptr<cv::Vec2f>(y);
            for (int x = 0; x < s.cols; ++x) {
                const float a = std::min(1.0f, wp[x] * 2.0f);
                const cv::Vec2f mean = wp[x] > 1e-6f ? sp[x] / wp[x] : cv::Vec2f(0, 0);
                out[x] = a * mean + (1.0f - a) * upp[x];
            }
        }
        result = level;
    }
    // Valid pixels keep their own measurement exactly.
    cv::Mat out = result.clone();
    field.copyTo(out, valid);
    return out;
}

// Optical flow between two frames at the resolution flow is measured at, and what is
// needed to clean it: both directions, and where either frame's hole could spoil it.
struct RawFlow {
    cv::Mat flow;     // CV_32FC2, a(x) ~ b(x + flow(x)), at flow scale
    cv::Mat unknown;  // CV_8U, the holes of both frames grown by the band, at flow scale
};

double flow_scale(cv::Size size) {
    double scale = size.width > FLOW_MAX_WIDTH ? static_cast<double>(FLOW_MAX_WIDTH) / size.width : 1.0;
    const int shorter = std::min(size.width, size.height);
    if (shorter * scale < FLOW_MIN_SIDE) scale = std::min(1.0, static_cast<double>(FLOW_MIN_SIDE) / shorter);
    return scale;
}

// `image` extended by its edge pixels to at least FLOW_MIN_SIDE on each side.
cv::Mat at_least_flow_size(const cv::Mat& image) {
    const int bottom = std::max(0, FLOW_MIN_SIDE - image.rows), right = std::max(0, FLOW_MIN_SIDE - image.cols);
    if (bottom == 0 && right == 0) return image;
    cv::Mat out;
    cv::copyMakeBorder(image, out, 0, bottom, 0, right, cv::BORDER_REPLICATE);
    return out;
}

cv::Mat at_flow_scale(const cv::Mat& image, double scale, int interp) {
    if (scale >= 1.0) return image;
    cv::Mat out;
    cv::resize(image, out, cv::Size(), scale, scale, interp);
    return out;
}

// A grey frame with its hole painted over by the smooth colour of its surroundings, so the
// flow sees the background and not the object that is to go.
cv::Mat without_hole(const cv::Mat& grey8, const cv::Mat& hole) {
    cv::Mat g, two;
    grey8.convertTo(g, CV_32F);
    cv::merge(std::vector<cv::Mat>{g, cv::Mat::zeros(g.size(), CV_32F)}, two);
    std::vector<cv::Mat> parts;
    cv::split(complete_field(two, hole == 0), parts);
    cv::Mat out;
    parts[0].convertTo(out, CV_8U);
    return out;
}

// What the flow between a frame and either neighbour reads of it, at flow scale: its
// hole grown by the band, and its grey picture with that hole painted over (extended to
// the flow's least size). A frame's flow input is the same for both of its pairs and
// both directions of each, so it is made once.
struct FlowInput {
    cv::Mat unknown;  // CV_8U
    cv::Mat grey;     // CV_8U
    cv::Size size;    // the frame's size at flow scale
};

FlowInput flow_input(const cv::Mat& grey8_frame, const cv::Mat& hole) {
    const double scale = flow_scale(grey8_frame.size());
    const cv::Mat g = at_flow_scale(grey8_frame, scale, cv::INTER_AREA);
    const int r = std::max(1, static_cast<int>(std::lround(FLOW_BAND_PX * scale)));
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
    FlowInput in;
    cv::resize(hole, in.unknown, g.size(), 0, 0, cv::INTER_NEAREST);
    cv::dilate(in.unknown, in.unknown, disc);
    in.grey = at_least_flow_size(without_hole(g, in.unknown));
    in.size = g.size();
    return in;
}

RawFlow measure_flow(const FlowInput& a, const FlowInput& b) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    RawFlow raw;
    dis->calc(a.grey, b.grey, raw.flow);
    if (raw.flow.size() != a.size) raw.flow = raw.flow(cv::Rect(cv::Point(0, 0), a.size)).clone();
    raw.unknown = a.unknown | b.unknown;
    return raw;
}

// 255 where following `there` from x and `back` from where it lands returns to x: flow
// that a moving object spoiled fails the round trip.
cv::Mat consistent(const cv::Mat& there, const cv::Mat& back) {
    cv::Mat ok(there.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < there.rows; ++y) {
        const cv::Vec2f* f = there.ptr<cv::Vec2f>(y);
        std::uint8_t* o = ok.ptr<std::uint8_t>(y);
        for (int x = 0; x < there.cols; ++x) {
            const int bx = static_cast<int>(std::lround(x + f[x][0]));
            const int by = static_cast<int>(std::lround(y + f[x][1]));
            if (bx < 0 || by < 0 || bx >= back.cols || by >= back.rows) continue;
            const cv::Vec2f round = f[x] + back.at<cv::Vec2f>(by, bx);
            if (round.dot(round) <= 1.0f) o[x] = 255;
        }
    }
    return ok;
}

// The background's motion as one affine map, fitted robustly to the trusted flow; the
// hole takes this motion, plus whatever local deviation its surroundings show.
cv::Mat background_model(const cv::Mat& flow, const cv::Mat& trusted) {
    std::vector<cv::Point2f> from, to;
    const int stride = std::max(2, flow.cols / 80);
    for (int y = stride / 2; y < flow.rows; y += stride)
        for (int x = stride / 2; x < flow.cols; x += stride) {
            if (!trusted.at<std::uint8_t>(y, x)) continue;
            const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
            from.emplace_back(static_cast<float>(x), static_cast<float>(y));
            to.emplace_back(static_cast<float>(x) + f[0], static_cast<float>(y) + f[1]);
        }
    cv::Mat model = cv::Mat::zeros(flow.size(), CV_32FC2);
    if (from.size() < 12) return model;
    const cv::Mat affine = cv::estimateAffine2D(from, to, cv::noArray(), cv::RANSAC, 1.0);
    if (affine.empty()) return model;
    const cv::Matx23d m(affine);
    for (int y = 0; y < flow.rows; ++y) {
        cv::Vec2f* out = model.ptr<cv::Vec2f>(y);
        for (int x = 0; x < flow.cols; ++x)
            out[x] = cv::Vec2f(static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2) - x),
                               static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2) - y));
    }
    return model;
}

// The background's flow at full resolution: measured where it can be trusted, the fitted
// motion plus the completed deviation elsewhere.
cv::Mat background_flow(const RawFlow& raw, const cv::Mat& back, cv::Size full) {
    cv::Mat trusted = (raw.unknown == 0) & consistent(raw.flow, back);
    const cv::Mat model = background_model(raw.flow, trusted);
    // Only deviations of the size parallax gives are kept; larger ones near a moving
    // object are the object's motion leaking into the flow around it.
    const cv::Mat residual = raw.flow - model;
    cv::Mat small(residual.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < residual.rows; ++y) {
        const cv::Vec2f* r = residual.ptr<cv::Vec2f>(y);
        std::uint8_t* o = small.ptr<std::uint8_t>(y);
        for (int x = 0; x < residual.cols; ++x) o[x] = r[x].dot(r[x]) <= MAX_RESIDUAL_PX * MAX_RESIDUAL_PX ? 255 : 0;
    }
    cv::Mat flow = model + complete_field(residual, trusted & small);
    if (flow.size() != full) {
        cv::Mat up;
        cv::resize(flow, up, full, 0, 0, cv::INTER_LINEAR);
        up *= static_cast<double>(full.width) / flow.cols;
        flow = up;
    }
    return flow;
}

// Sampling maps for cv::remap: the pixel grid moved by the flow, in the fixed-point form
// remap works in anyway (whole pixel plus a 1/32 fraction), which holds a window's maps
// in three quarters of the memory.
struct Maps {
    cv::Mat xy;    // CV_16SC2
    cv::Mat frac;  // CV_16UC1
    cv::Point origin{};  // where the maps' first sample lies in the frame
};

// The maps of `flow` over `keep` (inside the flow's extent) alone, made over `keep` alone:
// each sample depends on its own pixel's flow, and maps over the whole frame would hold
// several frames' worth of scratch for every flow being measured at once.
Maps flow_maps(const cv::Mat& flow, const cv::Rect& keep) {
    cv::Mat mx(keep.size(), CV_32F), my(keep.size(), CV_32F);
    for (int y = 0; y < keep.height; ++y) {
        const cv::Vec2f* f = flow.ptr<cv::Vec2f>(keep.y + y) + keep.x;
        float* px = mx.ptr<float>(y);
        float* py = my.ptr<float>(y);
        for (int x = 0; x < keep.width; ++x) {
            px[x] = static_cast<float>(keep.x + x) + f[x][0];
            py[x] = static_cast<float>(keep.y + y) + f[x][1];
        }
    }
    Maps maps;
    cv::convertMaps(mx, my, maps.xy, maps.frac, CV_16SC2, false);
    maps.origin = keep.tl();
    return maps;
}

// The nearest sample of a single-channel float image at the maps' positions, 0 outside.
cv::Mat warp_nearest(const cv::Mat& src, const Maps& maps) {
    constexpr int half = cv::INTER_TAB_SIZE / 2;
    cv::Mat out(maps.xy.size(), CV_32F);
    for (int y = 0; y < out.rows; ++y) {
        const cv::Vec2s* xy = maps.xy.ptr<cv::Vec2s>(y);
        const std::uint16_t* fr = maps.frac.ptr<std::uint16_t>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x) {
            const int fx = fr[x] & (cv::INTER_TAB_SIZE - 1), fy = fr[x] >> 5;
            const int sx = xy[x][0] + (fx >= half ? 1 : 0), sy = xy[x][1] + (fy >= half ? 1 : 0);
            o[x] = sx < 0 || sy < 0 || sx >= src.cols || sy >= src.rows ? 0.0f : src.at<float>(sy, sx);
        }
    }
    return out;
}

cv::Mat warp(const cv::Mat& src, const Maps& maps, int interp) {
    if (interp == cv::INTER_NEAREST) return warp_nearest(src, maps);
    cv::Mat out;
    cv::remap(src, out, maps.xy, maps.frac, interp, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

// What one direction of flow chains knows of a frame: colour, whether known, and from how
// many frames away it was carried (0 for the frame's own pixels).
struct Carried {
    cv::Mat value;  // CV_32FC3
    cv::Mat known;  // CV_32F, 1 or 0
    cv::Mat dist;   // CV_32F
};

Carried own_pixels(const cv::Mat& frame, const cv::Mat& region) {
    Carried c;
    if (frame.empty()) return c;
    c.value = frame.clone();
    c.known = cv::Mat(frame.size(), CV_32F, cv::Scalar(1.0f));
    c.known.setTo(0.0f, region);
    c.dist = cv::Mat(frame.size(), CV_32F, cv::Scalar(0.0f));
    return c;
}

float neighbour_weight(const std::vector<float>& weights, float dist) {
    if (weights.empty()) return 1.0f;
    const std::size_t i = static_cast<std::size_t>(std::max(1.0f, dist)) - 1;
    return weights[std::min(i, weights.size() - 1)];
}

// Per-frame inpainting of the pixels that `unknown` marks, on an 8-bit copy.
void inpaint_unknown(cv::Mat& value, const cv::Mat& unknown) {
    if (cv::countNonZero(unknown) == 0) return;
    cv::Mat v8, out8, outf;
    value.convertTo(v8, CV_8UC3, 255.0);
    cv::inpaint(v8, unknown, out8, 3.0, cv::INPAINT_TELEA);
    out8.convertTo(outf, CV_32FC3, 1.0 / 255.0);
    outf.copyTo(value, unknown);
}

// The input outside the region, the blend of fill and input inside it.
cv::Mat composite(const cv::Mat& input, const cv::Mat& fill, const cv::Mat& alpha, const cv::Mat& region) {
    cv::Mat out = input.clone();
    for (int y = 0; y < input.rows; ++y) {
        const std::uint8_t* r = region.ptr<std::uint8_t>(y);
        const float* a = alpha.ptr<float>(y);
        const cv::Vec3f* in = input.ptr<cv::Vec3f>(y);
        const cv::Vec3f* f = fill.ptr<cv::Vec3f>(y);
        cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
        for (int x = 0; x < input.cols; ++x)
            if (r[x]) o[x] = a[x] >= 1.0f ? f[x] : a[x] * f[x] + (1.0f - a[x]) * in[x];
    }
    return out;
}

cv::Rect grown_box(const cv::Mat& region, int by) {
    const cv::Rect box = cv::boundingRect(region);
    if (box.empty()) return box;
    cv::Rect grown(box.x - by, box.y - by, box.width + 2 * by, box.height + 2 * by);
    return grown & cv::Rect(0, 0, region.cols, region.rows);
}

}  // namespace

cv::Mat blend_region(const cv::Mat& hole, int blend_margin_px) {
    const cv::Mat dist = hole_distance(hole);
    return dist <= static_cast<float>(std::max(0, blend_margin_px));
}


namespace {

// What a window's fill leaves for a frame: the fill inside the box around its blend
// region (the frame's own pixels elsewhere).
struct WindowFill {
    cv::Rect box;
    cv::Mat fill;  // CV_32FC3, box-sized; empty when the frame has no hole
};

void check_frame(const cv::Mat& frame, const cv::Mat& hole, cv::Size size) {
    if ((frame.type() != CV_32FC3 && frame.type() != CV_8UC3) || frame.size() != size)
        throw ValueError("frames must be 3-channel float or 8-bit images of one size");
    if (hole.type() != CV_8UC1 || hole.size() != size)
        throw ValueError("holes must be 8-bit single-channel images of the frames' size");
}

// The float frame of 8-bit pixels, scaled as the clip readers scale them.
cv::Mat float_of_8bit(const cv::Mat& rgb8) {
    cv::Mat out;
    rgb8.convertTo(out, CV_32FC3, 1.0 / 255.0);
    return out;
}

// A frame as a window holds it: its pixels in 8 bits when they give back the very same
// floats (frames decoded from a movie do), a quarter of the float frame; as given
// otherwise. An 8-bit frame is held as it came, sharing the reader's pixels rather than
// keeping a second copy beside them. Only the box around its hole is held at full precision for the fill, the
// hole and the blend region cut to that box. Where the stream reads frames back, only the
// pixels near the box are kept (`near`), and the rest is read back when it is needed.
struct HeldFrame {
    cv::Mat pixels;  // CV_8UC3 or CV_32FC3: the whole frame, or its part over `near` alone
    cv::Rect box;    // around the blend region, grown by 2; empty without a hole
    cv::Mat hole;    // CV_8UC1, box-sized
    cv::Mat region;  // CV_8UC1, box-sized: the hole grown by the blend margin
    cv::Rect near;   // the part of the frame `pixels` holds
    cv::Size size;   // the whole frame's
    int t = 0;
    const std::function<void(int, cv::Mat&)>* reread = nullptr;  // set where `pixels` holds `near` alone

    // The whole frame as held, or read back (a reader may hand out pixels it keeps).
    cv::Mat whole() const {
        if (!reread) return pixels;
        cv::Mat w;
        (*reread)(t, w);
        if (w.size() != size || (w.type() != CV_8UC3 && w.type() != CV_32FC3))
            throw ValueError("a frame read back is not the frame that was read");
        return w;
    }
    // The whole frame in float; `copy` is told whether it is a picture of its own.
    cv::Mat frame(bool* copy = nullptr) const {
        const cv::Mat w = whole();
        if (copy) *copy = w.type() == CV_8UC3;
        return w.type() == CV_8UC3 ? float_of_8bit(w) : w;
    }
    // The float pixels of `rect` alone, a copy of their own: the same values as the whole
    // frame's there, without converting the rest of it.
    cv::Mat copy_of(const cv::Rect& rect) const {
        if ((rect & near) == rect) {
            const cv::Mat part = pixels(rect - near.tl());
            return part.type() == CV_8UC3 ? float_of_8bit(part) : part.clone();
        }
        const cv::Mat w = whole();
        return w.type() == CV_8UC3 ? float_of_8bit(w(rect)) : w(rect).clone();
    }
};

cv::Mat compact_pixels(const cv::Mat& frame) {
    cv::Mat eight;
    frame.convertTo(eight, CV_8UC3, 255.0);
    const cv::Mat back = float_of_8bit(eight);
    const std::size_t row_bytes = static_cast<std::size_t>(frame.cols) * frame.elemSize();
    for (int y = 0; y < frame.rows; ++y)
        if (std::memcmp(back.ptr(y), frame.ptr(y), row_bytes) != 0) return frame.clone();
    return eight;
}

// Pixels kept around a frame's box where the stream reads frames back: what its chains,
// its inpainting and its neighbours' stabilisation read of it lies within this of the
// box unless the background moves further than this between two frames (then the frame
// is read back for it).
constexpr int NEAR_BOX_PX = 32;

HeldFrame hold_frame(const cv::Mat& frame, const cv::Mat& hole, int margin, int t,
                     const std::function<void(int, cv::Mat&)>* reread) {
    HeldFrame held;
    held.size = frame.size();
    held.near = cv::Rect(cv::Point(0, 0), frame.size());
    const cv::Mat region = hole_distance(hole) <= static_cast<float>(margin);
    held.box = grown_box(region, 2);
    if (!held.box.empty()) {
        held.hole = hole(held.box).clone();
        held.region = region(held.box).clone();
    }
    if (reread && *reread) {
        held.t = t;
        held.reread = reread;
        held.near = held.box.empty() ? cv::Rect()
                                     : cv::Rect(held.box.x - NEAR_BOX_PX, held.box.y - NEAR_BOX_PX,
                                                held.box.width + 2 * NEAR_BOX_PX, held.box.height + 2 * NEAR_BOX_PX) &
                                           cv::Rect(cv::Point(0, 0), frame.size());
        // Float values an 8-bit copy gives back exactly are kept in 8 bits, as a whole frame's are.
        if (!held.near.empty())
            held.pixels = frame.type() == CV_8UC3 ? frame(held.near).clone() : compact_pixels(frame(held.near));
        return held;
    }
    held.pixels = frame.type() == CV_8UC3 ? frame : compact_pixels(frame);
    return held;
}

// grey8 of a held frame's pixels, made a strip of rows at a time from 8-bit pixels: the
// same values as from the whole float frame, without a float copy of it.
cv::Mat grey8_of(const HeldFrame& f) {
    const cv::Mat w = f.whole();
    if (w.type() != CV_8UC3) return grey8(w);
    constexpr int STRIP_ROWS = 32;
    cv::Mat out(w.size(), CV_8U);
    for (int y = 0; y < w.rows; y += STRIP_ROWS) {
        const cv::Range rows(y, std::min(w.rows, y + STRIP_ROWS));
        grey8(float_of_8bit(w.rowRange(rows))).copyTo(out.rowRange(rows));
    }
    return out;
}

// The blend region of a held frame over the whole frame.
cv::Mat full_region(const HeldFrame& f, cv::Size size) {
    cv::Mat region(size, CV_8U, cv::Scalar(0));
    if (!f.box.empty()) f.region.copyTo(region(f.box));
    return region;
}

// ...and over `rect` alone.
cv::Mat region_over(const HeldFrame& f, const cv::Rect& rect) {
    cv::Mat region(rect.size(), CV_8U, cv::Scalar(0));
    const cv::Rect both = f.box & rect;
    if (!both.empty()) f.region(both - f.box.tl()).copyTo(region(both - rect.tl()));
    return region;
}

// A held frame's own knowledge over `rect`.
Carried own_pixels(const HeldFrame& f, const cv::Rect& rect) {
    return own_pixels(f.copy_of(rect), region_over(f, rect));
}

// What a chain knows of a frame inside its box, as the frame's combining reads it: the
// colour, and in one plane whether it is known and from how far it was carried (0 for
// unknown, else the distance plus one). A chain's knowledge is 0 or 1 and its distances
// are whole frames, so one 16-bit plane holds both exactly, and a kept frame takes 14
// bytes a pixel where the chain's own planes take 20. Distances past the plane's range
// take its largest, which weighs as they do for any list of weights shorter than that.
struct KeptChain {
    cv::Mat value;  // CV_32FC3
    cv::Mat code;   // CV_16UC1
};

KeptChain kept_chain(const Carried& chain, const cv::Rect& in) {
    KeptChain kept{chain.value(in).clone(), cv::Mat(in.size(), CV_16U)};
    constexpr float MOST = 65534.0f;
    for (int y = 0; y < in.height; ++y) {
        const float* k = chain.known.ptr<float>(y + in.y) + in.x;
        const float* d = chain.dist.ptr<float>(y + in.y) + in.x;
        std::uint16_t* c = kept.code.ptr<std::uint16_t>(y);
        for (int x = 0; x < in.width; ++x)
            c[x] = k[x] >= KNOWN ? static_cast<std::uint16_t>(std::min(d[x], MOST) + 1.0f) : 0;
    }
    return kept;
}

// The pixels of `rect` (inside the frame) whose values a warp by `maps` over `out` reads,
// both neighbours of a bilinear sample included, cut to the frame.
cv::Rect footprint(const Maps& maps, const cv::Rect& out, cv::Size frame) {
    if (out.empty()) return {};
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    const cv::Rect local = out - maps.origin;
    for (int y = local.y; y < local.y + local.height; ++y) {
        const cv::Vec2s* xy = maps.xy.ptr<cv::Vec2s>(y);
        for (int x = local.x; x < local.x + local.width; ++x) {
            x0 = std::min<int>(x0, xy[x][0]);
            y0 = std::min<int>(y0, xy[x][1]);
            x1 = std::max<int>(x1, xy[x][0]);
            y1 = std::max<int>(y1, xy[x][1]);
        }
    }
    return cv::Rect(x0, y0, x1 - x0 + 2, y1 - y0 + 2) & cv::Rect(cv::Point(0, 0), frame);
}

// `warp` over the part `out` of the maps' extent, of a source given only over `src_rect`
// (which holds the footprint): sample for sample what the warp of the whole frame gives.
cv::Mat warp_part(const cv::Mat& src, const cv::Rect& src_rect, const Maps& maps, const cv::Rect& out, int interp) {
    const cv::Rect local = out - maps.origin;
    if (src_rect.empty()) return cv::Mat(out.size(), src.type(), cv::Scalar::all(0));
    Maps part;
    part.xy = maps.xy(local) - cv::Scalar(src_rect.x, src_rect.y);
    part.frac = maps.frac(local);
    return warp(src, part, interp);
}

// Frame t's knowledge over `rect`, carried from its neighbour's (`next`, known over
// `next_rect`) along the flow t -> neighbour. The region lies inside the box, so only the
// box is warped.
Carried carry(const HeldFrame& f, const cv::Rect& rect, const Carried& next, const cv::Rect& next_rect,
              const Maps& maps) {
    Carried c = own_pixels(f, rect);
    if (f.box.empty()) return c;
    cv::Mat k3;
    cv::merge(std::vector<cv::Mat>{next.known, next.known, next.known}, k3);
    cv::Mat premult;
    cv::multiply(next.value, k3, premult);
    const cv::Mat wv = warp_part(premult, next_rect, maps, f.box, cv::INTER_LINEAR);
    const cv::Mat wk = warp_part(next.known, next_rect, maps, f.box, cv::INTER_LINEAR);
    const cv::Mat wd = warp_part(next.dist, next_rect, maps, f.box, cv::INTER_NEAREST);
    const cv::Point at = f.box.tl() - rect.tl();
    for (int y = 0; y < f.box.height; ++y) {
        const std::uint8_t* r = f.region.ptr<std::uint8_t>(y);
        const cv::Vec3f* v = wv.ptr<cv::Vec3f>(y);
        const float* k = wk.ptr<float>(y);
        const float* d = wd.ptr<float>(y);
        cv::Vec3f* out = c.value.ptr<cv::Vec3f>(y + at.y) + at.x;
        float* ck = c.known.ptr<float>(y + at.y) + at.x;
        float* cd = c.dist.ptr<float>(y + at.y) + at.x;
        for (int x = 0; x < f.box.width; ++x) {
            if (!r[x] || k[x] < KNOWN) continue;
            out[x] = v[x] / k[x];
            ck[x] = 1.0f;
            cd[x] = d[x] + 1.0f;
        }
    }
    return c;
}

// The frame with the fill pasted into its box, over `rect`.
cv::Mat with_fill(const HeldFrame& frame, const cv::Mat& fill, const cv::Rect& box, const cv::Rect& rect) {
    cv::Mat part = frame.copy_of(rect);
    const cv::Rect both = box & rect;
    if (!both.empty()) fill(both - box.tl()).copyTo(part(both - rect.tl()));
    return part;
}

// What each piece of a fill's work costs, in units of about equal time: the refinement
// step of one frame is one. Measured through the server's Pass 1 (frames decoded from its
// movie, delivered as EXR frames) at 672x384 and 1920x1080 with a hole of a few per cent:
// handing a frame on is the dearest piece by far, then its decode and the flow between
// two frames (spread over the threads); what works on the hole's box alone is cheap.
namespace work_cost {
inline constexpr long long READ = 100;
inline constexpr long long FLOW = 75;
inline constexpr long long LATER = 8;     // the background carried from later frames
inline constexpr long long EARLIER = 15;  // ... from earlier ones, and the inpainting
inline constexpr long long STABLE = 12;
inline constexpr long long STEP = 1;
inline constexpr long long WRITE = 900;
}  // namespace work_cost

// The whole work of a fill over `windows` with `steps` refinement steps, in the units of
// work_cost.
long long planned_work(const std::vector<std::pair<int, int>>& windows, int steps) {
    long long total = 0;
    int read_to = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto [first, end] = windows[w];
        const long long n = end - first;
        const int final_end = w + 1 < windows.size() ? windows[w + 1].first : end;
        total += (end - read_to) * work_cost::READ;
        read_to = end;
        total += std::max(0LL, n - 1) * work_cost::FLOW;
        total += n * (work_cost::LATER + work_cost::EARLIER + work_cost::STABLE);
        total += n * steps * work_cost::STEP;
        total += static_cast<long long>(final_end - first) * work_cost::WRITE;
    }
    return total;
}

// The work a fill has done, told to its listener at each piece.
class WorkTally {
public:
    WorkTally(const std::function<void(long long, long long)>& listener, long long total)
        : listener_(listener), total_(total) {}
    bool listened() const { return static_cast<bool>(listener_); }
    void add(long long units) {
        done_ = std::min(total_, done_ + units);
        if (listener_) listener_(done_, total_);
    }

private:
    const std::function<void(long long, long long)>& listener_;
    long long total_;
    long long done_ = 0;
};

// The frames worked on side by side at most, reads, flows, fills and compositions alike: for
// the length of a fill, what the room the process had left as it began holds. Every lane
// holds a frame's working pieces while it works, so a machine of many cores in a small
// memory group would otherwise take more than the group holds, where a few lanes make the
// same frames. Set on the fill's own thread, which makes every one of its side_by_side
// calls: a fill on another thread keeps its own.
thread_local int most_lanes = INT_MAX;

// Work on a window's frames side by side, its order kept where it shows: for i = 0, 1, ...
// `give(i)` (optional) on the calling thread, in order, then `body(i)` on OpenCV's threads,
// then `take(i)` on the calling thread, in order, as soon as body(i) and every take before
// it are done. Items are given and begin in rising order, and none more than `ahead` past
// the first not yet taken, so a slow `take` holds that many given items and results at
// most; `needs(i)` (optional) names up to two earlier items whose bodies must have ended
// before body(i) begins (-1: none).
// An exception from give or take lets no further item begin, waits for those running and
// goes on up; one from a body goes on up once the items before it are taken. No more
// than most_lanes items run at once.
void side_by_side(int count, const std::function<void(int)>& give, const std::function<void(int)>& body,
                  const std::function<void(int)>& take, int ahead = INT_MAX,
                  const std::function<std::pair<int, int>(int)>& needs = nullptr) {
    if (count <= 0) return;
    ahead = std::max(1, ahead);
    std::mutex mutex;
    std::condition_variable to_workers, to_caller;
    enum : char { PENDING, DONE, FAILED };
    std::vector<char> state(static_cast<std::size_t>(count), PENDING);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    int given = give ? 0 : count;
    int taken = 0;
    // `stop`: the caller has given up, nothing more is done; `no_more`: a body failed, the
    // items begun before it are finished and no other begins.
    bool stop = false, no_more = false, over = false;
    std::exception_ptr runner_failure;
    std::atomic<int> next{0};
    const int lanes = std::max(1, std::min({count, cv::getNumThreads(), most_lanes}));
    std::thread runner([&] {
        ::pthread_setname_np(::pthread_self(), "erase-frames");
        try {
            cv::parallel_for_(cv::Range(0, lanes), [&](const cv::Range& r) {
                for (int lane = r.start; lane < r.end; ++lane)
                    for (;;) {
                        // Taken from one counter, so items begin in rising order whichever
                        // threads run the lanes: the one `take` waits for has always begun.
                        {
                            std::lock_guard hold(mutex);
                            if (stop || no_more) return;
                        }
                        const int i = next.fetch_add(1);
                        if (i >= count) break;
                        const std::pair<int, int> deps = needs ? needs(i) : std::pair<int, int>{-1, -1};
                        // An item needed failed: this one fails with it.
                        std::exception_ptr inherited;
                        {
                            std::unique_lock hold(mutex);
                            auto ended = [&](int d) { return d < 0 || state[static_cast<std::size_t>(d)] != PENDING; };
                            to_workers.wait(hold, [&] {
                                return stop || (i < given && i - taken < ahead && ended(deps.first) && ended(deps.second));
                            });
                            if (stop) return;
                            for (const int d : {deps.first, deps.second})
                                if (d >= 0 && state[static_cast<std::size_t>(d)] == FAILED && !inherited)
                                    inherited = failures[static_cast<std::size_t>(d)];
                        }
                        char result = DONE;
                        if (inherited) {
                            failures[static_cast<std::size_t>(i)] = inherited;
                            result = FAILED;
                        } else {
                            try {
                                body(i);
                            } catch (...) {
                                failures[static_cast<std::size_t>(i)] = std::current_exception();
                                result = FAILED;
                            }
                        }
                        {
                            std::lock_guard hold(mutex);
                            state[static_cast<std::size_t>(i)] = result;
                            if (result == FAILED) no_more = true;
                        }
                        to_caller.notify_one();
                        if (needs) to_workers.notify_all();
                    }
            });
        } catch (...) {
            runner_failure = std::current_exception();
        }
        {
            std::lock_guard hold(mutex);
            over = true;
        }
        to_caller.notify_one();
    });
    auto halt = [&] {
        {
            std::lock_guard hold(mutex);
            stop = true;
        }
        to_workers.notify_all();
        runner.join();
    };
    try {
        std::unique_lock hold(mutex);
        while (taken < count) {
            const char s = state[static_cast<std::size_t>(taken)];
            if (s == DONE) {
                hold.unlock();
                take(taken);
                hold.lock();
                ++taken;
                to_workers.notify_all();
            } else if (s == FAILED) {
                std::exception_ptr failure = failures[static_cast<std::size_t>(taken)];
                hold.unlock();
                halt();
                std::rethrow_exception(failure);
            } else if (given < count && given - taken < ahead) {
                hold.unlock();
                give(given);
                hold.lock();
                ++given;
                to_workers.notify_all();
            } else if (over) {
                break;
            } else {
                to_caller.wait(hold);
            }
        }
    } catch (...) {
        if (runner.joinable()) halt();
        throw;
    }
    runner.join();
    if (runner_failure) std::rethrow_exception(runner_failure);
    if (taken < count) throw std::logic_error("frames worked on side by side were left undone");
}

// The flow inputs of a window's new pairs' frames: each made by the first pair that reads
// it and let go as soon as the last has, so that no more are held than the pairs being
// measured read, whatever the window's length. The window's pairs are (k - 1, k) for
// k = max(1, first_pair_end) .. frames - 1.
class FlowInputs {
public:
    // `size` is read as each input is made: the first frame's read sets it.
    FlowInputs(const std::vector<const HeldFrame*>& frames, const cv::Size& size, int first_pair_end)
        : frames_(frames), size_(size), slots_(std::make_unique<Slot[]>(frames.size())) {
        const int n = static_cast<int>(frames.size()), lo = std::max(1, first_pair_end);
        for (int j = 0; j < n; ++j)
            slots_[static_cast<std::size_t>(j)].uses = (j >= lo - 1 && j + 1 < n ? 1 : 0) + (j >= lo ? 1 : 0);
    }
    const HeldFrame& frame(std::size_t k) const { return *frames_[k]; }
    const FlowInput& get(std::size_t k) {
        Slot& s = slots_[k];
        std::call_once(s.made, [&] { s.input = flow_input(grey8_of(*frames_[k]), full_region(*frames_[k], size_)); });
        return s.input;
    }
    // A pair has read frame k's input, or needed none of it.
    void done(std::size_t k) {
        if (slots_[k].uses.fetch_sub(1) == 1) slots_[k].input = FlowInput{};
    }

private:
    struct Slot {
        std::once_flag made;
        FlowInput input;
        std::atomic<int> uses{0};
    };
    const std::vector<const HeldFrame*>& frames_;
    const cv::Size& size_;
    std::unique_ptr<Slot[]> slots_;
};

// Flow between neighbours `a` and `b` of `inputs`, both ways, with the object's motion
// replaced by the background's, as the maps a -> b (`fwd_a`) and b -> a (`bwd_b`). The raw
// flows are let go as soon as the maps are made, and only the part of the maps that is
// read later is kept: chains and a stabilisation that reaches one frame each way (`radius`)
// read a frame's maps inside its box only; a wider stabilisation walks through other
// frames' maps anywhere.
void flow_between(FlowInputs& inputs, std::size_t a, std::size_t b, cv::Size size, int radius, Maps& fwd_a,
                  Maps& bwd_b) {
    struct Done {
        FlowInputs& inputs;
        std::size_t a, b;
        ~Done() {
            inputs.done(a);
            inputs.done(b);
        }
    } done{inputs, a, b};
    const cv::Rect whole(cv::Point(0, 0), size);
    const cv::Rect keep_a = radius <= 1 ? inputs.frame(a).box : whole, keep_b = radius <= 1 ? inputs.frame(b).box : whole;
    if (keep_a.empty() && keep_b.empty()) return;
    const FlowInput& in_a = inputs.get(a);
    const FlowInput& in_b = inputs.get(b);
    const RawFlow there = measure_flow(in_a, in_b);
    const RawFlow back = measure_flow(in_b, in_a);
    if (!keep_a.empty()) fwd_a = flow_maps(background_flow(there, back.flow, size), keep_a);
    if (!keep_b.empty()) bwd_b = flow_maps(background_flow(back, there.flow, size), keep_b);
}

// Fills one window of frames, whose flow between neighbours is measured: fwd[t] maps frame
// t to t + 1, bwd[t] frame t to t - 1. `counted_from` is the first frame whose pixels go
// into the report (the ones before it were counted by the window before); `on_step` is
// called after each refinement step, `tally` told of every piece done.
std::vector<WindowFill> fill_window(const std::vector<const HeldFrame*>& held, cv::Size size,
                                    const FillTunables& tunables, int steps, std::size_t counted_from,
                                    std::vector<Maps> fwd, std::vector<Maps> bwd, FillReport& rep,
                                    const std::function<void()>& on_step, WorkTally& tally) {
    const std::size_t n = held.size();
    const cv::Rect whole(cv::Point(0, 0), size);
    auto box = [&](std::size_t t) -> const cv::Rect& { return held[t]->box; };
    const int radius = static_cast<int>(tunables.stabilise_taps.size() / 2);

    // Background carried along the flow from later frames and from earlier ones: two
    // chains, each in order, run beside each other, and each keeps what it knows inside
    // every frame's box. A chain's frame is worked on only where its own box is or where
    // the frame before (after) it reads it.
    std::vector<KeptChain> later(n), earlier_in(n);  // box-sized
    auto keep_box = [&](std::size_t t, const Carried& chain, const cv::Rect& rect) {
        return kept_chain(chain, box(t) - rect.tl());
    };
    // What the chains share with the frames' combining, under `chains_mutex`: the later
    // chain has kept frames [later_from, n), the earlier one frames [0, earlier_to), and
    // of those each holds `*_held` not combined yet. A chain that holds `most_held` waits
    // for the combining: past half the window the chains have met, and every frame a
    // chain keeps from there on is combined as soon as the other has it.
    std::mutex chains_mutex;
    std::condition_variable chains_moved;
    std::size_t later_from = n, earlier_to = 0;
    std::size_t later_held = 0, earlier_held = 0;
    std::size_t most_held = n / 2 + 2;
    std::exception_ptr chain_failure;
    bool chains_stop = false;
    // Waits until a chain that holds `held_count` frames not combined may keep another;
    // false once the chains are to stop.
    auto await_room = [&](std::size_t& held_count) {
        std::unique_lock hold(chains_mutex);
        chains_moved.wait(hold, [&] { return chains_stop || held_count < most_held; });
        return !chains_stop;
    };
    auto earlier_chain = [&] {
        auto rect_of = [&](std::size_t t) {
            return t + 1 >= n || box(t + 1).empty() ? box(t) : box(t) | footprint(bwd[t + 1], box(t + 1), size);
        };
        cv::Rect rect = rect_of(0);
        Carried chain = own_pixels(*held[0], rect);
        for (std::size_t t = 0; t < n && await_room(earlier_held); ++t) {
            if (t > 0) {
                const cv::Rect mine = rect_of(t);
                chain = carry(*held[t], mine, chain, rect, bwd[t]);
                rect = mine;
            }
            if (!box(t).empty()) earlier_in[t] = keep_box(t, chain, rect);
            {
                std::lock_guard hold(chains_mutex);
                earlier_to = t + 1;
                ++earlier_held;
            }
            chains_moved.notify_all();
        }
    };
    auto later_chain = [&] {
        auto rect_of = [&](std::size_t t) {
            return t == 0 || box(t - 1).empty() ? box(t) : box(t) | footprint(fwd[t - 1], box(t - 1), size);
        };
        cv::Rect rect = rect_of(n - 1);
        Carried chain = own_pixels(*held[n - 1], rect);
        for (std::size_t t = n; t-- > 0 && await_room(later_held);) {
            if (t < n - 1) {
                const cv::Rect mine = rect_of(t);
                chain = carry(*held[t], mine, chain, rect, fwd[t]);
                rect = mine;
            }
            if (!box(t).empty()) later[t] = keep_box(t, chain, rect);
            {
                std::lock_guard hold(chains_mutex);
                later_from = t;
                ++later_held;
            }
            chains_moved.notify_all();
        }
    };

    // Inpainting reads this far around the pixels it fills.
    constexpr int INPAINT_REACH_PX = 12;
    std::vector<cv::Mat> filled(n);  // box-sized
    {
        // Each frame combines what the two chains carried to it and inpaints the rest, as
        // soon as both chains have passed it, the frames side by side. Where the chains
        // meet, each has kept half of the window, and from there on every frame a chain
        // passes is combined and let go: what the chains keep at once is a window's worth,
        // not two.
        struct Chains {
            std::vector<std::thread> threads;
            std::mutex& mutex;
            std::condition_variable& moved;
            bool& stop;
            ~Chains() {
                {
                    std::lock_guard hold(mutex);
                    stop = true;
                }
                moved.notify_all();
                for (std::thread& t : threads)
                    if (t.joinable()) t.join();
            }
        } chains{{}, chains_mutex, chains_moved, chains_stop};
        // The chains run on threads of their own; under a pids limit they take turns on
        // this thread, before any frame is combined: the pools were sized without room for
        // two more.
        if (!cpu_budget::task_room()) {
            auto start = [&](const std::function<void()>& chain) {
                chains.threads.emplace_back([&, chain] {
                    ::pthread_setname_np(::pthread_self(), "erase-chain");
                    try {
                        chain();
                    } catch (...) {
                        std::lock_guard hold(chains_mutex);
                        if (!chain_failure) chain_failure = std::current_exception();
                        chains_stop = true;
                    }
                    chains_moved.notify_all();
                });
            };
            start(later_chain);
            start(earlier_chain);
        } else {
            most_held = n;
            later_chain();
            earlier_chain();
        }
        // The frames combined so far are [given_from, given_to), taken in the order the
        // chains make them ready; `order[i]` is the frame of item i.
        std::vector<std::size_t> order(n);
        std::size_t given_from = 0, given_to = 0;
        auto give = [&](int i) {
            std::unique_lock hold(chains_mutex);
            for (;;) {
                if (chain_failure) std::rethrow_exception(chain_failure);
                std::optional<std::size_t> t;
                if (i == 0) {
                    if (later_from < earlier_to) t = later_from;
                } else if (given_from > later_from) {
                    t = given_from - 1;
                } else if (given_to < earlier_to) {
                    t = given_to;
                }
                if (t) {
                    if (i == 0) given_from = given_to = *t;
                    given_from = std::min(given_from, *t);
                    given_to = std::max(given_to, *t + 1);
                    order[static_cast<std::size_t>(i)] = *t;
                    return;
                }
                chains_moved.wait(hold);
            }
        };
        std::vector<FillReport> counts(n);
        // Frame t's kept knowledge is let go: each chain may keep another.
        auto combined = [&](std::size_t t) {
            later[t] = KeptChain{};
            earlier_in[t] = KeptChain{};
            {
                std::lock_guard hold(chains_mutex);
                --later_held;
                --earlier_held;
            }
            chains_moved.notify_all();
        };
        auto combine = [&](int i) {
            const std::size_t t = order[static_cast<std::size_t>(i)];
            const cv::Rect& bx = box(t);
            if (bx.empty()) {
                combined(t);
                return;
            }
            FillReport& c = counts[t];
            const bool counted = t >= counted_from;
            const cv::Rect work = cv::Rect(bx.x - INPAINT_REACH_PX, bx.y - INPAINT_REACH_PX,
                                           bx.width + 2 * INPAINT_REACH_PX, bx.height + 2 * INPAINT_REACH_PX) &
                                  whole;
            cv::Mat value = held[t]->copy_of(work);
            cv::Mat unknown(work.size(), CV_8U, cv::Scalar(0));
            const KeptChain& lt = later[t];
            const KeptChain& et = earlier_in[t];
            const cv::Point wb = bx.tl() - work.tl();
            for (int ly = 0; ly < bx.height; ++ly) {
                const std::uint8_t* r = held[t]->region.ptr<std::uint8_t>(ly);
                const std::uint8_t* h = held[t]->hole.ptr<std::uint8_t>(ly);
                const std::uint16_t* lc = lt.code.ptr<std::uint16_t>(ly);
                const std::uint16_t* ec = et.code.ptr<std::uint16_t>(ly);
                cv::Vec3f* v = value.ptr<cv::Vec3f>(ly + wb.y) + wb.x;
                std::uint8_t* u = unknown.ptr<std::uint8_t>(ly + wb.y) + wb.x;
                for (int lx = 0; lx < bx.width; ++lx) {
                    if (!r[lx]) continue;
                    const bool kf = lc[lx] != 0;
                    const bool kb = ec[lx] != 0;
                    if (h[lx] && counted) ++c.hole_px;
                    if (!kf && !kb) {
                        u[lx] = 255;
                        if (h[lx] && counted) ++c.inpainted_px;
                        continue;
                    }
                    if (h[lx] && counted) ++c.carried_px;
                    const float wf = kf ? neighbour_weight(tunables.neighbour_weights, lc[lx] - 1.0f) : 0.0f;
                    const float wb_ = kb ? neighbour_weight(tunables.neighbour_weights, ec[lx] - 1.0f) : 0.0f;
                    const float sum = wf + wb_;
                    const cv::Vec3f lv = kf ? lt.value.at<cv::Vec3f>(ly, lx) : cv::Vec3f();
                    const cv::Vec3f ev = kb ? et.value.at<cv::Vec3f>(ly, lx) : cv::Vec3f();
                    if (sum <= 0.0f) v[lx] = kf ? lv : ev;
                    else v[lx] = (wf * lv + wb_ * ev) / sum;
                }
            }
            combined(t);
            inpaint_unknown(value, unknown);
            filled[t] = value(bx - work.tl()).clone();
        };
        // Each frame's carry from both sides is told as it is combined, so that what is
        // told does not hang on how the chains and the frames interleave.
        side_by_side(static_cast<int>(n), give, combine,
                     [&](int) { tally.add(work_cost::LATER + work_cost::EARLIER); });
        for (const FillReport& c : counts) {
            rep.hole_px += c.hole_px;
            rep.carried_px += c.carried_px;
            rep.inpainted_px += c.inpainted_px;
        }
    }
    later.clear();
    earlier_in.clear();
    // Each stage of a window works in pieces of other sizes than the one before, on every
    // thread, each of which frees into a heap of its own: what a stage freed goes back
    // before the next one grows, rather than staying beside it.
    memory_budget::trim_heaps();

    // Stabilisation: each hole pixel becomes the tap-weighted mean of where the flow puts
    // it in the neighbouring frames. Each frame reads the others' fills only, so the frames
    // are stabilised side by side.
    std::vector<cv::Mat> stable(n);  // box-sized
    auto stabilise = [&](int i) {
        const std::size_t t = static_cast<std::size_t>(i);
        const cv::Rect& bx = box(t);
        if (bx.empty()) return;
        cv::Mat sum = filled[t] * tunables.stabilise_taps[static_cast<std::size_t>(radius)];
        cv::Mat wsum(bx.size(), CV_32F, cv::Scalar(tunables.stabilise_taps[static_cast<std::size_t>(radius)]));
        for (int k = 1; k <= radius; ++k) {
            for (int dir : {1, -1}) {
                const long long src = static_cast<long long>(t) + dir * k;
                if (src < 0 || src >= static_cast<long long>(n)) continue;
                const std::size_t s0 = static_cast<std::size_t>(src);
                auto maps_of = [&](long long s) -> const Maps& {
                    return dir > 0 ? fwd[static_cast<std::size_t>(s)] : bwd[static_cast<std::size_t>(s)];
                };
                // Walk the neighbour back to frame t one flow step at a time; each step
                // works on what the next one reads.
                std::vector<cv::Rect> outs{bx};  // outs[j]: the output of the step j from the end
                for (long long s = static_cast<long long>(t); s != src; s += dir)
                    outs.push_back(footprint(maps_of(s), outs.back(), size));
                cv::Rect at = outs.back();
                cv::Mat w = with_fill(*held[s0], filled[s0], box(s0), at);
                cv::Mat valid(w.size(), CV_32F, cv::Scalar(1.0f));
                std::size_t j = outs.size() - 1;
                for (long long s = src - dir; ; s -= dir) {
                    const cv::Rect next = outs[--j];
                    w = warp_part(w, at, maps_of(s), next, cv::INTER_LINEAR);
                    valid = warp_part(valid, at, maps_of(s), next, cv::INTER_LINEAR);
                    at = next;
                    if (s == static_cast<long long>(t)) break;
                }
                const float tap = tunables.stabilise_taps[static_cast<std::size_t>(radius + dir * k)];
                cv::Mat good = valid >= 0.999f;
                cv::Mat tapw(w.size(), CV_32F, cv::Scalar(0.0f));
                tapw.setTo(tap, good);
                cv::Mat t3;
                cv::merge(std::vector<cv::Mat>{tapw, tapw, tapw}, t3);
                cv::Mat contrib;
                cv::multiply(w, t3, contrib);
                sum += contrib;
                wsum += tapw;
            }
        }
        cv::Mat w3;
        cv::merge(std::vector<cv::Mat>{wsum, wsum, wsum}, w3);
        cv::Mat mean;
        cv::divide(sum, w3, mean);
        stable[t] = filled[t].clone();
        mean.copyTo(stable[t], held[t]->region);
    };
    // Frame t reads the fills of frames t - radius .. t + radius and the flows that lead
    // there; once every frame up to i is stabilised, what only those frames read goes.
    auto let_go = [&](int i) {
        const std::size_t t = static_cast<std::size_t>(i);
        if (t >= static_cast<std::size_t>(radius)) filled[t - static_cast<std::size_t>(radius)].release();
        fwd[t] = Maps{};
        if (t + 1 >= static_cast<std::size_t>(radius) && t + 1 - static_cast<std::size_t>(radius) < n)
            bwd[t + 1 - static_cast<std::size_t>(radius)] = Maps{};
        tally.add(work_cost::STABLE);
    };
    side_by_side(static_cast<int>(n), nullptr, stabilise, let_go);
    filled.clear();
    fwd.clear();
    bwd.clear();
    memory_budget::trim_heaps();

    // Refinement: relaxation steps of a Poisson blend that keep the fill's own detail and
    // pull its seams toward the untouched pixels around the hole.
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 0.25f, 0, 0.25f, 0, 0.25f, 0, 0.25f, 0);
    // A frame's steps read nothing of the other frames: the frames are refined side by
    // side, a step at a time, so that each step is told when every frame has made it.
    std::vector<cv::Mat> guide_lap(n);
    auto relax = [&](std::size_t t) {
        cv::Mat& u = stable[t];
        cv::Mat nbr;
        cv::filter2D(u, nbr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::Mat next = u + tunables.refine_gain * (nbr + guide_lap[t] - u);
        next.copyTo(u, held[t]->region);
    };
    for (int step = 0; step < steps; ++step) {
        side_by_side(
            static_cast<int>(n), nullptr,
            [&](int i) {
                const std::size_t t = static_cast<std::size_t>(i);
                if (box(t).empty()) return;
                if (step == 0) {
                    cv::Mat nbr;
                    cv::filter2D(stable[t], nbr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
                    guide_lap[t] = stable[t] - nbr;
                }
                relax(t);
            },
            [&](int) { tally.add(work_cost::STEP); });
        on_step();
    }

    std::vector<WindowFill> out(n);
    for (std::size_t t = 0; t < n; ++t) out[t] = WindowFill{box(t), stable[t]};
    return out;
}

}  // namespace

std::vector<std::pair<int, int>> fill_windows(int frames, int window_frames) {
    std::vector<std::pair<int, int>> out;
    if (frames <= 0) return out;
    if (window_frames <= 0 || window_frames >= frames) return {{0, frames}};
    // A frame at a window's edge sees background carried from one side only; a third of
    // a window shared keeps every frame that far from the edge of the window it is
    // mostly taken from.
    const int overlap = window_frames < 2 ? 0 : std::clamp(window_frames / 3, 1, window_frames - 1);
    for (int first = 0;; first += window_frames - overlap) {
        // The last window ends on the clip's last frame, reaching back as far as the others.
        // It begins no earlier than the end of the window two before it, so no frame is
        // shared by more than two windows.
        if (first + window_frames >= frames) {
            const int floor = out.size() >= 2 ? out[out.size() - 2].second : 0;
            out.emplace_back(std::max(floor, frames - window_frames), frames);
            break;
        }
        out.emplace_back(first, first + window_frames);
    }
    return out;
}

namespace detail {

int lanes_in_room(cv::Size size, int window) {
    // Measured on the removal's frames: a window holds about 19 bytes a pixel of each of its
    // frames (the part around its hole, its flows' maps), and a lane about 42 beside them
    // while it reads, measures a flow or fills a frame. Counted with room to spare.
    constexpr std::int64_t HELD_BYTES_PER_PIXEL = 24, LANE_BYTES_PER_PIXEL = 48;
    constexpr int ROOM_PERCENT = 80;
    const int threads = std::max(1, cv::getNumThreads());
    if (size.empty()) return threads;
    const std::int64_t pixels = static_cast<std::int64_t>(size.area());
    return std::max(1, memory_budget::count_within(memory_budget::usable_bytes(), LANE_BYTES_PER_PIXEL * pixels,
                                                   threads, ROOM_PERCENT,
                                                   HELD_BYTES_PER_PIXEL * pixels * std::max(1, window)));
}

}  // namespace detail

void fill_stream(const FillStream& stream, const FillTunables& tunables, const FillOptions& options,
                 FillReport* report) {
    if (stream.frames <= 0) throw ValueError("a fill needs at least one frame");
    if (!stream.read || !stream.write) throw ValueError("a fill stream needs a reader and a writer");
    if (tunables.stabilise_taps.size() % 2 != 1) throw ValueError("the stabilisation taps must be odd in number");
    const int margin = std::max(0, options.blend_margin_px);
    const int steps = std::max(0, options.steps);
    const std::vector<std::pair<int, int>> windows = fill_windows(stream.frames, options.window_frames);
    int longest = 0;
    for (const auto& [first, end] : windows) longest = std::max(longest, end - first);
    struct Lanes {
        explicit Lanes(int most) : was(std::exchange(most_lanes, most)) {}
        ~Lanes() { most_lanes = was; }
        int was;
    } lanes(detail::lanes_in_room(stream.size, longest));

    // The refinement steps of all windows together count as the steps asked for: the
    // callback sees each step index once, in order, as the work passes it.
    long long done_units = 0;
    int reported = 0;
    WorkTally tally(options.on_work, planned_work(windows, steps));
    auto on_unit = [&] {
        ++done_units;
        while (reported < steps && (reported + 1) * static_cast<long long>(windows.size()) <= done_units) {
            if (options.on_step) options.on_step(reported, steps);
            ++reported;
        }
    };

    // The frames of the current window, oldest first, and the fills of the frames the
    // next window shares with this one.
    std::deque<HeldFrame> held;
    int held_first = 0;
    int next_read = 0;
    cv::Size size;
    std::vector<WindowFill> shared;  // frames [shared_first, shared_first + size)
    int shared_first = 0;
    // The flow maps between the frames the next window shares with this one, frame by frame
    // from kept_first: a pair's flow depends on its two frames alone, so it is measured once
    // for both windows. They are held no longer than the window held them already.
    std::vector<Maps> kept_fwd, kept_bwd;
    int kept_first = 0;
    FillReport rep;

    // Final frame t as it is handed on.
    auto compose = [&](const HeldFrame& held_frame, const WindowFill& wf, const cv::Mat& d) {
        bool copy = false;
        const cv::Mat frame = held_frame.frame(&copy);
        if (wf.box.empty()) return frame;
        cv::Mat fill = wf.fill.clone();
        if (!d.empty()) {
            cv::Mat d3;
            cv::merge(std::vector<cv::Mat>{d(wf.box), d(wf.box), d(wf.box)}, d3);
            cv::Mat dithered = fill + d3;
            dithered.copyTo(fill, held_frame.hole);
        }
        // Every hole pixel lies in the box, so the distances inside it are those of the
        // whole frame; outside it the frame is its own output.
        const cv::Mat dist = hole_distance(held_frame.hole);
        const cv::Mat region = dist <= static_cast<float>(margin);
        // An 8-bit frame's floats are a copy already.
        cv::Mat out = copy ? frame : frame.clone();
        composite(frame(wf.box), fill, blend_alpha(dist, margin), region).copyTo(out(wf.box));
        return out;
    };

    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto [first, end] = windows[w];
        while (held_first < first) {
            held.pop_front();
            ++held_first;
        }
        // What the window before freed goes back to the system before this one is made:
        // the fill's threads each free into a heap of their own, and freed pages left in
        // each would add up window after window, so that a long clip would hold more than
        // any one window needs.
        if (w > 0) memory_budget::trim_heaps();
        // The window's new frames are read in order on this thread (the reader is not
        // shared) and held side by side, and the flow between two neighbours is measured as
        // soon as both are held, while the later frames are still being read. The work is
        // told as it would be done one piece after another: every read, then every flow.
        const int n = end - first, old = next_read - first, fresh = end - next_read;
        const int radius = static_cast<int>(tunables.stabilise_taps.size() / 2);
        std::vector<const HeldFrame*> frames(static_cast<std::size_t>(n));
        std::vector<HeldFrame> made(static_cast<std::size_t>(fresh));
        for (int k = 0; k < n; ++k)
            frames[static_cast<std::size_t>(k)] =
                k < old ? &held[static_cast<std::size_t>(k)] : &made[static_cast<std::size_t>(k - old)];
        std::vector<Maps> fwd(static_cast<std::size_t>(n)), bwd(static_cast<std::size_t>(n));
        // The flows between frames held already were measured by the window before.
        for (int k = 1; k < old; ++k) {
            fwd[static_cast<std::size_t>(k - 1)] = kept_fwd[static_cast<std::size_t>(first + k - 1 - kept_first)];
            bwd[static_cast<std::size_t>(k)] = kept_bwd[static_cast<std::size_t>(first + k - kept_first)];
        }
        kept_fwd.clear();
        kept_bwd.clear();
        {
            // Items: each new frame's hold followed by the flow it closes with the frame
            // before.
            struct Item {
                int frame;  // the frame held, or the later frame of the pair
                bool hold;
            };
            std::vector<Item> items;
            std::vector<int> hold_item(static_cast<std::size_t>(n), -1);
            for (int k = old; k < n; ++k) {
                hold_item[static_cast<std::size_t>(k)] = static_cast<int>(items.size());
                items.push_back({k, true});
                if (k > 0) items.push_back({k, false});
            }
            std::vector<cv::Mat> frames_in(static_cast<std::size_t>(fresh)), holes_in(frames_in.size());
            FlowInputs inputs(frames, size, old);
            int reads_told = 0, flows_done = std::max(0, old - 1), flows_told = 0;
            side_by_side(
                static_cast<int>(items.size()),
                [&](int i) {
                    const Item& it = items[static_cast<std::size_t>(i)];
                    if (!it.hold) return;
                    const std::size_t k = static_cast<std::size_t>(it.frame - old);
                    stream.read(first + it.frame, frames_in[k], holes_in[k]);
                    if (first + it.frame == 0) size = frames_in[k].size();
                    check_frame(frames_in[k], holes_in[k], size);
                },
                [&](int i) {
                    const Item& it = items[static_cast<std::size_t>(i)];
                    const std::size_t k = static_cast<std::size_t>(it.frame);
                    if (it.hold) {
                        const std::size_t j = k - static_cast<std::size_t>(old);
                        made[j] = hold_frame(frames_in[j], holes_in[j], margin, first + static_cast<int>(k), &stream.reread);
                        frames_in[j].release();
                        holes_in[j].release();
                    } else {
                        flow_between(inputs, k - 1, k, size, radius, fwd[k - 1], bwd[k]);
                    }
                },
                [&](int i) {
                    if (items[static_cast<std::size_t>(i)].hold) {
                        ++reads_told;
                        tally.add(work_cost::READ);
                    } else {
                        ++flows_done;
                    }
                    if (reads_told < fresh) return;
                    for (; flows_told < flows_done; ++flows_told) tally.add(work_cost::FLOW);
                },
                // The reads keep only so far ahead of the holds and flows: a frame read is
                // held whole until its hold, and reading the whole window ahead of the
                // flows would hold a window of whole frames.
                2 * std::max(1, cv::getNumThreads()),
                [&](int i) -> std::pair<int, int> {
                    const Item& it = items[static_cast<std::size_t>(i)];
                    if (it.hold) return {-1, -1};
                    return {hold_item[static_cast<std::size_t>(it.frame - 1)],
                            hold_item[static_cast<std::size_t>(it.frame)]};
                });
            // A window of no new frame has only the flows measured before to tell.
            for (; flows_told < flows_done; ++flows_told) tally.add(work_cost::FLOW);
        }
        // The reads and flows leave many frames' worth freed on the flows' threads (the
        // first window's too).
        memory_budget::trim_heaps();
        for (HeldFrame& f : made) held.push_back(std::move(f));
        next_read = end;
        if (w + 1 < windows.size()) {
            kept_first = std::max(first, windows[w + 1].first);
            kept_fwd.assign(fwd.begin() + (kept_first - first), fwd.end());
            kept_bwd.assign(bwd.begin() + (kept_first - first), bwd.end());
        }
        for (int k = 0; k < n; ++k) frames[static_cast<std::size_t>(k)] = &held[static_cast<std::size_t>(k)];
        const int counted_from = w == 0 ? 0 : windows[w - 1].second - first;
        std::vector<WindowFill> fills =
            fill_window(frames, size, tunables, steps, static_cast<std::size_t>(std::max(0, counted_from)),
                        std::move(fwd), std::move(bwd), rep, on_unit, tally);

        // Frames shared with the window before: cross-faded from its fill to this one's,
        // so neither window's edge shows.
        const int shared_count = static_cast<int>(shared.size());
        for (int i = 0; i < shared_count; ++i) {
            const int t = shared_first + i;
            WindowFill& mine = fills[static_cast<std::size_t>(t - first)];
            const WindowFill& theirs = shared[static_cast<std::size_t>(i)];
            if (!mine.box.empty()) {
                const double a = static_cast<double>(i + 1) / (shared_count + 1);
                cv::addWeighted(theirs.fill, 1.0 - a, mine.fill, a, 0.0, mine.fill);
            }
        }
        // Every frame up to where the next window begins is final.
        const int final_end = w + 1 < windows.size() ? windows[w + 1].first : end;
        // Composed side by side, handed on in order as soon as each is ready.
        {
            const int count = final_end - first;
            std::vector<cv::Mat> outs(static_cast<std::size_t>(count)), dithers(outs.size());
            const int ahead = 2 * std::max(1, cv::getNumThreads());
            side_by_side(
                count,
                // The dither is asked for on this thread: its supplier may run library code
                // (the tensor library's) that starts a pool of threads for every thread it
                // is called from.
                [&](int i) {
                    const std::size_t k = static_cast<std::size_t>(i);
                    if (stream.dither && !fills[k].box.empty()) dithers[k] = stream.dither(first + i);
                },
                [&](int i) {
                    const std::size_t k = static_cast<std::size_t>(i);
                    outs[k] = compose(held[k], fills[k], dithers[k]);
                    dithers[k].release();
                },
                [&](int i) {
                    const std::size_t k = static_cast<std::size_t>(i);
                    stream.write(first + i, outs[k]);
                    outs[k].release();
                    tally.add(work_cost::WRITE);
                },
                ahead);
        }
        shared.assign(fills.begin() + (final_end - first), fills.end());
        shared_first = final_end;
    }
    if (report) *report = rep;
}

std::vector<cv::Mat> fill_video(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes,
                                const FillTunables& tunables, const FillOptions& options,
                                FillReport* report) {
    check_inputs(frames, holes);
    std::vector<cv::Mat> out(frames.size());
    FillStream stream{
        .frames = static_cast<int>(frames.size()),
        .read =
            [&](int t, cv::Mat& frame, cv::Mat& hole) {
                frame = frames[static_cast<std::size_t>(t)];
                hole = holes[static_cast<std::size_t>(t)];
            },
        .write = [&](int t, const cv::Mat& filled) { out[static_cast<std::size_t>(t)] = filled; },
        .size = frames.empty() ? cv::Size() : frames.front().size(),
    };
    if (options.dither)
        stream.dither = [&](int t) {
            const std::size_t i = static_cast<std::size_t>(t);
            return i < options.dither->size() ? (*options.dither)[i] : cv::Mat();
        };
    fill_stream(stream, tunables, options, report);
    return out;
}

std::vector<cv::Mat> inpaint_only(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes,
                                  int blend_margin_px) {
    check_inputs(frames, holes);
    const int margin = std::max(0, blend_margin_px);
    std::vector<cv::Mat> out(frames.size());
    for (std::size_t t = 0; t < frames.size(); ++t) {
        const cv::Mat dist = hole_distance(holes[t]);
        const cv::Mat region = dist <= static_cast<float>(margin);
        cv::Mat value = frames[t].clone();
        inpaint_unknown(value, region);
        out[t] = composite(frames[t], value, blend_alpha(dist, margin), region);
    }
    return out;
}

}  // namespace tsy::erase_cpu
