// The proxy's requests and their deadlines: the stall settings and verdict, the request
// lock's users, the round trip of one request with its callbacks, and the first request
// left for the child.
#include "backend/engine_host/hostlink_internal.h"

#include <cmath>

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/values.h"
#include "backend/engine_host/acceleration_off.h"
#include "backend/base/gpu/trt_plans.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {

// ---------------------------------------------------------------------------------------
// Settings and stall policy

namespace detail {

// Only these four words, in any letter case and with blanks around them ignored, turn a switch
// off; other text turns it on. So " OFF " gives false, while "2" or a misspelt "flase" gives true.
bool _env_bool(const std::string& name, bool default_value) {
    auto raw = getenv_text(name);
    if (!raw) return default_value;
    const std::string text = lower_ascii(strip_text(*raw));
    return !(text == "0" || text == "false" || text == "off" || text == "no");
}

// The floor holds for the default as well as for the variable's value. It is written as `v >
// min_value` so that a NaN, which compares false, also ends at the floor: with a floor of 0, both
// "-3" and a NaN give 0.
double _env_float(const std::string& name, double default_value, double min_value) {
    auto floored = [&](double v) { return v > min_value ? v : min_value; };
    auto raw = getenv_text(name);
    if (!raw) return floored(default_value);
    auto parsed = parse_number(*raw);
    if (!parsed) {
        log().warning("Invalid %s=%s; using %.3f", name, values::repr(*raw), default_value);
        return floored(default_value);
    }
    return floored(*parsed);
}

// Maps an engine's environment name to its key in STALL_DEFAULTS: a trailing "env" is cut, then
// the first row whose key begins the remaining text wins. Were one key the beginning of another,
// the longer would have to stand first in the table. An empty result means that the engine has no
// row, and callers then use only the shared variables and the fallback row.
std::string _stall_env_key(std::string_view env) {
    std::string text = lower_ascii(strip_text(env));
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "env") == 0) text.resize(text.size() - 3);
    for (const auto& row : STALL_DEFAULTS)
        if (text.rfind(row.key, 0) == 0) return std::string(row.key);
    return {};
}

namespace {
// The variable that holds one stall setting of an engine.
std::string stall_variable(const std::string& key, const std::string& suffix) {
    // An engine's own variable wins as soon as it is set, whatever its text. For the key "foo" and
    // the suffix "SILENCE_SEC", TESSALY_FOO_STALL_SILENCE_SEC is tried before
    // TESSALY_GEN_STALL_SILENCE_SEC. If the own one cannot be parsed, the reader falls back to the
    // default, not to the shared variable.
    if (!key.empty()) {
        const std::string own = "TESSALY_" + upper_ascii(key) + "_STALL_" + suffix;
        if (std::getenv(own.c_str())) return own;
    }
    return "TESSALY_GEN_STALL_" + suffix;
}
}  // namespace

double _stall_setting(const std::string& key, const std::string& suffix, double default_value) {
    return _env_float(stall_variable(key, suffix), default_value, 0.0);
}

std::int64_t _stall_setting_whole(const std::string& key, const std::string& suffix, std::int64_t default_value) {
    const std::string name = stall_variable(key, suffix);
    if (auto raw = getenv_text(name)) {
        auto parsed = parse_number(*raw);
        // Caught before _env_float sees it: an infinity would come out as 9.0e18 below, and a NaN
        // as the floor of 0, both looking like chosen values.
        if (parsed && !std::isfinite(*parsed)) {
            // No whole number to cut it to: the setting is as unusable as unparsable text.
            log().warning("Invalid %s=%s; using %.3f", name, values::repr(*raw), static_cast<double>(default_value));
            return default_value;
        }
    }
    const double value = _env_float(name, static_cast<double>(default_value), 0.0);
    // The cap lies under the largest 64-bit integer, about 9.22e18, because casting a double
    // beyond that range is undefined. The fraction is dropped, so "2.9" gives 2.
    return static_cast<std::int64_t>(std::trunc(std::min(value, 9.0e18)));
}

}  // namespace detail

