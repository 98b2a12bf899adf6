// The headless application's clip import as a compositor meets it: a movie becomes a clip
// every road runs on, an extraction cut short is taken up by the next command that needs
// the frames, and what is no movie, or a project file cut short, is refused by name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/tests/app_child.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace app_clip_import_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using app_child::app;
using app_child::first_line;
using app_child::text_of;

// What the child writes on its error output, read until it has said `text` (empty: to
// the end) or closed it.
std::string stderr_until(sp::Child& child, const std::string& text) {
    std::string err;
    char chunk[512];
    while (text.empty() || err.find(text) == std::string::npos) {
        const ssize_t n = ::read(child.stderr_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        err.append(chunk, static_cast<std::size_t>(n));
    }
    return err;
}

// A movie FFmpeg makes from its test source: `source_and_codec` is the lavfi source, then
// the output options; the movie is written to `movie`.
sp::RunResult ffmpeg_test_movie(const fs::path& movie, std::vector<std::string> source_and_codec) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i"};
    argv.insert(argv.end(), source_and_codec.begin(), source_and_codec.end());
    argv.push_back(movie.string());
    return sp::run({.argv = std::move(argv), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   tsy::testing::hang_guard());
}

struct World {
    tsy::testing::TempDir tmp{"tsy-app-import"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()}};
    fs::path movie;

    World() {
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe,
                                              .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        // Four frames of a yellow ball crossing a grey quay, made into a lossless movie.
        const fs::path stills = tmp / "stills";
        fs::create_directories(stills);
        for (int i = 0; i < 4; ++i) {
            cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(90, 90, 90));
            cv::circle(frame, {14 + 8 * i, 24}, 8, cv::Scalar(0, 220, 240), -1);
            char file[64];
            std::snprintf(file, sizeof file, "quay.%04d.png", 1 + i);
            cv::imwrite((stills / file).string(), frame);
        }
        movie = tmp / "footage" / "quay.mkv";
        fs::create_directories(movie.parent_path());
        const sp::RunResult made = app_child::movie_of_stills(stills / "quay.%04d.png", movie);
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
    }

    Json clip(const fs::path& project) const {
        const sp::RunResult shown = app({"clip", project.string()});
        EXPECT_EQ(shown.exit_code, 0) << text_of(shown);
        return tsy::json::loads(shown.out)["clip"];
    }

    // A project of the movie whose extraction was cut short: the started-marker in the
    // master folder and no done marker; which frames came in is the caller's.
    fs::path cut_short_import() const {
        const sp::RunResult made = app({"create-project", movie.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path project = first_line(made.out);
        const fs::path master = project / "source/plate_1/frames";
        fs::remove(master / ".frames_done");
        tsy::testing::write_file(master / ".extract_started", movie.string() + "\n");
        return project;
    }

    // A layer on the ball and a track through the clip: every mask is there.
    void tracks(const fs::path& project) const {
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const sp::RunResult job = app({"run-job", project.string()});
        EXPECT_EQ(job.exit_code, 0) << text_of(job);
        EXPECT_NE(job.out.find(": completed\n"), std::string::npos) << text_of(job);
        for (int f = 0; f < 4; ++f) {
            const fs::path mask = project / "alpha/Hard/layer_1" / ("layer_1." + std::to_string(1001 + f) + ".png");
            EXPECT_TRUE(fs::is_regular_file(mask)) << mask;
        }
    }
};

// A movie, referenced or copied, made with create-project or imported into an empty
// project: its frames are extracted as it is recorded, and the track runs on them.
TEST(MovieClip, EveryRoadRunsOnAMovie) {
    struct Case {
        const char* name;
        bool import_into_empty;
        bool copy;
    };
    const Case cases[] = {{"created, referenced", false, false}, {"imported, copied", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        fs::path project;
        if (c.import_into_empty) {
            const sp::RunResult empty = app({"create-project", "--name", "Quay"});
            ASSERT_EQ(empty.exit_code, 0) << text_of(empty);
            project = first_line(empty.out);
            std::vector<std::string> args = {"import", project.string(), w.movie.string()};
            if (c.copy) args.push_back("--copy");
            const sp::RunResult imported = app(args);
            ASSERT_EQ(imported.exit_code, 0) << text_of(imported);
            EXPECT_NE(imported.err.find("extract "), std::string::npos) << "progress lines\n" << text_of(imported);
        } else {
            const sp::RunResult made = app({"create-project", w.movie.string(), "--quiet"});
            ASSERT_EQ(made.exit_code, 0) << text_of(made);
            project = first_line(made.out);
        }
        const Json clip = w.clip(project);
        EXPECT_EQ(clip["state"], "RAW");
        EXPECT_EQ(clip["source_type"], "video");
        EXPECT_EQ(clip["input_asset"]["asset_type"], "sequence");
        EXPECT_EQ(clip["input_asset"]["frame_count"], 4);
        EXPECT_TRUE(fs::is_regular_file(project / ".tessaly/video_metadata.json"));
        w.tracks(project);
    }
}

// An extraction cut short (the program killed while the frames came in) leaves a clip the
// scan finds EXTRACTING; the next command that needs the frames makes them whole again.
TEST(MovieClip, AnExtractionCutShortIsTakenUpByTheNextCommand) {
    World w;
    // What a kill -9 half-way leaves: the started-marker, two frames moved in, the rest
    // staged, no done marker.
    const fs::path project = w.cut_short_import();
    const fs::path master = project / "source/plate_1/frames";
    fs::create_directories(master / ".extract_staging-4242");
    fs::rename(master / "frame_1003.png", master / ".extract_staging-4242/frame_1003.png");
    fs::remove(master / "frame_1004.png");
    EXPECT_EQ(w.clip(project)["state"], "EXTRACTING");

    const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "3", "--text", "yellow"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    EXPECT_NE(layer.err.find("extracting the frames"), std::string::npos) << text_of(layer);
    EXPECT_EQ(tsy::testing::names_in(master),
              (std::vector<std::string>{"frame_1001.png", "frame_1002.png", "frame_1003.png", "frame_1004.png"}));
    EXPECT_FALSE(fs::exists(master / ".extract_started"));
    EXPECT_FALSE(fs::exists(master / ".extract_staging-4242"));
    EXPECT_EQ(w.clip(project)["state"], "RAW");
}

// A movie's extraction cut short, then the movie moved away (a share unmounted) before
// anything took the extraction up: the clip says which movie it misses on every road, the
// clip record, add-layer and run-job, rather than vanish or run on a clip without frames;
// the movie put back, the next command extracts it and the track runs.
TEST(MovieClip, AClipWhoseMovieWentAwayAfterACutShortImportNamesIt) {
    struct Case {
        const char* what;
        int kept;  // frames moved in before the cut
    };
    for (const Case& c : {Case{"two frames in", 2}, Case{"no frame in", 0}}) {
        SCOPED_TRACE(c.what);
        World w;
        const fs::path project = w.cut_short_import();
        const fs::path master = project / "source/plate_1/frames";
        for (int f = c.kept; f < 4; ++f) fs::remove(master / ("frame_" + std::to_string(1001 + f) + ".png"));
        if (c.kept == 0) fs::remove_all(master);
        const fs::path away = w.tmp / "elsewhere.mkv";
        fs::rename(w.movie, away);

        const std::string missing = "Source movie missing: " + w.movie.string();
        const Json clip = w.clip(project);
        ASSERT_TRUE(clip.is_object()) << tsy::json::dumps(clip);
        EXPECT_EQ(clip["state"], "ERROR");
        EXPECT_EQ(clip["error_message"], missing);
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
        EXPECT_NE(layer.exit_code, 0) << text_of(layer);
        EXPECT_NE(layer.err.find(missing), std::string::npos) << text_of(layer);
        // A whole-clip matte: a job that needs no layer reaches the clip itself.
        const sp::RunResult job = app({"run-job", project.string(), "--kind", "mematte_alpha"});
        EXPECT_NE(job.exit_code, 0) << text_of(job);
        EXPECT_NE((job.out + job.err).find(missing), std::string::npos) << text_of(job);

        fs::rename(away, w.movie);
        ASSERT_NO_FATAL_FAILURE(w.tracks(project));
    }
}

// The program killed (kill -9) while it extracts a real movie: the scan finds the clip
// EXTRACTING, and the next command that needs the frames makes every one of them.
TEST(MovieClip, AKilledExtractionIsTakenUpWhole) {
    const fs::path megamind = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    std::error_code ec;
    if (!fs::is_regular_file(megamind, ec)) GTEST_SKIP() << "Megamind.avi of the opencv-doc package is not installed";
    World w;
    sp::Child child = sp::spawn({.argv = {TESSALY_APP, "create-project", megamind.string()},
                                 .stdout_mode = sp::Stdio::pipe,
                                 .stderr_mode = sp::Stdio::pipe});
    // Kill it once the extraction reports its first frames.
    std::string err = stderr_until(child, "extract 2");
    child.signal_group(SIGKILL);
    child.wait();
    ASSERT_NE(err.find("extract 2"), std::string::npos) << err;
    fs::path project;
    for (const auto& e : fs::directory_iterator(w.tmp / "Projects")) project = e.path();
    ASSERT_FALSE(project.empty());
    EXPECT_EQ(w.clip(project)["state"], "EXTRACTING");

    const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "269", "--box", "0.4", "0.4", "0.6", "0.6"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    const Json clip = w.clip(project);
    EXPECT_EQ(clip["state"], "RAW");
    EXPECT_EQ(clip["input_asset"]["frame_count"], 270);
    EXPECT_EQ(tsy::testing::names_in(project / "source/plate_1/frames").size(), 270u);
}

// What FFmpeg cannot read as a movie is refused naming it: no project is made by
// create-project, and a project it was imported into stays free.
TEST(MovieClip, WhatIsNoMovieIsRefusedAndTheProjectStaysFree) {
    World w;
    tsy::testing::write_file(w.tmp / "footage/notes.avi", "a shot list, not a movie");
    const fs::path missing = w.tmp / "footage/quay0.mkv";
    for (const fs::path& bad : {w.tmp / "footage/notes.avi", missing}) {
        SCOPED_TRACE(bad.string());
        const sp::RunResult made = app({"create-project", bad.string(), "--quiet"});
        EXPECT_NE(made.exit_code, 0) << text_of(made);
        EXPECT_NE(made.err.find(bad.string()), std::string::npos) << text_of(made);
        EXPECT_TRUE(!fs::exists(w.tmp / "Projects") || fs::is_empty(w.tmp / "Projects"));
    }
    const sp::RunResult empty = app({"create-project", "--name", "Quay"});
    ASSERT_EQ(empty.exit_code, 0) << text_of(empty);
    const fs::path project = first_line(empty.out);
    const sp::RunResult refused = app({"import", project.string(), (w.tmp / "footage/notes.avi").string(), "--copy"});
    EXPECT_NE(refused.exit_code, 0) << text_of(refused);
    EXPECT_NE(refused.err.find("notes.avi"), std::string::npos) << text_of(refused);
    const sp::RunResult taken = app({"import", project.string(), w.movie.string()});
    EXPECT_EQ(taken.exit_code, 0) << text_of(taken);
}

// Whether anything opened `file` while `act` ran, seen by the kernel (an inotify watch),
// not by what the program says.
bool opened_while(const fs::path& file, const std::function<void()>& act) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0) << file;
    act();
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    return n > 0;
}

