#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <set>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/logging.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"
#include "backend/project/sequence_import.h"
#include "backend/project/video_import.h"
#include "test_support.h"
#include "backend/base/tests/link_swaps.h"

namespace tsy::project {
namespace video_import_test {

using project_testing::make_project;
using project_testing::make_test_movie;
using project_testing::names_in;
using project_testing::read_file;
using project_testing::read_json;
using project_testing::TempDir;
using project_testing::write_file;
using project_testing::write_png_sequence;
namespace fs = std::filesystem;

TEST(FileTypes, MoviesAndStillsByExtension) {
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"CLIP.MOV", true, false},      {"take.MXF", true, false},      {"clip.mov.txt", false, false},
        {".mp4", false, false},         {"anim.GIF", true, false},      {"shot.0001.EXR", false, true},
        {"frame.png", false, true},     {"dir.mov/frame", false, false}, {"noext", false, false},
        {"a.JPEG", false, true},        {"..png", false, false},
    };
    for (const auto& [name, video, image] : cases) {
        EXPECT_EQ(is_video_file(name), video) << name;
        EXPECT_EQ(is_image_file(name), image) << name;
    }
    EXPECT_EQ(detail::_exts_to_glob({".png", ".exr"}), "*.exr *.png");
    EXPECT_EQ(detail::_exts_to_glob({}), "");
    EXPECT_EQ(VIDEO_FILE_FILTER(), "Video Files (*.mp4 *.mov *.avi *.mkv *.mxf *.webm *.m4v *.gif);;All Files (*)");
    const std::string media = MEDIA_FILE_FILTER();
    EXPECT_TRUE(media.starts_with("All Media (*.avi *.bmp *.exr ")) << media;
    EXPECT_NE(media.find(";;Video Files (*.avi *.gif *.m4v *.mkv *.mov *.mp4 *.mxf *.webm);;Image Sequences (*.bmp "),
              std::string::npos)
        << media;
    EXPECT_TRUE(media.ends_with(";;All Files (*)")) << media;
}

class VideoImport : public ::testing::Test {
protected:
    void SetUp() override {
        movie = make_test_movie(tmp / "shots/My Clip (take 2).mov");
        if (movie.empty()) GTEST_SKIP() << "ffmpeg is not available";
    }
    TempDir tmp;
    fs::path movie;
};

TEST_F(VideoImport, ReferencedInPlace) {
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    logging::LogCapture capture;
    const fs::path dir = create_project("shots/My Clip (take 2).mov", {.dest_root = tmp / "Projects"});
    fs::current_path(cwd);

    EXPECT_EQ(dir, tmp / "Projects/My_Clip_take_2_1");
    Json doc = read_json(*project_file(dir));
    EXPECT_EQ(doc["display_name"], "My Clip take 2 1");
    EXPECT_EQ(json::dumps(doc["clip"]),
              "{\"name\": \"My_Clip_take_2\", \"source\": {\"original_path\": \"" + movie.string() +
                  "\", \"filename\": \"My Clip (take 2).mov\", \"copied\": false}}");
    EXPECT_FALSE(doc.contains("importing"));
    EXPECT_TRUE(fs::is_directory(dir / "source"));
    EXPECT_TRUE(fs::is_empty(dir / "source"));
    EXPECT_TRUE(capture.contains("Referencing source video in place: shots/My Clip (take 2).mov"));
    EXPECT_TRUE(project_has_clip(dir));
    EXPECT_EQ(clip_name(dir), "My_Clip_take_2");
}