// Builds the policy from three layers: the engine's row (or the fallback row), then the
// environment variables, then fixed lower limits that no variable can undercut. stall_verdict
// relies on those limits.
StallPolicy stall_policy_for(std::string_view env) {
    using namespace detail;
    const std::string key = _stall_env_key(env);
    StallDefaults row = STALL_FALLBACK;
    for (const auto& r : STALL_DEFAULTS)
        if (r.key == key) row = r;

    StallPolicy policy;
    policy.enabled = _env_bool("TESSALY_GEN_STALL_GUARD", true);
    if (!key.empty()) {
        const std::string own = "TESSALY_" + upper_ascii(key) + "_STALL_GUARD";
        // The engine's own switch overrules the shared one in both directions: with the shared
        // guard off and the own one set to "1", this engine is still guarded.
        if (std::getenv(own.c_str())) policy.enabled = _env_bool(own, policy.enabled);
    }
    const double silence = _stall_setting(key, "SILENCE_SEC", row.silence_sec);
    // A setting of 5 becomes 15, so a mistyped small value cannot end a child after a brief pause.
    // The comparison is also false for a NaN, which therefore gives 15 too.
    policy.silence_sec = silence > 15.0 ? silence : 15.0;
    const double gpu_idle = _stall_setting(key, "GPU_IDLE_SILENCE_SEC", row.gpu_idle_silence_sec);
    // Never longer than the plain silence limit, since the idle GPU is meant as a reason to give
    // up sooner: a silence limit of 60 with an idle limit of 90 gives 60 for both.
    policy.gpu_idle_silence_sec = std::min(gpu_idle > 15.0 ? gpu_idle : 15.0, policy.silence_sec);
    const double no_hb = _stall_setting(key, "NO_HEARTBEAT_SEC", row.no_heartbeat_sec);
    policy.no_heartbeat_sec = no_hb > 10.0 ? no_hb : 10.0;
    const double pct = _stall_setting(key, "GPU_IDLE_PCT", STALL_GPU_IDLE_PCT);
    // At 0 the idle-GPU rule is in effect off, because a sample of 0 percent already reaches the
    // threshold and counts as busy.
    policy.gpu_idle_pct = pct > 0.0 ? pct : 0.0;
    const std::int64_t samples = _stall_setting_whole(key, "MIN_GPU_SAMPLES", STALL_MIN_GPU_SAMPLES);
    // At least one sample is needed: with none, the verdict's `busiest` would still be minus
    // infinity and would pass for an idle GPU.
    policy.min_gpu_samples = samples > 1 ? samples : 1;
    policy.commands = STALL_GUARDED_COMMANDS;
    return policy;
}

