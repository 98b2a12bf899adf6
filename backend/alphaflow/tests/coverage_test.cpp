// Mask coverage, what lies beyond it, and the continue positions of a run.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/beyond_frames.h"
#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/layer.h"

namespace coverage_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using af::MaskSummary;
using af::Position;
using tsy::testing::TempDir;
using Names = std::vector<std::string>;

// Checks the coverage helpers of a matting run against tables of cases and real folders. The span
// from the first to the last flagged frame decides which names lie beyond the masks; later tests
// take such names and check that their alpha frames are removed or written over with blank ones,
// with links and a failing write among the cases. The last test checks which positions a continue
// run still has to make. Tests that touch the disk make their own TempDir, and flags() builds a
// summary from flags alone, without boxes.
MaskSummary flags(const std::vector<bool>& f) { return MaskSummary(f, {}); }

TEST(MaskCoverage, SpansFirstToLastFlaggedFrame) {
    struct Case {
        std::vector<bool> flags;
        Names names;
        // Both ends are inclusive, so a single flagged frame gives {0, 0}. No value stands for a
        // summary without a flagged frame, where mask_coverage_range has to throw.
        std::optional<std::pair<Position, Position>> range;
        // Without a flagged frame this is the whole list of names: beyond_coverage answers there,
        // although mask_coverage_range throws for the same summary.
        Names beyond;
    };
    const Case cases[] = {
        // A frame inside the span stays covered although its own mask is empty.
        {{false, true, false, true, false}, {"a", "b", "c", "d", "e"}, std::pair<Position, Position>{1, 3}, {"a", "e"}},
        {{true}, {"a"}, std::pair<Position, Position>{0, 0}, {}},
        {{false, false}, {"a", "b"}, std::nullopt, {"a", "b"}},
        {{}, {"a"}, std::nullopt, {"a"}},
        // Names past the summary's end lie beyond it.
        {{false, true, true, false, false}, {"a", "b", "c", "d", "e", "f"}, std::pair<Position, Position>{1, 2},
         {"a", "d", "e", "f"}},
    };
    for (const Case& c : cases) {
        const MaskSummary s = flags(c.flags);
        if (c.range) {
            EXPECT_EQ(af::mask_coverage_range(s), *c.range);
        } else {
            // The message is compared as a whole, which EXPECT_THROW cannot do. ADD_FAILURE
            // catches a call that returns, and an exception of another type passes this catch and
            // fails the test as well.
            try {
                af::mask_coverage_range(s);
                ADD_FAILURE() << "no error for a summary without foreground";
            } catch (const tsy::ValueError& e) {
                EXPECT_STREQ(e.what(), "layer has no non-empty mask; active_objects should have dropped it");
            }
        }
        EXPECT_EQ(af::beyond_coverage(s, c.names), c.beyond);
    }
}

