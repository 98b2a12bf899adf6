#include "backend/base/mattes/track_record.h"

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace track_record_test {

using tsy::Json;
using tsy::track_record::keyframe_signature;

Json keyframe(Json prompt) { return Json{{"frame_index", 4}, {"prompt", std::move(prompt)}}; }

TEST(TrackRecord, SignatureFollowsWhatWasAuthored) {
    const Json base = {{"texts", {"car"}}, {"points", {{0.1, 0.2}}}, {"labels", {1}}, {"point_levels", {"part"}}};
    const std::string sig = keyframe_signature(4, keyframe(base));
    EXPECT_EQ(sig, keyframe_signature(4, keyframe(base)));
    EXPECT_EQ(sig.size(), 32u);

    Json with_mask = base;
    with_mask["mask_path"] = "/tmp/m.png";
    with_mask["mask_signature"] = "old";
    Json flagged = keyframe(base);
    flagged["is_corrective"] = true;
    flagged["future_key"] = 1;
    // Neither the rendered mask nor the flags nor unknown keys change the signature.
    EXPECT_EQ(keyframe_signature(4, keyframe(with_mask)), sig);
    EXPECT_EQ(keyframe_signature(4, flagged), sig);

    Json moved = base;
    moved["points"] = {{0.1, 0.25}};
    Json relevel = base;
    relevel["point_levels"] = {"detail"};
    Json boxed = base;
    boxed["box"] = {0.1, 0.1, 0.5, 0.5};
    for (const Json& changed : {moved, relevel, boxed})
        EXPECT_NE(keyframe_signature(4, keyframe(changed)), sig) << changed.dump();
    EXPECT_NE(keyframe_signature(5, keyframe(base)), sig);
}

TEST(TrackRecord, MissingLevelCountsAsTheDefault) {
    const Json without = {{"points", {{0.1, 0.2}}}, {"labels", {1}}};
    Json with_default = without;
    with_default["point_levels"] = {"object"};
    EXPECT_EQ(keyframe_signature(1, keyframe(without)), keyframe_signature(1, keyframe(with_default)));
}

namespace fs = std::filesystem;
using tsy::track_record::ObjectFrames;

Json authored(std::int64_t frame, Json prompt, bool checkpoint = false) {
    return Json{{"frame_index", frame}, {"prompt", std::move(prompt)}, {"is_resume_checkpoint", checkpoint}};
}

TEST(TrackRecord, InstanceKeysAreTheAuthoredKeyframes) {
    const Json keys = tsy::track_record::instance_keys({
        {40, authored(40, {{"box", {0.1, 0.1, 0.4, 0.4}}})},
        {20, authored(20, {{"texts", {"car"}}})},
        {5, authored(5, {{"texts", {"car"}}}, /*checkpoint=*/true)},
        {10, authored(10, Json::object())},
    });
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0][0], 20);
    EXPECT_EQ(keys[1][0], 40);
    EXPECT_EQ(keys[0][1], keyframe_signature(20, authored(20, {{"texts", {"car"}}})));
}

TEST(TrackRecord, StaleAndSettledFramesFromAReread) {
    namespace tr = tsy::track_record;
    tsy::testing::TempDir tmp;
    const fs::path layer_dir = tmp / "layer_3";
    const Json car = {{"texts", {"car"}}};
    const Json keys_then = tr::instance_keys({{20, authored(20, car)}, {40, authored(40, car)}});
    Json keys_now = keys_then;
    tr::KeysFor current = [&](std::int64_t) { return keys_now; };

    tr::record_walked(layer_dir, {{7, {15, 25, 30}}},
                      {.keys_for = current, .start_frame = 1000, .empty = {{7, {26, 27}}}});
    EXPECT_TRUE(fs::exists(layer_dir / tr::RECORD_FILE));

    const tr::FrameStateOptions opts{.covered = {15, 25, 30}, .lo = 0, .hi = 99, .start_frame = 1000, .keys_for = current};
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7, 8}, opts), ObjectFrames{});
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7, 8}, opts), (ObjectFrames{{7, {26, 27}}}));
    auto narrow = opts;
    narrow.hi = 26;
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, narrow), (ObjectFrames{{7, {26}}}));
    auto masked = opts;
    masked.covered.insert(27);
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, masked), (ObjectFrames{{7, {26}}}))
        << "a frame that holds a mask again is not settled";

    // The keyframe on 40 changes: the frames it governs (between 20 and 40) are stale and
    // no longer settled; frame 15, governed by 20 alone, stays.
    keys_now = tr::instance_keys({{20, authored(20, car)}, {40, authored(40, {{"texts", {"truck"}}})}});
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {25, 30}}}));
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), ObjectFrames{});
    keys_now = keys_then;

    // A frame published later is no longer found empty; a wiped window forgets the rest.
    tr::record_walked(layer_dir, {{7, {27}}}, {.keys_for = current, .start_frame = 1000});
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {26}}}));
    tr::forget_found_empty(layer_dir, 20, 29, 1000);
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), ObjectFrames{});
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), ObjectFrames{}) << "published stamps stay";

    // A record that cannot be read is started afresh instead of failing the track.
    tsy::testing::write_file(layer_dir / tr::RECORD_FILE, "{broken");
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), ObjectFrames{});
    tr::record_walked(layer_dir, {{7, {1}}}, {.keys_for = current, .start_frame = 1000, .empty = {{7, {2}}}});
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {2}}}));
}

