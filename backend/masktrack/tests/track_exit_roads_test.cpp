// The ways a whole track call ends early, over the real segmentation server child and its
// CPU engine, on a synthetic clip of one disc with known masks: a cancellation in the middle
// of a propagation and the continue after it, and the card running out of memory, once (the
// track restarts from where it stopped) or at every session (the track gives up). What is
// checked is what a compositor finds afterwards: the layer folder, the session's resume
// records, the warnings, and whether the server was told to drop the frames it kept.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/tests/tracker_fixtures.h"
#include "backend/masktrack/track_call.h"
#include "engines/segmentation/model_folder.h"

namespace track_exit_roads_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using tsy::testing::ScopedEnv;
using tsy::masktrack::testing::iou;
using tsy::masktrack::testing::PassingTracker;
using tsy::testing::TempDir;

constexpr std::int64_t kFirstDisk = 1001;
constexpr int kFrames = 16;
const cv::Size kPlate(160, 120);
constexpr int kRadius = 16;

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The clip's ground truth: a red disc drifting right.
cv::Point centre(int f) { return {40 + 3 * f, 60}; }
cv::Mat truth(int f) {
    cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
    cv::circle(m, centre(f), kRadius, 255, cv::FILLED);
    return m;
}

void write_clip(const fs::path& frames) {
    fs::create_directories(frames);
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
        bgr.setTo(cv::Scalar(30, 30, 215), truth(f));
        const fs::path path = frames / names::name({std::string("plate")}, {.frame = kFirstDisk + f, .ext = "png"});
        if (!cv::imwrite(path.string(), bgr)) throw std::runtime_error("cannot write " + path.string());
    }
}

// The real client with the requests that matter here counted, and a hook after each mask.
class CountingTracker : public PassingTracker {
public:
    using PassingTracker::PassingTracker;

    std::function<void()> after_mask{};

    Json start_video_session(const fs::path& frames, const Json& p, const clients::TrackerCallbacks& cb) override {
        note("start_video_session", p);
        return inner_->start_video_session(frames, p, cb);
    }
    Json propagate(const Json& p, const clients::TrackerCallbacks& cb) override {
        note("propagate", p);
        clients::TrackerCallbacks mine = cb;
        mine.on_frame_mask = [this, cb](const Json& record) {
            if (cb.on_frame_mask) cb.on_frame_mask(record);
            if (after_mask) after_mask();
        };
        return inner_->propagate(p, mine);
    }
    void release_frames() override {
        note("release_frames", Json::object());
        inner_->release_frames();
    }
    clients::SAM3Client* client() const { return dynamic_cast<clients::SAM3Client*>(inner_.get()); }
};

