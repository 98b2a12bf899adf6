#include "backend/base/core/held_folder.h"
#include "backend/base/core/durable.h"
#include "backend/shotdirs/cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/clip/export_versioning.h"
#include "backend/base/core/logging.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/shotdirs/tree.h"

namespace tsy::shotdirs {
namespace {

namespace fs = std::filesystem;

const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger("backend.shotdirs");
    return log;
}

// An exclusive flock held for the life of the object. The file is opened afresh each time:
// flock excludes between open file descriptions, so two threads exclude each other as two
// processes do.
class ClaimLock {
public:
    explicit ClaimLock(const fs::path& file) {
        fd_ = held_folder::take_lock_file(file, "cannot lock the run lock");
    }
    ~ClaimLock() { ::close(fd_); }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;

private:
    int fd_ = -1;
};

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

// The high-water mark a mark file's text gives: 0 when it is empty, no integer, not UTF-8
// or negative.
std::int64_t mark_value(const std::string& text) {
    if (!valid_utf8(text)) return 0;
    const auto value = values::try_int(Json(text));
    if (!value) return 0;  // empty, or not an integer
    return std::max<std::int64_t>(0, *value);
}

// Writes `n` as the high-water mark of `layer_dir`, best effort: a failure is logged.
void record_runs_seen(const fs::path& layer_dir, std::int64_t n) {
    try {
        // Replaced, never rewritten in place: a crash mid-write must not leave a mark
        // that reads as 0 and hands out a number that was already used.
        atomic_io::write_text(layer_dir / CLEANUP_RUNS_SEEN, std::to_string(n));
    } catch (const std::system_error& e) {
        logger().warning("could not record the cleanup version high-water mark in %s: %s",
                         layer_dir.string(), e.what());
    }
}

}  // namespace

std::string cleanup_kind_of_folder(std::string_view folder) {
    for (const auto& [kind, kind_folder] : CLEANUP_KINDS) {
        if (kind_folder == folder) return std::string(kind);
    }
    return std::string(folder);
}

std::string cleanup_delivery_kind(std::string_view kind) {
    for (const auto& [known, delivery] : CLEANUP_DELIVERY) {
        if (known == kind) return std::string(delivery);
    }
    std::vector<Json> known;
    for (const auto& entry : CLEANUP_DELIVERY) known.emplace_back(std::string(entry.first));
    throw ValueError("unknown cleanup kind " + values::repr(kind) + " (known: " +
                     values::tuple_repr(known) + ")");
}

std::string cleanup_kind_folder(std::string_view kind) {
    for (const auto& [known, folder] : CLEANUP_KINDS) {
        if (known == kind) return std::string(folder);
    }
    return std::string(kind);
}

std::string cleanup_subdir(std::string_view kind) {
    return std::string(CLEANUP) + "/" + cleanup_kind_folder(kind);
}

std::vector<std::string> cleanup_subdirs() {
    std::vector<std::string> out;
    for (const auto& entry : CLEANUP_KINDS) out.push_back(cleanup_subdir(entry.first));
    return out;
}

std::string cleanup_run_subdir(std::string_view kind, std::int64_t layer_id, std::int64_t version) {
    return cleanup_subdir(kind) + "/" + names::name("layer", layer_id) + "/" +
           export_versioning::version_tag(version);
}

std::string cleanup_run_subdir(std::string_view kind, std::int64_t layer_id, const Json& version) {
    return cleanup_run_subdir(kind, layer_id, values::to_int(version));
}

namespace detail {

std::vector<std::pair<std::int64_t, fs::path>> cleanup_run_versions(const fs::path& layer_dir) {
    std::vector<std::pair<std::int64_t, fs::path>> out;
    std::error_code ec;
    if (!fs::is_directory(layer_dir, ec)) return out;
    // A listing error of an existing folder is the caller's to see.
    for (const auto& entry : fs::directory_iterator(layer_dir)) {
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) continue;  // a link to a folder counts
        const auto number = export_versioning::parse_version_tag(entry.path().filename().string());
        if (!number) continue;
        out.emplace_back(*number, entry.path());
    }
    return out;
}

