/*
 * Tests containment by reducing both texts to lists of named parts and checking that the folder's
 * list begins the path's list. split_parts makes that reduction in one pass from left to right and
 * returns nullopt when it fails, which is_within turns into false. Nothing here reads the disk, so
 * symbolic links are not followed.
 */
#include "backend/shotdirs/path_scope.h"

#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"

namespace tsy::path_scope {
namespace {

// The parts are views into the text given to split_parts, so they must not outlive it.
struct Parts {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

// Lexical parts; none when a ".." climbs above the start.
std::optional<Parts> split_parts(std::string_view text, std::string_view sep) {
    const bool slash = sep == "/";
    // Gives the width of the separator at i, or 0, so a longer `sep` is skipped whole.
    auto separator_at = [&](std::size_t i) -> std::size_t {
        if (slash && text[i] == '\\') return 1;
        if (text.substr(i, sep.size()) == sep) return sep.size();
        return 0;
    };
    Parts out;
    out.absolute = !text.empty() && separator_at(0) > 0;
    std::size_t start = 0;
    std::size_t i = 0;
    auto take = [&](std::string_view part) -> bool {
        if (part.empty() || part == ".") return true;
        if (part == "..") {
            if (out.parts.empty()) return false;
            out.parts.pop_back();
            return true;
        }
        out.parts.push_back(part);
        return true;
    };
    while (i < text.size()) {
        const std::size_t width = separator_at(i);
        if (width) {
            if (!take(text.substr(start, i - start))) return std::nullopt;
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    // The last part has no separator after it, so a closing ".." takes effect only here.
    if (!take(text.substr(start))) return std::nullopt;
    return out;
}

}  // namespace

bool is_within(std::string_view path, std::string_view folder, std::string_view sep) {
    if (sep.empty()) throw ValueError("is_within: the separator must not be empty");
    const auto p = split_parts(path, sep);
    const auto f = split_parts(folder, sep);
    if (!p || !f) return false;
    if (p->absolute != f->absolute) return false;
    // A folder without parts, such as "." or "", passes here and contains every relative path that
    // could be split.
    if (p->parts.size() < f->parts.size()) return false;
    for (std::size_t i = 0; i < f->parts.size(); ++i) {
        if (p->parts[i] != f->parts[i]) return false;
    }
    return true;
}

}  // namespace tsy::path_scope
