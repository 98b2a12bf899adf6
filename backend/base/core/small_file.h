#pragma once
// The one reader of small files that come from outside the program (records, settings,
// requests, sidecars): opened without blocking, checked to be a regular file and read
// with a bound, so that a FIFO, a device or a link to /dev/zero in a received folder is
// refused at once instead of hanging or exhausting memory.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tsy::small_file {

// The bytes of `path`, a regular file of at most `max_bytes`. With `follow_link` false a
// symbolic link at `path` is refused, not followed. Anything but a regular file, or a
// file over `max_bytes`, is refused unread with a ValueError "<what> <path> ..." saying
// why; a folder and every other operating-system failure raise filesystem_error naming
// the path.
std::string read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes, bool follow_link,
                            const std::string& what);

// "4 MiB" for whole MiB, "<n> bytes" otherwise: how a refusal states a bound.
std::string size_words(std::uintmax_t bytes);

// What a file-system entry of this mode is, for a refusal that names it ("a FIFO",
// "a character device", ...).
std::string kind_of(unsigned mode);

}  // namespace tsy::small_file
