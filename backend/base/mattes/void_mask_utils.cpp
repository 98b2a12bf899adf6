#include "backend/base/mattes/void_mask_utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/natural_sort.h"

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

namespace {

std::string lower_ext(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The regular, not hidden files of `folder` with the extension `ext`.
std::vector<std::filesystem::path> files_with(const std::filesystem::path& folder, const char* ext) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        std::error_code ec;
        if (!entry.is_regular_file(ec) || lower_ext(entry.path()) != ext) continue;
        out.push_back(entry.path());
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> _mask_frame_index(const std::filesystem::path& file) {
    const std::string stem = file.stem().string();
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    // Too many digits for a frame number: no number at all.
    if (end - begin > 18) return std::nullopt;
    return std::stoll(stem.substr(begin, end - begin));
}

std::vector<std::filesystem::path> _list_sorted_mask_frames(
    const std::filesystem::path& masks_dir, const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range,
    std::int64_t start_frame) {
    std::vector<std::pair<std::int64_t, std::filesystem::path>> numbered;
    std::vector<std::filesystem::path> unnumbered;
    for (auto& p : files_with(masks_dir, ".png")) {
        if (auto n = _mask_frame_index(p)) {
            const std::int64_t index = frame_naming::to_array_index(*n, start_frame);
            if (frame_range && (index < frame_range->first || index > frame_range->second)) continue;
            numbered.emplace_back(*n, std::move(p));
        } else {
            unnumbered.push_back(std::move(p));
        }
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return natural_sort::natural_less(a.second.filename().string(), b.second.filename().string());
    });
    std::sort(unnumbered.begin(), unnumbered.end(), [](const auto& a, const auto& b) {
        return natural_sort::natural_less(a.filename().string(), b.filename().string());
    });
    std::vector<std::filesystem::path> out;
    out.reserve(numbered.size() + unnumbered.size());
    for (auto& [n, p] : numbered) out.push_back(std::move(p));
    for (auto& p : unnumbered) out.push_back(std::move(p));
    return out;
}

std::vector<std::filesystem::path> result_frames(const std::filesystem::path& folder) {
    auto frames = files_with(folder, ".exr");
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return frames;
}

}  // namespace tsy::void_mask_utils
