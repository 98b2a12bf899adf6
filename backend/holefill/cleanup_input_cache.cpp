#include "backend/holefill/cleanup_input_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/text_digest.h"

namespace tsy::cleanup_input_cache {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.cleanup_input_cache");
    return logger;
}

// The record beside an entry: the entry's size in bytes, written once the entry is whole.
std::string record_name(const std::string& entry) { return entry + std::string(RECORD_SUFFIX); }

// The cache folder as the run's writers reach it (below the layer's pin one name at a time,
// no link followed): none when it is not there yet.
std::optional<held_folder::HeldFolder> open_cache(const fs::path& cache) {
    try {
        return held_folder::HeldFolder::open(cache);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

// What stands at `name` in the cache, never followed: none when nothing does.
std::optional<struct stat> entry_stat(const held_folder::HeldFolder& cache, const std::string& name) {
    struct stat st {};
    if (::fstatat(cache.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Why the entry may not be used, or empty when it is whole: it must be a regular file (a
// link is never taken for one) whose record says its size.
std::string entry_fault(const held_folder::HeldFolder& cache, const std::string& name) {
    const auto st = entry_stat(cache, name);
    if (!st) return "it is gone";
    if (!S_ISREG(st->st_mode)) return "it is not a regular file";
    std::string recorded;
    try {
        const int fd = held_folder::open_file_in(cache, record_name(name));
        char buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && recorded.size() < 64) recorded.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    } catch (const fs::filesystem_error&) {
        return "it has no record of its size";
    }
    if (recorded != std::to_string(st->st_size)) return fmt::format("it holds {} bytes where {} were kept", st->st_size, recorded);
    return {};
}

void drop(const held_folder::HeldFolder& cache, const std::string& name) {
    ::unlinkat(cache.fd(), record_name(name).c_str(), 0);
    ::unlinkat(cache.fd(), name.c_str(), 0);
}

// Keeps `just_kept` and the other entries used last (by their records' times), MAX_ENTRIES
// in all, and removes the rest, with entries that have no record, records that have no
// entry, and what dead writers left: all through the cache folder held, never by a path
// that a swapped folder could lead elsewhere.
void evict(const held_folder::HeldFolder& cache, const std::string& just_kept) {
    atomic_io::sweep_staging(cache.path());
    const std::optional<std::vector<std::string>> listed = held_folder::names_at(cache.fd());
    if (!listed) return;
    const std::vector<std::string>& names = *listed;
    std::vector<std::pair<struct timespec, std::string>> kept;
    std::vector<std::string> dropped;
    for (const std::string& name : names) {
        if (atomic_io::is_staging_name(name)) continue;
        if (name.ends_with(RECORD_SUFFIX)) {
            if (!entry_stat(cache, name.substr(0, name.size() - RECORD_SUFFIX.size())))
                ::unlinkat(cache.fd(), name.c_str(), 0);
            continue;
        }
        if (name == just_kept) continue;
        const auto used = entry_stat(cache, record_name(name));
        if (!used)
            dropped.push_back(name);
        else
            kept.emplace_back(used->st_mtim, name);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec : a.first.tv_nsec > b.first.tv_nsec;
    });
    for (std::size_t i = MAX_ENTRIES - 1; i < kept.size(); ++i) dropped.push_back(kept[i].second);
    for (const std::string& name : dropped) {
        drop(cache, name);
        log().info("removed %s from the input cache %s", name, cache.path().string());
    }
}

// Writes the entry's record (its size, and by its time when it was used last).
void record(const held_folder::HeldFolder& cache, const std::string& name) {
    const auto st = entry_stat(cache, name);
    if (!st || !S_ISREG(st->st_mode))
        throw fs::filesystem_error("cannot find the file", cache.path() / name,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    cache.write_bytes(record_name(name), std::to_string(st->st_size));
}

}  // namespace

std::string entry_name(const fs::path& target, const std::vector<fs::path>& sources, const Json& key) {
    // What the user can see change in a source: its content's size and modification time.
    // Not its inode or change time, which a hard link into a track's view moves.
    std::string text = json::dumps(key);
    for (const auto& s : sources) {
        const file_identity::FileKey k = file_identity::file_key(s);
        text += fmt::format("\n{}\t{}:{}", s.string(), k.size, k.mtime_ns);
    }
    return text_digest::hex32(text) + target.extension().string();
}

Entry look_up(const fs::path& layer_dir, const fs::path& target, const std::vector<fs::path>& sources,
              const Json& key) {
    Entry e{layer_dir / CACHE_DIR / entry_name(target, sources, key)};
    const auto cache = open_cache(e.path.parent_path());
    if (!cache) return e;
    const std::string name = e.path.filename().string();
    const auto st = entry_stat(*cache, name);
    if (!st) return e;
    const std::string fault = entry_fault(*cache, name);
    if (fault.empty()) {
        e.found = true;
        return e;
    }
    log().warning("dropped the cached %s from %s: %s", target.filename().string(), e.path.parent_path().string(),
                  fault);
    drop(*cache, name);
    return e;
}

void prepare_cleanup_input(const Entry& entry, const fs::path& layer_dir, const fs::path& target,
                           const std::function<void()>& encode) {
    const std::string name = entry.path.filename().string();
    if (entry.found) {
        (void)held_folder::HeldFolder::make(target.parent_path());
        try {
            atomic_io::link_or_copy(entry.path, target);
            if (const auto cache = open_cache(entry.path.parent_path())) record(*cache, name);
            log().info("reused the cached %s for %s", target.filename().string(), layer_dir.string());
            return;
        } catch (const fs::filesystem_error& e) {
            // Evicted meanwhile, or unreadable: made afresh.
            log().warning("could not reuse the cached %s for %s: %s", target.filename().string(), layer_dir.string(),
                          e.what());
        }
    }
    encode();
    {
        // The movie the encoder left, looked for in its folder as the run reaches it.
        const held_folder::HeldFolder folder = held_folder::HeldFolder::open(target.parent_path());
        struct stat st {};
        if (::fstatat(folder.fd(), target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            throw Error("the encoder left no movie at " + target.string());
    }
    const fs::path cache_path = entry.path.parent_path();
    std::optional<held_folder::HeldFolder> cache;
    try {
        cache = held_folder::HeldFolder::make(cache_path);
        atomic_io::link_or_copy(target, entry.path);
        record(*cache, name);
    } catch (const std::exception& e) {
        if (cache) drop(*cache, name);
        log().warning("could not keep %s in the input cache %s: %s", target.filename().string(), cache_path.string(),
                      e.what());
    }
    if (cache) evict(*cache, name);
}

void prepare_cleanup_input(const fs::path& layer_dir, const fs::path& target, const std::vector<fs::path>& sources,
                           const Json& key, const std::function<void()>& encode) {
    prepare_cleanup_input(look_up(layer_dir, target, sources, key), layer_dir, target, encode);
}

}  // namespace tsy::cleanup_input_cache
