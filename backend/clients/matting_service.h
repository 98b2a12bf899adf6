#pragma once
// The matting service client: owns the matting host child and turns each call into one
// command of the engine line protocol. Every call blocks until answered; a failed answer,
// a stall, the child's death or an abort raises ServerError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/base/core/json.h"
#include "backend/clients/engine.h"

namespace tsy::clients {

// The folders a run request names for the host to read (its frames, masks, hints and
// marks). A job holds them as it checked them and hands their identities over with the
// folder it writes, so the host reads only the folders the job checked.
inline constexpr const char* READ_FOLDER_KEYS[] = {"frames_dir", "masks_dir", "hint_dir", "marks_dir"};

// The progress reports of an engine load; both may be empty.
struct LoadReports {
    OnStage on_stage{};
    OnProgress on_progress{};
};

// The callbacks of a run.
struct RunCallbacks {
    OnProgress on_progress{};  // (frames done, frame total, message)
    OnStage on_stage{};
    OnRecord on_artifact{};
    OnShortage on_shortage{};
};

// The scoped block of a load started ahead: made on entry, ended when destroyed (also
// when an exception leaves the block). start() is how a pass asks for the engine.
class LoadingAhead {
public:
    virtual ~LoadingAhead();
    virtual std::function<void()> start() = 0;
};

// Asked before the host claims the card: (reason, keep_segmenter) -> whether anything
// was freed. An empty reason means "the matting host".
using OnBeforeClaim = std::function<bool(const std::string& reason, bool keep_segmenter)>;
// A test that the client applies when it decides, e.g. "no job running or waiting".
using IdleTest = std::function<bool()>;

class MattingService {
public:
    virtual ~MattingService();

    CallbackSlot<OnBeforeClaim> on_before_claim;

    // --- What the residency calls -------------------------------------------------------
    // Asks the host's resident engine to leave the card before another family uses it;
    // true when it is leaving by ending its child (which the caller then waits for).
    virtual bool leave_the_card(bool for_segmenter, const std::string& reason) = 0;
    // Stops the matting host.
    virtual void shutdown() = 0;
    // Ends the child's current work at once, from any thread.
    virtual void abort() = 0;
    // Whether the host is serving a request right now; waits at most lock_timeout seconds
    // for the client's own lock.
    virtual bool serving(double lock_timeout) = 0;

    // --- What the matting pipelines call -----------------------------------------------
    virtual void announce_first_request(const Json& request) = 0;
    virtual void forget_announcement() = 0;
    // `params`: the engine's load keywords.
    virtual Json load(const std::string& engine_name, const LoadReports& reports, const Json& params) = 0;
    virtual Json run(const Json& request, const std::optional<Json>& read_ahead, const RunCallbacks& callbacks) = 0;
    virtual std::unique_ptr<LoadingAhead> loading_ahead(const std::string& engine_name, const LoadReports& reports,
                                                        bool when_asked, const Json& params) = 0;
    // Loads only while `idle` holds; blocks until done; true when the engine is resident.
    virtual bool load_when_idle(const std::string& engine_name, IdleTest idle, bool keep_segmenter,
                                const Json& params) = 0;
    // Lets the child start leaving when `idle` holds; no wait; true when let go.
    virtual bool let_go_when_idle(IdleTest idle, const std::string& next_engine) = 0;
    // The loaded engine's memory preflight for `total` frames fed at `width` x `height`:
    // empty when they fit the card. A service without one raises ServerError.
    virtual Json memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total);
    // Progress as (done, total, unit).
    virtual Json temporal_smooth(const Json& request, const OnProgress& on_progress) = 0;
    virtual Json trimap_flow(const Json& jobs, const Json& size, const OnProgress& on_progress) = 0;
    virtual Json trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                      const std::filesystem::path& cache_dir,
                                      const std::filesystem::path& out_dir) = 0;
};

}  // namespace tsy::clients
