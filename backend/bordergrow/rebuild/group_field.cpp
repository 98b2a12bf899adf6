#include "backend/bordergrow/rebuild/group_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/pyramid.h"

namespace tsy::bordergrow {

namespace {

constexpr int FIELD_LEVELS = 6;
const float TINY = std::numeric_limits<float>::min();  // 2^-126

cv::Mat as_positions(const cv::Mat& p, int n) {
    cv::Mat out;
    (p.isContinuous() ? p : p.clone()).reshape(1, n).convertTo(out, CV_64F);
    return out;
}

// Carries positions to the next level: the same spot of the picture for any size ratio.
void carry(cv::Mat& f, int from, int to) {
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    for (int i = 0; i < f.rows; ++i) f.at<double>(i) = (f.at<double>(i) + 0.5) * ratio - 0.5;
}

// One level's contribution: w = level weight of d times rest; acc += w n / max(d, tiny).
void weigh(const cv::Mat& d, const cv::Mat& n, cv::Mat& acc, cv::Mat& rest) {
    const cv::Mat lw = _level_weight(d);
    for (int i = 0; i < acc.rows; ++i) {
        const float w = lw.at<float>(i) * rest.at<float>(i);
        const float q = std::max(d.at<float>(i), TINY);
        const float* ni = n.ptr<float>(i);
        float* a = acc.ptr<float>(i);
        for (int c = 0; c < 3; ++c) a[c] = a[c] + w * ni[c] / q;
        rest.at<float>(i) = rest.at<float>(i) - w;
    }
}

void add_mean(cv::Mat& acc, const cv::Mat& rest, const double mean[3]) {
    for (int i = 0; i < acc.rows; ++i)
        for (int c = 0; c < 3; ++c)
            acc.at<float>(i, c) = acc.at<float>(i, c) + rest.at<float>(i) * static_cast<float>(mean[c]);
}

void require_colour(const cv::Mat& src) {
    if (src.dims != 2 || src.type() != CV_32FC3)
        throw ValueError("group field: the colour image must be H x W x 3 float32, got " + detail::shape_text(src));
}

// a[i] += k * p[i] for i < n, in the lanes of the machine's vector unit where it has one.
// A multiply then an add, never a fused one: the same rounding as the plain loop.
void axpy(float* a, const float* p, float k, int n) {
    int i = 0;
#if CV_SIMD
    const cv::v_float32 vk = cv::vx_setall_f32(k);
    constexpr int lanes = cv::v_float32::nlanes;
    for (; i + lanes <= n; i += lanes) cv::v_store(a + i, cv::vx_load(a + i) + vk * cv::vx_load(p + i));
#endif
    for (; i < n; ++i) a[i] += k * p[i];
}

// Calls f(x0, x1) for every run of non-zero bytes of m[lo..hi].
template <class F>
void for_runs(const uchar* m, int lo, int hi, F&& f) {
    for (int x = lo; x <= hi;) {
        if (!m[x]) {
            ++x;
            continue;
        }
        const int xa = x;
        while (x <= hi && m[x]) ++x;
        f(xa, x);
    }
}

// Where one level's reads fall, shared by every group of a field (their positions and
// the level's size are the same): each read's four pixels and weights, the pixels the
// reads touch with a weight above zero (a read at a whole position takes its own pixel at
// weight one and its neighbours at weight zero, which leaves the answer as it is whatever
// those hold), and the pixels of the horizontal half that the vertical taps of those
// pixels read.
struct PointGeometry {
    int h = 0, w = 0, ksize = 0, radius = 0;
    std::vector<float> kernel;
    std::vector<int> y0, y1, x0, x1;
    std::vector<float> wy, wx;
    cv::Mat needed, reach;
    int r0 = 0, r1 = -1, c0 = 0, c1 = -1, lo = 0, hi = -1;
    std::vector<int> row_of;
};

PointGeometry point_geometry(int h, int w, double sigma, const cv::Mat& fy, const cv::Mat& fx) {
    PointGeometry g;
    g.h = h, g.w = w;
    // OpenCV's choice of kernel for a float image.
    g.ksize = cvRound(sigma * 4.0 * 2.0 + 1.0) | 1;
    g.radius = g.ksize / 2;
    const cv::Mat kernel = cv::getGaussianKernel(g.ksize, sigma, CV_32F);
    g.kernel.assign(kernel.ptr<float>(0), kernel.ptr<float>(0) + g.ksize);
    const int n = fy.rows;
    g.y0.resize(n), g.y1.resize(n), g.x0.resize(n), g.x1.resize(n), g.wy.resize(n), g.wx.resize(n);
    g.needed = cv::Mat::zeros(h, w, CV_8U);
    g.r0 = h, g.c0 = w;
    for (int i = 0; i < n; ++i) {
        const double y = std::clamp(fy.at<double>(i), 0.0, h - 1.0);
        const double x = std::clamp(fx.at<double>(i), 0.0, w - 1.0);
        const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
        const int y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
        g.y0[i] = y0, g.y1[i] = y1, g.x0[i] = x0, g.x1[i] = x1;
        g.wy[i] = static_cast<float>(y - static_cast<double>(y0));
        g.wx[i] = static_cast<float>(x - static_cast<double>(x0));
        const int ny = g.wy[i] != 0.0f ? y1 : y0, nx = g.wx[i] != 0.0f ? x1 : x0;
        g.needed.at<uchar>(y0, x0) = g.needed.at<uchar>(y0, nx) = g.needed.at<uchar>(ny, x0) =
            g.needed.at<uchar>(ny, nx) = 1;
        g.r0 = std::min(g.r0, y0), g.r1 = std::max(g.r1, ny);
        g.c0 = std::min(g.c0, x0), g.c1 = std::max(g.c1, nx);
    }
    if (g.r1 < g.r0) return g;
    g.row_of.resize(static_cast<size_t>(g.r1 - g.r0 + 1 + 2 * g.radius));
    g.lo = h, g.hi = -1;
    for (int t = 0; t < static_cast<int>(g.row_of.size()); ++t) {
        g.row_of[t] = cv::borderInterpolate(g.r0 - g.radius + t, h, cv::BORDER_REFLECT_101);
        g.lo = std::min(g.lo, g.row_of[t]), g.hi = std::max(g.hi, g.row_of[t]);
    }
    // Row r is read by the needed rows within the radius of it, reflected at the edges
    // as the taps are.
    cv::dilate(g.needed, g.reach, cv::Mat::ones(g.ksize, 1, CV_8U), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, 0);
    for (int y = g.r0; y <= g.r1; ++y) {
        if (y >= g.radius && y < h - g.radius) continue;
        const uchar* m = g.needed.ptr<uchar>(y);
        for (int t = 0; t < g.ksize; ++t) {
            const int raw = y - g.radius + t;
            if (raw >= 0 && raw < h) continue;
            uchar* o = g.reach.ptr<uchar>(g.row_of[y - g.r0 + t]);
            for (int x = g.c0; x <= g.c1; ++x) o[x] |= m[x];
        }
    }
    return g;
}

// The Gaussian blur of `img` (OpenCV's kernel for sigma, reflect-101 border) read
// bilinearly at the reads of `g`. The blur is separable, and each half runs only where
// the reads need it: the vertical half at the pixels that the reads touch with a weight
// above zero, the horizontal half at the pixels that those vertical taps read. Both go
// run by run of neighbouring pixels along a row, tap by tap in the kernel's order. The
// result equals the full-frame blur at those pixels to float rounding, and the bilinear
// read is _bilinear_at's, with the neighbours of weight zero left unread.
cv::Mat blurred_at_points(const cv::Mat& img, const PointGeometry& g) {
    const int h = g.h, w = g.w, cn = img.channels(), radius = g.radius, ksize = g.ksize;
    const float* k = g.kernel.data();
    const int n = static_cast<int>(g.y0.size());
    cv::Mat out(n, cn, CV_32F);
    if (g.r1 < g.r0) return out;

    // Horizontal half, row by row over a copy of the row padded by reflection. A group's
    // masked image is zero away from the group: taps that read zeros add exact zeros and
    // are left out, so each output only takes the taps that reach the row's non-zero span,
    // and a row without one is zero. The span of each row's non-zero outputs is kept for
    // the vertical half, which leaves out the same zeros.
    cv::Mat horizontal(h, w, img.type());
    std::vector<int> span_lo(static_cast<size_t>(h), 1), span_hi(static_cast<size_t>(h), 0);  // empty
    tbb::parallel_for(g.lo, g.hi + 1, [&](int y) {
        const uchar* m = g.reach.ptr<uchar>(y);
        std::vector<float> padded(static_cast<size_t>((w + 2 * radius) * cn));
        const float* src = img.ptr<float>(y);
        int sa = w + 2 * radius, sb = -1;  // the non-zero span in padded pixels
        for (int x = -radius; x < w + radius; ++x) {
            const int from = cv::borderInterpolate(x, w, cv::BORDER_REFLECT_101);
            float* to = padded.data() + (x + radius) * cn;
            bool any = false;
            for (int c = 0; c < cn; ++c) any |= (to[c] = src[from * cn + c]) != 0.0f;
            if (any) sa = std::min(sa, x + radius), sb = std::max(sb, x + radius);
        }
        float* row = horizontal.ptr<float>(y);
        if (sb < 0) return;  // read by no tap: the vertical half leaves this row out
        // Output x reads padded x .. x + 2 radius.
        span_lo[y] = std::max(0, sa - 2 * radius), span_hi[y] = std::min(w - 1, sb);
        for_runs(m, std::max(g.c0, span_lo[y]), std::min(g.c1, span_hi[y]), [&](int xa, int xb) {
            std::fill(row + xa * cn, row + xb * cn, 0.0f);
            for (int t = 0; t < ksize; ++t) {
                const int from = std::max(xa, sa - t), to = std::min(xb, sb + 1 - t);
                if (from < to) axpy(row + from * cn, padded.data() + (from + t) * cn, k[t], (to - from) * cn);
            }
        });
    });

    // Vertical half at the needed pixels only.
    cv::Mat blurred(h, w, img.type());
    tbb::parallel_for(g.r0, g.r1 + 1, [&](int y) {
        float* row = blurred.ptr<float>(y);
        for_runs(g.needed.ptr<uchar>(y), g.c0, g.c1, [&](int xa, int xb) {
            std::fill(row + xa * cn, row + xb * cn, 0.0f);
            for (int t = 0; t < ksize; ++t) {
                const int src = g.row_of[y - g.r0 + t];
                const int from = std::max(xa, span_lo[src]), to = std::min(xb, span_hi[src] + 1);
                if (from < to) axpy(row + from * cn, horizontal.ptr<float>(src) + from * cn, k[t], (to - from) * cn);
            }
        });
    });

    // The bilinear read.
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 4096), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i < range.end(); ++i) {
            const float twx = g.wx[i], twy = g.wy[i];
            const float owx = 1.0f - twx, owy = 1.0f - twy;
            const float* a = blurred.ptr<float>(g.y0[i]) + g.x0[i] * cn;
            const float* b = blurred.ptr<float>(g.y0[i]) + g.x1[i] * cn;
            const float* c = blurred.ptr<float>(g.y1[i]) + g.x0[i] * cn;
            const float* d = blurred.ptr<float>(g.y1[i]) + g.x1[i] * cn;
            float* o = out.ptr<float>(i);
            for (int ch = 0; ch < cn; ++ch) {
                const float top = a[ch] * owx + (twx != 0.0f ? b[ch] * twx : 0.0f);
                const float bottom = twy != 0.0f ? c[ch] * owx + (twx != 0.0f ? d[ch] * twx : 0.0f) : 0.0f;
                o[ch] = top * owy + (twy != 0.0f ? bottom * twy : 0.0f);
            }
        }
    });
    return out;
}

}  // namespace

