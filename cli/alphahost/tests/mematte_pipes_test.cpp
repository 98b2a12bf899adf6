// The MEMatte engine in the real host program, driven over Hostlink with the CPU package
// and a models folder the test lays out: load with its warm pass, runs over synthetic
// frames with masks, kept trimap pictures, the local recompute, refusals, a broken
// checkpoint, and frames solved side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"
#include "backend/base/mattes/mematte_registry.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"

namespace mematte_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;

constexpr int ROWS = 96, COLS = 128, FRAMES = 6;

// Frame i: a soft-edged disc (a 6-px ramp) of one colour over a background of another,
// moving right by 4 px a frame.
cv::Mat truth(int i) {
    cv::Mat a(ROWS, COLS, CV_32F);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const double d = std::hypot(x - (50.0 + 4 * i), y - 48.0);
            a.at<float>(y, x) = static_cast<float>(std::clamp((28.0 - d) / 6.0 + 0.5, 0.0, 1.0));
        }
    return a;
}

cv::Mat picture(const cv::Mat& alpha) {
    cv::Mat out(ROWS, COLS, CV_8UC3);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const float a = alpha.at<float>(y, x);
            const cv::Vec3f fg(200.0f + (x % 7), 80.0f, 40.0f + (y % 5)), bg(60.0f, 170.0f + (x % 5), 210.0f);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(fg * a + bg * (1.0f - a));
        }
    return out;
}

double sad(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1); }

cv::Mat read_alpha(const fs::path& path) {
    const cv::Mat raw = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    if (raw.empty()) return raw;
    cv::Mat out;
    raw.convertTo(out, CV_32F, 1.0 / 65535.0);
    return out;
}

class MEMattePipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"mematte-pipes"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};
    std::vector<std::string> names;
    std::vector<std::string> mask_names;
    fs::path out;

    void SetUp() override {
        tsy::mematte::write_model_folder(tmp / "models");
        fs::create_directories(tmp / "frames");
        fs::create_directories(tmp / "masks");
        for (int i = 0; i < FRAMES; ++i) {
            names.push_back("plate." + std::to_string(1001 + i) + ".png");
            mask_names.push_back("layer_1." + std::to_string(1001 + i) + ".png");
            const cv::Mat a = truth(i);
            cv::imwrite((tmp / "frames" / names.back()).string(), picture(a));
            cv::Mat mask = a > 0.5;
            cv::imwrite((tmp / "masks" / mask_names.back()).string(), mask);
        }
        out = tmp / "alpha" / "layer_1";
    }

    tsy::hostlink::HostlinkOptions options() {
        const fs::path program(TSY_ALPHAHOST);
        return {.env = "mattingenv",
                .python_exe = program,
                .server_script = program.parent_path() / "matting_server.py",
                .repo_root = tmp.path(),
                .startup_timeout = 20.0,
                .extra_env = std::map<std::string, std::string>{{"TESSALY_MODELS_PATH", (tmp / "models").string()}}};
    }

    Json load_params(bool warm = true) const {
        Json p{{"engine", "mematte"}, {"trimap_erode_px", 6}, {"trimap_dilate_px", 6}, {"adaptive_trimap", true}};
        if (warm) p["warm_pass"] = true;
        return p;
    }

    Json run_params() const {
        return Json{{"frames", names},
                    {"frames_dir", (tmp / "frames").string()},
                    {"out_dir", out.string()},
                    {"masks_dir", (tmp / "masks").string()},
                    {"masks", mask_names}};
    }

    // The lines of the host's standard error that hold `text`, once they have arrived.
    static int lines_with(tsy::hostlink::Hostlink& link, const std::string& text, int at_least) {
        int found = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string log = tsy::testing::read_file(link.stderr_log_path());
            found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
            if (found >= at_least) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    }

    // A still picture over `count` frames, its mask `soft` cut at `low` and `high` in turn,
    // written as the run's first frames and masks, and what the engine's run of the whole
    // object gives for them.
    struct StillRun {
        std::vector<cv::Mat> frames, masks, expected;
    };
    StillRun still_object(const cv::Mat& still, const cv::Mat& soft, int count, double low, double high) {
        StillRun run;
        for (int i = 0; i < count; ++i) {
            cv::imwrite((tmp / "frames" / names[i]).string(), still);
            const cv::Mat mask = soft > (i % 2 ? low : high);
            cv::imwrite((tmp / "masks" / mask_names[i]).string(), mask);
            run.frames.push_back(still);
            run.masks.push_back(mask);
        }
        tsy::testing::ScopedEnv models{{"TESSALY_MODELS_PATH", (tmp / "models").string()}};
        tsy::mematte::CpuProcessor engine(tsy::mematte::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
        run.expected = engine.run_object(run.frames, run.masks, "still", std::nullopt);
        return run;
    }

    // Runs `params`: every frame written, the progress counted 1 to 6.
    static void run_every_frame(tsy::hostlink::Hostlink& link, const Json& params) {
        std::vector<std::int64_t> done;
        const Json data = link.request(
            "run", params, {.on_progress = [&](std::int64_t n, std::int64_t, const std::string&) { done.push_back(n); }});
        EXPECT_EQ(data["frames_written"], FRAMES);
        EXPECT_EQ(done, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    }

    static std::string failure(tsy::hostlink::Hostlink& link, const std::string& command, const Json& params) {
        try {
            link.request(command, params);
        } catch (const tsy::ServerError& e) {
            return e.what();
        }
        return "no failure";
    }

    // A marks map that paints solid foreground over a 6 x 6 square at (row, column).
    void write_marks(const std::string& name, int row, int col, cv::Size size = {COLS, ROWS}) {
        cv::Mat marks = cv::Mat::zeros(size, CV_8UC1);
        if (size == cv::Size(COLS, ROWS)) marks(cv::Rect(col, row, 6, 6)).setTo(3);
        fs::create_directories(tmp / "marks");
        cv::imwrite((tmp / "marks" / name).string(), marks);
    }
};

TEST_F(MEMattePipes, LoadsWithItsWarmPassAndReloadsTheSameVariantInPlace) {
    tsy::hostlink::Hostlink link(options());
    std::vector<std::string> stages;
    const Json data = link.request("load", load_params(), {.on_stage = [&](const std::string& m) { stages.push_back(m); }});
    EXPECT_EQ(data.dump(), R"({"status":"loaded","engine":"mematte","variant":"vits_real"})");
    EXPECT_EQ(stages.front(), "Warming up mematte...");
    EXPECT_EQ(lines_with(link, "[matting_server] MEMatte: warm pass: ", 1), 1);
    // The same variant again: configured anew, no second warm pass after a successful one.
    Json again = load_params();
    again["trimap_erode_px"] = 4;
    EXPECT_EQ(link.request("load", again)["variant"], "vits_real");
    EXPECT_EQ(link.request("run", run_params())["frames_written"], FRAMES);
    EXPECT_EQ(lines_with(link, "MEMatte: warm pass: ", 1), 1);
    link.close();
}

// The engine reads the checkpoint it writes without the tensor library, and the host loads
// that library for nothing else: its load took half a second of one thread, longer beside a
// busy machine, and held every other library's opening meanwhile.
TEST_F(MEMattePipes, AHostThatLoadsTheEngineAndRunsItHoldsNoTensorLibrary) {
    tsy::hostlink::Hostlink link(options());
    EXPECT_EQ(link.request("load", load_params())["status"], "loaded");
    EXPECT_EQ(link.request("run", run_params())["frames_written"], FRAMES);
    const std::optional<pid_t> pid = link.child_pid();
    ASSERT_TRUE(pid);
    const std::string maps = tsy::testing::read_file("/proc/" + std::to_string(*pid) + "/maps");
    ASSERT_NE(maps.find("libmematte_cpu"), std::string::npos);
    EXPECT_EQ(maps.find("libtorch"), std::string::npos);
    EXPECT_EQ(maps.find("libc10"), std::string::npos);
    link.close();
}

TEST_F(MEMattePipes, RunWritesSoftMattesAndKeepsTheTrimapPictures) {
    tsy::hostlink::Hostlink link(options());
    link.request("load", load_params(false));
    write_marks("m2.png", 20, 40);
    Json params = run_params();
    params["marks_dir"] = (tmp / "marks").string();
    params["marks"] = Json::array({"", "m2.png", "", "", "", ""});
    std::vector<std::string> stages;
    std::vector<std::int64_t> done;
    const Json data = link.request(
        "run", params,
        {.on_progress = [&](std::int64_t c, std::int64_t, const std::string&) { done.push_back(c); },
         .on_stage = [&](const std::string& m) { stages.push_back(m); }});
    EXPECT_EQ(data["frames_written"], FRAMES);
    EXPECT_EQ(done, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[1].rfind("Adaptive trimap - plate.1001.png: Adaptive: band 6/6 px", 0), 0u) << stages[1];
    for (int i = 0; i < FRAMES; ++i) {
        const fs::path file = out / ("layer_1." + std::to_string(1001 + i) + ".png");
        const cv::Mat raw = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(raw.type(), CV_16UC1) << file;
        if (i == 1) continue;  // the operator painted foreground there
        const cv::Mat gt = truth(i);
        cv::Mat hard;
        cv::Mat(gt > 0.5).convertTo(hard, CV_32F, 1.0 / 255.0);
        const double engine = sad(read_alpha(file), gt);
        EXPECT_LT(engine, 0.5 * sad(hard, gt)) << file;
        EXPECT_LT(engine, 40.0) << file;
    }
    // Every frame keeps its trimap; only the marked frame keeps the trimap before its marks.
    EXPECT_EQ(tsy::testing::names_in(out / "trimap").size(), static_cast<std::size_t>(FRAMES));
    EXPECT_EQ(tsy::testing::names_in(out / "trimap_base"), (std::vector<std::string>{"trimap_base.1002.png"}));
    EXPECT_EQ(lines_with(link, "MEMatte: plate.1002.png: trimap marks painted fg 36, bg 0, unknown 0 px", 1), 1);
    EXPECT_EQ(lines_with(link, "MEMatte: run done: operator trimap marks on 1 frames", 1), 1);

    // Without the adaptive trimap and without marks the model makes its own trimaps: the kept
    // pictures of the earlier run go.
    Json plain = load_params(false);
    plain.erase("adaptive_trimap");
    link.request("load", plain);
    EXPECT_EQ(link.request("run", run_params())["frames_written"], FRAMES);
    EXPECT_TRUE(tsy::testing::names_in(out / "trimap").empty());
    EXPECT_TRUE(tsy::testing::names_in(out / "trimap_base").empty());
    link.close();
}

TEST_F(MEMattePipes, ALocalRecomputeChangesPixelsOnlyWhereTheTrimapChanged) {
    tsy::hostlink::Hostlink link(options());
    link.request("load", load_params(false));
    ASSERT_EQ(link.request("run", run_params())["frames_written"], FRAMES);
    std::vector<cv::Mat> before;
    for (int i = 0; i < FRAMES; ++i) before.push_back(read_alpha(out / ("layer_1." + std::to_string(1001 + i) + ".png")));

    // Foreground painted into the band of frame 3 (row 48, the disc's left edge near x 34).
    write_marks("m3.png", 45, 30);
    Json params = run_params();
    params["marks_dir"] = (tmp / "marks").string();
    params["marks"] = Json::array({"", "", "m3.png", "", "", ""});
    params["local_margin"] = 2;
    // A local recompute runs cropped: here frame 3 gets a window around the marks, the
    // others the whole plate.
    Json windows = Json::array();
    for (int i = 0; i < FRAMES; ++i)
        windows.push_back(i == 2 ? Json{{"x0", 10}, {"y0", 20}, {"x1", 69}, {"y1", 79}}
                                 : Json{{"x0", 0}, {"y0", 0}, {"x1", COLS - 1}, {"y1", ROWS - 1}});
    params["crop_windows"] = windows;
    params["plate_size"] = Json::array({ROWS, COLS});
    ASSERT_EQ(link.request("run", params)["frames_written"], FRAMES);
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Mat after = read_alpha(out / ("layer_1." + std::to_string(1001 + i) + ".png"));
        cv::Mat changed = cv::abs(after - before[i]) > 1e-6;
        if (i != 2) {
            EXPECT_EQ(cv::countNonZero(changed), 0) << "frame " << i;
            continue;
        }
        EXPECT_GT(cv::countNonZero(changed), 0);
        // The trimap changed inside the painted square only; with the margin of 2 px nothing
        // outside the square grown by 2 px may change.
        cv::Mat allowed = cv::Mat::zeros(ROWS, COLS, CV_8U);
        allowed(cv::Rect(30 - 2, 45 - 2, 6 + 4, 6 + 4)).setTo(255);
        cv::Mat outside;
        cv::bitwise_and(changed, ~allowed, outside);
        EXPECT_EQ(cv::countNonZero(outside), 0);
    }
    link.close();
}

