// The video road: a staged sequence of movies through the Pass 1 run entry, and the
// writers' slots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/memory_group.h"
#include "engines/erase_cpu/movie_header.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/setup.h"
#include "engines/erase_cpu/tests/support.h"

namespace video_test {

using namespace erase_test;
using tsy::Json;
using tsy::testing::TempDir;

class VideoRoad : public ::testing::Test {
protected:
    VideoRoad() {
        ec::write_model_folder(dir_.path());
        repo_.emplace(dir_.path() / std::string(ec::REPOSITORY_REL));
    }

    // Stages the clip as the server does: input_video.mp4, quadmask_0.mp4, prompt.json.
    fs::path stage(const tsy::bench::RemovalClip& clip, const std::string& name) {
        const fs::path seq = dir_.path() / "staging" / name;
        fs::create_directories(seq);
        ec::own_save_videos_grid(video_tensor(clip.frames), (seq / "input_video.mp4").string(), 12);
        ec::own_save_videos_grid(mask_tensor(clip.quads), (seq / "quadmask_0.mp4").string(), 12);
        tsy::atomic_io::write_text(seq / "prompt.json", R"({"bg": "a quiet street"})");
        return seq;
    }

    ec::RunInferenceArgs run_args(const std::string& name, int h, int w) {
        auto cfg = ec::get_config();
        cfg->video_model["model_name"] = (dir_.path() / std::string(ec::BACKBONE_REL)).string();
        cfg->video_model["num_inference_steps"] = 2;
        cfg->data["data_rootdir"] = (dir_.path() / "staging").string();
        cfg->data["sample_size"] = std::to_string(h) + "x" + std::to_string(w);
        cfg->data["dilate_width"] = 2;
        cfg->experiment["run_seqs"] = name;
        cfg->experiment["save_path"] = (dir_.path() / "out").string();
        auto pipeline = memory_pipeline();
        return {.config = cfg, .pipeline = pipeline, .vae = pipeline->vae,
                .generator = at::detail::createCPUGenerator(3), .input_video_name = name};
    }

    TempDir dir_{"tsy-erase-video"};
    std::optional<ScopedRepository> repo_;
};

// A configured sample size that is no pair of whole numbers of pixels is refused in the
// engine's own words, naming the setting, never by the bare conversion's "stoi".
TEST_F(VideoRoad, ASampleSizeThatIsNoPairOfWholeNumbersIsRefusedNamingIt) {
    for (const char* given : {"axb", "64x", "x96", "-64x96", "0x96", "64x96x2", "99999999999x96", "6.5x96"}) {
        SCOPED_TRACE(given);
        ec::RunInferenceArgs args = run_args("shot", 64, 96);
        args.config->data["sample_size"] = given;
        try {
            ec::run_inference(args);
            ADD_FAILURE() << "not refused";
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("sample_size ") + given + " is not of the form HEIGHTxWIDTH");
        }
    }
}

TEST_F(VideoRoad, OutsideTheHoleTheMovieKeepsItsPixelsWithinCodecError) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 7, .object_speed = 6.0});
    const fs::path seq = stage(clip, "shot");
    ec::run_inference(run_args("shot", 64, 96));

    const fs::path movie = dir_.path() / "out" / "shot-fg=-1-0001.mp4";
    ASSERT_TRUE(fs::is_regular_file(movie));
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "out" / "shot_tuple-fg=-1-0001.mp4"));
    const auto input = ec::decode_video(seq / "input_video.mp4", 0, 64, 96, false);
    const auto quads = ec::decode_video(seq / "quadmask_0.mp4", 0, 64, 96, true);
    const auto output = ec::decode_video(movie, 0, 64, 96, false);
    ASSERT_EQ(output.size(), clip.frames.size()) << "the padding is cut off again";
    std::vector<cv::Mat> regions;
    for (const cv::Mat& q : quads)
        regions.push_back(ec::blend_region(tsy::void_mask_utils::hole_from_quad(ec::grow_quad_hole(q, 2)),
                                           ec::BLEND_MARGIN_PX));
    // The movie writer is lossless, so after decoding nothing outside moves by even a level.
    EXPECT_LE(tsy::bench::max_change_outside(output, input, regions), 0.5 / 255.0);
    EXPECT_GT(tsy::bench::region_psnr(output, clip.clean, holes_of(clip.quads)), 24.0);
}

