// The fill through the pipeline call, on synthetic clips with known backgrounds.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "backend/base/gpu/memory_budget.h"
#include "engines/erase_cpu/tests/support.h"

namespace fill_test {

using namespace erase_test;
namespace tb = tsy::bench;

TEST(EraseFill, RevealedBackgroundComesBackAndTheRestIsUntouched) {
    struct Case {
        const char* name;
        tb::RemovalClipSpec spec;
        int window;  // 0: the whole clip in one window
        double min_psnr;
        // Frames on the 8-bit grid, as decoded from a movie (the fill holds them in 8 bits).
        bool eight_bit = false;
    };
    const Case cases[] = {
        {"static background", {.frames = 12, .object_fraction = 0.06, .object_speed = 5.0}, 0, 34.0},
        {"panning background", {.frames = 12, .object_fraction = 0.06, .object_speed = 5.0, .pan_speed = 1.5}, 0, 32.0},
        {"panning background in windows of 6",
         {.frames = 20, .object_fraction = 0.06, .object_speed = 4.0, .pan_speed = 1.5}, 6, 32.0},
        {"8-bit frames of a panning background in windows of 6",
         {.frames = 20, .object_fraction = 0.06, .object_speed = 4.0, .pan_speed = 1.5}, 6, 32.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tb::RemovalClip clip = tb::make_removal_clip(c.spec);
        if (c.eight_bit)
            for (std::vector<cv::Mat>* frames : {&clip.frames, &clip.clean})
                for (cv::Mat& f : *frames) {
                    cv::Mat eight;
                    f.convertTo(eight, CV_8UC3, 255.0);
                    eight.convertTo(f, CV_32FC3, 1.0 / 255.0);
                }
        auto pipeline = memory_pipeline();
        ec::PipelineCall call = call_for(clip, 3);
        if (c.window > 0) call.num_frames = c.window;
        const std::vector<cv::Mat> out = frames_of((*pipeline)(call).videos);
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

// Frames of every shape the import takes: a strip far wider than the flow's working width
// keeps enough rows for the flow, and a frame smaller than the flow's patches still fills.
// In a small memory group a fill works on fewer frames side by side, and fills the same.
TEST(EraseFill, TheFramesWorkedOnSideBySideFitTheRoomAndFillTheSame) {
    struct Restore {
        tsy::memory_budget::detail::Sources saved = tsy::memory_budget::detail::sources();
        ~Restore() { tsy::memory_budget::detail::set_sources(saved); }
    } restore;
    const tsy::testing::TempDir dir{"fill-lanes"};
    // A room of the test's choosing: no group, only the host's available memory.
    auto room = [&](std::int64_t bytes) {
        std::ofstream(dir / "meminfo") << "MemTotal: 67108864 kB\nMemAvailable: " << bytes / 1024 << " kB\n";
        tsy::memory_budget::detail::set_sources({.cgroup = dir / "no-cgroup", .mountinfo = dir / "no-mountinfo",
                                                 .meminfo = dir / "meminfo"});
    };
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 8, .object_fraction = 0.06, .object_speed = 4.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    const cv::Size size = clip.frames.front().size();
    const int threads = std::max(1, cv::getNumThreads());
    struct Case {
        const char* name;
        std::int64_t room;
        int fewest, most;  // the lanes the room gives
    };
    const std::int64_t window = 24LL * size.area() * 8, lane = 48LL * size.area();
    const Case cases[] = {
        {"a room the window alone fills", window, 1, 1},
        {"room for about three lanes beside the window", (window + 3 * lane) * 100 / 80, std::min(threads, 2),
         std::min(threads, 3)},
        {"room to spare", std::int64_t{64} << 30, threads, threads},
    };
    std::vector<cv::Mat> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        room(c.room);
        const int lanes = ec::detail::lanes_in_room(size, 8);
        EXPECT_GE(lanes, c.fewest);
        EXPECT_LE(lanes, c.most);
        const std::vector<cv::Mat> out = ec::fill_video(clip.frames, holes, {}, {.steps = 2});
        ASSERT_EQ(out.size(), clip.frames.size());
        if (first.empty()) first = out;
        for (std::size_t t = 0; t < out.size(); ++t) EXPECT_EQ(cv::norm(out[t], first[t], cv::NORM_INF), 0.0) << t;
    }
    EXPECT_EQ(ec::detail::lanes_in_room({}, 8), threads) << "a size not known ahead is not fitted";
}

TEST(EraseFill, StripsAndTinyFramesAreFilled) {
    const cv::Size sizes[] = {{4000, 64}, {2000, 32}, {1920, 32}, {64, 4000}, {32, 2000}, {12, 10}, {3000, 20}};
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const tb::RemovalClip clip = tb::make_removal_clip(
            {.width = size.width, .height = size.height, .frames = 6, .object_fraction = 0.06, .object_speed = 2.0});
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        std::vector<cv::Mat> out;
        ASSERT_NO_THROW(out = ec::fill_video(clip.frames, holes, {}, {.steps = 2}));
        ASSERT_EQ(out.size(), clip.frames.size());
        const std::vector<cv::Mat> regions = regions_of(holes);
        for (std::size_t t = 0; t < out.size(); ++t) {
            ASSERT_EQ(out[t].size(), size);
            const cv::Mat outside = regions[t] == 0;
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    if (outside.at<std::uint8_t>(y, x)) {
                        ASSERT_EQ(out[t].at<cv::Vec3f>(y, x), clip.frames[t].at<cv::Vec3f>(y, x)) << x << "," << y;
                    }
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
    // However many windows the clip is filled in, the caller sees each step once.
    for (int window : {2, 3}) {
        call.num_frames = window;
        steps_seen.clear();
        (*pipeline)(call);
        EXPECT_EQ(steps_seen, (std::vector<int>{0, 1, 2, 3})) << "windows of " << window;
    }
    call.num_frames = 5;
    call.generator = at::detail::createCPUGenerator(7);
    steps_seen.clear();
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

// Mean absolute error of a frame's fill against the clean plate, over its hole.
double hole_error(const cv::Mat& out, const cv::Mat& clean, const cv::Mat& hole) {
    cv::Mat diff;
    cv::absdiff(out, clean, diff);
    const cv::Scalar m = cv::mean(diff, hole);
    return (m[0] + m[1] + m[2]) / 3.0;
}

TEST(EraseFill, WindowSeamsDoNotShow) {
    // Four windows of 16 over a panning shot: every boundary's frames are filled about as
    // well as the frames only one window holds, and the fill does not jump there.
    const int n = 48, window = 16, ends = 6;
    const tb::RemovalClip clip = tb::make_removal_clip(
        {.width = 240, .height = 64, .frames = n, .object_fraction = 0.04, .object_speed = 4.0, .pan_speed = 1.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    const std::vector<std::pair<int, int>> windows = ec::fill_windows(n, window);
    ASSERT_GE(windows.size(), 3u);
    const std::vector<cv::Mat> out = ec::fill_video(clip.frames, holes, {}, {.steps = 3, .window_frames = window});

    // A frame is at a boundary when two windows hold it or it is next to one that is;
    // inside when one window holds it and its neighbours. The clip's own ends, which any
    // fill sees from one side only, are left out of both.
    std::vector<int> holders(n, 0);
    for (const auto& [a, b] : windows)
        for (int t = a; t < b; ++t) ++holders[static_cast<std::size_t>(t)];
    auto shared = [&](int t) { return t >= 0 && t < n && holders[static_cast<std::size_t>(t)] > 1; };
    auto at_boundary = [&](int t) { return shared(t - 1) || shared(t) || shared(t + 1); };
    double inside_error = 0.0, boundary_error = 0.0, inside_jump = 0.0, boundary_jump = 0.0;
    int boundary_frames = 0, inside_frames = 0;
    for (int t = ends; t < n - ends; ++t) {
        const std::size_t i = static_cast<std::size_t>(t);
        const double e = hole_error(out[i], clip.clean[i], holes[i]);
        double& worst_error = at_boundary(t) ? boundary_error : inside_error;
        worst_error = std::max(worst_error, e);
        (at_boundary(t) ? boundary_frames : inside_frames) += 1;
        // The fill's change from the frame before, against the plate's own change there.
        const cv::Mat both = holes[i] | holes[i - 1];
        const double jump =
            std::abs(hole_error(out[i], out[i - 1], both) - hole_error(clip.clean[i], clip.clean[i - 1], both));
        double& worst_jump = at_boundary(t) || at_boundary(t - 1) ? boundary_jump : inside_jump;
        worst_jump = std::max(worst_jump, jump);
    }
    ASSERT_GE(boundary_frames, 6);
    ASSERT_GE(inside_frames, 4);
    EXPECT_LE(boundary_error, inside_error * 1.1 + 1e-3);
    EXPECT_LE(boundary_jump, inside_jump * 1.1 + 1e-3);
}

TEST(EraseFill, WindowsCoverTheClipTwoDeepAtMost) {
    // Over many lengths and window sizes: the windows start at 0, end on the last frame,
    // each begins inside the one before, none is longer than asked, and no frame is in
    // more than two.
    for (int frames = 1; frames <= 60; ++frames)
        for (int window : {0, 1, 2, 3, 4, 5, 8, 12, 85}) {
            SCOPED_TRACE(testing::Message() << frames << " frames in windows of " << window);
            const std::vector<std::pair<int, int>> w = ec::fill_windows(frames, window);
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w.front().first, 0);
            EXPECT_EQ(w.back().second, frames);
            std::vector<int> holders(static_cast<std::size_t>(frames), 0);
            for (std::size_t k = 0; k < w.size(); ++k) {
                EXPECT_LT(w[k].first, w[k].second);
                if (window > 0) {
                    EXPECT_LE(w[k].second - w[k].first, window);
                }
                if (k > 0) {
                    EXPECT_GT(w[k].first, w[k - 1].first);
                    EXPECT_LE(w[k].first, w[k - 1].second);
                    // Shared frames to blend over.
                    if (window > 1) {
                        EXPECT_LT(w[k].first, w[k - 1].second);
                    }
                }
                for (int t = w[k].first; t < w[k].second; ++t) ++holders[static_cast<std::size_t>(t)];
            }
            for (int h : holders) EXPECT_TRUE(h == 1 || h == 2);
        }
}

TEST(EraseFill, AStreamIsReadAndWrittenInOrderAWindowAhead) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 30, .object_speed = 3.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    const int window = 6;
    std::vector<int> reads, writes;
    int furthest_ahead = 0;
    std::vector<cv::Mat> out(30);
    const ec::FillStream stream{
        .frames = 30,
        .read =
            [&](int t, cv::Mat& frame, cv::Mat& hole) {
                reads.push_back(t);
                frame = clip.frames[static_cast<std::size_t>(t)];
                hole = holes[static_cast<std::size_t>(t)];
            },
        .write =
            [&](int t, const cv::Mat& filled) {
                writes.push_back(t);
                furthest_ahead = std::max(furthest_ahead, static_cast<int>(reads.size()) - t);
                out[static_cast<std::size_t>(t)] = filled.clone();
            },
    };
    ec::fill_stream(stream, {}, {.steps = 2, .window_frames = window}, nullptr);
    std::vector<int> order(30);
    for (int t = 0; t < 30; ++t) order[static_cast<std::size_t>(t)] = t;
    EXPECT_EQ(reads, order);
    EXPECT_EQ(writes, order);
    // No frame is read more than two windows before it is written.
    EXPECT_LE(furthest_ahead, 2 * window);
    // The vector form is the same fill.
    const std::vector<cv::Mat> whole = ec::fill_video(clip.frames, holes, {}, {.steps = 2, .window_frames = window});
    for (std::size_t t = 0; t < 30; ++t) EXPECT_EQ(cv::norm(whole[t], out[t], cv::NORM_INF), 0.0) << t;
}

// A frame's dither is asked for just before the frame is composed: however slow the
// writer, no more dithers are held than the frames the composing may run ahead of it
// (twice the threads), on any number of threads.
TEST(EraseFill, DithersAreAskedForNoFurtherAheadThanTheFramesComposed) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 24, .object_speed = 2.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    const int threads_before = cv::getNumThreads();
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        cv::setNumThreads(threads);
        int asked = 0, written = 0, most_held = 0;
        const ec::FillStream stream{
            .frames = 24,
            .read =
                [&](int t, cv::Mat& frame, cv::Mat& hole) {
                    frame = clip.frames[static_cast<std::size_t>(t)];
                    hole = holes[static_cast<std::size_t>(t)];
                },
            .write =
                [&](int, const cv::Mat&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    ++written;
                },
            .dither =
                [&](int) {
                    most_held = std::max(most_held, ++asked - written);
                    return cv::Mat(clip.frames.front().size(), CV_32F, cv::Scalar(0.0f));
                },
        };
        ec::fill_stream(stream, {}, {.steps = 1}, nullptr);
        EXPECT_EQ(written, 24);
        EXPECT_GT(asked, 0);
        EXPECT_LE(most_held, 2 * threads);
    }
    cv::setNumThreads(threads_before);
}

TEST(EraseFill, EightBitFramesFillAsTheirFloatsDo) {
    // A decoder's 8-bit frames, handed over as they are, against the same frames as floats
    // across windows: the same fill, bit for bit.
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 20, .object_speed = 3.0, .pan_speed = 1.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    std::vector<cv::Mat> eight(20), floats(20), out(20);
    for (std::size_t t = 0; t < 20; ++t) {
        clip.frames[t].convertTo(eight[t], CV_8UC3, 255.0);
        eight[t].convertTo(floats[t], CV_32FC3, 1.0 / 255.0);
    }
    const ec::FillStream stream{
        .frames = 20,
        .read =
            [&](int t, cv::Mat& frame, cv::Mat& hole) {
                frame = eight[static_cast<std::size_t>(t)];
                hole = holes[static_cast<std::size_t>(t)];
            },
        .write = [&](int t, const cv::Mat& filled) { out[static_cast<std::size_t>(t)] = filled.clone(); },
    };
    const ec::FillOptions options{.steps = 2, .window_frames = 6};
    ec::fill_stream(stream, {}, options, nullptr);
    const std::vector<cv::Mat> whole = ec::fill_video(floats, holes, {}, options);
    for (std::size_t t = 0; t < 20; ++t) {
        ASSERT_EQ(out[t].type(), CV_32FC3) << t;
        EXPECT_EQ(cv::norm(whole[t], out[t], cv::NORM_INF), 0.0) << t;
    }
}

// A stream that reads frames back: the fill keeps no whole frame it was handed once it
// holds it (what it keeps of a frame is the part near its hole, so a longer window holds
// no more whole frames), and fills bit for bit as the same stream without it, for 8-bit
// and float frames, and where the background moves further between frames than the part
// kept reaches (the frame is then read back for it).
TEST(EraseFill, AStreamThatReadsFramesBackIsHeldNearItsHolesAndFillsTheSame) {
    struct Case {
        const char* what;
        double pan_speed;
        bool eight_bit;
    };
    for (const Case& c : {Case{"8-bit, slow pan", 1.0, true}, Case{"float, slow pan", 1.0, false},
                          Case{"8-bit, a pan past the part kept", 45.0, true}}) {
        const tb::RemovalClip clip =
            tb::make_removal_clip({.width = 192, .height = 96, .frames = 24, .object_speed = 2.0, .pan_speed = c.pan_speed});
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        std::vector<cv::Mat> given(24);
        for (std::size_t t = 0; t < 24; ++t) {
            if (c.eight_bit) clip.frames[t].convertTo(given[t], CV_8UC3, 255.0);
            else given[t] = clip.frames[t].clone();
        }
        const auto run = [&](bool reread, int* most_held) {
            std::vector<cv::Mat> out(24), handed(24);
            ec::FillStream stream{
                .frames = 24,
                .read =
                    [&](int t, cv::Mat& frame, cv::Mat& hole) {
                        // A picture of its own each time, as a reader of a spool gives.
                        frame = given[static_cast<std::size_t>(t)].clone();
                        handed[static_cast<std::size_t>(t)] = frame;
                        hole = holes[static_cast<std::size_t>(t)];
                    },
                .write =
                    [&](int t, const cv::Mat& filled) {
                        out[static_cast<std::size_t>(t)] = filled.clone();
                        // Whole frames handed over that the fill still holds besides this list.
                        int held = 0;
                        for (const cv::Mat& m : handed)
                            if (m.u != nullptr && m.u->refcount > 1) ++held;
                        if (most_held) *most_held = std::max(*most_held, held);
                    },
            };
            if (reread)
                stream.reread = [&](int t, cv::Mat& frame) { frame = given[static_cast<std::size_t>(t)].clone(); };
            ec::fill_stream(stream, {}, {.steps = 2, .window_frames = 10}, nullptr);
            return out;
        };
        int held_reading_back = 0, held_keeping = 0;
        const std::vector<cv::Mat> back = run(true, &held_reading_back);
        const std::vector<cv::Mat> kept = run(false, &held_keeping);
        EXPECT_EQ(held_reading_back, 0) << c.what;
        if (c.eight_bit) {
            EXPECT_GT(held_keeping, 0) << c.what << ": the test no longer sees frames held";
        }
        for (std::size_t t = 0; t < 24; ++t) EXPECT_EQ(cv::norm(back[t], kept[t], cv::NORM_INF), 0.0) << c.what << ", frame " << t;
    }
}

// The work a fill reports as it goes, over clips of one and of several windows, one step
// and several, and frames the object has left: a report for every piece (each frame read,
// each flow pair, each frame carried, stabilised, refined and handed on), rising evenly
// to the whole, none further from the one before than a frame's share of the work; the
// steps are told as before and the fill is the same, bit for bit, as without a listener.
TEST(EraseFill, TheWorkIsToldPieceByPieceAndTheFillIsTheSame) {
    struct Case {
        const char* name;
        tb::RemovalClipSpec spec;
        int window;
        int steps;
    };
    const Case cases[] = {
        {"one window, one step", {.frames = 8, .object_speed = 3.0}, 0, 1},
        {"one long window, several steps", {.frames = 24, .object_speed = 1.0}, 0, 4},
        {"several windows", {.frames = 20, .object_speed = 3.0, .pan_speed = 1.0}, 6, 2},
        {"windows of one frame", {.frames = 5, .object_speed = 3.0}, 1, 2},
        {"one frame", {.frames = 1}, 0, 3},
        {"frames the object has left", {.frames = 10, .object_speed = 12.0}, 4, 2},
        {"no steps", {.frames = 6, .object_speed = 3.0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tb::RemovalClip clip = tb::make_removal_clip(c.spec);
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        const int n = c.spec.frames;
        std::vector<std::pair<long long, long long>> work;
        std::vector<int> steps_seen;
        std::vector<std::size_t> steps_at;  // the number of work reports before each step
        ec::FillOptions options{.steps = c.steps, .window_frames = c.window};
        options.on_step = [&](int i, int total) {
            EXPECT_EQ(total, c.steps);
            steps_seen.push_back(i);
            steps_at.push_back(work.size());
        };
        options.on_work = [&](long long done, long long total) { work.emplace_back(done, total); };
        const std::vector<cv::Mat> told = ec::fill_video(clip.frames, holes, {}, options);

        ASSERT_FALSE(work.empty());
        const long long total = work.front().second;
        EXPECT_GT(total, 0);
        // Reads, flows, carries, stabilisation, refinement and hand-overs: every frame's
        // read and hand-over at least is a report of its own.
        EXPECT_GE(work.size(), static_cast<std::size_t>(2 * n));
        long long before = 0, widest = 0;
        for (const auto& [done, whole] : work) {
            EXPECT_EQ(whole, total);
            EXPECT_GT(done, before);
            widest = std::max(widest, done - before);
            before = done;
        }
        EXPECT_EQ(work.back().first, total);
        EXPECT_LE(widest * n, total) << "a report is " << widest << " of " << total << " units past the one before";

        std::vector<int> all_steps(static_cast<std::size_t>(c.steps));
        for (int i = 0; i < c.steps; ++i) all_steps[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(steps_seen, all_steps);
        // The steps are told as the work passes them, not all at its end.
        if (!steps_at.empty()) {
            EXPECT_GT(steps_at.front(), 0u);
            EXPECT_LT(steps_at.back(), work.size());
        }

        options.on_work = nullptr;
        options.on_step = nullptr;
        const std::vector<cv::Mat> quiet = ec::fill_video(clip.frames, holes, {}, options);
        ASSERT_EQ(quiet.size(), told.size());
        for (std::size_t t = 0; t < told.size(); ++t) EXPECT_EQ(cv::norm(quiet[t], told[t], cv::NORM_INF), 0.0) << t;
    }
}

// The fill works on a window's frames side by side: on one thread and on several it gives
// the same frames bit for bit, the same report, and tells the same work and steps in the
// same order, over holes that move, stay or leave the frames, windows that overlap, a
// dither, a wider stabilisation, and steps or none.
TEST(EraseFill, OneThreadAndSeveralFillTheSame) {
    struct Case {
        const char* name;
        tb::RemovalClipSpec spec;
        int window;
        int steps;
        ec::FillTunables tunables{};
        bool dither = false;
        bool eight_bit = false;
    };
    const Case cases[] = {
        {"a moving hole, one window", {.frames = 10, .object_speed = 3.0, .pan_speed = 1.0}, 0, 2},
        {"overlapping windows, no steps", {.frames = 20, .object_speed = 3.0, .pan_speed = 1.0}, 6, 0},
        {"frames the object has left", {.frames = 12, .object_speed = 12.0}, 5, 3},
        {"a hole that stays, inpainted", {.frames = 6}, 4, 1},
        {"dithered 8-bit frames in windows", {.frames = 14, .object_speed = 2.0}, 6, 2, {}, true, true},
        {"a stabilisation two frames wide",
         {.frames = 9, .object_speed = 3.0, .pan_speed = 1.0}, 0, 1,
         {.stabilise_taps = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}}},
    };
    struct Run {
        std::vector<cv::Mat> out;
        ec::FillReport report;
        std::vector<std::string> told;  // work and steps, in the order they were told
    };
    const int threads_before = cv::getNumThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tb::RemovalClip clip = tb::make_removal_clip(c.spec);
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        const std::size_t n = clip.frames.size();
        std::vector<cv::Mat> frames(n), dither(n);
        for (std::size_t t = 0; t < n; ++t) {
            if (c.eight_bit) clip.frames[t].convertTo(frames[t], CV_8UC3, 255.0);
            else frames[t] = clip.frames[t];
            dither[t] = cv::Mat(frames[t].size(), CV_32F);
            cv::randu(dither[t], -0.01, 0.01);
        }
        auto run = [&](int threads) {
            cv::setNumThreads(threads);
            Run r;
            r.out.resize(n);
            ec::FillStream stream{
                .frames = static_cast<int>(n),
                .read =
                    [&](int t, cv::Mat& frame, cv::Mat& hole) {
                        frame = frames[static_cast<std::size_t>(t)];
                        hole = holes[static_cast<std::size_t>(t)];
                    },
                .write = [&](int t, const cv::Mat& filled) { r.out[static_cast<std::size_t>(t)] = filled.clone(); },
            };
            if (c.dither) stream.dither = [&](int t) { return dither[static_cast<std::size_t>(t)]; };
            ec::FillOptions options{.steps = c.steps, .window_frames = c.window};
            options.on_step = [&](int i, int total) {
                r.told.push_back("step " + std::to_string(i) + "/" + std::to_string(total));
            };
            options.on_work = [&](long long done, long long total) {
                r.told.push_back(std::to_string(done) + "/" + std::to_string(total));
            };
            ec::fill_stream(stream, c.tunables, options, &r.report);
            return r;
        };
        const Run one = run(1);
        const Run several = run(std::max(4, threads_before));
        cv::setNumThreads(threads_before);
        ASSERT_EQ(several.out.size(), one.out.size());
        for (std::size_t t = 0; t < n; ++t) {
            ASSERT_FALSE(one.out[t].empty()) << t;
            ASSERT_EQ(several.out[t].type(), one.out[t].type()) << t;
            EXPECT_EQ(cv::norm(several.out[t], one.out[t], cv::NORM_INF), 0.0) << "frame " << t;
        }
        EXPECT_EQ(several.report.hole_px, one.report.hole_px);
        EXPECT_EQ(several.report.carried_px, one.report.carried_px);
        EXPECT_EQ(several.report.inpainted_px, one.report.inpainted_px);
        EXPECT_GT(one.report.hole_px, 0);
        EXPECT_EQ(several.told, one.told);
    }
}

// A window shares its first frames, and the flows between them, with the window before:
// those flows are measured once. What a later window alone decides (its frames past the
// ones it shares) is the fill of its frames on their own, over windows of several sizes
// and stabilisations one and two frames wide.
TEST(EraseFill, ALaterWindowFillsItsOwnFramesAsTheyWouldBeFilledAlone) {
    struct Case {
        const char* name;
        int frames;
        int window;
        ec::FillTunables tunables{};
    };
    const Case cases[] = {
        {"two windows", 14, 9},
        {"three windows", 20, 8},
        {"windows of two frames", 7, 2},
        {"a stabilisation two frames wide", 16, 9, {.stabilise_taps = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tb::RemovalClip clip =
            tb::make_removal_clip({.frames = c.frames, .object_speed = 3.0, .pan_speed = 1.0});
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        const ec::FillOptions options{.steps = 2, .window_frames = c.window};
        const std::vector<cv::Mat> whole = ec::fill_video(clip.frames, holes, c.tunables, options);
        const std::vector<std::pair<int, int>> windows = ec::fill_windows(c.frames, c.window);
        ASSERT_GE(windows.size(), 2u);
        for (std::size_t w = 1; w < windows.size(); ++w) {
            const auto [first, end] = windows[w];
            const int own_from = windows[w - 1].second;  // the frames before are cross-faded
            const int own_to = w + 1 < windows.size() ? windows[w + 1].first : end;
            const std::vector<cv::Mat> part_frames(clip.frames.begin() + first, clip.frames.begin() + end);
            const std::vector<cv::Mat> part_holes(holes.begin() + first, holes.begin() + end);
            const std::vector<cv::Mat> alone =
                ec::fill_video(part_frames, part_holes, c.tunables, {.steps = 2, .window_frames = 0});
            for (int t = own_from; t < own_to; ++t)
                EXPECT_EQ(cv::norm(whole[static_cast<std::size_t>(t)], alone[static_cast<std::size_t>(t - first)],
                                   cv::NORM_INF),
                          0.0)
                    << "window " << w << ", frame " << t;
        }
    }
}

// The process's resident bytes, from /proc/self/statm.
std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// What one window of a long clip freed does not stay with the process into the next: the
// fill's threads each free into a heap of their own, and pages left there window after
// window would grow the process with the clip. As each later window reads its first new
// frame, a trim of the heaps finds next to nothing left to give back.
TEST(EraseFill, AWindowsFreedPagesAreGivenBackBeforeTheNextWindow) {
    if constexpr (tsy::memory_budget::SANITIZER_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator is not trimmed";
    const int frames = 24, window = 8;
    const tb::RemovalClip clip =
        tb::make_removal_clip({.width = 480, .height = 270, .frames = frames, .object_speed = 4.0, .pan_speed = 1.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    const std::vector<std::pair<int, int>> windows = ec::fill_windows(frames, window);
    ASSERT_GE(windows.size(), 3u);
    std::vector<int> window_starts;
    for (std::size_t w = 1; w < windows.size(); ++w) window_starts.push_back(windows[w - 1].second);
    std::vector<std::pair<int, std::int64_t>> left;  // (frame, bytes a trim then gave back)
    const ec::FillStream stream{
        .frames = frames,
        .read =
            [&](int t, cv::Mat& frame, cv::Mat& hole) {
                if (std::find(window_starts.begin(), window_starts.end(), t) != window_starts.end()) {
                    const std::int64_t before = resident_bytes();
                    ::malloc_trim(0);
                    left.emplace_back(t, before - resident_bytes());
                }
                frame = clip.frames[static_cast<std::size_t>(t)].clone();
                hole = holes[static_cast<std::size_t>(t)];
            },
        .write = [](int, const cv::Mat&) {},
    };
    ec::fill_stream(stream, {}, {.steps = 2, .window_frames = window}, nullptr);
    ASSERT_EQ(left.size(), window_starts.size());
    // A frame of the clip in float is 1.5 MB; a window frees dozens of pictures that size.
    const std::int64_t frame_bytes = static_cast<std::int64_t>(clip.frames[0].total() * clip.frames[0].elemSize());
    for (const auto& [t, bytes] : left) EXPECT_LT(bytes, frame_bytes / 4) << "the window reading frame " << t;
}

// The heap the process has in use, the large blocks given their own mappings included.
std::int64_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// What a window holds of each of its frames stays within a few planes of the frame's box:
// the two chains that carry the background from later and from earlier frames keep what
// they carried only until a frame is combined, so that at no time are both chains' whole
// windows kept beside the flows, and a stage lets go of each frame's fill and flows once
// no frame left to stabilise reads them. The heap the fill has in use is read at every
// piece of work it tells, on one thread so that no flow's scratch is counted, over one
// window of a panning clip whose hole stays or moves.
TEST(EraseFill, AWindowHoldsAFewPlanesOfEachFramesBox) {
    if constexpr (tsy::memory_budget::SANITIZER_ALLOCATOR) GTEST_SKIP() << "the sanitizer's allocator keeps no such count";
    // The bounds sit halfway between what the fill holds (38-41 bytes, 61-64 where a wider
    // stabilisation keeps its flows over the whole frame) and what it holds with both
    // chains' windows kept to the end (54, 76).
    struct Case {
        const char* name;
        double object_speed;
        double most_per_px;
        ec::FillTunables tunables{};
    };
    const Case cases[] = {
        {"a still hole", 0.0, 47.0},
        {"a moving hole", 2.0, 47.0},
        {"a stabilisation two frames wide", 0.0, 70.0, {.stabilise_taps = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}}},
    };
    const int threads_before = cv::getNumThreads();
    cv::setNumThreads(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = 24;
        const tb::RemovalClip clip = tb::make_removal_clip({.width = 320, .height = 180, .frames = frames,
                                                            .object_fraction = 0.3, .object_speed = c.object_speed,
                                                            .pan_speed = 1.0});
        const std::vector<cv::Mat> holes = holes_of(clip.quads);
        // 8-bit frames are held as they are given: the fill makes no copy of them.
        std::vector<cv::Mat> eight(frames);
        for (std::size_t t = 0; t < eight.size(); ++t) clip.frames[t].convertTo(eight[t], CV_8UC3, 255.0);
        std::int64_t box_px = 0;
        for (const cv::Mat& hole : holes) {
            const cv::Rect b = cv::boundingRect(ec::blend_region(hole, ec::BLEND_MARGIN_PX));
            box_px += static_cast<std::int64_t>(b.width + 4) * (b.height + 4);
        }
        std::int64_t start = 0, most = 0;
        const ec::FillStream stream{
            .frames = frames,
            .read =
                [&](int t, cv::Mat& frame, cv::Mat& hole) {
                    if (t == 0) start = heap_in_use();
                    frame = eight[static_cast<std::size_t>(t)];
                    hole = holes[static_cast<std::size_t>(t)];
                },
            .write = [](int, const cv::Mat&) {},
        };
        ec::FillOptions options{.steps = 2};
        options.on_work = [&](long long, long long) { most = std::max(most, heap_in_use() - start); };
        ec::fill_stream(stream, c.tunables, options, nullptr);
        const double per_px = static_cast<double>(most) / static_cast<double>(box_px);
        EXPECT_LT(per_px, c.most_per_px) << "bytes held a pixel of each frame's box";
    }
    cv::setNumThreads(threads_before);
}

// A work listener that throws ends the fill at once, wherever the fill is: among the
// reads, among the flow pairs (made on other threads, told on the calling one) or at the
// last frame; nothing is told after it and no frame is handed on after it.
TEST(EraseFill, AThrowingWorkListenerEndsTheFill) {
    const tb::RemovalClip clip = tb::make_removal_clip({.frames = 12, .object_speed = 3.0});
    const std::vector<cv::Mat> holes = holes_of(clip.quads);
    std::size_t reports = 0;
    {
        ec::FillOptions options{.steps = 2, .window_frames = 6};
        options.on_work = [&](long long, long long) { ++reports; };
        ec::fill_video(clip.frames, holes, {}, options);
    }
    const std::size_t all = reports;
    // The first window's six reads, then its flow pairs.
    for (const std::size_t at : {std::size_t{3}, std::size_t{8}, all}) {
        SCOPED_TRACE(at);
        std::size_t calls = 0, written_after = 0;
        bool thrown = false;
        std::vector<cv::Mat> out(12);
        const ec::FillStream stream{
            .frames = 12,
            .read =
                [&](int t, cv::Mat& frame, cv::Mat& hole) {
                    frame = clip.frames[static_cast<std::size_t>(t)];
                    hole = holes[static_cast<std::size_t>(t)];
                },
            .write = [&](int, const cv::Mat&) { written_after += thrown ? 1 : 0; },
        };
        ec::FillOptions options{.steps = 2, .window_frames = 6};
        options.on_work = [&](long long, long long) {
            ASSERT_FALSE(thrown) << "told after it threw";
            if (++calls == at) {
                thrown = true;
                throw std::runtime_error("the job was cancelled");
            }
        };
        try {
            ec::fill_stream(stream, {}, options, nullptr);
            ADD_FAILURE() << "the fill went on";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the job was cancelled");
        }
        EXPECT_EQ(calls, at);
        EXPECT_EQ(written_after, 0u);
    }
}

}  // namespace fill_test
