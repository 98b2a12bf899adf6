#include "backend/engine_host/hostlink.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <system_error>
#include <thread>

#include "backend/engine_host/acceleration_off.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/engine_host/job_object.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/children/proc_handles.h"
#include "backend/base/core/random.h"
#include "backend/engine_host/stderr_tail.h"
#include "backend/base/gpu/trt_plans.h"
#include "backend/base/core/values.h"
#include "backend/weightdirs/settings.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.engine_host.hostlink");
    return logger;
}

std::chrono::milliseconds to_ms(double seconds) {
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

// A number as the settings write it: decimal notation with sign, fraction and exponent,
// and the words nan and inf(inity); surrounding white space allowed.
std::optional<double> parse_number(const std::string& text) { return values::try_float(Json(text)); }

std::string describe_current_exception() {
    try {
        throw;
    } catch (const Error& e) {
        return e.describe();
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "unknown failure";
    }
}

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
    for (int k = 11; k >= 0; --k, bits >>= 4) digits[static_cast<std::size_t>(k)] = hex[bits & 0xF];
    return digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Settings and stall policy

namespace detail {

bool _env_bool(const std::string& name, bool default_value) {
    auto raw = getenv_text(name);
    if (!raw) return default_value;
    const std::string text = lower_ascii(strip_text(*raw));
    return !(text == "0" || text == "false" || text == "off" || text == "no");
}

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
        if (parsed && !std::isfinite(*parsed)) {
            // No whole number to cut it to: the setting is as unusable as unparsable text.
            log().warning("Invalid %s=%s; using %.3f", name, values::repr(*raw), static_cast<double>(default_value));
            return default_value;
        }
    }
    const double value = _env_float(name, static_cast<double>(default_value), 0.0);
    return static_cast<std::int64_t>(std::trunc(std::min(value, 9.0e18)));
}

}  // namespace detail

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
        if (std::getenv(own.c_str())) policy.enabled = _env_bool(own, policy.enabled);
    }
    const double silence = _stall_setting(key, "SILENCE_SEC", row.silence_sec);
    policy.silence_sec = silence > 15.0 ? silence : 15.0;
    const double gpu_idle = _stall_setting(key, "GPU_IDLE_SILENCE_SEC", row.gpu_idle_silence_sec);
    policy.gpu_idle_silence_sec = std::min(gpu_idle > 15.0 ? gpu_idle : 15.0, policy.silence_sec);
    const double no_hb = _stall_setting(key, "NO_HEARTBEAT_SEC", row.no_heartbeat_sec);
    policy.no_heartbeat_sec = no_hb > 10.0 ? no_hb : 10.0;
    const double pct = _stall_setting(key, "GPU_IDLE_PCT", STALL_GPU_IDLE_PCT);
    policy.gpu_idle_pct = pct > 0.0 ? pct : 0.0;
    const std::int64_t samples = _stall_setting_whole(key, "MIN_GPU_SAMPLES", STALL_MIN_GPU_SAMPLES);
    policy.min_gpu_samples = samples > 1 ? samples : 1;
    policy.commands = STALL_GUARDED_COMMANDS;
    return policy;
}

namespace detail {

std::optional<std::string> stall_verdict(const StallPolicy& p, const StallInputs& in) {
    if (in.heartbeat_seen && in.heartbeat_age >= p.no_heartbeat_sec && in.quiet_for >= p.no_heartbeat_sec)
        return std::string("engine stopped responding");
    const bool pulse_confirms_idle = in.heartbeat_age >= p.no_heartbeat_sec || in.heartbeat_idle >= p.silence_sec;
    if (in.quiet_for >= p.silence_sec && pulse_confirms_idle) return std::string("no progress");
    if (in.quiet_for < p.gpu_idle_silence_sec) return std::nullopt;
    if (in.heartbeat_idle < p.gpu_idle_silence_sec) return std::nullopt;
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
    if (busiest >= p.gpu_idle_pct) return std::nullopt;
    return std::string("no progress, GPU idle");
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
    if (parsed && !std::isfinite(*parsed)) {
        log().warning("Invalid %s=%s; using %.3f", name, values::repr(*raw), 0.0);
    } else {
        value = _env_float(name, 0.0, 0.0);
    }
    const auto cap = static_cast<std::int64_t>(std::trunc(std::min(value, 9.0e18)));
    if (cap > 0) return cap;
    // The chat helper that plans threads beside a generation server is not part of this
    // build; without it torch keeps its own defaults.
    log().debug("no chat helper in this build; torch keeps its default threads");
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Line protocol

std::string encode_line(const Json& payload) {
    json::DumpOptions options;
    options.ensure_ascii = false;
    std::string line = json::dumps(payload, options);
    line.push_back('\n');
    return line;
}

std::string decode_utf8_replace(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid beginning of a sequence counts as one malformed unit.
        std::size_t j = 1;
        bool ok = true;
        for (; j < static_cast<std::size_t>(len); ++j) {
            if (i + j >= s.size()) {
                ok = false;
                break;
            }
            const unsigned char c = byte(i + j);
            const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += kReplacement;
            i += j;
        }
    }
    return out;
}

namespace {

// Code point at the start (or before the end) of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> first_cp(std::string_view t) {
    const auto b0 = static_cast<unsigned char>(t[0]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    len = std::min(len, t.size());
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[k]) & 0x3F);
    return {cp, len};
}

