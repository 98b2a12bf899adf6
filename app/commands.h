#pragma once
// Command groups of the headless application. Each registers its subcommands on the
// program's parser; the callback of a subcommand sets the exit code.
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/shotmemo/clip_entry.h"

namespace tsy::app {

// create-project, import, show-project.
void add_project_commands(CLI::App& app, int& exit_code);

// Turns a folder typed on the command line into its absolute form as the option is read.
// Every path the back end derives from a project folder, and hands to its server children
// (which run in another working folder), then names the same place; a relative and an
// absolute spelling of one folder give the same result.
CLI::Validator absolute_path();

// UnreadableJSON naming the file when the project folder holds a project file that cannot
// be read: a command never takes such a project for one without a clip, nor writes it over.
void require_readable_project_file(const std::filesystem::path& project_dir);

// For the commands that need the clip's frames: a movie clip whose extraction was cut
// short (the scan finds it EXTRACTING) is extracted again first, with progress lines on
// `progress`. Also refuses an unreadable project file, as above. Answers the scan when
// one was made and nothing was extracted after it, so that a command can use it instead
// of scanning again; none otherwise.
std::optional<std::vector<shotmemo::ClipEntry>> prepare_clip_frames(const std::filesystem::path& project_dir,
                                                                     std::ostream& progress);

}  // namespace tsy::app
