#pragma once
// The render-farm job server: it claims request files from an inbox folder, runs the farm
// task each request names on a service cached per GPU worker, and leaves the task's result
// and then a done marker in the request's job folder.
//
// Inbox protocol:
//   "<id>.json"          a pending request (any name matching "*.json" that does not
//                        begin with "."), dropped whole under its final name;
//   "<id>.json.claimed"  the same request once a worker has claimed it by renaming it;
//   ".stop"              asks the server to exit between tasks;
//   other names beginning with "." are hidden and never requests.
// Requests hold a JSON object with "job_id", "job_dir", "task_file" and, optionally,
// "config_file"; the claim adds "_claimed_path". A job folder receives the farm task's
// progress file, the result file (task_schema::RESULT_NAME) and, always last, the done
// marker "server.done": "0" success, "2" cancelled, "1" failed.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/process_owner.h"
#include "cli/farm_task/farm_task.h"

namespace tsy::renderhost {

using farm_task::ServiceCache;

// The server's logger, "cli._renderhost".
const logging::Logger& logger();

namespace detail {
inline constexpr std::string_view CLAIM_SUFFIX = ".claimed";
inline constexpr std::string_view STOP_MARKER = ".stop";
inline constexpr std::string_view DONE_NAME = "server.done";
// Request files above this size are refused unread.
inline constexpr std::uintmax_t MAX_REQUEST_BYTES = 1024 * 1024;
// How long the GPU tool may run before the count gives up.
inline constexpr std::chrono::milliseconds GPU_TOOL_LIMIT{15000};
// The hidden file in the inbox on which every server of that inbox holds a shared lock for
// its life, after an instant of holding it exclusively at its start: a hint between the
// sessions of one host, never waited for without a bound. Only a server that had it
// exclusively and sees no live heartbeat of another is alone on the inbox.
inline constexpr std::string_view INBOX_LOCK = ".renderhost.lock";
// How long a stop by signal waits for the cancelled jobs to write their done markers.
inline constexpr std::chrono::milliseconds SIGNAL_GRACE{10000};
// How long, after that, it waits for its heartbeat's removal before it exits without it.
inline constexpr std::chrono::milliseconds HEARTBEAT_END_WAIT{1000};
// How long past both the process the user started waits for the stopped session to end
// before it exits without it.
inline constexpr std::chrono::milliseconds STOP_MARGIN{1000};
// The key under which a claimed file records the session that holds it.
inline constexpr std::string_view CLAIMED_BY = "_claimed_by";
// Each live session refreshes ".renderhost.<session>.alive" in the inbox this often; a
// claim whose owner's heartbeat has missed about three refreshes is stale.
inline constexpr std::string_view HEARTBEAT_PREFIX = ".renderhost.";
inline constexpr std::string_view HEARTBEAT_SUFFIX = ".alive";
inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{2000};
inline constexpr double LEASE_SECONDS = 3 * 2.0;
// The keys by which a claim record carries its request's past runs through being given
// back: how many sessions ended while they ran it (killed or lost, not stopped by
// SIGTERM), and the mark a session stopped by SIGTERM leaves on the claim it keeps. A
// request whose runs have ended MAX_LOST_RUNS sessions is answered as failed by the
// session that reclaims it, never run again: it would take every session down in turn.
inline constexpr std::string_view LOST_RUNS = "_lost_runs";
inline constexpr std::string_view STOPPED_RUN = "_stopped_run";
inline constexpr int MAX_LOST_RUNS = 2;
// A run counts as one that ended its session when the session's own watcher (the
// process the user started) saw the session die of a signal (a crash, the kernel's kill)
// while it ran that claim: the watcher then leaves ".renderhost.<session>.died" in the
// inbox, {"session", "signal", "running": [the claimed files' names]}; or when the
// session that settles the claim runs on the same machine and finds its owner ended
// without the STOPPED_RUN mark (its whole process group killed, the watcher with it; a
// stop marks every claim it leaves). A session that merely stood still past its lease
// (suspended, its host frozen or lost) leaves neither, and its request runs again however
// often that happens.
inline constexpr std::string_view DIED_SUFFIX = ".died";
}  // namespace detail

// Writes "STAGE: <msg>" and a line end to standard output and flushes at once. A failed
// write raises std::system_error.
void _emit_stage(const std::string& msg);

// Claims the oldest pending request of `inbox` (modification time, equal times in listing
// order) by renaming it to its claimed name, reads it (five attempts 0.05 s apart while
// the read fails with an operating-system error) and returns its object with
// "_claimed_path" set to the claimed file's path. An entry that is no small regular file
// (a FIFO, a device, a symbolic link, over MAX_REQUEST_BYTES) is refused unread, and it,
// unreadable content (not UTF-8, a byte-order mark, not JSON, empty) and a value that is
// no object (null, an array, ...) are logged and their claimed file removed, since such a
// request can never run; a file that stays unreadable is logged and left claimed. A
// candidate whose claimed name is still taken by an earlier claim is passed over (with
// one warning until it is claimed) and stays pending: the claim never replaces a live
// claimed file. None when nothing could be claimed; a missing or unlistable inbox holds
// nothing; another failure of the listing passes as its filesystem_error. The claim
// records no owner: see detail::claim_next.
std::optional<Json> _claim_next(const std::filesystem::path& inbox);

// Runs one claimed request: loads its farm task, runs it on `cache`, writes the result
// file (or a crash result after a failure of the harness, with the cache torn down
// first), then the done marker, then removes the claimed file. Both answers are written
// under a hidden temporary name in the job folder and renamed over their names, so that
// a link planted there is replaced, never followed. A request without a usable "job_dir"
// is logged as a warning and its claimed file removed: it can be answered nowhere. One
// without "task_file" ends failed in its job folder, as does every failure of the task;
// failures of the writes are logged and swallowed. A task that ends without success
// while the server stops on a signal raises detail::ServerStopped: on SIGINT after the
// done marker "1" (no result file) and the removal of the claimed file; on SIGTERM with
// nothing written and the claimed file kept, so that another session reclaims the
// request.
void _process(const Json& req, ServiceCache& cache, const std::optional<std::string>& default_config = std::nullopt);

// Removes one file; every operating-system error is ignored.
void _safe_unlink(const std::filesystem::path& p);

// The GPUs that `nvidia-smi -L` lists (lines that, stripped, begin with "GPU "), at least
// 1; 1 whenever the tool is missing, fails, hangs past its limit or prints no such line.
int _detect_gpu_count();

// Whether the inbox holds a pending request now (names only; an entry whose status cannot
// be read is passed over, as every claim passes it over). False when it cannot be listed.
bool _has_pending(const std::filesystem::path& inbox);


namespace detail {

// The stop of the server on a signal, leaving a job: no std::exception, so that no guard
// meant for ordinary failures keeps it from ending the worker.
struct ServerStopped {
    int signal = 0;
};
// The signal of a ServerStopped that `failure` holds; 0 for anything else.
int stopped_by(const std::exception_ptr& failure);

// Failures that come back at every poll while their cause lasts (a full inbox file system
// gives every pending request back at every poll): each key's (a request's) is logged
// LOGGED_REPEATS times at most, the last of them saying so, and once when it clears.
class RepeatedFailures {
public:
    // Counts one more failure of `key`; the count so far, this one included.
    int failed(const std::string& key);
    // Forgets `key`; the count of failures it had, 0 for none.
    int cleared(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};
inline constexpr int LOGGED_REPEATS = 3;
// The book of the process's claims.
RepeatedFailures& repeated_failures();

// A time source: seconds as a floating-point number.
using Clock = std::function<double()>;
// The monotonic clock in seconds.
double monotonic_seconds();
// Whether this process's session has beaten no heartbeat for longer than its lease, or
// its last refresh of the heartbeat failed: it claims nothing until it beats again, as
// other sessions may take what it claims meanwhile for an orphan, and the beat that comes
// back may find the beats stood still past the lease and void the claim's hold.
bool stands_still();

// The busy and idle account of one server run, shared by the session and its GPU workers
// (shared ownership: workers still run after a supervised session returns). The busy
// count holds the claim attempts opened and not yet closed plus the claimed jobs not yet
// done; the idle seconds count from the latest of the account's creation, a claim that
// took a request and the end of a job. Every operation holds the one (non-recursive) lock
// for its whole body and nothing else under it.
class SessionState {
public:
    explicit SessionState(Clock clock = monotonic_seconds);
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    // The last activity becomes now; the count stays.
    void mark_claimed();
    // Opens a claim attempt: the count goes up by one, unless the session drains, when
    // nothing changes and the answer is false. The drain test and the count are one step
    // under the lock, so a worker never opens a claim once the session's last check has
    // read the count.
    bool enter_claim();
    // Closes an attempt that took nothing: the count goes down by one, never below 0.
    void leave_claim();
    // Closes a claimed job: the count goes down by one (never below 0), then the last
    // activity becomes now. A failing clock leaves the count lowered.
    void mark_done();
    // (busy count, idle seconds) of one moment.
    std::pair<int, double> snapshot();

