// The analysis of a layer candidate's masks for the Vuro Vared run: its coverage, the
// spans still to compute (all of it, or the holes a continue leaves), the frames beyond
// the masks, and the crop plan made once per layer.
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "backend/alphaflow/layers_ahead.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/tests/support.h"

namespace vuro_vared_analysis_test {

namespace af = tsy::alphaflow;
namespace cp = tsy::continue_plan;
namespace fs = std::filesystem;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::TempDir;

constexpr int H = 20, W = 30;
// Position i stands for disk number 1001 + i in the input and mask names, so 1004 is position 3
// and 1008 is position 7. The cases below mix both kinds of number.
constexpr std::int64_t START = 1001;

// Ten input frames, a layer whose masks exist and hold foreground at the given positions,
// and the layer's alpha folder under the clip's Vuro Vared folder.
struct Fixture {
    TempDir tmp;
    // The run and the candidate hold pointers to clip, ctx and layer, so these are declared before
    // them and destroyed after them. A copied Fixture would still point into the one it was copied
    // from.
    tsy::shotmemo::ClipEntry clip;
    tsy::progress::ProgressContext ctx;
    tsy::promptbench::Layer layer{1, "Hero", "#ff0000"};
    af::VuroVaredRun run;
    af::VuroVaredCandidate cand;

    // The candidate gets ten mask paths in any case, but a file is written just for the masked
    // positions. The other paths lead to no file, which is how a gap in the masks is made.
    explicit Fixture(const std::vector<af::Position>& masked, const std::string& mode = "regenerate") {
        clip.name = "shot";
        clip.root_path = tmp.path().string();
        fs::create_directories(tmp / "masks");
        for (af::Position i = 0; i < 10; ++i) run.input_names.push_back("p." + std::to_string(START + i) + ".png");
        for (af::Position i = 0; i < 10; ++i) cand.paths.push_back((tmp / "masks" / mask_name(i)).string());
        for (af::Position i : masked) {
            cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
            // Foreground covers x 5 to 10 and y 4 to 6, well inside the 30 by 20 image.
            mask(cv::Rect(5, 4, 6, 3)).setTo(255);
            // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
            // cannot be used in a constructor.
            EXPECT_TRUE(cv::imwrite(cand.paths[i], mask));
        }
        run.h_img = H;
        run.w_img = W;
        run.mode = mode;
        run.alpha_server = tmp / "alpha" / "vuro_vared";
        run.clip = &clip;
        run.ctx = &ctx;
        run.n_active = 2;
        cand.layer = &layer;
        cand.mask_policy = "auto";
    }
    static std::string mask_name(af::Position i) { return "m." + std::to_string(START + i) + ".png"; }
    // Alpha frames already in the layer's folder, by disk number.
    void alpha_frames(const std::vector<std::int64_t>& disks) {
        // The folder name carries the layer's id, 1 here, and has to change with it for the
        // analysis to find the frames.
        const fs::path dir = run.alpha_server / "layer_1";
        fs::create_directories(dir);
        for (std::int64_t d : disks) tsy::testing::write_file(dir / tsy::names::seq_name(dir, d, "png"), "png");
    }
    std::string name(af::Position i) const { return run.input_names[i]; }
};

// The positions the host is to write: those of the spans that are not kept.
std::set<af::Position> written(const af::VuroVaredAnalysis& rec) {
    // Both ends of a span are included, and kept holds positions, not disk numbers. Span {3, 7}
    // with 3 and 4 kept gives 5, 6 and 7.
    std::set<af::Position> out;
    for (const auto& [lo, hi] : rec.spans)
        for (af::Position i = lo; i <= hi; ++i)
            if (!rec.kept.count(i)) out.insert(i);
    return out;
}

std::set<af::Position> positions_of(const std::vector<af::Span>& spans) {
    std::set<af::Position> out;
    for (const auto& [lo, hi] : spans)
        for (af::Position i = lo; i <= hi; ++i) out.insert(i);
    return out;
}

TEST(VuroVaredAnalysis, CoverageSpansAndBeyond) {
    Fixture f({3, 7});
    f.alpha_frames({1004, 1005});  // not looked at outside the continue mode
    const auto rec = f.run._analyse(f.cand, {});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->first, 3u);
    EXPECT_EQ(rec->last, 7u);
    EXPECT_EQ(rec->spans, (std::vector<af::Span>{{3, 7}}));
    EXPECT_EQ(rec->planned, 5) << "the empty positions 4 to 6 are planned too";
    EXPECT_TRUE(rec->kept_disks.empty());
    EXPECT_TRUE(rec->kept.empty());
    EXPECT_EQ(rec->summary.size(), 10u);
    ASSERT_EQ(rec->mask_names.size(), 10u);
    EXPECT_EQ(rec->mask_names[3], Fixture::mask_name(3));
    EXPECT_EQ(rec->mask_names[4], std::nullopt) << "no file there";
    // These are input names, not mask names. Positions 4 to 6 have no mask file either, yet they
    // are absent here because they lie inside the coverage.
    EXPECT_EQ(f.cand.beyond,
              (std::vector<std::string>{f.name(0), f.name(1), f.name(2), f.name(8), f.name(9)}));
}

