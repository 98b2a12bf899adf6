#pragma once
// A small deterministic text encoder: each lower-cased word of a prompt is hashed to a row
// of an embedding table read from the base model's text_encoder folder. It is reached
// only through the class's pretrained loader, which a server may replace for a while.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "backend/base/core/callback_slot.h"
#include "backend/base/core/json.h"

namespace tsy::erase_cpu {

class T5EncoderModel {
public:
    // Positional arguments (the model folder first) and keyword arguments ("subfolder",
    // "torch_dtype"); the answer may be empty.
    using LoaderFn = std::function<std::shared_ptr<T5EncoderModel>(const Json& args, const Json& kwargs)>;

    static CallbackSlot<LoaderFn>& from_pretrained_entry();
    static std::shared_ptr<T5EncoderModel> from_pretrained(const Json& args, const Json& kwargs);
    // The class's own loader: reads config.json and the embedding table.
    static std::shared_ptr<T5EncoderModel> own_from_pretrained(const Json& args, const Json& kwargs);

    // [prompts, max_sequence_length, d_model] float32; padding positions are zero.
    torch::Tensor encode(const std::vector<std::string>& prompts, int max_sequence_length) const;

    void to(torch::Device device) { table_ = table_.to(device); }
    torch::Device device() const { return table_.device(); }

    // Whether the object itself (not a sub-module) holds a parameter: the embedding table.
    bool holds_own_parameters() const { return table_.defined(); }
    // The large-model loading library's whole-model CPU offload: the weights stay in host
    // memory and each call brings what it needs to `execution_device`. On the cpu engine
    // the table simply stays on the host; the placement is recorded.
    void cpu_offload(torch::Device execution_device, bool offload_buffers);
    bool cpu_offloaded() const { return offload_device_.has_value(); }
    bool offloads_buffers() const { return offload_buffers_; }

private:
    torch::Tensor table_;  // [vocab, d_model]
    std::optional<torch::Device> offload_device_{};
    bool offload_buffers_ = false;
};

}  // namespace tsy::erase_cpu
