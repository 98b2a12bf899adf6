#include "cli/maskserver/frame_feed.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/base/clip/frame_store.h"
#include "backend/base/clip/frame_margin.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/maskserver/crop_staging.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/plate_store.h"
#include "cli/maskserver/server.h"
#include "engines/segmentation/sam3_video.h"

namespace tsy::maskserver::sam3_frame_feed {

namespace {

namespace fs = std::filesystem;
namespace seg = tsy::segmentation;

std::int64_t bytes_of(const cv::Mat& m) { return static_cast<std::int64_t>(m.total() * m.elemSize()); }

// The decoded frames of one frames key, kept between sessions, each with the identity its
// file had when it was decoded.
struct KeptFrames {
    std::string key;
    std::vector<fs::path> files;
    bool margin = false;
    std::map<std::int64_t, cv::Mat> frames;
    std::map<std::int64_t, file_identity::FileKey> identities;
    std::int64_t bytes = 0;
};

// Why kept frames no longer show what their files hold (a file rewritten, replaced or
// gone since it was decoded); none while every one is the same file.
std::optional<std::string> stale_reason(const KeptFrames& kept) {
    for (const auto& [index, picture] : kept.frames) {
        const fs::path& file = kept.files[static_cast<std::size_t>(index)];
        const auto identity = kept.identities.find(index);
        if (identity == kept.identities.end()) return file.string() + " has no identity from its decoding";
        try {
            if (file_identity::file_key(file) != identity->second) return file.string() + " changed since it was decoded";
        } catch (const std::exception& e) {
            return file.string() + " cannot be examined (" + e.what() + ")";
        }
    }
    return std::nullopt;
}

class Feed;

void say_not_kept(const std::string& key, std::int64_t budget) {
    debug(fmt::format("[FRAME FEED] frames of {} exceed {} MB of free-RAM share; not kept", key, budget / 1048576));
}

struct Armed {
    std::optional<std::string> key;
    bool features = false;
    bool margin = false;
};

// How long a reading thread waits for more to read ahead before it ends: a session that
// stops reading (between commands, or never closed) keeps no thread.
constexpr std::chrono::milliseconds READER_LINGER{250};

struct Module {
    std::mutex mu;
    bool installed = false;
    std::optional<Armed> armed;
    std::shared_ptr<KeptFrames> kept;
    // Bumped at every release: a feed opened before it no longer hands its frames back.
    std::uint64_t generation = 0;
    std::vector<std::weak_ptr<Feed>> open;
    // One budget for the decoded frames of every session of the process and of the kept
    // set: the free-RAM share, sampled as each feed opens and again as frames are stored.
    std::int64_t held = 0;
    std::int64_t budget = 0;
    std::int64_t opened_budget = 0;
    std::optional<std::chrono::steady_clock::time_point> budget_read;
};

Module& module() {
    static Module m;
    return m;
}

// The order in which the feeds were last read: the least recently read gives its frames up first.
std::atomic<std::uint64_t> use_clock{0};

// Under the module's lock: the share as it stands now. What the rest of the process takes
// while the frames are read (the model's working memory at the frame size, other sessions)
// leaves less room in the host or the control group, and the share shrinks with it, never
// above what it was at the open; the frames held are part of the share, not of what others
// took.
// It reads the memory files of the host and the control group, so it is read again at
// most every quarter of a second, not at each frame.
void refresh_budget_locked(Module& m) {
    const auto now = std::chrono::steady_clock::now();
    if (m.budget_read && now - *m.budget_read < std::chrono::milliseconds(250)) return;
    m.budget_read = now;
    const std::int64_t share = maskserver::detail::ram_budget_source()() + m.held / 100 * frame_store::BUDGET_PERCENT;
    m.budget = std::min(m.opened_budget, share);
}

// Frames read ahead come from the heaps the reading kept (read_ahead): freed there, their
// pages stay with the process until the heaps are trimmed. Called once a feed's or the
// kept set's frames have gone, so that what the budget counts as given up is given back.
void give_back_freed_frames() { memory_budget::trim_heaps(); }

// Under the module's lock: the kept set goes, its bytes with it.
void drop_kept_locked(Module& m) {
    if (!m.kept) return;
    m.held -= m.kept->bytes;
    m.kept.reset();
    give_back_freed_frames();
}

Json release_locked(Module& m) {
    ++m.generation;
    if (!m.kept) return nullptr;
    Json stats = Json::object();
    stats["key"] = m.kept->key;
    stats["frames"] = static_cast<std::int64_t>(m.kept->frames.size());
    stats["bytes"] = m.kept->bytes;
    drop_kept_locked(m);
    return stats;
}

// The frames of a session folder: its PNG frames, else the frames a crop session staged.
std::vector<fs::path> list_frames(const fs::path& folder) {
    std::vector<fs::path> frames = get_sorted_frames(folder);
    if (!frames.empty()) return frames;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return frames;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (it->path().extension() == maskserver::detail::STAGED_CROP_EXT && it->is_regular_file(kind_ec))
            frames.push_back(it->path());
    }
    std::sort(frames.begin(), frames.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return frames;
}

class Feed final : public seg::FrameSource, public FrameFeed {
public:
    Feed(std::vector<fs::path> files, const Armed& armed, const std::shared_ptr<KeptFrames>& taken,
         std::uint64_t generation, std::int64_t budget)
        : files_(std::move(files)),
          // Every frame of the clip has its first frame's size; one that declares another
          // is refused before it is decoded.
          clip_size_(files_.empty() ? std::nullopt : still_header::declared_size(files_.front())),
          margin_(armed.margin),
          frame_bytes_(frame_bytes_of(clip_size_, margin_)),
          opened_window_(window_within(budget)),
          window_(opened_window_),
          key_(armed.key),
          generation_(generation),
          // Frames are kept for the next pass only when the whole clip fits the share: a
          // feed that starts keeping and runs out of room gives every kept frame up, so
          // the frames it held until then were taken from the engine for nothing.
          keeping_(armed.key.has_value() && (frame_bytes_ <= 0 || frame_bytes_ * num_frames() <= budget)) {
        // Frames taken over from the kept set were counted there; they are this feed's now.
        if (taken) {
            buffer_ = taken->frames;
            identities_ = taken->identities;
            buffer_bytes_ = taken->bytes;
            reported_ = buffer_bytes_;
            peak_bytes_ = buffer_bytes_;
        }
    }
    ~Feed() override { close(); }

