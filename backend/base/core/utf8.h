#pragma once
// UTF-8 code points, read and written the one way the JSON codec and the value
// conversions both need: a malformed byte reads as U+FFFD, a lone surrogate writes as it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tsy::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The code point starting at s[i]; advances i past it. A malformed sequence (bad lead or
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short) consumes one
// byte, sets ok to false and reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& ok);

// Every code point of s, each malformed byte as U+FFFD.
std::u32string decode(std::string_view s);

// The UTF-8 form of cp; a lone surrogate, which has none, is written as U+FFFD.
void append(std::string& out, char32_t cp);

}  // namespace tsy::utf8
