#pragma once
// Publishing one alpha frame: a 16-bit single-channel PNG at the plate's size, put in
// place whole or not at all (a reader never sees a partial file, and a failed write leaves
// the earlier frame as it was).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::alpha_publish {

// Writes `alpha` at `path`. Floating-point alphas are 0..1 (clipped), 8-bit ones 0..255,
// 16-bit ones are taken as they are; a frame with several channels keeps its first. With
// `plate_size` (rows, columns) an alpha of another size is resized to it (bilinear).
// True when the frame is on disk; false (nothing changed at `path`) when it cannot be
// written or the alpha is empty. Never throws.
bool publish_alpha_frame(const std::string& path, const cv::Mat& alpha,
                         const std::optional<std::pair<int, int>>& plate_size = std::nullopt);
// The same, raising why a frame could not be written: filesystem_error naming the file
// with the system's words (a full disk, a refused right), ValueError for an empty alpha or
// a plate size that is none.
void write_alpha_frame(const std::string& path, const cv::Mat& alpha,
                       const std::optional<std::pair<int, int>>& plate_size = std::nullopt);

// "could not publish <name> in <folder>: <cause>", the cause in the system's words when
// the file system refused the write ("No space left on device", "Permission denied").
std::string publish_failure(const std::filesystem::path& path, const std::exception& error);

// The 16-bit picture publish_alpha_frame writes for `alpha`.
cv::Mat alpha_to_u16(const cv::Mat& alpha);

// The alpha frame path of the input `frame_name` in `out_dir`: named after the folder,
// with the input's frame number; an input without a number keeps its stem.
std::filesystem::path alpha_frame_path(const std::filesystem::path& out_dir, const std::string& frame_name,
                                       std::string_view ext = "png");

// The alpha file names (alpha_frame_path) of the inputs `frame_names` that a run did not
// leave in `out_dir`: no file there, or one last written before `since` (a frame of an
// earlier run). `since` is a time of the file server that holds `out_dir`, read when the run
// began (server_time::now_in), never this host's clock: the two may differ by any amount. Positions (from 0) in `kept` are frames the run leaves as they are and are
// not looked for. In input order.
std::vector<std::string> frames_not_written(const std::filesystem::path& out_dir,
                                            const std::vector<std::string>& frame_names,
                                            const std::set<std::int64_t>& kept,
                                            std::filesystem::file_time_type since);

}  // namespace tsy::alpha_publish
