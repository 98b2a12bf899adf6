#include "backend/base/clip/ffmpeg_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace ffmpeg_tools_test {

namespace fs = std::filesystem;
namespace ff = tsy::ffmpeg_tools;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// A four-frame 32x24 movie made by FFmpeg; false when this machine's FFmpeg cannot make it.
bool make_test_movie(const fs::path& movie) {
    tsy::subprocess::SpawnOptions make;
    make.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "4",
                 "-pix_fmt", "yuv420p", movie.string()};
    make.search_path = true;
    make.stdout_mode = tsy::subprocess::Stdio::null;
    make.stderr_mode = tsy::subprocess::Stdio::null;
    try {
        return tsy::subprocess::run(make, tsy::testing::hang_guard()).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(FfmpegTools, ProbesTheFirstVideoStream) {
    TempDir tmp;
    const fs::path movie = tmp / "clip.mp4";
    if (!make_test_movie(movie)) GTEST_SKIP() << "no ffmpeg on this machine that makes a test movie";
    const tsy::Json probe = ff::probe_video(movie);
    EXPECT_EQ(probe["width"], 32);
    EXPECT_EQ(probe["height"], 24);
    EXPECT_DOUBLE_EQ(probe["fps"].get<double>(), 5.0);
    EXPECT_EQ(probe["codec"].is_string(), true);
    std::vector<std::string> keys;
    for (auto it = probe.begin(); it != probe.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "fps", "frame_count", "codec", "pix_fmt",
                                              "color_transfer", "color_primaries", "color_space", "duration"}));

    // Read with the packet count, the probe is the same (a copy, which no reading has met).
    fs::copy_file(movie, tmp / "copy.mp4");
    const ff::ProbeAndCount both = ff::probe_and_count(tmp / "copy.mp4");
    EXPECT_EQ(both.probe, probe);
    EXPECT_EQ(both.packets, 4);

    write_file(tmp / "junk.mp4", "junk");
    EXPECT_THROW(ff::probe_video(tmp / "junk.mp4"), tsy::Error);
    EXPECT_THROW(ff::probe_and_count(tmp / "junk.mp4"), tsy::Error);
}

TEST(FfmpegTools, VideoMetadataRecord) {
    TempDir tmp;
    EXPECT_FALSE(ff::read_video_metadata(tmp.path()));
    ff::write_video_metadata(tmp.path(), tsy::Json{{"source_probe", {{"color_transfer", "linear"}}}});
    EXPECT_EQ((*ff::read_video_metadata(tmp.path()))["source_probe"]["color_transfer"], "linear");
    write_file(tmp / ".tessaly/video_metadata.json", "{broken");
    EXPECT_FALSE(ff::read_video_metadata(tmp.path()));
}

