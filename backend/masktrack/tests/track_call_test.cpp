// The track call up to its passes, on real mask trees and a recording tracker: the entry
// and its correction passes, the layer triage, the per-instance plans, the progress
// estimate, the window reset, the in-flight folders and the job's hand-off state.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/base/clip/deletion.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/track_record.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/track_call.h"

namespace track_call_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using tsy::testing::write_file;
using Frames = std::vector<std::int64_t>;

// Adds nothing to the mixin. It gives the fixture an object of a named type to call the track
// entry on and to hand to each TrackCall by reference.
class Service : public SegmentationMixin {};

// A clip of 100 frames whose disk numbers start at 1001, with its masks folder, a session
// built by hand and a recording tracker behind the service.
class TrackCallTest : public ::testing::Test {
protected:
    // Must stay above masks, whose initialiser reads it, because members are initialised in the
    // order they are declared.
    tsy::testing::TempDir tmp{"tsy-track-call"};
    // Not const, since tests that loop over cases point it at a folder per case so that masks
    // written for one case do not count in the next. Setting the path creates nothing on disk.
    fs::path masks = tmp / "alpha" / "Hard";
    masktrack::testing::World world;
    Service service;
    clients::testing::FakeClients fakes;
    // The clip name set here is the text the held-folder test looks for in the error message.
    progress::ProgressContext ctx{{.clip_name = "shot010", .pipeline_name = "SegTrack"}};
    std::vector<std::string> statuses;
    std::vector<std::string> warnings;
    logging::LogCapture logs;
    // Frame f of the clip is file number f + 1001 on disk, so frame 30 is 1031 and the last frame,
    // 99, is 1100. Tests pass clip frames to the helpers but read disk numbers in warnings and
    // file names.
    static constexpr std::int64_t kStart = 1001;

    void SetUp() override {
        // The service gets the fake factories before any test body runs, so a tracker made during
        // a call leaves its entry in the fakes' log.
        clients::ClientFactories f = fakes.factories();
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
        // The callbacks capture the fixture and append to its lists. Tests that loop over cases
        // clear a list themselves before counting its entries.
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_warning = [this](const std::string& s) { warnings.push_back(s); };
        // A fixed id lets a test name the run's in-flight folder before the call has run. An id
        // that is not of the accepted form would be replaced at start-up, and those paths would no
        // longer match.
        world.session.run_id = "0123456789abcdef";
    }

    // Layer 1 and frame 30 give layer_1/layer_1.1031.png below masks. The frame is not checked
    // against the clip, so a test can ask for frame 150 to place a file past the end.
    fs::path layer_file(std::int64_t layer_id, std::int64_t frame) const {
        const fs::path folder = masks / names::name("layer", layer_id);
        return folder / names::seq_name(folder, frame + kStart, "png");
    }
    // Masks a track made from the layer's keyframes as they are now: stamped so.
    void masks_on(std::int64_t layer_id, std::int64_t first, std::int64_t last) {
        // Both ends are included: 0 to 49 writes 50 files and records 50 frames.
        std::set<std::int64_t> frames;
        for (std::int64_t f = first; f <= last; ++f) {
            write_file(layer_file(layer_id, f), "m");
            frames.insert(f);
        }
        // The record is kept per object, not per layer. It goes under the layer's first member, or
        // under the layer's own id when the layer is unknown or has no members. For a layer with
        // members 1 and 2, only object 1 gets a record.
        const promptbench::LayerPtr layer = world.session.get_layer(layer_id);
        const std::int64_t oid = layer && !layer->member_obj_ids.empty() ? layer->member_obj_ids.front() : layer_id;
        // The keys are read from the session at this moment, so a test must add its keyframes
        // before it calls this. Keys added later would make the recorded masks look as if they
        // came from other keyframes.
        track_record::record_walked(layer_file(layer_id, first).parent_path(), {{oid, frames}},
                                    {.keys_for =
                                         [this](std::int64_t id) {
                                             const promptbench::ObjectPtr* meta = world.session.objects.get(id);
                                             // The lookup gives a pointer to a shared pointer and
                                             // either may be null, so both are tested before the
                                             // object is read. An unknown object is recorded with
                                             // an empty key list.
                                             return meta && *meta ? detail::instance_keys_of(**meta) : Json::array();
                                         },
                                     .start_frame = kStart});
    }
    fs::path inflight(const std::string& run) const { return masks / "_inflight" / run; }

