#pragma once
// Whole-file replacement for files that others may read while they change (masks,
// records, markers, settings). The new content goes to a temporary file in the target's
// own folder, is flushed to disk, and is then renamed over the target, so a reader sees
// either the old file or the new one, never a half-written one.
//
// Temporary names: "." + the target's file name + "." + pid + "-" + counter + "-" + the
// writer's kernel tag (kernel_tag) + ".tmp" + the target's extension (a second ".tmp" when
// it has none, or one of digits alone), e.g.
// "layer_2.0005.png" -> ".layer_2.0005.png.4711-3-9f3a07c2.tmp.png". A pid tells a writer
// only on its own kernel: hosts, containers and boots that share a folder give pids again.
// The leading dot keeps them out of listings that skip hidden names, and the field "tmp"
// before the extension leaves no frame number where a reader of frame names looks for
// one (the last digits of the stem, or the field before the extension). The kept
// extension lets writers that choose the format by extension (image codecs) write onto
// the temporary path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {
class Mat;
}

namespace tsy::held_folder {
enum class Placing;
}

namespace tsy::atomic_io {

// Replaces `target` with `data`. On failure the temporary file is removed, the target is
// left as it was, and a std::filesystem::filesystem_error naming the target is thrown.
void write_bytes(const std::filesystem::path& target, std::string_view data);
// The same; with `durable` false the data and the rename are left to the system to flush,
// for the files of a folder that flush_folder makes durable before anything relies on them.
void write_bytes(const std::filesystem::path& target, std::string_view data, bool durable);

// Flushes every regular file of `folder` (links passed over), then the folder itself, to
// disk, through the folder held once (durable::flush_folders): what write_bytes put there
// without flushing is then as durable as what it flushes. filesystem_error naming the file or the folder that
// cannot be flushed.
void flush_folder(const std::filesystem::path& folder);

// The same for text; the bytes are written as they are (no line-end conversion).
void write_text(const std::filesystem::path& target, std::string_view text);

// For content written by another library: `writer` is called with a fresh temporary path
// in the target's folder (an empty file already exists there to reserve the name, made
// exclusively in the folder as held_folder::HeldFolder::open reaches it; the path given
// reaches it through this process's descriptor of that folder, held_folder::descriptor_path,
// also from a child process) and must fill it, throwing when it fails (a codec that reports
// failure by a return value must be turned into an exception by the caller). When the writer returns, the file is
// flushed and renamed over `target`. When the writer throws, the temporary file is
// removed and the writer's exception propagates unchanged.
void replace_with(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& tmp)>& writer);

// Puts a finished file `tmp` (written by the caller in the target's folder) under the name
// `target` in one step, replacing any file there: the data is flushed to disk first, so
// that the target is never seen empty or partial. filesystem_error naming the target when
// the flush or the rename fails; the target then stays as it was.
void atomic_replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

// The whole content of a regular file (at most 1 GiB), opened without blocking: a FIFO, a
// device or a link to one is refused at once. Throws std::filesystem::filesystem_error
// naming the path.
std::string read_bytes(const std::filesystem::path& path);

// Writes `image` whole under `path` through the image codec chosen by the extension: the
// image is encoded in memory and written to a staging file made exclusively in the same
// folder under a temporary name as above ("frame_0003.png" ->
// ".frame_0003.png.<pid>-<n>.tmp.png"), which is flushed and renamed onto `path`
// (held_folder::imwrite_in). A reader never sees a partial image, and a link at either
// name is replaced, never written through. Reports failure by a false result (the
// staging file removed), never by throwing.
bool atomic_imwrite(const std::string& path, const cv::Mat& image);
// The same, raising what went wrong: filesystem_error naming the file with the system's
// words ("No space left on device"), or with "Invalid argument" for an image the codec
// declines.
void write_image(const std::filesystem::path& path, const cv::Mat& image);

// The one copy of a file the program makes. The regular file `src` (links followed) is
// copied to a temporary name in `dst`'s folder, every write's result checked and the size
// that arrived compared with the source's, flushed, and renamed over `dst`: a copy that a
// full disk cuts short fails and is never put in place. The copy takes the modes the
// umask gives a new file, never the source's; with `keep_times` it takes the source's
// access and modification times. filesystem_error naming the file with the system's words
// ("No space left on device"); the temporary file is then removed and `dst` is left as it
// was.
void copy_file(const std::filesystem::path& src, const std::filesystem::path& dst, bool keep_times = false);

