#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_fence.h"

namespace tsy::atomic_io {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, for the error a close reports (a network file system tells a full disk there).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Writes all of `data` or raises the system's error; a write that takes nothing is a full disk.
void write_all(int fd, const char* data, std::size_t n, const fs::path& dst) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write the copy", dst, last_error());
        }
        if (w == 0) throw fs::filesystem_error("cannot write the copy", dst, std::make_error_code(std::errc::no_space_on_device));
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Copies the bytes of `in` to `out` and returns how many arrived. The kernel's copy is
// tried first (no bytes through this process, and shared extents where the file system has
// them); where it is not offered, a plain read and write.
std::uintmax_t copy_bytes(int in, int out, const fs::path& src, const fs::path& dst) {
    std::uintmax_t total = 0;
    bool kernel_copy = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            total += static_cast<std::uintmax_t>(n);
            continue;
        }
        if (n == 0) return total;
        if (errno == EINTR) continue;
        if (total == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                           errno == EPERM || errno == EBADF)) {
            kernel_copy = false;
            break;
        }
        throw fs::filesystem_error("cannot write the copy", dst, last_error());
    }
    if (kernel_copy) return total;
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot read the file to copy", src, last_error());
        }
        if (r == 0) return total;
        write_all(out, buffer.data(), static_cast<std::size_t>(r), dst);
        total += static_cast<std::uintmax_t>(r);
    }
}

// A fresh temporary file in `folder` (the held folder of `dst`), made exclusively and never
// through a link; its descriptor, and its name in `tmp`.
int create_in(const held_folder::HeldFolder& folder, const fs::path& dst, std::string& tmp) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        tmp = detail::temp_name(dst.filename(), detail::next_counter()).string();
        const int fd = ::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno == EEXIST || errno == EINTR) continue;
        const std::error_code ec = last_error();
        throw fs::filesystem_error("cannot create temporary file for", dst, folder.path() / tmp, ec);
    }
    throw fs::filesystem_error("cannot create temporary file for", dst, std::make_error_code(std::errc::file_exists));
}

// The copy of one file under a temporary name, renamed over `dst`. With `durable` its data
// is flushed before the rename and its folder after; without, the caller's batch flushes
// them both.
void copy_one_in(const held_folder::HeldFolder& folder, const fs::path& src, const fs::path& dst, bool keep_times,
                 bool durable) {
    Descriptor in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw fs::filesystem_error("cannot open the file to copy", src, last_error());
    struct stat from {};
    if (::fstat(in.get(), &from) != 0) throw fs::filesystem_error("cannot open the file to copy", src, last_error());
    if (!S_ISREG(from.st_mode))
        throw fs::filesystem_error("cannot copy what is not a regular file", src,
                                   std::make_error_code(std::errc::invalid_argument));
    // The temporary file is created with the umask's modes.
    std::string tmp;
    Descriptor out(create_in(folder, dst, tmp));
    try {
        const std::uintmax_t arrived = copy_bytes(in.get(), out.get(), src, dst);
        struct stat written {};
        if (::fstat(out.get(), &written) != 0) throw fs::filesystem_error("cannot write the copy", dst, tmp, last_error());
        const auto expected = static_cast<std::uintmax_t>(from.st_size);
        if (arrived != expected || static_cast<std::uintmax_t>(written.st_size) != expected)
            throw fs::filesystem_error("the copy is short: " + std::to_string(written.st_size) + " of " +
                                           std::to_string(expected) + " bytes arrived",
                                       src, dst, std::make_error_code(std::errc::io_error));
        if (keep_times) {
            const struct timespec times[2] = {from.st_atim, from.st_mtim};
            if (::futimens(out.get(), times) != 0)
                throw fs::filesystem_error("cannot set the times of the copy", dst, last_error());
        }
        // A copy of a batch starts its way to the disk now, so that the batch's flush
        // finds it there or on its way.
        if (!durable) ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (durable) {
            try {
                durable::flush_file(out.get(), tmp);
            } catch (const fs::filesystem_error& e) {
                throw fs::filesystem_error("cannot flush the copy", dst, e.code());
            }
        }
        if (out.close() != 0) throw fs::filesystem_error("cannot write the copy", dst, last_error());
        publish_fence::check(dst);
        if (::renameat(folder.fd(), tmp.c_str(), folder.fd(), dst.filename().c_str()) != 0)
            throw fs::filesystem_error("cannot replace file", dst, folder.path() / tmp, last_error());
    } catch (...) {
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        throw;
    }
    if (durable) durable::flush_folder(folder.fd(), dst.parent_path());
}

