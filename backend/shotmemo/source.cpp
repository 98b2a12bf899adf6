// Where the clip came from: the clip metadata's "source" block and the video metadata
// record that a movie extraction leaves beside the clip.
#include <filesystem>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/project/clip_meta.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"

namespace fs = std::filesystem;

namespace tsy::shotmemo {
namespace {

// The clip metadata's "source" object; empty when there is no metadata or no such object.
Json source_block(const std::string& root) {
    auto meta = project::read_clip_json(root);
    if (!meta || meta->empty()) return Json::object();
    auto it = meta->find("source");
    if (it == meta->end() || !it->is_object()) return Json::object();
    return *it;
}

}  // namespace

// Any type other than the two known ones falls through to the filename: a block with type "other"
// and filename "a.mov" resolves to "video", and without a filename to "unknown".
std::string ClipEntry::_resolve_source_type() const {
    const Json source = source_block(root_path);
    const std::string type = json_fields::string_or_empty(source, "type");
    if (type == "video" || type == "sequence") return type;
    if (!json_fields::string_or_empty(source, "filename").empty()) return "video";
    return "unknown";
}

// An empty result has two meanings: there is no sequence to link, which leaves the clip untouched,
// or the recorded folder is gone, which also puts the clip in ERROR.
std::optional<std::string> ClipEntry::_resolve_external_sequence() {
    const Json source = source_block(root_path);
    if (json_fields::string_or_empty(source, "type") != "sequence") return std::nullopt;
    const std::string path = json_fields::string_or_empty(source, "original_path");
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path;
    // Assigned directly rather than through transition_to, so the transition table is not
    // consulted and the move cannot be refused, not even from COMPLETE.
    state = Shotmemo::ERROR;
    error_message = "Source folder missing: " + path;
    source_type = "sequence";
    logging::get_logger("backend.shotmemo")
        .warning("%s", "Clip '" + name + "': external sequence folder no longer exists: " + path);
    return std::nullopt;
}

// A path that is recorded but is no regular file now gives nothing and leaves the state alone;
// _movie_missing is what turns that into an error.
std::optional<std::string> ClipEntry::_resolve_original_path() const {
    const std::string path = json_fields::string_or_empty(source_block(root_path), "original_path");
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

// Reports a loss only when a path was recorded, nothing stands there and the clip's own source
// folder holds no movie either. Like _resolve_external_sequence, it writes the error fields
// itself.
bool ClipEntry::_movie_missing() {
    if (_resolve_source_type() != "video") return false;
    const std::string path = json_fields::string_or_empty(source_block(root_path), "original_path");
    if (path.empty() || _resolve_original_path()) return false;
    const fs::path source_dir = fs::path(root_path) / std::string(shotdirs::SOURCE);
    std::error_code ec;
    // A missing or unreadable source folder sets ec instead of throwing; the loop is then skipped
    // and the movie counts as missing.
    fs::directory_iterator it(source_dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (project::is_video_file(it->path().filename().string()) && fs::is_regular_file(it->path(), ec)) return false;
    state = Shotmemo::ERROR;
    error_message = "Source movie missing: " + path;
    source_type = "video";
    logging::get_logger("backend.shotmemo")
        .warning("%s", "Clip '" + name + "': the movie it was imported from is no longer there: " + path);
    return true;
}

bool ClipEntry::has_video_metadata() const {
    std::error_code ec;
    return fs::is_regular_file(fs::path(root_path) / std::string(shotdirs::VIDEO_METADATA_FILE), ec);
}

// No record, no probe object or no transfer value all give an empty string, which
// should_default_input_linear takes as not linear.
std::string ClipEntry::_video_source_transfer() const {
    const auto payload = ffmpeg_tools::read_video_metadata(root_path);
    if (!payload || !payload->is_object()) return {};
    auto probe = payload->find("source_probe");
    if (probe == payload->end() || !probe->is_object()) return {};
    auto transfer = probe->find("color_transfer");
    if (transfer == probe->end() || !values::truthy(*transfer)) return {};
    return values::strip_lower(values::str(*transfer));
}

// EXR frames without a video metadata record are taken as linear. With a record the probed
// transfer decides, so a transfer of "bt709" gives false even though the frames are EXR.
bool ClipEntry::should_default_input_linear() const {
    if (!input_asset || !input_asset->is_exr_sequence()) return false;
    if (!has_video_metadata()) return true;
    return _video_source_transfer() == "linear";
}

}  // namespace tsy::shotmemo
