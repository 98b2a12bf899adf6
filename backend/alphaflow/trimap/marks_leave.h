#pragma once
// Two services of the trimap marks ahead of a layer's host run: which frames still to
// compute the operator's marks would leave exactly as they are (a continue that keeps its
// trimaps and recomputes only round the marks would just paste the old alpha back), and
// the hand-painted background of every frame of the run, kept beside the layer's result
// for whoever later makes the frame's R.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/summarise.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {
class Promptbench;
}

namespace tsy::alphaflow {

struct MarksLeaveOptions {
    // The layer's result folder; none answers the empty set.
    std::optional<fs::path> alpha_dir = std::nullopt;
    // Per position, the frame's mask file.
    std::vector<std::string> mask_paths{};
    // The run's mask clean-up option, as _normalize_mask_preprocess takes it.
    Json mask_preprocess = nullptr;
};

namespace detail {
// How a frame's mask is read for the test: an 8-bit single-channel picture or none. The
// frame reader's read_mask_u8 unless a test puts another in.
using LeavesMaskReader = std::function<std::optional<cv::Mat>(const std::string& path)>;
LeavesMaskReader& leaves_mask_reader();
}  // namespace detail

// The positions whose frames a recompute from their marks would leave unchanged. Tested
// on a "marks-leave" pool, one failure guard per frame: a frame that cannot be read or
// whose test fails is never in the answer (a failure is logged at debug level). No
// result folder or no positions: the empty set, nothing read, no pool.
std::set<Position> _positions_the_marks_leave(const promptbench::Promptbench* session,
                                              const promptbench::Layer& layer, const std::vector<std::string>& names,
                                              const std::vector<Position>& positions, const ClipEntry& clip,
                                              PlateSize plate_size, const MarksLeaveOptions& options);

// Writes (or removes) the hand area of every frame of the run beside the layer's result,
// in run order, and answers how many frames keep one. 0 and nothing written without a
// result folder, for an engine that takes no marks, or when a name gives no array index.
std::int64_t _keep_hand_areas(const promptbench::Promptbench* session, const promptbench::Layer& layer,
                              const std::string& engine, const std::vector<std::string>& names,
                              const ClipEntry& clip, PlateSize plate_size, const std::optional<fs::path>& alpha_dir);

}  // namespace tsy::alphaflow
