#include "cli/alphahost/frame_feed.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/printf.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "cli/server_base/image_server.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace detail {

struct Message {
    enum Kind { frame, failed, done } kind = done;
    std::optional<FrameItem> item{};
    std::exception_ptr error{};
};

struct FeedState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Message> queue;
    std::size_t capacity = 1;
    bool stop = false;
    bool finished = false;  // the reading thread has left its body
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Puts one message into the queue, waiting for room in 0.2 s slices while the consumer
// has not stopped; false once it has.
bool hand_over(detail::FeedState& s, detail::Message message, bool always = false) {
    std::unique_lock<std::mutex> hold(s.lock);
    while (!s.stop) {
        if (s.queue.size() < s.capacity || always) {
            s.queue.push_back(std::move(message));
            s.changed.notify_all();
            return true;
        }
        s.changed.wait_for(hold, std::chrono::milliseconds(200));
    }
    return false;
}

bool stopped(detail::FeedState& s) {
    std::lock_guard<std::mutex> hold(s.lock);
    return s.stop;
}

void produce(const std::shared_ptr<detail::FeedState>& state, const FeedOptions& o, std::size_t batch) {
    detail::FeedState& s = *state;
    try {
        for (std::size_t start = 0; start < o.names.size(); start += batch) {
            if (stopped(s)) break;
            const std::vector<std::string> names(
                o.names.begin() + static_cast<std::ptrdiff_t>(start),
                o.names.begin() + static_cast<std::ptrdiff_t>(std::min(o.names.size(), start + batch)));
            auto frames = o.load_batch ? o.load_batch(o.frames_dir, names) : load_frames(o.frames_dir, names);
            bool gone = false;
            for (std::size_t k = 0; k < frames.size() && !gone; ++k) {
                const std::size_t index = start + k;
                FrameItem item{.index = static_cast<std::int64_t>(index), .name = frames[k].first,
                               .frame = std::move(frames[k].second)};
                if (o.masks_dir && o.mask_names.is_array() && index < o.mask_names.size()) {
                    const std::string entry = o.mask_names[index].is_null() ? "" : values::str(o.mask_names[index]);
                    if (entry.empty()) {
                        item.mask = cv::Mat::zeros(item.frame.rows, item.frame.cols, CV_8UC1);
                    } else {
                        const fs::path path = *o.masks_dir / entry;
                        auto mask = frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE);
                        if (!mask) throw EngineError("could not read mask " + path.string());
                        item.mask = std::move(*mask);
                    }
                }
                if (stopped(s)) {
                    gone = true;
                    break;
                }
                if (o.prepare) item.prepared = o.prepare(item);
                gone = !hand_over(s, {.kind = detail::Message::frame, .item = std::move(item)});
            }
            if (gone) break;
        }
    } catch (...) {
        hand_over(s, {.kind = detail::Message::failed, .error = std::current_exception()}, true);
    }
    hand_over(s, {.kind = detail::Message::done}, true);
}

}  // namespace

std::vector<std::pair<std::string, cv::Mat>> load_frames(const fs::path& frames_dir,
                                                         const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, cv::Mat>> out;
    for (const auto& name : names) {
        const fs::path path = frames_dir / name;
        auto frame = frame_io::read_cv_image(path.string(), cv::IMREAD_COLOR);
        if (!frame) throw EngineError("could not read frame " + path.string());
        out.emplace_back(name, std::move(*frame));
    }
    return out;
}

FrameFeed::FrameFeed(FeedOptions options)
    : state_(std::make_shared<detail::FeedState>()), options_(std::move(options)) {
    state_->capacity = static_cast<std::size_t>(batch_size());
}

FrameFeed::~FrameFeed() {
    try {
        close();
    } catch (...) {
    }
}

int FrameFeed::batch_size() const { return std::max(options_.prefetch / 2, 1); }

std::optional<FrameItem> FrameFeed::pull() {
    if (ended_) return std::nullopt;
    if (!started_) {
        started_ = true;
        auto state = state_;
        FeedOptions o = options_;
        const std::size_t batch = static_cast<std::size_t>(batch_size());
        std::thread reader([state, o, batch] {
            ::pthread_setname_np(::pthread_self(), "matting-read");
            produce(state, o, batch);
            std::lock_guard<std::mutex> hold(state->lock);
            state->finished = true;
            state->changed.notify_all();
        });
        reader.detach();  // joined through `finished`, with a bound
    }
    detail::Message message;
    {
        std::unique_lock<std::mutex> hold(state_->lock);
        // Waits in short slices, so that a stop of the host ends even a stuck decode.
        while (state_->queue.empty()) {
            if (options_.stop_asked && options_.stop_asked()) {
                hold.unlock();
                stop();
                throw base_server::StopInterrupt{};
            }
            state_->changed.wait_for(hold, std::chrono::duration<double>(base_server::STOP_POLL_S));
        }
        message = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->changed.notify_all();
    }
    if (message.kind == detail::Message::done) {
        stop();
        return std::nullopt;
    }
    if (message.kind == detail::Message::failed) {
        stop();
        std::rethrow_exception(message.error);
    }
    return std::move(message.item);
}

void FrameFeed::close() {
    if (ended_) return;
    if (!started_) {
        ended_ = true;
        return;
    }
    stop();
}

void FrameFeed::stop() {
    if (ended_) return;
    ended_ = true;
    std::unique_lock<std::mutex> hold(state_->lock);
    state_->stop = true;
    state_->queue.clear();
    state_->changed.notify_all();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.join_timeout));
    state_->changed.wait_until(hold, deadline, [&] { return state_->finished; });
    const bool alive = !state_->finished;
    hold.unlock();
    if (alive && options_.debug)
        options_.debug(fmt::sprintf("matting-read did not stop within %.0fs of the engine letting go; it is still "
                                    "decoding for a finished request",
                                    options_.join_timeout));
}

}  // namespace tsy::alphahost
