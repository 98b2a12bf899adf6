// The exits of a track call, over a call whose state is filled by hand as the passes would
// leave it: flat masks streamed into the in-flight folder, the frames noted per layer, the
// tracker client that keeps the job's frames. The restart's nested call is recorded by the
// service instead of tracking again.
#include <gtest/gtest.h>

#include "backend/base/clip/net_localize.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/masktrack/tests/publish_fixtures.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/track_call.h"

namespace track_exit_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using publish_fixtures::square;
using publish_fixtures::write_flat;

// Records the restart a rollover makes on the same service object.
class RestartRecorder : public SegmentationMixin {
public:
    // Copies of the options in call order, so a test can count the restarts and read what each one
    // was given after `on_rollover` has returned or thrown.
    std::vector<TrackOptions> restarts;
    // The default 7 lets a test see that `on_rollover` hands back the restart's own result. Tests
    // replace this to look at the disk in the middle of the call, or to throw.
    std::function<std::int64_t(const TrackOptions&)> answer = [](const TrackOptions&) { return 7; };
    // The options are stored before `answer` runs, so a restart that throws is still in the list.
    std::int64_t track_segmentation_layers(const TrackOptions& o) override {
        restarts.push_back(o);
        return answer(o);
    }
};

// Member order matters here: `call` is declared after the folder, the service and the context, and
// the session sits in the base, so the call is destroyed before what its options point to. The
// callbacks capture `this`, so a world has to stay where it was built.
struct ExitWorld : masktrack::testing::World {
    tsy::testing::TempDir tmp{"tsy-track-exit"};
    RestartRecorder service;
    progress::ProgressContext ctx{{.clip_name = "shot_010", .pipeline_name = "SegTrack"}};
    std::vector<std::string> warned, statuses;
    // Shared with the fake tracker made in the constructor, so releases can still be counted after
    // the call has let go of its tracker.
    std::shared_ptr<clients::testing::CallLog> calls = std::make_shared<clients::testing::CallLog>();
    std::unique_ptr<TrackCall> call;
    fs::path server_masks;

    // `localized`: the call works in a local copy of the masks folder.
    explicit ExitWorld(const std::string& direction = "forward", bool localized = false) {
        ctx.on_warning = [this](const std::string& t) { warned.push_back(t); };
        ctx.on_status = [this](const std::string& t) { statuses.push_back(t); };
        auto layer = add_layer(1, "Car");
        // Frame 8 matches the anchor in `run_active`. The tests stream frames 2 to 6 only, so a
        // keyframe found later on 6 or 2 was made by the save and is not this one.
        key(1, 8, {.texts = {"car"}});
        session.run_id = "0123abcd";
        server_masks = tmp / "clip/alpha/Hard";
        fs::create_directories(server_masks);
        call = std::make_unique<TrackCall>(service, TrackOptions{.session = &session,
                                                                 .frames_dir = tmp / "clip/frames",
                                                                 .masks_base_dir = server_masks,
                                                                 .total_frames = 10,
                                                                 .ctx = &ctx,
                                                                 .track_direction = direction,
                                                                 .start_frame = 1001});
        // Only the argument check of the real call is run. The state below is set by hand, which
        // lets a test call one exit handler directly without any pass.
        call->check_arguments();
        TrackCall& c = *call;
        c._server_masks = server_masks;
        // The resolver has to exist before the next line asks it for the output folder. With
        // `localized` set, that folder differs from `server_masks`, which the rollover test
        // asserts before relying on it.
        c._seg_res = std::make_unique<net_localize::detail::IOResolver>(localized, tmp / "work");
        c.st.masks_base_dir = c._seg_res->output(server_masks, true);
        c.st.session = &session;
        c.st.ctx = &ctx;
        c.st.start_frame = 1001;
        c.st.run_id = session.run_id;
        c.st._server_prompts_root = server_masks / "prompts" / session.run_id;
        c.st._local_prompts_root = c.st.masks_base_dir / "prompts" / session.run_id;
        // Built from `masks_base_dir` as the resolver returned it, so this line must follow that
        // assignment. `streamed` writes its masks here.
        c.st._inflight_dir = c.st.masks_base_dir / std::string(INFLIGHT_SUBDIR) / session.run_id;
        // Layer 1 has object 1 as its single member, so masks written for object 1 end up under
        // `layer_1`.
        c.st._members_by_layer = {{1, {1}}};
        c.visible_layers = {layer};
        c.tracker = std::make_shared<clients::testing::FakeSAM3Tracker>(calls);
    }

