#include "backend/base/core/atomic_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/server_time.h"
#include "backend/base/core/small_file.h"

namespace tsy::atomic_io {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_counter{0};

// Longest file name the usual Linux file systems accept.
constexpr std::size_t kNameMax = NAME_MAX;

// What a whole-file read takes at most: far above any record, plate list or script the
// program reads whole, and a bound on a file that would not end.
constexpr std::uintmax_t READ_BYTES_MAX = std::uintmax_t{1} << 30;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

[[noreturn]] void fail(const std::string& what, const fs::path& target, const fs::path& tmp,
                       std::error_code ec) {
    if (tmp.empty()) throw fs::filesystem_error(what, target, ec);
    throw fs::filesystem_error(what, target, tmp, ec);
}

// Cuts a byte string to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, std::size_t n) {
    if (s.size() <= n) return s;
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

void sync_and_close(int fd, const fs::path& target, const fs::path& tmp) {
    try {
        durable::flush_file(fd, tmp);
    } catch (const fs::filesystem_error& e) {
        ::close(fd);
        fail("cannot flush file", target, tmp, e.code());
    }
    if (::close(fd) != 0) fail("cannot write file", target, tmp, last_error());
}

// Makes the rename itself durable: until the folder is flushed, a power cut may bring the
// old name back, so a failure is reported like the write's own.
void sync_folder(const fs::path& target) {
    durable::flush_folder(target.parent_path());
}

void move_into_place(const fs::path& tmp, const fs::path& target) {
    publish_fence::check(target);
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        fail("cannot replace file", target, tmp, last_error());
    sync_folder(target);
}

}  // namespace

namespace {

// "<pid>-<counter>-<kernel tag>".
std::string tag_of(unsigned long counter) {
    return std::to_string(::getpid()) + "-" + std::to_string(counter) + "-" + kernel_tag();
}

}  // namespace

std::string writer_tag() { return tag_of(detail::next_counter()); }

namespace detail {

unsigned long next_counter() { return g_counter.fetch_add(1); }

fs::path image_staging_name(const fs::path& target, unsigned long counter) { return temp_name(target, counter); }

fs::path temp_name(const fs::path& target, unsigned long counter) {
    const std::string name = target.filename().string();
    std::string ext = target.extension().string();
    // An extension of digits alone would put a frame number back at the end.
    if (ext.size() > 1 && ext.find_first_not_of("0123456789", 1) == std::string::npos) ext.clear();
    std::string tag = "." + tag_of(counter) + ".tmp";
    // Without an extension "tmp" would be read as one, and the counter before it as a number.
    if (ext.empty()) tag += ".tmp";
    // Keep the result within one file-name length: shorten the copied name, never the
    // tag or the extension.
    const std::size_t fixed = 1 + tag.size() + ext.size();
    const std::size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
    std::string leaf = "." + cut_utf8(name, room) + tag + ext;
    return target.parent_path() / leaf;
}

}  // namespace detail

void write_bytes(const fs::path& target, std::string_view data) { write_bytes(target, data, true); }

void write_bytes(const fs::path& target, std::string_view data, bool durable) {
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(target.parent_path());
    } catch (const fs::filesystem_error& e) {
        fail("cannot create temporary file for", target, e.path1(), e.code());
    }
    folder.write_bytes(target.filename().string(), data, durable);
}

void flush_folder(const fs::path& folder) { durable::flush_folders({folder}); }

void write_text(const fs::path& target, std::string_view text) { write_bytes(target, text); }