    // Correction passes are off by default, so a call through the service does one pass and its
    // result or error belongs to that pass. The session and context are handed over by address, so
    // a test may assign a new World to the fixture and still use these options.
    TrackOptions options(const std::string& direction = "bidirectional", const std::string& mode = "continue") {
        return {.session = &world.session,
                .frames_dir = tmp / "frames",
                .masks_base_dir = masks,
                .total_frames = 100,
                .ctx = &ctx,
                .track_direction = direction,
                .track_mode = mode,
                .start_frame = kStart,
                ._apply_corrections = false};
    }
    // The log gathers over the whole test and is not cleared between cases, so a false answer
    // after a loop covers every case run so far.
    bool tracker_made() const { return fakes.log->has("make.sam3"); }
    bool said(const std::string& status) const {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
    // Matches on the opening words, because the rest of either status may vary with the layers.
    bool said_nothing_to_continue() const {
        for (const std::string& s : statuses)
            if (s.starts_with("Nothing to continue") || s.starts_with("Nothing was tracked")) return true;
        return false;
    }
};

// Runs a tracking call's stages one by one, up to the named one included.
struct Stages {
    TrackCall call;
    // The start-up stages run in the constructor, so the run state, the folders and the frame
    // range can be read as soon as the object exists. A refusal in one of them is thrown out of
    // the constructor. The run list, the tracker, the window reset and the in-flight folder are
    // left to the tests that need them.
    Stages(Service& service, TrackOptions o) : call(service, std::move(o)) {
        call.check_arguments();
        call.prepare_folders();
        call.create_run_state();
        call.open_context();
        call.start_state();
    }
    // An empty result means that the plans exist and the test may go on. A value means that triage
    // ended the call with that result, and a result of 0 still counts as a value, which is why
    // callers test the optional and not the number.
    std::optional<std::int64_t> to_plans() {
        if (auto early = call.triage_layers()) return early;
        call.plan_instances();
        return std::nullopt;
    }
};

// ---- entry and correction passes ----

TEST_F(TrackCallTest, RefusedDirectionOrModeTouchesNothing) {
    struct Case {
        std::string direction;
        std::string mode;
        std::string message;
    };
    // The second row shows that the value is trimmed and lower-cased before it is checked: " Up "
    // is reported as 'up'. The third row has a valid direction, so the refusal can only come from
    // the mode.
    const Case cases[] = {
        {"sideways", "continue", "unsupported SAM3 track direction: 'sideways'"},
        {" Up ", "continue", "unsupported SAM3 track direction: 'up'"},
        {"forward", "redo", "unsupported SAM3 track mode: 'redo'"},
    };
    world.add_layer(1, "Car");
    // Starting from an empty id shows whether a refused call had already given the session a run
    // id.
    world.session.run_id = "";
    for (const Case& c : cases) {
        TrackOptions o = options(c.direction, c.mode);
        // With corrections on, the refusal has to come before the first pass is started and not
        // from inside one.
        o._apply_corrections = true;
        try {
            service.track_segmentation_layers(o);
            ADD_FAILURE() << c.direction << " " << c.mode << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(fs::exists(tmp / "alpha")) << c.message;
        EXPECT_EQ(world.session.run_id, "");
        EXPECT_TRUE(statuses.empty());
    }
    EXPECT_FALSE(tracker_made());
}

// A layer or raw-mask folder that a link leads out of the clip folder would take the track's
// masks, support record and identity stamp outside the project: refused as a re-track
// refuses it, before anything is written.
TEST_F(TrackCallTest, AFolderLinkedOutOfTheClipIsRefusedBeforeAnythingIsWritten) {
    world.add_layer(1, "Car");
    // The three links sit at different depths: a layer's folder, the folder of all raw masks, and
    // one object's folder inside a real raw folder. A check of the top level alone would miss the
    // last one.
    for (const char* linked : {"layer_1", "_raw", "_raw/obj_1"}) {
        SCOPED_TRACE(linked);
        // Removing the tree deletes the link left by the previous case and not what it points to,
        // so each case starts with real folders only.
        fs::remove_all(tmp / "alpha");
        // A sibling of the temp folder, so it lies outside the clip. It carries the temp folder's
        // name to keep it apart from other runs, and it is removed by hand because it does not sit
        // below tmp.
        const fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-outside");
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::create_directories((masks / linked).parent_path());
        fs::create_directory_symlink(outside, masks / linked);
        try {
            service.track_segmentation_layers(options());
            ADD_FAILURE() << "the track went through the link";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("leads out of the clip root"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string("alpha/Hard/") + linked), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(outside));
        fs::remove_all(outside);
    }
    EXPECT_FALSE(tracker_made());
}

// The folders a track makes after it pinned the ones it checked (its prompt masks' folder
// and the run's folder in it), swapped for a link to a folder outside before they are made
// or after: the prompt mask is never written there, and the track's check of its folders
// fails naming the folder.
TEST_F(TrackCallTest, AFolderMadeAfterThePinsAndSwappedTakesNoMaskAndIsNamed) {
    world.add_layer(1, "Car");
    struct Case {
        const char* name;
        bool made_first;  // swapped after the run made it; else before
        std::string swapped;  // below alpha/Hard
    };
    // Built once, before any swap, so both cases are checked against the same pinned folders.
    Stages s(service, options());
    const fs::path run = s.call.st._server_prompts_root;
    const Case cases[] = {{"the prompts folder swapped before it is made", false, "prompts"},
                          {"the run's prompt folder swapped once made", true, "prompts/" + run.filename().string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-outside");
        fs::remove_all(outside);
        fs::create_directories(outside);
        // Clears the link from the first case, so that the second case can make a real prompts
        // folder in its place.
        fs::remove_all(masks / "prompts");
        // The returned hold is dropped at the end of this statement. The folder exists afterwards
        // but nothing here keeps it open, so it can be renamed below.
        if (c.made_first) (void)tsy::held_folder::HeldFolder::make(run);
        const fs::path at = masks / c.swapped;
        fs::create_directories(at.parent_path());
        // Only the second case has a folder here to move. It is renamed and not deleted, so the
        // pinned folder still exists under another name and the check has to notice that the path
        // now leads elsewhere.
        if (fs::exists(at)) fs::rename(at, at.string() + ".aside");
        fs::create_directory_symlink(outside, at);
        // Either step may be the one that refuses, depending on whether the swap hits the prompts
        // folder or the run's folder in it. What has to hold in both cases is that the pair throws
        // and that the outside folder stays empty.
        EXPECT_ANY_THROW({
            (void)tsy::held_folder::HeldFolder::make(run);
            tsy::atomic_io::write_image(run / "layer_1_obj_1.1001.png", cv::Mat(4, 4, CV_8UC1, cv::Scalar(255)));
        });
        EXPECT_TRUE(fs::is_empty(outside));
        try {
            s.call.check_folders_in_place();
            ADD_FAILURE() << "the swap went unseen";
        } catch (const fs::filesystem_error& e) {
            // The error names the folder that was swapped. In the first case that is prompts
            // itself, not the run's folder below it.
            EXPECT_EQ(e.path1(), at) << e.what();
        }
        fs::remove_all(outside);
    }
}

TEST_F(TrackCallTest, DirectionAndModeAreNormalisedAndOnlyAFreshRetrackWipes) {
    struct Case {
        std::optional<std::string> direction;
        std::optional<std::string> mode;
        std::int64_t rollovers;
        std::string direction_out;
        std::string mode_out;
        bool wipe;
    };
    // An empty text and no value at all both fall back to bidirectional and continue. The last two
    // rows differ in their rollover count: with 2 rollovers the mode is still retrack but the wipe
    // flag stays off, so a restarted job does not count as a fresh retrack.
    const Case cases[] = {
        {" Forward ", "continue", 0, "forward", "continue", false},
        {"", "", 0, "bidirectional", "continue", false},
        {std::nullopt, std::nullopt, 0, "bidirectional", "continue", false},
        {"backward", "RETRACK", 0, "backward", "retrack", true},
        {"backward", " retrack", 2, "backward", "retrack", false},
    };
    for (const Case& c : cases) {
        TrackOptions o = options();
        o.track_direction = c.direction;
        o.track_mode = c.mode;
        o._vram_rollover_count = c.rollovers;
        // Only the argument check is run, so no folder or session state takes part. The call
        // normalises its own copy of the options, which is the one read below.
        TrackCall call(service, o);
        call.check_arguments();
        EXPECT_EQ(call.options.track_direction, c.direction_out);
        EXPECT_EQ(call.options.track_mode, c.mode_out);
        EXPECT_EQ(call._wipe, c.wipe) << c.direction_out << " " << c.mode_out;
    }
}

TEST_F(TrackCallTest, CorrectionPassesStopWhenNothingIsLeftOrNothingChanged) {
    using Pending = std::map<std::int64_t, std::set<std::int64_t>>;
    struct Case {
        const char* name;
        // What each pass leaves unapplied, in pass order (the last repeats), and its result.
        std::vector<Pending> left;
        // The value each pass returns. The call's own result is the sum over its passes, so
        // results 2 and 3 give a total of 5.
        std::vector<std::int64_t> results;
        std::size_t passes;
        std::int64_t total;
    };
    // A first pass that returns 0 does not end the job while corrections are pending. In the
    // bounded row the first pass leaves frames 10, 20 and 30, so three more passes are allowed and
    // the job ends after four, although the fourth still leaves frame 30. In the last row two
    // pending frames would allow a third pass, but the second leaves exactly what it was given and
    // the loop stops there.
    const Case cases[] = {
        {"nothing left after the first pass", {{}}, {7}, 1, 7},
        {"first 0, then 5", {{{3, {40}}}, {}}, {0, 5}, 2, 5},
        // Three pending frames allow at most three further passes, however each changes them.
        {"bounded by the pending frames", {{{3, {10, 20}}, {4, {30}}}, {{3, {10}}}, {{3, {20}}}, {{4, {30}}}, {{3, {40}}}},
         {1, 1, 1, 1, 1}, 4, 4},
        {"unchanged corrections stop", {{{3, {10, 20}}}, {{3, {10, 20}}}}, {2, 3}, 2, 5},
    };
    for (const Case& c : cases) {
        world.session._track_unapplied_corrections.clear();
        TrackOptions o = options("Forward", "retrack");
        o._apply_corrections = true;
        TrackCall call(service, o);
        std::vector<TrackOptions> calls;
        // Takes the place of the inner track call, so run() drives its loop of passes without a
        // tracker, and each pass's options are kept for the checks below.
        call.call_track = [&](const TrackOptions& pass) {
            const std::size_t i = calls.size();
            calls.push_back(pass);
            // Leaves the session as a pass would, since the loop reads the pending corrections
            // from there. The index is held to the last entry, so a pass too many fails the count
            // below instead of reading past the list.
            world.session._track_unapplied_corrections = c.left[std::min(i, c.left.size() - 1)];
            // An inner call fills the job's record for the next pass.
            pass._job_out->bounds = LayerBounds{{1, {0.1, 0.1, 0.5, 0.5}}};
            // The frame number is the index of the pass, which lets the check below tell whether
            // pass i was given the record of pass i - 1 or an older one.
            pass._job_out->streamed = LayerFrames{{1, {static_cast<std::int64_t>(i)}}};
            return c.results[std::min(i, c.results.size() - 1)];
        };
        EXPECT_EQ(call.run(), c.total) << c.name;
        // Stops the test here on a mismatch, because the code below reads the first call and
        // indexes the table by pass.
        ASSERT_EQ(calls.size(), c.passes) << c.name;

        // The first pass keeps the direction and mode the job was asked for, with no anchors and
        // no carried bounds. The later passes switch to bidirectional and continue, since another
        // retrack would start over on the masks just made.
        const TrackOptions& first = calls.front();
        EXPECT_EQ(first.track_direction, "forward");
        EXPECT_EQ(first.track_mode, "retrack");
        EXPECT_FALSE(first._only_anchors);
        EXPECT_FALSE(first._carry_bounds);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // An inner call with corrections switched on would start a loop of passes of its own.
            EXPECT_FALSE(calls[i]._apply_corrections);
            EXPECT_EQ(calls[i].masks_base_dir, masks);
            // The same shared record goes to every pass. That is how one pass's bounds and
            // streamed frames reach the next.
            EXPECT_EQ(calls[i]._job_out, first._job_out);
            if (i == 0) continue;
            EXPECT_EQ(calls[i].track_direction, "bidirectional");
            EXPECT_EQ(calls[i].track_mode, "continue");
            EXPECT_EQ(calls[i]._job_streamed, (LayerFrames{{1, {static_cast<std::int64_t>(i - 1)}}}));
            EXPECT_TRUE(calls[i]._carry_bounds);
            // Each pass starts from what the one before it left.
            const Pending& before = c.left[std::min(i - 1, c.left.size() - 1)];
            AnchorFrames expected;
            // The pending frames are a set and the anchors a list, so they are expected in
            // ascending order.
            for (const auto& [oid, frames] : before) expected[oid] = Frames(frames.begin(), frames.end());
            EXPECT_EQ(calls[i]._only_anchors, expected) << c.name;
        }
    }
}

TEST_F(TrackCallTest, NoCorrectionPassesOnARestartOrWhenSwitchedOff) {
    world.add_layer(1, "Car");
    world.text_key(1, 0);
    // With a mask on every frame the call has nothing to track and returns 0 without a tracker.
    // The pending correction set below is then the only thing that could start another pass.
    masks_on(1, 0, 99);
    world.session._track_unapplied_corrections = {{1, {5}}};
    for (const auto& [apply, rollovers] : {std::pair{false, 0}, std::pair{true, 1}}) {
        TrackOptions o = options();
        o._apply_corrections = apply;
        o._vram_rollover_count = rollovers;
        TrackCall call(service, o);
        int recalls = 0;
        // Returns a number above 0, so a call that was passed on would show in the result as well
        // as in the counter.
        call.call_track = [&](const TrackOptions&) { return ++recalls; };
        EXPECT_EQ(call.run(), 0);
        EXPECT_EQ(recalls, 0);
    }
}

TEST_F(TrackCallTest, AFreshJobTracksThroughItsFirstPass) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    // Left by an earlier job; the first pass starts the job's record afresh.
    world.session._track_unapplied_corrections = {{1, {40}}};
    TrackOptions o = options(" BACKWARD ");
    o._apply_corrections = true;
    // The fake tracker finds nothing for the layer, so the track fails naming it.
    EXPECT_THROW(service.track_segmentation_layers(o), RuzevuzidError);
    EXPECT_TRUE(world.session._track_unapplied_corrections.empty());
    // A single tracker was made: the job failed in its first pass and no correction pass followed.
    EXPECT_EQ(fakes.log->count("make.sam3"), 1u);
    EXPECT_TRUE(logs.contains("SAM3 directional range: direction=backward"));
    EXPECT_FALSE(logs.contains("walking the stretches"));
    // The writes file is still in the run's folder after the failure.
    EXPECT_TRUE(fs::exists(inflight(world.session.run_id) / track_writes::WRITES_FILE));
}

// ---- working folders and triage ----

TEST_F(TrackCallTest, FoldersAndRunIdAreFixedBeforeThePlanning) {
    world.add_layer(1, "Car");
    // An id of the wrong form is replaced during start-up, before the folders that carry it are
    // named. The session must therefore be read after the stages have run, as the next lines do.
    world.session.run_id = "not a run id";
    Stages s(service, options());
    const std::string run = world.session.run_id;
    EXPECT_NE(run, "not a run id");
    EXPECT_EQ(s.call.st.run_id, run);
    EXPECT_EQ(s.call.st._server_prompts_root, masks / "prompts" / run);
    EXPECT_EQ(s.call.st._inflight_dir, masks / "_inflight" / run);
    EXPECT_TRUE(fs::is_directory(masks / "layer_1"));
    // Without an in or out point the range is the whole clip, in clip frames with both ends
    // included: 0 to 99 for 100 frames.
    EXPECT_EQ(s.call.st.requested_start, 0);
    EXPECT_EQ(s.call.st.requested_end, 99);
    EXPECT_FALSE(logs.contains("localized"));
}

TEST_F(TrackCallTest, TriageSortsLayersIntoRefusedDoneAndToTrack) {
    struct Case {
        std::string direction;
        std::string mode;
        // Layer 1: masks on every frame; layer 2: a hole; layer 3: masks everywhere and a
        // correction without its preview mask.
        std::vector<std::int64_t> done;
        std::vector<std::int64_t> to_track;
    };
    // Layer 1 counts as done only when a bidirectional continue is asked for. A one-way track or a
    // retrack takes it up again even though every frame has a mask.
    const Case cases[] = {
        {"bidirectional", "continue", {1}, {2}},
        {"forward", "continue", {}, {1, 2}},
        {"backward", "continue", {}, {1, 2}},
        {"bidirectional", "retrack", {}, {1, 2}},
    };
    world.add_layer(1, "Car");
    world.add_layer(2, "Bike");
    world.add_layer(3, "Dog");
    for (std::int64_t id : {1, 2, 3}) world.text_key(id, 10);
    // The correction at frame 30 has no preview mask, so the layer is refused in every case,
    // although its masks are complete. The warning names the frame by its disk number, 1031.
    world.text_key(3, 30)->is_corrective = true;
    masks_on(1, 0, 99);
    masks_on(2, 0, 49);
    masks_on(3, 0, 99);
    for (const Case& c : cases) {
        warnings.clear();
        Stages s(service, options(c.direction, c.mode));
        // Layer 2 is left to track in every row, so triage has no early result to give.
        EXPECT_FALSE(s.call.triage_layers());
        auto ids = [](const std::vector<promptbench::LayerPtr>& layers) {
            std::vector<std::int64_t> out;
            for (const auto& l : layers) out.push_back(l->object_id);
            return out;
        };
        EXPECT_EQ(ids(s.call.already_done), c.done) << c.direction << " " << c.mode;
        EXPECT_EQ(ids(s.call.needs_track), c.to_track) << c.direction << " " << c.mode;
        EXPECT_EQ(ids(s.call.refused_layers), (std::vector<std::int64_t>{3}));
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("1031"), std::string::npos) << warnings[0];
    }
}

