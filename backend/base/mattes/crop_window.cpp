/*
 * Finds the object in a mask, and cuts, pastes and stores the rectangular windows used to process
 * part of a plate. The mask measurements all start from foreground_of, which reduces a mask to one
 * 0/255 plane. Free functions taking a Window go through box_of, so plain and letterboxed windows
 * crop and paste alike; the letterbox size matters here only to the JSON form. Corners are
 * inclusive throughout, while OpenCV ranges exclude their end, which is why 1 is added or taken
 * off at each crossing.
 */
#include "backend/base/mattes/crop_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"

namespace tsy::crop_window {

cv::Mat foreground_of(const cv::Mat& mask) {
    if (mask.empty()) return cv::Mat();
    cv::Mat fg;
    const int depth = mask.depth();
    if (depth == CV_32F || depth == CV_64F || depth == CV_16F) {
        cv::Mat as_float;
        mask.convertTo(as_float, CV_32F);
        // Exactly 0.5 is background, and so is NaN, since its comparison is false.
        cv::compare(as_float, 0.5, fg, cv::CMP_GT);
    } else {
        cv::compare(mask, 0, fg, cv::CMP_NE);
    }
    if (fg.channels() > 1) {
        std::vector<cv::Mat> planes;
        cv::split(fg, planes);
        cv::Mat any = planes[0].clone();
        for (std::size_t i = 1; i < planes.size(); ++i) cv::bitwise_or(any, planes[i], any);
        fg = any;
    }
    return fg;
}

bool mask_has_foreground(const cv::Mat& mask) {
    cv::Mat fg = foreground_of(mask);
    return !fg.empty() && cv::countNonZero(fg) > 0;
}

std::optional<std::array<int, 4>> mask_bbox(const cv::Mat& mask) {
    cv::Mat fg = foreground_of(mask);
    if (fg.empty()) return std::nullopt;
    // On a single-channel 8-bit image the bounding rectangle is that of its nonzero pixels.
    cv::Rect r = cv::boundingRect(fg);
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    // Taking 1 off makes the far corner inclusive: x = 10 with width 5 covers columns 10 to 14.
    return std::array<int, 4>{r.x, r.y, r.x + r.width - 1, r.y + r.height - 1};
}

std::map<std::size_t, std::array<int, 4>> boxes_from_masks(const std::vector<cv::Mat>& masks) {
    std::map<std::size_t, std::array<int, 4>> boxes;
    for (std::size_t i = 0; i < masks.size(); ++i)
        if (auto box = mask_bbox(masks[i])) boxes.emplace(i, *box);
    return boxes;
}

}  // namespace tsy::crop_window

