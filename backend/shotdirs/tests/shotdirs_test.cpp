/*
 * Pins the absolute paths a Shotdirs object builds by joining fixed and numbered folder names to
 * its clip root, and the check a prompt run id must pass before it becomes a folder name. The
 * object's paths must also agree with the free functions that give the same folders relative to
 * the root. The roots used are made-up names, since the tests compare paths and need no files on
 * disk.
 */
#include "backend/shotdirs/shotdirs.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace shotdirs_test {

namespace fs = std::filesystem;
namespace sd = tsy::shotdirs;

TEST(ShotdirsObject, AbsolutePathsOfOneClip) {
    const sd::Shotdirs p("/p");
    struct Case {
        const char* what;
        fs::path got;
        const char* expected;
    };
    // Engine and cleanup ids are translated to folder names: mematte becomes Soft and void becomes
    // Cleanup. A cleanup id without a mapping is used as the folder name itself, as with other.
    const Case cases[] = {
        {"source_dir", p.source_dir(), "/p/source"},
        {"frames_dir", p.frames_dir(), "/p/source/plate_1/frames"},
        {"proxy_dir", p.proxy_dir(), "/p/source/plate_1/proxy"},
        {"alpha_root", p.alpha_root(), "/p/alpha"},
        {"alpha_dir vuro_vared", p.alpha_dir("vuro_vared"), "/p/alpha/Pre_Soft"},
        {"alpha_layer_dir mematte 3", p.alpha_layer_dir("mematte", 3), "/p/alpha/Soft/layer_3"},
        {"review_layer_dir 2", p.review_layer_dir(2), "/p/review/layer_2"},
        {"sam_dir", p.sam_dir(), "/p/alpha/Hard"},
        {"sam_layer_dir 4", p.sam_layer_dir(4), "/p/alpha/Hard/layer_4"},
        {"sam_preview_dir", p.sam_preview_dir(), "/p/alpha/Hard/.preview"},
        {"sam_preview_layer_dir 4", p.sam_preview_layer_dir(4), "/p/alpha/Hard/.preview/layer_4"},
        {"sam_thumbnails_dir", p.sam_thumbnails_dir(), "/p/alpha/Hard/.thumbnails"},
        {"sam_prompts_dir", p.sam_prompts_dir(), "/p/alpha/Hard/prompts"},
        {"sam_raw_dir", p.sam_raw_dir(), "/p/alpha/Hard/_raw"},
        {"sam_raw_obj_dir 7", p.sam_raw_obj_dir(7), "/p/alpha/Hard/_raw/obj_7"},
        {"sam_support_dir 4", p.sam_support_dir(4), "/p/alpha/Hard/layer_4/.support"},
        {"mattes_dir", p.mattes_dir(), "/p/Mattes"},
        {"cleanup_dir void", p.cleanup_dir("void"), "/p/cleanup/Cleanup"},
        {"cleanup_dir other", p.cleanup_dir("other"), "/p/cleanup/other"},
        {"cleanup_layer_dir dirarevovuz 1", p.cleanup_layer_dir("dirarevovuz", 1), "/p/cleanup/K/layer_1"},
    };
    // Comparing text is stricter than comparing fs::path values, which match part by part and
    // would overlook a doubled separator.
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), c.expected) << c.what;
}

// One folder, one text: a consumer that caches by path text must not see two.
TEST(ShotdirsObject, SubPathAndObjectSpellOneFolderAlike) {
    const sd::Shotdirs p("/p");
    EXPECT_EQ(p.alpha_layer_dir("mematte", 3).string(),
              (fs::path("/p") / sd::alpha_layer_subdir("mematte", 3)).string());
    EXPECT_EQ(p.cleanup_layer_dir("void", 2).string(),
              (fs::path("/p") / sd::cleanup_subdir("void") / "layer_2").string());
    EXPECT_EQ(p.review_layer_dir(5).string(), (fs::path("/p") / sd::review_subdir(5)).string());
}

TEST(ShotdirsObject, PromptRunIds) {
    const sd::Shotdirs p("/p");
    // 8 and 32 hex digits are the shortest and longest ids accepted here. Blanks are trimmed and
    // letters lowered first, so two spellings of one id share a folder.
    EXPECT_EQ(p.sam_prompts_run_dir("0123abcd"), fs::path("/p/alpha/Hard/prompts/0123abcd"));
    EXPECT_EQ(p.sam_prompts_run_dir(std::string(32, 'f')),
              fs::path("/p/alpha/Hard/prompts") / std::string(32, 'f'));
    EXPECT_EQ(p.sam_prompts_run_dir("  0123ABCD "), fs::path("/p/alpha/Hard/prompts/0123abcd"));

    // The first two have 7 and 33 digits, one outside each limit. The two ids with slashes are 9
    // and 13 characters long, so it is their characters and not their length that must get them
    // refused; otherwise the folder could land outside prompts.
    const std::optional<std::string_view> bad[] = {
        "0123abc", std::string_view("0123456789abcdef0123456789abcdef0"), "0123abcg", "0123-abcd",
        "0123_abcd", "", std::nullopt, "../../..x", "01234567/../x"};
    for (const auto& id : bad) {
        EXPECT_THROW(p.sam_prompts_run_dir(id), tsy::ValueError) << id.value_or("<none>");
        // The mask path must apply the same check, or a bad id could get in by that route.
        EXPECT_THROW(p.sam_prompt_mask_path(id, 1, 2, 1001), tsy::ValueError) << id.value_or("<none>");
    }
    try {
        p.sam_prompts_run_dir("xyz");
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid SAM prompt run id: 'xyz'");
    }
}

TEST(ShotdirsObject, PromptMaskFilesAreOnePngPerLayerObjectAndFrame) {
    const sd::Shotdirs p("/p");
    const fs::path a = p.sam_prompt_mask_path("0123abcd", 1, 2, 1001);
    EXPECT_EQ(a.parent_path(), fs::path("/p/alpha/Hard/prompts/0123abcd"));
    EXPECT_EQ(a.extension(), ".png");
    // Each of these three changes one argument, so a file name that left out frame, object or
    // layer would fail.
    EXPECT_NE(a, p.sam_prompt_mask_path("0123abcd", 1, 2, 1002));
    EXPECT_NE(a, p.sam_prompt_mask_path("0123abcd", 1, 3, 1001));
    EXPECT_NE(a, p.sam_prompt_mask_path("0123abcd", 2, 2, 1001));
    // Layer 1 with object 12 and layer 11 with object 2 both read 112 when the digits are simply
    // run together, so the name must keep the numbers apart.
    EXPECT_NE(p.sam_prompt_mask_path("0123abcd", 1, 12, 1001), p.sam_prompt_mask_path("0123abcd", 11, 2, 1001));
}

TEST(ShotdirsObject, AMissingRootStillAnswers) {
    const sd::Shotdirs p(fs::path("/no/such/clip/root"));
    EXPECT_EQ(p.root(), fs::path("/no/such/clip/root"));
    EXPECT_EQ(p.sam_layer_dir(1), fs::path("/no/such/clip/root/alpha/Hard/layer_1"));
    // Checked last, so it also shows that building the paths above did not create the root.
    EXPECT_FALSE(fs::exists(p.root()));
}

}  // namespace shotdirs_test
