// The headless application's matting jobs as a child process, on a small image-sequence
// project with two layers whose hard masks the tests write straight into the layer folders
// (no track needed): the command-line settings reach the run, bad ones are refused naming
// the setting, and the job's status, progress and warnings reach the terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include <cstdio>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/memory_preflight.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/tests/faked_clock.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"
#include "backend/shotmemo/matte_review_publish.h"
#include "app/tests/app_child.h"
#include "app/tests/misbehaving_engines.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/vuro_vared/inference.h"

namespace app_matting_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

constexpr int FRAMES = 6, COLS = 64, ROWS = 48, FIRST = 1001, RADIUS = 8;

// The first layer's disc moves right over every frame; the second one's stands still and
// its masks cover frames 1002-1005 only, so a run warns that it covers part of the clip.
cv::Point centre(int layer, int i) { return layer == 0 ? cv::Point{14 + 3 * i, 16} : cv::Point{46, 32}; }
bool masked(int layer, int i) { return layer == 0 || (i >= 1 && i <= FRAMES - 2); }
constexpr int FRAMES_OF[] = {FRAMES, FRAMES - 2};
const char* const NAMES[] = {"Bar", "Buoy"};  // the session numbers them

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

std::string frame_name(const std::string& stem, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.png", stem.c_str(), FIRST + i);
    return name;
}

// The frame files (PNG, not hidden) directly in `folder`.
std::vector<std::string> frames_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : tsy::testing::names_in(folder))
        if (fs::path(name).extension() == ".png" && fs::is_regular_file(folder / name)) out.push_back(name);
    return out;
}

std::map<std::string, fs::file_time_type> write_times(const fs::path& folder) {
    std::map<std::string, fs::file_time_type> out;
    for (const std::string& name : frames_in(folder)) out[name] = fs::last_write_time(folder / name);
    return out;
}

// The job's id from the application's "submitted job <id> (...)" line.
std::string job_id(const std::string& out) {
    const std::string lead = "submitted job ";
    const std::size_t at = out.find(lead);
    if (at == std::string::npos) return "";
    const std::size_t from = at + lead.size();
    return out.substr(from, out.find(' ', from) - from);
}

// The CPU engines' model folders, as the setup program writes them: made once, and only
// read by the runs. The setup and each run are bounded long: beside a loaded machine they
// take minutes, and a bound is there to catch a hang.
const fs::path& models_folder() {
    static const tsy::testing::TempDir dir{"tsy-app-matting-models"};
    static const bool made = [] {
        const sp::RunResult r = sp::run(
            {.argv = {TSY_SETUP_MODELS, dir.path().string()}, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
            tsy::testing::hang_guard());
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        return r.exit_code == 0;
    }();
    (void)made;
    return dir.path();
}

struct MattingWorld {
    tsy::testing::TempDir tmp{"tsy-app-matting"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", models_folder().string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TESSALY_VURO_VARED_PACKAGE", std::nullopt}};
    fs::path project;
    std::vector<std::int64_t> ids;
    std::vector<std::string> names;  // as the session made them unique

    MattingWorld() {
        const fs::path seq = tmp / "plates" / "quay";
        fs::create_directories(seq);
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat frame(ROWS, COLS, CV_8UC3, cv::Scalar(90, 90, 90));
            cv::circle(frame, centre(0, i), RADIUS, cv::Scalar(0, 220, 240), -1);
            cv::circle(frame, centre(1, i), RADIUS, cv::Scalar(230, 80, 30), -1);
            EXPECT_TRUE(cv::imwrite((seq / frame_name("quay", i)).string(), frame));
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        project = made.out.substr(0, made.out.find('\n'));
        for (int k = 0; k < 2; ++k) {
            const cv::Point c = centre(k, 0);
            const auto fraction = [](double v, int size) { return std::to_string(v / size); };
            const sp::RunResult layer =
                app({"add-layer", project.string(), "--frame", "0", "--name", NAMES[k], "--box",
                     fraction(c.x - RADIUS - 2, COLS), fraction(c.y - RADIUS - 2, ROWS),
                     fraction(c.x + RADIUS + 2, COLS), fraction(c.y + RADIUS + 2, ROWS)});
            EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
            const Json made_layer = tsy::json::loads(layer.out);
            ids.push_back(made_layer.at("layer_id").get<std::int64_t>());
            names.push_back(made_layer.at("name").get<std::string>());
        }
        write_layer_masks();
    }

    static sp::RunResult app(std::vector<std::string> args) {
        args.insert(args.begin(), TESSALY_APP);
        return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    }

    sp::RunResult run_job(const std::string& kind, std::vector<std::string> args) const {
        args.insert(args.begin(), {"run-job", project.string(), "--kind", kind});
        return app(std::move(args));
    }

    fs::path hard() const { return project / "alpha" / "Hard"; }
    std::string layer(int k) const { return "layer_" + std::to_string(ids.at(k)); }

    // Each layer's hard masks where a track leaves them, in a folder stamped with the
    // layer's identity.
    void write_layer_masks() const {
        const std::optional<Json> doc = tsy::project::read_project_json(project);
        ASSERT_TRUE(doc && doc->contains("promptbench")) << "the layers are in the project file";
        for (int k = 0; k < 2; ++k) {
            std::string uid;
            for (const Json& record : doc->at("promptbench").at("layers"))
                if (record.at("object_id") == ids[k]) uid = record.at("artifact_uid").get<std::string>();
            ASSERT_FALSE(uid.empty()) << "layer " << ids[k] << " has an artifact uid";
            const fs::path dir = hard() / layer(k);
            fs::create_directories(dir);
            tsy::layer_artifacts::stamp_artifact_identity(dir, {.object_id = ids[k], .artifact_uid = uid}, "sam");
            for (int i = 0; i < FRAMES; ++i) {
                cv::Mat mask = cv::Mat::zeros(ROWS, COLS, CV_8U);
                if (masked(k, i)) cv::circle(mask, centre(k, i), RADIUS, cv::Scalar(255), -1);
                ASSERT_TRUE(cv::imwrite((dir / frame_name(layer(k), i)).string(), mask));
            }
        }
    }

    // The whole clip's masks, both layers in one, as the road without layers reads them.
    void write_clip_masks() const {
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat mask = cv::Mat::zeros(ROWS, COLS, CV_8U);
            for (int k = 0; k < 2; ++k)
                if (masked(k, i)) cv::circle(mask, centre(k, i), RADIUS, cv::Scalar(255), -1);
            ASSERT_TRUE(cv::imwrite((hard() / frame_name("mask", i)).string(), mask));
        }
    }
};

// Which alpha folders a run makes, and with how many frames, is what the per-layer, layer
// and smoothing settings steer.
TEST(MattingJob, TheSettingsSteerWhichAlphaFoldersTheRunWrites) {
    struct Case {
        const char* name;
        std::string kind;
        std::vector<std::string> args;
        bool clip_masks;
        // Folders under alpha/ ("<k>" stands for the k-th layer's folder name) and the
        // frames each holds afterwards; 0: the folder holds no frame.
        std::vector<std::pair<std::string, int>> frames;
        std::string status;  // a line of the job's on the terminal ("<namek>": the k-th layer's name)
        // Whether the clip's smoothing flow, computed ahead of a Vuro Vared run, is there
        // afterwards; none: not looked at.
        std::optional<bool> flow = std::nullopt;
        std::string warning = {};  // a line the run prints on standard error
    };
    const Case cases[] = {
        // A session with layers mattes per layer unless the whole clip is asked for; the
        // clip's own mask is there too, so a run of the wrong road shows.
        {"a session with layers: one folder per layer without --per-object", "mematte_alpha", {}, true,
         {{"Soft", 0}, {"Soft/<0>", FRAMES_OF[0]}, {"Soft/<1>", FRAMES_OF[1]}}, "Matting with mematte..."},
        {"--whole-clip: the clip's own mask", "mematte_alpha", {"--whole-clip"}, true,
         {{"Soft", FRAMES}, {"Soft/<0>", 0}, {"Soft/<1>", 0}}, ""},
        {"per_object false in --params: the clip's own mask", "mematte_alpha",
         {"--params", R"({"per_object": false})"}, true, {{"Soft", FRAMES}, {"Soft/<0>", 0}, {"Soft/<1>", 0}}, ""},
        {"--per-object: one folder per layer", "mematte_alpha", {"--per-object"}, false,
         {{"Soft", 0}, {"Soft/<0>", FRAMES_OF[0]}, {"Soft/<1>", FRAMES_OF[1]}}, "Matting with mematte..."},
        {"--layers: the layers named only", "mematte_alpha", {"--per-object", "--layers", "<1>"}, false,
         {{"Soft/<0>", 0}, {"Soft/<1>", FRAMES_OF[1]}}, ""},
        {"--follow-r with --temporal-smoothing: smoothed copies", "mematte_alpha",
         {"--per-object", "--layers", "<0>", "--temporal-smoothing", "2", "--follow-r"}, false,
         {{"Soft/<0>", FRAMES}, {"Soft/<0>/smoothed", FRAMES}}, "Smoothing <name0> over time..."},
        {"Vuro Vared, --layers", "vuro_vared_alpha", {"--per-object", "--layers", "<1>"}, false,
         {{"Pre_Soft/<0>", 0}, {"Pre_Soft/<1>", FRAMES_OF[1]}, {"Soft/<1>", 0}}, "Matting with vuro_vared...", false},
        {"Vuro Vared, --temporal-smoothing: the flow ahead", "vuro_vared_alpha",
         {"--per-object", "--layers", "<0>", "--temporal-smoothing", "2"}, false, {{"Pre_Soft/<0>", FRAMES}}, "", true,
         "warning: --temporal-smoothing 2 leaves Vuro Vared's mattes as they are: it only computes the optical flow "
         "ahead for a later smoothing pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MattingWorld w;
        const auto fill = [&](std::string text) {
            for (int k = 0; k < 2; ++k)
                for (const auto& [mark, value] : {std::pair{"<" + std::to_string(k) + ">", w.layer(k)},
                                                  std::pair{"<name" + std::to_string(k) + ">", w.names[k]}})
                    for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                        text.replace(at, mark.size(), value);
            return text;
        };
        std::vector<std::string> args;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            std::string a = c.args[i];
            // After --layers a placeholder stands for the layer's id.
            if (i > 0 && c.args[i - 1] == "--layers")
                for (int k = 0; k < 2; ++k)
                    if (a == "<" + std::to_string(k) + ">") a = std::to_string(w.ids[k]);
            args.push_back(a);
        }
        if (c.clip_masks) w.write_clip_masks();

        const sp::RunResult r = w.run_job(c.kind, args);
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.out.find(": completed\n"), std::string::npos) << text_of(r);
        for (const auto& [rel, count] : c.frames) {
            const fs::path folder = w.project / "alpha" / fill(rel);
            EXPECT_EQ(frames_in(folder).size(), static_cast<std::size_t>(count)) << folder;
        }
        if (c.flow) {
            std::size_t flows = 0;
            std::error_code ec;
            for (fs::directory_iterator it(w.project / ".tessaly/cache/smooth_dis", ec), end; !ec && it != end;
                 it.increment(ec))
                flows += it->path().extension() == ".flo";
            EXPECT_EQ(flows > 0, *c.flow) << flows << " flow file(s)";
        }
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
        if (!c.status.empty()) {
            EXPECT_NE(r.err.find("] " + fill(c.status) + "\n"), std::string::npos) << r.err;
        }
    }
}

