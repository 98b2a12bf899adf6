// The passes of a track over the real segmentation server child and its CPU engine, on a
// synthetic clip of two discs with known masks: a box keyframe mid-clip tracked both ways
// or one way, the write filter, a session split when the card holds no more objects, a
// prompt the server refuses and a server that dies in the middle of a propagation. The
// layer folders on disk are what is checked.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "backend/base/core/held_folder.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/tests/tracker_fixtures.h"
#include "backend/masktrack/track_call.h"
#include "engines/segmentation/model_folder.h"

namespace track_roads_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using namespace tsy::masktrack::testing;
using IdSet = std::set<std::int64_t>;

constexpr std::int64_t GB = 1073741824;
constexpr std::int64_t kFirstDisk = 1001;
constexpr int kFrames = 20;
// The clip: the two discs drifting over the plate.
const cv::Size kPlate = kDiscPlate;

void write_clip(const fs::path& frames) {
    fs::create_directories(frames);
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
        bgr.setTo(cv::Scalar(30, 30, 215), red_truth(f));
        bgr.setTo(cv::Scalar(215, 60, 30), blue_truth(f));
        const fs::path path = frames / names::name({std::string("plate")}, {.frame = kFirstDisk + f, .ext = "png"});
        if (!cv::imwrite(path.string(), bgr)) throw std::runtime_error("cannot write " + path.string());
    }
}

