// The fill through the pipeline call, on synthetic clips with known backgrounds.
#include <cmath>
#include <stdexcept>

#include "engines/erase_cpu/tests/support.h"

namespace fill_test {

using namespace erase_test;
namespace tb = tsy::bench;

TEST(EraseFill, RevealedBackgroundComesBackAndTheRestIsUntouched) {
    struct Case {
        const char* name;
        tb::RemovalClipSpec spec;
        double min_psnr;
    };
    const Case cases[] = {
        {"static background", {.frames = 12, .object_fraction = 0.06, .object_speed = 5.0}, 34.0},
        {"panning background", {.frames = 12, .object_fraction = 0.06, .object_speed = 5.0, .pan_speed = 1.5}, 32.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tb::RemovalClip clip = tb::make_removal_clip(c.spec);
        auto pipeline = memory_pipeline();
        const std::vector<cv::Mat> out = frames_of((*pipeline)(call_for(clip, 3)).videos);
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        EXPECT_GT(tb::region_psnr(out, clip.clean, holes), c.min_psnr);
        // Outside the hole and its blend margin the input comes back bit for bit.
        const std::vector<cv::Mat> regions = regions_of(holes);
        for (std::size_t t = 0; t < out.size(); ++t) {
            cv::Mat diff = out[t] != clip.frames[t];
            cv::Mat any;
            cv::reduce(diff.reshape(1, diff.rows * diff.cols), any, 1, cv::REDUCE_MAX);
            any = any.reshape(1, diff.rows);
            EXPECT_EQ(cv::countNonZero(any & (regions[t] == 0)), 0) << "frame " << t;
        }
    }
}

TEST(EraseFill, BackgroundNoFrameShowsIsInpainted) {
    // The object never moves: nothing behind it is ever seen.
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 5, .object_fraction = 0.05});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    ec::FillReport report;
    const std::vector<cv::Mat> out = ec::fill_video(clip.frames, holes, {}, {.steps = 2}, &report);
    EXPECT_GT(report.hole_px, 0);
    EXPECT_EQ(report.inpainted_px, report.hole_px);
    EXPECT_EQ(report.carried_px, 0);
    // Inpainting takes its colours from the surroundings, never from the object.
    const std::vector<cv::Mat> with_object = clip.frames;
    EXPECT_GT(tb::region_psnr(out, clip.clean, holes), tb::region_psnr(with_object, clip.clean, holes) + 6.0);
    for (const cv::Mat& f : out) EXPECT_TRUE(cv::checkRange(f));
}

TEST(EraseFill, OneFrameAndPaddedClips) {
    for (int frames : {1, 6}) {
        SCOPED_TRACE(frames);
        const tb::RemovalClip clip = tb::make_removal_clip({.frames = frames, .object_speed = 4.0});
        torch::Tensor video = ec::temporal_padding(video_tensor(clip.frames));
        torch::Tensor mask = ec::temporal_padding(mask_tensor(clip.quads));
        auto pipeline = memory_pipeline();
        ec::PipelineCall call = call_for(clip, 1);
        call.video = video;
        call.mask_video = mask;
        const torch::Tensor out = (*pipeline)(call).videos;
        EXPECT_EQ(out.sizes(), video.sizes());
        EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
    }
}

TEST(EraseFill, TemporalPaddingReachesTheNextLengthTheVaeTakes) {
    struct Case {
        int frames;
        int padded;
    };
    for (const Case c : {Case{1, 1}, Case{2, 5}, Case{5, 5}, Case{6, 9}, Case{13, 13}}) {
        torch::Tensor clip = torch::arange(c.frames, torch::kFloat32).view({1, 1, c.frames, 1, 1});
        torch::Tensor padded = ec::temporal_padding(clip);
        ASSERT_EQ(padded.size(2), c.padded) << c.frames;
        // The real frames stay first, in order; the padding mirrors back from the end.
        for (int i = 0; i < c.frames; ++i) EXPECT_EQ(padded[0][0][i].item<float>(), i);
        if (c.padded > c.frames && c.frames > 1) {
            EXPECT_EQ(padded[0][0][c.frames].item<float>(), c.frames - 2);
        }
    }
    EXPECT_THROW(ec::temporal_padding(torch::zeros({1, 1, 0, 2, 2})), tsy::ValueError);
}

TEST(EraseFill, OneSeedOneResultAndOneCallbackPerStep) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 5, .object_speed = 6.0});
    auto pipeline = memory_pipeline();
    std::vector<int> steps_seen;
    ec::PipelineCall call = call_for(clip, 4);
    call.callback_on_step_end = [&](ec::CogVideoXFunInpaintPipeline& p, int i, double, tsy::Json record) {
        EXPECT_EQ(&p, pipeline.get());
        steps_seen.push_back(i);
        return record;
    };
    const torch::Tensor a = (*pipeline)(call).videos;
    EXPECT_EQ(steps_seen, (std::vector<int>{0, 1, 2, 3}));
    call.generator = at::detail::createCPUGenerator(7);
    const torch::Tensor b = (*pipeline)(call).videos;
    EXPECT_TRUE(torch::equal(a, b));
    call.generator = at::detail::createCPUGenerator(8);
    EXPECT_FALSE(torch::equal(a, (*pipeline)(call).videos));
}

TEST(EraseFill, AThrowingCallbackEndsTheCall) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 3, .object_speed = 6.0});
    auto pipeline = memory_pipeline();
    int calls = 0;
    ec::PipelineCall call = call_for(clip, 5);
    call.callback_on_step_end = [&](ec::CogVideoXFunInpaintPipeline&, int i, double, tsy::Json record) {
        ++calls;
        if (i == 1) throw std::runtime_error("event channel closed");
        return record;
    };
    EXPECT_THROW((*pipeline)(call), std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(EraseFill, LatentsMustFitTheLatentGridAndOnlyDither) {
    const tb::RemovalClip clip = tb::make_removal_clip({.width = 96, .height = 64, .frames = 5, .object_speed = 6.0});
    auto pipeline = memory_pipeline();
    ec::PipelineCall call = call_for(clip, 1);
    call.latents = torch::zeros({1, 2, 16, 8, 12});
    const torch::Tensor flat = (*pipeline)(call).videos;
    call.latents = torch::randn({1, 2, 16, 8, 12});
    const torch::Tensor dithered = (*pipeline)(call).videos;
    EXPECT_LE((flat - dithered).abs().max().item<float>(), 1.0f / 255.0f);
    call.latents = torch::zeros({1, 3, 16, 8, 12});
    EXPECT_THROW((*pipeline)(call), tsy::ValueError);
}

TEST(EraseFill, CallsThatDoNotFitTheVideoAreRefused) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 2});
    auto pipeline = memory_pipeline();
    ec::PipelineCall call = call_for(clip, 1);
    call.height = 32;
    EXPECT_THROW((*pipeline)(call), tsy::ValueError);
    call = call_for(clip, 1);
    call.mask_video = call.mask_video.narrow(2, 0, 1);
    EXPECT_THROW((*pipeline)(call), tsy::ValueError);
}

}  // namespace fill_test
