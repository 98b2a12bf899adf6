/*
 * Builds and reads a clip's file names as plain text, without looking at the disk. The writing
 * side ends in name() on a list of parts, which checks each text part, joins them, then adds frame
 * and extension; seq_name() feeds it the stem of a folder. The reading side cuts a path to its
 * last component, then at "." and "_", and hands the piece found to one strict integer parser. The
 * patterns share the stem and extension helpers with the names, so a change to either helper moves
 * both together.
 */
#include "backend/base/clip/names.h"

#include <charconv>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/text_digest.h"

namespace tsy::names {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a name or path, trailing separators ignored.
std::string_view leaf_of(std::string_view s) {
    while (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
    const auto cut = s.find_last_of("/\\");
    return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

// The whole text must be digits after an optional "-", so "+5", "3a" and "-" give none. Leading
// zeros are plain decimal ("0012" gives 12), and a number too large for 64 bits gives none instead
// of a clipped value.
std::optional<std::int64_t> parse_integer(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t digits_from = s.front() == '-' ? 1 : 0;
    if (digits_from == s.size()) return std::nullopt;
    for (std::size_t i = digits_from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty pieces are kept ("a__b" gives "a", "", "b"), and an empty text gives one empty piece, so
// the result is never empty. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::string clean_ext(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (ext.find_first_of("/\\") != std::string_view::npos) {
        throw ValueError(fmt::format("file extension must not hold a separator: '{}'", ext));
    }
    return std::string(ext);
}

// Glob metacharacters in a literal part match only themselves.
std::string glob_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        // A lone "]" has no special meaning, so escaping the "[" is enough: "a[1]" becomes
        // "a[[]1]".
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string sequence_stem(const std::filesystem::path& folder) {
    const std::string text = folder.generic_string();
    std::string_view leaf = leaf_of(text);
    while (!leaf.empty() && leaf.front() == '.') leaf.remove_prefix(1);
    return leaf.empty() ? std::string("frame") : std::string(leaf);
}

}  // namespace

std::string name(const std::vector<Part>& parts, const NameOptions& options) {
    if (parts.empty()) throw ValueError("a file name needs at least one part");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '_';
        if (const auto* number = std::get_if<std::int64_t>(&parts[i])) {
            out += std::to_string(*number);
        } else {
            const auto& text = std::get<std::string>(parts[i]);
            if (text.empty()) throw ValueError("a file name part must not be empty");
            if (text.find_first_of("/\\") != std::string::npos) {
                throw ValueError(fmt::format("file name part must not hold a separator: '{}'", text));
            }
            out += text;
        }
    }
    // Four is a minimum width: 12 gives ".0012" and 12345 gives ".12345". A minus sign counts
    // towards it, so -5 gives ".-005".
    if (options.frame) out += fmt::format(".{:04d}", *options.frame);
    if (options.ext) {
        const std::string ext = clean_ext(*options.ext);
        // An extension that is empty or all dots adds nothing, not even the dot.
        if (!ext.empty()) out += "." + ext;
    }
    return out;
}

std::string name(std::string_view tag, std::int64_t number, const NameOptions& options) {
    return name(std::vector<Part>{std::string(tag), number}, options);
}

std::optional<std::int64_t> parse_tag(std::string_view name_or_path, std::string_view tag) {
    if (tag.empty()) return std::nullopt;
    const std::string_view leaf = leaf_of(name_or_path);
    const std::string_view first_field = leaf.substr(0, leaf.find('.'));
    const auto words = split(first_field, '_');
    const auto tag_words = split(tag, '_');
    if (words.size() <= tag_words.size()) return std::nullopt;
    // The bound leaves one word after the tag for the number. A tag with "_" in it is compared as
    // a run of words.
    for (std::size_t i = 0; i + tag_words.size() < words.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < tag_words.size() && same; ++k) {
            same = words[i + k] == tag_words[k];
        }
        if (!same) continue;
        // A tag followed by something else does not end the search: "obj_x_obj_3" with "obj" gives
        // 3.
        if (auto value = parse_integer(words[i + tag_words.size()])) return value;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parse_trailing(std::string_view name_or_path) {
    const std::string_view leaf = leaf_of(name_or_path);
    const auto last_dot = leaf.rfind('.');
    if (last_dot == std::string_view::npos || last_dot == 0) return std::nullopt;
    // The last field is tried first, so "a.12.7" gives 7, not 12.
    if (auto value = parse_integer(leaf.substr(last_dot + 1))) return value;
    const std::string_view stem = leaf.substr(0, last_dot);
    const auto frame_dot = stem.rfind('.');
    if (frame_dot == std::string_view::npos || frame_dot == 0) return std::nullopt;
    return parse_integer(stem.substr(frame_dot + 1));
}

std::string seq_name(const std::filesystem::path& folder, std::int64_t frame,
                     std::string_view ext) {
    return name(std::vector<Part>{sequence_stem(folder)},
                NameOptions{.frame = frame, .ext = std::string(ext)});
}

std::string seq_glob(const std::filesystem::path& folder, std::string_view ext) {
    // In "layer_1.1001.png" the "*" takes "100" and "[0-9]" the final "1".
    return glob_escape(sequence_stem(folder)) + ".*[0-9]." + glob_escape(clean_ext(ext));
}

std::string tag_glob(std::string_view tag, std::string_view ext) {
    return glob_escape(tag) + "_*[0-9]." + glob_escape(clean_ext(ext));
}

std::string fit_part(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    const std::string tag = "-" + text_digest::hex32(text).substr(0, 8);
    // The suffix takes 9 bytes, so a limit of 20 keeps at most 11 bytes of the text.
    std::size_t keep = max_bytes > tag.size() ? max_bytes - tag.size() : 0;
    // Back to the start of the character the cut would fall in.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + tag;
}

std::string safe_sequence_name(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        out += kept ? static_cast<char>(c) : '_';
        ++i;
        // The continuation bytes of a multi-byte character go with its lead byte.
        if (c >= 0xC0)
            while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
    }
    // Stops at the first other character, so inner dots stay: "..a.b" gives "__a.b".
    for (char& c : out) {
        if (c != '.') break;
        c = '_';
    }
    // By now the name is pure ASCII, so a cut by bytes cannot split a character.
    if (out.size() > 100) out.resize(100);
    if (out.empty()) out = "clip";
    return out;
}

}  // namespace tsy::names