TEST_F(VideoRoad, ExistingResultsAreKeptWhenAskedToSkip) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 3, .object_speed = 6.0});
    stage(clip, "shot");
    ec::RunInferenceArgs args = run_args("shot", 64, 96);
    ec::run_inference(args);
    args.config->experiment["skip_if_exists"] = true;
    ec::run_inference(args);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "shot-fg=-1-0002.mp4"));
    args.config->experiment["skip_if_exists"] = false;
    ec::run_inference(args);
    EXPECT_TRUE(fs::exists(dir_.path() / "out" / "shot-fg=-1-0002.mp4"));
}

TEST_F(VideoRoad, WritersReplacedInBothModulesTakeTheRunsFrames) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 3, .object_speed = 6.0});
    stage(clip, "shot");
    ec::UtilsModule& utils = ec::utils_module();
    ec::PredictScriptModule& script = ec::predict_script_module();
    std::vector<std::string> calls;
    torch::Tensor delivered;
    {
        ec::ScopedReplacement<ec::SaveVideosGridFn> a(utils.save_videos_grid,
                                                      [&](const torch::Tensor& v, const std::string&, int) {
                                                          calls.push_back("utils save");
                                                          delivered = v;
                                                      });
        ec::ScopedReplacement<ec::SaveVideosGridFn> b(script.save_videos_grid,
                                                      [&](const torch::Tensor& v, const std::string&, int) {
                                                          calls.push_back("script save");
                                                          delivered = v;
                                                      });
        ec::ScopedReplacement<ec::SaveInoutRowFn> c(
            script.save_inout_row, [&](const torch::Tensor&, const torch::Tensor&, const torch::Tensor&,
                                       const std::string&, int) { calls.push_back("script row"); });
        ec::run_inference(run_args("shot", 64, 96));
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"script save", "script row"}));
    ASSERT_TRUE(delivered.defined());
    EXPECT_EQ(delivered.sizes(), (c10::IntArrayRef{1, 3, 3, 64, 96}));
    // What the writers receive is the decoded input itself outside the hole: a delivery
    // that skips the movie keeps those pixels bit for bit.
    const ec::VideoMaskInput input = ec::get_video_mask_input(
        "shot", {.sample_size = {64, 96}, .data_rootdir = (dir_.path() / "staging").string(), .dilate_width = 2});
    const std::vector<cv::Mat> in_frames = frames_of(input.video), out_frames = frames_of(delivered);
    const auto quads = ec::decode_video(dir_.path() / "staging/shot/quadmask_0.mp4", 0, 64, 96, true);
    std::vector<cv::Mat> regions;
    for (const cv::Mat& q : quads)
        regions.push_back(ec::blend_region(tsy::void_mask_utils::hole_from_quad(ec::grow_quad_hole(q, 2)),
                                           ec::BLEND_MARGIN_PX));
    std::vector<cv::Mat> first(in_frames.begin(), in_frames.begin() + 3);
    EXPECT_EQ(tsy::bench::max_change_outside(out_frames, first, regions), 0.0);
    EXPECT_FALSE(fs::exists(dir_.path() / "out" / "shot-fg=-1-0001.mp4"));
    // The writers are the modules' own again.
    ec::run_inference(run_args("shot", 64, 96));
    EXPECT_TRUE(fs::exists(dir_.path() / "out" / "shot-fg=-1-0001.mp4"));
}

// Captures a streamed run's frames, and refuses a batch.
class CapturingSink : public ec::FrameSink {
public:
    explicit CapturingSink(std::vector<cv::Mat>& into) : into_(into) {}
    void write(const cv::Mat& rgb) override { into_.push_back(rgb.clone()); }
    void finish() override {}

private:
    std::vector<cv::Mat>& into_;
};

