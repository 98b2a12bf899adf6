#include "engines/segmentation/sam3_mask_refine.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"

namespace tsy::sam3_mask_refine {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("engines.segmentation");
    return logger;
}

cv::Mat truth_of(const cv::Mat& m) {
    if (m.empty() || m.dims != 2 || m.channels() != 1) throw ValueError("a mask to edit must be one plane");
    cv::Mat on;
    cv::compare(m, cv::Scalar(0), on, cv::CMP_GT);
    return on / 255;
}

std::optional<cv::Point> pin_pixel(const Point& p, cv::Size size) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) throw ValueError("a pin's coordinates must be finite numbers");
    const double x = values::round_half_even(p[0]);
    const double y = values::round_half_even(p[1]);
    if (x < 0 || y < 0 || x >= size.width || y >= size.height) return std::nullopt;
    return cv::Point(static_cast<int>(x), static_cast<int>(y));
}

// The 8-connected piece of a truth plane that holds `at` (all zero when `at` is unset).
cv::Mat piece_at(const cv::Mat& on, cv::Point at) {
    cv::Mat out = cv::Mat::zeros(on.size(), CV_8U);
    if (on.at<uchar>(at) == 0) return out;
    cv::Mat labels;
    cv::connectedComponents(on, labels, 8, CV_32S);
    const int l = labels.at<int>(at);
    cv::compare(labels, cv::Scalar(l), out, cv::CMP_EQ);
    return out / 255;
}

// What a minus pin takes away: `take`, the piece of (current mask and the pin's region),
// together with what the removal would leave behind of the same object. The pin's region
// is a decode of its own, and its outline never falls exactly on the mask's: left alone,
// the removed object would stay as slivers along its outline, or as small scraps where the
// two decodes differ. So every piece that the removal cuts off the mask's piece under the
// pin goes with it when it lies within a thin band around what is taken, or is small
// beside it; a larger piece (another object touching this one) stays whole.
cv::Mat with_remnants(const cv::Mat& current, const cv::Mat& take, cv::Point at) {
    const int taken = cv::countNonZero(take);
    if (taken == 0) return take;
    const cv::Mat piece = piece_at(current, at);
    cv::Mat rest = piece & (1 - take);
    if (cv::countNonZero(rest) == 0) return take;
    const int band = 3 + std::max(current.cols, current.rows) / 256;
    cv::Mat near_take;
    cv::dilate(take, near_take, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * band + 1, 2 * band + 1)));
    // Slivers one or two pixels wide next to what is taken go even where they touch another
    // object, whose body an opening keeps.
    cv::Mat opened;
    cv::morphologyEx(rest, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    cv::Mat out = take | (rest & (1 - opened) & near_take);
    rest &= 1 - out;
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(rest, labels, stats, centroids, 8, CV_32S);
    std::vector<int> inside_band(static_cast<size_t>(n), 0);
    for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        const uchar* b = near_take.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (l[x] > 0 && b[x]) ++inside_band[static_cast<size_t>(l[x])];
    }
    std::vector<uchar> goes(static_cast<size_t>(n), 0);
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        goes[static_cast<size_t>(i)] = (inside_band[static_cast<size_t>(i)] == area || area * 10 < taken) ? 1 : 0;
    }
    for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (goes[static_cast<size_t>(l[x])] && l[x] > 0) o[x] = 1;
    }
    return out;
}

// A minus pin's take widened to the whole piece of the mask under the pin when the pin's
// region says nothing about that piece's outline: the take is a small part of the piece
// (under a quarter) and either lies wholly inside it, so that taking it would only punch a
// hole, or the region runs out of the piece at least as far as it runs in, so that the
// region is the ground the piece lies on (a stray blob on a road of one texture). The piece
// goes whole only while the mask holds something else: a lone piece keeps the pin's take.
cv::Mat whole_piece_when_region_is_blind(const cv::Mat& current, const cv::Mat& take, const cv::Mat& region,
                                         cv::Point at) {
    const int taken = cv::countNonZero(take);
    if (taken == 0) return take;
    const cv::Mat piece = piece_at(current, at);
    const int piece_px = cv::countNonZero(piece);
    if (4 * taken >= piece_px || cv::countNonZero(current) == piece_px) return take;
    cv::Mat ring;
    cv::dilate(take, ring, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT, cv::Scalar(0));
    const bool punches_a_hole = cv::countNonZero(ring & (1 - piece)) == 0;
    const bool region_runs_out = cv::countNonZero(region & (1 - current)) >= taken;
    return punches_a_hole || region_runs_out ? piece : take;
}

}  // namespace

