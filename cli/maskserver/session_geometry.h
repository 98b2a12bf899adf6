#pragma once
// The geometry of the segmentation server's current video session: which window of the
// plate each frame tracks (crop windows), the size those windows are resampled to, and the
// frame margins around the frames the model sees. The start of a video session writes it;
// every other command, and the mask publisher of a propagation, only reads it, so the
// server keeps one SessionGeometry and reads it without a lock.
//
// The conversions carry masks and pins between the plate, which everything outside the
// server works in, and the session's frames: a plate session sees every plate frame grown
// by FRAME_MARGIN; a crop session sees each frame cut to its window, grown by that frame's
// crop margin and resampled to CROP_INPUT, exactly as the frames were staged. A
// conversion with nothing to do hands back its argument itself.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/core/json.h"

namespace tsy::maskserver {

using frame_margin::Margin;
using frame_margin::NO_MARGIN;

// A crop window in plate pixels, all four bounds inclusive: columns x0 to x1 and rows y0
// to y1 belong to it.
struct CropWindow {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;

    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
    bool operator==(const CropWindow&) const = default;
};

// Session frame index (the position among the session's frames, from 0) to its window.
using WindowsByFrame = std::map<std::int64_t, CropWindow>;
using MarginsByFrame = std::map<std::int64_t, Margin>;

// The crop windows of a start_video_session request: none when `crop_windows` or
// `crop_plate` is missing or empty (a whole-plate session), else the windows by frame and
// the plate size. Entry i of `crop_windows` is the window of frame i, its first four
// values converted to whole numbers (fractions truncated toward zero); the plate size is
// the first two values of `crop_plate`.
// Refused, before anything else is touched: a window count other than `frame_count`
// (ValueError "crop_windows has 12 entries for 10 frames"); a plate size that is not a
// positive finite width and height (ValueError); a window with a value that is not finite,
// or that does not satisfy 0 <= x0 <= x1 < width and 0 <= y0 <= y1 < height (ValueError
// naming the frame and the window); a window of fewer than four values or a plate of
// fewer than two (IndexError); values that are not numbers (the conversion's error).
std::optional<std::pair<WindowsByFrame, cv::Size>> parse_crop_windows(const Json& params,
                                                                      std::int64_t frame_count);

// Pins carried into a frame's window.
struct PinsInWindow {
    Json points = Json::array();          // the pins to send, each a new [x, y] list
    std::vector<std::int64_t> labels{};  // their labels
    int outside_positive = 0;            // positive pins that lay outside the window
    int dropped_negative = 0;            // negative pins that lay outside the window
};

class SessionGeometry {
public:
    // Crop state: all three set for a crop session, all three none for a plate session.
    std::optional<WindowsByFrame> CROP_WINDOWS{};
    std::optional<cv::Size> CROP_PLATE_SIZE{};
    std::optional<cv::Size> CROP_INPUT{};
    // Margin state: the margins of a crop session's windows (none when margins do not
    // apply), and a plate session's frame margin with the plate size it was made for.
    std::optional<MarginsByFrame> CROP_MARGINS{};
    Margin FRAME_MARGIN = NO_MARGIN;
    std::optional<cv::Size> MARGIN_PLATE_SIZE{};

    // The crop margin of a session frame (an integer, or a value that converts to one);
    // NO_MARGIN when the session has none or the frame has no entry.
    Margin _crop_margin(const Json& frame_index) const;

    // A mask of the plate session's padded size with the frame margin taken off, as a new
    // dense array; any other mask comes back as it is.
    cv::Mat _cut_margin(const cv::Mat& mask) const;

    // A mask brought into the plate session's padded frame: a mask of another size than
    // the plate's is first resampled to the plate (nearest neighbour, 8-bit single-channel
    // masks only, ValueError otherwise), then grown by the margin with its edge pixels
    // repeated. A mask that already has the padded size, or any mask while the session has
    // no margin, comes back as it is.
    cv::Mat _pad_to_margin(const cv::Mat& mask) const;

    // Pins (fractions of the plate) moved into the plate session's padded frame, as a new
    // list of [x, y] lists in the same order. Null, an empty list, or any list while the
    // session has no margin comes back as it is. ValueError for a pin that is not two
    // numbers.
    Json _points_into_margin(const Json& points) const;

    // A plate-sized seed mask (8-bit greyscale) for the model: cut to the frame's window,
    // grown by the frame's crop margin and resampled to CROP_INPUT by nearest neighbour, so
    // that it lies on its staged frame pixel for pixel. Unchanged when the session is not
    // cropped, the mask is not plate-sized or the frame has no window.
    cv::Mat _crop_to_window(const cv::Mat& mask, const Json& frame_index) const;

    // A mask at the session's resolution put back onto the plate: resampled to the frame's
    // padded window (bilinear, then 255 above 127 and 0 elsewhere; a mask that already has
    // that size is taken as it is), the margin taken off, and written at the window's place
    // on a zero plate (the window clipped at the plate's right and bottom edges). A plate
    // session only loses its frame margin (_cut_margin); a frame without a usable window
    // comes back unchanged.
    cv::Mat _restore_to_plate(const cv::Mat& binary, const Json& frame_index) const;

    // Pins of an add_prompt request carried from the plate into the frame's padded window.
    // Labels that do not pair up with the pins are replaced by 1 for every pin. A pin
    // outside the window is never moved onto its edge: it is dropped and counted, negative
    // pins (label 0) apart from positive ones. A plate session maps the pins through
    // _points_into_margin; a crop-session frame without a window gives the pins as copied.
    PinsInWindow _points_to_window(const Json& points, const Json& point_labels,
                                   const Json& frame_index) const;

private:
    bool cropped() const;
    const CropWindow* window_of(const Json& frame_index) const;
};

}  // namespace tsy::maskserver
