/*
 * Finds the folder holding one layer's masks and pairs its files with the input frames. Folder
 * choice relies on comparing paths as text, component by component, and on an identity test that
 * keeps another layer's masks out. Pairing goes by disk number, not by list position, so gaps in
 * the masks do not shift later frames.
 */
#include "backend/alphaflow/mask_folders.h"

#include <unordered_map>

namespace tsy::alphaflow {

namespace {

// `path` below `folder`, compared component by component; none when it does not lie
// inside it.
std::optional<fs::path> part_below(const fs::path& path, const fs::path& folder) {
    // Comparing whole components means /m/sam2 is not below /m/sam, while /m/sam/a gives "a" and
    // /m/sam itself gives an empty path. Symbolic links are not followed.
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return std::nullopt;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) rest /= *pi;
    return rest;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    const auto below = part_below(a, b);
    return below && below->empty() && part_below(b, a);
}

// The name without its last extension; dots that open the final component do not count.
std::string without_extension(const std::string& name) {
    // "0012.v2.png" gives "0012.v2", and ".png" stays whole because its only dot opens the name.
    const auto slash = name.find_last_of('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    while (base < name.size() && name[base] == '.') ++base;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot < base) return name;
    return name.substr(0, dot);
}

}  // namespace

fs::path _resolved_layer_mask_dir(const ClipEntry& clip, const promptbench::Layer& layer, const fs::path& masks_root,
                                  const ResolvedMaskDirOptions& options) {
    const std::int64_t start_frame = options.start_frame.value_or(clip.start_frame);
    const auto owner = promptbench::artifact_owner(layer);
    const auto resolved = layer_masks::resolve_layer_mask_dir(
        fs::path(clip.root_path), {.object_id = layer.object_id, .masks_dir_str = layer.masks_dir_str}, start_frame,
        /*materialize=*/true);
    if (resolved) {
        const fs::path tracked = fs::path(clip.root_path) / _cp::sam_subdir();
        if (!same_folder(masks_root, tracked)) {
            if (const auto below = part_below(*resolved, tracked)) {
                // Appending an empty path would add a trailing separator, so the root is used as
                // it is.
                const fs::path copy = below->empty() ? masks_root : masks_root / *below;
                // A copy that fails the identity test falls back to the resolver's folder, not to
                // the steps below.
                return layer_artifacts::artifact_identity_matches(copy, owner, "sam") ? copy : *resolved;
            }
        }
        return *resolved;
    }
    // Reached only when the resolver names no folder.
    const std::string folder = _names::name("layer", layer.object_id);
    const fs::path own = masks_root / folder;
    if (layer_artifacts::artifact_identity_matches(own, owner, "sam")) return own;
    return masks_root / (".unowned_" + folder);
}

std::vector<std::optional<std::string>> _align_mask_names_to_input_names(const std::vector<std::string>& input_names,
                                                                        const std::vector<std::string>& mask_files,
                                                                        std::int64_t start_frame) {
    // The pointers refer into `mask_files`, which outlives the map; the result holds copies.
    std::unordered_map<DiskNumber, const std::string*> by_disk;
    for (const std::string& entry : mask_files)
        if (const auto disk = parse_disk_number(without_extension(entry))) by_disk[*disk] = &entry;
    std::vector<std::optional<std::string>> aligned;
    aligned.reserve(input_names.size());
    for (Position i = 0; i < input_names.size(); ++i) {
        // The fallback is decided per frame, so numbered and unnumbered inputs can be mixed.
        const DiskNumber disk =
            parse_disk_number(input_names[i]).value_or(to_disk_number(static_cast<std::int64_t>(i), start_frame));
        const auto hit = by_disk.find(disk);
        // A frame without a mask still takes a slot, so index i of the result always belongs to
        // input i.
        aligned.push_back(hit == by_disk.end() ? std::nullopt : std::optional<std::string>(*hit->second));
    }
    return aligned;
}

}  // namespace tsy::alphaflow
