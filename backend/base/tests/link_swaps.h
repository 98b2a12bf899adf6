#pragma once
// What a colleague on a shared project (or the sender of a received one) does to the folders
// a job makes: moves one aside and puts a link to a folder outside at its name, or plants a
// link ahead. The tests compare what lies outside before and after.
#include <filesystem>
#include <map>
#include <string>

#include "backend/base/tests/support.h"

namespace tsy::testing {

// What lies below `folder`, each file with its bytes, a link by what it points at, a folder
// as "/": what must stay as it was outside the project. Empty when there is no such folder.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Named by where it lies below the folder, a link included (fs::relative would
        // resolve a link and name what it leads to).
        const std::string rel = e.path().lexically_relative(folder).string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = read_file(e.path());
        else
            out[rel] = "/";
    }
    return out;
}

// Moves `folder` aside (to "<folder>.aside", returned) and puts a link to `outside` at its name.
inline std::filesystem::path swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& outside) {
    namespace fs = std::filesystem;
    const fs::path aside = folder.string() + ".aside";
    fs::rename(folder, aside);
    fs::create_directory_symlink(outside, folder);
    return aside;
}

}  // namespace tsy::testing