std::pair<char32_t, std::size_t> last_cp(std::string_view t) {
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80 && t.size() - start < 4) --start;
    return {first_cp(t.substr(start)).first, t.size() - start};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string strip_text(std::string_view t) {
    while (!t.empty()) {
        auto [cp, len] = first_cp(t);
        if (!is_space(cp)) break;
        t.remove_prefix(len);
    }
    while (!t.empty()) {
        auto [cp, len] = last_cp(t);
        if (!is_space(cp)) break;
        t.remove_suffix(len);
    }
    return std::string(t);
}

std::string strip_line_end(std::string_view t) {
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    return std::string(t);
}

std::optional<Json> parse_event_line(std::string_view bytes) {
    // A line of ASCII, as nearly every event is, needs no decoding, and of the white space
    // only its ASCII members can occur at its ends: it is read in place.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string decoded;
    std::string_view text = bytes;
    if (ascii) {
        const auto space = [](char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
        while (!text.empty() && space(text.front())) text.remove_prefix(1);
        while (!text.empty() && space(text.back())) text.remove_suffix(1);
    } else {
        decoded = strip_text(decode_utf8_replace(bytes));
        text = decoded;
    }
    if (text.empty()) return std::nullopt;
    Json value = json::loads(text);
    if (!value.is_object())
        // Consumers read every event by its members; anything else is as unusable as
        // text that is no JSON at all.
        throw json::DecodeError("not a JSON object", 0, 1, 1);
    return value;
}

namespace {
const Json* member(const Json& event, const char* name) {
    if (!event.is_object()) return nullptr;
    auto it = event.find(name);
    return it == event.end() ? nullptr : &*it;
}
}  // namespace

std::string event_type(const Json& event) {
    const Json* t = member(event, "type");
    return t && t->is_string() ? t->get<std::string>() : std::string();
}

std::optional<std::string> event_id(const Json& event) {
    const Json* id = member(event, "id");
    if (!id) return std::nullopt;
    return values::str(*id);
}

std::int64_t progress_current(const Json& event) {
    const Json* v = member(event, "current");
    return v ? values::to_int(*v) : 0;
}

ProgressFields progress_fields(const Json& event) {
    ProgressFields f;
    f.current = progress_current(event);
    const Json* total = member(event, "total");
    f.total = total ? values::to_int(*total) : 1;
    f.message = message_text(event);
    return f;
}

std::string message_text(const Json& event) {
    const Json* v = member(event, "message");
    return v ? values::str(*v) : std::string();
}

Json as_dict(const Json* value) {
    if (!value || !values::truthy(*value)) return Json::object();
    if (value->is_object()) return *value;
    if (value->is_array()) {
        Json out = Json::object();
        std::size_t index = 0;
        for (const auto& item : *value) {
            if (!item.is_array() || item.size() != 2)
                throw ValueError("dictionary update sequence element #" + std::to_string(index) +
                                 " is not a [key, value] pair");
            if (!item[0].is_string())
                throw TypeError("dictionary update sequence element #" + std::to_string(index) +
                                " has a key that is not a string");
            out[item[0].get<std::string>()] = item[1];
            ++index;
        }
        return out;
    }
    throw TypeError("cannot convert " + values::repr(*value) + " to an object");
}

double heartbeat_idle(const Json& event) {
    const Json* v = member(event, "idle_sec");
    if (!v || !values::truthy(*v)) return 0.0;
    return values::to_float_or(*v, 0.0);
}

std::optional<double> heartbeat_gpu(const Json& event) {
    const Json* v = member(event, "gpu_util_pct");
    if (!v || v->is_null()) return std::nullopt;
    return values::try_float(*v);
}

std::string stall_message(const std::string& env, const std::string& reason, double quiet_for) {
    return std::string(STALL_MARKER) + " " + env + " server stalled (" + reason + " for " +
           fmt::sprintf("%.0f", quiet_for) + "s). Server was restarted; retry the job.";
}

std::string timeout_message(const std::string& label, const std::string& command, double timeout) {
    return label + " timeout on '" + command + "' (" + fmt::sprintf("%.0f", timeout) +
           "s without progress). Server was restarted; retry the job.";
}

std::string exit_suffix_text(std::optional<int> code) {
    if (!code) return {};
    return " (exit=" + std::to_string(*code) + ")";
}

std::string startup_timeout_message(const std::string& label, double startup_timeout, const std::string& hint) {
    return label + " did not signal ready in " + json::float_repr(startup_timeout) + "s" + hint;
}

// ---------------------------------------------------------------------------------------
// Inbox, pipes, threads

// The events of one child, from its reader (and abort) to whoever waits for them.
struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Json> events;

    void put(Json event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        ready.notify_one();
    }
    // Hands over several events at once: one lock and one wake-up for all of them.
    void put_all(std::vector<Json>& batch) {
        if (batch.empty()) return;
        {
            std::lock_guard lock(mutex);
            for (auto& event : batch) events.push_back(std::move(event));
        }
        batch.clear();
        ready.notify_one();
    }
    std::optional<Json> get(double timeout_sec) {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, to_ms(timeout_sec), [&] { return !events.empty(); });
        if (events.empty()) return std::nullopt;
        Json event = std::move(events.front());
        events.pop_front();
        return event;
    }
    std::optional<Json> get_nowait() { return get(0.0); }
};

