#include "cli/erasehost/raw_delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/predict.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

bool _dump_raw_enabled(const Json& params) {
    if (params.is_object()) {
        if (auto it = params.find("dump_raw_levels"); it != params.end()) return values::truthy(*it);
    }
    const char* raw = std::getenv(DUMP_RAW_ENV);
    return payload_bool::says_on(raw ? raw : "");
}

CallbackSlot<WriteExrFn>& exr_writer() {
    static CallbackSlot<WriteExrFn> slot;
    static const bool bound = [] {
        // Left to the system to flush, each: the removal that asked for the frames flushes
        // its delivery folder in one batch before its run record says they are there. Each
        // header says from the frame's one write what its values are, as a delivered frame's
        // must: the removal adds nothing to a frame that says so already, rather than read
        // and write every frame of its delivery again.
        slot = WriteExrFn([](const std::string& path, const cv::Mat& bgr) {
            if (!frame_io::write_exr_frame(
                    path, bgr,
                    {.text = {{std::string(frame_io::PLATE_ENCODING_ATTRIBUTE), std::string(DELIVERED_ENCODING)}},
                     .durable = false}))
                return false;
            // Its data starts out to the disk now, while the fill goes on: the removal's flush
            // of its delivery at the end then finds the frames written or on their way rather
            // than waiting for all of them at once. It makes nothing durable by itself.
            durable::start_writing(fs::path(path));
            return true;
        });
        return true;
    }();
    (void)bound;
    return slot;
}

void check_delivery_stem(const std::string& stem) {
    const bool escapes = stem == "." || stem == ".." || stem.find('/') != std::string::npos ||
                         stem.find('\\') != std::string::npos || stem.find('\0') != std::string::npos;
    if (escapes)
        throw ValueError("delivery_stem " + values::repr(stem) +
                         " is not a plain file-name stem: frames would be written outside the delivery folder");
}

std::string ExrSequenceWriter::frame_name(std::int64_t frame) const {
    return fmt::format("{}_{:06d}.exr", stem, frame);
}

void ExrSequenceWriter::write_one(const torch::Tensor& arr_thwc, const fs::path& target_dir, std::int64_t t) const {
    const torch::Tensor frame = arr_thwc[t].flip({-1}).to(torch::kFloat32).contiguous();
    const int h = static_cast<int>(frame.size(0)), w = static_cast<int>(frame.size(1));
    const int c = static_cast<int>(frame.size(2));
    const cv::Mat bgr = cv::Mat(h, w, CV_32FC(c), const_cast<float*>(frame.data_ptr<float>())).clone();
    write_bgr(bgr, target_dir, t);
}

void ExrSequenceWriter::write_rgb(const cv::Mat& rgb, const fs::path& target_dir, std::int64_t t) const {
    cv::Mat f, bgr;
    rgb.convertTo(f, CV_32F);
    cv::flip(f.reshape(1, f.rows * f.cols), bgr, 1);
    write_bgr(bgr.reshape(f.channels(), f.rows), target_dir, t);
}

void ExrSequenceWriter::write_bgr(const cv::Mat& bgr, const fs::path& target_dir, std::int64_t t) const {
    const fs::path out = target_dir / frame_name(first + t);
    const bool ok = write_exr ? write_exr(out.string(), bgr) : false;
    if (!ok) throw std::runtime_error("could not write " + out.string());
}

