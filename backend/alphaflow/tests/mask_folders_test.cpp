// Where a run reads a layer's masks, and which mask goes with each input frame.
#include <gtest/gtest.h>

#include "backend/alphaflow/mask_folders.h"
#include "backend/base/tests/support.h"

namespace mask_folders_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using tsy::testing::TempDir;

// A clip whose tracked masks lie in its own folder, and a copy of the mask tree elsewhere.
struct Shot {
    // Declared before tracked and copy, because their initialisers join paths onto it and members
    // are initialised in declaration order.
    TempDir tmp{"tsy-alpha-masks"};
    tsy::shotmemo::ClipEntry clip;
    tsy::promptbench::Layer layer{3, "Hero", "#ff0000"};
    fs::path tracked = tmp / "shot/alpha/Hard";
    fs::path copy = tmp / "copy/Hard";

    Shot() {
        clip.root_path = (tmp / "shot").string();
        fs::create_directories(copy);
    }
    // Makes layer_3 under the given root and returns its path. With stamped set it also records an
    // identity: an empty uid means the layer's own artifact_uid, any other text makes the folder a
    // stranger's under the same object id 3. A folder that already exists is no error.
    fs::path folder(const fs::path& under, bool stamped, const std::string& uid = "") const {
        const fs::path f = under / "layer_3";
        fs::create_directories(f);
        if (stamped)
            tsy::layer_artifacts::stamp_artifact_identity(
                f, {.object_id = 3, .artifact_uid = uid.empty() ? layer.artifact_uid : uid}, "sam");
        return f;
    }
};

TEST(ResolvedLayerMaskDir, TakesTheFirstMatchOfItsPrecedence) {
    {
        SCOPED_TRACE("the clip's own folder read where it lies");
        Shot s;
        const fs::path own = s.folder(s.tracked, true);
        EXPECT_EQ(af::_resolved_layer_mask_dir(s.clip, s.layer, s.tracked), own);
    }
    {
        SCOPED_TRACE("another mask root whose copy carries the layer's identity");
        Shot s;
        s.folder(s.tracked, true);
        EXPECT_EQ(af::_resolved_layer_mask_dir(s.clip, s.layer, s.copy), s.folder(s.copy, true));
    }
    {
        SCOPED_TRACE("another mask root whose copy belongs to another layer under the same id");
        Shot s;
        const fs::path own = s.folder(s.tracked, true);
        // The object id still matches here and only the uid differs, so an answer of the tracked
        // folder shows that the id alone does not make a copy the layer's.
        s.folder(s.copy, true, "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(af::_resolved_layer_mask_dir(s.clip, s.layer, s.copy), own);
    }
    {
        SCOPED_TRACE("a folder of the layer's own outside the tracked folder, whatever the root");
        Shot s;
        s.folder(s.copy, true);
        const fs::path external = s.tmp / "shot/imported/hero";
        fs::create_directories(external);
        // The text is relative to the clip's root, so it names shot/imported/hero. The stamped
        // copy under the requested root would otherwise be a match, which shows that this folder
        // comes before it.
        s.layer.masks_dir_str = "imported/hero";
        EXPECT_EQ(af::_resolved_layer_mask_dir(s.clip, s.layer, s.copy), external);
    }
    {
        SCOPED_TRACE("nothing resolved: the layer's folder under the root when it carries the identity");
        Shot s;
        EXPECT_EQ(af::_resolved_layer_mask_dir(s.clip, s.layer, s.copy, {.start_frame = 0}), s.folder(s.copy, true));
    }
    {
        SCOPED_TRACE("nothing resolved and no identity: a folder nobody makes");
        Shot s;
        // layer_3 exists but carries no identity, so it must not be returned. The answer is a
        // hidden sibling name instead, and the two checks on the disk show that asking for it
        // creates nothing.
        s.folder(s.copy, false);
        const fs::path answer = af::_resolved_layer_mask_dir(s.clip, s.layer, s.copy);
        EXPECT_EQ(answer, s.copy / ".unowned_layer_3");
        EXPECT_FALSE(fs::exists(answer));
        EXPECT_EQ(tsy::testing::names_in(s.copy), (std::vector<std::string>{"layer_3"}));
    }
}

TEST(AlignMaskNames, PairsByDiskNumber) {
    using Names = std::vector<std::string>;
    using Aligned = std::vector<std::optional<std::string>>;
    struct Case {
        const char* what;
        Names inputs;
        Names masks;
        // Counts only for inputs without a number: in the first case it is 1001 while the plates
        // are numbered from 0101, and they still pair by their own numbers.
        std::int64_t start;
        // One entry for each input, in input order, with nullopt where no mask has that number.
        Aligned expected;
    };
    // In the start-frame case the two inputs count as 101 and 102, so they take m.0101 and m.0102
    // although the masks are listed the other way round, and m.0500 matches no input and is
    // dropped.
    const Case cases[] = {
        {"a frame without a mask", {"plate.0101.png", "plate.0102.png", "plate.0103.png"},
         {"m/layer_1.0101.png", "m/layer_1.0103.png"}, 1001,
         {"m/layer_1.0101.png", std::nullopt, "m/layer_1.0103.png"}},
        {"a later duplicate wins", {"p.1001.exr"}, {"a.1001.png", "b.1001.png"}, 1001, {"b.1001.png"}},
        {"a name without a number is skipped", {"p.1001.exr"}, {"mask.png", "notes"}, 1001, {std::nullopt}},
        {"inputs without numbers count from the start frame", {"first.png", "second.png"},
         {"m.0102.png", "m.0101.png", "m.0500.png"}, 101, {"m.0101.png", "m.0102.png"}},
        {"no inputs", {}, {"m.0101.png"}, 101, {}},
        {"no masks", {"p.0101.png", "p.0102.png"}, {}, 101, {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(af::_align_mask_names_to_input_names(c.inputs, c.masks, c.start), c.expected);
    }
}

}  // namespace mask_folders_test
