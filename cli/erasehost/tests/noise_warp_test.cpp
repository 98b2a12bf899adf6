// Pass 2's warped noise in process: the flow-model class from the weights file, the fit
// of a stored noise to the latent grid, the warp's events, its cache hit and its clean-up
// after a failure, and the Pass 2 request's name and parameter rules.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cli/erasehost/noise_warp.h"
#include "cli/erasehost/npy.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/noise_warp.h"
#include "engines/erase_cpu/predict.h"

namespace noise_warp_server_test {

using namespace erasehost_test;
namespace nw = tsy::erase_cpu::noise_warp;

// Writes `t` (float32 or float16) as a noise file.
fs::path write_noise(const fs::path& file, const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous();
    eh::npy::Array a{.descr = c.scalar_type() == torch::kHalf ? "<f2" : "<f4",
                     .shape = std::vector<std::int64_t>(c.sizes().begin(), c.sizes().end()),
                     .data = std::string(static_cast<const char*>(c.data_ptr()), static_cast<std::size_t>(c.nbytes()))};
    eh::npy::write(file, a);
    return file;
}

TEST(NoiseFit, FramePicksEndExactlyAtTheLastFrame) {
    struct Case {
        std::int64_t n, t;
        std::vector<std::int64_t> picked;
    };
    const Case cases[] = {
        {49, 13, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48}},
        {72, 18, {0, 4, 8, 12, 16, 20, 25, 29, 33, 37, 41, 45, 50, 54, 58, 62, 66, 71}},
        {10, 13, {0, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9}},
        {1, 4, {0, 0, 0, 0}},
        {30, 1, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(eh::detail::frame_pick(c.n, c.t), c.picked) << c.n << " -> " << c.t;
}

TEST(NoiseFit, AxisOrdersTypesAndResizing) {
    tsy::testing::TempDir tmp;
    torch::manual_seed(1);
    const torch::Tensor thwc = torch::randn({3, 4, 6, 16});
    const std::vector<std::int64_t> grid{3, 4, 6, 16};
    const torch::Tensor direct =
        eh::_load_and_resize_warped_noise(write_noise(tmp.path() / "a.npy", thwc), grid, torch::kCPU, torch::kFloat32);
    ASSERT_EQ(direct.sizes(), c10::IntArrayRef({1, 3, 16, 4, 6}));
    EXPECT_TRUE(torch::equal(direct[0], thwc.permute({0, 3, 1, 2})));
    // Frames x channels x height x width gives the same.
    write_noise(tmp.path() / "b.npy", thwc.permute({0, 3, 1, 2}));
    const torch::Tensor tchw = eh::_load_and_resize_warped_noise(tmp.path() / "b.npy", grid, torch::kCPU, torch::kFloat32);
    EXPECT_TRUE(torch::equal(tchw, direct));
    // Half floats come back in the asked type, widened before the resize.
    const torch::Tensor half = eh::_load_and_resize_warped_noise(write_noise(tmp.path() / "h.npy", thwc.to(torch::kHalf)),
                                                                 {3, 8, 12, 16}, torch::kCPU, torch::kBFloat16);
    EXPECT_EQ(half.scalar_type(), torch::kBFloat16);
    EXPECT_EQ(half.sizes(), c10::IntArrayRef({1, 3, 16, 8, 12}));
    // Only the frames differ: picked, every plane as it was.
    const torch::Tensor picked =
        eh::_load_and_resize_warped_noise(tmp.path() / "a.npy", {2, 4, 6, 16}, torch::kCPU, torch::kFloat32);
    EXPECT_TRUE(torch::equal(picked[0][1], thwc[2].permute({2, 0, 1})));
    // Another channel count is kept, and the array read in its own order.
    const torch::Tensor four = eh::_load_and_resize_warped_noise(write_noise(tmp.path() / "c.npy", torch::randn({3, 4, 6, 4})),
                                                                 grid, torch::kCPU, torch::kFloat32);
    EXPECT_EQ(four.sizes(), c10::IntArrayRef({1, 3, 4, 4, 6}));
    // Refusals: a grid of three sizes, an array of three axes, an object array.
    EXPECT_THROW(eh::_load_and_resize_warped_noise(tmp.path() / "a.npy", {3, 4, 6}, torch::kCPU, torch::kFloat32),
                 tsy::ValueError);
    EXPECT_THROW(eh::_load_and_resize_warped_noise(write_noise(tmp.path() / "d.npy", torch::randn({3, 4, 6})), grid,
                                                   torch::kCPU, torch::kFloat32),
                 tsy::ValueError);
    tsy::testing::write_file(tmp.path() / "o.npy",
                             std::string("\x93NUMPY\x01\x00\x3a\x00", 10) +
                                 "{'descr': '|O', 'fortran_order': False, 'shape': (1,), }\n");
    EXPECT_THROW(eh::_load_and_resize_warped_noise(tmp.path() / "o.npy", grid, torch::kCPU, torch::kFloat32),
                 tsy::ValueError);
}

TEST(FlowModelClass, OneClassPerWeightsFileAndItsRefusals) {
    tsy::testing::TempDir tmp;
    const fs::path weights = tmp.path() / "raft.pth";
    nw::save_state_dict(nw::raft_large_default_state(), weights);
    const nw::FlowModelClassPtr base = nw::own_raft_optical_flow_class();
    const nw::FlowModelClassPtr cls = eh::_raft_from(base, weights);
    EXPECT_EQ(eh::_raft_from(base, weights), cls);
    EXPECT_EQ(cls->base, base);
    const auto made = cls->construct(std::nullopt, "large");
    EXPECT_EQ(made->version, "large");
    EXPECT_TRUE(made->model->loaded());
    EXPECT_FALSE(made->model->is_training());
    try {
        cls->construct(std::nullopt, "small");
        ADD_FAILURE();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "only RAFT-large is installed, asked 'small'");
    }
    // Gone after a warp: the class stays; only a new construction reads the file.
    fs::remove(weights);
    EXPECT_EQ(eh::_raft_from(base, weights), cls);
    EXPECT_ANY_THROW(cls->construct(std::nullopt, "large"));
    // A missing file or a folder is refused every time, until it is there.
    const fs::path later = tmp.path() / "later.pth";
    for (const fs::path& p : {later, tmp.path()}) {
        try {
            eh::_raft_from(base, p);
            ADD_FAILURE() << p;
        } catch (const tsy::erase_cpu::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "RAFT-large weights not found at " + p.string());
        }
    }
    nw::StateDict extra = nw::raft_large_default_state();
    extra.emplace("dis.unknown", torch::tensor(1.0f));
    nw::save_state_dict(extra, later);
    EXPECT_THROW(eh::_raft_from(base, later)->construct(std::nullopt, "large"), tsy::erase_cpu::RuntimeError);
}

