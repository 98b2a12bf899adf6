/*
 * Carries a job's progress, status text, warnings and frame marks to whatever listeners are set on
 * a context, and lets long work ask whether it was cancelled. A ProgressBar keeps its position as
 * a fraction from 0 to 1 and turns it into units of its total only when it reports. Its setters
 * change the state under the bar's mutex, release it, and then call report(), which locks again to
 * build a ProgressReport and hands it to the context. The context remembers that report under a
 * mutex of its own and calls the listener once the mutex is free. Work is placed either in
 * weighted stretches (divide, enter, set_share) or in sections measured in units (section,
 * set_in_section).
 */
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

// The returned function holds a plain pointer to this context, so the context must outlive it; the
// engine name is copied.
std::function<void(const card_residency::Finding&)> ProgressContext::shortage_warning(const std::string& engine) const {
    return [this, engine](const card_residency::Finding& finding) { warn(engine + ": " + finding.summary); };
}

void ProgressContext::progress(std::int64_t current, std::int64_t total, const ProgressOptions& options) {
    progress(ProgressReport{.current = current, .total = total, .counted = options.counted, .stage = options.stage});
}

void ProgressContext::progress(const ProgressReport& report) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = report;
        // An uncounted 0 of 0 is the signal that an uncounted scale has ended. A counted report
        // clears the scale too, so uncounted_scale() gives a value only while the newest report is
        // an uncounted one with a number in it. latest_ keeps every report, the clearing one
        // included.
        if (!report.counted && report.current == 0 && report.total == 0)
            uncounted_.reset();
        else if (!report.counted)
            uncounted_ = report;
        else
            uncounted_.reset();
    }
    // Called after the lock is released, so a listener may call latest_progress() or
    // uncounted_scale() without deadlocking on mutex_.
    if (on_progress) on_progress(report);
}

std::optional<ProgressReport> ProgressContext::uncounted_scale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uncounted_;
}

void ProgressContext::emit_run_frame(std::int64_t layer, std::int64_t index, bool fills) {
    if (on_run_frame) on_run_frame(RunFrameMark{.layer = layer, .index = index, .fills = fills});
}

void ProgressContext::emit_track_window(std::int64_t layer, std::int64_t first, std::int64_t last) {
    if (on_track_window) on_track_window(TrackWindowMark{.layer = layer, .first = first, .last = last});
}

void ProgressContext::emit_track_plan(std::int64_t layer,
                                      const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches) {
    if (on_track_plan) on_track_plan(TrackPlanMark{.layer = layer, .stretches = stretches});
}

std::optional<ProgressReport> ProgressContext::latest_progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

bool ProgressContext::is_cancelled() const {
    // The stored request is tested first, so cancel_source is not asked once a cancel has been
    // requested here.
    return cancel_requested_.load() || (cancel_source && cancel_source());
}

// Stops work by exception, so it belongs at points where unwinding is acceptable. With no pipeline
// name and the clip "a" the text reads "Job cancelled for 'a'".
void ProgressContext::check_cancel() const {
    if (!is_cancelled()) return;
    const std::string what = pipeline_name.empty() ? std::string("Job") : pipeline_name;
    throw JobCancelledError(clip_name.empty() ? what + " cancelled" : what + " cancelled for '" + clip_name + "'");
}

// --- ProgressBar -------------------------------------------------------------------------

std::shared_ptr<ProgressBar> ProgressContext::bar(std::int64_t total, const BarOptions& options) {
    // The bar keeps a reference to this context, not a share in it: holding the shared_ptr does
    // not keep the context alive.
    return std::make_shared<ProgressBar>(*this, total, options);
}

std::function<void(std::int64_t, std::int64_t)> ProgressContext::proxy_progress() {
    return [this](std::int64_t current, std::int64_t total) {
        // Sent as uncounted, so it stands as the uncounted scale until a counted report or an
        // uncounted 0 of 0 follows.
        progress(current, total, {.counted = false, .stage = std::string(progress_texts::shown(progress_texts::BUILDING_PROXY))});
    };
}

ProgressBar::ProgressBar(ProgressContext& ctx, std::int64_t total, const BarOptions& options)
    : ctx_(ctx),
      total_(total),
      counted_(options.counted),
      frame_total_(options.frame_total),
      one_pass_(options.one_pass_over_the_frames) {}

