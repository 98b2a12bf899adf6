#pragma once
// Module-level helpers of the track: how far a one-way pass reaches and where a later
// track resumes, which frame anchors a pass, the clearing of a layer's tracked window
// before a re-track, and the bookkeeping one pass leaves behind for the next Track click.
//
// Frame arguments are 0-based frame indices of the clip unless a name says disk numbers
// (the numbers in the mask file names). A track direction is taken as any value: none,
// false, zero or an empty text count as "bidirectional"; anything else is its text form,
// stripped and lower-cased.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/jobs/run_mode.h"
#include "backend/masktrack/track_writes.h"
#include "backend/base/mattes/track_record.h"
#include "backend/promptbench/session.h"

namespace tsy::masktrack {

namespace fs = std::filesystem;

// The sentence a continue that found nothing to do ends with.
inline constexpr std::string_view REDO_TRACK_HINT = run_mode::REDO_TRACK_HINT;

// The one normaliser of a direction argument (see the top of this file).
std::string normalize_track_direction(const Json& track_direction);

// The smallest window a pass in `track_direction` fills inside start..end: a forward pass
// cannot reach frames before its first prompted frame, a backward pass frames after its
// last. ValueError "unsupported SAM3 track direction: <repr>" for a direction that is
// none of the three.
std::pair<std::int64_t, std::int64_t> directional_track_range(std::int64_t start, std::int64_t end,
                                                              const std::vector<std::int64_t>& prompt_frames,
                                                              const Json& track_direction);

// The edge of a stopped track's completed frames that faces the work still to do; none
// when nothing was completed.
std::optional<std::int64_t> resume_boundary_frame(const std::vector<std::int64_t>& completed_frames,
                                                  const std::vector<std::int64_t>& prompt_frames,
                                                  const Json& track_direction);

// The direction a later track continues in from `boundary`: "forward" or "backward".
std::string resume_direction_for_boundary(std::int64_t boundary, const std::vector<std::int64_t>& prompt_frames,
                                          const Json& track_direction);

// The layer's keyframes that anchor a pass in the direction, ascending: its matching
// resume keys when it has any, else its authored keys. Empty prompts never anchor.
std::vector<std::int64_t> layer_directional_anchor_frames(const promptbench::Promptbench& session,
                                                          const promptbench::LayerRef& layer,
                                                          const Json& track_direction);

// The frame a pass propagates from: always one of the prompted frames, preferring the
// resume keys among them. None without prompted frames.
std::optional<std::int64_t> select_propagation_anchor(
    const std::optional<std::vector<std::int64_t>>& prompt_frames,
    const std::map<std::int64_t, std::optional<std::string>>& resume_directions, const Json& track_direction);

// The layers a track may write: the session's visible layers less the locked ones (by
// their own flag or their folder's) and those whose masks do not come from the tracker.
// Unlike the application's track scope, the selection does not narrow it.
std::vector<promptbench::LayerPtr> track_scope_layers(const promptbench::Promptbench& session);

struct ClearWindowOptions {
    // Disk numbers to clear (required).
    std::vector<std::int64_t> frames{};
    // The disk numbers of the clip's first and last frame; frames past it go as well.
    std::optional<std::pair<std::int64_t, std::int64_t>> clip_range = std::nullopt;
    // Artifact uids and tracked object ids of the layers that stay.
    std::set<std::string> live_uids{};
    std::set<std::int64_t> live_obj_ids{};
    // Receives, in order, each file that would not go; may be null.
    std::vector<fs::path>* stuck = nullptr;
};

// Removes the layer's tracked masks (layer composites and its objects' raw masks, PNG
// only) on the given disk frames and past the clip's range; the number of files removed.
std::int64_t clear_tracked_window(const fs::path& masks_base_dir, const promptbench::Layer& layer,
                                  const ClearWindowOptions& options);
// The files clear_tracked_window would remove, without removing any (`stuck` is not read).
deletion::FramePlan plan_tracked_window(const fs::path& masks_base_dir, const promptbench::Layer& layer,
                                        const ClearWindowOptions& options);
// Removes what a plan of plan_tracked_window planned; files that would not go are logged
// and added to `stuck` when given. The number of files removed.
std::int64_t unlink_tracked_window(const deletion::FramePlan& plan, std::int64_t layer_id,
                                   std::vector<fs::path>* stuck = nullptr);

namespace detail {

struct StampWalkedOptions {
    track_record::KeysFor keys_for{};
    std::int64_t start_frame = 0;
    // The frames the pass walked from end to end.
    std::set<std::int64_t> walked{};
    // Layer id to the frames a mask arrived for in the pass; when given, a layer's walked
    // frames are only those: a frame the server claims but sent nothing for was not seen.
    const std::map<std::int64_t, std::set<std::int64_t>>* streamed = nullptr;
    // (layer id, frame index) pairs whose composite publish failed.
    std::set<std::pair<std::int64_t, std::int64_t>> unpublished{};
    const track_writes::TrackWrites* writes = nullptr;
    // Of a layer's stamped frames (published, found empty), those a later pass of the run
    // still owes; none: nothing is owed.
    track_record::OwedFrames owed_of{};
};

// Records per layer (ascending) what one pass published and on which walked frames each
// publishing object was found absent. An operating-system error costs that layer's
// record (a warning; its frames are walked again later), the other layers go on.
void stamp_walked_layers(const std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::int64_t>>& run_published,
                         const fs::path& masks_base_dir, const StampWalkedOptions& options);

struct LostFramesOptions {
    // A layer whose crop chunk found the object again on `found` (frame indices).
    std::optional<std::int64_t> found_layer = std::nullopt;
    std::vector<std::int64_t> found{};
};

// Notes on `lost_frames` (layer id to disk numbers) the frames the propagate answer
// `result` reports the tracker lost an object on; frames found again first go.
void record_lost_frames(promptbench::OrderedMap<std::int64_t, std::set<std::int64_t>>& lost_frames, const Json& result,
                        const std::function<std::optional<std::int64_t>(std::int64_t)>& layer_of,
                        std::int64_t start_frame, const LostFramesOptions& options = {});

// Removes the flat mask and the support sidecar the tracker made for an object on a frame
// the job does not write. A support name that is not a bare file name is refused (logged,
// nothing removed for it).
void drop_unwritten(const fs::path& flat_dir, std::int64_t obj_id, std::int64_t frame_idx,
                    const std::optional<std::string>& support_name = std::nullopt);

// A text member of a streamed message: none for null, a value that is no text in its
// text form.
std::optional<std::string> optional_text(const Json& value);

// The status text of a continue that plans no pass (start, end: disk numbers).
std::string nothing_to_continue(std::int64_t start, std::int64_t end, std::int64_t settled, bool left = false);

}  // namespace detail

}  // namespace tsy::masktrack
