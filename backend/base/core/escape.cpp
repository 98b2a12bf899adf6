#include "backend/base/core/escape.h"

#include "backend/base/core/utf8.h"

namespace tsy::values {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The characters that change how a line reads, or where it breaks, without showing
// themselves: the line and paragraph separators (U+2028, U+2029), at which a log viewer
// may start a new line, and every format character of Unicode (general category Cf): the
// direction marks, embeddings, overrides and isolates, which reorder what follows them on
// the line (ALM, LRM, RLM, U+202A-U+202E, U+2066-U+2069), the zero-width and invisible
// characters (U+200B-U+200D, U+2060-U+2064, U+FEFF, the soft hyphen), the deprecated
// shaping controls (U+206A-U+206F), the annotation and tag characters that hide text in a
// name, and the rest of the category. Sorted, for the walk below.
struct Range {
    char32_t lo, hi;
};
constexpr Range kUnshown[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

constexpr bool is_unshown(char32_t cp) {
    for (const Range& r : kUnshown) {
        if (cp < r.lo) return false;
        if (cp <= r.hi) return true;
    }
    return false;
}

void append_hex(std::string& out, const char* prefix, char32_t code, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(HEX[(code >> shift) & 0xF]);
}

// Walks `text` one character at a time (a malformed byte is one step of its own) and hands
// each one that must be written out to `escape` with its code, `stray` for a byte that is
// no part of a character; every other step is copied as it stands.
template <typename Escape>
std::string walk(std::string_view text, Escape&& escape) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (!escape(out, b, false)) out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t from = i;
        bool ok = true;
        const char32_t cp = utf8::next_code_point(text, i, ok);
        if (!ok ? !escape(out, b, true) : !escape(out, cp, false)) out.append(text.data() + from, i - from);
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
    return walk(text, [keep_line_feeds](std::string& out, char32_t code, bool stray) {
        if (stray) {
            if (code < 0x80 || code > 0x9F) return false;
        } else if (code == '\t' || (code == '\n' && keep_line_feeds)) {
            return false;
        } else if (is_unshown(code)) {
            append_hex(out, code > 0xFFFF ? "\\U" : "\\u", code, code > 0xFFFF ? 8 : 4);
            return true;
        } else if (!(code < 0x20 || (code >= 0x7F && code <= 0x9F))) {
            return false;
        }
        append_hex(out, "\\x", code, 2);
        return true;
    });
}

std::string escape_controls_in_json(std::string_view json_text) {
    return walk(json_text, [](std::string& out, char32_t code, bool stray) {
        if (stray || !((code >= 0x7F && code <= 0x9F) || is_unshown(code))) return false;
        if (code > 0xFFFF) {
            // Beyond the basic plane JSON escapes a character as its UTF-16 pair.
            const char32_t v = code - 0x10000;
            append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
            append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
            return true;
        }
        append_hex(out, "\\u", code, 4);
        return true;
    });
}

}  // namespace tsy::values
