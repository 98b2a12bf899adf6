#pragma once
// The support store: the tracker's own evidence kept beside a layer's tracked masks
// (mask logits sidecars and their manifest). This header holds where a layer's support
// data lives; the record formats are added here by the code that writes them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::support_io {

// The name of a layer's support folder inside its mask folder.
inline constexpr const char* LAYER_SUPPORT_DIRNAME = ".support";

// The support folder of layer `layer_id` under the segmentation folder `sam_dir`
// (alpha/Hard of a clip): inside the layer's own mask folder, so that it goes with the
// layer's masks when the layer folder is deleted or replaced, and never poses as a
// layer folder of its own. Pure: nothing is created.
std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id);

// Where the segmentation server leaves the support sidecars of the masks it publishes:
// this folder under the folder of the published masks.
inline constexpr const char* TRANSPORT_SUBDIR = ".support_transport";

// The default name of the sidecar of object `obj_id` on frame `frame`.
std::string obj_frame_name(std::int64_t obj_id, std::int64_t frame);

// A digest of a mask's content (its size and every pixel): 32 hex digits. Two masks with
// the same digest are taken to be the same mask.
std::string mask_digest(const cv::Mat& mask);

// What a sidecar holds besides its logits.
struct ObjFrameRecord {
    double object_score = 0.0;
    std::array<int, 4> window{};        // x0, y0, x1, y1 in plate pixels, inclusive
    std::pair<int, int> plate_size{};   // width, height of the published mask
    std::pair<int, int> session_size{}; // width, height of the frames the session ran on
    std::string run_id{};
    std::string digest{};               // mask_digest of the mask the logits belong to
    std::array<bool, 4> margin_sides{}; // left, top, right, bottom: whether that side was padded
};

// Writes one sidecar into `folder` (made when missing), atomically, and gives its name
// (obj_frame_name). The file is one JSON header line ("obj_id", "frame", "width",
// "height", then the record's fields) after the line "TSYSUP1", then the logits as
// little-endian 16-bit floats, row after row. `logits_f16` is a 2-D 16-bit float array
// (a 32-bit float one is converted). ValueError for another array.
std::string write_obj_frame(const std::filesystem::path& folder, std::int64_t obj_id, std::int64_t frame,
                            const cv::Mat& logits_f16, const ObjFrameRecord& record);

}  // namespace tsy::support_io