TEST(VuroVaredAnalysis, NoForegroundNoAnalysisButBeyondIsSet) {
    // Two ways to have no foreground: no mask file at all, then one file at position 2 that is
    // entirely black. Both return nothing, yet the candidate's beyond must still list all ten
    // inputs.
    Fixture none({});
    EXPECT_FALSE(none.run._analyse(none.cand, {}));
    EXPECT_EQ(none.cand.beyond, none.run.input_names);

    Fixture blank({});
    cv::Mat empty(H, W, CV_8U, cv::Scalar(0));
    ASSERT_TRUE(cv::imwrite(blank.cand.paths[2], empty));
    EXPECT_FALSE(blank.run._analyse(blank.cand, {}));
    EXPECT_EQ(blank.cand.beyond, blank.run.input_names);
}

TEST(VuroVaredAnalysis, ContinueKeepsTheWrittenFrames) {
    using Disks = std::set<std::int64_t>;
    struct Case {
        const char* what;
        std::string mode;
        bool stale;
        // Without a value there is no limit on which frames may be kept; an empty set means that
        // none may be. The two must not be merged.
        std::optional<Disks> trusted;
        std::vector<std::int64_t> alpha;
        // Holes are given in positions, while trusted, alpha and kept are in disk numbers.
        std::vector<af::Span> holes;
        Disks kept;
        std::vector<std::string> logged;
    };
    // Worked example for the trusted case: 1004 and 1005 are on disk, but 1004 is not trusted and
    // 1099 has no file, so just 1005, position 4, is kept. That leaves holes {3, 3} and {5, 7},
    // four frames planned. Disk number 2000 matches no input, so it stays in kept_disks without
    // shortening the work or causing a log line.
    const Case cases[] = {
        {"holes after the written frames", "continue", false, std::nullopt, {1004, 1005}, {{5, 7}}, {1004, 1005},
         {"Vuro Vared continue: layer 1 has 2 covered frame(s), 1 hole(s) [(5, 7)]"}},
        {"a one-frame hole stays", "continue", false, std::nullopt, {1004, 1005, 1007, 1008}, {{5, 5}},
         {1004, 1005, 1007, 1008}, {"Vuro Vared continue: layer 1 has 4 covered frame(s), 1 hole(s) [(5, 5)]"}},
        {"trusted limits the kept frames", "continue", false, Disks{1005, 1099}, {1004, 1005}, {{3, 3}, {5, 7}},
         {1005}, {"Vuro Vared continue: layer 1 has 1 covered frame(s), 2 hole(s) [(3, 3), (5, 7)]"}},
        {"trusted empty", "continue", false, Disks{}, {1004, 1005}, {{3, 7}}, {}, {}},
        {"no frame of the input written", "continue", false, std::nullopt, {2000}, {{3, 7}}, {2000}, {}},
        {"everything written", "continue", false, std::nullopt, {1004, 1005, 1006, 1007, 1008}, {}, {1004, 1005, 1006, 1007, 1008},
         {"Vuro Vared continue: layer 1 has 5 covered frame(s), 0 hole(s) []"}},
        {"a stale layer is made again", "continue", true, std::nullopt, {1004, 1005}, {{3, 7}}, {}, {}},
        {"a mode that only contains the word", "continue_all", false, std::nullopt, {1004, 1005}, {{3, 7}}, {}, {}},
    };
    for (const Case& c : cases) {
        // A new fixture per case brings its own temporary folder, so alpha frames from one case
        // cannot count as written in the next.
        Fixture f({3, 7}, c.mode);
        f.cand.stale = c.stale;
        f.cand.trusted = c.trusted;
        f.alpha_frames(c.alpha);
        LogCapture capture;
        const auto rec = f.run._analyse(f.cand, {});
        // With everything written the analysis still returns a record, one with no spans. That
        // differs from a layer without foreground, which returns none.
        ASSERT_TRUE(rec) << c.what;
        // The holes go as one span over the coverage, the frames between them kept: the
        // engine then has the context an uninterrupted run had.
        const std::vector<af::Span> spans =
            c.holes.empty() ? std::vector<af::Span>{} : std::vector<af::Span>{{3, 7}};
        EXPECT_EQ(rec->spans, spans) << c.what;
        EXPECT_EQ(written(*rec), positions_of(c.holes)) << c.what;
        std::int64_t planned = 0;
        // Spans include both ends, hence the + 1: {5, 7} is three frames.
        for (const auto& [lo, hi] : c.holes) planned += static_cast<std::int64_t>(hi - lo + 1);
        EXPECT_EQ(rec->planned, planned) << c.what;
        EXPECT_EQ(rec->kept_disks, c.kept) << c.what;
        EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info), c.logged) << c.what;
    }
}

