#pragma once
// Preparing a despill for a block of settings, a plate transfer and a back end, and
// applying it to colours.
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/bordergrow/despill/despill_params.h"

namespace tsy::despill_apply {

// A despill ready to apply. Shared read-only by every frame that asks for the same key.
struct PreparedDespill {
    std::string stage;        // despill_registry::STAGE_PLATE
    std::string status;       // "ready", or "disabled" when the settings switch it off
    std::string fingerprint;  // text_digest of the preparation key, the edge strength left out
    std::string screen = "green";  // the screen colour's name
    // The rgb of the settings' primary sample, when there is one.
    std::optional<cv::Vec3f> primary_sample;
    std::string transfer = "linear";
    Json diagnostics = Json::object();  // {"used_backend": "cpu" | "cuda"}
};
using PreparedDespillPtr = std::shared_ptr<const PreparedDespill>;

struct PrepareOptions {
    std::string transfer = "linear";
    std::string backend = "cpu";
};

// The key of a preparation: equal settings, transfer and back end give equal keys.
Json despill_prepare_key(const despill_params::DespillParams& params, const PrepareOptions& options = {});

// ValueError for a back end other than "cpu" or "cuda" or an unknown transfer.
PreparedDespillPtr prepare_despill(const despill_params::DespillParams& params, const PrepareOptions& options = {});

struct ApplyOptions {
    double mix = 1.0;
    // A matte of the colours' rows and columns; checked for its size only: the screen
    // despill treats every pixel alike.
    std::optional<cv::Mat> alpha;
};

// A new array of the colours' shape (H x W x 3, or N x 3 of one channel), float32: in
// linear light the screen channel is limited to the mean of the other two, and the
// result is mixed with the colour by `mix` (0 keeps it, 1 is the full despill). A
// disabled despill, or mix 0, answers an unchanged copy. The input is left unchanged.
cv::Mat apply_plate_despill(const cv::Mat& rgb, const PreparedDespill& prepared, const ApplyOptions& options = {});

}  // namespace tsy::despill_apply
