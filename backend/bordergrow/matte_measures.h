#pragma once
// Small measures of one frame's matte: the share of soft pixels, the subject window and
// the matte's slope.
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct SoftnessOptions {
    double solid_thr = detail::SOLID_THR;
    double edge_thr = detail::EDGE_THR;
};

// The share of the matte's non-empty pixels (alpha > edge_thr) that are soft (also
// alpha < solid_thr), in [0, 1]; 0.0 for a matte without non-empty pixels. Compared in
// the matte's own element type.
double matte_softness_ratio(const cv::Mat& alpha, const SoftnessOptions& options = {});

// Half-open box: rows y0 .. y1 - 1, columns x0 .. x1 - 1.
struct Window {
    int y0 = 0;
    int y1 = 0;
    int x0 = 0;
    int x1 = 0;
    friend bool operator==(const Window&, const Window&) = default;
};

struct SubjectWindowOptions {
    double edge_thr = detail::EDGE_THR;
};

// The smallest box holding every pixel with alpha > edge_thr, widened by `margin_px`
// (truncated toward zero; a negative margin counts as 0) on each side and cut back to
// the frame; none when no pixel is inside.
std::optional<Window> subject_window(const cv::Mat& alpha, double margin_px,
                                     const SubjectWindowOptions& options = {});

// The matte's slope (gy, gx), float32 of the plane's shape: half the difference of each
// pixel's two neighbours down the rows and along the columns, edge pixels repeated
// beyond the frame. `a` is one plane of 8-bit, 16-bit or float32 values.
std::pair<cv::Mat, cv::Mat> _gradient(const cv::Mat& a);

// The band width that band_thickness reports at the centre of a soft edge one pixel
// wide (a 3 x 5 float32 patch whose columns read 0, 0, 0.5, 1, 1). Measured once, at
// load, into detail::GRID_BAND_PX.
double _one_pixel_band_px();

}  // namespace tsy::bordergrow
