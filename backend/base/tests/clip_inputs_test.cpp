/*
 * Checks the stored choice of models input for a clip and the mapping between input ids and their
 * folders. The first test writes, reads and clears the choice in a temporary project folder; the
 * second works on paths alone, from id to folder and from a frames folder back to its id.
 */
#include "backend/base/clip/clip_inputs.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace clip_inputs_test {

namespace fs = std::filesystem;
namespace ci = tsy::clip_inputs;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(ClipInputs, ChoiceRecordRoundTrip) {
    TempDir tmp;
    EXPECT_FALSE(ci::models_input(tmp.path()));
    ci::set_models_input(tmp.path(), "plate_2");
    EXPECT_EQ(ci::models_input(tmp.path()), "plate_2");
    ci::set_models_input(tmp.path(), "plate_1");  // the own plate is no added input
    EXPECT_FALSE(ci::models_input(tmp.path()));
    // Choosing plate_1 removes the record itself, so no choice and the default look the same on
    // disk.
    EXPECT_FALSE(fs::exists(tmp / ".tessaly/clip_inputs.json"));
    EXPECT_THROW(ci::set_models_input(tmp.path(), "../x"), tsy::ValueError);

    // The setter throws on a bad id, but reading a bad record (escaping path, wrong type, no
    // object, broken JSON) must just yield no choice.
    for (const char* stored : {R"({"models_input": "../up"})", R"({"models_input": 3})", "[1]", "{broken"}) {
        write_file(tmp / ".tessaly/clip_inputs.json", stored);
        EXPECT_FALSE(ci::models_input(tmp.path())) << stored;
    }
}

TEST(ClipInputs, FoldersOfAnInput) {
    const fs::path root = "/p/Shot";
    EXPECT_EQ(ci::frames_dir(root, "plate_2"), fs::path("/p/Shot/source/plate_2/frames"));
    EXPECT_EQ(ci::proxy_dir(root, "plate_2"), fs::path("/p/Shot/source/plate_2/proxy"));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
        EXPECT_FALSE(ci::is_valid_input_id(bad)) << bad;
        EXPECT_THROW(ci::frames_dir(root, bad), tsy::ValueError) << bad;
    }
    EXPECT_EQ(ci::input_of_master(root, "/p/Shot/source/plate_1/frames/"), "plate_1");
    // Dot segments are resolved before matching: source/x/../plate_3 gives plate_3.
    EXPECT_EQ(ci::input_of_master(root, "/p/Shot/source/x/../plate_3/frames"), "plate_3");
    EXPECT_FALSE(ci::input_of_master(root, "/p/Shot/source/plate_1/proxy"));
    EXPECT_FALSE(ci::input_of_master(root, "/p/Other/source/plate_1/frames"));
}

}  // namespace clip_inputs_test
