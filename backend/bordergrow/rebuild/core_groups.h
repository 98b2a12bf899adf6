#pragma once
// The grouping of the subject's solid core by colour: Lab colours, the core palette
// learned by a seeded k-means, one mask per palette group, and the core's collar.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

// The answer of core_groups.
struct CoreGroups {
    cv::Mat core;                // H x W 0/1 mask: alpha at or above solid_thr
    cv::Mat palette;             // P x 3 float32 body colours in the plate's encoding, 1 <= P <= 6
    std::vector<cv::Mat> masks;  // one 0/1 mask per palette row that owns core pixels, in order
};

struct CorePaletteOptions {
    int k = detail::PALETTE_SIZE;
    double solid_thr = detail::SOLID_THR;
    int stride = detail::PALETTE_STRIDE;
    std::string transfer = "linear";
};

// The palette of the solid core: every `stride`-th solid pixel (alpha at or above
// solid_thr, row-major) of the plate's first three channels clipped to [0, 1], none when
// that gives fewer than `k` samples, else _cluster_palette of the samples.
std::optional<cv::Mat> core_palette(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                    const CorePaletteOptions& options = {});

// At most `k` colours of N samples (N x 3 plate-encoded RGB and their N x 3 Lab): the
// farthest-point seeds in Lab (first the sample nearest the mean Lab, then the farthest
// from all seeds so far, lowest index on ties, stopping early when every sample is a
// seed), labels of the nearest seed, one run of cv::kmeans from those labels (20
// iterations or epsilon 1.0), then each non-empty cluster's mean in linear light,
// re-encoded: P x 3 float32. No random source is consulted: OpenCV's generator is
// seeded for the call and put back after it.
cv::Mat _cluster_palette(const cv::Mat& samples_rgb, const cv::Mat& samples_lab, int k,
                         std::string_view transfer);

// OpenCV's float32 Lab (M x 3) of colours in the encoding `transfer` (any shape, channels
// last, element count a multiple of 3), re-encoded with the sRGB curve first unless the
// transfer is "srgb". Not clipped.
cv::Mat _colour_lab(const cv::Mat& rgb, std::string_view transfer);

// One mask per group index 0 .. count - 1 of the core pixels (row-major) labelled with
// it (`groups`: N int32 labels, any shape), groups without pixels left out. ValueError
// when the label count is not the number of core pixels.
std::vector<cv::Mat> _masks_of(const cv::Mat& core, const cv::Mat& groups, int count);

// The group masks of `core` under `palette`: each core pixel's clipped colour goes to
// the palette row nearest in Lab. The Lab and the nearest centre are computed in
// parallel pieces, on the device's nearest_centre when Edge Fix has a device.
std::vector<cv::Mat> _group_masks(const cv::Mat& plate_rgb, const cv::Mat& core, const cv::Mat& palette,
                                  std::string_view transfer);

// The grouping of a linear-light plate with the device's help: the host palette of the
// same samples, the Lab and nearest centre of every core pixel on the device.
std::optional<CoreGroups> _core_groups_on_device(const cv::Mat& plate_rgb, const cv::Mat& core,
                                                 edge_extend_gpu::EdgeDevice& xp);

struct CoreGroupsOptions {
    double solid_thr = detail::SOLID_THR;
    std::string transfer = "linear";
};

// The core, its palette and its group masks, or none when the core is empty, too small
// for a palette or no group holds pixels. A linear plate goes to the device when Edge
// Fix has one, with no fallback to the host.
std::optional<CoreGroups> core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                      const CoreGroupsOptions& options = {});

struct CoreCollar {
    cv::Mat collar;  // 0/1: core pixels whose depth is at most sigma
    cv::Mat depth;   // float32: distance to the nearest pixel outside the core, 0 off it
};

// The core's outer ring of one field radius. `depth` (optional) replaces the distance
// transform of the core.
CoreCollar core_collar(const cv::Mat& core, double sigma, const cv::Mat& depth = cv::Mat());

namespace detail {

// The plate's first three channels as float32 clipped to [0, 1] at the core pixels,
// row-major: N x 3.
cv::Mat core_colours(const cv::Mat& plate_rgb, const cv::Mat& core);

}  // namespace detail

}  // namespace tsy::bordergrow