    // Raised by the session while it makes its last check before ending, and by a stop on
    // a signal; the workers open no claim while it is up.
    std::atomic<bool> draining{false};

private:
    std::mutex lock_;
    Clock clock_;
    int running_ = 0;
    double last_activity_ = 0.0;
};

// Raised once to make a worker loop leave its cycles between jobs.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Who holds a claim: the session (a random id, which also names its heartbeat file) and
// the process that runs it. `boot`, `pid_ns` and `pid_start` let a session on the same
// kernel and pid namespace tell at once that the process has ended; elsewhere only the
// heartbeat tells.
struct ClaimOwner : process_owner::Owner {
    // None unless `value` is an object whose "session" is a valid session id.
    static std::optional<ClaimOwner> from_json(const Json& value);
    // This process under a new random session id.
    static ClaimOwner of_this_process();
};

// The claim with an owner: the claimed file is rewritten with CLAIMED_BY set to `owner`
// before the record is handed on (given back when that cannot be done, and left alone
// when a session settling it took it meanwhile, as the stale claim of an earlier owner
// that the request still named). Without an owner
// it is _claim_next. At the claim the job folder's earlier answers (server.done and the
// result file) are removed, so that they never pass for the new run's.
// Requests whose file names `skip` holds are passed over.
std::optional<Json> claim_next(const std::filesystem::path& inbox, const ClaimOwner* owner,
                               const std::set<std::string>* skip = nullptr);

// A pending request as a listing of the inbox saw it.
struct Candidate {
    double mtime = 0.0;
    std::filesystem::path path;
    unsigned owner_uid = 0;
    unsigned long long inode = 0;
    unsigned long long size = 0;
};

// The pending request `request` as a listing sees it now; none when its status cannot be read.
std::optional<Candidate> candidate_of(const std::filesystem::path& request);
// The pending request `request` whose status (links followed) is `st`.
Candidate candidate_from(const std::filesystem::path& request, const struct stat& st);

// How long a listing of the inbox serves claims before the inbox is listed again.
inline constexpr double LISTING_LIFE = 2.0;

// One worker's listing of the inbox's pending requests, oldest first (modification time,
// equal times in listing order). It serves the worker's claims until it is used up or
// LISTING_LIFE old, so that an inbox of thousands is listed once a poll, not once a claim.
class Listing {
public:
    explicit Listing(Clock clock = monotonic_seconds) : clock_(std::move(clock)) {}
    // The next candidate not yet taken, listing the inbox first when the listing in hand
    // is used up or old; none once it is used up (a new one is made at the next call).
    std::optional<Candidate> next(const std::filesystem::path& inbox);
    // A new listing at the next call of next(); the candidates passed over are seen again.
    void renew() { used_up_ = true; }
    // The same, asked from any thread: a request was given back that the listing in hand
    // may have missed while it stood claimed.
    void renew_soon() { renew_asked_.store(true); }
    // Serves `c` next: a pending request that the listing in hand may miss (it stood
    // claimed when the listing was made). A used-up listing sees it when it is made again.
    void take_back(const Candidate& c);
    // Whether the listing in hand was made by the last next() that listed.
    bool listed_now() const { return listed_now_; }
    // A listing used up less than `seconds` after it was made is not made again before
    // then: next() has none meanwhile. The workers of one session share a listing, and the
    // one that finds it used up just after another made it would only list the same
    // requests to pass them over again.
    void rest_when_used_up(double seconds) { rest_ = seconds; }

private:
    Clock clock_;
    std::vector<Candidate> candidates_;
    std::size_t next_ = 0;
    double listed_at_ = 0.0;
    bool used_up_ = true;
    bool listed_now_ = false;
    double rest_ = 0.0;
    std::atomic<bool> renew_asked_{false};
};

// What claim_next_from passes over unclaimed: a request whose project is known busy.
using PassOver = std::function<bool(const Candidate&)>;

// claim_next through a worker's listing: the candidates come from `listing`, and a
// listing used up without a claim is made again once, so that a request dropped since is
// seen. `pass_over` (when given) names the candidates left pending without a claim. A
// claimed request's files are checked to be the session user's (see refusal_of).
std::optional<Json> claim_next_from(const std::filesystem::path& inbox, const ClaimOwner* owner, Listing& listing,
                                    const PassOver& pass_over = {});

// Why the session may not serve the request `req`, whose file belongs to `request_uid`:
// empty when the request, its job folder, its task file and its config file (those that
// exist) are all the session's own user's. A symbolic link counts as its owner's and its
// target's.
std::string refusal_of(const Json& req, unsigned request_uid);
// Why the session may not write through `path`, which the request names as `what`: empty
// when it is the session user's (or missing: the run then fails on its own, naming it).
std::string foreign_path(const std::filesystem::path& path, const std::string& what);
// Refuses a claimed request the session may not serve: logs why at WARNING, answers it
// failed in its job folder when that folder is its owner's (`request_uid`), so that the
// owner can read the answer, and removes its claimed file.
void refuse_request(const Json& req, const std::string& why, unsigned request_uid);
// The user as log lines name it: "name (uid N)", "uid N" without a name.
std::string user_text(unsigned uid);

// One session's standing on its inbox: its heartbeat file, the inbox lock it shares with
// the other sessions of the host, and the settling of claims whose owners are gone. No
// time stamp is taken for a time: a heartbeat counts its beats in its content, and an
// observer judges it by whether it changes, measured on the observer's own monotonic
// clock. A claim is stale when its owner's process has ended (same kernel), or its
// owner's heartbeat has not changed (or has been missing) for LEASE_SECONDS as this
// session watched it; a claim without an owner when it has stood unchanged that long. A
// stale claim is given back under its request name (with `reclaim_orphans`, without the
// owner it named, counting its owner's end against it: see LOST_RUNS) or removed; one whose job folder holds a done marker is removed, and
// so is a live owner's claim whose job folder holds a done marker written after the
// claim. A session's own claims are never touched by the settling.
class InboxLease {
public:
    InboxLease(std::filesystem::path inbox, bool reclaim_orphans, double lease_seconds = LEASE_SECONDS);
    ~InboxLease();
    InboxLease(const InboxLease&) = delete;
    InboxLease& operator=(const InboxLease&) = delete;