std::int64_t ExrSequenceWriter::operator()(const torch::Tensor& arr_thwc, const fs::path& target_dir) const {
    check_delivery_stem(stem);
    (void)held_folder::HeldFolder::make(target_dir);
    const std::int64_t available = arr_thwc.size(0);
    const std::int64_t wanted = count > 0 ? count : available;
    if (available < wanted)
        throw ValueError(fmt::format("model returned {} frame(s) for a {}-frame run", available, wanted));
    const auto t0 = std::chrono::steady_clock::now();
    const int threads = cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP, wanted);
    worker_pool::WorkerPool pool(static_cast<std::size_t>(threads), "void-exr",
                                 cpu_budget::pool_initializer(cpu_budget::Kind::ALPHA_MAP));
    std::vector<worker_pool::Future<void>> tasks;
    tasks.reserve(static_cast<std::size_t>(wanted));
    try {
        for (std::int64_t t = 0; t < wanted; ++t)
            tasks.push_back(pool.submit([this, &arr_thwc, &target_dir, t] { write_one(arr_thwc, target_dir, t); }));
        // In index order, so the lowest failing frame is the one reported.
        for (auto& task : tasks) task.wait();
    } catch (...) {
        for (auto& task : tasks) task.cancel();
        pool.shutdown();
        throw;
    }
    pool.shutdown();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    debug(fmt::format("{} frame(s) written in {:.1f}s", wanted, elapsed));
    if (available > wanted) debug(fmt::format("dropped {} padding frame(s) past the run", available - wanted));
    return wanted;
}

torch::Tensor _videos_to_thwc(const torch::Tensor& videos) {
    // To the host before the float conversion, so it costs no device memory.
    const torch::Tensor host = videos.detach().to(torch::kCPU).to(torch::kFloat32);
    if (host.dim() != 5) throw ValueError("videos must be laid out [videos, channels, frames, height, width]");
    return host[0].permute({1, 2, 3, 0}).contiguous();
}

namespace {

// What one installation replaced and shares with its replacements and its unpatch.
struct Installation {
    fs::path out_dir;
    ExrSequenceWriter writer;
    ec::UtilsModule* utils = nullptr;
    ec::SaveVideosGridFn utils_save;
    ec::SaveInoutRowFn utils_inout;
    ec::PredictScriptModule* script = nullptr;
    ec::SaveVideosGridFn script_save;  // empty: the script had none
    ec::SaveInoutRowFn script_inout;
    bool done = false;
};

// A frame handed on, held until it is written: in blue-green-red order when it came as
// float red-green-blue, the order the file takes (its writer then makes no copy of its
// own), else as it came.
struct Held {
    cv::Mat pixels;
    bool bgr = false;
    std::atomic<bool> written{false};  // set by its writer once the file is written
};

// The buffers of frames written already, which the next frames are copied into: a fresh
// buffer of a frame's size is a new mapping (give_large_blocks_back), whose every page the
// copy faults in, at several times the cost of the copy, on the fill's thread. A buffer is
// made only when none is spare, so there are never more buffers than frames were held
// unwritten at once. Once every buffer handed out has come back, the writers have caught up
// with the fill, which has gone on to its next window: the spares then go back to the
// system rather than wait out that window beside it (a window's frames, their flows and a
// writer's worth of spares at once would grow the server with the window).
class SpareBuffers {
public:
    cv::Mat take(int rows, int cols, int type) {
        std::lock_guard hold(mutex_);
        ++out_;
        while (!spare_.empty()) {
            cv::Mat b = std::move(spare_.back());
            spare_.pop_back();
            if (b.rows == rows && b.cols == cols && b.type() == type) return b;
        }
        return cv::Mat(rows, cols, type);
    }
    void give(cv::Mat&& buffer) {
        std::lock_guard hold(mutex_);
        if (out_ > 0 && --out_ == 0) {
            spare_.clear();
            buffer.release();
            return;
        }
        spare_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<cv::Mat> spare_;
    std::size_t out_ = 0;  // buffers taken and not given back yet
};

// A streamed run's delivery: each frame written as it comes, the frames past the run's
// count dropped, the count checked at the end. The writes (a float EXR each, compressed)
// run on a pool of "void-exr" threads beside the fill, as many frames waiting as the
// memory holds up to the fill's window and MOST_WAITING (at least two a thread), so the fill hands a frame
// on and goes on (where the budget leaves one writer, on the fill's thread); when that
// many wait, the fill's thread writes the newest one the pool has not started before it
// waits on the oldest.
// Each frame is its own file, so the bytes are those one writer makes. A failed write is
// raised by a later write or by the finish, the lowest failing frame first. At the finish
// the fill's own threads are free: the frames no writer has taken yet are written on
// them, beside the pool.
class ExrSink : public ec::FrameSink {
public:
    ExrSink(std::shared_ptr<Installation> record, std::int64_t window) : record_(std::move(record)), window_(window) {
        (void)held_folder::HeldFolder::make(record_->out_dir);
    }
    ~ExrSink() override {
        // Left unfinished (the run failed): what has not started is dropped, the rest waited for.
        for (auto& p : pending_) p.task.cancel();
        if (pool_) pool_->shutdown();
    }
    ExrSink(const ExrSink&) = delete;
    ExrSink& operator=(const ExrSink&) = delete;

