#pragma once
// Editing a stored mask with pins, for a layer that already has masks: each pin, in pin
// order, either adds a region or takes one away, and every pixel that no pin touches keeps
// its value. The decodes come from a callback (the image model's interactive head) or from
// the tracker model's single-frame decode on the frame's features.
//
// The rules, for pin i at the pixel its coordinates round to (halves to the even
// neighbour):
//   plus pin (label 1)  the mask is decoded with the pin and the current mask as the prior;
//                       the 8-connected piece of the decode that holds the pin's pixel is
//                       added. A decode that leaves the pin's pixel unset adds nothing.
//   minus pin (other)   on a pixel that the current mask holds, the pin is decoded alone
//                       as a plus pin, which gives the region it stands on; the 8-connected
//                       piece of (current mask and that region) holding the pin's pixel is
//                       taken away, together with the pieces of the mask that the removal
//                       cuts off and that lie within a thin band around it or are small
//                       beside it (the rest of the same object, where the two decodes'
//                       outlines differ). When that is under a quarter of the mask's piece
//                       under the pin and lies wholly inside it (a hole), or the region runs
//                       out of the mask at least as far as it runs in (the ground the piece
//                       lies on), the region tells nothing of the piece and the whole piece
//                       goes instead, as long as the mask holds another piece. A pin off the
//                       mask, or a region that misses the pin's own pixel, takes nothing.
// A pin outside the mask changes nothing. A pin is applied when the mask changed because
// of it. A pin that is no finite number is refused with ValueError.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_video.h"

namespace tsy::sam3_mask_refine {

using Point = sam3_interactive_head::Point;
using Features = std::shared_ptr<const segmentation::SingleFrameFeatures>;

// Decodes pins (label 1 plus) with `mask` as the prior (an empty mask: no prior) into one
// mask of that size; a pixel is set where it is above 0.
using Decode = std::function<cv::Mat(const cv::Mat& mask, const std::vector<Point>& pins, const std::vector<int>& labels)>;

// The edited mask (CV_8U 0/1, the base's size) and one flag a pin, in pin order, telling
// whether that pin changed the mask. `base` is set where above 0. Without `decode`, the
// tracker model decodes on `features`; ValueError when neither is there, or when the
// labels are not one a pin.
std::pair<cv::Mat, std::vector<bool>> edit_mask(const segmentation::Sam3VideoModel* model, const Features& features,
                                                const cv::Mat& base, const std::vector<Point>& points,
                                                const std::vector<int>& labels, const Decode& decode = {});

// The tracker model's encoding of one frame image. ValueError naming the file when it
// cannot be read as an image.
Features frame_features(const segmentation::Sam3VideoModel& model, const std::filesystem::path& image_path);

// A grey mask file as a truth plane (set above 127) of `size` (width, height), scaled by
// nearest-neighbour sampling when its own size differs; none for a file that cannot be
// read as an image.
std::optional<cv::Mat> load_mask_plate(const std::filesystem::path& path, cv::Size size);

// load_mask_plate, with ValueError naming the file by its role ("cannot read the base mask
// <path>") when it cannot be read: garbage bytes, a folder, a missing file.
cv::Mat load_base_mask(const std::filesystem::path& path, cv::Size size, std::string_view role = "base mask");

}  // namespace tsy::sam3_mask_refine
