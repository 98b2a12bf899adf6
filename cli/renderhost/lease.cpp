// The sessions' leases on a shared inbox: who holds a claim, each session's heartbeat,
// and the settling of claims whose owner is gone.
//
// A farm inbox lies on a file system shared by many hosts, where flock between hosts is
// not dependable and host clocks differ. So a session proves that it lives by rewriting
// its heartbeat file every few seconds, and ages are always read from the file server's
// times: another session's heartbeat against this session's own, just written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/safe_rename.h"
#include "cli/farm_task/task_schema.h"
#include "cli/renderhost/renderhost.h"

namespace tsy::renderhost {

namespace fs = std::filesystem;

namespace {


std::string this_pid_ns() {
    char buf[128];
    const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The start time of process `pid` in clock ticks since boot; none once it has gone.
std::optional<long long> start_of(long long pid) {
    const auto ticks = atomic_io::process_start_ticks(pid);
    if (!ticks) return std::nullopt;
    return static_cast<long long>(*ticks);
}

bool valid_session(const std::string& s) {
    if (s.size() < 8 || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

double seconds_of(const struct timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The status of a file as the file server has it now: opening it revalidates what a
// network file system's client caches.
std::optional<struct stat> fresh_stat(const fs::path& p, int* err = nullptr) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        if (err) *err = saved;
        return std::nullopt;
    }
    return st;
}

std::optional<Json> read_json(const fs::path& p) {
    try {
        return task_schema::parse_utf8_json(
            task_schema::read_small_file(p, detail::MAX_REQUEST_BYTES, false, "claimed request"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_claim_name(const std::string& name) {
    const std::string suffix(detail::CLAIM_SUFFIX);
    if (!name.ends_with(suffix)) return false;
    const std::string request = name.substr(0, name.size() - suffix.size());
    return request.ends_with(".json") && !request.starts_with(".");
}

// Whether the process an owner record names is known to have ended: only on the same
// kernel and pid namespace can that be told; elsewhere the answer is no.
bool known_ended(const detail::ClaimOwner& who, const detail::ClaimOwner& me) {
    if (who.boot.empty() || who.pid_ns.empty() || who.boot != me.boot || who.pid_ns != me.pid_ns) return false;
    const std::optional<long long> start = start_of(who.pid);
    return !start || *start != who.pid_start;
}

// Whether the process of `who` runs on this kernel now (same boot, pid namespace, pid and
// start time).
bool known_alive(const detail::ClaimOwner& who, const detail::ClaimOwner& me) {
    if (who.boot.empty() || who.pid_ns.empty() || who.boot != me.boot || who.pid_ns != me.pid_ns) return false;
    const std::optional<long long> start = start_of(who.pid);
    return start && *start == who.pid_start;
}

std::string describe(const detail::ClaimOwner& who) {
    return "session " + who.session + " (host " + who.host + ", pid " + std::to_string(who.pid) + ")";
}

}  // namespace

namespace detail {

Json ClaimOwner::to_json() const {
    Json doc = Json::object();
    doc["host"] = host;
    doc["pid"] = pid;
    doc["session"] = session;
    doc["boot"] = boot;
    doc["pid_ns"] = pid_ns;
    doc["pid_start"] = pid_start;
    return doc;
}

std::optional<ClaimOwner> ClaimOwner::from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_number_integer() ? it->get<long long>() : 0LL;
    };
    ClaimOwner who{.session = text("session"),
                   .host = text("host"),
                   .pid = number("pid"),
                   .boot = text("boot"),
                   .pid_ns = text("pid_ns"),
                   .pid_start = number("pid_start")};
    if (!valid_session(who.session)) return std::nullopt;
    return who;
}

ClaimOwner ClaimOwner::of_this_process() {
    std::random_device entropy;
    static constexpr char digits[] = "0123456789abcdef";
    std::string session;
    for (int i = 0; i < 8; ++i) {
        const unsigned v = entropy();
        for (int k = 0; k < 4; ++k) session += digits[(v >> (4 * k)) & 0xF];
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return {.session = session,
            .host = host,
            .pid = ::getpid(),
            .boot = atomic_io::boot_id(),
            .pid_ns = this_pid_ns(),
            .pid_start = start_of(::getpid()).value_or(0)};
}

InboxLease::InboxLease(fs::path inbox, bool reclaim_orphans, double lease_seconds)
    : inbox_(std::move(inbox)), reclaim_(reclaim_orphans), lease_(lease_seconds), owner_(ClaimOwner::of_this_process()) {
    struct stat st {};
    if (::stat(inbox_.c_str(), &st) == 0) inbox_id_ = {st.st_dev, st.st_ino};
}

InboxLease::~InboxLease() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path InboxLease::heartbeat_path() const {
    return inbox_ / (std::string(HEARTBEAT_PREFIX) + owner_.session + std::string(HEARTBEAT_SUFFIX));
}

void InboxLease::open_lock() {
    const fs::path path = inbox_ / INBOX_LOCK;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        throw fs::filesystem_error("cannot open the inbox lock", path, std::error_code(errno, std::generic_category()));
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
}

bool InboxLease::start_up() {
    std::lock_guard<std::mutex> hold(pass_mutex_);
    open_lock();
    int rc;
    do rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    bool exclusive = rc == 0;
    if (!exclusive) {
        if (errno != EWOULDBLOCK)
            throw fs::filesystem_error("cannot lock the inbox", inbox_ / INBOX_LOCK,
                                       std::error_code(errno, std::generic_category()));
        // Waits at most for the other server's start-up, while it holds the lock alone.
        do rc = ::flock(lock_fd_, LOCK_SH);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            throw fs::filesystem_error("cannot lock the inbox", inbox_ / INBOX_LOCK,
                                       std::error_code(errno, std::generic_category()));
    }
    const std::optional<double> now = refresh();
    if (!now) throw fs::filesystem_error("cannot write the heartbeat", heartbeat_path(), std::make_error_code(std::errc::io_error));
    settle_claims(*now);
    return exclusive && !others_alive();
}

void InboxLease::share_lock() {
    int rc;
    do rc = ::flock(lock_fd_, LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) logger().warning("cannot share the inbox lock: %s", std::strerror(errno));
}

bool InboxLease::alone() {
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return false;
    const bool alone = !others_alive();
    share_lock();
    return alone;
}

std::optional<double> InboxLease::refresh() {
    const fs::path target = heartbeat_path();
    const fs::path tmp = inbox_ / ("." + target.filename().string() + ".tmp");
    const std::string text = json::dumps(owner_.to_json());
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = (::close(fd) == 0) && ok;
    }
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    std::optional<struct stat> st;
    if (ok) st = fresh_stat(target);
    if (!st) {
        const int err = errno;
        ::unlink(tmp.c_str());
        if (!warned_refresh_)
            logger().error("cannot refresh the heartbeat %s: %s -- other sessions will take this session's claims "
                           "for orphans once it is %.0f s old",
                           target.string(), std::strerror(err), lease_);
        warned_refresh_ = true;
        return std::nullopt;
    }
    if (warned_refresh_) logger().info("heartbeat %s refreshed again", target.string());
    warned_refresh_ = false;
    return seconds_of(st->st_mtim);
}

void InboxLease::watch_inbox() {
    struct stat st {};
    if (::stat(inbox_.c_str(), &st) != 0) {
        if (inbox_id_ != std::pair<unsigned long long, unsigned long long>{0, 0})
            logger().warning("the inbox %s is gone: nothing can be claimed until it is made again", inbox_.string());
        inbox_id_ = {0, 0};
        return;
    }
    const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
    if (id != inbox_id_) {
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
    if (const std::optional<double> now = refresh()) settle_claims(*now);
}

bool InboxLease::others_alive() {
    const std::optional<struct stat> mine = fresh_stat(heartbeat_path());
    if (!mine) return true;  // without a time of its own a session cannot tell: it assumes company
    const double now = seconds_of(mine->st_mtim);
    std::error_code ec;
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(HEARTBEAT_PREFIX) || !name.ends_with(HEARTBEAT_SUFFIX)) continue;
        const fs::path p = inbox_ / name;
        if (p == heartbeat_path()) continue;
        const std::optional<struct stat> st = fresh_stat(p);
        if (!st || now - seconds_of(st->st_mtim) > lease_) continue;
        const std::optional<Json> doc = read_json(p);
        const std::optional<ClaimOwner> who = doc ? ClaimOwner::from_json(*doc) : std::nullopt;
        if (who && known_ended(*who, owner_)) continue;
        return true;
    }
    return false;
}

void InboxLease::end() {
    std::lock_guard<std::mutex> hold(pass_mutex_);
    keeping_.store(false);
    if (ended_.exchange(true)) return;
    _safe_unlink(heartbeat_path());
}

void InboxLease::settle_claims(double now) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string suffix(CLAIM_SUFFIX);
    const double local_now = steady_now();
    std::set<std::string> still_missing;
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
        const fs::path beat = inbox_ / (std::string(HEARTBEAT_PREFIX) + session + std::string(HEARTBEAT_SUFFIX));
        if (const std::optional<struct stat> hb = fresh_stat(beat)) {
            if (now - seconds_of(hb->st_mtim) <= lease_) continue;
        } else {
            still_missing.insert(session);
            auto [at, fresh] = missing_since_.emplace(session, local_now);
            if (local_now - at->second <= lease_) continue;
        }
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
    for (const std::string& name : names) {
        const fs::path claim = inbox_ / name;
        struct stat st {};
        if (::lstat(claim.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::optional<Json> doc = read_json(claim);
        std::optional<ClaimOwner> who;
        if (doc && doc->is_object())
            if (auto it = doc->find(CLAIMED_BY); it != doc->end()) who = ClaimOwner::from_json(*it);

        std::string why;
        if (!who) {
            // Claimed by a server that records no owner, or one cut short before it did.
            if (now - seconds_of(st.st_ctim) <= lease_) continue;
            why = "it names no owner and is " + std::to_string(static_cast<long long>(now - seconds_of(st.st_ctim))) +
                  " s old";
        } else if (who->session == owner_.session) {
            continue;
        } else if (known_ended(*who, owner_)) {
            why = "its owner " + describe(*who) + " has ended";
        } else {
            const fs::path beat = inbox_ / (std::string(HEARTBEAT_PREFIX) + who->session + std::string(HEARTBEAT_SUFFIX));
            int err = 0;
            const std::optional<struct stat> hb = fresh_stat(beat, &err);
            if (hb) {
                const double age = now - seconds_of(hb->st_mtim);
                if (age <= lease_) continue;
                why = "the heartbeat of its owner " + describe(*who) + " is " +
                      std::to_string(static_cast<long long>(age)) + " s old";
            } else {
                still_missing.insert(who->session);
                auto [at, fresh] = missing_since_.emplace(who->session, local_now);
                if (local_now - at->second <= lease_) continue;
                why = "its owner " + describe(*who) + " has no heartbeat";
            }
        }

        // Taken out of every other session's way first, under a name of this session's
        // own, then checked to be the very claim judged: another session may have given
        // it back and a third claimed it anew meanwhile.
        const fs::path held = inbox_ / ("." + name + "." + owner_.session + ".reclaim");
        try {
            safe_rename::rename_no_replace(claim, held);
        } catch (const std::exception&) {
            continue;
        }
        struct stat now_st {};
        const std::optional<Json> again = read_json(held);
        std::optional<ClaimOwner> again_who;
        if (again && again->is_object())
            if (auto it = again->find(CLAIMED_BY); it != again->end()) again_who = ClaimOwner::from_json(*it);
        const bool same = ::lstat(held.c_str(), &now_st) == 0 && now_st.st_ino == st.st_ino &&
                          now_st.st_dev == st.st_dev && bool(again_who) == bool(who) &&
                          (!who || again_who->session == who->session);
        if (!same) {
            try {
                safe_rename::rename_no_replace(held, claim);
            } catch (const std::exception&) {
                _safe_unlink(held);  // the live claim stands at its name again
            }
            continue;
        }
        // A run that wrote its done marker and died before it gave the claim up is over.
        if (who && again) {
            if (auto dir = again->find("job_dir"); dir != again->end() && dir->is_string() &&
                                                   !dir->get<std::string>().empty()) {
                const fs::path done = fs::path(dir->get<std::string>()) / DONE_NAME;
                std::error_code dec;
                if (fs::symlink_status(done, dec).type() == fs::file_type::regular) {
                    logger().warning("claim %s: %s; its job folder holds %s already -- claim removed",
                                     claim.string(), why, done.string());
                    _safe_unlink(held);
                    continue;
                }
            }
        }
        const fs::path request = inbox_ / name.substr(0, name.size() - suffix.size());
        if (!reclaim_) {
            logger().warning("claim %s: %s -- removed (run with --reclaim-orphans to give such requests back)",
                             claim.string(), why);
            _safe_unlink(held);
            continue;
        }
        try {
            safe_rename::rename_no_replace(held, request);
            logger().warning("claim %s: %s -- given back as %s to run again", claim.string(), why, request.string());
        } catch (const std::exception&) {
            // Never over a request dropped under the same name since: that one is newer.
            logger().warning("claim %s: %s; %s cannot take it back -- claim removed", claim.string(), why,
                             request.string());
            _safe_unlink(held);
        }
    }
    // A session's heartbeat counts as missing until it is seen again.
    for (auto it = missing_since_.begin(); it != missing_since_.end();) {
        const fs::path beat = inbox_ / (std::string(HEARTBEAT_PREFIX) + it->first + std::string(HEARTBEAT_SUFFIX));
        it = still_missing.count(it->first) || !fresh_stat(beat) ? std::next(it) : missing_since_.erase(it);
    }

    // Heartbeats of sessions that are gone: of a process on this machine that has ended,
    // or unchanged for long. Their claims have been settled above.
    std::vector<fs::path> beats;
    for (fs::directory_iterator it(inbox_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(HEARTBEAT_PREFIX) && name.ends_with(HEARTBEAT_SUFFIX)) beats.push_back(inbox_ / name);
    }
    for (const fs::path& p : beats) {
        if (p == heartbeat_path()) continue;
        const std::optional<struct stat> hb = fresh_stat(p);
        if (!hb) continue;
        const std::optional<Json> doc = read_json(p);
        const std::optional<ClaimOwner> who = doc ? ClaimOwner::from_json(*doc) : std::nullopt;
        if (now - seconds_of(hb->st_mtim) > 20 * lease_ || (who && known_ended(*who, owner_))) _safe_unlink(p);
    }
}

bool InboxLease::owner_gone(const ClaimOwner& who) {
    if (who.session == owner_.session) return false;
    if (known_ended(who, owner_)) return true;
    std::lock_guard<std::mutex> hold(pass_mutex_);
    const std::optional<struct stat> mine = fresh_stat(heartbeat_path());
    if (!mine) return false;  // without a time of its own a session cannot tell
    const fs::path beat = inbox_ / (std::string(HEARTBEAT_PREFIX) + who.session + std::string(HEARTBEAT_SUFFIX));
    if (const std::optional<struct stat> hb = fresh_stat(beat)) return seconds_of(mine->st_mtim) - seconds_of(hb->st_mtim) > lease_;
    // No heartbeat in this inbox: a holder from outside the farm (an application's job on
    // this machine, which keeps none) lives as long as its process.
    if (known_alive(who, owner_)) {
        missing_since_.erase(who.session);
        return false;
    }
    auto [at, fresh] = missing_since_.emplace(who.session, steady_now());
    return steady_now() - at->second > lease_;
}

namespace {

struct LeaseRecord {
    std::string request;
    std::optional<ClaimOwner> owner;
};

std::optional<LeaseRecord> read_lease(const fs::path& p) {
    const std::optional<Json> doc = read_json(p);
    if (!doc || !doc->is_object()) return std::nullopt;
    LeaseRecord r;
    if (auto it = doc->find("request"); it != doc->end() && it->is_string()) r.request = it->get<std::string>();
    if (auto it = doc->find("owner"); it != doc->end()) r.owner = ClaimOwner::from_json(*it);
    return r;
}

}  // namespace

bool take_project_lease(const fs::path& project, const std::string& request, InboxLease& lease) {
    const fs::path path = project / PROJECT_LEASE;
    Json doc = Json::object();
    doc["request"] = request;
    doc["owner"] = lease.owner().to_json();
    const std::string text = json::dumps(doc);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Written whole by a hidden name of its own, then linked in: the link fails when a
        // lease stands, and a reader never meets half a record.
        const fs::path tmp = project / ("." + std::string(PROJECT_LEASE) + "." + lease.owner().session + ".tmp");
        ::unlink(tmp.c_str());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno != ENOENT)
                logger().warning("cannot write the project lease %s (%s): the job runs without it", path.string(),
                                 std::strerror(errno));
            return true;
        }
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        const int rc = written ? ::link(tmp.c_str(), path.c_str()) : -1;
        const int err = errno;
        ::unlink(tmp.c_str());
        if (rc == 0) return true;
        if (!written || err != EEXIST) {
            logger().warning("cannot write the project lease %s (%s): the job runs without it", path.string(),
                             std::strerror(written ? err : EIO));
            return true;
        }
        struct stat judged {};
        if (::lstat(path.c_str(), &judged) != 0) continue;  // given up meanwhile: try again
        const std::optional<LeaseRecord> held = read_lease(path);
        if (held && held->owner && !lease.owner_gone(*held->owner)) return false;
        // Its holder is gone (or the record cannot be read): moved aside under a name of
        // this session's own, checked to be the lease judged, and removed.
        const fs::path aside = project / ("." + std::string(PROJECT_LEASE) + "." + lease.owner().session + ".stale");
        if (::rename(path.c_str(), aside.c_str()) != 0) continue;
        struct stat moved {};
        if (::lstat(aside.c_str(), &moved) != 0 || moved.st_ino != judged.st_ino || moved.st_dev != judged.st_dev) {
            // Another job's fresh lease: put back, unless a newer one stands already.
            (void)::link(aside.c_str(), path.c_str());
            ::unlink(aside.c_str());
            return false;
        }
        ::unlink(aside.c_str());
        logger().warning("project lease %s of %s (request %s) taken over: its holder is gone", path.string(),
                         held && held->owner ? describe(*held->owner) : std::string("an unknown session"),
                         held ? held->request : std::string("?"));
    }
    return false;
}

void release_project_lease(const fs::path& project, const std::string& request, const InboxLease& lease) {
    const fs::path path = project / PROJECT_LEASE;
    const std::optional<LeaseRecord> held = read_lease(path);
    if (held && held->owner && held->owner->session == lease.owner().session && held->request == request)
        _safe_unlink(path);
}

}  // namespace detail

}  // namespace tsy::renderhost