    void write(const cv::Mat& rgb) override {
        const std::int64_t t = offered_++;
        if (record_->writer.count > 0 && t >= record_->writer.count) return;
        if (t == 0) {
            height_ = rgb.rows;
            width_ = rgb.cols;
            start_pool(rgb);
        }
        if (!pool_) {
            record_->writer.write_rgb(rgb, record_->out_dir, t);
            return;
        }
        // The frames written already hold no pixels: they leave the count of those waiting.
        while (!pending_.empty() && !pending_.front().here && pending_.front().frame->written.load()) wait_oldest();
        if (pending_.size() >= most_pending_) {
            // The writers are behind: rather than only wait on the oldest, this thread
            // writes the newest frame they have not started.
            std::size_t below = pending_.size();
            if (Pending* p = take_back_newest(below)) write_taken(*p, spares_.get());
            while (pending_.size() >= most_pending_) wait_oldest();
        }
        auto frame = std::make_shared<Held>();
        if (rgb.type() == CV_32FC3) {
            // The channels' swap is the copy the frame is kept by.
            frame->pixels = spares_->take(rgb.rows, rgb.cols, CV_32FC3);
            cv::cvtColor(rgb, frame->pixels, cv::COLOR_RGB2BGR);
            frame->bgr = true;
        } else {
            frame->pixels = rgb.clone();
        }
        worker_pool::Future<void> task = pool_->submit(
            [record = record_, spares = spares_, frame, t] { write_held(*record, *frame, t, spares.get()); });
        pending_.push_back(Pending{std::move(task), std::move(frame), t});
    }
    void finish() override {
        write_the_waiting_here();
        while (!pending_.empty()) wait_oldest();
        const std::int64_t wanted = record_->writer.count > 0 ? record_->writer.count : offered_;
        if (offered_ < wanted)
            throw ValueError(fmt::format("model returned {} frame(s) for a {}-frame run", offered_, wanted));
        record_->done = true;
        debug(fmt::format("delivery: {} frame(s) {}_{:06d}.. HxW={}x{} -> {}", wanted, record_->writer.stem,
                          record_->writer.first, height_, width_, record_->out_dir.string()));
        if (offered_ > wanted) debug(fmt::format("dropped {} padding frame(s) past the run", offered_ - wanted));
    }

private:
    // Sized by the frames still to come and the memory a frame and its float copy take;
    // under a pids limit by the room left now as well, since the fill's own pools are
    // already running beside it. The frames waiting are bounded by the fill's window and by
    // a count of their own, not by the clip: held up to a whole window of them, the server
    // grew by a frame's copy for every frame of the window a longer clip gives (about 2 MB a
    // frame at 720p), and a long clip on slow storage would hold frames by its length.
    void start_pool(const cv::Mat& rgb) {
        const std::int64_t frames = record_->writer.count > 0 ? record_->writer.count : 0;
        const std::int64_t bytes_each = static_cast<std::int64_t>(rgb.total()) * rgb.channels() * 2 *
                                        static_cast<std::int64_t>(sizeof(float));
        const int threads = detail::threads_in_room(cpu_budget::workers_within(
            cpu_budget::Kind::ALPHA_MAP, bytes_each, 2, frames > 0 ? std::optional<std::int64_t>(frames) : std::nullopt));
        // One writer is the fill's own thread: no thread is started for it.
        if (threads <= 1) return;
        pool_.emplace(static_cast<std::size_t>(threads), "void-exr",
                      cpu_budget::pool_initializer(cpu_budget::Kind::ALPHA_MAP));
        // The fill hands its frames on a window at a time: as many may wait as the memory
        // holds copies of (a frame at the sample size is small), so that the fill goes on to
        // its next window while the last one is written, rather than waiting on the writers.
        const std::int64_t held_each = static_cast<std::int64_t>(rgb.total() * rgb.elemSize());
        std::int64_t most = frames > 0 ? std::min<std::int64_t>(frames, MOST_WAITING) : MOST_WAITING;
        if (window_ > 0) most = std::min(most, window_);
        const int waiting =
            memory_budget::fitting(held_each, static_cast<int>(std::min<std::int64_t>(most, INT_MAX)), WAITING_PERCENT);
        most_pending_ = std::max(2 * static_cast<std::size_t>(threads), static_cast<std::size_t>(waiting));
    }
    // A frame handed to the pool; `here` once it was taken back to be written on the
    // fill's threads, its failure then kept in `failure`.
    struct Pending {
        worker_pool::Future<void> task;
        std::shared_ptr<Held> frame;
        std::int64_t t = 0;
        bool here = false;
        std::exception_ptr failure;
    };

