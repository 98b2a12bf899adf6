#pragma once
// The object-removal library: the service mixin whose one public operation removes the
// objects of one layer of a clip with the two-pass VOID model, the run's defaults and the
// weights of its progress phases, and the support the run uses (the guard that removes an
// unfinished run folder, the engine read-ahead, the move of a result folder).
//
// The library keeps no mutable state of its own: constants, operations and classes. Per-run
// state lives in the objects a run makes. Its log lines go to "backend.holefill".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/holefill/removal_layers.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::shotmemo {
struct ClipEntry;
}
namespace tsy::progress {
class ProgressContext;
}

namespace tsy::holefill {

namespace fs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "backend.holefill";

namespace detail {

// --- Run defaults ---------------------------------------------------------------------------
// 0: no rate given; the run takes the clip's own rate.
inline constexpr std::int64_t DEFAULT_FPS = 0;
inline constexpr std::int64_t DEFAULT_DILATE_PX = 0;
// Two integers joined by a lower-case "x"; the library never splits it itself.
inline constexpr std::string_view DEFAULT_SAMPLE_SIZE = "384x672";
// The Pass 1 step count when none is given: read by the run, no parameter default.
inline constexpr std::int64_t DEFAULT_STEPS = 10;
inline constexpr double DEFAULT_GUIDANCE = 1.0;
inline constexpr std::int64_t DEFAULT_TEMPORAL = 85;
inline constexpr std::int64_t DEFAULT_MAX_FRAMES = 197;
inline constexpr std::string_view DEFAULT_GPU_MODE = "model_cpu_offload_and_qfloat8";
inline constexpr double DEFAULT_CROP_PADDING = 0.15;
inline constexpr std::int64_t DEFAULT_FEATHER_PX = 9;

// --- Phase weights: the relative share of each piece of a run on its one progress bar ----
inline constexpr double COST_PLATE_MOVIE = 0.11;
inline constexpr double COST_MASK_MOVIE = 0.03;
inline constexpr double COST_MODEL_WAIT = 0.18;
inline constexpr double COST_ENCODE = 1.0;  // the lead-in of a pass, before its first step
inline constexpr double COST_STEP = 0.42;   // one denoising step
inline constexpr double COST_DECODE = 1.0;  // the decode and frame writing that end a pass
// The noise warp ahead of Pass 2, whose lead-in is COST_NOISE_WARP + COST_ENCODE.
inline constexpr double COST_NOISE_WARP = 0.92;
inline constexpr double COST_PREVIEW = 0.15;

}  // namespace detail

// The pass-two guidance scale's default is a literal of its own, not DEFAULT_GUIDANCE.
inline constexpr double DEFAULT_PASS2_GUIDANCE = 6.0;

// Every parameter of run_void_cleanup, with its default. `clip`, `layer_id` and `prompt`
// are required; `ctx` may be none (the run makes its own context) and `session`, the
// session's layers as plain values, may be none (the run refuses to start without one). `_claimed` belongs to the unfinished-run
// guard: a caller that sets it is refused.
struct RunVoidCleanupOptions {
    const shotmemo::ClipEntry* clip = nullptr;
    progress::ProgressContext* ctx = nullptr;
    const RemovalSession* session = nullptr;
    std::optional<std::int64_t> layer_id = std::nullopt;
    std::optional<std::string> prompt = std::nullopt;
    // None or empty: the layer `layer_id` alone.
    std::optional<std::vector<std::int64_t>> source_layer_ids = std::nullopt;
    std::int64_t dilate_px = detail::DEFAULT_DILATE_PX;
    // None, 0 or less: the clip's own rate.
    std::optional<std::int64_t> fps = detail::DEFAULT_FPS;
    std::string gpu_memory_mode = std::string(detail::DEFAULT_GPU_MODE);
    std::string sample_size = std::string(detail::DEFAULT_SAMPLE_SIZE);
    std::optional<std::int64_t> num_inference_steps = std::nullopt;
    double guidance_scale = detail::DEFAULT_GUIDANCE;
    std::int64_t temporal_window_size = detail::DEFAULT_TEMPORAL;
    std::int64_t max_video_length = detail::DEFAULT_MAX_FRAMES;
    std::optional<std::int64_t> seed = std::nullopt;
    bool crop_to_layer = true;
    // Accepted and dropped: neither reaches the run.
    double crop_padding_ratio = detail::DEFAULT_CROP_PADDING;
    std::int64_t feather_px = detail::DEFAULT_FEATHER_PX;
    std::optional<std::int64_t> grow_edge_px = std::nullopt;
    bool fill_missing_masks = false;
    bool dump_raw_levels = false;
    bool enable_pass2 = false;
    std::optional<std::int64_t> pass2_min_frames = std::nullopt;
    double pass2_guidance_scale = DEFAULT_PASS2_GUIDANCE;
    std::optional<std::int64_t> pass2_num_inference_steps = std::nullopt;
    // The delivery of a float or 16-bit plate keeps the master's display values instead of
    // the plate's own.
    bool display_values = false;
    // The list the run appends its run folder to, right after it has claimed and made it.
    std::vector<fs::path>* _claimed = nullptr;
};

// What the entry hands the run: every parameter but crop_padding_ratio and feather_px, in
// the entry's order, with the required ones present.
struct VoidRunValues {
    const shotmemo::ClipEntry* clip = nullptr;
    progress::ProgressContext* ctx = nullptr;
    const RemovalSession* session = nullptr;
    std::int64_t layer_id = 0;
    std::string prompt{};
    std::optional<std::vector<std::int64_t>> source_layer_ids = std::nullopt;
    std::int64_t dilate_px = detail::DEFAULT_DILATE_PX;
    std::optional<std::int64_t> fps = detail::DEFAULT_FPS;
    std::string gpu_memory_mode = std::string(detail::DEFAULT_GPU_MODE);
    std::string sample_size = std::string(detail::DEFAULT_SAMPLE_SIZE);
    std::optional<std::int64_t> num_inference_steps = std::nullopt;
    double guidance_scale = detail::DEFAULT_GUIDANCE;
    std::int64_t temporal_window_size = detail::DEFAULT_TEMPORAL;
    std::int64_t max_video_length = detail::DEFAULT_MAX_FRAMES;
    std::optional<std::int64_t> seed = std::nullopt;
    bool crop_to_layer = true;
    std::optional<std::int64_t> grow_edge_px = std::nullopt;
    bool fill_missing_masks = false;
    bool dump_raw_levels = false;
    bool enable_pass2 = false;
    std::optional<std::int64_t> pass2_min_frames = std::nullopt;
    double pass2_guidance_scale = DEFAULT_PASS2_GUIDANCE;
    std::optional<std::int64_t> pass2_num_inference_steps = std::nullopt;
    bool display_values = false;
    std::vector<fs::path>* _claimed = nullptr;

