// The segmentation server's last command, kept for the report after a crash.
#include "cli/maskserver/card_marks.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace tsy;

TEST(CardMarks, KeepsTheLastCommandAndReportsItWhenTheProcessCrashes) {
    card_marks::command("segment_frame", Json(7), "begins");
    EXPECT_EQ(card_marks::current(), "segment_frame id=7 begins");
    card_marks::command("propagate", Json("a1"), "returned");
    EXPECT_EQ(card_marks::current(), "propagate id=a1 returned");
    EXPECT_DEATH(
        {
            card_marks::command("propagate", Json("r9"), "begins");
            std::abort();
        },
        "fatal signal during: propagate id=r9 begins");
}

}  // namespace
