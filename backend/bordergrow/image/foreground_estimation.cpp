#include "backend/bordergrow/image/foreground_estimation.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <immintrin.h>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/area_resize.h"
#include "backend/bordergrow/image/sparse_cg.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/validators.h"

namespace tsy::foreground_estimation {

namespace {

std::string size_text(const cv::Mat& m) {
    return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ", " + std::to_string(m.channels()) +
           ")";
}

// The first three channels of `m` as float32: `m` itself when it is that already (the
// callers only read it, into arrays of their own), else a new array.
cv::Mat first_three_float(const cv::Mat& m) {
    if (m.type() == CV_32FC3) return m;
    cv::Mat f;
    m.convertTo(f, CV_MAKETYPE(CV_32F, m.channels()));
    if (f.channels() == 3) return f;
    cv::Mat out(f.size(), CV_32FC3);
    const std::vector<int> pairs{0, 0, 1, 1, 2, 2};
    cv::mixChannels(std::vector<cv::Mat>{f}, std::vector<cv::Mat>{out}, pairs);
    return out;
}

// The height and width of a matte as one_plane sees it; an empty matte keeps its own.
cv::Size matte_size(const cv::Mat& alpha) {
    if (alpha.dims == 3) return {alpha.size[1], alpha.size[0]};
    return {alpha.cols, alpha.rows};
}

// Refuses what cannot be composited, before any work: an unknown transfer, a foreground
// of fewer than three channels, a matte of another size.
void require_fit(const cv::Mat& fg, const cv::Mat& alpha, std::string_view transfer) {
    color_utils::to_linear(cv::Mat(1, 1, CV_32F, cv::Scalar(0)), transfer);
    if (fg.dims != 2 || fg.channels() < 3)
        throw ValueError("composite_over: the foreground needs three channels, got shape " + size_text(fg));
    const cv::Size a = matte_size(alpha);
    if (a.height != fg.rows || a.width != fg.cols)
        throw ValueError("composite_over: the alpha of shape (" + std::to_string(a.height) + ", " +
                         std::to_string(a.width) + ") does not fit the foreground of shape " + size_text(fg));
}

// The linear foreground and the float32 alpha plane of a composite.
std::pair<cv::Mat, cv::Mat> linear_fg_and_alpha(const cv::Mat& fg, const cv::Mat& alpha, std::string_view transfer) {
    cv::Mat f = first_three_float(fg);
    cv::Mat a;
    validators::one_plane(alpha).convertTo(a, CV_32F);
    return {color_utils::to_linear(f, transfer), a};
}

// alpha * F + (1 - alpha) * B in place into `f` (the linear foreground). `row_of(r)` gives
// the linear background's row r; `step` is 3 for an image, 0 for one colour everywhere.
template <class RowOf>
void mix(cv::Mat& f, const cv::Mat& a, RowOf row_of, int step) {
    for (int r = 0; r < f.rows; ++r) {
        float* p = f.ptr<float>(r);
        const float* w = a.ptr<float>(r);
        const float* b = row_of(r);
        for (int c = 0; c < f.cols; ++c) {
            const float alpha = w[c];
            const float rest = 1.0f - alpha;
            const float* bc = b + c * step;
            for (int k = 0; k < 3; ++k) p[3 * c + k] = alpha * p[3 * c + k] + rest * bc[k];
        }
    }
}

}  // namespace

cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& background,
                       std::string_view transfer) {
    require_fit(fg, alpha, transfer);
    if (background.dims != 2 || background.channels() != 3 || background.rows != fg.rows ||
        background.cols != fg.cols)
        throw ValueError("composite_over: the background of shape " + size_text(background) +
                         " does not fit the foreground of shape " + size_text(fg));
    if (fg.empty()) return cv::Mat(fg.rows, fg.cols, CV_32FC3);
    auto [f, a] = linear_fg_and_alpha(fg, alpha, transfer);
    cv::Mat b32;
    background.convertTo(b32, CV_32FC3);
    const cv::Mat b = color_utils::to_linear(b32, transfer);
    mix(f, a, [&b](int r) { return b.ptr<float>(r); }, 3);
    return color_utils::from_linear(f, transfer);
}

