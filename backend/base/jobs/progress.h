#pragma once
// The job context handed to every pipeline: status lines, warnings and progress reports
// go to the callbacks the job runner connects, and the pipeline learns of cancellation
// through check_cancel() between its steps. The job dispatch sets the edit and trimap
// brush members before the pipeline runs.
//
// The callbacks and the cancel source are connected before the job starts; reports and
// cancel questions may then come from any thread (a matting client reports from its own).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/gpu/card_residency.h"
#include "backend/base/jobs/edit_history.h"

namespace tsy::progress {

struct ProgressReport {
    std::int64_t current = 0;
    std::int64_t total = 0;
    // An uncounted report makes a scale of its own instead of moving the frame count.
    bool counted = true;
    std::string stage{};
    bool operator==(const ProgressReport&) const = default;
};

struct ContextFields {
    std::string clip_name{};
    std::string pipeline_name{};
};

struct ProgressOptions {
    bool counted = true;
    std::string stage{};
};

struct BarOptions {
    // An uncounted bar reports a scale of its own instead of moving the frame count.
    bool counted = true;
};

class ProgressBar;

class ProgressContext {
public:
    explicit ProgressContext(ContextFields fields = {});
    ProgressContext(const ProgressContext&) = delete;
    ProgressContext& operator=(const ProgressContext&) = delete;

    std::string clip_name;
    std::string pipeline_name;

    // Where the context's reports go; an empty callback drops them.
    std::function<void(const std::string&)> on_status{};
    std::function<void(const std::string&)> on_warning{};
    std::function<void(const ProgressReport&)> on_progress{};
    // Each tracked mask as it streams in, for the viewer: (frame index, layer id, the mask
    // as base64 PNG).
    std::function<void(std::int64_t, std::int64_t, const std::string&)> on_frame_mask{};
    // The job runner's own cancel request (the queued job's flag), asked besides
    // request_cancel(). Must not raise.
    std::function<bool()> cancel_source{};

    void status(const std::string& text) const;
    void warn(const std::string& text) const;
    // Hands one streamed mask to on_frame_mask; dropped when none is connected.
    void emit_frame_mask(std::int64_t frame_index, std::int64_t layer_id, const std::string& mask_b64) const;
    // The hook an engine request calls when card memory runs short and slows it down:
    // each finding becomes a warning of the job, "<engine>: <summary>".
    std::function<void(const card_residency::Finding&)> shortage_warning(const std::string& engine) const;
    void progress(std::int64_t current, std::int64_t total, const ProgressOptions& options = {});
    // The last report, none before the first.
    std::optional<ProgressReport> latest_progress() const;

    // A bar of `total` units cut into weighted sections, reporting through this context.
    std::shared_ptr<ProgressBar> bar(std::int64_t total, const BarOptions& options = {});
    // The progress callback for a clip's frame-folder lookup while it rebuilds a sequence:
    // (done, total), reported uncounted under the proxy-building stage.
    std::function<void(std::int64_t, std::int64_t)> proxy_progress();

    void request_cancel() { cancel_requested_.store(true); }
    // True once the job was asked to stop; never raises.
    bool is_cancelled() const;
    // Returns while the job may go on; JobCancelledError naming the clip once it was asked
    // to stop.
    void check_cancel() const;

    // --- Set by the job dispatch before the pipeline runs -------------------------------
    // The still current lease of the edit this job publishes; null for a job without one.
    std::shared_ptr<edit_history::EditLease> edit_lease{};
    // The frames (array indexes, in order) the leased edit changed; none without a range.
    std::optional<std::vector<std::int64_t>> edit_seed_frames{};
    // The job's parameters in a fast-frame trimap brush run, none otherwise.
    std::optional<Json> trimap_brush_params{};
    // The file whose appearance interrupts a trimap brush run's engine request.
    std::optional<std::filesystem::path> trimap_cancel_file{};

private:
    std::atomic<bool> cancel_requested_{false};
    mutable std::mutex mutex_;
    std::optional<ProgressReport> latest_{};
};

struct EnterOptions {
    std::string stage{};
    bool silent = false;
    std::string message{};
};

struct NameStageOptions {
    bool silent = false;
    // Start and end, 0 to 1, of the current part within the section.
    std::pair<double, double> shares{0.0, 1.0};
};

struct ShareOptions {
    // The share expected after the next report, none when unknown.
    std::optional<double> until = std::nullopt;
    std::string message{};
};

// One progress bar of a job, cut into weighted sections. A share of the current section
// maps linearly into the section's stretch; every call reports the bar's position to the
// context's progress callback (with the current stage) and nothing else. Owned by the code
// that asked for it; the context must outlive it.
class ProgressBar {
public:
    ProgressBar(ProgressContext& ctx, std::int64_t total, bool counted);

    // One section per weight, in order, each a stretch in proportion to its weight. Weights
    // below 0 count as 0; with no weight at all the bar is one section.
    void divide(const std::vector<double>& weights);
    // Section `index` (clamped into the sections) becomes current at 0 % of its stretch.
    void enter(std::int64_t index, const EnterOptions& options = {});
    // Names the current part of the section.
    void name_stage(const std::string& stage, const NameStageOptions& options = {});
    // `share` (clamped into 0..1) of the current section is done.
    void set_share(double share, const ShareOptions& options = {});
    // The current section is complete.
    void finish_section(const std::string& message = "");
    // The whole bar is complete.
    void done_all(const std::string& message = "");

    // Readings, for the job's display and for tests.
    double position() const;  // 0 .. total
    std::int64_t total() const { return total_; }
    bool counted() const { return counted_; }
    std::int64_t section() const;
    std::string stage() const;
    std::string message() const;
    bool silent() const;
    std::optional<double> until() const;
    std::pair<double, double> stage_shares() const;
    std::vector<std::pair<double, double>> stretches() const;  // each section's (start, end) of 0..1

private:
    void report();

    ProgressContext& ctx_;
    const std::int64_t total_;
    const bool counted_;
    mutable std::mutex mutex_;
    std::vector<std::pair<double, double>> stretches_{{0.0, 1.0}};
    std::int64_t section_ = 0;
    double fraction_ = 0.0;  // 0..1 of the whole bar
    std::string stage_{};
    std::string message_{};
    bool silent_ = false;
    std::optional<double> until_{};
    std::pair<double, double> stage_shares_{0.0, 1.0};
};

}  // namespace tsy::progress
