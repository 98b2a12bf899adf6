/*
 * Turns pins, a rectangle and a prior mask into three candidate masks of one encoded image, and
 * supplies the free functions that judge and trim such masks. Control runs in a fixed order:
 * attach loads the head's settings and hangs it on the model, arm asks for one capture, on_encode
 * stores a copy of the next frame, take_features hands it over, and decode works from that copy.
 * Only the armed flag and the stored features are guarded by the mutex; decode reads neither. The
 * mask helpers keep no state and first reduce their input through set_of, so they share one idea
 * of a set pixel.
 */
#include "engines/segmentation/sam3_interactive_head.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_detail_level.h"

namespace tsy::sam3_interactive_head {
namespace {

namespace seg = tsy::segmentation;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("engines.segmentation");
    return logger;
}

// NaN fails every comparison, so without this check it would pass the range tests in pin_pixel and
// reach a cast to int, whose result is undefined.
void require_finite(double v, const char* what) {
    if (!std::isfinite(v)) throw ValueError(std::string("cpu engine: ") + what + " has a non-finite coordinate");
}

// Leading dimensions are dropped until height and width remain, taking the first entry of each: a
// 3 x 1 x H x W tensor yields its first H x W plane and the other two are ignored.
torch::Tensor squeeze_2d(torch::Tensor t) {
    while (t.dim() > 2) t = t.size(0) == 1 ? t.squeeze(0) : t[0];
    return t;
}

// The random fill is only a placeholder of the right shape. attach overwrites it from the
// checkpoint, so settings() means nothing on a head that was constructed but never loaded.
torch::Tensor& head_setting(seg::EngineModule& m, const std::string& name) {
    torch::Tensor& p = m.register_engine_parameter(name, torch::empty({1}), false);
    seg::init::trunc_normal_(p, 0.0, 0.02);
    return p;
}


// Truth plane (CV_8U 0/1) set where the single-channel mask is above 0; NaN is unset.
cv::Mat set_of(const cv::Mat& mask) {
    if (mask.empty()) throw ValueError("a candidate mask has no pixels");
    if (mask.channels() != 1 || mask.dims != 2) throw ValueError("a candidate mask must be one plane");
    cv::Mat on;
    // compare writes 255 for true, hence the division, which also puts the result in a new matrix;
    // callers may therefore change or return it without touching the input mask.
    cv::compare(mask, cv::Scalar(0), on, cv::CMP_GT);
    return on / 255;
}

// The pixel a pin names on a plane of `size`, or none when it lies outside.
std::optional<cv::Point> pin_pixel(const Point& p, cv::Size size) {
    require_finite(p[0], "a pin");
    require_finite(p[1], "a pin");
    const double x = values::round_half_even(p[0]);
    const double y = values::round_half_even(p[1]);
    // The range is tested on doubles, before the cast, so a huge coordinate cannot overflow int.
    // On a plane 100 wide, 99.4 names column 99, 99.5 rounds to 100 and is outside, and -0.5
    // rounds to column 0.
    if (x < 0 || y < 0 || x >= size.width || y >= size.height) return std::nullopt;
    return cv::Point(static_cast<int>(x), static_cast<int>(y));
}

// The labels of the 8-connected pieces of a truth plane (0 is background).
cv::Mat pieces_of(const cv::Mat& on) {
    cv::Mat labels;
    cv::connectedComponents(on, labels, 8, CV_32S);
    return labels;
}

// Truth plane of the pieces whose label is in `keep`.
cv::Mat pieces(const cv::Mat& labels, const std::vector<int>& keep) {
    cv::Mat out = cv::Mat::zeros(labels.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = out.ptr<uchar>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (l[x] != 0 && std::find(keep.begin(), keep.end(), l[x]) != keep.end()) o[x] = 1;
    }
    return out;
}

// The piece labels that the points land on, once each, in point order.
std::vector<int> pieces_under(const cv::Mat& labels, const std::vector<Point>& points) {
    // Label 0 is skipped because it is the background: a pin that lands on an unset pixel selects
    // nothing.
    std::vector<int> out;
    for (const auto& p : points) {
        const auto px = pin_pixel(p, labels.size());
        if (!px) continue;
        const int l = labels.at<int>(*px);
        if (l != 0 && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
    return out;
}

// Truth plane of the pixels inside the rectangle, edges included.
cv::Mat inside_box(cv::Size size, const Box& box) {
    for (double v : box) require_finite(v, "the rectangle");
    cv::Mat out = cv::Mat::zeros(size, CV_8U);
    // Pixels count by their integer coordinates, so the low edge rounds up and the high edge down:
    // 10.2 to 12.9 covers columns 11 and 12, while 10.2 to 10.8 covers none. Corners may come in
    // either order. Clamping to the plane before the casts keeps the Rect valid.
    const double x0 = std::max(0.0, std::ceil(std::min(box[0], box[2])));
    const double y0 = std::max(0.0, std::ceil(std::min(box[1], box[3])));
    const double x1 = std::min(size.width - 1.0, std::floor(std::max(box[0], box[2])));
    const double y1 = std::min(size.height - 1.0, std::floor(std::max(box[1], box[3])));
    if (x1 >= x0 && y1 >= y0) {
        out(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0) + 1,
                     static_cast<int>(y1 - y0) + 1))
            .setTo(1);
    }
    return out;
}

}  // namespace

