// The unfinished-run guard with an injected run: what it waits for, removes and logs, and
// that the run's own exception reaches the caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/shotdirs/cleanup.h"
#include "backend/holefill/tests/test_support.h"
#include "backend/holefill/unfinished_run.h"

namespace guard_test {

using namespace holefill_test_support;
using tsy::logging::Level;
using tsy::testing::TempDir;

// A stop request: no ordinary failure.
struct StopRequest {
    // It has no std::exception base, so only a handler for StopRequest itself or a catch-all sees
    // it. The code tells one thrown request from another.
    int code = 0;
};

class Guard : public ServiceTest {
protected:
    TempDir tmp{"tsy-holefill-guard"};
    // Members are initialised in the order they are declared, and root_path reads tmp, so tmp has
    // to stay above clip.
    tsy::shotmemo::ClipEntry clip{.name = "shot010", .root_path = tmp.path().string()};
    // The timeouts handed to the replaced wait, in call order; empty means the guard never waited.
    std::vector<double> waits;

    // Only builds the path and makes nothing on disk: version 1 gives "v001". The last test
    // compares it with folders that the real claim names, so the layout must match that claim's.
    fs::path run_folder(int version = 1) const {
        char name[8];
        std::snprintf(name, sizeof name, "v%03d", version);
        return tmp.path() / "cleanup" / "Cleanup" / "layer_1" / name;
    }

    // A run that claims and makes its folder, then ends by `fail`.
    void run_that_claims(std::function<void()> fail, int version = 1) {
        // fail and version are captured by value because the run is called later, when
        // run_that_claims has already returned and its parameters are gone.
        service->run = [this, fail, version](const hf::VoidRunValues& v) -> fs::path {
            const fs::path folder = run_folder(version);
            fs::create_directories(folder);
            tsy::testing::write_file(folder / "input" / "plate.mp4", "x");
            // This entry is how the guard learns of the folder. It is added before fail() runs, so
            // a throw leaves a claimed folder with a file in it; an empty fail lets the run return
            // normally.
            v._claimed->push_back(folder);
            fail();
            return folder;
        };
    }

    // The real removal, with the wait counted and answering `still`.
    hf::detail::GuardCalls calls(tsy::proc_handles::StillRunning still = {}) {
        // Starting from the defaults keeps the real delete_run, so the tests that leave it alone
        // check what is on disk. Only the wait is swapped, and no test spends the real timeout.
        hf::detail::GuardCalls c = hf::detail::default_guard_calls();
        c.wait_for_ended = [this, still](double t) {
            waits.push_back(t);
            return still;
        };
        // Returned by value, so a test can replace delete_run or the wait in its own copy before
        // installing it.
        return c;
    }

