/*
 * Turns an RGB frame into object masks with classical OpenCV methods, along two paths.
 * detect_phrase works from words read by parse_phrase: detectors find people and faces and GrabCut
 * cuts them out, with colour words as a filter, while colour words alone are searched for on a
 * reduced frame and redrawn at full size. decode_levels works from pins, a box or an earlier mask,
 * which become first labels for GrabCut, and narrows the result to three nested masks. Both paths
 * share the 0/1 mask helpers and seeded_grabcut. mask_nms stands apart and thins out overlapping
 * masks.
 */
#include "engines/segmentation/cpu_vision.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <numeric>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

#ifndef TSY_HAAR_DIR
// Used only when the build does not define the directory itself; it must be a string literal,
// because find_faces joins it to the file name at compile time.
#define TSY_HAAR_DIR "/usr/share/opencv4/haarcascades"
#endif

namespace tsy::segmentation::cpu {
namespace {

// The type check covers depth and channel count only. Channel order cannot be seen from the
// matrix, so callers must really pass RGB: the HSV, Lab and BGR conversions below all assume it.
void require_rgb(const cv::Mat& rgb) {
    if (rgb.empty() || rgb.type() != CV_8UC3) {
        throw ValueError("cpu engine: expected an 8-bit RGB image with three channels");
    }
}

bool finite(double v) { return std::isfinite(v); }

// Maps any real weight into 0..1 with 0 going to 0.5, which lets the scores of both detectors be
// compared with one threshold.
float sigmoid(double v) { return static_cast<float>(1.0 / (1.0 + std::exp(-v))); }

// Both ends count as inside. When lo is above hi the range runs through the wrap at 180: with
// 170..10, the hues 175 and 5 are in and 90 is out.
bool hue_in(float h, float lo, float hi) { return lo <= hi ? (h >= lo && h <= hi) : (h >= lo || h <= hi); }

// Circular distance between two hues of OpenCV's 0..180 scale.
float hue_distance(float a, float b) {
    // The way round the circle may be shorter than the plain difference: for 175 and 5, d is 170
    // and the result is min(170, 10) = 10.
    float d = std::fabs(a - b);
    return std::min(d, 180.0f - d);
}

// A colour range with its hue centre and half-width worked out once, ahead of the per-pixel tests.
// It keeps a reference, so the ColourRange must outlive it; here the ranges live in the caller's
// settings for the whole call.
struct RangeMath {
    const ColourRange& r;
    bool chromatic;
    float centre, half;
    explicit RangeMath(const ColourRange& range) : r(range) {
        // A wrapped range is measured through 180. For 170..10 the width is 180 - 170 + 10 = 20,
        // so half is 10 and the centre is fmod(180, 180) = 0.
        float width = r.h_lo <= r.h_hi ? r.h_hi - r.h_lo : 180.0f - r.h_lo + r.h_hi;
        // A range that spans the whole hue circle says nothing about hue, as with white, black and
        // grey, so strength leaves hue out for it.
        chromatic = width < 179.0f;
        // The lower limit of 1 keeps the division by half in strength defined for a range of a
        // single hue.
        half = std::max(width / 2.0f, 1.0f);
        centre = std::fmod(r.h_lo + width / 2.0f, 180.0f);
    }
    bool in(const cv::Vec3b& hsv) const {
        return hue_in(hsv[0], r.h_lo, r.h_hi) && hsv[1] >= r.s_lo && hsv[1] <= r.s_hi &&
               hsv[2] >= r.v_lo && hsv[2] <= r.v_hi;
    }
    // Falls in a straight line from 1 at the ideal to 0 at the end of the range farther from it.
    // With ideal 0 in 0..40 the spread is 40, and a value of 10 gives 0.75. The spread is at least
    // 1, so a range of one value does not divide by zero.
    static float closeness(float value, float ideal, float lo, float hi) {
        float spread = std::max({ideal - lo, hi - ideal, 1.0f});
        return std::clamp(1.0f - std::fabs(value - ideal) / spread, 0.0f, 1.0f);
    }
    // How well one pixel fits the word: 0 outside the range, 0.2 at its edge, 1 at its heart.
    float strength(const cv::Vec3b& hsv) const {
        if (!in(hsv)) return 0.0f;
        // Worked for the default red and the pixel (5, 230, 220): the hue lies 5 from the centre
        // with half 10, so h is 0.5; saturation and value are both ideal, so s and v are 1, and
        // the result is 0.2 + 0.8 * 0.5 = 0.6.
        float h = chromatic ? std::clamp(1.0f - hue_distance(hsv[0], centre) / half, 0.0f, 1.0f) : 1.0f;
        float s = closeness(hsv[1], r.s_ideal, r.s_lo, r.s_hi);
        float v = closeness(hsv[2], r.v_ideal, r.v_lo, r.v_hi);
        return 0.2f + 0.8f * h * std::sqrt(s * v);
    }
};

// A pixel is on when at least one range holds it, and an empty list gives an all-zero mask. The
// result is 0/1, not OpenCV's usual 0/255, so it can be combined by & with the other 0/1 masks
// here.
cv::Mat in_range(const cv::Mat& hsv, const std::vector<RangeMath>& ranges) {
    cv::Mat out(hsv.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < hsv.rows; ++y) {
        const auto* row = hsv.ptr<cv::Vec3b>(y);
        auto* o = out.ptr<uchar>(y);
        for (int x = 0; x < hsv.cols; ++x) {
            for (const auto& r : ranges) {
                if (r.in(row[x])) {
                    o[x] = 1;
                    break;
                }
            }
        }
    }
    return out;
}

// Fills the holes of a 0/1 mask: background not reachable from the border becomes on.
void fill_holes(cv::Mat& mask) {
    cv::Mat padded;
    // The added one-pixel frame joins all background that touches an edge, and makes sure that (0,
    // 0) is background even when the object covers the mask's own corner.
    cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    // The fill uses 4-connectivity, so background linked to the outside only through a diagonal
    // step counts as a hole. Reached pixels become 2, which leaves 0 for holes alone.
    cv::floodFill(padded, cv::Point(0, 0), cv::Scalar(2));
    cv::Mat inner = padded(cv::Rect(1, 1, mask.cols, mask.rows));
    mask.setTo(1, inner == 0);
}

// The components of a 0/1 mask that satisfy `keep` (given the label's area and index).
template <class Keep>
cv::Mat components_where(const cv::Mat& mask, Keep keep) {
    // Asks `keep` once per 8-connected component and stores the answers in a table, so the pixel
    // loop is a plain lookup. Label 0, the background, is never offered and stays off. `keep` also
    // gets the label image, which lets callers pick the component under a given point.
    cv::Mat labels, stats, centroids;
    int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<uchar> take(static_cast<size_t>(n), 0);
    for (int i = 1; i < n; ++i) take[static_cast<size_t>(i)] = keep(i, stats.at<int>(i, cv::CC_STAT_AREA), labels) ? 1 : 0;
    cv::Mat out(mask.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < mask.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < mask.cols; ++x) o[x] = take[static_cast<size_t>(l[x])];
    }
    return out;
}

cv::Mat largest_component(const cv::Mat& mask) {
    cv::Mat labels, stats, centroids;
    int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    int best = 0, best_area = 0;
    for (int i = 1; i < n; ++i) {
        int a = stats.at<int>(i, cv::CC_STAT_AREA);
        // The strict comparison keeps the first of equally large components. With no component at
        // all, best stays 0 and the result is an all-zero mask of the same size.
        if (a > best_area) best = i, best_area = a;
    }
    cv::Mat out(mask.size(), CV_8U, cv::Scalar(0));
    if (best > 0) out.setTo(1, labels == best);
    return out;
}

// A rectangle that misses the frame altogether becomes an empty one, so callers test the area or
// the sides afterwards.
cv::Rect clip_rect(const cv::Rect& r, const cv::Size& size) { return r & cv::Rect(0, 0, size.width, size.height); }

cv::Mat ellipse_kernel(int size) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size)); }

