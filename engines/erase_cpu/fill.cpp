#include "engines/erase_cpu/fill.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/core/errors.h"

namespace tsy::erase_cpu {
namespace {

// Flow is measured on frames no wider than this; the background's motion is smooth, and
// the flow's cost grows with the pixel count.
constexpr int FLOW_MAX_WIDTH = 960;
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

double flow_scale(int width) {
    return width > FLOW_MAX_WIDTH ? static_cast<double>(FLOW_MAX_WIDTH) / width : 1.0;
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

RawFlow measure_flow(const cv::Mat& a8, const cv::Mat& b8, const cv::Mat& hole_a, const cv::Mat& hole_b) {
    const double scale = flow_scale(a8.cols);
    const cv::Mat a = at_flow_scale(a8, scale, cv::INTER_AREA);
    const cv::Mat b = at_flow_scale(b8, scale, cv::INTER_AREA);
    const int r = std::max(1, static_cast<int>(std::lround(FLOW_BAND_PX * scale)));
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
    cv::Mat ha, hb;
    cv::resize(hole_a, ha, a.size(), 0, 0, cv::INTER_NEAREST);
    cv::resize(hole_b, hb, a.size(), 0, 0, cv::INTER_NEAREST);
    cv::dilate(ha, ha, disc);
    cv::dilate(hb, hb, disc);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    RawFlow raw;
    dis->calc(without_hole(a, ha), without_hole(b, hb), raw.flow);
    raw.unknown = ha | hb;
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

// Sampling maps for cv::remap: the pixel grid moved by the flow.
std::pair<cv::Mat, cv::Mat> flow_maps(const cv::Mat& flow) {
    cv::Mat mx(flow.size(), CV_32F), my(flow.size(), CV_32F);
    for (int y = 0; y < flow.rows; ++y) {
        const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
        float* px = mx.ptr<float>(y);
        float* py = my.ptr<float>(y);
        for (int x = 0; x < flow.cols; ++x) {
            px[x] = static_cast<float>(x) + f[x][0];
            py[x] = static_cast<float>(y) + f[x][1];
        }
    }
    return {mx, my};
}

cv::Mat warp(const cv::Mat& src, const std::pair<cv::Mat, cv::Mat>& maps, int interp) {
    cv::Mat out;
    cv::remap(src, out, maps.first, maps.second, interp, cv::BORDER_CONSTANT, cv::Scalar::all(0));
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
    c.value = frame.clone();
    c.known = cv::Mat(frame.size(), CV_32F, cv::Scalar(1.0f));
    c.known.setTo(0.0f, region);
    c.dist = cv::Mat(frame.size(), CV_32F, cv::Scalar(0.0f));
    return c;
}

// Frame t's knowledge, carried from its neighbour `next` along the flow t -> neighbour.
Carried carry(const cv::Mat& frame, const cv::Mat& region, const Carried& next,
              const std::pair<cv::Mat, cv::Mat>& maps) {
    Carried c = own_pixels(frame, region);
    cv::Mat k3;
    cv::merge(std::vector<cv::Mat>{next.known, next.known, next.known}, k3);
    cv::Mat premult;
    cv::multiply(next.value, k3, premult);
    const cv::Mat wv = warp(premult, maps, cv::INTER_LINEAR);
    const cv::Mat wk = warp(next.known, maps, cv::INTER_LINEAR);
    const cv::Mat wd = warp(next.dist, maps, cv::INTER_NEAREST);
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint8_t* r = region.ptr<std::uint8_t>(y);
        const cv::Vec3f* v = wv.ptr<cv::Vec3f>(y);
        const float* k = wk.ptr<float>(y);
        const float* d = wd.ptr<float>(y);
        cv::Vec3f* out = c.value.ptr<cv::Vec3f>(y);
        float* ck = c.known.ptr<float>(y);
        float* cd = c.dist.ptr<float>(y);
        for (int x = 0; x < frame.cols; ++x) {
            if (!r[x] || k[x] < KNOWN) continue;
            out[x] = v[x] / k[x];
            ck[x] = 1.0f;
            cd[x] = d[x] + 1.0f;
        }
    }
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

std::vector<cv::Mat> fill_video(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes,
                                const FillTunables& tunables, const FillOptions& options,
                                FillReport* report) {
    check_inputs(frames, holes);
    if (tunables.stabilise_taps.size() % 2 != 1) throw ValueError("the stabilisation taps must be odd in number");
    const std::size_t n = frames.size();
    const int margin = std::max(0, options.blend_margin_px);

    std::vector<cv::Mat> region(n), alpha(n);
    for (std::size_t t = 0; t < n; ++t) {
        const cv::Mat dist = hole_distance(holes[t]);
        region[t] = dist <= static_cast<float>(margin);
        alpha[t] = blend_alpha(dist, margin);
    }

    // Flow between neighbours, both ways, with the object's motion replaced by the
    // background's.
    std::vector<cv::Mat> g8(n);
    for (std::size_t t = 0; t < n; ++t) g8[t] = grey8(frames[t]);
    std::vector<RawFlow> raw_fwd(n), raw_bwd(n);
    cv::parallel_for_(cv::Range(0, static_cast<int>(2 * (n - 1))), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const std::size_t t = static_cast<std::size_t>(i / 2);
            if (i % 2 == 0) raw_fwd[t] = measure_flow(g8[t], g8[t + 1], region[t], region[t + 1]);
            else raw_bwd[t + 1] = measure_flow(g8[t + 1], g8[t], region[t + 1], region[t]);
        }
    });
    std::vector<std::pair<cv::Mat, cv::Mat>> fwd(n), bwd(n);
    cv::parallel_for_(cv::Range(0, static_cast<int>(2 * (n - 1))), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const std::size_t t = static_cast<std::size_t>(i / 2);
            if (i % 2 == 0) fwd[t] = flow_maps(background_flow(raw_fwd[t], raw_bwd[t + 1].flow, frames[t].size()));
            else bwd[t + 1] = flow_maps(background_flow(raw_bwd[t + 1], raw_fwd[t].flow, frames[t].size()));
        }
    });
    raw_fwd.clear();
    raw_bwd.clear();

