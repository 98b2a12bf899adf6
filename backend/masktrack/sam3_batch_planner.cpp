/*
 * Places layers greedily in index order, trying the open batches oldest first and opening a new
 * one when none takes the layer. Masks are read lazily: a file is loaded only once two layers in
 * question have a prompt on the same frame. The cache lives for one planning call, so the next
 * plan reads the files again.
 */
#include "backend/masktrack/sam3_batch_planner.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"

namespace tsy::sam3_batch_planner {

bool masks_overlap(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    cv::Mat both;
    // Comparing with 0 first turns pixels into 0 or 255. A plain AND of the values 1 and 2 would
    // give 0 and miss the overlap.
    cv::bitwise_and(a != 0, b != 0, both);
    return cv::countNonZero(both) > 0;
}

namespace {

// Each mask file is read once for the whole plan.
class MaskCache {
public:
    const cv::Mat& get(const std::string& path) {
        auto it = cache_.find(path);
        if (it != cache_.end()) return it->second;
        cv::Mat image;
        try {
            image = frame_io::read_cv_image(path, cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        } catch (const cv::Exception&) {
            image = cv::Mat();
        }
        // A failed read is stored as an empty image, so it is not tried again. Map references
        // survive later inserts, which layers_overlap needs as it holds two at once.
        return cache_.emplace(path, std::move(image)).first->second;
    }

private:
    std::map<std::string, cv::Mat> cache_;
};

bool layers_overlap(const PromptMasks& a, const PromptMasks& b, MaskCache& cache) {
    for (const auto& [frame, path] : a) {
        auto other = b.find(frame);
        if (other == b.end()) continue;
        if (masks_overlap(cache.get(path), cache.get(other->second))) return true;
    }
    return false;
}

}  // namespace

std::vector<std::vector<std::size_t>> plan_batch_indices(const std::vector<PromptMasks>& masks, int max_per_batch) {
    const std::size_t limit = static_cast<std::size_t>(std::max(1, max_per_batch));
    MaskCache cache;
    std::vector<std::vector<std::size_t>> batches;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        bool placed = false;
        for (auto& batch : batches) {
            // Cheaper than comparing masks, so it goes first.
            if (batch.size() >= limit) continue;
            const bool clash = std::any_of(batch.begin(), batch.end(),
                                           [&](std::size_t j) { return layers_overlap(masks[i], masks[j], cache); });
            if (clash) continue;
            batch.push_back(i);
            placed = true;
            break;
        }
        // With a limit of 2 and only layers 0 and 1 clashing, layer 1 opens a second batch and
        // layer 2 goes back to the first: [0, 2] [1].
        if (!placed) batches.push_back({i});
    }
    return batches;
}

std::string describe_batches(const std::vector<std::vector<std::int64_t>>& batches) {
    std::string out = fmt::format("{} batch(es):", batches.size());
    for (const auto& batch : batches) out += fmt::format(" [{}]", fmt::join(batch, ", "));
    return out;
}

}  // namespace tsy::sam3_batch_planner
