// The Pass 1 handler in process: what the run entry finds staged, and what the request
// leaves in the resident configuration.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/base/core/atomic_io.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/predict.h"

namespace predict_handler_test {

using namespace erasehost_test;

class PredictHandler : public ModelFolderTest {
protected:
    PredictHandler() {
        const auto clip = tsy::bench::make_removal_clip({.width = 32, .height = 16, .frames = 4});
        torch::Tensor video = torch::empty({4, 16, 32, 3});
        for (int t = 0; t < 4; ++t)
            std::memcpy(video[t].data_ptr<float>(), clip.frames[t].ptr<float>(0), 16 * 32 * 3 * sizeof(float));
        fs::create_directories(tmp.path() / "jobs" / "shot 010");
        const torch::Tensor v = video.permute({3, 0, 1, 2}).unsqueeze(0);
        ec::own_save_videos_grid(v, plate().string(), 12);
        torch::Tensor m = torch::ones({1, 1, 4, 16, 32});
        m.narrow(3, 4, 6).narrow(4, 10, 8).zero_();
        ec::own_save_videos_grid(m, quad().string(), 12);
        ::chmod(plate().c_str(), 0640);
        const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
        ::utimensat(AT_FDCWD, plate().c_str(), times, 0);
    }
    ~PredictHandler() override {
        ec::predict_script_module().save_videos_grid = ec::SaveVideosGridFn(&ec::own_save_videos_grid);
    }
    fs::path plate() const { return tmp.path() / "jobs" / "shot 010" / "plate.mp4"; }
    fs::path quad() const { return tmp.path() / "jobs" / "shot 010" / "quad.mp4"; }
};

TEST_F(PredictHandler, TheRunFindsItsStagedSequenceAndTheRequestIsLeftAsItWas) {
    auto s = server();
    struct Seen {
        std::string prompt_bytes;
        struct stat plate {};
        std::vector<std::string> files;
    } seen;
    ec::predict_script_module().save_videos_grid =
        ec::SaveVideosGridFn([&](const torch::Tensor& videos, const std::string& path, int fps) {
            const fs::path seq = fs::path(s->_config->data["data_rootdir"].get<std::string>()) / "shot_010";
            seen.prompt_bytes = tsy::atomic_io::read_bytes(seq / "prompt.json");
            ::stat((seq / "input_video.mp4").c_str(), &seen.plate);
            for (const auto& e : fs::directory_iterator(seq)) seen.files.push_back(e.path().filename().string());
            std::sort(seen.files.begin(), seen.files.end());
            ec::own_save_videos_grid(videos, path, fps);
        });
    const Json params = {{"video_path", plate().string()}, {"mask_path", quad().string()},
                         {"prompt", "caf\u00e9 \"street\""}, {"output_dir", (tmp.path() / "out").string()},
                         {"num_inference_steps", 1}, {"sample_size", "16x32"}, {"seed", 9}};
    const Json kept = params;
    s->handle_predict("r1", params);
    EXPECT_EQ(params, kept);
    EXPECT_EQ(seen.prompt_bytes, R"({"bg": "caf\u00e9 \"street\""})");
    EXPECT_EQ(seen.files, (std::vector<std::string>{"input_video.mp4", "prompt.json", "quadmask_0.mp4"}));
    EXPECT_EQ(seen.plate.st_mode & 07777, 0640u);
    EXPECT_EQ(seen.plate.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(seen.plate.st_mtim.tv_nsec, 7);
    // What the request set stays in the resident configuration.
    const ec::Config& cfg = *s->_config;
    EXPECT_EQ(cfg.video_model["guidance_scale"], 1.0);
    EXPECT_EQ(cfg.experiment["run_seqs"], "shot_010");
    EXPECT_EQ(cfg.experiment["save_path"], (tmp.path() / "out").string());
    EXPECT_EQ(cfg.experiment["skip_if_exists"], false);
    EXPECT_FALSE(fs::exists(cfg.data["data_rootdir"].get<std::string>()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["data"]["outputs"],
              Json::array({(tmp.path() / "out" / "shot_010-fg=-1-0001.mp4").string()}));

    // A reused pipeline keeps the earlier seed and takes the request's guidance.
    Json again = params;
    again.erase("seed");
    again["guidance_scale"] = 4.5;
    s->handle_predict("r2", again);
    EXPECT_EQ(s->_config->system["seed"], 9);
    EXPECT_EQ(s->_config->video_model["guidance_scale"], 4.5);
}

}  // namespace predict_handler_test
