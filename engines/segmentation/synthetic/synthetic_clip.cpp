/*
 * Builds short test clips with exact masks: textured ellipses move in straight lines over a slowly
 * panning background, and each frame comes with the visible pixels of every tracked object. One
 * call picks a scenario's objects, then paints them frame by frame; the shapes returned by the
 * painting step become the truth once whatever was painted later is cut out of them. All
 * randomness comes from generators seeded from the caller's seed, so the same arguments repeat the
 * same clip. The overlap measure scores a mask against that truth.
 */
#include "engines/segmentation/synthetic/synthetic_clip.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace tsy::segmentation::synthetic {
namespace {

// A colour with stripes and pixel noise, `size` large.
cv::Mat texture(cv::Size size, cv::Vec3b rgb, unsigned seed, int amplitude) {
    cv::Mat out(size, CV_8UC3);
    cv::RNG rng(seed);
    for (int y = 0; y < size.height; ++y) {
        auto* p = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            // Slanted stripes, about 42 pixels apart along a row (2π / 0.15), swing by half the
            // amplitude.
            const double stripe = 0.5 * amplitude * std::sin((x + 0.6 * y) * 0.15);
            for (int c = 0; c < 3; ++c) {
                p[x][c] = cv::saturate_cast<uchar>(rgb[c] + stripe + rng.uniform(-amplitude, amplitude));
            }
        }
    }
    cv::GaussianBlur(out, out, {3, 3}, 0);
    return out;
}

// r0 and r1 are the radii at the start and end of the clip; r1 must be above zero and no smaller
// than r0, since the patch is sized from it and the scale divides by it.
struct Object {
    cv::Mat patch;  // texture, twice the largest radius
    cv::Point2d from, to;
    double r0 = 0, r1 = 0;
};

// Paints the object's ellipse at time s in [0, 1] and returns its pixels.
cv::Mat draw(cv::Mat& frame, const Object& o, double s) {
    const cv::Point2d c = o.from + (o.to - o.from) * s;
    const double r = o.r0 + (o.r1 - o.r0) * s;
    cv::Mat shape = cv::Mat::zeros(frame.size(), CV_8U);
    cv::ellipse(shape, cv::Point(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y))),
                cv::Size(static_cast<int>(std::lround(r * 1.2)), static_cast<int>(std::lround(r))), 15.0, 0, 360,
                cv::Scalar(1), cv::FILLED, cv::LINE_8);
    // The texture moves and scales with the object.
    const double k = r / o.r1;
    // Maps the patch's centre onto c at scale k. With r0 = 0.09 H and r1 = 0.18 H, k runs from 0.5
    // to 1, so the patch is never enlarged.
    cv::Mat affine = (cv::Mat_<double>(2, 3) << k, 0, c.x - k * o.patch.cols / 2.0, 0, k, c.y - k * o.patch.rows / 2.0);
    cv::Mat warped;
    cv::warpAffine(o.patch, warped, affine, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    warped.copyTo(frame, shape);
    return shape;
}

}  // namespace

Scenario scenario_from_name(const std::string& name) {
    if (name == "easy") return Scenario::easy;
    if (name == "occlusion") return Scenario::occlusion;
    if (name == "scale") return Scenario::scale;
    if (name == "crossing") return Scenario::crossing;
    throw std::invalid_argument("unknown scenario '" + name + "'");
}

std::string name_of(Scenario s) {
    switch (s) {
        case Scenario::easy: return "easy";
        case Scenario::occlusion: return "occlusion";
        case Scenario::scale: return "scale";
        case Scenario::crossing: return "crossing";
    }
    return "?";
}

