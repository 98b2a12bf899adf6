/*
 * Converts loosely typed Json values to whole numbers, floats, truth values and Python-style
 * printed text, and holds the trimming and rounding rules that go with them. to_int and to_float
 * choose a path by the value's kind and send texts and bytes through strict parsers, which throw
 * on bad input. The try_ forms turn an Error into an empty optional, and the _or forms build on
 * those to give a fallback. repr recurses through lists and records, and str differs from it just
 * for a top-level string. The pixel helpers share round_half_even, while round_to works on decimal
 * digits.
 */
#include "backend/base/core/values.h"

#include <utility>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "backend/base/core/errors.h"
#include "backend/base/core/utf8.h"

namespace tsy::values {
namespace {

// Code points whose repr() is an escape although they are not ASCII control characters:
// C1 controls, format characters, separators other than the space, surrogates, private
// use. Unassigned code points are treated as printable.
struct Range {
    char32_t lo, hi;
};
// Both ends of a range are inclusive. The ranges must stay in ascending order without overlap,
// because printable stops at the first one that starts above the code point.
constexpr Range kNonPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x80) return true;
    for (const auto& r : kNonPrintable) {
        // The ranges ascend, so once one starts beyond cp no later one can hold it.
        if (cp < r.lo) return true;
        if (cp <= r.hi) return false;
    }
    return true;
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 ||
           cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

using utf8::decode;

// Text with the surrounding white space removed (the white space int() and float() skip).
std::string strip(std::string_view s) {
    // The parsers in this anonymous namespace find this strip first; the one defined further down
    // in tsy::values is hidden from them.
    const std::u32string cps = decode(s);
    std::size_t a = 0, b = cps.size();
    while (a < b && is_space(cps[a])) ++a;
    while (b > a && is_space(cps[b - 1])) --b;
    // Map the code-point bounds back to bytes: leading/trailing white space is what we
    // drop, so count its bytes from each end.
    auto utf8_len = [](char32_t cp) -> std::size_t {
        return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    };
    std::size_t front = 0, back = 0;
    // A malformed byte decodes to U+FFFD, which is not white space and ends the trimming. The
    // dropped code points are therefore well formed, and their byte lengths follow from their
    // values.
    for (std::size_t k = 0; k < a; ++k) front += utf8_len(cps[k]);
    for (std::size_t k = b; k < cps.size(); ++k) back += utf8_len(cps[k]);
    // Text made up of white space alone, or empty text, ends here.
    if (front + back >= s.size()) return {};
    return std::string(s.substr(front, s.size() - front - back));
}

double c_strtod(const std::string& text) {
    // Created once, on the first call, and then reused. Parsing with an explicit "C" locale keeps
    // '.' as the decimal point even when the process locale uses a comma.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// A value's kind as a message names it.
const char* kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a truth value";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "a whole number";
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a text";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "a record";
        case Json::value_t::binary: return "bytes";
        case Json::value_t::discarded: break;
    }
    return "a value";
}

[[noreturn]] void too_large() { throw ValueError("the number is too large for a whole number of 64 bits"); }

std::int64_t int_from_double(double d) {
    if (std::isnan(d)) throw ValueError("NaN is not a whole number");
    if (std::isinf(d)) throw ValueError("infinity is not a whole number");
    // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The range check has to
    // come before the cast, which is undefined for a value that does not fit; -2^63 itself fits
    // and passes.
    const double t = std::trunc(d);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) too_large();
    return static_cast<std::int64_t>(t);
}

// Digits with single underscores between them, as the literal grammar allows.
bool digit_run(std::string_view s, std::size_t& i, std::string& out) {
    // Appends to out and leaves i at the first character it does not take, so callers must check
    // where it stopped. "1_000" adds "1000"; "1__0" stops after the 1, and "_1" takes nothing and
    // returns false.
    const std::size_t start = i;
    while (i < s.size()) {
        if (s[i] >= '0' && s[i] <= '9') {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i > start && i + 1 < s.size() && s[i - 1] != '_' &&
                   s[i + 1] >= '0' && s[i + 1] <= '9') {
            ++i;
        } else {
            break;
        }
    }
    return i > start;
}

