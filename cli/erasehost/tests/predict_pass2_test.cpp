// The Pass 2 request in process on a clip longer than the fill's window: the clip streamed
// through the video package's reader gives the same frames, events and answer as the
// clip decoded whole, in the raw delivery and in the movie.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"

namespace predict_pass2_test {

using namespace erasehost_test;

constexpr int kFrames = 13;

class Pass2Roads : public ModelFolderTest {
protected:
    Pass2Roads()
        : env_({{"TESSALY_VOID_NOISE_CACHE", "0"}, {"TESSALY_VOID_REPEATABLE_NOISE", "1"}}) {
        const tsy::bench::RemovalClip clip =
            tsy::bench::make_removal_clip({.width = 48, .height = 32, .frames = kFrames, .object_speed = 1.5});
        torch::Tensor video = torch::empty({kFrames, 32, 48, 3});
        torch::Tensor mask = torch::empty({kFrames, 32, 48});
        for (int t = 0; t < kFrames; ++t) {
            std::memcpy(video[t].data_ptr<float>(), clip.frames[t].ptr<float>(0), 32 * 48 * 3 * sizeof(float));
            cv::Mat m;
            clip.quads[t].convertTo(m, CV_32F, 1.0 / 255.0);
            std::memcpy(mask[t].data_ptr<float>(), m.ptr<float>(0), 32 * 48 * sizeof(float));
        }
        fs::create_directories(tmp.path() / "shot");
        ec::own_save_videos_grid(video.permute({3, 0, 1, 2}).unsqueeze(0), plate().string(), 12);
        ec::own_save_videos_grid(mask.unsqueeze(0).unsqueeze(0), quad().string(), 12);
        s = server();
    }
    fs::path plate() const { return tmp.path() / "shot" / "pass1.mp4"; }
    fs::path quad() const { return tmp.path() / "shot" / "quad.mp4"; }

    // One request; its events, the response last.
    std::vector<Json> run(const std::string& out, Json extra = Json::object()) {
        // Windows of four frames: the 13 frames cross three window boundaries.
        Json params = {{"pass1_video_path", plate().string()}, {"mask_path", quad().string()},
                       {"prompt", "street"}, {"output_dir", (tmp.path() / out).string()},
                       {"num_inference_steps", 2}, {"sample_size", "32x48"}, {"temporal_window_size", 4},
                       {"video_name", "shot"}};
        for (auto& [k, v] : extra.items()) params[k] = v;
        events.clear();
        s->handle_predict_pass2(Json(out), params);
        return events;
    }
    // The request with the package's reader wrapped to count its calls: whole movies
    // read, and movies opened to be read a frame at a time. With `whole_only` the reader
    // hands over whole movies alone.
    std::vector<Json> run_counted(const std::string& out, Json extra, bool whole_only) {
        auto& slot = ec::video_package().read_frames;
        const ec::ReadFramesFn own = slot.get();
        const ec::StreamingReader* streaming = own.target<ec::StreamingReader>();
        EXPECT_NE(streaming, nullptr);
        const ec::ReadFramesFn whole = [this, own](const fs::path& movie, const ec::VideoReadRequest& r) {
            ++whole_reads;
            return own(movie, r);
        };
        if (whole_only) slot = whole;
        else
            slot = ec::ReadFramesFn(ec::StreamingReader{
                whole, [this, open = streaming->open](const fs::path& movie, const ec::VideoReadRequest& r) {
                    ++opened;
                    return open(movie, r);
                }});
        whole_reads = opened = 0;
        std::vector<Json> ev;
        try {
            ev = run(out, std::move(extra));
        } catch (...) {
            slot = own;
            throw;
        }
        slot = own;
        return ev;
    }
    std::vector<Json> run_streamed(const std::string& out, Json extra = Json::object()) {
        std::vector<Json> ev = run_counted(out, std::move(extra), false);
        EXPECT_EQ(whole_reads, 0);
        EXPECT_GE(opened, 2);  // the clip and its mask
        return ev;
    }
    std::vector<Json> run_whole(const std::string& out, Json extra = Json::object()) {
        std::vector<Json> ev = run_counted(out, std::move(extra), true);
        EXPECT_GE(whole_reads, 2);
        return ev;
    }
    static Json delivery(const fs::path& dir) {
        return {{"dump_raw_levels", true}, {"raw_dump_dir", dir.string()}, {"delivery_stem", "p2"},
                {"delivery_first", 1001}, {"delivery_count", kFrames}};
    }
    // The events without the run's id and duration and the outputs' folders.
    static std::vector<Json> comparable(std::vector<Json> ev) {
        for (Json& e : ev) {
            e["id"] = "r";
            if (e.value("type", "") != "response") continue;
            e["data"].erase("elapsed_sec");
            for (Json& o : e["data"]["outputs"]) o = fs::path(o.get<std::string>()).filename().string();
        }
        return ev;
    }

    tsy::testing::ScopedEnv env_;
    std::unique_ptr<eh::VoidServer> s;
    int whole_reads = 0;
    int opened = 0;
};

TEST_F(Pass2Roads, StreamedClipGivesTheWholeClipsFramesAcrossWindows) {
    const fs::path streamed = tmp.path() / "exr_streamed", whole = tmp.path() / "exr_whole";
    const std::vector<Json> ev_streamed = run_streamed("o1", delivery(streamed));
    const std::vector<Json> ev_whole = run_whole("o2", delivery(whole));
    ASSERT_EQ(ev_streamed.back()["success"], true) << ev_streamed.back();
    EXPECT_EQ(comparable(ev_streamed), comparable(ev_whole));
    for (int t = 0; t < kFrames; ++t) {
        const std::string name = fmt::format("p2_{:06d}.exr", 1001 + t);
        const cv::Mat a = cv::imread((streamed / name).string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((whole / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(a.empty()) << name;
        ASSERT_EQ(a.size(), b.size()) << name;
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << name;  // bit for bit
    }
    EXPECT_FALSE(fs::exists(streamed / "p2_001014.exr"));

    // The movies, padding frames and all, decoded again.
    const std::vector<Json> movie_streamed = run_streamed("m1");
    const std::vector<Json> movie_whole = run_whole("m2");
    ASSERT_EQ(movie_streamed.back()["success"], true) << movie_streamed.back();
    EXPECT_EQ(comparable(movie_streamed), comparable(movie_whole));
    const ec::VideoReadRequest r{.height = 32, .width = 48};
    const std::vector<cv::Mat> a =
        ec::own_read_frames(movie_streamed.back()["data"]["outputs"][0].get<std::string>(), r);
    const std::vector<cv::Mat> b = ec::own_read_frames(movie_whole.back()["data"]["outputs"][0].get<std::string>(), r);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t t = 0; t < a.size(); ++t) EXPECT_EQ(cv::norm(a[t], b[t], cv::NORM_INF), 0.0) << t;
}

}  // namespace predict_pass2_test