// A received movie project that ships without its frames, whose copied movie is no movie
// but a text naming a movie elsewhere (a playlist, a concatenation list), or something
// else FFmpeg would not take for a movie: every command that scans, counts, extracts or
// reads it refuses it naming the file, and the movie it names is never opened.
TEST(MovieClip, AReceivedMovieThatIsNoMovieIsRefusedOnEveryRoad) {
    World w;
    const fs::path outside = w.tmp / "receiver" / "private.mkv";
    fs::create_directories(outside.parent_path());
    fs::copy_file(w.movie, outside);
    const std::string url = "file://" + outside.string();
    const std::pair<const char*, std::string> non_movies[] = {
        {"HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"concatenation list", "ffconcat version 1.0\nfile '" + outside.string() + "'\n"},
        {"DASH manifest", "<?xml version=\"1.0\"?><MPD><Period><AdaptationSet><Representation><BaseURL>" + url +
                              "</BaseURL></Representation></AdaptationSet></Period></MPD>"},
        {"a URL alone", url + "\n"},
    };
    for (const auto& [what, text] : non_movies) {
        SCOPED_TRACE(what);
        const sp::RunResult made = app({"create-project", w.movie.string(), "--copy", "--quiet"});
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path project = first_line(made.out);
        fs::path stored;
        for (const auto& e : fs::directory_iterator(project / "source"))
            if (e.is_regular_file()) stored = e.path();
        ASSERT_FALSE(stored.empty()) << "the copied movie";
        fs::remove_all(project / "source/plate_1");
        tsy::testing::write_file(stored, text);

        const std::vector<std::vector<std::string>> refused = {
            {"add-layer", project.string(), "--frame", "0", "--box", "0.1", "0.1", "0.5", "0.5"},
            {"contact-sheet", project.string(), "--out", (w.tmp / "sheet.png").string()},
            {"run-job", project.string(), "--kind", "mematte_alpha"},
            {"create-project", stored.string(), "--quiet"},
        };
        EXPECT_FALSE(opened_while(outside, [&] {
            const Json clip = w.clip(project);
            EXPECT_EQ(clip["input_asset"]["frame_count"], 0) << clip.dump();
            for (const std::vector<std::string>& args : refused) {
                SCOPED_TRACE(args.front());
                const sp::RunResult r = app(args);
                EXPECT_NE(r.exit_code, 0) << text_of(r);
                EXPECT_NE(r.err.find(stored.string()), std::string::npos) << "the refusal names the file\n"
                                                                          << text_of(r);
            }
        })) << "the movie the text names was opened";
        EXPECT_FALSE(fs::exists(w.tmp / "sheet.png"));
    }
}

// A sequence with holes is taken, and both the import and the clip record say how its
// frames are numbered.
TEST(SequenceClip, HolesAreReportedAtImportAndByTheClip) {
    World w;
    const fs::path seq = w.tmp / "plates/holes";
    fs::create_directories(seq);
    for (int n : {1001, 1002, 1003, 1005, 1007})
        cv::imwrite((seq / ("plate." + std::to_string(n) + ".png")).string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(n % 200)));
    const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
    ASSERT_EQ(made.exit_code, 0) << text_of(made);
    EXPECT_NE(made.err.find("(1004, 1006)"), std::string::npos) << text_of(made);
    const Json clip = w.clip(first_line(made.out));
    ASSERT_EQ(clip["warnings"].size(), 1u) << clip.dump();
    EXPECT_NE(clip["warnings"][0].get<std::string>().find("1001 to 1005"), std::string::npos) << clip.dump();
}