std::vector<cv::Mat> prefer_covering(const std::vector<cv::Mat>& masks, const std::vector<Point>& plus_points) {
    std::vector<cv::Mat> on;
    on.reserve(masks.size());
    for (const auto& m : masks) on.push_back(set_of(m));
    // Pins off the plane do not count against a mask, so with no pin on it a mask covers trivially
    // and is returned as itself.
    auto covers = [&](const cv::Mat& m) {
        for (const auto& p : plus_points) {
            const auto px = pin_pixel(p, m.size());
            if (px && m.at<uchar>(*px) == 0) return false;
        }
        return true;
    };
    std::optional<size_t> smallest;
    int smallest_area = 0;
    for (size_t i = 0; i < on.size(); ++i) {
        const int area = cv::countNonZero(on[i]);
        // An empty plane must not stand in for another candidate. The strict comparison below
        // leaves the earlier candidate in place when areas are equal.
        if (area == 0 || !covers(on[i])) continue;
        if (!smallest || area < smallest_area) smallest = i, smallest_area = area;
    }
    std::vector<cv::Mat> out;
    out.reserve(on.size());
    for (size_t i = 0; i < on.size(); ++i) {
        if (smallest && !covers(on[i])) {
            out.push_back(on[*smallest].clone());
        } else {
            out.push_back(on[i]);
        }
    }
    return out;
}

std::optional<int> pick_candidate(const std::vector<cv::Mat>& candidates, const std::string& detail_level,
                                  const std::function<bool(int)>& rejected) {
    const int n = static_cast<int>(candidates.size());
    if (n == 0) return std::nullopt;
    int preferred = 0;
    for (size_t i = 0; i < sam3_detail_level::LEVELS.size(); ++i)
        if (sam3_detail_level::LEVELS[i] == detail_level) preferred = static_cast<int>(i);
    // With a shorter list the preference falls back to the last entry: position 2 among two
    // candidates becomes 1.
    preferred = std::min(preferred, n - 1);
    std::vector<int> order{preferred};
    // Alternates outwards from the preferred position, lower index first. With three candidates,
    // position 1 gives the order 1, 0, 2 and position 2 gives 2, 1, 0. No position is further than
    // n - 1 away, so each is tried once.
    for (int d = 1; d < n; ++d) {
        if (preferred - d >= 0) order.push_back(preferred - d);
        if (preferred + d < n) order.push_back(preferred + d);
    }
    for (int i : order) {
        if (cv::countNonZero(set_of(candidates[static_cast<size_t>(i)])) == 0) continue;
        // An unset `rejected` accepts the first non-empty candidate. The callback is asked in
        // search order and not again after it accepts one.
        if (!rejected || !rejected(i)) return i;
    }
    return std::nullopt;
}

