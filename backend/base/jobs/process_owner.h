#pragma once
// A process as the records that name a job's owner name it: the farm's claimed requests
// and the project lease. The record: {"host", "pid", "session", "boot", "pid_ns",
// "pid_start"}, in that order, and "nonce" last when the record has one. Whether the process still runs can be told only on the
// kernel that runs it (same boot and pid namespace): there it is alive while a process has
// its pid and start time; elsewhere it is neither known alive nor known ended.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/base/core/json.h"

namespace tsy::process_owner {

struct Owner {
    std::string session{};
    std::string host{};
    long long pid = 0;
    std::string boot{};
    std::string pid_ns{};
    long long pid_start = 0;
    // Set anew for each claim or lease the process writes, so that a record rewritten by
    // the same process for a later hold never passes for an earlier one; empty for none.
    std::string nonce{};

    Json to_json() const;
    // The fields of an owner record as they stand; one missing or of another type is
    // empty (0). A value that is no object gives an empty owner.
    static Owner read(const Json& value);
    // This process under a new random session id.
    static Owner of_this_process();
    // Whether the process is known to have ended: it ran on this kernel and no process has
    // its pid and start time now.
    bool known_ended() const;
    // Whether it runs on this kernel now (same boot, pid namespace, pid and start time).
    bool known_alive() const;
};

// A fresh random id of `digits` hex digits (a multiple of 4), for sessions and nonces.
std::string random_hex(int digits = 32);

// Records of ownership on shared storage (claims, leases, locks) are judged by what their
// owner wrote, never by what one client's kernel says of the file: a network file
// system's client may give each name its own inode number, and may carry neither flock
// nor rename flags across hosts.

// The JSON record in `path` (a small file); none when it is missing or cannot be read.
std::optional<Json> read_record(const std::filesystem::path& path);
// Creates `path` holding `text` only when nothing stands at that name, whole: written
// under the hidden name `tmp` and linked in, so that no reader meets half a record and
// the link fails on an existing name on every file system. 0 when it was made, EEXIST
// when a record stands, else the error that kept it from being written.
int create_record(const std::filesystem::path& path, const std::filesystem::path& tmp, const std::string& text);
// Moves the record at `path` aside to `aside` (a name of the caller's own) when it is the
// very record `judged` (the same content, owner and nonce included; null for one that
// could not be read) and gives true; a
// record found changed is put back (unless a newer one stands at `path` meanwhile) and
// the answer is false, as it is when the move fails. The caller removes `aside`.
bool take_aside(const std::filesystem::path& path, const std::filesystem::path& aside, const Json& judged);
// Removes the record at `path` while it carries `nonce` (moved aside and checked before it
// goes); one that another process took over is left alone.
void remove_own_record(const std::filesystem::path& path, const std::string& nonce) noexcept;

// A holder that found, at the moment it was to publish its work, that the record guarding
// it is no longer its own: another took it over while it stood still. Nothing was
// published; the text names the one that holds it now.
class LostHold : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "host <host>, pid <pid>" of the owner of `record` (a record with "owner"); "nobody" when
// none stands.
std::string holder_text(const std::optional<Json>& record);

// How a record that this process does not own has been seen to change, for those who judge
// it by its change alone (its owner runs on another kernel): a process-wide memory of each
// path's record as last read and since when it reads so, on this process's own clock.
struct Stillness {
    double still_seconds = 0;  // how long the record has read as it does now
    bool seen_change = false;  // whether this process has seen it change
};
// Takes the reading `record` of `path` (null for none or unreadable) into that memory.
Stillness watch_record(const std::filesystem::path& path, const Json& record);
// Reads the record of `path` into `record` (null for none or unreadable) and takes that
// reading into the same memory, counting only the time in which it could be read: a read
// that failed on a record that stands, or that took long, starts its stillness again, and
// a span of more than `blind_gap` seconds since the last look (for a waiter that looks
// all the time) adds nothing. A sweeper that looks now and then leaves it unbounded.
Stillness read_and_watch(const std::filesystem::path& path, Json& record,
                         double blind_gap = std::numeric_limits<double>::infinity());

// How long those who judge a record by its change wait, on their own clock, for it to
// change before they take it over.
inline constexpr double TAKEOVER_SECONDS = 6.0;

// How long a record has read the same to one who judges it by its change, counted only
// across time in which the judge itself could read the storage: its holder can write no
// more than the judge can read while a file server restarts or hangs, so the time a judge
// could read nothing proves nothing. A look that failed, or one that took longer than
// `slow_look` seconds (a hung mount answering at last), starts the count again; a span
// between two looks longer than `blind_gap` seconds (the judge kept from looking: its own
// calls hung, or it was frozen) adds nothing to it. Times are one monotonic clock's seconds.
class StillClock {
public:
    StillClock(double slow_look = TAKEOVER_SECONDS / 4, double blind_gap = TAKEOVER_SECONDS)
        : slow_look_(slow_look), blind_gap_(blind_gap) {}
    // Takes a look at the record that began at `started` and ended at `ended`: `look` is
    // what it read (any text that changes whenever the record does), `readable` whether it
    // could be read at all (a record found missing is read). True when the look differs
    // from the one before (the first look counts as one); a look that read nothing
    // changes nothing but the count.
    bool take(const std::string& look, bool readable, double started, double ended);
    // The judge was kept from reading meanwhile (its own storage stood still): the count
    // starts again.
    void blind() { still_ = 0; }
    // Seconds the record has read as it does now, as far as the judge could tell.
    double still_seconds() const { return still_; }
    const std::string& look() const { return look_; }

private:
    double slow_look_;
    double blind_gap_;
    std::string look_{};
    bool looked_ = false;
    double looked_at_ = 0;
    double still_ = 0;
};

// Keeps a held record alive for those who judge it by its change: rewrites the record at
// `path` (through a hidden name of its own, replacing it whole) every `period` seconds
// with the text `text` gives for the next beat count, for as long as the object lives and
// the record's "owner" still carries the nonce `nonce`: one taken over stays its new
// holder's. A read that fails (a network client's glitch, a record moved aside a moment)
// skips that beat only: the next one reads again.
//
// Each beat's file is written and flushed under the hidden name as soon as the last beat
// landed, so that a flush held up behind a loaded disk has the whole period; the beat
// itself is a look at the record and a rename.
//
// A beat reads the record before it replaces it, and the process may stand still between
// the two (frozen, suspended, its mount stalled, starved of the CPU) long enough for
// another to take the record over, use it and give it up. Where the file system exchanges
// two names in one step, the beat lands by an exchange and looks at what came out: this
// holder's own record means nobody took it over, and the hold stands however late the
// beat; another's record goes back as it was and the hold is lost; a name found empty
// `takeover` seconds or more (less a second's margin) after the start of the write that
// last changed the record (`written`, the one that made it, for the first beat) is never
// filled again, and the hold is lost. Where it has no exchange (many FUSE layers, NFS), a
// beat that would land, or landed, that late ends the keeping, and the keeper counts the
// hold as lost (lost()): it might have put this holder's record back over another's.
class RecordKeeper {
public:
    using Clock = std::chrono::steady_clock;
    RecordKeeper(std::filesystem::path path, std::function<std::string(long long beat)> text, std::string nonce,
                 double period, Clock::time_point written = Clock::now(), double takeover = TAKEOVER_SECONDS);
    ~RecordKeeper();
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // Whether a beat of this keeper found the record another's, or came too late to be
    // sure that the record it replaced was still this holder's. Waits for a beat that is
    // landing (not for its file being written beforehand).
    bool lost() const;

private:
    void keep();

