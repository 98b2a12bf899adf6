// Folders and files named in an older encoding, as shared storage keeps them: a name that
// is not UTF-8 reaches the project records, the segmentation and removal servers and back
// as the same bytes, so every road runs on it as on a plain ASCII name.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/tests/app_child.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"

namespace app_byte_paths_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using app_child::app;
using app_child::first_line;
using app_child::text_of;

// "Széne" as a Latin-1 system writes it: the é is the one byte 0xE9.
const std::string LATIN1_SCENE = "Sz\xe9ne";

constexpr int FRAMES = 6;

// A yellow disc crossing a grey quay, in linear light, as floats.
std::vector<cv::Mat> quay_shot() {
    std::vector<cv::Mat> out;
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat f(48, 64, CV_32FC3, cv::Scalar::all(90 / 255.0));
        cv::circle(f, {12 + 6 * i, 24}, 8, cv::Scalar(240 / 255.0, 220 / 255.0, 0.0), -1);  // red, green, blue
        out.push_back(f);
    }
    return out;
}

struct World {
    tsy::testing::TempDir tmp{"tsy-app-bytes"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};

    World() {
        fs::create_directories(tmp / "tmp");
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe,
                                              .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
    }

    fs::path create(std::vector<std::string> args) const {
        args.insert(args.begin(), "create-project");
        args.push_back("--quiet");
        const sp::RunResult made = app(args);
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        return made.exit_code == 0 ? fs::path(first_line(made.out)) : fs::path();
    }

    // A layer on the disc and a track through the clip: every mask is there.
    static void track(const fs::path& project) {
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const sp::RunResult job = app({"run-job", project.string()});
        ASSERT_EQ(job.exit_code, 0) << text_of(job);
        EXPECT_NE(job.out.find(": completed\n"), std::string::npos) << text_of(job);
        EXPECT_EQ(job.err.find("does not exist"), std::string::npos) << text_of(job);
        for (int f = 0; f < FRAMES; ++f) {
            const fs::path mask = project / "alpha/Hard/layer_1" / ("layer_1." + std::to_string(1001 + f) + ".png");
            EXPECT_TRUE(fs::is_regular_file(mask)) << mask;
        }
    }
};

// The removal of the first layer, run to its end; its version folder.
fs::path removal(const fs::path& project) {
    const sp::RunResult r = sp::run(
        {.argv = {TESSALY_APP, "run-job", project.string(), "--kind", "void_cleanup", "--params",
                  R"({"layer_id": 1, "prompt": "an empty quay", "num_inference_steps": 2})"},
         .stdout_mode = sp::Stdio::pipe,
         .stderr_mode = sp::Stdio::pipe},
        tsy::testing::hang_guard());
    EXPECT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.out.find(": completed\n"), std::string::npos) << text_of(r);
    const fs::path versions = project / "cleanup/Cleanup/layer_1";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(versions, ec))
        if (fs::is_regular_file(entry.path() / "params.json")) return entry.path();
    ADD_FAILURE() << "no removal version under " << versions << ": " << tsy::testing::names_in(versions).size()
                  << " entries";
    return {};
}

// Every picture a removal delivered, by its name inside the version folder.
std::map<std::string, cv::Mat> delivered(const fs::path& version) {
    std::map<std::string, cv::Mat> out;
    for (const auto& entry : fs::recursive_directory_iterator(version)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".exr" && ext != ".tif" && ext != ".tiff" && ext != ".png") continue;
        out[fs::relative(entry.path(), version).string()] = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
    }
    return out;
}

// The project file's text.
std::string project_record(const fs::path& project) {
    for (const auto& entry : fs::directory_iterator(project))
        if (entry.path().extension() == ".tsy") return tsy::testing::read_file(entry.path());
    ADD_FAILURE() << "no project file in " << project;
    return {};
}