    std::int64_t num_frames() const override { return static_cast<std::int64_t>(files_.size()); }

    cv::Mat frame(std::int64_t index) override {
        if (index < 0 || index >= num_frames())
            throw IndexError(fmt::format("frame feed: frame {} is outside the session's {} frames", index, num_frames()));
        std::unique_lock lock(mu_);
        last_use_ = ++use_clock;
        if (pos_ && index != *pos_) reverse_ = index < *pos_;
        pos_ = index;
        evict();
        wake();
        cv_.wait(lock, [&] { return in_flight_.count(index) == 0; });
        if (auto it = buffer_.find(index); it != buffer_.end()) return it->second;
        lock.unlock();
        Decoded decoded = decode(index);  // a failure reaches the reader as it stands
        lock.lock();
        ++prepared_;
        store(index, decoded);
        return decoded.picture;
    }

    std::int64_t length() const override { return num_frames(); }
    std::int64_t prepared() const override {
        std::lock_guard lock(mu_);
        return prepared_;
    }
    bool kept() const override {
        std::lock_guard lock(mu_);
        return keeping_;
    }
    std::int64_t peak_bytes() const override {
        std::lock_guard lock(mu_);
        return peak_bytes_;
    }
    bool reading() const override {
        std::lock_guard lock(mu_);
        return reader_running_;
    }

    // Gives up every decoded frame for another session that needs the room; they are
    // decoded again when this session reads them. Never waits: a feed busy right now is
    // passed over. The bytes given up.
    std::int64_t give_up() {
        std::int64_t freed = 0;
        {
            std::unique_lock lock(mu_, std::try_to_lock);
            if (!lock.owns_lock() || buffer_.empty()) return 0;
            freed = buffer_bytes_;
            buffer_.clear();
            identities_.clear();
            buffer_bytes_ = 0;
            report();
        }
        give_back_freed_frames();
        return freed;
    }
    std::uint64_t last_use() const { return last_use_; }

    void aim(std::optional<std::int64_t> anchor, bool reverse) override {
        std::lock_guard lock(mu_);
        if (anchor && *anchor >= 0 && *anchor < num_frames()) pos_ = *anchor;
        reverse_ = reverse;
        failed_.clear();
        last_use_ = ++use_clock;
        evict();
        wake();
    }

