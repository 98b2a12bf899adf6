/*
 * Mounts a FUSE file system that passes calls through to a backing folder and remembers, beside
 * it, what a power cut would leave. Writes reach the backing files at once, but only a flush of a
 * file or folder copies its content or names into the kept table. A cut rebuilds the backing
 * folder from that table, so unflushed work disappears. Most calls first pass a gate where tests
 * can make them hang or fail. The kept table and the fault settings have a mutex each, and the
 * kernel's calls arrive on several threads. Without the FUSE library the constructor throws.
 */
#include "backend/base/tests/cutfs/cut_fs.h"

#include <unistd.h>

#include <stdexcept>

#if TSY_HAVE_FUSE3
// Must be defined before fuse.h is included, because it selects the API the header declares. At
// 31, fuse_loop_mt takes a plain int as its second argument, as the constructor passes it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#endif

namespace tsy::testing {

namespace fs = std::filesystem;

#if TSY_HAVE_FUSE3

namespace {

// What a power cut leaves of one file, folder or link.
struct Kept {
    char kind = 'f';  // 'f' file, 'd' folder, 'l' link, 'o' anything else
    // False until the file is flushed; lay_out then creates the file with no bytes in it.
    bool has_content = false;
    std::string content;
    std::string link;
    // False until the folder is flushed, or made in lenient mode. Until then a cut brings the
    // folder back with nothing inside.
    bool has_names = false;
    std::map<std::string, std::uint64_t> names;
};

}  // namespace

struct CutFs::Impl {
    fs::path backing;
    fs::path mountpoint;
    Options options;
    struct fuse* fuse = nullptr;
    std::thread loop;

    // Guards the node tables, the id and rename counters and root_id. Methods marked "locked"
    // expect the caller to hold it. It is not held together with fault_mutex, so a call that hangs
    // in the gate does not block a cut.
    std::mutex mutex;
    // The node each live inode of the backing folder is, and what a cut keeps of each node.
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> live;
    // Entries outlive the removal of their file: op_unlink and op_rmdir drop only the inode from
    // `live`. A folder whose names were flushed before the removal still refers to the node, so a
    // cut brings the file back.
    std::map<std::uint64_t, Kept> kept;
    std::uint64_t next_id = 1;
    std::uint64_t root_id = 0;
    unsigned long renames = 0;

    // Faults put in on purpose: every call waits while `hanging`, then fails with
    // `failing` while it is set; from the `fail_at`-th flush on, flushes set it.
    std::mutex fault_mutex;
    std::condition_variable fault_wake;
    bool hanging = false;
    int failing = 0;
    unsigned flushes = 0;
    unsigned fail_at = 0;
    int fail_at_err = 0;
    // The `open_fails`-th open of a file from now fails with `open_err`, alone.
    unsigned opens = 0;
    unsigned open_fails = 0;
    int open_err = 0;
    // Atomic because hung() reads it without taking fault_mutex.
    std::atomic<unsigned> waiting{0};
    double flush_delay = 0;
    std::function<void()> at_next_rename{};

    // What a call meets before it reaches the backing folder: 0, or the error it fails with.
    int gate(bool flush = false, bool open = false) {
        // The order matters: a hanging call waits first, so faults set during the hang apply to it
        // once it wakes. With fail_at = 3, the third flush sets `failing`, fails itself, and makes
        // later gated calls fail too. An open fault instead returns its error directly and leaves
        // `failing` alone.
        std::unique_lock<std::mutex> hold(fault_mutex);
        if (hanging) {
            waiting.fetch_add(1);
            fault_wake.wait(hold, [this] { return !hanging; });
            waiting.fetch_sub(1);
        }
        if (flush && fail_at != 0 && ++flushes >= fail_at) {
            failing = fail_at_err;
            fail_at = 0;
        }
        if (open && open_fails != 0 && ++opens == open_fails) {
            open_fails = 0;
            return open_err;
        }
        return failing;
    }

    // FUSE hands over paths that begin with a slash, so plain concatenation gives the path in the
    // backing folder.
    std::string real(const char* path) const { return backing.string() + path; }

    static char kind_of(mode_t mode) {
        if (S_ISREG(mode)) return 'f';
        if (S_ISDIR(mode)) return 'd';
        if (S_ISLNK(mode)) return 'l';
        return 'o';
    }

