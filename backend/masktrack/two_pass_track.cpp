/*
 * Plans cropped retracking in two steps: plan_walk_chunks scans the frames for stretches where the
 * object is small and picks a seed for each, and plan_crop_windows turns the boxes of one stretch
 * into windows and a model input size. The first keys boxes by frame index, the second by position
 * within the chunk, so a caller has to subtract the chunk's start in between. Both fall back to
 * layer_crop's current overscan, so an explicit overscan should be given to both alike.
 */
#include "backend/masktrack/two_pass_track.h"

#include <algorithm>
#include <cmath>

#include "backend/base/clip/layer_crop.h"

namespace tsy::two_pass_track {

// With a share of 0.25, an overscan of 0.25 gives min(0.667, 0.25) = 0.25, while an overscan of 2
// gives min(0.2, 0.25) = 0.2. The fit term takes over once the overscan passes 1.5.
double entered_below(double overscan, double share) {
    return std::min(1.0 / (1.0 + 2.0 * overscan), share);
}

namespace {

// The earliest frame of `frames` inside start..end that has a box.
std::optional<std::int64_t> earliest_with_box(const std::vector<std::int64_t>& frames, std::int64_t start,
                                              std::int64_t end, const std::map<std::int64_t, PixelBox>& boxes) {
    // Scans the whole list, so `frames` may be unsorted or hold repeats.
    std::optional<std::int64_t> best;
    for (const std::int64_t f : frames)
        if (f >= start && f <= end && boxes.count(f) && (!best || f < *best)) best = f;
    return best;
}

}  // namespace

std::vector<WalkChunk> plan_walk_chunks(const std::map<std::int64_t, PixelBox>& pixel_boxes,
                                        const std::vector<Walk>& walks, std::int64_t range_lo, std::int64_t range_hi,
                                        int plate_w, int plate_h, const WalkChunkOptions& options) {
    std::vector<WalkChunk> chunks;
    if (plate_w <= 0 || plate_h <= 0 || range_hi < range_lo) return chunks;
    // On a 1920 x 1080 plate with a share of 0.25 the limit is 270 pixels; a side of exactly 270
    // is no longer small.
    const double limit =
        entered_below(options.overscan.value_or(layer_crop::overscan())) * static_cast<double>(std::min(plate_w, plate_h));
    std::vector<std::int64_t> anchors;
    for (const Walk& w : walks) anchors.push_back(w[2]);

    std::vector<std::int64_t> cuts = options.cut_at;
    std::sort(cuts.begin(), cuts.end());
    auto close_piece = [&](std::int64_t start, std::int64_t end) {
        // Both ends count, so 10..17 is just long enough at 8 frames. The test applies to each
        // piece after cutting, so a long stretch can lose a short piece.
        if (end - start + 1 < MIN_CROP_CHUNK_FRAMES) return;
        std::optional<std::int64_t> seed = earliest_with_box(anchors, start, end, pixel_boxes);
        if (!seed) seed = earliest_with_box(options.keyframes, start, end, pixel_boxes);
        if (!seed) seed = earliest_with_box(options.corrective_frames, start, end, pixel_boxes);
        chunks.push_back(WalkChunk{start, end, seed.value_or(start)});
    };
    // The first keyframe of a stretch governs the frames before it too.
    auto close = [&](std::int64_t start, std::int64_t end) {
        // For a stretch 10..50 with cuts at 15, 30 and 40 the pieces are 10..29, 30..39 and
        // 40..50. The search relies on `cuts` being sorted.
        auto first = std::lower_bound(cuts.begin(), cuts.end(), start);
        if (first == cuts.end() || *first > end) return close_piece(start, end);
        for (auto it = std::next(first); it != cuts.end() && *it <= end; ++it) {
            close_piece(start, *it - 1);
            start = *it;
        }
        close_piece(start, end);
    };

    std::optional<std::int64_t> start;
    // A stretch closes at this frame, not at the one being scanned, so trailing frames without a
    // box stay out of it.
    std::int64_t last_small = 0;
    int gap = 0;
    for (std::int64_t f = range_lo; f <= range_hi; ++f) {
        auto it = pixel_boxes.find(f);
        if (it == pixel_boxes.end()) {
            // The gap grows only while a stretch is open. After a small box on 20, empty frames
            // 21..23 are bridged if 24 is small again; if 24 is empty too, the stretch closes as
            // ending on 20.
            if (start && ++gap > MAX_BLIND_GAP_FRAMES) {
                close(*start, last_small);
                start.reset();
            }
            continue;
        }
        const PixelBox& b = it->second;
        const double side = std::max(b[2] - b[0] + 1, b[3] - b[1] + 1);
        if (side < limit) {
            if (!start) start = f;
            last_small = f;
            gap = 0;
        } else if (start) {
            close(*start, last_small);
            start.reset();
        }
    }
    // Inside the loop a stretch is closed by a later frame, so one still open at the end of the
    // range needs closing here.
    if (start) close(*start, last_small);
    return chunks;
}

std::optional<CropPlan> plan_crop_windows(const std::map<std::int64_t, PixelBox>& local_boxes,
                                          std::int64_t frame_count, int plate_w, int plate_h,
                                          const CropPlanOptions& options) {
    if (frame_count <= 0 || plate_w <= 0 || plate_h <= 0) return std::nullopt;
    std::map<std::size_t, std::array<int, 4>> boxes;
    for (const auto& [i, b] : local_boxes)
        if (i >= 0 && i < frame_count) boxes[static_cast<std::size_t>(i)] = b;
    if (boxes.empty()) return std::nullopt;
    std::vector<std::size_t> positions(static_cast<std::size_t>(frame_count));
    // Every position is asked for, boxless ones included, so that each frame of the chunk gets a
    // window.
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // The growth widens the overscan so that the window side is (1 + 2 x overscan) x rate.
    double over = options.overscan.value_or(layer_crop::overscan());
    // An overscan of 0.25 at rate 1.25 becomes (1.5 x 1.25 - 1) / 2 = 0.4375, and 1 + 2 x 0.4375 =
    // 1.875 is 1.5 x 1.25. A rate below 1 can push this under zero, which the call below clamps.
    if (options.size_rate) over = ((1.0 + 2.0 * over) * *options.size_rate - 1.0) / 2.0;
    const auto planned = layer_crop::plan_for_layer(boxes, plate_w, plate_h, positions, {.overscan = std::max(over, 0.0)});
    // All or nothing: with a window missing, entry i would no longer belong to frame i.
    if (planned.size() != positions.size()) return std::nullopt;
    CropPlan plan;
    for (const auto& [i, w] : planned) {
        (void)i;
        plan.windows.push_back({w.box.x0, w.box.y0, w.box.x1, w.box.y1});
    }
    const int ww = plan.windows.front()[2] - plan.windows.front()[0] + 1;
    const int wh = plan.windows.front()[3] - plan.windows.front()[1] + 1;
    // A 100 x 60 window is scaled by 2.56 to 256 x 154; a 400 x 300 one would get 0.64, which is
    // raised to 1, so it keeps its size.
    const double scale = std::max(1.0, static_cast<double>(CROP_INPUT_MIN_SIDE) / std::max(ww, wh));
    plan.crop_input = {std::max(1, static_cast<int>(std::lround(ww * scale))),
                       std::max(1, static_cast<int>(std::lround(wh * scale)))};
    return plan;
}

}  // namespace tsy::two_pass_track
