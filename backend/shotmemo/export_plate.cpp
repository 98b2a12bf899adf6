// What the clip was made from: the plate an export takes, the movie behind the clip, and
// whether a movie's extraction into the master was cut off.
#include <filesystem>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/core/logging.h"
#include "backend/project/clip_meta.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

using fs_util::is_dir;

// Hidden entries count here, unlike in has_image_file.
bool has_any_entry(const fs::path& folder) { return fs::directory_iterator(folder) != fs::directory_iterator(); }

// A copied-source folder is the plate only when it holds a visible image file: a stray
// hidden file (".DS_Store", "._shot.0001.exr") or an unrelated entry must not hide the
// master behind a plate without frames.
bool has_image_file(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string entry_name = entry.path().filename().string();
        if (entry_name.starts_with(".") || !project::is_image_file(entry_name)) continue;
        std::error_code ec;
        // The error_code overload turns an entry whose type cannot be read into a plain "no"
        // instead of an exception. It follows links, so a link to a regular image file counts.
        if (entry.is_regular_file(ec)) return true;
    }
    return false;
}

// A missing clip JSON becomes an empty object, so callers can look up keys without testing for
// absence first.
Json clip_meta(const std::string& root) {
    auto meta = project::read_clip_json(root);
    return meta ? *meta : Json::object();
}

}  // namespace

// Tries the copied originals inside the clip, then the original sequence at its recorded path,
// then the master, and finally whatever frames_dir offers. The result is empty only when that last
// step finds nothing either.
std::optional<std::string> ClipEntry::export_plate_dir() const {
    const fs::path original = fs::path(root_path) / shotdirs::original_subdir();
    if (is_dir(original) && has_image_file(original)) return original.string();

    const Json meta = clip_meta(root_path);
    Json source = Json::object();
    if (auto it = meta.find("source"); it != meta.end() && it->is_object()) source = *it;
    // A missing type yields a null value, which is not equal to "sequence", so such a clip goes
    // straight on to the master.
    if (source.value("type", Json()) == "sequence") {
        const Json path_value = source.value("original_path", Json());
        // A null or non-string path is turned into an empty string and skipped like a missing one.
        const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
        if (!path.empty()) {
            if (is_dir(path)) return path;
            logging::get_logger("backend.shotmemo")
                .info("Export plate: original sequence unreachable (%s) for %s, falling back to the PNG master", path,
                      name);
        }
    }

    const fs::path master = fs::path(root_path) / shotdirs::frames_subdir();
    if (is_dir(master) && has_any_entry(master)) return master.string();
    // Reached when the master is missing or empty. frames_dir may still name an external sequence
    // or the folder chosen for the models; for a movie input it returns nothing.
    return frames_dir({.kind = "master"});
}

std::optional<std::string> ClipEntry::_clip_movie() const {
    const fs::path source_dir = fs::path(root_path) / std::string(shotdirs::SOURCE);
    std::error_code ec;
    // A missing source folder sets ec instead of throwing, the loop is skipped, and the recorded
    // original path decides.
    fs::directory_iterator it(source_dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string entry_name = it->path().filename().string();
        if (project::is_video_file(entry_name)) return (source_dir / entry_name).string();
    }
    return _resolve_original_path();
}

bool ClipEntry::_video_import_unfinished(const std::string& master) const {
    if (_resolve_source_type() != "video") return false;
    // The done marker overrules both signs of interruption below, so a finished master is not
    // extracted again because of a leftover key in the clip JSON.
    if (frame_io::has_done_marker(master)) return false;
    const Json meta = clip_meta(root_path);
    return jpeg_proxy::video_master_interrupted(master) || meta.contains(std::string(import_recipe::CLIP_JSON_KEY));
}

// An empty result has two meanings: the import is not unfinished, or it is but no movie was found.
// find_assets therefore asks _video_import_unfinished again to tell them apart.
std::optional<std::string> ClipEntry::_unfinished_video_import(const std::string& master) const {
    return _video_import_unfinished(master) ? _clip_movie() : std::nullopt;
}

}  // namespace tsy::shotmemo
