/*
 * Holds the process-wide Edge Fix device behind a mutex and provides the host versions of two
 * colour steps, linear colours to Lab and the nearest centre of each Lab row. Both steps bring
 * their input to float32 rows of three, then fill a new output in parallel; each task writes only
 * its own rows, so no lock is needed there.
 */
#include "backend/bordergrow/edge_extend_gpu.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "backend/base/core/errors.h"

namespace tsy::edge_extend_gpu {

namespace {

std::mutex& device_mutex() {
    static std::mutex m;
    return m;
}

// The reference is unguarded: hold device_mutex() for as long as it is used.
std::shared_ptr<EdgeDevice>& current_device() {
    static std::shared_ptr<EdgeDevice> d;
    return d;
}

}  // namespace

DeviceArray::~DeviceArray() = default;
EdgeDevice::~EdgeDevice() = default;

// The caller gets its own share of ownership, so the device outlives a set_device that replaces it
// meanwhile.
std::shared_ptr<EdgeDevice> device() {
    std::lock_guard<std::mutex> lock(device_mutex());
    return current_device();
}

std::shared_ptr<EdgeDevice> set_device(std::shared_ptr<EdgeDevice> d) {
    std::lock_guard<std::mutex> lock(device_mutex());
    // After the swap d holds the previous device; if the caller discards it, its release happens
    // after the lock is gone.
    std::swap(current_device(), d);
    return d;
}

namespace {

// Colours as M x 3 float32, a copy.
cv::Mat colour_rows(const cv::Mat& values, const char* what) {
    const size_t count = values.total() * values.channels();
    if (count % 3 != 0) throw ValueError(std::string(what) + ": the element count is not a multiple of 3");
    // reshape can change the row count only of continuous data, so a view into a larger image is
    // cloned first.
    cv::Mat flat = values.isContinuous() ? values : values.clone();
    cv::Mat rows;
    flat.reshape(1, static_cast<int>(count / 3)).convertTo(rows, CV_32F);
    return rows;
}

}  // namespace

cv::Mat lab_from_linear(const cv::Mat& rgb) {
    cv::Mat lin = colour_rows(rgb, "lab_from_linear");
    // OpenCV's sRGB-to-XYZ matrix with each row divided by the D65 white point.
    static const float m[9] = {0.412453f, 0.357580f, 0.180423f, 0.212671f, 0.715160f,
                               0.072169f, 0.019334f, 0.119193f, 0.950227f};
    static const float white[3] = {0.950456f, 1.0f, 1.088754f};
    float c[9];
    // i / 3 is the matrix row. Each row then sums to 1, so white (1, 1, 1) gives x = y = z = 1 and
    // Lab (100, 0, 0).
    for (int i = 0; i < 9; ++i) c[i] = m[i] / white[i / 3];
    const float knee = 0.008856f;
    // The straight piece replaces the cube root near zero, where its slope grows without bound;
    // both give about 0.2069 at the knee.
    const auto f = [&](float t) { return t > knee ? std::cbrt(t) : 7.787f * t + 16.0f / 116.0f; };
    cv::Mat out(lin.rows, 3, CV_32F);
    cv::parallel_for_(cv::Range(0, lin.rows), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const float* p = lin.ptr<float>(i);
            const float r = std::clamp(p[0], 0.0f, 1.0f), g = std::clamp(p[1], 0.0f, 1.0f),
                        b = std::clamp(p[2], 0.0f, 1.0f);
            const float x = r * c[0] + g * c[1] + b * c[2];
            const float y = r * c[3] + g * c[4] + b * c[5];
            const float z = r * c[6] + g * c[7] + b * c[8];
            const float fx = f(x), fy = f(y), fz = f(z);
            float* o = out.ptr<float>(i);
            o[0] = y > knee ? 116.0f * fy - 16.0f : 903.3f * y;
            o[1] = 500.0f * (fx - fy);
            o[2] = 200.0f * (fy - fz);
        }
    });
    return out;
}

cv::Mat nearest_centre(const cv::Mat& lab, const cv::Mat& centres) {
    const cv::Mat v = colour_rows(lab, "nearest_centre");
    const cv::Mat k = colour_rows(centres, "nearest_centre");
    if (k.rows < 1) throw ValueError("nearest_centre: no centres");
    cv::Mat out(v.rows, 1, CV_32S);
    // Pieces of 64k rows bound each task's work; the distances live only in registers.
    constexpr int piece = 1 << 16;
    // Rounds up: 70000 rows make 2 pieces, the second cut short at row 70000 by the min below. No
    // rows make no pieces.
    const int pieces = (v.rows + piece - 1) / piece;
    cv::parallel_for_(cv::Range(0, pieces), [&](const cv::Range& range) {
        for (int part = range.start; part < range.end; ++part) {
            const int end = std::min(v.rows, (part + 1) * piece);
            for (int i = part * piece; i < end; ++i) {
                const float* p = v.ptr<float>(i);
                int best = 0;
                float best_d = 0.0f;
                for (int j = 0; j < k.rows; ++j) {
                    const float* q = k.ptr<float>(j);
                    const float d0 = p[0] - q[0], d1 = p[1] - q[1], d2 = p[2] - q[2];
                    const float d = d0 * d0 + d1 * d1 + d2 * d2;
                    // The first centre seeds best_d, and the strict comparison keeps the lower
                    // index on a tie.
                    if (j == 0 || d < best_d) best = j, best_d = d;
                }
                out.at<int>(i, 0) = best;
            }
        }
    });
    return out;
}

}  // namespace tsy::edge_extend_gpu