// A box around the disc, in fractions of the plate, a little larger than the disc.
std::vector<double> box_around(cv::Point c, int r) {
    const int m = r + 6;
    return {double(c.x - m) / kPlate.width, double(c.y - m) / kPlate.height, double(c.x + m) / kPlate.width,
            double(c.y + m) / kPlate.height};
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The real client, with every request recorded and a few hooks to bend its answers.
class RecordingTracker : public PassingTracker {
public:
    using PassingTracker::PassingTracker;

    // Before an add_prompt reaches the server; may raise to refuse it.
    std::function<void(const Json&)> before_prompt{};
    // Changes a prompt answer (a memory report for the budget).
    std::function<void(Json&)> prompt_answer{};
    std::optional<Json> reclaim_answer{};
    // After each streamed mask was handed on.
    std::function<void(const Json&)> after_mask{};

    clients::SAM3Client* client() const { return dynamic_cast<clients::SAM3Client*>(inner_.get()); }

    Json segment_frame_interactive(const Json& p, const clients::TrackerCallbacks& cb) override {
        note("segment_frame_interactive", p);
        return inner_->segment_frame_interactive(p, cb);
    }
    Json reclaim_vram() override {
        note("reclaim_vram", Json::object());
        return reclaim_answer ? *reclaim_answer : inner_->reclaim_vram();
    }
    Json start_video_session(const fs::path& frames, const Json& p, const clients::TrackerCallbacks& cb) override {
        note("start_video_session", p);
        return inner_->start_video_session(frames, p, cb);
    }
    Json add_prompt(const Json& p) override {
        note("add_prompt", p);
        if (before_prompt) before_prompt(p);
        Json answer = inner_->add_prompt(p);
        if (prompt_answer) prompt_answer(answer);
        return answer;
    }
    Json propagate(const Json& p, const clients::TrackerCallbacks& cb) override {
        note("propagate", p);
        clients::TrackerCallbacks mine = cb;
        mine.on_frame_mask = [this, cb](const Json& record) {
            if (cb.on_frame_mask) cb.on_frame_mask(record);
            if (after_mask) after_mask(record);
        };
        return inner_->propagate(p, mine);
    }
    void close_video_session(const std::string& sid, const Json& p) override {
        note("close_video_session", p);
        inner_->close_video_session(sid, p);
    }
};

class TrackRoads : public ::testing::Test {
protected:
    TempDir tmp{"tsy-track-roads"};
    ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                  {"XDG_CACHE_HOME", (tmp / "cache").string()},
                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                  {"TESSALY_MODELS_ROOTS", tmp.path().string()},
                  {"TMPDIR", tmp.path().string()}};
    TrackerService service;
    std::shared_ptr<RecordingTracker> recorder;
    promptbench::Promptbench session;
    progress::ProgressContext ctx;
    std::shared_ptr<progress::ProgressBar> bar;
    std::vector<std::string> warned;
    std::unique_ptr<TrackCall> call;

    fs::path frames() const { return tmp / "clip" / "frames"; }
    fs::path masks() const { return tmp / "clip" / "alpha" / "Hard"; }

    fs::path checkpoint;

    void SetUp() override {
        checkpoint = segmentation::write_model_folder(tmp / "models");
        write_clip(frames());
        clients::ClientFactories f = clients::default_factories();
        f.sam3_tracker = [made = f.sam3_tracker, this](const clients::SAM3TrackerOptions& o) {
            recorder = std::make_shared<RecordingTracker>(made(o));
            return recorder;
        };
        service.set_client_factories(f);
        ctx.on_warning = [this](const std::string& text) { warned.push_back(text); };
    }

    // A layer of one object with a box keyframe around its disc on `frame`.
    promptbench::LayerPtr box_layer(std::int64_t id, const std::string& name, cv::Point (*centre)(int), int radius,
                                    int frame, std::vector<int> more_frames = {}) {
        auto layer = std::make_shared<promptbench::Layer>(
            promptbench::LayerFields{.object_id = id, .name = name, .color = "#808080", .member_obj_ids = {id}});
        session.layers.push_back(layer);
        auto meta = std::make_shared<promptbench::ObjectMeta>(
            promptbench::ObjectMeta{.sam3_obj_id = id, .parent_layer_id = id});
        session.objects.set(id, meta);
        auto kf = promptbench::Keyframe::make(frame);
        kf->prompt = promptbench::PromptBlock({.box = box_around(centre(frame), radius)});
        meta->keyframes.set(frame, kf);
        layer->keyframes.set(frame, kf);
        for (int other : more_frames) {
            auto more = promptbench::Keyframe::make(other);
            more->prompt = promptbench::PromptBlock({.box = box_around(centre(other), radius)});
            meta->keyframes.set(other, more);
            layer->keyframes.set(other, more);
        }
        return layer;
    }

    // The call with its passes planned by hand over the whole clip.
    TrackCall& make(std::vector<detail::TrackRun> runs) {
        TrackOptions o{.session = &session, .frames_dir = frames(), .masks_base_dir = masks(), .total_frames = kFrames,
                       .ctx = &ctx, .start_frame = kFirstDisk};
        call = std::make_unique<TrackCall>(service, o);
        TrackRunState& st = call->st;
        st.service = &service;
        st.session = &session;
        st.ctx = &ctx;
        st.masks_base_dir = masks();
        st.frames_dir = frames();
        st.start_frame = kFirstDisk;
        st.start = st.requested_start = 0;
        st.end = st.requested_end = kFrames - 1;
        st.run_id = "00112233445566778899aabb";
        st._server_prompts_root = tmp / "clip" / "prompts";
        st._local_prompts_root = tmp / "clip" / "prompts";
        st._inflight_dir = masks() / "_inflight" / st.run_id;
        fs::create_directories(st._inflight_dir);
        st.runs = std::move(runs);
        st.n_runs = st.runs.size();
        bar = ctx.bar(1000);
        st.track_bar = bar.get();
        call->tracker = service.tracker();
        return *call;
    }

    // One whole track call of the session's visible layers over the clip.
    std::int64_t track(TrackOptions extra = {}) {
        extra.session = &session;
        extra.frames_dir = frames();
        extra.masks_base_dir = masks();
        extra.total_frames = kFrames;
        extra.ctx = &ctx;
        extra.start_frame = kFirstDisk;
        return service.track_segmentation_layers(extra);
    }
    std::size_t sessions_opened() const { return recorder ? recorder->params("start_video_session").size() : 0; }

    // Replaces the layer's keyframe on `frame` by a box around its disc `grow` pixels wider.
    void move_box(std::int64_t id, cv::Point (*centre)(int), int radius, int frame, int grow) {
        auto kf = promptbench::Keyframe::make(frame);
        kf->prompt = promptbench::PromptBlock({.box = box_around(centre(frame), radius + grow)});
        session.objects.get(id)->get()->keyframes.set(frame, kf);
        session.get_layer(id)->keyframes.set(frame, kf);
    }

    static detail::TrackRun pass(std::vector<promptbench::LayerPtr> layers, std::string direction, int anchor) {
        IdSet ids;
        for (const auto& l : layers) ids.insert(l->object_id);
        return {.layers = std::move(layers), .direction = std::move(direction), .start = 0, .end = kFrames - 1,
                .anchor = anchor, .obj_ids = ids};
    }

    fs::path composite(std::int64_t layer, int f) const {
        return mask_publish::layer_frame_path(masks(), layer, f, kFirstDisk);
    }

    // Every frame of the layer holds a stand-in composite (a full plate).
    void fill_layer(std::int64_t layer) {
        for (int f = 0; f < kFrames; ++f) {
            fs::create_directories(composite(layer, f).parent_path());
            cv::imwrite(composite(layer, f).string(), cv::Mat(kPlate, CV_8U, cv::Scalar(255)));
        }
    }
    std::map<int, std::string> snapshot(std::int64_t layer) const {
        std::map<int, std::string> out;
        for (int f = 0; f < kFrames; ++f) out[f] = bytes_of(composite(layer, f));
        return out;
    }

    bool warned_with(const std::string& fragment) const {
        for (const auto& w : warned)
            if (w.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST_F(TrackRoads, ABoxMidClipTrackedBothWaysFillsEveryFrameStampsTheRecordAndKeepsTheFrames) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    TrackCall& c = make({pass({red}, "bidirectional", 10)});
    c.run_passes();

    for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
    ASSERT_TRUE(session.objects.get(1)->get()->keyframes.get(10)->get()->prompt.has_mask_path())
        << "the box became the keyframe's anchor mask";

    // Stamped with the keys of this job: other keys would find every frame stale.
    const fs::path layer_dir = masks() / names::name("layer", 1);
    std::set<std::int64_t> covered;
    for (int f = 0; f < kFrames; ++f) covered.insert(f);
    const auto with_keys = [&](Json keys) {
        return track_record::layer_stale_frames(
            layer_dir, {1},
            {.covered = covered, .lo = 0, .hi = kFrames - 1, .start_frame = kFirstDisk,
             .keys_for = [keys](std::int64_t) { return keys; }});
    };
    EXPECT_TRUE(with_keys(c.st._record_keys(1)).empty());
    EXPECT_EQ(with_keys(Json::array({Json::array({3, "another"})}))[1], covered);

    const auto closes = recorder->params("close_video_session");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], (Json{{"cleanup_subset", true}, {"keep_frames", true}}));
    const auto starts = recorder->params("start_video_session");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["frame_range"], Json::array({0, kFrames - 1}));
    EXPECT_EQ(c.st.run_walked.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(bar->message(), "Pass 1/1 complete");
    EXPECT_TRUE(warned.empty()) << warned.front();
}