    void close() override {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            cv_.notify_all();
        }
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        // Declared first, so that it runs after the frames not handed to the kept set are freed.
        struct GiveBack {
            ~GiveBack() { give_back_freed_frames(); }
        } give_back;
        std::map<std::int64_t, cv::Mat> frames;
        std::map<std::int64_t, file_identity::FileKey> identities;
        std::int64_t bytes = 0;
        std::int64_t counted = 0;
        bool keep = false;
        {
            std::lock_guard lock(mu_);
            if (handed_back_) return;
            handed_back_ = true;
            keep = keeping_;
            frames.swap(buffer_);
            identities.swap(identities_);
            bytes = buffer_bytes_;
            buffer_bytes_ = 0;
            counted = reported_;
            reported_ = 0;
        }
        Module& m = module();
        std::lock_guard lock(m.mu);
        m.held -= counted;
        if (!keep || !key_) return;
        if (m.generation != generation_) return;  // released while this feed was open
        drop_kept_locked(m);
        m.held += bytes;
        auto kept = std::make_shared<KeptFrames>();
        kept->key = *key_;
        kept->files = files_;
        kept->margin = margin_;
        kept->frames = std::move(frames);
        kept->identities = std::move(identities);
        kept->bytes = bytes;
        m.kept = std::move(kept);
    }

private:
    // The frames an unkept feed holds around the last read within `budget`: as many as
    // fit in half of it beside the frame being read, up to KEEP_BEHIND behind it and then
    // up to READ_AHEAD ahead; the other half is the room of the engine's own arrays at the
    // frame size. In a small memory group the window itself would otherwise be most of
    // what a track holds; holding fewer only leaves the engine waiting for a decode more
    // often, its frames are the same.
    struct Window {
        std::int64_t behind = KEEP_BEHIND;
        std::int64_t ahead = READ_AHEAD;
    };
    Window window_within(std::int64_t budget) const {
        if (frame_bytes_ <= 0) return {};
        const std::int64_t beside = std::max<std::int64_t>(budget / 2 / frame_bytes_ - 1, 0);
        const std::int64_t behind = std::min(beside, KEEP_BEHIND);
        return {behind, std::min(beside - behind, READ_AHEAD)};
    }

    // Under the lock: the window follows the budget as the track goes on. The engine's
    // arrays grow with the frames it has tracked and take the room the window had as the
    // feed opened; a window sized once, then, holds frames in the room the engine needs
    // by the end of a pass. It never grows past what the budget at the open allowed.
    void fit_window() {
        std::int64_t budget = 0;
        {
            Module& m = module();
            std::lock_guard lock(m.mu);
            budget = m.budget;
        }
        const Window now = window_within(budget);
        const Window fitted{std::min(now.behind, opened_window_.behind), std::min(now.ahead, opened_window_.ahead)};
        if (fitted.behind != window_.behind || fitted.ahead != window_.ahead)
            debug(fmt::format("[FRAME FEED] window of {} behind, {} ahead in {} MB of free-RAM share", fitted.behind,
                              fitted.ahead, budget / 1048576));
        window_ = fitted;
    }

    // The bytes of one decoded frame of `clip` (8-bit RGB, grown by the margin); 0 unknown.
    static std::int64_t frame_bytes_of(const std::optional<cv::Size>& clip, bool margin) {
        if (!clip) return 0;
        cv::Size size = *clip;
        if (margin) size = frame_margin::for_frame(size.width, size.height).padded_size(size);
        return static_cast<std::int64_t>(size.area()) * 3;
    }

    struct Decoded {
        cv::Mat picture;
        // Taken before the read: a file rewritten while it is read gets another identity,
        // so its picture is never taken for the new content. None when the file could
        // not be examined: such a picture is never reused.
        std::optional<file_identity::FileKey> identity;
    };

    Decoded decode(std::int64_t index) const {
        const fs::path& file = files_[static_cast<std::size_t>(index)];
        Decoded out;
        try {
            out.identity = file_identity::file_key(file);
        } catch (const std::exception&) {
            // The read below reports a file that is not there in its own words.
        }
        cv::Mat rgb = read_plate_rgb(file, clip_size_);
        if (margin_) rgb = frame_margin::pad(rgb, frame_margin::for_frame(rgb.cols, rgb.rows));
        out.picture = std::move(rgb);
        return out;
    }

    // Under the lock. After the close nothing more is held.
    void store(std::int64_t index, const Decoded& decoded) {
        const cv::Mat& picture = decoded.picture;
        if (closed_ || buffer_.count(index)) return;
        const std::int64_t size = bytes_of(picture);
        const std::int64_t budget = make_room(size);
        if (keeping_ && budget >= 0) {
            keeping_ = false;
            say_not_kept(*key_, budget);
        }
        if (!keeping_) fit_window();
        buffer_.emplace(index, picture);
        if (decoded.identity) identities_[index] = *decoded.identity;
        buffer_bytes_ += size;
        evict();
        report();
        peak_bytes_ = std::max(peak_bytes_, buffer_bytes_);
    }

