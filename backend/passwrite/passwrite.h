#pragma once
// The outputs the engines wrote for one layer of a clip: listing them with their labels and
// frame counts, and removing one of them, one cleanup run, the layer's review result, or the
// clip's segmentation working area. Every removal but the working-area wipe decides what
// goes and hands it as a plan to the deletion module, which alone removes anything; a
// removal answers true only when what it meant to remove is gone from disk afterwards, and
// each refusal is a warning on the "backend.passwrite" logger.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/json.h"
#include "backend/shotdirs/tree.h"

namespace tsy::passwrite {

// --- listing ---------------------------------------------------------------------------------

// One engine whose per-layer results an operator can list and delete.
struct OutputSource {
    std::string engine;
    std::string source;    // the engine's operator label
    std::string dir_name;  // its result folder relative to the clip root ("alpha/...")
};

// The dir_name under which the review repair is listed and routed (".review_fix").
inline constexpr std::string_view REVIEW_FIX_SOURCE = shotdirs::REVIEW_FIX;

namespace detail {
// One entry per runnable engine, in registry order; built on first use.
const std::vector<OutputSource>& OUTPUT_SOURCES();
// "Fix" -> "Review fix".
const std::vector<std::pair<std::string, std::string>>& SOURCE_LABELS();
// The dir_name values of OUTPUT_SOURCES: the only engine folders a removal accepts.
const std::set<std::string>& DELETABLE_OUTPUT_DIRS();
inline constexpr std::string_view TMP_SUFFIX = ".tmp";
// The artifact uid of a layer's identity, or none without one.
inline std::optional<std::string> artifact_uid_of(const deletion::LayerFootprint* layer) {
    if (!layer) return std::nullopt;
    return layer->artifact_uid;
}
}  // namespace detail

struct OutputRow {
    std::string source;
    std::string label;
    std::string dir_name;
    std::int64_t frame_count = 0;
    std::string path;

    // {"source", "label", "dir_name", "frame_count", "path"} in this order.
    Json to_dict() const;
    bool operator==(const OutputRow&) const = default;
};

struct ScanOptions {
    // With the layer's identity (its number and artifact uid, as its record holds them), a
    // folder whose identity stamp belongs to another layer is not listed.
    const deletion::LayerFootprint* layer = nullptr;
};

// The result folders of the layer that exist and hold frames, one row each, engine rows in
// source-table order, then the review repair row when the layer has a Soft to show.
std::vector<OutputRow> scan_passwrite(const std::filesystem::path& clip_root, std::int64_t object_id,
                                      const ScanOptions& options = {});

// The review repair row of the layer, or none when it has no Soft that can be shown.
std::optional<OutputRow> _review_fix_output(const std::filesystem::path& root, std::int64_t object_id,
                                            const deletion::LayerFootprint* layer);

// The operator's text for a result folder: a matte role's label, "Review fix", an engine's
// label, else the folder name itself.
std::string output_label_for_dir(std::string_view dir_name);

// Alpha frame files directly in the folder.
std::int64_t _count_frames(const std::filesystem::path& folder);
// The layer number a folder name carries ("layer_3" -> 3), or none.
std::optional<std::int64_t> _layer_of(std::string_view name);

// --- ownership -----------------------------------------------------------------------------------

// The caller's live layer uids, trimmed and lower-cased; empty entries are skipped.
std::set<std::string> live_uid_set(const std::vector<std::string>& live_uids);

// Whether the layer may delete `target`: the deletion module's `owns`, asked with the
// container that the clip layout classifies the target's clip-relative path into.
std::pair<bool, std::string> _output_target_allowed(const std::filesystem::path& clip_root,
                                                    const std::filesystem::path& target,
                                                    const deletion::LayerFootprint& footprint,
                                                    const std::set<std::string>& live_uids);

// --- removals ------------------------------------------------------------------------------------

struct RemovalOptions {
    // The layer's identity as its record holds it; none: the identity the removal finds on disk.
    const deletion::LayerFootprint* layer = nullptr;
    // None or empty: the deletion module's trash folder for the scope "layer".
    std::optional<std::filesystem::path> trash_root = std::nullopt;
    std::optional<std::string> clip_name = std::nullopt;
    // Remove in place, not into the trash (deletion::ApplyOptions::outright).
    bool outright = false;
};

// Removes the layer's folder of one engine result folder (a `dir_name` of the listing); the
// review repair row is handed to delete_review_output.
bool delete_layer_output(const std::filesystem::path& clip_root, std::int64_t object_id, std::string_view dir_name,
                         const std::vector<std::string>& live_uids, deletion::Jobs jobs,
                         const RemovalOptions& options = {});

// Removes one cleanup run folder "cleanup/<kind folder>/layer_<id>/v<NNN>".
bool delete_cleanup_run(const std::filesystem::path& clip_root, const std::filesystem::path& run_dir,
                        deletion::Jobs jobs, const RemovalOptions& options = {});

// Under the layer's review lock, clears the layer's review artefacts (a previous repair that a
// cut-off publish left included) from its own review folder and from the review folders
// kept in engine runs; the folders themselves stay.
bool delete_review_output(const std::filesystem::path& clip_root, std::int64_t object_id,
                          const std::vector<std::string>& live_uids, deletion::Jobs jobs,
                          const RemovalOptions& options = {});

// Resets the clip's segmentation working area (best effort); returns how many entries went.
std::int64_t wipe_sam_working_area(const std::filesystem::path& clip_root);

}  // namespace tsy::passwrite
