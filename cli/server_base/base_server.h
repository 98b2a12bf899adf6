#pragma once
// The model servers' side of the engine line protocol, shared by every server program:
// the request lines from standard input, the watch on the parent process, the interrupt
// that ends a server's loop, and the cap on the server's share of the graphics card.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tsy::base_server {

// The longest request line a server takes by default: 64 MiB.
inline constexpr std::size_t DEFAULT_MAX_LINE_BYTES = 67108864;

struct CommandLinesOptions {
    int fd = 0;  // standard input
    std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES;
};

// Thrown (it is no std::exception, so failure guards let it pass) when an interactive
// interrupt arrives while the server waits for its next request line.
struct Interrupted {};

// Request lines read one at a time. A line is handed over without its line feed. Of a
// line longer than max_line_bytes only the first max_line_bytes + 1 bytes are kept and
// the rest is read and dropped: the caller sees a line over the limit, and memory never
// holds more than that however long the line is. The reader owns no descriptor.
class CommandLines {
public:
    explicit CommandLines(CommandLinesOptions options = {});

    // The next line, or none at the end of input (a last line without a line feed is
    // still a line). std::system_error when reading fails; Interrupted after an
    // interrupt (install_interrupt_handler).
    std::optional<std::string> next();

private:
    bool fill();

    CommandLinesOptions options_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

// The request lines of standard input, with the given limit.
CommandLines command_lines(CommandLinesOptions options = {});

// An interactive interrupt (SIGINT) no longer ends the process at once: it makes the
// next wait for a request line throw Interrupted, so that the server cleans up first.
void install_interrupt_handler();
bool interrupted();

// Watches, on a thread of its own, that the process that started this server is still
// its parent; when it has gone, writes "[name] parent process ended; exiting" to
// standard error and ends the process at once with status 0. A server started by a
// parent that dies therefore never lingers holding the card. Returns at once; a second
// call does nothing. `poll_seconds` is the watch's period. Where the system refuses the
// thread (a control group's pids.max), a warning says so and the server goes on without
// the watch: it then ends when the parent's end of its pipes closes.
void start_parent_watchdog(const std::string& name, double poll_seconds = 0.5);

// Caps this process's share of the graphics card at TESSALY_CUDA_MEM_FRACTION (a
// fraction in (0, 1] of the card's memory) through the device probe, so that a server
// leaves the room its parent was told to keep. Nothing without a CUDA device or without
// the setting; an unusable value is logged and ignored. The probe's failure to set the
// cap reaches the caller.
void cap_card();

struct CleanupCudaOptions {
    bool synchronize = true;  // wait for the device's queued work first
    std::function<void(const std::string&)> log{};  // told what was released; none: silent
};

// Hands the allocator's cached device memory that no live tensor holds back to the driver.
// Nothing without a CUDA device (the log is told so). The probe's failures reach the caller.
void cleanup_cuda(const CleanupCudaOptions& options = {});

}  // namespace tsy::base_server
