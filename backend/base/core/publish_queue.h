#pragma once
// A publish queue: pieces handed over with put() are published by a callback on the
// queue's own worker threads while the caller goes on with its next piece.
//
// Scoped use: make the queue, put() each piece, then close(), which returns only after
// every piece handed over has been published. The first failure a publisher raised comes
// back out of a later put() or out of close(); once a publisher has failed, pieces still
// waiting are dropped. A queue destroyed without close() (the caller is leaving because
// of an error of its own) drops the waiting pieces, lets the running ones finish and
// keeps quiet about their failures: the caller's error is the one that matters.
//
// The backlog is bounded (twice the workers): put() waits for room, so that a fast
// producer does not hold every finished picture in memory.
#include <any>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tsy::publish_queue {

namespace detail {

class QueueCore {
public:
    QueueCore(std::function<void(std::any&)> publisher, std::string name, int workers,
              std::function<void()> initializer);
    ~QueueCore();
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    void put(std::any piece);
    void close();
    int workers() const { return static_cast<int>(threads_.size()); }

private:
    void work();
    void rethrow_failure();  // with lock_ held

    std::function<void(std::any&)> publisher_;
    std::function<void()> initializer_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::any> waiting_;
    std::size_t capacity_ = 2;
    int busy_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    std::exception_ptr failure_{};
    bool failure_reported_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace detail

template <class Piece>
class PublishQueue {
public:
    // `workers` below 1 counts as 1. Worker threads are named `name` (cut to the
    // system's 15 characters) and run `initializer` first when one is given.
    explicit PublishQueue(std::function<void(Piece&)> publisher, std::string name = "publish", int workers = 1,
                          std::function<void()> initializer = {})
        : core_([publisher = std::move(publisher)](std::any& piece) { publisher(std::any_cast<Piece&>(piece)); },
                std::move(name), workers, std::move(initializer)) {}

    void put(Piece piece) { core_.put(std::any(std::move(piece))); }
    void close() { core_.close(); }
    int workers() const { return core_.workers(); }

private:
    detail::QueueCore core_;
};

}  // namespace tsy::publish_queue
