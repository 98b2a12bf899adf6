/*
 * Blocks the stop signals and collects them with sigwait on one detached thread, so the callback
 * runs as ordinary code instead of inside a signal handler. That thread and the StopSignals object
 * share g_on_stop and g_signal: the first signal is recorded and handed to the callback, and a
 * later one ends the process. watch_stop_signals() must run before other threads start, because
 * threads inherit the signal mask.
 */
#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tsy::app {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t g_watched;
std::mutex g_mutex;
std::function<void(int)> g_on_stop;  // under g_mutex; empty while no StopSignals lives
// Atomic because received() reads it without g_mutex.
std::atomic<int> g_signal{0};

// Ends the program by `sig` as an unhandled one would end it.
[[noreturn]] void end_by(int sig) {
    ::signal(sig, SIG_DFL);
    // A watched signal is blocked in this thread, so without the unblock raise() would only leave
    // it pending.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    // Reached only if the raise did not end the process; SIGTERM (15) then gives exit code 143.
    std::_Exit(128 + sig);
}

}  // namespace

void watch_stop_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigemptyset(&g_watched);
        for (int sig : STOP_SIGNALS) {
            struct sigaction now {};
            // A signal the program was started ignoring (nohup) stays ignored.
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&g_watched, sig);
        }
        // Blocked before the thread is created, so that it inherits the mask sigwait needs.
        if (::pthread_sigmask(SIG_BLOCK, &g_watched, nullptr) != 0) return;
        std::thread([] {
            ::pthread_setname_np(::pthread_self(), "stop-signals");
            for (;;) {
                int sig = 0;
                if (::sigwait(&g_watched, &sig) != 0) continue;
                {
                    std::lock_guard<std::mutex> hold(g_mutex);
                    if (g_on_stop && g_signal.load() == 0) {
                        // Stored before the call, so the callback already sees it through
                        // received(). The callback runs under g_mutex and must not create or
                        // destroy a StopSignals, which would deadlock.
                        g_signal = sig;
                        g_on_stop(sig);
                        continue;
                    }
                }
                end_by(sig);
            }
        }).detach();
    });
}

StopSignals::StopSignals(std::function<void(int)> on_stop) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_on_stop) throw std::logic_error("a StopSignals is already taking the stop signals");
    g_on_stop = std::move(on_stop);
    g_signal = 0;
}

StopSignals::~StopSignals() {
    // Waits for a running callback to return, so what it captured can be destroyed afterwards.
    std::lock_guard<std::mutex> hold(g_mutex);
    g_on_stop = nullptr;
}

int StopSignals::received() const { return g_signal.load(); }

std::string StopSignals::name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(sig);
    }
}

void StopSignals::end_if_stopped(std::initializer_list<std::ostream*> streams) const {
    const int sig = received();
    if (sig == 0) return;
    end_by_signal(sig, streams);
}

void StopSignals::end_by_signal(int sig, std::initializer_list<std::ostream*> streams) {
    for (std::ostream* s : streams)
        if (s) s->flush();
    // Comes after the stream flushes, which may write into C stdio buffers; death by signal
    // flushes nothing.
    std::fflush(nullptr);
    end_by(sig);
}

}  // namespace tsy::app
