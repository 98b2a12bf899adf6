// The cpu removal engine's fill against inpainting alone, on synthetic clips whose clean
// background is known: static and panning backgrounds, objects of 5 and 30 % of the
// frame, at 672x384 and 1920x1080. Per scenario: the PSNR of the filled region for both,
// the largest change outside the hole and its blend margin, and milliseconds per frame.
// Then Pass 2's noise warp per frame beside the flow alone, how far Pass 1 and Pass 2 move
// the plate outside the hole when run as a removal runs them, and a whole Pass 2 request in
// the server with its warped noise found in the cache against one that warps it anew.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "bench/bench_support.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/fill.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/noise_warp.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/setup.h"

namespace {

namespace ec = tsy::erase_cpu;
namespace tb = tsy::bench;
namespace eh = tsy::erasehost;

// The refinement steps each fill runs; a real run takes its count from the request.
constexpr int STEPS = 8;

struct Scenario {
    const char* background;
    double fraction;
    int width;
    int height;
    int frames;
    double pan;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

namespace fs = std::filesystem;
namespace nw = tsy::erase_cpu::noise_warp;

// A clip's frames as 8-bit RGB.
std::vector<cv::Mat> rgb8(const std::vector<cv::Mat>& frames) {
    std::vector<cv::Mat> out;
    for (const cv::Mat& f : frames) {
        cv::Mat b;
        f.convertTo(b, CV_8UC3, 255.0);
        out.push_back(b);
    }
    return out;
}

// Writes frames (float RGB 0..1, or 8-bit grey masks) as a movie.
void write_movie(const std::vector<cv::Mat>& frames, const fs::path& file) {
    const int t = static_cast<int>(frames.size()), h = frames[0].rows, w = frames[0].cols;
    const int c = frames[0].channels();
    torch::Tensor v = torch::empty({t, h, w, c}, torch::kFloat32);
    for (int i = 0; i < t; ++i) {
        cv::Mat f;
        frames[static_cast<std::size_t>(i)].convertTo(f, CV_32FC(c), c == 1 ? 1.0 / 255.0 : 1.0);
        std::memcpy(v[i].data_ptr<float>(), f.ptr<float>(0), static_cast<std::size_t>(h) * w * c * sizeof(float));
    }
    tsy::erase_cpu::own_save_videos_grid(v.permute({3, 0, 1, 2}).unsqueeze(0), file.string(), 12);
}

// The warp's milliseconds per frame on a 672x384 panning clip, beside the flow alone.
void bench_noise_warp() {
    const tb::RemovalClip clip = tb::make_removal_clip({.width = 672, .height = 384, .frames = 25, .pan_speed = 3.0});
    const std::vector<cv::Mat> frames = rgb8(clip.frames);
    const torch::Tensor video = nw::as_numpy_array(frames);
    auto model = std::make_shared<nw::RaftOpticalFlow>();
    model->version = "large";
    model->model = nw::raft_large({.progress = false});
    model->model->load_state_dict(nw::raft_large_default_state());
    const nw::FlowModelClassPtr saved = nw::raft_module().RaftOpticalFlow.get();
    nw::raft_module().RaftOpticalFlow = std::make_shared<const nw::FlowModelClass>(nw::FlowModelClass{
        .name = "bench", .base = saved, .construct = [model](std::optional<torch::Device>, const std::string&) { return model; }});
    std::vector<cv::Mat> small;
    for (const cv::Mat& f : frames) {
        cv::Mat s;
        cv::resize(f, s, cv::Size(336, 192), 0, 0, cv::INTER_AREA);
        small.push_back(s);
    }
    const tb::Pair best = tb::fastest_by_turns(
        [&] { return tb::timed([&] { nw::get_noise_from_video(video, {.noise_channels = 16}); }); },
        [&] {
            return tb::timed([&] {
                for (std::size_t i = 0; i + 1 < small.size(); ++i) model->compute(small[i], small[i + 1]);
            });
        },
        3, 1.0);
    std::printf("noise warp 672x384x%d, 16 channels: %.1f ms/frame (flow alone %.1f ms/frame)\n",
                static_cast<int>(frames.size()), best.road * 1e3 / frames.size(),
                best.reference * 1e3 / frames.size());
    nw::raft_module().RaftOpticalFlow = saved;
    nw::package_module().models.clear();
}

// A whole Pass 2 request in the server: the noise found cached against one warped anew
// (the cache switched off), run by turns. Answers miss / hit.
// The removal server on the CPU engine's model folder, its caches below `root` and its
// events dropped.
std::unique_ptr<eh::VoidServer> quiet_server(const fs::path& root, const fs::path& models) {
    eh::ModuleState& m = eh::module_state();
    m.NOISE_CACHE_ROOT = root / "cache" / "void_warped_noise";
    m.PROMPT_CACHE_ROOT = root / "cache" / "void_prompt_embeds";
    m.emit = [](const tsy::Json&) {};
    return std::make_unique<eh::VoidServer>(models / std::string(ec::REPOSITORY_REL),
                                            models / std::string(ec::BACKBONE_REL),
                                            models / std::string(ec::PASS1_REL), models / std::string(ec::PASS2_REL),
                                            models / std::string(ec::RAFT_REL));
}

double bench_pass2_cache() {
    namespace ec = tsy::erase_cpu;
    char pattern[] = "/tmp/tessaly-bench-pass2-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    ec::write_model_folder(root / "models");
    const fs::path models = root / "models";
    const tb::RemovalClip clip = tb::make_removal_clip({.width = 336, .height = 192, .frames = 25, .object_speed = 4.0,
                                                        .pan_speed = 2.0});
    fs::create_directories(root / "shot");
    write_movie(clip.frames, root / "shot" / "pass1.mp4");
    write_movie(clip.quads, root / "shot" / "quad.mp4");
    ::setenv("TMPDIR", root.c_str(), 1);
    ::setenv("TESSALY_VOID_PROMPT_CACHE", "0", 1);
    auto server_ptr = quiet_server(root, models);
    eh::VoidServer& server = *server_ptr;
    const tsy::Json params = {{"pass1_video_path", (root / "shot" / "pass1.mp4").string()},
                              {"mask_path", (root / "shot" / "quad.mp4").string()},
                              {"prompt", "street"},
                              {"output_dir", (root / "out").string()},
                              {"num_inference_steps", 4},
                              {"sample_size", "192x336"}};
    // The server's diagnostics would drown the figures.
    std::stringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    auto run = [&](const char* cache) {
        ::setenv("TESSALY_VOID_NOISE_CACHE", cache, 1);
        return tb::timed([&] { server.handle_predict_pass2("bench", params); });
    };
    const double first = run("1");  // loads the pipeline and fills the cache
    const tb::Pair best = tb::fastest_by_turns([&] { return run("1"); }, [&] { return run("0"); }, 3, 0.0);
    std::cerr.rdbuf(saved);
    std::printf("pass 2 336x192x25, 4 steps: %.0f ms with the noise cached, %.0f ms warping it (first run %.0f ms)\n",
                best.road * 1e3, best.reference * 1e3, first * 1e3);
    std::error_code gone;
    fs::remove_all(root, gone);
    return best.reference / best.road;
}

// The largest change outside the hole and its blend margin, in levels of 255, between two
// sequences of RGB float frames.
double max_levels_outside(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                          const std::vector<cv::Mat>& regions) {
    double worst = 0.0;
    for (std::size_t t = 0; t < a.size() && t < b.size(); ++t) {
        cv::Mat diff;
        cv::absdiff(a[t], b[t], diff);
        std::vector<cv::Mat> planes;
        cv::split(diff, planes);
        for (const cv::Mat& plane : planes) {
            double m = 0.0;
            cv::minMaxLoc(plane, nullptr, &m, nullptr, nullptr, regions[t] == 0);
            worst = std::max(worst, m * 255.0);
        }
    }
    return worst;
}

std::vector<cv::Mat> read_delivery(const fs::path& dir, const std::string& stem, int count) {
    std::vector<cv::Mat> out;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%06d.exr", stem.c_str(), 1 + i);
        const cv::Mat bgr = tsy::frame_io::read_cv_image((dir / name).string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
        cv::Mat rgb;
        if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        out.push_back(rgb);
    }
    return out;
}

// Pass 1 then Pass 2 in the server as a removal runs them (EXR frames in, EXR frames out):
// how far each pass's frames move outside the hole from the plate the engine read.
void bench_pass2_outside() {
    char pattern[] = "/tmp/tessaly-bench-outside-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    ec::write_model_folder(root / "models");
    const fs::path models = root / "models";
    constexpr int kFrames = 25;
    const tb::RemovalClip clip = tb::make_removal_clip({.width = 336, .height = 192, .frames = kFrames,
                                                        .object_fraction = 0.05, .object_speed = 4.0,
                                                        .pan_speed = 2.0});
    fs::create_directories(root / "shot" / "frames");
    // The plate as a removal encodes it: lossless RGB from its frames.
    std::vector<fs::path> frame_files;
    for (int t = 0; t < kFrames; ++t) {
        cv::Mat eight, bgr;
        clip.frames[static_cast<std::size_t>(t)].convertTo(eight, CV_8UC3, 255.0);
        cv::cvtColor(eight, bgr, cv::COLOR_RGB2BGR);
        frame_files.push_back(root / "shot" / "frames" / ("plate." + std::to_string(1001 + t) + ".png"));
        cv::imwrite(frame_files.back().string(), bgr);
    }
    tsy::void_mask_utils::build_plate_mp4_from_frames(root / "shot" / "frames", root / "shot" / "plate.mp4",
                                                      {.fps = 12, .frame_paths = frame_files, .rgb_lossless = true});
    write_movie(clip.quads, root / "shot" / "quad.mp4");
    ::setenv("TMPDIR", root.c_str(), 1);
    ::setenv("TESSALY_VOID_NOISE_CACHE", "0", 1);
    auto server_ptr = quiet_server(root, models);
    eh::VoidServer& server = *server_ptr;
    tsy::Json params = {{"mask_path", (root / "shot" / "quad.mp4").string()},
                        {"prompt", "street"},
                        {"output_dir", (root / "out").string()},
                        {"num_inference_steps", 4},
                        {"sample_size", "192x336"},
                        {"fps", 12},
                        {"dump_raw_levels", true},
                        {"delivery_stem", "f"},
                        {"delivery_first", 1},
                        {"delivery_count", kFrames}};
    std::stringstream sink;
    std::streambuf* saved = std::cerr.rdbuf(sink.rdbuf());
    tsy::Json one = params;
    one["video_path"] = (root / "shot" / "plate.mp4").string();
    one["raw_dump_dir"] = (root / "pass1").string();
    server.handle_predict("bench", one);
    tsy::Json two = params;
    two["pass1_video_path"] = (root / "pass1").string();
    two["raw_dump_dir"] = (root / "pass2").string();
    server.handle_predict_pass2("bench", two);
    std::cerr.rdbuf(saved);

    std::vector<cv::Mat> plate, regions;
    for (int t = 0; t < kFrames; ++t) {
        cv::Mat eight, back;
        clip.frames[static_cast<std::size_t>(t)].convertTo(eight, CV_8UC3, 255.0);
        eight.convertTo(back, CV_32FC3, 1.0 / 255.0);
        plate.push_back(back);
        const cv::Mat grown = ec::grow_quad_hole(clip.quads[static_cast<std::size_t>(t)], 11);
        regions.push_back(ec::blend_region(tsy::void_mask_utils::hole_from_quad(grown), ec::BLEND_MARGIN_PX));
    }
    const std::vector<cv::Mat> pass1 = read_delivery(root / "pass1", "f", kFrames);
    const std::vector<cv::Mat> pass2 = read_delivery(root / "pass2", "f", kFrames);
    std::printf("pass 2 336x192x%d: max change outside the hole %g levels after pass 1, %g after pass 2 (target 0)\n",
                kFrames, max_levels_outside(pass1, plate, regions), max_levels_outside(pass2, plate, regions));
    std::fflush(stdout);
    std::error_code gone;
    fs::remove_all(root, gone);
}

}  // namespace

int main() {
    const std::vector<Scenario> scenarios = {
        {"static", 0.05, 672, 384, 12, 0.0},   {"static", 0.30, 672, 384, 12, 0.0},
        {"panning", 0.05, 672, 384, 12, 3.0},  {"panning", 0.30, 672, 384, 12, 3.0},
        {"static", 0.05, 1920, 1080, 6, 0.0},  {"static", 0.30, 1920, 1080, 6, 0.0},
        {"panning", 0.05, 1920, 1080, 6, 8.0}, {"panning", 0.30, 1920, 1080, 6, 8.0},
    };
    std::printf("%-8s %7s %10s %6s %10s %11s %8s %15s %10s %11s\n", "bg", "object", "size", "frames", "engine dB",
                "inpaint dB", "gain dB", "max outside", "engine ms/f", "inpaint ms/f");
    double min_gain = INFINITY;
    double worst_outside = 0.0;
    for (const Scenario& s : scenarios) {
        const int side = static_cast<int>(std::lround(std::sqrt(s.fraction * s.width * s.height)));
        // Fast enough that every hidden pixel shows in some frame of the clip.
        const double speed = side * 1.1 / std::max(1, s.frames - 1);
        const tb::RemovalClip clip = tb::make_removal_clip({.width = s.width,
                                                            .height = s.height,
                                                            .frames = s.frames,
                                                            .object_fraction = s.fraction,
                                                            .object_speed = speed,
                                                            .pan_speed = s.pan});
        std::vector<cv::Mat> holes, regions;
        for (const cv::Mat& q : clip.quads) {
            holes.push_back(tsy::void_mask_utils::hole_from_quad(q));
            regions.push_back(ec::blend_region(holes.back(), ec::BLEND_MARGIN_PX));
        }
        auto t0 = std::chrono::steady_clock::now();
        const std::vector<cv::Mat> engine = ec::fill_video(clip.frames, holes, {}, {.steps = STEPS});
        const double engine_ms = ms_since(t0) / s.frames;
        t0 = std::chrono::steady_clock::now();
        const std::vector<cv::Mat> baseline = ec::inpaint_only(clip.frames, holes);
        const double inpaint_ms = ms_since(t0) / s.frames;

        const double engine_db = tb::region_psnr(engine, clip.clean, holes);
        const double inpaint_db = tb::region_psnr(baseline, clip.clean, holes);
        const double outside = tb::max_change_outside(engine, clip.frames, regions);
        min_gain = std::min(min_gain, engine_db - inpaint_db);
        worst_outside = std::max(worst_outside, outside);
        const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
        std::printf("%-8s %6.0f%% %10s %6d %10.2f %11.2f %8.2f %15.6g %10.1f %11.1f\n", s.background,
                    s.fraction * 100.0, size.c_str(), s.frames, engine_db, inpaint_db, engine_db - inpaint_db,
                    outside, engine_ms, inpaint_ms);
        std::fflush(stdout);
    }
    std::printf("min PSNR gain over inpainting %.2f dB (target 3.00), max change outside the hole %g (target 0)\n",
                min_gain, worst_outside);
    std::fflush(stdout);
    bench_noise_warp();
    bench_pass2_outside();
    const double ratio = bench_pass2_cache();
    std::printf("pass 2 with warped noise cached, speed-up over warping: ");
    tb::print_ratio(ratio, 1.0);
    return 0;
}