TEST_F(VideoRoad, AStreamedRunGivesTheBatchRunsFramesWindowByWindow) {
    // Seven frames, padded to nine, in windows of four: the streamed road decodes, pads
    // and fills exactly as the batch road does.
    const auto clip = tsy::bench::make_removal_clip({.frames = 7, .object_speed = 6.0});
    stage(clip, "shot");
    ec::PredictScriptModule& script = ec::predict_script_module();
    std::vector<cv::Mat> streamed;
    torch::Tensor batch;
    auto args = run_args("shot", 64, 96);
    args.config->video_model["temporal_window_size"] = 4;
    {
        ec::ScopedReplacement<ec::SaveVideosGridFn> save(
            script.save_videos_grid,
            ec::StreamingVideoWriter{[](const torch::Tensor&, const std::string&, int) { FAIL() << "batch save"; },
                                     [&](const std::string&, int, int h, int w) {
                                         EXPECT_EQ(h, 64);
                                         EXPECT_EQ(w, 96);
                                         return std::make_unique<CapturingSink>(streamed);
                                     }});
        ec::ScopedReplacement<ec::SaveInoutRowFn> row(
            script.save_inout_row,
            ec::StreamingRowWriter{[](const torch::Tensor&, const torch::Tensor&, const torch::Tensor&,
                                      const std::string&, int) { FAIL() << "batch row"; },
                                   [](const std::string&, int, int, int) { return nullptr; }});
        ec::run_inference(args);
    }
    {
        ec::ScopedReplacement<ec::SaveVideosGridFn> save(
            script.save_videos_grid, [&](const torch::Tensor& v, const std::string&, int) { batch = v; });
        ec::ScopedReplacement<ec::SaveInoutRowFn> row(
            script.save_inout_row,
            [](const torch::Tensor&, const torch::Tensor&, const torch::Tensor&, const std::string&, int) {});
        args.generator = at::detail::createCPUGenerator(3);
        ec::run_inference(args);
    }
    ASSERT_TRUE(batch.defined());
    const std::vector<cv::Mat> whole = frames_of(batch);
    ASSERT_EQ(streamed.size(), 7u);
    ASSERT_EQ(whole.size(), 7u);
    for (std::size_t t = 0; t < 7; ++t) EXPECT_EQ(cv::norm(streamed[t], whole[t], cv::NORM_INF), 0.0) << "frame " << t;
}

// A movie's frames as a scripted reader hands them over: `count` frames of one size.
class ScriptedFrames : public ec::FrameSource {
public:
    ScriptedFrames(int count, cv::Size size, int type) : left_(count), size_(size), type_(type) {}
    bool next(cv::Mat& frame) override {
        if (left_-- <= 0) return false;
        frame = cv::Mat(size_, type_, cv::Scalar::all(40));
        return true;
    }

private:
    int left_;
    cv::Size size_;
    int type_;
};

TEST_F(VideoRoad, AStagedClipDecodesEachMovieOnceAndReadsTheFramesTheBatchDecodeGives) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 7, .object_speed = 6.0});
    const fs::path seq = stage(clip, "shot");
    std::map<std::string, int> opened;
    const ec::OpenFramesFn counting = [&](const fs::path& movie, const ec::VideoReadRequest& request) {
        ++opened[movie.filename().string()];
        return ec::open_ffmpeg_frames(movie, request);
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
    std::vector<cv::Mat> rgb, quads;
    {
        ec::StagedClip staged(seq, "shot", counting, 20, 64, 96, 2,
                              [&](std::int64_t done, std::int64_t bound) { decoded.emplace_back(done, bound); });
        EXPECT_EQ(staged.frames(), 7);
        EXPECT_EQ(staged.padded_frames(), 9);
        for (std::int64_t t = 0; t < staged.padded_frames(); ++t) {
            cv::Mat frame, quad;
            staged.read(t, frame, quad);
            // Read back from the spool, a picture of its own: the clip holds no frame.
            EXPECT_EQ(frame.u->refcount, 1) << "frame " << t;
            rgb.push_back(frame.clone());
            quads.push_back(quad.clone());
        }
        EXPECT_TRUE(fs::exists(seq / "input_video.frames"));
    }
    EXPECT_EQ(opened, (std::map<std::string, int>{{"input_video.mp4", 1}, {"quadmask_0.mp4", 1}}));
    EXPECT_FALSE(fs::exists(seq / "input_video.frames")) << "the decoded frames go with the clip";
    EXPECT_FALSE(fs::exists(seq / "quadmask_0.frames"));
    ASSERT_EQ(decoded.size(), 7u);
    for (std::size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(decoded[i], (std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(i) + 1, 20)));

    const auto batch_rgb = ec::decode_video(seq / "input_video.mp4", 20, 64, 96, false);
    const auto batch_quads = ec::decode_video(seq / "quadmask_0.mp4", 20, 64, 96, true);
    ASSERT_EQ(batch_rgb.size(), 7u);
    for (std::int64_t t = 0; t < 9; ++t) {
        const std::size_t source = static_cast<std::size_t>(ec::mirrored_index(t, 7));
        cv::Mat scaled;
        rgb[static_cast<std::size_t>(t)].convertTo(scaled, CV_32FC3, 1.0 / 255.0);
        EXPECT_EQ(cv::norm(scaled, batch_rgb[source], cv::NORM_INF), 0.0) << "frame " << t;
        EXPECT_EQ(cv::norm(quads[static_cast<std::size_t>(t)], ec::grow_quad_hole(batch_quads[source], 2),
                           cv::NORM_INF),
                  0.0)
            << "quad " << t;
    }
}

