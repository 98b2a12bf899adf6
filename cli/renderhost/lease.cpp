// The sessions' leases on a shared inbox: who holds a claim, each session's heartbeat,
// and the settling of claims whose owner is gone.
//
// A farm inbox lies on a file system shared by many hosts, where flock between hosts is
// not dependable, host clocks differ and the file server's clock may step. So a session
// proves that it lives by rewriting its heartbeat file every few seconds with a new beat
// count, and an observer takes no time stamp for a time: a heartbeat is live while it
// keeps changing, judged on the observer's own monotonic clock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/core/small_file.h"
#include "cli/farm_task/task_schema.h"
#include "cli/renderhost/renderhost.h"

namespace tsy::renderhost {

namespace fs = std::filesystem;

namespace {


bool valid_session(const std::string& s) {
    if (s.size() < 8 || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The standing of this process's session, as its own heartbeat shows it: when the last
// beat was written (0 while no session keeps one) and how many times the beats stood still
// past the lease. A session that stood still that long may have had its jobs taken over
// whatever its files say afterwards: a network file system's client may answer the first
// look after a freeze from what it cached before it.
std::atomic<double> last_beat_at{0.0};
std::atomic<double> beat_lease{0.0};
std::atomic<unsigned> still_spells{0};
std::atomic<double> last_still_for{0.0};
// The last refresh of the heartbeat failed (a mount cut): the beat that comes back may
// find the beats stood still past the lease, and void every hold taken before it.
std::atomic<bool> beat_failing{false};

void note_beat(double lease) {
    const double now = steady_now();
    const double before = last_beat_at.exchange(now);
    beat_lease.store(lease);
    if (before > 0 && now - before > lease) {
        last_still_for.store(now - before);
        still_spells.fetch_add(1);
    }
}

// Why a hold taken at `spells` can no longer be trusted, or empty.
std::string stood_still_since(unsigned spells) {
    const double lease = beat_lease.load();
    double still = 0;
    if (still_spells.load() != spells) still = last_still_for.load();
    else if (const double at = last_beat_at.load(); at > 0 && steady_now() - at > lease) still = steady_now() - at;
    if (still <= 0) return {};
    char text[160];
    std::snprintf(text, sizeof text, "this session stood still for %.1f s, past its lease of %.0f s", still, lease);
    return text;
}

// The last moment (steady seconds) at which a read of this process on the farm's roads
// failed on storage that cannot be reached, or hung past SLOW_READ: a record this process
// judges by its change proves nothing across such a moment, as its holder could write no
// more than this process could read.
std::atomic<double> blind_at{0.0};
constexpr double SLOW_READ = detail::LEASE_SECONDS / 4;

void note_read(double started, int err) {
    const double now = steady_now();
    if (!(fs_util::unreachable(err) || now - started > SLOW_READ)) return;
    double before = blind_at.load();
    while (before < now && !blind_at.compare_exchange_weak(before, now)) {
    }
}

// The status of a file as the file server has it now: opening it revalidates what a
// network file system's client caches.
std::optional<struct stat> fresh_stat(const fs::path& p, int* err = nullptr) {
    const double started = steady_now();
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int saved = errno;
        note_read(started, saved);
        if (err) *err = saved;
        return std::nullopt;
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int saved = rc == 0 ? 0 : errno;
    ::close(fd);
    note_read(started, saved);
    if (rc != 0) {
        if (err) *err = saved;
        return std::nullopt;
    }
    return st;
}

std::optional<Json> read_json(const fs::path& p) {
    const double started = steady_now();
    try {
        const std::string bytes = task_schema::read_small_file(p, detail::MAX_REQUEST_BYTES, false, "claimed request");
        std::optional<Json> doc;
        try {
            doc = task_schema::parse_utf8_json(bytes);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            // What does not parse may be what the mount's client cached of the file another
            // host replaced: read again around that cache before it counts as unreadable.
            doc = task_schema::parse_utf8_json(
                small_file::read_small_file_afresh(p, detail::MAX_REQUEST_BYTES, false, "claimed request"));
        }
        note_read(started, 0);
        return doc;
    } catch (const fs::filesystem_error& e) {
        note_read(started, e.code().value());
        return std::nullopt;
    } catch (const std::exception&) {
        note_read(started, 0);
        return std::nullopt;
    }
}

// One look at a file: look_of's text, the bytes it read, and whether it read them.
struct FileLook {
    std::string look;
    bool readable = true;  // it read what stands there (a file found missing is read)
    bool missing = false;  // the storage answered that nothing stands there
    int err = 0;           // the storage's error when it could not be read (0 for a file too big, or no file)
    std::string content;
};

// What a file looks like now: its size, times and content, so that any change of it
// shows; "" while it is missing. Not its inode number: a network file system's client may
// number an unchanged file anew whenever its kernel forgets the inode (under memory
// pressure), and a frozen session's heartbeat would then look alive for good.
FileLook look_at(const fs::path& p) {
    FileLook out;
    int err = 0;
    const std::optional<struct stat> st = fresh_stat(p, &err);
    if (!st) {
        if (err == ENOENT) {
            out.missing = true;
            return out;
        }
        out.readable = false;
        out.err = err;
        out.look = "unreadable (" + std::to_string(err) + ")";
        return out;
    }
    out.look = std::to_string(st->st_size) + " " + std::to_string(st->st_mtim.tv_sec) + "." +
               std::to_string(st->st_mtim.tv_nsec) + " " + std::to_string(st->st_ctim.tv_sec) + "." +
               std::to_string(st->st_ctim.tv_nsec) + "\n";
    try {
        out.content = task_schema::read_small_file(p, detail::MAX_REQUEST_BYTES, false, "inbox file");
        out.look += out.content;
    } catch (const fs::filesystem_error& e) {
        out.readable = false;
        out.err = e.code().value();
    } catch (const std::exception&) {
        out.readable = false;
    }
    return out;
}

// `readable` tells whether the look read what stands there (a file found missing is read).
std::string look_of(const fs::path& p, bool* readable = nullptr) {
    FileLook look = look_at(p);
    if (readable) *readable = look.readable;
    return std::move(look.look);
}

fs::path beat_path(const fs::path& inbox, const std::string& session) {
    return inbox / (std::string(detail::HEARTBEAT_PREFIX) + session + std::string(detail::HEARTBEAT_SUFFIX));
}

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(s)); }

std::optional<detail::ClaimOwner> owner_in(const std::optional<Json>& doc) {
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(detail::CLAIMED_BY);
    return it == doc->end() ? std::nullopt : detail::ClaimOwner::from_json(*it);
}

bool is_claim_name(const std::string& name) {
    const std::string suffix(detail::CLAIM_SUFFIX);
    if (!name.ends_with(suffix)) return false;
    const std::string request = name.substr(0, name.size() - suffix.size());
    return request.ends_with(".json") && !request.starts_with(".");
}

// Whether a claim record carries the mark its owner leaves on a claim whose run a stop
// signal ended.
bool marked_stopped(const std::optional<Json>& doc) {
    if (!doc || !doc->is_object()) return false;
    auto m = doc->find(detail::STOPPED_RUN);
    return m != doc->end() && m->is_boolean() && m->get<bool>();
}

std::string describe(const detail::ClaimOwner& who) {
    return "session " + who.session + " (host " + who.host + ", pid " + std::to_string(who.pid) + ")";
}

}  // namespace

namespace detail {

bool stands_still() { return beat_failing.load() || !stood_still_since(still_spells.load()).empty(); }

bool rewrite_claim(const fs::path& claimed, const std::string& session, const std::function<void(Json&)>& edit) {
    std::optional<Json> doc = read_json(claimed);
    if (!doc || !doc->is_object()) return false;
    const Json before_edit = *doc;
    edit(*doc);
    if (*doc == before_edit) return true;
    struct stat before {};
    if (::lstat(claimed.c_str(), &before) != 0) return false;
    const fs::path tmp = claimed.parent_path() / ("." + claimed.filename().string() + "." + session + ".tmp");
    const std::string text = json::dumps(*doc);
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ok = ok && ::futimens(fd, times) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), claimed.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void give_back_claim(const fs::path& claimed, const std::string& session, const std::string& nonce) {
    const std::string text = claimed.string(), suffix(CLAIM_SUFFIX);
    const fs::path request = text.substr(0, text.size() - suffix.size());
    // The owner goes first, while the claim is still this session's: a request waiting
    // under its name that still named this session would, once this session ended, pass
    // for its stale claim the moment another session claimed it again, before that one
    // had recorded itself; a settling session would then give it back under that
    // claimer's feet, and the request would stand twice. Best effort, as at any give-back.
    std::optional<Json> owner;
    bool anothers = false;
    (void)rewrite_claim(claimed, session, [&](Json& record) {
        auto who = record.find(CLAIMED_BY);
        const bool mine = who != record.end() && who->is_object() && who->value("session", std::string()) == session;
        if (!nonce.empty() && (!mine || who->value("nonce", std::string()) != nonce)) anothers = true;
        if (!mine || anothers) return;
        owner = *who;
        record.erase(who);
    });
    if (anothers) throw Error("claim " + claimed.string() + " is no longer the one to give back");
    try {
        safe_rename::rename_no_replace(claimed, request);
    } catch (const std::exception&) {
        // It stays claimed: this session's again, so that it is never taken for an orphan.
        if (owner)
            (void)rewrite_claim(claimed, session, [&](Json& record) {
                if (!record.contains(CLAIMED_BY)) record[std::string(CLAIMED_BY)] = *owner;
            });
        throw;
    }
}

std::optional<ClaimOwner> ClaimOwner::from_json(const Json& value) {
    ClaimOwner who;
    static_cast<process_owner::Owner&>(who) = process_owner::Owner::read(value);
    if (!valid_session(who.session)) return std::nullopt;
    return who;
}

ClaimOwner ClaimOwner::of_this_process() {
    ClaimOwner me;
    static_cast<process_owner::Owner&>(me) = process_owner::Owner::of_this_process();
    return me;
}

InboxLease::InboxLease(fs::path inbox, bool reclaim_orphans, double lease_seconds)
    : inbox_(std::move(inbox)), reclaim_(reclaim_orphans), lease_(lease_seconds), owner_(ClaimOwner::of_this_process()) {
    struct stat st {};
    if (::stat(inbox_.c_str(), &st) == 0) inbox_id_ = {st.st_dev, st.st_ino};
}

InboxLease::~InboxLease() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path InboxLease::heartbeat_path() const { return beat_path(inbox_, owner_.session); }

void InboxLease::open_lock() {
    const fs::path path = inbox_ / INBOX_LOCK;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw fs::filesystem_error("cannot open the inbox lock", path, std::error_code(errno, std::generic_category()));
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
}

bool InboxLease::lock_within(int operation, std::chrono::milliseconds limit) {
    if (lock_fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::flock(lock_fd_, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool InboxLease::start_up(bool settle_company) {
    std::lock_guard<std::mutex> hold(pass_mutex_);
    bool exclusive = false;
    try {
        open_lock();
        int rc;
        do rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
        while (rc != 0 && errno == EINTR);
        exclusive = rc == 0;
        if (!exclusive && errno != EWOULDBLOCK)
            logger().warning("cannot lock the inbox lock %s: %s", (inbox_ / INBOX_LOCK).string(), std::strerror(errno));
    } catch (const std::exception& e) {
        logger().warning("%s: going on without the inbox lock, as a session that is not alone", e.what());
    }
    // Held exclusively for an instant only: a session frozen in its start-up must not hold
    // up the start of every session after it. Shared from now on.
    share_lock();
    if (lock_fd_ >= 0 && warned_lock_) exclusive = false;
    if (!refresh()) throw fs::filesystem_error("cannot write the heartbeat", heartbeat_path(), std::make_error_code(std::errc::io_error));
    settle_claims();
    bool alone = exclusive && !others_alive();
    if (exclusive && !alone && settle_company) {
        // Heartbeats seen for the first time tell nothing yet: watched until one changes
        // (a live session) or all have stood still for a lease (sessions that are gone).
        const double since = steady_now();
        double beat_at = since;
        const double period = std::chrono::duration<double>(HEARTBEAT_PERIOD).count();
        bool changed = false;
        while (!changed && steady_now() - since <= lease_ + 0.5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (steady_now() - beat_at >= period) {
                refresh();
                beat_at = steady_now();
            }
            if (!others_alive()) {
                alone = true;
                break;
            }
            std::lock_guard<std::mutex> watch(watch_mutex_);
            for (const auto& [session, seen] : beats_seen_)
                if (!seen.look.empty() && seen.changed_at > since) changed = true;
        }
    }
    return alone;
}

void InboxLease::share_lock() {
    if (lock_fd_ < 0) return;
    if (lock_within(LOCK_SH, LOCK_WAIT)) {
        if (warned_lock_) logger().info("the inbox lock %s is shared again", (inbox_ / INBOX_LOCK).string());
        warned_lock_ = false;
        return;
    }
    if (!warned_lock_)
        logger().warning("cannot share the inbox lock %s within %.0f s (%s; another session holds it alone, one "
                         "frozen in its start-up?): going on without it, as a session that is not alone",
                         (inbox_ / INBOX_LOCK).string(), std::chrono::duration<double>(LOCK_WAIT).count(),
                         std::strerror(errno));
    warned_lock_ = true;
}

bool InboxLease::alone() {
    if (lock_fd_ < 0) return false;
    const bool exclusive = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
    const bool alone = exclusive && !others_alive();
    share_lock();
    return alone;
}

bool InboxLease::refresh() {
    const fs::path target = heartbeat_path();
    const fs::path tmp = inbox_ / ("." + target.filename().string() + ".tmp");
    // The beat count changes the content at every refresh: observers judge the heartbeat
    // by its change, whatever its time stamps say.
    Json doc = owner_.to_json();
    doc["beat"] = ++beats_;
    const std::string text = json::dumps(doc);
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = (::close(fd) == 0) && ok;
    }
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        ::unlink(tmp.c_str());
        if (!warned_refresh_)
            logger().error("cannot refresh the heartbeat %s: %s -- other sessions will take this session's claims "
                           "for orphans once it has not changed for %.0f s",
                           target.string(), std::strerror(err), lease_);
        warned_refresh_ = true;
        beat_failing.store(true);
        return false;
    }
    if (warned_refresh_) logger().info("heartbeat %s refreshed again", target.string());
    warned_refresh_ = false;
    // The spell this beat ends, if any, is counted before the workers claim again.
    note_beat(lease_);
    beat_failing.store(false);
    return true;
}

void InboxLease::watch_inbox() {
    struct stat st {};
    if (::stat(inbox_.c_str(), &st) != 0) {
        const int err = errno;
        const bool gone = err == ENOENT || err == ENOTDIR;
        if (inbox_id_ != std::pair<unsigned long long, unsigned long long>{0, 0}) {
            if (gone)
                logger().warning("the inbox %s is gone: nothing can be claimed until it is made again",
                                 inbox_.string());
            else
                logger().warning("the inbox %s cannot be reached (%s): nothing can be claimed until it can",
                                 inbox_.string(), std::strerror(err));
        }
        inbox_id_ = {0, 0};
        inbox_unreachable_ = !gone;
        return;
    }
    const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
    if (inbox_unreachable_) {
        logger().info("the inbox %s can be reached again", inbox_.string());
        inbox_unreachable_ = false;
        inbox_id_ = id;
    } else if (id != inbox_id_) {
        logger().warning("the inbox %s was replaced since this session began (removed and made again?): serving "
                         "the folder that stands there now",
                         inbox_.string());
        inbox_id_ = id;
    }
    const fs::path lock = inbox_ / INBOX_LOCK;
    struct stat at_path {}, held {};
    const bool same = ::lstat(lock.c_str(), &at_path) == 0 && lock_fd_ >= 0 && ::fstat(lock_fd_, &held) == 0 &&
                      at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
    if (same) return;
    logger().warning("the inbox lock %s was removed or replaced: taking it again (this session's claims are "
                     "guarded by its heartbeat %s, not by the lock)",
                     lock.string(), heartbeat_path().string());
    try {
        open_lock();
        share_lock();
    } catch (const std::exception& e) {
        logger().warning("cannot take the inbox lock again: %s", e.what());
    }
}

void InboxLease::keep() {
    std::lock_guard<std::mutex> hold(pass_mutex_);
    if (!keeping_.load()) return;
    watch_inbox();
    // A session whose own heartbeat cannot be written settles nothing: its own claims may
    // be taken up meanwhile, and it would judge others from a stalled view.
    if (refresh()) settle_claims();
    retry_answered();
}

double InboxLease::unchanged_for(const std::string& session) { return unchanged_for(session, beat_path(inbox_, session)); }

double InboxLease::unchanged_for(const std::string& key, const fs::path& file) {
    return unchanged_for(key, file, nullptr);
}

InboxLease::RecordLook InboxLease::look_at_record(const fs::path& file) {
    RecordLook look;
    look.still = unchanged_for("record " + file.string(), file, &look);
    return look;
}

double InboxLease::unchanged_for(const std::string& key, const fs::path& file, RecordLook* seen) {
    const double started = steady_now();
    FileLook taken = look_at(file);
    const bool readable = taken.readable;
    const std::string& look = taken.look;
    if (seen) {
        seen->missing = taken.missing;
        seen->readable = taken.readable;
        seen->err = taken.err;
        seen->text = std::move(taken.content);
    }
    const double now = steady_now();
    std::lock_guard<std::mutex> hold(watch_mutex_);
    auto [it, first] =
        beats_seen_.try_emplace(key, Seen{look, now, !look.empty(), still_clock(), still_spells.load(), now});
    if (!first && it->second.look != look) {
        it->second.look = look;
        it->second.changed_at = now;
        it->second.ever_present = it->second.ever_present || !look.empty();
    }
    // Counted only across time in which this session could read it: through a restart or
    // a hang of the file server, its holder could write nothing either. So is a spell in
    // which this session's own heartbeat stood still (its calls hung elsewhere before it
    // came to look).
    const double looked_before = first ? now : it->second.looked_at;
    it->second.clock.take(look, readable, started, now);
    const unsigned spells = still_spells.load();
    if (spells != it->second.spells || detail::stands_still() || blind_at.load() >= looked_before)
        it->second.clock.blind();
    it->second.spells = spells;
    it->second.looked_at = now;
    return it->second.clock.still_seconds();
}

process_owner::StillClock InboxLease::still_clock() const {
    return process_owner::StillClock(lease_ / 4, 2 * lease_);
}

bool InboxLease::others_alive() {
    std::error_code ec;
    const std::string prefix(HEARTBEAT_PREFIX), suffix(HEARTBEAT_SUFFIX);
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) continue;
        const std::string session = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (session == owner_.session) continue;
        const std::optional<ClaimOwner> who = ClaimOwner::from_json(read_json(inbox_ / name).value_or(Json()));
        if (who && who->known_ended()) continue;
        if (unchanged_for(session) <= lease_) return true;
    }
    return false;
}

void InboxLease::end() {
    std::lock_guard<std::mutex> hold(pass_mutex_);
    keeping_.store(false);
    if (ended_.exchange(true)) return;
    last_beat_at.store(0.0);
    beat_failing.store(false);
    _safe_unlink(heartbeat_path());
}

void InboxLease::settle_claims() {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string suffix(CLAIM_SUFFIX);
    // One look at each heartbeat per pass.
    std::map<std::string, double> judged;
    auto still_for = [&](const std::string& session) {
        auto it = judged.find(session);
        if (it == judged.end()) it = judged.emplace(session, unchanged_for(session)).first;
        return it->second;
    };
    auto missing = [&](const std::string& session) { return !fresh_stat(beat_path(inbox_, session)); };
    // A claim that a session had moved aside to settle it when that session was cut
    // short: put back under its claimed name once the session is gone, and judged below.
    const std::string aside_suffix = ".reclaim";
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".") || !name.ends_with(aside_suffix)) continue;
        const std::string inner = name.substr(1, name.size() - 1 - aside_suffix.size());
        const std::size_t dot = inner.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string claim_name = inner.substr(0, dot), session = inner.substr(dot + 1);
        if (!is_claim_name(claim_name) || !valid_session(session) || session == owner_.session) continue;
        if (still_for(session) <= lease_) continue;
        try {
            safe_rename::rename_no_replace(inbox_ / name, inbox_ / claim_name);
            logger().warning("claim %s was being settled by session %s, which is gone: put back",
                             (inbox_ / claim_name).string(), session);
        } catch (const std::exception&) {
        }
    }
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_claim_name(name)) names.push_back(name);
    }
    std::map<std::string, Seen> unowned_now;
    std::map<std::string, std::string> answered_now;
    for (const std::string& name : names) {
        const fs::path claim = inbox_ / name;
        struct stat st {};
        if (::lstat(claim.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::optional<Json> doc = read_json(claim);
        const std::optional<ClaimOwner> who = owner_in(doc);
        std::optional<fs::path> done;
        if (doc && doc->is_object())
            if (auto dir = doc->find("job_dir"); dir != doc->end() && dir->is_string() && !dir->get<std::string>().empty())
                done = fs::path(dir->get<std::string>()) / DONE_NAME;

        std::string why;
        bool answered = false;
        if (!who) {
            // Claimed by a server that records no owner, or one cut short before it did:
            // stale once it has stood unchanged for a lease.
            const double started = steady_now();
            bool readable = true;
            const std::string look = look_of(claim, &readable);
            const double now = steady_now();
            auto prev = unowned_seen_.find(name);
            Seen seen = prev != unowned_seen_.end() ? prev->second : Seen{look, now, true, still_clock(), 0, now};
            if (seen.clock.take(look, readable, started, now)) {
                seen.look = look;
                seen.changed_at = now;
            }
            if (blind_at.load() >= seen.looked_at) seen.clock.blind();
            seen.looked_at = now;
            unowned_now[name] = seen;
            const double still = seen.clock.still_seconds();
            if (still <= lease_) continue;
            why = std::string(doc ? "it names no owner" : "it cannot be read") + " and has stood unchanged for " +
                  whole_seconds(still) + " s";
        } else if (who->session == owner_.session) {
            continue;
        } else if (who->known_ended()) {
            why = "its owner " + describe(*who) + " has ended";
        } else if (marked_stopped(doc) && !who->known_alive() && missing(who->session)) {
            // Its owner was stopped and has ended in order: it marked the claim once the run
            // had left it, then removed its heartbeat on its way out. No run is left to wait
            // for, wherever that session ran.
            why = "its owner " + describe(*who) + " was stopped and has removed its heartbeat";
            found_gone(who->session);
        } else if (const double still = still_for(who->session); still > lease_) {
            const bool gone_missing = missing(who->session);
            why = gone_missing ? "its owner " + describe(*who) + " has no heartbeat (missing for " +
                                     whole_seconds(still) + " s)"
                               : "the heartbeat of its owner " + describe(*who) + " has not changed for " +
                                     whole_seconds(still) + " s";
            if (gone_missing) found_gone(who->session);
        } else {
            // A live owner's claim whose job folder holds a done marker was answered: the
            // owner wrote it after its claim (a claim names its owner only once the job
            // folder's earlier answers are gone) and could not remove the claim. Settled
            // only once two passes found both unchanged, so that no claim on its way is
            // ever taken for it.
            std::error_code dec;
            if (!done || fs::symlink_status(*done, dec).type() != fs::file_type::regular) continue;
            const std::string look = look_of(claim) + "\n" + look_of(*done);
            answered_now[name] = look;
            if (auto prev = answered_seen_.find(name); prev == answered_seen_.end() || prev->second != look) continue;
            why = "its owner " + describe(*who) + " lives but answered it";
            answered = true;
        }

        // Taken out of every other session's way first, under a name of this session's
        // own, then checked to be the very claim judged: another session may have given
        // it back and a third claimed it anew meanwhile. Judged by what its owner wrote,
        // never by its inode number: a network file system's client may give the name it
        // was moved to an inode number of its own.
        const fs::path held = inbox_ / ("." + name + "." + owner_.session + ".reclaim");
        // A claim that cannot be read (empty, cut short, not JSON) is judged as null: it is
        // settled as any orphan is, or it would stand in the inbox for ever.
        if (!process_owner::take_aside(claim, held, doc.value_or(Json()))) continue;
        const std::optional<Json> again = doc;
        // A run that wrote its done marker and died before it gave the claim up is over.
        if (who && done) {
            std::error_code dec;
            if (fs::symlink_status(*done, dec).type() == fs::file_type::regular) {
                logger().warning("claim %s: %s; its job folder holds %s already -- claim removed", claim.string(), why,
                                 done->string());
                _safe_unlink(held);
                continue;
            }
        }
        if (answered) {
            // The done marker went meanwhile: the claim is its live owner's again.
            try {
                safe_rename::rename_no_replace(held, claim);
            } catch (const std::exception&) {
                _safe_unlink(held);
            }
            continue;
        }
        const fs::path request = inbox_ / name.substr(0, name.size() - suffix.size());
        if (!reclaim_) {
            logger().warning("claim %s: %s -- removed (run with --reclaim-orphans to give such requests back)",
                             claim.string(), why);
            _safe_unlink(held);
            continue;
        }
        // A run that ended its session counts against the request: its watcher saw the
        // session die of a signal while it ran this claim, or the session is known to have
        // ended on this machine without marking the claim stopped (its whole process group
        // was killed, the watcher with it). One stopped by a signal does not count, nor one
        // whose session only stood still past its lease (suspended, frozen, its host lost):
        // that session may well live on. Past the bound the request is answered as failed
        // here: run again, it would end this session too.
        int lost = 0;
        bool stopped = false;
        if (again && again->is_object()) {
            if (auto n = again->find(LOST_RUNS); n != again->end() && n->is_number_integer())
                lost = static_cast<int>(std::clamp<long long>(n->get<long long>(), 0, MAX_LOST_RUNS));
            if (auto m = again->find(STOPPED_RUN); m != again->end() && m->is_boolean()) stopped = m->get<bool>();
        }
        int died_of = 0;
        if (who && !stopped && died_running(inbox_, who->session, name, &died_of)) {
            ++lost;
            why += " (it died of signal " + std::to_string(died_of) + " while it ran this request)";
        } else if (who && !stopped && who->known_ended()) {
            ++lost;
            why += " (it ended while it ran this request, with no mark that it was stopped)";
        }
        if (lost >= MAX_LOST_RUNS) {
            const std::string error = "request " + request.string() + " was not run again: its runs ended the " +
                                      std::to_string(lost) + " sessions that ran it (the last time " + why + ")";
            if (answer_unrun(*again, error))
                logger().error("claim %s: %s -- answered as failed", claim.string(), error);
            else
                logger().error("claim %s: %s; no answer could be written to its job folder -- claim removed",
                               claim.string(), error);
            _safe_unlink(held);
            continue;
        }
        // The session that claims it next must never find a file that still names the
        // owner it was taken from, which that owner, waking from a freeze, would take for
        // its own. Best effort: on failure the file goes back as it is.
        (void)rewrite_claim(held, owner_.session, [&](Json& record) {
            record.erase(std::string(CLAIMED_BY));
            record.erase(std::string(STOPPED_RUN));
            if (lost > 0) record[std::string(LOST_RUNS)] = lost;
        });
        try {
            safe_rename::rename_no_replace(held, request);
            logger().warning("claim %s: %s -- given back as %s to run again", claim.string(), why, request.string());
            // This session's workers see it at their next claim, not when their listing,
            // made while it stood claimed, has run out.
            listing_.renew_soon();
        } catch (const std::exception&) {
            // Never over a request dropped under the same name since: that one is newer.
            logger().warning("claim %s: %s; %s cannot take it back -- claim removed", claim.string(), why,
                             request.string());
            _safe_unlink(held);
        }
    }
    unowned_seen_ = std::move(unowned_now);
    answered_seen_ = std::move(answered_now);

    // Heartbeats of sessions that are gone: of a process on this machine that has ended,
    // or, of a session this kernel cannot see (another machine, whatever its host name, or
    // an earlier boot of this one), one that has stood still past the lease as this session
    // could read it. A live session beats well within the lease, so its heartbeat is never
    // taken; one taken anyway (a session that stood still itself) is written again at its
    // next beat. Their claims have been settled above.
    const std::string prefix(HEARTBEAT_PREFIX), beat_suffix(HEARTBEAT_SUFFIX);
    std::vector<std::string> beats;
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(beat_suffix) && name.size() > prefix.size() + beat_suffix.size())
            beats.push_back(name.substr(prefix.size(), name.size() - prefix.size() - beat_suffix.size()));
    }
    for (const std::string& session : beats) {
        if (session == owner_.session) continue;
        const fs::path p = beat_path(inbox_, session);
        const Json read = read_json(p).value_or(Json());
        const std::optional<ClaimOwner> who = ClaimOwner::from_json(read);
        if (who && who->known_ended()) {
            _safe_unlink(p);
            continue;
        }
        // A session this kernel runs is judged by its process: one frozen past its lease
        // still holds what it holds (its heartbeat tells the sessions of other hosts so).
        if (who && who->known_alive()) continue;
        if (still_for(session) <= lease_) continue;
        // Moved aside and checked before it goes: a beat that lands meanwhile stays.
        const fs::path aside = inbox_ / ("." + p.filename().string() + "." + owner_.session + ".stale");
        if (!process_owner::take_aside(p, aside, read)) continue;
        _safe_unlink(aside);
        found_gone(session);
        logger().info("removed the heartbeat %s: it has not changed for %s s", p.string(),
                      whole_seconds(still_for(session)));
    }
    // The records of sessions that died are kept as long as such a heartbeat would be:
    // the claims they name were settled long before.
    const std::string died_suffix(DIED_SUFFIX);
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(died_suffix)) continue;
        if (unchanged_for("died " + name, it->path()) <= 20 * lease_) continue;
        _safe_unlink(it->path());
        std::lock_guard<std::mutex> hold(watch_mutex_);
        beats_seen_.erase("died " + name);
    }
    // Sessions whose heartbeat has long been missing are forgotten.
    std::lock_guard<std::mutex> hold(watch_mutex_);
    const double now = steady_now();
    for (auto it = beats_seen_.begin(); it != beats_seen_.end();) {
        if (!it->second.look.empty() || now - it->second.changed_at <= 20 * lease_) {
            ++it;
            continue;
        }
        gone_.erase(it->first);
        it = beats_seen_.erase(it);
    }
}