TEST_F(TrackCallTest, NothingLeftToTrackReturnsZeroWithoutTheTracker) {
    struct Case {
        const char* name;
        bool refuse;
        bool nothing_text;
    };
    // Both cases return 0, but a refused layer has been reported by its own warning, so the call
    // does not also say that there was nothing to continue.
    const Case cases[] = {{"all done", false, true}, {"refused and done", true, false}};
    for (const Case& c : cases) {
        masks = tmp / c.name;
        statuses.clear();
        // A new World drops the previous case's layers, and the run id has to be set again with
        // it.
        world = masktrack::testing::World();
        world.session.run_id = "0123456789abcdef";
        world.add_layer(1, "Car");
        world.text_key(1, 10);
        masks_on(1, 0, 99);
        if (c.refuse) {
            world.add_layer(2, "Dog");
            world.text_key(2, 30)->is_corrective = true;
        }
        EXPECT_EQ(service.track_segmentation_layers(options()), 0) << c.name;
        EXPECT_TRUE(said(progress_texts::shown(progress_texts::PLANNING_TRACK))) << c.name;
        EXPECT_EQ(said_nothing_to_continue(), c.nothing_text) << c.name;
        EXPECT_FALSE(tracker_made()) << c.name;
        // The call ends before the in-flight stage, so there is no run folder to sweep up later.
        EXPECT_FALSE(fs::exists(inflight("0123456789abcdef"))) << c.name;
    }
}

