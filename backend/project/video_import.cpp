#include "backend/project/video_import.h"

#include <system_error>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/tsy_text.h"
#include "backend/project/clip_meta.h"
#include "backend/project/file_copy.h"
#include "backend/project/naming.h"
#include "backend/project/project_file.h"
#include "backend/project/project_log.h"
#include "backend/shotdirs/tree.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace detail {

const std::set<std::string> VIDEO_EXTS = {".mp4", ".m4v", ".mov", ".avi", ".gif", ".mkv", ".webm", ".mxf"};

const std::set<std::string>& IMAGE_EXTS() { return dir_scan::FRAME_EXTS; }

std::string _exts_to_glob(const std::set<std::string>& exts) {
    std::string out;
    for (const auto& ext : exts) {  // std::set orders by character code
        if (!out.empty()) out += " ";
        out += "*" + ext;
    }
    return out;
}

}  // namespace detail

namespace {

constexpr std::string_view FILTER_NOTE = "A choice of the file window's type list; {patterns} are file patterns, kept as they are.";

std::string label(std::string_view text, const std::string& patterns) {
    return tsy_text::tr(text, FILTER_NOTE, Json{{"patterns", patterns}});
}

}  // namespace

const std::string& VIDEO_FILE_FILTER() {
    static const std::string filter = label("Video Files ({patterns})", "*.mp4 *.mov *.avi *.mkv *.mxf *.webm *.m4v *.gif") +
                                      ";;" + label("All Files ({patterns})", "*");
    return filter;
}

const std::string& MEDIA_FILE_FILTER() {
    static const std::string filter = [] {
        std::set<std::string> all = detail::VIDEO_EXTS;
        all.insert(detail::IMAGE_EXTS().begin(), detail::IMAGE_EXTS().end());
        return label("All Media ({patterns})", detail::_exts_to_glob(all)) + ";;" +
               label("Video Files ({patterns})", detail::_exts_to_glob(detail::VIDEO_EXTS)) + ";;" +
               label("Image Sequences ({patterns})", detail::_exts_to_glob(detail::IMAGE_EXTS())) + ";;" +
               label("All Files ({patterns})", "*");
    }();
    return filter;
}

bool is_video_file(std::string_view filename) {
    return detail::VIDEO_EXTS.count(dir_scan::lower_extension_of(filename)) > 0;
}

bool is_image_file(std::string_view filename) {
    return dir_scan::is_frame_name(filename);
}

fs::path create_project(const fs::path& source_video_path, const CreateProjectOptions& options) {
    const fs::path project_dir =
        detail::_start_project(options.dest_root, options.display_name, source_video_path.filename().string());
    add_video_clip(project_dir, source_video_path, {.copy_source = options.copy_source});
    return project_dir;
}

fs::path add_video_clip(const fs::path& project_dir, const fs::path& video_path, const AddVideoClipOptions& options) {
    detail::_refuse_unless_free(project_dir);
    const std::string filename = video_path.filename().string();
    // A copy is named after the movie's last component; one that is no file name
    // ("clips/..", "clips/") would name the source folder or its parent.
    if (options.copy_source && (filename.empty() || filename == "." || filename == ".."))
        throw ValueError("not a movie file name: " + video_path.string());
    const fs::path source_dir = project_dir / std::string(shotdirs::SOURCE);
    fs::create_directories(source_dir);
    if (options.copy_source) {
        const fs::path target = source_dir / filename;
        // A copy counts as done only when it is complete: a file of another size (a copy
        // cut short by an earlier crash, another movie of the same name) is replaced.
        std::error_code te, se;
        bool done = false;
        if (fs::is_regular_file(target, te) && fs::is_regular_file(video_path, se)) {
            const auto have = fs::file_size(target, te);
            const auto want = fs::file_size(video_path, se);
            done = !te && !se && have == want;
        }
        if (!done) {
            detail::copy_with_times(video_path, target);
            detail::log().info("%s", "Copied source video: " + video_path.string() + " -> " + target.string());
        }
    } else {
        detail::log().info("%s", "Referencing source video in place: " + video_path.string());
    }
    Json source = Json::object();
    source["original_path"] = detail::abs_norm(video_path).string();
    source["filename"] = filename;
    source["copied"] = options.copy_source;
    Json block = Json::object();
    block["name"] = sanitize_stem(filename);
    block["source"] = source;
    write_clip_json(project_dir, block);
    return project_dir;
}

}  // namespace tsy::project