TEST(TrackRecord, AMaskNoTrackStampedIsStale) {
    namespace tr = tsy::track_record;
    tsy::testing::TempDir tmp;
    const fs::path layer_dir = tmp / "layer_3";
    const Json keys = tr::instance_keys({{20, authored(20, {{"texts", {"car"}}})}});
    const tr::KeysFor current = [&](std::int64_t) { return keys; };
    const tr::FrameStateOptions opts{.covered = {15, 25, 26, 30}, .lo = 0, .hi = 29, .start_frame = 1000,
                                     .keys_for = current};
    // Without a record every covered frame of the range is stale, for each object asked.
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7, 8}, opts), (ObjectFrames{{7, {15, 25, 26}}, {8, {15, 25, 26}}}));
    // Published by 7, found absent by 8, or neither.
    tr::record_walked(layer_dir, {{7, {15}}}, {.keys_for = current, .start_frame = 1000});
    tr::record_walked(layer_dir, {{8, {}}}, {.keys_for = current, .start_frame = 1000, .empty = {{8, {25}}}});
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7, 8}, opts), (ObjectFrames{{7, {26}}, {8, {26}}}));
}

// What a pass stamps while a later pass of its run still owes it is not finished: the
// masks are stale and the frames found empty unsettled until the run settles them, or a
// later stamp without the debt replaces theirs. The asking job's own debt does not count.
TEST(TrackRecord, FramesOwedToALaterPassAreNotFinished) {
    namespace tr = tsy::track_record;
    tsy::testing::TempDir tmp;
    const fs::path layer_dir = tmp / "layer_3";
    const Json keys = tr::instance_keys({{20, authored(20, {{"texts", {"car"}}})}});
    const tr::KeysFor current = [&](std::int64_t) { return keys; };
    tr::FrameStateOptions opts{.covered = {20, 21, 22}, .lo = 0, .hi = 99, .start_frame = 1000, .keys_for = current};
    // Frame 25 is published and not owed: the debt is per frame.
    tr::record_walked(layer_dir, {{7, {20, 21, 22, 25}}},
                      {.keys_for = current, .start_frame = 1000, .empty = {{7, {23, 24}}},
                       .owed = {{7, {20, 21, 22, 23, 24}}}});
    opts.covered.insert(25);
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {20, 21, 22}}}));
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), ObjectFrames{});
    {
        tr::FrameStateOptions own = opts;
        own.owed_here = {20, 21, 22, 23, 24};
        EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, own), ObjectFrames{}) << "the job's own debt";
        EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, own), (ObjectFrames{{7, {23, 24}}}));
    }

    // The later pass rewrote frame 21 (its stamp clears the debt), then the run ended.
    tr::record_walked(layer_dir, {{7, {21}}}, {.keys_for = current, .start_frame = 1000});
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {20, 22}}}));
    tr::settle_owed(layer_dir, {20, 23}, 1000);
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {22}}}));
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {23}}}));
    tr::settle_owed(layer_dir, {22, 24}, 1000);
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts), ObjectFrames{});
    EXPECT_EQ(tr::layer_settled_frames(layer_dir, {7}, opts), (ObjectFrames{{7, {23, 24}}}));

    // A settled record keeps no trace of the debt, and settling it again writes nothing.
    const std::string text = tsy::testing::read_file(layer_dir / tr::RECORD_FILE);
    EXPECT_EQ(text.find("owed"), std::string::npos) << text;
    tr::settle_owed(layer_dir, {20, 21, 22}, 1000);
    EXPECT_EQ(tsy::testing::read_file(layer_dir / tr::RECORD_FILE), text);
}

// Why each frame is stale is told apart: a stamp of other keys, no stamp, an owed mark.
// A mask that was never stamped was not made from other keyframes.
TEST(TrackRecord, StaleFramesSayWhy) {
    namespace tr = tsy::track_record;
    tsy::testing::TempDir tmp;
    const fs::path layer_dir = tmp / "layer_3";
    const Json car = {{"texts", {"car"}}};
    Json keys = tr::instance_keys({{20, authored(20, car)}, {40, authored(40, car)}});
    const tr::KeysFor current = [&](std::int64_t) { return keys; };
    // 10 and 30 stamped; 31 stamped owed; 35 a mask with no stamp.
    tr::record_walked(layer_dir, {{7, {10, 30, 31}}},
                      {.keys_for = current, .start_frame = 1000, .owed = {{7, {31}}}});
    // The keyframe on 40 changes: 30 and 31 (between 20 and 40) were made from another.
    keys = tr::instance_keys({{20, authored(20, car)}, {40, authored(40, {{"texts", {"truck"}}})}});
    const tr::FrameStateOptions opts{.covered = {10, 30, 31, 35}, .lo = 0, .hi = 99, .start_frame = 1000,
                                     .keys_for = current};
    struct Case {
        const char* what;
        ObjectFrames tr::StaleReasons::*part;
        ObjectFrames frames;
    };
    const Case cases[] = {
        {"other keys", &tr::StaleReasons::other_keys, {{7, {30, 31}}}},
        {"no stamp", &tr::StaleReasons::unstamped, {{7, {35}}}},
        {"owed", &tr::StaleReasons::owed, {{7, {31}}}},
    };
    tr::StaleReasons why;
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts, &why), (ObjectFrames{{7, {30, 31, 35}}}));
    for (const Case& c : cases) EXPECT_EQ(why.*c.part, c.frames) << c.what;
    // Unchanged keyframes: only the mask without a stamp is stale, and for that reason alone.
    keys = tr::instance_keys({{20, authored(20, car)}, {40, authored(40, car)}});
    EXPECT_EQ(tr::layer_stale_frames(layer_dir, {7}, opts, &why), (ObjectFrames{{7, {31, 35}}}));
    EXPECT_EQ(why.other_keys, ObjectFrames{});
    EXPECT_EQ(why.unstamped, (ObjectFrames{{7, {35}}}));
    EXPECT_EQ(why.owed, (ObjectFrames{{7, {31}}}));
}

}  // namespace track_record_test
