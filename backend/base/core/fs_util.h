#pragma once
// Small file-system questions that never throw, and the lexical form of a path that the
// clip-tree code compares paths by.
#include <filesystem>

namespace tsy::fs_util {

// Whether `p` is a folder (links followed); false when it cannot be told.
bool is_dir(const std::filesystem::path& p);

// Whether anything stands at `p`, a dangling link included; false when it cannot be told.
bool exists_no_follow(const std::filesystem::path& p);

// `p` made absolute (as given when that fails) and lexically normal, without a trailing
// separator; links are not followed.
std::filesystem::path abs_normal(const std::filesystem::path& p);

}  // namespace tsy::fs_util
