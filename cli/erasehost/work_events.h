#pragma once
// The fill's progress through its work, as events of the request that runs it: between
// the denoising steps' own events (a fill spends little of its time in its steps), and in
// Pass 1, which sends none during its run, the only sign that the run goes on. An event is
// {"id", "type": "work", "current", "total"}: the work done and the whole work, in the
// engine's units of equal cost; a reader that does not know the type passes it over.
#include <cstdint>
#include <functional>
#include <memory>

#include "backend/base/core/json.h"

namespace tsy::erase_cpu {
class CogVideoXFunInpaintPipeline;
}

namespace tsy::erasehost::detail {

// A pass sends at most about this many work events, however long its clip: one each
// time another such share of the work is done, and one at its end.
inline constexpr std::int64_t WORK_EVENTS_PER_PASS = 400;

Json work_event(const Json& req_id, std::int64_t done, std::int64_t total);

// For its life, the pipeline's work listener sends the request's work events through
// `emit`; the listener it found is put back when it ends.
class WorkEvents {
public:
    WorkEvents(erase_cpu::CogVideoXFunInpaintPipeline& pipeline, const Json& req_id);
    ~WorkEvents();
    WorkEvents(const WorkEvents&) = delete;
    WorkEvents& operator=(const WorkEvents&) = delete;

private:
    erase_cpu::CogVideoXFunInpaintPipeline& pipeline_;
    std::function<void(long long, long long)> before_;
};

}  // namespace tsy::erasehost::detail
