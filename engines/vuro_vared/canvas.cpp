/*
 * Sizes the canvas that windows are fitted to, letterboxes frames onto it, and lays cut alphas
 * back on a full plate. `geometry` in the inference calls `letterbox_rect` again to cut the
 * picture out of the canvas, so placing and cutting must share its rounding.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "engines/vuro_vared/inference.h"

namespace tsy::vuro_vared {

// Letterbox windows, if present, decide alone. Width and height are maximised separately: 640x360
// and 320x480 give 640x480.
std::pair<int, int> input_size(const WindowMap& windows, const std::optional<std::pair<int, int>>& fallback) {
    int w = 0, h = 0;
    bool named = false;
    for (const auto& [pos, window] : windows) {
        (void)pos;
        if (const auto* lb = std::get_if<crop_window::LetterboxCropWindow>(&window)) {
            named = true;
            w = std::max(w, lb->width);
            h = std::max(h, lb->height);
        }
    }
    if (!named) {
        for (const auto& [pos, window] : windows) {
            (void)pos;
            w = std::max(w, crop_window::box_of(window).width());
            h = std::max(h, crop_window::box_of(window).height());
        }
    }
    if (w == 0 || h == 0) {
        if (fallback) return *fallback;
        throw ValueError("cpu engine: no window to size the canvas by");
    }
    return {w, h};
}

// A 100x50 box on a 64x64 canvas scales by 0.64 to 64x32 at (0, 16). The clamp keeps a very thin
// box one pixel wide; `bw` and `bh` must not be zero.
cv::Rect letterbox_rect(int bw, int bh, int width, int height) {
    const double scale = std::min(static_cast<double>(width) / bw, static_cast<double>(height) / bh);
    const int cw = std::clamp(static_cast<int>(std::lround(bw * scale)), 1, width);
    const int ch = std::clamp(static_cast<int>(std::lround(bh * scale)), 1, height);
    return {(width - cw) / 2, (height - ch) / 2, cw, ch};
}

cv::Mat canvas_frame(const cv::Mat& frame, int width, int height) {
    if (width < 1 || height < 1 || frame.empty()) throw ValueError("cpu engine: canvas_frame needs a frame and a canvas");
    const cv::Rect r = letterbox_rect(frame.cols, frame.rows, width, height);
    cv::Mat canvas(height, width, frame.type(), cv::Scalar::all(0));
    cv::Mat placed;
    const int how = r.width < frame.cols ? cv::INTER_AREA : cv::INTER_CUBIC;
    cv::resize(frame, placed, r.size(), 0, 0, how);
    // Size and type match the region, so the copy writes into `canvas` itself.
    placed.copyTo(canvas(r));
    return canvas;
}

cv::Mat on_plate(const cv::Mat& part, const cv::Rect& at, int rows, int cols) {
    // A part that already fills the plate is returned sharing its pixels, not copied.
    if (at == cv::Rect(0, 0, cols, rows) && part.size() == at.size()) return part;
    cv::Mat plate = cv::Mat::zeros(rows, cols, part.type());
    part.copyTo(plate(at));
    return plate;
}

cv::Mat plate_alpha(const Piece& piece, std::size_t k, int rows, int cols) {
    // Without placements the alphas are taken as they stand, and `rows` and `cols` go unused.
    if (piece.placed.empty()) return piece.alphas.at(k);
    return on_plate(piece.alphas.at(k), piece.placed.at(k), rows, cols);
}

}  // namespace tsy::vuro_vared
