/*
 * Runs a producer thread that pulls frame and mask pairs into a bounded queue, and counts the
 * frames published downstream. After start(), pull_loop() appends pairs at the back while the
 * model's thread reads them by position with frame() and drops them from the front with
 * release_before(), which makes room for more pulls. One mutex guards the queue and its positions,
 * and one condition variable wakes both sides. A pull that throws ends the thread, and its
 * exception waits for the reader who reaches that position.
 */
#include "engines/vuro_vared/window_feed.h"

#include <algorithm>
#include <stdexcept>

#include <pthread.h>

#include "backend/base/clip/frame_store.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::vuro_vared {

WorkProgress::WorkProgress(std::int64_t total, FrameFn on_frame, FractionFn on_window_fraction)
    : total_(total), on_frame_(std::move(on_frame)), on_window_fraction_(std::move(on_window_fraction)) {}

void WorkProgress::prepared() {
    std::lock_guard<std::mutex> hold(lock_);
    ++ready_;
}

void WorkProgress::on_status(const std::string&, std::optional<double> window_fraction) {
    if (window_fraction && on_window_fraction_) on_window_fraction_(*window_fraction);
}

void WorkProgress::window_started(std::int64_t, std::int64_t) {}

void WorkProgress::published(const std::string& name) {
    std::int64_t done;
    {
        // The callback below runs after this lock is gone, so it may call done() or ready()
        // without deadlock. The count stops at the total: with 10 frames, an eleventh call reports
        // 10 again.
        std::lock_guard<std::mutex> hold(lock_);
        done = done_ = std::min(done_ + 1, total_);
    }
    if (on_frame_) on_frame_(done, name);
}

void WorkProgress::finished() {
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
}

std::int64_t WorkProgress::done() const {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
}

std::int64_t WorkProgress::ready() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ready_;
}

PrefetchFeed::PrefetchFeed(std::int64_t total, PullFn pull, std::function<void()> on_prepared, bool frames_cut,
                           bool frames_at_canvas, std::function<void()> on_last_window)
    : total_(std::max<std::int64_t>(total, 0)),
      pull_(std::move(pull)),
      on_prepared_(std::move(on_prepared)),
      frames_cut_(frames_cut),
      frames_at_canvas_(frames_at_canvas),
      on_last_window_(std::move(on_last_window)),
      fit_([](std::int64_t bytes_each, std::int64_t most) -> std::int64_t {
          return memory_budget::fitting(bytes_each, static_cast<int>(std::min<std::int64_t>(most, INT32_MAX)),
                                        frame_store::BUDGET_PERCENT);
      }) {}

PrefetchFeed::~PrefetchFeed() { close(); }

void PrefetchFeed::start(std::int64_t window_count, std::int64_t ahead, std::int64_t least) {
    if (thread_.joinable()) throw ValueError("the frame feed is started already");
    window_count_ = window_count;
    ahead_ = std::max<std::int64_t>(ahead, 1);
    // Needs ahead_ settled first, since std::clamp requires its lower bound not to exceed the
    // upper. A least of 5 with an ahead of 3 becomes 3.
    least_ = std::clamp<std::int64_t>(least, 1, ahead_);
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "vuro-feed");
        pull_loop();
    });
}

void PrefetchFeed::pull_loop() {
    for (;;) {
        // The room is read again before every pull: what the feed holds, and what the rest
        // of the process took meanwhile, has left less of it.
        const std::int64_t most =
            frame_bytes_ > 0 && fit_ ? std::clamp(fit_(frame_bytes_, ahead_), least_, ahead_) : least_;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return stop_ || pulled_ - base_ < most; });
            if (stop_ || pulled_ >= total_) return;
        }
        // Pulling happens without the lock, so the model can read and release frames meanwhile.
        try {
            Pulled pair = pull_();
            if (frame_bytes_ <= 0)
                frame_bytes_ = static_cast<std::int64_t>(pair.first.total() * pair.first.elemSize() +
                                                         pair.second.total() * pair.second.elemSize());
            if (on_prepared_) on_prepared_();
            std::lock_guard<std::mutex> hold(lock_);
            held_.push_back(std::move(pair));
            ++pulled_;
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            failure_ = std::current_exception();
            // Frames pulled before the failure stay readable: if the pull of frame 5 throws,
            // frame(4) still returns and frame(5) onwards rethrows.
            failed_at_ = pulled_;
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

Pulled PrefetchFeed::frame(std::int64_t position) {
    std::unique_lock<std::mutex> hold(lock_);
    if (position < base_ || position >= total_)
        throw IndexError("frame " + std::to_string(position) + " is not in the feed (it holds " +
                         std::to_string(base_) + " to " + std::to_string(total_ - 1) + ")");
    changed_.wait(hold, [&] { return position < pulled_ || (failure_ && position >= failed_at_) || stop_; });
    // The copied cv::Mat headers share pixels with the queue, so the caller's pair outlives
    // release_before(), but writing into it would change the held frame.
    if (position < pulled_) return held_[static_cast<std::size_t>(position - base_)];
    if (failure_) std::rethrow_exception(failure_);
    throw std::runtime_error("the frame feed was closed before frame " + std::to_string(position));
}

std::int64_t PrefetchFeed::held() {
    std::lock_guard<std::mutex> hold(lock_);
    return pulled_ - base_;
}

void PrefetchFeed::release_before(std::int64_t position) {
    std::lock_guard<std::mutex> hold(lock_);
    // Stops at the last frame pulled: with frames 2 to 4 held, releasing before 9 leaves base_ at
    // 5.
    while (base_ < position && !held_.empty()) {
        held_.pop_front();
        ++base_;
    }
    changed_.notify_all();
}

void PrefetchFeed::window_entered(std::int64_t chunk_idx) {
    // With 3 windows, index 2 is the first to pass.
    if (last_told_ || chunk_idx + 1 < window_count_) return;
    last_told_ = true;
    if (on_last_window_) on_last_window_();
}

void PrefetchFeed::close() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep. The lock is dropped before the join because the thread needs it to
        // leave.
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tsy::vuro_vared
