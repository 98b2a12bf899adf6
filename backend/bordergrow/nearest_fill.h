#pragma once
// Nearest-known-pixel lookup and fill for a whole frame at once, and the plate written
// back where the matte is empty.
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::bordergrow {

// For one mask of known pixels: the row (iy, int32), the column (ix, int32) of each
// pixel's nearest known pixel and the distance to it (dist, float32), all H x W. A known
// pixel names itself at distance 0.
struct NearestLookup {
    cv::Mat iy;
    cv::Mat ix;
    cv::Mat dist;
};

// The nearest known pixel of every pixel; `mask` is an H x W array, non-zero where known.
// On the Edge Fix device (when one is installed and at least one pixel is known) the
// distances are exact Euclidean; on the host they are OpenCV's labelled distance
// transform (which works with its 5 x 5 mask when labels are asked for: 1.0 per straight
// step, 1.4 per diagonal step). With no known pixel every pixel names row 0, column 0
// and the distances are OpenCV's for a source without zero pixels.
NearestLookup nearest_index(const cv::Mat& mask);

// `img` (H x W with any channels and element type) filled from the nearest known pixel
// of `mask`: every pixel takes all channels of one known pixel. Answers the filled image
// (img's type) and the distances as in nearest_index. With no known pixel every pixel
// takes img's value at row 0, column 0. ValueError when img and mask differ in size.
std::pair<cv::Mat, cv::Mat> nearest_colour(const cv::Mat& img, const cv::Mat& mask);

// The lookup computed on the Edge Fix device, or none when there is no device or no
// pixel of `known` (an H x W 0/1 CV_8U mask) is known. A device failure is raised, never
// answered by the host path.
std::optional<NearestLookup> _device_nearest(const cv::Mat& known);

struct OutsideOptions {
    bool copy = true;
};

// `fg` (H x W x C) as float32 with the plate's colour, converted to float32, written at
// every pixel whose alpha is at or below 0 (a NaN alpha keeps fg). With `copy` (the
// default) the answer is a new array; without it a float32 fg is changed in place and
// is the answer, any other fg is converted into a new array. When no pixel is empty
// the plate is not read. `plate` is H x W x C, H x W with one channel (spread over the
// channels) or 1 x 1 with C or one channel (one colour); any other shape, or an alpha
// that is not H x W, raises ValueError.
cv::Mat _outside_is_the_plate(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& plate,
                              const OutsideOptions& options = {});

}  // namespace tsy::bordergrow
