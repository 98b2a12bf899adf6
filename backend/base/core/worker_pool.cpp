#include "backend/base/core/worker_pool.h"

#include <pthread.h>

#include "backend/base/core/errors.h"

namespace tsy::worker_pool {

WorkerPool::WorkerPool(std::size_t threads, std::string name, std::function<void()> initializer) {
    if (threads == 0) throw ValueError("a worker pool needs at least one thread");
    const std::string short_name = name.substr(0, 15);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, initializer] { work(initializer); });
        pthread_setname_np(threads_.back().native_handle(), short_name.c_str());
    }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

}  // namespace tsy::worker_pool