// A second run of the same layer: continue keeps the frames already made, regenerate
// makes every one again.
TEST(MattingJob, MatteModeContinueKeepsTheFramesRegenerateRemakesThem) {
    struct Case {
        std::string kind;
        const char* folder;
    };
    const Case cases[] = {{"mematte_alpha", "Soft"}, {"vuro_vared_alpha", "Pre_Soft"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MattingWorld w;
        const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
        const fs::path alpha = w.project / "alpha" / c.folder / w.layer(0);
        const sp::RunResult first = w.run_job(c.kind, layer);
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        const auto made = write_times(alpha);
        ASSERT_EQ(made.size(), static_cast<std::size_t>(FRAMES)) << alpha;

        std::vector<std::string> again = layer;
        again.insert(again.end(), {"--matte-mode", "continue"});
        const sp::RunResult kept = w.run_job(c.kind, again);
        ASSERT_EQ(kept.exit_code, 0) << text_of(kept);
        EXPECT_EQ(write_times(alpha), made) << "continue leaves the frames it has alone";

        again = layer;
        again.insert(again.end(), {"--matte-mode", "regenerate"});
        const sp::RunResult remade = w.run_job(c.kind, again);
        ASSERT_EQ(remade.exit_code, 0) << text_of(remade);
        const auto now = write_times(alpha);
        ASSERT_EQ(now.size(), made.size());
        for (const auto& [name, time] : made) EXPECT_NE(now.at(name), time) << "regenerate remakes " << name;
    }
}

// Masks put in place after a track (a hand-drawn fix reaching down to the frame's bottom)
// are matted whole: the crop windows the track's recorded boxes planned round the disc
// alone would cut the matte off below them.
TEST(MattingJob, MasksPutInPlaceAfterATrackAreMattedWhole) {
    const std::pair<const char*, const char*> engines[] = {{"mematte_alpha", "Soft"}, {"vuro_vared_alpha", "Pre_Soft"}};
    for (const auto& [kind, folder] : engines) {
        SCOPED_TRACE(kind);
        MattingWorld w;
        // The boxes a track of the disc records, by array index.
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) {
            for (Json& record : doc["promptbench"]["layers"]) {
                if (record.at("object_id") != w.ids[0]) continue;
                Json boxes = Json::array();
                for (int i = 0; i < FRAMES; ++i) {
                    const cv::Point c = centre(0, i);
                    boxes.push_back(Json::array({i, double(c.x - RADIUS) / COLS, double(c.y - RADIUS) / ROWS,
                                                 double(c.x + RADIUS + 1) / COLS, double(c.y + RADIUS + 1) / ROWS}));
                }
                record["crop_boxes"] = std::move(boxes);
            }
        });
        // Then the masks replaced: the disc and a post from it down to the bottom row.
        const fs::path hard = w.hard() / w.layer(0);
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat mask = cv::Mat::zeros(ROWS, COLS, CV_8U);
            const cv::Point c = centre(0, i);
            cv::circle(mask, c, RADIUS, cv::Scalar(255), -1);
            cv::rectangle(mask, cv::Point(c.x - 4, c.y), cv::Point(c.x + 4, ROWS - 1), cv::Scalar(255), -1);
            ASSERT_TRUE(cv::imwrite((hard / frame_name(w.layer(0), i)).string(), mask));
        }
        const sp::RunResult run = w.run_job(kind, {"--per-object", "--layers", std::to_string(w.ids[0])});
        ASSERT_EQ(run.exit_code, 0) << text_of(run);
        const fs::path alpha = w.project / "alpha" / folder / w.layer(0);
        const std::vector<std::string> made = frames_in(alpha);
        ASSERT_EQ(made.size(), static_cast<std::size_t>(FRAMES)) << alpha;
        for (int i = 0; i < FRAMES; ++i) {
            const cv::Mat matte = cv::imread((alpha / made[i]).string(), cv::IMREAD_GRAYSCALE);
            ASSERT_FALSE(matte.empty()) << made[i];
            const cv::Point c = centre(0, i);
            // The post's foot, far below the window the recorded box planned.
            EXPECT_GT(matte.at<std::uint8_t>(ROWS - 3, c.x), 127) << made[i];
            EXPECT_GT(matte.at<std::uint8_t>(c.y + 2 * RADIUS + 4, c.x), 127) << made[i];
        }
    }
}

// A layer whose soft mattes are partly missing (a killed run, a partial copy), continued
// through the application, ends byte for byte as an uninterrupted run: each missing
// stretch is made with the frames before it as context, and the kept frames stay.
TEST(MattingJob, AVuroVaredContinueOverGapsEqualsTheUninterruptedRun) {
    struct Case {
        const char* name;
        std::vector<int> missing;
    };
    const Case cases[] = {{"the last three", {3, 4, 5}}, {"one in the middle and the last", {2, 5}}};
    MattingWorld w;
    const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
    const fs::path alpha = w.project / "alpha" / "Pre_Soft" / w.layer(0);
    std::vector<std::string> regenerate = layer;
    regenerate.insert(regenerate.end(), {"--matte-mode", "regenerate"});
    const sp::RunResult whole = w.run_job("vuro_vared_alpha", regenerate);
    ASSERT_EQ(whole.exit_code, 0) << text_of(whole);
    const auto uninterrupted = tsy::testing::files_by_name(alpha, ".png");
    ASSERT_EQ(uninterrupted.size(), static_cast<std::size_t>(FRAMES)) << alpha;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i : c.missing) ASSERT_TRUE(fs::remove(alpha / frame_name(w.layer(0), i)));
        const auto kept = write_times(alpha);
        std::vector<std::string> resume = layer;
        resume.insert(resume.end(), {"--matte-mode", "continue"});
        const sp::RunResult again = w.run_job("vuro_vared_alpha", resume);
        ASSERT_EQ(again.exit_code, 0) << text_of(again);
        tsy::testing::expect_same_files(tsy::testing::files_by_name(alpha, ".png"), uninterrupted,
                                        "an uninterrupted run's");
        for (const auto& [name, time] : kept) EXPECT_EQ(fs::last_write_time(alpha / name), time) << name << " rewritten";
    }
}

// A regenerate from the command names no outputs of its own; when its engine fails part way
// (here out of memory after two frames), the command fails and the layer keeps the mattes
// it had, byte for byte.
TEST(MattingJob, AFailedRegenerateLeavesTheLayersEarlierMattes) {
    struct Case {
        std::string kind;
        const char* folder;
        fs::path oom_marker;
    };
    const Case cases[] = {
        {"mematte_alpha", "Soft",
         fs::path(std::string(tsy::mematte_registry::CHECKPOINT_DIR)) / std::string(tsy::mematte::OOM_MARKER)},
        {"vuro_vared_alpha", "Pre_Soft",
         fs::path(std::string(tsy::vuro_vared::MODEL_DIR)) / std::string(tsy::vuro_vared::OOM_MARKER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MattingWorld w;
        const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
        const fs::path alpha = w.project / "alpha" / c.folder / w.layer(0);
        const sp::RunResult first = w.run_job(c.kind, layer);
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        std::map<std::string, std::string> made;
        for (const std::string& name : frames_in(alpha)) made[name] = tsy::testing::read_file(alpha / name);
        ASSERT_EQ(made.size(), static_cast<std::size_t>(FRAMES)) << alpha;

        const fs::path marker = models_folder() / c.oom_marker;
        tsy::testing::write_file(marker, "2");
        std::vector<std::string> again = layer;
        again.insert(again.end(), {"--matte-mode", "regenerate"});
        const sp::RunResult failed = w.run_job(c.kind, again);
        fs::remove(marker);
        EXPECT_NE(failed.exit_code, 0) << text_of(failed);
        std::map<std::string, std::string> now;
        for (const std::string& name : frames_in(alpha)) now[name] = tsy::testing::read_file(alpha / name);
        EXPECT_EQ(now.size(), made.size());
        EXPECT_TRUE(now == made) << "the layer's mattes are not as they were";
    }
}

// A matting host that answers success without its mattes on disk (none written, or half of
// them gone by the time it answers) fails the job, naming the frames that are missing,
// for either engine; the layer keeps no half run as a finished one.
TEST(MattingJob, AHostThatAnswersWithoutItsMattesFailsTheJobNamingTheMissingFrames) {
    struct Case {
        std::string kind;
        const char* folder;
        const char* unwrites;
        int written;
    };
    const Case cases[] = {
        {"mematte_alpha", "Soft", "all", 0},
        {"mematte_alpha", "Soft", "half", FRAMES / 2},
        {"vuro_vared_alpha", "Pre_Soft", "all", 0},
        {"vuro_vared_alpha", "Pre_Soft", "half", FRAMES / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.unwrites);
        MattingWorld w;
        const tsy::testing::MisbehavingEngines engines(w.tmp / "install", Json{{"run_unwrites", c.unwrites}});
        const sp::RunResult r =
            engines.app({"run-job", w.project.string(), "--kind", c.kind, "--per-object", "--layers",
                         std::to_string(w.ids[0])});
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_EQ(r.out.find(": completed\n"), std::string::npos) << text_of(r);
        const std::string counted =
            "wrote " + std::to_string(c.written) + " of " + std::to_string(FRAMES) + " alpha frame(s) for '";
        EXPECT_NE(text_of(r).find(counted), std::string::npos) << text_of(r);
        const std::string last = w.layer(0) + "." + std::to_string(FIRST + FRAMES - 1) + ".png";
        EXPECT_NE(text_of(r).find(last), std::string::npos) << "names the missing frame " << last << "\n"
                                                              << text_of(r);
        EXPECT_LT(frames_in(w.project / "alpha" / c.folder / w.layer(0)).size(), static_cast<std::size_t>(FRAMES));
    }
}

// The application, its matting host and the file server's stamps on a host whose clock is
// ahead of the server's or behind it: each matting kind counts every matte its host wrote,
// and a continue after it finds them all made.
TEST(MattingJob, AJobOnAHostWhoseClockIsOffTheFileServersCountsItsMattes) {
    TSY_AT_FAKED_CLOCKS("+10s", "+1d", "-1d");
    struct Case {
        std::string kind;
        const char* folder;
    };
    for (const Case& c : {Case{"mematte_alpha", "Soft"}, Case{"vuro_vared_alpha", "Pre_Soft"}}) {
        SCOPED_TRACE(c.kind + " on a host " + tsy::testing::faked_clock() + " off the file server");
        MattingWorld w;
        const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
        const sp::RunResult first = w.run_job(c.kind, layer);
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        const fs::path alpha = w.project / "alpha" / c.folder / w.layer(0);
        const auto made = write_times(alpha);
        EXPECT_EQ(made.size(), static_cast<std::size_t>(FRAMES)) << alpha;
        std::vector<std::string> again = layer;
        again.insert(again.end(), {"--matte-mode", "continue"});
        const sp::RunResult kept = w.run_job(c.kind, again);
        ASSERT_EQ(kept.exit_code, 0) << text_of(kept);
        EXPECT_EQ(write_times(alpha), made) << "the continue finds every matte made";
    }
}

// What a matting host says reaches the operator in its own words: an event that cannot be
// read fails the job naming the host, and its terminal control bytes are written out, in
// the job's output and in the host's log alike.
TEST(MattingJob, AHostsUnreadableEventsAndControlBytesReachTheOperatorNamedAndEscaped) {
    MattingWorld w;
    const tsy::testing::MisbehavingEngines engines(w.tmp / "install",
                                                   Json{{"progress_as", "six"}, {"stderr_controls", true}});
    const sp::RunResult r = engines.app(
        {"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers", std::to_string(w.ids[0])});
    EXPECT_NE(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.out.find("MEMatte failed for '"), std::string::npos) << text_of(r);
    EXPECT_NE(r.out.find("Matting sent an event that cannot be read ("), std::string::npos) << text_of(r);
    EXPECT_EQ(text_of(r).find_first_of("\x1b\x07"), std::string::npos) << text_of(r);
    std::string logs;
    for (const auto& entry : fs::recursive_directory_iterator(w.tmp / "data"))
        if (entry.is_regular_file() && entry.path().extension() == ".log") logs += tsy::testing::read_file(entry.path());
    EXPECT_NE(logs.find("\\x1b[31mred warning\\x07"), std::string::npos) << logs;
    EXPECT_EQ(logs.find_first_of("\x1b\x07"), std::string::npos) << "no raw control byte in the logs";
}

// A host that floods its standard error leaves a log of bounded size that keeps the head
// and the tail of what it said, and the logs of old starts go past a count.
TEST(MattingJob, AFloodingHostsLogKeepsItsHeadAndTailAndOldLogsGo) {
    MattingWorld w;
    const fs::path logs = w.tmp / "data" / "Tessaly" / "logs" / "backend";
    fs::create_directories(logs);
    constexpr int OLD = 30;
    for (int i = 0; i < OLD; ++i) tsy::testing::write_file(logs / ("matting_server_mattingenv_" + std::to_string(1000 + i) + ".log"), "old\n");
    const tsy::testing::MisbehavingEngines engines(w.tmp / "install", Json{{"stderr_flood_mib", 64}});
    const sp::RunResult r = engines.app(
        {"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers", std::to_string(w.ids[0])});
    EXPECT_EQ(r.exit_code, 0) << text_of(r);
    std::uintmax_t bytes = 0;
    std::string head, tails;
    std::size_t old_left = 0, logs_left = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("matting_server_mattingenv_", 0) != 0) continue;
        bytes += entry.file_size();
        logs_left += entry.path().extension() == ".log";
        if (tsy::testing::read_file(entry.path()) == "old\n") ++old_left;
        else if (entry.path().extension() == ".log") head += tsy::testing::read_file(entry.path());
        else tails += tsy::testing::read_file(entry.path());
    }
    EXPECT_LT(bytes, 40u << 20) << "64 MiB of warnings give a log of bounded size";
    EXPECT_NE(head.find("\nflood line 0: "), std::string::npos) << "the head is kept";
    EXPECT_NE(tails.find("flood ends after line "), std::string::npos) << "the tail is kept";
    EXPECT_LE(logs_left, 20u);
    EXPECT_LT(old_left, static_cast<std::size_t>(OLD)) << "the oldest logs go";
}

// A helper a host starts in a session of its own ends with the job, like the host.
TEST(MattingJob, AHelperTheHostStartsInItsOwnSessionEndsWithTheJob) {
    MattingWorld w;
    const fs::path pid_file = w.tmp / "helper.pid";
    const tsy::testing::MisbehavingEngines engines(w.tmp / "install", Json{{"helper_pid_file", pid_file.string()}});
    const sp::RunResult r = engines.app(
        {"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers", std::to_string(w.ids[0])});
    EXPECT_EQ(r.exit_code, 0) << text_of(r);
    ASSERT_TRUE(fs::exists(pid_file)) << text_of(r);
    const pid_t helper = static_cast<pid_t>(std::stol(tsy::testing::read_file(pid_file)));
    // Gone, or a zombie no one has reaped yet.
    const auto running = [helper] {
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z" && state != "X";
    };
    for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool left = running();
    if (left) ::kill(helper, SIGKILL);
    EXPECT_FALSE(left) << "the helper " << helper << " outlived the job";
}

