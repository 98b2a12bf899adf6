// The job's progress bar: weighted sections, shares mapped into the current section, and the
// reports that reach the context.
#include <gtest/gtest.h>

#include <vector>

#include "backend/base/jobs/progress.h"

namespace progress_bar_test {

using tsy::progress::ProgressContext;
using tsy::progress::ProgressReport;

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
    bar->set_share(0.5, {.until = 0.6, .message = "half"});
    EXPECT_DOUBLE_EQ(bar->position(), 31.25);
    EXPECT_EQ(bar->until(), 0.6);
    bar->set_share(7.0);  // clamped to the section
    EXPECT_DOUBLE_EQ(bar->position(), 50.0);
    bar->name_stage("Erasing: steps", {.silent = false, .shares = {0.2, 0.8}});
    EXPECT_EQ(bar->stage(), "Erasing: steps");
    EXPECT_EQ(bar->stage_shares(), (std::pair<double, double>{0.2, 0.8}));
    bar->enter(9);  // clamped to the last section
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
    proxy(3, 9);
    EXPECT_EQ(reports.back().current, 3);
    EXPECT_EQ(reports.back().total, 9);
    EXPECT_FALSE(reports.back().counted);
}

}  // namespace progress_bar_test
