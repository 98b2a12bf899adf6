#pragma once
// What the server record's model fields hold: the engine's objects behind the record's
// opaque slot types. Includes the tensor library.
#include <functional>
#include <memory>

#include "cli/maskserver/server.h"
#include "cli/maskserver/size_gate.h"
#include "engines/segmentation/sam3_package.h"
#include "engines/segmentation/sam3_video.h"

namespace tsy::maskserver {

struct ImageModel {
    std::shared_ptr<segmentation::CpuImageModel> model;
};
struct ImageProcessor {
    std::shared_ptr<segmentation::Sam3Processor> processor;
};
struct VideoPredictor {
    std::shared_ptr<segmentation::Sam3VideoPredictor> predictor;
};

// The module a slot's holder moves and measures: the image model itself, the predictor's
// video model; null for an empty slot.
torch::nn::Module* module_of(const std::shared_ptr<ImageModel>& slot);
torch::nn::Module* module_of(const std::shared_ptr<VideoPredictor>& slot);

// The bytes of a module's parameters and buffers, each distinct tensor once; 0 for null.
std::int64_t _weights_bytes(torch::nn::Module* module);

// (needed fits the frame store's free-RAM share, that share in bytes). Equal fits.
std::pair<bool, std::int64_t> _ram_has_room(std::int64_t needed);

namespace detail {
// Where _ram_has_room takes the share from: the frame store's budget_bytes unless a test
// put another source in its place.
std::function<std::int64_t()>& ram_budget_source();
}  // namespace detail

}  // namespace tsy::maskserver
