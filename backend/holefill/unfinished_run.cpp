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
#include "backend/base/core/fs_util.h"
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

// Whether the run's failure is its storage's: an operating system's error of storage that
// cannot be reached, raised or nested in what was raised.
bool failed_on_storage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return fs_util::unreachable(e);
    } catch (...) {
    }
    return false;
}

// Removes the folders a failed run claimed. Only ordinary failures of a removal are
// caught; the wait's failure and any other exception go out at once in place of the
// run's, and the folders not yet handled stay on disk.
void drop_claimed(const shotmemo::ClipEntry* clip, const std::vector<fs::path>& claimed,
                  const std::exception_ptr& failure) {
    const detail::GuardCalls calls = detail::guard_calls();
    const auto still = calls.wait_for_ended(calls.ended_wait_s);
    if (still)
        detail::log().warning("cleanup: VOID child %s still running after %.0f s; removing its run anyway",
                              still.text(), calls.ended_wait_s);
    const bool storage = failed_on_storage(failure);
    for (const fs::path& folder : claimed) {
        // A run that wrote its record delivered its version (so does one whose record cannot
        // be looked for): that number is never given back, nor one an engine may still write
        // under. Otherwise a run that its storage failed (or that ends while its folder cannot
        // be reached) gives its number back; one that ended by its own account keeps it.
        std::error_code ec;
        const bool delivered = fs::exists(folder / std::string(cleanup_takes::PARAMS_FILE), ec) || ec;
        bool give_back = !still && !delivered && (storage || fs_util::unreachable_at(folder) != 0);
        if (!give_back)
            give_back = fs_util::unreachable(shotdirs::keep_cleanup_run_number(folder)) && !still && !delivered;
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
        // A folder left on disk keeps its lent mark: the next run's sweep gives its number back.
        if (removed && give_back) shotdirs::give_back_cleanup_run_number(folder);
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
            fs::path result = run(service, handed);
            // The run ended by its own account: its number stays used.
            for (const fs::path& folder : claimed) (void)shotdirs::keep_cleanup_run_number(folder);
            return result;
        } catch (...) {
            // Every exception, a cancellation or a stop request as well: the folder is no
            // usable run without its record.
            if (claimed.empty()) throw;
            const std::exception_ptr failure = std::current_exception();
            drop_claimed(options.clip, claimed, failure);
            std::rethrow_exception(failure);
        }
    };
}

}  // namespace tsy::holefill
