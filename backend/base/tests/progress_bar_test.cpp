// The job's progress bar: weighted sections, shares mapped into the current section, and the
// reports that reach the context.
#include <gtest/gtest.h>

#include <vector>

#include "backend/base/jobs/progress.h"

namespace progress_bar_test {

using tsy::progress::ProgressContext;
using tsy::progress::ProgressReport;

// Weights 1, 3, 0 and 4 sum to 8, so section 1 runs from 1/8 to 4/8 of the bar, which is 12.5 to
// 50 on a total of 100. A section of weight zero keeps its index but has no width.
TEST(ProgressBar, SectionsArePlacedByWeightAndSharesMapLinearly) {
    ProgressContext ctx;
    std::vector<ProgressReport> reports;
    ctx.on_progress = [&](const ProgressReport& r) { reports.push_back(r); };
    auto bar = ctx.bar(100, {.counted = false});
    bar->divide({1.0, 3.0, 0.0, 4.0});
    const auto s = bar->stretches();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_DOUBLE_EQ(s[1].first, 0.125);
    EXPECT_DOUBLE_EQ(s[1].second, 0.5);
    EXPECT_DOUBLE_EQ(s[2].second - s[2].first, 0.0);

    bar->enter(1, {.stage = "Erasing", .silent = true, .message = "Phase 2/4"});
    EXPECT_DOUBLE_EQ(bar->position(), 12.5);
    // A share is relative to the section entered: 12.5 + 0.5 * 37.5 = 31.25.
    bar->set_share(0.5, {.until = 0.6, .message = "half"});
    EXPECT_DOUBLE_EQ(bar->position(), 31.25);
    EXPECT_EQ(bar->until(), 0.6);
    bar->set_share(7.0);  // clamped to the section
    EXPECT_DOUBLE_EQ(bar->position(), 50.0);
    bar->name_stage("Erasing: steps", {.silent = false, .shares = {0.2, 0.8}});
    EXPECT_EQ(bar->stage(), "Erasing: steps");
    EXPECT_EQ(bar->stage_shares(), (std::pair<double, double>{0.2, 0.8}));
    bar->enter(9);  // clamped to the last section
    // Index 9 lands on section 3, the last of four. It starts at 50, the same place where section
    // 1 ended, because the weightless section 2 lies between them.
    EXPECT_EQ(bar->section(), 3);
    EXPECT_DOUBLE_EQ(bar->position(), 50.0);
    bar->finish_section("done with it");
    EXPECT_DOUBLE_EQ(bar->position(), 100.0);
    EXPECT_EQ(bar->message(), "done with it");
    bar->done_all("Done");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().current, 100);
    EXPECT_EQ(reports.back().total, 100);
    EXPECT_FALSE(reports.back().counted);

    auto proxy = ctx.proxy_progress();
    // The proxy's numbers go out as they are, 3 of 9, and are not mapped onto the bar's 100 units.
    // The report is still uncounted.
    proxy(3, 9);
    EXPECT_EQ(reports.back().current, 3);
    EXPECT_EQ(reports.back().total, 9);
    EXPECT_FALSE(reports.back().counted);
}

