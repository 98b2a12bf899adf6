/*
 * Builds, queries and destroys the Hostlink record and supplies small text, time, environment and
 * id helpers. The constructor only derives names, the log path and the stall policy; a child
 * appears later, through _ensure_proc(). The mutex in Shared guards the child pointer and the
 * inbox, and the accessors copy these under it and let go before returning. The destructor marks
 * the link closed, stops the child's process tree, closes the pipes and then reaps.
 */
#include "backend/engine_host/hostlink.h"

#include <pthread.h>

#include <cmath>
#include <random>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/random.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/engine_host/hostlink_internal.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {
namespace detail {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.engine_host.hostlink");
    return logger;
}

std::chrono::milliseconds to_ms(double seconds) {
    // The negated test sends NaN to zero as well as negative values. Rounding up below keeps a
    // short wait from becoming none (0.0004 s gives 1 ms), and the cap keeps even infinity within
    // long long.
    if (!(seconds > 0.0)) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(std::min(seconds, 1e8) * 1000.0)));
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<std::string> getenv_text(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<double> parse_number(const std::string& text) { return values::try_float(Json(text)); }

std::string describe_current_exception() {
    try {
        // Re-raises the exception being handled, so this may only be called inside a catch
        // handler; with none active the bare throw ends the process.
        throw;
    } catch (const Error& e) {
        return e.describe();
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "unknown failure";
    }
}

// Linux takes at most 15 characters here; a longer name is refused and, with the result ignored,
// the thread keeps its old one.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Twelve random hexadecimal digits naming one request. Only the requests of one child
// must be told apart, so the digits come from a generator that the operating system's
// random source seeds once per thread, rather than from four reads of that source (about
// 2.5 us) per request.
std::string new_request_id() {
    thread_local std::mt19937_64 generator = [] {
        std::seed_seq seed{random::os_random_u32(), random::os_random_u32(), random::os_random_u32(),
                           random::os_random_u32()};
        return std::mt19937_64(seed);
    }();
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t bits = generator();
    std::string digits(12, '0');
    // Fills from the right, four bits a digit, so the low 48 bits are used: bits ending in 0x2f
    // give an id ending in "2f".
    for (int k = 11; k >= 0; --k, bits >>= 4) digits[static_cast<std::size_t>(k)] = hex[bits & 0xF];
    return digits;
}

// ---------------------------------------------------------------------------------------
// CPU fields

Json _cpu_fields(const std::string& server) {
    try {
        Json fields = cpu_budget::request_fields(server);
        return fields;
    } catch (const std::exception& e) {
        log().debug("cpu fields unavailable: %s", describe_exception(e));
        return Json::object();
    }
}

std::optional<std::int64_t> _torch_thread_cap() {
    const std::string name = "TESSALY_GEN_TORCH_THREADS";
    double value = 0.0;
    auto raw = getenv_text(name);
    auto parsed = raw ? parse_number(*raw) : std::nullopt;
    // Infinity and NaN stop here and leave the value at 0, which means no cap.
    if (parsed && !std::isfinite(*parsed)) {
        log().warning("Invalid %s=%s; using %.3f", name, values::repr(*raw), 0.0);
    } else {
        value = _env_float(name, 0.0, 0.0);
    }
    // Limited before the cast because converting a double beyond the integer's range is undefined.
    // Fractions are dropped: 4.9 caps at 4, while 0.5 becomes 0 and sets no cap.
    const auto cap = static_cast<std::int64_t>(std::trunc(std::min(value, 9.0e18)));
    if (cap > 0) return cap;
    // The chat helper that plans threads beside a generation server is not part of this
    // build; without it torch keeps its own defaults.
    log().debug("no chat helper in this build; torch keeps its default threads");
    return std::nullopt;
}


}  // namespace detail

// ---------------------------------------------------------------------------------------
// Record

