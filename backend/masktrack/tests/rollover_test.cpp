// When a memory stop restarts the track and when it gives up.
#include <gtest/gtest.h>

#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/rollover.h"

namespace rollover_test {

using tsy::Json;
using namespace tsy::masktrack::detail;

// Every checkpoint yields a stop point, including one with neither a direction nor a frame.
TEST(RolloverRules, SeenStopsReadEveryCheckpointWithItsDefaults) {
    // The frame may be a number or text, so "7" becomes 7. A missing, empty or null direction all
    // become the empty string, and a missing frame becomes -1.
    const std::vector<Json> checkpoints = {
        {{"direction", "forward"}, {"frame_index", 120}},
        {{"direction", "backward"}, {"frame_index", "7"}},
        {{"frame_index", 3}},
        {{"direction", ""}},
        {{"direction", nullptr}, {"frame_index", 9}},
    };
    const std::set<StopPoint> want = {{"forward", 120}, {"backward", 7}, {"", 3}, {"", -1}, {"", 9}};
    EXPECT_EQ(seen_stops(checkpoints), want);
    EXPECT_TRUE(seen_stops({}).empty());
}

TEST(RolloverRules, GiveUpOrRestart) {
    // The pair with -1 is how a stop without a frame is remembered. A backward stop that carries
    // no resume_frame must match it, while a forward one without a frame must not.
    const std::set<StopPoint> seen = {{"forward", 80}, {"backward", -1}};
    struct Case {
        const char* name;
        Json stop;
        std::int64_t applied;
        std::int64_t count;
        std::string call_direction;
        std::string reason;  // empty: restart
        std::string stop_direction;
        std::optional<std::int64_t> resume;
    };
    // This stop is not in the seen set, so the cases using it turn only on the applied count and
    // the rollover count.
    const Json fwd120 = {{"direction", "forward"}, {"resume_frame", 120}, {"reason", "oom"}};
    // A missing mask is judged first: the last case has a seen stop and a count of 40, yet its
    // reason is the mask. The limit compares the count before this rollover, so 31 restarts and 32
    // gives up. A stop direction that resolves to "bidirectional" gives up with the limit's text
    // even at count 0.
    const Case cases[] = {
        {"first rollover restarts", fwd120, 2, 0, "forward", "", "forward", 120},
        {"no checkpoint applied, whatever the count", fwd120, 0, 0, "forward", "no valid resume mask", "forward", 120},
        {"a negative applied count is none", fwd120, -1, 31, "forward", "no valid resume mask", "forward", 120},
        {"a stop seen before", {{"direction", "forward"}, {"resume_frame", 80}}, 1, 3, "forward",
         "fresh session made no frame progress", "forward", 80},
        {"no frame and seen without one", {{"direction", "backward"}}, 1, 0, "forward",
         "fresh session made no frame progress", "backward", std::nullopt},
        {"the frame as text", {{"direction", "forward"}, {"resume_frame", "80"}}, 1, 0, "forward",
         "fresh session made no frame progress", "forward", 80},
        {"the 32nd rollover still restarts", fwd120, 1, 31, "forward", "", "forward", 120},
        {"the 33rd gives up at the limit", fwd120, 1, 32, "forward", "rollover limit 32 reached", "forward", 120},
        {"no direction in a bidirectional call", {{"resume_frame", 50}}, 1, 0, "bidirectional",
         "rollover limit 32 reached", "bidirectional", 50},
        {"an empty direction takes the call's", {{"direction", ""}, {"resume_frame", 50}}, 1, 0, "backward", "",
         "backward", 50},
        {"a null frame is no frame", {{"direction", "forward"}, {"resume_frame", nullptr}}, 1, 0, "forward", "",
         "forward", std::nullopt},
        {"no resume mask wins over a seen stop", {{"direction", "forward"}, {"resume_frame", 80}}, 0, 40, "forward",
         "no valid resume mask", "forward", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RolloverVerdict v = judge_rollover(c.stop, seen, c.applied, c.count, c.call_direction);
        // An empty reason and a restart always go together, so the table needs no separate flag.
        EXPECT_EQ(v.give_up, !c.reason.empty());
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.stop_direction, c.stop_direction);
        EXPECT_EQ(v.resume_frame, c.resume);
        // The count goes up by one on a give-up as well as on a restart.
        EXPECT_EQ(v.next_count, c.count + 1);
    }
}

TEST(RolloverRules, TheGiveUpCancellationNamesClipAndFrame) {
    // The clip name is quoted as given. A stop without a frame is written as the word None, not as
    // -1.
    EXPECT_EQ(rollover_cancel_text("shot_010", 120), "Job cancelled for 'shot_010' at frame 120");
    EXPECT_EQ(rollover_cancel_text("SAM3", std::nullopt), "Job cancelled for 'SAM3' at frame None");
}

}  // namespace rollover_test
