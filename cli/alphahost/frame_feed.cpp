#include "cli/alphahost/frame_feed.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/printf.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/clip/frame_store.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/server_base/image_server.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace detail {

struct Message {
    enum Kind { frame, failed, done } kind = done;
    std::optional<FrameItem> item{};
    std::optional<std::shared_future<std::any>> pending{};  // the pool's preparation of the item
    std::exception_ptr error{};
};

// The preparation pool: `width` threads named "matting-prepare", each running the
// budget's initializer first. Shutting down drops the tasks not yet begun and waits for
// the running ones.
class PreparePool {
public:
    // As many threads as the system lets start, up to `width`; RuzevuzidError when none.
    PreparePool(int width, std::function<void()> initializer) {
        worker_pool::start_threads(
            threads_, static_cast<std::size_t>(width),
            [this, initializer] {
                ::pthread_setname_np(::pthread_self(), "matting-prepare");
                if (initializer) initializer();
                work();
            },
            "matting-prepare", 1, [this] { shutdown(); });
    }
    ~PreparePool() { shutdown(); }

    std::shared_future<std::any> submit(const FramePrepare& prepare, const FrameItem& item) {
        auto task = std::make_shared<std::packaged_task<std::any()>>([prepare, item] { return prepare(item); });
        std::shared_future<std::any> result = task->get_future().share();
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closing_) throw EngineError("the preparation pool is shut down");
            tasks_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return result;
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            tasks_.clear();
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return closing_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

struct FeedState {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Message> queue;
    std::size_t capacity = 1;
    std::size_t ahead = 2;  // the most frames read and waiting at once (FeedSizes::ahead)
    std::int64_t item_bytes = 0;  // what one item takes, from the first read (reader only)
    bool stop = false;
    bool finished = false;  // the reading thread has left its body
    std::unique_ptr<PreparePool> pool;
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

// What the preparation of an item makes of it, in items again (held_bytes).
constexpr std::int64_t PREPARED_COPIES = 6;

// The batch to read next, the queue's room and the most held ahead, for the items the
// memory budget holds now (read afresh before every batch, as the process grows).
void fit_to_memory(detail::FeedState& s, const FeedOptions& o, std::size_t& batch) {
    if (s.item_bytes <= 0) return;
    const int wanted = std::max(2 * std::max(1, o.prefetch / 2), 2 * o.read_workers);
    const FeedSizes sizes = feed_sizes(memory_budget::fitting(s.item_bytes, wanted, frame_store::BUDGET_PERCENT));
    batch = sizes.batch;
    std::lock_guard<std::mutex> hold(s.lock);
    s.capacity = sizes.queue;
    s.ahead = sizes.ahead;
}

// Waits, in 0.2 s slices while the consumer has not stopped, until more frames may be read
// beside those waiting in the queue (always once the queue is empty, so that one frame is
// in flight however short the room); false once the consumer has stopped. The frames
// wanted are one, or with `batch` the batch the memory holds as the room is read (given
// back there; what it holds on entry stands while no item's size is known).
bool wait_for_room(detail::FeedState& s, const FeedOptions& o, std::size_t* batch = nullptr) {
    for (;;) {
        std::size_t fitted = batch ? *batch : 1;
        fit_to_memory(s, o, fitted);
        const std::size_t want = batch ? fitted : 1;
        std::unique_lock<std::mutex> hold(s.lock);
        if (s.stop) return false;
        if (s.queue.empty() || s.queue.size() + want <= s.ahead) {
            if (batch) *batch = fitted;
            return true;
        }
        s.changed.wait_for(hold, std::chrono::milliseconds(200));
    }
}

// The mask of one frame of a batch: none past the request's list; or what kept it from
// being read, raised when the frame's turn comes, so that the frames before it are handed
// over first.
struct BatchMask {
    std::optional<cv::Mat> mask;
    std::exception_ptr failure;
};

// The mask of frame `index` (of a plate of `plate`), read and prepared.
BatchMask frame_mask(const FeedOptions& o, std::size_t index, cv::Size plate) {
    BatchMask out;
    if (!o.masks_dir || !o.mask_names.is_array() || index >= o.mask_names.size()) return out;
    try {
        const std::string entry = o.mask_names[index].is_null() ? "" : values::str(o.mask_names[index]);
        const cv::Mat mask = entry.empty() ? cv::Mat(cv::Mat::zeros(plate, CV_8UC1))
                                           : read_mask(*o.masks_dir / entry);
        out.mask = prepare_mask(mask, o.mask_threshold, o.mask_preprocess, o.mask_policy, o.mask_morph);
    } catch (...) {
        out.failure = std::current_exception();
    }
    return out;
}

// The masks of a batch that starts at frame `start`, read and prepared side by side as its
// frames were decoded (they are held with them anyway).
std::vector<BatchMask> batch_masks(const FeedOptions& o, std::size_t start,
                                   const std::vector<std::pair<std::string, cv::Mat>>& frames) {
    std::vector<BatchMask> masks(frames.size());
    if (!o.masks_dir || !o.mask_names.is_array()) return masks;
    cpu_budget::side_by_side(cpu_budget::Kind::ENGINE_PREPARE, frames.size(), [&](std::size_t k) {
        masks[k] = frame_mask(o, start + k, frames[k].second.size());
    });
    return masks;
}

// One frame read ahead: its name and picture, and its mask; the part of the plate the
// picture was cut to, and the plate's size (none: the picture is the whole plate).
struct ReadFrame {
    std::string name;
    cv::Mat frame;
    BatchMask mask;
    std::optional<cv::Rect> part{};
    cv::Size plate{};
};

ReadFrame read_frame(const FeedOptions& o, std::size_t index) {
    const std::optional<cv::Rect> part =
        o.part_of && !o.decode.frame_store ? o.part_of(index) : std::optional<cv::Rect>();
    if (part) {
        ReadFrame out{.name = o.names[index]};
        out.frame = frame_sequence::decode_frame_part(o.frames_dir / o.names[index], o.decode, *part, out.plate);
        out.part = *part & cv::Rect(0, 0, out.plate.width, out.plate.height);
        out.mask = frame_mask(o, index, out.plate);
        return out;
    }
    auto decoded = frame_sequence::load_sequence_frames(o.frames_dir.string(), {o.names[index]}, o.decode);
    ReadFrame out{.name = std::move(decoded.front().first), .frame = std::move(decoded.front().second), .mask = {}};
    out.mask = frame_mask(o, index, out.frame.size());
    return out;
}

// How many more frames the reader may start now, `reading` being read: those the memory
// budget holds ahead now (as fit_to_memory reckons them afresh) less those read and those
// in the queue. With none being read it first waits for room for one (wait_for_room), so
// that it always has one to wait for; none once the consumer has stopped.
std::size_t reading_room(detail::FeedState& s, const FeedOptions& o, std::size_t reading) {
    if (reading == 0) {
        if (!wait_for_room(s, o)) return 0;
    } else {
        std::size_t unused = 0;
        fit_to_memory(s, o, unused);
    }
    std::lock_guard<std::mutex> hold(s.lock);
    const std::size_t held = reading + s.queue.size();
    if (held >= s.ahead) return reading == 0 ? 1 : 0;
    return s.ahead - held;
}

// Reads the request's frames (and their masks) on a pool ahead of the hand-over, each
// frame a task of its own, handed over in frame order as the first being read is done.
// The frames being read and those waiting in the queue are together no more than the
// memory holds ahead (FeedSizes::ahead), so the reader holds what it held reading a batch
// whole, and one frame when only one fits; but no frame
// waits for a batch's slowest before it is begun, and while the engine takes the frames
// as fast as they come every slot the memory holds is a frame being read. On a loaded
// machine a batch read whole would wait on the one frame whose thread was put off, and
// the engine with it. The first failure in frame order is raised at that frame's turn.
void read_in_window(detail::FeedState& s, const FeedOptions& o,
                    const std::function<bool(std::size_t, ReadFrame)>& hand_item) {
    const std::size_t count = o.names.size();
    const int width = o.read_workers > 0
                          ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(o.read_workers), count))
                          : cpu_budget::workers(cpu_budget::Kind::ENGINE_PREPARE, static_cast<std::int64_t>(count));
    if (width < 2) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!wait_for_room(s, o)) return;
            ReadFrame f = read_frame(o, i);
            if (!hand_item(i, std::move(f))) return;
        }
        return;
    }
    worker_pool::WorkerPool pool(static_cast<std::size_t>(width), cpu_budget::kind_name(cpu_budget::Kind::ENGINE_PREPARE),
                                 cpu_budget::pool_initializer(cpu_budget::Kind::ENGINE_PREPARE));
    std::deque<worker_pool::Future<ReadFrame>> reading;
    // Leaving early (a failure, a stop) drops the frames not begun; the pool then waits
    // for those being read.
    struct CancelOnExit {
        std::deque<worker_pool::Future<ReadFrame>>& reading;
        ~CancelOnExit() {
            for (auto& f : reading) f.cancel();
        }
    } cancel_on_exit{reading};
    std::size_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (stopped(s)) return;
        for (std::size_t room = reading_room(s, o, reading.size()); room > 0 && next < count; --room, ++next)
            reading.push_back(pool.submit([&o, next] { return read_frame(o, next); }));
        if (reading.empty()) return;  // stopped
        ReadFrame f = reading.front().wait();
        reading.pop_front();
        if (!hand_item(i, std::move(f))) return;
    }
}

