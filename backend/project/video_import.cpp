#include "backend/project/video_import.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/tsy_text.h"
#include "backend/project/clip_meta.h"
#include "backend/project/file_copy.h"
#include "backend/project/naming.h"
#include "backend/project/project_file.h"
#include "backend/project/project_log.h"
#include "backend/project/sequence_import.h"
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

namespace {

void copy_movie(const fs::path& video_path, const fs::path& target, bool copy_source);

// A movie is taken only when FFmpeg reads it as one: a mistyped path, a text file or a
// file that merely carries a movie extension would give a clip that no road can run on.
// Answers its frame count as the container gives it.
std::int64_t check_movie(const fs::path& video_path) {
    std::error_code ec;
    if (!fs::exists(video_path, ec)) throw ValueError("no such movie file: " + video_path.string());
    if (!fs::is_regular_file(video_path, ec)) throw ValueError("not a movie file: " + video_path.string());
    std::int64_t frames = 0;
    try {
        frames = ffmpeg_tools::probe_and_count(video_path).packets;
    } catch (const std::exception& e) {
        throw ValueError("not a movie FFmpeg can read: " + video_path.string() + " (" + e.what() + ")");
    }
    if (frames < 1) throw ValueError("no video frames in " + video_path.string());
    return frames;
}

// The movie the clip block says the clip was imported from.
std::optional<std::string> imported_from(const fs::path& project_dir) {
    auto block = read_clip_json(project_dir);
    if (!block) return std::nullopt;
    auto source = block->find("source");
    if (source == block->end() || !source->is_object()) return std::nullopt;
    auto original = source->find("original_path");
    if (original == source->end() || !original->is_string()) return std::nullopt;
    return original->get<std::string>();
}

// The movie a clip's frames are extracted from: its copy in the source folder, else the
// movie it was imported from.
std::optional<fs::path> clip_movie(const fs::path& project_dir) {
    const fs::path source_dir = project_dir / std::string(shotdirs::SOURCE);
    std::error_code ec;
    fs::directory_iterator it(source_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_video_file(name) && !name.starts_with(".")) return source_dir / name;
    }
    const auto original = imported_from(project_dir);
    if (!original) return std::nullopt;
    const fs::path path = *original;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

}  // namespace

fs::path create_project(const fs::path& source_video_path, const CreateProjectOptions& options) {
    check_movie(source_video_path);
    const fs::path project_dir =
        detail::_start_project(options.dest_root, options.display_name, source_video_path.filename().string());
    try {
        add_video_clip(project_dir, source_video_path,
                       {.copy_source = options.copy_source, .start_frame = options.start_frame});
    } catch (...) {
        detail::_discard_new_project(project_dir);
        throw;
    }
    return project_dir;
}

fs::path add_video_clip(const fs::path& project_dir, const fs::path& video_path, const AddVideoClipOptions& options) {
    detail::_refuse_unless_free(project_dir);
    const std::string filename = video_path.filename().string();
    // A copy is named after the movie's last component; one that is no file name
    // ("clips/..", "clips/") would name the source folder or its parent.
    if (options.copy_source && (filename.empty() || filename == "." || filename == ".."))
        throw ValueError("not a movie file name: " + video_path.string());
    const std::int64_t frames = check_movie(video_path);
    if (options.start_frame && !frame_naming::frame_numbers_fit(*options.start_frame, frames))
        throw ValueError(fmt::format("start_frame {} of {}: the {} frames must be numbered within {} to {}",
                                     *options.start_frame, video_path.string(), frames,
                                     frame_naming::MIN_FRAME_NUMBER, frame_naming::MAX_FRAME_NUMBER));

    Json source = Json::object();
    source["original_path"] = detail::abs_norm(video_path).string();
    source["filename"] = filename;
    source["copied"] = options.copy_source;
    Json block = Json::object();
    block["name"] = sanitize_stem(filename);
    block["source"] = source;
    if (options.start_frame) block["start_frame"] = *options.start_frame;
    // The guard and the clip block are one locked edit: of two imports into one free
    // project, one records its clip and the other is refused before it copies anything.
    detail::ImportLock running(project_dir, /*wait=*/false);
    for (const std::string& rel : {std::string(shotdirs::SOURCE), shotdirs::frames_subdir(), shotdirs::proxy_subdir()})
        clip_guard::checked(project_dir, rel, "import");
    detail::_claim_unless_taken(project_dir, std::nullopt,
                                [&](Json& doc) { doc[std::string(CLIP_KEY)] = block; });
    const fs::path source_dir = project_dir / std::string(shotdirs::SOURCE);
    const bool had_source = fs_util::is_dir(source_dir);
    try {
        clip_guard::make_folder(project_dir, source_dir, "import");
        copy_movie(video_path, source_dir / filename, options.copy_source);
    } catch (...) {
        forget_video_clip(project_dir, {.remove_copy = false});
        if (!had_source && clip_guard::stays_inside(project_dir, source_dir)) held_folder::remove_tree(source_dir);
        throw;
    }
    return project_dir;
}

