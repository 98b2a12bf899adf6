#pragma once
// File and folder names of a clip's tree, shared by the application and the model
// servers so that both sides spell and read names alike.
//
// Spelling:
//   name({"layer", 1})                                  -> "layer_1"
//   name({"obj", 3})                                    -> "obj_3"
//   name({"obj", 3}, {.frame = 12, .ext = "png"})       -> "obj_3.0012.png"
//   name({"layer", 1, "obj", 3}, {.frame = 1001, .ext = "png"})
//                                                       -> "layer_1_obj_3.1001.png"
//   seq_name("alpha/Hard/layer_1", 1001, "png")         -> "layer_1.1001.png"
// Parts are joined with "_", no zero padding; a frame number follows after a ".",
// zero-padded to at least four digits; the extension comes last. A frame of a sequence
// folder carries the folder's own name, so a folder renamed into place keeps frame
// names that agree with their folder.
//
// Patterns (seq_glob, tag_glob) are fnmatch(3)/glob patterns for the direct entries of
// one folder. They require a digit just before the extension, so that staging files
// such as "layer_1.1001.tmp.png" do not pass for frames; seq_glob(folder, "tmp.png")
// is the pattern of those staging files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsy::names {

// One part of a name: a text (a tag such as "layer", a digest) or a number.
using Part = std::variant<std::int64_t, std::string>;

struct NameOptions {
    std::optional<std::int64_t> frame = std::nullopt;  // frame number, after a "."
    std::optional<std::string> ext = std::nullopt;     // extension without its dot ("png")
};

// The parts joined with "_", then ".<frame>" and ".<ext>" when given. Throws
// ValueError for no parts, for a text part that is empty or holds a separator ("/",
// "\\"), and for an extension with a separator.
std::string name(const std::vector<Part>& parts, const NameOptions& options = {});
// Shorthand for name({tag, number}): "layer_1", "obj_3".
std::string name(std::string_view tag, std::int64_t number, const NameOptions& options = {});

// The number that `tag` carries in a name that name() spelled ("layer_1" and "layer"
// give 1; "layer_1_obj_3.1001.png" and "obj" give 3). A path is read by its last
// component. The tag must be a whole "_"-separated word of the name's first
// "."-separated field and be followed by a decimal integer word; none otherwise
// ("player_1", "layer_x", "layer_").
std::optional<std::int64_t> parse_tag(std::string_view name_or_path, std::string_view tag);

// The frame number at the end of a name in this module's own spelling: the field before
// the last extension, when it is a decimal integer ("layer_1.1001.png" gives 1001); a
// name whose last field is itself the number ("layer_1.1001") gives it too. None for
// "obj_3.png", "frame0001.png", "layer_1.1001.tmp.png". A path is read by its last
// component.
std::optional<std::int64_t> parse_trailing(std::string_view name_or_path);

// The file name (no folder) of frame `frame` of the sequence in `folder`: the folder's
// last component (leading dots dropped, "frame" when nothing is left), the frame and
// the extension. The folder need not exist.
std::string seq_name(const std::filesystem::path& folder, std::int64_t frame,
                     std::string_view ext);

// Pattern, relative to `folder`, of the sequence files seq_name gives for it with `ext`.
std::string seq_glob(const std::filesystem::path& folder, std::string_view ext);

// Pattern of the files name() spells with `tag` first and extension `ext`
// ("obj_3.0012.png", "obj_3.png" for tag "obj" and "png").
std::string tag_glob(std::string_view tag, std::string_view ext);

// The longest file name the file systems a project lives on take, in bytes.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// `text` as one part of a file name that must stay within `max_bytes` bytes: as it is when
// it fits; else cut (never inside a UTF-8 character) and ended with "-" and 8 hex digits
// of a digest of the whole text, so that two long texts that begin alike still give two
// names. `max_bytes` below 9 is taken as 9.
std::string fit_part(std::string_view text, std::size_t max_bytes);

// A name for any input that is safe as one folder name and as the prefix of file names:
// every character other than ASCII letters, digits, "-", "_" and "." (separators, spaces,
// "%", glob characters, control and non-ASCII characters, each whole UTF-8 character
// counting once) becomes "_", leading dots become "_" (no hidden name, never "." or
// ".."), and the result is cut to 100 bytes. "" gives "clip". "shot 010/a" gives
// "shot_010_a"; ".." gives "__".
std::string safe_sequence_name(std::string_view raw);

}  // namespace tsy::names
