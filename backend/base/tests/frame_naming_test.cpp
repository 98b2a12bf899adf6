/*
 * Checks how a frame's number is read from the end of its file name, and how that disk number and
 * a zero-based array index convert into each other through the start frame.
 */
#include <gtest/gtest.h>

#include "backend/base/clip/frame_naming.h"

namespace tsy::frame_naming {
namespace frame_naming_test {

TEST(FrameNaming, DiskNumbersFromNames) {
    // Leading zeros do not make a number octal: 0042 is 42. A digit run too long for 64 bits gives
    // no number instead of a wrapped one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"frame_1001.png", 1001},
        {"shot.0042.exr", 42},
        {"shot.0042", 42},            // extension already removed
        {"layer_1/obj_3/frame_0007", 7},  // folder part kept
        {"frame_2.png", 2},
        {"1001.jpg", 1001},
        {"take0001", 1},
        {"frame.png", std::nullopt},
        {"plate", std::nullopt},
        {"", std::nullopt},
        {"v2_shot.png", std::nullopt},  // the number must stand at the end
        {"frame_0000.png", 0},
        {"f_1234567890123456789012.png", std::nullopt},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(parse_disk_number(name), number) << name;
}

TEST(FrameNaming, IndexAndDiskNumberConvert) {
    EXPECT_EQ(DEFAULT_START_FRAME, 1001);
    EXPECT_EQ(to_disk_number(0, 1001), 1001);
    EXPECT_EQ(to_disk_number(5, 1), 6);
    EXPECT_EQ(to_array_index(1005, 1001), 4);
    // The name gives 1003, and 1003 - 1001 is index 2.
    EXPECT_EQ(parse_array_index("frame_1003.png", 1001), 2);
    EXPECT_EQ(parse_array_index("frame.png", 1001), std::nullopt);
}

}  // namespace frame_naming_test
}  // namespace tsy::frame_naming
