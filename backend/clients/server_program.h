#pragma once
// Where a model-server program lies, for the clients that start one.
#include <filesystem>
#include <string_view>

namespace tsy::clients {

// The program `name` of the install `root` ("cli/<name>"); in a development run (the build
// tree carries the development marker at its top) the built program in "cli/<name>/<name>"
// when the install has none. The install's path when neither exists, so that the start
// names the file it missed.
std::filesystem::path find_server_program(const std::filesystem::path& root, std::string_view name);

}  // namespace tsy::clients
