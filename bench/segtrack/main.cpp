// tessaly-bench-segtrack [--scenario NAME|all] [--frames N] [--width W] [--height H]
//                        [--threads T]
// Makes a synthetic clip per scenario (textured objects over a textured background, with
// ground-truth masks), prompts every object on frame 0 with its true mask, propagates
// forward while thinning the state the way the segmentation server does, and reports the
// mean IoU of each object over the tracked frames and the tracking speed in frames per
// second per object (tracked frames x objects / seconds of propagation).
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>

#include "backend/base/tests/support.h"
#include "engines/segmentation/model_folder.h"
#include "engines/segmentation/sam3_video.h"
#include "engines/segmentation/synthetic/synthetic_clip.h"

namespace seg = tsy::segmentation;

int main(int argc, char** argv) {
    CLI::App app{"Tracking benchmark of the CPU segmentation engine"};
    std::string scenario = "all";
    int frames = 60, width = 1920, height = 1080, threads = 8;
    app.add_option("--scenario", scenario, "easy, occlusion, scale, crossing or all");
    app.add_option("--frames", frames, "frames per clip")->check(CLI::Range(2, 100000));
    app.add_option("--width", width)->check(CLI::Range(16, 16384));
    app.add_option("--height", height)->check(CLI::Range(16, 16384));
    app.add_option("--threads", threads)->check(CLI::Range(1, 256));
    CLI11_PARSE(app, argc, argv);
    try {
        cv::setNumThreads(threads);
        std::vector<seg::synthetic::Scenario> runs;
        if (scenario == "all") {
            runs = {seg::synthetic::Scenario::easy, seg::synthetic::Scenario::occlusion, seg::synthetic::Scenario::scale,
                    seg::synthetic::Scenario::crossing};
        } else {
            runs = {seg::synthetic::scenario_from_name(scenario)};
        }
        tsy::testing::TempDir dir{"tsy-bench-segtrack"};
        const auto checkpoint = seg::write_model_folder(dir.path() / "models");
        auto predictor = seg::build_sam3_predictor({.checkpoint_path = checkpoint});
        std::printf("segtrack: %dx%d, %d frames, %d threads\n", width, height, frames, threads);
        std::printf("%-10s %7s %-28s %12s\n", "scenario", "objects", "mean IoU per object", "fps/object");
        for (const auto s : runs) {
            auto clip = seg::synthetic::make_clip(s, cv::Size(width, height), frames);
            const auto source = seg::memory_frame_source(clip.frames);
            predictor->frame_source_factory = [source](const std::string&, bool) { return source; };
            const std::string id = predictor->handle_request({{"type", "start_session"}, {"resource_path", "synthetic"}})
                                       .data["session_id"];
            auto& state = *predictor->_all_inference_states.at(id).state;
            const auto objects = static_cast<int64_t>(clip.truth.size());
            for (int64_t o = 0; o < objects; ++o) {
                cv::Mat f;
                clip.truth[static_cast<size_t>(o)][0].convertTo(f, CV_32F);
                predictor->model->add_sam2_new_mask(state, 0, o,
                                                    torch::from_blob(f.data, {f.rows, f.cols}, torch::kFloat).clone());
            }
            std::vector<double> sums(static_cast<size_t>(objects), 0.0);
            int tracked = 0;
            const auto t0 = std::chrono::steady_clock::now();
            auto stream = predictor->handle_stream_request(
                {{"type", "propagate_in_video"}, {"session_id", id}, {"propagation_direction", "forward"}});
            double iou_seconds = 0;
            while (auto r = stream->next()) {
                seg::thin_state_behind(state, r->frame_index, false);
                if (r->frame_index == 0) continue;
                const auto m0 = std::chrono::steady_clock::now();
                for (int64_t o = 0; o < objects; ++o) {
                    torch::Tensor m = r->out_binary_masks[o].to(torch::kUInt8).contiguous();
                    cv::Mat got(static_cast<int>(m.size(0)), static_cast<int>(m.size(1)), CV_8U, m.data_ptr());
                    sums[static_cast<size_t>(o)] +=
                        seg::synthetic::iou(got, clip.truth[static_cast<size_t>(o)][static_cast<size_t>(r->frame_index)]);
                }
                iou_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
                ++tracked;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - iou_seconds;
            std::string per_object;
            for (double v : sums) per_object += (per_object.empty() ? "" : " ") + std::to_string(v / tracked).substr(0, 5);
            std::printf("%-10s %7d %-28s %12.1f\n", seg::synthetic::name_of(s).c_str(), static_cast<int>(objects),
                        per_object.c_str(), tracked * static_cast<double>(objects) / seconds);
            predictor->handle_request({{"type", "close_session"}, {"session_id", id}});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-bench-segtrack: %s\n", e.what());
        return 1;
    }
    return 0;
}
