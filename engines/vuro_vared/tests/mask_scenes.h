#pragma once
// Shots made to try the one thing a soft matte must never do: come out worse than the
// hard mask it was made from. Each is drawn four times larger and brought down, composed
// in linear light, with a hard mask as a tracker hands it over: the truth cut at 0.5
// ("right"), grown or shrunk by a couple of pixels, or jittering by as much from frame to
// frame (the couple of pixels grow with the plate).
//
//   lump   a low-contrast lump of soil over gravel: the picture barely tells the two apart;
//   fence  a chain-link fence of 1.5-2.5 px wires (at 563 rows) between two posts in front
//          of a building: structures far thinner than the band and holes inside it;
//   fur    a furry head with 1-3 px strands (at 720 rows), held still in front of trees
//          that sway: nothing of the object moves, everything behind its soft parts does;
//   veil   a sheet of fabric whose density runs from 0.15 to 0.85 across it, hung over a
//          brick wall: the mask's cut at 0.5 draws stripes through it;
//   thrown a ball thrown across foliage at 3 % of the width a frame, blurred along its path;
//   plant  a potted plant's 1-2 px stems (at 540 rows) and leaves, swaying before a street
//          where people walk (the opencv-doc footage): both the object and what is behind
//          it move.
//
// Scored as the matte shots are (matte_scenes.h); beside them the share of the thin parts
// (wires, strands) that the matte keeps at 0.5 or above.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engines/vuro_vared/tests/matte_scenes.h"

namespace mask_scenes {

namespace ms = matte_scenes;

enum class Scene { LUMP, FENCE, FUR, VEIL, THROWN, PLANT };
inline constexpr Scene SCENES[] = {Scene::LUMP, Scene::FENCE, Scene::FUR, Scene::VEIL, Scene::THROWN, Scene::PLANT};
enum class MaskKind { RIGHT, GROWN, SHRUNK, JITTERED };
inline constexpr MaskKind MASK_KINDS[] = {MaskKind::RIGHT, MaskKind::GROWN, MaskKind::SHRUNK, MaskKind::JITTERED};

inline const char* scene_name(Scene s) {
    switch (s) {
        case Scene::LUMP: return "lump";
        case Scene::FENCE: return "fence";
        case Scene::FUR: return "fur";
        case Scene::VEIL: return "veil";
        case Scene::THROWN: return "thrown";
        case Scene::PLANT: return "plant";
    }
    return "?";
}

inline const char* mask_name(MaskKind m) {
    switch (m) {
        case MaskKind::RIGHT: return "right";
        case MaskKind::GROWN: return "grown";
        case MaskKind::SHRUNK: return "shrunk";
        case MaskKind::JITTERED: return "jittered";
    }
    return "?";
}

namespace detail {

// Drawing at four times the size (twice on a plate above 1080 rows, which is fine enough
// already), brought down by area: coverage as a camera's pixels see it.
inline int factor(cv::Size size) { return size.height > 1080 ? 2 : 4; }

inline cv::Mat reduced(const cv::Mat& big8, cv::Size size) {
    cv::Mat f, out;
    big8.convertTo(f, CV_32F, 1.0 / 255.0);
    cv::resize(f, out, size, 0, 0, cv::INTER_AREA);
    return out;
}

// Pebbles of grey-brown tones packed over a base, sRGB-encoded 8-bit BGR; `pebble` their
// size in pixels.
inline cv::Mat gravel(cv::Size size, double pebble, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> r01(0, 1);
    cv::Mat out(size, CV_8UC3, cv::Scalar(92, 104, 112));
    const int count = int(2.0 * size.area() / (pebble * pebble));
    for (int i = 0; i < count; ++i) {
        const cv::Point c(int(r01(rng) * size.width), int(r01(rng) * size.height));
        const cv::Size axes(std::max(1, int(pebble * (0.3 + 0.5 * r01(rng)))), std::max(1, int(pebble * (0.3 + 0.4 * r01(rng)))));
        const double tone = 70 + 90 * r01(rng), warm = 10 * r01(rng);
        cv::ellipse(out, c, axes, 180 * r01(rng), 0, 360, cv::Scalar(tone - warm, tone, tone + warm), cv::FILLED,
                    cv::LINE_AA);
    }
    return out;
}

// Leaves in greens over a dark canopy, sRGB-encoded 8-bit BGR.
inline cv::Mat foliage(cv::Size size, double leaf, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> r01(0, 1);
    cv::Mat out(size, CV_8UC3, cv::Scalar(20, 45, 25));
    const int count = int(3.0 * size.area() / (leaf * leaf));
    for (int i = 0; i < count; ++i) {
        const cv::Point c(int(r01(rng) * size.width), int(r01(rng) * size.height));
        const cv::Size axes(std::max(1, int(leaf * (0.4 + 0.6 * r01(rng)))), std::max(1, int(leaf * (0.15 + 0.2 * r01(rng)))));
        const double g = 70 + 150 * r01(rng);
        cv::ellipse(out, c, axes, 180 * r01(rng), 0, 360, cv::Scalar(g * 0.3, g, g * (0.35 + 0.4 * r01(rng))),
                    cv::FILLED, cv::LINE_AA);
    }
    return out;
}

// The 8-bit grain of a camera, different in every frame.
inline cv::Mat grained(const cv::Mat& srgb8, std::mt19937& rng) {
    cv::Mat noise(srgb8.size(), CV_16SC3);
    cv::RNG grain(rng());
    grain.fill(noise, cv::RNG::NORMAL, 0, 1.2);
    cv::Mat out;
    cv::add(srgb8, noise, out, cv::noArray(), CV_8UC3);
    return out;
}

struct Layers {
    cv::Mat alpha;  // float32
    cv::Mat thin;   // 8-bit: the parts thinner than the band (wires, strands), before the cut
};

inline Layers lump_alpha(cv::Size size) {
    const int K = factor(size);
    const cv::Size big(size.width * K, size.height * K);
    cv::Mat canvas = cv::Mat::zeros(big, CV_8U);
    std::vector<cv::Point> outline;
    for (int i = 0; i < 360; i += 2) {
        const double t = i * CV_PI / 180.0;
        const double r = 1.0 + 0.08 * std::sin(3 * t) + 0.05 * std::sin(7 * t + 1.0);
        outline.emplace_back(int(big.width * (0.5 + 0.21 * r * std::cos(t) * big.height / big.width)),
                             int(big.height * (0.55 + 0.25 * r * std::sin(t))));
    }
    cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255), cv::LINE_AA);
    Layers l;
    l.alpha = reduced(canvas, size);
    // The lump's edge out of focus.
    cv::GaussianBlur(l.alpha, l.alpha, cv::Size(), std::max(0.6, size.height / 360.0));
    return l;
}

