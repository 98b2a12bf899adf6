// The engine-client getters: building once, the out-of-memory report of a load, the
// model overrides, the warm-up, and the matting and object-removal clients.
#include <signal.h>

#include <set>

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace getters_test {

using tsy::progress_texts::READY;
using tsy::progress_texts::shown;
using tsy::progress_texts::WAKING_TRACKER;
using tsy::weightbook::TrackerRequest;
namespace base = tsy::weightbook::detail;

// The tests read three records: the calls of the fake clients in `fakes.log`, the load signals
// through signals(), and the log lines through logged(). A test clears the ones it needs just
// before the step it looks at.
class Getters : public Residency {};

TEST_F(Getters, TheFirstTrackerGetBuildsItAndLaterGetsReuseIt) {
    std::vector<std::string> statuses;
    // The callback refers to `statuses`, so one request serves both gets and the list can be
    // cleared in between.
    TrackerRequest request{.on_status = [&](const std::string& s) { statuses.push_back(s); }};

    auto first = w->_get_sam3_tracker(request);
    ASSERT_NE(first, nullptr);
    // The first waking text comes on every get, as the reuse below shows with its single entry.
    // The second waking text and READY belong to a get that has to load.
    EXPECT_EQ(statuses, (std::vector<std::string>{shown(WAKING_TRACKER), shown(WAKING_TRACKER), shown(READY)}));
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,sam3", "finished:sam3"}));
    EXPECT_TRUE(logged("Loading SAM3 tracker..."));
    EXPECT_TRUE(logged("SAM3Tracker loaded in "));
    // The cast reaches the fake, which keeps the options that the factory was given.
    auto made = std::dynamic_pointer_cast<FakeSAM3Tracker>(first);
    EXPECT_EQ(made->options.root, base::BASE_DIR().string());
    EXPECT_EQ(made->options.device, "cuda");
    EXPECT_TRUE(made->options.offload_video_to_cpu);

    statuses.clear();
    clear_signals();
    logs.clear();
    auto second = w->_get_sam3_tracker(request);
    EXPECT_EQ(second, first);
    EXPECT_EQ(statuses, (std::vector<std::string>{shown(WAKING_TRACKER)}));
    // Signals mark a change of the active model. A get that finds the tracker active and resident
    // must not make the UI show a load.
    EXPECT_TRUE(signals().empty());
    EXPECT_TRUE(logs.messages("backend.weightbook").empty());
    EXPECT_EQ(fakes.log->count("make.sam3"), 1u);
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
}

TEST_F(Getters, OnlyAWholeTrackAsksTheMattingHostToLeave) {
    // The client must exist first, because a host that was never made is not asked to leave.
    matting_client();
    bool progress_called = false;
    // This get builds the tracker, yet without `for_track` the host may stay on the card beside
    // it.
    w->_get_sam3_tracker({.on_progress = [&](std::int64_t, std::int64_t) { progress_called = true; }});
    EXPECT_FALSE(fakes.log->has("matting.leave_the_card"));
    w->_get_sam3_tracker({.for_track = true});  // the tracker is resident already
    ASSERT_EQ(fakes.log->count("matting.leave_the_card"), 1u);
    // The tracker was resident, so nothing is made after the request and it is the last call on
    // record.
    EXPECT_EQ(fakes.log->calls().back().params, (Json{{"for_segmenter", true}, {"reason", "SAM3"}}));
    EXPECT_FALSE(progress_called);
}

TEST_F(Getters, TheTrackerGetsTheDeviceItRunsOn) {
    struct Case {
        bool cuda, mps;
        const char* device;
        bool offload;
    };
    for (const Case& c : {Case{true, false, "cuda", true}, Case{false, true, "mps", false},
                          Case{false, false, "cpu", false}}) {
        SCOPED_TRACE(c.device);
        gpu->cuda = c.cuda;
        gpu->mps = c.mps;
        // A new object is needed for each case, since the old one would hand back the tracker that
        // it built for the previous device.
        w = make_residency();
        auto t = std::dynamic_pointer_cast<FakeSAM3Tracker>(w->_get_sam3_tracker());
        EXPECT_EQ(t->options.device, c.device);
        // Video frames are kept in host memory only with CUDA; mps and cpu leave the option off.
        EXPECT_EQ(t->options.offload_video_to_cpu, c.offload);
    }
}

TEST_F(Getters, OverridesArePushedOnEveryGetAndTheirFailureIsOnlyLogged) {
    w->_get_sam3_tracker();
    EXPECT_FALSE(fakes.log->has("sam3.configure_model"));  // none pending
    // An empty object must count like an unset value and cause no call to the client.
    w->_sam3_model_overrides.set(Json::object());
    w->_get_sam3_tracker();
    EXPECT_FALSE(fakes.log->has("sam3.configure_model"));  // empty

    const Json overrides = {{"detail_level", 3}, {"memory_frames", 8}};
    w->_sam3_model_overrides.set(overrides);
    w->_get_sam3_tracker();
    w->_get_sam3_tracker();
    // Two gets make two pushes. The overrides are not used up by the first push, which the
    // unchanged field below confirms.
    EXPECT_EQ(fakes.log->count("sam3.configure_model"), 2u);
    EXPECT_EQ(fakes.log->calls().back().params, overrides);
    EXPECT_EQ(w->_sam3_model_overrides.get(), overrides);

    auto t = std::dynamic_pointer_cast<FakeSAM3Tracker>(w->_sam3_tracker.get());
    // An entry in `failures` makes the named call of the fake throw with this text. The get must
    // still return the tracker, because a refused setting is no reason to lose a loaded model.
    t->failures["configure_model"] = "unknown parameter";
    EXPECT_EQ(w->_get_sam3_tracker(), t);
    EXPECT_TRUE(logged("SAM3 model override apply failed: unknown parameter"));

    logs.clear();
    // `offers` names the optional calls that a client supports. Without configure_model the
    // overrides are skipped quietly, with neither a call nor a log line.
    t->offers.erase("configure_model");
    fakes.log->clear();
    EXPECT_EQ(w->_get_sam3_tracker(), t);
    EXPECT_FALSE(fakes.log->has("sam3.configure_model"));
    EXPECT_TRUE(logs.messages("backend.weightbook").empty());
}

TEST_F(Getters, ALoadThatRunsOutOfGpuMemorySaysHowMuchWasFree) {
    // The first number is the total and the second the free memory, which come back in the message
    // as 8.0GB and 1.5GB.
    set_card_gb(8.0, 1.5);
    fakes.tracker_hook = [](const auto&) {
        throw tsy::ServerError("CUDA out of memory. Tried to allocate 2.00 GiB");
    };
    // The pooled engine has no part in the failure; it is there to show that running out of memory
    // drops every heavy reference, not just the tracker's.
    w->_engine_pool.set({std::make_shared<FakeEngine>("Engine", fakes.log)});
    try {
        w->_get_sam3_tracker();
        ADD_FAILURE() << "the load did not fail";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_STREQ(e.what(),
                     "SAM3 ran out of GPU memory while loading (only 1.5GB free of 8.0GB total). Reduce model "
                     "settings (resolution / frame count) or close other GPU applications, then try again.");
        try {
            // Throws the attached cause if there is one. If nothing is attached it simply returns,
            // and the next line reports the missing cause.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "the load failure is not attached";
        } catch (const tsy::ServerError& cause) {
            EXPECT_STREQ(cause.what(), "CUDA out of memory. Tried to allocate 2.00 GiB");
        }
    }
    // Both readings are equal because the fake card's numbers do not change during the load.
    EXPECT_TRUE(logged("SAM3 load hit CUDA OOM (free before load=1.5GB, free now=1.5GB)"));
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    EXPECT_TRUE(w->_engine_pool.get().empty());
    // Running out of memory resets the state to NONE, unlike an ordinary load failure, which
    // leaves SAM3 set.
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,sam3", "failed:sam3"}));
}

TEST_F(Getters, TheOutOfMemoryReportWithoutAnyReading) {
    tsy::device_probe::ScopedProbe cpu(std::make_shared<tsy::device_probe::CpuProbe>());
    // The text names CUDA, so this counts as card memory although the probe in force reports no
    // card. The type is EngineError here and ServerError in the test above; both must be
    // recognised.
    fakes.tracker_hook = [](const auto&) { throw tsy::EngineError("CUDA error: out of memory"); };
    try {
        w->_get_sam3_tracker();
        ADD_FAILURE() << "the load did not fail";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_NE(std::string(e.what()).find("(only 0.0GB free of 0.0GB total)"), std::string::npos) << e.what();
    }
    // A missing reading is -1.0 in the log for the time before the load, while the message to the
    // user shows 0.0 and never a negative size.
    EXPECT_TRUE(logged("SAM3 load hit CUDA OOM (free before load=-1.0GB, free now=0.0GB)"));
}

// A server killed at the node's memory limit while loading, or short of memory on a
// machine without a card, ran out of the host's memory, whatever card the machine has.
TEST_F(Getters, ALoadThatRunsOutOfTheHostsMemorySaysSoAndNotTheCard) {
    // This text also contains "out of memory", so the kill at the memory limit has to be told
    // apart from a full card. The limit in the expected message, 700 MiB, is taken from here.
    const std::string killed =
        "SAM3 died while starting (exit=-9): out of memory: SAM3 was killed by the kernel at its memory limit of "
        "700 MiB (control group /job); give the job more memory (a larger memory request on the farm)";
    const std::string hint =
        "Close other programs, or give the job more memory (a larger memory request on the farm), then try again.";
    struct Case {
        const char* what;
        bool card;
        std::string text;
        std::string head;
    };
    // The first two cases differ only in the card, which must not change the message. The third
    // has no limit in its text, so the bracket with the limit is left out, and because the machine
    // has no card the shortage is put down to the host.
    const Case cases[] = {
        {"killed at the limit on a machine with a card", true, killed,
         "SAM3 ran out of the host's memory while loading (the memory limit of 700 MiB). " + hint},
        {"killed at the limit on a CPU machine", false, killed,
         "SAM3 ran out of the host's memory while loading (the memory limit of 700 MiB). " + hint},
        {"short of memory on a CPU machine", false, "cpu engine: std::bad_alloc: out of memory",
         "SAM3 ran out of the host's memory while loading. " + hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's probe reports a card; a CPU machine's probe stands in for it otherwise.
        std::optional<tsy::device_probe::ScopedProbe> cpu;
        if (!c.card) cpu.emplace(std::make_shared<tsy::device_probe::CpuProbe>());
        fakes.tracker_hook = [&](const auto&) -> void { throw tsy::ServerError(c.text); };
        // Refilled for each case, because the failure before has emptied the pool.
        w->_engine_pool.set({std::make_shared<FakeEngine>("Engine", fakes.log)});
        try {
            w->_get_sam3_tracker();
            ADD_FAILURE() << "the load did not fail";
        } catch (const tsy::RuzevuzidError& e) {
            // The original error text follows in brackets, so the advice does not hide the cause.
            EXPECT_EQ(std::string(e.what()), c.head + " (" + c.text + ")");
        }
        EXPECT_TRUE(logged("SAM3 load ran out of the host's memory: " + c.text));
        EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
        EXPECT_TRUE(w->_engine_pool.get().empty());
    }
}

TEST_F(Getters, TheOutOfMemoryCleanupCancelsTheTrackerOrItsInnerWrapper) {
    struct Case {
        bool tracker_cancels;
        bool has_inner;
        std::vector<std::string> cancelled;
    };
    // The inner wrapper is only the fallback. When the tracker can cancel by itself, the wrapper
    // is not cancelled as well, even if there is one. With neither, nothing is cancelled and the
    // references are dropped all the same.
    const Case cases[] = {
        {true, true, {"sam3.cancel"}},
        {false, true, {"inner.cancel"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        fakes.log->clear();
        auto t = resident_tracker();
        if (!c.tracker_cancels) t->offers.erase("cancel");
        if (c.has_inner) t->wrapper = std::make_shared<tsy::clients::testing::FakeCancellable>("inner", fakes.log);
        w->_drop_all_heavy_refs();
        std::vector<std::string> cancels;
        // Dropping the references may make other calls too; only the cancels matter here.
        for (const auto& op : ops())
            if (op.find(".cancel") != std::string::npos) cancels.push_back(op);
        EXPECT_EQ(cancels, c.cancelled);
        EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
        EXPECT_EQ(w->_active_model.load(), Model::NONE);
    }
}

TEST_F(Getters, AnOrdinaryLoadFailurePassesUnchangedAndTheNextGetRetries) {
    int attempts = 0;
    fakes.tracker_hook = [&](const auto&) {
        // Only the first attempt fails, so the second get can show the recovery.
        if (++attempts == 1) throw tsy::ServerError("segmentation server did not start");
    };
    // EXPECT_THROW checks the type alone. The inner handler checks the text first and then
    // rethrows the same exception for the macro.
    EXPECT_THROW(
        {
            try {
                w->_get_sam3_tracker();
            } catch (const tsy::ServerError& e) {
                EXPECT_STREQ(e.what(), "segmentation server did not start");
                throw;
            }
        },
        tsy::ServerError);
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    // The state already says SAM3 although no tracker exists. The next get must not trust the
    // state alone: it finds the reference missing, logs that and loads again.
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,sam3", "failed:sam3"}));

    EXPECT_NE(w->_get_sam3_tracker(), nullptr);
    EXPECT_TRUE(logged("Active model state sam3 had no resident reference; forcing reload"));
}

TEST_F(Getters, AStatusCallbackThatFailsEndsTheWindowAsFailed) {
    int calls = 0;
    TrackerRequest request{.on_status = [&](const std::string&) {
        // A first load sends three texts, waking twice and then READY, so the third call fails
        // when the tracker has already been built.
        if (++calls == 3) throw tsy::ValueError("ui gone");
    }};
    EXPECT_THROW(w->_get_sam3_tracker(request), tsy::ValueError);
    EXPECT_NE(w->_sam3_tracker.get(), nullptr);  // READY failed after the build
    // The window must still be closed, or the UI would wait for an end that never comes. It closes
    // as failed although the client is kept.
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,sam3", "failed:sam3"}));
}

// A new object says "cpu" until the device has been probed. The warm-up must therefore probe
// before it builds, or the tracker would be made for the wrong device and then reused by later
// gets.
TEST_F(Getters, AWarmUpBeforeAnyProbeBuildsTheTrackerForTheRealDevice) {
    fakes.setup_tracker = [](FakeSAM3Tracker& t) { t.answers["warmup"] = Json{{"server", "ready"}}; };
    const Json result = w->warmup_sam3_process(false);
    EXPECT_EQ(result, (Json{{"server", "ready"}}));
    EXPECT_TRUE(logged("SAM3 process warm-up done in "));
    auto t = std::dynamic_pointer_cast<FakeSAM3Tracker>(w->_sam3_tracker.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->options.device, "cuda");
    EXPECT_TRUE(t->options.offload_video_to_cpu);
    EXPECT_EQ(fakes.log->calls().back().params, (Json{{"preheat_weights", false}}));
    // Warming up only prepares the client. It does not make the tracker the active model, so there
    // is no load to signal.
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
    EXPECT_TRUE(signals().empty());

    // The next get switches to the tracker and reuses the warmed client.
    EXPECT_EQ(w->_get_sam3_tracker(), t);
    EXPECT_EQ(fakes.log->count("make.sam3"), 1u);
    // The switch is announced although nothing is built, because the active model does change from
    // none to sam3.
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,sam3", "finished:sam3"}));
}

TEST_F(Getters, AWarmUpNeverFails) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Tells whether a client remains afterwards. A failed warm-up call keeps the client that
        // was built; only a failed construction leaves none.
        bool client_cached;
    };
    const Case cases[] = {
        {"empty answer", [&] { fakes.setup_tracker = [](FakeSAM3Tracker& t) { t.answers["warmup"] = nullptr; }; },
         true},
        {"warm-up fails",
         [&] { fakes.setup_tracker = [](FakeSAM3Tracker& t) { t.failures["warmup"] = "no weights"; }; }, true},
        {"construction fails",
         [&] { fakes.tracker_hook = [](const auto&) { throw tsy::ServerError("cannot start"); }; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both hooks are reset before each case, so that a case runs only with its own
        // arrangement.
        fakes.setup_tracker = nullptr;
        fakes.tracker_hook = nullptr;
        c.arrange();
        // With the old object the client of the case before would be reused, and the new hook or
        // setup would never run.
        w = make_residency();
        // A null answer and both failures give the same empty object, so a caller need not handle
        // an exception or a null.
        EXPECT_EQ(w->warmup_sam3_process(), Json::object());
        EXPECT_EQ(w->_sam3_tracker.get() != nullptr, c.client_cached);
    }
    EXPECT_TRUE(logged("SAM3 process warm-up skipped: cannot start"));
}

TEST_F(Getters, AWarmUpAndAGetAtOnceBuildOneTracker) {
    std::promise<void> release;
    // Shared, because the hook could run on both threads. If the get wrongly started its own
    // build, that build would wait here too and show up in the count.
    auto gate = release.get_future().share();
    std::atomic<int> building{0};
    fakes.tracker_hook = [&](const auto&) {
        ++building;
        gate.wait();
    };
    Worker warm, get;
    auto a = warm.run([&] { return w->warmup_sam3_process(); });
    // Makes sure that the warm-up is already inside the build before the get starts; otherwise the
    // two might simply run one after the other.
    ASSERT_TRUE(eventually([&] { return building.load() == 1; }));
    auto b = get.run([&] { return w->_get_sam3_tracker(); });
    // Gives the get time to reach the unfinished build before the build is released.
    settle();
    release.set_value();
    a.get();
    auto t = b.get();
    EXPECT_EQ(fakes.log->count("make.sam3"), 1u);
    EXPECT_EQ(t, w->_sam3_tracker.get());
}

TEST_F(Getters, TheMattingClientIsMadeOnceWithItsClaimCallback) {
    std::vector<std::shared_ptr<tsy::clients::MattingService>> got(8);
    {
        std::vector<std::thread> threads;
        // Eight threads ask at once for a client that does not exist yet; each writes only its own
        // element.
        for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = w->_get_matting_service(); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(fakes.log->count("make.matting"), 1u);
    for (const auto& m : got) EXPECT_EQ(m, got[0]);
    auto claim = got[0]->on_before_claim.get();
    ASSERT_TRUE(claim);

    // The callback is this object's release for the matting host.
    auto t = resident_tracker();
    // 24 GB counts as a large card, so the tracker is unloaded and its child kept warm. With 16 GB
    // it would be shut down.
    set_card_gb(24.0, 24.0);
    // An empty reason appears in the log as "the matting host", and false means that the tracker
    // need not be kept.
    EXPECT_TRUE(claim("", false));
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    EXPECT_TRUE(logged("SAM3 unloaded for the matting host; child kept warm"));
    EXPECT_EQ(w->_active_model.load(), Model::NONE);

    // After an unload the next get makes a new client and wires it again.
    EXPECT_TRUE(w->unload_engines());
    auto again = w->_get_matting_service();
    // `got` still holds the first client, so its address cannot be used again and the comparison
    // is reliable.
    EXPECT_NE(again, got[0]);
    EXPECT_TRUE(static_cast<bool>(again->on_before_claim));
    // Getting the matting client does not change the active model, unlike the tracker and the
    // object-removal wrapper.
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
}

TEST_F(Getters, TheObjectRemovalWrapperTakesTheCardFromTheTracker) {
    // On a card of 16 GB the tracker is shut down and not just unloaded, which is why
    // "sam3.shutdown" is expected below.
    set_card_gb(16.0, 16.0);
    auto m = matting_client();
    resident_tracker();
    // The setup has made calls of its own; clearing them lets index 0 be the first call of the
    // get.
    fakes.log->clear();

    auto v = w->_get_void_wrapper();
    ASSERT_NE(v, nullptr);
    auto o = ops();
    // Stops the test when there are too few calls, since the lines below read fixed positions.
    ASSERT_GE(o.size(), 3u);
    EXPECT_EQ(o[0], "matting.leave_the_card");
    EXPECT_EQ(fakes.log->calls()[0].params, (Json{{"for_segmenter", false}, {"reason", "VOID"}}));
    // The order matters: the host leaves and the tracker ends before the wrapper is made, so that
    // the new model does not have to share the card with them.
    EXPECT_EQ(o[1], "sam3.shutdown");
    EXPECT_EQ(o[2], "make.void");
    EXPECT_EQ(fakes.log->calls()[2].params, (Json{{"root", base::BASE_DIR().string()}}));
    EXPECT_TRUE(logged("Starting VOID CogVideoX-Fun wrapper subprocess..."));
    EXPECT_TRUE(logged("VOID CogVideoX-Fun wrapper created in "));
    EXPECT_EQ(w->_active_model.load(), Model::VOID);
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:sam3,void", "status", "status", "status",
                                                   "finished:void"}));

    clear_signals();
    fakes.log->clear();
    EXPECT_EQ(w->_get_void_wrapper(), v);
    // The host is asked on every get, even when the wrapper is resident, because it may have taken
    // the card again since the last one.
    EXPECT_EQ(ops(), (std::vector<std::string>{"matting.leave_the_card"}));
    EXPECT_TRUE(signals().empty());
}

TEST_F(Getters, AWrapperThatFailsToStartIsRetriedByTheNextGet) {
    int attempts = 0;
    fakes.void_hook = [&](const auto&) {
        if (++attempts == 1) throw tsy::ServerError("object-removal server did not start");
    };
    EXPECT_THROW(w->_get_void_wrapper(), tsy::ServerError);
    EXPECT_EQ(w->_void_wrapper.get(), nullptr);
    // As with the tracker, a failed start leaves the state set without a client, and the next get
    // detects this and loads again.
    EXPECT_EQ(w->_active_model.load(), Model::VOID);
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:none,void", "failed:void"}));
    EXPECT_NE(w->_get_void_wrapper(), nullptr);
    EXPECT_TRUE(logged("Active model state void had no resident reference; forcing reload"));
}

// A residency that records the wait for ended engine children.
struct Waiting : WeightbookMixin {
    std::vector<std::string> waited;
    bool refuse = false;
    // Replaces the real wait. The family is recorded before the throw, so a refused wait can be
    // seen as well.
    void wait_for_ended_children(const std::string& family) override {
        waited.push_back(family);
        if (refuse) throw tsy::EngineError("a matting child still runs");
    }
};

TEST_F(Getters, TheMattingHostLeavesTheCardBeforeAWholeTrackOrObjectRemoval) {
    struct Case {
        Model needed;
        bool leaves;  // leave_the_card answers
        bool asked;
        bool waited;
    };
    // The wait follows only when the host says that it leaves; after a false answer there is no
    // ended child to wait for. INFERENCE and NONE do not ask the host at all, whatever it would
    // answer.
    const Case cases[] = {
        {Model::SAM3, true, true, true},  {Model::VOID, true, true, true},  {Model::SAM3, false, true, false},
        {Model::INFERENCE, true, false, false}, {Model::NONE, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::member_name(c.needed));
        Waiting r;
        // This object is not made by make_residency(), so the test has to give it the fake
        // factories itself.
        r.set_client_factories(fakes.factories());
        // Must be set before the client is made, because the setup is applied to a new client. It
        // refers to `c`, which lives as long as this round of the loop.
        fakes.setup_matting = [&](FakeMattingService& m) { m.leave_answer = c.leaves; };
        r._matting_host_leaves_the_card(c.needed);  // no client yet: nothing asked
        fakes.log->clear();
        r._get_matting_service();
        r._matting_host_leaves_the_card(c.needed);
        EXPECT_EQ(fakes.log->has("matting.leave_the_card"), c.asked);
        if (c.asked) {
            // True only for the tracker: object removal asks with false, so the host can tell the
            // two apart.
            EXPECT_EQ(fakes.log->calls().back().params["for_segmenter"], c.needed == Model::SAM3);
            EXPECT_EQ(fakes.log->calls().back().params["reason"], base::member_name(c.needed));
        }
        EXPECT_EQ(r.waited.size(), c.waited ? 1u : 0u);
    }
}

TEST_F(Getters, AHostThatCannotLeaveFailsTheSwitchBeforeAnythingIsAnnounced) {
    Waiting r;
    r.set_client_factories(fakes.factories());
    fakes.setup_matting = [](FakeMattingService& m) { m.leave_answer = true; };
    r._get_matting_service();
    // Set after the client has been made, so that only the wait during the switch is refused.
    r.refuse = true;
    bool saw_signal = false;
    // Connected directly because signals() belongs to the fixture, while this test uses its own
    // object.
    r.model_notifier.loading_started.connect([&](std::string, std::string) { saw_signal = true; });
    EXPECT_THROW(r._get_void_wrapper(), tsy::EngineError);
    EXPECT_FALSE(saw_signal);
    // The line break between the message and the error is expected as the text \x0a, which keeps
    // the whole entry on one log line.
    EXPECT_TRUE(logged("The matting host could not be put off the card for VOID\\x0aEngineError: a matting child still runs"));
    // The refusal comes before the state is changed, so there is nothing to undo and the next get
    // starts afresh.
    EXPECT_EQ(r._active_model.load(), Model::NONE);
}

// The real wait: an engine child that the host ended and that still runs keeps the
// tracker off the card; once it is gone, the tracker may go on.
TEST_F(Getters, AnEndedChildThatStillRunsRefusesTheSwitch) {
    fakes.setup_matting = [](FakeMattingService& m) { m.leave_answer = true; };
    w->_get_matting_service();
    // Kept short, because the first call below has to use up the whole wait before it refuses.
    w->timings.ended_wait_s = 0.2;
    tsy::subprocess::SpawnOptions o;
    // The process outlives both waits, and it ends by itself if the test stops early.
    o.argv = {"/bin/sleep", "30"};
    o.env = tsy::subprocess::current_environ();
    tsy::subprocess::Child child = tsy::subprocess::spawn(o);
    // Registers the child as ended although it still runs, which is the situation under test. The
    // description given here is the one that must appear in the log.
    tsy::proc_handles::detail::note_ended(child, "pid " + std::to_string(child.pid()) + " (matting_server)");

    EXPECT_THROW(w->_matting_host_leaves_the_card(Model::SAM3), tsy::EngineError);
    EXPECT_TRUE(logged("The matting host could not be put off the card for SAM3"));
    EXPECT_TRUE(logged("(matting_server)"));

    child.send_signal(SIGKILL);
    // Raised because a killed process takes a moment to go. The call returns as soon as it has
    // gone, so the ten seconds are not normally used up.
    w->timings.ended_wait_s = 10.0;
    EXPECT_NO_THROW(w->_matting_host_leaves_the_card(Model::SAM3));
    child.wait();
}

}  // namespace getters_test
}  // namespace wb_test
