#pragma once
// What the program says is done must outlive a power cut. After a cut a file system keeps,
// for each file, what it held at its last flush, and for each folder the names it held at
// its last flush: a file renamed into place unflushed comes back empty, and a folder made
// but never flushed into its parent comes back missing with everything below it. Every
// flush the program makes goes through here, so that the rules read once:
//
//   a file it reports made is flushed, then renamed, then its folder flushed;
//   a new folder's parent is flushed once the folder is made, up to a folder that was
//   already there;
//   a batch of files (a copied tree, the frames of a run) is written first and made durable
//   together (flush_folders), rather than with one flush waited for per file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tsy::held_folder {
class HeldFolder;
}

namespace tsy::durable {

// Flushes the open file `fd` (its data and size) to disk; filesystem_error "cannot flush
// file" naming `shown` with the system's words.
void flush_file(int fd, const std::filesystem::path& shown);

// Starts writing the open file `fd`'s data out without waiting for it, so that the flush
// of a batch made later finds it written or on its way. Makes nothing durable by itself.
void start_writing(int fd) noexcept;
// The same for the file `name` of `folder`, opened there without following a link; one
// that cannot be opened so is left to the batch's flush, which names it.
void start_writing(const held_folder::HeldFolder& folder, std::string_view name) noexcept;
// The same for `file`, through its folder held.
void start_writing(const std::filesystem::path& file) noexcept;

// Flushes the names of the open folder `fd` to disk; filesystem_error "cannot flush
// folder" naming `shown`.
void flush_folder(int fd, const std::filesystem::path& shown);
// The same by path (links on the way followed, as the caller's own write followed them).
void flush_folder(const std::filesystem::path& folder);

// A batch made durable: every regular file directly in each of `folders` (links passed
// over), then each folder itself. The writes of all the files are started before the first
// flush is waited for, so that the batch costs about one flush, not one per file; a folder
// that was flushed already costs little. filesystem_error naming the file or folder that
// cannot be flushed.
void flush_folders(const std::vector<std::filesystem::path>& folders);

// A batch kept by name. A run that writes many files without a flush each (a track's
// masks, streamed one by one for thousands of frames) notes each name it puts in place,
// and a flush of the batch covers the names noted in those folders since their last flush
// only: what an earlier flush made durable is never flushed again, so that the flushes of
// a run grow with what it wrote, not with what its folders hold.
//
// Notes the file `file` as written (put in place by rename) and not yet flushed.
void note_written(const std::filesystem::path& file);
// Flushes every file noted in each of `folders` (as flush_folders does, a name gone or
// turned into a link meanwhile passed over), then each folder itself, and forgets the
// names. A folder that does not exist is passed over. filesystem_error naming the file or
// folder that cannot be flushed; its names stay noted for the next flush.
void flush_written(const std::vector<std::filesystem::path>& folders);

// Makes the folder `name` in the open folder `parent_fd` (shown as `shown`) when it is
// missing, and then flushes the parent so that the new name is on disk. True when it was
// made. filesystem_error "cannot create directory" naming it.
bool make_folder_at(int parent_fd, const std::string& name, const std::filesystem::path& shown);

// std::filesystem::create_directories made durable: every missing folder of `folder` made
// in turn, each one's parent flushed once it is made, up to the first folder that was
// already there. True when anything was made. filesystem_error naming the folder that
// cannot be made or flushed.
bool make_folders(const std::filesystem::path& folder);

// How many flushes of each kind this process has made (for the benchmarks' tables).
struct Counts {
    unsigned long long files = 0;
    unsigned long long folders = 0;
};
Counts counts();

// The same, reporting failure in `ec` instead (as the overload of create_directories does).
bool make_folders(const std::filesystem::path& folder, std::error_code& ec) noexcept;

// std::filesystem::create_directory made durable: the one folder `folder` made when missing
// (its parent must exist) and its parent flushed then. True when it was made, false when a
// folder was there already (a claim by making a folder reads that answer).
bool make_folder(const std::filesystem::path& folder);

namespace detail {
enum class Flush { file, folder };
// Called with each flush (and its descriptor) right after it succeeds; tests record what
// is on disk from it. Empty by default.
using Trace = std::function<void(Flush, int fd)>;
void set_trace(Trace trace);
}  // namespace detail

}  // namespace tsy::durable
