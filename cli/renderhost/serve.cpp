// The job server's session: the busy and idle account, the GPU worker loop, the session
// that starts the workers and supervises them, and the stop on a signal.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <future>
#include <thread>
#include <tuple>

#include "backend/base/clip/image_codecs.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/core/values.h"
#include "cli/farm_task/task_schema.h"
#include "cli/renderhost/renderhost.h"

namespace tsy::renderhost {

namespace fs = std::filesystem;

namespace {

std::string trace(const std::exception& e) { return "\n" + detail::type_name(e) + ": " + e.what(); }

// Sleeps `seconds` (nothing for 0, a negative or a non-number), waking early once `stop`
// is raised so that a stopping server does not wait out a long poll.
void nap(double seconds, const detail::StopFlag& stop) {
    if (!(seconds > 0)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    constexpr auto slice = std::chrono::milliseconds(50);
    for (;;) {
        if (stop && stop->load()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(until - now);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, slice));
    }
}

std::string job_id_text(const Json& req) {
    auto it = req.find("job_id");
    return values::str(it == req.end() ? Json(nullptr) : *it);
}

// One claim attempt as the session's account sees it. Whatever way the cycle is left, an
// attempt that was opened is closed exactly once: with leave_claim while it holds no
// request, with mark_done once it does.
class ClaimWindow {
public:
    explicit ClaimWindow(detail::SessionState* state) : state_(state) {}
    ~ClaimWindow() {
        try {
            if (phase_ == Phase::open) state_->leave_claim();
            else if (phase_ == Phase::claimed) state_->mark_done();
        } catch (const std::exception& e) {
            logger().error("closing a claim window failed%s", trace(e));
        } catch (...) {
        }
    }
    ClaimWindow(const ClaimWindow&) = delete;
    ClaimWindow& operator=(const ClaimWindow&) = delete;

    // False when the session drains: no attempt was opened.
    bool open() {
        if (!state_) return true;
        if (!state_->enter_claim()) return false;
        phase_ = Phase::open;
        return true;
    }
    void leave() {
        if (phase_ != Phase::open) return;
        phase_ = Phase::closed;
        state_->leave_claim();
    }
    void claimed() {
        if (!state_) return;
        state_->mark_claimed();
        phase_ = Phase::claimed;
    }
    void done() {
        if (phase_ != Phase::claimed) return;
        phase_ = Phase::closed;  // the count goes down even when the clock then fails
        state_->mark_done();
    }

private:
    enum class Phase { closed, open, claimed };
    detail::SessionState* state_;
    Phase phase_ = Phase::closed;
};

// The workers of one session: how many still run, so that the session sees a crew that
// has died and a stop on a signal can wait for the workers to finish.
class Crew {
public:
    void add(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        alive_ += n;
    }
    void ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --alive_;
        }
        changed_.notify_all();
    }
    int alive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return alive_;
    }
    bool wait_all_ended(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return alive_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int alive_ = 0;
};

// Holds the workers until every thread of the session exists.
class StartGate {
public:
    void open(bool go) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = go ? 1 : -1;
        }
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return state_ != 0; });
        return state_ > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int state_ = 0;
};

// The running session, for the stop on a signal.
struct CurrentRun {
    std::mutex mutex;
    std::shared_ptr<detail::SessionState> state;
    std::shared_ptr<Crew> crew;
    std::shared_ptr<detail::InboxLease> lease;
};

CurrentRun& current_run() {
    static CurrentRun* run = new CurrentRun();  // never destroyed: a signal may come during exit
    return *run;
}

void run_worker(const std::string& name, const fs::path& inbox, const std::shared_ptr<ServiceCache>& cache,
                double poll, const std::shared_ptr<detail::SessionState>& state,
                const std::optional<std::string>& default_config, const std::shared_ptr<StartGate>& gate,
                const std::shared_ptr<Crew>& crew, const std::shared_ptr<detail::InboxLease>& lease) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    if (!gate->wait()) return;
    // Nothing leaves the thread: a dead worker is logged here and counted out of the crew.
    try {
        detail::worker_loop(inbox, *cache, poll, state, default_config, detail::process_stop(), lease);
        logger().info("GPU worker %s stopped", name);
    } catch (const detail::ServerStopped&) {
        logger().info("GPU worker %s stopped", name);
    } catch (const std::exception& e) {
        logger().error("GPU worker %s died%s", name, trace(e));
    } catch (...) {
        logger().error("GPU worker %s died of a failure that is no exception", name);
    }
    crew->ended();
}