    // Under the lock: tells the module how many decoded bytes this feed holds now.
    void report() {
        const std::int64_t change = buffer_bytes_ - reported_;
        if (change == 0) return;
        reported_ = buffer_bytes_;
        Module& m = module();
        std::lock_guard lock(m.mu);
        m.held += change;
    }

    // Under the lock: room for `size` more bytes within the process's one budget, made by
    // giving up the kept set, then the frames of the other sessions, least recently read
    // first. The budget when even that is not room enough (this feed then holds only its
    // window), else -1.
    std::int64_t make_room(std::int64_t size) {
        Module& m = module();
        std::vector<std::shared_ptr<Feed>> others;
        {
            std::lock_guard lock(m.mu);
            refresh_budget_locked(m);
            if (m.held + size <= m.budget) return -1;
            if (m.kept) {
                debug("[FRAME FEED] kept frames of " + m.kept->key + " given up for the frames of a session that reads");
                drop_kept_locked(m);
                if (m.held + size <= m.budget) return -1;
            }
            for (const auto& w : m.open)
                if (auto f = w.lock(); f && f.get() != this) others.push_back(std::move(f));
        }
        std::sort(others.begin(), others.end(),
                  [](const auto& a, const auto& b) { return a->last_use() < b->last_use(); });
        for (const auto& other : others) {
            if (other->give_up() == 0) continue;
            std::lock_guard lock(m.mu);
            if (m.held + size <= m.budget) return -1;
        }
        std::lock_guard lock(m.mu);
        // What this feed holds beyond its window is its own to give up: only a keeping
        // feed can stop keeping.
        return keeping_ ? m.budget : -1;
    }

    // Under the lock: the reading thread runs while there is something to read ahead, and
    // is started again when a read asks for more.
    void wake() {
        cv_.notify_all();
        if (reader_running_ || closed_ || !next_wanted()) return;
        if (reader_.joinable()) reader_.join();  // one that has ended: it no longer holds the lock
        reader_running_ = true;
        try {
            reader_ = std::thread([this] { read_ahead(); });
        } catch (const std::system_error&) {
            // The system refused the thread (a pids limit): nothing is read ahead, and each
            // frame is read as it is asked for.
            reader_running_ = false;
        }
    }

    // Under the lock: an unkept feed holds only the frames around the last read.
    void evict() {
        if (keeping_ || !pos_) return;
        const std::int64_t lo = *pos_ - (reverse_ ? window_.ahead : window_.behind);
        const std::int64_t hi = *pos_ + (reverse_ ? window_.behind : window_.ahead);
        for (auto it = buffer_.begin(); it != buffer_.end();) {
            if (it->first < lo || it->first > hi) {
                buffer_bytes_ -= bytes_of(it->second);
                identities_.erase(it->first);
                it = buffer_.erase(it);
            } else {
                ++it;
            }
        }
        report();
    }

    // Under the lock: the next frame ahead of the last read that nobody holds or reads.
    std::optional<std::int64_t> next_wanted() const {
        if (closed_ || !pos_) return std::nullopt;
        for (std::int64_t step = 1; step <= window_.ahead; ++step) {
            const std::int64_t i = reverse_ ? *pos_ - step : *pos_ + step;
            if (i < 0 || i >= num_frames()) break;
            if (buffer_.count(i) || in_flight_.count(i) || failed_.count(i)) continue;
            return i;
        }
        return std::nullopt;
    }

    void read_ahead() {
        ::pthread_setname_np(::pthread_self(), "sam3-frame-feed");
        // Each frame's file bytes and the joined picture data are blocks of several
        // megabytes made and freed once a frame: kept in the heaps while the feed reads, the
        // next frame finds them again instead of having the kernel map and clear them
        // afresh, which took as long as the decode itself and left the track waiting on it.
        const frame_blocks::Scope reading_heaps(frame_blocks::Heaps::kept);
        std::unique_lock lock(mu_);
        while (true) {
            const bool work = cv_.wait_for(lock, READER_LINGER, [&] { return closed_ || next_wanted().has_value(); });
            if (!work || closed_) {
                reader_running_ = false;
                return;
            }
            const std::int64_t index = *next_wanted();
            in_flight_.insert(index);
            lock.unlock();
            Decoded decoded;
            bool ok = true;
            try {
                decoded = decode(index);
            } catch (...) {
                // The session's own read of this frame decodes it again and meets the
                // failure there, on the thread that can answer for it.
                ok = false;
            }
            lock.lock();
            in_flight_.erase(index);
            if (ok) {
                ++prepared_;
                store(index, decoded);
            } else {
                failed_.insert(index);
            }
            cv_.notify_all();
        }
    }

