#pragma once
// The Edge Fix GPU component: the device array module on which Edge Fix runs its array
// work when a GPU serves, or none. A build without CUDA installs no device, so device()
// answers null and every caller takes its host path. Tests install a fake device (see
// backend/bordergrow/tests/fake_device.h) for a scope to run the device paths on this machine.
//
// Device arrays are opaque: only the device that made one can read it, and a caller
// moves arrays between host and device with asarray and asnumpy alone.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::edge_extend_gpu {

// The name of the host array facility. Every device's name differs from it, so a cache
// key that carries an array module's name tells host results from device results.
inline constexpr const char* HOST_MODULE_NAME = "host";

// An array held on a device.
class DeviceArray {
public:
    virtual ~DeviceArray();
};
using DeviceArrayPtr = std::shared_ptr<DeviceArray>;

// Element-wise arithmetic of a device array module.
enum class Arith { add, sub, mul, div, min, max };

// Element type (a CV_ depth), rows, columns and channels of a device array.
struct ArrayInfo {
    int depth = 0;
    int rows = 0;
    int cols = 0;
    int channels = 1;
};

// Per-level point positions: entry L is the pair (rows, columns) on level L.
using LevelCoordinates = std::vector<std::pair<DeviceArrayPtr, DeviceArrayPtr>>;

// A device array module. Callers add the device operations they need here, each with
// the host formula it stands for. Its arrays follow the host layout: an image is rows x
// columns with channels; a list of N values per point is N x C of one channel.
class EdgeDevice {
public:
    virtual ~EdgeDevice();

    // The module's name, never HOST_MODULE_NAME.
    virtual std::string name() const = 0;
    // A device copy of a host array: same shape, element type and values.
    virtual DeviceArrayPtr asarray(const cv::Mat& host) = 0;
    // A host copy of a device array made by this device; an array of another device
    // raises TypeError.
    virtual cv::Mat asnumpy(const DeviceArray& array) = 0;

    virtual ArrayInfo info(const DeviceArray& a) = 0;
    // a op b element by element, in their one element type (TypeError for two types).
    // b has a's shape, or a's rows and one single-channel column that spans a's columns.
    virtual DeviceArrayPtr arith(const DeviceArray& a, Arith op, const DeviceArray& b) = 0;
    // a op s, or s op a with `scalar_first`; s is first rounded to a's element type.
    virtual DeviceArrayPtr arith_scalar(const DeviceArray& a, Arith op, double s, bool scalar_first = false) = 0;
    // a clipped to [lo, hi] (NaN stays NaN), element type kept.
    virtual DeviceArrayPtr clip(const DeviceArray& a, double lo, double hi) = 0;
    // The largest whole number at or below each element, element type kept.
    virtual DeviceArrayPtr floor(const DeviceArray& a) = 0;
    // a converted to another element type (CV_ depth), channels kept.
    virtual DeviceArrayPtr astype(const DeviceArray& a, int depth) = 0;
    // The pixels (rows[i], cols[i]) of `img` (int32 positions of N points, any shape of N
    // elements), as N x C of img's element type.
    virtual DeviceArrayPtr take(const DeviceArray& img, const DeviceArray& rows, const DeviceArray& cols) = 0;
    // Column k of an N x C single-channel array, as N x 1.
    virtual DeviceArrayPtr column(const DeviceArray& a, int k) = 0;
    // The same elements, in row-major order, as `rows` rows of one channel.
    virtual DeviceArrayPtr reshape(const DeviceArray& a, int rows) = 0;

