#pragma once
// How the tracker's objects are grouped into video sessions: at most a set number of layers
// a session, and layers whose prompt masks overlap on a frame never share one (the tracker
// would fight over the shared pixels).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tsy::sam3_batch_planner {

// Whether two masks of one frame share a pixel (non-zero in both). Masks of different
// sizes, or an empty one, never overlap.
bool masks_overlap(const cv::Mat& a, const cv::Mat& b);

// Frame index to the path of the prompt mask a layer's keyframe on that frame claims.
using PromptMasks = std::map<std::int64_t, std::string>;

// The batches of layers 0..n-1 (by index, in order): each layer joins the first batch that
// has room and holds no layer whose prompt mask overlaps its own on a common frame, else
// opens a new one. A mask that cannot be read overlaps nothing. max_per_batch below 1
// counts as 1.
std::vector<std::vector<std::size_t>> plan_batch_indices(const std::vector<PromptMasks>& masks, int max_per_batch);

// The same over layer records of any kind: the batches hold the records themselves.
template <class L>
std::vector<std::vector<L>> plan_batches(const std::vector<L>& layers, int max_per_batch,
                                         const std::function<PromptMasks(const L&)>& masks_for_layer = {}) {
    std::vector<PromptMasks> masks;
    masks.reserve(layers.size());
    for (const L& layer : layers) masks.push_back(masks_for_layer ? masks_for_layer(layer) : PromptMasks{});
    std::vector<std::vector<L>> out;
    for (const auto& batch : plan_batch_indices(masks, max_per_batch)) {
        std::vector<L> records;
        records.reserve(batch.size());
        for (std::size_t i : batch) records.push_back(layers[i]);
        out.push_back(std::move(records));
    }
    return out;
}

// One line for the log: "2 batch(es): [3, 5] [7]" (layer ids).
std::string describe_batches(const std::vector<std::vector<std::int64_t>>& batches);

}  // namespace tsy::sam3_batch_planner
