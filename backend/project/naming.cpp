/*
 * Turns free text into folder stems, free folder names, display names and comparison keys. The
 * text functions walk UTF-8 one code point at a time through for_each_code_point, so characters
 * are kept or dropped whole. Folder names are numbered by layer_naming against the folders found
 * in the root, and the display-name functions then carry the folder's number over to the shown
 * name. No folder is made here, so a name is free only as of the listing it was checked against.
 */
#include "backend/project/naming.h"

#include <system_error>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "backend/base/mattes/layer_naming.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace {

// Letters and numbers of any script count, but combining marks do not: an "e" followed by a
// separate accent mark is a word character and then a non-word one.
bool is_word_char(UChar32 c) {
    if (c < 0) return false;  // ill-formed UTF-8
    if (c == '_') return true;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A fixed list, so the answer does not depend on the locale. Ill-formed bytes arrive as a negative
// value and are not white space, so trimming keeps them.
bool is_white_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Code points of a UTF-8 text with the byte range of each.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // Moves i past the character and gives a negative c for ill-formed bytes. It always
        // advances, so the loop ends, and start to i is exactly the bytes read.
        U8_NEXT(s, i, length, c);
        f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

layer_naming::UniqueNameOptions project_numbering(bool exact_base) {
    return {.sep = "_", .fallback = std::string(detail::FALLBACK_BASE), .exact_base = exact_base};
}

}  // namespace

// "My shot (v2)!" first becomes "My_shot_v2_" and then, trimmed, "My_shot_v2". Text with no usable
// character gives an empty stem, which callers must expect.
std::string name_stem(std::string_view name, std::size_t max_len) {
    // Replace, collapsing runs of "_" as they form.
    std::string replaced;
    replaced.reserve(name.size());
    for_each_code_point(name, [&](UChar32 c, std::string_view bytes) {
        // An underscore in the input goes to the other branch, so it collapses with its neighbours
        // like any replaced character.
        if (c == '-' || (is_word_char(c) && c != '_')) {
            replaced.append(bytes);
        } else if (replaced.empty() || replaced.back() != '_') {
            replaced.push_back('_');
        }
    });
    std::size_t first = replaced.find_first_not_of('_');
    if (first == std::string::npos) return {};
    std::size_t last = replaced.find_last_not_of('_');
    std::string_view trimmed = std::string_view(replaced).substr(first, last - first + 1);
    // Keep the first max_len code points.
    std::size_t count = 0, cut = trimmed.size();
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;  // continuation byte
        // Reached only at the first byte of a character, so the cut never splits one: "éab" with
        // max_len 2 gives "éa", three bytes.
        if (count == max_len) {
            cut = i;
            break;
        }
        ++count;
    }
    return std::string(trimmed.substr(0, cut));
}

std::string sanitize_stem(std::string_view filename, std::size_t max_len) {
    std::size_t component = filename.find_last_of('/');
    component = component == std::string_view::npos ? 0 : component + 1;
    std::string_view base = filename.substr(component);
    std::size_t dot = base.rfind('.');
    std::string_view without = filename;
    // The last dot starts an extension only if something other than a dot stands before it in the
    // last path component. "shot.v2.mov" loses ".mov" and gives "shot_v2", while ".mov" is kept
    // whole and gives "mov". Folder parts stay in the text, so "a/b.mov" gives "a_b".
    if (dot != std::string_view::npos && base.find_first_not_of('.') < dot)
        without = filename.substr(0, component + dot);
    return name_stem(without, max_len);
}

std::string display_name_key(std::string_view name) {
    std::string joined;
    bool pending_space = false;
    for_each_code_point(name, [&](UChar32 c, std::string_view bytes) {
        if (is_white_space(c)) {
            // The space is only noted here and written before the next visible character, so
            // leading and trailing white space vanish and inner runs become one space: "  My  Shot
            // " gives "my shot".
            pending_space = !joined.empty();
            return;
        }
        if (pending_space) joined.push_back(' ');
        pending_space = false;
        joined.append(bytes);
    });
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<int32_t>(joined.size())));
    // Full case folding goes further than lower-casing: "Straße" and "STRASSE" get the same key.
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Gives keys, not the names as written, so a caller must look up display_name_key(name) in the
// result. A name found three times still gives one key.
std::set<std::string> clashing_names(const std::vector<std::string>& names) {
    std::set<std::string> seen, repeated;
    for (const auto& name : names) {
        std::string key = display_name_key(name);
        if (!seen.insert(key).second) repeated.insert(std::move(key));
    }
    return repeated;
}

namespace detail {

// Links to folders count as folders here, and plain files are left out. A root that cannot be
// opened gives an empty list.
std::vector<std::string> _folders_in(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) return out;
        std::error_code tec;
        if (it->is_directory(tec) && !tec) out.push_back(it->path().filename().string());
    }
    return out;
}

// also_taken adds names that the listing of root does not show, so they are avoided as well.
std::string next_free_project_folder(const fs::path& root, std::string_view stem,
                                     const std::vector<std::string>& also_taken) {
    std::vector<std::string> taken = _folders_in(root);
    taken.insert(taken.end(), also_taken.begin(), also_taken.end());
    return layer_naming::unique_layer_name(stem, taken, project_numbering(true));
}

// Looser than what name_stem produces: leading, trailing and repeated underscores pass. Ill-formed
// UTF-8 fails, because is_word_char refuses its negative value.
bool is_stem_text(std::string_view text) {
    if (text.empty()) return false;
    bool ok = true;
    for_each_code_point(text, [&](UChar32 c, std::string_view) {
        if (c != '-' && !is_word_char(c)) ok = false;
    });
    return ok;
}

}  // namespace detail

std::string next_project_folder(const fs::path& root, std::string_view stem) {
    return layer_naming::unique_layer_name(stem, detail::_folders_in(root), project_numbering(true));
}

std::string next_project_copy_folder(const fs::path& root, std::string_view source_name) {
    return layer_naming::unique_layer_name(source_name, detail::_folders_in(root), project_numbering(false));
}

namespace detail {

std::string trim_white(std::string_view text) {
    std::string out;
    std::string pending;
    bool started = false;
    for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
        if (is_white_space(c)) {
            // White space is held back until another visible character follows, so inner runs stay
            // exactly as written and trailing ones are never added.
            if (started) pending.append(bytes);
            return;
        }
        started = true;
        out.append(pending);
        pending.clear();
        out.append(bytes);
    });
    return out;
}

}  // namespace detail

// The number comes from the folder name alone: base "My Shot" with a folder split as "my_shot" and
// 3 gives "My Shot 3". A blank base falls back to the folder's own base.
std::string numbered_display_name(std::string_view base, std::string_view folder_name) {
    layer_naming::SplitName split = layer_naming::split_name(folder_name);
    std::string shown = detail::trim_white(base);
    if (shown.empty()) shown = split.base;
    if (!split.number) return shown;
    return shown + " " + std::to_string(*split.number);
}

std::string copy_display_name(std::string_view name, std::string_view source_folder, std::string_view copy_folder) {
    layer_naming::SplitName split = layer_naming::split_name(name);
    std::string base = split.base;
    // The name's number is dropped only when it equals the source folder's, since it then merely
    // repeats the folder numbering. "Shot 2" from folder 2 copied to folder 3 becomes "Shot 3",
    // but "Apollo 13" from an unnumbered folder keeps its 13 and becomes "Apollo 13 2" in folder
    // 2.
    if (!split.number || split.number != layer_naming::split_name(source_folder).number) base = std::string(name);
    return numbered_display_name(base, copy_folder);
}

}  // namespace tsy::project
