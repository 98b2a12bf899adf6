/*
 * Judges whether a folder belongs to a layer, moves planned entries into a trash batch or removes
 * them outright, holds the trash to its bound, and clears single mask frames. apply asks the job
 * gate before it touches the disk, works on an entry through its held parent folder, then hands
 * the batch it made to prune_trash. Frames go in two steps: collect_frames only reads and lists,
 * and unlink_planned removes what was listed after looking for links again. Refused entries are
 * reported with a reason while the rest go on. The gate and the override slots are shared by the
 * whole process, each behind its own mutex.
 */
#include "backend/base/clip/deletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/server_time.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/values.h"
#include "backend/base/clip/win_safe_files.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::deletion {
namespace {

// Built on first use, so logging does not depend on the order in which static objects are
// initialised.
logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.deletion");
    return logger;
}

}  // namespace

namespace {

// Guards gate_slot. apply copies the gate out under it and calls the copy unlocked, so a slow
// callback never blocks set_job_gate.
std::mutex gate_mutex;
JobGate& gate_slot() {
    static JobGate gate;
    return gate;
}

std::mutex override_mutex;
// An empty function here means that the real apply runs.
detail::ScopedApplyOverride::Fn& override_slot() {
    static detail::ScopedApplyOverride::Fn fn;
    return fn;
}

using fs_util::abs_normal;

// The parts of `path` below `root` (both taken lexically), or none when it is not below.
std::optional<std::vector<std::string>> parts_below(const fs::path& root, const fs::path& path) {
    // Nothing is looked up on disk, so links are not resolved. With root "/c", the path "/c/a/b"
    // gives {"a", "b"}, and "/c" itself gives an empty list, which is not the same as none:
    // callers that must refuse the root test for both.
    const fs::path r = abs_normal(root);
    const fs::path p = abs_normal(path);
    auto ri = r.begin();
    auto pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (pi == p.end() || *ri != *pi) return std::nullopt;
    }
    std::vector<std::string> parts;
    for (; pi != p.end(); ++pi) parts.push_back(pi->string());
    return parts;
}

// Empty pieces are dropped, so "a//b/" gives {"a", "b"} and an empty string gives no parts.
std::vector<std::string> split_rel(std::string_view rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        // npos is brought down to rel.size(), so the last part is taken too and start then lands
        // one past the size, which ends the loop. For "a/b" the ends are 1 and 3, and start goes
        // 0, 2, 4.
        const auto end = std::min(rel.find('/', start), rel.size());
        if (end > start) parts.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

using fs_util::exists_no_follow;

using held_folder::HeldFolder;

// errno values are the numbers behind std::errc, so the generic category lets move_entry compare
// the result with cross_device_link directly.
std::error_code error_of(int err) { return std::error_code(err, std::generic_category()); }

// Moves the entry `name` of the held folder `from` to `parts` below the held trash batch,
// the folders between made one name at a time in it (a link at any of those names refused,
// never followed), the rename made between the two held folders under the fence; across
// file systems a copy through the held folders, then the entry removed in its own.
void move_entry(const HeldFolder& from, const std::string& name, const HeldFolder& batch,
                const std::vector<std::string>& parts) {
    const fs::path shown_from = from.path() / name;
    // A second handle on the batch folder: the loop replaces it on the way down, while batch
    // itself stays held for the entries that follow.
    HeldFolder into = HeldFolder::open(held_folder::descriptor_path(batch.fd()));
    fs::path shown_to = batch.path();
    // Stops before the last part, which is the entry itself. For {"a", "b", "x"} it makes a and
    // a/b in the batch, and the rename then puts x there.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        into = into.sub(parts[i], /*make=*/true);
        shown_to /= parts[i];
    }
    shown_to /= name;
    publish_fence::check(shown_to);
    if (::renameat(from.fd(), name.c_str(), into.fd(), name.c_str()) == 0) return;
    // errno is read at once, before another call can change it. Only a move across file systems
    // goes on to the copy; other failures leave through the exception.
    const std::error_code ec = error_of(errno);
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move into the trash", shown_from, shown_to, ec);
    // The copy comes before the removal, so a copy that throws leaves the source entry untouched.
    atomic_io::copy_tree(held_folder::descriptor_path(from.fd()) / name, held_folder::descriptor_path(into.fd()) / name);
    win_safe_files::remove_tree_in(from, name);
}

