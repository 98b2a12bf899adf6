// The per-object trimap run from its call to its layer loop: the options a caller must
// give, the entry checks, the publication set-up, the two scopes, the layers' records, the
// bar, each layer's analysis on real folders, and the progress reporters.
#include <gtest/gtest.h>

#include <type_traits>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/tests/kept_trimap.h"
#include "backend/alphaflow/trimap/trimap_run.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/promptbench/session.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace trimap_run_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace ft = tsy::clients::testing;
namespace nl = tsy::net_localize;
namespace tm = tsy::trimap_marks;
using af::detail::CandidatePtr;
using af::detail::TrimapAnalysis;
using tsy::Json;
using tsy::logging::LogCapture;
using tsy::testing::TempDir;

// Small and not square, so a swap of height and width is seen when the run reports its image size.
constexpr int H = 6, W = 8;

// Adds nothing to the mixin; it gives the tests an object on which the run can be called.
class Service : public af::MattingPipelinesMixin {};

// The options without a default, and no others. Tests change single fields of the returned value,
// so each one starts from the same base.
af::PerObjectTrimapOptions nine() {
    return {.engine = "mematte",
            .label = "MEMatte",
            .engine_params = Json{{"model_variant", "vits_real"}, {"trimap_erode_px", 20}},
            .host_run = [](const af::HostRunRequest&) -> std::int64_t { return 0; },
            .asset_attr = "mematte_asset",
            .selected_layer_ids = std::nullopt,
            .matte_mode = "continue",
            .mask_preprocess = nullptr,
            .highlight_rolloff = nullptr};
}

// --- the options a caller must give -------------------------------------------------------

template <class O>
concept all_nine = requires {
    O{.engine = "e", .label = "l", .engine_params = Json::object(), .host_run = af::HostRun{}, .asset_attr = "a",
      .selected_layer_ids = std::nullopt, .matte_mode = "continue", .mask_preprocess = nullptr,
      .highlight_rolloff = nullptr};
};
// These checks are concepts over a template parameter because a bad initialiser then makes the
// concept false. Written with the concrete type, it would stop the build.
template <class O>
concept without_highlight_rolloff = requires {
    O{.engine = "e", .label = "l", .engine_params = Json::object(), .host_run = af::HostRun{}, .asset_attr = "a",
      .selected_layer_ids = std::nullopt, .matte_mode = "continue", .mask_preprocess = nullptr};
};
template <class O>
concept without_selection = requires {
    O{.engine = "e", .label = "l", .engine_params = Json::object(), .host_run = af::HostRun{}, .asset_attr = "a",
      .matte_mode = "continue", .mask_preprocess = nullptr, .highlight_rolloff = nullptr};
};
template <class O>
concept with_a_misspelt_option = requires {
    O{.engine = "e", .label = "l", .engine_params = Json::object(), .host_run = af::HostRun{}, .asset_attr = "a",
      .selected_layer_ids = std::nullopt, .matte_mode = "continue", .mask_preprocess = nullptr,
      .highlight_rolloff = nullptr, .follow_rr = true};
};
// The positive check comes with the negative ones: without it a mistake in the shared field list
// would make all of them false and the negative checks would pass for the wrong reason.
static_assert(all_nine<af::PerObjectTrimapOptions>);
static_assert(!without_highlight_rolloff<af::PerObjectTrimapOptions>, "a left-out option must not compile");
static_assert(!without_selection<af::PerObjectTrimapOptions>, "none is a value and is given explicitly");
static_assert(!with_a_misspelt_option<af::PerObjectTrimapOptions>);
// With no default constructor, a caller cannot make an empty set of options and fill in some of
// them later.
static_assert(!std::is_default_constructible_v<af::PerObjectTrimapOptions>);
using Run = decltype(&af::MattingPipelinesMixin::_run_per_object_trimap);
// `Run` is a pointer to member, so the service it is called on counts as the first argument.
static_assert(std::is_invocable_v<Run, Service&, tsy::shotmemo::ClipEntry&, tsy::promptbench::Promptbench*,
                                  tsy::progress::ProgressContext&, af::PerObjectTrimapOptions>);
static_assert(!std::is_invocable_v<Run, Service&, tsy::shotmemo::ClipEntry&, tsy::promptbench::Promptbench*,
                                   tsy::progress::ProgressContext&, int, af::PerObjectTrimapOptions>,
              "four values before the options");
static_assert(!std::is_invocable_v<Run, Service&, tsy::shotmemo::ClipEntry&>);
static_assert(std::is_same_v<decltype(af::PerObjectTrimapOptions::temporal_smoothing), std::int64_t>);

// --- a clip on disk ------------------------------------------------------------------------

// Records what reaches the layer loop instead of running the per-layer pass.
class RecordingRun : public af::detail::TrimapRun {
public:
    using TrimapRun::TrimapRun;
    // Units per frame for the work after the host's pass, by object id: smoothing first, then R.
    // Set it before `run()`, since the bar is planned from it.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> tails_by_id{};
    // One entry for each layer turn, in order. The analysis is copied, so it can be read after the
    // run has ended; no value means that the layer had nothing to matte.
    std::vector<std::pair<CandidatePtr, std::optional<TrimapAnalysis>>> turns{};
    // Called inside the turn, while the run's clip I/O is still open. Use it to look at state that
    // is gone once `run()` returns.
    std::function<void(std::size_t)> on_turn{};

protected:
    // Replaces the per-layer work, so the host of the options is not called in tests that use this
    // class.
    void layer_turn(std::size_t index, const CandidatePtr& cand, const std::optional<TrimapAnalysis>& analysis) override {
        turns.emplace_back(cand, analysis);
        if (on_turn) on_turn(index);
    }
    // The number of turns becomes the result of `run()`, which is why tests expect 1 for one layer
    // and 2 for two.
    std::int64_t end_of_run() override { return static_cast<std::int64_t>(turns.size()); }
    // A layer that the test did not set gets {0, 1}: no smoothing and one unit for R. With the 11
    // units of the host's pass and sync, that makes 12 for each frame.
    std::pair<std::int64_t, std::int64_t> one_stage_tail(const tsy::promptbench::Layer& layer) override {
        if (auto hit = tails_by_id.find(layer.object_id); hit != tails_by_id.end()) return hit->second;
        return {0, 1};
    }
};

