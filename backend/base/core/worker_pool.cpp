/*
 * Runs queued tasks on a fixed set of threads and feeds a range of items through such a pool in
 * index order. Callers push closures under mutex_ and wake one worker; each worker takes from the
 * front and runs the closure with the mutex released. Shutdown sets stopping_, and the workers
 * leave only once the queue is empty. run_in_order builds on this: it submits items, waits on the
 * oldest future and reports finished indexes on the calling thread.
 */
#include "backend/base/core/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "backend/base/core/errors.h"

namespace tsy::worker_pool {

std::string thread_limit_words(const std::string& name, const std::string& reason) {
    return "cannot start the threads of " + name + ": " + reason +
           " (the process may start no more threads: its control group's pids.max or its ulimit -u is reached)";
}

std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count, const std::function<void()>& body,
                          const std::string& name, std::size_t at_least, const std::function<void()>& release) {
    const std::size_t before = threads.size();
    std::string refused;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error& e) {
            refused = e.code().message();
            break;
        }
    }
    const std::size_t started = threads.size() - before;
    // With count 8 and the fourth thread refused, 3 are running: at_least 1 accepts them, at_least
    // 4 goes on to the clean-up.
    if (started >= std::min(at_least, count)) return started;
    // The release comes before the joins, since a body that waits for work would otherwise never
    // return and the join would hang.
    if (release) release();
    for (std::size_t i = before; i < threads.size(); ++i)
        if (threads[i].joinable()) threads[i].join();
    threads.resize(before);
    throw RuzevuzidError(thread_limit_words(name, refused));
}

WorkerPool::WorkerPool(std::size_t threads, std::string name, std::function<void()> initializer) {
    if (threads == 0) throw ValueError("a worker pool needs at least one thread");
    const std::string short_name = name.substr(0, 15);
    // threads_ is the last member, so the mutex, condition variable and queue are already built
    // when the first worker uses them.
    start_threads(threads_, threads, [this, initializer] { work(initializer); }, name, 1, [this] { shutdown(); });
    for (std::thread& t : threads_) pthread_setname_np(t.native_handle(), short_name.c_str());
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked under the mutex that guards the flag, so no task can slip into the queue after
        // the workers have seen it empty and left.
        if (stopping_) throw RuzevuzidError("the worker pool is shut down");
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::work(const std::function<void()>& initializer) {
    // A failing initializer costs only its own set-up: the worker still serves the queue,
    // so no task waits forever on a pool whose workers all gave up.
    if (initializer) {
        try {
            initializer();
        } catch (...) {
        }
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();  // the task keeps its own failure
    }
}

void WorkerPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker between testing its condition and falling asleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

std::int64_t run_in_order(WorkerPool& pool, std::size_t from, std::size_t to, std::size_t most_queued,
                          const std::function<void(std::size_t)>& make,
                          const std::function<void(std::size_t)>& finished, const std::function<bool()>& stop) {
    const std::size_t bound = std::max<std::size_t>(1, most_queued);
    std::int64_t done = 0;
    std::deque<std::pair<std::size_t, Future<bool>>> queued;
    auto take_front = [&] {
        // The entry leaves the queue before the wait, so when its failure is raised the handler
        // below deals with the later items only. A false result means `stop` held the item back:
        // it is neither counted nor reported.
        auto [index, future] = std::move(queued.front());
        queued.pop_front();
        if (future.wait()) {
            ++done;
            finished(index);
        }
    };
    try {
        for (std::size_t i = from; i < to && !(stop && stop()); ++i) {
            queued.emplace_back(i, pool.submit([&make, &stop, i] {
                if (stop && stop()) return false;
                make(i);
                return true;
            }));
            if (queued.size() >= bound) take_front();
        }
        while (!queued.empty()) take_front();
    } catch (...) {
        // All are cancelled before any is waited for; otherwise waiting on one would give the next
        // time to start.
        for (auto& entry : queued) entry.second.cancel();
        // Those already running still read `make`: wait for them before leaving.
        for (auto& entry : queued) {
            try {
                entry.second.wait();
            } catch (...) {
            }
        }
        throw;
    }
    return done;
}

}  // namespace tsy::worker_pool
