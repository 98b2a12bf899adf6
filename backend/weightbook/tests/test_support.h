/*
 * Runs a real WeightbookMixin against fake clients and a fake probe, so that tests exercise the
 * actual switching code and read its effects from the call log, the signal list and the captured
 * log lines. Residency wires these together and can replace `w` with a new object in the middle of
 * a test, while the three records carry on and have to be cleared by the test. Worker supplies the
 * second thread that concurrent cases need, and SessionHolder uses one to keep sessions open that
 * do not belong to the test's own thread. CountingCancel makes a chosen cancel probe fail.
 */
#pragma once
// Shared fixture of the residency tests: a fake device probe that reports a GPU, engine
// clients that record every call, a record of the notifier's signals, captured log lines,
// and a worker thread that runs steps on a thread of its own (inference sessions belong
// to the thread that opened them).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/gpu/device_probe.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/weightbook/weightbook.h"

namespace wb_test {

using tsy::Json;
using tsy::clients::testing::CallLog;
using tsy::clients::testing::FakeClients;
using tsy::clients::testing::FakeEngine;
using tsy::clients::testing::FakeMattingService;
using tsy::clients::testing::FakeSAM3Tracker;
using tsy::clients::testing::FakeVoidWrapper;
using tsy::device_probe::FakeProbe;
using tsy::weightbook::InferenceSession;
using tsy::weightbook::WeightbookMixin;
using Model = tsy::weightbook::detail::ActiveModel;
using tsy::testing::ScopedEnv;
using tsy::testing::ScopedSettingsHome;
using tsy::testing::eventually;

// Runs steps one after another on its own thread.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    // Steps still queued are run before the thread ends, so a step that is blocked for good would
    // also block this destructor.
    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    // The thread's lambda holds `this`, so the object must stay where it was built.
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class F>
    auto run(F f) -> std::future<decltype(f())> {
        // std::function needs a copyable callable and a packaged_task can only be moved, hence the
        // shared pointer. An exception thrown by the step ends up in the future and is raised
        // again by get(), not on the worker thread.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto future = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            steps_.push_back([task] { (*task)(); });
        }
        cond_.notify_all();
        return future;
    }

    std::thread::id id() const { return thread_.get_id(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cond_.wait(lock, [&] { return stop_ || !steps_.empty(); });
                // Checks the queue and not `stop_`: with two steps queued at the time of the stop,
                // both run before the loop returns.
                if (steps_.empty()) return;
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            // Runs without the mutex, so other threads can queue more steps while this one is
            // blocked.
            step();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> steps_;
    bool stop_ = false;
    // Must stay the last member: the thread starts in the constructor and uses the mutex,
    // condition, queue and flag at once, so they have to be built before it.
    std::thread thread_;
};

// A worker that holds an inference session (of the given depth) until told to close it.
class SessionHolder {
public:
    // Each open waits for the worker, so all sessions are open when the constructor returns. The
    // residency must outlive the holder.
    SessionHolder(WeightbookMixin& w, int depth = 1) : w_(w) {
        for (int i = 0; i < depth; ++i) open();
    }
    ~SessionHolder() { close_all(); }
    void open() {
        worker_.run([this] { sessions_.push_back(std::make_unique<InferenceSession>(w_)); }).get();
    }
    // Closes the newest session; does nothing when none is open.
    void close_one() {
        worker_.run([this] {
            if (!sessions_.empty()) sessions_.pop_back();
        }).get();
    }
    void close_all() {
        // The sessions are destroyed on the worker because they belong to its thread. Clearing an
        // empty list is harmless, so the destructor may follow an explicit close_all().
        worker_.run([this] { sessions_.clear(); }).get();
    }
    std::thread::id id() const { return worker_.id(); }

private:
    WeightbookMixin& w_;
    std::vector<std::unique_ptr<InferenceSession>> sessions_;  // touched only by the worker
    Worker worker_;
};

// A short pause that lets another thread reach a wait; no test result depends on it.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// Raises JobCancelledError from its `fire_at`-th call on (1-based); 0 never fires.
struct CountingCancel {
    explicit CountingCancel(int fire_at_ = 0) : fire_at(fire_at_) {}
    int fire_at;
    // Shared with every check handed out, so a test can read the count after the switch has ended.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    tsy::weightbook::CancelCheck check() const {
        auto c = calls;
        int at = fire_at;
        return [c, at] {
            ++*c;
            // With fire_at 2, the first call returns and the second, third and later calls throw.
            if (at > 0 && *c >= at) throw tsy::JobCancelledError("cancelled at probe " + std::to_string(*c));
        };
    }
};