Json params_of(const fs::path& version) {
    const std::string text = tsy::testing::read_file(version / "params.json");
    try {
        return tsy::json::loads(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << version / "params.json" << ": " << e.what() << "\n" << text.substr(0, 300);
        return Json::object();
    }
}

// The same linear plate in a folder named in Latin-1 and in an ASCII folder: the project
// records the folder's own bytes, the track runs, and the removal reaches the plate and
// delivers in its values exactly what it delivers for the ASCII folder.
TEST(BytePaths, APlateInAFolderNamedInLatin1IsTrackedAndRemovedAsInAnAsciiFolder) {
    struct Case {
        const char* what;
        const char* ext;
        int depth;
    };
    const Case cases[] = {{"linear EXR", ".exr", CV_32F}, {"16-bit TIFF", ".tif", CV_16U}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::vector<cv::Mat> shot = quay_shot();
        std::map<std::string, fs::path> versions;
        for (const std::string& folder : {std::string("Scene"), LATIN1_SCENE}) {
            SCOPED_TRACE(folder);
            const fs::path plates = w.tmp / "plates" / folder;
            fs::create_directories(plates);
            for (int i = 0; i < FRAMES; ++i) {
                const fs::path file = plates / ("quay." + std::to_string(1001 + i) + c.ext);
                if (c.depth == CV_32F) {
                    cv::Mat bgr;
                    cv::cvtColor(shot[static_cast<std::size_t>(i)], bgr, cv::COLOR_RGB2BGR);
                    ASSERT_TRUE(cv::imwrite(file.string(), bgr));
                } else {
                    cv::Mat d;
                    shot[static_cast<std::size_t>(i)].convertTo(d, CV_16U, 65535.0);
                    tsy::testing::write_tiff(file, d, {});
                }
            }
            const fs::path project = w.create({plates.string(), "--name", folder == LATIN1_SCENE ? "Latin" : "Ascii"});
            ASSERT_FALSE(project.empty());
            // The record holds the folder as it is on disk, not a replacement character.
            const std::string record = project_record(project);
            EXPECT_EQ(record.find("\\ufffd"), std::string::npos) << record;
            EXPECT_NE(record.find(folder == LATIN1_SCENE ? "Sz\\udce9ne" : "Scene"), std::string::npos)
                << record;
            World::track(project);
            versions[folder] = removal(project);
            ASSERT_FALSE(versions[folder].empty());
        }
        const Json ascii = params_of(versions["Scene"]), latin = params_of(versions[LATIN1_SCENE]);
        const std::string encoding = latin["params"].value("plate_encoding", std::string());
        EXPECT_EQ(encoding, ascii["params"].value("plate_encoding", std::string()));
        EXPECT_EQ(encoding, c.depth == CV_32F ? "linear" : ascii["params"].value("plate_encoding", std::string()));
        EXPECT_FALSE(encoding.empty());
        const auto a = delivered(versions["Scene"]), b = delivered(versions[LATIN1_SCENE]);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [name, picture] : a) {
            const auto other = b.find(name);
            ASSERT_NE(other, b.end()) << name;
            ASSERT_EQ(picture.size(), other->second.size()) << name;
            ASSERT_EQ(picture.type(), other->second.type()) << name;
            EXPECT_EQ(cv::norm(picture, other->second, cv::NORM_INF), 0) << name;
        }
    }
}

// A movie named in Latin-1, and a projects folder named so: the project is made, its clip
// is the movie's, and the track reaches the segmentation server with the folder's bytes.
TEST(BytePaths, AMovieOrAProjectsFolderNamedInLatin1IsImportedAndTracked) {
    struct Case {
        const char* what;
        std::string movie_name;
        std::string dest;  // empty: the projects folder
    };
    const Case cases[] = {{"a movie named in Latin-1", LATIN1_SCENE + ".mov", ""},
                          {"a projects folder named in Latin-1", "quay.mov", "Projekte_\xe9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const fs::path stills = w.tmp / "stills";
        fs::create_directories(stills);
        const std::vector<cv::Mat> shot = quay_shot();
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat bgr8;
            shot[static_cast<std::size_t>(i)].convertTo(bgr8, CV_8U, 255.0);
            cv::cvtColor(bgr8, bgr8, cv::COLOR_RGB2BGR);
            char file[64];
            std::snprintf(file, sizeof file, "quay.%04d.png", 1 + i);
            ASSERT_TRUE(cv::imwrite((stills / file).string(), bgr8));
        }
        const fs::path movie = w.tmp / "Latin_1" / c.movie_name;
        fs::create_directories(movie.parent_path());
        const sp::RunResult made = app_child::movie_of_stills(stills / "quay.%04d.png", movie);
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
        std::vector<std::string> args = {movie.string()};
        if (!c.dest.empty()) {
            fs::create_directories(w.tmp / c.dest);
            args.insert(args.end(), {"--dest", (w.tmp / c.dest).string()});
        }
        const fs::path project = w.create(args);
        ASSERT_FALSE(project.empty());
        if (!c.dest.empty()) {
            EXPECT_EQ(project.parent_path(), w.tmp / c.dest);
        }
        const sp::RunResult shown = app({"clip", project.string()});
        ASSERT_EQ(shown.exit_code, 0) << text_of(shown);
        const Json clip = tsy::json::loads(shown.out)["clip"];
        EXPECT_EQ(clip["source_type"], "video") << shown.out;
        EXPECT_EQ(clip["input_asset"]["frame_count"], FRAMES) << shown.out;
        World::track(project);
    }
}

// A project and a layer named in Latin-1 keep the bytes they were given, in the project
// file and in what the application answers.
TEST(BytePaths, ANameGivenInLatin1IsKeptAsGiven) {
    World w;
    const fs::path plates = w.tmp / "plates/quay";
    fs::create_directories(plates);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(90, 90, 90));
        ASSERT_TRUE(cv::imwrite((plates / ("quay." + std::to_string(1001 + i) + ".png")).string(), frame));
    }
    const fs::path project = w.create({plates.string(), "--name", LATIN1_SCENE});
    ASSERT_FALSE(project.empty());
    const sp::RunResult layer =
        app({"add-layer", project.string(), "--frame", "0", "--text", "yellow", "--name", LATIN1_SCENE});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    // The session numbers the names it is given.
    EXPECT_EQ(tsy::json::loads(layer.out).value("name", std::string()), LATIN1_SCENE + " 1") << layer.out;
    const std::string record = project_record(project);
    EXPECT_EQ(record.find("\\ufffd"), std::string::npos) << record;
    const Json doc = tsy::json::loads(record);
    EXPECT_EQ(doc.value("display_name", std::string()), LATIN1_SCENE + " 1") << record;
}

}  // namespace app_byte_paths_test