void forget_video_clip(const fs::path& project_dir, const ForgetVideoClipOptions& options) noexcept {
    try {
        if (options.remove_copy) {
            if (auto block = read_clip_json(project_dir)) {
                auto source = block->find("source");
                if (source != block->end() && source->is_object() && source_copied(project_dir, *source)) {
                    const std::string name = values::str(source->value("filename", Json("")));
                    if (detail::is_bare_file_name(name) &&
                        clip_guard::stays_inside(project_dir, std::string(shotdirs::SOURCE))) {
                        held_folder::remove_file_at(project_dir / std::string(shotdirs::SOURCE) / name);
                    }
                }
            }
        }
        for (const fs::path& dir : {project_dir / shotdirs::frames_subdir(), project_dir / shotdirs::proxy_subdir()}) {
            // A frame folder reached through a link is someone else's: only the link's own
            // folder would be emptied, so it is left with a warning.
            if (!clip_guard::stays_inside(project_dir, dir)) {
                detail::log().warning("%s", "not clearing " + dir.string() + ": it leads out of the clip root");
                continue;
            }
            held_folder::remove_tree(dir);
        }
        // The clip's own folders, when nothing else is left in them (one that holds anything,
        // or a link at the name, is left).
        for (const fs::path& dir : {(project_dir / shotdirs::frames_subdir()).parent_path(),
                                    project_dir / std::string(shotdirs::SOURCE)})
            held_folder::remove_empty_folder(dir);
        held_folder::remove_file_at(project_dir / std::string(ffmpeg_tools::VIDEO_METADATA_FILE));
        detail::_edit_project_json(project_dir, [](Json& doc) { doc.erase(std::string(CLIP_KEY)); });
    } catch (const std::exception& e) {
        try {
            detail::log().warning("the clip of %s was not fully removed: %s", project_dir.string(),
                                  std::string(e.what()));
        } catch (...) {
        }
    }
}

std::int64_t extract_video_clip_frames(const fs::path& project_dir, const ExtractFramesOptions& options) {
    // One extraction at a time; a second one waits and then finds the frames made.
    detail::ImportLock running(project_dir, /*wait=*/true);
    // Frames reached through a link are another folder's, done or not: the extraction
    // neither takes them for the clip's nor clears and refills them.
    const fs::path master_dir = clip_guard::checked(project_dir, shotdirs::frames_subdir(), "frame extraction");
    const fs::path proxy_dir = clip_guard::checked(project_dir, shotdirs::proxy_subdir(), "frame extraction");
    if (frame_io::has_done_marker(master_dir)) return dir_scan::count_frames(master_dir, dir_scan::FRAME_EXTS);
    const std::optional<fs::path> movie = clip_movie(project_dir);
    if (!movie) throw ValueError("the movie of the clip in " + project_dir.string() + " is gone");
    const detail::TwoPhaseProgress progress(options.on_progress, 2);
    std::int64_t count = 0;
    std::vector<std::string> warnings;
    try {
        count = jpeg_proxy::extract_video_master(
            {.clip_root = project_dir,
             .movie = *movie,
             .master_dir = master_dir,
             .proxy_dir = proxy_dir,
             .frame_number_start = load_start_frame(project_dir),
             .on_progress = progress.phase(0),
             .cancel_event = options.cancel_event,
             .on_warning = [&warnings](const std::string& warning) { warnings.push_back(warning); }});
    } catch (const jpeg_proxy::VideoDecodeError& e) {
        // The user knows the movie they imported, not the project's copy of it, as long as
        // the copy is still that movie: a copy changed since (another file put in its place)
        // is the one to name.
        const auto original = imported_from(project_dir);
        if (!original || *original == movie->string()) throw;
        std::error_code copy_ec, original_ec;
        const auto copy_size = fs::file_size(*movie, copy_ec);
        const auto original_size = fs::file_size(*original, original_ec);
        if (copy_ec || original_ec || copy_size != original_size) throw;
        std::string text = e.what();
        for (auto at = text.find(movie->string()); at != std::string::npos;
             at = text.find(movie->string(), at + original->size()))
            text.replace(at, movie->string().size(), *original);
        throw jpeg_proxy::VideoDecodeError(text);
    }
    // Kept with the clip, as an import's warnings are, so that the clip's record says them.
    if (!warnings.empty()) {
        try {
            detail::_edit_project_json(project_dir, [&](Json& doc) {
                auto clip = doc.find(std::string(CLIP_KEY));
                if (clip == doc.end() || !clip->is_object()) return;
                Json& list = (*clip)["import_warnings"];
                if (!list.is_array()) list = Json::array();
                for (const auto& warning : warnings)
                    if (std::find(list.begin(), list.end(), Json(warning)) == list.end()) list.push_back(warning);
            });
        } catch (const std::exception& e) {
            detail::log().warning("the import warnings of %s were not recorded: %s", project_dir.string(),
                                  std::string(e.what()));
        }
    }
    if (count == 0) return 0;
    // The extraction made the mirror beside FFmpeg; this only checks it is current and
    // takes away mirror frames without a master frame.
    jpeg_proxy::ensure_jpeg_proxy({.clip_root = project_dir,
                                   .source = master_dir,
                                   .proxy_dir = proxy_dir,
                                   .on_progress = progress.phase(1),
                                   .cancel_event = options.cancel_event});
    return count;
}

namespace {

void copy_movie(const fs::path& video_path, const fs::path& target, bool copy_source) {
    if (copy_source) {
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
}

}  // namespace

}  // namespace tsy::project
