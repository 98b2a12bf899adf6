/*
 * Builds the transformer from its configuration alone when a checkpoint fills every weight, so
 * that the backbone's weights need not be read. BackboneTransformerWeightsNotRead puts
 * _build_transformer in the class's pretrained entry while the scope is open. That function
 * compares the checkpoint's header with the new network through _left_as_built and then loads the
 * file, hands over to the former entry, or refuses.
 */
#include "cli/erasehost/transformer_build.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/transformer.h"

namespace tsy::erasehost {

namespace ec = erase_cpu;

// Reads the header and not the tensor data. A weight counts as unfilled when its name is absent or
// its shape differs in rank or in a dimension; dtypes are not compared. nullopt means the name
// does not end in "safetensors", which differs from an empty list. Sorting makes the first name
// reported independent of the network's order.
std::optional<std::vector<std::string>> _left_as_built(const std::string& checkpoint_path,
                                                       const ec::CogVideoXTransformer& transformer) {
    const std::string suffix = "safetensors";
    if (checkpoint_path.size() < suffix.size() ||
        checkpoint_path.compare(checkpoint_path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const auto stored = ec::safetensors::read_header(checkpoint_path);
    std::vector<std::string> unfilled;
    for (const auto& [name, tensor] : transformer.state_dict()) {
        auto it = stored.find(name);
        const auto sizes = tensor.sizes();
        if (it == stored.end() || !std::equal(it->second.shape.begin(), it->second.shape.end(), sizes.begin(),
                                              sizes.end()))
            unfilled.push_back(name);
    }
    std::sort(unfilled.begin(), unfilled.end());
    return unfilled;
}

namespace {

Json read_config(const fs::path& file) { return ec::read_model_json(file, "transformer configuration"); }

// With the error_code overload a missing or unreachable path gives false and does not throw.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

TransformerPtr _build_transformer(const BuildEntry& publishers_way, const std::string& checkpoint_path,
                                  const fs::path& pretrained_model_path, const std::optional<std::string>& subfolder,
                                  const Json& publisher_kwargs) {
    auto the_publishers_way = [&] { return publishers_way(pretrained_model_path, subfolder, publisher_kwargs); };
    // Extra network arguments are not applied by the code below, so such a request goes to the
    // former entry with all its arguments.
    if (json_fields::truthy_at(publisher_kwargs, "transformer_additional_kwargs")) return the_publishers_way();

    fs::path folder = pretrained_model_path;
    if (subfolder) folder /= *subfolder;
    Json config = read_config(folder / "config.json");
    // The flags override the configured channel count, and use_vae_mask wins if both are set. This
    // must come before the network is built, since the shapes are compared with the file
    // afterwards.
    if (json_fields::truthy_at(publisher_kwargs, "use_vae_mask"))
        config["in_channels"] = 48;
    else if (json_fields::truthy_at(publisher_kwargs, "stack_mask"))
        config["in_channels"] = 36;

    TransformerPtr model;
    bool placeholders = false;
    try {
        try {
            ec::PlaceholderScope scope;
            model = ec::CogVideoXTransformer::from_config(config);
            // Reached only if both the scope and the build succeeded, so the flag tells which kind
            // of network is in hand.
            placeholders = true;
        } catch (const ec::ModuleNotFoundError&) {
            // Without the loading library the network gets real parameters.
            model = ec::CogVideoXTransformer::from_config(config);
            placeholders = false;
        }
    } catch (const ValueError& e) {
        // Covers both attempts and adds the path of config.json, which the original message may
        // lack.
        throw ValueError(std::string(e.what()) + " (in " + (folder / "config.json").string() + ")");
    }

    const auto unfilled = _left_as_built(checkpoint_path, *model);
    if (unfilled && unfilled->empty()) {
        // With assign, the file's tensors take the place of the placeholders instead of being
        // copied into them.
        if (placeholders) model->load_state_dict(ec::load_safetensors(checkpoint_path), /*strict=*/true, /*assign=*/true);
        debug("transformer built from its config; backbone transformer weights not read (" +
              fs::path(checkpoint_path).filename().string() + " fills every weight)");
        return model;
    }
    // Frees this network before the former entry builds its own, so the two are not held at once.
    model.reset();
    // The list cannot be empty here, because that case has returned above, so front() is valid.
    const std::string reason =
        unfilled ? "it leaves " + std::to_string(unfilled->size()) + " weight(s) unfilled, first " + unfilled->front()
                 : std::string("it is not a safetensors file, so what it fills cannot be read");
    // Either weight file is enough. Only its presence is checked; reading it is left to the former
    // entry.
    if (regular_file(folder / WEIGHTS_SAFETENSORS_NAME) || regular_file(folder / WEIGHTS_NAME)) {
        debug("backbone transformer weights are read for " + checkpoint_path + ": " + reason);
        return the_publishers_way();
    }
    throw ec::RuntimeError(checkpoint_path + " cannot be loaded on its own: " + reason +
                           ", and the backbone transformer weights are not installed in " + folder.string());
}

// The import comes first, so a missing model module throws before the entry is touched. The former
// entry is saved before it is replaced; reading it from the slot later would make the build call
// itself. The function holds its own copies of the path and the former entry and so does not refer
// back to this object.
BackboneTransformerWeightsNotRead::BackboneTransformerWeightsNotRead(std::string checkpoint_path_)
    : checkpoint_path(std::move(checkpoint_path_)) {
    ec::import_module(ec::MODULE_MODELS);
    auto& slot = ec::CogVideoXTransformer::from_pretrained_entry();
    publishers_ = slot.get();
    replacement_ = std::make_unique<ec::ScopedReplacement<BuildEntry>>(
        slot, BuildEntry([path = checkpoint_path, publishers = publishers_](const fs::path& pretrained,
                                                                           const std::optional<std::string>& subfolder,
                                                                           const Json& kwargs) {
            return _build_transformer(publishers, path, pretrained, subfolder, kwargs);
        }));
}

}  // namespace tsy::erasehost