TEST_F(VideoRoad, AStagedClipThatCannotBeReadSaysWhichMovieAndWhy) {
    const fs::path seq = dir_.path() / "staging" / "shot";
    fs::create_directories(seq);
    struct Case {
        const char* what;
        int video_frames;
        int quad_frames;
        cv::Size quad_size;
        std::string words;
        bool value_error;
    };
    const cv::Size right(96, 64);
    const std::vector<Case> cases = {
        {"a video without frames", 0, 3, right, "no frames were read from " + (seq / "input_video.mp4").string(), false},
        {"a quad mask without frames", 3, 0, right, "no frames were read from " + (seq / "quadmask_0.mp4").string(),
         false},
        {"a short quad mask", 3, 2, right, "the quad mask of shot holds 2 frames but the video 3", true},
        {"a quad mask of another size", 3, 3, cv::Size(48, 32), "a frame of 48x32 instead of 96x64", false},
    };
    for (const Case& c : cases) {
        const ec::OpenFramesFn open = [&](const fs::path& movie, const ec::VideoReadRequest& request) {
            const bool quad = movie.filename() == "quadmask_0.mp4";
            return std::make_unique<ScriptedFrames>(quad ? c.quad_frames : c.video_frames,
                                                    quad ? c.quad_size : cv::Size(request.width, request.height),
                                                    request.grey ? CV_8UC1 : CV_8UC3);
        };
        try {
            ec::StagedClip staged(seq, "shot", open, 10, 64, 96, 2);
            ADD_FAILURE() << c.what << " was read";
        } catch (const tsy::ValueError& e) {
            EXPECT_TRUE(c.value_error) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.what << ": " << e.what();
        } catch (const tsy::EngineError& e) {
            EXPECT_FALSE(c.value_error) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(seq / "input_video.frames")) << c.what;
        EXPECT_FALSE(fs::exists(seq / "quadmask_0.frames")) << c.what;
    }
}

// A movie as a fake reader hands it over: frame i of level 10 + i (the quad mask all kept),
// `yields` frames, no more than the request's limit, while its header states `states`.
// With `fail_at` the reader breaks at that frame; frame `gate_at` waits for `gate`.
struct FakeMovie {
    int yields;
    std::optional<std::int64_t> states;
    int fail_at = -1;
};

class StatedFrames : public ec::FrameSource {
public:
    StatedFrames(FakeMovie movie, const ec::VideoReadRequest& request, std::shared_future<void> gate = {},
                 int gate_at = -1)
        : movie_(movie), request_(request), gate_(std::move(gate)), gate_at_(gate_at) {}
    bool next(cv::Mat& frame) override {
        if (at_ == movie_.fail_at) throw tsy::Error("the reader broke at frame " + std::to_string(at_));
        const int limit = request_.max_frames > 0 ? std::min(movie_.yields, request_.max_frames) : movie_.yields;
        if (at_ >= limit) return false;
        if (at_ == gate_at_) gate_.wait();
        frame = cv::Mat(request_.height, request_.width, request_.grey ? CV_8UC1 : CV_8UC3,
                        cv::Scalar::all(request_.grey ? tsy::void_mask_utils::QUAD_KEEP : 10 + at_));
        ++at_;
        return true;
    }
    std::optional<std::int64_t> stated_frames() const override { return movie_.states; }

private:
    FakeMovie movie_;
    ec::VideoReadRequest request_;
    std::shared_future<void> gate_;
    int gate_at_;
    int at_ = 0;
};

