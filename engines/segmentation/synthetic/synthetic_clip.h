#pragma once
// Synthetic clips with ground-truth masks for the video tracker's tests and benchmark:
// textured objects moving over a textured, slowly panning background.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::segmentation::synthetic {

enum class Scenario { easy, occlusion, scale, crossing };
Scenario scenario_from_name(const std::string& name);  // "easy", "occlusion", "scale", "crossing"
std::string name_of(Scenario s);

struct Clip {
    std::vector<cv::Mat> frames;             // RGB, CV_8UC3
    std::vector<std::vector<cv::Mat>> truth; // [object][frame]: visible pixels, CV_8U 0/1
};

// easy: one object crossing the frame; occlusion: a cover passes over the object, hiding
// it wholly for some frames; scale: the object grows to twice its size; crossing: three
// objects whose paths cross.
Clip make_clip(Scenario scenario, cv::Size size, int frames, unsigned seed = 7);

double iou(const cv::Mat& a, const cv::Mat& b);

}  // namespace tsy::segmentation::synthetic