// Cuts the bar into consecutive stretches in proportion to the weights and goes back to its start.
// Weights {1, 3} give {0, 0.25} and {0.25, 1}. Negative weights count as 0, and when nothing
// positive is left all stretches are equally long. At least one stretch always results, which the
// indexing in enter() and set_share() relies on.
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
            // Adding up the shares can miss 1 by a rounding error; the last stretch is pinned so
            // that finishing it fills the bar.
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
        // An index outside the stretches lands on the first or the last one instead of reading
        // past the vector.
        section_ = std::clamp<std::int64_t>(index, 0, last);
        fraction_ = stretches_[static_cast<std::size_t>(section_)].first;
        stage_ = options.stage;
        silent_ = options.silent;
        message_ = options.message;
        // What the previous stretch left behind, its until value and stage shares, must not carry
        // over into this one.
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

// Places the bar within the current stretch: in {0.25, 1} a share of 0.5 gives 0.25 + 0.5 * 0.75 =
// 0.625. A share that is not finite counts as 0, the start of the stretch.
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
        // A section opened by section() takes precedence over the stretch. Its end is in units and
        // has to be divided by the total; with a total of 0 the bar counts as full.
        if (unit_section_) {
            const double t = static_cast<double>(total_);
            fraction_ = t > 0.0 ? std::clamp(unit_section_->second / t, 0.0, 1.0) : 1.0;
        } else {
            fraction_ = stretches_[static_cast<std::size_t>(section_)].second;
        }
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

// Start and end of the current section in units; the caller must hold mutex_. Without a section
// opened by section(), the stretch is scaled: {0.25, 1} of a total of 200 gives {50, 200}.
std::pair<double, double> ProgressBar::section_units_locked() const {
    if (unit_section_) return *unit_section_;
    const auto [a, b] = stretches_[static_cast<std::size_t>(section_)];
    const double t = static_cast<double>(total_);
    return {a * t, b * t};
}

void ProgressBar::section(double units) {
    {
        std::lock_guard lock(mutex_);
        const double t = static_cast<double>(total_);
        // A new section starts where the last one was to end, even if the bar never got there, so
        // skipped work does not shift later sections. On a fresh bar, section(30) and then
        // section(50) give {0, 30} and {30, 80}. The first one starts at the bar's present
        // position.
        const double start = unit_section_ ? unit_section_->second : fraction_ * t;
        const double span = std::isfinite(units) ? std::max(units, 0.0) : 0.0;
        unit_section_ = std::pair<double, double>{start, start + span};
        fraction_ = t > 0.0 ? std::clamp(start / t, 0.0, 1.0) : 0.0;
        message_.clear();
        until_.reset();
    }
    report();
}

void ProgressBar::set_total(std::int64_t total, std::optional<std::int64_t> frame_total) {
    {
        std::lock_guard lock(mutex_);
        // Taken with the old total, before it is replaced: the position is kept in units, not as a
        // fraction. At 50 of 100, a new total of 200 leaves the bar at 50, a fraction of 0.25.
        const double at = fraction_ * static_cast<double>(total_);
        total_ = std::max<std::int64_t>(total, 0);
        const double t = static_cast<double>(total_);
        fraction_ = t > 0.0 ? std::clamp(at / t, 0.0, 1.0) : 0.0;
        if (frame_total) frame_total_ = frame_total;
    }
    report();
}

void ProgressBar::set_in_section(double units, const InSectionOptions& options) {
    {
        std::lock_guard lock(mutex_);
        const auto [start, end] = section_units_locked();
        // Units are counted from the section's start and held inside it: 20 units in {30, 80} of
        // 100 put the bar at 0.5.
        const double u = std::isfinite(units) ? std::clamp(units, 0.0, std::max(end - start, 0.0)) : 0.0;
        const double t = static_cast<double>(total_);
        fraction_ = t > 0.0 ? std::clamp((start + u) / t, 0.0, 1.0) : 0.0;
        // A frame number not given leaves the last one standing, while the message is always
        // replaced.
        if (options.frame_current) frame_current_ = options.frame_current;
        message_ = options.message;
        timing_sample_ = options.timing_sample;
    }
    report();
}