// Removes the entry `name` of the held folder `folder` in place: a folder with all below it,
// anything else itself. False when something stayed.
bool remove_entry_in(const HeldFolder& folder, const std::string& name) {
    struct stat st {};
    // An entry that is already gone counts as removed, here and at the unlink below, where it may
    // vanish after this look.
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // With AT_SYMLINK_NOFOLLOW a link to a folder is not S_ISDIR, so it goes to unlinkat and only
    // the link is removed.
    if (S_ISDIR(st.st_mode)) return win_safe_files::remove_tree_in(folder, name);
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

// Decides in a fixed order: the container's class, the folder's place below it, the number in its
// name, and last the identity stamp. The first refusal ends the test and its text is the reason. A
// matching number is enough when no usable stamp speaks against it.
std::pair<bool, std::string> owns(const fs::path& folder, const OwnsOptions& options) {
    if (!options.container) return {false, "not inside a declared container"};
    const container_record::Container& c = *options.container;
    const bool run_keyed = c.cls == container_record::RUN_KEYED;
    if (c.cls != container_record::LAYER_KEYED && !run_keyed)
        return {false, fmt::format("{} is a {} container; no layer owns its folders", c.rel, c.cls)};

    auto parts = parts_below(options.clip_root, folder);
    if (!parts) return {false, "not below the clip root"};
    const auto head = split_rel(c.rel);
    // The size test has to come first, since std::equal reads head.size() parts from the path. It
    // also refuses the container folder itself.
    if (parts->size() <= head.size() || !std::equal(head.begin(), head.end(), parts->begin()))
        return {false, fmt::format("not a per-layer folder of {}", c.rel)};
    // With rel "a/b", the path "a/b/x" has depth 1 and "a/b/x/y" has depth 2; the second is
    // accepted only in a run-keyed container.
    const std::size_t depth = parts->size() - head.size();
    if (depth > (run_keyed ? 2u : 1u)) return {false, fmt::format("not a per-layer folder of {}", c.rel)};

    // The first part below the container carries the number, so a deeper run folder is judged by
    // the layer folder above it.
    const std::string& name = (*parts)[head.size()];
    const std::string tag = c.tag.value_or("layer");
    const auto number = names::parse_tag(name, tag);
    if (!number) return {false, fmt::format("{} carries no {} number", name, tag)};
    const std::int64_t target_id = options.target.object_id;
    if (*number != target_id) {
        // The folder is refused either way; the live set only makes the reason more exact.
        if (options.live_obj_ids.count(*number))
            return {false, fmt::format("{} belongs to live object {}, not {} {}", name, *number, tag, target_id)};
        return {false, fmt::format("{} names {} {}, not {}", name, tag, *number, target_id)};
    }

    // Rebuilt from the name rather than taken from folder, so that for a run folder the stamp is
    // read from its layer folder.
    const fs::path layer_folder = abs_normal(options.clip_root) / fs::path(c.rel) / name;
    const Json stamp = layer_artifacts::read_identity_stamp(layer_folder);
    auto uid_it = stamp.find("layer_uid");
    if (uid_it == stamp.end() || !uid_it->is_string() || values::strip_lower(uid_it->get<std::string>()).empty())
        return {true, fmt::format("named for {} {}, no identity stamp", tag, *number)};

    const std::string stamped = values::strip_lower(uid_it->get<std::string>());
    const std::string own = values::strip_lower(options.target.artifact_uid);
    // The lookup is exact, so live_uids has to hold uids in the form that strip_lower gives.
    const bool stamped_live = options.live_uids.count(stamped) > 0;
    // The layer's own uid is compared before the live set, which may hold it as well; in the other
    // order a live layer would be refused its own folder. A stamp that is neither its own nor live
    // is a leftover, and the matching number decides.
    if (!own.empty()) {
        if (stamped == own) return {true, "identity stamp names this layer"};
        if (stamped_live) return {false, fmt::format("identity stamp names live layer {}", stamped)};
        return {true, "left by a removed layer under the same number"};
    }
    // Without the layer's own uid: a live uid stamped for another number is another layer's.
    auto id_it = stamp.find("object_id");
    // Both signs are needed to refuse. For target 4, a live uid stamped with object_id 7 is
    // refused, while one stamped with 4, or without an integer object_id, passes on the number
    // alone.
    if (stamped_live && id_it != stamp.end() && id_it->is_number_integer() &&
        id_it->get<std::int64_t>() != target_id)
        return {false, fmt::format("identity stamp names live layer {} ({} {})", stamped, tag,
                                   id_it->get<std::int64_t>())};
    return {true, fmt::format("named for {} {}", tag, *number)};
}

bool is_reparse_point(const fs::path& path) { return win_safe_files::is_reparse_point(path); }

// Looks at the folders between root and the last part, but not at root or the last part, which
// callers test themselves. A path outside root counts as crossing, so true means "do not touch" in
// both cases.
bool _crosses_link(const fs::path& root, const fs::path& path) {
    auto parts = parts_below(root, path);
    if (!parts) return true;
    fs::path walk = abs_normal(root);
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        walk /= (*parts)[i];
        if (win_safe_files::is_reparse_point(walk)) return true;
    }
    return false;
}

