#pragma once
// The frame feed of a run: a reading thread ("matting-read") has the request's frames and
// masks decoded ahead of the engine, each frame on its own as soon as the memory budget
// holds it (a batch from a loader given in the options), and hands them over through a
// bounded queue; the engine pulls them in order. An engine whose per-frame preparation is pure gets it
// run on a pool ("matting-prepare") whose width the CPU budget sets; the items still come
// in frame order. Closing the source stops the reader, waiting for it at most the join
// bound; a reader stuck in a long decode is left to end by itself and hands nothing more
// over.
//
// Threads: one consumer at a time pulls and closes (it may change threads between
// pulls); the reading thread and the pool co-own the feed's state, so they may outlive
// the source.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/frame_sequence.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "cli/alphahost/engines.h"
#include "cli/alphahost/run_request.h"

namespace tsy::alphahost {

// Seconds a stopping source waits for its reading thread.
inline constexpr double READER_JOIN_TIMEOUT = frame_sequence::READER_JOIN_TIMEOUT;

// A lazy, ordered sequence of frame items with an end and a close. One consumer at a time.
class FrameSourceBase {
public:
    virtual ~FrameSourceBase() = default;
    // The next item, none at the end; throws, at its frame, what ended the reading.
    virtual std::optional<FrameItem> pull() = 0;
    // Stops whatever reads for the source; later pulls report the end. Never throws.
    virtual void close() = 0;
};

// Decodes the frames of one batch: (name, picture) per name, in order; may throw.
using BatchLoader = std::function<std::vector<std::pair<std::string, cv::Mat>>(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names)>;

struct FeedOptions {
    std::filesystem::path frames_dir;
    std::vector<std::string> names;
    std::optional<std::filesystem::path> masks_dir{};
    Json mask_names = nullptr;
    // How each mask is prepared (the request's mask_threshold, mask_preprocess,
    // mask_policy and mask_morph, null when not given).
    Json mask_threshold = nullptr;
    Json mask_preprocess = nullptr;
    Json mask_policy = nullptr;
    Json mask_morph = nullptr;
    FramePrepare prepare{};
    // The part of the plate frame `index`'s preparation reads (its window), none for the
    // whole plate: such a frame is decoded and handed over cut to that part (FrameItem::
    // part), a PNG decoded only down to the part's last row. Not used with a frame store,
    // which keeps whole pictures.
    std::function<std::optional<cv::Rect>(std::size_t index)> part_of{};
    int prepare_workers = 1;                     // above 1: a pool of that width
    std::optional<cpu_budget::Kind> prepare_kind{};
    int prefetch = 16;                           // B = max(prefetch / 2, 1)
    // Above 0: the frames are read on a pool of that width (at most one a frame), and the
    // frames held ahead (read, being read or queued) are at least twice as many as far as
    // the memory holds them, so that every reader has a frame while the queue holds as
    // many. 0: the pool is ENGINE_PREPARE's width and the prefetch alone sets what is held.
    int read_workers = 0;
    // kept: the buffers the readers make (a file's bytes, a codec's lines) come from the
    // C library's heaps for as long as the feed reads, found again by the next frame
    // rather than mapped afresh (a frame_blocks::Scope of them, held by the reading
    // thread; as_they_are holds none). A feed started ahead of its run reads before the
    // run's own Scope begins: each of its readers' first frames would otherwise make and
    // unmap a few mappings, every one of them taking the process's memory map for itself,
    // which a busy machine's scheduler can hold for milliseconds while the other readers
    // wait.
    frame_blocks::Heaps heaps = frame_blocks::Heaps::as_they_are;
    frame_sequence::DecodeOptions decode{};
    BatchLoader load_batch{};                    // default: load_sequence_frames under `decode`
    double join_timeout = READER_JOIN_TIMEOUT;   // shorter in tests
    std::function<void(const std::string&)> debug{};
    std::function<bool()> stop_asked{};          // the host asked to stop: pulls end
    // The folders the frames and masks are read from, held as the job checked them for as
    // long as the reading thread reads (it co-owns them).
    std::shared_ptr<const std::vector<held_folder::Pin>> held_reads{};
};

namespace detail {
struct FeedState;
}

class FrameFeed final : public FrameSourceBase {
public:
    explicit FrameFeed(FeedOptions options);
    ~FrameFeed() override;
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // The first pull starts the reading thread (and the pool). base_server::StopInterrupt
    // when the host was asked to stop while the pull waited; EngineError when a pool
    // width comes without the CPU-budget kind it was sized for.
    std::optional<FrameItem> pull() override;
    void close() override;

