#pragma once
// Clearing what earlier runs left on frames beyond a layer's mask coverage: those results
// still show the object where its masks no longer do.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"

namespace tsy::alphaflow {

// Removes from the top level of `alpha_dir` every file ending in ".png", ".jpg" or
// ".jpeg" (in any case) whose disk number is that of one of `names` (names without one
// count for nothing): a first pass's frames only feed later stages, and a later run makes
// a missing one again once a mask covers it. A file that cannot be removed (vanished,
// refused, a folder) is skipped and not counted. No wanted number, or no folder, gives 0
// without listing anything. Answers the number of files removed; a listing failure
// reaches the caller.
std::int64_t _drop_beyond_coverage(const fs::path& alpha_dir, const std::vector<std::string>& names);

// Overwrites the MEMatte frames of `names` in `alpha_dir` (seq_name of the folder, the
// name's disk number and "png") with an all-zero 16-bit single-channel frame of `size`
// (height, width), so that the delivered sequence keeps every frame. A missing frame stays
// missing; a frame whose bytes are already the blank frame's PNG encoding is left alone.
// Answers the names whose frames were written, in input order. A frame that cannot be
// published fails the call with a filesystem_error "could not empty the MEMatte frame
// <path>"; the frames written before it stay.
std::vector<std::string> _empty_beyond_coverage(const fs::path& alpha_dir, const std::vector<std::string>& names,
                                                std::pair<int, int> size);

namespace detail {

// How _empty_beyond_coverage publishes a frame: alpha_publish::publish_alpha_frame unless
// a test put another publisher in place for the guard's life.
using AlphaPublisher = std::function<bool(const std::string& path, const cv::Mat& alpha)>;
class AlphaPublisherGuard {
public:
    explicit AlphaPublisherGuard(AlphaPublisher publisher);
    ~AlphaPublisherGuard();
    AlphaPublisherGuard(const AlphaPublisherGuard&) = delete;
    AlphaPublisherGuard& operator=(const AlphaPublisherGuard&) = delete;

private:
    AlphaPublisher previous_;
};

}  // namespace detail

}  // namespace tsy::alphaflow