// --- Tree removal ---------------------------------------------------------------------------

bool _remove_tree(const fs::path& folder, const RemoveErrorFn& on_error) {
    fs::path entry = folder.lexically_normal();
    // A path such as "a/b/" keeps an empty filename after normalising; its parent path "a/b" names
    // the real entry. Without this step the name looked up below would be empty.
    if (entry.filename().empty() && entry.has_parent_path()) entry = entry.parent_path();
    const std::string name = entry.filename().string();
    // Through the held folder of the entry (a pin that covers it included), each folder below
    // opened through its parent's descriptor: a folder swapped for a link meanwhile loses the
    // link alone, never what it leads to.
    HeldFolder parent;
    try {
        parent = HeldFolder::open(entry.parent_path());
    } catch (const fs::filesystem_error& e) {
        // With no parent folder there is nothing left to remove, which counts as success.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) return true;
        if (on_error) on_error(folder, e.code().message());
        return false;
    }
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    // A link passes this test because its removal takes the link only; a plain file is refused and
    // left in place.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (on_error) on_error(folder, "not a folder");
        return false;
    }
    return win_safe_files::remove_tree_in(parent, name, on_error);
}

// --- end of tree removal --------------------------------------------------------------------

fs::path trash_root_for(std::string_view /*scope*/, const fs::path& clip_root) {
    return clip_root / fs::path(std::string(container_record::TRASH));
}

// Reaches the apply calls that copy the gate after this; one that already has its copy keeps the
// old gate. A gate without a blocks function makes every job block.
void set_job_gate(JobGate gate) {
    std::lock_guard lock(gate_mutex);
    gate_slot() = std::move(gate);
}

