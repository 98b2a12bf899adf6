#pragma once
// Handles on engine server children: the per-child stop file through which a parent asks
// its child to end, the stop of a child's whole process tree, and the first-request note
// that a parent leaves beside the stop file for the child to pick up early.
//
// The stop file is a path that belongs to one child. The parent hands it to the child in
// the environment variable STOP_FILE_ENV; the child watches for a file at that path and
// ends when one appears. Nothing exists at the path until a stop is asked for.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"

namespace tsy::proc_handles {

// The environment variable that carries a child's stop-file path.
inline constexpr const char* STOP_FILE_ENV = "TESSALY_ENGINE_STOP_FILE";

// How long stop_process_tree gives a child to end on its own after the stop file appeared.
inline constexpr double STOP_GRACE_SEC = 3.0;

// A fresh stop-file path for one child of the server `stem`, in a folder of the system's
// temporary folder (created when missing). No file is made at the path itself.
std::string new_stop_file(const std::string& stem);

// True when a stop has been asked for through `stop_file` (the child's side). An empty
// path never asks.
bool stop_requested(const std::string& stop_file);

// How long a child that ignored its stop file has after SIGTERM before it is killed.
inline constexpr double TERM_GRACE_SEC = 1.0;

// Asks the child to stop by creating its stop file (when it has one), gives it
// `grace_sec` seconds to end, then sends its process group SIGTERM and gives it
// `term_grace_sec` (none: the lesser of `grace_sec` and TERM_GRACE_SEC), then kills its
// whole process group, so that
// helpers it left behind (and the pipes they hold) go too. The child's handle is neither waited on nor
// reaped: the end is watched through its pidfd, and the kill goes through its signaller,
// which does nothing once the child has been reaped, so a reused process id is never hit.
// Safe to call from another thread while one thread waits on `proc`. A failure to write
// the stop file is logged and the kill goes on; a failure of the kill throws
// std::system_error.
void stop_process_tree(const subprocess::Child& proc, const std::optional<std::string>& stop_file,
                       double grace_sec = STOP_GRACE_SEC, std::optional<double> term_grace_sec = std::nullopt);

// How long a model switch waits for the engine children that were ended to be gone.
inline constexpr double ENDED_WAIT_S = 10.0;

// Ended engine children that still ran when a wait gave up, each as "pid N (stem)".
// False when none still runs.
struct StillRunning {
    std::vector<std::string> children{};
    explicit operator bool() const { return !children.empty(); }
    // The children joined with ", ".
    std::string text() const;
};

// Waits at most `timeout_s` seconds for every child that stop_process_tree ended to exit
// (a zombie counts as gone), and forgets those that did. A child whose owner has reaped
// it already is gone too.
StillRunning wait_for_ended(double timeout_s);

// Raises EngineError naming `family` and the children when `still` holds any: a model
// must not go on the card while an ended child may still hold its memory.
void refuse_ended_children(const StillRunning& still, const std::string& family);

// The private folder of this user's stop files and notes (mode 0700, made when missing).
std::filesystem::path private_stop_folder();

namespace detail {
// Notes a child as ended, for wait_for_ended: stop_process_tree calls it for each child it
// ends. The child is watched through a duplicate of its pidfd; a child without one is not
// noted (its process id alone could name another process once it was reaped).
void note_ended(const subprocess::Child& proc, const std::string& label);
// Kills (SIGKILL) every other process whose environment carries STOP_FILE_ENV set to
// `stop_file`: what one child and its helpers started, wherever they moved since. Returns
// how many were signalled.
std::size_t kill_marked(const std::string& stop_file);
}  // namespace detail

// The note beside `stop_file` in which the parent leaves the first request of a child
// ("<stop file>.first_request.json"); none without a stop file.
std::optional<std::filesystem::path> first_request_file(const std::optional<std::string>& stop_file);

}  // namespace tsy::proc_handles