    const std::vector<fs::path> files_;
    const std::optional<cv::Size> clip_size_;
    const bool margin_;
    const std::int64_t frame_bytes_;
    const Window opened_window_;  // the window the budget allowed as the feed opened
    Window window_;               // frames held behind the last one read and read ahead of it
    const std::optional<std::string> key_;
    const std::uint64_t generation_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::int64_t, cv::Mat> buffer_;
    std::map<std::int64_t, file_identity::FileKey> identities_;  // of the frames in buffer_
    std::int64_t buffer_bytes_ = 0;
    std::int64_t reported_ = 0;  // what the module counts of buffer_bytes_
    std::int64_t peak_bytes_ = 0;
    std::set<std::int64_t> in_flight_;
    std::set<std::int64_t> failed_;
    std::optional<std::int64_t> pos_;
    bool reverse_ = false;
    bool closed_ = false;
    bool handed_back_ = false;
    bool keeping_;
    std::int64_t prepared_ = 0;
    bool reader_running_ = false;
    std::atomic<std::uint64_t> last_use_{0};
    std::thread reader_;
};

std::shared_ptr<seg::FrameSource> open_feed(const std::string& resource_path) {
    std::vector<fs::path> files = list_frames(resource_path);
    const std::int64_t budget = maskserver::detail::ram_budget_source()();
    Module& m = module();
    std::unique_lock lock(m.mu);
    m.budget = budget;
    m.opened_budget = budget;
    m.budget_read = std::chrono::steady_clock::now();
    const Armed armed = m.armed.value_or(Armed{});
    m.armed.reset();
    // A folder without frames of its own is read by the engine as it reads any folder.
    if (files.empty()) {
        lock.unlock();
        return seg::folder_frame_source(resource_path);
    }
    std::shared_ptr<KeptFrames> taken;
    if (armed.key && m.kept && m.kept->key == *armed.key && m.kept->margin == armed.margin && m.kept->files == files) {
        // Frames written again under the same names (a new render, a re-import) are
        // decoded again: the kept pictures show what the files held before.
        if (const auto why = stale_reason(*m.kept)) {
            debug("[FRAME FEED] kept frames of " + m.kept->key + " not reused: " + *why);
            release_locked(m);
        } else {
            // The frames move to the new feed, their bytes still counted once.
            taken = std::move(m.kept);
        }
    }
    auto feed = std::make_shared<Feed>(std::move(files), armed, taken, m.generation, budget);
    if (armed.key && !feed->kept())
        say_not_kept(*armed.key, budget);
    std::erase_if(m.open, [](const std::weak_ptr<Feed>& w) { return w.expired(); });
    m.open.push_back(feed);
    return feed;
}

}  // namespace

bool install(segmentation::Sam3VideoPredictor& predictor) {
    predictor.frame_source_factory = [](const std::string& resource_path, bool) { return open_feed(resource_path); };
    Module& m = module();
    std::lock_guard lock(m.mu);
    m.installed = true;
    return true;
}

bool installed() {
    Module& m = module();
    std::lock_guard lock(m.mu);
    return m.installed;
}

Json keep_for(const std::optional<std::string>& frames_key, bool features, bool margin) {
    Module& m = module();
    std::lock_guard lock(m.mu);
    Json released = nullptr;
    if (m.kept && (!frames_key || m.kept->key != *frames_key || m.kept->margin != margin)) released = release_locked(m);
    m.armed = Armed{frames_key, features, margin};
    return released;
}

std::shared_ptr<FrameFeed> feed_of(const segmentation::InferenceState* state) {
    if (state == nullptr) return nullptr;
    return std::dynamic_pointer_cast<Feed>(state->frames);
}

void close_all() {
    std::vector<std::shared_ptr<Feed>> feeds;
    {
        Module& m = module();
        std::lock_guard lock(m.mu);
        for (const auto& w : m.open)
            if (auto f = w.lock()) feeds.push_back(std::move(f));
        m.open.clear();
    }
    for (const auto& f : feeds) f->close();
}

Json release() {
    Module& m = module();
    std::lock_guard lock(m.mu);
    return release_locked(m);
}

std::int64_t held_bytes() {
    Module& m = module();
    std::lock_guard lock(m.mu);
    return m.held;
}

namespace detail {
void reset() {
    close_all();
    Module& m = module();
    std::lock_guard lock(m.mu);
    m.installed = false;
    m.armed.reset();
    drop_kept_locked(m);
    ++m.generation;
}
}  // namespace detail

}  // namespace tsy::maskserver::sam3_frame_feed
