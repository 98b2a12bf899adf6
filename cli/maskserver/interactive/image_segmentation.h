#pragma once
// Single-frame segmentation's shared pieces: the encoder cache of image states, the text
// feature cache, and the interactive head on the image model. Includes the tensor library.
//
// The encoder cache keeps beside each image state the identity of the file it was read
// from (file_identity::file_key), so that a frame rewritten under the same path is a miss
// and is encoded again, its entry replaced.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/types.h>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/core/file_identity.h"
#include "cli/maskserver/server.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/sam3_package.h"

namespace tsy::maskserver {

// The key under which an image state keeps the interactive head's features.
inline constexpr const char* INTERACTIVE_FEATURES = "tessaly_interactive_features";

// A crop window of one frame: left, top, right, bottom; right and bottom exclusive.
using FrameWindow = std::array<int, 4>;

// What the encoder cache holds under one key.
struct EncoderEntry {
    file_identity::FileKey file;
    std::shared_ptr<segmentation::ImageState> state;
};

// The caller's key, then "|crop{x0}_{y0}_{x1}_{y1}" for a window, then
// "|margin{left}_{top}_{right}_{bottom}" for a margin that adds pixels.
std::string _state_cache_key(const std::string& cache_key, const frame_margin::Margin& margin = frame_margin::NO_MARGIN,
                             const std::optional<FrameWindow>& crop = std::nullopt);

// The image state of the frame for this geometry: the cached one (the same object) when
// its file is unchanged and it holds the interactive features when they are wanted, else
// the frame read as RGB, cut to the window, padded by the margin and encoded, then stored.
// No cache key: neither looked up nor stored. Sets the server's _last_encoder_cache_hit.
std::shared_ptr<segmentation::ImageState> _get_encoder_state(
    SAM3Server& server, const std::string& image_path, const std::optional<std::string>& cache_key = std::nullopt,
    const frame_margin::Margin& margin = frame_margin::NO_MARGIN, const std::optional<FrameWindow>& crop = std::nullopt,
    bool want_interactive = false);

using LanguageFeatures = std::map<std::string, torch::Tensor>;
using ForwardText = std::function<LanguageFeatures(const std::vector<std::string>&, const torch::Device&)>;

// The language features of one text, from the text cache or `forward_text` (on the
// processor's device); always fresh copies, never the stored tensors.
LanguageFeatures _text_features(SAM3Server& server, const std::string& text, const ForwardText& forward_text);

// The head on the resident image model, attached from the checkpoint on first use; none
// without an image model. FileNotFoundError without the checkpoint.
std::shared_ptr<sam3_interactive_head::InteractiveHead> _interactive_head(SAM3Server& server);

}  // namespace tsy::maskserver
