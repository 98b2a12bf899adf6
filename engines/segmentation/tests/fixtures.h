#pragma once
// Frames the engine tests draw: textured shapes of a colour on a textured background, and
// a model folder with the engine's checkpoint.
#include <filesystem>
#include <memory>

#include <opencv2/core.hpp>

#include "backend/base/tests/support.h"
#include "engines/segmentation/sam3_package.h"

namespace tsy::segmentation::testing {

namespace fs = std::filesystem;

// A background of `rgb` with soft stripes and pixel noise.
cv::Mat textured_background(cv::Size size, cv::Vec3b rgb, unsigned seed);
// Paints `rgb` with pixel noise wherever `shape` (0/1) is on.
void paint(cv::Mat& image, const cv::Mat& shape, cv::Vec3b rgb, unsigned seed);
cv::Mat disc(cv::Size size, cv::Point centre, int radius);
cv::Mat block(cv::Size size, cv::Rect rect);
double iou(const cv::Mat& a, const cv::Mat& b);
// Share of `inner`'s pixels that lie in `outer`.
double inside_share(const cv::Mat& inner, const cv::Mat& outer);

// A checkpoint written by the setup road into a private models folder.
struct EngineFixture {
    tsy::testing::TempDir dir{"tsy-seg"};
    fs::path checkpoint;
    EngineFixture();
    std::shared_ptr<CpuImageModel> build() const;
};

}  // namespace tsy::segmentation::testing
