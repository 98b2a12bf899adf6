#pragma once
// The frame feed of a run: a reading thread ("matting-read") decodes the request's frames
// and masks in batches ahead of the engine and hands them over through a bounded queue;
// the engine pulls them in order. Closing the source stops the reader, waiting for it at
// most the join bound; a reader stuck in a long decode is left to end by itself and
// hands nothing more over.
//
// Threads: one consumer at a time pulls and closes (it may change threads between
// pulls); the reading thread co-owns the feed's state, so it may outlive the source.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "cli/alphahost/engines.h"

namespace tsy::alphahost {

// Seconds a stopping source waits for its reading thread.
inline constexpr double READER_JOIN_TIMEOUT = 2.0;

// Decodes the frames of one batch: (name, picture) per name, in order; may throw.
using BatchLoader = std::function<std::vector<std::pair<std::string, cv::Mat>>(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names)>;

struct FeedOptions {
    std::filesystem::path frames_dir;
    std::vector<std::string> names;
    std::optional<std::filesystem::path> masks_dir{};
    Json mask_names = nullptr;
    FramePrepare prepare{};
    int prefetch = 16;                           // B = max(prefetch / 2, 1)
    BatchLoader load_batch{};                    // default: the image codec, colour
    double join_timeout = READER_JOIN_TIMEOUT;   // shorter in tests
    std::function<void(const std::string&)> debug{};
    std::function<bool()> stop_asked{};          // the host asked to stop: pulls end
};

namespace detail {
struct FeedState;
}

class FrameFeed {
public:
    explicit FrameFeed(FeedOptions options);
    ~FrameFeed();
    FrameFeed(const FrameFeed&) = delete;
    FrameFeed& operator=(const FrameFeed&) = delete;

    // The next frame, none at the end; throws, at its frame, the error that ended the
    // reading. The first pull starts the reading thread. base_server::StopInterrupt when
    // the host was asked to stop while the pull waited.
    std::optional<FrameItem> pull();
    // Stops the reader (bounded by the join time-out); later pulls report the end.
    void close();

    int batch_size() const;

private:
    void stop();
    std::shared_ptr<detail::FeedState> state_;
    FeedOptions options_;
    bool started_ = false;
    bool ended_ = false;
};

// The default batch loader: each frame decoded in colour; EngineError naming an
// unreadable file.
std::vector<std::pair<std::string, cv::Mat>> load_frames(const std::filesystem::path& frames_dir,
                                                         const std::vector<std::string>& names);

}  // namespace tsy::alphahost
