#pragma once
// A picture kept in memory beside a session record (a keyframe's mask cache, a prompt's
// result): empty until one is given. A stored session holds thousands of keyframes and
// hardly any of them holds a picture, so the picture sits behind one pointer: a record
// without one stays small, and is made, moved and freed without calling into the image
// library.
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::promptbench {

class HeldMask {
public:
    HeldMask() = default;
    // A copy shares the pixels, as a copy of a picture does; clone() copies them.
    HeldMask(const HeldMask& other) : mat_(other.mat_ ? std::make_unique<cv::Mat>(*other.mat_) : nullptr) {}
    HeldMask& operator=(const HeldMask& other) {
        if (this != &other) mat_ = other.mat_ ? std::make_unique<cv::Mat>(*other.mat_) : nullptr;
        return *this;
    }
    HeldMask(HeldMask&&) noexcept = default;
    HeldMask& operator=(HeldMask&&) noexcept = default;
    ~HeldMask() = default;

    // Holds `picture` (by reference to its pixels); an empty picture empties the holder.
    HeldMask& operator=(cv::Mat picture) {
        if (picture.empty()) mat_.reset();
        else if (mat_) *mat_ = std::move(picture);
        else mat_ = std::make_unique<cv::Mat>(std::move(picture));
        return *this;
    }

    bool empty() const { return !mat_ || mat_->empty(); }
    const cv::Mat& mat() const {
        static const cv::Mat none;
        return mat_ ? *mat_ : none;
    }
    cv::Mat& mat() {
        if (!mat_) mat_ = std::make_unique<cv::Mat>();
        return *mat_;
    }
    operator const cv::Mat&() const { return mat(); }

    HeldMask clone() const {
        HeldMask copy;
        if (mat_) copy = mat_->clone();
        return copy;
    }

private:
    std::unique_ptr<cv::Mat> mat_{};
};

}  // namespace tsy::promptbench
