#pragma once
// Synthetic removal clips with known clean backgrounds: a textured background, static or
// panning, and a textured object crossing it, with the quad mask on the object, and the
// measures of a fill against the clean frames. Header only, shared by the removal
// benchmark and the tests of the engine and its server (its names sit in tsy::bench, where
// the benchmark and the tests already call them).
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::bench {

struct RemovalClip {
    std::vector<cv::Mat> frames;  // CV_32FC3, 0..1, RGB
    std::vector<cv::Mat> clean;   // the same frames without the object
    std::vector<cv::Mat> quads;   // CV_8UC1 quad masks: 0 on the object, 255 elsewhere
};

struct RemovalClipSpec {
    int width = 96;
    int height = 64;
    int frames = 12;
    double object_fraction = 0.06;  // object area / frame area
    double object_speed = 0.0;      // pixels per frame, left to right; 0 keeps it still
    double pan_speed = 0.0;         // background pixels per frame, right to left
};

// A smooth, non-repeating texture value at a background position.
inline cv::Vec3f background_at(double x, double y) {
    const double a = std::sin(x * 0.21) * std::cos(y * 0.17) + 0.5 * std::sin((x + 2 * y) * 0.09);
    const double b = std::cos(x * 0.13 + 1.0) * std::sin(y * 0.23 + 0.5) + 0.4 * std::cos((x - y) * 0.11);
    const double c = std::sin(x * 0.05 + y * 0.07) + 0.3 * std::sin(x * 0.31) * std::sin(y * 0.29);
    return {static_cast<float>(0.5 + 0.25 * a), static_cast<float>(0.5 + 0.25 * b), static_cast<float>(0.5 + 0.3 * c)};
}

inline cv::Vec3f object_at(int x, int y) {
    const bool check = ((x / 3) + (y / 3)) % 2 == 0;
    return check ? cv::Vec3f(0.95f, 0.15f, 0.1f) : cv::Vec3f(0.1f, 0.2f, 0.9f);
}

inline RemovalClip make_removal_clip(const RemovalClipSpec& spec) {
    RemovalClip clip;
    const int side = std::max(2, static_cast<int>(std::lround(std::sqrt(spec.object_fraction * spec.width * spec.height))));
    const int oy = (spec.height - side) / 2;
    for (int t = 0; t < spec.frames; ++t) {
        cv::Mat clean(spec.height, spec.width, CV_32FC3);
        const double shift = spec.pan_speed * t;
        for (int y = 0; y < spec.height; ++y)
            for (int x = 0; x < spec.width; ++x) clean.at<cv::Vec3f>(y, x) = background_at(x + shift, y);
        cv::Mat frame = clean.clone();
        cv::Mat quad(spec.height, spec.width, CV_8UC1, cv::Scalar(255));
        const int ox = static_cast<int>(std::lround(spec.width * 0.15 + spec.object_speed * t));
        for (int y = oy; y < oy + side; ++y)
            for (int x = ox; x < ox + side; ++x) {
                if (x < 0 || x >= spec.width || y < 0 || y >= spec.height) continue;
                frame.at<cv::Vec3f>(y, x) = object_at(x - ox, y - oy);
                quad.at<std::uint8_t>(y, x) = 0;
            }
        clip.frames.push_back(frame);
        clip.clean.push_back(clean);
        clip.quads.push_back(quad);
    }
    return clip;
}

// PSNR (peak 1.0) of `a` against `b` over the pixels where `where` is set; infinity for
// an exact match, NaN for an empty region.
inline double region_psnr(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                          const std::vector<cv::Mat>& where) {
    double sum = 0.0;
    long long n = 0;
    for (std::size_t t = 0; t < a.size(); ++t)
        for (int y = 0; y < a[t].rows; ++y)
            for (int x = 0; x < a[t].cols; ++x) {
                if (!where[t].at<std::uint8_t>(y, x)) continue;
                const cv::Vec3f d = a[t].at<cv::Vec3f>(y, x) - b[t].at<cv::Vec3f>(y, x);
                sum += d.dot(d) / 3.0;
                ++n;
            }
    if (n == 0) return std::nan("");
    if (sum == 0.0) return INFINITY;
    return 10.0 * std::log10(1.0 / (sum / static_cast<double>(n)));
}

// The largest absolute difference where `where` is not set.
inline double max_change_outside(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b,
                                 const std::vector<cv::Mat>& where) {
    double worst = 0.0;
    for (std::size_t t = 0; t < a.size(); ++t) {
        cv::Mat diff;
        cv::absdiff(a[t], b[t], diff);
        cv::Mat outside = where[t] == 0;
        std::vector<cv::Mat> ch;
        cv::split(diff, ch);
        for (const cv::Mat& c : ch) {
            double mx = 0.0;
            cv::minMaxLoc(c, nullptr, &mx, nullptr, nullptr, outside);
            worst = std::max(worst, mx);
        }
    }
    return worst;
}

}  // namespace tsy::bench