Hostlink::Hostlink(HostlinkOptions options, Tuning tuning)
    : env_(std::move(options.env)),
      python_exe_(std::move(options.python_exe)),
      server_script_(std::move(options.server_script)),
      argv_(std::move(options.argv)),
      repo_root_(std::move(options.repo_root)),
      label_(server_script_.stem().string() + "[" + env_ + "]"),
      display_name_(options.display_name.empty() ? env_ : options.display_name),
      startup_timeout_(options.startup_timeout),
      extra_env_(options.extra_env.value_or(std::map<std::string, std::string>{})),
      poll_interval_sec_(1.0),
      tuning_(std::move(tuning)),
      shared_(std::make_shared<Shared>()) {
    shared_->label = label_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A script ltx_server.py with the tag ltx2env logs to ltx_server_ltx2env_<ms>.log, so later
    // runs get names of their own.
    shared_->log_path = app_paths::logs_dir() / "backend" /
                        (server_script_.stem().string() + "_" + env_ + "_" + std::to_string(ms) + ".log");
    poll_interval_sec_ = detail::_env_float("TESSALY_PROXY_POLL_INTERVAL_SEC", 1.0, 0.05);
    stall_policy_ = tuning_.stall_policy ? *tuning_.stall_policy : stall_policy_for(env_);
}

Hostlink::~Hostlink() {
    shared_->closed = true;
    std::shared_ptr<ChildProc> proc;
    {
        // Held only for the copy, since _terminate_process_tree() takes this lock again through
        // stop_file().
        std::lock_guard lock(shared_->fields);
        proc = proc_;
    }
    if (proc) {
        // Not yet reaped: even a child that has exited may have left helpers in its group.
        const bool unreaped = !proc->handed_off && proc->child.pid() > 0 && !proc->child.returncode();
        // Once a child is reaped its process id may name another process, so only an unreaped one
        // is stopped.
        if (unreaped) {
            // An exception leaving a destructor would end the program; a failed stop is dropped
            // and the clean-up below still runs.
            try {
                _terminate_process_tree(proc);
            } catch (...) {
            }
        }
        proc->close_pipes();
        // After a second the wait passes to a detached thread that co-owns the record, so
        // destruction is not held up by a slow child.
        detail::reap(proc, 1.0);
    }
    shared_->close_stderr_file();
}

fs::path Hostlink::stderr_log_path() const {
    std::lock_guard lock(shared_->log_mutex);
    return shared_->log_path;
}

std::optional<std::string> Hostlink::stop_file() const {
    std::lock_guard lock(shared_->fields);
    return stop_file_;
}

std::optional<pid_t> Hostlink::child_pid() const {
    auto proc = current_proc();
    if (!proc) return std::nullopt;
    return proc->child.pid();
}

double Hostlink::now() const {
    // A substitute clock has to advance, or the start-up wait in _ensure_proc() never reaches its
    // deadline.
    if (tuning_.clock) return tuning_.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The returned pointer co-owns the record, which therefore stays valid even if another thread
// clears proc_ meanwhile.
std::shared_ptr<ChildProc> Hostlink::current_proc() const {
    std::lock_guard lock(shared_->fields);
    return proc_;
}

// Each child start installs a new inbox, so a pointer kept across a restart would miss the new
// child's events.
std::shared_ptr<Inbox> Hostlink::current_inbox() const {
    std::lock_guard lock(shared_->fields);
    return shared_->inbox;
}

bool Hostlink::has_live_child() const {
    std::lock_guard lock(shared_->fields);
    // Judged by the output, not the process: a child that closed its output but still runs counts
    // as gone, and _ensure_proc() then replaces it.
    return proc_ != nullptr && !shared_->stdout_eof;
}

bool Hostlink::_should_use_stall_guard(const std::string& command) const {
    return stall_policy_.enabled && stall_policy_.commands.count(command) > 0;
}

std::optional<std::string> Hostlink::_stall_verdict(const StallInputs& inputs) const {
    return detail::stall_verdict(stall_policy_, inputs);
}


}  // namespace tsy::hostlink
