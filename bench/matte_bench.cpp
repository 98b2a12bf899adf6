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
// Then the scenes of mask_scenes.h (a low-contrast lump over gravel, a chain-link fence, a
// furry head still before swaying trees, a veil over brick, a ball thrown across foliage),
// with masks right, grown, shrunk and jittered by a couple of pixels, at 1001x563, 1280x720
// and 3840x2160 (three frames there), and a plant swaying over a street at 960x540: every
// measure at most 1.10 times the better filter's (a still object's dtSSD and MESSDdt at
// most 1.15 times it and 0.1), at least 99.5 % of the core kept; with
// the mask right also SAD and gradient at most 1.05 times the mask's own and 90 % of the
// wires and strands kept.
//
// Then a photograph's subject (photo_composites.h: an object cut from one photograph laid
// over another, its mask smoothed and a pixel or two off) at 1002x563 and 1004x565, one
// frame each: SAD at most the better of the hard mask's and the guided filter's, and the
// core kept.
//
// Targets: every ratio at most 1.0 (the scenes' ratios are to their bounds) and at least
// 99.5 % of the core held. The last line is the worst ratio (a core or thin parts held
// short of their target count as a ratio of 2).
// TSY_MATTE_SIZES (for example "320x180,960x540") runs only those sizes of the first shots,
// TSY_MATTE_SCENE_SIZES those of the scenes (either empty: none of them), and
// TSY_MATTE_SCENE_MASKS (for example "right" or "grown,jittered") only those masks,
// TSY_MATTE_SCENES (for example "fence,lump"; the others are fur, veil, thrown and plant)
// only those scenes, TSY_MATTE_PHOTO_SIZES
// those of the photograph's subject.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/mattes/mematte_registry.h"
#include "engines/mematte/tests/photo_composites.h"
#include "engines/vuro_vared/tests/mask_scenes.h"
#include "engines/vuro_vared/tests/matte_scenes.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace {

namespace fs = std::filesystem;
namespace ms = matte_scenes;
constexpr int FRAMES = 6;
// A 4K scene row is many times an HD one's work: three frames show its frame-to-frame
// measures as well.
constexpr int FRAMES_4K = 3;
const cv::Size PLANT_SIZE(960, 540);
constexpr double CORE_TARGET = 0.995;
constexpr double THIN_TARGET = 0.90;

std::vector<cv::Size> sizes(const char* variable, std::vector<cv::Size> fallback) {
    std::vector<cv::Size> out;
    const char* raw = std::getenv(variable);
    if (!raw) return fallback;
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
    for (const cv::Size size : sizes("TSY_MATTE_SIZES", {{320, 180}, {960, 540}, {1920, 1080}}))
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
    namespace sc = mask_scenes;
    bool thin_short = false;
    const char* masks = std::getenv("TSY_MATTE_SCENE_MASKS");
    const char* scenes = std::getenv("TSY_MATTE_SCENES");
    for (const cv::Size size : sizes("TSY_MATTE_SCENE_SIZES", {{960, 540}, {1001, 563}, {1280, 720}, {3840, 2160}}))
        for (const sc::Scene scene : sc::SCENES) {
            const std::string named = "," + std::string(sc::scene_name(scene)) + ",";
            if (scenes && ("," + std::string(scenes) + ",").find(named) == std::string::npos) continue;
            // The plant over a street is matted at the size it was found short at, and only it there.
            if ((scene == sc::Scene::PLANT) != (size == PLANT_SIZE)) continue;
            for (const sc::MaskKind kind : sc::MASK_KINDS) {
                if (masks && ("," + std::string(masks) + ",").find("," + std::string(sc::mask_name(kind)) + ",") ==
                                 std::string::npos)
                    continue;
                const ms::Shot shot = sc::make_shot(scene, kind, size, size.height > 1080 ? FRAMES_4K : FRAMES);
                for (const char* engine : {"MEMatte", "Vuro Vared"}) {
                    const std::vector<cv::Mat> alphas = std::string(engine) == "MEMatte"
                                                            ? ms::mematte_mattes(mematte_engine, shot)
                                                            : ms::vuro_vared_mattes(*pipeline, shot);
                    const ms::Row row = ms::compare(shot, alphas);
                    ms::print(engine, shot, row);
                    const double thin = sc::thin_kept(shot, alphas);
                    std::printf("    thin parts kept at 0.5: %.4f\n", thin);
                    int measure = 0;
                    double ratio = sc::to_the_filters(shot, row, &measure);
                    std::string what = std::string("to the filters, ") + ms::MEASURE_NAMES[measure];
                    std::printf("    to %.2fx the better filter's: %.3f (%s)\n", sc::OVER_THE_FILTERS, ratio,
                                ms::MEASURE_NAMES[measure]);
                    if (kind == sc::MaskKind::RIGHT) {
                        const double mask = sc::to_the_mask(row);
                        std::printf("    to 1.05x the mask's SAD and gradient: %.3f\n", mask);
                        if (mask > ratio) what = "to the mask";
                        ratio = std::max(ratio, mask);
                        // A mask cut short of the strands cannot hand them on.
                        thin_short = thin_short || thin < THIN_TARGET;
                    }
                    summary.push_back({std::string(engine) + " " + shot.name + " (" + what + ", core held " +
                                           std::to_string(row.core).substr(0, 6) +
                                           (shot.thin.empty() ? std::string() : ", thin kept " + std::to_string(thin).substr(0, 6)) +
                                           ")",
                                       ratio});
                    worst = std::max(worst, ratio);
                    core_short = core_short || row.core < CORE_TARGET;
                }
            }
        }
    namespace pc = photo_composites;
    for (const cv::Size size : sizes("TSY_MATTE_PHOTO_SIZES", {{1002, 563}, {1004, 565}}))
        for (const pc::Composite& c : pc::make(size)) {
            ms::Shot shot;
            shot.name = c.name;
            shot.size = size;
            shot.images = {c.image};
            shot.truths = {c.truth};
            shot.hards = {c.hard};
            const double bound = std::min(pc::score(pc::hard_alpha(c), c).sad, pc::score(pc::guided_alpha(c), c).sad);
            for (const char* engine : {"MEMatte", "Vuro Vared"}) {
                const std::vector<cv::Mat> alphas = std::string(engine) == "MEMatte"
                                                        ? ms::mematte_mattes(mematte_engine, shot)
                                                        : ms::vuro_vared_mattes(*pipeline, shot);
                const pc::Scores got = pc::score(alphas.at(0), c);
                const double ratio = got.sad / bound;
                std::printf("%-11s %-45s core held %.4f  SAD %.3f against %.3f: %.3f\n", engine, c.name.c_str(),
                            got.core_held, got.sad, bound, ratio);
                summary.push_back({std::string(engine) + " " + c.name + " (SAD, core held " +
                                       std::to_string(got.core_held).substr(0, 6) + ")",
                                   ratio});
                worst = std::max(worst, ratio);
                core_short = core_short || got.core_held < CORE_TARGET;
            }
        }
    std::error_code ec;
    fs::remove_all(models, ec);
    std::printf("worst ratio to the better baseline per engine and shot:\n");
    for (const Worst& w : summary) std::printf("    %-60s %.3f\n", w.what.c_str(), w.ratio);
    std::printf("core held at or above %.3f everywhere: %s\n", CORE_TARGET, core_short ? "no" : "yes");
    std::printf("thin parts kept at or above %.2f everywhere: %s\n", THIN_TARGET, thin_short ? "no" : "yes");
    std::printf("ratio %.3f (target 1.0)\n", core_short || thin_short ? std::max(worst, 2.0) : worst);
    return 0;
}