std::int64_t int_from_text(std::string_view original) {
    // The common form, plain digits such as a frame's key, read without copying the text;
    // eighteen digits cannot overflow.
    if (!original.empty() && original.size() <= 18) {
        // Input that this loop does not consume to the end, such as "+5", " 7" or "1_000", falls
        // through to the full parser. A lone "-" does too, because at least one digit is required,
        // and is refused there.
        const bool negative = original[0] == '-';
        std::size_t i = negative ? 1 : 0;
        std::int64_t n = 0;
        while (i < original.size() && original[i] >= '0' && original[i] <= '9') n = n * 10 + (original[i++] - '0');
        if (i == original.size() && i > (negative ? 1u : 0u)) return negative ? -n : n;
    }
    const std::string t = strip(original);
    // The message quotes the text as it was given, before trimming. The declared return type is
    // there so that callers can write "return bad()".
    auto bad = [&]() -> std::int64_t {
        throw ValueError(repr(original) + " is not a whole number");
    };
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::string digits;
    if (!digit_run(t, i, digits) || i != t.size()) return bad();
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t acc = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Tests for overflow before it can happen. Division truncates toward zero, which gives the
        // exact limit for negative numbers: at acc = -922337203685477580 a digit 8 still passes
        // and reaches INT64_MIN, while a 9 is too large.
        if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) too_large();
        acc = acc * 10 - d;
    }
    if (!negative) {
        // The magnitude of INT64_MIN has no positive counterpart, so 9223372036854775808 is
        // refused without a minus sign and accepted with one.
        if (acc == std::numeric_limits<std::int64_t>::min()) too_large();
        return -acc;
    }
    return acc;
}

// The second argument must already be in lower case. Only ASCII letters are folded, so the result
// does not depend on the locale.
bool equals_nocase(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k]) return false;
    }
    return true;
}

double float_from_text(std::string_view original) {
    const std::string t = strip(original);
    auto bad = [&]() -> double {
        throw ValueError(repr(original) + " is not a number");
    };
    std::size_t i = 0;
    // Collects the number without its underscores, piece by piece: sign, whole digits, point,
    // fraction, exponent.
    std::string clean;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
    const std::string_view word = std::string_view(t).substr(i);
    const bool negative = !clean.empty() && clean[0] == '-';
    if (equals_nocase(word, "inf") || equals_nocase(word, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_nocase(word, "nan")) return negative ? -std::nan("") : std::nan("");
    const bool int_part = digit_run(t, i, clean);
    bool frac_part = false;
    if (i < t.size() && t[i] == '.') {
        clean.push_back(t[i++]);
        frac_part = digit_run(t, i, clean);
    }
    // One side of the point may be missing, so "1." and ".5" are accepted, but "." alone is not.
    if (!int_part && !frac_part) return bad();
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        clean.push_back(t[i++]);
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
        if (!digit_run(t, i, clean)) return bad();
    }
    // Anything left over makes the text invalid. "0x10" fails here, as the digits end at the x,
    // although strtod itself would read it as hexadecimal.
    if (i != t.size()) return bad();
    // The grammar has been checked by now, so strtod needs no end pointer. A magnitude beyond the
    // range of a double, such as "1e999", comes back as infinity and not as an error.
    return c_strtod(clean);
}

std::string bytes_repr(const Json::binary_t& bytes) {
    bool has_single = false, has_double = false;
    for (auto b : bytes) {
        has_single |= b == '\'';
        has_double |= b == '"';
    }
    // Double quotes are used only when the bytes hold a single quote and no double one. With both
    // present, single quotes are used and the inner ones escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out = "b";
    out.push_back(quote);
    char buf[8];
    for (auto b : bytes) {
        if (b == quote || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back(quote);
    return out;
}

}  // namespace

bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
        // Json's own empty() is false for any string, even "", so the string itself is asked.
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: return !v.empty();
        case Json::value_t::discarded: break;
    }
    return false;
}

// A kind that cannot be converted (null, list, record) throws TypeError, while a fitting kind with
// an unusable value throws ValueError. The number 2.7 gives 2, but the text "2.7" throws, as the
// text parser takes no fraction.
std::int64_t to_int(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // Without this check a value above INT64_MAX would turn negative in the cast.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) too_large();
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: return int_from_double(v.get<double>());
        case Json::value_t::string: return int_from_text(v.get_ref<const std::string&>());
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            return int_from_text(std::string(b.begin(), b.end()));
        }
        default: break;
    }
    throw TypeError(std::string("a whole number is wanted, not ") + kind_of(v));
}

// Whole numbers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
double to_float(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::string: return float_from_text(v.get_ref<const std::string&>());
        case Json::value_t::binary: {
            const auto& b = v.get_binary();
            return float_from_text(std::string(b.begin(), b.end()));
        }
        default: break;
    }
    throw TypeError(std::string("a number is wanted, not ") + kind_of(v));
}

std::int64_t int_of_text(std::string_view text) { return int_from_text(text); }

