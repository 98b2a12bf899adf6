#pragma once
// PNG files of 8-bit one-channel masks, written by a compressor made for them.
//
// A layer's composite frame is written again as each of its members' masks arrives while a
// track streams, so a frame of a sixteen-member layer is encoded sixteen times. The image
// library's PNG writer spends most of that time in the general compressor walking the
// long runs of equal bytes a mask is made of, one byte at a time. Its settings for PNG
// (each row filtered by its left neighbour, runs of the byte before as the only matches)
// are kept here, with the runs found many bytes at a time and the codes built for each
// block: the files are of about the same size, made several times faster, and read by
// every PNG reader.
#include <string>

#include <opencv2/core.hpp>

namespace tsy::mask_png {

// The bytes of a PNG file holding `mask` (CV_8UC1, any size, contiguous or not) as 8-bit
// grey. ValueError for any other kind of picture, or an empty one.
std::string encode(const cv::Mat& mask);

}  // namespace tsy::mask_png
