#pragma once
// The identity of a file's present content as the file system tells it: the device and
// inode it lives on, its size, and its modification and change times in nanoseconds. Equal
// keys mean the same, unchanged file; a file rewritten in place or replaced under its name
// gets a different key (a new inode, size or time). The change time is there because tools
// put the modification time back (cp -p, rsync -t --inplace, a restore from backup) while
// no tool can set the change time. Caches keyed by a path keep it beside the path so that
// a rewritten frame is never answered from its old picture.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tsy::file_identity {

struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileKey&) const = default;
    // "device:inode:size:mtime_ns:ctime_ns", for logs and keys of text.
    std::string text() const;
};

// The key of the file at `path` (links followed). std::filesystem::filesystem_error naming
// the path when it cannot be examined.
FileKey file_key(const std::filesystem::path& path);

}  // namespace tsy::file_identity
