// The rules of one tracker pass: its label, the split of a pass whose session holds no
// more objects, the stop record of a partial answer and the walked frames of an answer.
#include <gtest/gtest.h>

#include "backend/masktrack/pass_rules.h"
#include "backend/masktrack/tests/track_fixtures.h"

namespace pass_rules_test {

using namespace tsy;
using namespace tsy::masktrack;
using IdSet = std::set<std::int64_t>;

// Pins down the small rules of one tracker pass with tables of cases, each checked on its own. Two
// rules concern the run before it is tracked: how a pass is labelled and how it is divided into a
// kept and a deferred half when its objects do not fit. The others read the server's JSON answer
// and fall back to a default or an empty set when a part is absent or malformed, so callers need
// no checks of their own. Frame windows include both ends.
TEST(PassLabel, OnePassOrSeveralWithTheirWindowsInDiskNumbers) {
    struct Case {
        std::size_t index, count;
        const char* direction;
        std::int64_t first, last;
        const char* label;
    };
    // A single pass gets no window, whatever is passed for it. With several, the direction and the
    // two numbers are printed as given: neither zeros nor a first number above the last are
    // corrected.
    const Case cases[] = {
        {1, 1, "bidirectional", 1001, 1100, "Pass 1/1"},
        {1, 2, "forward", 1001, 1100, "Pass 1/2 (forward 1001-1100)"},
        {3, 3, "backward", 0, 0, "Pass 3/3 (backward 0-0)"},
        {2, 4, "bidirectional", 1040, 1020, "Pass 2/4 (bidirectional 1040-1020)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::pass_label(c.index, c.count, c.direction, c.first, c.last), c.label) << c.label;
}

TEST(RunSplit, LayersFromThePositionOnAndTheirObjectsMoveToTheNewPass) {
    masktrack::testing::World w;
    const auto a = w.add_layer(1, "A", {1, 11});
    const auto b = w.add_layer(2, "B", {2});
    const auto c = w.add_layer(3, "C", {3, 13});
    const std::vector<promptbench::LayerPtr> layers{a, b, c};
    const detail::TrackRun run{.layers = layers, .direction = "forward", .start = 5, .end = 40, .anchor = 5};
    struct Case {
        const char* what;
        std::optional<IdSet> obj_ids;
        std::size_t pos;
        IdSet deferred_oids;
        std::vector<promptbench::LayerPtr> kept_layers, deferred_layers;
        std::optional<IdSet> kept_ids, deferred_ids;
    };
    // Layers are cut at the position, object ids by the deferred set. In the second case {1, 2,
    // 13, 40} less {2, 3, 13} keeps {1, 40} and defers {2, 13}: 3 was not in the run's set and is
    // not added, and 40, which no layer owns, stays with the kept half. No set and an empty set
    // are different results, so the last two cases expect an empty one.
    const Case cases[] = {
        {"no object set stays none on both", std::nullopt, 1, {2, 3, 13}, {a}, {b, c}, std::nullopt, std::nullopt},
        {"the set is divided by the deferred layers' objects", IdSet{1, 2, 13, 40}, 1, {2, 3, 13}, {a}, {b, c},
         IdSet{1, 40}, IdSet{2, 13}},
        {"deferred objects outside the set are in neither", IdSet{1, 11}, 2, {3, 13}, {a, b}, {c}, IdSet{1, 11},
         IdSet{}},
        {"a split at the first layer keeps no layer", IdSet{1, 2}, 0, {1, 11, 2, 3, 13}, {}, {a, b, c}, IdSet{},
         IdSet{1, 2}},
    };
    for (const Case& k : cases) {
        // Works on a copy, so the object set of one case does not carry over into the next.
        detail::TrackRun named = run;
        named.obj_ids = k.obj_ids;
        const auto split = detail::split_run(named, layers, k.pos, k.deferred_oids);
        EXPECT_EQ(split.kept.layers, k.kept_layers) << k.what;
        EXPECT_EQ(split.deferred.layers, k.deferred_layers) << k.what;
        EXPECT_EQ(split.kept.obj_ids, k.kept_ids) << k.what;
        EXPECT_EQ(split.deferred.obj_ids, k.deferred_ids) << k.what;
        // Both halves keep the full window and the anchor, because the split divides objects and
        // not frames.
        for (const auto* half : {&split.kept, &split.deferred}) {
            EXPECT_EQ(half->direction, "forward") << k.what;
            EXPECT_EQ(half->start, 5) << k.what;
            EXPECT_EQ(half->end, 40) << k.what;
            EXPECT_EQ(half->anchor, 5) << k.what;
        }
    }
}

TEST(PartialAnswer, TheStopRecordKeepsTheServersDirectionAndKeys) {
    struct Case {
        const char* what;
        Json answer;
        Json record;
    };
    // The requested direction only fills a gap: it is added when the stop has none, and the
    // server's own is never replaced. A stop that is not an object, like "oom", is dropped whole.
    const Case cases[] = {
        {"no stop", {{"partial", true}}, {{"direction", "bidirectional"}}},
        {"an empty stop", {{"partial", true}, {"stop", Json::object()}}, {{"direction", "bidirectional"}}},
        {"a stop that is no object", {{"partial", true}, {"stop", "oom"}}, {{"direction", "bidirectional"}}},
        {"the server's direction stays",
         {{"stop", {{"direction", "backward"}, {"resume_frame", 240}, {"reason", "out of memory"}}}},
         {{"direction", "backward"}, {"resume_frame", 240}, {"reason", "out of memory"}}},
        {"other keys ride along", {{"stop", {{"resume_frame", 7}, {"free_gb", 0.5}}}},
         {{"resume_frame", 7}, {"free_gb", 0.5}, {"direction", "bidirectional"}}},
        {"no answer at all", Json(), {{"direction", "bidirectional"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::stop_record_of(c.answer, "bidirectional"), c.record) << c.what;
}

TEST(WalkedFrames, OnlyAPairOfTwoSpansFrames) {
    struct Case {
        Json answer;
        IdSet frames;
    };
    // A pair spans its frames with both ends, so 10 and 12 give 10, 11 and 12. A reversed pair, a
    // list of another length, a null and a missing answer all give no frames and do not throw.
    const Case cases[] = {
        {{{"walked", {10, 12}}}, {10, 11, 12}},
        {{{"walked", Json::array({4, 4})}}, {4}},
        {{{"walked", {12, 10}}}, {}},
        {{{"walked", Json::array({10})}}, {}},
        {{{"walked", {10, 11, 12}}}, {}},
        {{{"walked", Json::array()}}, {}},
        {{{"walked", nullptr}}, {}},
        {Json::object(), {}},
        {Json(), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::walked_frames(c.answer), c.frames) << c.answer.dump();
    // Both ends count, so 10 to 19 is 19 - 10 + 1 = 10 frames, and a range that ends just before
    // its start is 0.
    EXPECT_EQ(detail::range_work(10, 19), 10);
    EXPECT_EQ(detail::range_work(10, 10), 1);
    EXPECT_EQ(detail::range_work(10, 9), 0);
}

}  // namespace pass_rules_test