    // The node of `st` (locked), made when it is new.
    std::uint64_t id_of(const struct stat& st) {
        // An inode number is unique only within its device, so both form the key. Two hard links
        // to one file share the key and therefore the node.
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        auto it = live.find(key);
        if (it != live.end()) return it->second;
        const std::uint64_t id = next_id++;
        live.emplace(key, id);
        kept[id].kind = kind_of(st.st_mode);
        return id;
    }

    // A name that is going away: when it was the last one of its inode, the inode may be
    // given to a new file, which must not take this node's place.
    void forget_if_last(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) live.erase(std::make_pair(st.st_dev, st.st_ino));
    }

    static std::string read_all(int fd) {
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            // pread takes an explicit offset, so the position of the descriptor plays no part in
            // what is read.
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

    // Takes the file open as `fd` (any mode) as flushed (locked).
    void keep_file(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        // The caller's descriptor may be write-only. Opening it again through /proc gives a
        // readable one for the same inode, even when its name has changed or gone since.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return;
        Kept& k = kept[id_of(st)];
        k.content = read_all(in);
        k.has_content = true;
        ::close(in);
    }

    // Takes the names of the folder open as `fd` as flushed (locked).
    void keep_names(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        const std::uint64_t id = id_of(st);
        std::map<std::string, std::uint64_t> names;
        // fdopendir takes over the descriptor and closedir closes it, so the folder is opened a
        // second time. The caller's fd stays open, and its read position is not moved.
        const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            ::close(listing);
            return;
        }
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat child {};
            // A name that vanished since readdir returned it is left out. Links are not followed,
            // so a link gets a node of its own.
            if (::fstatat(fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::uint64_t cid = id_of(child);
            // Links have no flush of their own here, so the target is recorded together with the
            // name that leads to it.
            if (S_ISLNK(child.st_mode)) {
                char target[4096];
                const ssize_t n = ::readlinkat(fd, name.c_str(), target, sizeof target);
                if (n >= 0) kept[cid].link.assign(target, static_cast<std::size_t>(n));
            }
            names[name] = cid;
        }
        ::closedir(dir);
        // The new listing replaces the old one as a whole, so a removal or a rename becomes
        // lasting here too. A listed file that was never flushed itself keeps its name but comes
        // back empty.
        Kept& k = kept[id];
        k.names = std::move(names);
        k.has_names = true;
    }

    // Everything below the backing folder counts as on disk (locked).
    void take_all_as_kept() {
        // next_id is not reset, so numbers from the old tables are not handed out again.
        live.clear();
        kept.clear();
        // A lambda cannot name itself, so it receives itself as the first argument in order to
        // recurse. Each folder's names are kept before its files and subfolders are visited.
        const auto walk = [this](const auto& self, const fs::path& folder) -> void {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return;
            keep_names(fd);
            ::close(fd);
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const fs::file_status st = entry.symlink_status(ec);
                if (fs::is_directory(st)) {
                    self(self, entry.path());
                } else if (fs::is_regular_file(st)) {
                    const int f = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    if (f >= 0) {
                        keep_file(f);
                        ::close(f);
                    }
                }
            }
        };
        walk(walk, backing);
        struct stat st {};
        ::lstat(backing.c_str(), &st);
        root_id = id_of(st);
    }

