/*
 * Tests the prompt block, which holds one frame's texts, pins, box and mask reference. from_dict
 * normalises what it can use and remembers some stored boxes and pins it could not hold, so that
 * to_dict can return them unchanged until a writer supplies its own. Pins are spread over parallel
 * lists for points, labels and levels, and several tests check that these stay aligned when read,
 * extended or written. The level functions also depend on a selected level kept outside the block.
 */
#include "backend/promptbench/prompt_block.h"

#include <limits>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/sam3_detail_level.h"

namespace prompt_block_test {

namespace pb = tsy::promptbench;
namespace dl = tsy::sam3_detail_level;
using tsy::Json;
using Levels = std::vector<pb::LevelName>;

TEST(PromptBlock, BoxReader) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json box;
        std::optional<std::vector<double>> expected;
    };
    // Corners are sorted and then clamped to 0..1: x values 0.8 and 0.2 become 0.2 and 0.8, and
    // -0.5 and 2 become 0 and 1. A box without area after that is rejected. For 1.2 to 1.5 both
    // sides clamp to 1.0, so no width remains. There is no minimum size, and numeric text is
    // accepted.
    const Case cases[] = {
        {{0.8, 0.1, 0.2, 0.5}, std::vector<double>{0.2, 0.1, 0.8, 0.5}},
        {{-0.5, 0, 2, 1}, std::vector<double>{0, 0, 1, 1}},
        {{0, 0, 0.01, 0.01}, std::vector<double>{0, 0, 0.01, 0.01}},
        {{"0.1", "0.2", "0.5", "0.6"}, std::vector<double>{0.1, 0.2, 0.5, 0.6}},
        // Narrow or overhanging boxes are the user's: kept, clamped to the frame at most.
        {{0.2, 0.2, 0.21, 0.21}, std::vector<double>{0.2, 0.2, 0.21, 0.21}},
        {{0.5, 0.1, 0.508, 0.9}, std::vector<double>{0.5, 0.1, 0.508, 0.9}},
        {{0.995, 0.2, 1.2, 0.8}, std::vector<double>{0.995, 0.2, 1.0, 0.8}},
        {{0.5, 0.1, 0.5, 0.9}, std::nullopt},
        {{1.2, 0.0, 1.5, 1.0}, std::nullopt},
        {{0.1, nan, 0.5, 0.5}, std::nullopt},
        {{0.1, 0.1, inf, 0.5}, std::nullopt},
        {{0.1, 0.1, 0.5}, std::nullopt},
        {{0.1, "wide", 0.5, 0.5}, std::nullopt},
        {{0.1, nullptr, 0.5, 0.5}, std::nullopt},
        {"0.1 0.1 0.5 0.5", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto block = pb::PromptBlock::from_dict(Json{{"box", c.box}, {"box_level", "part"}});
        EXPECT_EQ(block.box, c.expected) << c.box.dump();
        // The rectangle's level is read only together with a rectangle.
        EXPECT_EQ(block.box_level, c.expected ? pb::LevelName("part") : std::nullopt) << c.box.dump();
    }
}

TEST(PromptBlock, PinsLevelsAndTexts) {
    // The capture has to exist before the read, because the mismatch message is logged during
    // from_dict.
    tsy::logging::LogCapture log;
    auto block = pb::PromptBlock::from_dict(Json{{"points", {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}}},
                                                 {"labels", {1, 0}},
                                                 {"point_levels", {"Part", "detail", "part", "object"}},
                                                 {"texts", {"", "car", nullptr, 0, false}}});
    // Points and labels are cut to the shorter list, here 3 and 2 to 2, and the four levels are
    // cut to match.
    EXPECT_EQ(block.points.size(), 2u);
    EXPECT_EQ(block.labels, (std::vector<std::int64_t>{1, 0}));
    // Level names are case-sensitive, so "Part" becomes unset and keeps its place; removing it
    // would shift "detail" onto the wrong pin.
    EXPECT_EQ(block.point_levels, (Levels{std::nullopt, "detail"}));
    // Null, 0 and false are dropped, not turned into text.
    EXPECT_EQ(block.texts, (std::vector<std::string>{"car"}));
    EXPECT_EQ(log.messages("backend.promptbench"),
              (std::vector<std::string>{"PromptBlock length mismatch: points=3 labels=2, truncating to 2"}));
}

