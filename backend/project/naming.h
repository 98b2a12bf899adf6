#pragma once
// Names of projects: the file-system-safe stem of a typed name or a source file's name,
// the key by which two display names count as one, the folder of a new project or of a
// copy, and the display name each starts with.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::project {

namespace detail {
// Longest stem of a project file or folder name, in code points.
inline constexpr std::size_t STEM_MAX = 60;
// Device names Windows reserves; a project file's name avoids them.
inline constexpr std::array<std::string_view, 22> WINDOWS_DEVICES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
// Base of a folder name when the stem is empty.
inline constexpr std::string_view FALLBACK_BASE = "project";

// Names of the folders directly in root (links to folders count, files and broken links
// do not), in listing order; empty when root cannot be listed.
std::vector<std::string> _folders_in(const std::filesystem::path& root);

// next_project_folder with names that count as taken besides the folders of root (a
// name found in use when the folder was to be made).
std::string next_free_project_folder(const std::filesystem::path& root, std::string_view stem,
                                     const std::vector<std::string>& also_taken);

// True for a non-empty text made only of word characters and "-".
bool is_stem_text(std::string_view text);

// The text without the Unicode white space at both ends.
std::string trim_white(std::string_view text);
}  // namespace detail

// Only word characters (Unicode letters and numbers, "_") and "-": every other character
// becomes "_", runs of "_" become one, "_" at both ends go, then the first max_len code
// points are kept. Can be empty.
std::string name_stem(std::string_view name, std::size_t max_len = detail::STEM_MAX);

// name_stem of a file name without its last extension ("harbour.final.mov" ->
// "harbour_final"; ".hidden" -> "hidden"; "clip." -> "clip").
std::string sanitize_stem(std::string_view filename, std::size_t max_len = detail::STEM_MAX);

// White space normalised to single spaces, trimmed, then Unicode full case folding.
std::string display_name_key(std::string_view name);

// The comparison keys that occur twice or more among names.
std::set<std::string> clashing_names(const std::vector<std::string>& names);

// stem + "_" + the smallest free number from 1 among the folders of root; an empty stem
// gives "project_<n>". A trailing number of the stem stays part of the base.
std::string next_project_folder(const std::filesystem::path& root, std::string_view stem);

// The source folder's base without its trailing number, "_" and the smallest free number.
std::string next_project_copy_folder(const std::filesystem::path& root, std::string_view source_name);

// base trimmed (or, when that is empty, the folder name's base), then " " and the folder
// name's trailing number when it has one.
std::string numbered_display_name(std::string_view base, std::string_view folder_name);

// The source's name with its folder number replaced by the copy's number, or the whole
// name followed by the copy's number.
std::string copy_display_name(std::string_view name, std::string_view source_folder,
                              std::string_view copy_folder);

}  // namespace tsy::project
