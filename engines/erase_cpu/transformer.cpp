/*
 * Builds a short list of named weights from a JSON configuration, fills them from a safetensors
 * file and reads them back as the fill's tunables. from_pretrained goes through a replaceable
 * entry; the default one reads config.json, calls from_config and then loads non-strictly. A
 * weight is either a meta tensor without storage, a plain tensor, or uint8 codes marked by its
 * float8 flag, and code that touches values has to check which. Whether from_config makes meta
 * tensors depends on a process-wide scope counter.
 */
#include "engines/erase_cpu/transformer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "backend/base/core/logging.h"
#include "engines/erase_cpu/float8.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/safetensors.h"

namespace tsy::erase_cpu {
namespace {

bool& placeholders_available() {
    static bool value = true;
    return value;
}
// One counter for the whole process, not one per thread: a network built on any thread while a
// scope is open gets placeholders.
int& placeholder_depth() {
    static int depth = 0;
    return depth;
}

// A one-dimensional tensor of 5 gives "torch.Size([5])", with no trailing comma.
std::string shape_text(const torch::Tensor& t) {
    std::string s = "torch.Size([";
    for (std::int64_t i = 0; i < t.dim(); ++i) s += (i ? ", " : "") + std::to_string(t.size(i));
    return s + "])";
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s;
}

Json read_json_file(const fs::path& file) { return read_model_json(file, "transformer configuration"); }

// The most entries a size read from the configuration gives a parameter: beyond it a damaged
// or hostile file would have the build allocate without bound.
constexpr std::int64_t MAX_CONFIG_SIZE = 4096;

// Gives a value from 1 to MAX_CONFIG_SIZE or throws. The checks short-circuit, so the key is read
// as a number only once it is known to exist and to be an integer.
std::int64_t size_field(const Json& config, const char* key) {
    if (!config.is_object() || !config.contains(key) || !config[key].is_number_integer() ||
        config[key].get<std::int64_t>() < 1)
        throw ValueError(std::string("transformer configuration lacks a positive \"") + key + "\"");
    const std::int64_t value = config[key].get<std::int64_t>();
    if (value > MAX_CONFIG_SIZE)
        throw ValueError(std::string("transformer configuration gives \"") + key + "\" " + std::to_string(value) +
                         ", more than the " + std::to_string(MAX_CONFIG_SIZE) + " it may be");
    return value;
}

// Gives a tensor that owns a copy of the entry's bytes. The copy length comes from the data, so
// the data must hold exactly the bytes that shape and type call for.
torch::Tensor from_entry(const std::string& name, const safetensors::Entry& e) {
    std::vector<std::int64_t> shape = e.shape;
    auto make = [&](torch::Dtype dt) {
        torch::Tensor t = torch::empty(shape, torch::TensorOptions().dtype(dt));
        // An empty tensor has no storage to copy into (its data pointer is null).
        if (!e.data.empty()) std::memcpy(t.data_ptr(), e.data.data(), e.data.size());
        return t;
    };
    if (e.dtype == "F32") return make(torch::kFloat32);
    if (e.dtype == "F16") return make(torch::kFloat16);
    if (e.dtype == "BF16") return make(torch::kBFloat16);
    if (e.dtype == "U8") return make(torch::kUInt8);
    // Codes are expanded to float32 here, so tables from load_safetensors hold ordinary numbers
    // and never raw float8 codes.
    if (e.dtype == "F8_E4M3") {
        torch::Tensor codes = make(torch::kUInt8);
        torch::Tensor out = torch::empty(shape, torch::kFloat32);
        const std::uint8_t* c = codes.data_ptr<std::uint8_t>();
        float* o = out.data_ptr<float>();
        for (std::int64_t i = 0; i < codes.numel(); ++i) o[i] = float8::decode(c[i]);
        return out;
    }
    throw ValueError("weight " + name + " has the unsupported element type " + e.dtype);
}

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("engines.erase_cpu");
    return logger;
}

}  // namespace

