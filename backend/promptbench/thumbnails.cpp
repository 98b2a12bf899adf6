// The two small pictures of a layer's card in the layer list: the object cut out of the
// plate along its mask, and the mask painted in the layer's colour.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/colors.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {
namespace {

// Lanczos resampling; a large reduction first goes through an area average so that the
// small result does not alias.
cv::Mat resample(const cv::Mat& img, int w, int h) {
    cv::Mat src = img;
    // Both sides must be more than twice the target before the average is used. A 1000x600 picture
    // bound for 100x60 is averaged to 200x120 first, while one that is long in a single direction
    // goes straight to Lanczos.
    if (src.cols > 2 * w && src.rows > 2 * h) {
        cv::Mat reduced;
        cv::resize(src, reduced, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_AREA);
        src = reduced;
    }
    cv::Mat out;
    cv::resize(src, out, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

}  // namespace

// The result has exactly the asked size, whatever the shape of the picture. What the picture does
// not cover stays zero: black for RGB, fully transparent for RGBA. An empty picture gives the bare
// canvas, before its channels are checked.
cv::Mat Layer::fit_thumb(const cv::Mat& img, cv::Size size, std::string_view mode) {
    const int tw = size.width, th = size.height;
    const bool rgba = mode == "RGBA";
    const int type = rgba ? CV_8UC4 : CV_8UC3;
    cv::Mat canvas(th, tw, type, cv::Scalar::all(0));
    const int W = img.cols, H = img.rows;
    if (W <= 0 || H <= 0 || img.empty()) return canvas;
    if (img.channels() != (rgba ? 4 : 3)) {
        throw ValueError(fmt::format("a {} thumbnail needs {} channels, got {}", mode, rgba ? 4 : 3, img.channels()));
    }
    const double fit = std::min(static_cast<double>(tw) / W, static_cast<double>(th) / H);
    const double fill = std::max(static_cast<double>(tw) / W, static_cast<double>(th) / H);
    // Scales past the whole-picture fit, but no further than filling the tile or than leaving
    // THUMB_MIN_KEPT of the overflowing side in view. If that constant were 0.8, 400x200 in a
    // 100x100 tile has fit 0.25 and fill 0.5, so ratio is 0.3125: the width becomes 125, of which
    // 100 show.
    const double ratio = std::min(fill, fit / std::max(detail::THUMB_MIN_KEPT, 0.000001));
    // A very thin picture could round to zero pixels, a size that cv::resize rejects.
    const int w = std::max(1, static_cast<int>(values::round_half_even(W * ratio)));
    const int h = std::max(1, static_cast<int>(values::round_half_even(H * ratio)));
    cv::Mat scaled = resample(img, w, h);
    // A side longer than the tile is cut evenly at both ends here; a side shorter than it is
    // centred by px and py below.
    const int left = std::max(0, (w - tw) / 2);
    const int top = std::max(0, (h - th) / 2);
    const int cut_w = std::min(tw, w), cut_h = std::min(th, h);
    cv::Mat cut = scaled(cv::Rect(left, top, cut_w, cut_h));
    const int px = (tw - cut_w) / 2, py = (th - cut_h) / 2;
    cut.copyTo(canvas(cv::Rect(px, py, cut_w, cut_h)));
    return canvas;
}

LayerThumbnails Layer::generate_thumbnails(const cv::Mat& frame, const cv::Mat& mask, cv::Size size) const {
    if (frame.empty() || mask.empty()) return {};
    try {
        double max_value = 0.0;
        cv::minMaxLoc(mask, nullptr, &max_value);
        if (max_value == 0.0) return {};
        const int H = mask.rows, W = mask.cols;

        cv::Mat fg;
        cv::compare(mask, 127, fg, cv::CMP_GT);
        cv::Mat opened;
        // Opening with a 3x3 square removes specks that cannot hold it, so a stray pixel far away
        // does not stretch the box. A mask made only of such specks ends with no thumbnails.
        cv::morphologyEx(fg, opened, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
        cv::Rect box = cv::boundingRect(opened);
        if (box.width <= 0 || box.height <= 0) return {};

        // The margin is a tenth of the longer side, at least 4 pixels: a 300x120 box gets 30. It
        // is then clipped to the mask's borders.
        const int pad = std::max(4, std::max(box.height, box.width) / 10);
        const int py1 = std::max(0, box.y - pad), py2 = std::min(H, box.y + box.height + pad);
        const int px1 = std::max(0, box.x - pad), px2 = std::min(W, box.x + box.width + pad);
        const cv::Rect window(px1, py1, px2 - px1, py2 - py1);

        // Frame and mask may differ in size as long as the frame covers the window.
        if (frame.channels() != 3 || frame.rows < py2 || frame.cols < px2) {
            throw ValueError(fmt::format("frame of {}x{}x{} does not cover the mask window", frame.cols, frame.rows,
                                         frame.channels()));
        }
        cv::Mat frame_win = frame(window);
        cv::Mat mask_win = mask(window);
        cv::Mat frame8, mask8;
        frame_win.convertTo(frame8, CV_8U);
        mask_win.convertTo(mask8, CV_8U);
        std::vector<cv::Mat> planes;
        cv::split(frame8, planes);
        planes.push_back(mask8);
        cv::Mat crop;
        cv::merge(planes, crop);

        const auto [r, g, b] = detail::hex_to_rgb(color.value_or(""));

        cv::Mat painted(window.height, window.width, CV_8UC3, cv::Scalar::all(0));
        cv::Mat where;
        cv::compare(mask_win, 127, where, cv::CMP_GT);
        painted.setTo(cv::Scalar(r, g, b), where);

        LayerThumbnails out;
        out.crop_thumb = fit_thumb(crop, size, "RGBA");
        out.mask_thumb = fit_thumb(painted, size, "RGB");
        return out;
    } catch (const std::exception& e) {
        logger().debug("Thumbnail generation failed for layer %s: %s", name, e.what());
        return {};
    }
}

}  // namespace tsy::promptbench