void produce(const std::shared_ptr<detail::FeedState>& state, const FeedOptions& o, std::size_t batch) {
    detail::FeedState& s = *state;
    try {
        // What an item takes sizes every batch and the queue: from the first frame's
        // header before anything is read, else from the first item read.
        if (!o.names.empty() && !o.load_batch)
            if (const std::optional<cv::Size> size = still_header::declared_size(o.frames_dir / o.names.front())) {
                const int sample = o.decode.as_float32 ? 4 : 1;
                const std::int64_t pixels = static_cast<std::int64_t>(size->width) * size->height;
                const std::int64_t bytes = pixels * 3 * sample + (o.masks_dir ? pixels : 0);
                s.item_bytes = o.prepare ? bytes * (1 + PREPARED_COPIES) : bytes;
            }
        // Hands one read frame over (its preparation started on the pool); false once the
        // consumer has stopped.
        const auto hand_item = [&](std::size_t index, ReadFrame read) {
            if (read.mask.failure) std::rethrow_exception(read.mask.failure);
            FrameItem item{.index = static_cast<std::int64_t>(index),
                           .name = std::move(read.name),
                           .frame = std::move(read.frame),
                           .mask = std::move(read.mask.mask),
                           .part = read.part,
                           .plate = read.plate};
            if (stopped(s)) return false;
            if (s.item_bytes <= 0) {
                s.item_bytes = held_bytes(item, static_cast<bool>(o.prepare));
                std::size_t unused = batch;
                fit_to_memory(s, o, unused);
            }
            detail::Message message{.kind = detail::Message::frame};
            if (o.prepare && s.pool)
                message.pending = s.pool->submit(o.prepare, item);
            else if (o.prepare)
                item.prepared = o.prepare(item);
            message.item = std::move(item);
            return hand_over(s, std::move(message));
        };
        if (!o.load_batch) {
            read_in_window(s, o, hand_item);
        } else {
            std::size_t next_batch = batch;
            for (std::size_t start = 0; start < o.names.size(); start += next_batch) {
                if (stopped(s)) break;
                next_batch = batch;
                if (!wait_for_room(s, o, &next_batch)) break;
                const std::vector<std::string> names(
                    o.names.begin() + static_cast<std::ptrdiff_t>(start),
                    o.names.begin() + static_cast<std::ptrdiff_t>(std::min(o.names.size(), start + next_batch)));
                auto frames = o.load_batch(o.frames_dir, names);
                std::vector<BatchMask> masks = batch_masks(o, start, frames);
                bool gone = false;
                for (std::size_t k = 0; k < frames.size() && !gone; ++k)
                    gone = !hand_item(start + k, ReadFrame{.name = std::move(frames[k].first),
                                                           .frame = std::move(frames[k].second),
                                                           .mask = std::move(masks[k])});
                if (gone) break;
            }
        }
    } catch (...) {
        hand_over(s, {.kind = detail::Message::failed, .error = std::current_exception()}, true);
    }
    hand_over(s, {.kind = detail::Message::done}, true);
}

}  // namespace

