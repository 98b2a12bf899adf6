/*
 * Checks the arithmetic that decides whether another object, or a whole clip of frames, still fits
 * on the graphics card. Server answers are turned into readings of demand and free memory, a
 * budget collects the readings object by object, and a probe that the test replaces supplies the
 * card's size. The last test covers the server's progress messages: their plain form and whether
 * they announce an acceleration build.
 */
#include "backend/masktrack/sam3_session_budget.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress_texts.h"

namespace sam3_session_budget_test {

using namespace tsy;
using namespace tsy::sam3_session_budget;

constexpr std::int64_t GB = 1073741824;

TEST(PromptVramReading, FromAnswersWithAndWithoutAReport) {
    // Demand is the peak less the amount allocated at the start, 1600 - 1000 = 600. The allocated
    // and reserved figures play no part in it.
    const Json reclaim = Json::parse(R"({"status": "reclaimed", "vram": {"allocated_before": 1000, "peak_allocated": 1600,
        "allocated": 900, "reserved": 2000, "free": 5000, "total": 9000}})");
    auto r = PromptVram::from_response(reclaim);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->demand, 600);
    EXPECT_EQ(r->free, 5000);
    // A peak below the start (the statistics were reset) is no negative demand.
    auto low = PromptVram::from_response(Json::parse(R"({"allocated_before": 10, "peak_allocated": 4, "free": 7})"));
    ASSERT_TRUE(low);
    EXPECT_EQ(low->demand, 0);
    // No reading comes from an answer without figures, from a free amount that is text, or from
    // JSON that isn't an object.
    for (const char* text : {R"({})", R"({"vram": {}})", R"({"vram": null})", R"({"vram": {"free": "lots"}})", R"([])",
                             R"(null)"})
        EXPECT_FALSE(PromptVram::from_response(Json::parse(text))) << text;
}

TEST(ObjectBudgetFit, CardlessAlwaysFitsAndACardFollowsTheReadings) {
    ObjectBudget none(std::nullopt);
    // This demand is four times the free memory, yet without a card it changes nothing.
    none.observe_object({PromptVram{4 * GB, 1 * GB}});
    EXPECT_TRUE(none.fits_next());
    EXPECT_TRUE(none.fits_next(0));

    ObjectBudget card(CardInfo{24 * GB});
    EXPECT_TRUE(card.fits_next()) << "nothing measured yet";
    EXPECT_FALSE(card.needed_bytes());
    EXPECT_FALSE(card.measured());
    // One call stands for one object, however many prompts it had, so these three entries count as
    // 1. The larger demand is 2 GB and the need comes to 2.5 GB, so a margin is included.
    card.observe_object({std::nullopt, PromptVram{2 * GB, 10 * GB}, PromptVram{1 * GB, 2 * GB}});
    EXPECT_EQ(card.measured(), 1);
    card.observe_object({std::nullopt});
    EXPECT_EQ(card.measured(), 1) << "an object without a reading is not measured";
    EXPECT_EQ(*card.needed_bytes(), static_cast<std::int64_t>(2.5 * GB));
    EXPECT_FALSE(card.fits_next()) << "the last reading leaves 2 GB";
    // A free amount passed in replaces the one from the last reading: 3 GB covers the need of 2.5
    // GB and 2 GB does not.
    EXPECT_TRUE(card.fits_next(3 * GB));
    EXPECT_FALSE(card.fits_next(2 * GB));
}

TEST(ObjectBudgetFit, TheInjectedProbeDecidesCardAndFrames) {
    {
        // The inner block destroys this override before the one with a card is made.
        CardProbeOverride no_card([] { return std::optional<CardInfo>{}; });
        EXPECT_FALSE(needs_frame_offload(100000, false));
        ObjectBudget b;
        b.observe_object({PromptVram{8 * GB, 0}});
        EXPECT_TRUE(b.fits_next());
    }
    CardProbeOverride card([] { return std::optional<CardInfo>{CardInfo{8 * GB}}; });
    const auto fit = max_session_frames(false);
    EXPECT_GT(fit, max_session_frames(true));
    // The maximum itself still fits without offloading; one frame more does not.
    EXPECT_FALSE(needs_frame_offload(fit, false));
    EXPECT_TRUE(needs_frame_offload(fit + 1, false));
    ObjectBudget b;
    b.observe_object({PromptVram{8 * GB, 0}});
    EXPECT_FALSE(b.fits_next());
}

TEST(ServerMessageTexts, PlainFormAndAccelerationBuild) {
    struct Case {
        const char* message;
        const char* plain;
        bool acceleration;
    };
    // The plain form drops a leading bracketed tag and outer spaces, but "[x]" stays because no
    // text follows it.
    const Case cases[] = {
        {"", "", false},
        {"  Loading SAM3 weights  ", "Loading SAM3 weights", false},
        {"[sam3_cli] Preparing GPU acceleration (one-time, per card)", "Preparing GPU acceleration (one-time, per card)",
         true},
        {"building the TensorRT plan", "building the TensorRT plan", true},
        {"[x]", "[x]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_texts::plain(c.message), c.plain) << c.message;
        EXPECT_EQ(progress_texts::prepares_acceleration(c.message), c.acceleration) << c.message;
    }
    EXPECT_FALSE(pins_changed_nothing_message().empty());
}

}  // namespace sam3_session_budget_test
