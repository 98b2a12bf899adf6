#include "backend/base/clip/ffmpeg_tools.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace ffmpeg_tools_test {

namespace fs = std::filesystem;
namespace ff = tsy::ffmpeg_tools;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(FfmpegTools, ProbesTheFirstVideoStream) {
    TempDir tmp;
    const fs::path movie = tmp / "clip.mp4";
    tsy::subprocess::SpawnOptions make;
    make.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-frames:v", "4",
                 "-pix_fmt", "yuv420p", movie.string()};
    make.search_path = true;
    make.stdout_mode = tsy::subprocess::Stdio::null;
    make.stderr_mode = tsy::subprocess::Stdio::null;
    try {
        if (tsy::subprocess::run(make, std::chrono::seconds(60)).exit_code != 0) GTEST_SKIP() << "ffmpeg failed";
    } catch (const std::exception&) {
        GTEST_SKIP() << "no ffmpeg on this machine";
    }
    const tsy::Json probe = ff::probe_video(movie);
    EXPECT_EQ(probe["width"], 32);
    EXPECT_EQ(probe["height"], 24);
    EXPECT_DOUBLE_EQ(probe["fps"].get<double>(), 5.0);
    EXPECT_EQ(probe["codec"].is_string(), true);
    std::vector<std::string> keys;
    for (auto it = probe.begin(); it != probe.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "fps", "frame_count", "codec", "pix_fmt",
                                              "color_transfer", "color_primaries", "color_space", "duration"}));

    write_file(tmp / "junk.mp4", "junk");
    EXPECT_THROW(ff::probe_video(tmp / "junk.mp4"), tsy::Error);
}

TEST(FfmpegTools, VideoMetadataRecord) {
    TempDir tmp;
    EXPECT_FALSE(ff::read_video_metadata(tmp.path()));
    ff::write_video_metadata(tmp.path(), tsy::Json{{"source_probe", {{"color_transfer", "linear"}}}});
    EXPECT_EQ((*ff::read_video_metadata(tmp.path()))["source_probe"]["color_transfer"], "linear");
    write_file(tmp / ".tessaly/video_metadata.json", "{broken");
    EXPECT_FALSE(ff::read_video_metadata(tmp.path()));
}

}  // namespace ffmpeg_tools_test