// If a job blocks, the report comes back with blocked_by_job alone filled and the disk unchanged.
// Otherwise an entry ends up in kept, missing or moved; an outright removal is not listed and only
// sets removed.
DeletionReport apply(const DeletionPlan& plan, Jobs jobs, const ApplyOptions& options) {
    {
        std::unique_lock lock(override_mutex);
        // The function is copied and the lock released before the call, so that it may itself call
        // apply or set another override without waiting on this mutex.
        if (auto fn = override_slot()) {
            lock.unlock();
            return fn(plan, jobs, options);
        }
    }
    DeletionReport report;

    GateQuery query{.root = plan.root, .clip_name = options.clip_name};
    for (const auto& layer : plan.layers) {
        query.layer_ids.push_back(layer.object_id);
        // Layers without a uid add only their number, so layer_uids can be shorter than layer_ids
        // and the two must not be paired by index.
        if (!layer.artifact_uid.empty()) query.layer_uids.push_back(layer.artifact_uid);
    }
    for (const auto& item : plan.paths) {
        // Each container is listed once, in the order in which the plan first names it.
        if (std::find(query.containers.begin(), query.containers.end(), item.container) == query.containers.end())
            query.containers.push_back(item.container);
    }
    JobGate gate;
    {
        std::lock_guard lock(gate_mutex);
        gate = gate_slot();
    }
    for (const workline::GPUJob* job : jobs) {
        if (!job) continue;
        // Without an installed test, any job given here stops the deletion: a missing gate refuses
        // rather than permits. Null jobs are passed over.
        const bool blocks = gate.blocks ? gate.blocks(*job, query) : true;
        if (blocks) report.blocked_by_job.push_back(gate.describe ? gate.describe(*job) : "an unidentified job");
    }
    if (!report.blocked_by_job.empty()) return report;

    const fs::path trash = options.trash_root && !options.trash_root->empty()
                               ? *options.trash_root
                               : trash_root_for(plan.scope, plan.root);
    const fs::path root_n = abs_normal(plan.root);
    // Set when the first entry is about to move, so a run that finds nothing to move makes no
    // empty batch and prunes nothing. If making the batch fails, it stays unset and the next entry
    // tries again.
    std::optional<fs::path> batch;
    HeldFolder batch_held;
    // The clip's own trash, once held, is pinned until it is pruned: its removals are listed
    // and dropped in the folder held, whatever its name leads to meanwhile.
    std::optional<held_folder::Pin> trash_pin;
    for (const auto& item : plan.paths) {
        auto below = parts_below(root_n, item.path);
        // An empty list means the path is the clip root itself, which is kept just like a path
        // outside it.
        if (!below || below->empty()) {
            report.kept.emplace_back(item.path, std::string(KEPT_OUTSIDE));
            continue;
        }
        // Tests whether the optional has a value, not whether the list is empty, so the trash
        // folder itself is kept along with what lies below it.
        if (parts_below(trash, item.path)) {
            report.kept.emplace_back(item.path, std::string(KEPT_IN_TRASH));
            continue;
        }
        if (!exists_no_follow(item.path)) {
            report.missing.push_back(item.path);
            continue;
        }
        if (is_reparse_point(item.path) || _crosses_link(root_n, item.path)) {
            report.kept.emplace_back(item.path, std::string(KEPT_REPARSE));
            continue;
        }
        // The entry's folder held from the clip root one name at a time, none of them
        // followed when it is a link: a folder swapped since the checks above is refused,
        // never has another folder's entry moved or removed.
        const std::string leaf = below->back();
        HeldFolder parent;
        try {
            parent = clip_guard::hold(root_n, item.path.parent_path(), "removal", /*make=*/false);
        } catch (const std::exception& e) {
            report.kept.emplace_back(item.path, e.what());
            continue;
        }
        // Looked up again through the held parent, since the entry may have gone or become a link
        // after the checks made by path.
        struct stat st {};
        if (::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            report.missing.push_back(item.path);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            report.kept.emplace_back(item.path, std::string(KEPT_REPARSE));
            continue;
        }
        // Outright removal bypasses the trash: no batch is made, so nothing can be put back and no
        // pruning follows.
        if (options.outright) {
            if (!remove_entry_in(parent, leaf)) {
                report.kept.emplace_back(item.path, "could not be removed");
                continue;
            }
            report.removed = true;
            continue;
        }
        try {
            // The clip's own trash is inside it with no link on the way: a link planted there
            // would carry the entries out of the project. It is held from the clip root, and
            // the batch made in it is held too.
            if (!batch) {
                // Only a trash below the clip root is held from that root, pinned and later
                // pruned. One given from elsewhere is made if needed and then left at whatever
                // size it has.
                const bool own = parts_below(root_n, trash).has_value();
                HeldFolder trash_held = own ? clip_guard::hold(root_n, trash, "trash", true) : HeldFolder::make(trash);
                batch_held = win_safe_files::new_trash_batch_in(trash_held);
                // Built from trash, not from the held folder's path, because prune_trash compares
                // keep with trash_root joined to the entry name and would otherwise count this
                // batch among the older removals.
                batch = trash / batch_held.path().filename();
                // Has to follow the making of the batch, as it moves trash_held away.
                if (own) trash_pin.emplace(std::move(trash_held));
            }
            move_entry(parent, leaf, batch_held, *below);
        } catch (const std::exception& e) {
            report.kept.emplace_back(item.path, e.what());
            continue;
        }
        report.moved.push_back(item.path);
        report.removed = true;
    }
    report.trash_dir = batch;
    // Pruning waits until all entries have moved, so that the batch is measured whole.
    if (batch && parts_below(root_n, trash)) {
        TrashPruned pruned = prune_trash(trash, trash_bound(), batch);
        report.freed_outright = pruned.dropped_keep;
        if (pruned.dropped_keep) {
            // prune_trash drops the batch in keep after the others, so its path is the last one in
            // removed. Taking it off leaves trash_dropped with the older removals only, and
            // trash_dir is cleared because that folder no longer exists.
            pruned.removed.pop_back();
            report.trash_dir.reset();
        }
        report.trash_dropped = pruned.removed;
        report.trash_kept_count = pruned.kept_count;
        report.trash_kept_bytes = pruned.kept_bytes;
        if (pruned.dropped_keep)
            log().warning("Trash of %s: removed %s for good to free room, with %d older removals; the trash keeps "
                          "%d removals (%.1f MB)",
                          plan.root.string(), batch->filename().string(), report.trash_dropped.size(),
                          pruned.kept_count, pruned.kept_bytes / 1048576.0);
        else if (!pruned.removed.empty())
            log().info("Trash of %s: kept %s and %.1f MB in all; let go of %d older removals (%.1f MB) to stay "
                       "within its bound",
                       plan.root.string(), batch->filename().string(), pruned.kept_bytes / 1048576.0,
                       pruned.removed.size(), pruned.freed_bytes / 1048576.0);
    }
    return report;
}