// A range that names no frame is refused before a folder is made or the tracker woken, and
// never answered "Nothing to continue" however many masks the layer has; one that reaches
// past the clip keeps to the clip's frames.
TEST_F(TrackCallTest, ARangeThatNamesNoFrameIsRefusedAndOneOutsideTheClipKeepsToIt) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> in, out;
        std::int64_t total;
        std::vector<std::string> refusal;  // texts the error holds; empty: tracked
        std::pair<std::int64_t, std::int64_t> range;
    };
    // The order of the points is checked as given, before they are held to the clip. 150 and 120
    // would both become 99 and name one frame, yet the range is refused. 150 to 200 is in order
    // and becomes 99 to 99, and -20 to 4 becomes 0 to 4.
    const Case cases[] = {
        {"reversed", 10, 5, 100, {"in point 10", "out point 5"}, {}},
        {"reversed across the start", 3, -1, 100, {"in point 3", "out point -1"}, {}},
        {"reversed past the end", 150, 120, 100, {"in point 150", "out point 120"}, {}},
        {"empty clip", std::nullopt, std::nullopt, 0, {"holds no frame", "0 frame(s)"}, {}},
        {"empty clip with a range", 3, 5, 0, {"holds no frame"}, {}},
        {"past the end", 95, 200, 100, {}, {95, 99}},
        {"wholly past the end", 150, 200, 100, {}, {99, 99}},
        {"before the start", -20, 4, 100, {}, {0, 4}},
    };
    for (const Case& c : cases) {
        masks = tmp / c.name / "alpha" / "Hard";
        statuses.clear();
        world = masktrack::testing::World();
        world.session.run_id = "0123456789abcdef";
        world.session.in_point = c.in;
        world.session.out_point = c.out;
        world.add_layer(1, "Car");
        world.text_key(1, 0);
        TrackOptions o = options();
        o.total_frames = c.total;
        // A range that is accepted needs no more than the start-up stages, which set the clipped
        // start and end. No tracker is made here, so the checks in the refused cases are not
        // disturbed.
        if (c.refusal.empty()) {
            Stages s(service, o);
            EXPECT_EQ(s.call.st.start, c.range.first) << c.name;
            EXPECT_EQ(s.call.st.end, c.range.second) << c.name;
            continue;
        }
        masks_on(1, 0, 99);  // every frame has a current mask: still nothing is "done"
        try {
            service.track_segmentation_layers(o);
            ADD_FAILURE() << c.name << ": tracked";
        } catch (const std::exception& e) {
            for (const std::string& text : c.refusal)
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(said_nothing_to_continue()) << c.name;
        EXPECT_FALSE(tracker_made()) << c.name;
        EXPECT_FALSE(fs::exists(inflight("0123456789abcdef"))) << c.name;
    }
}