    // The server streamed object 1's masks of these frames; the pass noted them.
    void streamed(std::int64_t first, std::int64_t last) {
        // Both ends are included: `streamed(2, 6)` gives five frames, the 5 that the cancel
        // message counts.
        for (std::int64_t f = first; f <= last; ++f) {
            // The save works on real files, so a frame that was noted without its mask on disk
            // would not show up in the layer folder.
            write_flat(call->st._inflight_dir, 1, f, square(2, 2, 6));
            call->st.streamed_frames_by_layer[1].insert(f);
            call->st.run_streamed_frames_by_layer[1].insert(f);
            // The same box goes in for each frame. The tests only ask whether layer 1 has bounds,
            // not what the numbers are.
            call->st._layer_bbox_acc[1] = {0.1, 0.1, 0.5, 0.6};
            call->st._layer_bbox_frames[1][f] = {0.1, 0.1, 0.5, 0.6};
        }
    }

    // Makes the call look as if it was stopped in the middle of a run. A test that leaves this out
    // has a call whose first run had not begun. The run's direction may differ from the call's,
    // and two tests depend on that.
    void run_active(const std::string& direction) {
        call->active_run = detail::TrackRun{.layers = call->visible_layers, .direction = direction, .start = 0,
                                            .end = 9, .anchor = 8};
    }

    std::size_t released() const { return calls->count("sam3.release_frames"); }
    // `disk` is the file number, not the clip frame: with the start frame 1001, clip frame 2 is
    // 1003 and frame 6 is 1007.
    bool has_mask(const fs::path& base, std::int64_t disk) const {
        return fs::is_regular_file(base / "layer_1" / ("layer_1." + std::to_string(disk) + ".png"));
    }
};

