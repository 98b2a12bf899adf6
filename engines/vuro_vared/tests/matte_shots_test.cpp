// Both cpu matting engines at their defaults on the matte benchmark's shots at 320x180
// (a photograph's object with strands and a 0.3-0.7 veil over a real clip of people
// walking, still and moving with motion blur), from a segmenter's jittering hard masks:
// the opaque core is held, and every measure of the alpha and video matting benchmarks is
// no worse than the better of a blur and a guided filter of the same hard masks.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "backend/base/tests/support.h"
#include "engines/vuro_vared/tests/mask_scenes.h"
#include "engines/vuro_vared/tests/matte_scenes.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace matte_shots_test {

namespace ms = matte_scenes;
namespace mm = tsy::mematte;
namespace vv = tsy::vuro_vared;

// Both engines at their defaults, loaded from model folders of their own.
class MatteShots : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ms::sources_present()) GTEST_SKIP() << "opencv-doc's example pictures are not installed";
        mm::write_model_folder(models.path());
        vv::write_model_folder(models.path());
        mematte.ensure_loaded();
        pipeline = vv::load_vuro_vared("cpu", {}, models.path());
    }

    // `engine`'s mattes of `shot` (one a frame) and their row of the table, printed.
    std::vector<cv::Mat> matted(const std::string& engine, const ms::Shot& shot, ms::Row& row) {
        std::vector<cv::Mat> alphas =
            engine == "MEMatte" ? ms::mematte_mattes(mematte, shot) : ms::vuro_vared_mattes(*pipeline, shot);
        EXPECT_EQ(alphas.size(), shot.images.size()) << engine << " " << shot.name;
        if (alphas.size() != shot.images.size()) alphas.resize(shot.images.size(), cv::Mat::zeros(shot.size, CV_32F));
        row = ms::compare(shot, alphas);
        ms::print(engine.c_str(), shot, row);
        return alphas;
    }

    // Each engine's mattes of `shot`: the core held, every measure no worse than the better
    // baseline.
    void expect_both_beat_the_baselines(const ms::Shot& shot) {
        for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
            ms::Row row;
            matted(engine, shot, row);
            EXPECT_GE(row.core, 0.995) << engine << " " << shot.name;
            for (int m = 0; m < ms::MEASURES; ++m)
                EXPECT_LE(row.ratio[m], 1.0) << engine << " " << shot.name << " " << ms::MEASURE_NAMES[m];
        }
    }

    tsy::testing::TempDir models{"matte-shots"};
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", models.path().string()}};
    mm::CpuProcessor mematte{mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"}};
    std::shared_ptr<vv::Pipeline> pipeline;
};

TEST_F(MatteShots, BothEnginesHoldTheCoreAndBeatTheBlurAndTheGuidedFilter) {
    for (const bool moving : {false, true}) expect_both_beat_the_baselines(ms::make_shot({320, 180}, moving, 6));
}

// The benchmark's hardest shot for both engines, and its worst figures: at 1920x1080 the
// object's motion blur is 18 px wide, many times the matting Laplacian's window, and a solve
// at the plate's own size follows the fur's streaks and the veil's texture there (Vuro
// Vared's gradient error was above the blur's), while a clear background held from one
// reach out of the mask cuts off the blurred edge's faint outer tail (MEMatte's). Three
// frames of the moving shot, which show that as well as six.
TEST_F(MatteShots, BothEnginesHoldTheCoreAndBeatBothFiltersOnAnHdMovingShot) {
    expect_both_beat_the_baselines(ms::make_shot({1920, 1080}, true, 3));
}

