#pragma once
// Keeping a layer's R (its strands mix) current behind the MEMatte frames a run writes or
// smooths: a follower made before the layer's frames (the run's own, or carried along a
// run that does not follow R), its end, the remake after a run when no follower did it,
// and the test made between R frames. The follower behind the smoothing is a method of
// the mixin (_r_behind_smoothing).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

using EditLeasePtr = std::shared_ptr<edit_history::EditLease>;
// (done, total)
using FrameProgress = std::function<void(std::int64_t, std::int64_t)>;

struct FollowRForOptions {
    std::int64_t temporal_smoothing = 0;
    // The lowest and highest disk numbers the run writes.
    std::optional<std::pair<DiskNumber, DiskNumber>> expected = std::nullopt;
};

// A follower for a run that follows R itself; whether the layer has a mix is the
// follower's business (its refusal says so).
std::shared_ptr<RFollower> _follow_r_for(const ClipEntry& clip, Promptbench* session, const promptbench::Layer& layer,
                                         const std::string& matte_mode, ProgressContext* ctx,
                                         const FollowRForOptions& options = {});

// A follower carried along a run that does not follow R, fed with the frames the run
// writes into `source_dir`; none for no frames, a fast-frame brush run, a layer published
// smoothed (its R is made behind the smoothing) or a layer without a mix.
std::shared_ptr<RFollower> _carry_r_for(const ClipEntry& clip, Promptbench* session, const promptbench::Layer& layer,
                                        ProgressContext* ctx, const EditLeasePtr& lease,
                                        const std::optional<std::vector<DiskNumber>>& disks,
                                        const std::optional<fs::path>& source_dir);

// Ends a follower: begin, then the refusal's info line, or the status line and finish.
void _finish_follow(RFollower& follower, const promptbench::Layer& layer, ProgressContext* ctx,
                    const FrameProgress& progress = {});

// R made again on `disks` after a run; 0 at once for no frames. `progress` gets
// (frames made, frame count) as each R frame is written.
std::int64_t _remake_r(const ClipEntry& clip, const promptbench::Layer& layer,
                       const std::optional<std::vector<DiskNumber>>& disks, ProgressContext* ctx,
                       const EditLeasePtr& lease, const FrameProgress& progress = {});

// The test between R frames: the brush's check_current in a brush run (its parameters
// present, even empty), the job's check_cancel otherwise. The disk number is not used.
std::function<void(DiskNumber)> _r_check(ProgressContext* ctx);

// Whether the job is the trimap brush's fast-frame run.
bool _fast_frame(const ProgressContext* ctx);

}  // namespace tsy::alphaflow
