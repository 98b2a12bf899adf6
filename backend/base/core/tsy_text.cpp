/*
 * Fills placeholders in one left-to-right scan: tr copies plain characters, folds doubled braces
 * and splits each placeholder into name, conversion and spec, then format_value picks the C++ type
 * that the spec is applied to. A filled-in value goes straight to the output and is not scanned
 * again, so braces inside it stay as they are.
 */
#include "backend/base/core/tsy_text.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "backend/base/core/values.h"

namespace tsy::tsy_text {
namespace {

// The spec is known only at run time, so a bad one shows up as a format_error, which format_value
// catches. A spec from tr holds no brace, as its search for the closing brace stops at either
// kind.
std::string run_format(const std::string& spec, const auto& value) {
    return fmt::vformat("{:" + spec + "}", fmt::make_format_args(value));
}

// One value under a format spec, or nothing when the spec does not fit the value.
std::optional<std::string> format_value(const Json& v, std::string_view spec) {
    if (spec.empty()) return v.is_string() ? v.get<std::string>() : values::str(v);
    std::string fspec(spec);
    const char type = std::strchr("bcdeEfFgGnosxX", fspec.back()) ? fspec.back() : '\0';
    // The test for '\0' is needed because strchr also finds the terminator, which would make a
    // spec without a type count as a float type.
    const bool float_type = type != '\0' && std::strchr("eEfFgG", type);
    try {
        if (v.is_string()) return run_format(fspec, v.get_ref<const std::string&>());
        if (v.is_number_float() || (float_type && (v.is_number() || v.is_boolean()))) {
            const double d = values::to_float(v);
            if (type == '\0' && fspec.find('.') == std::string::npos) {
                // A float without type or precision shows its repr form, aligned as a
                // number is by default.
                const std::string text = json::float_repr(d);
                // "8" becomes ">8", since the repr is passed as text and text would otherwise
                // align left.
                const bool has_align = fspec.find_first_of("<>^") != std::string::npos;
                return run_format(has_align ? fspec : ">" + fspec, text);
            }
            return run_format(fspec, d);
        }
        // Unsigned comes first because is_number_integer is true for it as well, and to_int throws
        // above the signed 64-bit maximum.
        if (v.is_number_unsigned()) return run_format(fspec, v.get<std::uint64_t>());
        if (v.is_number_integer() || v.is_boolean()) return run_format(fspec, values::to_int(v));
        return run_format(fspec, values::str(v));
    } catch (const fmt::format_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::string tr(std::string_view text, std::string_view /*note*/, const Json& fields) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '}') {
            out.push_back('}');
            i += (i + 1 < text.size() && text[i + 1] == '}') ? 2 : 1;
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        // In "{a{b}" the search from the first brace meets another opening brace, so the first is
        // copied and "{b}" still gets its turn.
        const std::size_t end = text.find_first_of("{}", i + 1);
        if (end == std::string_view::npos || text[end] == '{') {
            // Not a placeholder: the brace stays as written.
            out.push_back('{');
            ++i;
            continue;
        }
        const std::string_view inner = text.substr(i + 1, end - i - 1);
        const std::string_view whole = text.substr(i, end - i + 1);
        i = end + 1;

        const std::size_t name_end = inner.find_first_of("!:");
        const std::string name(inner.substr(0, name_end));
        char conversion = '\0';
        std::string_view spec;
        if (name_end != std::string_view::npos) {
            std::string_view rest = inner.substr(name_end);
            if (rest[0] == '!') {
                // '?' marks a malformed conversion, which the check below rejects: "{x!}" and
                // "{x!rr}" both stay as written, while "{x!r:>8}" gives 'r' and ">8".
                conversion = rest.size() > 1 ? rest[1] : '?';
                rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
                if (!rest.empty() && rest[0] != ':') conversion = '?';
            }
            if (!rest.empty() && rest[0] == ':') spec = rest.substr(1);
        }
        if (name.empty() || !fields.is_object() || !fields.contains(name) ||
            (conversion != '\0' && conversion != 'r' && conversion != 's')) {
            out.append(whole);
            continue;
        }
        const Json& raw = fields.at(name);
        std::optional<std::string> filled;
        // Wrapping the repr in a Json string makes the spec apply to text, whatever kind the field
        // has.
        if (conversion == 'r')
            filled = format_value(Json(values::repr(raw)), spec);
        else if (conversion == 's')
            filled = format_value(Json(values::str(raw)), spec);
        else
            filled = format_value(raw, spec);
        out.append(filled ? *filled : std::string(whole));
    }
    return out;
}

std::string not_text(std::string_view text) { return std::string(text); }

}  // namespace tsy::tsy_text
