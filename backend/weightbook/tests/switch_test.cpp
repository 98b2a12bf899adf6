// The gated model switch: its announcements, its cancel points, the GPU lock around its
// drain, the tracker's end on small cards, the offload of one engine, and the
// serialisation of two switches at once.
#include "backend/base/core/errors.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace switch_test {

using tsy::weightbook::SwapOptions;

// Adds a way to start a table row from a chosen family, so the switch under test begins from a
// known record and reference without running a real load first.
class Switch : public Residency {
protected:
    // Expects a freshly made residency: the NONE case changes nothing, so it only means an empty
    // card when `w` was just replaced.
    void make_resident(Model m) {
        switch (m) {
            case Model::SAM3: resident_tracker(); break;
            case Model::VOID: resident_wrapper(); break;
            case Model::INFERENCE:
                // Two engines go into the pool so that an unload has to release both of them, not
                // just the first.
                w->_engine_pool.set({std::make_shared<FakeEngine>("EngineA", fakes.log),
                                     std::make_shared<FakeEngine>("EngineB", fakes.log)});
                w->_active_model = Model::INFERENCE;
                break;
            case Model::NONE: break;
        }
    }
};

TEST_F(Switch, EachPathAnnouncesWhatItDoes) {
    struct Case {
        const char* name;
        Model resident;
        // False clears only the tracker's reference, so it makes sense only in a row whose
        // resident family is SAM3.
        bool with_ref;  // the resident family's reference is held
        Model needed;
        bool block_fails;
        std::vector<std::string> signals;
        // When the block throws, the record still names the needed family: the last row ends at
        // SAM3 although nothing was loaded.
        Model after;
    };
    // Three status signals come with a switch that takes a family off the card; rows that start
    // from an empty card expect none. Only their number is compared, because the recorder drops
    // the text.
    const std::vector<std::string> room = {"status", "status", "status"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& mid, std::vector<std::string> b) {
        a.insert(a.end(), mid.begin(), mid.end());
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A record without a reference counts as an empty card. The second row therefore announces
    // "started:none,sam3" rather than "started:sam3,sam3", and has no status signals because there
    // is nothing to unload.
    const Case cases[] = {
        {"resident with its reference", Model::SAM3, true, Model::SAM3, false, {}, Model::SAM3},
        {"recorded without reference", Model::SAM3, false, Model::SAM3, false,
         {"started:none,sam3", "finished:sam3"}, Model::SAM3},
        {"nothing to nothing", Model::NONE, true, Model::NONE, false, {}, Model::NONE},
        {"off the card", Model::VOID, true, Model::NONE, false,
         join({"started:void,none"}, room, {"finished:none"}), Model::NONE},
        {"void to sam3", Model::VOID, true, Model::SAM3, false,
         join({"started:void,sam3"}, room, {"finished:sam3"}), Model::SAM3},
        {"inference to void", Model::INFERENCE, true, Model::VOID, false,
         join({"started:inference,void"}, room, {"finished:void"}), Model::VOID},
        {"empty card to sam3", Model::NONE, true, Model::SAM3, false, {"started:none,sam3", "finished:sam3"},
         Model::SAM3},
        {"the block fails", Model::NONE, true, Model::SAM3, true, {"started:none,sam3", "failed:sam3"},
         Model::SAM3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w = make_residency();
        make_resident(c.resident);
        // The record keeps saying SAM3 while the reference is gone, which is the mismatch that
        // must force a reload.
        if (!c.with_ref) w->_sam3_tracker.set(nullptr);
        // The signal list, call log and captured lines belong to the fixture, not to `w`, so a new
        // residency alone would leave the previous row's entries in them.
        clear_signals();
        fakes.log->clear();
        logs.clear();
        // The block never stores a client, so the rows also show that the switch sets the record
        // by itself, whatever the block did.
        auto block = [&] {
            if (c.block_fails) throw tsy::EngineError("load failed");
        };
        if (c.block_fails) {
            EXPECT_THROW(w->_swapping_to(c.needed, block), tsy::EngineError);
        } else {
            w->_swapping_to(c.needed, block);
        }
        EXPECT_EQ(signals(), c.signals);
        EXPECT_EQ(w->_active_model.load(), c.after);
        if (!c.with_ref) {
            EXPECT_TRUE(logged("Active model state sam3 had no resident reference; forcing reload"));
        }
    }
}

TEST_F(Switch, AnUnloadReleasesTheOldFamilyAndLogsItsCost) {
    make_resident(Model::INFERENCE);
    // The fake card reports the same allocation before and after the unload, since unloading a
    // fake engine does not change it. 5120 * 1048576 bytes is logged as 5120MB both times, hence
    // "freed 0MB".
    gpu->allocated_bytes = 5120ull * 1048576ull;
    // True means that a switch took place; asking for a family that is already resident returns
    // false.
    EXPECT_TRUE(w->_ensure_model(Model::VOID));
    EXPECT_EQ(ops(), (std::vector<std::string>{"EngineA.unload", "EngineB.unload"}));
    EXPECT_TRUE(w->_engine_pool.get().empty());
    EXPECT_TRUE(logged("Unloading inference model for void (VRAM before: 5120MB)"));
    EXPECT_TRUE(logged("_safe_offload took "));
    EXPECT_TRUE(logged("gc.collect took "));
    EXPECT_TRUE(logged("VRAM after unload: 5120MB (freed 0MB)"));
    // The cache is released once for the whole unload, not once for each of the two engines.
    EXPECT_EQ(gpu->cache_releases.load(), 1);
}

TEST_F(Switch, ACancelAtEachProbeStopsTheSwitchAndAnnouncesTheFailure) {
    struct Case {
        int fire_at;  // which cancel probe raises
        Model after;
        bool wrapper_kept;
        std::vector<std::string> signals;
    };
    // Probes 1 and 2 come before anything is released, so a cancel there leaves the wrapper and
    // its record in place. Probe 3 comes after the unload and before the block: the wrapper is
    // gone, so the record must read NONE, not VOID.
    const Case cases[] = {
        {1, Model::VOID, true, {"started:void,sam3", "failed:sam3"}},
        {2, Model::VOID, true, {"started:void,sam3", "failed:sam3"}},
        {3, Model::NONE, false, {"started:void,sam3", "status", "status", "status", "failed:sam3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fire_at);
        w = make_residency();
        resident_wrapper();
        clear_signals();
        CountingCancel cancel(c.fire_at);
        bool built = false;
        {
            // The switch receives no cancel check of its own; it finds the one given to the
            // session that the calling thread has open.
            auto session = w->inference_session(cancel.check());
            w->_gpu_lock.lock();
            EXPECT_THROW(w->_swapping_to(Model::SAM3, [&] { built = true; }), tsy::JobCancelledError);
            // The switch must hand the lock back even when it leaves by an exception, because the
            // caller still unlocks it on the next line.
            EXPECT_TRUE(w->_gpu_lock.held_by_current_thread());
            w->_gpu_lock.unlock();
        }
        EXPECT_FALSE(built);
        // The check goes on throwing after its first failure, so an equal count shows that no
        // further probe ran once the switch was cancelled.
        EXPECT_EQ(*cancel.calls, c.fire_at);
        EXPECT_EQ(w->_active_model.load(), c.after);
        EXPECT_EQ(w->_void_wrapper.get() != nullptr, c.wrapper_kept);
        EXPECT_EQ(signals(), c.signals);
    }
}

TEST_F(Switch, TheGpuLockIsFreeDuringTheDrainAndHeldAgainAfter) {
    resident_wrapper();
    // This session belongs to another thread, so the switch has to wait for it; a session of the
    // switching thread would not hold the drain up.
    SessionHolder reader(*w);
    Worker switcher;
    std::atomic<bool> held_in_block{false};
    auto done = switcher.run([&] {
        w->_gpu_lock.lock();
        w->_swapping_to(Model::SAM3, [&] { held_in_block = w->_gpu_lock.held_by_current_thread(); });
        const bool held_after = w->_gpu_lock.held_by_current_thread();
        w->_gpu_lock.unlock();
        return held_after;
    });
    // One waiter means that the switcher has reached its drain. Reading the lock's owner earlier
    // could catch it before it took the lock or while it still held it.
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));
    EXPECT_FALSE(w->_gpu_lock.owner().has_value());
    ASSERT_TRUE(w->_gpu_lock.try_lock());  // another thread can use the card meanwhile
    w->_gpu_lock.unlock();

    // Ends the only foreign session, which lets the drain finish well before the fixture's 30
    // second limit.
    reader.close_all();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(held_in_block.load());
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
}

TEST_F(Switch, ACallerWithoutTheGpuLockFindsItUntouched) {
    resident_wrapper();
    // A switch gives back only a lock that its caller held; taking it on the caller's behalf would
    // leave it owned after the return.
    EXPECT_TRUE(w->_ensure_model(Model::SAM3));
    EXPECT_FALSE(w->_gpu_lock.owner().has_value());
}

TEST_F(Switch, ADrainThatTimesOutWarnsAndOffloadsAnyway) {
    resident_wrapper();
    // Replaces the fixture's 30 seconds, since the holder keeps its session open past the switch
    // and the drain can end only by its timeout.
    w->timings.drain_timeout_s = 0.2;
    SessionHolder stuck(*w);
    w->_swapping_to(Model::SAM3, {});
    EXPECT_TRUE(logged("Timed out draining void inference sessions; offloading anyway"));
    EXPECT_TRUE(fakes.log->has("void.unload"));
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
}

TEST_F(Switch, TheCallersOwnSessionsNeverHoldItsSwitchUp) {
    resident_wrapper();
    auto own = w->inference_session();
    // Two nested sessions show that the drain leaves out the thread's whole depth. If it
    // discounted only one, the switch would wait for its own caller until the timeout.
    auto nested = w->inference_session();
    w->_swapping_to(Model::SAM3, {});
    EXPECT_FALSE(logged("Timed out draining"));
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
}

TEST_F(Switch, TheTrackerIsEndedOnSmallCardsAndOffloadedOnLargeOnes) {
    struct Case {
        double total_gb;
        bool probe_fails;
        bool shutdown;
    };
    // 20 GB is already on the offloading side of the limit, and an unreadable size is treated like
    // a small card. The failing row has to stay last, because the steps after the loop go on with
    // the residency it leaves in `w`.
    const Case cases[] = {{16.0, false, true}, {20.0, false, false}, {24.0, false, false}, {0.0, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total_gb);
        w = make_residency();
        set_card_gb(c.total_gb, c.total_gb);
        gpu->fail_mem_info = c.probe_fails;
        resident_tracker();
        fakes.log->clear();
        w->_swapping_to(Model::VOID, [&] { w->_void_wrapper.set(std::make_shared<FakeVoidWrapper>(fakes.log)); });
        EXPECT_EQ(fakes.log->has("sam3.shutdown"), c.shutdown);
        EXPECT_EQ(fakes.log->has("sam3.unload"), !c.shutdown);
        // The reference is dropped on both paths, so even an offloaded tracker is not kept for a
        // later switch.
        EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    }
    // The failed reading counts as unknown and is not taken again: a later switch on the
    // same object ends the tracker even though the card now reads 24 GB.
    gpu->fail_mem_info = false;
    set_card_gb(24.0, 24.0);
    resident_tracker();
    fakes.log->clear();
    w->_swapping_to(Model::VOID, {});
    EXPECT_TRUE(fakes.log->has("sam3.shutdown"));
    // There are two layers of optional: the outer one is set once a reading was tried, and the
    // inner one stays empty when that reading failed.
    ASSERT_TRUE(w->_gpu_total_gb_cache.get().has_value());
    EXPECT_FALSE(w->_gpu_total_gb_cache.get()->has_value());
}

TEST_F(Switch, AFailingTrackerShutdownIsLoggedAndTheSwitchGoesOn) {
    // A 16 GB card selects the shutdown path; on a large card the tracker would be unloaded and
    // the prepared failure never reached.
    set_card_gb(16.0, 16.0);
    auto t = resident_tracker();
    t->failures["shutdown"] = "server gone";
    w->_swapping_to(Model::VOID, {});
    // The line break between message and error appears in the captured line as the four characters
    // \x0a, so the doubled backslash in the literal is intended.
    EXPECT_TRUE(logged("SAM3 shutdown on model switch failed\\x0aServerError: server gone"));
    EXPECT_EQ(w->_active_model.load(), Model::VOID);
}

TEST_F(Switch, SafeOffloadUsesTheFirstReleaseOperationAndNeverRaises) {
    struct Case {
        std::set<std::string> offers;
        bool fails;
        std::vector<std::string> ops;
        const char* warning;
    };
    // The order of preference is unload, then to, then cpu, and just one of them is called. With
    // nothing on offer the engine is left alone and a warning is logged; a release that throws
    // becomes a warning too.
    const Case cases[] = {
        {{"unload", "to", "cpu"}, false, {"Engine.unload"}, nullptr},
        {{"to", "cpu"}, false, {"Engine.to"}, nullptr},
        {{"cpu"}, false, {"Engine.cpu"}, nullptr},
        {{}, false, {}, "Model Engine has no .to()/.cpu()/.unload() -- VRAM may leak"},
        {{"unload"}, true, {"Engine.unload"}, "Model offload failed for Engine: boom"},
    };
    for (const Case& c : cases) {
        fakes.log->clear();
        logs.clear();
        auto engine = std::make_shared<FakeEngine>("Engine", fakes.log, c.offers);
        if (c.fails) engine->failures["unload"] = "boom";
        EXPECT_NO_THROW(WeightbookMixin::_safe_offload(engine));
        EXPECT_EQ(ops(), c.ops);
        EXPECT_TRUE(logged("Offloading model: Engine"));
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning));
        }
    }
    logs.clear();
    // A null engine returns before the "Offloading model" line, so nothing at all is logged.
    WeightbookMixin::_safe_offload(nullptr);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Switch, ThePreFlightReadingIsKeptOnlyWhenOneIsAvailable) {
    // Total and free differ so that the test can tell which one is stored: 10.0 is kept, and 24.0
    // appears only in the log line.
    set_card_gb(24.0, 10.0);
    w->_swapping_to(Model::SAM3, {});
    EXPECT_EQ(w->_vram_free_before_load_gb.get(), std::optional<double>(10.0));
    EXPECT_TRUE(logged("Pre-flight VRAM before loading sam3: 10.0GB free / 24.0GB total (cuda device 0)"));

    // A switch off the card takes no reading; nor does a machine without a reading.
    w->_sam3_tracker.set(std::make_shared<FakeSAM3Tracker>(fakes.log));
    // The empty block left SAM3 recorded without a tracker, which a switch would treat as an empty
    // card. With the tracker set above, this is a real switch from SAM3 to NONE, and it also
    // clears the 10.0 stored before.
    w->_swapping_to(Model::NONE, {});
    EXPECT_EQ(w->_vram_free_before_load_gb.get(), std::nullopt);

    // Takes the place of the fixture's GPU probe until the end of the test.
    tsy::device_probe::ScopedProbe cpu(std::make_shared<tsy::device_probe::CpuProbe>());
    logs.clear();
    w->_swapping_to(Model::VOID, {});
    EXPECT_EQ(w->_vram_free_before_load_gb.get(), std::nullopt);
    EXPECT_FALSE(logged("Pre-flight VRAM"));
}