    // The options point at the fixture's clip and do not own it, so they are built afresh for each
    // call.
    hf::RunVoidCleanupOptions options() { return {.clip = &clip, .layer_id = 1, .prompt = "p"}; }
};

TEST_F(Guard, ASuccessfulRunKeepsItsFolderWithNoWaitAndNoLine) {
    // The replaced calls hold for the life of this object, so it has to be made before the run
    // starts.
    hf::detail::ScopedGuardCalls scoped(calls());
    // The run claims its folder and returns it, so this shows that a claim alone does not lead to
    // a removal.
    run_that_claims([] {});
    EXPECT_EQ(service->run_void_cleanup(options()), run_folder());
    EXPECT_TRUE(fs::is_directory(run_folder()));
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(lines(Level::info).empty());
    EXPECT_TRUE(lines(Level::warning).empty());
}

TEST_F(Guard, ARunThatFailsBeforeItsClaimLeavesNothingToDo) {
    hf::detail::ScopedGuardCalls scoped(calls());
    // Throws before anything is pushed to _claimed, so the guard has no folder to wait for or
    // remove.
    service->run = [](const hf::VoidRunValues&) -> fs::path {
        throw tsy::RuzevuzidError("Clip 'shot010' has no input asset for VOID");
    };
    try {
        service->run_void_cleanup(options());
        ADD_FAILURE() << "no failure";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_STREQ(e.what(), "Clip 'shot010' has no input asset for VOID");
    }
    EXPECT_TRUE(waits.empty());
    // Looks at the messages of every level, so a stray line at a level the other tests do not read
    // would fail here too.
    EXPECT_TRUE(logs.messages(hf::LOGGER_NAME).empty());
}

TEST_F(Guard, ACancelledRunLosesItsFolderAndTheSameCancellationReachesTheCaller) {
    hf::detail::ScopedGuardCalls scoped(calls());
    // Holding the exception here keeps its object alive for the whole test, so its address stays
    // valid and cannot be reused by a later exception.
    const std::exception_ptr cancellation = std::make_exception_ptr(tsy::JobCancelledError("Job cancelled"));
    const void* raised = nullptr;
    try {
        // Thrown once only to learn the object's address. Catching by reference matters: by value,
        // &e would be the address of a local copy.
        std::rethrow_exception(cancellation);
    } catch (const tsy::JobCancelledError& e) {
        raised = &e;
    }
    service->run = [&](const hf::VoidRunValues& v) -> fs::path {
        fs::create_directories(run_folder());
        v._claimed->push_back(run_folder());
        std::rethrow_exception(cancellation);
    };
    const void* caught = nullptr;
    // No explicit failure is needed for a run that does not throw: caught would stay null and
    // differ from raised below.
    try {
        service->run_void_cleanup(options());
    } catch (const tsy::JobCancelledError& e) {
        caught = &e;
        EXPECT_STREQ(e.what(), "Job cancelled");
    }
    // Not a copy: the caller sees the run's own exception object.
    EXPECT_EQ(caught, raised);
    // Comparing whole vectors checks two things at once: that the guard waited exactly once, and
    // with which timeout.
    EXPECT_EQ(waits, std::vector<double>{tsy::proc_handles::ENDED_WAIT_S});
    EXPECT_FALSE(fs::exists(run_folder()));
    EXPECT_EQ(lines(Level::info), std::vector<std::string>{"cleanup: unfinished run " + run_folder().string() + " removed"});
    EXPECT_TRUE(lines(Level::warning).empty());
}

TEST_F(Guard, AStopRequestIsHandledLikeAFailure) {
    hf::detail::ScopedGuardCalls scoped(calls());
    // A guard that caught only std::exception would let this through untouched: waits would stay
    // empty and the folder would remain.
    run_that_claims([] { throw StopRequest{7}; });
    try {
        service->run_void_cleanup(options());
        ADD_FAILURE() << "no failure";
    } catch (const StopRequest& stop) {
        EXPECT_EQ(stop.code, 7);
    }
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_FALSE(fs::exists(run_folder()));
}

TEST_F(Guard, ARemovalThatAnswersFalseOrRaisesLeavesTheFolderAndTheRunsErrorGoesOn) {
    struct Case {
        const char* name;
        // Stands in for delete_run: it either answers false or throws, the two ways a removal can
        // fail to happen.
        std::function<bool()> removal;
        Level level;
        std::string line;
    };
    const std::string folder = run_folder().string();
    // A refusal is logged at info, an exception at error. In the second line "\\x0a" is a
    // backslash followed by x0a, not a newline: the logged text is expected on one line, with its
    // line break escaped.
    const Case cases[] = {
        {"refused", [] { return false; }, Level::info, "cleanup: unfinished run " + folder + " left on disk"},
        {"raised", []() -> bool { throw std::runtime_error("trash folder is read-only"); }, Level::error,
         "cleanup: could not remove the unfinished run " + folder + "\\x0aException: trash folder is read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto guard_calls = calls();
        // Holds c by reference, which is sound because the guard calls are gone before the loop
        // moves to the next case.
        guard_calls.delete_run = [&c](const fs::path&, const fs::path&, const std::string&) { return c.removal(); };
        hf::detail::ScopedGuardCalls scoped(guard_calls);
        run_that_claims([] { throw tsy::RuzevuzidError("VOID ran out of GPU memory"); });
        // Only the run's own error type is caught. If the removal's runtime_error replaced it,
        // that would escape this handler and fail the test.
        try {
            service->run_void_cleanup(options());
            ADD_FAILURE() << "no failure";
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_STREQ(e.what(), "VOID ran out of GPU memory");
        }
        EXPECT_TRUE(fs::is_directory(run_folder()));
        EXPECT_EQ(lines(c.level), std::vector<std::string>{c.line});
        // Both cases leave the folder in place, so it is deleted by hand for the next one to start
        // without it.
        fs::remove_all(run_folder());
    }
}

TEST_F(Guard, AStillRunningChildIsWarnedAboutAndTheRemovalGoesAhead) {
    // The wait reports one child as still alive, while the removal stays the real one. The child's
    // text is expected unchanged inside the warning.
    hf::detail::ScopedGuardCalls scoped(calls({.children = {"pid 4242 (erasehost)"}}));
    run_that_claims([] { throw tsy::JobCancelledError("Job cancelled"); });
    EXPECT_THROW(service->run_void_cleanup(options()), tsy::JobCancelledError);
    EXPECT_EQ(lines(Level::warning),
              std::vector<std::string>{"cleanup: VOID child pid 4242 (erasehost) still running after 10 s; removing its run anyway"});
    EXPECT_FALSE(fs::exists(run_folder()));
}

TEST_F(Guard, TheInventoryRefusesAFolderOutsideTheClip) {
    hf::detail::ScopedGuardCalls scoped(calls());
    // A folder outside the clip root is refused by the inventory and left on disk.
    TempDir outside("tsy-holefill-outside");
    // The claimed path lies in a second temporary folder, not under the clip's root_path. The real
    // removal is in force, so the refusal is the inventory's own; it is logged at info, as in the
    // "refused" case above.
    service->run = [&](const hf::VoidRunValues& v) -> fs::path {
        v._claimed->push_back(outside.path());
        throw tsy::JobCancelledError("Job cancelled");
    };
    EXPECT_THROW(service->run_void_cleanup(options()), tsy::JobCancelledError);
    EXPECT_TRUE(fs::is_directory(outside.path()));
    EXPECT_EQ(lines(Level::info),
              std::vector<std::string>{"cleanup: unfinished run " + outside.path().string() + " left on disk"});
}

TEST_F(Guard, AFailureOfTheWaitGoesOutInPlaceOfTheRunsAndTheFolderStays) {
    auto guard_calls = calls();
    // The wait comes before the removal, so when it throws the folder is never removed, and
    // StopRequest takes the place of the run's JobCancelledError.
    guard_calls.wait_for_ended = [](double) -> tsy::proc_handles::StillRunning { throw StopRequest{2}; };
    hf::detail::ScopedGuardCalls scoped(guard_calls);
    run_that_claims([] { throw tsy::JobCancelledError("Job cancelled"); });
    EXPECT_THROW(service->run_void_cleanup(options()), StopRequest);
    EXPECT_TRUE(fs::is_directory(run_folder()));
}

// Which failed runs give their version number to the next run. One that its storage
// failed (its error, raised or nested, is of storage that cannot be reached), that delivered
// nothing and that nothing still writes under, gives it back; one that ended by its own
// account (out of memory, a refusal, a cancel, a stop request, a missing file) keeps it. A
// folder the guard cannot remove goes with the next run's sweep, which gives back a number
// still lent and keeps one that was kept.
TEST_F(Guard, OnlyARunItsStorageFailedGivesItsNumberToTheNextRun) {
    // Wraps whichever errc it is given, despite its name. The path only fills the message; nothing
    // is opened there.
    const auto eio = [](std::errc e) {
        return fs::filesystem_error("cannot flush file", "/shot/v002/frames/f.exr", std::make_error_code(e));
    };
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool given;              // the number goes back
        // delete_run answers false, so the folder outlives the guard and is left for the sweep.
        bool removal_fails = false;
        // The wait reports a child still alive. Its folder is removed all the same, but the number
        // is kept, since that child might still write under it.
        bool child_running = false;
        bool record = false;     // the run wrote its record before it failed
    };
    // The missing file and the input/output error arrive as the same exception type, so the
    // decision has to read the error code. The timed-out call is a plain std::system_error, the
    // base of filesystem_error, so testing for the derived type alone would miss it.
    const Case cases[] = {
        {"out of memory", [] { throw tsy::RuzevuzidError("VOID ran out of GPU memory"); }, false},
        {"cancelled", [] { throw tsy::JobCancelledError("Job cancelled"); }, false},
        {"a stop request", [] { throw StopRequest{15}; }, false},
        {"a file that is missing", [&] { throw eio(std::errc::no_such_file_or_directory); }, false},
        {"an input/output error", [&] { throw eio(std::errc::io_error); }, true},
        {"a share that is not connected, nested in the run's words",
         [&] {
             try {
                 throw eio(std::errc::not_connected);
             } catch (...) {
                 // Has to be thrown while the storage error is being handled, since that is the
                 // exception it nests. The outer type matches the out-of-memory case, so only the
                 // nested cause sets the two apart.
                 std::throw_with_nested(tsy::RuzevuzidError("VOID finished but left no frames in /shot/v002/frames"));
             }
         },
         true},
        {"a timed-out call", [] { throw std::system_error(ETIMEDOUT, std::system_category(), "write"); }, true},
        {"an input/output error, an engine child still running", [&] { throw eio(std::errc::io_error); }, false,
         false, true},
        {"an input/output error after the record", [&] { throw eio(std::errc::io_error); }, false, false, false,
         true},
        {"an input/output error, its folder left to the sweep", [&] { throw eio(std::errc::io_error); }, true, true},
        {"cancelled, its folder left to the sweep", [] { throw tsy::JobCancelledError("Job cancelled"); }, false,
         true},
    };
    const fs::path layer = run_folder().parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the run folders and the .runs_seen counter together, so each case counts again
        // from the same start.
        fs::remove_all(layer);
        auto guard_calls = calls(c.child_running ? tsy::proc_handles::StillRunning{.children = {"pid 4242 (erasehost)"}}
                                                 : tsy::proc_handles::StillRunning{});
        if (c.removal_fails)
            guard_calls.delete_run = [](const fs::path&, const fs::path&, const std::string&) { return false; };
        // Kept in an optional so that the replaced calls can be ended halfway through the case,
        // before the sweep.
        std::optional<hf::detail::ScopedGuardCalls> scoped(std::in_place, guard_calls);
        // v001 delivered; the run that fails claims v002 as the removal does, its number lent.
        tsy::testing::write_file(run_folder(1) / "params.json", "{}");
        // With v001 on disk and the counter at 1, the claim below takes v002, the number each case
        // then follows.
        tsy::atomic_io::write_text(layer / ".runs_seen", "1");
        service->run = [&](const hf::VoidRunValues& v) -> fs::path {
            const fs::path folder = tsy::shotdirs::claim_held_cleanup_run_folder(layer, tmp.path(), true).folder;
            v._claimed->push_back(folder);
            tsy::testing::write_file(folder / "input" / "plate.mp4", "x");
            // The record marks the run as delivered. Its folder still goes, but the number stays
            // used even though the failure was one of storage.
            if (c.record) tsy::testing::write_file(folder / "params.json", "{}");
            c.fail();
            return folder;
        };
        // The cases throw unrelated types, so everything is caught; what matters here is only that
        // the call did not succeed.
        try {
            service->run_void_cleanup(options());
            ADD_FAILURE() << "no failure";
        } catch (...) {
        }
        scoped.reset();  // the sweep removes with the inventory's removal
        EXPECT_EQ(fs::exists(run_folder(2)), c.removal_fails);
        if (c.removal_fails) {
            // While v002 is still on disk the next number is 3 in both sweep cases. After the
            // sweep, the input/output error goes back to 2 and the cancelled run stays at 3.
            EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer), 3) << "given back before its folder is gone";
            hf::sweep_unfinished_runs(tmp.path(), layer, clip.name);
            EXPECT_FALSE(fs::exists(run_folder(2)));
        }
        // Asked before the claim below, because claiming takes the number.
        EXPECT_EQ(tsy::shotdirs::next_cleanup_run(layer), c.given ? 2 : 3);
        // Whatever happened, the next run's folder is a fresh one of its own.
        const tsy::shotdirs::HeldRunFolder next = tsy::shotdirs::claim_held_cleanup_run_folder(layer, tmp.path(), true);
        EXPECT_EQ(next.version, c.given ? 2 : 3);
        // The failed run put a plate in its input folder. When v002 is handed out again, finding
        // none shows that the new folder did not inherit the old content.
        EXPECT_EQ(fs::exists(next.folder / "input"), false);
    }
}

}  // namespace guard_test
