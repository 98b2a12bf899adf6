#pragma once
// The parent's side of one long-running engine server child.
//
// The child takes one JSON request per line on its standard input and answers with JSON
// events on its standard output; its standard error carries free-form diagnostics. A
// Hostlink starts its child at the first request, keeps it for the requests that follow,
// replaces it when it died, and ends it when a request stalls, runs past its time-out or
// a callback fails. close() ends it gracefully, abort() at once (also while a request
// waits on it).
//
// Threads: a request runs wholly on the caller's thread and holds the request lock from
// the child start to the response; its callbacks run on that thread under the lock. A
// callback that calls request() or close() of the same proxy gets a ServerError instead
// of waiting for itself. abort() and leave_first_request() take no lock; try_unload() and
// request_in_flight() only probe it. Each child has two reader threads of its own (its
// standard output and its standard error), which co-own what they touch and may outlive
// the proxy.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/gpu/card_residency.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/escape.h"

namespace tsy::hostlink {

using ServerError = tsy::ServerError;
using ProgressCallback = std::function<void(std::int64_t current, std::int64_t total, const std::string& message)>;
using StageCallback = std::function<void(const std::string& message)>;
using ArtifactCallback = std::function<void(const Json& data)>;
using ShortageCallback = std::function<void(const card_residency::Finding& finding)>;
// An event of the request's own id whose type the proxy does not read itself
// ("frame_mask" of the segmentation server), as the server wrote it.
using EventCallback = std::function<void(const Json& event)>;

namespace detail {

// The commands whose requests the stall guard watches: every long request, so that a
// child that has stopped answering (frozen, stopped, wedged in a driver) is ended and its
// request fails naming the stall, instead of holding its worker until the time-out.
inline const std::set<std::string> STALL_GUARDED_COMMANDS = {
    "generate",         "batch_explore", "run",        "recover",       "trimap_flow", "trimap_guarded_walks",
    "temporal_smooth",  "memory_preflight", "propagate", "predict",     "predict_pass2", "load_model",
};

struct StallDefaults {
    std::string_view key;
    double silence_sec;
    double gpu_idle_silence_sec;
    double no_heartbeat_sec;
};

// Per engine key, in the order in which the key of an environment tag is sought.
inline constexpr StallDefaults STALL_DEFAULTS[] = {
    {"zimage", 180.0, 60.0, 30.0}, {"flux2", 180.0, 60.0, 30.0}, {"krea2", 300.0, 100.0, 30.0},
    {"ltx", 600.0, 200.0, 30.0},   {"matting", 600.0, 200.0, 30.0}, {"sam3", 600.0, 200.0, 30.0},
    {"void", 600.0, 200.0, 30.0},
};
inline constexpr StallDefaults STALL_FALLBACK = {"", 300.0, 100.0, 30.0};
inline constexpr double STALL_GPU_IDLE_PCT = 5.0;
inline constexpr int STALL_MIN_GPU_SAMPLES = 3;

}  // namespace detail

// The stall guard's thresholds for one proxy, resolved once from its environment tag.
struct StallPolicy {
    bool enabled = true;
    double silence_sec = 300.0;
    double gpu_idle_silence_sec = 100.0;
    double no_heartbeat_sec = 45.0;
    double gpu_idle_pct = detail::STALL_GPU_IDLE_PCT;
    std::int64_t min_gpu_samples = detail::STALL_MIN_GPU_SAMPLES;
    std::set<std::string> commands = detail::STALL_GUARDED_COMMANDS;

