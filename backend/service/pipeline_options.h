#pragma once
// The options of the pipeline calls that the job dispatch makes, one struct per
// operation. The dispatch fills every member it passes from the job's parameters; members
// it does not pass keep their defaults. Values that reach a pipeline as the job stored
// them ("unchanged") are JSON values, null standing for none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/json.h"

namespace tsy::shotmemo {
struct ClipEntry;
}
namespace tsy::promptbench {
class Promptbench;
}
namespace tsy::progress {
class ProgressContext;
}

namespace tsy::service {

using shotmemo::ClipEntry;
using promptbench::Promptbench;
using progress::ProgressContext;

// The segmentation track of the session's selected layers.
struct TrackSegmentationOptions {
    Promptbench* session = nullptr;
    std::string frames_dir{};
    std::string masks_base_dir{};
    std::int64_t total_frames = 0;
    ProgressContext* ctx = nullptr;
    double threshold = 0.5;
    std::int64_t start_frame = 0;
    std::string track_direction = "bidirectional";
    std::string track_mode = "continue";
    bool two_pass_crop = true;
    bool shared_memory = true;
    // None lets the segmentation server decide.
    std::optional<bool> frame_margin = std::nullopt;
};

// The per-object Vuro Vared alpha of the selected layers.
struct VuroVaredOptions {
    const ClipEntry* clip = nullptr;
    Promptbench* session = nullptr;
    ProgressContext* ctx = nullptr;
    std::int64_t overlap = 0;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    Json selected_layer_ids = nullptr;
    std::int64_t r_erode = 0;
    std::int64_t r_dilate = 0;
    std::string matte_mode = "continue";
    Json adaptive_trimap = nullptr;
    bool lower_to_fit = false;
    bool memory_preflight = false;
};

// The keyer's first pass in place of a Vuro Vared run.
struct DirarevoVuzFirstPassOptions {
    const ClipEntry* clip = nullptr;
    Promptbench* session = nullptr;
    ProgressContext* ctx = nullptr;
    Json selected_layer_ids = nullptr;
    std::string matte_mode = "continue";
    double hint_quality = 0.0;
    Json hint_mode = "all";
};

// The four engine settings every MEMatte call takes from the job's run arguments.
struct MematteEngineSettings {
    Json model_variant = nullptr;
    std::int64_t trimap_erode_px = 0;
    std::int64_t trimap_dilate_px = 0;
    std::int64_t max_internal_size = 0;
};

// MEMatte alpha for the whole clip.
struct MematteOptions {
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    MematteEngineSettings engine = MematteEngineSettings();
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    std::string matte_mode = "continue";
    Json adaptive_trimap = nullptr;
};

// Per-object MEMatte alpha of the selected layers.
struct PerObjectMematteOptions {
    const ClipEntry* clip = nullptr;
    Promptbench* session = nullptr;
    ProgressContext* ctx = nullptr;
    MematteEngineSettings engine = MematteEngineSettings();
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    Json selected_layer_ids = nullptr;
    std::string matte_mode = "continue";
    Json adaptive_trimap = nullptr;
    bool trimap_keep_base = false;
    Json trimap_local_margin = nullptr;
    bool follow_r = false;
    Json temporal_smoothing = nullptr;
    Json regenerate_only = nullptr;
};

// Object removal of one layer.
struct VoidCleanupOptions {
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    Promptbench* session = nullptr;
    std::int64_t layer_id = 0;
    std::vector<std::int64_t> source_layer_ids{};
    Json prompt = "";
    // The object-removal settings the job carries, by name, in the order of the dispatch's
    // setting keys; a setting the job does not carry is absent and keeps the run's default.
    Json settings = Json::object();
};

// Edge Fix of one layer.
struct EdgeExtendOptions {
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    Promptbench* session = nullptr;
    std::int64_t layer_id = 0;
    std::optional<std::string> method{};  // none: the best estimator of this machine
    double regularization = 0.001;
    std::int64_t extend_px = 0;
    std::string plate_encoding{};  // empty: the encoding of the clip's master frames
    double rebuild_edge = 0.0;
    double edge_shift = 0.0;
    std::string edge_slice = "colour";
    std::string rim_join = "crossfade";
    double soft_shift = 0.0;
    double soft_from = 4.0;
    bool lift_thin = false;
    Json despill = nullptr;
    bool display_values = false;  // a float or 16-bit plate delivered in the master's display values
};

// DirarevoVuz keying of one layer.
struct DirarevoVuzOptions {
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    Promptbench* session = nullptr;
    std::int64_t layer_id = 0;
    std::string hint_mode = "all";
    double hint_quality = 0.5;
    double despill_strength = 1.0;
    std::int64_t window = 0;
};

// Review of one layer's matte.
struct MatteReviewOptions {
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    Promptbench* session = nullptr;
    std::int64_t layer_id = 0;
    std::string engine = "sam";
    bool whole_shot = false;
    Json t_first = nullptr;
    Json t_last = nullptr;
    std::string matte_mode = "regenerate";
};

}  // namespace tsy::service
