#pragma once
// The recent lines of an engine child's standard error, kept so that the error raised
// when the child dies can carry its last diagnostics.
//
// One tail serves all the children of one engine host, one after another. Each child's
// drain (the thread that reads its standard error) takes the tail over with bind(),
// which also forgets the previous child's lines, and reports with finished() when it has
// read its stream to the end; settle() waits for that report. All calls may come from
// different threads at the same time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsy::stderr_tail {

class StderrTail {
public:
    static constexpr std::size_t DEFAULT_MAX_LINES = 40;
    // How long settle() waits when it is given no bound.
    static constexpr double DEFAULT_SETTLE_SEC = 2.0;
    // Lines that hint() quotes.
    static constexpr std::size_t HINT_LINES = 12;

    explicit StderrTail(std::size_t max_lines = DEFAULT_MAX_LINES);

    // A new drain takes the tail over; returns its ticket for finished().
    std::uint64_t bind();
    // The drain with this ticket has read its stream to the end.
    void finished(std::uint64_t ticket);

    // Keeps one line (the oldest drops out beyond max_lines). Returns the line when it
    // looks like the start or the heart of a failure report (an error, an exception, a
    // traceback, a fatal signal, memory exhaustion), for the caller to log; else none.
    std::optional<std::string> add(const std::string& line);

    // Returns once the bound drain has finished, or after `timeout` seconds (none:
    // DEFAULT_SETTLE_SEC). Returns at once when no drain is bound.
    void settle(std::optional<double> timeout = std::nullopt);

    // Text to append to an error message: the last lines and where the whole log is;
    // empty when nothing was captured.
    std::string hint(const std::filesystem::path& log_path) const;

    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t max_lines_;
    std::deque<std::string> lines_;
    std::uint64_t bound_ = 0;
    std::uint64_t finished_ = 0;
};

}  // namespace tsy::stderr_tail