FeedSizes feed_sizes(int fit) {
    fit = std::max(1, fit);
    const auto batch = static_cast<std::size_t>(std::max(1, fit / 2));
    return {.batch = batch,
            .queue = static_cast<std::size_t>(std::max(1, fit - static_cast<int>(batch))),
            .ahead = static_cast<std::size_t>(fit)};
}

std::int64_t held_bytes(const FrameItem& item, bool prepared) {
    std::int64_t bytes = static_cast<std::int64_t>(item.frame.total() * item.frame.elemSize());
    if (item.mask) bytes += static_cast<std::int64_t>(item.mask->total() * item.mask->elemSize());
    return prepared ? bytes * (1 + PREPARED_COPIES) : bytes;
}

cv::Mat read_mask(const fs::path& path) {
    std::optional<cv::Mat> mask = frame_io::read_mask_u8(path.string());
    if (!mask) throw EngineError("could not read mask " + path.string());
    return std::move(*mask);
}

cv::Mat prepare_mask(const cv::Mat& mask, const Json& threshold, const Json& preprocess, const Json& policy,
                     const Json& morph) {
    cv::Mat out = mask;
    auto amount = [](const Json& map, const char* key) {
        return map.contains(key) && values::truthy(map[key]) ? static_cast<int>(values::to_int(map[key])) : 0;
    };
    if (!policy.is_null()) out = mask_utils::apply_vuro_vared_mask_policy(out, values::str(policy));
    if (!threshold.is_null()) {
        cv::Mat binary;
        cv::threshold(out, binary, static_cast<double>(values::to_int(threshold)), 255, cv::THRESH_BINARY);
        out = binary;
    }
    if (preprocess.is_object() && !preprocess.empty())
        out = mask_utils::apply_input_mask_preprocess(
            out, amount(preprocess, "holes"), amount(preprocess, "dots"), amount(preprocess, "border"),
            preprocess.contains("fill_all_holes") && values::truthy(preprocess["fill_all_holes"]));
    if (morph.is_object() && !morph.empty())
        out = mask_utils::apply_mask_morph(out, amount(morph, "erode"), amount(morph, "dilate"));
    return out;
}

