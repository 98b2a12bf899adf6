#pragma once
// The cpu engine's fill of a masked clip: the background that neighbouring frames show is
// carried into the hole along optical flow, what no frame shows is inpainted, the result
// is smoothed along the flow in time, then refined in a number of steps that blend the
// fill's seams into the untouched surroundings. Pixels outside the hole and its blend
// margin are copied from the input, never recomputed, so they come out bit for bit as
// they went in.
//
// Frames are 3-channel 32-bit float images (any value range, 0..1 by convention); holes
// are 8-bit single-channel images, 255 where the clip is to be filled.
#include <functional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::erase_cpu {

// The engine's tunables; their values come from the transformer's weights.
struct FillTunables {
    // Weight of a background sample carried from d frames away, d = 1, 2, ...; distances
    // beyond the list take its last weight.
    std::vector<float> neighbour_weights{1.0f, 0.6f, 0.4f, 0.25f};
    // Temporal taps of the stabilisation along the flow, centre tap for the frame itself;
    // an odd count.
    std::vector<float> stabilise_taps{0.25f, 0.5f, 0.25f};
    // Step size of each refinement iteration (0 leaves the fill as it is, 1 is a full
    // relaxation step).
    float refine_gain = 0.8f;
};

// Pixels around the hole blended from the fill into the input.
inline constexpr int BLEND_MARGIN_PX = 2;

struct FillOptions {
    int steps = 1;
    int blend_margin_px = BLEND_MARGIN_PX;
    // Called after every refinement iteration with its 0-based index and the step count;
    // an exception from it ends the fill.
    std::function<void(int step_index, int steps)> on_step{};
    // Called on the calling thread as the fill passes each piece of its work (a frame read,
    // the flow between two neighbours, a frame carried, stabilised or refined by one step, a
    // frame handed on) with the work done so far and the whole work, in units weighed by
    // what each piece costs; `done` rises to `total`, which stays the same over the call.
    // Steps are a small part of a fill: this is what tells how far it is. An exception from
    // it ends the fill.
    std::function<void(long long done, long long total)> on_work{};
    // Optional per-frame single-channel float fields, added inside the hole (already
    // scaled).
    const std::vector<cv::Mat>* dither = nullptr;
    // Frames filled together; 0, or a count not below the clip's, fills the clip in one
    // window. Neighbouring windows share a third of a window (at least one frame), over
    // which their fills are cross-faded.
    int window_frames = 0;
};

// A clip too long to hold whole: its frames are asked for one at a time, in rising order
// and each once, and the filled frames handed on the same way, so no more than a window
// and its overlap are held at once.
struct FillStream {
    int frames = 0;
    // Frame t (CV_32FC3, or CV_8UC3 whose levels are the values times 255, which the fill
    // holds without copying) and its hole (CV_8UC1).
    std::function<void(int t, cv::Mat& frame, cv::Mat& hole)> read;
    // The filled frame t.
    std::function<void(int t, const cv::Mat& filled)> write;
    // Optional single-channel float field added inside frame t's hole (already scaled);
    // asked for on the calling thread, in frame order, when the frame's fill is finished.
    std::function<cv::Mat(int t)> dither{};
    // Optional: frame t again, as `read` gave it, for a frame read already; asked for from
    // any thread, in any order. With it a window keeps of each frame only the part around
    // its hole and reads the rest back when it needs it (its flow, its output), so that
    // what the fill holds a frame stays small whatever the frame's size.
    std::function<void(int t, cv::Mat& frame)> reread{};
    // The frames' size, when known before the first is read: the fill then works on no more
    // frames side by side than the room the process has left holds beside its window.
    cv::Size size{};
};

struct FillReport {
    long long hole_px = 0;       // pixels inside the holes, all frames
    long long carried_px = 0;    // of those, filled from another frame
    long long inpainted_px = 0;  // of those, filled by inpainting
};

// ValueError when frames and holes disagree in count or size, or the taps are not odd.
std::vector<cv::Mat> fill_video(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes,
                                const FillTunables& tunables, const FillOptions& options,
                                FillReport* report = nullptr);

// The same fill over a stream; `options.dither` is not read (the stream's own is).
// ValueError as fill_video, for a frame or hole that does not fit the first frame.
void fill_stream(const FillStream& stream, const FillTunables& tunables, const FillOptions& options,
                 FillReport* report = nullptr);

// The windows a clip of `frames` frames is filled in, as [first, end) frame ranges in
// order: each but the first begins inside the one before it.
std::vector<std::pair<int, int>> fill_windows(int frames, int window_frames);

// Inpainting alone, frame by frame, with the same blend margin: the reference a fill
// must beat where other frames show the background.
std::vector<cv::Mat> inpaint_only(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& holes,
                                  int blend_margin_px = BLEND_MARGIN_PX);

// The region the output may differ in: the hole grown by the blend margin (255 inside).
cv::Mat blend_region(const cv::Mat& hole, int blend_margin_px);

namespace detail {
// The frames a fill of `window` frames of `size` works on side by side at most in the room
// the process has left now: the machine's image threads where the room holds them, at
// least one.
int lanes_in_room(cv::Size size, int window);
}  // namespace detail

}  // namespace tsy::erase_cpu
