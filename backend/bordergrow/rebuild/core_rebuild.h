#pragma once
// The rebuild of the soft edge's foreground colour from the matte's solid core.
#include <string>

#include <opencv2/core.hpp>

#include "backend/bordergrow/rebuild/body_colour_projection.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct RebuildOptions {
    // The plate and the background colour of the frame: with both the body-colour
    // projection runs, else the spatial fill. The background's values are never read.
    const cv::Mat* plate_rgb = nullptr;
    const cv::Mat* background_rgb = nullptr;
    double solid_thr = detail::SOLID_THR;
    std::string transfer = "linear";
    // A target computed before for this frame and solve (projection path only).
    const BodyColourTarget* projection = nullptr;
    std::string join = std::string(RIM_JOIN_CROSSFADE);
    // Receives the result on the projection path: fg itself (changed in place) or a
    // buffer of fg's shape and type, overwritten whole.
    cv::Mat* out = nullptr;
};

// `fg` (H x W x 3 float32 in the plate's encoding) moved toward the body's colours by
// `strength` (clamped to [0, 1]). Answers fg itself (same data and header) when nothing
// is rebuilt: strength 0 or less, no core, or on the projection path no band or no
// target. The spatial fill (extend_px truncated to a whole number) always answers a new
// float32 array. An unknown join on the projection path raises RuzevuzidError before
// anything is written.
cv::Mat rebuild_edge_from_core(const cv::Mat& fg, const cv::Mat& alpha, double strength, double extend_px = 0,
                               const RebuildOptions& options = {});

}  // namespace tsy::bordergrow