// The clip I/O of the tests: reads in place, writes into a folder of its own, and notes
// when it opens and closes in the fakes' log.
class NotingIO : public nl::LocalizedClipIO {
public:
    // The root goes to the base class, so reading stays in the clip's own folder and just the
    // outputs are sent elsewhere.
    NotingIO(fs::path root, fs::path out, std::shared_ptr<ft::CallLog> log)
        : LocalizedClipIO(std::move(root)), out_(std::move(out)), log_(std::move(log)) {
        log_->add("clip_io.open");
    }
    // Logged on destruction, so the place of this entry shows when the run let go of its clip I/O.
    ~NotingIO() override { log_->add("clip_io.close"); }
    // The folder is created on each request and the second argument is ignored.
    fs::path output_dir(const std::string& relative, bool) override {
        fs::create_directories(out_ / relative);
        return out_ / relative;
    }

private:
    fs::path out_;
    std::shared_ptr<ft::CallLog> log_;
};

class TrimapClip : public ::testing::Test {
protected:
    TempDir tmp{"tsy-trimap-run"};
    fs::path root = tmp.path() / "shot";
    fs::path out = tmp.path() / "work";
    const std::string soft_rel = tsy::shotdirs::alpha_subdir("mematte");
    ft::FakeClients fakes;
    // The run keeps using this service through the fakes' factories, which SetUp puts in place
    // before any test body.
    Service service;
    tsy::promptbench::Promptbench session;
    tsy::shotmemo::ClipEntry clip;
    tsy::progress::ProgressContext ctx;
    std::vector<std::string> warnings;
    std::vector<tsy::progress::ProgressReport> reports;
    // Pointers to objects that the run owns and destroys. After a run they serve for counting and
    // must not be followed.
    std::vector<nl::LocalizedClipIO*> opened;
    // While this guard lives, clip I/O is made by its factory; a test that does not set it works
    // in place.
    std::unique_ptr<nl::ClipIOFactoryGuard> io_guard;
    // File names of the present frames by position, rebuilt by each call of `frames`.
    std::vector<std::string> names;

    void SetUp() override {
        service.set_client_factories(fakes.factories());
        // The callbacks write into the fixture, so a test that uses a context of its own does not
        // fill `warnings` or `reports`.
        ctx.on_warning = [this](const std::string& text) { warnings.push_back(text); };
        ctx.on_progress = [this](const tsy::progress::ProgressReport& r) { reports.push_back(r); };
        clip.name = "shot_010";
        clip.root_path = root.string();
        clip.start_frame = 1001;
        frames(3);
    }

    // Starts from an empty folder, so frames of an earlier call with another count or extension
    // cannot remain. It also sets the input asset again, which undoes what a test case did to it.
    void frames(int n, const std::string& ext = ".png") {
        const fs::path dir = root / "source/plate_1/frames";
        fs::remove_all(dir);
        fs::create_directories(dir);
        names.clear();
        for (int i = 0; i < n; ++i) {
            names.push_back("plate." + std::to_string(1001 + i) + ext);
            ASSERT_TRUE(cv::imwrite((dir / names.back()).string(), cv::Mat(H, W, CV_8UC3, cv::Scalar(40, 80, 120))));
        }
        clip.input_asset = tsy::shotmemo::ClipAsset(dir.string(), tsy::shotmemo::ASSET_SEQUENCE);
    }
    // The run writes into a folder of its own, so what it prepares in place shows apart.
    void own_output() {
        // The factory is installed for all clip I/O made from here on, so call this before the run
        // starts.
        io_guard = std::make_unique<nl::ClipIOFactoryGuard>([this](const fs::path& r) {
            auto io = std::make_unique<NotingIO>(r, out, fakes.log);
            opened.push_back(io.get());
            return io;
        });
    }
    tsy::promptbench::LayerPtr layer(const std::string& name) { return session.create_layer(name); }
    fs::path tracked(const tsy::promptbench::Layer& l) const {
        return root / "alpha/Hard" / tsy::names::name("layer", l.object_id);
    }
    // Tracked masks of `l` at these frame positions: `value` inside a block, 0 around it.
    void track(const tsy::promptbench::Layer& l, const std::vector<int>& positions, int value = 255) {
        const fs::path dir = tracked(l);
        fs::create_directories(dir);
        // The folder is stamped with its owner and engine, the same identity that other tests
        // compare with `artifact_identity_matches`.
        tsy::layer_artifacts::stamp_artifact_identity(dir, tsy::promptbench::artifact_owner(l), "sam");
        // Positions count from 0. A position left out leaves a gap in the folder, which is how
        // tests make a frame without a mask.
        for (int i : positions) write_mask(dir, i, value);
    }
    void write_mask(const fs::path& dir, int i, int value) const {
        cv::Mat m = cv::Mat::zeros(H, W, CV_8UC1);
        // Columns 2..4 and rows 1..3 of the 8 x 6 plate, so the block touches no edge.
        m(cv::Rect(2, 1, 3, 3)).setTo(value);
        // The disk number is 1001 plus the position, the same numbers that `frames` gives the
        // plate.
        ASSERT_TRUE(cv::imwrite((dir / tsy::names::seq_name(dir, 1001 + i, "png")).string(), m));
    }
    std::shared_ptr<RecordingRun> make(const af::PerObjectTrimapOptions& options = nine()) {
        return std::make_shared<RecordingRun>(service, clip, &session, ctx, options);
    }
    // Keeps just the entries of the two scopes, so that calls to other fakes do not disturb
    // comparisons of the order.
    std::vector<std::string> ops() const {
        std::vector<std::string> seen;
        for (const auto& op : fakes.log->ops())
            if (op.starts_with("clip_io.") || op.starts_with("matting.loading_ahead")) seen.push_back(op);
        return seen;
    }
};

