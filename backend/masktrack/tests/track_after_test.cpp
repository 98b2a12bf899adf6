// The stage of a track call after its passes, run on a call whose passes are stood in for
// by the state they leave: the mask layout and census, the records, the summary, the
// support manifests and the result; and with the real segmentation server, the cropped
// retrack that extends the summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/tests/support.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/tests/tracker_fixtures.h"
#include "backend/masktrack/track_call.h"
#include "backend/shotmemo/masks.h"
#include "engines/segmentation/model_folder.h"

namespace track_after_test {

namespace fs = std::filesystem;
using namespace tsy;
using masktrack::TrackCall;
using tsy::masktrack::testing::write_png;
using tsy::testing::TempDir;

// Frame indices in these tests count from 0, while file names carry START plus the index: index 0
// is 1001 and index 8 is 1009.
constexpr std::int64_t START = 1001;
const cv::Size kPlate(160, 120);

TEST(TrackAfterSplit, TheLastUnitOfPostProcessingBelongsToNeitherCallback) {
    struct Case {
        std::int64_t work;
        TrackCall::LayoutSpans spans;
    };
    // The first and third numbers add up to the work less one: 2 + 3 = 5 for 6 units, and 0 + 1 =
    // 1 for 2 units. No work at all gives zeros, not a negative span.
    for (const Case& c : {Case{1, {0, 0, 0}}, Case{2, {0, 0, 1}}, Case{6, {2, 2, 3}}, Case{0, {0, 0, 0}}})
        EXPECT_EQ(TrackCall::layout_spans(c.work), c.spans) << c.work;
}

TEST(TrackAfterSummary, SkippedLayersAreNamedUpToThree) {
    struct Case {
        std::vector<std::string> skipped;
        std::string summary;
    };
    // Exactly three skipped layers are all named without a suffix. A fourth is only counted, which
    // makes "+1 more".
    const Case cases[] = {
        {{}, "Done! 7 masks in 2 layer(s)."},
        {{"A", "B", "C"}, "Done! 7 masks in 2 layer(s). Not tracked: A, B, C."},
        {{"A", "B", "C", "D"}, "Done! 7 masks in 2 layer(s). Not tracked: A, B, C, +1 more."},
    };
    masktrack::testing::World world;
    masktrack::TrackRunState st;
    st.n_layer_masks = 7;
    // The summary takes its layer count from this list and its mask count from n_layer_masks, so
    // the two can be set apart here.
    st.tracked_now = {world.add_layer(1, "X"), world.add_layer(2, "Y")};
    for (const Case& c : cases) {
        // The layers of earlier cases stay in the session. The id is 10 plus the current number of
        // layers, so it keeps rising and no id is used twice.
        st.skipped_now.clear();
        for (const std::string& name : c.skipped)
            st.skipped_now.push_back(world.add_layer(10 + static_cast<std::int64_t>(world.session.layers.size()), name));
        EXPECT_EQ(st.summary_text(), c.summary);
    }
}

// A clip with a plate of red discs and a call that set out to track layers 1 ("Hero",
// tracked afresh), 2 ("Done", fully covered before the call) and 3 ("Ghost", no mask);
// the session also shows layer 4 ("Other", not part of this call) and layer 6 ("Stale",
// masks from an earlier track only), and hides layer 5.
class AfterPasses : public ::testing::Test {
protected:
    // Members are built in the order they are declared. The temporary folder must come first
    // because the environment below points into it, and the environment must be set before the
    // service and the session are built.
    TempDir tmp{"tsy-track-after"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"XDG_CACHE_HOME", (tmp / "cache").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()}};
    logging::LogCapture logs;
    masktrack::SegmentationMixin service;
    masktrack::testing::World world;
    progress::ProgressContext ctx;
    std::vector<std::string> statuses, warnings;
    fs::path root, frames, masks;
    // The call holds pointers to the service, the session and the context. It is declared after
    // them so that it is destroyed before them.
    std::unique_ptr<TrackCall> call;
    promptbench::LayerPtr hero, done_layer, ghost;