// The claimed file's name of a request record.
std::string claimed_name(const Json& req) {
    auto it = req.find("_claimed_path");
    return it != req.end() && it->is_string() ? fs::path(it->get<std::string>()).filename().string() : std::string();
}

// The project folder a request's task writes; none when the task or its config cannot be
// read (its run then fails on its own, naming why).
std::optional<fs::path> project_of_request(const Json& req, const std::optional<std::string>& default_config) {
    try {
        auto task = req.find("task_file");
        if (task == req.end() || !task->is_string()) return std::nullopt;
        std::optional<std::string> config_file = default_config;
        if (auto it = req.find("config_file"); it != req.end() && it->is_string() && !it->get<std::string>().empty())
            config_file = it->get<std::string>();
        const farm_task::FarmTask loaded = farm_task::FarmTask::load(task->get<std::string>());
        return farm_task::project_of(loaded, farm_task::_load_worker_config(config_file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives a claimed request of `session` back under its request name; false when that
// cannot be done.
bool give_back(const Json& req, const std::string& session, const std::string& nonce = {}) {
    const std::string claimed = req.at("_claimed_path").get<std::string>();
    try {
        detail::give_back_claim(claimed, session, nonce);
        return true;
    } catch (const std::exception& e) {
        logger().warning("cannot give back claim %s while its project is busy: %s", claimed, e.what());
        return false;
    }
}

// The projects of pending requests this process has seen, by the request file's identity
// (its name, inode, size and time: a request dropped again under a name is another), so
// that a request of a busy project is passed over from a listing without being claimed.
class KnownProjects {
public:
    // Whether `c` was seen; `project` gets its project (none: it names no project).
    bool find(const detail::Candidate& c, std::optional<fs::path>& project) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = known_.find(key(c));
        if (it == known_.end()) return false;
        project = it->second;
        return true;
    }
    void note(const detail::Candidate& c, const std::optional<fs::path>& project) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests answered meanwhile are never forgotten one by one: the book is kept small.
        if (known_.size() >= 100000) known_.clear();
        known_[key(c)] = project;
    }

private:
    // Asked for every request of every listing while a project is busy: no text is made.
    using Key = std::tuple<std::string, unsigned long long, unsigned long long, double>;
    static Key key(const detail::Candidate& c) { return {c.path.filename().string(), c.inode, c.size, c.mtime}; }
    std::mutex mutex_;
    std::map<Key, std::optional<fs::path>> known_;
};

KnownProjects& known_projects() {
    static KnownProjects* book = new KnownProjects();  // never destroyed: workers outlive exit
    return *book;
}

// Requests given back because another running job holds what they must write (a frozen
// run's in-flight track folder): passed over from the listings, by file name, until a
// lease has gone by, then tried again.
class WaitingRequests {
public:
    void wait(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (until_.size() >= 4096) until_.clear();
        until_[name] = detail::monotonic_seconds() + detail::LEASE_SECONDS;
        count_.store(until_.size());
    }
    // Asked for every request of every listing: free while none waits.
    bool waits(const fs::path& request) {
        if (count_.load() == 0) return false;
        const std::string name = request.filename().string();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = until_.find(name);
        if (it == until_.end()) return false;
        if (detail::monotonic_seconds() < it->second) return true;
        until_.erase(it);
        count_.store(until_.size());
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::string, double> until_;
    std::atomic<std::size_t> count_{0};
};

WaitingRequests& waiting_requests() {
    static WaitingRequests* book = new WaitingRequests();  // never destroyed: workers outlive exit
    return *book;
}

// The project of a pending request read where it waits, unclaimed; none when it cannot be
// told (the claim then finds out). Only a request that is all this session user's is read.
std::optional<std::optional<fs::path>> peek_project(const detail::Candidate& c,
                                                    const std::optional<std::string>& default_config) {
    try {
        const Json req = task_schema::parse_utf8_json(
            task_schema::read_small_file(c.path, detail::MAX_REQUEST_BYTES, false, "request"));
        if (!req.is_object() || !detail::refusal_of(req, c.owner_uid).empty()) return std::nullopt;
        return project_of_request(req, default_config);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What stands in the inbox before a claimed request of the same project: the earliest such
// request still pending (to be served next), and whether any was found at all.
struct Earlier {
    bool found = false;
    std::optional<detail::Candidate> pending;
};

// The queue's order of two requests: modification time, then name.
bool queued_before(double mtime, const std::string& request, double other_mtime, const std::string& other) {
    return mtime < other_mtime || (mtime == other_mtime && request < other);
}

// The request name (`<id>.json`) of an inbox entry in each of the forms a request takes
// there: pending, claimed, or set aside by a session settling its claim; empty for any
// other entry. `pending` tells the first form.
std::string request_of_entry(const std::string& name, bool& pending) {
    const std::string claim_suffix(detail::CLAIM_SUFFIX), aside_suffix = ".reclaim";
    pending = false;
    std::string request;
    if (!name.starts_with(".") && name.ends_with(".json")) {
        pending = true;
        request = name;
    } else if (!name.starts_with(".") && name.ends_with(claim_suffix)) {
        request = name.substr(0, name.size() - claim_suffix.size());
    } else if (name.starts_with(".") && name.ends_with(aside_suffix)) {
        const std::string inner = name.substr(1, name.size() - 1 - aside_suffix.size());
        const std::size_t dot = inner.rfind('.');
        if (dot == std::string::npos || !inner.substr(0, dot).ends_with(claim_suffix)) return {};
        request = inner.substr(0, dot - claim_suffix.size());
    }
    if (!request.ends_with(".json") || request.starts_with(".")) return {};
    return request;
}

// Whether the claimed file `c` was answered: its job folder holds its done marker (a claim
// removes the earlier answers when it is taken), and only its removal is left.
bool claim_answered(const detail::Candidate& c) {
    try {
        const Json doc = task_schema::parse_utf8_json(
            task_schema::read_small_file(c.path, detail::MAX_REQUEST_BYTES, false, "claimed request"));
        auto dir = doc.is_object() ? doc.find("job_dir") : doc.end();
        if (!doc.is_object() || dir == doc.end() || !dir->is_string() || dir->get<std::string>().empty()) return false;
        struct stat done {};
        const fs::path marker = fs::path(dir->get<std::string>()) / detail::DONE_NAME;
        return ::lstat(marker.c_str(), &done) == 0 && S_ISREG(done.st_mode);
    } catch (const std::exception&) {
        return false;
    }
}

// The requests of `project` that were dropped before the claimed request `req` and are
// not answered yet: pending, claimed by any session (running, on their way back, orphans)
// or set aside by a session settling them. Those whose project cannot be told (another
// user's, unreadable) are no such.
//
// The inbox is read twice, the second time for names the first did not judge: an entry
// renamed while a folder is read (a claim, a give-back) may be met under neither name.
// The one renaming that matters here, another session's claim of an earlier request of
// the project, is followed by that session's wait for the lease this session holds, with
// the claim standing still.
Earlier earlier_of_project(const fs::path& inbox, const fs::path& project, const Json& req,
                           const std::optional<std::string>& default_config) {
    Earlier out;
    const std::string claimed = req.at("_claimed_path").get<std::string>();
    const std::string own = fs::path(claimed).filename().string();
    const std::string own_request = own.substr(0, own.size() - detail::CLAIM_SUFFIX.size());
    const std::optional<detail::Candidate> me = detail::candidate_of(claimed);
    if (!me) return out;
    std::set<std::string> met;
    for (int pass = 0; pass < 2 && !out.found; ++pass) {
        DIR* dir = ::opendir(inbox.c_str());
        if (!dir) return out;
        const int fd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name(entry->d_name);
            bool pending = false;
            const std::string request = request_of_entry(name, pending);
            if (request.empty() || request == own_request) continue;
            if (pass == 1 && met.count(name)) continue;
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            const detail::Candidate c = detail::candidate_from(inbox / name, st);
            if (!queued_before(c.mtime, request, me->mtime, own_request)) continue;
            std::optional<fs::path> of;
            if (!known_projects().find(c, of)) {
                const std::optional<std::optional<fs::path>> peeked = peek_project(c, default_config);
                if (!peeked) continue;
                of = *peeked;
                known_projects().note(c, of);
            }
            // Only a name judged here is passed over in the second reading: one gone before
            // it could be looked at (claimed, then given back under it again by a session
            // that may not wait) is looked at again if it stands there then.
            if (pass == 0) met.insert(name);
            if (!of || *of != project || (!pending && claim_answered(c))) continue;
            out.found = true;
            if (pending && (!out.pending || queued_before(c.mtime, request, out.pending->mtime,
                                                          out.pending->path.filename().string())))
                out.pending = c;
        }
        ::closedir(dir);
    }
    return out;
}

// Whether the lease of `project` is held for a request of the inbox queued after the
// claimed request `req`: that one's session gives it up once it finds `req` claimed.
bool later_request_holds(const fs::path& inbox, const fs::path& project, const Json& req) {
    const std::string holder = detail::project_lease_request(project);
    const std::string claimed = req.at("_claimed_path").get<std::string>();
    const std::string own = fs::path(claimed).filename().string();
    const std::string suffix(detail::CLAIM_SUFFIX);
    if (holder.empty() || holder == own || !holder.ends_with(suffix) || holder.find('/') != std::string::npos)
        return false;
    const std::optional<detail::Candidate> me = detail::candidate_of(claimed);
    const std::optional<detail::Candidate> them = detail::candidate_of(inbox / holder);
    return me && them &&
           queued_before(me->mtime, own.substr(0, own.size() - suffix.size()), them->mtime,
                         holder.substr(0, holder.size() - suffix.size()));
}

// How long a claimed request waits for its project's lease that a later request holds.
constexpr double EARLIER_WAITS = 1.0;

// The claimed requests that waited for a later one's lease in vain (that one runs: it
// was dropped, or its time set, before the earlier one came): each waits once for each
// holder, not at every walk while that one runs.
class WaitedInVain {
public:
    bool waited(const std::string& claimed, const std::string& holder) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pairs_.count({claimed, holder}) > 0;
    }
    void note(const std::string& claimed, const std::string& holder) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pairs_.size() >= 4096) pairs_.clear();
        pairs_.insert({claimed, holder});
    }

private:
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> pairs_;
};

WaitedInVain& waited_in_vain() {
    static WaitedInVain* book = new WaitedInVain();  // never destroyed: workers outlive exit
    return *book;
}

// The next request this worker may run: claimed, and with its project's lease taken. A
// request whose project another job writes is given back at once (it keeps its place)
// and the next one is tried, so that no worker idles while other requests are ready;
// once a project is found busy, its other requests are passed over from the listing
// unclaimed until it is free. A request is run only while no request of its project
// dropped before it stands unanswered in the inbox: otherwise it is given back too, and
// the earlier one is served first, so that each project's requests run in the order they
// were dropped, however many sessions list the inbox at their own moments. A request
// whose project folder is another user's is refused. With a lease, `job` gets the
// request's hold on its claim and its project lease.
std::optional<Json> claim_leased(const fs::path& inbox, const std::optional<std::string>& default_config,
                                 const std::shared_ptr<detail::InboxLease>& lease, detail::Listing& listing,
                                 std::optional<fs::path>& project, std::shared_ptr<detail::JobHold>& job) {
    project.reset();
    job.reset();
    if (!lease) return detail::claim_next_from(inbox, nullptr, listing);
    std::lock_guard<std::mutex> hold(lease->claim_mutex());
    // Whether each project met in this walk is busy, each told once a walk.
    std::map<fs::path, bool> busy;
    // A project is busy while another job holds its lease, and while a run of this
    // process that lost its job there still winds down: its fence refuses every write
    // there until it ends.
    auto winding_down = [](const fs::path& p) { return publish_fence::lost(p).has_value(); };
    auto is_busy = [&](const fs::path& p) {
        auto it = busy.find(p);
        if (it == busy.end()) it = busy.emplace(p, winding_down(p) || detail::project_busy(p, *lease)).first;
        return it->second;
    };
    auto known_busy = [&](const detail::Candidate& c) {
        if (waiting_requests().waits(c.path)) return true;
        std::optional<fs::path> known;
        if (!known_projects().find(c, known)) {
            // Read where it waits only while some project is busy: otherwise it is claimed.
            if (std::none_of(busy.begin(), busy.end(), [](const auto& b) { return b.second; })) return false;
            const std::optional<std::optional<fs::path>> peeked = peek_project(c, default_config);
            if (!peeked) return false;
            known = *peeked;
            known_projects().note(c, known);
        }
        return known && is_busy(*known);
    };
    auto held = [&](const Json& req, const fs::path& wanted, bool written) {
        job = std::make_shared<detail::JobHold>(req.at("_claimed_path").get<std::string>(), lease->owner().session);
        if (written) job->hold_project(wanted, claimed_name(req));
    };
    for (;;) {
        std::optional<Json> req = detail::claim_next_from(inbox, &lease->owner(), listing, known_busy);
        if (!req) return std::nullopt;
        const std::optional<fs::path> wanted = project_of_request(*req, default_config);
        if (wanted) {
            if (const std::string why = detail::foreign_path(*wanted, "project folder"); !why.empty()) {
                detail::refuse_request(*req, why, ::geteuid());
                continue;
            }
        }
        bool written = false;
        auto take = [&] {
            return !winding_down(*wanted) && detail::take_project_lease(*wanted, claimed_name(*req), *lease, &written);
        };
        bool taken = !wanted || take();
        const std::string holder = taken ? std::string() : detail::project_lease_request(*wanted);
        if (!taken && later_request_holds(inbox, *wanted, *req) && !waited_in_vain().waited(claimed_name(*req), holder)) {
            // A request of the project dropped after this one holds its lease, and its
            // session gives it up on finding this one claimed: this one waits for it,
            // claimed, rather than going back and forth under its two names.
            const double until = detail::monotonic_seconds() + EARLIER_WAITS;
            while (!taken && detail::monotonic_seconds() < until && later_request_holds(inbox, *wanted, *req)) {
                if (detail::stop_requested()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                taken = take();
            }
            if (!taken) waited_in_vain().note(claimed_name(*req), holder);
        }
        if (taken) {
            // Judged with the project's lease in hand: a session that claims an earlier
            // request of the project from now on gives it back at the lease, or finds this
            // one here and gives this one back.
            if (wanted) {
                const Earlier earlier = earlier_of_project(inbox, *wanted, *req, default_config);
                if (earlier.found && give_back(*req, lease->owner().session)) {
                    if (written && !detail::release_project_lease(*wanted, claimed_name(*req), *lease))
                        lease->lease_not_released(*wanted, claimed_name(*req));
                    // The earlier request is served next where it waits; one that another
                    // session holds makes the project busy for the rest of this walk.
                    if (earlier.pending) listing.take_back(*earlier.pending);
                    else busy[*wanted] = true;
                    const std::string claimed = req->at("_claimed_path").get<std::string>();
                    if (const std::optional<detail::Candidate> back =
                            detail::candidate_of(claimed.substr(0, claimed.size() - detail::CLAIM_SUFFIX.size())))
                        known_projects().note(*back, wanted);
                    continue;
                }
            }
            project = wanted;
            held(*req, wanted.value_or(fs::path()), written);
            return req;
        }
        if (!give_back(*req, lease->owner().session)) {
            // It cannot wait in the inbox: it waits here for the project.
            while (winding_down(*wanted) || !detail::take_project_lease(*wanted, claimed_name(*req), *lease, &written)) {
                if (detail::stop_requested()) throw detail::ServerStopped{detail::stop_signal()};
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            project = wanted;
            held(*req, *wanted, written);
            return req;
        }
        busy[*wanted] = true;
        // Known from now on as it stands given back (the claim rewrote it).
        const std::string claimed = req->at("_claimed_path").get<std::string>();
        if (const std::optional<detail::Candidate> back =
                detail::candidate_of(claimed.substr(0, claimed.size() - detail::CLAIM_SUFFIX.size())))
            known_projects().note(*back, wanted);
    }
}

// The claims this process's workers run now, with the session each was claimed for: a
// stop whose grace runs out before a job has left marks its claim stopped on the way out.
class RunningClaims {
public:
    void add(const std::string& claimed, const std::string& session) {
        std::lock_guard<std::mutex> lock(mutex_);
        claims_[claimed] = session;
    }
    void remove(const std::string& claimed) {
        std::lock_guard<std::mutex> lock(mutex_);
        claims_.erase(claimed);
    }
    std::map<std::string, std::string> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return claims_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> claims_;
};

RunningClaims& running_claims() {
    static RunningClaims* book = new RunningClaims();  // never destroyed: a signal may come during exit
    return *book;
}

// Marks the claim `claimed` as one whose run a stop ended, while it still names `session`.
void mark_stopped(const std::string& claimed, const std::string& session) {
    const bool ok = detail::rewrite_claim(claimed, session, [&](Json& record) {
        auto who = record.find(detail::CLAIMED_BY);
        if (who == record.end() || !who->is_object() || who->value("session", std::string()) != session) return;
        record[std::string(detail::STOPPED_RUN)] = true;
    });
    if (!ok) logger().warning("cannot mark claim %s as stopped", claimed);
}

// Keeps the session's lease until the session ends: a pass every heartbeat period.
void keep_lease(const std::shared_ptr<detail::InboxLease>& lease) {
    ::pthread_setname_np(::pthread_self(), "lease");
    const auto period = std::chrono::duration<double>(detail::HEARTBEAT_PERIOD).count();
    for (;;) {
        nap(period, detail::process_stop());
        if (!lease->keeping() || detail::stop_requested()) return;
        try {
            lease->keep();
        } catch (const std::exception& e) {
            logger().error("keeping the session's lease on its inbox failed%s", trace(e));
        } catch (...) {
            logger().error("keeping the session's lease on its inbox failed");
        }
    }
}

}  // namespace

namespace detail {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SessionState::SessionState(Clock clock) : clock_(std::move(clock)), last_activity_(clock_()) {}

void SessionState::mark_claimed() {
    std::lock_guard<std::mutex> hold(lock_);
    last_activity_ = clock_();
}

bool SessionState::enter_claim() {
    std::lock_guard<std::mutex> hold(lock_);
    if (draining.load()) return false;
    ++running_;
    return true;
}

void SessionState::leave_claim() {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = running_ - 1 > 0 ? running_ - 1 : 0;
}

void SessionState::mark_done() {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = running_ - 1 > 0 ? running_ - 1 : 0;
    last_activity_ = clock_();
}

std::pair<int, double> SessionState::snapshot() {
    std::lock_guard<std::mutex> hold(lock_);
    const int running = running_;
    return {running, clock_() - last_activity_};
}

const StopFlag& process_stop() {
    static const StopFlag* flag = new StopFlag(std::make_shared<std::atomic<bool>>(false));
    return *flag;
}

bool stop_requested() { return process_stop()->load(); }

namespace {
std::atomic<int> stop_signal_number{0};
}  // namespace

int stop_signal() { return stop_signal_number.load(); }

void worker_loop(const fs::path& inbox, ServiceCache& cache, double poll, const std::shared_ptr<SessionState>& state,
                 const std::optional<std::string>& default_config, const StopFlag& stop,
                 const std::shared_ptr<InboxLease>& lease) {
    const std::string gpu = cache.gpu_text();
    Listing own;
    Listing& listing = lease ? lease->listing() : own;
    try {
        for (;;) {
            if (stop && stop->load()) {
                cache.teardown();
                return;
            }
            if (state && state->draining.load()) {
                nap(poll, stop);
                continue;
            }
            // Answered claims that could not be removed at once are tried again at every poll.
            if (lease) lease->retry_answered();
            if (lease && stands_still()) {
                nap(poll, stop);
                continue;
            }
            ClaimWindow window(state.get());
            if (!window.open()) {  // the session began to drain since the test above
                nap(poll, stop);
                continue;
            }
            std::optional<Json> req;
            std::optional<fs::path> project;
            std::shared_ptr<JobHold> job;
            const std::string failures = "claim on gpu=" + gpu + " of " + inbox.string();
            try {
                req = claim_leased(inbox, default_config, lease, listing, project, job);
                if (const int before = repeated_failures().cleared(failures))
                    logger().info("claims work again on gpu=%s after %d failed attempt(s)", gpu, before);
            } catch (const std::exception& e) {
                // A failing inbox fails every poll alike: logged a few times until it clears.
                const int n = repeated_failures().failed(failures);
                if (n <= LOGGED_REPEATS)
                    logger().error("claim failed on gpu=%s%s%s", gpu,
                                   n == LOGGED_REPEATS ? " (further failures are not logged until claims work again)"
                                                       : "",
                                   trace(e));
                req.reset();
            }
            if (!req) {
                window.leave();
                nap(poll, stop);
                continue;
            }
            logger().info("processing job %s on gpu=%s", job_id_text(*req), gpu);
            window.claimed();
            try {
                bool unanswered = false, waits = false;
                const std::string claimed = req->at("_claimed_path").get<std::string>();
                // The watcher knows what runs: should the session die of a signal meanwhile,
                // it records this claim as one whose run ended its session.
                struct Running {
                    const std::string name, claimed;
                    Running(std::string n, std::string c, const std::string& session)
                        : name(std::move(n)), claimed(std::move(c)) {
                        tell_watcher("run " + name);
                        if (!session.empty()) running_claims().add(claimed, session);
                    }
                    ~Running() {
                        running_claims().remove(claimed);
                        tell_watcher("end " + name);
                    }
                } running(claimed_name(*req), claimed, lease ? lease->owner().session : std::string());
                const std::string nonce = job ? job->nonce() : std::string();
                if (process_held(*req, cache, default_config, job.get(), &unanswered, &waits) && lease)
                    lease->answered_not_removed(claimed, nonce);
                if (unanswered && lease) lease->unanswered(claimed, nonce);
                if (waits) {
                    waiting_requests().wait(fs::path(claimed.substr(0, claimed.size() - CLAIM_SUFFIX.size()))
                                                .filename()
                                                .string());
                    if (!give_back(*req, lease ? lease->owner().session : std::string(), nonce) && lease)
                        lease->unanswered(claimed, nonce);
                }
            } catch (const std::exception& e) {
                logger().error("process crashed on gpu=%s (worker survives)%s", gpu, trace(e));
            }
            cache.after_task();
            // Stopped by a signal the job leaves above: its project's lease stays with its
            // claim, and whoever reclaims the request takes both over. Otherwise the lease
            // goes with the job, at the next passes when the project cannot be reached now.
            if (project && !release_project_lease(*project, claimed_name(*req), *lease))
                lease->lease_not_released(*project, claimed_name(*req));
            window.done();
        }
    } catch (...) {
        // Its own failure, when it has one, takes the place of the one leaving.
        cache.teardown();
        throw;
    }
}

void stop_on_signal(int sig, std::chrono::milliseconds grace) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal " + std::to_string(sig);
    // Known before any task sees the stop, so that the jobs leave as this signal asks.
    stop_signal_number.store(sig);
    process_stop()->store(true);
    farm_task::request_stop_all();
    std::shared_ptr<Crew> crew;
    std::shared_ptr<InboxLease> lease;
    {
        CurrentRun& run = current_run();
        std::lock_guard<std::mutex> lock(run.mutex);
        if (run.state) run.state->draining.store(true);
        crew = run.crew;
        lease = run.lease;
    }
    logger().warning("%s received: stopping the running jobs%s", name,
                     sig == SIGTERM ? " (their requests stay claimed for the next session)" : "");
    if (crew && !crew->wait_all_ended(grace))
        logger().error("%d GPU worker(s) still busy after %.0f s; their claimed requests stay in the inbox",
                       crew->alive(), std::chrono::duration<double>(grace).count());
    // The claims left behind are settled by the other sessions: with no heartbeat of its
    // own this process shows as gone. Removed on a thread of its own, waited for a moment
    // only: on a stalled mount the removal (and a keeping pass it waits for) may hang as
    // long as the mount does, and the process exits at the end of its grace whatever the
    // file system does; a heartbeat left behind stands still, and shows the session gone.
    // A job still in its task past the grace ends with the process: its claim is marked
    // stopped first, as one that left in time marked its own, so that the session that
    // takes it up does not count this run as one that ended its session.
    if (lease) {
        auto removed = std::make_shared<std::promise<void>>();
        std::future<void> gone = removed->get_future();
        std::thread([lease, removed, left = running_claims().now()] {
            for (const auto& [claimed, session] : left) mark_stopped(claimed, session);
            lease->end();
            removed->set_value();
        }).detach();
        if (gone.wait_for(HEARTBEAT_END_WAIT) != std::future_status::ready)
            logger().warning("cannot remove the heartbeat %s within %.0f s (a stalled file system?): exiting "
                             "without it; other sessions take this session for gone once it stands still",
                             lease->heartbeat_path().string(),
                             std::chrono::duration<double>(HEARTBEAT_END_WAIT).count());
    }
    try {
        _emit_stage("stopped by " + name + " - exiting");
    } catch (const std::exception&) {
        // Standard output is gone; the exit status still tells.
    }
    std::fflush(stderr);
    ::_exit(128 + sig);
}

}  // namespace detail

void _worker_loop(const fs::path& inbox, ServiceCache& cache, double poll, const std::shared_ptr<SessionState>& state,
                  const std::optional<std::string>& default_config) {
    detail::worker_loop(inbox, cache, poll, state, default_config, detail::process_stop());
}

namespace {

// Whether the stop marker `path` stands; none while the inbox cannot be reached (a file
// server restarting or failing over), which decides nothing: the session neither stops nor
// counts itself idle until it can look again.
std::optional<bool> stop_marker_stands(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) return fs_util::unreachable(ec.value()) ? std::nullopt : std::optional<bool>(false);
    return true;
}

}  // namespace