TEST_F(TrimapClip, TheNineRequiredOptionsAloneRunWithTheDefaultsOfTheOthers) {
    const auto a = layer("A");
    track(*a, {0, 1, 2});
    auto run = make();
    // One layer with masks, hence one turn.
    EXPECT_EQ(run->run(), 1);
    EXPECT_FALSE(run->options.keep_trimap_base);
    EXPECT_EQ(run->options.record_options, std::nullopt);
    EXPECT_EQ(run->options.local_margin, std::nullopt);
    EXPECT_FALSE(run->options.follow_r);
    EXPECT_EQ(run->options.temporal_smoothing, 0);
    EXPECT_EQ(run->options.regenerate_only, std::nullopt);
    EXPECT_EQ(run->smoothing, 0);
    // One stage, because neither R following the frames nor smoothing is asked for; three are used
    // when both are.
    EXPECT_EQ(run->stages, 1);
    EXPECT_EQ(run->shared->record_options, std::nullopt);
}

TEST_F(TrimapClip, TheServicesRunGoesThroughItsLayersAndLeavesBothScopes) {
    own_output();
    track(*layer("A"), {0, 1});
    // Goes through the service and thus the real layer loop, not through RecordingRun. The host
    // writes no frame and the layer is still counted.
    EXPECT_EQ(service._run_per_object_trimap(clip, &session, ctx, nine()), 1);
    // Loading ahead is the outer scope and clip I/O the inner one: opened second, closed first.
    EXPECT_EQ(ops(), (std::vector<std::string>{"matting.loading_ahead", "matting.loading_ahead.enter", "clip_io.open",
                                               "clip_io.close", "matting.loading_ahead.leave"}));
}

// --- entry ----------------------------------------------------------------------------------

TEST_F(TrimapClip, TheInputIsCheckedBeforeTheLayers) {
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no input", [this] { clip.input_asset.reset(); }, "Clip 'shot_010' missing input asset for MEMatte"},
        {"a video",
         [this] { clip.input_asset = tsy::shotmemo::ClipAsset((root / "plate.mov").string(), "video"); },
         "Per-object MEMatte requires an extracted image sequence"},
    };
    for (const Case& c : cases) {
        // Puts a good input back before each case, as the one before may have removed or replaced
        // it.
        frames(3);
        c.change();
        auto options = nine();
        options.selected_layer_ids = Json::array();  // the empty selection would be refused after
        try {
            // ADD_FAILURE throws nothing, so it is not swallowed by the catch below.
            make(options)->run();
            ADD_FAILURE() << c.what;
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
    }
    // Both errors come before the outer scope is opened, so the fakes see no request.
    EXPECT_FALSE(fakes.log->has("matting.loading_ahead"));
}

TEST_F(TrimapClip, NoVisibleLayerWarnsOnceAndTouchesNothing) {
    const auto a = layer("A");
    track(*a, {0});
    // The layer has a mask on disk, so visibility alone takes it out of the run.
    a->visible = false;
    LogCapture capture;
    // Ends with 0 and a warning and not with an exception: nothing to do is not treated as a
    // failure here.
    EXPECT_EQ(make()->run(), 0);
    EXPECT_EQ(warnings, std::vector<std::string>{"No visible layers to process"});
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME).empty());
    EXPECT_FALSE(fs::exists(root / soft_rel)) << "no folder prepared";
    EXPECT_TRUE(ops().empty()) << "no scope opened";
}

TEST_F(TrimapClip, ARunWithoutMasksNamesTheTrackedMaskFolderAndWritesNothing) {
    const auto a = layer("A");
    // A keyed folder without PNGs counts for nothing.
    fs::create_directories(root / "keyer/out");
    // An external layer reads its masks from this folder, given relative to the clip's root, and
    // not from the tracked mask folder.
    a->source = "external";
    a->masks_dir_str = "keyer/out";
    try {
        make()->run();
        ADD_FAILURE() << "the run went on";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "MEMatte: no non-empty masks found under " + (root / "alpha/Hard").string() +
                                             " - nothing to matte. Track the layers first, or check that the masks "
                                             "are on the storage this machine reads.");
    }
    // Stronger than looking for the layer's own folder: not even the parent of masks and results
    // was created.
    EXPECT_FALSE(fs::exists(root / "alpha"));
    EXPECT_TRUE(ops().empty());
}