    // Lays out under `at` what a cut keeps of node `id` (locked).
    void lay_out(std::uint64_t id, const fs::path& at, bool is_root) {
        const Kept& k = kept[id];
        switch (k.kind) {
            case 'd': {
                // The root already exists, made by the caller, so only the folders below it are
                // created.
                if (!is_root) ::mkdir(at.c_str(), 0777);
                if (k.has_names)
                    for (const auto& [name, child] : k.names) lay_out(child, at / name, false);
                break;
            }
            case 'l':
                // A link that cannot be made is left out and the layout goes on.
                if (::symlink(k.link.c_str(), at.c_str()) != 0) {
                }
                break;
            case 'f': {
                const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) break;
                // A file never flushed comes back empty.
                std::size_t done = 0;
                // write may take fewer bytes than asked, so the loop continues from what is done.
                // For a file never flushed the loop does not start, and the O_TRUNC open above has
                // left it at zero bytes.
                while (k.has_content && done < k.content.size()) {
                    const ssize_t n = ::write(fd, k.content.data() + done, k.content.size() - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
                break;
            }
            default:
                break;
        }
    }

    // The surviving tree is built beside the backing folder and then swapped in by two renames
    // within one parent folder. The mount stays up: handlers resolve paths through `backing` on
    // each call, so later ones see the new tree. Handles opened before the cut still refer to the
    // old files. The mutex is held throughout, so no flush is recorded halfway.
    void cut() {
        std::lock_guard<std::mutex> hold(mutex);
        const fs::path fresh = backing.string() + ".after-cut";
        const fs::path gone = backing.string() + ".before-cut";
        std::error_code ec;
        fs::remove_all(fresh, ec);
        fs::remove_all(gone, ec);
        fs::create_directories(fresh);
        lay_out(root_id, fresh, true);
        fs::rename(backing, gone);
        fs::rename(fresh, backing);
        fs::remove_all(gone, ec);
        // The files just laid out have new inodes, so the tables are rebuilt from them. What
        // survived one cut counts as on disk for the next.
        take_all_as_kept();
    }
};

namespace {

// private_data is the Impl pointer that the constructor gave to fuse_new. It can be read only
// while a FUSE call is being served on this thread.
CutFs::Impl& self() { return *static_cast<CutFs::Impl*>(fuse_get_context()->private_data); }

// FUSE expects errors as negative errno values. Call it directly after the failed system call,
// before anything else can change errno.
int fail() { return -errno; }

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
    // Reports the backing inode numbers instead of ones made up by the library. The zero timeouts
    // make the kernel ask again each time, which is needed because cut() changes the tree behind
    // its back. With hard_remove an open file is really unlinked, where libfuse would otherwise
    // rename it to a hidden name.
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    // libfuse takes the return value of init as the new private_data, so the same pointer has to
    // be handed back for self() to work.
    return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    // With an open handle the descriptor is asked, which also works after the name is gone.
    // Otherwise lstat describes a link itself rather than its target.
    const int rc = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(self().real(path).c_str(), st);
    return rc == 0 ? 0 : fail();
}

int op_access(const char* path, int mask) {
    if (const int err = self().gate()) return -err;
    return ::access(self().real(path).c_str(), mask) == 0 ? 0 : fail();
}

int op_readlink(const char* path, char* buf, size_t size) {
    if (const int err = self().gate()) return -err;
    // readlink writes no terminator, so one byte is held back for the one added below.
    const ssize_t n = ::readlink(self().real(path).c_str(), buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return 0;
}

int op_opendir(const char* path, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    DIR* dir = ::opendir(self().real(path).c_str());
    if (!dir) return fail();
    // The handle field carries the DIR pointer; op_readdir, op_fsyncdir and op_releasedir cast it
    // back.
    fi->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

// Gives the filler offset 0 for each entry, which tells libfuse that the whole listing comes in
// one call. The incoming offset is therefore ignored and the stream rewound, so a second read of
// the same handle starts from the top.
int op_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
    if (const int err = self().gate()) return -err;
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (filler(buf, e->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
    }
    return 0;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

// Makes the folder's names last, not the content of the files in it. It passes the gate without
// the flush flag, so it does not advance the count used by fail_from_flush.
int op_fsyncdir(const char*, int, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    CutFs::Impl& s = self();
    const int fd = ::dirfd(reinterpret_cast<DIR*>(fi->fh));
    if (::fsync(fd) != 0) return fail();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.keep_names(fd);
    return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t dev) {
    if (const int err = self().gate()) return -err;
    return ::mknod(self().real(path).c_str(), mode, dev) == 0 ? 0 : fail();
}

int op_mkdir(const char* path, mode_t mode) {
    if (const int err = self().gate()) return -err;
    CutFs::Impl& s = self();
    const std::string real = s.real(path);
    if (::mkdir(real.c_str(), mode) != 0) return fail();
    // Without this mode a new folder survives a cut only after its parent is flushed. With it, the
    // folder is kept as empty at once, and its name is added to the parent if the parent's names
    // are already known.
    if (s.options.lenient) {
        // The journal orders a new folder's name before what is written below it.
        std::lock_guard<std::mutex> hold(s.mutex);
        struct stat st {}, parent {};
        const fs::path p(real);
        if (::lstat(real.c_str(), &st) == 0 && ::lstat(p.parent_path().c_str(), &parent) == 0) {
            const std::uint64_t id = s.id_of(st);
            s.kept[id].has_names = true;
            Kept& up = s.kept[s.id_of(parent)];
            if (up.has_names) up.names[p.filename().string()] = id;
        }
    }
    return 0;
}

// Only the inode lookup is dropped, and that must come before the unlink, while lstat can still
// find the file. The kept names change when the parent folder is flushed, so a cut before that
// restores the file.
int op_unlink(const char* path) {
    if (const int err = self().gate()) return -err;
    CutFs::Impl& s = self();
    const std::string real = s.real(path);
    std::lock_guard<std::mutex> hold(s.mutex);
    s.forget_if_last(real);
    return ::unlink(real.c_str()) == 0 ? 0 : fail();
}

int op_rmdir(const char* path) {
    if (const int err = self().gate()) return -err;
    CutFs::Impl& s = self();
    const std::string real = s.real(path);
    std::lock_guard<std::mutex> hold(s.mutex);
    struct stat st {};
    // The inode is read before rmdir takes the name away, and forgotten only once the removal has
    // succeeded.
    const bool there = ::lstat(real.c_str(), &st) == 0;
    if (::rmdir(real.c_str()) != 0) return fail();
    if (there) s.live.erase(std::make_pair(st.st_dev, st.st_ino));
    return 0;
}

int op_symlink(const char* target, const char* path) {
    if (const int err = self().gate()) return -err;
    return ::symlink(target, self().real(path).c_str()) == 0 ? 0 : fail();
}

int op_rename(const char* from, const char* to, unsigned int flags) {
    if (const int err = self().gate()) return -err;
    CutFs::Impl& s = self();
    // EINVAL is also what renameat2 gives when a file system does not support the flag, so callers
    // meet the usual answer.
    if ((flags & RENAME_EXCHANGE) && s.options.no_exchange) return -EINVAL;
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> hold(s.fault_mutex);
        // Taken out under the lock, so the step runs for one rename only. It runs after the lock
        // is released, so it may itself call fail, hang or cut on this object.
        step = std::exchange(s.at_next_rename, {});
    }
    if (step) step();
    const std::string a = s.real(from), b = s.real(to);
    std::lock_guard<std::mutex> hold(s.mutex);
    struct stat victim {};
    // The target must be looked up before the rename, since afterwards its name leads to the moved
    // file. An exchange keeps both inodes alive, so nothing is forgotten then.
    const bool replaced = !(flags & RENAME_EXCHANGE) && ::lstat(b.c_str(), &victim) == 0;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) != 0) return fail();
    if (replaced && (S_ISDIR(victim.st_mode) || victim.st_nlink <= 1))
        s.live.erase(std::make_pair(victim.st_dev, victim.st_ino));
    // Writes out what a cut at this moment would leave, into folders named 1, 2, 3 and so on. The
    // new name shows up there only once its folder has been flushed, so the layout for a rename
    // normally still has the old names.
    if (!s.options.cuts_at_renames.empty()) {
        const fs::path at = s.options.cuts_at_renames / std::to_string(++s.renames);
        std::error_code ec;
        fs::create_directories(at, ec);
        s.lay_out(s.root_id, at, true);
    }
    return 0;
}

int op_link(const char* from, const char* to) {
    if (const int err = self().gate()) return -err;
    return ::link(self().real(from).c_str(), self().real(to).c_str()) == 0 ? 0 : fail();
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const int rc = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(self().real(path).c_str(), mode);
    return rc == 0 ? 0 : fail();
}

int op_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const int rc = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(self().real(path).c_str(), uid, gid);
    return rc == 0 ? 0 : fail();
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const int rc = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(self().real(path).c_str(), size);
    return rc == 0 ? 0 : fail();
}

