#include "backend/holefill/geometry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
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
    // Listed and opened through the folder as the job holds it (through its pin when one
    // covers it): a folder swapped for a link meanwhile is never read in its place.
    const held_folder::HeldFolder folder = held_folder::HeldFolder::open(plate_src_dir);
    std::optional<std::vector<std::string>> names = held_folder::names_at(folder.fd());
    if (!names) throw fs::filesystem_error("cannot list", plate_src_dir, std::error_code(errno, std::generic_category()));
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        const std::string ext = lower(fs::path(name).extension().string());
        if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") continue;
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
        // One open, judged on what it opened: a link at the name is refused, never followed,
        // and a FIFO or a device (or one put there since the look above) is refused at once
        // instead of holding the open. The header is measured from that same descriptor by
        // the one reader of still headers; a 4K plate frame is not decoded for its size.
        const fs::path shown = plate_src_dir / name;
        std::optional<still_header::Declared> declared;
        try {
            const still_header::Still frame(folder.fd(), name, shown);
            declared = still_header::measure(frame);
        } catch (const jpeg_proxy::FrameReadError& e) {
            throw ValueError("cannot read the size of the plate frame " + shown.string() + ": " + e.what());
        }
        if (declared && declared->width > 0 && declared->height > 0 &&
            (declared->format == "PNG" || declared->format == "JPEG"))
            return {declared->width, declared->height};
        throw ValueError("cannot read the size of the plate frame " + shown.string());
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
