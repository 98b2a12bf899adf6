#pragma once
// Area shrinks of one picture to several sizes, value for value what the image library's
// area resize makes.
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::area_resize {

// `full` (any depth, 1 to 4 channels) at each of `sizes`, each picture bit for bit what
// cv::resize(full, out, size, 0, 0, cv::INTER_AREA) gives. A size `full` already has gives
// `full` itself, as the callers take it.
//
// A float32 picture shrunk by other than a whole factor in both directions (the library
// makes those another way, as it makes an enlargement or any other depth, and they are
// left to it) is read once for all its sizes: four rows at a time, side by side, so that
// every sum across a row is made for four rows at once, each in the order and with the
// weights the library uses for one. The library makes every size from the whole picture
// again, one row at a time. The sums across of every source row are held until the sizes
// are made: as many floats as the picture at most (the sizes the foreground estimate asks
// for have widths that add up to about the picture's), given back before the answer.
std::vector<cv::Mat> shrinks(const cv::Mat& full, const std::vector<cv::Size>& sizes);

}  // namespace tsy::area_resize
