/*
 * Holds the spelling of file and folder names to fixed examples and checks that the parsers and
 * glob patterns agree with it. Names are built from tags and numbers joined by underscores, with
 * an optional frame and extension as dot-separated fields; parse_tag reads the first field and
 * parse_trailing the frame. Several checks feed the output of one function into another, so a
 * change to the spelling has to be carried through the parsers and patterns as well. The last
 * tests cover free text from outside, which is turned into one folder name or cut to a length.
 */
#include "backend/base/clip/names.h"

#include <fnmatch.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace names_test {

namespace nm = tsy::names;

// The frame is padded to at least four digits and never cut: 12 becomes 0012 and 123456 stays
// whole. An extension may come with or without its dot. seq_name takes the last component of the
// folder, ignoring a trailing slash and dropping a leading dot, and falls back to "frame" for the
// root, which has no name.
TEST(Names, Spelling) {
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {nm::name("layer", 1), "layer_1"},
        {nm::name("layer", 10), "layer_10"},
        {nm::name("obj", 3), "obj_3"},
        {nm::name({"obj", 3}, {.frame = 12, .ext = "png"}), "obj_3.0012.png"},
        {nm::name({"obj", 3}, {.frame = 123456, .ext = ".png"}), "obj_3.123456.png"},
        {nm::name({"layer", 1, "obj", 3}, {.frame = 1001, .ext = "png"}), "layer_1_obj_3.1001.png"},
        {nm::name({"base", std::string(40, 'a')}, {.ext = "png"}), "base_" + std::string(40, 'a') + ".png"},
        {nm::name({"part", "base_ab", 4711, 9}, {.ext = "png"}), "part_base_ab_4711_9.png"},
        {nm::seq_name("/p/alpha/Hard/layer_1", 1001, "png"), "layer_1.1001.png"},
        {nm::seq_name("/p/alpha/Hard/layer_1/", 7, "png"), "layer_1.0007.png"},
        {nm::seq_name("source/plate_2/frames", 1001, "png"), "frames.1001.png"},
        {nm::seq_name("/p/alpha/.review_fix", 1001, "png"), "review_fix.1001.png"},
        {nm::seq_name("/", 1, "exr"), "frame.0001.exr"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    // No parts, an empty part, or a slash in a part or extension is refused, since the result
    // would be no single file name.
    EXPECT_THROW(nm::name(std::vector<nm::Part>{}), tsy::ValueError);
    EXPECT_THROW(nm::name({"a/b", 1}), tsy::ValueError);
    EXPECT_THROW(nm::name({"", 1}), tsy::ValueError);
    EXPECT_THROW(nm::name({"obj", 1}, {.ext = "x/png"}), tsy::ValueError);
}

TEST(Names, ParseTagReadsBackWhatNameSpells) {
    struct Case {
        const char* name;
        const char* tag;
        std::optional<std::int64_t> expected;
    };
    // A tag counts only as a whole underscore-separated piece, so "player_1" holds no "layer".
    // Folders before the name are skipped with either kind of slash. The row of twenty nines is
    // past the largest 64-bit integer and gives no value instead of a wrapped one.
    const Case cases[] = {
        {"layer_1", "layer", 1},
        {"layer_10", "layer", 10},
        {"/p/alpha/Hard/layer_4", "layer", 4},
        {"C:\\p\\alpha\\Hard\\layer_4\\", "layer", 4},
        {"obj_3.0012.png", "obj", 3},
        {"layer_1_obj_3.1001.png", "obj", 3},
        {"layer_1_obj_3.1001.png", "layer", 1},
        {"layer_01", "layer", 1},
        {"player_1", "layer", std::nullopt},
        {"layer_x", "layer", std::nullopt},
        {"layer_", "layer", std::nullopt},
        {"layer", "layer", std::nullopt},
        {"layer_1", "obj", std::nullopt},
        {".layer_1", "layer", std::nullopt},
        {"obj_3.0012.png", "layer", std::nullopt},
        {"x.layer_1", "layer", std::nullopt},  // only the first field carries tags
        {"layer_99999999999999999999", "layer", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nm::parse_tag(c.name, c.tag), c.expected) << c.name << " " << c.tag;
}

TEST(Names, ParseTrailingReadsTheFrameField) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> expected;
    };
    // The frame is an all-digit field right after a non-empty stem, with at most one extension
    // behind it. Digits inside the stem ("frame0001"), a second extension ("1001.tmp.png") or a
    // letter in the field ("x1001") give no frame.
    const Case cases[] = {
        {"layer_1.1001.png", 1001},
        {"/p/alpha/Hard/layer_1/layer_1.1001.png", 1001},
        {"obj_3.0012.png", 12},
        {"layer_1.1001", 1001},
        {"obj_3.png", std::nullopt},
        {"obj_3", std::nullopt},
        {"frame0001.png", std::nullopt},
        {"layer_1.1001.tmp.png", std::nullopt},
        {".1001", std::nullopt},
        {"a.x1001.png", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nm::parse_trailing(c.name), c.expected) << c.name;
    // Round trip through the sequence spelling.
    EXPECT_EQ(nm::parse_trailing(nm::seq_name("/p/layer_2", 1042, "png")), 1042);
    // The numbers 1 and 3 in the stem must not be mistaken for the frame.
    EXPECT_EQ(nm::parse_trailing(nm::name({"layer", 1, "obj", 3}, {.frame = 1001, .ext = "png"})), 1001);
}

TEST(Names, PatternsMatchFramesButNotStagingFiles) {
    // With flags 0 a "*" in fnmatch also matches dots. A plain "layer_1.*.png" would therefore
    // take in "layer_1.1001.tmp.png", so the pattern itself has to be stricter than that.
    auto matches = [](const std::string& pattern, const std::string& name) {
        return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    };
    const std::string seq = nm::seq_glob("/p/alpha/Hard/layer_1", "png");
    EXPECT_TRUE(matches(seq, nm::seq_name("/p/alpha/Hard/layer_1", 1001, "png")));
    EXPECT_TRUE(matches(seq, "layer_1.123456.png"));
    EXPECT_FALSE(matches(seq, "layer_1.1001.tmp.png"));
    EXPECT_FALSE(matches(seq, "layer_10.1001.png"));
    EXPECT_FALSE(matches(seq, "layer_1.1001.jpg"));
    // Staging files are found only by asking for their full extension.
    EXPECT_TRUE(matches(nm::seq_glob("/p/alpha/Hard/layer_1", "tmp.png"), "layer_1.1001.tmp.png"));

    // tag_glob knows no folder, so it matches any number and an optional frame, but the tag must
    // open the name: "layer_1_obj_3" is not an "obj" file.
    const std::string obj = nm::tag_glob("obj", "png");
    EXPECT_TRUE(matches(obj, nm::name({"obj", 3}, {.frame = 12, .ext = "png"})));
    EXPECT_TRUE(matches(obj, "obj_3.png"));
    EXPECT_FALSE(matches(obj, "obj_3.0012.png.tmp"));
    EXPECT_FALSE(matches(obj, "layer_1_obj_3.1001.png"));
    EXPECT_TRUE(matches(nm::tag_glob("obj", "npz"), "obj_3.1001.npz"));

    // Metacharacters in a folder name match only themselves.
    const std::string odd = nm::seq_glob("/p/shot[1]*", "png");
    // Left unescaped, "[1]" would match the character 1 and "*" any run, so the pattern would take
    // "shot1x" and miss the folder's own files.
    EXPECT_TRUE(matches(odd, "shot[1]*.1001.png"));
    EXPECT_FALSE(matches(odd, "shot1x.1001.png"));
}

TEST(Names, SafeSequenceNameIsOneFolderNameForAnyInput) {
    // Each character outside the accepted set becomes one underscore, so the two bytes of the
    // accented letter give a single one. Leading dots are replaced and inner ones kept, and empty
    // input becomes "clip". The last text is given its length, as its NUL would otherwise end it.
    const std::pair<std::string, std::string> cases[] = {
        {"shot010", "shot010"},      {"", "clip"},           {".", "_"},
        {"..", "__"},                {"../x", "___x"},       {"a/b\\c", "a_b_c"},
        {"shot 010", "shot_010"},    {"plain_100%", "plain_100_"}, {".hidden.v2", "_hidden.v2"},
        {"caf\xc3\xa9", "caf_"},    {"a*?[b]", "a___b_"},  {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(nm::safe_sequence_name(raw), expected) << raw;
    EXPECT_EQ(nm::safe_sequence_name(std::string(300, 'x')).size(), 100u);
}

// A part too long for a file name is cut to the bound with a digest of the whole text, so
// two long texts that begin alike stay apart and a character is never split.
TEST(Names, FitPartKeepsANameWithinItsBound) {
    const std::string long_a = std::string(230, 'a');
    // Differs from long_a in its last byte only, which any cut removes, so the digest alone can
    // tell the two apart.
    const std::string long_b = std::string(229, 'a') + "b";
    std::string accents = std::string(10, 'x');
    for (int i = 0; i < 8; ++i) accents += "\xc3\xa9";  // 26 bytes
    struct Case {
        std::string text;
        std::size_t bound;
        std::string kept;  // the text's head the result begins with; the whole text when it fits
    };
    // A cut keeps bound minus 9 bytes: 120 leaves 111. For the accents, 21 leaves 12, which is ten
    // letters and one two-byte character; 20 leaves 11, which would split that character, so only
    // 10 are kept.
    const Case cases[] = {
        {"Red_Car", 20, "Red_Car"},
        {long_a, 230, long_a},
        {long_a, 120, std::string(111, 'a')},
        {long_a, 9, ""},
        {long_a, 3, ""},
        {accents, 26, accents},
        {accents, 21, std::string(10, 'x') + "\xc3\xa9"},
        {accents, 20, std::string(10, 'x')},  // half a character would be left at the cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " bound " + std::to_string(c.bound));
        const std::string fitted = nm::fit_part(c.text, c.bound);
        if (c.kept == c.text) {
            EXPECT_EQ(fitted, c.text);
            continue;
        }
        // The dash and the eight digest characters are never shortened, so a bound of 3 still
        // gives 9 bytes.
        EXPECT_LE(fitted.size(), std::max<std::size_t>(c.bound, 9));
        EXPECT_EQ(fitted.substr(0, c.kept.size()), c.kept);
        EXPECT_EQ(fitted.size(), c.kept.size() + 9) << fitted;
        EXPECT_EQ(fitted[c.kept.size()], '-') << fitted;
    }
    EXPECT_NE(nm::fit_part(long_a, 120), nm::fit_part(long_b, 120));
    // The digest depends on the text alone, so asking again gives the same name.
    EXPECT_EQ(nm::fit_part(long_a, 120), nm::fit_part(long_a, 120));
}

}  // namespace names_test