PlaceholderScope::PlaceholderScope() {
    // Thrown before the counter moves: the destructor does not run for a failed constructor, so
    // the depth would otherwise stay raised.
    if (!placeholders_available())
        throw ModuleNotFoundError("No module named 'accelerate' (placeholder weights are switched off)");
    ++placeholder_depth();
}
PlaceholderScope::~PlaceholderScope() { --placeholder_depth(); }
// Nested scopes add up, so placeholders stay on until the outermost one closes. Switching
// availability off does not end a scope that is already open.
bool PlaceholderScope::active() { return placeholder_depth() > 0; }
void PlaceholderScope::set_available(bool available) { placeholders_available() = available; }
bool PlaceholderScope::available() { return placeholders_available(); }

std::string dtype_name(torch::Dtype dtype) {
    switch (dtype) {
        case torch::kFloat32: return "float32";
        case torch::kFloat16: return "float16";
        case torch::kBFloat16: return "bfloat16";
        case torch::kFloat64: return "float64";
        case torch::kUInt8: return "uint8";
        case torch::kInt8: return "int8";
        case torch::kInt32: return "int32";
        case torch::kInt64: return "int64";
        case torch::kBool: return "bool";
        // Other types get the library's own spelling, so kInt16 gives "Short" rather than "int16".
        default: return std::string(c10::toString(dtype));
    }
}

CallbackSlot<CogVideoXTransformer::BuildFn>& CogVideoXTransformer::from_pretrained_entry() {
    static CallbackSlot<BuildFn> slot;
    // The lambda runs once, on the first call. Assigning the slot on every call would wipe out a
    // replacement that had been put in since.
    static const bool initialised = [] {
        slot = BuildFn(&CogVideoXTransformer::own_from_pretrained);
        return true;
    }();
    (void)initialised;
    return slot;
}

std::shared_ptr<CogVideoXTransformer> CogVideoXTransformer::from_pretrained(const fs::path& pretrained_model_path,
                                                                            const std::optional<std::string>& subfolder,
                                                                            const Json& kwargs) {
    import_module(MODULE_MODELS);
    // Held in a local, so a replacement made while the build runs does not affect this call. An
    // empty function is caught below, before it could fail as a bad call.
    const BuildFn build = from_pretrained_entry().get();
    if (!build) throw RuntimeError("the transformer class has no building entry");
    return build(pretrained_model_path, subfolder, kwargs);
}

std::shared_ptr<CogVideoXTransformer> CogVideoXTransformer::own_from_pretrained(
    const fs::path& pretrained_model_path, const std::optional<std::string>& subfolder, const Json& kwargs) {
    const fs::path folder = subfolder ? pretrained_model_path / *subfolder : pretrained_model_path;
    Json config = read_json_file(folder / "config.json");
    if (kwargs.is_object()) {
        // use_vae_mask wins when both are set. from_config takes its sizes from other keys, so
        // this changes what config() reports and not the weights that are built.
        if (kwargs.value("use_vae_mask", false)) config["in_channels"] = 48;
        else if (kwargs.value("stack_mask", false)) config["in_channels"] = 36;
    }
    fs::path weights = folder / std::string(SAFETENSORS_WEIGHTS_NAME);
    // Checked before from_config, so a folder with both a bad size and no weight file reports the
    // missing file.
    if (!fs::is_regular_file(weights))
        throw ModelNotFoundError("no backbone transformer weights in " + folder.string() + " (" +
                                 std::string(SAFETENSORS_WEIGHTS_NAME) + ")");
    std::shared_ptr<CogVideoXTransformer> model;
    try {
        model = from_config(config);
    } catch (const ValueError& e) {
        throw ValueError(std::string(e.what()) + " (in " + (folder / "config.json").string() + ")");
    }
    // Weights the file lacks keep their defaults and extra names are ignored, but a wrong shape
    // still throws. This is a copying load, so it needs real storage: with a PlaceholderScope open
    // it throws at the first weight the file provides.
    model->load_state_dict(load_safetensors(weights), /*strict=*/false);
    log().info("cpu engine: transformer built with the backbone weights of %s", folder.string());
    return model;
}