TEST(PartialCoverageWarning, SpeaksOnlyWhenTheMasksCoverLessThanTheRange) {
    tsy::progress::ProgressContext ctx;
    std::vector<std::string> said;
    // The lambda holds a reference to said, so the list has to live as long as the context may
    // warn.
    ctx.on_warning = [&](const std::string& text) { said.push_back(text); };
    tsy::promptbench::Layer hero(1, "Hero", "#ff0000");
    tsy::promptbench::Layer unnamed(2, "", "#ff0000");
    struct Case {
        // A pointer, so that a case can pass no layer at all; a null layer and a layer with an
        // empty name both come out as "layer" in the text.
        const tsy::promptbench::Layer* layer;
        af::PartialCoverage coverage;
        std::optional<std::string> text;
    };
    // Counting both ends, disk frames 1011 to 1040 are 30, fewer than the 120 requested, so the
    // first case warns. 1001 to 1120 are 120, so the second stays silent although only 5 frames
    // are planned.
    const Case cases[] = {
        {&hero, {.requested = 120, .planned = 30, .first_disk = 1011, .last_disk = 1040},
         "Hero: 30 of 120 frames -- masks cover 1011-1040, the rest of the range has none"},
        // The gate is the coverage, not what a continue run plans.
        {&hero, {.requested = 120, .planned = 5, .first_disk = 1001, .last_disk = 1120}, std::nullopt},
        {&hero, {.requested = 0, .planned = 0, .first_disk = 1001, .last_disk = 1001}, std::nullopt},
        {&unnamed, {.requested = 10, .planned = 2, .first_disk = 5, .last_disk = 6},
         "layer: 2 of 10 frames -- masks cover 5-6, the rest of the range has none"},
        {nullptr, {.requested = 10, .planned = 2, .first_disk = 5, .last_disk = 6},
         "layer: 2 of 10 frames -- masks cover 5-6, the rest of the range has none"},
    };
    for (const Case& c : cases) {
        // The context and its list are shared by the cases, so a warning from the case before
        // would otherwise be counted here.
        said.clear();
        af::_warn_partial_coverage(&ctx, c.layer, c.coverage);
        EXPECT_EQ(said, c.text ? Names{*c.text} : Names{});
    }
    // Without a context there is nobody to warn; the call only has to return, with the same
    // coverage that made the first case speak.
    af::_warn_partial_coverage(nullptr, &hero, {.requested = 120, .planned = 30, .first_disk = 1011, .last_disk = 1040});
}

// An alpha folder with the given files (a trailing "/" makes a folder).
fs::path alpha_folder(const TempDir& tmp, const Names& entries) {
    const fs::path dir = tmp / "alpha/layer_1";
    fs::create_directories(dir);
    for (const auto& e : entries) {
        // back() needs a non-empty string, so an entry must never be "".
        if (e.back() == '/') {
            fs::create_directories(dir / e);
            // The file keeps the folder from being empty. A plain remove would delete an empty
            // folder and pass unnoticed, while it fails on one with content.
            tsy::testing::write_file(dir / e / "inside.txt", "x");
        } else {
            // The content is no picture: the tests that use this folder depend on file names and
            // numbers alone.
            tsy::testing::write_file(dir / e, "frame");
        }
    }
    return dir;
}

TEST(DropBeyondCoverage, RemovesFramesOfTheWantedDiskNumbersOnly) {
    TempDir tmp;
    // The names ask for 1001 and 1002. The two 1001 files and 1002.JPEG go, which makes 3, so the
    // case of the extension does not matter; the exr stays although its number is wanted, and 1003
    // was not asked for.
    const fs::path dir = alpha_folder(tmp, {"layer_1.1001.png", "layer_1.1001.JPG", "layer_1.1002.JPEG",
                                            "layer_1.1002.exr", "layer_1.1003.png", "layer_1.1002.png/"});
    // 1002.png is a folder: it is skipped and not counted.
    EXPECT_EQ(af::_drop_beyond_coverage(dir, {"plate.1001.exr", "plate.1002.exr", "notes"}), 3);
    // The layer_1.1002.png listed here is the folder, still in place.
    EXPECT_EQ(tsy::testing::names_in(dir), (Names{"layer_1.1002.exr", "layer_1.1002.png", "layer_1.1003.png"}));
    // A name without a number, a missing folder and an empty list each remove nothing and raise
    // nothing.
    EXPECT_EQ(af::_drop_beyond_coverage(dir, {"notes"}), 0);
    EXPECT_EQ(af::_drop_beyond_coverage(tmp / "missing", {"plate.1003.exr"}), 0);
    EXPECT_EQ(af::_drop_beyond_coverage(dir, {}), 0);
}