TrashBound trash_bound() {
    TrashBound bound;
    try {
        const auto settings = app_paths::app_settings();
        // Both settings are read before either is stored, so a failure on the second does not
        // leave a half-changed bound.
        const double days = values::to_float(settings->value(std::string(TRASH_MAX_AGE_SETTING), 14.0));
        const double mb = values::to_float(settings->value(std::string(TRASH_MAX_MB_SETTING), 2048.0));
        // Zero or less switches a limit off, as prune_trash skips a limit of 0. The fallback
        // values come to 14 * 86400 = 1209600 seconds and 2048 * 1048576 = 2147483648 bytes.
        bound.max_age_s = days > 0 ? days * 86400.0 : 0.0;
        bound.max_bytes = mb > 0 ? static_cast<std::uintmax_t>(mb * 1048576.0) : 0;
    } catch (const std::exception& e) {
        log().warning("The trash keeps its default bound: %s", e.what());
    }
    return bound;
}

namespace {

std::mutex free_space_mutex;
detail::ScopedFreeSpaceOverride::Fn& free_space_slot() {
    static detail::ScopedFreeSpaceOverride::Fn fn;
    return fn;
}

// The room free on the disk of `folder`, or none when it cannot be told.
std::optional<std::uintmax_t> free_space(const fs::path& folder) {
    {
        std::lock_guard lock(free_space_mutex);
        // The override runs with the mutex held, so it must not set or end a
        // ScopedFreeSpaceOverride itself, which would wait on the same mutex.
        if (auto& fn = free_space_slot()) return fn(folder);
    }
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    // The library reports an unknown figure as the largest uintmax_t; taken as a number it would
    // look like endless room.
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return info.available;
}

// Adds up regular files and leaves links out. An error in the walk ends it, and the sum so far is
// returned.
std::uintmax_t tree_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so a file that cannot be examined does not end the walk.
        std::error_code fec;
        if (it->is_regular_file(fec) && !it->is_symlink(fec)) total += it->file_size(fec);
    }
    return total;
}

}  // namespace

