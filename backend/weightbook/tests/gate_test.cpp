// Inference sessions, their cancel checks, the drain that a model switch runs, the
// method guard of the pipelines and the job queue made on first use.
#include <atomic>
#include <set>

#include "backend/base/core/errors.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace gate_test {

using tsy::weightbook::pins_resident_model;

// Adds nothing to Residency; the name only groups these tests. `w`, the object they act on, comes
// from the base.
class Gate : public Residency {};

TEST_F(Gate, SessionsNestAndEachExitRestoresTheOuterCancelCheck) {
    std::vector<std::string> ran;
    // The inner lambda copies `name`, because the parameter is gone once `check` returns, but it
    // refers to `ran`, which must therefore outlive the sessions that hold the checks.
    auto check = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    const auto me = std::this_thread::get_id();

    EXPECT_EQ(w->inference_depth(me), 0);
    w->_raise_if_job_cancelled();  // no session, no check: nothing runs
    {
        auto outer = w->inference_session(check("outer"));
        EXPECT_EQ(w->inference_depth(me), 1);
        w->_raise_if_job_cancelled();
        {
            auto inner = w->inference_session(check("inner"));
            EXPECT_EQ(w->inference_depth(me), 2);
            w->_raise_if_job_cancelled();
        }
        EXPECT_EQ(w->inference_depth(me), 1);
        w->_raise_if_job_cancelled();
        {
            auto plain = w->inference_session();  // no check of its own: the outer one stays
            w->_raise_if_job_cancelled();
        }
    }
    EXPECT_EQ(w->inference_depth(me), 0);
    // A thread whose depth falls back to zero must stop counting as an owner, not stay listed with
    // depth 0.
    EXPECT_EQ(w->inference_owner_count(), 0u);
    w->_raise_if_job_cancelled();
    // Six calls leave four entries. The first and the last call run outside any session and add
    // nothing; the others add outer, inner, outer after the inner exit, and outer again inside the
    // session that has no check.
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner", "outer", "outer"}));
}

TEST_F(Gate, AFailingBlockLeavesDepthAndCheckAsTheyWere) {
    int outer_calls = 0;
    auto outer = w->inference_session([&] { ++outer_calls; });
    try {
        // Opening a session must not run its check. If it did, this JobCancelledError would pass
        // the ValueError handler below and fail the test.
        auto inner = w->inference_session([] { throw tsy::JobCancelledError("inner"); });
        EXPECT_EQ(w->inference_depth(), 2);
        throw tsy::ValueError("the block failed");
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "the block failed");
    }
    EXPECT_EQ(w->inference_depth(), 1);
    // A leftover inner check would throw here instead of counting, so this one call shows both
    // that the inner check is gone and that the outer one is back.
    w->_raise_if_job_cancelled();
    EXPECT_EQ(outer_calls, 1);
}

TEST_F(Gate, EndWithoutASessionChangesNothing) {
    SessionHolder other(*w);
    // The calling thread has no session while another one has. The call must neither take this
    // thread's depth below zero nor lower the other thread's.
    w->_end_inference();
    EXPECT_EQ(w->inference_depth(), 0);
    EXPECT_EQ(w->inference_depth(other.id()), 1);
}

TEST_F(Gate, DrainAnswersAtOnceWhenNoOtherThreadIsInside) {
    struct Case {
        double timeout;
        bool own_session;
    };
    // The caller's own session must not count, or a thread would wait for itself. The last case
    // makes that visible: with 300 seconds allowed, such a wait would stall the test for five
    // minutes. Zero and negative times must also succeed, because there is nobody to wait for.
    for (const Case& c : {Case{0.0, false}, Case{-1.0, false}, Case{0.0, true}, Case{300.0, true}}) {
        std::optional<InferenceSession> own;
        if (c.own_session) own.emplace(*w);
        EXPECT_TRUE(w->_drain_other_inference(c.timeout)) << c.timeout << " " << c.own_session;
        EXPECT_EQ(w->switch_waiters(), 0);
    }
}

