/*
 * Pins is_within, which tells whether a path is a folder or lies below it, first with the default
 * separators and then with one the caller passes.
 */
#include "backend/shotdirs/path_scope.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace path_scope_test {

using tsy::path_scope::is_within;

TEST(PathScope, IsWithinComparesWholeParts) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    // Dot parts are folded before comparing: alpha/Soft/../Hard/layer_1 becomes alpha/Hard/layer_1
    // and is inside, while alpha/Hard/../Soft becomes alpha/Soft and is not. A leading slash
    // counts, so rooted and relative paths never contain each other here.
    const Case cases[] = {
        {"alpha/Hard", "alpha/Hard", true},
        {"alpha/Hard/layer_1", "alpha/Hard", true},
        {"alpha/Hard/", "alpha/Hard", true},
        {"alpha//Hard/./layer_1", "alpha/Hard", true},
        {"alpha\\Hard\\layer_1", "alpha/Hard", true},
        {"alpha/Hardware", "alpha/Hard", false},
        {"alpha/Hard_old/x", "alpha/Hard", false},
        {"alpha", "alpha/Hard", false},
        {"alpha/hard/layer_1", "alpha/Hard", false},
        {"alpha/Hard/../Soft", "alpha/Hard", false},
        {"alpha/Soft/../Hard/layer_1", "alpha/Hard", true},
        {"../alpha/Hard", "alpha/Hard", false},
        {"alpha/Hard/../../..", "alpha", false},
        {"/p/alpha/Hard", "alpha/Hard", false},
        {"/p/alpha/Hard/x", "/p/alpha", true},
        {"p/alpha", "/p", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(PathScope, OtherSeparators) {
    EXPECT_TRUE(is_within("a::b::c", "a::b", "::"));
    EXPECT_FALSE(is_within("a::bc", "a::b", "::"));
    // With a custom separator a backslash is ordinary text, so a\b is one part and not a child of
    // a.
    EXPECT_FALSE(is_within("a\\b", "a", "::"));
    EXPECT_THROW(is_within("a", "a", ""), tsy::ValueError);
}

}  // namespace path_scope_test
