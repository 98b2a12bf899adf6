// The interactive calls of SegmentationMixin over the real segmentation server child and
// its CPU engine, with the process's default tracker client: previews, pin edits on a
// cached search, the mark carry and its cancel, a session over a window of a clip, and a
// preview that meets a propagation on the same child.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/tests/tracker_fixtures.h"
#include "engines/segmentation/model_folder.h"

namespace maskserver_roads_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace std::chrono_literals;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using namespace tsy::masktrack::testing;

// The clip: the two discs drifting over the plate.
const cv::Size kFrame = kDiscPlate;
// Clip indices run from 0 to 19, so the files are 1001 to 1020 and the tests' windows 10 to 14 and
// 10 to 19 fit, the second ending on the last frame.
constexpr int kClipFrames = 20;

// Grey plate with the given discs painted red.
void write_plate(const fs::path& path, const std::vector<cv::Mat>& red, const cv::Mat& blue = {}) {
    // OpenCV colours are in blue, green, red order: (30, 30, 215) is the red that the phrase "red"
    // has to find, and (215, 60, 30) is the blue of the other disc.
    cv::Mat bgr(kFrame, CV_8UC3, cv::Scalar(118, 118, 118));
    for (const auto& m : red) bgr.setTo(cv::Scalar(30, 30, 215), m);
    // Painted last, so blue wins on a pixel that both kinds of disc cover.
    if (!blue.empty()) bgr.setTo(cv::Scalar(215, 60, 30), blue);
    fs::create_directories(path.parent_path());
    // ASSERT_TRUE needs a function that returns void and leaves only this one: a failed write
    // marks the test as failed, but the caller goes on.
    ASSERT_TRUE(cv::imwrite(path.string(), bgr));
}

// The clip's frames: numbered from 1001 on disk, so that a clip index (the position in
// the folder) never equals a file number.
fs::path write_clip(const fs::path& frames) {
    // Index f becomes file 1001 + f: index 12 is plate.1013.png and index 3 is plate.1004.png, the
    // pairs the tests below rely on.
    for (int f = 0; f < kClipFrames; ++f)
        write_plate(frames / names::name({std::string("plate")}, {.frame = 1001 + f, .ext = "png"}), {red_truth(f)},
                    blue_truth(f));
    return frames;
}

// The fixture's function has to be named in full. This one-argument overload hides it in this
// namespace, so an unqualified call would find only itself and not compile.
cv::Mat read_mask(const fs::path& p) { return tsy::masktrack::testing::read_mask(p, kFrame); }

// The number in the name is the clip index, not the number of the plate's file: a mask of
// plate.1013.png carries frame 12.
std::string mask_file(std::int64_t obj, std::int64_t frame) {
    return names::name({std::string("obj"), obj}, {.frame = frame, .ext = "png"});
}

// The real client from the process default, with every request counted on the way.
class CountingTracker : public PassingTracker {
public:
    using PassingTracker::PassingTracker;

    // The note is taken before the request is passed on, so a request that throws is counted too.
    Json segment_frame_interactive(const Json& params, const clients::TrackerCallbacks& cb) override {
        note("segment_frame_interactive");
        return inner_->segment_frame_interactive(params, cb);
    }
    Json edit_frame_mask(const Json& params) override {
        note("edit_frame_mask");
        return inner_->edit_frame_mask(params);
    }
};

// The model folder is found through the models search roots, the server program beside
// the build's other programs: nothing is handed to the client but what the service hands
// any tracker.
class MaskServerRoads : public ::testing::Test {
protected:
    // Member order matters: the environment is built from paths below this folder, and the service
    // comes after both. Destruction runs the other way, so the service ends while its folder and
    // its environment are still there.
    TempDir tmp{"tsy-masktrack-server"};
    ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                  {"XDG_CACHE_HOME", (tmp / "cache").string()},
                  {"XDG_CONFIG_HOME", (tmp / "config").string()},
                  {"TESSALY_MODELS_ROOTS", tmp.path().string()},
                  {"TMPDIR", tmp.path().string()},
                  {"TESSALY_SAM3_MARKS_SHARED_MEMORY", std::nullopt}};
    TrackerService service;

    // The models root is the temporary folder itself, and the model folder is written one level
    // below it. This runs before the test body, so the folder is there when a test first asks for
    // a tracker.
    void SetUp() override { tsy::segmentation::write_model_folder(tmp / "models"); }
};

