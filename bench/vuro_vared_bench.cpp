// The cpu Vuro Vared engine on a 48-frame synthetic 1080p span, against a guided filter of
// the hard mask (quality) and the cpu MEMatte engine run frame by frame (flicker). The span:
// a still body with a 16-px defocused edge and 1-px strands, a ball with a soft edge
// crossing it, over a still textured background; every frame carries its own sensor grain,
// so a matte solved frame by frame shimmers where nothing moves. The masks are the
// ground-truth alpha above 0.5.
//
// Per engine: SAD (sum of absolute differences / 1000) and MSE per frame against the ground
// truth, seconds per frame, and flicker: the mean frame-to-frame change of the alpha over
// still edge pixels (within 24 px of the body's edge, ground truth unchanged, the ball far).
//
// Targets: SAD at most 0.75 and MSE at most 0.8 of the guided filter's; flicker at most the
// frame-by-frame engine's. The last line is the flicker ratio.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "bench/bench_support.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace {

namespace fs = std::filesystem;
namespace vs = tsy::vuro_vared_sizes;
constexpr int W = 1920, H = 1080, FRAMES = 48;

cv::Mat colour_field(cv::Vec3f a, cv::Vec3f b, double angle) {
    cv::Mat out(H, W, CV_32FC3);
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double t = std::clamp(0.5 + ((x - W / 2) * c + (y - H / 2) * s) / W, 0.0, 1.0);
            const double wave = 0.03 * std::sin(x * 0.05) * std::cos(y * 0.04);
            cv::Vec3f& v = out.at<cv::Vec3f>(y, x);
            for (int k = 0; k < 3; ++k) v[k] = std::clamp(static_cast<float>(a[k] * (1 - t) + b[k] * t + wave), 0.0f, 1.0f);
        }
    return out;
}

// The still body: an anti-aliased outline, defocused on its right half, with strands on
// its left.
cv::Mat body_alpha() {
    constexpr int K = 4;
    cv::Mat inside = cv::Mat::zeros(H * K, W * K, CV_8U);
    std::vector<cv::Point> outline;
    for (int i = 0; i < 2880; ++i) {
        const double t = i * 2 * M_PI / 2880;
        const double r = 300 + 40 * std::sin(3 * t) + 18 * std::cos(7 * t + 1);
        outline.emplace_back(static_cast<int>(K * (W / 2 + 1.3 * r * std::cos(t))),
                             static_cast<int>(K * (H / 2 + r * std::sin(t))));
    }
    cv::fillPoly(inside, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255), cv::LINE_8);
    cv::Mat a, soft;
    inside.convertTo(a, CV_32F, 1.0 / 255.0);
    cv::resize(a, a, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(17, 17));
    disc.convertTo(disc, CV_32F);
    disc /= cv::sum(disc)[0];
    cv::filter2D(a, soft, CV_32F, disc, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    soft.colRange(W / 2, W).copyTo(a.colRange(W / 2, W));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    cv::Mat strands = cv::Mat::zeros(H, W, CV_32F);
    for (int i = 0; i < 160; ++i) {
        const double t = M_PI / 2 + u(rng) * M_PI;  // the left half
        const double r = 300 + 40 * std::sin(3 * t) + 18 * std::cos(7 * t + 1) - 6;
        const cv::Point2d from(W / 2 + 1.3 * r * std::cos(t), H / 2 + r * std::sin(t));
        const double len = 25 + 50 * u(rng), bend = (u(rng) - 0.5) * 0.8;
        const cv::Point2d to(from.x + len * std::cos(t + bend) * 1.3, from.y + len * std::sin(t + bend));
        cv::line(strands, from, to, cv::Scalar(0.6 + 0.4 * u(rng)), 1, cv::LINE_AA);
    }
    return cv::max(a, strands);
}

cv::Mat ball_alpha(int frame) {
    cv::Mat a = cv::Mat::zeros(H, W, CV_32F);
    const cv::Point c(200 + frame * 32, 180);
    cv::circle(a, c, 90, cv::Scalar(1.0), cv::FILLED, cv::LINE_AA);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 3.0);
    return a;
}

struct Span {
    std::vector<cv::Mat> images, alphas, masks;
    cv::Mat still;  // pixels where the flicker is measured
};

Span make_span() {
    const cv::Mat fg = colour_field({0.15f, 0.35f, 0.85f}, {0.25f, 0.55f, 0.95f}, 0.7);
    const cv::Mat ball_fg = colour_field({0.9f, 0.8f, 0.2f}, {0.95f, 0.6f, 0.1f}, 0.2);
    const cv::Mat bg = colour_field({0.55f, 0.75f, 0.25f}, {0.85f, 0.6f, 0.3f}, -0.4);
    const cv::Mat body = body_alpha();
    Span s;
    cv::Mat near_ball = cv::Mat::zeros(H, W, CV_8U);
    std::mt19937 rng(17);
    std::normal_distribution<float> grain(0.0f, 0.012f);
    for (int f = 0; f < FRAMES; ++f) {
        const cv::Mat ball = ball_alpha(f);
        cv::Mat alpha = cv::max(body, ball);
        cv::Mat a3, b3, body3;
        cv::cvtColor(ball, b3, cv::COLOR_GRAY2BGR);
        cv::cvtColor(body, body3, cv::COLOR_GRAY2BGR);
        const cv::Mat one(H, W, CV_32FC3, cv::Scalar::all(1.0));
        cv::Mat img = fg.mul(body3) + bg.mul(one - body3);
        img = ball_fg.mul(b3) + img.mul(one - b3);
        cv::Mat noise(H, W, CV_32FC3);
        for (auto it = noise.begin<cv::Vec3f>(); it != noise.end<cv::Vec3f>(); ++it)
            *it = cv::Vec3f(grain(rng), grain(rng), grain(rng));
        img += noise;
        cv::Mat u8;
        img.convertTo(u8, CV_8UC3, 255.0);
        s.images.push_back(u8);
        s.alphas.push_back(alpha);
        s.masks.push_back(alpha > 0.5);
        cv::Mat grown;
        cv::dilate(ball > 0.001, grown, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(121, 121)));
        near_ball |= grown;
    }
    cv::Mat edge = (body > 0.001) & (body < 0.999), band;
    cv::dilate(edge, band, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(49, 49)));
    s.still = band & ~near_ball;
    return s;
}

