#include "backend/base/mattes/void_mask_utils.h"

#include <array>
#include <cstdlib>

#include "backend/base/core/errors.h"

namespace tsy::void_mask_utils {
namespace {

constexpr std::array<std::uint8_t, 4> LEVELS = {QUAD_REMOVE, QUAD_OVERLAP, QUAD_AFFECTED,
                                                QUAD_KEEP};

// One lookup table for all 256 grey values, made once.
const std::array<std::uint8_t, 256>& level_table() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            std::uint8_t best = LEVELS[0];
            for (std::uint8_t level : LEVELS)
                if (std::abs(v - level) < std::abs(v - best)) best = level;
            t[static_cast<std::size_t>(v)] = best;
        }
        return t;
    }();
    return table;
}

void require_grey(const cv::Mat& grey) {
    if (grey.type() != CV_8UC1) throw ValueError("a quad mask is an 8-bit single-channel image");
}

}  // namespace

std::uint8_t quad_level(std::uint8_t value) { return level_table()[value]; }

cv::Mat snap_quad_levels(const cv::Mat& grey) {
    require_grey(grey);
    const cv::Mat lut(1, 256, CV_8U, const_cast<std::uint8_t*>(level_table().data()));
    cv::Mat out;
    cv::LUT(grey, lut, out);
    return out;
}

cv::Mat hole_from_quad(const cv::Mat& grey) {
    require_grey(grey);
    std::array<std::uint8_t, 256> hole{};
    for (int v = 0; v < 256; ++v)
        hole[static_cast<std::size_t>(v)] = is_hole_level(quad_level(static_cast<std::uint8_t>(v))) ? 255 : 0;
    const cv::Mat lut(1, 256, CV_8U, hole.data());
    cv::Mat out;
    cv::LUT(grey, lut, out);
    return out;
}

}  // namespace tsy::void_mask_utils