    std::filesystem::path path_;
    std::function<std::string(long long)> text_;
    std::string nonce_;
    double period_;
    Clock::time_point written_;
    double takeover_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    bool lost_ = false;
    std::thread thread_;
};

// The owner record of a folder that a process made in shared storage for its own use (a
// frame view): "<folder>.owner.json" beside it, so that nothing listing the folder meets it.
std::filesystem::path record_beside(const std::filesystem::path& folder);

// The nonce of the "owner" of the record `record`; "" for none.
std::string owner_nonce(const std::optional<Json>& record);

// An exclusive lock across the hosts that share a folder, where flock excludes only the
// processes of one client: the file `path` created exclusively (create_record) with this
// process's owner record, a nonce and a beat count that a RecordKeeper rewrites every
// BEAT_SECONDS while it is held. A waiter judges the record by what it says and by its
// change: it is taken over (take_aside) once its owner is known to have ended on this
// kernel, or once it has not changed for STALE_SECONDS on the waiter's own clock
// (NEVER_AN_OWNERS_SECONDS for a record that can never be an owner's). Waits
// without a bound while a live holder keeps it. Released when the object goes, only while
// the record is still this lock's.
class RecordLock {
public:
    static constexpr double BEAT_SECONDS = 1.0;
    static constexpr double STALE_SECONDS = TAKEOVER_SECONDS;
    // How long a record that can never be an owner's (a whole document naming none, bytes
    // that are no beginning of a record) stands unchanged before it is taken over. No
    // holder wrote it and none keeps it, so nothing is gained by waiting out a lease: two
    // beats, for a write under way when it was read to land.
    static constexpr double NEVER_AN_OWNERS_SECONDS = 2 * BEAT_SECONDS;