std::pair<cv::Mat, std::vector<bool>> edit_mask(const segmentation::Sam3VideoModel* model, const Features& features,
                                                const cv::Mat& base, const std::vector<Point>& points,
                                                const std::vector<int>& labels, const Decode& decode) {
    if (points.size() != labels.size()) throw ValueError("edit_mask needs one label a pin");
    Decode run = decode;
    if (!run) {
        if (model == nullptr || !features) {
            throw ValueError("edit_mask needs a decode callback, or the tracker model and the frame's features");
        }
        run = [model, features](const cv::Mat& mask, const std::vector<Point>& pins, const std::vector<int>& labs) {
            cv::Mat prior;
            mask.convertTo(prior, CV_32F);
            const auto out = model->decode_single_frame(*features, pins, labs, segmentation::tensor_from_mat(prior));
            return segmentation::mat_from_tensor(out.masks[0]);
        };
    }
    cv::Mat current = truth_of(base).clone();
    std::vector<bool> applied;
    applied.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const auto px = pin_pixel(points[i], current.size());
        bool changed = false;
        if (px) {
            if (labels[i] == 1) {
                const cv::Mat decoded = truth_of(run(current, {points[i]}, {1}));
                if (decoded.size() != current.size()) throw ValueError("a decode gave a mask of another size");
                const cv::Mat add = piece_at(decoded, *px);
                const cv::Mat grown = current | add;
                changed = cv::countNonZero(grown != current) > 0;
                current = grown;
            } else if (current.at<uchar>(*px) != 0) {
                const cv::Mat region = truth_of(run(cv::Mat::zeros(current.size(), CV_8U), {points[i]}, {1}));
                if (region.size() != current.size()) throw ValueError("a decode gave a mask of another size");
                const cv::Mat take = whole_piece_when_region_is_blind(
                    current, with_remnants(current, piece_at(current & region, *px), *px), region, *px);
                changed = cv::countNonZero(take) > 0;
                current.setTo(0, take);
            }
        }
        applied.push_back(changed);
    }
    return {current, applied};
}

Features frame_features(const segmentation::Sam3VideoModel& model, const std::filesystem::path& image_path) {
    const cv::Mat bgr = frame_io::read_cv_image(image_path.string(), cv::IMREAD_COLOR).value_or(cv::Mat());
    if (bgr.empty()) throw ValueError("cannot read the frame image " + image_path.string());
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    log().info("cpu engine: tracker features of %s", image_path.string());
    return std::make_shared<const segmentation::SingleFrameFeatures>(model.frame_features(rgb));
}

std::optional<cv::Mat> load_mask_plate(const std::filesystem::path& path, cv::Size size) {
    const cv::Mat grey = frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
    if (grey.empty()) return std::nullopt;
    cv::Mat fitted = grey;
    if (grey.size() != size) cv::resize(grey, fitted, size, 0, 0, cv::INTER_NEAREST);
    cv::Mat on;
    cv::compare(fitted, cv::Scalar(127), on, cv::CMP_GT);
    return cv::Mat(on / 255);
}

cv::Mat load_base_mask(const std::filesystem::path& path, cv::Size size, std::string_view role) {
    auto mask = load_mask_plate(path, size);
    if (!mask) throw ValueError("cannot read the " + std::string(role) + " " + path.string());
    return *mask;
}

}  // namespace tsy::sam3_mask_refine
