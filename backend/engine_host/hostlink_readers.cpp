// The proxy's reader threads: one child's standard output into its inbox, its standard
// error into the tail and the log file.
#include "backend/engine_host/hostlink_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "backend/base/core/durable.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/values.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {
namespace detail {

namespace {

// The log named `path` ("<stem>_<env>_<ms>.log"), or the next millisecond's name where
// another proxy made in the same millisecond (another job's, another layer's) has that one
// already: created here, so that no other proxy takes it, and written by this proxy alone.
// A log two proxies shared mixed two servers' words, and a failure's tail could show the
// other server's. Where no name can be created, the name as it stands (its open says why).
fs::path own_log_name(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t cut = name.rfind('_');
    const std::size_t dot = name.rfind(".log");
    long long ms = -1;
    if (cut != std::string::npos && dot != std::string::npos && dot > cut + 1) {
        try {
            ms = std::stoll(name.substr(cut + 1, dot - cut - 1));
        } catch (const std::exception&) {
            ms = -1;
        }
    }
    for (int step = 0; step < 1000; ++step) {
        const fs::path candidate =
            step == 0 || ms < 0 ? path : path.parent_path() / (name.substr(0, cut + 1) + std::to_string(ms + step) + ".log");
        int fd;
        do fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only another log moves this one on: anything else at the name (a FIFO, a link) is
        // refused there by the open, and said.
        struct stat st {};
        if (errno != EEXIST || ms < 0 || ::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return candidate;
    }
    return path;
}

}  // namespace

void Shared::write_stderr_file(const std::string& line, bool flush) {
    std::lock_guard lock(log_mutex);
    try {
        if (!log_fp) {
            tsy::durable::make_folders(log_path.parent_path());
            if (!log_claimed) {
                log_path = own_log_name(log_path);
                log_claimed = true;
            }
            // Close-on-exec ("e"): every later child would otherwise inherit the log
            // files of every proxy.
            std::string why;
            std::FILE* fp = open_log_in_use(log_path, &why);
            if (!fp) {
                // Said once: the server's words still reach the tail and the job's errors.
                if (!log_refused && !why.empty())
                    log().warning("%s stderr is not written to %s: %s", label, log_path.string(), why);
                log_refused = true;
                return;
            }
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
            // A child started again by the same proxy goes on in the same log.
            std::error_code ec;
            log_bytes = fs::file_size(log_path, ec);
            if (ec) log_bytes = header.size();
            fs::path tail = log_path;
            tail += ".tail";
            tail_bytes = fs::file_size(tail, ec);
            if (ec) tail_bytes = 0;
            const std::string name = log_path.filename().string();
            const std::size_t cut = name.rfind('_');
            if (cut != std::string::npos) prune_old_logs(log_path.parent_path(), name.substr(0, cut + 1), LOGS_KEPT);
        }
        if (log_bytes >= LOG_HEAD_BYTES) {
            write_tail(line);
            if (flush && tail_fp) std::fflush(tail_fp);
            return;
        }
        std::fwrite(line.data(), 1, line.size(), log_fp);
        std::fputc('\n', log_fp);
        log_bytes += line.size() + 1;
        if (log_bytes >= LOG_HEAD_BYTES) {
            const std::string note = "# the head ends here; the latest lines are in " +
                                     log_path.filename().string() + ".tail (and .tail.1)\n";
            std::fputs(note.c_str(), log_fp);
            flush = true;
        }
        if (flush) std::fflush(log_fp);
    } catch (...) {
    }
}

void Shared::write_tail(const std::string& line) {
    fs::path tail = log_path;
    tail += ".tail";
    if (tail_bytes >= LOG_TAIL_BYTES) {
        if (tail_fp) {
            std::fclose(tail_fp);
            tail_fp = nullptr;
        }
        fs::path older = tail;
        older += ".1";
        std::error_code ec;
        fs::rename(tail, older, ec);
        tail_bytes = 0;
    }
    if (!tail_fp) tail_fp = open_log_for_append(tail, nullptr);
    if (!tail_fp) return;
    std::fwrite(line.data(), 1, line.size(), tail_fp);
    std::fputc('\n', tail_fp);
    tail_bytes += line.size() + 1;
}

namespace {

// The latest time the file server stamped on a log or its tail files: when it was last
// written, in the one clock every host that shares the logs folder sees.
std::optional<fs::file_time_type> last_written(const fs::path& log) {
    std::optional<fs::file_time_type> latest;
    for (const char* suffix : {"", ".tail", ".tail.1"}) {
        fs::path file = log;
        file += suffix;
        std::error_code ec;
        const auto stamp = fs::last_write_time(file, ec);
        if (!ec && (!latest || stamp > *latest)) latest = stamp;
    }
    return latest;
}

}  // namespace

std::FILE* open_log_for_append(const fs::path& path, std::string* why) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO nobody reads answers ENXIO to a write open that does not wait.
        const int err = errno;
        if (why) why->assign(err == ENXIO ? "it is a FIFO, not a file" : std::strerror(err));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (why) why->assign(st.st_mode != 0 ? "it is " + small_file::kind_of(st.st_mode) + ", not a file"
                                             : std::string(std::strerror(err)));
        return nullptr;
    }
    // Written as usual from here.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* fp = ::fdopen(fd, "a");
    if (!fp) {
        if (why) why->assign(std::strerror(errno));
        ::close(fd);
    }
    return fp;
}

