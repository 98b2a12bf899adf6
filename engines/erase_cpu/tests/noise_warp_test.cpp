// The cpu engine's warped-noise package: the flow network and its weights file, the
// scatter-add, the frame utilities, the bounds on a clip's length, and the warp itself on
// still and panning clips.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <torch/csrc/jit/serialization/pickle.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/tests/support.h"
#include "engines/erase_cpu/noise_warp.h"
#include "engines/erase_cpu/predict.h"

namespace noise_warp_test {

namespace fs = std::filesystem;
namespace nw = tsy::erase_cpu::noise_warp;
namespace ec = tsy::erase_cpu;

// A textured 8-bit RGB frame, shifted right by `dx` pixels.
cv::Mat textured(int width, int height, int dx) {
    cv::Mat f(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int u = x - dx;
            const double v = 127 + 60 * std::sin(u * 0.35) * std::cos(y * 0.27) + 40 * std::sin((u + 2 * y) * 0.11);
            const auto c = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
            f.at<cv::Vec3b>(y, x) = cv::Vec3b(c, static_cast<unsigned char>(255 - c), static_cast<unsigned char>(c / 2));
        }
    return f;
}

std::shared_ptr<nw::RaftOpticalFlow> loaded_model() {
    auto model = std::make_shared<nw::RaftOpticalFlow>();
    model->version = "large";
    model->model = nw::raft_large({.progress = false});
    model->model->load_state_dict(nw::raft_large_default_state());
    return model;
}

// The package's flow-model slot and built models, put back after a test.
class PackageScope {
public:
    PackageScope() : saved_(nw::raft_module().RaftOpticalFlow.get()) { nw::package_module().models.clear(); }
    ~PackageScope() {
        nw::raft_module().RaftOpticalFlow = saved_;
        nw::package_module().models.clear();
    }
    // A class whose constructor answers `model`, counting its constructions.
    void use(std::shared_ptr<nw::RaftOpticalFlow> model) {
        nw::raft_module().RaftOpticalFlow = std::make_shared<const nw::FlowModelClass>(nw::FlowModelClass{
            .name = "Test", .base = saved_, .construct = [this, model](std::optional<torch::Device>, const std::string&) {
                ++constructions;
                return model;
            }});
    }
    int constructions = 0;

private:
    nw::FlowModelClassPtr saved_;
};

TEST(FlowNetwork, LoadsOnlyAStateThatFillsItExactly) {
    const nw::StateDict full = nw::raft_large_default_state();
    nw::StateDict missing = full;
    missing.erase("dis.patch_size");
    nw::StateDict extra = full;
    extra.emplace("dis.extra", torch::tensor(1.0f));
    nw::StateDict shaped = full;
    shaped["dis.patch_stride"] = torch::ones({2});
    const std::pair<nw::StateDict, std::string> cases[] = {
        {missing, "Missing key(s) in state_dict: \"dis.patch_size\"."},
        {extra, "Unexpected key(s) in state_dict: \"dis.extra\"."},
        {shaped, "size mismatch for dis.patch_stride: copying a param with shape [2]"},
    };
    for (const auto& [state, fragment] : cases) {
        auto net = nw::raft_large({.progress = false});
        try {
            net->load_state_dict(state);
            ADD_FAILURE() << fragment;
        } catch (const ec::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Error(s) in loading state_dict for RAFT:"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
        EXPECT_FALSE(net->loaded());
        EXPECT_THROW(net->flow(cv::Mat(32, 32, CV_8UC1, cv::Scalar(0)), cv::Mat(32, 32, CV_8UC1, cv::Scalar(0))),
                     ec::RuntimeError);
    }
    EXPECT_THROW(nw::raft_large({.weights = "C_T_SKHT_V2"}), ec::RuntimeError);
    EXPECT_THROW(nw::own_raft_optical_flow_class()->construct(std::nullopt, "large"), ec::RuntimeError);
}

TEST(FlowNetwork, FollowsAShiftOnSmallAndLargeFrames) {
    const auto model = loaded_model();
    for (const cv::Size size : {cv::Size(24, 16), cv::Size(160, 96)}) {
        const cv::Mat flow = model->compute(textured(size.width, size.height, 0), textured(size.width, size.height, 2));
        ASSERT_EQ(flow.size(), size);
        ASSERT_EQ(flow.type(), CV_32FC2);
        const cv::Rect inner(4, 4, size.width - 8, size.height - 8);
        const cv::Scalar mean = cv::mean(flow(inner));
        EXPECT_NEAR(mean[0], 2.0, 0.5) << size;
        EXPECT_NEAR(mean[1], 0.0, 0.5) << size;
    }
}

TEST(FlowNetwork, WeightsFileRoundTripAndRefusals) {
    tsy::testing::TempDir tmp;
    const fs::path file = tmp.path() / "w" / "raft.pth";
    nw::save_state_dict(nw::raft_large_default_state(), file);
    const nw::StateDict back = nw::load_weights_only(file);
    ASSERT_EQ(back.size(), nw::raft_large_tensor_names().size());
    EXPECT_EQ(back.at("dis.patch_size").item<float>(), 8.0f);
    // A list of tensors, and a dictionary with a non-tensor entry.
    const std::vector<char> list = torch::jit::pickle_save(c10::IValue(c10::List<torch::Tensor>({torch::ones({1})})));
    tsy::atomic_io::write_bytes(tmp.path() / "list.pth", std::string_view(list.data(), list.size()));
    c10::impl::GenericDict mixed(c10::StringType::get(), c10::AnyType::get());
    mixed.insert(c10::IValue(std::string("a")), c10::IValue(std::string("text")));
    const std::vector<char> dict = torch::jit::pickle_save(c10::IValue(mixed));
    tsy::atomic_io::write_bytes(tmp.path() / "mixed.pth", std::string_view(dict.data(), dict.size()));
    EXPECT_THROW(nw::load_weights_only(tmp.path() / "list.pth"), nw::UnpicklingError);
    EXPECT_THROW(nw::load_weights_only(tmp.path() / "mixed.pth"), nw::UnpicklingError);
    tsy::testing::write_file(tmp.path() / "junk.pth", "not an archive");
    EXPECT_ANY_THROW(nw::load_weights_only(tmp.path() / "junk.pth"));
}

TEST(ScatterAdd, MovesAddsDropsAndRefusesBooleansInDeterministicMode) {
    const torch::Tensor image = torch::arange(6, torch::kFloat32).view({1, 2, 3});
    const torch::Tensor dx = torch::tensor({{1.0f, 1.0f, 1.0f}, {-0.6f, 0.0f, 0.4f}});
    const torch::Tensor dy = torch::zeros({2, 3});
    const torch::Tensor out = nw::own_torch_scatter_add_image(image, dx, dy);
    // Row 0 moves right, its last pixel leaving the frame; in row 1 the first pixel rounds
    // to column -1 and leaves, the others round back onto their own columns.
    EXPECT_TRUE(torch::equal(out, torch::tensor({{{0.0f, 0.0f, 1.0f}, {0.0f, 4.0f, 5.0f}}}))) << out;
    const torch::Tensor collide = nw::own_torch_scatter_add_image(torch::ones({1, 1, 3}, torch::kBool),
                                                                  torch::tensor({{1.0f, 0.0f, -1.0f}}),
                                                                  torch::zeros({1, 3}));
    EXPECT_EQ(collide.scalar_type(), torch::kBool);
    EXPECT_TRUE(torch::equal(collide, torch::tensor({{{false, true, false}}})));
    const bool was = at::globalContext().deterministicAlgorithms();
    at::globalContext().setDeterministicAlgorithms(true, false);
    EXPECT_THROW(nw::own_torch_scatter_add_image(torch::ones({1, 1, 3}, torch::kBool), torch::zeros({1, 3}),
                                                 torch::zeros({1, 3})),
                 ec::RuntimeError);
    EXPECT_NO_THROW(nw::own_torch_scatter_add_image(image, dx, dy));
    at::globalContext().setDeterministicAlgorithms(was, false);
}

TEST(FrameUtilities, HoldCropAndArrays) {
    const std::vector<cv::Mat> frames = {textured(40, 20, 0), textured(40, 20, 1)};
    const auto held = nw::resize_images_to_hold(frames, 30, 30);
    ASSERT_EQ(held[0].size(), cv::Size(60, 30));  // the height decides
    const auto cut = nw::crop_images(held, 30, 30, "center");
    EXPECT_EQ(cut[0].size(), cv::Size(30, 30));
    EXPECT_EQ(cv::norm(cut[1], held[1](cv::Rect(15, 0, 30, 30)), cv::NORM_INF), 0.0);
    EXPECT_THROW(nw::crop_images(frames, 30, 30), tsy::ValueError);
    EXPECT_THROW(nw::crop_images(frames, 10, 10, "middle"), tsy::ValueError);
    const torch::Tensor arr = nw::as_numpy_array(cut);
    EXPECT_EQ(arr.sizes(), c10::IntArrayRef({2, 30, 30, 3}));
    const auto back = nw::as_frames(arr);
    EXPECT_EQ(cv::norm(back[1], cut[1], cv::NORM_INF), 0.0);
    EXPECT_THROW(nw::as_numpy_array({frames[0], cut[0]}), tsy::ValueError);
}

TEST(TemporalPadding, BoundsTheLengthAlongTheAxis) {
    const torch::Tensor t = torch::arange(4).view({4, 1});
    struct Case {
        std::int64_t min, max;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {4, 4, {0, 1, 2, 3}},
        {2, 2, {0, 1}},
        {7, 7, {0, 1, 2, 3, 2, 1, 0}},
        {9, 9, {0, 1, 2, 3, 2, 1, 0, 1, 2}},
        {1, 10, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        const torch::Tensor out = ec::temporal_padding(t, ec::TemporalPaddingOptions{.min_length = c.min, .max_length = c.max, .dim = 0});
        EXPECT_TRUE(torch::equal(out.flatten(), torch::tensor(c.expected))) << c.min << " " << out.flatten();
    }
    const torch::Tensor one = ec::temporal_padding(torch::ones({1, 2}), ec::TemporalPaddingOptions{.min_length = 3, .max_length = 3, .dim = 0});
    EXPECT_EQ(one.size(0), 3);
    EXPECT_THROW(ec::temporal_padding(t, ec::TemporalPaddingOptions{.min_length = 5, .max_length = 4, .dim = 0}), tsy::ValueError);
}

// Clips of `frames` frames at width x height, panning right by `pan` pixels a frame.
torch::Tensor clip(int frames, int width, int height, int pan) {
    std::vector<cv::Mat> f;
    for (int t = 0; t < frames; ++t) f.push_back(textured(width, height, t * pan));
    return nw::as_numpy_array(f);
}

TEST(NoiseWarp, StillClipKeepsItsNoisePanningClipCarriesIt) {
    PackageScope scope;
    scope.use(loaded_model());
    std::vector<std::int64_t> loop_items;
    const auto saved_bar = nw::package_module().progress_bar.get();
    nw::package_module().progress_bar = nw::ProgressBarClass([&](const std::vector<std::int64_t>& items) {
        loop_items = items;
        return saved_bar(items);
    });
    torch::manual_seed(3);
    const nw::NoiseFromVideoResult still = nw::get_noise_from_video(clip(4, 128, 64, 0), {.noise_channels = 4});
    nw::package_module().progress_bar = saved_bar;
    // 128x64 -> flow at 64x32 -> x8 / 32: 16x8 cells.
    ASSERT_EQ(still.numpy_noises.sizes(), c10::IntArrayRef({4, 8, 16, 4}));
    EXPECT_EQ(still.numpy_noises.scalar_type(), torch::kFloat16);
    EXPECT_EQ(loop_items, (std::vector<std::int64_t>{0, 1, 2}));
    const torch::Tensor s = still.numpy_noises.to(torch::kFloat32);
    EXPECT_LT((s[3] - s[0]).abs().max().item<float>(), 1e-2f);
    EXPECT_NEAR(s.std().item<float>(), 1.0f, 0.2f);

    torch::manual_seed(3);
    // 8 pixels a frame at 256 wide: one answered cell (256 * 0.5 * 8 / 32 = 32 cells).
    const torch::Tensor moving = nw::get_noise_from_video(clip(3, 256, 64, 8), {.noise_channels = 2})
                                     .numpy_noises.to(torch::kFloat32);
    const torch::Tensor carried = moving[1].narrow(1, 4, 24);
    const torch::Tensor source = moving[0].narrow(1, 3, 24);
    const torch::Tensor unrelated = moving[0].narrow(1, 4, 24);
    const double near = (carried - source).abs().mean().item<double>();
    const double far = (carried - unrelated).abs().mean().item<double>();
    EXPECT_LT(near, 0.5 * far) << near << " vs " << far;
    EXPECT_EQ(scope.constructions, 1);  // one model per class, reused by the second warp
}

TEST(NoiseWarp, RefusesWhatItDoesNotOffer) {
    PackageScope scope;
    scope.use(loaded_model());
    EXPECT_THROW(nw::get_noise_from_video(clip(2, 64, 32, 0), {.save_files = true}), tsy::NotImplementedError);
    EXPECT_THROW(nw::get_noise_from_video(torch::zeros({2, 8, 8, 3}), {}), tsy::ValueError);
}

}  // namespace noise_warp_test
