#pragma once
// A clip made from one movie file: the project file records where the movie is and
// whether the clip keeps its own copy in its "source" folder. No frame is extracted
// here. Also the store's file-type vocabulary: which names are movies and which stills.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tsy::project {

struct CreateProjectOptions {
    bool copy_source = false;
    std::optional<std::string> display_name;
    std::optional<std::filesystem::path> dest_root;  // none: projects_root()
    // The number of the movie's first frame; none: the clip's default.
    std::optional<std::int64_t> start_frame;
};

// A new project named after display_name (else after the movie's file name) holding the
// movie's clip. Returns the project folder. A movie that FFmpeg cannot read, or that
// holds no video frame, is refused (ValueError naming it) and no project is made; a
// create that fails later removes the folder it made.
std::filesystem::path create_project(const std::filesystem::path& source_video_path,
                                     const CreateProjectOptions& options = {});

struct AddVideoClipOptions {
    bool copy_source = false;
    // The number of the movie's first frame, recorded with the clip block; none: the
    // clip's default. ValueError before anything is written when frame names cannot
    // carry the movie's frames from it.
    std::optional<std::int64_t> start_frame;
};

// Gives a project that holds no clip (and no unfinished import) its clip from a movie.
// With copy_source the movie is copied into the clip's source folder (a copy of the
// same size already there is kept). Returns project_dir. The movie must exist and FFmpeg
// must read it as a video with at least one frame (ValueError naming it otherwise); the
// check for a free project and the clip block are one locked edit; a failed copy takes
// the clip block back.
std::filesystem::path add_video_clip(const std::filesystem::path& project_dir, const std::filesystem::path& video_path,
                                     const AddVideoClipOptions& options = {});

struct ForgetVideoClipOptions {
    bool remove_copy = true;
};

// Takes back a movie clip whose frames could not be made: its clip block, master and
// mirror frames, video metadata and (with remove_copy, when the block says the clip kept
// one) its copy of the movie; the clip's folders that are left empty go too. The project
// is free afterwards. Logs what fails; never throws.
void forget_video_clip(const std::filesystem::path& project_dir, const ForgetVideoClipOptions& options = {}) noexcept;

struct ExtractFramesOptions {
    // (current, total) over the extraction and the mirror build, as one bar.
    std::function<void(std::int64_t, std::int64_t)> on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
};

// Makes a movie clip's master frames (and their JPEG mirror) from its movie, as the
// application does once a movie is recorded; also takes up an extraction that was cut
// short. Nothing is done when the master carries its done marker. Returns the number of
// master frames (0 when cancelled). ValueError when the clip's movie is gone;
// jpeg_proxy::VideoDecodeError naming the movie the clip was imported from (not the
// project's copy of it) when FFmpeg cannot decode it;
// filesystem_error when the frames cannot be written.
std::int64_t extract_video_clip_frames(const std::filesystem::path& project_dir,
                                       const ExtractFramesOptions& options = {});

// By the name's last extension, lower-cased; the file need not exist.
bool is_video_file(std::string_view filename);
bool is_image_file(std::string_view filename);

// File-window type lists: "Video Files (...)" and "All Files (*)"; and "All Media",
// "Video Files", "Image Sequences", "All Files". Built once, on first use.
const std::string& VIDEO_FILE_FILTER();
const std::string& MEDIA_FILE_FILTER();

namespace detail {
// Movie extensions (".gif" counts as a movie).
extern const std::set<std::string> VIDEO_EXTS;
// Still extensions: the frame extensions of dir_scan.
const std::set<std::string>& IMAGE_EXTS();
// "*.exr *.png": sorted by character code, joined by spaces.
std::string _exts_to_glob(const std::set<std::string>& exts);
}  // namespace detail

}  // namespace tsy::project
