/*
 * Splits the solid core of a plate into colour groups. core_groups thresholds the matte,
 * core_palette samples the core pixels and clusters them in Lab, _group_masks assigns each core
 * pixel to its nearest palette colour, and _masks_of turns the labels into masks. With a device
 * and a linear plate, _core_groups_on_device does the per-pixel colour work on the device but
 * still clusters on the host. Colours and labels carry no coordinates: they match pixels only
 * through the row-major order of the core, which each step must keep.
 */
#include "backend/bordergrow/rebuild/core_groups.h"

#include <algorithm>
#include <array>
#include <string>
#include <cstdint>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

namespace {

// The plate's first three channels as H x W float32, unclipped.
cv::Mat plate_rgb32(const cv::Mat& plate_rgb) {
    if (plate_rgb.dims != 2 || plate_rgb.channels() < 3)
        throw ValueError("Edge Fix: the plate must be H x W with at least 3 channels, got " +
                         detail::shape_text(plate_rgb));
    cv::Mat rgb = plate_rgb;
    if (plate_rgb.channels() != 3) {
        // The new type differs from the plate's, so create allocates a separate buffer and
        // detaches `rgb` from the caller's data; mixChannels needs its destination allocated
        // beforehand.
        rgb.create(plate_rgb.size(), CV_MAKETYPE(plate_rgb.depth(), 3));
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&plate_rgb, 1, &rgb, 1, from_to, 3);
    }
    cv::Mat out;
    // The conversion does not scale, so the plate should already hold values from 0 to 1: an 8-bit
    // 200 becomes 200.0, which the callers' clip turns into 1.
    rgb.convertTo(out, CV_32FC3);
    return out;
}

// M x 3 float32 rows of colours, continuous.
cv::Mat as_rows(const cv::Mat& values) {
    const size_t count = values.total() * values.channels();
    if (count % 3 != 0) throw ValueError("_colour_lab: the element count is not a multiple of 3");
    // Reshaping to another row count needs one unbroken block, so a view with gaps between its
    // rows is copied first. A 2 x 4 image of 3 channels holds 24 numbers and becomes 8 rows.
    const cv::Mat flat = values.isContinuous() ? values : values.clone();
    cv::Mat rows;
    flat.reshape(1, static_cast<int>(count / 3)).convertTo(rows, CV_32F);
    return rows;
}

// Squared distance: it orders pairs as the true distance does, so comparisons need no square root.
float dist2(const float* a, const float* b) {
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

// Makes OpenCV's generator a fixed one for a scope and puts the caller's back after it:
// k-means draws from it only to refill an emptied cluster, and a palette must never
// depend on what drew from it before.
class FixedRng {
public:
    // The initialiser saves the caller's state before the body reseeds. OpenCV keeps one generator
    // per thread, so the object must end on the thread that created it.
    FixedRng() : saved_(cv::theRNG()) { cv::theRNG() = cv::RNG(0x5eed5eedu); }
    ~FixedRng() { cv::theRNG() = saved_; }
    FixedRng(const FixedRng&) = delete;
    FixedRng& operator=(const FixedRng&) = delete;

private:
    cv::RNG saved_;
};

// Rows of core pixels per parallel piece: a multiple of every SIMD width, so the pieces
// convert exactly as one whole array would.
constexpr int PIECE_ROWS = 1 << 16;

}  // namespace

namespace detail {

// One clipped colour per core pixel, in the row-major order in which _masks_of later consumes the
// labels.
cv::Mat core_colours(const cv::Mat& plate_rgb, const cv::Mat& core) {
    const cv::Mat rgb = plate_rgb32(plate_rgb);
    require_size(core, rgb.size(), "core");
    const cv::Mat on = bool_mask(core);
    cv::Mat out(cv::countNonZero(on), 3, CV_32F);
    int n = 0;
    for (int y = 0; y < on.rows; ++y) {
        const uchar* m = on.ptr<uchar>(y);
        const float* p = rgb.ptr<float>(y);
        for (int x = 0; x < on.cols; ++x) {
            if (!m[x]) continue;
            float* o = out.ptr<float>(n++);
            for (int c = 0; c < 3; ++c) o[c] = std::clamp(p[3 * x + c], 0.0f, 1.0f);
        }
    }
    return out;
}

}  // namespace detail

cv::Mat _colour_lab(const cv::Mat& rgb, std::string_view transfer) {
    cv::Mat enc = rgb;
    // OpenCV's RGB2Lab expects sRGB-encoded input, so any other encoding goes through linear light
    // to sRGB first, and sRGB input skips the round trip.
    if (transfer != "srgb") enc = color_utils::from_linear(color_utils::to_linear(rgb, transfer), "srgb");
    const cv::Mat rows = as_rows(enc);
    // cvtColor refuses an empty image, so an empty list of colours is answered here.
    if (rows.rows == 0) return cv::Mat(0, 3, CV_32F);
    cv::Mat lab;
    // The rows pass through cvtColor as an M x 1 image of 3-channel pixels and come back as M x 3.
    cv::cvtColor(rows.reshape(3, rows.rows), lab, cv::COLOR_RGB2Lab);
    return lab.reshape(1, rows.rows);
}

