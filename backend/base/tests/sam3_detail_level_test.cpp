/*
 * Checks that unknown detail levels fall back to the default, both when normalizing and when
 * selecting.
 */
#include "backend/base/mattes/sam3_detail_level.h"

#include <gtest/gtest.h>

namespace sam3_detail_level_test {

namespace dl = tsy::sam3_detail_level;

TEST(DetailLevel, NormalizeKeepsMembersOnly) {
    for (auto level : dl::LEVELS) EXPECT_EQ(dl::normalize(std::string(level)), level);
    EXPECT_EQ(dl::normalize(std::nullopt), dl::DEFAULT);
    EXPECT_EQ(dl::normalize(std::string("Part")), dl::DEFAULT);
    EXPECT_EQ(dl::normalize(std::string("")), dl::DEFAULT);
    EXPECT_TRUE(dl::is_level(dl::DEFAULT));
}

// Relies on nothing earlier in the process having selected a level, and ends with the default
// selected again for later tests.
TEST(DetailLevel, CurrentSelectionIsProcessWide) {
    EXPECT_EQ(dl::current(), dl::DEFAULT);
    dl::set_current("detail");
    EXPECT_EQ(dl::current(), "detail");
    dl::set_current("no such level");
    EXPECT_EQ(dl::current(), dl::DEFAULT);
}

}  // namespace sam3_detail_level_test
