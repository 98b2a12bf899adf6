// The pass loop of a track call over a recording tracker client: how a pass ends and what
// its close does then, the texts of left-out objects and refused prompts, the split when
// the card holds no more objects, and the keywords of the session and propagation
// requests. The passes are filled in by hand, as the planning leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/sam3_session_budget.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/masktrack/tests/publish_fixtures.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/track_call.h"

namespace track_passes_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using IdSet = std::set<std::int64_t>;
using tsy::testing::TempDir;

// 2^30 bytes. The card probe and the "vram" records of the split test are in bytes, so 24 * GB is
// 25769803776.
constexpr std::int64_t GB = 1073741824;

// Adds nothing to the mixin; it only gives the call and its run state a service to point at.
class Service : public SegmentationMixin {};

// One track call whose planning is done by hand: a session of text layers, a recording
// tracker, the clip's frames numbered from 1001.
struct Loop : masktrack::testing::World {
    // Members are destroyed in reverse order, so `call` goes before the bar, the tracker, the
    // context and the service it points at, and the folder goes after all of them. Keep `call`
    // below these when adding members.
    TempDir tmp{"tsy-track-passes"};
    Service service;
    progress::ProgressContext ctx;
    // Shared with the call, so a test can script it before the run and read its log afterwards.
    // Its `answers` and `failures` are keyed by the bare operation ("propagate"), while the log
    // and `on_call` see the prefixed name ("sam3.propagate").
    std::shared_ptr<clients::testing::FakeSAM3Tracker> fake = std::make_shared<clients::testing::FakeSAM3Tracker>();
    std::shared_ptr<progress::ProgressBar> bar;
    std::unique_ptr<TrackCall> call;
    std::vector<std::string> warned;
    std::vector<std::string> statuses;

    // Both callbacks hold `this`, so a Loop has to stay where it was built; each test keeps it as
    // a local.
    Loop() {
        ctx.on_warning = [this](const std::string& text) { warned.push_back(text); };
        ctx.on_status = [this](const std::string& text) { statuses.push_back(text); };
    }

    fs::path masks() const { return tmp / "masks"; }

    // Builds the call and then writes into its run state what planning would have left there. Of
    // `extra` only the fields assigned here are overwritten, so others a test has set, such as
    // `frame_margin`, reach the call. The returned reference is good until the next make() or the
    // end of the Loop.
    TrackCall& make(std::vector<detail::TrackRun> runs, TrackOptions extra = {}) {
        extra.session = &session;
        extra.frames_dir = tmp / "frames";
        extra.masks_base_dir = masks();
        extra.total_frames = 100;
        extra.ctx = &ctx;
        extra.start_frame = 1001;
        call = std::make_unique<TrackCall>(service, extra);
        TrackRunState& st = call->st;
        st.service = &service;
        st.session = &session;
        st.ctx = &ctx;
        st.masks_base_dir = masks();
        st.frames_dir = tmp / "frames";
        st.start_frame = 1001;
        // Indexes count from 0 and include both ends: 0..99 are the 100 frames, and index 5 is
        // disk frame 1001 + 5 = 1006.
        st.start = st.requested_start = 0;
        st.end = st.requested_end = 99;
        // Fixed, because the propagation request is compared with it. It must be set before
        // `_inflight_dir`, whose last folder is named after it.
        st.run_id = "0123456789abcdef";
        st._server_prompts_root = tmp / "prompts";
        st._local_prompts_root = tmp / "prompts";
        st._inflight_dir = masks() / "_inflight" / st.run_id;
        fs::create_directories(st._inflight_dir);
        // The folder has to exist even without frames in it: the request test calls fs::canonical
        // on it, which throws for a missing path.
        fs::create_directories(tmp / "frames");
        st.runs = std::move(runs);
        // Counted from `st.runs`, since `runs` has been moved from by now.
        st.n_runs = st.runs.size();
        bar = ctx.bar(1000);
        // The state gets a bare pointer; the Loop's own `bar` keeps the object alive.
        st.track_bar = bar.get();
        call->tracker = fake;
        return *call;
    }

