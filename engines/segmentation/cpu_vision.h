#pragma once
// The image processing behind the CPU segmentation engine, free of tensor types so that
// it compiles quickly and can be tested on plain OpenCV images. The model classes in
// sam3_package.h and sam3_interactive_head.h feed it with their settings.
//
// Text prompts are read against a small, fixed vocabulary (case-insensitive, words split
// at anything that is not a letter):
//   colour words  red, orange, yellow, green, blue, purple, pink, white, black, grey, brown
//                 one detection per connected region of that colour (an HSV range of the
//                 checkpoint) larger than a minimum share of the frame;
//   "person", "people"  OpenCV's default HOG people detector;
//   "face", "faces"     the frontal-face Haar cascade of Debian's opencv-data;
// each person or face box is cut out by GrabCut. A colour word together with an object
// word keeps only the objects that show that colour; a colour word with words outside the
// vocabulary ("red car") finds that colour; a phrase with no known word finds nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::segmentation::cpu {

inline constexpr std::array<std::string_view, 11> COLOUR_WORDS = {
    "red", "orange", "yellow", "green", "blue", "purple", "pink", "white", "black", "grey", "brown"};

// One colour word's range in OpenCV's 8-bit HSV (hue 0..180; a range whose low hue is
// above its high hue wraps through 0) and the saturation and value that fit it best.
struct ColourRange {
    float h_lo = 0, h_hi = 180, s_lo = 0, s_hi = 255, v_lo = 0, v_hi = 255;
    float s_ideal = 255, v_ideal = 255;
};
inline constexpr int COLOUR_FIELDS = 8;  // the floats above, in that order

struct TextSettings {
    std::array<ColourRange, COLOUR_WORDS.size()> colours{};
    double min_area_fraction = 0.001;  // smallest colour region, as a share of the frame
    int working_side = 512;            // long side at which regions are found and scored
    int hog_win_stride = 8;
    double hog_scale = 1.05;
    double hog_group_threshold = 2.0;
    int face_min_neighbors = 5;
    int face_min_size = 30;
    int refine_iterations = 3;         // GrabCut iterations for a person or face box
    double narrowing_share = 0.2;      // share of an object's pixels that must show the colour
};

// The ranges the setup program writes into the checkpoint.
std::array<ColourRange, COLOUR_WORDS.size()> default_colour_ranges();

struct Phrase {
    std::vector<int> colours;  // positions in COLOUR_WORDS, in the phrase's order
    bool person = false;
    bool face = false;
    bool empty() const { return colours.empty() && !person && !face; }
};
Phrase parse_phrase(std::string_view text);

struct Detection {
    cv::Rect2f box;  // pixels of the full frame, x0 y0 x1 y1 held as x, y, width, height
    float score = 0;
    cv::Mat mask;    // CV_8U 0/1 of the full frame; filled only for kept detections
};

// Every detection of the phrase on an RGB frame whose score reaches `threshold`, in
// descending score order. Scoring runs at the working scale; only the detections kept
// get their full-size masks.
std::vector<Detection> detect_phrase(const cv::Mat& rgb, const Phrase& phrase,
                                     const TextSettings& settings, double threshold);

// The interactive head's settings.
struct HeadSettings {
    int grabcut_iterations = 4;
    double pin_reach = 0.2;       // half-size of the search area around pins, share of the long side
    int work_side = 320;          // long side of the region GrabCut runs on
    double part_tolerance = 28;   // Lab distance of a part's colours from the seed colour
    double detail_share = 0.5;    // radius of a detail, share of the part's equivalent radius
    int pin_radius = 3;           // radius of a pin's sure area, in working pixels
};

struct Pin {
    double x = 0, y = 0;
    bool plus = true;
};

// Candidates for the three Detail Levels, in the order object, part, detail; each is
// CV_8U 0/1 of the frame's size and each lies inside the one before it.
struct LevelCandidates {
    std::array<cv::Mat, 3> masks;
    std::array<float, 3> scores{};
};

// GrabCut seeded by the box (or by a search area around the plus pins, or around the
// prior), plus pins as sure foreground, minus pins as sure background, the prior as
// probable foreground. Coordinates are pixels of `rgb`; pins outside it (however far) are
// passed over. Non-finite coordinates are refused with a ValueError. GrabCut's random
// draws are seeded from its own inputs, so the same frame and prompts give the same
// candidates whatever ran before on the thread (detect_phrase likewise).
LevelCandidates decode_levels(const cv::Mat& rgb, const std::vector<Pin>& pins,
                              const std::optional<std::array<double, 4>>& box,
                              const cv::Mat& prior, const HeadSettings& settings);

// Greedy overlap suppression: candidates by descending score (ties in list order), each
// dropped when its IoU with one already kept exceeds `iou_threshold`. A pixel is on when
// it is above 0.5 (floating-point masks) or non-zero (others).
std::vector<int> mask_nms(const std::vector<cv::Mat>& masks, const std::vector<double>& scores,
                          double iou_threshold);

// Non-zero pixels of a mask as CV_8U 0/1, by the rule of mask_nms.
cv::Mat mask_on(const cv::Mat& mask);

}  // namespace tsy::segmentation::cpu
