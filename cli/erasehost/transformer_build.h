#pragma once
// Building the pipeline's transformer without reading the base model's transformer
// weights when the pass's weight file fills every weight: for the length of a scope the
// transformer class's building entry is the server's own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "engines/erase_cpu/slots.h"

namespace tsy::erase_cpu {
class CogVideoXTransformer;
}

namespace tsy::erasehost {

namespace fs = std::filesystem;

// The diffusion library's standard weight-file names of a model folder.
inline constexpr const char* WEIGHTS_SAFETENSORS_NAME = "diffusion_pytorch_model.safetensors";
inline constexpr const char* WEIGHTS_NAME = "diffusion_pytorch_model.bin";

// The network's weights that the file at `checkpoint_path` lacks or holds with another
// shape, sorted; empty when it fills them all. None when the name does not end in
// "safetensors" (case-sensitive), so what it fills cannot be told without loading it.
// Only the file's header is read; a damaged one fails naming the file.
std::optional<std::vector<std::string>> _left_as_built(const std::string& checkpoint_path,
                                                       const erase_cpu::CogVideoXTransformer& transformer);

using TransformerPtr = std::shared_ptr<erase_cpu::CogVideoXTransformer>;
using BuildEntry = std::function<TransformerPtr(const fs::path&, const std::optional<std::string>&, const Json&)>;

// The server's building: the network from the subfolder's config.json, kept when the pass
// file fills every weight, else the publisher's way when the base model's transformer
// weights are installed, else a RuntimeError naming the file and the folder.
TransformerPtr _build_transformer(const BuildEntry& publishers_way, const std::string& checkpoint_path,
                                  const fs::path& pretrained_model_path, const std::optional<std::string>& subfolder,
                                  const Json& publisher_kwargs);

// While open, the transformer class builds through _build_transformer for
// `checkpoint_path`; the class's own entry comes back however the scope ends. Opening
// fails, leaving the class untouched, when the repository's model module is missing.
class BackboneTransformerWeightsNotRead {
public:
    explicit BackboneTransformerWeightsNotRead(std::string checkpoint_path);
    BackboneTransformerWeightsNotRead(const BackboneTransformerWeightsNotRead&) = delete;
    BackboneTransformerWeightsNotRead& operator=(const BackboneTransformerWeightsNotRead&) = delete;

    const std::string checkpoint_path;

private:
    BuildEntry publishers_;
    std::unique_ptr<erase_cpu::ScopedReplacement<BuildEntry>> replacement_;
};

}  // namespace tsy::erasehost
