/*
 * Chooses the pixels of each subject that may lend their colour to a squeeze. Travel and width are
 * reduced to a share of the possible reach, whose largest value serves as the amount when none is
 * given. Each connected subject with a solid core is then cut by its relative position between
 * empty and core, and strong amounts also trim the cut inward. The helpers in detail bring planes
 * to a common size and measure medians and distances.
 */
#include "backend/bordergrow/squeeze/squeeze_donors.h"

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/pyramid.h"

namespace tsy::bordergrow {

namespace detail {

// A float32 plane of the right size comes back sharing its pixels with the input, so treat the
// answer as read-only. A 1 x 1 plane is spread over the whole size.
cv::Mat broadcast_plane(const cv::Mat& m, cv::Size size, const char* what) {
    if (m.empty() || m.channels() != 1 || m.dims != 2)
        throw ValueError(std::string(what) + ": a single-channel plane is needed, got " + shape_text(m));
    cv::Mat f;
    if (m.depth() == CV_32F) f = m;
    else m.convertTo(f, CV_32F);
    if (f.size() == size) return f;
    if (f.rows == 1 && f.cols == 1) return cv::Mat(size, CV_32F, cv::Scalar(f.at<float>(0, 0)));
    throw ValueError(std::string(what) + ": shape " + shape_text(m) + " does not broadcast to (" +
                     std::to_string(size.height) + ", " + std::to_string(size.width) + ")");
}

cv::Size broadcast_size(const cv::Mat& a, const cv::Mat& b, const char* what) {
    const bool a_one = a.rows == 1 && a.cols == 1, b_one = b.rows == 1 && b.cols == 1;
    if (a_one) return b.size();
    if (b_one || a.size() == b.size()) return a.size();
    throw ValueError(std::string(what) + ": shapes " + shape_text(a) + " and " + shape_text(b) +
                     " do not broadcast");
}

// Needs at least one set pixel in the mask, and float32 values. For 1, 2, 4, 9 the upper middle is
// 4; nth_element leaves the smaller values in front, their largest is 2, and the median is 3.
double median_over(const cv::Mat& values, const cv::Mat& mask) {
    std::vector<float> picked;
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* pm = mask.ptr<uchar>(y);
        const float* pv = values.ptr<float>(y);
        for (int x = 0; x < mask.cols; ++x)
            if (pm[x]) picked.push_back(pv[x]);
    }
    const std::size_t mid = picked.size() / 2;
    std::nth_element(picked.begin(), picked.begin() + static_cast<long>(mid), picked.end());
    float median = picked[mid];
    if (picked.size() % 2 == 0) {
        const float below = *std::max_element(picked.begin(), picked.begin() + static_cast<long>(mid));
        median = (below + median) / 2.0f;
    }
    return median;
}

cv::Mat distance_to_zero(const cv::Mat& mask, int mask_size, bool zero_border) {
    cv::Mat out;
    if (!zero_border) {
        cv::distanceTransform(mask, out, cv::DIST_L2, mask_size);
        return out;
    }
    // A one-pixel ring of zeros makes the border count as empty, so a set pixel on the edge reads
    // distance 1 instead of looking deep.
    cv::Mat padded;
    cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::distanceTransform(padded, out, cv::DIST_L2, mask_size);
    return out(cv::Rect(1, 1, mask.cols, mask.rows)).clone();
}

}  // namespace detail

cv::Mat _squeeze_share(const cv::Mat& travel, const cv::Mat& width) {
    const cv::Size size = detail::broadcast_size(travel, width, "_squeeze_share");
    const cv::Mat t = detail::broadcast_plane(travel, size, "_squeeze_share: travel");
    const cv::Mat w = detail::broadcast_plane(width, size, "_squeeze_share: width");
    const float grid = static_cast<float>(detail::GRID_BAND_PX);
    const float tiny = 1e-06f;
    cv::Mat share(size, CV_32F);
    for (int y = 0; y < size.height; ++y) {
        const float* pt = t.ptr<float>(y);
        const float* pw = w.ptr<float>(y);
        float* ps = share.ptr<float>(y);
        for (int x = 0; x < size.width; ++x) {
            const float reach = std::max(pw[x] - grid, 0.0f);
            // Undoes slice_travel for inward travel: reach 3 and travel -1.5 give 0.5, while
            // outward travel clamps to 0. A reach near zero gives 0 rather than a huge quotient.
            ps[x] = reach > tiny ? std::clamp(-pt[x] / std::max(reach, tiny), 0.0f, 1.0f) : 0.0f;
        }
    }
    return share;
}

namespace {

double largest(const cv::Mat& m) {
    if (m.empty()) throw ValueError("zero-size array has no maximum");
    double hi = 0.0;
    cv::minMaxLoc(m, nullptr, &hi);
    return hi;
}

}  // namespace

cv::Mat squeeze_donors(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                       const DonorOptions& options) {
    cv::Mat a;
    alpha.convertTo(a, CV_32F);
    double amount = options.amount ? *options.amount : largest(_squeeze_share(travel, width));
    amount = std::clamp(amount, 0.0, 1.0);
    cv::Mat result = cv::Mat::zeros(a.size(), CV_8U);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(detail::compare_mask(a, detail::Cmp::gt, 0.0), labels, stats,
                                                       centroids, 8, CV_32S);
    for (int label = 1; label < count; ++label) {
        const cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                           stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
        cv::Mat subject = (labels(box) == label) / 255;
        const cv::Mat core = subject & detail::compare_mask(a(box), detail::Cmp::ge, options.solid_thr);
        if (cv::countNonZero(core) == 0) continue;
        const cv::Mat band = subject & detail::mask_not(core);
        const cv::Mat empty_distance = detail::distance_to_zero(subject, 5, true);
        // No zero ring here, since zeros stand for the core in this mask and a ring would pass for
        // core all around the box.
        const cv::Mat core_distance = detail::distance_to_zero(detail::mask_not(core), 5, false);
        cv::Mat span = cv::max(empty_distance + core_distance, 1e-06);
        cv::Mat coordinate = empty_distance / span;
        // The coordinate runs from 0 at the empty side to 1 in the core: 2 px from empty and 6 px
        // from the core give 0.25, a donor at amount 0.2 but not at 0.5. Core pixels are at
        // exactly 1 and so pass at any amount.
        cv::Mat cut = subject & detail::compare_mask(coordinate, detail::Cmp::ge, amount);
        // A view into the result, merged with OR because the boxes of two subjects can overlap and
        // an assignment would erase the other's donors.
        cv::Mat into = result(box);
        // A subject without a soft band gives its whole core; leaving here also keeps median_over
        // from meeting an empty mask.
        if (cv::countNonZero(band) == 0) {
            into |= core;
            continue;
        }
        const double band_radius = std::max(detail::median_over(core_distance, band), 1.0);
        const cv::Mat core_depth = detail::distance_to_zero(core, 5, true);
        // Half the core's greatest depth caps the inset, so the deepest core pixel always survives
        // the trim. Band radius 6 and core depth 4 give min(3, 2) = 2; at amount 0.75 the
        // smoothstep factor 0.5 makes it 1.
        double inset = std::min(0.5 * band_radius, 0.5 * largest(core_depth));
        inset *= smoothstep((amount - 0.5) / 0.5);
        if (inset > 0.0) {
            const cv::Mat cut_depth = detail::distance_to_zero(cut, 5, true);
            cut = cut & detail::compare_mask(cut_depth, detail::Cmp::gt, inset);
        }
        into |= cut;
    }
    return result;
}

}  // namespace tsy::bordergrow