    // Background carried from later frames (kept for every frame), then from earlier
    // ones (combined as it goes).
    std::vector<Carried> later(n);
    later[n - 1] = own_pixels(frames[n - 1], region[n - 1]);
    for (std::size_t t = n - 1; t-- > 0;) later[t] = carry(frames[t], region[t], later[t + 1], fwd[t]);

    FillReport rep;
    std::vector<cv::Mat> filled(n);
    Carried earlier;
    for (std::size_t t = 0; t < n; ++t) {
        earlier = t == 0 ? own_pixels(frames[0], region[0]) : carry(frames[t], region[t], earlier, bwd[t]);
        cv::Mat value = frames[t].clone();
        cv::Mat unknown(frames[t].size(), CV_8U, cv::Scalar(0));
        const Carried& lt = later[t];
        for (int y = 0; y < value.rows; ++y) {
            const std::uint8_t* r = region[t].ptr<std::uint8_t>(y);
            const std::uint8_t* h = holes[t].ptr<std::uint8_t>(y);
            cv::Vec3f* v = value.ptr<cv::Vec3f>(y);
            std::uint8_t* u = unknown.ptr<std::uint8_t>(y);
            for (int x = 0; x < value.cols; ++x) {
                if (!r[x]) continue;
                const bool kf = lt.known.at<float>(y, x) >= KNOWN;
                const bool kb = earlier.known.at<float>(y, x) >= KNOWN;
                if (h[x]) ++rep.hole_px;
                if (!kf && !kb) {
                    u[x] = 255;
                    if (h[x]) ++rep.inpainted_px;
                    continue;
                }
                if (h[x]) ++rep.carried_px;
                const float wf = kf ? neighbour_weight(tunables.neighbour_weights, lt.dist.at<float>(y, x)) : 0.0f;
                const float wb = kb ? neighbour_weight(tunables.neighbour_weights, earlier.dist.at<float>(y, x)) : 0.0f;
                const float sum = wf + wb;
                if (sum <= 0.0f) {
                    v[x] = kf ? lt.value.at<cv::Vec3f>(y, x) : earlier.value.at<cv::Vec3f>(y, x);
                } else {
                    v[x] = (wf * (kf ? lt.value.at<cv::Vec3f>(y, x) : cv::Vec3f()) +
                            wb * (kb ? earlier.value.at<cv::Vec3f>(y, x) : cv::Vec3f())) / sum;
                }
            }
        }
        inpaint_unknown(value, unknown);
        filled[t] = value;
    }
    later.clear();

