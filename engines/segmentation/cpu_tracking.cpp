/*
 * Follows one object through video at a reduced working size, holding it as signed distance logits
 * that are positive inside, negative outside and limited to plus or minus the band. A step warps
 * the previous logits along optical flow, adds a colour log ratio from the histograms, and keeps
 * the connected parts that overlap the warped object. When too little survives, the status keeps
 * the last box and area, and later steps search by colour alone around that box. Logits, status
 * and colour counts must therefore come from frames of one working size. full_mask brings the
 * result back to the full frame.
 */
#include "engines/segmentation/cpu_tracking.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace tsy::segmentation::cpu {
namespace {

// Share of each histogram spread evenly over every bin, so that a colour never seen in
// either counts as neither.
constexpr double UNIFORM_SHARE = 0.01;
// The smallest object worth tracking, in working pixels.
constexpr double MIN_AREA = 12.0;

// Keeps the top four bits of each channel, giving an index from 0 to 4095. For example (255, 128,
// 16) becomes 15, 8 and 1, which is bin 3969.
inline int bin_of(const cv::Vec3b& p) { return ((p[0] >> 4) << 8) | ((p[1] >> 4) << 4) | (p[2] >> 4); }

cv::Rect clip(cv::Rect r, cv::Size size) { return r & cv::Rect(0, 0, size.width, size.height); }

// The margin comes from the longer side, so a thin object gets as much room across as along. A
// 40x20 box at (100, 100) with share 0.25 and extra 20 has a margin of 30 and becomes 100x80 at
// (70, 70), before clipping.
cv::Rect grow(const cv::Rect2f& box, double share, int extra, cv::Size size) {
    const double side = std::max(box.width, box.height);
    const double m = side * share + extra;
    cv::Rect r(static_cast<int>(std::floor(box.x - m)), static_cast<int>(std::floor(box.y - m)),
               static_cast<int>(std::ceil(box.width + 2 * m)), static_cast<int>(std::ceil(box.height + 2 * m)));
    return clip(r, size);
}

// Largest component of `mask` (0/1 in `roi` coordinates) and its area; keep_any: every
// component that touches `keep` instead.
cv::Mat components_kept(const cv::Mat& mask, const cv::Mat& keep, double* area_out) {
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    // Label 0 is the background and is never marked in either branch, so a mask without components
    // gives an all-zero result and area 0.
    std::vector<uchar> kept(static_cast<size_t>(n), 0);
    if (!keep.empty()) {
        for (int y = 0; y < labels.rows; ++y) {
            const int* l = labels.ptr<int>(y);
            const uchar* k = keep.ptr<uchar>(y);
            for (int x = 0; x < labels.cols; ++x)
                if (l[x] > 0 && k[x]) kept[static_cast<size_t>(l[x])] = 1;
        }
    } else {
        int best = 0, best_area = 0;
        for (int i = 1; i < n; ++i) {
            if (stats.at<int>(i, cv::CC_STAT_AREA) > best_area) {
                best_area = stats.at<int>(i, cv::CC_STAT_AREA);
                best = i;
            }
        }
        if (best > 0) kept[static_cast<size_t>(best)] = 1;
    }
    cv::Mat out(mask.size(), CV_8U);
    double area = 0;
    for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x) {
            // Each kept pixel is written as 1, so the running sum is also the pixel count.
            o[x] = kept[static_cast<size_t>(l[x])];
            area += o[x];
        }
    }
    if (area_out) *area_out = area;
    return out;
}

cv::Rect2f box_of(const cv::Mat& mask, cv::Point offset) {
    const cv::Rect r = cv::boundingRect(mask);
    return cv::Rect2f(static_cast<float>(r.x + offset.x), static_cast<float>(r.y + offset.y),
                      static_cast<float>(r.width), static_cast<float>(r.height));
}

cv::Mat empty_logits(cv::Size size, int band) { return cv::Mat(size, CV_32F, cv::Scalar(-static_cast<float>(band))); }

cv::Mat logits_from_mask_impl(const cv::Mat& mask, int band);

// Logits of a frame whose only object pixels are `mask` at `roi`: the distances are only
// worked out within the band's reach of the region.
cv::Mat logits_in(const cv::Mat& mask, cv::Rect roi, cv::Size size, int band) {
    // `roi` must lie inside the frame and match the size of `mask`, or the copy into `sub` fails.
    // Outside `reach` the fill of -band stands; the two spare pixels let the computed distances
    // approach that value first.
    cv::Mat out = empty_logits(size, band);
    const cv::Rect reach = clip(cv::Rect(roi.x - band - 2, roi.y - band - 2, roi.width + 2 * band + 4,
                                         roi.height + 2 * band + 4), size);
    cv::Mat sub = cv::Mat::zeros(reach.size(), CV_8U);
    mask.copyTo(sub(roi - reach.tl()));
    logits_from_mask_impl(sub, band).copyTo(out(reach));
    return out;
}

}  // namespace

