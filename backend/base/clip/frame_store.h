#pragma once
// Decoded frames kept in host memory between the jobs that read them, within a memory
// budget, and the budget rule that every in-memory cache of a process shares.
//
// FrameStore: a map from a key (a frame file's path, as the caller gives it) to a decoded
// picture. `get` gives the stored picture, or runs the caller's loader, stores its result
// and gives it. The loader runs on the calling thread and outside the store's lock, so
// several threads decode different frames at once; a thread asking for a key that another
// thread is loading waits for that load instead of decoding the frame a second time. When
// the stored pictures would exceed the budget, the least recently used ones are dropped;
// a picture larger than the whole budget is given to the caller without being kept.
//
// The pictures handed out share their pixels with the store: callers treat them as
// read-only. A picture dropped by the store lives on while a caller still holds it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::frame_store {

// The share of the memory this process may still take (memory_budget::usable_bytes: the
// host's MemAvailable or its control group's room, whichever is less), in percent, that
// one in-memory cache may take.
inline constexpr int BUDGET_PERCENT = 40;

// The number of host-memory bytes that an in-memory cache of this process may take now:
// BUDGET_PERCENT of memory_budget::usable_bytes() at this moment (read afresh at every
// call).
std::int64_t budget_bytes();

class FrameStore {
public:
    using Loader = std::function<cv::Mat()>;

    // A store of `budget` bytes; none takes budget_bytes() now.
    explicit FrameStore(std::optional<std::int64_t> budget = std::nullopt);
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // The picture stored under `key`, or what `load` gives (then stored within the budget).
    // A failing loader stores nothing; its exception reaches this caller and every caller
    // that was waiting for the same key.
    cv::Mat get(const std::string& key, const Loader& load);

    // {"entries", "bytes", "budget_bytes", "hits", "misses", "evicted", "not_kept"}:
    // pictures held and their bytes, the budget, gets served from the store, loads,
    // pictures dropped for the budget and pictures too large to keep.
    Json stats() const;

    std::int64_t budget() const { return budget_; }

private:
    struct Entry {
        cv::Mat picture;
        std::int64_t bytes = 0;
        std::list<std::string>::iterator use;
    };
    struct Pending;

    void keep(const std::string& key, const cv::Mat& picture);

    const std::int64_t budget_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> uses_;  // most recent first
    std::map<std::string, std::shared_ptr<Pending>> pending_;
    std::int64_t bytes_ = 0;
    std::int64_t hits_ = 0;
    std::int64_t misses_ = 0;
    std::int64_t evicted_ = 0;
    std::int64_t not_kept_ = 0;
};

}  // namespace tsy::frame_store