// A hard mask that is there but cannot be read fails the job naming the file, for either
// engine, instead of giving a blank matte that passes for a result; a missing mask still
// stands in as an empty one.
TEST(MattingJob, ADamagedHardMaskFailsTheJobNamingTheFile) {
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    const Damage damages[] = {
        {"garbage bytes", [](const fs::path& p) { tsy::testing::write_file(p, std::string(700, '\x5a')); }},
        {"a PNG cut short",
         [](const fs::path& p) {
             const std::string whole = tsy::testing::read_file(p);
             tsy::testing::write_file(p, whole.substr(0, whole.size() / 2));
         }},
        {"an empty file", [](const fs::path& p) { tsy::testing::write_file(p, ""); }},
    };
    const std::pair<const char*, const char*> engines[] = {{"mematte_alpha", "Soft"}, {"vuro_vared_alpha", "Pre_Soft"}};
    for (const auto& [kind, folder] : engines) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(kind) + ", " + d.name);
            MattingWorld w;
            const fs::path mask = w.hard() / w.layer(0) / frame_name(w.layer(0), 2);
            d.apply(mask);
            const sp::RunResult run = w.run_job(kind, {"--per-object", "--layers", std::to_string(w.ids[0])});
            EXPECT_NE(run.exit_code, 0) << text_of(run);
            EXPECT_NE((run.out + run.err).find("could not read mask " + mask.string()), std::string::npos)
                << text_of(run);
            EXPECT_TRUE(frames_in(w.project / "alpha" / folder / w.layer(0)).empty())
                << "no matte of the layer is made from a damaged mask";
        }
        SCOPED_TRACE(std::string(kind) + ", a missing mask");
        MattingWorld w;
        fs::remove(w.hard() / w.layer(0) / frame_name(w.layer(0), 2));
        const sp::RunResult run = w.run_job(kind, {"--per-object", "--layers", std::to_string(w.ids[0])});
        EXPECT_EQ(run.exit_code, 0) << text_of(run);
    }
}

// A setting the application cannot use ends the command with a message that says which
// setting, before the job writes anything.
// The models folder is chosen once, when a job starts: a user's setting switched to
// another folder while the first layer is matted leaves the second layer on the models the
// job started with, and counts from the next job on.
TEST(MattingJob, AModelsFolderSwitchedWhileTheJobRunsCountsFromTheNextJob) {
    MattingWorld w;
    const fs::path started_with = w.tmp / "models-a", switched_to = w.tmp / "models-b";
    fs::copy(models_folder(), started_with, fs::copy_options::recursive);
    fs::create_directories(switched_to);
    const fs::path setting = w.tmp / "home/models_dir.json";
    const auto choose = [&](const fs::path& folder) {
        tsy::testing::write_file(setting,
                                 tsy::json::dumps(Json{{"override_machine", true}, {"models_dir", folder.string()}}));
    };
    choose(started_with);
    const fs::path out_file = w.tmp / "job-out", err_file = w.tmp / "job-err";
    sp::Child job = app_child::spawn_into({TESSALY_APP, "run-job", w.project.string(), "--kind", "mematte_alpha",
                                           "--per-object"},
                                          out_file, err_file);
    // Switched once the first layer's first matte is there.
    const fs::path first_layer = w.project / "alpha/Soft" / w.layer(0);
    for (int i = 0; i < 24000 && frames_in(first_layer).empty() && job.running(); ++i)
        std::this_thread::sleep_for(5ms);
    choose(switched_to);
    const std::optional<int> ended = job.wait(180000ms);
    const std::string said = tsy::testing::read_file(out_file) + tsy::testing::read_file(err_file);
    ASSERT_EQ(ended, std::optional<int>(0)) << said;
    EXPECT_NE(said.find(": completed\n"), std::string::npos) << said;
    EXPECT_EQ(frames_in(w.project / "alpha/Soft" / w.layer(1)).size(), static_cast<std::size_t>(FRAMES_OF[1])) << said;
    // The next job reads the folder chosen now, which holds no matting model.
    const sp::RunResult next = w.run_job("mematte_alpha", {"--per-object", "--matte-mode", "regenerate"});
    EXPECT_NE(next.exit_code, 0) << text_of(next);
    EXPECT_NE(next.err.find(switched_to.string()), std::string::npos) << text_of(next);
}

