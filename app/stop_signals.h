#pragma once
// A stop request from outside (SIGTERM from a farm manager or a shell's kill, SIGINT from
// Ctrl-C, SIGHUP from a closed terminal) while the application does long work. Ended by
// the signal's default action, the application would leave its work half done: a removal
// version folder without its run record, an engine server's staged copies of the movies.
//
// watch_stop_signals() blocks those signals in every thread and takes them on a thread of
// its own. While a StopSignals lives, the first one is turned into a call of its
// `on_stop`, so the work can be cancelled and end the way a cancel ends it. A signal with
// no StopSignals alive, and a second one after a stop request, end the program at once
// by the signal's default action, as before.
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

namespace tsy::app {

// Call first in main, before any thread is started: a thread started earlier would keep
// the signals unblocked and could still be ended by them. The engine servers and other
// children start with no signal blocked.
void watch_stop_signals();

class StopSignals {
public:
    // `on_stop` gets the signal's number; it runs on the watching thread, which holds
    // back any later signal until it returns, and never after the StopSignals is gone.
    explicit StopSignals(std::function<void(int)> on_stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked for the stop, 0 while none has.
    int received() const;
    // "SIGTERM", "SIGINT" or "SIGHUP" for the signals watched; "signal N" for another.
    static std::string name(int sig);

    // When a stop was asked for: flushes `streams` and ends the program by the same
    // signal with its default action, so the parent sees how the program was stopped
    // (a shell's 143 for SIGTERM). Returns when none was.
    void end_if_stopped(std::initializer_list<std::ostream*> streams) const;
    // The same for the signal `sig`, from any thread: flushes `streams` and ends the
    // program by `sig` with its default action.
    [[noreturn]] static void end_by_signal(int sig, std::initializer_list<std::ostream*> streams);
};

}  // namespace tsy::app
