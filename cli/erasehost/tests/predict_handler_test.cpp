// The Pass 1 handler in process: what the run entry finds staged, and what the request
// leaves in the resident configuration.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backend/base/core/atomic_io.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"
#include "cli/erasehost/tests/support.h"
#include "cli/erasehost/work_events.h"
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
        bool linked = false;
        std::vector<std::string> files;
    } seen;
    ec::predict_script_module().save_videos_grid =
        ec::SaveVideosGridFn([&](const torch::Tensor& videos, const std::string& path, int fps) {
            const fs::path seq = fs::path(s->_config->data["data_rootdir"].get<std::string>()) / "shot_010";
            seen.prompt_bytes = tsy::atomic_io::read_bytes(seq / "prompt.json");
            ::stat((seq / "input_video.mp4").c_str(), &seen.plate);
            seen.linked = fs::is_symlink(seq / "input_video.mp4");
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
    // The staged movie is the plate read in place, not a second copy of it in the
    // temporary folder: it keeps the plate's times and modes because it is the plate.
    struct stat own {};
    ASSERT_EQ(::stat(plate().c_str(), &own), 0);
    EXPECT_TRUE(seen.linked);
    EXPECT_EQ(seen.plate.st_ino, own.st_ino);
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

// The run's own progress: the fill's work goes out as work events of the request between
// the stage that opens the run and the one that closes it, rising to the whole, and the
// only progress event stays the one that announces the run.
TEST_F(PredictHandler, TheRunSendsItsWorkBetweenItsOpeningAndClosingStages) {
    auto s = server();
    const Json params = {{"video_path", plate().string()}, {"mask_path", quad().string()}, {"prompt", "street"},
                         {"output_dir", (tmp.path() / "out").string()}, {"num_inference_steps", 3},
                         {"sample_size", "16x32"}, {"seed", 9}};
    s->handle_predict("r1", params);
    auto stage_at = [&](const std::string& text) {
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].value("type", "") == "stage" && events[i].value("message", "") == text) return i;
        ADD_FAILURE() << "no stage " << text;
        return std::size_t{0};
    };
    const std::size_t opened = stage_at("Encoding latent (VAE)"), closed = stage_at("Saving output");
    std::vector<Json> work, progress;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json& e = events[i];
        if (e.value("type", "") == "progress") progress.push_back(e);
        if (e.value("type", "") != "work") continue;
        work.push_back(e);
        EXPECT_GT(i, opened);
        EXPECT_LT(i, closed);
        EXPECT_EQ(tsy::testing::keys_of(e), (std::vector<std::string>{"id", "type", "current", "total"}));
        EXPECT_EQ(e["id"], "r1");
    }
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["message"], "Starting predict: shot_010");
    // Four frames (five with the padding) read and handed on, and the work between.
    ASSERT_GE(work.size(), 10u);
    std::int64_t before = 0;
    for (const Json& e : work) {
        EXPECT_GT(e["current"].get<std::int64_t>(), before);
        EXPECT_EQ(e["total"], work.front()["total"]);
        before = e["current"].get<std::int64_t>();
    }
    EXPECT_EQ(work.back()["current"], work.back()["total"]);
    // The listener belongs to the request alone.
    EXPECT_FALSE(s->_pipeline->on_work);
}

// However long the clip, a pass sends a bounded number of work events: one each time a
// share of the work is done, and the last; a second call of the pass starts afresh. The
// listener found before is put back afterwards.
TEST(WorkEvents, APassSendsABoundedNumberOfThemAndItsEnd) {
    ec::CogVideoXFunInpaintPipeline pipeline;
    int earlier = 0;
    pipeline.on_work = [&](long long, long long) { ++earlier; };
    std::vector<Json> sent;
    eh::ModuleState& m = eh::module_state();
    const auto saved = m.emit;
    m.emit = [&](const Json& e) { sent.push_back(e); };
    {
        const eh::detail::WorkEvents events(pipeline, "r7");
        for (const long long total : {7LL, 100000LL}) {
            sent.clear();
            for (long long done = 1; done <= total; ++done) pipeline.on_work(done, total);
            SCOPED_TRACE(total);
            ASSERT_FALSE(sent.empty());
            EXPECT_LE(sent.size(), static_cast<std::size_t>(eh::detail::WORK_EVENTS_PER_PASS) + 1);
            if (total < eh::detail::WORK_EVENTS_PER_PASS) {
                EXPECT_EQ(sent.size(), static_cast<std::size_t>(total));
            }
            EXPECT_EQ(sent.back(), (Json{{"id", "r7"}, {"type", "work"}, {"current", total}, {"total", total}}));
            EXPECT_EQ(tsy::testing::keys_of(sent.back()), (std::vector<std::string>{"id", "type", "current", "total"}));
        }
    }
    m.emit = saved;
    pipeline.on_work(1, 2);
    EXPECT_EQ(earlier, 1);
}

}  // namespace predict_handler_test
