#pragma once
// The frame feed: what serves a video session's frames to the video predictor. Once
// installed on a predictor, every session it opens reads its frames through a feed: the
// frames of the session's folder (its PNG frames, or the BMP frames a crop session staged),
// decoded as 8-bit RGB, grown by the whole-plate frame margin when the session has one, and
// read ahead on a thread of the feed's own in the direction the session walks, a thread
// that runs only while the session reads.
//
// A session opened under a frames key keeps its decoded frames when its feed closes, so
// that the next session on the same frames (the next pass of a track) takes them without
// decoding again. One key is kept at a time, and only while the frames fit the host-memory
// share of an in-memory cache (the server's free-RAM share, frame_store::budget_bytes);
// a clip beyond the share as the feed opens is held only around the frame being read from
// the start, and decoded again by each later pass. release() frees what is kept. That share is one budget for the frames of
// every session of the process and of the kept set (see held_bytes).
//
// keep_for() arms the feed for the one session about to open; the predictor's next start
// consumes it. Everything here is called from the server's command thread; each feed's
// reading thread touches only that feed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/base/core/json.h"

namespace tsy::segmentation {
struct InferenceState;
class Sam3VideoPredictor;
}  // namespace tsy::segmentation

namespace tsy::maskserver::sam3_frame_feed {

// Frames the reading thread decodes ahead of the last frame read, in the walk's direction,
// at most: fewer when the window would not fit the free-RAM share, as the feed opens and
// as that share shrinks while the session reads.
inline constexpr std::int64_t READ_AHEAD = 8;
// Frames behind the last one read that an unkept feed still holds, at most: fewer, and
// before any is read ahead, in the same small share.
inline constexpr std::int64_t KEEP_BEHIND = 2;

// One session's feed, as the server sees it.
class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    // The session's frame count.
    virtual std::int64_t length() const = 0;
    // How many frames this feed decoded itself (frames taken over from a kept set are not
    // counted).
    virtual std::int64_t prepared() const = 0;
    // Whether the feed's frames stay kept under its frames key once it is closed.
    virtual bool kept() const = 0;
    // The most decoded-frame bytes the feed has held at once.
    virtual std::int64_t peak_bytes() const = 0;
    // Whether its reading thread runs (only while the session reads).
    virtual bool reading() const = 0;
    // Points the read-ahead at `anchor` (none: where the last read was) and the direction
    // of the pass about to run.
    virtual void aim(std::optional<std::int64_t> anchor, bool reverse) = 0;
    // Stops the reading thread and hands the frames to the kept set when they are kept.
    // Reads after a close still work, decoded on the reader's own thread.
    virtual void close() = 0;
};

// Puts the feed between `predictor` and its frames. Gives true.
bool install(segmentation::Sam3VideoPredictor& predictor);
// Whether a feed has been installed on a predictor of this process.
bool installed();

// Arms the feed for the session about to open: its frames key (none: nothing is kept),
// whether image features are to be kept too (the CPU engine derives its features from the
// frames at every use, so the frames are all there is to keep), and whether frames carry
// the whole-plate margin. Frames kept under another key, or with another margin, are
// released first: the result is what release() gave for them, null when nothing was.
Json keep_for(const std::optional<std::string>& frames_key, bool features, bool margin);

// The feed of a session's inference state; null for none (and for a null state).
std::shared_ptr<FrameFeed> feed_of(const segmentation::InferenceState* state);

// Closes every feed that is still open.
void close_all();

// Frees the kept frames: {"key", "frames", "bytes"} of what was freed, or null.
Json release();

// The decoded-frame bytes that every open feed and the kept set hold together. They stay
// within one budget, the free-RAM share: a session that reads takes the room of the
// sessions read least recently, whose frames are decoded again when they read them.
std::int64_t held_bytes();

namespace detail {
// Back to the state of a new process (tests).
void reset();
}  // namespace detail

}  // namespace tsy::maskserver::sam3_frame_feed
