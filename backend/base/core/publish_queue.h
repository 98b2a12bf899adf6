#pragma once
// A queue that publishes batches of work on one worker thread of its own, in the order
// they were put, so that the thread producing them goes on while they are encoded and
// written. `put` waits while `max_pending` batches are still waiting, which bounds the
// memory the batches hold.
//
// The first batch whose publisher raises ends the publishing: its failure is kept, every
// later batch (those waiting and those put afterwards) is dropped unpublished, and
// `close` raises the kept failure, so that a run that hands its results to the queue
// never reports as written what was not.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tsy::publish_queue {

namespace detail {

// The worker behind every PublishQueue: runs jobs in order on one named thread.
class Worker {
public:
    Worker(std::string thread_name, std::size_t max_pending);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // False, without waiting, once a job has failed or the queue is closed: the job is
    // dropped.
    bool put(std::function<void()> job);
    // Waits until every job put before is done (or dropped), stops the thread and raises
    // the first failure once.
    void close();
    bool failed() const;

private:
    void run();

    const std::size_t max_pending_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> pending_;
    bool busy_ = false;
    bool closing_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
    bool failure_raised_ = false;
    std::thread thread_;
};

}  // namespace detail

template <class Batch>
class PublishQueue {
public:
    using Publisher = std::function<void(Batch&)>;

    // `thread_name` is cut to the system's 15 characters.
    PublishQueue(Publisher publisher, std::string thread_name, std::size_t max_pending = 8)
        : publisher_(std::move(publisher)), worker_(std::move(thread_name), max_pending) {}

    // Hands one batch over; false when it was dropped (the queue has failed or is closed).
    bool put(Batch batch) {
        return worker_.put([this, b = std::move(batch)]() mutable { publisher_(b); });
    }
    void close() { worker_.close(); }
    bool failed() const { return worker_.failed(); }

private:
    Publisher publisher_;
    detail::Worker worker_;
};

}  // namespace tsy::publish_queue
