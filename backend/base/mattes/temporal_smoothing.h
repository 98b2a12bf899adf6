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
//   plus, when given, "marks": {"<disk>": "<fixed-pixel map>"} (non-zero: left as it is),
//   "windows": {"<target disk>": [x0, y0, x1, y1]} (the window each target is smoothed in,
//   in place of "rect") and the job's "cancel_file".
// Flow job (JSON): {"job": {"a": "<plate>", "b": "<plate>", "path": "<flow file>",
//    "rect": [x0, y0, x1, y1] | null}, "left": l, "right": r}: the flow from plate a to
//   plate b inside the window (both inclusive bounds, in plate pixels; null: the whole
//   plate), at the plate's resolution, kept in the flow folder as a .flo file whose name
//   holds the two disk frames and the window, so every layer with that window shares it.
//
// A layer whose crop window moves is smoothed frame by frame in the window of the frames
// each target is averaged with, and each pair's flow covers the windows of the targets
// that walk along it: the flow a frame needs depends on the radius and the object's
// motion nearby, never on the clip's length.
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

// A layer's crop windows by disk frame, each [x0, y0, x1, y1] on the plate; none: the
// layer is smoothed on the whole plate.
using Windows = std::map<std::int64_t, Json>;

// The window of the frames first..last: the union of their windows, a frame before the
// first window or after the last taking the nearest one; null (the whole plate) when
// `windows` is empty.
Json span_window(const Windows& windows, std::int64_t first, std::int64_t last);
// The window target t is smoothed in at radius r: that of the frames t - r..t + r, the
// mattes averaged into it.
Json target_window(const Windows& windows, std::int64_t t, std::int64_t r);
// The window of the flow pair (l, l + 1) at radius r: it holds the window of every target
// that walks along the pair (l - r + 1..l + r), so the frames l - 2r + 1..l + 2r.
Json pair_window(const Windows& windows, std::int64_t l, std::int64_t r);

// The flow jobs, both directions, of the pairs (l, l + 1) for each left frame l whose two
// plates are known, inside `rect`, kept in `folder`.
Json flow_jobs(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
               const Json& rect, const std::vector<std::int64_t>& size, const std::filesystem::path& folder);
// The same, each pair inside its own pair_window of `windows` at radius r.
Json windowed_flow_jobs(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
                        const Windows& windows, std::int64_t r, const std::filesystem::path& folder);

// What the flow computed ahead of a run may leave in a clip's flow folder for the
// smoothing of a later job: the jobs past it are not begun, and the smoothing computes
// those pairs itself when it comes to them.
inline constexpr std::uint64_t FLOW_AHEAD_MAX_BYTES = 256ull << 20;
// The bytes of the flow file of one job on a plate of `size` (height, width).
std::uint64_t flow_file_bytes(const Json& job, const std::vector<std::int64_t>& size);
// The first of `jobs` whose flow files together take at most `bytes`.
Json jobs_within(const Json& jobs, const std::vector<std::int64_t>& size, std::uint64_t bytes);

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
    // Per disk frame the layer's crop window; when given, each target is smoothed in its
    // target_window and each pair's flow kept in its pair_window, in place of `rect`.
    Windows windows{};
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
// The bound the flow computed ahead of a run keeps to: FLOW_AHEAD_MAX_BYTES unless a test
// sets a smaller one.
std::uint64_t& flow_ahead_budget();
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
