#pragma once
// The removal engine's share of the cpu engines' model folder.
#include <filesystem>

namespace tsy::erase_cpu {

// Writes, below `models_root` (a models folder, the one TESSALY_MODELS_PATH names): the
// base model folder (model index, the transformer's, VAE's and text encoder's configs,
// the text encoder's small embedding table; no backbone transformer weights), the two
// pass weight files, the flow network's weights and the stand-in model repository. Existing files are replaced.
void write_model_folder(const std::filesystem::path& models_root);

}  // namespace tsy::erase_cpu
