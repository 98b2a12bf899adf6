/*
 * Serves decoded pictures by key from a least-recently-used map, with one load per key at a time.
 * get() answers from entries_, waits on another thread's Pending, or registers its own and runs
 * the loader unlocked; keep() then makes room and stores the result. mutex_ guards the maps, the
 * use list and the counters, so keep() must be called with it held.
 */
#include "backend/base/clip/frame_store.h"

#include <exception>

#include "backend/base/gpu/memory_budget.h"

namespace tsy::frame_store {

// Divides first, so the product cannot overflow; the remainder is lost: 1050 usable bytes give 10
// * 40 = 400.
std::int64_t budget_bytes() { return memory_budget::usable_bytes() / 100 * BUDGET_PERCENT; }

// One load in flight: the threads that ask for the same key wait for it.
struct FrameStore::Pending {
    std::condition_variable done_cv;
    bool done = false;
    cv::Mat picture;
    std::exception_ptr failure;
};

FrameStore::FrameStore(std::optional<std::int64_t> budget) : budget_(budget ? *budget : budget_bytes()) {}

cv::Mat FrameStore::get(const std::string& key, const Loader& load) {
    std::shared_ptr<Pending> pending;
    {
        std::unique_lock lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) {
            ++hits_;
            // Moving the list node leaves the iterator held in the entry valid.
            uses_.splice(uses_.begin(), uses_, it->second.use);
            return it->second.picture;
        }
        if (auto it = pending_.find(key); it != pending_.end()) {
            // A reference of its own: the loading thread erases the map's one before this thread
            // wakes.
            std::shared_ptr<Pending> other = it->second;
            other->done_cv.wait(lock, [&] { return other->done; });
            if (other->failure) std::rethrow_exception(other->failure);
            ++hits_;
            return other->picture;
        }
        ++misses_;
        pending = std::make_shared<Pending>();
        pending_[key] = pending;
    }
    cv::Mat picture;
    try {
        picture = load();
    } catch (...) {
        std::lock_guard lock(mutex_);
        pending->failure = std::current_exception();
        pending->done = true;
        pending_.erase(key);
        pending->done_cv.notify_all();
        throw;
    }
    std::lock_guard lock(mutex_);
    keep(key, picture);
    pending->picture = picture;
    pending->done = true;
    pending_.erase(key);
    pending->done_cv.notify_all();
    return picture;
}

void FrameStore::keep(const std::string& key, const cv::Mat& picture) {
    const std::int64_t bytes =
        picture.empty() ? 0 : static_cast<std::int64_t>(picture.total() * picture.elemSize());
    if (bytes > budget_) {
        ++not_kept_;
        return;
    }
    // With a budget of 100 and 90 held, a picture of 30 drops an oldest one of 40 and stops at 50
    // + 30 = 80.
    while (bytes_ + bytes > budget_ && !uses_.empty()) {
        // Copied, since pop_back destroys the string that the lookup still needs.
        const std::string oldest = uses_.back();
        uses_.pop_back();
        auto it = entries_.find(oldest);
        bytes_ -= it->second.bytes;
        entries_.erase(it);
        ++evicted_;
    }
    uses_.push_front(key);
    entries_[key] = Entry{picture, bytes, uses_.begin()};
    bytes_ += bytes;
}

Json FrameStore::stats() const {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["entries"] = entries_.size();
    out["bytes"] = bytes_;
    out["budget_bytes"] = budget_;
    out["hits"] = hits_;
    out["misses"] = misses_;
    out["evicted"] = evicted_;
    out["not_kept"] = not_kept_;
    return out;
}

}  // namespace tsy::frame_store