// Puts the labels back on the core pixels. Groups without a pixel are dropped, so an index into
// the answer need not be a palette row: with count 3 and labels 0, 2, 2 there are two masks, and
// the second belongs to label 2.
std::vector<cv::Mat> _masks_of(const cv::Mat& core, const cv::Mat& groups, int count) {
    const cv::Mat on = detail::bool_mask(core);
    cv::Mat labels(1, 0, CV_32S);
    if (groups.total() > 0)
        (groups.isContinuous() ? groups : groups.clone()).reshape(1, 1).convertTo(labels, CV_32S);
    const int n = cv::countNonZero(on);
    if (static_cast<int>(labels.total()) != n)
        throw ValueError("_masks_of: " + std::to_string(labels.total()) + " labels for " + std::to_string(n) +
                         " core pixels");
    std::vector<cv::Mat> masks;
    for (int g = 0; g < count; ++g) masks.push_back(cv::Mat::zeros(on.size(), CV_8U));
    std::vector<bool> used(std::max(count, 0), false);
    const int* label = labels.empty() ? nullptr : labels.ptr<int>(0);
    int i = 0;
    for (int y = 0; y < on.rows; ++y) {
        const uchar* m = on.ptr<uchar>(y);
        for (int x = 0; x < on.cols; ++x) {
            if (!m[x]) continue;
            // The label is consumed even when it is out of range and sets no mask; otherwise the
            // labels after it would slip onto the wrong pixels.
            const int g = label[i++];
            if (g >= 0 && g < count) masks[g].at<uchar>(y, x) = 1, used[g] = true;
        }
    }
    std::vector<cv::Mat> out;
    for (int g = 0; g < count; ++g)
        if (used[g]) out.push_back(masks[g]);
    return out;
}

std::vector<cv::Mat> _group_masks(const cv::Mat& plate_rgb, const cv::Mat& core, const cv::Mat& palette,
                                  std::string_view transfer) {
    const cv::Mat colours = detail::core_colours(plate_rgb, core);
    const cv::Mat centres = _colour_lab(palette, transfer);
    const int n = colours.rows;
    // Rounded up, with the last piece cut at n: 70000 rows make 2 pieces, 0 to 65536 and 65536 to
    // 70000. No rows make no pieces.
    const int pieces = (n + PIECE_ROWS - 1) / PIECE_ROWS;
    const auto piece = [&](int p) { return cv::Range(p * PIECE_ROWS, std::min(n, (p + 1) * PIECE_ROWS)); };
    cv::Mat labels(n, 1, CV_32S);
    if (const auto dev = edge_extend_gpu::device()) {
        cv::Mat lab(n, 3, CV_32F);
        // The pieces write disjoint row ranges of one preallocated array, so they need no lock.
        // Lab is still computed on the host here; only the nearest-centre search uses the device.
        tbb::parallel_for(0, pieces, [&](int p) { _colour_lab(colours.rowRange(piece(p)), transfer).copyTo(lab.rowRange(piece(p))); });
        labels = dev->nearest_centre(*dev->asarray(lab), centres);
    } else {
        tbb::parallel_for(0, pieces, [&](int p) {
            const cv::Mat lab = _colour_lab(colours.rowRange(piece(p)), transfer);
            edge_extend_gpu::nearest_centre(lab, centres).copyTo(labels.rowRange(piece(p)));
        });
    }
    return _masks_of(core, labels, palette.rows);
}