namespace detail {

// Returns the reason for ending the child, or nothing while it may go on. The rules run from lost
// heartbeats through plain silence to the shorter silence with an idle GPU, and the first that
// fits names the reason. It reads no clock and changes nothing; all times come in through `in`.
std::optional<std::string> stall_verdict(const StallPolicy& p, const StallInputs& in) {
    // Applies only where a heartbeat has been seen, since a server that sends none would otherwise
    // look dead. Recent progress also counts as life, so both ages must reach the limit.
    if (in.heartbeat_seen && in.heartbeat_age >= p.no_heartbeat_sec && in.quiet_for >= p.no_heartbeat_sec)
        return std::string("engine stopped responding");
    // Silence alone does not condemn a child whose heartbeat says it is busy. With limits of 120 s
    // for silence and 30 s for heartbeats, a child quiet for 130 s whose heartbeat came 2 s ago
    // and reported 5 s idle goes on; with 125 s idle reported, or no heartbeat for 30 s, it is "no
    // progress".
    const bool pulse_confirms_idle = in.heartbeat_age >= p.no_heartbeat_sec || in.heartbeat_idle >= p.silence_sec;
    if (in.quiet_for >= p.silence_sec && pulse_confirms_idle) return std::string("no progress");
    if (in.quiet_for < p.gpu_idle_silence_sec) return std::nullopt;
    if (in.heartbeat_idle < p.gpu_idle_silence_sec) return std::nullopt;
    // Samples from before the window are left out, so that load from an earlier, busy stretch
    // cannot hide an idle one.
    const double window_start = in.now - p.gpu_idle_silence_sec;
    std::int64_t count = 0;
    double busiest = -INFINITY;
    for (const auto& [ts, pct] : in.gpu_samples) {
        if (ts >= window_start) {
            ++count;
            busiest = std::max(busiest, pct);
        }
    }
    if (count < p.min_gpu_samples) return std::nullopt;
    // One sample at or above the threshold is enough to clear the child: 0, 0 and 40 percent
    // against a threshold of 5 is not idle.
    if (busiest >= p.gpu_idle_pct) return std::nullopt;
    return std::string("no progress, GPU idle");
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Request round trip

template <class F>
void Hostlink::_call_back(F&& callback) {
    // Runs a caller's function in the middle of a request. If it throws, the request is abandoned
    // while the child may still be working on it, so the child is ended before the exception goes
    // on; otherwise its remaining events would run into the next request.
    try {
        callback();
    } catch (...) {
        log().warning("%s: a callback raised during a request; ending the child\n%s", label_,
                      describe_current_exception());
        // Has a try of its own so that a failure here cannot replace the callback's exception: the
        // bare `throw` below still rethrows the callback's.
        try {
            _kill_and_reset();
        } catch (const std::exception& e) {
            // The callback's own failure (a cancellation, say) is what the caller must see.
            log().warning("%s: ending the child failed: %s", label_, describe_exception(e));
        } catch (...) {
        }
        throw;
    }
}

void Hostlink::_send_raw(const Json& payload) {
    auto proc = current_proc();
    if (!proc || proc->child.stdin_fd() < 0)
        throw std::logic_error(label_ + ": a line was to be written without a child to take it");
    const std::string bytes = detail::encode_line(payload);
    const int fd = proc->child.stdin_fd();
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // A write to a pipe may take only part of the line, so the loop goes on from where it stopped:
    // if 4096 of 10000 bytes are taken, 5904 are left. An interrupted write is simply tried again.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept at once, because building the message may change errno.
            const int err = errno;
            try {
                // Thrown and caught on the spot only so that throw_with_nested has a current
                // exception to carry: the caller gets a ServerError with the system error inside
                // it.
                throw std::system_error(err, std::generic_category());
            } catch (...) {
                std::throw_with_nested(ServerError(label_ + " pipe closed during write ([Errno " +
                                                   std::to_string(err) + "] " + std::strerror(err) + ")"));
            }
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The fields are computed anew only when the cached ones have reached CPU_FIELDS_FRESH_SEC,
// measured on the steady clock so that a change of the wall clock does not matter. The reference
// points into the cache, which a later call may overwrite, so a caller that keeps the fields must
// copy them.
const Json& Hostlink::_request_cpu_fields() {
    const auto t = std::chrono::steady_clock::now();
    if (!cpu_fields_ || t - cpu_fields_at_ >= std::chrono::duration<double>(CPU_FIELDS_FRESH_SEC)) {
        cpu_fields_ = detail::_cpu_fields(server_script_.stem().string());
        cpu_fields_at_ = t;
    }
    return *cpu_fields_;
}

Json Hostlink::request(const std::string& command, const std::optional<Json>& params, const RequestOptions& options) {
    std::optional<card_residency::ShortageGuard> guard;
    if (options.on_shortage && stall_policy_.commands.count(command)) {
        // The shortage callback goes through _call_back like the others, so one that throws also
        // ends the child.
        guard.emplace([this]() { return child_pid(); },
                      [this, cb = options.on_shortage](const card_residency::Finding& finding) {
                          _call_back([&] { cb(finding); });
                      });
    }
    Json result;
    try {
        result = _request(command, params, options, guard ? &*guard : nullptr);
    } catch (...) {
        // The guard is ended on both ways out, before the exception or the result reaches the
        // caller.
        if (guard) guard->end();
        throw;
    }
    if (guard) guard->end();
    return result;
}

Json Hostlink::_request(const std::string& command, const std::optional<Json>& params,
                        const RequestOptions& options, card_residency::ShortageGuard* shortage) {
    // Taken before the child is looked for and held to the end of the round trip, so that starting
    // the child and talking to it are one step for other users of the hold.
    Hold hold(*this, "request()");
    _ensure_proc();
    return _round_trip(command, params, options, shortage);
}

// Sends one request line and handles the child's events until its response arrives. The ways out
// are the response's data or an exception; a stall, a timeout, an unreadable event or a throwing
// callback ends the child first. It expects a running child, which _request sees to beforehand.
Json Hostlink::_round_trip(const std::string& command, const std::optional<Json>& params,
                           const RequestOptions& options, card_residency::ShortageGuard* shortage) {
    const double timeout = options.timeout.value_or(DEFAULT_TIMEOUT);
    const std::string req_id = new_request_id();
    Json line = Json::object();
    // Room for the four members at once: a JSON object copies its members as it grows.
    line.get_ref<Json::object_t&>().reserve(4);
    line["id"] = req_id;
    line["command"] = command;
    line["params"] = params && values::truthy(*params) ? *params : Json::object();
    line["cpu"] = _request_cpu_fields();
    auto inbox = current_inbox();
    // The child's events of this request are kept from before the line leaves.
    inbox->expect(req_id);
    // Withdraws the expected id on every way out, exceptions included. It is made before the line
    // is sent, so a failed write is covered too.
    struct Between {
        std::shared_ptr<detail::Inbox> inbox;
        ~Between() { inbox->expect(std::nullopt); }
    } between{inbox};
    _send_raw(line);

    const double sent = now();
    // The timeout limits the time without progress, not the whole request: with a timeout of 300
    // s, progress at 200 s moves the deadline to 500 s. Heartbeats do not move it.
    double deadline = sent + timeout;
    const bool use_stall_guard = _should_use_stall_guard(command);
    // Both ages count from the sending, so a child that never answers is measured as well.
    double last_progress_stage_ts = sent;
    double last_heartbeat_ts = sent;
    double last_heartbeat_idle_sec = 0.0;
    GpuSamples gpu_samples;
    Json response;

    // Reads an own event's members before any callback sees them; an event that cannot
    // be read abandons the request, so the child that still works on it is ended first.
    auto read_event = [&](auto&& read) {
        try {
            return read();
        } catch (const std::exception& e) {
            log().warning("%s: an event of request %s cannot be read (%s); ending the child", label_, req_id,
                          describe_exception(e));
            _kill_and_reset();
            // The conversion's own words name no engine: the failure says whose event it was.
            std::throw_with_nested(ServerError(display_name_ + " sent an event that cannot be read (" + command +
                                               " request): " + e.what()));
        }
    };

    while (true) {
        if (shortage) {
            if (auto starved = shortage->poll())
                log().warning("%s req=%s cmd=%s %s", env_, req_id, command, starved->line());
        }
        const double remaining = deadline - now();
        // The lower bound keeps the loop from spinning as the deadline nears, at the cost of
        // overrunning it slightly: with 0.01 s remaining it still waits 0.05 s.
        const double wait = std::max(0.05, std::min(poll_interval_sec_, remaining));
        // If the proxy has taken a new inbox since the last pass, waiting on the old one would
        // miss what arrives in the new. The id is registered there, and `between` follows so that
        // it is withdrawn from the right inbox.
        if (auto current = current_inbox(); current != inbox) {
            current->expect(req_id);
            inbox = current;
            between.inbox = current;
        }
        if (auto event = inbox->get(wait)) {
            const std::string type = detail::event_type(*event);
            const bool own_kind = type == "progress" || type == "stage" || type == "artifact" ||
                                  type == "heartbeat" || type == "response";
            // These kinds count only with this request's id. A late progress event of an earlier
            // request falls through to the debug line and moves no deadline.
            const bool own = own_kind && detail::event_id(*event) == req_id;
            if (type == "server_ready") {
            } else if (type == "proxy_aborted") {
                const std::string message = detail::message_text(*event);
                throw ServerError(message.empty() ? label_ + " aborted" : message);
            } else if (type == "proxy_eof") {
                // Composed before the dead child is cleared away, while current_proc() can still
                // be asked for it.
                const std::string message = _death_message("mid-request", current_proc());
                _end_dead_child();
                throw EngineDiedError(message);
            } else if (own && type == "response") {
                response = std::move(*event);
                // Leaves before the stall and deadline tests below, so a response received in the
                // last wait counts even if the deadline passed meanwhile.
                break;
            } else if (own && type == "heartbeat") {
                last_heartbeat_ts = now();
                // A member rather than a local: later requests can be judged by missing heartbeats
                // before their own first one arrives.
                heartbeat_supported_ = true;
                last_heartbeat_idle_sec = detail::heartbeat_idle(*event);
                if (auto pct = detail::heartbeat_gpu(*event)) {
                    // Stamped with the time of receipt on the same clock that the verdict's window
                    // uses. The oldest go first beyond 64, so a long request does not pile them
                    // up.
                    gpu_samples.emplace_back(last_heartbeat_ts, *pct);
                    if (gpu_samples.size() > 64) gpu_samples.pop_front();
                }
            } else if (own && type == "progress") {
                // Restarted before the callback runs, so the callback's own time counts: one that
                // takes 20 s leaves 20 s less for the next event.
                deadline = now() + timeout;
                last_progress_stage_ts = now();
                if (shortage) shortage->progress(read_event([&] { return detail::progress_current(*event); }));
                if (options.on_progress) {
                    auto f = read_event([&] { return detail::progress_fields(*event); });
                    _call_back([&] { options.on_progress(f.current, f.total, f.message); });
                }
            } else if (own && type == "stage") {
                deadline = now() + timeout;
                last_progress_stage_ts = now();
                if (options.on_stage) {
                    auto message = read_event([&] { return detail::message_text(*event); });
                    _call_back([&] { options.on_stage(message); });
                }
            } else if (own && type == "artifact") {
                deadline = now() + timeout;
                last_progress_stage_ts = now();
                if (options.on_artifact) {
                    auto data = read_event([&] {
                        auto it = event->find("data");
                        return detail::as_dict(it == event->end() ? nullptr : &*it);
                    });
                    _call_back([&] { options.on_artifact(data); });
                }
            } else if (detail::event_id(*event) == req_id && !type.empty()) {
                // The request's own stream of results (masks of a propagation): work is
                // going on, so the request's time runs afresh.
                deadline = now() + timeout;
                last_progress_stage_ts = now();
                if (options.on_event) _call_back([&] { options.on_event(*event); });
            } else {
                log().debug("%s aux event: %s", label_, values::str(*event));
            }
        }

        // Tested after every pass, not only after empty waits: a steady stream of
        // heartbeats or of other requests' events must not keep a hung request waiting.
        const double t = now();
        // Comes before the deadline test, so when both are due the error names the stall, which
        // says more than a timeout.
        if (use_stall_guard) {
            const double quiet_for = t - last_progress_stage_ts;
            const double hb_age = t - last_heartbeat_ts;
            auto reason = _stall_verdict(StallInputs{
                .now = t,
                .quiet_for = quiet_for,
                .heartbeat_age = hb_age,
                .heartbeat_idle = last_heartbeat_idle_sec,
                .gpu_samples = gpu_samples,
                .heartbeat_seen = heartbeat_supported_,
            });
            if (reason) {
                log().error(
                    "%s stall detected req=%s cmd=%s reason=%s quiet=%.1fs heartbeat_age=%.1fs "
                    "heartbeat_idle=%.1fs; recycling server",
                    env_, req_id, command, *reason, quiet_for, hb_age, last_heartbeat_idle_sec);
                _kill_and_reset();
                throw ServerError(detail::stall_message(env_, *reason, quiet_for));
            }
        }
        if (now() >= deadline) {
            _kill_and_reset();
            throw ServerError(detail::timeout_message(label_, command, timeout));
        }
    }

    auto data_it = response.find("data");
    // The response is not needed afterwards: an object is taken over rather than copied.
    Json data = data_it != response.end() && data_it->is_object() && !data_it->empty()
                    ? std::move(*data_it)
                    : detail::as_dict(data_it == response.end() ? nullptr : &*data_it);
    std::optional<Json> fallbacks;
    // Taken out of the data, so the caller never sees this key. What was found, or nothing, is
    // passed on for every response, failed ones included.
    if (auto it = data.find(trt_plans::FALLBACKS_KEY); it != data.end()) {
        fallbacks = *it;
        data.erase(it);
    }
    acceleration_off::received(fallbacks);
    // Still readable after the move above, which took only the "data" member. A missing "success"
    // counts as failure; the text then comes from the response's "error", next from the data's,
    // and a null in either is passed over.
    auto success = response.find("success");
    if (success != response.end() && values::truthy(*success)) return data;
    auto error = response.find("error");
    if (error != response.end() && !error->is_null()) throw ServerError(values::str(*error));
    // Servers whose command loop answers a failure with the text inside its data.
    auto data_error = data.find("error");
    if (data_error != data.end() && !data_error->is_null()) throw ServerError(values::str(*data_error));
    throw ServerError("unknown error");
}

// Returns the path only when the file was written. The note is a help and not a condition: a
// system, value or type error is logged at debug level and gives nothing, while exceptions of
// other kinds still reach the caller.
std::optional<fs::path> Hostlink::leave_first_request(const Json& payload) {
    auto path = proc_handles::first_request_file(stop_file());
    if (!path) return std::nullopt;
    try {
        json::DumpOptions options;
        options.indent = std::nullopt;
        // Whole under its name (written aside, then renamed), but not flushed to disk: the
        // child reads it once while it loads, and a power cut ends the child it is for. The
        // flush would hold the load's events, on whose thread this runs, for as long as the
        // disk takes, while the child waits for the note to read ahead.
        atomic_io::write_bytes(*path, json::dumps(payload, options), false);
    } catch (const std::system_error& e) {
        log().debug("%s: the first request was not left for the child\n%s", label_, describe_exception(e));
        return std::nullopt;
    } catch (const ValueError& e) {
        log().debug("%s: the first request was not left for the child\n%s", label_, e.describe());
        return std::nullopt;
    } catch (const TypeError& e) {
        log().debug("%s: the first request was not left for the child\n%s", label_, e.describe());
        return std::nullopt;
    }
    return path;
}

}  // namespace tsy::hostlink