std::shared_ptr<CogVideoXTransformer> CogVideoXTransformer::from_config(const Json& config) {
    auto model = std::make_shared<CogVideoXTransformer>();
    model->config_ = config;
    const std::int64_t neighbours = size_field(config, "num_neighbours");
    const std::int64_t taps = size_field(config, "stabilise_taps");
    const bool placeholder = PlaceholderScope::active();
    // A default list shorter than n repeats its last value: n = 4 with {0.5, 0.25} gives 0.5,
    // 0.25, 0.25, 0.25. An empty list gives zeros, which also keeps size() - 1 from wrapping.
    auto make = [&](std::int64_t n, const std::vector<float>& defaults) {
        if (placeholder) return torch::empty({n}, torch::TensorOptions().dtype(torch::kFloat32).device(torch::kMeta));
        torch::Tensor t = torch::empty({n}, torch::kFloat32);
        for (std::int64_t i = 0; i < n; ++i)
            t[i] = defaults.empty() ? 0.0f : defaults[std::min<std::size_t>(static_cast<std::size_t>(i), defaults.size() - 1)];
        return t;
    };
    const FillTunables defaults;
    std::vector<float> default_taps(static_cast<std::size_t>(taps), 0.0f);
    // A single 1 in the middle, so 5 taps give 0, 0, 1, 0, 0. size_field guarantees at least one
    // tap, which keeps the index in range. The engine's own taps replace this when their count
    // matches.
    default_taps[static_cast<std::size_t>(taps / 2)] = 1.0f;
    if (taps == static_cast<std::int64_t>(defaults.stabilise_taps.size())) default_taps = defaults.stabilise_taps;
    // The order of these three fixes the order of state_dict and parameters, and makes the first
    // one the weight that device() asks.
    model->params_.push_back({std::string(PARAM_NEIGHBOUR_WEIGHTS), make(neighbours, defaults.neighbour_weights)});
    model->params_.push_back({std::string(PARAM_STABILISE_TAPS), make(taps, default_taps)});
    model->params_.push_back({std::string(PARAM_REFINE_GAIN), make(1, {defaults.refine_gain})});
    return model;
}

// The tensors are handles sharing storage with the network, so writing into one changes the
// weight. A float8 weight appears as its bare uint8 codes; only parameters() tells them from plain
// bytes.
std::vector<std::pair<std::string, torch::Tensor>> CogVideoXTransformer::state_dict() const {
    std::vector<std::pair<std::string, torch::Tensor>> out;
    for (const Param& p : params_) out.emplace_back(p.name, p.tensor);
    return out;
}

// Works in two passes: the first checks names and shapes, the second writes. A shape or strict
// failure therefore leaves the network as it was, while the placeholder failure arises in the
// second pass, after earlier weights may have been written.
CogVideoXTransformer::LoadResult CogVideoXTransformer::load_state_dict(
    const std::map<std::string, torch::Tensor>& table, bool strict, bool assign) {
    LoadResult result;
    std::set<std::string> own;
    for (const Param& p : params_) {
        own.insert(p.name);
        auto it = table.find(p.name);
        if (it == table.end()) {
            result.missing.push_back(p.name);
            continue;
        }
        if (it->second.sizes() != p.tensor.sizes())
            throw RuntimeError("Error(s) in loading state_dict for CogVideoXTransformer:\n\tsize mismatch for " +
                               p.name + ": copying a param with shape " + shape_text(it->second) +
                               " from checkpoint, the shape in current model is " + shape_text(p.tensor) + ".");
    }
    for (const auto& [name, tensor] : table)
        if (!own.count(name)) result.unexpected.push_back(name);
    if (strict && (!result.missing.empty() || !result.unexpected.empty())) {
        std::string text = "Error(s) in loading state_dict for CogVideoXTransformer:";
        if (!result.missing.empty()) text += "\n\tMissing key(s) in state_dict: " + quoted_list(result.missing) + ".";
        if (!result.unexpected.empty())
            text += "\n\tUnexpected key(s) in state_dict: " + quoted_list(result.unexpected) + ".";
        throw RuntimeError(text);
    }
    for (Param& p : params_) {
        auto it = table.find(p.name);
        if (it == table.end()) continue;
        // Installing shares the table's tensor and takes over its type and device, which is how a
        // placeholder gets filled. The flag is cleared because the new tensor is read as plain
        // numbers, even where codes stood before.
        if (assign) {
            p.tensor = it->second;
            p.float8 = false;
            continue;
        }
        if (p.tensor.is_meta())
            throw RuntimeError("Cannot copy into the placeholder weight " + p.name + "; it has no storage");
        torch::Tensor value = it->second.to(torch::kFloat32).contiguous();
        // A converted weight stays converted: new values are encoded into the existing codes. The
        // contiguous float32 copy above is what lets a plain pointer walk match element to
        // element.
        if (p.float8) {
            const float* v = value.data_ptr<float>();
            std::uint8_t* c = p.tensor.data_ptr<std::uint8_t>();
            for (std::int64_t i = 0; i < value.numel(); ++i) c[i] = float8::encode(v[i]);
        } else {
            // An installed tensor may require gradients, and autograd refuses an in-place copy
            // into such a leaf. The copy keeps the weight's own type, so a float16 weight rounds
            // the values.
            torch::NoGradGuard no_grad;
            p.tensor.copy_(value);
        }
    }
    return result;
}