TEST_F(Switch, AFailingStatusCallbackNeitherStopsTheSwitchNorTheSignal) {
    resident_wrapper();
    int calls = 0;
    auto on_status = [&](const std::string& text) {
        ++calls;
        EXPECT_FALSE(text.empty());
        throw tsy::ValueError("bad callback");
    };
    EXPECT_TRUE(w->_ensure_model(Model::SAM3, on_status));
    // The callback is called again after it has thrown: once for each of the three status signals.
    EXPECT_EQ(calls, 3);
    // There is no "finished" here, because _ensure_model only makes room and records the family;
    // _swapping_to announces the end after its block.
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:void,sam3", "status", "status", "status"}));
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
}

// Two switches at once: the second waits for the first window, lets go of the GPU lock
// while it waits, and then finds the family that the first one made resident.
TEST_F(Switch, TwoSwitchesAtOnceRunOneAfterTheOther) {
    resident_wrapper();
    SessionHolder reader(*w);  // holds the first switch in its drain
    Worker first, second;

    auto a = first.run([&] {
        w->_gpu_lock.lock();
        auto t = w->_get_sam3_tracker();
        w->_gpu_lock.unlock();
        return t;
    });
    // The first switch must be in its drain before the second thread starts, otherwise either of
    // them could become the one that loads.
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));
    std::atomic<bool> b_locked{false};
    auto b = second.run([&] {
        w->_gpu_lock.lock();
        // Set only once the lock is taken, so that a free lock seen below means "let go again" and
        // not "not taken yet".
        b_locked = true;
        auto t = w->_get_sam3_tracker();
        const bool held = w->_gpu_lock.held_by_current_thread();
        w->_gpu_lock.unlock();
        return std::make_pair(t, held);
    });
    // The second switch took the free lock, then let go of it to wait for the first.
    ASSERT_TRUE(eventually([&] { return b_locked.load() && !w->_gpu_lock.owner().has_value(); }));
    reader.close_all();

    auto ta = a.get();
    auto [tb, held] = b.get();
    EXPECT_TRUE(held);
    // Both callers get the same client: the second one looks at the resident family again after
    // its wait instead of building another tracker.
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(fakes.log->count("make.sam3"), 1u);
    EXPECT_EQ(fakes.log->count("void.unload"), 1u);
    // One set of announcements for two requests, since the second found its family resident and
    // had nothing to announce.
    EXPECT_EQ(signals(), (std::vector<std::string>{"started:void,sam3", "status", "status", "status",
                                                   "finished:sam3"}));
}

