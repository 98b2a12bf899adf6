#include "engines/mematte/solver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <omp.h>

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/Sparse>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"

namespace tsy::mematte {

namespace {

constexpr std::uint8_t FG_ABOVE = 200;
constexpr std::uint8_t BG_BELOW = 50;

struct Window {
    Eigen::Vector3d mean;
    Eigen::Matrix3d inv;  // (covariance + epsilon / 9 I)^-1
};

}  // namespace

cv::Mat frame_to_float(const cv::Mat& frame) {
    cv::Mat f;
    switch (frame.depth()) {
        case CV_8U: frame.convertTo(f, CV_32F, 1.0 / 255.0); break;
        case CV_16U: frame.convertTo(f, CV_32F, 1.0 / 65535.0); break;
        default: frame.convertTo(f, CV_32F); break;
    }
    if (f.channels() == 1) cv::cvtColor(f, f, cv::COLOR_GRAY2BGR);
    else if (f.channels() == 4) cv::cvtColor(f, f, cv::COLOR_BGRA2BGR);
    cv::patchNaNs(f, 0.0);
    f = cv::max(f, 0.0);
    return f;
}

cv::Mat trimap_alpha(const cv::Mat& trimap) {
    cv::Mat a(trimap.size(), CV_32F, cv::Scalar(0.5));
    a.setTo(1.0, trimap > FG_ABOVE);
    a.setTo(0.0, trimap < BG_BELOW);
    return a;
}

cv::Mat guided_filter(const cv::Mat& image01, const cv::Mat& src, int radius, double eps) {
    cv::Mat guide, out;
    image01.convertTo(guide, CV_32F, 255.0);
    cv::ximgproc::guidedFilter(guide, src, out, std::max(1, radius), eps * 255.0 * 255.0, CV_32F);
    return out;
}

cv::Mat warm_start(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& s) {
    const cv::Mat known = trimap_alpha(trimap);
    cv::Mat out = guided_filter(image, known, s.warm_radius, s.warm_eps);
    cv::min(cv::max(out, 0.0), 1.0, out);
    known.copyTo(out, (trimap > FG_ABOVE) | (trimap < BG_BELOW));
    return out;
}

namespace {

// The colours of `known` pixels spread into the rest by normalised Gaussian convolution,
// at two reaches so that the middle of a wide band still gets a colour. Colour fields are
// smooth at this scale, so the spreading runs on a reduced copy.
cv::Mat spread(const cv::Mat& image, const cv::Mat& known, double reach) {
    const double factor = std::clamp(reach / 4.0, 1.0, 8.0);
    const cv::Size small(std::max(1, static_cast<int>(image.cols / factor)), std::max(1, static_cast<int>(image.rows / factor)));
    cv::Mat weight;
    known.convertTo(weight, CV_32F, 1.0 / 255.0);
    cv::Mat w3;
    cv::cvtColor(weight, w3, cv::COLOR_GRAY2BGR);
    cv::Mat masked = image.mul(w3), ms, ws;
    cv::resize(masked, ms, small, 0, 0, cv::INTER_AREA);
    cv::resize(weight, ws, small, 0, 0, cv::INTER_AREA);
    const double r = std::max(1.0, reach / factor);
    cv::Mat near, wnear, far, wfar;
    cv::GaussianBlur(ms, near, cv::Size(), r, r, cv::BORDER_REPLICATE);
    cv::GaussianBlur(ws, wnear, cv::Size(), r, r, cv::BORDER_REPLICATE);
    cv::GaussianBlur(ms, far, cv::Size(), 4 * r, 4 * r, cv::BORDER_REPLICATE);
    cv::GaussianBlur(ws, wfar, cv::Size(), 4 * r, 4 * r, cv::BORDER_REPLICATE);
    cv::Mat colour(small, CV_32FC3);
    for (int y = 0; y < small.height; ++y) {
        const cv::Vec3f* n = near.ptr<cv::Vec3f>(y);
        const cv::Vec3f* f = far.ptr<cv::Vec3f>(y);
        const float* wn = wnear.ptr<float>(y);
        const float* wf = wfar.ptr<float>(y);
        cv::Vec3f* o = colour.ptr<cv::Vec3f>(y);
        for (int x = 0; x < small.width; ++x) {
            if (wn[x] > 1e-3f) o[x] = n[x] / wn[x];
            else if (wf[x] > 1e-6f) o[x] = f[x] / wf[x];
            else o[x] = cv::Vec3f(0.5f, 0.5f, 0.5f);
        }
    }
    cv::Mat out;
    cv::resize(colour, out, image.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

}  // namespace

std::pair<cv::Mat, cv::Mat> colour_estimate(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& s) {
    const cv::Mat fg_known = trimap > FG_ABOVE, bg_known = trimap < BG_BELOW;
    // Reach of the spread: about the band's half-width, which the distance to the nearest
    // known pixel measures.
    cv::Mat unknown = ~(fg_known | bg_known), dist;
    cv::distanceTransform(unknown, dist, cv::DIST_L2, 3);
    double widest = 0;
    cv::minMaxLoc(dist, nullptr, &widest);
    const double reach = std::max(2.0, widest);
    const cv::Mat F = spread(image, fg_known, reach), B = spread(image, bg_known, reach);
    cv::Mat est(image.size(), CV_32F), conf(image.size(), CV_32F, cv::Scalar(0));
    const float inv_sigma2 = static_cast<float>(1.0 / (s.colour_sigma * s.colour_sigma));
    for (int y = 0; y < image.rows; ++y) {
        const cv::Vec3f* I = image.ptr<cv::Vec3f>(y);
        const cv::Vec3f* f = F.ptr<cv::Vec3f>(y);
        const cv::Vec3f* b = B.ptr<cv::Vec3f>(y);
        const std::uint8_t* t = trimap.ptr<std::uint8_t>(y);
        float* e = est.ptr<float>(y);
        float* c = conf.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (t[x] > FG_ABOVE || t[x] < BG_BELOW) {
                e[x] = t[x] > FG_ABOVE ? 1.0f : 0.0f;
                continue;
            }
            const cv::Vec3f d = f[x] - b[x];
            const float dd = d.dot(d);
            const float a = std::clamp((I[x] - b[x]).dot(d) / (dd + 1e-6f), 0.0f, 1.0f);
            const cv::Vec3f miss = I[x] - (b[x] + a * d);
            e[x] = a;
            // Trusted when the two colours differ and the pixel lies on their line.
            c[x] = std::exp(-miss.dot(miss) * inv_sigma2) * std::min(1.0f, dd * inv_sigma2);
        }
    }
    return {est, conf};
}

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Eigen runs the matrix products of the iteration on OpenMP threads, whose idle workers spin
// between one product and the next. That pays on a large band; on a small one the spinning
// costs more than the product saves and takes the processors from every other process of a
// loaded machine. More than a few threads only spin against the image library's own pool.
// The count is set for the calling thread alone (OpenMP keeps it per thread), so solves on
// other threads are not disturbed. A solve on a worker of a pool (frames solved side by
// side, one a worker) stays on its thread: the pool already takes the cores. The products
// split the matrix by rows, each row summed as on one thread, so the count changes no
// digit of the result.
constexpr Eigen::Index PARALLEL_FROM_NONZEROS = 1'000'000;
void pin_solver_threads(Eigen::Index nonzeros) {
    omp_set_num_threads(nonzeros >= PARALLEL_FROM_NONZEROS && !cpu_budget::worker_kind()
                            ? std::min(cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP), 8)
                            : 1);
}

// The band's system as it is built: indices, windows, stencils and compressed rows, each
// several megabytes on a large band.
struct BandScratch {
    std::vector<int> index, pixels, window_at, window_pixel, outer, inner;
    std::vector<Window> windows;
    std::vector<std::array<double, 25>> stencil;
    std::vector<float> value;
};

// Where the band's system is built: a worker of the solver pool (frames solved side by
// side) keeps its scratch for its next frame, and the pool's threads end with the run;
// any other thread builds in `own`, freed as the solve ends. Blocks of this size are
// mapped from the system and given back to it one by one as they are freed, and each of
// those calls takes the process's one lock on its memory map: with every solver, reader
// and publisher doing so for every frame, a thread that held the lock when another
// process took its core held up all the others that wanted it.
BandScratch& band_scratch(BandScratch& own) {
    if (cpu_budget::worker_kind() != cpu_budget::Kind::MEMATTE_SOLVE) return own;
    thread_local BandScratch kept;
    return kept;
}

cv::Mat solve_band(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& s, SolveReport* report,
                   const StartPrior* prior) {
    const auto started = Clock::now();
    const int H = image.rows, W = image.cols;
    cv::Mat alpha = warm_start(image, trimap, s);
    const cv::Mat unknown = (trimap >= BG_BELOW) & (trimap <= FG_ABOVE);
    cv::Mat estimate, confidence;
    if (s.colour_weight > 0.0) {
        std::tie(estimate, confidence) = colour_estimate(image, trimap, s);
        // Start where the colours point, the guided filter filling in where they do not.
        for (int y = 0; y < H; ++y) {
            float* a = alpha.ptr<float>(y);
            const float* e = estimate.ptr<float>(y);
            const float* c = confidence.ptr<float>(y);
            const std::uint8_t* u = unknown.ptr<std::uint8_t>(y);
            for (int x = 0; x < W; ++x)
                if (u[x]) a[x] = c[x] * e[x] + (1.0f - c[x]) * a[x];
        }
    }

    BandScratch own;
    BandScratch& scratch = band_scratch(own);
    const bool kept = &scratch != &own;
    // Compact index of every unknown pixel, in raster order.
    std::vector<int>& index = scratch.index;
    index.assign(static_cast<std::size_t>(H) * W, -1);
    std::vector<int>& pixels = scratch.pixels;
    pixels.clear();
    for (int y = 0; y < H; ++y) {
        const std::uint8_t* u = unknown.ptr<std::uint8_t>(y);
        for (int x = 0; x < W; ++x)
            if (u[x]) {
                index[static_cast<std::size_t>(y) * W + x] = static_cast<int>(pixels.size());
                pixels.push_back(y * W + x);
            }
    }
    const int n = static_cast<int>(pixels.size());
    if (report) report->unknowns = n;
    if (n == 0) return alpha;

    // The windows that touch the band: centres within one pixel of an unknown pixel, whole
    // windows inside the frame.
    cv::Mat centres;
    cv::dilate(unknown, centres, cv::Mat::ones(3, 3, CV_8U));
    std::vector<int>& window_at = scratch.window_at;
    window_at.assign(static_cast<std::size_t>(H) * W, -1);
    std::vector<int>& window_pixel = scratch.window_pixel;
    window_pixel.clear();
    for (int y = 1; y + 1 < H; ++y) {
        const std::uint8_t* c = centres.ptr<std::uint8_t>(y);
        for (int x = 1; x + 1 < W; ++x)
            if (c[x]) {
                window_at[static_cast<std::size_t>(y) * W + x] = static_cast<int>(window_pixel.size());
                window_pixel.push_back(y * W + x);
            }
    }
    auto colour = [&](int p) {
        const float* v = image.ptr<float>(p / W) + 3 * (p % W);
        return Eigen::Vector3d(v[0], v[1], v[2]);
    };
    std::vector<Window>& windows = scratch.windows;
    windows.resize(window_pixel.size());  // every one is set below
    cv::parallel_for_(cv::Range(0, static_cast<int>(window_pixel.size())), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
            const int cy = window_pixel[k] / W, cx = window_pixel[k] % W;
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            Eigen::Matrix3d outer = Eigen::Matrix3d::Zero();
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const Eigen::Vector3d c = colour((cy + dy) * W + cx + dx);
                    sum += c;
                    outer += c * c.transpose();
                }
            const Eigen::Vector3d mean = sum / 9.0;
            const Eigen::Matrix3d cov = outer / 9.0 - mean * mean.transpose();
            windows[k].mean = mean;
            windows[k].inv = (cov + (s.epsilon / 9.0) * Eigen::Matrix3d::Identity()).inverse();
        }
    });

    // Each unknown pixel's row of the Laplacian: 25 neighbours within two pixels.
    std::vector<std::array<double, 25>>& stencil = scratch.stencil;
    stencil.resize(static_cast<std::size_t>(n));  // every row is cleared below
    cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            std::array<double, 25>& row = stencil[i];
            row.fill(0.0);
            const int p = pixels[i], py = p / W, px = p % W;
            const Eigen::Vector3d ci = colour(p);
            for (int wy = py - 1; wy <= py + 1; ++wy)
                for (int wx = px - 1; wx <= px + 1; ++wx) {
                    if (wy < 1 || wx < 1 || wy + 1 >= H || wx + 1 >= W) continue;
                    const int k = window_at[static_cast<std::size_t>(wy) * W + wx];
                    if (k < 0) continue;
                    const Window& win = windows[k];
                    const Eigen::Vector3d a = win.inv * (ci - win.mean);
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int qy = wy + dy, qx = wx + dx;
                            const double w = (1.0 + a.dot(colour(qy * W + qx) - win.mean)) / 9.0;
                            const int slot = (qy - py + 2) * 5 + (qx - px + 2);
                            row[slot] += (qy == py && qx == px ? 1.0 : 0.0) - w;
                        }
                }
        }
    });

    // Compressed rows over the unknown pixels; known neighbours move to the right side.
    // Single precision: the band's system is bound by memory traffic, and the matte needs
    // no more than float's digits.
    Eigen::VectorXf b(n), x0(n);
    std::vector<int>& outer = scratch.outer;
    outer.assign(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int>& inner = scratch.inner;
    inner.clear();
    std::vector<float>& value = scratch.value;
    value.clear();
    inner.reserve(static_cast<std::size_t>(n) * 13);
    value.reserve(static_cast<std::size_t>(n) * 13);
    const cv::Mat known = trimap_alpha(trimap);
    for (int i = 0; i < n; ++i) {
        const int p = pixels[i], py = p / W, px = p % W;
        double start = alpha.at<float>(py, px);
        double rhs = s.prior_weight * start;
        double data = s.prior_weight;
        if (prior) {
            const double w = prior->weight.at<float>(py, px);
            if (w > 0.0) {
                start = prior->alpha.at<float>(py, px);
                rhs += w * start;
                data += w;
            }
        }
        if (!confidence.empty()) {
            const double w = s.colour_weight * confidence.at<float>(py, px);
            rhs += w * estimate.at<float>(py, px);
            data += w;
        }
        for (int slot = 0; slot < 25; ++slot) {
            const double c = stencil[i][slot];
            const int qy = py + slot / 5 - 2, qx = px + slot % 5 - 2;
            if (qy < 0 || qx < 0 || qy >= H || qx >= W) continue;
            const bool diagonal = slot == 12;
            if (c == 0.0 && !diagonal) continue;
            const int j = index[static_cast<std::size_t>(qy) * W + qx];
            if (j >= 0) {
                inner.push_back(j);
                value.push_back(static_cast<float>(diagonal ? c + data : c));
            } else {
                rhs -= c * known.at<float>(qy, qx);
            }
        }
        outer[static_cast<std::size_t>(i) + 1] = static_cast<int>(inner.size());
        b[i] = static_cast<float>(rhs);
        x0[i] = static_cast<float>(start);
    }
    if (!kept) {
        stencil.clear();
        stencil.shrink_to_fit();
    }
    // The iteration reads the compressed rows where they were built.
    const Eigen::Map<const Eigen::SparseMatrix<float, Eigen::RowMajor, int>> A(
        n, n, static_cast<Eigen::Index>(inner.size()), outer.data(), inner.data(), value.data());

    Eigen::ConjugateGradient<Eigen::SparseMatrix<float, Eigen::RowMajor, int>, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<float>>
        cg;
    cg.setMaxIterations(std::max(1, s.max_iterations));
    cg.setTolerance(s.tolerance);
    cg.compute(A);
    pin_solver_threads(A.nonZeros());
    const auto solving = Clock::now();
    if (report) report->setup_seconds = since(started);
    const Eigen::VectorXf solved = cg.solveWithGuess(b, x0);
    for (int i = 0; i < n; ++i) {
        float v = std::isfinite(solved[i]) ? std::clamp(solved[i], 0.0f, 1.0f) : x0[i];
        if (v < s.snap) v = 0.0f;
        else if (v > 1.0 - s.snap) v = 1.0f;
        alpha.at<float>(pixels[i] / W, pixels[i] % W) = v;
    }
    if (report) {
        report->iterations = static_cast<int>(cg.iterations());
        report->residual = cg.error();
        report->solve_seconds = since(solving);
    }
    return alpha;
}

}  // namespace