TEST_F(TrackRoads, AOneWayPassLeavesTheFarSideOfItsAnchorByteForByte) {
    struct Case {
        const char* direction;
        int first, last;  // the frames the pass makes
    };
    const Case cases[] = {{"forward", 10, kFrames - 1}, {"backward", 0, 10}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.direction);
        session = promptbench::Promptbench();
        fs::remove_all(masks());
        const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
        fill_layer(1);
        const auto before = snapshot(1);
        TrackCall& c = make({pass({red}, k.direction, 10)});
        c.run_passes();
        for (int f = 0; f < kFrames; ++f) {
            if (f >= k.first && f <= k.last)
                EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
            else
                EXPECT_EQ(bytes_of(composite(1, f)), before.at(f)) << "frame " << f;
        }
    }
}

TEST_F(TrackRoads, FramesTheWriteRecordRefusesKeepTheirFilesThoughThePassStreamsThem) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    fill_layer(1);
    const auto before = snapshot(1);
    TrackCall& c = make({pass({red}, "bidirectional", 10)});
    c.st._writes = track_writes::TrackWrites({{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
    c.run_passes();
    for (int f = 0; f < kFrames; ++f) {
        if (f <= 10)
            EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
        else
            EXPECT_EQ(bytes_of(composite(1, f)), before.at(f)) << "frame " << f;
    }
    EXPECT_EQ(c.st.streamed_frames_by_layer.at(1).size(), static_cast<std::size_t>(kFrames))
        << "every frame streamed";
    EXPECT_TRUE(tsy::testing::names_in(c.st._inflight_dir).empty() ||
                tsy::testing::names_in(c.st._inflight_dir) == std::vector<std::string>{"support"})
        << "refused masks do not stay behind in the in-flight folder";
}

TEST_F(TrackRoads, AnObjectTheCardCannotHoldGetsASecondSessionOverTheSameWindow) {
    sam3_session_budget::CardProbeOverride card([] { return sam3_session_budget::CardInfo{24 * GB}; });
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    const auto blue = box_layer(2, "Blue", &blue_centre, kBlueRadius, 10);
    TrackCall& c = make({pass({red, blue}, "bidirectional", 10)});
    // Each object takes 2 GB of the card and leaves 1 GB free, even after a reclaim.
    recorder->prompt_answer = [](Json& answer) {
        answer["vram"] = {{"peak_allocated", 2 * GB}, {"allocated_before", 0}, {"free", GB}};
    };
    recorder->reclaim_answer = Json{{"vram", {{"free", GB}}}};
    c.run_passes();

    const auto starts = recorder->params("start_video_session");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["frame_range"], starts[1]["frame_range"]);
    EXPECT_EQ(recorder->params("close_video_session").size(), 2u);
    ASSERT_EQ(c.st.runs.size(), 2u);
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "red frame " << f;
        EXPECT_GE(iou(composite(2, f), blue_truth(f)), 0.75) << "blue frame " << f;
    }
}

