#pragma once
// Cleanup kinds and run numbering. Every run of a kind for one layer has its own folder
// cleanup/<kind folder>/<layer folder>/<version tag>; a run number is never handed out
// twice in one layer folder, even after that run's folder is gone, because each layer
// folder keeps the highest number ever claimed in ".runs_seen". The one exception is a
// number lent to a run that delivered nothing and never said how it ended, or whose storage
// failed it (give_back_cleanup_run_number): nothing can name such a version, and the next
// run takes its number rather than leave a gap.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"

namespace tsy::shotdirs {

// Both tables are keyed by the kind id, in table order (the order of cleanup_subdirs
// and of the run-keyed container rows).
// kind id -> folder under "cleanup".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CLEANUP_KINDS = {{
    {"void", "Cleanup"},
    {"edge_extend", "edge_extend"},
    {"dirarevovuz", "K"},
}};
// kind id -> delivery kind: a "patch" run is merged over the plate as a hole-fill, a
// "foreground" run is not.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CLEANUP_DELIVERY = {{
    {"void", "patch"},
    {"edge_extend", "foreground"},
    {"dirarevovuz", "foreground"},
}};

inline constexpr std::string_view CLEANUP_RUNS_SEEN = ".runs_seen";

// The kind id of a folder name under "cleanup" ("Cleanup" -> "void"); any other name
// comes back unchanged.
std::string cleanup_kind_of_folder(std::string_view folder);
// "patch" or "foreground". Strict: an unknown kind (a folder name included) raises
// ValueError "unknown cleanup kind 'X' (known: ('void', 'edge_extend', 'dirarevovuz'))".
std::string cleanup_delivery_kind(std::string_view kind);
// The kind's folder; an unknown kind is its own folder.
std::string cleanup_kind_folder(std::string_view kind);
// "cleanup/<kind folder>".
std::string cleanup_subdir(std::string_view kind);
// cleanup_subdir of every kind in table order.
std::vector<std::string> cleanup_subdirs();
// "cleanup/<kind folder>/layer_<id>/v<NNN>". Touches no file. The Json form of
// `version` converts the lenient way (the text "3").
std::string cleanup_run_subdir(std::string_view kind, std::int64_t layer_id, std::int64_t version);
std::string cleanup_run_subdir(std::string_view kind, std::int64_t layer_id, const Json& version);

// The number the next run in `layer_dir` (an absolute cleanup layer folder) would get:
// one more than the larger of the highest run folder and the high-water mark. Reads
// only. A missing folder gives 1; an error listing an existing folder is thrown.
std::int64_t next_cleanup_run(const std::filesystem::path& layer_dir);

// Takes the next number and records it as the high-water mark (replacing ".runs_seen"
// atomically), creating the layer folder when needed; the run folder itself is the
// caller's to create. Recording is best effort: a failure is logged as a warning and
// the number is returned all the same. Must not run twice at once in one layer folder.
std::int64_t claim_cleanup_run(const std::filesystem::path& layer_dir);

// The layer folder's lock file: whoever claims a run number holds it, so that two
// claimers (threads, or processes on one project folder) never take the same number.
inline constexpr std::string_view CLEANUP_RUNS_LOCK = ".runs.lock";

// Claims a run safely against other claimers: under an exclusive lock on the layer
// folder's lock file, takes claim_cleanup_run's number and creates that version folder
// exclusively; a version folder that exists already is passed over for the next number.
// Answers the number and the created folder. The caller must not hold the lock.
// With `clip_root`, the layer folder and the version folder are resolved inside it with no
// link on the way (a link at either is refused, naming it, before anything is made);
// without it, the version folder is judged below the layer folder alone. The layer folder
// is held (and pinned) for the claim: its lock, its mark and the version folder are made in
// the folder checked, even when its name is swapped for a link while the claim waits.
std::pair<std::int64_t, std::filesystem::path> claim_cleanup_run_folder(const std::filesystem::path& layer_dir,
                                                                         const std::filesystem::path& clip_root = {});