    bool operator==(const StallPolicy&) const = default;
};

// The policy of an environment tag ("ltx2env" -> the ltx row), with the overrides of the
// TESSALY_GEN_STALL_* and TESSALY_<KEY>_STALL_* settings and the floors: silence at
// least 15 s, GPU-idle silence at least 15 s and at most the silence, no-heartbeat at
// least 10 s, GPU idle percentage at least 0, GPU samples at least 1.
StallPolicy stall_policy_for(std::string_view env);

// (time, utilisation in percent) of one GPU sample.
using GpuSample = std::pair<double, double>;
using GpuSamples = std::deque<GpuSample>;

// What the stall guard judges a request by; all times in seconds of the monotonic clock.
struct StallInputs {
    double now = 0.0;
    double quiet_for = 0.0;       // since the last progress, stage or artifact (or the send)
    double heartbeat_age = 0.0;   // since the last heartbeat (or the send)
    double heartbeat_idle = 0.0;  // idle seconds the last heartbeat reported
    GpuSamples gpu_samples{};
    bool heartbeat_seen = false;  // the server is known to send heartbeats
};

struct HostlinkOptions {
    std::string env;                          // engine-environment tag, e.g. "ltx2env"
    std::filesystem::path python_exe;         // interpreter, or the native server program
    std::filesystem::path server_script;      // server script, or the entry file naming the server
    std::filesystem::path repo_root;          // working folder of every child
    double startup_timeout = 60.0;            // seconds to wait for "server_ready"
    std::optional<std::map<std::string, std::string>> extra_env{};  // laid over every child's environment
    std::string display_name{};               // name in cancellation texts; empty: env
    // A server with a command line of its own is started with exactly this argument
    // vector (the program first) instead of "<python_exe> <server_script> --env <env>";
    // server_script still names it in labels, logs and its stop file.
    std::optional<std::vector<std::string>> argv{};
};

// Shorter waits and substitutes for tests.
struct Tuning {
    std::optional<StallPolicy> stall_policy{};  // taken as it is, without floors
    std::function<double()> clock{};            // monotonic seconds; default steady_clock
    double stop_grace_sec = -1.0;               // below 0: the process-tree stop's own default
    // After SIGTERM; below 0: the lesser of stop_grace_sec and the process-tree stop's own.
    double term_grace_sec = -1.0;
    // Replaces the process-tree stop (child, its stop file).
    std::function<void(const subprocess::Child&, const std::optional<std::string>&)> stop_tree{};
};

struct RequestOptions {
    ProgressCallback on_progress{};
    StageCallback on_stage{};
    ArtifactCallback on_artifact{};
    std::optional<double> timeout{};  // seconds without progress; none: DEFAULT_TIMEOUT
    ShortageCallback on_shortage{};   // only for the commands the stall policy names
    // Events of other types that carry the request's id; each renews the time-out.
    EventCallback on_event{};
};

struct TryUnloadOptions {
    double lock_timeout = 0.25;
    double request_timeout = 60.0;
};

namespace detail {
struct Shared;
struct ChildProc;
struct ThreadDone;
struct Inbox;
}  // namespace detail

class Hostlink {
public:
    static constexpr double DEFAULT_TIMEOUT = 600.0;
    // How long the "cpu" object of one request line serves the requests after it.
    static constexpr double CPU_FIELDS_FRESH_SEC = 1.0;

    explicit Hostlink(HostlinkOptions options, Tuning tuning = {});
    // Ends a child that is still there (through its stop file, then its process group)
    // and reaps it. Owners should close() first; no request may be running.
    ~Hostlink();
    Hostlink(const Hostlink&) = delete;
    Hostlink& operator=(const Hostlink&) = delete;

    // Has the server do one thing and returns the response's data (without the
    // fallbacks member). Starts a child when there is none. Fails with ServerError when
    // the server answers with failure, the child cannot start or dies, the request is
    // aborted, stalls or times out; with the callback's own failure when a callback
    // fails (the child is ended then); with the conversion failure when an event of the
    // request cannot be read (the child is ended then too).
    Json request(const std::string& command, const std::optional<Json>& params = std::nullopt,
                 const RequestOptions& options = {});

    // Asks the child to shut down, waits up to `timeout` seconds for a request in flight
    // (then aborts it) and as long again for the child to end, then stops its process
    // tree and reaps it. A second close does nothing. From then on every request fails.
    void close(double timeout = 5.0);

    // Ends the child at once, also while a request waits on it: that request fails with
    // ServerError whose text is `reason` ("cancelled" when empty). The proxy is closed
    // from then on.
    void abort(const std::optional<std::string>& reason = std::nullopt);