TEST(EmptyBeyondCoverage, WritesBlankFramesOverEarlierMattesOnce) {
    TempDir tmp;
    const fs::path dir = tmp / "mematte/layer_1";
    fs::create_directories(dir);
    // cv::Mat takes rows before columns, so this is 6 high and 8 wide, the same order as the {6,
    // 8} passed below. cv::Size takes the width first, hence Size(8, 6) in the check.
    const cv::Mat matte(6, 8, CV_16UC1, cv::Scalar(40000));
    for (int n : {1001, 1002}) cv::imwrite((dir / ("layer_1." + std::to_string(n) + ".png")).string(), matte);
    // The function returns the names it was given for the frames it wrote, not the file names;
    // "untitled" has no number and matches no frame.
    const Names names{"p.1001.exr", "p.1002.exr", "p.1003.exr", "untitled"};
    // 1003 has no frame: it stays missing.
    EXPECT_EQ(af::_empty_beyond_coverage(dir, names, {6, 8}), (Names{"p.1001.exr", "p.1002.exr"}));
    // Without IMREAD_UNCHANGED the picture would be converted to 8 bits and the type check could
    // not tell what was written.
    const cv::Mat back = cv::imread((dir / "layer_1.1002.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_16UC1);
    EXPECT_EQ(back.size(), cv::Size(8, 6));
    EXPECT_EQ(cv::countNonZero(back), 0);
    EXPECT_FALSE(fs::exists(dir / "layer_1.1003.png"));
    // The frames now hold the blank frame's bytes: nothing to write again.
    EXPECT_TRUE(af::_empty_beyond_coverage(dir, names, {6, 8}).empty());
    EXPECT_TRUE(af::_empty_beyond_coverage(dir, {}, {6, 8}).empty());
}

// Frames beyond the masks' coverage are emptied and dropped in the layer's own folder: a
// frame that is a link to a picture elsewhere is never read as the layer's and is written
// over with a frame of the folder's own, and a layer folder linked elsewhere below the
// folder the job holds has no file there removed.
TEST(BeyondCoverage, NothingElsewhereIsReadOrRemovedThroughALink) {
    TempDir tmp;
    const fs::path dir = tmp / "mematte/layer_1";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(dir);
    fs::create_directories(elsewhere);
    // The picture behind the link is already blank and of the right size and type. Had the
    // function compared through the link, it would have found nothing to write and returned an
    // empty list, so the returned name shows that the link was not read.
    const cv::Mat blank = cv::Mat::zeros(6, 8, CV_16UC1);
    cv::imwrite((elsewhere / "layer_1.1001.png").string(), blank);
    const std::string outside_bytes = tsy::testing::read_file(elsewhere / "layer_1.1001.png");
    fs::create_symlink(elsewhere / "layer_1.1001.png", dir / "layer_1.1001.png");
    EXPECT_EQ(af::_empty_beyond_coverage(dir, {"p.1001.exr"}, {6, 8}), (Names{"p.1001.exr"}));
    EXPECT_FALSE(fs::is_symlink(dir / "layer_1.1001.png")) << "the frame is still a link to a picture elsewhere";
    EXPECT_EQ(tsy::testing::read_file(elsewhere / "layer_1.1001.png"), outside_bytes);

    // Pins the parent folder for the rest of the test, so that layer_2 is a link below a held
    // folder.
    const tsy::held_folder::Pin held(tsy::held_folder::HeldFolder::open(tmp / "mematte"));
    const fs::path linked = tmp / "mematte/layer_2";
    fs::create_directory_symlink(elsewhere, linked);
    // The folder behind the link does hold a frame numbered 1001, so a count of 0 means that the
    // link was not followed.
    EXPECT_EQ(af::_drop_beyond_coverage(linked, {"p.1001.exr"}), 0);
    EXPECT_TRUE(fs::exists(elsewhere / "layer_1.1001.png")) << "a frame elsewhere was removed through the link";
}

TEST(EmptyBeyondCoverage, AFailedPublicationStopsWithThePathAfterEarlierFramesWereWritten) {
    TempDir tmp;
    const fs::path dir = tmp / "mematte/layer_1";
    fs::create_directories(dir);
    // The text "old" differs from a blank frame's bytes, so all three frames need writing and the
    // second one is reached.
    for (int n : {1001, 1002, 1003}) tsy::testing::write_file(dir / ("layer_1." + std::to_string(n) + ".png"), "old");
    Names published;
    // Takes the publisher's place and writes nothing: it records the file names and reports
    // failure for 1002 by returning false. published is declared before the guard because the
    // lambda refers to it.
    af::detail::AlphaPublisherGuard guard([&](const std::string& path, const cv::Mat&) {
        if (path.find("1002") != std::string::npos) return false;
        published.push_back(fs::path(path).filename().string());
        return true;
    });
    try {
        af::_empty_beyond_coverage(dir, {"p.1001.exr", "p.1002.exr", "p.1003.exr"}, {6, 8});
        ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("could not empty the MEMatte frame " + (dir / "layer_1.1002.png").string()),
                  std::string::npos)
            << e.what();
        // The path is carried by the exception as well as by its text, so a caller can read it
        // without parsing the message.
        EXPECT_EQ(e.path1(), dir / "layer_1.1002.png");
    }
    // 1001 was published before the failure, and 1003 is absent because the loop stopped at 1002.
    EXPECT_EQ(published, (Names{"layer_1.1001.png"}));
}

TEST(ContinuePositions, FindTheFramesWithoutAnAlpha) {
    TempDir tmp;
    const fs::path covered = alpha_folder(tmp, {"layer_1.0101.png", "layer_1.0103.png", "layer_1.0104.tmp.png"});
    const fs::path empty = tmp / "none";
    fs::create_directories(empty);
    // Against the covered folder, positions 0 and 2 have frames 0101 and 0103. Position 1 has no
    // frame 0102 and position 3 has no number, so {1, 3} are left and 2 are skipped.
    const Names names{"plate.0101.exr", "plate.0102.exr", "plate.0103.exr", "plate.exr"};
    using Positions = std::optional<std::vector<Position>>;
    struct Case {
        const char* what;
        Names names;
        fs::path dir;
        std::string mode;
        // No value means that every name is to be done, an empty list that none is; the two must
        // not be confused.
        Positions positions;
        std::int64_t skipped;
    };
    // In the last case two names share number 0101 and one file covers both, so 2 are skipped; its
    // empty mode acts like "continue".
    const Case cases[] = {
        {"regenerate keeps every name", names, covered, "regenerate", std::nullopt, 0},
        {"no names", {}, covered, "continue", std::nullopt, 0},
        {"no alpha frame on disk", names, empty, "continue", std::nullopt, 0},
        {"no alpha folder", names, tmp / "missing", " Continue ", std::nullopt, 0},
        {"holes and a name without a number", names, covered, "continue", std::vector<Position>{1, 3}, 2},
        {"every name covered", {"plate.0101.exr", "other.0101.exr"}, covered, "", std::vector<Position>{}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(af::_uncovered_positions(c.names, c.dir, c.mode), c.positions);
        // The filter has to agree with the positions: the same names in the same order, or the
        // whole list when there are no positions.
        const auto [left, skipped] = af::_filter_uncovered(c.names, c.dir, c.mode);
        Names expected;
        if (!c.positions) expected = c.names;
        else
            for (Position p : *c.positions) expected.push_back(c.names[p]);
        EXPECT_EQ(left, expected);
        EXPECT_EQ(skipped, c.skipped);
    }
    // A missing mode becomes "continue"; spaces around a mode and its letter case are ignored.
    EXPECT_EQ(af::normalize_matte_mode(std::nullopt), "continue");
    EXPECT_EQ(af::normalize_matte_mode(" REGENERATE"), af::REGENERATE);
    // An unknown mode is an error rather than a silent fall back to "continue".
    EXPECT_THROW(af::_uncovered_positions(names, covered, "retrack"), tsy::ValueError);
}

}  // namespace coverage_test