FrameFeed::FrameFeed(FeedOptions options)
    : state_(std::make_shared<detail::FeedState>()), options_(std::move(options)) {
    state_->capacity = static_cast<std::size_t>(batch_size());
    state_->ahead = 2 * state_->capacity;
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
        if (options_.prepare && options_.prepare_workers > 1) {
            if (!options_.prepare_kind)
                throw EngineError("a preparation pool needs the cpu_budget kind its width came from");
            state_->pool = std::make_unique<detail::PreparePool>(options_.prepare_workers,
                                                                 cpu_budget::pool_initializer(*options_.prepare_kind));
        }
        started_ = true;
        auto state = state_;
        FeedOptions o = options_;
        const std::size_t batch = static_cast<std::size_t>(batch_size());
        std::vector<std::thread> reader;
        worker_pool::start_threads(reader, 1, [state, o, batch] {
            ::pthread_setname_np(::pthread_self(), "matting-read");
            {
                std::optional<frame_blocks::Scope> reading_heaps;
                if (o.heaps == frame_blocks::Heaps::kept) reading_heaps.emplace(frame_blocks::Heaps::kept);
                produce(state, o, batch);
            }
            std::lock_guard<std::mutex> hold(state->lock);
            state->finished = true;
            state->changed.notify_all();
        }, "matting-read");
        reader.front().detach();  // joined through `finished`, with a bound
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
    if (message.pending) {
        try {
            message.item->prepared = message.pending->get();
        } catch (...) {
            stop();
            throw;
        }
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
    // Tasks not yet begun are dropped; running ones are waited for.
    if (state_->pool) state_->pool->shutdown();
    if (alive && options_.debug)
        options_.debug(fmt::sprintf("matting-read did not stop within %.0fs of the engine letting go; it is still "
                                    "decoding for a finished request",
                                    options_.join_timeout));
}

}  // namespace tsy::alphahost

#include "backend/base/core/file_identity.h"
#include "backend/base/core/write_folders.h"
#include "backend/base/clip/frame_store.h"

