/*
 * Finds the folder that holds a layer's masks, decides whether its frames count, and measures them
 * against a frame range. Two kinds of lookup exist: resolve_layer_mask_dir and mask_age_dir go by
 * the layer record and the folder's existence, while layer_offers_masks and owned_engine_result
 * also demand a matching identity stamp. Coverage is a two-step path: inspect_mask_coverage sorts
 * the range into present and missing indices, and incomplete_mask_coverage_message turns the
 * missing ones into text. The box helpers stand apart and work on plain numbers.
 */
#include "backend/base/mattes/layer_masks.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/mattes/void_mask_utils.h"

#include <set>

#include <fmt/format.h>

namespace tsy::layer_masks {
namespace {

// The engine id under which the segmenter stamps its layer folders.
constexpr std::string_view kSamEngine = "sam";

// Only the name is lowered, so the suffix must be given in lower case. The cast to unsigned char
// is required because tolower is undefined for negative values, which bytes above 127 can be.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = static_cast<char>(std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])));
        if (a != suffix[i]) return false;
    }
    return true;
}

// A mask frame: a ".png" whose name carries a trailing frame number ("layer_1.1001.png").
bool is_mask_frame_name(const std::string& name) {
    // Hidden and staging names are turned away first, so they do not count as masks even when they
    // end in a number and ".png".
    if (name.empty() || dir_scan::is_hidden_or_staging(name)) return false;
    return ends_with_ci(name, ".png") && names::parse_trailing(name).has_value();
}

}  // namespace

// The optional lets a caller start a running union with no box. {0.1, 0.2, 0.4, 0.5} joined with
// {0.3, 0.1, 0.6, 0.4} gives {0.1, 0.1, 0.6, 0.5}: the smaller of each near edge, the larger of
// each far edge.
NormBox union_norm_bbox(const std::optional<NormBox>& so_far, const NormBox& box) {
    if (!so_far) return box;
    const NormBox& a = *so_far;
    return NormBox{std::min(a[0], box[0]), std::min(a[1], box[1]), std::max(a[2], box[2]),
                   std::max(a[3], box[3])};
}

NormBox union_norm_bbox(const NormBox& a, const NormBox& b) { return union_norm_bbox(std::optional<NormBox>(a), b); }

// {0.01, 0.50, 0.99, 0.60} becomes {0.0, 0.48, 1.0, 0.62}; a side at the frame's border gains less
// than the full pad.
NormBox pad_norm_bbox(const NormBox& box) {
    auto clamp01 = [](double v) { return std::min(1.0, std::max(0.0, v)); };
    return NormBox{clamp01(box[0] - NORM_BBOX_PAD), clamp01(box[1] - NORM_BBOX_PAD), clamp01(box[2] + NORM_BBOX_PAD),
                   clamp01(box[3] + NORM_BBOX_PAD)};
}

std::filesystem::path sam_layer_mask_dir(const std::filesystem::path& clip_root, std::int64_t layer_id) {
    return clip_root / "alpha" / "Hard" / names::name("layer", layer_id);
}

bool layer_offers_masks(const std::optional<std::filesystem::path>& clip_root,
                        const layer_artifacts::ArtifactOwner& layer, std::int64_t /*start_frame*/) {
    if (!clip_root || clip_root->empty()) return false;
    const std::filesystem::path folder = sam_layer_mask_dir(*clip_root, layer.object_id);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return false;
    // The stamp is checked before the listing, so frames in a folder stamped for another layer are
    // not even looked at.
    if (!layer_artifacts::artifact_identity_matches(folder, layer, kSamEngine)) return false;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        if (is_mask_frame_name(entry.path().filename().string())) {
            // Each entry has its own error code: one whose type cannot be read is passed over and
            // the search goes on. A directory named like a frame does not count.
            std::error_code file_ec;
            if (entry.is_regular_file(file_ec)) return true;
        }
    }
    return false;
}

// {5, 6, 9, 10} gives 2, the position of the 9. A repeated or falling number breaks the run as
// well, so {5, 5} gives 1.
std::optional<std::size_t> first_gap(const std::vector<std::int64_t>& numbers) {
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1) return i;
    return std::nullopt;
}

}  // namespace tsy::layer_masks

