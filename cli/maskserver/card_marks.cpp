/*
 * Each breadcrumb is built before the lock is taken, copied into the buffer not currently
 * published, then published by storing its index. The signal handler takes no lock and follows
 * that index, so the copy must finish before the store. Writers and readers outside the handler
 * share one mutex.
 */
#include "cli/maskserver/card_marks.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "backend/base/core/values.h"

namespace tsy::card_marks {

namespace {

constexpr std::size_t kMarkSize = 512;

// Two buffers, so the crash handler reads a whole breadcrumb while the next one is being
// written into the other.
char marks[2][kMarkSize] = {};
// Index of the published buffer; -1 until the first breadcrumb, and then the handler prints
// nothing.
std::atomic<int> live{-1};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_all(const char* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w <= 0) return;
        // A write may take fewer bytes than asked, so continue after those taken.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void on_fatal_signal(int sig) {
    const int index = live.load();
    if (index >= 0) {
        static const char head[] = "[card_marks] fatal signal during: ";
        write_all(head, sizeof head - 1);
        write_all(marks[index], ::strnlen(marks[index], kMarkSize));
        write_all("\n", 1);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_handlers() {
    for (int sig : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // Restores the default action on entry, so the raise in the handler ends the process.
        action.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &action, nullptr);
    }
}

std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void command(std::string_view command, const Json& req_id, std::string_view phase) noexcept {
    try {
        static std::once_flag installed;
        std::call_once(installed, install_handlers);
        std::string text(command);
        text += " id=";
        text += values::str(req_id);
        text += " ";
        text.append(phase);
        std::lock_guard lock(write_mutex());
        // From -1 or 1 this gives 0, from 0 it gives 1.
        const int next = live.load() == 0 ? 1 : 0;
        // Leaves room for the terminator: 600 bytes are cut to 511.
        const std::size_t n = std::min(text.size(), kMarkSize - 1);
        std::memcpy(marks[next], text.data(), n);
        marks[next][n] = '\0';
        live.store(next);
    } catch (...) {
    }
}

std::string current() {
    // Without the lock, two further commands could overwrite this buffer during the copy.
    std::lock_guard lock(write_mutex());
    const int index = live.load();
    if (index < 0) return {};
    return std::string(marks[index], ::strnlen(marks[index], kMarkSize));
}

}  // namespace tsy::card_marks