cv::Mat composite_over(const cv::Mat& fg, const cv::Mat& alpha, const cv::Vec3d& background,
                       std::string_view transfer) {
    require_fit(fg, alpha, transfer);
    if (fg.empty()) return cv::Mat(fg.rows, fg.cols, CV_32FC3);
    auto [f, a] = linear_fg_and_alpha(fg, alpha, transfer);
    // The colour is decoded once; the curve works element by element, so this is the value
    // each pixel of a float32 image of that colour decodes to.
    const cv::Mat colour(1, 1, CV_32FC3,
                         cv::Scalar(static_cast<float>(background[0]), static_cast<float>(background[1]),
                                    static_cast<float>(background[2])));
    const cv::Mat b = color_utils::to_linear(colour, transfer);
    mix(f, a, [&b](int) { return b.ptr<float>(0); }, 0);
    return color_utils::from_linear(f, transfer);
}

namespace {

// The matte as an H x W float32 plane clipped to 0..1, checked against the image's size.
cv::Mat matte_for(const cv::Mat& image, const cv::Mat& alpha, const char* who) {
    const cv::Size a = matte_size(alpha);
    if (a.height != image.rows || a.width != image.cols)
        throw ValueError(std::string(who) + ": the alpha of shape (" + std::to_string(a.height) + ", " +
                         std::to_string(a.width) + ") does not fit the image of shape " + size_text(image));
    // A float32 matte is clipped from where it is, into an array of its own.
    cv::Mat plane = validators::one_plane(alpha);
    if (plane.depth() != CV_32F) plane.convertTo(plane, CV_32F);
    cv::Mat out;
    cv::max(plane, 0.0, out);
    cv::min(out, 1.0, out);
    return out;
}

cv::Mat linear_image(const cv::Mat& image, std::string_view transfer, const char* who) {
    if (image.dims != 2 || image.channels() < 3)
        throw ValueError(std::string(who) + ": the image needs three channels, got shape " + size_text(image));
    return color_utils::to_linear(first_three_float(image), transfer);
}

// The three channels of a pixel in the low lanes, and stored from them: never a fourth
// value, which is the next pixel's, read or written by a sweep beside this one.
inline __m128 load3(const float* p) {
    const __m128 low = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
    return _mm_movelh_ps(low, _mm_load_ss(p + 2));
}
inline void store3(float* p, __m128 v) {
    _mm_store_sd(reinterpret_cast<double*>(p), _mm_castps_pd(v));
    _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}

// One Gauss-Seidel sweep of the local solve over rows [y0, y1) and columns [x0, x1), in
// raster order: at each pixel, the 2 x 2 system of the compositing equation and the ties
// to the four neighbours' current F and B (above, below, left, right; a neighbour off the
// picture is the pixel's own). The three channels go side by side in the lanes of one
// register, each lane through the very operations, in the same order, of one channel.
void ml_sweep_tile(const cv::Mat& img, const cv::Mat& a, cv::Mat& f, cv::Mat& b, float reg, int y0, int y1, int x0,
                   int x1) {
    const int h = img.rows, w = img.cols;
    const __m128 zero = _mm_setzero_ps();
    for (int y = y0; y < y1; ++y) {
        const int up = std::max(y - 1, 0), down = std::min(y + 1, h - 1);
        const float* ip = img.ptr<float>(y);
        const float* ap = a.ptr<float>(y);
        float* f_row = f.ptr<float>(y);
        float* b_row = b.ptr<float>(y);
        const float* a_of[4] = {a.ptr<float>(up), a.ptr<float>(down), ap, ap};
        const float* f_of[4] = {f.ptr<float>(up), f.ptr<float>(down), f_row, f_row};
        const float* b_of[4] = {b.ptr<float>(up), b.ptr<float>(down), b_row, b_row};
        for (int x = x0; x < x1; ++x) {
            const float a0 = ap[x], a1 = 1.0f - a0;
            float a00 = a0 * a0, a01 = a0 * a1, a11 = a1 * a1;
            const __m128 pixel = load3(ip + 3 * x);
            __m128 b0 = _mm_mul_ps(_mm_set1_ps(a0), pixel);
            __m128 b1 = _mm_mul_ps(_mm_set1_ps(a1), pixel);
            const int nx[4] = {x, x, std::max(x - 1, 0), std::min(x + 1, w - 1)};
            for (int n = 0; n < 4; ++n) {
                const float da = reg + std::fabs(a0 - a_of[n][nx[n]]);
                a00 += da;
                a11 += da;
                const __m128 tie = _mm_set1_ps(da);
                b0 = _mm_add_ps(b0, _mm_mul_ps(tie, load3(f_of[n] + 3 * nx[n])));
                b1 = _mm_add_ps(b1, _mm_mul_ps(tie, load3(b_of[n] + 3 * nx[n])));
            }
            const __m128 inv = _mm_set1_ps(1.0f / (a00 * a11 - a01 * a01));
            const __m128 m00 = _mm_set1_ps(a00), m01 = _mm_set1_ps(a01), m11 = _mm_set1_ps(a11);
            // max(v, 0) is 0 for NaN and -0 alike, as std::max(0, v) is.
            store3(f_row + 3 * x,
                   _mm_max_ps(_mm_mul_ps(inv, _mm_sub_ps(_mm_mul_ps(m11, b0), _mm_mul_ps(m01, b1))), zero));
            store3(b_row + 3 * x,
                   _mm_max_ps(_mm_mul_ps(inv, _mm_sub_ps(_mm_mul_ps(m00, b1), _mm_mul_ps(m01, b0))), zero));
        }
    }
}

// The tiles of a sweep that runs on the cores, and the least picture that is split.
constexpr int SWEEP_TILE_ROWS = 16;
constexpr int SWEEP_TILE_COLS = 32;
constexpr int SWEEP_SPLIT_PIXELS = 1 << 16;
// The least level of the "ml" estimate whose upsampled F and B are each made over the
// cores on their own. The image library cuts a resize into pieces of about 1 << 16 pixels
// of its answer, rounded, so a smaller answer is made in one piece on the thread that asks
// for it: the F and B of such a level are made side by side instead of in turn.
constexpr std::int64_t LEVEL_SPLIT_PIXELS = 3 << 15;

}  // namespace

