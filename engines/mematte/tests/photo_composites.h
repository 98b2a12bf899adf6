#pragma once
// Composites with a known alpha made from real photographs (Debian's opencv-doc example
// pictures): an object cut from one photograph with a soft-edged shape, laid over another
// in linear light, and the hard mask a segmenter would hand the matting engines (the
// truth's shape, a little off: smoothed and moved by a pixel or two). The scores the
// matting tests hold the engines to are measured here too.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engines/mematte/solver.h"

namespace photo_composites {

inline const char* const EXAMPLES = "/usr/share/doc/opencv-doc/examples/data/";

struct Composite {
    std::string name;
    cv::Mat image;  // 8-bit BGR, sRGB-encoded
    cv::Mat truth;  // float32 alpha
    cv::Mat hard;   // 8-bit 0 / 255
};

// Each pair: the photograph the object is cut from, the one it is laid over.
struct Pair {
    const char* object;
    const char* plate;
};
inline constexpr Pair PAIRS[] = {{"baboon.jpg", "building.jpg"}, {"squirrel_cls.jpg", "home.jpg"},
                                 {"fruits.jpg", "starry_night.jpg"}};

inline bool photographs_present() {
    std::error_code ec;
    for (const Pair& p : PAIRS)
        for (const char* n : {p.object, p.plate})
            if (!std::filesystem::is_regular_file(std::string(EXAMPLES) + n, ec)) return false;
    return true;
}

inline cv::Mat to_linear(const cv::Mat& bgr8) {
    cv::Mat f;
    bgr8.convertTo(f, CV_32FC3, 1.0 / 255.0);
    f.forEach<cv::Vec3f>([](cv::Vec3f& px, const int*) {
        for (int c = 0; c < 3; ++c)
            px[c] = px[c] <= 0.04045f ? px[c] / 12.92f : std::pow((px[c] + 0.055f) / 1.055f, 2.4f);
    });
    return f;
}

inline cv::Mat to_srgb8(cv::Mat linear) {
    linear.forEach<cv::Vec3f>([](cv::Vec3f& px, const int*) {
        for (int c = 0; c < 3; ++c) {
            const float v = std::clamp(px[c], 0.0f, 1.0f);
            px[c] = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
        }
    });
    cv::Mat out;
    linear.convertTo(out, CV_8UC3, 255.0);
    return out;
}

// A photograph filling `size` (cropped to its shape, centred).
inline cv::Mat filled(const cv::Mat& photo, cv::Size size) {
    const double s = std::max(double(size.width) / photo.cols, double(size.height) / photo.rows);
    cv::Mat big;
    cv::resize(photo, big, cv::Size(int(std::ceil(photo.cols * s)), int(std::ceil(photo.rows * s))), 0, 0,
               cv::INTER_AREA);
    const cv::Rect r((big.cols - size.width) / 2, (big.rows - size.height) / 2, size.width, size.height);
    return big(r).clone();
}

// The object's shape at `size`, drawn four times larger and brought down (anti-aliased),
// then softened by `soft` pixels: a body with a head and an arm, `shift` of the way across.
inline cv::Mat shape(cv::Size size, double shift, double soft) {
    constexpr int K = 4;
    cv::Mat big = cv::Mat::zeros(size.height * K, size.width * K, CV_8U);
    const double u = size.height * K / 180.0;
    const cv::Point c(int((0.30 + 0.35 * shift) * size.width * K), int(0.55 * size.height * K));
    cv::ellipse(big, c, cv::Size(int(36 * u), int(50 * u)), 10, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::circle(big, c + cv::Point(int(10 * u), int(-58 * u)), int(22 * u), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::ellipse(big, c + cv::Point(int(44 * u), int(-4 * u)), cv::Size(int(30 * u), int(9 * u)), -25, 0, 360,
                cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::Mat a;
    big.convertTo(a, CV_32F, 1.0 / 255.0);
    cv::resize(a, a, size, 0, 0, cv::INTER_AREA);
    if (soft > 0) cv::GaussianBlur(a, a, cv::Size(), soft);
    return a;
}

// The composites of every pair at `size`, the object `shift` (0..1) of the way across.
inline std::vector<Composite> make(cv::Size size, double shift = 0.0) {
    std::vector<Composite> out;
    const double scale = size.height / 540.0;
    for (const Pair& p : PAIRS) {
        const cv::Mat object = cv::imread(std::string(EXAMPLES) + p.object, cv::IMREAD_COLOR);
        const cv::Mat plate = cv::imread(std::string(EXAMPLES) + p.plate, cv::IMREAD_COLOR);
        Composite c;
        c.name = std::string(p.object) + " over " + p.plate + " at " + std::to_string(size.width) + "x" +
                 std::to_string(size.height);
        c.truth = shape(size, shift, std::max(0.6, 1.2 * scale));
        const cv::Mat F = to_linear(filled(object, size)), B = to_linear(filled(plate, size));
        cv::Mat a3;
        cv::cvtColor(c.truth, a3, cv::COLOR_GRAY2BGR);
        c.image = to_srgb8(F.mul(a3) + B.mul(cv::Scalar::all(1.0) - a3));
        // The segmenter's mask: the shape smoothed over a few pixels and a pixel or two off.
        cv::Mat smooth;
        cv::GaussianBlur(c.truth, smooth, cv::Size(), std::max(1.0, 3.0 * scale));
        const int dx = std::max(1, int(std::lround(1.5 * scale)));
        const cv::Mat moved = cv::Mat::zeros(size, CV_32F);
        smooth(cv::Rect(0, 0, size.width - dx, size.height)).copyTo(moved(cv::Rect(dx, 0, size.width - dx, size.height)));
        c.hard = moved > 0.5;
        out.push_back(std::move(c));
    }
    return out;
}

struct Scores {
    double core_held = 0;        // share of the pixels 6 px or more inside the hard mask at 0.9 or above
    double clear_held = 0;       // share of the pixels 6 px or more outside it at 0.1 or below
    double sad = 0;              // mean absolute difference to the truth, in thousandths
};

inline Scores score(const cv::Mat& alpha, const Composite& c) {
    cv::Mat inside, outside;
    cv::distanceTransform(c.hard, inside, cv::DIST_L2, 5);
    cv::distanceTransform(~c.hard, outside, cv::DIST_L2, 5);
    const cv::Mat core = inside >= 6.0, clear = outside >= 6.0;
    Scores s;
    s.core_held = double(cv::countNonZero(core & (alpha >= 0.9f))) / std::max(1, cv::countNonZero(core));
    s.clear_held = double(cv::countNonZero(clear & (alpha <= 0.1f))) / std::max(1, cv::countNonZero(clear));
    s.sad = cv::norm(alpha, c.truth, cv::NORM_L1) / double(alpha.total()) * 1000.0;
    return s;
}

inline cv::Mat hard_alpha(const Composite& c) {
    cv::Mat a;
    c.hard.convertTo(a, CV_32F, 1.0 / 255.0);
    return a;
}

// The baseline a soft matte must beat besides the hard mask: the guided filter of the hard
// mask with the frame as guide.
inline cv::Mat guided_alpha(const Composite& c) {
    const cv::Mat image = tsy::mematte::frame_to_float(c.image);
    const int radius = std::max(2, int(std::lround(4.0 * c.image.rows / 540.0)));
    cv::Mat a = tsy::mematte::guided_filter(image, hard_alpha(c), radius, 1e-3);
    cv::min(cv::max(a, 0.0), 1.0, a);
    return a;
}

inline const cv::Size SIZES[] = {{320, 180}, {960, 540}, {1998, 1080}};

}  // namespace photo_composites