inline Layers fence_alpha(cv::Size size) {
    const int K = factor(size);
    const cv::Size big(size.width * K, size.height * K);
    const double px = size.height / 563.0 * K;  // big pixels per pixel at 563 rows
    cv::Mat wires = cv::Mat::zeros(big, CV_8U), posts = cv::Mat::zeros(big, CV_8U);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> r01(0, 1);
    const double pitch = 40 * px;
    for (double o = -double(big.height); o < big.width + big.height; o += pitch)
        for (const int dir : {1, -1}) {
            const int thick = std::max(1, int(std::lround((1.5 + r01(rng)) * px)));
            const cv::Point a(int(o), dir > 0 ? 0 : big.height), b(int(o + big.height), dir > 0 ? big.height : 0);
            cv::line(wires, a, b, cv::Scalar(255), thick, cv::LINE_AA);
        }
    for (const double at : {0.2, 0.8}) {
        const int half = int(9 * px);
        const int cx = int(at * big.width);
        cv::rectangle(posts, cv::Point(cx - half, 0), cv::Point(cx + half, big.height), cv::Scalar(255), cv::FILLED);
    }
    Layers l;
    l.alpha = reduced(cv::max(wires, posts), size);
    cv::Mat wire_a = reduced(wires, size), post_a = reduced(posts, size);
    l.thin = (wire_a >= 0.5f) & (post_a < 0.01f);
    return l;
}

