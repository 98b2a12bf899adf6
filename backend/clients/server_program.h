#pragma once
// Where a model-server program lies, for the clients that start one.
#include <filesystem>
#include <string_view>

namespace tsy::clients {

// The program `name` of the install `root`: "cli/<name>" as the install lays it out, else
// "cli/<name>/<name>" as a build folder does; in a development run (the running program's
// build folder carries the development marker at its top, naming the checkout as the
// root) the program built there. The install's path when none exists, so that the start
// names the file it missed. The working folder plays no part: an empty `root` is this
// program's install root.
std::filesystem::path find_server_program(const std::filesystem::path& root, std::string_view name);

}  // namespace tsy::clients
