/*
 * Routes named loggers through one distributing sink, which passes each record on to standard
 * error and to the captures attached at that moment. A message is checked against the process-wide
 * level first, then has its control characters escaped, and only then reaches spdlog. The shared
 * state is built on first use; its mutex guards the making of loggers and the standard-error
 * switch, while the level is an atomic read without it.
 */
#include "backend/base/core/logging.h"

#include <algorithm>
#include <atomic>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "backend/base/core/escape.h"

namespace tsy::logging {
namespace {

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// Trace folds into debug, and the default takes critical and whatever lies above it, so the result
// is a valid Level for any input.
Level from_spd(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warning;
        case spdlog::level::err: return Level::error;
        default: return Level::critical;
    }
}

// "%*" in a line layout: the level's name in capitals, as the system's own log lines
// show it ("INFO", "WARNING").
class LevelCaps final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(from_spd(msg.level));
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelCaps>(); }
};

struct Shared {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    std::atomic<int> level{static_cast<int>(Level::info)};
    std::mutex mutex;
    bool stderr_on = true;

    Shared() {
        err->set_pattern("%Y-%m-%d %H:%M:%S,%e %^%l%$ %n: %v");
        dist->add_sink(err);
        if (const char* env = std::getenv("TESSALY_LOG_LEVEL")) {
            std::string v = env;
            std::transform(v.begin(), v.end(), v.begin(), ::tolower);
            // Only these three words, in any case, change the level; any other text leaves the
            // default of info.
            if (v == "debug") level = static_cast<int>(Level::debug);
            else if (v == "warning") level = static_cast<int>(Level::warning);
            else if (v == "error") level = static_cast<int>(Level::error);
        }
    }
};

Shared& shared() {
    static Shared* s = new Shared();  // never destroyed: loggers may log during exit
    return *s;
}

}  // namespace

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Record> records;
    // The base class holds its own mutex around sink_it_; this second one is for the capture's
    // readers, which do not take the first.
    mutable std::mutex read_mutex;

    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(read_mutex);
        // The record given by spdlog only views its name and text for the length of this call, so
        // both are copied.
        records.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()),
                                 from_spd(msg.level),
                                 std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

Logger::Logger(const std::string& name) : name_(name) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Registering a name twice makes spdlog throw, so a known name gets its existing logger back.
    // The mutex keeps two threads from both finding the name missing and both registering it.
    impl_ = spdlog::get(name);
    if (!impl_) {
        impl_ = std::make_shared<spdlog::logger>(name, s.dist);
        // The level was already decided by enabled(), so spdlog's own filter lets everything
        // through; flushing from trace upwards means each record is flushed as it is written.
        impl_->set_level(spdlog::level::trace);
        impl_->flush_on(spdlog::level::trace);
        spdlog::register_logger(impl_);
    }
}

bool Logger::enabled(Level level) const {
    return static_cast<int>(level) >= shared().level.load();
}

void Logger::log(Level level, std::string_view text) const {
    if (!enabled(level)) return;
    // Messages carry names from outside (projects, clips, layers, jobs, files): one record
    // is one line, and no byte of it steers the terminal or a log viewer.
    impl_->log(to_spd(level), "{}", values::escape_controls(text));
}

Logger get_logger(const std::string& name) { return Logger(name); }

void set_level(Level level) { shared().level = static_cast<int>(level); }

void set_stderr_pattern(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set, because set_pattern resolves the flags
    // while it parses.
    formatter->add_flag<LevelCaps>('*').set_pattern(pattern);
    shared().err->set_formatter(std::move(formatter));
}

void set_stderr_enabled(bool enabled) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The distributor would hold the sink twice after a second add and print each line twice, so a
    // call that changes nothing stops here.
    if (enabled == s.stderr_on) return;
    if (enabled) s.dist->add_sink(s.err);
    else s.dist->remove_sink(s.err);
    s.stderr_on = enabled;
}

// Attached beside standard error, so a capture sees loggers made before or after it, but only
// records that pass the level filter.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { shared().dist->add_sink(sink_); }

LogCapture::~LogCapture() { shared().dist->remove_sink(sink_); }

std::vector<Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::messages(const std::string& logger, Level min_level) const {
    std::vector<std::string> out;
    // Works on the copy that records() returns, so the sink is not locked while the filters run.
    for (const auto& r : records()) {
        if (!logger.empty() && r.logger != logger) continue;
        if (static_cast<int>(r.level) < static_cast<int>(min_level)) continue;
        out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(std::string_view fragment) const {
    for (const auto& r : records())
        if (r.message.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(sink_->read_mutex);
    sink_->records.clear();
}

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    return "INFO";
}

}  // namespace tsy::logging
