#include "backend/holefill/unfinished_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/core/errors.h"
#include "backend/shotdirs/cleanup.h"
#include "backend/holefill/internal.h"
#include "backend/passwrite/passwrite.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::holefill {

namespace detail {

GuardCalls default_guard_calls() {
    GuardCalls c;
    c.wait_for_ended = [](double timeout_s) { return proc_handles::wait_for_ended(timeout_s); };
    c.delete_run = [](const fs::path& clip_root, const fs::path& run_dir, const std::string& clip_name) {
        // Nobody asked to keep a run that never finished: it is removed, not kept in the trash.
        return passwrite::delete_cleanup_run(clip_root, run_dir, deletion::Jobs{}, {.clip_name = clip_name, .outright = true});
    };
    c.ended_wait_s = proc_handles::ENDED_WAIT_S;
    return c;
}

namespace {

std::mutex& calls_mutex() {
    static std::mutex m;
    return m;
}

GuardCalls& current_calls() {
    static GuardCalls calls = default_guard_calls();
    return calls;
}

GuardCalls guard_calls() {
    std::lock_guard lock(calls_mutex());
    return current_calls();
}

}  // namespace

ScopedGuardCalls::ScopedGuardCalls(GuardCalls calls) {
    std::lock_guard lock(calls_mutex());
    previous_ = std::exchange(current_calls(), std::move(calls));
}

ScopedGuardCalls::~ScopedGuardCalls() {
    std::lock_guard lock(calls_mutex());
    current_calls() = std::move(previous_);
}

}  // namespace detail

namespace {

// Removes the folders a failed run claimed. Only ordinary failures of a removal are
// caught; the wait's failure and any other exception go out at once in place of the
// run's, and the folders not yet handled stay on disk.
void drop_claimed(const shotmemo::ClipEntry* clip, const std::vector<fs::path>& claimed) {
    const detail::GuardCalls calls = detail::guard_calls();
    if (const auto still = calls.wait_for_ended(calls.ended_wait_s))
        detail::log().warning("cleanup: VOID child %s still running after %.0f s; removing its run anyway",
                              still.text(), calls.ended_wait_s);
    for (const fs::path& folder : claimed) {
        bool removed = false;
        try {
            if (!clip) throw TypeError("the run's clip is missing");
            removed = calls.delete_run(fs::path(clip->root_path), folder, clip->name);
        } catch (const std::exception& e) {
            detail::log().error("cleanup: could not remove the unfinished run %s\n%s", folder.string(),
                                describe_exception(e));
            continue;
        }
        detail::log().info("cleanup: unfinished run %s %s", folder.string(), removed ? "removed" : "left on disk");
    }
}

}  // namespace

void sweep_unfinished_runs(const fs::path& clip_root, const fs::path& layer_dir, const std::string& clip_name) {
    const detail::GuardCalls calls = detail::guard_calls();
    shotdirs::sweep_unheld_cleanup_runs(layer_dir, cleanup_takes::PARAMS_FILE, [&](const fs::path& folder) {
        bool removed = false;
        try {
            removed = calls.delete_run(clip_root, folder, clip_name);
        } catch (const std::exception& e) {
            detail::log().error("cleanup: could not remove the unfinished run %s\n%s", folder.string(),
                                describe_exception(e));
        }
        detail::log().info("cleanup: unfinished run %s of an ended run %s", folder.string(),
                           removed ? "removed" : "left on disk");
    });
}

VoidRunner _drops_an_unfinished_run(VoidRunner run) {
    return [run = std::move(run)](InpaintingPipelinesMixin& service, const RunVoidCleanupOptions& options) -> fs::path {
        std::vector<fs::path> claimed;
        try {
            if (options._claimed)
                throw TypeError("run_void_cleanup() got multiple values for keyword argument '_claimed'");
            RunVoidCleanupOptions handed = options;
            handed._claimed = &claimed;
            return run(service, handed);
        } catch (...) {
            // Every exception, a cancellation or a stop request as well: the folder is no
            // usable run without its record.
            if (claimed.empty()) throw;
            const std::exception_ptr failure = std::current_exception();
            drop_claimed(options.clip, claimed);
            std::rethrow_exception(failure);
        }
    };
}

}  // namespace tsy::holefill