TEST_F(TrimapClip, KeyedMasksAloneLetTheRunGoOn) {
    const auto a = layer("A");
    const auto b = layer("B");  // neither tracked nor keyed: its turn comes all the same
    const fs::path keyed = root / "keyer/out";
    fs::create_directories(keyed);
    write_mask(keyed, 0, 0);  // black, but a keyed frame is covered when it was read
    // Frame 1 gets no file, so the layer has a gap between two covered frames.
    write_mask(keyed, 2, 0);
    a->source = "external";
    a->masks_dir_str = "keyer/out";
    auto run = make();
    // Both layers get a turn, although just one has masks. A single layer with masks is enough for
    // the run to go on.
    EXPECT_EQ(run->run(), 2);
    ASSERT_EQ(run->turns.size(), 2u);
    const auto& [cand, analysis] = run->turns[0];
    EXPECT_EQ(cand->mask_dir, keyed);
    EXPECT_EQ(cand->mask_age_dir, keyed) << "a keyed layer never asks the resolver";
    EXPECT_EQ(cand->on_disk, 2);
    ASSERT_TRUE(analysis);
    // The masks are black, so true here comes from the files having been read and not from their
    // pixels.
    EXPECT_EQ(analysis->summary.nonempty(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(analysis->first, 0u);
    EXPECT_EQ(analysis->last, 2u);
    EXPECT_EQ(analysis->mask_names[1], std::nullopt) << "the missing file in between";
    // The range runs from the first to the last covered frame, and with no results yet all of it
    // is to do, the gap at position 1 included.
    EXPECT_EQ(analysis->todo, (std::vector<af::Position>{0, 1, 2}));

    const auto& [missing, nothing] = run->turns[1];
    EXPECT_EQ(missing->on_disk, 0) << "a missing mask folder holds nothing";
    EXPECT_FALSE(fs::exists(missing->mask_dir));
    // No masks, no analysis: the layer loop has to accept a turn without one.
    EXPECT_FALSE(nothing);
    // With no covered range, the whole clip counts as lying beyond it.
    EXPECT_EQ(missing->beyond, names);
}

TEST_F(TrimapClip, TheFirstLineNamesTheEngineParametersInTheirOrder) {
    track(*layer("A"), {0});
    LogCapture capture;
    make()->run();
    const auto lines = capture.messages(af::LOGGER_NAME);
    // An ASSERT, because the two lines are read by index right after.
    ASSERT_GE(lines.size(), 2u);
    // The parameters follow the order in which `nine()` lists them.
    EXPECT_EQ(lines[0], "Per-object MEMatte for 'shot_010': model_variant=vits_real, trimap_erode_px=20");
    EXPECT_EQ(lines[1], "Per-object MEMatte: 1 objects x 3 frames");
}

TEST_F(TrimapClip, WithoutALeaseTheLayerFoldersArePreparedInPlace) {
    own_output();
    const auto a = layer("A");
    const auto b = layer("B");
    track(*a, {0});
    auto run = make();
    run->run();
    // Layer B has no masks and still gets its folders, so preparation does not depend on what was
    // tracked.
    for (const auto& l : {a, b}) {
        const std::string leaf = tsy::names::name("layer", l->object_id);
        // The same folder is looked for twice: in the clip itself and where the clip I/O writes.
        // Having separate outputs is what lets the test tell the two apart.
        for (const fs::path& base : {root / soft_rel, out / soft_rel})
            EXPECT_TRUE(tsy::layer_artifacts::artifact_identity_matches(base / leaf, tsy::promptbench::artifact_owner(*l),
                                                                        "mematte"))
                << base / leaf;
    }
    EXPECT_EQ(run->publication, std::nullopt);
    ASSERT_EQ(opened.size(), 1u);
}

TEST_F(TrimapClip, UnderAnEditLeaseNothingIsPreparedInPlaceAndTwelveFoldersAreSeeded) {
    own_output();
    tsy::edit_history::EditLine line;
    // A lease in the context is what switches the run from preparing folders in place to
    // publishing.
    ctx.edit_lease = line.begin_edit();
    ctx.edit_seed_frames = std::vector<std::int64_t>{1, 2};
    const auto a = layer("A");
    const auto b = layer("B");
    track(*a, {0});
    nl::Publication seen;
    auto run = make();
    // Copied during the turn, since the clip I/O that holds the publication is gone when `run()`
    // returns.
    run->on_turn = [&](std::size_t) { seen = *run->loc->publication(); };
    run->run();
    // The clip's own result folder must stay untouched until the edit is published.
    EXPECT_FALSE(fs::exists(root / soft_rel));
    // Layer B has no masks, yet its folder exists on the working side.
    EXPECT_TRUE(fs::is_directory(out / soft_rel / tsy::names::name("layer", b->object_id)));
    EXPECT_EQ(seen.publication_lease, ctx.edit_lease);
    EXPECT_EQ(seen.seed_frames, ctx.edit_seed_frames);
    std::vector<std::string> expected;
    for (const auto& l : {a, b}) {
        const std::string leaf = tsy::names::name("layer", l->object_id);
        // Each layer gives its own folder and then five picture folders below it. Two layers make
        // 2 x (1 + 5) = 12, in layer order.
        expected.push_back(leaf);
        for (const char* view : {"trimap", "trimap_base", "trimap_carried", "trimap_hand", "smoothed"})
            expected.push_back(leaf + "/" + view);
    }
    EXPECT_EQ(seen.seed_folders, expected);
    EXPECT_EQ(seen.seed_folders.size(), 12u);
}

// --- the two scopes -----------------------------------------------------------------------------

TEST_F(TrimapClip, TheScopesAreLeftInnermostFirstOnEveryWayOut) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;  // empty: the run reaches its end
    };
    const fs::path dir = root / "source/plate_1/frames";
    // The failures come at different depths: listing the frames, reading the first one, and a
    // cancel after the clip I/O has opened. The log has to be the same for each of them.
    const std::vector<Case> cases = {
        {"to the end", [] {}, ""},
        {"no input frames", [&] { fs::remove_all(dir); fs::create_directories(dir); },
         "Clip 'shot_010' has no input frames for MEMatte"},
        {"unreadable first frame",
         [&] { tsy::testing::write_file(dir / "plate.1001.png", "not a picture"); },
         "Clip 'shot_010': could not read plate.1001.png"},
        {"cancelled inside", [] {}, "cancel"},
    };
    own_output();
    track(*layer("A"), {0});
    for (const Case& c : cases) {
        // Restores three readable frames, as the two cases before may have emptied the folder or
        // spoiled its first picture.
        frames(3);
        c.arrange();
        fakes.log->clear();
        // A context for each case, so a cancel requested in one cannot stop another.
        tsy::progress::ProgressContext job;
        // "cancel" stands for the exception type and not for a message; the catch below gives it
        // the same text.
        if (c.error == "cancel") {
            // The cancel comes once the clip I/O is open.
            io_guard.reset();
            // The old guard is ended on its own line first. A plain assignment would build the new
            // guard before the old one is destroyed, and the two would end in the wrong order.
            io_guard = std::make_unique<nl::ClipIOFactoryGuard>([this, &job](const fs::path& r) {
                // Requested while the factory runs, so the run meets the cancel with both scopes
                // already entered.
                job.request_cancel();
                return std::make_unique<NotingIO>(r, out, fakes.log);
            });
        }
        // Takes `job` and not the fixture's context, since that is where the cancel is requested.
        auto run = std::make_shared<RecordingRun>(service, clip, &session, job, nine());
        std::string error;
        try {
            run->run();
        } catch (const tsy::JobCancelledError&) {
            error = "cancel";
        } catch (const tsy::RuzevuzidError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.what;
        // Five entries on each way out: both scopes opened, then left in the reverse order,
        // whether the run ended, failed or was cancelled.
        EXPECT_EQ(ops(), (std::vector<std::string>{"matting.loading_ahead", "matting.loading_ahead.enter",
                                                   "clip_io.open", "clip_io.close", "matting.loading_ahead.leave"}))
            << c.what;
    }
}

TEST_F(TrimapClip, AFirstFrameWithoutAPngHeaderIsReadForItsSize) {
    // With JPEG frames the size cannot come from a PNG header, so the first picture has to be
    // decoded.
    frames(2, ".jpg");
    track(*layer("A"), {0});
    auto run = make();
    run->run();
    EXPECT_EQ(run->h_img, H);
    EXPECT_EQ(run->w_img, W);
}

// --- gathering ------------------------------------------------------------------------------------

TEST_F(TrimapClip, AHintEngineLooksForTheLayersOwnResult) {
    const auto a = layer("A");
    const auto b = layer("B");
    track(*a, {0});
    track(*b, {0});
    const fs::path owned = root / "alpha/Pre_Soft" / tsy::names::name("layer", b->object_id);
    // Just layer B has a result folder stamped with its own identity. A has none and so gets no
    // hint.
    fs::create_directories(owned);
    tsy::layer_artifacts::stamp_artifact_identity(owned, tsy::promptbench::artifact_owner(*b), "vuro_vared");
    auto options = nine();
    // This one parameter is what turns on the search for hints.
    options.engine_params = Json{{"adaptive_trimap", true}};
    LogCapture capture;
    auto run = make(options);
    run->run();
    EXPECT_EQ(run->hint_engine, "vuro_vared");
    ASSERT_EQ(run->candidates.size(), 2u);
    // A missing hint is no error: the layer stays a candidate and the absence is logged.
    EXPECT_EQ(run->candidates[0]->hint_dir, std::nullopt);
    EXPECT_EQ(run->candidates[1]->hint_dir, owned);
    EXPECT_TRUE(capture.contains("Object " + std::to_string(a->object_id) + " (" + a->name +
                                 "): vuro_vared hint absent (no owned result)"));
    EXPECT_TRUE(capture.contains("Object " + std::to_string(b->object_id) + " (" + b->name +
                                 "): vuro_vared hint from " + owned.string()));

    // Without the adaptive trimap there is no hint, no lookup and no line.
    capture.clear();
    auto plain = make();
    plain->run();
    EXPECT_EQ(plain->hint_engine, std::nullopt);
    EXPECT_FALSE(capture.contains("hint"));
}

TEST_F(TrimapClip, TheBarOpensWithEveryLayersUnits) {
    struct Case {
        bool follow_r;
        std::int64_t smoothing;
        std::int64_t units;
        std::vector<std::int64_t> per_frame;
    };
    // The layers have 30 and 12 masks, so a mix-up of their frame counts would change the total.
    frames(30);
    const auto a = layer("A");
    const auto b = layer("B");
    std::vector<int> thirty(30), twelve(12);
    std::iota(thirty.begin(), thirty.end(), 0);
    std::iota(twelve.begin(), twelve.end(), 0);
    track(*a, thirty);
    track(*b, twelve);
    // One stage costs 11 units a frame plus the layer's tail: 11 + 10 + 5 = 26 for A and 11 + 0 +
    // 1 = 12 for B, so 30 x 26 + 12 x 12 = 924. Three stages cost one unit each and ignore the
    // tails: 42 x 3 = 126. Smoothing or R following alone still leaves one stage; it takes both.
    for (const Case& c : {Case{false, 2, 924, {26, 12}}, Case{true, 0, 924, {26, 12}}, Case{true, 2, 126, {3, 3}}}) {
        auto options = nine();
        options.follow_r = c.follow_r;
        options.temporal_smoothing = c.smoothing;
        auto run = make(options);
        run->tails_by_id[a->object_id] = {10, 5};
        // The reports of the case before would otherwise pile up in the fixture.
        reports.clear();
        run->run();
        EXPECT_EQ(run->per_frame_by_layer, c.per_frame);
        EXPECT_EQ(run->frames_by_layer, (std::vector<std::int64_t>{30, 12}));
        EXPECT_EQ(run->bar->total(), c.units);
        // Frames are counted once, 30 + 12, however many units each is worth.
        EXPECT_EQ(run->bar->frame_total(), 42);
        EXPECT_EQ(run->n_active, 2);
    }
}

// --- analysis on real folders ---------------------------------------------------------------------

TEST_F(TrimapClip, MasksBelowTheHostsThresholdAreEmpty) {
    const auto a = layer("A");
    const auto b = layer("B");
    // The two values lie on either side of the limit: 10 is still empty and 11 counts as content.
    track(*a, {0, 1, 2}, 10);
    track(*b, {1}, 11);
    auto run = make();
    run->run();
    ASSERT_EQ(run->turns.size(), 2u);
    // Three files are there, but none has content, so the layer is handled as if it had no masks.
    EXPECT_FALSE(run->turns[0].second) << "every mask empty";
    EXPECT_EQ(run->turns[0].first->beyond, names);
    ASSERT_TRUE(run->turns[1].second);
    EXPECT_EQ(run->turns[1].second->first, 1u);
    EXPECT_EQ(run->turns[1].second->last, 1u);
    // The range is frame 1 alone, so the frames on both sides of it are listed as beyond.
    EXPECT_EQ(run->turns[1].first->beyond, (std::vector<std::string>{names[0], names[2]}));
}

TEST_F(TrimapClip, AContinueComputesOnlyWhatIsMissingOrStale) {
    const auto a = layer("A");
    track(*a, {0, 1, 2});
    const fs::path result = root / soft_rel / tsy::names::name("layer", a->object_id);
    fs::create_directories(result);
    // Masks are dated an hour back so that results written now are newer. Otherwise the age check
    // could add frames to the lists expected below.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) {
        const fs::path mask = tracked(*a) / tsy::names::seq_name(tracked(*a), 1001 + i, "png");
        fs::last_write_time(mask, past);
    }
    // Writes a blank 16-bit matte as the finished result of position `i`.
    auto alpha = [&](int i) {
        ASSERT_TRUE(cv::imwrite((result / tsy::names::seq_name(result, 1001 + i, "png")).string(),
                                cv::Mat::zeros(H, W, CV_16UC1)));
    };
    alpha(0);
    // Positions 0 and 2 are done and 1 is left out, so there is one missing frame inside the
    // range.
    alpha(2);

    struct Case {
        std::string what;
        std::string mode;
        std::optional<Json> regenerate_only;
        std::vector<af::Position> todo;
    };
    // Index 7 lies outside the three frames and is dropped. An empty list is not the same as no
    // list: it computes nothing, while no list leaves the whole range.
    const std::vector<Case> cases = {
        {"frame 1 missing", "continue", std::nullopt, {1}},
        {"another mode computes the range", "regenerate", std::nullopt, {0, 1, 2}},
        {"only these indices", "regenerate", Json::array({2, 7}), {2}},
        {"an empty list", "regenerate", Json::array(), {}},
    };
    for (const Case& c : cases) {
        auto options = nine();
        options.matte_mode = c.mode;
        options.regenerate_only = c.regenerate_only;
        auto run = make(options);
        run->run();
        // The check comes first because the next line follows the optional.
        ASSERT_TRUE(run->turns.at(0).second) << c.what;
        EXPECT_EQ(run->turns[0].second->todo, c.todo) << c.what;
    }

    // Every frame there, none older than its mask, the same recipe recorded as done.
    alpha(1);
    tsy::run_settings::write(result, "mematte", Json{{"model_variant", "vits_real"}});
    auto options = nine();
    // The recipe has to equal the recorded one; a different one would put frames back on the list
    // even though their files are there.
    options.record_options = Json{{"model_variant", "vits_real"}};
    LogCapture capture;
    auto run = make(options);
    run->run();
    // An analysis with nothing to do is still handed over. That differs from a layer without
    // masks, which gets no analysis.
    EXPECT_TRUE(run->turns.at(0).second->todo.empty());
    EXPECT_TRUE(capture.contains("Object " + std::to_string(a->object_id) + " (" + a->name +
                                 ") continue: 3 of 3 frame(s) already current"));

    // A mask newer than its result is computed again.
    fs::last_write_time(result / tsy::names::seq_name(result, 1002, "png"), past - std::chrono::hours(1));
    // A second run on the same options: just the date of one file has changed, and that alone
    // brings its frame back.
    auto again = make(options);
    again->run();
    EXPECT_EQ(again->turns.at(0).second->todo, (std::vector<af::Position>{1}));
}

