// Starting and ending the proxy's child: the command line and environment, the start-up
// wait, the kill and reset, the reaping, and the close, abort and unload.
#include "backend/engine_host/hostlink_internal.h"

#include "backend/engine_host/job_object.h"
#include "backend/base/children/proc_handles.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/weightdirs/settings.h"

namespace fs = std::filesystem;

namespace tsy::hostlink {
namespace detail {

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

bool wait_exit_or_output_end(const ChildProc& proc, ThreadDone* out_done, double seconds) {
    using Clock = subprocess::Backoff::Clock;
    const auto deadline = Clock::now() + to_ms(seconds);
    const bool pidfd = proc.child.pidfd() >= 0;
    subprocess::Backoff backoff;
    while (true) {
        if ((out_done && out_done->finished()) || proc.child.exited()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // With a pidfd the exit wakes the wait; without one it is looked for between pauses.
        const std::optional<std::chrono::milliseconds> step = pidfd ? left : backoff.next(deadline);
        if (!step) return false;
        pollfd p[2];
        nfds_t n = 0;
        if (out_done) p[n++] = pollfd{out_done->fd, POLLIN, 0};
        if (pidfd) p[n++] = pollfd{proc.child.pidfd(), POLLIN, 0};
        const int ms = static_cast<int>(std::min<long long>(step->count(), 1 << 30));
        if (n == 0)
            std::this_thread::sleep_for(*step);
        else if (::poll(p, n, ms) < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Child start and reset

void Hostlink::_terminate_process_tree(const std::shared_ptr<ChildProc>& proc) {
    const auto stop = stop_file();
    if (tuning_.stop_tree) {
        tuning_.stop_tree(proc->child, stop);
    } else if (tuning_.stop_grace_sec >= 0.0) {
        proc_handles::stop_process_tree(
            proc->child, stop, tuning_.stop_grace_sec,
            tuning_.term_grace_sec >= 0.0 ? std::optional<double>(tuning_.term_grace_sec) : std::nullopt);
    } else {
        proc_handles::stop_process_tree(proc->child, stop);
    }
}

std::optional<int> Hostlink::_exit_code(const std::shared_ptr<ChildProc>& proc) {
    if (!proc) return std::nullopt;
    try {
        std::optional<int> code = proc->child.returncode();
        if (!code && !proc->handed_off) code = proc->child.wait(std::chrono::milliseconds(1000));
        return code;
    } catch (...) {
        return std::nullopt;
    }
}

std::string Hostlink::_death_message(const std::string& when, const std::shared_ptr<ChildProc>& proc) {
    _settle_stderr();
    const std::optional<int> code = _exit_code(proc);
    const std::string memory = detail::out_of_memory_text(
        label_, code, proc ? proc->oom_kills_at_start : std::nullopt, memory_budget::oom_kills(), memory_budget::group_limit());
    return detail::death_message(label_, when, code, shared_->tail.lines(), memory + _stderr_hint());
}

void Hostlink::_end_dead_child() {
    // A server that closed its output may still run, and helpers of a dead one may
    // linger: nothing of it outlives the request.
    try {
        _kill_and_reset();
    } catch (const std::exception& e) {
        log().warning("%s: ending the dead child failed: %s", label_, describe_exception(e));
    } catch (...) {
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
    if (failed_start_ && now() - failed_start_->first < startup_timeout_) {
        log().info("%s not started again: it did not signal ready %.1fs ago", label_, now() - failed_start_->first);
        throw ServerError(failed_start_->second);
    }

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
    proc->oom_kills_at_start = memory_budget::oom_kills();
    proc->child = subprocess::spawn(spawn_options);
    out->fd = proc->child.release_stdout();
    err->fd = proc->child.release_stderr();
    err->max_line = LineSource::STDERR_MAX_LINE;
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
        detail::start_exit_watch(shared_, proc, done);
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
            const std::string message = _death_message("during startup", proc);
            _end_dead_child();
            throw EngineDiedError(message);
        }
        if (type == "server_ready") {
            log().info("%s ready", label_);
            failed_start_.reset();
            return;
        }
        log().warning("%s pre-ready event: %s", label_, values::str(*event));
    }
    const std::string hint = _stderr_hint();
    _kill_and_reset();
    const std::string failure = detail::startup_timeout_message(label_, startup_timeout_, hint);
    failed_start_.emplace(now(), failure);
    throw ServerError(failure);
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
    if (!current_proc()) {
        _close_stderr_file();
        _reap_if_idle();
        return;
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
                // The server's answer to its shutdown is no stray, though nobody reads it.
                current_inbox()->expect(std::string("shutdown"));
                _send_raw(Json{{"id", "shutdown"}, {"command", "shutdown"}, {"params", Json::object()}});
            } catch (...) {
            }
            detail::wait_exit_or_output_end(*proc, reader_thread_.get(), timeout);
        }
        // Also when it ended its output or exited: a server that closed its output may
        // live on, and helpers of one that exited may still run.
        if (proc) {
            try {
                _terminate_process_tree(proc);
            } catch (...) {
                stop_failure = std::current_exception();
            }
            proc->close_pipes();
            detail::reap(proc, 1.0);
            // With its group killed and its pipes closed the child is gone for this link,
            // whether or not the reader has met the end of its output yet: a caller that
            // asks right after the close must not be told a child still lives.
            std::lock_guard lock(shared_->fields);
            shared_->stdout_eof = true;
        }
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