    // Builds a call without running its passes and fills in by hand the state that after_passes()
    // reads. A test then adds its own masks and changes only the fields it is about.
    void SetUp() override {
        root = tmp / "shot010";
        frames = root / "frames";
        masks = root / "alpha" / "Hard";
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_warning = [this](const std::string& s) { warnings.push_back(s); };
        hero = world.add_layer(1, "Hero");
        done_layer = world.add_layer(2, "Done");
        ghost = world.add_layer(3, "Ghost");
        world.add_layer(4, "Other");
        // The hidden layer gets a mask in the first test to show that visibility, not just files
        // on disk, decides what is counted.
        world.add_layer(5, "Hidden")->visible = false;
        world.add_layer(6, "Stale");

        call = std::make_unique<TrackCall>(
            service, masktrack::TrackOptions{.session = &world.session, .frames_dir = frames, .masks_base_dir = masks,
                                             .total_frames = 12, .ctx = &ctx, .start_frame = START});
        auto& st = call->st;
        st.service = &service;
        st.session = &world.session;
        st.ctx = &ctx;
        st.masks_base_dir = masks;
        st.frames_dir = frames;
        st.start_frame = START;
        st.track_direction = "forward";
        st.run_id = "ab12cd34";
        // The in-flight folder sits inside the masks folder under the run's id. A test that clears
        // the masks folder must therefore create it again.
        st._inflight_dir = masks / "_inflight" / st.run_id;
        st.requested_start = 0;
        st.requested_end = 11;
        // Each layer has a single member whose object id equals the layer's id, so a raw mask and
        // its layer mask can be named from the same number.
        st._members_by_layer = {{1, {1}}, {2, {2}}, {3, {3}}};
        st.fresh_layer_ids = {1, 3};  // Ghost was tracked too, but found nothing
        call->_server_masks = masks;
        call->visible_layers = {hero, done_layer, ghost};
        // Layer 2 is covered but not in fresh_layer_ids. That difference is what lets it keep its
        // caches and its resume checkpoint.
        call->fully_covered_ids = {2};
        call->postprocess_work = 6;
        call->bar = ctx.bar(100);
        fs::create_directories(st._inflight_dir);
    }

    // The centre moves 3 pixels to the right per frame, from x = 40 at frame 0 to x = 73 at frame
    // 11, so the disc stays well inside the 160 by 120 plate.
    cv::Mat disc(int f, int radius = 7) const {
        cv::Mat m = cv::Mat::zeros(kPlate, CV_8U);
        cv::circle(m, {40 + 3 * f, 60}, radius, 255, cv::FILLED);
        return m;
    }

    // The raw member mask must be written first, because the layer mask is made from it.
    // ASSERT_TRUE in a helper leaves only the helper, so after a failure the test itself carries
    // on.
    void publish(std::int64_t layer, int f, const cv::Mat& mask) {
        write_png(mask_publish::raw_member_path(masks, layer, f, START), mask);
        ASSERT_TRUE(mask_publish::publish_layer_mask_frame(masks, layer, {layer}, f, START));
    }

    std::vector<std::string> layer_files(std::int64_t layer) const {
        return tsy::testing::names_in(masks / names::name("layer", layer));
    }
};