TEST_F(TrimapClip, KeptTrimapsWithAMarginRunTheMarksCheck) {
    const auto a = layer("A");
    track(*a, {0, 1, 2});
    // One frame carries a mark, so the check is tried both on a frame with marks and on frames
    // without any.
    session.add_trimap_mark(a->object_id, 1, tm::TrimapMark{.kind = std::string(tm::KIND_BACKGROUND),
                                                            .points = {{0.5, 0.5}}, .radius = 0.1});
    const fs::path alpha = root / soft_rel / tsy::names::name("layer", a->object_id);
    // Each frame's kept trimap is what a recompute from its marks would make.
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(kept_trimap::keep_recomputed(alpha, session, a->object_id, i, cv::Mat::zeros(H, W, CV_8UC1)));
    struct Case {
        std::optional<double> margin;
        std::optional<std::int64_t> unchanged;
        std::size_t todo;
    };
    // A margin of 0.0 is still a margin: its presence turns the check on, not its size. Without
    // one the count of unchanged frames stays unset and all three are computed.
    for (const Case& c : {Case{0.0, 3, 0}, Case{std::nullopt, std::nullopt, 3}}) {
        auto options = nine();
        // This mode would compute the whole range, so a shorter list can come from the marks check
        // alone.
        options.matte_mode = "regenerate";
        options.keep_trimap_base = true;
        options.local_margin = c.margin;
        LogCapture capture;
        auto run = make(options);
        run->run();
        EXPECT_EQ(run->turns.at(0).first->unchanged, c.unchanged);
        EXPECT_EQ(run->turns[0].second->todo.size(), c.todo);
        EXPECT_EQ(capture.contains("trimap unchanged on 3 of 3 frame(s); their result stays"), c.unchanged.has_value());
    }
}

