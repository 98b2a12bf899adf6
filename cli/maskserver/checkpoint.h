#pragma once
// Finding the segmentation checkpoint in the server's checkpoint folder, and the refusal
// when it is not there. Free of tensor headers.
#include <filesystem>
#include <optional>
#include <string>

#include "backend/base/core/errors.h"

namespace tsy::maskserver {

TSY_DECLARE_ERROR(FileNotFoundError, Error)

// The checkpoint file named by the "sam3" inventory entry, directly in `checkpoint_dir`,
// when that is a regular file; no other name or folder is tried.
std::optional<std::string> _resolve_checkpoint(const std::filesystem::path& checkpoint_dir);

// Fails with FileNotFoundError "SAM 3.1 checkpoint not found in the models folder
// (models/sam3.1/sam3.1_multiplex.pt)" when `ckpt` is none or empty.
void _refuse_without_checkpoint(const std::optional<std::string>& ckpt);

}  // namespace tsy::maskserver