TEST(ProgressBar, UnitSectionsFollowOneAnotherAndKeepAFrameCounter) {
    ProgressContext ctx;
    std::vector<ProgressReport> reports;
    ctx.on_progress = [&](const ProgressReport& r) { reports.push_back(r); };
    auto bar = ctx.bar(12);
    // Without a section the whole bar is the section.
    bar->set_in_section(7);
    EXPECT_DOUBLE_EQ(bar->position(), 7.0);
    EXPECT_EQ(reports.back(), (ProgressReport{.current = 7, .total = 12}));
    bar->set_in_section(40);  // clamped to the section
    EXPECT_DOUBLE_EQ(bar->position(), 12.0);

    auto layers = ctx.bar(0);
    // The bar was made with a total of zero; the real size is set before the first section opens.
    // The first argument counts units (580), the second frames (23), and the two move
    // independently.
    layers->set_total(520 + 60, 20 + 3);
    layers->section(520);
    layers->set_in_section(70, {.frame_current = 7});
    EXPECT_DOUBLE_EQ(layers->position(), 70.0);
    EXPECT_EQ(reports.back().frame_current, 7);
    EXPECT_EQ(reports.back().frame_total, 23);
    // Smoothing fills 220..420 of the section, without touching the frame counter.
    layers->set_in_section_fraction(1, 2, {.offset = 220, .span = 200});
    EXPECT_DOUBLE_EQ(layers->position(), 320.0);
    EXPECT_EQ(layers->frame_current(), 7);
    // A total of zero counts as nothing done, so 5 of 0 lands on the offset, 220. This also moves
    // the bar back from 320.
    layers->set_in_section_fraction(5, 0, {.offset = 220, .span = 200});
    EXPECT_DOUBLE_EQ(layers->position(), 220.0);
    layers->finish_section();
    EXPECT_DOUBLE_EQ(layers->position(), 520.0);
    // The next section begins where the last one ended; a new total keeps the position.
    layers->section(60);
    layers->set_in_section(30, {.frame_current = 22});
    // The second section starts at 520, so 30 units into it is 520 + 30 = 550.
    EXPECT_DOUBLE_EQ(layers->position(), 550.0);
    layers->set_total(1100);
    EXPECT_DOUBLE_EQ(layers->position(), 550.0);
    layers->done_all();
    EXPECT_EQ(reports.back().current, 1100);
    // Ending the bar fills the units to the new total but leaves the frame counter at the last
    // value given, 22 of 23.
    EXPECT_EQ(reports.back().frame_current, 22);
}

TEST(ProgressBar, SetDoneAndSectionCallbacksPlaceTheBarInUnits) {
    ProgressContext ctx;
    std::vector<ProgressReport> reports;
    ctx.on_progress = [&](const ProgressReport& r) { reports.push_back(r); };
    auto bar = ctx.bar(100, {.frame_total = 40, .one_pass_over_the_frames = true});
    EXPECT_TRUE(bar->one_pass_over_the_frames());
    EXPECT_EQ(bar->frame_total(), 40);
    bar->set_done(0, {.message = "Planning", .timing_sample = false});
    EXPECT_DOUBLE_EQ(bar->position(), 0.0);
    EXPECT_EQ(bar->message(), "Planning");
    EXPECT_FALSE(bar->timing_sample());
    // One walk over the frames: the frame counter follows the units, up to the frames.
    bar->set_done(25);
    EXPECT_EQ(bar->frame_current(), 25);
    // Units and frames are capped separately: 250 stops at 100 units and at 40 frames.
    bar->set_done(250);
    EXPECT_DOUBLE_EQ(bar->position(), 100.0);
    EXPECT_EQ(bar->frame_current(), 40);

    auto other = ctx.bar(100);
    other->set_done(20);
    // Without the one-pass option, units say nothing about frames, so the counter stays unset
    // until a call supplies one. The 20 units done here also fix where the next section begins.
    EXPECT_FALSE(other->frame_current());
    other->section(50);  // units 20..70
    auto report = other->as_section_callback(
        {.offset = 10, .span = 20, .report_frames = true, .message_prefix = "Organizing", .timing_sample = false});
    // The position is section start + offset + share of the span: 20 + 10 + 5/10 * 20 = 40. The
    // prefix and the callback's own text are joined by a colon, and the done count becomes the
    // frame counter.
    report(5, 10, "layer 2");
    EXPECT_DOUBLE_EQ(other->position(), 40.0);
    EXPECT_EQ(other->message(), "Organizing: layer 2");
    EXPECT_EQ(other->frame_current(), 5);
    EXPECT_FALSE(other->timing_sample());
    // A count past its total fills the span and no more, 20 + 10 + 20 = 50, while the frame
    // counter takes the raw 99. With no text the prefix stands alone, without a colon.
    report(99, 10, "");
    EXPECT_DOUBLE_EQ(other->position(), 50.0);
    EXPECT_EQ(other->message(), "Organizing");
    // Default options cover the whole section, so 1 of 2 gives 20 + 1/2 * 50 = 45, behind the 50
    // already shown.
    auto rest = other->as_section_callback();
    rest(1, 2, "half");
    EXPECT_DOUBLE_EQ(other->position(), 45.0);
    EXPECT_EQ(other->message(), "half");
    EXPECT_EQ(other->frame_current(), 99) << "a callback without frames leaves the counter";
    EXPECT_EQ(reports.back().current, 45);
}

