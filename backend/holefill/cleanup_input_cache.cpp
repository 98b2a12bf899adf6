#include "backend/holefill/cleanup_input_cache.h"

#include <algorithm>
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
fs::path record_of(const fs::path& entry) { return entry.parent_path() / (entry.filename().string() + std::string(RECORD_SUFFIX)); }

// Why the entry may not be used, or empty when it is whole: its record must say its size.
std::string entry_fault(const fs::path& entry) {
    std::error_code ec;
    const auto size = fs::file_size(entry, ec);
    if (ec) return ec.message();
    std::string recorded;
    try {
        recorded = atomic_io::read_bytes(record_of(entry));
    } catch (const fs::filesystem_error&) {
        return "it has no record of its size";
    }
    if (recorded != std::to_string(size)) return fmt::format("it holds {} bytes where {} were kept", size, recorded);
    return {};
}

void drop(const fs::path& entry) {
    std::error_code ec;
    fs::remove(record_of(entry), ec);
    fs::remove(entry, ec);
}

// Keeps `just_kept` and the other entries used last (by their records' times), MAX_ENTRIES
// in all, and removes the rest, with entries that have no record, records that have no
// entry, and what dead writers left.
void evict(const fs::path& cache, const fs::path& just_kept) {
    atomic_io::sweep_staging(cache);
    std::vector<std::pair<fs::file_time_type, fs::path>> kept;
    std::vector<fs::path> dropped;
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = p.filename().string();
        if (atomic_io::is_staging_name(name)) continue;
        std::error_code tec;
        if (name.ends_with(RECORD_SUFFIX)) {
            if (!fs::exists(cache / name.substr(0, name.size() - RECORD_SUFFIX.size()), tec)) fs::remove(p, tec);
            continue;
        }
        if (p == just_kept) continue;
        const auto used = fs::last_write_time(record_of(p), tec);
        if (tec)
            dropped.push_back(p);
        else
            kept.emplace_back(used, p);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = MAX_ENTRIES - 1; i < kept.size(); ++i) dropped.push_back(kept[i].second);
    for (const fs::path& p : dropped) {
        drop(p);
        log().info("removed %s from the input cache %s", p.filename().string(), cache.string());
    }
}

// Writes the entry's record (its size, and by its time when it was used last).
void record(const fs::path& entry) { atomic_io::write_text(record_of(entry), std::to_string(fs::file_size(entry))); }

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
    std::error_code ec;
    if (!fs::is_regular_file(e.path, ec)) return e;
    const std::string fault = entry_fault(e.path);
    if (fault.empty()) {
        e.found = true;
        return e;
    }
    log().warning("dropped the cached %s from %s: %s", target.filename().string(), e.path.parent_path().string(),
                  fault);
    drop(e.path);
    return e;
}

void prepare_cleanup_input(const Entry& entry, const fs::path& layer_dir, const fs::path& target,
                           const std::function<void()>& encode) {
    std::error_code ec;
    if (entry.found) {
        (void)held_folder::HeldFolder::make(target.parent_path());
        try {
            atomic_io::link_or_copy(entry.path, target);
            record(entry.path);
            log().info("reused the cached %s for %s", target.filename().string(), layer_dir.string());
            return;
        } catch (const fs::filesystem_error& e) {
            // Evicted meanwhile, or unreadable: made afresh.
            log().warning("could not reuse the cached %s for %s: %s", target.filename().string(), layer_dir.string(),
                          e.what());
        }
    }
    encode();
    if (!fs::is_regular_file(target, ec)) throw Error("the encoder left no movie at " + target.string());
    const fs::path cache = entry.path.parent_path();
    try {
        tsy::durable::make_folders(cache);
        atomic_io::link_or_copy(target, entry.path);
        record(entry.path);
    } catch (const std::exception& e) {
        drop(entry.path);
        log().warning("could not keep %s in the input cache %s: %s", target.filename().string(), cache.string(),
                      e.what());
    }
    evict(cache, entry.path);
}

void prepare_cleanup_input(const fs::path& layer_dir, const fs::path& target, const std::vector<fs::path>& sources,
                           const Json& key, const std::function<void()>& encode) {
    prepare_cleanup_input(look_up(layer_dir, target, sources, key), layer_dir, target, encode);
}

}  // namespace tsy::cleanup_input_cache