namespace tsy::crop_window {

namespace {

int corner(const Json& record, const char* key) {
    if (!record.contains(key)) throw ValueError(std::string("crop window without ") + key);
    const Json& v = record[key];
    std::optional<std::int64_t> n;
    if (v.is_number_integer()) n = v.get<std::int64_t>();
    else if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()) n = static_cast<std::int64_t>(v.get<double>());
    // The upper bound keeps the value within int for the cast below. A float such as 12.0 passes,
    // while 12.5 leaves n empty and is refused.
    if (!n || *n < 0 || *n > 1'000'000'000)
        throw ValueError(std::string("crop window ") + key + " is not a whole pixel position: " + v.dump());
    return static_cast<int>(*n);
}

}  // namespace

cv::Mat CropWindow::crop(const cv::Mat& picture) const {
    // Only the far edges are clamped, so x0 and y0 must not be negative. Rows 90 to 119 on a
    // 100-row picture give the range 90 to 100, ten rows.
    const int r0 = std::min(y0, picture.rows), r1 = std::min(y1 + 1, picture.rows);
    const int c0 = std::min(x0, picture.cols), c1 = std::min(x1 + 1, picture.cols);
    // The max turns a window wholly past the edge into an empty range instead of a reversed one.
    return picture(cv::Range(r0, std::max(r0, r1)), cv::Range(c0, std::max(c0, c1)));
}

cv::Mat CropWindow::paste(const cv::Mat& picture, int height, int width) const {
    // The picture must have the window's full size even where the window overhangs the plate, so a
    // crop shortened at the plate's edge is refused here.
    if (picture.rows != this->height() || picture.cols != this->width())
        throw ValueError("a " + std::to_string(picture.rows) + "x" + std::to_string(picture.cols) +
                         " picture does not fit a " + std::to_string(this->height()) + "x" +
                         std::to_string(this->width()) + " crop window");
    // Using the picture's type lets copyTo below write into this plate's pixels; a different type
    // would make it allocate a separate destination.
    cv::Mat plate = cv::Mat::zeros(height, width, picture.type());
    const int r1 = std::min(y1 + 1, height), c1 = std::min(x1 + 1, width);
    if (y0 < r1 && x0 < c1)
        picture(cv::Range(0, r1 - y0), cv::Range(0, c1 - x0)).copyTo(plate(cv::Range(y0, r1), cv::Range(x0, c1)));
    return plate;
}

// The reference points into the given window, so it must not outlive that window.
const CropWindow& box_of(const Window& window) {
    if (const auto* lb = std::get_if<LetterboxCropWindow>(&window)) return lb->box;
    return std::get<CropWindow>(window);
}

cv::Mat crop(const Window& window, const cv::Mat& picture) { return box_of(window).crop(picture); }

cv::Mat paste(const Window& window, const cv::Mat& picture, int height, int width) {
    return box_of(window).paste(picture, height, width);
}

std::set<std::int64_t> isolated_growth_frames(const std::map<std::int64_t, double>& sizes) {
    std::set<std::int64_t> out;
    // Fewer than three keys leave none with two neighbours, and std::next below needs a non-empty
    // map.
    if (sizes.size() < 3) return out;
    auto before = sizes.begin();
    // before trails it by one entry; the loop stops at the last key. Neighbours are adjacent
    // entries, even when their frame numbers are far apart.
    for (auto it = std::next(before); std::next(it) != sizes.end(); before = it++) {
        const double own = it->second;
        const double left = before->second;
        const double right = std::next(it)->second;
        // Sizes 100, 160, 100 mark the middle key, as 160 > 150; a middle size of 150 would not.
        // In 100, 160, 170, 100 neither large frame exceeds 1.5 times the other, so none is
        // marked.
        if (own > ISOLATED_GROWTH_RATIO * left && own > ISOLATED_GROWTH_RATIO * right) out.insert(it->first);
    }
    return out;
}

Json window_to_json(const Window& window) {
    const CropWindow& b = box_of(window);
    Json out{{"x0", b.x0}, {"y0", b.y0}, {"x1", b.x1}, {"y1", b.y1}};
    if (const auto* lb = std::get_if<LetterboxCropWindow>(&window)) {
        // These two keys are what tells window_from_json to rebuild a letterboxed window.
        out["width"] = lb->width;
        out["height"] = lb->height;
    }
    return out;
}

Window window_from_json(const Json& record) {
    if (!record.is_object()) throw ValueError("a crop window must be an object, not " + record.dump());
    CropWindow box{corner(record, "x0"), corner(record, "y0"), corner(record, "x1"), corner(record, "y1")};
    // Equal corners pass and mean one pixel, so an accepted box is at least 1 wide and 1 high.
    if (box.x1 < box.x0 || box.y1 < box.y0) throw ValueError("crop window corners out of order: " + record.dump());
    // Both sizes must be present and non-null; a record with just one of them is read as a plain
    // window.
    const bool sized = record.contains("width") && !record["width"].is_null() && record.contains("height") &&
                       !record["height"].is_null();
    if (!sized) return box;
    return LetterboxCropWindow{box, corner(record, "width"), corner(record, "height")};
}

}  // namespace tsy::crop_window
