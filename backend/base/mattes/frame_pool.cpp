/*
 * Runs a per-index function on several threads and returns or hands over the results by index.
 * Both functions share one pattern: workers draw the next index from a common counter, store into
 * a slot of a vector sized up front, and record the first exception under a mutex. In ordered the
 * calling thread is itself a worker, while in ordered_each it waits for each slot in turn and
 * delivers it. The recorded exception is rethrown only after the threads are joined, because they
 * use the function's locals by reference.
 */
#include "backend/base/mattes/frame_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/base/core/worker_pool.h"

namespace tsy::frame_pool {

std::vector<Json> ordered(std::size_t count, int workers, const std::function<Json(std::size_t)>& fn,
                          const std::function<void(std::size_t, std::size_t)>& on_done) {
    std::vector<Json> results(count);
    if (count == 0) return results;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::exception_ptr first;
    std::size_t done = 0;
    auto work = [&] {
        for (;;) {
            if (failed.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                // No lock is needed for this write: fetch_add gives each index to one thread, the
                // vector is never resized, and the results are read only after the joins.
                results[i] = fn(i);
                std::lock_guard<std::mutex> hold(lock);
                ++done;
                if (on_done && !failed.load()) on_done(done, count);
            } catch (...) {
                // The guard taken in the try block has already been released by unwinding, so an
                // exception from on_done can take the same mutex here without deadlock.
                std::lock_guard<std::mutex> hold(lock);
                if (!first) first = std::current_exception();
                failed.store(true);
                return;
            }
        }
    };
    // The inner max runs before the cast, since a negative count would turn into a huge unsigned
    // one. With workers 8 and count 3 the width is 3: two helpers and the caller. The early return
    // for count 0 keeps the clamp's bounds in order.
    const std::size_t width = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1, count);
    std::vector<std::thread> threads;
    // The calling thread works too: with fewer helpers than asked (the system refused the
    // rest), or none, every item is still made.
    worker_pool::start_threads(threads, width - 1, work, "the frame pool", 0);
    work();
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
    return results;
}

void ordered_each(std::size_t count, int workers, const std::function<Json(std::size_t)>& fn,
                  const std::function<void(std::size_t, const Json&)>& on_result) {
    if (count == 0) return;
    std::mutex lock;
    std::condition_variable ready;
    std::vector<std::optional<Json>> results(count);
    std::size_t next = 0;
    bool stop = false;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (stop || next >= count) return;
                i = next++;
            }
            try {
                // fn runs outside the lock so items can overlap; only storing the result is
                // serialised.
                Json r = fn(i);
                std::lock_guard<std::mutex> hold(lock);
                results[i] = std::move(r);
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock);
                if (!failure) failure = std::current_exception();
                // The worker does not return here: it falls through to the notify, which wakes a
                // caller waiting for a slot that may never be filled, and leaves on its next pass
                // through the loop.
                stop = true;
            }
            ready.notify_all();
        }
    };
    const std::size_t width = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1, count);
    std::vector<std::thread> threads;
    // The lock must be released before joining, because workers need it to store their result and
    // to see stop.
    auto close = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        for (auto& t : threads) t.join();
    };
    try {
        // Fewer workers when the system refuses more; none is a failure naming the limit.
        worker_pool::start_threads(threads, width, work, "the frame pool", 1, [&] {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        });
        for (std::size_t i = 0; i < count; ++i) {
            Json result;
            {
                std::unique_lock<std::mutex> hold(lock);
                ready.wait(hold, [&] { return results[i].has_value() || failure; });
                // A result that is present is still delivered after a failure elsewhere. If item 5
                // fails while 0 to 3 are stored and 4 is not, the caller hands over 0 to 3 and
                // leaves the loop at 4.
                if (!results[i]) break;  // a failure came first
                result = std::move(*results[i]);
            }
            // Called without the lock, so a slow on_result does not hold up the workers.
            on_result(i, result);
        }
    } catch (...) {
        close();
        throw;
    }
    close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tsy::frame_pool