// An exclusive lock on a run's version folder for as long as the run owns it: a run that
// is killed lets go of it with its process, so a version folder without its run record
// that nobody holds belongs to a run that ended, whatever its age. Where the lock is not
// seen (a network file system client's lock is its own; a node lost whole holds it on its
// own kernel) a run may keep its owner record beside the folder ("v<NNN>.owner.json",
// process_owner::FolderRecord), by which sweep_unheld_cleanup_runs judges it. The folder
// is pinned too (held_folder::Pin): the run's writes by path below it reach the folder
// claimed, even when it or its layer folder is moved aside and the name linked elsewhere
// meanwhile.
class RunFolderHold {
public:
    explicit RunFolderHold(const std::filesystem::path& run_dir);
    ~RunFolderHold();
    RunFolderHold(const RunFolderHold&) = delete;
    RunFolderHold& operator=(const RunFolderHold&) = delete;

private:
    int fd_ = -1;
    std::optional<held_folder::Pin> pin_{};
};

struct HeldRunFolder {
    std::int64_t version = 0;
    std::filesystem::path folder{};
    std::shared_ptr<RunFolderHold> hold{};
};

// The mark that a version folder claimed with its number lent holds from its claim until
// its run ends by its own account (keep_cleanup_run_number). Found in a folder left behind
// without its run record, it tells of a run that ended without a word: killed, or failed on
// storage it could no longer write. Such a folder's number goes to the next run once the
// folder is swept away.
inline constexpr std::string_view NUMBER_LENT = ".number_lent";

// claim_cleanup_run_folder, with the new folder held before the layer folder's lock is let
// go: a sweep, which looks under the same lock, never meets a claimed folder unheld. With
// `lend_number`, the folder is made holding NUMBER_LENT.
HeldRunFolder claim_held_cleanup_run_folder(const std::filesystem::path& layer_dir,
                                            const std::filesystem::path& clip_root = {}, bool lend_number = false);

// The run of the version folder `run_dir` ended by its own account (it returned, failed for
// a reason of its own, was cancelled or stopped): its number stays used, whatever becomes of
// its folder. Removes the folder's NUMBER_LENT; answers 0 when it is gone (or never was),
// else the error that kept it (the mark then stays). Never raises.
int keep_cleanup_run_number(const std::filesystem::path& run_dir) noexcept;

// Gives back the number of the version folder `run_dir`, whose run delivered nothing and
// has ended with nothing of it still writing: under the layer folder's lock, when the folder
// is known gone, no owner record stands beside it, no version folder stands at or past its
// number and no later claim went past it, the high-water mark steps back over it and the
// next claim takes that number again. Answers whether it did; never raises (a failure is
// logged, and the number then stays used). The caller must not hold the lock.
bool give_back_cleanup_run_number(const std::filesystem::path& run_dir) noexcept;

// Under the layer folder's lock: each version folder of `layer_dir` that holds no
// `record_file` and that no live run holds (one whose run was killed, or stopped before
// it could drop it) is handed to `remove`, held here while it is removed, and its owner
// record with it. A folder whose owner record names a run is judged by that record
// (process_owner::folder_standing), never by a pid nor by the lock, which a run suspended
// past its lease still holds: a run of another host, boot or namespace is watched, outside
// the lock, until its heartbeat is seen to change (it runs: left alone) or to stand still
// past the lease (it is gone: removed), for the lease and a little more at most. An owner
// record whose version folder is gone is removed once its owner is judged gone. A removal's ordinary failure is logged and the next folder follows.
// A folder judged by its lock alone that holds NUMBER_LENT gives its number back once removed
// (as give_back_cleanup_run_number says); the folders are looked at from the highest number
// down, so that a run of such folders at the top gives back every number. One judged by an
// owner record keeps its number: a run of another kernel judged gone may yet wake.
// The caller must not hold the lock.
void sweep_unheld_cleanup_runs(const std::filesystem::path& layer_dir, std::string_view record_file,
                               const std::function<void(const std::filesystem::path&)>& remove);

namespace detail {
// Every run folder of `layer_dir` with its number, in listing order.
std::vector<std::pair<std::int64_t, std::filesystem::path>> cleanup_run_versions(
    const std::filesystem::path& layer_dir);
// The high-water mark, 0 when missing, unreadable, malformed or negative.
std::int64_t cleanup_runs_seen(const std::filesystem::path& layer_dir);
}  // namespace detail

}  // namespace tsy::shotdirs
