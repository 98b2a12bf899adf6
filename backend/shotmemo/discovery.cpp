// Asset discovery: reads the clip folder and the project file into the record.
#include <filesystem>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/clip_inputs.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/shotmemo/matte_review_publish.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/masks.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

// Imported alphas of older projects lie here, outside the engine folders.
constexpr std::string_view kLegacyAlphaDir = "AlphaHint";
constexpr std::string_view kMematteEngine = "mematte";

using fs_util::is_dir;

// True at the first entry whose name does not begin with "."; listing errors are thrown.
bool has_visible_entry(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.path().filename().string().starts_with(".")) return true;
    }
    return false;
}

// Works on the text alone, so links are not resolved and the path need not exist. A trailing slash
// leaves an empty filename, which is cut by taking the parent: "/clips/a/./frames/" becomes
// "/clips/a/frames". A bare "/" has no relative part and stays as it is.
std::string normalised(const std::string& path) {
    fs::path n = fs::path(path).lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n.string();
}

std::string last_component(const std::string& root) { return fs::path(root).filename().string(); }

}  // namespace

// Rebuilds the record from disk in a fixed order: the input first, then alphas, masks and stored
// settings, then the state, and last a correction for a movie import that was cut off. Without a
// usable input it throws ClipScanError, or returns early when the clip is already in ERROR or its
// movie is missing.
void ClipEntry::find_assets() {
    const std::string root = root_path;
    // Comes before the scan, so that a review repair left moved aside by an interrupted publish is
    // back under its live name when the rest of the clip is read.
    matte_review::publish::recover_clip_reviews(fs::path(root));

    // Cleared up front because the early returns and throws below would otherwise leave assets of
    // an earlier scan in the record. The state is not cleared: the branches below still read the
    // ERROR it may hold.
    input_asset.reset();
    legacy_alpha_asset.reset();
    vuro_vared_asset.reset();
    mematte_asset.reset();
    mask_asset.reset();
    source_type = "unknown";

    model_input = clip_inputs::models_input(root);

    const std::string master = (fs::path(root) / shotdirs::frames_subdir()).string();
    const fs::path source_dir = fs::path(root) / std::string(shotdirs::SOURCE);

    // A master folder holding only names such as ".DS_Store" counts as empty, and the search goes
    // on to the source folder.
    if (is_dir(master) && has_visible_entry(master)) {
        input_asset = ClipAsset(master, ASSET_SEQUENCE);
        // A plate folder reached through a link is no folder of the project: every job
        // refuses it, so it is not shown holding frames either.
        if (!clip_guard::stays_inside(root, master)) input_asset->frame_count = 0;
        source_type = _resolve_source_type();
    } else if (is_dir(source_dir)) {
        std::optional<std::string> movie;
        for (const auto& entry : fs::directory_iterator(source_dir)) {
            const std::string entry_name = entry.path().filename().string();
            if (project::is_video_file(entry_name)) {
                movie = (source_dir / entry_name).string();
                break;
            }
        }
        // A movie in the folder wins over an external sequence, and that sequence wins over the
        // recorded original path, which is tried only if the clip is not in ERROR.
        if (movie) {
            input_asset = ClipAsset(*movie, ASSET_VIDEO);
            source_type = "video";
        } else if (auto sequence = _resolve_external_sequence()) {
            input_asset = ClipAsset(*sequence, ASSET_SEQUENCE);
            source_type = "sequence";
        } else if (state == Shotmemo::ERROR) {
            // A clip already in ERROR stays there without a new exception. The name, range, start
            // frame and export folder keep their earlier values, while the assets stay cleared.
            return;
        } else if (auto original = _resolve_original_path()) {
            input_asset = ClipAsset(*original, ASSET_VIDEO);
            source_type = "video";
        } else if (_movie_missing()) {
            return;
        } else {
            throw ClipScanError("Clip '" + name + "': 'Source' dir has no video.");
        }
    } else if (auto sequence = _resolve_external_sequence()) {
        // With neither master frames nor a source folder, an external sequence is the one input
        // still accepted.
        input_asset = ClipAsset(*sequence, ASSET_SEQUENCE);
        source_type = "sequence";
    } else if (state == Shotmemo::ERROR) {
        return;
    } else {
        throw ClipScanError("Clip '" + name + "': no Input found.");
    }

    const std::string display = project::get_display_name(root);
    if (display != last_component(root)) name = display;

    auto engine_dir = [&](std::string_view engine) { return (fs::path(root) / shotdirs::alpha_subdir(engine)).string(); };
    vuro_vared_asset = _first_sequence_asset(engine_dir(vuro_vared::names::ENGINE));
    mematte_asset = _first_sequence_asset(engine_dir(kMematteEngine));

    // The older folder is consulted only when alpha_asset() yields nothing after the engine
    // folders were read, and it must hold at least one frame to count.
    if (!alpha_asset()) {
        const fs::path legacy = fs::path(root) / std::string(kLegacyAlphaDir);
        if (is_dir(legacy)) {
            ClipAsset asset(legacy.string(), ASSET_SEQUENCE);
            if (asset.frame_count > 0) legacy_alpha_asset = asset;
        }
    }

    const std::string masks = (fs::path(root) / shotdirs::sam_subdir()).string();
    if (sam_masks_dir_has_track_masks(masks)) {
        mask_asset = ClipAsset(masks, ASSET_SEQUENCE);
    } else {
        mask_asset.reset();
    }

    in_out_range = project::load_in_out_range(root);
    start_frame = project::checked_start_frame(root);
    export_dir = project::load_export_dir(root);

    _resolve_state();

    // An external plate is an image sequence too, so the type alone is not enough: the paths must
    // match for the input to be the clip's own master. Both sides are normalised so that a
    // trailing slash cannot make them differ.
    if (state == Shotmemo::RAW && input_asset && input_asset->asset_type == ASSET_SEQUENCE &&
        normalised(input_asset->path) == normalised(master)) {
        // If the movie can still be found, it replaces the partial frames as input and the clip
        // goes to EXTRACTING. If the import is complete, the frames stay the input.
        if (auto movie = _unfinished_video_import(master)) {
            input_asset = ClipAsset(*movie, ASSET_VIDEO);
            source_type = "video";
            state = Shotmemo::EXTRACTING;
        } else if (_video_import_unfinished(master) && _movie_missing()) {
            // The frames extracted before the cut are only the start of the clip.
            input_asset.reset();
        }
    }
}

}  // namespace tsy::shotmemo
