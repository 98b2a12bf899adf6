#pragma once
// Reading the announced next request ahead: its frame source is opened exactly as the
// request would open it, and its first window of frames is read on a thread of its own
// ("matting-read-ahead") while the engine still works or loads. A later run takes what
// was read only when its params equal the announced ones (whole-map value equality);
// any other run closes it.
//
// Threads: a read-ahead may be started from the request thread, from the engine's
// last-window callback (a feed thread) and from the first-request watcher, while the
// request thread takes or drops it. The slot is guarded by a lock and an epoch: every
// drop moves the epoch on, and a start installs its read-ahead only when no drop came
// between its own drop and its install, so a read-ahead started after a drop (a failed
// run, a load) is closed, never installed. Readers left behind after the join bound
// co-own their read-ahead and source, are told to stop, and close the source when they
// end.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/alphahost/engines.h"
#include "cli/alphahost/frame_feed.h"

namespace tsy::alphahost {

using DebugLine = std::function<void(const std::string&)>;

namespace detail {
// Whole-map value equality of two request params: the same keys in any order, numbers by
// numeric value (2 equals 2.0), lists element by element, nested maps alike, null only
// to null; true and false are no numbers.
bool same_params(const Json& a, const Json& b);
struct ReadAheadState;
}  // namespace detail

class ReadAhead {
public:
    // Starts the reader at once on `want` frames of `source`.
    ReadAhead(Json params, std::shared_ptr<FrameSourceBase> source, std::int64_t want,
              double join_timeout = READER_JOIN_TIMEOUT);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    const Json& params() const { return params_; }
    // The frames read and then the rest of the same source, or none when the reading
    // failed (the source is closed) or did not end within the join bound (the reader is
    // told to stop and closes its source itself).
    std::shared_ptr<FrameSourceBase> take(const DebugLine& debug);
    // Stops the reading and releases what was read (or leaves that to a reader that does
    // not stop within the bound).
    void close(const DebugLine& debug);

private:
    bool joined(const DebugLine& debug);
    Json params_;
    std::shared_ptr<detail::ReadAheadState> state_;
    double join_timeout_;
    bool done_ = false;
};

// The host's one read-ahead slot and what starting a read-ahead needs. Co-owned by every
// thread that may start one.
class ReadAheadSlot {
public:
    struct Setup {
        int prefetch = 16;
        double join_timeout = READER_JOIN_TIMEOUT;
        DebugLine debug{};
        std::function<bool()> stop_asked{};
        BatchLoader load_batch{};  // tests only
    };
    explicit ReadAheadSlot(Setup setup);

    // The epoch now; a start given it installs nothing once a drop came after.
    std::uint64_t epoch() const;
    // Drops what the slot holds and, unless a drop came since `expected` (when given),
    // starts reading `params` ahead for `engine`. Failures end in the line "read ahead
    // not started: " and an empty slot; a failure while closing the earlier read-ahead
    // reaches the caller.
    void start(const std::shared_ptr<Engine>& engine, const Json& params,
               std::optional<std::uint64_t> expected = std::nullopt);
    // Empties the slot; the read-ahead's frames when its params equal `params` (the folders
    // a run names for its writes aside), else none (it is closed).
    std::shared_ptr<FrameSourceBase> take(const Json& params);
    // Closes and forgets what the slot holds, and moves the epoch on.
    void drop();
    // Moves the epoch on without touching the slot: starts under way install nothing.
    void fence();
    bool holds() const;
    // The params of the read-ahead in the slot (tests).
    std::optional<Json> held_params() const;

    SingleFrameCache& single_frame_cache() { return single_frame_cache_; }
    OpenContext open_context();
    const DebugLine& debug() const { return setup_.debug; }

private:
    Setup setup_;
    mutable std::mutex lock_;
    std::uint64_t epoch_ = 0;
    std::shared_ptr<ReadAhead> slot_;
    SingleFrameCache single_frame_cache_;
};

}  // namespace tsy::alphahost