    // --- Core grouping and group colour fields ---
    // The Lab of N x 3 float32 linear-light colours, as N x 3 float32: the formula of
    // the host lab_from_linear below (OpenCV's float32 convention, D65 white).
    virtual DeviceArrayPtr lab_from_linear(const DeviceArray& rgb) = 0;
    // For N x 3 float32 Lab values on the device and K x 3 float32 centres on the host,
    // the host N x 1 int32 index of each value's nearest centre: the host nearest_centre
    // below, the values taken in pieces, never a K x N table.
    virtual cv::Mat nearest_centre(const DeviceArray& lab, const cv::Mat& centres) = 0;
    // Per-level positions of N points (int32 rows and columns, any shape of N elements)
    // of an image of `shape`: entry L holds N x 1 float64 rows and columns on level L of
    // a pyramid halved to max(size div 2, 1), each position carried down as
    // (p + 0.5) * (new size / old size) - 0.5.
    virtual LevelCoordinates field_coordinates(const ArrayInfo& shape, const DeviceArray& rows,
                                               const DeviceArray& cols, int levels) = 0;
    // One palette group's colour field at N points, N x 3 float32: the pyramid of
    // normalised Gaussian averages of `src` (H x W x 3 float32) under `mask` (H x W,
    // non-zero on the group) that the host group field computes, with the same area
    // halving, Gaussian kernel and reflect-101 border. `check_cancel`, when set, is
    // called at the start of every level; `coordinates` are field_coordinates' answer.
    virtual DeviceArrayPtr group_field(const DeviceArray& src, const DeviceArray& mask, double sigma,
                                       const DeviceArray& rows, const DeviceArray& cols, int levels,
                                       const std::function<void()>& check_cancel,
                                       const LevelCoordinates& coordinates) = 0;

    // --- Colour hull projection and the rebuild from the core ---
    // N x 3 points (float32 or float64) moved onto the hull of their own candidates
    // (K x N of 3 channels, float32 or float64), as N x 3 float32: hull_project_fused of
    // edge_hull.h on the points and candidates converted to float32, in the same order
    // of operations. Shapes as hull_shape checks them (ValueError otherwise).
    virtual DeviceArrayPtr hull_project(const DeviceArray& points, const DeviceArray& candidates) = 0;
    // The pixels of `a` (H x W with C channels, or H x W x ... as rows of one channel) at
    // the non-zero elements of the H x W `mask`, in row-major order, as M x C of one
    // channel and a's element type. A mask of another size raises ValueError.
    virtual DeviceArrayPtr gather_rows(const DeviceArray& a, const DeviceArray& mask) = 0;
    // A copy of `a` (H x W with C channels) whose pixels at the non-zero elements of
    // `mask`, row-major, take the M rows of `rows` (M x C, converted to a's element type).
    // Sizes that do not agree raise ValueError.
    virtual DeviceArrayPtr scatter_rows(const DeviceArray& a, const DeviceArray& mask, const DeviceArray& rows) = 0;
};

// The Lab of linear-light colours (any shape with channels last, element count a
// multiple of 3, read as float32 and clipped to [0, 1]) as M x 3 float32, computed in
// float32 with OpenCV's sRGB-to-XYZ matrix, D65 white and cube-root knee, so that it
// matches OpenCV's RGB-to-Lab of the sRGB-encoded colours to rounding.
cv::Mat lab_from_linear(const cv::Mat& rgb);

// The index (N x 1 int32) of the nearest of the K x 3 `centres` to each of the N x 3
// `lab` rows (both read as float32), by the float32 squared Euclidean distance, the
// lowest index on ties. The rows are taken in pieces in parallel; no K x N table is
// made. K must be at least 1 (ValueError otherwise).
cv::Mat nearest_centre(const cv::Mat& lab, const cv::Mat& centres);

// The device array module, or null when Edge Fix has no GPU (always, in a build without
// CUDA, unless one was installed). Thread-safe.
std::shared_ptr<EdgeDevice> device();
// Installs `d` (null removes the device) and answers the one it replaced.
std::shared_ptr<EdgeDevice> set_device(std::shared_ptr<EdgeDevice> d);

// Installs a device for the life of a scope, then puts the previous one back.
class ScopedDevice {
public:
    explicit ScopedDevice(std::shared_ptr<EdgeDevice> d) : previous_(set_device(std::move(d))) {}
    ~ScopedDevice() { set_device(previous_); }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    std::shared_ptr<EdgeDevice> previous_;
};

}  // namespace tsy::edge_extend_gpu