void InboxLease::found_gone(const std::string& session) {
    std::lock_guard<std::mutex> hold(watch_mutex_);
    if (gone_.size() >= 4096) gone_.clear();
    gone_.insert(session);
}

bool died_running(const fs::path& inbox, const std::string& session, const std::string& claim_name, int* signal) {
    if (!valid_session(session)) return false;
    const std::optional<Json> doc =
        read_json(inbox / (std::string(HEARTBEAT_PREFIX) + session + std::string(DIED_SUFFIX)));
    if (!doc || !doc->is_object() || doc->value("session", std::string()) != session) return false;
    auto running = doc->find("running");
    if (running == doc->end() || !running->is_array()) return false;
    for (const Json& name : *running) {
        if (!name.is_string() || name.get<std::string>() != claim_name) continue;
        if (signal) {
            auto sig = doc->find("signal");
            *signal = sig != doc->end() && sig->is_number_integer() ? sig->get<int>() : 0;
        }
        return true;
    }
    return false;
}

bool InboxLease::owner_gone(const ClaimOwner& who, const std::optional<fs::path>& record, const RecordLook* seen) {
    if (who.session == owner_.session) return false;
    if (who.known_ended()) return true;
    if (!fresh_stat(beat_path(inbox_, who.session))) {
        if (who.known_alive()) return false;
        bool farm_session = false;
        {
            // A farm session whose claims were settled as its own end showed it (stopped,
            // its heartbeat missing past the lease): its project lease goes with them, for
            // as long as its heartbeat stays away.
            std::lock_guard<std::mutex> hold(watch_mutex_);
            if (gone_.count(who.session)) return true;
            // A session whose heartbeat this session has seen is a farm session, judged by
            // its heartbeat (missing, it is gone a lease after it went), as its claims are.
            auto seen = beats_seen_.find(who.session);
            farm_session = seen != beats_seen_.end() && seen->second.ever_present;
        }
        // No heartbeat in this inbox ever: a holder from outside the farm (an application's
        // job) lives as long as its process on this machine, and elsewhere while the
        // record it keeps (its project lease) changes.
        if (record && !farm_session)
            return (seen ? seen->still : unchanged_for("record " + record->string(), *record)) > lease_;
    } else {
        std::lock_guard<std::mutex> hold(watch_mutex_);
        gone_.erase(who.session);
    }
    return unchanged_for(who.session) > lease_;
}