// Each mask below takes a different road to disk, so the counts show which stages of
// after_passes() ran.
TEST_F(AfterPasses, TheRecordsOfAFinishedCallAndItsResult) {
    for (int f = 0; f <= 6; ++f) publish(1, f, disc(f));
    write_png(mask_publish::raw_member_path(masks, 1, 8, START), disc(8));  // its composite failed
    // This mask exists only in the run's in-flight folder. Moving it into the layer layout is the
    // single move that n_moved reports.
    write_png(masks / "_inflight" / "ab12cd34" / names::name("obj", 1, {.frame = 9, .ext = "png"}), disc(9));
    for (int f = 0; f <= 2; ++f) publish(2, f, disc(f));
    for (int f = 0; f <= 1; ++f) publish(4, f, disc(f));
    publish(5, 0, disc(0));
    publish(6, 0, disc(0));
    // A staging file is not a frame.
    write_png(masks / "layer_4" / "layer_4.1005.tmp.png", disc(5));

    auto& st = call->st;
    // Frame 8 has a raw mask, so its layer mask can be written on a second try and the entry goes
    // away. Frame 7 has none, so it stays and causes the warning about 1 frame.
    st._failed_publishes = {{1, 8}, {1, 7}};  // frame 7 never reached the raw store
    // Three sources of streamed frames are set up: this call, the frames carried into it, and
    // those the job already has. The result must be their union per layer, so frame 10 joins layer
    // 1 and layer 2 appears through the job alone.
    st.streamed_frames_by_layer = {{1, {0, 1, 2, 3, 4, 5, 6, 8, 9}}};
    call->options._carry_streamed = masktrack::LayerFrames{{1, {10}}};
    call->options._job_streamed = masktrack::LayerFrames{{2, {0}}};
    call->options._job_out = std::make_shared<masktrack::TrackJobOut>();
    // The layer's box encloses the boxes of its frames: 0.1 to 0.2 and 0.3 to 0.5 across give 0.1
    // to 0.5, with 0.4 to 0.6 down in both.
    st._layer_bbox_acc = {{1, {0.1, 0.4, 0.5, 0.6}}};
    st._layer_bbox_frames = {{1, {{0, {0.1, 0.4, 0.2, 0.6}}, {6, {0.3, 0.4, 0.5, 0.6}}}}};
    // Scores are averaged per frame, so 0.5 and 1.0 give 0.75. Frame 1 has an empty list and must
    // get no entry, not a zero.
    st._confidence_map = {{Json(0), {0.5, 1.0}}, {Json(1), {}}, {Json(2), {0.25}}};
    world.session._resume_checkpoints = {
        Json{{"layer_id", 1}, {"obj_id", 1}, {"frame_index", 6}, {"mask_path", "a.png"}, {"direction", "forward"}},
        Json{{"layer_id", 2}, {"obj_id", 2}, {"frame_index", 2}, {"mask_path", "b.png"}, {"direction", "forward"}}};
    // Both layers start with a filled cache, so the checks further down can tell clearing from
    // keeping.
    auto hero_key = world.text_key(1, 0, "red");
    hero_key->mask_cache = disc(0);
    auto done_key = world.text_key(2, 0, "red");
    done_key->mask_cache = disc(0);

    const std::int64_t result = call->after_passes();

    // 8 of Hero (frames 0-6, the replayed 8, the organised 9), 3 of Done, 2 of Other, 1 of
    // Stale; the hidden layer and the staging file do not count.
    EXPECT_EQ(result, 15);
    EXPECT_EQ(call->n_moved, 1);
    EXPECT_EQ(st.layers_with_masks, (std::set<std::int64_t>{1, 2, 4, 6}));
    // Hero's 9 are the 7 published frames, the retried frame 8 and the moved frame 9. With 3, 2
    // and 1 from the others that makes 15.
    EXPECT_EQ(call->masks_on_disk_by_layer, (std::map<std::int64_t, std::int64_t>{{1, 9}, {2, 3}, {4, 2}, {6, 1}}));
    EXPECT_EQ(st._failed_publishes, (std::set<std::pair<std::int64_t, std::int64_t>>{{1, 7}}));
    // The order matters in this comparison: the unwritten frame is reported before the layers
    // without masks.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "1 frame(s) reached instance storage but no layer mask could be written; Track again to "
                            "redo them.",
                            "No masks for 'Ghost' (layer 3): every mask is empty. Check the keyframes (text, box or "
                            "points) of those layers, then track again."}));

    const Json manifest = shotmemo::read_mask_manifest(root.string());
    EXPECT_EQ(tsy::testing::keys_of(manifest),
              (std::vector<std::string>{"source", "frame_stems", "model_id", "mask_policy"}));
    EXPECT_EQ(manifest["source"], "sam3_interactive");
    EXPECT_EQ(manifest["model_id"], "sam3.1");
    EXPECT_EQ(manifest["mask_policy"], "binary");
    // There is one stem per counted mask, so this number has to agree with the call's result.
    // Layers 4 and 6 are listed too, although the call didn't track them.
    std::vector<std::string> stems = manifest["frame_stems"].get<std::vector<std::string>>();
    EXPECT_EQ(stems.size(), 15u);
    EXPECT_TRUE(std::is_sorted(stems.begin(), stems.end()));
    EXPECT_EQ(stems.front(), "layer_1.1001");

    ASSERT_EQ(world.session._resume_checkpoints.size(), 1u) << "only the completed layer's checkpoint goes";
    EXPECT_EQ(world.session._resume_checkpoints[0]["layer_id"], 2);
    // The cleared record names layer 1 alone: Ghost was tracked afresh as well, but it has no
    // masks and so isn't complete.
    ASSERT_FALSE(world.session._track_checkpoints_cleared.empty());
    EXPECT_EQ(world.session._track_checkpoints_cleared.back(),
              Json({{"direction", "forward"}, {"layer_ids", Json::array({1})}}));

    auto names_of = [](const std::vector<promptbench::LayerPtr>& layers) {
        std::vector<std::string> out;
        for (const auto& l : layers) out.push_back(l->name);
        return out;
    };
    // Done counts as tracked because its masks are on disk, though this call made none of them.
    // Other and Stale have masks too, but they aren't part of the call and appear in neither list.
    EXPECT_EQ(names_of(st.tracked_now), (std::vector<std::string>{"Hero", "Done"}));
    EXPECT_EQ(names_of(st.skipped_now), (std::vector<std::string>{"Ghost"}));
    EXPECT_TRUE(hero_key->mask_cache.empty()) << "a layer tracked afresh loses its caches";
    EXPECT_FALSE(done_key->mask_cache.empty()) << "a fully covered layer keeps them";

    EXPECT_EQ(call->_streamed_by_job,
              (masktrack::LayerFrames{{1, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}}, {2, {0}}}));
    ASSERT_TRUE(call->options._job_out->bounds);
    EXPECT_TRUE(call->options._job_out->bounds->count(1));
    // The job's own record is updated to the merged frames, so a later call of the same job can
    // start from them.
    EXPECT_EQ(call->options._job_out->streamed, call->_streamed_by_job);
    EXPECT_TRUE(world.session._track_layer_bboxes.get(1)) << "the layer's bounds reach the session";

    EXPECT_EQ(world.session.confidence_map, (std::map<std::int64_t, double>{{0, 0.75}, {2, 0.25}}));

    // The two numbers have different scopes: 15 covers the visible layers of the session, and 2
    // only the layers of this call.
    const std::string summary = "Done! 15 masks in 2 layer(s). Not tracked: Ghost.";
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), summary);
    EXPECT_DOUBLE_EQ(call->bar->position(), 100.0);
    EXPECT_EQ(call->bar->message(), summary);
}