// A keyframe on a frame the clip lacks is left out of the track with one warning naming the
// layer and the frames; one inside the clip is planned as ever, and a restart says nothing.
TEST_F(TrackCallTest, KeyframesOutsideTheClipAreLeftOutWithAWarning) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    // Frame 150 becomes 1151 on disk and frame -4 becomes 997. The warning lists them in ascending
    // order, not in the order they were added. Layer 2 has no such keyframe, so one warning is
    // expected in all.
    world.text_key(1, 150);
    world.text_key(1, -4);
    world.add_layer(2, "Bike");
    world.text_key(2, 20);
    {
        // The inner scope ends the first call before the restart is built on the same session.
        Stages s(service, options());
        ASSERT_FALSE(s.to_plans());
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("'Car' (layer 1)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("[997, 1151]"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("frames 1001-1100"), std::string::npos) << warnings[0];
    warnings.clear();
    TrackOptions restart = options();
    // A count above 0 marks the call as a restart of a job already under way. The keyframes are
    // still left out, but the user has been told once.
    restart._vram_rollover_count = 1;
    Stages again(service, restart);
    ASSERT_FALSE(again.to_plans());
    EXPECT_TRUE(warnings.empty());
}

// ---- per-instance plans ----

TEST_F(TrackCallTest, CorrectionPassPlansOnlyTheirAnchorsAndANewbornOnItsOwn) {
    world.add_layer(1, "Car", {1, 2});
    world.text_key(1, 10);
    world.text_key(1, 60);
    world.text_key(2, 10);
    // Object 2 of layer 1. The mark survives start-up because the call below has a rollover count
    // of 1.
    world.session._newborn_objects = {{1, 2}};
    // Holes at 0-4 (reached from the keyframe at 10) and 56-99 (from the one at 60).
    masks_on(1, 5, 55);

    TrackOptions o = options();
    // Limits object 1 to its keyframe at 60. The hole at 0-4 belongs to the keyframe at 10 and is
    // left alone, so one stretch remains in the plan.
    o._only_anchors = AnchorFrames{{1, {60}}};
    o._vram_rollover_count = 1;
    Stages s(service, o);
    ASSERT_FALSE(s.to_plans());
    const Plan* first = s.call.st.plan_by_instance.get({1, 1});
    const Plan* newborn = s.call.st.plan_by_instance.get({1, 2});
    ASSERT_TRUE(first && newborn);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().anchor, 60);
    // The newborn is planned over the whole range on its own, whatever the anchors asked.
    ASSERT_FALSE(newborn->empty());
    EXPECT_EQ(newborn->front().anchor, 10);
    EXPECT_TRUE(logs.contains("continue: object 2 of layer 1 was born during the job"));

    // A fresh call forgets the newborns; the same instance is then filtered like any other.
    o._vram_rollover_count = 0;
    Stages fresh(service, o);
    ASSERT_FALSE(fresh.to_plans());
    EXPECT_TRUE(world.session._newborn_objects.empty());
    // The instance still has an entry, but an empty one: its keyframe at 10 is not among the
    // anchors asked for.
    EXPECT_TRUE(fresh.call.st.plan_by_instance.get({1, 2})->empty());
}

