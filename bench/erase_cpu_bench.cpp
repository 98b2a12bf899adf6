// The cpu removal engine's fill against inpainting alone, on synthetic clips whose clean
// background is known: static and panning backgrounds, objects of 5 and 30 % of the
// frame, at 672x384 and 1920x1080. Per scenario: the PSNR of the filled region for both,
// the largest change outside the hole and its blend margin, and milliseconds per frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "backend/base/mattes/void_mask_utils.h"
#include "bench/synthetic_removal.h"
#include "engines/erase_cpu/fill.h"

namespace {

namespace ec = tsy::erase_cpu;
namespace tb = tsy::bench;

// The refinement steps each fill runs; a real run takes its count from the request.
constexpr int STEPS = 8;

struct Scenario {
    const char* background;
    double fraction;
    int width;
    int height;
    int frames;
    double pan;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const std::vector<Scenario> scenarios = {
        {"static", 0.05, 672, 384, 12, 0.0},   {"static", 0.30, 672, 384, 12, 0.0},
        {"panning", 0.05, 672, 384, 12, 3.0},  {"panning", 0.30, 672, 384, 12, 3.0},
        {"static", 0.05, 1920, 1080, 6, 0.0},  {"static", 0.30, 1920, 1080, 6, 0.0},
        {"panning", 0.05, 1920, 1080, 6, 8.0}, {"panning", 0.30, 1920, 1080, 6, 8.0},
    };
    std::printf("%-8s %7s %10s %6s %10s %11s %8s %15s %10s %11s\n", "bg", "object", "size", "frames", "engine dB",
                "inpaint dB", "gain dB", "max outside", "engine ms/f", "inpaint ms/f");
    double min_gain = INFINITY;
    double worst_outside = 0.0;
    for (const Scenario& s : scenarios) {
        const int side = static_cast<int>(std::lround(std::sqrt(s.fraction * s.width * s.height)));
        // Fast enough that every hidden pixel shows in some frame of the clip.
        const double speed = side * 1.1 / std::max(1, s.frames - 1);
        const tb::RemovalClip clip = tb::make_removal_clip({.width = s.width,
                                                            .height = s.height,
                                                            .frames = s.frames,
                                                            .object_fraction = s.fraction,
                                                            .object_speed = speed,
                                                            .pan_speed = s.pan});
        std::vector<cv::Mat> holes, regions;
        for (const cv::Mat& q : clip.quads) {
            holes.push_back(tsy::void_mask_utils::hole_from_quad(q));
            regions.push_back(ec::blend_region(holes.back(), ec::BLEND_MARGIN_PX));
        }
        auto t0 = std::chrono::steady_clock::now();
        const std::vector<cv::Mat> engine = ec::fill_video(clip.frames, holes, {}, {.steps = STEPS});
        const double engine_ms = ms_since(t0) / s.frames;
        t0 = std::chrono::steady_clock::now();
        const std::vector<cv::Mat> baseline = ec::inpaint_only(clip.frames, holes);
        const double inpaint_ms = ms_since(t0) / s.frames;

        const double engine_db = tb::region_psnr(engine, clip.clean, holes);
        const double inpaint_db = tb::region_psnr(baseline, clip.clean, holes);
        const double outside = tb::max_change_outside(engine, clip.frames, regions);
        min_gain = std::min(min_gain, engine_db - inpaint_db);
        worst_outside = std::max(worst_outside, outside);
        const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
        std::printf("%-8s %6.0f%% %10s %6d %10.2f %11.2f %8.2f %15.6g %10.1f %11.1f\n", s.background,
                    s.fraction * 100.0, size.c_str(), s.frames, engine_db, inpaint_db, engine_db - inpaint_db,
                    outside, engine_ms, inpaint_ms);
        std::fflush(stdout);
    }
    std::printf("min PSNR gain over inpainting %.2f dB (target 3.00), max change outside the hole %g (target 0)\n",
                min_gain, worst_outside);
    return 0;
}
