#pragma once
// The interactive head: pins, rectangles and prior masks turned into candidate masks on
// one encoded image, and the helpers the interactive command uses around it (detail
// levels, growing a rectangle to reach its pins, widening a crop window, overlap
// suppression of text detections). The CPU engine's head answers with GrabCut
// (cpu_vision.h); its settings come from the checkpoint.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "engines/segmentation/sam3_package.h"

namespace tsy::sam3_interactive_head {

namespace fs = std::filesystem;
using Box = std::array<double, 4>;    // x0, y0, x1, y1
using Point = std::array<double, 2>;  // x, y
using Window = std::array<int, 4>;    // x0, y0, x1, y1; x1 and y1 exclusive

// Overscan of interactive crop windows, a share of the window's size on each side.
inline constexpr double CROP_PADDING = 0.25;
// Two text detections overlapping by more than this IoU are one.
inline constexpr double TEXT_NMS_IOU = 0.5;
// Interactive windows are widened to at least this side (or the plate's), so that GrabCut
// sees enough context around a small object.
inline constexpr int NATIVE_MIN_SIDE = 384;
// How far beyond a plus pin outside the rectangle the grown rectangle reaches, in pixels.
inline constexpr double PIN_MARGIN = 12.0;

// A usable Detail Level for a request value: a text that names a level, else the default.
std::string normalize_detail_level(const std::optional<Json>& value);

// The rectangle grown to cover every plus pin (label 1) with PIN_MARGIN to spare, and
// whether it grew. No rectangle: none, false. Non-finite values: ValueError.
std::pair<std::optional<Box>, bool> grown_box(const std::optional<Box>& box, const std::vector<Point>& points,
                                              const std::vector<int>& labels);

// The window widened about its centre to NATIVE_MIN_SIDE on each axis (at most the
// plate's size) and kept inside the plate; none stays none.
std::optional<Window> widen_to_native(const std::optional<Window>& window, int plate_w, int plate_h);

// Positions of the candidates that survive overlap suppression, best score first.
std::vector<int> mask_nms(const std::vector<cv::Mat>& masks, const std::vector<double>& scores, double iou_threshold);
std::vector<int> mask_nms(const std::vector<torch::Tensor>& masks, const std::vector<double>& scores,
                          double iou_threshold);

// ---- candidate rules -----------------------------------------------------------------
// The rules the interactive pieces apply around a decode. Masks are single-channel planes;
// a pixel is set where its value is above 0. Results are truth-valued (CV_8U 0/1) and never
// share pixels with their inputs. A pin names the pixel its coordinates round to (halves to
// the even neighbour); a pin outside the plane names none and is passed over; a pin that is
// no finite number is refused with ValueError.

// A candidate covering at least this share of its plane is background.
inline constexpr double BACKGROUND_SHARE = 0.9;
// With a rectangle, a candidate with less than this share of its pixels inside it is
// background: it leaks out of what the user drew.
inline constexpr double INSIDE_SHARE = 0.5;

// One entry per candidate, in order: candidate i itself when it covers every plus pin
// that lies on the plane, else the smallest candidate that does (standing in for i), else
// candidate i when none does.
std::vector<cv::Mat> prefer_covering(const std::vector<cv::Mat>& masks, const std::vector<Point>& plus_points);

// The candidate for a Detail Level: the level's own position among the levels (object 0,
// part 1, detail 2; an unknown level counts as object, a position beyond the list as the
// last candidate), else the nearest other position, the coarser one first on a tie. Empty
// candidates are passed over without asking `rejected`; none when every candidate is
// empty or rejected.
std::optional<int> pick_candidate(const std::vector<cv::Mat>& candidates, const std::string& detail_level,
                                  const std::function<bool(int)>& rejected);

// True (reject) for an empty mask, one covering BACKGROUND_SHARE of its plane or more, and,
// with a rectangle (edges included), one with less than INSIDE_SHARE of its pixels inside.
bool is_background(const cv::Mat& mask, const std::optional<Box>& box = std::nullopt);

// The mask's 8-connected pieces that a plus pin lands on (all pieces when there is no
// plus pin; none when plus pins are given but none lands), less the pieces a minus pin
// lands on that no plus pin holds.
cv::Mat clean_mask(const cv::Mat& mask, const std::vector<Point>& plus_points, const std::vector<Point>& minus_points);

// The mask inside the rectangle (edges included), together with the whole 8-connected
// pieces that a keep point lands on, outside the rectangle too.
cv::Mat clip_to_box(const cv::Mat& mask, const Box& box, const std::vector<Point>& keep_points = {});

// What the head keeps of one encoding.
struct HeadFeatures {
    cv::Mat rgb;  // CV_8UC3
};

struct DecodeResult {
    torch::Tensor masks;           // 3 x H x W float 0/1: object, part, detail
    torch::Tensor iou;             // 3 float
    torch::Tensor low_res_logits;  // 3 x 256 x 256 float
};

class InteractiveHead : public segmentation::EngineModule, public segmentation::EncoderTap {
public:
    // The image model's child under which an attached head lives.
    static constexpr const char* ATTR = "interactive_head";

    InteractiveHead();

    // Builds a head from the checkpoint's "interactive_head" settings (strict) and hangs
    // it on the model; a model that has one already keeps it.
    static std::shared_ptr<InteractiveHead> attach(segmentation::CpuImageModel& model, const fs::path& checkpoint);
    static std::shared_ptr<InteractiveHead> attached_to(const segmentation::CpuImageModel& model);

    // The next encoding of the model's processor is captured; take_features hands it out.
    void arm();
    bool armed() const;
    std::shared_ptr<const HeadFeatures> take_features();
    void on_encode(const cv::Mat& rgb) override;

    // Candidates for pins (label 1 plus, others minus), a rectangle and a prior mask
    // (2-D, above 0.5 counts) on an encoded image of `size` (width, height).
    DecodeResult decode(const std::shared_ptr<const HeadFeatures>& features, std::pair<int, int> size,
                        const std::vector<Point>& points, const std::vector<int>& labels,
                        const std::optional<Box>& box = std::nullopt, const torch::Tensor& prior = {}) const;

    segmentation::cpu::HeadSettings settings() const;

private:
    mutable std::mutex lock_;
    bool armed_ = false;
    std::shared_ptr<const HeadFeatures> features_;
};

}  // namespace tsy::sam3_interactive_head