// Seeds are chosen deterministically, k-means refines the labels in Lab, and the palette is then
// averaged anew from each cluster's samples. The Lab centres k-means returns are not used. The
// answer can have fewer than k rows, when the samples hold fewer distinct colours or a cluster
// ends up without members.
cv::Mat _cluster_palette(const cv::Mat& samples_rgb, const cv::Mat& samples_lab, int k, std::string_view transfer) {
    const cv::Mat lab = as_rows(samples_lab);
    const int n = lab.rows;
    if (n < 1) throw ValueError("_cluster_palette: no samples");
    if (static_cast<int>(samples_rgb.total() * samples_rgb.channels()) != 3 * n)
        throw ValueError("_cluster_palette: samples_rgb and samples_lab differ in length");

    // Farthest-point seeding, starting from the sample nearest the mean Lab.
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) sum[c] += lab.at<float>(i, c);
    const float mu[3] = {static_cast<float>(sum[0] / n), static_cast<float>(sum[1] / n),
                         static_cast<float>(sum[2] / n)};
    int first = 0;
    float best = std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) {
        const float d = dist2(lab.ptr<float>(i), mu);
        if (d < best) best = d, first = i;
    }
    std::vector<int> seeds{first};
    // Each sample's squared distance to its nearest seed so far. The next seed is the sample where
    // this is largest, the earliest on a tie. With lightness 0, 10, 50, 100 and equal a and b, the
    // mean is 40, so 50 comes first; 0 and 100 then tie at 2500, 0 is taken, and 100 follows.
    std::vector<float> dmin(n);
    for (int i = 0; i < n; ++i) dmin[i] = dist2(lab.ptr<float>(i), lab.ptr<float>(first));
    for (int round = 1; round < k; ++round) {
        const int far = static_cast<int>(std::max_element(dmin.begin(), dmin.end()) - dmin.begin());
        // Every sample now coincides with a seed, so another would duplicate one: two distinct
        // colours with k = 4 stop at two seeds.
        if (dmin[far] == 0.0f) break;
        seeds.push_back(far);
        for (int i = 0; i < n; ++i) dmin[i] = std::min(dmin[i], dist2(lab.ptr<float>(i), lab.ptr<float>(far)));
    }
    const int count = static_cast<int>(seeds.size());

    // Initial labels for k-means: the nearest seed, the earlier one on a tie. Seeds are distinct
    // and each is nearest to itself, so every cluster starts with at least one member.
    cv::Mat labels(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        int label = 0;
        float nearest = dist2(lab.ptr<float>(i), lab.ptr<float>(seeds[0]));
        for (int j = 1; j < count; ++j) {
            const float d = dist2(lab.ptr<float>(i), lab.ptr<float>(seeds[j]));
            if (d < nearest) nearest = d, label = j;
        }
        labels.at<int>(i) = label;
    }
    // One cluster needs no k-means (and OpenCV would read a single sample as a row of
    // three one-dimensional ones).
    if (count > 1) {
        const FixedRng fixed;
        cv::Mat centres;
        // A single attempt from the labels above, ending after 20 iterations or once no centre
        // moves by more than 1.0 in Lab. The labels are updated in place and drive the averaging
        // below.
        cv::kmeans(lab, count, labels, cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::MAX_ITER, 20, 1.0),
                   1, cv::KMEANS_USE_INITIAL_LABELS, centres);
    }

    // Each cluster's mean in linear light, back in the plate's encoding.
    const cv::Mat lin = as_rows(color_utils::to_linear(samples_rgb, transfer));
    std::vector<std::array<double, 3>> sums(count, {0.0, 0.0, 0.0});
    std::vector<int> members(count, 0);
    for (int i = 0; i < n; ++i) {
        const int j = labels.at<int>(i);
        if (j < 0 || j >= count) continue;
        ++members[j];
        for (int c = 0; c < 3; ++c) sums[j][c] += lin.at<float>(i, c);
    }
    cv::Mat rows(0, 3, CV_32F);
    for (int j = 0; j < count; ++j) {
        if (!members[j]) continue;
        const float row[3] = {static_cast<float>(sums[j][0] / members[j]), static_cast<float>(sums[j][1] / members[j]),
                              static_cast<float>(sums[j][2] / members[j])};
        rows.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(row)).clone());
    }
    cv::Mat out;
    color_utils::from_linear(rows, transfer).convertTo(out, CV_32F);
    return out;
}

std::optional<cv::Mat> core_palette(const cv::Mat& plate_rgb, const cv::Mat& alpha, const CorePaletteOptions& options) {
    if (options.stride < 1) throw ValueError("core_palette: stride must be at least 1");
    const cv::Mat a = validators::one_plane(alpha);
    const cv::Mat rgb = plate_rgb32(plate_rgb);
    detail::require_size(a, rgb.size(), "alpha");
    const cv::Mat solid = detail::compare_mask(a, detail::Cmp::ge, options.solid_thr);
    cv::Mat samples(0, 3, CV_32F);
    std::int64_t index = 0;
    for (int y = 0; y < solid.rows; ++y) {
        const uchar* m = solid.ptr<uchar>(y);
        const float* p = rgb.ptr<float>(y);
        for (int x = 0; x < solid.cols; ++x) {
            if (!m[x]) continue;
            // The stride counts core pixels, not image columns, and runs on across rows: a stride
            // of 4 keeps core pixels 0, 4, 8 and so on.
            if (index++ % options.stride) continue;
            float row[3];
            for (int c = 0; c < 3; ++c) row[c] = std::clamp(p[3 * x + c], 0.0f, 1.0f);
            samples.push_back(cv::Mat(1, 3, CV_32F, row).clone());
        }
    }
    // Too few samples for k clusters means no palette: 10 core pixels at a stride of 4 give 3
    // samples, which is not enough for k = 4.
    if (samples.rows < options.k) return std::nullopt;
    return _cluster_palette(samples, _colour_lab(samples, options.transfer), options.k, options.transfer);
}

