#pragma once
// A removal's delivery in the plate's own values. The engine reads the clip's 8-bit master,
// so the frames it delivers hold the master's code values: for a plate of float frames
// (scene-linear EXR, float TIFF) that is neither the plate's scale nor its range. Where the
// engine left its input, the delivered pixel becomes the plate's own pixel (highlights above
// 1.0 included); where it filled, its value is decoded back through the transfer the master
// was made with. A plate of 16-bit frames (or DPX) is treated alike: outside the hole the
// delivery holds its own values, not the master's 8-bit steps. A plate of 8-bit frames is
// the master, and is delivered as the engine wrote it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::holefill {

namespace fs = std::filesystem;

// What the run record says its frames hold.
inline constexpr const char* ENCODING_LINEAR = "linear";
inline constexpr const char* ENCODING_SRGB = "srgb";

struct PlateValuesInputs {
    fs::path clip_root;                         // the clip whose import recorded its plate
    bool display_values = false;                // asked: the delivery keeps the master's display values
    fs::path delivery_dir;                      // the delivered EXR frames, in frame order
    fs::path master_dir;                        // the folder the plate movie was made from
    std::vector<fs::path> master_frames;        // the frames of it the run read, one per delivered frame
    std::optional<fs::path> source_dir;         // the clip's original frames; none: the master is all there is
    std::optional<std::array<std::int64_t, 4>> crop_box;  // x, y, width, height on the plate
    fs::path plate_movie;                       // the run's plate movie, one frame per delivered frame
    fs::path quadmask_movie;                    // the run's quad-mask movie, one frame per delivered frame
    // Asked between frames on the calling thread: once it answers true no further frame is
    // begun (those begun are finished whole) and the caller is to end the run as cancelled.
    std::function<bool()> should_cancel{};
};

// A code value of the master (0..1) back to the plate's scale through the master's transfer
// ("srgb": the inverse of the sRGB curve; "clamp": as it is).
float decode_master_value(float code, const std::string& float_transfer);

// Frame `delivered` (32-bit float BGR as delivered) in the plate's values: `plate` (the
// plate's own frame, float BGR, cut and scaled to the delivery) wherever the pixel lies
// outside `hole` (255 inside) and the engine gave back `master` (8-bit BGR: the frame the
// engine read) unchanged; the decoded delivered value everywhere else.
cv::Mat in_plate_values(const cv::Mat& delivered, const cv::Mat& master, const cv::Mat& plate, const cv::Mat& hole,
                        const std::string& float_transfer);

// Rewrites the delivered frames in place when the plate's own frames are float or 16-bit, and answers
// the encoding the delivered frames hold afterwards: "linear" for a float plate whose master
// was sRGB-encoded from it, "log" for integer stills whose DPX header says log code values
// (plate_stills::log_encoded), else "srgb". The plate's frames are the stills the clip's import
// recorded (project::recorded_plate_for_delivery), or for a clip imported without that record
// the plate sequence of `source_dir`. RuzevuzidError naming the plate folder when a recorded
// still cannot be read or has changed, and when a frame the rewrite needs is missing or
// unreadable. With `display_values` the frames are left as the engine wrote them. The frames
// are made side by side on the recode workers, each replaced whole or left as it was, the
// same bytes as one by one; the first failing frame in frame order is the one raised. The
// rewritten frames are left to the system to flush: the run flushes its delivery folder in
// one batch before its record.
std::string deliver_in_plate_values(const PlateValuesInputs& inputs);

}  // namespace tsy::holefill
