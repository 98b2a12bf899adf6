// A folder of delivered EXR frames joined into a ProRes 4444 movie.
#include <gtest/gtest.h>

#include <fstream>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/cpu_budget.h"
#include "cli/erasehost/prores_stitch.h"
#include "cli/erasehost/tests/support.h"

namespace prores_stitch_test {

using namespace erasehost_test;

// Checks the joining of numbered EXR frames into a ProRes movie at three depths: the argument
// vector alone, the whole stitch against a shell script standing in for ffmpeg, and a real encode
// read back with ffprobe. The tests write small flat-coloured frames into a temporary folder,
// point PATH at the wanted encoder, call the stitch, then compare its return value, its stderr
// text and what was left on disk. The environment must be set before the stitch runs, because the
// encoder is looked up from PATH and FFMPEG_BIN at that time.
void write_frames(const fs::path& dir, const std::string& stem, const std::vector<std::string>& numbers) {
    fs::create_directories(dir);
    const cv::Mat px(16, 16, CV_32FC3, cv::Scalar(0.2, 0.5, 0.8));
    // A fatal assertion only returns from this helper, which is why it returns void; the calling
    // test carries on after a failed write.
    for (const std::string& n : numbers) ASSERT_TRUE(tsy::frame_io::write_exr((dir / (stem + "_" + n + ".exr")).string(), px));
}

// Both ends are included and numbers are padded to six digits: run_of(101, 150) gives the fifty
// names "000101" to "000150".
std::vector<std::string> run_of(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("{:06d}", i));
    return out;
}

// An "ffmpeg" that records its arguments, one a line, and exits as told.
class FakeFfmpeg {
public:
    // The fake's folder comes first on PATH so that it hides an installed ffmpeg, while /usr/bin
    // and /bin stay because the script itself calls cat. FFMPEG_BIN is unset so that a value from
    // the caller's shell plays no part.
    explicit FakeFfmpeg(const fs::path& dir, int exit_code = 0, const std::string& err = "")
        : dir_(dir), env_({{"PATH", dir.string() + ":/usr/bin:/bin"}, {"FFMPEG_BIN", std::nullopt}}) {
        fs::create_directories(dir);
        const fs::path program = dir / "ffmpeg";
        // The error text goes through a file that the script prints, so newlines or quotes in it
        // need no shell escaping.
        tsy::atomic_io::write_text(dir / "stderr.txt", err);
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it can be run. Its redirection truncates args.txt, which therefore holds
        // the last run only.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file().string()
                               << "'\ncat '" << (dir / "stderr.txt").string() << "' >&2\nexit " << exit_code << "\n";
        // A newly created file has no execute bit, and without one the PATH search would pass over
        // it.
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::path args_file() const { return dir_ / "args.txt"; }
    // Gives an empty list when the script never ran, as the file is then missing.
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::ifstream in(args_file());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    fs::path dir_;
    tsy::testing::ScopedEnv env_;
};

TEST(ProresStitch, WhichFramesAreStitchedAndFromWhere) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<std::string>>> files;  // stem, numbers
        std::vector<std::string> extra;                                     // other file names
        std::string message;                                                // after "[void_cli] "
        // An empty start marks a case that must be refused.
        std::string start, stem;                                            // when stitched
        std::vector<std::string> links{};  // frame names that are links to a frame outside
    };
    // In "twice" two different file names carry the same number 1, which is refused like a gap. In
    // "stems" the 40 plate frames are stitched and the 10 preview frames left out. The names in
    // "none" each miss the pattern: no number, five digits, no stem, or an upper-case extension.
    // In the last case the link would fill the hole at 3, yet the sequence still counts as gapped.
    const std::vector<Case> cases = {
        {"one", {{"shot", {"000101"}}}, {}, "ProRes 4444 written: ", "101", "shot"},
        {"run", {{"shot", run_of(101, 150)}}, {}, "ProRes 4444 written: ", "101", "shot"},
        {"gap", {{"shot", {"000001", "000002", "000004"}}}, {}, "refusing to stitch a gapped sequence in ", "", ""},
        {"twice", {{"a", {"000001", "0000001"}}}, {}, "refusing to stitch a gapped sequence in ", "", ""},
        {"stems", {{"plate", run_of(1, 40)}, {"preview", run_of(1, 10)}}, {}, "ProRes 4444 written: ", "1", "plate"},
        {"left", {{"plate_left", {"000010"}}}, {}, "ProRes 4444 written: ", "10", "plate_left"},
        {"none", {}, {"shot.exr", "shot_12345.exr", "notes.txt", "_000001.exr", "shot_000001.EXR"},
         "no EXR frames to stitch in ", "", ""},
        {"a link among the frames", {{"shot", {"000001", "000002", "000004"}}}, {},
         "refusing to stitch a gapped sequence in ", "", "", {"shot_000003.exr"}},
    };
    for (const Case& c : cases) {
        tsy::testing::TempDir tmp;
        const fs::path dir = tmp.path() / "exr";
        fs::create_directories(dir);
        for (const auto& [stem, numbers] : c.files) write_frames(dir, stem, numbers);
        for (const std::string& f : c.extra) tsy::atomic_io::write_text(dir / f, "x");
        // The link's target is a real, readable frame, so the refusal cannot come from a broken
        // link.
        if (!c.links.empty()) write_frames(tmp.path() / "outside", "shot", {"000003"});
        for (const std::string& f : c.links) fs::create_symlink(tmp.path() / "outside" / "shot_000003.exr", dir / f);
        FakeFfmpeg fake(tmp.path() / "bin");
        CapturedStderr err;
        const bool ok = eh::_stitch_exr_to_prores_mov(dir, tmp.path() / "out.mov", 23.976);
        // The fake writes no movie, so success here follows from its exit code alone.
        EXPECT_EQ(ok, !c.start.empty()) << c.name;
        EXPECT_EQ(err.count("[void_cli] "), 1u) << c.name << err.text();
        EXPECT_TRUE(err.has("[void_cli] " + c.message)) << c.name << err.text();
        if (c.start.empty()) {
            EXPECT_TRUE(err.has(dir.string())) << c.name;
            // A refusal must come before the encoder is started, so no arguments were recorded.
            EXPECT_FALSE(fs::exists(fake.args_file())) << c.name;
            continue;
        }
        const std::vector<std::string> args = fake.args();
        ASSERT_EQ(args.size(), 37u) << c.name;  // the program itself is not among "$@"
        // The rate 23.976 reaches the encoder as 23: the fraction is cut off, not rounded to 24.
        EXPECT_EQ(args[9], "23") << c.name;
        EXPECT_EQ(args[11], c.start) << c.name;
        EXPECT_EQ(args[13], dir.string() + "/" + c.stem + "_%06d.exr") << c.name;
    }
}