std::vector<CogVideoXTransformer::ParamInfo> CogVideoXTransformer::parameters() const {
    std::vector<ParamInfo> out;
    // The flag is asked first, because the tensor's own type would say uint8 for float8 codes.
    for (const Param& p : params_)
        out.push_back({p.name, p.float8 ? std::string(float8::DTYPE_NAME) : dtype_name(p.tensor.scalar_type()),
                       p.tensor.numel(), static_cast<std::int64_t>(p.tensor.element_size())});
    return out;
}

bool CogVideoXTransformer::has_placeholders() const {
    return std::any_of(params_.begin(), params_.end(), [](const Param& p) { return p.tensor.is_meta(); });
}

torch::Device CogVideoXTransformer::device() const {
    return params_.empty() ? torch::Device(torch::kCPU) : params_.front().tensor.device();
}

void CogVideoXTransformer::convert_to_float8() {
    for (Param& p : params_) {
        // Makes a second call harmless: encoding again would take the codes themselves for values.
        if (p.float8) continue;
        if (p.tensor.is_meta()) throw RuntimeError("Cannot convert the placeholder weight " + p.name);
        torch::Tensor value = p.tensor.to(torch::kFloat32).contiguous();
        torch::Tensor codes = torch::empty(value.sizes(), torch::kUInt8);
        const float* v = value.data_ptr<float>();
        std::uint8_t* c = codes.data_ptr<std::uint8_t>();
        for (std::int64_t i = 0; i < value.numel(); ++i) c[i] = float8::encode(v[i]);
        // The tensor is replaced, not overwritten, so handles handed out earlier by state_dict
        // keep the old values. A placeholder further on throws after the weights before it have
        // been converted.
        p.tensor = codes;
        p.float8 = true;
    }
}

torch::Tensor CogVideoXTransformer::decoded(const Param& p) const {
    if (p.tensor.is_meta()) throw RuntimeError("the weight " + p.name + " is a placeholder that was never filled");
    // For a weight that is already contiguous float32 this returns the same storage and not a
    // copy, so callers must only read the result.
    if (!p.float8) return p.tensor.to(torch::kFloat32).contiguous();
    torch::Tensor out = torch::empty(p.tensor.sizes(), torch::kFloat32);
    const std::uint8_t* c = p.tensor.data_ptr<std::uint8_t>();
    float* o = out.data_ptr<float>();
    for (std::int64_t i = 0; i < p.tensor.numel(); ++i) o[i] = float8::decode(c[i]);
    return out;
}

// decoded throws at the first placeholder, so no partly filled result gets out. The values are
// copied into vectors and stay valid after the weights change.
FillTunables CogVideoXTransformer::tunables() const {
    FillTunables t;
    for (const Param& p : params_) {
        torch::Tensor v = decoded(p);
        std::vector<float> values(v.data_ptr<float>(), v.data_ptr<float>() + v.numel());
        if (p.name == PARAM_NEIGHBOUR_WEIGHTS) t.neighbour_weights = values;
        else if (p.name == PARAM_STABILISE_TAPS) t.stabilise_taps = values;
        else if (p.name == PARAM_REFINE_GAIN) t.refine_gain = values.at(0);
    }
    return t;
}

void convert_weight_dtype_to_float8(CogVideoXTransformer& transformer) {
    // Comes first, so that a failed import leaves the weights unconverted.
    import_module(MODULE_FP8);
    transformer.convert_to_float8();
}

std::map<std::string, torch::Tensor> load_safetensors(const fs::path& file) {
    std::map<std::string, torch::Tensor> out;
    for (const auto& [name, entry] : safetensors::load_file(file)) out.emplace(name, from_entry(name, entry));
    return out;
}

}  // namespace tsy::erase_cpu