// FNV-1a over the bytes of a matrix's rows, folded into `h`.
std::uint64_t hash_rows(std::uint64_t h, const cv::Mat& m) {
    // Rows are hashed one by one because a matrix may have padding between them; hashing that
    // padding would make the seed depend on bytes that are not pixels.
    const size_t row_bytes = m.cols * m.elemSize();
    for (int y = 0; y < m.rows; ++y) {
        const uchar* p = m.ptr<uchar>(y);
        for (size_t i = 0; i < row_bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

std::uint64_t hash_ints(std::uint64_t h, std::initializer_list<int> values) {
    for (int v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        // Bytes are taken by shifting, lowest first, so the hash does not depend on the machine's
        // byte order.
        for (int k = 0; k < 4; ++k) h = (h ^ ((u >> (8 * k)) & 0xFF)) * 1099511628211ull;
    }
    return h;
}

// GrabCut with its random draws seeded from its own inputs. Its colour models start from
// k-means centres drawn from OpenCV's per-thread generator, which every call moves on:
// left alone, the same clicks on the same frame would give a different mask depending on
// how many requests the thread handled before. Seeded from the working image, the first
// labels and the rectangle (all made from the frame and the prompts alone), an answer
// depends only on its frame and prompts. The thread's generator is given back afterwards.
void seeded_grabcut(const cv::Mat& bgr, cv::Mat& labels, const cv::Rect& rect, cv::Mat& bgd, cv::Mat& fgd,
                    int iterations, int mode) {
    std::uint64_t seed = 14695981039346656037ull;
    // The sizes and the type go in along with the pixels, since the same bytes laid out as another
    // shape are a different input.
    seed = hash_ints(seed, {bgr.cols, bgr.rows, bgr.type(), rect.x, rect.y, rect.width, rect.height, iterations, mode});
    seed = hash_rows(seed, bgr);
    // The labels are an input only in mask mode. In rectangle mode grabCut writes them afresh from
    // rect, so their earlier content has no bearing on the answer.
    if (mode == cv::GC_INIT_WITH_MASK) seed = hash_rows(seed, labels);
    // Putting the state back in a destructor covers the case where grabCut throws. The saved value
    // is read when `restore` is built, so this must come before the new state is set.
    struct Restore {
        cv::RNG& rng;
        std::uint64_t saved;
        ~Restore() { rng.state = saved; }
    } restore{cv::theRNG(), cv::theRNG().state};
    // A state of 0 would make OpenCV's generator return zeros for good, hence the swap for 1.
    restore.rng.state = seed == 0 ? 1 : seed;
    cv::grabCut(bgr, labels, rect, bgd, fgd, iterations, mode);
}

// A 0/1 mask of `roi` cut out of `rgb` by GrabCut inside `box` (frame pixels, inside roi).
cv::Mat grabcut_box(const cv::Mat& rgb, const cv::Rect& roi, const cv::Rect& box, int iterations,
                    int work_side) {
    // Only ever shrinks: a roi of 400x300 with a work side of 200 gets s = 0.5, while a roi
    // smaller than the work side keeps s = 1.
    double s = std::min(1.0, static_cast<double>(work_side) / std::max(roi.width, roi.height));
    cv::Mat img;
    cv::resize(rgb(roi), img, cv::Size(), s, s, cv::INTER_AREA);
    // The corner is rounded down and the size up, so that scaling does not shave the box; the clip
    // then removes what rounding pushed outside the image.
    cv::Rect r(static_cast<int>(std::floor((box.x - roi.x) * s)), static_cast<int>(std::floor((box.y - roi.y) * s)),
               static_cast<int>(std::ceil(box.width * s)), static_cast<int>(std::ceil(box.height * s)));
    r = clip_rect(r, img.size());
    // In rectangle mode only the pixels outside r are firm background. A box that fills the image
    // is therefore drawn in by a rim of two pixels: for a 100x80 image it becomes 96x76.
    if (r.width >= img.cols - 1 && r.height >= img.rows - 1) {
        // GrabCut needs some background to learn from.
        r = clip_rect(cv::Rect(2, 2, img.cols - 4, img.rows - 4), img.size());
    }
    cv::Mat out(roi.size(), CV_8U, cv::Scalar(0));
    // An all-zero mask tells the caller that nothing could be cut; detect_objects then falls back
    // to the box itself.
    if (r.width < 2 || r.height < 2) return out;
    cv::Mat mask(img.size(), CV_8U, cv::Scalar(cv::GC_BGD)), bgd, fgd, bgr;
    cv::cvtColor(img, bgr, cv::COLOR_RGB2BGR);
    seeded_grabcut(bgr, mask, r, bgd, fgd, iterations, cv::GC_INIT_WITH_RECT);
    cv::Mat fg = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
    fg = largest_component(fg / 255);
    fill_holes(fg);
    cv::Mat up;
    // Stretching 0/1 to 0/255 gives the linear interpolation room for values in between, and the
    // cut at 127 puts the enlarged edge about halfway between on and off pixels.
    cv::resize(fg * 255, up, roi.size(), 0, 0, cv::INTER_LINEAR);
    out = up > 127;
    return out / 255;
}

// One detector answer in frame pixels, already clipped to the frame and never empty.
struct ObjectHit {
    cv::Rect box;
    float score;
};

std::vector<ObjectHit> find_people(const cv::Mat& rgb, const TextSettings& st) {
    // The detector is built once, on the first call, and shared by all threads; this mutex lets
    // one thread at a time run it.
    static std::mutex lock;
    static cv::HOGDescriptor hog = [] {
        cv::HOGDescriptor h;
        h.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        return h;
    }();
    // The detector looks for a person in windows of its own size and no smaller: a frame
    // that cannot hold one window holds no one it could find.
    if (rgb.cols < hog.winSize.width || rgb.rows < hog.winSize.height) return {};
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    {
        std::lock_guard guard(lock);
        int stride = std::max(1, st.hog_win_stride);
        hog.detectMultiScale(bgr, found, weights, 0, cv::Size(stride, stride), cv::Size(16, 16), st.hog_scale,
                             st.hog_group_threshold);
    }
    std::vector<ObjectHit> hits;
    for (size_t i = 0; i < found.size(); ++i) {
        cv::Rect r = clip_rect(found[i], rgb.size());
        // A weight of 0 scores 0.5 and a weight of 1 about 0.88. A hit that came without a weight
        // is treated as weight 0.
        if (r.area() > 0) hits.push_back({r, sigmoid(2.0 * (i < weights.size() ? weights[i] : 0.0))});
    }
    return hits;
}

std::vector<ObjectHit> find_faces(const cv::Mat& rgb, const TextSettings& st) {
    static std::mutex lock;
    static const std::string path = TSY_HAAR_DIR "/haarcascade_frontalface_default.xml";
    // Loaded once, on the first call. A failed load is not tried again, so each later call in the
    // process reaches the same EngineError.
    static cv::CascadeClassifier cascade(path);
    if (cascade.empty()) {
        throw EngineError("cpu engine: the frontal-face cascade could not be read from " + path +
                          " (it comes with the opencv-data package)");
    }
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    std::vector<cv::Rect> found;
    std::vector<int> levels;
    std::vector<double> weights;
    {
        std::lock_guard guard(lock);
        // The final `true` asks for the levels and weights; the weights are what the scores are
        // made from. The classifier is shared like the people detector, so the call runs under the
        // lock.
        cascade.detectMultiScale(gray, found, levels, weights, 1.1, st.face_min_neighbors, 0,
                                 cv::Size(st.face_min_size, st.face_min_size), cv::Size(), true);
    }
    std::vector<ObjectHit> hits;
    for (size_t i = 0; i < found.size(); ++i) {
        cv::Rect r = clip_rect(found[i], rgb.size());
        // The weight is halved before the sigmoid, so a weight of 4 gives about 0.88.
        if (r.area() > 0) hits.push_back({r, sigmoid((i < weights.size() ? weights[i] : 0.0) / 2.0)});
    }
    return hits;
}

cv::Rect2f rect_of(const cv::Mat& mask, const cv::Rect& fallback) {
    cv::Rect r = cv::boundingRect(mask);
    // An empty mask has an empty bounding rectangle; the fallback still gives the detection a box.
    if (r.area() == 0) r = fallback;
    return cv::Rect2f(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                      static_cast<float>(r.height));
}

// Finds people and faces, then cuts each hit out of its surroundings. Hits of the two detectors
// are pooled without comparing them, so a person and that person's face are two detections.
// `colours` may be empty; otherwise it drops hits that do not show enough of the named colours.
std::vector<Detection> detect_objects(const cv::Mat& rgb, const Phrase& phrase, const TextSettings& st,
                                      double threshold, const std::vector<RangeMath>& colours) {
    std::vector<ObjectHit> hits;
    if (phrase.person) {
        auto p = find_people(rgb, st);
        hits.insert(hits.end(), p.begin(), p.end());
    }
    if (phrase.face) {
        auto f = find_faces(rgb, st);
        hits.insert(hits.end(), f.begin(), f.end());
    }
    // The stable sort keeps people ahead of faces, and each detector's own order, when scores are
    // equal.
    std::stable_sort(hits.begin(), hits.end(), [](const ObjectHit& a, const ObjectHit& b) { return a.score > b.score; });
    cv::Mat hsv;
    if (!colours.empty()) cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
    std::vector<Detection> out;
    for (const auto& hit : hits) {
        // Tested before GrabCut, the costly step, so weak hits cost nothing more.
        if (hit.score < threshold) continue;
        // A tenth of the box on each side, at least 4 pixels, gives GrabCut background to learn
        // from: a 50x120 box grows by 5 and 12.
        int gx = std::max(4, hit.box.width / 10), gy = std::max(4, hit.box.height / 10);
        cv::Rect roi = clip_rect(cv::Rect(hit.box.x - gx, hit.box.y - gy, hit.box.width + 2 * gx, hit.box.height + 2 * gy),
                                 rgb.size());
        cv::Mat local = grabcut_box(rgb, roi, hit.box, st.refine_iterations, 200);
        // When GrabCut leaves nothing, the whole box stands in as the mask. The box lies inside
        // roi because both were clipped to the same frame.
        if (cv::countNonZero(local) == 0) local(cv::Rect(hit.box.x - roi.x, hit.box.y - roi.y, hit.box.width, hit.box.height)) = 1;
        cv::Mat full(rgb.size(), CV_8U, cv::Scalar(0));
        local.copyTo(full(roi));
        if (!colours.empty()) {
            cv::Mat shows = in_range(hsv(roi), colours) & local;
            // The share is taken over the object's pixels, not the box, and a pixel counts if it
            // fits at least one of the colours. With 300 fitting pixels out of 1000 the share is
            // 0.3. The max guards the division.
            double share = static_cast<double>(cv::countNonZero(shows)) / std::max(1, cv::countNonZero(local));
            if (share < st.narrowing_share) continue;
        }
        out.push_back({rect_of(full, hit.box), hit.score, full});
    }
    return out;
}

// Works in two stages: regions are found and scored on a reduced frame, then the survivors are
// redrawn from the full-size colours near where they were found. Each connected region of a colour
// is a detection of its own.
std::vector<Detection> detect_colours(const cv::Mat& rgb, const Phrase& phrase, const TextSettings& st,
                                      double threshold) {
    const int W = rgb.cols, H = rgb.rows;
    // With a working side of 480, a 1920x1080 frame gets s = 0.25. A smaller frame is not
    // enlarged, and settings below 16 are raised to 16.
    double s = std::min(1.0, static_cast<double>(std::max(16, st.working_side)) / std::max(W, H));
    cv::Mat small;
    if (s < 1.0) cv::resize(rgb, small, cv::Size(), s, s, cv::INTER_AREA);
    else small = rgb;
    cv::Mat hsv_small, hsv_full;
    cv::cvtColor(small, hsv_small, cv::COLOR_RGB2HSV);
    cv::cvtColor(rgb, hsv_full, cv::COLOR_RGB2HSV);
    // Counted in pixels of the reduced frame, like the component areas it is compared with.
    const double min_area = st.min_area_fraction * small.rows * small.cols;

    // A region found on the reduced frame. Its mask is cropped to small_box, so many candidates
    // can be held without a frame-sized matrix for each.
    struct Candidate {
        int colour;
        cv::Rect small_box;
        cv::Mat small_mask;  // of small_box
        float score;
    };
    std::vector<Candidate> found;
    std::vector<int> seen;
    for (int c : phrase.colours) {
        // A phrase may repeat a colour; without this check its regions would be reported twice.
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        RangeMath range(st.colours[static_cast<size_t>(c)]);
        cv::Mat on = in_range(hsv_small, {range});
        // Opening comes first, to wipe out specks; closing then bridges small gaps. In the other
        // order, closing could weld specks onto a region before they were removed.
        cv::morphologyEx(on, on, cv::MORPH_OPEN, ellipse_kernel(3));
        cv::morphologyEx(on, on, cv::MORPH_CLOSE, ellipse_kernel(5));
        cv::Mat labels, stats, centroids;
        int n = cv::connectedComponentsWithStats(on, labels, stats, centroids, 8, CV_32S);
        for (int i = 1; i < n; ++i) {
            if (stats.at<int>(i, cv::CC_STAT_AREA) < min_area) continue;
            cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                         stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
            // The box may also hold parts of other components, so only this label's pixels are
            // taken.
            cv::Mat region = labels(box) == i;
            double sum = 0;
            int count = 0;
            for (int y = 0; y < box.height; ++y) {
                const uchar* m = region.ptr<uchar>(y);
                const auto* p = hsv_small.ptr<cv::Vec3b>(y + box.y) + box.x;
                for (int x = 0; x < box.width; ++x) {
                    if (!m[x]) continue;
                    // Closing can bring in pixels outside the range. They add 0 but are counted,
                    // so they lower the mean: 90 pixels at 0.8 and 10 at 0 give 0.72.
                    sum += range.strength(p[x]);
                    ++count;
                }
            }
            found.push_back({c, box, region / 255, static_cast<float>(sum / std::max(1, count))});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::vector<Detection> out;
    for (const auto& cand : found) {
        if (cand.score < threshold) continue;  // dropped before any full-size work
        // Full-size mask: the colour at full resolution near the region found small.
        const double inv = 1.0 / s;
        // Two reduced pixels of slack, in frame pixels, plus two more for rounding: at s = 0.25
        // this is 8 + 2 = 10.
        const int grow = static_cast<int>(std::ceil(2 * inv)) + 2;
        cv::Rect roi(static_cast<int>(std::floor(cand.small_box.x * inv)) - grow,
                     static_cast<int>(std::floor(cand.small_box.y * inv)) - grow,
                     static_cast<int>(std::ceil(cand.small_box.width * inv)) + 2 * grow,
                     static_cast<int>(std::ceil(cand.small_box.height * inv)) + 2 * grow);
        roi = clip_rect(roi, rgb.size());
        cv::Mat near_region(roi.size(), CV_8U, cv::Scalar(0));
        {
            cv::Mat up;
            // The candidate's place inside roi. It uses roi after clipping, so it stays right for
            // regions at the frame's edge.
            cv::Rect target(static_cast<int>(std::floor(cand.small_box.x * inv)) - roi.x,
                            static_cast<int>(std::floor(cand.small_box.y * inv)) - roi.y,
                            static_cast<int>(std::ceil(cand.small_box.width * inv)),
                            static_cast<int>(std::ceil(cand.small_box.height * inv)));
            target = clip_rect(target, roi.size());
            cv::resize(cand.small_mask, up, target.size(), 0, 0, cv::INTER_NEAREST);
            up.copyTo(near_region(target));
            // Spreads the enlarged blocky mask by `grow` pixels, the same reach as roi's margin.
            // The real edge can then lie a little outside the small one, while the same colour
            // farther away stays out.
            cv::dilate(near_region, near_region, ellipse_kernel(2 * grow + 1));
        }
        RangeMath range(st.colours[static_cast<size_t>(cand.colour)]);
        cv::Mat local = in_range(hsv_full(roi), {range}) & near_region;
        // Full-size pixels bring back gaps that the reduced frame had averaged away, so the mask
        // is closed again before one piece is chosen.
        cv::morphologyEx(local, local, cv::MORPH_CLOSE, ellipse_kernel(5));
        local = largest_component(local);
        fill_holes(local);
        cv::Mat full(rgb.size(), CV_8U, cv::Scalar(0));
        local.copyTo(full(roi));
        // The score is still the mean strength measured on the reduced frame; only the mask and
        // the box come from full size.
        out.push_back({rect_of(full, roi), cand.score, full});
    }
    return out;
}

cv::Vec3f lab_mean(const cv::Mat& lab, const cv::Mat& mask) {
    // cv::mean returns zeros for an empty mask, so callers that need a real colour must pass at
    // least one pixel.
    cv::Scalar m = cv::mean(lab, mask);
    return {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
}

// How clearly a candidate stands out from the ring of pixels around it.
float contrast_score(const cv::Mat& lab, const cv::Mat& mask) {
    if (cv::countNonZero(mask) == 0) return 0.0f;
    cv::Mat ring;
    // A 9-pixel ellipse reaches 4 pixels out, so the ring is at most that wide.
    cv::dilate(mask, ring, ellipse_kernel(9));
    // The masks are 0/1, so ~mask is 254 or 255; the last bit, kept by & 1, is what says
    // "outside".
    ring = ring & ~mask & 1;
    // A mask that fills the image has nothing to be compared with and gets the middle score.
    if (cv::countNonZero(ring) == 0) return 0.5f;
    cv::Vec3f a = lab_mean(lab, mask), b = lab_mean(lab, ring);
    double d = cv::norm(a - b);
    // No colour difference gives 0, a distance of 30 gives about 0.63, and the score nears 1
    // without passing it. The distances are in the units of 8-bit Lab, since decode_levels
    // converts from 8-bit values.
    return static_cast<float>(1.0 - std::exp(-d / 30.0));
}

}  // namespace

// Rows must stay in the order of COLOUR_WORDS, because parse_phrase stores positions in that list
// and the detectors use them as indices here. Ranges include both ends, so neighbours share a
// border value: hue 10 can be red or orange. Brown overlaps orange in hue and is told apart mainly
// by its lower value.
std::array<ColourRange, COLOUR_WORDS.size()> default_colour_ranges() {
    // h_lo h_hi s_lo s_hi v_lo v_hi s_ideal v_ideal
    return {{
        {170, 10, 100, 255, 70, 255, 230, 220},   // red
        {10, 22, 120, 255, 150, 255, 240, 250},   // orange
        {22, 36, 100, 255, 120, 255, 230, 240},   // yellow
        {36, 85, 70, 255, 50, 255, 210, 200},     // green
        {85, 128, 70, 255, 50, 255, 210, 210},    // blue
        {128, 150, 60, 255, 50, 255, 190, 180},   // purple
        {150, 170, 50, 255, 120, 255, 140, 240},  // pink
        {0, 180, 0, 40, 200, 255, 0, 255},        // white
        {0, 180, 0, 255, 0, 55, 0, 0},            // black
        {0, 180, 0, 40, 70, 200, 0, 135},         // grey
        {5, 22, 80, 255, 40, 150, 190, 110},      // brown
    }};
}

// Splits the text into runs of ASCII letters, lower-cases them and matches whole words: "Red-car"
// gives "red" and "car", while "reddish" matches nothing. Unknown words are passed over. Repeated
// colours are stored repeatedly, in the order of the text.
Phrase parse_phrase(std::string_view text) {
    Phrase phrase;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        for (size_t i = 0; i < COLOUR_WORDS.size(); ++i) {
            if (word == COLOUR_WORDS[i]) phrase.colours.push_back(static_cast<int>(i));
        }
        if (word == "person" || word == "people") phrase.person = true;
        if (word == "face" || word == "faces") phrase.face = true;
        word.clear();
    };
    for (char ch : text) {
        unsigned char u = static_cast<unsigned char>(ch);
        // The cast to unsigned char is needed because std::isalpha is undefined for negative
        // values. The limit of 128 makes the bytes of non-ASCII UTF-8 letters end a word whatever
        // the locale.
        if (std::isalpha(u) && u < 128) word.push_back(static_cast<char>(std::tolower(u)));
        else flush();
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    return phrase;
}

// Chooses how colours are read: beside a person or face word they narrow the hits, alone they are
// what is looked for. "red person" finds people who show red, "red" finds red regions. Detections
// come back best first, with those scoring exactly the threshold kept.
std::vector<Detection> detect_phrase(const cv::Mat& rgb, const Phrase& phrase, const TextSettings& settings,
                                     double threshold) {
    require_rgb(rgb);
    if (phrase.empty()) return {};
    std::vector<Detection> out;
    if (phrase.person || phrase.face) {
        std::vector<RangeMath> colours;
        for (int c : phrase.colours) colours.emplace_back(settings.colours[static_cast<size_t>(c)]);
        out = detect_objects(rgb, phrase, settings, threshold, colours);
    } else {
        out = detect_colours(rgb, phrase, settings, threshold);
    }
    std::stable_sort(out.begin(), out.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    return out;
}

// Cuts out what the prompts point at and returns three masks of the frame's size, object, part and
// detail, each inside the one before, with a contrast score for each. Pins, box and prior are all
// optional. When the prompts name no place, or nothing is left after cutting, the masks are all
// zero.
LevelCandidates decode_levels(const cv::Mat& rgb, const std::vector<Pin>& pins,
                              const std::optional<std::array<double, 4>>& box, const cv::Mat& prior,
                              const HeadSettings& st) {
    require_rgb(rgb);
    for (const auto& p : pins) {
        // This check has to precede all arithmetic on the coordinates: a NaN passes through clamp
        // unchanged, and converting it to int is undefined.
        if (!finite(p.x) || !finite(p.y)) throw ValueError("cpu engine: a pin has a non-finite coordinate");
    }
    if (box) {
        for (double v : *box) {
            if (!finite(v)) throw ValueError("cpu engine: the box has a non-finite coordinate");
        }
    }
    const cv::Size size = rgb.size();
    if (!prior.empty() && prior.size() != size) {
        throw ValueError("cpu engine: the prior mask is not of the image's size");
    }
    LevelCandidates out;
    // Done first so that each early return below hands back valid masks of full size.
    for (auto& m : out.masks) m = cv::Mat(size, CV_8U, cv::Scalar(0));

    std::vector<cv::Point> plus, minus;
    for (const auto& p : pins) {
        // Checked in floating point: a pin far outside (1e19) must not wrap onto a pixel.
        const auto qx = values::pixel_index(p.x, size.width), qy = values::pixel_index(p.y, size.height);
        // A pin outside the frame is dropped, not moved to the edge, where it would mark a pixel
        // nobody pointed at.
        if (!qx || !qy) continue;
        (p.plus ? plus : minus).push_back(cv::Point(*qx, *qy));
    }
    cv::Mat prior_on;
    if (!prior.empty()) prior_on = mask_on(prior);
    // A prior with no pixel on counts as no prior, so it neither sets the rectangle nor changes
    // the first labels.
    const bool has_prior = !prior_on.empty() && cv::countNonZero(prior_on) > 0;

    // The rectangle the object is looked for in.
    cv::Rect rect;
    // The box takes precedence over plus pins, and plus pins over the prior, in choosing where to
    // look. A prior that does not set the rectangle still shapes the first labels further down.
    if (box) {
        // Held just outside the frame before any conversion: the rectangle is clipped to
        // the frame below, and a coordinate beyond every integer must not wrap.
        auto held = [](double v, int side) { return std::clamp(v, -1.0, side + 1.0); };
        // The corners may come in either order. With x values 30.4 and 10.2 the rectangle spans 10
        // to 31, rounded outwards.
        double x0 = held(std::min((*box)[0], (*box)[2]), size.width), x1 = held(std::max((*box)[0], (*box)[2]), size.width);
        double y0 = held(std::min((*box)[1], (*box)[3]), size.height), y1 = held(std::max((*box)[1], (*box)[3]), size.height);
        rect = cv::Rect(cv::Point(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                        cv::Point(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))));
    } else if (!plus.empty()) {
        cv::Rect around = cv::boundingRect(plus);
        // The reach is a share of the frame's longer side: a pin_reach of 0.25 on a 640x480 frame
        // looks 160 pixels to each side of the pins.
        int reach = static_cast<int>(std::lround(st.pin_reach * std::max(size.width, size.height)));
        rect = cv::Rect(around.x - reach, around.y - reach, around.width + 2 * reach, around.height + 2 * reach);
    } else if (has_prior) {
        cv::Rect around = cv::boundingRect(prior_on);
        int gx = std::max(4, around.width / 10), gy = std::max(4, around.height / 10);
        rect = cv::Rect(around.x - gx, around.y - gy, around.width + 2 * gx, around.height + 2 * gy);
    } else {
        return out;  // minus pins alone say nothing about where the object is
    }
    // A plus pin may lie outside the box. The rectangle is stretched to hold it, because
    // everything outside starts as firm background. These pins are inside the frame, so the clip
    // below cannot cut them off.
    for (const auto& q : plus) rect |= cv::Rect(q.x, q.y, 1, 1);
    rect = clip_rect(rect, size);
    if (rect.width < 2 || rect.height < 2) return out;

    // GrabCut runs on the rectangle and a margin of context around it, at a working scale.
    int margin = std::max(8, std::max(rect.width, rect.height) / 10);
    cv::Rect roi = clip_rect(cv::Rect(rect.x - margin, rect.y - margin, rect.width + 2 * margin, rect.height + 2 * margin), size);
    double s = std::min(1.0, static_cast<double>(st.work_side) / std::max(roi.width, roi.height));
    cv::Mat img;
    cv::resize(rgb(roi), img, cv::Size(), s, s, cv::INTER_AREA);
    // Takes a frame point to a pixel of the working image. The clamp keeps the result a valid
    // index, also for a minus pin that lies outside roi.
    auto to_work = [&](cv::Point p) {
        return cv::Point(std::clamp(static_cast<int>((p.x - roi.x) * s), 0, img.cols - 1),
                         std::clamp(static_cast<int>((p.y - roi.y) * s), 0, img.rows - 1));
    };
    cv::Rect wr = clip_rect(cv::Rect(static_cast<int>(std::floor((rect.x - roi.x) * s)), static_cast<int>(std::floor((rect.y - roi.y) * s)),
                                     static_cast<int>(std::ceil(rect.width * s)), static_cast<int>(std::ceil(rect.height * s))),
                            img.size());

    // Everything outside wr stays firm background, which GrabCut never changes; it is the sample
    // from which it learns the surroundings.
    cv::Mat gc(img.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    cv::Mat prior_work;
    if (has_prior) {
        // Nearest-neighbour sampling keeps the values at 0 and 1.
        cv::resize(prior_on(roi), prior_work, img.size(), 0, 0, cv::INTER_NEAREST);
    }
    // A box alone is taken as mostly object. With a prior or with pins only, the rectangle says
    // just where to look, so it starts as probable background and the prior or the pins' colours
    // raise parts of it.
    if (box && !has_prior) {
        gc(wr).setTo(cv::GC_PR_FGD);
    } else {
        gc(wr).setTo(cv::GC_PR_BGD);
        // The test on the current label keeps a prior that reaches beyond wr from raising firm
        // background there.
        if (has_prior) gc.setTo(cv::GC_PR_FGD, prior_work & (gc == cv::GC_PR_BGD));
    }
    cv::Mat blurred;
    // Smoothing keeps noise from stopping the flood fills and from scattering the colour
    // comparison for the part. GrabCut itself gets the unblurred image.
    cv::GaussianBlur(img, blurred, cv::Size(5, 5), 0);
    if (!box && !has_prior) {
        // A pin alone: the pixels of its colour that it reaches are the first guess.
        for (const auto& q : plus) {
            // floodFill needs a mask one pixel larger on every side. A fresh one for each pin
            // matters, since pixels already set in it act as walls.
            cv::Mat reach(img.rows + 2, img.cols + 2, CV_8U, cv::Scalar(0));
            // With the fixed range, pixels are compared with the pin's own pixel and not with
            // their neighbours, so a slow gradient cannot carry the fill away: from a channel
            // value of 100 it accepts 82 to 118. MASK_ONLY leaves `blurred` untouched for the
            // later pins, and 1 << 8 makes the written mask value 1.
            cv::floodFill(blurred, reach, to_work(q), cv::Scalar(), nullptr, cv::Scalar(18, 18, 18), cv::Scalar(18, 18, 18),
                          4 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (1 << 8));
            // Drops the extra border, so that mask and image pixels line up again.
            cv::Mat inner = reach(cv::Rect(1, 1, img.cols, img.rows));
            gc.setTo(cv::GC_PR_FGD, inner & (gc == cv::GC_PR_BGD));
        }
    }
    // A minus pin takes away the pixels of its colour that it reaches, as a first guess.
    for (const auto& q : minus) {
        cv::Mat reach(img.rows + 2, img.cols + 2, CV_8U, cv::Scalar(0));
        cv::floodFill(blurred, reach, to_work(q), cv::Scalar(), nullptr, cv::Scalar(18, 18, 18), cv::Scalar(18, 18, 18),
                      4 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (1 << 8));
        cv::Mat inner = reach(cv::Rect(1, 1, img.cols, img.rows));
        gc.setTo(cv::GC_PR_BGD, inner & (gc == cv::GC_PR_FGD));
    }
    const int r = std::max(1, st.pin_radius);
    // The discs are drawn after the fills so that nothing softens them, and they are firm labels.
    // Plus discs come last and therefore win where a plus and a minus disc overlap. The radius is
    // in working pixels.
    for (const auto& q : minus) cv::circle(gc, to_work(q), r, cv::Scalar(cv::GC_BGD), cv::FILLED);
    for (const auto& q : plus) cv::circle(gc, to_work(q), r, cv::Scalar(cv::GC_FGD), cv::FILLED);
    // GrabCut cannot model the background without at least one such pixel. This happens when the
    // box covers the whole frame and leaves no margin; a rim of the image is then offered as
    // probable background.
    if (cv::countNonZero((gc == cv::GC_BGD) | (gc == cv::GC_PR_BGD)) == 0) {
        cv::rectangle(gc, cv::Rect(0, 0, gc.cols, gc.rows), cv::Scalar(cv::GC_PR_BGD), 2);
    }
    // GrabCut also needs some foreground to start from; without it the zero masks are the answer.
    if (cv::countNonZero((gc == cv::GC_FGD) | (gc == cv::GC_PR_FGD)) == 0) return out;

    cv::Mat bgr, bgd, fgd;
    cv::cvtColor(img, bgr, cv::COLOR_RGB2BGR);
    // gc goes in as the first labels and comes back as the result. In mask mode grabCut does not
    // use wr, but wr is part of what the random seed is made from.
    seeded_grabcut(bgr, gc, wr, bgd, fgd, std::max(1, st.grabcut_iterations), cv::GC_INIT_WITH_MASK);
    cv::Mat fg = ((gc == cv::GC_FGD) | (gc == cv::GC_PR_FGD)) / 255;

    // The object: what touches a plus pin, else the largest piece.
    cv::Mat object;
    if (!plus.empty()) {
        std::vector<cv::Point> seeds;
        for (const auto& q : plus) seeds.push_back(to_work(q));
        // Several pins may sit on separate pieces, and each such piece is kept. A pin on
        // background has label 0, which is never offered, so it selects nothing.
        object = components_where(fg, [&](int label, int, const cv::Mat& labels) {
            for (const auto& p : seeds) {
                if (labels.at<int>(p) == label) return true;
            }
            return false;
        });
    } else {
        object = largest_component(fg);
    }
    fill_holes(object);
    if (cv::countNonZero(object) == 0) return out;

    // The part: the object's pixels close in colour to the seed (the pins' colour, or the
    // object's own median colour), in one piece with the seed.
    cv::Mat lab;
    cv::cvtColor(blurred, lab, cv::COLOR_RGB2Lab);
    cv::Mat lab_f;
    lab.convertTo(lab_f, CV_32F);
    cv::Vec3f seed_colour;
    cv::Point seed;
    // The first plus pin is the seed point, while the seed colour averages the discs of all plus
    // pins, limited to object pixels.
    if (!plus.empty()) {
        seed = to_work(plus.front());
        cv::Mat disc(img.size(), CV_8U, cv::Scalar(0));
        for (const auto& q : plus) cv::circle(disc, to_work(q), r + 1, cv::Scalar(1), cv::FILLED);
        seed_colour = lab_mean(lab_f, disc & object);
    } else {
        cv::Mat dist;
        // Without plus pins the seed is the point deepest inside the object, away from edges where
        // colours mix, and the seed colour is the mean over the whole object.
        cv::distanceTransform(object, dist, cv::DIST_L2, 3);
        cv::minMaxLoc(dist, nullptr, nullptr, nullptr, &seed);
        seed_colour = lab_mean(lab_f, object);
    }
    cv::Mat close_colour(img.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < img.rows; ++y) {
        const auto* p = lab_f.ptr<cv::Vec3f>(y);
        const uchar* o = object.ptr<uchar>(y);
        uchar* c = close_colour.ptr<uchar>(y);
        // A pixel at Lab (132, 130, 124) with a seed colour of (120, 130, 140) is sqrt(144 + 256)
        // = 20 away, so a tolerance of 25 takes it in.
        for (int x = 0; x < img.cols; ++x) c[x] = (o[x] && cv::norm(p[x] - seed_colour) <= st.part_tolerance) ? 1 : 0;
    }
    // Opening breaks thin bridges of similar colour, so the part does not leak along them. It can
    // also erase the seed's own pixel, which the fallbacks below allow for.
    cv::morphologyEx(close_colour, close_colour, cv::MORPH_OPEN, ellipse_kernel(3));
    cv::Mat part = components_where(close_colour, [&](int label, int, const cv::Mat& labels) {
        return labels.at<int>(seed) == label;
    });
    // The choices run from the piece under the seed to the largest piece of that colour to the
    // whole object. As the object is not empty here, neither is the part.
    if (cv::countNonZero(part) == 0) part = largest_component(close_colour);
    if (cv::countNonZero(part) == 0) part = object.clone();
    fill_holes(part);
    part &= object;

    // The detail: the part's neighbourhood of the seed.
    double radius = st.detail_share * std::sqrt(cv::countNonZero(part) / CV_PI);
    cv::Mat disc(img.size(), CV_8U, cv::Scalar(0));
    // After a fallback the seed may lie outside the part. It is moved to the part's deepest point,
    // so that the disc is sure to meet the part.
    if (part.at<uchar>(seed) == 0) {
        cv::Mat dist;
        cv::distanceTransform(part, dist, cv::DIST_L2, 3);
        cv::minMaxLoc(dist, nullptr, nullptr, nullptr, &seed);
    }
    cv::circle(disc, seed, std::max(1, static_cast<int>(std::lround(radius))), cv::Scalar(1), cv::FILLED);
    // The disc can cut across several arms of the part; only the piece joined to the seed is kept.
    cv::Mat detail = components_where(part & disc, [&](int label, int, const cv::Mat& labels) {
        return labels.at<int>(seed) == label;
    });
    if (cv::countNonZero(detail) == 0) detail = part & disc;

    const std::array<cv::Mat*, 3> levels = {&object, &part, &detail};
    for (size_t i = 0; i < levels.size(); ++i) {
        // Scored on the working image, before enlarging, so a score does not depend on the
        // upscaling.
        out.scores[i] = contrast_score(lab_f, *levels[i]);
        cv::Mat up;
        cv::resize(*levels[i] * 255, up, roi.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat local = up > 127;
        local /= 255;
        // Only roi is written; the rest of the full-size mask keeps the zeros set at the start.
        local.copyTo(out.masks[i](roi));
    }
    // Upscaling rounds each level on its own; intersecting keeps them nested.
    out.masks[1] &= out.masks[0];
    // Must follow the cut of the part to the object: the detail is cut to the already trimmed part
    // and so lies inside the object too.
    out.masks[2] &= out.masks[1];
    return out;
}

// Brings masks of different kinds to a new 0/1 mask. Floating-point values are on above 0.5,
// integer values when not zero, so 0/1 and 0/255 masks give the same result. An empty matrix gives
// an empty one.
cv::Mat mask_on(const cv::Mat& mask) {
    if (mask.empty()) return {};
    if (mask.channels() != 1) throw ValueError("cpu engine: a mask must have one channel");
    cv::Mat on;
    if (mask.depth() == CV_32F || mask.depth() == CV_64F || mask.depth() == CV_16F) {
        cv::Mat f;
        mask.convertTo(f, CV_32F);
        on = f > 0.5f;
    } else {
        on = mask != 0;
    }
    return on / 255;
}

// Greedy suppression: goes through the masks by falling score and drops one that overlaps an
// already kept mask too much. Returns indices into the input, best first. Dropped masks suppress
// nothing, so a mask that overlaps only a dropped one stays.
std::vector<int> mask_nms(const std::vector<cv::Mat>& masks, const std::vector<double>& scores, double iou_threshold) {
    if (masks.size() != scores.size()) throw ValueError("mask_nms: masks and scores differ in length");
    std::vector<cv::Mat> on;
    on.reserve(masks.size());
    for (const auto& m : masks) {
        if (!masks.empty() && m.size() != masks.front().size()) throw ValueError("mask_nms: masks differ in shape");
        on.push_back(mask_on(m));
    }
    std::vector<int> order(masks.size());
    std::iota(order.begin(), order.end(), 0);
    // Equal scores keep their input order, which makes the result repeatable.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)];
    });
    std::vector<int> kept;
    std::vector<int> areas(masks.size());
    // Areas are counted once up front, so each pair needs only its intersection counted.
    for (size_t i = 0; i < on.size(); ++i) areas[i] = on[i].empty() ? 0 : cv::countNonZero(on[i]);
    for (int i : order) {
        bool drop = false;
        for (int k : kept) {
            int inter = cv::countNonZero(on[static_cast<size_t>(i)] & on[static_cast<size_t>(k)]);
            int uni = areas[static_cast<size_t>(i)] + areas[static_cast<size_t>(k)] - inter;
            // Areas of 100 and 80 sharing 60 pixels have a union of 120 and an overlap of 0.5:
            // dropped at a threshold of 0.4, kept at 0.5 because the test is strict. Two masks
            // without pixels have a union of 0 and do not suppress each other.
            if (uni > 0 && static_cast<double>(inter) / uni > iou_threshold) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(i);
    }
    return kept;
}

}  // namespace tsy::segmentation::cpu