inline Layers fur_alpha(cv::Size size) {
    const int K = factor(size);
    const cv::Size big(size.width * K, size.height * K);
    const double px = size.height / 720.0 * K;
    cv::Mat head = cv::Mat::zeros(big, CV_8U), strands = cv::Mat::zeros(big, CV_8U);
    const cv::Point2d c(0.5 * big.width, 0.52 * big.height);
    const double r = 0.22 * big.height;
    cv::circle(head, c, int(r), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> r01(0, 1);
    for (int i = 0; i < 140; ++i) {
        const double t = 2 * CV_PI * r01(rng);
        const double len = (0.05 + 0.08 * r01(rng)) * big.height, bend = (r01(rng) - 0.5) * 0.8;
        const int thick = std::max(1, int(std::lround((1.0 + 2.0 * r01(rng)) * px)));
        cv::Point2d prev = c + cv::Point2d(std::cos(t), std::sin(t)) * (0.97 * r);
        for (int k = 1; k <= 6; ++k) {
            const double a = t + bend * k / 6.0;
            const cv::Point2d next = prev + cv::Point2d(std::cos(a), std::sin(a)) * (len / 6.0);
            cv::line(strands, prev, next, cv::Scalar(255), thick, cv::LINE_AA);
            prev = next;
        }
    }
    Layers l;
    l.alpha = reduced(cv::max(head, strands), size);
    const cv::Mat strand_a = reduced(strands, size), head_a = reduced(head, size);
    l.thin = (strand_a >= 0.5f) & (head_a < 0.01f);
    return l;
}

// Courses of bricks in reds and browns with lighter mortar between them, sRGB-encoded
// 8-bit BGR; `brick` a brick's height in pixels.
inline cv::Mat bricks(cv::Size size, double brick, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> r01(0, 1);
    cv::Mat out(size, CV_8UC3, cv::Scalar(150, 165, 175));
    const double length = 2.2 * brick, mortar = std::max(1.0, 0.12 * brick);
    int course = 0;
    for (double y = 0; y < size.height; y += brick, ++course)
        for (double x = -(course % 2) * length / 2; x < size.width; x += length) {
            const double red = 110 + 60 * r01(rng), dark = 0.7 + 0.3 * r01(rng);
            cv::rectangle(out, cv::Point(int(x + mortar), int(y + mortar)), cv::Point(int(x + length), int(y + brick)),
                          cv::Scalar(red * 0.35 * dark, red * 0.45 * dark, red * dark), cv::FILLED, cv::LINE_AA);
        }
    return out;
}

// A sheet hanging over the middle of the frame, its density running from 0.15 to 0.85 in
// slow folds across it; its own edges soft.
inline Layers veil_alpha(cv::Size size) {
    Layers l;
    cv::Mat sheet = cv::Mat::zeros(size, CV_32F);
    const cv::Rect r(int(0.25 * size.width), int(0.12 * size.height), int(0.5 * size.width), int(0.76 * size.height));
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
            const double u = double(x - r.x) / r.width, v = double(y - r.y) / r.height;
            sheet.at<float>(y, x) =
                float(0.5 + 0.35 * std::sin(2 * CV_PI * (1.6 * u + 0.2 * v)) * (0.8 + 0.2 * std::cos(2 * CV_PI * v)));
        }
    cv::GaussianBlur(sheet, l.alpha, cv::Size(), std::max(0.8, size.height / 480.0));
    return l;
}