TEST_F(MEMattePipes, RefusesAMarksMapOfAnotherSizeAndRecoversFromABrokenCheckpoint) {
    const fs::path checkpoint = tmp / "models" / "mematte" / "MEMatte_ViTS_Real.pth";
    const std::string good = tsy::testing::read_file(checkpoint);
    tsy::testing::write_file(checkpoint, "not a checkpoint");
    tsy::hostlink::Hostlink link(options());
    const std::string text = failure(link, "load", load_params());
    EXPECT_NE(text.find("is not a readable checkpoint"), std::string::npos) << text;
    // The failed load let the engine go.
    EXPECT_EQ(failure(link, "memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}),
              "memory preflight before load");
    tsy::testing::write_file(checkpoint, good);
    EXPECT_EQ(link.request("load", load_params())["status"], "loaded");
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}), Json::object());

    write_marks("small.png", 0, 0, cv::Size(10, 10));
    Json params = run_params();
    params["marks_dir"] = (tmp / "marks").string();
    params["marks"] = Json::array({"small.png", "", "", "", "", ""});
    EXPECT_EQ(failure(link, "run", params), "the trimap marks map for plate.1001.png is (10, 10), the plate (96, 128)");
    params["marks"] = Json::array({"gone.png", "", "", "", "", ""});
    EXPECT_EQ(failure(link, "run", params), "the trimap marks map for plate.1001.png could not be read");
    // A request without masks fails at its first frame.
    Json bare = run_params();
    bare.erase("masks_dir");
    bare.erase("masks");
    EXPECT_EQ(failure(link, "run", bare), "MEMatte needs a mask for plate.1001.png");
    link.close();
}

