#pragma once
// Fixtures of the removal engine's tests: clips as tensors, a pipeline built in memory,
// and a repository on the search list for the length of a test.
#include <memory>
#include <vector>

#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include "backend/base/mattes/void_mask_utils.h"
#include "backend/base/tests/support.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"
#include "engines/erase_cpu/erase_cpu.h"
#include "engines/erase_cpu/fill.h"

namespace erase_test {

namespace ec = tsy::erase_cpu;
namespace fs = std::filesystem;

inline torch::Tensor video_tensor(const std::vector<cv::Mat>& frames) {
    const std::int64_t t = static_cast<std::int64_t>(frames.size()), h = frames[0].rows, w = frames[0].cols;
    torch::Tensor v = torch::empty({t, h, w, 3}, torch::kFloat32);
    for (std::int64_t i = 0; i < t; ++i)
        std::memcpy(v[i].data_ptr<float>(), frames[static_cast<std::size_t>(i)].ptr<float>(0),
                    static_cast<std::size_t>(h * w * 3) * sizeof(float));
    return v.permute({3, 0, 1, 2}).unsqueeze(0).contiguous();
}

inline torch::Tensor mask_tensor(const std::vector<cv::Mat>& quads) {
    const std::int64_t t = static_cast<std::int64_t>(quads.size()), h = quads[0].rows, w = quads[0].cols;
    torch::Tensor m = torch::empty({t, h, w}, torch::kFloat32);
    for (std::int64_t i = 0; i < t; ++i) {
        cv::Mat f;
        quads[static_cast<std::size_t>(i)].convertTo(f, CV_32F, 1.0 / 255.0);
        std::memcpy(m[i].data_ptr<float>(), f.ptr<float>(0), static_cast<std::size_t>(h * w) * sizeof(float));
    }
    return m.unsqueeze(0).unsqueeze(0).contiguous();
}

inline std::vector<cv::Mat> frames_of(const torch::Tensor& video) {
    std::vector<cv::Mat> out;
    for (std::int64_t t = 0; t < video.size(2); ++t) {
        torch::Tensor hwc = video[0].select(1, t).permute({1, 2, 0}).contiguous();
        out.push_back(cv::Mat(static_cast<int>(hwc.size(0)), static_cast<int>(hwc.size(1)), CV_32FC3,
                              hwc.data_ptr<float>()).clone());
    }
    return out;
}

inline std::vector<cv::Mat> holes_of(const std::vector<cv::Mat>& quads) {
    std::vector<cv::Mat> out;
    for (const cv::Mat& q : quads) out.push_back(tsy::void_mask_utils::hole_from_quad(q));
    return out;
}

inline std::vector<cv::Mat> regions_of(const std::vector<cv::Mat>& holes, int margin = ec::BLEND_MARGIN_PX) {
    std::vector<cv::Mat> out;
    for (const cv::Mat& h : holes) out.push_back(ec::blend_region(h, margin));
    return out;
}

inline std::shared_ptr<ec::CogVideoXFunInpaintPipeline> memory_pipeline() {
    auto p = std::make_shared<ec::CogVideoXFunInpaintPipeline>();
    p->transformer = ec::CogVideoXTransformer::from_config(
        tsy::Json{{"in_channels", 16}, {"num_neighbours", 4}, {"stabilise_taps", 3}});
    p->vae = std::make_shared<ec::AutoencoderKLCogVideoX>();
    p->vae->config = tsy::Json{{"temporal_compression_ratio", 4}, {"latent_channels", 16}};
    p->encode_prompt = [](const ec::EncodePromptArgs&) { return torch::zeros({1, 4, 16}); };
    return p;
}

inline ec::PipelineCall call_for(const tsy::bench::RemovalClip& clip, int steps) {
    return ec::PipelineCall{
        .prompt = "a quiet street",
        .num_frames = static_cast<int>(clip.frames.size()),
        .height = clip.frames[0].rows,
        .width = clip.frames[0].cols,
        .generator = at::detail::createCPUGenerator(7),
        .num_inference_steps = steps,
        .video = video_tensor(clip.frames),
        .mask_video = mask_tensor(clip.quads),
    };
}

// The repository at `root` alone on the search list while it lives.
class ScopedRepository {
public:
    explicit ScopedRepository(const fs::path& root) : saved_(ec::search_path()) {
        ec::forget_modules();
        ec::set_search_path({root / "inference" / "cogvideox_fun", root / "inference", root});
    }
    ~ScopedRepository() {
        ec::forget_modules();
        ec::set_search_path(saved_);
    }

private:
    std::vector<fs::path> saved_;
};

}  // namespace erase_test