int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const int rc = fi ? ::futimens(static_cast<int>(fi->fh), tv)
                      : ::utimensat(AT_FDCWD, self().real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int op_open(const char* path, struct fuse_file_info* fi) {
    // Counts towards fail_open. op_create passes the gate without the open flag, so creating a
    // file does not.
    if (const int err = self().gate(false, true)) return -err;
    const int fd = ::open(self().real(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0) return fail();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const int fd = ::open(self().real(path).c_str(), fi->flags, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int op_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

// Changes the backing file at once, so reads through the mount see the bytes. The kept content is
// not touched: without a later op_fsync, a cut drops them.
int op_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int op_statfs(const char* path, struct statvfs* st) {
    if (const int err = self().gate()) return -err;
    return ::statvfs(self().real(path).c_str(), st) == 0 ? 0 : fail();
}

// Releasing a handle skips the gate, as op_releasedir does, so descriptors are closed even while
// faults are switched on.
int op_release(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

// The point where a file's content becomes lasting. The gate comes first and the real fsync next,
// so a flush that fails leaves the kept content as it was.
int op_fsync(const char*, int, struct fuse_file_info* fi) {
    if (const int err = self().gate(true)) return -err;
    CutFs::Impl& s = self();
    double delay = 0;
    {
        std::lock_guard<std::mutex> hold(s.fault_mutex);
        delay = s.flush_delay;
    }
    // Sleeps with neither mutex held, so other calls go on during a slow flush, and a cut in that
    // time still finds the old content.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const int fd = static_cast<int>(fi->fh);
    if (::fsync(fd) != 0) return fail();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.keep_file(fd);
    return 0;
}

int op_fallocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    if (mode != 0) return -EOPNOTSUPP;
    const int rc = ::posix_fallocate(static_cast<int>(fi->fh), offset, length);
    // posix_fallocate returns its error number instead of setting errno, so fail() would not fit
    // here.
    return -rc;
}

off_t op_lseek(const char*, off_t off, int whence, struct fuse_file_info* fi) {
    if (const int err = self().gate()) return -err;
    const off_t rc = ::lseek(static_cast<int>(fi->fh), off, whence);
    return rc < 0 ? -errno : rc;
}

fuse_operations make_ops() {
    // Starts with null members, so operations not assigned below are not offered to libfuse.
    fuse_operations ops{};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.access = op_access;
    ops.readlink = op_readlink;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsyncdir;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.symlink = op_symlink;
    ops.rename = op_rename;
    ops.link = op_link;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.truncate = op_truncate;
    ops.utimens = op_utimens;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.statfs = op_statfs;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.fallocate = op_fallocate;
    ops.lseek = op_lseek;
    return ops;
}

}  // namespace

// An empty string means that mounting works; otherwise the text gives the reason. The cheap checks
// run on each call, the trial mount once per process, with its result kept in the static.
std::string CutFs::unavailable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: FUSE mounts cannot be made here";
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::geteuid() != 0) return "no fusermount3 to mount with";
    // A container may hand out the device but refuse the mount itself: tried once.
    static const std::string why = [] {
        const fs::path trial = fs::temp_directory_path() / ("tsy-cutfs-trial-" + std::to_string(::getpid()));
        std::string out;
        try {
            // The object ends with the try block, so the trial is unmounted before its folder is
            // removed below. The process id in the path keeps test processes running side by side
            // apart.
            CutFs disk(trial / "backing", trial / "mount");
        } catch (const std::exception& e) {
            out = e.what();
        }
        std::error_code ec;
        fs::remove_all(trial, ec);
        return out;
    }();
    return why;
}

CutFs::CutFs(const fs::path& backing, const fs::path& mountpoint, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->backing = fs::absolute(backing).lexically_normal();
    impl_->mountpoint = fs::absolute(mountpoint).lexically_normal();
    impl_->options = options;
    fs::create_directories(impl_->backing);
    fs::create_directories(impl_->mountpoint);
    {
        std::lock_guard<std::mutex> hold(impl_->mutex);
        // Whatever the backing folder holds before the mount counts as already on disk.
        impl_->take_all_as_kept();
    }
    static const fuse_operations ops = make_ops();
    std::vector<std::string> words = {"tsy-cutfs", "-o", "fsname=tsy-cutfs,subtype=cutfs"};
    // These pointers lead into the strings of `words`, which must therefore stay alive and
    // unchanged until fuse_new has parsed them.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    impl_->fuse = fuse_new(&args, &ops, sizeof ops, impl_.get());
    // The library copies the words it parses into a list of its own, which is ours to free.
    fuse_opt_free_args(&args);
    if (!impl_->fuse) throw std::runtime_error("cannot start the write-dropping file system");
    if (fuse_mount(impl_->fuse, impl_->mountpoint.c_str()) != 0) {
        // The destructor does not run when a constructor throws, so the FUSE handle is released by
        // hand. The Impl itself is freed by its unique_ptr.
        fuse_destroy(impl_->fuse);
        throw std::runtime_error("cannot mount the write-dropping file system at " + impl_->mountpoint.string());
    }
    struct fuse* f = impl_->fuse;
    // Serves the mount on its own threads, so the test can use the mounted files from the thread
    // that made this object.
    impl_->loop = std::thread([f] { fuse_loop_mt(f, 0); });
    // The mount answers once the kernel has it.
    for (int i = 0; i < 200; ++i) {
        struct stat st {};
        if (::stat(impl_->mountpoint.c_str(), &st) == 0 && st.st_ino != 0) break;
        ::usleep(10000);
    }
}

CutFs::~CutFs() {
    // Clears the faults before waking the waiting calls, so that they finish normally. A call
    // still stuck in the gate would keep the loop, and with it the join below, from ending.
    fail(0);
    resume();
    // Unmounted from outside the loop first, so that its threads see the connection end
    // rather than their device closed under them.
    if (::umount2(impl_->mountpoint.c_str(), MNT_DETACH) != 0) {
        const std::string command = "fusermount3 -u -z '" + impl_->mountpoint.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) fuse_exit(impl_->fuse);
    }
    // The loop thread uses the handle, so it must have ended before the handle is destroyed.
    if (impl_->loop.joinable()) impl_->loop.join();
    fuse_unmount(impl_->fuse);
    fuse_destroy(impl_->fuse);
}