class TrackExitRoads : public ::testing::Test {
protected:
    TempDir tmp{"tsy-track-exit-roads"};
    ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                  {"XDG_CACHE_HOME", (tmp / "cache").string()},
                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                  {"TESSALY_MODELS_ROOTS", tmp.path().string()},
                  {"TMPDIR", tmp.path().string()}};
    SegmentationMixin service;
    std::shared_ptr<CountingTracker> recorder;
    promptbench::Promptbench session;
    progress::ProgressContext ctx;
    std::atomic<bool> cancelled{false};
    std::vector<std::string> warned;
    // Runs after each streamed mask was handed to the track.
    std::function<void()> on_mask{};
    fs::path checkpoint;

    fs::path frames() const { return tmp / "clip" / "frames"; }
    fs::path masks() const { return tmp / "clip" / "alpha" / "Hard"; }

    void SetUp() override {
        checkpoint = segmentation::write_model_folder(tmp / "models");
        write_clip(frames());
        clients::ClientFactories f = clients::default_factories();
        f.sam3_tracker = [made = f.sam3_tracker, this](const clients::SAM3TrackerOptions& o) {
            recorder = std::make_shared<CountingTracker>(made(o));
            recorder->after_mask = [this] {
                if (on_mask) on_mask();
            };
            return recorder;
        };
        service.set_client_factories(f);
        ctx.clip_name = "discs";
        ctx.on_warning = [this](const std::string& text) { warned.push_back(text); };
        ctx.cancel_source = [this] { return cancelled.load(); };

        // One layer, one object, a box keyframe around the disc on the first frame.
        auto layer = std::make_shared<promptbench::Layer>(
            promptbench::LayerFields{.object_id = 1, .name = "Red", .color = "#808080", .member_obj_ids = {1}});
        session.layers.push_back(layer);
        auto meta = std::make_shared<promptbench::ObjectMeta>(
            promptbench::ObjectMeta{.sam3_obj_id = 1, .parent_layer_id = 1});
        session.objects.set(1, meta);
        auto kf = promptbench::Keyframe::make(0);
        const cv::Point c = centre(0);
        const int m = kRadius + 6;
        kf->prompt = promptbench::PromptBlock({.box = std::vector<double>{
                                                   double(c.x - m) / kPlate.width, double(c.y - m) / kPlate.height,
                                                   double(c.x + m) / kPlate.width, double(c.y + m) / kPlate.height}});
        meta->keyframes.set(0, kf);
        layer->keyframes.set(0, kf);
    }

    void faults(const std::string& doc) const {
        std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << doc;
    }

    std::int64_t track(const std::string& mode = "continue") {
        return service.track_segmentation_layers({.session = &session,
                                                  .frames_dir = frames(),
                                                  .masks_base_dir = masks(),
                                                  .total_frames = kFrames,
                                                  .ctx = &ctx,
                                                  .track_direction = std::string("forward"),
                                                  .track_mode = mode,
                                                  .start_frame = kFirstDisk});
    }
    // Redraws the keyframe's box `grow` pixels wider, so every frame it governs is stale.
    void redraw_box(int grow) {
        const cv::Point c = centre(0);
        const int m = kRadius + 6 + grow;
        auto kf = promptbench::Keyframe::make(0);
        kf->prompt = promptbench::PromptBlock({.box = std::vector<double>{
                                                   double(c.x - m) / kPlate.width, double(c.y - m) / kPlate.height,
                                                   double(c.x + m) / kPlate.width, double(c.y + m) / kPlate.height}});
        session.objects.get(1)->get()->keyframes.set(0, kf);
        session.get_layer(1)->keyframes.set(0, kf);
    }
    std::map<int, std::string> snapshot() const {
        std::map<int, std::string> out;
        for (int f = 0; f < kFrames; ++f) {
            std::ifstream in(composite(f), std::ios::binary);
            out[f] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }

    fs::path composite(int f) const { return mask_publish::layer_frame_path(masks(), 1, f, kFirstDisk); }
    std::set<int> frames_with_masks() const {
        std::set<int> out;
        for (int f = 0; f < kFrames; ++f)
            if (fs::exists(composite(f))) out.insert(f);
        return out;
    }
    std::size_t count(const std::string& op) const { return recorder ? recorder->params(op).size() : 0; }
    bool warned_with(const std::string& fragment) const {
        for (const auto& w : warned)
            if (w.find(fragment) != std::string::npos) return true;
        return false;
    }
    std::string all_warnings() const {
        std::string out;
        for (const auto& w : warned) out += w + "\n";
        return out;
    }
};

