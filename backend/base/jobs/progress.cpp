#include "backend/base/jobs/progress.h"

#include <algorithm>
#include <cmath>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress_texts.h"

namespace tsy::progress {

ProgressContext::ProgressContext(ContextFields fields)
    : clip_name(std::move(fields.clip_name)), pipeline_name(std::move(fields.pipeline_name)) {}

void ProgressContext::status(const std::string& text) const {
    if (on_status) on_status(text);
}

void ProgressContext::warn(const std::string& text) const {
    if (on_warning) on_warning(text);
}

void ProgressContext::emit_frame_mask(std::int64_t frame_index, std::int64_t layer_id,
                                      const std::string& mask_b64) const {
    if (on_frame_mask) on_frame_mask(frame_index, layer_id, mask_b64);
}

std::function<void(const card_residency::Finding&)> ProgressContext::shortage_warning(const std::string& engine) const {
    return [this, engine](const card_residency::Finding& finding) { warn(engine + ": " + finding.summary); };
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

// --- ProgressBar -------------------------------------------------------------------------

std::shared_ptr<ProgressBar> ProgressContext::bar(std::int64_t total, const BarOptions& options) {
    return std::make_shared<ProgressBar>(*this, total, options.counted);
}

std::function<void(std::int64_t, std::int64_t)> ProgressContext::proxy_progress() {
    return [this](std::int64_t current, std::int64_t total) {
        progress(current, total, {.counted = false, .stage = std::string(progress_texts::shown(progress_texts::BUILDING_PROXY))});
    };
}

ProgressBar::ProgressBar(ProgressContext& ctx, std::int64_t total, bool counted)
    : ctx_(ctx), total_(total), counted_(counted) {}

void ProgressBar::divide(const std::vector<double>& weights) {
    {
        std::lock_guard lock(mutex_);
        double sum = 0.0;
        for (double w : weights) sum += std::max(w, 0.0);
        stretches_.clear();
        if (weights.empty()) {
            stretches_.push_back({0.0, 1.0});
        } else {
            double at = 0.0;
            for (double w : weights) {
                const double share = sum > 0.0 ? std::max(w, 0.0) / sum : 1.0 / static_cast<double>(weights.size());
                stretches_.push_back({at, at + share});
                at += share;
            }
            stretches_.back().second = 1.0;
        }
        section_ = 0;
        fraction_ = 0.0;
    }
    report();
}

void ProgressBar::enter(std::int64_t index, const EnterOptions& options) {
    {
        std::lock_guard lock(mutex_);
        const auto last = static_cast<std::int64_t>(stretches_.size()) - 1;
        section_ = std::clamp<std::int64_t>(index, 0, last);
        fraction_ = stretches_[static_cast<std::size_t>(section_)].first;
        stage_ = options.stage;
        silent_ = options.silent;
        message_ = options.message;
        until_.reset();
        stage_shares_ = {0.0, 1.0};
    }
    report();
}

void ProgressBar::name_stage(const std::string& stage, const NameStageOptions& options) {
    {
        std::lock_guard lock(mutex_);
        stage_ = stage;
        silent_ = options.silent;
        stage_shares_ = options.shares;
    }
    report();
}

void ProgressBar::set_share(double share, const ShareOptions& options) {
    {
        std::lock_guard lock(mutex_);
        const auto [start, end] = stretches_[static_cast<std::size_t>(section_)];
        const double s = std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 0.0;
        fraction_ = start + s * (end - start);
        until_ = options.until;
        message_ = options.message;
    }
    report();
}

void ProgressBar::finish_section(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        fraction_ = stretches_[static_cast<std::size_t>(section_)].second;
        message_ = message;
        until_.reset();
    }
    report();
}

void ProgressBar::done_all(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        section_ = static_cast<std::int64_t>(stretches_.size()) - 1;
        fraction_ = 1.0;
        message_ = message;
        until_.reset();
    }
    report();
}

void ProgressBar::report() {
    std::int64_t current = 0;
    std::string stage;
    {
        std::lock_guard lock(mutex_);
        current = static_cast<std::int64_t>(std::llround(fraction_ * static_cast<double>(total_)));
        stage = stage_;
    }
    ctx_.progress(current, total_, {.counted = counted_, .stage = stage});
}

double ProgressBar::position() const {
    std::lock_guard lock(mutex_);
    return fraction_ * static_cast<double>(total_);
}
std::int64_t ProgressBar::section() const {
    std::lock_guard lock(mutex_);
    return section_;
}
std::string ProgressBar::stage() const {
    std::lock_guard lock(mutex_);
    return stage_;
}
std::string ProgressBar::message() const {
    std::lock_guard lock(mutex_);
    return message_;
}
bool ProgressBar::silent() const {
    std::lock_guard lock(mutex_);
    return silent_;
}
std::optional<double> ProgressBar::until() const {
    std::lock_guard lock(mutex_);
    return until_;
}
std::pair<double, double> ProgressBar::stage_shares() const {
    std::lock_guard lock(mutex_);
    return stage_shares_;
}
std::vector<std::pair<double, double>> ProgressBar::stretches() const {
    std::lock_guard lock(mutex_);
    return stretches_;
}

}  // namespace tsy::progress
