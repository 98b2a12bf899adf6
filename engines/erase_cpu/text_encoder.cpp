/*
 * Turns prompts into float32 tensors by table lookup, with no network layers. Loading goes through
 * a replaceable slot whose initial entry reads a folder's configuration and weights, and checks
 * that they agree on the embedding width before a model is built. Encoding then splits each prompt
 * into words and copies one table row per word. The table must be loaded before encoding, and its
 * device decides where the result lives.
 */
#include "engines/erase_cpu/text_encoder.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "backend/base/core/errors.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/text_encoder_config.h"
#include "engines/erase_cpu/transformer.h"

namespace tsy::erase_cpu {

namespace {
// The widest embedding a text encoder of this engine takes.
constexpr std::int64_t MAX_TEXT_WIDTH = 65536;
}  // namespace

CallbackSlot<T5EncoderModel::LoaderFn>& T5EncoderModel::from_pretrained_entry() {
    static CallbackSlot<LoaderFn> slot;
    // The static initialiser runs once per process, so later calls do not overwrite a loader that
    // was put in the slot meanwhile.
    static const bool initialised = [] {
        slot = LoaderFn(&T5EncoderModel::own_from_pretrained);
        return true;
    }();
    (void)initialised;
    return slot;
}

std::shared_ptr<T5EncoderModel> T5EncoderModel::from_pretrained(const Json& args, const Json& kwargs) {
    const LoaderFn load = from_pretrained_entry().get();
    // An emptied slot gives a clear error here instead of std::bad_function_call. A null result
    // from the loader is passed on, so callers must check for it.
    if (!load) throw RuntimeError("the text encoder class has no pretrained loader");
    return load(args, kwargs);
}

std::shared_ptr<T5EncoderModel> T5EncoderModel::own_from_pretrained(const Json& args, const Json& kwargs) {
    if (!args.is_array() || args.empty() || !args[0].is_string())
        throw TypeError("the text encoder's loader takes the model folder as its first argument");
    fs::path folder = args[0].get<std::string>();
    if (kwargs.is_object() && kwargs.contains("subfolder") && kwargs["subfolder"].is_string())
        folder /= kwargs["subfolder"].get<std::string>();
    const fs::path config_file = folder / "config.json";
    const Json config = read_model_json(config_file, "text encoder configuration");
    if (!config.is_object())
        throw ValueError("the text encoder configuration " + config_file.string() + " is not a JSON object");
    const auto member = config.find("d_model");
    if (member == config.end() || !member->is_number_integer() || member->get<std::int64_t>() < 1 ||
        member->get<std::int64_t>() > MAX_TEXT_WIDTH)
        throw ValueError("\"d_model\" of the text encoder configuration " + config_file.string() +
                         " must be a whole number from 1 to " + std::to_string(MAX_TEXT_WIDTH) + ", not " +
                         (member == config.end() ? std::string("missing") : json::dumps(*member)));
    const std::int64_t d_model = member->get<std::int64_t>();
    const fs::path weights = folder / std::string(TEXT_ENCODER_WEIGHTS);
    auto table = load_safetensors(weights);
    auto it = table.find("shared.weight");
    // Short-circuit order matters: the iterator is read only when the tensor exists, and size(1)
    // only when it has two dimensions.
    if (it == table.end() || it->second.dim() != 2 || it->second.size(1) != d_model)
        throw ValueError("the text encoder in " + folder.string() + " has no embedding table of its d_model");
    // Every word is looked up by a hash modulo the rows: a table without rows has no row for any.
    if (it->second.size(0) < 1)
        throw ValueError("the embedding table shared.weight of " + weights.string() + " has no rows");
    auto model = std::make_shared<T5EncoderModel>();
    // Weights stored in another precision are converted to match the float32 output of encode.
    model->table_ = it->second.to(torch::kFloat32);
    return model;
}

void T5EncoderModel::cpu_offload(torch::Device execution_device, bool offload_buffers) {
    table_ = table_.to(torch::kCPU);
    offload_device_ = execution_device;
    offload_buffers_ = offload_buffers;
}

torch::Tensor T5EncoderModel::encode(const std::vector<std::string>& prompts, int max_sequence_length) const {
    const std::int64_t vocab = table_.size(0);
    torch::Tensor out = torch::zeros({static_cast<std::int64_t>(prompts.size()), max_sequence_length, table_.size(1)},
                                     torch::TensorOptions().dtype(torch::kFloat32).device(table_.device()));
    for (std::size_t b = 0; b < prompts.size(); ++b) {
        std::int64_t pos = 0;
        std::string word;
        // Ends the current word. Once the positions are full, further words are dropped, but the
        // buffer is still cleared. With a limit of 2, "Red car-2" keeps "red" and "car"; with 4 it
        // also keeps "2" and leaves one zero row.
        auto flush = [&] {
            if (!word.empty() && pos < max_sequence_length)
                out[static_cast<std::int64_t>(b)][pos++] = table_[token_row(word, vocab)];
            word.clear();
        };
        // The unsigned type keeps bytes from 0x80 up non-negative, as std::isalnum requires, and
        // lets the test below keep UTF-8 sequences inside a word.
        for (unsigned char c : prompts[b]) {
            if (std::isalnum(c) || c >= 0x80) word.push_back(static_cast<char>(std::tolower(c)));
            else flush();
        }
        // The last word has no separator after it, so it is written here.
        flush();
    }
    return out;
}

}  // namespace tsy::erase_cpu
