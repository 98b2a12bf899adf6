#include "backend/base/clip/support_io.h"

#include <cstring>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/text_digest.h"

namespace tsy::support_io {

std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            std::int64_t layer_id) {
    return sam_dir / names::name("layer", layer_id) / LAYER_SUPPORT_DIRNAME;
}

std::string obj_frame_name(std::int64_t obj_id, std::int64_t frame) {
    return names::name("obj", obj_id, {.frame = frame, .ext = "sup"});
}

std::string mask_digest(const cv::Mat& mask) {
    const cv::Mat dense = mask.isContinuous() ? mask : mask.clone();
    std::string content = std::to_string(dense.rows) + "x" + std::to_string(dense.cols) + "x" +
                          std::to_string(dense.type()) + ":";
    content.append(reinterpret_cast<const char*>(dense.data), dense.total() * dense.elemSize());
    return text_digest::hex32(content);
}

std::string write_obj_frame(const std::filesystem::path& folder, std::int64_t obj_id, std::int64_t frame,
                            const cv::Mat& logits_f16, const ObjFrameRecord& record) {
    if (logits_f16.dims != 2 || logits_f16.channels() != 1 ||
        (logits_f16.depth() != CV_16F && logits_f16.depth() != CV_32F))
        throw ValueError("support logits must be a 2-D array of 16-bit floats");
    cv::Mat half = logits_f16;
    if (half.depth() != CV_16F) half.convertTo(half, CV_16F);
    if (!half.isContinuous()) half = half.clone();
    Json header = Json::object();
    header["obj_id"] = obj_id;
    header["frame"] = frame;
    header["width"] = half.cols;
    header["height"] = half.rows;
    header["object_score"] = record.object_score;
    header["window"] = Json::array({record.window[0], record.window[1], record.window[2], record.window[3]});
    header["plate_size"] = Json::array({record.plate_size.first, record.plate_size.second});
    header["session_size"] = Json::array({record.session_size.first, record.session_size.second});
    header["run_id"] = record.run_id;
    header["digest"] = record.digest;
    header["margin_sides"] =
        Json::array({record.margin_sides[0], record.margin_sides[1], record.margin_sides[2], record.margin_sides[3]});
    std::string bytes = "TSYSUP1\n" + json::dumps(header) + "\n";
    // The host is little-endian (x86-64): the half floats are written as they lie.
    bytes.append(reinterpret_cast<const char*>(half.data), half.total() * half.elemSize());
    std::filesystem::create_directories(folder);
    const std::string name = obj_frame_name(obj_id, frame);
    atomic_io::write_bytes(folder / name, bytes);
    return name;
}

}  // namespace tsy::support_io
