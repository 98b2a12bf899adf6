#include "backend/masktrack/track_call.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "backend/base/core/logging.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::masktrack {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.masktrack");
    return logger;
}

std::string trimmed_lower(const std::string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    std::string out = first < last ? std::string(first, last) : std::string();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Runs the call's clean-up when the tracking call leaves, whichever way it leaves.
class CleanupGuard {
public:
    explicit CleanupGuard(TrackCall& call) : call_(call) {}
    ~CleanupGuard() {
        try {
            call_.cleanup();
        } catch (const std::exception& e) {
            log().warning("track clean-up failed: %s", e.what());
        } catch (...) {
            log().warning("track clean-up failed");
        }
    }
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;

private:
    TrackCall& call_;
};

}  // namespace

namespace detail {

std::string normalised_direction(const std::optional<std::string>& direction) {
    const std::string value = trimmed_lower(direction && !direction->empty() ? *direction : "bidirectional");
    if (!continue_plan::TRACK_DIRECTIONS.contains(value))
        throw ValueError("unsupported SAM3 track direction: '" + value + "'");
    return value;
}

std::string normalised_mode(const std::optional<std::string>& mode) {
    const std::string value = trimmed_lower(mode && !mode->empty() ? *mode : "continue");
    if (!TRACK_MODES.contains(value)) throw ValueError("unsupported SAM3 track mode: '" + value + "'");
    return value;
}

}  // namespace detail

std::int64_t SegmentationMixin::track_segmentation_layers(const TrackOptions& options) {
    weightbook::pins_resident_model resident(*this);
    TrackCall call(*this, options);
    return call.run();
}

TrackCall::TrackCall(SegmentationMixin& service_, TrackOptions options_)
    : service(service_), options(std::move(options_)) {}

std::int64_t TrackCall::run() {
    check_arguments();
    if (options._apply_corrections && options._vram_rollover_count == 0) return run_corrections();
    return track();
}

void TrackCall::check_arguments() {
    options.track_direction = detail::normalised_direction(options.track_direction);
    options.track_mode = detail::normalised_mode(options.track_mode);
    _wipe = *options.track_mode == "retrack" && options._vram_rollover_count == 0;
}

std::int64_t TrackCall::run_corrections() { return 0; }

TrackOptions TrackCall::correction_pass_options() const { return {}; }

std::int64_t TrackCall::track() {
    prepare_folders();
    create_run_state();
    CleanupGuard guard(*this);
    try {
        open_context();
        if (std::optional<std::int64_t> early = plan()) return *early;
        run_passes();
        return after_passes();
    } catch (const detail::SAM3RolloverRequested& request) {
        return on_rollover(request);
    } catch (const JobCancelledError&) {
        on_cancelled();
        throw;
    } catch (...) {
        on_failure();
        throw;
    }
}

// ---- working folders and run identity ----

void TrackCall::prepare_folders() {}

// ---- run state, job context and effective range ----

void TrackCall::create_run_state() {}

void TrackCall::open_context() {}

// ---- planning ----

std::optional<std::int64_t> TrackCall::plan() {
    start_state();
    if (auto early = triage_layers()) return early;
    plan_instances();
    if (auto early = plan_run_list()) return early;
    wake_tracker();
    reset_window();
    prepare_inflight();
    return std::nullopt;
}

void TrackCall::start_state() {}

std::optional<std::int64_t> TrackCall::triage_layers() { return std::nullopt; }

void TrackCall::plan_instances() {}

std::optional<std::int64_t> TrackCall::plan_run_list() { return std::nullopt; }

// ---- progress estimate and tracker wake-up ----

void TrackCall::wake_tracker() {}

void TrackCall::reset_hand_off() {}

// ---- tracked-window reset ----

void TrackCall::reset_window() {}

// ---- in-flight folders and write record ----

void TrackCall::prepare_inflight() {}

}  // namespace tsy::masktrack