TEST_F(Gate, DrainWithoutTimeLeftRefusesWhileAnotherThreadIsInside) {
    SessionHolder other(*w);
    // A negative time counts as no time left, just like zero.
    for (double timeout : {0.0, -5.0}) {
        EXPECT_FALSE(w->_drain_other_inference(timeout)) << timeout;
        // A refusal must take its waiter entry back, since a leftover one would keep new threads
        // out of inference.
        EXPECT_EQ(w->switch_waiters(), 0);
    }
}

TEST_F(Gate, DrainIsWokenBySessionEndsAndWaitsForTheLastOne) {
    SessionHolder other(*w, 2);
    Worker drainer;
    auto drained = drainer.run([&] { return w->_drain_other_inference(60.0); });
    // Nothing may be closed before the drainer is registered as waiting; otherwise the sessions
    // could end first and the drain would never have to wait.
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));

    other.close_one();  // depth 2 -> 1: woken, still counted, waits again
    settle();
    // A wait of zero seconds only polls the future; `timeout` means that the drain has not
    // returned.
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    other.close_one();
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(w->switch_waiters(), 0);
}

TEST_F(Gate, ThreadsWithoutASessionWaitForTheDrainAndThoseInsideDoNot) {
    SessionHolder inside(*w);
    Worker drainer;
    // The 60 seconds are only an upper bound; the drain returns when the last session of the other
    // thread ends.
    auto drained = drainer.run([&] { return w->_drain_other_inference(60.0); });
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));

    // A thread already inside enters again at once, even during the drain.
    inside.open();
    EXPECT_EQ(w->inference_depth(inside.id()), 2);

    std::atomic<bool> entered{false};
    // Starts at -1 so that a newcomer that never got in cannot be mistaken for one that saw no
    // waiters.
    std::atomic<int> waiters_seen{-1};
    Worker newcomer;
    auto opened = newcomer.run([&] {
        InferenceSession s(*w);
        // Read while the newcomer holds its session: 0 shows that it got in after the drain had
        // left, not beside it.
        waiters_seen = w->switch_waiters();
        entered = true;
    });
    settle();
    EXPECT_FALSE(entered.load());

    // Ends both sessions of the inside thread, the first one and the one opened during the drain.
    inside.close_all();
    EXPECT_TRUE(drained.get());
    opened.get();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(waiters_seen.load(), 0);
}

TEST_F(Gate, ADrainThatTimesOutReopensTheGate) {
    SessionHolder stuck(*w);
    Worker drainer;
    std::atomic<bool> entered{false};
    // The session in `stuck` lasts until the end of the test, so only the time-out can end this
    // drain and let the newcomer in.
    auto drained = drainer.run([&] { return w->_drain_other_inference(0.3); });
    ASSERT_TRUE(eventually([&] { return w->switch_waiters() == 1; }));
    Worker newcomer;
    auto opened = newcomer.run([&] {
        InferenceSession s(*w);
        entered = true;
    });
    EXPECT_FALSE(drained.get());
    opened.get();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(w->switch_waiters(), 0);
}

TEST_F(Gate, TwoDrainingThreadsWithSessionsWaitForEachOther) {
    Worker a, b;
    // The vectors keep the sessions open between two tasks of a worker. Each session is opened and
    // ended on its own worker, because depth is counted per thread.
    std::vector<std::unique_ptr<InferenceSession>> sa, sb;
    a.run([&] { sa.push_back(std::make_unique<InferenceSession>(*w)); }).get();
    b.run([&] { sb.push_back(std::make_unique<InferenceSession>(*w)); }).get();
    // Each thread waits for the session of the other, and neither can end its own while it waits.
    // Only the time limit breaks the tie, so both drains must give false.
    auto ra = a.run([&] { return w->_drain_other_inference(0.3); });
    auto rb = b.run([&] { return w->_drain_other_inference(0.3); });
    EXPECT_FALSE(ra.get());
    EXPECT_FALSE(rb.get());
    EXPECT_EQ(w->switch_waiters(), 0);
    a.run([&] { sa.clear(); }).get();
    b.run([&] { sb.clear(); }).get();
}