// A plant of a dozen stems rising from its pot at the bottom middle, each ending in a leaf
// with another leaf along it, its tops swayed `sway` pixels (at 540 rows) to the right.
inline Layers plant_alpha(cv::Size size, double sway) {
    const int K = factor(size);
    const cv::Size big(size.width * K, size.height * K);
    const double px = size.height / 540.0 * K;
    cv::Mat stems = cv::Mat::zeros(big, CV_8U), leaves = cv::Mat::zeros(big, CV_8U);
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> r01(0, 1);
    const cv::Point2d base(0.5 * big.width, 0.97 * big.height);
    constexpr int STEMS = 12, SEGMENTS = 8;
    for (int i = 0; i < STEMS; ++i) {
        const double lean = -0.9 + 1.8 * i / (STEMS - 1) + 0.15 * (r01(rng) - 0.5);
        const double len = (0.35 + 0.3 * r01(rng)) * big.height;
        const int thick = std::max(1, int(std::lround((1.0 + r01(rng)) * px)));
        const double own_sway = sway * (0.7 + 0.6 * r01(rng));
        cv::Point2d prev = base, dir;
        for (int k = 1; k <= SEGMENTS; ++k) {
            const double u = double(k) / SEGMENTS;
            const double a = -CV_PI / 2 + lean * (0.3 + 0.7 * u);
            dir = cv::Point2d(std::cos(a), std::sin(a));
            cv::Point2d next = prev + dir * (len / SEGMENTS);
            next.x += own_sway * px * (u * u - (k - 1.0) * (k - 1.0) / (SEGMENTS * SEGMENTS));
            cv::line(stems, prev, next, cv::Scalar(255), thick, cv::LINE_AA);
            if (k == SEGMENTS / 2) {
                const double side = i % 2 ? 1.0 : -1.0;
                const double angle = std::atan2(dir.y, dir.x) * 180 / CV_PI + side * 50;
                const cv::Point2d at = next + cv::Point2d(std::cos(angle * CV_PI / 180), std::sin(angle * CV_PI / 180)) * 9 * px;
                cv::ellipse(leaves, at, cv::Size(int(10 * px), int(4 * px)), angle, 0, 360, cv::Scalar(255), cv::FILLED,
                            cv::LINE_AA);
            }
            prev = next;
        }
        const double angle = std::atan2(dir.y, dir.x) * 180 / CV_PI;
        cv::ellipse(leaves, prev + dir * 12 * px, cv::Size(int(14 * px), int(6 * px)), angle, 0, 360, cv::Scalar(255),
                    cv::FILLED, cv::LINE_AA);
    }
    // The pot.
    cv::rectangle(leaves, cv::Point(int(base.x - 40 * px), int(base.y - 20 * px)),
                  cv::Point(int(base.x + 40 * px), big.height), cv::Scalar(255), cv::FILLED);
    Layers l;
    l.alpha = reduced(cv::max(stems, leaves), size);
    const cv::Mat stem_a = reduced(stems, size), leaf_a = reduced(leaves, size);
    l.thin = (stem_a >= 0.5f) & (leaf_a < 0.01f);
    return l;
}

// A ball of the object's photograph, `at` pixels right of its place in the middle and
// `drop` pixels below it.
inline Layers ball_alpha(cv::Size size, double at, double drop) {
    const int K = factor(size);
    const cv::Size big(size.width * K, size.height * K);
    cv::Mat canvas = cv::Mat::zeros(big, CV_8U);
    const cv::Point c(int((0.5 * size.width + at) * K), int((0.5 * size.height + drop) * K));
    cv::circle(canvas, c, int(0.09 * big.height), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    Layers l;
    l.alpha = reduced(canvas, size);
    return l;
}

inline cv::Mat shifted(const cv::Mat& m, double dx, double dy) {
    const cv::Mat t = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(m, out, t, m.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

// A tracker's hard mask of `truth`.
inline cv::Mat hard_mask(const cv::Mat& truth, MaskKind kind, int off, std::mt19937& rng) {
    const cv::Mat right = truth > 0.5f;
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * off + 1, 2 * off + 1));
    cv::Mat out;
    switch (kind) {
        case MaskKind::RIGHT: return right;
        case MaskKind::GROWN: cv::dilate(right, out, disc); return out;
        case MaskKind::SHRUNK: cv::erode(right, out, disc); return out;
        case MaskKind::JITTERED: {
            std::uniform_int_distribution<int> d(-off, off);
            const int dx = d(rng), dy = d(rng);
            return shifted(right, dx, dy) > 127;
        }
    }
    return right;
}

}  // namespace detail

