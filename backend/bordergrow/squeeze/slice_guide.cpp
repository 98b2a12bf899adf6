/*
 * Turns the edge-shift dial into travel distances and draws the outline of the region the colour
 * slice reads from. Both slice_travel forms go through the same limit and the same float32
 * formula, so a single width and a map of widths agree. The outline first settles whether the
 * slice squeezes, builds the matching region mask, and then traces that mask's boundaries into an
 * 8-bit image.
 */
#include "backend/bordergrow/squeeze/slice_guide.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/setup.h"
#include "backend/bordergrow/squeeze/squeeze_donors.h"

namespace tsy::bordergrow {

namespace {

double limited_dial(double dial) {
    return std::min(std::max(dial, EDGE_SHIFT_RANGE[0]), EDGE_SHIFT_RANGE[1]);
}

// A band no wider than the grid band does not travel; one 3 px wider travels -1.5 px at dial -0.5.
float travel_of(float width, double dial) {
    const float reach = std::max(width - static_cast<float>(detail::GRID_BAND_PX), 0.0f);
    // The dial meets a float32 array, so it works in float32.
    return static_cast<float>(dial) * reach;
}

}  // namespace

cv::Mat slice_travel(const cv::Mat& width, double dial) {
    const double d = limited_dial(dial);
    cv::Mat w;
    width.convertTo(w, CV_32F);
    cv::Mat out(w.size(), w.type());
    // Viewing the data as one channel lets a single loop cover any channel count; dst shares its
    // pixels with out, so the writes land in the result.
    const cv::Mat src = w.reshape(1);
    cv::Mat dst = out.reshape(1);
    for (int y = 0; y < src.rows; ++y) {
        const float* pw = src.ptr<float>(y);
        float* po = dst.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x) po[x] = travel_of(pw[x], d);
    }
    return out;
}

float slice_travel(double width, double dial) {
    return travel_of(static_cast<float>(width), limited_dial(dial));
}

cv::Mat colour_slice_guide(const cv::Mat& alpha, const cv::Mat& travel, const cv::Mat& width,
                           const SliceGuideOptions& options) {
    const cv::Mat a = validators::one_plane(alpha);
    // An amount of 0 does not settle the question: the sign of the travel is still read, and one
    // negative value anywhere is enough to squeeze.
    bool squeezes = options.amount && *options.amount > 0.0;
    if (!squeezes) {
        double lo = 0.0;
        cv::Mat t;
        travel.convertTo(t, CV_64F);
        cv::minMaxLoc(t.reshape(1), &lo);
        squeezes = lo < 0.0;
    }
    cv::Mat region;
    if (squeezes) {
        region = squeeze_donors(a, travel, width, {.amount = options.amount});
        cv::Mat labels;
        const int count = cv::connectedComponents(detail::compare_mask(a, detail::Cmp::gt, 0.0), labels, 8, CV_32S);
        // One flag per label, set by the first solid pixel found in that island; a second pass
        // then clears donors on islands whose flag stayed 0.
        std::vector<uchar> has_core(static_cast<std::size_t>(count), 0);
        const cv::Mat solid = detail::compare_mask(a, detail::Cmp::ge, detail::SOLID_THR);
        for (int y = 0; y < a.rows; ++y) {
            const uchar* ps = solid.ptr<uchar>(y);
            const int* pl = labels.ptr<int>(y);
            for (int x = 0; x < a.cols; ++x)
                if (ps[x]) has_core[pl[x]] = 1;
        }
        // Label 0 is the background, not a subject, so it must never pass the filter.
        if (count > 0) has_core[0] = 0;
        for (int y = 0; y < a.rows; ++y) {
            uchar* pr = region.ptr<uchar>(y);
            const int* pl = labels.ptr<int>(y);
            for (int x = 0; x < a.cols; ++x) pr[x] = pr[x] && has_core[pl[x]] ? 1 : 0;
        }
    } else {
        region = detail::compare_mask(a, detail::Cmp::gt, detail::EDGE_THR);
    }
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns hole boundaries along with outer ones. An empty region yields no contours
    // and leaves the guide black.
    cv::findContours(region, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    cv::Mat guide = cv::Mat::zeros(a.size(), CV_8U);
    cv::drawContours(guide, contours, -1, cv::Scalar(255), 1, cv::LINE_AA);
    return guide;
}

}  // namespace tsy::bordergrow
