#pragma once
// Mask arrays and the files every mask-producing command of the segmentation server
// shares: model outputs brought into host memory, reduced to one plane, written as 0/255
// grey images; and the clean-up and normalised box of each mask that propagation
// publishes. Nothing here keeps state; every function may run on any thread.
#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::maskserver {

// An n-dimensional array in host memory. Its shape is the Mat's sizes followed by the
// channel count when there is more than one channel, so an H x W x 3 picture is three-
// dimensional. OpenCV has no boolean element type: a boolean array is an 8-bit array of 0
// and 1 with `boolean` set.
struct HostArray {
    cv::Mat values;
    bool boolean = false;

    HostArray() = default;
    HostArray(cv::Mat m) : values(std::move(m)) {}  // NOLINT: a Mat is a host array as it stands
    // The boolean array that is true where `m` is not zero.
    static HostArray of_bool(const cv::Mat& m);

    std::vector<int> shape() const;
    int ndim() const { return static_cast<int>(shape().size()); }
};

// A model output in host memory. An array is viewed as it is (no copy, element type kept:
// an 8-bit array stays 8-bit, a boolean one boolean). Nested JSON lists become an array of
// their shape: booleans a boolean array, whole numbers 32-bit integers (64-bit floats when
// one does not fit), other numbers 64-bit floats; ValueError for lists that are not
// rectangular or hold anything else. Tensors: mask_tensors.h.
HostArray _as_host_array(const HostArray& value);
HostArray _as_host_array(const cv::Mat& value);
HostArray _as_host_array(const Json& value);

// One plane of a mask array: while it has more than two axes, the leading axis goes (a
// length-one axis is dropped, a longer one keeps its index 0, the first object of a
// stack). Two axes or fewer come back as they are. No copy. IndexError when a leading axis
// of length 0 leaves no plane.
HostArray _mask_2d(const HostArray& mask);

// Writes a mask plane as a single-channel 8-bit grey image in the format the path's
// extension names: a boolean plane as 0 and 255, an 8-bit plane exactly as it is, any
// other plane as 255 where the value is above `threshold` (NaN, equal and lower give 0).
// Written in place: no temporary name, and no folder is made. ValueError for an array that
// is not a plane or an extension that names no image format; filesystem_error naming the
// file when its folder is missing or the file cannot be written.
void save_binary_mask(const HostArray& mask, const std::filesystem::path& path, double threshold = 0.5);

// The switch of the published-mask clean-up, read at every call.
inline constexpr const char* DENOISE_ENV = "TESSALY_SAM3_DENOISE_MASK";

// The published mask without its specks: a 3 x 3 opening (erosion then dilation, pixels
// outside the image counting as background), which clears every pixel that no all-
// foreground 3 x 3 square of the image covers. The mask itself when the clean-up is off,
// or when the mask is empty or all zero. On unless DENOISE_ENV (blanks stripped, any case)
// is "0", "off", "false" or "no"; for any value other than those and "1", "on", "true"
// and "yes" the quality-check settings decide: off when their "denoise" is false.
cv::Mat _denoise_mask(const cv::Mat& mask);

// The tight box of the mask's foreground (values above 128) as fractions of its width and
// height: [first column / W, first row / H, (last column + 1) / W, (last row + 1) / H].
// None for an array that is not a single-channel plane, an empty one, or one without
// foreground.
std::optional<std::array<double, 4>> _mask_norm_bbox(const cv::Mat& mask);

}  // namespace tsy::maskserver
