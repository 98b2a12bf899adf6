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
    // A bar's frame counter beside its units, when the bar keeps one.
    std::optional<std::int64_t> frame_current = std::nullopt;
    std::optional<std::int64_t> frame_total = std::nullopt;
    bool operator==(const ProgressReport&) const = default;
};

// One frame mark of a layer pass on the job's frame timeline.
struct RunFrameMark {
    std::int64_t layer = 0;
    std::int64_t index = 0;  // the frame's 0-based array index in the clip
    bool fills = false;      // true: the frame is made on the layer's row; false: only the tick moves
    bool operator==(const RunFrameMark&) const = default;
};

// The range of frames a layer pass works on; first and last -1 clear it.
struct TrackWindowMark {
    std::int64_t layer = 0;
    std::int64_t first = -1;
    std::int64_t last = -1;
    bool operator==(const TrackWindowMark&) const = default;
};

// The stretches a layer pass plans to work on, each (first, last) of frame indices; layer
// -1 with no stretch clears the plan shown.
struct TrackPlanMark {
    std::int64_t layer = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> stretches{};
    bool operator==(const TrackPlanMark&) const = default;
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
    // The frames the bar's frame counter counts against; none: no frame counter yet.
    std::optional<std::int64_t> frame_total = std::nullopt;
    // The whole bar is one walk over the frames: set_done moves the frame counter with the
    // units done (up to the frame total).
    bool one_pass_over_the_frames = false;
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
    std::function<void(const RunFrameMark&)> on_run_frame{};
    std::function<void(const TrackWindowMark&)> on_track_window{};
    std::function<void(const TrackPlanMark&)> on_track_plan{};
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
    void progress(const ProgressReport& report);
    // The last report, none before the first.
    std::optional<ProgressReport> latest_progress() const;
    // The scale that uncounted reports (an engine load's own progress) put on the bar, none
    // when there is none: an uncounted report of 0 of 0 ends it, and so does the next
    // counted report.
    std::optional<ProgressReport> uncounted_scale() const;

    // Timeline marks of a layer pass: `fills` true shows the frame as made on the layer's
    // row, false only moves the pass's tick to it.
    void emit_run_frame(std::int64_t layer, std::int64_t index, bool fills);
    // Lights the indices first..last (both included) as the range the pass works on for
    // the layer; -1 and -1 clear it.
    void emit_track_window(std::int64_t layer, std::int64_t first, std::int64_t last);
    // Shows the stretches a pass plans for the layer; -1 and no stretch clear the plan.
    void emit_track_plan(std::int64_t layer, const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches);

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
    std::optional<ProgressReport> uncounted_{};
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

struct InSectionOptions {
    // The bar's frame counter after the call; none leaves it as it was.
    std::optional<std::int64_t> frame_current = std::nullopt;
    std::string message{};
    // False for a report that does not measure the pace of the work (a stage change).
    bool timing_sample = true;
};

struct SetDoneOptions {
    std::string message{};
    bool timing_sample = true;
};

// A callback over a span of the current unit section: (done, total, text) places the bar
// done/total of the way through the span.
struct SectionCallbackOptions {
    double offset = 0.0;  // units from the section's start where the span begins
    std::optional<double> span = std::nullopt;  // units; none: the rest of the section
    // The frame counter follows `done` (a callback fed with frames).
    bool report_frames = false;
    // Put before the text each report carries ("<prefix>: <text>", the prefix alone when
    // the text is empty).
    std::string message_prefix{};
    bool timing_sample = true;
};
using SectionCallback = std::function<void(double done, double total, const std::string& text)>;

struct FractionOptions {
    double offset = 0.0;  // units from the section's start where the span begins
    std::optional<double> span = std::nullopt;  // units; none: the rest of the section
    std::optional<std::int64_t> frame_current = std::nullopt;
    // The bar's message after the call; none leaves it as it was.
    std::optional<std::string> message = std::nullopt;
    bool timing_sample = true;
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
//
// A bar can also be laid out in units of work: section(units) opens the next section of
// that many units where the previous one ended (the whole bar is the first section until
// one is opened), set_in_section places the bar a number of units into it and
// set_in_section_fraction a share of a span of it. Beside the units the bar can keep a
// frame counter against a frame total, which every report then carries.
class ProgressBar {
public:
    ProgressBar(ProgressContext& ctx, std::int64_t total, const BarOptions& options);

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

    // --- Units --------------------------------------------------------------------------
    // Opens the next section, `units` long (below 0 counts as 0), where the previous
    // section opened this way ended (at the bar's position for the first).
    void section(double units);
    // New totals; the bar keeps its position in units. `frame_total` none keeps the frame total.
    void set_total(std::int64_t total, std::optional<std::int64_t> frame_total = std::nullopt);
    // The bar stands `units` (clamped into the section) from the current section's start.
    void set_in_section(double units, const InSectionOptions& options = {});
    // The bar stands done/total of the way through the span that begins `offset` units
    // into the current section; total 0 or less places it at the span's start.
    void set_in_section_fraction(double done, double total, const FractionOptions& options = {});
    // The bar stands `units` (clamped into 0..total) from its start.
    void set_done(double units, const SetDoneOptions& options = {});
    // A callback that reports through set_in_section_fraction over the given span of the
    // section current when it is called. The bar must outlive it.
    SectionCallback as_section_callback(const SectionCallbackOptions& options = {});
    bool one_pass_over_the_frames() const { return one_pass_; }
    // Whether the last report measured the pace of the work.
    bool timing_sample() const;
    std::optional<std::int64_t> frame_current() const;
    std::optional<std::int64_t> frame_total() const;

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
    // (start, end) of the current section in units; the caller holds the lock.
    std::pair<double, double> section_units_locked() const;

    ProgressContext& ctx_;
    std::int64_t total_;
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
    // The current unit section, once section() opened one.
    std::optional<std::pair<double, double>> unit_section_{};
    std::optional<std::int64_t> frame_current_{};
    std::optional<std::int64_t> frame_total_{};
    bool one_pass_ = false;
    bool timing_sample_ = true;
};

}  // namespace tsy::progress
