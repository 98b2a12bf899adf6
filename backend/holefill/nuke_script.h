#pragma once
// What the compositing-script writer shares with the back end: the file extensions a plate
// frame may have, in lower case with the leading dot.
#include <set>
#include <string>

namespace tsy::nuke_script {

inline const std::set<std::string> PLATE_EXTS = {".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff", ".dpx"};

}  // namespace tsy::nuke_script