TEST_F(VideoRoad, AStagedClipTakesItsLengthFromTheHeadersAndHoldsTheDecodeToIt) {
    const fs::path seq = dir_.path() / "staging" / "shot";
    fs::create_directories(seq);
    const std::string video = (seq / "input_video.mp4").string(), mask = (seq / "quadmask_0.mp4").string();
    enum class Fails { no, building, reading };
    struct Case {
        const char* what;
        FakeMovie video;
        FakeMovie mask;
        int max_frames;
        std::int64_t frames;  // the clip's length, known before any frame is read
        Fails fails;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"headers that count the frames", {5, 5}, {5, 5}, 10, 5, Fails::no, ""},
        {"headers past the frame limit", {9, 9}, {9, 9}, 4, 4, Fails::no, ""},
        {"a video short of its header", {3, 5}, {5, 5}, 10, 5, Fails::reading,
         video + " holds 3 frames but its header counts 5"},
        {"a video past its header", {6, 5}, {6, 6}, 10, 5, Fails::reading,
         video + " holds 6 frames but its header counts 5"},
        {"a quad mask whose header counts fewer frames than the video", {5, 5}, {3, 3}, 10, 0, Fails::building,
         "the quad mask of shot holds 3 frames but the video 5"},
        {"a quad mask short of its header", {5, 5}, {3, 5}, 10, 5, Fails::reading,
         mask + " holds 3 frames but its header counts 5"},
        {"a reader that breaks mid-way", {5, 5, 2}, {5, 5}, 10, 5, Fails::reading, "the reader broke at frame 2"},
        {"a quad mask reader that breaks mid-way", {5, 5}, {5, 5, 2}, 10, 5, Fails::reading,
         "the reader broke at frame 2"},
        // Of two faults, the one at the earlier frame is told, the video's first at the same frame.
        {"a video and its quad mask short of their headers, the mask shorter", {3, 5}, {2, 5}, 10, 5, Fails::reading,
         mask + " holds 2 frames but its header counts 5"},
        {"a video and its quad mask as short of their headers", {3, 5}, {3, 5}, 10, 5, Fails::reading,
         video + " holds 3 frames but its header counts 5"},
        {"a video that breaks before its quad mask does", {5, 5, 1}, {5, 5, 3}, 10, 5, Fails::reading,
         "the reader broke at frame 1"},
        {"a video that breaks at the frame where its quad mask ends short", {5, 5, 3}, {3, 5}, 10, 5, Fails::reading,
         "the reader broke at frame 3"},
    };
    for (const Case& c : cases) {
        const ec::OpenFramesFn open = [&](const fs::path& movie, const ec::VideoReadRequest& request) {
            return std::make_unique<StatedFrames>(movie.filename() == "quadmask_0.mp4" ? c.mask : c.video, request);
        };
        std::string failure;
        bool value_error = false;
        std::int64_t read = 0;
        try {
            ec::StagedClip staged(seq, "shot", open, c.max_frames, 64, 96, 2);
            EXPECT_EQ(staged.frames(), c.frames) << c.what;
            for (; read < staged.padded_frames(); ++read) {
                cv::Mat frame, quad;
                staged.read(read, frame, quad);
                EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], 10 + ec::mirrored_index(read, c.frames))
                    << c.what << ": frame " << read;
            }
        } catch (const tsy::Error& e) {
            failure = e.what();
            value_error = dynamic_cast<const tsy::ValueError*>(&e) != nullptr;
        }
        if (c.fails == Fails::no) {
            EXPECT_EQ(failure, "") << c.what;
            EXPECT_EQ(read, ec::padded_length(c.frames)) << c.what;
        } else {
            EXPECT_NE(failure.find(c.words), std::string::npos) << c.what << ": " << failure;
            EXPECT_EQ(value_error, c.fails == Fails::building) << c.what << ": " << failure;
            // Never a clip cut short or padded out: the last frame is not read.
            if (c.fails == Fails::reading) {
                EXPECT_LT(read, c.frames) << c.what;
            }
        }
        EXPECT_FALSE(fs::exists(seq / "input_video.frames")) << c.what;
        EXPECT_FALSE(fs::exists(seq / "quadmask_0.frames")) << c.what;
    }
}

