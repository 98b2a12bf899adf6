/*
 * Checks that names sort with their digit runs compared as numbers, so frame_9 comes before
 * frame_10.
 */
#include <gtest/gtest.h>

#include "backend/base/core/natural_sort.h"

namespace tsy::natural_sort {
namespace natural_sort_test {

TEST(NaturalSort, DigitRunsByValue) {
    EXPECT_EQ(natsorted({"frame_10.png", "frame_2.png", "frame_100.png", "frame_9.png"}),
              (std::vector<std::string>{"frame_2.png", "frame_9.png", "frame_10.png", "frame_100.png"}));
    EXPECT_EQ(natsorted({"shot.0010.exr", "shot.9.exr", "shot.0001.exr"}),
              (std::vector<std::string>{"shot.0001.exr", "shot.9.exr", "shot.0010.exr"}));
    // Letter case does not separate names, and of two equal values the one with the leading zero
    // comes first.
    EXPECT_EQ(natsorted({"b1", "A2", "a1", "a01"}), (std::vector<std::string>{"a01", "a1", "A2", "b1"}));
    EXPECT_EQ(natsorted({"x", "", "x1", "x0"}), (std::vector<std::string>{"", "x", "x0", "x1"}));
    // A sort's comparison must be strict.
    EXPECT_FALSE(natural_less("a", "a"));
}

}  // namespace natural_sort_test
}  // namespace tsy::natural_sort
