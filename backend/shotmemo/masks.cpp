/*
 * Decides whether a clip has masks to work from, using the manifest, the names of files in the
 * segmentation folder and, last, the recorded mask asset. The checks run from the clip root to the
 * asset and stop at the first positive answer. Image contents are not opened: a mask frame is
 * recognised by its name. Missing folders and an unreadable manifest count as "no masks" rather
 * than as errors.
 */
#include "backend/shotmemo/masks.h"

#include <algorithm>
#include <filesystem>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/clip/names.h"
#include "backend/shotdirs/tree.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_mask_frame_name(const std::string& entry_name) {
    // The extension is compared in lower case, so ".PNG" passes, while the frame number is parsed
    // from the name as written.
    return lower(entry_name).ends_with(".png") && names::parse_trailing(entry_name).has_value();
}

// Brings both path styles to forward slashes without a trailing one: "C:\clips\sam\" becomes
// "C:/clips/sam". With leading set, "/a/sam/" becomes "a/sam"; without it, an absolute path keeps
// its first slash.
std::string strip_slashes(std::string s, bool leading) {
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (leading) {
        const auto first = s.find_first_not_of('/');
        s = first == std::string::npos ? std::string() : s.substr(first);
    }
    return s;
}

}  // namespace

Json read_mask_manifest(const std::optional<std::string>& clip_root) {
    if (!clip_root) return Json::object();
    std::optional<Json> doc;
    try {
        doc = json_state::read(fs::path(*clip_root) / std::string(MASK_TRACK_MANIFEST));
    } catch (const UnreadableJSON&) {
        return Json::object();
    }
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
}

bool mask_sequence_is_vuro_vared_ready(const std::optional<std::string>& clip_root) {
    const Json manifest = read_mask_manifest(clip_root);
    auto it = manifest.find("source");
    // A "source" that is missing or not a string counts as untracked, which also keeps the string
    // read below from meeting another type.
    if (it == manifest.end() || !it->is_string()) return false;
    return TRACKED_MASK_MANIFEST_SOURCES().count(it->get<std::string>()) > 0;
}

namespace detail {

bool _holds_a_mask(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (is_mask_frame_name(it->path().filename().string())) return true;
    }
    return false;
}

bool consumable_matting_masks(const std::string& root, const ClipAsset* mask_asset) {
    if (!root.empty()) {
        // Either sign is enough: a manifest with a tracked source is accepted without looking for
        // any frames on disk.
        if (mask_sequence_is_vuro_vared_ready(root)) return true;
        if (sam_masks_dir_has_track_masks((fs::path(root) / shotdirs::sam_subdir()).string())) return true;
    }
    if (!mask_asset) return false;
    const std::string path = mask_asset->path;
    if (path.empty()) return false;
    try {
        const std::string layout = strip_slashes(shotdirs::sam_subdir(), /*leading=*/true);
        const std::string asset = strip_slashes(path, /*leading=*/false);
        const auto cut = asset.find_last_of('/');
        const std::string last = lower(cut == std::string::npos ? asset : asset.substr(cut + 1));
        std::error_code ec;
        // For a segmentation folder the answer from the file names is final. Its frame_count is
        // not consulted, because thumbnails or previews in the folder could make it positive
        // without a single mask. The "/" before the layout makes the match start at a whole folder
        // name.
        if (fs::is_directory(path, ec) && (last == "sam" || asset.ends_with("/" + layout)))
            return sam_masks_dir_has_track_masks(path);
    } catch (const std::exception&) {
        // The folder rule could not judge; the asset rule below decides.
    }
    try {
        // Elsewhere a sequence needs at least one counted frame, and any other asset type must be
        // an existing regular file.
        if (mask_asset->asset_type == ASSET_SEQUENCE) return mask_asset->frame_count > 0;
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace detail

bool sam_masks_dir_has_track_masks(const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) return false;
    // Frames lying flat in the folder settle it at once; otherwise the layer folders are searched
    // one level down, and the first with a mask ends the search.
    if (detail::_holds_a_mask(*folder)) return true;
    fs::directory_iterator it(*folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string entry_name = it->path().filename().string();
        if (!names::parse_tag(entry_name, "layer")) continue;
        // A separate error code, because ec controls the loop: a failed test on one entry must not
        // end the search through the remaining layers.
        std::error_code dir_ec;
        if (!fs::is_directory(fs::path(*folder) / entry_name, dir_ec)) continue;
        if (detail::_holds_a_mask((fs::path(*folder) / entry_name).string())) return true;
    }
    return false;
}

}  // namespace tsy::shotmemo