TEST_F(AfterPasses, NoMaskOnDiskWritesNoManifestAndSkipsEveryLayer) {
    auto& st = call->st;
    fs::create_directories(root / ".tessaly");
    // A manifest from another source is put in place first, so the test can tell "not written"
    // from "written with nothing in it".
    json_state::write(root / ".tessaly" / "mask_manifest.json", Json{{"source", "imported"}});
    world.add_layer(7, "Empty");
    // Only layer 7 stays visible, so nothing else can add to the count or to the message.
    for (auto& l : world.session.layers)
        if (l->object_id != 7) l->visible = false;
    call->visible_layers = {world.session.get_layer(7)};
    // Being marked as fully covered doesn't make a layer tracked. With no mask on disk it still
    // ends among the skipped ones.
    call->fully_covered_ids = {7};
    st.fresh_layer_ids = {7};

    // The call must throw, but only after its bookkeeping: the checks after this block find the
    // cleared record, the layer lists and the final status already in place.
    try {
        call->after_passes();
        ADD_FAILURE() << "a track that found nothing completed";
    } catch (const RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "Nothing was tracked: 'Empty' (layer 7): every mask is empty. Check the "
                                         "keyframes (text, box or points) of those layers, then track again.");
    }
    EXPECT_EQ(shotmemo::read_mask_manifest(root.string()), Json({{"source", "imported"}})) << "left as it was";
    EXPECT_EQ(world.session._track_checkpoints_cleared.back(),
              Json({{"direction", "forward"}, {"layer_ids", Json::array()}}));
    ASSERT_EQ(st.skipped_now.size(), 1u);
    EXPECT_TRUE(st.tracked_now.empty());
    EXPECT_EQ(statuses.back(), "Done! 0 masks in 0 layer(s). Not tracked: Empty.");
    EXPECT_TRUE(world.session.confidence_map.empty());
}

