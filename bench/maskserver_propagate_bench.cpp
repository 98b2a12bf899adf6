// The segmentation server's propagate command against the engine alone, on the synthetic
// easy clip: frames per second per object of a forward track from frame 0 through the
// server (read over its pipes by Hostlink, masks written as files and sent as messages)
// and of the engine's own stream on the same PNG frames. Publishing runs off the
// inference thread, so the ratio should stay near 1. The server's frame feed decodes ahead
// on a thread of its own while the engine alone decodes each frame when it is asked for,
// so the ratio can come out above 1.
//
// bench_maskserver_propagate [--frames N] [--width W] [--height H]
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"
#include "engines/segmentation/model_folder.h"
#include "engines/segmentation/sam3_video.h"
#include "engines/segmentation/synthetic/synthetic_clip.h"

namespace seg = tsy::segmentation;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    CLI::App app{"propagate through the segmentation server against the engine alone"};
    int frames = 40, width = 1920, height = 1080;
    app.add_option("--frames", frames)->check(CLI::Range(2, 100000));
    app.add_option("--width", width)->check(CLI::Range(16, 16384));
    app.add_option("--height", height)->check(CLI::Range(16, 16384));
    CLI11_PARSE(app, argc, argv);
    try {
        tsy::testing::TempDir dir{"tsy-bench-propagate"};
        tsy::testing::ScopedEnv env{{{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"TMPDIR", dir.path().string()}}};
        const fs::path checkpoint = seg::write_model_folder(dir.path() / "models");
        const auto clip = seg::synthetic::make_clip(seg::synthetic::Scenario::easy, cv::Size(width, height), frames);
        const fs::path plates = dir.path() / "plates";
        fs::create_directories(plates);
        for (int f = 0; f < frames; ++f) {
            cv::Mat bgr;
            cv::cvtColor(clip.frames[static_cast<size_t>(f)], bgr, cv::COLOR_RGB2BGR);
            char name[32];
            std::snprintf(name, sizeof name, "plate.%04d.png", f);
            cv::imwrite((plates / name).string(), bgr);
        }
        const fs::path seed = dir.path() / "seed.png";
        cv::imwrite(seed.string(), clip.truth[0][0] * 255);
        const double objects = static_cast<double>(clip.truth.size());

        // The engine alone on the same frames, thinning its state as a long run must.
        auto predictor = seg::build_sam3_predictor({.checkpoint_path = checkpoint});
        const std::string id =
            predictor->handle_request({{"type", "start_session"}, {"resource_path", plates.string()}}).data["session_id"];
        auto& state = *predictor->_all_inference_states.at(id).state;
        cv::Mat f0;
        clip.truth[0][0].convertTo(f0, CV_32F);
        predictor->model->add_sam2_new_mask(state, 0, 0, torch::from_blob(f0.data, {f0.rows, f0.cols}, torch::kFloat).clone());
        const auto e0 = Clock::now();
        auto stream = predictor->handle_stream_request(
            {{"type", "propagate_in_video"}, {"session_id", id}, {"propagation_direction", "forward"}, {"start_frame_index", 0}});
        int engine_frames = 0;
        while (auto r = stream->next()) {
            seg::thin_state_behind(state, r->frame_index, false);
            ++engine_frames;
        }
        const double engine_s = std::chrono::duration<double>(Clock::now() - e0).count();
        predictor.reset();

        // The server over its pipes.
        tsy::hostlink::Hostlink link({.env = "sam3env",
                                      .server_script = dir.path() / "maskserver",
                                      .repo_root = dir.path(),
                                      .startup_timeout = 60.0,
                                      .argv = std::vector<std::string>{TSY_MASKSERVER, "--checkpoint-dir",
                                                                       checkpoint.parent_path().string(), "--server"}});
        link.request("start_video_session", tsy::Json{{"input_dir", plates.string()}});
        link.request("add_prompt", tsy::Json{{"frame_index", 0}, {"obj_id", 1}, {"mask_path", seed.string()}});
        int masks = 0;
        tsy::hostlink::RequestOptions options;
        options.on_event = [&](const tsy::Json& e) {
            if (e.value("type", "") == "frame_mask") ++masks;
        };
        const auto s0 = Clock::now();
        link.request("propagate",
                     tsy::Json{{"start_frame_index", 0}, {"forward_only", true}, {"refine_cond_frames", false},
                               {"output_dir", (dir.path() / "out").string()}},
                     options);
        const double server_s = std::chrono::duration<double>(Clock::now() - s0).count();
        link.close();

        const double engine_fps = engine_frames * objects / engine_s;
        const double server_fps = masks / server_s;
        std::printf("propagate: %dx%d, %d frames, %.0f object(s)\n", width, height, frames, objects);
        std::printf("engine alone   %8.2f frames/s per object\n", engine_fps);
        std::printf("through server %8.2f frames/s per object (%d masks)\n", server_fps, masks);
        std::printf("ratio %.2f (target 0.90)\n", server_fps / engine_fps);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_maskserver_propagate: %s\n", e.what());
        return 1;
    }
    return 0;
}