const fs::path& CutFs::root() const { return impl_->mountpoint; }

void CutFs::cut() { impl_->cut(); }

// Acts like a flush of everything: the current state of the backing folder becomes what the next
// cut leaves.
void CutFs::settle() {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->take_all_as_kept();
}

// With an error number, gated calls fail until fail(0) is called. It also disarms a pending
// fail_from_flush, but leaves a pending fail_open in place.
void CutFs::fail(int err) {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->failing = err;
    impl_->fail_at = 0;
}

// Counting restarts here, so n = 1 hits the next file flush and n = 0 arms nothing. Once hit, the
// error stays for later calls until fail() changes it.
void CutFs::fail_from_flush(unsigned n, int err) {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->flushes = 0;
    impl_->fail_at = n;
    impl_->fail_at_err = err;
}

// Only one open is hit: with n = 2 the next open succeeds, the second fails and the third succeeds
// again.
void CutFs::fail_open(unsigned n, int err) {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->opens = 0;
    impl_->open_fails = n;
    impl_->open_err = err;
}

void CutFs::hang() {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->hanging = true;
}

void CutFs::resume() {
    {
        std::lock_guard<std::mutex> hold(impl_->fault_mutex);
        // Changed under the mutex that the waiting calls use for their check, so none of them can
        // miss the wake-up.
        impl_->hanging = false;
    }
    impl_->fault_wake.notify_all();
}