std::int64_t cleanup_runs_seen(const fs::path& layer_dir) {
    std::string text;
    try {
        text = atomic_io::read_bytes(layer_dir / CLEANUP_RUNS_SEEN);
    } catch (const std::exception&) {
        return 0;
    }
    return mark_value(text);
}

}  // namespace detail

std::int64_t next_cleanup_run(const fs::path& layer_dir) {
    std::int64_t highest = 0;
    fs::path last;
    for (const auto& [number, path] : detail::cleanup_run_versions(layer_dir)) {
        if (number >= highest) last = path;
        highest = std::max(highest, number);
    }
    const std::int64_t seen = detail::cleanup_runs_seen(layer_dir);
    // No number follows the largest one: refused naming what holds it, rather than
    // wrapping round to a negative version.
    if (std::max(highest, seen) == std::numeric_limits<std::int64_t>::max())
        throw ValueError("no version number follows " + (highest >= seen ? "the version folder " + last.string()
                                                                          : "the mark " +
                                                                                (layer_dir / CLEANUP_RUNS_SEEN).string()) +
                         ": rename or remove it to run again");
    return std::max(highest, seen) + 1;
}

std::int64_t claim_cleanup_run(const fs::path& layer_dir) {
    const std::int64_t n = next_cleanup_run(layer_dir);
    try {
        // Made, or reached, as the claim holds it (below a pinned layer folder, no link followed).
        (void)held_folder::HeldFolder::make(layer_dir);
    } catch (const std::system_error& e) {
        logger().warning("could not record the cleanup version high-water mark in %s: %s",
                         layer_dir.string(), e.what());
        return n;
    }
    record_runs_seen(layer_dir, n);
    return n;
}

namespace {

// The next version folder of a layer, made under the layer's claim lock; `made` runs on
// it while the lock is still held.
template <class Made>
auto claim_version_folder(const fs::path& layer_dir, const fs::path& clip_root, Made made) {
    const fs::path& root = clip_root.empty() ? layer_dir : clip_root;
    // The layer folder is held for the claim: its lock, its mark and the version folder are
    // made in the folder checked here, and the version folder held (RunFolderHold) is that
    // one, even when the layer folder's name is swapped for a link meanwhile.
    const held_folder::Pin layer(clip_guard::hold(root, layer_dir, "cleanup run", /*make=*/true));
    ClaimLock lock(layer_dir / CLEANUP_RUNS_LOCK);
    for (;;) {
        const std::int64_t n = next_cleanup_run(layer_dir);
        const fs::path run_dir = layer_dir / export_versioning::version_tag(n);
        // A link under the version's name (one that leads nowhere included) is refused,
        // naming it, rather than failing on "File exists" or writing where it points.
        clip_guard::checked(root, run_dir, "cleanup run");
        // The folder first, then the mark: a claim whose folder cannot be made (its storage
        // failed) takes no number, and from the moment the folder stands it bounds the
        // number from below even where the mark cannot be written.
        // false: the folder stands already (made outside the numbering); that number is
        // taken, and the mark now records it, so the next claim goes past it.
        const bool fresh = tsy::durable::make_folder_at(held_folder::HeldFolder::open(layer_dir).fd(),
                                                        run_dir.filename().string(), run_dir);
        record_runs_seen(layer_dir, n);
        if (fresh) return made(n, run_dir);
    }
}

}  // namespace

std::pair<std::int64_t, fs::path> claim_cleanup_run_folder(const fs::path& layer_dir, const fs::path& clip_root) {
    return claim_version_folder(layer_dir, clip_root, [](std::int64_t n, const fs::path& run_dir) {
        return std::pair<std::int64_t, fs::path>{n, run_dir};
    });
}