    // A pass over 0..9 (disk 1001-1010) of the given layers, from frame 5 in `direction`.
    static detail::TrackRun pass(std::vector<promptbench::LayerPtr> layers, std::optional<IdSet> ids,
                                 std::string direction = "bidirectional", std::optional<std::int64_t> anchor = 5) {
        return {.layers = std::move(layers), .direction = std::move(direction), .start = 0, .end = 9,
                .anchor = anchor, .obj_ids = std::move(ids)};
    }

    // The server streams `obj`'s masks on `frames`: flat files in the in-flight folder and
    // one record each.
    void stream(std::int64_t obj, std::vector<std::int64_t> frames) {
        // Needs make() first, as the folder comes from the call's state. File and record get the
        // same 0-based frame index, not the disk number.
        for (std::int64_t f : frames) {
            publish_fixtures::write_flat(call->st._inflight_dir, obj, f, publish_fixtures::square(2, 2, 6));
            fake->frame_masks.push_back(Json{{"frame_index", f}, {"obj_id", obj}, {"mask_b64", "AAAA"}});
        }
    }

    // Counts calls that failed as well: a propagation that throws still counts as one.
    std::size_t calls(const std::string& op) const { return fake->log()->count("sam3." + op); }
    // Each match overwrites the one before, so the latest call stays; with no match the result is
    // an empty Json.
    Json last(const std::string& op) const {
        Json out;
        for (const auto& c : fake->log()->calls())
            if (c.op == "sam3." + op) out = c.params;
        return out;
    }
    // In the order of the calls, so entry 0 of the session starts belongs to the first pass.
    std::vector<Json> all(const std::string& op) const {
        std::vector<Json> out;
        for (const auto& c : fake->log()->calls())
            if (c.op == "sam3." + op) out.push_back(c.params);
        return out;
    }
    bool warned_with(const std::string& fragment) const {
        for (const auto& w : warned)
            if (w.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// What ended a pass's body, and what its close did then.
enum class Ends { normally, restart, cancelled, failed };

// Turns the way run_passes() ends into a value that a case table can hold. C++ takes the first
// handler that matches, so the two specific types have to stand before std::exception, or a
// restart or a cancel could be reported as a failure.
Ends run_and_see(TrackCall& call) {
    try {
        call.run_passes();
    } catch (const detail::SAM3RolloverRequested&) {
        return Ends::restart;
    } catch (const JobCancelledError&) {
        return Ends::cancelled;
    } catch (const std::exception&) {
        return Ends::failed;
    }
    return Ends::normally;
}

// Each case scripts the fake to end the same one-pass run in another way, then checks the one
// close request, the bar's last message and the warning. The close parameters are equal in all
// cases: the only pass is also the last, so it cleans the subset even after a cancel or a failure.
TEST(PassClose, EveryEndClosesTheSessionAndOnlyAStopOrACancelSkipsTheCompleteMessage) {
    struct Case {
        const char* what;
        std::function<void(Loop&)> arrange;
        Ends ends;
        bool complete;
        const char* warning;  // a fragment of a warning, or none
    };
    // The server's `resume_frame` is a 0-based index while the warning names the disk frame: 4 +
    // 1001 = 1005. Without a stop record there is no frame to name, and the general CARD_FULL text
    // is expected instead.
    const Case cases[] = {
        {"a normal end", [](Loop&) {}, Ends::normally, true, nullptr},
        {"a partial answer",
         [](Loop& l) { l.fake->answers["propagate"] = {{"partial", true}, {"stop", {{"resume_frame", 4}}}}; },
         Ends::restart, false, "at frame 1005"},
        {"a partial answer without a stop record",
         [](Loop& l) { l.fake->answers["propagate"] = {{"partial", true}}; }, Ends::restart, false,
         progress_texts::CARD_FULL.data()},
        {"a cancel during the propagation",
         [](Loop& l) {
             // The cancel arrives while the propagation is being asked for, when the session is
             // already open and the prompt is taken. The empty Json leaves the fake's own answers
             // in place, so the session still opens as "fake-session".
             l.fake->on_call = [&l](const clients::testing::Call& c) {
                 if (c.op == "sam3.propagate") l.ctx.request_cancel();
                 return Json();
             };
         },
         Ends::cancelled, false, nullptr},
        {"a server failure", [](Loop& l) { l.fake->failures["propagate"] = "the server went away"; }, Ends::failed,
         true, "Tracking failed (pass 1/1, layers: Car): "},
        {"a server failure while the job is being cancelled",
         [](Loop& l) {
             // The cancel is requested before the error is thrown, so the call sees a failure with
             // a cancel already pending. The cancel has to win; the case above, a failure without
             // a cancel, ends as failed and with a warning.
             l.fake->on_call = [&l](const clients::testing::Call& c) -> Json {
                 if (c.op != "sam3.propagate") return Json();
                 l.ctx.request_cancel();
                 throw ServerError("pipe closed");
             };
         },
         Ends::cancelled, false, nullptr},
        {"no prompt taken", [](Loop& l) { l.fake->failures["add_prompt"] = "refused"; }, Ends::normally, true,
         "Pass 1/1: the tracker accepted none of the keyframe prompts in frames 1001-1010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop l;
        const auto car = l.add_layer(1, "Car");
        l.text_key(1, 5);
        TrackCall& call = l.make({Loop::pass({car}, IdSet{1})});
        l.stream(1, {5, 6});
        c.arrange(l);
        logging::LogCapture logs;
        EXPECT_EQ(run_and_see(call), c.ends);
        ASSERT_EQ(l.calls("close_video_session"), 1u) << "the session is closed however the pass ended";
        EXPECT_EQ(l.last("close_video_session"),
                  (Json{{"cleanup_subset", true}, {"keep_frames", true}, {"session_id", "fake-session"}}));
        // Compares two truth values, so a "complete" message after a stop or a cancel fails the
        // check just as a missing one after a normal end does.
        EXPECT_EQ(l.bar->message() == "Pass 1/1 complete", c.complete) << l.bar->message();
        if (c.warning) {
            EXPECT_TRUE(l.warned_with(c.warning)) << (l.warned.empty() ? "no warning" : l.warned.back());
        }
        if (c.ends == Ends::cancelled) {
            EXPECT_FALSE(l.warned_with("Tracking failed")) << "a cancel is no failure";
        }
        // Refused prompts leave nothing to propagate from, so the request is not even sent. In the
        // other cases it is sent exactly once: neither a partial answer nor a failure is retried
        // inside the pass.
        EXPECT_EQ(l.calls("propagate"), l.fake->failures.count("add_prompt") ? 0u : 1u);
    }
}

// The run goes both ways while the server stopped going backward; the record must come through
// with the server's "backward". It is checked in two places, the exception and the session, and
// the exception's text is the record's reason.
TEST(PassClose, AStopRecordKeepsTheServersKeysAndTheRunsDirection) {
    Loop l;
    const auto car = l.add_layer(1, "Car");
    l.text_key(1, 5);
    TrackCall& call = l.make({Loop::pass({car}, IdSet{1}, "bidirectional")});
    l.fake->answers["propagate"] = {{"partial", true},
                                    {"stop", {{"direction", "backward"}, {"resume_frame", 240}, {"reason", "cuda oom"}}}};
    try {
        call.run_passes();
        FAIL() << "no restart request";
    } catch (const detail::SAM3RolloverRequested& request) {
        EXPECT_STREQ(request.what(), "cuda oom");
        EXPECT_EQ(request.stop(), (Json{{"direction", "backward"}, {"resume_frame", 240}, {"reason", "cuda oom"}}));
    }
    EXPECT_EQ(l.session._partial_track_stop,
              (Json{{"direction", "backward"}, {"resume_frame", 240}, {"reason", "cuda oom"}}));
    // 240 + 1001 = 1241. The index is outside the pass's 0..9, and it is still reported as the
    // server gave it.
    EXPECT_EQ(l.warned.back(), progress_texts::full_card_at(1241)) << "the operator's frame number";
}

// A track record that cannot be stamped (keys this build cannot read) must neither leave
// the session open nor turn what ended the pass into another failure.
TEST(PassClose, AStampingFailureNeverHidesWhatEndedThePassAndTheSessionIsClosed) {
    struct Case {
        const char* what;
        std::function<void(Loop&)> arrange;
        Ends ends;
    };
    // What is already on its way out has precedence. Only when the pass had ended normally does
    // the stamping failure become the error; next to a cancel or a restart request it is just
    // logged. The log line is therefore expected in every case, the raised error in the first
    // alone.
    const Case cases[] = {
        {"the pass ended normally: the stamping failure is raised", [](Loop&) {}, Ends::failed},
        {"a cancel stays a cancel",
         [](Loop& l) {
             // Cancelled once the first mask is published: the second never comes.
             l.ctx.on_frame_mask = [&l](std::int64_t, std::int64_t, const std::string&) { l.ctx.request_cancel(); };
         },
         Ends::cancelled},
        {"a restart request stays one",
         [](Loop& l) { l.fake->answers["propagate"] = {{"partial", true}, {"walked", {5, 6}}}; }, Ends::restart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop l;
        const auto car = l.add_layer(1, "Car");
        l.text_key(1, 5);
        // Text stands where a frame number is expected, which makes the stamping of layer 1 fail.
        l.session._track_record_keys[1] = Json::array({Json::array({"not a frame"})});
        TrackCall& call = l.make({Loop::pass({car}, IdSet{1})});
        l.stream(1, {5, 6});
        c.arrange(l);
        logging::LogCapture logs;
        EXPECT_EQ(run_and_see(call), c.ends);
        EXPECT_EQ(l.calls("close_video_session"), 1u);
        EXPECT_TRUE(logs.contains("not stamped")) << "the stamping failure is logged";
    }
}

// A pass may clean the subset only if no later pass can need it. With two passes the closes say
// false, then true; an object still waiting to be planned during the last pass turns that true
// into false as well.
TEST(PassClose, TheLastPassCleansTheSubsetOnlyWhenNoNewbornWaits) {
    struct Case {
        const char* what;
        bool newborn_waits;
        std::vector<bool> cleanup;
    };
    const Case cases[] = {
        {"no newborn waits", false, {false, true}},
        {"a newborn waits for the next head", true, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop l;
        const auto car = l.add_layer(1, "Car");
        const auto dog = l.add_layer(2, "Dog");
        l.text_key(1, 5);
        l.text_key(2, 5, "dog");
        TrackCall& call = l.make({Loop::pass({car}, IdSet{1}), Loop::pass({dog}, IdSet{2})});
        // Set after make() because the callback reads the call's state. `run_idx` counts from 0,
        // so 1 is the second and last pass, and the object is queued before that pass closes.
        if (c.newborn_waits) {
            // Queued during the last pass, so the next head plans it (and finds no pass for it).
            l.fake->on_call = [&](const clients::testing::Call& k) {
                if (k.op == "sam3.propagate" && call.st.run_idx == 1) call.st.newborn_unplanned.set({2, 77}, dog);
                return Json();
            };
        }
        call.run_passes();
        std::vector<bool> seen;
        for (const Json& p : l.all("close_video_session")) seen.push_back(p["cleanup_subset"].get<bool>());
        // Comparing the whole list also checks the number of closes: two, so the waiting object
        // opened no third session.
        EXPECT_EQ(seen, c.cleanup);
    }
}

// run_passes() is called without a handler, so an exception from the close would fail the test.
// The failure goes to the log only, and the pass still counts as complete. The log names pass 0
// where the bar says 1/1.
TEST(PassClose, AFailedSessionCloseIsAWarningWithThePassIndex) {
    Loop l;
    const auto car = l.add_layer(1, "Car");
    l.text_key(1, 5);
    TrackCall& call = l.make({Loop::pass({car}, IdSet{1})});
    l.fake->failures["close_video_session"] = "gone";
    logging::LogCapture logs;
    call.run_passes();
    EXPECT_TRUE(logs.contains("Session close failed (pass 0): ")) << "the pass's 0-based index";
    EXPECT_EQ(l.bar->message(), "Pass 1/1 complete");
}

// ---- founders and prompts ----

TEST(PassFounders, LeftOutObjectsAndRefusedPromptsNameDiskFrames) {
    struct Case {
        const char* what;
        std::int64_t key_frame;
        const char* refusal;  // what the server answers every prompt with, or none
        std::vector<std::string> warnings;  // each the start of a warning, in order
    };
    // Both cases name disk frame 1006, the anchor 5 + 1001. In the first the keyframe is on index
    // 7, inside the window but not on the anchor, and the warning still points at the anchor. In
    // the second the refusal gives three warnings in a fixed order: the prompt, the object, then
    // the whole pass.
    const Case cases[] = {
        {"the pass's anchor frame has no step of the object", 7, nullptr,
         {"Layer 'Car': the keyframe on frame 1006 this pass starts from has no phrase, box or mask the tracker can "
          "be sent (its mask file may be gone), so the object was left out of the pass. Fix or delete that keyframe, "
          "then press Track again.",
          "Pass 1/1: the tracker accepted none"}},
        {"the founding prompt is refused", 5, "no such frame",
         {"Prompt failed for layer 'Car' obj_id 1 frame 1006: ",
          "Layer 'Car': the tracker refused the keyframe on frame 1006 this pass founds the object from, so the object "
          "was left out of the pass and its other prompts in 1001-1010 were not sent. Check that keyframe, then press "
          "Track again.",
          "Pass 1/1: the tracker accepted none of the keyframe prompts in frames 1001-1010, so there is nothing to "
          "propagate from and no masks were written. Check the keyframes in that range (text, box or mask), then "
          "press Track again."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop l;
        const auto car = l.add_layer(1, "Car");
        l.text_key(1, c.key_frame);
        TrackCall& call = l.make({Loop::pass({car}, IdSet{1})});
        if (c.refusal) l.fake->failures["add_prompt"] = c.refusal;
        call.run_passes();
        // ASSERT, because the loop below indexes `warned` by the expected count and would read
        // past its end if there were fewer.
        ASSERT_EQ(l.warned.size(), c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i)
            EXPECT_EQ(l.warned[i].substr(0, c.warnings[i].size()), c.warnings[i]) << l.warned[i];
        EXPECT_EQ(l.calls("propagate"), 0u);
    }
}

TEST(PassFounders, ARefusedPromptOfOneObjectLeavesTheOthersTracked) {
    Loop l;
    const auto car = l.add_layer(1, "Car");
    const auto dog = l.add_layer(2, "Dog");
    l.text_key(1, 5);
    l.text_key(2, 5, "dog");
    TrackCall& call = l.make({Loop::pass({car, dog}, IdSet{1, 2})});
    // Refuses object 2 alone; an entry in `failures` would refuse the prompts of both objects.
    l.fake->on_call = [](const clients::testing::Call& c) -> Json {
        if (c.op == "sam3.add_prompt" && c.params["obj_id"] == 2) throw ServerError("bad prompt");
        return Json();
    };
    call.run_passes();
    EXPECT_EQ(l.calls("propagate"), 1u);
    EXPECT_EQ(call.st.prompted_in_batch, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(call.sam3_to_layer, (std::map<std::int64_t, std::int64_t>{{0, 1}, {1, 1}}))
        << "the object's own id, then the first prompted layer under position 0";
    EXPECT_TRUE(l.warned_with("Prompt failed for layer 'Dog' obj_id 2 frame 1006"));
    // No mask is streamed in this test, so a layer counts here by its accepted prompt and the
    // finished propagation, not by masks that arrived. The refused layer 2 stays out.
    EXPECT_EQ(call.st.fresh_layer_ids, IdSet{1});
}

TEST(PassAdmission, LayersThatCannotStartInTheWindowAreSkippedWithTheirReason) {
    // Three layers, each stopped by another reason, share one pass, so one skipped layer must not
    // hide the reason of the next.
    Loop l;
    const auto pins = l.add_layer(1, "Pins");
    l.key(1, 3, {.points = {{0.5, 0.5}}, .labels = {1}});
    const auto far = l.add_layer(2, "Far");
    // Added in falling order on purpose for the check below: the message lists disk frames 1021
    // and 1041, that is 20 and 40 plus 1001, in rising order.
    l.text_key(2, 40);
    l.text_key(2, 20);
    const auto none = l.add_layer(3, "None", {30});
    // The layer keeps naming object 30 while the session no longer has it. The member list then
    // falls back to the layer's own id, 3.
    l.session.objects.erase(30);
    // With neither ids nor an anchor given, the layers' own keyframes decide: index 3 is inside
    // 0..9, 20 and 40 are not.
    TrackCall& call = l.make({Loop::pass({pins, far, none}, std::nullopt, "bidirectional", std::nullopt)});
    logging::LogCapture logs;
    call.run_passes();
    ASSERT_EQ(l.warned.size(), 4u);
    EXPECT_EQ(l.warned[0],
              "Layer 'Pins': the keyframes in frames 1001-1010 carry only pins, and pins alone cannot start a track. "
              "Add a text prompt, draw a box, or import a mask on one of them, then press Track again.");
    EXPECT_EQ(l.warned[1], track_anchor_missing_message("Far", 1001, 1010, {1021, 1041}));
    EXPECT_EQ(l.warned[2], "Layer 'None' has no tracker object; skipping prompts");
    EXPECT_TRUE(logs.contains("skip pins-only layer=1 (no text/mask anchor)"));
    EXPECT_TRUE(logs.contains("skip layer=2: no keyframe inside 0-9"));
    EXPECT_EQ(call.st._members_by_layer.at(3), (std::vector<std::int64_t>{3})) << "a layer without records";
    EXPECT_EQ(l.calls("add_prompt"), 0u);
}

// ---- the split ----

TEST(PassSplit, ALayerTheCardCannotHoldStartsAPassOfItsOwnOverTheSameWindow) {
    struct Case {
        const char* what;
        bool offers_reclaim;
        std::size_t reclaims;
    };
    const Case cases[] = {
        {"the server's cache is emptied first", true, 1},
        {"a client that cannot empty it splits at once", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sam3_session_budget::CardProbeOverride card([] { return sam3_session_budget::CardInfo{24 * GB}; });
        Loop l;
        const auto car = l.add_layer(1, "Car");
        const auto dog = l.add_layer(2, "Dog");
        l.text_key(1, 5);
        l.text_key(2, 5, "dog");
        // Id 9 belongs to neither layer. When the dog moves to the new pass it takes only its own
        // id 2, and 9 stays with the first pass.
        TrackCall& call = l.make({Loop::pass({car, dog}, IdSet{1, 2, 9})});
        if (!c.offers_reclaim) l.fake->offers.erase("reclaim_vram");
        // Each object takes 2 GB; 1 GB stays free.
        l.fake->answers["add_prompt"] = {{"vram", {{"peak_allocated", 2 * GB}, {"allocated_before", 0}, {"free", GB}}}};
        // Emptying the cache gains nothing: 1 GB is free before and after, less than the 2.50 GB
        // the next object needs. So the split follows in both cases, and only the number of
        // reclaim calls differs.
        l.fake->answers["reclaim_vram"] = {{"vram", {{"free", GB}}}};
        const std::int64_t total_before = l.bar->total();
        logging::LogCapture logs;
        call.run_passes();

        // The list grows from one run to two while run_passes() is going through it, and the added
        // run is carried out in the same call, as the two session starts show.
        ASSERT_EQ(call.st.runs.size(), 2u);
        EXPECT_EQ(call.st.runs[0].layers, (std::vector<promptbench::LayerPtr>{car}));
        EXPECT_EQ(call.st.runs[0].obj_ids, (IdSet{1, 9}));
        EXPECT_EQ(call.st.runs[1].layers, (std::vector<promptbench::LayerPtr>{dog}));
        EXPECT_EQ(call.st.runs[1].obj_ids, IdSet{2});
        EXPECT_EQ(call.st.n_runs, 2u);
        EXPECT_EQ(l.calls("reclaim_vram"), c.reclaims);
        const auto starts = l.all("start_video_session");
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0]["frame_range"], starts[1]["frame_range"]);
        // Frames 0..9 with both ends included are ten. The difference is compared, not the total,
        // because make() gives the bar an arbitrary length.
        EXPECT_EQ(l.bar->total(), total_before + 10) << "the split pass's frames are added to the bar";
        EXPECT_NE(std::find(l.statuses.begin(), l.statuses.end(), progress_texts::card_holds(1, 1)), l.statuses.end());
        EXPECT_TRUE(logs.contains("SAM3 pass 1 split by card memory: 1 object(s) registered, the next needs 2.50 GB "
                                  "free; 1 layer(s) moved to a pass of their own: "));
        // Both passes prompted their own layer.
        std::vector<std::int64_t> prompted_objects;
        for (const Json& p : l.all("add_prompt")) prompted_objects.push_back(p["obj_id"].get<std::int64_t>());
        // Two prompts in all: the split is decided before the dog's prompt is sent in the first
        // pass, so no object is prompted twice.
        EXPECT_EQ(prompted_objects, (std::vector<std::int64_t>{1, 2}));
    }
}

// ---- the requests ----

TEST(PassRequests, TheSessionAndPropagationCarryTheRunsValues) {
    struct Case {
        const char* what;
        std::string direction;
        std::optional<double> min_free;
        bool trims;
    };
    // Trimming is expected only when the pass runs forward from the window's first frame; anchor
    // and keyframe are at index 0 here for that reason. Only one case sets a free-memory floor, so
    // the others can check that the key is left out.
    const Case cases[] = {
        {"forward from the window's first frame trims", "forward", std::nullopt, true},
        {"backward never trims", "backward", 2.0, false},
        {"both ways never trims", "bidirectional", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop l;
        const auto car = l.add_layer(1, "Car");
        l.text_key(1, 0);
        TrackOptions o;
        o.vram_guard_min_free_gb = c.min_free;
        o.frame_margin = true;
        TrackCall& call = l.make({Loop::pass({car}, IdSet{1}, c.direction, 0)}, o);
        // `walked` holds a first and a last frame, both included: {0, 9} becomes the ten walked
        // frames checked below. `lost_frames` is keyed by the id as text and uses indexes, so 7 is
        // kept as disk frame 7 + 1001 = 1008.
        l.fake->answers["propagate"] = {{"walked", {0, 9}}, {"lost_frames", {{"1", {7}}}}};
        call.run_passes();

        const Json start = l.last("start_video_session");
        EXPECT_EQ(start["offload_video_to_cpu"], false) << "no card, nothing leaves it";
        EXPECT_EQ(start["frame_range"], Json::array({0, 9}));
        EXPECT_EQ(start["trim_past_non_cond_mem"], c.trims);
        EXPECT_EQ(start["subset_root"], (l.tmp / ".sam3_subsets").string());
        // Sent as true even though this run has a single pass.
        EXPECT_EQ(start["another_pass_follows"], true);
        // The key is the path with its links resolved, so the expected value is resolved too; the
        // temporary folder itself may be reached through a link.
        EXPECT_EQ(start["frames_key"], fs::canonical(l.tmp / "frames").string());
        EXPECT_EQ(start["shared_memory"], true);
        EXPECT_EQ(start["frame_margin"], true);

        const Json p = l.last("propagate");
        EXPECT_EQ(p["session_id"], "fake-session");
        EXPECT_EQ(p["output_dir"], call.st._inflight_dir.string());
        // There is no flag for both ways: a bidirectional pass is sent with both of these false.
        EXPECT_EQ(p["forward_only"], c.direction == "forward");
        EXPECT_EQ(p["backward_only"], c.direction == "backward");
        EXPECT_EQ(p["start_frame"], 0);
        EXPECT_EQ(p["end_frame"], 9);
        // The three frame values of the request are 0-based indexes; 1001 appears in none of them.
        EXPECT_EQ(p["start_frame_index"], 0);
        EXPECT_EQ(p["keep_cond_frames"], Json::array());
        EXPECT_EQ(p["run_id"], "0123456789abcdef");
        EXPECT_EQ(p["vram_guard_enabled"], true);
        // Without a floor the key is absent, not null. With one it stays a floating-point number,
        // so 2.0 must not turn into the integer 2.
        EXPECT_EQ(p.contains("vram_guard_min_free_gb"), c.min_free.has_value());
        if (c.min_free) {
            EXPECT_TRUE(p["vram_guard_min_free_gb"].is_number_float());
        }

        EXPECT_EQ(call.st.run_walked.size(), 10u);
        // get() may find nothing; the empty set then makes this a failed comparison instead of a
        // null dereference.
        EXPECT_EQ(l.session._track_lost_frames.get(1) ? *l.session._track_lost_frames.get(1) : IdSet{}, IdSet{1008})
            << "lost frames are kept as disk numbers";
        EXPECT_EQ(call.st.fresh_layer_ids, IdSet{1});
        EXPECT_EQ(l.bar->message(), "Pass 1/1 complete");
    }
}

}  // namespace track_passes_test