    // Asks an idle, live child to drop its model weights. False, with nothing sent, when
    // the proxy is busy, closed, or has no live child; never starts a child.
    bool try_unload(const TryUnloadOptions& options = {});

    // Whether a request (or a close) holds the proxy right now.
    bool request_in_flight(double lock_timeout = 0.25);

    // Leaves the request that will follow a load in a note for the current child; the
    // note's path, or none when no note can be left.
    std::optional<std::filesystem::path> leave_first_request(const Json& payload);

    // A child is recorded and its standard output has not ended.
    bool has_live_child() const;

    const std::string& env() const { return env_; }
    const std::string& label() const { return label_; }
    const std::string& display_name() const { return display_name_; }
    const StallPolicy& stall_policy() const { return stall_policy_; }
    double poll_interval_sec() const { return poll_interval_sec_; }
    std::filesystem::path stderr_log_path() const;
    std::optional<std::string> stop_file() const;
    // Process id of the current child, none without one.
    std::optional<pid_t> child_pid() const;

    // True when the policy is on and watches `command`.
    bool _should_use_stall_guard(const std::string& command) const;
    // The reason to recycle the child, or none when the request may go on.
    std::optional<std::string> _stall_verdict(const StallInputs& inputs) const;

private:
    class Hold;

    void _ensure_proc();
    void _kill_and_reset();
    void _drain_inbox();
    void _terminate_process_tree(const std::shared_ptr<detail::ChildProc>& proc);
    // The child's exit code (minus the signal that ended it), waiting a moment for it;
    // none while it still runs.
    std::optional<int> _exit_code(const std::shared_ptr<detail::ChildProc>& proc);
    // The one text of a child's death ("<label> died <when> (exit=N)" and its last
    // stderr lines), after its stderr has been read to the end.
    std::string _death_message(const std::string& when, const std::shared_ptr<detail::ChildProc>& proc);
    void _end_dead_child();
    void _cleanup_dead_child();
    std::map<std::string, std::string> _child_environment();

    Json _request(const std::string& command, const std::optional<Json>& params, const RequestOptions& options,
                  card_residency::ShortageGuard* shortage);
    Json _round_trip(const std::string& command, const std::optional<Json>& params, const RequestOptions& options,
                     card_residency::ShortageGuard* shortage);
    void _send_raw(const Json& payload);
    // The request line's "cpu" object, read again once it is CPU_FIELDS_FRESH_SEC old.
    const Json& _request_cpu_fields();
    template <class F>
    void _call_back(F&& callback);

    void _settle_stderr(std::optional<double> timeout = std::nullopt);
    std::string _stderr_hint();
    void _close_stderr_file();
    void _abort_now(const std::string& message);
    void _reap_if_idle();

    double now() const;
    std::shared_ptr<detail::ChildProc> current_proc() const;
    std::shared_ptr<detail::Inbox> current_inbox() const;

    std::string env_;
    std::filesystem::path python_exe_;
    std::filesystem::path server_script_;
    std::optional<std::vector<std::string>> argv_;
    std::filesystem::path repo_root_;
    std::string label_;
    std::string display_name_;
    double startup_timeout_;
    // The last start that ended without "server_ready": when, and its failure. A start
    // asked for within one start-up bound of it fails at once with the same failure, so
    // that a server that cannot start costs a job one bound, not one per request.
    std::optional<std::pair<double, std::string>> failed_start_;
    std::map<std::string, std::string> extra_env_;
    double poll_interval_sec_;
    StallPolicy stall_policy_;
    bool heartbeat_supported_ = false;
    Tuning tuning_;
    // The last "cpu" object of a request line and when it was read (steady clock). Reading
    // it walks the control groups' files (about 100 us, several times a ping's round
    // trip), so requests in quick succession share one reading; the room a pids limit
    // leaves is still followed within CPU_FIELDS_FRESH_SEC.
    std::optional<Json> cpu_fields_;
    std::chrono::steady_clock::time_point cpu_fields_at_{};

