// Both cpu matting engines at their defaults on the matte benchmark's shots at 320x180
// (a photograph's object with strands and a 0.3-0.7 veil over a real clip of people
// walking, still and moving with motion blur), from a segmenter's jittering hard masks:
// the opaque core is held, and every measure of the alpha and video matting benchmarks is
// no worse than the better of a blur and a guided filter of the same hard masks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "backend/base/tests/support.h"
#include "engines/vuro_vared/tests/matte_scenes.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace matte_shots_test {

namespace ms = matte_scenes;
namespace mm = tsy::mematte;
namespace vv = tsy::vuro_vared;

TEST(MatteShots, BothEnginesHoldTheCoreAndBeatTheBlurAndTheGuidedFilter) {
    if (!ms::sources_present()) GTEST_SKIP() << "opencv-doc's example pictures are not installed";
    tsy::testing::TempDir models{"matte-shots"};
    mm::write_model_folder(models.path());
    vv::write_model_folder(models.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", models.path().string()}};
    mm::CpuProcessor mematte(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    mematte.ensure_loaded();
    const auto pipeline = vv::load_vuro_vared("cpu", {}, models.path());
    for (const bool moving : {false, true}) {
        const ms::Shot shot = ms::make_shot({320, 180}, moving, 6);
        for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
            const std::vector<cv::Mat> alphas =
                engine == "MEMatte" ? ms::mematte_mattes(mematte, shot) : ms::vuro_vared_mattes(*pipeline, shot);
            ASSERT_EQ(alphas.size(), shot.images.size());
            const ms::Row row = ms::compare(shot, alphas);
            ms::print(engine.c_str(), shot, row);
            EXPECT_GE(row.core, 0.995) << engine << " " << shot.name;
            for (int m = 0; m < ms::MEASURES; ++m)
                EXPECT_LE(row.ratio[m], 1.0) << engine << " " << shot.name << " " << ms::MEASURE_NAMES[m];
        }
    }
}

// The benchmark's hardest shot for both engines, and its worst figures: at 1920x1080 the
// object's motion blur is 18 px wide, many times the matting Laplacian's window, and a solve
// at the plate's own size follows the fur's streaks and the veil's texture there (Vuro
// Vared's gradient error was above the blur's), while a clear background held from one
// reach out of the mask cuts off the blurred edge's faint outer tail (MEMatte's). Three
// frames of the moving shot, which show that as well as six.
TEST(MatteShots, BothEnginesHoldTheCoreAndBeatBothFiltersOnAnHdMovingShot) {
    if (!ms::sources_present()) GTEST_SKIP() << "opencv-doc's example pictures are not installed";
    tsy::testing::TempDir models{"matte-shots-hd"};
    mm::write_model_folder(models.path());
    vv::write_model_folder(models.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", models.path().string()}};
    mm::CpuProcessor mematte(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    mematte.ensure_loaded();
    const auto pipeline = vv::load_vuro_vared("cpu", {}, models.path());
    const ms::Shot shot = ms::make_shot({1920, 1080}, true, 3);
    for (const std::string engine : {"MEMatte", "Vuro Vared"}) {
        const std::vector<cv::Mat> alphas =
            engine == "MEMatte" ? ms::mematte_mattes(mematte, shot) : ms::vuro_vared_mattes(*pipeline, shot);
        ASSERT_EQ(alphas.size(), shot.images.size());
        const ms::Row row = ms::compare(shot, alphas);
        ms::print(engine.c_str(), shot, row);
        EXPECT_GE(row.core, 0.995) << engine;
        for (int m = 0; m < ms::MEASURES; ++m) EXPECT_LE(row.ratio[m], 1.0) << engine << " " << ms::MEASURE_NAMES[m];
    }
}

}  // namespace matte_shots_test
