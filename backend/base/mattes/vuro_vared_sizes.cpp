/*
 * Does the whole-number arithmetic that sizes a run, keeping no state between calls. Frame counts
 * go from window_length, which settles one length in whole grains, to plan_windows, which steps
 * that length across the span. Pixel sizes go through model_input, which rounds up to the step so
 * that a box still fits, while fit_input rounds down because it is looking for less memory. The
 * validate functions turn bad settings into a ValueError.
 */
#include "backend/base/mattes/vuro_vared_sizes.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::vuro_vared_sizes {

namespace {

// Holds for n of 0 or more and a step of at least 1, which the callers ensure first: 5 with step 4
// gives 8, and 8 stays 8.
std::int64_t round_up(std::int64_t n, std::int64_t step) { return (n + step - 1) / step * step; }

// Up to the input step; a value a hair above a step (float noise of a scale) stays on it.
int to_step_up(double v) {
    const double steps = std::ceil(v / INPUT_STEP - 1e-9);
    return static_cast<int>(std::max(1.0, steps)) * INPUT_STEP;
}

int to_step_down(double v) {
    const double steps = std::floor(v / INPUT_STEP + 1e-9);
    return static_cast<int>(std::max(1.0, steps)) * INPUT_STEP;
}

}  // namespace

std::int64_t window_ceiling(bool accelerated) { return accelerated ? ACCELERATED_CEILING : PLAIN_CEILING; }

std::int64_t window_length(std::int64_t total, std::int64_t ceiling, std::int64_t overlap, std::int64_t grain) {
    if (grain < 1) throw ValueError("the decode grain must be at least 1 frame, not " + std::to_string(grain));
    if (overlap < 0) throw ValueError("the window overlap must not be negative, not " + std::to_string(overlap));
    // Integer division drops the part grain: a ceiling of 10 with grain 4 gives a cap of 8, and a
    // ceiling of 3 still gives 4.
    const std::int64_t cap = std::max(grain, ceiling / grain * grain);
    std::int64_t n = std::min(round_up(std::max<std::int64_t>(total, 1), grain), cap);
    // The overlap has the last word, even over the cap and the span: 3 frames with overlap 4 and
    // grain 4 give 4 above, then 8 here. That keeps the result longer than the overlap, as
    // plan_windows demands.
    return std::max(n, round_up(overlap + 1, grain));
}

std::vector<PlannedWindow> plan_windows(std::int64_t total, std::int64_t window, std::int64_t overlap,
                                        std::int64_t pad_to) {
    if (window < 1 || overlap < 0 || overlap >= window)
        throw ValueError("windows of " + std::to_string(window) + " frames cannot overlap by " +
                         std::to_string(overlap));
    const std::int64_t pad = std::max<std::int64_t>(pad_to, 1);
    std::vector<PlannedWindow> plan;
    if (total <= 0) return plan;
    const std::int64_t step = window - overlap;
    // 30 frames in windows of 12 with overlap 4 start at 0, 8, 16 and 24; the last holds 6 frames
    // and is padded to 8 for a pad of 4. A new window starts only while frames remain past the
    // previous end, so it is never empty.
    for (std::int64_t start = 0;; start += step) {
        const std::int64_t end = std::min(start + window, total);
        plan.push_back({start, end, round_up(end - start, pad)});
        if (end >= total) break;
    }
    return plan;
}

std::optional<std::pair<int, int>> fit_input(int width, int height, std::int64_t window, std::int64_t room,
                                             const NeedFn& need) {
    if (width < 1 || height < 1) return std::nullopt;
    std::set<std::pair<int, int>> tried;
    for (int eighths = 8; eighths >= 1; --eighths) {
        int w = width, h = height;
        // The asked size is tried unrounded; only the reduced ones are put on the grid, each side
        // separately, so the shape can drift a little.
        if (eighths < 8) {
            w = to_step_down(width * eighths / 8.0);
            h = to_step_down(height * eighths / 8.0);
        }
        // Smaller eighths cannot raise the short side again, so the search ends here. The asked
        // size is exempt and gets its try however small it is.
        if (std::min(w, h) < LOWEST_SHORT_SIDE && eighths < 8) break;
        // Small inputs can round to the same size twice: 350 x 350 gives 256 x 256 at both seven
        // and six eighths.
        if (!tried.insert({w, h}).second) continue;
        if (need(w, h, window) <= room) return std::make_pair(w, h);
    }
    return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> validate_temporal_settings(std::int64_t window, std::int64_t overlap,
                                                                 std::int64_t decode_chunk) {
    if (decode_chunk < 1)
        throw ValueError("the decode chunk must be at least 1 frame, not " + std::to_string(decode_chunk));
    if (window < 1) throw ValueError("a window must hold at least 1 frame, not " + std::to_string(window));
    if (overlap < 0) throw ValueError("the window overlap must not be negative, not " + std::to_string(overlap));
    if (overlap >= window)
        throw ValueError("a window overlap of " + std::to_string(overlap) + " frames needs windows longer than " +
                         std::to_string(overlap) + " frames; these hold " + std::to_string(window));
    return {window, overlap};
}

std::int64_t validate_overlap(const std::optional<Json>& overlap) {
    if (!overlap || overlap->is_null()) return DEFAULT_OVERLAP;
    const Json& v = *overlap;
    std::optional<double> d;
    if (v.is_number()) d = v.get<double>();
    // Whole values written as decimals pass, so 4.0 becomes 4 while 4.5 is refused. A value that
    // is no number leaves d empty and ends in the same error.
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || *d < 0 || *d > MAX_OVERLAP)
        throw ValueError("the window overlap must be a whole number of frames from 0 to " +
                         std::to_string(MAX_OVERLAP) + ", not " + v.dump());
    return static_cast<std::int64_t>(*d);
}

std::int64_t vae_decode_chunk() { return DEFAULT_VAE_DECODE_CHUNK; }

ModelInput model_input(int widest, int tallest) {
    if (widest < 1 || tallest < 1)
        throw ValueError("a model input needs a box of at least 1 x 1 pixels, not " + std::to_string(widest) + " x " +
                         std::to_string(tallest));
    double scale = 1.0;
    if (widest > MAX_INPUT_W || tallest > MAX_INPUT_H)
        scale = std::min(static_cast<double>(MAX_INPUT_W) / widest, static_cast<double>(MAX_INPUT_H) / tallest);
    // The minimum applies after scaling and leaves `scale` alone: a 4096 x 1000 box gets scale 0.5
    // and 2048 x 512, which is then raised to 2048 x 768.
    const int in_w = std::min(MAX_INPUT_W, std::max(MIN_INPUT, to_step_up(widest * scale)));
    const int in_h = std::min(MAX_INPUT_H, std::max(MIN_INPUT, to_step_up(tallest * scale)));
    return {in_w, in_h, scale};
}

}  // namespace tsy::vuro_vared_sizes
