#include "backend/base/core/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/values.h"
#include "backend/base/core/publish_fence.h"

namespace fs = std::filesystem;

namespace tsy::held_folder {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A look at `folder` that failed with `err`: said as storage that cannot be reached when it
// is (unreachable_folder), else as `what` with the error.
fs::filesystem_error failed_look(const fs::path& folder, int err, const char* what) {
    if (fs_util::unreachable(err)) return unreachable_folder(folder, err);
    return fs::filesystem_error(what, folder, std::error_code(err, std::generic_category()));
}

// One name directly in a folder: nothing that would lead elsewhere.
void check_bare(std::string_view name, const fs::path& folder) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw fs::filesystem_error("not a file name in the folder", folder / std::string(name),
                                   std::make_error_code(std::errc::invalid_argument));
}

void write_all(int fd, std::string_view data, const fs::path& target, const fs::path& tmp) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw fs::filesystem_error("cannot write file", target, tmp,
                                       n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// What a link at a lock's name points at, for the refusal.
std::string link_words(int dirfd, const std::string& name) {
    char buf[4096];
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return " to " + values::repr(std::string(buf, static_cast<std::size_t>(n)));
}

// With `create` a missing lock file is made; without it none is, and -1 (errno ENOENT) says so.
int lock_at(int dirfd, const std::string& name, const fs::path& shown, bool create = true) {
    const int how = create ? O_RDWR | O_CREAT : O_RDONLY;
    int fd;
    do fd = ::openat(dirfd, name.c_str(), how | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && !create && errno == ENOENT) return -1;
    if (fd < 0 && errno == ELOOP)
        throw ValueError("the lock file " + values::repr(shown.string()) + " is a link" + link_words(dirfd, name) +
                         "; a lock file is never followed: remove the link and run again");
    if (fd < 0) throw fs::filesystem_error("cannot open lock file", shown, last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const unsigned mode = st.st_mode;
        ::close(fd);
        throw ValueError("the lock file " + values::repr(shown.string()) + " is " + small_file::kind_of(mode) +
                         ", not a file: remove it and run again");
    }
    return fd;
}

struct Pinned {
    unsigned long id;
    fs::path path;  // absolute and normal
    int fd;         // owned by the Pin
    FolderIdentity identity;  // as pinned; zero when it could not be told
};

// The pins keyed by their folder's path (absolute and normal), those of one path in the
// order they were made. A job pins a folder per layer and every write by path asks for the
// pin above it, so the lookup walks the parents of the path asked for, never the pins.
struct PinTable {
    std::unordered_map<std::string, std::vector<Pinned>> by_path;
    std::unordered_map<unsigned long, std::string> path_of;
};

std::mutex pins_mutex;
PinTable& pins() {
    static PinTable all;
    return all;
}
unsigned long next_pin_id = 0;

// The pinned folder nearest above `want` (or at it), as a descriptor of its own and the
// names below it; none when no pin covers it. `identity`, when given, gets the pinned
// folder's identity as it was pinned.
std::optional<std::pair<HeldFolder, fs::path>> pinned_above(const fs::path& want, FolderIdentity* identity = nullptr) {
    std::lock_guard<std::mutex> lock(pins_mutex);
    const PinTable& table = pins();
    if (table.by_path.empty()) return std::nullopt;
    const std::string full = want.string();
    const Pinned* best = nullptr;
    std::size_t cut = full.size();
    // From the path itself up to the root, the first pinned one is the nearest.
    for (std::string_view at = full;;) {
        if (auto it = table.by_path.find(std::string(at)); it != table.by_path.end() && !it->second.empty()) {
            best = &it->second.front();
            cut = at.size();
            break;
        }
        const std::size_t slash = at.find_last_of('/');
        if (slash == std::string_view::npos || at.size() <= 1) break;
        at = at.substr(0, slash == 0 ? 1 : slash);
    }
    if (!best) return std::nullopt;
    std::string below = full.substr(cut);
    while (!below.empty() && below.front() == '/') below.erase(below.begin());
    const fs::path rest = below.empty() ? fs::path(".") : fs::path(below);
    const int fd = ::fcntl(best->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw fs::filesystem_error("cannot open the folder", best->path, last_error());
    if (identity) *identity = best->identity;
    return std::make_pair(HeldFolder(fd, best->path), rest);
}

// The pinned folder nearest above `want`, refused when it has been removed. The look is
// made outside the pins' lock, on a descriptor of its own: a mount that hangs holds up
// this writer only. A look that fails is no removal: a file server restarting answers
// every call with an error for a while, the folder still there.
std::optional<std::pair<HeldFolder, fs::path>> pinned_standing(const fs::path& want) {
    FolderIdentity identity;
    auto pinned = pinned_above(want, &identity);
    if (!pinned) return pinned;
    const HeldFolder& held = pinned->first;
    const auto removed = [&held] {
        return fs::filesystem_error("the folder was removed while a job wrote it", held.path(),
                                    std::make_error_code(std::errc::no_such_file_or_directory));
    };
    struct stat st {};
    if (::fstat(held.fd(), &st) == 0) {
        if (st.st_nlink == 0) throw removed();
        return pinned;
    }
    const int err = errno;
    if (err == ENOENT) throw removed();
    if (!fs_util::unreachable(err)) throw fs::filesystem_error("cannot open the folder", held.path(), last_error());
    // A stale handle is also what a network share answers for a folder removed on the
    // server: its path tells the two apart, once the storage answers for it.
    struct stat there {};
    if (::stat(held.path().c_str(), &there) != 0) {
        if (fs_util::unreachable(errno)) throw unreachable_folder(held.path(), err);
        throw removed();
    }
    const bool known = identity.ino != 0;
    if (known && (static_cast<unsigned long long>(there.st_dev) != identity.dev ||
                  static_cast<unsigned long long>(there.st_ino) != identity.ino))
        throw removed();
    throw unreachable_folder(held.path(), err);
}

}  // namespace

namespace {

// The folder the names below a pinned folder lead to, each opened (and, with `make`, made)
// in turn without following a link.
HeldFolder below_pin(std::pair<HeldFolder, fs::path> pinned, bool make) {
    HeldFolder held = std::move(pinned.first);
    for (const fs::path& part : pinned.second)
        if (part != ".") held = held.sub(part.string(), make);
    return held;
}

}  // namespace

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

HeldFolder HeldFolder::open(const fs::path& folder) {
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (auto pinned = pinned_standing(fs_util::abs_normal(dir))) return below_pin(std::move(*pinned), /*make=*/false);
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw failed_look(dir, errno, "cannot open the folder");
    return HeldFolder(fd, dir);
}

HeldFolder HeldFolder::make(const fs::path& folder) {
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (auto pinned = pinned_standing(fs_util::abs_normal(dir))) return below_pin(std::move(*pinned), /*make=*/true);
    // The folders it makes are made one name at a time in the folder held above, and each
    // one opened there without following a link: a folder made and then reopened by its
    // path would be whatever that path leads to by then, a link put at the new name right
    // after it was made included. What stands already is the caller's, reached by path.
    // Each folder made has its name flushed into its parent, so that what is written below
    // it survives a power cut with it.
    fs::path whole = dir.lexically_normal();
    if (whole.filename().empty() && whole.has_parent_path()) whole = whole.parent_path();
    std::vector<std::string> missing;
    fs::path base = whole;
    for (;;) {
        const std::string leaf = base.filename().string();
        if (leaf.empty() || leaf == "." || leaf == "..") break;
        struct stat st {};
        if (::lstat(base.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(leaf);
        if (!base.has_parent_path()) {
            base = ".";
            break;
        }
        base = base.parent_path();
    }
    if (missing.empty()) {
        // Nothing to make, or a name that is not a folder: said as the folders' maker says it.
        durable::make_folders(dir);
        return open(dir);
    }
    HeldFolder held;
    try {
        held = open(base.empty() ? fs::path(".") : base);
    } catch (const fs::filesystem_error&) {
        // No folder to make them in (a link to nothing on the way): said as the folders'
        // maker says it.
        durable::make_folders(dir);
        return open(dir);
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) held = held.sub(*name, /*make=*/true);
    HeldFolder out;
    out.fd_ = held.fd_;
    held.fd_ = -1;
    out.path_ = dir;
    return out;
}

HeldFolder HeldFolder::sub(std::string_view name, bool make) const {
    check_bare(name, path_);
    const std::string leaf(name);
    const fs::path shown = path_ / leaf;
    if (make) durable::make_folder_at(fd_, leaf, shown);
    int fd;
    do fd = ::openat(fd_, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw failed_look(shown, errno, "cannot open the folder");
    return HeldFolder(fd, shown);
}

void HeldFolder::write_bytes(std::string_view name, std::string_view data, bool durable) const {
    write_bytes(name, data, durable, {});
}

void HeldFolder::write_bytes(std::string_view name, std::string_view data, bool durable,
                             const std::function<void()>& before_publish) const {
    check_bare(name, path_);
    const fs::path target = path_ / std::string(name);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        tmp = atomic_io::detail::temp_name(fs::path(std::string(name)), atomic_io::detail::next_counter()).string();
        fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            throw fs::filesystem_error("cannot create temporary file for", target, path_ / tmp, last_error());
    }
    if (fd < 0)
        throw fs::filesystem_error("cannot create temporary file for", target, path_ / tmp,
                                   std::make_error_code(std::errc::file_exists));
    try {
        try {
            write_all(fd, data, target, path_ / tmp);
            if (durable) {
                try {
                    ::tsy::durable::flush_file(fd, path_ / tmp);
                } catch (const fs::filesystem_error& e) {
                    throw fs::filesystem_error("cannot flush file", target, path_ / tmp, e.code());
                }
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw fs::filesystem_error("cannot write file", target, path_ / tmp, last_error());
        if (before_publish) before_publish();
        publish_fence::check(target);
        if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0)
            throw fs::filesystem_error("cannot replace file", target, path_ / tmp, last_error());
    } catch (...) {
        ::unlinkat(fd_, tmp.c_str(), 0);
        throw;
    }
    // Makes the rename itself durable: until the folder is flushed a power cut may bring the
    // old file back, or no file at all.
    if (durable) ::tsy::durable::flush_folder(fd_, path_);
}

int HeldFolder::open_lock(std::string_view name) const {
    check_bare(name, path_);
    return lock_at(fd_, std::string(name), path_ / std::string(name));
}

Pin::Pin(HeldFolder folder) : folder_(std::move(folder)) {
    FolderIdentity identity;
    if (struct stat st {}; ::fstat(folder_.fd(), &st) == 0)
        identity = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
    std::lock_guard<std::mutex> lock(pins_mutex);
    id_ = ++next_pin_id;
    const fs::path path = fs_util::abs_normal(folder_.path());
    PinTable& table = pins();
    table.by_path[path.string()].push_back({id_, path, folder_.fd(), identity});
    table.path_of[id_] = path.string();
}

Pin::Pin(Pin&& other) noexcept {
    std::lock_guard<std::mutex> lock(pins_mutex);
    folder_ = std::move(other.folder_);
    id_ = other.id_;
    other.id_ = 0;
}

Pin::~Pin() {
    if (id_ == 0) return;
    std::lock_guard<std::mutex> lock(pins_mutex);
    PinTable& table = pins();
    const auto at = table.path_of.find(id_);
    if (at == table.path_of.end()) return;
    if (auto it = table.by_path.find(at->second); it != table.by_path.end()) {
        std::erase_if(it->second, [this](const Pinned& p) { return p.id == id_; });
        if (it->second.empty()) table.by_path.erase(it);
    }
    table.path_of.erase(at);
}

std::optional<HeldFolder> pinned_folder(const fs::path& folder) {
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    auto pinned = pinned_standing(fs_util::abs_normal(dir));
    if (!pinned) return std::nullopt;
    return below_pin(std::move(*pinned), /*make=*/false);
}

void check_in_place(const fs::path& folder) {
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (!pinned_above(fs_util::abs_normal(dir))) return;
    const HeldFolder held = HeldFolder::open(dir);
    if (!leads_to(held.fd(), dir))
        throw fs::filesystem_error("the folder was moved aside or replaced while a job wrote it", dir,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
}

fs::filesystem_error unreachable_folder(const fs::path& folder, int err) {
    return fs::filesystem_error("the folder cannot be read: its storage cannot be reached now", folder,
                                std::error_code(err, std::generic_category()));
}

bool leads_to(int fd, const fs::path& path) {
    struct stat mine {}, there {};
    if (::fstat(fd, &mine) != 0) throw failed_look(path, errno, "cannot open the folder");
    if (::stat(path.c_str(), &there) != 0) {
        if (fs_util::unreachable(errno)) throw unreachable_folder(path, errno);
        return false;
    }
    return there.st_dev == mine.st_dev && there.st_ino == mine.st_ino;
}

namespace {

FolderIdentity identity_of_fd(int fd, const fs::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failed_look(shown, errno, "cannot open the folder");
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

FolderIdentity identity_of(const fs::path& folder) {
    const HeldFolder held = HeldFolder::open(folder);
    return identity_of_fd(held.fd(), held.path());
}

HeldFolder open_identified(const fs::path& folder, const FolderIdentity& identity) {
    const fs::path whole = fs_util::abs_normal(folder.empty() ? fs::path(".") : folder);
    const auto replaced = [&] {
        return fs::filesystem_error("the folder is not the one the job checked: it was moved aside or replaced since",
                                    whole, std::make_error_code(std::errc::no_such_file_or_directory));
    };
    HeldFolder held;
    try {
        held = whole.has_filename() ? HeldFolder::open(whole.parent_path()).sub(whole.filename().string(), false)
                                    : HeldFolder::open(whole);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory ||
            e.code() == std::errc::no_such_file_or_directory)
            throw replaced();
        throw;
    }
    if (identity_of_fd(held.fd(), whole) != identity) throw replaced();
    return held;
}

int open_lock_file(const fs::path& path) {
    const HeldFolder folder = HeldFolder::open(path.parent_path());
    return lock_at(folder.fd(), path.filename().string(), path);
}

int open_lock_file_if_there(const fs::path& path) {
    HeldFolder folder;
    try {
        folder = HeldFolder::open(path.parent_path());
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return -1;
        throw;
    }
    const std::string name = path.filename().string();
    check_bare(name, folder.path());
    return lock_at(folder.fd(), name, path, /*create=*/false);
}

int take_lock_file(const fs::path& path, const char* failure) {
    const int fd = open_lock_file(path);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        throw fs::filesystem_error(failure, path, ec);
    }
    return fd;
}

namespace {

// Refuses (filesystem_error naming `shown`) what stands at `name` of `dirfd` unless it is a
// regular file: a link is never taken for the file it points at.
void require_regular(int dirfd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("cannot find the file", shown, last_error());
    if (S_ISLNK(st.st_mode))
        throw fs::filesystem_error("the file is a link, which is never followed", shown,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("not a regular file", shown, std::make_error_code(std::errc::invalid_argument));
}

// Removes what `fd` holds (files, folders, links: never followed), then nothing else.
void empty_folder(int fd) {
    for (const std::string& n : names_at(fd).value_or(std::vector<std::string>{})) remove_tree_at(fd, n);
}

}  // namespace

StagingFolder::StagingFolder(const HeldFolder& parent, std::string_view name) : name_(name) {
    check_bare(name, parent.path());
    const int dup = ::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw fs::filesystem_error("cannot open the folder", parent.path(), last_error());
    parent_ = HeldFolder(dup, parent.path());
    for (int attempt = 0;; ++attempt) {
        folder_name_ = "." + name_ + "." + atomic_io::writer_tag() + ".staging";
        if (::mkdirat(parent_.fd(), folder_name_.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt >= 1000)
            throw fs::filesystem_error("cannot make the staging folder", parent_.path() / folder_name_, last_error());
    }
    try {
        self_ = parent_.sub(folder_name_, /*make=*/false);
    } catch (...) {
        ::unlinkat(parent_.fd(), folder_name_.c_str(), AT_REMOVEDIR);
        throw;
    }
}

StagingFolder::~StagingFolder() {
    if (!self_.is_open()) return;
    empty_folder(self_.fd());
    // Only the folder made here, still under its name: one put at the name since is left.
    struct stat mine {}, there {};
    if (::fstat(self_.fd(), &mine) == 0 &&
        ::fstatat(parent_.fd(), folder_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        ::unlinkat(parent_.fd(), folder_name_.c_str(), AT_REMOVEDIR);
}

fs::path descriptor_path(int fd) {
    char buf[64];
    const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
    const std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::to_string(::getpid());
    return fs::path("/proc") / self / "fd" / std::to_string(fd);
}

fs::path StagingFolder::child_path() const { return descriptor_path(self_.fd()) / name_; }

bool StagingFolder::holds_file() const {
    struct stat st {};
    return ::fstatat(self_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Flushes the regular file `name` of `dirfd` (shown as `shown`), never through a link.
void flush_file_at(int dirfd, const std::string& name, const fs::path& shown) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("cannot flush file", shown, last_error());
    try {
        durable::flush_file(fd, shown);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// Whether the two open folders are one.
bool same_folder(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void StagingFolder::publish(bool durable) {
    const fs::path shown = target();
    require_regular(self_.fd(), name_, shown);
    if (durable) flush_file_at(self_.fd(), name_, shown);
    publish_fence::check(shown);
    if (::renameat(self_.fd(), name_.c_str(), parent_.fd(), name_.c_str()) != 0)
        throw fs::filesystem_error("cannot replace file", shown, last_error());
    if (!durable) return;
    // The staging folder goes first, so that the flush below drops its name with the one
    // that puts the file's there: nothing of it comes back after a cut.
    empty_folder(self_.fd());
    struct stat mine {}, there {};
    if (::fstat(self_.fd(), &mine) == 0 &&
        ::fstatat(parent_.fd(), folder_name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino && ::unlinkat(parent_.fd(), folder_name_.c_str(), AT_REMOVEDIR) == 0)
        self_ = HeldFolder();
    durable::flush_folder(parent_.fd(), parent_.path());
}

void move_file(const fs::path& from, const fs::path& to, Placing placing) {
    const HeldFolder src = HeldFolder::open(from.parent_path());
    const HeldFolder dst = HeldFolder::open(to.parent_path());
    const std::string a = from.filename().string(), b = to.filename().string();
    check_bare(a, src.path());
    check_bare(b, dst.path());
    require_regular(src.fd(), a, from);
    const bool publish = placing == Placing::publish;
    if (publish) flush_file_at(src.fd(), a, from);
    publish_fence::check(to);
    if (::renameat(src.fd(), a.c_str(), dst.fd(), b.c_str()) != 0)
        throw fs::filesystem_error("cannot put the file in place", from, to, last_error());
    if (!publish) return;
    durable::flush_folder(dst.fd(), dst.path());
    // The old name must not come back beside the new one either.
    if (!same_folder(src.fd(), dst.fd())) durable::flush_folder(src.fd(), src.path());
}

bool remove_file(const fs::path& file) noexcept {
    try {
        const HeldFolder folder = HeldFolder::open(file.parent_path());
        const std::string name = file.filename().string();
        check_bare(name, folder.path());
        return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
    } catch (...) {
        return false;
    }
}

namespace {

// `remove` of the name of `path` in its folder, the folder reached as HeldFolder::open reaches
// it: success when it or its folder is missing, else the error it met.
using RemoveIn = std::function<std::error_code(const HeldFolder& folder, const std::string& name)>;
std::error_code remove_in_folder(const fs::path& path, const RemoveIn& remove) noexcept {
    try {
        const HeldFolder folder = HeldFolder::open(path.parent_path());
        const std::string name = path.filename().string();
        check_bare(name, folder.path());
        return remove(folder, name);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        return e.code();
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

// unlinkat with `flags`: success when the name went or was not there.
std::error_code unlink_in(int dirfd, const std::string& name, int flags) {
    if (::unlinkat(dirfd, name.c_str(), flags) == 0 || errno == ENOENT) return {};
    return last_error();
}

}  // namespace

std::error_code remove_file_at(const fs::path& file) noexcept {
    return remove_in_folder(file,
                            [](const HeldFolder& folder, const std::string& name) { return unlink_in(folder.fd(), name, 0); });
}

int open_file_in(const HeldFolder& folder, std::string_view name) {
    check_bare(name, folder.path());
    const std::string leaf(name);
    const fs::path shown = folder.path() / leaf;
    int fd;
    do fd = ::openat(folder.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP)
        throw fs::filesystem_error("the file is a link, which is never followed", shown,
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels));
    if (fd < 0) throw fs::filesystem_error("cannot open the file", shown, last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw fs::filesystem_error("not a regular file", shown, std::make_error_code(std::errc::invalid_argument));
    }
    // Reads block as usual from here.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int open_file(const fs::path& file) {
    return open_file_in(HeldFolder::open(file.parent_path()), file.filename().string());
}

std::optional<std::vector<std::string>> names_at(int fd) {
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int err = errno;
        ::close(listing);
        errno = err;
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> out;
    if (const std::optional<HeldFolder> held = pinned_folder(folder)) {
        const std::optional<std::vector<std::string>> names = names_at(held->fd());
        if (!names) throw failed_look(folder, errno, "cannot list the folder");
        for (const std::string& name : *names) {
            struct stat st {};
            if (::fstatat(held->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                out.push_back(name);
        }
        return out;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (entry.is_regular_file(ec)) out.push_back(entry.path().filename().string());
    }
    return out;
}

std::error_code remove_tree_at(int dirfd, const std::string& name) {
    const auto err = [] { return std::error_code(errno, std::generic_category()); };
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return err();
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err();
    const int listing = ::dup(fd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        const std::error_code ec = err();
        if (listing >= 0) ::close(listing);
        ::close(fd);
        return ec;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    std::error_code first;
    for (const std::string& n : names)
        if (const std::error_code ec = remove_tree_at(fd, n); ec && !first) first = ec;
    ::close(fd);
    if (first) return first;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return err();
}

}  // namespace tsy::held_folder

namespace tsy::held_folder {

namespace {

// The folder pinned at exactly `path`, none when no pin holds that very folder.
std::optional<HeldFolder> pinned_at(const fs::path& path) {
    auto pinned = pinned_standing(fs_util::abs_normal(path));
    if (!pinned || pinned->second != fs::path(".")) return std::nullopt;
    return std::move(pinned->first);
}

// Whether `name` of `dirfd` is, unfollowed, the folder held as `fd`.
bool name_is(int dirfd, const std::string& name, int fd) {
    struct stat mine {}, there {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(there.st_mode) && mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

std::error_code remove_folder(const fs::path& path, bool with_contents) noexcept {
    return remove_in_folder(fs_util::abs_normal(path), [&](const HeldFolder& parent, const std::string& name) {
        if (const std::optional<HeldFolder> held = pinned_at(parent.path() / name)) {
            if (with_contents) empty_folder(held->fd());
            if (!name_is(parent.fd(), name, held->fd())) return std::error_code();  // moved aside: the name is another's now
            return unlink_in(parent.fd(), name, AT_REMOVEDIR);
        }
        return with_contents ? remove_tree_at(parent.fd(), name) : unlink_in(parent.fd(), name, AT_REMOVEDIR);
    });
}

}  // namespace

std::error_code remove_tree(const fs::path& path) noexcept { return remove_folder(path, /*with_contents=*/true); }

std::error_code remove_empty_folder(const fs::path& folder) noexcept {
    return remove_folder(folder, /*with_contents=*/false);
}

HeldFolder open_unlinked(const fs::path& folder, int names) {
    if (std::optional<HeldFolder> pinned = pinned_folder(folder)) return std::move(*pinned);
    const fs::path whole = fs_util::abs_normal(folder.empty() ? fs::path(".") : folder);
    std::vector<std::string> below;
    fs::path base = whole;
    for (int i = 0; i < names && base.has_filename(); ++i) {
        below.push_back(base.filename().string());
        base = base.parent_path();
    }
    HeldFolder held = HeldFolder::open(base);
    for (auto name = below.rbegin(); name != below.rend(); ++name) held = held.sub(*name, /*make=*/false);
    return held;
}

}  // namespace tsy::held_folder
