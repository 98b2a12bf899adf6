/*
 * Gives each band pixel a smooth colour taken from a group of masked pixels, by blurring the group
 * at ever smaller picture sizes. At each level the masked colour and the mask are blurred alike
 * and read at the band positions; their quotient is a colour that pixels outside the mask do not
 * dilute. Each level takes a share of the weight still left in rest, and the group mean takes what
 * remains after the last. body_colour_fields prepares the inputs and sends each mask to the device
 * if there is one, otherwise to fast_group_field. _group_field runs the same steps with the blur,
 * halving and sampling supplied by its caller.
 */
#include "backend/bordergrow/group_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/pyramid.h"

namespace tsy::bordergrow {

namespace {

// Six levels mean five halvings. The device's coordinates are built for this count too, so they
// and the fields must use the same number.
constexpr int FIELD_LEVELS = 6;
const float TINY = std::numeric_limits<float>::min();  // 2^-126

// Returns an n x 1 column of doubles in its own buffer, so carry can change it in place without
// touching the caller's ys or xs. The clone is there because reshape cannot change the row count
// of a matrix with gaps between its rows.
cv::Mat as_positions(const cv::Mat& p, int n) {
    cv::Mat out;
    (p.isContinuous() ? p : p.clone()).reshape(1, n).convertTo(out, CV_64F);
    return out;
}

// Carries positions to the next level: the same spot of the picture for any size ratio.
void carry(cv::Mat& f, int from, int to) {
    // Works from pixel centres: going from 1080 rows to 540, position 5 becomes 5.5 * 0.5 - 0.5 =
    // 2.25. Position 0 becomes -0.25, so carried positions can lie slightly outside the picture.
    // Taking the ratio from the real sizes keeps odd sizes aligned.
    const double ratio = static_cast<double>(to) / static_cast<double>(from);
    for (int i = 0; i < f.rows; ++i) f.at<double>(i) = (f.at<double>(i) + 0.5) * ratio - 0.5;
}

// One level's contribution: w = level weight of d times rest; acc += w n / max(d, tiny).
void weigh(const cv::Mat& d, const cv::Mat& n, cv::Mat& acc, cv::Mat& rest) {
    const cv::Mat lw = _level_weight(d);
    for (int i = 0; i < acc.rows; ++i) {
        // With a level weight of 0.25 and 0.8 still left, w is 0.2; d = 0.5 and n = 0.3 give the
        // colour 0.6, so acc grows by 0.12 and rest falls to 0.6. The shares handed out plus rest
        // stay at 1, up to rounding.
        const float w = lw.at<float>(i) * rest.at<float>(i);
        // Where the blurred mask and colour are both 0, the quotient is then 0 instead of NaN.
        const float q = std::max(d.at<float>(i), TINY);
        const float* ni = n.ptr<float>(i);
        float* a = acc.ptr<float>(i);
        for (int c = 0; c < 3; ++c) a[c] = a[c] + w * ni[c] / q;
        rest.at<float>(i) = rest.at<float>(i) - w;
    }
}

// Hands the unspent weight to the group mean so that the weights of each point add up to 1. A
// point that no level gave anything still has rest = 1 and gets the mean itself.
void add_mean(cv::Mat& acc, const cv::Mat& rest, const double mean[3]) {
    for (int i = 0; i < acc.rows; ++i)
        for (int c = 0; c < 3; ++c)
            acc.at<float>(i, c) = acc.at<float>(i, c) + rest.at<float>(i) * static_cast<float>(mean[c]);
}

void require_colour(const cv::Mat& src) {
    if (src.dims != 2 || src.type() != CV_32FC3)
        throw ValueError("group field: the colour image must be H x W x 3 float32, got " + detail::shape_text(src));
}

// The Gaussian blur of `img` (OpenCV's kernel for sigma, reflect-101 border) read
// bilinearly at the N positions. The blur is separable: its horizontal half runs over
// the rows that the reads reach (OpenCV's own row filter, in parallel stripes), its
// vertical half only at the pixels that the bilinear reads touch. The result equals the
// full-frame blur at those pixels to float rounding.
cv::Mat blurred_at_points(const cv::Mat& img, double sigma, const cv::Mat& fy, const cv::Mat& fx) {
    const int h = img.rows, w = img.cols, n = fy.rows, cn = img.channels();
    // OpenCV's choice of kernel for a float image.
    const int ksize = cvRound(sigma * 4.0 * 2.0 + 1.0) | 1;
    // For example, sigma 1.4 gives 12.2, rounded to 12 and made odd as 13, so the radius is 6 and
    // there is a centre tap.
    const cv::Mat kernel = cv::getGaussianKernel(ksize, sigma, CV_32F);
    const int radius = ksize / 2;
    const float* k = kernel.ptr<float>(0);

    // The pixels the reads touch, and the rows their vertical taps reach.
    cv::Mat needed = cv::Mat::zeros(h, w, CV_8U);
    // The range starts out reversed and only becomes valid with the first point, so this function
    // needs n >= 1; fast_group_field skips the call when there are no points.
    int r0 = h, r1 = -1;
    for (int i = 0; i < n; ++i) {
        // Carried positions may fall just outside the picture, and these then mark the edge
        // pixels.
        const double y = std::clamp(fy.at<double>(i), 0.0, h - 1.0);
        const double x = std::clamp(fx.at<double>(i), 0.0, w - 1.0);
        const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
        const int y1 = std::min(y0 + 1, h - 1), x1 = std::min(x0 + 1, w - 1);
        // A read at y = 2.25, x = 7.5 marks rows 2 and 3 at columns 7 and 8. Every pixel that
        // _bilinear_at reads must be marked here, since the unmarked ones stay 0 in the blurred
        // picture.
        needed.at<uchar>(y0, x0) = needed.at<uchar>(y0, x1) = needed.at<uchar>(y1, x0) = needed.at<uchar>(y1, x1) = 1;
        r0 = std::min(r0, y0), r1 = std::max(r1, y1);
    }
    // Entry t stands for row r0 - radius + t, mirrored back into the picture: with r0 = 1 and
    // radius 3 the first entry is row -2, which reads row 2. lo and hi are taken after the
    // mirroring, so they bound the rows really read.
    std::vector<int> row_of(static_cast<size_t>(r1 - r0 + 1 + 2 * radius));
    int lo = h, hi = -1;
    for (int t = 0; t < static_cast<int>(row_of.size()); ++t) {
        row_of[t] = cv::borderInterpolate(r0 - radius + t, h, cv::BORDER_REFLECT_101);
        lo = std::min(lo, row_of[t]), hi = std::max(hi, row_of[t]);
    }

    // Horizontal half over rows lo..hi: each row on its own, so stripes are exact.
    cv::Mat horizontal(h, w, img.type());
    // A vertical kernel of one tap with weight 1 leaves the rows unmixed, so a stripe needs
    // nothing from its neighbours.
    const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
    constexpr int stripe = 32;
    // Rounds up over the hi - lo + 1 rows: 32 rows make one stripe, 33 make two.
    const int stripes = (hi - lo + stripe) / stripe;
    tbb::parallel_for(0, stripes, [&](int s) {
        const int a = lo + s * stripe, b = std::min(hi + 1, a + stripe);
        cv::Mat part;
        cv::sepFilter2D(img.rowRange(a, b), part, CV_32F, kernel, one, cv::Point(-1, -1), 0.0,
                        cv::BORDER_REFLECT_101);
        // Stripes write separate rows, so they need no lock. Rows outside lo..hi are never filled,
        // and the vertical half must reach rows only through row_of.
        part.copyTo(horizontal.rowRange(a, b));
    });

    // Vertical half at the needed pixels only, tap by tap so that each tap reads along
    // one row of the horizontal half.
    cv::Mat blurred(h, w, img.type(), cv::Scalar::all(0));
    tbb::parallel_for(r0, r1 + 1, [&](int y) {
        const uchar* m = needed.ptr<uchar>(y);
        std::vector<int> xs;
        for (int x = 0; x < w; ++x)
            if (m[x]) xs.push_back(x);
        if (xs.empty()) return;
        std::vector<float> acc(xs.size() * cn, 0.0f);
        for (int t = 0; t < ksize; ++t) {
            // Tap t of output row y belongs to source row y - radius + t; since row_of begins at
            // r0 - radius, its index is y - r0 + t.
            const float* p = horizontal.ptr<float>(row_of[y - r0 + t]);
            const float kt = k[t];
            for (size_t j = 0; j < xs.size(); ++j) {
                const float* q = p + xs[j] * cn;
                float* a = &acc[j * cn];
                for (int c = 0; c < cn; ++c) a[c] += kt * q[c];
            }
        }
        float* out = blurred.ptr<float>(y);
        for (size_t j = 0; j < xs.size(); ++j)
            for (int c = 0; c < cn; ++c) out[xs[j] * cn + c] = acc[j * cn + c];
    });
    return _bilinear_at(blurred, fy, fx);
}

}  // namespace

// The full-frame blur: the zero size lets OpenCV derive the kernel from sigma, and the default
// border is reflect-101, the same rule that blurred_at_points follows.
cv::Mat _host_blur(const cv::Mat& img, double sigma) {
    cv::Mat out;
    cv::GaussianBlur(img, out, cv::Size(0, 0), sigma);
    return out;
}

// Returns an N x 3 float32 matrix, one row per position. The halve and blur hooks must be set;
// without sample or accumulate, _bilinear_at and weigh are used, and without coordinates the
// positions are carried from level to level.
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
        // Zeroes the colour outside the group before any blur, so that it cannot bleed into the
        // field; the mask blurred in the same way later makes up for the missing weight.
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
    // The order matters: finer levels take their share of rest first, and coarser ones only fill
    // in what is left.
    for (int level = 0; level < levels; ++level) {
        if (options.check_cancel) options.check_cancel();
        if (level > 0) {
            // The sizes are kept from before the halving because carry needs both the old and the
            // new one. Colour and mask go through the same halve, so they stay aligned.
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
        // A custom accumulate must bring both acc and rest up to date, because the next level and
        // add_mean build on them.
        if (options.accumulate)
            options.accumulate(d, nn, acc, rest);
        else
            weigh(d, nn, acc, rest);
    }
    // Taken from the untouched full-size colour, not from s, which is masked and has been halved
    // by now.
    const cv::Scalar mean = cv::mean(src, on);
    const double mu[3] = {mean[0], mean[1], mean[2]};
    add_mean(acc, rest, mu);
    return acc;
}

namespace detail {

// Entry i of ys and entry i of xs are one pixel, and that order becomes the column order of the
// fields. An empty band gives two columns of no rows.
std::pair<cv::Mat, cv::Mat> band_points(const cv::Mat& band) {
    require_plane(band, "band");
    std::vector<cv::Point> at;
    const cv::Mat on = bool_mask(band);
    if (cv::countNonZero(on) > 0) cv::findNonZero(on, at);
    cv::Mat ys(static_cast<int>(at.size()), 1, CV_32S), xs(static_cast<int>(at.size()), 1, CV_32S);
    for (size_t i = 0; i < at.size(); ++i) ys.at<int>(static_cast<int>(i)) = at[i].y, xs.at<int>(static_cast<int>(i)) = at[i].x;
    return {ys, xs};
}

// Keeps the first three channels as continuous float32. Values are converted but not rescaled: an
// 8-bit 200 becomes 200.0.
cv::Mat working_colour(const cv::Mat& fg) {
    if (fg.dims != 2 || fg.channels() < 3)
        throw ValueError("body_colour_fields: fg_lin must be H x W with at least 3 channels, got " + shape_text(fg));
    cv::Mat rgb = fg;
    if (fg.channels() != 3) {
        // The channel count differs from that of fg, so create gives rgb a new buffer and the
        // caller's picture is not written to.
        rgb.create(fg.size(), CV_MAKETYPE(fg.depth(), 3));
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&fg, 1, &rgb, 1, from_to, 3);
    }
    cv::Mat out;
    rgb.convertTo(out, CV_32FC3);
    return out.isContinuous() ? out : out.clone();
}

// Does the work of _group_field with the built-in steps. Colour and mask travel as one 4-channel
// image, so a single halving and a single blur serve both. The mask is read as bytes, so it must
// be 8-bit.
cv::Mat fast_group_field(const cv::Mat& src, const cv::Mat& mask, double sigma, const cv::Mat& ys,
                         const cv::Mat& xs, int levels, const std::function<void()>& check_cancel) {
    require_colour(src);
    require_size(mask, src.size(), "mask");
    const int n = static_cast<int>(ys.total());
    if (static_cast<int>(xs.total()) != n) throw ValueError("group field: ys and xs differ in length");

    // Masked colour and mask as one 4-channel image, and the group mean, in one pass
    // over row stripes in parallel; the stripes' sums are added in row order.
    cv::Mat both(src.size(), CV_32FC4);
    constexpr int stripe = 64;
    // Rounds up: 1080 rows make 17 stripes, the last holding the 56 rows from 1024 on.
    const int stripes = (src.rows + stripe - 1) / stripe;
    // Each stripe adds only to its own entry, so no lock is needed, and the fixed order of the
    // final addition makes the mean independent of thread timing.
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
    // Checked before the division below, and also when there are no points to read.
    if (members == 0) throw ValueError("group field: the group mask holds no pixel");
    const double mean[3] = {sum[0] / members, sum[1] / members, sum[2] / members};

    cv::Mat fy = as_positions(ys, n), fx = as_positions(xs, n);
    cv::Mat acc = cv::Mat::zeros(n, 3, CV_32F), rest = cv::Mat::ones(n, 1, CV_32F);
    for (int level = 0; level < levels; ++level) {
        // The callback returns nothing, so it can stop the work only by throwing; it is asked once
        // per level.
        if (check_cancel) check_cancel();
        if (level > 0) {
            const int h = both.rows, w = both.cols;
            both = _host_halve(both);
            carry(fy, h, both.rows);
            carry(fx, w, both.cols);
        }
        if (n == 0) continue;
        const cv::Mat read = blurred_at_points(both, sigma, fy, fx);  // N x 4
        // Column 3 is the blurred mask, and columns 0 to 2 are the blurred masked colour that it
        // divides.
        weigh(read.col(3).clone(), read.colRange(0, 3).clone(), acc, rest);
    }
    add_mean(acc, rest, mean);
    return acc;
}

}  // namespace detail

