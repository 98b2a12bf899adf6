/*
 * Picks the picture that stands behind a preview and fits it to the plate. load_backdrop reduces a
 * folder to one file through folder_frame, checks that the choice is a regular file and passes it
 * to the reader; a choice that is missing or unreadable ends as nullopt. resize_backdrop is a
 * separate step on the loaded picture: three channels, float32, clamp, then resampling. Nothing is
 * kept between calls, so a folder is listed again each time.
 */
#include "backend/bordergrow/preview/backdrop.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/frame_pairing.h"
#include "backend/bordergrow/setup.h"

namespace fs = std::filesystem;

namespace tsy::bordergrow {

namespace {

// The lower-cased extension of a file name: from its last dot, when that dot is neither
// the name's first nor its last character; empty otherwise.
std::string lower_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    // "Shot.PNG" goes on to give ".png", while ".png" alone and "shot." stop here and match no
    // extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_backdrop_frame(const fs::directory_entry& entry) {
    const std::string ext = lower_suffix(entry.path().filename().string());
    if (std::find(detail::IMG_EXTS.begin(), detail::IMG_EXTS.end(), ext) == detail::IMG_EXTS.end()) return false;
    std::error_code ec;
    return entry.is_regular_file(ec) && !ec;  // follows a link to its target
}

// The folder's frame for `frame`, or none when it offers no frame at all.
std::optional<fs::path> folder_frame(const fs::path& folder, const std::optional<double>& frame) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (is_backdrop_frame(entry)) files.push_back(entry.path());
    if (files.empty()) return std::nullopt;
    // The directory iterator promises no order; sorting makes both the first match and the
    // fallback repeatable.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    if (frame) {
        const std::int64_t wanted = values::to_int(Json(*frame));
        for (const auto& file : files)
            if (detail::frame_num(file) == wanted) return file;
    }
    return files.front();
}

}  // namespace

std::optional<cv::Mat> load_backdrop(const std::optional<fs::path>& path, std::optional<double> frame) {
    if (!path || path->empty()) return std::nullopt;
    fs::path chosen = *path;
    std::error_code ec;
    // With `ec` a failed lookup counts as "not a folder" instead of throwing, and the regular-file
    // test below then answers none.
    if (fs::is_directory(chosen, ec)) {
        auto file = folder_frame(chosen, frame);
        if (!file) return std::nullopt;
        chosen = *file;
    }
    if (!fs::is_regular_file(chosen, ec) || ec) return std::nullopt;
    try {
        return detail::load_rgb(chosen);
    } catch (const RuzevuzidError&) {
        return std::nullopt;  // an unreadable picture is no backdrop; the preview falls back
    }
}

cv::Mat resize_backdrop(const cv::Mat& backdrop, std::pair<double, double> shape) {
    if (backdrop.dims != 2 || backdrop.channels() < 3)
        throw ValueError("resize_backdrop: a backdrop needs three channels");
    cv::Mat f;
    backdrop.convertTo(f, CV_MAKETYPE(CV_32F, backdrop.channels()));
    cv::Mat three(backdrop.rows, backdrop.cols, CV_32FC3);
    if (!f.empty()) {
        const int pairs[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&f, 1, &three, 1, pairs, 3);
        // Clamping comes before the resampling, so a value above 1 counts as 1 in the area
        // averages and cannot brighten its neighbours.
        cv::min(cv::max(three, 0.0), 1.0, three);
    }
    const std::int64_t h = values::to_int(Json(shape.first));
    const std::int64_t w = values::to_int(Json(shape.second));
    // `three` was allocated here, so returning it shares no pixels with the caller's backdrop.
    if (three.rows == h && three.cols == w) return three;
    cv::Mat out;
    cv::resize(three, out, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_AREA);
    return out;
}

}  // namespace tsy::bordergrow
