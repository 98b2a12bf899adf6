#pragma once
// Whether a path lies in a folder, judged part by part (never by text prefix), so that
// "alpha/Hardware" is not inside "alpha/Hard".
#include <string_view>

namespace tsy::path_scope {

// True when `path` is `folder` or lies below it. Both are split at `sep` (and, when
// `sep` is "/", also at "\\"); empty and "." parts are dropped and ".." takes back the
// part before it, lexically, so "alpha/Hard/../Soft" is not inside "alpha/Hard".
// Parts compare exactly (case counts). An absolute path is only inside an absolute
// folder and a relative one only inside a relative folder. A ".." that climbs above
// the start of either side makes the answer false, since containment cannot be told
// without the file system. Throws ValueError for an empty `sep`.
bool is_within(std::string_view path, std::string_view folder, std::string_view sep = "/");

}  // namespace tsy::path_scope
