#include "backend/base/mattes/matte_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/server_time.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/random.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/base/jobs/process_owner.h"

namespace fs = std::filesystem;

namespace tsy::matte_transaction {
namespace {

constexpr std::string_view kTrash = ".tessaly/trash";

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.matte_transaction");
    return logger;
}

// A clip-relative path of the journal, refused when it could leave the clip root.
std::optional<fs::path> inside(const fs::path& root, const Json& rel) {
    if (!rel.is_string()) return std::nullopt;
    const fs::path p = fs::path(rel.get<std::string>()).lexically_normal();
    if (p.empty() || p.is_absolute() || *p.begin() == "..") return std::nullopt;
    return root / p;
}

// The clip's own output folders: the only places a journal entry may name. A recovery
// acts on what a journal on disk says, so an entry is trusted only when it stays inside
// one of these without passing through a link.
constexpr std::string_view kOutputRoots[] = {"alpha", "review", "edge_extend", "cleanup", "Mattes"};

// Why `rel` (a path from a journal) must not be acted on, or nothing when it may: resolved
// without following links it lies strictly inside the clip root, inside one of `allowed`
// when that is not empty, and neither it nor any folder on the way to it is a link.
std::optional<std::string> refusal_of(const fs::path& root, const Json& rel,
                                      std::span<const std::string_view> allowed = {}) {
    if (!rel.is_string()) return "is not a path";
    const fs::path p = fs::path(rel.get<std::string>()).lexically_normal();
    if (p.empty() || p.is_absolute() || p == "." || *p.begin() == "..") return "lies outside the clip folder";
    const std::string text = p.generic_string();
    const bool listed = allowed.empty() || std::any_of(allowed.begin(), allowed.end(), [&](std::string_view base) {
                            return text == base || text.starts_with(std::string(base) + "/");
                        });
    if (!listed) return "lies outside the clip's output folders";
    fs::path walk = root;
    for (const fs::path& part : p) {
        walk /= part;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(walk, ec);
        if (st.type() == fs::file_type::not_found) break;
        if (ec) return "cannot be checked: " + ec.message();
        if (st.type() == fs::file_type::symlink) return "passes through the link " + walk.string();
    }
    return std::nullopt;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A folder a settlement would have to reach through a link (or that is no folder of the
// clip): the clip guard's refusal, which names it. What is refused is left as it stands.
class Refused : public ValueError {
public:
    using ValueError::ValueError;
};

// The folder `folder` (below the clip root) reached from the root one name at a time, no
// link followed (made when missing with `make`), and held: the moves and removals of a
// settlement work in the folders held, so a folder swapped for a link meanwhile never has
// a file of another folder moved, replaced or removed. Refused when a link is on the way.
held_folder::HeldFolder hold_in_clip(const fs::path& root, const fs::path& folder, bool make) {
    try {
        return clip_guard::hold(root, folder, "matte transaction", make);
    } catch (const Refused&) {
        throw;
    } catch (const ValueError& e) {
        // A link on the way, or a place outside the root, is refused; a file in the way of a
        // folder is the failure it always was, and keeps the journal for the next attempt.
        const fs::path rel = fs_util::abs_normal(folder).lexically_relative(fs_util::abs_normal(root));
        bool link = rel.empty() || *rel.begin() == "..";
        fs::path at = fs_util::abs_normal(root);
        for (const fs::path& part : rel) {
            if (link || part == ".") continue;
            at /= part;
            std::error_code ec;
            const fs::file_type type = fs::symlink_status(at, ec).type();
            if (type == fs::file_type::symlink) link = true;
            if (type != fs::file_type::directory) break;
        }
        if (link) throw Refused(e.what());
        throw fs::filesystem_error(e.what(), folder, std::make_error_code(std::errc::not_a_directory));
    }
}

// The clip's journal folder held from the clip root: journals, heartbeats and snapshots are
// listed and removed in it, so one that is (or has become) a link never has another
// folder's files taken for journals and removed. None when it is missing; a link there is
// refused with a warning naming it, and nothing of it is read.
std::optional<held_folder::HeldFolder> journal_folder(const fs::path& root) {
    try {
        return hold_in_clip(root, root / std::string(JOURNAL_DIR), /*make=*/false);
    } catch (const Refused& e) {
        log().warning("The matte transaction journals of %s are not read: %s", root.string(), e.what());
    } catch (const fs::filesystem_error&) {
        // none there
    }
    return std::nullopt;
}

// The names in the held folder `folder`.
std::vector<std::string> names_in(const held_folder::HeldFolder& folder) {
    return held_folder::names_at(folder.fd()).value_or(std::vector<std::string>{});
}

// The kind of what stands at `name` of the held folder (not followed when it is a link).
fs::file_type kind_at(const held_folder::HeldFolder& folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::not_found;
    if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
    if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
    if (S_ISREG(st.st_mode)) return fs::file_type::regular;
    return fs::file_type::unknown;
}

// Renames the name `from` of the held folder `a` onto the name `to` of `b`.
void rename_between(const held_folder::HeldFolder& a, const std::string& from, const held_folder::HeldFolder& b,
                    const std::string& to, std::error_code& ec) {
    ec.clear();
    if (::renameat(a.fd(), from.c_str(), b.fd(), to.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
}

// The token of this process in the journals it writes: with the pid it tells a journal of
// this very process from one of a dead process whose pid was reused.
std::string process_token() {
    // A forked child is a process of its own: it takes a token of its own.
    static std::mutex mutex;
    static pid_t made_by = 0;
    static std::string token;
    std::lock_guard<std::mutex> hold(mutex);
    if (made_by != ::getpid()) {
        token = random::uuid4_hex();
        made_by = ::getpid();
    }
    return token;
}

// Journal ids of the transactions this process has begun and not yet settled.
std::mutex active_mutex;
std::set<std::string>& active_ids() {
    static std::set<std::string> ids;
    return ids;
}

bool is_active(const std::string& id) {
    std::lock_guard<std::mutex> lock(active_mutex);
    return active_ids().count(id) > 0;
}

// This process as the journals name their owner: its pid alone is not enough, since the
// system gives a pid again once its process ended (and after a reboot, from the start).
std::string process_start() { return atomic_io::process_identity(::getpid()).value_or(std::string()); }

// Whether the process `pid` is still the one that wrote the journal at `path`. A journal
// names its writer's start ("started"); one written before journals did is taken for its
// writer's only while the process under that pid had started by the time the journal was
// last written.
bool still_the_writer(const Json& journal, std::int64_t pid, const fs::path& path) {
    if (pid <= 0) return false;
    const Json started = journal.value("started", Json());
    if (started.is_string() && !started.get<std::string>().empty())
        return atomic_io::process_identity(pid) == started.get<std::string>();
    if (!subprocess::process_exists(pid)) return false;
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return true;  // nothing tells it apart: leave it to its owner
    // Ages on this machine's boot clock and by the journal folder's file server, never this
    // host's wall clock against the server's stamp.
    std::optional<bool> began;
    try {
        began = atomic_io::process_began_by(pid, written, server_time::now_in(path.parent_path()));
    } catch (const fs::filesystem_error&) {
        return true;
    }
    return began.value_or(true);
}

// The heartbeat record beside journal `id`: {"owner": the journal's holder, "beat": n},
// rewritten by its owner every BEAT_SECONDS while the transaction is open.
fs::path beat_path(const fs::path& dir, const std::string& id) { return dir / (id + ".owner"); }

// How a journal's owner stands, as this process can tell it.
enum class Standing { live, gone, undecided };

// Whether the journal's owner still runs it. A journal of this process is live exactly while
// its transaction is begun and unsettled, whatever refuse_live says. A journal naming its
// holder's owner record is judged by that record on the holder's own kernel, and elsewhere
// by its heartbeat alone: live once this process saw it change, gone once it stood still
// past the lease, undecided until then. A journal without one (of an earlier build) is
// judged by its pid and start on this machine.
// `beat_seen` gets the heartbeat record as it was judged (null when it was not read).
Standing owner_standing(const Json& journal, const std::string& id, const fs::path& path, bool refuse_live,
                        Json& beat_seen) {
    beat_seen = Json();
    auto owner = journal.find("owner");
    if (owner != journal.end() && owner->is_string() && owner->get<std::string>() == process_token())
        return is_active(id) ? Standing::live : Standing::gone;
    if (!refuse_live) return Standing::gone;
    auto holder = journal.find("holder");
    if (holder == journal.end() || !holder->is_object()) {
        const std::int64_t pid = values::to_int_or(journal.value("pid", Json(0)), 0);
        if (owner != journal.end() && owner->is_string() && pid == static_cast<std::int64_t>(::getpid()))
            return Standing::gone;  // this pid's journal, of another process of this pid
        return still_the_writer(journal, pid, path) ? Standing::live : Standing::gone;
    }
    const process_owner::Owner who = process_owner::Owner::read(*holder);
    if (who.known_ended()) return Standing::gone;
    if (who.known_alive()) return Standing::live;
    const fs::path beat = beat_path(path.parent_path(), id);
    const process_owner::Stillness seen = process_owner::read_and_watch(beat, beat_seen);
    if (seen.still_seconds > process_owner::RecordLock::STALE_SECONDS) return Standing::gone;
    return seen.seen_change ? Standing::live : Standing::undecided;
}

// Removes what stands at `live` (a folder tree, a file or a link), into the clip's trash
// when asked.
void clear_live(const fs::path& root, const fs::path& live, bool to_trash) {
    if (!exists_no_follow(live)) return;
    std::error_code ec;
    const bool folder = fs::symlink_status(live, ec).type() == fs::file_type::directory;
    win_safe_files::DeleteResult out;
    if (folder) {
        win_safe_files::SafeDeleteTreeOptions options;
        if (to_trash) options.trash_root = root / std::string(kTrash);
        out = win_safe_files::safe_delete_tree(live, options);
    } else {
        out = win_safe_files::safe_delete(live);
    }
    if (!out.deleted)
        throw fs::filesystem_error("cannot clear the half-written folder: " + out.reason, live,
                                   std::make_error_code(std::errc::io_error));
}

// A path relative to `base` from a journal, refused when it could leave `base`.
std::optional<std::string> plain_relative(const Json& rel) {
    if (!rel.is_string()) return std::nullopt;
    const fs::path p = fs::path(rel.get<std::string>()).lexically_normal();
    if (p.empty() || p.is_absolute() || *p.begin() == ".." || p == ".") return std::nullopt;
    return p.generic_string();
}

bool in_range(const fs::path& file, std::int64_t first, std::int64_t last) {
    const auto n = frame_naming::parse_disk_number(file.filename().string());
    return n && *n >= first && *n <= last;
}

// What a file of a frame-limited output is to its run. A layer's review (its repair
// folder, recovery, export, sidecar, stages) belongs to the publish, not to the run: the
// run's frames in the repair folder are put back only while the review is still the one
// the snapshot saw, and the rest of a review, with whatever else the user keeps in a
// layer's review folder, is neither copied nor put back nor removed.
enum class FilePart { RUN, REPAIR, OTHER };

FilePart part_of(const std::string& rel, bool review_folder) {
    const fs::path p(rel);
    const std::string first = p.begin()->string();
    if (first == matte_review::paths::REVIEW_FIX_NAME) return FilePart::REPAIR;
    if (review_folder) return FilePart::OTHER;
    for (std::string_view name : {matte_review::paths::RECOVER_DIR_NAME, matte_review::paths::SOFT_EXPORT_DIR_NAME,
                                  matte_review::paths::SIDECAR_NAME, matte_review::paths::PREVIOUS_FIX_NAME})
        if (first == name) return FilePart::OTHER;
    if (first.starts_with(matte_review::paths::STAGE_PREFIX)) return FilePart::OTHER;
    return FilePart::RUN;
}

// The layer whose review `live` holds, and whether `live` is the layer's own review folder
// ("review/layer_<id>") rather than an engine's layer folder; none for any other folder.
std::optional<std::pair<std::int64_t, bool>> review_of(const fs::path& root, const fs::path& live) {
    const auto [layer, engine] = matte_review::paths::fix_dir_owner(live, root);
    if (!layer || *layer < 1) return std::nullopt;
    return std::make_pair(*layer, engine == "review");
}

// The frame files of the range under `live` that a frame-limited snapshot takes, relative
// to `live`: the run's own and the review's repair frames.
std::vector<std::string> range_files(const fs::path& live, std::int64_t first, std::int64_t last,
                                     bool review_folder, bool with_repair) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(live, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(live).generic_string();
        const FilePart part = part_of(rel, review_folder);
        if (part == FilePart::OTHER || (part == FilePart::REPAIR && !with_repair)) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory() && !it->is_symlink()) continue;
        if (in_range(it->path(), first, last)) out.push_back(rel);
    }
    if (ec) throw fs::filesystem_error("cannot list the frames of the range", live, ec);
    return out;
}

// Puts back the frame files of a frame-limited backup: the range's files that the run
// added go, the copied ones return; files outside the range stay as the run left them.
// A review that its owner replaced or removed since the snapshot stays as it is now.
// Running it again after an interruption changes nothing more.
void restore_frames(const fs::path& root, const fs::path& live, const fs::path& backup, const Json& entry,
                    const std::string& journal_name) {
    // A journal comes from disk: a missing or mangled member means nothing to put back,
    // never a lookup of an absent key.
    const Json frames = entry.value("frames", Json());
    if (!frames.is_array() || frames.size() != 2) return;
    const std::int64_t first = values::to_int_or(frames[0], 0);
    const std::int64_t last = values::to_int_or(frames[1], -1);
    std::set<std::string> files;
    const Json listed = entry.value("files", Json());
    if (!listed.is_array()) return;
    for (const Json& f : listed)
        if (auto rel = plain_relative(f)) files.insert(*rel);

    const auto review = review_of(root, live);
    std::optional<matte_review::paths::ReviewLock> lock;
    bool same_review = true;
    if (review) {
        lock.emplace(root, review->first);
        const Json seen = entry.value("review_generation", Json());
        same_review = !seen.is_number_integer() || seen.get<std::uint64_t>() == lock->generation();
        if (!same_review)
            log().info("The review of layer %d was published or removed during the run: it stays as it is (%s)",
                       review->first, live.string());
    }
    const bool review_folder = review && review->second;
    // Each folder is held once, reached from the clip root: on either side a folder that is,
    // or has become, a link is refused (a warning naming it) and nothing in it is touched.
    std::map<fs::path, std::optional<held_folder::HeldFolder>> held;
    const auto folder = [&](const fs::path& dir, bool make) -> const held_folder::HeldFolder* {
        auto it = held.find(dir);
        if (it == held.end()) {
            std::optional<held_folder::HeldFolder> one;
            try {
                one = hold_in_clip(root, dir, make);
            } catch (const Refused& e) {
                log().warning("Matte transaction journal %s: refusing to put back frames in %s: %s; nothing in it was "
                              "touched",
                              journal_name, values::repr(dir.lexically_relative(root).generic_string()), e.what());
            }
            it = held.emplace(dir, std::move(one)).first;
        }
        return it->second ? &*it->second : nullptr;
    };
    std::error_code ec;
    if (fs::symlink_status(live, ec).type() == fs::file_type::directory) {
        for (const std::string& rel : range_files(live, first, last, review_folder, same_review)) {
            if (files.count(rel)) continue;
            const fs::path file = live / rel;
            const held_folder::HeldFolder* in = folder(file.parent_path(), false);
            if (in && ::unlinkat(in->fd(), file.filename().c_str(), 0) != 0 && errno != ENOENT)
                throw fs::filesystem_error("cannot remove", file, std::error_code(errno, std::generic_category()));
        }
    }
    for (const std::string& rel : files) {
        const FilePart part = part_of(rel, review_folder);
        if (part == FilePart::OTHER || (part == FilePart::REPAIR && !same_review)) continue;
        const fs::path src = backup / rel;
        if (!exists_no_follow(src)) continue;
        const fs::path dst = live / rel;
        const held_folder::HeldFolder* from = folder(src.parent_path(), false);
        if (!from) continue;
        const held_folder::HeldFolder* to = folder(dst.parent_path(), true);
        if (!to) continue;
        publish_fence::check(dst);
        rename_between(*from, src.filename().string(), *to, dst.filename().string(), ec);
        if (ec) throw fs::filesystem_error("cannot rename", src, dst, ec);
    }
}

// The journal's entry paths, or nothing (after a warning naming the journal) when the entry
// must not be acted on: its live path must stay in the clip's output folders and its
// backup in the clip folder, neither through a link. The writer refuses such paths, so
// only a damaged or planted journal holds one.
struct EntryPaths {
    fs::path live;
    std::optional<fs::path> backup;
};
std::optional<EntryPaths> checked_entry(const fs::path& root, const Json& entry, const std::string& journal_name) {
    const Json live = entry.value("live", Json());
    std::optional<std::string> why = refusal_of(root, live, kOutputRoots);
    std::string what = "live folder";
    Json shown = live;
    const bool absent = entry.value("absent", Json(false)) == Json(true);
    const Json backup = entry.value("backup", Json());
    if (!why && !absent && !backup.is_null()) {
        why = refusal_of(root, backup);
        what = "backup";
        shown = backup;
    }
    if (why) {
        log().warning("Matte transaction journal %s: refusing its entry for %s: the %s %s %s; nothing of it was touched",
                      journal_name, values::repr(live), what, values::repr(shown), *why);
        return std::nullopt;
    }
    EntryPaths out{.live = *inside(root, live), .backup = std::nullopt};
    if (!absent) out.backup = inside(root, backup);
    return out;
}

// Puts the folder tree `backup` in the place of `live` without losing either: the live
// folder is first renamed aside beside itself, and when the backup cannot be moved in (a
// colleague's folder this user may not move, a full disk) it is renamed back before the
// error is raised, so a rollback never clears what it cannot restore.
void swap_in_backup(const fs::path& root, const fs::path& live, const fs::path& backup, bool to_trash) {
    // Both folders reached from the clip root one name at a time and held: the renames
    // happen in them, whatever their paths lead to meanwhile.
    const held_folder::HeldFolder into = hold_in_clip(root, live.parent_path(), /*make=*/true);
    const held_folder::HeldFolder from = hold_in_clip(root, backup.parent_path(), /*make=*/false);
    const std::string name = live.filename().string();
    publish_fence::check(live);
    std::optional<fs::path> aside;
    std::string aside_name;
    std::error_code ec;
    struct stat st {};
    if (::fstatat(into.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        aside_name = "." + name + ".rollback-" + random::uuid4_hex().substr(0, 12);
        aside = live.parent_path() / aside_name;
        rename_between(into, name, into, aside_name, ec);
        if (ec) throw fs::filesystem_error("cannot rename", live, *aside, ec);
    }
    rename_between(from, backup.filename().string(), into, name, ec);
    if (ec) {
        std::error_code back;
        if (aside) rename_between(into, aside_name, into, name, back);
        if (back)
            log().error("Cannot put the run's folder %s back from %s: %s", live.string(), aside->string(), back.message());
        throw fs::filesystem_error("cannot put the snapshot back", backup, live, ec);
    }
    if (!aside) return;
    try {
        clear_live(root, *aside, to_trash);
    } catch (const fs::filesystem_error& e) {
        log().warning("The snapshot is back in %s, but the run's folder set aside stays at %s: %s", live.string(),
                      aside->string(), e.code().message());
    }
}

void roll_back(const fs::path& root, const Json& journal, const std::string& journal_name, bool to_trash = true) {
    auto backups = journal.find("backups");
    if (backups == journal.end() || !backups->is_array()) return;
    for (const auto& entry : *backups) {
        if (!entry.is_object()) continue;
        const std::optional<EntryPaths> paths = checked_entry(root, entry, journal_name);
        if (!paths) continue;
        const std::optional<fs::path> live = paths->live;
        if (entry.value("absent", Json(false)) == Json(true)) {
            // A run makes no review folder of a layer: one there now was published by its owner.
            if (const auto review = review_of(root, *live); review && review->second) continue;
            clear_live(root, *live, to_trash);
            continue;
        }
        const std::optional<fs::path> backup = paths->backup;
        if (!backup) continue;
        if (entry.contains("files")) {
            restore_frames(root, *live, *backup, entry, journal_name);
            continue;
        }
        if (!exists_no_follow(*backup)) continue;
        try {
            swap_in_backup(root, *live, *backup, to_trash);
        } catch (const Refused& e) {
            // A link put on the way since the entry was checked.
            log().warning("Matte transaction journal %s: refusing its entry for %s: %s; nothing of it was touched",
                          journal_name, values::repr(entry.value("live", Json())), e.what());
        }
    }
}

// Removes the journal's snapshot folder, which must lie in the journal folder.
void drop_snapshot(const fs::path& root, const Json& journal) {
    auto rel = plain_relative(journal.value("snapshot", Json()));
    if (!rel || !rel->starts_with(std::string(JOURNAL_DIR) + "/")) return;
    if (refusal_of(root, Json(*rel))) return;  // never removed through a link
    const fs::path snapshot = root / *rel;
    std::error_code ec;
    try {
        ec = held_folder::remove_tree_at(hold_in_clip(root, snapshot.parent_path(), /*make=*/false).fd(), snapshot.filename().string());
    } catch (const Refused&) {
        return;  // a link put on the way since the check: left as it stands
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) ec = e.code();
    }
    if (ec) log().warning("Cannot remove matte transaction snapshot %s: %s", snapshot.string(), ec.message());
}

}  // namespace

namespace {

// Snapshot folders whose journal is gone: a settlement that removed its journal but could
// not drop the snapshot. A journal is always written before its snapshot is made and
// removed after it is dropped, so such a folder belongs to no transaction.
void sweep_orphan_snapshots(const fs::path& clip_root) {
    const fs::path dir = clip_root / std::string(JOURNAL_DIR);
    const std::optional<held_folder::HeldFolder> held = journal_folder(clip_root);
    if (!held) return;
    std::vector<std::string> orphans;
    const std::vector<std::string> names = names_in(*held);
    const auto has = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const std::string& name : names) {
        const fs::path p = dir / name;
        const fs::file_type kind = kind_at(*held, name);
        if (p.extension() == ".owner" && kind == fs::file_type::regular && !has(p.stem().string() + ".json")) {
            // A heartbeat whose journal is gone: its owner removes it right after the journal,
            // so one left behind goes once that owner is known gone.
            Json record;
            const process_owner::Stillness seen = process_owner::read_and_watch(p, record);
            const process_owner::Owner who =
                process_owner::Owner::read(record.is_object() ? record.value("owner", Json()) : Json());
            if (who.known_ended() || seen.still_seconds > process_owner::RecordLock::STALE_SECONDS)
                ::unlinkat(held->fd(), name.c_str(), 0);
            continue;
        }
        if (p.extension() != ".snap" || kind != fs::file_type::directory) continue;
        if (kind_at(*held, p.stem().string() + ".json") == fs::file_type::not_found) orphans.push_back(name);
    }
    for (const std::string& name : orphans) {
        const fs::path p = dir / name;
        if (const std::error_code rm = held_folder::remove_tree_at(held->fd(), name))
            log().warning("Cannot remove matte transaction snapshot %s: %s", p.string(), rm.message());
        else
            log().info("Removed the snapshot of a settled matte transaction: %s", p.string());
    }
}

// The live outputs an open journal names, clip-relative.
std::vector<std::string> journal_outputs(const Json& journal) {
    std::vector<std::string> out;
    auto backups = journal.find("backups");
    if (backups == journal.end() || !backups->is_array()) return out;
    for (const Json& entry : *backups)
        if (entry.is_object())
            if (auto rel = plain_relative(entry.value("live", Json()))) out.push_back(*rel);
    return out;
}

bool overlaps(const std::string& a, const std::string& b) {
    return a == b || a.starts_with(b + "/") || b.starts_with(a + "/");
}

// Settles the clip's journals that `wanted` accepts (all when it is empty), as
// recover_stale_transactions describes. The ids of journals of another kernel whose
// heartbeat this process has not yet seen change nor stand still past the lease are left
// alone like live ones, and also go to `undecided` when given.
RecoverResult settle(const fs::path& clip_root, bool refuse_live,
                     const std::function<bool(const Json&)>& wanted = {},
                     std::vector<std::string>* undecided = nullptr) {
    RecoverResult result;
    const fs::path dir = clip_root / std::string(JOURNAL_DIR);
    const std::optional<held_folder::HeldFolder> held = journal_folder(clip_root);
    if (!held) return result;
    // Removed from the folder held, never by a path that may lead elsewhere by then.
    bool removed = false;
    const auto remove = [&held, &removed](const fs::path& file) {
        if (::unlinkat(held->fd(), file.filename().c_str(), 0) == 0) removed = true;
        else if (errno != ENOENT)
            throw fs::filesystem_error("cannot remove", file, std::error_code(errno, std::generic_category()));
    };
    const auto remove_quietly = [&held, &removed](const fs::path& file) {
        if (::unlinkat(held->fd(), file.filename().c_str(), 0) == 0) removed = true;
    };
    // The removals reach the disk once the scan is over: a journal settled here must not
    // come back after a later cut and be settled again over outputs written since.
    struct FlushRemovals {
        const std::optional<held_folder::HeldFolder>& held;
        const fs::path& dir;
        const bool& removed;
        ~FlushRemovals() {
            if (!removed) return;
            try {
                durable::flush_folder(held->fd(), dir);
            } catch (const std::exception& e) {
                log().warning("could not flush the settled journals of %s: %s", dir.string(), e.what());
            }
        }
    } flush_removals{held, dir, removed};
    std::vector<fs::path> journals;
    for (const std::string& name : names_in(*held))
        if (fs::path(name).extension() == ".json" && kind_at(*held, name) == fs::file_type::regular)
            journals.push_back(dir / name);
    std::sort(journals.begin(), journals.end());
    for (const auto& path : journals) {
        const std::string id = path.stem().string();
        std::optional<Json> journal;
        try {
            journal = json_state::read(path);
        } catch (const UnreadableJSON& e) {
            log().warning("Dropping unreadable matte transaction journal %s: %s", path.string(), e.what());
            remove(path);
            continue;
        }
        if (!journal || !journal->is_object()) {
            remove(path);
            continue;
        }
        if (wanted && !wanted(*journal)) continue;
        Json beat_seen;
        const Standing standing = owner_standing(*journal, id, path, refuse_live, beat_seen);
        if (standing != Standing::gone) {
            result.left_live.push_back(id);
            if (standing == Standing::undecided && undecided) undecided->push_back(id);
            continue;
        }
        // The heartbeat is set aside as it was judged, so that of two settlers only one
        // acts, and an owner that beat again meanwhile keeps its transaction.
        const fs::path beat = beat_path(dir, id);
        const fs::path aside = dir / ("." + id + ".owner." + process_token() + ".settling");
        if (beat_seen.is_null()) beat_seen = process_owner::read_record(beat).value_or(Json());
        if (exists_no_follow(beat) && !process_owner::take_aside(beat, aside, beat_seen)) {
            result.left_live.push_back(id);
            continue;
        }
        const Json state = journal->value("state", Json("open"));
        if (state == Json("snapshot") || state == Json("committed")) {
            // The run never started, or its outputs were kept: nothing to put back.
            drop_snapshot(clip_root, *journal);
            remove(path);
            remove_quietly(aside);
            log().info("Dropped settled matte transaction %s in %s", id, clip_root.string());
            result.discarded.push_back(id);
            continue;
        }
        try {
            roll_back(clip_root, *journal, path.filename().string());
        } catch (...) {
            // The journal stays for the next attempt, and its heartbeat with it: put back in
            // the journal folder as held from the clip root, never through a link.
            std::error_code back;
            if (kind_at(*held, aside.filename().string()) != fs::file_type::not_found)
                rename_between(*held, aside.filename().string(), *held, beat.filename().string(), back);
            throw;
        }
        drop_snapshot(clip_root, *journal);
        remove(path);
        remove_quietly(aside);
        log().warning("Rolled back stale matte transaction %s in %s", id, clip_root.string());
        result.rolled_back.push_back(id);
    }
    return result;
}

}  // namespace

RecoverResult recover_stale_transactions(const fs::path& clip_root, const RecoverOptions& options) {
    RecoverResult result = settle(clip_root, options.refuse_live);
    sweep_orphan_snapshots(clip_root);
    return result;
}

// --- The regeneration transaction ---------------------------------------------------------

namespace {

std::atomic<unsigned long long> next_transaction{0};

void mark_active(const std::string& id, bool active) {
    std::lock_guard<std::mutex> lock(active_mutex);
    if (active) active_ids().insert(id);
    else active_ids().erase(id);
}

// `p` as a normalised clip-relative path; ValueError when it could leave the clip root, is
// the root itself or would take in the transaction journals.
std::string clip_relative(const fs::path& root, const std::string& p) {
    auto refuse = [&](const std::string& why) -> std::string {
        throw ValueError("matte transaction: " + values::repr(p) + " " + why + " (clip root " + root.string() + ")");
    };
    if (p.empty()) return refuse("is no folder");
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec) throw fs::filesystem_error("cannot resolve the clip root", root, ec);
    fs::path rel = fs::path(p);
    if (rel.is_absolute()) rel = fs::weakly_canonical(rel, ec).lexically_relative(base);
    rel = rel.lexically_normal();
    std::string text = rel.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    rel = fs::path(text);
    if (ec || text.empty() || rel.is_absolute() || *rel.begin() == "..") return refuse("lies outside the clip root");
    if (text == ".") return refuse("is the clip root itself");
    // A link on the way may point out of the clip.
    const fs::path resolved = fs::weakly_canonical(root / rel, ec).lexically_relative(base);
    if (ec || resolved.empty() || *resolved.begin() == ".." || resolved == ".")
        return refuse("leads out of the clip root");
    const std::string journals(JOURNAL_DIR);
    if (text == journals || journals.starts_with(text + "/") || text.starts_with(journals + "/"))
        return refuse("holds the matte transaction journals");
    return text;
}

// Why this process could not rewrite the output at `live` and put it back (a folder of
// the tree, or the folder holding it, that it may not change), or nothing when it can. A
// run over a colleague's folder that this user may not write is refused before any journal
// opens: begun, it could neither write its mattes nor undo what it started.
std::optional<std::string> missing_right(const fs::path& live) {
    const auto refused = [](const fs::path& dir) -> std::optional<std::string> {
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        std::string why = dir.string() + ": " + std::generic_category().message(err);
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            why += " (owner uid " + std::to_string(st.st_uid) + ", group gid " + std::to_string(st.st_gid) +
                   ", mode " + mode + ")";
        }
        return why;
    };
    if (auto why = refused(live.parent_path())) return why;
    std::error_code ec;
    if (fs::symlink_status(live, ec).type() != fs::file_type::directory) return std::nullopt;
    if (auto why = refused(live)) return why;
    for (fs::recursive_directory_iterator it(live, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->is_symlink(tec) || !it->is_directory(tec)) continue;
        if (auto why = refused(it->path())) return why;
    }
    if (ec) return live.string() + ": " + ec.message();
    return std::nullopt;
}

