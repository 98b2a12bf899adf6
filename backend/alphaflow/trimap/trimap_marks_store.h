#pragma once
// The files of the trimap marks beside a layer's MEMatte result, and the pictures made
// from a frame's marks: marks maps of a run, hand-painted background, the test whether a
// recompute would leave a frame as it is, and the window of a local recompute.
//
// Beside a layer's result folder `alpha_dir` (which holds the alpha frames) lie the
// picture folders the matting host keeps: "trimap" (the trimap a frame's result was made
// with, marks painted in), "trimap_base" (that trimap before the marks, only for frames
// that had marks), "trimap_carried" (the picture a carry run left for the frame) and
// "trimap_hand" (the background the operator painted by hand, 0 or 255). Each holds one
// PNG per frame under the folder's sequence name and the frame's disk number.
//
// Every operation may run on several threads at once, each call for another frame.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/mattes/trimap_marks.h"

namespace tsy::trimap_marks {

// Folder names of the pictures beside a result (the clip layout spells the same ones).
inline constexpr std::string_view TRIMAP_FOLDER = "trimap";
inline constexpr std::string_view TRIMAP_BASE_FOLDER = "trimap_base";
inline constexpr std::string_view CARRIED_FOLDER = "trimap_carried";
inline constexpr std::string_view HAND_FOLDER = "trimap_hand";

// A box on the plate: left column, top row, right column, bottom row, all inclusive.
using MarksBox = std::array<int, 4>;

// alpha_dir / kind / <sequence name of that folder, disk, "png">.
std::filesystem::path picture_path(const std::filesystem::path& alpha_dir, std::string_view kind,
                                   std::int64_t disk);

// The trimap the frame's present result was made from, before any marks: the kept base
// when the frame had marks, else its kept trimap; none when neither file exists.
std::optional<std::filesystem::path> kept_trimap_path(const std::filesystem::path& alpha_dir, std::int64_t disk);

// Where the frame's carried picture lies (whether or not it exists).
std::filesystem::path carried_map_path(const std::filesystem::path& alpha_dir, std::int64_t disk);

// The carried picture (a marks map) at (height, width), brought to that size with
// nearest-neighbour when the file differs; none when it is missing or unreadable. Never
// throws.
std::optional<cv::Mat> read_carried_map(const std::filesystem::path& path, std::pair<int, int> hw);

// The frame's marks map, `width` x `height`: the carried picture first (its background as
// MARK_CARRIED_BACKGROUND with `tag_carried`, else as MARK_BACKGROUND), then each mark in
// stored order drawn over it as a round-capped stroke of its kind, the brush radius being
// a fraction of the height. ValueError when the carried picture is of another size.
cv::Mat render_marks_map(const std::vector<TrimapMark>& rows, int width, int height,
                         const std::optional<cv::Mat>& carried, bool tag_carried);

// Writes the map as a PNG (temporary name, then rename), creating missing folders.
// std::runtime_error naming the file when it cannot be written.
void write_marks_map(const std::filesystem::path& path, const cv::Mat& map);

// The box of the pixels that are not UNPAINTED; none for a map without one.
std::optional<MarksBox> marks_box(const cv::Mat& map);

// The background the operator painted by hand on a frame (its own "bg" marks, nothing
// carried): 0 or 255, `width` x `height`.
cv::Mat hand_area(const std::vector<TrimapMark>& rows, int width, int height);

// True when rebuilding the frame's trimap from its kept base and these marks (over the
// carried picture, settled against `foreground`) gives exactly the kept trimap, and the
// marks' hand-painted background is exactly the kept hand area (none kept counting as
// none painted). False when the frame keeps no trimap of that size.
bool recompute_leaves_frame(const std::filesystem::path& alpha_dir, std::int64_t disk,
                            const std::vector<TrimapMark>& rows, const std::optional<cv::Mat>& carried,
                            const cv::Mat& foreground, std::pair<int, int> hw);

// Writes the frame's hand area when its rows paint background by hand and answers 1;
// otherwise removes an area an earlier run left and answers 0.
int write_hand_area(const std::filesystem::path& alpha_dir, std::int64_t disk, const std::vector<TrimapMark>& rows,
                    int width, int height);

// True when the frame's earlier alpha frame and its kept trimap are both there at the
// plate's (height, width), so that a piece recomputed locally can be laid into them.
bool can_paste_back(const std::filesystem::path& alpha_dir, std::int64_t disk, std::pair<int, int> hw);

// The box of the marks the frame's present result was recomputed around: where its kept
// trimap differs from its kept base; none when it kept no base or they do not differ.
std::optional<MarksBox> earlier_marks_box(const std::filesystem::path& alpha_dir, std::int64_t disk);

// The smallest box holding both; either may be none.
std::optional<MarksBox> union_box(const std::optional<MarksBox>& a, const std::optional<MarksBox>& b);

// The window a local recompute runs in: the box grown by `margin` on every side, widened
// about its centre to at least `min_short_side` on each axis, then moved and cut to lie on
// the (height, width) plate. x0, y0, x1, y1, inclusive. No box gives the whole plate.
MarksBox recompute_window(const std::optional<MarksBox>& box, int margin, int min_short_side,
                          std::pair<int, int> hw);

}  // namespace tsy::trimap_marks

namespace tsy::trimap_mark_carry {

// The carry offers no carried picture for that frame any more (its stamp stays, so the
// frame's signature changes and the frame waits for a recompute). No record: nothing.
void invalidate_picture(trimap_marks::TrimapCarry* carry, std::int64_t index);

}  // namespace tsy::trimap_mark_carry