cv::Mat _host_blur(const cv::Mat& img, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(img, out, cv::Size(0, 0), sigma);
    return out;
}

cv::Mat _group_field(const cv::Mat& src, const cv::Mat& mask, double sigma, const cv::Mat& ys, const cv::Mat& xs,
                     int levels, const GroupFieldOptions& options) {
    if (!options.halve || !options.blur) throw ValueError("_group_field: halve and blur are required");
    require_colour(src);
    detail::require_size(mask, src.size(), "mask");
    const cv::Mat on = detail::bool_mask(mask);
    if (cv::countNonZero(on) == 0) throw ValueError("_group_field: the group mask holds no pixel");
    const int n = static_cast<int>(ys.total());
    if (static_cast<int>(xs.total()) != n) throw ValueError("_group_field: ys and xs differ in length");

    cv::Mat m;
    on.convertTo(m, CV_32F);
    cv::Mat s;
    {
        std::vector<cv::Mat> planes;
        cv::split(src, planes);
        for (cv::Mat& p : planes) p = p.mul(m);
        cv::merge(planes, s);
    }
    cv::Mat fy, fx;
    if (options.coordinates) {
        fy = as_positions(options.coordinates->at(0).first, n);
        fx = as_positions(options.coordinates->at(0).second, n);
    } else {
        fy = as_positions(ys, n);
        fx = as_positions(xs, n);
    }
    const auto sample = [&](const cv::Mat& img) {
        if (n == 0) return cv::Mat(0, img.channels(), CV_32F);
        return options.sample ? options.sample(img, fy, fx) : _bilinear_at(img, fy, fx);
    };
    cv::Mat acc = cv::Mat::zeros(n, 3, CV_32F), rest = cv::Mat::ones(n, 1, CV_32F);
    for (int level = 0; level < levels; ++level) {
        if (options.check_cancel) options.check_cancel();
        if (level > 0) {
            const int h = m.rows, w = m.cols;
            s = options.halve(s);
            m = options.halve(m);
            if (options.coordinates) {
                fy = as_positions(options.coordinates->at(level).first, n);
                fx = as_positions(options.coordinates->at(level).second, n);
            } else {
                carry(fy, h, m.rows);
                carry(fx, w, m.cols);
            }
        }
        const cv::Mat d = sample(options.blur(m, sigma)).reshape(1, n);
        const cv::Mat nn = sample(options.blur(s, sigma)).reshape(1, n);
        if (options.accumulate)
            options.accumulate(d, nn, acc, rest);
        else
            weigh(d, nn, acc, rest);
    }
    const cv::Scalar mean = cv::mean(src, on);
    const double mu[3] = {mean[0], mean[1], mean[2]};
    add_mean(acc, rest, mu);
    return acc;
}