TEST(MattingJob, BadSettingsAreRefusedNamingTheSetting) {
    MattingWorld w;
    struct Case {
        std::string kind;
        std::vector<std::string> args;
        int exit_code;
        std::string message;  // in the command's output
    };
    const std::string no_layer = "the project in " + w.project.string() + " has no layer ";
    const Case cases[] = {
        {"vuro_vared_alpha", {"--per-object", "--lower-when-short", "maybe"}, 105, "--lower-when-short: maybe not in"},
        {"mematte_alpha", {"--per-object", "--temporal-smoothing", "two"}, 104, "--temporal-smoothing"},
        // Without --follow-r a MEMatte run would smooth nothing and call a changed radius current.
        {"mematte_alpha", {"--per-object", "--temporal-smoothing", "2"}, 1,
         "--temporal-smoothing 2 smooths the mattes behind --follow-r: add --follow-r"},
        {"mematte_alpha", {"--per-object", "--layers", "1,x"}, 1, "--layers: 'x' is not a layer id"},
        {"mematte_alpha", {"--per-object", "--layers", "1,,2"}, 1, "--layers: '' is not a layer id"},
        {"mematte_alpha", {"--per-object", "--layers", "99"}, 1, "--layers: " + no_layer + "99\n"},
        {"vuro_vared_alpha", {"--per-object", "--layers", "2,98"}, 1, "--layers: " + no_layer + "98\n"},
        // The run refuses a mode it does not know as the job starts.
        {"mematte_alpha", {"--per-object", "--matte-mode", "sideways"}, 1, "unsupported run mode: 'sideways'"},
        {"vuro_vared_alpha", {"--per-object", "--matte-mode", "sideways"}, 1, "unsupported run mode: 'sideways'"},
        // Answered with what to type, never with a panel of the desktop application.
        {"vuro_vared_alpha", {}, 1, "vuro_vared_alpha mattes each layer on its own: add --per-object"},
        {"mematte", {"--per-object"}, 1,
         "--kind 'mematte' is not a job kind; the kinds are sam3_track, mematte_alpha, vuro_vared_alpha, void_cleanup, "
         "edge_extend (for this one, type --kind mematte_alpha)"},
        {"mematte_alpha", {"--per-object", "--whole-clip"}, 108, "--per-object excludes --whole-clip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + tsy::json::dumps(Json(c.args)));
        const sp::RunResult r = w.run_job(c.kind, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << text_of(r);
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << text_of(r);
        for (const char* engine : {"Soft", "Pre_Soft"})
            for (int k = 0; k < 2; ++k)
                EXPECT_TRUE(frames_in(w.project / "alpha" / engine / w.layer(k)).empty()) << engine << " " << k;
    }
}

// What the run says reaches the terminal: the submission and end state on standard
// output; the start, stage texts, progress counts and warnings, each under the job's id,
// on standard error.
TEST(MattingJob, StatusProgressAndWarningsReachTheTerminal) {
    struct Case {
        std::string kind;
        std::string stage;
    };
    const Case cases[] = {{"mematte_alpha", "Matting with mematte..."},
                          {"vuro_vared_alpha", "Matting with vuro_vared..."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MattingWorld w;
        const sp::RunResult r = w.run_job(c.kind, {"--per-object"});
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        const std::string id = job_id(r.out);
        ASSERT_FALSE(id.empty()) << r.out;
        EXPECT_NE(r.out.find("submitted job " + id + " (" + c.kind + ") for 'quay 1'\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("job " + id + ": completed\n"), std::string::npos) << r.out;
        const std::string tag = "[" + id + "] ";
        EXPECT_NE(r.err.find(tag + "running " + c.kind + " for 'quay 1'\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(tag + c.stage + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(tag + "warning: " + w.names[1] +
                             ": 4 of 6 frames -- masks cover 1002-1005, the rest of the range has none\n"),
                  std::string::npos)
            << r.err;
        // Progress lines count up to a last one that is complete.
        std::optional<std::pair<long, long>> last;
        for (std::size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1)) {
            long done = 0, total = 0;
            char end = 0;
            const std::string line = r.err.substr(at + tag.size(), r.err.find('\n', at) - at - tag.size());
            if (std::sscanf(line.c_str(), "%ld/%ld%c", &done, &total, &end) == 2) last = {done, total};
        }
        ASSERT_TRUE(last) << "progress lines under " << tag << "\n" << r.err;
        EXPECT_GT(last->second, 0);
        EXPECT_EQ(last->first, last->second) << r.err;
    }
}

// A card too small for the layer at its input: the run with the memory preflight asks
// whether the layer may be made at a lower input, and the answer comes from
// --lower-when-short, else from the installation's setting; unanswered, the layer is not
// lowered and the job ends cancelled with no frame made. Without the preflight nothing is
// asked; --lower-to-fit lowers without asking, which the CPU engine alone (no accelerator
// plans) cannot do.
TEST(MattingJob, LowerWhenShortAnswersTheMemoryPreflight) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<bool> setting;
        bool short_card;  // the package whose card is too small, else the CPU engine's own
        std::string status;
        bool asked;
        bool lowered;          // the layer's marker says it was made lowered
        std::string error{};   // on standard output
    };
    const Case cases[] = {
        {"the CPU engine cannot lower", {"--lower-to-fit"}, std::nullopt, false, "failed", false, false,
         "a lower resolution is worked out from the TensorRT plans, and this machine runs Vuro Vared without them"},
        {"no preflight", {}, std::nullopt, true, "completed", false, false},
        {"--lower-to-fit lowers without asking", {"--lower-to-fit"}, std::nullopt, true, "completed", false, true},
        {"preflight, no answer", {"--memory-preflight"}, std::nullopt, true, "cancelled", true, false},
        {"preflight, --lower-when-short no", {"--memory-preflight", "--lower-when-short", "no"}, std::nullopt, true,
         "cancelled", true, false},
        {"preflight, --lower-when-short yes", {"--memory-preflight", "--lower-when-short", "yes"}, std::nullopt, true,
         "completed", true, true},
        {"preflight, the setting consents", {"--memory-preflight"}, true, true, "completed", true, true},
        {"preflight, no overrides the setting", {"--memory-preflight", "--lower-when-short", "no"}, true, true,
         "cancelled", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MattingWorld w;
        tsy::testing::ScopedEnv package{"TESSALY_VURO_VARED_PACKAGE",
                                        c.short_card ? std::optional<std::string>(TSY_SHORT_CARD_PACKAGE) : std::nullopt};
        if (c.setting)
            tsy::app_paths::app_settings()->set_value(std::string(tsy::memory_preflight::LOWER_TO_FIT_SETTING),
                                                     *c.setting);
        std::vector<std::string> args = {"--per-object", "--layers", std::to_string(w.ids[0])};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const sp::RunResult r = w.run_job("vuro_vared_alpha", args);
        EXPECT_NE(r.out.find(": " + c.status + "\n"), std::string::npos) << text_of(r);
        EXPECT_EQ(r.exit_code, c.status == "completed" ? 0 : 1) << text_of(r);
        if (!c.error.empty()) {
            EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
        }
        const std::string question = "Layer '" + w.names[0] + "' of 'quay 1' does not fit the card at 768x768";
        EXPECT_EQ(r.err.find(question) != std::string::npos, c.asked) << r.err;
        const fs::path alpha = w.project / "alpha/Pre_Soft" / w.layer(0);
        EXPECT_EQ(frames_in(alpha).size(), c.status == "completed" ? static_cast<std::size_t>(FRAMES) : 0u) << alpha;
        if (c.status != "completed") continue;
        const Json marker = tsy::json::loads(tsy::testing::read_file(alpha / ".first_pass.json"));
        EXPECT_EQ(marker.value("lower_to_fit", false), c.lowered) << tsy::json::dumps(marker);
    }
}

// A run that fails or is cancelled before it makes a frame, with options this machine
// cannot serve, changes nothing the next run reads: the same layer then mattes as if the
// failed run had never been, whether continued, run plainly or regenerated, and it is not
// kept lowered when no frame of it was made lowered.
TEST(MattingJob, AFailedRunLeavesTheLayerToThePlainRunsThatFollow) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool short_card;
        std::string status;
    };
    const Case cases[] = {
        {"--lower-to-fit on the CPU engine", {"--lower-to-fit"}, false, "failed"},
        {"--lower-to-fit --memory-preflight on the CPU engine", {"--lower-to-fit", "--memory-preflight"}, false,
         "failed"},
        {"a short card, the preflight unanswered", {"--memory-preflight"}, true, "cancelled"},
        {"a short card, the preflight answered no", {"--memory-preflight", "--lower-when-short", "no"}, true,
         "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MattingWorld w;
        const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
        {
            tsy::testing::ScopedEnv package{
                "TESSALY_VURO_VARED_PACKAGE",
                c.short_card ? std::optional<std::string>(TSY_SHORT_CARD_PACKAGE) : std::nullopt};
            std::vector<std::string> args = layer;
            args.insert(args.end(), c.args.begin(), c.args.end());
            const sp::RunResult failed = w.run_job("vuro_vared_alpha", args);
            ASSERT_NE(failed.out.find(": " + c.status + "\n"), std::string::npos) << text_of(failed);
        }
        const fs::path alpha = w.project / "alpha/Pre_Soft" / w.layer(0);
        const std::vector<std::string> modes[] = {{}, {"--matte-mode", "continue"}, {"--matte-mode", "regenerate"}};
        for (const auto& mode : modes) {
            SCOPED_TRACE(tsy::json::dumps(Json(mode)));
            std::vector<std::string> args = layer;
            args.insert(args.end(), mode.begin(), mode.end());
            const sp::RunResult plain = w.run_job("vuro_vared_alpha", args);
            ASSERT_EQ(plain.exit_code, 0) << text_of(plain);
            EXPECT_NE(plain.out.find(": completed\n"), std::string::npos) << text_of(plain);
            EXPECT_EQ(frames_in(alpha).size(), static_cast<std::size_t>(FRAMES)) << alpha;
            const Json marker = tsy::json::loads(tsy::testing::read_file(alpha / ".first_pass.json"));
            EXPECT_FALSE(marker.value("lower_to_fit", false)) << tsy::json::dumps(marker);
        }
    }
}

// The matte sheet has one row per engine and layer that the engine matted, each through
// that layer's alpha alone: one layer's matte must not show in another layer's row.
TEST(MatteSheet, OneRowPerEngineAndMattedLayerThroughThatLayersAlpha) {
    MattingWorld w;
    // MEMatte: layer 0 opaque everywhere, layer 1 clear everywhere; Vuro Vared: none.
    for (int k = 0; k < 2; ++k) {
        const fs::path soft = w.project / "alpha/Soft" / w.layer(k);
        fs::create_directories(soft);
        for (int i = 0; i < FRAMES; ++i)
            ASSERT_TRUE(cv::imwrite((soft / frame_name(w.layer(k), i)).string(),
                                    cv::Mat(ROWS, COLS, CV_8U, cv::Scalar(k == 0 ? 255 : 0))));
    }
    const fs::path sheet = w.tmp / "mattes.png";
    const sp::RunResult r = w.app({"matte-sheet", w.project.string(), "--out", sheet.string(), "--frames", "2"});
    ASSERT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.out.find("matte sheet: " + sheet.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vuro_vared layer " + std::to_string(w.ids[1]) + " '" + w.names[1] + "': alpha/Pre_Soft/" +
                         w.layer(1) + ": 0 frame(s)\n"),
              std::string::npos)
        << r.out;
    const cv::Mat picture = cv::imread(sheet.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    constexpr int GAP = 4;
    // MEMatte's two layers, a gap around each row; Vuro Vared matted none.
    ASSERT_EQ(picture.rows, 2 * ROWS + 3 * GAP);
    const int head = picture.cols - (2 * COLS + 3 * GAP);
    ASSERT_GT(head, 0) << "a heading column before the frames";
    const cv::Mat first = cv::imread((w.tmp / "plates/quay" / frame_name("quay", 0)).string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(first.empty());
    const auto pixel = [&](int row, int x, int y) {
        return picture.at<cv::Vec3b>(GAP + row * (ROWS + GAP) + y, head + GAP + x);
    };
    // Below the frame number, in the plate's grey.
    const int x = 40, y = 40;
    EXPECT_EQ(pixel(0, x, y), first.at<cv::Vec3b>(y, x)) << "layer 0: the plate through its alpha";
    EXPECT_NE(pixel(1, x, y), first.at<cv::Vec3b>(y, x)) << "layer 1: the checkerboard through its own alpha";
    // Each row's heading shows the layer's swatch and name in the layer's colour.
    const std::optional<Json> doc = tsy::project::read_project_json(w.project);
    ASSERT_TRUE(doc);
    for (int row = 0; row < 2; ++row) {
        const Json& layer = doc->at("promptbench").at("layers").at(row);
        const std::string hex = layer.at("color").get<std::string>();
        const cv::Vec3b colour(std::stoi(hex.substr(5, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
                               std::stoi(hex.substr(1, 2), nullptr, 16));
        const cv::Mat heading = picture(cv::Rect(0, GAP + row * (ROWS + GAP), head, ROWS));
        int coloured = 0;
        for (int yy = 0; yy < heading.rows; ++yy)
            for (int xx = 0; xx < heading.cols; ++xx) coloured += heading.at<cv::Vec3b>(yy, xx) == colour;
        EXPECT_GE(coloured, 12 * 12) << "row " << row << ": the swatch and name in " << hex;
    }
}

// A project received from someone else may hold links where the jobs write. Each job kind,
// in both matte modes, refuses a link planted at any folder it writes into, with the
// re-track's words, before it writes anything; a sentinel folder outside the project (what
// the link points at) stays byte for byte.
TEST(ReceivedProject, NoJobWritesThroughALinkPlantedInTheProject) {
    struct Case {
        std::string kind;
        std::vector<std::string> args;
        std::string link;  // clip-relative; "<k>" stands for the k-th layer's folder name
    };
    const std::string removal = R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})";
    const Case cases[] = {
        {"mematte_alpha", {"--per-object"}, "alpha/Soft"},
        {"mematte_alpha", {"--per-object"}, "alpha/Soft/<0>"},
        {"mematte_alpha", {"--per-object", "--matte-mode", "regenerate"}, "alpha/Soft/<0>"},
        {"mematte_alpha", {"--per-object", "--matte-mode", "regenerate"}, "alpha/Soft/<0>/.tessaly"},
        {"mematte_alpha", {"--per-object"}, ".tessaly"},
        {"vuro_vared_alpha", {"--per-object"}, "alpha/Pre_Soft/<0>"},
        {"vuro_vared_alpha", {"--per-object", "--matte-mode", "regenerate"}, "alpha/Pre_Soft/<0>"},
        {"vuro_vared_alpha", {"--per-object"}, "alpha/Pre_Soft"},
        {"void_cleanup", {"--params", removal}, "cleanup"},
        {"void_cleanup", {"--params", removal}, "cleanup/Cleanup/<0>"},
        {"sam3_track", {}, "alpha/Hard/<0>/.tessaly"},
        {"sam3_track", {}, "alpha/Hard/<0>/.support"},
        {"sam3_track", {}, "alpha/Hard/_raw"},
        {"sam3_track", {}, ".tessaly"},
        // Edge Fix reads the layer's review folder: one linked out is refused before it is read.
        {"edge_extend", {"--params", R"({"layer_id": <id0>, "edge_slice": "colour", "soft_shift": 0, "soft_from": 0})"},
         "review/<0>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + tsy::json::dumps(Json(c.args)) + " with a link at " + c.link);
        MattingWorld w;
        const auto fill = [&](std::string text) {
            for (int k = 0; k < 2; ++k)
                for (const auto& [mark, value] :
                     {std::pair{"<" + std::to_string(k) + ">", w.layer(k)},
                      std::pair{"<id" + std::to_string(k) + ">", std::to_string(w.ids[k])}})
                    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
            return text;
        };
        const fs::path outside = w.tmp / "sender";
        tsy::testing::write_file(outside / "sentinel.txt", "the sender's own file");
        tsy::testing::write_file(outside / "layer_9" / "keep.0001.png", "not a picture");
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        const fs::path link = w.project / fill(c.link);
        fs::remove_all(link);
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(outside, link);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(fill(a));
        const sp::RunResult r = w.run_job(c.kind, args);
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE((r.out + r.err).find("leads out of the clip root"), std::string::npos) << text_of(r);
        EXPECT_EQ(tsy::testing::tree_of(outside), before) << text_of(r);
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// The files below `folder`, by relative path, with their bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().lexically_relative(folder).generic_string()] = tsy::testing::read_file(it->path());
    return out;
}

// Whether a regenerate's transaction journal of the project has taken its snapshot.
bool transaction_open(const fs::path& project) {
    std::error_code ec;
    for (fs::directory_iterator it(project / ".tessaly/matte_transactions", ec), end; !ec && it != end; it.increment(ec)) {
        // A journal being replaced is written under a hidden temporary name first.
        if (it->path().extension() != ".json" || it->path().filename().string().starts_with(".")) continue;
        try {
            if (tsy::json::loads(tsy::testing::read_file(it->path())).value("state", "") == "open") return true;
        } catch (const std::exception&) {
            // being replaced: read it again
        }
    }
    return false;
}

// A MEMatte regenerate of the first layer's frames [2, 5], as the application sends after an
// edit, is stopped once its snapshot is taken; the user publishes a new review of the layer
// and drops files of the range into the review folder; the run is then killed (and the next
// `clip` settles it) or cancelled by SIGTERM. The layer's mattes are again what they were,
// and the review folder is exactly as the user left it.
TEST(MattingJob, ARegenerateSettledAfterTheUserPublishedLeavesTheirReview) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        MattingWorld w;
        const std::vector<std::string> layer = {"--per-object", "--layers", std::to_string(w.ids[0])};
        ASSERT_EQ(w.run_job("mematte_alpha", layer).exit_code, 0);
        const fs::path soft = w.project / "alpha/Soft" / w.layer(0);
        const fs::path review = w.project / "review" / w.layer(0);
        const auto review_of = [&](const std::string& which) {
            const fs::path folder = w.tmp / which;
            for (int i = 0; i < FRAMES; ++i)
                tsy::testing::write_file(folder / frame_name("alpha", i), which + " " + std::to_string(i));
            return folder;
        };
        tsy::matte_review::publish::publish_review(w.project, w.ids[0], review_of("first review"));
        const auto matte_before = files_below(soft);
        ASSERT_GE(matte_before.size(), static_cast<std::size_t>(FRAMES)) << soft;

        const fs::path out_file = w.tmp / "out", err_file = w.tmp / "err";
        const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> argv = {TESSALY_APP, "run-job", w.project.string(), "--kind", "mematte_alpha"};
        argv.insert(argv.end(), layer.begin(), layer.end());
        argv.insert(argv.end(), {"--matte-mode", "regenerate", "--params", R"({"_matte_regenerate_frames": [2, 5], "_matte_regenerate_only": true})"});
        sp::Child job = sp::spawn({.argv = argv, .stdin_mode = sp::Stdio::null, .stdout_mode = sp::Stdio::fd,
                                   .stderr_mode = sp::Stdio::fd, .stdout_fd = out_fd, .stderr_fd = err_fd});
        ::close(out_fd);
        ::close(err_fd);
        for (int i = 0; i < 60000 && !transaction_open(w.project); ++i) std::this_thread::sleep_for(1ms);
        job.signal_group(SIGSTOP);
        if (!transaction_open(w.project)) {
            job.signal_group(SIGKILL);
            job.wait(60000ms);
            FAIL() << "the regenerate never took its snapshot\n" << tsy::testing::read_file(err_file);
        }

        tsy::matte_review::publish::publish_review(w.project, w.ids[0], review_of("approved review"));
        // Named with frames of the range: 1004 and 1005.
        tsy::testing::write_file(review / "soft_export" / (w.layer(0) + ".1004.exr"), "the user's export");
        tsy::testing::write_file(review / "notes/shot010.1005.jpg", "the user's note");
        const auto review_left = files_below(review);

        if (sig == SIGKILL) {
            job.signal_group(SIGKILL);
            ASSERT_TRUE(job.wait(60000ms).has_value());
            const sp::RunResult scan = MattingWorld::app({"clip", w.project.string()});
            EXPECT_EQ(scan.exit_code, 0) << text_of(scan);
        } else {
            job.signal_group(SIGTERM);
            job.signal_group(SIGCONT);
            const std::optional<int> ended = job.wait(60000ms);
            ASSERT_TRUE(ended.has_value());
            EXPECT_EQ(*ended, -SIGTERM) << tsy::testing::read_file(out_file) << tsy::testing::read_file(err_file);
        }
        EXPECT_EQ(files_below(soft), matte_before) << tsy::testing::read_file(err_file);
        EXPECT_EQ(files_below(review), review_left) << tsy::testing::read_file(err_file);
        EXPECT_TRUE(fs::is_empty(w.project / ".tessaly/matte_transactions"));
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// What stands at `p`, not following a link there: "link", "file" or "none".
std::string kind_at(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) return "none";
    return fs::is_symlink(st) ? "link" : fs::is_regular_file(st) ? "file" : "other";
}

// Puts `how` ("symbolic", "hard", "dangling") at `at`, pointing at `target`.
void plant(const std::string& how, const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    if (how == "hard") fs::create_hard_link(target, at);
    else fs::create_symlink(target, at);
}

// A received project may carry links and hard links at the names a track writes in place:
// the segmentation server's staging names, the prompt masks it writes, the member store
// and the layer's masks. The track runs through the real server and replaces each with a
// file of its own: no outside file changes by a byte, and nothing is made where a dangling
// link points.
TEST(ReceivedProject, ATrackWritesThroughNoLinkAtANameItWritesInPlace) {
    MattingWorld w;
    const std::optional<Json> doc = tsy::project::read_project_json(w.project);
    ASSERT_TRUE(doc && doc->contains("promptbench"));
    const std::string run = doc->at("promptbench").value("run_id", "");
    ASSERT_FALSE(run.empty()) << "the project file holds a run id";
    const std::string id = std::to_string(w.ids[0]), obj = "obj_" + id;
    struct Case {
        std::string at;  // project-relative
        std::string how;
        bool replaced;   // the track writes this name: a file of its own stands there after it
    };
    const std::string inflight = "alpha/Hard/_inflight/" + run + "/", prompts = "alpha/Hard/prompts/" + run + "/";
    const std::string prompt = "layer_" + id + "_" + obj + "." + std::to_string(FIRST);
    const Case cases[] = {
        {inflight + obj + ".0000.png.tmp", "hard", false},
        {inflight + obj + ".0001.png.tmp", "symbolic", false},
        {inflight + obj + ".0002.png.tmp", "dangling", false},
        {prompts + prompt + ".png", "hard", false},
        {prompts + prompt + "_inst00.png", "symbolic", false},
        {prompts + prompt + "_inst01.png", "dangling", false},
        {"alpha/Hard/_raw/" + obj + "/" + frame_name(obj, 1), "symbolic", true},
        {"alpha/Hard/_raw/" + obj + "/" + frame_name(obj, 2), "hard", true},
        {"alpha/Hard/_raw/" + obj + "/" + frame_name(obj, 3), "dangling", true},
        {"alpha/Hard/" + w.layer(0) + "/" + frame_name(w.layer(0), 4), "hard", true},
        {"alpha/Hard/" + w.layer(0) + "/" + frame_name(w.layer(0), 5), "symbolic", true},
    };
    const fs::path outside = w.tmp / "sender";
    std::vector<fs::path> targets;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path target = outside / ("file_" + std::to_string(i));
        if (cases[i].how == "dangling") {
            fs::create_directories(outside);
        } else {
            tsy::testing::write_file(target, "the sender's own file " + std::to_string(i));
        }
        plant(cases[i].how, target, w.project / cases[i].at);
        targets.push_back(target);
    }
    const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
    const sp::RunResult r = w.run_job("sam3_track", {});
    EXPECT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_EQ(tsy::testing::tree_of(outside), before) << text_of(r);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].how + " link at " + cases[i].at);
        const fs::path at = w.project / cases[i].at;
        if (!cases[i].replaced) continue;
        EXPECT_EQ(kind_at(at), "file");
        if (cases[i].how == "hard") {
            EXPECT_FALSE(fs::equivalent(at, targets[i]));
        }
        EXPECT_FALSE(cv::imread(at.string(), cv::IMREAD_GRAYSCALE).empty()) << "the track's own mask";
    }
}

