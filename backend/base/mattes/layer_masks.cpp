#include "backend/base/mattes/layer_masks.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "backend/base/clip/names.h"

namespace tsy::layer_masks {
namespace {

// The engine id under which the segmenter stamps its layer folders.
constexpr std::string_view kSamEngine = "sam";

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
    if (name.empty() || name.front() == '.') return false;
    return ends_with_ci(name, ".png") && names::parse_trailing(name).has_value();
}

}  // namespace

NormBox union_norm_bbox(const std::optional<NormBox>& so_far, const NormBox& box) {
    if (!so_far) return box;
    const NormBox& a = *so_far;
    return NormBox{std::min(a[0], box[0]), std::min(a[1], box[1]), std::max(a[2], box[2]),
                   std::max(a[3], box[3])};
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
    if (!layer_artifacts::artifact_identity_matches(folder, layer, kSamEngine)) return false;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        if (is_mask_frame_name(entry.path().filename().string())) {
            std::error_code file_ec;
            if (entry.is_regular_file(file_ec)) return true;
        }
    }
    return false;
}

std::optional<std::size_t> first_gap(const std::vector<std::int64_t>& numbers) {
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1) return i;
    return std::nullopt;
}

}  // namespace tsy::layer_masks
