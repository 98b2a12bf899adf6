// The phase table and the tracker against the job's real bar: the division, the messages
// on the bar and the status line, clamping and the relay of a running pass.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/holefill/phases.h"

namespace phases_test {

namespace d = tsy::holefill::detail;
namespace pt = tsy::progress_texts;
using tsy::progress::ProgressContext;

// Middle dot with a space on each side. The expected strings are compared whole, so this has to
// match the tracker's separator byte for byte.
const std::string kDot = " \u00b7 ";

// GoogleTest builds a new fixture for each test, so the recorded lines, the reports and the state
// of pass1 never carry over from one test to the next.
class Tracker : public ::testing::Test {
protected:
    ProgressContext ctx;
    std::vector<std::string> status;
    std::vector<tsy::progress::ProgressReport> reports;
    d::PassProgress pass1{10};

    // Both callbacks capture this and append to the fixture's vectors. That lets a test count what
    // was sent as well as read the last entry.
    Tracker() {
        ctx.on_status = [this](const std::string& s) { status.push_back(s); };
        ctx.on_progress = [this](const tsy::progress::ProgressReport& r) { reports.push_back(r); };
    }

    // Turns the bar's start and end pairs into lengths. The pairs are fractions of the whole bar,
    // which is why position checks multiply them by 100.
    std::vector<double> widths(const tsy::progress::ProgressBar& bar) {
        std::vector<double> out;
        for (const auto& [a, b] : bar.stretches()) out.push_back(b - a);
        return out;
    }
};

TEST_F(Tracker, TheTableHasFiveOrSixPhasesWithThePassesWeighedByTheirCost) {
    d::PassProgress pass2(10, d::COST_NOISE_WARP + d::COST_ENCODE);
    const auto five = d::_phase_table({.pass1 = &pass1});
    const auto six = d::_phase_table({.pass1 = &pass1, .pass2 = &pass2});
    ASSERT_EQ(five.size(), 5u);
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(five[0], (d::Phase{std::string(pt::PACKING_PLATE), 0.11, true, ""}));
    // The pass phase sits at index 3 in both tables. A second pass is inserted at index 4 and
    // pushes the preview to index 5.
    EXPECT_EQ(five[3], (d::Phase{std::string(pt::ERASING), 6.2, false, "Pass 1"}));
    EXPECT_EQ(five[4], (d::Phase{std::string(pt::BUILDING_PREVIEW), 0.15, false, ""}));
    EXPECT_EQ(six[4], (d::Phase{std::string(pt::POLISHING_PATCH), 7.12, false, "Pass 2"}));
    // stage() gives the phase's own label when it has one and falls back to the phase text when
    // the label is empty, as for the first phase below.
    EXPECT_EQ(six[3].stage(), "Pass 1");
    EXPECT_EQ(six[0].stage(), pt::PACKING_PLATE);
    // The first pass is required: without it there is no table, and the call throws.
    EXPECT_THROW(d::_phase_table({}), tsy::TypeError);
}

TEST_F(Tracker, TheBarIsDividedByThePhaseWeightsAndNoPhaseIsEntered) {
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1}));
    const std::vector<double> weights{0.11, 0.03, 0.18, 6.2, 0.15};
    double sum = 0;
    for (double w : weights) sum += w;
    const auto got = widths(*t._bar);
    ASSERT_EQ(got.size(), weights.size());
    // The weights sum to 6.67, so the pass phase should take 6.2 / 6.67, about 0.93 of the bar.
    for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_NEAR(got[i], weights[i] / sum, 1e-12);
    EXPECT_EQ(t._bar->total(), 100);
    EXPECT_FALSE(t._bar->counted());
    EXPECT_TRUE(status.empty());
    // An index of 0 does not prove that the first phase was entered. The empty status list above
    // is what shows that construction announced nothing.
    EXPECT_EQ(t._idx, 0);
}

TEST_F(Tracker, BeginClampsAndTheMessagesDifferOnlyInTheirSeparator) {
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1}));
    // With five phases the valid indexes are 0 to 4, so 7 is clamped to 4 and shown to the user as
    // 5/5.
    t.begin(7, "frame 12");
    EXPECT_EQ(t._idx, 4);
    const std::string head = "Phase 5/5" + kDot + std::string(pt::BUILDING_PREVIEW);
    EXPECT_EQ(status, std::vector<std::string>{head + kDot + "frame 12"});
    // The status line joins the detail with the dot, the bar message with a colon. Without a
    // detail the two texts are identical, as checked after begin(-1).
    EXPECT_EQ(t._bar->message(), head + ": frame 12");
    EXPECT_EQ(t._bar->section(), 4);
    t.begin(-1);
    EXPECT_EQ(t._idx, 0);
    EXPECT_EQ(status.back(), "Phase 1/5" + kDot + std::string(pt::PACKING_PLATE));
    EXPECT_EQ(t._bar->message(), status.back());
    EXPECT_TRUE(t._bar->silent());
    EXPECT_EQ(t._bar->position(), 0.0);
}

TEST_F(Tracker, UpdateMapsTheShareIntoThePhasesStretch) {
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1}));
    t.begin(4);
    status.clear();
    // The last phase runs from about 97.75 to 100, so half of it puts the bar near 98.88. The
    // position keeps the fraction, while the report carries the rounded 99.
    t.update(0.5);
    const auto [start, end] = t._bar->stretches()[4];
    EXPECT_NEAR(t._bar->position(), 100.0 * (start + 0.5 * (end - start)), 1e-9);
    EXPECT_EQ(status, std::vector<std::string>{"Phase 5/5" + kDot + std::string(pt::BUILDING_PREVIEW)});
    EXPECT_EQ(reports.back().current, std::llround(100.0 * (start + 0.5 * (end - start))));
    EXPECT_EQ(reports.back().total, 100);
    EXPECT_FALSE(reports.back().counted);
}