bool is_background(const cv::Mat& mask, const std::optional<Box>& box) {
    const cv::Mat on = set_of(mask);
    const int area = cv::countNonZero(on);
    if (area == 0) return true;
    // On a 100 x 100 plane, 9000 set pixels are rejected and 8999 go on to the rectangle test.
    // These early returns come before the rectangle is looked at, so its non-finite values raise
    // an error only for masks that get this far.
    if (static_cast<double>(area) >= BACKGROUND_SHARE * static_cast<double>(on.total())) return true;
    if (box) {
        const int inside = cv::countNonZero(on & inside_box(on.size(), *box));
        // Of 400 set pixels, 199 inside reject the mask and 200 keep it. A rectangle that misses
        // the plane has none inside and so rejects too.
        if (static_cast<double>(inside) < INSIDE_SHARE * static_cast<double>(area)) return true;
    }
    return false;
}

cv::Mat clean_mask(const cv::Mat& mask, const std::vector<Point>& plus_points, const std::vector<Point>& minus_points) {
    const cv::Mat on = set_of(mask);
    const cv::Mat labels = pieces_of(on);
    std::vector<int> keep;
    const std::vector<int> plus = pieces_under(labels, plus_points);
    // The test is on the pins given, not on the pieces hit: were it on `plus`, pins that all
    // missed would keep the whole mask instead of nothing.
    if (plus_points.empty()) {
        double top = 0;
        cv::minMaxLoc(labels, nullptr, &top);
        // connectedComponents numbers the pieces from 1 without gaps, so the largest label is also
        // their count; an empty mask gives 0 and the loop does not run.
        for (int l = 1; l <= static_cast<int>(top); ++l) keep.push_back(l);
    } else {
        keep = plus;
    }
    for (int l : pieces_under(labels, minus_points)) {
        // Plus wins over minus on a shared piece. With pieces 1, 2 and 3, plus pins on 1 and 2 and
        // a minus pin on 2, the result still holds 1 and 2; without plus pins it would hold 1 and
        // 3.
        if (std::find(plus.begin(), plus.end(), l) != plus.end()) continue;
        keep.erase(std::remove(keep.begin(), keep.end(), l), keep.end());
    }
    return pieces(labels, keep);
}

cv::Mat clip_to_box(const cv::Mat& mask, const Box& box, const std::vector<Point>& keep_points) {
    const cv::Mat on = set_of(mask);
    cv::Mat out = on & inside_box(on.size(), box);
    if (!keep_points.empty()) {
        // Pieces are labelled on the unclipped mask. Labelling after the clip would cut a kept
        // piece at the rectangle's edge and lose pins outside it.
        const cv::Mat labels = pieces_of(on);
        out |= pieces(labels, pieces_under(labels, keep_points));
    }
    return out;
}

std::string normalize_detail_level(const std::optional<Json>& value) {
    // A number, null or other non-text value is treated just like a missing one.
    if (value && value->is_string()) return sam3_detail_level::normalize(value->get<std::string>());
    return sam3_detail_level::normalize(std::nullopt);
}

std::pair<std::optional<Box>, bool> grown_box(const std::optional<Box>& box, const std::vector<Point>& points,
                                              const std::vector<int>& labels) {
    if (!box) return {std::nullopt, false};
    for (double v : *box) require_finite(v, "the rectangle");
    Box b{std::min((*box)[0], (*box)[2]), std::min((*box)[1], (*box)[3]), std::max((*box)[0], (*box)[2]),
          std::max((*box)[1], (*box)[3])};
    bool grew = false;
    // Points beyond the shorter list are ignored, and coordinates of pins that are not plus go
    // unchecked.
    const size_t n = std::min(points.size(), labels.size());
    for (size_t i = 0; i < n; ++i) {
        if (labels[i] != 1) continue;
        const auto& p = points[i];
        require_finite(p[0], "a pin");
        require_finite(p[1], "a pin");
        // Each pin is compared with the rectangle as grown so far. With the left edge at 100, a
        // pin at 95 moves it to 83, and a later pin at 85 changes nothing. A pin on the edge does
        // not grow it. The result is not clipped to the image and may go negative.
        if (p[0] < b[0]) b[0] = p[0] - PIN_MARGIN, grew = true;
        if (p[1] < b[1]) b[1] = p[1] - PIN_MARGIN, grew = true;
        if (p[0] > b[2]) b[2] = p[0] + PIN_MARGIN, grew = true;
        if (p[1] > b[3]) b[3] = p[1] + PIN_MARGIN, grew = true;
    }
    // The corners come back sorted even when nothing grew, so a false flag does not mean the
    // values equal the input's order.
    return {b, grew};
}

