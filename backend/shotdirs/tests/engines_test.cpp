/*
 * Pins the lookups that turn an engine's id, label, folder or path into registry data, and the
 * arithmetic that derives a Nuke colour from a palette colour. The row and colour lookups answer
 * unknown names with a fallback value, whereas parse_hex throws on bad text. The tests only read
 * the registry and the palette, so they do not depend on each other's order.
 */
#include "backend/shotdirs/engines.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace engines_test {

namespace sd = tsy::shotdirs;
using Ids = std::vector<std::string>;

// Vector equality checks order as well as content. An engine may be neither runnable nor retired:
// inverted appears only in the full list.
TEST(ShotdirsEngines, IdListsAreFreshCopiesInRegistryOrder) {
    EXPECT_EQ(sd::alpha_engine_ids(), (Ids{"ma2", "vuro_vared", "mematte", "sam", "inverted"}));
    EXPECT_EQ(sd::runnable_engine_ids(), (Ids{"vuro_vared", "mematte", "sam"}));
    EXPECT_EQ(sd::kept_retired_engine_ids(), (Ids{"ma2"}));
    EXPECT_EQ(sd::export_alpha_engine_ids(), (Ids{"sam"}));
    EXPECT_EQ(sd::representative_engine_ids(), (Ids{"vuro_vared", "mematte", "sam"}));

    auto ids = sd::alpha_engine_ids();
    // Emptying the returned list must not reach the registry, so the next call still finds five
    // ids.
    ids.clear();
    EXPECT_EQ(sd::alpha_engine_ids().size(), 5u);
}