void replace_with(const fs::path& target, const std::function<void(const fs::path& tmp)>& writer) {
    // The target's folder held as HeldFolder::open reaches it (below a pin, one name at a
    // time, no link followed), the temporary file made exclusively in it, and the writer
    // handed a path through this process's descriptor of the folder: a folder on the way
    // swapped for a link meanwhile never receives the file, nor its rename.
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(target.parent_path());
    } catch (const fs::filesystem_error& e) {
        fail("cannot create temporary file for", target, e.path1(), e.code());
    }
    const std::string name = target.filename().string();
    std::string leaf;
    int made = -1;
    for (int attempt = 0; attempt < 1000 && made < 0; ++attempt) {
        leaf = detail::temp_name(fs::path(name), detail::next_counter()).string();
        made = ::openat(folder.fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (made < 0 && errno != EEXIST && errno != EINTR)
            fail("cannot create temporary file for", target, target.parent_path() / leaf, last_error());
    }
    if (made < 0)
        fail("cannot create temporary file for", target, target.parent_path() / leaf,
             std::make_error_code(std::errc::file_exists));
    ::close(made);
    const fs::path tmp = held_folder::descriptor_path(folder.fd()) / leaf;
    try {
        writer(tmp);
        // Flush what the writer left; the file must still be there under its name.
        int fd = ::openat(folder.fd(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail("cannot open written file", target, target.parent_path() / leaf, last_error());
        sync_and_close(fd, target, target.parent_path() / leaf);
        publish_fence::check(target);
        if (::renameat(folder.fd(), leaf.c_str(), folder.fd(), name.c_str()) != 0)
            fail("cannot replace file", target, target.parent_path() / leaf, last_error());
        ::fsync(folder.fd());
    } catch (...) {
        ::unlinkat(folder.fd(), leaf.c_str(), 0);
        throw;
    }
}

void atomic_replace(const fs::path& tmp, const fs::path& target) {
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open the finished file", target, tmp, last_error());
    try {
        durable::flush_file(fd, tmp);
    } catch (const fs::filesystem_error& e) {
        ::close(fd);
        fail("cannot flush the finished file", target, tmp, e.code());
    }
    ::close(fd);
    move_into_place(tmp, target);
}

std::string read_bytes(const fs::path& path) {
    // Through the one bounded reader: a FIFO or a device planted where a file belongs is
    // refused at once instead of blocking the open or reading without end.
    try {
        return small_file::read_small_file(path, READ_BYTES_MAX, /*follow_link=*/true, "file");
    } catch (const ValueError& e) {
        throw fs::filesystem_error(e.what(), path, std::make_error_code(std::errc::invalid_argument));
    }
}

namespace {

std::string_view leaf_of(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::vector<std::string_view> dot_fields(std::string_view leaf) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = leaf.find('.', start);
        out.push_back(leaf.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The fields of a staging name after the copied name's own first field.
std::size_t first_tag_field(std::string_view leaf) { return leaf.starts_with('.') ? 2 : 1; }

// The writer a staging name names: its pid, and the kernel it ran on when the name says.
struct Writer {
    std::int64_t pid = 0;
    std::optional<std::string> kernel{};
};

// The writer a staging name carries ("<pid>-<n>-<kernel>", or the earlier "<pid>-<n>" and
// "tmp-<pid>-<n>"), or none.
std::optional<Writer> writer_of(std::string_view leaf) {
    const auto fields = dot_fields(leaf);
    for (std::size_t i = first_tag_field(leaf); i < fields.size(); ++i) {
        std::string_view f = fields[i];
        if (f.starts_with("tmp-")) f.remove_prefix(4);
        const auto dash = f.find('-');
        if (dash == std::string_view::npos) continue;
        const std::string_view pid = f.substr(0, dash);
        std::string_view counter = f.substr(dash + 1);
        std::optional<std::string> kernel;
        if (const auto second = counter.find('-'); second != std::string_view::npos) {
            kernel = std::string(counter.substr(second + 1));
            counter = counter.substr(0, second);
            if (kernel->size() != 8 || kernel->find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        }
        if (!all_digits(pid) || !all_digits(counter) || pid.size() > 9) continue;
        return Writer{std::stoll(std::string(pid)), kernel};
    }
    return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and
// parentheses); field 3 of the file (the state) comes first.
std::optional<std::vector<std::string>> proc_stat_fields(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> out;
    for (std::string f; rest >> f;) out.push_back(f);
    return out;
}

std::optional<double> boot_time() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("btime ")) return std::stod(line.substr(6));
    return std::nullopt;
}

}  // namespace

std::optional<unsigned long long> process_start_ticks(std::int64_t pid) {
    const auto fields = proc_stat_fields(pid);
    // starttime is field 22 of the file, the 20th after the command name.
    if (!fields || fields->size() < 20 || (*fields)[0] == "Z") return std::nullopt;
    try {
        return std::stoull((*fields)[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string boot_id() {
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string text;
        std::getline(in, text);
        return text;
    }();
    return id;
}

std::string pid_namespace() {
    static std::mutex mutex;
    static pid_t read_by = 0;
    static std::string ns;
    std::lock_guard<std::mutex> hold(mutex);
    if (read_by != ::getpid()) {
        char buf[128];
        const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        ns = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        read_by = ::getpid();
    }
    return ns;
}

std::string kernel_tag() {
    // FNV-1a: the same on every host and build, so that a tag reads the same wherever it is judged.
    std::uint32_t hash = 2166136261u;
    for (const char c : boot_id() + "/" + pid_namespace()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = hex[hash & 0xF];
    return out;
}

bool is_staging_name(std::string_view name) {
    const std::string_view leaf = leaf_of(name);
    const auto fields = dot_fields(leaf);
    for (std::size_t i = first_tag_field(leaf); i < fields.size(); ++i)
        if (fields[i] == "tmp" || fields[i].starts_with("tmp-")) return true;
    return false;
}

std::optional<std::string> process_identity(std::int64_t pid) {
    const auto ticks = process_start_ticks(pid);
    if (!ticks) return std::nullopt;
    return boot_id() + ":" + std::to_string(*ticks);
}

std::optional<double> process_started_at(std::int64_t pid) {
    const auto ticks = process_start_ticks(pid);
    const auto booted = boot_time();
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !booted || per_second <= 0) return std::nullopt;
    return *booted + static_cast<double>(*ticks) / static_cast<double>(per_second);
}

std::optional<double> process_age(std::int64_t pid) {
    const auto ticks = process_start_ticks(pid);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    struct timespec up {};
    if (!ticks || per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return std::nullopt;
    const double uptime = static_cast<double>(up.tv_sec) + static_cast<double>(up.tv_nsec) / 1e9;
    return uptime - static_cast<double>(*ticks) / static_cast<double>(per_second);
}

std::optional<bool> process_began_by(std::int64_t pid, fs::file_time_type written, fs::file_time_type server_now) {
    const auto age = process_age(pid);
    if (!age) return std::nullopt;
    return *age + 1.0 >= std::chrono::duration<double>(server_now - written).count();
}

std::vector<std::string> sweep_staging(const fs::path& folder) {
    std::vector<std::string> removed;
    // Through the folder as HeldFolder::open reaches it (the pinned one under a pin), each
    // name looked at and removed in it without following a link.
    held_folder::HeldFolder held;
    try {
        held = held_folder::HeldFolder::open(folder);
    } catch (const fs::filesystem_error&) {
        return removed;
    }
    const int listing = ::openat(held.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return removed;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return removed;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    // The folder's file-server time, read once and only when a file's writer may still run.
    std::optional<fs::file_time_type> server_now;
    bool server_unknown = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string leaf = entry->d_name;
        if (!is_staging_name(leaf)) continue;
        struct stat info {};
        if (::fstatat(held.fd(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
        if (const auto writer = writer_of(leaf)) {
            // A pid means something on its own kernel only: another host's, another
            // container's or an earlier boot's staging file is left to its writer's kernel.
            if (writer->kernel && *writer->kernel != kernel_tag()) continue;
            if (writer->pid == static_cast<std::int64_t>(::getpid())) continue;
            // A live process that started before the file was last written may be its
            // writer; one that started later cannot be. Where that cannot be told, the
            // file stays.
            if (process_start_ticks(writer->pid)) {
                if (!server_now && !server_unknown) {
                    try {
                        server_now = server_time::now_in(folder);
                    } catch (const fs::filesystem_error&) {
                        server_unknown = true;
                    }
                }
                if (!server_now) continue;
                const auto written = server_time::from_timespec(static_cast<long long>(info.st_mtim.tv_sec),
                                                                static_cast<long>(info.st_mtim.tv_nsec));
                if (process_began_by(writer->pid, written, *server_now).value_or(false)) continue;
            }
        }
        if (::unlinkat(held.fd(), leaf.c_str(), 0) == 0) removed.push_back(leaf);
    }
    return removed;
}

}  // namespace tsy::atomic_io
