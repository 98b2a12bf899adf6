/*
 * Builds the rim's colour target. A core and its group masks define where to work: the soft band
 * plus the core's collar. One colour field per group is solved there, and each selected pixel's
 * linear colour is projected onto the hull of the field colours at that pixel. Points, fields and
 * signed distances all follow the row-major order of `where`, so the same index means the same
 * pixel in each. The work runs on the device when there is one, else on the host, where stages
 * installed in a mutex-guarded global can replace the built-in ones.
 */
#include "backend/bordergrow/rebuild/body_colour_projection.h"

#include <mutex>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/rebuild/core_band.h"
#include "backend/bordergrow/rebuild/group_field.h"
#include "backend/bordergrow/rebuild/hull_projection.h"

namespace tsy::bordergrow {

namespace {

// Any nonzero value counts as set: compare writes 255 for it and the division makes that 1, so 0,
// 7 and 255 become 0, 1 and 1.
cv::Mat truth(const cv::Mat& m) {
    cv::Mat on;
    cv::compare(m, 0, on, cv::CMP_NE);
    return on / 255;
}

// The values of a single-plane H x W float32 map at the mask's pixels, row-major, N x 1.
cv::Mat values_at(const cv::Mat& map, const cv::Mat& mask) {
    // Sized by the same nonzero test the loop applies, so k ends exactly at the row count.
    cv::Mat out(cv::countNonZero(mask), 1, CV_32F);
    int k = 0;
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x)
            if (mask.at<uchar>(y, x)) out.at<float>(k++) = map.at<float>(y, x);
    return out;
}

// The rows of an H x W x 3 float32 image at the mask's pixels, row-major, N x 3.
cv::Mat rows_at(const cv::Mat& img, const cv::Mat& mask) {
    cv::Mat out(cv::countNonZero(mask), 3, CV_32F);
    int k = 0;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            if (mask.at<uchar>(y, x)) {
                const cv::Vec3f& v = img.at<cv::Vec3f>(y, x);
                float* o = out.ptr<float>(k++);
                o[0] = v[0], o[1] = v[1], o[2] = v[2];
            }
    return out;
}

// Guards `installed`. Readers copy the stages under the lock and call them after releasing it, so
// a running stage can call rim_stages() itself without deadlock.
std::mutex stages_mutex;
detail::RimStages installed;

}  // namespace

namespace detail {

RimStages rim_stages() {
    std::lock_guard<std::mutex> lock(stages_mutex);
    return installed;
}

ScopedRimStages::ScopedRimStages(RimStages stages) {
    std::lock_guard<std::mutex> lock(stages_mutex);
    // Each object keeps the set it displaced, so nested scopes must end in reverse order of
    // creation; otherwise an older set would be put back out of turn.
    previous_ = std::exchange(installed, std::move(stages));
}

ScopedRimStages::~ScopedRimStages() {
    std::lock_guard<std::mutex> lock(stages_mutex);
    installed = std::move(previous_);
}

std::optional<CoreGroups> staged_core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                             const CoreGroupsOptions& options) {
    const RimStages stages = rim_stages();
    if (stages.core_groups) return stages.core_groups(plate_rgb, alpha, options);
    return core_groups(plate_rgb, alpha, options);
}

}  // namespace detail

std::optional<BodyColourTarget> body_colour_projection(const cv::Mat& fg, const cv::Mat& alpha,
                                                       const cv::Mat& plate_rgb,
                                                       const BodyColourProjectionOptions& options) {
    const detail::RimStages stages = detail::rim_stages();
    const cv::Mat a = validators::one_plane(alpha);
    // Owns the grouping when the caller passes none. `groups` then points into it, so it must stay
    // alive as long as that pointer is read.
    std::optional<CoreGroups> computed;
    const CoreGroups* groups = options.groups;
    if (!groups) {
        computed = detail::staged_core_groups(plate_rgb, a, {.solid_thr = options.solid_thr, .transfer = options.transfer});
        if (!computed) return std::nullopt;
        groups = &*computed;
    }
    const cv::Mat core = truth(groups->core);
    cv::Mat positive;
    cv::compare(a, 0.0, positive, cv::CMP_GT);
    // This band takes every matte value above 0, while measured_band leaves dust out: faint pixels
    // get a target but do not shift the median width.
    const cv::Mat band = (positive / 255) & (1 - core);
    if (cv::countNonZero(band) == 0) return std::nullopt;

    cv::Mat colour = detail::working_colour(fg);
    cv::min(cv::max(colour, 0.0), 1.0, colour);
    const cv::Mat fg_lin = color_utils::to_linear(colour, options.transfer);

    const CoreBandGeometry geometry = core_band_geometry(core, measured_band(a, core));
    const CoreCollar collar = core_collar(core, geometry.width, geometry.depth);
    BodyColourTarget target;
    target.sigma = geometry.width;
    target.where = band | truth(collar.collar);

    const auto dev = edge_extend_gpu::device();
    BodyColourFields fields;
    // An installed field stage works on host arrays, so it is used only when there is no device;
    // the same holds for the hull stage below.
    if (stages.fields && !dev)
        fields.host = stages.fields(fg_lin, groups->masks, target.sigma, target.where, options.check_cancel);
    else
        fields = body_colour_fields(fg_lin, groups->masks, target.sigma, target.where,
                                    {.on_device = true, .check_cancel = options.check_cancel});

    if (dev) {
        const auto points = dev->gather_rows(*dev->asarray(fg_lin), *dev->asarray(target.where));
        const auto candidates = fields.device ? fields.device : dev->asarray(fields.host);
        target.donor_device = hull_projection(*points, *candidates, *dev);
    } else {
        const cv::Mat points = rows_at(fg_lin, target.where);
        target.donor = stages.hull ? stages.hull(points, fields.host) : hull_projection(points, fields.host);
    }

    // Starts from minus the depth everywhere, then overwrites the band with its outward distance.
    // A collar pixel of depth 1.91 gives -1.91, a band pixel 1.91 away from the core gives +1.91.
    // Pixels outside `where` are not read.
    cv::Mat signed_map = -collar.depth;
    geometry.outward.copyTo(signed_map, band);
    target.signed_distance = values_at(signed_map, target.where);
    return target;
}

}  // namespace tsy::bordergrow
