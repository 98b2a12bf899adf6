#pragma once
// Publishing a matte review into a layer's review folder. A publish writes the new review
// into a stage folder beside the live one and swaps it in; a publish that was cut off
// between its two renames leaves the previous repair under ".review_fix.prev" and no
// ".review_fix".
#include <filesystem>
#include <string_view>
#include <vector>

namespace tsy::matte_review::publish {

// Where a publish keeps the previous repair while it swaps the new one in.
inline constexpr std::string_view PREVIOUS_FIX_NAME = ".review_fix.prev";

// Puts back the previous repair of every review folder of the clip ("review/layer_<id>")
// whose publish was cut off (a PREVIOUS_FIX_NAME folder and no ".review_fix"), and removes
// the leftover previous repair where the publish had finished. Returns the review folders
// repaired. filesystem_error when a folder cannot be renamed back.
std::vector<std::filesystem::path> recover_clip_reviews(const std::filesystem::path& clip_root);

}  // namespace tsy::matte_review::publish
