#pragma once
// A model server's request decoding: the input as the bytes of its standard input, read
// line by line as the server reads them, each line decoded under the server's reading
// rules. Every answer the loop would write for a line is one protocol line that reads back
// the same; a request's folders are held as the loop holds them on its receipt.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "backend/base/core/write_folders.h"
#include "cli/server_base/serve_lines.h"
#include "fuzz/fuzz_support.h"

namespace tsy::fuzz {

inline void decode_request_lines(const std::uint8_t* data, std::size_t size, const base_server::ServeHooks& rules) {
    using base_server::LineReading;
    const int fd = ::memfd_create("request-lines", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    // The server's own limit, and one that short inputs reach, for the over-long lines.
    base_server::ServeHooks short_lines = rules;
    short_lines.max_line_bytes = 64;
    const base_server::ServeHooks* const both[] = {&rules, &short_lines};
    for (const base_server::ServeHooks* hooks : both) {
        ::lseek(fd, 0, SEEK_SET);
        base_server::CommandLines lines({.fd = fd, .max_line_bytes = hooks->max_line_bytes});
        while (const auto raw = lines.next()) {
            if (raw->size() > hooks->max_line_bytes + 1) std::abort();  // kept more than its limit
            const LineReading reading = base_server::read_line(*raw, *hooks);
            switch (reading.kind) {
                case LineReading::Kind::blank:
                    break;
                case LineReading::Kind::event:
                    same_after_round_trip(reading.event);
                    break;
                case LineReading::Kind::refusal:
                    same_after_round_trip(base_server::failure_response(reading.refused_id, reading.refusal));
                    break;
                case LineReading::Kind::request:
                    same_after_round_trip(base_server::failure_response(reading.request.id, "Unknown command: " +
                                                                                                reading.request.command));
                    try {
                        (void)write_folders::pin(reading.request.params);
                    } catch (const std::exception&) {
                        // A refused folder fails the request in words.
                    }
                    break;
            }
        }
    }
    ::close(fd);
}

}  // namespace tsy::fuzz
