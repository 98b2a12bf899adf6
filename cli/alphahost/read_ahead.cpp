#include "cli/alphahost/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/printf.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/core/write_folders.h"
#include "backend/base/clip/frame_store.h"
#include "backend/base/gpu/memory_budget.h"
#include "cli/alphahost/run_request.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace detail {

bool same_params(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const Json& u = a.is_number_unsigned() ? a : b;
            const Json& i = a.is_number_unsigned() ? b : a;
            return i.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(i.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto it = b.find(key);
            if (it == b.end() || !same_params(value, *it)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_params(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

struct ReadAheadState {
    std::mutex lock;
    std::condition_variable ended;
    std::shared_ptr<FrameSourceBase> source;
    std::optional<std::vector<FrameItem>> items = std::vector<FrameItem>{};
    std::exception_ptr error;
    bool stop = false;
    bool finished = false;
    bool abandoned = false;  // nobody waits for the reader: it releases what it holds
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Whether the frames read ahead leave room for one more: together they stay within the
// memory budget's share of the room, the room read again each time (it shrinks as the
// engine loads beside the reading) with what they hold themselves counted back in, and
// never past the share of the room the reading began with. What is not read ahead the run
// reads for itself.
bool room_for_another(const std::vector<FrameItem>& items, std::int64_t share_at_start) {
    if (items.empty()) return true;
    const std::int64_t each = held_bytes(items.front(), items.front().prepared.has_value());
    const auto held = static_cast<std::int64_t>(items.size()) * each;
    const int fit = memory_budget::count_within(memory_budget::usable_bytes() + held, each,
                                                std::numeric_limits<int>::max(), frame_store::BUDGET_PERCENT);
    return held + each <= share_at_start && static_cast<std::int64_t>(items.size()) < fit;
}

void fill(const std::shared_ptr<detail::ReadAheadState>& state, std::int64_t want) {
    detail::ReadAheadState& s = *state;
    // The reader alone touches the source and the items until it has finished.
    std::vector<FrameItem> items;
    std::exception_ptr error;
    const std::int64_t share_at_start = memory_budget::share(frame_store::BUDGET_PERCENT);
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(s.lock);
                if (s.stop) break;
            }
            if (static_cast<std::int64_t>(items.size()) >= want || !room_for_another(items, share_at_start)) break;
            std::optional<FrameItem> item = s.source->pull();
            if (!item) break;
            items.push_back(std::move(*item));
        }
    } catch (...) {
        error = std::current_exception();
    }
    std::shared_ptr<FrameSourceBase> orphan;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.items = std::move(items);
        s.error = error;
        s.finished = true;
        if (s.abandoned) {
            orphan = std::move(s.source);
            s.items.reset();
        }
        s.ended.notify_all();
    }
    if (orphan) orphan->close();
}

// The frames read ahead, then the rest of the same source; the source is closed at its
// end, when a pull throws, and when this is closed.
class JoinedSource final : public FrameSourceBase {
public:
    JoinedSource(std::vector<FrameItem> items, std::shared_ptr<FrameSourceBase> source)
        : items_(items.begin(), items.end()), source_(std::move(source)) {}
    ~JoinedSource() override { close(); }

    std::optional<FrameItem> pull() override {
        if (!items_.empty()) {
            FrameItem item = std::move(items_.front());
            items_.pop_front();
            return item;
        }
        if (!source_) return std::nullopt;
        try {
            std::optional<FrameItem> item = source_->pull();
            if (!item) close();
            return item;
        } catch (...) {
            close();
            throw;
        }
    }

    void close() override {
        items_.clear();
        if (auto s = std::move(source_)) s->close();
    }

private:
    std::deque<FrameItem> items_;
    std::shared_ptr<FrameSourceBase> source_;
};

// Whether the picture at `path` is no file of its own in its folder now (a link, a folder,
// anything but a file), its name looked at without following it. While the run's reads are
// pinned (the request handed over its folders' identities), the look goes through the held
// folder, as the run's own reading would: the folder at the path may be another by now. A
// folder on the way that can no longer be reached as held counts as replaced: a run reading
// for itself would be refused there too. A picture that is missing or cannot be looked at
// is no reason here; the run's own reading names it.
bool no_file_now(const fs::path& path) {
    std::optional<held_folder::HeldFolder> held;
    try {
        held = held_folder::pinned_folder(path.parent_path());
    } catch (const fs::filesystem_error&) {
        return true;
    }
    struct stat st{};
    const int rc = held ? ::fstatat(held->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW)
                        : ::lstat(path.c_str(), &st);
    return rc == 0 && !S_ISREG(st.st_mode);
}

// The first picture the request reads (a frame, or a mask) that is no longer a file of its
// own in its folder: replaced by a link since (or by anything else that is no file). The
// reading ahead, and the feed's reading on behind it, may have read it before the change;
// a run that read it now would be refused it, so nothing read ahead is handed over.
std::optional<fs::path> replaced_picture(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    for (const auto& [list, folder] : {std::pair{"frames", "frames_dir"}, std::pair{"masks", "masks_dir"}}) {
        const auto names = params.find(list);
        const auto dir = params.find(folder);
        if (names == params.end() || !names->is_array() || dir == params.end() || !dir->is_string() ||
            dir->get<std::string>().empty())
            continue;
        for (const Json& name : *names) {
            if (!name.is_string() || name.get<std::string>().empty()) continue;
            const fs::path path = fs::path(dir->get<std::string>()) / name.get<std::string>();
            if (no_file_now(path)) return path;
        }
    }
    return std::nullopt;
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the reading was stopped";
    }
}

}  // namespace

