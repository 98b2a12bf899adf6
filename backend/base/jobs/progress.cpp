#include "backend/base/jobs/progress.h"

#include "backend/base/core/errors.h"

namespace tsy::progress {

ProgressContext::ProgressContext(ContextFields fields)
    : clip_name(std::move(fields.clip_name)), pipeline_name(std::move(fields.pipeline_name)) {}

void ProgressContext::status(const std::string& text) const {
    if (on_status) on_status(text);
}

void ProgressContext::warn(const std::string& text) const {
    if (on_warning) on_warning(text);
}

void ProgressContext::progress(std::int64_t current, std::int64_t total, const ProgressOptions& options) {
    ProgressReport report{.current = current, .total = total, .counted = options.counted, .stage = options.stage};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = report;
    }
    if (on_progress) on_progress(report);
}

std::optional<ProgressReport> ProgressContext::latest_progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

bool ProgressContext::is_cancelled() const {
    return cancel_requested_.load() || (cancel_source && cancel_source());
}

void ProgressContext::check_cancel() const {
    if (!is_cancelled()) return;
    const std::string what = pipeline_name.empty() ? std::string("Job") : pipeline_name;
    throw JobCancelledError(clip_name.empty() ? what + " cancelled" : what + " cancelled for '" + clip_name + "'");
}

}  // namespace tsy::progress