TEST_F(TrimapClip, AFailingAnalysisComesOutAtItsLayersTurn) {
    const auto a = layer("A");
    const auto b = layer("B");
    const auto c = layer("C");
    // All three layers have masks, so the failure cannot be taken for a layer that was skipped.
    for (const auto& l : {a, b, c}) track(*l, {0, 1});
    // Layer B's recorded settings cannot be read.
    const fs::path result = root / soft_rel / tsy::names::name("layer", b->object_id);
    fs::create_directories(result);
    // One finished frame is put beside the broken record, so the folder looks like that of an
    // earlier run.
    ASSERT_TRUE(cv::imwrite((result / tsy::names::seq_name(result, 1001, "png")).string(), cv::Mat::zeros(H, W, CV_16UC1)));
    tsy::testing::write_file(tsy::run_settings::record_path(result), "{broken");
    auto options = nine();
    // Even an empty recipe is a recipe: it has to be compared with the record, which then has to
    // be read.
    options.record_options = Json::object();
    auto run = make(options);
    EXPECT_THROW(run->run(), tsy::UnreadableJSON);
    // A's turn still comes although the analysis of B is bound to fail; the exception is raised
    // when B's turn is reached and ends the run there.
    ASSERT_EQ(run->turns.size(), 1u) << "A's turn came, C's never";
    EXPECT_EQ(run->turns[0].first->layer, a);
}

// --- progress -------------------------------------------------------------------------------------

class TrimapProgress : public TrimapClip {
protected:
    // Kept after its run has ended, so that the tests can drive its bar and reporters by hand.
    std::shared_ptr<RecordingRun> run;
    // One entry for each call of the follower, empty ones included, so that calls which bring no
    // new frame are visible too.
    std::vector<std::vector<af::DiskNumber>> handed;
    std::vector<tsy::progress::RunFrameMark> ticks;
    // Owned here because the run's turn holds a plain pointer to it; it has to live as long as the
    // reporters are used.
    std::unique_ptr<af::detail::PassMarks> marks;