ReadAhead::ReadAhead(Json params, std::shared_ptr<FrameSourceBase> source, std::int64_t want, double join_timeout)
    : params_(std::move(params)), state_(std::make_shared<detail::ReadAheadState>()), join_timeout_(join_timeout) {
    state_->source = std::move(source);
    auto state = state_;
    std::thread reader([state, want] {
        // "matting-read-ahead", cut to the system's 15 characters.
        ::pthread_setname_np(::pthread_self(), "matting-read-ah");
        fill(state, want);
    });
    reader.detach();  // joined through `finished`, with a bound
}

ReadAhead::~ReadAhead() {
    if (!done_) close({});
}

bool ReadAhead::joined(const DebugLine& debug) {
    std::unique_lock<std::mutex> hold(state_->lock);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(join_timeout_));
    state_->ended.wait_until(hold, deadline, [&] { return state_->finished; });
    if (state_->finished) return true;
    // Left to the reader: it is told to stop and closes its source when it ends.
    state_->stop = true;
    state_->abandoned = true;
    hold.unlock();
    if (debug) debug(fmt::sprintf("matting-read-ahead did not stop within %.0fs; left to the process", join_timeout_));
    return false;
}

std::shared_ptr<FrameSourceBase> ReadAhead::take(const DebugLine& debug) {
    done_ = true;
    if (!joined(debug)) return nullptr;
    std::shared_ptr<FrameSourceBase> source;
    std::vector<FrameItem> items;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        source = std::move(state_->source);
        if (state_->items) items = std::move(*state_->items);
        state_->items.reset();
        error = state_->error;
    }
    if (error) {
        if (debug) debug("read ahead failed, the request reads for itself: " + what_of(error));
        if (source) source->close();
        return nullptr;
    }
    if (const std::optional<fs::path> replaced = replaced_picture(params_)) {
        if (debug) debug("read ahead dropped, the request reads for itself: " + replaced->string() + " is no file now");
        if (source) source->close();
        return nullptr;
    }
    if (debug) debug(fmt::sprintf("read ahead handed over: %d frame(s) read, the rest follows", items.size()));
    return std::make_shared<JoinedSource>(std::move(items), std::move(source));
}

void ReadAhead::close(const DebugLine& debug) {
    done_ = true;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->stop = true;
    }
    if (!joined(debug)) return;
    std::shared_ptr<FrameSourceBase> source;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        source = std::move(state_->source);
        state_->items.reset();
    }
    if (source) source->close();
}

ReadAheadSlot::ReadAheadSlot(Setup setup) : setup_(std::move(setup)) {}

std::uint64_t ReadAheadSlot::epoch() const {
    std::lock_guard<std::mutex> hold(lock_);
    return epoch_;
}

OpenContext ReadAheadSlot::open_context() {
    return OpenContext{.prefetch = setup_.prefetch,
                       .join_timeout = setup_.join_timeout,
                       .debug = setup_.debug,
                       .stop_asked = setup_.stop_asked,
                       .single_frame_cache = &single_frame_cache_,
                       .load_batch = setup_.load_batch};
}

void ReadAheadSlot::start(const std::shared_ptr<Engine>& engine, const Json& params,
                          std::optional<std::uint64_t> expected) {
    std::shared_ptr<ReadAhead> old;
    std::uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (expected && *expected != epoch_) return;  // a drop came first: this start is void
        old = std::move(slot_);
        mine = ++epoch_;
    }
    if (old) old->close(setup_.debug);
    std::shared_ptr<ReadAhead> fresh;
    try {
        if (!engine) throw EngineError("no engine to read ahead for");
        const Json copy = params;
        const RunRequest request = parse_run(*engine, copy, {.dry = true});
        const std::int64_t want = engine->offers_frames_ahead() ? engine->frames_ahead(request.total) : 0;
        if (want <= 0) return;
        std::shared_ptr<FrameFeed> source = open_source(*engine, request, open_context());
        fresh = std::make_shared<ReadAhead>(params, std::move(source), want, setup_.join_timeout);
    } catch (const std::exception& e) {
        if (setup_.debug) setup_.debug(std::string("read ahead not started: ") + e.what());
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (epoch_ == mine) {
            slot_ = std::move(fresh);
            return;
        }
    }
    fresh->close(setup_.debug);  // dropped while it was being started: never installed
}

std::shared_ptr<FrameSourceBase> ReadAheadSlot::take(const Json& params) {
    std::shared_ptr<ReadAhead> held;
    {
        std::lock_guard<std::mutex> hold(lock_);
        held = std::move(slot_);
    }
    if (!held) return nullptr;
    // The folders a run request names for its writes are added as it is sent, and an
    // announcement carries none: they say where frames go, not what is read.
    const auto read_part = [](Json p) {
        if (p.is_object()) p.erase(write_folders::KEY);
        return p;
    };
    if (!detail::same_params(read_part(held->params()), read_part(params))) {
        held->close(setup_.debug);
        return nullptr;
    }
    return held->take(setup_.debug);
}

void ReadAheadSlot::drop() {
    std::shared_ptr<ReadAhead> held;
    {
        std::lock_guard<std::mutex> hold(lock_);
        held = std::move(slot_);
        ++epoch_;
    }
    if (held) held->close(setup_.debug);
}

void ReadAheadSlot::fence() {
    std::lock_guard<std::mutex> hold(lock_);
    ++epoch_;
}

bool ReadAheadSlot::holds() const {
    std::lock_guard<std::mutex> hold(lock_);
    return slot_ != nullptr;
}

std::optional<Json> ReadAheadSlot::held_params() const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!slot_) return std::nullopt;
    return slot_->params();
}

}  // namespace tsy::alphahost