using tsy::test_memory_group::FakeGroupLimits;

// A mask's reader that says when it is let go.
struct LetGo : StatedFrames {
    LetGo(FakeMovie movie, const ec::VideoReadRequest& request, std::promise<void>& gone)
        : StatedFrames(movie, request), gone_(gone) {}
    ~LetGo() override { gone_.set_value(); }
    std::promise<void>& gone_;
};

// The read waits for a frame still being decoded. The quad mask's decoder (a process of
// its own) is meanwhile read to its end and let go, not held a frame behind the video's.
TEST_F(VideoRoad, AStagedClipsReadWaitsForAFrameStillBeingDecoded) {
    const fs::path seq = dir_.path() / "staging" / "shot";
    fs::create_directories(seq);
    // On a host whose tasks are limited the clip is decoded before the fill (below).
    const FakeGroupLimits unlimited(dir_.path() / "groups", std::nullopt);
    std::promise<void> decodable;
    const std::shared_future<void> gate = decodable.get_future().share();
    std::promise<void> mask_gone;
    const ec::OpenFramesFn open = [&](const fs::path& movie,
                                      const ec::VideoReadRequest& request) -> std::unique_ptr<ec::FrameSource> {
        if (movie.filename() == "quadmask_0.mp4") return std::make_unique<LetGo>(FakeMovie{4, 4}, request, mask_gone);
        return std::make_unique<StatedFrames>(FakeMovie{4, 4}, request, gate, 2);
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> decoded;
    ec::StagedClip staged(seq, "shot", open, 10, 64, 96, 2,
                          [&](std::int64_t done, std::int64_t bound) { decoded.emplace_back(done, bound); });
    EXPECT_EQ(staged.frames(), 4) << "the length is known before the decode reaches the end";
    const auto level = [&](std::int64_t t) {
        cv::Mat frame, quad;
        staged.read(t, frame, quad);
        return static_cast<int>(frame.at<cv::Vec3b>(0, 0)[0]);
    };
    EXPECT_EQ(level(0), 10);
    EXPECT_EQ(level(1), 11);
    std::future<int> third = std::async(std::launch::async, level, 2);
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
        << "frame 2 was read before it was decoded";
    EXPECT_EQ(mask_gone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the mask's reader was held while the video waited at its frame 2";
    decodable.set_value();
    EXPECT_EQ(third.get(), 12);
    EXPECT_EQ(level(3), 13);
    EXPECT_EQ(level(4), 12) << "the padding mirrors back";
    const std::vector<std::pair<std::int64_t, std::int64_t>> each = {{1, 10}, {2, 10}, {3, 10}, {4, 10}};
    EXPECT_EQ(decoded, each);
}

// Under a pids limit the decoders' tasks are not in the room the fill's pools were sized
// by: the clip is decoded whole, on the caller's thread, before the staged clip is made,
// and its frames and grown holes are those of a decode beside the fill.
TEST_F(VideoRoad, UnderAPidsLimitAStagedClipIsDecodedBeforeItIsRead) {
    const fs::path seq = dir_.path() / "staging" / "shot";
    fs::create_directories(seq);
    const ec::OpenFramesFn open = [](const fs::path&, const ec::VideoReadRequest& request) {
        return std::make_unique<StatedFrames>(FakeMovie{4, 4}, request);
    };
    auto read_all = [&](std::optional<int> pids_max, std::vector<std::int64_t>* told_in_constructor) {
        const FakeGroupLimits groups(dir_.path() / (pids_max ? "limited" : "unlimited"), pids_max);
        std::vector<std::int64_t> told;
        ec::StagedClip staged(seq, "shot", open, 10, 64, 96, 2,
                              [&](std::int64_t done, std::int64_t) { told.push_back(done); });
        if (told_in_constructor) *told_in_constructor = told;
        std::vector<cv::Mat> out;
        for (std::int64_t t = 0; t < staged.frames(); ++t) {
            cv::Mat frame, quad;
            staged.read(t, frame, quad);
            out.push_back(frame.clone());
            out.push_back(quad.clone());
        }
        return out;
    };
    std::vector<std::int64_t> told;
    const std::vector<cv::Mat> limited = read_all(64, &told);
    EXPECT_EQ(told, (std::vector<std::int64_t>{1, 2, 3, 4})) << "the decode was not whole before the first read";
    const std::vector<cv::Mat> beside = read_all(std::nullopt, nullptr);
    ASSERT_EQ(limited.size(), beside.size());
    for (std::size_t i = 0; i < limited.size(); ++i)
        EXPECT_EQ(cv::norm(limited[i], beside[i], cv::NORM_INF), 0.0) << i;
}

TEST_F(VideoRoad, AMoviesHeaderCountsItsFramesWithoutADecode) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 7, .object_speed = 6.0});
    const fs::path seq = stage(clip, "shot");
    EXPECT_EQ(ec::mp4_video_frames(seq / "input_video.mp4"), 7);
    EXPECT_EQ(ec::mp4_video_frames(seq / "quadmask_0.mp4"), 7);
    EXPECT_EQ(ec::mp4_video_frames(seq / "prompt.json"), std::nullopt);
    EXPECT_EQ(ec::mp4_video_frames(seq / "none.mp4"), std::nullopt);
    // A movie cut off before its header is complete says nothing.
    fs::copy_file(seq / "input_video.mp4", seq / "cut.mp4");
    fs::resize_file(seq / "cut.mp4", 64);
    EXPECT_EQ(ec::mp4_video_frames(seq / "cut.mp4"), std::nullopt);
    // A FIFO swapped with the movie in a tight loop while the header is counted: each count
    // is the movie's or none, and none waits on the FIFO.
    const fs::path movie = seq / "input_video.mp4", own = seq / ".own", fifo = seq / ".fifo", again = seq / ".again";
    fs::create_hard_link(movie, own);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::mkfifo(fifo.c_str(), 0600);
            fs::rename(fifo, movie);
            fs::create_hard_link(own, again);
            fs::rename(again, movie);
        }
    });
    std::future<bool> counts = std::async(std::launch::async, [&] {
        bool each_right = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < until) {
            const std::optional<std::int64_t> n = ec::mp4_video_frames(movie);
            each_right = each_right && (!n || *n == 7);
        }
        return each_right;
    });
    const bool answered = counts.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stop = true;
    swapper.join();
    if (!answered) {
        const int end = ::open(movie.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (end >= 0) ::close(end);
        ADD_FAILURE() << "the count waited on a FIFO";
    }
    EXPECT_TRUE(counts.get());
}

