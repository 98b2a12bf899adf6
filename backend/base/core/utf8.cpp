/*
 * Converts between UTF-8 bytes and code points. decode calls next_code_point until the index
 * reaches the end, and since every call moves the index by at least one byte, the loop ends on any
 * input. append goes the other way, one code point at a time.
 */
#include "backend/base/core/utf8.h"

namespace tsy::utf8 {

// The index must be below s.size() on entry. ok is only ever set to false, so one flag can cover a
// whole run of calls.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& ok) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A length of 0 means the byte cannot lead a sequence, such as a stray continuation byte.
    if (len != 0 && i + len <= s.size()) {
        bool good = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) {
                good = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach.
        if (good && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            i += len;
            return cp;
        }
    }
    // Skipping just one byte lets reading resume early: E2 82 41 gives two replacements and then
    // "A".
    ++i;
    ok = false;
    return REPLACEMENT;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    bool ok = true;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i, ok));
    return out;
}

void append(std::string& out, char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace tsy::utf8
