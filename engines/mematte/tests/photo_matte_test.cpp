// The MEMatte cpu engine on composites of real photographs with a known alpha, at three
// plate sizes: the soft matte keeps the opaque core and the clear background the hard mask
// makes certain, and comes nearer the truth than the hard mask and its guided filter.
#include <gtest/gtest.h>

#include <cstdio>

#include "backend/base/tests/support.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/mematte/tests/photo_composites.h"

namespace photo_matte_test {

namespace mm = tsy::mematte;
namespace pc = photo_composites;
using tsy::Json;

struct Case {
    cv::Size size;
    double shift;
};

// The widths a job leaves to the engine (the defaults the pipeline sends), and widths of a
// job's own.
TEST(PhotoComposites, TheMatteHoldsTheCoreAndBeatsTheHardMask) {
    if (!pc::photographs_present()) GTEST_SKIP() << "opencv-doc's example photographs are not installed";
    tsy::testing::TempDir tmp{"mematte-photos"};
    mm::write_model_folder(tmp.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor engine(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    engine.configure(Json(20), Json(20), std::nullopt);
    engine.ensure_loaded();
    for (const Case& k : {Case{pc::SIZES[0], 0.0}, Case{pc::SIZES[0], 0.6}, Case{pc::SIZES[1], 0.3},
                          Case{pc::SIZES[2], 0.5}}) {
        auto composites = pc::make(k.size, k.shift);
        // One photograph pair is enough at the largest size.
        if (k.size == pc::SIZES[2]) composites.resize(1);
        for (const pc::Composite& c : composites) {
            const cv::Mat alpha = engine.run_object({c.image}, {c.hard}, "photo", std::nullopt).at(0);
            const pc::Scores got = pc::score(alpha, c), hard = pc::score(pc::hard_alpha(c), c),
                             guided = pc::score(pc::guided_alpha(c), c);
            std::printf("%-44s core %.4f clear %.4f  SAD matte %.2f hard %.2f guided %.2f\n", c.name.c_str(),
                        got.core_held, got.clear_held, got.sad, hard.sad, guided.sad);
            EXPECT_GE(got.core_held, 0.995) << c.name;
            EXPECT_GE(got.clear_held, 0.995) << c.name;
            EXPECT_LE(got.sad, std::min(hard.sad, guided.sad)) << c.name;
        }
    }
    // Widths of the job's own keep their meaning: the band they make is solved free, the
    // matte exactly the one of that trimap.
    const pc::Composite c = pc::make(pc::SIZES[0]).front();
    engine.configure(Json(12), Json(9), std::nullopt);
    const cv::Mat own = engine.run_object({c.image}, {c.hard}, "photo", std::nullopt).at(0);
    EXPECT_EQ(cv::norm(own, engine.infer_single(c.image, engine.trimap_for(c.hard), std::nullopt), cv::NORM_INF), 0.0);
}

}  // namespace photo_matte_test
