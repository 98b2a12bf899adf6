/*
 * Cleans and reshapes single-channel 8-bit masks with OpenCV, and checks the widths a job asks for
 * against the plate size. The functions that take a mask reject an empty or differently typed one
 * first, then work on their own pixels, so the caller's mask is not written to. Speck removal and
 * hole filling share one connected-component pass that differs only in target value, size limit
 * and edge rule.
 */
#include "backend/base/mattes/mask_utils.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/tsy_text.h"

namespace tsy::mask_utils {

namespace {

void require_mask(const cv::Mat& mask, const char* what) {
    // A default-built cv::Mat reports type 0, which equals CV_8UC1, so the type test alone would
    // let an empty mask through.
    if (mask.empty() || mask.type() != CV_8UC1)
        throw ValueError(std::string(what) + " takes a single-channel 8-bit mask");
}

// Sets to `value` every component of `binary == target` smaller than `limit` pixels;
// with `enclosed_only`, only components that do not touch the frame edge.
void fill_small(cv::Mat& binary, std::uint8_t target, int limit, bool enclosed_only, std::uint8_t value,
                bool every_enclosed = false) {
    // A separate picture, taken before any pixel changes, so the writes below cannot disturb the
    // labels.
    cv::Mat select = binary == target;
    cv::Mat labels, stats, centroids;
    // Diagonal neighbours join for holes too: background that meets the outside only at a corner
    // belongs to the outside and is not enclosed.
    const int n = cv::connectedComponentsWithStats(select, labels, stats, centroids, 8, CV_32S);
    std::vector<bool> change(static_cast<std::size_t>(n), false);
    // Label 0 gathers the pixels that differ from `target`, so it is not a component to judge.
    for (int i = 1; i < n; ++i) {
        const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        // The box's far side is exclusive: in a picture 100 wide, x = 90 with w = 10 touches the
        // right edge.
        const bool touches = x == 0 || y == 0 || x + w == binary.cols || y + h == binary.rows;
        if (enclosed_only && touches) continue;
        change[static_cast<std::size_t>(i)] = every_enclosed || stats.at<int>(i, cv::CC_STAT_AREA) < limit;
    }
    for (int r = 0; r < binary.rows; ++r) {
        const int* lab = labels.ptr<int>(r);
        std::uint8_t* out = binary.ptr<std::uint8_t>(r);
        for (int c = 0; c < binary.cols; ++c)
            if (lab[c] > 0 && change[static_cast<std::size_t>(lab[c])]) out[c] = value;
    }
}

}  // namespace

const std::set<std::string>& VURO_VARED_MASK_POLICIES() {
    static const std::set<std::string> names{"auto", "binary", "soft"};
    return names;
}

cv::Mat apply_vuro_vared_mask_policy(const cv::Mat& mask, std::string_view policy) {
    require_mask(mask, "a mask policy");
    cv::Mat out;
    // Copying a cv::Mat shares its pixels; the clone lets the caller write to the result without
    // changing the input.
    if (policy == "soft") return mask.clone();
    if (policy == "binary") {
        cv::threshold(mask, out, 127, 255, cv::THRESH_BINARY);
        return out;
    }
    out = mask.clone();
    // Both tests read `mask`, not `out`: 2 becomes 0, 3 and 252 stay, 253 becomes 255.
    out.setTo(0, mask < 3);
    out.setTo(255, mask > 252);
    return out;
}

cv::Mat apply_input_mask_preprocess(const cv::Mat& mask, int holes, int dots, int border, bool fill_all_holes_flag) {
    require_mask(mask, "the mask clean-up");
    cv::Mat binary;
    cv::threshold(mask, binary, 127, 255, cv::THRESH_BINARY);
    // Specks go before holes, because a removed speck enlarges the hole around it. With dots = 10
    // and holes = 22, a 5-pixel speck inside 20 background pixels leaves a hole of 25, which stays
    // open.
    if (dots > 0) fill_small(binary, 255, dots, false, 0);
    if (fill_all_holes_flag)
        fill_small(binary, 0, 0, true, 255, true);
    else if (holes > 0)
        fill_small(binary, 0, holes, true, 255);
    if (border > 0) {
        // Half the size, rounded up, keeps the ranges inside the picture and still lets them meet:
        // 5 rows with border 9 give b = 3, clearing rows 0-2 and 2-4.
        const int b = std::min({border, (binary.rows + 1) / 2, (binary.cols + 1) / 2});
        binary.rowRange(0, b).setTo(0);
        binary.rowRange(binary.rows - b, binary.rows).setTo(0);
        binary.colRange(0, b).setTo(0);
        binary.colRange(binary.cols - b, binary.cols).setTo(0);
    }
    return binary;
}

cv::Mat apply_mask_morph(const cv::Mat& mask, int erode, int dilate) {
    require_mask(mask, "the mask morphology");
    cv::Mat out = mask.clone();
    // Eroding first drops parts thinner than the kernel for good; the dilation only widens what is
    // left. An amount of 2 gives a 5x5 kernel.
    if (erode > 0)
        cv::erode(out, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * erode + 1, 2 * erode + 1)),
                  cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    if (dilate > 0)
        cv::dilate(out, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * dilate + 1, 2 * dilate + 1)),
                   cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    return out;
}

void check_mask_width(std::string_view clip_name, std::string_view param, std::int64_t value, int width, int height) {
    // Past the plate's longer side a width changes nothing more; below the floor its kernel
    // stays small whatever the plate, so the usual widths pass on a thumbnail plate too.
    constexpr int kFloor = 512;
    // A 320x240 plate allows 512 and refuses 513; a 4096x2160 plate allows 4096.
    const int most = std::max({width, height, kFloor});
    if (value <= most) return;
    throw RuzevuzidError(tsy_text::tr(
        "Clip '{clip}': {param} {value} is wider than the plate ({width}x{height}). Use a width of at most {most} "
        "pixels.",
        "{param} is the name of a job setting; {value}, {width}, {height} and {most} are numbers of pixels.",
        Json{{"clip", std::string(clip_name)},
             {"param", std::string(param)},
             {"value", value},
             {"width", width},
             {"height", height},
             {"most", most}}));
}

}  // namespace tsy::mask_utils