Clip make_clip(Scenario scenario, cv::Size size, int frames, unsigned seed) {
    const double W = size.width, H = size.height;
    // The last shift is at most frames / 2, so the 8 extra columns keep the crop inside the
    // background: 10 frames give a strip of 13 and a last shift of 5.
    const int pan = std::max(1, frames / 2 + 8);
    const cv::Mat background = texture(cv::Size(size.width + pan, size.height), cv::Vec3b(90, 120, 85), seed, 28);
    auto object = [&](cv::Vec3b rgb, cv::Point2d from, cv::Point2d to, double r0, double r1, unsigned s) {
        Object o;
        // The ellipse is 2.4 r1 wide at its largest; 2.6 r1 plus 4 covers it with a margin. For r1
        // = 10 that is 30 against 24.
        const int side = static_cast<int>(std::ceil(r1 * 2.6)) + 4;
        o.patch = texture(cv::Size(side, side), rgb, s, 24);
        o.from = from;
        o.to = to;
        o.r0 = r0;
        o.r1 = r1;
        return o;
    };
    std::vector<Object> tracked;
    std::optional<Object> cover;
    switch (scenario) {
        case Scenario::easy:
            tracked.push_back(object({200, 50, 45}, {0.25 * W, 0.45 * H}, {0.72 * W, 0.58 * H}, 0.14 * H, 0.14 * H, seed + 1));
            break;
        case Scenario::occlusion:
            tracked.push_back(object({60, 80, 210}, {0.2 * W, 0.5 * H}, {0.8 * W, 0.5 * H}, 0.12 * H, 0.12 * H, seed + 1));
            // The cover travels the other way and meets the object at mid-clip, where its radius
            // of 0.3 H against 0.12 H hides it whole, leaving an empty truth mask. The cover
            // itself gets no truth.
            cover = object({230, 210, 40}, {0.75 * W, 0.5 * H}, {0.25 * W, 0.5 * H}, 0.3 * H, 0.3 * H, seed + 2);
            break;
        case Scenario::scale:
            tracked.push_back(object({200, 50, 45}, {0.3 * W, 0.5 * H}, {0.6 * W, 0.5 * H}, 0.09 * H, 0.18 * H, seed + 1));
            break;
        case Scenario::crossing:
            tracked.push_back(object({200, 50, 45}, {0.15 * W, 0.3 * H}, {0.8 * W, 0.7 * H}, 0.11 * H, 0.11 * H, seed + 1));
            tracked.push_back(object({60, 80, 210}, {0.85 * W, 0.3 * H}, {0.2 * W, 0.7 * H}, 0.11 * H, 0.11 * H, seed + 2));
            tracked.push_back(object({230, 210, 40}, {0.5 * W, 0.85 * H}, {0.5 * W, 0.15 * H}, 0.11 * H, 0.11 * H, seed + 3));
            break;
    }
    Clip clip;
    clip.truth.assign(tracked.size(), {});
    cv::RNG rng(seed + 99);
    for (int f = 0; f < frames; ++f) {
        // Five frames give 0, 0.25, 0.5, 0.75 and 1; a single frame stays at the start and avoids
        // dividing by zero.
        const double s = frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.0;
        const int shift = static_cast<int>(std::lround(0.5 * f));
        // The clone keeps the painting out of the background that later frames crop from.
        cv::Mat frame = background(cv::Rect(shift, 0, size.width, size.height)).clone();
        std::vector<cv::Mat> shapes;
        for (const auto& o : tracked) shapes.push_back(draw(frame, o, s));
        // Later objects are drawn over earlier ones; the cover over everything.
        for (size_t i = 0; i < shapes.size(); ++i) {
            cv::Mat visible = shapes[i].clone();
            for (size_t j = i + 1; j < shapes.size(); ++j) visible.setTo(0, shapes[j]);
            clip.truth[i].push_back(visible);
        }
        if (cover) {
            cv::Mat c = draw(frame, *cover, s);
            // back() is this frame's mask, so this must follow the loop that pushes it.
            for (auto& t : clip.truth) t.back().setTo(0, c);
        }
        // Sensor noise, new on every frame.
        cv::Mat noise(size, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 4);
        cv::Mat f16;
        frame.convertTo(f16, CV_16SC3);
        f16 += noise;
        f16.convertTo(frame, CV_8UC3);
        clip.frames.push_back(frame);
    }
    return clip;
}

// Both masks must have the same size. Any nonzero value counts, so 0/1 and 0/255 masks compare
// directly. Two empty masks score 1, which suits a fully hidden object correctly reported as
// absent.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat on_a = a != 0, on_b = b != 0;
    const double inter = cv::countNonZero(on_a & on_b), uni = cv::countNonZero(on_a | on_b);
    return uni == 0 ? 1.0 : inter / uni;
}

}  // namespace tsy::segmentation::synthetic
