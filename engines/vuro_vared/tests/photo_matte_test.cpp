// The Vuro Vared cpu engine on composites of real photographs with a known alpha, an object
// moving over another photograph, at three plate sizes: from a hard mask each frame's soft
// matte keeps the opaque core and the clear background the mask makes certain, and comes
// nearer the truth than the hard mask and its guided filter.
#include <gtest/gtest.h>

#include <cstdio>

#include "backend/base/tests/support.h"
#include "engines/mematte/tests/photo_composites.h"
#include "engines/vuro_vared/inference.h"

namespace vuro_vared_photo_test {

namespace vv = tsy::vuro_vared;
namespace pc = photo_composites;

TEST(PhotoComposites, EachFramesMatteHoldsTheCoreAndBeatsTheHardMask) {
    if (!pc::photographs_present()) GTEST_SKIP() << "opencv-doc's example photographs are not installed";
    tsy::testing::TempDir models{"vuro-vared-photos"};
    vv::write_model_folder(models.path());
    const auto pipeline = vv::load_vuro_vared("cpu", {}, models.path());
    for (const cv::Size size : pc::SIZES) {
        // Two frames of each pair, the object moving; a single frame of one pair at the
        // largest size.
        const bool largest = size == pc::SIZES[2];
        std::vector<std::vector<pc::Composite>> frames = {pc::make(size, 0.2)};
        if (!largest) frames.push_back(pc::make(size, 0.25));
        const std::size_t pairs = largest ? 1 : frames[0].size();
        for (std::size_t k = 0; k < pairs; ++k) {
            const std::int64_t total = static_cast<std::int64_t>(frames.size());
            std::int64_t pulled = 0;
            vv::PrefetchFeed feed(
                total,
                [&]() -> vv::Pulled {
                    const pc::Composite& c = frames[static_cast<std::size_t>(pulled++)][k];
                    return {c.image, c.hard};
                },
                {}, false, false);
            std::vector<cv::Mat> alphas;
            vv::run_inference(*pipeline, feed, {.chunk_size = total, .overlap = 0, .plate_size = std::make_pair(size.height, size.width)},
                              [&](vv::Piece piece) {
                                  for (std::size_t i = 0; i < piece.alphas.size(); ++i)
                                      alphas.push_back(vv::plate_alpha(piece, i, size.height, size.width));
                              });
            ASSERT_EQ(alphas.size(), frames.size());
            for (std::size_t f = 0; f < frames.size(); ++f) {
                const pc::Composite& c = frames[f][k];
                const pc::Scores got = pc::score(alphas[f], c), hard = pc::score(pc::hard_alpha(c), c),
                                 guided = pc::score(pc::guided_alpha(c), c);
                std::printf("%-44s frame %zu core %.4f clear %.4f  SAD matte %.2f hard %.2f guided %.2f\n",
                            c.name.c_str(), f, got.core_held, got.clear_held, got.sad, hard.sad, guided.sad);
                EXPECT_GE(got.core_held, 0.995) << c.name;
                EXPECT_GE(got.clear_held, 0.995) << c.name;
                EXPECT_LE(got.sad, std::min(hard.sad, guided.sad)) << c.name;
            }
        }
    }
}

}  // namespace vuro_vared_photo_test