TEST_F(MaskServerRoads, TheDefaultClientRunsTheBuiltServer) {
    auto tracker = service.tracker();
    // The cast gives null for any other tracker type, and the assertion stops the test before the
    // pointer is used.
    auto* client = dynamic_cast<clients::SAM3Client*>(tracker.get());
    ASSERT_NE(client, nullptr) << "the process default is the real client";
    // Both paths are made canonical first, so a link or a relative part in either spelling does
    // not count as a difference.
    EXPECT_EQ(fs::canonical(client->argv().front()), fs::canonical(TSY_MASKSERVER));
    EXPECT_TRUE(client->ping().is_object());
}

TEST_F(MaskServerRoads, PreviewsFromABoxPinsAndAColourWordFindTheDisc) {
    const fs::path frame = tmp / "clip" / "frames" / "plate.1013.png";
    write_plate(frame, {red_truth(12)}, blue_truth(12));
    const cv::Point c = red_centre(12);
    // The box reaches six pixels beyond the disc on each side, so its edge lies on the plate
    // around the disc and not on the disc itself.
    const int r = kRedRadius + 6;
    struct Case {
        const char* name;
        masktrack::PreviewSegmentationOptions options;
    };
    // In point_labels a 1 is a plus pin and a 0 a minus pin, matched to the points by position. In
    // the third case the second pair, the blue centre with 0, keeps the other disc out.
    const Case cases[] = {
        {"a box", {.box = Json::array({c.x - r, c.y - r, c.x + r, c.y + r})}},
        {"a plus pin", {.points = Json::array({Json::array({c.x, c.y})}), .point_labels = Json::array({1})}},
        {"two pins, a minus pin on the other disc",
         {.points = Json::array({Json::array({c.x, c.y}), Json::array({blue_centre(12).x, blue_centre(12).y})}),
          .point_labels = Json::array({1, 0})}},
        {"a colour word", {.text = "red"}},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case writes a file of its own, preview1.png to preview4.png, so no case can pass on
        // the mask an earlier one left behind.
        const fs::path out = tmp / "previews" / ("preview" + std::to_string(++n) + ".png");
        fs::create_directories(out.parent_path());
        // The table is const and holds only the prompt; the paths and the context, which belong to
        // one run, are filled in on a copy.
        masktrack::PreviewSegmentationOptions o = k.options;
        o.frame_path = frame.string();
        o.output_path = out.string();
        // A new context for each case: the pipeline name checked at the end cannot be left over
        // from the case before.
        progress::ProgressContext ctx;
        o.ctx = &ctx;
        const Json answer = service.preview_segmentation_frame(o);
        EXPECT_EQ(answer["mask_path"], out.string());
        EXPECT_TRUE(answer.contains("timings_ms")) << "the server's answer arrives unchanged";
        EXPECT_GE(iou(read_mask(out), red_truth(12)), 0.85);
        EXPECT_EQ(ctx.pipeline_name, "SegPreview");
    }
}