// The plate must be in linear light, because every conversion here assumes it. The palette size
// and stride are the fixed constants, not options.
std::optional<CoreGroups> _core_groups_on_device(const cv::Mat& plate_rgb, const cv::Mat& core,
                                                 edge_extend_gpu::EdgeDevice& xp) {
    const cv::Mat rgb = plate_rgb32(plate_rgb);
    detail::require_size(core, rgb.size(), "core");
    const auto plate = xp.clip(*xp.asarray(rgb), 0.0, 1.0);
    std::vector<cv::Point> at;
    // findNonZero lists the pixels in row-major order, the order _masks_of needs for the labels
    // computed from them.
    cv::findNonZero(detail::bool_mask(core), at);
    const int m = static_cast<int>(at.size());
    // Rounded up, because pixel 0 is always a sample: 10 pixels at a stride of 4 give (10 + 3) / 4
    // = 3, for pixels 0, 4 and 8.
    const int count = (m + detail::PALETTE_STRIDE - 1) / detail::PALETTE_STRIDE;
    if (count < detail::PALETTE_SIZE) return std::nullopt;
    cv::Mat ys(m, 1, CV_32S), xs(m, 1, CV_32S), sy(count, 1, CV_32S), sx(count, 1, CV_32S);
    for (int i = 0; i < m; ++i) {
        ys.at<int>(i) = at[i].y, xs.at<int>(i) = at[i].x;
        if (i % detail::PALETTE_STRIDE == 0)
            sy.at<int>(i / detail::PALETTE_STRIDE) = at[i].y, sx.at<int>(i / detail::PALETTE_STRIDE) = at[i].x;
    }
    // All core pixels are gathered on the device and stay there for the Lab conversion and the
    // search; only the much shorter sample list is fetched for clustering on the host.
    const auto pixels = xp.take(*plate, *xp.asarray(ys), *xp.asarray(xs));
    const cv::Mat samples = xp.asnumpy(*xp.take(*plate, *xp.asarray(sy), *xp.asarray(sx)));
    cv::Mat palette = _cluster_palette(samples, _colour_lab(samples, "linear"), detail::PALETTE_SIZE, "linear");
    const cv::Mat labels = xp.nearest_centre(*xp.lab_from_linear(*pixels), _colour_lab(palette, "linear"));
    std::vector<cv::Mat> masks = _masks_of(core, labels, palette.rows);
    if (masks.empty()) return std::nullopt;
    return CoreGroups{core, std::move(palette), std::move(masks)};
}

std::optional<CoreGroups> core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha, const CoreGroupsOptions& options) {
    const cv::Mat a = validators::one_plane(alpha);
    const cv::Mat core = detail::compare_mask(a, detail::Cmp::ge, options.solid_thr);
    if (cv::countNonZero(core) == 0) return std::nullopt;
    // Other encodings take the host path, since the device path reads the plate as linear light;
    // _group_masks can still use the device for its nearest-centre search.
    if (options.transfer == "linear")
        if (const auto dev = edge_extend_gpu::device()) return _core_groups_on_device(plate_rgb, core, *dev);
    std::optional<cv::Mat> palette =
        core_palette(plate_rgb, a,
                     {.k = detail::PALETTE_SIZE, .solid_thr = options.solid_thr, .transfer = options.transfer});
    if (!palette) return std::nullopt;
    std::vector<cv::Mat> masks = _group_masks(plate_rgb, core, *palette, options.transfer);
    if (masks.empty()) return std::nullopt;
    return CoreGroups{core, std::move(*palette), std::move(masks)};
}

CoreCollar core_collar(const cv::Mat& core, double sigma, const cv::Mat& depth) {
    const cv::Mat on = detail::bool_mask(core);
    CoreCollar out;
    // A caller that already has the depth map, as body_colour_projection does from
    // core_band_geometry, avoids a second distance transform.
    if (depth.empty())
        cv::distanceTransform(on, out.depth, cv::DIST_L2, 3);
    else
        depth.convertTo(out.depth, CV_32F);
    detail::require_size(out.depth, on.size(), "depth");
    // Depth is 0 outside the core and would pass the comparison, so the core mask has to cut those
    // pixels away. With sigma 2, core depths 0.955 and 1.91 are in the collar and 2.865 is not.
    out.collar = on & detail::compare_mask(out.depth, detail::Cmp::le, sigma);
    return out;
}

}  // namespace tsy::bordergrow
