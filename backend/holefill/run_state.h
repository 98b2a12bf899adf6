#pragma once
// The state one object-removal run keeps while it prepares its inputs: what its checks
// found, its run folder and movie paths, its frames, rectangles, frame rate, progress model
// and crop. The run owns it for its whole duration; its encoders read it as it stands.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/holefill/cleanup_delivery.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/holefill/engine_ahead.h"
#include "backend/holefill/geometry.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/pass_progress.h"
#include "backend/holefill/phases.h"

namespace tsy::shotdirs {
class RunFolderHold;
}
namespace tsy::holefill {
using shotdirs::RunFolderHold;
}

namespace tsy::holefill::detail {

using FrameRange = std::pair<std::int64_t, std::int64_t>;

struct VoidRunState {
    VoidRunValues args{};  // the run's parameters, defaults applied
    std::shared_ptr<RunFolderHold> folder_hold{};  // the run's hold on its version folder
    // The layer folder pinned for the run: its input cache is written in the folder checked.
    std::shared_ptr<std::vector<held_folder::Pin>> layer_pins{};
    // The folders the run reads (the layer's masks and mattes, the plate's frames and their
    // JPEG mirror), pinned as checked: every picture and listing below them is reached
    // through the folders held, whatever their names are swapped for meanwhile.
    std::shared_ptr<std::vector<held_folder::Pin>> read_pins{};
    std::string engine_label{};
    progress::ProgressContext* ctx = nullptr;
    std::shared_ptr<progress::ProgressContext> own_ctx{};  // a context the run made itself
    RemovalLayerPtr layer{};
    std::int64_t _sf = 0;
    fs::path masks_dir{};
    std::optional<FrameRange> coverage_range{};

    // Run folder and inputs.
    fs::path layer_dir{};
    std::string cleanup_artifact_engine{};
    std::int64_t next_run_idx = 0;
    fs::path tmp_dir{};
    fs::path input_dir{};
    fs::path source_masks_dir{};
    fs::path plate_mp4{};
    fs::path control_mask_mp4{};
    bool used_pass2_output = false;
    std::optional<FrameRange> frame_range{};
    std::string _token{};
    cleanup_delivery::NameParts _parts{};
    fs::path pass1_raw_dump_dir{};
    fs::path pass2_raw_dump_dir{};

    // Frames, rectangles and frame rate.
    std::vector<fs::path> selected_mask_frames{};
    std::vector<std::int64_t> selected_mask_frame_indices{};
    std::vector<NormBox> effect_rects_static{};
    std::vector<std::vector<NormBox>> effect_rects_per_frame{};
    bool any_rects = false;
    bool kf_animated = false;
    std::vector<NormBox> effect_rects_for_crop{};
    Json effect_rect_keyframes = Json::array();  // one list of keyframes per track
    std::int64_t fps = 0;
    std::chrono::steady_clock::time_point t_start{};

    // Progress model.
    std::shared_ptr<PassProgress> pass1_progress{};
    std::shared_ptr<PassProgress> pass2_progress{};
    PassProgress* pass_progress = nullptr;
    std::shared_ptr<PhaseTracker> phase{};
    std::int64_t ph_plate = 0, ph_quadmask = 1, ph_load = 2, ph_pass1 = 3;
    std::optional<std::int64_t> ph_pass2{};
    std::int64_t ph_composite = 4;

    // Crop plan and the preload.
    std::optional<std::array<std::int64_t, 4>> crop_box{};
    std::optional<std::pair<std::int64_t, std::int64_t>> sample_wh_for_crop{};
    std::string requested_sample_size{};
    std::int64_t sample_area = 0;
    std::pair<std::int64_t, std::int64_t> plate_wh{};
    std::optional<cleanup_crop::CropPlan> crop_plan{};
    std::string sample_size{};
    std::shared_ptr<EngineAhead> engine_ahead{};

    // The two movies, and how many of them are packed at once (2 when the mask is packed
    // beside the plate): the mask's frame pool takes its share of the cores by it.
    int packings = 1;
    std::optional<std::pair<std::int64_t, std::int64_t>> quadmask_target{};
    std::optional<std::int64_t> _morph_ref{};
    Json plate_key{};
    Json quadmask_key{};
    // The folder and frames the plate movie was made from (none for a movie input).
    fs::path plate_src{};
    std::vector<fs::path> plate_frames{};
    std::vector<NormBox> effect_rects_norm{};
};

}  // namespace tsy::holefill::detail