// What the reader cannot hold as stored goes back out as stored while no writer changes it;
// a writer's own rectangle or pins take its place.
TEST(PromptBlock, WhatTheReaderCannotHoldIsWrittenBackAsStored) {
    struct Case {
        const char* what;
        Json stored;
    };
    const Case cases[] = {
        {"a box off the frame", {{"box", {1.2, 1.3, 1.5, 1.7}}, {"box_level", "object"}}},
        {"a box as text", {{"box", "0.1 0.1 0.5 0.5"}}},
        {"a box of three numbers", {{"texts", {"car"}}, {"box", {0.1, 0.1, 0.5}}}},
        {"two pins, one label", {{"points", {{0.1, 0.1}, {0.2, 0.2}}}, {"labels", {1}}}},
        {"one pin, two labels", {{"points", {{0.1, 0.1}}}, {"labels", {1, 0}}}},
        {"a null coordinate", {{"points", {{0.1, nullptr}, {0.2, 0.2}}}, {"labels", {1, 0}}}},
        {"a label as text", {{"points", {{0.1, 0.1}, {0.2, 0.2}}}, {"labels", {"1", 0}}}},
        {"a null coordinate, three labels", {{"points", {{nullptr, 0.1}}}, {"labels", {1, 0, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pb::PromptBlock block = pb::PromptBlock::from_dict(c.stored);
        const Json written = block.to_dict();
        // value() gives null for a missing key, so a key lost on the way fails the comparison and
        // the written document is shown.
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            EXPECT_EQ(written.value(it.key(), Json()), it.value()) << tsy::json::dumps(written);
        // A box that is only carried along must not look like a usable one to callers.
        EXPECT_FALSE(block.has_box());

        // The checks work on copies, so the box and the pin are each added to a block still in the
        // state it was read in.
        pb::PromptBlock boxed = block;
        boxed.box = std::vector<double>{0.2, 0.2, 0.4, 0.4};
        EXPECT_EQ(boxed.to_dict().at("box"), Json({0.2, 0.2, 0.4, 0.4}));
        pb::PromptBlock pinned = block;
        pinned.append_pin({0.5, 0.5}, true);
        if (c.stored.contains("points")) {
            // Equal counts show that the stored pins are gone: only those held by the block are
            // written, and the unread list is neither merged in nor kept beside them.
            EXPECT_EQ(pinned.to_dict().at("points").size(), pinned.points.size()) << "a writer's pins are its own";
        }
    }
    pb::PromptBlock cleared = pb::PromptBlock::from_dict(cases[0].stored);
    // This discards the carried box without putting another in its place, so the key disappears
    // from the output.
    cleared.drop_unread_box();
    EXPECT_FALSE(cleared.to_dict().contains("box"));
}

TEST(PromptBlock, UnreadableListsFailTheRead) {
    // An unreadable box is tolerated, but points and labels must be lists when present and each
    // pin must itself be a list. A block that is null or an array is refused too.
    const Json bad[] = {Json{{"points", nullptr}}, Json{{"points", 3}}, Json{{"points", {nullptr}}},
                        Json{{"points", {1}}},     Json{{"labels", nullptr}}, nullptr, Json::array()};
    for (const auto& d : bad) EXPECT_THROW(pb::PromptBlock::from_dict(d), tsy::TypeError) << d.dump();
}

TEST(PromptBlock, MaskPathAndSignature) {
    pb::PromptBlock both({.mask_path = "m.png", .mask_signature = "sig"});
    EXPECT_EQ(both.mask_signature(), std::optional<std::string>("sig"));
    both.set_mask_path(std::string("m.png"));  // the same path still drops the stamp
    EXPECT_EQ(both.mask_signature(), std::nullopt);
    // The signature belongs to the current path. Since setting the path clears it, the path has to
    // be set first, and setting the signature leaves the path alone.
    both.set_mask_signature(std::string("again"));
    EXPECT_EQ(both.mask_path(), std::optional<std::string>("m.png"));

    struct Case {
        Json stored;
        std::optional<std::string> path, signature;
    };
    // A signature is only read together with a usable path, whereas a path is kept without a
    // signature.
    const Case cases[] = {
        {Json{{"mask_path", "a.png"}, {"mask_signature", "s"}}, "a.png", "s"},
        {Json{{"mask_signature", "s"}}, std::nullopt, std::nullopt},
        {Json{{"mask_path", ""}, {"mask_signature", "s"}}, std::nullopt, std::nullopt},
        {Json{{"mask_path", "a.png"}, {"mask_signature", ""}}, "a.png", std::nullopt},
    };
    for (const auto& c : cases) {
        auto block = pb::PromptBlock::from_dict(c.stored);
        EXPECT_EQ(block.mask_path(), c.path) << c.stored.dump();
        EXPECT_EQ(block.mask_signature(), c.signature) << c.stored.dump();
    }
}

TEST(PromptBlock, LevelOfOutOfRangeGivesTheDefault) {
    pb::PromptBlock block({.points = {{0, 0}, {1, 1}}, .labels = {1, 1}, .point_levels = {"detail", std::nullopt}});
    EXPECT_EQ(block.level_of(0), "detail");
    // Three ways to reach the default: -1 lies before the list, 1 is a pin whose level is unset,
    // and 2 is past the end. Callers need no bounds check of their own.
    for (std::int64_t i : {-1, 1, 2}) EXPECT_EQ(block.level_of(i), dl::DEFAULT) << i;
    EXPECT_EQ(block.pin_levels(), (std::vector<std::string>{"detail", std::string(dl::DEFAULT)}));
    EXPECT_EQ(pb::PromptBlock().rectangle_level(), dl::DEFAULT);
}

TEST(PromptBlock, AppendPinPadsAndCutsTheLevelList) {
    struct Case {
        Levels before;
        bool positive;
        pb::LevelName level;
        Levels after;
    };
    // The block already has three pins, so the new level must land at index 3. A list of one is
    // first padded with two unset entries, and a list of five is cut to three. A negative pin gets
    // an unset level whatever was asked for, and an unknown name turns into the default.
    const Case cases[] = {
        {{"part"}, true, "detail", {"part", std::nullopt, std::nullopt, "detail"}},
        {{"part"}, false, "detail", {"part", std::nullopt, std::nullopt, std::nullopt}},
        {{"part", "part", "detail", "object", "object"}, true, "part", {"part", "part", "detail", "part"}},
        {{}, true, "no such level", {std::nullopt, std::nullopt, std::nullopt, std::string(dl::DEFAULT)}},
    };
    for (const auto& c : cases) {
        pb::PromptBlock block({.points = {{0, 0}, {0, 0}, {0, 0}}, .labels = {1, 1, 1}, .point_levels = c.before});
        // Only the first two coordinates are kept, so the 9.0 must not appear in the stored point.
        block.append_pin({0.5, 0.25, 9.0}, c.positive, c.level);
        EXPECT_EQ(block.point_levels, c.after);
        EXPECT_EQ(block.points.back(), (std::vector<double>{0.5, 0.25}));
        EXPECT_EQ(block.labels.back(), c.positive ? 1 : 0);
    }
}

TEST(PromptBlock, AppendPinWithoutLevelTakesTheSelectedOne) {
    dl::set_current("detail");
    pb::PromptBlock block;
    block.append_pin({0.1, 0.1}, true);
    // The selected level is shared by the whole process, so it is put back before the checks to
    // keep later tests from seeing "detail".
    dl::set_current(dl::DEFAULT);
    EXPECT_EQ(block.point_levels, (Levels{"detail"}));
    // One coordinate is too few. The call throws before adding anything, so the block still has
    // its single pin.
    EXPECT_THROW(block.append_pin({0.1}, true), tsy::IndexError);
    EXPECT_EQ(block.points.size(), 1u);
}

TEST(PromptBlock, DropPinLevel) {
    // For two levels, -1, 2 and 5 are all out of range and ignored; 2 is the first index past the
    // end.
    for (std::int64_t index : {-1, 2, 5}) {
        pb::PromptBlock block({.point_levels = {"part", "detail"}});
        block.drop_pin_level(index);
        EXPECT_EQ(block.point_levels.size(), 2u) << index;
    }
    pb::PromptBlock block({.point_levels = {"part", "detail"}});
    block.drop_pin_level(0);
    EXPECT_EQ(block.point_levels, (Levels{"detail"}));
}

TEST(PromptBlock, PredicatesAndSummary) {
    struct Case {
        const char* what;
        pb::PromptBlock block;
        bool empty, authored, anchor;
        const char* summary;
    };
    // A mask alone makes a block non-empty and able to anchor, yet not authored. Pins alone are
    // the reverse: authored but unable to anchor. The summary counts labels and not points, so the
    // fourth case shows "+2 -1" without any points. A box with no numbers counts as no box.
    const Case cases[] = {
        {"nothing", pb::PromptBlock(), true, false, false, "empty"},
        {"mask only", pb::PromptBlock({.mask_path = "m.png"}), false, false, true, "mask"},
        {"pins only", pb::PromptBlock({.points = {{0, 0}, {0, 0}, {0, 0}}, .labels = {1, 1, 0}}), false, true, false,
         "+2 -1"},
        {"texts, box, pins",
         pb::PromptBlock({.texts = {"car", "red car"}, .labels = {1, 1, 0}, .box = std::vector<double>{0, 0, 1, 1}}),
         false, true, true, "\"car\", \"red car\" box +2 -1"},
        {"empty box", pb::PromptBlock({.box = std::vector<double>{}}), true, false, false, "empty"},
        {"empty mask path", pb::PromptBlock({.mask_path = ""}), true, false, false, "empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.block.is_empty(), c.empty) << c.what;
        EXPECT_EQ(c.block.has_authored_prompts(), c.authored) << c.what;
        EXPECT_EQ(c.block.can_anchor(), c.anchor) << c.what;
        EXPECT_EQ(c.block.summary(), c.summary) << c.what;
    }
}

TEST(PromptBlock, WriterLeavesOutWhatIsUnset) {
    struct Case {
        const char* what;
        pb::PromptBlock block;
        Json expected;
    };
    // Levels are written only if at least one is named, and are then padded to the number of pins:
    // "part" with three pins gives "part", null, null. Dependent values need their partner: a
    // signature needs a path, a box level a box, and labels their points.
    const Case cases[] = {
        {"levels all null", pb::PromptBlock({.points = {{0.5, 0.5}, {0.1, 0.1}, {0.2, 0.2}}, .labels = {1, 1, 1},
                                             .point_levels = {std::nullopt}}),
         Json{{"points", {{0.5, 0.5}, {0.1, 0.1}, {0.2, 0.2}}}, {"labels", {1, 1, 1}}}},
        {"one level name", pb::PromptBlock({.points = {{0.5, 0.5}, {0.1, 0.1}, {0.2, 0.2}}, .labels = {1, 1, 1},
                                            .point_levels = {"part"}}),
         Json{{"points", {{0.5, 0.5}, {0.1, 0.1}, {0.2, 0.2}}},
              {"labels", {1, 1, 1}},
              {"point_levels", {"part", nullptr, nullptr}}}},
        {"signature without path", pb::PromptBlock({.mask_signature = "s"}), Json::object()},
        {"level without box", pb::PromptBlock({.box_level = "part"}), Json::object()},
        {"labels without points", pb::PromptBlock({.labels = {1}}), Json::object()},
        {"everything", pb::PromptBlock({.texts = {"car"}, .box = std::vector<double>{0.1, 0.2, 0.3, 0.4},
                                        .box_level = "detail", .mask_path = "m.png", .mask_signature = "s"}),
         Json{{"texts", {"car"}}, {"box", {0.1, 0.2, 0.3, 0.4}}, {"box_level", "detail"},
              {"mask_path", "m.png"}, {"mask_signature", "s"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.block.to_dict(), c.expected) << c.what;
}

TEST(PromptBlock, RoundTrip) {
    pb::PromptBlock block({.texts = {"car"}, .box = std::vector<double>{0.1, 0.2, 0.6, 0.7}, .box_level = "part"});
    block.append_pin({0.25, 0.5}, true, std::string("detail"));
    block.append_pin({0.75, 0.5}, false);
    block.set_mask_path(std::string("/masks/k.png"));
    block.set_mask_signature(std::string("abc"));
    Json stored = block.to_dict();
    // This stands in for a key the reader does not know.
    stored["future"] = {1, 2};
    auto back = pb::PromptBlock::from_dict(stored);
    // The block read back carries that extra key and still equals the original, so equality does
    // not cover kept keys.
    EXPECT_EQ(back, block);
    EXPECT_EQ(back.pin_levels(), block.pin_levels());
    EXPECT_EQ(back.rectangle_level(), "part");
    Json written = back.to_dict();
    EXPECT_EQ(written.begin().key(), "future");
    // The extra key was stored last but is written first, so it is removed from both sides before
    // the rest is compared.
    written.erase("future");
    stored.erase("future");
    EXPECT_EQ(written, stored);
}

}  // namespace prompt_block_test
