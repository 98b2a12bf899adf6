#pragma once
// The "models" command: the model inventory with the presence of each row, the models
// folders in the order they are searched, and the download groups that still miss
// models.
#include <ostream>

#include <CLI/CLI.hpp>

namespace tsy::app {

void add_models_command(CLI::App& app);

// The report the command prints.
void print_models_report(std::ostream& out);

}  // namespace tsy::app
