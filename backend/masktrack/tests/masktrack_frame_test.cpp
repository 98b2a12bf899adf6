// The module frame and the helpers between the track and the tracker client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/masktrack.h"

namespace masktrack_frame_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using namespace tsy::masktrack::detail;

TEST(ModuleFrame, ConstantsPassRecordAndRolloverSignal) {
    EXPECT_EQ(RAW_MASK_SUBDIR, "_raw");
    EXPECT_EQ(TRACK_MODES, (std::set<std::string>{"continue", "retrack"}));
    // A set variable may give the constant another value, so the default is checked only where the
    // variable is absent.
    if (!std::getenv("TESSALY_SAM3_TWO_PASS")) {
        EXPECT_FALSE(TWO_PASS_CROP);
    }

    // obj_ids is left out and stays without a value, which is a different thing from an empty set
    // of ids.
    const TrackRun a{.layers = {}, .direction = "forward", .start = 0, .end = 9, .anchor = 3};
    EXPECT_FALSE(a.obj_ids);
    // `b` differs from `a` in obj_ids alone, and `c` is a plain copy of `b`. Three records go into
    // the set and two stay, which needs hash and equality to agree on equal records.
    TrackRun b = a;
    b.obj_ids = std::set<std::int64_t>{2, 5};
    TrackRun c = b;
    std::unordered_set<TrackRun, TrackRunHash> runs{a, b, c};
    EXPECT_EQ(runs.size(), 2u) << "equal records are one entry";

    struct Case {
        Json stop;
        const char* message;
    };
    // The default text stands in for a null stop, an object without a reason and an empty reason.
    // A reason that is not a string is written out, so the number 7 becomes "7".
    const Case cases[] = {
        {Json(), "SAM3 VRAM rollover requested"},
        {Json::object(), "SAM3 VRAM rollover requested"},
        {Json{{"reason", ""}}, "SAM3 VRAM rollover requested"},
        {Json{{"reason", 7}}, "7"},
        {Json{{"reason", "card full at frame 40"}, {"frame", 40}}, "card full at frame 40"},
    };
    for (const auto& c : cases) {
        Json given = c.stop;
        const SAM3RolloverRequested signal(given);
        EXPECT_STREQ(signal.what(), c.message) << c.stop.dump();
        // The key is added to the caller's object after the signal was built; a signal that only
        // referred to that object would show it in stop().
        if (given.is_object()) given["later"] = 1;
        EXPECT_FALSE(signal.stop().contains("later")) << "the signal keeps its own copy";
    }
}

// A context that records what reached it.
struct Seen {
    std::vector<std::string> statuses;
};

TEST(ChildWords, AccelerationBuildMovesTheBarEverythingElseTheStatus) {
    progress::ProgressContext quiet;
    // With nothing listening on the context the callbacks come back empty, which is why the loop
    // below sets on_status before it calls child_words.
    EXPECT_TRUE(child_words(quiet).empty());

    const std::string build = "Preparing GPU acceleration (one-time)";
    struct Case {
        std::int64_t current;
        std::int64_t total;
        std::string message;
        bool moves_bar;
    };
    // The bar moves only when the text and the total both match: the same build message with a
    // total of 999 goes to the status. An empty message is still passed on, as an empty status.
    const Case cases[] = {
        {5, 1000, build, true},
        {5, 999, build, false},
        {5, 1000, "Loading the video model", false},
        {3, 10, "", false},
    };
    for (const auto& c : cases) {
        // A new context for each case starts without a report, so whatever latest_progress returns
        // was caused by this case's one call.
        progress::ProgressContext ctx;
        Seen seen;
        ctx.on_status = [&seen](const std::string& s) { seen.statuses.push_back(s); };
        auto words = child_words(ctx);
        ASSERT_TRUE(words.on_progress && words.on_status);
        words.on_progress(c.current, c.total, c.message);
        const auto report = ctx.latest_progress();
        if (c.moves_bar) {
            ASSERT_TRUE(report);
            // The counts pass through unchanged, while the message goes through
            // progress_texts::plain, as the status texts do.
            EXPECT_EQ(*report, (progress::ProgressReport{c.current, c.total, false, progress_texts::plain(c.message)}));
            EXPECT_TRUE(seen.statuses.empty());
        } else {
            EXPECT_FALSE(report) << c.message;
            // The whole list is compared, so the message must reach the status exactly once.
            EXPECT_EQ(seen.statuses, std::vector<std::string>{progress_texts::plain(c.message)});
        }
    }
}

