#pragma once
// An engine load's own progress on the job's bar: uncounted reports that show the load
// without counting it as the job's work, and the end of that scale before the pass reports
// its first frame.
#include "backend/alphaflow/alphaflow.h"
#include "backend/clients/matting_service.h"

namespace tsy::alphaflow {

// Empty without a context; otherwise on_stage is the context's status and on_progress
// makes one uncounted report of (current, total) whose stage is the load's message.
clients::LoadReports _load_reports(ProgressContext* ctx);

// After the load: when the context's latest report is uncounted, one uncounted report of
// 0 of 0 (which ends the load's scale); nothing without a context, without a report or
// after a counted one.
void _end_load_scale(ProgressContext* ctx);

}  // namespace tsy::alphaflow
