/*
 * Checks how find_assets settles a clip's input, mattes, masks, metadata and state from the
 * folders under its root and from its project file. The fixture gives each test a fresh temporary
 * root, a minimal project file and one ClipEntry bound to that root. A test lays out files, runs
 * the discovery and reads the outcome from the entry's fields; several change the disk and run it
 * again on the same entry, so stale results would show. A clip without a usable input ends either
 * in a ClipScanError, whose text scan_error returns, or in the ERROR state with a message on the
 * entry.
 */
#include <gtest/gtest.h>

#include "backend/base/clip/clip_inputs.h"
#include "backend/base/core/errors.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/tests/support.h"

namespace discovery_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using tsy::shotmemo::InOutRange;
using tsy::shotmemo::Shotmemo;
using namespace tsy::shotmemo_testing;

class AssetDiscovery : public ::testing::Test {
protected:
    // Declaration order matters: root is built from tmp, and master and clip from root, so tmp has
    // to be initialised first.
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    fs::path master = root / "source/plate_1/frames";
    ClipEntry clip{.name = "Shot_010", .root_path = root.string()};

    // Tests that need other metadata call write_clip again on the same root.
    void SetUp() override { write_clip(root, Json{{"source", {{"type", "sequence"}}}}); }

    // Returns the ClipScanError's text, or an empty string when the discovery returns normally.
    // Empty does not mean that an input was found: a missing movie also returns normally and shows
    // only in the ERROR state, so callers check the state as well.
    std::string scan_error() {
        try {
            clip.find_assets();
        } catch (const tsy::ClipScanError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(AssetDiscovery, MasterFramesAreTheInput) {
    // Numbered from the clip's start frame, as an import numbers them.
    write_frames(master, 4, "png", "frame", 86400);
    // The type says video while the master holds PNG frames. The input becomes the frame sequence,
    // yet source_type keeps the recorded "video", so the two fields can differ.
    write_clip(root, Json{{"source", {{"type", "video"}, {"filename", "a.mov"}}},
                          {"in_out_range", {{"in_point", 1}, {"out_point", 2}}},
                          {"start_frame", 86400},
                          {"export_dir", "/exports/shot"}},
               "Harbour Dock");
    clip.find_assets();
    // ASSERT rather than EXPECT, because the next lines dereference the optional and must not run
    // on an empty one.
    ASSERT_TRUE(clip.input_asset);
    EXPECT_EQ(*clip.input_asset, ClipAsset(master.string(), "sequence"));
    EXPECT_EQ(clip.input_asset->frame_count, 4);
    EXPECT_EQ(clip.source_type, "video");
    EXPECT_EQ(clip.name, "Harbour Dock");
    EXPECT_EQ(clip.in_out_range, (InOutRange{1, 2}));
    EXPECT_EQ(clip.start_frame, 86400);
    EXPECT_EQ(clip.export_dir, "/exports/shot");
    EXPECT_EQ(clip.state, Shotmemo::RAW);
}

TEST_F(AssetDiscovery, AMasterWithHiddenNamesOnlyIsNoInput) {
    fs::create_directories(master);
    write_file(master / ".frames_done");
    fs::create_directories(master / ".cache");
    // Not an input: the discovery goes on to the source folder, which holds no movie.
    EXPECT_EQ(scan_error(), "Clip 'Shot_010': 'Source' dir has no video.");

    write_file(master / "notes.txt");  // any visible entry makes the master the input
    clip.find_assets();
    EXPECT_EQ(clip.input_asset->path, master.string());
    // The text file makes the folder count as input but is no frame, so an input asset with a
    // count of zero is possible.
    EXPECT_EQ(clip.input_asset->frame_count, 0);
}

TEST_F(AssetDiscovery, MoviesInTheSourceFolder) {
    write_file(root / "source/b.mov");
    write_file(root / "source/a.mp4");
    write_file(root / "source/readme.txt");
    // Directory iteration order is unspecified, so neither a.mp4 nor b.mov can be written down as
    // the expected pick. The loop takes the first movie the iterator yields and expects the
    // discovery to settle on the same one.
    std::string first;
    for (const auto& e : fs::directory_iterator(root / "source")) {
        const auto n = e.path().filename().string();
        if (n != "readme.txt") {
            first = n;
            break;
        }
    }
    clip.find_assets();
    ASSERT_TRUE(clip.input_asset);
    EXPECT_EQ(clip.input_asset->path, (root / "source" / first).string());
    EXPECT_EQ(clip.input_asset->asset_type, "video");
    // SetUp recorded the type as sequence; finding a movie as the input overrides that.
    EXPECT_EQ(clip.source_type, "video");
    EXPECT_EQ(clip.state, Shotmemo::EXTRACTING);
}

TEST_F(AssetDiscovery, SourceFolderWithoutAMovie) {
    // The folder is left empty on purpose. The movie half below depends on it, since a recorded
    // movie path is not tried when the clip has no source folder at all.
    fs::create_directories(root / "source");
    const fs::path outside = tmp / "plates/seq";
    write_frames(outside, 3);
    write_clip(root, Json{{"source", {{"type", "sequence"}, {"original_path", outside.string()}}}});
    clip.find_assets();
    EXPECT_EQ(*clip.input_asset, ClipAsset(outside.string(), "sequence"));
    EXPECT_EQ(clip.source_type, "sequence");

    write_file(tmp / "in/a.mov");
    write_clip(root, Json{{"source", {{"type", "video"}, {"original_path", (tmp / "in/a.mov").string()}}}});
    clip.find_assets();
    EXPECT_EQ(clip.input_asset->path, (tmp / "in/a.mov").string());
    EXPECT_EQ(clip.input_asset->asset_type, "video");

    // The movie moved away: the clip says which file it misses rather than vanish.
    fs::remove(tmp / "in/a.mov");
    // An empty string here means that no ClipScanError was thrown; the failure is reported through
    // the state and message checked next.
    EXPECT_EQ(scan_error(), "");
    EXPECT_EQ(clip.state, Shotmemo::ERROR);
    EXPECT_EQ(clip.error_message, "Source movie missing: " + (tmp / "in/a.mov").string());
}

// A movie's import cut short (some frames extracted, no done marker), then the movie moved
// away (a share unmounted): the clip is not its few frames, nor gone from the project; it
// says which movie it misses. A copy kept in the clip, or the movie back in place, is
// extracted again.
TEST_F(AssetDiscovery, AnUnfinishedImportWhoseMovieIsGoneNamesTheMovie) {
    const fs::path movie = tmp / "share/shot.mov";
    // One layout of leftovers from an import that was cut off, with the state and input path the
    // discovery should give for it.
    struct Case {
        const char* what;
        int frames;         // extracted before the cut
        bool copy;          // a copy kept in the source folder
        bool movie_there;
        Shotmemo state;
        std::string input;  // the input's path; empty: none
    };
    const Case cases[] = {
        {"frames cut short, movie gone", 3, false, false, Shotmemo::ERROR, ""},
        {"nothing extracted, movie gone", 0, false, false, Shotmemo::ERROR, ""},
        {"frames cut short, movie there", 3, false, true, Shotmemo::EXTRACTING, movie.string()},
        {"frames cut short, a copy kept", 3, true, false, Shotmemo::EXTRACTING, (root / "source/shot.mov").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one root, so both folders are cleared to keep frames, markers and movies
        // of an earlier row out of the next. The source folder is then made again, because the
        // recorded movie is looked for only when that folder exists.
        fs::remove_all(root / "source");
        fs::remove_all(tmp / "share");
        fs::create_directories(root / "source");
        // With zero frames neither the master folder nor the start marker is written, so that row
        // leaves the source folder empty.
        if (c.frames > 0) {
            write_frames(master, c.frames);
            write_file(master / ".extract_started");
        }
        if (c.copy) write_file(root / "source/shot.mov");
        if (c.movie_there) write_file(movie);
        write_clip(root, Json{{"source", {{"type", "video"}, {"filename", "shot.mov"}, {"original_path", movie.string()}}}});
        // A new entry for each row, so a state or message left by the row before cannot satisfy
        // the checks.
        clip = ClipEntry{.name = "Shot_010", .root_path = root.string()};
        EXPECT_EQ(scan_error(), "");
        EXPECT_EQ(clip.state, c.state);
        // A missing input is compared as an empty string. In the first row this proves that the
        // three extracted frames are not offered as the clip's input.
        EXPECT_EQ(clip.input_asset ? clip.input_asset->path : "", c.input);
        if (c.state == Shotmemo::ERROR) {
            EXPECT_EQ(clip.error_message, "Source movie missing: " + movie.string());
        }
    }
}

// The recorded movie exists, but without a source folder the discovery throws instead of using it.
// An empty source folder would be enough to change the outcome.
TEST_F(AssetDiscovery, NoSourceFolderDoesNotTryTheMoviePath) {
    write_file(tmp / "in/a.mov");
    write_clip(root, Json{{"source", {{"type", "video"}, {"original_path", (tmp / "in/a.mov").string()}}}});
    EXPECT_EQ(scan_error(), "Clip 'Shot_010': no Input found.");
}

TEST_F(AssetDiscovery, MissingExternalFolderEndsInErrorWithoutAnException) {
    const fs::path outside = tmp / "plates/gone";
    write_clip(root,
               Json{{"source", {{"type", "sequence"}, {"original_path", outside.string()}}},
                    {"in_out_range", {{"in_point", 1}, {"out_point", 2}}}},
               "Other Name");
    // A matte that would normally be found, written so that the test can show it is not picked up
    // here.
    write_frames(root / "alpha/Soft/layer_1", 2);
    EXPECT_NO_THROW(clip.find_assets());
    EXPECT_EQ(clip.state, Shotmemo::ERROR);
    EXPECT_EQ(clip.error_message, "Source folder missing: " + outside.string());
    EXPECT_EQ(clip.source_type, "sequence");
    EXPECT_FALSE(clip.input_asset);
    // The matte, the range and the other name are all on disk, yet none of them reaches the entry
    // once the source folder is missing; the name stays as constructed.
    EXPECT_FALSE(clip.mematte_asset);
    EXPECT_FALSE(clip.in_out_range);
    EXPECT_EQ(clip.name, "Shot_010");
}

TEST_F(AssetDiscovery, AlphasMasksAndTheLegacyFolder) {
    write_frames(master, 4);
    write_frames(root / "alpha/Pre_Soft/layer_2", 4);
    write_frames(root / "alpha/Soft/layer_1", 4);
    write_frames(root / "AlphaHint", 4);
    // An image in a hidden folder below alpha/Hard must not count as a mask, or the clip would
    // gain a mask asset without a mask frame.
    write_file(root / "alpha/Hard/.thumbnails/layer_1.png");
    clip.find_assets();
    EXPECT_EQ(clip.vuro_vared_asset->path, (root / "alpha/Pre_Soft/layer_2").string());
    EXPECT_EQ(clip.mematte_asset->path, (root / "alpha/Soft/layer_1").string());
    // AlphaHint holds four frames but is left out while the alpha folder supplies the mattes.
    EXPECT_FALSE(clip.legacy_alpha_asset);
    EXPECT_FALSE(clip.mask_asset);  // staging only
    EXPECT_EQ(clip.state, Shotmemo::READY);

    fs::remove_all(root / "alpha");
    write_file(root / "alpha/Hard/layer_1/layer_1.1001.png");
    clip.find_assets();  // a second discovery forgets what has gone
    EXPECT_FALSE(clip.vuro_vared_asset);
    EXPECT_FALSE(clip.mematte_asset);
    EXPECT_EQ(clip.legacy_alpha_asset->path, (root / "AlphaHint").string());
    ASSERT_TRUE(clip.mask_asset);
    // The asset points at alpha/Hard itself, not at the layer folder inside it that holds the
    // frame.
    EXPECT_EQ(clip.mask_asset->path, (root / "alpha/Hard").string());

    fs::remove_all(root / "AlphaHint");
    // The folder exists again but is empty, which is not enough for a legacy alpha. Only the mask
    // is left, so the state becomes MASKED.
    fs::create_directories(root / "AlphaHint");
    clip.find_assets();
    EXPECT_FALSE(clip.legacy_alpha_asset);
    EXPECT_EQ(clip.state, Shotmemo::MASKED);
}

TEST_F(AssetDiscovery, ChosenModelInputIsRead) {
    write_frames(master, 1);
    // No frames are written for plate_2: the discovery reports the recorded choice without
    // requiring its frames. Setting nullopt later clears the choice.
    tsy::clip_inputs::set_models_input(root, "plate_2");
    clip.find_assets();
    EXPECT_EQ(clip.model_input, "plate_2");
    tsy::clip_inputs::set_models_input(root, std::nullopt);
    clip.find_assets();
    EXPECT_FALSE(clip.model_input);
}

TEST_F(AssetDiscovery, InterruptedMovieExtractionGoesBackToExtracting) {
    write_file(root / "source/clip.mov");
    write_frames(master, 2);
    write_file(master / ".extract_started");
    write_clip(root, Json{{"source", {{"type", "video"}, {"filename", "clip.mov"}}}});
    clip.find_assets();
    EXPECT_EQ(clip.state, Shotmemo::EXTRACTING);
    EXPECT_EQ(clip.input_asset->path, (root / "source/clip.mov").string());
    EXPECT_EQ(clip.input_asset->asset_type, "video");
    EXPECT_EQ(clip.source_type, "video");

    // Only the start marker goes; the two frames and the movie stay. The same frames now count as
    // the clip's master and win over the movie.
    fs::remove(master / ".extract_started");
    clip.find_assets();
    EXPECT_EQ(clip.state, Shotmemo::RAW);
    EXPECT_EQ(clip.input_asset->path, master.string());
}

TEST_F(AssetDiscovery, NonIntegerRangeInTheProjectFileIsNoRange) {
    write_frames(master, 4);
    write_frames(root / "alpha/Pre_Soft/layer_1", 2);
    // Converted leniently, "0" and 1.5 could pass for the range 0 to 1, two frames that the two
    // matte frames would cover. With the range refused, two matte frames stand against four input
    // frames and the clip stays RAW.
    write_clip(root, Json{{"source", {{"type", "sequence"}}},
                          {"in_out_range", {{"in_point", "0"}, {"out_point", 1.5}}}});
    EXPECT_NO_THROW(clip.find_assets());
    EXPECT_FALSE(clip.in_out_range);
    EXPECT_EQ(clip.state, Shotmemo::RAW);  // judged against the whole input
}

}  // namespace discovery_test
