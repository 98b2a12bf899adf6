#pragma once
// Command groups of the headless application. Each registers its subcommands on the
// program's parser; the callback of a subcommand sets the exit code.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/base/core/errors.h"
#include "backend/project/sequence_import.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::app {

// create-project, import, show-project.
void add_project_commands(CLI::App& app, int& exit_code);

// Turns a folder typed on the command line into its absolute form as the option is read.
// Every path the back end derives from a project folder, and hands to its server children
// (which run in another working folder), then names the same place; a relative and an
// absolute spelling of one folder give the same result.
CLI::Validator absolute_path();

// A folder given as a project that is none. Every command answers it with the same text and
// the same exit code (NOT_A_PROJECT_EXIT), so that a script can tell it from a failed job.
TSY_DECLARE_ERROR(NotAProject, Error)
inline constexpr int NOT_A_PROJECT_EXIT = 2;

// NotAProject naming the folder and how a project is made, for a folder that does not look
// like a project (project::looks_like_project). Every command that takes a project folder
// calls it first.
void refuse_if_not_project(const std::filesystem::path& project_dir);

// Progress lines "WHAT N/M UNIT (PASS)" for an import or an extraction on `out`, one a
// count. The back end reports those as one bar over two passes of the same frames (the
// masters, then their JPEG proxies); the lines count the frames of each pass instead, so
// that the total is the clip's own count.
project::ProgressFn pass_progress_lines(std::ostream& out, std::string what, std::string unit);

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