    // Stabilisation: each hole pixel becomes the tap-weighted mean of where the flow puts
    // it in the neighbouring frames.
    const int radius = static_cast<int>(tunables.stabilise_taps.size() / 2);
    std::vector<cv::Mat> stable(n);
    for (std::size_t t = 0; t < n; ++t) {
        cv::Mat sum = filled[t] * tunables.stabilise_taps[static_cast<std::size_t>(radius)];
        cv::Mat wsum(filled[t].size(), CV_32F, cv::Scalar(tunables.stabilise_taps[static_cast<std::size_t>(radius)]));
        for (int k = 1; k <= radius; ++k) {
            for (int dir : {1, -1}) {
                const long long src = static_cast<long long>(t) + dir * k;
                if (src < 0 || src >= static_cast<long long>(n)) continue;
                // Walk the neighbour back to frame t one flow step at a time.
                cv::Mat w = filled[static_cast<std::size_t>(src)];
                cv::Mat valid(w.size(), CV_32F, cv::Scalar(1.0f));
                for (long long s = src - dir; ; s -= dir) {
                    const auto& maps = dir > 0 ? fwd[static_cast<std::size_t>(s)] : bwd[static_cast<std::size_t>(s)];
                    w = warp(w, maps, cv::INTER_LINEAR);
                    valid = warp(valid, maps, cv::INTER_LINEAR);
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
        mean.copyTo(stable[t], region[t]);
    }
    filled.clear();

    // Refinement: relaxation steps of a Poisson blend that keep the fill's own detail and
    // pull its seams toward the untouched pixels around the hole.
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 0.25f, 0, 0.25f, 0, 0.25f, 0, 0.25f, 0);
    std::vector<cv::Rect> boxes(n);
    std::vector<cv::Mat> guide_lap(n), guide(n);
    for (std::size_t t = 0; t < n; ++t) {
        boxes[t] = grown_box(region[t], 2);
        if (boxes[t].empty()) continue;
        guide[t] = stable[t](boxes[t]).clone();
        cv::Mat nbr;
        cv::filter2D(guide[t], nbr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        guide_lap[t] = guide[t] - nbr;
    }
    const int steps = std::max(0, options.steps);
    for (int step = 0; step < steps; ++step) {
        for (std::size_t t = 0; t < n; ++t) {
            if (boxes[t].empty()) continue;
            cv::Mat u = stable[t](boxes[t]);
            cv::Mat nbr;
            cv::filter2D(u, nbr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            cv::Mat next = u + tunables.refine_gain * (nbr + guide_lap[t] - u);
            next.copyTo(u, region[t](boxes[t]));
        }
        if (options.on_step) options.on_step(step, steps);
    }

    std::vector<cv::Mat> out(n);
    for (std::size_t t = 0; t < n; ++t) {
        if (options.dither && t < options.dither->size() && !(*options.dither)[t].empty()) {
            cv::Mat d3;
            const cv::Mat& d = (*options.dither)[t];
            cv::merge(std::vector<cv::Mat>{d, d, d}, d3);
            cv::Mat dithered = stable[t] + d3;
            dithered.copyTo(stable[t], holes[t]);
        }
        out[t] = composite(frames[t], stable[t], alpha[t], region[t]);
    }
    if (report) *report = rep;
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
