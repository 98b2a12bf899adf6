#include "backend/holefill/geometry.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <fstream>
#include <system_error>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/void_mask_utils.h"

namespace tsy::holefill {

namespace {

// max(0.0, min(1.0, c)) as the comparisons fall: a value that is no number becomes 1.0.
double clamp_unit(double c) {
    const double inner = c < 1.0 ? c : 1.0;
    return inner > 0.0 ? inner : 0.0;
}

// Four numbers of a stored entry, or none when it is no list of exactly four values that
// read as numbers.
std::optional<NormBox> four_numbers(const Json& entry) {
    if (!entry.is_array() || entry.size() != 4) return std::nullopt;
    NormBox out{};
    for (std::size_t i = 0; i < 4; ++i) {
        try {
            out[i] = values::to_float(entry[i]);
        } catch (const TypeError&) {
            return std::nullopt;
        } catch (const ValueError&) {
            return std::nullopt;
        }
    }
    return out;
}

std::uint32_t big_endian(const unsigned char* b, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

// The width and height from an LDR frame's header: a PNG's IHDR chunk, or a JPEG's frame
// marker. None when the header cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> header_size(const fs::path& file) {
    // A FIFO or a device at the frame's name is no frame: refused before anything opens it.
    try {
        small_file::check_regular_file(file, /*follow_link=*/true, "frame");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    if (auto size = frame_io::probe_image_size(file.string()))
        return std::pair<std::int64_t, std::int64_t>{size->second, size->first};
    unsigned char head[2] = {};
    in.read(reinterpret_cast<char*>(head), 2);
    if (in.gcount() != 2) return std::nullopt;
    if (head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    // Walk the markers up to the frame header (any SOF but the DHT, JPG and DAC markers).
    while (in) {
        int byte = in.get();
        if (byte != 0xFF) return std::nullopt;
        int marker = in.get();
        while (marker == 0xFF) marker = in.get();
        if (marker < 0) return std::nullopt;
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        unsigned char len[2];
        in.read(reinterpret_cast<char*>(len), 2);
        if (in.gcount() != 2) return std::nullopt;
        const std::uint32_t length = big_endian(len, 2);
        if (length < 2) return std::nullopt;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            unsigned char sof[5];
            in.read(reinterpret_cast<char*>(sof), 5);
            if (in.gcount() != 5) return std::nullopt;
            const std::uint32_t h = big_endian(sof + 1, 2), w = big_endian(sof + 3, 2);
            if (w == 0 || h == 0) return std::nullopt;
            return std::pair<std::int64_t, std::int64_t>{w, h};
        }
        in.seekg(static_cast<std::streamoff>(length) - 2, std::ios::cur);
    }
    return std::nullopt;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<NormBox> _coerce_norm_bbox(const Json& bbox) {
    auto box = four_numbers(bbox);
    if (!box) return std::nullopt;
    for (double& c : *box) c = clamp_unit(c);
    const auto& [x1, y1, x2, y2] = *box;
    if (x2 <= x1 || y2 <= y1) return std::nullopt;
    return box;
}

std::pair<std::int64_t, std::int64_t> _probe_plate_dimensions(const fs::path& plate_src_dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(plate_src_dir)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        const std::string ext = lower(p.extension().string());
        if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") continue;
        // The header alone holds the size: a 4K plate frame is not decoded for it.
        if (auto size = header_size(p)) return *size;
        throw ValueError("cannot read the size of the plate frame " + p.string());
    }
    throw fs::filesystem_error("no LDR frames in " + plate_src_dir.string(),
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

std::vector<NormBox> _rect_list(const Json& value) {
    std::vector<NormBox> out;
    if (!values::truthy(value)) return out;
    if (!value.is_array()) throw TypeError("a rectangle list must be a list, not " + values::repr(value));
    for (const Json& entry : value)
        if (auto box = four_numbers(entry)) out.push_back(*box);
    return out;
}

cleanup_crop::CropPlan _void_crop_plan(const Json& constraint_bbox, const CropPlanArgs& args) {
    std::vector<NormBox> boxes;
    if (auto box = _coerce_norm_bbox(constraint_bbox); box && !cleanup_crop::is_full_frame(*box)) boxes.push_back(*box);
    if (args.extra_bboxes_norm)
        for (const Json& entry : *args.extra_bboxes_norm)
            if (auto box = _coerce_norm_bbox(entry)) boxes.push_back(*box);
    if (boxes.empty()) return cleanup_crop::plan(std::nullopt, args.area, args.plate_wh);
    NormBox joined = boxes.front();
    for (const NormBox& b : boxes) {
        joined[0] = std::min(joined[0], b[0]);
        joined[1] = std::min(joined[1], b[1]);
        joined[2] = std::max(joined[2], b[2]);
        joined[3] = std::max(joined[3], b[3]);
    }
    const cleanup_crop::PixelBox px = cleanup_crop::norm_to_px(joined, args.plate_wh);
    if (px[2] <= 0 || px[3] <= 0) return cleanup_crop::plan(std::nullopt, args.area, args.plate_wh);
    return cleanup_crop::plan(px, args.area, args.plate_wh);
}

std::int64_t _padded_length(std::int64_t n_real) {
    auto floor_div = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    std::int64_t length = 4 * floor_div(n_real - 1 + 3, 4) + 1;
    if (length < n_real) length += 4;
    if (floor_div(length, 4) % 2 == 0) length += 4;
    return length;
}

std::int64_t _fit_temporal_window(std::int64_t n_real, std::int64_t ceiling) {
    if (n_real <= 0) return ceiling;
    return std::min(ceiling, _padded_length(n_real));
}

bool _is_whole_result(const fs::path& frames_dir, const Json& count) {
    try {
        const std::int64_t expected = values::to_int(count);
        return static_cast<std::int64_t>(void_mask_utils::result_frames(frames_dir).size()) == expected;
    } catch (const std::exception&) {
        return false;
    }
}

std::pair<std::vector<fs::path>, std::vector<std::int64_t>> _selected_void_mask_frames(
    const fs::path& masks_dir, const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range,
    std::int64_t start_frame) {
    std::vector<fs::path> files = void_mask_utils::_list_sorted_mask_frames(masks_dir, frame_range, start_frame);
    const std::int64_t base = frame_range ? frame_range->first : 0;
    std::vector<std::int64_t> indices;
    indices.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto number = void_mask_utils::_mask_frame_index(files[i]))
            indices.push_back(frame_naming::to_array_index(*number, start_frame));
        else
            indices.push_back(base + static_cast<std::int64_t>(i));
    }
    return {std::move(files), std::move(indices)};
}

}  // namespace tsy::holefill
