#pragma once
// The launcher program: finds the compute environment in the runtime folder and the
// application's entry file in the install root, builds a clean environment carrying the
// resolved folders, starts the application on the compute interpreter, waits for it and
// returns its exit code; a SIGTERM or SIGINT sent to the launcher meanwhile is passed on
// to the application. Desktop mode reports errors in a message box; farm mode (a
// render-farm task) reports them as "ERROR: " lines and leaves breadcrumbs on standard
// output so the task log names the last step reached.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/subprocess.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::launcher {

using Environ = tsy_paths::Environ;

namespace detail {
inline constexpr std::string_view TITLE = "Tessaly";
inline constexpr std::array<std::string_view, 2> FARM_FLAGS = {"--deadline-task", "--deadline-session"};
inline constexpr std::array<std::string_view, 3> PATH_VARS = {
    tsy_paths::ENV_RUNTIME, tsy_paths::ENV_MODELS, tsy_paths::ENV_PROJECTS};
inline constexpr std::string_view PROFILE_FILENAME = "tessaly-launcher-startup.jsonl";

// One start-up profile record with its newline:
// {"pid": 123, "stage": "entry", "elapsed_s": 0.000123, "epoch_s": 1766094242.123456}
std::string profile_line(long pid, std::string_view stage, double elapsed_s, double epoch_s);
// Appends one line to the profile file in `folder`. The file lies in a folder that every
// user can write to, so a link or any other thing planted under its name is refused
// rather than followed, and a new file is private to its owner (0600).
bool append_profile_line(const std::filesystem::path& folder, const std::string& line);
// The system's temporary folder (tsy_paths::scratch_dir): TMPDIR when set, else /tmp; a
// TMPDIR that names no folder raises its filesystem_error.
std::filesystem::path temp_dir();
// Every run of white space becomes one space; none at either end.
std::string collapse_whitespace(std::string_view text);
// The install root for a launcher executable at `exe` (links already resolved): its folder
// when that holds the entry file, else the marked install root of its folder (the install
// marker there or one above, a development marker of its build tree), else its folder.
std::filesystem::path install_root_of(const std::filesystem::path& exe);
// The launcher's exit code for the child's: a child ended by a signal gives 128 + the
// signal, the way shells report it.
int exit_code_of(int child_code);
}  // namespace detail

// True when an argument is a farm flag, alone or joined by "=" to a value.
bool _is_farm_invocation(const std::vector<std::string>& argv);
// One "[tsy-launcher] " breadcrumb on standard output (standard error when that fails);
// nothing in desktop mode.
void _farm_log(bool farm, std::string_view text);
// Farm mode: one "ERROR: " line on standard output and standard error. Desktop mode: a
// message box, or the message on standard error where no box can be shown.
void _alert(std::string_view text, bool farm = false);
// The install root of the launcher executable (install_root_of its own file), never the
// working folder.
std::filesystem::path _app_root();
std::filesystem::path _runtime_dir(const std::filesystem::path& root);
// The first regular-file interpreter of "computeenv", then of "freshprobe", in the
// runtime folder's "envs".
std::optional<std::filesystem::path> _compute_python(const std::filesystem::path& root, bool farm = false);
// "main.pyc", else "main.py", in the install root.
std::optional<std::filesystem::path> _entry_point(const std::filesystem::path& root);

struct ChildStdio {
    subprocess::Stdio stdin_mode = subprocess::Stdio::inherit;
    subprocess::Stdio stdout_mode = subprocess::Stdio::inherit;
    subprocess::Stdio stderr_mode = subprocess::Stdio::inherit;
    std::vector<std::string> given;  // names of the handles given to the child, alphabetical
};
// Farm child's handles: standard input on the null device, the launcher's own standard
// output and error where they exist.
ChildStdio _farm_stdio();

// The application's environment, built from `base` (the launcher's own environment).
Environ _child_environment(const std::filesystem::path& root, const std::filesystem::path& runtime,
                           const Environ& base);
// `args` with each file argument that is relative made absolute against `folder`: an
// argument that is not an option and names a project file (".tsy") or something that
// exists in `folder`. Options and other values are kept as they are.
std::vector<std::string> _absolute_file_arguments(const std::vector<std::string>& args,
                                                  const std::filesystem::path& folder);
// interpreter [-u] -I -S -B -s entry args...
std::vector<std::string> _command_line(const std::filesystem::path& python,
                                       const std::filesystem::path& entry,
                                       const std::vector<std::string>& args, bool farm);

// Start-up profile: `mark` appends a record when TESSALY_STARTUP_PROFILE is "1" at the
// time of the call; elapsed times count from the object's creation.
class StartupProfile {
public:
    StartupProfile();
    void mark(std::string_view stage) const;

private:
    std::chrono::steady_clock::time_point start_;
};

// The launcher's main routine. `args` are the arguments after the program name; `root`
// replaces the install root (tests).
int run_launcher(const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& root = std::nullopt);
int run_launcher(int argc, char** argv);

}  // namespace tsy::launcher
