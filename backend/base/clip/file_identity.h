#pragma once
// The identity of a file on disk as it stands now: a key that changes when the file is
// replaced, rewritten or touched, so that a cache of its decoded content can tell a stale
// entry from a fresh one.
#include <filesystem>
#include <optional>
#include <string>

namespace tsy::file_identity {

// "<device>:<inode>:<size>:<mtime ns>:<ctime ns>" of the file at `path`, following links;
// none when it cannot be looked at or is no regular file. Compare keys for inequality only.
std::optional<std::string> file_key(const std::filesystem::path& path);

}  // namespace tsy::file_identity
