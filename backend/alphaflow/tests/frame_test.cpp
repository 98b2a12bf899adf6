// The library's frame: its constants, logger and base folder, and the mixin's defaults.
#include <gtest/gtest.h>

#include <functional>

#include "backend/alphaflow/mixin.h"
#include "backend/promptbench/session.h"

namespace frame_test {

namespace af = tsy::alphaflow;

TEST(AlphaflowFrame, ConstantsLoggerAndBaseFolder) {
    EXPECT_EQ(af::detail::MAX_DISK_NUMBER, 1000000000);
    // Arrays compare element by element, so the order of the keys is pinned as well as their
    // names.
    EXPECT_EQ(af::detail::VURO_VARED_RANGE_HASH_KEYS,
              (std::array<std::string_view, 3>{"num_frames", "first_input", "last_input"}));
    EXPECT_EQ(af::logger().name(), "backend.alphaflow");
    // Looking for a `backend` folder inside the base ties this check to a real source tree on
    // disk; the streamed path shows which folder was tried.
    EXPECT_TRUE(std::filesystem::is_directory(af::BASE_DIR() / "backend")) << af::BASE_DIR();
    EXPECT_EQ(af::MATTE_MODES, (std::vector<std::string>{"continue", "regenerate"}));
}

// Engine defaults are compared with the registries' constants, not with copied numbers, so a
// registry change passes here as long as the options follow it.
TEST(MattingPipelinesMixin, RunDefaultsComeFromTheEngineRegistries) {
    const af::MematteRunOptions mematte;
    EXPECT_EQ(mematte.model_variant, tsy::mematte_registry::DEFAULT_VARIANT);
    EXPECT_EQ(mematte.trimap_erode_px, tsy::mematte_registry::DEFAULT_ERODE_PX);
    EXPECT_EQ(mematte.trimap_dilate_px, tsy::mematte_registry::DEFAULT_DILATE_PX);
    EXPECT_EQ(mematte.max_internal_size, 0);
    EXPECT_TRUE(mematte.mask_preprocess.is_null());
    EXPECT_EQ(mematte.matte_mode, "continue");
    const af::PerObjectMematteRunOptions per_object;
    EXPECT_EQ(per_object.model_variant, tsy::mematte_registry::DEFAULT_VARIANT);
    // Unset is different from a list: with no selection, a run goes through all the session's
    // layers.
    EXPECT_FALSE(per_object.selected_layer_ids);
    EXPECT_EQ(per_object.temporal_smoothing, 0);
    const af::VuroVaredRunOptions vuro;
    EXPECT_EQ(vuro.overlap, tsy::vuro_vared_sizes::DEFAULT_OVERLAP);
    EXPECT_EQ(vuro.matte_mode, "continue");
    EXPECT_EQ(vuro.r_erode, 0);
    EXPECT_EQ(vuro.r_dilate, 0);
    EXPECT_FALSE(vuro.lower_to_fit);
    EXPECT_FALSE(vuro.memory_preflight);
}

class Service : public af::MattingPipelinesMixin {};

TEST(MattingPipelinesMixin, ARunThatFailsLeavesNoSessionOpen) {
    Service service;
    // Nothing is held before the first run, so this is the state a finished or cancelled run has
    // to return to.
    EXPECT_FALSE(service._flow_ahead);
    tsy::shotmemo::ClipEntry clip;
    // Both per-object runs are built: a clip without input fails on each, and the
    // session is left all the same.
    const std::function<void()> calls[] = {
        [&] { service.run_per_object_mematte(clip, nullptr); },
        [&] { service.run_per_object_vuro_vared(clip, nullptr); },
    };
    for (const auto& call : calls) {
        // Another exception type fails this check too, yet the depth below is still read.
        EXPECT_THROW(call(), tsy::RuzevuzidError);
        // Both calls share one service, so a session the first left open would read 1 here, before
        // the second starts.
        EXPECT_EQ(service.inference_depth(), 0);
    }
}

}  // namespace frame_test
