#pragma once
// The Edge Fix GPU component: the device array module on which Edge Fix runs its array
// work when a GPU serves, or none. A build without CUDA installs no device, so device()
// answers null and every caller takes its host path. Tests install a fake device (see
// backend/base/tests/fake_device.h) for a scope to run the device paths on this machine.
//
// Device arrays are opaque: only the device that made one can read it, and a caller
// moves arrays between host and device with asarray and asnumpy alone.
#include <memory>
#include <string>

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
};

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
