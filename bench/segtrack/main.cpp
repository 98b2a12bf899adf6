// tessaly-bench-segtrack [--scenario NAME|all] [--frames N] [--width W] [--height H]
//                        [--threads T] [--runs R]
// Makes a synthetic clip per scenario (textured objects over a textured background, with
// ground-truth masks), prompts every object on frame 0 with its true mask, propagates
// forward while thinning the state the way the segmentation server does, and reports the
// mean IoU of each object over the tracked frames and the tracking speed in frames per
// second per object (tracked frames x objects / seconds of propagation).
//
// The reference, timed by turns with the propagation on the same clip, is the floor of any
// flow tracker: every frame scaled to the working grid and one DIS flow over the whole grid
// per frame pair. The ratio is the propagation's seconds per frame and object over the
// reference's seconds per frame, the worst scenario's; target 2.5 or less. A scenario whose
// object is tracked with a mean IoU below 0.85 fails the run: a fast tracker that loses its
// objects measures nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>

#include "backend/base/tests/support.h"
#include "bench/bench_support.h"
#include "engines/segmentation/cpu_tracking.h"
#include "engines/segmentation/model_folder.h"
#include "engines/segmentation/sam3_video.h"
#include "engines/segmentation/synthetic/synthetic_clip.h"

namespace seg = tsy::segmentation;

namespace {

constexpr double kTarget = 2.5;
// A mean IoU below this over the tracked frames says the object was lost.
constexpr double kIouFloor = 0.85;

struct Propagation {
    std::vector<double> iou;  // mean over the tracked frames, per object
    int tracked = 0;
    double seconds = 0;  // of propagation, the IoU sums left out
};

// Prompts every object of `clip` on frame 0 with its true mask and propagates forward in a
// session of its own.
Propagation propagate(seg::Sam3VideoPredictor& predictor, const seg::synthetic::Clip& clip) {
    const auto source = seg::memory_frame_source(clip.frames);
    predictor.frame_source_factory = [source](const std::string&, bool) { return source; };
    const std::string id =
        predictor.handle_request({{"type", "start_session"}, {"resource_path", "synthetic"}}).data["session_id"];
    auto& state = *predictor._all_inference_states.at(id).state;
    const auto objects = static_cast<int64_t>(clip.truth.size());
    for (int64_t o = 0; o < objects; ++o) {
        cv::Mat f;
        clip.truth[static_cast<size_t>(o)][0].convertTo(f, CV_32F);
        predictor.model->add_sam2_new_mask(state, 0, o, torch::from_blob(f.data, {f.rows, f.cols}, torch::kFloat).clone());
    }
    std::vector<double> sums(static_cast<size_t>(objects), 0.0);
    Propagation out;
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = predictor.handle_stream_request(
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
        ++out.tracked;
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - iou_seconds;
    predictor.handle_request({{"type", "close_session"}, {"session_id", id}});
    for (double v : sums) out.iou.push_back(out.tracked > 0 ? v / out.tracked : 0.0);
    return out;
}

// The reference's seconds: every frame to the working grid, one whole-grid flow per pair.
double flow_floor(const seg::synthetic::Clip& clip, cv::Size work) {
    return tsy::bench::timed([&] {
        seg::cpu::WorkFrame before;
        for (const cv::Mat& frame : clip.frames) {
            seg::cpu::WorkFrame now = seg::cpu::make_work_frame(frame, work);
            if (!before.gray.empty()) (void)seg::cpu::flow_between(now.gray, before.gray);
            before = std::move(now);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Tracking benchmark of the CPU segmentation engine"};
    std::string scenario = "all";
    int frames = 60, width = 1920, height = 1080, threads = 8, runs = 3;
    app.add_option("--scenario", scenario, "easy, occlusion, scale, crossing or all");
    app.add_option("--frames", frames, "frames per clip")->check(CLI::Range(2, 100000));
    app.add_option("--width", width)->check(CLI::Range(16, 16384));
    app.add_option("--height", height)->check(CLI::Range(16, 16384));
    app.add_option("--threads", threads)->check(CLI::Range(1, 256));
    app.add_option("--runs", runs, "runs of each road by turns; the fastest counts")->check(CLI::Range(1, 100));
    CLI11_PARSE(app, argc, argv);
    try {
        cv::setNumThreads(threads);
        std::vector<seg::synthetic::Scenario> scenarios;
        if (scenario == "all") {
            scenarios = {seg::synthetic::Scenario::easy, seg::synthetic::Scenario::occlusion,
                         seg::synthetic::Scenario::scale, seg::synthetic::Scenario::crossing};
        } else {
            scenarios = {seg::synthetic::scenario_from_name(scenario)};
        }
        tsy::testing::TempDir dir{"tsy-bench-segtrack"};
        const auto checkpoint = seg::write_model_folder(dir.path() / "models");
        auto predictor = seg::build_sam3_predictor({.checkpoint_path = checkpoint});
        const cv::Size work = seg::cpu::work_size(cv::Size(width, height), seg::cpu::TrackSettings{});
        std::printf("segtrack: %dx%d, %d frames, %d threads, fastest of %d runs\n", width, height, frames, threads, runs);
        std::printf("%-10s %7s %-28s %12s %12s %7s\n", "scenario", "objects", "mean IoU per object", "fps/object",
                    "floor fps", "ratio");
        double worst = 0;
        bool lost = false;
        for (const auto s : scenarios) {
            const auto clip = seg::synthetic::make_clip(s, cv::Size(width, height), frames);
            Propagation best;
            double floor_seconds = 1e300;
            for (int run = 0; run < runs; ++run) {
                Propagation p = propagate(*predictor, clip);
                if (run == 0 || p.seconds < best.seconds) best = std::move(p);
                floor_seconds = std::min(floor_seconds, flow_floor(clip, work));
            }
            const auto objects = static_cast<int>(clip.truth.size());
            // The propagation's frames of one object against the reference's frames.
            const double ratio =
                (best.seconds / std::max(1, best.tracked * objects)) / (floor_seconds / frames);
            worst = std::max(worst, ratio);
            std::string per_object;
            for (double v : best.iou) {
                per_object += (per_object.empty() ? "" : " ") + std::to_string(v).substr(0, 5);
                lost = lost || v < kIouFloor;
            }
            std::printf("%-10s %7d %-28s %12.1f %12.1f %7.2f\n", seg::synthetic::name_of(s).c_str(), objects,
                        per_object.c_str(), best.tracked * static_cast<double>(objects) / best.seconds,
                        frames / floor_seconds, ratio);
        }
        if (lost) {
            std::fprintf(stderr, "tessaly-bench-segtrack: an object was tracked with a mean IoU below %.2f\n", kIouFloor);
            return 1;
        }
        tsy::bench::print_ratio(worst, kTarget);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-bench-segtrack: %s\n", e.what());
        return 1;
    }
    return 0;
}
