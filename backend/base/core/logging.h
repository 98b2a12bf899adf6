#pragma once
// Named loggers, all writing to standard error through one shared sink. Messages use
// printf formats (fmt::sprintf), so log lines read the same as the stored formats.
// Tests attach a LogCapture to see the records instead of parsing standard error.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>
#include <spdlog/spdlog.h>

namespace tsy::logging {

enum class Level { debug, info, warning, error, critical };

class Logger {
public:
    explicit Logger(const std::string& name);

    const std::string& name() const { return name_; }
    void log(Level level, std::string_view text) const;

    template <class... A>
    void debug(const char* format, const A&... args) const { emit(Level::debug, format, args...); }
    template <class... A>
    void info(const char* format, const A&... args) const { emit(Level::info, format, args...); }
    template <class... A>
    void warning(const char* format, const A&... args) const { emit(Level::warning, format, args...); }
    template <class... A>
    void error(const char* format, const A&... args) const { emit(Level::error, format, args...); }
    template <class... A>
    void critical(const char* format, const A&... args) const { emit(Level::critical, format, args...); }

private:
    template <class... A>
    void emit(Level level, const char* format, const A&... args) const {
        if (!enabled(level)) return;
        if constexpr (sizeof...(A) == 0) {
            log(level, format);
        } else {
            // A format that does not fit its arguments must never turn a log line into a
            // failure of the work being logged: the raw format goes out instead.
            std::string text;
            try {
                text = fmt::sprintf(format, args...);
            } catch (const std::exception& e) {
                text = std::string(format) + " [log format error: " + e.what() + "]";
            }
            log(level, text);
        }
    }
    bool enabled(Level level) const;

    std::string name_;
    std::shared_ptr<spdlog::logger> impl_;
};

// The logger of a module, made on first use ("backend.project", "tsy-launcher", ...).
Logger get_logger(const std::string& name);

// Lowest level written (default info; TESSALY_LOG_LEVEL=debug lowers it at start).
void set_level(Level level);

// Replaces the line layout of standard error (spdlog pattern syntax, plus "%*" for the
// level's name in capitals).
void set_stderr_pattern(const std::string& pattern);

// Standard-error output on or off (captures keep receiving records).
void set_stderr_enabled(bool enabled);

struct Record {
    std::string logger;
    Level level;
    std::string message;
};

// Collects every record written while it lives, from every thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Messages, optionally only those of one logger and at or above one level.
    std::vector<std::string> messages(const std::string& logger = "", Level min_level = Level::debug) const;
    bool contains(std::string_view fragment) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

const char* level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"

}  // namespace tsy::logging