// The result has one row per mask and one column per band pixel, in band_points order. Only the
// device path looks at on_device, so a caller that sets it must still be ready to find the fields
// in host.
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
        // Turns the N x 3 floats into one row of N three-channel pixels, so a 500 x 3 field fills
        // a 1 x 500 row. With an empty band there is nothing to copy.
        if (n > 0) field.reshape(3, 1).copyTo(out.host.row(g));
    };
    if (const auto dev = edge_extend_gpu::device()) {
        const auto src = dev->asarray(work);
        const auto rows = dev->asarray(ys), cols = dev->asarray(xs);
        // The picture and the positions of all levels are the same for every group, so they are
        // uploaded and computed once, ahead of the loop.
        const auto coordinates =
            dev->field_coordinates({CV_32F, work.rows, work.cols, 3}, *rows, *cols, FIELD_LEVELS);
        for (int g = 0; g < k; ++g) {
            if (options.check_cancel) options.check_cancel();
            // Tested here for the device path; on the host path fast_group_field raises its own
            // error for an empty mask.
            if (cv::countNonZero(on[g]) == 0) throw ValueError("body_colour_fields: group mask " + std::to_string(g) + " holds no pixel");
            const auto field = dev->group_field(*src, *dev->asarray(on[g]), sigma, *rows, *cols, FIELD_LEVELS,
                                                options.check_cancel, coordinates);
            store(g, dev->asnumpy(*field));
        }
        if (options.on_device) {
            // The finished fields are uploaded as one array and the host copy is let go, so just
            // one of the two members holds the result.
            out.device = dev->asarray(out.host);
            out.host = cv::Mat();
        }
        return out;
    }
    for (int g = 0; g < k; ++g) {
        if (options.check_cancel) options.check_cancel();
        store(g, detail::fast_group_field(work, on[g], sigma, ys, xs, FIELD_LEVELS, options.check_cancel));
    }
    return out;
}

}  // namespace tsy::bordergrow