TEST(ProresStitch, TheArgumentVectorAndPercentSigns) {
    const std::vector<std::string> args =
        eh::detail::prores_args("/bin/ff", 24, 7, "/x/plain_100%", "a%b", "/o/m.mp4");
    // The thread count depends on the machine, so it is worked out with the same functions rather
    // than written as a number.
    const std::string threads =
        std::to_string(eh::detail::threads_in_room(tsy::cpu_budget::workers(tsy::cpu_budget::Kind::ALPHA_MAP), 3));
    // ffmpeg reads "%" in an image sequence name as the start of a pattern, so those in the folder
    // and the stem are doubled and only the final %06d stays live. Options before -i apply to the
    // input, those after it to the output, hence the repeated -threads.
    const std::vector<std::string> expected = {
        "/bin/ff", "-hide_banner", "-loglevel", "error", "-y", "-filter_threads", threads, "-threads", threads,
        "-framerate", "24", "-start_number", "7", "-i", "/x/plain_100%%/a%%b_%06d.exr", "-vf",
        "scale=in_range=pc:out_range=tv:out_color_matrix=bt709,"
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,format=yuv444p10le",
        "-c:v", "prores_ks", "-profile:v", "4", "-threads", threads, "-color_range", "tv", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-movflags", "+write_colr", "-vendor", "apl0", "-f",
        "mov", "/o/m.mp4"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(args.size(), 38u);
}

TEST(ProresStitch, FfmpegBinIsOnlyAFallback) {
    tsy::testing::TempDir tmp;
    FakeFfmpeg fake(tmp.path() / "bin");
    {
        // The fake is still on PATH here, so it must win over this path.
        tsy::testing::ScopedEnv env("FFMPEG_BIN", "/elsewhere/ffmpeg");
        EXPECT_EQ(eh::_resolve_ffmpeg_for_dump(), (tmp.path() / "bin" / "ffmpeg").string());
    }
    const fs::path empty = tmp.path() / "empty";
    fs::create_directories(empty);
    tsy::testing::ScopedEnv env({{"PATH", empty.string()}, {"FFMPEG_BIN", (tmp.path() / "bin" / "ffmpeg").string()}});
    EXPECT_EQ(eh::_resolve_ffmpeg_for_dump(), (tmp.path() / "bin" / "ffmpeg").string());
    // Only FFMPEG_BIN changes; PATH still names the empty folder, so neither source offers a
    // program.
    tsy::testing::ScopedEnv missing("FFMPEG_BIN", (tmp.path() / "nope").string());
    // A valid frame is needed so that the stitch gets past its check for frames and the missing
    // encoder is what it reports.
    write_frames(tmp.path() / "exr", "s", {"000001"});
    CapturedStderr err;
    EXPECT_FALSE(eh::_stitch_exr_to_prores_mov(tmp.path() / "exr", tmp.path() / "o.mov", 30));
    EXPECT_EQ(err.text(), "[void_cli] ffmpeg not on PATH \u2014 cannot write ProRes mov\n");
    tsy::testing::ScopedEnv unset("FFMPEG_BIN", std::nullopt);
    EXPECT_EQ(eh::_resolve_ffmpeg_for_dump(), std::nullopt);
}

TEST(ProresStitch, AFailingEncoderIsReportedWithItsStrippedErrorCut) {
    tsy::testing::TempDir tmp;
    // Shows that stripping comes before cutting: if the cut to 400 came first, the three
    // whitespace characters at the edge would use up part of it and only 397 letters would be
    // left.
    const std::string long_err = "  \n" + std::string(600, 'e') + "\n  ";
    FakeFfmpeg fake(tmp.path() / "bin", 3, long_err);
    write_frames(tmp.path() / "exr", "s", {"000001"});
    CapturedStderr err;
    EXPECT_FALSE(eh::_stitch_exr_to_prores_mov(tmp.path() / "exr", tmp.path() / "o.mov", 30));
    EXPECT_EQ(err.text(), "[void_cli] ffmpeg ProRes encode failed: " + std::string(400, 'e') + "\n");
}

// The movie is put in place whole: an encoder that fails half way leaves the earlier movie
// as it was, and one that succeeds replaces it; no partial file is left beside it.
TEST(ProresStitch, TheMovieIsReplacedWholeOrNotAtAll) {
    for (const int code : {1, 0}) {
        SCOPED_TRACE(code);
        tsy::testing::TempDir tmp;
        const fs::path bin = tmp.path() / "bin";
        fs::create_directories(bin);
        // Writes half a movie onto its output (the last argument), then exits as told.
        std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do out=\"$a\"; done\nprintf 'half' > \"$out\"\n"
                                      << (code ? "printf 'then it failed' >&2\n" : "printf ' and the rest' >> \"$out\"\n")
                                      << "exit " << code << "\n";
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        tsy::testing::ScopedEnv path({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"FFMPEG_BIN", std::nullopt}});
        write_frames(tmp.path() / "exr", "s", {"000001"});
        // The movie gets a folder of its own, so the listing below shows any partial file left
        // beside it.
        const fs::path out = tmp.path() / "movies" / "_pass1_for_warp.mov";
        fs::create_directories(out.parent_path());
        tsy::atomic_io::write_text(out, "the earlier movie");
        CapturedStderr err;
        EXPECT_EQ(eh::_stitch_exr_to_prores_mov(tmp.path() / "exr", out, 24), code == 0) << err.text();
        // With exit code 1 the script has already written "half" to the path it was given, so the
        // earlier text survives only if that path is not the final one.
        EXPECT_EQ(tsy::atomic_io::read_bytes(out), code == 0 ? "half and the rest" : "the earlier movie");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"_pass1_for_warp.mov"});
    }
}