// Maps done/total onto part of the current section, beginning `offset` units in and `span` units
// long (the rest of the section by default). In {30, 80} of 100, offset 10 and span 20 make 5 of
// 10 land at 40 + 0.5 * 20 = 50. The result never passes the section's end, however long the span.
// Unlike set_in_section(), a message not given keeps the old one.
void ProgressBar::set_in_section_fraction(double done, double total, const FractionOptions& options) {
    {
        std::lock_guard lock(mutex_);
        const auto [start, end] = section_units_locked();
        const double begin = std::clamp(start + options.offset, start, std::max(start, end));
        const double span = options.span ? std::max(*options.span, 0.0) : std::max(end - begin, 0.0);
        const double share = (total > 0.0 && std::isfinite(done)) ? std::clamp(done / total, 0.0, 1.0) : 0.0;
        const double at = std::min(begin + share * span, std::max(start, end));
        const double t = static_cast<double>(total_);
        fraction_ = t > 0.0 ? std::clamp(at / t, 0.0, 1.0) : 0.0;
        if (options.frame_current) frame_current_ = options.frame_current;
        if (options.message) message_ = *options.message;
        timing_sample_ = options.timing_sample;
    }
    report();
}

// Units here count from the start of the whole bar, not of a section, and the current section
// stays as it was.
void ProgressBar::set_done(double units, const SetDoneOptions& options) {
    {
        std::lock_guard lock(mutex_);
        const double t = static_cast<double>(total_);
        const double u = std::isfinite(units) ? std::clamp(units, 0.0, std::max(t, 0.0)) : 0.0;
        fraction_ = t > 0.0 ? u / t : 0.0;
        // When the bar makes one pass over the frames, its units are the frames, so the frame
        // number follows from them: 41.6 units show as frame 42, capped at the frame total.
        if (one_pass_ && frame_total_)
            frame_current_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::llround(u)), 0, *frame_total_);
        message_ = options.message;
        timing_sample_ = options.timing_sample;
        until_.reset();
    }
    report();
}

SectionCallback ProgressBar::as_section_callback(const SectionCallbackOptions& options) {
    // Copies the options but points at this bar, which must outlive the callback.
    return [this, options](double done, double total, const std::string& text) {
        std::string message = options.message_prefix;
        // Prefix "Mask" and text "3/9" give "Mask: 3/9"; if one is empty the other stands alone.
        // With both empty the bar's message is cleared, since a message is always passed on.
        if (!text.empty()) message = message.empty() ? text : message + ": " + text;
        std::optional<std::int64_t> frame;
        if (options.report_frames && std::isfinite(done))
            frame = static_cast<std::int64_t>(std::llround(std::max(done, 0.0)));
        set_in_section_fraction(done, total,
                                {.offset = options.offset,
                                 .span = options.span,
                                 .frame_current = frame,
                                 .message = message,
                                 .timing_sample = options.timing_sample});
    };
}

// Each getter locks for itself, so two calls in a row may see the bar before and after another
// thread's change.
bool ProgressBar::timing_sample() const {
    std::lock_guard lock(mutex_);
    return timing_sample_;
}

std::optional<std::int64_t> ProgressBar::frame_current() const {
    std::lock_guard lock(mutex_);
    return frame_current_;
}

std::optional<std::int64_t> ProgressBar::frame_total() const {
    std::lock_guard lock(mutex_);
    return frame_total_;
}

// Must be called without mutex_ held, since it locks it. It reads the state anew, so if another
// thread moved the bar after the caller's change, the newer state is reported.
void ProgressBar::report() {
    ProgressReport r;
    {
        std::lock_guard lock(mutex_);
        r.current = static_cast<std::int64_t>(std::llround(fraction_ * static_cast<double>(total_)));
        r.total = total_;
        r.stage = stage_;
        // Frame fields stay unset only while neither number is known; one known alone is sent with
        // 0 for the other.
        if (frame_current_ || frame_total_) {
            r.frame_current = frame_current_.value_or(0);
            r.frame_total = frame_total_.value_or(0);
        }
    }
    r.counted = counted_;
    // Outside the lock, so a progress listener may read this bar's getters.
    ctx_.progress(r);
}

// The exact position in units; report() sends the same value rounded to a whole number.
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