// The number of calls waiting in the gate at this moment, which lets a test see that its call has
// really got stuck.
unsigned CutFs::hung() const { return impl_->waiting.load(); }

void CutFs::slow_flushes(double seconds) {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->flush_delay = seconds;
}

// Replaces a step that has not run yet; an empty function cancels it.
void CutFs::before_next_rename(std::function<void()> step) {
    std::lock_guard<std::mutex> hold(impl_->fault_mutex);
    impl_->at_next_rename = std::move(step);
}

#else

struct CutFs::Impl {
    fs::path root;
};

std::string CutFs::unavailable() { return "this build has no FUSE library (libfuse3-dev)"; }

// Throws every time, so in this build no CutFs object comes to exist and the empty methods below
// only complete the class.
CutFs::CutFs(const fs::path&, const fs::path& mountpoint, Options) : impl_(std::make_unique<Impl>()) {
    impl_->root = mountpoint;
    throw std::runtime_error(unavailable());
}

CutFs::~CutFs() = default;

const fs::path& CutFs::root() const { return impl_->root; }

void CutFs::cut() {}

void CutFs::settle() {}

void CutFs::fail(int) {}

void CutFs::fail_from_flush(unsigned, int) {}

void CutFs::fail_open(unsigned, int) {}

void CutFs::hang() {}

void CutFs::resume() {}

unsigned CutFs::hung() const { return 0; }

void CutFs::slow_flushes(double) {}

void CutFs::before_next_rename(std::function<void()>) {}

#endif

}  // namespace tsy::testing
