#pragma once
// The per-clip path object, and the one header that brings in the whole clip folder
// layout: tree (relative sub-paths and service paths), engines (registry and palette),
// cleanup (kinds and run numbering) and containers (classification for deletion).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/shotdirs/cleanup.h"
#include "backend/shotdirs/containers.h"
#include "backend/shotdirs/engines.h"
#include "backend/shotdirs/tree.h"

namespace tsy::shotdirs {

// Absolute paths of one clip root's folders. The root is stored as given (not made
// absolute, resolved or checked); no method touches the disk. Immutable, so one
// instance may be shared between threads.
class Shotdirs {
public:
    explicit Shotdirs(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path source_dir() const;
    std::filesystem::path frames_dir() const;  // PNG8 master of the import plate
    std::filesystem::path proxy_dir() const;   // JPEG mirror of the import plate
    std::filesystem::path alpha_root() const;
    std::filesystem::path alpha_dir(std::string_view engine) const;
    std::filesystem::path alpha_layer_dir(std::string_view engine, std::int64_t layer_id) const;
    std::filesystem::path review_layer_dir(std::int64_t layer_id) const;
    std::filesystem::path sam_dir() const;
    std::filesystem::path sam_layer_dir(std::int64_t layer_id) const;
    std::filesystem::path sam_preview_dir() const;
    std::filesystem::path sam_preview_layer_dir(std::int64_t layer_id) const;
    std::filesystem::path sam_thumbnails_dir() const;
    std::filesystem::path sam_prompts_dir() const;
    // The run id trimmed and lower-cased must be 8 to 32 characters of 0-9a-f;
    // otherwise ValueError "Invalid SAM prompt run id: '<run id as given>'".
    std::filesystem::path sam_prompts_run_dir(std::optional<std::string_view> run_id) const;
    // One prompt mask file of a layer, object and disk frame in a run; the run id is
    // checked first, as above.
    std::filesystem::path sam_prompt_mask_path(std::optional<std::string_view> run_id,
                                               std::int64_t layer_id, std::int64_t obj_id,
                                               std::int64_t disk_frame) const;
    // Where support_io keeps the layer's tracker-logits sidecar.
    std::filesystem::path sam_support_dir(std::int64_t layer_id) const;
    std::filesystem::path sam_raw_dir() const;
    std::filesystem::path sam_raw_obj_dir(std::int64_t obj_id) const;
    std::filesystem::path mattes_dir() const;
    std::filesystem::path cleanup_dir(std::string_view kind) const;
    std::filesystem::path cleanup_layer_dir(std::string_view kind, std::int64_t layer_id) const;

private:
    std::filesystem::path root_;
};

}  // namespace tsy::shotdirs
