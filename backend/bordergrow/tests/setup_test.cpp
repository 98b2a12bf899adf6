// The Edge Fix module's constants and its plate-encoding check.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/matte_measures.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {
namespace setup_test {

// EXPECT_EQ on doubles is an exact comparison with no tolerance, so a constant rebuilt from a
// formula that rounds differently in the last bit fails here.
TEST(Setup, ConstantsHoldTheirValues) {
    EXPECT_EQ(EDGE_EXTEND_KIND, "edge_extend");
    EXPECT_EQ(EXTEND_PX_DEFAULT, 8);
    EXPECT_EQ(EXTEND_PX_MAX, 64);
    EXPECT_EQ(GREY_CARD, 0.5019607843137255);
    EXPECT_EQ(detail::DUST_ALPHA, 0.00196078431372549);
    EXPECT_EQ(detail::PLATE_QUANTUM, 0.006792356108113244);
    EXPECT_EQ(detail::SEPARATION_FLOOR, 0.08150827329735894);
    EXPECT_EQ(detail::MODEL_FITS, 0.027169424432452977);
    EXPECT_EQ(detail::REACH_WEIGHT, 0.011108996538242306);
    EXPECT_EQ(detail::SOLID_THR, 0.99);
    EXPECT_EQ(detail::EDGE_THR, 0.01);
    EXPECT_EQ(SOFT_FROM_RANGE[0], 1.0);
    EXPECT_EQ(SOFT_FROM_RANGE[1], PICTURE_CEILING);
    EXPECT_EQ(PICTURE_CEILING, 20.0);
    EXPECT_EQ(EDGE_SHIFT_RANGE[0], -1.0);
    EXPECT_EQ(EDGE_SHIFT_RANGE[1], 0.0);
    // The two outer weights are opposite and carry the sign of the difference; swapping them would
    // reverse it. The element between them is not checked.
    EXPECT_EQ(detail::CENTRAL_DIFF[0], -0.5f);
    EXPECT_EQ(detail::CENTRAL_DIFF[2], 0.5f);
}

TEST(Setup, ModeTuplesAreInOrder) {
    EXPECT_EQ(EDGE_SLICE_MODES[0], "density");
    EXPECT_EQ(EDGE_SLICE_MODES[1], "colour");
    EXPECT_EQ(RIM_JOIN_MODES[0], "crossfade");
    EXPECT_EQ(RIM_JOIN_MODES[1], "collar");
    // The colour preview and the colour edge slice are spelled differently.
    EXPECT_EQ(PREVIEW_MODES[0], "color");
    // Positions are checked along with spellings, because code that indexes these lists depends on
    // both. The same name sits at index 6 here and at index 2 of PLAIN_MODES.
    EXPECT_EQ(PREVIEW_MODES[6], "edge_map");
    EXPECT_EQ(detail::PLAIN_MODES[0], "straight");
    EXPECT_EQ(detail::PLAIN_MODES[2], "edge_map");
}

// The constant has to match both the literal and a fresh measurement. The literal is the binary
// fraction 62587/32768, which a float holds exactly, so equality is a fair test even after a float
// step.
TEST(Setup, GridBandIsMeasuredAtLoad) {
    EXPECT_EQ(detail::GRID_BAND_PX, 1.910003662109375);
    EXPECT_EQ(detail::GRID_BAND_PX, _one_pixel_band_px());
}

TEST(Setup, PlateEncodingsAreTheTransfersThemselves) {
    // Addresses are compared, not contents: a separate table with equal entries would fail, since
    // it could drift from TRANSFERS later.
    EXPECT_EQ(&PLATE_ENCODINGS, &color_utils::TRANSFERS);
}

// Null, the empty string and false all select "srgb", and letter case is folded, so "LINEAR" gives
// "linear".
TEST(TransferFor, NormalisesKnownNames) {
    struct Case {
        Json value;
        std::string expected;
    };
    const Case cases[] = {
        {Json(nullptr), "srgb"}, {Json(""), "srgb"},       {Json(false), "srgb"},
        {Json("LINEAR"), "linear"}, {Json("Linear"), "linear"}, {Json("srgb"), "srgb"},
    };
    for (const Case& c : cases) EXPECT_EQ(transfer_for(c.value), c.expected) << c.value.dump();
}

// Case is folded but spaces are not trimmed, so " linear" is refused. The message keeps the value
// as it came: "Rec709" retains its capital, and the number 7 appears without quotes.
TEST(TransferFor, RefusesOtherNamesQuotingTheValueAsGiven) {
    struct Case {
        Json value;
        std::string message;
    };
    const Case cases[] = {
        {Json(" linear"), "unknown plate_encoding ' linear' (known: ('linear', 'srgb'))"},
        {Json("Rec709"), "unknown plate_encoding 'Rec709' (known: ('linear', 'srgb'))"},
        {Json(7), "unknown plate_encoding 7 (known: ('linear', 'srgb'))"},
    };
    for (const Case& c : cases) {
        try {
            transfer_for(c.value);
            // Without this a call that returns normally would pass unnoticed. It records the
            // failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace setup_test
}  // namespace tsy::bordergrow
