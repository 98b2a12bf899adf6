/*
 * Tests how a partly masked clip is planned for another tracking pass. Covered frames are turned
 * into holes, holes and stale frames into segments with an anchor keyframe, and the covered set
 * itself is read from a layer's image sequence on disk. Frame ranges include both ends throughout.
 * The planning tests use plain sets of frame numbers; only the last test touches files.
 */
#include "backend/base/jobs/continue_plan.h"

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace continue_plan_test {

namespace fs = std::filesystem;
using namespace tsy::continue_plan;
using Frames = std::set<std::int64_t>;

// Both ends are included, so span(0, 29) holds 30 frames; with a greater than b the set is empty.
Frames span(std::int64_t a, std::int64_t b) {
    Frames out;
    for (std::int64_t f = a; f <= b; ++f) out.insert(f);
    return out;
}

// Takes the first set by value, so the caller's set stays unchanged while the union is built.
Frames join(Frames a, const Frames& b) {
    a.insert(b.begin(), b.end());
    return a;
}

TEST(ContinuePlan, HolesAndWindowCover) {
    using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Runs are inclusive pairs: with 2, 3 and 7 covered in 0..9, what remains is 0-1, 4-6 and 8-9.
    EXPECT_EQ(uncovered_runs({2, 3, 7}, 0, 9), (Runs{{0, 1}, {4, 6}, {8, 9}}));
    EXPECT_EQ(uncovered_runs(span(0, 9), 0, 9), Runs{});
    // A window whose last frame lies before its first is empty: it has no holes here, and counts
    // as covered below.
    EXPECT_EQ(uncovered_runs({}, 5, 4), Runs{});
    // Frame 100 lies outside 0..2, so it neither splits nor shortens the hole.
    EXPECT_EQ(uncovered_runs({100}, 0, 2), (Runs{{0, 2}}));
    EXPECT_TRUE(covers_window(span(0, 4), 0, 4));
    EXPECT_FALSE(covers_window(span(0, 4), 0, 5));
    EXPECT_TRUE(covers_window({}, 3, 2));
    EXPECT_EQ(TRACK_DIRECTIONS, (std::set<std::string>{"forward", "backward", "bidirectional"}));
}

TEST(ContinuePlan, SegmentsPerDirection) {
    // Window 0..99 with masks on 0-29 and 60-99: one hole 30-59.
    const Frames covered = join(span(0, 29), span(60, 99));
    // One row of the table. The optional sets are passed on as given, so {} in a row means "not
    // supplied", which differs from an empty set. The member preferred comes last and has a
    // default, so that rows which don't need it can leave it out.
    struct Case {
        const char* what;
        Frames covered;
        std::string direction;
        std::vector<std::int64_t> keyframes;
        std::optional<Frames> stale;
        std::optional<Frames> owners;
        std::vector<Segment> expected;
        std::optional<Frames> preferred = std::nullopt;
    };
    // A segment reads direction, start, end, anchor. With the hole 30-59 and a key on 10, forward
    // runs 10-59 from that key, while backward finds no key at or after the hole and keeps 30-59
    // without an anchor. Two-way segments begin one frame before their earliest key, so keys 10
    // and 80 give 9-80; a key on frame 0 has no such frame and the segment starts at 0. With
    // owners or preferred given, the anchor can be the later key, as in 29-50 anchored on 50.
    const std::vector<Case> cases = {
        {"forward from the key before the hole", covered, "forward", {10}, {}, {},
         {{"forward", 10, 59, 10}}},
        {"backward has no key after the hole", covered, "backward", {10}, {}, {},
         {{"backward", 30, 59, std::nullopt}}},
        {"two-way over both keys that govern the hole, from the earlier and the frame before it", covered,
         "bidirectional", {10, 80}, {}, {}, {{"bidirectional", 9, 80, 10}}},
        {"backward from the key after the hole, taking in the key before it", covered, "backward", {10, 80}, {}, {},
         {{"backward", 10, 80, 80}}},
        {"stale frames are walked again; one anchor, one segment", covered, "forward", {10, 80}, Frames{70, 71}, {},
         {{"forward", 10, 80, 10}}},
        {"a stale stretch between two keys is walked from the earlier", covered, "bidirectional", {10, 80},
         Frames{70, 71}, {}, {{"bidirectional", 9, 80, 10}}},
        {"a key added mid-clip: every stale frame from the first key, the new one in the pass", span(0, 99),
         "bidirectional", {0, 50}, span(1, 99), Frames{0, 50}, {{"bidirectional", 0, 99, 0}}},
        {"a hole after the last key is walked from it alone", span(0, 89), "bidirectional", {10, 50}, {}, {},
         {{"bidirectional", 49, 99, 50}}},
        {"a hole before the first key is walked back from it alone", span(20, 99), "bidirectional", {30, 60}, {}, {},
         {{"bidirectional", 0, 30, 30}}},
        {"holes on either side of a key: each with the keys that govern it", join(span(0, 19), span(31, 59)),
         "bidirectional", {10, 40, 80}, {}, {},
         {{"bidirectional", 9, 40, 10}, {"bidirectional", 39, 99, 40}}},
        {"settled frames count as covered", join(covered, span(40, 59)), "forward", {10}, {}, {},
         {{"forward", 10, 39, 10}}},
        {"a key inside the hole: forward cannot reach what lies before it", {}, "forward", {50}, {}, {},
         {{"forward", 0, 49, std::nullopt}, {"forward", 50, 99, 50}}},
        {"a key inside the hole: backward cannot reach what lies after it", {}, "backward", {50}, {}, {},
         {{"backward", 0, 50, 50}, {"backward", 51, 99, std::nullopt}}},
        {"no key at all", covered, "bidirectional", {}, {}, {}, {{"bidirectional", 30, 59, std::nullopt}}},
        {"keys outside the window are no anchors", covered, "forward", {150}, {}, {},
         {{"forward", 30, 59, std::nullopt}}},
        {"nothing to do", span(0, 99), "forward", {10}, Frames{120}, {}, {}},
        {"a stale frame between two keys starts from the earlier", span(0, 99), "bidirectional", {30, 50}, Frames{40},
         {}, {{"bidirectional", 29, 50, 30}}},
        {"a stale frame starts from the key that owns it", span(0, 99), "bidirectional", {30, 50}, Frames{40},
         Frames{50}, {{"bidirectional", 29, 50, 50}}},
        {"a preferred key starts the pass over what it governs", span(5, 55), "bidirectional",
         {10, 60}, {}, Frames{10, 60}, {{"bidirectional", 0, 10, 10}, {"bidirectional", 9, 99, 60}}, Frames{60}},
        {"a hole on a key next to another: the pass starts before both", span(0, 99), "bidirectional", {30, 31},
         span(31, 99), Frames{30, 31}, {{"bidirectional", 29, 99, 31}}},
        {"a key on the window's first frame has no frame before it", span(0, 99), "bidirectional", {0, 1},
         span(1, 99), Frames{0, 1}, {{"bidirectional", 0, 99, 1}}},
    };
    // Each row is planned over the same window 0..99, and its sentence is printed when the plan
    // differs.
    for (const Case& c : cases) {
        const auto got = keyframe_segments(c.covered, 0, 99, c.direction,
                                           {.keyframes = c.keyframes,
                                            .stale = c.stale,
                                            .owners = c.owners,
                                            .preferred = c.preferred});
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ContinuePlan, ExistingMaskFramesReadsTheLayerSequence) {
    tsy::testing::TempDir tmp;
    const fs::path dir = tmp / "layer_3";
    tsy::testing::write_file(dir / "layer_3.1001.png", "png");
    tsy::testing::write_file(dir / "layer_3.1003.png", "png");
    tsy::testing::write_file(dir / "layer_3.1004.png", "");           // empty: no mask
    tsy::testing::write_file(dir / "layer_3.1020.png", "png");        // outside lo..hi
    tsy::testing::write_file(dir / "layer_4.1002.png", "png");        // another layer's
    tsy::testing::write_file(dir / "layer_3.1006.txt", "png");
    // The link's target has content and the link's own name would match as frame 5, so being a
    // symlink is the only reason left to ignore it.
    tsy::testing::write_file(tmp / "elsewhere.png", "png");
    fs::create_symlink(tmp / "elsewhere.png", dir / "layer_3.1005.png");

    // Frame numbers are the file number minus filename_start_frame: 1001 becomes 1 and 1003
    // becomes 3, while 1020 becomes 20 and falls beyond hi.
    const ExistingMaskOptions opts{.filename_start_frame = 1000, .lo = 0, .hi = 10, .layer_id = 3};
    EXPECT_EQ(existing_mask_frames(dir, opts), (Frames{1, 3}));
    // A layer folder that doesn't exist yields an empty set instead of an error.
    EXPECT_EQ(existing_mask_frames(tmp / "missing", opts), Frames{});
}

}  // namespace continue_plan_test
