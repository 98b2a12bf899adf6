#pragma once
// Conversions and text forms that stored files and user-facing texts depend on:
// truth values of JSON values, integer and float conversion with the usual lenient
// rules, str()/repr() forms (single-quoted strings, True/False/None, tuples as
// "(1, 2)"), stripped lower-case texts, rounding half to even and rounding to n places.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::values {

// Truth value: null, false, 0, 0.0, "", [] and {} are false; NaN is true.
bool truthy(const Json& v);

// int(): bools as 0/1, integers as they are, floats truncated toward zero (NaN and
// infinities raise ValueError), strings parsed as base-10 integers with surrounding
// white space and an optional sign and underscores between digits. Anything else raises
// TypeError ("a whole number is wanted, not null"); a bad string raises ValueError
// ("'x' is not a whole number"), a number past 64 bits ValueError too.
std::int64_t to_int(const Json& v);
// float(): bools, numbers, and strings ("1.5", " 2 ", "nan", "inf", "-Infinity", "1e3").
double to_float(const Json& v);
// Lenient forms: the fallback when the conversion fails.
std::int64_t to_int_or(const Json& v, std::int64_t fallback);
double to_float_or(const Json& v, double fallback);
std::optional<std::int64_t> try_int(const Json& v);
std::optional<double> try_float(const Json& v);
// to_int of a text, such as an object's key, without making a JSON value of it first.
std::int64_t int_of_text(std::string_view text);
std::optional<std::int64_t> try_int_of_text(std::string_view text);

// repr() of a string: single quotes unless the text holds a single quote and no
// double quote, escapes for backslash, quotes and control characters.
std::string repr(std::string_view s);
// The same for owned and literal texts (a bare std::string would otherwise convert to
// both a string_view and a Json).
std::string repr(const std::string& s);
std::string repr(const char* s);
// repr() of a JSON value: strings as above, true/false/null as True/False/None,
// floats as float_repr, lists "[1, 2]", objects "{'a': 1}".
std::string repr(const Json& v);
// str(): strings as themselves, everything else as repr.
std::string str(const Json& v);
// "(1, 2)" and "(1,)" for a tuple of the given items.
std::string tuple_repr(const std::vector<Json>& items);
// The text of a bool, "True" / "False".
std::string bool_str(bool b);
// text.strip(): every white-space character cut from both ends, Unicode white space
// (no-break space, ideographic space, line separators, ...) and the separators
// U+001C to U+001F included. Text that is not valid UTF-8 is cut at ASCII white space only.
std::string strip(std::string_view text);
// text.strip().lower(): white space cut from both ends, letters in lower case.
std::string strip_lower(std::string_view text);

// round(x): nearest integer, ties to even. NaN and infinities raise ValueError.
double round_half_even(double x);
// A coordinate as a pixel index on an axis of `count` pixels: rounded half to even and
// range-checked in floating point before any conversion to an integer, so that a value far
// outside (1e19, -1e308) names no pixel instead of wrapping onto one. None outside
// [0, count); NaN and infinities raise ValueError.
std::optional<int> pixel_index(double x, int count);
// The same index held within [0, count - 1]: a coordinate beyond an edge stands on the
// edge pixel, however far beyond. `count` below 1 gives 0.
int held_pixel_index(double x, int count);
// round(x, n): correctly rounded to n decimal places, n may be negative (ties decided
// on the exact decimal value of x, so 2.675 gives 2.67). NaN, infinities and zero come
// back as they are; a result too large for a double raises ValueError.
double round_to(double x, int ndigits);

}  // namespace tsy::values
