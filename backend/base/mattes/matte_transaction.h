#pragma once
// Matte regeneration transactions: a run that regenerates a layer's mattes first sets the
// outputs it replaces aside and records them in a journal, so that a run that dies
// half-way can be rolled back to the old outputs. Journals lie in the clip's service folder,
// ".tessaly/matte_transactions/<id>.json":
//   {"pid": <owner process>, "backups": [{"live": <clip-relative>, "backup": <clip-relative>}]}
// A committed or rolled-back transaction leaves no journal.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/json.h"

namespace tsy::process_owner {
class RecordKeeper;
}

namespace tsy::matte_transaction {

inline constexpr std::string_view JOURNAL_DIR = ".tessaly/matte_transactions";

struct RecoverOptions {
    // Leave alone a transaction whose owner process is still running.
    bool refuse_live = false;
};

struct RecoverResult {
    std::vector<std::string> rolled_back{};  // journal ids settled by putting the backups back
    std::vector<std::string> left_live{};    // journal ids of running owners, left alone
    // Journal ids of transactions that never reached the run (their snapshot was still being
    // taken) or had committed: their snapshot was dropped and nothing was put back.
    std::vector<std::string> discarded{};
};

// Rolls back every open transaction of the clip whose owner is gone (every one when
// refuse_live is false). A journal names its owner by the owner record ("holder": host,
// boot, pid namespace, pid, start, nonce) and keeps a heartbeat beside it
// ("<id>.owner", {"owner": the record, "beat": n}) while it is open. On the owner's own
// kernel the owner is gone once no process has its pid and start; a journal of another
// kernel (another host, a container, a boot since) is judged by its heartbeat alone: left
// alone until this process has seen it stand still for longer than the lease
// (process_owner::RecordLock::STALE_SECONDS), which a single look never has. A journal
// without an owner record (of an earlier build) is gone unless the process under its pid
// is still the one that wrote it (the same start, "started"). Each backup that still exists replaces its live folder again (the
// half-written live folder goes to the clip's trash), then the journal is removed. A journal
// that cannot be read is removed after a warning, since nothing can be put back from it.
// filesystem_error when a backup cannot be put back; that journal then stays for the next
// attempt. Snapshot folders left without their journal are removed.
// A transaction that a MatteRegenerateTransaction of this process has begun and not yet
// settled counts as live whatever the options say: it is never rolled back under its run.
RecoverResult recover_stale_transactions(const std::filesystem::path& clip_root, const RecoverOptions& options = {});

// --- The regeneration transaction ------------------------------------------------------
//
// begin() copies the outputs a run is about to replace into a snapshot folder beside the
// journal (".tessaly/matte_transactions/<journal id>.snap") and records them in the
// journal; commit() keeps what the run wrote and drops the snapshot; rollback() puts the
// snapshot back, so the outputs are again exactly what they were before begin(). An output
// that did not exist at begin() is removed by a rollback. A run that dies between begin()
// and its settlement leaves the journal, and the next recover_stale_transactions puts the
// snapshot back. Besides "pid" and "backups" the journal carries "owner" (a token of the
// owning process), "started" (the owning process's start, see atomic_io::process_identity),
// "state" ("snapshot" while begin() copies, "open", "committed") and
// "snapshot"; a frame-limited backup entry carries "frames" (first and last disk number)
// and "files" (the copied files, relative to the live folder), and, for a folder that holds
// a layer's review, "review_generation" (the review lock's count when the copy was taken);
// an output that did not exist carries "absent".
//
// A layer's review belongs to its publish (see matte_review::paths): a frame-limited
// snapshot of a folder holding one takes only the run's frames and the review's repair
// frames, under the layer's review lock; a rollback puts the repair frames back only while
// the review is still the one it copied, and never touches the review's other files nor,
// in the layer's own review folder, anything the user keeps there. A review folder that did
// not exist at begin() is not removed by a rollback.

// First and last frame, both inclusive, as array indexes (0 is the clip's first frame).
using FrameRange = std::pair<std::int64_t, std::int64_t>;

struct TransactionOptions {
    // Only the frame files of this range are snapshotted in the named outputs (files whose
    // names carry a disk number of the range, in the whole folder tree); a rollback puts
    // those back and removes the range's files the run added, leaving the others alone.
    // None: each output is snapshotted whole.
    std::optional<FrameRange> frames = std::nullopt;
    // Further folders snapshotted whole, clip-relative or absolute inside the clip root.
    std::optional<std::vector<std::string>> folders = std::nullopt;
    // Disk number of array index 0.
    std::int64_t start_frame = frame_naming::DEFAULT_START_FRAME;
};

class MatteRegenerateTransaction {
public:
    enum class State { NEW, BEGUN, COMMITTED, ROLLED_BACK };