// Start frames outside what frame names carry are refused naming the option and the range.
TEST(SequenceClip, AStartFrameNamesCannotCarryIsRefused) {
    World w;
    const fs::path seq = w.tmp / "plates/quay";
    fs::create_directories(seq);
    for (int n = 1; n <= 2; ++n)
        cv::imwrite((seq / ("quay." + std::to_string(n) + ".png")).string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(9)));
    for (const char* start : {"-5", "1234567890123456789", "9223372036854775807", "99999999999999999999"}) {
        SCOPED_TRACE(start);
        const sp::RunResult made = app({"create-project", seq.string(), "--start-frame", start, "--quiet"});
        EXPECT_NE(made.exit_code, 0) << text_of(made);
        EXPECT_NE(made.err.find("--start-frame"), std::string::npos) << text_of(made);
        EXPECT_NE(made.err.find("0 to 999999999999999999"), std::string::npos) << text_of(made);
    }
    EXPECT_TRUE(!fs::exists(w.tmp / "Projects") || fs::is_empty(w.tmp / "Projects"));
}

// A project file cut short is an error naming the file, for every command, and is never
// written over.
TEST(ProjectFile, AFileCutShortIsAnErrorNamingIt) {
    World w;
    const sp::RunResult made = app({"create-project", w.movie.string(), "--quiet"});
    ASSERT_EQ(made.exit_code, 0) << text_of(made);
    const fs::path project = first_line(made.out);
    fs::path file;
    for (const auto& e : fs::directory_iterator(project))
        if (e.path().extension() == ".tsy") file = e.path();
    ASSERT_FALSE(file.empty());
    const std::string whole = tsy::testing::read_file(file);
    ASSERT_GT(whole.size(), 60u);
    const std::vector<std::vector<std::string>> commands = {
        {"show-project", project.string()},
        {"clip", project.string()},
        {"add-layer", project.string(), "--frame", "0", "--text", "yellow"},
        {"run-job", project.string()},
        {"run-job", project.string(), "--kind", "mematte_alpha", "--layers", "1"},
        {"import", project.string(), w.movie.string()},
    };
    // Damaged as a crash, a hand edit or another program leaves it.
    const std::pair<const char*, std::string> damages[] = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"a stray comma", whole.substr(0, whole.rfind('}')) + ",}"},
        {"a list", "[" + whole + "]"},
    };
    for (const auto& [what, damaged] : damages) {
        tsy::testing::write_file(file, damaged);
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(what) + ": " + args.front());
            const sp::RunResult r = app(args);
            EXPECT_NE(r.exit_code, 0) << text_of(r);
            EXPECT_NE(r.err.find(file.string()), std::string::npos) << text_of(r);
            EXPECT_EQ(r.err.find("has no layers"), std::string::npos) << text_of(r);
            EXPECT_EQ(tsy::testing::read_file(file), damaged);
        }
    }
}