    // Runs one layer of 20 frames to its end, which plans the bar without advancing it, and then
    // sets up the turn that the per-layer pass would have made.
    void start(bool follow_r, std::int64_t smoothing) {
        frames(20);
        const auto a = layer("A");
        std::vector<int> all(20);
        std::iota(all.begin(), all.end(), 0);
        track(*a, all);
        ctx.on_run_frame = [this](const tsy::progress::RunFrameMark& m) { ticks.push_back(m); };
        auto options = nine();
        options.follow_r = follow_r;
        options.temporal_smoothing = smoothing;
        run = make(options);
        // Tails of 10 and 5 make the layer worth 26 units a frame when it has one stage.
        run->tails_by_id[a->object_id] = {10, 5};
        run->run();
        Json indices = Json::array();
        for (int i = 0; i < 20; ++i) indices.push_back(i);
        marks = std::make_unique<af::detail::PassMarks>(ctx, Json(a->object_id), indices);
        // Set after `run()`, since the recording run leaves out the step that would fill it.
        run->turn = {.marks = marks.get(),
                     .streamed = true,
                     .frames_done = [this](const std::vector<af::DiskNumber>& d) { handed.push_back(d); }};
    }
    double at() const { return run->bar->position(); }
};

TEST_F(TrimapProgress, AOneStageLayerFillsItsSectionAsTheWorkedExampleSays) {
    start(false, 0);
    // 20 frames x 26 units: 200 for the host, 20 for the sync, 200 for smoothing and 100 for R.
    run->bar->section(520);
    // Stands for frames finished by earlier layers. The frame count adds to it, while the units
    // count from the start of the section.
    run->frames_behind = 4;
    auto progress = run->_progress(names);
    progress(7, 20);
    // 10 units for each frame the host has finished: 7 x 10 = 70.
    EXPECT_DOUBLE_EQ(at(), 70);
    EXPECT_EQ(run->bar->frame_current(), 4 + 7);
    run->frames_behind += 20;
    run->bar->set_in_section(200, {.frame_current = run->frames_behind});
    EXPECT_DOUBLE_EQ(at(), 200);
    run->bar->set_in_section(220);
    // Host and sync together, 20 x (10 + 1) = 220 units, is where the tail begins.
    const std::int64_t synced = 20 * 11;
    // Each reporter takes the place where its part starts and its length. Smoothing fills
    // 220..420, so half of it stands at 320; R fills 420..520.
    auto smooth = run->_section_fraction(synced, 20 * 10);
    auto r = run->_section_fraction(synced + 200, 20 * 5);
    smooth(1, 2);
    EXPECT_DOUBLE_EQ(at(), 320);
    smooth(2, 2);
    EXPECT_DOUBLE_EQ(at(), 420);
    r(1, 1);
    EXPECT_DOUBLE_EQ(at(), 520);
    // The tail moves the units but not the frame count, which stays at 4 + 20.
    EXPECT_EQ(run->bar->frame_current(), 24);
}

TEST_F(TrimapProgress, AThreeStageLayerFillsSixtyUnits) {
    start(true, 2);
    ASSERT_EQ(run->stages, 3);
    // One unit for each frame and stage: 20 x 3.
    run->bar->section(60);
    run->_progress(names)(20, 20);
    EXPECT_DOUBLE_EQ(at(), 20);
    // The stage number sets the start: stage 1 fills 20..40 and stage 2 fills 40..60. The wrapper
    // also sends the progress on to the timeline marks.
    auto smooth = af::detail::TrimapRun::_ticked(run->_stage_progress(20, 1), marks.get());
    auto r = af::detail::TrimapRun::_ticked(run->_stage_progress(20, 2), marks.get());
    smooth(1, 2);
    EXPECT_DOUBLE_EQ(at(), 30);
    // Forgets the ticks so far, so the check below can be met just by the call that follows.
    ticks.clear();
    smooth(2, 2);
    EXPECT_DOUBLE_EQ(at(), 40);
    EXPECT_FALSE(ticks.empty()) << "the timeline follows the tail stage";
    r(2, 2);
    EXPECT_DOUBLE_EQ(at(), 60);
    // A section of the two tail stages alone, filled at the end of the run.
    run->_plan(0, 20, 100);
    EXPECT_EQ(run->bar->total(), 100);
    EXPECT_EQ(run->bar->frame_total(), 20);
    run->bar->section(40);
    // The shift of -20 takes away the host's stage, which this section lacks. Stage 1 then starts
    // at 20 - 20 = 0 and ends at 20, on top of the 60 already filled.
    run->_stage_progress(20, 1, -20)(1, 1);
    EXPECT_DOUBLE_EQ(at(), 60 + 20);
}

TEST_F(TrimapProgress, EachFrameNameReachesTheFollowerOnce) {
    start(false, 0);
    run->bar->section(520);
    // The third name has no disk number: it takes up a place in the count but is not handed on.
    std::vector<std::string> request = {names[0], names[1], "no_number.png", names[3]};
    auto progress = run->_progress(request);
    for (std::int64_t done : {1, 1, 3, 2, 9, 4}) progress(done, 4);
    // Each call hands on the names between the highest count so far and the new one. A repeated 1
    // and the step back to 2 give nothing, 3 gives 1002 alone because the nameless third is left
    // out, and 9 is cut to the 4 requested, which leaves nothing for the last call.
    EXPECT_EQ(handed, (std::vector<std::vector<af::DiskNumber>>{{1001}, {}, {1002}, {}, {1004}, {}}));
    EXPECT_DOUBLE_EQ(at(), 40) << "the bar follows the last done";

    // A layer whose R does not follow its frames hands nothing.
    handed.clear();
    run->turn.streamed = false;
    // The bar still gets its progress; just the hand-over to the follower is left out.
    run->_progress(request)(2, 4);
    EXPECT_TRUE(handed.empty());
}