TEST(Pass2Request, VideoNamesAndParameterCopy) {
    struct Case {
        Json params;
        const char* movie;
        const char* name;
    };
    const Case cases[] = {
        {Json{{"video_name", "a/b"}}, "/x/shot_12/p.mp4", "a_b"},
        {Json{{"video_name", "."}}, "/x/shot_12/p.mp4", "_"},
        {Json{{"video_name", ".."}}, "/x/shot_12/p.mp4", "__"},
        {Json{{"video_name", ""}}, "/x/shot_12/p.mp4", "shot_12"},
        {Json{{"video_name", nullptr}}, "/x/shot_12/p.mp4", "shot_12"},
        {Json::object(), "/p.mp4", "clip"},
        {Json{{"video_name", "take 2.v1"}}, "/p.mp4", "take 2.v1"},
    };
    for (const Case& c : cases) EXPECT_EQ(eh::detail::pass2_video_name(c.params, c.movie), c.name) << c.params;
    const Json request = {{"pass", "pass1"}, {"seed", 3}};
    const Json copy = eh::detail::pass2_params(request);
    EXPECT_EQ(copy["pass"], "pass2");
    EXPECT_EQ(copy["guidance_scale"], 6.0);
    EXPECT_EQ(request, Json({{"pass", "pass1"}, {"seed", 3}}));
    EXPECT_EQ(eh::detail::pass2_params({{"guidance_scale", 3.5}})["guidance_scale"], 3.5);
}