TEST_F(TrackExitRoads, ACancelMidPropagationKeepsTheStreamedMasksAndTheContinueTracksOnlyTheRest) {
    int seen = 0;
    on_mask = [&] {
        if (++seen == 5) cancelled = true;
    };
    // Each frame takes a while, so the server cannot stream far past the cancel before the
    // track ends it, however loaded the machine is.
    faults(R"({"frame_delay_ms": 600})");
    EXPECT_THROW(track(), JobCancelledError);
    fs::remove(checkpoint.parent_path() / "cpu_engine_faults.json");

    EXPECT_GE(count("release_frames"), 1u) << "the server drops the frames it kept for the job";
    const std::set<int> kept = frames_with_masks();
    ASSERT_GE(kept.size(), 5u) << "the masks streamed before the cancel are in the layer folder";
    ASSERT_LT(kept.size(), static_cast<std::size_t>(kFrames)) << "the cancel stopped the propagation";
    const int boundary = *kept.rbegin();
    EXPECT_EQ(static_cast<int>(kept.size()), boundary + 1) << "kept frames are one stretch from the keyframe";
    for (int f : kept) EXPECT_GE(iou(composite(f), truth(f)), 0.8) << "frame " << f;

    ASSERT_EQ(session._resume_checkpoints.size(), 1u);
    const Json& resume = session._resume_checkpoints.front();
    // The checkpoint stands on the last frame the track saw streamed; the mask the server
    // was writing while the cancel went out may lie one frame past it.
    const int at = resume["frame_index"].get<int>();
    EXPECT_GE(at, 4) << "past the five masks seen before the cancel";
    EXPECT_GE(boundary - at, 0);
    EXPECT_LE(boundary - at, 1);
    EXPECT_EQ(resume["direction"], "forward");
    ASSERT_TRUE(resume.contains("mask_path"));
    EXPECT_GE(iou(resume["mask_path"].get<std::string>(), truth(at)), 0.8)
        << "the checkpoint is prompted with the layer's own mask there";
    EXPECT_TRUE(warned_with("Cancelled \u2014 kept " + std::to_string(kept.size()) +
                            " tracked frame(s), created 1 resume key(s)."))
        << all_warnings();

    // The continue walks from the operator's keyframe again but writes only the frames
    // the cancel left: the kept masks stay the very files they were.
    std::map<int, fs::file_time_type> stamped;
    for (int f : kept) stamped[f] = fs::last_write_time(composite(f));
    cancelled = false;
    on_mask = nullptr;
    track();
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_GE(iou(composite(f), truth(f)), 0.8) << "frame " << f;
        if (kept.count(f)) {
            EXPECT_EQ(fs::last_write_time(composite(f)), stamped[f]) << "kept frame " << f << " rewritten";
        }
    }
}

TEST_F(TrackExitRoads, ACardThatRunsOutOfMemoryOnceRollsOverOnceAndEveryFrameEndsWithItsMask) {
    faults(R"({"oom_after_frames": 6, "times": 1})");
    track();
    ASSERT_EQ(session._vram_rollovers.size(), 1u);
    EXPECT_EQ(session._vram_rollovers[0]["direction"], "forward");
    EXPECT_FALSE(session._partial_track_stop) << "cleared once the restart finished";
    EXPECT_EQ(count("start_video_session"), 2u) << "the restart tracks in a new session";
    EXPECT_EQ(frames_with_masks().size(), static_cast<std::size_t>(kFrames));
    for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(f), truth(f)), 0.8) << "frame " << f;
}

