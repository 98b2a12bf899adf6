/*
 * Checks the three removals on a temporary clip: what each one takes, what it refuses and the
 * exact warning it logs. Most cases run the real deletion module and then look at the disk. Where
 * a report is hard to produce, a scoped override answers in its place, and a scoped gate plays the
 * part of a running job. Both last until the end of their block, so the braces inside the tests
 * decide which steps they affect.
 */
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/passwrite/passwrite.h"
#include "backend/passwrite/tests/support.h"

namespace removal_test {

namespace fs = std::filesystem;
namespace pw = tsy::passwrite;
namespace del = tsy::deletion;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using namespace tsy::passwrite_testing;

// Shared empty job list for the calls where no job should stand in the way.
const std::vector<const tsy::workline::GPUJob*> kNoJobs;

std::vector<std::string> warnings(const LogCapture& capture) { return capture.messages("backend.passwrite", Level::warning); }

TEST(LiveUids, TrimmedLowerCasedAndEmptySkipped) {
    // The blank entry is kept as "", while the entry that is already empty is dropped. Both
    // spellings of abc123 fall together.
    EXPECT_EQ(pw::live_uid_set({"  ABC123 ", "abc123", "", "   ", "Def"}), (std::set<std::string>{"abc123", "", "def"}));
    EXPECT_TRUE(pw::live_uid_set({}).empty());
}

class Removal : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    // The live list holds this layer's own uid, so a folder stamped for it counts as the target
    // and not as another live layer's.
    tsy::deletion::LayerFootprint layer = make_layer(3);
    std::vector<std::string> live{layer.artifact_uid};

    void SetUp() override { fs::create_directories(root); }
    // Counts everything below the clip's trash, folders included. The error code keeps a trash
    // that was never created from throwing, and the count is then 0.
    std::size_t trashed() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root / ".tessaly/trash", ec), end; !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }
};

TEST_F(Removal, OutputOwnershipIsAskedWithTheClassifiedContainer) {
    // An empty uid leaves just the number to go by. A folder called layer_3 is still refused here
    // because notes is no declared container: the name alone proves nothing.
    auto outside = pw::_output_target_allowed(root, root / "notes/layer_3", {3, ""}, {});
    EXPECT_FALSE(outside.first);
    EXPECT_EQ(outside.second, "not inside a declared container");
    EXPECT_TRUE(pw::_output_target_allowed(root, root / "alpha/Soft/layer_3", {3, ""}, {}).first);
    EXPECT_FALSE(pw::_output_target_allowed(root, root / "source/plate_1", {3, ""}, {}).first);
}

TEST_F(Removal, LayerOutputMovesTheFolderIntoTheTrash) {
    write_frames(root / "alpha/Pre_Soft/layer_3", 3);
    stamp(root / "alpha/Pre_Soft/layer_3", layer, "vuro_vared");
    // A neighbour in the same engine folder, to show that the removal stops at its own layer.
    write_frames(root / "alpha/Pre_Soft/layer_4", 1);
    EXPECT_TRUE(pw::delete_layer_output(root, 3, "alpha/Pre_Soft", live, kNoJobs, {.layer = &layer, .trash_root = fs::path()}));
    EXPECT_FALSE(fs::exists(root / "alpha/Pre_Soft/layer_3"));
    EXPECT_TRUE(fs::exists(root / "alpha/Pre_Soft/layer_4"));
    EXPECT_GT(trashed(), 0u);  // an empty trash_root is the clip's own trash
}

TEST_F(Removal, LayerOutputRefusals) {
    write_frames(root / "alpha/Soft/layer_3", 1);
    LogCapture capture;
    // Each of these is refused by name, one warning apiece, although the first three have
    // something to do with a folder that exists.
    for (const char* bad : {"../alpha/Soft", "alpha/Soft/..", "alpha", "review"}) {
        EXPECT_FALSE(pw::delete_layer_output(root, 3, bad, live, kNoJobs));
    }
    EXPECT_EQ(warnings(capture).front(), "delete_layer_output: refusing unknown dir_name '../alpha/Soft'");
    EXPECT_EQ(warnings(capture).size(), 4u);

    capture.clear();
    // The name is valid but this layer has no such output, so the answer is false and the log
    // stays empty.
    EXPECT_FALSE(pw::delete_layer_output(root, 3, "alpha/Hard", live, kNoJobs));  // nothing there
    EXPECT_TRUE(warnings(capture).empty());

    auto owner = make_layer(3);
    stamp(root / "alpha/Soft/layer_3", owner, "mematte");
    // Both layers are live and share number 3. The folder is stamped for the second while the
    // removal is asked for the first, so the stamp has to overrule the matching folder name.
    const std::vector<std::string> both{layer.artifact_uid, owner.artifact_uid};
    EXPECT_FALSE(pw::delete_layer_output(root, 3, "alpha/Soft", both, kNoJobs, {.layer = &layer}));
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_EQ(warnings(capture)[0], "delete_layer_output: refusing " + (root / "alpha/Soft/layer_3").string() +
                                        " -- identity stamp names live layer " + owner.artifact_uid);
    EXPECT_TRUE(fs::exists(root / "alpha/Soft/layer_3"));
}