// Follows one rollover from the stop to the nested call: five masks are streamed, the stop asks to
// resume at 7, and the test checks the options passed on, the files kept and the checkpoint the
// restart would begin from.
TEST(TrackExit, FirstRolloverKeepsTheMasksAndRestartsFromTheCheckpoint) {
    logging::LogCapture logs;
    ExitWorld w("bidirectional", /*localized=*/true);
    // If both paths were the same folder, the checks below on the received folder and on the
    // clean-up would prove nothing.
    ASSERT_NE(w.call->st.masks_base_dir, w.server_masks);
    // A forward run inside a bidirectional call, so the restart's direction shows which of the two
    // was passed on.
    w.run_active("forward");
    w.streamed(2, 6);
    const Json stop = {{"direction", "forward"}, {"resume_frame", 7}, {"reason", "card full"}};
    w.session._partial_track_stop = stop;
    w.call->keyframe_walks = {{1, {Json::array({2, 6, 8})}}};
    // Frames 0 and 1 stand for what an earlier attempt of the same job had streamed. The restart
    // must get them together with this call's frames.
    w.call->options._carry_streamed = std::map<std::int64_t, std::set<std::int64_t>>{{1, {0, 1}}};
    // Copied now, because the rollover cleans up the call's working folder and the path is needed
    // afterwards.
    const fs::path working = w.call->st.masks_base_dir;
    bool working_copy_gone = false;
    // The folder is looked at from inside the restart. After `on_rollover` has returned, its
    // absence would no longer tell whether the clean-up came before or after the nested call.
    w.service.answer = [&](const TrackOptions&) {
        working_copy_gone = !fs::exists(working);
        return 7;
    };

    EXPECT_EQ(w.call->on_rollover(detail::SAM3RolloverRequested(stop)), 7);

    ASSERT_EQ(w.service.restarts.size(), 1u);
    const TrackOptions& r = w.service.restarts.front();
    EXPECT_EQ(r.masks_base_dir, w.server_masks) << "the received folder, not the working copy";
    EXPECT_EQ(r.track_direction, "bidirectional") << "the call's direction, not the stop's";
    EXPECT_EQ(r._vram_rollover_count, 1);
    EXPECT_EQ(r.session, &w.session);
    EXPECT_EQ(r.ctx, &w.ctx);
    EXPECT_EQ(r.start_frame, 1001);
    EXPECT_TRUE(r._carry_bounds && r._carry_bounds->contains(1));
    // The union of the carried {0, 1} and the streamed 2 to 6.
    const std::map<std::int64_t, std::set<std::int64_t>> job_frames{{1, {0, 1, 2, 3, 4, 5, 6}}};
    EXPECT_EQ(r._carry_streamed, job_frames);
    EXPECT_EQ(r._carry_walks, w.call->keyframe_walks);
    EXPECT_NE(r._job_out, nullptr);
    EXPECT_TRUE(working_copy_gone) << "the call's resolver is cleaned up before the restart";

    // What the restart resumes from: the masks kept in the project's folder, one
    // checkpoint at the forward edge, applied as a resume keyframe.
    for (std::int64_t disk = 1003; disk <= 1007; ++disk) EXPECT_TRUE(w.has_mask(w.server_masks, disk)) << disk;
    ASSERT_EQ(w.session._resume_checkpoints.size(), 1u);
    // The forward edge is the last streamed frame, 6, one before the frame 7 at which the stop
    // wants to resume.
    EXPECT_EQ(w.session._resume_checkpoints[0]["frame_index"], 6);
    const auto kf = w.session.objects.get(1)->get()->keyframes.get(6);
    ASSERT_TRUE(kf);
    EXPECT_TRUE((*kf)->is_resume_checkpoint);
    // The stop stays in the session's rollover history even though the pending stop is cleared.
    EXPECT_EQ(w.session._vram_rollovers, std::vector<Json>{stop});
    EXPECT_FALSE(w.session._partial_track_stop) << "cleared once the restart answered";
    EXPECT_EQ(w.released(), 0u) << "the restart tracks on over the kept frames";
    EXPECT_NE(std::find(w.statuses.begin(), w.statuses.end(), std::string(progress_texts::CATCHING_BREATH)),
              w.statuses.end());
    EXPECT_TRUE(logs.contains("SAM3 VRAM rollover 1: direction=forward resume=7 stop="));
}

