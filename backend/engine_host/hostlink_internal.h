#pragma once
// The proxy's private parts, shared by its source files: the small helpers, the inbox of
// one child's events, the line reader of one pipe, the child's record, what the proxy
// shares with its threads, the reader threads' entry points and the request lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "backend/engine_host/stderr_tail.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/subprocess.h"
#include "backend/engine_host/hostlink.h"

namespace tsy::hostlink {
namespace detail {

namespace fs = std::filesystem;

const logging::Logger& log();
// Whole milliseconds, rounded up; none for a time that is not above zero.
std::chrono::milliseconds to_ms(double seconds);
std::string lower_ascii(std::string text);
std::string upper_ascii(std::string text);
std::optional<std::string> getenv_text(const std::string& name);
// A number as the settings write it: decimal notation with sign, fraction and exponent,
// and the words nan and inf(inity); surrounding white space allowed.
std::optional<double> parse_number(const std::string& text);
// The failure in flight, described; call only inside a catch.
std::string describe_current_exception();
void name_this_thread(const char* name);
// Twelve random hexadecimal digits naming one request.
std::string new_request_id();

// ---------------------------------------------------------------------------------------
// Inbox, pipes, threads

// The events of one child, from its reader (and abort) to whoever waits for them.
// The events of one child waiting for the request that reads them. Only what a reader can
// still use is kept: an event that names a request other than the one in flight (or any
// while none is) is dropped, since no reader would take it, and once a backlog has formed
// a progress event replaces the progress of the same request waiting just before it, since
// a reader that lags wants the latest count. A child that floods either kind cannot grow
// the queue past the backlog.
struct Inbox {
    static constexpr std::size_t MERGE_BACKLOG = 1024;

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Json> events;
    // The request in flight; none between requests.
    std::optional<std::string> expected{};
    // Whether an event of no request was dropped yet (the reader warns once).
    bool dropped_any = false;

    void expect(std::optional<std::string> request_id) {
        std::lock_guard lock(mutex);
        expected = std::move(request_id);
    }
    void put(Json event) {
        {
            std::lock_guard lock(mutex);
            keep(std::move(event));
        }
        ready.notify_one();
    }
    // Hands over several events at once: one lock and one wake-up for all of them. True
    // when this batch dropped the first event of no request.
    bool put_all(std::vector<Json>& batch) {
        if (batch.empty()) return false;
        bool first_drop = false;
        {
            std::lock_guard lock(mutex);
            const bool had_dropped = dropped_any;
            for (auto& event : batch) keep(std::move(event));
            first_drop = dropped_any && !had_dropped;
        }
        batch.clear();
        ready.notify_one();
        return first_drop;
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

private:
    void keep(Json event) {
        const std::optional<std::string> id = event_id(event);
        if (id) {
            if (id != expected) {
                dropped_any = true;
                return;
            }
            if (events.size() >= MERGE_BACKLOG && event_type(event) == "progress" &&
                event_type(events.back()) == "progress" && event_id(events.back()) == id) {
                events.back() = std::move(event);
                return;
            }
        }
        events.push_back(std::move(event));
    }
};

// One pipe from a child, read line by line by the one thread that owns it. Closing it
// from another thread goes through a wake-up descriptor: the reader then closes the pipe
// itself, so a descriptor is never closed under a thread that blocks on it.
// A line longer than `max_line` is never held whole: its head is kept, the rest skipped
// up to its line feed, and it comes out as one `overlong` read with its full length, so
// that a child that floods a pipe cannot grow the parent without bound.
struct LineSource {
    // The protocol's lines (events with their data) stay far below this.
    static constexpr std::size_t DEFAULT_MAX_LINE = 8u << 20;
    // What an overlong read keeps of its line.
    static constexpr std::size_t HEAD_BYTES = 200;
    // Diagnostics: a line of the tail and of the log file.
    static constexpr std::size_t STDERR_MAX_LINE = 64u << 10;

    int fd = -1;
    int wake = -1;
    std::size_t max_line = DEFAULT_MAX_LINE;
    // Bytes read and not yet handed out start at `start`; the consumed front is dropped
    // only when more is read, so a chunk of many lines is not moved once per line.
    std::string buffer;
    std::size_t start = 0;
    // Inside an overlong line: its head and the bytes it has had so far.
    bool skipping = false;
    std::string skipped_head;
    std::size_t skipped = 0;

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

    enum class Kind { line, overlong, end, closed };
    struct Read {
        Kind kind;
        std::string bytes{};     // the line; of an overlong one, its head
        std::size_t length = 0;  // of an overlong line, its whole length
    };

