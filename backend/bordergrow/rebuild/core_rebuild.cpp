/*
 * Pulls foreground colours at the matte's soft edge toward those of the solid core, by one of two
 * routes. Without both a plate and a background, spatial_fill spreads core colours outward and
 * mixes them in everywhere off the core. With both, each target pixel of a body-colour projection
 * moves toward its own donor colour, by a share that eases across the contour. The projection's
 * rows follow the row-major order of its mask, and that shared order ties donors, distances and
 * pixels together. This second route runs on the device for linear three-channel input and on the
 * host otherwise, with the same fade formula.
 */
#include "backend/bordergrow/rebuild/core_rebuild.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/rebuild/foreground_extension.h"

namespace tsy::bordergrow {

namespace {

namespace eg = edge_extend_gpu;
constexpr double TINY = 1.1754943508222875e-38;  // the smallest positive normal float32

cv::Mat clip01(const cv::Mat& m) {
    cv::Mat out;
    cv::min(cv::max(m, 0.0), 1.0, out);
    return out;
}

// Where a target pixel stands in the fade across the contour, in [0, 1].
float fade_position(float signed_d, float w, bool collar) {
    // The collar fade runs from 0 at depth -w to 1 on the contour; the crossfade runs from 0 at -w
    // to 1 at +w, half way on the contour. With w = 4 and signed_d = -2, the collar gives 0.5 and
    // the crossfade 0.25.
    const float t = collar ? 1.0f + signed_d / w : (signed_d + w) / (2.0f * w);
    return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

// The band only sets how far the fill must reach; the mix itself touches every pixel off the core.
cv::Mat spatial_fill(const cv::Mat& fg, const cv::Mat& a, const cv::Mat& core, const cv::Mat& band, float s,
                     double extend_px, const RebuildOptions& o) {
    cv::Mat outside = 1 - core, dist;
    cv::distanceTransform(outside, dist, cv::DIST_L2, 5);
    double reach = 0.0;
    if (cv::countNonZero(band) > 0) cv::minMaxLoc(dist, nullptr, &reach, nullptr, nullptr, band);
    // The radius must cover the band pixel farthest from the core, or its colour would stay
    // unfilled. A reach of 3.4 with extend_px 5.7 gives 4 + 5 + 2 = 11.
    const int radius = std::max(1, static_cast<int>(std::ceil(reach)) + static_cast<int>(extend_px) + 2);
    const cv::Mat filled = extend_foreground(fg, a, radius, {.threshold = o.solid_thr});
    cv::Mat f32;
    fg.convertTo(f32, CV_32F);
    const cv::Mat lin = color_utils::to_linear(f32, o.transfer), lin_filled = color_utils::to_linear(filled, o.transfer);
    cv::Mat mixed(lin.size(), lin.type());
    const int c = lin.channels();
    for (int y = 0; y < lin.rows; ++y) {
        const float *p = lin.ptr<float>(y), *q = lin_filled.ptr<float>(y);
        float* m = mixed.ptr<float>(y);
        for (int x = 0; x < lin.cols; ++x) {
            // Core pixels get weight 0, so the fill cannot shift them; all others take the plain
            // strength, with no fade by distance.
            const float w = core.at<uchar>(y, x) ? 0.0f : s;
            for (int k = 0; k < c; ++k) m[x * c + k] = p[x * c + k] * (1.0f - w) + q[x * c + k] * w;
        }
    }
    return clip01(color_utils::from_linear(mixed, o.transfer));
}

}  // namespace

cv::Mat rebuild_edge_from_core(const cv::Mat& fg, const cv::Mat& alpha, double strength, double extend_px,
                               const RebuildOptions& o) {
    const double s = std::clamp(strength, 0.0, 1.0);
    if (!(s > 0.0)) return fg;
    const cv::Mat a = validators::one_plane(alpha);
    cv::Mat core, positive;
    cv::compare(a, o.solid_thr, core, cv::CMP_GE);
    // compare writes 0 or 255; the masks are brought to 0/1 so that 1 - core is a valid
    // complement.
    core /= 255;
    if (cv::countNonZero(core) == 0) return fg;
    cv::compare(a, 0.0, positive, cv::CMP_GT);
    const cv::Mat band = (positive / 255) & (1 - core);
    if (!o.plate_rgb || !o.background_rgb) return spatial_fill(fg, a, core, band, static_cast<float>(s), extend_px, o);

    if (cv::countNonZero(band) == 0) return fg;
    // Keeps a target computed here alive for as long as the pointer below refers to it.
    std::optional<BodyColourTarget> computed;
    const BodyColourTarget* target = o.projection;
    if (!target) {
        computed = body_colour_projection(fg, a, *o.plate_rgb, {.solid_thr = o.solid_thr, .transfer = o.transfer});
        if (!computed) return fg;
        target = &*computed;
    }
    const int n = target->signed_distance.rows;
    // Row i of the donor and of the distances belongs to the i-th set pixel of where, so a
    // differing count would pair colours with the wrong pixels. An empty host donor passes only
    // when a device copy exists.
    if (target->where.size() != a.size() || cv::countNonZero(target->where) != n ||
        (target->donor.empty() ? !target->donor_device : target->donor.rows != n || target->donor.cols != 3))
        throw ValueError("rebuild_edge_from_core: the projection's donor, where and signed distances do not agree");
    // The fade narrows with the strength: s = 0.5 and sigma = 8 give w = 4. The floor keeps the
    // divisions by w defined when sigma is 0.
    const float w = static_cast<float>(std::max(s * target->sigma, TINY));
    const bool collar = o.join == RIM_JOIN_COLLAR;
    if (!collar && o.join != RIM_JOIN_CROSSFADE) {
        std::vector<Json> known;
        for (std::string_view m : RIM_JOIN_MODES) known.emplace_back(std::string(m));
        throw RuzevuzidError("unknown rim join " + values::repr(o.join) + " (known: " + values::tuple_repr(known) + ")");
    }
    if (fg.channels() < 3) throw ValueError("rebuild_edge_from_core: fg needs three colour channels");
    const float sf = static_cast<float>(s);
    // The device branch applies no transfer curve, so only linear input may take it.
    const std::shared_ptr<eg::EdgeDevice> dev = o.transfer == "linear" ? eg::device() : nullptr;

    if (dev && fg.channels() == 3) {
        using eg::Arith;
        const auto signed_d = dev->asarray(target->signed_distance);
        const auto t = collar ? dev->clip(*dev->arith_scalar(*dev->arith_scalar(*signed_d, Arith::div, w), Arith::add,
                                                             1.0, true), 0.0, 1.0)
                              : dev->clip(*dev->arith_scalar(*dev->arith_scalar(*signed_d, Arith::add, w), Arith::div,
                                                             2.0f * w), 0.0, 1.0);
        const auto ease = dev->arith_scalar(*dev->arith_scalar(*t, Arith::mul, 2.0), Arith::sub, 3.0, true);
        // The host loop's smoothstep, t * t * (3 - 2t): t = 0.25 gives 0.15625.
        const auto fade = dev->arith(*dev->arith(*t, Arith::mul, *t), Arith::mul, *ease);
        cv::Mat f32;
        fg.convertTo(f32, CV_32F);
        const auto src = dev->asarray(f32), pick = dev->asarray(target->where);
        const auto lin = dev->clip(*dev->gather_rows(*src, *pick), 0.0, 1.0);
        const auto donor = target->donor_device ? target->donor_device : dev->asarray(target->donor);
        const auto k = dev->arith_scalar(*fade, Arith::mul, sf, true);
        const auto moved = dev->arith(*lin, Arith::add, *dev->arith(*dev->arith(*donor, Arith::sub, *lin), Arith::mul, *k));
        // Scattering into src leaves pixels outside where at their original values, unclipped.
        const cv::Mat result = dev->asnumpy(*dev->scatter_rows(*src, *pick, *dev->clip(*moved, 0.0, 1.0)));
        if (!o.out) return result;
        result.convertTo(*o.out, fg.type());
        return *o.out;
    }

    cv::Mat donor = target->donor;
    // A donor held only on the device has to be fetched when the host does the mixing, for example
    // for a transfer other than linear.
    if (donor.empty()) {
        const auto holder = eg::device();
        if (!holder) throw ValueError("rebuild_edge_from_core: the projection's donor lies on a device that is gone");
        donor = holder->asnumpy(*target->donor_device);
    }
    cv::Mat d32;
    donor.convertTo(d32, CV_32F);
    if (d32.rows != n || d32.cols != 3) throw ValueError("rebuild_edge_from_core: the donor must be N x 3");
    // The target pixels' colours, clipped, in linear light; then the mix and back.
    cv::Mat f32;
    fg.convertTo(f32, CV_32F);
    const int c = f32.channels();
    cv::Mat rows(n, 3, CV_32F);
    // Position of each row's pixel, filled in the same scan that fills rows, so index i means one
    // pixel throughout.
    std::vector<std::pair<int, int>> at;
    at.reserve(n);
    for (int y = 0; y < f32.rows; ++y)
        for (int x = 0; x < f32.cols; ++x)
            if (target->where.at<uchar>(y, x)) {
                float* r = rows.ptr<float>(static_cast<int>(at.size()));
                for (int ch = 0; ch < 3; ++ch) {
                    const float v = f32.ptr<float>(y)[x * c + ch];
                    r[ch] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
                }
                at.emplace_back(y, x);
            }
    const cv::Mat lin = color_utils::to_linear(rows, o.transfer);
    cv::Mat moved(n, 3, CV_32F);
    for (int i = 0; i < n; ++i) {
        const float tt = fade_position(target->signed_distance.at<float>(i), w, collar);
        // With sf = 0.5 and tt = 0.5 the smoothstep is 0.5 and k is 0.25, so a value of 0.2 with
        // donor 0.6 becomes 0.3.
        const float k = sf * ((tt * tt) * (3.0f - 2.0f * tt));
        for (int ch = 0; ch < 3; ++ch) {
            const float f = lin.at<float>(i, ch);
            moved.at<float>(i, ch) = f + (d32.at<float>(i, ch) - f) * k;
        }
    }
    const cv::Mat rebuilt = clip01(color_utils::from_linear(moved, o.transfer));

    cv::Mat result;
    if (!o.out) {
        result = fg.clone();
    } else if (o.out->data == fg.data && o.out->size == fg.size && o.out->type() == fg.type()) {
        // The buffer is fg itself, so nothing is copied and only target pixels change.
        result = *o.out;
    } else {
        fg.copyTo(*o.out);
        result = *o.out;
    }
    // Channels past the third are stepped over by rc and keep their values.
    const int depth = result.depth(), rc = result.channels();
    for (int i = 0; i < n; ++i) {
        const auto [y, x] = at[i];
        for (int ch = 0; ch < 3; ++ch) {
            const float v = rebuilt.at<float>(i, ch);
            if (depth == CV_32F)
                result.ptr<float>(y)[x * rc + ch] = v;
            else if (depth == CV_64F)
                result.ptr<double>(y)[x * rc + ch] = v;
            else
                throw ValueError("rebuild_edge_from_core: fg must be a float array");
        }
    }
    return result;
}

}  // namespace tsy::bordergrow
