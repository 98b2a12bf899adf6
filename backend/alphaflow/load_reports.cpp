/*
 * Links an engine load's callbacks to the job's progress context, with every report marked
 * uncounted.
 */
#include "backend/alphaflow/load_reports.h"

namespace tsy::alphaflow {

// The callbacks keep the raw pointer, so the context must outlive the returned reports.
clients::LoadReports _load_reports(ProgressContext* ctx) {
    if (!ctx) return {};
    clients::LoadReports reports;
    reports.on_stage = [ctx](const std::string& text) { ctx->status(text); };
    reports.on_progress = [ctx](std::int64_t current, std::int64_t total, const std::string& message) {
        ctx->progress(current, total, {.counted = false, .stage = message});
    };
    return reports;
}

void _end_load_scale(ProgressContext* ctx) {
    if (!ctx) return;
    // A counted report is the pass's own and must not be reset.
    const auto latest = ctx->latest_progress();
    if (!latest || latest->counted) return;
    ctx->progress(0, 0, {.counted = false});
}

}  // namespace tsy::alphaflow