TEST_F(TrackRoads, APromptTheServerRefusesWarnsAndTheOtherObjectGoesOn) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    const auto blue = box_layer(2, "Blue", &blue_centre, kBlueRadius, 10);
    TrackCall& c = make({pass({red, blue}, "bidirectional", 10)});
    recorder->before_prompt = [](const Json& p) {
        if (p["obj_id"] == 1) throw ServerError("the tracker cannot read that mask");
    };
    c.run_passes();
    EXPECT_TRUE(warned_with("Prompt failed for layer 'Red' obj_id 1 frame 1011: ")) << warned.front();
    EXPECT_TRUE(warned_with("Layer 'Red': the tracker refused the keyframe on frame 1011"));
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_FALSE(fs::exists(composite(1, f))) << "red frame " << f;
        EXPECT_GE(iou(composite(2, f), blue_truth(f)), 0.75) << "blue frame " << f;
    }
}

TEST_F(TrackRoads, AServerKilledMidPropagationFailsThePassAndKeepsWhatWasPublished) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    TrackCall& c = make({pass({red}, "bidirectional", 10)});
    int seen = 0;
    recorder->after_mask = [&](const Json&) {
        if (++seen == 5) ::kill(*recorder->client()->child_pid(), SIGKILL);
    };
    logging::LogCapture logs;
    EXPECT_THROW(c.run_passes(), std::exception);
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back().rfind("Tracking failed (pass 1/1, layers: Red): ", 0), 0u) << warned.back();
    EXPECT_TRUE(logs.contains("Propagation failed (pass 1/1, layers: Red): "));
    int kept = 0;
    for (int f = 0; f < kFrames; ++f) {
        if (!fs::exists(composite(1, f))) continue;
        ++kept;
        EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
    }
    EXPECT_GE(kept, 5) << "the masks published before the server died stay";
    EXPECT_EQ(recorder->params("close_video_session").size(), 1u) << "the close was still tried";
}

// ---- whole track calls ----

TEST_F(TrackRoads, AFreshTrackFromABoxMidClipPublishesEveryFrameAndClosesKeepingTheFrames) {
    box_layer(1, "Red", &red_centre, kRedRadius, 10);
    track();
    for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
    const auto closes = recorder->params("close_video_session");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["keep_frames"], true);
    EXPECT_EQ(closes[0]["cleanup_subset"], true);
    const fs::path record = masks() / names::name("layer", 1) / track_record::RECORD_FILE;
    EXPECT_TRUE(fs::exists(record)) << "the layer's track record is stamped";
}

// Cut on the write-dropping file system right after the track said it was done: every
// mask it wrote, its raw members and the layer's record come back whole.
TEST_F(TrackRoads, AFreshTrackKeepsItsMasksWholeThroughACutRightAfter) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The clip moves below a mount of the write-dropping layer at its own path.
    fs::rename(tmp / "clip", tmp / "clip-disk");
    tsy::testing::CutFs disk(tmp / "clip-disk", tmp / "clip");
    box_layer(1, "Red", &red_centre, kRedRadius, 10);
    track();
    mask_publish::forget_kept_pictures();
    const std::vector<fs::path> made = {masks() / names::name("layer", 1), masks() / "_raw"};
    const auto before = tsy::testing::tree_contents(made);
    ASSERT_TRUE(fs::exists(masks() / names::name("layer", 1) / track_record::RECORD_FILE));
    disk.cut();
    EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents(made)), "");
    for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
}

TEST_F(TrackRoads, AContinueWithNothingLeftOpensNoSession) {
    box_layer(1, "Red", &red_centre, kRedRadius, 10);
    track();
    const std::size_t opened = sessions_opened();
    ASSERT_EQ(opened, 1u);
    const auto before = snapshot(1);
    std::vector<std::string> statuses;
    ctx.on_status = [&](const std::string& text) { statuses.push_back(text); };
    EXPECT_EQ(track(), 0);
    EXPECT_EQ(sessions_opened(), opened);
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                           [](const std::string& t) { return t.find("already have masks") != std::string::npos; }),
              statuses.end());
    EXPECT_EQ(snapshot(1), before);
}

// The box a rotoscoper draws lands between pixels; the track snaps it to the search's box.
// A second track of the unchanged project still finds every frame made from its keyframes.
TEST_F(TrackRoads, ATrackOfAnUnchangedProjectFindsNothingStale) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    auto& box = *red->keyframes.get(10)->get()->prompt.box;
    for (double& edge : box) edge += 0.3 / kPlate.width;
    track();
    const auto before = snapshot(1);
    logging::LogCapture logs;
    EXPECT_EQ(track(), 0);
    EXPECT_FALSE(logs.contains("were made from other keyframes"));
    EXPECT_EQ(sessions_opened(), 1u);
    EXPECT_EQ(snapshot(1), before);
}