// The folder `dst` is to go in as a job holds it (below its pins one name at a time, no link
// followed), so a folder swapped for a link meanwhile never receives the copy.
held_folder::HeldFolder folder_of(const fs::path& dst) {
    return held_folder::HeldFolder::open(dst.parent_path().empty() ? fs::path(".") : dst.parent_path());
}

void copy_one(const fs::path& src, const fs::path& dst, bool keep_times, bool durable) {
    copy_one_in(folder_of(dst), src, dst, keep_times, durable);
}

// A folder of the batch's, remembered once.
void note(std::vector<fs::path>& folders, const fs::path& folder) {
    const fs::path f = folder.empty() ? fs::path(".") : folder;
    if (std::find(folders.end() - std::min<std::ptrdiff_t>(folders.size(), 8), folders.end(), f) == folders.end())
        folders.push_back(f);
}

// One entry of a tree copied into `into` (the held folder of `dst`): a link as a link, a
// file by copy_one_in, a folder made in `into` and filled through its own hold.
void copy_entry(const held_folder::HeldFolder& into, const fs::path& src, const fs::path& dst, bool keep_times,
                std::vector<fs::path>& filled, std::vector<fs::path>& made) {
    const std::string name = dst.filename().string();
    const fs::file_status st = fs::symlink_status(src);
    if (fs::is_symlink(st)) {
        if (::symlinkat(fs::read_symlink(src).c_str(), into.fd(), name.c_str()) != 0)
            throw fs::filesystem_error("cannot copy the link", src, dst, last_error());
        note(filled, dst.parent_path());
        return;
    }
    if (!fs::is_directory(st)) {
        copy_one_in(into, src, dst, keep_times, /*durable=*/false);
        note(filled, dst.parent_path());
        return;
    }
    if (::mkdirat(into.fd(), name.c_str(), 0777) != 0) {
        if (errno == EEXIST)
            throw fs::filesystem_error("cannot copy into a folder that exists", src, dst,
                                       std::make_error_code(std::errc::file_exists));
        throw fs::filesystem_error("cannot create directory", dst, last_error());
    }
    note(made, dst.parent_path());
    try {
        const held_folder::HeldFolder folder = into.sub(name, /*make=*/false);
        for (const fs::directory_entry& entry : fs::directory_iterator(src)) {
            const fs::file_status kind = entry.symlink_status();
            if (fs::is_symlink(kind) || fs::is_directory(kind) || fs::is_regular_file(kind))
                copy_entry(folder, entry.path(), dst / entry.path().filename(), keep_times, filled, made);
        }
        note(filled, dst);
    } catch (...) {
        // What the copy made, through the folder held: a name swapped meanwhile never has
        // another tree removed.
        (void)held_folder::remove_tree_at(into.fd(), name);
        throw;
    }
}

}  // namespace

void copy_file(const fs::path& src, const fs::path& dst, bool keep_times) {
    copy_one(src, dst, keep_times, /*durable=*/true);
}

void link_or_copy(const fs::path& src, const fs::path& dst) { link_or_copy(src, dst, held_folder::Placing::publish); }