// A still given by its file comes in as its folder's stills do (decoded and encoded alike,
// numbered from its name), a movie takes the start frame asked for, and a movie FFmpeg
// probes but cannot decode is refused naming the user's file, leaving the project free.
TEST(ClipSources, AStillByItsFileAMovieStartFrameAndAMovieThatDoesNotDecode) {
    World w;
    const fs::path still = w.tmp / "plates/plate.1001.exr";
    fs::create_directories(still.parent_path());
    ASSERT_TRUE(cv::imwrite(still.string(), cv::Mat(12, 16, CV_32FC3, cv::Scalar(0.18, 0.18, 0.18))));
    const sp::RunResult one = app({"create-project", still.string(), "--quiet"});
    ASSERT_EQ(one.exit_code, 0) << text_of(one);
    const fs::path first = first_line(one.out);
    EXPECT_EQ(tsy::testing::names_in(first / "source/plate_1/frames"), (std::vector<std::string>{"frame_1001.png"}));
    const cv::Mat master = cv::imread((first / "source/plate_1/frames/frame_1001.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(master.empty());
    EXPECT_EQ(master.at<cv::Vec3b>(4, 4), cv::Vec3b(118, 118, 118)) << "linear 0.18 through the sRGB curve";
    EXPECT_EQ(w.clip(first)["source_type"], "sequence");

    const sp::RunResult numbered = app({"create-project", w.movie.string(), "--start-frame", "1", "--quiet"});
    ASSERT_EQ(numbered.exit_code, 0) << text_of(numbered);
    EXPECT_EQ(tsy::testing::names_in(first_line(numbered.out) / fs::path("source/plate_1/frames")),
              (std::vector<std::string>{"frame_0001.png", "frame_0002.png", "frame_0003.png", "frame_0004.png"}));

    // Every frame's picture data wiped: the container still lists them.
    const fs::path wiped = w.tmp / "footage/wiped.avi";
    const sp::RunResult mjpeg = ffmpeg_test_movie(wiped, {"testsrc=size=64x48:rate=24", "-frames:v", "3", "-c:v", "mjpeg"});
    ASSERT_EQ(mjpeg.exit_code, 0) << text_of(mjpeg);
    std::string bytes = tsy::testing::read_file(wiped);
    for (std::size_t at = bytes.find("\xff\xd8\xff"); at != std::string::npos; at = bytes.find("\xff\xd8\xff", at + 400))
        bytes.replace(at, 400, std::string(400, '\0'));
    tsy::testing::write_file(wiped, bytes);
    const sp::RunResult empty = app({"create-project", "--name", "Wiped"});
    ASSERT_EQ(empty.exit_code, 0) << text_of(empty);
    const fs::path project = first_line(empty.out);
    const sp::RunResult refused = app({"import", project.string(), wiped.string(), "--copy", "--quiet"});
    EXPECT_NE(refused.exit_code, 0) << text_of(refused);
    const std::size_t said = refused.err.find("tessaly-app: ");
    ASSERT_NE(said, std::string::npos) << text_of(refused);
    const std::string error = first_line(refused.err.substr(said));
    EXPECT_NE(error.find(wiped.string()), std::string::npos) << error;
    EXPECT_EQ(error.find((project / "source").string()), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(project / "source"));
    const sp::RunResult shown = app({"show-project", project.string()});
    ASSERT_EQ(shown.exit_code, 0) << text_of(shown);
    EXPECT_EQ(tsy::json::loads(shown.out)["has_clip"], false);
}

// The FFmpeg processes that decode `movie` into frames, zombies left out. (The frames go to
// a folder FFmpeg is handed through the command's own descriptor, so its command line names
// the movie, not the project's folder.)
std::vector<int> extractors_of(const fs::path& movie) {
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is looked at reads as nothing.
        const std::string line = tsy::testing::read_file(it->path() / "cmdline");
        if (line.rfind("ffmpeg", 0) != 0 || line.find(movie.string()) == std::string::npos ||
            line.find("image2") == std::string::npos)
            continue;
        if (tsy::testing::process_lives(std::stoi(pid))) out.push_back(std::stoi(pid));
    }
    return out;
}

// A command that extracts a movie, killed outright or stopped by a signal while FFmpeg
// makes the frames: FFmpeg ends with it, and the next command that needs the frames makes
// every one of them.
TEST(MovieClip, TheExtractionEndsWithItsCommand) {
    World w;
    constexpr int kLongFrames = 480;
    const fs::path movie = w.tmp / "footage" / "long.mkv";
    const sp::RunResult made = ffmpeg_test_movie(
        movie, {"testsrc2=size=640x360:rate=24", "-frames:v", std::to_string(kLongFrames), "-c:v", "mpeg4", "-q:v", "8"});
    ASSERT_EQ(made.exit_code, 0) << text_of(made);
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(::strsignal(sig));
        const fs::path dest = w.tmp / ("dest-" + std::to_string(sig));
        fs::create_directories(dest);
        // On one core, so FFmpeg has seconds of work left when the command ends.
        sp::Child child = sp::spawn({.argv = {"taskset", "-c", "0", TESSALY_APP, "create-project", movie.string(),
                                              "--dest", dest.string()},
                                     .stdout_mode = sp::Stdio::pipe,
                                     .stderr_mode = sp::Stdio::pipe,
                                     .search_path = true});
        std::string err = stderr_until(child, "extract 2");
        ASSERT_NE(err.find("extract 2"), std::string::npos) << err;
        fs::path project;
        for (const auto& e : fs::directory_iterator(dest)) project = e.path();
        ASSERT_FALSE(project.empty());
        ASSERT_FALSE(extractors_of(movie).empty()) << "FFmpeg is making the frames";
        child.send_signal(sig);  // the program alone, as kill(1) sends it
        err += stderr_until(child, "");
        EXPECT_EQ(child.wait(), -sig) << err;
        if (sig == SIGTERM) {
            EXPECT_NE(err.find("SIGTERM received: stopping the extraction"), std::string::npos) << err;
        }
        std::vector<int> left = extractors_of(movie);
        for (int i = 0; i < 20 && !left.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            left = extractors_of(movie);
        }
        EXPECT_TRUE(left.empty()) << "FFmpeg outlived the command: pid " << (left.empty() ? 0 : left.front());
        for (int pid : left) ::kill(pid, SIGKILL);

        const sp::RunResult layer =
            app({"add-layer", project.string(), "--frame", "0", "--box", "0.4", "0.4", "0.6", "0.6"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        EXPECT_EQ(w.clip(project)["state"], "RAW");
        EXPECT_EQ(tsy::testing::names_in(project / "source/plate_1/frames").size(),
                  static_cast<std::size_t>(kLongFrames));
    }
}

}  // namespace app_clip_import_test
