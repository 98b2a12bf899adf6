#pragma once
// The Edge Fix run: the job-level entry, the run writer that rebuilds every frame of one
// unbroken range into a new versioned cleanup run of kind "edge_extend", and its record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/base/jobs/progress.h"
#include "backend/bordergrow/edge_frame.h"
#include "backend/bordergrow/frame_pairing.h"
#include "backend/bordergrow/run_delivery.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::bordergrow {

// A layer of the session as the run reads it: its number and its artifact uid.
struct RunLayer {
    Json object_id = 0;
    std::optional<std::string> artifact_uid;
};

// The session as the run sees it: the layer with a given id, none when there is none.
class RunSession {
public:
    virtual ~RunSession() = default;
    virtual std::optional<RunLayer> get_layer(const Json& layer_id) const = 0;
};

// The options that reach the per-frame processing, as the caller gave them; the record
// stores converted copies.
struct EdgeRunSettings {
    std::optional<std::string> method;
    double regularization = 0.001;
    double extend_px = 0;
    Json plate_encoding = nullptr;  // none (or empty): the encoding of the clip's master frames
    double rebuild_edge = 0.0;
    double edge_shift = 0.0;
    double soft_shift = 0.0;
    double soft_from = SOFT_FROM_DEFAULT;
    Json edge_slice = std::string(EDGE_SLICE_COLOUR);
    Json rim_join = std::string(RIM_JOIN_CROSSFADE);
    bool lift_thin = false;
    Json despill = nullptr;
};

struct WriteRunOptions {
    EdgeRunSettings settings;
    // The clip's own stills the master was made from; given, and of float or 16-bit
    // frames, the run delivers in their values (see write_edge_extend_run).
    std::optional<std::filesystem::path> plate_source_dir;
    // The delivery keeps the master's display values even for a float or 16-bit plate.
    bool display_values = false;
    std::optional<FrameRange> frame_range;
    progress::ProgressContext* ctx = nullptr;
    despill_cache::EdgeExtendWorkCache* cache = nullptr;
};

// Rebuilds the frames that the plate folder and the alpha input share (within
// frame_range) into a new run and answers its folder. Everything is checked before the
// run is opened: the plate encoding, the despill block, a pairing that is empty ("no
// plate/alpha pairs to process (plate=..., alpha=...)") or broken ("the matte jumps from
// frame A to B: ..."). While a frame is processed, the next ones are read ahead (each
// frame's plate and matte side by side), the ones before are written behind and the next
// ones are processed beside it, as far as the memory room holds them, on a pool of worker
// threads (the frames are taken and their writes complete in frame order, each write
// laying out its own picture and handing its pixel work to a pool of helpers); the record
// is written last, so a run that fails or is cancelled keeps its written frames and has no
// record. The run reads
// the 8-bit master; for a plate of float or 16-bit stills (the stills the clip's import
// recorded, project::recorded_plate_for_delivery, which fails the run naming the plate
// folder when they cannot be read or have changed; for a clip imported without that record,
// plate_source_dir) it delivers in the plate's own values, as an object removal does
// unless display_values is asked: the plate's pixel wherever the
// frame kept the master's colour, its rebuilt colour decoded back through the master's
// transfer, highlights kept; the record's plate_encoding then says the delivery's
// encoding ("linear" for a float plate).
std::filesystem::path write_edge_extend_run(const std::filesystem::path& clip_root, const RunLayer& layer,
                                            const RunSession* session, const std::filesystem::path& plate_dir,
                                            const AlphaSource& alpha_dir, const WriteRunOptions& options = {});

struct RunEdgeExtendOptions {
    Json layer_id = nullptr;  // required
    EdgeRunSettings settings;
    bool display_values = false;  // as WriteRunOptions::display_values
};

// The job-level entry: the progress context (made, or named "Edge Fix" when it has no
// pipeline name), the master frames, the layer and its Soft, the clip's in/out range, then
// the run writer. Refusals, in this order: "clip '<name>' cannot resolve frames dir",
// "clip '<name>': master frames missing at <path>", "layer <id> not found",
// "No Soft on layer <id> — run Auto enhance first".
std::filesystem::path run_edge_extend(const shotmemo::ClipEntry& clip, progress::ProgressContext* ctx,
                                      const RunSession* session, const RunEdgeExtendOptions& options);

// The name of the worker threads of a run.
inline constexpr const char* RUN_THREAD_NAME = "edge-extend-run";
// The name of the threads that help the run's writer.
inline constexpr const char* RUN_HELPER_THREAD_NAME = "edge-extend-help";

namespace detail {

// The per-frame call of the run writer; tests put a scripted one in its place to give
// the frames reports of their own. Null puts process_edge_extend_frame back. A scripted
// call sees the frames one at a time and in frame order (what it counts is then the frame),
// unless `side_by_side`: then frames are processed at once as the room allows.
using FrameCall = std::function<std::pair<cv::Mat, cv::Mat>(const cv::Mat&, const cv::Mat&,
                                                            const EdgeExtendOptions&)>;
FrameCall set_frame_call(FrameCall call, bool side_by_side = false);
// MOST_FRAMES_AT_ONCE, or one while a scripted call sees the frames one at a time.
int most_frames_at_once(int most);

// The solver summary of a run's tally: the entry itself for one, {"mixed": [...]} in
// first-seen order for more, null for none.
Json solver_summary(const std::vector<Json>& entries);

}  // namespace detail

}  // namespace tsy::bordergrow