// A shot of `frames` frames of `scene` at `size`, its masks of `kind`. Throws when a source
// picture cannot be read.
inline ms::Shot make_shot(Scene scene, MaskKind kind, cv::Size size, int frames) {
    using ms::to_linear;
    ms::Shot shot;
    shot.size = size;
    shot.name = std::string(scene_name(scene)) + " " + mask_name(kind) + " " + std::to_string(size.width) + "x" +
                std::to_string(size.height);
    const double unit = size.height / 563.0;
    const int off = std::max(1, int(std::lround(2 * size.height / 720.0)));
    std::mt19937 rng(17);
    detail::Layers layers;
    cv::Mat fg8, bg_wide;
    double sway = 0;  // pixels a frame the background moves
    std::vector<cv::Mat> street;  // the footage behind a plant (none: a picture of its own)
    switch (scene) {
        case Scene::LUMP: {
            layers = detail::lump_alpha(size);
            bg_wide = detail::gravel(size, 11 * unit, 21);
            // Soil of about the gravel's tone, finer and smoother: the eye finds the lump by its
            // texture, the colours barely differ.
            cv::Mat soil = detail::gravel(size, 5 * unit, 22);
            cv::GaussianBlur(soil, soil, cv::Size(), 1.5 * unit);
            soil.convertTo(fg8, CV_8UC3, 1.05, 4);
            break;
        }
        case Scene::FENCE: {
            layers = detail::fence_alpha(size);
            const std::optional<cv::Mat> building =
                tsy::frame_io::read_image_frame(std::string(ms::EXAMPLES) + "building.jpg");
            if (!building) throw std::runtime_error(std::string("cannot read ") + ms::EXAMPLES + "building.jpg");
            bg_wide = ms::filled(*building, size);
            // Galvanised steel, lit from above.
            fg8 = cv::Mat(size, CV_8UC3);
            for (int y = 0; y < size.height; ++y) {
                const double v = 150 + 50 * (1.0 - double(y) / size.height);
                fg8.row(y).setTo(cv::Scalar(v + 6, v + 2, v - 4));
            }
            break;
        }
        case Scene::VEIL: {
            layers = detail::veil_alpha(size);
            bg_wide = detail::bricks(size, 24 * unit, 31);
            // White muslin.
            fg8 = cv::Mat(size, CV_8UC3, cv::Scalar(226, 232, 236));
            break;
        }
        case Scene::THROWN: {
            layers = detail::ball_alpha(size, 0, 0);
            const std::optional<cv::Mat> photo = tsy::frame_io::read_image_frame(std::string(ms::EXAMPLES) + ms::OBJECT_PHOTO);
            if (!photo) throw std::runtime_error(std::string("cannot read ") + ms::EXAMPLES + ms::OBJECT_PHOTO);
            fg8 = ms::filled(*photo, size);
            bg_wide = detail::foliage(size, 14 * unit, 24);
            shot.speed = int(std::lround(0.03 * size.width));
            break;
        }
        case Scene::PLANT: {
            layers = detail::plant_alpha(size, 0);
            street = tsy::video_array_io::read_frames(std::filesystem::path(ms::EXAMPLES) / ms::FOOTAGE,
                                                      {.max_frames = ms::FOOTAGE_FROM + frames});
            if (int(street.size()) < ms::FOOTAGE_FROM + frames) throw std::runtime_error("the footage is too short");
            // Leaves in greens, the stems of their colours.
            fg8 = detail::foliage(size, 9 * unit, 41);
            break;
        }
        case Scene::FUR: {
            layers = detail::fur_alpha(size);
            const std::optional<cv::Mat> photo = tsy::frame_io::read_image_frame(std::string(ms::EXAMPLES) + ms::OBJECT_PHOTO);
            if (!photo) throw std::runtime_error(std::string("cannot read ") + ms::EXAMPLES + ms::OBJECT_PHOTO);
            fg8 = ms::filled(*photo, size);
            sway = std::max(1.0, 2.0 * size.width / 320.0);
            bg_wide = detail::foliage(cv::Size(size.width + int(std::ceil(sway * frames)) + 2, size.height), 14 * unit, 23);
            break;
        }
    }
    const cv::Mat F = to_linear(fg8);
    cv::Mat a3;
    cv::cvtColor(layers.alpha, a3, cv::COLOR_GRAY2BGR);
    cv::Mat fg_alpha = F.mul(a3), clear = cv::Scalar::all(1.0) - a3;
    shot.still = shot.speed == 0 && street.empty() && kind != MaskKind::JITTERED;
    for (int f = 0; f < frames; ++f) {
        if (shot.speed > 0) {
            // The ball and its picture move along its path (falling a little as it flies),
            // blurred over the frame's time: coverage and colour spread over the shutter's
            // travel.
            const double at = shot.speed * (f - frames / 2), drop = 0.35 * unit * f * f;
            cv::Mat alpha = cv::Mat::zeros(size, CV_32F), colour = cv::Mat::zeros(size, CV_32FC3);
            constexpr int STEPS = 8;
            for (int k = 0; k < STEPS; ++k) {
                const double x = at + shot.speed * (k + 0.5) / STEPS - 0.5 * shot.speed;
                const cv::Mat a = detail::ball_alpha(size, x, drop).alpha;
                cv::Mat ak3;
                cv::cvtColor(a, ak3, cv::COLOR_GRAY2BGR);
                alpha += a / STEPS;
                colour += detail::shifted(F, x, drop).mul(ak3) / STEPS;
            }
            layers.alpha = alpha;
            fg_alpha = colour;
            cv::cvtColor(alpha, a3, cv::COLOR_GRAY2BGR);
            clear = cv::Scalar::all(1.0) - a3;
        }
        if (!street.empty()) {
            // The plant sways a few pixels at its tops, to and fro.
            layers = detail::plant_alpha(size, 6.0 * std::sin(0.8 * f));
            cv::cvtColor(layers.alpha, a3, cv::COLOR_GRAY2BGR);
            fg_alpha = F.mul(a3);
            clear = cv::Scalar::all(1.0) - a3;
        }
        cv::Mat bg8;
        if (!street.empty()) {
            cv::Mat bgr;
            cv::cvtColor(street[ms::FOOTAGE_FROM + f], bgr, cv::COLOR_RGB2BGR);
            bg8 = ms::filled(bgr, size);
        } else if (sway > 0) {
            // The trees drift and sway: the crop slides, the leaves shift by rows.
            const cv::Mat moved = detail::shifted(bg_wide, -sway * f, 0.5 * sway * std::sin(0.9 * f));
            bg8 = moved(cv::Rect(0, 0, size.width, size.height)).clone();
        } else {
            bg8 = bg_wide;
        }
        const cv::Mat B = to_linear(bg8);
        shot.images.push_back(detail::grained(ms::to_srgb8(fg_alpha + B.mul(clear)), rng));
        shot.truths.push_back(layers.alpha.clone());
        shot.hards.push_back(detail::hard_mask(layers.alpha, kind, off, rng));
        if (!layers.thin.empty()) shot.thin.push_back(layers.thin);
    }
    return shot;
}