// A pipeline mixin as the service composes it.
struct Pipeline : virtual public WeightbookMixin {
    // Puts the depth into the result so that the guard can be seen from outside: preview(4) gives
    // 4 * 10 + 1 = 41 without an outer session and 42 inside one.
    int preview(int x) {
        pins_resident_model pinned(*this);
        _raise_if_job_cancelled();
        return x * 10 + inference_depth();
    }
    int failing() {
        // The guard is a local object, so the throw below still ends its session while the stack
        // unwinds.
        pins_resident_model pinned(*this);
        throw tsy::RuzevuzidError("preview failed");
    }
};

TEST_F(Gate, GuardedPipelineCallsRunInsideTheSessionOfTheirThread) {
    Pipeline p;
    EXPECT_EQ(p.preview(4), 41);
    EXPECT_EQ(p.inference_depth(), 0);

    int checks = 0;
    {
        auto job = p.inference_session([&] { ++checks; });
        EXPECT_EQ(p.preview(4), 42);  // deepens the job's session and keeps its check
        EXPECT_EQ(checks, 1);
        EXPECT_THROW(p.failing(), tsy::RuzevuzidError);
        // The call that threw had raised the depth to 2; it must be back at the job's own 1, with
        // the job's check still in place.
        EXPECT_EQ(p.inference_depth(), 1);
        p._raise_if_job_cancelled();
        EXPECT_EQ(checks, 2);
    }
    EXPECT_EQ(p.inference_depth(), 0);
}

TEST_F(Gate, TheJobQueueIsMadeOnceOnFirstUse) {
    EXPECT_EQ(w->_workline.get(), nullptr);
    std::vector<std::shared_ptr<tsy::workline::GPUWorkline>> seen(8);
    {
        std::vector<std::thread> threads;
        // Each thread writes only its own element of a vector that does not grow, so the results
        // need no lock.
        for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = w->workline(); });
        for (auto& t : threads) t.join();
    }
    std::set<tsy::workline::GPUWorkline*> distinct;
    for (const auto& q : seen) distinct.insert(q.get());
    // Two threads that both found the queue missing and each made one would leave two addresses
    // here.
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(w->workline().get(), *distinct.begin());
    EXPECT_EQ(w->_workline.get().get(), *distinct.begin());
}

TEST_F(Gate, ANewResidencyStartsEmpty) {
    EXPECT_EQ(w->_active_model.load(), Model::NONE);
    EXPECT_EQ(w->_device.get(), "cpu");
    EXPECT_FALSE(w->_device_probed.load());
    EXPECT_EQ(w->_sam3_tracker.get(), nullptr);
    EXPECT_EQ(w->_void_wrapper.get(), nullptr);
    EXPECT_EQ(w->_matting_service.get(), nullptr);
    EXPECT_EQ(w->switch_waiters(), 0);
    EXPECT_EQ(w->inference_owner_count(), 0u);
    // The numbers themselves are fixed here, so reordering the enumerators fails the test.
    EXPECT_EQ(static_cast<int>(Model::NONE), 0);
    EXPECT_EQ(static_cast<int>(Model::INFERENCE), 1);
    EXPECT_EQ(static_cast<int>(Model::SAM3), 6);
    EXPECT_EQ(static_cast<int>(Model::VOID), 7);

    // NONE needs no client behind it, so it holds even on an empty object; the other states need
    // their reference.
    EXPECT_TRUE(w->_active_model_has_resident_ref(Model::NONE));
    EXPECT_FALSE(w->_active_model_has_resident_ref(Model::INFERENCE));
    EXPECT_FALSE(w->_active_model_has_resident_ref(Model::SAM3));
    EXPECT_FALSE(w->_active_model_has_resident_ref(Model::VOID));
    // 3 is none of the values checked above; a state like that must count as having no reference.
    EXPECT_FALSE(w->_active_model_has_resident_ref(static_cast<Model>(3)));
    w->_engine_pool.set({std::make_shared<FakeEngine>("Engine")});
    EXPECT_TRUE(w->_active_model_has_resident_ref(Model::INFERENCE));
    resident_tracker();
    EXPECT_TRUE(w->_active_model_has_resident_ref(Model::SAM3));
}

}  // namespace gate_test
}  // namespace wb_test