RunFolderHold::RunFolderHold(const fs::path& run_dir) {
    // Reached as its layer folder is held (pinned while a run is claimed), never through a link.
    try {
        const held_folder::HeldFolder parent = held_folder::HeldFolder::open(run_dir.parent_path());
        fd_ = ::openat(parent.fd(), run_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } catch (const fs::filesystem_error&) {
        fd_ = -1;
    }
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        logger().warning("could not hold the run folder %s", run_dir.string());
        return;
    }
    const int pinned = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (pinned < 0) {
        const int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "cannot hold the run folder " + run_dir.string());
    }
    pin_.emplace(held_folder::HeldFolder(pinned, run_dir));
}

RunFolderHold::~RunFolderHold() {
    if (fd_ >= 0) ::close(fd_);
}

HeldRunFolder claim_held_cleanup_run_folder(const fs::path& layer_dir, const fs::path& clip_root, bool lend_number) {
    return claim_version_folder(layer_dir, clip_root, [lend_number](std::int64_t n, const fs::path& run_dir) {
        HeldRunFolder claimed{n, run_dir, std::make_shared<RunFolderHold>(run_dir)};
        if (lend_number) {
            // Best effort: a folder without the mark keeps its number.
            try {
                held_folder::HeldFolder::open(run_dir).write_bytes(NUMBER_LENT, "", /*durable=*/false);
            } catch (const std::exception& e) {
                logger().warning("could not lend the number of %s: %s", run_dir.string(), e.what());
            }
        }
        return claimed;
    });
}

