/*
 * Paints a ring of pixels around the matte with the colour of each one's nearest inside pixel. The
 * nearest lookup comes from the caller or is built from the known mask. It decides both which
 * pixels fall in the ring and where their colours come from. Sources are collected first, then
 * read, then written, so the in-place mode gives the same colours as a copy.
 */
#include "backend/bordergrow/rebuild/foreground_extension.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/plane_ops.h"

namespace tsy::bordergrow {

cv::Mat extend_foreground(const cv::Mat& fg, const cv::Mat& alpha, double extend_px,
                          const ExtendOptions& options) {
    const std::int64_t ring = values::to_int(Json(extend_px));
    if (ring <= 0) return fg;
    if (fg.dims > 2) throw ValueError("extend_foreground: fg must be H x W x C, got shape " +
                                      detail::shape_text(fg));
    detail::require_plane(alpha, "extend_foreground: alpha");
    detail::require_size(alpha, fg.size(), "extend_foreground: alpha");
    const cv::Mat known = detail::compare_mask(alpha, detail::Cmp::gt, options.threshold);

    NearestLookup nearest;
    if (options.nearest) {
        // A supplied lookup is checked for types and sizes only, not against the known mask.
        nearest = *options.nearest;
        const bool fits = nearest.iy.type() == CV_32S && nearest.ix.type() == CV_32S &&
                          nearest.dist.type() == CV_32F && nearest.iy.size() == fg.size() &&
                          nearest.ix.size() == fg.size() && nearest.dist.size() == fg.size();
        if (!fits) throw ValueError("extend_foreground: the nearest lookup does not fit the frame");
    } else {
        const int inside = cv::countNonZero(known);
        // With nothing known there is no source colour, and with everything known there is no
        // pixel to fill.
        if (inside == 0 || inside == static_cast<int>(known.total())) return fg;
        nearest = nearest_index(known);
    }

    const int cn = fg.channels();
    cv::Mat out;
    if (options.inplace && fg.depth() == CV_32F)
        out = fg;
    else
        fg.convertTo(out, CV_MAKETYPE(CV_32F, cn));
    // Gather every ring colour before writing any, so that the sources read fg's own
    // colours even when out is fg and a kept lookup names a pixel of the ring.
    const float bound = static_cast<float>(ring);
    // Destination and source pointers into out, so out must not be reallocated until the last
    // write.
    std::vector<std::pair<float*, const float*>> moves;
    for (int y = 0; y < out.rows; ++y) {
        const uchar* k = known.ptr<uchar>(y);
        const float* d = nearest.dist.ptr<float>(y);
        const int* ry = nearest.iy.ptr<int>(y);
        const int* rx = nearest.ix.ptr<int>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x) {
            // The negated comparison also skips a NaN distance. A ring of 3 takes a pixel at
            // distance 3.0 and leaves one at 3.2.
            if (k[x] || !(d[x] <= bound)) continue;
            // A caller's lookup may hold any index, so it is checked before a pointer is formed
            // from it.
            if (ry[x] < 0 || ry[x] >= out.rows || rx[x] < 0 || rx[x] >= out.cols)
                throw IndexError("extend_foreground: the nearest lookup names a pixel outside the frame");
            moves.emplace_back(o + x * cn, out.ptr<float>(ry[x]) + rx[x] * cn);
        }
    }
    std::vector<float> colours;
    colours.reserve(moves.size() * cn);
    for (const auto& move : moves)
        for (int c = 0; c < cn; ++c) colours.push_back(std::clamp(move.second[c], 0.0f, 1.0f));
    // Colours lie in the order of moves, cn floats apiece, so move i starts at i * cn.
    for (size_t i = 0; i < moves.size(); ++i)
        std::copy_n(colours.data() + i * cn, cn, moves[i].first);
    return out;
}

}  // namespace tsy::bordergrow
