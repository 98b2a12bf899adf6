// Plate folders and received projects that carry crafted stills: a few bytes whose header
// declares a picture far larger than the program may hold, a frame that is not the clip's
// size, a DPX that is a playlist, a FIFO in place of a frame. Each is refused naming the
// file, in bounded time, and (where this machine lets a test make one) inside a memory
// control group that a decode of the declared picture would overrun.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/base/tests/exr_write.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"

namespace app_crafted_stills_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
namespace crafted = tsy::testing::crafted;
using namespace std::chrono_literals;
using tsy::test_memory_group::MemoryGroup;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t kLimit = 768 * MiB;

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

sp::RunResult app(std::vector<std::string> args, const MemoryGroup* group = nullptr) {
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = group ? group->wrap(args) : args, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   tsy::testing::hang_guard());
}

fs::path first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A real grey PNG of `width` x `height` black pixels: a few MB that decode to width x
// height bytes and more.
void write_black_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    crafted::put_be(ihdr, width, 4);
    crafted::put_be(ihdr, height, 4);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_RLE), Z_OK);
    std::vector<unsigned char> row(width + 1, 0), out(1 << 20);
    std::string idat;
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = row.data();
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    crafted::write(path, std::string("\x89PNG\r\n\x1a\n", 8) + crafted::png_chunk("IHDR", ihdr) +
                             crafted::png_chunk("IDAT", idat) + crafted::png_chunk("IEND", ""));
}

// The bytes of an uncompressed OpenEXR still with a 16x16 data window in `display`.
std::string exr_in_display(const fs::path& scratch, tsy::testing::ExrBox display) {
    tsy::testing::write_windowed_exr(scratch, cv::Mat(16, 16, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6)), {0, 0, 15, 15},
                                     display);
    return tsy::testing::read_file(scratch);
}

// A lossless movie of four 64x48 test frames.
void make_movie(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const sp::RunResult r =
        sp::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=24",
                          "-frames:v", "4", "-c:v", "ffv1", path.string()},
                 .stdout_mode = sp::Stdio::pipe,
                 .stderr_mode = sp::Stdio::pipe,
                 .search_path = true},
                tsy::testing::hang_guard());
    ASSERT_EQ(r.exit_code, 0) << text_of(r);
}

struct World {
    tsy::testing::TempDir tmp{"tsy-app-crafted"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};

    World() { fs::create_directories(tmp / "tmp"); }

