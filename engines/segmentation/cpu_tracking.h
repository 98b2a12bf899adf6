#pragma once
// The image processing behind the CPU engine's video tracker, free of tensor types. An
// object is held as logits on a working grid (a signed distance to its edge, clamped to
// the band); from one frame to the next the logits are carried by DIS optical flow and
// refined by a colour model of the object's prompted frames. The colours win in the band
// around the carried edge and, where they speak strongly, inside it too, so that a cover
// passing over the object takes its pixels away. An object whose visible area falls far
// below what it recently showed is lost; it is looked for near its last box on the frames
// after, and found again when enough of its colours show up there.
#include <array>
#include <map>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::segmentation::cpu {

struct TrackSettings {
    double flow_scale = 0.5;     // working scale of flow and refinement
    int min_work_side = 320;     // the working grid's long side is never shorter
    int band_px = 12;            // half-width of the refined band, working pixels
    double carry_weight = 1.5;   // weight of the carried logits against the colour ratio
    double lost_ratio = 0.25;    // visible area below this share of the recent area: lost
    double found_ratio = 0.4;    // a candidate this share of the recent area: found again
    double found_llr = 1.0;      // colour log-ratio a candidate pixel must reach
};

// The working grid of a frame of `frame` size.
cv::Size work_size(cv::Size frame, const TrackSettings& settings);

// One frame at working size: grey levels for the flow, colours for the refinement.
struct WorkFrame {
    cv::Mat gray;  // CV_8U
    cv::Mat rgb;   // CV_8UC3
};
WorkFrame make_work_frame(const cv::Mat& rgb, cv::Size work);

// Where each pixel of `to` came from in `from` (CV_32FC2, working pixels); DIS at its
// fast preset.
cv::Mat flow_between(const cv::Mat& gray_to, const cv::Mat& gray_from);

// Colour histograms (16 levels a channel) of an object and of what surrounds it, summed
// over the prompted frames.
class ColourModel {
public:
    static constexpr int BINS = 16 * 16 * 16;
    // Adds one frame: the object's pixels (mask 0/1 at working size) and the rest.
    void add(const cv::Mat& rgb, const cv::Mat& mask);
    void clear();
    bool empty() const { return fg_total_ <= 0; }
    // The smoothed log-ratio of object to surroundings for each pixel of `roi` (CV_32F).
    cv::Mat log_ratio(const cv::Mat& rgb, cv::Rect roi) const;

private:
    void refresh() const;
    std::vector<double> fg_ = std::vector<double>(BINS, 0.0), bg_ = std::vector<double>(BINS, 0.0);
    double fg_total_ = 0, bg_total_ = 0;
    mutable std::vector<float> table_;
};

// How an object fared on its last frame. Stored beside its logits as six floats.
struct TrackStatus {
    double ref_area = 0;     // recent visible area, working pixels
    cv::Rect2f box{};        // last box where it was seen, working pixels
    int lost_frames = 0;     // frames since it was lost; 0 while visible
    bool lost() const { return lost_frames > 0; }
    std::array<float, 6> to_floats() const;
    static TrackStatus from_floats(const float* v);
};

// Clamped signed distance (positive inside) of a 0/1 mask.
cv::Mat logits_from_mask(const cv::Mat& mask, int band);
// The status of a freshly prompted mask.
TrackStatus status_from_mask(const cv::Mat& mask);

struct StepResult {
    cv::Mat logits;  // CV_32F at working size
    TrackStatus status;
    float score = 0;  // object score logit: negative when covered or gone
};

// Where the object can be on the next frame: its last box grown by the reach of a frame's
// motion and the band (working pixels, inside the grid).
cv::Rect carry_region(const TrackStatus& prev, cv::Size size, const TrackSettings& settings);

// One frame of one object: the previous frame's logits carried by `flow` (from the
// current frame to the previous; it covers `flow_rect` of the grid and must hold the
// carry region), refined on the current frame's colours. A lost object needs no flow.
StepResult track_step(const cv::Mat& prev_logits, const TrackStatus& prev, const cv::Mat& flow, cv::Rect flow_rect,
                      const WorkFrame& frame, const ColourModel& colours, const TrackSettings& settings);

// The 0/1 mask at `full` size from working logits.
cv::Mat full_mask(const cv::Mat& logits, cv::Size full);

}  // namespace tsy::segmentation::cpu