TEST(ProgressContext, AnUncountedZeroOfZeroEndsTheLoadsScale) {
    ProgressContext ctx;
    EXPECT_FALSE(ctx.uncounted_scale());
    ctx.progress(3, 8, {.counted = false, .stage = "weights"});
    ASSERT_TRUE(ctx.uncounted_scale());
    EXPECT_EQ(ctx.uncounted_scale()->stage, "weights");
    // Zero of zero clears the scale but is still recorded as the latest report, so the two
    // accessors differ from here on.
    ctx.progress(0, 0, {.counted = false});
    EXPECT_FALSE(ctx.uncounted_scale());
    ASSERT_TRUE(ctx.latest_progress());
    EXPECT_FALSE(ctx.latest_progress()->counted);
    // This sets a scale again, so that the counted report after it has one to drop.
    ctx.progress(2, 8, {.counted = false});
    ctx.progress(1, 12);
    EXPECT_FALSE(ctx.uncounted_scale()) << "a counted report replaces the scale";
}

TEST(ProgressContext, TimelineMarksReachTheirCallbacks) {
    ProgressContext ctx;
    ctx.emit_run_frame(2, 5, true);  // no callback: dropped
    std::vector<tsy::progress::RunFrameMark> frames;
    std::vector<tsy::progress::TrackWindowMark> windows;
    ctx.on_run_frame = [&](const tsy::progress::RunFrameMark& m) { frames.push_back(m); };
    ctx.on_track_window = [&](const tsy::progress::TrackWindowMark& m) { windows.push_back(m); };
    ctx.emit_run_frame(2, 5, true);
    ctx.emit_track_window(2, -1, -1);
    // Exactly one mark is expected: the one emitted before a callback was set is not kept and
    // delivered later.
    EXPECT_EQ(frames, (std::vector<tsy::progress::RunFrameMark>{{.layer = 2, .index = 5, .fills = true}}));
    EXPECT_EQ(windows, (std::vector<tsy::progress::TrackWindowMark>{{.layer = 2, .first = -1, .last = -1}}));
}

TEST(ProgressBar, ASectionCallbackMovesThroughItsSpanWithItsMessage) {
    ProgressContext ctx;
    auto bar = ctx.bar(100);
    bar->section(40);  // units 0..40
    // The second section opens at the end of the first one's range, although nothing was reported
    // in the first.
    bar->section(20);  // units 40..60
    struct Case {
        tsy::progress::SectionCallbackOptions options;
        std::int64_t done, total;
        std::string message;
        double position;
        std::string shown;
    };
    // The rows share one bar in a section covering 40 to 60, and each sets the position afresh, so
    // it may go back, as from 60 to 44. A zero span stays at its offset (40 + 10 = 50) whatever
    // the count. An omitted span takes the rest of the section, 40 + 4 + 16 = 60. A total of zero
    // counts as nothing done, 40 + 4 = 44.
    const Case cases[] = {
        {{.offset = 0, .span = 10, .message_prefix = "Organizing"}, 5, 10, "", 45, "Organizing"},
        {{.offset = 10, .span = 8, .message_prefix = "Writing"}, 1, 2, "layer 3", 54, "Writing: layer 3"},
        {{.offset = 10, .span = 0}, 7, 9, "frame 7", 50, "frame 7"},
        {{.offset = 4}, 1, 1, "", 60, ""},
        {{.offset = 4, .span = 6}, 3, 0, "", 44, ""},
    };
    for (const Case& c : cases) {
        bar->as_section_callback(c.options)(c.done, c.total, c.message);
        EXPECT_DOUBLE_EQ(bar->position(), c.position) << c.shown;
        EXPECT_EQ(bar->message(), c.shown);
    }
    // None of the rows asked for frames, so their counts, 7 of 9 among them, never reached the
    // counter.
    EXPECT_FALSE(bar->frame_current());
    bar->as_section_callback({.report_frames = true})(12, 20, "");
    EXPECT_EQ(bar->frame_current(), 12);
}

}  // namespace progress_bar_test
