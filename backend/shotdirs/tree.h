#pragma once
// The clip folder tree: every folder and service file below a clip root is spelled
// here, as relative sub-paths (parts joined with "/" on every platform) or, for the
// hidden service folder, as absolute paths. Nothing here touches the disk except
// in_service with make set, which creates the service folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/clip/container_record.h"
#include "backend/base/core/json.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::shotdirs {

// --- Folder and file names -------------------------------------------------------

inline constexpr std::string_view SOURCE = "source";
inline constexpr std::string_view ALPHA = "alpha";
inline constexpr std::string_view MATTES = "Mattes";
inline constexpr std::string_view CLEANUP = "cleanup";
inline constexpr std::string_view EDGE_EXTEND = "edge_extend";
inline constexpr std::string_view REVIEW = "review";

// The hidden service folder, and the service names below it (each begins with it;
// checked at compile time in tree.cpp).
inline constexpr std::string_view SERVICE = tsy_paths::SERVICE_DIRNAME;
inline constexpr std::string_view CACHE = ".tessaly/cache";
inline constexpr std::string_view VIDEO_METADATA_FILE = ".tessaly/video_metadata.json";
inline constexpr std::string_view MASK_MANIFEST_FILE = ".tessaly/mask_manifest.json";
inline constexpr std::string_view EXPORT_VERSIONS_FILE = ".tessaly/export_versions.json";
inline constexpr std::string_view NUKE_EXPORTS_FILE = ".tessaly/nuke_exports.json";
inline constexpr std::string_view TRASH = container_record::TRASH;

inline constexpr std::string_view PROJECTS_TRASH = ".tessaly_trash";
inline constexpr std::string_view FOREIGN = ".tessaly_foreign";
inline constexpr std::string_view ORIGINAL_INPUT = "plate_1";

// Side folders of the segmentation folder (alpha/Hard).
inline constexpr std::string_view RAW = "_raw";
inline constexpr std::string_view INFLIGHT = "_inflight";
inline constexpr std::string_view PROMPTS = "prompts";
inline constexpr std::string_view PREVIEW = ".preview";
inline constexpr std::string_view THUMBNAILS = ".thumbnails";
inline constexpr std::string_view AUTO_MASKS = ".auto_masks";

inline constexpr std::string_view MERGE_STAGING = ".merge_staging";
// Folder name of the Review repair as an alpha source (not an engine).
inline constexpr std::string_view REVIEW_FIX = ".review_fix";
inline constexpr std::string_view REVIEW_FIX_LABEL = "Review fix";

// MEMatte pictures.
inline constexpr std::string_view MEMATTE_VIEW_TRIMAP = "trimap";
inline constexpr std::array<std::string_view, 1> MEMATTE_VIEWS = {"trimap"};
inline constexpr std::string_view MEMATTE_TRIMAP_BASE = "trimap_base";
inline constexpr std::string_view MEMATTE_CARRIED_MARKS = "trimap_carried";
inline constexpr std::string_view MEMATTE_HAND_MARKS = "trimap_hand";
inline constexpr std::string_view MEMATTE_SMOOTHED = "smoothed";
// Pictures kept beside a MEMatte layer result; the only kinds mematte_view_dir takes.
inline constexpr std::array<std::string_view, 4> MEMATTE_KEPT_PICTURES = {
    "trimap", "trimap_base", "trimap_carried", "trimap_hand"};
// Pictures a MEMatte run writes.
inline constexpr std::array<std::string_view, 4> MEMATTE_RUN_PICTURES = {
    "trimap", "trimap_base", "trimap_hand", "smoothed"};

// --- Service folder paths ----------------------------------------------------------

struct InServiceOptions {
    // Create the hidden service folder of root first (never root itself).
    bool make = false;
};

// root joined with rel (one of the service names above). With make, the service
// folder is created (an error when root does not exist); without it nothing is made.
std::filesystem::path in_service(const std::filesystem::path& root, std::string_view rel,
                                 InServiceOptions options = {});
std::filesystem::path cache_dir(const std::filesystem::path& root);
std::filesystem::path trimap_flow_dir(const std::filesystem::path& root);
std::filesystem::path smooth_flow_dir(const std::filesystem::path& root);

// --- Relative sub-paths --------------------------------------------------------------

// "alpha/" + the engine's folder from the registry; an unknown id is its own folder.
std::string alpha_subdir(std::string_view engine);
// alpha_subdir(engine) + "/layer_<id>". The Json form takes anything that converts
// to an integer the lenient way (the text "3"); others raise ValueError/TypeError.
std::string alpha_layer_subdir(std::string_view engine, std::int64_t layer_id);
std::string alpha_layer_subdir(std::string_view engine, const Json& layer_id);

std::string sam_subdir();             // "alpha/Hard"
std::string sam_raw_subdir();         // "alpha/Hard/_raw"
std::string sam_preview_subdir();     // "alpha/Hard/.preview"
std::string sam_thumbnails_subdir();  // "alpha/Hard/.thumbnails"
std::string hard_mask_cache_subdir(); // "alpha/cache/hard"
std::string sam3_subsets_subdir();    // "alpha/.sam3_subsets"

// "alpha/.merge_staging", plus "/<token>" for a non-empty token. The token must be
// one plain folder name: separators, "." / "..", NUL and absolute forms raise
// ValueError.
std::string merge_staging_subdir(std::optional<std::string_view> token = std::nullopt);

// The clip root that an absolute segmentation folder (root/alpha/Hard) lies in: the
// ancestor as many levels up as sam_subdir has parts. A relative "alpha/Hard" gives
// "."; a path with too few parts raises IndexError.
std::filesystem::path clip_root_of_sam_dir(const std::filesystem::path& sam_dir);

// alpha_layer_dir / kind for a kind of MEMATTE_KEPT_PICTURES; any other kind raises
// ValueError "unknown MEMatte picture '<kind>'".
std::filesystem::path mematte_view_dir(const std::filesystem::path& alpha_layer_dir,
                                       std::string_view kind);

// "review" or "review/layer_<id>" (layer 0 included).
std::string review_subdir(std::optional<std::int64_t> layer_id = std::nullopt);
// "edge_extend" or "edge_extend/layer_<id>".
std::string edge_extend_subdir(std::optional<std::int64_t> layer_id = std::nullopt);

// Inputs (plates) of the clip.
std::string inputs_subdir();  // "source"
// "source/<input_id>"; the input id must be one plain folder name (ValueError
// otherwise, as for merge_staging_subdir). The two below check it the same way.
std::string input_subdir(std::string_view input_id);
std::string input_frames_subdir(std::string_view input_id);  // "source/<id>/frames"
std::string input_proxy_subdir(std::string_view input_id);   // "source/<id>/proxy"
std::string frames_subdir();    // "source/plate_1/frames"
std::string proxy_subdir();     // "source/plate_1/proxy"
std::string original_subdir();  // "source/original"

}  // namespace tsy::shotdirs