namespace tsy::layer_masks {

std::optional<std::filesystem::path> resolve_layer_mask_dir(const std::filesystem::path& clip_root,
                                                            const LayerMaskSource& layer, std::int64_t,
                                                            bool) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (layer.masks_dir_str && !layer.masks_dir_str->empty()) {
        fs::path own(*layer.masks_dir_str);
        if (own.is_relative()) own = clip_root / own;
        // A named folder that does not exist is not an error; the lookup falls through to the
        // tracked folder. No stamp is read for either.
        if (fs::is_directory(own, ec)) return own;
    }
    const fs::path tracked = sam_layer_mask_dir(clip_root, layer.object_id);
    if (fs::is_directory(tracked, ec)) return tracked;
    return std::nullopt;
}

std::optional<FrameRange> expected_clip_frame_range(std::int64_t clip_frame_count,
                                                    const std::optional<FrameRange>& in_out) {
    // The markers are returned as they are, without being checked against the frame count. Without
    // them, 100 frames give {0, 99}.
    if (in_out) return in_out;
    if (clip_frame_count > 0) return FrameRange{0, clip_frame_count - 1};
    return std::nullopt;
}

MaskCoverage inspect_mask_coverage(const std::filesystem::path& masks_dir, const FrameRange& range,
                                   std::int64_t start_frame) {
    MaskCoverage c{.masks_dir = masks_dir, .range = range};
    std::set<std::int64_t> have;
    // File numbers are turned into array indices before they are stored, since the range is in
    // array indices. The set folds several files for the same frame into one.
    for (const auto& file : void_mask_utils::_list_sorted_mask_frames(masks_dir, range, start_frame))
        if (auto n = void_mask_utils::_mask_frame_index(file)) have.insert(frame_naming::to_array_index(*n, start_frame));
    // Walking the range rather than the files puts each index in exactly one list, in ascending
    // order. With range {0, 3} and masks at 0 and 2, present is {0, 2} and missing is {1, 3}.
    for (std::int64_t i = range.first; i <= range.second; ++i) (have.count(i) ? c.present : c.missing).push_back(i);
    return c;
}

std::optional<std::string> incomplete_mask_coverage_message(const MaskCoverage& coverage, std::int64_t layer_id,
                                                            std::int64_t start_frame) {
    if (coverage.missing.empty()) return std::nullopt;
    // Both ends are inclusive, hence the added 1: the range {0, 3} counts 4 frames, and two
    // missing ones read as "2 of 4".
    const std::int64_t total = coverage.range.second - coverage.range.first + 1;
    return fmt::format(
        "Layer {} has no mask on {} of {} frame(s) (first missing: frame {}). Track the layer over the whole range, "
        "or turn on Fill missing masks.",
        layer_id, coverage.missing.size(), total, frame_naming::to_disk_number(coverage.missing.front(), start_frame));
}

std::filesystem::path mask_age_dir(const std::filesystem::path& clip_root, const LayerMaskSource& layer) {
    // The 0 and false are placeholders, as resolve_layer_mask_dir does not use these two
    // parameters.
    if (auto found = resolve_layer_mask_dir(clip_root, layer, 0, false)) return *found;
    return sam_layer_mask_dir(clip_root, layer.object_id);
}

std::optional<std::filesystem::path> owned_engine_result(const std::filesystem::path& clip_root,
                                                         const layer_artifacts::ArtifactOwner& layer,
                                                         std::string_view engine) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> engine_dirs;
    // A missing "alpha" folder sets ec and the loop body never runs. If the listing fails midway,
    // the folders gathered so far are still searched.
    for (fs::directory_iterator it(clip_root / "alpha", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) engine_dirs.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the choice repeatable when more than
    // one folder carries a matching stamp.
    std::sort(engine_dirs.begin(), engine_dirs.end());
    const std::string leaf = names::name("layer", layer.object_id);
    for (const fs::path& dir : engine_dirs) {
        const fs::path candidate = dir / leaf;
        std::error_code kind_ec;
        // The engine is judged by the stamp, not by the name of the folder above, so that folder
        // may be called something else.
        if (fs::is_directory(candidate, kind_ec) && layer_artifacts::artifact_identity_matches(candidate, layer, engine))
            return candidate;
    }
    return std::nullopt;
}

// Unlike layer_offers_masks this reads no stamp, so it says that frames are there, not whose they
// are.
bool dir_has_mask_pngs(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_mask_frame_name(it->path().filename().string())) continue;
        std::error_code file_ec;
        if (it->is_regular_file(file_ec)) return true;
    }
    return false;
}

}  // namespace tsy::layer_masks
