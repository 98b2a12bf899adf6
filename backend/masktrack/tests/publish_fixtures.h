#pragma once
// Small mask trees for the publishing tests: flat masks as the segmentation server writes
// them, their sidecars in the transport folder, and readers of what was published.
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/mattes/mask_publish.h"

namespace publish_fixtures {

namespace fs = std::filesystem;

inline const cv::Size PLATE{16, 12};

// A mask with a filled square.
inline cv::Mat square(int x, int y, int side) {
    cv::Mat m = cv::Mat::zeros(PLATE, CV_8U);
    m(cv::Rect(x, y, side, side)).setTo(255);
    return m;
}

inline void write_png(const fs::path& path, const cv::Mat& mask) {
    fs::create_directories(path.parent_path());
    if (!cv::imwrite(path.string(), mask)) throw std::runtime_error("cannot write " + path.string());
}

inline fs::path flat_path(const fs::path& flat_dir, std::int64_t obj, std::int64_t frame) {
    return flat_dir / tsy::names::name("obj", obj, {.frame = frame, .ext = "png"});
}

// The server's flat mask of an object on a frame (array index).
inline fs::path write_flat(const fs::path& flat_dir, std::int64_t obj, std::int64_t frame, const cv::Mat& mask) {
    const fs::path path = flat_path(flat_dir, obj, frame);
    write_png(path, mask);
    return path;
}

// A sidecar in the transport folder, stamped with `digest`, claiming (`obj`, `frame`);
// its name as the server gives it.
inline std::string write_transport(const fs::path& flat_dir, std::int64_t obj, std::int64_t frame,
                                   const std::string& digest, const std::string& run_id = "run00001") {
    tsy::support_io::ObjFrameRecord record;
    record.digest = digest;
    record.run_id = run_id;
    return tsy::support_io::write_obj_frame(flat_dir / tsy::support_io::TRANSPORT_SUBDIR, obj, frame,
                                            cv::Mat(2, 2, CV_32F, cv::Scalar(1.0)), record);
}

inline fs::path logits_file(const fs::path& base, std::int64_t layer, std::int64_t obj, std::int64_t disk) {
    return tsy::support_io::logits_dir(tsy::support_io::support_dir_for_layer(base, layer)) /
           tsy::support_io::obj_frame_name(obj, disk);
}

// Foreground pixels of a stored mask; -1 when it is not there.
inline int pixels_of(const fs::path& path) {
    const cv::Mat m = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    return m.empty() ? -1 : cv::countNonZero(m);
}

}  // namespace publish_fixtures