// The copy keeps the source's times and takes the modes the umask gives: a movie downloaded
// private (0600) comes into a shared project readable by the project's group.
TEST_F(VideoImport, CopiedWithTimesAndTheUmasksModes) {
    fs::permissions(movie, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    logging::LogCapture capture;
    const mode_t mask = ::umask(002);
    const fs::path dir = create_project(movie, {.copy_source = true, .display_name = "Harbour", .dest_root = tmp / "P"});
    ::umask(mask);
    const fs::path copy = dir / "source" / movie.filename();
    EXPECT_EQ(read_file(copy), read_file(movie));
    struct stat a {}, b {};
    ASSERT_EQ(::stat(movie.c_str(), &a), 0);
    ASSERT_EQ(::stat(copy.c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    EXPECT_EQ(b.st_mode & 07777, 0664u);
    EXPECT_TRUE(capture.contains("Copied source video: " + movie.string() + " -> " + copy.string()));
    EXPECT_EQ(read_json(*project_file(dir))["clip"]["source"]["copied"], true);
    // No temporary file is left beside the copy.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "source")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(VideoImport, PresentCopyIsKeptOnlyWhenComplete) {
    struct Case {
        std::string present;  // what lies in source/ before the import
        bool replaced;
    };
    const std::string full = read_file(movie);
    const std::vector<Case> cases = {
        {full, false},                          // a finished copy: kept, no copy line
        {full.substr(0, full.size() / 2), true},  // cut short by a crash: copied again
        {full + "tail", true},                  // some other file of the name
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(n++), Json::object());
        write_file(dir / "source" / movie.filename(), c.present);
        logging::LogCapture capture;
        add_video_clip(dir, movie, {.copy_source = true});
        EXPECT_EQ(read_file(dir / "source" / movie.filename()), full);
        EXPECT_EQ(capture.contains("Copied source video"), c.replaced);
        EXPECT_EQ(read_json(*project_file(dir))["clip"]["source"]["copied"], true);
    }
}

TEST_F(VideoImport, RefusedWhenTheProjectIsNotFree) {
    const fs::path full = make_project(tmp.path(), "full", {{"clip", {{"name", "x"}}}});
    const fs::path pending = make_project(tmp.path(), "pending", {{"importing", "/a/seq"}});
    for (const auto& dir : {full, pending}) {
        const std::string before = read_file(*project_file(dir));
        EXPECT_THROW(add_video_clip(dir, movie, {.copy_source = true}), ValueError);
        EXPECT_EQ(read_file(*project_file(dir)), before);
        EXPECT_FALSE(fs::exists(dir / "source"));
    }
}

// A path that is no movie FFmpeg can read is refused naming it: no project is made, and
// an existing project stays free.
TEST_F(VideoImport, WhatIsNoMovieIsRefused) {
    write_file(tmp / "notes.txt", "a shot list");
    write_file(tmp / "text.avi", "a shot list under a movie's name");
    fs::create_directories(tmp / "folder.mov");
    struct Case {
        std::string name;
        fs::path path;
    };
    const std::vector<Case> cases = {{"missing", tmp / "shots/shot01O.avi"},
                                     {"text file", tmp / "notes.txt"},
                                     {"text named as a movie", tmp / "text.avi"},
                                     {"folder named as a movie", tmp / "folder.mov"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool copy : {false, true}) {
            const fs::path dest = tmp / ("Projects_" + c.name + (copy ? "_copy" : ""));
            try {
                create_project(c.path, {.copy_source = copy, .dest_root = dest});
                ADD_FAILURE() << "taken";
            } catch (const ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
            }
            EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
            const fs::path dir = make_project(tmp.path(), "p_" + c.name + (copy ? "_copy" : ""), Json::object());
            EXPECT_THROW(add_video_clip(dir, c.path, {.copy_source = copy}), ValueError);
            EXPECT_FALSE(project_has_clip(dir));
            EXPECT_FALSE(fs::exists(dir / "source"));
        }
    }
    const fs::path odd_target = make_project(tmp.path(), "r", Json::object());
    for (const fs::path& odd : {tmp / "shots/..", fs::path(tmp.path().string() + "/shots/")}) {
        EXPECT_THROW(add_video_clip(odd_target, odd, {.copy_source = true}), ValueError) << odd;
        EXPECT_FALSE(fs::exists(odd_target / "source")) << odd;
    }
}

// The application's extraction of a recorded movie: the master holds what the movie
// decodes to, whatever its container's header claims.
TEST_F(VideoImport, TheRecordedMovieIsExtractedIntoTheMaster) {
    const fs::path dir = create_project(movie, {.copy_source = true, .dest_root = tmp / "P"});
    EXPECT_EQ(extract_video_clip_frames(dir), 4);
    EXPECT_EQ(names_in(dir / "source/plate_1/frames"),
              (std::vector<std::string>{"frame_1001.png", "frame_1002.png", "frame_1003.png", "frame_1004.png"}));
    EXPECT_EQ(names_in(dir / "source/plate_1/proxy").size(), 4u);
    EXPECT_EQ(extract_video_clip_frames(dir), 4);  // done: nothing is made again
    forget_video_clip(dir);
    EXPECT_FALSE(project_has_clip(dir));
    EXPECT_FALSE(fs::exists(dir / "source/plate_1/frames"));
    EXPECT_FALSE(fs::exists(dir / "source" / movie.filename()));
    EXPECT_FALSE(fs::exists(dir / ".tessaly/video_metadata.json"));
}


namespace movies_as_delivered {

// An MJPEG movie whose frames (1-based) in `damaged` have their picture data wiped, as a
// bad transfer leaves them; the container still lists every frame.
fs::path mjpeg_movie(const fs::path& path, int frames, const std::set<int>& damaged) {
    fs::create_directories(path.parent_path());
    if (!project_testing::ffmpeg_makes({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=24", "-frames:v", std::to_string(frames), "-c:v",
                       "mjpeg", path.string()}))
        return {};
    std::string bytes = read_file(path);
    std::size_t at = 0;
    for (int frame = 1; frame <= frames; ++frame) {
        at = bytes.find("\xff\xd8\xff", frame == 1 ? 0 : at + 1);
        if (at == std::string::npos) return {};
        if (damaged.count(frame)) bytes.replace(at, 400, std::string(400, '\0'));
    }
    write_file(path, bytes);
    return path;
}

cv::Mat master_frame(const fs::path& project, const std::string& name) {
    return cv::imread((project / "source/plate_1/frames" / name).string(), cv::IMREAD_UNCHANGED);
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// A frame FFmpeg cannot decode keeps its place: the clip has every frame of the movie,
// later frames keep the movie's numbers, the lost one holds its neighbour and the clip
// says so.
TEST(MovieImport, ADamagedFrameKeepsItsPlaceAndIsNamed) {
    TempDir tmp;
    const fs::path good = mjpeg_movie(tmp / "footage/good.avi", 6, {});
    const fs::path bad = mjpeg_movie(tmp / "footage/bad.avi", 6, {3});
    if (good.empty() || bad.empty()) GTEST_SKIP() << "ffmpeg cannot make MJPEG movies here";
    const fs::path whole = create_project(good, {.dest_root = tmp / "P"});
    ASSERT_EQ(extract_video_clip_frames(whole), 6);

    const fs::path dir = create_project(bad, {.dest_root = tmp / "P"});
    logging::LogCapture capture;
    EXPECT_EQ(extract_video_clip_frames(dir), 6);
    const std::vector<std::string> frames = names_in(dir / "source/plate_1/frames");
    ASSERT_EQ(frames, names_in(whole / "source/plate_1/frames"));
    for (const char* name : {"frame_1001.png", "frame_1002.png", "frame_1004.png", "frame_1006.png"})
        EXPECT_TRUE(same_pixels(master_frame(dir, name), master_frame(whole, name))) << name;
    EXPECT_TRUE(same_pixels(master_frame(dir, "frame_1003.png"), master_frame(dir, "frame_1002.png")));
    EXPECT_TRUE(capture.contains("1003 (a copy of 1002)"));
    // The mirror, made beside FFmpeg, follows the master: the lost frame's is its neighbour's.
    const fs::path mirror = dir / "source/plate_1/proxy";
    EXPECT_TRUE(jpeg_proxy::proxy_ready(dir / "source/plate_1/frames", mirror));
    EXPECT_EQ(tsy::testing::read_file(mirror / "frame_1003.jpg"), tsy::testing::read_file(mirror / "frame_1002.jpg"));
    EXPECT_NE(tsy::testing::read_file(mirror / "frame_1004.jpg"), tsy::testing::read_file(mirror / "frame_1002.jpg"));
    const Json block = *read_clip_json(dir);
    ASSERT_TRUE(block.contains("import_warnings"));
    EXPECT_NE(json::dumps(block["import_warnings"]).find("1003 (a copy of 1002)"), std::string::npos);
    EXPECT_EQ(read_json(dir / ".tessaly/video_metadata.json")["frame_count"], 6);
}

// A movie's first frame takes the number asked for; one that frame names cannot carry
// is refused before anything is written.
TEST(MovieImport, AStartFrameNumbersTheMovie) {
    TempDir tmp;
    const fs::path movie = make_test_movie(tmp / "footage/shot.mov", 3);
    if (movie.empty()) GTEST_SKIP() << "ffmpeg is not available";
    const fs::path dir = create_project(movie, {.dest_root = tmp / "P", .start_frame = 1});
    EXPECT_EQ(load_start_frame(dir), 1);
    EXPECT_EQ(extract_video_clip_frames(dir), 3);
    EXPECT_EQ(names_in(dir / "source/plate_1/frames"),
              (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png"}));
    const fs::path empty = make_project(tmp.path(), "e", Json::object());
    EXPECT_THROW(add_video_clip(empty, movie, {.copy_source = true, .start_frame = 999'999'999'999'999'998}),
                 ValueError);
    EXPECT_FALSE(fs::exists(empty / "source"));
    EXPECT_EQ(read_json(empty / "e.tsy"), Json::object());
}

// A movie FFmpeg probes but cannot decode: the error names the user's movie, never the
// project's copy, and taking the clip back leaves the project as it was.
TEST(MovieImport, AMovieThatDecodesToNothingLeavesTheProjectAsItWas) {
    TempDir tmp;
    const fs::path bad = mjpeg_movie(tmp / "footage/wiped.avi", 3, {1, 2, 3});
    if (bad.empty()) GTEST_SKIP() << "ffmpeg cannot make MJPEG movies here";
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        const std::string folder = copy ? "copied" : "referenced";
        const fs::path dir = make_project(tmp.path(), folder, Json::object());
        add_video_clip(dir, bad, {.copy_source = copy});
        try {
            extract_video_clip_frames(dir);
            ADD_FAILURE() << "decoded";
        } catch (const jpeg_proxy::VideoDecodeError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(bad.string()), std::string::npos) << text;
            EXPECT_EQ(text.find((dir / "source").string()), std::string::npos) << text;
        }
        forget_video_clip(dir);
        EXPECT_FALSE(fs::exists(dir / "source"));
        EXPECT_EQ(read_json(dir / (folder + ".tsy")), Json::object());
    }
}

}  // namespace movies_as_delivered
// A project folder received from someone else may hold links to the receiver's own
// project beside it, and a text playlist where its movie was copied. No import, extraction
// or clean-up writes, clears or reads through them: each is refused naming the folder or
// file, and the neighbour stays byte for byte.
TEST_F(VideoImport, AReceivedProjectChangesNothingOutsideItself) {
    // The receiver's own movie project beside the received one: frames, proxies, its movie.
    const fs::path mine = create_project(movie, {.copy_source = true, .dest_root = tmp / "Mine"});
    ASSERT_EQ(extract_video_clip_frames(mine), 4);
    write_png_sequence(tmp / "stills", "s.", 1001, 3);
    struct Case {
        std::string name;
        std::string link;     // clip-relative, pointing at the same folder of `mine`
        bool movie_project;   // the received project holds a movie clip already
        std::function<void(const fs::path& dir)> act;
        bool refused = true;
    };
    const std::vector<Case> cases = {
        {"sequence import through a linked plate folder", "source/plate_1", false,
         [&](const fs::path& dir) { add_sequence_clip(dir, tmp / "stills", {.copy_source = true}); }},
        {"movie import through a linked source folder", "source", false,
         [&](const fs::path& dir) { add_video_clip(dir, movie, {.copy_source = true}); }},
        {"extraction into a linked frames folder", "source/plate_1/frames", true,
         [&](const fs::path& dir) { extract_video_clip_frames(dir); }},
        {"extraction into a linked proxy folder", "source/plate_1/proxy", true,
         [&](const fs::path& dir) { extract_video_clip_frames(dir); }},
        // A clean-up never fails: it leaves the linked folder with a warning.
        {"clean-up of a linked plate folder", "source/plate_1", true,
         [&](const fs::path& dir) { forget_video_clip(dir); }, false},
    };
    const std::map<std::string, std::string> before = tsy::testing::tree_of(mine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = c.movie_project
                                 ? create_project(movie, {.copy_source = true, .dest_root = tmp / ("R" + c.name)})
                                 : make_project(tmp.path(), "r_" + std::to_string(&c - cases.data()), Json::object());
        fs::remove_all(dir / c.link);
        fs::create_directories((dir / c.link).parent_path());
        fs::create_directory_symlink(mine / c.link, dir / c.link);
        try {
            c.act(dir);
            EXPECT_FALSE(c.refused) << "went through the link";
        } catch (const ValueError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find("leads out of the clip root"), std::string::npos) << e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(mine), before);
    }
}

// A copied movie that is a text playlist naming a movie elsewhere is refused by name at
// the first extraction, and nothing is extracted.
TEST_F(VideoImport, AStoredPlaylistIsRefusedNotFollowed) {
    const fs::path dir = create_project(movie, {.copy_source = true, .dest_root = tmp / "P"});
    const fs::path stored = dir / "source" / movie.filename();
    write_file(stored, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + movie.string() + "\n#EXT-X-ENDLIST\n");
    try {
        extract_video_clip_frames(dir);
        ADD_FAILURE() << "the playlist was followed";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(stored.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("playlist"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(dir / "source/plate_1/frames").empty());
}

}  // namespace video_import_test
}  // namespace tsy::project
