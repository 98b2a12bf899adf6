#include "backend/bordergrow/frame_pairing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/setup.h"

namespace fs = std::filesystem;

namespace tsy::bordergrow {

namespace {

const std::set<std::string> kAlphaExts{".png"};

std::set<std::string> plate_exts() { return {detail::IMG_EXTS.begin(), detail::IMG_EXTS.end()}; }

std::map<std::int64_t, fs::path> numbered_files(const fs::path& folder, const std::set<std::string>& exts) {
    std::map<std::int64_t, fs::path> out;
    for (const auto& [number, name] : dir_scan::alpha_frame_files(folder, exts)) out.emplace(number, folder / name);
    return out;
}

// The divisor that brings a sample type to [0, 1]. Float data already is on that scale;
// dividing it by 255 would turn an OpenEXR plate nearly black.
double sample_scale(int depth) {
    switch (depth) {
        case CV_16U: return 65535.0;
        case CV_16F:
        case CV_32F:
        case CV_64F: return 1.0;
        default: return 255.0;
    }
}

// `image` (any sample type) as float32, divided by `scale` and clamped to [0, 1]. A true
// float32 division, not a multiplication by the reciprocal, so that code value 128 of an
// 8-bit file reads exactly as 128 / 255 in float32.
cv::Mat to_unit_float(const cv::Mat& image, double scale) {
    cv::Mat f;
    image.convertTo(f, CV_MAKETYPE(CV_32F, image.channels()));
    const float s = static_cast<float>(scale);
    for (int r = 0; r < f.rows; ++r) {
        float* p = f.ptr<float>(r);
        const int n = f.cols * f.channels();
        for (int i = 0; i < n; ++i) p[i] = std::min(std::max(p[i] / s, 0.0f), 1.0f);
    }
    return f;
}

// An 8-bit picture of three or four channels (blue, green, red first) as float32 red,
// green, blue in one pass: each code value through the table of what to_unit_float makes
// of it, so the values are those of the float conversion and the channel swap it stands for.
cv::Mat rgb_unit_float_of_8bit(const cv::Mat& image) {
    static const std::array<float, 256> unit = [] {
        std::array<float, 256> t{};
        const float s = static_cast<float>(sample_scale(CV_8U));
        for (int k = 0; k < 256; ++k) t[static_cast<std::size_t>(k)] = std::min(std::max(k / s, 0.0f), 1.0f);
        return t;
    }();
    const int cn = image.channels();
    cv::Mat out(image.size(), CV_32FC3);
    for (int r = 0; r < image.rows; ++r) {
        const std::uint8_t* from = image.ptr<std::uint8_t>(r);
        float* to = out.ptr<float>(r);
        for (int c = 0; c < image.cols; ++c, from += cn, to += 3) {
            to[0] = unit[from[2]];
            to[1] = unit[from[1]];
            to[2] = unit[from[0]];
        }
    }
    return out;
}

}  // namespace

std::vector<FramePair> pair_frames(const fs::path& plate_dir, const AlphaSource& alpha_dir,
                                   const std::optional<FrameRange>& frame_range) {
    const std::map<std::int64_t, fs::path> plate_by_num = numbered_files(plate_dir, plate_exts());

    std::optional<std::set<std::int64_t>> allowed;
    if (frame_range) {
        const std::int64_t lo = values::to_int(Json(frame_range->first));
        const std::int64_t hi = values::to_int(Json(frame_range->second));
        allowed.emplace();
        std::int64_t j = 0;
        for (const auto& [number, path] : plate_by_num) {
            if (j >= lo && j <= hi) allowed->insert(number);
            ++j;
        }
    }

    std::map<std::int64_t, fs::path> alpha_by_num;
    if (const auto* soft = std::get_if<soft_matte::SoftSource>(&alpha_dir)) {
        for (auto& [number, frame] : soft_matte::frames(*soft)) alpha_by_num.emplace(number, frame.second);
    } else {
        alpha_by_num = numbered_files(std::get<fs::path>(alpha_dir), kAlphaExts);
    }

    std::vector<FramePair> pairs;
    for (const auto& [number, alpha_path] : alpha_by_num) {
        auto plate = plate_by_num.find(number);
        if (plate == plate_by_num.end()) continue;
        if (allowed && !allowed->count(number)) continue;
        pairs.push_back({.frame_number = number, .alpha_path = alpha_path, .plate_path = plate->second});
    }
    return pairs;
}

namespace detail {

cv::Mat load_rgb(const fs::path& path) {
    std::optional<cv::Mat> image = frame_io::read_cv_image(path.string(), cv::IMREAD_UNCHANGED);
    if (!image) throw RuzevuzidError("could not read plate frame " + path.string());
    if (image->dims == 2 && image->depth() == CV_8U && (image->channels() == 3 || image->channels() == 4))
        return rgb_unit_float_of_8bit(*image);
    // Float first: the colour conversions below take 8-bit, 16-bit and float32 data only.
    cv::Mat f = to_unit_float(*image, sample_scale(image->depth()));
    if (f.channels() == 1) {
        cv::cvtColor(f, f, cv::COLOR_GRAY2BGR);
    } else if (f.channels() > 3) {
        cv::Mat three(f.size(), CV_32FC3);
        const int pairs[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&f, 1, &three, 1, pairs, 3);
        f = three;
    }
    cv::cvtColor(f, f, cv::COLOR_BGR2RGB);
    return f;
}

cv::Mat load_alpha(const fs::path& path) {
    std::optional<cv::Mat> image = frame_io::read_cv_image(path.string(), cv::IMREAD_UNCHANGED);
    if (!image) throw RuzevuzidError("could not read alpha frame " + path.string());
    const cv::Mat plane = validators::one_plane(*image);
    return to_unit_float(plane, sample_scale(plane.depth()));
}

std::optional<std::int64_t> frame_num(const fs::path& path) {
    return frame_naming::parse_disk_number(path.filename().string());
}

}  // namespace detail

}  // namespace tsy::bordergrow
