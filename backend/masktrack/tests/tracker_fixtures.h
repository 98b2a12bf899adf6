#pragma once
// What the tests over the real segmentation server share: a tracker that passes every
// request on to the real client and keeps the requests a test chooses to note, the service
// with its tracker in reach, the two-disc clip's ground truth, and the mask measures.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/clients/sam3_tracker.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack::testing {

// Passes every request on to `inner`. A test's own tracker overrides the requests it counts
// or bends and notes them; the record is safe to read while the track's threads add to it.
class PassingTracker : public clients::SAM3Tracker {
public:
    explicit PassingTracker(std::shared_ptr<clients::SAM3Tracker> inner) : inner_(std::move(inner)) {}

    // The parameters of every noted request named `op`, in order.
    std::vector<Json> params(const std::string& op) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& [name, p] : calls_)
            if (name == op) out.push_back(p);
        return out;
    }
    std::size_t count(const std::string& op) const { return params(op).size(); }

    std::string type_name() const override { return inner_->type_name(); }
    void cancel() override { inner_->cancel(); }
    Json warmup(bool preheat) override { return inner_->warmup(preheat); }
    void shutdown() override { inner_->shutdown(); }
    Json segment_frame_interactive(const Json& p, const clients::TrackerCallbacks& cb) override {
        return inner_->segment_frame_interactive(p, cb);
    }
    Json edit_frame_mask(const Json& p) override { return inner_->edit_frame_mask(p); }
    Json reclaim_vram() override { return inner_->reclaim_vram(); }
    Json start_video_session(const std::filesystem::path& frames, const Json& p,
                             const clients::TrackerCallbacks& cb) override {
        return inner_->start_video_session(frames, p, cb);
    }
    Json add_prompt(const Json& p) override { return inner_->add_prompt(p); }
    Json propagate(const Json& p, const clients::TrackerCallbacks& cb) override { return inner_->propagate(p, cb); }
    void close_video_session(const std::string& sid, const Json& p) override { inner_->close_video_session(sid, p); }
    void release_plate_store() override { inner_->release_plate_store(); }
    void release_frames() override { inner_->release_frames(); }

protected:
    void note(const std::string& op, const Json& p = Json::object()) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(op, p);
    }

    std::shared_ptr<clients::SAM3Tracker> inner_;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> calls_;
};

// The service with the tracker it would hand a track.
class TrackerService : public SegmentationMixin {
public:
    std::shared_ptr<clients::SAM3Tracker> tracker() {
        progress::ProgressContext ctx;
        return tracker_for(ctx);
    }
};

// The two-disc clip's ground truth on its 160x120 plate: a red disc drifting right and a
// blue one drifting down.
inline const cv::Size kDiscPlate(160, 120);
inline cv::Point red_centre(int f) { return {46 + 2 * f, 64}; }
inline cv::Point blue_centre(int f) { return {124, 30 + f}; }
inline constexpr int kRedRadius = 16;
inline constexpr int kBlueRadius = 13;

inline cv::Mat disc(cv::Point centre, int radius) {
    cv::Mat m = cv::Mat::zeros(kDiscPlate, CV_8U);
    cv::circle(m, centre, radius, 255, cv::FILLED);
    return m;
}
inline cv::Mat red_truth(int f) { return disc(red_centre(f), kRedRadius); }
inline cv::Mat blue_truth(int f) { return disc(blue_centre(f), kBlueRadius); }

// Writes `image` as a PNG, its folder made first; a failure of the test when it cannot.
inline void write_png(const std::filesystem::path& path, const cv::Mat& image) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(cv::imwrite(path.string(), image)) << path;
}

// The mask in `file` as set or unset pixels; all unset, of `size`, when it does not read.
inline cv::Mat read_mask(const std::filesystem::path& file, cv::Size size) {
    const cv::Mat m = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    return m.empty() ? cv::Mat::zeros(size, CV_8U) : cv::Mat(m > 127);
}

inline double iou(const cv::Mat& a, const cv::Mat& b) {
    const double both = cv::countNonZero(a & b);
    const double any = cv::countNonZero(a | b);
    return any == 0 ? 0.0 : both / any;
}

// The overlap of the mask in `file` with `want`; -1 when the file does not read.
inline double iou(const std::filesystem::path& file, const cv::Mat& want) {
    const cv::Mat read = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    if (read.empty()) return -1.0;
    return iou(cv::Mat(read > 127), want);
}

}  // namespace tsy::masktrack::testing
