// The headless application as a child process, on a small image-sequence project: layers
// with text prompts, and a track job whose session reaches the project file whatever the
// job's end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"

namespace app_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

struct AppWorld {
    tsy::testing::TempDir tmp{"tsy-app"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()}};
    fs::path project;

    AppWorld() {
        // The CPU engine's model folder, as the server's setup program writes it.
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe,
                                              .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        const fs::path seq = tmp / "plates" / "quay";
        fs::create_directories(seq);
        for (int i = 0; i < 4; ++i) {
            cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(90, 90, 90));
            cv::circle(frame, {14 + 8 * i, 24}, 8, cv::Scalar(0, 220, 240), -1);
            char file[64];
            std::snprintf(file, sizeof file, "quay.%04d.png", 1001 + i);
            cv::imwrite((seq / file).string(), frame);
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        project = made.out.substr(0, made.out.find('\n'));
    }

    static sp::RunResult app(std::vector<std::string> args) {
        args.insert(args.begin(), TESSALY_APP);
        return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    }

    Json stored_session() const {
        const std::optional<Json> doc = tsy::project::read_project_json(project);
        return doc && doc->contains("promptbench") ? doc->at("promptbench") : Json();
    }
};

TEST(AddLayer, TextPromptsGoOnTheKeyframe) {
    AppWorld w;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        Json texts;  // of the new keyframe; null when refused
        std::string error;
    };
    const Case cases[] = {
        {{"--text", "yellow"}, 0, {"yellow"}, ""},
        {{"--text", "yellow", "--text", "red car", "--box", "0.1", "0.1", "0.5", "0.5"}, 0, {"yellow", "red car"}, ""},
        {{"--text", "  "}, 2, nullptr, "a text prompt must not be blank"},
        {{}, 2, nullptr, "a layer needs a box, a pin or a text on its keyframe"},
        {{"--pin", "0.3", "0.5"}, 2, nullptr, "a track cannot start from pins alone"},
        {{"--pin", "0.3", "0.5", "--minus-pin", "0.6", "0.5"}, 2, nullptr, "a track cannot start from pins alone"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"add-layer", w.project.string(), "--frame", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(tsy::json::dumps(Json(c.args)));
        const Json before = w.stored_session();
        const sp::RunResult r = w.app(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << text_of(r);
        if (c.exit_code != 0) {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_EQ(w.stored_session(), before) << "a refused layer leaves the file as it was";
            continue;
        }
        const Json out = tsy::json::loads(r.out);
        EXPECT_EQ(out.at("prompt").at("texts"), c.texts);
        EXPECT_EQ(out.at("counts").at("text"), c.texts.size());
    }
}

// The track gives a session without a usable run id a new one before anything else; the
// file holds it after the job, whether the job completed or failed.
TEST(RunJob, TheSessionGoesBackIntoTheProjectFileWhateverTheEnd) {
    struct Case {
        const char* name;
        bool break_inflight;  // a file where the track's in-flight folders go
        std::string status;
    };
    const Case cases[] = {{"completed", false, "completed"}, {"failed", true, "failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        // A run id the track does not accept: it makes a new one.
        tsy::project::detail::_edit_project_json(w.project, [](Json& doc) { doc["promptbench"]["run_id"] = "stale"; });
        if (c.break_inflight) tsy::testing::write_file(w.project / "alpha/Hard/_inflight", "not a folder");

        const sp::RunResult job = w.app({"run-job", w.project.string()});
        EXPECT_NE(job.out.find(": " + c.status + "\n"), std::string::npos) << text_of(job);
        EXPECT_EQ(job.exit_code, c.status == "completed" ? 0 : 1);
        const std::string run_id = w.stored_session().value("run_id", "");
        EXPECT_NE(run_id, "stale") << "the session the job left is in the file";
        EXPECT_GE(run_id.size(), 8u) << run_id;
        EXPECT_EQ(w.stored_session().at("layers").size(), 1u);
    }
}

// The user's queue setting "don't start new jobs on their own" holds the jobs the desktop
// application queues; the one job typed on the command line still runs.
TEST(RunJob, RunsItsJobWhenTheQueueHoldsNewJobs) {
    AppWorld w;
    const fs::path config = w.tmp / "config";
    tsy::testing::write_file(config / "Tessaly/settings.json", R"({"queue/auto_start": false})");
    const tsy::testing::ScopedEnv xdg{{"XDG_CONFIG_HOME", config.string()}};
    const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    const sp::RunResult job = w.app({"run-job", w.project.string()});
    EXPECT_EQ(job.exit_code, 0) << text_of(job);
    EXPECT_NE(job.out.find(": completed\n"), std::string::npos) << text_of(job);
    EXPECT_EQ(tsy::testing::read_file(config / "Tessaly/settings.json"), R"({"queue/auto_start": false})")
        << "the user's setting stays as it was";
}

// A track whose every layer found nothing is a failed job: the program says which layer
// and why, and ends with a non-zero status.
TEST(RunJob, ATrackThatFoundNothingFailsNamingTheLayer) {
    AppWorld w;
    const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "face"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    const sp::RunResult job = w.app({"run-job", w.project.string()});
    EXPECT_EQ(job.exit_code, 1) << text_of(job);
    EXPECT_NE(job.out.find(": failed\n"), std::string::npos) << text_of(job);
    EXPECT_NE(job.out.find("Nothing was tracked: 'Layer 1' (layer 1): no prompt found the object."), std::string::npos)
        << text_of(job);
}

// A track that cannot start any layer it was asked for is a failed job naming the layer
// and why, and leaves no mask; a layer the track leaves out (locked, hidden) is named so.
TEST(RunJob, ATrackThatCannotStartFailsNamingTheLayerAndWhy) {
    const auto keyframes = [](Json& doc) -> Json& { return doc["promptbench"]["objects"]["1"]["keyframes"]; };
    const auto move_keyframe = [&](std::int64_t to) {
        return [&, to](Json& doc) {
            Json kf = keyframes(doc)["0"];
            kf["frame_index"] = to;
            keyframes(doc).erase("0");
            keyframes(doc)[std::to_string(to)] = kf;
        };
    };
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        std::string error;
    };
    const std::string layer = "'Layer 1' (layer 1)";
    const std::string no_start = layer + ": no keyframe prompt in frames 1001-1004 that the tracker can start from";
    const Case cases[] = {
        {"a keyframe past the clip's end", move_keyframe(10), no_start},
        {"a keyframe before the clip's start", move_keyframe(-1), no_start},
        {"plus pins alone",
         [&](Json& doc) { keyframes(doc)["0"]["prompt"] = Json{{"points", {{0.3, 0.5}}}, {"labels", {1}}}; }, no_start},
        {"a correction never previewed",
         [&](Json& doc) {
             keyframes(doc)["2"] = Json{{"frame_index", 2},
                                        {"prompt", {{"points", {{0.3, 0.5}}}, {"labels", {1}}}},
                                        {"is_corrective", true}};
         },
         layer + ": a correction has no preview mask yet"},
        {"the only layer locked", [](Json& doc) { doc["promptbench"]["layers"][0]["locked"] = true; },
         "every layer is left out: " + layer + " is locked"},
        {"the only layer hidden", [](Json& doc) { doc["promptbench"]["layers"][0]["visible"] = false; },
         "every layer is left out: " + layer + " is hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppWorld w;
        const sp::RunResult made =
            w.app({"add-layer", w.project.string(), "--frame", "0", "--box", "0.1", "0.2", "0.5", "0.8"});
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
        tsy::project::detail::_edit_project_json(w.project, c.edit);
        const sp::RunResult job = w.app({"run-job", w.project.string()});
        EXPECT_EQ(job.exit_code, 1) << text_of(job);
        EXPECT_NE(job.out.find(": failed\n"), std::string::npos) << text_of(job);
        EXPECT_NE(job.out.find("error: RuzevuzidError: Nothing was tracked: " + c.error), std::string::npos)
            << text_of(job);
        EXPECT_EQ(job.err.find("already have masks"), std::string::npos) << text_of(job);
        std::size_t masks = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(w.project / "alpha/Hard", ec), end; !ec && it != end; it.increment(ec))
            masks += it->path().extension() == ".png";
        EXPECT_EQ(masks, 0u) << "no mask is made";
    }

    // Beside a layer it tracks, a locked layer is named as left out, and the job completes.
    AppWorld w;
    for (const char* name : {"Quay", "Sign"}) {
        const sp::RunResult made = w.app({"add-layer", w.project.string(), "--frame", "0", "--name", name, "--text",
                                          "yellow"});
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
    }
    tsy::project::detail::_edit_project_json(w.project,
                                             [](Json& doc) { doc["promptbench"]["layers"][1]["locked"] = true; });
    const sp::RunResult job = w.app({"run-job", w.project.string()});
    EXPECT_EQ(job.exit_code, 0) << text_of(job);
    EXPECT_NE(job.err.find("] Left out of the track: 'Sign 1' (layer 2) is locked.\n"), std::string::npos)
        << text_of(job);
}

// A compositor draws the next layer while a track runs: the job's end leaves the layer, and
// its keyframe, in the project file beside what the track made of its own layer.
TEST(RunJob, ALayerAddedWhileTheJobRunsStaysInTheProjectFile) {
    AppWorld w;
    const auto began = std::chrono::steady_clock::now();
    const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    // Each frame takes a while, longer than an edit takes on this machine as it is now (an
    // instrumented build beside a loaded machine took seconds), so the second layer lands
    // in the middle of the track.
    const auto one_edit =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    const std::chrono::milliseconds frame_delay = std::max<std::chrono::milliseconds>(1000ms, 3 * one_edit);
    fs::path fault_file;
    for (const auto& entry : fs::recursive_directory_iterator(w.tmp / "models"))
        if (entry.path().filename() == "sam3.1_multiplex.pt")
            fault_file = entry.path().parent_path() / "cpu_engine_faults.json";
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (w.tmp / "models");
    tsy::testing::write_file(fault_file, "{\"frame_delay_ms\": " + std::to_string(frame_delay.count()) + "}");

    sp::Child job = sp::spawn({.argv = {TESSALY_APP, "run-job", w.project.string()},
                               .stdout_mode = sp::Stdio::null,
                               .stderr_mode = sp::Stdio::null});
    const fs::path published = w.project / "alpha/Hard/layer_1";
    const auto masks = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(published, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".png") ++n;
        return n;
    };
    // However long the job takes to start its server on this machine: only a job that
    // never gets under way fails here.
    tsy::testing::eventually([&] { return masks() >= 1 || !job.running(); }, tsy::testing::hang_guard());
    ASSERT_GE(masks(), 1u) << "the track never got under way";
    const sp::RunResult second =
        w.app({"add-layer", w.project.string(), "--frame", "2", "--name", "Sign", "--box", "0.6", "0.1", "0.9", "0.4"});
    ASSERT_EQ(second.exit_code, 0) << text_of(second);
    EXPECT_LT(masks(), 4u) << "the layer was added while the track still ran";
    EXPECT_EQ(job.wait(60s + 4 * frame_delay).value_or(-999), 0);
    fs::remove(fault_file);

    const Json session = w.stored_session();
    ASSERT_EQ(session.at("layers").size(), 2u) << tsy::json::dumps(session);
    EXPECT_EQ(session.at("layers")[1].at("name"), "Sign 1");
    const std::string sign = tsy::json::dumps(session.at("layers")[1].at("object_id"));
    ASSERT_TRUE(session.at("objects").contains(sign)) << tsy::json::dumps(session);
    EXPECT_TRUE(session.at("objects").at(sign).at("keyframes").contains("2")) << tsy::json::dumps(session.at("objects"));
    EXPECT_EQ(masks(), 4u) << "the track's own layer is whole";
}

