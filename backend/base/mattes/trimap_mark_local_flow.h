#pragma once
// Motion for the trimap brush's tracked marks, computed in the matting host: DIS optical
// flow between pairs of frames, and guarded walks that carry a Background or Unknown mark
// from frame to frame along that flow, stopping where the flow cannot be trusted.
//
// A pair job (JSON):  {"a": "<frame file>", "b": "<frame file>", "out": "<flow file>"}
//   The flow from frame a to frame b at `size`, in pixels of that size, is written to
//   "out" in the Middlebury .flo form (cv::writeOpticalFlow), whole or not at all.
//
// A walk (JSON):      {"id": <any>, "kind": "bg" | "unknown", "marks": "<mark map file>",
//                      "start": i, "stop": j}
//   The mark map is an 8-bit picture of frame `start` (non-zero: marked). The walk goes
//   one frame at a time from index `start` toward index `stop` (inclusive, either way) of
//   `frames`, warping the mark along the flow pair between each two frames (kept in
//   `cache_dir` as "<stem a>__<stem b>.flo", computed when missing).
//
// A walk's events (JSON list, in order):
//   {"frame": k, "event": "carried", "file": "<out_dir>/<id>/<frame stem>.png", "kept": f}
//       the mark carried onto frame k (f: the share of the previous frame's mark kept)
//   then exactly one of
//   {"frame": k, "event": "done"}                                  the walk reached `stop`
//   {"frame": k, "event": "stopped", "reason": "left the frame"}   most of the mark left
//   {"frame": k, "event": "stopped", "reason": "flow disagrees"}   forward and backward
//       flow disagree on most of the mark
//   {"frame": k, "event": "stopped", "reason": "mark lost"}        nothing left to carry
//   where k is the last frame the mark stands on.
//
// Work runs on at most `workers` threads; `check_cancel` is called between frames (and
// may throw to end all units: the first failure is the one the caller gets); `on_done`
// gets (done, total) as units finish.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::trimap_mark_local_flow {

struct WorkOptions {
    int workers = 1;
    std::function<void()> check_cancel{};
    std::function<void(std::int64_t done, std::int64_t total)> on_done{};
};

// The number of flow files written. ValueError for a job without its three names or a
// size that is not two positive whole numbers (width, height); EngineError naming a
// frame that cannot be read or a flow file that cannot be written.
std::int64_t compute_pair_jobs(const Json& jobs, const std::vector<std::int64_t>& size, const WorkOptions& options);

// For each walk, in the given order: (its id, its events).
std::vector<std::pair<Json, Json>> run_guarded_walks(const Json& walks, const std::vector<std::string>& frames,
                                                     const std::vector<std::int64_t>& size,
                                                     const std::string& cache_dir, const std::string& out_dir,
                                                     const WorkOptions& options);

// The DIS flow from `a` to `b` (8-bit grey pictures of one size).
cv::Mat dis_flow(const cv::Mat& a, const cv::Mat& b);
// A frame file as an 8-bit grey picture of `size` (width, height); EngineError when it
// cannot be read.
cv::Mat read_grey(const std::string& path, cv::Size size);
// Writes `flow` as a .flo file at `path` (its folder made when missing) through a
// temporary name made exclusively in the folder as held_folder::HeldFolder::make reaches it
// (below a pin, one name at a time, no link followed), renamed into place; EngineError
// naming the file when it cannot be written.
void write_flow(const std::filesystem::path& path, const cv::Mat& flow);
// The flow of the .flo file at `path` (two floats a pixel), its folder reached the same way;
// none when there is no such file, it is a link (never followed) or it is not a whole flow.
std::optional<cv::Mat> read_flow(const std::filesystem::path& path);

}  // namespace tsy::trimap_mark_local_flow
