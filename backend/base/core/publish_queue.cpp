/*
 * Producers hand pieces to a bounded queue that worker threads drain through the publisher
 * callback. put, the workers, close and the destructor share one mutex and one condition variable,
 * so a state change wakes all waiters and each tests its own condition again. The first exception
 * a worker catches is kept, empties the queue and is rethrown once, by whichever put or close
 * meets it first. close lets the waiting pieces finish before it joins the threads, while the
 * destructor without a close drops them.
 */
#include "backend/base/core/publish_queue.h"

#include <pthread.h>

#include <algorithm>

#include "backend/base/core/worker_pool.h"

namespace tsy::publish_queue::detail {

QueueCore::QueueCore(std::function<void(std::any&)> publisher, std::string name, int workers,
                     std::function<void()> initializer)
    : publisher_(std::move(publisher)), initializer_(std::move(initializer)) {
    const int n = std::max(workers, 1);
    // Counted from the workers asked for, even if fewer start: 4 workers let 8 pieces wait, and 0
    // is raised to 1 worker with room for 2.
    capacity_ = static_cast<std::size_t>(2 * n);
    // Linux refuses a thread name longer than 15 characters and would leave the old one in place.
    const std::string short_name = name.substr(0, 15);
    // Fewer workers when the system refuses more (a pids limit): the pieces are published
    // all the same; none at all is the queue's failure, naming the limit.
    worker_pool::start_threads(
        threads_, static_cast<std::size_t>(n),
        [this, short_name] {
            ::pthread_setname_np(::pthread_self(), short_name.c_str());
            work();
        },
        name, 1,
        [this] {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            changed_.notify_all();
        });
}

QueueCore::~QueueCore() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only pieces still waiting are dropped; one already with a worker is finished, because
        // the join below waits for it.
        if (!closed_) waiting_.clear();
        closing_ = true;
        changed_.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void QueueCore::work() {
    if (initializer_) {
        try {
            initializer_();
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            if (!failure_) failure_ = std::current_exception();
            waiting_.clear();
            changed_.notify_all();
            return;
        }
    }
    for (;;) {
        std::any piece;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Closing alone does not end a worker: it leaves only once the queue is empty as well.
            changed_.wait(hold, [&] { return !waiting_.empty() || closing_; });
            if (waiting_.empty()) return;
            piece = std::move(waiting_.front());
            waiting_.pop_front();
            // Raised under the same lock as the pop, so close cannot see an empty queue and no
            // busy worker while a piece is in hand.
            ++busy_;
            changed_.notify_all();
        }
        std::exception_ptr failed;
        try {
            // Runs without the lock, so other workers and put go on meanwhile.
            publisher_(piece);
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(lock_);
        --busy_;
        if (failed && !failure_) {
            failure_ = failed;
            waiting_.clear();
        }
        changed_.notify_all();
    }
}

// The caller must hold lock_, which guards both the failure and its reported flag.
void QueueCore::rethrow_failure() {
    if (failure_ && !failure_reported_) {
        failure_reported_ = true;
        std::rethrow_exception(failure_);
    }
}

void QueueCore::put(std::any piece) {
    std::unique_lock<std::mutex> hold(lock_);
    rethrow_failure();
    if (failure_ || closing_) return;
    changed_.wait(hold, [&] { return waiting_.size() < capacity_ || failure_; });
    rethrow_failure();
    if (failure_) return;
    waiting_.push_back(std::move(piece));
    changed_.notify_all();
}

void QueueCore::close() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (closed_) return;
        changed_.wait(hold, [&] { return (waiting_.empty() && busy_ == 0) || failure_; });
        closed_ = true;
        closing_ = true;
        changed_.notify_all();
    }
    // Joined with the lock released, since a worker needs it to record its result and leave.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> hold(lock_);
    rethrow_failure();
}

}  // namespace tsy::publish_queue::detail