// The project folder as typed, relative to the working folder or absolute, names the same
// project: the track's server children get paths that mean the same place.
TEST(RunJob, ARelativeProjectFolderTracksLikeAnAbsoluteOne) {
    struct Case {
        const char* name;
        bool relative;
        std::string tail;
    };
    const Case cases[] = {{"absolute", false, ""}, {"relative", true, ""}, {"relative with a slash", true, "/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppWorld w;
        const std::string typed =
            (c.relative ? w.project.lexically_relative(w.tmp.path()) : w.project).string() + c.tail;
        const auto in_tmp = [&](std::vector<std::string> args) {
            args.insert(args.begin(), TESSALY_APP);
            return sp::run({.argv = std::move(args),
                            .cwd = w.tmp.path(),
                            .stdout_mode = sp::Stdio::pipe,
                            .stderr_mode = sp::Stdio::pipe},
                           tsy::testing::hang_guard());
        };
        const sp::RunResult layer = in_tmp({"add-layer", typed, "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const sp::RunResult job = in_tmp({"run-job", typed});
        EXPECT_EQ(job.exit_code, 0) << text_of(job);
        EXPECT_NE(job.out.find(": completed\n"), std::string::npos) << text_of(job);
        for (int f = 0; f < 4; ++f) {
            const fs::path mask = w.project / "alpha/Hard/layer_1" / ("layer_1." + std::to_string(1001 + f) + ".png");
            EXPECT_TRUE(fs::is_regular_file(mask)) << mask;
        }
    }
}

// The sheet lays each layer's mask over the frames in the layer's colour and says which
// shown frames carry one.
TEST(ContactSheet, ShowsEachLayersMaskInItsColour) {
    AppWorld w;
    const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    cv::Mat mask = cv::Mat::zeros(48, 64, CV_8U);
    mask(cv::Rect(0, 0, 32, 48)).setTo(255);
    fs::create_directories(w.project / "alpha/Hard/layer_1");
    ASSERT_TRUE(cv::imwrite((w.project / "alpha/Hard/layer_1/layer_1.1001.png").string(), mask));

    const fs::path sheet = w.tmp / "sheet.png";
    const sp::RunResult r = w.app({"contact-sheet", w.project.string(), "--out", sheet.string(), "--frames", "2"});
    ASSERT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.out.find("(2 frame(s) of"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("masks on frames 1001\n"), std::string::npos) << r.out;
    const cv::Mat picture = cv::imread(sheet.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    // Two tiles side by side with a 4-pixel gap around them, the legend below.
    EXPECT_EQ(picture.cols, 2 * 64 + 3 * 4);
    ASSERT_GT(picture.rows, 48 + 2 * 4);
    const cv::Mat first = cv::imread((w.project.parent_path().parent_path() / "plates/quay/quay.1001.png").string());
    const auto tile = [&](int x, int y) { return picture.at<cv::Vec3b>(4 + y, 4 + x); };
    const std::string hex = w.stored_session().at("layers").at(0).at("color").get<std::string>();
    const cv::Vec3b colour(std::stoi(hex.substr(5, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
                           std::stoi(hex.substr(1, 2), nullptr, 16));
    EXPECT_NE(tile(10, 40), first.at<cv::Vec3b>(40, 10)) << "inside the mask: tinted";
    EXPECT_NE(tile(10, 40), colour) << "inside the mask: a tint, not a fill";
    EXPECT_EQ(tile(31, 30), colour) << "on the mask's edge: the outline in the layer's colour";
    EXPECT_EQ(tile(50, 40), first.at<cv::Vec3b>(40, 50)) << "outside the mask: the frame as it is";
    // The legend names the layer in its colour, after a swatch of it.
    const cv::Mat legend = picture(cv::Rect(0, 48 + 2 * 4, picture.cols, picture.rows - (48 + 2 * 4)));
    int swatch = 0;
    for (int y = 0; y < legend.rows; ++y)
        for (int x = 0; x < legend.cols; ++x) swatch += legend.at<cv::Vec3b>(y, x) == colour;
    EXPECT_GE(swatch, 12 * 12) << "the legend's swatch and name";
}

// A sheet's tiles do not grow with the plate: frames wider than a tile's bound are scaled
// down to it, keeping their shape, on the contact sheet and the matte sheet alike.
TEST(ContactSheet, TilesOfABigPlateAreScaledToTheirBound) {
    AppWorld w;
    const fs::path seq = w.tmp / "plates" / "wide";
    fs::create_directories(seq);
    for (int i = 0; i < 2; ++i) {
        cv::Mat frame(1200, 2400, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::circle(frame, {600 + 400 * i, 600}, 200, cv::Scalar(0, 220, 240), -1);
        ASSERT_TRUE(cv::imwrite((seq / ("wide." + std::to_string(1001 + i) + ".png")).string(), frame));
    }
    const sp::RunResult made = w.app({"create-project", seq.string(), "--quiet"});
    ASSERT_EQ(made.exit_code, 0) << text_of(made);
    const fs::path project = made.out.substr(0, made.out.find('\n'));
    const sp::RunResult layer = w.app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    cv::Mat mask = cv::Mat::zeros(1200, 2400, CV_8U);
    mask(cv::Rect(0, 0, 1200, 1200)).setTo(255);
    for (const char* folder : {"alpha/Hard/layer_1", "alpha/Soft/layer_1"}) {
        fs::create_directories(project / folder);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(cv::imwrite((project / folder / ("layer_1." + std::to_string(1001 + i) + ".png")).string(), mask));
    }
    for (const char* command : {"contact-sheet", "matte-sheet"}) {
        SCOPED_TRACE(command);
        const fs::path sheet = w.tmp / (std::string(command) + ".png");
        const sp::RunResult r = w.app({command, project.string(), "--out", sheet.string(), "--frames", "2"});
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        const cv::Mat picture = cv::imread(sheet.string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        // Two tiles of 960x480 in a row, a 4-pixel gap around them; the matte sheet's row
        // head on their left.
        EXPECT_LE(picture.cols, 2 * 960 + 3 * 4 + 400);
        EXPECT_GE(picture.cols, 2 * 960 + 3 * 4);
        EXPECT_LE(picture.rows, 480 + 2 * 4 + 200);
    }
}

// What a run-job killed mid-propagation leaves: the flat masks of its run folder under
// "_inflight". The next job publishes them before it plans, unless the folder's owner lock
// is held by a live process (a job still streaming into it).
TEST(RunJob, TheNextJobPublishesWhatAnInterruptedOneLeft) {
    for (const bool owner_alive : {false, true}) {
        SCOPED_TRACE(owner_alive ? "owner alive" : "owner gone");
        AppWorld w;
        const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const fs::path left = w.project / "alpha/Hard/_inflight/deadbeef";
        std::vector<fs::path> flat;
        for (int f = 0; f < 4; ++f) {
            cv::Mat mask = cv::Mat::zeros(48, 64, CV_8U);
            cv::circle(mask, {14 + 8 * f, 24}, 8, cv::Scalar(255), -1);
            flat.push_back(left / tsy::names::name("obj", 1, {.frame = f, .ext = "png"}));
            fs::create_directories(left);
            ASSERT_TRUE(cv::imwrite(flat.back().string(), mask));
        }
        std::optional<sp::Child> holder;
        if (owner_alive) {
            holder.emplace(sp::spawn({.argv = {"flock", "-x", (left / ".owner.lock").string(), "sleep", "60"},
                                      .search_path = true}));
            for (int i = 0; i < 200 && !fs::exists(left / ".owner.lock"); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(100ms);
        }

        const sp::RunResult job = w.app({"run-job", w.project.string()});
        EXPECT_NE(job.out.find(": completed\n"), std::string::npos) << text_of(job);
        const bool recovered = job.err.find("Recovered the masks of an interrupted track") != std::string::npos;
        EXPECT_EQ(recovered, !owner_alive) << job.err;
        for (int f = 0; f < 4; ++f) {
            const fs::path published = w.project / "alpha/Hard/layer_1" / ("layer_1." + std::to_string(1001 + f) + ".png");
            if (owner_alive) {
                EXPECT_TRUE(fs::exists(flat[f])) << "a live job's folder is left alone: " << flat[f];
            } else {
                EXPECT_FALSE(fs::exists(flat[f])) << flat[f];
                EXPECT_TRUE(fs::is_regular_file(published)) << published;
            }
        }
        if (holder) {
            holder->signal_group(9);
            holder->wait();
        }
    }
}

// Every keyframe prompt's "box" below `v`, in document order.
void collect_boxes(const Json& v, std::vector<Json>& out) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "box") out.push_back(it.value());
            else collect_boxes(it.value(), out);
        }
    } else if (v.is_array()) {
        for (const Json& e : v) collect_boxes(e, out);
    }
}

// Sets every "box" below `v` to `box`.
void set_boxes(Json& v, const Json& box) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "box") it.value() = box;
            else set_boxes(it.value(), box);
        }
    } else if (v.is_array()) {
        for (Json& e : v) set_boxes(e, box);
    }
}

// A session record as the desktop application leaves it comes back whole from add-layer:
// a narrow or overhanging box (kept, clamped to the frame at most) and the layer's opacity.
TEST(AddLayer, WritesBackTheOtherLayersAsStored) {
    struct Case {
        Json stored_box;
        Json written_box;
    };
    const Case cases[] = {
        {{0.5, 0.1, 0.508, 0.9}, {0.5, 0.1, 0.508, 0.9}},
        {{0.995, 0.2, 1.2, 0.8}, {0.995, 0.2, 1.0, 0.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_box.dump());
        AppWorld w;
        const sp::RunResult first =
            w.app({"add-layer", w.project.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6", "0.6"});
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) {
            set_boxes(doc["promptbench"], c.stored_box);
            doc["promptbench"]["layers"][0]["overlay_alpha"] = 0.5;
        });
        const sp::RunResult second = w.app({"add-layer", w.project.string(), "--frame", "1", "--text", "yellow"});
        ASSERT_EQ(second.exit_code, 0) << text_of(second);
        const Json session = w.stored_session();
        EXPECT_EQ(session.at("layers").at(0).at("overlay_alpha"), 0.5);
        std::vector<Json> boxes;
        collect_boxes(session, boxes);
        ASSERT_FALSE(boxes.empty()) << tsy::json::dumps(session);
        for (const Json& box : boxes) EXPECT_EQ(box, c.written_box) << tsy::json::dumps(session);
    }
}

// A keyframe prompt the reader cannot take as it stands (a box off the frame or written as
// text, two pins with one label) comes back from every writer as it was stored: add-layer
// of another layer, and the track, which cannot start from it.
TEST(Writers, KeepAPromptTheyCannotReadAsItWasStored) {
    struct Case {
        const char* what;
        Json prompt;  // of the first layer's keyframe, as stored
    };
    const Case cases[] = {
        {"a box wholly off the frame", {{"box", {1.2, 1.3, 1.5, 1.7}}, {"box_level", "object"}}},
        {"a box written as text", {{"box", "0.2 0.3 0.5 0.7"}}},
        {"two pins with one label",
         {{"texts", {"grey"}}, {"points", {{0.3, 0.5}, {0.4, 0.5}}}, {"labels", {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppWorld w;
        const sp::RunResult first =
            w.app({"add-layer", w.project.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6", "0.6"});
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        tsy::project::detail::_edit_project_json(
            w.project, [&](Json& doc) { doc["promptbench"]["objects"]["1"]["keyframes"]["0"]["prompt"] = c.prompt; });
        const auto stored_prompt = [&] {
            return w.stored_session().at("objects").at("1").at("keyframes").at("0").at("prompt");
        };
        const auto same_members = [&](const char* step) {
            const Json now = stored_prompt();
            for (auto it = c.prompt.begin(); it != c.prompt.end(); ++it)
                EXPECT_EQ(now.value(it.key(), Json()), it.value()) << step << ": " << tsy::json::dumps(now);
        };
        const sp::RunResult second = w.app({"add-layer", w.project.string(), "--frame", "1", "--text", "yellow"});
        ASSERT_EQ(second.exit_code, 0) << text_of(second);
        same_members("add-layer");
        (void)w.app({"run-job", w.project.string()});
        same_members("run-job");
    }
}

// Sets every keyframe's "points" below `v` to `points`.
void set_points(Json& v, const Json& points) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "points") it.value() = points;
            else set_points(it.value(), points);
        }
    } else if (v.is_array()) {
        for (Json& e : v) set_points(e, points);
    }
}

// One layer's pin that is no point in the frame refuses that layer's keyframe, naming the
// layer and the frame; the other layer tracks.
TEST(RunJob, ABadPinRefusesItsLayerAloneNamingLayerAndFrame) {
    const Json bad_pins[] = {Json::array({Json::array({std::nan(""), 0.5})}), Json::array({Json::array({nullptr, 0.5})}),
                             Json::array({Json::array({HUGE_VAL, 0.5})})};
    for (const Json& bad : bad_pins) {
        SCOPED_TRACE(tsy::json::dumps(bad));
        AppWorld w;
        const sp::RunResult good = w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow"});
        ASSERT_EQ(good.exit_code, 0) << text_of(good);
        const sp::RunResult pinned =
            w.app({"add-layer", w.project.string(), "--frame", "0", "--name", "Sign", "--box", "0.6", "0.1", "0.9",
                   "0.4", "--pin", "0.7", "0.2"});
        ASSERT_EQ(pinned.exit_code, 0) << text_of(pinned);
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) {
            Json& objects = doc["promptbench"]["objects"];
            for (auto it = objects.begin(); it != objects.end(); ++it)
                if (it.value().value("parent_layer_id", Json()) == Json(2)) set_points(it.value(), bad);
            set_points(doc["promptbench"]["layers"][1], bad);
        });

        const sp::RunResult job = w.app({"run-job", w.project.string()});
        EXPECT_NE(job.err.find("frame 1001: pin 1 is not a point in the frame"), std::string::npos) << text_of(job);
        EXPECT_NE(job.err.find("Sign"), std::string::npos) << text_of(job);
        EXPECT_EQ(job.err.find("cannot convert float"), std::string::npos) << text_of(job);
        std::size_t masks = 0;
        std::error_code ec;
        for (fs::directory_iterator it(w.project / "alpha/Hard/layer_1", ec), end; !ec && it != end; it.increment(ec))
            masks += it->path().extension() == ".png";
        EXPECT_EQ(masks, 4u) << "the good layer tracks: " << text_of(job);
    }
}

// A newcomer's mistakes are answered with what was wrong and what to type instead, never
// with an exception's class name; a refusal leaves the project file as it was.
TEST(Newcomer, MistakesAreAnsweredWithWhatToType) {
    AppWorld w;
    const std::string project = w.project.string();
    const std::string file = tsy::project::project_file(w.project).value().string();
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;  // of the project document, before the command
        std::vector<std::string> args;
        std::string message;
    };
    const auto layer = [](std::int64_t id) {
        return Json{{"object_id", id}, {"name", "layer " + std::to_string(id)}, {"color", "#FF6B6B"}};
    };
    const Case cases[] = {
        {"a track before any layer", nullptr, {"run-job", project},
         "has no layers to track; add one first, for example: tessaly-app add-layer " + project +
             " --frame 0 --text WORD (or --box X1 Y1 X2 Y2)"},
        {"a box past the frame", nullptr, {"add-layer", project, "--frame", "0", "--box", "0.30", "0.65", "1.4", "0.93"},
         "the box must lie on the frame (0 to 1 each way), got 0.3 0.65 1.4 0.93; type --box X1 Y1 X2 Y2 as fractions "
         "of the frame, for example --box 0.30 0.65 1.00 0.93"},
        {"a kind that is none", nullptr, {"run-job", project, "--kind", "mematte"}, "(for this one, type --kind mematte_alpha)"},
        {"parameters that are no JSON", nullptr, {"run-job", project, "--kind", "mematte_alpha", "--params", "{bad"}, "--params is not JSON ("},
        {"a negative smoothing", nullptr, {"run-job", project, "--kind", "mematte_alpha", "--temporal-smoothing", "-5"},
         "--temporal-smoothing"},
        {"a sheet of no frames", nullptr, {"contact-sheet", project, "--out", (w.tmp / "s.png").string(), "--frames", "0"},
         "--frames"},
        {"a sheet without an extension", nullptr, {"contact-sheet", project, "--out", (w.tmp / "sheet").string()},
         "contact-sheet --out '" + (w.tmp / "sheet").string() + "': the file name needs a picture extension"},
        {"an engine that is a path", nullptr, {"matte-sheet", project, "--out", (w.tmp / "m.png").string(), "--engine", "../../etc"},
         "matte-sheet --engine '../../etc' is not a matting engine; type --engine mematte or vuro_vared"},
        {"layers that are no list", [](Json& d) { d["promptbench"] = Json{{"layers", "abc"}}; },
         {"add-layer", project, "--frame", "0", "--text", "red"},
         file + ": session record: \"layers\" must be a list, not 'abc'"},
        {"a layer without an id", [](Json& d) { d["promptbench"] = Json{{"layers", {Json{{"name", "a"}}}}}; },
         {"run-job", project}, file + ": session record: layer 1 of \"layers\": the member 'object_id' is missing"},
        {"a version in words", [](Json& d) { d["promptbench"] = Json{{"version", "two"}}; },
         {"add-layer", project, "--frame", "0", "--text", "red"},
         file + ": session record: \"version\" must be a whole number, not 'two'"},
        {"two layers of one id", [&](Json& d) { d["promptbench"] = Json{{"layers", {layer(1), layer(1)}}}; },
         {"add-layer", project, "--frame", "0", "--text", "red"},
         file + ": session record: layers 1 and 2 of \"layers\" both have the object_id 1"},
        {"a copied layer that kept its source's instance",
         [&](Json& d) {
             Json first = layer(1), copy = layer(2);
             first["member_obj_ids"] = {1};
             copy["member_obj_ids"] = {1};
             d["promptbench"] = Json{{"layers", {first, copy}},
                                     {"objects", {{"1", Json{{"sam3_obj_id", 1}, {"parent_layer_id", 1}}}}}};
         },
         {"run-job", project},
         file + ": session record: layers 1 ('layer 1') and 2 ('layer 2') both list instance 1 in \"member_obj_ids\""},
        {"a renumbered layer",
         [&](Json& d) {
             Json renumbered = layer(3);
             renumbered["member_obj_ids"] = {1};
             d["promptbench"] = Json{{"layers", {renumbered}},
                                     {"objects", {{"1", Json{{"sam3_obj_id", 1}, {"parent_layer_id", 1}}}}}};
         },
         {"add-layer", project, "--frame", "0", "--text", "red"}, "(was layer 1 renumbered to 3?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.edit) tsy::project::detail::_edit_project_json(w.project, c.edit);
        const std::string before = tsy::testing::read_file(file);
        const sp::RunResult r = w.app(c.args);
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << text_of(r);
        for (const char* name : {"KeyError", "ValueError", "TypeError", "Objects panel"})
            EXPECT_EQ(r.err.find(name), std::string::npos) << text_of(r);
        EXPECT_EQ(tsy::testing::read_file(file), before) << "a refusal leaves the project file as it was";
    }
}

// After the set-up program has written a models folder, the listing says present exactly
// for what the jobs load from it, and an interrupted copy's empty file is listed broken.
TEST(Models, TheListingAgreesWithTheSetUpFolder) {
    AppWorld w;
    const auto states = [&](const std::vector<std::string>& env_models) {
        std::map<std::string, std::string> out;
        tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", env_models.front()}};
        const sp::RunResult r = w.app({"models"});
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        // The table of models only, not the download groups after it.
        std::istringstream lines(r.out.substr(0, r.out.find("Missing download groups:")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, req, kind, state, location;
            if (words >> key >> req >> kind >> state >> location) out[key] = state + " " + location;
        }
        out["groups"] = r.out.substr(r.out.find("Missing download groups:"));
        return out;
    };
    const fs::path models = w.tmp / "models";
    auto listed = states({models.string()});
    for (const char* key : {"sam3", "void_backbone", "void_pass1", "void_pass2", "void_raft_large", "mematte",
                            "mematte_s_real", "vuro_vared_base", "vuro_vared"})
        EXPECT_EQ(listed[key].rfind("present " + models.string(), 0), 0u) << key << ": " << listed[key];
    for (const char* group : {"void ", "vuro_vared ", "mematte "})
        EXPECT_EQ(listed["groups"].find("  " + std::string(group)), std::string::npos) << listed["groups"];

    // A relative models folder is the same folder, listed where the servers will look.
    {
        const fs::path here = fs::current_path();
        fs::current_path(w.tmp.path());
        listed = states({"models"});
        fs::current_path(here);
        EXPECT_EQ(listed["sam3"], "present " + (models / "sam3.1").string());
    }

    for (const char* broken : {"sam3.1/sam3.1_multiplex.pt", "mematte/MEMatte_ViTS_Real.pth",
                               "CogVideoX-Fun-V1.5-5b-InP/text_encoder/model.safetensors"})
        std::ofstream(models / broken, std::ios::trunc).close();
    listed = states({models.string()});
    for (const char* key : {"sam3", "mematte", "mematte_s_real", "void_backbone"})
        EXPECT_EQ(listed[key].rfind("broken ", 0), 0u) << key << ": " << listed[key];
}

// A per-user settings file that is a FIFO or a link to a device is not waited on nor read
// without end: the listing goes on without it and says which file it ignored.
TEST(Models, ASpecialSettingsFileIsReportedAndPassedOver) {
    AppWorld w;
    const fs::path file = w.tmp / "home/models_dir.json";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"is a FIFO, not a regular file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"is a character device, not a regular file", [&] { fs::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [reason, make] : cases) {
        SCOPED_TRACE(reason);
        fs::create_directories(file.parent_path());
        fs::remove(file);
        make();
        const sp::RunResult r = w.app({"models"});
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.out.find(" present  " + (w.tmp / "models/sam3.1").string()), std::string::npos) << text_of(r);
        EXPECT_NE(r.err.find("the settings file " + file.string() + " is ignored: it " + reason), std::string::npos)
            << text_of(r);
    }
}

// The set-up program said it put every model file in place: a power cut right after it
// leaves them all in the engine folders, under both models of a cut.
TEST(SetUpModels, TheModelFilesStayInPlaceThroughACutRightAfter) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "folders ordered by a journal" : "strict");
        tsy::testing::TempDir tmp{"tsy-setup-cut"};
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.lenient = lenient});
        const fs::path models = disk.root() / "models";
        const sp::RunResult r = sp::run({.argv = {TSY_SETUP_MODELS, models.string()}, .stdout_mode = sp::Stdio::pipe,
                                         .stderr_mode = sp::Stdio::pipe},
                                        tsy::testing::hang_guard());
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        std::vector<fs::path> engines;
        for (const auto& e : fs::directory_iterator(models))
            if (!e.path().filename().string().starts_with(".")) engines.push_back(e.path());
        ASSERT_FALSE(engines.empty());
        const auto before = tsy::testing::tree_contents(engines);
        disk.cut();
        EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents(engines)), "");
    }
}

