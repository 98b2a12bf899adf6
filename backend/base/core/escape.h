#pragma once
// The one escaping of text from outside before a terminal or a log line shows it.
#include <string>
#include <string_view>

namespace tsy::values {

// Text from outside (a name, an id, a file name, or a message that holds one) as a
// terminal or a log line shows it: every character a terminal or a log reader acts on is
// written out, so that it can neither steer the terminal or a log viewer, start a line of
// its own, nor turn the rest of the line around:
// - C0 controls, DEL and the C1 controls U+0080-U+009F as "\x1b", "\x9b";
// - a stray byte 0x80-0x9F that is no part of a UTF-8 character (the 8-bit form of a C1
//   control, which a terminal not reading UTF-8 acts on) as "\x9b" too;
// - the line and paragraph separators U+2028 and U+2029, and every format character
//   (Unicode's category Cf: the direction embeddings, overrides and isolates U+202A-U+202E
//   and U+2066-U+2069, the marks ALM, LRM and RLM, the zero-width and invisible characters
//   U+200B-U+200D, U+2060-U+2064, U+FEFF and the soft hyphen, the tag characters, ...) as
//   "\u202e", beyond the basic plane as "\U000e0001".
// Tabs stay, and line feeds too when `keep_line_feeds`; every other character, and any
// other byte, stays as it is.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

// The same characters, in JSON text that a command prints (json::dumps already writes C0
// controls and stray bytes as escapes): DEL, the C1 controls and the direction characters
// written as the JSON escapes "\u009b", "\u202e" (a pair "\udb40\udc01" beyond the basic
// plane), so that the document reads back the same.
std::string escape_controls_in_json(std::string_view json_text);

}  // namespace tsy::values
