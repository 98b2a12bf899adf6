#include "engines/segmentation/sam3_interactive_head.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/sam3_detail_level.h"

namespace tsy::sam3_interactive_head {
namespace {

namespace seg = tsy::segmentation;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("engines.segmentation");
    return logger;
}

void require_finite(double v, const char* what) {
    if (!std::isfinite(v)) throw ValueError(std::string("cpu engine: ") + what + " has a non-finite coordinate");
}

torch::Tensor squeeze_2d(torch::Tensor t) {
    while (t.dim() > 2) t = t.size(0) == 1 ? t.squeeze(0) : t[0];
    return t;
}

torch::Tensor& head_setting(seg::EngineModule& m, const std::string& name) {
    torch::Tensor& p = m.register_engine_parameter(name, torch::empty({1}), false);
    seg::init::trunc_normal_(p, 0.0, 0.02);
    return p;
}

}  // namespace

std::string normalize_detail_level(const std::optional<Json>& value) {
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
    const size_t n = std::min(points.size(), labels.size());
    for (size_t i = 0; i < n; ++i) {
        if (labels[i] != 1) continue;
        const auto& p = points[i];
        require_finite(p[0], "a pin");
        require_finite(p[1], "a pin");
        if (p[0] < b[0]) b[0] = p[0] - PIN_MARGIN, grew = true;
        if (p[1] < b[1]) b[1] = p[1] - PIN_MARGIN, grew = true;
        if (p[0] > b[2]) b[2] = p[0] + PIN_MARGIN, grew = true;
        if (p[1] > b[3]) b[3] = p[1] + PIN_MARGIN, grew = true;
    }
    return {b, grew};
}

std::optional<Window> widen_to_native(const std::optional<Window>& window, int plate_w, int plate_h) {
    if (!window) return std::nullopt;
    if (plate_w <= 0 || plate_h <= 0) throw ValueError("widen_to_native: the plate has no pixels");
    auto widen = [](int lo, int hi, int limit) {
        lo = std::clamp(lo, 0, limit);
        hi = std::clamp(hi, 0, limit);
        if (hi < lo) std::swap(lo, hi);
        const int want = std::min(limit, std::max(hi - lo, NATIVE_MIN_SIDE));
        int start = lo - (want - (hi - lo)) / 2;
        start = std::clamp(start, 0, limit - want);
        return std::pair<int, int>(start, start + want);
    };
    auto [x0, x1] = widen((*window)[0], (*window)[2], plate_w);
    auto [y0, y1] = widen((*window)[1], (*window)[3], plate_h);
    return Window{x0, y0, x1, y1};
}

std::vector<int> mask_nms(const std::vector<cv::Mat>& masks, const std::vector<double>& scores, double iou_threshold) {
    return seg::cpu::mask_nms(masks, scores, iou_threshold);
}

std::vector<int> mask_nms(const std::vector<torch::Tensor>& masks, const std::vector<double>& scores,
                          double iou_threshold) {
    std::vector<cv::Mat> mats;
    mats.reserve(masks.size());
    for (const auto& m : masks) mats.push_back(seg::mat_from_tensor(squeeze_2d(m)));
    return seg::cpu::mask_nms(mats, scores, iou_threshold);
}

InteractiveHead::InteractiveHead() : EngineModule("InteractiveHead") {
    head_setting(*this, "grabcut_iterations");
    head_setting(*this, "pin_reach");
    head_setting(*this, "work_side");
    head_setting(*this, "part_tolerance");
    head_setting(*this, "detail_share");
    head_setting(*this, "pin_radius");
}

std::shared_ptr<InteractiveHead> InteractiveHead::attached_to(const seg::CpuImageModel& model) {
    return std::dynamic_pointer_cast<InteractiveHead>(model.attribute(ATTR));
}

std::shared_ptr<InteractiveHead> InteractiveHead::attach(seg::CpuImageModel& model, const fs::path& checkpoint) {
    if (auto existing = attached_to(model)) return existing;
    auto head = std::make_shared<InteractiveHead>();
    seg::load_state_dict(*head, seg::sub_dict(seg::read_checkpoint(checkpoint), "interactive_head"), true, false);
    head->to(model.device());
    model.register_module(ATTR, head);
    log().info("cpu engine: interactive head attached from %s", checkpoint.string());
    return head;
}

void InteractiveHead::arm() {
    std::lock_guard guard(lock_);
    armed_ = true;
}

bool InteractiveHead::armed() const {
    std::lock_guard guard(lock_);
    return armed_;
}

std::shared_ptr<const HeadFeatures> InteractiveHead::take_features() {
    std::lock_guard guard(lock_);
    auto out = std::move(features_);
    features_.reset();
    return out;
}

void InteractiveHead::on_encode(const cv::Mat& rgb) {
    std::lock_guard guard(lock_);
    if (!armed_) return;
    features_ = std::make_shared<const HeadFeatures>(HeadFeatures{rgb.clone()});
    armed_ = false;
}

seg::cpu::HeadSettings InteractiveHead::settings() const {
    seg::cpu::HeadSettings st;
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
        out.masks[i].copy_(torch::from_blob(f.data, {h, w}, torch::kFloat));
        out.iou[i] = levels.scores[static_cast<size_t>(i)];
        cv::Mat small;
        cv::resize(f, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
        cv::Mat logit(small.size(), CV_32F);
        for (int y = 0; y < small.rows; ++y) {
            const float* s = small.ptr<float>(y);
            float* l = logit.ptr<float>(y);
            for (int x = 0; x < small.cols; ++x) {
                float p = std::clamp(s[x], 1e-4f, 1.0f - 1e-4f);
                l[x] = std::log(p / (1.0f - p));
            }
        }
        out.low_res_logits[i].copy_(torch::from_blob(logit.data, {256, 256}, torch::kFloat));
    }
    return out;
}

}  // namespace tsy::sam3_interactive_head