// Lists and measures the removals, drops them oldest first while they are too old or room is
// needed, and considers keep only at the end. With max_bytes 100, no other limit, older removals
// of 40, 50 and 30 bytes and a keep of 20, the total is 140; dropping the 40 leaves 100, which is
// not above the bound, so the rest stay.
TrashPruned prune_trash(const fs::path& trash_root, const TrashBound& bound, const std::optional<fs::path>& keep) {
    struct Removal {
        fs::path path;
        fs::file_time_type made;
        std::uintmax_t bytes;
    };
    std::vector<Removal> removals;
    std::optional<Removal> just_made;
    TrashPruned out;
    std::error_code ec;
    // A missing trash, or a link in its place, gives an empty result.
    if (fs::symlink_status(trash_root, ec).type() != fs::file_type::directory) return out;
    // The trash is listed, measured and emptied through the folder held once (through a pin
    // that covers it): a trash swapped for a link meanwhile never has what it leads to
    // counted or removed.
    HeldFolder held;
    try {
        held = HeldFolder::open(trash_root);
    } catch (const fs::filesystem_error& e) {
        log().warning("The trash of %s is not pruned this time: %s", trash_root.string(), e.what());
        return out;
    }
    const fs::path reach = held_folder::descriptor_path(held.fd());
    for (fs::directory_iterator it(reach, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        if (it->is_symlink(tec)) continue;
        // Entries are reached through the descriptor but reported under the trash's own path,
        // which is also the form in which keep is given.
        const fs::path shown = trash_root / it->path().filename();
        // A marker that reads the server's time (server_time) is no removal.
        if (atomic_io::is_staging_name(it->path().filename().string())) continue;
        const std::uintmax_t bytes = it->is_directory(tec) ? tree_bytes(it->path()) : it->file_size(tec);
        // The totals start with everything found, keep included, and drop takes each removal off
        // again, so must_free can rely on them between drops.
        out.kept_bytes += bytes;
        ++out.kept_count;
        Removal r{shown, it->last_write_time(tec), bytes};
        if (keep && shown == *keep)
            just_made = std::move(r);
        else
            removals.push_back(std::move(r));
    }
    std::sort(removals.begin(), removals.end(), [](const Removal& a, const Removal& b) { return a.made < b.made; });
    // Asked anew before each drop, as both the byte total and the free space change with it. Free
    // space that cannot be told is no reason to drop anything.
    const auto must_free = [&] {
        if (bound.max_bytes > 0 && out.kept_bytes > bound.max_bytes) return true;
        if (bound.min_free_bytes == 0) return false;
        const auto free = free_space(trash_root);
        return free && *free < bound.min_free_bytes;
    };
    // A removal that cannot be dropped stays in the totals, so the loop may let go of newer ones
    // in its place to reach the bound.
    const auto drop = [&](const Removal& r) {
        if (!remove_entry_in(held, r.path.filename().string())) {
            log().warning("Could not drop %s from the trash", r.path.string());
            return false;
        }
        out.removed.push_back(r.path);
        out.freed_bytes += r.bytes;
        out.kept_bytes -= r.bytes;
        --out.kept_count;
        return true;
    };
    // A removal's age is told by the trash's file server alone: its folder's stamp against
    // the time the same server gives now. This host's clock may run hours or a day off it,
    // and another host's removal of a minute ago must not look a day old here.
    std::optional<fs::file_time_type> now;
    // The server is asked only when there is an age limit and something to judge by it. If it
    // gives no time, now stays empty and the limits on bytes and free space still apply.
    if (bound.max_age_s > 0 && !removals.empty()) {
        try {
            now = server_time::now_in(reach);
        } catch (const std::exception& e) {
            log().warning("The trash of %s is not pruned by age this time: %s", trash_root.string(), e.what());
        }
    }
    for (const Removal& r : removals) {
        // The comparison is strict: with a limit of 1209600 seconds, a removal of exactly that age
        // stays.
        const bool too_old = now && std::chrono::duration<double>(*now - r.made).count() > bound.max_age_s;
        if (too_old || must_free()) drop(r);
    }
    // Keeping the removal just made is worth nothing when it is what overfills the trash or
    // the disk: it goes as well, and the caller says so.
    if (just_made && must_free()) out.dropped_keep = drop(*just_made);
    return out;
}

// ---- Frame-by-frame removal of a layer's mask files ----------------------------------

namespace {

// What a frame removal is after: files with a listed extension whose trailing number is either
// listed or outside the clip. Both tests go by the name alone, so callers check for links and
// folders themselves.
struct FrameRules {
    std::set<std::int64_t> frames;
    // Both ends belong to the clip. When unset, only the listed frames are taken.
    std::optional<std::pair<std::int64_t, std::int64_t>> clip_range;
    std::set<std::string> exts;

    // The disk number of a file this removal takes, or none.
    std::optional<std::int64_t> takes(const fs::path& file) const {
        std::string ext = file.extension().string();
        // Extensions are held without the dot and matched by exact case: ".png" is looked up as
        // "png", and ".PNG" does not match it.
        if (ext.empty() || !exts.count(ext.substr(1))) return std::nullopt;
        const auto frame = names::parse_trailing(file.filename().string());
        if (!frame) return std::nullopt;
        // With clip_range 10 to 20 and frames {12}, the numbers 9, 12 and 25 are taken, while 15
        // stays.
        const bool past_clip = clip_range && (*frame < clip_range->first || *frame > clip_range->second);
        if (frames.count(*frame) || past_clip) return frame;
        return std::nullopt;
    }
};

std::mutex frame_remove_mutex;
detail::ScopedFrameRemoveOverride::Fn& frame_remove_slot() {
    static detail::ScopedFrameRemoveOverride::Fn fn;
    return fn;
}

// Has three outcomes: true for removed, false with ec clear for a file already gone, and false
// with ec set for a failure. ec is not cleared here, so it has to come in clear.
bool remove_frame_file(const fs::path& root, const fs::path& path, std::error_code& ec) {
    detail::ScopedFrameRemoveOverride::Fn fn;
    {
        std::lock_guard<std::mutex> lock(frame_remove_mutex);
        // Copied, so that the override runs without the mutex.
        fn = frame_remove_slot();
    }
    if (fn) return fn(path, ec);
    // Through the file's folder held (from the clip root, one name at a time, when the plan
    // has one), so that a folder swapped since the plan never has another folder's file
    // removed.
    try {
        const HeldFolder folder = root.empty() ? HeldFolder::open(path.parent_path())
                                               : clip_guard::hold(root, path.parent_path(), "mask removal", false);
        const std::string name = path.filename().string();
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ec = error_of(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            // Unlinking would take just the link, but links are kept by rule; this code is the one
            // unlink_planned turns into KEPT_REPARSE.
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return false;
        }
        if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) {
            if (errno == ENOENT) return false;
            ec = error_of(errno);
            return false;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        // When the folder is gone its file is gone too, which is no failure.
        if (e.code() == std::errc::no_such_file_or_directory) return false;
        ec = e.code();
        return false;
    } catch (const std::exception&) {
        // Other exceptions get the same code as a link, so they too are reported as KEPT_REPARSE.
        // This handler must stay below the one for filesystem_error, which it would otherwise take
        // over.
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return false;
    }
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) || win_safe_files::is_reparse_point(path);
}

bool is_dir_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// The direct entries of a folder, sorted so that plans come out in a stable order.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list; an error part-way keeps the entries read
    // so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// The files of one folder that the rules take, links kept.
void plan_folder(const fs::path& folder, const std::string& store, const FrameRules& rules, FramePlan& plan) {
    // Looks at direct entries only. The rules come before the link test, so a link is reported as
    // kept only when its name would have been taken.
    for (const fs::path& entry : entries_of(folder)) {
        const auto frame = rules.takes(entry);
        if (!frame) continue;
        if (is_link(entry)) {
            plan.kept.push_back({entry, std::string(KEPT_REPARSE)});
            continue;
        }
        std::error_code ec;
        // A folder named like a frame file is passed over without a report.
        if (!fs::is_regular_file(fs::symlink_status(entry, ec))) continue;
        plan.planned.push_back({entry, store, *frame});
    }
}

// Why a layer folder is another live layer's, or none when it is this layer's to clear.
std::optional<std::string> live_stamp_of_other(const fs::path& folder, const LayerFootprint& layer,
                                               const std::set<std::string>& live_uids) {
    const Json stamp = layer_artifacts::read_identity_stamp(folder);
    auto it = stamp.find("layer_uid");
    if (it == stamp.end() || !it->is_string()) return std::nullopt;
    const std::string stamped = values::strip_lower(it->get<std::string>());
    if (stamped.empty()) return std::nullopt;
    // Tested before the live uids, which may include this layer's own.
    if (stamped == values::strip_lower(layer.artifact_uid)) return std::nullopt;
    // The live uids are normalised one by one, so here their case does not matter. A stamp that
    // matches none of them names a layer that is not live, and the folder may be cleared.
    for (const std::string& uid : live_uids) {
        if (!values::strip_lower(uid).empty() && values::strip_lower(uid) == stamped)
            return fmt::format("kept: the identity stamp names live layer {}", stamped);
    }
    return std::nullopt;
}

}  // namespace

