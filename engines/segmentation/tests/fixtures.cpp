/*
 * Draws repeatable frames and masks for the engine tests, scores one mask against another and
 * builds models from a freshly written checkpoint. A caller makes a background, paints shapes onto
 * it in place and keeps the shape masks as the truth to score against. The shape masks hold 0 and
 * 1, while the scores count any non-zero pixel as on, so 0/255 masks can be mixed with them.
 */
#include "engines/segmentation/tests/fixtures.h"

#include <cmath>
#include <random>

#include <opencv2/imgproc.hpp>

#include "engines/segmentation/model_folder.h"

namespace tsy::segmentation::testing {

cv::Mat textured_background(cv::Size size, cv::Vec3b rgb, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-8, 8);
    cv::Mat img(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // The wave repeats about every 57 pixels along x (2π times 9) and slants with y. With
            // the noise a channel strays at most 18 from its base colour.
            int stripe = static_cast<int>(std::lround(10 * std::sin((x + 2 * y) / 9.0)));
            auto& px = img.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) px[c] = cv::saturate_cast<uchar>(rgb[c] + stripe + noise(rng));
        }
    }
    return img;
}

void paint(cv::Mat& image, const cv::Mat& shape, cv::Vec3b rgb, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-8, 8);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            if (!shape.at<uchar>(y, x)) continue;
            auto& px = image.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) px[c] = cv::saturate_cast<uchar>(rgb[c] + noise(rng));
        }
    }
}

cv::Mat disc(cv::Size size, cv::Point centre, int radius) {
    cv::Mat m(size, CV_8U, cv::Scalar(0));
    cv::circle(m, centre, radius, cv::Scalar(1), cv::FILLED);
    return m;
}

cv::Mat block(cv::Size size, cv::Rect rect) {
    cv::Mat m(size, CV_8U, cv::Scalar(0));
    // Clipped to the frame first, since OpenCV throws on a region outside the image.
    m(rect & cv::Rect(0, 0, size.width, size.height)) = 1;
    return m;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat on_a = a != 0, on_b = b != 0;
    double inter = cv::countNonZero(on_a & on_b), uni = cv::countNonZero(on_a | on_b);
    // Two empty masks score 0, not 1.
    return uni == 0 ? 0.0 : inter / uni;
}

double inside_share(const cv::Mat& inner, const cv::Mat& outer) {
    cv::Mat on_i = inner != 0, on_o = outer != 0;
    double n = cv::countNonZero(on_i);
    // An empty inner mask counts as fully inside, so callers must check for emptiness themselves.
    return n == 0 ? 1.0 : cv::countNonZero(on_i & on_o) / n;
}

EngineFixture::EngineFixture() { checkpoint = write_model_folder(dir.path() / "models"); }

std::shared_ptr<CpuImageModel> EngineFixture::build() const {
    return model_builder::build_sam3_image_model({.checkpoint_path = checkpoint});
}

}  // namespace tsy::segmentation::testing
