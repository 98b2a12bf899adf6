#pragma once
// The console prompt of the repository's code and the packages it pulls in: where one of
// them would ask the user on the console (an on-demand installation asking to go ahead,
// for one), it calls ask_console. The routine is a process-wide slot, so a server whose
// standard input carries its requests can put a guard in its place that never reads.
#include <functional>
#include <string>

#include "backend/base/core/callback_slot.h"

namespace tsy::erase_cpu {

using ConsoleInputFn = std::function<std::string(const std::string& prompt)>;

// Initially own_console_input.
CallbackSlot<ConsoleInputFn>& console_input();

// The prompt on standard error, then one line of standard input (empty at its end).
std::string own_console_input(const std::string& prompt);

// Asks through the slot.
std::string ask_console(const std::string& prompt);

}  // namespace tsy::erase_cpu
