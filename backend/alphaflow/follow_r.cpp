/*
 * Makes a layer's R frames from its MEMatte frames, partly on a background thread while frames
 * still arrive and partly on the calling thread at the end. frames_done filters and queues disk
 * numbers, work takes them one at a time, and finish closes the queue, waits until the worker has
 * drained it, then makes what due lists and made_ lacks. mutex_ guards the queue, made_, closing_
 * and error_ while the worker lives; after the join, finish uses them without it. Once refusal is
 * set, frames_done, begin and finish do nothing.
 */
#include "backend/alphaflow/follow_r.h"

#include <pthread.h>

#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/alphaflow/result_age.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::follow_r {

FollowR::FollowR(fs::path clip_root, std::int64_t object_id, FollowOptions options)
    : clip_root_(std::move(clip_root)), object_id_(object_id), options_(std::move(options)) {
    std::optional<Json> mix =
        options_.carry ? options_.carry : strands_mix::layer_mix(clip_root_, object_id_, options_.layer_uid);
    // Both refusals leave mix_ empty, so code that dereferences it must stay behind a refusal
    // test.
    if (!mix) {
        refusal = "layer " + std::to_string(object_id_) + " has no strands mix";
        return;
    }
    try {
        mix_ = strands_mix::mix_folders(*mix);
    } catch (const ValueError& e) {
        refusal = e.what();
        return;
    }
    mematte_dir = options_.source_dir ? *options_.source_dir
                  : options_.hand_dir ? *options_.hand_dir
                                      : mix_->mematte_dir;
    // An empty list still sets only_ and then admits no frame, unlike an absent one.
    if (options_.only) only_ = std::set<std::int64_t>(options_.only->begin(), options_.only->end());
}

// Destroying a joinable std::thread ends the process, so the worker is joined first.
FollowR::~FollowR() { stop_worker(); }

void FollowR::frames_done(const std::vector<std::int64_t>& disks) {
    if (refusal) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (closing_) return;
    for (std::int64_t d : disks) {
        if (only_ && !only_->count(d)) continue;
        if (options_.expected && (d < options_.expected->first || d > options_.expected->second)) continue;
        // queued_ keeps a number after the worker has popped it, so a disk reported twice is made
        // once.
        if (!queued_.insert(d).second) continue;
        queue_.push_back(d);
    }
    // joinable() stays true after work has returned, so a worker that stopped on an error is not
    // started again.
    if (!queue_.empty() && !worker_.joinable())
        worker_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "follow-r");
            work();
        });
    wake_.notify_all();
}

void FollowR::work() {
    for (;;) {
        std::int64_t disk = 0;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [this] { return closing_ || !queue_.empty(); });
            // closing_ alone does not end the loop: after finish sets it, the frames still queued
            // are made first. stop_worker also empties the queue, so there the worker ends after
            // the frame in hand.
            if (queue_.empty() || error_) return;
            disk = queue_.front();
            queue_.pop_front();
        }
        try {
            if (options_.check)
                options_.check(disk);
            else if (options_.ctx)
                options_.ctx->check_cancel();
            strands_mix::make_r_frame(*mix_, disk, {.publication_lease = options_.lease, .mematte_dir = mematte_dir});
            std::lock_guard<std::mutex> hold(mutex_);
            made_.insert(disk);
        } catch (...) {
            std::lock_guard<std::mutex> hold(mutex_);
            // An exception must not leave a thread function; it is kept here, cancellation
            // included, for finish to rethrow.
            error_ = std::current_exception();
            queue_.clear();
            return;
        }
    }
}

void FollowR::stop_worker() noexcept {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void FollowR::begin() {
    if (refusal) return;
    std::error_code ec;
    if (!fs::is_directory(mematte_dir, ec)) refusal = "no MEMatte frames in " + mematte_dir.string();
}

std::vector<std::int64_t> FollowR::due() const {
    std::vector<std::int64_t> frames;
    // An explicit list is returned whole, ascending and without duplicates; neither expected nor
    // the continue test narrows it here.
    if (only_) return {only_->begin(), only_->end()};
    for (const auto& [d, file] : analyze::list_sequence(mematte_dir)) {
        if (options_.expected && (d < options_.expected->first || d > options_.expected->second)) continue;
        frames.push_back(d);
    }
    if (options_.matte_mode != "continue") return frames;
    // Continue: only frames whose R is missing or older than their MEMatte frame.
    std::set<std::int64_t> have;
    for (const auto& [d, file] : analyze::list_sequence(mix_->r_dir)) have.insert(d);
    const auto stale = result_age::stale_disks(mix_->r_dir, frames, {mematte_dir});
    std::set<std::int64_t> keep(stale.begin(), stale.end());
    std::vector<std::int64_t> out;
    for (std::int64_t d : frames)
        if (!have.count(d) || keep.count(d)) out.push_back(d);
    return out;
}

std::int64_t FollowR::finish(const std::function<void(std::int64_t, std::int64_t)>& progress) {
    if (refusal) return 0;
    // The frames fed so far are made first, in the background, then the rest here.
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (error_) std::rethrow_exception(error_);
    std::vector<std::int64_t> rest;
    // due may list frames the worker has already made, notably when matte_mode is not "continue".
    for (std::int64_t d : due())
        if (!made_.count(d)) rest.push_back(d);
    const std::int64_t total = static_cast<std::int64_t>(made_.size() + rest.size());
    std::int64_t done = static_cast<std::int64_t>(made_.size());
    // With 30 frames made in the background and 10 left, progress gets (30, 40) first, then (31,
    // 40) up to (40, 40).
    if (progress && done > 0) progress(done, total);
    for (std::int64_t d : rest) {
        if (options_.check)
            options_.check(d);
        else if (options_.ctx)
            options_.ctx->check_cancel();
        strands_mix::make_r_frame(*mix_, d, {.publication_lease = options_.lease, .mematte_dir = mematte_dir});
        made_.insert(d);
        ++done;
        if (progress) progress(done, total);
    }
    return static_cast<std::int64_t>(made_.size());
}

void FollowR::abandon() noexcept { stop_worker(); }

}  // namespace tsy::matte_review::follow_r