int keep_cleanup_run_number(const fs::path& run_dir) noexcept {
    if (!export_versioning::parse_version_tag(run_dir.filename().string())) return 0;  // no version folder
    // Reached as the claim reached it, following no link at the version's name.
    int fd = -1;
    try {
        const held_folder::HeldFolder layer = held_folder::HeldFolder::open(run_dir.parent_path());
        fd = ::openat(layer.fd(), run_dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } catch (const std::system_error& e) {
        return e.code().value() == ENOENT ? 0 : e.code().value();
    } catch (const std::exception&) {
        return EINVAL;
    }
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    const int err = ::unlinkat(fd, std::string(NUMBER_LENT).c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    ::close(fd);
    return err;
}

namespace {

// The version folders named by an owner record ("v<NNN>.owner.json") of `layer_dir` that
// are no longer there.
std::vector<fs::path> orphan_owner_records(const fs::path& layer_dir) {
    static constexpr std::string_view suffix = ".owner.json";
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(layer_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const fs::path folder = layer_dir / name.substr(0, name.size() - suffix.size());
        if (!export_versioning::parse_version_tag(folder.filename().string())) continue;
        std::error_code type_ec;
        if (fs::symlink_status(folder, type_ec).type() == fs::file_type::not_found) out.push_back(folder);
    }
    return out;
}

// Whether the version folder `run_dir` holds NUMBER_LENT: false when that cannot be told.
bool number_lent(const fs::path& run_dir) {
    struct stat st {};
    return ::lstat((run_dir / std::string(NUMBER_LENT)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives back the number of the version folder `run_dir` of `layer_dir`, the layer's lock
// held: see give_back_cleanup_run_number.
bool give_back_number(const fs::path& layer_dir, const fs::path& run_dir) noexcept {
    try {
        const auto number = export_versioning::parse_version_tag(run_dir.filename().string());
        if (!number || *number <= 0) return false;
        // Only a folder known gone, with no owner record left beside it: an answer of storage
        // that cannot be read is no absence.
        for (const fs::path& p : {run_dir, process_owner::record_beside(run_dir)}) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return false;
        }
        for (const auto& [n, folder] : detail::cleanup_run_versions(layer_dir))
            if (n >= *number) return false;
        std::int64_t seen = 0;
        try {
            seen = mark_value(atomic_io::read_bytes(layer_dir / CLEANUP_RUNS_SEEN));
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) return false;
        }
        // A later claim went past it: its number stays used.
        if (seen > *number) return false;
        // The mark stands below it where the claim could not record it: nothing to step back.
        if (seen == *number) atomic_io::write_text(layer_dir / CLEANUP_RUNS_SEEN, std::to_string(*number - 1));
        logger().info("version %s of %s delivered nothing: its number goes to the next run",
                      run_dir.filename().string(), layer_dir.string());
        return true;
    } catch (const std::exception& e) {
        logger().warning("could not give back the number of the unfinished run %s: %s", run_dir.string(), e.what());
    }
    return false;
}

// One look at the layer folder under its lock, as sweep_unheld_cleanup_runs describes;
// true when a folder of another kernel's run is still to be told live or gone.
bool sweep_once(const fs::path& layer_dir, std::string_view record_file,
                const std::function<void(const fs::path&)>& remove) {
    std::error_code ec;
    bool undecided = false;
    ClaimLock lock(layer_dir / CLEANUP_RUNS_LOCK);
    auto versions = detail::cleanup_run_versions(layer_dir);
    // From the highest down: each number given back may free the one below it.
    std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [number, folder] : versions) {
        (void)number;
        const bool finished = fs::exists(folder / std::string(record_file), ec);
        if (ec) continue;
        if (fs::is_symlink(folder, ec) || ec) continue;
        Json judged;
        const auto standing = process_owner::folder_standing(folder, &judged);
        if (finished) {
            // A finished run's record that its owner could not remove (it ended first) goes.
            const fs::path record = process_owner::record_beside(folder);
            const fs::path aside = record.parent_path() / ("." + record.filename().string() + ".ended");
            if (standing == process_owner::Standing::gone && process_owner::take_aside(record, aside, judged))
                held_folder::remove_file_at(aside);
            continue;
        }
        if (standing == process_owner::Standing::live) continue;
        if (standing == process_owner::Standing::undecided) {
            undecided = true;
            continue;
        }
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // A folder without a record (of an earlier build) is judged by its lock: a live run
        // holds it. One whose record was judged gone is settled whoever still holds the lock
        // (a run suspended past its lease); the lock is this sweep's while it is free.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && !standing) {
            ::close(fd);
            continue;
        }
        // Judged by its lock alone, its run has ended on this kernel: a lent number goes
        // back once its folder is gone.
        const bool lent = !standing && number_lent(folder);
        try {
            // A record is taken aside as it was judged, so that an owner that beat again
            // meanwhile keeps its run.
            if (standing) process_owner::remove_settled_folder(folder, judged, remove);
            else remove(folder);
        } catch (const std::exception& e) {
            logger().error("could not remove the unfinished run %s: %s", folder.string(), e.what());
        }
        ::close(fd);
        if (lent) give_back_number(layer_dir, folder);
    }
    // A version folder removed by a recovery (or by hand) leaves its owner record behind:
    // the record goes once its owner is judged gone, as it would have with its folder.
    for (const fs::path& folder : orphan_owner_records(layer_dir)) {
        Json judged;
        const auto standing = process_owner::folder_standing(folder, &judged);
        if (standing == process_owner::Standing::undecided) {
            undecided = true;
            continue;
        }
        if (standing != process_owner::Standing::gone) continue;
        const fs::path record = process_owner::record_beside(folder);
        const fs::path aside = record.parent_path() / ("." + record.filename().string() + ".ended");
        if (process_owner::take_aside(record, aside, judged)) held_folder::remove_file_at(aside);
    }
    return undecided;
}

}  // namespace

bool give_back_cleanup_run_number(const fs::path& run_dir) noexcept {
    try {
        const fs::path layer_dir = run_dir.parent_path();
        ClaimLock lock(layer_dir / CLEANUP_RUNS_LOCK);
        return give_back_number(layer_dir, run_dir);
    } catch (const std::exception& e) {
        logger().warning("could not give back the number of the unfinished run %s: %s", run_dir.string(), e.what());
    }
    return false;
}

void sweep_unheld_cleanup_runs(const fs::path& layer_dir, std::string_view record_file,
                               const std::function<void(const fs::path&)>& remove) {
    std::error_code ec;
    if (!fs::is_directory(layer_dir, ec)) return;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(process_owner::RecordLock::STALE_SECONDS + 2.0);
    while (sweep_once(layer_dir, record_file, remove) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace tsy::shotdirs
