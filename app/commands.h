#pragma once
// Command groups of the headless application. Each registers its subcommands on the
// program's parser; the callback of a subcommand sets the exit code.
#include <CLI/CLI.hpp>

namespace tsy::app {

// create-project, import, show-project.
void add_project_commands(CLI::App& app, int& exit_code);

}  // namespace tsy::app
