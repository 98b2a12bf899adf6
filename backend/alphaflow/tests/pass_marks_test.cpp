// A layer pass's marks on the job's frame timeline: ticks from the run's count and from the
// stages after it, the lit range, and the host's piece reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/alphaflow/pass_marks.h"

namespace pass_marks_test {

using tsy::Json;
using tsy::alphaflow::detail::PassMarks;
using tsy::progress::ProgressContext;

// The context's timeline calls as short texts: "tick 13", "fill 20", "lit 20-23", "lit -1--1".
struct Timeline {
    ProgressContext ctx;
    std::vector<std::string> seen;
    // Both callbacks hold this object's address, so a Timeline has to stay where it was built
    // while its context is in use.
    Timeline() {
        ctx.on_run_frame = [this](const tsy::progress::RunFrameMark& m) {
            EXPECT_EQ(m.layer, 4);
            seen.push_back((m.fills ? "fill " : "tick ") + std::to_string(m.index));
        };
        ctx.on_track_window = [this](const tsy::progress::TrackWindowMark& m) {
            seen.push_back("lit " + std::to_string(m.first) + "-" + std::to_string(m.last));
        };
    }
    // Hands over the calls gathered so far and leaves the list empty, so each expectation sees
    // just what came after the one before.
    std::vector<std::string> take() { return std::exchange(seen, {}); }
};

TEST(PassMarks, ReachedTicksOnlyTheLastFrameOfAGrowingCount) {
    Timeline t;
    PassMarks marks(t.ctx, "4", Json::array({10, 11, 12, 13, 14}));
    // A count of n ticks entry n - 1, so 2 gives 11 and 4 gives 13, while frames 10 and 12 are
    // passed over. 9 is held to the five entries and gives 14. The repeated 2, the smaller counts
    // and the text tick nothing.
    for (const Json& done : {Json(2), Json(2), Json(4), Json(9), Json(6), Json(0), Json(-1), Json("x")}) marks.reached(done);
    EXPECT_EQ(t.take(), (std::vector<std::string>{"tick 11", "tick 13", "tick 14"}));

    // The first entry has no frame, so a count of 1 has nothing to tick.
    PassMarks gaps(t.ctx, 4, Json::array({nullptr, 7}));
    gaps.reached(1);
    gaps.reached(1);
    EXPECT_TRUE(t.take().empty());
}

TEST(PassMarks, StageTicksPresentEntriesInProportion) {
    Timeline t;
    PassMarks ten(t.ctx, 4, Json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // With ten entries and four steps, step 1 reaches 2.5 entries and ticks the third, frame 2;
    // step 2 reaches five and ticks frame 4. Step 9 of 4 is held to the last entry.
    for (int done : {1, 2, 3, 4, 9}) ten.stage(done, 4);
    ten.stage(0, 4);
    ten.stage(1, 0);
    EXPECT_EQ(t.take(), (std::vector<std::string>{"tick 2", "tick 4", "tick 7", "tick 9", "tick 9"}));

    PassMarks gaps(t.ctx, 4, Json::array({nullptr, 7, nullptr, 9}));
    gaps.stage(1, 2);
    gaps.stage(2, 2);
    EXPECT_EQ(t.take(), (std::vector<std::string>{"tick 7", "tick 9"}));
}

TEST(PassMarks, SpanLightsThePresentRangeAndEndClearsItOnce) {
    Timeline t;
    PassMarks marks(t.ctx, 4, Json::array({5, nullptr, 2, 9}));
    // Nothing is lit yet, so this end sends no mark.
    marks.end();
    marks.span();
    marks.end();
    marks.end();
    EXPECT_EQ(t.take(), (std::vector<std::string>{"lit 2-9", "lit -1--1"}));

    PassMarks none(t.ctx, 4, Json::array());
    none.span();
    none.reached(3);
    none.stage(1, 1);
    none.piece(Json{{"written", {0}}, {"at", 0}});
    none.end();
    EXPECT_TRUE(t.take().empty());
    EXPECT_FALSE(none._index(-1));
    EXPECT_FALSE(marks._index(4));
    EXPECT_EQ(marks._index(3), 9);
}

TEST(PassMarks, PieceReportsFillTickAndLightInThatOrder) {
    Timeline t;
    PassMarks marks(t.ctx, 4, Json::array({20, 21, 22, 23}));
    marks.piece(Json{{"window", {0, 3}}, {"at", 3}, {"written", {0, 2}}});
    EXPECT_EQ(t.take(), (std::vector<std::string>{"fill 20", "fill 22", "tick 23", "lit 20-23"}));
    // Window positions are entries of the list, not frame numbers. 9 lies beyond the last entry
    // and is cut to 3, which leaves frames 22 to 23.
    marks.piece(Json{{"window", {2, 9}}});
    EXPECT_EQ(t.take(), (std::vector<std::string>{"lit 22-23"}));
    marks.piece(Json{{"at", 1}});  // no window: the lit range stays
    EXPECT_EQ(t.take(), (std::vector<std::string>{"tick 21"}));
    // A reversed window, one with a single bound and one wholly past the end all clear the light.
    // The span after each lights it again, so that the next clearing can be seen.
    for (const Json& window : {Json::array({3, 1}), Json::array({1}), Json::array({7, 9})}) {
        marks.piece(Json{{"window", window}});
        marks.span();
    }
    EXPECT_EQ(t.take(), (std::vector<std::string>{"lit -1--1", "lit 20-23", "lit -1--1", "lit 20-23", "lit -1--1",
                                                  "lit 20-23"}));
    // A report that is no object, or whose written is no list, is passed over without an error,
    // unlike a window bound that is no number.
    marks.piece(Json::array({1, 2}));
    marks.piece(Json{{"written", false}});
    EXPECT_TRUE(t.take().empty());
    EXPECT_THROW(marks.piece(Json{{"window", {"a", 2}}}), tsy::ValueError);
    EXPECT_THROW(PassMarks(t.ctx, "four", Json::array()), tsy::ValueError);
}

}  // namespace pass_marks_test
