/*
 * Takes over the pipeline's work callback for the object's lifetime, thinning its calls into
 * request events, so overlapping objects on one pipeline must end in reverse order.
 */
#include "cli/erasehost/work_events.h"

#include <algorithm>

#include "cli/erasehost/server.h"
#include "engines/erase_cpu/pipeline.h"

namespace tsy::erasehost::detail {

Json work_event(const Json& req_id, std::int64_t done, std::int64_t total) {
    Json event = Json::object();
    event["id"] = req_id;
    event["type"] = "work";
    event["current"] = done;
    event["total"] = total;
    return event;
}

WorkEvents::WorkEvents(erase_cpu::CogVideoXFunInpaintPipeline& pipeline, const Json& req_id)
    : pipeline_(pipeline), before_(std::move(pipeline.on_work)) {
    long long sent = 0;
    pipeline_.on_work = [req_id, sent](long long done, long long total) mutable {
        // Rounded up and at least 1: a total of 1000 gives 1399 / 400 = 3.
        const long long share = std::max(1LL, (total + WORK_EVENTS_PER_PASS - 1) / WORK_EVENTS_PER_PASS);
        if (done < sent) sent = 0;  // the next call of the pass
        // The final count goes out even when short of a share, but not twice.
        if (done - sent < share && !(done == total && done > sent)) return;
        sent = done;
        emit(work_event(req_id, done, total));
    };
}

WorkEvents::~WorkEvents() { pipeline_.on_work = std::move(before_); }

}  // namespace tsy::erasehost::detail