// The folder a preview or an edit writes its mask in, held by the job and then moved aside
// by a colleague with a link to a folder outside put at its name before the server writes:
// the server is handed the folder with the identity the job holds, so the mask goes into
// that folder or the call is refused naming it, and nothing outside changes.
TEST_F(MaskServerRoads, AMaskFolderSwappedForALinkOnceTheJobHeldItGetsNothingOutside) {
    const cv::Point c = red_centre(12);
    const int r = kRedRadius + 6;
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "a mask edit" : "a preview");
        const fs::path root = tmp / (edit ? "swapped-edit" : "swapped-preview");
        const fs::path frame = root / "plate.1013.png", folder = root / "previews", outside = root / "outside";
        write_plate(frame, {red_truth(12)}, blue_truth(12));
        fs::create_directories(folder);
        fs::create_directories(outside);
        const fs::path base = root / "base.png";
        ASSERT_TRUE(cv::imwrite(base.string(), red_truth(12)));
        // The pin has to be taken before the swap, while the name still leads to the real folder,
        // and it lives to the end of the loop body, so the folder is held during the whole call.
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(folder));
        // The returned path is where the real folder lies after the move. The name in `folder` now
        // leads to `outside`.
        const fs::path held = tsy::testing::swap_for_link(folder, outside);
        // Recorded after the swap, so the later comparison shows only what the service call
        // changed.
        const auto before = tsy::testing::tree_of(outside);
        // The path is still spelled through the swapped name: a plain open of it would follow the
        // link and create mask.png in `outside`.
        const fs::path out = folder / "mask.png";
        std::string refusal;
        try {
            // The edit gets its base as a file, so it needs no search; the minus pin sits in the
            // middle of the disc that the base shows.
            if (edit) {
                service.preview_mask_edit({.frame_path = frame.string(),
                                           .points = Json::array({Json::array({c.x, c.y})}),
                                           .point_labels = Json::array({0}),
                                           .output_path = out.string(),
                                           .base_mask_path = base.string()});
            } else {
                masktrack::PreviewSegmentationOptions o{.box = Json::array({c.x - r, c.y - r, c.x + r, c.y + r})};
                o.frame_path = frame.string();
                o.output_path = out.string();
                service.preview_segmentation_frame(o);
            }
        } catch (const std::exception& e) {
            // A refusal is one of two accepted outcomes, so its text is kept and judged below
            // instead of failing the test here.
            refusal = e.what();
        }
        // Checked for both outcomes: a call that wrote outside and then reported a refusal would
        // fail here as well.
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        // A refusal must name the folder as the caller spelled it. Without one, the mask must lie
        // in the moved folder, which is reached through `held` because the old name is a link now.
        if (!refusal.empty())
            EXPECT_NE(refusal.find(folder.string()), std::string::npos) << refusal;
        else
            EXPECT_TRUE(fs::is_regular_file(held / "mask.png")) << "the mask goes into the folder held";
    }
}

TEST_F(MaskServerRoads, AMinusPinRemovesItsPieceAndTheSearchIsCachedUntilTheFrameChanges) {
    // A shared slot that holds a shared pointer: the factory is copied into the service, and the
    // slot lets the test see the tracker that a copy of the lambda makes later.
    auto counting = std::make_shared<std::shared_ptr<CountingTracker>>();
    clients::ClientFactories f = clients::default_factories();
    // The default factory is captured by value before the assignment replaces it. Were
    // `f.sam3_tracker` called through a reference instead, the new factory would call itself
    // without end.
    f.sam3_tracker = [made = f.sam3_tracker, counting](const clients::SAM3TrackerOptions& o) {
        *counting = std::make_shared<CountingTracker>(made(o));
        return *counting;
    };
    service.set_client_factories(f);

    const fs::path frame = tmp / "edit" / "plate.0001.png";
    // Around x 40 and x 115 with size 18 the discs cover about 22 to 58 and 97 to 133. They never
    // touch, so each is a separate piece and one can go without changing the other.
    const cv::Mat left = disc({40, 60}, 18);
    const cv::Mat right = disc({115, 60}, 18);
    write_plate(frame, {left, right});
    const fs::path out = tmp / "edit" / "edited.png";
    // A searching keyframe with a phrase and a rectangle: both discs are the layer's.
    const Json search = {{"text", "red"}, {"box", {0, 0, kFrame.width - 1, kFrame.height - 1}}};
    // Pin, search and paths are the same on every call, so the frame on disk is the only input
    // that differs between the edits.
    auto edit = [&] {
        return service.preview_mask_edit({.frame_path = frame.string(),
                                          .points = Json::array({Json::array({40, 60})}),
                                          .point_labels = Json::array({0}),
                                          .output_path = out.string(),
                                          .searches = std::vector<Json>{search}});
    };

    Json result = edit();
    // The slot is empty until the first edit makes the service ask for its tracker, so it is read
    // only after that call.
    const auto& tracker = *counting;
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->count("segment_frame_interactive"), 1u);
    EXPECT_EQ(result["mask_path"], out.string());
    EXPECT_TRUE(result["notice"].is_null()) << result.dump();
    // The count is of the pieces the search found, not of those left: it is 2 although the pin has
    // removed one of them from the mask.
    EXPECT_EQ(result["objects"], 2);
    cv::Mat edited = read_mask(out);
    EXPECT_EQ(cv::countNonZero(edited & left), 0) << "the piece under the minus pin is gone";
    EXPECT_GE(iou(edited, right), 0.85);

    // The same edit again: no search reaches the server, the edit runs on the cached base.
    fs::remove(out);
    // The earlier output has been deleted, so the mask read below can only come from this call.
    result = edit();
    EXPECT_EQ(tracker->count("segment_frame_interactive"), 1u);
    // Only the search is cached. The edit itself goes to the server again, hence two edit requests
    // against one search.
    EXPECT_EQ(tracker->count("edit_frame_mask"), 2u);
    // The object count comes with a search, and this call made none.
    EXPECT_FALSE(result.contains("objects"));
    EXPECT_GE(iou(read_mask(out), right), 0.85);

    // A rewritten frame misses the cache: the search runs on what the frame shows now.
    const cv::Mat moved = disc({110, 75}, 18);
    // The pause puts the rewrite clearly later than the first write, so the two versions differ in
    // modification time and not in content alone.
    std::this_thread::sleep_for(20ms);
    write_plate(frame, {left, moved});
    edit();
    EXPECT_EQ(tracker->count("segment_frame_interactive"), 2u);
    edited = read_mask(out);
    EXPECT_EQ(cv::countNonZero(edited & left), 0);
    // A stale base would fail here: discs of radius 18 centred at (115, 60) and (110, 75) are
    // about 16 pixels apart and overlap with an IoU of only about 0.3.
    EXPECT_GE(iou(edited, moved), 0.85);
}