    const ClaimOwner& owner() const { return owner_; }
    std::filesystem::path heartbeat_path() const;

    // Takes the inbox lock exclusively for an instant when it can, then shared (waiting
    // for it LOCK_WAIT at most: a session that cannot have it goes on without it, as one
    // that is not alone), writes the heartbeat and settles the stale claims. True when
    // this session is alone on the inbox: it had the lock exclusively and no other
    // session's heartbeat is live. With `settle_company`, heartbeats seen for the first
    // time are watched (a lease at most) until they are known to change or to stand still.
    bool start_up(bool settle_company = false);
    // From the start-up on, the lock is shared so that other servers may join.
    void share_lock();
    // One keeping pass: notes a replaced inbox or lock file (and takes the new lock), then
    // refreshes the heartbeat and settles stale claims. Passes run one at a time.
    void keep();
    // Whether another session's heartbeat is fresh now.
    bool others_alive();
    // Whether this session alone holds the inbox lock and sees no other live session.
    bool alone();
    // No pass runs from now on (the caller may hold pass_mutex).
    void stop_keeping() { keeping_.store(false); }
    bool keeping() const { return keeping_.load(); }
    // Ends the session's standing: no pass runs from now on, and the heartbeat goes.
    void end();
    // Held by a pass and by the session's last check before it ends.
    std::mutex& pass_mutex() { return pass_mutex_; }
    // Held by a worker from its claim until it has its request's project lease, so that
    // the workers of a session take projects in the order of their requests.
    std::mutex& claim_mutex() { return claim_mutex_; }
    // The session's listing of the inbox, which its workers share under claim_mutex: one
    // listing a poll serves them all.
    Listing& listing() { return listing_; }
    // Whether the session `who` names is gone, by the rules of a stale claim (its
    // heartbeat is sought in this inbox); never this session. A holder with no heartbeat
    // here (an application's job) that `record` names is judged by that record's change.
    //
    // A judge that has just looked at the record (look_at_record) hands that look over as
    // `seen`: the holder is judged by the one look the clock counted, never by another read.
    struct RecordLook;
    bool owner_gone(const ClaimOwner& who, const std::optional<std::filesystem::path>& record = std::nullopt,
                    const RecordLook* seen = nullptr);
    // One look at the record `file` a holder keeps (a project lease), on the stillness clock
    // owner_gone judges it by: the bytes read, and how long it has read so. A judge decides
    // from this one look, so that a read the storage failed or held up counts on the clock
    // as such, and a later read that succeeds is never taken for it.
    struct RecordLook {
        bool missing = false;   // the storage answered that nothing stands there
        bool readable = false;  // its bytes were read (or it was found missing)
        int err = 0;            // the storage's error when it could not be read
        std::string text;       // its bytes, when read
        double still = 0;       // how long it has read so, as this session could tell
    };
    RecordLook look_at_record(const std::filesystem::path& file);