// Every file below a folder, by its path inside it.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = tsy::testing::read_file(e.path());
    return out;
}

// With a budget of one core the host solves a frame at a time; with more, frames side by
// side. Either way each frame is solved as it would be alone and handed on in order: the
// same files, byte for byte, and the progress counted 1 to 6, for the adaptive trimaps with
// an operator's marks and for the trimaps the model makes itself.
TEST_F(MEMattePipes, FramesSolvedSideBySideWriteWhatFramesSolvedOneAtATimeWrite) {
    write_marks("m2.png", 20, 40);
    Json adaptive = run_params();
    adaptive["marks_dir"] = (tmp / "marks").string();
    adaptive["marks"] = Json::array({"", "m2.png", "", "", "", ""});
    std::map<std::string, std::map<std::string, std::string>> written;
    for (const char* cores : {"1", "3", "6"}) {
        SCOPED_TRACE(std::string(cores) + " cores");
        // The host started with that budget (the parent's own always wins in its
        // environment, so a wrapper sets it).
        const fs::path wrapper = tmp / ("alphahost-" + std::string(cores));
        tsy::testing::write_file(wrapper, "#!/bin/sh\nexport " + std::string(tsy::cpu_budget::CPU_THREADS_SETTING_ENV) +
                                              "=" + cores + "\nexec '" + std::string(TSY_ALPHAHOST) + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        tsy::hostlink::HostlinkOptions host = options();
        host.python_exe = wrapper;
        tsy::hostlink::Hostlink link(host);
        for (const bool adaptive_trimap : {true, false}) {
            Json load = load_params(false);
            if (!adaptive_trimap) load.erase("adaptive_trimap");
            link.request("load", load);
            Json params = adaptive_trimap ? adaptive : run_params();
            const fs::path into = tmp / cores / (adaptive_trimap ? "adaptive" : "plain");
            params["out_dir"] = into.string();
            run_every_frame(link, params);
        }
        link.close();
        written[cores] = files_under(tmp / cores);
    }
    EXPECT_EQ(written["1"].size(), static_cast<std::size_t>(2 * FRAMES + FRAMES + 1));
    EXPECT_TRUE(written["1"] == written["3"]) << "the frames solved three at a time differ";
    EXPECT_TRUE(written["1"] == written["6"]) << "the frames solved six at a time differ";
}

// At the default widths the engine pulls each frame toward the frame before where the plate
// did not change, after the frames' own solves. The host takes that up as it hands the
// frames on in order, solving them one at a time or side by side: what it writes is what
// the engine's run of the whole object gives, and on a still object under a hard mask
// whose edge wanders from frame to frame, steadier than each frame solved alone. A frame
// whose number does not follow the one before starts anew.
TEST_F(MEMattePipes, AStillObjectIsHeldFromFrameToFrameAsTheEnginesRunOfTheObjectHoldsIt) {
    // The mask's edge a pixel or so in or out, frame by frame.
    const StillRun still = still_object(picture(truth(0)), truth(0), FRAMES, 0.35, 0.65);
    const std::vector<cv::Mat>& frames = still.frames;
    const std::vector<cv::Mat>& masks = still.masks;
    const std::vector<cv::Mat>& expected = still.expected;
    tsy::testing::ScopedEnv models{{"TESSALY_MODELS_PATH", (tmp / "models").string()}};
    tsy::mematte::CpuProcessor engine(tsy::mematte::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    // Frame 1006 after a gap: as the engine's run of it alone.
    const cv::Mat alone = engine.run_object({frames[5]}, {masks[5]}, "still", std::nullopt).at(0);
    auto steadiness = [](const std::vector<cv::Mat>& a) {
        double sum = 0;
        for (std::size_t i = 1; i < a.size(); ++i) sum += cv::norm(a[i], a[i - 1], cv::NORM_L2);
        return sum;
    };
    std::vector<cv::Mat> solo;
    for (int i = 0; i < FRAMES; ++i) solo.push_back(engine.run_object({frames[i]}, {masks[i]}, "still", std::nullopt).at(0));
    EXPECT_LT(steadiness(expected), 0.7 * steadiness(solo));
    for (const char* cores : {"1", "3"}) {
        SCOPED_TRACE(std::string(cores) + " cores");
        const fs::path wrapper = tmp / ("alphahost-" + std::string(cores));
        tsy::testing::write_file(wrapper, "#!/bin/sh\nexport " + std::string(tsy::cpu_budget::CPU_THREADS_SETTING_ENV) +
                                              "=" + cores + "\nexec '" + std::string(TSY_ALPHAHOST) + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        tsy::hostlink::HostlinkOptions host = options();
        host.python_exe = wrapper;
        tsy::hostlink::Hostlink link(host);
        link.request("load", Json{{"engine", "mematte"}});
        for (const bool gap : {false, true}) {
            Json params = run_params();
            if (gap) {
                params["frames"] = Json::array({names[3], names[5]});
                params["masks"] = Json::array({mask_names[3], mask_names[5]});
            }
            ASSERT_EQ(link.request("run", params)["frames_written"], gap ? 2 : FRAMES);
            for (int i = gap ? 5 : 0; i < FRAMES; ++i) {
                const cv::Mat got = read_alpha(out / mask_names[i]);
                const cv::Mat& want = gap ? alone : expected[i];
                ASSERT_EQ(got.size(), want.size());
                EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1.0 / 65535.0) << mask_names[i] << (gap ? " after a gap" : "");
            }
        }
        link.close();
    }
}

// On a plate of more than 720 rows the still object is judged over a wider band than the
// solve's, and what the host carries from frame to frame there depends on how far each
// frame's floor trusted its solve: the host hands that on from the solves to the carry as
// the engine's run of the whole object does, and writes what that run gives.
TEST_F(MEMattePipes, OnALargePlateTheHostHoldsAStillObjectAsTheEnginesRunOfTheObjectHoldsIt) {
    constexpr int SCALE = 9, SHOWN = 3;
    cv::Mat soft;
    cv::resize(truth(0), soft, cv::Size(COLS * SCALE, ROWS * SCALE), 0, 0, cv::INTER_LINEAR);
    cv::Mat picture_up;
    cv::resize(picture(truth(0)), picture_up, soft.size(), 0, 0, cv::INTER_LINEAR);
    // The mask's edge wandering by several pixels of the plate, frame by frame.
    const std::vector<cv::Mat> expected = still_object(picture_up, soft, SHOWN, 0.3, 0.7).expected;
    tsy::hostlink::Hostlink link(options());
    link.request("load", Json{{"engine", "mematte"}});
    Json params = run_params();
    params["frames"] = Json::array({names[0], names[1], names[2]});
    params["masks"] = Json::array({mask_names[0], mask_names[1], mask_names[2]});
    ASSERT_EQ(link.request("run", params)["frames_written"], SHOWN);
    for (int i = 0; i < SHOWN; ++i) {
        const cv::Mat got = read_alpha(out / mask_names[i]);
        ASSERT_EQ(got.size(), expected[i].size());
        EXPECT_LE(cv::norm(got, expected[i], cv::NORM_INF), 1.0 / 65535.0) << mask_names[i];
    }
    link.close();
}

// The run a load is told of before it begins is read while the engine loads and taken over
// by that run: its frames come out in order, and it writes what the same run read cold
// writes, byte for byte, whether the load names the trimap's widths or leaves them to the
// engine (whose preparations then wait for the load to give them). The note is taken
// however quickly the load ends, so the road is read ahead every time.
TEST_F(MEMattePipes, AFirstRequestReadWhileTheEngineLoadsWritesWhatAColdRunWrites) {
    for (const bool widths_named : {true, false}) {
        SCOPED_TRACE(widths_named ? "widths named" : "widths left to the engine");
        Json load = load_params(false);
        if (!widths_named) {
            load.erase("trimap_erode_px");
            load.erase("trimap_dilate_px");
        }
        const fs::path root = tmp / (widths_named ? "named" : "engine");
        std::map<std::string, std::map<std::string, std::string>> written;
        for (const std::string road : {"cold", "ahead"}) {
            SCOPED_TRACE(road);
            tsy::hostlink::Hostlink link(options());
            Json params = run_params();
            params["out_dir"] = (root / road / "layer_1").string();
            if (road == "ahead") {
                // Any request starts the child; before a load the preflight refuses.
                EXPECT_NE(failure(link, "memory_preflight", Json{{"width", COLS}, {"height", ROWS}, {"total", FRAMES}}),
                          "no failure");
                ASSERT_TRUE(link.leave_first_request(params).has_value());
            }
            link.request("load", load);
            run_every_frame(link, params);
            link.close();
            const std::string log = tsy::testing::read_file(link.stderr_log_path());
            EXPECT_EQ(log.find("read ahead handed over: ") != std::string::npos, road == "ahead") << log;
            written[road] = files_under(root / road);
        }
        EXPECT_EQ(written["cold"].size(), static_cast<std::size_t>(2 * FRAMES));  // the alphas and their trimaps
        EXPECT_TRUE(written["cold"] == written["ahead"]) << "the frames read during the load came out otherwise";
    }
}

// A frame that fails while later ones are solved beside it ends the run with it: what was
// written is the frames before it, none after.
TEST_F(MEMattePipes, AFrameThatFailsBesideOthersEndsTheRunAfterTheFramesBeforeIt) {
    tsy::testing::write_file(tmp / "models" / std::string(tsy::mematte_registry::CHECKPOINT_DIR) /
                                 std::string(tsy::mematte::OOM_MARKER),
                             "2");
    tsy::hostlink::Hostlink link(options());
    link.request("load", load_params(false));
    const std::string text = failure(link, "run", run_params());
    EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
    std::vector<std::string> alphas;
    for (const std::string& name : tsy::testing::names_in(out))
        if (name.ends_with(".png")) alphas.push_back(name);
    ASSERT_LE(alphas.size(), 2u);
    for (std::size_t i = 0; i < alphas.size(); ++i) EXPECT_EQ(alphas[i], mask_names[i]);
    link.close();
}

}  // namespace mematte_pipes_test
