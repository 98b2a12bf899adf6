#pragma once
// Still-image frame files in folders: which extensions count as frames, and the counts
// and listings that readers of frame folders share.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::dir_scan {

// Extensions of still-image frames (lower case, with the leading dot); every one of them
// can be decoded by the image library.
extern const std::set<std::string> FRAME_EXTS;
// Extensions of alpha and mask frames.
extern const std::set<std::string> ALPHA_FRAME_EXTS;

// The last extension of a name's final component, from its last "." to the end, as
// written; empty when the component has no dot or only dots stand before its last dot
// (".hidden", "..x").
std::string extension_of(std::string_view name);
// extension_of, lower-cased (ASCII).
std::string lower_extension_of(std::string_view name);

// Whether the name's extension, lower-cased, is one of FRAME_EXTS. The name alone decides.
bool is_frame_name(std::string_view name);

// Whether a name (or path, read by its last component) is no frame whatever it ends in:
// hidden (a leading ".") or a writer's staging name (atomic_io::is_staging_name). Every
// listing of frames, masks or mattes skips such names.
bool is_hidden_or_staging(std::string_view name);

// Number of regular files (links followed) directly in `folder` whose lower-cased
// extension is in `exts`, hidden and staging names left out. A folder that cannot be
// listed counts 0.
std::int64_t count_frames(const std::filesystem::path& folder, const std::set<std::string>& exts);

// Frame number (as parse_disk_number reads it) to file name, for the regular files
// directly in `folder` whose lower-cased extension is in `exts`, hidden and staging names
// left out. Names without a number
// take no part; of two files with one number the first in name order wins. A folder that
// cannot be listed gives an empty map.
std::map<std::int64_t, std::string> alpha_frame_files(const std::filesystem::path& folder,
                                                      const std::set<std::string>& exts);

// The numbered sequences among still names: names whose stem (the name without its last
// extension) ends in a frame number are grouped by what stands before the number
// ("shotA.1001.png" and "shotA.1002.exr" are one sequence, "shotB.1001.png" another).
// Names without a number take no part.
struct NumberedSequence {
    std::string prefix;                 // "shotA."
    std::string example;                // the first name in natural order
    std::vector<std::int64_t> numbers;  // ascending, each once
};
// In the order of the first name of each sequence, names in natural order.
std::vector<NumberedSequence> numbered_sequences(const std::vector<std::string>& names);

// The numbers between a sequence's first and last that it does not hold, ascending, the
// first `limit` of them.
std::vector<std::int64_t> missing_numbers(const NumberedSequence& sequence, std::size_t limit = 50);

}  // namespace tsy::dir_scan
