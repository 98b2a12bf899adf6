#pragma once
// Sizing rules of the soft-edge (Vuro Vared) engine, shared by the matting host and the
// pipeline that sends it work: how long a window of frames is, how a span is cut into
// overlapping windows, the model input a layer's crop boxes go into, and the lower input
// that fits a card with little memory. Plain values only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::vuro_vared_sizes {

// Key of the run-request switch that asks for a run at a lower input that fits the card.
inline constexpr std::string_view LOWER_TO_FIT_PARAM = "lower_to_fit";
// Frames that neighbouring windows share when a run names no overlap.
inline constexpr std::int64_t DEFAULT_OVERLAP = 4;
// Frames the model decodes at a time: the grain of every window length.
inline constexpr std::int64_t DEFAULT_VAE_DECODE_CHUNK = 4;
// The seed of the engine's load parameters.
inline constexpr std::int64_t VURO_VARED_SEED = 1234;
// The widest overlap a run may ask for.
inline constexpr std::int64_t MAX_OVERLAP = 16;
// The largest window in each mode.
inline constexpr std::int64_t PLAIN_CEILING = 24;
inline constexpr std::int64_t ACCELERATED_CEILING = 32;
// Model input bounds: multiples of INPUT_STEP, at least MIN_INPUT on each side, within
// MAX_INPUT_W x MAX_INPUT_H; fit_input goes no lower than LOWEST_SHORT_SIDE.
inline constexpr int INPUT_STEP = 64;
inline constexpr int MIN_INPUT = 768;
inline constexpr int MAX_INPUT_W = 2048;
inline constexpr int MAX_INPUT_H = 1152;
inline constexpr int LOWEST_SHORT_SIDE = 256;

// One window of a span: frames [start, end) and the number of frames fed to the model for
// it (the length padded up to the decode grain).
struct PlannedWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t model_length = 0;

    std::int64_t length() const { return end - start; }
    bool operator==(const PlannedWindow&) const = default;
};

// The largest window for the mode.
std::int64_t window_ceiling(bool accelerated);

// The window length for a span of `total` frames: the span rounded up to the grain, at most
// the ceiling (rounded down to the grain, never below one grain), and long enough to hold
// the overlap and one grain more. ValueError for a grain below 1 or a negative overlap.
std::int64_t window_length(std::int64_t total, std::int64_t ceiling, std::int64_t overlap, std::int64_t grain);

// Windows over [0, total): each `window` long, each starting `window - overlap` after the
// one before, the last one ending at `total`; model_length padded up to `pad_to`. Empty for
// a span of no frames. ValueError when the overlap leaves no step (overlap >= window).
std::vector<PlannedWindow> plan_windows(std::int64_t total, std::int64_t window, std::int64_t overlap,
                                        std::int64_t pad_to);

// Peak bytes a (width, height, frames) input needs.
using NeedFn = std::function<std::int64_t(int width, int height, std::int64_t frames)>;

// The largest input of the same shape as width x height, on the input grid, whose need for
// `window` frames fits `room`: the asked size first, then smaller ones in eighths of it,
// down to a short side of LOWEST_SHORT_SIDE. None when not even the lowest fits.
std::optional<std::pair<int, int>> fit_input(int width, int height, std::int64_t window, std::int64_t room,
                                             const NeedFn& need);

// The window length and overlap a run uses. ValueError with a finished text when the
// window is empty, the overlap negative or not shorter than the window, or the decode
// chunk below 1.
std::pair<std::int64_t, std::int64_t> validate_temporal_settings(std::int64_t window, std::int64_t overlap,
                                                                 std::int64_t decode_chunk);

// The overlap to use for a value as a job carries it (none gives DEFAULT_OVERLAP).
// ValueError for a value that is no whole number from 0 to MAX_OVERLAP.
std::int64_t validate_overlap(const std::optional<Json>& overlap);

// The decode grain in force.
std::int64_t vae_decode_chunk();

struct ModelInput {
    int in_w = 0;
    int in_h = 0;
    double scale = 1.0;
    bool operator==(const ModelInput&) const = default;
};

// The model input for a layer whose widest box is `widest` and tallest `tallest` pixels:
// each rounded up to the input step and at least MIN_INPUT; a window larger than
// MAX_INPUT_W x MAX_INPUT_H is first reduced to fit within it, shape kept, and `scale` is
// then below 1. ValueError for a size below 1.
ModelInput model_input(int widest, int tallest);

}  // namespace tsy::vuro_vared_sizes
