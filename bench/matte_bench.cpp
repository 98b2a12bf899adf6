// The cpu MEMatte and Vuro Vared engines at their defaults, from a segmenter's hard masks,
// on shots with a known soft alpha made from real pictures (matte_scenes.h: a photograph's
// object with soft edges, strands and a 0.3-0.7 veil over a real clip of people walking,
// still and moving with motion blur) at 320x180, 960x540 and 1920x1080, six frames each.
//
// Per engine and shot: the share of the opaque core held at 0.9 or above, and SAD, MSE,
// gradient, connectivity, dtSSD and MESSDdt of the engine, of a Gaussian blur of the hard
// mask (sigma 1 px per 320 px of width), of its guided filter (radius 4, eps 1e-3, the
// frame as guide) and of the hard mask itself, with the engine's ratio to the better of
// the blur and the guided filter.
//
// Targets: every ratio at most 1.0 and at least 99.5 % of the core held. The last line is
// the worst ratio (a core held short of its target counts as a ratio of 2). TSY_MATTE_SIZES
// (for example "320x180,960x540") runs only those sizes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/mattes/mematte_registry.h"
#include "engines/vuro_vared/tests/matte_scenes.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace {

namespace fs = std::filesystem;
namespace ms = matte_scenes;
constexpr int FRAMES = 6;
constexpr double CORE_TARGET = 0.995;

std::vector<cv::Size> sizes() {
    std::vector<cv::Size> out;
    const char* raw = std::getenv("TSY_MATTE_SIZES");
    if (!raw || !*raw) return {{320, 180}, {960, 540}, {1920, 1080}};
    std::stringstream in(raw);
    std::string item;
    while (std::getline(in, item, ',')) {
        int w = 0, h = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &w, &h) == 2 && w >= 64 && h >= 64) out.emplace_back(w, h);
    }
    return out;
}

}  // namespace

int main() {
    using namespace tsy;
    if (!ms::sources_present()) {
        std::printf("the opencv-doc example pictures (%s%s, %s) are not installed\n", ms::EXAMPLES, ms::OBJECT_PHOTO,
                    ms::FOOTAGE);
        return 1;
    }
    const fs::path models = fs::temp_directory_path() / ("tessaly-bench-matte-" + std::to_string(::getpid()));
    mematte::write_model_folder(models);
    vuro_vared::write_model_folder(models);
    ::setenv("TESSALY_MODELS_PATH", models.c_str(), 1);
    mematte::CpuProcessor mematte_engine(mematte::ProcessorOptions{
        .device = "cpu", .model_variant = std::string(mematte_registry::DEFAULT_VARIANT)});
    mematte_engine.ensure_loaded();
    const auto pipeline = vuro_vared::load_vuro_vared("cpu", {}, models);

    struct Worst {
        std::string what;
        double ratio = 0;
    };
    std::vector<Worst> summary;
    double worst = 0;
    bool core_short = false;
    for (const cv::Size size : sizes())
        for (const bool moving : {false, true}) {
            const ms::Shot shot = ms::make_shot(size, moving, FRAMES);
            for (const char* engine : {"MEMatte", "Vuro Vared"}) {
                const std::vector<cv::Mat> alphas = std::string(engine) == "MEMatte"
                                                        ? ms::mematte_mattes(mematte_engine, shot)
                                                        : ms::vuro_vared_mattes(*pipeline, shot);
                const ms::Row row = ms::compare(shot, alphas);
                ms::print(engine, shot, row);
                summary.push_back({std::string(engine) + " " + shot.name + " (" + ms::MEASURE_NAMES[row.worst_measure] +
                                       ", core held " + std::to_string(row.core).substr(0, 6) + ")",
                                   row.worst});
                worst = std::max(worst, row.worst);
                core_short = core_short || row.core < CORE_TARGET;
            }
        }
    std::error_code ec;
    fs::remove_all(models, ec);
    std::printf("worst ratio to the better baseline per engine and shot:\n");
    for (const Worst& w : summary) std::printf("    %-60s %.3f\n", w.what.c_str(), w.ratio);
    std::printf("core held at or above %.3f everywhere: %s\n", CORE_TARGET, core_short ? "no" : "yes");
    std::printf("ratio %.3f (target 1.0)\n", core_short ? std::max(worst, 2.0) : worst);
    return 0;
}