// A staged movie that is no movie (a playlist or a concatenation list naming a movie
// elsewhere, a FIFO) is refused by the engine's own readers, batch and streamed, naming it:
// the movie it names is never decoded in its place, and the header count does not wait on
// a FIFO.
TEST_F(VideoRoad, AStagedMovieThatIsNoMovieIsRefusedNamingIt) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 5, .object_speed = 6.0});
    const fs::path outside = stage(clip, "elsewhere") / "input_video.mp4";
    const fs::path seq = dir_.path() / "staging" / "shot";
    fs::create_directories(seq);
    const std::string url = "file://" + outside.string();
    const std::pair<const char*, std::string> non_movies[] = {
        {"hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"concat.mp4", "ffconcat version 1.0\nfile '" + outside.string() + "'\n"},
        {"url.mp4", url + "\n"},
        {"fifo.mp4", ""},
    };
    const ec::VideoReadRequest request{.height = 64, .width = 96};
    for (const auto& [name, text] : non_movies) {
        SCOPED_TRACE(name);
        const fs::path movie = seq / name;
        if (text.empty()) ASSERT_EQ(::mkfifo(movie.c_str(), 0600), 0);
        else tsy::testing::write_file(movie, text);
        EXPECT_EQ(ec::mp4_video_frames(movie), std::nullopt);
        try {
            ec::own_read_frames(movie, request);
            ADD_FAILURE() << "read as a movie";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(movie.string()), std::string::npos) << e.what();
        }
        try {
            const std::unique_ptr<ec::FrameSource> frames = ec::open_ffmpeg_frames(movie, request);
            cv::Mat frame;
            while (frames->next(frame)) {
            }
            ADD_FAILURE() << "streamed as a movie";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(movie.string()), std::string::npos) << e.what();
        }
    }
}