TEST_F(MaskServerRoads, TheMarkCarryOfTwoSeedsLeavesAFilePerSeedAndFrame) {
    const fs::path frames = write_clip(tmp / "clip" / "frames");
    const fs::path seeds = tmp / "seeds";
    fs::create_directories(seeds);
    // Both seeds show the discs as they stand at index 12, the frame_index of the call. A seed
    // from another frame would start the carry from the wrong place.
    ASSERT_TRUE(cv::imwrite((seeds / "red.png").string(), red_truth(12)));
    ASSERT_TRUE(cv::imwrite((seeds / "blue.png").string(), blue_truth(12)));
    const fs::path out = tmp / "carry";
    progress::ProgressContext ctx;
    // The window starts before the seed frame and ends after it, so the carry has to go both ways:
    // back to 11 and 10, and on to 13 and 14.
    const Json result = service.carry_frame_masks({.frames_dir = frames,
                                                   .frame_index = 12,
                                                   .frame_range = {10, 14},
                                                   .seeds = {{7, (seeds / "red.png").string()},
                                                             {2, (seeds / "blue.png").string()}},
                                                   .masks_base_dir = tmp / "clip" / "alpha" / "Hard",
                                                   .out_dir = out,
                                                   .ctx = &ctx});
    EXPECT_EQ(result["window"], Json::array({10, 14}));
    // The objects come back in the order the seeds were given, 7 before 2, and not sorted by
    // number.
    EXPECT_EQ(tsy::testing::keys_of(result["masks"]), (std::vector<std::string>{"7", "2"}));
    // The truth is a pointer to the fixture's function, so each object is compared with its own
    // disc at each frame: 7 with red, 2 with blue.
    for (const auto& [obj, truth] : {std::pair{7, &red_truth}, std::pair{2, &blue_truth}}) {
        const Json& masks = result["masks"][std::to_string(obj)];
        // The seed frame 12 is among the keys: it gets a mask file like its neighbours.
        EXPECT_EQ(tsy::testing::keys_of(masks), (std::vector<std::string>{"10", "11", "12", "13", "14"})) << obj;
        for (int f = 10; f <= 14; ++f) {
            ASSERT_TRUE(masks.contains(std::to_string(f))) << obj << " " << f;
            EXPECT_EQ(masks[std::to_string(f)], (out / mask_file(obj, f)).string());
            EXPECT_GE(iou(read_mask(out / mask_file(obj, f)), (*truth)(f)), 0.8) << obj << " frame " << f;
        }
    }
    ASSERT_TRUE(ctx.latest_progress());
    EXPECT_EQ(ctx.pipeline_name, "TrimapMarkCarry");
}

