#pragma once
// The segmentation server's diagnostic lines and its per-user quality-check settings.
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::maskserver {

// Writes "[sam3_cli] " and `text` as one line on standard error, flushed at once. One
// write per line, so lines from several threads never interleave. Always on.
void debug(std::string_view text);

// The per-user quality-check settings: the JSON object in "sam3_qc_mode.json" in the
// per-user home folder (tsy_paths::user_home_dir). A missing, unreadable or invalid file,
// or one that holds anything but an object, gives an empty object. Read at every call, so
// an edit takes effect from the next call on.
Json _qc_experiment_mode();

// The file name of the quality-check settings.
inline constexpr const char* QC_MODE_FILENAME = "sam3_qc_mode.json";

}  // namespace tsy::maskserver