cv::Size work_size(cv::Size frame, const TrackSettings& settings) {
    const int long_side = std::max(frame.width, frame.height);
    if (long_side <= 0) return frame;
    // The scale never exceeds 1, so small frames are not enlarged. With flow_scale 0.25 and
    // min_work_side 640, a 1920x1080 frame gets 640 / 1920 = 0.333 and becomes 640x360.
    double s = std::max(settings.flow_scale, static_cast<double>(settings.min_work_side) / long_side);
    s = std::min(1.0, s);
    return cv::Size(std::max(1, static_cast<int>(std::lround(frame.width * s))),
                    std::max(1, static_cast<int>(std::lround(frame.height * s))));
}

WorkFrame make_work_frame(const cv::Mat& rgb, cv::Size work) {
    WorkFrame out;
    // The clone gives the work frame its own pixels, so later writes to `rgb` don't reach it.
    if (rgb.size() == work) out.rgb = rgb.clone();
    else cv::resize(rgb, out.rgb, work, 0, 0, cv::INTER_AREA);
    cv::cvtColor(out.rgb, out.gray, cv::COLOR_RGB2GRAY);
    return out;
}

// The flow is defined on the pixels of `gray_to` and points to where each one lies in `gray_from`.
// That backward direction is what track_step needs to look up old logits for new pixels. Each
// thread has its own flow object, because it holds working buffers between calls.
cv::Mat flow_between(const cv::Mat& gray_to, const cv::Mat& gray_from) {
    thread_local cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
    cv::Mat flow;
    dis->calc(gray_to, gray_from, flow);
    return flow;
}

// ---- colour model ----------------------------------------------------------------------

