#pragma once
// The segmentation engine's model folder, as the setup program lays it out. Free of
// tensor headers, so that programs calling it compile quickly.
#include <filesystem>

namespace tsy::segmentation {

// Writes the engine's checkpoint into `models_root` (a models folder: the inventory's
// folder of the "sam3" entry below it, under the entry's sentinel name) and returns the
// file's path. Folders are made as needed; an older file is replaced.
std::filesystem::path write_model_folder(const std::filesystem::path& models_root);

}  // namespace tsy::segmentation
