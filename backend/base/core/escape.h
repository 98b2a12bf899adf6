#pragma once
// The one escaping of text from outside before a terminal or a log line shows it.
#include <string>
#include <string_view>

namespace tsy::values {

// Text from outside (a name, an id, a file name, or a message that holds one) as a
// terminal or a log line shows it: every terminal control character written out as
// "\x1b" (C0 controls, DEL and the C1 controls of U+0080-U+009F), so that it can neither
// steer the terminal or a log viewer nor start a line of its own. Tabs stay, and line
// feeds too when `keep_line_feeds`.
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);

}  // namespace tsy::values
