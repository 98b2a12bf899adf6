/*
 * Turns a matte of various pixel types into the 16-bit picture stored for a frame, names the file
 * for an input frame, and checks which files a run left out. write_alpha_frame converts first,
 * then resizes, then hands the picture to atomic_io; publish_alpha_frame wraps it and turns its
 * failures into false. frames_not_written looks files up through alpha_frame_path, so a run must
 * write under those same names to have its frames found.
 */
#include "backend/base/mattes/alpha_publish.h"

#include <exception>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"

namespace tsy::alpha_publish {

cv::Mat alpha_to_u16(const cv::Mat& alpha) {
    cv::Mat one = alpha;
    if (alpha.channels() > 1) cv::extractChannel(alpha, one, 0);
    cv::Mat out;
    switch (one.depth()) {
        case CV_16U: out = one.clone(); break;
        // The factor fills the 16-bit range exactly: 255 * 257 = 65535, and 128 becomes 32896.
        case CV_8U: one.convertTo(out, CV_16U, 257.0); break;
        case CV_32F:
        case CV_64F: {
            cv::Mat clipped;
            one.convertTo(clipped, CV_32F);
            // NaN counts as background. It is replaced before the clipping because comparisons
            // with NaN give no dependable bound.
            cv::patchNaNs(clipped, 0.0);
            cv::min(cv::max(clipped, 0.0), 1.0, clipped);
            clipped.convertTo(out, CV_16U, 65535.0);  // rounds to nearest
            break;
        }
        default: one.convertTo(out, CV_16U); break;
    }
    return out;
}

void write_alpha_frame(const std::string& path, const cv::Mat& alpha,
                       const std::optional<std::pair<int, int>>& plate_size) {
    if (alpha.empty()) throw ValueError("an empty alpha for " + path);
    cv::Mat out = alpha_to_u16(alpha);
    if (plate_size && (out.rows != plate_size->first || out.cols != plate_size->second)) {
        // A non-empty alpha has positive sides, so a zero or negative plate size always differs
        // from it and reaches this check.
        if (plate_size->first <= 0 || plate_size->second <= 0) throw ValueError("no plate size to publish " + path + " at");
        // plate_size is (rows, columns) but cv::Size takes width first, hence the swap.
        cv::resize(out, out, cv::Size(plate_size->second, plate_size->first), 0, 0, cv::INTER_LINEAR);
    }
    atomic_io::write_image(path, out);
}

std::string publish_failure(const std::filesystem::path& path, const std::exception& error) {
    const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    return "could not publish " + path.filename().string() + " in " + path.parent_path().string() + ": " +
           (fs_error ? fs_error->code().message() : std::string(error.what()));
}

bool publish_alpha_frame(const std::string& path, const cv::Mat& alpha,
                         const std::optional<std::pair<int, int>>& plate_size) {
    if (alpha.empty()) return false;
    try {
        write_alpha_frame(path, alpha, plate_size);
        return true;
    } catch (const ValueError&) {
        // Bad input gives false without a log line; other standard exceptions are logged below.
        return false;
    } catch (const std::exception& e) {
        logging::get_logger("backend.alpha_publish").warning("could not publish %s: %s", path, e.what());
        return false;
    }
}

std::filesystem::path alpha_frame_path(const std::filesystem::path& out_dir, const std::string& frame_name,
                                       std::string_view ext) {
    std::optional<std::int64_t> number = names::parse_trailing(frame_name);
    if (!number) number = frame_naming::parse_disk_number(frame_name);
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (!number) return out_dir / (std::filesystem::path(frame_name).stem().string() + "." + std::string(ext));
    return out_dir / names::seq_name(out_dir, *number, ext);
}

std::vector<std::string> frames_not_written(const std::filesystem::path& out_dir,
                                            const std::vector<std::string>& frame_names,
                                            const std::set<std::int64_t>& kept,
                                            std::filesystem::file_time_type since) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < frame_names.size(); ++i) {
        // kept holds positions in frame_names, not the numbers in the frames' names.
        if (kept.count(static_cast<std::int64_t>(i))) continue;
        const std::filesystem::path path = alpha_frame_path(out_dir, frame_names[i]);
        std::error_code ec;
        const bool there = std::filesystem::is_regular_file(path, ec);
        const auto written = there ? std::filesystem::last_write_time(path, ec) : since;
        // A file stamped exactly at since counts as written by this run. A failed time query
        // counts as missing instead of throwing.
        if (!there || ec || written < since) missing.push_back(path.filename().string());
    }
    return missing;
}

}  // namespace tsy::alpha_publish
