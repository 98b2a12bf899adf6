#include "backend/shotmemo/clip_asset.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "backend/shotmemo/tests/support.h"

namespace clip_asset_test {

namespace fs = std::filesystem;
using tsy::shotmemo::ClipAsset;
using tsy::shotmemo_testing::TempDir;
using tsy::shotmemo_testing::write_file;

TEST(ClipAsset, SequenceCountsFrameNamesAndListsThemInNaturalOrder) {
    TempDir tmp;
    const fs::path seq = tmp / "seq";
    // Hidden names are staging or leftovers of a stopped writer, never frames.
    for (const char* name : {"shot_100.png", "shot_9.png", "shot_10.png", "notes.txt",
                             ".frame_1009.png.tmp-2107-10.png", ".shot_1.png"})
        write_file(seq / name);
    fs::create_directories(seq / "sub");
    fs::create_directories(seq / "odd.png");  // a folder with a frame extension counts as a frame
    ClipAsset asset(seq.string(), "sequence", 99);
    EXPECT_EQ(asset.frame_count, 4);
    EXPECT_EQ(asset.get_frame_files(),
              (std::vector<std::string>{"odd.png", "shot_9.png", "shot_10.png", "shot_100.png"}));
    EXPECT_FALSE(asset.is_exr_sequence());
}

// Frames an import is still staging (hidden) and a killed writer's staging files are no
// frames of the clip.
TEST(ClipAsset, HiddenAndStagingFramesAreNotListed) {
    TempDir tmp;
    const fs::path seq = tmp / "seq";
    for (const char* name : {"plate.1001.png", "plate.1002.png", ".plate.1003.png", ".plate.1004.png.77-3.tmp.png",
                             "plate.1005.tmp.4711-1001.png"})
        write_file(seq / name);
    ClipAsset asset(seq.string(), "sequence", 99);
    EXPECT_EQ(asset.frame_count, 2);
    EXPECT_EQ(asset.get_frame_files(), (std::vector<std::string>{"plate.1001.png", "plate.1002.png"}));
}

TEST(ClipAsset, EmptyOrMissingFoldersAndOtherKinds) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    struct Case {
        std::string path, kind;
        std::int64_t given, count;
    };
    const Case cases[] = {
        {(tmp / "empty").string(), "sequence", 5, 0},
        {(tmp / "missing").string(), "sequence", 5, 0},
        {(tmp / "missing.mov").string(), "video", 0, 0},
        {(tmp / "missing.mov").string(), "video", 24, 24},
        {(tmp / "empty").string(), "strange", 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.kind);
        ClipAsset asset(c.path, c.kind, c.given);
        EXPECT_EQ(asset.frame_count, c.count);
        EXPECT_TRUE(asset.get_frame_files().empty());
        EXPECT_FALSE(asset.is_exr_sequence());
    }
}

TEST(ClipAsset, ExrIsDecidedByTheFirstFrameInNaturalOrder) {
    TempDir tmp;
    write_file(tmp / "a/shot.0001.EXR");
    write_file(tmp / "a/shot.0002.png");
    EXPECT_TRUE(ClipAsset((tmp / "a").string(), "sequence").is_exr_sequence());
    write_file(tmp / "b/shot.0001.png");
    write_file(tmp / "b/shot.0002.exr");
    EXPECT_FALSE(ClipAsset((tmp / "b").string(), "sequence").is_exr_sequence());
}

// A movie counts the frames it holds, not the count its container's header claims: the
// tree clip of the opencv-doc package says 444 frames and holds 68.
TEST(ClipAsset, MovieCountsTheFramesItHoldsNotItsHeader) {
    const std::string tree = "/usr/share/doc/opencv-doc/examples/data/tree.avi";
    std::error_code ec;
    if (!fs::is_regular_file(tree, ec)) GTEST_SKIP() << "tree.avi of the opencv-doc package is not installed";
    EXPECT_EQ(ClipAsset(tree, "video").frame_count, 68);
}

TEST(ClipAsset, MovieCountsWhatTheVideoLibraryReports) {
    TempDir tmp;
    const std::string movie = (tmp / "clip.avi").string();
    cv::VideoWriter writer(movie, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0, cv::Size(16, 16));
    if (!writer.isOpened()) GTEST_SKIP() << "no video writer in this OpenCV build";
    for (int i = 0; i < 3; ++i) writer.write(cv::Mat(16, 16, CV_8UC3, cv::Scalar(i * 40, 0, 0)));
    writer.release();
    ClipAsset asset(movie, "video");
    EXPECT_EQ(asset.frame_count, 3);
    EXPECT_TRUE(asset.get_frame_files().empty());
}

}  // namespace clip_asset_test

namespace clip_asset_test {

// A movie of a received project that is no movie but a text naming one elsewhere (a
// playlist, a concatenation list, a manifest), or a FIFO, counts no frame: its count keeps
// what it was given, and the movie it names is never counted in its place.
TEST(ClipAsset, WhatIsNoMovieCountsNoFrameOfTheMovieItNames) {
    TempDir tmp;
    const fs::path outside = tmp / "receiver" / "private.avi";
    fs::create_directories(outside.parent_path());
    cv::VideoWriter writer(outside.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5.0, cv::Size(16, 16));
    if (!writer.isOpened()) GTEST_SKIP() << "no video writer in this OpenCV build";
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(16, 16, CV_8UC3, cv::Scalar(i * 40, 0, 0)));
    writer.release();
    ASSERT_EQ(ClipAsset(outside.string(), "video").frame_count, 5);
    const std::string url = "file://" + outside.string();
    const std::pair<const char*, std::string> non_movies[] = {
        {"hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"concat.mp4", "ffconcat version 1.0\nfile '" + outside.string() + "'\n"},
        {"dash.mp4", "<?xml version=\"1.0\"?><MPD><BaseURL>" + url + "</BaseURL></MPD>"},
        {"url.avi", url + "\n"},
        {"fifo.mp4", ""},
    };
    for (const auto& [name, text] : non_movies) {
        SCOPED_TRACE(name);
        const fs::path movie = tmp / "project" / "source" / name;
        if (text.empty()) {
            fs::create_directories(movie.parent_path());
            ASSERT_EQ(::mkfifo(movie.c_str(), 0600), 0);
        } else {
            write_file(movie, text);
        }
        EXPECT_EQ(ClipAsset(movie.string(), "video").frame_count, 0);
        EXPECT_EQ(ClipAsset(movie.string(), "video", 12).frame_count, 12);
    }
}

}  // namespace clip_asset_test