// Scenes where the picture gives the solve little to go on, with the mask right (the
// truth cut at 0.5): a low-contrast lump over gravel, a fence of 1.5-2.5 px wires whose
// holes are far smaller than the band, a furry head's 1-3 px strands before swaying
// trees. Neither engine may come out worse than the mask it was given: SAD and gradient
// at most 1.05 times the mask's, the core and 90 % of the wires and strands kept. Three
// frames each, at the sizes these were found at.
TEST_F(MatteShots, NeitherEngineFallsBelowARightHardMask) {
    namespace sc = mask_scenes;
    struct Case {
        sc::Scene scene;
        cv::Size size;
    };
    const Case cases[] = {
        {sc::Scene::LUMP, {1280, 720}},
        {sc::Scene::FENCE, {1001, 563}},
        {sc::Scene::FUR, {1280, 720}},
    };
    for (const Case& c : cases) {
        const ms::Shot shot = sc::make_shot(c.scene, sc::MaskKind::RIGHT, c.size, 3);
        for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
            ms::Row row;
            const std::vector<cv::Mat> alphas = matted(engine, shot, row);
            EXPECT_LE(sc::to_the_mask(row), 1.0) << engine << " " << shot.name;
            EXPECT_GE(row.core, 0.995) << engine << " " << shot.name;
            EXPECT_GE(sc::thin_kept(shot, alphas), 0.90) << engine << " " << shot.name;
        }
    }
}

// A part of a 4K plate is matted as a 4K plate is: Vuro Vared first solves it at 540 of
// the plate's 2160 rows, where a fence's wires are under a pixel and the band a quarter of
// itself, and both engines judge the mask's edge by the plate's rows. The mask held as
// the matte's floor was softened over as many more pixels as the plate has rows, which
// smears wires resolved at the pixel (MEMatte's SAD 1.46 times its bound on the mask's at
// 3840x2160). The fence at 1001x563, its mask right, laid in the corner of a 3840x2160
// plate and matted in a window round it: the core and 90 % of the wires kept, SAD and
// gradient at most 1.05 times the mask's.
TEST_F(MatteShots, APartOfA4kPlateKeepsItsCoreAndWiresAsAWholeHdPlateDoes) {
    namespace sc = mask_scenes;
    ms::Shot shot = sc::make_shot(sc::Scene::FENCE, sc::MaskKind::RIGHT, {1001, 563}, 3);
    constexpr int ROWS = 2160, COLS = 3840;
    const tsy::crop_window::CropWindow window{0, 0, shot.size.width - 1, shot.size.height - 1};
    const cv::Rect part(0, 0, shot.size.width, shot.size.height);
    std::vector<cv::Mat> plates, plate_masks;
    vv::WindowMap windows;
    for (std::size_t f = 0; f < shot.images.size(); ++f) {
        plates.push_back(window.paste(shot.images[f], ROWS, COLS));
        plate_masks.push_back(window.paste(shot.hards[f], ROWS, COLS));
        windows.emplace(static_cast<std::int64_t>(f), window);
    }
    std::vector<cv::Mat> by_mematte = mematte.run_object(shot.images, shot.hards, "fence", std::make_pair(ROWS, COLS));
    std::vector<cv::Mat> by_vuro_vared;
    std::size_t pulled = 0;
    vv::PrefetchFeed feed(
        static_cast<std::int64_t>(plates.size()),
        [&]() -> vv::Pulled {
            const std::size_t f = pulled++;
            return {plates[f], plate_masks[f]};
        },
        {}, false, false);
    vv::run_inference(*pipeline, feed,
                      {.chunk_size = static_cast<std::int64_t>(plates.size()),
                       .overlap = 0,
                       .crop_windows = windows,
                       .plate_size = std::make_pair(ROWS, COLS)},
                      [&](vv::Piece piece) {
                          for (std::size_t i = 0; i < piece.alphas.size(); ++i)
                              by_vuro_vared.push_back(vv::plate_alpha(piece, i, ROWS, COLS)(part).clone());
                      });
    for (const auto& [engine, alphas] : {std::pair{"MEMatte", by_mematte}, std::pair{"Vuro Vared", by_vuro_vared}}) {
        ASSERT_EQ(alphas.size(), shot.images.size()) << engine;
        const ms::Row row = ms::compare(shot, alphas);
        ms::print(engine, shot, row);
        EXPECT_LE(sc::to_the_mask(row), 1.0) << engine << " " << shot.name << " in a 4K plate";
        EXPECT_GE(row.core, 0.995) << engine << " " << shot.name << " in a 4K plate";
        EXPECT_GE(sc::thin_kept(shot, alphas), 0.90) << engine << " " << shot.name << " in a 4K plate";
    }
}

