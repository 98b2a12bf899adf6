#pragma once
// What a colleague on a shared project does to the folders a job writes: a folder moved
// aside and a link to a folder outside the project put at its name, or a link planted at a
// name before the job comes to it; and what lies outside, to see that it stayed as it was.
#include <filesystem>
#include <map>
#include <string>

#include "backend/base/tests/support.h"

namespace tsy::testing {

// What lies below `folder`, each file with its bytes (a link by what it points at, a
// folder as "/"); empty when there is no such folder.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path());
        else
            out[rel] = "/";
    }
    return out;
}

// Moves `folder` aside (to "<folder>.aside") and puts a link to `outside` at its name.
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& outside) {
    namespace fs = std::filesystem;
    fs::rename(folder, fs::path(folder.string() + ".aside"));
    fs::create_symlink(outside, folder);
}

}  // namespace tsy::testing