void link_or_copy(const fs::path& src, const fs::path& dst, held_folder::Placing placing) {
    // Both folders reached as held folders are (below a job's pins one name at a time, no
    // link followed), the source opened without following a link at its name, and the link
    // or copy made exclusively in the target's folder and renamed there under the fence: a
    // swapped folder or a link at either name never sends the bytes, or a link, elsewhere.
    const held_folder::HeldFolder from = held_folder::HeldFolder::open(src.parent_path());
    const held_folder::HeldFolder to = held_folder::HeldFolder::open(dst.parent_path());
    const std::string src_name = src.filename().string(), dst_name = dst.filename().string();
    Descriptor in(held_folder::open_file_in(from, src_name));
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) throw fs::filesystem_error("cannot open the file to copy", src, last_error());
    std::string staging;
    bool linked = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        staging = detail::temp_name(fs::path(dst_name), detail::next_counter()).string();
        if (::linkat(from.fd(), src_name.c_str(), to.fd(), staging.c_str(), 0) == 0) {
            linked = true;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (linked) {
        // The name may have been given to a link between the open and the link (a link at a
        // name is linked as the link itself): only a regular file is put in place. (Inode
        // numbers are not compared: a network or FUSE file system may number a file's names
        // apart.)
        struct stat made {};
        if (::fstatat(to.fd(), staging.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(made.st_mode)) {
            ::unlinkat(to.fd(), staging.c_str(), 0);
            throw fs::filesystem_error("the file is a link, which is never followed", src,
                                       std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
    } else {
        // Another volume, a file system without links, another user's file: a checked copy.
        int fd = -1;
        for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
            staging = detail::temp_name(fs::path(dst_name), detail::next_counter()).string();
            fd = ::openat(to.fd(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST && errno != EINTR)
                throw fs::filesystem_error("cannot write the copy", dst, to.path() / staging, last_error());
        }
        if (fd < 0)
            throw fs::filesystem_error("cannot write the copy", dst, std::make_error_code(std::errc::file_exists));
        try {
            Descriptor out(fd);
            const std::uintmax_t arrived = copy_bytes(in.get(), out.get(), src, dst);
            struct stat written {};
            if (::fstat(out.get(), &written) != 0) throw fs::filesystem_error("cannot write the copy", dst, last_error());
            const auto expected = static_cast<std::uintmax_t>(source.st_size);
            if (arrived != expected || static_cast<std::uintmax_t>(written.st_size) != expected)
                throw fs::filesystem_error("the copy is short: " + std::to_string(written.st_size) + " of " +
                                               std::to_string(expected) + " bytes arrived",
                                           src, dst, std::make_error_code(std::errc::io_error));
            const struct timespec times[2] = {source.st_atim, source.st_mtim};
            if (::futimens(out.get(), times) != 0)
                throw fs::filesystem_error("cannot set the times of the copy", dst, last_error());
            if (::fsync(out.get()) != 0) throw fs::filesystem_error("cannot flush the copy", dst, last_error());
            if (out.close() != 0) throw fs::filesystem_error("cannot write the copy", dst, last_error());
        } catch (...) {
            ::unlinkat(to.fd(), staging.c_str(), 0);
            throw;
        }
    }
    try {
        publish_fence::check(dst);
    } catch (...) {
        ::unlinkat(to.fd(), staging.c_str(), 0);
        throw;
    }
    if (::renameat(to.fd(), staging.c_str(), to.fd(), dst_name.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlinkat(to.fd(), staging.c_str(), 0);
        throw fs::filesystem_error("cannot put the file in place", src, dst, ec);
    }
    // The source's bytes were on disk already; the new name is once its folder is flushed.
    if (placing == held_folder::Placing::publish) durable::flush_folder(dst.parent_path());
}

void CopyBatch::copy_tree(const fs::path& src, const fs::path& dst, bool keep_times) {
    copy_entry(folder_of(dst), src, dst, keep_times, filled_, renamed_);
}

void CopyBatch::make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
        missing.push_back(at);
        if (at.parent_path() == at) break;
    }
    // Below a job's pins the folders are made one name at a time in the folders held, no
    // link followed.
    held_folder::HeldFolder::make(folder);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) note(renamed_, it->parent_path());
}

void CopyBatch::finish() {
    // Every file of the batch flushed together with the folders that hold them, then the
    // folders that only gained a folder.
    durable::flush_folders(filled_);
    for (const fs::path& folder : renamed_)
        if (std::find(filled_.begin(), filled_.end(), folder) == filled_.end()) durable::flush_folder(folder);
    filled_.clear();
    renamed_.clear();
}

void copy_tree(const fs::path& src, const fs::path& dst, bool keep_times) {
    CopyBatch batch;
    batch.copy_tree(src, dst, keep_times);
    batch.finish();
}

}  // namespace tsy::atomic_io