    void models() const {
        const sp::RunResult r = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                         .stdout_mode = sp::Stdio::pipe,
                                         .stderr_mode = sp::Stdio::pipe},
                                        tsy::testing::hang_guard());
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
    }

    // A plate folder of `frames` good 64x48 stills, "plate.1001.png" on.
    fs::path plates(const std::string& name, int frames) const {
        const fs::path dir = tmp / "plates" / name;
        fs::create_directories(dir);
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(90, 90, 90));
            cv::circle(frame, {14 + 8 * i, 24}, 8, cv::Scalar(0, 220, 240), -1);
            EXPECT_TRUE(cv::imwrite((dir / ("plate." + std::to_string(1001 + i) + ".png")).string(), frame));
        }
        return dir;
    }

    // A project of three good stills with a layer on the ball, ready to track.
    fs::path layered_project(const std::string& name) const {
        models();
        const sp::RunResult made = app({"create-project", plates(name, 3).string(), "--name", name, "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path project = first_line(made.out);
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        return project;
    }
};

// The group a run is held in, or none (saying why) where this machine makes none.
std::unique_ptr<MemoryGroup> group_or_why(std::string& why) { return MemoryGroup::make(kLimit, &why); }

TEST(CraftedStills, AnImportRefusesADeclaredSizeBeyondTheBoundNamingTheFile) {
    std::string why;
    const auto group = group_or_why(why);
    if (!group) GTEST_SKIP() << "no memory control group can be made here: " << why;
    World w;
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> make;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"a JPEG cut short declaring 30000 square", "plate.1003.jpg",
         [](const fs::path& p) { crafted::write(p, crafted::jpeg(30000, 30000, crafted::JpegCut::in_scan)); }, "not a whole JPEG file"},
        {"a real PNG of 30000 square", "plate.1003.png", [](const fs::path& p) { write_black_png(p, 30000, 30000); },
         "30000x30000 pixels, whose decode takes"},
        {"a TIFF of 20000 square", "plate.1003.tif", [](const fs::path& p) { crafted::write(p, crafted::tiff(20000, 20000)); },
         "20000x20000 pixels, whose decode takes"},
        {"an EXR whose display window is 30000 square", "plate.1003.exr",
         [&](const fs::path& p) { crafted::write(p, exr_in_display(w.tmp / "scratch.exr", {0, 0, 29999, 29999})); },
         "30000x30000 pixels (a data window of 16x16), whose decode takes"},
        {"an EXR whose display window is 1 x 268435456", "plate.1003.exr",
         [&](const fs::path& p) { crafted::write(p, exr_in_display(w.tmp / "scratch.exr", {0, 0, 0, 268435455})); },
         "beyond the bound of 32768 pixels on a side"},
        {"a TIFF whose size is given twice, 30000 square first", "plate.1003.tif",
         [](const fs::path& p) { crafted::write(p, crafted::tiff_size_twice(30000, 30000, 64, 48)); },
         "30000x30000 pixels, whose decode takes"},
        {"a TIFF of one 32768-square tile", "plate.1003.tif",
         [](const fs::path& p) { crafted::write(p, crafted::tiff_one_tile(64, 48, 32768)); }, "64x48 pixels, whose decode takes"},
        {"an EXR with a second data window whose size field says 20", "plate.1003.exr",
         [&](const fs::path& p) {
             crafted::write(p, crafted::exr_second_data_window(exr_in_display(w.tmp / "scratch.exr", {0, 0, 15, 15}), 29999,
                                                               29999, 20));
         },
         "its attribute dataWindow of type box2i declares 20 bytes, not the 16 its type holds"},
        {"a TIFF of 16 samples of 16 bits, 4600 square", "plate.1003.tif",
         [](const fs::path& p) { crafted::write(p, crafted::tiff(4600, 4600, 16, 16)); }, "4600x4600 pixels, whose decode takes"},
        // Metadata that libtiff or libpng would hold whole: a gigabyte from a quarter of a megabyte.
        {"a TIFF of 4000 tags sharing 250,000 bytes", "plate.1003.tif",
         [](const fs::path& p) { crafted::write(p, crafted::tiff_with_private_tags(4000, 250000)); },
         "its TIFF directory's 4009 entries point at 954 MiB of metadata, beyond the bound of 64 MiB"},
        {"a PNG of 120 text chunks inflating to 7.9 MB each", "plate.1003.png",
         [](const fs::path& p) { crafted::write(p, crafted::png_with_compressed_chunks(120, 7900000)); },
         "beyond the bound of 64 MiB a still's metadata may take"},
        // Ten thousand passes over the picture.
        {"a progressive JPEG of 10,000 scans", "plate.1003.jpg",
         [](const fs::path& p) { crafted::write(p, crafted::jpeg_scans_repeated(10000)); },
         "its JPEG data holds more than 100 scans"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Beside good frames of its own kind (a sequence of mixed kinds is refused before
        // any frame is measured), or alone.
        const bool png = fs::path(c.file).extension() == ".png";
        const fs::path dir = w.plates("case" + std::to_string(i), png ? 2 : 0);
        c.make(dir / c.file);
        const std::int64_t kills = group->oom_kills();
        const auto start = std::chrono::steady_clock::now();
        const sp::RunResult r = app({"create-project", dir.string(), "--name", "Crafted" + std::to_string(i)}, group.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_EQ(group->oom_kills(), kills) << text_of(r);
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find((dir / c.file).string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
}

// A received project whose frame was swapped for a PNG of 30000 square: the track is
// refused before the frame is decoded, naming the project's frame, and never taken for a
// card that ran out of memory.
TEST(CraftedStills, AProjectFrameNotOfTheClipsSizeFailsTheTrackNamingIt) {
    std::string why;
    const auto group = group_or_why(why);
    if (!group) std::fprintf(stderr, "running without a memory group: %s\n", why.c_str());
    World w;
    fs::path project;
    ASSERT_NO_FATAL_FAILURE(project = w.layered_project("Swap"));
    const fs::path frame = project / "source/plate_1/frames/frame_1003.png";
    ASSERT_TRUE(fs::is_regular_file(frame));
    write_black_png(frame, 30000, 30000);
    const auto start = std::chrono::steady_clock::now();
    const sp::RunResult r = app({"run-job", project.string()}, group.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
    EXPECT_NE(r.exit_code, 0) << text_of(r);
    if (group) {
        EXPECT_EQ(group->oom_kills(), 0) << text_of(r);
    }
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("30000x30000 pixels, but the clip's frames are 64x48"), std::string::npos) << text;
    EXPECT_EQ(text.find("graphics card"), std::string::npos) << text;
    // The project's own frame, not the server's view of it.
    EXPECT_NE(text.find("cannot decode frame " + frame.string() + ":"), std::string::npos) << text;
    EXPECT_EQ(text.find(".sam3_subsets"), std::string::npos) << text;
}

// A frame of a project that is a FIFO: the track fails at once instead of waiting on it
// for ever. The keyframe's own frame is measured from its header alone, so a FIFO there is
// refused naming the frame.
TEST(CraftedStills, AFifoInPlaceOfAFrameIsRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        const char* frame;
        bool named;
    };
    const Case cases[] = {
        {"a frame after the keyframe", "frame_1002.png", false},
        {"the keyframe's own frame", "frame_1001.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::path project;
        ASSERT_NO_FATAL_FAILURE(project = w.layered_project("Fifo"));
        const fs::path frame = project / "source/plate_1/frames" / c.frame;
        fs::remove(frame);
        ASSERT_EQ(::mkfifo(frame.c_str(), 0600), 0);
        const auto start = std::chrono::steady_clock::now();
        const sp::RunResult r = app({"run-job", project.string()});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        const std::string text = r.out + r.err;
        if (c.named) {
            EXPECT_NE(text.find(frame.string()), std::string::npos) << text;
        }
    }
}

// A copied movie that is now a FIFO, in a clip whose frames are gone: the clip is shown
// without waiting on it.
TEST(CraftedStills, AFifoInPlaceOfACopiedMovieIsNotWaitedOn) {
    World w;
    const fs::path movie = w.tmp / "footage" / "quay.mkv";
    ASSERT_NO_FATAL_FAILURE(make_movie(movie));
    const sp::RunResult empty = app({"create-project", "--name", "Copied"});
    ASSERT_EQ(empty.exit_code, 0) << text_of(empty);
    const fs::path project = first_line(empty.out);
    const sp::RunResult imported = app({"import", project.string(), movie.string(), "--copy"});
    ASSERT_EQ(imported.exit_code, 0) << text_of(imported);
    fs::path copy;
    for (const auto& e : fs::recursive_directory_iterator(project))
        if (e.path().filename() == "quay.mkv") copy = e.path();
    ASSERT_FALSE(copy.empty());
    fs::remove(copy);
    ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
    // Without its frames the clip is read from its movie.
    fs::remove_all(project / "source/plate_1/frames");
    const auto start = std::chrono::steady_clock::now();
    const sp::RunResult r = app({"clip", project.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(r.timed_out) << text_of(r);
}

// DPX stills that are playlists naming a movie outside the project are no DPX: the import
// refuses them naming the first, and never shows the outside movie's picture.
TEST(CraftedStills, ADpxThatIsNoDpxIsRefusedNamingIt) {
    World w;
    const fs::path outside = w.tmp / "outside" / "movie.mkv";
    ASSERT_NO_FATAL_FAILURE(make_movie(outside));
    const fs::path dir = w.tmp / "plates" / "dpx";
    fs::create_directories(dir);
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + outside.string() + "\n#EXT-X-ENDLIST\n";
    for (int i = 0; i < 3; ++i) crafted::write(dir / ("plate." + std::to_string(1001 + i) + ".dpx"), playlist);
    const sp::RunResult r = app({"create-project", dir.string(), "--name", "Playlist"});
    EXPECT_NE(r.exit_code, 0) << text_of(r);
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find((dir / "plate.1001.dpx").string()), std::string::npos) << text;
    EXPECT_NE(text.find("named as a DPX file but is none"), std::string::npos) << text;
}

}  // namespace app_crafted_stills_test