void ColourModel::add(const cv::Mat& rgb, const cv::Mat& mask) {
    cv::Mat near;
    cv::dilate(mask, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
    cv::Mat core;
    cv::erode(mask, core, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
    for (int y = 0; y < rgb.rows; ++y) {
        const auto* p = rgb.ptr<cv::Vec3b>(y);
        const uchar* c = core.ptr<uchar>(y);
        const uchar* n = near.ptr<uchar>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            if (c[x]) {
                fg_[static_cast<size_t>(bin_of(p[x]))] += 1;
                fg_total_ += 1;
            } else if (!n[x]) {
                bg_[static_cast<size_t>(bin_of(p[x]))] += 1;
                bg_total_ += 1;
            }
        }
    }
    // An empty table marks it as stale, and the next log_ratio rebuilds it from the new counts.
    table_.clear();
}

void ColourModel::clear() {
    std::fill(fg_.begin(), fg_.end(), 0.0);
    std::fill(bg_.begin(), bg_.end(), 0.0);
    fg_total_ = bg_total_ = 0;
    table_.clear();
}

void ColourModel::refresh() const {
    table_.assign(BINS, 0.0f);
    const double uf = UNIFORM_SHARE / BINS, ub = UNIFORM_SHARE / BINS;
    for (size_t i = 0; i < static_cast<size_t>(BINS); ++i) {
        // The uniform share keeps both values above zero, so the logarithm is always finite. A
        // colour making up 10% of the object and 1% of the background gets about log(10) = 2.3;
        // one unseen in both gets 0.
        const double pf = (fg_total_ > 0 ? (1 - UNIFORM_SHARE) * fg_[i] / fg_total_ : 0) + uf;
        const double pb = (bg_total_ > 0 ? (1 - UNIFORM_SHARE) * bg_[i] / bg_total_ : 0) + ub;
        table_[i] = static_cast<float>(std::clamp(std::log(pf / pb), -6.0, 6.0));
    }
}

cv::Mat ColourModel::log_ratio(const cv::Mat& rgb, cv::Rect roi) const {
    if (table_.empty()) refresh();
    cv::Mat out(roi.size(), CV_32F);
    for (int y = 0; y < roi.height; ++y) {
        const auto* p = rgb.ptr<cv::Vec3b>(roi.y + y) + roi.x;
        float* o = out.ptr<float>(y);
        for (int x = 0; x < roi.width; ++x) o[x] = table_[static_cast<size_t>(bin_of(p[x]))];
    }
    // Averaging over 5x5 pixels keeps single noisy pixels from deciding on their own.
    cv::blur(out, out, {5, 5});
    return out;
}

// ---- status and logits --------------------------------------------------------------------

std::array<float, 6> TrackStatus::to_floats() const {
    // from_floats reads the same order, so the two must change together.
    return {static_cast<float>(ref_area), box.x, box.y, box.width, box.height, static_cast<float>(lost_frames)};
}

TrackStatus TrackStatus::from_floats(const float* v) {
    TrackStatus s;
    s.ref_area = v[0];
    s.box = cv::Rect2f(v[1], v[2], v[3], v[4]);
    s.lost_frames = static_cast<int>(v[5]);
    return s;
}

cv::Mat logits_from_mask(const cv::Mat& mask, int band) {
    const cv::Rect r = cv::boundingRect(mask != 0);
    if (r.area() == 0) return empty_logits(mask.size(), band);
    return logits_in(mask(r), r, mask.size(), band);
}

namespace {
cv::Mat logits_from_mask_impl(const cv::Mat& mask, int band) {
    cv::Mat inside, outside;
    cv::Mat on = mask != 0;
    cv::distanceTransform(on, inside, cv::DIST_L2, 3);
    cv::distanceTransform(~on, outside, cv::DIST_L2, 3);
    // At every pixel one of the two distances is zero, so the difference is positive exactly on
    // the mask, and testing for > 0 gives the mask back.
    cv::Mat logits = inside - outside;
    const float b = static_cast<float>(band);
    cv::min(logits, b, logits);
    cv::max(logits, -b, logits);
    return logits;
}
}  // namespace

TrackStatus status_from_mask(const cv::Mat& mask) {
    TrackStatus s;
    s.ref_area = cv::countNonZero(mask);
    if (s.ref_area > 0) s.box = box_of(mask, {0, 0});
    else s.lost_frames = 1;
    return s;
}

// ---- one step ---------------------------------------------------------------------------------

cv::Rect carry_region(const TrackStatus& prev, cv::Size size, const TrackSettings& settings) {
    return grow(prev.box, 0.25, 2 * settings.band_px + 16, size);
}

StepResult track_step(const cv::Mat& prev_logits, const TrackStatus& prev, const cv::Mat& flow, cv::Rect flow_rect,
                      const WorkFrame& frame, const ColourModel& colours, const TrackSettings& settings) {
    const cv::Size size = frame.rgb.size();
    const int band = settings.band_px;
    const float b = static_cast<float>(band);
    StepResult out;
    out.status = prev;
    out.logits = empty_logits(size, band);

    if (!prev.lost() && prev.ref_area > 0) {
        // Carry the logits where the object can be now.
        const cv::Rect roi = carry_region(prev, size, settings) & flow_rect;
        if (roi.area() > 0) {
            cv::Mat map(roi.size(), CV_32FC2);
            for (int y = 0; y < roi.height; ++y) {
                // Flow is indexed from the corner of flow_rect, while the map holds whole-frame
                // coordinates, since prev_logits covers the whole frame.
                const auto* f = flow.ptr<cv::Vec2f>(roi.y - flow_rect.y + y) + (roi.x - flow_rect.x);
                auto* m = map.ptr<cv::Vec2f>(y);
                for (int x = 0; x < roi.width; ++x)
                    m[x] = cv::Vec2f(static_cast<float>(roi.x + x) + f[x][0], static_cast<float>(roi.y + y) + f[x][1]);
            }
            cv::Mat carried;
            cv::remap(prev_logits, carried, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(-b));
            // Scales the carried logits to plus or minus carry_weight, so they can be weighed
            // against the colour ratio. With weight 2 and band 8, a carried 4 counts as 1, and a
            // colour ratio of -1.5 turns that pixel to background.
            cv::Mat decision = carried * (settings.carry_weight / b);
            if (!colours.empty()) decision += colours.log_ratio(frame.rgb, roi);
            cv::Mat mask = decision > 0.0f;
            mask /= 255;
            // Opening comes before labelling, so that thin bridges to similar colours break and
            // those areas become components of their own.
            cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
            cv::Mat seed = carried > 0.0f;
            double area = 0;
            // Several parts may survive, as when something in front splits the object; similar
            // colours that don't touch the carried object are dropped.
            mask = components_kept(mask, seed, &area);
            // The reference area falls by at most 3% a step, so a gradual covering isn't taken for
            // the new size. From 1000, a measured 600 gives recent 970; with lost_ratio 0.3 it
            // passes the limit of 291, scores 3.2 and leaves 970 as reference.
            const double recent = std::max(prev.ref_area * 0.97, MIN_AREA);
            if (area >= std::max(settings.lost_ratio * recent, MIN_AREA)) {
                cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
                out.logits = logits_in(mask, roi, size, band);
                out.status.ref_area = std::max(area, recent);
                out.status.box = box_of(mask, roi.tl());
                out.status.lost_frames = 0;
                out.score = static_cast<float>(std::min(10.0, 10.0 * (area / recent - settings.lost_ratio)));
                return out;
            }
        }
        // Covered or gone: remember where it was last seen and how large it was.
        out.status.lost_frames = 1;
        out.score = -10.0f;
        return out;
    }

    // Lost: look for its colours near where it was last seen, the farther the longer ago.
    out.score = -10.0f;
    if (prev.ref_area <= 0 || colours.empty()) {
        out.status.lost_frames = prev.lost_frames + 1;
        return out;
    }
    // One lost frame searches 0.6 of the longer side around the box; the limit of 3 is reached
    // after 25.
    const double reach = std::min(3.0, 0.5 + 0.1 * prev.lost_frames);
    const cv::Rect roi = grow(prev.box, reach, 2 * band, size);
    if (roi.area() > 0) {
        cv::Mat cand = colours.log_ratio(frame.rgb, roi) > static_cast<float>(settings.found_llr);
        cand /= 255;
        cv::morphologyEx(cand, cand, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
        double area = 0;
        // No carried position exists here, so the largest patch of matching colour is taken.
        cv::Mat found = components_kept(cand, cv::Mat(), &area);
        if (area >= std::max(settings.found_ratio * prev.ref_area, MIN_AREA)) {
            cv::morphologyEx(found, found, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
            out.logits = logits_in(found, roi, size, band);
            out.status.ref_area = std::max(area, prev.ref_area * 0.97);
            out.status.box = box_of(found, roi.tl());
            out.status.lost_frames = 0;
            out.score = static_cast<float>(std::min(10.0, 10.0 * (area / prev.ref_area - settings.lost_ratio)));
            return out;
        }
    }
    out.status.lost_frames = prev.lost_frames + 1;
    return out;
}

cv::Mat full_mask(const cv::Mat& logits, cv::Size full) {
    cv::Mat out = cv::Mat::zeros(full, CV_8U);
    cv::Mat on = logits > 0.0f;
    cv::Rect r = cv::boundingRect(on);
    if (r.area() == 0) return out;
    // One working pixel of margin, so that the interpolated edge has its neighbours.
    r = clip(cv::Rect(r.x - 2, r.y - 2, r.width + 4, r.height + 4), logits.size());
    // Each axis has its own scale, since rounding the working size can change the proportions
    // slightly.
    const double sx = static_cast<double>(full.width) / logits.cols, sy = static_cast<double>(full.height) / logits.rows;
    if (sx == 1.0 && sy == 1.0) {
        cv::Mat m = on(r) / 255;
        m.copyTo(out(r));
        return out;
    }
    const cv::Rect fr = clip(cv::Rect(static_cast<int>(std::floor(r.x * sx)), static_cast<int>(std::floor(r.y * sy)),
                                      static_cast<int>(std::ceil(r.width * sx)), static_cast<int>(std::ceil(r.height * sy))),
                             full);
    // Sample the logits at the centres of the full-size pixels.
    cv::Mat mapx(fr.size(), CV_32F), mapy(fr.size(), CV_32F);
    // The half-pixel terms align pixel centres: at scale 4, full pixel 8 samples 8.5 / 4 - 0.5 =
    // 1.625.
    for (int x = 0; x < fr.width; ++x) mapx.at<float>(0, x) = static_cast<float>((fr.x + x + 0.5) / sx - 0.5);
    for (int y = 1; y < fr.height; ++y) mapx.row(0).copyTo(mapx.row(y));
    for (int y = 0; y < fr.height; ++y) mapy.row(y).setTo(static_cast<float>((fr.y + y + 0.5) / sy - 0.5));
    cv::Mat up;
    cv::remap(logits, up, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Thresholding after interpolation gives a smooth edge where enlarging the mask itself would
    // give steps.
    cv::Mat m = (up > 0.0f) / 255;
    m.copyTo(out(fr));
    return out;
}

}  // namespace tsy::segmentation::cpu