    // Writes `frame` as frame `t`, its buffer then given to `spares` (when given) or let go.
    static void write_held(const Installation& record, Held& frame, std::int64_t t, SpareBuffers* spares) {
        if (frame.bgr) record.writer.write_bgr(frame.pixels, record.out_dir, t);
        else record.writer.write_rgb(frame.pixels, record.out_dir, t);
        if (spares && frame.bgr) spares->give(std::move(frame.pixels));
        else frame.pixels.release();
        frame.written.store(true);
    }

    void wait_oldest() {
        Pending oldest = std::move(pending_.front());
        pending_.pop_front();
        if (!oldest.here) oldest.task.wait();
        else if (oldest.failure) std::rethrow_exception(oldest.failure);
    }

    // The frames no writer has started, written on the fill's threads beside the pool: the
    // pool starts its frames oldest first, so each of these threads takes back the newest
    // one not started yet, one at a time, until the two meet, and every thread writes
    // until no frame is left.
    void write_the_waiting_here() {
        // Under a pids limit the fill's threads may be gone, and starting them again takes
        // room the pools were sized without; under a memory group the pool was sized to
        // the writes the group holds, and more beside it would pass that.
        if (!pool_ || pending_.empty() || cpu_budget::task_room() || memory_budget::group_limit()) return;
        std::mutex mutex;
        std::size_t unclaimed = pending_.size();  // the frames below this one the pool may still take
        const int helpers = std::max(1, cv::getNumThreads());
        cv::parallel_for_(cv::Range(0, helpers), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i)
                for (;;) {
                    Pending* p = nullptr;
                    {
                        std::lock_guard hold(mutex);
                        p = take_back_newest(unclaimed);
                    }
                    if (!p) break;
                    // No frame comes after: its buffer is let go.
                    write_taken(*p, nullptr);
                }
        });
    }

    // The newest frame below `below` that the pool has not started, taken back from it
    // (`below` moved down to it); none once the pool has started one, as it starts them
    // oldest first.
    Pending* take_back_newest(std::size_t& below) {
        while (below > 0) {
            Pending& p = pending_[--below];
            if (p.here) continue;
            if (!p.task.cancel()) {
                below = 0;
                return nullptr;
            }
            p.here = true;
            return &p;
        }
        return nullptr;
    }
    // A frame taken back from the pool, written on this thread, its failure kept.
    void write_taken(Pending& p, SpareBuffers* spares) {
        try {
            write_held(*record_, *p.frame, p.t, spares);
        } catch (...) {
            p.failure = std::current_exception();
        }
        p.frame.reset();
    }

