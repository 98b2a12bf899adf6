/*
 * Checks which frame folder a clip serves to the viewer and which to the models, and what happens
 * when that folder is missing, empty or of the wrong format. The tests set input_asset and
 * model_input by hand instead of running the discovery, then compare frames_dir,
 * proxy_build_pending, model_frames_dir and model_asset on the same disk layout. The viewer gets a
 * proxy mirror and not the master, while the models get PNG files that must pass a format check.
 */
#include <gtest/gtest.h>

#include "backend/base/clip/clip_inputs.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/logging.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/tests/support.h"

namespace frames_test {

namespace fs = std::filesystem;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using namespace tsy::shotmemo_testing;

class WorkingFrames : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    fs::path master = root / "source/plate_1/frames";
    ClipEntry clip{.name = "Shot_010", .root_path = root.string()};

    void use_master() { clip.input_asset = ClipAsset(master.string(), "sequence"); }

    // Returns the text of the refusal, or an empty string when model_frames_dir returns without
    // throwing, with or without a folder.
    std::string contract_error() {
        try {
            clip.model_frames_dir();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(WorkingFrames, NoWorkingFolderWithoutASequenceFolder) {
    // Complete folders for plate_2 exist and half of the rounds choose it, yet nothing is served:
    // without an input asset that is an existing sequence folder, the choice has no effect.
    fs::create_directories(root / "source/plate_2/frames");
    fs::create_directories(root / "source/plate_2/proxy");
    write_file(root / "source/clip.mov");
    const std::optional<ClipAsset> inputs[] = {
        std::nullopt,
        ClipAsset((root / "source/clip.mov").string(), "video"),
        ClipAsset((tmp / "gone").string(), "sequence"),
    };
    for (const auto& input : inputs) {
        // Three inputs with two choices each give six combinations, all with the same empty
        // answers.
        for (const std::optional<std::string>& chosen : {std::optional<std::string>(), std::optional<std::string>("plate_2")}) {
            clip.input_asset = input;
            clip.model_input = chosen;
            EXPECT_FALSE(clip.frames_dir({.kind = "master"}));
            EXPECT_FALSE(clip.frames_dir());
            EXPECT_FALSE(clip.proxy_build_pending());
            EXPECT_FALSE(clip.model_frames_dir());
        }
    }
}

TEST_F(WorkingFrames, OwnPlateMasterAndMirror) {
    write_frames(master, 3);
    use_master();
    EXPECT_EQ(clip.frames_dir({.kind = "master"}), master.string());
    // Pending means that the mirror of the clip's own plate has not been built yet. The viewer
    // call below builds it and reports progress while doing so, after which the answer turns
    // false.
    EXPECT_TRUE(clip.proxy_build_pending());
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto mirror = clip.frames_dir({.kind = "viewer", .on_progress = [&](std::int64_t a, std::int64_t b) {
                                       progress.emplace_back(a, b);
                                   }});
    ASSERT_TRUE(mirror);
    EXPECT_EQ(*mirror, (root / "source/plate_1/proxy").string());
    EXPECT_FALSE(progress.empty());
    EXPECT_FALSE(clip.proxy_build_pending());
    // With no input chosen for the models, their asset is the clip's own input.
    EXPECT_EQ(clip.model_asset(), clip.input_asset);
}

TEST_F(WorkingFrames, MirrorFailuresNeverExposeTheMaster) {
    fs::create_directories(master);
    write_file(master / "readme.txt");  // no frames: the mirror comes back empty
    use_master();
    tsy::logging::LogCapture capture;
    // No folder at all is the right answer here; handing out the master as a substitute would show
    // the viewer the models' files.
    EXPECT_FALSE(clip.frames_dir());
    EXPECT_EQ(capture.messages("backend.shotmemo", tsy::logging::Level::error),
              std::vector<std::string>{"frames_dir: viewer proxy came back empty for Shot_010; refusing to expose "
                                       "the model master " + master.string() + " to the viewer"});

    // Drops the error of the first half, so the messages read below belong to the second failure
    // alone.
    capture.clear();
    write_file(master / "frame.1001.png", "not a png");  // the mirror build raises
    EXPECT_FALSE(clip.frames_dir());
    auto warnings = capture.messages("backend.shotmemo", tsy::logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start is compared, because the rest of the message comes from the failure itself.
    EXPECT_TRUE(warnings[0].starts_with("frames_dir: viewer proxy build failed: ")) << warnings[0];
}

TEST_F(WorkingFrames, AddedInputIsServedWithoutBuildingAnything) {
    write_frames(master, 2);
    use_master();
    const fs::path added = tsy::clip_inputs::frames_dir(root, "plate_2");
    write_frames(added, 2);
    // The proxy folder is made by hand and left empty. Getting it back unchanged shows that an
    // added input's proxy is served as it is, without a build.
    fs::create_directories(tsy::clip_inputs::proxy_dir(root, "plate_2"));
    clip.model_input = "plate_2";
    EXPECT_EQ(clip.frames_dir({.kind = "master"}), added.string());
    EXPECT_EQ(clip.frames_dir(), tsy::clip_inputs::proxy_dir(root, "plate_2").string());
    EXPECT_FALSE(fs::exists(root / "source/plate_1/proxy"));
    EXPECT_TRUE(clip.proxy_build_pending());  // the own plate's mirror is still missing
    EXPECT_EQ(clip.model_frames_dir(), added.string());
    auto asset = clip.model_asset();
    ASSERT_TRUE(asset);
    EXPECT_EQ(*asset, ClipAsset(added.string(), "sequence"));
    EXPECT_EQ(asset->frame_count, 2);

    // With the chosen frames gone, the folder methods return nothing, while model_asset throws and
    // names the input. None of them falls back to the clip's own plate.
    fs::remove_all(added);
    EXPECT_FALSE(clip.frames_dir({.kind = "master"}));
    EXPECT_FALSE(clip.model_frames_dir());
    try {
        clip.model_asset();
        // Reached only if no exception came; without it a silent return would pass the test.
        ADD_FAILURE() << "no error for a missing chosen input";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Clip 'Shot_010': the input chosen for the models (plate_2) is missing on disk. Choose another "
                     "input in the Artefacts tab.");
    }
}

TEST_F(WorkingFrames, ModelFrameContractTexts) {
    // There are two refusals: the first is for files that are not PNG or for no PNG at all, the
    // second for PNG files that are not 8-bit.
    const std::string first =
        "Clip 'Shot_010' violates the model-frame contract: expected only PNG files in " + master.string() + " (";
    const std::string first_end =
        "). Re-import the clip to build source/frames, or choose another input in the Artefacts tab.";
    const std::string second =
        "Clip 'Shot_010' violates the model-frame contract: source/frames must contain only 8-bit PNG files (";
    const std::string second_end =
        "). Re-import the clip to rebuild the PNG8 source, or choose another input in the Artefacts tab.";

    use_master();
    write_frames(master, 20);
    // Twenty good frames do not outweigh one foreign image, and the message names just that file.
    write_file(master / "stray.jpg");
    EXPECT_EQ(contract_error(), first + "stray.jpg" + first_end);

    fs::remove_all(master);
    // A folder with a PNG ending is no frame, and the text file is not listed as a foreign image,
    // so the message says that there are no PNG frames.
    fs::create_directories(master / "sub.png");
    write_file(master / "notes.txt");
    EXPECT_EQ(contract_error(), first + "no PNG frames" + first_end);

    fs::remove_all(master);
    write_frames(master, 5, "jpg");
    // Five files are wrong but the message names three, in the order the directory yields them.
    // That order is unspecified, so the test reads it from the same folder instead of assuming
    // sorted names.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(master)) listed.push_back(e.path().filename().string());
    EXPECT_EQ(contract_error(), first + listed[0] + ", " + listed[1] + ", " + listed[2] + first_end);

    fs::remove_all(master);
    write_frames(master, 3);
    write_png(master / "frame.1004.PNG");  // the ending is compared without regard to case
    EXPECT_EQ(clip.model_frames_dir(), master.string());

    // The fifth PNG in the folder, after three written frames and frame.1004.PNG. The counts of 5
    // and 4 given to the marker below are matched against this number.
    write_png(master / "deep.1005.png", 16);
    EXPECT_EQ(contract_error(), second + "deep.1005.png" + second_end);
    tsy::frame_io::write_png8_contract_marker(master, 5);  // vouches for the five PNGs: none is opened
    EXPECT_EQ(clip.model_frames_dir(), master.string());
    tsy::frame_io::write_png8_contract_marker(master, 4);  // stale marker: every PNG is read again
    EXPECT_EQ(contract_error(), second + "deep.1005.png" + second_end);
}

TEST_F(WorkingFrames, ModelAssetOfAnyRecord) {
    write_file(root / "source/clip.mov");
    clip.input_asset = ClipAsset((root / "source/clip.mov").string(), "video");
    EXPECT_EQ(tsy::shotmemo::model_asset_of(clip), clip.input_asset);  // a movie not yet extracted

    // model_asset_of accepts any record type: it reads input_asset where the type has that member
    // and returns nothing where it does not, as the empty struct shows.
    struct OnlyInput {
        std::optional<ClipAsset> input_asset;
    };
    struct Nothing {};
    OnlyInput only{ClipAsset("/x", "other", 4)};
    EXPECT_EQ(tsy::shotmemo::model_asset_of(only), only.input_asset);
    EXPECT_FALSE(tsy::shotmemo::model_asset_of(Nothing{}));
}

}  // namespace frames_test
