/*
 * Moves the protocol to a private copy of standard output, points descriptor 1 at standard error,
 * and writes JSON records as lines under a shared lock. Installing comes before any other output
 * that must stay out of the protocol.
 */
#include "cli/server_base/emit_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

namespace tsy::emit_channel {

void ProtocolStream::write_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing a protocol line");
        }
        // A pipe may take only part: if 4096 of 5000 bytes go, the next round writes the other
        // 904.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

Channel install_emit_channel() {
    static std::mutex install_mutex;
    static Channel installed;
    std::lock_guard guard(install_mutex);
    if (installed.first) return installed;
    // Text still buffered here would otherwise come out on standard error after the switch.
    std::cout.flush();
    std::fflush(stdout);
    // Takes the lowest free descriptor from 3 up, never a standard one that happens to be closed.
    const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd < 0) throw std::system_error(errno, std::generic_category(), "keeping the protocol output");
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int err = errno;
        ::close(protocol_fd);
        throw std::system_error(err, std::generic_category(), "pointing standard output at standard error");
    }
    installed = Channel(std::make_shared<ProtocolStream>(protocol_fd), std::make_shared<std::mutex>());
    return installed;
}

Emitter make_emitter(std::shared_ptr<ProtocolStream> stream, std::shared_ptr<std::mutex> lock) {
    return [stream = std::move(stream), lock = std::move(lock)](const Json& record) {
        // Built before locking, so other writers wait only for the write itself.
        std::string line = json::dumps(record);
        line.push_back('\n');
        std::lock_guard guard(*lock);
        stream->write_all(line);
    };
}

}  // namespace tsy::emit_channel
