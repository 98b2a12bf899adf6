/*
 * Checks which folder export_plate_dir hands out as the plate, and how the entry finds its movie
 * and recognises an import that was cut off. The plate tests build up or remove candidates on disk
 * and call again: copied original frames come first, then a sequence referenced outside the clip,
 * then the master, and last the working folder of the input asset. The methods are called without
 * a discovery first, so input_asset stays empty unless a test sets it.
 */
#include <gtest/gtest.h>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/logging.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/tests/support.h"

namespace export_plate_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using namespace tsy::shotmemo_testing;

class ExportPlate : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    fs::path master = root / "source/plate_1/frames";
    fs::path original = root / "source/original";
    ClipEntry clip{.name = "Shot_010", .root_path = root.string()};
};

TEST_F(ExportPlate, CopiedSourceFramesComeFirstEvenForAMovieClip) {
    write_clip(root, Json{{"source", {{"type", "video"}}}});
    write_frames(original, 2, "exr");
    // Both folders hold frames, so the result shows their order and not merely which one exists.
    write_frames(master, 2);
    EXPECT_EQ(clip.export_plate_dir(), original.string());
}

TEST_F(ExportPlate, ACopiedSourceFolderWithoutImagesIsPassedOver) {
    write_clip(root, Json{{"source", {{"type", "video"}}}});
    write_frames(master, 2);
    fs::create_directories(original);
    EXPECT_EQ(clip.export_plate_dir(), master.string());
    write_file(original / ".DS_Store");  // stray hidden files must not make it the plate
    // The name ends in .exr, so it is the leading dot that rules it out. The folder sub.exr below
    // tests the other trap, an image ending on something that is not a file.
    write_file(original / "._shot.0001.exr");
    write_file(original / "notes.txt");
    fs::create_directories(original / "sub.exr");
    EXPECT_EQ(clip.export_plate_dir(), master.string());
}

TEST_F(ExportPlate, ReferencedSequenceThenMasterThenWorkingFolder) {
    const fs::path outside = tmp / "plates/seq";
    write_frames(outside, 2);
    write_clip(root, Json{{"source", {{"type", "sequence"}, {"original_path", outside.string()}}}});
    write_frames(master, 2);
    EXPECT_EQ(clip.export_plate_dir(), outside.string());

    fs::remove_all(outside);
    // The capture has to exist before the call, since it is the call that logs the fallback.
    tsy::logging::LogCapture capture;
    EXPECT_EQ(clip.export_plate_dir(), master.string());
    EXPECT_EQ(capture.messages("backend.shotmemo", tsy::logging::Level::info),
              std::vector<std::string>{"Export plate: original sequence unreachable (" + outside.string() +
                                       ") for Shot_010, falling back to the PNG master"});

    // Left in place but empty, the master no longer qualifies, and the outside sequence is already
    // gone.
    fs::remove_all(master);
    fs::create_directories(master);
    EXPECT_FALSE(clip.export_plate_dir());  // no input asset: the working folder is none too
    const fs::path elsewhere = tmp / "in_place";
    write_frames(elsewhere, 1);
    // Frames used where they lie, outside the clip root, are served only after the earlier
    // candidates have failed.
    clip.input_asset = ClipAsset(elsewhere.string(), "sequence");
    EXPECT_EQ(clip.export_plate_dir(), elsewhere.string());
}

TEST_F(ExportPlate, MovieClipNeverUsesItsOriginalPath) {
    write_file(tmp / "in/a.mov");
    // The recorded path is a folder that exists, but the clip's type is video, so the path is not
    // treated as a referenced sequence.
    write_clip(root, Json{{"source", {{"type", "video"}, {"original_path", (tmp / "in").string()}}}});
    write_frames(master, 1);
    EXPECT_EQ(clip.export_plate_dir(), master.string());
}

TEST_F(ExportPlate, ClipMovie) {
    write_file(tmp / "in/a.mov");
    write_clip(root, Json{{"source", {{"type", "video"}, {"original_path", (tmp / "in/a.mov").string()}}}});
    EXPECT_EQ(clip._clip_movie(), (tmp / "in/a.mov").string());  // no source folder
    // A movie inside the source folder goes ahead of the recorded path, even though the recorded
    // file is still there; the text file beside it is ignored.
    write_file(root / "source/copy.mov");
    write_file(root / "source/readme.txt");
    EXPECT_EQ(clip._clip_movie(), (root / "source/copy.mov").string());
}

TEST_F(ExportPlate, UnfinishedVideoImport) {
    write_file(root / "source/clip.mov");
    fs::create_directories(master);
    struct Case {
        const char* what;
        const char* type;
        // done and started are marker files in the frames folder, recipe is the import block in
        // the project file, and movie_kept says whether the movie lies in the source folder.
        bool done, started, recipe, movie_kept;
        bool expected;
    };
    // An import counts as unfinished when the clip is a video, no done marker exists, the start
    // marker or the recipe is there, and the movie can still be found. The first row has all of
    // these but also the done marker, so it gives false; the third has the recipe alone and gives
    // true.
    const Case cases[] = {
        {"done marker wins", "video", true, true, true, true, false},
        {"extractor started", "video", false, true, false, true, true},
        {"import recipe only", "video", false, false, true, true, true},
        {"no marker, no recipe", "video", false, false, false, true, false},
        {"sequence clip", "sequence", false, true, true, true, false},
        {"movie gone", "video", false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json block = Json{{"source", {{"type", c.type}}}};
        if (c.recipe) block["import"] = Json{{"version", 1}};
        write_clip(root, block);
        // The rows share one master folder, so both markers are removed before those of the
        // current row are written.
        fs::remove(master / ".frames_done");
        fs::remove(master / ".extract_started");
        if (c.done) tsy::frame_io::write_done_marker(master);
        if (c.started) write_file(master / ".extract_started");
        if (c.movie_kept) {
            write_file(root / "source/clip.mov");
        } else {
            fs::remove(root / "source/clip.mov");
        }
        // The result is the movie to extract again rather than a plain yes or no, so its path is
        // checked too.
        auto movie = clip._unfinished_video_import(master.string());
        EXPECT_EQ(movie.has_value(), c.expected);
        if (movie) {
            EXPECT_EQ(*movie, (root / "source/clip.mov").string());
        }
    }
}

}  // namespace export_plate_test