// A received project's plate frame may be a link to a picture outside any project. The
// track and the removal refuse one that leads out of the clip root or nowhere, naming it,
// before they read a frame; a hard link is the file itself, the project's own frame, and
// the job reads it as it stands. Nothing outside changes.
TEST(ReceivedProject, APlateFrameLinkedOutOfTheClipRootIsRefusedNamingIt) {
    struct Case {
        std::string kind;
        std::string how;
        bool refused;
    };
    const std::vector<std::string> removal = {
        "--params", R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})"};
    const Case cases[] = {
        {"sam3_track", "symbolic", true}, {"sam3_track", "dangling", true}, {"sam3_track", "hard", false},
        {"void_cleanup", "symbolic", true}, {"void_cleanup", "dangling", true}, {"void_cleanup", "hard", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " with a " + c.how + " link at a plate frame");
        MattingWorld w;
        const fs::path frames = w.project / "source/plate_1/frames";
        const std::vector<std::string> names = tsy::testing::names_in(frames);
        ASSERT_GE(names.size(), 3u) << frames;
        const std::string frame = names[2];
        const fs::path outside = w.tmp / "sender";
        cv::Mat picture(ROWS, COLS, CV_8UC3, cv::Scalar(10, 200, 10));
        fs::create_directories(outside);
        ASSERT_TRUE(cv::imwrite((outside / "picture.png").string(), picture));
        plant(c.how, c.how == "dangling" ? outside / "gone.png" : outside / "picture.png", frames / frame);
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        std::vector<std::string> args;
        if (c.kind == "void_cleanup") {
            args = removal;
            args[1].replace(args[1].find("<id0>"), 5, std::to_string(w.ids[0]));
        }
        const sp::RunResult r = w.run_job(c.kind, args);
        EXPECT_EQ(tsy::testing::tree_of(outside), before) << text_of(r);
        if (c.refused) {
            EXPECT_NE(r.exit_code, 0) << text_of(r);
            EXPECT_NE((r.out + r.err).find("'source/plate_1/frames/" + frame + "' is a link"), std::string::npos)
                << text_of(r);
            EXPECT_NE((r.out + r.err).find("leads out of the clip root"), std::string::npos) << text_of(r);
        } else {
            EXPECT_EQ(r.exit_code, 0) << text_of(r);
        }
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A lock file planted as a link (dangling, to a name the sender chose outside, or to a
// file there) is refused naming it by every job that takes that lock, and nothing is
// made or changed outside.
TEST(ReceivedProject, ALinkAtALockFilesNameIsRefusedNamingIt) {
    struct Case {
        std::string lock;  // project-relative; "<0>" the first layer's folder, "<tsy>" the project file's name
        std::string how;
        std::vector<std::string> command;  // after the project path; "<id0>" the first layer's id
    };
    const std::string removal = R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})";
    const std::string edge_fix = R"({"layer_id": <id0>, "edge_slice": "colour", "soft_shift": 0, "soft_from": 0})";
    const std::vector<std::string> add_layer = {"add-layer", "<project>", "--frame", "0", "--box", "0.1", "0.1", "0.3", "0.3"};
    const Case cases[] = {
        {".tessaly/project.lock", "dangling", add_layer},
        {".tessaly/project.lock", "symbolic", add_layer},
        {".tessaly/<tsy>.lock", "dangling", {"run-job", "<project>", "--kind", "sam3_track"}},
        {"alpha/Soft/.tessaly/<0>.run_settings.json.lock", "dangling",
         {"run-job", "<project>", "--kind", "mematte_alpha", "--per-object"}},
        {"cleanup/Cleanup/<0>/.runs.lock", "dangling", {"run-job", "<project>", "--kind", "void_cleanup", "--params", removal}},
        {"cleanup/edge_extend/<0>/.runs.lock", "dangling",
         {"run-job", "<project>", "--kind", "edge_extend", "--params", edge_fix}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how + " link at " + c.lock);
        MattingWorld w;
        std::string tsy_name;
        for (const std::string& name : tsy::testing::names_in(w.project))
            if (fs::path(name).extension() == ".tsy") tsy_name = name;
        const auto fill = [&](std::string text) {
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<0>", w.layer(0)},
                                              {"<id0>", std::to_string(w.ids[0])},
                                              {"<tsy>", tsy_name},
                                              {"<project>", w.project.string()}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
            return text;
        };
        // Edge Fix reads the layer's Soft mattes from its review folder.
        const fs::path review = w.project / ("review/" + w.layer(0) + "/.review_fix");
        fs::create_directories(review);
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat alpha = cv::Mat::zeros(ROWS, COLS, CV_8U);
            cv::circle(alpha, centre(0, i), RADIUS, cv::Scalar(255), -1);
            char name[32];
            std::snprintf(name, sizeof name, "alpha_%06d.png", FIRST + i);
            ASSERT_TRUE(cv::imwrite((review / name).string(), alpha));
        }
        const fs::path outside = w.tmp / "sender";
        tsy::testing::write_file(outside / "sentinel.txt", "the sender's own file");
        const fs::path lock = w.project / fill(c.lock);
        plant(c.how, c.how == "dangling" ? outside / "chosen_by_the_sender" : outside / "sentinel.txt", lock);
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        std::vector<std::string> args;
        for (const std::string& a : c.command) args.push_back(fill(a));
        const sp::RunResult r = MattingWorld::app(args);
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE((r.out + r.err).find("the lock file '" + lock.string() + "' is a link"), std::string::npos)
            << text_of(r);
        EXPECT_EQ(tsy::testing::tree_of(outside), before) << text_of(r);
        EXPECT_EQ(kind_at(lock), "link");
    }
}

// A project copied off the farm while a farm job wrote it keeps that job's lease, naming
// a host this machine cannot ask. The refusal names the lease file and says how to let it
// go; once it is removed, the job runs.
TEST(ReceivedProject, ALeaseOfAnotherMachineIsRefusedSayingHowToLetItGo) {
    MattingWorld w;
    const fs::path lease = w.project / ".renderhost.lease";
    tsy::testing::write_file(
        lease, tsy::json::dumps(Json{{"request", "j7.json"},
                                     {"owner", Json{{"host", "farmnode17"}, {"pid", 4242}, {"session", "00000000feedf00d"},
                                                    {"boot", "another-boot"}, {"pid_ns", "pid:[1]"}, {"pid_start", 77}}}}));
    const std::vector<std::string> args = {"--per-object"};
    const sp::RunResult refused = w.run_job("mematte_alpha", args);
    EXPECT_NE(refused.exit_code, 0) << text_of(refused);
    const std::string text = refused.out + refused.err;
    EXPECT_NE(text.find("the job \"j7.json\" (host farmnode17, pid 4242) is writing it"), std::string::npos) << text;
    EXPECT_NE(text.find("remove the lease file " + lease.string()), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(lease)) << "the refusal lets no lease go by itself";
    fs::remove(lease);
    const sp::RunResult ran = w.run_job("mematte_alpha", args);
    EXPECT_EQ(ran.exit_code, 0) << text_of(ran);
}

}  // namespace app_matting_test

namespace app_matting_test {

// The matting host the job `job` started (a child of it), once it is there.
std::optional<pid_t> matting_host_of(pid_t job) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        const std::size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == job && line.substr(open + 1, close - open - 1) == "alphahost") return std::stoi(name);
    }
    return std::nullopt;
}

