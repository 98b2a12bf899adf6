#pragma once
// The colour fields of the core's palette groups: for every group and band pixel, the
// colour the group has near that pixel, from a pyramid of normalised Gaussian averages
// that reaches further where the group is far, and the group's mean where nothing does.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"

namespace tsy::bordergrow {

// Point positions per pyramid level: entry L is the pair (rows, columns), N float64 each.
using HostLevelCoordinates = std::vector<std::pair<cv::Mat, cv::Mat>>;

struct GroupFieldOptions {
    // The next pyramid level of an image (required).
    std::function<cv::Mat(const cv::Mat&)> halve;
    // The Gaussian blur of an image with a sigma (required).
    std::function<cv::Mat(const cv::Mat&, double)> blur;
    // The image read at N positions (fy, fx): N x C. Default: _bilinear_at.
    std::function<cv::Mat(const cv::Mat&, const cv::Mat&, const cv::Mat&)> sample;
    // Called at the start of every level; what it throws passes through.
    std::function<void()> check_cancel;
    // Positions per level, used instead of carrying them down; ys and xs then give N only.
    std::optional<HostLevelCoordinates> coordinates;
    // Replaces the weighting of a level: called with d (N x 1), n (N x 3), the
    // accumulator (N x 3) and the remaining share (N x 1), which it updates in place.
    std::function<void(const cv::Mat&, const cv::Mat&, cv::Mat&, cv::Mat&)> accumulate;
};

// One group's field at N points (`ys`, `xs`: pixel rows and columns, N each): N x 3
// float32. `src` is H x W x 3 float32, `mask` an H x W mask holding at least one pixel
// (ValueError for an empty one). Levels of 0 or less give the group mean everywhere.
cv::Mat _group_field(const cv::Mat& src, const cv::Mat& mask, double sigma, const cv::Mat& ys, const cv::Mat& xs,
                     int levels, const GroupFieldOptions& options);

// OpenCV's Gaussian blur with the kernel OpenCV derives from `sigma` on both axes and
// the reflect-101 border; shape and type kept.
cv::Mat _host_blur(const cv::Mat& img, double sigma);

struct BodyColourFieldsOptions {
    bool on_device = false;
    std::function<void()> check_cancel;
};

// The K x N x 3 fields: `host` a K x N float32 array of 3 channels (group k's field at
// band pixel i in row-major order), or, with on_device on the device path, `device`
// holding the same layout on the device and `host` empty.
struct BodyColourFields {
    cv::Mat host;
    edge_extend_gpu::DeviceArrayPtr device;
};

// The field of every group of `masks` at the non-zero pixels of `band`, from the first
// three channels of `fg_lin`, six levels, radius `sigma`. On the host each group is
// computed with one 4-channel image of masked colour and mask, whose separable blur
// runs its horizontal half in parallel stripes and its vertical half only at the pixels
// the points read (equal to the full-frame blur to float rounding); the device path
// goes through the device's field operations. check_cancel is called before
// every group and at every level (seven times a group on the host).
BodyColourFields body_colour_fields(const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma,
                                    const cv::Mat& band, const BodyColourFieldsOptions& options = {});

namespace detail {

// The points of a band mask in row-major order, as N x 1 int32 rows and columns.
std::pair<cv::Mat, cv::Mat> band_points(const cv::Mat& band);

// The first three channels of `fg` as a contiguous H x W float32 3-channel image.
cv::Mat working_colour(const cv::Mat& fg);

// Where the reads of each pyramid level fall, worked out by the first group of a field
// and reused by the others (their points and sizes are the same).
struct FieldGeometry {
    std::vector<std::shared_ptr<const void>> levels;
};

// One group's field as body_colour_fields computes it on the host; `geometry`, when
// given, keeps the reads' geometry for the next group of the same points and sigma.
cv::Mat fast_group_field(const cv::Mat& src, const cv::Mat& mask, double sigma, const cv::Mat& ys,
                         const cv::Mat& xs, int levels, const std::function<void()>& check_cancel,
                         FieldGeometry* geometry = nullptr);

}  // namespace detail

}  // namespace tsy::bordergrow
