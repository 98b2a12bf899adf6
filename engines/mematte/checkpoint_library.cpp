// The tensor library's side of the checkpoint reader: opened by the engine only for a file
// its own small reader does not take, and for writing one, so that the engine loads and
// reads its settings without the tensor library in the process.
#include <string>
#include <string_view>
#include <vector>

#include <torch/torch.h>

#include "backend/base/core/library_errors.h"
#include "engines/mematte/checkpoint_values.h"

extern "C" __attribute__((visibility("default"))) void tsy_mematte_checkpoint_values(
    std::string_view bytes, const std::vector<std::string>& keys, tsy::mematte::CheckpointValues& out) {
    using tsy::mematte::CheckpointEntry;
    torch::IValue value;
    try {
        value = torch::pickle_load(std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const std::exception& e) {
        out.unreadable = tsy::library_errors::without_backtrace(e.what());
        return;
    }
    if (!value.isGenericDict()) {
        out.dictionary = false;
        return;
    }
    const auto dict = value.toGenericDict();
    // Up to the first entry that holds no value: the reader stops there.
    for (const std::string& key : keys) {
        const torch::IValue k(key);
        if (!dict.contains(k)) {
            out.entries.push_back({CheckpointEntry::Kind::missing, 0.0});
            return;
        }
        const torch::IValue v = dict.at(k);
        if (!v.isTensor() || v.toTensor().numel() != 1) {
            out.entries.push_back({CheckpointEntry::Kind::not_scalar, 0.0});
            return;
        }
        out.entries.push_back({CheckpointEntry::Kind::value, v.toTensor().to(torch::kDouble).item<double>()});
    }
}

extern "C" __attribute__((visibility("default"))) void tsy_mematte_checkpoint_bytes(
    const std::vector<std::string>& keys, const std::vector<double>& values, std::string& out) {
    c10::Dict<std::string, torch::Tensor> dict;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
        dict.insert(keys[i], torch::tensor(values[i], torch::TensorOptions().dtype(torch::kFloat64)));
    const std::vector<char> bytes = torch::pickle_save(torch::IValue(dict));
    out.assign(bytes.data(), bytes.size());
}
