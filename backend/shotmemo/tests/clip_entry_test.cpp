/*
 * Checks the clip record without a real project: the state machine, the in/out range, the choice
 * of alpha, the state derived from assets and the pick of a layer folder. Most cases are tables
 * walked by a loop, with SCOPED_TRACE naming the failing row. Assets of kind "other" keep the
 * count they are given, so only the layer folder test writes frames to disk.
 */
#include "backend/shotmemo/clip_entry.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/shotmemo/tests/support.h"

namespace clip_entry_test {

namespace fs = std::filesystem;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using tsy::shotmemo::InOutRange;
using tsy::shotmemo::Shotmemo;
using tsy::shotmemo_testing::TempDir;
using tsy::shotmemo_testing::write_frames;
using S = Shotmemo;

// Sets the state by assignment, so a test can start from any state without finding a legal path to
// it.
ClipEntry clip_in(S state) {
    ClipEntry c{.name = "Shot_010", .root_path = "/projects/Shot_010"};
    c.state = state;
    return c;
}

// Every ordered pair of states against the fixed table; the diagonal is the same-state no-op.
TEST(ClipStateMachine, WholeTransitionTable) {
    // Written out here instead of read from the code under test, so a changed rule shows as a
    // difference. COMPLETE leads only to READY; it is the one state with no way to ERROR.
    const std::map<S, std::set<S>> allowed = {
        {S::EXTRACTING, {S::RAW, S::ERROR}},
        {S::RAW, {S::MASKED, S::READY, S::ERROR}},
        {S::MASKED, {S::READY, S::ERROR}},
        {S::READY, {S::COMPLETE, S::ERROR}},
        {S::COMPLETE, {S::READY}},
        {S::ERROR, {S::RAW, S::MASKED, S::READY, S::EXTRACTING}},
    };
    // Stops the test if a state is added, before allowed.at() would throw for a key the table
    // lacks.
    ASSERT_EQ(tsy::shotmemo::all_states().size(), 6u);
    for (S from : tsy::shotmemo::all_states()) {
        for (S to : tsy::shotmemo::all_states()) {
            SCOPED_TRACE(std::string(tsy::shotmemo::value(from)) + " -> " + std::string(tsy::shotmemo::value(to)));
            ClipEntry c = clip_in(from);
            // A message set beforehand makes both outcomes visible: cleared by a move, or left in
            // place.
            c.error_message = "earlier";
            const bool ok = from == to || allowed.at(from).count(to) > 0;
            if (ok) {
                EXPECT_NO_THROW(c.transition_to(to));
                EXPECT_EQ(c.state, to);
                // ERROR to RAW clears the message, while RAW to ERROR and RAW to RAW keep
                // "earlier".
                const bool keeps_message = from == to || to == S::ERROR;
                EXPECT_EQ(c.error_message.has_value(), keeps_message);
            } else {
                // Caught by hand, since EXPECT_THROW would not give access to the exception's text
                // and its fields.
                try {
                    c.transition_to(to);
                    ADD_FAILURE() << "accepted a move off the table";
                } catch (const tsy::InvalidStateTransitionError& e) {
                    const std::string text = e.what();
                    EXPECT_NE(text.find("Shot_010"), std::string::npos) << text;
                    EXPECT_NE(text.find(std::string(tsy::shotmemo::value(from))), std::string::npos) << text;
                    EXPECT_NE(text.find(std::string(tsy::shotmemo::value(to))), std::string::npos) << text;
                    EXPECT_EQ(e.clip_name(), "Shot_010");
                    EXPECT_EQ(e.from_state(), tsy::shotmemo::value(from));
                    EXPECT_EQ(e.to_state(), tsy::shotmemo::value(to));
                }
                // A refused move must leave both state and message as they were.
                EXPECT_EQ(c.state, from);
                EXPECT_EQ(c.error_message, "earlier");
            }
        }
    }
    // Also catches what the walk above cannot: a state listed as its own target would pass there
    // as the same-state no-op.
    EXPECT_EQ(tsy::shotmemo::detail::TRANSITIONS(), allowed);
}

// set_error obeys the transition table, so COMPLETE refuses it and keeps the old message. From
// ERROR the state stays the same, yet the message is still replaced.
TEST(ClipStateMachine, SetErrorFromEveryState) {
    for (S from : tsy::shotmemo::all_states()) {
        SCOPED_TRACE(std::string(tsy::shotmemo::value(from)));
        ClipEntry c = clip_in(from);
        c.error_message = "earlier";
        if (from == S::COMPLETE) {
            EXPECT_THROW(c.set_error("disk full"), tsy::InvalidStateTransitionError);
            EXPECT_EQ(c.state, S::COMPLETE);
            EXPECT_EQ(c.error_message, "earlier");
        } else {
            c.set_error("disk full");
            EXPECT_EQ(c.state, S::ERROR);
            EXPECT_EQ(c.error_message, "disk full");
        }
    }
}

TEST(ClipStateMachine, LogsAcceptedMovesOnlyAtDebugLevel) {
    // The move is logged at debug level, so the level has to be lowered before anything can be
    // captured.
    tsy::logging::set_level(tsy::logging::Level::debug);
    tsy::logging::LogCapture capture;
    ClipEntry c = clip_in(S::RAW);
    c.transition_to(S::RAW);
    EXPECT_TRUE(capture.messages("backend.shotmemo").empty());
    c.transition_to(S::MASKED);
    EXPECT_EQ(capture.messages("backend.shotmemo"), std::vector<std::string>{"Clip 'Shot_010': RAW -> MASKED"});
    // Raised again so that tests running after this one do not inherit the debug level.
    tsy::logging::set_level(tsy::logging::Level::info);
}

TEST(ClipStateMachine, StateTextsAreTheMemberNames) {
    for (const char* text : {"EXTRACTING", "RAW", "MASKED", "READY", "COMPLETE", "ERROR"}) {
        auto state = tsy::shotmemo::shotmemo_from(text);
        ASSERT_TRUE(state) << text;
        EXPECT_EQ(tsy::shotmemo::value(*state), text);
    }
    // Parsing is case-sensitive: only the exact upper-case text names a state.
    EXPECT_FALSE(tsy::shotmemo::shotmemo_from("raw"));
    EXPECT_EQ(ClipEntry{}.state, S::RAW);
}

// The count is out - in + 1, so 10 to 19 gives 10 frames. A reversed range is neither refused nor
// clamped: 5 to 3 counts -1 and contains no frame.
TEST(InOutRange, CountsAndContainsBothEnds) {
    struct Case {
        std::int64_t in, out, count;
        std::vector<std::int64_t> inside, outside;
    };
    const Case cases[] = {
        {10, 19, 10, {10, 15, 19}, {9, 20}},
        {7, 7, 1, {7}, {6, 8}},
        {5, 3, -1, {}, {3, 4, 5}},
    };
    for (const auto& c : cases) {
        InOutRange r{.in_point = c.in, .out_point = c.out};
        EXPECT_EQ(r.frame_count(), c.count);
        for (auto i : c.inside) EXPECT_TRUE(r.contains(i)) << i;
        for (auto i : c.outside) EXPECT_FALSE(r.contains(i)) << i;
    }
    InOutRange r{.in_point = 3, .out_point = 9};
    EXPECT_EQ(tsy::json::dumps(r.to_dict()), R"({"in_point": 3, "out_point": 9})");
    // Unknown keys are ignored when reading, but a missing end point raises KeyError.
    tsy::Json extra = r.to_dict();
    extra["note"] = "kept elsewhere";
    EXPECT_EQ(InOutRange::from_dict(extra), r);
    EXPECT_THROW(InOutRange::from_dict(tsy::Json{{"in_point", 1}}), tsy::KeyError);
}

// Assets are added from the lowest priority to the highest while the earlier ones stay set, so
// each step shows the new one winning over those below it.
TEST(ClipRecord, AlphaAssetPrefersVuroVaredThenMematteThenLegacy) {
    ClipEntry c;
    EXPECT_EQ(c.alpha_asset(), nullptr);
    c.legacy_alpha_asset = ClipAsset("/legacy", "other", 3);
    EXPECT_EQ(c.alpha_asset()->path, "/legacy");
    c.mematte_asset = ClipAsset("/mematte", "other", 3);
    EXPECT_EQ(c.alpha_asset()->path, "/mematte");
    c.vuro_vared_asset = ClipAsset("/vv", "other", 3);
    EXPECT_EQ(c.alpha_asset()->path, "/vv");
}

// A trailing slash gives an empty folder name here, unlike the scan's clip name, which folds the
// slash away.
TEST(ClipRecord, FolderNameIsTheRootsLastComponent) {
    EXPECT_EQ((ClipEntry{.name = "Display", .root_path = "/p/Shot_010"}).folder_name(), "Shot_010");
    EXPECT_EQ((ClipEntry{.name = "x", .root_path = "/p/Shot_010/"}).folder_name(), "");
    EXPECT_EQ((ClipEntry{.name = "x", .root_path = "Shot"}).folder_name(), "Shot");
}

// Assets of a chosen kind that keep the count they are given.
ClipAsset counted(std::int64_t frames, const char* kind = "other") { return ClipAsset("/a", kind, frames); }

// An alpha is complete when it has at least as many frames as the in/out range, or as the input
// when no range is set: 50 frames cover 10 to 59 but not an input of 100. Below that a mask gives
// MASKED, then a movie input gives EXTRACTING, and anything else RAW. Only the preferred alpha
// counts, so 10 vv frames hide 100 complete mematte frames.
TEST(StateResolution, DerivesTheStateFromTheAssets) {
    struct Case {
        const char* what;
        // An empty optional means the clip lacks that asset, which differs from an asset with zero
        // frames.
        std::optional<std::int64_t> vv, mematte;
        std::optional<std::pair<std::int64_t, const char*>> input;  // frames, kind
        std::optional<InOutRange> range;
        bool mask;
        S expected;
    };
    const Case cases[] = {
        {"complete alpha over the input", 100, {}, {{100, "other"}}, {}, false, S::READY},
        {"more alpha than needed", 120, {}, {{100, "other"}}, {}, false, S::READY},
        {"alpha covers the range", 50, {}, {{100, "other"}}, InOutRange{10, 59}, false, S::READY},
        {"partial alpha, no mask", 50, {}, {{100, "other"}}, {}, false, S::RAW},
        {"partial alpha, mask", 50, {}, {{100, "other"}}, {}, true, S::MASKED},
        {"alpha without input", 1, {}, {}, {}, false, S::READY},
        {"partial vv hides complete mematte", 10, 100, {{100, "other"}}, {}, false, S::RAW},
        {"mask and a movie", {}, {}, {{100, "video"}}, {}, true, S::MASKED},
        {"movie only", {}, {}, {{100, "video"}}, {}, false, S::EXTRACTING},
        {"partial alpha over a movie", 5, {}, {{100, "video"}}, {}, false, S::EXTRACTING},
        {"sequence only", {}, {}, {{100, "other"}}, {}, false, S::RAW},
        {"nothing at all", {}, {}, {}, {}, false, S::RAW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting in ERROR with a message shows that the state is derived afresh and that the
        // message survives, whereas an accepted transition_to out of ERROR would clear it.
        ClipEntry clip = clip_in(S::ERROR);
        clip.error_message = "kept";
        if (c.vv) clip.vuro_vared_asset = counted(*c.vv);
        if (c.mematte) clip.mematte_asset = counted(*c.mematte);
        if (c.input) clip.input_asset = counted(c.input->first, c.input->second);
        // A "video" asset counts by opening the movie; give it the count directly.
        if (c.input) clip.input_asset->frame_count = c.input->first;
        clip.in_out_range = c.range;
        if (c.mask) clip.mask_asset = counted(1);
        clip._resolve_state();
        EXPECT_EQ(clip.state, c.expected);
        EXPECT_EQ(clip.error_message, "kept");
    }
}

TEST(StateResolution, ExplainsAPartialAlpha) {
    tsy::logging::LogCapture capture;
    ClipEntry clip = clip_in(S::RAW);
    clip.vuro_vared_asset = counted(50);
    clip.input_asset = counted(100);
    clip._resolve_state();
    // The range 0 to 59 holds 60 frames, so the second message measures the same 50 against 60
    // instead of the input's 100.
    clip.in_out_range = InOutRange{0, 59};
    clip._resolve_state();
    EXPECT_EQ(capture.messages("backend.shotmemo"),
              (std::vector<std::string>{"Clip 'Shot_010': partial alpha (50/100 total), staying at lower state",
                                        "Clip 'Shot_010': partial alpha (50/60 in/out range), staying at lower state"}));
}

// Layers sort by number, so layer_2 comes before layer_10, which plain text order would reverse.
// The empty layer_1 is listed but passed over, which makes layer_2 with its 3 frames the first
// pick.
TEST(FirstSequenceAsset, PicksTheFirstLayerWithFramesInNumericOrder) {
    TempDir tmp;
    const fs::path engine = tmp / "alpha/Pre_Soft";
    fs::create_directories(engine / "layer_1");
    write_frames(engine / "layer_10", 2);
    write_frames(engine / "layer_2", 3);
    tsy::shotmemo_testing::write_file(engine / "layer_0");  // a file named like a layer folder
    write_frames(engine / "notes", 4);                       // a folder without the layer tag
    EXPECT_EQ(tsy::shotmemo::_sorted_layer_dirs(engine.string()),
              (std::vector<std::string>{"layer_1", "layer_2", "layer_10"}));
    auto asset = tsy::shotmemo::_first_sequence_asset(engine.string());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->path, (engine / "layer_2").string());
    EXPECT_EQ(asset->frame_count, 3);

    fs::remove_all(engine / "layer_2");
    EXPECT_EQ(tsy::shotmemo::_first_sequence_asset(engine.string())->path, (engine / "layer_10").string());

    fs::remove_all(engine / "layer_10");
    // The frames in "notes" do not count, as the folder lacks the layer tag; the empty layer_1
    // offers none.
    EXPECT_FALSE(tsy::shotmemo::_first_sequence_asset(engine.string()));
    write_frames(engine, 2);  // frames lying flat in the engine folder
    // Flat frames are the fallback once no layer folder has any, even with the empty layer_1 still
    // there.
    EXPECT_EQ(tsy::shotmemo::_first_sequence_asset(engine.string())->path, engine.string());
    EXPECT_FALSE(tsy::shotmemo::_first_sequence_asset((tmp / "missing").string()));
    EXPECT_TRUE(tsy::shotmemo::_sorted_layer_dirs((tmp / "missing").string()).empty());
}

}  // namespace clip_entry_test
