#pragma once
// The soft-edge engine's frame feed and work progress. The feed pulls a span's frames in
// order on a thread of its own, keeps a bounded number of them ahead of the model, and tells
// the caller when the span's last window goes into the model; the progress object turns
// published frames into frame counts and decode positions into the running window's share.
//
// Threads: WorkProgress accepts calls from any thread. PrefetchFeed's pull callback runs on
// the feed's thread only, one call at a time; every other member is for the thread that
// drives the model.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::vuro_vared {

// A frame and its seeded mask, as the feed hands them to the model.
using Pulled = std::pair<cv::Mat, cv::Mat>;

class WorkProgress {
public:
    using FrameFn = std::function<void(std::int64_t done, const std::string& name)>;
    using FractionFn = std::function<void(double fraction)>;

    WorkProgress(std::int64_t total, FrameFn on_frame, FractionFn on_window_fraction = {});

    // The feed has one more frame ready.
    void prepared();
    // A status of the inference: a text, and the share of the running window decoded so
    // far when the text reports decoding.
    void on_status(const std::string& text, std::optional<double> window_fraction = std::nullopt);
    void window_started(std::int64_t chunk_idx, std::int64_t window_count);
    // One frame is on disk: the frame count goes up and the run's frame callback hears of it.
    void published(const std::string& name);
    void finished();

    std::int64_t done() const;
    std::int64_t ready() const;

private:
    const std::int64_t total_;
    FrameFn on_frame_;
    FractionFn on_window_fraction_;
    mutable std::mutex lock_;
    std::int64_t done_ = 0;
    std::int64_t ready_ = 0;
    bool finished_ = false;
};

class PrefetchFeed {
public:
    using PullFn = std::function<Pulled()>;
    // How many frames of `bytes_each` bytes the feed may hold now, from 1 to `most`.
    using FitFn = std::function<std::int64_t(std::int64_t bytes_each, std::int64_t most)>;

    PrefetchFeed(std::int64_t total, PullFn pull, std::function<void()> on_prepared, bool frames_cut,
                 bool frames_at_canvas, std::function<void()> on_last_window = {});
    ~PrefetchFeed();
    PrefetchFeed(const PrefetchFeed&) = delete;
    PrefetchFeed& operator=(const PrefetchFeed&) = delete;

    // Starts pulling for a plan of `window_count` windows, keeping at most `ahead` frames
    // that the model has not released, and fewer where memory is short: before every pull
    // the feed holds no more frames than fit the memory budget now (frame_store's share of
    // memory_budget's room, read afresh as the process grows), sized by the first frame
    // pulled, but never fewer than `least` (the frames the model must see together).
    void start(std::int64_t window_count, std::int64_t ahead, std::int64_t least = 1);
    // Replaces the memory budget the feed holds its frames to (tests); before start.
    void fit_with(FitFn fit) { fit_ = std::move(fit); }
    std::int64_t window_count() const { return window_count_; }
    std::int64_t total() const { return total_; }
    bool frames_cut() const { return frames_cut_; }
    bool frames_at_canvas() const { return frames_at_canvas_; }

    // The frame at `position`, waiting for the feed when it is not in yet; a failure of
    // the pull comes out here, at the frame it failed on.
    Pulled frame(std::int64_t position);
    // Frames pulled that the model has not released.
    std::int64_t held();
    // The model needs no frame below `position` any more.
    void release_before(std::int64_t position);
    // The window `chunk_idx` goes into the model: the last one calls on_last_window, once.
    void window_entered(std::int64_t chunk_idx);
    // Stops pulling and joins the thread; frames pulled stay pulled. Idempotent.
    void close();

private:
    void pull_loop();

    const std::int64_t total_;
    PullFn pull_;
    std::function<void()> on_prepared_;
    const bool frames_cut_;
    const bool frames_at_canvas_;
    std::function<void()> on_last_window_;
    std::int64_t window_count_ = 0;
    std::int64_t ahead_ = 1;
    std::int64_t least_ = 1;
    FitFn fit_;
    std::int64_t frame_bytes_ = 0;  // what one pulled frame and its mask take (the feed's thread)
    bool last_told_ = false;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Pulled> held_;     // frames base_ .. base_ + held_.size() - 1
    std::int64_t base_ = 0;
    std::int64_t pulled_ = 0;
    std::exception_ptr failure_;
    std::int64_t failed_at_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tsy::vuro_vared