TEST_F(MaskServerRoads, ASessionOverFramesTenToNineteenPromptedAtTwelvePublishesClipIndices) {
    const fs::path frames = write_clip(tmp / "clip" / "frames");
    const fs::path seed = tmp / "seed.png";
    ASSERT_TRUE(cv::imwrite(seed.string(), red_truth(12)));
    auto tracker = service.tracker();
    const Json started = tracker->start_video_session(
        frames, {{"frame_range", {10, 19}}, {"subset_root", (tmp / "clip" / "alpha" / ".sam3_subsets").string()}});
    const std::string sid = started["session_id"].get<std::string>();
    // The range includes both ends: 19 - 10 + 1 = 10 frames.
    EXPECT_EQ(started["frame_count"], 10);
    // The prompt is placed by clip index, 12, and not by its position in the window, which would
    // be 2. The frame numbers given to propagate below follow the same rule.
    tracker->add_prompt({{"session_id", sid}, {"frame_index", 12}, {"obj_id", 1}, {"mask_path", seed.string()}});

    const fs::path out = tmp / "published";
    // A set, so a frame announced twice counts once; the comparison below checks which frames were
    // announced, not how often.
    std::set<std::int64_t> announced;
    clients::TrackerCallbacks cb;
    cb.on_frame_mask = [&](const Json& record) { announced.insert(record["frame_index"].get<std::int64_t>()); };
    // The walk starts from the prompted frame 12 but has to cover the whole window, so frames 10
    // and 11 are reached by going backwards.
    const Json answer = tracker->propagate({{"session_id", sid}, {"output_dir", out.string()}, {"start_frame", 10},
                                            {"end_frame", 19}, {"start_frame_index", 12}},
                                           cb);
    // Closing with these two options is what removes the frame views that the session built under
    // subset_root; the last check of the test depends on it.
    tracker->close_video_session(sid, {{"keep_frames", false}, {"cleanup_subset", true}});

    EXPECT_EQ(answer["walked"], Json::array({10, 19}));
    std::set<std::int64_t> expected;
    std::vector<std::string> files;
    for (int f = 10; f <= 19; ++f) {
        expected.insert(f);
        files.push_back(mask_file(1, f));
        EXPECT_GE(iou(read_mask(out / mask_file(1, f)), red_truth(f)), 0.8) << "frame " << f;
    }
    EXPECT_EQ(announced, expected);
    // The whole listing is compared, so one file too many fails just as a missing one does.
    EXPECT_EQ(tsy::testing::names_in(out), files);
    EXPECT_TRUE(tsy::testing::names_in(tmp / "clip" / "alpha" / ".sam3_subsets").empty()) << "the views are gone";
}

TEST_F(MaskServerRoads, APreviewFromAnotherThreadWaitsForARunningPropagation) {
    const fs::path frames = write_clip(tmp / "clip" / "frames");
    const fs::path seed = tmp / "seed.png";
    ASSERT_TRUE(cv::imwrite(seed.string(), red_truth(0)));
    auto tracker = service.tracker();
    const std::string sid = tracker->start_video_session(frames, {})["session_id"].get<std::string>();
    tracker->add_prompt({{"session_id", sid}, {"frame_index", 0}, {"obj_id", 1}, {"mask_path", seed.string()}});

    std::mutex m;
    std::vector<std::string> order;
    // Called from the propagation's callback and from the preview thread, so the list is guarded
    // by the lock.
    auto note = [&](const std::string& s) {
        std::lock_guard lock(m);
        order.push_back(s);
    };
    const fs::path preview_out = tmp / "preview.png";
    std::atomic<bool> started{false};
    std::atomic<bool> asked{false};
    std::thread preview;
    Json preview_answer;
    std::string from_callback;
    std::set<std::int64_t> published;
    clients::TrackerCallbacks cb;
    // The insert tells whether a frame is new, so the note is made once, when the twentieth
    // distinct frame arrives, even if a frame is announced again.
    cb.on_frame_mask = [&](const Json& record) {
        // The last mask comes while the propagation still holds the server: the preview is
        // answered after it. (Its return and the preview's are two threads waking at once,
        // in whichever order the scheduler likes.)
        if (published.insert(record["frame_index"].get<std::int64_t>()).second &&
            published.size() == static_cast<std::size_t>(kClipFrames))
            note("propagation's last mask");
        // Only the first mask goes further. Assigning to a std::thread that is still joinable ends
        // the process, so the thread below must be started once.
        if (started) return;
        // A preview from the callback itself would wait for its own request: refused.
        try {
            service.preview_segmentation_frame({.frame_path = (frames / "plate.1004.png").string(), .text = "red"});
        } catch (const ServerError& e) {
            from_callback = e.what();
        }
        started = true;
        preview = std::thread([&] {
            // Noted before `asked` is set. The callback waits for that flag, so this entry comes
            // ahead of the propagation's last mask.
            note("preview asks");
            asked = true;
            // An exception that leaves a thread function ends the process. Caught and noted, it
            // shows up in the order comparison with its text.
            try {
                preview_answer = service.preview_segmentation_frame(
                    {.frame_path = (frames / "plate.1004.png").string(), .text = "red", .output_path = preview_out.string()});
                note("preview answered");
            } catch (const std::exception& e) {
                note(std::string("preview failed: ") + e.what());
            }
        });
        // The preview is under way before the propagation goes on.
        for (int i = 0; i < 5000 && !asked; ++i) std::this_thread::sleep_for(1ms);
        // The flag says only that the thread is about to call; the extra pause gives the call time
        // to reach the point where it waits.
        std::this_thread::sleep_for(20ms);
    };
    const Json answer =
        tracker->propagate({{"session_id", sid}, {"output_dir", (tmp / "published").string()}, {"start_frame_index", 0}}, cb);
    // Joined before the order, the answer and the preview's file are looked at: after this no
    // other thread writes them, and the list can be read without the lock.
    preview.join();
    tracker->close_video_session(sid, {});

    EXPECT_EQ(answer["walked"], Json::array({0, kClipFrames - 1}));
    EXPECT_EQ(published.size(), static_cast<std::size_t>(kClipFrames)) << "the propagation went on whole";
    EXPECT_EQ(order, (std::vector<std::string>{"preview asks", "propagation's last mask", "preview answered"}));
    EXPECT_NE(from_callback.find("would wait for itself"), std::string::npos) << from_callback;
    // File 1004 is clip index 3, hence the disc's place at frame 3.
    EXPECT_GE(iou(read_mask(preview_out), red_truth(3)), 0.85);
}

