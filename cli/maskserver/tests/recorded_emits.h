#pragma once
// The messages the segmentation server sends, recorded for the in-process tests. The server
// emits from its publishing threads as well as from the caller's (progress lines go out
// while frames are published), so the recording takes one message at a time, as the real
// emitter does.
#include <memory>
#include <mutex>
#include <vector>

#include "cli/maskserver/server.h"

namespace tsy::maskserver::test_support {

// For its lifetime every message emitted lands at the end of `sent`; the emitter it
// replaced is put back after.
class RecordedEmits {
public:
    explicit RecordedEmits(std::vector<Json>& sent) : saved_(module_state().emit) {
        module_state().emit = [&sent, mu = std::make_shared<std::mutex>()](const Json& message) {
            std::lock_guard lock(*mu);
            sent.push_back(message);
        };
    }
    ~RecordedEmits() { module_state().emit = saved_; }
    RecordedEmits(const RecordedEmits&) = delete;
    RecordedEmits& operator=(const RecordedEmits&) = delete;

private:
    emit_channel::Emitter saved_;
};

}  // namespace tsy::maskserver::test_support
