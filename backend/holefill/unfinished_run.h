#pragma once
// The unfinished-run guard. A run claims a new version number for its layer and makes the
// version folder early; a run that then ends by an exception (a failure, a cancellation or
// a stop request) leaves that folder behind without its run record. The guard removes such
// a folder and lets the same exception go on to the caller.
//
// A run's version number stays used (the next run of the layer gets a later one) when the
// run ended by its own account: it failed for a reason of its own (out of memory, a refusal,
// an engine's failure), was cancelled or stopped. A run that delivered nothing and that its
// storage failed (its failure is an error of storage that cannot be reached, or its folder
// cannot be reached as it ends), or that was killed, gives its number back: nothing can name
// a version that was never delivered, and the next run takes the number rather than leave a
// gap. The number goes back only once the run's folder is gone and nothing of the run still
// writes; a folder the guard cannot remove keeps its lent mark (shotdirs::NUMBER_LENT), and
// the next run's sweep removes it and gives the number back.
#include <filesystem>
#include <functional>
#include <string>

#include "backend/base/children/proc_handles.h"
#include "backend/holefill/holefill.h"
#include "backend/shotdirs/cleanup.h"

namespace tsy::holefill {

// Wraps `run`. Each call of the wrapper hands the run a new, empty claimed-folder list in
// `_claimed` (a caller's own `_claimed` is a TypeError) and returns the run's result. When
// the run ends by any exception and the list is not empty, it waits once, at most
// ENDED_WAIT_S seconds, for the engine children that were ended; then it removes each
// listed folder outright (not into the trash) through delete_cleanup_run of the layer output
// inventory (no job named to the gate: the job that wrote the folder is the one that just
// ended) and rethrows the run's own exception. A removal's ordinary failure is logged and the next folder follows.
// A folder removed gives its number back or keeps it as said above; a run that returns keeps
// its number.
VoidRunner _drops_an_unfinished_run(VoidRunner run);

// An exclusive lock on a run's version folder for as long as the run owns it: a run that
// is killed (and so never reaches the guard) lets go of it with its process, and the next
// run of the layer knows the folder for an unfinished one.
using shotdirs::RunFolderHold;

// Removes the version folders of `layer_dir` that hold no run record and that no live run
// holds: those of runs that were killed, at any age (a run holds its folder from the
// moment it claims it). Each goes through the same removal as the guard's; a removal's
// ordinary failure is logged and the next folder follows. A removed folder that still held
// its lent number gives it back.
void sweep_unfinished_runs(const std::filesystem::path& clip_root, const std::filesystem::path& layer_dir,
                           const std::string& clip_name);

namespace detail {

// What the guard calls besides the run; tests put stand-ins in place.
struct GuardCalls {
    std::function<proc_handles::StillRunning(double timeout_s)> wait_for_ended{};
    // (clip root, run folder, clip name) -> removed
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&, const std::string&)> delete_run{};
    double ended_wait_s = proc_handles::ENDED_WAIT_S;
};

// The calls the guard makes: the process handles' wait and the inventory's removal.
GuardCalls default_guard_calls();

// Replaces the guard's calls while it lives.
class ScopedGuardCalls {
public:
    explicit ScopedGuardCalls(GuardCalls calls);
    ~ScopedGuardCalls();
    ScopedGuardCalls(const ScopedGuardCalls&) = delete;
    ScopedGuardCalls& operator=(const ScopedGuardCalls&) = delete;

private:
    GuardCalls previous_;
};

}  // namespace detail

}  // namespace tsy::holefill
