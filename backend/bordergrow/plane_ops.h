#pragma once
// Element-wise helpers of the Edge Fix code on planes and masks: comparisons made in the
// plane's own element type, boolean masks and the shape checks that array operations
// would otherwise leave to chance (cv::Mat element access checks nothing).
#include <string>

#include <opencv2/core.hpp>

namespace tsy::bordergrow::detail {

enum class Cmp { gt, ge, lt, le };

// The 0/1 CV_8U mask of `plane` compared with `threshold`. A float32 plane is compared
// with the threshold rounded to float32, a float64 plane in double; integer planes hold
// whole numbers, for which the comparison in double is exact. NaN is in no class. A large
// plane is compared in bands of rows over the cores.
cv::Mat compare_mask(const cv::Mat& plane, Cmp op, double threshold);

// A copy of `m` (its clone), made in bands of rows over the cores when it is large.
cv::Mat copy_of(const cv::Mat& m);

// `from` copied into `to`, a two-dimensional array of its size and type (a view into a
// larger one, say), in bands of rows over the cores when it is large; any other pair as
// from.copyTo(to).
void copy_into(const cv::Mat& from, cv::Mat& to);

// The 0/1 CV_8U mask of the non-zero elements of a single-channel array (NaN is non-zero).
cv::Mat bool_mask(const cv::Mat& m);

// 1 where `a` is 0, 0 elsewhere.
cv::Mat mask_not(const cv::Mat& a);

// "(H, W)" or "(H, W, C)".
std::string shape_text(const cv::Mat& m);

// ValueError unless `m` is a single-channel two-dimensional array.
void require_plane(const cv::Mat& m, const std::string& what);

// ValueError unless `m` has `rows` x `cols` pixels.
void require_size(const cv::Mat& m, cv::Size size, const std::string& what);

}  // namespace tsy::bordergrow::detail
