#include "backend/base/mattes/track_record.h"

#include <gtest/gtest.h>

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

}  // namespace track_record_test