double idle_poll_seconds(double asked) { return asked >= MIN_IDLE_POLL_SECONDS ? asked : MIN_IDLE_POLL_SECONDS; }

int serve(const fs::path& inbox, const ServeOptions& asked) {
    ServeOptions options = asked;
    options.poll = idle_poll_seconds(asked.poll);
    tsy::durable::make_folders(inbox);

    // The session's standing on the inbox: its heartbeat, the shared lock, and the claims
    // of sessions that are gone, settled now and then every few seconds by any session.
    auto lease = std::make_shared<detail::InboxLease>(inbox, options.reclaim_orphans);
    detail::tell_watcher("session " + lease->owner().session);
    // A stop marker is removed only by a session sure to be alone: one that finds it waits
    // (a lease at most) to tell the heartbeats of live sessions from those left behind.
    if (lease->start_up(stop_marker_stands(inbox / detail::STOP_MARKER).value_or(true))) {
        _safe_unlink(inbox / detail::STOP_MARKER);
    } else {
        logger().warning("another job server serves %s: its claimed requests and the stop marker are left alone",
                         inbox.string());
    }

    const int n = options.gpus > 0 ? options.gpus : _detect_gpu_count();
    // A worker that finds the shared listing used up within a poll of its making waits
    // for the next poll: another worker has just passed over what it holds.
    lease->listing().rest_when_used_up(options.poll);
    logger().info("farm_server up, watching %s - %d GPU worker(s)", inbox.string(), n);

    std::vector<std::shared_ptr<ServiceCache>> caches;
    if (n <= 1) {
        caches.push_back(std::make_shared<ServiceCache>());
    } else {
        for (int i = 0; i < n; ++i) caches.push_back(std::make_shared<ServiceCache>(i));
    }

    std::shared_ptr<SessionState> state = options.state;
    if (!state && options.idle_timeout > 0) state = std::make_shared<SessionState>();

    auto crew = std::make_shared<Crew>();
    auto gate = std::make_shared<StartGate>();
    {
        CurrentRun& run = current_run();
        std::lock_guard<std::mutex> lock(run.mutex);
        run.state = state;
        run.crew = crew;
        run.lease = lease;
        if (state && detail::stop_requested()) state->draining.store(true);
    }

    // Every job it serves writes pictures: the codecs are opened before the first.
    image_codecs::open();
    // Every thread exists before the first one starts its work, so a failure here leaves
    // none of them behind.
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < caches.size(); ++i)
            threads.emplace_back(run_worker, "gpu" + std::to_string(i), inbox, caches[i], options.poll, state,
                                 options.default_config, gate, crew, lease);
    } catch (...) {
        gate->open(false);
        for (auto& t : threads) t.join();
        throw;
    }
    crew->add(static_cast<int>(threads.size()));
    gate->open(true);
    std::thread(keep_lease, lease).detach();

    if (!(options.idle_timeout > 0)) {
        for (auto& t : threads) t.join();
        if (!detail::stop_requested()) logger().error("every GPU worker of %s has died", inbox.string());
        return 0;
    }
    // The workers are daemons: they end with the process, never joined.
    for (auto& t : threads) t.detach();

    const long long timeout_whole = static_cast<long long>(options.idle_timeout);
    _emit_stage("session started (idle timeout " + std::to_string(timeout_whole) + "s, " + std::to_string(n) +
                " gpu worker)");
    const fs::path stop_path = inbox / detail::STOP_MARKER;
    bool stop_requested = false;
    bool inbox_unreachable = false;
    const double pause = options.poll < 1.0 ? options.poll : 1.0;
    for (;;) {
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        if (detail::stop_requested()) continue;  // the stop on the signal ends the process
        if (crew->alive() <= 0) {
            logger().error("every GPU worker has died; nothing serves %s -- ending the session", inbox.string());
            lease->end();
            return 1;
        }
        const auto [running, idle_for] = state->snapshot();
        const std::optional<bool> stop_marker = stop_marker_stands(stop_path);
        if (!stop_marker) {
            if (!inbox_unreachable)
                logger().warning("cannot look for the stop marker %s (the inbox cannot be reached): the session "
                                 "serves on until it can",
                                 stop_path.string());
            inbox_unreachable = true;
            continue;
        }
        if (inbox_unreachable) logger().info("the stop marker %s can be looked for again", stop_path.string());
        inbox_unreachable = false;
        stop_requested = *stop_marker;
        if (running > 0) continue;
        if (_has_pending(inbox)) continue;
        if (!stop_requested && idle_for < options.idle_timeout) continue;
        // No keeping pass gives a claim back between this check and the end.
        std::lock_guard<std::mutex> hold(lease->pass_mutex());
        state->draining.store(true);
        if (_has_pending(inbox) || state->snapshot().first > 0) {
            state->draining.store(false);
            continue;
        }
        lease->stop_keeping();
        break;
    }

    // Another server still on the inbox needs the marker to see the stop as well.
    if (lease->alone()) _safe_unlink(stop_path);
    else if (stop_marker_stands(stop_path).value_or(false))
        logger().warning("another job server still serves %s: the stop marker stays for it", inbox.string());
    lease->end();
    if (stop_requested) _emit_stage("session stop requested - exiting");
    else _emit_stage("session idle " + std::to_string(timeout_whole) + "s - exiting");
    return 0;
}

}  // namespace tsy::renderhost