class Residency : public ::testing::Test {
protected:
    Residency() {
        tsy::logging::set_level(tsy::logging::Level::debug);
        tsy::logging::set_stderr_enabled(false);
        w = make_residency();
    }
    ~Residency() override {
        // Ends the residency while stderr output is still off and the fakes and records its
        // callbacks use still exist.
        w.reset();
        tsy::logging::set_stderr_enabled(true);
        tsy::logging::set_level(tsy::logging::Level::info);
    }

    std::unique_ptr<WeightbookMixin> make_residency() {
        auto r = std::make_unique<WeightbookMixin>();
        r->set_client_factories(fakes.factories());
        // Long enough that a drain waiting by mistake ends in a logged timeout instead of passing
        // unnoticed; tests of the timeout itself shorten it.
        r->timings.drain_timeout_s = 30.0;
        r->timings.gpu_lock_wait_s = 0.2;
        // Signals may be sent from a worker's thread, hence the lock. The callbacks hold the
        // fixture's `this`, so a residency must not outlive the fixture.
        auto record = [this](std::string text) {
            std::lock_guard<std::mutex> lock(events_mutex);
            events.push_back(std::move(text));
        };
        r->model_notifier.loading_started.connect(
            [record](std::string a, std::string b) { record("started:" + a + "," + b); });
        r->model_notifier.loading_finished.connect([record](std::string a) { record("finished:" + a); });
        r->model_notifier.loading_failed.connect([record](std::string a) { record("failed:" + a); });
        // Records only that a status came, which keeps the tests independent of its wording.
        r->model_notifier.status.connect([record](const std::string&) { record("status"); });
        return r;
    }

    std::vector<std::string> signals() {
        // Returns a copy made under the lock, so a comparison is not disturbed by signals that
        // arrive later.
        std::lock_guard<std::mutex> lock(events_mutex);
        return events;
    }
    void clear_signals() {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.clear();
    }

    // Puts a family on the card as if a switch had loaded it.
    std::shared_ptr<FakeSAM3Tracker> resident_tracker() {
        auto t = std::make_shared<FakeSAM3Tracker>(fakes.log);
        // Reference and record are set together, because a record without its reference is treated
        // as an empty card.
        w->_sam3_tracker.set(t);
        w->_active_model = Model::SAM3;
        return t;
    }
    std::shared_ptr<FakeVoidWrapper> resident_wrapper() {
        auto v = std::make_shared<FakeVoidWrapper>(fakes.log);
        w->_void_wrapper.set(v);
        w->_active_model = Model::VOID;
        return v;
    }
    std::shared_ptr<FakeMattingService> matting_client() {
        // Null if the client is not the fake one.
        return std::dynamic_pointer_cast<FakeMattingService>(w->_get_matting_service());
    }
    void set_card_gb(double total_gb, double free_gb) {
        gpu->total_bytes = static_cast<std::uint64_t>(total_gb * FakeProbe::GiB);
        gpu->free_bytes = static_cast<std::uint64_t>(free_gb * FakeProbe::GiB);
    }
    std::vector<std::string> ops() const { return fakes.log->ops(); }
    bool logged(const std::string& fragment) const { return logs.contains(fragment); }

    std::shared_ptr<FakeProbe> gpu = std::make_shared<FakeProbe>();
    // Initialised from `gpu`, so it has to be declared after it.
    tsy::device_probe::ScopedProbe scoped_probe{gpu};
    FakeClients fakes;
    tsy::logging::LogCapture logs;
    std::mutex events_mutex;
    std::vector<std::string> events;
    // Declared last and so destroyed first, before the records and fakes that its callbacks and
    // clients refer to.
    std::unique_ptr<WeightbookMixin> w;
};

}  // namespace wb_test