// A tracker with only what the object fit asks of it.
class ReclaimTracker : public clients::SAM3Tracker {
public:
    // Both values are fixed for the tracker's life: whether it offers a reclaim, and the answer
    // that each reclaim returns.
    explicit ReclaimTracker(bool offers, Json answer) : offers_(offers), answer_(std::move(answer)) {}
    int reclaims = 0;
    std::string type_name() const override { return "ReclaimTracker"; }
    void cancel() override {}
    Json warmup(bool) override { return Json::object(); }
    void shutdown() override {}
    Json segment_frame_interactive(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json edit_frame_mask(const Json&) override { return {}; }
    bool offers_reclaim_vram() const override { return offers_; }
    // The call is counted before the answer goes back. Asking again would bring the same answer,
    // so a retry shows only in the count.
    Json reclaim_vram() override {
        ++reclaims;
        return answer_;
    }
    Json start_video_session(const fs::path&, const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json add_prompt(const Json&) override { return {}; }
    Json propagate(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    void close_video_session(const std::string&, const Json&) override {}
    void release_plate_store() override {}
    void release_frames() override {}

private:
    bool offers_;
    Json answer_;
};

TEST(NextObjectFits, OwnReadingThenOneReclaim) {
    constexpr std::int64_t GB = 1073741824;
    using sam3_session_budget::ObjectBudget;
    using sam3_session_budget::PromptVram;
    // A 24 GB card with one object observed, whose reading leaves too little for another: on its
    // own this budget says no, and only a reclaim's answer can change that.
    auto tight = [] {
        ObjectBudget b(sam3_session_budget::CardInfo{24 * GB});
        b.observe_object({PromptVram{2 * GB, 1 * GB}});
        return b;
    };
    // The free memory is read from vram.free in the answer. 6 GB is enough for the tight budget, 1
    // GB in the last case is not.
    const Json roomy = {{"status", "reclaimed"}, {"vram", {{"free", 6 * GB}}}};
    struct Case {
        const char* name;
        ObjectBudget budget;
        bool offers;
        Json answer;
        bool fits;
        int reclaims;
    };
    // With no card information the object counts as fitting, and no reclaim is made although one
    // is offered. An answer without a reading leaves the result at no.
    const Case cases[] = {
        {"fits on its own reading", ObjectBudget(std::nullopt), true, roomy, true, 0},
        {"no reclaim offered", tight(), false, roomy, false, 0},
        {"fits after the reclaim", tight(), true, roomy, true, 1},
        {"no reading in the answer", tight(), true, Json{{"status", "reclaimed"}}, false, 1},
        {"still short after the reclaim", tight(), true, Json{{"vram", {{"free", 1 * GB}}}}, false, 1},
    };
    for (const auto& c : cases) {
        ReclaimTracker tracker(c.offers, c.answer);
        EXPECT_EQ(next_object_fits(tracker, c.budget), c.fits) << c.name;
        // The count shows that a reclaim is asked for only when the budget's own reading falls
        // short, and then once, even if the room is still too small.
        EXPECT_EQ(tracker.reclaims, c.reclaims) << c.name;
    }
}

TEST(SessionKeys, KeptFramesKeyAndSubsetRoot) {
    // The process id in the name keeps test processes that run at the same time apart; the removal
    // that follows clears what an earlier process with the same id left.
    const fs::path tmp = fs::temp_directory_path() / ("masktrack_keys_" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp / "clip" / "frames");
    fs::create_directory_symlink(tmp / "clip" / "frames", tmp / "link");
    const std::string key = kept_frames_key(tmp / "clip" / "frames");
    EXPECT_EQ(kept_frames_key(tmp / "clip" / "x" / ".." / "frames"), key);
    EXPECT_EQ(kept_frames_key(tmp / "link"), key) << "a link gives its target's key";
    // The working folder belongs to the whole process. It is saved here and put back before the
    // temporary folder is deleted, so later tests do not start in a folder that is gone.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp / "clip");
    EXPECT_EQ(kept_frames_key("frames"), key);
    // A folder that does not exist yet still gets a key, its absolute path below the working
    // folder.
    EXPECT_EQ(kept_frames_key("not_yet"), (tmp / "clip" / "not_yet").string());
    fs::current_path(cwd);

    // The views' folder lies beside the masks folder: the last part, Hard, is replaced by
    // .sam3_subsets. The next path shows that this depends on neither the name alpha nor the
    // folder being there.
    EXPECT_EQ(subset_root_for(tmp / "clip" / "alpha" / "Hard"), tmp / "clip" / "alpha" / ".sam3_subsets");
    EXPECT_EQ(subset_root_for("/shots/other/masks"), fs::path("/shots/other/.sam3_subsets"));
    fs::remove_all(tmp);
}

TEST(TrimSafety, OnlyOnePromptedFrameAtTheStartOfAForwardPass) {
    promptbench::Promptbench session;
    auto a = session.create_layer("A");
    auto b = session.create_layer("B");
    auto bare = session.create_layer("Bare");
    // The lambda returns nothing, as ASSERT_TRUE requires; a failed assertion leaves the lambda
    // and not the test.
    auto prompt = [&](const promptbench::LayerPtr& layer, std::int64_t frame) {
        ASSERT_TRUE(session.add_text_to_layer(layer, frame, "red"));
    };
    prompt(a, 10);
    prompt(b, 10);
    prompt(b, 40);  // outside the window below
    // An empty keyframe inside the window counts for nothing.
    auto primary = session.objects.get(*session.primary_obj_id(a));
    // Checked before the pointer is used to add the empty keyframe. That keyframe, at 15, lies
    // inside the window 10 to 30, and the cases there must still come out as safe.
    ASSERT_TRUE(primary);
    (*primary)->keyframes[15] = promptbench::Keyframe::make(15);

    struct Case {
        const char* name;
        std::vector<promptbench::LayerPtr> layers;
        std::int64_t start, end;
        std::optional<std::string> direction;
        bool safe;
    };
    // The window includes its end: layer B's prompt at 40 is outside 10 to 30 but inside 10 to 40,
    // which turns the answer to no. A single prompt at 10 is not enough either when the window
    // starts at 5.
    const Case cases[] = {
        {"one layer prompted at the start", {a}, 10, 30, "forward", true},
        {"capitals and blanks are forward", {a}, 10, 30, "  Forward ", true},
        {"two layers prompted at the start only", {a, b}, 10, 30, "forward", true},
        {"the second prompt lies in the window", {a, b}, 10, 40, "forward", false},
        {"backward", {a}, 10, 30, "backward", false},
        {"bidirectional", {a}, 10, 30, "bidirectional", false},
        {"no direction", {a}, 10, 30, std::nullopt, false},
        {"prompted after the start", {a}, 5, 30, "forward", false},
        {"no layers", {}, 10, 30, "forward", false},
        {"a layer without prompts", {bare}, 10, 30, "forward", false},
        {"start after end", {a}, 10, 9, "forward", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sam3_trim_is_safe_for_batch(session, c.layers, c.start, c.end, c.direction), c.safe) << c.name;
}

// A sweep of a shared clip's frame views removes those whose builder is known ended on this
// kernel; a view of another host's session (a pid there means nothing here) is left to it.
TEST(FrameViews, TheSweepJudgesAViewByItsBuildersOwnerRecord) {
    tsy::testing::TempDir tmp;
    const fs::path root = tmp / ".sam3_subsets";
    // A copy of this process's record with another host, pid namespace and pid, so that whether
    // 999999 runs here says nothing about that builder.
    process_owner::Owner elsewhere = process_owner::Owner::of_this_process();
    elsewhere.host = "hostb";
    elsewhere.pid_ns = "pid:[1]";
    elsewhere.pid = 999999;
    // The pid is this process's own and is running, but the start time does not match: the record
    // stands for an earlier process whose pid has been used again, so its view may go.
    process_owner::Owner ended = process_owner::Owner::of_this_process();
    ended.pid_start += 1;
    struct Case {
        const char* view;
        std::optional<process_owner::Owner> owner;
        bool kept;
    };
    // Without a record, the number at the end of the view's name is taken as the builder's pid.
    // Pid 1 is running, so that view stays.
    const Case cases[] = {
        {"frames_0_9_aaaa", elsewhere, true},
        {"frames_0_9_bbbb", ended, false},
        {"frames_0_9_cccc", process_owner::Owner::of_this_process(), true},
        {"frames_0_9_999999", std::nullopt, false},  // an earlier build's, of a pid not running
        {"frames_0_9_1", std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Each view holds a file, so the sweep has to remove a folder with content and not just an
        // empty one.
        tsy::testing::write_file(root / c.view / "000000.png", "x");
        if (c.owner) {
            tsy::testing::write_file(process_owner::record_beside(root / c.view), json::dumps(c.owner->to_json()));
        }
    }
    // One sweep over all five views, so removing a dead one must not disturb those that stay.
    sweep_dead_subset_folders(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(fs::exists(root / c.view), c.kept);
        if (c.owner) {
            // The owner record lies beside the view and not in it, so it has to be removed along
            // with the view and kept along with it.
            EXPECT_EQ(fs::exists(process_owner::record_beside(root / c.view)), c.kept);
        }
    }
}

}  // namespace masktrack_frame_test