TEST(ShotdirsEngines, RowLookupsAndTheirFallbacks) {
    struct Case {
        const char* engine;
        bool runs;
        const char* label;
        const char* fmt;
    };
    // An unknown id counts as runnable, is its own label and gets png, as foo shows. That is also
    // why Pre_Soft returns its own text and not the label Pre Soft.
    const Case cases[] = {
        {"ma2", false, "MA2", "png"},
        {"MA2", false, "MA2", "png"},  // runs lower-cases; the label is the text itself
        {"vuro_vared", true, "Pre Soft", "png"},
        {"mematte", true, "Soft", "png"},
        {"sam", true, "Hard", "png"},
        {"inverted", false, "Inverted", "png"},
        {"Inverted", false, "Inverted", "png"},
        {"foo", true, "foo", "png"},
        {"Pre_Soft", true, "Pre_Soft", "png"},  // a folder name is not an id here
        {".review_fix", true, "Review fix", "png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd::engine_runs(c.engine), c.runs) << c.engine;
        EXPECT_EQ(sd::label_for(c.engine), c.label) << c.engine;
        EXPECT_EQ(sd::fmt_for(c.engine), c.fmt) << c.engine;
    }
    EXPECT_EQ(sd::id_for_label("Pre Soft"), "vuro_vared");
    EXPECT_EQ(sd::id_for_label("Hard"), "sam");
    // The two directions are not inverses: label_for turns .review_fix into "Review fix", but that
    // label leads back to no id.
    EXPECT_EQ(sd::id_for_label("Review fix"), std::nullopt);
    EXPECT_EQ(sd::id_for_label("pre soft"), std::nullopt);
}

TEST(ShotdirsEngines, TokensResolveFromIdsLabelsFoldersAndPaths) {
    struct Case {
        std::string token;
        std::optional<std::string> id;
    };
    // Blanks around the token are trimmed, backslashes count as separators and a trailing
    // separator is ignored, so the Windows path is decided by its leaf Hard and gives sam. Case
    // matters: MA2 is a label and ma2 an id, but Ma2 is neither.
    const Case cases[] = {
        {"sam", "sam"},
        {"  sam \t", "sam"},
        {"Pre Soft", "vuro_vared"},
        {"Pre_Soft", "vuro_vared"},
        {"alpha/Pre_Soft", "vuro_vared"},
        {"alpha/Pre_Soft/", "vuro_vared"},
        {"alpha/Soft", "mematte"},
        {"C:\\Projects\\Shot\\alpha\\Hard\\", "sam"},
        {"x/Inverted", "inverted"},  // the leaf read as a display label
        {"MA2", "ma2"},
        {"/p/alpha/ma2", "ma2"},
        {"Ma2", std::nullopt},
        {"alpha", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd::detail::engine_id_from_token(c.token), c.id) << "'" << c.token << "'";
    }
}

TEST(ShotdirsEngines, PaletteColoursOfEngines) {
    struct Case {
        const char* engine;
        std::optional<std::string> token;
        const char* hex;
        const char* nuke;
    };
    // These lookups accept ids, labels and folder paths alike. A known engine can lack a colour:
    // inverted gives no token and empty strings, just like the unknown foo.
    const Case cases[] = {
        {"sam", "SPECTRUM_RED", "#FF6A5A", "#D64637"},
        {"alpha/ma2", "SPECTRUM_ORANGE", "#FFA04A", "#D67F2F"},
        {"Pre Soft", "SPECTRUM_YELLOW", "#F5D650", "#D6B730"},
        {"alpha/Soft", "SPECTRUM_CYAN", "#5CDDE8", "#42CBD6"},
        {"inverted", std::nullopt, "", ""},
        {"foo", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sd::spectrum_token_for(c.engine), c.token) << c.engine;
        EXPECT_EQ(sd::spectrum_hex_for(c.engine), c.hex) << c.engine;
        EXPECT_EQ(sd::spectrum_hex_for_nuke(c.engine), c.nuke) << c.engine;
    }
}

TEST(ShotdirsEngines, NukePunchOfEveryPaletteToken) {
    struct Case {
        const char* token;
        const char* factory;
        const char* punched;
    };
    // In these results the brightest channel always ends at D6: #FF6A5A comes down from FF,
    // #72D87C from D8.
    const Case cases[] = {
        {"SPECTRUM_RED", "#FF6A5A", "#D64637"},    {"SPECTRUM_ORANGE", "#FFA04A", "#D67F2F"},
        {"SPECTRUM_YELLOW", "#F5D650", "#D6B730"}, {"SPECTRUM_GREEN", "#72D87C", "#5AD666"},
        {"SPECTRUM_CYAN", "#5CDDE8", "#42CBD6"},   {"SPECTRUM_BLUE", "#5C9BFF", "#3976D6"},
        {"SPECTRUM_VIOLET", "#B78BFF", "#895AD6"},
    };
    // Both arrays are read with one index below, so a difference in length has to stop the test
    // first.
    ASSERT_EQ(sd::SPECTRUM_HEX.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sd::SPECTRUM_HEX[i].first, cases[i].token);
        EXPECT_EQ(sd::SPECTRUM_HEX[i].second, cases[i].factory);
        EXPECT_EQ(sd::nuke_hex_for_token(cases[i].token), cases[i].punched) << cases[i].token;
    }
    EXPECT_EQ(sd::nuke_hex_for_token("spectrum_red"), "");
    EXPECT_EQ(sd::nuke_hex_for_token(""), "");
}

TEST(ShotdirsEngines, PunchOfColoursOutsideThePalette) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Greys come out reddish: #808080 keeps 80 in red while green and blue both drop to 36. The
    // second line of cases covers parsing: blanks, lower case, a repeated # and text after the
    // sixth digit are all tolerated, and the result is upper case with one #.
    const Case cases[] = {
        {"#000000", "#000000"},    {"#808080", "#803636"},   {"#FFFFFF", "#D65A5A"},
        {" #ff6a5a ", "#D64637"},  {"##FF6A5A", "#D64637"},  {"#FF6A5Aextra", "#D64637"},
    };
    for (const auto& c : cases) EXPECT_EQ(sd::detail::punch_hex_for_nuke(c.in), c.out) << c.in;
    // Extra characters are accepted but missing ones are not: five digits throw.
    EXPECT_THROW(sd::detail::parse_hex("#FF6A5"), tsy::ValueError);
    EXPECT_THROW(sd::detail::parse_hex("#GG6A5A"), tsy::ValueError);
}

}  // namespace engines_test