TEST_F(MaskServerRoads, ACancelledCarryEndsTheChildAndTheNextPreviewRunsOnANewOne) {
    const fs::path frames = write_clip(tmp / "clip" / "frames");
    const fs::path seed = tmp / "seed.png";
    ASSERT_TRUE(cv::imwrite(seed.string(), red_truth(12)));
    auto tracker = service.tracker();
    auto* client = dynamic_cast<clients::SAM3Client*>(tracker.get());
    ASSERT_NE(client, nullptr);
    // The ping makes sure a child is running, so the pid read next has a value.
    client->ping();
    // Kept as a plain number for two later checks. Signal 0 sends nothing and only asks whether
    // the pid exists, and a killed child that nobody has reaped still exists.
    const int first = *client->child_pid();

    progress::ProgressContext ctx;
    std::atomic<int> asks{0};
    // The first three asks answer no, the fourth and those after it yes, so the carry gets past
    // its first checks before it is cancelled.
    ctx.cancel_source = [&] { return ++asks > 3; };
    EXPECT_THROW(service.carry_frame_masks({.frames_dir = frames, .frame_index = 12, .frame_range = {10, 19},
                                            .seeds = {{1, seed.string()}},
                                            .masks_base_dir = tmp / "clip" / "alpha" / "Hard",
                                            .out_dir = tmp / "carry", .ctx = &ctx}),
                 JobCancelledError);
    // Killed and reaped: the kernel may take a moment to take down a large child (an
    // instrumented one on a loaded machine) after the call has handed it to its reaper.
    EXPECT_TRUE(tsy::testing::eventually([&] { return ::kill(first, 0) != 0; }))
        << "the cancelled child is gone";
    EXPECT_FALSE(client->child_pid()) << "closing the session that ended with it starts no server";

    const fs::path out = tmp / "after.png";
    // Nothing restarts the server by hand: this request has to bring up the new child itself,
    // through the same client object.
    service.preview_segmentation_frame({.frame_path = (frames / "plate.1013.png").string(), .text = "red",
                                        .output_path = out.string()});
    // File 1013 is clip index 12, so the mask is compared with the disc at frame 12.
    EXPECT_GE(iou(read_mask(out), red_truth(12)), 0.85);
    ASSERT_TRUE(client->child_pid());
    EXPECT_NE(*client->child_pid(), first);
}

}  // namespace maskserver_roads_test