// Catches Error and nothing else, so an exception outside that family, such as a failed
// allocation, still reaches the caller.
std::optional<std::int64_t> try_int_of_text(std::string_view text) {
    try {
        return int_from_text(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> try_int(const Json& v) {
    try {
        return to_int(v);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<double> try_float(const Json& v) {
    try {
        return to_float(v);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The fallback replaces every conversion that ends in an Error, whether the kind or the value was
// at fault. A float is still truncated and does not count as a failure.
std::int64_t to_int_or(const Json& v, std::int64_t fallback) { return try_int(v).value_or(fallback); }

double to_float_or(const Json& v, double fallback) { return try_float(v).value_or(fallback); }

std::string repr(std::string_view s) {
    const std::u32string cps = decode(s);
    bool has_single = false, has_double = false;
    for (char32_t c : cps) {
        has_single |= c == '\'';
        has_double |= c == '"';
    }
    // The quote is chosen before writing because it decides what gets escaped: it's is shown in
    // double quotes with no backslash, while a text with both kinds gets single quotes and
    // escapes.
    const char32_t quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(static_cast<char>(quote));
    char buf[16];
    for (char32_t c : cps) {
        if (c == quote || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (printable(c)) {
            // U+FFFD counts as printable, so a malformed byte appears as the replacement character
            // and not as an escape of its value.
            utf8::append(out, c);
        } else {
            const unsigned u = static_cast<unsigned>(c);
            if (c < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
            else if (c < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", u);
            out += buf;
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

// This overload and the next settle an ambiguity: a std::string or a literal converts implicitly
// to both string_view and Json, so the compiler could not choose between those two.
std::string repr(const std::string& s) { return repr(std::string_view(s)); }

std::string repr(const char* s) { return repr(std::string_view(s)); }

// Nested items go through repr again, so a string inside a list or record is quoted at any depth.
// Record entries come out in the order the Json object iterates them.
std::string repr(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return bool_str(v.get<bool>());
        case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float: return json::float_repr(v.get<double>());
        case Json::value_t::string: return repr(std::string_view(v.get_ref<const std::string&>()));
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += repr(item);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr(std::string_view(key));
                out += ": ";
                out += repr(item);
            }
            return out + "}";
        }
        case Json::value_t::binary: return bytes_repr(v.get_binary());
        case Json::value_t::discarded: break;
    }
    return "None";
}

// Only a string at the top level loses its quotes; a list holding the text a still prints as
// ['a'].
std::string str(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return repr(v);
}

std::string tuple_repr(const std::vector<Json>& items) {
    std::string out = "(";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        out += repr(items[k]);
    }
    // The trailing comma sets a one-item tuple apart from a parenthesised value: (1,) and not (1).
    if (items.size() == 1) out += ",";
    return out + ")";
}

std::string bool_str(bool b) { return b ? "True" : "False"; }

namespace {

// Accepts the same code points as is_space above. The two should change together, or the public
// strip and the number parsers would trim differently.
bool is_strip_space(char32_t c) {
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point that starts at `at` and its length in bytes; length 0 for a byte that
// starts no well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) return {b0, 1};
    // Bytes 0x80 to 0xBF are continuations, and 0xC0 and 0xC1 could only lead overlong forms, so
    // none of them starts a sequence.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (len == 0 || b0 > 0xF4 || at + len > text.size()) return {0, 0};
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    char32_t c = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len};
}

}  // namespace

std::string strip(std::string_view text) {
    // Leading: decode forwards.
    std::size_t first = 0;
    while (first < text.size()) {
        auto [c, len] = decode_at(text, first);
        // A malformed byte has length 0 and ends the trimming, so it is kept in the result.
        if (len == 0 || !is_strip_space(c)) break;
        first += len;
    }
    // Trailing: step back to the start of each sequence.
    std::size_t last = text.size();
    // After a text of white space alone, first already equals last, and the result is empty.
    while (last > first) {
        std::size_t start = last - 1;
        while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && last - start < 4) --start;
        auto [c, len] = decode_at(text, start);
        // The sequence found must end exactly at last. With "a", a space and a stray 0x80,
        // stepping back lands on the space, whose length is 1 and not 2, so nothing is cut.
        if (len != last - start || !is_strip_space(c)) break;
        last = start;
    }
    return std::string(text.substr(first, last - first));
}

// Works on single bytes with the C library's current locale, unlike strip. The casts to unsigned
// char are required because isspace and tolower are undefined for negative values other than EOF,
// which bytes above 0x7F become where char is signed.
std::string strip_lower(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

double round_half_even(double x) {
    if (std::isnan(x)) throw ValueError("NaN cannot be rounded to a whole number");
    if (std::isinf(x)) throw ValueError("infinity cannot be rounded to a whole number");
    const double f = std::floor(x);
    const double diff = x - f;  // exact: x and floor(x) share their binade or x is whole
    if (diff > 0.5) return f + 1.0;
    if (diff < 0.5) return f;
    // An exact half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For -2.5 the floor is
    // -3 and fmod gives -1, which is not 0, so the result is -2.
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

std::optional<int> pixel_index(double x, int count) {
    const double r = round_half_even(x);
    // The range is tested on the rounded double, before the cast to int could overflow. With a
    // count of 10, -0.5 rounds to 0 and is accepted, while 9.5 rounds to 10 and gives nothing.
    if (!(r >= 0.0 && r < static_cast<double>(count))) return std::nullopt;
    return static_cast<int>(r);
}

// Unlike pixel_index, a position outside the range is moved to the nearest end. A count of 0 or
// less is treated as 1, so the result is then 0. NaN and infinity still throw from
// round_half_even.
int held_pixel_index(double x, int count) {
    const double r = round_half_even(x);
    const double last = static_cast<double>(std::max(count, 1) - 1);
    return static_cast<int>(std::clamp(r, 0.0, last));
}

// Rounds on the exact decimal digits of x and not by scaling, which can itself round. The double
// written 2.675 lies slightly below that value, so two digits give 2.67, although multiplying by
// 100 yields exactly 267.5.
double round_to(double x, int ndigits) {
    // Beyond these every double is already rounded, or rounds to zero.
    constexpr int kMaxDigits = 323;
    constexpr int kMinDigits = -308;
    if (ndigits > kMaxDigits) return x;
    // Multiplying keeps the sign of a finite x, so a negative number becomes -0.0.
    if (ndigits < kMinDigits) return 0.0 * x;
    if (x == 0.0 || !std::isfinite(x)) return x;

    // The exact decimal expansion of x: a double has at most 1074 fractional digits.
    char buf[1500];
    // The largest double has 309 whole digits, so with the point, 1080 decimals and the terminator
    // the text needs at most 1391 bytes. The sign is left out here and put back when the result is
    // assembled.
    const int len = std::snprintf(buf, sizeof buf, "%.1080f", std::fabs(x));
    const std::string_view text(buf, static_cast<std::size_t>(len));
    const std::size_t dot = text.find('.');
    std::string digits(text.substr(0, dot));
    digits.append(text.substr(dot + 1));
    const long point = static_cast<long>(dot);  // digits before the decimal point

    // keep = the digits up to the rounding place; pad on the left when that place lies
    // beyond the leading digit so that at least one digit is kept.
    long keep = point + ndigits;
    if (keep < 1) {
        // For 70 and ndigits -2, keep is 0, so one zero is added to give "070" and keep becomes 1.
        // The next digit, 7, then rounds the kept 0 up to 1, and the result is 100.
        digits.insert(0, static_cast<std::size_t>(1 - keep), '0');
        keep = 1;
    }
    // The index is in range, since ndigits is at most 323 and there are 1080 decimals.
    const char next = digits[static_cast<std::size_t>(keep)];
    bool up = next > '5';
    // Because the expansion is complete, a 5 followed by zeros alone is a true tie and goes to the
    // even digit: 0.125 gives 0.12 and 0.375 gives 0.38.
    if (next == '5') {
        const bool rest_nonzero =
            digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
        const bool odd = (digits[static_cast<std::size_t>(keep) - 1] - '0') % 2 == 1;
        up = rest_nonzero || odd;
    }
    std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
    if (up) {
        long k = static_cast<long>(kept.size()) - 1;
        // Carries to the left through nines. Rounding 9.99 to one digit turns "99" into "00", k
        // runs below 0, and the 1 put in front makes "100", read as 100e-1.
        for (; k >= 0; --k) {
            if (kept[static_cast<std::size_t>(k)] == '9') {
                kept[static_cast<std::size_t>(k)] = '0';
            } else {
                ++kept[static_cast<std::size_t>(k)];
                break;
            }
        }
        if (k < 0) kept.insert(0, 1, '1');
    }
    std::string number = x < 0 ? "-" : "";
    number += kept;
    number += "e" + std::to_string(-ndigits);
    // Reading digits and exponent in one step gives the double nearest to the decimal result,
    // where dividing by a power of ten could add a second rounding.
    const double rounded = c_strtod(number);
    // Rounding up can leave the range of a double: the largest one at ndigits -308 becomes 2e308.
    if (std::isinf(rounded)) throw ValueError("rounded value too large to represent");
    return rounded;
}

}  // namespace tsy::values