// A still object's matte does not change from frame to frame beyond what the filters of
// the same masks do: dtSSD and MESSDdt at most 1.15 times the better filter's and 0.1 where
// the mask is the same in every frame (nothing at all for the blur), 1.10 times it where
// the mask wanders. The furry head before swaying trees: the carry toward the frame before,
// weighted by how much the picture changed, let the matte go wherever the trees moved
// behind a soft edge (dtSSD 0.49 against the bound's 0.1). With its mask grown over the
// strands, their gaps closed into a rim as deep as most of the band, and the object was
// judged by its pixels there, which show the trees moving (dtSSD 0.77). The fence before a still
// building, its mask jittering: each frame was solved from its own mask and the matte
// wandered with it, though nothing in the picture moved (MESSDdt 2.5 and 4.0 times the
// bound). The furry head with its mask jittering whole: the mask changed all along its
// edge and the trees moved behind the strands, so nothing held the matte, which followed
// the mask (dtSSD 3.4 times the bound).
struct StillCase {
    const char* name;
    mask_scenes::Scene scene;
    mask_scenes::MaskKind kind;
    int frames;
};

void PrintTo(const StillCase& c, std::ostream* os) { *os << c.name; }

// The wandering mask's frames are held as their mean, which steadies over the frames: as
// many as the benchmark's row.
const StillCase kStillOverMovingFootage[] = {
    {"FurRight", mask_scenes::Scene::FUR, mask_scenes::MaskKind::RIGHT, 3},
    {"FurGrown", mask_scenes::Scene::FUR, mask_scenes::MaskKind::GROWN, 3},
    {"FenceJittered", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::JITTERED, 6},
    {"FurJittered", mask_scenes::Scene::FUR, mask_scenes::MaskKind::JITTERED, 6},
};

// Each case is a test of its own, so that each has the binary's whole bound however loaded
// the machine is.
class AStillObjectsMatte : public MatteShots, public ::testing::WithParamInterface<StillCase> {};

