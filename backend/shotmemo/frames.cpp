// The working sequences of the chosen input: the PNG master the models read (tested against
// the model-frame contract on every call) and the JPEG mirror the viewer shows.
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/clip_inputs.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/core/logging.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.shotmemo");
    return logger;
}

using fs_util::is_dir;

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string first_three(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

// The own plate as a working folder: a sequence whose folder exists.
bool plate_is_sequence_folder(const std::optional<ClipAsset>& asset) {
    return asset && asset->asset_type == ASSET_SEQUENCE && is_dir(asset->path);
}

// A folder of frames in the clip's own tree is read only when none of its frames is a link
// out of it (a received project may carry one); a plate kept outside the tree is the
// user's own folder and read as it stands.
void check_own_frames(const std::string& clip_root, const fs::path& folder, const std::string& clip) {
    const fs::path at = fs_util::abs_normal(folder);
    // Compares whole path components: against "/p/clip", "/p/clip/frames" gives "frames" and is
    // below, while "/p/other" gives "../other" and is not. The root itself gives "." and counts as
    // below. An empty result means no relative path exists.
    const auto below = [&at](const fs::path& root) {
        const fs::path rel = at.lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    };
    std::error_code ec;
    const fs::path real_root = fs::canonical(clip_root, ec);
    // The folder may be spelled through the clip root as given or through its resolved path, so it
    // is left unchecked only when it lies under neither. If the root cannot be resolved, the given
    // spelling alone decides.
    if (!below(fs_util::abs_normal(clip_root)) && (ec || !below(real_root))) return;
    clip_guard::checked_frames(clip_root, folder, "the frames of '" + clip + "'");
}

}  // namespace

// Any kind other than "master" asks for the viewer's proxy. An input that is not an existing
// sequence folder gives an empty result, even when a model input is chosen.
std::optional<std::string> ClipEntry::frames_dir(const FramesDirOptions& options) const {
    if (!plate_is_sequence_folder(input_asset)) return std::nullopt;
    const bool master = options.kind == "master";
    if (model_input) {
        const fs::path folder = master ? clip_inputs::frames_dir(root_path, *model_input)
                                       : clip_inputs::proxy_dir(root_path, *model_input);
        // A chosen input's folder is only looked up; unlike the plate's mirror below, its proxy is
        // not built here.
        if (!is_dir(folder)) return std::nullopt;
        check_own_frames(root_path, folder, name);
        return folder.string();
    }
    // The viewer's mirror is made from the master, so the master is checked either way.
    check_own_frames(root_path, input_asset->path, name);
    if (master) return input_asset->path;

    const fs::path proxy = fs::path(root_path) / shotdirs::proxy_subdir();
    // A failed build is logged and becomes an empty result, so the caller gets no viewer frames
    // but no exception either. The frame check above stands outside this block, and its exceptions
    // do reach the caller.
    try {
        const bool ok = jpeg_proxy::ensure_jpeg_proxy({.clip_root = root_path,
                                                       .source = input_asset->path,
                                                       .proxy_dir = proxy,
                                                       .frame_number_start = start_frame,
                                                       .on_progress = options.on_progress});
        if (ok) return proxy.string();
        log().error("frames_dir: viewer proxy came back empty for %s; refusing to expose the model master %s to the viewer",
                    name, input_asset->path);
    } catch (const std::exception& e) {
        log().warning("frames_dir: viewer proxy build failed: %s", e.what());
    }
    return std::nullopt;
}

// Returns nothing when there is no folder to read, but throws when the folder exists and its
// frames break the contract. Callers need to handle both outcomes.
std::optional<std::string> ClipEntry::model_frames_dir() const {
    const auto folder = frames_dir({.kind = "master"});
    if (!folder || folder->empty() || !is_dir(*folder)) return std::nullopt;

    std::vector<std::string> pngs;
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(*folder)) {
        std::string entry_name = entry.path().filename().string();
        // Subfolders and files that are not images are ignored, so they do not break the contract.
        if (!entry.is_regular_file() || !project::is_image_file(entry_name)) continue;
        (lower(entry_name).ends_with(".png") ? pngs : others).push_back(std::move(entry_name));
    }
    // One foreign image is enough to fail: 100 PNG files and a single JPEG are refused, and the
    // message names the JPEG. A folder without any images fails as well, with "no PNG frames".
    if (pngs.empty() || !others.empty()) {
        const std::string detail = others.empty() ? "no PNG frames" : first_three(others);
        throw std::runtime_error("Clip '" + name + "' violates the model-frame contract: expected only PNG files in " +
                                 *folder + " (" + detail +
                                 "). Re-import the clip to build source/frames, or choose another input in the "
                                 "Artefacts tab.");
    }
    // A marker accepted for this folder and this number of PNG files spares opening every file.
    // Otherwise the bit depth of each one is read below.
    if (frame_io::png8_contract_marker_valid(*folder, static_cast<std::int64_t>(pngs.size()))) return folder;

    std::vector<std::string> bad;
    for (const auto& png : pngs) {
        if (frame_io::png_file_bit_depth(fs::path(*folder) / png) != 8) bad.push_back(png);
    }
    if (!bad.empty()) {
        throw std::runtime_error("Clip '" + name +
                                 "' violates the model-frame contract: source/frames must contain only 8-bit PNG "
                                 "files (" +
                                 first_three(bad) +
                                 "). Re-import the clip to rebuild the PNG8 source, or choose another input in the "
                                 "Artefacts tab.");
    }
    return folder;
}

// Without a chosen input this hands back the clip's own input unchanged, which may be a movie or
// empty. With one, an empty answer from frames_dir becomes an exception, so the models never
// silently fall back to the plate.
std::optional<ClipAsset> ClipEntry::model_asset() const {
    if (!model_input) {
        if (plate_is_sequence_folder(input_asset)) check_own_frames(root_path, input_asset->path, name);
        return input_asset;
    }
    const auto path = frames_dir({.kind = "master"});
    if (!path || path->empty()) {
        throw std::runtime_error("Clip '" + name + "': the input chosen for the models (" + *model_input +
                                 ") is missing on disk. Choose another input in the Artefacts tab.");
    }
    return ClipAsset(*path, ASSET_SEQUENCE);
}

// Asks only about the mirror of the clip's own plate and builds nothing; frames_dir does the
// building. A movie input or a missing plate folder has no mirror to wait for, hence false.
bool ClipEntry::proxy_build_pending() const {
    if (!plate_is_sequence_folder(input_asset)) return false;
    return !jpeg_proxy::proxy_ready(input_asset->path, fs::path(root_path) / shotdirs::proxy_subdir());
}

}  // namespace tsy::shotmemo