void InboxLease::answered_not_removed(const fs::path& claimed, const std::string& nonce) {
    std::lock_guard<std::mutex> hold(answered_mutex_);
    answered_[claimed.string()] = nonce;
}

void InboxLease::unanswered(const fs::path& claimed, const std::string& nonce) {
    {
        std::lock_guard<std::mutex> hold(answered_mutex_);
        unanswered_[claimed.string()] = nonce;
    }
    retry_answered();
}

void InboxLease::lease_not_released(const fs::path& project, const std::string& request) {
    std::lock_guard<std::mutex> hold(answered_mutex_);
    leases_.emplace(project.string(), request);
}

void InboxLease::retry_answered() {
    // One retry at a time: the workers and the keeping pass all try.
    std::lock_guard<std::mutex> hold(answered_mutex_);
    for (auto it = leases_.begin(); it != leases_.end();) {
        if (release_project_lease(it->first, it->second, *this)) {
            logger().info("project lease %s given up at last", (fs::path(it->first) / PROJECT_LEASE).string());
            it = leases_.erase(it);
        } else {
            ++it;
        }
    }
    // A claim is the leaving run's only while it carries that run's nonce: a stale run of this
    // session (one that stood still, its job taken over and then claimed again here) must
    // neither give back nor remove what the later run holds or answered.
    auto anothers = [this](const std::optional<ClaimOwner>& who, const std::string& nonce) {
        return who && (who->session != owner_.session || (!nonce.empty() && who->nonce != nonce));
    };
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
        const auto& [claim, nonce] = *it;
        const std::optional<ClaimOwner> who = owner_in(read_json(claim));
        int err = 0;
        bool settled = false;
        if (!fresh_stat(claim, &err) && err == ENOENT) {
            settled = true;  // settled by another session meanwhile
        } else if (anothers(who, nonce)) {
            settled = true;  // no longer this run's
        } else if (who) {
            try {
                give_back_claim(claim, owner_.session, nonce);
                logger().warning("claim %s was not answered: given back to run again", claim);
                settled = true;
            } catch (const std::exception&) {
            }
        }
        it = settled ? unanswered_.erase(it) : std::next(it);
    }
    if (answered_.empty()) return;
    const std::map<std::string, std::string> claims = answered_;
    for (const auto& [claim, nonce] : claims) {
        bool settled = false;
        struct stat st {};
        const std::optional<ClaimOwner> who = owner_in(read_json(claim));
        if (::lstat(claim.c_str(), &st) != 0 && errno == ENOENT) {
            settled = true;  // another session removed it as answered
        } else if (anothers(who, nonce)) {
            settled = true;  // no longer this run's
        } else if (!who) {
            // Unreadable now: never removed unseen, it may be another's by now.
        } else if (::unlink(claim.c_str()) == 0 || errno == ENOENT) {
            logger().info("answered claim %s removed at last", claim);
            settled = true;
        }
        if (settled) answered_.erase(claim);
    }
}

