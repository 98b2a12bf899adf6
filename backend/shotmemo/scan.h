#pragma once
// The one place that makes clip records: a project folder in, its clip record out.
#include <string>
#include <vector>

#include "backend/shotmemo/clip_entry.h"

namespace tsy::shotmemo {

// The clip record of the project in `project_dir` (one record), or none when the project
// file holds no clip or asset discovery refuses the clip (logged at debug level). Recovers
// the project's stale matte transactions first (running ones are left alone). ClipScanError
// "Not a Tessaly project (no project file): <folder>" when the folder holds no project file;
// other failures of the recovery or the discovery pass to the caller.
std::vector<ClipEntry> scan_project_clips(const std::string& project_dir);

}  // namespace tsy::shotmemo