TEST_F(TrackRoads, AContinueAfterAnEditRetracksOnlyTheFramesTheEditedKeyframeGoverns) {
    box_layer(1, "Red", &red_centre, kRedRadius, 5, {15});
    track();
    const auto before = snapshot(1);
    move_box(1, &red_centre, kRedRadius, 15, 3);
    track();
    EXPECT_EQ(sessions_opened(), 2u);
    for (int f = 0; f <= 5; ++f) EXPECT_EQ(bytes_of(composite(1, f)), before.at(f)) << "frame " << f;
    for (int f = 6; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
}

TEST_F(TrackRoads, ARetrackClearsAndRefillsItsWindowOnly) {
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    // A hidden layer is outside the track: its masks stay whatever the track does.
    const auto blue = box_layer(2, "Blue", &blue_centre, kBlueRadius, 10);
    blue->visible = false;
    fill_layer(2);
    const auto blue_before = snapshot(2);
    track();
    const auto red_before = snapshot(1);
    // A stand-in mask inside the window must go: the retrack makes the window anew.
    cv::imwrite(composite(1, 15).string(), cv::Mat(kPlate, CV_8U, cv::Scalar(255)));
    track({.track_direction = std::string("forward"), .track_mode = std::string("retrack")});
    for (int f = 0; f < 10; ++f) EXPECT_EQ(bytes_of(composite(1, f)), red_before.at(f)) << "frame " << f;
    for (int f = 10; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
    EXPECT_EQ(snapshot(2), blue_before);
    const auto starts = recorder->params("start_video_session");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["frame_range"], Json::array({10, kFrames - 1}));
}

// A locked layer, or one whose masks come from elsewhere, is never tracked: whatever its
// keyframes say now and whichever way the track runs, its masks stay byte for byte.
TEST_F(TrackRoads, ALockedOrExternalLayerIsLeftOutOfEveryTrack) {
    struct Case {
        const char* name;
        void (*set)(promptbench::Promptbench&, promptbench::Layer&);
        const char* mode;
    };
    const auto lock = [](promptbench::Promptbench&, promptbench::Layer& l) { l.locked = true; };
    const auto external = [](promptbench::Promptbench&, promptbench::Layer& l) { l.source = "external"; };
    const auto in_locked_folder = [](promptbench::Promptbench& s, promptbench::Layer& l) {
        auto folder = std::make_shared<promptbench::Layer>(
            promptbench::LayerFields{.object_id = 9, .name = "Folder", .color = "#808080"});
        folder->is_group = true;
        folder->locked = true;
        s.layers.push_back(folder);
        l.group_id = 9;
    };
    const Case cases[] = {
        {"locked, continue", lock, "continue"},
        {"locked, retrack", lock, "retrack"},
        {"external, continue", external, "continue"},
        {"in a locked folder, retrack", in_locked_folder, "retrack"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        session = promptbench::Promptbench();
        fs::remove_all(masks());
        box_layer(1, "Red", &red_centre, kRedRadius, 10);
        const auto blue = box_layer(2, "Blue", &blue_centre, kBlueRadius, 10);
        track();
        const auto blue_before = snapshot(2);
        ASSERT_FALSE(blue_before.at(0).empty());
        const std::string record_before = bytes_of(masks() / names::name("layer", 2) / track_record::RECORD_FILE);
        k.set(session, *blue);
        move_box(2, &blue_centre, kBlueRadius, 10, 4);
        const Json prompt_before = session.get_layer(2)->keyframes.get(10)->get()->to_dict();
        track({.track_mode = std::string(k.mode)});
        EXPECT_EQ(snapshot(2), blue_before);
        EXPECT_EQ(bytes_of(masks() / names::name("layer", 2) / track_record::RECORD_FILE), record_before);
        EXPECT_EQ(session.get_layer(2)->keyframes.get(10)->get()->to_dict(), prompt_before)
            << "its keyframe is not made into an anchor either";
        for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "red frame " << f;
    }
}

TEST_F(TrackRoads, ACorrectionAwayFromTheSessionsAnchorIsWalkedFromItsOwnMaskAfterwards) {
    box_layer(1, "Red", &red_centre, kRedRadius, 10);
    session.run_id = "00112233445566778899aabb";
    // A corrective keyframe on frame 16 with its previewed mask where the track finds it.
    const fs::path correction =
        masks() / "prompts" / session.run_id /
        names::name({std::string("layer"), std::int64_t{1}, std::string("obj"), std::int64_t{1}},
                    {.frame = kFirstDisk + 16, .ext = "png"});
    fs::create_directories(correction.parent_path());
    ASSERT_TRUE(cv::imwrite(correction.string(), red_truth(16)));
    auto kf = promptbench::Keyframe::make(16);
    kf->prompt = promptbench::PromptBlock({.mask_path = correction.string()});
    kf->is_corrective = true;
    session.objects.get(1)->get()->keyframes.set(16, kf);
    session.get_layer(1)->keyframes.set(16, kf);

    logging::LogCapture logs;
    track();
    EXPECT_TRUE(logs.contains("correction on frame 16 left out of this session"));
    const auto walks = recorder->params("propagate");
    ASSERT_EQ(walks.size(), 2u) << "the session of the track, then the walk from the correction";
    EXPECT_EQ(walks[0]["start_frame_index"], 10);
    EXPECT_EQ(walks[1]["start_frame_index"], 16);
    EXPECT_TRUE(session._track_unapplied_corrections.empty()) << "no correction is left out at the end";
    for (int f = 0; f < kFrames; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
}

// Redrawing a box where a track went wrong is the rotoscoper's main correction: a later
// keyframe boxed on another object (not a correction) has its own mask on its frame, and
// the frames after it are tracked from it, whether it was there before the first track or
// added after one, and inside an in/out range too.
TEST_F(TrackRoads, ALaterKeyframeBoxedOnAnotherObjectIsTrackedFromItsOwnBox) {
    constexpr int kLater = 12;
    struct Case {
        const char* name;
        const char* direction;
        bool added_after_a_track;
        std::optional<std::int64_t> out_point;
        // Frames 0..red_until follow the first keyframe's disc.
        int red_until;
    };
    const Case cases[] = {
        {"both ways, before the first track", "bidirectional", false, std::nullopt, kLater - 1},
        {"forward, before the first track", "forward", false, std::nullopt, kLater - 1},
        {"forward, added after a track", "forward", true, std::nullopt, kLater - 1},
        {"both ways, added after a track", "bidirectional", true, std::nullopt, 0},
        {"forward, inside an in/out range", "forward", false, std::int64_t{16}, kLater - 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        session = promptbench::Promptbench();
        fs::remove_all(masks());
        session.out_point = k.out_point;
        box_layer(1, "Roto", &red_centre, kRedRadius, 0);
        const TrackOptions how{.track_direction = std::string(k.direction)};
        if (k.added_after_a_track) track(how);
        auto later = promptbench::Keyframe::make(kLater);
        later->prompt = promptbench::PromptBlock({.box = box_around(blue_centre(kLater), kBlueRadius)});
        session.objects.get(1)->get()->keyframes.set(kLater, later);
        session.get_layer(1)->keyframes.set(kLater, later);
        logging::LogCapture logs;
        track(how);
        EXPECT_FALSE(logs.contains("collapsing")) << "no keyframe's mask is dropped";
        const int last = static_cast<int>(k.out_point.value_or(kFrames - 1));
        for (int f = 0; f <= k.red_until; ++f) EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
        for (int f = kLater; f <= last; ++f) EXPECT_GE(iou(composite(1, f), blue_truth(f)), 0.8) << "frame " << f;
        for (int f = last + 1; f < kFrames; ++f) EXPECT_FALSE(fs::exists(composite(1, f))) << "frame " << f;
    }
}

// A small object is followed closer in a cropped pass once the frames are tracked. A track
// whose server dies before that pass, run again, ends with the masks of one that never
// stopped: the frames the dead job made are followed closer too.
TEST_F(TrackRoads, ATrackRunAgainAfterItsServerDiedEndsAsOneThatNeverStopped) {
    const TrackOptions forward{.track_direction = std::string("forward")};
    box_layer(2, "Blue", &blue_centre, kBlueRadius, 0);
    track(forward);
    const auto uninterrupted = snapshot(2);
    ASSERT_FALSE(uninterrupted.at(kFrames - 1).empty());

    session = promptbench::Promptbench();
    fs::remove_all(masks());
    box_layer(2, "Blue", &blue_centre, kBlueRadius, 0);
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"frame_delay_ms": 150})";
    int seen = 0;
    recorder->after_mask = [this, &seen](const Json&) {
        if (++seen == 6) ::kill(*recorder->client()->child_pid(), SIGKILL);
    };
    EXPECT_ANY_THROW(track(forward));
    fs::remove(checkpoint.parent_path() / "cpu_engine_faults.json");
    recorder->after_mask = nullptr;
    ASSERT_LT(seen, kFrames - 1) << "the job stopped part way";
    track(forward);
    const auto resumed = snapshot(2);
    for (int f = 0; f < kFrames; ++f) EXPECT_EQ(resumed.at(f), uninterrupted.at(f)) << "frame " << f;
}

TEST_F(TrackRoads, AServerShortOfCardMemoryEndsThePassWithARestartRequestFromItsStop) {
    // The engine runs out of memory after six frames, once.
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"oom_after_frames": 6, "times": 1})";
    const auto red = box_layer(1, "Red", &red_centre, kRedRadius, 10);
    TrackCall& c = make({pass({red}, "forward", 10)});
    try {
        c.run_passes();
        FAIL() << "no restart request";
    } catch (const detail::SAM3RolloverRequested& request) {
        ASSERT_TRUE(session._partial_track_stop);
        EXPECT_EQ(request.stop(), *session._partial_track_stop);
        EXPECT_EQ(request.stop()["direction"], "forward");
        const Json& resume = request.stop()["resume_frame"];
        ASSERT_FALSE(warned.empty());
        EXPECT_EQ(warned.back(), resume.is_null() ? std::string(progress_texts::CARD_FULL)
                                                  : progress_texts::full_card_at(kFirstDisk + resume.get<std::int64_t>()));
    }
    EXPECT_EQ(recorder->params("close_video_session").size(), 1u);
    EXPECT_NE(bar->message(), "Pass 1/1 complete") << "a stopped pass is not complete";
    int kept = 0;
    for (int f = 10; f < kFrames; ++f)
        if (fs::exists(composite(1, f))) {
            ++kept;
            EXPECT_GE(iou(composite(1, f), red_truth(f)), 0.8) << "frame " << f;
        }
    EXPECT_GT(kept, 0) << "the frames made before the stop are published";
}