JobHold::JobHold(fs::path claimed, std::string session)
    : claimed_(std::move(claimed)), session_(std::move(session)), still_spells_(still_spells.load()) {
    // The claim was just written by this session: its nonce tells this claim from any
    // later one, where an inode number would not on a network file system.
    if (const std::optional<ClaimOwner> who = owner_in(read_json(claimed_)); who && who->session == session_)
        nonce_ = who->nonce;
}

void JobHold::hold_project(fs::path project, std::string request) {
    std::lock_guard<std::mutex> hold(mutex_);
    project_ = std::move(project);
    request_ = std::move(request);
}

std::optional<fs::path> JobHold::project() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return project_;
}

bool JobHold::lost() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_;
}

std::string JobHold::why_lost() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return why_;
}

bool JobHold::lost_standing_still() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_ && standing_still_;
}

namespace {
struct LeaseRecord {
    std::string request;
    std::optional<ClaimOwner> owner;
};

std::optional<LeaseRecord> lease_in(const std::optional<Json>& doc) {
    if (!doc || !doc->is_object()) return std::nullopt;
    LeaseRecord r;
    if (auto it = doc->find("request"); it != doc->end() && it->is_string()) r.request = it->get<std::string>();
    if (auto it = doc->find("owner"); it != doc->end()) r.owner = ClaimOwner::from_json(*it);
    return r;
}

std::optional<LeaseRecord> read_lease(const fs::path& p) { return lease_in(read_json(p)); }

// The record a look at a lease read, parsed as process_owner::read_record parses one: none
// for one it could not read, or that reads as no JSON.
std::optional<Json> record_in(const InboxLease::RecordLook& look) {
    if (!look.readable || look.missing) return std::nullopt;
    try {
        return json::loads(look.text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether a look at a lease that could not read it leaves the lease standing for all the
// judge knows: its storage could not be reached, or the file was replaced under the read
// (a holder beating meanwhile). One that reads as garbage, or too big, is not.
bool may_stand_unread(const InboxLease::RecordLook& look) {
    return !look.readable && (fs_util::unreachable(look.err) || look.err == ENOENT);
}
}  // namespace

bool JobHold::held(bool fresh, bool sure) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (lost_) return false;
    const double now = steady_now();
    // A check of the last moments may do between a task's steps; after a freeze the clock
    // has moved on, so the first check after it always reads afresh.
    if (!fresh && !sure && checked_at_ >= 0 && now - checked_at_ < 0.2) return true;
    std::string why;
    bool unsure = false;
    struct stat st {};
    if (::lstat(claimed_.c_str(), &st) != 0) {
        // A stale handle is a file server that restarted, as likely as a file replaced:
        // unsure, as any failure of the storage is, until a look reads it.
        if (errno == ENOENT) why = "its claimed file " + claimed_.string() + " is gone";
        else unsure = true;
    } else if (const std::optional<Json> doc = read_json(claimed_); !doc) {
        unsure = true;
    } else {
        const std::optional<ClaimOwner> who = owner_in(doc);
        if (!who) why = "its claimed file " + claimed_.string() + " names no owner any more";
        else if (who->session != session_) why = "its claimed file " + claimed_.string() + " names " + describe(*who);
        else if (who->nonce != nonce_) why = "its claimed file " + claimed_.string() + " was replaced";
    }
    if (why.empty() && project_) {
        const fs::path path = *project_ / PROJECT_LEASE;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) why = "its project lease " + path.string() + " is gone";
            else unsure = true;
        } else if (const std::optional<LeaseRecord> lease = read_lease(path)) {
            if (!lease->owner || lease->owner->session != session_ || lease->request != request_)
                why = "its project lease " + path.string() + " is held by " +
                      (lease->owner ? describe(*lease->owner) : std::string("an unknown session")) + " for " +
                      lease->request;
        } else {
            unsure = true;
        }
    }
    // What the files say may be what a network client cached before a freeze.
    const bool read_as_held = why.empty();
    if (read_as_held) why = stood_still_since(still_spells_);
    if (!why.empty()) {
        lost_ = true;
        standing_still_ = read_as_held;
        why_ = why;
        return false;
    }
    // What could not be read may be a passing failure (the job goes on), but it confirms
    // nothing: the answer and the claim's removal wait for a check that reads both.
    if (unsure && sure) return false;
    if (!unsure) checked_at_ = now;
    return true;
}

