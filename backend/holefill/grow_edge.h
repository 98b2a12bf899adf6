#pragma once
// Edge growth of an object-removal mask. A hard mask stops where the segmenter drew its
// edge; motion blur, hair and soft shadows reach beyond it. When a layer has a soft matte,
// its full extent (every pixel the matte touches) is the edge to grow from; otherwise the
// hard mask itself. The growth is given in pixels of the plate and scaled to the mask's
// own resolution.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::grow_edge {

class EdgeReader {
public:
    // The layer's soft matte frames under `clip_root` (alpha/<Soft>/layer_<id>), numbered by
    // disk frame; `start_frame` is the clip's first disk number.
    EdgeReader(const std::filesystem::path& clip_root, std::int64_t layer_id, std::int64_t start_frame);

    // What the edge data of these frames is: one [disk, identity] pair per frame, the
    // identity of its matte file's present content, or null without one. Changes whenever a
    // matte frame is added, removed or rewritten.
    Json stamps(const std::vector<std::int64_t>& disks) const;

    // The edge mask of one frame (8-bit, 255 inside, at the size of `mask`): the matte's
    // extent joined with the mask, and the matte file it came from; none without a matte
    // frame for `disk`. A matte frame that cannot be read raises ValueError naming it.
    std::pair<std::optional<cv::Mat>, std::optional<std::filesystem::path>> edge(std::int64_t disk,
                                                                               const cv::Mat& mask) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::optional<std::filesystem::path> frame_file(std::int64_t disk) const;

    std::filesystem::path folder_;
    std::int64_t start_frame_ = 0;
};

// `mask` (8-bit, anything above 127 inside) grown by `px` pixels of a plate whose longer side
// is `ref_long_side` (none: pixels of the mask itself), with a round element. Growth 0 or
// less gives the mask unchanged (as 0 and 255).
cv::Mat grow(const cv::Mat& mask, std::int64_t px, std::optional<std::int64_t> ref_long_side = std::nullopt);

}  // namespace tsy::grow_edge
