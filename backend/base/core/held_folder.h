#pragma once
// A folder held open while files are written, locked and read in it. Once a folder has
// been checked, its path is not trusted again: someone may move it aside and put a link
// at its name between the check and the write. Everything here works through the open
// descriptor of the folder that was checked (openat, renameat), so a swap after the
// check cannot send a write, a lock or a read anywhere else; and no name in the folder
// is followed when it is a link.
//
// New files are made under a unique temporary name (the names of atomic_io), created
// exclusively, flushed, and renamed onto their name in the same folder: a link or a hard
// link planted at either name is replaced, never written through.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cv {
class Mat;
}

namespace tsy::held_folder {

class HeldFolder {
public:
    HeldFolder() = default;
    // Takes over an open descriptor of `path` (a folder).
    HeldFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The folder at `folder`, links on the way followed (the caller checked the path, or
    // it is the user's own); at or below a pinned folder (Pin below), reached through the
    // pinned descriptor instead. filesystem_error naming it when it is no folder.
    static HeldFolder open(const std::filesystem::path& folder);
    // open(), the missing folders on the way made first (durable::make_folders with no pin
    // above; below a pinned folder, one name at a time in it, no link followed), each one's
    // name flushed into its parent.
    static HeldFolder make(const std::filesystem::path& folder);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The path the folder had when it was opened (for messages).
    const std::filesystem::path& path() const { return path_; }

    // The sub-folder `name` (one bare name) held in turn; a link at the name is refused
    // (filesystem_error, ELOOP), never followed. With `make`, a missing one is made and this
    // folder flushed.
    HeldFolder sub(std::string_view name, bool make) const;

    // Replaces the file `name` with `data` as described above; filesystem_error naming the
    // file when it fails (the temporary file then removed, the old file as it was). With
    // `durable` the data is flushed before the rename and the folder after it (a failure of
    // either reported); without, a batch flush (durable::flush_folders) must follow before
    // anything says the file is made.
    void write_bytes(std::string_view name, std::string_view data, bool durable = true) const;
    // The same, calling `before_publish` once the new file is whole and flushed, right
    // before the rename that puts it in place: a writer whose guard may have gone checks
    // it there, and whatever it throws keeps the old file (the temporary file removed).
    void write_bytes(std::string_view name, std::string_view data, bool durable,
                     const std::function<void()>& before_publish) const;

    // Opens the lock file `name` for flock: created when missing, never followed when it is
    // a link (refused naming it), a name taken by anything but a regular file refused too.
    int open_lock(std::string_view name) const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// While a Pin lives, every folder opened by its path (HeldFolder::open, and so every
// atomic_io write by path) at or below the pinned folder's path is reached through the
// pinned descriptor, one name at a time and following no link: a job pins the folders it
// checked for the length of its run, and its writers by path keep writing into them even
// when a folder is moved aside and its name linked elsewhere meanwhile. A pinned folder
// that has been removed is refused (filesystem_error naming it) rather than written into.
class Pin {
public:
    explicit Pin(HeldFolder folder);
    ~Pin();
    Pin(Pin&& other) noexcept;
    Pin& operator=(Pin&&) = delete;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

private:
    HeldFolder folder_;
    unsigned long id_ = 0;
};

// Refuses (filesystem_error naming `folder`) when a pin covers `folder` and its path no
// longer leads to the folder pinned: moved aside, or its name linked or given to another
// folder since. A job that reads back by path what it wrote checks this first, so that it
// neither counts another folder's files as its own nor takes its own for missing.
void check_in_place(const std::filesystem::path& folder);

// The refusal of a look at `folder` that failed with `err` on storage that cannot be
// reached for now (fs_util::unreachable: a file server restarting or failing over): the
// folder is said to be unreadable, its error kept, never removed or replaced.
std::filesystem::filesystem_error unreachable_folder(const std::filesystem::path& folder, int err);

// Whether `path` (its links followed) leads to the folder held as `fd`: false when it leads
// elsewhere or nowhere. A look that fails on storage that cannot be reached now is no
// folder moved aside: filesystem_error (unreachable_folder) naming `path`.
bool leads_to(int fd, const std::filesystem::path& path);

// What tells one folder from another: its device and inode. A job hands a model server
// the identity of every folder it checked beside the folder's path, and the server writes
// only into the folder that still has it.
struct FolderIdentity {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The folder at `folder` reached through the pin that covers it, one name at a time below
// the pinned folder and following no link; none when no pin covers it (the caller then
// reads by path as before). filesystem_error naming it when a name on the way is a link,
// no folder, or missing, or when the pinned folder was removed.
std::optional<HeldFolder> pinned_folder(const std::filesystem::path& folder);

// The identity of the folder at `folder` as HeldFolder::open reaches it: the pinned one
// when a pin covers it, whatever its path leads to now. filesystem_error naming it when it
// is no folder.
FolderIdentity identity_of(const std::filesystem::path& folder);

// The folder at `folder` when it is the one with `identity`: its parent reached as
// HeldFolder::open reaches a folder, its own name opened without following a link. A link
// at the name, or a folder that is not the one identified (moved aside, its name given to
// another folder or linked elsewhere since), is refused with a filesystem_error naming it.
HeldFolder open_identified(const std::filesystem::path& folder, const FolderIdentity& identity);

// Opens the lock file at `path` (in its folder as it stands) for flock, the way
// HeldFolder::open_lock does: created when missing, a link at its name refused with a
// ValueError that names the lock file and says how to let it go, never followed. Returns
// the descriptor (close-on-exec); filesystem_error naming it for any other failure.
int open_lock_file(const std::filesystem::path& path);

// Opens the lock file at `path` as open_lock_file does, to learn whether someone holds it,
// but never makes one: -1 when there is no lock file (or no folder) there. A link, a FIFO
// or a device at its name is refused at once (ValueError naming it), never opened.
int open_lock_file_if_there(const std::filesystem::path& path);

// Opens the lock file at `path` as open_lock_file does and waits for its exclusive flock.
// Returns the locked descriptor, which the caller closes to let the lock go;
// filesystem_error with `failure` naming the file when the lock cannot be taken.
int take_lock_file(const std::filesystem::path& path, const char* failure);

// A folder made for one helper program's output (FFmpeg, a library that writes by name):
// made exclusively in `parent` under a fresh hidden name with no access for others, and held
// open, so nobody else can plant a name in it or see it half-written. The helper is given
// child_path(), which reaches the held folder itself through this process's descriptor
// whatever its path or its parent's leads to meanwhile. publish() renames the file the
// helper made (a regular file, never a link) onto its name in `parent` under the fence;
// the folder and whatever is left in it go when the object goes.
class StagingFolder {
public:
    // `name`: one bare name, the file the helper writes and the name it is published under.
    // filesystem_error naming the folder when it cannot be made.
    StagingFolder(const HeldFolder& parent, std::string_view name);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // descriptor_path() of the held folder and the name: the path a child of this process writes.
    std::filesystem::path child_path() const;
    // Where the file will be (for messages): the parent's path and the name.
    std::filesystem::path target() const { return parent_.path() / name_; }
    // Whether the helper left a regular file under the name.
    bool holds_file() const;
    // Flushes the file and renames it onto its name in the parent; filesystem_error naming
    // the target when it is missing, is no regular file, or the rename fails; Fenced when the
    // parent's hold is lost. With `durable` the staging folder goes before the parent is
    // flushed, so that one flush puts the file on disk and takes the folder off it: a power
    // cut after the publish brings back neither an empty file nor the staging folder.
    void publish(bool durable = true);

private:
    HeldFolder parent_;
    HeldFolder self_;
    std::string name_;
    std::string folder_name_;
};

// "/proc/<pid>/fd/<fd>": the path that reaches this process's descriptor `fd` for the process
// itself and for its children, the pid as the mounted /proc numbers it (a process in a pid
// namespace of its own sees another number for itself than /proc gives it).
std::filesystem::path descriptor_path(int fd);

// What a move puts in place. A file moved into a folder the program reports on is
// published: the file flushed before the rename, and the folders flushed after it, so that
// a power cut leaves it under its new name and never brings the old name back. Only a move
// into a private folder (one nobody is told of, whose files a later batch flush covers)
// may leave that to the system, and says so at the call.
enum class Placing { publish, private_folder };

// Moves the regular file `from` onto `to` (replacing it), each one's folder reached as
// HeldFolder::open reaches it (below a pin, one name at a time, no link followed) and the
// rename made between the two held folders under the fence. A link at `from` is refused,
// never moved. filesystem_error naming the file (a failed flush too: the file may then be
// in place but not yet on disk).
void move_file(const std::filesystem::path& from, const std::filesystem::path& to,
               Placing placing = Placing::publish);

// Removes the file (or link) `file`, its folder reached as HeldFolder::open reaches it, so a
// swapped folder on the way never has another folder's file removed. True when one was.
bool remove_file(const std::filesystem::path& file) noexcept;

// The same, telling why: success when the file was removed or nothing stands there (no file,
// no folder), else the system's error. A folder at the name is left (EISDIR).
std::error_code remove_file_at(const std::filesystem::path& file) noexcept;

// Opens the file `name` of `folder` for reading, never through a link: a link at the name
// is refused (filesystem_error ELOOP naming it), and so is anything but a regular file.
int open_file_in(const HeldFolder& folder, std::string_view name);

// The same for a path: its folder reached as HeldFolder::open reaches it.
int open_file(const std::filesystem::path& file);

// Writes `image` as the file `name` of `folder` the way write_bytes does, encoded in memory
// by the codec of the name's extension (the codec never opens a name of its own). Reports
// failure by a false result, never by throwing. Built into tsy_base with the other image
// write (atomic_io::atomic_imwrite), so that the core library links no image library.
bool imwrite_in(const HeldFolder& folder, const std::string& name, const cv::Mat& image);

// The names in the open folder `fd` ("." and ".." left out), listed through it; none (and
// errno set) when it cannot be listed.
std::optional<std::vector<std::string>> names_at(int fd);

// The names of the files directly in `folder`, hidden ones included. Through the folder a
// pin holds when one covers it, whatever its path leads to meanwhile: its regular files and
// its links, never followed (a reader then refuses a link naming it rather than the frame
// being missed without a word). By the path otherwise: its regular files, links followed.
// filesystem_error naming the folder when it cannot be listed.
std::vector<std::string> file_names(const std::filesystem::path& folder);

// Removes what stands at `name` in the open folder `dirfd`, a folder with all below it,
// following no link (a link is removed, never what it points at). Success when nothing is
// left there; else the first error met.
std::error_code remove_tree_at(int dirfd, const std::string& name);

// Removes what stands at `path` with all below it, its folder reached as HeldFolder::open
// reaches it and nothing followed from there (remove_tree_at): a link at the name goes
// itself, never what it points at. A folder a pin holds is emptied through the pin, and its
// name goes only while it still leads to that folder: one moved aside and its name linked
// to another shot's folder has its own files removed, never the other shot's. Success when
// nothing of it is left there; else the first error met.
std::error_code remove_tree(const std::filesystem::path& path) noexcept;

// Removes the folder `folder` when it is empty, its parent reached as HeldFolder::open
// reaches it and its own name never followed: a link at the name is left (ENOTDIR), and so
// is a folder that still holds anything (ENOTEMPTY), or one a pin holds whose name leads
// elsewhere now. Success when it was removed or nothing stands there.
std::error_code remove_empty_folder(const std::filesystem::path& folder) noexcept;

// The folder at `folder` as HeldFolder::open reaches it, its own last `names` names (the
// folder's, then its parent's and so on) opened one at a time without following a link:
// for a sweep that lists and removes in a folder never reached through a link. Through the
// pin when one covers it (nothing is followed below a pin). filesystem_error ELOOP naming
// the folder when one of those names is a link, the open's error otherwise.
HeldFolder open_unlinked(const std::filesystem::path& folder, int names = 1);

}  // namespace tsy::held_folder