double sad(const cv::Mat& a, const cv::Mat& gt) { return cv::norm(a, gt, cv::NORM_L1) / 1000.0; }
double mse(const cv::Mat& a, const cv::Mat& gt) {
    const double l2 = cv::norm(a, gt, cv::NORM_L2);
    return l2 * l2 / static_cast<double>(gt.total());
}

struct Figures {
    double sad = 0, mse = 0, seconds = 0, flicker = 0;
};

Figures measure(const Span& s, const std::vector<cv::Mat>& alphas, double seconds) {
    Figures f;
    for (int i = 0; i < FRAMES; ++i) {
        f.sad += sad(alphas[i], s.alphas[i]) / FRAMES;
        f.mse += mse(alphas[i], s.alphas[i]) / FRAMES;
    }
    const double n = cv::countNonZero(s.still);
    for (int i = 1; i < FRAMES; ++i) f.flicker += cv::norm(alphas[i], alphas[i - 1], cv::NORM_L1, s.still) / n / (FRAMES - 1);
    f.seconds = seconds / FRAMES;
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-26s SAD %8.2f  MSE %.6f  %6.3f s/frame  flicker %.6f\n", name, f.sad, f.mse, f.seconds, f.flicker);
    std::fflush(stdout);
}

}  // namespace

int main() {
    using namespace tsy;
    const fs::path models = fs::temp_directory_path() / ("tessaly-bench-vuro-vared-" + std::to_string(::getpid()));
    mematte::write_model_folder(models);
    vuro_vared::write_model_folder(models);
    ::setenv("TESSALY_MODELS_PATH", models.c_str(), 1);
    std::printf("making a %d-frame %dx%d span...\n", FRAMES, W, H);
    std::fflush(stdout);
    const Span span = make_span();

    // The engine over the span, windows as the host sizes them.
    const auto pipeline = vuro_vared::load_vuro_vared("cuda", {});
    const std::int64_t window = vs::window_length(FRAMES, vs::window_ceiling(false), vs::DEFAULT_OVERLAP,
                                                  pipeline->vae_decode_chunk);
    std::vector<cv::Mat> engine(FRAMES);
    std::int64_t next = 0;
    vuro_vared::PrefetchFeed feed(FRAMES, [&]() -> vuro_vared::Pulled {
        const auto i = static_cast<std::size_t>(next++);
        return {span.images[i], span.masks[i]};
    }, {}, false, false);
    const double t0 = bench::seconds_now();
    vuro_vared::run_inference(*pipeline, feed,
                              {.chunk_size = window,
                               .overlap = vs::DEFAULT_OVERLAP,
                               .mask_feedback = true,
                               .boundary_blend = true,
                               .plate_size = std::make_pair(H, W)},
                              [&](vuro_vared::Piece piece) {
                                  for (std::size_t k = 0; k < piece.alphas.size(); ++k)
                                      engine[piece.start + static_cast<std::int64_t>(k)] = vuro_vared::plate_alpha(piece, k, H, W);
                              });
    const Figures ev = measure(span, engine, bench::seconds_now() - t0);
    print("Vuro Vared cpu engine", ev);

    // MEMatte frame by frame.
    mematte::CpuProcessor proc(mematte::ProcessorOptions{.device = "cpu",
                                                         .model_variant = std::string(mematte_registry::DEFAULT_VARIANT)});
    proc.ensure_loaded();
    std::vector<cv::Mat> single(FRAMES);
    const double t1 = bench::seconds_now();
    for (int i = 0; i < FRAMES; ++i) single[i] = proc.infer_single(span.images[i], proc.trimap_for(span.masks[i]), std::nullopt);
    const Figures em = measure(span, single, bench::seconds_now() - t1);
    print("MEMatte frame by frame", em);

    // The guided filter of the hard mask.
    std::vector<cv::Mat> guided(FRAMES);
    const double t2 = bench::seconds_now();
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat hard, guide;
        span.masks[i].convertTo(hard, CV_32F, 1.0 / 255.0);
        span.images[i].convertTo(guide, CV_32FC3, 1.0 / 255.0);
        guided[i] = mematte::guided_filter(guide, hard, 8, 1e-4);
        cv::min(cv::max(guided[i], 0.0), 1.0, guided[i]);
    }
    const Figures eg = measure(span, guided, bench::seconds_now() - t2);
    print("guided filter (baseline)", eg);

    std::error_code ec;
    fs::remove_all(models, ec);
    std::printf("SAD ratio %.2f (target 0.75), MSE ratio %.2f (target 0.8) against the guided filter\n",
                ev.sad / eg.sad, ev.mse / eg.mse);
    std::printf("ratio %.2f (target 1.00): flicker against MEMatte frame by frame\n", ev.flicker / em.flicker);
    return 0;
}