// The pass's work as the pipeline's listener sees it: the clip's decode and the fill
// beside it, one work that only grows and ends whole.
TEST_F(VideoRoad, AStreamedRunTellsItsDecodeAndItsFillAsOneGrowingWork) {
    const auto clip = tsy::bench::make_removal_clip({.frames = 7, .object_speed = 6.0});
    stage(clip, "shot");
    auto args = run_args("shot", 64, 96);
    args.config->data["max_video_length"] = 9;
    std::vector<double> shares;
    args.pipeline->on_work = [&](long long done, long long total) {
        ASSERT_GT(total, 0);
        shares.push_back(static_cast<double>(done) / static_cast<double>(total));
    };
    ec::run_inference(args);
    ASSERT_GT(shares.size(), 7u);
    // The first frame decoded of at most nine is told before the fill has done anything.
    EXPECT_NEAR(shares.front(), 0.1 * 1 / 9, 1e-5);
    for (std::size_t i = 1; i < shares.size(); ++i) EXPECT_GE(shares[i], shares[i - 1]) << "report " << i;
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    EXPECT_TRUE(static_cast<bool>(args.pipeline->on_work)) << "the run's own listener is put back";
}

// The frames a movie is encoded from lie beside it for the encode: with the movie's folder
// held (as the server holds its output folder) and then moved aside and its name linked to
// another shot's folder holding a file of the same name, the other shot's file is neither
// written nor removed, and the movie lands in the folder held.
TEST_F(VideoRoad, TheFramesAMovieIsEncodedFromGoFromTheFolderHeldNeverFromOneSwappedIn) {
    const tsy::bench::RemovalClip clip = tsy::bench::make_removal_clip({.width = 32, .height = 16, .frames = 3});
    const fs::path folder = dir_.path() / "shot" / "v001", other = dir_.path() / "other shot" / "v001";
    fs::create_directories(folder);
    tsy::testing::write_file(other / "m.mp4.frames.rgb", "the other shot's");
    const auto before = tsy::testing::tree_of(other);
    const tsy::held_folder::Pin held(tsy::held_folder::HeldFolder::open(folder));
    const fs::path aside = tsy::testing::swap_for_link(folder, other);
    ec::own_save_videos_grid(video_tensor(clip.frames), (folder / "m.mp4").string(), 12);
    EXPECT_EQ(tsy::testing::tree_of(other), before) << "the other shot keeps its file as it was";
    EXPECT_TRUE(fs::is_regular_file(aside / "m.mp4"));
    EXPECT_FALSE(fs::exists(aside / "m.mp4.frames.rgb"));
}

TEST_F(VideoRoad, AMissingScriptFailsLikeAFailedImport) {
    fs::remove(dir_.path() / std::string(ec::REPOSITORY_REL) / "inference/cogvideox_fun/predict_v2v.module");
    ec::forget_modules();
    EXPECT_THROW(ec::run_inference(run_args("shot", 64, 96)), ec::ModuleNotFoundError);
}

TEST(EraseSetup, TheAppReportsTheRemovalModelsPresent) {
    const char* bin_dir = std::getenv("TSY_TEST_BINARY_DIR");
    const fs::path app = bin_dir ? fs::path(bin_dir) / "app" / "tessaly-app" : fs::path();
    if (!bin_dir || !fs::is_regular_file(app)) GTEST_SKIP() << "tessaly-app is not built";
    TempDir models("tsy-erase-models"), home("tsy-erase-home");
    ec::write_model_folder(models.path());
    tsy::subprocess::Environ env = tsy::subprocess::current_environ();
    env["TESSALY_MODELS_PATH"] = models.path().string();
    env["XDG_CONFIG_HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = home.path().string();
    env["HOME"] = home.path().string();
    const auto r = tsy::subprocess::run({.argv = {app.string(), "models"}, .env = env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* key : {"void_backbone", "void_pass1", "void_pass2"}) {
        const std::size_t at = r.out.find(std::string("\n") + key + " ");
        ASSERT_NE(at, std::string::npos) << key << "\n" << r.out;
        const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(" present "), std::string::npos) << line;
    }
    const std::string missing = r.out.substr(r.out.find("Missing download groups:"));
    EXPECT_EQ(missing.find("  void "), std::string::npos) << missing;
}

}  // namespace video_test