    // A claim this session answered but could not remove (a passing failure of the inbox
    // file system): removed at the next passes, while it still names this session.
    // `nonce`, when known, is the claim's own: while the file carries another (this
    // session claimed the request again since, and another run of it holds or answered
    // it), it is that run's and is left alone.
    void answered_not_removed(const std::filesystem::path& claimed, const std::string& nonce = {});
    // A claim of this session whose answer could not be written (a mount cut under the
    // job): given back under its request name now or at the next passes, while it still
    // names this session (and carries `nonce`, as above), so that it runs again.
    void unanswered(const std::filesystem::path& claimed, const std::string& nonce = {});
    // A project lease this session could not give up (the same failures): given up at the
    // next passes, while it is still this session's for `request`.
    void lease_not_released(const std::filesystem::path& project, const std::string& request);
    // Tries those removals again; cheap when there are none.
    void retry_answered();

private:
    bool refresh();
    void settle_claims();
    void watch_inbox();
    void open_lock();
    // How long the heartbeat of `session` has stood unchanged (or missing) as this session
    // watched it, looking at it now; 0 at the first look.
    double unchanged_for(const std::string& session);
    // The same for any file, watched under `key`.
    double unchanged_for(const std::string& key, const std::filesystem::path& file);
    // The same, handing over the look it took when `seen` is given.
    double unchanged_for(const std::string& key, const std::filesystem::path& file, RecordLook* seen);
    bool lock_within(int operation, std::chrono::milliseconds limit);
    // Notes `session` as gone for good while its heartbeat stays missing: its claims were
    // settled as those of a session that ended (stopped, or its heartbeat missing past the
    // lease), and the project leases it holds go with them.
    void found_gone(const std::string& session);

