#include "backend/base/core/escape.h"

#include "backend/base/core/utf8.h"

namespace tsy::values {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The direction embeddings and overrides (LRE, RLE, PDF, LRO, RLO) and the isolates (LRI,
// RLI, FSI, PDI): each reorders what follows it on the line.
// With them the marks and invisible characters that change how a line reads without
// showing: the Arabic letter mark (ALM), the zero-width space, non-joiner and joiner, the
// left-to-right and right-to-left marks (LRM, RLM), the word joiner, the zero-width
// no-break space, and the line separator, which a log viewer may break the line at.
constexpr bool is_direction_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C ||
           (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2060 || cp == 0xFEFF;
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
        } else if (is_direction_control(code)) {
            append_hex(out, "\\u", code, 4);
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
        if (stray || !((code >= 0x7F && code <= 0x9F) || is_direction_control(code))) return false;
        append_hex(out, "\\u", code, 4);
        return true;
    });
}

}  // namespace tsy::values