    // The request lock and its owner, so that a callback's call back into the proxy is
    // refused instead of waiting for itself.
    std::timed_mutex lock_;
    std::atomic<std::thread::id> lock_owner_{};

    // Fields read by other threads (abort, has_live_child, leave_first_request) are
    // guarded by the shared state's field mutex.
    std::shared_ptr<detail::Shared> shared_;
    std::shared_ptr<detail::ChildProc> proc_;
    std::shared_ptr<detail::ThreadDone> reader_thread_;
    std::optional<std::string> stop_file_;
};

namespace detail {

// Settings readers: every setting of the module goes through these two.
bool _env_bool(const std::string& name, bool default_value);
double _env_float(const std::string& name, double default_value, double min_value = 0.0);
// The engine key of an environment tag, empty when it has none.
std::string _stall_env_key(std::string_view env);
// One stall setting of an engine: the per-engine variable when it is set, else the shared one.
double _stall_setting(const std::string& key, const std::string& suffix, double default_value);
// The same for a setting that must be a whole number: a value that is no finite number
// (inf, nan) counts as invalid and gives the default.
std::int64_t _stall_setting_whole(const std::string& key, const std::string& suffix, std::int64_t default_value);

std::optional<std::string> stall_verdict(const StallPolicy& policy, const StallInputs& inputs);

// The request line's "cpu" object; empty when the budget cannot give one.
Json _cpu_fields(const std::string& server);
// Ceiling on the tensor library's threads in a child, none for no ceiling.
std::optional<std::int64_t> _torch_thread_cap();

// Wire form of one line to a child: JSON without indentation, ", " and ": " separators,
// non-ASCII as UTF-8, NaN/Infinity tokens, then a line feed.
std::string encode_line(const Json& payload);
// Bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);
// What a child says, escaped as every text from outside is before a line shows it.
using values::escape_controls;
// White space (Unicode white space included) removed at both ends.
std::string strip_text(std::string_view text);
// Every trailing CR and LF removed.
std::string strip_line_end(std::string_view text);
// One output line of a child as an event: none for a blank line; throws
// json::DecodeError for a line that is no JSON object.
std::optional<Json> parse_event_line(std::string_view bytes);

// Event members with their defaults and conversions. Conversion failures throw
// tsy::ValueError or tsy::TypeError.
struct ProgressFields {
    std::int64_t current = 0;
    std::int64_t total = 1;
    std::string message{};
};
std::int64_t progress_current(const Json& event);
ProgressFields progress_fields(const Json& event);
std::string message_text(const Json& event);
// A missing, null, false or empty value gives an empty object; an object is copied; a
// list of [key, value] pairs becomes an object; anything else fails.
Json as_dict(const Json* value);
double heartbeat_idle(const Json& event);
std::optional<double> heartbeat_gpu(const Json& event);
// The event's "type" when it is a text, else empty.
std::string event_type(const Json& event);
// The event's "id" as text; none when it has none.
std::optional<std::string> event_id(const Json& event);

std::string stall_message(const std::string& env, const std::string& reason, double quiet_for);
std::string timeout_message(const std::string& label, const std::string& command, double timeout);
std::string exit_suffix_text(std::optional<int> code);
// What follows the exit of a server the kernel ended for memory: killed outright (exit -9)
// while the out-of-memory kills of this process's control groups rose from `kills_before`
// to `kills_now`. Names the server, the group's limit and what to do; empty for any other
// death.
std::string out_of_memory_text(const std::string& label, std::optional<int> code,
                               std::optional<std::int64_t> kills_before, std::optional<std::int64_t> kills_now,
                               const std::optional<memory_budget::GroupLimit>& group);
// How the death of an engine child reads: its label, what the proxy was doing ("mid-request",
// "during startup"), its exit code (minus the signal that ended it; none while it still
// runs), its last stderr lines and their hint text.
std::string death_message(const std::string& label, const std::string& when, std::optional<int> code,
                          const std::vector<std::string>& stderr_lines, const std::string& hint);
std::string startup_timeout_message(const std::string& label, double startup_timeout, const std::string& hint);

}  // namespace detail
}  // namespace tsy::hostlink
