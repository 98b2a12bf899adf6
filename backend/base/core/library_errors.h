#pragma once
// The message of a failure raised by a library that appends its own C++ backtrace (the
// tensor library does, some twenty frames of it): the lines a reader needs and none of the
// trace, for the error a job reports.
#include <string>
#include <string_view>

namespace tsy::library_errors {

// The first lines of `what` (at most `max_lines`, trailing blanks dropped) before any line
// that begins a backtrace ("Exception raised from ...", "frame #N: ..."). A text without a
// backtrace comes back whole when it is short enough.
std::string without_backtrace(std::string_view what, std::size_t max_lines = 3);

}  // namespace tsy::library_errors
