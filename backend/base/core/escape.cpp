#include "backend/base/core/escape.h"

namespace tsy::values {

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    const auto escaped = [&out](unsigned code) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out.push_back(digits[(code >> 4) & 0xF]);
        out.push_back(digits[code & 0xF]);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool line_feed = b == '\n' && keep_line_feeds;
        if ((b < 0x20 && b != '\t' && !line_feed) || b == 0x7F) {
            escaped(b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escaped(static_cast<unsigned char>(text[++i]));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

}  // namespace tsy::values