// The warp on a loaded server over the cpu engines' model folder.
class NoiseWarp : public ModelFolderTest {
protected:
    NoiseWarp() {
        std::vector<cv::Mat> frames;
        for (int t = 0; t < 5; ++t) {
            cv::Mat f(32, 48, CV_8UC3);
            cv::randu(f, 0, 255);
            frames.push_back(f);
        }
        const torch::Tensor v = nw::as_numpy_array(frames).permute({3, 0, 1, 2}).unsqueeze(0).to(torch::kFloat32) / 255.0;
        fs::create_directories(movie().parent_path());
        ec::own_save_videos_grid(v, movie().string(), 12);
        s = server();
        s->_ensure_pipeline({{"pass", "pass2"}, {"sample_size", "32x48"}});
        events.clear();
    }
    fs::path movie() const { return tmp.path() / "shot" / "pass1.mp4"; }
    std::size_t progress_events() const {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Json& e) {
            return e["type"] == "progress";
        }));
    }
    std::unique_ptr<eh::VoidServer> s;
};

TEST_F(NoiseWarp, EventsThenTheFileThenACacheHitThatOnlyTouchesTheFolder) {
    const fs::path out = tmp.path() / "deep" / "er" / "noise";
    // What a save cut short by a crash leaves: a partial file under a temporary name, which
    // never counts as a finished warp.
    const fs::path partial = out / ".noises.npy.tmp-4711-1.npy";
    tsy::testing::write_file(partial, "\x93NUMPY");
    const fs::path file = s->_generate_warped_noise(movie(), out, "r1", 7, 32, 48);
    EXPECT_EQ(file, out / "noises.npy");
    ASSERT_EQ(events.size(), 2u + 6u);
    EXPECT_EQ(events[0], Json({{"id", "r1"}, {"type", "stage"}, {"message", "Noise warp: loading Pass 1 frames"}}));
    EXPECT_EQ(events[1]["message"], "Noise warp: running optical-flow RAFT");
    EXPECT_EQ(events[2], Json({{"id", "r1"}, {"type", "progress"}, {"current", 1}, {"total", 6},
                               {"message", "Noise warp: RAFT flow 1/6"}}));
    EXPECT_EQ(events.back()["message"], "Noise warp: RAFT flow 6/6");
    const eh::npy::Array saved = eh::npy::read(file);
    EXPECT_EQ(saved.shape, (std::vector<std::int64_t>{7, 4, 6, 16}));
    fs::remove(partial);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"noises.npy"});  // the save's own temporary name is gone
    // The package has its own names back.
    EXPECT_EQ(nw::raft_module().RaftOpticalFlow.get(), nw::own_raft_optical_flow_class());

    events.clear();
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, out.c_str(), old, 0);
    CapturedStderr err;
    EXPECT_EQ(s->_generate_warped_noise(movie(), out, "r2", 7, 32, 48), file);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(err.has("[void_cli] warped noise cached at " + file.string())) << err.text();
    struct stat st {};
    ::stat(out.c_str(), &st);
    EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

TEST_F(NoiseWarp, AFailureInsideRestoresTheSlotsAndTheModeAndWritesNoFile) {
    tsy::testing::ScopedEnv repeatable("TESSALY_VOID_REPEATABLE_NOISE", "1");
    auto& scatter = nw::utility_module().torch_scatter_add_image;
    const nw::ScatterAddImageFn own = scatter.get();
    int calls = 0;
    scatter = nw::ScatterAddImageFn([&](const torch::Tensor& image, const torch::Tensor& dx, const torch::Tensor& dy) {
        if (++calls == 4) throw std::runtime_error("card lost mid-warp");
        return own(image, dx, dy);
    });
    const nw::ScatterAddImageFn failing = scatter.get();
    const bool was = at::globalContext().deterministicAlgorithms();
    const fs::path out = tmp.path() / "noise";
    EXPECT_THROW(s->_generate_warped_noise(movie(), out, "r1", 5, 32, 48), std::runtime_error);
    EXPECT_EQ(calls, 4);  // the boolean scatter got through deterministic mode
    EXPECT_FALSE(fs::exists(out / "noises.npy"));
    EXPECT_EQ(at::globalContext().deterministicAlgorithms(), was);
    EXPECT_EQ(nw::raft_module().RaftOpticalFlow.get(), nw::own_raft_optical_flow_class());
    EXPECT_EQ(scatter.get().target_type(), failing.target_type());
    // The package's own bar is back: a loop through it sends nothing.
    events.clear();
    auto bar = nw::package_module().progress_bar.get()({0, 1});
    while (bar->next()) {
    }
    EXPECT_TRUE(events.empty());
    scatter = own;

    // Weights missing: refused before the package runs, with the names put back too.
    s->raft_weights = tmp.path() / "none.pth";
    EXPECT_THROW(s->_generate_warped_noise(movie(), out, "r1", 5, 32, 48), tsy::erase_cpu::RuntimeError);
    EXPECT_EQ(nw::raft_module().RaftOpticalFlow.get(), nw::own_raft_optical_flow_class());
    EXPECT_FALSE(fs::exists(out / "noises.npy"));
}

