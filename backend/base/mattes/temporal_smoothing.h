#pragma once
// Temporal smoothing of a layer's MEMatte matte: each target frame's matte is averaged
// with its neighbours within the radius, after warping them onto the target along DIS
// flow between neighbouring plates; pixels the operator's painted marks fix are left as
// they are. Both sides live here: the application builds the layer request and starts
// the flow ahead of the GPU work; the matting host runs the request (run_layer).
//
// Layer request (JSON), as layer_request builds it:
//   {"plates": {"<disk>": "<plate file>"}, "mematte_dir": "<alpha folder>",
//    "mattes": {"<disk>": "<matte file>"}, "targets": [disk, ...], "radius": r,
//    "rect": [x0, y0, x1, y1] | null, "size": [height, width], "cache_dir": "<flow folder>",
//    "out_dir": "<smoothed folder>", "pairs": [flow job, ...]}
//   plus, when given, "marks": {"<disk>": "<fixed-pixel map>"} (non-zero: left as it is)
//   and the job's "cancel_file".
// Flow job (JSON): {"job": {"a": "<plate>", "b": "<plate>", "path": "<flow file>",
//    "rect": [x0, y0, x1, y1] | null}, "left": l, "right": r}: the flow from plate a to
//   plate b inside the window (both inclusive bounds, in plate pixels; null: the whole
//   plate), at the plate's resolution, kept in the flow folder as a .flo file whose name
//   holds the two disk frames and the window, so every layer with that window shares it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::temporal_smoothing {

// Key of the temporal-smoothing radius (frames on each side of a frame).
inline constexpr std::string_view PARAM = "temporal_smoothing";
// The radius that means no smoothing.
inline constexpr std::int64_t OFF = 0;
// The widest radius smoothing accepts.
inline constexpr std::int64_t MAX_RADIUS = 8;
// A requested radius (as stored: none, a number or a numeric text) limited to OFF to
// MAX_RADIUS; none and values that do not convert give OFF.
std::int64_t clamp_radius(const Json& radius);

// The folder of a MEMatte alpha folder's smoothed copies: its "smoothed" picture folder,
// inside it like the layer's other pictures, so that whatever moves, copies, snapshots or
// removes the layer's folder takes the smoothed copies with it.
std::filesystem::path smoothed_dir(const std::filesystem::path& mematte_dir);
// The MEMatte folder a layer's mix names (its first element, a folder path), or none.
std::optional<std::filesystem::path> layer_mematte_dir(const Json& value);

// The window a layer is smoothed in: the union of its crop windows (JSON form, null
// entries skipped) within a `width` × `height` plate, as [x0, y0, x1, y1]; null when it
// has none (the whole plate).
Json window_of(const Json& crop_windows, std::int64_t width, std::int64_t height);

// The flow jobs, both directions, of the pairs (l, l + 1) for each left frame l whose two
// plates are known, inside `rect`, kept in `folder`.
Json flow_jobs(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
               const Json& rect, const std::vector<std::int64_t>& size, const std::filesystem::path& folder);

// Removes the flow pairs kept in `folder` (a missing or empty folder is fine).
void clear_flow(const std::filesystem::path& folder);

struct LayerRequestArgs {
    std::map<std::int64_t, std::string> plates;
    std::filesystem::path mematte_dir;
    std::map<std::int64_t, std::string> mattes;
    std::vector<std::int64_t> targets;
    std::int64_t radius = OFF;
    Json rect = nullptr;
    std::vector<std::int64_t> size;  // height, width
    std::filesystem::path cache_dir;
    // The operator's painted marks: per disk number a map whose non-zero pixels the
    // smoothing leaves as they are; sent as "marks" when there are any.
    std::map<std::int64_t, std::string> painted{};
};
// The request of one layer; an empty map when there is nothing to smooth (radius OFF, no
// target with a matte).
Json layer_request(const LayerRequestArgs& args);

// Runs a layer request: the number of smoothed frames written under "out_dir". `check`
// is called between frames (it may throw to end the work); `progress` gets (done, total)
// per finished target. `device` is "cpu" or "cuda" (the CPU road serves both here).
// ValueError for a request without its keys; EngineError naming a file that cannot be
// read or written.
std::int64_t run_layer(const Json& request, const std::string& device, const std::function<void()>& check,
                       const std::function<void(std::int64_t, std::int64_t)>& progress);

namespace detail {
// Called by run_layer after each target is written with the number of flow fields it still
// holds and the number it has loaded so far (tests; empty by default).
std::function<void(std::size_t held, std::size_t loaded)>& flow_watch();
}  // namespace detail

// Flow pairs computed on background CPU threads while the GPU works on something else.
// The threads co-own what they touch, so the job may be dropped while they run.
class FlowAhead {
public:
    // Starts computing the jobs whose files are missing; none when nothing is to be done.
    static std::shared_ptr<FlowAhead> start(const Json& jobs, const std::vector<std::int64_t>& size,
                                            const std::filesystem::path& folder, int workers = 2);
    ~FlowAhead();
    // Ends the computation: no new pair is begun, and the workers are joined, so no pair
    // file is written after it returns (the caller then removes the pairs). The job is
    // stopped when it is dropped, too.
    void stop();
    // Blocks until every pair is done, calling `check` between short waits (its failure
    // ends the wait, not the job). The first failure of a pair is thrown here.
    void wait(const std::function<void()>& check = {});
    struct State;

private:
    std::shared_ptr<State> state_;
    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
};

}  // namespace tsy::temporal_smoothing
