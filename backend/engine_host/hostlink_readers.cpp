// The proxy's reader threads: one child's standard output into its inbox, its standard
// error into the tail and the log file.
#include "backend/engine_host/hostlink_internal.h"

#include <ctime>

#include "backend/base/core/values.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {
namespace detail {

void Shared::write_stderr_file(const std::string& line) {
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

void Shared::close_stderr_file() {
    std::lock_guard lock(log_mutex);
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

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Standard-error capture

void Hostlink::_settle_stderr(std::optional<double> timeout) { shared_->tail.settle(timeout); }

std::string Hostlink::_stderr_hint() { return shared_->tail.hint(shared_->log_path); }

void Hostlink::_close_stderr_file() { shared_->close_stderr_file(); }

}  // namespace tsy::hostlink