// `text` with "<0>" put as the world's first layer's folder name and "<id0>" as its id.
std::string with_first_layer(const MattingWorld& w, std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<0>", w.layer(0)},
                                      {"<id0>", std::to_string(w.ids[0])}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

// The line of `text` that says the job's error ("error: ..."), empty when none does.
std::string error_line(const std::string& text) {
    const std::size_t error = text.find("\nerror: ");
    return error == std::string::npos ? std::string() : text.substr(error, text.find('\n', error + 1) - error);
}

// A shared project's matte folder (a layer's, or the whole clip's) is moved aside while a
// matting run writes it and its name linked to another project's matte folder (or to a
// name nowhere): the matting host
// is stopped after its first matte, the swap made, and the host let go on. The job writes
// through the folder it checked: the other folder stays byte for byte, nothing is made
// where a dangling link points, and the job ends naming the folder.
TEST(SharedProject, AMatteFolderSwappedWhileARunWritesItGetsNothingWrittenElsewhere) {
    // Beside a loaded machine, where a job waits for a core between two steps and a
    // race a quiet machine hides opens up.
    const tsy::testing::BusyLoad load;
    struct Case {
        std::string kind;
        std::vector<std::string> args;  // after the kind; "<id0>" the first layer's id
        std::string folder;             // the folder swapped; "<0>" the first layer's folder name
        bool dangling;
    };
    const Case cases[] = {
        {"mematte_alpha", {"--per-object", "--layers", "<id0>"}, "alpha/Soft/<0>", false},
        {"mematte_alpha", {"--per-object", "--layers", "<id0>"}, "alpha/Soft/<0>", true},
        {"vuro_vared_alpha", {"--per-object", "--layers", "<id0>"}, "alpha/Pre_Soft/<0>", false},
        {"mematte_alpha", {"--whole-clip"}, "alpha/Soft", false},
    };
    // The host must be stopped in the middle of its run: on a busy machine it can write every
    // matte before the stop lands, and the swap then comes after a run that is over. Such a
    // late stop is let go and the case run again in a fresh world.
    constexpr int kAttempts = 5;
    for (const Case& c : cases) for (int attempt = 1;; ++attempt) {
        MattingWorld w;
        const auto fill = [&](const std::string& text) { return with_first_layer(w, text); };
        const std::string folder = fill(c.folder);
        SCOPED_TRACE(c.kind + " " + folder + (c.dangling ? ", linked nowhere" : ", linked to another project's matte folder"));
        if (c.args.front() == "--whole-clip") w.write_clip_masks();
        const fs::path soft = w.project / folder;
        const fs::path other = w.tmp / "other project" / folder;
        const std::string stem = soft.filename().string();
        for (int i = 0; i < FRAMES; ++i)
            tsy::testing::write_file(other / frame_name(stem, i), "the other project's matte " + std::to_string(i));
        tsy::testing::write_file(other / ".tessaly/artifact_identity.json", R"({"layer_uid": "theirs"})");
        const std::map<std::string, std::string> before = tsy::testing::tree_of(other.parent_path());
        std::vector<std::string> argv = {TESSALY_APP, "run-job", w.project.string(), "--kind", c.kind};
        for (const std::string& a : c.args) argv.push_back(fill(a));

        const fs::path out_file = w.tmp / "out", err_file = w.tmp / "err";
        const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        sp::Child job = sp::spawn({.argv = argv,
                                   .stdin_mode = sp::Stdio::null, .stdout_mode = sp::Stdio::fd,
                                   .stderr_mode = sp::Stdio::fd, .stdout_fd = out_fd, .stderr_fd = err_fd});
        ::close(out_fd);
        ::close(err_fd);
        std::optional<pid_t> host;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (!host) host = matting_host_of(job.pid());
            if (host && !frames_in(soft).empty()) break;
            if (!host) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(host && ::kill(*host, SIGSTOP) == 0) << tsy::testing::read_file(err_file);
        const std::size_t written_first = frames_in(soft).size();
        if (written_first == static_cast<std::size_t>(FRAMES)) {
            ::kill(*host, SIGCONT);
            ASSERT_TRUE(job.wait(120000ms).has_value());
            ASSERT_LT(attempt, kAttempts) << "the host wrote every matte before it could be stopped, " << kAttempts
                                          << " times";
            continue;
        }
        fs::rename(soft, w.tmp / "moved aside");
        fs::create_directory_symlink(c.dangling ? w.tmp / "chosen by the sender" : other, soft);
        ::kill(*host, SIGCONT);
        const std::optional<int> ended = job.wait(120000ms);
        ASSERT_TRUE(ended.has_value());
        const std::string text = tsy::testing::read_file(out_file) + tsy::testing::read_file(err_file);
        SCOPED_TRACE("stopped after " + std::to_string(written_first) + " matte(s); exit " + std::to_string(*ended) +
                     "\n" + text);
        EXPECT_EQ(tsy::testing::tree_of(other.parent_path()), before);
        EXPECT_FALSE(fs::exists(w.tmp / "chosen by the sender"));
        EXPECT_EQ(frames_in(w.tmp / "moved aside").size(), static_cast<std::size_t>(FRAMES)) << "the folder it checked";
        EXPECT_NE(*ended, 0);
        const std::string line = error_line(text);
        ASSERT_FALSE(line.empty()) << "the job says its error";
        // Named whole, or (when the job's own check of its outputs meets the link before the
        // host's write does, as it can on a busy machine) by its name in the clip root it names.
        EXPECT_TRUE(line.find(soft.string()) != std::string::npos ||
                    (line.find("'" + folder + "'") != std::string::npos &&
                     line.find("clip root " + w.project.string()) != std::string::npos))
            << "the job's error names the folder";
        EXPECT_TRUE(fs::is_symlink(soft));
        break;
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A shared project's output folder is moved aside at the moment the model server receives
// the request that writes it (a wrapper in front of the real server makes the swap before
// passing the request on), and its name linked to another project's folder: the track, the
// matting runs and the removal write nothing into the other folder, and the job fails
// naming the folder. The other folder is made up, or that of another shot of the show that
// was tracked and matted for real (its support sidecars, its masks, its run settings): a
// re-track whose layer folder is linked to the other shot's as its server starts, and a
// matting run whose "alpha" is, remove and rewrite nothing of the other shot.
TEST(SharedProject, AnOutputFolderSwappedAsTheServerReceivesItsRequestTakesNoneOfTheJobsWrites) {
    // Beside a loaded machine, where a job waits for a core between two steps and a
    // race a quiet machine hides opens up.
    const tsy::testing::BusyLoad load;
    struct Case {
        std::string what;
        std::string command;            // the request at which the swap is made
        std::vector<std::string> argv;  // after the project; "<id0>" the first layer's id
        std::string folder;             // the folder swapped; "<0>" the first layer's folder name
        bool other_shot = false;        // linked to the other shot's folder of that name
    };
    const Case cases[] = {
        {"re-track, the layer folder linked to the other shot's",
         "start_video_session",
         {"--params", R"({"track_mode": "retrack"})"},
         "alpha/Hard/<0>",
         true},
        {"MEMatte per layer, alpha linked to the other shot's",
         "load",
         {"--kind", "mematte_alpha", "--per-object", "--layers", "<id0>"},
         "alpha",
         true},
        {"track", "propagate", {}, "alpha/Hard/<0>"},
        {"MEMatte per layer", "run", {"--kind", "mematte_alpha", "--per-object", "--layers", "<id0>"}, "alpha/Soft/<0>"},
        {"Vuro Vared per layer", "run", {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "<id0>"},
         "alpha/Pre_Soft/<0>"},
        {"MEMatte whole clip", "run", {"--kind", "mematte_alpha", "--whole-clip"}, "alpha/Soft"},
        {"removal",
         "predict",
         {"--kind", "void_cleanup", "--params", R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})"},
         "cleanup/Cleanup/<0>"},
    };
    // The other shot, tracked and matted once for the cases that link to it.
    std::optional<MattingWorld> shot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + ", swapped at its \"" + c.command + "\" request");
        if (c.other_shot && !shot) {
            shot.emplace();
            const sp::RunResult tracked = MattingWorld::app({"run-job", shot->project.string()});
            ASSERT_EQ(tracked.exit_code, 0) << text_of(tracked);
            const sp::RunResult matted =
                shot->run_job("mematte_alpha", {"--per-object", "--layers", std::to_string(shot->ids[0])});
            ASSERT_EQ(matted.exit_code, 0) << text_of(matted);
            ASSERT_TRUE(fs::is_directory(shot->hard() / shot->layer(0) / ".support/logits"))
                << "the other shot has the support sidecars of its track";
        }
        MattingWorld w;
        const auto fill = [&](const std::string& text) { return with_first_layer(w, text); };
        if (std::find(c.argv.begin(), c.argv.end(), "--whole-clip") != c.argv.end()) w.write_clip_masks();
        const fs::path folder = w.project / fill(c.folder);
        const fs::path other = c.other_shot ? shot->project / fill(c.folder) : w.tmp / "other project" / fill(c.folder);
        const std::string stem = folder.filename().string();
        if (!c.other_shot) {
            for (int i = 0; i < FRAMES; ++i)
                tsy::testing::write_file(other / frame_name(stem, i), "the other project's file " + std::to_string(i));
            tsy::testing::write_file(other / ".tessaly/artifact_identity.json", R"({"layer_uid": "theirs"})");
        }
        const fs::path watched = c.other_shot ? shot->project : other.parent_path();
        const std::map<std::string, std::string> before = tsy::testing::tree_of(watched);
        const tsy::testing::MisbehavingEngines engines(
            w.tmp / "install", Json{{"swap_on", Json{{"command", c.command},
                                                     {"folder", folder.string()},
                                                     {"aside", (w.tmp / "moved aside").string()},
                                                     {"link_to", other.string()}}}});
        std::vector<std::string> args = {"run-job", w.project.string()};
        for (const std::string& a : c.argv) args.push_back(fill(a));
        const sp::RunResult r = engines.app(args, tsy::testing::hang_guard());
        const std::string text = text_of(r);
        SCOPED_TRACE(text);
        ASSERT_TRUE(fs::is_symlink(folder)) << "the swap was made";
        EXPECT_EQ(tsy::testing::tree_of(watched), before) << "nothing written into the other project";
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(text.find(": completed\n"), std::string::npos);
        const std::string line = error_line(text);
        ASSERT_FALSE(line.empty()) << "the job says its error";
        EXPECT_NE(line.find(folder.string()), std::string::npos) << "the job's error names the folder";
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// What in `text` a terminal or a log reader would act on: a control byte but the line feeds
// and tabs that lay the output out, a C1 control (U+0080-U+009F) or a stray byte
// 0x80-0x9F, a direction embedding, override or isolate. Each named by its code.
std::vector<std::string> raw_controls_in(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        bool whole = i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!whole) length = 1;
        const std::string_view ch(text.data() + i, length);
        if ((length == 1 && ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || (b >= 0x80 && b <= 0x9F))) ||
            (ch.size() == 2 && ch[0] == '\xc2' && static_cast<unsigned char>(ch[1]) <= 0x9F) ||
            // The zero-width characters, LRM and RLM, the line and paragraph separators, the
            // embeddings and overrides (U+200B-U+200F, U+2028-U+202E); the word joiner, the
            // invisible operators, the isolates and the shaping controls (U+2060-U+2064,
            // U+2066-U+206F); ALM and the zero-width no-break space.
            (ch.size() == 3 && ch.substr(0, 2) == "\xe2\x80" &&
             ((ch[2] >= '\x8b' && ch[2] <= '\x8f') || (ch[2] >= '\xa8' && ch[2] <= '\xae'))) ||
            (ch.size() == 3 && ch.substr(0, 2) == "\xe2\x81" && ch[2] >= '\xa0' && ch[2] <= '\xaf' && ch[2] != '\xa5') ||
            ch == "\xd8\x9c" || ch == "\xef\xbb\xbf") {
            std::string code;
            for (const char c : ch) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
                code += hex;
            }
            found.push_back(code + " at " + std::to_string(i));
        }
        i += length;
    }
    return found;
}