    // `rels` are clip-relative paths with "/" separators. ValueError, naming the path, for
    // an output or folder that could leave the clip root (absolute outside it, "..",
    // through a link that points out of it), that is the root itself or holds the
    // transaction journals; and for an identifier that is not one plain name.
    MatteRegenerateTransaction(std::filesystem::path clip_root, std::vector<std::string> rels,
                               std::string transaction_id, TransactionOptions options = {});
    // A begun transaction that was never settled keeps its journal for the recovery.
    ~MatteRegenerateTransaction();
    MatteRegenerateTransaction(const MatteRegenerateTransaction&) = delete;
    MatteRegenerateTransaction& operator=(const MatteRegenerateTransaction&) = delete;

    // Takes the snapshot. A journal over any of the same outputs that an ended run left is
    // settled first (one of another host is watched until its heartbeat is seen to change
    // or to stand still past the lease); RuzevuzidError, naming the outputs, when a running
    // job still holds one. On failure nothing of it stays and the state remains NEW.
    void begin();
    // Keeps the run's outputs. A failure to record the commit raises and leaves the
    // transaction begun (a rollback is still possible); dropping the snapshot afterwards is
    // best effort. process_owner::LostHold when another process settled the transaction
    // while this one stood still past the lease: nothing is recorded and the state is
    // ROLLED_BACK, since that settlement put the snapshot back.
    void commit();
    // Puts the snapshot back. A failure raises and leaves the journal for the recovery.
    // A transaction another process settled meanwhile puts nothing back (it did) and
    // raises process_owner::LostHold.
    void rollback();

    State state() const { return state_; }
    // The journal's file stem: the identifier, the process id, a number and the process's
    // kernel tag (atomic_io::kernel_tag), so that hosts with equal pids never share one.
    const std::string& journal_id() const { return journal_id_; }
    // The clip-relative outputs, then the further folders, normalised, without repeats.
    const std::vector<std::string>& outputs() const { return outputs_; }

private:
    std::filesystem::path journal_path() const;
    // Removes the journal from the journal folder as held from the clip root.
    std::error_code remove_journal() const;
    std::string snapshot_rel() const;
    void write_journal(const char* state) const;
    // Raises LostHold, saying what could not be done, once the heartbeat is no longer this
    // transaction's; the transaction then counts as settled.
    void check_still_ours(const char* what);
    // Stops the heartbeat and removes its record when it is still this transaction's.
    void end_heartbeat();

    std::filesystem::path root_;
    std::vector<std::string> outputs_;
    std::vector<bool> whole_;  // per output: snapshotted whole, whatever the frame range
    TransactionOptions options_;
    std::string journal_id_;
    State state_ = State::NEW;
    Json backups_ = Json::array();  // the journal's "backups"
    Json holder_;                   // this process's owner record, with this transaction's nonce
    std::unique_ptr<process_owner::RecordKeeper> keeper_;
};

// The clip-relative folders of a previous segmentation track of the given layers: each
// layer's tracked-mask folder that exists, in the order given, then the raw member store
// folder of each of `member_obj_ids` that exists (a track clears and rewrites a layer's
// object masks there as well as its composites), each once. Ids below 1 name no layer or
// object and are skipped.
std::vector<std::string> previous_track_outputs(const std::filesystem::path& clip_root,
                                                const std::vector<std::int64_t>& object_ids,
                                                const std::vector<std::int64_t>& member_obj_ids = {});

}  // namespace tsy::matte_transaction
