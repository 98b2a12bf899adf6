#pragma once
// Publishing the masks a propagation tracks: one object's mask of one frame becomes a
// plate-sized PNG file, written under a temporary name and moved into place, and a
// "frame_mask" message that carries the same PNG bytes inline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::maskserver {

class SAM3Server;
class SessionGeometry;

// The tracker's own evidence for one object's mask on one frame: its mask logits on the
// tracker's grid (2-D, 32-bit floats, in host memory) and its object score logit.
struct SupportRow {
    cv::Mat logits{};
    double score = 0.0;
};

// Support rows by object id.
using SupportRows = std::map<std::int64_t, SupportRow>;

// One object on one frame.
struct PublishItem {
    std::optional<std::filesystem::path> output_dir{};  // none or empty: the message only
    std::int64_t obj_id = 0;
    std::int64_t frame_idx = 0;       // session frame index: the frame's window and margin
    std::int64_t orig_frame_idx = 0;  // published frame number: the file's and the message's
    cv::Mat binary_mask{};            // 8-bit 0/255 in session geometry
    std::optional<SupportRow> support_src{};  // captured only with an output folder
    std::string support_run_id{};
    std::optional<double> confidence{};
    // The geometry of the session the mask comes from (none: a whole-plate session without
    // a margin), carried with the item because it is published on another thread.
    std::shared_ptr<const SessionGeometry> geometry{};
};

// The items of one frame, in the order of the frame's outputs.
using PublishBatch = std::vector<PublishItem>;

// The publisher of one propagate command: publishes a batch's items in order, through the
// server, for the request `req_id`; the first failing item ends the batch.
std::function<void(PublishBatch&)> make_publish_frame(SAM3Server& server, Json req_id);

namespace detail {
// RFC 4648 Base64 with padding, no line breaks.
std::string base64(const std::string& bytes);
// The name of a published mask file.
std::string published_mask_name(std::int64_t obj_id, std::int64_t frame);
}  // namespace detail

}  // namespace tsy::maskserver
