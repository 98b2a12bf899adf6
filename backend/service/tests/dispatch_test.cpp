// The dispatch frame: stale transactions, superseded edits, leases, the regeneration
// transaction and its settlement.
#include <gtest/gtest.h>

#include <unistd.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/base/jobs/param_keys.h"
#include "backend/base/jobs/progress.h"
#include "backend/service/runrouter.h"
#include "backend/service/tests/fixtures.h"
#include "backend/service/tests/recording_service.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/shotdirs/tree.h"

namespace svc_test {
namespace dispatch_test {

using tsy::workline::JobType;
namespace eh = tsy::edit_history;
namespace tb = tsy::trimap_brush_work;
using Outcome = svc::DispatchOutcome;

// The two outputs the fixture puts on disk, as clip-relative folders: the regenerate requests
// below name the soft one, and a retrack protects the hard one as the previous track's output.
const std::string kSoft = "alpha/Soft/layer_1";
const std::string kHard = "alpha/Hard/layer_1";

// Gives the tests a clip of 100 frames with layers 1 and 2 and one "old" frame in both output
// folders. Hooks overwrite a frame with "new" during the pipeline call, so reading it back
// afterwards tells a commit ("new") from a rollback ("old"), and the number of journals left tells
// whether the transaction was settled.
class Dispatch : public ::testing::Test {
protected:
    Dispatch() : clip(make_clip(tmp.path())), session(make_session({1, 2})) {
        clip.input_asset->frame_count = 100;
        write_file(tmp / (kSoft + "/layer_1.1001.png"), "old");
        write_file(tmp / (kHard + "/layer_1.1001.png"), "old");
    }

    // The context is the fixture's own and is reused by later dispatches in the same test, so
    // state left by one job can show up in the next.
    Outcome dispatch(const svc::JobKindArg& kind, svc::JobParams& params, bool with_ctx = true) {
        return svc::run_pipeline_job(service, kind, clip, &session, params, with_ctx ? &ctx : nullptr);
    }
    // The params without the dispatch's result flags.
    static Json without_flags(Json params) {
        params.erase(std::string(svc::EDIT_SUPERSEDED));
        params.erase(std::string(svc::TRACK_ROLLED_BACK));
        return params;
    }
    // A hook that writes `rel`'s frame anew, remembers whether a transaction was open, then
    // does `then`.
    std::function<void()> writes(const std::string& rel, std::function<void()> then = {}) {
        return [this, rel, then] {
            // Counted before the write: a transaction opened after the output changed would hold
            // the wrong snapshot.
            open_during_run = journal_count(tmp.path());
            write_file(tmp / (rel + "/layer_1.1001.png"), "new");
            if (then) then();
        };
    }
    std::string frame(const std::string& rel) const { return read_file(tmp / (rel + "/layer_1.1001.png")); }
    // The open journal's only backup entry.
    Json journal_entry() const {
        // Iterating a folder that does not exist throws, so call this from a hook while a
        // transaction is open.
        for (const auto& e : fs::directory_iterator(tmp / ".tessaly/matte_transactions"))
            if (e.path().extension() == ".json") return tsy::json::loads(read_file(e.path()))["backups"][0];
        return nullptr;
    }

