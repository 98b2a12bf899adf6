/*
 * Builds the folder and file paths below a clip root from the names in the header. Relative
 * sub-paths are joined as text by rel, and the longer ones are made from the shorter, so a folder
 * is spelled in one place. Input ids and merge staging tokens pass check_component before they are
 * joined, while engine ids are mapped to folders through the engine registry. clip_root_of_sam_dir
 * goes the other way and finds the root from a segmentation folder.
 */
#include "backend/shotdirs/tree.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/values.h"
#include "backend/shotdirs/engines.h"

namespace tsy::shotdirs {
namespace {

// The slash after the prefix is part of the test: ".tessaly_trash" begins with ".tessaly" but has
// '_' at index 8, so it is a neighbour of the service folder and not inside it. The size is
// compared before that index is read.
constexpr bool starts_with_service(std::string_view rel) {
    return rel.substr(0, SERVICE.size()) == SERVICE && rel.size() > SERVICE.size() &&
           rel[SERVICE.size()] == '/';
}
// Most of these names spell the service folder out as a literal, so a changed SERVICE stops the
// build here until they follow.
static_assert(starts_with_service(CACHE));
static_assert(starts_with_service(VIDEO_METADATA_FILE));
static_assert(starts_with_service(MASK_MANIFEST_FILE));
static_assert(starts_with_service(EXPORT_VERSIONS_FILE));
static_assert(starts_with_service(NUKE_EXPORTS_FILE));
static_assert(starts_with_service(TRASH));

// Joins with '/' as text, because std::filesystem would use the platform's own separator. Parts
// are not checked, and an empty one would leave a doubled or trailing slash. The views may point
// at temporaries of the calling expression, since the result is a copy.
std::string rel(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto part : parts) {
        if (!first) out += '/';
        out += part;
        first = false;
    }
    return out;
}

std::string layer_name(std::int64_t layer_id) { return names::name("layer", layer_id); }

// A name from outside that is about to become one folder of the tree must not leave
// that folder.
void check_component(std::string_view what, std::string_view value) {
    auto refuse = [&](std::string_view why) {
        throw ValueError(fmt::format("{} must be a single folder name, {}: {}", what, why,
                                     values::repr(value)));
    };
    // Has to stay first: the drive test below reads value[0], which needs at least one character.
    if (value.empty()) refuse("not empty");
    // Both kinds of slash are refused on every platform, so an id is valid or invalid everywhere
    // alike.
    if (value.find_first_of("/\\") != std::string_view::npos) refuse("without separators");
    if (value == "." || value == "..") refuse("not '.' or '..'");
    // System calls that take C strings end at the NUL, so such a name would reach a different
    // folder than the one checked.
    if (value.find('\0') != std::string_view::npos) refuse("without NUL characters");
    // On Windows "C:x" carries a drive, and joining it to a path can replace what stands on the
    // left. A letter is required before the colon, so "1:x" passes.
    const bool letter = (value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z');
    if (value.size() >= 2 && letter && value[1] == ':') refuse("not a drive form");
}

}  // namespace

std::filesystem::path in_service(const std::filesystem::path& root, std::string_view rel_path,
                                 InServiceOptions options) {
    // Runs before the join, so a failure to create the folder is thrown and no path is returned.
    // rel_path has to be relative: joining an absolute path would drop root.
    if (options.make) tsy_paths::service_dir(root);
    return root / std::filesystem::path(rel_path);
}

std::filesystem::path cache_dir(const std::filesystem::path& root) {
    return root / std::filesystem::path(CACHE);
}

std::filesystem::path trimap_flow_dir(const std::filesystem::path& root) {
    return cache_dir(root) / "trimap_dis";
}

std::filesystem::path smooth_flow_dir(const std::filesystem::path& root) {
    return cache_dir(root) / "smooth_dis";
}

std::string alpha_subdir(std::string_view engine) {
    const EngineRow* row = engine_row(engine);
    // The id itself is used in two cases: the registry has no row for it, or the row names no
    // folder.
    const std::string folder = row && row->folder ? *row->folder : std::string(engine);
    return rel({ALPHA, folder});
}

std::string alpha_layer_subdir(std::string_view engine, std::int64_t layer_id) {
    return rel({alpha_subdir(engine), layer_name(layer_id)});
}

std::string alpha_layer_subdir(std::string_view engine, const Json& layer_id) {
    return alpha_layer_subdir(engine, values::to_int(layer_id));
}

std::string sam_subdir() { return alpha_subdir("sam"); }
std::string sam_raw_subdir() { return rel({sam_subdir(), RAW}); }
std::string sam_preview_subdir() { return rel({sam_subdir(), PREVIEW}); }
std::string sam_thumbnails_subdir() { return rel({sam_subdir(), THUMBNAILS}); }
std::string hard_mask_cache_subdir() { return rel({ALPHA, "cache", "hard"}); }
std::string sam3_subsets_subdir() { return rel({ALPHA, ".sam3_subsets"}); }

std::string merge_staging_subdir(std::optional<std::string_view> token) {
    // An empty token means the staging folder itself, so it must be handled before
    // check_component, which refuses empty text.
    if (!token || token->empty()) return rel({ALPHA, MERGE_STAGING});
    check_component("merge staging token", *token);
    return rel({ALPHA, MERGE_STAGING, *token});
}

std::filesystem::path clip_root_of_sam_dir(const std::filesystem::path& sam_dir) {
    // The folder's own parts, without the root and without empty or trailing parts.
    std::vector<std::filesystem::path> parts;
    // A path such as "/p/alpha/Hard/" ends in an empty element, which would shift the count by one
    // if it were kept.
    for (const auto& part : sam_dir.relative_path()) {
        if (!part.empty()) parts.push_back(part);
    }
    const std::string sam = sam_subdir();
    // Derived from the folder's own spelling: "alpha/Hard" has one slash, hence two parts. Only
    // the number of parts matters below; their names are not compared.
    const std::size_t depth = 1 + static_cast<std::size_t>(std::count(sam.begin(), sam.end(), '/'));
    if (parts.size() < depth) {
        throw IndexError(fmt::format("{} has fewer than {} parts, so it is not a segmentation folder "
                                     "inside a clip root",
                                     values::repr(sam_dir.generic_string()), depth));
    }
    std::filesystem::path out = sam_dir.root_path();
    // Keeps all but the last `depth` parts: "x/y/alpha/Hard" has four, so parts 0 and 1 remain and
    // give "x/y". Writing i + depth avoids an unsigned subtraction.
    for (std::size_t i = 0; i + depth < parts.size(); ++i) out /= parts[i];
    if (out.empty()) out = ".";
    return out;
}

std::filesystem::path mematte_view_dir(const std::filesystem::path& alpha_layer_dir,
                                       std::string_view kind) {
    if (std::find(MEMATTE_KEPT_PICTURES.begin(), MEMATTE_KEPT_PICTURES.end(), kind) ==
        MEMATTE_KEPT_PICTURES.end()) {
        throw ValueError("unknown MEMatte picture " + values::repr(kind));
    }
    return alpha_layer_dir / std::filesystem::path(kind);
}

std::string review_subdir(std::optional<std::int64_t> layer_id) {
    // Tests whether an id was given, not its value, so layer 0 gets its own folder
    // "review/layer_0".
    if (!layer_id) return std::string(REVIEW);
    return rel({REVIEW, layer_name(*layer_id)});
}

std::string edge_extend_subdir(std::optional<std::int64_t> layer_id) {
    if (!layer_id) return std::string(EDGE_EXTEND);
    return rel({EDGE_EXTEND, layer_name(*layer_id)});
}

std::string inputs_subdir() { return std::string(SOURCE); }

std::string input_subdir(std::string_view input_id) {
    check_component("input id", input_id);
    return rel({SOURCE, input_id});
}

std::string input_frames_subdir(std::string_view input_id) {
    return rel({input_subdir(input_id), "frames"});
}

std::string input_proxy_subdir(std::string_view input_id) {
    return rel({input_subdir(input_id), "proxy"});
}

std::string frames_subdir() { return input_frames_subdir(ORIGINAL_INPUT); }
std::string proxy_subdir() { return input_proxy_subdir(ORIGINAL_INPUT); }
std::string original_subdir() { return rel({SOURCE, "original"}); }

}  // namespace tsy::shotdirs
