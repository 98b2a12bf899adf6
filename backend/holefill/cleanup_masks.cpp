/*
 * Indexes the masks found in the range by 0-based array index, then walks the range once and
 * copies to each index the mask that stands there or the nearest one. Each copy takes its name
 * from the mask it came from, with the number of the frame it now serves. An empty index is
 * refused before the output folder is made, and the neighbour search relies on that.
 */
#include "backend/holefill/cleanup_masks.h"

#include <cctype>
#include <map>
#include <string>

#include <fmt/format.h>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/mattes/void_mask_utils.h"

namespace tsy::cleanup_masks {

namespace fs = std::filesystem;

namespace {

// The file name of disk frame `disk` in the naming of `model`: the last run of digits of
// its stem replaced by the number, padded to the same width.
std::string renumbered(const fs::path& model, std::int64_t disk) {
    const std::string stem = model.stem().string();
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    const int width = static_cast<int>(end - begin);
    // Stem "m2_0042_a" with disk 7 has begin 3 and end 7, so the width is 4 and the name is
    // "m2_0007_a.png".
    return stem.substr(0, begin) + fmt::format("{:0{}d}", disk, width) + stem.substr(end) + ".png";
}

}  // namespace

fs::path prepare_cleanup_masks(const fs::path& masks_dir, const fs::path& out_dir,
                               const std::pair<std::int64_t, std::int64_t>& frame_range, std::int64_t start_frame) {
    std::map<std::int64_t, fs::path> have;
    // A file that yields no index is passed over, and emplace keeps the first file when two share
    // an index.
    for (const auto& file : void_mask_utils::_list_sorted_mask_frames(masks_dir, frame_range, start_frame))
        if (auto n = void_mask_utils::_mask_frame_index(file))
            have.emplace(frame_naming::to_array_index(*n, start_frame), file);
    if (have.empty())
        throw ValueError(fmt::format("no mask PNGs in {} within frames {} to {} to fill the others from",
                                     masks_dir.string(), frame_naming::to_disk_number(frame_range.first, start_frame),
                                     frame_naming::to_disk_number(frame_range.second, start_frame)));
    (void)held_folder::HeldFolder::make(out_dir);
    for (std::int64_t i = frame_range.first; i <= frame_range.second; ++i) {
        auto after = have.lower_bound(i);
        const fs::path* source = nullptr;
        if (after != have.end() && after->first == i) {
            source = &after->second;
        } else if (after == have.end()) {
            // Past the last mask; stepping back from end is valid because the map is not empty.
            source = &std::prev(after)->second;
        } else if (after == have.begin()) {
            source = &after->second;
        } else {
            auto before = std::prev(after);
            // With masks at 10 and 14, frame 12 is 2 away from both and takes 10; frame 13 takes
            // 14.
            source = (i - before->first <= after->first - i) ? &before->second : &after->second;
        }
        const fs::path target = out_dir / renumbered(*source, frame_naming::to_disk_number(i, start_frame));
        atomic_io::copy_file(*source, target);
    }
    return out_dir;
}

}  // namespace tsy::cleanup_masks
