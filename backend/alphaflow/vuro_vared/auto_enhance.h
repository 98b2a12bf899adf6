#pragma once
// The first-pass records of a layer's alpha folder: one small JSON file beside the alpha
// frames that says how and from which masks the first pass made them. The soft-edge run
// writes it while it works (an in-progress form with a "state") and once more when the
// layer is complete (no "state"); these readers accept both forms.
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::auto_enhance {

// The record's file name inside a layer's alpha folder. Hidden, so that frame listings
// and viewers pass it by.
inline constexpr std::string_view FIRST_PASS_MARKER = ".first_pass.json";
// The "state" of a record whose layer is still being made.
inline constexpr std::string_view FIRST_PASS_IN_PROGRESS = "in_progress";

// The record stored in `alpha_dir`, as it was written; none when there is no record or it
// cannot be read (unreadable file, broken JSON). Never raises for the file itself.
std::optional<Json> read_first_pass_record(const std::filesystem::path& alpha_dir);

// Whether `alpha_dir` holds a completion record (an object without the in-progress state)
// whose "mask_fingerprint" equals `mask_fingerprint`: the alpha there is finished and was
// made from the masks as they are now. Changes nothing on disk.
bool finish_first_pass_record(const std::filesystem::path& alpha_dir, const Json& mask_fingerprint);

}  // namespace tsy::auto_enhance
