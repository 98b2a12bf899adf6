/*
 * Splits a plate's solid core into colour groups and works out a colour field for each group at
 * the points of a band. core_groups thresholds the alpha into the core, asks for a palette and
 * hands both to group_masks, which labels the core pixels by nearest centre in Lab.
 * body_colour_fields takes such masks and fills one output row per mask, in their order.
 */
#include "backend/bordergrow/reference/reference.h"

#include <utility>

#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/rebuild/group_field.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/pyramid.h"

namespace tsy::bordergrow::reference {

std::vector<cv::Mat> group_masks(const cv::Mat& plate_rgb, const cv::Mat& core, const cv::Mat& palette,
                                 std::string_view transfer) {
    const cv::Mat colours = detail::core_colours(plate_rgb, core);
    const cv::Mat lab = _colour_lab(colours, transfer);
    const cv::Mat centres = _colour_lab(palette, transfer);
    cv::Mat labels(lab.rows, 1, CV_32S);
    for (int i = 0; i < lab.rows; ++i) {
        int best = 0;
        float best_d = 0.0f;
        for (int j = 0; j < centres.rows; ++j) {
            float d = 0.0f;
            for (int c = 0; c < 3; ++c) {
                const float e = lab.at<float>(i, c) - centres.at<float>(j, c);
                d = d + e * e;
            }
            // The strict compare gives a tie to the lower palette row: distances 4, 1, 1 choose
            // row 1.
            if (j == 0 || d < best_d) best = j, best_d = d;
        }
        labels.at<int>(i) = best;
    }
    const cv::Mat on = detail::bool_mask(core);
    std::vector<cv::Mat> masks;
    for (int g = 0; g < palette.rows; ++g) {
        cv::Mat mask = cv::Mat::zeros(on.size(), CV_8U);
        // Counts core pixels only, from 0 again for each group, so the labels must be in this
        // scan's row-by-row order. With core 1 0 1 and labels 0, 1, group 1's mask is 0 0 1.
        int i = 0;
        for (int y = 0; y < on.rows; ++y)
            for (int x = 0; x < on.cols; ++x)
                if (on.at<uchar>(y, x)) mask.at<uchar>(y, x) = labels.at<int>(i++) == g ? 1 : 0;
        // A centre that won no pixel leaves no mask and later ones move up, while the palette
        // keeps its rows: with row 1 of three unused, masks[1] belongs to palette row 2.
        if (cv::countNonZero(mask) > 0) masks.push_back(mask);
    }
    return masks;
}

std::optional<CoreGroups> core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                      const CoreGroupsOptions& options) {
    const cv::Mat a = validators::one_plane(alpha);
    const cv::Mat core = detail::compare_mask(a, detail::Cmp::ge, options.solid_thr);
    if (cv::countNonZero(core) == 0) return std::nullopt;
    std::optional<cv::Mat> palette =
        core_palette(plate_rgb, a, {.k = detail::PALETTE_SIZE, .solid_thr = options.solid_thr, .transfer = options.transfer});
    if (!palette) return std::nullopt;
    std::vector<cv::Mat> masks = group_masks(plate_rgb, core, *palette, options.transfer);
    if (masks.empty()) return std::nullopt;
    return CoreGroups{core, std::move(*palette), std::move(masks)};
}

cv::Mat body_colour_fields(const cv::Mat& fg_lin, const std::vector<cv::Mat>& masks, double sigma,
                           const cv::Mat& band, const std::function<void()>& check_cancel) {
    const cv::Mat work = detail::working_colour(fg_lin);
    const auto [ys, xs] = detail::band_points(band);
    cv::Mat out(static_cast<int>(masks.size()), ys.rows, CV_32FC3);
    for (int g = 0; g < static_cast<int>(masks.size()); ++g) {
        if (check_cancel) check_cancel();
        const cv::Mat field = _group_field(work, masks[g], sigma, ys, xs, 6,
                                           {.halve = _host_halve, .blur = _host_blur, .check_cancel = check_cancel});
        // Reshaped to one row of N three-channel values, the field matches out.row(g) in size and
        // type, so copyTo writes into out's own memory.
        if (ys.rows > 0) field.reshape(3, 1).copyTo(out.row(g));
    }
    return out;
}

}  // namespace tsy::bordergrow::reference
