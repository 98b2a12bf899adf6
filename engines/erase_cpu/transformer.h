#pragma once
// The cpu engine's transformer: a network whose named weights are the fill's tunables
// (how strongly each neighbouring frame counts, the stabilisation taps, the refinement
// step). Names and shapes come from its folder's config.json, so a weight file either
// fills it or does not, and strict loads are real checks.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "engines/erase_cpu/fill.h"
#include "engines/erase_cpu/slots.h"

namespace tsy::erase_cpu {

namespace fs = std::filesystem;

TSY_DECLARE_ERROR(RuntimeError, Error)

// Networks built while one is open get placeholder weights (shape and type, no storage),
// as the large-model loading library's scope does. Opening it fails like a failed import
// while placeholders are switched off.
class PlaceholderScope {
public:
    PlaceholderScope();
    ~PlaceholderScope();
    PlaceholderScope(const PlaceholderScope&) = delete;
    PlaceholderScope& operator=(const PlaceholderScope&) = delete;

    static bool active();
    // Tests switch the library off to take the road without it.
    static void set_available(bool available);
    static bool available();
};

class CogVideoXTransformer {
public:
    using BuildFn = std::function<std::shared_ptr<CogVideoXTransformer>(
        const fs::path& pretrained_model_path, const std::optional<std::string>& subfolder, const Json& kwargs)>;

    // The class-level building entry. Initially the class's own (own_from_pretrained); a
    // server may put its own in for the length of a scope (ScopedReplacement).
    static CallbackSlot<BuildFn>& from_pretrained_entry();
    static std::shared_ptr<CogVideoXTransformer> from_pretrained(const fs::path& pretrained_model_path,
                                                                 const std::optional<std::string>& subfolder,
                                                                 const Json& kwargs = Json::object());
    // The class's own building: the configuration, then the folder's standard weight file
    // (ModelNotFoundError when there is none).
    static std::shared_ptr<CogVideoXTransformer> own_from_pretrained(const fs::path& pretrained_model_path,
                                                                     const std::optional<std::string>& subfolder,
                                                                     const Json& kwargs);
    // A network from a configuration; placeholder weights inside a PlaceholderScope,
    // else the engine's default tunables. ValueError for a configuration without its sizes.
    static std::shared_ptr<CogVideoXTransformer> from_config(const Json& config);

    const Json& config() const { return config_; }

    // Every weight by name, in the network's order.
    std::vector<std::pair<std::string, torch::Tensor>> state_dict() const;

    struct LoadResult {
        std::vector<std::string> missing;     // the network's names the table lacks
        std::vector<std::string> unexpected;  // the table's names the network lacks
    };
    // Copies (or with `assign` installs) the table's tensors by name. A shape mismatch
    // always fails; with `strict` a missing or unexpected name fails too, naming them all.
    // Copying into a placeholder fails: it has no storage.
    LoadResult load_state_dict(const std::map<std::string, torch::Tensor>& table, bool strict, bool assign = false);

    struct ParamInfo {
        std::string name;
        std::string dtype;  // the tensor library's short name; float8 codes as float8_e4m3fn
        std::int64_t numel = 0;
        std::int64_t element_size = 0;
    };
    std::vector<ParamInfo> parameters() const;

    bool has_placeholders() const;
    torch::Device device() const;

    // Stores every weight as 8-bit float codes in place; decoded again on use.
    void convert_to_float8();

    // The fill's tunables, decoded from the weights. RuntimeError while a placeholder is
    // left.
    FillTunables tunables() const;

private:
    struct Param {
        std::string name;
        torch::Tensor tensor;
        bool float8 = false;
    };
    torch::Tensor decoded(const Param& p) const;

    Json config_;
    std::vector<Param> params_;
};

// The repository's float8 weight conversion (needs its fp8 module).
void convert_weight_dtype_to_float8(CogVideoXTransformer& transformer);

// A safetensors file as a name-to-tensor table in host memory (float8 entries decoded).
std::map<std::string, torch::Tensor> load_safetensors(const fs::path& file);

// The short name the tensor library gives an element type ("float32", "bfloat16").
std::string dtype_name(torch::Dtype dtype);

}  // namespace tsy::erase_cpu