// The bytes of `src` at `dst` kept once: a hard link made under a temporary name and renamed
// over `dst`, or, where the two cannot share the file (another volume, a file system without
// links, a file of another user the system will not link), copy_file keeping the times.
// A link shares the source's modes too; nothing may write either name in place. Each
// folder is reached as held_folder::HeldFolder::open reaches it (below a pin, one name at a
// time, no link followed); a source that is a link is refused (filesystem_error naming it),
// never linked or copied as one.
void link_or_copy(const std::filesystem::path& src, const std::filesystem::path& dst);
// The same into a private folder (a frame view, a reader's own copy: hidden, named for its
// process, made again after a cut), said so at the call with Placing::private_folder: its
// folder is not flushed after each name, as nobody is told the names are on disk.
void link_or_copy(const std::filesystem::path& src, const std::filesystem::path& dst, held_folder::Placing placing);

// The same for a tree: folders made with the umask's modes, links copied as links, each
// regular file through copy_file. `dst` must not exist; a copy that fails removes what it
// made, so `dst` never holds half a tree.
void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst, bool keep_times = false);

// Copies made durable together rather than one flush per file: each copy through the batch
// is written and renamed into place unflushed, and finish() flushes the file system once,
// then every folder the copies made or wrote into. Until finish() returns, a power cut may
// leave the copies empty or missing, so nothing may say they are made before it: a
// snapshot's journal, for one, says the snapshot is whole only afterwards.
class CopyBatch {
public:
    // copy_tree above, its flushes left to finish().
    void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst, bool keep_times = false);
    // std::filesystem::create_directories, each new folder's parent flushed by finish().
    void make_folders(const std::filesystem::path& folder);
    // filesystem_error naming the folder that cannot be flushed.
    void finish();

private:
    // Folders that copies were written into, and folders that only gained a folder.
    std::vector<std::filesystem::path> filled_;
    std::vector<std::filesystem::path> renamed_;
};

// Whether a file name (or path, read by its last component) is a staging name that a
// writer left or is still filling: the temporary names above, and the forms that earlier
// writers used (a "." field "tmp", or one beginning "tmp-", after the name's first field:
// "layer_2.0005.tmp.18689-14.png", ".mask.png.tmp-4711-3.png", "layer_1.1001.tmp.png").
// No listing of frames, masks or mattes takes such a name for one.
bool is_staging_name(std::string_view name);

// Removes the staging files directly in `folder` (regular files and links, never a folder)
// whose writer is gone. A file whose name carries another kernel's tag is left to that
// kernel's writers. A file whose name carries the pid of a running process that had
// started when the file was last written may still be filled and is left; so is one of this
// very process. Returns the removed names, in no particular order. A folder that cannot be
// listed gives none; a file that cannot be removed is left for the next sweep.
std::vector<std::string> sweep_staging(const std::filesystem::path& folder);

// The identity of a running process: the machine's boot and the process's start time, so
// that a pid the system gave again to another process (after the first ended, or after a
// reboot) never passes for the first. None when no such process runs.
// The start time of process `pid` in clock ticks since boot; none when no such process
// runs (a zombie counts as ended).
std::optional<unsigned long long> process_start_ticks(std::int64_t pid);
// This machine's boot id: a process identity holds only within one boot.
std::string boot_id();
// This process's pid namespace ("pid:[<inode>]"; "" when it cannot be read): a pid names
// a process only within it.
std::string pid_namespace();
// Eight hex digits that tell this kernel (its boot and this pid namespace) from others that
// share a folder, carried by temporary names with the writer's pid.
std::string kernel_tag();
// "<pid>-<n>-<kernel tag>": the writer's identity as temporary names carry it, with the next
// count of the process-wide counter, for the staging and temporary names that other
// writers make in shared folders: writers on hosts, containers or boots with equal pids and
// counts never share one, and sweep_staging judges a name of this form like its own.
std::string writer_tag();
std::optional<std::string> process_identity(std::int64_t pid);
// When a running process started, in seconds since the epoch; none when it does not run.
std::optional<double> process_started_at(std::int64_t pid);
// How long ago the running process `pid` started, in seconds on this machine's boot clock,
// which no step of the wall clock moves; none when no such process runs.
std::optional<double> process_age(std::int64_t pid);
// Whether the running process `pid` had started by the time a file was last written
// (`written`, its modification time), with a second's grace. The process's age on this
// machine's boot clock is set against the file's age by its file server's time now
// (`server_now`, server_time::now_in on the file's folder): this host's wall clock, which
// may be far from the server's, is compared with neither. None when no such process runs.
std::optional<bool> process_began_by(std::int64_t pid, std::filesystem::file_time_type written,
                                     std::filesystem::file_time_type server_now);

namespace detail {
// The next value of the process-wide counter that keeps temporary names apart.
unsigned long next_counter();
// The staging name atomic_imwrite uses for `target` with the given counter value.
std::filesystem::path image_staging_name(const std::filesystem::path& target, unsigned long counter);
// The temporary name used for `target` with the given counter value (same folder).
std::filesystem::path temp_name(const std::filesystem::path& target, unsigned long counter);
}  // namespace detail

}  // namespace tsy::atomic_io