    // Waits for the lock; filesystem_error naming `path` when no record can be written
    // there (the folder is missing or read-only).
    explicit RecordLock(std::filesystem::path path);
    ~RecordLock();

    // Raises LostHold, naming `what` and the holder that stands now, when the record is
    // no longer this lock's: called right before the rename that publishes what the lock
    // guards.
    void check_held(const std::string& what) const;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    std::filesystem::path path_;
    Owner self_;
    std::unique_ptr<RecordKeeper> keeper_;
};

}  // namespace tsy::process_owner

namespace tsy::process_owner {

// The owner a record names: its "owner" when it has one (a record kept beating), else the
// record itself (a bare owner record). A value that is no object gives an empty owner.
Owner owner_of(const Json& record);

// How the owner of something left in shared storage stands, as this process can tell it:
// known to run it still, known to be gone, or not yet told (another kernel's, whose
// record this process has neither seen change nor stand still past the lease).
enum class Standing { live, gone, undecided };

// The standing of the owner of the folder `folder` by its record beside it (record_beside):
// judged on its owner's own kernel by its pid and start, elsewhere by its change alone
// (watch_record): live once seen to change, gone once it read the same for longer than
// RecordLock::STALE_SECONDS. None when no record can be read there (an earlier build's
// folder, or one whose record is not yet written). `judged` gets the record as judged.
std::optional<Standing> folder_standing(const std::filesystem::path& folder, Json* judged = nullptr);

// Removes the folder `folder` (through `remove`, by default the whole tree) and its record
// when its owner was judged gone with the record `judged`: the record is first taken aside
// (take_aside), so that of two sweepers only one removes, and an owner that beat again
// meanwhile keeps its folder. True when the folder was removed; a folder left on disk (or
// whose `remove` raised, which is raised on) keeps its record.
bool remove_settled_folder(const std::filesystem::path& folder, const Json& judged,
                           const std::function<void(const std::filesystem::path&)>& remove = {});

// The owner record of a folder that this process made in shared storage for its own use,
// kept beating for the hosts that judge it by its change: record_beside(folder) holds
// {"owner": this process's record with a fresh nonce, "beat": n}, rewritten every
// RecordLock::BEAT_SECONDS while the object lives. The record is removed when the object
// goes (while it is still this one's), unless leave() said otherwise.
class FolderRecord {
public:
    // filesystem_error naming the record when it cannot be written.
    explicit FolderRecord(const std::filesystem::path& folder);
    ~FolderRecord();
    FolderRecord(const FolderRecord&) = delete;
    FolderRecord& operator=(const FolderRecord&) = delete;

    // Whether the record is still this one's: no sweeper judged the folder gone and took
    // its record aside meanwhile (this process stood still past the lease).
    bool held() const;
    // Stops the beat and leaves the record where it stands, for a folder that could not be
    // removed: sweepers judge it by its stillness.
    void leave();

private:
    int parent_ = -1;  // the folder that holds the record
    std::filesystem::path path_;
    Owner self_;
    std::unique_ptr<RecordKeeper> keeper_;
    bool leave_ = false;
};

}  // namespace tsy::process_owner