// The give-up rules as a compositor meets them: a card that stops every session at its
// first frame. Stopped on the operator's own keyframe there is nothing to resume from; after
// a first session that got somewhere, the restart meets its own stop point again.
TEST_F(TrackExitRoads, ACardThatStopsEverySessionAtItsFirstFrameGivesUpKeepingWhatWasMade) {
    struct Case {
        const char* name;
        int first_session_frames;  // before every later session stops at its first frame
        const char* reason;
        std::size_t sessions, rollovers;
    };
    const Case cases[] = {
        {"stopped on the keyframe", 1, "no valid resume mask", 1, 1},
        {"stopped on the resume key", 5, "fresh session made no frame progress", 2, 2},
    };
    const std::string every_first = R"({"oom_after_frames": 1, "times": 1000})";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(masks());
        session._resume_checkpoints.clear();
        session._vram_rollovers.clear();
        session._partial_track_stop.reset();
        warned.clear();
        // The server counts its faults over its life, and it lives on from case to case.
        faults(R"({"oom_after_frames": )" + std::to_string(k.first_session_frames) + R"(, "times": 1000})");
        // The first stream read its fault at its start: later ones read the harsher one.
        on_mask = [&] { faults(every_first); };
        const std::size_t sessions_before = count("start_video_session");
        const std::size_t released_before = count("release_frames");
        EXPECT_THROW(track(), JobCancelledError);

        EXPECT_TRUE(warned_with(std::string("VRAM rollover stopped: ") + k.reason + ". Partial masks are safe."))
            << all_warnings();
        EXPECT_GT(count("release_frames"), released_before) << "the server drops the frames it kept for the job";
        EXPECT_EQ(count("start_video_session") - sessions_before, k.sessions);
        EXPECT_EQ(session._vram_rollovers.size(), k.rollovers);
        const std::set<int> kept = frames_with_masks();
        EXPECT_EQ(kept.size(), static_cast<std::size_t>(k.first_session_frames)) << "the partial masks are safe";
        for (int f : kept) EXPECT_GE(iou(composite(f), truth(f)), 0.8) << "frame " << f;
    }
}

// A track that ends short, however it ends and in either mode, replaces a frame only with
// its new mask: every frame it did not make again keeps the mask the earlier track left.
TEST_F(TrackExitRoads, ATrackThatEndsShortLeavesEveryFrameItDidNotRewriteAsItWas) {
    struct Case {
        const char* name;
        const char* mode;
        bool redraw;       // the keyframe changed since, so the continue has every frame to make
        const char* ends;  // "cancel", "kill" (the server dies) or "checkpoint" (it cannot load)
    };
    const Case cases[] = {
        {"cancelled continue after a redraw", "continue", true, "cancel"},
        {"cancelled retrack", "retrack", false, "cancel"},
        {"retrack whose server dies", "retrack", false, "kill"},
        {"continue after a redraw whose server dies", "continue", true, "kill"},
        {"retrack with an emptied checkpoint", "retrack", false, "checkpoint"},
    };
    const std::string model = bytes_of(checkpoint);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(masks());
        session._resume_checkpoints.clear();
        cancelled = false;
        on_mask = nullptr;
        std::ofstream(checkpoint, std::ios::binary) << model;
        fs::remove(checkpoint.parent_path() / "cpu_engine_faults.json");
        redraw_box(0);
        track();
        const auto before = snapshot();
        ASSERT_EQ(frames_with_masks().size(), static_cast<std::size_t>(kFrames));
        if (k.redraw) redraw_box(4);

        int seen = 0;
        const std::string ends = k.ends;
        if (ends == "checkpoint") {
            // The next request starts a fresh server, which reads the emptied file.
            if (auto pid = recorder->client()->child_pid()) ::kill(*pid, SIGKILL);
            std::ofstream(checkpoint, std::ios::binary | std::ios::trunc);
        } else {
            faults(R"({"frame_delay_ms": 300})");
            on_mask = [&] {
                if (++seen != 4) return;
                if (ends == "cancel") cancelled = true;
                else ::kill(*recorder->client()->child_pid(), SIGKILL);
            };
        }
        EXPECT_ANY_THROW(track(k.mode));
        on_mask = nullptr;

        std::size_t rewritten = 0;
        const auto after = snapshot();
        for (int f = 0; f < kFrames; ++f) {
            ASSERT_FALSE(after.at(f).empty()) << "frame " << f << " lost its mask";
            if (after.at(f) == before.at(f)) continue;
            ++rewritten;
            EXPECT_GE(iou(composite(f), truth(f)), 0.8) << "frame " << f;
        }
        EXPECT_LT(rewritten, static_cast<std::size_t>(kFrames)) << "the track ended short";
    }
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << model;
}

}  // namespace track_exit_roads_test
