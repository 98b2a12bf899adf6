#pragma once
// A fixed pool of worker threads with futures: submit a task, wait for its result (its
// failure re-raised on the waiting thread), cancel a task that has not started, and shut
// the pool down waiting for the tasks that run. Tasks start in the order they were
// submitted.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tsy::worker_pool {

// Starts up to `count` threads running `body` into `threads`, stopping at the first the
// system refuses (a pids limit of the control group, ulimit -u): work then goes on with
// the threads it could have. Answers how many it started. When `at_least` cannot be
// started, those started are joined after `release` (which makes `body` return) and
// RuzevuzidError "cannot start the threads of <name>: ..." names the limit.
std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count, const std::function<void()>& body,
                          const std::string& name, std::size_t at_least = 1,
                          const std::function<void()>& release = {});

// The words for threads that could not be started: "cannot start the threads of <name>:
// <reason> (the process may start no more threads: its control group's pids.max or its
// ulimit -u is reached)".
std::string thread_limit_words(const std::string& name, const std::string& reason);

namespace detail {

enum class TaskState { pending, running, done, cancelled };

struct StateBase {
    std::mutex mutex;
    std::condition_variable changed;
    TaskState state = TaskState::pending;
    std::exception_ptr failure;
};

template <class T>
struct State : StateBase {
    std::optional<T> value;
};
template <>
struct State<void> : StateBase {};

}  // namespace detail

class CancelledTaskError : public std::exception {
public:
    const char* what() const noexcept override { return "the task was cancelled before it started"; }
};

template <class T>
class Future {
public:
    Future() = default;
    explicit Future(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }

    // Blocks until the task finished; answers its result or re-raises its failure.
    // CancelledTaskError for a task cancelled before it started.
    T wait() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [&] {
            return state_->state == detail::TaskState::done || state_->state == detail::TaskState::cancelled;
        });
        if (state_->state == detail::TaskState::cancelled) throw CancelledTaskError();
        if (state_->failure) std::rethrow_exception(state_->failure);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

    // Drops the task when it has not started; answers whether it was dropped. A task that
    // runs or ran is left alone.
    bool cancel() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->state != detail::TaskState::pending) return state_->state == detail::TaskState::cancelled;
        state_->state = detail::TaskState::cancelled;
        state_->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

class WorkerPool {
public:
    // `threads` workers named `name` (cut to the system's 15 characters); each runs
    // `initializer`, when given, once as it starts, before it takes a task. Fewer when
    // the system refuses more (start_threads); RuzevuzidError when it refuses the first.
    WorkerPool(std::size_t threads, std::string name, std::function<void()> initializer = {});
    // Shuts down, waiting for running tasks.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <class F>
    auto submit(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>>> {
        using T = std::invoke_result_t<std::decay_t<F>>;
        auto state = std::make_shared<detail::State<T>>();
        auto run = [state, fn = std::forward<F>(f)]() mutable {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->state == detail::TaskState::cancelled) return;
                state->state = detail::TaskState::running;
            }
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<T>) {
                    fn();
                } else {
                    auto value = fn();
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->value.emplace(std::move(value));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failure = failure;
            state->state = detail::TaskState::done;
            state->changed.notify_all();
        };
        enqueue(std::move(run));
        return Future<T>(state);
    }

    // No further tasks; tasks not started yet still run unless cancelled; waits for all
    // workers to finish. Safe to call twice.
    void shutdown();

private:
    void enqueue(std::function<void()> task);
    void work(const std::function<void()>& initializer);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs make(i) on `pool` for every i of [from, to) and calls finished(i) on the calling
// thread in the order of i as each is done, with no more than `most_queued` items (at
// least one) submitted and not yet finished, so that what the items hold in memory stays
// bounded. `stop`, when given, is asked before each item is submitted and again on the
// worker as the item starts (it must be safe to call from any thread): once it answers
// true no further item is made. The first failure in the order of i is raised once no
// item is being made any more. Answers the items finished.
std::int64_t run_in_order(WorkerPool& pool, std::size_t from, std::size_t to, std::size_t most_queued,
                          const std::function<void(std::size_t)>& make,
                          const std::function<void(std::size_t)>& finished,
                          const std::function<bool()>& stop = {});

}  // namespace tsy::worker_pool