// A small object's first-pass masks are refined by the close-up pass that follows. A track
// cut short before that pass, run again, ends with the masks of one that never stopped:
// what the first pass stamped on the small object stays owed to the pass that did not
// come, while the large object's masks, which that pass never touches, are kept as made.
TEST_F(TrackRoads, ATrackCutShortBeforeItsCloseUpPassEndsRunAgainAsOneThatNeverStopped) {
    struct Case {
        const char* name;
        bool redrawn;      // an earlier whole track, then the small object's box drawn wider
        int cut_after;     // masks streamed before the cut; 0: cut as the close-up pass begins
    };
    const Case cases[] = {
        {"a fresh track cut between its passes", false, 0},
        {"a continue after a box was redrawn, cut between its passes", true, 0},
        {"a fresh track cut in its first pass", false, 12},
    };
    const TrackOptions forward{.track_direction = std::string("forward")};
    bool armed = false;
    int cut_after = 0;
    int streamed = 0;
    bool cut = false;
    ctx.cancel_source = [&] { return cut; };
    ctx.on_status = [&](const std::string& text) {
        if (armed && cut_after == 0 && text.find(progress_texts::FOLLOWING_CLOSER) != std::string::npos) cut = true;
    };
    const auto start_over = [&](const Case& k) {
        session = promptbench::Promptbench();
        fs::remove_all(masks());
        box_layer(1, "Red", &red_centre, kRedRadius, 0);
        box_layer(2, "Blue", &blue_centre, kBlueRadius, 0, {10});
        if (!k.redrawn) return;
        track(forward);
        move_box(2, &blue_centre, kBlueRadius, 10, 3);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        start_over(k);
        track(forward);
        const auto red_whole = snapshot(1);
        const auto blue_whole = snapshot(2);
        ASSERT_FALSE(blue_whole.at(kFrames - 1).empty());

        start_over(k);
        armed = true;
        cut_after = k.cut_after;
        streamed = 0;
        recorder->after_mask = [&](const Json&) {
            if (armed && cut_after != 0 && ++streamed == cut_after) cut = true;
        };
        EXPECT_THROW(track(forward), JobCancelledError);
        armed = false;
        recorder->after_mask = nullptr;
        ASSERT_TRUE(cut) << "the cut came";
        cut = false;
        std::map<int, fs::file_time_type> red_times;
        for (int f = 0; f < kFrames; ++f)
            if (fs::exists(composite(1, f))) red_times[f] = fs::last_write_time(composite(1, f));

        track(forward);
        const auto red_again = snapshot(1);
        const auto blue_again = snapshot(2);
        for (int f = 0; f < kFrames; ++f) {
            EXPECT_TRUE(blue_again.at(f) == blue_whole.at(f)) << "small object, frame " << f
                                                             << " differs from an uninterrupted track's";
            EXPECT_TRUE(red_again.at(f) == red_whole.at(f)) << "large object, frame " << f;
            if (red_times.count(f)) {
                EXPECT_EQ(fs::last_write_time(composite(1, f)), red_times[f])
                    << "large object's kept frame " << f << " made again";
            }
        }
        // Paid: a third run makes no mask again.
        std::map<int, fs::file_time_type> blue_times;
        for (int f = 0; f < kFrames; ++f) blue_times[f] = fs::last_write_time(composite(2, f));
        track(forward);
        for (int f = 0; f < kFrames; ++f)
            EXPECT_EQ(fs::last_write_time(composite(2, f)), blue_times[f]) << "frame " << f << " made a third time";
    }
}