// Each case has its own reason to give up, but the same outcome is expected: no restart, a warning
// naming the reason, one release and a cancellation.
TEST(TrackExit, GivingUpWarnsCancelsAndReleasesTheKeptFrames) {
    struct Case {
        const char* name;
        bool stream;             // masks streamed, so the save stages a checkpoint
        bool checkpoint_before;  // the stop point was a checkpoint before this rollover
        std::int64_t count;
        std::string reason;
    };
    // The first case streams nothing, so there is no mask to resume from. The second has a count
    // of 3, well under the limit, and stops only because frame 7 was a checkpoint already. The
    // third arrives with 32 rollovers done, so this one would be the 33rd.
    const Case cases[] = {
        {"nothing to resume from", false, false, 0, "no valid resume mask"},
        {"the same stop again", true, true, 3, "fresh session made no frame progress"},
        {"the 33rd rollover", true, false, 32, "rollover limit 32 reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExitWorld w;
        w.run_active("forward");
        if (c.stream) w.streamed(2, 6);
        // The entry has the same frame and direction as the stop below, which makes the stop a
        // repeat. The save after `streamed` puts its own checkpoint on another frame, 6.
        if (c.checkpoint_before)
            w.session._resume_checkpoints.push_back({{"layer_id", 1}, {"obj_id", 1}, {"frame_index", 7},
                                                     {"mask_path", ""}, {"direction", "forward"}});
        w.call->options._vram_rollover_count = c.count;
        const Json stop = {{"direction", "forward"}, {"resume_frame", 7}};
        // Caught by hand because the message is checked too. Its frame is the stop's clip frame 7,
        // not the disk number 1008.
        try {
            w.call->on_rollover(detail::SAM3RolloverRequested(stop));
            ADD_FAILURE() << "no give-up";
        } catch (const JobCancelledError& e) {
            EXPECT_EQ(std::string(e.what()), "Job cancelled for 'shot_010' at frame 7");
        }
        EXPECT_TRUE(w.service.restarts.empty());
        EXPECT_EQ(w.warned.back(), "VRAM rollover stopped: " + c.reason + ". Partial masks are safe.");
        EXPECT_EQ(w.released(), 1u) << "a give-up releases the frames the server keeps for the job";
        // The rollover is noted in the history although no restart follows.
        EXPECT_EQ(w.session._vram_rollovers.size(), 1u);
        if (c.stream) {
            EXPECT_TRUE(w.has_mask(w.server_masks, 1007)) << "the partial masks are safe";
        }
    }
}

// The counterpart of a restart that answers: there the frames stay for further tracking, here the
// nested call threw, so they are released and its error reaches the caller with its type
// unchanged.
TEST(TrackExit, AFailedRestartReleasesTheKeptFramesAndPassesOn) {
    ExitWorld w;
    w.run_active("forward");
    w.streamed(2, 6);
    // The return type is spelled out because a lambda that only throws would deduce `void`, which
    // does not fit the `answer` function.
    w.service.answer = [](const TrackOptions&) -> std::int64_t { throw ValueError("restart broke"); };
    EXPECT_THROW(w.call->on_rollover(detail::SAM3RolloverRequested({{"direction", "forward"}, {"resume_frame", 7}})),
                 ValueError);
    EXPECT_EQ(w.released(), 1u);
}

// The checkpoint belongs at the edge the tracking was moving towards: the last frame, 6, for
// forward and the first, 2, for backward. The active run decides, and the call's own direction is
// used only when no run had started.
TEST(TrackExit, ACancellationReleasesAndKeepsWhatTheCallTracked) {
    struct Case {
        const char* name;
        std::optional<std::string> run_direction;  // none: no run had started
        std::string call_direction;
        std::int64_t checkpoint_frame;
    };
    // In the first two cases the run and the call point opposite ways, so reading the wrong one
    // would put the checkpoint at the other end of 2 to 6.
    const Case cases[] = {
        {"during a forward run", "forward", "backward", 6},
        {"during a backward run", "backward", "forward", 2},
        {"before any run", std::nullopt, "backward", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExitWorld w(c.call_direction);
        if (c.run_direction) w.run_active(*c.run_direction);
        w.streamed(2, 6);
        w.call->on_cancelled();
        EXPECT_EQ(w.released(), 1u);
        for (std::int64_t disk = 1003; disk <= 1007; ++disk) EXPECT_TRUE(w.has_mask(w.server_masks, disk)) << disk;
        ASSERT_EQ(w.session._resume_checkpoints.size(), 1u);
        EXPECT_EQ(w.session._resume_checkpoints[0]["frame_index"], c.checkpoint_frame);
        EXPECT_EQ(w.warned.back(), "Cancelled \u2014 kept 5 tracked frame(s), created 1 resume key(s).");
        EXPECT_TRUE(w.session._track_layer_bboxes.contains(1)) << "the bounds seen so far are committed";
    }

    // Cancelled before the tracker client was taken: nothing to release, the save still runs.
    ExitWorld early;
    // The handler has to cope with a null tracker. No mask was streamed here either, so both
    // counts in the message are 0.
    early.call->tracker.reset();
    early.call->on_cancelled();
    EXPECT_EQ(early.warned.back(), "Cancelled \u2014 kept 0 tracked frame(s), created 0 resume key(s).");
}

// An error while saving must not replace the cancellation: it becomes one warning in the log, and
// the frames are released all the same.
TEST(TrackExit, AFailedSalvageIsLoggedAndTheCancellationStands) {
    logging::LogCapture logs;
    ExitWorld w;
    w.run_active("forward");
    w.streamed(2, 6);
    // The layer's folder is a file: the masks cannot be organised into it.
    fs::remove_all(w.call->st.masks_base_dir / "layer_1");
    tsy::testing::write_file(w.call->st.masks_base_dir / "layer_1", "not a folder");
    EXPECT_NO_THROW(w.call->on_cancelled());
    EXPECT_EQ(w.released(), 1u);
    const auto lines = logs.messages("backend.masktrack", logging::Level::warning);
    const auto salvage = std::count_if(lines.begin(), lines.end(), [](const std::string& m) {
        return m.starts_with("Partial mask salvage after cancel failed: ");
    });
    EXPECT_EQ(salvage, 1);
}

// `on_failure` takes no argument, so it is called inside a catch block, where the exception being
// handled is still current. Outside one it would have nothing to tell the kinds apart by.
TEST(TrackExit, OnlyAnOrdinaryFailureReleasesTheKeptFrames) {
    ExitWorld w;
    try {
        throw std::runtime_error("session broke");
    } catch (...) {
        w.call->on_failure();
    }
    EXPECT_EQ(w.released(), 1u);
    // Not derived from `std::exception`, which is what sets it apart from the `runtime_error`
    // above.
    struct Interrupt {};
    try {
        throw Interrupt{};
    } catch (...) {
        w.call->on_failure();
    }
    // The count runs on over both calls in the same world, so 1 means that the second call added
    // no release.
    EXPECT_EQ(w.released(), 1u) << "a stop of another kind runs the clean-up only";
    EXPECT_TRUE(w.session._resume_checkpoints.empty()) << "nothing is saved on a failure";
}

// The whole protected region of a call, up to where the passes would begin: a
// cancellation or a failure once the tracker client was taken.
TEST(TrackExit, TheRegionsHandlersReleaseTheFramesOfTheTakenTracker) {
    struct Case {
        const char* name;
        bool cancel;  // else the in-flight folders cannot be made
    };
    const Case cases[] = {{"cancelled on waking the tracker", true}, {"failed making the in-flight folders", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp{"tsy-track-region"};
        masktrack::testing::World world;
        world.add_layer(1, "Car");
        world.text_key(1, 10);
        world.session.run_id = "0123456789abcdef";
        // The real service this time, with only the clients faked, so the handlers are reached
        // through `track_segmentation_layers` itself.
        SegmentationMixin service;
        clients::testing::FakeClients fakes;
        clients::ClientFactories f = fakes.factories();
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
        progress::ProgressContext ctx{{.clip_name = "shot010", .pipeline_name = "SegTrack"}};
        std::vector<std::string> warned;
        ctx.on_warning = [&](const std::string& t) { warned.push_back(t); };
        // The job counts as cancelled only once the log shows that the tracker was made. An
        // earlier cancellation would leave no tracker to release, and the count at the end would
        // fail.
        if (c.cancel) ctx.cancel_source = [&] { return fakes.log->has("make.sam3"); };
        const fs::path masks = tmp / "alpha/Hard";
        // A plain file takes the name of the in-flight folder, so making folders below it fails.
        if (!c.cancel) tsy::testing::write_file(masks / "_inflight", "not a folder");
        const TrackOptions o{.session = &world.session,
                             .frames_dir = tmp / "frames",
                             .masks_base_dir = masks,
                             .total_frames = 100,
                             .ctx = &ctx,
                             .start_frame = 1001,
                             ._apply_corrections = false};
        if (c.cancel) {
            EXPECT_THROW(service.track_segmentation_layers(o), JobCancelledError);
            // A hard stop, since `back()` on an empty vector is undefined.
            ASSERT_FALSE(warned.empty());
            EXPECT_TRUE(warned.back().starts_with("Cancelled \u2014 kept 0 tracked frame(s)")) << warned.back();
        } else {
            try {
                service.track_segmentation_layers(o);
                // Reached only if the call returns normally. The cancellation clause comes first
                // because handlers are tried in order, and the general one after it accepts any
                // other standard exception.
                ADD_FAILURE() << "no failure";
            } catch (const JobCancelledError&) {
                ADD_FAILURE() << "a failure is no cancellation";
            } catch (const std::exception&) {
            }
            // Looks through the whole list, not just the last warning, and also holds when there
            // was no warning at all.
            EXPECT_TRUE(std::none_of(warned.begin(), warned.end(),
                                     [](const std::string& t) { return t.starts_with("Cancelled"); }))
                << "nothing is saved on a failure";
        }
        EXPECT_EQ(fakes.log->count("sam3.release_frames"), 1u);
        // Whatever the call raised on entry must be lowered again on both ways out, or the service
        // would still look busy after the exception.
        EXPECT_EQ(service.inference_depth(), 0);
    }
}

}  // namespace track_exit_test
