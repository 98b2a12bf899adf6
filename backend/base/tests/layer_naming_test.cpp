/*
 * Pins down how a layer name splits into a base and a trailing number, and how a fresh name is
 * made that no existing one uses. The naming builds on the same idea of base plus number, with
 * options for the separator, the fallback base and whether a number in the given base is kept.
 */
#include <gtest/gtest.h>

#include "backend/base/mattes/layer_naming.h"

namespace tsy::layer_naming {
namespace layer_naming_test {

TEST(LayerNaming, SplitName) {
    // A number is split off only after an underscore or a space, so "Take7" stays whole. Leading
    // zeros are lost, as "0040" becomes 40, and twenty digits, too many for a 64-bit integer,
    // leave the name unsplit.
    const std::vector<std::pair<std::string, SplitName>> cases = {
        {"Harbour_0040_2", {"Harbour_0040", 2}},
        {"Harbour 0040 1", {"Harbour 0040", 1}},
        {"Harbour_0040", {"Harbour", 40}},
        {"Dock", {"Dock", std::nullopt}},
        {"Take7", {"Take7", std::nullopt}},
        {"7", {"7", std::nullopt}},
        {"_3", {"", 3}},
        {"", {"", std::nullopt}},
        {"x_99999999999999999999", {"x_99999999999999999999", std::nullopt}},
    };
    for (const auto& [name, split] : cases) EXPECT_EQ(split_name(name), split) << name;
}

TEST(LayerNaming, UniqueNamesForBothSeparators) {
    const std::vector<std::string> folders = {"Harbour_0040_1", "Harbour_0040_2", "Dock_1"};
    // An exact base keeps its own number, so "Dock_1" becomes "Dock_1_1"; otherwise the number is
    // dropped first and "Dock_1" becomes "Dock_2".
    const UniqueNameOptions exact{.sep = "_", .fallback = "project", .exact_base = true};
    const UniqueNameOptions copy{.sep = "_", .fallback = "project", .exact_base = false};
    struct Case {
        std::string base;
        UniqueNameOptions options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Harbour_0040", exact, "Harbour_0040_3"},
        {"Dock_1", exact, "Dock_1_1"},
        {"", exact, "project_1"},
        {"Harbour_0040_1", copy, "Harbour_0040_3"},
        {"Dock_1", copy, "Dock_2"},
        {"_1", copy, "project_1"},
    };
    for (const auto& c : cases) EXPECT_EQ(unique_layer_name(c.base, folders, c.options), c.expected) << c.base;

    // The defaults join with a space and fall back to "Layer". Comparison is case-sensitive:
    // "person 3" does not stop "Person 3" from being given out.
    const std::set<std::string> layers = {"Person 1", "Person 2", "Car 1", "person 3"};
    EXPECT_EQ(unique_layer_name("Person", layers), "Person 3");
    EXPECT_EQ(unique_layer_name("Person 2", layers), "Person 3");
    EXPECT_EQ(unique_layer_name("Car", layers), "Car 2");
    EXPECT_EQ(unique_layer_name("", layers), "Layer 1");
}

}  // namespace layer_naming_test
}  // namespace tsy::layer_naming
