// Approved masks of corrections: on disk, stamped, current, and the frames whose
// correction still lacks a usable mask.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/base/mattes/layer_artifacts.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"
#include "backend/base/tests/support.h"

namespace session_keyframes_masks_test {

using namespace kftest;
namespace fs = std::filesystem;

using tsy::testing::TempDir;

// What the prompt's mask path holds: nothing, an empty string, a path without a file, a directory
// or a file.
enum class MaskAt { none, empty, missing, folder, file };
// How the stored signature relates to the prompts: absent, an empty string, matching them, or
// taken before a later edit.
enum class Stamp { none, empty, current, stale };

TEST(SessionMasks, CorrectionsWithoutMask) {
    TempDir dir;
    const fs::path file = dir.path() / "mask.png";
    // One letter is no image, yet it passes as a usable mask below, so the check does not decode
    // the file.
    std::ofstream(file) << "x";
    // The directory also ends in .png, so the name alone cannot tell it from a mask file.
    fs::create_directories(dir.path() / "folder.png");

    struct Case {
        const char* what;
        bool corrective;
        bool checkpoint;
        bool has_text;
        MaskAt mask;
        Stamp stamp;
        bool listed;
    };
    // The last two rows differ in the mask path alone. Without text or path the prompt is empty
    // and asks for no mask; a path to a missing file already makes it a prompt, so the frame is
    // listed.
    const Case cases[] = {
        {"usable mask", true, false, true, MaskAt::file, Stamp::current, false},
        {"unstamped mask is trusted", true, false, true, MaskAt::file, Stamp::none, false},
        {"empty stamp is trusted", true, false, true, MaskAt::file, Stamp::empty, false},
        {"prompts changed since the stamp", true, false, true, MaskAt::file, Stamp::stale, true},
        {"no mask path", true, false, true, MaskAt::none, Stamp::none, true},
        {"empty mask path", true, false, true, MaskAt::empty, Stamp::none, true},
        {"missing file", true, false, true, MaskAt::missing, Stamp::none, true},
        {"a folder is no mask", true, false, true, MaskAt::folder, Stamp::none, true},
        {"not a correction", false, false, true, MaskAt::none, Stamp::none, false},
        {"checkpoint", true, true, true, MaskAt::none, Stamp::none, false},
        {"empty prompt", true, false, false, MaskAt::none, Stamp::none, false},
        {"mask path alone is a prompt", true, false, false, MaskAt::missing, Stamp::none, true},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        auto layer = s.create_layer("Car");
        auto kf = s.get_or_create_keyframe_for_layer(layer, 10, c.corrective);
        kf->is_resume_checkpoint = c.checkpoint;
        if (c.has_text) kf->prompt.texts = {"car"};
        switch (c.mask) {
            case MaskAt::none: break;
            case MaskAt::empty: kf->prompt.set_mask_path(""); break;
            case MaskAt::missing: kf->prompt.set_mask_path((dir.path() / "gone.png").string()); break;
            case MaskAt::folder: kf->prompt.set_mask_path((dir.path() / "folder.png").string()); break;
            case MaskAt::file: kf->prompt.set_mask_path(file.string()); break;
        }
        // Stamping has to come after the mask path is set, because setting a path drops the stamp
        // and the stale case would then pass as unstamped.
        switch (c.stamp) {
            case Stamp::none: break;
            case Stamp::empty: kf->prompt.set_mask_signature(""); break;
            case Stamp::current: pb::Promptbench::stamp_approved_mask(10, *kf, pb::Promptbench::prompt_signature(10, kf.get())); break;
            case Stamp::stale:
                pb::Promptbench::stamp_approved_mask(10, *kf, pb::Promptbench::prompt_signature(10, kf.get()));
                // The signature was taken with the single text "car"; the added "dog" makes a
                // newly computed one differ from the stored one.
                kf->prompt.texts.push_back("dog");
                break;
        }
        EXPECT_EQ(s.corrections_without_mask(layer), c.listed ? std::vector<std::int64_t>{10} : std::vector<std::int64_t>{})
            << c.what;
    }
}

TEST(SessionMasks, StampRules) {
    auto kf = pb::Keyframe::make(4, true);
    kf->prompt.texts = {"car"};
    // Without a keyframe there is no signature at all, rather than an empty string.
    EXPECT_FALSE(pb::Promptbench::prompt_signature(4, nullptr));
    const auto sig = pb::Promptbench::prompt_signature(4, kf.get());
    ASSERT_TRUE(sig && !sig->empty());

    // Any text that differs from the computed signature serves as an outdated stamp.
    pb::Promptbench::stamp_approved_mask(4, *kf, "stale");
    EXPECT_FALSE(pb::Promptbench::approved_mask_is_current(4, *kf));
    pb::Promptbench::stamp_approved_mask(4, *kf, sig);
    EXPECT_TRUE(pb::Promptbench::approved_mask_is_current(4, *kf));
    // The signature names the frame too.
    EXPECT_FALSE(pb::Promptbench::approved_mask_is_current(5, *kf));

    // An empty or absent stamp unstamps: the mask is trusted whatever the prompts are.
    for (const std::optional<std::string>& none : {std::optional<std::string>(""), std::optional<std::string>()}) {
        // Stamps first in each round, so the next call has something to take away; otherwise the
        // second round would start out unstamped.
        pb::Promptbench::stamp_approved_mask(4, *kf, "stale");
        pb::Promptbench::stamp_approved_mask(4, *kf, none);
        // An empty string is not kept as a stamp: it reads back as absent.
        EXPECT_FALSE(kf->prompt.mask_signature());
        EXPECT_TRUE(pb::Promptbench::approved_mask_is_current(4, *kf));
    }
    // A new mask path drops the stamp.
    pb::Promptbench::stamp_approved_mask(4, *kf, "stale");
    kf->prompt.set_mask_path("/other.png");
    // With the "stale" stamp still in place this would be false, so the answer shows that the new
    // path removed it.
    EXPECT_TRUE(pb::Promptbench::approved_mask_is_current(4, *kf));
}

TEST(SessionMasks, BoundsInstancesAndTheMaskTest) {
    pb::Promptbench s;
    auto layer = s.create_layer("Car");
    auto second = s.add_instance(layer, "wheel");
    for (std::int64_t frame : {5, 10, 15}) {
        auto kf = s.get_or_create_keyframe(layer->object_id, frame, true);
        kf->prompt.texts = {"car"};
        // A stale stamp: the stamp is never asked when the mask test says no mask.
        kf->prompt.set_mask_signature("stale");
    }
    // Frame 10 now has a correction in both instances, which must give one entry in the list but
    // two questions to the mask test.
    auto other = s.get_or_create_keyframe(second->sam3_obj_id, 10, true);
    other->prompt.texts = {"wheel"};

    std::vector<std::tuple<std::int64_t, std::int64_t>> calls;
    auto none_there = [&](std::int64_t obj, std::int64_t frame, const pb::Keyframe&) {
        calls.emplace_back(obj, frame);
        return false;
    };
    EXPECT_EQ(s.corrections_without_mask(layer, {.mask_available = none_there}),
              (std::vector<std::int64_t>{5, 10, 15}));
    // The walk goes by frame and then by instance. At frame 10 the second instance is asked even
    // though the first has already been found without a mask.
    const std::vector<std::tuple<std::int64_t, std::int64_t>> walk = {
        {layer->object_id, 5}, {layer->object_id, 10}, {second->sam3_obj_id, 10}, {layer->object_id, 15}};
    EXPECT_EQ(calls, walk);

    calls.clear();
    EXPECT_EQ(s.corrections_without_mask(layer, {.lo = 10, .hi = 10, .mask_available = none_there}),
              (std::vector<std::int64_t>{10}));
    // Both bounds are inclusive, and frames outside them are not even asked about: the two calls
    // are the two instances at frame 10.
    EXPECT_EQ(calls.size(), 2u);
    // Without a mask test of its own, the call uses the default one, and these keys have no mask
    // path. The bound left out is open.
    EXPECT_EQ(s.corrections_without_mask(layer, {.lo = 11}), (std::vector<std::int64_t>{15}));
    EXPECT_EQ(s.corrections_without_mask(layer, {.hi = 9}), (std::vector<std::int64_t>{5}));

    // A mask that is there but stamped for other prompts is not usable.
    auto all_there = [](std::int64_t, std::int64_t, const pb::Keyframe&) { return true; };
    // The first instance's stale stamps list all three frames. The second instance's key at frame
    // 10 has no stamp and would not list that frame by itself.
    EXPECT_EQ(s.corrections_without_mask(layer, {.mask_available = all_there}), (std::vector<std::int64_t>{5, 10, 15}));

    // An unknown layer id gives an empty list, not an error.
    EXPECT_TRUE(s.corrections_without_mask(42).empty());
}

}  // namespace session_keyframes_masks_test