TEST_F(TrackCallTest, RetrackClearsTheResumeCheckpointsOfTheTrackedLayers) {
    world.add_layer(1, "Car");
    world.add_layer(2, "Bike");
    world.text_key(1, 10);
    world.text_key(2, 10);
    // Checkpoints at frame 50, stored as keyframes next to the one at 10. A retrack has to drop
    // them, or it would start from points that belong to the track it replaces.
    world.key(1, 50, {.texts = {"car"}}, /*checkpoint=*/true, "forward");
    world.key(2, 50, {.texts = {"bike"}}, /*checkpoint=*/true, "forward");
    Stages s(service, options("bidirectional", "retrack"));
    ASSERT_FALSE(s.to_plans());
    EXPECT_FALSE(world.session.objects.get(1)->get()->keyframes.contains(50));
    EXPECT_FALSE(world.session.objects.get(2)->get()->keyframes.contains(50));
    // The call leaves one note for all its layers, not one per layer, and the note of a
    // bidirectional retrack has a null direction.
    EXPECT_EQ(world.session._track_checkpoints_cleared,
              (std::vector<Json>{Json{{"direction", nullptr}, {"layer_ids", {1, 2}}}}));
}

// ---- progress estimate ----

TEST(TrackWork, PostprocessWorkRoundsHalvesToEvenAndIsAtLeastOne) {
    // The work is a tenth of the inference. 25 gives 2.5 and rounds down to 2, 35 gives 3.5 and
    // rounds up to 4, and 45 gives 4.5 and rounds down to 4. 1 gives 0.1, which is raised to 1.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{25, 2}, {35, 4}, {45, 4}, {1, 1}, {100, 10}, {16, 2}};
    for (const auto& [inference, expected] : cases)
        EXPECT_EQ(detail::postprocess_work_for(inference), expected) << inference;
}

TEST_F(TrackCallTest, TheBarIsSizedFromThePlanAndTheTrackerTakenForTheTrack) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    TrackOptions o = options("forward");
    // Without the crop pass its share of the bar is 0, which leaves inference and postprocessing
    // to add up.
    o.two_pass_crop = false;
    Stages s(service, o);
    ASSERT_FALSE(s.to_plans());
    ASSERT_FALSE(s.call.plan_run_list());
    s.call.wake_tracker();
    // One forward pass over 10-99.
    EXPECT_EQ(s.call.inference_work, 90);
    EXPECT_EQ(s.call.postprocess_work, 9);
    EXPECT_EQ(s.call.crop_work, 0);
    ASSERT_TRUE(s.call.bar);
    // 90 frames of inference, 9 of postprocessing and 0 of crop work. The frame total below is
    // another count: all 100 frames of the clip, including the ten before the keyframe that the
    // forward pass does not visit.
    EXPECT_EQ(s.call.bar->total(), 99);
    EXPECT_TRUE(s.call.bar->one_pass_over_the_frames());
    EXPECT_EQ(s.call.bar->frame_total(), 100);
    EXPECT_TRUE(tracker_made());
    EXPECT_TRUE(said("Continuing 1 layer(s) without deleting existing masks"));
}

// ---- the window reset ----

TEST_F(TrackCallTest, ForwardRetrackFromAnAnchorKeepsTheFramesBeforeIt) {
    world.add_layer(1, "Car");
    // The only keyframe is at 20, so a forward track covers 20 to 99 and has nothing to put in
    // place of frames 0 to 19.
    world.text_key(1, 20);
    masks_on(1, 0, 99);
    write_file(layer_file(1, 150), "m");  // left past the clip's end
    // Disk number 1030 is frame 29, inside the window. Object 2 gets a raw mask of the same number
    // below, which shows that the reset goes by object and not by frame alone.
    write_file(masks / RAW_MASK_SUBDIR / "obj_1.1030.png", "m");
    world.add_layer(2, "Bike");
    // A hidden layer is not part of the track, so its masks have to survive although they lie in
    // the same window.
    world.session.layers.back()->visible = false;  // an outsider of this track
    masks_on(2, 0, 99);
    write_file(masks / RAW_MASK_SUBDIR / "obj_2.1030.png", "m");
    Stages s(service, options("forward", "retrack"));
    ASSERT_FALSE(s.to_plans());
    ASSERT_FALSE(s.call.plan_run_list());
    s.call.reset_window();
    // Nothing goes before the passes have made its replacement.
    for (std::int64_t f = 0; f < 100; ++f) EXPECT_TRUE(fs::exists(layer_file(1, f))) << f;
    // No pass has run here, so every frame of the window counts as unmade and is removed.
    s.call.clear_unmade_window();
    for (std::int64_t f = 0; f < 20; ++f) EXPECT_TRUE(fs::exists(layer_file(1, f))) << f;
    for (std::int64_t f = 20; f < 100; ++f) EXPECT_FALSE(fs::exists(layer_file(1, f))) << f;
    // A retrack also removes the layer's file past the clip's end, although the recorded window
    // stops at 99.
    EXPECT_FALSE(fs::exists(layer_file(1, 150)));
    for (std::int64_t f = 0; f < 100; ++f) EXPECT_TRUE(fs::exists(layer_file(2, f))) << f;
    EXPECT_FALSE(fs::exists(masks / RAW_MASK_SUBDIR / "obj_1.1030.png"));
    EXPECT_TRUE(fs::exists(masks / RAW_MASK_SUBDIR / "obj_2.1030.png"));
    EXPECT_EQ(s.call.layer_ranges.at(1), (std::vector<std::pair<std::int64_t, std::int64_t>>{{20, 99}}));
    EXPECT_TRUE(logs.contains("forward reset kept everything outside the tracked window"));
}

