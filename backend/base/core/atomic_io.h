#pragma once
// Whole-file replacement for files that others may read while they change (masks,
// records, markers, settings). The new content goes to a temporary file in the target's
// own folder, is flushed to disk, and is then renamed over the target, so a reader sees
// either the old file or the new one, never a half-written one.
//
// Temporary names: "." + the target's file name + ".tmp-" + pid + "-" + counter + the
// target's extension, e.g. "mask.png" -> ".mask.png.tmp-4711-3.png". The leading dot
// keeps them out of listings that skip hidden names, and the kept extension lets writers
// that choose the format by extension (image codecs) write onto the temporary path.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cv {
class Mat;
}

namespace tsy::atomic_io {

// Replaces `target` with `data`. On failure the temporary file is removed, the target is
// left as it was, and a std::filesystem::filesystem_error naming the target is thrown.
void write_bytes(const std::filesystem::path& target, std::string_view data);

// The same for text; the bytes are written as they are (no line-end conversion).
void write_text(const std::filesystem::path& target, std::string_view text);

// For content written by another library: `writer` is called with a fresh temporary path
// in the target's folder (an empty file already exists there to reserve the name) and
// must fill it, throwing when it fails (a codec that reports failure by a return value
// must be turned into an exception by the caller). When the writer returns, the file is
// flushed and renamed over `target`. When the writer throws, the temporary file is
// removed and the writer's exception propagates unchanged.
void replace_with(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& tmp)>& writer);

// Puts a finished file `tmp` (written by the caller in the target's folder) under the name
// `target` in one step, replacing any file there: the data is flushed to disk first, so
// that the target is never seen empty or partial. filesystem_error naming the target when
// the flush or the rename fails; the target then stays as it was.
void atomic_replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

// The whole content of a file; throws std::filesystem::filesystem_error naming the path.
std::string read_bytes(const std::filesystem::path& path);

// Writes `image` whole under `path` through the image codec chosen by the extension: the
// codec writes a staging file in the same folder named with ".tmp." before the extension
// ("frame_0003.png" -> "frame_0003.tmp.<pid>-<n>.png"), which is flushed and renamed
// onto `path`. A reader never sees a partial image. Reports failure by a false result
// (the staging file removed), never by throwing.
bool atomic_imwrite(const std::string& path, const cv::Mat& image);

namespace detail {
// The staging name atomic_imwrite uses for `target` with the given counter value.
std::filesystem::path image_staging_name(const std::filesystem::path& target, unsigned long counter);
// The temporary name used for `target` with the given counter value (same folder).
std::filesystem::path temp_name(const std::filesystem::path& target, unsigned long counter);
}  // namespace detail

}  // namespace tsy::atomic_io