// A track of a small object whose card runs short once restarts itself; the restart pays
// what the first attempt owed to the close-up pass: the record owes nothing once the job
// is done, and the next continue makes nothing again.
TEST_F(TrackRoads, ATrackThatRestartsOncePaysItsFirstAttemptsDebtToTheCloseUpPass) {
    const TrackOptions forward{.track_direction = std::string("forward")};
    box_layer(2, "Blue", &blue_centre, kBlueRadius, 0);
    std::ofstream(checkpoint.parent_path() / "cpu_engine_faults.json") << R"({"oom_after_frames": 6, "times": 1})";
    track(forward);
    fs::remove(checkpoint.parent_path() / "cpu_engine_faults.json");
    ASSERT_EQ(session._vram_rollovers.size(), 1u) << "the card ran short once";
    const std::string record = tsy::testing::read_file(masks() / "layer_2" / track_record::RECORD_FILE);
    EXPECT_EQ(record.find("owed"), std::string::npos) << record;

    std::map<int, fs::file_time_type> times;
    for (int f = 0; f < kFrames; ++f) times[f] = fs::last_write_time(composite(2, f));
    track(forward);
    for (int f = 0; f < kFrames; ++f)
        EXPECT_EQ(fs::last_write_time(composite(2, f)), times[f]) << "frame " << f << " made again";
}