    // The next line with its line feed (the last one may lack it), the head of a line
    // longer than the bound, the end of the stream, or the notice that the pipe was
    // closed under the reader.
    Read next() {
        while (true) {
            const auto nl = buffer.find('\n', start);
            if (skipping) {
                const std::size_t upto = nl == std::string::npos ? buffer.size() : nl + 1;
                skipped += upto - start;
                if (nl == std::string::npos && fd >= 0) {
                    buffer.clear();
                    start = 0;
                } else {
                    start = upto;
                    skipping = false;
                    return {Kind::overlong, std::move(skipped_head), skipped};
                }
            } else if (nl != std::string::npos) {
                Read r{Kind::line, buffer.substr(start, nl + 1 - start)};
                start = nl + 1;
                return r;
            } else if (buffer.size() - start > max_line) {
                skipping = true;
                skipped_head = buffer.substr(start, HEAD_BYTES);
                skipped = buffer.size() - start;
                buffer.clear();
                start = 0;
                continue;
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
                    if (skipping) continue;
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
    // Readable once set(), for a wait that watches other descriptors beside it.
    int fd = -1;

    ThreadDone() {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make a wake-up descriptor");
    }
    ~ThreadDone() { ::close(fd); }
    ThreadDone(const ThreadDone&) = delete;
    ThreadDone& operator=(const ThreadDone&) = delete;

    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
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
    // The out-of-memory kills of this process's control groups when the child started: a
    // rise by its death says the kernel ended it at a group's memory limit.
    std::optional<std::int64_t> oom_kills_at_start;
    // Ends the exit watcher (watch_exit) once the proxy has let go of the child.
    int watch_wake = -1;

    ChildProc() = default;
    ChildProc(const ChildProc&) = delete;
    ChildProc& operator=(const ChildProc&) = delete;
    ~ChildProc() {
        if (watch_wake >= 0) ::close(watch_wake);
    }

    // Standard output, standard error, standard input, in this order; the exit watcher
    // goes too.
    void close_pipes() noexcept {
        if (out) out->close();
        if (err) err->close();
        child.close_stdin();
        if (watch_wake >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(watch_wake, &one, sizeof one);
        }
    }

};

// Waits at most `seconds` until the child has exited (a zombie counts; nothing is reaped)
// or its standard output has ended (`out_done`, the reader's end; may be null), and says
// whether one of them happened (false too when the wait itself fails). Either wakes the
// wait as it happens; only a child without a pidfd is looked at between waits, with
// pauses that double from 1 ms up to 20 ms.
bool wait_exit_or_output_end(const ChildProc& proc, ThreadDone* out_done, double seconds);

// How long the output of a child that has exited may stay open (held by a helper that
// left its process group) before the proxy stops reading it.
inline constexpr double EXITED_OUTPUT_GRACE_SEC = 2.0;

// Watches the child's exit through its pidfd, beside the readers: a server killed
// outright while a helper of its own still holds its pipes must not leave its request
// waiting for an end of output that never comes. On the exit, the rest of its process
// group is killed (its own last lines are in the pipes already) and, should its output
// still be open after EXITED_OUTPUT_GRACE_SEC, the readers are closed, so that the
// request sees the death. Does nothing for a child without a pidfd.
void start_exit_watch(const std::shared_ptr<Shared>& shared, const std::shared_ptr<ChildProc>& proc,
                      const std::shared_ptr<ThreadDone>& out_done);

// Reaps the child within `bound` seconds, or leaves it to a thread of its own, so that
// no ended child stays a zombie.
void reap(const std::shared_ptr<ChildProc>& proc, double bound);

inline constexpr std::uintmax_t LOG_HEAD_BYTES = 16u << 20;
inline constexpr std::uintmax_t LOG_TAIL_BYTES = 8u << 20;
inline constexpr std::size_t LOGS_KEPT = 20;

// Removes the logs named "<prefix><number>.log" in `folder` (with their tail files) past
// the `kept` last written, by the file server's stamps, never one that a session holds open
// (open_log_in_use); never throws.
void prune_old_logs(const fs::path& folder, const std::string& prefix, std::size_t kept);
// Opens the log file at `path` for appending (close-on-exec, made when missing) without
// waiting and only when it is a regular file: a FIFO or a device planted at its name is
// refused at once (null, and `why` says what stands there) instead of holding the reader
// thread in its open or taking the server's words. `why` may be null.
std::FILE* open_log_for_append(const fs::path& path, std::string* why);
// Opens the log at `path` as open_log_for_append does and holds it shared for as long as
// it stays open, so that no prune removes it while it is in use; null (and `why` set when
// given) when it cannot be opened.
std::FILE* open_log_in_use(const fs::path& path, std::string* why = nullptr);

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
    // The current tail file, open from its first line until it is turned over or the log
    // is closed.
    std::FILE* tail_fp = nullptr;
    // Bytes in the log file so far, and in its current tail file once the head is full.
    std::uintmax_t log_bytes = 0;
    std::uintmax_t tail_bytes = 0;
    // The log file could not be opened and the warning saying why was given.
    bool log_refused = false;
    // The log's name was made this proxy's own, by creating the file under it.
    bool log_claimed = false;

    ~Shared() {
        if (log_fp) std::fclose(log_fp);
        if (tail_fp) std::fclose(tail_fp);
    }

    // Appends one line to the log file, opening it (with a header) on the first line. A
    // log keeps its head (LOG_HEAD_BYTES in the file itself) and its tail: later lines go
    // to "<file>.tail", which past LOG_TAIL_BYTES becomes "<file>.tail.1" (the one before
    // goes) and starts afresh. Opening a log removes the oldest logs of the same server
    // past LOGS_KEPT. With `flush` false the line stays buffered until flush_stderr_file
    // (the reader flushes once no further line is waiting), so a server that floods its
    // standard error costs a write per burst, not a write per line, and its start is not
    // held up by its own log.
    void write_stderr_file(const std::string& line, bool flush = true);
    void flush_stderr_file();
    void close_stderr_file();
    // One line into the tail files (write_stderr_file).
    void write_tail(const std::string& line);
};

// The thread bodies of a child's standard output (events into the inbox) and standard
// error (the tail and the log file).
void reader_loop(std::shared_ptr<Shared> shared, std::shared_ptr<LineSource> source, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<ThreadDone> done);
void drain_stderr(std::shared_ptr<Shared> shared, std::shared_ptr<LineSource> source, std::uint64_t ticket);

}  // namespace detail

using detail::ChildProc;
using detail::describe_current_exception;
using detail::drain_stderr;
using detail::getenv_text;
using detail::Inbox;
using detail::LineSource;
using detail::log;
using detail::lower_ascii;
using detail::name_this_thread;
using detail::new_request_id;
using detail::parse_number;
using detail::reader_loop;
using detail::Shared;
using detail::ThreadDone;
using detail::to_ms;
using detail::upper_ascii;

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

}  // namespace tsy::hostlink
