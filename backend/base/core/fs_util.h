#pragma once
// Small file-system questions that never throw, and the lexical form of a path that the
// clip-tree code compares paths by.
#include <exception>
#include <filesystem>

namespace tsy::fs_util {

// Whether `p` is a folder (links followed); false when it cannot be told.
bool is_dir(const std::filesystem::path& p);

// Whether anything stands at `p`, a dangling link included; false when it cannot be told.
bool exists_no_follow(const std::filesystem::path& p);

// Whether the error `err` is storage that cannot be reached for now (a file server that
// restarts or fails over answers EIO, ENOTCONN, ESTALE or ETIMEDOUT; a host or network
// down): never a sign that what was looked for is absent.
bool unreachable(int err);

// Whether `failure`, or a failure nested in it (std::throw_with_nested), is an operating
// system's error of storage that cannot be reached (unreachable()).
bool unreachable(const std::exception& failure);

// What keeps `p` from being told standing or absent now: 0 when it can be (it stands, or
// plainly does not), else the error of storage that cannot be reached (unreachable()).
int unreachable_at(const std::filesystem::path& p);

// `p` made absolute (as given when that fails) and lexically normal, without a trailing
// separator; links are not followed.
std::filesystem::path abs_normal(const std::filesystem::path& p);

}  // namespace tsy::fs_util
