#pragma once
// The soft-edge (Vuro Vared) model package as the CPU engine gives it: a pipeline read from
// a small checkpoint in the model folder, the canvas that windowed frames are letterboxed
// onto, and the windowed inference of a span. Each frame is the closed-form matte of the
// MEMatte CPU engine's solver over the seeded mask's grey band (a large plate's at a working
// size, WORKING_ROWS), started from the frame before where the picture holds still;
// neighbouring windows share frames, which start from the earlier window's alphas and are
// cross-faded. Its logs say "cpu engine". Free of tensor headers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/mattes/crop_window.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/vuro_vared/window_feed.h"

namespace tsy::vuro_vared {

// The model folder below a models folder (the inventory's path without its "models/"
// prefix, which a models folder stands for) and the files in it.
inline constexpr std::string_view MODEL_DIR = "Vuro_Vared";
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view CHECKPOINT_FILE = "cpu_engine.pt";
// A file of this name in the model folder, holding a frame count N, makes the inference
// fail like a card out of memory after N frames, so the callers' recovery roads can run.
inline constexpr std::string_view OOM_MARKER = "cpu_engine_oom_after_frames";
// A file of this name in the model folder, holding milliseconds, makes every frame wait that
// long before it is solved: the frames read and prepared ahead of the model pile up to the
// bounds their stages hold them to, as on a machine whose model is slower than its reading,
// so that a test reads the most a run of the clip holds whatever the machine's load.
inline constexpr std::string_view HOLD_MARKER = "cpu_engine_wait_before_each_frame_ms";

// The runtime of accelerator plans: what an input needs on the card. The CPU pipeline has
// none; tests give one.
class Accelerator {
public:
    virtual ~Accelerator() = default;
    virtual void release_buffer() = 0;
    virtual std::map<std::string, std::int64_t> needs(int width, int height, std::int64_t frames) = 0;
};

// The matting Laplacian's windows are 3 x 3 pixels, while a plate's soft edges (defocus,
// motion blur along the path, the segmenter's offset) widen in pixels with the plate.
// On a plate of a few hundred rows a window spans a good share of such an edge and sees
// the colour change across it; on a larger plate it spans a sliver of it and sees mostly
// the texture and the grain, which the matte then follows (streaks along a motion blur,
// a torn veil). So a plate of more rows than this is solved with its edges brought to
// the width they have at this size, and then once more at its own size, held to that
// matte wherever the picture carries nothing finer than this size keeps (a strand a
// pixel wide is solved at the full size alone).
inline constexpr int WORKING_ROWS = 540;

struct Pipeline {
    std::string device = "cpu";
    std::int64_t vae_decode_chunk = vuro_vared_sizes::DEFAULT_VAE_DECODE_CHUNK;
    bool accelerated = false;
    std::shared_ptr<Accelerator> accelerator;  // none: no plans
    mematte::Checkpoint settings{};
    // Weight with which a still pixel's matte holds to the frame before, and how much the
    // picture may change (0..1 colour units) and still count as still: little, since a
    // smooth part of a moving object changes a pixel by little too, and holding its edge to
    // where it was a frame before smears the edge along the path.
    double temporal_weight = 1.0;
    double still_sigma = 0.01;
    // The rows (of the plate's short side) at which a larger plate's frames are solved
    // first; 0 solves every plate at its own size alone. See WORKING_ROWS.
    int working_rows = WORKING_ROWS;
    std::optional<long> oom_after_frames;
    long wait_before_each_frame_ms = 0;  // HOLD_MARKER
    std::filesystem::path folder;
};

using StatusCb = std::function<void(const std::string& message, std::optional<double> share)>;

// Reads the pipeline from the model folder below TESSALY_MODELS_PATH (or `models_root`
// when given). std::runtime_error starting "cpu engine: " for a missing folder or file.
std::shared_ptr<Pipeline> load_vuro_vared(const std::string& device, const StatusCb& status_cb,
                                          const std::optional<std::filesystem::path>& models_root = std::nullopt);

// Writes the CPU engine's model folder below `models_root`; returns the folder.
std::filesystem::path write_model_folder(const std::filesystem::path& models_root);

using WindowMap = std::map<std::int64_t, crop_window::Window>;

// The canvas (width, height) for the windows: the model input that their letterboxed
// windows name (the largest, when they differ), else the largest box.
std::pair<int, int> input_size(const WindowMap& windows, const std::optional<std::pair<int, int>>& fallback);

// Where a box of bw x bh lies on a width x height canvas: shape kept, centred.
cv::Rect letterbox_rect(int bw, int bh, int width, int height);

// A cut frame letterboxed onto the canvas, the rest black.
cv::Mat canvas_frame(const cv::Mat& frame, int width, int height);

// One batch of finished frames: the first position and the alphas (float32 0..1, at plate
// size when a plate size is given, or what InferenceOptions::settle made of them) of the
// positions that follow. A frame cut to a window is kept as only the part of the plate its
// window covers, the rest of its plate being 0: `placed` then says where each alpha lies
// on the plate (plate_alpha gives the whole of it). Empty `placed`: every alpha is whole.
struct Piece {
    std::int64_t start = 0;
    std::vector<cv::Mat> alphas;
    std::vector<cv::Rect> placed;
};

// `part` laid in at `at` on a plate of `rows` x `cols` whose rest is 0 (the part itself
// when it is the whole plate).
cv::Mat on_plate(const cv::Mat& part, const cv::Rect& at, int rows, int cols);

// The alpha of the piece's `k`-th frame on a plate of `rows` x `cols`.
cv::Mat plate_alpha(const Piece& piece, std::size_t k, int rows, int cols);

struct InferenceOptions {
    std::int64_t chunk_size = 0;
    std::int64_t overlap = 0;
    bool mask_feedback = false;
    bool boundary_blend = false;
    std::function<void(const std::string&, std::optional<double>)> on_status;
    std::function<void(std::int64_t chunk_idx, const vuro_vared_sizes::PlannedWindow& window)> on_chunk;
    std::optional<WindowMap> crop_windows;
    std::optional<std::pair<int, int>> plate_size;  // rows, columns
    std::int64_t seed = vuro_vared_sizes::VURO_VARED_SEED;
    // What a finished alpha (its window's part of the plate) is kept as until its
    // window's piece is handed over: the form the publisher writes, which takes less
    // memory than float32. None keeps it as it is.
    std::function<cv::Mat(const cv::Mat&)> settle;
};

// Runs the span window by window and hands each piece to `on_piece` in span order. The feed
// is started here and closed (its thread joined) before the call returns, failures
// included.
void run_inference(const Pipeline& pipeline, PrefetchFeed& feed, const InferenceOptions& options,
                   const std::function<void(Piece)>& on_piece);

// The trimap the engine solves for a mask: a seeded mask's grey band as unknown, or for a
// hard mask a band of the checkpoint's widths on its edge (whose solve the inference holds
// to the hard mask's confident regions, mematte::hard_mask_prior).
cv::Mat trimap_of_mask(const cv::Mat& mask, const mematte::Checkpoint& settings);

}  // namespace tsy::vuro_vared
