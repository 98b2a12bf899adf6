#include "cli/renderhost/renderhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/process_owner.h"
#include "cli/farm_task/task_schema.h"

namespace tsy::renderhost {

namespace fs = std::filesystem;

const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger("cli._renderhost");
    return log;
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// What an error-level line carries after its message: the failure being handled.
std::string trace(const std::exception& e) { return "\n" + detail::type_name(e) + ": " + e.what(); }

// The listing failures that mean "this inbox holds nothing": it is missing, is no folder,
// or may not be read.
bool means_nothing_listed(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool request_name(const std::string& name) { return name.ends_with(".json") && !name.starts_with("."); }

// The modification time in seconds, links followed; none when it cannot be read.
std::optional<double> mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Requests passed over because their claimed name is still taken. Idle workers look
// again at every poll while the earlier claim runs, so each is warned about once.
class PassedOver {
public:
    // Whether `request` was warned about already.
    bool warned(const fs::path& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.count(request.string()) > 0;
    }
    // True the first time `request` is passed over.
    bool first_time(const fs::path& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.insert(request.string()).second;
    }
    void claimed(const fs::path& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.erase(request.string());
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

PassedOver& passed_over() {
    static PassedOver set;
    return set;
}

// Whether a name stands, as the file server has it now: opening it revalidates what a
// network file system's client caches of the folder.
bool stands(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || errno != ENOENT;
}

// Whether a request that met its claimed name taken still meets it a moment later: a
// listing older than the claim of the request, or a claim on its way back under the
// request's name (a link, then the removal of the claimed name), passes in that moment
// and is no request waiting for an earlier claim.
bool still_claimed(const fs::path& request, const fs::path& claimed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return stands(request) && stands(claimed);
}

using detail::Candidate;

// The pending requests of the inbox, oldest first (equal times in listing order); empty
// when it cannot be listed.
std::vector<Candidate> list_candidates(const fs::path& inbox) {
    std::vector<Candidate> out;
    // Listed and measured through the folder held open: an idle session lists an inbox of
    // thousands at every poll, and a lookup of each whole path would cost it most of that.
    DIR* dir = ::opendir(inbox.c_str());
    if (!dir) {
        const std::error_code ec(errno, std::generic_category());
        if (means_nothing_listed(ec)) return out;
        throw fs::filesystem_error("cannot list the inbox", inbox, ec);
    }
    const int fd = ::dirfd(dir);
    std::error_code ec;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ec.assign(errno, std::generic_category());
            break;
        }
        const std::string_view name(entry->d_name);
        if (!request_name(std::string(name))) continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;
        out.push_back(detail::candidate_from(inbox / name, st));
    }
    ::closedir(dir);
    if (ec && !means_nothing_listed(ec)) throw fs::filesystem_error("cannot list the inbox", inbox, ec);
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
    return out;
}

// Requests this session may not claim: their owner is another user and the inbox's
// sticky bit lets only that user (or the inbox's) move them. Each is logged once, and
// none keeps an idle session from ending.
class Unclaimable {
public:
    bool first_time(const fs::path& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (names_.size() >= 4096) names_.clear();
        return names_.insert(request.string()).second;
    }
    bool holds(const fs::path& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.count(request.string()) > 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

Unclaimable& unclaimable() {
    static Unclaimable* set = new Unclaimable();  // never destroyed: workers outlive exit
    return *set;
}

// Whether the open file `fd` reached the disk; errno says why not.
bool flushed(int fd, const fs::path& shown) {
    try {
        durable::flush_file(fd, shown);
        return true;
    } catch (const fs::filesystem_error& e) {
        errno = e.code().value();
        return false;
    }
}

// What a check before an answer's rename throws when the job is no longer this session's.
struct NotOurs {};

// Puts `text` under `name` in the job folder the session holds: written under a hidden
// temporary name there and renamed over the name, so that a link planted at the name is
// replaced, never followed, and a reader never meets half a file. Through the held
// folder, a job folder moved aside and its name linked elsewhere since the job began
// sends nothing elsewhere. With `still_ours`, the job's hold is checked once the file is
// written and flushed, right before the rename (a freeze during a slow flush is noticed):
// false, and nothing put in place, when the job is no longer this session's.
bool write_answer(const held_folder::HeldFolder& folder, std::string_view name, const std::string& text,
                  const std::function<bool()>& still_ours = {}) {
    try {
        folder.write_bytes(name, text, true, [&] {
            if (still_ours && !still_ours()) throw NotOurs{};
        });
    } catch (const NotOurs&) {
        return false;
    }
    return true;
}

// The job folder at `job_dir` held from now on for the job's answers; filesystem_error
// naming it when it cannot be opened (missing, no folder).
held_folder::HeldFolder hold_job_folder(const fs::path& job_dir) {
    return held_folder::HeldFolder::open(job_dir);
}

// The folder of the task file, held for its progress file and its cancel file: the job
// folder already held when the task file stands in it (the usual request), so that a
// swap between two opens cannot part them; else opened now. Not open when that fails
// (the progress then goes by path, and the run fails on the task file on its own).
held_folder::HeldFolder hold_task_folder(const fs::path& task_path, const fs::path& job_dir,
                                         const std::optional<held_folder::HeldFolder>& job_folder) {
    const auto bare = [](fs::path p) {
        p = p.lexically_normal();
        return p.has_filename() ? p : p.parent_path();
    };
    const fs::path folder = bare(task_path.parent_path().empty() ? fs::path(".") : task_path.parent_path());
    if (job_folder && folder == bare(job_dir)) {
        const int fd = ::fcntl(job_folder->fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) return held_folder::HeldFolder(fd, job_folder->path());
    }
    try {
        return held_folder::HeldFolder::open(folder);
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

// Whether a write failed for a right that is missing (a folder it may not write, a
// read-only file system), not for a passing cause.
bool refused_write(const std::exception& e) {
    auto* failure = dynamic_cast<const std::system_error*>(&e);
    if (!failure) return false;
    const std::error_code ec = failure->code();
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

// The request's job id as log lines and crash results show it: empty unless it counts as
// present.
std::string settle_job_id(const Json& req) {
    auto it = req.find("job_id");
    if (it == req.end() || !values::truthy(*it)) return "";
    return values::str(*it);
}

// A value given as a path: only a JSON text can be one.
fs::path as_path(const Json& value, const std::string& key) {
    if (!value.is_string())
        throw TypeError("the request's " + key + " must be a path text, not " + std::string(value.type_name()));
    return fs::path(value.get<std::string>());
}

int exit_code_of(const farm_task::TaskResult& result) {
    if (result.success) return 0;
    return result.cancelled ? 2 : 1;
}

// Lines split at "\n", "\r" and "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view strip(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    const std::size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// Rewrites the claimed file with its owner recorded, keeping the request's time so that a
// request given back keeps its place. When that cannot be done the claim is given back:
// a claim without an owner would pass for an orphan once it is old.
bool record_owner(const fs::path& claimed, const Json& request, const detail::ClaimOwner& owner,
                  const fs::path& request_path) {
    Json stored = request;
    // A nonce of this claim's own: a later claim of the same request by the same session
    // never passes for this one.
    detail::ClaimOwner claimant = owner;
    claimant.nonce = process_owner::random_hex();
    stored[std::string(detail::CLAIMED_BY)] = claimant.to_json();
    const fs::path tmp = claimed.parent_path() / ("." + claimed.filename().string() + "." + owner.session + ".tmp");
    const std::string text = json::dumps(stored);
    struct stat before {};
    const bool have_time = ::stat(claimed.c_str(), &before) == 0;
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (ok && have_time) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            (void)::futimens(fd, times);
        }
        // The new claim replaces the request's only copy: it is on disk before its rename.
        ok = ok && flushed(fd, tmp);
        ok = (::close(fd) == 0) && ok;
    }
    // The rename itself reaches the disk with the claim's, before the job starts. The
    // record is put in place only while the claim still stands: a request given back still
    // naming an earlier owner that is gone looks, until it is rewritten here, like that
    // owner's stale claim, and a session settling it may have taken it out of the way
    // meanwhile to give it back. A rename would then stand it up a second time beside the
    // copy given back, and the request would run twice. An exchange fails instead where
    // nothing stands; a file system without one renames.
    bool taken = false;
    if (ok) {
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, claimed.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlink(tmp.c_str());  // the record as it was claimed
        } else if (errno == ENOENT) {
            taken = true;
            ok = false;
        } else {
            ok = (errno == EINVAL || errno == ENOSYS) && ::rename(tmp.c_str(), claimed.c_str()) == 0;
        }
    }
    if (taken) {
        ::unlink(tmp.c_str());
        logger().warning("claim %s was taken over by a session settling it before this one had recorded itself "
                         "as its owner -- left to that session",
                         claimed.string());
        return false;
    }
    detail::RepeatedFailures& failures = detail::repeated_failures();
    const std::string key = "owner " + request_path.string();
    if (ok) {
        if (const int before = failures.cleared(key))
            logger().info("claim %s: its owner is recorded again after %d failed attempt(s) -- the failure has cleared",
                          claimed.string(), before);
        return true;
    }
    const std::error_code ec = last_error();
    ::unlink(tmp.c_str());
    // A full inbox file system fails this for every pending request at every poll.
    const int n = failures.failed(key);
    if (n <= detail::LOGGED_REPEATS)
        logger().error("could not record the owner of claim %s (%s) -- giving it back%s", claimed.string(),
                       ec.message(),
                       n == detail::LOGGED_REPEATS ? " (its further failures are not logged until the failure clears)"
                                                   : "");
    try {
        safe_rename::rename_no_replace(claimed, request_path);
    } catch (const std::exception& e) {
        if (n <= detail::LOGGED_REPEATS) logger().error("could not give claim %s back: %s", claimed.string(), e.what());
    }
    return false;
}

}  // namespace

namespace detail {

int RepeatedFailures::failed(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Keys of requests that went elsewhere meanwhile are never cleared: the book is kept small.
    if (counts_.size() >= 4096 && !counts_.count(key)) counts_.clear();
    return ++counts_[key];
}

int RepeatedFailures::cleared(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return 0;
    const int n = it->second;
    counts_.erase(it);
    return n;
}

RepeatedFailures& repeated_failures() {
    static RepeatedFailures* book = new RepeatedFailures();  // never destroyed: workers outlive exit
    return *book;
}

int stopped_by(const std::exception_ptr& failure) {
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const ServerStopped& stop) {
        return stop.signal;
    } catch (...) {
        return 0;
    }
}

std::string type_name(const std::exception& failure) {
    if (auto* ours = dynamic_cast<const Error*>(&failure)) return ours->type_name();
    if (dynamic_cast<const std::system_error*>(&failure)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return "MemoryError";
    return "Exception";
}

std::string crash_result(const std::string& job_id, const std::exception& failure) {
    Json doc = Json::object();
    doc["task_id"] = job_id;
    doc["success"] = false;
    doc["error"] = type_name(failure) + ": " + failure.what();
    return json::dumps(doc);
}

int detect_gpu_count(std::chrono::milliseconds limit) {
    try {
        const subprocess::RunResult run = subprocess::run({.argv = {"nvidia-smi", "-L"},
                                                           .stdin_mode = subprocess::Stdio::inherit,
                                                           .stdout_mode = subprocess::Stdio::pipe,
                                                           .stderr_mode = subprocess::Stdio::pipe,
                                                           .search_path = true},
                                                          limit);
        // The exit status and standard error say nothing: the listed lines alone count.
        if (run.timed_out || !json::is_valid_utf8(run.out)) return 1;
        const std::vector<std::string_view> lines = split_lines(run.out);
        const auto count = std::count_if(lines.begin(), lines.end(),
                                         [](std::string_view line) { return strip(line).starts_with("GPU "); });
        return count > 1 ? static_cast<int>(count) : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace detail

void _emit_stage(const std::string& msg) {
    const std::string line = "STAGE: " + msg + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        throw std::system_error(last_error(), "cannot write a stage line");
}

std::optional<Json> _claim_next(const fs::path& inbox) { return detail::claim_next(inbox, nullptr); }

std::optional<Json> detail::claim_next(const fs::path& inbox, const ClaimOwner* owner,
                                       const std::set<std::string>* skip) {
    Listing listing;
    const PassOver pass_over = [skip](const Candidate& c) {
        return skip && skip->count(c.path.filename().string()) > 0;
    };
    return claim_next_from(inbox, owner, listing, skip ? pass_over : PassOver());
}

detail::Candidate detail::candidate_from(const fs::path& request, const struct stat& st) {
    return Candidate{.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9,
                     .path = request,
                     .owner_uid = st.st_uid,
                     .inode = st.st_ino,
                     .size = static_cast<unsigned long long>(st.st_size)};
}

std::optional<detail::Candidate> detail::candidate_of(const fs::path& request) {
    struct stat st {};
    if (::stat(request.c_str(), &st) != 0) return std::nullopt;
    return candidate_from(request, st);
}

void detail::Listing::take_back(const Candidate& c) {
    if (used_up_) return;
    candidates_.insert(candidates_.begin() + static_cast<std::ptrdiff_t>(next_), c);
}

std::optional<detail::Candidate> detail::Listing::next(const fs::path& inbox) {
    listed_now_ = false;
    if (renew_asked_.exchange(false)) used_up_ = true;
    // Used up so lately, it would be made again only to be passed over again.
    if (used_up_ && clock_() - listed_at_ < rest_) return std::nullopt;
    if (used_up_ || clock_() - listed_at_ > LISTING_LIFE) {
        candidates_ = list_candidates(inbox);
        next_ = 0;
        listed_at_ = clock_();
        used_up_ = false;
        listed_now_ = true;
    }
    if (next_ >= candidates_.size()) {
        used_up_ = true;
        return std::nullopt;
    }
    return candidates_[next_++];
}

std::optional<Json> detail::claim_next_from(const fs::path& inbox, const ClaimOwner* owner, Listing& listing,
                                            const PassOver& pass_over) {
    // A listing in hand that is used up without a claim is made again once: a request
    // dropped since it was made is served now, not a poll later.
    bool relisted = false;
    for (;;) {
        std::optional<Candidate> next = listing.next(inbox);
        if (listing.listed_now()) relisted = true;
        if (!next) {
            if (relisted) return std::nullopt;
            relisted = true;
            continue;
        }
        const Candidate& candidate = *next;
        if (pass_over && pass_over(candidate)) continue;
        const fs::path claimed = inbox / (candidate.path.filename().string() + std::string(detail::CLAIM_SUFFIX));
        try {
            // Never onto an existing claimed file: a request dropped under the name of one
            // still claimed would replace it under its claimer's feet.
            safe_rename::rename_no_replace(candidate.path, claimed);
        } catch (const fs::filesystem_error& e) {
            if (e.code() == std::errc::file_exists && !passed_over().warned(candidate.path) &&
                still_claimed(candidate.path, claimed) && passed_over().first_time(candidate.path))
                logger().warning("request %s not claimed: %s is still claimed -- leaving it pending",
                                 candidate.path.string(), claimed.string());
            if ((e.code() == std::errc::operation_not_permitted || e.code() == std::errc::permission_denied) &&
                unclaimable().first_time(candidate.path))
                logger().warning("request %s not claimed: it belongs to %s, and this session serves only the "
                                 "requests of %s, its own user (%s) -- leaving it pending",
                                 candidate.path.string(), user_text(candidate.owner_uid), user_text(::geteuid()),
                                 e.code().message());
            continue;  // another worker won it, or it is gone
        }
        passed_over().claimed(candidate.path);

        // Who dropped it: the claim's rename keeps the file's owner.
        struct stat claimed_st {};
        const unsigned request_uid =
            ::lstat(claimed.c_str(), &claimed_st) == 0 ? claimed_st.st_uid : candidate.owner_uid;
        std::optional<Json> value;
        bool unreadable = false;
        std::error_code read_error;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string bytes;
            try {
                // A request is a small regular file: a FIFO, a device or a link planted under
                // its name must neither block the worker nor fill its memory.
                bytes = task_schema::read_small_file(claimed, detail::MAX_REQUEST_BYTES, false, "request");
            } catch (const std::system_error& e) {
                read_error = e.code();
                // A right that is missing stays missing: no use asking again.
                if (read_error == std::errc::permission_denied || read_error == std::errc::operation_not_permitted)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            } catch (const std::exception& e) {
                logger().error("discarding unreadable request %s%s", claimed.string(), trace(e));
                _safe_unlink(claimed);
                unreadable = true;
                break;
            }
            try {
                value = task_schema::parse_utf8_json(bytes);
            } catch (const std::exception& e) {
                logger().error("discarding unreadable request %s%s", claimed.string(), trace(e));
                _safe_unlink(claimed);
                unreadable = true;
            }
            break;
        }
        if (unreadable) continue;
        if (!value && (read_error == std::errc::permission_denied || read_error == std::errc::operation_not_permitted)) {
            // It can never be read by this session: left claimed it would block its name for good.
            logger().error("discarding unreadable request %s (it belongs to %s): %s", claimed.string(),
                           user_text(request_uid), read_error.message());
            _safe_unlink(claimed);
            continue;
        }
        if (!value) {
            logger().warning("could not read claimed request %s -- skipping", claimed.string());
            continue;
        }
        // A request that is no object can never run: left claimed, it would fail again in
        // every session that reclaims it.
        if (!value->is_object()) {
            logger().warning("discarding request %s: it holds a JSON %s, not an object", claimed.string(),
                             std::string(value->type_name()));
            _safe_unlink(claimed);
            continue;
        }
        value->erase(std::string(detail::CLAIMED_BY));
        // A stop's mark belongs to the run it ended, never to this one (a give-back that
        // could not rewrite the claim carries it).
        value->erase(std::string(detail::STOPPED_RUN));
        // Served with this session's rights only when all it names is this session user's.
        if (const std::string why = refusal_of(*value, request_uid); !why.empty()) {
            Json refused = *value;
            refused["_claimed_path"] = claimed.string();
            refuse_request(refused, why, request_uid);
            continue;
        }
        // The job folder's earlier answers belong to an earlier run of this id: a farm back
        // end waiting for this run must not read them.
        if (auto dir = value->find("job_dir"); dir != value->end() && dir->is_string() && !dir->get<std::string>().empty()) {
            _safe_unlink(fs::path(dir->get<std::string>()) / detail::DONE_NAME);
            _safe_unlink(fs::path(dir->get<std::string>()) / task_schema::RESULT_NAME);
        }
        if (owner && !record_owner(claimed, *value, *owner, candidate.path)) continue;
        (*value)["_claimed_path"] = claimed.string();
        return value;
    }
}

std::string detail::user_text(unsigned uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string detail::foreign_path(const fs::path& path, const std::string& what) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "";
    unsigned owner = st.st_uid;
    struct stat target {};
    if (owner == ::geteuid() && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) == 0) owner = target.st_uid;
    if (owner == ::geteuid()) return "";
    return "its " + what + " " + path.string() + " belongs to " + user_text(owner);
}

std::string detail::refusal_of(const Json& req, unsigned request_uid) {
    if (request_uid != ::geteuid()) return "it belongs to " + user_text(request_uid);
    for (const auto& [key, what] : {std::pair<const char*, const char*>{"job_dir", "job folder"},
                                    {"task_file", "task file"},
                                    {"config_file", "config file"}}) {
        auto it = req.find(key);
        if (it == req.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        if (std::string why = foreign_path(it->get<std::string>(), what); !why.empty()) return why;
    }
    return "";
}

void detail::refuse_request(const Json& req, const std::string& why, unsigned request_uid) {
    const std::string claimed = values::str(req.value("_claimed_path", Json("")));
    const std::string job_id = settle_job_id(req);
    std::string name = fs::path(claimed).filename().string();
    if (name.ends_with(detail::CLAIM_SUFFIX)) name.resize(name.size() - detail::CLAIM_SUFFIX.size());
    const std::string error = "request " + name + " refused: " + why +
                              ", and this session serves only the requests of " + user_text(::geteuid()) +
                              ", its own user";
    logger().warning("job %s: %s -- it is not run", job_id, error);
    // Answered only in a job folder of the request's owner, held open and checked, so that
    // the answer goes where its owner reads it and nowhere the request could point the
    // session's rights at.
    auto dir = req.find("job_dir");
    if (dir != req.end() && dir->is_string() && !dir->get<std::string>().empty()) {
        const fs::path job_dir = dir->get<std::string>();
        const int fd = ::open(job_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const held_folder::HeldFolder folder = fd >= 0 ? held_folder::HeldFolder(fd, job_dir) : held_folder::HeldFolder();
        struct stat st {};
        if (folder.is_open() && ::fstat(folder.fd(), &st) == 0 && st.st_uid == request_uid) {
            Json doc = Json::object();
            doc["task_id"] = job_id;
            doc["success"] = false;
            doc["error"] = "PermissionError: " + error;
            try {
                write_answer(folder, task_schema::RESULT_NAME, json::dumps(doc));
                write_answer(folder, detail::DONE_NAME, "1");
            } catch (const std::exception& e) {
                logger().error("cannot answer the refused request of job folder %s%s", job_dir.string(), trace(e));
            }
        } else {
            logger().warning("job %s: its job folder %s is not its owner's folder: the refusal is not written there",
                             job_id, job_dir.string());
        }
    }
    if (!claimed.empty()) _safe_unlink(claimed);
}

void _process(const Json& req, ServiceCache& cache, const std::optional<std::string>& default_config) {
    (void)detail::process_held(req, cache, default_config, nullptr);
}

bool detail::process_held(const Json& req, ServiceCache& cache, const std::optional<std::string>& default_config,
                          JobHold* hold, bool* unanswered, bool* waits) {
    if (unanswered) *unanswered = false;
    if (waits) *waits = false;
    const std::string job_id = settle_job_id(req);
    std::optional<fs::path> claimed_file;
    if (auto it = req.find("_claimed_path"); it != req.end() && it->is_string() && !it->get<std::string>().empty())
        claimed_file = fs::path(it->get<std::string>());
    // Before each write for the job: whether the job is still this session's. A session
    // that was frozen longer than its lease finds its claim taken over, and then writes
    // nothing more for it: the session that took the claim over answers the request.
    bool told_lost = false;
    const std::function<bool()> still_ours = [&] {
        if (!hold || hold->held(true)) return true;
        if (!told_lost)
            logger().warning("job %s: no longer this session's (%s; another session took it over while this one "
                             "stood still?) -- nothing more is written for it",
                             job_id, hold->why_lost());
        told_lost = true;
        // Its claim may name this session still, when no other took it over meanwhile: given
        // back then, or nobody would ever run it while this session lives.
        if (unanswered && hold->lost_standing_still()) *unanswered = true;
        return false;
    };
    // Before an answer is put in place, and before the claim goes: the claim and the lease
    // read and found this job's. A check that could read neither (a mount cut under the
    // job) leaves the request unanswered, to be given back once the claim can be read.
    const std::function<bool()> sure_ours = [&] {
        if (!hold || hold->held(true, true)) return true;
        if (hold->lost()) return still_ours();
        if (unanswered) *unanswered = true;
        return false;
    };
    const std::function<bool()> checked = hold ? sure_ours : std::function<bool()>();
    // The claim is given up only while it is this session's; a claim found gone or
    // another's has been settled by another session already.
    bool claim_left = false;
    auto give_up_claim = [&] {
        if (!claimed_file) return;
        if (hold && !hold->held(true, true)) {
            // Unreadable now, or lost only to a spell of standing still found after the
            // answer (the claim still read as this session's, and may well be): removed at
            // the next passes while it names this session.
            claim_left = !hold->lost() || hold->lost_standing_still();
            return;
        }
        if (::unlink(claimed_file->c_str()) != 0 && errno != ENOENT) {
            logger().warning("cannot remove the answered claim %s: %s -- trying again at the next polls",
                             claimed_file->string(), last_error().message());
            claim_left = true;
            return;
        }
        // The claim's removal reaches the disk too, or a power cut brings the answered claim
        // back for another session to take for an orphan.
        try {
            durable::flush_folder(claimed_file->parent_path());
        } catch (const fs::filesystem_error& e) {
            logger().warning("cannot flush the inbox %s after removing the answered claim: %s",
                             claimed_file->parent_path().string(), e.code().message());
        }
    };
    // A request that names no job folder can be answered nowhere: it is dropped, so that no
    // session claims it again and fails again.
    auto dir = req.find("job_dir");
    if (dir == req.end() || !dir->is_string() || dir->get<std::string>().empty()) {
        const std::string what = dir == req.end() ? std::string("names no \"job_dir\"")
                                                  : "has a \"job_dir\" that is no path text (" +
                                                        std::string(dir->type_name()) + ")";
        logger().warning("request %s (job %s) %s -- it cannot be answered; its claim is removed",
                         claimed_file ? claimed_file->string() : std::string("(unclaimed)"), job_id, what);
        give_up_claim();
        return claim_left;
    }
    const fs::path job_dir = dir->get<std::string>();
    // A job folder this session may not write can never take the answer: found before the
    // run, so that the job neither runs for nothing nor runs again and again.
    if (::faccessat(AT_FDCWD, job_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        const std::string why = last_error().message();
        logger().error("job %s: its job folder %s cannot take an answer (%s) -- the request is not run; its claim "
                       "is removed",
                       job_id, job_dir.string(), why);
        give_up_claim();
        return claim_left;
    }
    const Json task_file = req.contains("task_file") ? req.at("task_file") : Json(nullptr);
    const fs::path result_path = job_dir / task_schema::RESULT_NAME;
    const fs::path done_path = job_dir / detail::DONE_NAME;
    // The job folder as it stands at the job's start is the one its answers go to: held
    // from here on, a job folder moved aside and its name linked elsewhere while the job
    // runs keeps its answers, and nothing is written through the link. A folder that cannot
    // be opened now is tried again at the answer, which then fails naming it.
    std::optional<held_folder::HeldFolder> job_folder;
    try {
        job_folder.emplace(hold_job_folder(job_dir));
    } catch (const fs::filesystem_error&) {
    }
    const auto answer = [&](std::string_view name, const std::string& text) {
        if (!job_folder) job_folder.emplace(hold_job_folder(job_dir));
        return write_answer(*job_folder, name, text, checked);
    };
    // The claim is on disk before the job starts (its rename out of the request's name, and
    // the owner's record in it): a power cut must not bring the request back to the inbox
    // as new once its job has run. Flushed here rather than at each claim, so that a
    // listing that claims many requests pays for the ones that run.
    if (claimed_file) {
        try {
            durable::flush_folder(claimed_file->parent_path());
        } catch (const fs::filesystem_error& e) {
            logger().error("job %s: its claim %s cannot be flushed to disk (%s) -- the request is not run now",
                           job_id, claimed_file->string(), e.code().message());
            if (unanswered) *unanswered = true;
            return false;
        }
    }
    int code = 1;
    logger().info("job %s: claimed (task_file=%s)", job_id, values::str(task_file));

    std::exception_ptr pending;
    try {
        try {
            if (!req.contains("task_file"))
                throw ValueError("request " + (claimed_file ? claimed_file->string() : job_id) +
                                 " names no \"task_file\"");
            const fs::path task_path = as_path(task_file, "task_file");
            const farm_task::FarmTask task = farm_task::FarmTask::load(task_path);
            std::optional<std::string> config_file = default_config;
            if (auto it = req.find("config_file"); it != req.end() && values::truthy(*it))
                config_file = as_path(*it, "config_file").string();
            const bool config_given = config_file && !config_file->empty();
            logger().info("job %s: task loaded (type=%s id=%s, config=%s)", job_id, task.task_type, task.task_id,
                          config_given ? *config_file : std::string("(none)"));
            const farm_task::WorkerConfig config = farm_task::_load_worker_config(config_file);
            farm_task::FileProgressReporter reporter(task_path, hold_task_folder(task_path, job_dir, job_folder));
            if (hold) reporter.set_hold([hold](bool fresh) { return hold->held(fresh); });
            // The task's every write into the project commits only while the job is this
            // session's: woken from a freeze past the lease, its cancel keeps nothing over
            // what the session that took it over made.
            std::optional<publish_fence::Scope> fence;
            if (const std::optional<fs::path> project = hold ? hold->project() : std::nullopt)
                fence.emplace(*project, [hold, job_id] {
                    if (hold->held(false)) return std::string();
                    return "job " + job_id + " is no longer this session's (" + hold->why_lost() + ")";
                });
            const farm_task::TaskResult result = farm_task::execute_task(task, config, reporter, cache);
            fence.reset();
            logger().info("job %s: execute_task finished (success=%s, elapsed=%.1fs)", job_id,
                          values::bool_str(result.success), result.elapsed_sec);
            // A task that did not finish while the server stops was cut short by the stop,
            // not by its own cancel: the stop decides what the job folder gets.
            if (!result.success && detail::stop_signal() != 0) throw detail::ServerStopped{detail::stop_signal()};
            if (!still_ours()) return false;
            if (result.held_elsewhere && waits) {
                logger().warning("job %s: %s -- its request is given back to wait for that job, keeping its place",
                                 job_id, result.error.value_or(""));
                *waits = true;
                return false;
            }
            try {
                if (!answer(task_schema::RESULT_NAME, result.to_json())) return false;
                logger().info("job %s: result written to %s", job_id, result_path.string());
            } catch (const std::exception& e) {
                logger().error("failed to write result %s%s", result_path.string(), trace(e));
            }
            code = exit_code_of(result);
        } catch (const std::exception& e) {
            logger().error("job %s crashed in server harness%s", job_id, trace(e));
            code = 1;
            // The service may be left in any state by the failure; the next job builds anew.
            cache.teardown();
            if (detail::stop_signal() != 0) throw detail::ServerStopped{detail::stop_signal()};
            if (!still_ours()) return false;
            try {
                if (!answer(task_schema::RESULT_NAME, detail::crash_result(job_id, e))) return false;
            } catch (const std::exception& w) {
                logger().error("failed to write crash result %s%s", result_path.string(), trace(w));
            }
        }
    } catch (...) {
        pending = std::current_exception();
    }

    // Stopped from outside (the farm manager's SIGTERM): nobody cancelled the request, so
    // the job folder gets no answer and the claim stays for the next session to reclaim.
    if (pending && detail::stopped_by(pending) == SIGTERM) {
        logger().warning("job %s: stopped by SIGTERM; its request stays claimed for the next session", job_id);
        // Marked as stopped, so that the session that reclaims it does not count this run
        // as one that ended its session.
        if (claimed_file && hold && hold->held(true) &&
            !detail::rewrite_claim(*claimed_file, hold->session(),
                                   [](Json& record) { record[std::string(detail::STOPPED_RUN)] = true; }))
            logger().warning("cannot mark claim %s as stopped", claimed_file->string());
        std::rethrow_exception(pending);
    }

    // Whatever happened, the done marker goes last, then the claim is given up; nothing of
    // either once the job is another session's.
    if (still_ours()) {
        // A claim counts as answered only once its done marker is on disk: one that could
        // not be written (a mount cut under the job) keeps the claim, to be given back.
        // A job folder that is gone for good can never hold an answer: its claim is given
        // up, as one that names no job folder.
        bool written = false;
        try {
            written = answer(detail::DONE_NAME, std::to_string(code));
            if (written) logger().info("job %s: done marker written (code=%d)", job_id, code);
        } catch (const std::exception& e) {
            // Gone for good: the folder held was removed, or none could ever be held.
            struct stat st {};
            const bool folder_gone = job_folder ? ::fstat(job_folder->fd(), &st) == 0 && st.st_nlink == 0
                                                : ::stat(job_dir.c_str(), &st) != 0 && errno == ENOENT;
            // A right that is missing is no passing failure: run again, it fails again.
            const bool refused = refused_write(e);
            logger().error("failed to write done marker %s%s%s", done_path.string(),
                           folder_gone || refused ? " -- the request is not run again" : " -- the request is given back to run again",
                           trace(e));
            if (folder_gone || refused) give_up_claim();
            else if (unanswered) *unanswered = true;
        }
        if (written) give_up_claim();
    }
    if (pending) std::rethrow_exception(pending);
    return claim_left;
}

bool detail::answer_unrun(const Json& req, const std::string& error) {
    auto dir = req.find("job_dir");
    if (dir == req.end() || !dir->is_string() || dir->get<std::string>().empty()) return false;
    const fs::path job_dir = dir->get<std::string>();
    Json doc = Json::object();
    doc["task_id"] = settle_job_id(req);
    doc["success"] = false;
    doc["error"] = error;
    try {
        const held_folder::HeldFolder folder = hold_job_folder(job_dir);
        write_answer(folder, task_schema::RESULT_NAME, json::dumps(doc));
        write_answer(folder, detail::DONE_NAME, "1");
    } catch (const std::exception& e) {
        logger().error("cannot answer the request of job folder %s%s", job_dir.string(), trace(e));
        return false;
    }
    return true;
}

void _safe_unlink(const fs::path& p) {
    // A file that cannot be removed stays; nobody is told, by design.
    (void)::unlink(p.c_str());
}

int _detect_gpu_count() { return detail::detect_gpu_count(detail::GPU_TOOL_LIMIT); }

bool _has_pending(const fs::path& inbox) {
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path entry = inbox / it->path().filename();
        // An entry whose status cannot be read is never claimed; counting it would keep
        // the session from ever ending for idleness.
        // Nor is another user's request this session may not move.
        if (request_name(entry.filename().string()) && mtime_of(entry) && !unclaimable().holds(entry)) return true;
    }
    return false;
}

}  // namespace tsy::renderhost