    // Declared before `clip`, which the constructor builds from this folder's path; members are
    // initialised in declaration order.
    TempDir tmp;
    tsy::shotmemo::ClipEntry clip;
    tsy::promptbench::Promptbench session;
    tsy::progress::ProgressContext ctx{{.clip_name = "shot"}};
    RecordingService service;
    std::size_t open_during_run = 0;
};

const Json kRegenerateSoft = {{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", {kSoft}}};

// Keys of `b` win, and a nested value is replaced whole. `a` is a copy, so the shared constants
// stay as they are.
Json merged(Json a, const Json& b) {
    for (const auto& [k, v] : b.items()) a[k] = v;
    return a;
}

// A range that names no frame (the clip's, the session's or the request's, back to front) is
// refused before any call or transaction, naming both ends; a forward one passes.
TEST_F(Dispatch, ABackToFrontRangeIsRefusedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::optional<tsy::in_out_range::InOutRange> clip_range;
        std::optional<std::int64_t> in, out;
        Json params;
        std::vector<std::string> refusal;  // empty: runs
    };
    // The three places a range can come from are reversed one at a time. Equal ends, such as 7 to
    // 7, are a range of one frame and must pass.
    const Case cases[] = {
        {"clip reversed", tsy::in_out_range::InOutRange{10, 5}, {}, {}, Json::object(), {"Clip '", "in point 10", "out point 5"}},
        {"session reversed", std::nullopt, 3, -1, Json::object(), {"Clip '", "in point 3", "out point -1"}},
        {"request reversed", std::nullopt, {}, {}, merged(kRegenerateSoft, {{"_matte_regenerate_frames", {12, 4}}}),
         {"first frame 12", "last frame 4"}},
        {"forward", tsy::in_out_range::InOutRange{5, 10}, 5, 10, Json::object(), {}},
        {"one frame", tsy::in_out_range::InOutRange{7, 7}, 7, 7, Json::object(), {}},
    };
    for (const Case& c : cases) {
        // All three settings are overwritten for each case, so a reversed range from the case
        // before cannot cause the refusal.
        clip.in_out_range = c.clip_range;
        session.in_point = c.in;
        session.out_point = c.out;
        service.calls.clear();
        svc::JobParams params{.values = c.params};
        if (c.refusal.empty()) {
            EXPECT_EQ(dispatch(JobType::SAM3_TRACK, params), Outcome::RAN) << c.name;
            EXPECT_FALSE(service.calls.empty()) << c.name;
            continue;
        }
        try {
            dispatch(JobType::SAM3_TRACK, params);
            ADD_FAILURE() << c.name << ": ran";
        } catch (const tsy::ValueError& e) {
            for (const std::string& text : c.refusal)
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_TRUE(service.calls.empty()) << c.name;
        // The request case asks for a regenerate, so an open journal here would mean that the
        // snapshot came before the range check.
        EXPECT_EQ(journal_count(tmp.path()), 0u) << c.name;
        EXPECT_EQ(frame(kSoft), "old") << c.name;
    }
}

TEST_F(Dispatch, StaleTransactionsAreSettledFirstAndALiveOneIsLeftAlone) {
    // Process id 0 stands for an owner that has ended. Its journal says that keep/layer_1 holds
    // the earlier content of the soft output, both paths being relative to the clip's folder.
    write_file(tmp / ".tessaly/matte_transactions/dead.json",
               R"({"pid": 0, "backups": [{"live": "alpha/Soft/layer_1", "backup": "keep/layer_1"}]})");
    write_file(tmp / "keep/layer_1/layer_1.1001.png", "before the crash");
    // Another worker's transaction (pid 1 always runs) is never rolled back under it.
    write_file(tmp / ".tessaly/matte_transactions/other.json",
               R"({"pid": 1, "backups": [{"live": "alpha/Hard/layer_1", "backup": "keep/hard"}]})");
    write_file(tmp / "keep/hard/layer_1.1001.png", "other worker's snapshot");
    std::string seen;
    // Read during the pipeline call, so the restored frame proves that recovery came before the
    // run and not after it.
    service.hooks["run_edge_extend"] = [&] { seen = frame(kSoft); };
    svc::JobParams params{.values = {{"layer_id", 1}, {"edge_slice", "a"}, {"soft_shift", 0}, {"soft_from", 0}}};
    dispatch(JobType::EDGE_EXTEND, params);
    EXPECT_EQ(seen, "before the crash");
    EXPECT_EQ(frame(kHard), "old");
    EXPECT_TRUE(fs::exists(tmp / ".tessaly/matte_transactions/other.json"));

    // Also a job that ends before running anything settles them first.
    write_file(tmp / ".tessaly/matte_transactions/dead.json",
               R"({"pid": 0, "backups": [{"live": "alpha/Soft/layer_1", "backup": "keep/again"}]})");
    write_file(tmp / "keep/again/layer_1.1001.png", "again");
    // The flag ends this job before any pipeline call, yet the soft frame must still change from
    // "before the crash" to "again".
    svc::JobParams superseded{.values = {{tb::SUPERSEDED, true}}};
    EXPECT_EQ(dispatch(JobType::EDGE_EXTEND, superseded), Outcome::SUPERSEDED);
    EXPECT_EQ(frame(kSoft), "again");
}

TEST_F(Dispatch, ASupersededEditEndsBeforeAnythingRuns) {
    eh::EditLine line;
    auto stale = line.begin_edit();
    line.begin_edit();
    struct Case {
        Json params;
        std::shared_ptr<eh::EditLease> lease;
    };
    // Two routes to the same end: the parameter flag, where the number 1 counts as true, and a
    // lease made stale by the second begin_edit above. All cases ask for a regenerate, so a
    // snapshot taken too early would show as a journal.
    const Case cases[] = {
        {merged(kRegenerateSoft, {{tb::SUPERSEDED, 1}}), nullptr},
        {kRegenerateSoft, stale},
        {kRegenerateSoft, stale},  // also without a context
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // A marker that would be lost if the dispatch set up the context before noticing the
        // superseded edit.
        ctx.trimap_brush_params = Json("untouched");
        svc::JobParams params{.values = merged(cases[i].params, {{"layer_id", 1}}), .edit_lease = cases[i].lease};
        // The third case passes no context. A current lease would raise ValueError there, so
        // SUPERSEDED shows that staleness is decided before the context is demanded.
        EXPECT_EQ(dispatch(JobType::MATTE_REVIEW, params, i < 2), Outcome::SUPERSEDED);
        EXPECT_EQ(params.values[std::string(svc::EDIT_SUPERSEDED)], true);
        EXPECT_TRUE(service.calls.empty());
        EXPECT_EQ(ctx.edit_lease, nullptr);
        EXPECT_EQ(ctx.trimap_brush_params, Json("untouched"));
        EXPECT_EQ(journal_count(tmp.path()), 0u);
    }
}

TEST_F(Dispatch, ACurrentLeaseReachesTheContextWithItsSeedFrames) {
    eh::EditLine line;
    const Json review = {{"layer_id", 1}};
    svc::JobParams ranged{.values = merged(review, {{"_matte_regenerate_frames", {10, 12}}}), .edit_lease = line.begin_edit()};
    EXPECT_EQ(dispatch(JobType::MATTE_REVIEW, ranged), Outcome::RAN);
    EXPECT_EQ(ctx.edit_lease, ranged.edit_lease);
    // Both ends count: the range 10 to 12 seeds three frames.
    EXPECT_EQ(ctx.edit_seed_frames, (std::vector<std::int64_t>{10, 11, 12}));

    // Same context as the run before: a job without a range has to clear the seed frames 10 to 12
    // left in it.
    svc::JobParams whole{.values = review, .edit_lease = line.begin_edit()};
    dispatch(JobType::MATTE_REVIEW, whole);
    EXPECT_EQ(ctx.edit_seed_frames, std::nullopt);

    // A lease without a context to carry it is refused before anything is snapshotted.
    svc::JobParams no_ctx{.values = merged(review, kRegenerateSoft), .edit_lease = line.begin_edit()};
    service.calls.clear();
    try {
        dispatch(JobType::MATTE_REVIEW, no_ctx, false);
        ADD_FAILURE() << "no error";
    } catch (const tsy::ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "run_pipeline_job: a job with an edit lease needs a job context to carry the lease");
    }
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(journal_count(tmp.path()), 0u);
}

TEST_F(Dispatch, OnlyRegeneratingJobsOpenATransaction) {
    const Json edge = {{"layer_id", 1}, {"edge_slice", "a"}, {"soft_shift", 0}, {"soft_from", 0}};
    struct Case {
        const char* name;
        JobType kind;
        Json params;
        bool clear_hard;  // the previous track left no outputs
        bool transaction;
    };
    // The plain retrack cases take their outputs from the previous track, so they need no named
    // list. For named outputs both halves are tried alone: the mode with a missing or empty list,
    // and the list without the mode.
    const Case cases[] = {
        {"retrack", JobType::SAM3_TRACK, {{"track_mode", "retrack"}}, false, true},
        {"retrack with nothing to protect", JobType::SAM3_TRACK, {{"track_mode", "retrack"}}, true, false},
        {"track regenerating named outputs", JobType::SAM3_TRACK, kRegenerateSoft, false, true},
        {"cleanup regenerate", JobType::VOID_CLEANUP, merged(kRegenerateSoft, {{"layer_id", 1}}), false, true},
        {"regenerate, no outputs named", JobType::EDGE_EXTEND, merged(edge, {{"matte_mode", "regenerate"}}), false,
         false},
        {"regenerate, empty outputs", JobType::EDGE_EXTEND,
         merged(edge, {{"matte_mode", "regenerate"}, {"_matte_regenerate_rels", Json::array()}}), false, false},
        {"continue", JobType::EDGE_EXTEND, merged(edge, {{"_matte_regenerate_rels", {kSoft}}}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The removal lasts for the remaining cases, so the retrack that needs the hard output has
        // to stand before this one.
        if (c.clear_hard) fs::remove_all(tmp / kHard);
        service.calls.clear();
        // Neither 0 nor 1, so a hook that did not run cannot pass for either expectation.
        open_during_run = 99;
        for (const char* op : {"track_segmentation_layers", "run_void_cleanup", "run_edge_extend"})
            service.hooks[op] = [this] { open_during_run = journal_count(tmp.path()); };
        svc::JobParams params{.values = c.params};
        EXPECT_EQ(dispatch(c.kind, params), Outcome::RAN);
        EXPECT_EQ(service.calls.size(), 1u);
        EXPECT_EQ(open_during_run, c.transaction ? 1u : 0u);
        EXPECT_EQ(journal_count(tmp.path()), 0u);
        EXPECT_EQ(params.values, c.params);
    }
}

TEST_F(Dispatch, SettlementCommitsOrRollsBackByOutcome) {
    // How the hooked pipeline call ends, after it has written its frame. `returns_cancelled`
    // requests the cancel on the context and returns normally, while `cancelled_error` throws.
    enum class Run { returns, returns_cancelled, cancelled_error, other_error, superseded_error };
    enum class Lease { none, current, lost_in_run };
    struct Case {
        const char* name;
        JobType kind;
        Json params;
        Lease lease;
        Run run;
        bool kept;  // the run's outputs stand
        std::optional<Outcome> outcome;  // none: the run's error reaches the caller
        bool superseded_flag;
        bool rolled_back_flag;
    };
    const Json vv = merged(kRegenerateSoft, {{"per_object", true}, {"_overlap", 8}});
    // Index 0 is disk number 1001, the very frame the hook writes, so the range covers the file
    // that is read back.
    const Json vv_ranged = merged(vv, {{"_matte_regenerate_frames", {0, 0}}});
    const Json mematte = kRegenerateSoft;
    const Json edge = merged(kRegenerateSoft, {{"layer_id", 1}, {"edge_slice", "a"}, {"soft_shift", 0}, {"soft_from", 0}});
    const Json retrack = {{"track_mode", "retrack"}};
    // The rules in play: a normal return commits unless the lease was lost; a cancel rolls back,
    // except for a whole-clip Vuro Vared run, which keeps what it wrote; a leased cancel that
    // returns counts as superseded, but one that throws still throws and sets no flag; a
    // rolled-back retrack is flagged whether it was cancelled or failed.
    const Case cases[] = {
        {"success commits", JobType::VURO_VARED_ALPHA, vv, Lease::none, Run::returns, true, Outcome::RAN, false, false},
        {"whole-clip Vuro Vared keeps a cancelled run", JobType::VURO_VARED_ALPHA, vv, Lease::none,
         Run::returns_cancelled, true, Outcome::RAN, false, false},
        {"... also when cancelled by error", JobType::VURO_VARED_ALPHA, vv, Lease::none, Run::cancelled_error, true,
         std::nullopt, false, false},
        {"a ranged one does not", JobType::VURO_VARED_ALPHA, vv_ranged, Lease::none, Run::returns_cancelled, false,
         Outcome::RAN, false, false},
        {"failure rolls back", JobType::VURO_VARED_ALPHA, vv, Lease::none, Run::other_error, false, std::nullopt,
         false, false},
        {"cancelled Edge Fix rolls back", JobType::EDGE_EXTEND, edge, Lease::none, Run::returns_cancelled, false,
         Outcome::RAN, false, false},
        {"leased cancel is superseded", JobType::MEMATTE_ALPHA, mematte, Lease::current, Run::returns_cancelled, false,
         Outcome::SUPERSEDED, true, false},
        {"leased cancel by error", JobType::MEMATTE_ALPHA, mematte, Lease::current, Run::cancelled_error, false,
         std::nullopt, false, false},
        {"lease lost during the run", JobType::MEMATTE_ALPHA, mematte, Lease::lost_in_run, Run::returns, false,
         Outcome::SUPERSEDED, true, false},
        {"current lease publishes", JobType::MEMATTE_ALPHA, mematte, Lease::current, Run::returns, true, Outcome::RAN,
         false, false},
        {"pipeline says superseded", JobType::MEMATTE_ALPHA, mematte, Lease::current, Run::superseded_error, false,
         Outcome::SUPERSEDED, true, false},
        {"cancelled retrack", JobType::SAM3_TRACK, retrack, Lease::none, Run::cancelled_error, false, std::nullopt,
         false, true},
        {"retrack cancelled in context", JobType::SAM3_TRACK, retrack, Lease::none, Run::returns_cancelled, false,
         Outcome::RAN, false, true},
        {"failed retrack", JobType::SAM3_TRACK, retrack, Lease::none, Run::other_error, false, std::nullopt, false,
         true},
    };
    const std::map<JobType, std::string> op = {{JobType::VURO_VARED_ALPHA, "run_per_object_vuro_vared"},
                                               {JobType::EDGE_EXTEND, "run_edge_extend"},
                                               {JobType::MEMATTE_ALPHA, "run_mematte"},
                                               {JobType::SAM3_TRACK, "track_segmentation_layers"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp / (kSoft + "/layer_1.1001.png"), "old");
        write_file(tmp / (kHard + "/layer_1.1001.png"), "old");
        // A fresh context per case: a cancel request left in a shared one would turn the following
        // cases into cancelled runs.
        tsy::progress::ProgressContext run_ctx{{.clip_name = "shot"}};
        eh::EditLine line;
        svc::JobParams params{.values = c.params};
        if (c.lease != Lease::none) params.edit_lease = line.begin_edit();
        const std::string rel = c.kind == JobType::SAM3_TRACK ? kHard : kSoft;
        service.hooks[op.at(c.kind)] = writes(rel, [&] {
            // Done after the frame is written and while the call is still running, so the dispatch
            // has to look at the lease again after the run.
            if (c.lease == Lease::lost_in_run) line.begin_edit();
            switch (c.run) {
                case Run::returns: break;
                case Run::returns_cancelled: run_ctx.request_cancel(); break;
                case Run::cancelled_error: throw tsy::JobCancelledError("stopped");
                case Run::other_error: throw tsy::EngineError("engine died");
                case Run::superseded_error: throw eh::SupersededEdit("newer stroke");
            }
        });
        // Stays empty when the run's error reaches the caller, which is what an empty `outcome` in
        // the case means. SupersededEdit has no handler here: the dispatch must turn it into
        // SUPERSEDED, and an escape fails the test.
        std::optional<Outcome> outcome;
        try {
            outcome = svc::run_pipeline_job(service, c.kind, clip, &session, params, &run_ctx);
        } catch (const tsy::JobCancelledError&) {
            EXPECT_EQ(c.run, Run::cancelled_error);
        } catch (const tsy::EngineError&) {
            EXPECT_EQ(c.run, Run::other_error);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(open_during_run, 1u);
        EXPECT_EQ(frame(rel), c.kept ? "new" : "old");
        EXPECT_EQ(journal_count(tmp.path()), 0u);
        EXPECT_EQ(params.values.contains(svc::EDIT_SUPERSEDED), c.superseded_flag);
        EXPECT_EQ(params.values.contains(svc::TRACK_ROLLED_BACK), c.rolled_back_flag);
        EXPECT_EQ(without_flags(params.values), c.params);
    }
    // Without a transaction a superseded edit still ends quietly.
    service.hooks["run_matte_review"] = [] { throw eh::SupersededEdit("newer stroke"); };
    svc::JobParams plain{.values = {{"layer_id", 1}}};
    EXPECT_EQ(dispatch(JobType::MATTE_REVIEW, plain), Outcome::SUPERSEDED);
    EXPECT_EQ(plain.values[std::string(svc::EDIT_SUPERSEDED)], true);
}

TEST_F(Dispatch, AFailedSettlementIsLoggedAndKeepsTheSnapshot) {
    tsy::logging::LogCapture logs;
    // The run leaves a file where the output's folder was: the rollback cannot put it back.
    auto breaks_rollback = [this](std::function<void()> then) {
        return [this, then] {
            // With a plain file at alpha/Soft, no folder layer_1 can exist beneath it, so putting
            // the snapshot back fails on the file system.
            fs::remove_all(tmp / "alpha/Soft");
            write_file(tmp / "alpha/Soft", "in the way");
            then();
        };
    };
    service.hooks["run_mematte"] = breaks_rollback([] { throw tsy::EngineError("engine died"); });
    svc::JobParams failing{.values = kRegenerateSoft};
    // The caller gets the pipeline's own error; the failed rollback goes to the log and does not
    // replace it.
    EXPECT_THROW(dispatch(JobType::MEMATTE_ALPHA, failing), tsy::EngineError);
    EXPECT_TRUE(logs.contains("Failed to settle matte output after regenerate error"));
    EXPECT_EQ(journal_count(tmp.path()), 1u);  // left for the next job's recovery

    // The blocking file goes first, since the frame cannot be written beneath it. The retained
    // journal is dropped too, otherwise the next dispatch would find it and try to recover it
    // before running.
    fs::remove(tmp / "alpha/Soft");
    write_file(tmp / (kSoft + "/layer_1.1001.png"), "old");
    fs::remove_all(tmp / ".tessaly/matte_transactions");
    service.hooks["run_mematte"] = breaks_rollback([] { throw eh::SupersededEdit("newer stroke"); });
    svc::JobParams superseded{.values = kRegenerateSoft};
    // Reporting SUPERSEDED would claim that the old output is back, so here the failed rollback is
    // raised instead of just logged.
    try {
        dispatch(JobType::MEMATTE_ALPHA, superseded);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The exact text matters for the type too: a filesystem_error is also a runtime_error and
        // would land in this handler if it escaped unwrapped.
        EXPECT_EQ(std::string(e.what()), "Superseded edit could not be rolled back; recovery snapshot retained");
        EXPECT_THROW(std::rethrow_if_nested(e), std::filesystem::filesystem_error);
    }
    EXPECT_FALSE(superseded.values.contains(svc::EDIT_SUPERSEDED));
}

TEST_F(Dispatch, AFailedCommitRollsBackAndReportsTheCommitsError) {
    // The run leaves a folder where the journal was, so the commit cannot record itself.
    service.hooks["run_mematte"] = writes(kSoft, [this] {
        for (const auto& e : fs::directory_iterator(tmp / ".tessaly/matte_transactions"))
            if (e.path().extension() == ".json") {
                // A directory under the journal's name cannot be written as a file, and the run
                // itself returns normally, so the error comes from the commit.
                fs::remove(e.path());
                fs::create_directory(e.path());
            }
    });
    svc::JobParams params{.values = kRegenerateSoft};
    EXPECT_THROW(dispatch(JobType::MEMATTE_ALPHA, params), std::filesystem::filesystem_error);
    EXPECT_EQ(frame(kSoft), "old");
}

TEST_F(Dispatch, AMematteRangeIsWidenedBySmoothingWithinTheClip) {
    service.smoothing = {{1, 2}, {2, 3}};
    struct Case {
        Json frames;
        Json selected;
        bool brush;
        Json snapshot;  // disk numbers in the journal
    };
    // The widest smoothing among the selected layers is added at both ends, the result is cut to
    // frames 0 to 99, and 1001 is added for the disk number. For 10 to 20 with layers 1 and 2
    // (smoothing 2 and 3) that gives 7 to 23, or 1008 to 1024; for 90 to 98 with layer 2, 87 to
    // 101 is cut to 87 to 99, or 1088 to 1100. With an empty selection nothing is added.
    const Case cases[] = {
        {{10, 20}, {1, 2}, false, {1008, 1024}},
        {{10, 20}, {1, 2}, true, {1011, 1021}},  // a brush job keeps its frames
        {{10, 20}, {1}, false, {1009, 1023}},
        {{10, 20}, Json::array(), false, {1011, 1021}},
        {{0, 5}, {1}, false, {1001, 1008}},
        {{90, 98}, {2}, false, {1088, 1100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames.dump() + c.selected.dump());
        Json snapshot;
        service.hooks["run_mematte"] = [&] { snapshot = journal_entry()["frames"]; };
        // `_matte_regenerate_only` is given as well, since without it a MEMatte range is
        // snapshotted whole and no entry carries frames.
        Json values = merged(kRegenerateSoft, {{"_matte_regenerate_frames", c.frames},
                                               {"_matte_regenerate_only", c.frames},
                                               {"selected_layer_ids", c.selected}});
        if (c.brush) values[std::string(tb::FAST_FRAME)] = true;
        svc::JobParams params{.values = values};
        dispatch(JobType::MEMATTE_ALPHA, params);
        EXPECT_EQ(snapshot, c.snapshot);
    }
    // The widening asks only the selected layers.
    EXPECT_EQ(service.count("published_smoothing"), 7u);
}

// A matting regenerate clears a layer's frames before it makes them again: whether or not
// the caller names the outputs, the run is under a transaction over every frame it rewrites.
TEST_F(Dispatch, AMattingRegenerateSnapshotsWhatItRewritesEvenWhenNoOutputsAreNamed) {
    const std::string pre1 = "alpha/Pre_Soft/layer_1", pre2 = "alpha/Pre_Soft/layer_2";
    // Layer 2 gets no folder on disk, yet the whole-session case expects it in the journal: an
    // output that does not exist yet is recorded too.
    write_file(tmp / (pre1 + "/layer_1.1001.png"), "old");
    const Json vv = {{"matte_mode", "regenerate"}, {"per_object", true}, {"_overlap", 8}};
    const Json mematte = {{"matte_mode", "regenerate"}, {"per_object", true}};
    struct Case {
        const char* name;
        JobType kind;
        Json params;
        const char* op;
        std::vector<std::string> snapshot;  // the journal's live outputs
        bool whole;                         // no entry is limited to a frame range
    };
    // A range narrows the snapshot just in the last case, where the frames to remake are listed.
    // In the other ranged cases whole layers are rewritten, so a snapshot of frame 0 alone could
    // not bring the rest back. Per-layer MEMatte also covers the layer's settings file, even when
    // the caller names the folder alone.
    const Case cases[] = {
        {"Vuro Vared, one layer", JobType::VURO_VARED_ALPHA, merged(vv, {{"selected_layer_ids", {1}}}),
         "run_per_object_vuro_vared", {pre1}, true},
        {"Vuro Vared, every layer of the session", JobType::VURO_VARED_ALPHA, vv, "run_per_object_vuro_vared",
         {pre1, pre2}, true},
        {"Vuro Vared over a range remakes the whole layer", JobType::VURO_VARED_ALPHA,
         merged(vv, {{"selected_layer_ids", {1}}, {"_matte_regenerate_frames", {0, 0}}}), "run_per_object_vuro_vared",
         {pre1}, true},
        {"MEMatte per layer", JobType::MEMATTE_ALPHA, merged(mematte, {{"selected_layer_ids", {1}}}),
         "run_per_object_mematte", {kSoft, "alpha/Soft/layer_1.run_settings.json"}, true},
        {"MEMatte of the clip's own mask", JobType::MEMATTE_ALPHA, {{"matte_mode", "regenerate"}}, "run_mematte",
         {"alpha/Soft"}, true},
        {"MEMatte over named outputs and a range, without the frames to remake", JobType::MEMATTE_ALPHA,
         merged(kRegenerateSoft, {{"_matte_regenerate_frames", {0, 0}}, {"per_object", true}}),
         "run_per_object_mematte", {kSoft, "alpha/Soft/layer_1.run_settings.json"}, true},
        {"MEMatte remaking only the range", JobType::MEMATTE_ALPHA,
         merged(kRegenerateSoft,
                {{"_matte_regenerate_frames", {0, 0}}, {"_matte_regenerate_only", {0}}, {"per_object", true}}),
         "run_per_object_mematte", {kSoft, "alpha/Soft/layer_1.run_settings.json"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> snapshot;
        bool whole = true;
        // Hooks from the case before refer to that iteration's locals and must not be called
        // again.
        service.hooks.clear();
        service.hooks[c.op] = [&] {
            for (const auto& e : fs::directory_iterator(tmp / ".tessaly/matte_transactions"))
                if (e.path().extension() == ".json") {
                    const Json journal = tsy::json::loads(read_file(e.path()));
                    for (const Json& entry : journal["backups"]) {
                        snapshot.push_back(entry["live"].get<std::string>());
                        whole = whole && !entry.contains("frames");
                    }
                }
            write_file(tmp / (pre1 + "/layer_1.1001.png"), "half");
            write_file(tmp / (kSoft + "/layer_1.1001.png"), "half");
            throw tsy::EngineError("the host ended");
        };
        svc::JobParams params{.values = c.params};
        EXPECT_THROW(dispatch(c.kind, params), tsy::EngineError);
        std::sort(snapshot.begin(), snapshot.end());
        EXPECT_EQ(snapshot, c.snapshot);
        EXPECT_EQ(whole, c.whole);
        // The failed run leaves the mattes it had replaced.
        EXPECT_EQ(frame(c.kind == JobType::VURO_VARED_ALPHA ? pre1 : kSoft), "old");
        EXPECT_EQ(journal_count(tmp.path()), 0u);
        // The output outside the transaction still holds "half" and is reset by hand for the next
        // case.
        write_file(tmp / (pre1 + "/layer_1.1001.png"), "old");
        write_file(tmp / (kSoft + "/layer_1.1001.png"), "old");
    }
}

TEST_F(Dispatch, ABrushJobRunsInsideAnInterruptibleRequest) {
    std::optional<fs::path> cancel_file;
    std::optional<Json> brush_params;
    service.hooks["run_mematte"] = [&] {
        cancel_file = ctx.trimap_cancel_file;
        brush_params = ctx.trimap_brush_params;
    };
    svc::JobParams brush{.values = {{tb::FAST_FRAME, true}}};
    dispatch(JobType::MEMATTE_ALPHA, brush);
    ASSERT_TRUE(cancel_file);
    EXPECT_FALSE(fs::exists(*cancel_file));
    EXPECT_EQ(brush_params, brush.values);

    // The same context again: an ordinary job has to see neither the cancel file nor the brush
    // parameters of the job before.
    svc::JobParams plain{.values = Json::object()};
    dispatch(JobType::MEMATTE_ALPHA, plain);
    EXPECT_EQ(cancel_file, std::nullopt);
    EXPECT_EQ(brush_params, std::nullopt);
}

TEST_F(Dispatch, SoftMatteReviewFoldersJoinAMematteSnapshot) {
    const std::string mematte_1 = tsy::shotdirs::alpha_layer_subdir("mematte", 1);
    const std::string mematte_3 = tsy::shotdirs::alpha_layer_subdir("mematte", 3);
    // Layer 1 has a review folder inside the clip. Layer 3's is a link to a folder outside it, and
    // is expected to stay out of the snapshot.
    fs::create_directories(tmp / "review/layer_1/.review_fix");
    TempDir elsewhere;
    fs::create_directories(elsewhere / "layer_3/.review_fix");
    fs::create_directories(tmp / "review");
    fs::create_symlink(elsewhere / "layer_3", tmp / "review/layer_3");
    const auto layers = make_session({3, 0, 1});
    service.strands = {"review/strands"};

    auto [rels, folders] =
        svc::detail::_with_soft_rollback(service, clip, &layers, {mematte_3, "./" + mematte_1 + "/"}, std::nullopt);
    // The spelling with a leading "./" and a trailing slash still matches layer 1's output and is
    // handed back unchanged; the review folder is appended after the given entries.
    EXPECT_EQ(rels, (std::vector<std::string>{mematte_3, "./" + mematte_1 + "/", "review/layer_1"}));
    // Absent folders stay absent, which differs from an empty list: the strands folders are not
    // even asked for.
    EXPECT_EQ(folders, std::nullopt);
    EXPECT_EQ(service.count("rollback_folders"), 0u);

    // An empty list is a given one, so the strands folder is added to it; without a session there
    // are no layers whose review folders could join.
    auto [rels2, folders2] =
        svc::detail::_with_soft_rollback(service, clip, nullptr, {"alpha/x"}, std::vector<std::string>{});
    EXPECT_EQ(rels2, std::vector<std::string>{"alpha/x"});
    EXPECT_EQ(folders2, std::vector<std::string>{"review/strands"});
    auto [rels3, folders3] =
        svc::detail::_with_soft_rollback(service, clip, nullptr, {}, std::vector<std::string>{"a"});
    EXPECT_EQ(folders3, (std::vector<std::string>{"a", "review/strands"}));
}

}  // namespace dispatch_test
}  // namespace svc_test
