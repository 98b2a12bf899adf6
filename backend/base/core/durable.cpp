#include "backend/base/core/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/worker_pool.h"

namespace tsy::durable {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::atomic<unsigned long long> g_files{0}, g_folders{0};

std::atomic<bool> g_tracing{false};
std::mutex g_trace_mutex;
std::shared_ptr<const detail::Trace>& trace_slot() {
    static std::shared_ptr<const detail::Trace> trace;
    return trace;
}

void traced(detail::Flush kind, int fd) {
    if (!g_tracing.load(std::memory_order_acquire)) return;
    std::shared_ptr<const detail::Trace> trace;
    {
        std::lock_guard<std::mutex> hold(g_trace_mutex);
        trace = trace_slot();
    }
    // A batch's files are flushed on several threads: the trace hears of them one at a time.
    static std::mutex calling;
    std::lock_guard<std::mutex> one_at_a_time(calling);
    if (trace && *trace) (*trace)(kind, fd);
}

int fsync_retrying(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

void flush_file(int fd, const fs::path& shown) {
    if (fsync_retrying(fd) != 0) throw fs::filesystem_error("cannot flush file", shown, last_error());
    g_files.fetch_add(1, std::memory_order_relaxed);
    traced(detail::Flush::file, fd);
}

void flush_folder(int fd, const fs::path& shown) {
    // Some file systems refuse to flush a folder (EINVAL): they order its names themselves.
    if (fsync_retrying(fd) != 0 && errno != EINVAL) throw fs::filesystem_error("cannot flush folder", shown, last_error());
    g_folders.fetch_add(1, std::memory_order_relaxed);
    traced(detail::Flush::folder, fd);
}

void flush_folder(const fs::path& folder) {
    // The folder as the writes reached it (the pinned one under a pin).
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    held_folder::HeldFolder held;
    try {
        held = held_folder::HeldFolder::open(dir);
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot flush folder", dir, e.code());
    }
    flush_folder(held.fd(), dir);
}

namespace {

// Flushes the files `names[i]` of each held folder `held[i]` (shown as `folders[i]`), then
// each folder.
void flush_named(const std::vector<fs::path>& folders, const std::vector<held_folder::HeldFolder>& held,
                 const std::vector<std::vector<std::string>>& names);

}  // namespace

void start_writing(int fd) noexcept { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

void start_writing(const held_folder::HeldFolder& folder, std::string_view name) noexcept {
    try {
        const int fd = held_folder::open_file_in(folder, name);
        start_writing(fd);
        ::close(fd);
    } catch (const std::exception&) {
        // Only a head start: the batch's flush opens the name again and says what it finds.
    }
}

void start_writing(const fs::path& file) noexcept {
    try {
        start_writing(held_folder::HeldFolder::open(file.parent_path()), file.filename().string());
    } catch (const std::exception&) {
        // As above.
    }
}

void flush_folders(const std::vector<fs::path>& folders) {
    // Each folder held once (the pinned one under a pin), each file opened in it without
    // following a link, so a name swapped meanwhile is never flushed for it.
    std::vector<held_folder::HeldFolder> held;
    std::vector<std::vector<std::string>> names;
    for (const fs::path& folder : folders) {
        held.push_back(held_folder::HeldFolder::open(folder));
        names.emplace_back();
        const int listing = ::openat(held.back().fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) throw fs::filesystem_error("cannot flush folder", folder, last_error());
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            const std::error_code ec = last_error();
            ::close(listing);
            throw fs::filesystem_error("cannot flush folder", folder, ec);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || entry->d_type == DT_DIR || entry->d_type == DT_LNK) continue;
            names.back().push_back(name);
        }
    }
    flush_named(folders, held, names);
}

namespace {

// The names noted since their folder's last flush, by the folder's absolute path.
std::mutex g_written_mutex;
std::map<std::string, std::set<std::string>>& written() {
    static std::map<std::string, std::set<std::string>> noted;
    return noted;
}

std::string folder_key(const fs::path& folder) {
    std::error_code ec;
    fs::path whole = fs::absolute(folder, ec);
    if (ec) whole = folder;
    std::string key = whole.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// The threads that wait on a batch's flushes at once, at most, and the files a batch has
// for each: a few files are flushed on the caller's thread alone.
constexpr std::size_t MOST_FLUSHERS = 8;
constexpr std::size_t FILES_A_FLUSHER = 4;

void flush_named(const std::vector<fs::path>& folders, const std::vector<held_folder::HeldFolder>& held,
                 const std::vector<std::vector<std::string>>& names) {
    // The file at `name` of folder `i` opened for a flush, or -1 when it is no regular file
    // (a link, gone meanwhile, or something else: not ours to flush).
    const auto open_file = [&](std::size_t i, const std::string& name) {
        const int fd = ::openat(held[i].fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOENT) return -1;
            throw fs::filesystem_error("cannot flush file", folders[i] / name, last_error());
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Every file's writes started first, then each waited for: the waits overlap instead of
    // following one another, and no more files are open at once than there are flushers.
    for (std::size_t i = 0; i < held.size(); ++i)
        for (const std::string& name : names[i]) {
            const int fd = open_file(i, name);
            if (fd < 0) continue;
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
    // Then the waits, on a few threads at once: a journalling file system commits the
    // flushes that wait together in one go, where one after another each costs a commit of
    // its own (on a disk, a few milliseconds a file: most of a second for a run's frames
    // and previews). The lowest failing file in the batch's order is the one raised.
    std::vector<std::pair<std::size_t, const std::string*>> files;
    for (std::size_t i = 0; i < held.size(); ++i)
        for (const std::string& name : names[i]) files.emplace_back(i, &name);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::size_t failed_at = files.size();
    std::exception_ptr failure;
    const auto flush_files = [&] {
        for (std::size_t at = next++; at < files.size() && !failed.load(); at = next++) {
            const auto& [i, name] = files[at];
            try {
                const int fd = open_file(i, *name);
                if (fd < 0) continue;
                try {
                    flush_file(fd, folders[i] / *name);
                } catch (...) {
                    ::close(fd);
                    throw;
                }
                ::close(fd);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_mutex);
                if (at < failed_at) {
                    failed_at = at;
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    if (files.size() > FILES_A_FLUSHER)
        // Threads the system refuses (a pids limit) leave the work to those it started and
        // to this one.
        worker_pool::start_threads(helpers, std::min(MOST_FLUSHERS, files.size() / FILES_A_FLUSHER) - 1, flush_files,
                                   "the flush", /*at_least=*/0);
    flush_files();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    for (std::size_t i = 0; i < held.size(); ++i) flush_folder(held[i].fd(), folders[i]);
}

}  // namespace

void note_written(const fs::path& file) {
    const std::string key = folder_key(file.parent_path());
    std::lock_guard<std::mutex> hold(g_written_mutex);
    written()[key].insert(file.filename().string());
}

void flush_written(const std::vector<fs::path>& asked) {
    std::vector<fs::path> folders;
    std::vector<std::string> keys;
    std::vector<held_folder::HeldFolder> held;
    std::vector<std::vector<std::string>> names;
    for (const fs::path& folder : asked) {
        const std::string key = folder_key(folder);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        held.push_back(held_folder::HeldFolder::open(folder));
        folders.push_back(folder);
        keys.push_back(key);
        names.emplace_back();
    }
    // The names taken out of the batch before they are flushed: a file noted again while the
    // flush runs (written anew) is flushed by the next one.
    {
        std::lock_guard<std::mutex> hold(g_written_mutex);
        auto& noted = written();
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (const auto it = noted.find(keys[i]); it != noted.end()) {
                names[i].assign(it->second.begin(), it->second.end());
                noted.erase(it);
            }
    }
    try {
        flush_named(folders, held, names);
    } catch (...) {
        std::lock_guard<std::mutex> hold(g_written_mutex);
        auto& noted = written();
        for (std::size_t i = 0; i < keys.size(); ++i) noted[keys[i]].insert(names[i].begin(), names[i].end());
        throw;
    }
}

bool make_folder_at(int parent_fd, const std::string& name, const fs::path& shown) {
    if (::mkdirat(parent_fd, name.c_str(), 0777) != 0) {
        if (errno == EEXIST) return false;
        throw fs::filesystem_error("cannot create directory", shown, last_error());
    }
    flush_folder(parent_fd, shown.parent_path());
    return true;
}

bool make_folders(const fs::path& asked) {
    if (asked.empty()) return false;
    std::error_code ec;
    if (fs::is_directory(asked, ec)) return false;
    fs::path folder = asked.lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
    // The missing folders, outermost first.
    std::vector<fs::path> missing;
    fs::path at = folder;
    while (!at.empty()) {
        if (at.filename().empty() || at.filename() == "." || at.filename() == "..") {
            at = at.parent_path();
            continue;
        }
        if (fs::exists(fs::symlink_status(at, ec))) break;
        missing.push_back(at);
        const fs::path up = at.parent_path();
        if (up == at) break;
        at = up;
    }
    // A link whose target is gone (a models folder moved away, an unmounted share) is said
    // as such: "Not a directory" or "No such file" would send its owner looking for the
    // wrong thing.
    const auto refuse_link_to_nothing = [&] {
        if (!fs::is_symlink(fs::symlink_status(at, ec)) || fs::exists(at, ec)) return;
        const fs::path target = fs::read_symlink(at, ec);
        throw fs::filesystem_error(
            "cannot create directory: " + at.string() + " is a link to " + target.string() + ", which does not exist",
            folder, std::make_error_code(std::errc::no_such_file_or_directory));
    };
    bool made = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            if (errno == EEXIST && fs::is_directory(*it, ec)) continue;
            const std::error_code error = last_error();
            if (it == missing.rbegin()) refuse_link_to_nothing();
            throw fs::filesystem_error("cannot create directory", *it, error);
        }
        made = true;
        const fs::path parent = it->parent_path().empty() ? fs::path(".") : it->parent_path();
        flush_folder(parent);
    }
    // What create_directories refuses: a name on the way that is not a folder.
    if (!fs::is_directory(folder, ec)) {
        if (missing.empty()) refuse_link_to_nothing();
        throw fs::filesystem_error("cannot create directory", folder, std::make_error_code(std::errc::not_a_directory));
    }
    return made;
}

bool make_folders(const fs::path& folder, std::error_code& ec) noexcept {
    ec.clear();
    try {
        return make_folders(folder);
    } catch (const fs::filesystem_error& e) {
        ec = e.code();
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return false;
}

bool make_folder(const fs::path& folder) {
    std::error_code ec;
    if (::mkdir(folder.c_str(), 0777) != 0) {
        const int err = errno;
        if (err == EEXIST && fs::is_directory(folder, ec)) return false;
        throw fs::filesystem_error("cannot create directory", folder, std::error_code(err, std::generic_category()));
    }
    flush_folder(folder.parent_path().empty() ? fs::path(".") : folder.parent_path());
    return true;
}

Counts counts() {
    return {g_files.load(std::memory_order_relaxed), g_folders.load(std::memory_order_relaxed)};
}

namespace detail {

void set_trace(Trace trace) {
    std::lock_guard<std::mutex> hold(g_trace_mutex);
    trace_slot() = trace ? std::make_shared<const Trace>(std::move(trace)) : nullptr;
    g_tracing.store(static_cast<bool>(trace_slot()), std::memory_order_release);
}

}  // namespace detail

}  // namespace tsy::durable