// The real encoder, on a folder whose name holds a "%": the movie is ProRes 4444, TV range,
// BT.709 throughout, in a QuickTime container even under an .mp4 name.
TEST(ProresStitch, RealEncodeIntoProres4444) {
    tsy::testing::TempDir tmp;
    const fs::path dir = tmp.path() / "plain_100%";
    // Three frames from 1001, with a "%" in the stem as well as the folder: the count of 3 below
    // shows that the escaped pattern found them all.
    write_frames(dir, "sh%ot", run_of(1001, 1003));
    const fs::path out = tmp.path() / "pass1.mp4";
    tsy::atomic_io::write_text(out, "old");
    CapturedStderr err;
    ASSERT_TRUE(eh::_stitch_exr_to_prores_mov(dir, out, 24)) << err.text();
    namespace sp = tsy::subprocess;
    const sp::RunResult probe = sp::run(
        {.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=codec_name,profile,color_range,color_space,color_primaries,color_transfer,nb_frames:format=format_name",
                  "-of", "default=noprint_wrappers=1", out.string()},
         .search_path = true});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // Each line is searched for separately, so the order in which ffprobe prints the fields does
    // not matter.
    for (const char* line : {"codec_name=prores", "profile=4444", "color_range=tv", "color_space=bt709",
                             "color_primaries=bt709", "color_transfer=bt709", "nb_frames=3"})
        EXPECT_NE(probe.out.find(line), std::string::npos) << line << "\n" << probe.out;
    // ffprobe prints a comma-separated list of names for this container family, so only its
    // beginning is matched.
    EXPECT_NE(probe.out.find("format_name=mov"), std::string::npos) << probe.out;
}

}  // namespace prores_stitch_test