std::FILE* open_log_in_use(const fs::path& path, std::string* why) {
    std::FILE* fp = nullptr;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!fp) fp = open_log_for_append(path, why);
        if (!fp) return nullptr;
        // Held shared while the log is open, so that no prune takes it. A prune holds it
        // only while it removes the name (a log then goes to a new file); the wait for it
        // has a bound, and a log that could not be held is still written.
        if (::flock(::fileno(fp), LOCK_SH | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fp;  // a file system without locks: written all the same
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        struct stat held {}, named {};
        if (::fstat(::fileno(fp), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fp;
        std::fclose(fp);
        fp = nullptr;
    }
    return fp;
}

void prune_old_logs(const fs::path& folder, const std::string& prefix, std::size_t kept) {
    try {
        // Ordered by when each was last written as the file server stamped it: the names
        // carry the writing host's clock, which another host (or the same one after a
        // step) does not share. The name's number only breaks ties.
        struct Log {
            fs::file_time_type written;
            std::pair<std::size_t, std::string> number;
            fs::path path;
            bool operator<(const Log& other) const {
                return std::tie(written, number) < std::tie(other.written, other.number);
            }
        };
        std::vector<Log> logs;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(name.size() - 4, 4, ".log") != 0)
                continue;
            const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
            if (number.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto written = last_written(it->path());
            if (!written) continue;
            logs.push_back({*written, {number.size(), number}, it->path()});
        }
        if (logs.size() <= kept) return;
        std::sort(logs.begin(), logs.end());
        for (std::size_t i = 0; i + kept < logs.size(); ++i) {
            // A log still open in a session (of this process or another) is held shared;
            // it stays, however old. What cannot be told stays too.
            const int fd = ::open(logs[i].path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                for (const char* suffix : {"", ".tail", ".tail.1"}) {
                    fs::path file = logs[i].path;
                    file += suffix;
                    fs::remove(file, ec);
                }
            }
            ::close(fd);
        }
    } catch (...) {
    }
}

void Shared::flush_stderr_file() {
    std::lock_guard lock(log_mutex);
    if (log_fp) std::fflush(log_fp);
    if (tail_fp) std::fflush(tail_fp);
}

void Shared::close_stderr_file() {
    std::lock_guard lock(log_mutex);
    if (tail_fp) {
        std::fclose(tail_fp);
        tail_fp = nullptr;
    }
    if (!log_fp) return;
    std::fflush(log_fp);
    std::fclose(log_fp);
    log_fp = nullptr;
}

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
            if (batch.size() >= kMaxBatch || !source->line_waiting())
                if (inbox->put_all(batch))
                    log().warning("%s sent events of no request in flight; they are dropped, and so are later ones",
                                  shared->label);
            auto read = source->next();
            if (read.kind == LineSource::Kind::overlong) {
                log().warning("%s stdout line of %zu bytes dropped (longer than %zu bytes); it began: %s",
                              shared->label, read.length, source->max_line,
                              values::repr(detail::decode_utf8_replace(read.bytes)));
                continue;
            }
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

void start_exit_watch(const std::shared_ptr<Shared>& shared, const std::shared_ptr<ChildProc>& proc,
                      const std::shared_ptr<ThreadDone>& out_done) {
    if (proc->child.pidfd() < 0) return;
    proc->watch_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (proc->watch_wake < 0) throw std::system_error(errno, std::generic_category(), "cannot make a wake-up descriptor");
    // A descriptor of its own: the child's handle may close its pidfd while this waits.
    const int exit_fd = ::fcntl(proc->child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (exit_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot watch the child's exit");
    const int wake = ::fcntl(proc->watch_wake, F_DUPFD_CLOEXEC, 0);
    if (wake < 0) {
        const int err = errno;
        ::close(exit_fd);
        throw std::system_error(err, std::generic_category(), "cannot watch the child's exit");
    }
    const subprocess::Signaller signaller = proc->child.signaller();
    std::shared_ptr<LineSource> out = proc->out;
    std::shared_ptr<LineSource> err = proc->err;
    try {
        std::thread([shared, signaller, out, err, out_done, exit_fd, wake] {
            name_this_thread("hostlink-exit");
            pollfd p[2] = {{wake, POLLIN, 0}, {exit_fd, POLLIN, 0}};
            int r;
            do {
                r = ::poll(p, 2, -1);
            } while (r < 0 && errno == EINTR);
            const bool exited = r > 0 && !(p[0].revents & POLLIN) && (p[1].revents & POLLIN);
            ::close(exit_fd);
            ::close(wake);
            if (!exited) return;
            try {
                // Does nothing once the child has been reaped: its group is then gone
                // with it or ended by whoever reaped it.
                signaller.signal_group(SIGKILL);
            } catch (const std::exception& e) {
                log().debug("%s: the exited child's process group could not be ended: %s", shared->label, e.what());
            }
            if (out_done->wait_for(EXITED_OUTPUT_GRACE_SEC)) return;
            log().warning("%s exited while its output was held open by another process; reading stops",
                          shared->label);
            if (out) out->close();
            if (err) err->close();
        }).detach();
    } catch (...) {
        ::close(exit_fd);
        ::close(wake);
        throw;
    }
}

void drain_stderr(std::shared_ptr<Shared> shared, std::shared_ptr<LineSource> source, std::uint64_t ticket) {
    name_this_thread("hostlink-err");
    try {
        while (source) {
            auto read = source->next();
            if (read.kind == LineSource::Kind::overlong)
                read.bytes = detail::strip_line_end(read.bytes) + " ... [line of " + std::to_string(read.length) +
                             " bytes cut]";
            else if (read.kind != LineSource::Kind::line)
                break;
            try {
                const std::string line =
                    detail::escape_controls(detail::strip_line_end(detail::decode_utf8_replace(read.bytes)));
                if (!line.empty() && !shared->closed) {
                    shared->write_stderr_file(line, false);
                    if (auto note = shared->tail.add(line)) log().debug("[%s] %s", shared->label, *note);
                }
                if (!source->line_waiting()) shared->flush_stderr_file();
            } catch (...) {
            }
        }
    } catch (const std::exception& e) {
        log().debug("%s stderr reader ended by a failure: %s", shared->label, e.what());
    } catch (...) {
    }
    shared->tail.finished(ticket);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Standard-error capture

void Hostlink::_settle_stderr(std::optional<double> timeout) { shared_->tail.settle(timeout); }

std::string Hostlink::_stderr_hint() {
    fs::path log_path;
    {
        std::lock_guard lock(shared_->log_mutex);
        log_path = shared_->log_path;
    }
    return shared_->tail.hint(log_path);
}

void Hostlink::_close_stderr_file() { shared_->close_stderr_file(); }

}  // namespace tsy::hostlink