bool take_project_lease(const fs::path& project, const std::string& request, InboxLease& lease, bool* taken) {
    if (taken) *taken = false;
    const fs::path path = project / PROJECT_LEASE;
    Json doc = Json::object();
    doc["request"] = request;
    doc["owner"] = lease.owner().to_json();
    const std::string text = json::dumps(doc);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Written whole by a hidden name of its own, then linked in: the link fails when a
        // lease stands, and a reader never meets half a record. Timed as a read is: held
        // up on a hung share, it leaves the judge as blind as a read held up would.
        const fs::path tmp = project / ("." + std::string(PROJECT_LEASE) + "." + lease.owner().session + ".tmp");
        const double started = steady_now();
        const int err = process_owner::create_record(path, tmp, text);
        note_read(started, err);
        if (err == 0) {
            if (taken) *taken = true;
            return true;
        }
        // Storage that cannot be reached now is no folder without room for a lease: the
        // request waits for it, as for a busy project, rather than run unfenced.
        if (fs_util::unreachable(err)) return false;
        if (err != EEXIST) {
            if (err != ENOENT)
                logger().warning("cannot write the project lease %s (%s): the job runs without it", path.string(),
                                 std::strerror(err));
            return true;
        }
        // One look, which the stillness clock counts, decides: its holder, and the record
        // that is moved aside only while it is still the one judged.
        const InboxLease::RecordLook look = lease.look_at_record(path);
        if (look.missing) continue;  // given up meanwhile: try again
        // A lease that stands but cannot be read for now is judged once it can be.
        if (may_stand_unread(look)) return false;
        const std::optional<Json> record = record_in(look);
        const Json judged = record.value_or(Json());
        const std::optional<LeaseRecord> held = lease_in(record);
        if (held && held->owner && !lease.owner_gone(*held->owner, path, &look)) return false;
        // Its holder is gone (or the record cannot be read): moved aside under a name of
        // this session's own, checked to be the lease judged, and removed.
        const fs::path aside = project / ("." + std::string(PROJECT_LEASE) + "." + lease.owner().session + ".stale");
        if (!process_owner::take_aside(path, aside, judged)) return false;
        held_folder::remove_file_at(aside);
        logger().warning("project lease %s of %s (request %s) taken over: its holder is gone", path.string(),
                         held && held->owner ? describe(*held->owner) : std::string("an unknown session"),
                         held ? held->request : std::string("?"));
    }
    return false;
}