// Three reports are played through in turn: blocked by a job, deferred, and removed. The return
// value must follow both the report and what is on disk afterwards.
TEST_F(Removal, ReportsOfTheDeletionModuleDecide) {
    write_frames(root / "alpha/Soft/layer_3", 1);
    const int a = 0, b = 0;
    const std::vector<const tsy::workline::GPUJob*> jobs{fake_job(a), fake_job(b)};
    {
        // Two jobs are held by the gate, so the same label appears twice in the warning, joined by
        // a comma.
        ScopedGate gate({fake_job(a), fake_job(b)}, "MEMATTE_ALPHA job");
        LogCapture capture;
        EXPECT_FALSE(pw::delete_layer_output(root, 3, "alpha/Soft", live, jobs));
        EXPECT_EQ(warnings(capture), std::vector<std::string>{
                                         "delete_layer_output: refused, MEMATTE_ALPHA job, MEMATTE_ALPHA job is running"});
        EXPECT_TRUE(fs::exists(root / "alpha/Soft/layer_3"));
    }
    {
        // A removal that finished in the background: judged by the disk afterwards.
        del::detail::ScopedApplyOverride deferred([](const del::DeletionPlan& plan, del::Jobs, const del::ApplyOptions&) {
            // The override deletes the folder itself, so it is already gone when the caller looks,
            // and a deferred report then counts as success.
            fs::remove_all(plan.paths.at(0).path);
            return del::DeletionReport{.deferred = true};
        });
        LogCapture capture;
        EXPECT_TRUE(pw::delete_layer_output(root, 3, "alpha/Soft", live, kNoJobs));
        EXPECT_EQ(capture.messages("backend.passwrite", Level::info),
                  std::vector<std::string>{"delete_layer_output: " + (root / "alpha/Soft/layer_3").string() +
                                           " was in use and is being removed in the background"});
    }
    // The step before deleted the folder. It is put back so that a report claiming success can be
    // contradicted by the disk.
    write_frames(root / "alpha/Soft/layer_3", 1);
    del::detail::ScopedApplyOverride claims([](const del::DeletionPlan&, del::Jobs, const del::ApplyOptions&) {
        return del::DeletionReport{.removed = true};
    });
    EXPECT_FALSE(pw::delete_layer_output(root, 3, "alpha/Soft", live, kNoJobs));  // the folder is still there
}

TEST_F(Removal, LayerOutputHandsTheReviewFixRowToTheReviewRemoval) {
    write_frames(root / "review/layer_3/.review_fix", 2);
    EXPECT_TRUE(pw::delete_layer_output(root, 3, ".review_fix", live, kNoJobs));
    EXPECT_FALSE(fs::exists(root / "review/layer_3/.review_fix"));
    // The artefact goes and its folder stays. That is why the second call below finds a review
    // folder, but nothing in it to remove, and returns false.
    EXPECT_TRUE(fs::is_directory(root / "review/layer_3"));
    EXPECT_FALSE(pw::delete_layer_output(root, 3, ".review_fix", live, kNoJobs));  // nothing left to clear
}