TEST_F(TrackCallTest, ContinueClearsItsHolesAndTheStaleFramesItWillTrackAgain) {
    world.add_layer(1, "Car");
    world.text_key(1, 0);
    masks_on(1, 0, 49);
    masks_on(1, 60, 99);
    Stages s(service, options());
    // Frame 30 was made from keyframes that have changed since.
    s.call.st.stale_by_instance[{1, 1}] = {30};
    ASSERT_FALSE(s.to_plans());
    ASSERT_FALSE(s.call.plan_run_list());
    s.call.reset_window();
    EXPECT_TRUE(fs::exists(layer_file(1, 30))) << "kept until the passes are done";
    s.call.clear_unmade_window();
    EXPECT_FALSE(fs::exists(layer_file(1, 30)));
    // The frames on both sides of the stale one, and those at the edges of the hole, must not be
    // taken with it.
    for (std::int64_t f : {0, 29, 31, 49, 60, 99}) EXPECT_TRUE(fs::exists(layer_file(1, f))) << f;
    const auto& windows = s.call.layer_ranges.at(1);
    // Looks for each window on its own, so the test depends neither on their order nor on what
    // other windows are listed.
    EXPECT_NE(std::find(windows.begin(), windows.end(), std::pair<std::int64_t, std::int64_t>{30, 30}), windows.end());
    EXPECT_NE(std::find(windows.begin(), windows.end(), std::pair<std::int64_t, std::int64_t>{50, 59}), windows.end());
}

TEST_F(TrackCallTest, FilesThatWillNotGoGiveOneWarning) {
    world.add_layer(1, "Car");
    world.text_key(1, 20);
    masks_on(1, 0, 99);
    // Replaces the removal of frame files while it is in scope. Frames 30, 31 and 39 report that
    // they are busy and every other file is really removed, so the reset has to carry on after a
    // failure.
    deletion::detail::ScopedFrameRemoveOverride busy([](const fs::path& p, std::error_code& ec) {
        const std::string n = p.filename().string();
        if (n == "layer_1.1031.png" || n == "layer_1.1032.png" || n == "layer_1.1040.png") {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return false;
        }
        return fs::remove(p, ec);
    });
    Stages s(service, options("forward", "retrack"));
    ASSERT_FALSE(s.to_plans());
    ASSERT_FALSE(s.call.plan_run_list());
    s.call.reset_window();
    s.call.clear_unmade_window();
    std::vector<std::string> stuck;
    // Picks out the one kind of warning under test, so that others do not affect the count.
    for (const std::string& w : warnings)
        if (w.find("could not be removed") != std::string::npos) stuck.push_back(w);
    ASSERT_EQ(stuck.size(), 1u);
    // Three failures make one warning, which gives the count and names the lowest frame.
    EXPECT_EQ(stuck[0], "3 mask file(s) from the previous track could not be removed before tracking and may remain "
                           "(first: layer_1.1031.png)");
}

// ---- in-flight folders ----

TEST_F(TrackCallTest, TheSweepRemovesDeadJobsFoldersAndLeavesLiveOnesAlone) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    const std::string run = world.session.run_id;
    // A leftover in the job's own folder. The run id is the same, but the mask is from before this
    // call and must not be taken for one of its own.
    write_file(inflight(run) / "obj_1.1005.png", "m");
    write_file(inflight("aaaaaaaa") / "obj_1.1005.png", "m");
    // An owner file that nobody holds. Its presence alone must not make the folder count as live.
    write_file(inflight("aaaaaaaa") / INFLIGHT_OWNER_FILE, "");
    const track_writes::TrackWrites old(LayerFrames{{1, {1}}});
    track_writes::save(inflight("aaaaaaaa"), &old, kStart);
    // The sweep removes the writes file but not a file it does not know, so this folder stays.
    write_file(inflight("bbbbbbbb") / "notes.txt", "keep");  // not empty: stays
    track_writes::save(inflight("bbbbbbbb"), &old, kStart);
    write_file(inflight("cccccccc") / "obj_1.1006.png", "m");
    write_file(masks / "_inflight" / "plain.txt", "x");
    // A staging file in a layer's folder, not among the in-flight ones. The sweep has to look
    // there too.
    write_file(masks / "layer_1" / "layer_1.1007.tmp.png", "m");
    // Holds the folder until the test ends, as a running job would, so its mask must still be
    // there after the sweep.
    InflightOwner live(inflight("cccccccc"));

    Stages s(service, options());
    ASSERT_FALSE(s.to_plans());
    ASSERT_FALSE(s.call.plan_run_list());
    s.call.prepare_inflight();
    EXPECT_TRUE(fs::is_directory(inflight(run)));
    EXPECT_FALSE(fs::exists(inflight(run) / "obj_1.1005.png"));
    EXPECT_TRUE(fs::exists(inflight(run) / track_writes::WRITES_FILE));
    EXPECT_FALSE(fs::exists(inflight("aaaaaaaa")));
    EXPECT_TRUE(fs::exists(inflight("bbbbbbbb") / "notes.txt"));
    EXPECT_FALSE(fs::exists(inflight("bbbbbbbb") / track_writes::WRITES_FILE));
    EXPECT_TRUE(fs::exists(inflight("cccccccc") / "obj_1.1006.png"));
    EXPECT_TRUE(fs::exists(masks / "_inflight" / "plain.txt"));
    EXPECT_FALSE(fs::exists(masks / "layer_1" / "layer_1.1007.tmp.png"));
    EXPECT_TRUE(logs.contains("Removed a staging file an interrupted publish left behind: layer_1.1007.tmp.png"));
    // The job holds its own folder now.
    EXPECT_TRUE(inflight_owner_alive(inflight(run)));
    ASSERT_TRUE(s.call.st._writes);
    // The layer has no finished masks, so the plan covers the whole clip and the new writes record
    // lists all 100 frames.
    EXPECT_EQ(s.call.st._writes->frames_by_layer.at(1).size(), 100u);
}