TEST_F(NoiseWarp, RepeatableNoiseGivesTheSameNoiseForTheSameSeed) {
    tsy::testing::ScopedEnv repeatable("TESSALY_VOID_REPEATABLE_NOISE", "1");
    std::string first;
    for (const char* name : {"a", "b"}) {
        eh::_seed_the_run(s->_generator, 11);
        const fs::path file = s->_generate_warped_noise(movie(), tmp.path() / name, "r", 5, 32, 48);
        const std::string data = eh::npy::read(file).data;
        if (first.empty()) first = data;
        else EXPECT_EQ(data, first);
    }
}

// The warp reads its clip a frame at a time, padding the tail by the mirror and sizing
// each frame as it comes; the noise it saves must be byte for byte the noise of the clip
// read whole, padded, sized and stacked. The movie's frames (40x64) need a resize and a
// crop to 32x48; the frame counts cut the clip, meet it, mirror part of it, and mirror
// past its start and forward again.
TEST_F(NoiseWarp, TheStreamedClipWarpsToTheBytesOfTheWholeClip) {
    const fs::path clip = tmp.path() / "long" / "pass1.mp4";
    {
        cv::Mat texture(40, 96, CV_8UC3);
        cv::randu(texture, 0, 255);
        cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
        torch::Tensor v = torch::empty({1, 3, 20, 40, 64}, torch::kFloat32);
        for (int t = 0; t < 20; ++t) {
            // A pan to the right that speeds up, so every frame pair has its own flow.
            const cv::Mat f = texture(cv::Rect(t * t / 12, 0, 64, 40)).clone();
            v[0].select(1, t).copy_(nw::as_numpy_array({f})[0].permute({2, 0, 1}).to(torch::kFloat32) / 255.0);
        }
        fs::create_directories(clip.parent_path());
        ec::own_save_videos_grid(v, clip.string(), 12);
    }
    const int channels = static_cast<int>(s->_vae->config.value("latent_channels", 0));
    const int downscale = static_cast<int>(std::lround(eh::WARP_FRAME * eh::WARP_FLOW)) *
                          static_cast<int>(s->_pipeline->vae_scale_factor_spatial);
    // The clip read whole, as the package's array functions take it.
    auto whole_clip_noise = [&](std::int64_t n) {
        const torch::Tensor padded = ec::temporal_padding(nw::as_numpy_array(nw::load_video(clip.string())),
                                                          ec::TemporalPaddingOptions{.min_length = n, .max_length = n, .dim = 0});
        const std::vector<cv::Mat> sized =
            nw::crop_images(nw::resize_images_to_hold(nw::as_frames(padded), 32, 48), 32, 48, "center");
        nw::RaftModule& flow = nw::raft_module();
        const nw::FlowModelClassPtr own = flow.RaftOpticalFlow.get();
        flow.RaftOpticalFlow = eh::_raft_from(own, raft());
        torch::manual_seed(5);
        const torch::Tensor noise = nw::get_noise_from_video(nw::as_numpy_array(sized),
                                                             nw::NoiseFromVideoOptions{.noise_channels = channels,
                                                                                       .resize_frames = eh::WARP_FRAME,
                                                                                       .resize_flow = eh::WARP_FLOW,
                                                                                       .downscale_factor = downscale})
                                        .numpy_noises;
        flow.RaftOpticalFlow = own;
        return std::string(static_cast<const char*>(noise.data_ptr()), static_cast<std::size_t>(noise.nbytes()));
    };
    for (const std::int64_t n : {13, 20, 26, 45}) {
        SCOPED_TRACE(n);
        events.clear();
        torch::manual_seed(5);
        const fs::path file = s->_generate_warped_noise(clip, tmp.path() / ("n" + std::to_string(n)), "r", n, 32, 48);
        const eh::npy::Array streamed = eh::npy::read(file);
        EXPECT_EQ(streamed.shape, (std::vector<std::int64_t>{n, 4, 6, channels}));
        EXPECT_EQ(progress_events(), static_cast<std::size_t>(n - 1));
        EXPECT_TRUE(streamed.data == whole_clip_noise(n));
    }
}

}  // namespace noise_warp_server_test
