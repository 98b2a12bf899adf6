/*
 * Finds the soft matte frame of a layer by disk number, joins its extent with the hard mask, and
 * widens a mask by a distance given in plate pixels. EdgeReader supplies the edge mask and the
 * stamps that identify the matte files behind it; grow works on whatever mask it is handed. The
 * reader keeps no file listing between calls, so each lookup goes back to the folder.
 */
#include "backend/holefill/grow_edge.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/mattes/matte_roles.h"
#include "backend/base/mattes/void_mask_utils.h"

namespace tsy::grow_edge {

namespace fs = std::filesystem;

EdgeReader::EdgeReader(const fs::path& clip_root, std::int64_t layer_id, std::int64_t start_frame)
    : folder_(clip_root / "alpha" / matte_roles::folder(matte_roles::SOFT) / names::name("layer", layer_id)),
      start_frame_(start_frame) {}

std::optional<fs::path> EdgeReader::frame_file(std::int64_t disk) const {
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be examined counts as a layer
    // without matte frames instead of throwing.
    if (!fs::is_directory(folder_, ec)) return std::nullopt;
    for (const auto& file : void_mask_utils::_list_sorted_frames(folder_)) {
        // A name that yields no number never equals `disk`, so such a file is passed over.
        if (void_mask_utils::_mask_frame_index(file) == disk) return file;
    }
    return std::nullopt;
}

Json EdgeReader::stamps(const std::vector<std::int64_t>& disks) const {
    Json out = Json::array();
    for (std::int64_t disk : disks) {
        const auto file = frame_file(disk);
        // The null keeps the frame's place, so a matte that appears later changes the stamps.
        out.push_back(Json::array({disk, file ? Json(file_identity::file_key(*file).text()) : Json(nullptr)}));
    }
    return out;
}

std::pair<std::optional<cv::Mat>, std::optional<fs::path>> EdgeReader::edge(std::int64_t disk,
                                                                          const cv::Mat& mask) const {
    const auto file = frame_file(disk);
    if (!file) return {std::nullopt, std::nullopt};
    // ANYDEPTH keeps a 16-bit matte at its own depth: cut to 8 bits, a faint value such as 100
    // would become 0 and fall out of the extent.
    cv::Mat matte = frame_io::read_cv_image(file->string(), cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH).value_or(cv::Mat());
    if (matte.empty()) throw ValueError("cannot read the matte frame " + file->string());
    // Nearest neighbour only repeats existing values; interpolation would blend faint ones into
    // empty pixels, and `> 0` would count those as touched.
    if (matte.size() != mask.size()) cv::resize(matte, matte, mask.size(), 0, 0, cv::INTER_NEAREST);
    cv::Mat reach = matte > 0;
    // Both comparisons give 0 or 255, so the bitwise or is a plain union.
    cv::Mat edge = reach | (mask > 127);
    return {edge, *file};
}

cv::Mat grow(const cv::Mat& mask, std::int64_t px, std::optional<std::int64_t> ref_long_side) {
    cv::Mat inside = mask > 127;
    if (px < 0) throw ValueError("grow_edge_px must be 0 or more, not " + std::to_string(px));
    if (px == 0) return inside;
    // With px 12, a plate side of 3840 and a mask 960 wide and 540 high, the radius is 12 * 960 /
    // 3840 = 3.
    double radius = static_cast<double>(px);
    if (ref_long_side && *ref_long_side > 0)
        radius *= static_cast<double>(std::max(mask.cols, mask.rows)) / static_cast<double>(*ref_long_side);
    // Rounded after the cap, so a width far past the frame neither overflows nor costs more.
    const double reach = std::ceil(std::hypot(mask.cols, mask.rows));
    // The diagonal is cap enough, since no two pixels lie further apart.
    const auto r = static_cast<std::int64_t>(std::lround(std::min(radius, reach)));
    // A small growth can round away: px 1 at a quarter of the plate's size is 0.25, hence 0.
    if (r <= 0) return inside;
    return void_mask_utils::grow_halo(inside, r, "grow_edge_px");
}

}  // namespace tsy::grow_edge