// The share of the thin parts (wires, strands) that the mattes keep at 0.5 or above, over
// all frames; 1 for a shot without any.
inline double thin_kept(const ms::Shot& shot, const std::vector<cv::Mat>& alphas) {
    long all = 0, kept = 0;
    for (std::size_t f = 0; f < alphas.size() && f < shot.thin.size(); ++f) {
        all += cv::countNonZero(shot.thin[f]);
        kept += cv::countNonZero(shot.thin[f] & (alphas[f] >= 0.5f));
    }
    return all ? double(kept) / double(all) : 1.0;
}

// How far a matte of a shot with a right mask is from its bound on the mask itself: the
// larger of its SAD and gradient error over 1.05 times the mask's (at most 1 to meet it).
inline constexpr double OVER_THE_MASK = 1.05;
inline double to_the_mask(const ms::Row& row) {
    double worst = 0;
    for (const int m : {ms::SAD, ms::GRAD})
        worst = std::max(worst, row.hard[m] > 0 ? row.engine[m] / (OVER_THE_MASK * row.hard[m]) : 0.0);
    return worst;
}

// How far a matte of a shot is from its bound on the simple filters of its masks: every
// measure at most 1.10 times the better of the blur's and the guided filter's, and where
// the object and its mask hold still (where both filters give exactly no change) dtSSD and
// MESSDdt at most 1.15 times theirs and 0.1 (at most 1 to meet it). The measure furthest
// from its bound is `worst`.
inline constexpr double OVER_THE_FILTERS = 1.10;
inline double to_the_filters(const ms::Shot& shot, const ms::Row& row, int* worst = nullptr) {
    double out = 0;
    for (int m = 0; m < ms::MEASURES; ++m) {
        const double better = std::min(row.blur[m], row.guided[m]);
        const bool temporal = m == ms::DTSSD || m == ms::MESSDDT;
        const double bound = temporal && shot.still ? 1.15 * better + 0.1 : OVER_THE_FILTERS * better;
        const double r = bound > 0 ? row.engine[m] / bound : (row.engine[m] > 0 ? 1e9 : 0.0);
        if (r > out) {
            out = r;
            if (worst) *worst = m;
        }
    }
    return out;
}

}  // namespace mask_scenes