    static constexpr int MOST_WAITING = 16;     // frames waiting at most (beside two a writer)
    static constexpr int WAITING_PERCENT = 10;  // of the memory room, for the waiting frames

    std::shared_ptr<Installation> record_;
    std::int64_t window_ = 0;
    std::optional<worker_pool::WorkerPool> pool_;
    std::deque<Pending> pending_;
    std::shared_ptr<SpareBuffers> spares_ = std::make_shared<SpareBuffers>();
    std::size_t most_pending_ = 1;
    std::int64_t offered_ = 0;
    int height_ = 0;
    int width_ = 0;
};

}  // namespace

std::function<void()> _install_raw_dump_hooks(const fs::path& out_dir,
                                              const std::shared_ptr<ec::CogVideoXFunInpaintPipeline>&, int,
                                              const RawDumpOptions& options) {
    // Refused before anything is made or replaced.
    check_delivery_stem(options.stem);
    (void)held_folder::HeldFolder::make(out_dir);
    auto record = std::make_shared<Installation>();
    record->out_dir = out_dir;
    record->utils = &ec::utils_module();
    record->utils_save = record->utils->save_videos_grid.get();
    record->utils_inout = record->utils->save_inout_row.get();
    if (!record->utils_save || !record->utils_inout)
        throw ec::RuntimeError("the repository's utilities module lacks its movie writers");
    try {
        record->script = &ec::predict_script_module();
        record->script_save = record->script->save_videos_grid.get();
        record->script_inout = record->script->save_inout_row.get();
    } catch (const std::exception&) {
        record->script = nullptr;
        record->script_save = nullptr;
        record->script_inout = nullptr;
    }
    const WriteExrFn write = exr_writer().get();
    if (!write) throw ec::RuntimeError("the frame I/O module has no EXR writer");
    record->writer = ExrSequenceWriter{.stem = options.stem, .first = options.first, .count = options.count,
                                       .write_exr = write};

    const ec::SaveVideosGridFn whole_save = [record](const torch::Tensor& videos, const std::string&, int) {
        if (record->done) {
            debug("delivery already written; ignoring a later save");
            return;
        }
        const torch::Tensor arr = _videos_to_thwc(videos);
        const std::int64_t n = record->writer(arr, record->out_dir);
        record->done = true;
        debug(fmt::format("delivery: {} frame(s) {}_{:06d}.. HxW={}x{} -> {}", n, record->writer.stem,
                          record->writer.first, arr.size(1), arr.size(2), record->out_dir.string()));
    };
    const ec::SaveVideosGridFn patched_save = ec::StreamingVideoWriter{
        whole_save, [record, window = options.window](const std::string&, int, int, int) -> std::unique_ptr<ec::FrameSink> {
            if (record->done) {
                debug("delivery already written; ignoring a later save");
                return nullptr;
            }
            return std::make_unique<ExrSink>(record, window);
        }};
    const ec::SaveInoutRowFn patched_inout = ec::StreamingRowWriter{
        [](const torch::Tensor&, const torch::Tensor&, const torch::Tensor&, const std::string&, int) {
            debug("tuple preview skipped (nothing reads it)");
        },
        [](const std::string&, int, int, int) -> std::unique_ptr<ec::FrameSink> {
            debug("tuple preview skipped (nothing reads it)");
            return nullptr;
        }};

    record->utils->save_videos_grid = patched_save;
    record->utils->save_inout_row = patched_inout;
    if (record->script) {
        if (record->script_save) record->script->save_videos_grid = patched_save;
        if (record->script_inout) record->script->save_inout_row = patched_inout;
    }
    // The replacements hold the record; unpatch holds it too, and may run twice.
    return [record] {
        record->utils->save_videos_grid = record->utils_save;
        record->utils->save_inout_row = record->utils_inout;
        if (record->script) {
            if (record->script_save) record->script->save_videos_grid = record->script_save;
            if (record->script_inout) record->script->save_inout_row = record->script_inout;
        }
    };
}

}  // namespace tsy::erasehost