namespace detail {

std::pair<cv::Mat, cv::Mat> band_points(const cv::Mat& band) {
    require_plane(band, "band");
    std::vector<cv::Point> at;
    const cv::Mat on = bool_mask(band);
    if (cv::countNonZero(on) > 0) cv::findNonZero(on, at);
    cv::Mat ys(static_cast<int>(at.size()), 1, CV_32S), xs(static_cast<int>(at.size()), 1, CV_32S);
    for (size_t i = 0; i < at.size(); ++i) ys.at<int>(static_cast<int>(i)) = at[i].y, xs.at<int>(static_cast<int>(i)) = at[i].x;
    return {ys, xs};
}

cv::Mat working_colour(const cv::Mat& fg) {
    if (fg.dims != 2 || fg.channels() < 3)
        throw ValueError("body_colour_fields: fg_lin must be H x W with at least 3 channels, got " + shape_text(fg));
    cv::Mat rgb = fg;
    if (fg.channels() != 3) {
        rgb.create(fg.size(), CV_MAKETYPE(fg.depth(), 3));
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&fg, 1, &rgb, 1, from_to, 3);
    }
    cv::Mat out;
    rgb.convertTo(out, CV_32FC3);
    return out.isContinuous() ? out : out.clone();
}

cv::Mat fast_group_field(const cv::Mat& src, const cv::Mat& mask, double sigma, const cv::Mat& ys,
                         const cv::Mat& xs, int levels, const std::function<void()>& check_cancel,
                         FieldGeometry* geometry) {
    require_colour(src);
    require_size(mask, src.size(), "mask");
    const int n = static_cast<int>(ys.total());
    if (static_cast<int>(xs.total()) != n) throw ValueError("group field: ys and xs differ in length");

    // Masked colour and mask as one 4-channel image, and the group mean, in one pass
    // over row stripes in parallel; the stripes' sums are added in row order.
    cv::Mat both(src.size(), CV_32FC4);
    constexpr int stripe = 64;
    const int stripes = (src.rows + stripe - 1) / stripe;
    std::vector<std::array<double, 4>> sums(stripes, {0.0, 0.0, 0.0, 0.0});
    tbb::parallel_for(0, stripes, [&](int s) {
        std::array<double, 4>& acc_s = sums[s];
        for (int y = s * stripe; y < std::min(src.rows, (s + 1) * stripe); ++y) {
            const float* p = src.ptr<float>(y);
            const uchar* on = mask.ptr<uchar>(y);
            float* o = both.ptr<float>(y);
            for (int x = 0; x < src.cols; ++x) {
                const bool in = on[x] != 0;  // masks are 8-bit, any non-zero true
                const float m = in ? 1.0f : 0.0f;
                for (int c = 0; c < 3; ++c) o[4 * x + c] = p[3 * x + c] * m;
                o[4 * x + 3] = m;
                if (in) {
                    acc_s[3] += 1.0;
                    for (int c = 0; c < 3; ++c) acc_s[c] += p[3 * x + c];
                }
            }
        }
    });
    double sum[3] = {0, 0, 0};
    double members = 0;
    for (const auto& a : sums) {
        for (int c = 0; c < 3; ++c) sum[c] += a[c];
        members += a[3];
    }
    if (members == 0) throw ValueError("group field: the group mask holds no pixel");
    const double mean[3] = {sum[0] / members, sum[1] / members, sum[2] / members};

    cv::Mat fy = as_positions(ys, n), fx = as_positions(xs, n);
    cv::Mat acc = cv::Mat::zeros(n, 3, CV_32F), rest = cv::Mat::ones(n, 1, CV_32F);
    for (int level = 0; level < levels; ++level) {
        if (check_cancel) check_cancel();
        if (level > 0) {
            const int h = both.rows, w = both.cols;
            both = _host_halve(both);
            carry(fy, h, both.rows);
            carry(fx, w, both.cols);
        }
        if (n == 0) continue;
        std::shared_ptr<const PointGeometry> where;
        if (geometry && static_cast<int>(geometry->levels.size()) > level) {
            where = std::static_pointer_cast<const PointGeometry>(geometry->levels[level]);
            if (where->h != both.rows || where->w != both.cols) where = nullptr;
        }
        if (!where) {
            where = std::make_shared<PointGeometry>(point_geometry(both.rows, both.cols, sigma, fy, fx));
            if (geometry) {
                geometry->levels.resize(std::max<size_t>(geometry->levels.size(), level + 1));
                geometry->levels[level] = where;
            }
        }
        const cv::Mat read = blurred_at_points(both, *where);  // N x 4
        weigh(read.col(3).clone(), read.colRange(0, 3).clone(), acc, rest);
    }
    add_mean(acc, rest, mean);
    return acc;
}

}  // namespace detail