TEST_F(TrackCallTest, AJobWhoseFolderAnotherJobHoldsFailsNamingTheClip) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    // Stands for another job with the same run id and keeps its hold for the length of the call.
    InflightOwner other(inflight(world.session.run_id));
    try {
        service.track_segmentation_layers(options());
        ADD_FAILURE() << "the track ran into a held folder";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("shot010"), std::string::npos) << e.what();
    }
}

TEST_F(TrackCallTest, TheHoldIsSharedWithTheJobsLaterCalls) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    // The record outlives each single call, and the hold on the in-flight folder is kept in it.
    auto job = std::make_shared<TrackJobOut>();
    TrackOptions o = options();
    o._job_out = job;
    EXPECT_THROW(service.track_segmentation_layers(o), RuzevuzidError) << "the fake tracker finds nothing";
    // The hold stays with the job even though the call that took it has thrown.
    ASSERT_TRUE(job->inflight_owner);
    // A correction pass of the same job reuses the hold instead of failing on it.
    o._only_anchors = AnchorFrames{{1, {10}}};
    EXPECT_NO_THROW(service.track_segmentation_layers(o));
    job.reset();
    // The options share the record, so the hold ends only when this second reference is dropped as
    // well.
    o._job_out.reset();
    EXPECT_FALSE(inflight_owner_alive(inflight(world.session.run_id)));
}

// ---- the job's hand-off state ----

TEST_F(TrackCallTest, AFirstPassResetsTheHandOffAndACorrectionPassKeepsIt) {
    world.add_layer(1, "Car");
    world.text_key(1, 10);
    // Run before each case, since the call in the previous one may have cleared or added to these
    // fields.
    auto fill = [&] {
        world.session._resume_checkpoints = {Json{{"layer_id", 1}}};
        world.session._partial_track_stop = Json{{"reason", "memory"}};
        world.session._partial_track_masks_saved = 4;
        world.session._vram_rollovers = {Json{{"count", 1}}};
        world.session._track_lost_frames.set(1, {1020});
        world.session._track_checkpoints_cleared = {Json{{"direction", nullptr}, {"layer_ids", {1}}}};
    };
    struct Case {
        const char* name;
        std::optional<AnchorFrames> only_anchors;
        std::int64_t rollovers;
        bool kept;
    };
    // Either sign of a job already under way, anchors or a rollover count above 0, is enough to
    // keep the hand-off.
    const Case cases[] = {
        {"first pass", std::nullopt, 0, false},
        {"correction pass", AnchorFrames{{1, {10}}}, 0, true},
        {"restart", std::nullopt, 1, true},
    };
    for (const Case& c : cases) {
        fill();
        TrackOptions o = options();
        o._only_anchors = c.only_anchors;
        o._vram_rollover_count = c.rollovers;
        // The fake tracker finds nothing: the job's first pass fails naming the layer, while
        // a correction pass or a restart leaves the verdict to the job.
        if (c.kept) service.track_segmentation_layers(o);
        else EXPECT_THROW(service.track_segmentation_layers(o), RuzevuzidError) << c.name;
        const auto& s = world.session;
        EXPECT_EQ(s._resume_checkpoints.empty(), !c.kept) << c.name;
        EXPECT_EQ(s._partial_track_stop.has_value(), c.kept) << c.name;
        EXPECT_EQ(s._partial_track_masks_saved, c.kept ? 4 : 0) << c.name;
        EXPECT_EQ(s._vram_rollovers.empty(), !c.kept) << c.name;
        EXPECT_EQ(s._track_lost_frames.empty(), !c.kept) << c.name;
        // Every call that finishes its passes notes the checkpoints it cleared after the note
        // the hand-off carried, which only a kept hand-off still holds.
        const Json carried = {{"direction", nullptr}, {"layer_ids", {1}}};
        // A kept hand-off has two notes, the carried one and this call's own. After a reset only
        // the call's own is left.
        ASSERT_EQ(s._track_checkpoints_cleared.size(), c.kept ? 2u : 1u) << c.name;
        EXPECT_EQ(s._track_checkpoints_cleared.front() == carried, c.kept) << c.name;
        // No checkpoint keyframe was set, so the call's own note lists no layers. It is added even
        // when the first pass then fails.
        EXPECT_EQ(s._track_checkpoints_cleared.back(), Json({{"direction", "bidirectional"}, {"layer_ids", Json::array()}}))
            << c.name;
    }
}

}  // namespace track_call_test
