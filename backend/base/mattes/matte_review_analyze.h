#pragma once
// What the matte review reads of a frame folder: its frames by disk number.
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace tsy::matte_review::analyze {

// The picture frames directly in `folder` (".png", ".exr", ".tif", ".tiff", any case)
// whose names carry a frame number, as (disk number, file path) in ascending disk order.
// Two files with the same number: the first in name order is kept. A folder that does not
// exist gives none; a listing error of an existing folder is thrown.
std::vector<std::pair<std::int64_t, std::filesystem::path>> list_sequence(const std::filesystem::path& folder);

}  // namespace tsy::matte_review::analyze