// A track writes a record every few frames that says the frames before it are made, and
// the masks reach the disk first: those written since the last record, never all that the
// layer's folders hold by then. Counted at two clip lengths over the real server, the
// flushes a frame of the longer clip stay within half again those of the shorter, and no
// mask is flushed more than a few times.
TEST_F(TrackRoads, ATracksFlushesAFrameStayAboutTheSameWhateverTheClipsLength) {
    // The red disc swings to and fro, so that the longer clip holds it on every frame too.
    const auto swing = [](int f) {
        const int t = f % 40;
        return cv::Point{46 + 2 * (t < 20 ? t : 40 - t), 64};
    };
    std::map<int, double> per_frame;
    for (const int frames : {24, 96}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        // A project of its own for each clip: its layer's keyframe, box alone.
        session = promptbench::Promptbench();
        box_layer(1, "Red", &red_centre, kRedRadius, 10);
        const fs::path clip = tmp / ("clip_" + std::to_string(frames));
        fs::create_directories(clip / "frames");
        for (int f = 0; f < frames; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
            bgr.setTo(cv::Scalar(30, 30, 215), disc(swing(f), kRedRadius));
            const fs::path path = clip / "frames" / names::name({std::string("plate")}, {.frame = kFirstDisk + f, .ext = "png"});
            ASSERT_TRUE(cv::imwrite(path.string(), bgr));
        }
        const fs::path masks_dir = clip / "alpha" / "Hard";
        std::mutex mutex;
        std::map<fs::path, int> flushed;  // the flushes of each file, by the name it had then
        durable::detail::set_trace([&](durable::detail::Flush kind, int fd) {
            std::error_code ec;
            const fs::path at = fs::read_symlink(held_folder::descriptor_path(fd), ec);
            std::lock_guard<std::mutex> hold(mutex);
            if (kind == durable::detail::Flush::file && !ec) ++flushed[at];
        });
        const auto at_start = durable::counts();
        service.track_segmentation_layers({.session = &session, .frames_dir = clip / "frames",
                                           .masks_base_dir = masks_dir, .total_frames = frames, .ctx = &ctx,
                                           .start_frame = kFirstDisk});
        const auto at_end = durable::counts();
        durable::detail::set_trace({});
        mask_publish::forget_kept_pictures();
        per_frame[frames] = double(at_end.files - at_start.files + at_end.folders - at_start.folders) / frames;
        std::size_t made = 0;
        int most = 0;
        for (const auto& e : fs::recursive_directory_iterator(masks_dir)) {
            const fs::path rel = e.path().lexically_relative(masks_dir);
            const std::string top = rel.begin()->string();
            if (!e.is_regular_file() || e.path().extension() != ".png" || (top != "layer_1" && top != "_raw")) continue;
            ++made;
            const auto it = flushed.find(fs::canonical(e.path()));
            EXPECT_NE(it, flushed.end()) << e.path() << " was never flushed";
            if (it != flushed.end()) most = std::max(most, it->second);
        }
        EXPECT_GE(made, static_cast<std::size_t>(2 * frames)) << "each frame's composite and member";
        EXPECT_LE(most, 4);
        EXPECT_GE(iou(mask_publish::layer_frame_path(masks_dir, 1, frames - 1, kFirstDisk), disc(swing(frames - 1), kRedRadius)),
                  0.8);
    }
    EXPECT_LE(per_frame[96], per_frame[24] * 1.5) << per_frame[24] << " flushes a frame at 24 frames, " << per_frame[96]
                                                  << " at 96";
}

}  // namespace track_roads_test
