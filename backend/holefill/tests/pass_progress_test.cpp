// The reading of one diffusion pass: stretches, shares and the position after the next report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/base/jobs/progress_texts.h"
#include "backend/holefill/pass_progress.h"

namespace pass_progress_test {

namespace pt = tsy::progress_texts;
using tsy::holefill::detail::PassProgress;

// The line that opens the steps' stretch, although its words speak of encoding: after it the part
// reads DREAMING_PLATE and step reports count.
constexpr const char* kDenoise = "Encoding latent (VAE)";
constexpr const char* kDecode = "Saving output";

TEST(PassProgress, TenStepsFollowTheWorkedExample) {
    PassProgress p(10);
    // The cost is a lead-in of 1.0, ten steps at 0.42 each (4.2) and a decode of 1.0. Every share
    // below is a position on that length of 6.2.
    EXPECT_DOUBLE_EQ(p.cost(), 6.2);
    EXPECT_EQ(p.part(), pt::PACKING_FRAMES);
    EXPECT_TRUE(p.silent());
    EXPECT_DOUBLE_EQ(p.shares().first, 0.0);
    EXPECT_NEAR(p.shares().second, 1.0 / 6.2, 1e-12);
    EXPECT_EQ(p.done(), 0.0);
    // No next position is given during the lead-in, as no step reports are taken there.
    EXPECT_FALSE(p.until());

    p.stage(kDenoise);
    // Three of ten steps stand at (1.0 + 4.2 * 0.3) / 6.2 = 0.3645. The next position is one step
    // further: (1.0 + 4.2 * 0.4) / 6.2 = 0.4323.
    p.stepped(3, 10);
    EXPECT_EQ(p.part(), pt::DREAMING_PLATE);
    EXPECT_FALSE(p.silent());
    EXPECT_NEAR(p.done(), 0.36451612903, 1e-9);
    ASSERT_TRUE(p.until());
    EXPECT_NEAR(*p.until(), 0.43225806451, 1e-9);
    EXPECT_NEAR(p.shares().first, 0.16129032258, 1e-9);
    EXPECT_NEAR(p.shares().second, 0.83870967741, 1e-9);

    p.stage(kDecode);
    EXPECT_EQ(p.part(), pt::WRITING_FRAMES);
    EXPECT_TRUE(p.silent());
    // Only three of ten steps were reported, yet the decode line moves the pass to the end of the
    // steps: 5.2 / 6.2 = 0.8387.
    EXPECT_NEAR(p.done(), 0.83870967741, 1e-9);
    EXPECT_NEAR(p.shares().first, 0.83870967741, 1e-9);
    EXPECT_DOUBLE_EQ(p.shares().second, 1.0);
    EXPECT_FALSE(p.until());
}

TEST(PassProgress, PassTwosLeadInAndFiftySteps) {
    // The given lead-in replaces the usual 1.0: 1.92 + 4.2 + 1.0 = 7.12, so the first stretch ends
    // at 1.92 / 7.12 = 0.2697.
    PassProgress two(10, tsy::holefill::detail::COST_NOISE_WARP + tsy::holefill::detail::COST_ENCODE, "warping");
    EXPECT_DOUBLE_EQ(two.cost(), 7.12);
    EXPECT_NEAR(two.shares().second, 0.26966292134, 1e-9);
    EXPECT_EQ(two.part(), "warping");
    PassProgress fifty(50);
    // 1.0 + 50 * 0.42 + 1.0 = 23: more steps widen the middle stretch and shrink the shares of
    // both ends.
    EXPECT_DOUBLE_EQ(fifty.cost(), 23.0);
    fifty.stage(kDenoise);
    EXPECT_NEAR(fifty.shares().first, 1.0 / 23.0, 1e-12);
    EXPECT_NEAR(fifty.shares().second, 22.0 / 23.0, 1e-12);
}

TEST(PassProgress, ReportsOutsideTheStepsAndBadTotalsAreDropped) {
    struct Case {
        const char* name;
        std::int64_t steps;
        std::vector<std::string> lines_before;
        std::vector<std::pair<double, double>> reports;
        // The share of the steps done, from 0 to 1.
        double stepped;
        // How far one more report is expected to move that share: 1 / total of the last report
        // taken.
        double one_report;
    };
    // A report of 12 of 10 is held at 1.0. After 5 of 10, neither 3 of 10 nor 1 of 20 moves the
    // pass back from 0.5, but the new total makes one report worth 1/20 = 0.05. Totals of 0 or
    // below are dropped whole, so nothing is divided by them.
    const Case cases[] = {
        {"no step counts as one", 0, {kDenoise}, {}, 0.0, 0.0},
        {"before the denoising line", 10, {}, {{5, 10}}, 0.0, 0.0},
        {"beyond the end", 10, {kDenoise}, {{12, 10}}, 1.0, 0.1},
        {"backwards, then a new total", 10, {kDenoise}, {{5, 10}, {3, 10}, {1, 20}}, 0.5, 0.05},
        {"a total of 0 or below", 10, {kDenoise}, {{1, 0}, {1, -4}}, 0.0, 0.0},
        {"after the decode line", 10, {kDenoise, kDecode}, {{5, 10}}, 0.0, 0.0},
        {"an unknown line", 10, {"Loading pipeline (transformer + VAE)"}, {{5, 10}}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassProgress p(c.steps);
        for (const auto& line : c.lines_before) p.stage(line);
        for (const auto& [cur, total] : c.reports) p.stepped(cur, total);
        EXPECT_DOUBLE_EQ(p._stepped, c.stepped);
        EXPECT_DOUBLE_EQ(p._one_report, c.one_report);
    }
    // A negative count is treated like 0: one step, 0.42 long.
    PassProgress one(-3);
    EXPECT_DOUBLE_EQ(one._steps, 0.42);

    // Beyond the end the next position is the end of the steps, where the pass stands.
    PassProgress full(10);
    full.stage(kDenoise);
    full.stepped(12, 10);
    EXPECT_DOUBLE_EQ(*full.until(), full.done());
}

TEST(PassProgress, ADecodeLineFirstGivesTheDecodeAndLaterDenoisingChangesNothing) {
    PassProgress p(10);
    p.stage(kDecode);
    const double done = p.done();
    // With no step reported, the decode still starts at its own place, 5.2 of 6.2, and the late
    // denoising line cannot take the pass back.
    EXPECT_NEAR(done, 5.2 / 6.2, 1e-12);
    p.stage(kDenoise);
    p.stepped(5, 10);
    EXPECT_EQ(p.part(), pt::WRITING_FRAMES);
    EXPECT_DOUBLE_EQ(p.done(), done);
    EXPECT_TRUE(p.silent());
}

// Work reports place the pass within the steps' stretch once the first came: they are
// taken only where step reports are, never move it back (not even behind the step reports
// before the first of them), and the step reports between them no longer move it (a step
// is a small part of the work).
TEST(PassProgress, WorkReportsPlaceThePassWithinTheSteps) {
    struct Report {
        char kind;  // 'w' work, 's' step
        double current, total;
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines_before;
        std::vector<Report> reports;
        double steps_share;  // where the pass stands within the steps' stretch
        // Where until() should stand within the steps' stretch; empty when it gives no position.
        std::optional<double> next_share;
    };
    // The next position assumes another piece as large as the last: 300 then 400 of 1200 stands at
    // 1/3, and the last piece of 100 adds 1/12. In the fourth case the step report already stands
    // at 0.9, ahead of the work's 0.25, so the pass stays there and no next position is given.
    const Case cases[] = {
        {"work alone", {kDenoise}, {{'w', 300, 1200}}, 0.25, 0.5},
        {"work rising in uneven pieces", {kDenoise}, {{'w', 300, 1200}, {'w', 400, 1200}}, 1.0 / 3, 1.0 / 3 + 1.0 / 12},
        {"a step after the work", {kDenoise}, {{'w', 300, 1200}, {'s', 9, 10}}, 0.25, 0.5},
        {"a step before the work", {kDenoise}, {{'s', 9, 10}, {'w', 300, 1200}}, 0.9, std::nullopt},
        {"a step before the work, then more work",
         {kDenoise},
         {{'s', 2, 10}, {'w', 300, 1200}, {'w', 600, 1200}},
         0.5,
         0.75},
        {"work going back", {kDenoise}, {{'w', 600, 1200}, {'w', 300, 1200}}, 0.5, 1.0},
        {"work beyond the whole", {kDenoise}, {{'w', 1500, 1200}}, 1.0, 1.0},
        {"a whole of 0", {kDenoise}, {{'w', 5, 0}}, 0.0, std::nullopt},
        {"before the denoising line", {}, {{'w', 600, 1200}}, 0.0, std::nullopt},
        {"after the decode line", {kDenoise, kDecode}, {{'w', 600, 1200}}, 1.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassProgress p(10);
        for (const auto& line : c.lines_before) p.stage(line);
        for (const Report& r : c.reports) {
            if (r.kind == 'w') p.worked(r.current, r.total);
            else p.stepped(r.current, r.total);
        }
        // Before the denoising line the pass stands at 0. The formula below would give the end of
        // the lead-in instead, so that case is checked apart.
        const bool denoising = !c.lines_before.empty();
        if (denoising) {
            // Turns a share of the steps into one of the whole pass: 0.25 becomes (1.0 + 4.2 *
            // 0.25) / 6.2, about 0.331.
            EXPECT_NEAR(p.done(), (p._lead_in + p._steps * c.steps_share) / p.cost(), 1e-12);
        } else {
            EXPECT_EQ(p.done(), 0.0);
        }
        // Has to be an ASSERT, since the check below dereferences until().
        ASSERT_EQ(p.until().has_value(), c.next_share.has_value());
        if (c.next_share) {
            EXPECT_NEAR(*p.until(), (p._lead_in + p._steps * *c.next_share) / p.cost(), 1e-12);
        }
    }
}

}  // namespace pass_progress_test