// Removes nothing. In each store it looks in two places for a layer: the folder named for its
// number, and the entries tagged with its object numbers, whether folders or single files.
// Whatever it must leave alone goes to kept with the reason.
FramePlan collect_frames(const fs::path& root, const std::vector<LayerFootprint>& layers,
                         const std::set<std::string>& live_uids, const CollectFramesOptions& options) {
    FramePlan plan;
    plan.root = root;
    FrameRules rules;
    rules.frames.insert(options.frames.begin(), options.frames.end());
    rules.clip_range = options.clip_range;
    rules.exts.insert(options.exts.begin(), options.exts.end());

    for (const std::string& store : options.stores) {
        // A store has its folder under root unless bases names another. That folder has to lie
        // below root as well, since _crosses_link refuses anything outside.
        auto base_it = options.bases.find(store);
        const fs::path base = base_it != options.bases.end() ? base_it->second : root / fs::path(store);
        if (!fs_util::exists_no_follow(base)) continue;
        if (is_link(base) || _crosses_link(root, base)) {
            plan.kept.push_back({base, std::string(KEPT_REPARSE)});
            continue;
        }
        // Read once per store and shared by all layers.
        const std::vector<fs::path> entries = entries_of(base);
        for (const LayerFootprint& layer : layers) {
            const fs::path folder = base / names::name("layer", layer.object_id);
            if (fs_util::exists_no_follow(folder)) {
                if (is_link(folder)) {
                    plan.kept.push_back({folder, std::string(KEPT_REPARSE)});
                } else if (is_dir_no_follow(folder)) {
                    if (auto why = live_stamp_of_other(folder, layer, live_uids))
                        plan.kept.push_back({folder, *why});
                    else
                        plan_folder(folder, store, rules, plan);
                }
            }
            // A non-empty member list replaces the layer's own number instead of adding to it:
            // layer 4 with members 7 and 8 looks for 7 and 8 only, and with an empty list for 4.
            std::set<std::int64_t> objects = {layer.object_id};
            if (auto m = options.member_obj_ids.find(layer.object_id); m != options.member_obj_ids.end())
                if (!m->second.empty()) objects = std::set<std::int64_t>(m->second.begin(), m->second.end());
            for (const fs::path& entry : entries) {
                const auto oid = names::parse_tag(entry.filename().string(), "obj");
                if (!oid || !objects.count(*oid)) continue;
                // A live object is spared even when the layer lists it as a member. It is reported
                // only if it would have been cleared, so unrelated files add no noise to kept.
                if (options.live_obj_ids.count(*oid)) {
                    if (is_dir_no_follow(entry) || rules.takes(entry))
                        plan.kept.push_back({entry, fmt::format("kept: object {} belongs to a live layer", *oid)});
                    continue;
                }
                if (is_link(entry)) {
                    // A link without an extension may stand in for an object's folder, so it is
                    // reported too; links with other extensions are passed over.
                    if (rules.takes(entry) || !entry.has_extension())
                        plan.kept.push_back({entry, std::string(KEPT_REPARSE)});
                    continue;
                }
                if (is_dir_no_follow(entry)) {
                    plan_folder(entry, store, rules, plan);
                    continue;
                }
                const auto frame = rules.takes(entry);
                std::error_code ec;
                if (frame && fs::is_regular_file(fs::symlink_status(entry, ec)))
                    plan.planned.push_back({entry, store, *frame});
            }
        }
    }
    return plan;
}