    int batch_size() const;

private:
    void stop();
    std::shared_ptr<detail::FeedState> state_;
    FeedOptions options_;
    bool started_ = false;
    bool ended_ = false;
};

// How a feed splits the `fit` frames the memory budget holds ahead of the engine (at least
// one): the batch it reads at once, the queue's room, and the most frames read and
// waiting together, which is `fit` itself. When only one fits, the batch and the queue
// are one frame each, but the next frame is read only once the queue is empty, so one
// frame is in flight, not two.
struct FeedSizes {
    std::size_t batch = 1;
    std::size_t queue = 1;
    std::size_t ahead = 1;
    bool operator==(const FeedSizes&) const = default;
};
FeedSizes feed_sizes(int fit);

// Host memory a frame item takes while it waits to be used: its picture and mask, and,
// when the engine prepares it, what the preparation makes of it (float copies of the
// picture, trimaps, crops: an estimate of a few times the item again).
std::int64_t held_bytes(const FrameItem& item, bool prepared);

// A mask file as one 8-bit channel; EngineError "could not read mask <path>".
cv::Mat read_mask(const std::filesystem::path& path);

// The mask after, in this order and each only when its setting is given: the mask
// policy, the binary threshold (above it 255, else 0), the clean-up of a non-empty
// `preprocess` map (holes, dots, border, fill_all_holes) and the erode / dilate of a
// non-empty `morph` map. No setting: the mask itself.
cv::Mat prepare_mask(const cv::Mat& mask, const Json& threshold = nullptr, const Json& preprocess = nullptr,
                     const Json& policy = nullptr, const Json& morph = nullptr);

}  // namespace tsy::alphahost

namespace tsy::frame_store {
class FrameStore;
}

// Opening a run's frame source (the run command's and the read-ahead's one road).
namespace tsy::alphahost {

// The decoded frame of the last one-frame "mematte" request, kept for the next one on the
// same unchanged file. Guarded by its own lock: the request thread and a thread that
// starts a read-ahead may both open sources.
struct SingleFrameCache {
    std::mutex lock;
    std::optional<std::pair<std::string, std::shared_ptr<frame_store::FrameStore>>> entry;
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        entry.reset();
    }
};

struct OpenContext {
    int prefetch = 16;
    double join_timeout = READER_JOIN_TIMEOUT;
    std::function<void(const std::string&)> debug{};
    std::function<bool()> stop_asked{};
    SingleFrameCache* single_frame_cache = nullptr;
    BatchLoader load_batch{};  // tests only
    // The run's status callback for the engine's preparer; none for a read-ahead.
    std::function<void(const std::string&)> on_status{};
};

// The frame source of a parsed run on `engine`: the engine's preparer built (on a pool of
// the CPU budget's width when it is pure), the mask and decode settings of the request,
// and for a one-frame "mematte" run the single-frame store. Nothing is read yet; the
// folders it reads are held as the request identifies them (write_folders), and one whose
// path leads elsewhere by now is refused, naming it (filesystem_error).
// TypeError for a keyword found in both the engine and the crop keywords.
std::shared_ptr<FrameFeed> open_source(Engine& engine, const RunRequest& run, const OpenContext& context);

// The folders the run reads, as the request identifies them, checked as open_source checks
// them: filesystem_error naming one whose path leads elsewhere by now. For a run that takes
// over frames read ahead from the folders as they stood when the reading began.
void check_reads(const RunRequest& run);

}  // namespace tsy::alphahost