bool plain_name(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

MatteRegenerateTransaction::MatteRegenerateTransaction(fs::path clip_root, std::vector<std::string> rels,
                                                       std::string transaction_id, TransactionOptions options)
    : root_(std::move(clip_root)), options_(std::move(options)) {
    if (!plain_name(transaction_id))
        throw ValueError("matte transaction id " + values::repr(transaction_id) + " is not a plain name");
    auto add = [&](const std::string& p, bool whole) {
        const std::string rel = clip_relative(root_, p);
        auto it = std::find(outputs_.begin(), outputs_.end(), rel);
        if (it == outputs_.end()) {
            outputs_.push_back(rel);
            whole_.push_back(whole);
        } else if (whole) {
            whole_[static_cast<std::size_t>(it - outputs_.begin())] = true;
        }
    };
    for (const std::string& rel : rels) add(rel, false);
    if (options_.folders)
        for (const std::string& folder : *options_.folders) add(folder, true);
    // The kernel's tag keeps apart the journals of hosts (and containers) whose pids and
    // counts agree.
    journal_id_ = transaction_id + "-" + std::to_string(::getpid()) + "-" +
                  std::to_string(next_transaction.fetch_add(1)) + "-" + atomic_io::kernel_tag();
}

MatteRegenerateTransaction::~MatteRegenerateTransaction() {
    // A begun transaction's heartbeat stops with it, so that another host can settle it.
    keeper_.reset();
    mark_active(journal_id_, false);
}

void MatteRegenerateTransaction::check_still_ours(const char* what) {
    const fs::path beat = beat_path(root_ / std::string(JOURNAL_DIR), journal_id_);
    std::optional<Json> record = process_owner::read_record(beat);
    for (int retry = 0; retry < 3 && !record; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        record = process_owner::read_record(beat);
    }
    if (process_owner::owner_nonce(record) == holder_.value("nonce", std::string())) return;
    keeper_.reset();
    state_ = State::ROLLED_BACK;
    mark_active(journal_id_, false);
    throw process_owner::LostHold("matte transaction " + journal_id_ + " of clip " + root_.string() + ": cannot " +
                                  what + ": another process settled it while this one stood still past its lease" +
                                  " (its heartbeat now " + process_owner::holder_text(record) +
                                  "); the outputs are as that settlement left them");
}

void MatteRegenerateTransaction::end_heartbeat() {
    keeper_.reset();
    const fs::path beat = beat_path(root_ / std::string(JOURNAL_DIR), journal_id_);
    if (process_owner::owner_nonce(process_owner::read_record(beat)) == holder_.value("nonce", std::string()))
        if (const std::optional<held_folder::HeldFolder> journals = journal_folder(root_))
            ::unlinkat(journals->fd(), beat.filename().c_str(), 0);
}

std::error_code MatteRegenerateTransaction::remove_journal() const {
    try {
        const held_folder::HeldFolder journals =
            hold_in_clip(root_, root_ / std::string(JOURNAL_DIR), /*make=*/false);
        if (::unlinkat(journals.fd(), journal_path().filename().c_str(), 0) != 0 && errno != ENOENT)
            return std::error_code(errno, std::generic_category());
    } catch (const fs::filesystem_error& e) {
        return e.code();
    } catch (const ValueError&) {
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    return {};
}

fs::path MatteRegenerateTransaction::journal_path() const {
    return root_ / std::string(JOURNAL_DIR) / (journal_id_ + ".json");
}

std::string MatteRegenerateTransaction::snapshot_rel() const {
    return std::string(JOURNAL_DIR) + "/" + journal_id_ + ".snap";
}

void MatteRegenerateTransaction::write_journal(const char* state) const {
    Json journal = Json::object();
    journal["pid"] = static_cast<std::int64_t>(::getpid());
    journal["owner"] = process_token();
    journal["started"] = process_start();
    journal["state"] = state;
    journal["snapshot"] = snapshot_rel();
    journal["backups"] = backups_;
    journal["holder"] = holder_;
    json_state::write(journal_path(), journal);
}

void MatteRegenerateTransaction::begin() {
    if (state_ != State::NEW) throw std::logic_error("matte transaction " + journal_id_ + " was begun already");
    const fs::path snapshot = root_ / snapshot_rel();
    // A journal that an ended run left over these outputs is settled first: settled later, it
    // would put back what it saved over what this transaction commits.
    {
        const std::vector<std::string> mine = outputs_;
        const auto over_mine = [&mine](const Json& journal) {
            for (const std::string& theirs : journal_outputs(journal))
                for (const std::string& own : mine)
                    if (overlaps(theirs, own)) return true;
            return false;
        };
        // A journal of another host is watched until its heartbeat tells: a change is a
        // running job, a stillness past the lease one that is gone.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(process_owner::RecordLock::STALE_SECONDS + 2.0);
        RecoverResult earlier;
        for (;;) {
            std::vector<std::string> undecided;
            earlier = settle(root_, /*refuse_live=*/true, over_mine, &undecided);
            if (undecided.size() < earlier.left_live.size() || undecided.empty() ||
                std::chrono::steady_clock::now() > until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!earlier.left_live.empty())
            throw RuzevuzidError("matte transaction: the outputs " + values::repr(Json(outputs_)) + " of clip " +
                                 root_.string() + " are being regenerated by another running job (journal " +
                                 earlier.left_live.front() + ")");
    }
    for (const std::string& rel : outputs_)
        if (const std::optional<std::string> why = missing_right(root_ / rel))
            throw Error("cannot regenerate " + rel + " of clip " + root_.string() +
                                   ": this user may not change " + *why +
                                   "; nothing was changed. Its owner can make it writable for the group "
                                   "(chmod -R g+w), or run the job as that user");
    mark_active(journal_id_, true);
    process_owner::Owner self = process_owner::Owner::of_this_process();
    self.nonce = process_owner::random_hex();
    holder_ = self.to_json();
    try {
        clip_guard::make_folder(root_, std::string(JOURNAL_DIR), "matte transaction");
        backups_ = Json::array();
        // Written first, so that a crash while copying leaves a journal that says no run began.
        write_journal("snapshot");
        // Its heartbeat, for the hosts that cannot see this process.
        const fs::path dir = root_ / std::string(JOURNAL_DIR);
        const fs::path beat = beat_path(dir, journal_id_);
        const auto beat_text = [holder = holder_](long long n) {
            Json doc = Json::object();
            doc["owner"] = holder;
            doc["beat"] = n;
            return json::dumps(doc);
        };
        const int made = process_owner::create_record(beat, dir / ("." + journal_id_ + ".owner." + self.nonce + ".tmp"),
                                                      beat_text(0));
        if (made != 0)
            throw fs::filesystem_error("cannot write the matte transaction's heartbeat", beat,
                                       std::error_code(made, std::generic_category()));
        keeper_ = std::make_unique<process_owner::RecordKeeper>(beat, beat_text, self.nonce,
                                                                process_owner::RecordLock::BEAT_SECONDS);
        clip_guard::checked(root_, snapshot, "matte transaction");
        if (const std::error_code ec = held_folder::remove_tree_at(
                clip_guard::hold(root_, dir, "matte transaction", /*make=*/false).fd(), snapshot.filename().string()))
            throw fs::filesystem_error("cannot remove", snapshot, ec);
        clip_guard::make_folder(root_, snapshot, "matte transaction");
        // Held while it is filled: the copies and the folders made by path below it reach the
        // folder made here one name at a time, whatever its path leads to meanwhile.
        const held_folder::Pin snapshot_pinned(clip_guard::hold(root_, snapshot, "matte transaction", /*make=*/false));
        // The copies are flushed together once they are all made, before the journal says
        // the snapshot is whole: one flush for the batch, not one per file.
        atomic_io::CopyBatch copies;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const fs::path live = root_ / outputs_[i];
            Json entry = Json::object();
            entry["live"] = outputs_[i];
            if (!exists_no_follow(live)) {
                entry["absent"] = true;
                backups_.push_back(std::move(entry));
                continue;
            }
            const std::string backup_rel = snapshot_rel() + "/" + std::to_string(i);
            const fs::path backup = root_ / backup_rel;
            entry["backup"] = backup_rel;
            std::error_code ec;
            const bool folder = fs::symlink_status(live, ec).type() == fs::file_type::directory;
            if (!whole_[i] && options_.frames && folder) {
                const std::int64_t first = options_.start_frame + options_.frames->first;
                const std::int64_t last = options_.start_frame + options_.frames->second;
                // The review's frames are copied under its lock, so that the copy is of one
                // published review, and the lock's count tells the rollback whether the
                // owner changed it since.
                const auto review = review_of(root_, live);
                std::optional<matte_review::paths::ReviewLock> lock;
                if (review) {
                    lock.emplace(root_, review->first);
                    entry["review_generation"] = lock->generation();
                }
                Json files = Json::array();
                (void)tsy::held_folder::HeldFolder::make(backup);
                for (const std::string& rel : range_files(live, first, last, review && review->second, true)) {
                    (void)tsy::held_folder::HeldFolder::make((backup / rel).parent_path());
                    copies.copy_tree(live / rel, backup / rel);
                    files.push_back(rel);
                }
                entry["frames"] = Json::array({first, last});
                entry["files"] = std::move(files);
            } else {
                copies.copy_tree(live, backup);
            }
            backups_.push_back(std::move(entry));
        }
        copies.finish();
        write_journal("open");
    } catch (...) {
        if (const std::optional<held_folder::HeldFolder> journals = journal_folder(root_)) {
            (void)held_folder::remove_tree_at(journals->fd(), snapshot.filename().string());
            ::unlinkat(journals->fd(), journal_path().filename().c_str(), 0);
        }
        end_heartbeat();
        backups_ = Json::array();
        mark_active(journal_id_, false);
        throw;
    }
    state_ = State::BEGUN;
}

void MatteRegenerateTransaction::commit() {
    if (state_ != State::BEGUN) throw std::logic_error("matte transaction " + journal_id_ + " is not open");
    check_still_ours("keep the run's outputs");
    // From here the run's outputs stand; what follows only tidies up.
    write_journal("committed");
    state_ = State::COMMITTED;
    Json journal = Json::object();
    journal["snapshot"] = snapshot_rel();
    drop_snapshot(root_, journal);
    if (const std::error_code ec = remove_journal())
        log().warning("Cannot remove matte transaction journal %s: %s", journal_path().string(), ec.message());
    end_heartbeat();
    mark_active(journal_id_, false);
}

void MatteRegenerateTransaction::rollback() {
    if (state_ != State::BEGUN) throw std::logic_error("matte transaction " + journal_id_ + " is not open");
    check_still_ours("put the earlier outputs back");
    Json journal = Json::object();
    journal["snapshot"] = snapshot_rel();
    journal["backups"] = backups_;
    roll_back(root_, journal, journal_path().filename().string(), /*to_trash=*/false);
    state_ = State::ROLLED_BACK;
    drop_snapshot(root_, journal);
    if (const std::error_code ec = remove_journal())
        log().error("Cannot remove matte transaction journal %s: %s", journal_path().string(), ec.message());
    end_heartbeat();
    mark_active(journal_id_, false);
}

std::vector<std::string> previous_track_outputs(const fs::path& clip_root,
                                                const std::vector<std::int64_t>& object_ids,
                                                const std::vector<std::int64_t>& member_obj_ids) {
    std::vector<std::string> out;
    const auto add = [&](const fs::path& dir) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        const std::string rel = dir.lexically_relative(clip_root).generic_string();
        if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
    };
    for (const std::int64_t object_id : object_ids)
        if (object_id >= 1) add(layer_masks::sam_layer_mask_dir(clip_root, object_id));
    const fs::path masks_dir = layer_masks::sam_layer_mask_dir(clip_root, 0).parent_path();
    for (const std::int64_t obj_id : member_obj_ids)
        if (obj_id >= 1) add(mask_publish::raw_member_path(masks_dir, obj_id, 0).parent_path());
    return out;
}

}  // namespace tsy::matte_transaction