std::string project_lease_request(const fs::path& project) {
    const std::optional<LeaseRecord> held = read_lease(project / PROJECT_LEASE);
    return held ? held->request : std::string();
}

bool project_busy(const fs::path& project, InboxLease& lease) {
    const fs::path path = project / PROJECT_LEASE;
    // One look, which the stillness clock counts: a read that failed (the file server
    // restarting, or answering a stale handle for the lease its holder just replaced) is
    // no garbage lease, whatever a read after it finds.
    const InboxLease::RecordLook look = lease.look_at_record(path);
    if (look.missing) return false;
    if (may_stand_unread(look)) return true;
    const std::optional<LeaseRecord> held = lease_in(record_in(look));
    return held && held->owner && !lease.owner_gone(*held->owner, path, &look);
}

bool release_project_lease(const fs::path& project, const std::string& request, const InboxLease& lease) {
    const fs::path path = project / PROJECT_LEASE;
    int err = 0;
    if (!fresh_stat(path, &err)) return err == ENOENT;
    const std::optional<LeaseRecord> held = read_lease(path);
    if (!held) return false;
    if (!held->owner || held->owner->session != lease.owner().session || held->request != request) return true;
    // From the project's folder as the job holds it: a project swapped for a link meanwhile
    // never loses another project's lease.
    return !held_folder::remove_file_at(path);
}

}  // namespace detail

}  // namespace tsy::renderhost