// Names with what a terminal acts on (a window-title change, a screen clear, a bell, a
// line feed before a forged line, the C1 controls as characters and as stray bytes, the
// direction overrides and isolates, the line and paragraph separators and the invisible
// format characters) given to a received project and its layer reach the
// terminal escaped through every command that shows them: the project record, the layer
// made, the clip record, a job's status and log lines, its error and the contact sheet's
// list. No such character is left but the line feeds that end the lines, and no forged
// line.
TEST(ReceivedProject, NamesWithControlBytesReachTheTerminalEscapedOneRecordALine) {
    const std::string names[] = {
        "\x1b]0;retitled\x07 layer",
        "\x1b[2J\x1b[H cleared",
        "bell\x07\x07",
        "plain\nERROR forged line",
        "c1 \xc2\x9b" "31m red",
        "c1 \xc2\x9d" "0;retitled\xc2\x9c osc",
        "stray \x9b" "31m csi \x9d" "0;t\x9c byte",
        "gnp.\xe2\x80\xae" "exe",
        "isolates \xe2\x81\xa6" "x\xe2\x81\xa9 \xe2\x81\xa7" "y\xe2\x81\xa8 \xe2\x80\xaa" "z\xe2\x80\xac\xe2\x80\xab\xe2\x80\xad",
        "paragraph\xe2\x80\xa9line\xe2\x80\xa8zero\xe2\x80\x8bwidth \xe2\x80\x8frlm \xd8\x9c" "alm \xe2\x81\xa4plus",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(tsy::json::dumps(Json(name)));
        MattingWorld w;
        // The project as it was received: its display name is the same name.
        tsy::project::edit_project_json(w.project, [&](Json& doc) { doc["display_name"] = name; });
        const sp::RunResult layer = w.app({"add-layer", w.project.string(), "--frame", "0", "--name", name, "--box",
                                           "0.05", "0.05", "0.2", "0.2"});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const Json made = tsy::json::loads(layer.out);
        const std::int64_t id = made.at("layer_id").get<std::int64_t>();
        EXPECT_TRUE(made.at("name").get<std::string>().starts_with(name)) << "the layer made reads back as its name";
        const sp::RunResult shown = w.app({"show-project", w.project.string()});
        ASSERT_EQ(shown.exit_code, 0) << text_of(shown);
        EXPECT_TRUE(tsy::json::loads(shown.out).at("display_name").get<std::string>() == name)
            << "the record reads back as it stands";
        const std::vector<sp::RunResult> runs = {
            layer,
            shown,
            w.app({"clip", w.project.string()}),
            w.run_job("mematte_alpha", {"--per-object", "--layers", std::to_string(id)}),
            w.app({"contact-sheet", w.project.string(), "--out", (w.tmp / "sheet.png").string(), "--frames", "2"}),
        };
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::string text = runs[k].out + runs[k].err;
            EXPECT_EQ(raw_controls_in(text), std::vector<std::string>{}) << text;
            EXPECT_EQ(text.find("\nERROR forged"), std::string::npos) << text;
            // The JSON a command prints writes a line feed as JSON does; a line of text, as
            // the escaping does.
            if (name.find('\n') != std::string::npos) {
                const std::string shown = k < 3 ? "plain\\nERROR forged line" : "plain\\x0aERROR forged line";
                EXPECT_NE(text.find(shown), std::string::npos) << "the name shown escaped\n" << text;
            }
        }
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A received project (or another user of a shared one) may hold, in place of a mask, a
// matte of the review or the folder of either, a link to a picture outside any project.
// Every job that reads such a file (the matting roads, whose host reads by path in a
// process of its own, the removal and Edge Fix) refuses it naming the file or the folder:
// nothing outside changes and no frame 1003 is delivered from the outside picture. A mask
// the matting host reads from the folder the job holds is never read through a link at its
// name, even one that stays inside the project: it is refused naming it the same way.
TEST(ReceivedProject, EveryJobRefusesAMaskOrMatteLinkedOutOfTheProjectNamingIt) {
    struct Case {
        std::string kind;
        std::vector<std::string> args;
        std::string link;    // project-relative; "<0>" the first layer's folder name
        bool folder;         // the folder itself is the link, else its frame 1003
        std::string out;     // where the job delivers its frames
        bool inside = false; // the link leads to a copy inside the project
    };
    const std::string removal = R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})";
    const std::string edge_fix = R"({"layer_id": <id0>, "edge_slice": "colour", "soft_shift": 0, "soft_from": 0})";
    const std::string review = "review/<0>/.review_fix";
    const Case cases[] = {
        {"mematte_alpha", {"--whole-clip"}, "alpha/Hard/mask.1003.png", false, "alpha/Soft"},
        {"mematte_alpha", {"--whole-clip"}, "alpha/Hard", true, "alpha/Soft"},
        {"mematte_alpha", {"--per-object"}, "alpha/Hard/<0>/<0>.1003.png", false, "alpha/Soft/<0>"},
        {"mematte_alpha", {"--per-object"}, "alpha/Hard/<0>", true, "alpha/Soft/<0>"},
        {"mematte_alpha", {"--per-object"}, "alpha/Hard/<0>/<0>.1003.png", false, "alpha/Soft/<0>", true},
        {"vuro_vared_alpha", {"--per-object"}, "alpha/Hard/<0>/<0>.1003.png", false, "alpha/Pre_Soft/<0>"},
        {"vuro_vared_alpha", {"--per-object"}, "alpha/Hard/<0>", true, "alpha/Pre_Soft/<0>"},
        {"void_cleanup", {"--params", removal}, "alpha/Hard/<0>/<0>.1003.png", false, "cleanup"},
        {"void_cleanup", {"--params", removal}, "alpha/Hard/<0>", true, "cleanup"},
        {"edge_extend", {"--params", edge_fix}, review + "/alpha_001003.png", false, "cleanup/edge_extend"},
        {"edge_extend", {"--params", edge_fix}, review, true, "cleanup/edge_extend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + tsy::json::dumps(Json(c.args)) + " with " + (c.inside ? "an inside" : "a") +
                     " link at " + c.link);
        MattingWorld w;
        w.write_clip_masks();
        const auto fill = [&](std::string text) {
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<0>", w.layer(0)},
                                              {"<id0>", std::to_string(w.ids[0])}})
                for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
            return text;
        };
        // Edge Fix reads the layer's Soft mattes from its review folder.
        const fs::path soft = w.project / fill(review);
        fs::create_directories(soft);
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat alpha = cv::Mat::zeros(ROWS, COLS, CV_8U);
            cv::circle(alpha, centre(0, i), RADIUS, cv::Scalar(255), -1);
            char name[32];
            std::snprintf(name, sizeof name, "alpha_%06d.png", FIRST + i);
            ASSERT_TRUE(cv::imwrite((soft / name).string(), alpha));
        }
        // The outside picture is white all over: a frame made from it would show.
        const fs::path outside = c.inside ? w.project / "alpha/kept" : w.tmp / "sender";
        const fs::path link = w.project / fill(c.link);
        const cv::Mat white(ROWS, COLS, CV_8U, cv::Scalar(255));
        if (c.folder) {
            fs::create_directories(outside.parent_path());
            fs::rename(link, outside);
            for (const std::string& name : tsy::testing::names_in(outside)) {
                if (name.find("1003") != std::string::npos && fs::is_regular_file(outside / name)) {
                    ASSERT_TRUE(cv::imwrite((outside / name).string(), white));
                }
            }
            fs::create_directory_symlink(outside, link);
        } else {
            fs::create_directories(outside);
            ASSERT_TRUE(cv::imwrite((outside / "picture.png").string(), white));
            fs::remove(link);
            fs::create_symlink(outside / "picture.png", link);
        }
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(fill(a));
        const sp::RunResult r = w.run_job(c.kind, args);
        EXPECT_EQ(tsy::testing::tree_of(outside), before) << text_of(r);
        EXPECT_TRUE(fs::is_symlink(link));
        std::vector<std::string> delivered;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(w.project / fill(c.out), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && it->path().filename().string().find("1003") != std::string::npos)
                delivered.push_back(it->path().lexically_relative(w.project).generic_string());
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE((r.out + r.err).find(fill(c.link)), std::string::npos) << text_of(r);
        EXPECT_TRUE(delivered.empty()) << delivered.front() << "\n" << text_of(r);
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A shared project's folders that a track makes as it runs (its prompt masks' folder, the
// run's own below it, the frame view the segmentation server reads) are moved aside as
// the server receives the request that uses them, and their names linked to another
// project's folder: the real track writes nothing into the other folder, and fails naming
// the folder.
TEST(SharedProject, AFolderATrackMakesSwappedAsItAppearsTakesNoneOfItsWrites) {
    // Beside a loaded machine, where a job waits for a core between two steps and a
    // race a quiet machine hides opens up.
    const tsy::testing::BusyLoad load;
    struct Case {
        std::string command;  // the request at which the swap is made
        std::string folder;   // project-relative, a pattern; "<run>" the session's run id
    };
    const Case cases[] = {
        {"start_video_session", "alpha/.sam3_subsets/frames_*"},
        {"add_prompt", "alpha/.sam3_subsets/frames_*"},
        {"propagate", "alpha/.sam3_subsets/frames_*"},
        {"add_prompt", "alpha/Hard/prompts"},
        {"add_prompt", "alpha/Hard/prompts/<run>"},
        {"propagate", "alpha/Hard/prompts"},
        {"propagate", "alpha/Hard/prompts/<run>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + ", swapped at its \"" + c.command + "\" request");
        MattingWorld w;
        const std::optional<Json> doc = tsy::project::read_project_json(w.project);
        ASSERT_TRUE(doc && doc->contains("promptbench"));
        const std::string run = doc->at("promptbench").value("run_id", "");
        ASSERT_FALSE(run.empty()) << "the project file holds a run id";
        std::string pattern = c.folder;
        if (const std::size_t at = pattern.find("<run>"); at != std::string::npos) pattern.replace(at, 5, run);
        const fs::path other = w.tmp / "other project" / "folder";
        for (int i = 0; i < FRAMES; ++i)
            tsy::testing::write_file(other / frame_name("theirs", i), "the other project's file " + std::to_string(i));
        const std::map<std::string, std::string> before = tsy::testing::tree_of(other.parent_path());
        const tsy::testing::MisbehavingEngines engines(
            w.tmp / "install", Json{{"swap_on", Json{{"command", c.command},
                                                     {"folder", (w.project / pattern).string()},
                                                     {"aside", (w.tmp / "moved aside").string()},
                                                     {"link_to", other.string()}}}});
        const sp::RunResult r = engines.app({"run-job", w.project.string()}, tsy::testing::hang_guard());
        const std::string text = text_of(r);
        SCOPED_TRACE(text);
        // The view's name ends in the session's own tag: the error names it up to there.
        ASSERT_TRUE(fs::is_directory(w.tmp / "moved aside")) << "the swap was made";
        EXPECT_EQ(tsy::testing::tree_of(other.parent_path()), before) << "nothing written into the other project";
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(text.find(": completed\n"), std::string::npos);
        const std::string line = error_line(text);
        ASSERT_FALSE(line.empty()) << "the job says its error";
        const std::string named = pattern.substr(0, pattern.find('*'));
        EXPECT_TRUE(line.find((w.project / named).string()) != std::string::npos ||
                    line.find("'" + named) != std::string::npos)
            << "the job's error names the folder " << named;
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A mask the user gives on this machine's command line is the project's own from then on:
// add-layer copies it into the layer's preview folder and the keyframe names that copy, so
// the track starts from it even once the user's file is gone. A file that is no picture is
// refused naming it, and the project file stays as it was.
TEST(AddLayer, AMaskGivenOnTheCommandLineIsCopiedIntoTheProjectAndTrackedFrom) {
    MattingWorld w;
    const fs::path given = w.tmp / "desk" / "disc.png";
    fs::create_directories(given.parent_path());
    cv::Mat disc = cv::Mat::zeros(ROWS, COLS, CV_8U);
    cv::circle(disc, centre(0, 0), RADIUS, cv::Scalar(255), -1);
    ASSERT_TRUE(cv::imwrite(given.string(), disc));
    const std::string bytes = tsy::testing::read_file(given);

    const fs::path not_a_picture = w.tmp / "desk" / "notes.png";
    tsy::testing::write_file(not_a_picture, "not a picture");
    const fs::path project_file = tsy::project::project_file(w.project).value();
    const std::string file_before = tsy::testing::read_file(project_file);
    const sp::RunResult refused =
        MattingWorld::app({"add-layer", w.project.string(), "--frame", "0", "--mask", not_a_picture.string()});
    EXPECT_EQ(refused.exit_code, 2) << text_of(refused);
    EXPECT_NE(refused.err.find(not_a_picture.string()), std::string::npos) << text_of(refused);
    EXPECT_EQ(tsy::testing::read_file(project_file), file_before);

    const sp::RunResult added =
        MattingWorld::app({"add-layer", w.project.string(), "--frame", "0", "--name", "Given", "--mask", given.string()});
    ASSERT_EQ(added.exit_code, 0) << text_of(added);
    const Json layer = tsy::json::loads(added.out);
    const std::int64_t id = layer.at("layer_id").get<std::int64_t>();
    const std::string name = "layer_" + std::to_string(id);
    ASSERT_TRUE(layer.at("prompt").contains("mask_path")) << layer.dump();
    const fs::path copy = layer.at("prompt").at("mask_path").get<std::string>();
    EXPECT_EQ(copy.parent_path(), w.project / "alpha/Hard/.preview" / name);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << copy;
    const cv::Mat kept = cv::imread(copy.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(cv::countNonZero(kept != disc), 0) << "the project holds the user's mask";
    EXPECT_EQ(tsy::testing::read_file(given), bytes) << "the user's file is read, never changed";

    // The user's file is gone: the track starts from the project's copy.
    fs::remove(given);
    const sp::RunResult r = w.run_job("sam3_track", {});
    ASSERT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_EQ(r.err.find("lies outside the project"), std::string::npos) << text_of(r);
    EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << text_of(r);
    const fs::path masks = w.project / "alpha/Hard" / name;
    EXPECT_EQ(frames_in(masks).size(), static_cast<std::size_t>(FRAMES)) << text_of(r);
    const cv::Mat first = cv::imread((masks / frame_name(name, 0)).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(cv::countNonZero(first & disc), cv::countNonZero(disc) / 2) << "the track starts from the given mask";
}

}  // namespace app_matting_test

namespace app_matting_test {

// A shared project's folder that a matting host reads (a layer's masks, the plate's frames)
// is moved aside as the host starts (its "load" request) or as it receives its run, and its
// name linked to a folder outside holding white pictures of the same names, or one mask is
// replaced by a link to a white picture of mode 0600: the host reads only the folders the
// job checked and no picture through a link, so no matte is made from the outside
// pictures, the job fails naming the folder or the mask, and the outside stays as it was.
TEST(SharedProject, AFolderTheMattingHostReadsSwappedAsItStartsGivesNoMatteFromElsewhere) {
    // Beside a loaded machine, where a job waits for a core between two steps and a
    // race a quiet machine hides opens up.
    const tsy::testing::BusyLoad load;
    struct Case {
        std::string engine;   // the job kind
        std::string command;  // the request at which the swap is made
        std::string folder;   // project-relative; "<0>" the first layer's folder name
        std::string out;      // where the job's mattes go
    };
    const Case cases[] = {
        {"mematte_alpha", "load", "alpha/Hard/<0>", "alpha/Soft/<0>"},
        {"mematte_alpha", "load", "source/plate_1/frames", "alpha/Soft/<0>"},
        {"mematte_alpha", "run", "alpha/Hard/<0>", "alpha/Soft/<0>"},
        {"vuro_vared_alpha", "load", "alpha/Hard/<0>", "alpha/Pre_Soft/<0>"},
        {"vuro_vared_alpha", "load", "source/plate_1/frames", "alpha/Pre_Soft/<0>"},
        {"vuro_vared_alpha", "run", "source/plate_1/frames", "alpha/Pre_Soft/<0>"},
        // A mask replaced by a link to a picture outside (one only another account may read).
        {"mematte_alpha", "run", "alpha/Hard/<0>/<f>", "alpha/Soft/<0>"},
        {"vuro_vared_alpha", "load", "alpha/Hard/<0>/<f>", "alpha/Pre_Soft/<0>"},
    };
    for (const Case& c : cases) {
        MattingWorld w;
        std::string rel = with_first_layer(w, c.folder);
        if (const std::size_t at = rel.find("<f>"); at != std::string::npos) rel.replace(at, 3, frame_name(w.layer(0), 0));
        SCOPED_TRACE(c.engine + ": " + rel + " swapped at the host's \"" + c.command + "\" request");
        const fs::path folder = w.project / rel;
        const fs::path outside = w.tmp / "elsewhere" / folder.filename();
        fs::create_directories(outside.parent_path());
        fs::copy(folder, outside, fs::copy_options::recursive);
        const bool one_file = fs::is_regular_file(outside);
        for (const std::string& name : one_file ? std::vector<std::string>{""} : frames_in(outside)) {
            const fs::path picture = one_file ? outside : outside / name;
            const cv::Mat was = cv::imread(picture.string(), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(was.empty()) << picture;
            ASSERT_TRUE(cv::imwrite(picture.string(), cv::Mat(was.size(), was.type(), cv::Scalar::all(255))));
        }
        if (one_file) fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        const tsy::testing::MisbehavingEngines engines(
            w.tmp / "install", Json{{"swap_on", Json{{"command", c.command},
                                                     {"folder", folder.string()},
                                                     {"aside", (w.tmp / "moved aside").string()},
                                                     {"link_to", outside.string()}}}});
        const sp::RunResult r = engines.app(
            {"run-job", w.project.string(), "--kind", c.engine, "--per-object", "--layers", std::to_string(w.ids[0])},
            tsy::testing::hang_guard());
        const std::string text = text_of(r);
        SCOPED_TRACE(text);
        ASSERT_TRUE(fs::is_symlink(folder)) << "the swap was made";
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        EXPECT_TRUE(frames_in(w.project / with_first_layer(w, c.out)).empty()) << "no matte made from elsewhere";
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(text.find(": completed\n"), std::string::npos);
        const std::string line = error_line(text);
        ASSERT_FALSE(line.empty()) << "the job says its error";
        EXPECT_NE(line.find(folder.string()), std::string::npos) << "the job's error names the folder";
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A received project whose masks or mattes (a file, or a layer's whole folder) are links to
// white pictures outside any project: the sheets read the project's pictures as the jobs do,
// so neither draws (or counts) the outside picture; each fails naming the link, and makes
// no sheet.
TEST(ReceivedProject, TheSheetsDrawNoPictureLinkedOutOfTheProject) {
    struct Case {
        std::string sheet;  // the command
        std::string link;   // project-relative; "<0>" the first layer's folder name, "<f>" its frame 0
        bool folder;        // the folder is the link, else the frame
    };
    const Case cases[] = {
        {"contact-sheet", "alpha/Hard/<0>/<f>", false},
        {"contact-sheet", "alpha/Hard/<0>", true},
        {"matte-sheet", "alpha/Soft/<0>/<f>", false},
        {"matte-sheet", "alpha/Soft/<0>", true},
        {"matte-sheet", "alpha/Pre_Soft/<0>/<f>", false},
    };
    for (const Case& c : cases) {
        MattingWorld w;
        std::string rel = with_first_layer(w, c.link);
        if (const std::size_t at = rel.find("<f>"); at != std::string::npos) rel.replace(at, 3, frame_name(w.layer(0), 0));
        SCOPED_TRACE(c.sheet + " with a link at " + rel);
        for (const char* engine : {"Soft", "Pre_Soft"}) {
            const fs::path soft = w.project / "alpha" / engine / w.layer(0);
            fs::create_directories(soft);
            for (int i = 0; i < FRAMES; ++i)
                ASSERT_TRUE(cv::imwrite((soft / frame_name(w.layer(0), i)).string(), cv::Mat(ROWS, COLS, CV_8U, cv::Scalar(0))));
        }
        const fs::path link = w.project / rel, outside = w.tmp / "sender";
        const cv::Mat white(ROWS, COLS, CV_8U, cv::Scalar(255));
        if (c.folder) {
            fs::rename(link, outside);
            for (const std::string& name : frames_in(outside)) ASSERT_TRUE(cv::imwrite((outside / name).string(), white));
            fs::create_directory_symlink(outside, link);
        } else {
            fs::create_directories(outside);
            ASSERT_TRUE(cv::imwrite((outside / "white.png").string(), white));
            fs::remove(link);
            fs::create_symlink(outside / "white.png", link);
        }
        const fs::path sheet = w.tmp / "sheet.png";
        const sp::RunResult r = w.app({c.sheet, w.project.string(), "--out", sheet.string(), "--frames", "2"});
        EXPECT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE((r.out + r.err).find(rel), std::string::npos) << "the refusal names the link\n" << text_of(r);
        // The project's own mattes are clear: a mean above nothing counted the white picture.
        const std::string text = r.out + r.err;
        for (std::size_t at = text.find("mean alpha "); at != std::string::npos; at = text.find("mean alpha ", at + 1))
            EXPECT_EQ(text.substr(at, 16), "mean alpha 0.000") << text_of(r);
        EXPECT_FALSE(fs::exists(sheet));
    }
}

}  // namespace app_matting_test

namespace app_matting_test {

// A received project whose plate folder (or a folder above it in the project) is a link to
// a copy outside: every job refuses it, and the clip's record shows it holding no frames.
TEST(ReceivedProject, APlateFolderReachedThroughALinkShowsNoFrames) {
    struct Case {
        const char* linked;  // project-relative, "" for none
        int frames;
    };
    for (const Case c : {Case{"", FRAMES}, Case{"source", 0}, Case{"source/plate_1", 0}, Case{"source/plate_1/frames", 0}}) {
        SCOPED_TRACE(std::string("linked: ") + c.linked);
        MattingWorld w;
        if (*c.linked) {
            const fs::path at = w.project / c.linked, outside = w.tmp / "sender" / at.filename();
            fs::create_directories(outside.parent_path());
            fs::rename(at, outside);
            fs::create_directory_symlink(outside, at);
        }
        const sp::RunResult shown = w.app({"clip", w.project.string()});
        ASSERT_EQ(shown.exit_code, 0) << text_of(shown);
        const Json asset = tsy::json::loads(shown.out).at("clip").at("input_asset");
        ASSERT_TRUE(asset.is_object()) << shown.out;
        EXPECT_EQ(asset.at("frame_count"), c.frames) << shown.out;
    }
}

}  // namespace app_matting_test


namespace app_matting_test {

// The pictures the removal left below the project's "cleanup" folder, each with its bytes,
// by where it lies below the project.
std::map<std::string, std::string> removal_pictures(const fs::path& project) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project / "cleanup", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string kind = it->path().extension().string();
        if (it->is_regular_file() && (kind == ".png" || kind == ".exr" || kind == ".jpg" || kind == ".tif"))
            out[it->path().lexically_relative(project).generic_string()] = tsy::testing::read_file(it->path());
    }
    return out;
}

// The folders the removal reads in its own process (the layer's masks, the plate's frames)
// are moved aside as its server starts (its "load_model" request, made while the removal
// packs its movies), or swapped back and forth for a link all through the run, the link
// leading to a folder outside of white pictures of the same names. The run reads only the
// folders it checked, never a picture through the link: no picture outside is read (its
// access time stays), and the run either fails naming the folder, or delivers what a run on
// the untouched project delivers, byte for byte (its preview at most left out with a
// warning naming the link); the outside stays as it was.
//
// Beside a loaded machine, as a reader that looks at a picture's path and then opens it
// waits for a core between the two. The loop either moves the folder aside and links its
// name (0.5 ms each way), or exchanges the folder's name with a link's in one rename, the
// name never missing, and puts it back a few microseconds later: a look at the path then
// nearly always finds the folder, and an open right after it may meet the link.
TEST(SharedProject, AFolderTheRemovalReadsSwappedAsItRunsGivesNoFrameFromElsewhere) {
    const tsy::testing::BusyLoad load;
    const std::string removal = R"({"layer_id": <id0>, "prompt": "an empty quay", "num_inference_steps": 2})";
    std::map<std::string, std::string> untouched;
    {
        MattingWorld w;
        const sp::RunResult r = w.run_job("void_cleanup", {"--params", with_first_layer(w, removal)});
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        untouched = removal_pictures(w.project);
        ASSERT_FALSE(untouched.empty()) << text_of(r);
    }
    struct Case {
        std::string folder;  // project-relative; "<0>" the first layer's folder name
        bool loop;              // swapped back and forth all through the run, else once at "load_model"
        bool exchange = false;  // in the loop: the names exchanged in one rename, else moved and linked
        int link_us = 0;        // how long the link stands each time, in microseconds
        int folder_us = 0;      // and how long the folder stands between two swaps
    };
    const Case cases[] = {
        {"alpha/Hard/<0>", false},
        {"source/plate_1/frames", false},
        {"alpha/Hard/<0>", true, false, 500, 500},
        {"source/plate_1/frames", true, false, 500, 500},
        {"alpha/Hard/<0>", true, true, 0, 20},
        {"source/plate_1/frames", true, true, 0, 20},
    };
    for (const Case& c : cases) {
        MattingWorld w;
        const std::string rel = with_first_layer(w, c.folder);
        const fs::path folder = w.project / rel;
        SCOPED_TRACE(folder.string() + (c.loop ? std::string(c.exchange ? " exchanged" : " swapped") +
                                                     " in a loop, the link standing " + std::to_string(c.link_us) +
                                                     " us, the folder " + std::to_string(c.folder_us) + " us"
                                               : std::string(" swapped at \"load_model\"")));
        const fs::path outside = w.tmp / "elsewhere" / folder.filename();
        fs::create_directories(outside.parent_path());
        fs::copy(folder, outside, fs::copy_options::recursive);
        for (const std::string& name : frames_in(outside)) {
            const cv::Mat was = cv::imread((outside / name).string(), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(was.empty()) << name;
            ASSERT_TRUE(cv::imwrite((outside / name).string(), cv::Mat(was.size(), was.type(), cv::Scalar::all(255))));
        }
        const std::map<std::string, std::string> before = tsy::testing::tree_of(outside);
        // Each picture outside last read long ago: a read of one since sets its access time
        // (where the file system keeps it).
        const struct timespec long_ago[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
        for (const std::string& name : frames_in(outside))
            ASSERT_EQ(::utimensat(AT_FDCWD, (outside / name).c_str(), long_ago, 0), 0) << name;
        const fs::path aside = w.tmp / "moved aside";
        const std::vector<std::string> args = {"run-job", w.project.string(), "--kind", "void_cleanup", "--params",
                                               with_first_layer(w, removal)};
        sp::RunResult r;
        std::size_t swaps = 0;
        if (c.loop) {
            std::atomic<bool> done{false};
            // The link whose name is exchanged with the folder's: after one exchange the
            // folder's name is the link, after the next the folder again.
            const fs::path link = w.tmp / "exchanged" / folder.filename();
            fs::create_directories(link.parent_path());
            fs::create_directory_symlink(outside, link);
            const auto exchange = [&] {
                return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
            };
            // Microseconds are waited out on the clock: a sleep that short lasts far longer.
            const auto hold = [](int us) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
                while (std::chrono::steady_clock::now() < until) {
                }
            };
            std::thread swapper([&] {
                std::error_code ec;
                while (!done.load() && c.exchange) {
                    if (!exchange()) continue;
                    ++swaps;
                    hold(c.link_us);
                    while (!exchange()) {
                    }
                    hold(c.folder_us);
                }
                while (!done.load() && !c.exchange) {
                    fs::rename(folder, aside, ec);
                    if (ec) continue;
                    fs::create_directory_symlink(outside, folder, ec);
                    ++swaps;
                    if (c.link_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.link_us));
                    fs::remove(folder, ec);
                    fs::rename(aside, folder, ec);
                    std::this_thread::sleep_for(std::chrono::microseconds(c.folder_us));
                }
            });
            r = MattingWorld::app(args);
            done = true;
            swapper.join();
        } else {
            const tsy::testing::MisbehavingEngines engines(
                w.tmp / "install", Json{{"swap_on", Json{{"command", "load_model"},
                                                         {"folder", folder.string()},
                                                         {"aside", aside.string()},
                                                         {"link_to", outside.string()}}}});
            r = engines.app(args, tsy::testing::hang_guard());
            swaps = fs::is_symlink(folder) ? 1 : 0;
        }
        const std::string text = text_of(r);
        SCOPED_TRACE(text);
        ASSERT_GT(swaps, 0u) << "the swap was made";
        std::string read_outside;
        for (const std::string& name : frames_in(outside)) {
            struct stat st {};
            if (::stat((outside / name).c_str(), &st) == 0 && st.st_atim.tv_sec != long_ago[0].tv_sec)
                read_outside += " " + name;
        }
        EXPECT_EQ(read_outside, "") << "no picture outside is read";
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        const std::map<std::string, std::string> made = removal_pictures(w.project);
        if (r.exit_code == 0) {
            // A preview the run could not draw over the plate is a warning naming the link.
            const bool no_preview = text.find("could not build the run preview") != std::string::npos &&
                                    text.find(rel) != std::string::npos;
            std::string missing;
            for (const auto& [kept, bytes] : untouched)
                if (!made.count(kept) && !(no_preview && kept.find("/proxy/") != std::string::npos)) missing += " " + kept;
            EXPECT_EQ(missing, "") << "a run that completes delivers all a run on the untouched project delivers";
        } else {
            const std::string line = error_line(text);
            EXPECT_FALSE(line.empty()) << "a run that fails says its error";
            // Caught in the loop while it is moved aside, the layer's masks are simply missing.
            EXPECT_TRUE(line.find(rel) != std::string::npos || line.find("No Hard on layer") != std::string::npos)
                << "the job's error names the folder";
        }
        for (const auto& [made_rel, bytes] : made) {
            const auto same = untouched.find(made_rel);
            if (same != untouched.end()) {
                EXPECT_TRUE(bytes == same->second) << made_rel << " is made from the project's own pictures";
            }
        }
    }
}

}  // namespace app_matting_test
