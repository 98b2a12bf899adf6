/*
 * Cuts a library's error text down to its leading lines, taking one line at a time until the limit
 * or the first line that looks like a backtrace.
 */
#include "backend/base/core/library_errors.h"

namespace tsy::library_errors {

namespace {

bool starts_backtrace(std::string_view line) {
    return line.starts_with("Exception raised from ") || line.starts_with("frame #");
}

std::string_view trimmed_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::string without_backtrace(std::string_view what, std::size_t max_lines) {
    std::string out;
    std::size_t kept = 0;
    while (!what.empty() && kept < max_lines) {
        const std::size_t end = what.find('\n');
        const std::string_view line = what.substr(0, end);
        if (starts_backtrace(line)) break;
        // The separator goes in only once some text is kept, so empty lines at the start vanish
        // from the result, though each still counts towards max_lines.
        if (!out.empty()) out.push_back('\n');
        out.append(line);
        ++kept;
        if (end == std::string_view::npos) break;
        what.remove_prefix(end + 1);
    }
    return std::string(trimmed_end(out));
}

}  // namespace tsy::library_errors