namespace detail {

// A pixel reads its upper and left neighbours as this sweep left them and its lower and
// right ones as the sweep before did. The picture is cut into bands of rows, each swept
// tile by tile from the left; a tile starts once the band above has swept the tile over
// it. Its upper tile is then done, its left one is its own band's last, and the tiles below
// and to the right have not started, so the bands run side by side on the cores and the
// sweep gives the raster order's values. Bands are taken in order, each by the first lane
// free, and a band waits only on the one above, taken before it: the sweep ends however
// few of the lanes run at once. Waiting is on the band's counter, not a barrier per step.
void ml_sweep(const cv::Mat& img, const cv::Mat& a, cv::Mat& f, cv::Mat& b, float reg, bool on_cores) {
    const int h = img.rows, w = img.cols;
    const int band_count = (h + SWEEP_TILE_ROWS - 1) / SWEEP_TILE_ROWS;
    const int lanes = std::min(band_count, cv::getNumThreads());
    if (!on_cores || static_cast<std::int64_t>(h) * w < SWEEP_SPLIT_PIXELS || lanes < 2) {
        ml_sweep_tile(img, a, f, b, reg, 0, h, 0, w);
        return;
    }
    const int tile_count = (w + SWEEP_TILE_COLS - 1) / SWEEP_TILE_COLS;
    // The tiles each band has swept, and the next band to be taken.
    std::vector<std::atomic<int>> swept(static_cast<std::size_t>(band_count));
    for (auto& s : swept) s.store(0, std::memory_order_relaxed);
    std::atomic<int> next_band{0};
    cv::parallel_for_(cv::Range(0, lanes), [&](const cv::Range& range) {
        for (int lane = range.start; lane < range.end; ++lane) {
            for (int band = next_band.fetch_add(1); band < band_count; band = next_band.fetch_add(1)) {
                const int y0 = band * SWEEP_TILE_ROWS, y1 = std::min(h, y0 + SWEEP_TILE_ROWS);
                std::atomic<int>& own = swept[static_cast<std::size_t>(band)];
                for (int tile = 0; tile < tile_count; ++tile) {
                    if (band > 0) {
                        std::atomic<int>& above = swept[static_cast<std::size_t>(band - 1)];
                        for (int done = above.load(std::memory_order_acquire); done <= tile;
                             done = above.load(std::memory_order_acquire))
                            above.wait(done, std::memory_order_acquire);
                    }
                    ml_sweep_tile(img, a, f, b, reg, y0, y1, tile * SWEEP_TILE_COLS,
                                  std::min(w, (tile + 1) * SWEEP_TILE_COLS));
                    own.store(tile + 1, std::memory_order_release);
                    own.notify_all();
                }
            }
        }
    });
}

}  // namespace detail

