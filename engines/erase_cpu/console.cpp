/*
 * Routes console questions through one replaceable process-wide routine, which starts out as the
 * plain standard input reader.
 */
#include "engines/erase_cpu/console.h"

#include <iostream>
#include <stdexcept>

namespace tsy::erase_cpu {

CallbackSlot<ConsoleInputFn>& console_input() {
    static CallbackSlot<ConsoleInputFn> slot;
    // Runs once, on the first call, so later calls never overwrite a routine installed since.
    static const bool initialised = [] {
        slot = ConsoleInputFn(&own_console_input);
        return true;
    }();
    (void)initialised;
    return slot;
}

std::string own_console_input(const std::string& prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return line;
}

std::string ask_console(const std::string& prompt) {
    const ConsoleInputFn ask = console_input().get();
    if (!ask) throw std::runtime_error("no console input routine is installed");
    return ask(prompt);
}

}  // namespace tsy::erase_cpu