// The set-up program on a models folder that already holds weights (as the segmentation
// server's refusal tells users to run it) keeps them: it writes only the engines of which
// nothing is there, names the files it left, and ends with status 1; --force replaces them.
TEST(SetUpModels, WeightsAlreadyThereAreKept) {
    tsy::testing::TempDir tmp{"tsy-setup-models"};
    const fs::path models = tmp / "models";
    const std::string weights(256 * 1024, '\x5a');
    const std::vector<std::string> real = {"sam3.1/sam3.1_multiplex.pt", "mematte/MEMatte_ViTS_Real.pth",
                                           "Vuro_Vared/config.json"};
    const auto setup = [&](std::vector<std::string> args) {
        args.insert(args.begin(), TSY_SETUP_MODELS);
        return sp::run({.argv = args, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    };
    struct Case {
        const char* name;
        std::vector<std::string> placed;  // weight files there before the run
        bool force;
        int exit_code;
        std::vector<std::string> refused;  // labels named on standard error
    };
    const std::vector<Case> cases = {
        {"three checkpoints", real, false, 1, {"segmentation", "matting", "soft edge"}},
        {"one checkpoint", {"mematte/MEMatte_ViTS_Real.pth"}, false, 1, {"matting"}},
        {"a link where a file goes", {}, false, 1, {"segmentation"}},
        {"forced", real, true, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models);
        for (const std::string& rel : c.placed) tsy::testing::write_file(models / rel, weights);
        if (c.placed.empty()) {
            fs::create_directories(models / "sam3.1");
            fs::create_symlink(tmp / "elsewhere.pt", models / "sam3.1/sam3.1_multiplex.pt");
        }
        std::vector<std::string> args;
        if (c.force) args.push_back("--force");
        args.push_back(models.string());
        const sp::RunResult r = setup(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << text_of(r);
        for (const std::string& rel : c.placed) {
            const bool kept = tsy::testing::read_file(models / rel) == weights;
            EXPECT_EQ(kept, !c.force) << rel;
            if (!c.force) {
                EXPECT_NE(r.err.find("\n  " + (models / rel).string()), std::string::npos) << rel << "\n" << r.err;
            }
        }
        for (const std::string label : {"segmentation", "object removal", "matting", "soft edge"}) {
            const bool refused = std::find(c.refused.begin(), c.refused.end(), label) != c.refused.end();
            const bool said = r.err.find("tessaly-setup-models: " + label + ": not written") != std::string::npos;
            const bool written = ("\n" + r.out).find("\n" + label + ": ") != std::string::npos;
            EXPECT_EQ(said, refused) << label << "\n" << r.err;
            EXPECT_EQ(written, !refused) << label << "\n" << r.out;
        }
        // What was not there is written all the same.
        EXPECT_TRUE(fs::is_regular_file(models / std::string("Vuro_Vared/stable-video-diffusion-img2vid-xt/model_index.json")));
        if (c.placed.empty()) {
            EXPECT_FALSE(fs::exists(tmp / "elsewhere.pt")) << "the link was not written through";
        }
        EXPECT_EQ(std::count_if(fs::directory_iterator(models), fs::directory_iterator(),
                                [](const fs::directory_entry& e) {
                                    return e.path().filename().string().rfind(".tessaly-setup", 0) == 0;
                                }),
                  0)
            << "no staging folder is left";
    }
    // A folder the program wrote itself holds nothing of anyone else's: a second run (the
    // README's set-up typed again) leaves it as it is and succeeds, but one of its files
    // changed since is kept and refused as any weight is.
    fs::remove_all(models);
    ASSERT_EQ(setup({models.string()}).exit_code, 0);
    const sp::RunResult again = setup({models.string()});
    EXPECT_EQ(again.exit_code, 0) << text_of(again);
    EXPECT_EQ(again.err.find("not written"), std::string::npos) << again.err;
    tsy::testing::write_file(models / "mematte/MEMatte_ViTS_Real.pth", weights);
    const sp::RunResult changed = setup({models.string()});
    EXPECT_EQ(changed.exit_code, 1) << text_of(changed);
    EXPECT_NE(changed.err.find("matting: not written"), std::string::npos) << changed.err;
    EXPECT_EQ(tsy::testing::read_file(models / "mematte/MEMatte_ViTS_Real.pth"), weights);
    EXPECT_EQ(setup({"--force", models.string()}).exit_code, 0);
}

// The track sheet counts a frame only where the layer's mask has pixels, and draws every
// layer name with its own letters.
TEST(ContactSheet, CountsOnlyMasksWithPixelsAndDrawsNamesLegibly) {
    AppWorld w;
    const sp::RunResult layer =
        w.app({"add-layer", w.project.string(), "--frame", "0", "--text", "yellow", "--name", "Tête"});
    ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
    fs::create_directories(w.project / "alpha/Hard/layer_1");
    cv::Mat mask = cv::Mat::zeros(48, 64, CV_8U);
    ASSERT_TRUE(cv::imwrite((w.project / "alpha/Hard/layer_1/layer_1.1004.png").string(), mask));
    mask(cv::Rect(0, 0, 32, 48)).setTo(255);
    ASSERT_TRUE(cv::imwrite((w.project / "alpha/Hard/layer_1/layer_1.1001.png").string(), mask));

    const auto sheet_of = [&](const std::string& name) {
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) { doc["promptbench"]["layers"][0]["name"] = name; });
        const fs::path sheet = w.tmp / "sheet.png";
        const sp::RunResult r = w.app({"contact-sheet", w.project.string(), "--out", sheet.string(), "--frames", "4"});
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.out.find("masks on frames 1001\n"), std::string::npos) << "the empty mask of 1004 is none: " << r.out;
        const cv::Mat picture = cv::imread(sheet.string(), cv::IMREAD_COLOR);
        EXPECT_FALSE(picture.empty());
        return picture;
    };
    const cv::Mat accented = sheet_of("Tête");
    const cv::Mat asked = sheet_of("T??te");
    ASSERT_EQ(accented.size(), asked.size());
    const int legend_top = 2 * 48 + 3 * 4;
    const cv::Rect legend(0, legend_top, accented.cols, accented.rows - legend_top);
    EXPECT_GT(cv::norm(accented(legend), asked(legend), cv::NORM_L1), 0.0)
        << "\"Tête\" is drawn with its own letters, not as question marks";
}

}  // namespace app_test