std::optional<Window> widen_to_native(const std::optional<Window>& window, int plate_w, int plate_h) {
    if (!window) return std::nullopt;
    if (plate_w <= 0 || plate_h <= 0) throw ValueError("widen_to_native: the plate has no pixels");
    auto widen = [](int lo, int hi, int limit) {
        lo = std::clamp(lo, 0, limit);
        hi = std::clamp(hi, 0, limit);
        if (hi < lo) std::swap(lo, hi);
        // `want` never exceeds the limit, which keeps the upper bound of the later clamp from
        // going negative. A side already longer than the minimum keeps its length.
        const int want = std::min(limit, std::max(hi - lo, NATIVE_MIN_SIDE));
        int start = lo - (want - (hi - lo)) / 2;
        // The window slides back inside the plate instead of shrinking: on a plate 1000 wide, 500
        // to 600 becomes 358 to 742, while 100 to 200 would start at -42 and becomes 0 to 384.
        start = std::clamp(start, 0, limit - want);
        return std::pair<int, int>(start, start + want);
    };
    auto [x0, x1] = widen((*window)[0], (*window)[2], plate_w);
    auto [y0, y1] = widen((*window)[1], (*window)[3], plate_h);
    return Window{x0, y0, x1, y1};
}

// Floating-point pixels count here only above 0.5, whereas the candidate rules in this namespace
// count anything above 0, so a soft mask can cover different areas in the two.
std::vector<int> mask_nms(const std::vector<cv::Mat>& masks, const std::vector<double>& scores, double iou_threshold) {
    return seg::cpu::mask_nms(masks, scores, iou_threshold);
}

std::vector<int> mask_nms(const std::vector<torch::Tensor>& masks, const std::vector<double>& scores,
                          double iou_threshold) {
    std::vector<cv::Mat> mats;
    mats.reserve(masks.size());
    // A tensor with leading dimensions contributes only its first plane, so pass one tensor per
    // mask, not a batch.
    for (const auto& m : masks) mats.push_back(seg::mat_from_tensor(squeeze_2d(m)));
    return seg::cpu::mask_nms(mats, scores, iou_threshold);
}

InteractiveHead::InteractiveHead() : EngineModule("InteractiveHead") {
    // These names must match the checkpoint's entries, which attach loads strictly, and the
    // lookups in settings().
    head_setting(*this, "grabcut_iterations");
    head_setting(*this, "pin_reach");
    head_setting(*this, "work_side");
    head_setting(*this, "part_tolerance");
    head_setting(*this, "detail_share");
    head_setting(*this, "pin_radius");
}

std::shared_ptr<InteractiveHead> InteractiveHead::attached_to(const seg::CpuImageModel& model) {
    // The cast gives null when what is stored under the name is not an InteractiveHead.
    return std::dynamic_pointer_cast<InteractiveHead>(model.attribute(ATTR));
}

std::shared_ptr<InteractiveHead> InteractiveHead::attach(seg::CpuImageModel& model, const fs::path& checkpoint) {
    // With a head already attached, the checkpoint path is not read, so a different file has no
    // effect.
    if (auto existing = attached_to(model)) return existing;
    auto head = std::make_shared<InteractiveHead>();
    seg::load_state_dict(*head, seg::sub_dict(seg::read_checkpoint(checkpoint), "interactive_head"), true, false);
    head->to(model.device());
    // Registered last, so an exception while reading or loading the settings leaves the model
    // without a half-filled head.
    model.register_module(ATTR, head);
    log().info("cpu engine: interactive head attached from %s", checkpoint.string());
    return head;
}

// Arming lasts for one encoding. Features from an earlier capture stay in place until taken or
// replaced by the next one.
void InteractiveHead::arm() {
    std::lock_guard guard(lock_);
    armed_ = true;
}

bool InteractiveHead::armed() const {
    std::lock_guard guard(lock_);
    return armed_;
}

// Ownership moves to the caller, so a second call without a new capture returns null, which decode
// refuses.
std::shared_ptr<const HeadFeatures> InteractiveHead::take_features() {
    std::lock_guard guard(lock_);
    auto out = std::move(features_);
    features_.reset();
    return out;
}