// A thread inside a session asks again for the family on the card while another thread
// switches away: it must not wait for that switch, whose drain waits for its session.
TEST_F(Switch, AskingForTheResidentFamilyInsideASessionNeverWaitsForAnotherSwitch) {
    resident_tracker();
    Worker inside, switcher;
    // Opened on the `inside` thread, because a session counts for the thread that opens it.
    // Waiting for the result makes sure that it is open before the switch starts.
    auto session = inside.run([&] { return std::make_shared<tsy::weightbook::InferenceSession>(*w); }).get();
    auto switched = switcher.run([&] { w->_swapping_to(Model::VOID, {}); });
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));  // the drain waits for `inside`

    auto again = inside.run([&] {
        const bool loaded = w->_ensure_model(Model::SAM3);
        // Read while the session is still open, so the other thread's switch cannot have passed
        // its drain and released the tracker.
        const bool resident = w->_active_model.load() == Model::SAM3 && w->_sam3_tracker.get() != nullptr;
        session.reset();  // the session ends only after the second request returned
        return std::make_pair(loaded, resident);
    });
    auto [loaded, resident] = again.get();
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(resident) << "the tracker stayed while the session ran";
    switched.get();
    // Had the second request waited for the switch, each would have blocked the other until the
    // drain gave up, and this line would have been logged.
    EXPECT_FALSE(logged("Timed out draining"));
    EXPECT_EQ(w->_active_model.load(), Model::VOID);
}

TEST_F(Switch, HostLeavesOnlyWhenAsked) {
    auto m = matting_client();
    // Leaving the card is the default, as the second switch shows; a caller has to opt out for the
    // matting client to stay.
    w->_swapping_to(Model::SAM3, {}, SwapOptions{.host_leaves = false});
    EXPECT_FALSE(fakes.log->has("matting.leave_the_card"));
    w->_swapping_to(Model::VOID, {});
    EXPECT_TRUE(fakes.log->has("matting.leave_the_card"));
}

}  // namespace switch_test
}  // namespace wb_test