// One pipe from a child, read line by line by the one thread that owns it. Closing it
// from another thread goes through a wake-up descriptor: the reader then closes the pipe
// itself, so a descriptor is never closed under a thread that blocks on it.
struct LineSource {
    int fd = -1;
    int wake = -1;
    // Bytes read and not yet handed out start at `start`; the consumed front is dropped
    // only when more is read, so a chunk of many lines is not moved once per line.
    std::string buffer;
    std::size_t start = 0;

    LineSource() {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::system_error(errno, std::generic_category(), "cannot make a wake-up descriptor");
    }
    ~LineSource() {
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }
    LineSource(const LineSource&) = delete;
    LineSource& operator=(const LineSource&) = delete;

    // Whether a whole line waits in the buffer, so that next() returns without reading.
    bool line_waiting() const { return buffer.find('\n', start) != std::string::npos; }

    // Any thread: ends the reading.
    void close() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    enum class Kind { line, end, closed };
    struct Read {
        Kind kind;
        std::string bytes{};
    };

    // The next line with its line feed (the last one may lack it), the end of the
    // stream, or the notice that the pipe was closed under the reader.
    Read next() {
        while (true) {
            const auto nl = buffer.find('\n', start);
            if (nl != std::string::npos) {
                Read r{Kind::line, buffer.substr(start, nl + 1 - start)};
                start = nl + 1;
                return r;
            }
            buffer.erase(0, start);
            start = 0;
            if (fd < 0) return {Kind::end};
            pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                release();
                throw std::system_error(err, std::generic_category(), "poll on a child's pipe");
            }
            if (p[0].revents & POLLIN) {
                release();
                buffer.clear();
                return {Kind::closed};
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                char chunk[65536];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0) {
                    release();
                    if (!buffer.empty()) {
                        Read r{Kind::line, std::move(buffer)};
                        buffer.clear();
                        return r;
                    }
                    return {Kind::end};
                }
                if (errno == EINTR || errno == EAGAIN) continue;
                const int err = errno;
                release();
                throw std::system_error(err, std::generic_category(), "read from a child's pipe");
            }
        }
    }

private:
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct ThreadDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool finished() {
        std::lock_guard lock(mutex);
        return done;
    }
    bool wait_for(double seconds) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, to_ms(seconds), [&] { return done; });
    }
};

struct ChildProc {
    subprocess::Child child;
    std::shared_ptr<LineSource> out;
    std::shared_ptr<LineSource> err;
    // A reaper thread waits for it; nobody else may.
    std::atomic<bool> handed_off{false};

    // Standard output, standard error, standard input, in this order.
    void close_pipes() noexcept {
        if (out) out->close();
        if (err) err->close();
        child.close_stdin();
    }
};