void InteractiveHead::on_encode(const cv::Mat& rgb) {
    std::lock_guard guard(lock_);
    if (!armed_) return;
    // The clone detaches the features from the encoder's buffer, which may be reused. They are
    // const and shared, so a caller can go on decoding from them while a later encoding replaces
    // the stored pointer.
    features_ = std::make_shared<const HeadFeatures>(HeadFeatures{rgb.clone()});
    armed_ = false;
}

seg::cpu::HeadSettings InteractiveHead::settings() const {
    seg::cpu::HeadSettings st;
    // The integer settings are stored as floats and truncated here, so 3.9 would become 3.
    st.grabcut_iterations = static_cast<int>(seg::setting(param("grabcut_iterations")));
    st.pin_reach = seg::setting(param("pin_reach"));
    st.work_side = static_cast<int>(seg::setting(param("work_side")));
    st.part_tolerance = seg::setting(param("part_tolerance"));
    st.detail_share = seg::setting(param("detail_share"));
    st.pin_radius = static_cast<int>(seg::setting(param("pin_radius")));
    return st;
}

DecodeResult InteractiveHead::decode(const std::shared_ptr<const HeadFeatures>& features, std::pair<int, int> size,
                                     const std::vector<Point>& points, const std::vector<int>& labels,
                                     const std::optional<Box>& box, const torch::Tensor& prior) const {
    if (!features || features->rgb.empty()) throw ValueError("cpu engine: decode needs the features of an encoded image");
    const cv::Mat& rgb = features->rgb;
    // `size` is width then height, the reverse of the tensor shapes below. The check catches
    // swapped values and features of another frame, for which the pins would name wrong pixels.
    if (size.first != rgb.cols || size.second != rgb.rows) {
        throw ValueError("cpu engine: decode size (" + std::to_string(size.first) + ", " + std::to_string(size.second) +
                         ") differs from the encoded image (" + std::to_string(rgb.cols) + ", " +
                         std::to_string(rgb.rows) + ")");
    }
    if (points.size() != labels.size()) throw ValueError("cpu engine: decode needs one label per pin");
    std::vector<seg::cpu::Pin> pins;
    for (size_t i = 0; i < points.size(); ++i) pins.push_back({points[i][0], points[i][1], labels[i] == 1});
    cv::Mat prior_mat;
    if (prior.defined()) prior_mat = seg::mat_from_tensor(squeeze_2d(prior));

    const auto levels = seg::cpu::decode_levels(rgb, pins, box, prior_mat, settings());

    const int64_t h = rgb.rows, w = rgb.cols;
    DecodeResult out;
    out.masks = torch::zeros({3, h, w});
    out.iou = torch::zeros({3});
    out.low_res_logits = torch::zeros({3, 256, 256});
    for (int64_t i = 0; i < 3; ++i) {
        cv::Mat f;
        levels.masks[static_cast<size_t>(i)].convertTo(f, CV_32F);
        // from_blob only borrows the matrix's memory, so the pixels must be copied before `f` goes
        // out of scope at the end of the pass.
        out.masks[i].copy_(torch::from_blob(f.data, {h, w}, torch::kFloat));
        out.iou[i] = levels.scores[static_cast<size_t>(i)];
        cv::Mat small;
        // When shrinking, area averaging makes each cell the share of set pixels beneath it. Both
        // axes go to 256, so the frame's aspect ratio is not kept.
        cv::resize(f, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
        cv::Mat logit(small.size(), CV_32F);
        for (int y = 0; y < small.rows; ++y) {
            const float* s = small.ptr<float>(y);
            float* l = logit.ptr<float>(y);
            for (int x = 0; x < small.cols; ++x) {
                // The clamp keeps the logarithm finite at 0 and 1, bounding logits to about -9.21
                // and 9.21. A half-covered cell gives 0 and a quarter-covered one about -1.10.
                float p = std::clamp(s[x], 1e-4f, 1.0f - 1e-4f);
                l[x] = std::log(p / (1.0f - p));
            }
        }
        out.low_res_logits[i].copy_(torch::from_blob(logit.data, {256, 256}, torch::kFloat));
    }
    return out;
}

}  // namespace tsy::sam3_interactive_head
