#pragma once
// Reading the frames of an image sequence for a model: a batch of names in a folder,
// decoded under one set of decode options and handed back in order, optionally through a frame store
// that keeps decoded pictures between requests.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::frame_store {
class FrameStore;
}

namespace tsy::frame_sequence {

// Seconds a stopping reader of frames is waited for before it is left to end by itself.
inline constexpr double READER_JOIN_TIMEOUT = 2.0;

struct DecodeOptions {
    // Pictures as 32-bit floats in 0..1 (three channels, blue-green-red); otherwise 8-bit.
    bool as_float32 = false;
    // The sequence holds scene-linear EXR frames (read as floats whatever the file says).
    bool is_exr_sequence = false;
    // Scene-linear frames are brought to the sRGB transfer curve before use.
    bool gamma_correct_exr = false;
    // Soft roll-off of linear highlights above the knee (a number in (0, 1)); null or
    // absent: values above 1 are clipped.
    std::optional<Json> highlight_rolloff{};
    // Keeps decoded pictures by path between requests; the pictures it hands out are
    // shared and must not be changed.
    std::shared_ptr<frame_store::FrameStore> frame_store{};
};

// One (name, picture) per name, in order, the frames decoded side by side on the CPU
// budget's cores. EngineError "could not read frame <path>" for the first file in order
// that is missing or does not decode; ValueError for a roll-off that is not a number in
// (0, 1).
std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(const std::string& frames_dir,
                                                                  const std::vector<std::string>& names,
                                                                  const DecodeOptions& options = {});

// One decoded frame under the options (no store).
cv::Mat decode_frame(const std::filesystem::path& path, const DecodeOptions& options);
// The same, cut to the part of `part` that lies within the picture, converted alone: a PNG
// is decoded only down to the part's last row (frame_io::read_image_frame_part). The whole
// picture's size in `whole`.
cv::Mat decode_frame_part(const std::filesystem::path& path, const DecodeOptions& options, const cv::Rect& part,
                          cv::Size& whole);

}  // namespace tsy::frame_sequence