// --- the per-layer pass --------------------------------------------------------------------

// Writes a blank 8-bit frame for every frame the request names, as the host would.
std::int64_t write_frames(const af::HostRunRequest& r) {
    const fs::path out(r.out_dir);
    // The names carry the disk numbers, so the output lands on the right frames even when the
    // request is part of a clip.
    for (const std::string& name : r.frame_names) {
        const auto disk = tsy::frame_naming::parse_disk_number(name);
        EXPECT_TRUE(cv::imwrite((out / tsy::names::seq_name(out, *disk, "png")).string(), cv::Mat::zeros(H, W, CV_8UC1)));
    }
    // The progress callback may be empty, and calling an empty `std::function` would throw.
    if (r.progress) r.progress(static_cast<std::int64_t>(r.frame_names.size()), static_cast<std::int64_t>(r.frame_names.size()));
    return static_cast<std::int64_t>(r.frame_names.size());
}

// A clip I/O in place whose sync first runs a hook: what happens to the clip while a
// layer is published.
class HookedIO : public nl::LocalizedClipIO {
public:
    HookedIO(fs::path root, std::function<void(const std::string&)> hook)
        : LocalizedClipIO(std::move(root)), hook_(std::move(hook)) {}
    void sync(const std::string& relative) override {
        // The hook runs before the real sync, so whatever it changes on disk is already in force
        // when the layer is published.
        if (hook_) hook_(relative);
        LocalizedClipIO::sync(relative);
    }

private:
    std::function<void(const std::string&)> hook_;
};

TEST_F(TrimapClip, AFailingTimelineEndKeepsTheHostsFailure) {
    const auto a = layer("A");
    track(*a, {0, 1, 2});
    ctx.on_track_window = [](const tsy::progress::TrackWindowMark& m) {
        // A negative first frame is how the end of the timeline's window is told. The opening
        // marks pass, so the failure comes just at the end.
        if (m.first < 0) throw std::runtime_error("timeline gone");
    };
    auto options = nine();
    options.record_options = Json{{"model_variant", "vits_real"}};
    options.host_run = [](const af::HostRunRequest& r) -> std::int64_t {
        // Two frames land before the host fails.
        af::HostRunRequest two = r;
        // Works on a copy of the request cut to two names, so 1001 and 1002 are on disk and 1003
        // is not.
        two.frame_names.resize(2);
        two.progress = nullptr;
        write_frames(two);
        // The timeline's end then fails while this exception is on its way out. The host's error
        // has to reach the caller, and the second failure goes to the log.
        throw tsy::RuzevuzidError("MEMatte failed for 'shot_010': engine down");
    };
    LogCapture capture;
    try {
        service._run_per_object_trimap(clip, &session, ctx, options);
        ADD_FAILURE() << "no failure";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "MEMatte failed for 'shot_010': engine down");
    }
    bool logged = false;
    for (const auto& m : capture.messages())
        logged = logged || m.find("ending the timeline marks failed") != std::string::npos;
    EXPECT_TRUE(logged);
    const fs::path alpha = root / tsy::shotdirs::alpha_layer_subdir("mematte", a->object_id);
    const auto record = tsy::run_settings::progress(alpha, "mematte");
    ASSERT_TRUE(record) << "the progress record is rewritten after the failure";
    // Done lists just what landed, while the frames list keeps all three that were set out for. A
    // later continue can tell from the two what is left.
    EXPECT_EQ((*record)["done"], Json::array({1001, 1002}));
    EXPECT_EQ((*record)["frames"], Json::array({1001, 1002, 1003}));
    // A failed run must not point the clip at its half-filled result.
    EXPECT_FALSE(clip.mematte_asset);
}

TEST_F(TrimapClip, ASettingsRecordThatCannotBeWrittenWarnsAndTheNextLayerRuns) {
    const auto a = layer("A");
    const auto b = layer("B");
    a->name = "A";
    b->name = "B";
    track(*a, {0, 1, 2});
    track(*b, {0, 1, 2});
    const fs::path alpha_a = root / tsy::shotdirs::alpha_layer_subdir("mematte", a->object_id);
    const fs::path alpha_b = root / tsy::shotdirs::alpha_layer_subdir("mematte", b->object_id);
    // Lets the hook act on its first call alone, which comes while layer A is published; B's
    // record stays writable.
    bool blocked = false;
    nl::ClipIOFactoryGuard guard([&](const fs::path& r) {
        return std::make_unique<HookedIO>(r, [&](const std::string&) {
            if (blocked) return;
            blocked = true;
            // The settings record of layer A can no longer be locked: its lock file's
            // name is taken by a folder.
            const fs::path lock =
                fs::path(tsy::tsy_paths::service_dir(alpha_a.parent_path())) /
                (tsy::run_settings::record_path(alpha_a).filename().string() + ".lock");
            // The file has to go first, since a folder cannot be created under a name that a file
            // holds.
            fs::remove(lock);
            fs::create_directories(lock);
        });
    });
    auto options = nine();
    options.record_options = Json{{"model_variant", "vits_real"}};
    int runs = 0;
    // Counts the host's runs, to show that B was really computed and not just counted as done.
    options.host_run = [&](const af::HostRunRequest& r) {
        ++runs;
        return write_frames(r);
    };
    // Layer A counts as done although its settings were not recorded: its frames are there, and
    // the loss is told by a warning.
    EXPECT_EQ(service._run_per_object_trimap(clip, &session, ctx, options), 2);
    EXPECT_EQ(runs, 2);
    // Exactly one warning, so layer B recorded its settings without trouble.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("MEMatte: the run's settings were not recorded beside layer A (")) << warnings[0];
    EXPECT_TRUE(tsy::run_settings::read(alpha_b, "mematte")) << "the next layer ran and recorded";
    ASSERT_TRUE(clip.mematte_asset);
    // The clip is pointed at A's folder, the first layer of the run, in spite of the missing
    // record.
    EXPECT_EQ(fs::path(clip.mematte_asset->path), alpha_a);
}

}  // namespace trimap_run_test