namespace {

int estimate_ml(const cv::Mat& img, const cv::Mat& a, float reg, cv::Mat& f, cv::Mat& b) {
    const int h = img.rows, w = img.cols;
    const int levels = std::max(1, static_cast<int>(std::ceil(std::log2(std::max(h, w)))));
    // The picture and its matte at every level are area averages of the full ones, so they
    // are made before the sweeps (each costs about one pass over the full picture).
    std::vector<cv::Size> sizes;
    for (int i = 0; i <= levels; ++i) {
        const double t = static_cast<double>(i) / levels;
        sizes.emplace_back(std::max(1, static_cast<int>(std::lround(std::pow(w, t)))),
                           std::max(1, static_cast<int>(std::lround(std::pow(h, t)))));
    }
    // Every level of the picture and of its matte from one reading of each.
    const std::vector<cv::Mat> img_at = area_resize::shrinks(img, sizes);
    const std::vector<cv::Mat> a_at = area_resize::shrinks(a, sizes);
    const cv::Scalar mean = cv::mean(img);
    f = cv::Mat(1, 1, CV_32FC3, mean);
    b = f.clone();
    int sweeps = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const cv::Mat& img_l = img_at[i];
        const cv::Mat& a_l = a_at[i];
        const int wi = sizes[i].width, hi = sizes[i].height;
        if (f.size() != img_l.size()) {
            const auto upsample = [&](int which) {
                cv::Mat& m = which == 0 ? f : b;
                cv::resize(m, m, {wi, hi}, 0, 0, cv::INTER_LINEAR);
            };
            if (static_cast<std::int64_t>(wi) * hi < LEVEL_SPLIT_PIXELS) {
                cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
                    for (int which = range.start; which < range.end; ++which) upsample(which);
                });
            } else {
                upsample(0);
                upsample(1);
            }
        }
        const int iterations = wi * hi <= 32 * 32 ? 10 : 2;
        for (int it = 0; it < iterations; ++it) detail::ml_sweep(img_l, a_l, f, b, reg, true);
        sweeps += iterations;
    }
    return sweeps;
}

// The global solve: F and B of every pixel minimise the compositing error plus the
// neighbour ties, one sparse system of 2N unknowns per channel.
int estimate_cg(const cv::Mat& img, const cv::Mat& a, float reg, cv::Mat& f, cv::Mat& b) {
    const int h = img.rows, w = img.cols, n = h * w;
    std::vector<int> rows, cols;
    std::vector<float> vals;
    std::vector<float> diag(static_cast<std::size_t>(2 * n), 0.0f);
    auto put = [&](int r, int c, float v) {
        rows.push_back(r);
        cols.push_back(c);
        vals.push_back(v);
        if (r == c) diag[static_cast<std::size_t>(r)] += v;
    };
    const float ridge = reg * 1e-3f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            const float a0 = a.at<float>(y, x), a1 = 1.0f - a0;
            put(i, i, a0 * a0 + ridge);
            put(n + i, n + i, a1 * a1 + ridge);
            put(i, n + i, a0 * a1);
            put(n + i, i, a0 * a1);
            const int nbr[2][2] = {{y, x + 1}, {y + 1, x}};
            for (const auto& q : nbr) {
                if (q[0] >= h || q[1] >= w) continue;
                const int j = q[0] * w + q[1];
                const float wt = reg + std::fabs(a0 - a.at<float>(q[0], q[1]));
                for (int off : {0, n}) {
                    put(off + i, off + i, wt);
                    put(off + j, off + j, wt);
                    put(off + i, off + j, -wt);
                    put(off + j, off + i, -wt);
                }
            }
        }
    const sparse_cg::CsrMatrix m = sparse_cg::CsrMatrix::from_triplets(2 * n, rows, cols, vals);
    std::vector<float> inv(diag.size());
    for (std::size_t i = 0; i < diag.size(); ++i) inv[i] = 1.0f / diag[i];
    const sparse_cg::LinearOperator pre = sparse_cg::diagonal_operator(inv);
    f = cv::Mat(h, w, CV_32FC3);
    b = cv::Mat(h, w, CV_32FC3);
    int steps = 0;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> rhs(static_cast<std::size_t>(2 * n));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int i = y * w + x;
                const float a0 = a.at<float>(y, x);
                const float v = img.at<cv::Vec3f>(y, x)[k];
                rhs[static_cast<std::size_t>(i)] = a0 * v;
                rhs[static_cast<std::size_t>(n + i)] = (1.0f - a0) * v;
            }
        const sparse_cg::CgResult r = sparse_cg::cg(m, rhs, {}, pre, {.rtol = 1e-6, .maxiter = 4000});
        steps += r.iterations;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int i = y * w + x;
                f.at<cv::Vec3f>(y, x)[k] = std::max(0.0f, r.x[static_cast<std::size_t>(i)]);
                b.at<cv::Vec3f>(y, x)[k] = std::max(0.0f, r.x[static_cast<std::size_t>(n + i)]);
            }
    }
    return steps;
}

}  // namespace

