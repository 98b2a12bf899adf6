#pragma once
// A follower keeps one layer's R (its strands mix, see strands_mix) current behind the
// frames a run or a smoothing writes: it is told each frame as soon as it is written,
// makes that frame's R on a thread of its own while the run goes on, and makes the rest
// when the run ends (finish). A layer without a mix is refused: the follower then makes
// nothing and says why.
//
// frames_done may be called from any thread (a matting client's reporting thread), any
// number of times, before begin; begin, finish and abandon come from the job's thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/base/mattes/strands_mix.h"

namespace tsy::progress {
class ProgressContext;
}

namespace tsy::matte_review::follow_r {

struct FollowOptions {
    // "continue": a follower without `only` leaves frames whose R is not older than their
    // MEMatte frame; any other mode makes R on every frame it covers.
    std::string matte_mode = "continue";
    progress::ProgressContext* ctx = nullptr;
    // The radius the layer's MEMatte was smoothed with (0: not smoothed).
    std::int64_t temporal_smoothing = 0;
    // The lowest and highest disk numbers the run writes; none: every MEMatte frame.
    std::optional<std::pair<std::int64_t, std::int64_t>> expected = std::nullopt;
    // The layer's mix when the caller has read it already; none: read from its review.
    std::optional<Json> carry = std::nullopt;
    // The only frames the follower makes R on; none: those of `expected`.
    std::optional<std::vector<std::int64_t>> only = std::nullopt;
    std::shared_ptr<edit_history::EditLease> lease{};
    // Called before each R frame with its disk number; raises to stop the work. None: the
    // job context's check_cancel.
    std::function<void(std::int64_t)> check{};
    // The folder the run writes the layer's frames into (R is read from there).
    std::optional<std::filesystem::path> source_dir = std::nullopt;
    // The folder the smoothing was handed (R is read from its smoothed copies).
    std::optional<std::filesystem::path> hand_dir = std::nullopt;
    std::optional<std::string> layer_uid = std::nullopt;
};

class FollowR {
public:
    FollowR(std::filesystem::path clip_root, std::int64_t object_id, FollowOptions options = {});
    virtual ~FollowR();
    FollowR(const FollowR&) = delete;
    FollowR& operator=(const FollowR&) = delete;

    // Why the layer's R is skipped; none while the follower works.
    std::optional<std::string> refusal;
    // The folder from which MEMatte frames are read.
    std::filesystem::path mematte_dir;

    // Frames just written, in the order written; their R is made in the background.
    virtual void frames_done(const std::vector<std::int64_t>& disks);
    // The run has written its frames: refuses a follower whose MEMatte folder is missing.
    virtual void begin();
    // Makes R on the covered frames not made yet and ends the background work; the number
    // of R frames made in all. `progress` gets (done, total) per frame. The first failure
    // of the background work is raised here.
    virtual std::int64_t finish(const std::function<void(std::int64_t, std::int64_t)>& progress = {});
    // Drops the follower after its run failed: the background work stops at the next frame.
    virtual void abandon() noexcept;

private:
    void work();
    void stop_worker() noexcept;
    std::vector<std::int64_t> due() const;

    std::filesystem::path clip_root_;
    std::int64_t object_id_;
    FollowOptions options_;
    std::optional<strands_mix::MixFolders> mix_;
    std::optional<std::set<std::int64_t>> only_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::int64_t> queue_;
    std::set<std::int64_t> made_, queued_;
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

}  // namespace tsy::matte_review::follow_r
