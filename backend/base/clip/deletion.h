#pragma once
// The one owner of deletes below a clip root. Callers decide what should go and hand it
// over as a plan; `apply` carries the plan out exactly: it asks the job gate whether a job
// of the caller's writes where the plan removes, keeps every entry that lies outside the
// clip root or is reached through a link, and moves the rest into a trash folder, so a
// mistaken delete can still be undone by hand. Whether a folder is a layer's to delete is
// asked separately (`owns`), before the plan is built.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/base/clip/container_record.h"

namespace tsy::workline {
class GPUJob;
}

namespace tsy::deletion {

// A layer as deletes name it: its number and its durable uid (empty when unknown).
struct LayerFootprint {
    std::int64_t object_id = 0;
    std::string artifact_uid{};
    bool operator==(const LayerFootprint&) const = default;
};

struct OwnsOptions {
    std::filesystem::path clip_root;
    LayerFootprint target;
    // Uids of the layers still alive, trimmed and lower-cased.
    std::set<std::string> live_uids{};
    // Ids of tracked objects still alive; a folder named for one of them that is not the
    // target's own is refused.
    std::set<std::int64_t> live_obj_ids{};
    // The declared container the folder lies in (the clip layout's classification), or null.
    const container_record::Container* container = nullptr;
};

// Whether `folder` is the target layer's to delete, and why (a short text for log lines).
// Only per-layer folders of layer-keyed containers (and the layer folders of run-keyed ones,
// with the runs below them) can be owned; the folder's name must carry the target's number
// under the container's tag; an identity stamp that names another live layer refuses it.
// Reads the folder's stamp; never deletes and never throws for the disk's state.
std::pair<bool, std::string> owns(const std::filesystem::path& folder, const OwnsOptions& options);

// True when the path itself is a link or junction.
bool is_reparse_point(const std::filesystem::path& path);
// True when the way from `root` down to `path` (the folders between them, `path` itself
// excluded) passes through a link, and when `path` does not lie below `root` at all.
bool _crosses_link(const std::filesystem::path& root, const std::filesystem::path& path);

// --- Tree removal ---------------------------------------------------------------------------
// Told of each entry that could not be removed: its path and the operating system's text.
using RemoveErrorFn = std::function<void(const std::filesystem::path&, const std::string&)>;
// Removes `folder` and everything below it, in place (no trash: for scratch folders of the
// system's own). Nothing is followed through a link: a linked entry is removed itself,
// and a `folder` that is a link loses only the link. An entry that cannot be removed is
// reported to `on_error` and left, and the walk goes on. True when `folder` is gone (also
// when it was not there); a path that is not a folder is left and reported.
bool _remove_tree(const std::filesystem::path& folder, const RemoveErrorFn& on_error = {});
// --- end of tree removal --------------------------------------------------------------------

// Why an entry was kept because a link lies on its way.
inline constexpr std::string_view KEPT_REPARSE = "kept: the path is a link or is reached through one";
inline constexpr std::string_view KEPT_OUTSIDE = "kept: the path does not lie below the clip root";
inline constexpr std::string_view KEPT_IN_TRASH = "kept: the path lies in the trash folder";

// A removal of a layer's outputs: the layer itself stays.
inline constexpr std::string_view POLICY_OUTPUT = "output";

struct DeletionItem {
    std::filesystem::path path;
    std::string container;  // the container's clip-relative folder
    std::string cls;        // its ownership class
    std::int64_t owner_id = 0;
    std::string proof;      // why the caller holds the entry to be this owner's
};

struct DeletionPlan {
    std::string scope = "layer";
    std::string policy = std::string(POLICY_OUTPUT);
    std::filesystem::path root;
    std::vector<LayerFootprint> layers{};
    std::vector<DeletionItem> paths{};
};

// Where removed entries go when the caller names no trash folder: the clip's trash folder
// (".tessaly/trash" under the clip root) for every scope.
std::filesystem::path trash_root_for(std::string_view scope, const std::filesystem::path& clip_root);

// The caller's current jobs, unread here: the job gate reads them.
using Jobs = std::span<const workline::GPUJob* const>;

// What the job gate is asked about a plan.
struct GateQuery {
    std::filesystem::path root;
    std::vector<std::int64_t> layer_ids{};
    std::vector<std::string> layer_uids{};  // non-empty uids of the plan's layers
    std::optional<std::string> clip_name{};
    std::vector<std::string> containers{};  // the items' containers, each once, in plan order
};

// How jobs are read: whether one writes where the plan removes, and how to name it in a
// refusal. The job queue's owner installs it once at start (set_job_gate).
struct JobGate {
    std::function<bool(const workline::GPUJob&, const GateQuery&)> blocks;
    std::function<std::string(const workline::GPUJob&)> describe;
};

// Installs the gate (an empty gate puts back the default). Without one, every job the
// caller names blocks the plan, since nothing here can tell what it writes.
void set_job_gate(JobGate gate);

struct ApplyOptions {
    std::optional<std::string> clip_name = std::nullopt;
    // None or empty: trash_root_for(plan.scope, plan.root).
    std::optional<std::filesystem::path> trash_root = std::nullopt;
    // Remove the entries in place instead of keeping them in the trash: for what a job's own
    // unfinished run left, which nobody asked to keep.
    bool outright = false;
};

// The bound a clip's trash keeps: after each removal into it, older removals go first by
// age, then, oldest first, while what stays is over the size or the disk is short of room.
// The application settings "trash/max_age_days" (default 14) and "trash/max_mb" (default
// 2048) give it; 0 or a negative value lifts that bound. A settings file that cannot be read
// gives the defaults. A disk is short of room while less than `min_free_bytes` is free on it.
inline constexpr std::string_view TRASH_MAX_AGE_SETTING = "trash/max_age_days";
inline constexpr std::string_view TRASH_MAX_MB_SETTING = "trash/max_mb";
inline constexpr std::uintmax_t TRASH_MIN_FREE_BYTES = std::uintmax_t{256} << 20;
struct TrashBound {
    double max_age_s = 14.0 * 86400.0;  // 0: no bound by age
    std::uintmax_t max_bytes = std::uintmax_t{2048} << 20;  // 0: no bound by size
    std::uintmax_t min_free_bytes = TRASH_MIN_FREE_BYTES;  // 0: never short of room
};
TrashBound trash_bound();

struct TrashPruned {
    std::vector<std::filesystem::path> removed{};  // removals dropped from the trash, oldest first
    std::uintmax_t freed_bytes = 0;
    std::uintmax_t kept_bytes = 0;  // what the trash still holds
    std::size_t kept_count = 0;     // removals the trash still holds
    bool dropped_keep = false;      // `keep` went too: the older removals could not free the room
};

// Brings the trash folder `trash_root` within `bound`. Each folder directly in it is one
// removal (win_safe_files::new_trash_batch). `keep`, the removal just made, goes last, and
// only when dropping every older removal left the trash over its size or the disk short of
// room. Nothing is followed through a link. A folder that cannot be removed is logged and left.
TrashPruned prune_trash(const std::filesystem::path& trash_root, const TrashBound& bound,
                        const std::optional<std::filesystem::path>& keep = std::nullopt);

struct DeletionReport {
    // Jobs that write where the plan removes; non-empty means nothing was touched.
    std::vector<std::string> blocked_by_job{};
    bool removed = false;   // at least one entry was removed
    bool deferred = false;  // an entry in use goes on being removed in the background
    std::vector<std::filesystem::path> moved{};  // entries moved into the trash
    std::vector<std::filesystem::path> missing{};  // entries that were not there
    std::vector<std::pair<std::filesystem::path, std::string>> kept{};  // entries kept, and why
    std::optional<std::filesystem::path> trash_dir{};  // the folder this plan's entries went to
    // Older removals dropped from the clip's trash to keep it within its bound (trash_bound).
    std::vector<std::filesystem::path> trash_dropped{};
    // This plan's entries did not stay in the trash: they were removed for good to free room
    // (`trash_dir` is then none).
    bool freed_outright = false;
    // What the clip's trash holds after this removal: its removals and their bytes.
    std::size_t trash_kept_count = 0;
    std::uintmax_t trash_kept_bytes = 0;
};

// Carries the plan out (see the top of this file). Never asks `owns`: that is the caller's
// question. Entries that cannot be moved are kept with the operating system's text. After
// moving entries into the clip's own trash, older removals there are dropped to keep the
// trash within trash_bound(), and this plan's own entries as well when that is not enough;
// the log and the report say what the trash kept and what it let go.
DeletionReport apply(const DeletionPlan& plan, Jobs jobs, const ApplyOptions& options = {});

// ---- Frame-by-frame removal of a layer's mask files ----------------------------------
// A re-track clears a layer's masks over a window of frames before it rewrites them.
// These files are removed outright (not moved into the trash): they are the tracker's own
// output, which the track is about to make again.

struct KeptFrameFile {
    std::filesystem::path path;
    std::string reason;
};

struct FrameFile {
    std::filesystem::path path;
    std::string store;  // the store's clip-relative name
    std::int64_t frame = 0;  // the disk number in the file's name
};

struct FramePlan {
    std::filesystem::path root;
    std::vector<FrameFile> planned{};
    // What was decided to stay, in the order met, and why.
    std::vector<KeptFrameFile> kept{};
};

struct CollectFramesOptions {
    // Disk numbers (the numbers in the file names) to clear.
    std::vector<std::int64_t> frames{};
    // The clip's first and last disk number; frames outside it go too. None: no such frame.
    std::optional<std::pair<std::int64_t, std::int64_t>> clip_range = std::nullopt;
    // Tracked objects of layers that stay: their files are kept.
    std::set<std::int64_t> live_obj_ids{};
    // Layer id to the tracked objects whose masks make up the layer; a layer without an
    // entry (or with an empty one) owns the files of its own id alone.
    std::map<std::int64_t, std::vector<std::int64_t>> member_obj_ids{};
    // The stores to look in, by clip-relative name, and their folders (a store without a
    // folder here lies at root / name).
    std::vector<std::string> stores{};
    std::map<std::string, std::filesystem::path> bases{};
    // Extensions without the dot; only such files are planned.
    std::vector<std::string> exts{"png"};
};

// Plans the removal of the layers' files of the given frames (and of frames past the
// clip's range) in each store: the frames of the layer's folder ("layer_<id>"), and the
// files of its tracked objects ("obj_<id>...", directly in the store or in an
// "obj_<id>" folder). Never through a link: a store, folder or file that is a link or is
// reached through one is kept. A layer folder whose identity stamp names another live
// layer is kept, and so are files of live objects. An empty uid names no layer.
FramePlan collect_frames(const std::filesystem::path& root, const std::vector<LayerFootprint>& layers,
                         const std::set<std::string>& live_uids, const CollectFramesOptions& options);

struct UnlinkResult {
    // Files that would not go, with the operating system's text.
    std::vector<std::pair<std::filesystem::path, std::string>> failed{};
    // Files that went (checked after the removal); a file already gone is not counted.
    std::int64_t count = 0;
};

// Removes what the plan planned, file by file; a file that became a link since is not
// removed and is reported failed.
UnlinkResult unlink_planned(const FramePlan& plan);

namespace detail {
// Replaces the removal of one planned file while it lives (its error code is the
// removal's), for tests of callers that must see a file that would not go. Not for
// production code.
class ScopedFrameRemoveOverride {
public:
    using Fn = std::function<bool(const std::filesystem::path&, std::error_code&)>;
    explicit ScopedFrameRemoveOverride(Fn fn);
    ~ScopedFrameRemoveOverride();
    ScopedFrameRemoveOverride(const ScopedFrameRemoveOverride&) = delete;
    ScopedFrameRemoveOverride& operator=(const ScopedFrameRemoveOverride&) = delete;

private:
    Fn previous_;
};
}  // namespace detail

// ---- end of frame-by-frame removal ----

namespace detail {
// Replaces the free space the trash bound reads for the disk of a folder while it lives
// (none: unknown, never short), for tests of a disk short of room. Not for production code.
class ScopedFreeSpaceOverride {
public:
    using Fn = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
    explicit ScopedFreeSpaceOverride(Fn fn);
    ~ScopedFreeSpaceOverride();
    ScopedFreeSpaceOverride(const ScopedFreeSpaceOverride&) = delete;
    ScopedFreeSpaceOverride& operator=(const ScopedFreeSpaceOverride&) = delete;

private:
    Fn previous_;
};

// Replaces `apply` while it lives, for tests of callers that need a report the disk cannot
// produce (a deferred removal, for one). Not for production code.
class ScopedApplyOverride {
public:
    using Fn = std::function<DeletionReport(const DeletionPlan&, Jobs, const ApplyOptions&)>;
    explicit ScopedApplyOverride(Fn fn);
    ~ScopedApplyOverride();
    ScopedApplyOverride(const ScopedApplyOverride&) = delete;
    ScopedApplyOverride& operator=(const ScopedApplyOverride&) = delete;

private:
    Fn previous_;
};
}  // namespace detail

}  // namespace tsy::deletion
