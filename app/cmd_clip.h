#pragma once
// The "clip" command: scans a project folder the way the application does when it opens a
// project, and prints the clip record it gets (state, assets, in/out range, ...) as JSON.
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace tsy::app {

void add_clip_command(CLI::App& app);

// Prints the scan of `project_dir`: {"project_dir": ..., "clip": <record or null>}.
// ClipScanError when the folder is not a project.
void print_clip_record(const std::string& project_dir, std::ostream& out);

}  // namespace tsy::app
