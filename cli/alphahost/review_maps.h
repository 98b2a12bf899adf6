#pragma once
// A layer's review files (its R map, one per frame), as the matte review writes them:
// single-channel alphas at the depth of the MEMatte frame they come from.
#include <string>

#include <opencv2/core.hpp>

namespace tsy::matte_review::review_maps {

// Gives the review file at `recover_path` the MEMatte frame at `mematte_path` unchanged
// when that needs no decode: the MEMatte file exists, is a PNG, and the review file is a
// PNG too (the bytes are copied to a staging name and renamed into place). True when the
// review file was so written; false when the caller must decode and write it itself
// (an empty or missing MEMatte path, another format, a copy that failed).
bool carry_base(const std::string& mematte_path, const std::string& recover_path);

// Writes `alpha` to `recover_path` whole (staging name, then rename), making its folder.
// False when it cannot be written.
bool write_recover(const std::string& recover_path, const cv::Mat& alpha);

}  // namespace tsy::matte_review::review_maps