TEST_F(Removal, CleanupRunPaths) {
    const fs::path run = root / "cleanup/Cleanup/layer_3/v001";
    write_frames(run, 2);
    // The manifest is the only source of the uid in this test. It comes out in the plan below as
    // "ABC", with its case unchanged.
    write_file(run / "params.json", R"({"layer_uid": "ABC", "steps": 4})");
    // Has the shape of a run, but its container is not a declared one.
    fs::create_directories(root / "cleanup/Other/layer_3/v001");
    fs::create_directories(root / "cleanup/Cleanup/layer_3/v002/frames");
    fs::create_directories(root / "cleanup/Cleanup/layer_3/draft");
    fs::create_directories(tmp / "elsewhere/cleanup/Cleanup/layer_3/v001");
    fs::create_directories(root / "cleanup/K/layer_3");
    // This link leads out of the clip, so its resolved path fails the first check. The v003 link
    // stays inside the clip and gets as far as the link check, which is why the two expect
    // different warnings.
    fs::create_directory_symlink(tmp / "elsewhere/cleanup/Cleanup/layer_3/v001", root / "cleanup/K/layer_3/v009");
    fs::create_directory_symlink(run, root / "cleanup/Cleanup/layer_3/v003");

    const std::string not_run = "delete_cleanup_run: refusing a path that is not a run: ";
    struct Case {
        fs::path path;
        std::string warning;  // empty: no warning
    };
    // One case for each way out before the plan is made. The messages quote the path as it was
    // passed, not the resolved one, so the v009 case names the link and not its target.
    const Case cases[] = {
        {root / "cleanup/Cleanup/layer_3", not_run + (root / "cleanup/Cleanup/layer_3").string()},
        {root / "cleanup/Cleanup/layer_3/v002/frames", not_run + (root / "cleanup/Cleanup/layer_3/v002/frames").string()},
        {root / "cleanup/Cleanup/layer_3/draft", not_run + (root / "cleanup/Cleanup/layer_3/draft").string()},
        {root / "cleanup/Cleanup/layer_3/v004", ""},  // the right shape, not on disk
        {tmp / "elsewhere/cleanup/Cleanup/layer_3/v001",
         "delete_cleanup_run: " + (tmp / "elsewhere/cleanup/Cleanup/layer_3/v001").string() + " is not under " + root.string()},
        {root / "cleanup/K/layer_3/v009",
         "delete_cleanup_run: " + (root / "cleanup/K/layer_3/v009").string() + " is not under " + root.string()},
        {root / "cleanup/Other/layer_3/v001",
         "delete_cleanup_run: refusing " + (root / "cleanup/Other/layer_3/v001").string() +
             " -- not in a run-keyed container"},
        {root / "cleanup/Cleanup/layer_3/v003",
         "delete_cleanup_run: refusing " + (root / "cleanup/Cleanup/layer_3/v003").string() + " -- " +
             std::string(del::KEPT_REPARSE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // A new capture for each case, so a warning from one cannot satisfy the next.
        LogCapture capture;
        EXPECT_FALSE(pw::delete_cleanup_run(root, c.path, kNoJobs));
        EXPECT_EQ(warnings(capture), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    }
    // The v003 link points at this run, so its survival shows that the refusal did not reach
    // through the link.
    EXPECT_TRUE(fs::exists(run / "params.json"));

    del::DeletionPlan seen;
    {
        del::detail::ScopedApplyOverride spy([&](const del::DeletionPlan& plan, del::Jobs jobs, const del::ApplyOptions& o) {
            seen = plan;
            // The spy would otherwise be called again by apply. A null override inside it lets the
            // real deletion run, so the test gets both the plan and the effect on disk.
            del::detail::ScopedApplyOverride real(nullptr);
            return del::apply(plan, jobs, o);
        });
        EXPECT_TRUE(pw::delete_cleanup_run(root, run, kNoJobs));
    }
    EXPECT_FALSE(fs::exists(run));
    ASSERT_EQ(seen.layers.size(), 1u);
    // Number 3 comes from the folder name and the uid from params.json.
    EXPECT_EQ(seen.layers[0], (del::LayerFootprint{3, "ABC"}));
    ASSERT_EQ(seen.paths.size(), 1u);
    EXPECT_EQ(seen.paths[0].container, "cleanup/Cleanup");
    EXPECT_EQ(seen.paths[0].cls, "run-keyed");
    EXPECT_EQ(seen.paths[0].owner_id, 3);
    EXPECT_EQ(seen.paths[0].proof, "resolved by delete_cleanup_run");

    const fs::path bare = root / "cleanup/edge_extend/layer_3/v001";  // no run record: removed all the same
    write_frames(bare, 1);
    // The caller's record is used here, so the missing params.json is never looked for.
    EXPECT_TRUE(pw::delete_cleanup_run(root, bare, kNoJobs, {.layer = &layer}));
    EXPECT_FALSE(fs::exists(bare));
}

TEST_F(Removal, CleanupRunUnderAJob) {
    const fs::path run = root / "cleanup/Cleanup/layer_3/v001";
    write_frames(run, 1);
    const int job = 0;
    ScopedGate gate({fake_job(job)}, "VOID_CLEANUP job");
    LogCapture capture;
    // The same job is in the gate and in the list passed in. The refusal must come before anything
    // on disk is touched, so the run is still there afterwards.
    EXPECT_FALSE(pw::delete_cleanup_run(root, run, std::vector<const tsy::workline::GPUJob*>{fake_job(job)}));
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"delete_cleanup_run: refused, VOID_CLEANUP job is running"});
    EXPECT_TRUE(fs::exists(run));
}

// One layer with review artefacts in two places, its own review folder and an engine run. Both
// must end up in a single plan, each under its own container.
TEST_F(Removal, ReviewOutputClearsEveryReviewFolderOfTheLayer) {
    const fs::path own = root / "review/layer_3";
    const fs::path in_run = root / "alpha/Pre_Soft/layer_3";
    write_frames(own / ".review_fix", 2);
    write_file(own / "review.json", "{}");
    fs::create_directories(own / ".review_stage_a");
    // Engine frames beside the artefacts. They must not be planned, since the removal is for the
    // review and not for the engine's output.
    write_frames(in_run, 2);
    write_file(in_run / "review.json", "{}");
    fs::create_directories(in_run / ".review_recover");
    fs::create_directories(in_run / "soft_export");

    del::DeletionPlan seen;
    {
        del::detail::ScopedApplyOverride spy([&](const del::DeletionPlan& plan, del::Jobs jobs, const del::ApplyOptions& o) {
            seen = plan;
            del::detail::ScopedApplyOverride real(nullptr);
            return del::apply(plan, jobs, o);
        });
        EXPECT_TRUE(pw::delete_review_output(root, 3, live, kNoJobs));
    }
    std::vector<std::pair<std::string, std::string>> planned;
    for (const auto& item : seen.paths) planned.emplace_back(item.path.lexically_relative(root).string(), item.container);
    // The order is checked too: the engine run comes before the layer's own folder. Within a
    // folder the fixed names follow their order in the removal, and stage folders come after them.
    EXPECT_EQ(planned, (std::vector<std::pair<std::string, std::string>>{
                           {"alpha/Pre_Soft/layer_3/.review_recover", "alpha/Pre_Soft"},
                           {"alpha/Pre_Soft/layer_3/soft_export", "alpha/Pre_Soft"},
                           {"alpha/Pre_Soft/layer_3/review.json", "alpha/Pre_Soft"},
                           {"review/layer_3/.review_fix", "review"},
                           {"review/layer_3/review.json", "review"},
                           {"review/layer_3/.review_stage_a", "review"},
                       }));
    EXPECT_TRUE(fs::is_directory(own));
    // With its three artefacts gone, the first entry found in the engine folder has to be a frame.
    EXPECT_EQ(fs::directory_iterator(in_run)->path().extension(), ".png");  // engine frames stay
}

TEST_F(Removal, ReviewOutputRefusalsAndEmptyCases) {
    EXPECT_FALSE(pw::delete_review_output(root, 3, live, kNoJobs));  // no review folder
    // An existing but empty review folder gives the same quiet false as a missing one.
    fs::create_directories(root / "review/layer_3");
    LogCapture capture;
    EXPECT_FALSE(pw::delete_review_output(root, 3, live, kNoJobs));  // no artefact
    EXPECT_TRUE(capture.records().empty());

    fs::create_directories(root / "review/layer_3/soft_export");
    // One artefact is enough for success. The fix itself does not have to be present.
    EXPECT_TRUE(pw::delete_review_output(root, 3, live, kNoJobs));  // the Soft export alone
    EXPECT_FALSE(fs::exists(root / "review/layer_3/soft_export"));

    auto owner = make_layer(3);
    write_file(root / "review/layer_3/review.json", "{}");
    stamp(root / "review/layer_3", owner, "review");
    capture.clear();
    // The stamp names another live layer with the same number, so the folder is skipped. No items
    // are left to plan, and the answer is false.
    EXPECT_FALSE(pw::delete_review_output(root, 3, {layer.artifact_uid, owner.artifact_uid}, kNoJobs, {.layer = &layer}));
    ASSERT_EQ(warnings(capture).size(), 1u);
    EXPECT_TRUE(warnings(capture)[0].starts_with("delete_review_output: refusing " + (root / "review/layer_3").string()));
    EXPECT_TRUE(fs::exists(root / "review/layer_3/review.json"));

    const int job = 0;
    ScopedGate gate({fake_job(job)}, "MATTE_REVIEW job");
    capture.clear();
    // The owner is left out of the live list this time and no record is passed. The stamp no
    // longer stops the removal, which is how it gets as far as the job gate.
    EXPECT_FALSE(pw::delete_review_output(root, 3, live, std::vector<const tsy::workline::GPUJob*>{fake_job(job)}));
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"delete_review_output: refused, MATTE_REVIEW job is running"});

    // An empty report means nothing was removed, deferred or blocked. The answer must be false,
    // and with no job to name there is no warning.
    del::detail::ScopedApplyOverride nothing([](const del::DeletionPlan&, del::Jobs, const del::ApplyOptions&) {
        return del::DeletionReport{};
    });
    capture.clear();
    EXPECT_FALSE(pw::delete_review_output(root, 3, live, kNoJobs));
    EXPECT_TRUE(warnings(capture).empty());
}

}  // namespace removal_test
