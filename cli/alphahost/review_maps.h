#pragma once
// A layer's review files (its R map, one per frame), as the matte review writes them:
// single-channel alphas at the depth of the MEMatte frame they come from.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/held_folder.h"

namespace tsy::matte_review::review_maps {

// Gives the review file at `recover_path` the MEMatte frame at `mematte_path` unchanged
// when that needs no decode: the MEMatte file exists, is a PNG, and the review file is a
// PNG too (the bytes are copied to a staging name and renamed into place, in the review
// file's folder as held_folder reaches it). True when the review file was so written; false
// when the caller must decode and write it itself (an empty or missing MEMatte path,
// another format, a copy that failed). A MEMatte frame that is a link is never read
// through: filesystem_error (ELOOP) naming it.
bool carry_base(const std::string& mematte_path, const std::string& recover_path);

// Writes `alpha` to `recover_path` whole (staging name, then rename), making its folder
// (through a pin that covers it, one name at a time). False when it cannot be written.
bool write_recover(const std::string& recover_path, const cv::Mat& alpha);

// The folders of `recover_paths` (made when missing) held for as long as the pins live: a
// recover command's frames all go into the folders as they stood when it began, even when
// one is moved aside and its name linked elsewhere meanwhile. A folder that cannot be made
// is left to the frame's own write.
std::vector<held_folder::Pin> hold_folders(const std::vector<std::string>& recover_paths);

// Refuses (filesystem_error, ELOOP, naming it) a matte the command is given that is a link:
// the project's own mattes are files, and a link planted among them would have a picture
// from elsewhere read (and delivered) as one of them.
void refuse_link(const std::string& path);

}  // namespace tsy::matte_review::review_maps