double confident_reach(int plate_short_side, double scale, double object_area) {
    // A pixel of edge uncertainty per this many rows of the plate's short side.
    constexpr double ROWS_PER_PIXEL = 180.0;
    // The reach is at most this share of the object's radius (that of a disc of its area).
    constexpr double OF_RADIUS = 1.0 / 6.0;
    double reach = std::max(2.0, plate_short_side / ROWS_PER_PIXEL) * scale;
    if (object_area > 0) reach = std::min(reach, std::sqrt(object_area / CV_PI) * OF_RADIUS);
    return std::max(1.0, reach);
}

double plate_band(double band, int plate_short_side) {
    constexpr double CHOSEN_ROWS = 720.0;
    return band * std::max(1.0, plate_short_side / CHOSEN_ROWS);
}

namespace {

// The object of a hard mask: its first channel above half its range.
cv::Mat object_of(const cv::Mat& mask) {
    cv::Mat grey = mask;
    if (grey.channels() > 1) cv::extractChannel(grey, grey, 0);
    if (grey.depth() == CV_16U) grey.convertTo(grey, CV_8U, 1.0 / 257.0);
    else if (grey.depth() == CV_32F || grey.depth() == CV_64F) grey.convertTo(grey, CV_8U, 255.0);
    else if (grey.depth() != CV_8U) grey.convertTo(grey, CV_8U);
    return grey > 127;
}

}  // namespace

StartPrior hard_mask_prior(const cv::Mat& mask, int plate_short_side, double scale, double clear_from, double band) {
    const cv::Mat object = object_of(mask);
    double reach = confident_reach(plate_short_side, scale, cv::countNonZero(object));
    // The reach grows with the plate, the band a job solves over need not: on a 4K plate
    // with the default band the clear side's ramp would lie wholly past it, and the solve
    // would be held nowhere outside the mask. There the reach is brought in so that the
    // hold is full by the band's last sixth on the clear side (by two thirds of it inside).
    constexpr double FULL_WITHIN = 1.5;
    if (band > 0) reach = std::min(reach, std::max(1.0, band / (clear_from + FULL_WITHIN)));
    cv::Mat inside, outside;
    cv::distanceTransform(object, inside, cv::DIST_L2, 5);
    cv::distanceTransform(~object, outside, cv::DIST_L2, 5);
    StartPrior p;
    object.convertTo(p.alpha, CV_32F, 1.0 / 255.0);
    // Inside, the distance to the nearest pixel outside (at least 1); outside, the reverse.
    // The edge lies half a pixel from either side's first pixels.
    cv::Mat depth = cv::max(inside, outside) - 0.5;
    const cv::Mat ramp = cv::min(cv::max((depth - reach) / reach, 0.0), 1.0);
    const cv::Mat clear_ramp = cv::min(cv::max((depth - clear_from * reach) / reach, 0.0), 1.0);
    p.weight = clear_ramp * CLEAR_WEIGHT;
    cv::Mat core = ramp * CORE_WEIGHT;
    core.copyTo(p.weight, object);
    return p;
}

