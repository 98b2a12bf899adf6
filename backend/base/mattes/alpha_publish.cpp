#include "backend/base/mattes/alpha_publish.h"

#include <exception>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/logging.h"

namespace tsy::alpha_publish {

cv::Mat alpha_to_u16(const cv::Mat& alpha) {
    cv::Mat one = alpha;
    if (alpha.channels() > 1) cv::extractChannel(alpha, one, 0);
    cv::Mat out;
    switch (one.depth()) {
        case CV_16U: out = one.clone(); break;
        case CV_8U: one.convertTo(out, CV_16U, 257.0); break;
        case CV_32F:
        case CV_64F: {
            cv::Mat clipped;
            one.convertTo(clipped, CV_32F);
            cv::patchNaNs(clipped, 0.0);
            cv::min(cv::max(clipped, 0.0), 1.0, clipped);
            clipped.convertTo(out, CV_16U, 65535.0);  // rounds to nearest
            break;
        }
        default: one.convertTo(out, CV_16U); break;
    }
    return out;
}

bool publish_alpha_frame(const std::string& path, const cv::Mat& alpha,
                         const std::optional<std::pair<int, int>>& plate_size) {
    try {
        if (alpha.empty()) return false;
        cv::Mat out = alpha_to_u16(alpha);
        if (plate_size && (out.rows != plate_size->first || out.cols != plate_size->second)) {
            if (plate_size->first <= 0 || plate_size->second <= 0) return false;
            cv::resize(out, out, cv::Size(plate_size->second, plate_size->first), 0, 0, cv::INTER_LINEAR);
        }
        return atomic_io::atomic_imwrite(path, out);
    } catch (const std::exception& e) {
        logging::get_logger("backend.alpha_publish").warning("could not publish %s: %s", path, e.what());
        return false;
    }
}

}  // namespace tsy::alpha_publish
