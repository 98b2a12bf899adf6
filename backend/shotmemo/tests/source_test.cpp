/*
 * Checks how a clip works out where its footage came from and whether its input should be treated
 * as linear. The fixture keeps one clip on a temporary root, and the tests rewrite the project
 * file, the video metadata or the folders around it before asking the clip again. Since that clip
 * object lives through a whole test, the table-driven tests clear what the previous case left
 * behind. Failures are judged by the clip's state and error message as well as by the returned
 * value.
 */
#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/shotmemo/tests/support.h"

namespace source_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo::ClipEntry;
using tsy::shotmemo::Shotmemo;
using namespace tsy::shotmemo_testing;

class ClipSource : public ::testing::Test {
protected:
    // Members are built in the order they are declared: root needs tmp, and clip needs root.
    // Reordering them would read a member before it exists.
    TempDir tmp;
    fs::path root = tmp / "Shot_010";
    ClipEntry clip{.name = "Shot_010", .root_path = root.string()};
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(ClipSource, SourceTypeFromTheClipMetadata) {
    struct Case {
        const char* what;
        std::optional<Json> clip_block;  // none: no project file
        const char* expected;
    };
    // An explicit type is taken only when it is "video" or "sequence". Without a type, a non-empty
    // filename is enough to mean "video", while an empty one leaves "unknown".
    const Case cases[] = {
        {"no project file", std::nullopt, "unknown"},
        {"no source", Json::object(), "unknown"},
        {"video", Json{{"source", {{"type", "video"}}}}, "video"},
        {"sequence", Json{{"source", {{"type", "sequence"}}}}, "sequence"},
        {"filename only", Json{{"source", {{"filename", "a.mov"}}}}, "video"},
        {"empty filename", Json{{"source", {{"filename", ""}}}}, "unknown"},
        {"other type", Json{{"source", {{"type", "still"}}}}, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so that the case without a block does not read the project file of the
        // case before it; removing a missing file is no error.
        fs::remove(root / "project.tsy");
        if (c.clip_block) write_clip(root, *c.clip_block);
        EXPECT_EQ(clip._resolve_source_type(), c.expected);
    }
}

TEST_F(ClipSource, ExternalSequenceFolderPresentOrGone) {
    const fs::path outside = tmp / "plates/seq";
    fs::create_directories(outside);
    write_clip(root, Json{{"source", {{"type", "sequence"}, {"original_path", outside.string()}}}});
    EXPECT_EQ(clip._resolve_external_sequence(), outside.string());
    EXPECT_EQ(clip.state, Shotmemo::RAW);
    EXPECT_FALSE(clip.error_message);

    // The same clip is asked twice, so the change from RAW to ERROR comes from the lost folder
    // alone.
    fs::remove_all(outside);
    tsy::logging::LogCapture capture;
    EXPECT_FALSE(clip._resolve_external_sequence());
    EXPECT_EQ(clip.state, Shotmemo::ERROR);
    EXPECT_EQ(clip.error_message, "Source folder missing: " + outside.string());
    EXPECT_EQ(clip.source_type, "sequence");
    EXPECT_EQ(capture.messages("backend.shotmemo", tsy::logging::Level::warning),
              std::vector<std::string>{"Clip 'Shot_010': external sequence folder no longer exists: " +
                                       outside.string()});
}

TEST_F(ClipSource, MovieClipHasNoExternalSequence) {
    // The path "gone" is never created. A lookup that checked the folder before the source type
    // would put this clip into ERROR.
    write_clip(root, Json{{"source", {{"type", "video"}, {"original_path", (tmp / "gone").string()}}}});
    EXPECT_FALSE(clip._resolve_external_sequence());
    EXPECT_EQ(clip.state, Shotmemo::RAW);
    EXPECT_FALSE(clip.error_message);
}

TEST_F(ClipSource, OriginalPathMustBeAnExistingFile) {
    write_file(tmp / "in/a.mov");
    write_clip(root, Json{{"source", {{"type", "sequence"}, {"original_path", (tmp / "in/a.mov").string()}}}});
    EXPECT_EQ(clip._resolve_original_path(), (tmp / "in/a.mov").string());
    // The folder exists but is not a file, so no path is returned.
    write_clip(root, Json{{"source", {{"type", "sequence"}, {"original_path", (tmp / "in").string()}}}});
    EXPECT_FALSE(clip._resolve_original_path());
    fs::remove(root / "project.tsy");
    EXPECT_FALSE(clip._resolve_original_path());
}

TEST_F(ClipSource, LinearDefaultOfTheInput) {
    write_frames(tmp / "exr", 2, "exr");
    write_frames(tmp / "png", 2, "png");
    struct Case {
        const char* what;
        std::optional<std::string> input;  // folder name, or a movie when it ends with ".mov"
        std::optional<Json> metadata;       // none: no video metadata file
        bool expected;
    };
    // Only exr input can default to linear. A movie stays false even when its probe says "linear";
    // an exr without metadata is true, and with metadata the probed transfer decides. "  LINEAR "
    // counts as linear, so spaces and case do not matter.
    const Case cases[] = {
        {"no input", std::nullopt, std::nullopt, false},
        {"png input", "png", std::nullopt, false},
        {"movie input", "clip.mov", Json{{"source_probe", {{"color_transfer", "linear"}}}}, false},
        {"standalone exr", "exr", std::nullopt, true},
        {"exr from a linear movie", "exr", Json{{"source_probe", {{"color_transfer", "  LINEAR "}}}}, true},
        {"exr from an srgb movie", "exr", Json{{"source_probe", {{"color_transfer", "bt709"}}}}, false},
        {"exr, no probe", "exr", Json{{"width", 4}}, false},
        {"exr, unreadable metadata", "exr", Json("not an object"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clip.input_asset.reset();
        if (c.input) {
            const bool movie = c.input->ends_with(".mov");
            clip.input_asset = ClipAsset((tmp / *c.input).string(), movie ? "video" : "sequence");
        }
        // Clears the metadata of the case before, which would otherwise decide the result of a
        // case that has none.
        fs::remove_all(root / ".tessaly");
        if (c.metadata) write_file(root / ".tessaly/video_metadata.json", tsy::json::dumps(*c.metadata));
        EXPECT_EQ(clip.has_video_metadata(), c.metadata.has_value());
        EXPECT_EQ(clip.should_default_input_linear(), c.expected);
    }
    // The last table case was valid JSON of the wrong shape; this text does not parse at all, and
    // the transfer must come back empty instead of throwing.
    write_file(root / ".tessaly/video_metadata.json", "{broken");
    EXPECT_EQ(clip._video_source_transfer(), "");
}

}  // namespace source_test
