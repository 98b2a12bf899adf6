// The hand-over of the card to the matting host and to the generation engines, and the
// unload of every engine.
#include "backend/base/core/errors.h"
#include "backend/weightbook/vram_arbiter.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace handover_test {

using tsy::clients::ParkState;
namespace arbiter = tsy::vram_arbiter;

class Handover : public Residency {
protected:
    // Holds the GPU lock on another thread, as a running track does.
    struct BusyCard {
        // The lock is taken on a worker because it belongs to a thread: if the test's own thread
        // held it, a release would go ahead without waiting. The get() makes sure that the lock is
        // held before the constructor returns.
        explicit BusyCard(WeightbookMixin& w) : w_(w) {
            worker_.run([this] { w_._gpu_lock.lock(); }).get();
        }
        // Unlocks on the thread that locked. The destructor's body runs before the members are
        // destroyed, so the worker is still there to do it.
        ~BusyCard() {
            worker_.run([this] { w_._gpu_lock.unlock(); }).get();
        }
        WeightbookMixin& w_;
        Worker worker_;
    };
};

TEST_F(Handover, TheTrackerParksIsKeptWarmOrIsEndedForTheMattingHost) {
    struct Case {
        const char* name;
        std::optional<ParkState> park;  // none: the client cannot park
        double card_gb;
        // `kept` tells whether the client reference stays, `freed` what the release returns. They
        // are independent: an empty tracker is kept and frees nothing, so the answer is false.
        bool kept;
        bool freed;
        std::vector<std::string> ops;
        const char* line;
    };
    // Parking is tried first. If the client cannot park or does not, it is unloaded, and its
    // reference is dropped on either card size. A 16 GB card also loses the child process, while
    // 24 GB leaves room to keep the child warm.
    const Case cases[] = {
        {"parked", ParkState::PARKED, 16, true, true, {"sam3.park"},
         "SAM3 parked in host RAM for the matting host; card released"},
        {"empty", ParkState::EMPTY, 16, true, false, {"sam3.park"},
         "SAM3 holds nothing for the matting host; child kept warm"},
        {"not parked, small card", ParkState::NOT_PARKED, 16, false, true,
         {"sam3.park", "sam3.unload", "sam3.shutdown"}, "SAM3 shut down for the matting host"},
        {"no park, small card", std::nullopt, 16, false, true, {"sam3.unload", "sam3.shutdown"},
         "SAM3 shut down for the matting host"},
        {"no park, large card", std::nullopt, 24, false, true, {"sam3.unload"},
         "SAM3 unloaded for the matting host; child kept warm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w = make_residency();
        set_card_gb(c.card_gb, c.card_gb);
        auto t = resident_tracker();
        if (c.park) {
            // The fake does not offer park by itself; without this entry the call is not tried at
            // all.
            t->offers.insert("park");
            t->park_answer = *c.park;
        }
        fakes.log->clear();
        EXPECT_EQ(w->release_vram_for_matting_host(), c.freed);
        EXPECT_EQ(w->_sam3_tracker.get() != nullptr, c.kept);
        EXPECT_EQ(ops(), c.ops);
        EXPECT_TRUE(logged(c.line));
        // A parked tracker is kept but no longer active, so the next get treats it as a switch.
        EXPECT_EQ(w->_active_model.load(), Model::NONE);
        EXPECT_FALSE(w->_gpu_lock.owner().has_value());
    }
}

TEST_F(Handover, WithNothingToReleaseOnlyTheGenerationSideIsAsked) {
    std::vector<std::string> asked;
    auto generation = arbiter::register_generation_release([&](const std::string& reason) {
        // Returning true is what makes the whole release report success here, since nothing of
        // this object is released.
        asked.push_back(reason);
        return true;
    });
    BusyCard busy(*w);  // would stall the release if it took the lock
    // Makes a wrong attempt to take the lock show up as a stall of up to 30 seconds, followed by
    // the busy line in the log.
    w->timings.gpu_lock_wait_s = 30.0;

    EXPECT_TRUE(w->release_vram_for_matting_host());
    resident_tracker();
    // The second argument keeps the tracker, so although it is resident there is again nothing to
    // release and no reason to take the lock.
    EXPECT_TRUE(w->release_vram_for_matting_host("trimap brush", true));
    EXPECT_EQ(asked, (std::vector<std::string>{"the matting host", "trimap brush"}));
    EXPECT_NE(w->_sam3_tracker.get(), nullptr);
    EXPECT_EQ(w->_active_model.load(), Model::SAM3);
    EXPECT_FALSE(logged("GPU lock busy"));
}

TEST_F(Handover, ABusyCardIsLeftAlone) {
    auto t = resident_tracker();
    {
        // The lock stays with the worker for this whole block, so each of the three calls has to
        // give up.
        BusyCard busy(*w);
        fakes.log->clear();
        EXPECT_FALSE(w->release_vram_for_matting_host());
        EXPECT_TRUE(logged("VRAM release for the matting host skipped: GPU lock busy"));
        EXPECT_FALSE(w->release_vram_for_generation("ltx"));
        EXPECT_TRUE(logged("Matting VRAM release for ltx skipped: GPU lock busy"));
        // Unloading everything while a track holds the card would end its tracker.
        EXPECT_FALSE(w->unload_engines());
        EXPECT_TRUE(logged("unload_engines skipped: GPU lock busy"));
        // Giving up must come before any call to a client, because the tracker is in use by
        // whoever holds the lock.
        EXPECT_TRUE(ops().empty());
        EXPECT_EQ(w->_sam3_tracker.get(), t);
        EXPECT_EQ(w->_active_model.load(), Model::SAM3);
    }
    // The same call works once the block has given the lock back, so the refusal left nothing
    // behind.
    EXPECT_TRUE(w->unload_engines());
    EXPECT_TRUE(fakes.log->has("sam3.shutdown"));
}

TEST_F(Handover, BothClientsAreReleasedTrackerFirstAndAFailingShutdownStillFrees) {
    set_card_gb(16, 16);
    auto t = resident_tracker();
    auto v = std::make_shared<FakeVoidWrapper>(fakes.log);
    w->_void_wrapper.set(v);
    // Only the shutdown fails. The tracker was unloaded before it, so the release still reports
    // success and goes on to the wrapper.
    t->failures["shutdown"] = "already gone";
    fakes.log->clear();
    EXPECT_TRUE(w->release_vram_for_matting_host());
    EXPECT_EQ(ops(), (std::vector<std::string>{"sam3.unload", "sam3.shutdown", "void.unload", "void.shutdown"}));
    EXPECT_TRUE(logged("SAM3 shutdown for the matting host failed\\x0aServerError: already gone"));
    EXPECT_TRUE(logged("VOID shut down for the matting host"));
    EXPECT_EQ(w->_void_wrapper.get(), nullptr);
}

TEST_F(Handover, TheMattingHostReleaseResetsOnlyTheFamiliesItReleases) {
    struct Case {
        Model before;
        bool keep_segmenter;
        Model after;
    };
    // INFERENCE survives because this release does not touch the generation pool. In the second
    // case the tracker stays resident and the state still falls to NONE, since the wrapper was
    // released; the next tracker get then switches again without building.
    for (const Case& c : {Case{Model::INFERENCE, false, Model::INFERENCE}, Case{Model::SAM3, true, Model::NONE},
                          Case{Model::VOID, false, Model::NONE}}) {
        w = make_residency();
        resident_tracker();
        w->_void_wrapper.set(std::make_shared<FakeVoidWrapper>(fakes.log));
        w->_active_model = c.before;
        w->release_vram_for_matting_host("", c.keep_segmenter);
        EXPECT_EQ(w->_active_model.load(), c.after);
        EXPECT_EQ(w->_sam3_tracker.get() != nullptr, c.keep_segmenter);
    }
}

TEST_F(Handover, TheGenerationReleaseUnloadsEverythingUnlessAJobRuns) {
    // Nothing resident (a matting client alone does not count): false, not a line.
    matting_client();
    logs.clear();
    EXPECT_FALSE(w->release_vram_for_generation());
    EXPECT_TRUE(logs.messages("backend.weightbook").empty());

    // A running job keeps the card.
    ScopedSettingsHome settings("wb-test");
    resident_tracker();
    auto queue = w->workline();
    auto job = tsy::workline::GPUJob::make(tsy::workline::JobType::SAM3_TRACK, "shot010");
    ASSERT_TRUE(queue->submit(job));
    queue->unhold(job->id);
    ASSERT_TRUE(queue->start_job(job));
    // The tracker is resident and the lock is free, so the running job is the only reason to
    // refuse.
    EXPECT_FALSE(w->release_vram_for_generation());
    EXPECT_TRUE(logged("Matting VRAM release for generation skipped: job " + job->id + " is running"));
    EXPECT_NE(w->_sam3_tracker.get(), nullptr);

    queue->complete_job(job);
    fakes.log->clear();
    // With the job complete the same request goes through and ends the matting client too.
    EXPECT_TRUE(w->release_vram_for_generation("flux2"));
    EXPECT_TRUE(logged("Releasing matting VRAM for flux2"));
    EXPECT_TRUE(fakes.log->has("sam3.shutdown"));
    EXPECT_TRUE(fakes.log->has("matting.shutdown"));
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    EXPECT_EQ(w->_matting_service.get(), nullptr);
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
}

TEST_F(Handover, AJobThatStartsWhileTheReleaseWaitsForTheLockKeepsTheCard) {
    ScopedSettingsHome settings("wb-test");
    resident_tracker();
    auto queue = w->workline();
    // Long enough for the job to start while the release is still waiting; a release that gave up
    // early would log the busy line instead.
    w->timings.gpu_lock_wait_s = 30.0;
    // Declared outside the block, because the result arrives only after the block's end has freed
    // the lock.
    std::future<bool> released;
    Worker generation;
    auto job = tsy::workline::GPUJob::make(tsy::workline::JobType::MEMATTE_ALPHA, "shot010");
    {
        BusyCard busy(*w);
        released = generation.run([&] { return w->release_vram_for_generation(); });
        // A waiter on the lock means that the release has passed its first look at the queue,
        // which was empty. The job started below can then be noticed only by a second look, after
        // the lock has been taken.
        ASSERT_TRUE(eventually([&] { return w->_gpu_lock.waiters() == 1; }));
        ASSERT_TRUE(queue->submit(job));
        queue->unhold(job->id);
        ASSERT_TRUE(queue->start_job(job));
    }
    EXPECT_FALSE(released.get());
    // The ending "started mid-acquire" belongs to that second look; the first one says "is
    // running".
    EXPECT_TRUE(logged("Matting VRAM release for generation skipped: job " + job->id + " started mid-acquire"));
    // Refusing after the lock was won must still give it back, or later loads would be blocked.
    EXPECT_FALSE(w->_gpu_lock.owner().has_value());
    EXPECT_NE(w->_sam3_tracker.get(), nullptr);
}

TEST_F(Handover, EachResidencyRegistersItsOwnGenerationReleaseOnce) {
    // Counted relative to the start, because the fixture's own `w` is registered already.
    const std::size_t before = arbiter::matting_release_count();
    {
        auto other = make_residency();
        EXPECT_EQ(arbiter::matting_release_count(), before + 1);
        // Set by hand, because resident_tracker() fills `w` and not this second object.
        other->_sam3_tracker.set(std::make_shared<FakeSAM3Tracker>(fakes.log));
        other->_active_model = Model::SAM3;
        fakes.log->clear();
        // One object with something to release is enough for true, even though `w` has nothing
        // resident.
        EXPECT_TRUE(arbiter::release_matting_for_generation("zimage"));
        EXPECT_EQ(other->_sam3_tracker.get(), nullptr);
        EXPECT_TRUE(logged("Releasing matting VRAM for zimage"));
    }
    // The registration must end with its object; otherwise the next request would call into a
    // destroyed one.
    EXPECT_EQ(arbiter::matting_release_count(), before);
    EXPECT_FALSE(arbiter::release_matting_for_generation("zimage"));  // nothing resident in `w`
}

TEST_F(Handover, UnloadEnginesOffloadsThePoolThenEndsEveryClient) {
    // Without a card the closing log line speaks of no CUDA context; with the fixture's own probe
    // it reports the returned cache, as in the next test.
    tsy::device_probe::ScopedProbe cpu(std::make_shared<tsy::device_probe::CpuProbe>());
    EXPECT_TRUE(w->unload_engines());  // nothing was ever made
    EXPECT_TRUE(ops().empty());
    EXPECT_TRUE(logged("All engines unloaded (no CUDA context in this process)"));

    w->_engine_pool.set({std::make_shared<FakeEngine>("E1", fakes.log), std::make_shared<FakeEngine>("E2", fakes.log),
                         std::make_shared<FakeEngine>("E3", fakes.log)});
    resident_tracker();
    auto v = std::make_shared<FakeVoidWrapper>(fakes.log);
    v->failures["shutdown"] = "wrapper hung";
    w->_void_wrapper.set(v);
    matting_client()->failures["shutdown"] = "host hung";
    fakes.log->clear();
    logs.clear();

    EXPECT_TRUE(w->unload_engines());
    // The pool and both clients give up their memory before the first process is ended. The failed
    // shutdowns of the wrapper and the matting host neither stop the later steps nor change the
    // result.
    EXPECT_EQ(ops(), (std::vector<std::string>{"E1.unload", "E2.unload", "E3.unload", "sam3.unload", "void.unload",
                                               "void.shutdown", "sam3.shutdown", "matting.shutdown"}));
    EXPECT_TRUE(logged("VoidWrapper.shutdown() raised during unload\\x0aServerError: wrapper hung"));
    EXPECT_TRUE(logged("MattingService.shutdown() raised during unload"));
    // The success line must be missing, because the host's shutdown has failed.
    EXPECT_FALSE(logged("unload_engines: matting host shut down"));
    EXPECT_TRUE(w->_engine_pool.get().empty());
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    EXPECT_EQ(w->_void_wrapper.get(), nullptr);
    // The reference is dropped in spite of the failure, so the next get makes a new client.
    EXPECT_EQ(w->_matting_service.get(), nullptr);
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
}

TEST_F(Handover, UnloadEnginesUnderTheCallersOwnLockDoesNotWait) {
    resident_tracker();
    matting_client();
    // The calling thread owns the lock already. The unload must recognise this and go on, where a
    // lock held by another thread would make it give up.
    w->_gpu_lock.lock();
    EXPECT_TRUE(w->unload_engines());
    // The unload may undo only its own locking; the caller's hold has to last until the caller
    // unlocks.
    EXPECT_TRUE(w->_gpu_lock.held_by_current_thread());
    w->_gpu_lock.unlock();
    EXPECT_TRUE(logged("unload_engines: matting host shut down"));
    EXPECT_TRUE(logged("All engines unloaded (CUDA cache returned)"));
}

}  // namespace handover_test
}  // namespace wb_test