TEST_F(Tracker, FinishOfAnotherPhaseEntersItFirst) {
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1}));
    t.begin(1);
    status.clear();
    // Phase 1 is current here, so finish(2) first enters phase 2 and then fills it, which sends
    // two status lines. Repeating the call finds phase 2 already current and sends one.
    t.finish(2);
    EXPECT_EQ(t._idx, 2);
    EXPECT_EQ(status.size(), 2u);  // the entry's line and the finish's
    EXPECT_NEAR(t._bar->position(), 100.0 * t._bar->stretches()[2].second, 1e-9);
    status.clear();
    t.finish(2);
    EXPECT_EQ(status.size(), 1u);
    t.done();
    EXPECT_EQ(status.size(), 1u);  // no status line of its own
    EXPECT_EQ(t._bar->message(), "Done");
    EXPECT_DOUBLE_EQ(t._bar->position(), 100.0);
}

TEST_F(Tracker, UpdatePassRelaysTheRunningPass) {
    d::PassProgress pass2(10, d::COST_NOISE_WARP + d::COST_ENCODE);
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1, .pass2 = &pass2}));
    t.begin(3);
    // No stage or step has been reported yet, so the pass is silent and has no until value. The
    // status line names the phase only; the pass's own stage goes to the bar.
    t.update_pass(pass1);
    EXPECT_EQ(t._bar->stage(), "Pass 1: " + std::string(pt::PACKING_FRAMES));
    EXPECT_TRUE(t._bar->silent());
    EXPECT_EQ(t._bar->stage_shares(), pass1.shares());
    EXPECT_FALSE(t._bar->until());
    EXPECT_EQ(status.back(), "Phase 4/6" + kDot + std::string(pt::ERASING));

    pass1.stage("Encoding latent (VAE)");
    pass1.stepped(3, 10);
    t.update_pass(pass1, "step 3/10");
    EXPECT_EQ(t._bar->stage(), "Pass 1: " + std::string(pt::DREAMING_PLATE));
    EXPECT_FALSE(t._bar->silent());
    // Stops the test here if the optional is empty, because the next line dereferences it.
    ASSERT_TRUE(t._bar->until());
    EXPECT_DOUBLE_EQ(*t._bar->until(), *pass1.until());
    const auto [start, end] = t._bar->stretches()[3];
    EXPECT_NEAR(t._bar->position(), 100.0 * (start + pass1.done() * (end - start)), 1e-9);
    EXPECT_EQ(t._bar->message(), "Phase 4/6" + kDot + std::string(pt::ERASING) + ": step 3/10");
}

// A work report moves the bar within the running pass and says nothing new: the stage,
// the message and the status line stay; one that leaves the bar on the same whole unit
// sends no report at all.
TEST_F(Tracker, MovePassMovesTheBarOnlyAndOnlyByWholeUnits) {
    d::PhaseTracker t(ctx, d::_phase_table({.pass1 = &pass1}));
    t.begin(3);
    pass1.stage("Encoding latent (VAE)");
    t.update_pass(pass1, "Encoding latent (VAE)");
    const std::string stage = t._bar->stage(), message = t._bar->message();
    // begin and update_pass have already sent lines and reports, so the later checks count from
    // these baselines rather than from zero.
    const std::size_t said = status.size(), reported = reports.size();
    const auto [start, end] = t._bar->stretches()[3];
    const double units = 100.0 * (end - start);
    // Half of the pass has to cross a whole unit for the checks below to mean anything. With these
    // weights the stretch is about 93 units wide.
    ASSERT_GT(units, 20.0);

    // A thousandth of the pass's steps: less than a unit of the bar.
    pass1.worked(1, 1000);
    t.move_pass(pass1);
    EXPECT_EQ(reports.size(), reported);
    pass1.worked(500, 1000);
    t.move_pass(pass1);
    // Exactly one more report: the small move before it was dropped, not queued for later.
    ASSERT_EQ(reports.size(), reported + 1);
    EXPECT_EQ(reports.back().current, std::llround(t._bar->position()));
    EXPECT_NEAR(t._bar->position(), 100.0 * (start + pass1.done() * (end - start)), 1e-9);
    ASSERT_TRUE(t._bar->until());
    EXPECT_DOUBLE_EQ(*t._bar->until(), *pass1.until());
    EXPECT_EQ(t._bar->stage(), stage);
    EXPECT_EQ(reports.back().stage, stage);
    EXPECT_EQ(t._bar->message(), message);
    EXPECT_EQ(status.size(), said);
    pass1.worked(1000, 1000);
    t.move_pass(pass1);
    EXPECT_EQ(reports.size(), reported + 2);
    EXPECT_GT(reports.back().current, reports[reports.size() - 2].current);
}

TEST_F(Tracker, AContextWithoutAStatusCallbackGetsOnlyTheBar) {
    ProgressContext quiet;
    d::PhaseTracker t(quiet, d::_phase_table({.pass1 = &pass1}));
    // This context has neither callback set, so the result is read from the bar itself.
    t.begin(2, "waiting");
    EXPECT_EQ(t._bar->message(), "Phase 3/5" + kDot + std::string(pt::WARMING_ERASER) + ": waiting");
    // A tracker needs at least one phase; an empty table is refused at construction.
    EXPECT_THROW(d::PhaseTracker(quiet, {}), tsy::ValueError);
}

}  // namespace phases_test
