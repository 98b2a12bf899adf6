/*
 * Tests the simpler planner, which knows covered frames but no keyframes. Coverage is read from
 * the file names in an alpha folder, and each hole in a range becomes a segment that may be
 * anchored on a covered neighbour.
 */
#include "backend/base/jobs/continue_plan.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace continue_segments_test {

namespace cp = tsy::continue_plan;
using Segments = std::vector<cp::ContinueSegment>;

TEST(ContinuePlan, AlphaCoverageCountsAlphaFramesWithinTheBounds) {
    tsy::testing::TempDir tmp;
    const auto dir = tmp / "alpha";
    // Three names count: the extension may be upper case, and jpg is accepted. A .tmp part, a
    // leading dot, another extension or a missing number rules a file out.
    for (const char* name : {"layer_1.1001.png", "layer_1.1002.EXR", "layer_1.1003.tmp.png", ".layer_1.1004.png",
                             "layer_1.1005.txt", "notes.png", "layer_1.1009.jpg"})
        tsy::testing::write_file(dir / name, "x");
    // A folder named like a frame must not count as one.
    std::filesystem::create_directories(dir / "layer_1.1006.png");
    EXPECT_EQ(cp::alpha_coverage(dir, {.start_frame = 0, .lo = 0, .hi = 1000000000}),
              (std::set<std::int64_t>{1001, 1002, 1009}));
    // Numbers are shifted before the bounds apply: 1001 and 1002 become 0 and 1, while 1009
    // becomes 8 and is dropped.
    EXPECT_EQ(cp::alpha_coverage(dir, {.start_frame = 1001, .lo = 0, .hi = 1}), (std::set<std::int64_t>{0, 1}));
    EXPECT_TRUE(cp::alpha_coverage(tmp / "missing", {}).empty());
}

TEST(ContinuePlan, SegmentsAreTheHolesWithTheirAnchors) {
    struct Case {
        std::set<std::int64_t> covered;
        std::int64_t first, last;
        const char* direction;
        Segments expected;
    };
    // With 5, 6 and 9 covered in 3..12, the holes are 3-4, 7-8 and 10-12. Backward extends a hole
    // to the covered frame after it, so 7-8 becomes 7-9 anchored on 9, and 10-12 stays unanchored.
    const Case cases[] = {
        {{}, 3, 6, "forward", {{.start = 3, .end = 6}}},
        {{3, 4, 5, 6}, 3, 6, "forward", {}},
        // Forward holes start on the covered frame before them; one at the start has none.
        {{5, 6, 9}, 3, 12, "forward", {{.start = 3, .end = 4}, {.start = 6, .end = 8, .anchor = 6},
                                        {.start = 9, .end = 12, .anchor = 9}}},
        {{5, 6, 9}, 3, 12, "backward", {{.start = 3, .end = 5, .anchor = 5}, {.start = 7, .end = 9, .anchor = 9},
                                         {.start = 10, .end = 12}}},
        // Numbers outside the range count for nothing.
        {{1, 20}, 3, 4, "forward", {{.start = 3, .end = 4}}},
        {{}, 5, 4, "forward", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp::continue_segments(c.covered, c.first, c.last, c.direction), c.expected)
            << c.first << ".." << c.last << " " << c.direction;
    // An unknown direction is refused even though the range has a hole to plan.
    EXPECT_THROW(cp::continue_segments({}, 0, 3, "sideways"), tsy::ValueError);
}

}  // namespace continue_segments_test