// A track answers for the layers it was asked for: found nothing for any of them, it fails
// naming each and why; found some (or left layers tracked before as they were), it fails
// naming the others too, at once on its own, or through the job it is the first call of,
// which ends failed once its other passes are done; a restart within a larger track
// leaves the verdict to that track.
TEST_F(AfterPasses, ATrackThatFoundNothingFailsNamingEachLayerAndWhy) {
    // The reason given depends on how far a layer got. Layer 3 is in fresh_layer_ids, so its masks
    // were empty; layer 7 has a prompt but isn't in that set; layer 8 has no prompt.
    world.text_key(3, 0, "face");  // Ghost: tracked from its text, every mask empty
    const auto plain = world.add_layer(7, "Plain");
    world.text_key(7, 2, "face");  // its prompt took no object
    const auto bare = world.add_layer(8, "Bare");  // no prompt at all
    const std::string named = "'Ghost' (layer 3): every mask is empty; 'Plain' (layer 7): no prompt found the "
                              "object; 'Bare' (layer 8): it has no prompt";
    const std::string check = " Check the keyframes (text, box or points) of those layers, then track again.";
    struct Case {
        const char* name;
        bool hero_tracked;             // Hero's masks are on disk
        bool tracked_before;           // the call found layers tracked before it and left them
        std::int64_t rollover_count;   // a restart after a stop
        bool under_job;                // the first call of a job, which answers at its end
        std::string failure;           // empty: the call completes
        std::vector<std::string> warned;
        std::vector<std::string> left_to_the_job;
    };
    const std::string none = "No masks for " + named + "." + check;
    // With nothing found, the text opens with "Nothing was tracked" and no warning is sent. If
    // another layer has masks or was tracked before, the text becomes "No masks for", sent as a
    // warning and then thrown. Within a job it is warned and stored in no_masks instead of thrown.
    // A rollover count of 1 keeps the call silent.
    const std::vector<Case> cases = {
        {"nothing for any layer", false, false, 0, false, "Nothing was tracked: " + named + "." + check, {}, {}},
        {"masks for one layer", true, false, 0, false, none, {none}, {}},
        {"masks for one layer, in a job", true, false, 0, true, "", {none}, {none}},
        {"the other layers were tracked before", false, true, 0, false, none, {none}, {}},
        {"a restart after a stop", false, false, 1, true, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Masks left by the case before would make Hero count as tracked, so the folder is
        // emptied. That also removes the in-flight folder inside it, which is made again.
        fs::remove_all(masks);
        fs::create_directories(call->st._inflight_dir);
        if (c.hero_tracked)
            for (int f = 0; f <= 2; ++f) publish(1, f, disc(f));
        warnings.clear();
        call->visible_layers = {ghost, plain, bare};
        // Hero joins the call only when her masks exist, so the expected texts never have to name
        // her.
        if (c.hero_tracked) call->visible_layers.insert(call->visible_layers.begin(), hero);
        call->fully_covered_ids.clear();
        call->already_done.clear();
        // The earlier layer has no mask on disk here. Its presence in already_done is enough to
        // change the verdict from "nothing" to "some".
        if (c.tracked_before) call->already_done = {done_layer};
        call->options._vram_rollover_count = c.rollover_count;
        call->options._job_out = c.under_job ? std::make_shared<masktrack::TrackJobOut>() : nullptr;
        // The id set is put back for every case, because the reason for layer 3 depends on it.
        call->st.fresh_layer_ids = {1, 3};
        std::string failure;
        try {
            call->after_passes();
        } catch (const RuzevuzidError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(warnings, c.warned);
        if (call->options._job_out) {
            EXPECT_EQ(call->options._job_out->no_masks, c.left_to_the_job);
        }
    }
}

TEST_F(AfterPasses, TheCroppedRetrackRewritesSmallFramesAndExtendsTheSummary) {
    // This equals the fixture's total_frames, so the clip and every layer mask run over indices 0
    // to 11.
    constexpr int n = 12;
    // Each frame shows a red disc on grey, in OpenCV's blue, green, red order. The model can find
    // the real shape in the picture while the masks on disk hold only a rough box.
    for (int f = 0; f < n; ++f) {
        cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(118, 118, 118));
        bgr.setTo(cv::Scalar(30, 30, 215), disc(f));
        write_png(frames / names::seq_name(frames, START + f, "png"), bgr);
        // Crude pass-1 masks: the disc's square box.
        cv::Mat square = cv::Mat::zeros(kPlate, CV_8U);
        // The box is 15 by 15 around the disc's centre, 225 pixels against roughly 154 for the
        // disc. That overlap of about 0.68 is below the 0.75 asked for at the end, so an unchanged
        // box would fail.
        square(cv::Rect(40 + 3 * f - 7, 53, 15, 15)).setTo(255);
        publish(1, f, square);
    }
    auto& st = call->st;
    st.streamed_frames_by_layer = {{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
    call->visible_layers = {hero};
    world.session.run_id = st.run_id;
    // The passes didn't run, so the test itself switches on the second, cropped pass and gives it
    // one unit of work per frame.
    call->_two_pass_on = true;
    call->crop_work = n;
    const fs::path checkpoint = segmentation::write_model_folder(tmp / "models");
    // Here the real server program runs against a model folder written for the test. Its temporary
    // files are sent into the test's own folder through TMPDIR.
    clients::SAM3ClientOptions o;
    o.program = fs::path(TSY_MASKSERVER);
    o.checkpoint_dir = checkpoint.parent_path();
    o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
    o.tuning.stop_grace_sec = 0.2;
    call->tracker = std::make_shared<clients::SAM3Client>(std::move(o));

    const std::int64_t result = call->after_passes();
    call->tracker->shutdown();

    EXPECT_EQ(result, n) << "the result counts the masks on disk, whatever the retrack rewrote";
    // Frame 0 isn't among the retracked frames, so 11 of 12 are counted. The overlap loop below
    // starts at 1 for the same reason, and the support manifest has 11 entries.
    EXPECT_EQ(call->n_crop, n - 1);
    const std::string summary = "Done! 12 masks in 1 layer(s). Crop-retracked 11 frame(s).";
    EXPECT_EQ(statuses.back(), summary);
    // The text is the same both times because it already includes the retracked frames when it is
    // first shown.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), summary), 2) << "shown after the retrack and at the end";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(progress_texts::FOLLOWING_CLOSER)), 2)
        << "the section's status and the layer's";
    for (int f = 1; f < n; ++f) {
        const cv::Mat now = cv::imread(mask_publish::layer_frame_path(masks, 1, f, START).string(), cv::IMREAD_GRAYSCALE);
        const cv::Mat truth = disc(f);
        // Overlap is the shared area divided by the joint area. The disc is never empty, so the
        // division can't be by zero, even if the mask on disk were blank.
        const double inter = cv::countNonZero((now > 127) & truth), uni = cv::countNonZero((now > 127) | truth);
        EXPECT_GE(inter / uni, 0.75) << "frame " << f;
    }
    // The retrack's working folder must be gone once the call returns.
    EXPECT_FALSE(fs::exists(st._inflight_dir / "crop"));
    // The cropped session streamed the tracker's support sidecars; the final manifest is
    // the complete one.
    const auto support = json_state::read(support_io::support_dir_for_layer(masks, 1) / support_io::SUPPORT_JSON_NAME);
    ASSERT_TRUE(support);
    EXPECT_EQ((*support)["complete"], true);
    EXPECT_EQ((*support)["run_id"], "ab12cd34");
    EXPECT_EQ((*support)["entries"].size(), static_cast<std::size_t>(n - 1));
}

}  // namespace track_after_test
