#pragma once
// Command groups of the headless application. Each registers its subcommands on the
// program's parser; the callback of a subcommand sets the exit code.
#include <CLI/CLI.hpp>

namespace tsy::app {

// create-project, import, show-project.
void add_project_commands(CLI::App& app, int& exit_code);

// Turns a folder typed on the command line into its absolute form as the option is read.
// Every path the back end derives from a project folder, and hands to its server children
// (which run in another working folder), then names the same place; a relative and an
// absolute spelling of one folder give the same result.
CLI::Validator absolute_path();

}  // namespace tsy::app