    std::filesystem::path inbox_;
    bool reclaim_;
    double lease_;
    ClaimOwner owner_;
    int lock_fd_ = -1;
    std::pair<unsigned long long, unsigned long long> inbox_id_{0, 0};
    // The inbox could not be reached (a mount cut, not a removal): when it can again, its
    // new identity is no sign of its replacement, a network client may number it anew.
    bool inbox_unreachable_ = false;
    bool warned_refresh_ = false;
    bool warned_lock_ = false;
    unsigned long long beats_ = 0;
    std::atomic<bool> keeping_{true};
    std::atomic<bool> ended_{false};
    std::mutex pass_mutex_;
    std::mutex claim_mutex_;
    Listing listing_;
    // What each heartbeat (and each claim that names no owner) looked like when this
    // session last saw it change, and when that was (this host's monotonic seconds: only
    // an interval on one clock).
    struct Seen {
        std::string look;
        double changed_at = 0.0;
        bool ever_present = false;  // it was seen standing at least once
        // How long it has stood unchanged as far as this session could read it.
        process_owner::StillClock clock{};
        unsigned spells = 0;  // this session's own spells of standing still at the last look
        double looked_at = 0.0;
    };
    process_owner::StillClock still_clock() const;
    std::mutex watch_mutex_;
    std::map<std::string, Seen> beats_seen_;
    std::set<std::string> gone_;  // see found_gone, under watch_mutex_
    std::map<std::string, Seen> unowned_seen_;
    // Live owners' claims whose job folders hold a done marker, as the last pass saw them:
    // removed when the next pass finds both unchanged.
    std::map<std::string, std::string> answered_seen_;
    std::mutex answered_mutex_;
    // Each claim with the nonce it had when its run left it ("" when not known).
    std::map<std::string, std::string> answered_;
    std::map<std::string, std::string> unanswered_;
    std::set<std::pair<std::string, std::string>> leases_;
};

// How long a session waits for the inbox lock before it goes on without it.
inline constexpr std::chrono::milliseconds LOCK_WAIT{2000};

// A claimed request's hold on its job: the claimed file, which this session rewrote with
// itself as the owner, and the project lease taken for it. Checked before each write the
// session makes for the job, the answer last: once the claimed file is gone, replaced, or
// names another session, or the project lease is gone or another's, the job is lost for
// good and nothing more is written for it (another session runs it now). A check that
// cannot read the files for a passing reason counts as held.
class JobHold {
public:
    JobHold(std::filesystem::path claimed, std::string session);
    JobHold(const JobHold&) = delete;
    JobHold& operator=(const JobHold&) = delete;

