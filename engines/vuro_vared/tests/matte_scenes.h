#pragma once
// Shots with a known soft alpha for scoring the CPU matting engines, made from real
// pictures that Debian's opencv-doc package installs: an object cut from a photograph
// (a baboon's fur) with a soft body edge, thin strands and a semi-transparent veil
// (0.3-0.7), laid in linear light over a real clip of people walking; still, or moving
// with the motion blur of its path. The hard mask each frame comes with is what a
// segmenter hands the engines: the object's shape smoothed, a pixel or two off, and its
// edge jittering from frame to frame.
//
// The scores are those of the alpha matting benchmark (SAD, MSE, gradient and
// connectivity errors, per frame) and of the video matting benchmark (dtSSD and MESSDdt,
// over frame pairs), each beside the same scores of the two simple filters of the hard
// mask a soft matte must beat: a Gaussian blur (sigma 1 px per 320 px of width) and a
// guided filter (radius 4, eps 1e-3, the frame as guide).
//
// Shared by the matte benchmark and the engines' tests, which hold its worst case.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/video_array_io.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/solver.h"
#include "engines/mematte/tests/photo_composites.h"
#include "engines/vuro_vared/inference.h"

namespace matte_scenes {

inline const char* const EXAMPLES = "/usr/share/doc/opencv-doc/examples/data/";
inline const char* const OBJECT_PHOTO = "baboon.jpg";
inline const char* const FOOTAGE = "vtest.avi";
// The first frame of the footage taken: people are walking across it by then.
inline constexpr int FOOTAGE_FROM = 40;

inline bool sources_present() {
    std::error_code ec;
    for (const char* n : {OBJECT_PHOTO, FOOTAGE})
        if (!std::filesystem::is_regular_file(std::string(EXAMPLES) + n, ec)) return false;
    return true;
}

// The footage and the object's photograph go to linear light and back as the photo
// composites do.
using photo_composites::to_linear;
using photo_composites::to_srgb8;

// A picture filling `size` (cropped to its shape, centred).
inline cv::Mat filled(const cv::Mat& picture, cv::Size size) {
    const double s = std::max(double(size.width) / picture.cols, double(size.height) / picture.rows);
    cv::Mat big;
    cv::resize(picture, big, cv::Size(int(std::ceil(picture.cols * s)), int(std::ceil(picture.rows * s))), 0, 0,
               s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    const cv::Rect r((big.cols - size.width) / 2, (big.rows - size.height) / 2, size.width, size.height);
    return big(r).clone();
}

struct Shot {
    std::string name;
    cv::Size size;
    int speed = 0;  // pixels a frame the object moves to the right
    std::vector<cv::Mat> images;  // 8-bit BGR, sRGB-encoded
    std::vector<cv::Mat> truths;  // float32 alpha
    std::vector<cv::Mat> hards;   // 8-bit 0 / 255
    std::vector<cv::Mat> thin;    // 8-bit: parts thinner than the band to be kept (none: empty)
    // The object holds still and its mask is the same in every frame: a matte that changes
    // from frame to frame flickers, however little.
    bool still = false;
};

namespace detail {

// The object's alpha, sharp, drawn four times larger and brought down: a body with a head
// and an arm, strands off the head and the back, and a veil hanging from the arm.
inline cv::Mat object_alpha(cv::Size size, double x_offset) {
    constexpr int K = 4;
    const cv::Size big(size.width * K, size.height * K);
    const double u = big.height / 180.0;
    const cv::Point2d c(0.36 * big.width + x_offset * K, 0.56 * big.height);
    auto P = [&](double dx, double dy) { return cv::Point(int(std::lround(c.x + dx * u)), int(std::lround(c.y + dy * u))); };
    cv::Mat body = cv::Mat::zeros(big, CV_8U);
    cv::ellipse(body, P(0, 0), cv::Size(int(34 * u), int(48 * u)), 10, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::circle(body, P(9, -56), int(21 * u), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::ellipse(body, P(42, -4), cv::Size(int(30 * u), int(9 * u)), -25, 0, 360, cv::Scalar(255), cv::FILLED,
                cv::LINE_AA);
    // Strands: about a pixel wide at 960x540, thinner below it.
    cv::Mat strands = cv::Mat::zeros(big, CV_8U);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> r01(0, 1);
    const int thick = std::max(1, int(std::lround(0.45 * u)));
    for (int i = 0; i < 40; ++i) {
        const bool head = i < 26;
        const double t = head ? -2.6 + 2.2 * r01(rng) : 2.2 + 1.4 * r01(rng);
        const cv::Point2d from = head ? cv::Point2d(9 + 19 * std::cos(t), -56 + 19 * std::sin(t))
                                      : cv::Point2d(36 * std::cos(t), 50 * std::sin(t));
        const double len = 10 + 16 * r01(rng), bend = (r01(rng) - 0.5) * 0.9;
        cv::Point2d prev = from;
        for (int k = 1; k <= 6; ++k) {
            const double a = t + bend * k / 6.0;
            const cv::Point2d next = prev + cv::Point2d(std::cos(a), std::sin(a)) * (len / 6.0);
            cv::line(strands, P(prev.x, prev.y), P(next.x, next.y), cv::Scalar(200 + 55 * (k % 2)), thick, cv::LINE_AA);
            prev = next;
        }
    }
    // The veil: a sheet hanging from the arm, its density 0.3 to 0.7 across it.
    cv::Mat sheet = cv::Mat::zeros(big, CV_8U);
    const std::vector<cv::Point> veil = {P(50, -10), P(70, -18), P(82, 30), P(58, 40)};
    cv::fillConvexPoly(sheet, veil, cv::Scalar(255), cv::LINE_AA);
    // The rest is worked on the box of what was drawn only (in whole blocks of the
    // reduction): outside it the alpha is 0.
    const cv::Rect drawn = cv::boundingRect(body | strands | sheet);
    const int x0 = drawn.x / K * K, y0 = drawn.y / K * K;
    const cv::Rect box = cv::Rect(x0, y0, (drawn.x + drawn.width - x0 + K - 1) / K * K,
                                  (drawn.y + drawn.height - y0 + K - 1) / K * K) &
                         cv::Rect(0, 0, big.width, big.height);
    cv::Mat alpha = cv::Mat::zeros(size, CV_32F);
    if (box.empty()) return alpha;
    cv::Mat a, s, v;
    body(box).convertTo(a, CV_32F, 1.0 / 255.0);
    strands(box).convertTo(s, CV_32F, 1.0 / 255.0);
    sheet(box).convertTo(v, CV_32F, 1.0 / 255.0);
    const cv::Rect sheet_box = cv::boundingRect(veil) & box;
    for (int y = sheet_box.y; y < sheet_box.y + sheet_box.height; ++y)
        for (int x = sheet_box.x; x < sheet_box.x + sheet_box.width; ++x)
            v.at<float>(y - box.y, x - box.x) *=
                float(0.5 + 0.2 * std::sin((x - c.x) / (9.0 * u)) * std::cos((y - c.y) / (13.0 * u)));
    cv::Mat part;
    cv::resize(cv::max(cv::max(a, s), v), part, cv::Size(box.width / K, box.height / K), 0, 0, cv::INTER_AREA);
    part.copyTo(alpha(cv::Rect(box.x / K, box.y / K, part.cols, part.rows)));
    return alpha;
}

// `m` moved right by `dx` whole pixels (edges repeated).
inline cv::Mat moved(const cv::Mat& m, int dx) {
    const cv::Mat t = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
    cv::Mat out;
    cv::warpAffine(m, out, t, m.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    return out;
}

// A low-frequency field in -1..1 of `size`, features about `scale` pixels across.
inline cv::Mat wobble(cv::Size size, double scale, std::mt19937& rng) {
    const cv::Size small(std::max(2, int(size.width / scale)), std::max(2, int(size.height / scale)));
    cv::Mat n(small, CV_32F);
    std::uniform_real_distribution<float> r(-1, 1);
    for (int y = 0; y < n.rows; ++y)
        for (int x = 0; x < n.cols; ++x) n.at<float>(y, x) = r(rng);
    cv::Mat out;
    cv::resize(n, out, size, 0, 0, cv::INTER_CUBIC);
    return out;
}

}  // namespace detail

// A shot of `frames` frames at `size`; `moving`: the object moves 3 px a frame at 320 px
// of width (proportionally more on a wider plate), blurred along its path over the frame's
// time. Throws when a source picture cannot be read.
inline Shot make_shot(cv::Size size, bool moving, int frames) {
    namespace fs = std::filesystem;
    const double s = size.width / 320.0;  // pixels per pixel of a 320-wide plate
    Shot shot;
    shot.size = size;
    shot.speed = moving ? int(std::lround(3 * s)) : 0;
    shot.name = std::string(moving ? "moving" : "still") + " " + std::to_string(size.width) + "x" +
                std::to_string(size.height);
    const std::optional<cv::Mat> photo = tsy::frame_io::read_image_frame(std::string(EXAMPLES) + OBJECT_PHOTO);
    if (!photo) throw std::runtime_error(std::string("cannot read ") + EXAMPLES + OBJECT_PHOTO);
    const cv::Mat fg_linear = to_linear(filled(*photo, size));
    const std::vector<cv::Mat> footage = tsy::video_array_io::read_frames(
        fs::path(EXAMPLES) / FOOTAGE, {.max_frames = FOOTAGE_FROM + frames});
    if (int(footage.size()) < FOOTAGE_FROM + frames) throw std::runtime_error("the footage is too short");
    std::mt19937 rng(11);
    const double scale = size.height / 540.0;
    for (int f = 0; f < frames; ++f) {
        const int x = shot.speed * (f - frames / 2);
        cv::Mat bgr;
        cv::cvtColor(footage[FOOTAGE_FROM + f], bgr, cv::COLOR_RGB2BGR);
        const cv::Mat B = to_linear(filled(bgr, size));
        const cv::Mat F = detail::moved(fg_linear, x);
        cv::Mat sharp = detail::object_alpha(size, x);
        // A slight defocus of the whole object.
        cv::GaussianBlur(sharp, sharp, cv::Size(), std::max(0.5, 0.8 * scale));
        cv::Mat alpha = sharp, fg_alpha;
        cv::Mat a3;
        cv::cvtColor(sharp, a3, cv::COLOR_GRAY2BGR);
        fg_alpha = F.mul(a3);
        if (shot.speed > 1) {
            // The shutter open over the whole frame: coverage and colour spread along the path.
            const cv::Mat kernel(1, shot.speed, CV_32F, cv::Scalar(1.0 / shot.speed));
            cv::filter2D(sharp, alpha, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            cv::filter2D(fg_alpha, fg_alpha, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        }
        cv::min(cv::max(alpha, 0.0), 1.0, alpha);
        cv::cvtColor(alpha, a3, cv::COLOR_GRAY2BGR);
        shot.images.push_back(to_srgb8(fg_alpha + B.mul(cv::Scalar::all(1.0) - a3)));
        shot.truths.push_back(alpha);
        // The segmenter's mask: the object smoothed over a few pixels, a pixel or two to the
        // right, its edge wandering by a pixel or so from frame to frame.
        cv::Mat smooth;
        cv::GaussianBlur(alpha, smooth, cv::Size(), std::max(1.0, 3.0 * scale));
        const cv::Mat off = detail::moved(smooth, std::max(1, int(std::lround(1.5 * scale))));
        const cv::Mat level = 0.5 + 0.12 * detail::wobble(size, 24 * scale, rng);
        shot.hards.push_back(off > level);
    }
    return shot;
}

// ---- scores ----------------------------------------------------------------------------

enum Measure { SAD, MSE, GRAD, CONN, DTSSD, MESSDDT, MEASURES };
inline constexpr std::array<const char*, MEASURES> MEASURE_NAMES = {"SAD", "MSE", "gradient", "connectivity",
                                                                     "dtSSD", "MESSDdt"};

using Scores = std::array<double, MEASURES>;

namespace detail {

// The gradient magnitude with first-order Gaussian derivative filters (sigma 1.4).
inline cv::Mat gradient_magnitude(const cv::Mat& a) {
    constexpr double SIGMA = 1.4;
    const int r = int(std::ceil(3 * SIGMA));
    cv::Mat g(1, 2 * r + 1, CV_32F), d(1, 2 * r + 1, CV_32F);
    double sum = 0, dsum = 0;
    for (int i = -r; i <= r; ++i) {
        const double v = std::exp(-i * i / (2 * SIGMA * SIGMA));
        g.at<float>(i + r) = float(v);
        d.at<float>(i + r) = float(-i * v);
        sum += v;
        dsum += i * i * v;
    }
    g /= sum;
    d /= dsum;
    cv::Mat gx, gy, m;
    cv::sepFilter2D(a, gx, CV_32F, d, g.t(), cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    cv::sepFilter2D(a, gy, CV_32F, g, d.t(), cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    cv::magnitude(gx, gy, m);
    return m;
}

// The connectivity error's phi of `a`: how far each pixel lies above the level at which it
// parts from the largest region both mattes share (steps of 0.1).
inline cv::Mat connectivity_phi(const cv::Mat& a, const cv::Mat& level) {
    cv::Mat d = a - level, phi;
    cv::Mat keep = d >= 0.15f;
    d.setTo(0, ~keep);
    phi = 1.0 - d;
    return phi;
}

inline cv::Mat connectivity_levels(const cv::Mat& pred, const cv::Mat& truth) {
    constexpr double STEP = 0.1;
    cv::Mat level(pred.size(), CV_32F, cv::Scalar(-1));
    for (int i = 1; i <= 10; ++i) {
        const float t = float(i * STEP);
        const cv::Mat both = (pred >= t) & (truth >= t);
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(both, labels, stats, centroids, 4, CV_32S);
        int best = 0, best_area = 0;
        for (int k = 1; k < n; ++k)
            if (stats.at<int>(k, cv::CC_STAT_AREA) > best_area) {
                best_area = stats.at<int>(k, cv::CC_STAT_AREA);
                best = k;
            }
        const cv::Mat omega = best > 0 ? (labels == best) : cv::Mat::zeros(pred.size(), CV_8U);
        level.setTo(float((i - 1) * STEP), (level == -1.0f) & ~omega);
    }
    level.setTo(1.0f, level == -1.0f);
    return level;
}

}  // namespace detail

// The scores of `alphas` (float32, one per frame) against the shot's truth. SAD and the
// gradient and connectivity errors are sums over the frame in thousands, MSE in thousandths,
// each the mean over the frames; dtSSD (x100) and MESSDdt (x1000) are the means over
// consecutive frame pairs, the latter following the object along its known path.
inline Scores score(const Shot& shot, const std::vector<cv::Mat>& alphas) {
    Scores s{};
    const std::size_t n = alphas.size();
    for (std::size_t f = 0; f < n; ++f) {
        const cv::Mat& a = alphas[f];
        const cv::Mat& g = shot.truths[f];
        s[SAD] += cv::norm(a, g, cv::NORM_L1) / 1000.0;
        const double l2 = cv::norm(a, g, cv::NORM_L2);
        s[MSE] += l2 * l2 / double(a.total()) * 1000.0;
        const double dg = cv::norm(detail::gradient_magnitude(a), detail::gradient_magnitude(g), cv::NORM_L2);
        s[GRAD] += dg * dg / 1000.0;
        const cv::Mat level = detail::connectivity_levels(a, g);
        s[CONN] += cv::norm(detail::connectivity_phi(a, level), detail::connectivity_phi(g, level), cv::NORM_L1) / 1000.0;
    }
    for (int m : {SAD, MSE, GRAD, CONN}) s[m] /= double(std::max<std::size_t>(1, n));
    for (std::size_t f = 1; f < n; ++f) {
        const cv::Mat da = alphas[f] - alphas[f - 1], dg = shot.truths[f] - shot.truths[f - 1];
        s[DTSSD] += cv::norm(da, dg, cv::NORM_L2) / std::sqrt(double(da.total())) * 100.0;
        cv::Mat e_now, e_before;
        cv::pow(alphas[f] - shot.truths[f], 2.0, e_now);
        cv::pow(alphas[f - 1] - shot.truths[f - 1], 2.0, e_before);
        s[MESSDDT] += cv::norm(e_now, detail::moved(e_before, shot.speed), cv::NORM_L1) / double(e_now.total()) * 1000.0;
    }
    for (int m : {DTSSD, MESSDDT}) s[m] /= double(std::max<std::size_t>(1, n - 1));
    return s;
}

// The share of the opaque core (opaque in the truth and at least 6 px inside the hard mask)
// that the mattes hold at 0.9 or above, over all frames.
inline double core_held(const Shot& shot, const std::vector<cv::Mat>& alphas) {
    constexpr double depth = 6.0;
    long core = 0, held = 0;
    for (std::size_t f = 0; f < alphas.size(); ++f) {
        cv::Mat inside;
        cv::distanceTransform(shot.hards[f], inside, cv::DIST_L2, 5);
        const cv::Mat c = (inside >= depth) & (shot.truths[f] >= 0.999f);
        core += cv::countNonZero(c);
        held += cv::countNonZero(c & (alphas[f] >= 0.9f));
    }
    // A shot without an opaque core (a veil) has none to lose.
    return core > 0 ? double(held) / double(core) : 1.0;
}

// ---- the baselines and the engines -----------------------------------------------------

inline std::vector<cv::Mat> hard_mattes(const Shot& shot) {
    std::vector<cv::Mat> out;
    for (const cv::Mat& h : shot.hards) {
        cv::Mat a;
        h.convertTo(a, CV_32F, 1.0 / 255.0);
        out.push_back(a);
    }
    return out;
}

inline std::vector<cv::Mat> blurred_mattes(const Shot& shot) {
    std::vector<cv::Mat> out;
    for (const cv::Mat& a : hard_mattes(shot)) {
        cv::Mat b;
        const double sigma = shot.size.width / 320.0;
        cv::GaussianBlur(a, b, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
        out.push_back(b);
    }
    return out;
}

inline std::vector<cv::Mat> guided_mattes(const Shot& shot) {
    std::vector<cv::Mat> out;
    const std::vector<cv::Mat> hard = hard_mattes(shot);
    for (std::size_t f = 0; f < hard.size(); ++f) {
        cv::Mat a = tsy::mematte::guided_filter(tsy::mematte::frame_to_float(shot.images[f]), hard[f], 4, 1e-3);
        cv::min(cv::max(a, 0.0), 1.0, a);
        out.push_back(a);
    }
    return out;
}

// The MEMatte engine's mattes of the shot from the hard masks, the shot in one run of the
// object: each frame solved alone, then carried in order as the matting host carries an
// object's frames.
inline std::vector<cv::Mat> mematte_mattes(tsy::mematte::CpuProcessor& engine, const Shot& shot) {
    return engine.run_object(shot.images, shot.hards, "shot", std::nullopt);
}

// The Vuro Vared engine's mattes of the shot, the whole shot in one window.
inline std::vector<cv::Mat> vuro_vared_mattes(const tsy::vuro_vared::Pipeline& pipeline, const Shot& shot) {
    namespace vv = tsy::vuro_vared;
    const std::int64_t total = std::int64_t(shot.images.size());
    std::size_t pulled = 0;
    vv::PrefetchFeed feed(
        total,
        [&]() -> vv::Pulled {
            const std::size_t f = pulled++;
            return {shot.images[f], shot.hards[f]};
        },
        {}, false, false);
    std::vector<cv::Mat> alphas;
    const int rows = shot.size.height, cols = shot.size.width;
    vv::run_inference(pipeline, feed, {.chunk_size = total, .overlap = 0, .plate_size = std::make_pair(rows, cols)},
                      [&](vv::Piece piece) {
                          for (std::size_t i = 0; i < piece.alphas.size(); ++i)
                              alphas.push_back(vv::plate_alpha(piece, i, rows, cols));
                      });
    return alphas;
}

// One engine's row of the table: its scores, the baselines', and its worst ratio to the
// better baseline.
struct Row {
    Scores engine{}, hard{}, blur{}, guided{};
    double core = 0;
    std::array<double, MEASURES> ratio{};
    double worst = 0;
    int worst_measure = 0;
};

inline Row compare(const Shot& shot, const std::vector<cv::Mat>& alphas) {
    Row r;
    r.engine = score(shot, alphas);
    r.hard = score(shot, hard_mattes(shot));
    r.blur = score(shot, blurred_mattes(shot));
    r.guided = score(shot, guided_mattes(shot));
    r.core = core_held(shot, alphas);
    for (int m = 0; m < MEASURES; ++m) {
        const double better = std::min(r.blur[m], r.guided[m]);
        r.ratio[m] = better > 0 ? r.engine[m] / better : (r.engine[m] > 0 ? 1e9 : 0.0);
        if (r.ratio[m] > r.worst) {
            r.worst = r.ratio[m];
            r.worst_measure = m;
        }
    }
    return r;
}

inline void print(const char* engine, const Shot& shot, const Row& r) {
    std::printf("%-11s %-15s core held %.4f\n", engine, shot.name.c_str(), r.core);
    for (int m = 0; m < MEASURES; ++m)
        std::printf("    %-13s engine %10.4f | blur %10.4f | guided %10.4f | hard %10.4f | ratio %.3f\n",
                    MEASURE_NAMES[m], r.engine[m], r.blur[m], r.guided[m], r.hard[m], r.ratio[m]);
    std::fflush(stdout);
}

}  // namespace matte_scenes
