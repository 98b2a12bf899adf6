#pragma once
// The one JSON codec of the system. Documents keep their key order; the writer is byte-exact with the stored files
// (", " and ": " separators, ASCII escapes, NaN/Infinity tokens, shortest round-trip floats such as "1.0", "1e-05").
// A string is bytes: a byte outside well-formed UTF-8 is written as "\udcXX" (XX the byte), which loads reads back.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tsy {

using Json = nlohmann::ordered_json;

namespace json {

// Thrown by loads; what() is the parser's text, e.g.
// "Expecting value: line 1 column 1 (char 0)".
class DecodeError;

struct DumpOptions {
    // No indent: one line. With an indent: members on their own lines, "," at line ends.
    std::optional<int> indent{};
    bool ensure_ascii = true;
    // Empty means the default for the indent mode: ", " / ": " in one line, "," / ": " indented.
    std::optional<std::string> item_separator{};
    std::optional<std::string> key_separator{};
    bool sort_keys = false;
    // When false a non-finite float raises ValueError instead of writing NaN/Infinity.
    bool allow_nan = true;
};

// Parses a whole document: objects, arrays, strings, numbers, true/false/null and the
// tokens NaN, Infinity and -Infinity. A repeated key keeps its first position and last
// value. Integers outside 64 bits become floats. Positions in error texts count code
// points from 0; lines and columns count from 1. Throws DecodeError.
Json loads(std::string_view text);

std::string dumps(const Json& value, const DumpOptions& options = {});

// Python-style shortest round-trip form of a double ("1.0", "0.1", "1e-05", "1e+16",
// "nan", "inf", "-inf"). dumps writes the non-finite ones as NaN/Infinity/-Infinity.
std::string float_repr(double value);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF). loads itself reads each malformed byte as U+FFFD; callers that must refuse
// such input check first.
bool is_valid_utf8(std::string_view text);

}  // namespace json
}  // namespace tsy

#include "backend/base/core/errors.h"

namespace tsy::json {
class DecodeError : public ValueError {
public:
    DecodeError(const std::string& msg, std::size_t pos, int line, int column)
        : ValueError(msg), pos_(pos), line_(line), column_(column) {}
    const char* type_name() const noexcept override { return "JSONDecodeError"; }
    std::size_t pos() const noexcept { return pos_; }
    int line() const noexcept { return line_; }
    int column() const noexcept { return column_; }

private:
    std::size_t pos_;
    int line_;
    int column_;
};
}  // namespace tsy::json