TEST_P(AStillObjectsMatte, HoldsStillOverMovingFootage) {
    namespace sc = mask_scenes;
    const StillCase& c = GetParam();
    const ms::Shot shot = sc::make_shot(c.scene, c.kind, {1001, 563}, c.frames);
    ASSERT_EQ(shot.still, c.kind != sc::MaskKind::JITTERED) << shot.name;
    for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
        ms::Row row;
        matted(engine, shot, row);
        for (const int m : {ms::DTSSD, ms::MESSDDT}) {
            const double better = std::min(row.blur[m], row.guided[m]);
            EXPECT_LE(row.engine[m], shot.still ? 1.15 * better + 0.1 : sc::OVER_THE_FILTERS * better)
                << engine << " " << shot.name << " " << ms::MEASURE_NAMES[m];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, AStillObjectsMatte, ::testing::ValuesIn(kStillOverMovingFootage),
                         [](const ::testing::TestParamInfo<StillCase>& info) { return std::string(info.param.name); });

// Scenes the first shots are not made of, with masks right and a couple of pixels off: a
// veil of 0.15-0.85 over brick (whose mask's cut at 0.5 draws stripes), a fence and a
// furry head with their masks shrunk off the wires and strands, the furry head with its
// mask right, the fence with its mask grown over the wires' background, a ball thrown at 3 % of
// the width a frame with its mask jittering and right, a low-contrast lump over gravel with
// its mask right and shrunk, a plant swaying over a street with its mask right, grown and jittering. Every measure at most 1.10 times the
// better filter's (a still object's dtSSD and MESSDdt 1.15 times it and 0.1), the core
// kept; with the mask right, SAD and gradient at most 1.05 times the mask's too.
// Each scene is a test of its own, so that each has the binary's whole bound however
// loaded the machine is, and the scenes run side by side.
struct SceneCase {
    const char* name;
    mask_scenes::Scene scene;
    mask_scenes::MaskKind kind;
    cv::Size size;
    // A row whose frame-to-frame measures show only over more frames runs them.
    int frames = 3;
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

const SceneCase kScenesOfOtherKinds[] = {
    {"VeilRight", mask_scenes::Scene::VEIL, mask_scenes::MaskKind::RIGHT, {1280, 720}},
    {"VeilJittered", mask_scenes::Scene::VEIL, mask_scenes::MaskKind::JITTERED, {1001, 563}},
    {"FenceShrunk", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::SHRUNK, {1001, 563}},
    {"FurShrunk", mask_scenes::Scene::FUR, mask_scenes::MaskKind::SHRUNK, {1001, 563}},
    {"ThrownJittered", mask_scenes::Scene::THROWN, mask_scenes::MaskKind::JITTERED, {1001, 563}},
    // Soil beside gravel of its tones: their means differ by less than their pebbles, and a
    // solve trusted on that difference wandered (MSE 1.75 times the bound).
    {"LumpRight", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::RIGHT, {1001, 563}},
    {"LumpShrunk", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::SHRUNK, {1001, 563}},
    // The same soil at 720 rows, and with its mask grown: there the floor is no sharper than
    // the guided filter itself, and the solve let in a tenth of the way along the faint
    // edge took the matte past the bound (MSE 1.04-1.07 times it at 720 rows, 1.003 grown).
    {"LumpRight720", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::RIGHT, {1280, 720}},
    {"LumpGrown", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::GROWN, {1001, 563}},
    {"PlantRight", mask_scenes::Scene::PLANT, mask_scenes::MaskKind::RIGHT, {960, 540}},
    // A mask grown 2 px over the fence's wires and into its holes: the floor held the grown
    // band where its colour is the building's (gradient 1.68 times the bound).
    {"FenceGrown", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::GROWN, {1001, 563}},
    // Strands a pixel or two wide, their mask right: the floor kept the mask's cut of them
    // at half coverage, and the solve took the strands' roots near the head as a thick
    // part's edge (gradient 1.25 times the bound).
    {"FurRight", mask_scenes::Scene::FUR, mask_scenes::MaskKind::RIGHT, {1001, 563}},
    // A mask jittering by as much as the fence's wires are wide: where it slid off a wire,
    // the floor held the matte on the building beside it and off the wire, though the
    // solve had found the wire (MSE 1.05 times the bound).
    {"FenceJittered", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::JITTERED, {1001, 563}},
    {"FenceJittered720", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::JITTERED, {1280, 720}},
    // The same two on a 4K plate, their masks right: the hold's reach grows with the plate
    // and the band did not, so MEMatte's solve was held nowhere outside the mask, and a
    // faint matte spread from the head's edge over leaves of its colours and from the
    // lump's over gravel of its tones (MSE 1.30 and SAD 1.03 times the bound).
    {"FurRight4k", mask_scenes::Scene::FUR, mask_scenes::MaskKind::RIGHT, {3840, 2160}},
    {"LumpRight4k", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::RIGHT, {3840, 2160}},
    // The furry head's mask grown over its strands on a 4K plate: the still object was
    // judged by its pixels the band's 20 px inside both masks, which lay in the rim the
    // grown mask closes between strands three times as long as at 720 rows, and the matte
    // went with the trees moving through it (dtSSD 2.5 times the bound).
    {"FurGrown4k", mask_scenes::Scene::FUR, mask_scenes::MaskKind::GROWN, {3840, 2160}},
    // A ball thrown across foliage, its mask right: each frame's solve of its motion-blurred
    // edge was speckled by the leaves behind it, differently in every frame (MESSDdt 1.6
    // times the bound).
    {"ThrownRight", mask_scenes::Scene::THROWN, mask_scenes::MaskKind::RIGHT, {1001, 563}},
    {"ThrownRight720", mask_scenes::Scene::THROWN, mask_scenes::MaskKind::RIGHT, {1280, 720}},
    // The plant's mask grown 2 px over its stems: the stems' own edge pixels inside the grown
    // band were held at full, a pixel too wide each side and differently as they swayed
    // (MESSDdt 1.16 times the bound over six frames).
    {"PlantGrown", mask_scenes::Scene::PLANT, mask_scenes::MaskKind::GROWN, {960, 540}, 6},
    // The plant's mask jittering as it sways: a leaf the mask before lay a few pixels off
    // was matted low there, and the pull toward that matte where the picture held still
    // took the core the mask now holds below 0.9 (core held 0.993).
    {"PlantJittered", mask_scenes::Scene::PLANT, mask_scenes::MaskKind::JITTERED, {960, 540}},
    // The lump's mask grown on a 4K plate: its softening over 12 px, where the colours do not
    // explain the mask's edge, took the pebbles' pixel-sharp edges into the floor (gradient
    // 1.24 times the bound). One frame: the gradient is a frame's own.
    {"LumpGrown4k", mask_scenes::Scene::LUMP, mask_scenes::MaskKind::GROWN, {3840, 2160}, 1},
    // The furry head's mask shrunk on a 4K plate: Vuro Vared's solve at the full size let the
    // dark fur 6-12 px inside the mask fall below 0.9, where its solve at the working size
    // had been held again (core held 0.9947). One frame: the head holds still.
    {"FurShrunk4k", mask_scenes::Scene::FUR, mask_scenes::MaskKind::SHRUNK, {3840, 2160}, 1},
    // The fence's mask jittering on a 4K plate: its posts' pixels 6-15 px inside this frame's
    // mask, matted opaque by this frame's solve, were held at the mean of the frames before,
    // whose masks put them at their edge and whose floors there were half covered (core held
    // 0.9885).
    {"FenceJittered4k", mask_scenes::Scene::FENCE, mask_scenes::MaskKind::JITTERED, {3840, 2160}},
    // The thrown ball on a 4K plate, its mask right: its motion blur spreads its edge over
    // about 120 px, and the solve's 20 px band cut it to a step (MSE 1.32 and 1.28 times
    // the bound).
    {"ThrownRight4k", mask_scenes::Scene::THROWN, mask_scenes::MaskKind::RIGHT, {3840, 2160}},
};

class MatteShotsOfOtherKinds : public MatteShots, public ::testing::WithParamInterface<SceneCase> {};

// Scenes the first shots are not made of, with masks right and a couple of pixels off: a
// veil of 0.15-0.85 over brick (whose mask's cut at 0.5 draws stripes), a fence and a
// furry head with their masks shrunk off the wires and strands, the furry head with its
// mask right, the fence with its mask grown over the wires' background, a ball thrown at 3 % of
// the width a frame with its mask jittering and right, a low-contrast lump over gravel with
// its mask right and shrunk, a plant swaying over a street with its mask right, grown and jittering. Every measure at most 1.10 times the
// better filter's (a still object's dtSSD and MESSDdt 1.15 times it and 0.1), the core
// kept; with the mask right, SAD and gradient at most 1.05 times the mask's too.
TEST_P(MatteShotsOfOtherKinds, EachEngineStaysWithinTheFiltersBounds) {
    namespace sc = mask_scenes;
    const SceneCase& c = GetParam();
    const ms::Shot shot = sc::make_shot(c.scene, c.kind, c.size, c.frames);
    for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
        ms::Row row;
        matted(engine, shot, row);
        int measure = 0;
        EXPECT_LE(sc::to_the_filters(shot, row, &measure), 1.0)
            << engine << " " << shot.name << " " << ms::MEASURE_NAMES[measure];
        if (c.kind == sc::MaskKind::RIGHT) {
            EXPECT_LE(sc::to_the_mask(row), 1.0) << engine << " " << shot.name;
        }
        EXPECT_GE(row.core, 0.995) << engine << " " << shot.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, MatteShotsOfOtherKinds, ::testing::ValuesIn(kScenesOfOtherKinds),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return std::string(info.param.name); });

}  // namespace matte_shots_test