namespace {

// The linear foreground `f` encoded with the sRGB curve where the float32 `alpha` is above 0
// (or NaN), value by value as from_linear encodes it; f's own values where it is 0 or below.
cv::Mat srgb_where_shown(const cv::Mat& f, const cv::Mat& alpha) {
    cv::Mat out(f.size(), CV_32FC3);
    cv::parallel_for_(cv::Range(0, f.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float* from = f.ptr<float>(y);
            const float* a = alpha.ptr<float>(y);
            float* to = out.ptr<float>(y);
            for (int x = 0; x < f.cols; ++x)
                for (int k = 0; k < 3; ++k)
                    to[3 * x + k] = a[x] <= 0.0f ? from[3 * x + k] : color_utils::srgb_from_linear_value(from[3 * x + k]);
        }
    });
    return out;
}

}  // namespace

std::string best_method() { return "ml"; }

std::pair<cv::Mat, cv::Mat> estimate_foreground(const cv::Mat& image, const cv::Mat& alpha,
                                                const EstimateOptions& options) {
    const std::string method = options.method ? *options.method : best_method();
    if (std::find(std::begin(METHODS), std::end(METHODS), method) == std::end(METHODS))
        throw ValueError("unknown foreground method '" + method + "' (known: 'ml', 'cg')");
    if (!(options.regularization > 0.0))
        throw ValueError("estimate_foreground: the regularization must be above 0");
    const cv::Mat img = linear_image(image, options.transfer, "estimate_foreground");
    const cv::Mat a = matte_for(image, alpha, "estimate_foreground");
    cv::Mat f, b;
    int iterations = 0;
    if (img.empty()) {
        f = cv::Mat(img.rows, img.cols, CV_32FC3);
        b = f.clone();
    } else if (method == "ml") {
        iterations = estimate_ml(img, a, static_cast<float>(options.regularization), f, b);
    } else {
        iterations = estimate_cg(img, a, static_cast<float>(options.regularization), f, b);
    }
    if (options.report) {
        (*options.report)["method"] = method;
        (*options.report)["device"] = "cpu";
        (*options.report)["iterations"] = iterations;
    }
    cv::Mat fg = !options.encode_clear && options.transfer == "srgb" && alpha.dims == 2 && alpha.type() == CV_32FC1 &&
                         !f.empty()
                     ? srgb_where_shown(f, alpha)
                     : color_utils::from_linear(f, options.transfer);
    cv::Mat bg = options.return_background ? color_utils::from_linear(b, options.transfer) : cv::Mat();
    return {fg, bg};
}

cv::Mat unmix_with_background(const cv::Mat& image, const cv::Mat& alpha, const cv::Mat& background,
                              std::string_view transfer) {
    const cv::Mat img = linear_image(image, transfer, "unmix_with_background");
    const cv::Mat a = matte_for(image, alpha, "unmix_with_background");
    if (background.dims != 2 || background.rows != image.rows || background.cols != image.cols ||
        background.channels() < 3)
        throw ValueError("unmix_with_background: the background of shape " + size_text(background) +
                         " does not fit the image of shape " + size_text(image));
    const cv::Mat bg = color_utils::to_linear(first_three_float(background), transfer);
    cv::Mat f = img.clone();
    for (int y = 0; y < f.rows; ++y) {
        const float* ap = a.ptr<float>(y);
        const float* bp = bg.ptr<float>(y);
        float* fp = f.ptr<float>(y);
        for (int x = 0; x < f.cols; ++x) {
            if (!(ap[x] > 1e-4f)) continue;
            for (int k = 0; k < 3; ++k)
                fp[3 * x + k] = std::max(0.0f, bp[3 * x + k] + (fp[3 * x + k] - bp[3 * x + k]) / ap[x]);
        }
    }
    return color_utils::from_linear(f, transfer);
}

}  // namespace tsy::foreground_estimation
