#pragma once
// The clip record: the one clip a project holds, with its assets on disk, in/out range,
// start frame, export folder and the coarse state of its work. The project scan makes it
// (scan_project_clips) and derives the state from the clip folder; afterwards the state
// moves only along the fixed transition table.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/in_out_range.h"
#include "backend/shotmemo/clip_asset.h"
#include "backend/shotdirs/tree.h"

namespace tsy::shotmemo {

// The clip's in/out markers, as the project store keeps them in the clip's metadata.
using in_out_range::InOutRange;

// The clip state; each member's text value is its own name.
enum class Shotmemo { EXTRACTING, RAW, MASKED, READY, COMPLETE, ERROR };

// "EXTRACTING", "RAW", ...
std::string_view value(Shotmemo state);
// The member whose text value is `text`, or none.
std::optional<Shotmemo> shotmemo_from(std::string_view text);
// Every member in declaration order.
const std::vector<Shotmemo>& all_states();

namespace detail {
// The allowed transitions: every state has a row; no state lists itself.
const std::map<Shotmemo, std::set<Shotmemo>>& TRANSITIONS();
}  // namespace detail

// The clip's mask manifest, relative to the clip root.
inline constexpr std::string_view MASK_TRACK_MANIFEST = shotdirs::MASK_MANIFEST_FILE;
// Manifest "source" values of a mask sequence from a segmentation track or an import.
const std::set<std::string>& TRACKED_MASK_MANIFEST_SOURCES();

// (current, total) of a viewer mirror build.
using ProgressFn = std::function<void(std::int64_t, std::int64_t)>;

struct FramesDirOptions {
    // "master" for the PNG master; anything else serves the viewer's JPEG mirror.
    std::string kind = "proxy";
    ProgressFn on_progress = {};
};

struct ClipEntry {
    std::string name;
    std::string root_path;
    Shotmemo state = Shotmemo::RAW;
    std::optional<ClipAsset> input_asset = std::nullopt;
    std::optional<ClipAsset> vuro_vared_asset = std::nullopt;
    std::optional<ClipAsset> mematte_asset = std::nullopt;
    std::optional<ClipAsset> legacy_alpha_asset = std::nullopt;
    std::optional<ClipAsset> mask_asset = std::nullopt;
    std::optional<InOutRange> in_out_range = std::nullopt;
    std::int64_t start_frame = frame_naming::DEFAULT_START_FRAME;
    std::optional<std::string> export_dir = std::nullopt;
    std::string source_type = "unknown";
    std::vector<std::string> warnings = {};
    std::optional<std::string> error_message = std::nullopt;
    double extraction_progress = 0.0;
    std::int64_t extraction_total = 0;
    std::optional<std::string> model_input = std::nullopt;

    // --- state machine ---
    // Moves along the transition table; the current state is a no-op. A move off the table
    // raises InvalidStateTransitionError and leaves the record unchanged.
    void transition_to(Shotmemo new_state);
    // transition_to(ERROR), then stores the message (nothing is stored when it raises).
    void set_error(const std::string& message);
    // The Vuro Vared alpha, else the MEMatte alpha, else the legacy alpha; null when none.
    const ClipAsset* alpha_asset() const;
    // The last component of root_path (empty when it ends with a separator).
    std::string folder_name() const;

    // --- state resolution: sets `state` from the assets, directly ---
    void _resolve_state();

    // --- asset discovery: fills the record from the clip folder and the project file ---
    void find_assets();

    // --- source resolution ---
    std::string _resolve_source_type() const;
    // The outside folder of a sequence referenced in place, when it exists; a missing one
    // puts the record into ERROR.
    std::optional<std::string> _resolve_external_sequence();
    std::optional<std::string> _resolve_original_path() const;
    // A clip imported from a movie that is no longer where the project says, with no copy
    // kept in the clip's source folder, cannot be read: state ERROR, error_message
    // "Source movie missing: <the movie>". True when so; the record is left as it is when not.
    bool _movie_missing();
    bool has_video_metadata() const;
    std::string _video_source_transfer() const;
    bool should_default_input_linear() const;

    // --- working frame folders and the model input ---
    std::optional<std::string> frames_dir(const FramesDirOptions& options = {}) const;
    std::optional<std::string> model_frames_dir() const;
    std::optional<ClipAsset> model_asset() const;
    bool proxy_build_pending() const;

    // --- export plate and clip movie ---
    std::optional<std::string> export_plate_dir() const;
    std::optional<std::string> _clip_movie() const;
    std::optional<std::string> _unfinished_video_import(const std::string& master) const;
    // Whether the master folder is a movie's extraction that did not finish.
    bool _video_import_unfinished(const std::string& master) const;
};

// The sequence the models read for any clip-like record: its model_asset() when it has one,
// else its input_asset, else none.
template <class Clip>
std::optional<ClipAsset> model_asset_of(const Clip& clip) {
    if constexpr (requires { clip.model_asset(); }) {
        return clip.model_asset();
    } else if constexpr (requires { clip.input_asset; }) {
        return clip.input_asset;
    } else {
        return std::nullopt;
    }
}

// The one alpha asset of an engine folder: the first layer folder (in layer order) that holds
// frames, else the folder itself when it holds frames; none otherwise.
std::optional<ClipAsset> _first_sequence_asset(const std::string& engine_dir);
// Names of the layer folders directly under `parent`, in numeric layer order.
std::vector<std::string> _sorted_layer_dirs(const std::string& parent);

}  // namespace tsy::shotmemo
