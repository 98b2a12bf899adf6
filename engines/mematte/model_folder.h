#pragma once
// The MEMatte CPU engine's model folder, as the setup program lays it out.
#include <filesystem>

namespace tsy::mematte {

// Writes the checkpoint of every variant below `models_root` (at the inventory's
// place, "mematte" in the models folder) with the engine's default settings; returns the folder.
std::filesystem::path write_model_folder(const std::filesystem::path& models_root);

}  // namespace tsy::mematte
