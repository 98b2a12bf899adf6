#include "backend/base/core/publish_queue.h"

#include <pthread.h>

#include "backend/base/core/logging.h"

namespace tsy::publish_queue::detail {

Worker::Worker(std::string thread_name, std::size_t max_pending)
    : max_pending_(max_pending == 0 ? 1 : max_pending) {
    if (thread_name.size() > 15) thread_name.resize(15);
    thread_ = std::thread([this, name = std::move(thread_name)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        run();
    });
}

Worker::~Worker() {
    try {
        close();
    } catch (const std::exception& e) {
        logging::get_logger("backend.publish_queue").warning("publishing failed and nobody closed the queue: %s", e.what());
    }
}

bool Worker::put(std::function<void()> job) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return pending_.size() < max_pending_ || failure_ || closing_; });
    if (failure_ || closing_) return false;
    pending_.push_back(std::move(job));
    changed_.notify_all();
    return true;
}

bool Worker::failed() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(failure_);
}

void Worker::close() {
    {
        std::unique_lock lock(mu_);
        closing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopped_; });
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mu_);
    if (failure_ && !failure_raised_) {
        failure_raised_ = true;
        std::rethrow_exception(failure_);
    }
}

void Worker::run() {
    std::unique_lock lock(mu_);
    while (true) {
        changed_.wait(lock, [&] { return !pending_.empty() || closing_; });
        if (pending_.empty()) break;  // closing, and nothing left
        std::function<void()> job = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        changed_.notify_all();
        lock.unlock();
        std::exception_ptr failed;
        try {
            job();
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        if (failed) {
            failure_ = failed;
            pending_.clear();  // nothing after a failed batch is published
        }
        changed_.notify_all();
    }
    stopped_ = true;
    changed_.notify_all();
}

}  // namespace tsy::publish_queue::detail