TEST(VuroVaredAnalysis, ASegmentWhoseAnchorPassesItsEndIsDropped) {
    Fixture f({3, 7}, "continue");
    f.alpha_frames({1004});
    // The replacement ignores its arguments and returns fixed segments, so the test controls the
    // anchors directly instead of deriving them from the files on disk.
    af::detail::ContinueSegmenterGuard guard([](const std::set<std::int64_t>&, std::int64_t, std::int64_t,
                                                std::string_view) {
        // An anchor is an existing frame that is not written again. The first segment has nothing
        // after its anchor 3 and falls away, the second writes 4 to 6, and the third starts after
        // anchor 6 and writes 7: four frames in all.
        return std::vector<cp::ContinueSegment>{{.start = 3, .end = 3, .anchor = 3},
                                                {.start = 4, .end = 6, .anchor = std::nullopt},
                                                {.start = 6, .end = 7, .anchor = 6}};
    });
    const auto rec = f.run._analyse(f.cand, {});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->spans, (std::vector<af::Span>{{3, 7}}));
    EXPECT_EQ(written(*rec), positions_of({{4, 6}, {7, 7}}));
    EXPECT_EQ(rec->planned, 4);
}

TEST(VuroVaredAnalysis, StopsOnTheReadAheadOrTheJob) {
    Fixture f({3, 7});
    // The exception from the stop check must come out of the analysis unchanged. The job is
    // cancelled only afterwards, so that each throw has a single possible cause.
    EXPECT_THROW(f.run._analyse(f.cand, [] { throw af::detail::LookaheadStopped(); }), af::detail::LookaheadStopped);
    f.ctx.request_cancel();
    EXPECT_THROW(f.run._analyse(f.cand, [] {}), tsy::JobCancelledError);
}

TEST(VuroVaredAnalysis, ThroughTheReadAhead) {
    Fixture f({3, 7});
    // Copied before any analysis has run, so beyond is not yet set on either candidate. Both
    // copies still point to the fixture's layer.
    auto second = std::make_shared<af::VuroVaredCandidate>(f.cand);
    // With no file at position 7, position 3 is the last one with foreground. The range shrinks to
    // {3, 3} and the other nine inputs are beyond it.
    second->paths[7] = (f.tmp / "masks" / "none.png").string();
    std::vector<std::shared_ptr<af::VuroVaredCandidate>> cands{std::make_shared<af::VuroVaredCandidate>(f.cand),
                                                               second};
    std::vector<std::pair<af::Position, af::Position>> ranges;
    // The callback holds the fixture by reference, so f has to outlive the read-ahead. Results are
    // expected in the order of cands.
    auto ahead = af::_layers_ahead(cands, [&f](const std::shared_ptr<af::VuroVaredCandidate>& cand,
                                               const af::StopCheck& stop) { return f.run._analyse(*cand, stop); });
    for (auto& [cand, rec] : *ahead) {
        ASSERT_TRUE(rec);
        ranges.emplace_back(rec->first, rec->last);
        EXPECT_TRUE(cand->beyond);
    }
    EXPECT_EQ(ranges, (std::vector<std::pair<af::Position, af::Position>>{{3, 7}, {3, 3}}));
    EXPECT_EQ(second->beyond->size(), 9u);
}

TEST(VuroVaredAnalysis, LayerCropIsPlannedOnce) {
    Fixture f({3, 7});
    const auto rec = f.run._analyse(f.cand, {});
    ASSERT_TRUE(rec);
    LogCapture capture;
    const af::LayerCrop& first = f.run._layer_crop(1, f.cand, *rec);
    const af::LayerCrop& again = f.run._layer_crop(1, f.cand, *rec);
    // Comparing addresses shows that the second call hands back the stored plan, not an equal one
    // made anew.
    EXPECT_EQ(&first, &again) << "the same pair";
    ASSERT_TRUE(first.first);
    // The plan spans all ten inputs, not just the five covered positions, so it can be indexed by
    // position directly.
    EXPECT_EQ(first.first->size(), 10u) << "one window per position";
    const auto lines = capture.messages(af::LOGGER_NAME, Level::info);
    ASSERT_EQ(lines.size(), 1u) << "planned by the first call only";
    // rfind with start 0 tests for a prefix, leaving the rest of the line free to change. Index 1
    // of n_active 2 is shown as 2/2.
    EXPECT_EQ(lines[0].rfind("Crop plan: Layer 2/2 (Hero): ", 0), 0u) << lines[0];
}

}  // namespace vuro_vared_analysis_test
