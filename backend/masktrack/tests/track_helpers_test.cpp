// Track ranges and anchors, the tracked window clearing and the record bookkeeping.
#include <gtest/gtest.h>

#include "backend/base/clip/deletion.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/run_mode.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/track_helpers.h"

namespace track_helpers_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using Frames = std::vector<std::int64_t>;
using Range = std::pair<std::int64_t, std::int64_t>;
using tsy::testing::write_file;

// A forward range runs from the smallest prompt to the end, a backward one from the start to the
// largest prompt, and a bidirectional one covers everything. Only prompts inside the range count.
TEST(TrackRanges, DirectionalRange) {
    struct Case {
        Frames prompts;
        // Held as Json because null, false and text are all accepted as a direction.
        Json direction;
        Range expected;
    };
    // In {150, 50, 20, 50} the 150 lies outside 0-99 and the repeated 50 changes nothing, so
    // forward gives 20-99 and backward 0-50. With {150, -3} no prompt is left and the whole range
    // stays. Null, empty text and false count as no direction, while spaces and capitals around a
    // known word are ignored. A prompt on the range's own edge gives a single frame, such as
    // 99-99.
    const Case cases[] = {
        {{150, 50, 20, 50}, "forward", {20, 99}},
        {{150, 50, 20, 50}, "backward", {0, 50}},
        {{150, 50, 20, 50}, "bidirectional", {0, 99}},
        {{150, -3}, "forward", {0, 99}},
        {{150, -3}, "backward", {0, 99}},
        {{20}, Json(), {0, 99}},
        {{20}, "", {0, 99}},
        {{20}, false, {0, 99}},
        {{20}, "  Forward ", {20, 99}},
        {{99}, "forward", {99, 99}},
        {{0}, "backward", {0, 0}},
        {{}, "forward", {0, 99}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(directional_track_range(0, 99, c.prompts, c.direction), c.expected) << c.direction.dump();
    // A range that runs back to front comes back as it went in, neither swapped nor narrowed by
    // the prompt on 20.
    EXPECT_EQ(directional_track_range(50, 10, {20}, "forward"), (Range{50, 10}));

    struct Refused {
        Json direction;
        const char* message;
    };
    // The message quotes the value as given, with its leading space and capital. `true` is refused
    // although `false` above means no direction.
    const Refused refused[] = {
        {" Sideways", "unsupported SAM3 track direction: ' Sideways'"},
        {true, "unsupported SAM3 track direction: True"},
    };
    for (const Refused& r : refused) {
        // The prompt list is empty here, so the direction is checked even when no prompt could
        // narrow the range.
        try {
            directional_track_range(0, 99, {}, r.direction);
            ADD_FAILURE() << r.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

// Two questions about continuing an earlier track: which finished frame lies at the edge to go on
// from, and which way to go from there.
TEST(TrackRanges, ResumeBoundaryAndDirection) {
    struct Boundary {
        Frames completed, prompts;
        Json direction;
        std::optional<std::int64_t> expected;
    };
    // Backward takes the smallest finished frame and forward the largest. Bidirectional looks at
    // the prompts: 40-43 lie wholly before the prompt on 50, so the edge is 40, while 50-60 reach
    // onwards from it, so the edge is 60. Without prompts it takes the largest. An unknown word is
    // not refused here: it gives the same 40 as bidirectional, and no finished frames give no
    // edge.
    const Boundary boundaries[] = {
        {{43, 40, 41, 42, 41}, {50}, "backward", 40},
        {{40, 41, 42, 43}, {50}, "forward", 43},
        {{40, 41, 42, 43}, {50}, "bidirectional", 40},
        {{50, 55, 60}, {50}, "bidirectional", 60},
        {{}, {50}, "sideways", std::nullopt},
        {{40, 41}, {50}, "sideways", 40},
        {{40, 41}, {}, "bidirectional", 41},
    };
    for (const Boundary& b : boundaries)
        EXPECT_EQ(resume_boundary_frame(b.completed, b.prompts, b.direction), b.expected) << b.direction.dump();

    struct Direction {
        std::int64_t boundary;
        Frames prompts;
        Json direction;
        const char* expected;
    };
    // A plain direction wins and comes back in lower case, as with 60 and "Backward". Otherwise a
    // boundary before all prompts goes backward (40 with 50 and 80), and one on or past the first
    // prompt goes forward, even with another prompt still ahead (60 with 50 and 80). Null behaves
    // like bidirectional here, and no prompts means forward.
    const Direction directions[] = {
        {40, {80, 50}, "bidirectional", "backward"}, {50, {50, 80}, "bidirectional", "forward"},
        {60, {50, 80}, "bidirectional", "forward"},  {60, {50}, "Backward", "backward"},
        {10, {}, "bidirectional", "forward"},         {10, {50}, Json(), "backward"},
    };
    for (const Direction& d : directions)
        EXPECT_EQ(resume_direction_for_boundary(d.boundary, d.prompts, d.direction), d.expected) << d.boundary;
}

// Anchors are looked up in two steps: checkpoints that fit the direction are taken alone, and
// ordinary prompted keyframes serve only when there is no such checkpoint.
TEST(TrackRanges, AnchorsPreferMatchingResumeKeys) {
    masktrack::testing::World w;
    const auto layer = w.add_layer(1, "Car");
    w.text_key(1, 10);
    // A keyframe without any prompt, which none of the lookups below may return.
    w.key(1, 20, {});
    w.key(1, 30, {.texts = {"car"}}, true, "forward");
    w.key(1, 5, {.texts = {"car"}}, true, "backward");
    w.key(1, 25, {}, true, "forward");  // an empty checkpoint never anchors
    EXPECT_EQ(layer_directional_anchor_frames(w.session, *layer, "forward"), (Frames{30}));
    EXPECT_EQ(layer_directional_anchor_frames(w.session, *layer, "BACKWARD"), (Frames{5}));
    // Without a direction both checkpoints fit. They come back in ascending order although 30 was
    // placed first.
    EXPECT_EQ(layer_directional_anchor_frames(w.session, *layer, Json()), (Frames{5, 30}));
    (*w.session.objects.get(1))->keyframes.erase(30);
    // With the forward checkpoint gone, the text key on 10 takes over. The backward checkpoint on
    // 5 is not used for a forward track, and 20 and 25 are empty.
    EXPECT_EQ(layer_directional_anchor_frames(w.session, *layer, "forward"), (Frames{10}));

    // A layer with no keyframes gives no anchors, and the range function then leaves the whole
    // range, so the two can be chained without a special case.
    const auto bare = w.add_layer(2, "Empty");
    const Frames none = layer_directional_anchor_frames(w.session, *bare, "forward");
    EXPECT_TRUE(none.empty());
    for (const char* direction : {"forward", "backward", "bidirectional"})
        EXPECT_EQ(directional_track_range(0, 99, none, direction), (Range{0, 99}));
}

// A resume key can be the anchor only if its frame is also in the prompt list. Among those, one
// matching the direction comes first, then any other, and without one the prompts themselves
// decide.
TEST(TrackRanges, PropagationAnchorIsAlwaysPrompted) {
    using Resume = std::map<std::int64_t, std::optional<std::string>>;
    struct Case {
        // An absent list is a case of its own: there is no anchor then, even with a resume key at
        // hand.
        std::optional<Frames> prompts;
        Resume resume;
        const char* direction;
        std::optional<std::int64_t> expected;
    };
    // Unsorted, with the smallest in the middle, so an answer of 10 cannot come from taking the
    // first or last entry.
    const Frames p = {50, 10, 30};
    // Frame 70 is not prompted, so a backward track takes 30 although that key says forward. With
    // no resume keys, backward starts from the largest prompt, 50, and the others from the
    // smallest, 10. When bidirectional has two prompted keys it takes the smaller, but a key with
    // a stated direction beats one without: 50 wins over 10.
    const Case cases[] = {
        {p, {{30, "forward"}, {70, "backward"}}, "forward", 30},
        {p, {{30, "forward"}, {70, "backward"}}, "backward", 30},
        {p, {{30, "forward"}, {70, "backward"}}, "bidirectional", 30},
        {p, {}, "backward", 50},
        {p, {}, "forward", 10},
        {p, {}, "bidirectional", 10},
        {p, {{10, "backward"}, {50, "forward"}}, "bidirectional", 10},
        {p, {{10, "backward"}, {50, "forward"}}, "forward", 50},
        {p, {{10, std::nullopt}, {50, "forward"}}, "bidirectional", 50},
        {p, {{70, "forward"}}, "forward", 10},
        {std::nullopt, {{10, "forward"}}, "forward", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(select_propagation_anchor(c.prompts, c.resume, c.direction), c.expected) << c.direction;
}

// A mask tree of real files: layer 3 (members 3 and 7) and layer 4 that stays.
class WindowClearing : public ::testing::Test {
protected:
    // These members are initialised from one another, from the folder down to the layer, so they
    // must keep this order.
    tsy::testing::TempDir tmp;
    fs::path hard = tmp / "alpha" / "Hard";
    fs::path raw = hard / "_raw";
    masktrack::testing::World w;
    promptbench::LayerPtr layer = w.add_layer(3, "Car", {3, 7});
    logging::LogCapture logs;

    void SetUp() override {
        // 1001 and 1002 are in the window to clear. 1000 and 1003 are in the clip but outside the
        // window, and 1050 is outside the clip altogether.
        for (int f : {1000, 1001, 1002, 1003, 1050})
            write_file(hard / "layer_3" / ("layer_3." + std::to_string(f) + ".png"), "m");
        write_file(hard / "layer_4" / "layer_4.1001.png", "m");
        write_file(raw / "obj_7.1001.png", "m");
        write_file(raw / "obj_3.1002.png", "m");
        write_file(raw / "obj_4.1001.png", "m");
        write_file(hard / "layer_3" / ".track_record.json", "{}");
    }
    // The window uses disk numbers, like the file names. Object 4 is listed as live, so its raw
    // mask on 1001 must survive although that frame is in the window.
    ClearWindowOptions window(std::vector<fs::path>* stuck = nullptr) {
        return {.frames = {1001, 1002},
                .clip_range = Range{1000, 1009},
                .live_uids = {"other-uid"},
                .live_obj_ids = {4},
                .stuck = stuck};
    }
};

TEST_F(WindowClearing, RemovesTheWindowAndOrphansKeepsTheRest) {
    // Five files go: 1001 and 1002 of the layer, its orphan 1050 beyond the clip's end at 1009,
    // and the raw masks of members 7 and 3.
    EXPECT_EQ(clear_tracked_window(hard, *layer, window()), 5);
    for (const char* gone : {"layer_3/layer_3.1001.png", "layer_3/layer_3.1002.png", "layer_3/layer_3.1050.png",
                             "_raw/obj_7.1001.png", "_raw/obj_3.1002.png"})
        EXPECT_FALSE(fs::exists(hard / gone)) << gone;
    for (const char* kept : {"layer_3/layer_3.1000.png", "layer_3/layer_3.1003.png", "layer_4/layer_4.1001.png",
                             "_raw/obj_4.1001.png", "layer_3/.track_record.json"})
        EXPECT_TRUE(fs::exists(hard / kept)) << kept;
    EXPECT_FALSE(logs.contains("could not remove"));
}

// Tells apart two ways a file can stay. A symbolic link is kept on purpose and only logged, while
// a file whose removal fails is counted and added to the caller's stuck list.
TEST_F(WindowClearing, LogsKeptFilesAndAppendsStuckOnesInOrder) {
    write_file(tmp / "elsewhere.png", "m");
    fs::remove(hard / "layer_3" / "layer_3.1001.png");
    fs::create_symlink(tmp / "elsewhere.png", hard / "layer_3" / "layer_3.1001.png");
    // Stands in for the removal of single files until the end of the test. It reports failure as
    // `fs::remove` does, with the error code set and false returned, and passes other paths on to
    // the real one.
    deletion::detail::ScopedFrameRemoveOverride busy([](const fs::path& p, std::error_code& ec) {
        if (p.filename() == "layer_3.1002.png" || p.filename() == "obj_7.1001.png") {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return false;
        }
        return fs::remove(p, ec);
    });
    // The entry already in the list must survive in first place, since a caller may gather the
    // stuck files of several layers in one list.
    std::vector<fs::path> stuck = {"/earlier/layer_1.1001.png"};
    // Of the five files, one is now a link and two are busy, which leaves 1050 and the raw mask of
    // object 3 to remove. A second run therefore removes nothing.
    EXPECT_EQ(clear_tracked_window(hard, *layer, window(&stuck)), 2);
    EXPECT_EQ(stuck, (std::vector<fs::path>{"/earlier/layer_1.1001.png", hard / "layer_3" / "layer_3.1002.png",
                                            raw / "obj_7.1001.png"}));
    EXPECT_TRUE(logs.contains("track reset kept " + (hard / "layer_3" / "layer_3.1001.png").string() + ": kept:"));
    EXPECT_TRUE(logs.contains("track reset could not remove 2 file(s) of layer 3"));
    // The link's target is outside the mask tree and must not be touched through it.
    EXPECT_TRUE(fs::exists(tmp / "elsewhere.png"));

    // Without a stuck list the warning is all that is told.
    EXPECT_EQ(clear_tracked_window(hard, *layer, window()), 0);
}

// The raw folder itself is a link here, so nothing behind it is removed. The count of 3 is the
// layer folder's share of the usual five.
TEST_F(WindowClearing, RefusesALinkedStore) {
    const fs::path outside = tmp / "raw_elsewhere";
    fs::rename(raw, outside);
    fs::create_directory_symlink(outside, raw);
    EXPECT_EQ(clear_tracked_window(hard, *layer, window()), 3);
    EXPECT_TRUE(fs::exists(outside / "obj_7.1001.png"));
    EXPECT_TRUE(logs.contains("track reset kept " + raw.string()));
}

// ---- record bookkeeping ----

class Stamping : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp;
    // The same keys are given for whichever object is asked, so a stamp and a later reading agree
    // and the results depend on the frames alone.
    Json keys = Json::array({Json::array({0, "k"})});
    track_record::KeysFor keys_for = [this](std::int64_t) { return keys; };
    logging::LogCapture logs;

    // What the layer's record now says was found empty (nothing is covered).
    track_record::ObjectFrames found_empty(std::int64_t layer_id) {
        // Asks for objects 7 and 8, the only ones these tests publish. With nothing covered by
        // masks, what the record calls settled can only be frames found empty.
        return track_record::layer_settled_frames(
            tmp / ("layer_" + std::to_string(layer_id)), {7, 8},
            {.covered = {}, .lo = 0, .hi = 99, .start_frame = 1000, .keys_for = keys_for});
    }
};

// A walked frame without a published mask is stamped as found empty. Frames 3 to 7 were walked and
// 5 was published, so the plain case gives 3, 4, 6 and 7. A frame whose mask could not be
// published, or that the write record refuses, is left out, as it is not known to be empty.
TEST_F(Stamping, FoundEmptyFramesOfOnePass) {
    using Published = std::map<std::pair<std::int64_t, std::int64_t>, std::set<std::int64_t>>;
    using Unpublished = std::set<std::pair<std::int64_t, std::int64_t>>;
    // Lists frames 3, 5, 6 and 7 for layer 3, so 4 is the one walked frame it does not allow.
    const track_writes::TrackWrites refuses_4({{3, {3, 5, 6, 7}}});
    struct Case {
        const char* what;
        Unpublished unpublished;
        const track_writes::TrackWrites* writes;
        std::set<std::int64_t> expected;
    };
    const Case cases[] = {
        {"plain", {}, nullptr, {3, 4, 6, 7}},
        {"an unpublished pair of the layer", {{3, 6}}, nullptr, {3, 4, 7}},
        {"an unpublished pair of another layer", {{2, 6}}, nullptr, {3, 4, 6, 7}},
        {"a write record that refuses a frame", {}, &refuses_4, {3, 6, 7}},
    };
    for (const Case& c : cases) {
        // Each case starts without a record, or frames stamped by the case before could appear in
        // its result.
        fs::remove_all(tmp / "layer_3");
        detail::stamp_walked_layers(Published{{{3, 7}, {5}}}, tmp.path(),
                                    {.keys_for = keys_for,
                                     .start_frame = 1000,
                                     .walked = {3, 4, 5, 6, 7},
                                     .unpublished = c.unpublished,
                                     .writes = c.writes});
        EXPECT_EQ(found_empty(3), (track_record::ObjectFrames{{7, c.expected}})) << c.what;
    }

    // A stopped pass walked nothing: its published frames are still stamped.
    fs::remove_all(tmp / "layer_3");
    detail::stamp_walked_layers(Published{{{3, 7}, {5}}}, tmp.path(), {.keys_for = keys_for, .start_frame = 1000});
    // The record is written for the published frame, but with no walked frames it may not call
    // anything empty.
    EXPECT_TRUE(fs::exists(tmp / "layer_3" / track_record::RECORD_FILE));
    EXPECT_EQ(found_empty(3), track_record::ObjectFrames{});

    // Nothing published: no record at all, whatever was walked.
    detail::stamp_walked_layers({}, tmp.path(), {.keys_for = keys_for, .walked = {1, 2}});
    // Only the `layer_3` folder from the step above is there, so the last call made no folder
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A plain file where the folder of layer 2 should be makes writing its record fail. Layer 5,
// stamped in the same call, must still get its own.
TEST_F(Stamping, AnOSErrorCostsOneLayersRecord) {
    write_file(tmp / "layer_2", "a file where the layer folder should be");
    detail::stamp_walked_layers({{{5, 8}, {1}}, {{2, 7}, {1}}}, tmp.path(),
                                {.keys_for = keys_for, .start_frame = 1000, .walked = {1, 2}});
    EXPECT_TRUE(logs.contains("track record for layer 2 not written; its frames will be walked again: "));
    // Frames 1 and 2 were walked and 1 was published for object 8, which leaves 2 as empty.
    EXPECT_EQ(found_empty(5), (track_record::ObjectFrames{{8, {2}}}));
}

TEST(LostFrames, NotedAsDiskNumbersAndFoundAgain) {
    promptbench::OrderedMap<std::int64_t, std::set<std::int64_t>> lost;
    // Object 7 belongs to layer 3, 99 belongs to none, and any other object has a layer of its own
    // number.
    auto layer_of = [](std::int64_t oid) -> std::optional<std::int64_t> {
        if (oid == 99) return std::nullopt;
        return oid == 7 ? 3 : oid;
    };
    // Neither a null answer nor one without `lost_frames` may create an entry, not even an empty
    // one.
    detail::record_lost_frames(lost, Json(), layer_of, 1000);
    detail::record_lost_frames(lost, Json{{"walked", {0, 9}}}, layer_of, 1000);
    EXPECT_TRUE(lost.empty());

    detail::record_lost_frames(lost, Json{{"lost_frames", {{"7", {3, 4}}, {"99", {1}}}}}, layer_of, 1000);
    // Clip frames 3 and 4 of object 7 are noted under its layer as 1003 and 1004, with the start
    // frame 1000 added. Object 99 has no layer, so its frame is dropped.
    EXPECT_EQ(lost.keys(), std::vector<std::int64_t>{3});
    EXPECT_EQ(*lost.get(3), (std::set<std::int64_t>{1003, 1004}));

    // A crop chunk found the object on 3 again; a layer with nothing noted gains nothing.
    detail::record_lost_frames(lost, Json(), layer_of, 1000, {.found_layer = 3, .found = {3}});
    detail::record_lost_frames(lost, Json(), layer_of, 1000, {.found_layer = 8, .found = {3}});
    // The found frame 3 becomes 1003 before it is taken out, so found and lost frames are compared
    // as disk numbers.
    EXPECT_EQ(*lost.get(3), (std::set<std::int64_t>{1004}));
    EXPECT_FALSE(lost.contains(8));

    // Found and lost in the same call: it ends up lost.
    detail::record_lost_frames(lost, Json{{"lost_frames", {{"7", {5}}}}}, layer_of, 1000,
                               {.found_layer = 3, .found = {5, 4}});
    // 1004 was left from before. The found frames 5 and 4 are taken out first and the lost 5 is
    // added after, leaving 1005. The other way round, the newly lost frame would vanish from the
    // list.
    EXPECT_EQ(*lost.get(3), (std::set<std::int64_t>{1005}));
}

// A mask that was not properly written has to go together with its sidecar in the transport
// folder, while a bad sidecar name must not lead the removal anywhere else.
TEST(DropUnwritten, RemovesTheMaskAndItsSidecarOnly) {
    tsy::testing::TempDir tmp;
    const fs::path flat = tmp / "_inflight" / "run";
    const fs::path transport = flat / support_io::TRANSPORT_SUBDIR;
    logging::LogCapture logs;

    // Neither file there: nothing to say.
    detail::drop_unwritten(flat, 7, 5);
    // Missing files are an ordinary case and leave no line in the log.
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());

    write_file(flat / "obj_7.0005.png", "m");
    // Stored under the name that `obj_frame_name` gives for this object and frame, where the
    // sidecar is looked for when the caller has no name of its own to pass.
    write_file(transport / support_io::obj_frame_name(7, 5), "s");
    detail::drop_unwritten(flat, 7, 5, std::string());
    EXPECT_FALSE(fs::exists(flat / "obj_7.0005.png"));
    EXPECT_FALSE(fs::exists(transport / support_io::obj_frame_name(7, 5)));

    write_file(flat / "obj_7.0006.png", "m");
    // A name that does not follow from the object and the frame, so it can be found only through
    // the argument.
    write_file(transport / "named.sup", "s");
    detail::drop_unwritten(flat, 7, 6, std::string("named.sup"));
    EXPECT_FALSE(fs::exists(transport / "named.sup"));

    // A name that would leave the transport folder removes nothing outside it.
    for (const char* bad : {"../x", "..", "/abs/x", "sub/../../x"}) {
        // A plain file outside the transport folder with the name the bad paths aim at. It is
        // written anew for each path, so one case cannot affect the next.
        write_file(flat / "x", "outside");
        write_file(flat / "obj_7.0008.png", "m");
        detail::drop_unwritten(flat, 7, 8, std::string(bad));
        EXPECT_TRUE(fs::exists(flat / "x")) << bad;
        // Refusing the sidecar name does not stop the rest of the work: the mask itself is still
        // removed.
        EXPECT_FALSE(fs::exists(flat / "obj_7.0008.png")) << bad;
    }
    EXPECT_TRUE(logs.contains("is not a file name of the transport folder"));
}

// The flag is looked at before the count: with frames still to track the first text comes even
// though 12 frames were found empty. Without the flag, a count above 0 gives the second text and 0
// the third. Only the last two end with the hint.
TEST(NothingToContinue, TheThreeTexts) {
    const std::string hint(run_mode::REDO_TRACK_HINT);
    EXPECT_EQ(detail::nothing_to_continue(1001, 1100, 12, true),
              "Nothing was tracked: the frames of 1001-1100 still to track have no keyframe to start from in that "
              "range.");
    EXPECT_EQ(detail::nothing_to_continue(1001, 1100, 12),
              "Nothing to continue: frames 1001-1100 were all walked from the current keyframes, and on 12 of them "
              "the tracker found no object. Add a keyframe on such a frame to track it. " +
                  hint);
    EXPECT_EQ(detail::nothing_to_continue(1001, 1100, 0),
              "Nothing to continue: frames 1001-1100 already have masks made from the current keyframes for every "
              "selected layer. " +
                  hint);
    // A range of one frame is valid and still names both ends, 1011-1011. The first 34 characters
    // reach just past the hyphen, enough to show that the second end is there.
    EXPECT_EQ(detail::nothing_to_continue(1011, 1011, 0).substr(0, 34), "Nothing to continue: frames 1011-1");
}

// A range that runs back to front holds no mask to vouch for: never "Nothing to continue".
TEST(NothingToContinue, ABackToFrontRangeIsRefusedNamingBothEnds) {
    // The refusal must not depend on whether frames are left to track, so both values of the flag
    // are tried.
    for (bool left : {false, true}) {
        try {
            (void)detail::nothing_to_continue(1011, 1006, 0, left);
            ADD_FAILURE() << "answered";
        } catch (const RuzevuzidError& e) {
            // Both ends have to appear in the order given, so the reader sees the reversed range
            // as it was entered.
            EXPECT_NE(std::string(e.what()).find("1011-1006"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("Nothing to continue"), std::string::npos) << e.what();
        }
    }
}

}  // namespace track_helpers_test
