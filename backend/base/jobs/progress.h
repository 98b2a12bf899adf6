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
#include <vector>

#include "backend/base/core/json.h"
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
    // The job runner's own cancel request (the queued job's flag), asked besides
    // request_cancel(). Must not raise.
    std::function<bool()> cancel_source{};

    void status(const std::string& text) const;
    void warn(const std::string& text) const;
    void progress(std::int64_t current, std::int64_t total, const ProgressOptions& options = {});
    // The last report, none before the first.
    std::optional<ProgressReport> latest_progress() const;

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

}  // namespace tsy::progress