// A movie copied into a project may be a text that FFmpeg would follow to other files (a
// playlist naming a movie outside the project, a concat list): such a file is refused,
// naming it, and a real movie whose name looks like a protocol or an option is still read
// as the file it is.
TEST(FfmpegTools, AStoredMovieIsReadAsTheFileItselfOnly) {
    TempDir tmp;
    const fs::path outside = tmp / "outside.mp4";
    if (!make_test_movie(outside)) GTEST_SKIP() << "no ffmpeg on this machine that makes a test movie";
    const std::string url = "file://" + outside.string();
    struct Case {
        std::string name;
        std::string content;
    };
    const Case refused[] = {
        {"hls.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"bom.mov", "\xEF\xBB\xBF\n  #EXTM3U\n#EXTINF:10,\n" + outside.string() + "\n"},
        {"concat.mov", "ffconcat version 1.0\nfile '" + outside.string() + "'\n"},
        {"dash.mp4", "<?xml version=\"1.0\"?><MPD><Period><AdaptationSet><Representation><BaseURL>" + url +
                         "</BaseURL></Representation></AdaptationSet></Period></MPD>"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        write_file(tmp / "source" / c.name, c.content);
        for (int call = 0; call < 2; ++call) {
            try {
                if (call == 0) ff::probe_video(tmp / "source" / c.name);
                else ff::count_video_packets(tmp / "source" / c.name);
                ADD_FAILURE() << "the list was followed";
            } catch (const tsy::Error& e) {
                EXPECT_NE(std::string(e.what()).find((tmp / "source" / c.name).string()), std::string::npos) << e.what();
            }
        }
    }
    // A real movie under names FFmpeg would otherwise take for a protocol or an option.
    for (const std::string name : {"concat:a.mp4", "-i.mp4", "pipe:0.mp4"}) {
        SCOPED_TRACE(name);
        fs::copy_file(outside, tmp / "source" / name);
        EXPECT_EQ(ff::probe_video(tmp / "source" / name)["width"], 32);
        EXPECT_EQ(ff::count_video_packets(tmp / "source" / name), 4);
    }
}

// Every road that opens a movie (probe, frame count, the damaged-frame scan, the frame
// readers of removal and Edge Fix, the extraction, the removal's plate movie) goes through
// the one opener: a playlist, a concatenation list or any other text or special file in
// place of a movie is refused naming it, and the movie it names elsewhere is never read.
TEST(FfmpegTools, EveryRoadThatOpensAMovieRefusesWhatIsNone) {
    TempDir tmp;
    const fs::path outside = tmp / "receiver" / "private.mp4";
    fs::create_directories(outside.parent_path());
    if (!make_test_movie(outside)) GTEST_SKIP() << "no ffmpeg on this machine that makes a test movie";
    const std::string url = "file://" + outside.string();
    struct NonMovie {
        std::string name;
        std::string content;  // none: a FIFO
    };
    const std::vector<NonMovie> non_movies = {
        {"hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"hls-bom.mp4", "\xEF\xBB\xBF\r\n\t#EXTM3U\n#EXTINF:10,\n" + outside.string() + "\n"},
        {"bare-extinf.mov", "#EXTINF:10,\n" + url + "\n"},
        {"ffconcat.mp4", "ffconcat version 1.0\nfile '" + outside.string() + "'\n"},
        {"concat.mkv", "file '" + outside.string() + "'\nfile '" + outside.string() + "'\n"},
        {"dash.mp4", "<?xml version=\"1.0\"?><MPD><Period><AdaptationSet><Representation><BaseURL>" + url +
                         "</BaseURL></Representation></AdaptationSet></Period></MPD>"},
        {"sdp.mov", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP 96\n"
                    "a=rtpmap:96 H264/90000\n"},
        {"url.mp4", url + "\n"},
        {"text.avi", "not a movie at all\n"},
        {"fifo.mp4", ""},
    };
    const fs::path master = tmp / "clip" / "master";
    using Road = std::function<void(const fs::path&)>;
    const std::vector<std::pair<std::string, Road>> roads = {
        {"probe", [](const fs::path& m) { ff::probe_video(m); }},
        {"packet count", [](const fs::path& m) { ff::count_video_packets(m); }},
        {"probe with its packet count", [](const fs::path& m) { ff::probe_and_count(m); }},
        {"damaged-frame scan", [](const fs::path& m) { ff::undecodable_frames(m); }},
        {"frame read", [](const fs::path& m) { tsy::video_array_io::read_frames(m, {.width = 8, .height = 8}); }},
        {"frame reader, probed size",
         [](const fs::path& m) {
             tsy::video_array_io::FrameReader reader(m);
             cv::Mat frame;
             while (reader.next(frame)) {
             }
         }},
        {"decoded count", [](const fs::path& m) { tsy::video_array_io::count_frames(m); }},
        {"extraction",
         [&](const fs::path& m) {
             tsy::jpeg_proxy::extract_video_master({.clip_root = tmp / "clip", .movie = m, .master_dir = master});
         }},
        {"removal plate movie",
         [&](const fs::path& m) { tsy::void_mask_utils::build_plate_mp4_from_video(m, tmp / "plate.mp4", {}); }},
    };
    for (const NonMovie& c : non_movies) {
        const fs::path movie = tmp / "project" / "source" / c.name;
        fs::create_directories(movie.parent_path());
        if (c.content.empty()) ASSERT_EQ(::mkfifo(movie.c_str(), 0600), 0);
        else write_file(movie, c.content);
        for (const auto& [road, open] : roads) {
            SCOPED_TRACE(c.name + " through the " + road);
            try {
                open(movie);
                ADD_FAILURE() << "opened as a movie";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(movie.string()), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(tmp / "plate.mp4"));
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(master, ec))
            EXPECT_FALSE(entry.path().extension() == ".png") << entry.path() << " extracted from " << c.name;
    }
}

std::string ffprobe_field(const fs::path& movie, const std::vector<std::string>& args) {
    tsy::subprocess::SpawnOptions probe;
    probe.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0"};
    probe.argv.insert(probe.argv.end(), args.begin(), args.end());
    probe.argv.push_back(movie.string());
    probe.search_path = true;
    probe.stdout_mode = tsy::subprocess::Stdio::pipe;
    probe.stderr_mode = tsy::subprocess::Stdio::null;
    std::string out = tsy::subprocess::run(probe, tsy::testing::hang_guard()).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A movie cut by stream copy keeps lead-in packets its edit list decodes but never shows:
// the count is of the frames FFmpeg shows, and none of them is taken for a damaged one.
TEST(FfmpegTools, AMovieCutWithoutReencodingCountsTheFramesItShows) {
    TempDir tmp;
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"mpeg4.mp4", {"-c:v", "mpeg4", "-g", "12", "-bf", "2"}},
        {"h264.mp4", {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}},
        {"h264.mov", {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}},
    };
    for (const auto& [name, codec] : cases) {
        SCOPED_TRACE(name);
        tsy::subprocess::SpawnOptions make;
        make.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=24", "-frames:v", "24"};
        make.argv.insert(make.argv.end(), codec.begin(), codec.end());
        make.argv.push_back((tmp / ("whole-" + name)).string());
        make.search_path = true;
        make.stdout_mode = tsy::subprocess::Stdio::null;
        make.stderr_mode = tsy::subprocess::Stdio::null;
        ASSERT_EQ(tsy::subprocess::run(make, tsy::testing::hang_guard()).exit_code, 0);
        make.argv = {"ffmpeg", "-v", "error", "-ss", "0.2", "-i", (tmp / ("whole-" + name)).string(), "-c", "copy",
                     (tmp / name).string()};
        ASSERT_EQ(tsy::subprocess::run(make, tsy::testing::hang_guard()).exit_code, 0);
        const std::string shown = ffprobe_field(tmp / name, {"-count_frames", "-show_entries", "stream=nb_read_frames",
                                                             "-of", "csv=p=0"});
        const std::string packets = ffprobe_field(tmp / name, {"-count_packets", "-show_entries",
                                                               "stream=nb_read_packets", "-of", "csv=p=0"});
        ASSERT_LT(std::stoll(shown), std::stoll(packets)) << "the cut holds lead-in packets";
        EXPECT_EQ(ff::count_video_packets(tmp / name), std::stoll(shown));
        // The count read with the probe, on a copy that neither reading has met.
        fs::copy_file(tmp / name, tmp / ("copy-" + name));
        EXPECT_EQ(ff::probe_and_count(tmp / ("copy-" + name)).packets, std::stoll(shown));
        EXPECT_EQ(ff::undecodable_frames(tmp / name), std::vector<std::int64_t>{});
    }
}

// An import checks, records and extracts one movie, each asking for its probe and its
// frame count: each is read once, and a movie put in its place under the same name is read
// anew.
TEST(FfmpegTools, AMovieIsProbedAndCountedOnceUntilItChanges) {
    struct Case {
        const char* name;
        const char* asks;  // what the ffprobe command line of the reading holds
        std::function<std::int64_t(const fs::path&)> read;
    };
    const std::vector<Case> cases = {
        {"packet count", "packet=pts", [](const fs::path& m) { return ff::count_video_packets(m); }},
        {"probe", "stream=width", [](const fs::path& m) { return ff::probe_video(m).at("frame_count").get<std::int64_t>(); }},
        // Both at once, as an import asks for them: one ffprobe of any kind for the two.
        {"probe and count", "-show_entries",
         [](const fs::path& m) {
             const ff::ProbeAndCount both = ff::probe_and_count(m);
             EXPECT_EQ(ff::probe_video(m), both.probe);
             EXPECT_EQ(ff::count_video_packets(m), both.packets);
             return both.packets;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path movie = tmp / "clip.mp4";
        if (!make_test_movie(movie)) GTEST_SKIP() << "no ffmpeg on this machine that makes a test movie";
        const fs::path log = tmp / "probes.log";
        const fs::path wrapper = tmp / "bin" / "ffprobe";
        write_file(wrapper, std::string("#!/bin/sh\ncase \"$*\" in *") + c.asks + "*) echo read >> '" + log.string() +
                                "';; esac\nexec /usr/bin/ffprobe \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        tsy::testing::ScopedEnv env("PATH", (tmp / "bin").string() + ":" + (path ? path : "/usr/bin"));
        auto readings = [&] {
            const std::string text = tsy::testing::read_file(log);
            return std::count(text.begin(), text.end(), '\n');
        };
        for (int call = 0; call < 3; ++call) EXPECT_EQ(c.read(movie), 4);
        EXPECT_EQ(readings(), 1);

        tsy::subprocess::SpawnOptions make;
        make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "7",
                     "-pix_fmt", "yuv420p", (tmp / "other.mp4").string()};
        make.search_path = true;
        make.stderr_mode = tsy::subprocess::Stdio::null;
        ASSERT_EQ(tsy::subprocess::run(make, tsy::testing::hang_guard()).exit_code, 0);
        fs::rename(tmp / "other.mp4", movie);
        EXPECT_EQ(c.read(movie), 7);
        EXPECT_EQ(c.read(movie), 7);
        EXPECT_EQ(readings(), 2);
    }
}

}  // namespace ffmpeg_tools_test