    // The project lease the job holds for its request, once it was written.
    void hold_project(std::filesystem::path project, std::string request);
    // The project folder whose lease the job holds; none without one.
    std::optional<std::filesystem::path> project() const;
    // Whether the job is still held, read afresh; with `fresh` false an answer of the last
    // fifth of a second may do. A check that cannot read the files counts as held, unless
    // `sure` asks for the claim and the lease read and found this job's (before the answer
    // and the claim's removal).
    bool held(bool fresh = true, bool sure = false);
    bool lost() const;
    // What the check found when the job was lost.
    std::string why_lost() const;
    // Whether it was lost only because the session stood still past its lease: its files
    // still read as its own (maybe from what a network client cached), so that it may be
    // its own still.
    bool lost_standing_still() const;
    const std::filesystem::path& claimed() const { return claimed_; }
    const std::string& session() const { return session_; }
    // The nonce of the claim the job was taken with ("" when it could not be read then).
    const std::string& nonce() const { return nonce_; }

private:
    mutable std::mutex mutex_;
    std::filesystem::path claimed_;
    std::string session_;
    std::string nonce_;
    std::optional<std::filesystem::path> project_;
    std::string request_;
    bool lost_ = false;
    bool standing_still_ = false;
    std::string why_;
    double checked_at_ = -1.0;
    unsigned still_spells_ = 0;  // the session's spells of standing still when the job was taken
};

// _process with the job's hold: the task's progress file, its result and its done marker
// are each written only while the job is held, and the claimed file is removed only
// while it is; a job found lost ends with nothing more written (logged as a warning).
// True when the job was answered but its claimed file could not be removed. `unanswered`
// (when given) tells whether the done marker could not be written while the job was
// still held, or whether the job was lost only because the session stood still past its
// lease (its claim may be its own still, and nobody runs it then): the claim then stands
// unanswered, for the caller to give back while it names this session. `waits`
// (when given) tells whether the task could not run because another running job holds
// what it must write (farm_task's held_elsewhere): nothing is answered, and the caller
// gives the request back to wait, as one of a busy project.
bool process_held(const Json& req, ServiceCache& cache, const std::optional<std::string>& default_config,
                  JobHold* hold, bool* unanswered = nullptr, bool* waits = nullptr);

// One job writes a project at a time, across the workers and sessions of a farm: the file
// PROJECT_LEASE in the project folder names the session and the claimed request that
// hold it. A lease whose owner is gone (as a claim's owner is judged) is taken over.
inline constexpr std::string_view PROJECT_LEASE = ".renderhost.lease";
// Takes the lease of `project` for the claimed request `request` (its file name): false
// while another job holds it. A project folder in which no lease can be written (it is
// missing, it is read-only) is let through: its job fails or runs on its own; `taken`
// (when given) tells whether a lease was written for the job.
bool take_project_lease(const std::filesystem::path& project, const std::string& request, InboxLease& lease,
                        bool* taken = nullptr);
// The claimed request (its file name) for which the lease of `project` is held, whoever
// holds it; empty when none stands or it cannot be read.
std::string project_lease_request(const std::filesystem::path& project);
// Whether another job holds the lease of `project` now (one of this session's counts):
// its record stands and its holder is not gone. Nothing is written.
bool project_busy(const std::filesystem::path& project, InboxLease& lease);
// Gives the lease up when this session holds it for `request`. False when that could not
// be told or done (the lease cannot be read for another reason than its absence, or not
// removed): the caller tries again later.
bool release_project_lease(const std::filesystem::path& project, const std::string& request, const InboxLease& lease);

// The worker loop with its stop flag: when the flag is up at the start of a cycle, the
// worker tears its cache down and returns. _worker_loop runs it on the process's stop.
// With a lease, every claim records the session as its owner, and a request runs only
// with its project's lease: one whose project is busy is given back and the next ready
// request is served meanwhile.
void worker_loop(const std::filesystem::path& inbox, ServiceCache& cache, double poll,
                 const std::shared_ptr<SessionState>& state, const std::optional<std::string>& default_config,
                 const StopFlag& stop, const std::shared_ptr<InboxLease>& lease = nullptr);

// The process's stop (SIGTERM, SIGINT): once raised it stays raised.
const StopFlag& process_stop();
bool stop_requested();
// The signal that stopped the server (SIGTERM, SIGINT); 0 while none did.
int stop_signal();

// Stops the server on a signal: raises the process's stop and the running session's
// drain, stops every running task (its cancel source and its engine's abort), waits up
// to `grace` for the workers to leave their jobs (as _process says for the signal) and
// tear their caches down (engine children stopped), writes a stage line and ends the
// process with 128 plus the signal. A job that did not end keeps its claimed file.
[[noreturn]] void stop_on_signal(int sig, std::chrono::milliseconds grace = SIGNAL_GRACE);


// Tells the session's watcher one line of what the session does ("session <id>",
// "run <claimed name>", "end <claimed name>"); nothing when no watcher listens (a session
// run in-process) or it cannot take it now.
void tell_watcher(const std::string& line);
// Whether the watcher of `session` recorded in `inbox` that the session died while it
// ran the claim `claim_name`; the signal it died of goes to `signal`.
bool died_running(const std::filesystem::path& inbox, const std::string& session, const std::string& claim_name,
                  int* signal = nullptr);

int detect_gpu_count(std::chrono::milliseconds limit);
// The crash result of a job: {"task_id", "success": false, "error": "<Type>: <message>"}
// on one ASCII line.
std::string crash_result(const std::string& job_id, const std::exception& failure);
// Rewrites the claimed file `claimed` as `edit` changes its record, keeping its times (its
// place in the queue), through a temporary name of `session`'s own. False, and the file
// left as it is, when it cannot be read as an object or written.
bool rewrite_claim(const std::filesystem::path& claimed, const std::string& session,
                   const std::function<void(Json&)>& edit);
// Gives the claimed file `claimed` of `session` back under its request name, without the
// owner it records (kept when the give-back fails). A failed rename raises its
// std::filesystem::filesystem_error ("file exists" while a request of that name waits).
// With a `nonce`, only that one claim is given back: a record read naming another session,
// or another claim of this one (a later run of the same request), raises Error and stays.
void give_back_claim(const std::filesystem::path& claimed, const std::string& session,
                     const std::string& nonce = {});
// Answers the request `req` as failed without running it: its job folder gets a crash
// result whose error is `error`, then the done marker "1". False when either cannot be
// written (or the request names no job folder).
bool answer_unrun(const Json& req, const std::string& error);
// The type name of a failure as crash results and traces show it.
std::string type_name(const std::exception& failure);
}  // namespace detail

using SessionState = detail::SessionState;

// The body of one GPU worker thread: cycles of drain test, claim attempt and job run,
// reported to `state` when there is one; it never returns normally. An ordinary failure of
// a claim is logged at ERROR and counts as nothing claimed; one of a job is logged at ERROR
// and the worker goes on. Any other failure leaves the loop: the cache is torn down and the
// failure ends the worker. Every claim attempt opened is closed on every way out.
void _worker_loop(const std::filesystem::path& inbox, ServiceCache& cache, double poll,
                  const std::shared_ptr<SessionState>& state = nullptr,
                  const std::optional<std::string>& default_config = std::nullopt);

// The shortest idle wait between two looks at the inbox: a poll of 0 (or less) would list
// the inbox without a pause and keep a core busy while there is nothing to do.
inline constexpr double MIN_IDLE_POLL_SECONDS = 0.01;
// The idle wait a server keeps for the poll asked: the poll, at least the shortest wait.
double idle_poll_seconds(double asked);

struct ServeOptions {
    // The idle poll in seconds; less than MIN_IDLE_POLL_SECONDS waits that long.
    double poll = 0.5;
    // 0 or less: count the node's GPUs.
    int gpus = 0;
    // 0 or less: serve until stopped from outside, without supervision.
    double idle_timeout = 0.0;
    bool reclaim_orphans = false;
    std::optional<std::string> default_config{};
    std::shared_ptr<SessionState> state{};
};

// One session on one inbox: prepares the inbox (its heartbeat and lease, the claims of
// sessions that are gone, and a stale stop marker when it is alone), starts one worker
// thread per GPU ("gpu0", "gpu1", ... never keeping the process alive) and a thread that
// keeps the lease, then either waits for the workers (no idle timeout) or supervises: it
// ends on the stop marker or after the idle timeout, at a moment when nothing runs or
// waits, its heartbeat removed. 0 on an orderly end; 1 when every worker of a supervised
// session has died.
int serve(const std::filesystem::path& inbox, const ServeOptions& options = {});

// The process entry: the command line, the process's preparation and the session. Returns
// the exit status (2 for a refused command line, 0 after the help).
int main(const std::vector<std::string>& argv);

}  // namespace tsy::renderhost