namespace tsy::alphahost {

namespace {

// The folders of the request's frames and masks, held when the request identifies them
// (the job hands their identities over with their paths).
std::vector<held_folder::Pin> hold_reads(const RunRequest& run) {
    const Json* handed = run.params.is_object() && run.params.contains(write_folders::KEY)
                             ? &run.params[write_folders::KEY]
                             : nullptr;
    if (!handed || !handed->is_array()) return {};
    const auto read_here = [&run](const Json& entry) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
        const fs::path path = fs::path(entry["path"].get<std::string>()).lexically_normal();
        return path == run.frames_dir.lexically_normal() ||
               (run.masks_dir && path == run.masks_dir->lexically_normal());
    };
    Json reads = Json::object();
    reads[write_folders::KEY] = Json::array();
    for (const Json& entry : *handed)
        if (read_here(entry)) reads[write_folders::KEY].push_back(entry);
    return write_folders::pin(reads);
}

}  // namespace

void check_reads(const RunRequest& run) { (void)hold_reads(run); }

std::shared_ptr<FrameFeed> open_source(Engine& engine, const RunRequest& run, const OpenContext& context) {
    const Json& params = run.params;
    auto value = [&](const char* key) { return params.contains(key) ? params[key] : Json(nullptr); };
    auto flag = [&](const char* key) { return params.contains(key) && values::truthy(params[key]); };
    FeedOptions o;
    if (engine.caps().READS_INTO_KEPT_HEAPS) o.heaps = frame_blocks::Heaps::kept;
    if (engine.offers_frame_preparer()) {
        if (run.engine_kwargs.is_object() && run.crop_kwargs.is_object())
            for (const auto& [key, v] : run.crop_kwargs.items())
                if (run.engine_kwargs.contains(key))
                    throw TypeError("frame_preparer() got multiple values for keyword argument '" + key + "'");
        o.prepare = engine.frame_preparer({run.engine_kwargs, run.crop_kwargs}, context.on_status);
        o.part_of = engine.frame_parts({run.engine_kwargs, run.crop_kwargs});
        o.read_workers = engine.read_workers(run.total);
        const EngineCaps caps = engine.caps();
        if (caps.PREPARE_IS_PURE) {
            if (caps.PREPARE_PINS_LIBRARY_THREADS) cpu_budget::pin_library_threads();
            const std::optional<cpu_budget::Kind> kind = cpu_budget::kind_from_name(caps.PREPARE_KIND);
            if (!kind) throw ValueError("cpu_budget has no kind '" + caps.PREPARE_KIND + "'");
            o.prepare_kind = kind;
            o.prepare_workers = cpu_budget::workers(*kind, run.total);
        }
    }
    if (context.single_frame_cache) {
        SingleFrameCache& cache = *context.single_frame_cache;
        if (run.names.size() == 1 && engine.name() == "mematte") {
            std::optional<std::string> key;
            try {
                key = file_identity::file_key(run.frames_dir / run.names.front()).text();
            } catch (const std::filesystem::filesystem_error&) {
                // No key (the frame is not there): no store, and the cache stays as it is.
            }
            if (key) {
                std::lock_guard<std::mutex> hold(cache.lock);
                if (!cache.entry || cache.entry->first != *key)
                    cache.entry.emplace(*key,
                                        std::make_shared<frame_store::FrameStore>(frame_store::budget_bytes() / 16));
                o.decode.frame_store = cache.entry->second;
            }
        } else {
            cache.clear();
        }
    }
    o.held_reads = std::make_shared<const std::vector<held_folder::Pin>>(hold_reads(run));
    o.frames_dir = run.frames_dir;
    o.names = run.names;
    o.masks_dir = run.masks_dir;
    if (run.mask_names.is_array() && !run.mask_names.empty()) {
        o.mask_names = Json::array();
        for (const Json& entry : run.mask_names)
            o.mask_names.push_back(entry.is_string() ? entry : Json(values::truthy(entry) ? values::str(entry) : ""));
    }
    o.mask_threshold = value("mask_threshold");
    o.mask_preprocess = value("mask_preprocess");
    o.mask_policy = value("mask_policy");
    o.mask_morph = value("mask_morph");
    o.decode.as_float32 = flag("as_float32");
    o.decode.gamma_correct_exr = flag("gamma_correct_exr");
    o.decode.is_exr_sequence = flag("is_exr_sequence");
    if (params.contains("highlight_rolloff")) o.decode.highlight_rolloff = params["highlight_rolloff"];
    o.prefetch = context.prefetch;
    o.join_timeout = context.join_timeout;
    o.debug = context.debug;
    o.stop_asked = context.stop_asked;
    o.load_batch = context.load_batch;
    return std::make_shared<FrameFeed>(std::move(o));
}

}  // namespace tsy::alphahost