    bool operator==(const VoidRunValues&) const = default;
};

// The names run_void_cleanup takes by keyword after clip, ctx and session, in order.
const std::vector<std::string>& run_void_cleanup_keywords();

// The options of a job's cleanup call: the dispatch's plain values, then the settings the
// job carries by name (any subset of the keywords after prompt), read with the conversions
// of their declared types: whole numbers as int() reads them, numbers as float(), flags by
// their truth, texts as text, null for an optional value given as none. A name the entry
// does not take is a TypeError, "_claimed" included; a value that does not convert raises
// the conversion's kind of error (ValueError or TypeError) naming the setting.
RunVoidCleanupOptions bind_run_void_cleanup(const shotmemo::ClipEntry* clip, progress::ProgressContext* ctx,
                                            const RemovalSession* session, std::int64_t layer_id,
                                            const std::vector<std::int64_t>& source_layer_ids, const Json& prompt,
                                            const Json& settings);

class InpaintingPipelinesMixin;

namespace detail {
struct VoidRunState;
}

// The run operation the guard wraps: the service, then the entry's options.
using VoidRunner = std::function<fs::path(InpaintingPipelinesMixin& service, const RunVoidCleanupOptions& options)>;

class InpaintingPipelinesMixin : virtual public weightbook::WeightbookMixin {
public:
    // Removes the objects of one layer and answers the run folder. The unfinished-run
    // guard wraps the entry: a run that fails after it claimed its folder leaves none.
    fs::path run_void_cleanup(const RunVoidCleanupOptions& options);

protected:
    // The run itself, behind the entry's binding.
    virtual fs::path void_cleanup_run(const VoidRunValues& run);
    // What follows the two input movies: from the engine load through the run record.
    // Answers the run folder.
    virtual fs::path void_cleanup_passes(detail::VoidRunState& run);
};

// The entry: refuses a call without clip, layer_id or prompt (TypeError naming the first
// that is missing), hands every other value on unchanged and drops crop_padding_ratio and
// feather_px.
fs::path void_cleanup_entry(InpaintingPipelinesMixin& service, const RunVoidCleanupOptions& options,
                            const std::function<fs::path(const VoidRunValues&)>& run);

}  // namespace tsy::holefill
