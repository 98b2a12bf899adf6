/*
 * Fixes the rules that turn typed names and file names into folder stems, comparison keys,
 * numbered folders and display names. The first two tests are tables of pure text cases, heavy on
 * Unicode edges, because the results must be stable for any script. The numbering tests need real
 * directory entries and share a fixture that holds folders, links and a plain file. Folder names
 * come first and display names are derived from them, so the number a user sees agrees with the
 * one on disk.
 */
#include <gtest/gtest.h>

#include "backend/project/naming.h"
#include "test_support.h"

namespace tsy::project {
namespace naming_test {

using project_testing::TempDir;
using project_testing::write_file;
namespace fs = std::filesystem;

// One row for either stem function. Input and expected are UTF-8 bytes, while max_len counts code
// points.
struct StemCase {
    std::string input;
    std::size_t max_len;
    std::string expected;
};

TEST(Naming, StemsOfTypedNamesAndFileNames) {
    const std::string a59(59, 'a');
    const std::string w60(60, 'w');
    // Each run of characters that are neither word characters nor "-" becomes a single "_", and
    // "_" is then trimmed from the ends while "-" stays. The cut to max_len comes after the
    // trimming: 59 letters plus "_b" make 61, and cutting to 60 leaves the "_" at the end.
    const std::vector<StemCase> stems = {
        {"Harbour Dock  #2", 60, "Harbour_Dock_2"},
        {"  \xC3\xA9t\xC3\xA9/2024: take 3!  ", 60, "\xC3\xA9t\xC3\xA9_2024_take_3"},  // été
        {"Ripple & Co. #4", 60, "Ripple_Co_4"},
        {"---a---", 60, "---a---"},
        {"!!!", 60, ""},
        {"", 60, ""},
        {a59 + " b", 60, a59 + "_"},  // the cut falls just after a "_"
        {w60, 60, w60},
        {w60 + "xyz", 60, w60},
        {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", 60, "\xE6\x97\xA5\xE6\x9C\xAC_\xE8\xAA\x9E"},  // 日本 語
        {"Cafe\xCC\x81 noir", 60, "Cafe_noir"},    // a combining accent is not a word character
        {"Cafe\xCC\x81", 60, "Cafe"},              // ... and trails away at the end
        {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xD9\xA3", 60,
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0_\xD9\xA3"},  // Cyrillic letters, Arabic-Indic digit
        {"a\xE2\x80\x94" "b", 60, "a_b"},          // an em dash is not "-"
        {"\xF0\x9F\x98\x80 smile", 60, "smile"},   // emoji
        {"x\xFFy", 60, "x_y"},                     // ill-formed UTF-8
        {"__a__b__", 60, "a_b"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // the limit counts code points
    };
    for (const auto& c : stems) EXPECT_EQ(name_stem(c.input, c.max_len), c.expected) << c.input;

    // Only the last extension is dropped, whatever it says, before the rest is cleaned:
    // "harbour_0040.final.mov" keeps "final", but "plates.final" loses it. Leading dots do not
    // start an extension, so ".hidden" does not end up empty.
    const std::vector<StemCase> files = {
        {"harbour_0040.final.mov", 60, "harbour_0040_final"},
        {".hidden", 60, "hidden"},
        {"clip.", 60, "clip"},
        {"..x", 60, "x"},
        {"My Clip (take 2).mov", 60, "My_Clip_take_2"},
        {"plates.final", 60, "plates"},
        {"dir.v2/clip", 60, "dir_v2_clip"},  // a dot in a folder part is no extension
        {"", 60, ""},
    };
    for (const auto& c : files) EXPECT_EQ(sanitize_stem(c.input, c.max_len), c.expected) << c.input;
}

TEST(Naming, ComparisonKeysAndClashes) {
    // Keys need full case folding, not lower-casing: the sharp s becomes "ss", so both spellings
    // of the street share one key. White space of any kind shrinks to one space and goes away at
    // the ends.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {" Harbour \xC2\xA0 DOCK", "harbour dock"},  // a no-break space among the spaces
        {"Stra\xC3\x9F" "e", "strasse"},
        {"STRASSE", "strasse"},
        {"", ""},
        {" \t\xE3\x80\x80 ", ""},  // ideographic space
        {"a\xE2\x80\xA8" "b", "a b"},
    };
    for (const auto& [name, key] : keys) EXPECT_EQ(display_name_key(name), key) << name;

    // The answer holds comparison keys, not the names as given, and each key once: three spellings
    // of Dock give one "dock".
    EXPECT_EQ(clashing_names({"Pier 1", "pier  1", "Dock", "DOCK", "dock", "Harbour"}),
              (std::set<std::string>{"pier 1", "dock"}));
    EXPECT_TRUE(clashing_names({"a", "b", "c"}).empty());
}

// Offers each kind of entry that numbering can meet: folders, a link to a folder, a broken link
// and a plain file. It is built anew for each test, so removing a folder in one does not disturb
// another.
class FolderNumbering : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "Harbour_0040_1");
        fs::create_directories(tmp / "Harbour_0040_2");
        fs::create_directories(tmp / "Dock_1");
        fs::create_directories(tmp / "elsewhere");
        fs::create_directory_symlink(tmp / "elsewhere", tmp / "Pier_1");
        fs::create_symlink(tmp / "missing", tmp / "Quay_1");  // broken link
        write_file(tmp / "Notes_1", "not a folder");
    }
    TempDir tmp;
};

TEST_F(FolderNumbering, NewFoldersCopiesAndDisplayNames) {
    const fs::path root = tmp.path();
    // got is already computed when the table is built, so what is needed to tell which call a
    // failed row came from.
    struct Case {
        std::string what;
        std::string got;
        std::string expected;
    };
    // Asking for a name creates nothing, which is why several rows can all answer Dock_2. A new
    // folder gets its number after the whole stem, so Dock_1 gives Dock_1_1, while a copy first
    // drops the trailing number and gives Dock_2. A copy's display name loses its last number only
    // if that equals the source folder's: "Harbour 0040 1" becomes "Harbour 0040 3", but "Take 7"
    // becomes "Take 7 3".
    const std::vector<Case> cases = {
        {"stem with number", next_project_folder(root, "Harbour_0040"), "Harbour_0040_3"},
        {"a file does not take a name", next_project_folder(root, "Notes"), "Notes_1"},
        {"a broken link does not take a name", next_project_folder(root, "Quay"), "Quay_1"},
        {"a link to a folder does", next_project_folder(root, "Pier"), "Pier_2"},
        {"empty stem", next_project_folder(root, ""), "project_1"},
        {"trailing number stays in the base", next_project_folder(root, "Dock_1"), "Dock_1_1"},
        {"copy of Dock_1", next_project_copy_folder(root, "Dock_1"), "Dock_2"},
        {"copy of Harbour_0040_1", next_project_copy_folder(root, "Harbour_0040_1"), "Harbour_0040_3"},
        {"copy of a folder without number", next_project_copy_folder(root, "Dock"), "Dock_2"},
        {"missing root", next_project_folder(root / "nope", "Dock"), "Dock_1"},
        {"root is a file", next_project_folder(root / "Notes_1", "Dock"), "Dock_1"},
        {"display", numbered_display_name("Harbour 0040", "Harbour_0040_3"), "Harbour 0040 3"},
        {"display, empty base", numbered_display_name("", "Dock_2"), "Dock 2"},
        {"display, no number", numbered_display_name("  Pier  ", "Pier"), "Pier"},
        {"display, blank base", numbered_display_name("   ", "Harbour_0040_2"), "Harbour_0040 2"},
        {"copy name", copy_display_name("Harbour 0040 1", "Harbour_0040_1", "Harbour_0040_3"), "Harbour 0040 3"},
        {"renamed copy", copy_display_name("Night shoot", "Harbour_0040_1", "Harbour_0040_3"), "Night shoot 3"},
        {"other number", copy_display_name("Take 7", "Harbour_0040_1", "Harbour_0040_3"), "Take 7 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    std::vector<std::string> folders = detail::_folders_in(root);
    // Directory iteration has no fixed order. Sorting goes by bytes, which puts the lower-case
    // "elsewhere" last.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"Dock_1", "Harbour_0040_1", "Harbour_0040_2", "Pier_1", "elsewhere"}));
}

TEST_F(FolderNumbering, FreedNumberIsGivenAgain) {
    // With _1 gone and _2 still there, the lowest free number is wanted, not one past the highest,
    // which would be 3.
    fs::remove(tmp / "Harbour_0040_1");
    EXPECT_EQ(next_project_folder(tmp.path(), "Harbour_0040"), "Harbour_0040_1");
}

}  // namespace naming_test
}  // namespace tsy::project
