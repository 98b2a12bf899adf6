#pragma once
// The protocol channel of a model server. Standard output carries protocol lines only,
// yet libraries print to it (progress bars, warnings, a stray printf). At start the
// server keeps a private duplicate of descriptor 1 for its protocol lines and points
// descriptor 1 at standard error, so whatever prints to standard output from then on
// lands among the diagnostics and can never break a protocol line.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "backend/base/core/json.h"

namespace tsy::emit_channel {

// The private protocol descriptor. Writes whole buffers, with nothing kept back.
class ProtocolStream {
public:
    explicit ProtocolStream(int fd) : fd_(fd) {}
    ProtocolStream(const ProtocolStream&) = delete;
    ProtocolStream& operator=(const ProtocolStream&) = delete;

    int fd() const { return fd_; }
    // All of `bytes`, retrying short writes. std::system_error when the descriptor fails
    // (EPIPE once the parent has gone).
    void write_all(std::string_view bytes);

private:
    int fd_;
};

using Channel = std::pair<std::shared_ptr<ProtocolStream>, std::shared_ptr<std::mutex>>;

// Takes over descriptor 1 as described above and answers the protocol stream and the
// lock that every writer of protocol lines holds. Pending C and C++ standard output is
// flushed to the protocol first. A second call answers the same pair. std::system_error
// when the descriptors cannot be duplicated.
Channel install_emit_channel();

using Emitter = std::function<void(const Json&)>;

// A writer of one record as one line: the JSON codec's bytes (", " and ": " separators,
// non-ASCII escaped) and a line feed, written in one go under `lock`, so lines of
// several threads never interleave. Fails as the stream fails.
Emitter make_emitter(std::shared_ptr<ProtocolStream> stream, std::shared_ptr<std::mutex> lock);

}  // namespace tsy::emit_channel