BodyColourFields body_colour_fields(const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma,
                                    const cv::Mat& band, const BodyColourFieldsOptions& options) {
    const cv::Mat work = detail::working_colour(fg_lin);
    detail::require_size(band, work.size(), "band");
    const auto [ys, xs] = detail::band_points(band);
    const int k = static_cast<int>(masks.size()), n = ys.rows;
    std::vector<cv::Mat> on;
    for (const cv::Mat& m : masks) {
        detail::require_size(m, work.size(), "group mask");
        on.push_back(detail::bool_mask(m));
    }
    BodyColourFields out;
    out.host = cv::Mat(k, n, CV_32FC3);
    const auto store = [&](int g, const cv::Mat& field) {
        if (n > 0) field.reshape(3, 1).copyTo(out.host.row(g));
    };
    if (const auto dev = edge_extend_gpu::device()) {
        const auto src = dev->asarray(work);
        const auto rows = dev->asarray(ys), cols = dev->asarray(xs);
        const auto coordinates =
            dev->field_coordinates({CV_32F, work.rows, work.cols, 3}, *rows, *cols, FIELD_LEVELS);
        for (int g = 0; g < k; ++g) {
            if (options.check_cancel) options.check_cancel();
            if (cv::countNonZero(on[g]) == 0) throw ValueError("body_colour_fields: group mask " + std::to_string(g) + " holds no pixel");
            const auto field = dev->group_field(*src, *dev->asarray(on[g]), sigma, *rows, *cols, FIELD_LEVELS,
                                                options.check_cancel, coordinates);
            store(g, dev->asnumpy(*field));
        }
        if (options.on_device) {
            out.device = dev->asarray(out.host);
            out.host = cv::Mat();
        }
        return out;
    }
    detail::FieldGeometry geometry;
    for (int g = 0; g < k; ++g) {
        if (options.check_cancel) options.check_cancel();
        store(g, detail::fast_group_field(work, on[g], sigma, ys, xs, FIELD_LEVELS, options.check_cancel, &geometry));
    }
    return out;
}

}  // namespace tsy::bordergrow