UnlinkResult unlink_planned(const FramePlan& plan) {
    UnlinkResult result;
    for (const FrameFile& file : plan.planned) {
        // Checked again because the disk may have changed since the plan was made. A plan without
        // a root gets only the test of the file itself.
        if (is_link(file.path) || (!plan.root.empty() && _crosses_link(plan.root, file.path))) {
            result.failed.emplace_back(file.path, std::string(KEPT_REPARSE));
            continue;
        }
        // A fresh code for each file, so one failure is not carried over to the next.
        std::error_code ec;
        const bool removed = remove_frame_file(plan.root, file.path, ec);
        if (ec) {
            // A link met on the way is told as the checks above tell it.
            result.failed.emplace_back(file.path, ec == std::errc::too_many_symbolic_link_levels
                                                      ? std::string(KEPT_REPARSE)
                                                      : ec.message());
            continue;
        }
        // The file was gone already, for instance because two layers sharing an object had it
        // planned twice; it counts neither as removed nor as failed.
        if (!removed) continue;
        // The count rises only when the name is really gone, whatever the removal or its override
        // returned.
        if (fs_util::exists_no_follow(file.path))
            result.failed.emplace_back(file.path, "still there after removal");
        else
            ++result.count;
    }
    return result;
}

namespace detail {

// Keeps the function that was set before, so overrides can be nested. They must end in the reverse
// order of their making, or an older function is put back over a newer one.
ScopedFrameRemoveOverride::ScopedFrameRemoveOverride(Fn fn) {
    std::lock_guard<std::mutex> lock(frame_remove_mutex);
    previous_ = std::exchange(frame_remove_slot(), std::move(fn));
}

ScopedFrameRemoveOverride::~ScopedFrameRemoveOverride() {
    std::lock_guard<std::mutex> lock(frame_remove_mutex);
    frame_remove_slot() = std::move(previous_);
}

ScopedFreeSpaceOverride::ScopedFreeSpaceOverride(Fn fn) {
    std::lock_guard lock(free_space_mutex);
    previous_ = std::exchange(free_space_slot(), std::move(fn));
}

ScopedFreeSpaceOverride::~ScopedFreeSpaceOverride() {
    std::lock_guard lock(free_space_mutex);
    free_space_slot() = std::move(previous_);
}

// Both moves happen under one lock, so apply never sees the slot between them.
ScopedApplyOverride::ScopedApplyOverride(Fn fn) {
    std::lock_guard lock(override_mutex);
    previous_ = std::move(override_slot());
    override_slot() = std::move(fn);
}

// An apply that has already copied the function still runs it after this.
ScopedApplyOverride::~ScopedApplyOverride() {
    std::lock_guard lock(override_mutex);
    override_slot() = std::move(previous_);
}

}  // namespace detail

}  // namespace tsy::deletion
