/*
 * Checks the folder names and labels of the two matte roles, and the way back from an output
 * folder path to its role.
 */
#include "backend/base/mattes/matte_roles.h"

#include <gtest/gtest.h>

namespace matte_roles_test {

namespace mr = tsy::matte_roles;

TEST(MatteRoles, LabelsFoldersAndTheRoleOfAResultFolder) {
    EXPECT_EQ(mr::folder(mr::HARD), "Hard");
    EXPECT_EQ(mr::folder(mr::SOFT), "Soft");
    EXPECT_NE(mr::label(mr::HARD), mr::label(mr::SOFT));
    for (const char* taken : {"MA2", "Pre Soft", "Inverted"}) {
        EXPECT_NE(mr::label(mr::HARD), taken);
        EXPECT_NE(mr::label(mr::SOFT), taken);
    }
    EXPECT_EQ(mr::role_of_output("alpha/Soft"), mr::SOFT);
    // Backslashes and a trailing separator must not hide the last folder name, which is matched
    // exactly: "soft" finds no role.
    EXPECT_EQ(mr::role_of_output("alpha\\Hard\\"), mr::HARD);
    EXPECT_EQ(mr::role_of_output("Hard"), mr::HARD);
    EXPECT_EQ(mr::role_of_output("alpha/Pre_Soft"), std::nullopt);
    EXPECT_EQ(mr::role_of_output("alpha/soft"), std::nullopt);
    EXPECT_EQ(mr::role_of_output(""), std::nullopt);
}

}  // namespace matte_roles_test