namespace {
// Reaps the child within `bound` seconds, or leaves it to a thread of its own, so that
// no ended child stays a zombie.
void reap(const std::shared_ptr<ChildProc>& proc, double bound) {
    if (!proc || proc->handed_off || proc->child.pid() <= 0) return;
    try {
        if (proc->child.returncode() || proc->child.wait(to_ms(bound))) return;
    } catch (...) {
        return;
    }
    proc->handed_off = true;
    try {
        std::thread([proc] {
            name_this_thread("hostlink-reap");
            try {
                proc->child.wait();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}
}  // namespace

// What the proxy shares with the threads of its children, which may outlive it.
struct Shared {
    std::string label;
    std::atomic<bool> closed{false};
    std::atomic<bool> stdout_eof{false};

    mutable std::mutex fields;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

    stderr_tail::StderrTail tail;

    std::mutex log_mutex;
    fs::path log_path;
    std::FILE* log_fp = nullptr;

    ~Shared() {
        if (log_fp) std::fclose(log_fp);
    }

    void write_stderr_file(const std::string& line) {
        std::lock_guard lock(log_mutex);
        try {
            if (!log_fp) {
                fs::create_directories(log_path.parent_path());
                // Close-on-exec ("e"): every later child would otherwise inherit the log
                // files of every proxy.
                std::FILE* fp = std::fopen(log_path.c_str(), "ae");
                if (!fp) return;
                log_fp = fp;
                std::time_t t = std::time(nullptr);
                std::tm tm{};
                ::localtime_r(&t, &tm);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
                const std::string header = "# " + label + " stderr \xE2\x80\x94 proc started " + stamp + "\n";
                std::fputs(header.c_str(), log_fp);
                std::fflush(log_fp);
                log().info("%s stderr -> %s", label, log_path.string());
            }
            std::fwrite(line.data(), 1, line.size(), log_fp);
            std::fputc('\n', log_fp);
            std::fflush(log_fp);
        } catch (...) {
        }
    }

    void close_stderr_file() {
        std::lock_guard lock(log_mutex);
        if (!log_fp) return;
        std::fflush(log_fp);
        std::fclose(log_fp);
        log_fp = nullptr;
    }
};

}  // namespace detail

namespace {

using detail::ChildProc;
using detail::Inbox;
using detail::LineSource;
using detail::Shared;
using detail::ThreadDone;

void reader_loop(std::shared_ptr<Shared> shared, std::shared_ptr<LineSource> source, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<ThreadDone> done) {
    name_this_thread("hostlink-out");
    // Events of lines that arrived together are handed over together (up to a bound, so
    // that the first of a long burst does not wait for the last); a line that arrived
    // alone goes out before the reader waits for more.
    constexpr std::size_t kMaxBatch = 64;
    std::vector<Json> batch;
    try {
        while (source) {
            if (batch.size() >= kMaxBatch || !source->line_waiting()) inbox->put_all(batch);
            auto read = source->next();
            if (read.kind != LineSource::Kind::line) break;
            try {
                if (auto event = detail::parse_event_line(read.bytes)) batch.push_back(std::move(*event));
            } catch (const json::DecodeError&) {
                log().warning("%s non-JSON stdout: %s", shared->label,
                              values::repr(detail::strip_text(detail::decode_utf8_replace(read.bytes))));
            }
        }
    } catch (const std::exception& e) {
        log().debug("%s stdout reader ended by a failure: %s", shared->label, e.what());
    } catch (...) {
    }
    try {
        inbox->put_all(batch);
    } catch (...) {
    }
    try {
        {
            std::lock_guard lock(shared->fields);
            if (shared->inbox == inbox) shared->stdout_eof = true;
        }
        inbox->put(Json{{"type", "proxy_eof"}});
    } catch (...) {
    }
    done->set();
}

void drain_stderr(std::shared_ptr<Shared> shared, std::shared_ptr<LineSource> source, std::uint64_t ticket) {
    name_this_thread("hostlink-err");
    try {
        while (source) {
            auto read = source->next();
            if (read.kind != LineSource::Kind::line) break;
            try {
                const std::string line = detail::strip_line_end(detail::decode_utf8_replace(read.bytes));
                if (line.empty() || shared->closed) continue;
                shared->write_stderr_file(line);
                if (auto note = shared->tail.add(line)) log().debug("[%s] %s", shared->label, *note);
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        log().debug("%s stderr reader ended by a failure: %s", shared->label, e.what());
    } catch (...) {
    }
    shared->tail.finished(ticket);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The request lock

// Holds the request lock for one operation. Refuses a thread that already holds it (a
// callback calling back into its own proxy) instead of letting it wait for itself.
class Hostlink::Hold {
public:
    Hold(Hostlink& link, const char* what) : link_(link) {
        refuse_reentry(link, what);
        link_.lock_.lock();
        link_.lock_owner_ = std::this_thread::get_id();
    }
    // For a lock the caller has just taken.
    Hold(Hostlink& link, std::adopt_lock_t) : link_(link) { link_.lock_owner_ = std::this_thread::get_id(); }
    ~Hold() {
        link_.lock_owner_ = std::thread::id();
        link_.lock_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    static void refuse_reentry(const Hostlink& link, const char* what) {
        if (link.lock_owner_.load() == std::this_thread::get_id())
            throw ServerError(link.label_ + ": " + what +
                              " was called from a callback of a request on the same proxy; it would wait for itself");
    }

private:
    Hostlink& link_;
};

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
    shared_->log_path = app_paths::logs_dir() / "backend" /
                        (server_script_.stem().string() + "_" + env_ + "_" + std::to_string(ms) + ".log");
    poll_interval_sec_ = detail::_env_float("TESSALY_PROXY_POLL_INTERVAL_SEC", 1.0, 0.05);
    stall_policy_ = tuning_.stall_policy ? *tuning_.stall_policy : stall_policy_for(env_);
}

Hostlink::~Hostlink() {
    shared_->closed = true;
    std::shared_ptr<ChildProc> proc;
    {
        std::lock_guard lock(shared_->fields);
        proc = proc_;
    }
    if (proc) {
        bool running = false;
        try {
            running = !proc->handed_off && proc->child.pid() > 0 && !proc->child.poll();
        } catch (...) {
        }
        if (running) {
            try {
                _terminate_process_tree(proc);
            } catch (...) {
            }
        }
        proc->close_pipes();
        detail::reap(proc, 1.0);
    }
    shared_->close_stderr_file();
}

const fs::path& Hostlink::stderr_log_path() const { return shared_->log_path; }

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
    if (tuning_.clock) return tuning_.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<ChildProc> Hostlink::current_proc() const {
    std::lock_guard lock(shared_->fields);
    return proc_;
}

std::shared_ptr<Inbox> Hostlink::current_inbox() const {
    std::lock_guard lock(shared_->fields);
    return shared_->inbox;
}

bool Hostlink::has_live_child() const {
    std::lock_guard lock(shared_->fields);
    return proc_ != nullptr && !shared_->stdout_eof;
}

bool Hostlink::_should_use_stall_guard(const std::string& command) const {
    return stall_policy_.enabled && stall_policy_.commands.count(command) > 0;
}

std::optional<std::string> Hostlink::_stall_verdict(const StallInputs& inputs) const {
    return detail::stall_verdict(stall_policy_, inputs);
}

// ---------------------------------------------------------------------------------------
// Standard-error capture

void Hostlink::_settle_stderr(std::optional<double> timeout) { shared_->tail.settle(timeout); }

std::string Hostlink::_stderr_hint() { return shared_->tail.hint(shared_->log_path); }

void Hostlink::_close_stderr_file() { shared_->close_stderr_file(); }

// ---------------------------------------------------------------------------------------
// Child start and reset

void Hostlink::_terminate_process_tree(const std::shared_ptr<ChildProc>& proc) {
    const auto stop = stop_file();
    if (tuning_.stop_tree) {
        tuning_.stop_tree(proc->child, stop);
    } else if (tuning_.stop_grace_sec >= 0.0) {
        proc_handles::stop_process_tree(proc->child, stop, tuning_.stop_grace_sec);
    } else {
        proc_handles::stop_process_tree(proc->child, stop);
    }
}

std::string Hostlink::_exit_suffix(const std::shared_ptr<ChildProc>& proc) {
    if (!proc) return {};
    try {
        std::optional<int> code = proc->child.returncode();
        if (!code && !proc->handed_off) code = proc->child.wait(std::chrono::milliseconds(1000));
        return detail::exit_suffix_text(code);
    } catch (...) {
        return {};
    }
}

void Hostlink::_drain_inbox() {
    auto inbox = current_inbox();
    while (inbox->get_nowait()) {
    }
}

void Hostlink::_kill_and_reset() {
    std::shared_ptr<ChildProc> proc;
    std::shared_ptr<ThreadDone> reader;
    {
        std::lock_guard lock(shared_->fields);
        proc = std::move(proc_);
        proc_.reset();
        reader = std::move(reader_thread_);
        reader_thread_.reset();
    }
    // Every step runs even when the stop fails, so that the proxy is ready for a fresh
    // child; the stop's failure is raised at the end.
    std::exception_ptr stop_failure;
    if (proc) {
        try {
            _terminate_process_tree(proc);
        } catch (...) {
            stop_failure = std::current_exception();
        }
        proc->close_pipes();
    }
    if (reader && !reader->finished()) reader->wait_for(1.0);
    _drain_inbox();
    _close_stderr_file();
    if (proc) detail::reap(proc, 0.5);
    if (stop_failure) std::rethrow_exception(stop_failure);
}

void Hostlink::_cleanup_dead_child() {
    std::shared_ptr<ChildProc> old;
    {
        std::lock_guard lock(shared_->fields);
        old = proc_;
    }
    old->close_pipes();
    if (reader_thread_ && !reader_thread_->finished()) reader_thread_->wait_for(1.0);
    reader_thread_.reset();
    _close_stderr_file();
    // Forget the dead child now: a start that fails from here on must not leave a handle
    // behind that reads as a live child once the output flag is reset.
    {
        std::lock_guard lock(shared_->fields);
        proc_.reset();
    }
    detail::reap(old, 0.0);
}

std::map<std::string, std::string> Hostlink::_child_environment() {
    std::map<std::string, std::string> env = weightdirs::apply_path_env();
    for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONSTARTUP", "PYTHONNOUSERSITE"}) env.erase(name);
    env["PYTHONUTF8"] = "1";
    env["OPENCV_IO_ENABLE_OPENEXR"] = "1";
    for (const auto& [k, v] : extra_env_) env[k] = v;
    const std::string stem = server_script_.stem().string();
    const std::string stop = proc_handles::new_stop_file(stem);
    {
        std::lock_guard lock(shared_->fields);
        stop_file_ = stop;
    }
    env[proc_handles::STOP_FILE_ENV] = stop;
    for (const auto& [name, value] : cpu_budget::host_env(stem)) {
        if (name == cpu_budget::CPU_THREADS_SETTING_ENV)
            env[name] = value;
        else
            env.emplace(name, value);
    }
    return env;
}

void Hostlink::_ensure_proc() {
    const std::string cancelled = display_name_ + " cancelled";
    if (shared_->closed) throw ServerError(cancelled);
    if (has_live_child()) return;
    if (current_proc()) _cleanup_dead_child();

    std::error_code ec;
    if (argv_) {
        if (argv_->empty() || !fs::is_regular_file(argv_->front(), ec))
            throw ServerError("server program not found: " + (argv_->empty() ? std::string() : argv_->front()));
    } else {
        if (!fs::is_regular_file(python_exe_, ec))
            throw ServerError("env python not found: " + python_exe_.string());
        if (!fs::is_regular_file(server_script_, ec))
            throw ServerError("server script not found: " + server_script_.string());
    }

    auto env = _child_environment();
    const std::vector<std::string> argv =
        argv_ ? *argv_ : std::vector<std::string>{python_exe_.string(), server_script_.string(), "--env", env_};
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    log().info("Spawning %s: %s", label_, joined);

    auto inbox = std::make_shared<Inbox>();
    {
        std::lock_guard lock(shared_->fields);
        shared_->inbox = inbox;
        shared_->stdout_eof = false;
    }
    if (shared_->closed) throw ServerError(cancelled);

    auto out = std::make_shared<LineSource>();
    auto err = std::make_shared<LineSource>();
    subprocess::ignore_sigpipe();
    subprocess::SpawnOptions spawn_options;
    spawn_options.argv = argv;
    spawn_options.env = std::move(env);
    spawn_options.cwd = repo_root_;
    spawn_options.stdin_mode = subprocess::Stdio::pipe;
    spawn_options.stdout_mode = subprocess::Stdio::pipe;
    spawn_options.stderr_mode = subprocess::Stdio::pipe;
    auto proc = std::make_shared<ChildProc>();
    proc->child = subprocess::spawn(spawn_options);
    out->fd = proc->child.release_stdout();
    err->fd = proc->child.release_stderr();
    proc->out = out;
    proc->err = err;
    {
        std::lock_guard lock(shared_->fields);
        proc_ = proc;
    }

    // A child that is in place but cannot be driven is ended at once, never left behind.
    auto abandon = [&] {
        try {
            _terminate_process_tree(proc);
        } catch (...) {
        }
        proc->close_pipes();
        {
            std::lock_guard lock(shared_->fields);
            proc_.reset();
        }
        detail::reap(proc, 0.5);
    };

    try {
        job_object::adopt_child(proc->child.pid());
    } catch (...) {
        abandon();
        throw;
    }
    if (shared_->closed) {
        abandon();
        throw ServerError(cancelled);
    }

    try {
        const std::uint64_t ticket = shared_->tail.bind();
        std::thread(drain_stderr, shared_, err, ticket).detach();
        auto done = std::make_shared<ThreadDone>();
        std::thread(reader_loop, shared_, out, inbox, done).detach();
        reader_thread_ = done;
    } catch (...) {
        abandon();
        throw;
    }

    const double deadline = now() + startup_timeout_;
    while (now() < deadline) {
        if (shared_->closed) throw ServerError(cancelled);
        const double wait = std::min(0.5, std::max(deadline - now(), 0.01));
        auto event = inbox->get(wait);
        if (!event) continue;
        const std::string type = detail::event_type(*event);
        if (type == "proxy_aborted") {
            const std::string message = detail::message_text(*event);
            throw ServerError(message.empty() ? cancelled : message);
        }
        if (type == "proxy_eof") {
            _settle_stderr();
            throw ServerError(label_ + " died during startup" + _exit_suffix(proc) + _stderr_hint());
        }
        if (type == "server_ready") {
            log().info("%s ready", label_);
            return;
        }
        log().warning("%s pre-ready event: %s", label_, values::str(*event));
    }
    const std::string hint = _stderr_hint();
    _kill_and_reset();
    throw ServerError(detail::startup_timeout_message(label_, startup_timeout_, hint));
}

// ---------------------------------------------------------------------------------------
// Request round trip

template <class F>
void Hostlink::_call_back(F&& callback) {
    try {
        callback();
    } catch (...) {
        log().warning("%s: a callback raised during a request; ending the child\n%s", label_,
                      describe_current_exception());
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
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            try {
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

Json Hostlink::request(const std::string& command, const std::optional<Json>& params, const RequestOptions& options) {
    std::optional<card_residency::ShortageGuard> guard;
    if (options.on_shortage && stall_policy_.commands.count(command)) {
        guard.emplace([this]() { return child_pid(); },
                      [this, cb = options.on_shortage](const card_residency::Finding& finding) {
                          _call_back([&] { cb(finding); });
                      });
    }
    Json result;
    try {
        result = _request(command, params, options, guard ? &*guard : nullptr);
    } catch (...) {
        if (guard) guard->end();
        throw;
    }
    if (guard) guard->end();
    return result;
}

Json Hostlink::_request(const std::string& command, const std::optional<Json>& params,
                        const RequestOptions& options, card_residency::ShortageGuard* shortage) {
    Hold hold(*this, "request()");
    _ensure_proc();
    return _round_trip(command, params, options, shortage);
}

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
    line["cpu"] = detail::_cpu_fields(server_script_.stem().string());
    _send_raw(line);

    auto inbox = current_inbox();
    const double sent = now();
    double deadline = sent + timeout;
    const bool use_stall_guard = _should_use_stall_guard(command);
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
            throw;
        }
    };

    while (true) {
        if (shortage) {
            if (auto starved = shortage->poll())
                log().warning("%s req=%s cmd=%s %s", env_, req_id, command, starved->line());
        }
        const double remaining = deadline - now();
        const double wait = std::max(0.05, std::min(poll_interval_sec_, remaining));
        if (auto current = current_inbox(); current != inbox) inbox = current;
        if (auto event = inbox->get(wait)) {
            const std::string type = detail::event_type(*event);
            const bool own_kind = type == "progress" || type == "stage" || type == "artifact" ||
                                  type == "heartbeat" || type == "response";
            const bool own = own_kind && detail::event_id(*event) == req_id;
            if (type == "server_ready") {
            } else if (type == "proxy_aborted") {
                const std::string message = detail::message_text(*event);
                throw ServerError(message.empty() ? label_ + " aborted" : message);
            } else if (type == "proxy_eof") {
                _settle_stderr();
                throw ServerError(label_ + " died mid-request" + _exit_suffix(current_proc()) + _stderr_hint());
            } else if (own && type == "response") {
                response = std::move(*event);
                break;
            } else if (own && type == "heartbeat") {
                last_heartbeat_ts = now();
                heartbeat_supported_ = true;
                last_heartbeat_idle_sec = detail::heartbeat_idle(*event);
                if (auto pct = detail::heartbeat_gpu(*event)) {
                    gpu_samples.emplace_back(last_heartbeat_ts, *pct);
                    if (gpu_samples.size() > 64) gpu_samples.pop_front();
                }
            } else if (own && type == "progress") {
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
    if (auto it = data.find(trt_plans::FALLBACKS_KEY); it != data.end()) {
        fallbacks = *it;
        data.erase(it);
    }
    acceleration_off::received(fallbacks);
    auto success = response.find("success");
    if (success != response.end() && values::truthy(*success)) return data;
    auto error = response.find("error");
    if (error != response.end() && !error->is_null()) throw ServerError(values::str(*error));
    // Servers whose command loop answers a failure with the text inside its data.
    auto data_error = data.find("error");
    if (data_error != data.end() && !data_error->is_null()) throw ServerError(values::str(*data_error));
    throw ServerError("unknown error");
}

std::optional<fs::path> Hostlink::leave_first_request(const Json& payload) {
    auto path = proc_handles::first_request_file(stop_file());
    if (!path) return std::nullopt;
    try {
        json_state::WriteOptions options;
        options.indent = std::nullopt;
        json_state::write(*path, payload, options);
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

// ---------------------------------------------------------------------------------------
// Close, abort and unload

void Hostlink::_abort_now(const std::string& message) {
    shared_->closed = true;
    auto proc = current_proc();
    auto inbox = current_inbox();
    try {
        inbox->put(Json{{"type", "proxy_aborted"}, {"message", message}});
    } catch (...) {
    }
    std::exception_ptr stop_failure;
    if (proc) {
        try {
            _terminate_process_tree(proc);
        } catch (...) {
            stop_failure = std::current_exception();
        }
    }
    _close_stderr_file();
    if (stop_failure) std::rethrow_exception(stop_failure);
}

void Hostlink::_reap_if_idle() {
    if (lock_owner_.load() == std::this_thread::get_id()) return;
    if (!lock_.try_lock()) return;
    Hold hold(*this, std::adopt_lock);
    if (auto proc = current_proc()) detail::reap(proc, 0.2);
}

void Hostlink::abort(const std::optional<std::string>& reason) {
    const std::string message = reason && !reason->empty() ? *reason : std::string("cancelled");
    std::exception_ptr failure;
    try {
        _abort_now(message);
    } catch (...) {
        failure = std::current_exception();
    }
    // A request that waited on the child has let go by now, unless it is still on its
    // way out; then it is the one to reap.
    _reap_if_idle();
    if (failure) std::rethrow_exception(failure);
}

void Hostlink::close(double timeout) {
    Hold::refuse_reentry(*this, "close()");
    if (shared_->closed.exchange(true)) return;
    {
        auto proc = current_proc();
        if (!proc || shared_->stdout_eof) {
            _close_stderr_file();
            _reap_if_idle();
            return;
        }
    }
    if (!lock_.try_lock_for(to_ms(timeout))) {
        // The request in flight is not waited for without end: it is aborted, and lets
        // go of the lock as soon as it takes the abort event.
        try {
            _abort_now(label_ + " closed while a request was in flight");
        } catch (const std::exception& e) {
            log().warning("%s: stopping the child failed: %s", label_, describe_exception(e));
        }
        lock_.lock();
    }
    std::exception_ptr stop_failure;
    {
        Hold hold(*this, std::adopt_lock);
        auto proc = current_proc();
        if (proc && !shared_->stdout_eof) {
            try {
                _send_raw(Json{{"id", "shutdown"}, {"command", "shutdown"}, {"params", Json::object()}});
            } catch (...) {
            }
            const double deadline = now() + timeout;
            while (now() < deadline && !shared_->stdout_eof)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!shared_->stdout_eof) {
                try {
                    _terminate_process_tree(proc);
                } catch (...) {
                    stop_failure = std::current_exception();
                }
            }
        }
        if (proc) detail::reap(proc, 1.0);
    }
    _close_stderr_file();
    if (stop_failure) std::rethrow_exception(stop_failure);
}

bool Hostlink::try_unload(const TryUnloadOptions& options) {
    if (lock_owner_.load() == std::this_thread::get_id()) return false;
    if (!lock_.try_lock_for(to_ms(options.lock_timeout))) return false;
    // The check and the unload run under one hold: the child cannot be replaced between
    // them, and no child is ever started for an unload.
    Hold hold(*this, std::adopt_lock);
    if (shared_->closed || !has_live_child()) return false;
    RequestOptions request_options;
    request_options.timeout = options.request_timeout;
    _round_trip("unload", Json::object(), request_options, nullptr);
    return true;
}

bool Hostlink::request_in_flight(double lock_timeout) {
    if (lock_owner_.load() == std::this_thread::get_id()) return true;
    if (lock_.try_lock_for(to_ms(lock_timeout))) {
        lock_.unlock();
        return false;
    }
    return true;
}

}  // namespace tsy::hostlink