namespace {

// What is thin is judged against the band (`band`, the frame's pixels) as it is on a plate
// of 720 to 1080 rows (`rows` the plate's short side at the frame's scale), where it was
// chosen: on a smaller plate the whole object is only a few bands across and its own parts
// (an arm, the mask's cut of a veil) are no wires, and on a larger one the structures are
// as many pixels wider as the plate.
double band_on_plate(double band, double rows) {
    return std::max(2.0, band * (rows < 720.0 ? rows / 720.0 : std::max(1.0, rows / 1080.0)));
}

// The parts and the gaps of a mask's object (8-bit) that no disc of a quarter band's radius
// inside their side covers, nor one a pixel away (the steps of a large part's drawn edge
// are not parts of their own), and the pixel beside them: a wire, a strand, the gap
// between two strands, also where they run into a thick part.
cv::Mat narrow_parts(const cv::Mat& object, double band) {
    const int narrow_radius = std::max(1, static_cast<int>(std::lround(band / 4.0)));
    const cv::Mat round =
        cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * narrow_radius + 1, 2 * narrow_radius + 1));
    const cv::Mat pixel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
    cv::Mat wide_part, wide_gap;
    cv::morphologyEx(object, wide_part, cv::MORPH_OPEN, round, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::morphologyEx(~object, wide_gap, cv::MORPH_OPEN, round, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::dilate(wide_part, wide_part, pixel);
    cv::dilate(wide_gap, wide_gap, pixel);
    cv::Mat narrow = (object & ~wide_part) | (~object & ~wide_gap);
    cv::dilate(narrow, narrow, pixel);
    return narrow;
}

// The floor moved inward where the picture says the mask's edge lies past the object: a
// mask grown by a tracker lays a band of background over a wire or into a hole, and there
// each pixel's colour is that of what lies just outside the mask, not that of the part's
// middle. Both colours are taken from the mask itself, close by (a wire's middle, the
// background a pixel or two past its edge): the trimap's known pixels lie too far from a
// structure thinner than the band to tell. Only where the floor is the thin parts' own
// (`thick` below 1: a thick part's edge is the solve's wherever the picture tells its
// sides apart), only within the confident reach of the edge, and only a pixel whose
// colour is clearly the background's: a right mask's edge pixels are at least half
// covered, and the background's texture scatters a pixel's coverage both ways, so a floor
// taken down wherever it scattered low would follow the texture into a right mask's edge.
// There the floor goes toward the coverage the pixel's colour gives between the two, as
// far as the two are told apart against the background's own spread and the pixel lies
// near the line between them.
cv::Mat inward_by_colour(const cv::Mat& image, const cv::Mat& inside, const cv::Mat& outside, const cv::Mat& thick,
                         double reach, const cv::Mat& floor) {
    const double sigma = std::max(1.5, reach);
    // The middle of a part speaks for its colour: the depth to the fourth power.
    cv::Mat w_in = inside.mul(inside);
    w_in = w_in.mul(w_in);
    // The background past the first ring outside, which a right mask's edge still half
    // covers.
    cv::Mat w_out;
    cv::threshold(outside, w_out, 1.5, 1.0, cv::THRESH_BINARY);
    cv::Mat in_sum, out_sum;
    cv::GaussianBlur(w_in, in_sum, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    cv::GaussianBlur(w_out, out_sum, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    auto local_mean = [&](const cv::Mat& values, const cv::Mat& weight, const cv::Mat& sum) {
        cv::Mat w3, s3, m;
        cv::cvtColor(weight, w3, cv::COLOR_GRAY2BGR);
        cv::cvtColor(cv::max(sum, 1e-12), s3, cv::COLOR_GRAY2BGR);
        cv::GaussianBlur(values.mul(w3), m, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        return cv::Mat(m / s3);
    };
    const cv::Mat F = local_mean(image, w_in, in_sum), B = local_mean(image, w_out, out_sum);
    const cv::Mat B2 = local_mean(image.mul(image), w_out, out_sum);
    // Two colours are told apart past this distance (colours in 0..1) and past the
    // background's own spread, fully at 4/3 of that; a pixel within a quarter of their
    // distance from the line between them is taken at its coverage there, past a third of
    // it not at all; a coverage of 0.2 or less is clearly the background, 0.4 or more not.
    constexpr double TOLD_APART = 0.12;
    constexpr double SURE_GAIN = 3.0;
    constexpr double CLEARLY_BACKGROUND = 0.2;
    cv::Mat out = floor.clone();
    const double edge_reach = reach + 0.5;
    // The coverage the colour of the pixel at (x, y) gives between the part's middle and the
    // background, and how sure that is (0: not at all), but for whether it is clearly the
    // background's; false where the pixel is no thin part's edge or its colours tell nothing.
    const auto coverage = [&](int y, int x, double& a, double& sure) {
        const float depth = inside.at<float>(y, x), thick_at = thick.at<float>(y, x);
        if (depth <= 0.0f || thick_at >= 1.0f || in_sum.at<float>(y, x) < 1e-6f || out_sum.at<float>(y, x) < 1e-3f)
            return false;
        const cv::Vec3f f = F.at<cv::Vec3f>(y, x), b = B.at<cv::Vec3f>(y, x), b2 = B2.at<cv::Vec3f>(y, x);
        const cv::Vec3f d = f - b, e = image.at<cv::Vec3f>(y, x) - b;
        const double dd = d.dot(d);
        double texture = 0;
        for (int c = 0; c < 3; ++c) texture += std::max(0.0, double(b2[c]) - double(b[c]) * b[c]);
        const double contrast = dd / (TOLD_APART * TOLD_APART + texture);
        if (contrast <= 1.0) return false;
        a = std::clamp(e.dot(d) / dd, 0.0, 1.0);
        const cv::Vec3f off = e - d * static_cast<float>(a);
        const double fit = std::clamp(2.0 - off.dot(off) / (0.0625 * dd), 0.0, 1.0);
        sure = std::min(1.0, SURE_GAIN * (contrast - 1.0)) * fit * (1.0 - thick_at);
        return true;
    };
    for (int y = 0; y < image.rows; ++y) {
        const float* depth = inside.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            double a = 0, sure = 0;
            if (depth[x] > edge_reach || !coverage(y, x, a, sure) || a >= o[x]) continue;
            const double background = std::clamp((CLEARLY_BACKGROUND + 0.2 - a) / 0.2, 0.0, 1.0);
            o[x] = static_cast<float>(o[x] - sure * background * (o[x] - a));
        }
    }
    // Where the floor gave way to the background past the mask's outermost ring, the mask
    // lay past the part there, and the pixels just inside of those are the part's own edge:
    // partly covered, as a right mask's edge pixels are, but held by the mask at full. They
    // are taken toward the coverage their colour gives whatever it is, as the pixels outside
    // a right mask's edge are left to it. The outermost ring alone giving way is no sign:
    // there the background's texture scatters a right mask's edge pixels low now and then.
    constexpr double GAVE_WAY = 0.5, PAST_THE_RING = 1.5;
    const cv::Mat gave_way = (floor - out) >= GAVE_WAY;
    cv::Mat past = gave_way & (inside >= PAST_THE_RING), next;
    if (cv::countNonZero(past) == 0) return out;
    // And not where a pixel or two gave way alone: a mask grown over a part gives way along
    // it, two rings deep, a sixth of the pixels around or more.
    constexpr int AROUND = 5;
    constexpr double ALONG = 0.16;
    cv::Mat share;
    cv::Mat(gave_way / 255).convertTo(share, CV_32F);
    cv::blur(share, share, cv::Size(AROUND, AROUND), cv::Point(-1, -1), cv::BORDER_CONSTANT);
    past &= share >= ALONG;
    if (cv::countNonZero(past) == 0) return out;
    cv::dilate(past, next, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    next &= (floor - out) < GAVE_WAY;
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* n = next.ptr<std::uint8_t>(y);
        const float* depth = inside.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            double a = 0, sure = 0;
            if (!n[x] || depth[x] > edge_reach + 1.0 || !coverage(y, x, a, sure) || a >= o[x]) continue;
            o[x] = static_cast<float>(o[x] - sure * (o[x] - a));
        }
    }
    return out;
}

// How much of the hard mask's own variance over each window of `radius` pixels either side
// its linear fit on the colours there (`fitted`, a guided filter of it over that window)
// explains: 1 where the fit leaves none of it unexplained, 0 where it leaves `unexplained`
// of it or more. A mask flat over the window has nothing to explain and gets `flat`.
cv::Mat explained_by_colours(const cv::Mat& hard, const cv::Mat& fitted, int radius, double unexplained, double flat) {
    constexpr double FLAT = 1e-3;
    cv::Mat fit;
    cv::min(cv::max(fitted, 0.0), 1.0, fit);
    const cv::Size window(2 * radius + 1, 2 * radius + 1);
    cv::Mat mean, square, miss;
    cv::blur(hard, mean, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::blur(hard.mul(hard), square, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    const cv::Mat off = hard - fit;
    cv::blur(off.mul(off), miss, window, cv::Point(-1, -1), cv::BORDER_REPLICATE);
    const cv::Mat variance = cv::max(square - mean.mul(mean), 0.0);
    cv::Mat taken = cv::max(1.0 - miss / ((variance + 1e-4) * unexplained), 0.0);
    taken.setTo(flat, variance < FLAT);
    return taken;
}

// The share of a window's variance left unexplained at which a fit of the mask on the
// colours no longer counts at all.
constexpr double UNEXPLAINED = 0.3;

// The mask of a structure a pixel or two wide softened as the picture shows it. Cut at
// half coverage, such a strand is drawn too wide along one stretch and not at all along
// the next, and the pixel's own softening (a guided filter over three pixels) keeps that;
// over five pixels the filter reads the coverage from the colours, where they explain the
// mask: where its linear fit of the mask on the colours leaves little of the mask's own
// variance in the window unexplained. Where they do not (a stem over a busy street, wires
// before a building's edges) the wider filter's edge follows the background, and the
// pixel's own softening stands; so it does where the mask is flat over the window.
cv::Mat thin_softening(const cv::Mat& image, const cv::Mat& hard) {
    constexpr int WIDER = 2;
    const cv::Mat own = guided_filter(image, hard, 1, 1e-3);
    cv::Mat wider = guided_filter(image, hard, WIDER, 1e-3);
    cv::min(cv::max(wider, 0.0), 1.0, wider);
    const cv::Mat taken = explained_by_colours(hard, wider, WIDER, UNEXPLAINED, 0.0);
    return own + taken.mul(wider - own);
}

// How far the picture tells an edge's sides apart along a stretch of it: `contrast` (0..1,
// the sides' colour difference against their texture) where it runs through `edge` (the
// band, 8-bit), not at all where the band's mean contrast within about `band` pixels is
// 0.15 or less, fully from twice that. Along an edge the picture barely
// shows anywhere near (soil beside gravel of its tones) the solve has nothing to go by and
// wanders from pebble to pebble, and let in even a tenth of the way it carries that wander
// into a matte the mask's own softened edge would have kept within the guided filter's.
// A faint stretch of an edge the picture tells beside it (a motion blur's outer tail) is
// carried through by the solve, and keeps its share.
cv::Mat told_along_the_edge(const cv::Mat& contrast, const cv::Mat& edge, double band) {
    constexpr double BARELY = 0.15;
    cv::Mat weight;
    edge.convertTo(weight, CV_32F, 1.0 / 255.0);
    // The band's mean contrast near each pixel, on a reduced copy (smooth at that scale).
    const double factor = std::clamp(band / 4.0, 1.0, 8.0);
    const cv::Size small(std::max(1, static_cast<int>(contrast.cols / factor)),
                         std::max(1, static_cast<int>(contrast.rows / factor)));
    cv::Mat sum, count, near;
    cv::resize(contrast.mul(weight), sum, small, 0, 0, cv::INTER_AREA);
    cv::resize(weight, count, small, 0, 0, cv::INTER_AREA);
    const double r = std::max(1.0, band / factor);
    cv::GaussianBlur(sum, sum, cv::Size(), r, r, cv::BORDER_REPLICATE);
    cv::GaussianBlur(count, count, cv::Size(), r, r, cv::BORDER_REPLICATE);
    cv::divide(sum, cv::max(count, 1e-6), near);
    cv::resize(near, near, contrast.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Mat told = cv::min(cv::max((near - BARELY) / BARELY, 0.0), 1.0);
    return contrast.mul(told);
}

// The gradient of a mask's object (8-bit) softened by `sigma` (x and y, float32): it points
// into the object, along the normal of its edge.
void normals_of(const cv::Mat& object, double sigma, cv::Mat& nx, cv::Mat& ny) {
    cv::Mat hard, smooth_mask;
    object.convertTo(hard, CV_32F, 1.0 / 255.0);
    cv::GaussianBlur(hard, smooth_mask, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    cv::Sobel(smooth_mask, nx, CV_32F, 1, 0, 3);
    cv::Sobel(smooth_mask, ny, CV_32F, 0, 1, 3);
}

// How clearly the picture shows a step of colour running along the mask's edge within
// `reach` pixels of it, on either side (0..1 near the edge; 1 where nothing was measured).
// Along each stretch of the edge the picture is read across it, along the mask's normal,
// and those readings are averaged over `along` pixels of the edge: an edge of the picture
// that the mask follows, on it or a few pixels off, adds up, while texture (bricks, pebbles
// behind a veil) falls at a different place on every reading and averages away. A step is
// the colour change between two points a quarter of the reach either side of it; seen from
// half the distance at which two colours are told apart, fully from that distance.
cv::Mat step_along_the_edge(const cv::Mat& image, const cv::Mat& object, double reach, double along) {
    constexpr double TOLD_APART = 0.12;
    // The normal from the mask softened over half the reach: its drawn steps do not turn it.
    cv::Mat nx_of, ny_of;
    normals_of(object, std::max(1.0, reach / 2.0), nx_of, ny_of);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(object.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    const int step = std::max(1, static_cast<int>(std::lround(reach / 4.0)));
    const int within = static_cast<int>(std::ceil(reach));
    const int half = within + step, length = 2 * half + 1;
    const double sigma = std::max(1.0, along);
    const int kernel_radius = static_cast<int>(std::ceil(3.0 * sigma));
    const cv::Mat kernel = cv::getGaussianKernel(2 * kernel_radius + 1, sigma, CV_32F);
    const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
    cv::Mat seen = cv::Mat::zeros(image.size(), CV_32F), measured = cv::Mat::zeros(image.size(), CV_32F);
    for (const std::vector<cv::Point>& contour : contours) {
        const int n = static_cast<int>(contour.size());
        if (n < 3) continue;
        // One row per point of the edge: the picture from `half` pixels inside to as many
        // outside (the point itself is the object's last pixel).
        cv::Mat map_x(n, length, CV_32F), map_y(n, length, CV_32F);
        for (int i = 0; i < n; ++i) {
            const cv::Point p = contour[i];
            const float gx = nx_of.at<float>(p), gy = ny_of.at<float>(p);
            const float norm = std::sqrt(gx * gx + gy * gy);
            const float ox = norm > 1e-6f ? -gx / norm : 0.0f, oy = norm > 1e-6f ? -gy / norm : 0.0f;
            float* mx = map_x.ptr<float>(i);
            float* my = map_y.ptr<float>(i);
            for (int k = 0; k < length; ++k) {
                mx[k] = static_cast<float>(p.x + (k - half) * ox);
                my[k] = static_cast<float>(p.y + (k - half) * oy);
            }
        }
        cv::Mat across, wrapped, averaged;
        cv::remap(image, across, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        // The edge is closed: its stretch wraps round.
        const int pad = std::min(kernel_radius, n);
        cv::copyMakeBorder(across, wrapped, pad, pad, 0, 0, cv::BORDER_WRAP);
        cv::sepFilter2D(wrapped, averaged, CV_32F, one, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        averaged = averaged.rowRange(pad, pad + n);
        for (int i = 0; i < n; ++i) {
            const cv::Vec3f* r = averaged.ptr<cv::Vec3f>(i);
            double largest = 0;
            for (int t = -within; t <= within; ++t) {
                const cv::Vec3f d = r[half + t + step] - r[half + t - step];
                largest = std::max(largest, static_cast<double>(d.dot(d)));
            }
            const double s = std::clamp((std::sqrt(largest) - 0.5 * TOLD_APART) / (0.5 * TOLD_APART), 0.0, 1.0);
            const cv::Point p = contour[i];
            seen.at<float>(p) = std::max(seen.at<float>(p), static_cast<float>(s));
            measured.at<float>(p) = 1.0f;
        }
    }
    // Each pixel near the edge takes what was seen along the edge near it.
    cv::GaussianBlur(seen, seen, cv::Size(), reach, reach, cv::BORDER_CONSTANT);
    cv::GaussianBlur(measured, measured, cv::Size(), reach, reach, cv::BORDER_CONSTANT);
    cv::Mat out;
    cv::divide(seen, cv::max(measured, 1e-6), out);
    out.setTo(1.0, measured < 1e-4);
    return out;
}

// How far the two known sides near each band pixel show the same texture, only more or
// less strongly (0..1), as the two sides of a cut through a translucent sheet show what
// lies behind it. Each side's texture is read at the pixel's scale (the squared gradient
// of the picture's grey) and on the picture softened by two pixels, each spread into the
// band from its side's known pixels.
// - Its energy: a sheet's density either side of a cut at half, within the band, lies
//   between about a quarter and three quarters, so what it lets through of the texture
//   behind differs by up to three times, its energy by up to ten: alike from a ratio of
//   the sides' energies of 0.1, fully from 0.2.
// - Its sharpness, the energy at the pixel against that of the softened picture: a sheet
//   dims what lies behind it, edges and faces alike, and leaves it as sharp as it was,
//   while a solid shows a texture of its own. Smooth soil beside sharp pebbles of its
//   tones comes near their energy where the soil is fine and the pebbles coarse, but is
//   less than half as sharp: alike from a ratio of the sides' sharpness of 0.6, fully
//   from 0.8.
cv::Mat fine_texture_alike(const cv::Mat& image, const cv::Mat& fg_known, const cv::Mat& bg_known, double band) {
    constexpr double SOFTENED = 2.0;
    constexpr double ENERGY_FROM = 0.1, ENERGY_FULLY = 0.2;
    constexpr double SHARP_FROM = 0.6, SHARP_FULLY = 0.8;
    cv::Mat grey, soft;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, soft, cv::Size(), SOFTENED, SOFTENED, cv::BORDER_REPLICATE);
    const auto energy = [](const cv::Mat& g) {
        cv::Mat gx, gy;
        cv::Sobel(g, gx, CV_32F, 1, 0, 3);
        cv::Sobel(g, gy, CV_32F, 0, 1, 3);
        return cv::Mat(gx.mul(gx) + gy.mul(gy));
    };
    // Both energies spread at once, as two channels of one picture.
    const cv::Mat planes[] = {energy(grey), energy(soft), cv::Mat::zeros(grey.size(), CV_32F)};
    cv::Mat both;
    cv::merge(planes, 3, both);
    const cv::Mat fg_spread = spread(both, fg_known, band), bg_spread = spread(both, bg_known, band);
    cv::Mat fg, bg, fg_soft, bg_soft;
    cv::extractChannel(fg_spread, fg, 0);
    cv::extractChannel(bg_spread, bg, 0);
    cv::extractChannel(fg_spread, fg_soft, 1);
    cv::extractChannel(bg_spread, bg_soft, 1);
    // Two flat sides are alike.
    constexpr double FLAT = 1e-6;
    const cv::Mat energies = (cv::min(fg, bg) + FLAT) / (cv::max(fg, bg) + FLAT);
    const cv::Mat fg_sharp = (fg + FLAT) / (fg_soft + FLAT), bg_sharp = (bg + FLAT) / (bg_soft + FLAT);
    const cv::Mat sharpness = cv::min(fg_sharp, bg_sharp) / cv::max(fg_sharp, bg_sharp);
    const auto ramp = [](const cv::Mat& ratio, double from, double fully) {
        return cv::Mat(cv::min(cv::max((ratio - from) / (fully - from), 0.0), 1.0));
    };
    return ramp(energies, ENERGY_FROM, ENERGY_FULLY).mul(ramp(sharpness, SHARP_FROM, SHARP_FULLY));
}

}  // namespace

MaskFloor mask_floor(const cv::Mat& image, const cv::Mat& mask, const cv::Mat& trimap, double band,
                     int plate_short_side, double scale) {
    const cv::Mat object = object_of(mask);
    if (object.size() != image.size() || trimap.size() != image.size())
        throw ValueError("mask_floor: the frame, its mask and its trimap differ in size");
    band = band_on_plate(band, plate_short_side * scale);
    cv::Mat hard;
    object.convertTo(hard, CV_32F, 1.0 / 255.0);
    MaskFloor f;
    // Two softenings of the mask, each no more than a guided filter (the frame as guide)
    // would give. A structure thinner than the band (a wire, a strand, a fence's hole) is
    // resolved at the pixel whatever the plate's size: its edge is its pixels' coverage,
    // and a wider filter smears a 4K plate's wires into what lies between them. Elsewhere
    // the floor stands where the picture barely tells the two sides apart, and there the
    // mask's edge is as uncertain as the confident reach says (it grows with the plate):
    // softened over that reach, a mask a pixel or two off does not hold a sharp edge at
    // the wrong place.
    const int edge_soften = std::max(
        1, static_cast<int>(std::lround(confident_reach(plate_short_side, scale, cv::countNonZero(object)))));
    const cv::Mat thin_alpha = thin_softening(image, hard);
    cv::Mat edge_alpha = edge_soften == 1 ? thin_alpha : guided_filter(image, hard, edge_soften, 1e-3);

    // How thick the mask's structures are around each pixel: that of the part or gap it
    // lies in (the deepest point of its side within a band's width), and that of the
    // thickest structure of the other side within a band's width. A part or a gap no
    // thicker than half the band has no known pixel of its own anywhere near; one as thick
    // as the band has its core, and the picture's colours to tell the solve where it ends.
    cv::Mat inside, outside;
    cv::distanceTransform(object, inside, cv::DIST_L2, 5);
    cv::distanceTransform(~object, outside, cv::DIST_L2, 5);
    // The maxima within a band's width are taken on a copy reduced by about an eighth of
    // the band (max-pooled first): the depths are smooth at that scale.
    const double k = std::max(1.0, band / 8.0);
    const cv::Size small(std::max(1, static_cast<int>(std::lround(image.cols / k))),
                         std::max(1, static_cast<int>(std::lround(image.rows / k))));
    const int pool = static_cast<int>(std::ceil(k));
    const int rs = std::max(1, static_cast<int>(std::ceil(band / k)));
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * rs + 1, 2 * rs + 1));
    auto near_max = [&](const cv::Mat& field, bool reduce) {
        cv::Mat f = field, grown;
        if (reduce) {
            cv::dilate(field, f, cv::Mat::ones(2 * pool - 1, 2 * pool - 1, CV_8U));
            cv::resize(f, f, small, 0, 0, cv::INTER_NEAREST);
        }
        cv::dilate(f, grown, disc);
        return grown;
    };
    cv::Mat object_small;
    cv::resize(object, object_small, small, 0, 0, cv::INTER_NEAREST);
    cv::Mat part = near_max(inside, true), gap = near_max(outside, true);
    part.setTo(0, ~object_small);
    gap.setTo(0, object_small);
    cv::Mat own = part + gap;
    const cv::Mat other_part = near_max(part, false), other_gap = near_max(gap, false);
    cv::Mat other = other_gap.clone();
    other_part.copyTo(other, ~object_small);
    // A pixel with nothing of the other side within a band's width lies at no thin edge.
    own.copyTo(other, other <= 0.0f);
    cv::Mat thinnest_small = cv::min(own, other), thinnest;
    cv::resize(thinnest_small, thinnest, image.size(), 0, 0, cv::INTER_LINEAR);
    // A part or a gap thinner than half the band that runs into a thick one (a strand out
    // of a head, a wire into a post, the gap between two strands at their roots) is thin
    // all the same, though the thick part's depth lies within a band's width (narrow_parts).
    thinnest.setTo(0.0, narrow_parts(object, band));
    cv::Mat trust = cv::min(cv::max((thinnest - 0.5 * band) / (0.5 * band), 0.0), 1.0);
    // Where the structures are thick, the floor is the wider softening; without a seam
    // where they thin.
    const double smooth = std::max(1.0, confident_reach(plate_short_side, scale, 0) / 2.0);
    cv::Mat thick;
    cv::GaussianBlur(trust, thick, cv::Size(), smooth, smooth, cv::BORDER_REPLICATE);
    // On a plate of more than this many rows the floor is judged further (below).
    constexpr double LARGE_FROM = 1080.0;
    constexpr double ROWS_PER_PIXEL = 360.0;
    const double rows = plate_short_side * scale;
    const bool large = rows > LARGE_FROM && edge_soften > 1;
    // The contrast the picture gives: the colours of the known pixels on either side,
    // spread into the band, against the colour scale at which two colours are told apart.
    constexpr double TOLD_APART = 0.12;
    constexpr double TEXTURE_WEIGHT = 8.0;
    const cv::Mat fg_known = trimap > FG_ABOVE, bg_known = trimap < BG_BELOW;
    cv::Mat sides_alike;
    if (cv::countNonZero(fg_known) > 0 && cv::countNonZero(bg_known) > 0) {
        const cv::Mat F = spread(image, fg_known, band), B = spread(image, bg_known, band);
        cv::Mat d = F - B, dd;
        d = d.mul(d);
        cv::transform(d, dd, cv::Matx13f(1, 1, 1));
        // A difference of the sides' colours is an edge the picture tells only where it
        // stands out of the texture both sides share: soil beside gravel of its tones
        // differs from pebble to pebble by more than the two differ on average. A side of
        // flat colour beside a textured one is told apart by its flatness.
        const cv::Mat squares = image.mul(image);
        const cv::Mat fg_var = cv::max(spread(squares, fg_known, band) - F.mul(F), 0.0);
        const cv::Mat bg_var = cv::max(spread(squares, bg_known, band) - B.mul(B), 0.0);
        cv::Mat fg_texture, bg_texture;
        cv::transform(fg_var, fg_texture, cv::Matx13f(1, 1, 1));
        cv::transform(bg_var, bg_texture, cv::Matx13f(1, 1, 1));
        const cv::Mat scale2 = TOLD_APART * TOLD_APART + TEXTURE_WEIGHT * cv::min(fg_texture, bg_texture);
        const cv::Mat contrast = cv::min(dd / scale2, 1.0);
        trust = cv::min(trust, told_along_the_edge(contrast, ~(fg_known | bg_known), band));
        if (large) sides_alike = fine_texture_alike(image, fg_known, bg_known, band);
    }
    // On a plate of more than 1080 rows the wider softening follows the picture's texture
    // where the colours do not explain the mask's edge (pebbles beside soil of their tones,
    // bricks behind a veil's cut): the picture's own edges stay a pixel or two sharp however
    // large the plate, while an object's soft edge widens with it, so an edge taken from
    // the texture is sharper against the object's than at HD. There the softening is
    // smoothed further, by a pixel per 360 rows past 1080; not within a thin part, whose edge
    // is its pixels' coverage. Up to 1080 rows the floor is as it was chosen.
    cv::Mat step_seen;
    if (large) {
        const cv::Mat told_by_colours = explained_by_colours(hard, edge_alpha, edge_soften, UNEXPLAINED, 1.0);
        const double sigma = (rows - LARGE_FROM) / ROWS_PER_PIXEL;
        cv::Mat smoother;
        cv::GaussianBlur(edge_alpha, smoother, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        const cv::Mat untold = (1.0 - told_by_colours).mul(thick);
        edge_alpha += untold.mul(smoother - edge_alpha);
        // For the same reason the solve is let in only where the picture shows an edge
        // near the mask's: where it shows none (a veil's density running smoothly through
        // the mask's cut, over bricks), the solve's small windows take the texture for the
        // object's edge, and the floor stands. A mask a few pixels off an edge the picture
        // does show (shrunk inside a post, grown past a head) keeps the solve that moves
        // the matte onto it.
        step_seen = step_along_the_edge(image, object, edge_soften, band);
        // Where the picture shows no step along the edge and the two sides show the same
        // texture, only more or less strongly (fine_texture_alike), the mask cuts through
        // something whose coverage runs on smoothly across the cut: a translucent sheet's
        // density at half, the same bricks seen through it on both sides. The guided
        // filter's edge there is the bricks', nothing of the sheet's: the floor is the mask
        // softened as a blur over the reach softens it. A lump of soil over gravel of its
        // tones shows a texture of its own, and keeps the guided filter's edge, also where
        // its mask lies a few pixels inside it with soil on both sides of the cut.
        if (!sides_alike.empty()) {
            cv::Mat blurred;
            cv::GaussianBlur(hard, blurred, cv::Size(), edge_soften, edge_soften, cv::BORDER_REPLICATE);
            const cv::Mat smooth_through = (1.0 - step_seen).mul(thick).mul(sides_alike);
            edge_alpha += smooth_through.mul(blurred - edge_alpha);
        }
    }
    f.alpha = thin_alpha + thick.mul(edge_alpha - thin_alpha);
    cv::min(cv::max(f.alpha, 0.0), 1.0, f.alpha);
    f.alpha = inward_by_colour(image, inside, outside, thick, confident_reach(plate_short_side, scale, 0), f.alpha);

    if (!step_seen.empty()) trust = cv::min(trust, step_seen);
    // No seam where the trust changes; what the trimap knows keeps its label.
    cv::GaussianBlur(trust, f.trust, cv::Size(), smooth, smooth, cv::BORDER_REPLICATE);
    f.trust.setTo(1.0, fg_known | bg_known);
    return f;
}

cv::Mat on_the_floor(const cv::Mat& alpha, const MaskFloor& floor) {
    if (floor.alpha.empty() || alpha.size() != floor.alpha.size() || alpha.type() != CV_32F) return alpha;
    return floor.alpha + floor.trust.mul(alpha - floor.alpha);
}

SoftEdge soft_edge(const cv::Mat& image, const cv::Mat& mask, double band, int plate_short_side, double scale) {
    SoftEdge out;
    constexpr double LARGE_FROM = 1080.0;
    if (plate_short_side <= LARGE_FROM || !(band > 0) || image.type() != CV_32FC3 || mask.size() != image.size())
        return out;
    out.wide = plate_band(band, plate_short_side);
    out.inner = std::max(band, out.wide - 2.0 * confident_reach(plate_short_side, scale, 0));
    const double wide = out.wide;
    const cv::Mat object = object_of(mask);
    // A thin part or a gap, and what lies within the widened band of it, is never widened.
    const double rows = plate_short_side * scale;
    cv::Mat thin = narrow_parts(object, band_on_plate(band, rows));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(object.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    if (contours.empty()) return out;
    cv::Mat nx_of, ny_of;
    normals_of(object, std::max(1.0, band / 4.0), nx_of, ny_of);
    // The readings across the cut, `t` pixels inward of the object's last pixel (outward
    // where negative): the picture near the band's end, at the widened band's end, and as
    // far again past it, each over a short stretch of the reading.
    const int reach = static_cast<int>(std::ceil(2.0 * wide));
    const int near_half = std::max(1, static_cast<int>(std::lround(band / 4.0)));
    const int far_length = std::max(1, static_cast<int>(std::lround(band / 2.0)));
    const int near_at = static_cast<int>(std::lround(band)), far_at = static_cast<int>(std::lround(wide));
    struct Window {
        int from, to;
    };
    // In, out, for each of: near the band's end, at the widened band's end, past it.
    const Window windows[6] = {{near_at - near_half, near_at + near_half},
                               {-near_at - near_half, -near_at + near_half},
                               {far_at - far_length, far_at},
                               {-far_at, -far_at + far_length},
                               {reach - far_length, reach},
                               {-reach, -reach + far_length}};
    constexpr int STATS = 6 * 3 + 1;
    const auto colour_at = [&](double x, double y) {
        x = std::clamp(x, 0.0, image.cols - 1.0);
        y = std::clamp(y, 0.0, image.rows - 1.0);
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const int x1 = std::min(x0 + 1, image.cols - 1), y1 = std::min(y0 + 1, image.rows - 1);
        const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
        const cv::Vec3f a = image.at<cv::Vec3f>(y0, x0), b = image.at<cv::Vec3f>(y0, x1);
        const cv::Vec3f c = image.at<cv::Vec3f>(y1, x0), d = image.at<cv::Vec3f>(y1, x1);
        return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
    };
    // Readings averaged along the edge over half the widened band's length.
    const double along = std::max(1.0, wide / 2.0);
    const int kernel_radius = static_cast<int>(std::ceil(3.0 * along));
    const cv::Mat kernel = cv::getGaussianKernel(2 * kernel_radius + 1, along, CV_32F);
    const cv::Mat one = cv::Mat::ones(1, 1, CV_32F);
    const double k = std::max(1.0, band / 4.0);
    const cv::Size small(std::max(1, static_cast<int>(std::lround(image.cols / k))),
                         std::max(1, static_cast<int>(std::lround(image.rows / k))));
    cv::Mat seen = cv::Mat::zeros(small, CV_32F), measured = cv::Mat::zeros(small, CV_32F);
    // The colour change across the whole reading is an object's edge from three times the
    // distance at which two colours are told apart, fully from four times it: a density
    // drifting across the cut (a veil's, over bricks) changes the colour far less within
    // the reading.
    constexpr double TOLD_APART = 0.12, EDGE_FROM = 3 * TOLD_APART, EDGE_FULLY = 4 * TOLD_APART;
    // Of that change: the share that lies past the band's ends (none for a sharp edge or
    // one the band holds, up to a quarter; fully from half), and the share that lies within
    // the widened band's ends (fully from half, none below 0.35: a change that runs on,
    // read over twice the widened band, is no edge it would hold).
    constexpr double SPREAD_FROM = 0.25, SPREAD_FULLY = 0.5, HELD_FROM = 0.35, HELD_FULLY = 0.5;
    bool any = false;
    for (const std::vector<cv::Point>& contour : contours) {
        const int n = static_cast<int>(contour.size());
        if (n < 3) continue;
        cv::Mat stats = cv::Mat::zeros(n, STATS, CV_32F);
        for (int i = 0; i < n; ++i) {
            const cv::Point p = contour[i];
            if (thin.at<std::uint8_t>(p)) continue;
            const float gx = nx_of.at<float>(p), gy = ny_of.at<float>(p);
            const float norm = std::sqrt(gx * gx + gy * gy);
            if (norm < 1e-6f) continue;
            const double ix = gx / norm, iy = gy / norm;
            // The reading stays on its own side all along: the object inward, not outward.
            bool clean = true;
            for (int t = 2; t <= reach && clean; ++t) {
                const int xi = static_cast<int>(std::lround(p.x + t * ix)), yi = static_cast<int>(std::lround(p.y + t * iy));
                const int xo = static_cast<int>(std::lround(p.x - t * ix)), yo = static_cast<int>(std::lround(p.y - t * iy));
                if (xi < 0 || yi < 0 || xi >= object.cols || yi >= object.rows || xo < 0 || yo < 0 ||
                    xo >= object.cols || yo >= object.rows || !object.at<std::uint8_t>(yi, xi) ||
                    object.at<std::uint8_t>(yo, xo))
                    clean = false;
            }
            if (!clean) continue;
            float* row = stats.ptr<float>(i);
            for (int w = 0; w < 6; ++w) {
                cv::Vec3f sum(0, 0, 0);
                for (int t = windows[w].from; t <= windows[w].to; ++t) sum += colour_at(p.x + t * ix, p.y + t * iy);
                sum *= 1.0f / static_cast<float>(windows[w].to - windows[w].from + 1);
                for (int c = 0; c < 3; ++c) row[3 * w + c] = sum[c];
            }
            row[STATS - 1] = 1.0f;
        }
        cv::Mat wrapped, averaged;
        const int pad = std::min(kernel_radius, n);
        cv::copyMakeBorder(stats, wrapped, pad, pad, 0, 0, cv::BORDER_WRAP);
        cv::sepFilter2D(wrapped, averaged, CV_32F, one, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        averaged = averaged.rowRange(pad, pad + n);
        for (int i = 0; i < n; ++i) {
            const float* r = averaged.ptr<float>(i);
            const float weight = r[STATS - 1];
            if (weight < 0.5f) continue;
            cv::Vec3f m[6];
            for (int w = 0; w < 6; ++w) m[w] = cv::Vec3f(r[3 * w], r[3 * w + 1], r[3 * w + 2]) / weight;
            const cv::Vec3f e = m[4] - m[5];
            const double ee = e.dot(e);
            double s = 0;
            if (ee >= EDGE_FROM * EDGE_FROM) {
                const double spread = 1.0 - (m[0] - m[1]).dot(e) / ee;
                const double held = (m[2] - m[3]).dot(e) / ee;
                s = std::clamp((std::sqrt(ee) - EDGE_FROM) / (EDGE_FULLY - EDGE_FROM), 0.0, 1.0) *
                    std::clamp((spread - SPREAD_FROM) / (SPREAD_FULLY - SPREAD_FROM), 0.0, 1.0) *
                    std::clamp((held - HELD_FROM) / (HELD_FULLY - HELD_FROM), 0.0, 1.0);
            }
            const cv::Point q(std::min(small.width - 1, static_cast<int>(contour[i].x / k)),
                              std::min(small.height - 1, static_cast<int>(contour[i].y / k)));
            seen.at<float>(q) += static_cast<float>(s);
            measured.at<float>(q) += 1.0f;
            any = any || s > 0;
        }
    }
    if (!any) return out;
    // Each pixel within the widened band takes what was read along the edge near it.
    const double r = std::max(1.0, band / k);
    cv::GaussianBlur(seen, seen, cv::Size(), r, r, cv::BORDER_CONSTANT);
    cv::GaussianBlur(measured, measured, cv::Size(), r, r, cv::BORDER_CONSTANT);
    cv::Mat zone;
    cv::divide(seen, cv::max(measured, 1e-12), zone);
    zone.setTo(0.0, measured < 1e-9);
    cv::Mat thin_small;
    cv::resize(thin, thin_small, small, 0, 0, cv::INTER_AREA);
    const int rw = std::max(1, static_cast<int>(std::ceil(wide / k)));
    cv::dilate(thin_small > 0, thin_small, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * rw + 1, 2 * rw + 1)));
    zone.setTo(0.0, thin_small);
    cv::resize(zone, out.zone, image.size(), 0, 0, cv::INTER_LINEAR);
    cv::min(cv::max(out.zone, 0.0), 1.0, out.zone);
    return out;
}

cv::Mat widened_trimap(const cv::Mat& trimap, const cv::Mat& mask, const SoftEdge& soft, double band) {
    if (soft.zone.empty() || soft.zone.size() != trimap.size() || mask.size() != trimap.size() ||
        trimap.type() != CV_8U)
        return trimap;
    const cv::Mat object = object_of(mask);
    cv::Mat inside, outside;
    cv::distanceTransform(object, inside, cv::DIST_L2, 5);
    cv::distanceTransform(~object, outside, cv::DIST_L2, 5);
    const cv::Mat depth = cv::max(inside, outside) - 0.5;
    cv::Mat half = band + soft.zone * (soft.wide - band);
    const cv::Mat half_inside = band + soft.zone * (soft.inner - band);
    half_inside.copyTo(half, object);
    cv::Mat out = trimap.clone();
    out.setTo(128, (depth <= half) & (soft.zone > 0));
    return out;
}

cv::Mat finer_than(const cv::Mat& image, const cv::Mat& reduced, double colour_sigma) {
    cv::Mat back, diff;
    cv::resize(reduced, back, image.size(), 0, 0, cv::INTER_LINEAR);
    cv::absdiff(image, back, diff);
    std::vector<cv::Mat> ch;
    cv::split(diff, ch);
    cv::Mat finer = cv::max(cv::max(ch[0], ch[1]), ch[2]);
    cv::dilate(finer, finer, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    return cv::min(finer / colour_sigma, 1.0);
}

StartPrior large_plate_start(const cv::Mat& image, const cv::Mat& trimap, const StartPrior& held, const cv::Mat& zone,
                             int plate_short_side, const SolverSettings& settings) {
    constexpr double LARGE_FROM = 1080.0, CHOSEN_ROWS = 720.0, HOLD = 1.0;
    if (plate_short_side <= LARGE_FROM || image.type() != CV_32FC3 || trimap.size() != image.size()) return {};
    const double f = CHOSEN_ROWS / plate_short_side;
    const cv::Size small(std::max(3, static_cast<int>(std::lround(image.cols * f))),
                         std::max(3, static_cast<int>(std::lround(image.rows * f))));
    cv::Mat image_small, trimap_small;
    cv::resize(image, image_small, small, 0, 0, cv::INTER_AREA);
    cv::resize(trimap, trimap_small, small, 0, 0, cv::INTER_NEAREST);
    StartPrior held_small;
    if (!held.alpha.empty() && held.alpha.size() == image.size() && held.weight.size() == image.size()) {
        cv::resize(held.alpha, held_small.alpha, small, 0, 0, cv::INTER_AREA);
        cv::resize(held.weight, held_small.weight, small, 0, 0, cv::INTER_AREA);
    }
    const StartPrior* prior = held_small.alpha.empty() ? nullptr : &held_small;
    cv::Mat alpha_small = solve_closed_form(image_small, trimap_small, settings, nullptr, prior);
    // A core that falls through at this size (dark fur before foliage of its tones) is held
    // again here: held to, it would pull the full-size solve's core down with it.
    if (prior && hold_fallen_core(held_small, alpha_small))
        alpha_small = solve_closed_form(image_small, trimap_small, settings, nullptr, prior);
    StartPrior out;
    cv::resize(alpha_small, out.alpha, image.size(), 0, 0, cv::INTER_LINEAR);
    out.weight = (1.0 - finer_than(image, image_small, settings.colour_sigma)) * HOLD;
    if (zone.size() == image.size()) out.weight = cv::max(out.weight, zone * HOLD);
    return out;
}

void let_in_where_soft(const cv::Mat& zone, StartPrior* held, cv::Mat* trust) {
    if (zone.empty()) return;
    const auto at = [&](cv::Size size) {
        cv::Mat z = zone;
        if (size != zone.size()) cv::resize(zone, z, size, 0, 0, cv::INTER_LINEAR);
        return z;
    };
    if (held && !held->weight.empty()) held->weight = held->weight.mul(1.0 - at(held->weight.size()));
    if (trust && !trust->empty()) *trust = cv::max(*trust, at(trust->size()));
}

namespace {

// Where each pixel's mask (`soft_mask`, float32) matches the solve (`soft_alpha`) clearly
// better at a shift of up to `reach` pixels than where it lies, compared over a box of
// `half` pixels either side, on the pixels `judged` (float32 0..1) alone: the shift
// (CV_16SC2, x and y) and whether it is taken (8-bit).
std::pair<cv::Mat, cv::Mat> best_slides(const cv::Mat& soft_mask, const cv::Mat& soft_alpha, const cv::Mat& judged,
                                        int reach, int half) {
    // Taken where it leaves at most this share of the mismatch, and by at least this much of
    // a mean squared difference (the plate's grain through the solve matches no shift).
    constexpr double CLEARLY = 0.6;
    constexpr double AT_LEAST = 1e-3;
    // A longer slide costs this much, so that of slides that match alike the shortest wins.
    constexpr double PER_PIXEL_SQUARED = 1e-4;
    cv::Mat padded;
    cv::copyMakeBorder(soft_mask, padded, reach, reach, reach, reach, cv::BORDER_REPLICATE);
    const cv::Size box(2 * half + 1, 2 * half + 1);
    cv::Mat best, where_it_lies;
    cv::Mat slide(soft_mask.size(), CV_16SC2, cv::Scalar(0, 0));
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            // The mask moved by (dx, dy): at each pixel, its value dx, dy before it.
            const cv::Mat moved = padded(cv::Rect(reach - dx, reach - dy, soft_mask.cols, soft_mask.rows));
            cv::Mat miss = moved - soft_alpha;
            miss = miss.mul(miss).mul(judged);
            cv::boxFilter(miss, miss, CV_32F, box, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
            miss += PER_PIXEL_SQUARED * (dx * dx + dy * dy);
            if (best.empty()) {
                best = miss.clone();
                slide.setTo(cv::Scalar(dx, dy));
            } else {
                const cv::Mat better = miss < best;
                miss.copyTo(best, better);
                slide.setTo(cv::Scalar(dx, dy), better);
            }
            if (dx == 0 && dy == 0) where_it_lies = miss;
        }
    const cv::Mat taken = (best < CLEARLY * where_it_lies) & (where_it_lies - best > AT_LEAST);
    return {slide, taken};
}

}  // namespace

cv::Mat slid_back(const cv::Mat& mask, const cv::Mat& alpha, double band, int plate_short_side, double scale) {
    const cv::Mat object = object_of(mask);
    if (alpha.size() != object.size() || alpha.type() != CV_32F) return object;
    const double rows = plate_short_side * scale;
    // Only the thin parts are moved, and only they judge where the mask lies: a thick part's
    // edge is the solve's wherever the picture tells its sides apart, and where it does not
    // (a low-contrast edge) the solve wanders from the mask without the mask having slid.
    const double thin_band = band_on_plate(band, rows);
    const int near_reach = std::max(1, static_cast<int>(std::lround(rows / 360.0)));
    const cv::Mat near =
        cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * near_reach + 3, 2 * near_reach + 3));
    cv::Mat thin;
    cv::dilate(narrow_parts(object, thin_band), thin, near);
    if (cv::countNonZero(thin) == 0) return object;
    // Where a thin part runs into a thick one, the thick part's edge is no evidence.
    const int radius = std::max(1, static_cast<int>(std::lround(thin_band / 4.0)));
    cv::Mat thick;
    cv::morphologyEx(object, thick, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1)));
    cv::dilate(thick, thick, near);
    cv::Mat judged, hard, soft_mask, soft_alpha;
    cv::Mat(thin & ~thick).convertTo(judged, CV_32F, 1.0 / 255.0);
    object.convertTo(hard, CV_32F, 1.0 / 255.0);
    // Both a little softened: the solve's edge lies between the mask's pixels.
    cv::GaussianBlur(hard, soft_mask, cv::Size(), 1.0, 1.0, cv::BORDER_REPLICATE);
    cv::GaussianBlur(alpha, soft_alpha, cv::Size(), 1.0, 1.0, cv::BORDER_REPLICATE);
    // On a plate of twice 720 rows or more the slides are sought on a copy brought to about 720
    // rows, in its whole pixels: the search's cost grows with the square of the slide.
    const int factor = std::max(1, static_cast<int>(rows / 720.0));
    if (factor > 1) {
        const cv::Size small(std::max(1, object.cols / factor), std::max(1, object.rows / factor));
        cv::resize(soft_mask, soft_mask, small, 0, 0, cv::INTER_AREA);
        cv::resize(soft_alpha, soft_alpha, small, 0, 0, cv::INTER_AREA);
        cv::resize(judged, judged, small, 0, 0, cv::INTER_AREA);
    }
    // The slides tried: the couple of pixels per 720 rows a tracker's mask wanders by,
    // compared over a box about a fence's hole across, enough of a part's edges in two
    // directions to tell where it lies.
    const double searched = rows / factor;
    const int reach = std::max(1, static_cast<int>(std::lround(searched / 360.0)));
    const int half = std::max(4, static_cast<int>(std::lround(searched / 56.0)));
    auto [slide, taken] = best_slides(soft_mask, soft_alpha, judged, reach, half);
    if (factor > 1) {
        cv::resize(slide, slide, object.size(), 0, 0, cv::INTER_NEAREST);
        cv::resize(taken, taken, object.size(), 0, 0, cv::INTER_NEAREST);
    }
    taken &= thin;
    if (cv::countNonZero(taken) == 0) return object;
    cv::Mat out = object.clone();
    for (int y = 0; y < object.rows; ++y) {
        const std::uint8_t* t = taken.ptr<std::uint8_t>(y);
        const cv::Vec2s* s = slide.ptr<cv::Vec2s>(y);
        std::uint8_t* o = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < object.cols; ++x)
            if (t[x]) {
                const int sx = std::clamp(x - factor * s[x][0], 0, object.cols - 1);
                const int sy = std::clamp(y - factor * s[x][1], 0, object.rows - 1);
                o[x] = object.at<std::uint8_t>(sy, sx);
            }
    }
    return out;
}

namespace {

// The largest channel of a three-channel picture.
cv::Mat largest_channel(const cv::Mat& m) {
    cv::Mat out = m.reshape(1, static_cast<int>(m.total()));
    cv::reduce(out, out, 1, cv::REDUCE_MAX);
    return out.reshape(1, m.rows);
}

// Where the hard mask moved whole, by a shift the object's own pixels did not make, the
// move is the tracker's: the pixels of both masks and two bands round them (none: empty).
// A mask that jitters whole over a still object changes along all of its edge, so no pixel
// of it is far from a change of the mask, and behind soft parts (strands, a fence's
// wires) the background may move too: there neither the mask nor the picture says the
// object held still, but the mask's move does, when its shift explains the mask's whole
// change and the object's textured pixels match the frame before where they were, not
// where the shift would have taken them. An object that moves with its mask, or one too
// flat to tell, is not held here. `now_mean` and `then_mean` are the frames' local means
// (past the plate's grain); only the object's own pixels of them are compared.
cv::Mat moved_whole_by_the_tracker(const cv::Mat& now_mean, const cv::Mat& object, const cv::Mat& then_mean,
                                   const cv::Mat& before, const cv::Mat& own, double band) {
    const cv::Moments now = cv::moments(object, true), then = cv::moments(before, true);
    if (now.m00 < 1 || then.m00 < 1) return {};
    const int dx = static_cast<int>(std::lround(now.m10 / now.m00 - then.m10 / then.m00));
    const int dy = static_cast<int>(std::lround(now.m01 / now.m00 - then.m01 / then.m00));
    // A tracker's wander is a couple of pixels each way, between two frames twice that: a
    // quarter of the band. A shape that goes farther moves, whatever its pixels show (a
    // window onto a still picture moving across it).
    if ((dx == 0 && dy == 0) || std::max(std::abs(dx), std::abs(dy)) > band / 4.0) return {};
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat shifted;
    cv::warpAffine(before, shifted, shift, before.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    // The shift explains the mask's change when at most a twentieth of it is left over.
    const int changed = cv::countNonZero(object ^ before), left = cv::countNonZero(object ^ shifted);
    if (changed == 0 || left * 20 > changed) return {};
    // The object's own pixels against the frame before where they were and where the shift
    // would have brought them from: over the own pixels' box alone, where both lie in the
    // frame.
    const cv::Point d(dx, dy);
    const cv::Rect frame(cv::Point(0, 0), now_mean.size());
    const cv::Rect box = cv::boundingRect(own) & (frame + d);
    if (box.empty()) return {};
    cv::Mat stayed, followed;
    cv::absdiff(now_mean(box), then_mean(box), stayed);
    cv::absdiff(now_mean(box), then_mean(box - d), followed);
    const cv::Mat own_in_box = own(box);
    if (cv::countNonZero(own_in_box) == 0) return {};
    const double if_still = cv::mean(largest_channel(stayed), own_in_box)[0];
    const double if_moved = cv::mean(largest_channel(followed), own_in_box)[0];
    // Textured enough that a move of the shift shows (the grain's change and more), and
    // nearer the picture before unmoved than moved by far.
    constexpr double SHOWS = 0.02;
    if (if_moved < SHOWS || if_still > 0.5 * if_moved) return {};
    cv::Mat region;
    const int reach = static_cast<int>(std::ceil(2.0 * band));
    cv::dilate(object | before, region,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1)));
    return region;
}

}  // namespace

cv::Mat still_object(const cv::Mat& image, const cv::Mat& mask, const cv::Mat& image_before,
                     const cv::Mat& mask_before, double band) {
    cv::Mat none = cv::Mat::zeros(image.size(), CV_32F);
    if (mask.size() != image.size() || mask_before.size() != image.size() || image_before.size() != image.size() ||
        image_before.type() != image.type() || image.type() != CV_32FC3)
        return none;
    const cv::Mat object = object_of(mask), before = object_of(mask_before);
    band = std::max(1.0, band);
    // Movement on the order of the grain of a clean 8-bit plate lets the matte go.
    constexpr double MOVED = 0.01;
    // Pictures are compared by their local means (over a couple of pixels, past the grain,
    // which is new in every frame).
    constexpr double MEAN_SIGMA = 2.0;
    // Where nothing in the picture changed near a pixel, nothing in front of it moved
    // either, whatever its mask did: a mask that wanders by a pixel or two over a still
    // picture is the tracker's, not the object's. Held fully up to the change of a plate's
    // grain, let go at twice that, over the pixel's neighbours too (the solve of a pixel
    // reads them). Compared over a pixel, not the object's couple: a strand a pixel wide
    // that moves by half of one is lost in a wider mean.
    constexpr double PIXEL_SIGMA = 1.0;
    cv::Mat now_all, before_all, changed_all;
    cv::GaussianBlur(image, now_all, cv::Size(), PIXEL_SIGMA, PIXEL_SIGMA, cv::BORDER_REPLICATE);
    cv::GaussianBlur(image_before, before_all, cv::Size(), PIXEL_SIGMA, PIXEL_SIGMA, cv::BORDER_REPLICATE);
    cv::absdiff(now_all, before_all, changed_all);
    changed_all = largest_channel(changed_all);
    cv::dilate(changed_all, changed_all, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    cv::Mat picture_still = cv::min(cv::max((2.0 * MOVED - changed_all) / MOVED, 0.0), 1.0);
    const auto ramp = [](const cv::Mat& m, double from, double to) {
        return cv::Mat(cv::min(cv::max((m - from) / (to - from), 0.0), 1.0));
    };
    // What is spread over the band is spread on a reduced copy (smooth at that scale).
    const double factor = std::clamp(band / 4.0, 1.0, 8.0);
    const cv::Size small(std::max(1, static_cast<int>(image.cols / factor)), std::max(1, static_cast<int>(image.rows / factor)));
    const double r = std::max(1.0, band / factor);
    const auto spread = [&](const cv::Mat& m) {
        cv::Mat out;
        cv::resize(m, out, small, 0, 0, cv::INTER_AREA);
        cv::GaussianBlur(out, out, cv::Size(), r, r, cv::BORDER_CONSTANT);
        return out;
    };
    // The mask's change: full hold from two bands away from any pixel it changed at,
    // none within one.
    cv::Mat mask_still;
    const cv::Mat changed = object ^ before;
    if (cv::countNonZero(changed) == 0) {
        mask_still = cv::Mat::ones(image.size(), CV_32F);
    } else {
        cv::Mat away;
        cv::distanceTransform(~changed, away, cv::DIST_L2, 5);
        mask_still = cv::min(cv::max((away - band) / band, 0.0), 1.0);
        // A mask that changed where the picture changed too moved with something in the
        // picture: an object going by, its soft parts over what is behind. Near such
        // changes a pixel whose own picture happens to match the frame before (a patch of
        // a moving veil) is no sign that nothing in front of it moved, and holding those
        // scattered pixels patches the matte of the moving part. There the picture holds
        // only where most of the mask's changes near it (three in four) lie where the
        // picture held still, the tracker's wander; let go where half of them moved.
        cv::Mat wandered;
        changed.convertTo(wandered, CV_32F, 1.0 / 255.0);
        const cv::Mat all = spread(wandered), with_picture = spread(wandered.mul(1.0 - picture_still));
        cv::Mat followed;
        cv::divide(with_picture, cv::max(all, 1e-6), followed);
        cv::resize(ramp(followed, 0.25, 0.5), followed, image.size(), 0, 0, cv::INTER_LINEAR);
        picture_still = picture_still.mul(cv::max(mask_still, 1.0 - followed));
    }
    // The object's pixels, and how much each moved: the local means of both frames over
    // the object's pixels only (what lies across its edge moves behind it), their largest
    // channel.
    cv::Mat depth;
    cv::distanceTransform(object & before, depth, cv::DIST_L2, 5);
    // Its own pixels lie deep enough inside both masks that a mask a couple of pixels off
    // still holds only the object there: grown over an object's strands, it closes their
    // gaps into a rim through which the background moves, and where the strands stand
    // close (near their roots) that rim is as deep as the strands are long, well past the
    // couple of pixels the mask was grown by. A band in, the mask holds what its trimap
    // holds as the object's core; nearer the edge the mask does not yet say whose pixel it is.
    const cv::Mat own = depth >= std::max(2.0, band);
    cv::Mat weight;
    own.convertTo(weight, CV_32F, 1.0 / 255.0);
    cv::Mat w3, local_weight;
    cv::cvtColor(weight, w3, cv::COLOR_GRAY2BGR);
    cv::GaussianBlur(w3, local_weight, cv::Size(), MEAN_SIGMA, MEAN_SIGMA, cv::BORDER_REPLICATE);
    local_weight = cv::max(local_weight, 1e-6);
    cv::Mat now_mean, before_mean, moved;
    cv::GaussianBlur(image.mul(w3), now_mean, cv::Size(), MEAN_SIGMA, MEAN_SIGMA, cv::BORDER_REPLICATE);
    cv::GaussianBlur(image_before.mul(w3), before_mean, cv::Size(), MEAN_SIGMA, MEAN_SIGMA, cv::BORDER_REPLICATE);
    cv::absdiff(now_mean / local_weight, before_mean / local_weight, moved);
    moved = largest_channel(moved);
    // How much each own pixel's picture would change were the object to move by a pixel:
    // its texture, against the change that tells a move from the grain.
    cv::Mat own_mean = now_mean / local_weight, dx, dy, texture;
    cv::Sobel(own_mean, dx, CV_32F, 1, 0, 3, 1.0 / 8.0);
    cv::Sobel(own_mean, dy, CV_32F, 0, 1, 3, 1.0 / 8.0);
    cv::magnitude(dx.reshape(1), dy.reshape(1), texture);
    texture = cv::min(largest_channel(texture.reshape(3)) / (2.0 * MOVED), 1.0);
    // Each own pixel still or not. A mask grown a couple of pixels closes the gaps between
    // an object's strands, and its own pixels there show the background moving through:
    // the object is judged by how many of its own pixels near a pixel hold still, not by
    // their mean movement, which those few carry away.
    cv::Mat own_still;
    cv::multiply(moved, moved, own_still, -1.0 / (MOVED * MOVED));
    cv::exp(own_still, own_still);
    // Spread over the band from the object's pixels: the share of the object's pixels near
    // each pixel that hold still, and how many there are.
    const cv::Mat textured = texture.mul(weight);
    const cv::Mat ws = spread(weight), ss = spread(own_still.mul(weight)), tw = spread(textured),
                  ts = spread(own_still.mul(textured));
    cv::Mat share, textured_share;
    cv::divide(ss, cv::max(ws, 1e-6), share);
    cv::divide(ts, cv::max(tw, 1e-6), textured_share);
    // Near enough the object's pixels to be judged by them: a few percent of the spread.
    // Farther out (a strand's tip, a fence's wires) only the mask speaks for the object.
    constexpr double SEEN = 0.05;
    const cv::Mat near = cv::min(ws / SEEN, 1.0);
    // Held when most of them hold still (three in four), let go when half move. Its
    // textured pixels that hold still, as many as make it near and two in five of the
    // textured ones or more, prove it still: a textured object that moves changes nearly
    // all of them (but where its texture happens to match itself), and one still before
    // moving footage keeps them, whatever the background shows through the gaps of a mask
    // grown over its soft parts.
    const cv::Mat proof = ramp(textured_share, 0.2, 0.4).mul(cv::min(ts / SEEN, 1.0));
    const cv::Mat still = cv::max(ramp(share, 0.5, 0.75), proof);
    cv::Mat held = still.mul(near) + (1.0 - near), out;
    cv::resize(held, out, image.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat kept = cv::max(out.mul(mask_still), picture_still);
    const cv::Mat tracker_moved = moved_whole_by_the_tracker(now_all, object, before_all, before, own, band);
    if (!tracker_moved.empty()) kept.setTo(1.0, tracker_moved);
    return kept;
}

cv::Mat held_from_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& kept, const cv::Mat& mask,
                         const cv::Mat& mask_before, double band, cv::Mat& frames, const cv::Mat& solved,
                         const cv::Mat& trust, double trusted_from) {
    if (alpha.type() != CV_32F || alpha_before.size() != alpha.size() || alpha_before.type() != CV_32F ||
        kept.size() != alpha.size() || mask.size() != alpha.size() || mask_before.size() != alpha.size()) {
        frames = cv::Mat();
        return alpha;
    }
    const cv::Mat object = object_of(mask), before = object_of(mask_before);
    cv::Mat held_for = frames.size() == alpha.size() && frames.type() == CV_32F ? frames : cv::Mat::ones(alpha.size(), CV_32F);
    // The share of the matte before in the held one: all of it where the mask is as it was,
    // the frames' mean where it wandered.
    cv::Mat share = held_for / (held_for + 1.0);
    const cv::Mat changed = object ^ before;
    if (cv::countNonZero(changed) > 0) {
        cv::Mat away;
        cv::distanceTransform(~changed, away, cv::DIST_L2, 5);
        cv::Mat(cv::Mat::ones(alpha.size(), CV_32F)).copyTo(share, away > band);
    } else {
        share = cv::Mat::ones(alpha.size(), CV_32F);
    }
    const cv::Mat pull = kept.mul(share);
    cv::Mat out = alpha + pull.mul(alpha_before - alpha);
    frames = kept.mul(held_for) + 1.0;
    const float core_depth = static_cast<float>(std::max(2.0, band / 4.0));
    cv::Mat now, then;
    cv::distanceTransform(object, now, cv::DIST_L2, 5);
    cv::distanceTransform(before, then, cv::DIST_L2, 5);
    // Its core wherever the mask wandered near it, not only what the wander added: the
    // matte held there is a mean over frames whose masks differed. Nor is it opened by the
    // pull toward the frame before where the picture is unchanged: an object whose mask
    // was a few pixels off it in the frame before (a tracker's wander on top of a sway)
    // left the matte low there, and the pull would carry that into the core the mask now
    // holds and this frame's solve kept.
    const cv::Mat new_core = (now >= core_depth) & ((then < core_depth) | (share < 1.0f));
    if (cv::countNonZero(new_core) > 0) {
        cv::Mat floor = cv::max(out, alpha);
        if (solved.size() == alpha.size() && solved.type() == CV_32F) floor = cv::max(floor, solved);
        floor.copyTo(out, new_core);
    }
    const bool own_known = solved.size() == alpha.size() && solved.type() == CV_32F && trust.size() == alpha.size() &&
                           trust.type() == CV_32F;
    const float lift_from = static_cast<float>(std::max(1.0, trusted_from));
    if (own_known && lift_from < core_depth) {
        // Between the solve's own core and the still object's, what the frames held carry is
        // as often their masks' edge as their solves: this frame's solve, where it was
        // trusted over its own mask's edge, says more.
        const cv::Mat lifted = (now >= lift_from) & (now < core_depth) & ((then < lift_from) | (share < 1.0f));
        if (cv::countNonZero(lifted) > 0) {
            const cv::Mat own = cv::max(out, solved);
            const cv::Mat up = out + cv::min(cv::max(trust, 0.0), 1.0).mul(cv::min(cv::max(kept, 0.0), 1.0)).mul(own - out);
            up.copyTo(out, lifted);
        }
    }
    return out;
}

cv::Mat pulled_toward_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& image,
                             const cv::Mat& image_before, double weight, double sigma) {
    if (alpha.type() != CV_32F || alpha_before.size() != alpha.size() || alpha_before.type() != CV_32F ||
        image.size() != alpha.size() || image_before.size() != alpha.size() || image.type() != CV_32FC3 ||
        image_before.type() != CV_32FC3 || !(weight > 0) || !(sigma > 0))
        return alpha;
    cv::Mat change;
    cv::absdiff(image, image_before, change);
    change = largest_channel(change);
    cv::Mat pull;
    cv::multiply(change, change, pull, -1.0 / (sigma * sigma));
    cv::exp(pull, pull);
    pull *= weight;
    cv::Mat out;
    cv::divide(alpha + alpha_before.mul(pull), pull + 1.0, out);
    return out;
}

namespace {

// `m` moved by (dx, dy) pixels, what comes in from outside the frame `outside`.
cv::Mat moved_by(const cv::Mat& m, double dx, double dy, int interpolation, double outside) {
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(m, out, shift, m.size(), interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(outside));
    return out;
}

}  // namespace

cv::Mat followed_from_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& image,
                             const cv::Mat& image_before, const cv::Mat& mask, const cv::Mat& mask_before,
                             double band, double weight, double plate_rows) {
    if (alpha.type() != CV_32F || alpha_before.size() != alpha.size() || alpha_before.type() != CV_32F ||
        image.size() != alpha.size() || image_before.size() != alpha.size() || image.type() != CV_32FC3 ||
        image_before.type() != CV_32FC3 || mask.size() != alpha.size() || mask_before.size() != alpha.size() ||
        !(weight > 0))
        return alpha;
    const cv::Mat object = object_of(mask), before = object_of(mask_before);
    const cv::Moments now_m = cv::moments(object, true), then_m = cv::moments(before, true);
    if (now_m.m00 < 1 || then_m.m00 < 1) return alpha;
    const double dx = now_m.m10 / now_m.m00 - then_m.m10 / then_m.m00;
    const double dy = now_m.m01 / now_m.m00 - then_m.m01 / then_m.m00;
    // An object that moves less than a pixel is the still object's or the tracker's wander.
    if (std::hypot(dx, dy) < 1.0) return alpha;
    band = std::max(1.0, band);
    // The mask moved whole, its shape kept: what the shift leaves of its change lies along
    // its edge, a pixel's rounding wide.
    const cv::Mat carried_mask = moved_by(before, dx, dy, cv::INTER_LINEAR, 0) > 127;
    const cv::Mat left = object ^ carried_mask;
    cv::Mat edge;
    cv::morphologyEx(object, edge, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    const int changed = cv::countNonZero(object ^ before), left_over = cv::countNonZero(left);
    const int outline = cv::countNonZero(edge);
    if (left_over * 10 > changed || left_over > outline / 4) return alpha;
    // The object's own pixels (a band inside both masks) moved with it: nearer the picture
    // before carried by the shift than carried a pixel off it either way, by far, and near
    // it in absolute (the plate's grain and little more). An object too flat to tell, or
    // one whose picture changed (turned, lit otherwise), is matted from its own frame.
    cv::Mat depth;
    cv::distanceTransform(object & carried_mask, depth, cv::DIST_L2, 5);
    const cv::Mat own = depth >= band;
    if (cv::countNonZero(own) == 0) return alpha;
    // On a plate of more than 720 rows the object is drawn over as many times more pixels
    // and its texture is as much coarser in them: a pixel off its shift, a 4K plate's
    // object looks much as it does at the shift itself. The local means and the step off
    // the shift grow with the plate.
    constexpr double CHOSEN_ROWS = 720.0;
    const double step = std::max(1.0, (plate_rows > 0 ? plate_rows : std::min(image.rows, image.cols)) / CHOSEN_ROWS);
    const double mean_sigma = 2.0 * step;
    cv::Mat now_mean, then_mean;
    cv::GaussianBlur(image, now_mean, cv::Size(), mean_sigma, mean_sigma, cv::BORDER_REPLICATE);
    cv::GaussianBlur(image_before, then_mean, cv::Size(), mean_sigma, mean_sigma, cv::BORDER_REPLICATE);
    const cv::Rect box = cv::boundingRect(own);
    const auto residual = [&](double sx, double sy) {
        const cv::Mat carried = moved_by(then_mean, sx, sy, cv::INTER_LINEAR, 0);
        cv::Mat d;
        cv::absdiff(now_mean(box), carried(box), d);
        return cv::mean(largest_channel(d), own(box))[0];
    };
    const double at = residual(dx, dy);
    double off = 1e9;
    for (const auto& [ox, oy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
        off = std::min(off, residual(dx + ox * step, dy + oy * step));
    // A step off shows the object's texture past the plate's grain (in the local means, a
    // fraction of an 8-bit level).
    constexpr double MATCHES = 0.02, SHOWS = 0.003;
    if (off < SHOWS || at > MATCHES || at > 0.5 * off) return alpha;
    // Where the object's soft edge lies (the band round the mask's edge), its matte is the
    // frame before's carried with it, mixed with this frame's by `weight`: what the
    // background behind it speckles differs in every frame, the coverage does not.
    const cv::Mat carried = moved_by(alpha_before, dx, dy, cv::INTER_CUBIC, -1.0);
    cv::Mat inside, outside;
    cv::distanceTransform(object, inside, cv::DIST_L2, 5);
    cv::distanceTransform(~object, outside, cv::DIST_L2, 5);
    const cv::Mat near = ((inside + outside) <= band + 1.0) & (carried >= -0.5f);
    cv::Mat out = alpha.clone();
    cv::Mat mixed = alpha + weight * (cv::min(cv::max(carried, 0.0), 1.0) - alpha);
    mixed.copyTo(out, near);
    return out;
}

bool hold_fallen_core(StartPrior& held, const cv::Mat& alpha) {
    if (held.alpha.empty() || alpha.size() != held.alpha.size() || alpha.type() != CV_32F) return false;
    // Past the middle of the pull's ramp the mask is sure of its core.
    const cv::Mat sure = (held.alpha > 0.5f) & (held.weight > 0.5 * CORE_WEIGHT);
    const cv::Mat fallen = sure & (alpha < 0.9f);
    if (cv::countNonZero(fallen) == 0) return false;
    cv::Mat near;
    cv::dilate(fallen, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
    held.weight = held.weight.clone();
    held.weight.setTo(FALLEN_CORE_WEIGHT, near & (held.weight > 0));
    return true;
}

StartPrior combined_prior(const StartPrior& a, const StartPrior& b) {
    if (a.alpha.empty()) return b;
    if (b.alpha.empty()) return a;
    StartPrior out;
    out.weight = a.weight + b.weight;
    cv::Mat pulled = a.alpha.mul(a.weight) + b.alpha.mul(b.weight);
    cv::divide(pulled, cv::max(out.weight, 1e-12), out.alpha);
    return out;
}

cv::Mat solve_closed_form(const cv::Mat& image_in, const cv::Mat& trimap, const SolverSettings& s,
                          SolveReport* report, const StartPrior* prior) {
    if (prior && (prior->alpha.size() != trimap.size() || prior->weight.size() != trimap.size() ||
                  prior->alpha.type() != CV_32F || prior->weight.type() != CV_32F))
        throw ValueError("solve_closed_form: the start prior must be float32 pictures of the trimap's size");
    if (image_in.rows != trimap.rows || image_in.cols != trimap.cols)
        throw ValueError("solve_closed_form: a " + std::to_string(image_in.rows) + "x" + std::to_string(image_in.cols) +
                         " frame and a " + std::to_string(trimap.rows) + "x" + std::to_string(trimap.cols) +
                         " trimap differ in size");
    if (report) *report = SolveReport{};
    const cv::Mat image = image_in.type() == CV_32FC3 ? image_in : frame_to_float(image_in);
    // Everything happens on the band's box, grown by the warm start's reach: the rest of
    // the frame is known and keeps its label.
    const cv::Mat unknown = (trimap >= BG_BELOW) & (trimap <= FG_ABOVE);
    const cv::Rect band = cv::boundingRect(unknown);
    cv::Mat alpha = trimap_alpha(trimap);
    if (band.area() == 0) return alpha;
    const int grow = std::max(1, s.warm_radius) + 3;
    const cv::Rect box = (band + cv::Size(2 * grow, 2 * grow) - cv::Point(grow, grow)) & cv::Rect(0, 0, image.cols, image.rows);
    StartPrior cut;
    if (prior) cut = {prior->alpha(box), prior->weight(box)};
    const cv::Mat part = solve_band(image(box), trimap(box), s, report, prior ? &cut : nullptr);
    part.copyTo(alpha(box));
    return alpha;
}

std::int64_t solve_bytes(cv::Size size, const cv::Mat* trimap) {
    // Measured peaks of whole frames and of bands from a thin ring to the whole frame lie
    // below these, by up to a third.
    constexpr std::int64_t PER_PIXEL = 64, PER_UNKNOWN = 560;
    const std::int64_t pixels = static_cast<std::int64_t>(size.area());
    const std::int64_t unknowns =
        trimap && trimap->size() == size ? cv::countNonZero((*trimap >= BG_BELOW) & (*trimap <= FG_ABOVE)) : pixels;
    return PER_PIXEL * pixels + PER_UNKNOWN * unknowns;
}

cv::Mat matte(const cv::Mat& frame, const cv::Mat& trimap, const SolverSettings& s, int max_internal_size,
              const std::optional<std::pair<int, int>>& within, SolveReport* report, const StartPrior* prior) {
    const cv::Mat image = frame_to_float(frame);
    if (image.rows != trimap.rows || image.cols != trimap.cols)
        throw ValueError("matte: a " + std::to_string(image.rows) + "x" + std::to_string(image.cols) +
                         " frame and a " + std::to_string(trimap.rows) + "x" + std::to_string(trimap.cols) +
                         " trimap differ in size");
    const int reference = within ? std::max(within->first, within->second) : std::max(image.rows, image.cols);
    if (max_internal_size <= 0 || reference <= max_internal_size)
        return solve_closed_form(image, trimap, s, report, prior);
    const double scale = static_cast<double>(max_internal_size) / reference;
    const cv::Size small(std::max(3, static_cast<int>(std::lround(image.cols * scale))),
                         std::max(3, static_cast<int>(std::lround(image.rows * scale))));
    cv::Mat image_small, trimap_small;
    cv::resize(image, image_small, small, 0, 0, cv::INTER_AREA);
    cv::resize(trimap, trimap_small, small, 0, 0, cv::INTER_NEAREST);
    StartPrior prior_small;
    if (prior) {
        cv::resize(prior->alpha, prior_small.alpha, small, 0, 0, cv::INTER_AREA);
        cv::resize(prior->weight, prior_small.weight, small, 0, 0, cv::INTER_AREA);
    }
    cv::Mat alpha_small = solve_closed_form(image_small, trimap_small, s, report, prior ? &prior_small : nullptr);
    if (report) report->scale = scale;
    cv::Mat up, alpha;
    cv::resize(alpha_small, up, image.size(), 0, 0, cv::INTER_LINEAR);
    const int radius = std::max(1, static_cast<int>(std::ceil(s.upsample_radius / scale)));
    alpha = guided_filter(image, up, radius, s.upsample_eps);
    cv::min(cv::max(alpha, 0.0), 1.0, alpha);
    const cv::Mat known = trimap_alpha(trimap);
    known.copyTo(alpha, (trimap > FG_ABOVE) | (trimap < BG_BELOW));
    return alpha;
}

}  // namespace tsy::mematte
