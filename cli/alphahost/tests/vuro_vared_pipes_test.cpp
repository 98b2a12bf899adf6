// The Vuro Vared engine in the real host program, driven over Hostlink with the CPU package
// and a models folder the test lays out: load, a 40-frame run in overlapping windows with
// its reports and frames on disk, a load without knobs, and a memory preflight without
// plans.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"
#include "engines/vuro_vared/inference.h"

namespace vuro_vared_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;

constexpr int ROWS = 72, COLS = 96, FRAMES = 40;

cv::Mat truth(int i) {
    cv::Mat a(ROWS, COLS, CV_32F);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const double d = std::hypot(x - (30.0 + i), y - 36.0);
            a.at<float>(y, x) = static_cast<float>(std::clamp((20.0 - d) / 5.0 + 0.5, 0.0, 1.0));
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

class VuroVaredPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"vuro-vared-pipes"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};
    std::vector<std::string> names;
    fs::path out;

    void SetUp() override {
        tsy::vuro_vared::write_model_folder(tmp / "models");
        fs::create_directories(tmp / "frames");
        fs::create_directories(tmp / "masks");
        for (int i = 0; i < FRAMES; ++i) {
            names.push_back("plate." + std::to_string(1001 + i) + ".png");
            const cv::Mat a = truth(i);
            cv::imwrite((tmp / "frames" / names.back()).string(), picture(a));
            cv::Mat mask = a > 0.5;
            cv::imwrite((tmp / "masks" / names.back()).string(), mask);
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

    // A run over the first `count` frames of the clip.
    Json run_params(int count = FRAMES) const {
        const std::vector<std::string> first(names.begin(), names.begin() + count);
        return Json{{"frames", first},
                    {"frames_dir", (tmp / "frames").string()},
                    {"out_dir", out.string()},
                    {"masks_dir", (tmp / "masks").string()},
                    {"masks", first},
                    {"crop_windows", windows(count)},
                    {"plate_size", Json::array({ROWS, COLS})}};
    }

    // Every frame's window: the whole plate, fed at the smallest model input.
    static Json windows(int count) {
        Json w = Json::array();
        for (int i = 0; i < count; ++i)
            w.push_back(Json{{"x0", 0}, {"y0", 0}, {"x1", COLS - 1}, {"y1", ROWS - 1}, {"width", 768}, {"height", 768}});
        return w;
    }

    static std::string failure(tsy::hostlink::Hostlink& link, const std::string& command, const Json& params) {
        try {
            link.request(command, params);
        } catch (const tsy::ServerError& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(VuroVaredPipes, RunsASpanInOverlappingWindows) {
    tsy::hostlink::Hostlink link(options());
    EXPECT_EQ(link.request("load", Json{{"engine", "vuro_vared"}, {"overlap", 4}, {"seed", 1}, {"adaptive_trimap", true}})
                  .dump(),
              R"({"status":"loaded","engine":"vuro_vared"})");
    // No plans on this machine: the preflight has nothing to say.
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", 1024}, {"height", 768}, {"total", 40}}),
              Json::object());
    std::vector<Json> pieces;
    std::vector<std::int64_t> progress;
    const Json answer = link.request("run", run_params(),
                                     {.on_progress = [&](std::int64_t done, std::int64_t, const std::string&) {
                                          progress.push_back(done);
                                      },
                                      .on_artifact = [&](const Json& a) { pieces.push_back(a); }});
    EXPECT_EQ(answer["frames_written"], FRAMES);
    std::vector<std::int64_t> written;
    int windows = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].contains("window")) {
            ++windows;
            ASSERT_LT(i + 1, pieces.size());
            EXPECT_EQ(pieces[i + 1], (Json{{"at", pieces[i]["window"][0]}}));
        }
        if (pieces[i].contains("written"))
            for (const Json& p : pieces[i]["written"]) written.push_back(p.get<std::int64_t>());
    }
    EXPECT_EQ(windows, 2);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(FRAMES));
    for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(written[i], i);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), FRAMES);
    for (int i = 0; i < FRAMES; i += 9) {
        const cv::Mat raw = cv::imread((out / ("layer_1." + std::to_string(1001 + i) + ".png")).string(),
                                       cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(raw.empty()) << i;
        ASSERT_EQ(raw.size(), cv::Size(COLS, ROWS));
        cv::Mat alpha, hard;
        raw.convertTo(alpha, CV_32F, 1.0 / 65535.0);
        const cv::Mat a = truth(i);
        const cv::Mat mask = a > 0.5;
        mask.convertTo(hard, CV_32F, 1.0 / 255.0);
        EXPECT_LT(cv::norm(alpha, a, cv::NORM_L1), 0.6 * cv::norm(hard, a, cv::NORM_L1)) << "frame " << i;
    }
    link.close();
}

// A run that announces the next one reads its frames ahead as its last window goes in; the
// next run takes them over and writes exactly what a cold run of the same request writes.
TEST_F(VuroVaredPipes, TheNextRunTakesTheFramesReadAheadAndMatchesAColdRun) {
    tsy::hostlink::Hostlink link(options());
    link.request("load", Json{{"engine", "vuro_vared"}, {"overlap", 4}, {"seed", 1}, {"adaptive_trimap", true}});
    // Three runs of one window each keep the test quick on a loaded machine.
    constexpr int kWindow = 24;
    auto params_to = [&](const std::string& layer) {
        Json p = run_params(kWindow);
        p["out_dir"] = (tmp / "alpha" / layer).string();
        return p;
    };
    Json first = params_to("layer_1");
    first["read_ahead"] = params_to("layer_2");
    EXPECT_EQ(link.request("run", first)["frames_written"], kWindow);
    EXPECT_EQ(link.request("run", params_to("layer_2"))["frames_written"], kWindow);
    EXPECT_EQ(link.request("run", params_to("layer_3"))["frames_written"], kWindow);
    link.close();
    const std::string log = tsy::testing::read_file(link.stderr_log_path());
    EXPECT_NE(log.find("read ahead handed over: "), std::string::npos) << log;
    for (int i = 0; i < kWindow; ++i) {
        const std::string n = std::to_string(1001 + i) + ".png";
        const std::string warm = tsy::testing::read_file(tmp / "alpha" / "layer_2" / ("layer_2." + n));
        ASSERT_FALSE(warm.empty()) << n;
        EXPECT_EQ(warm, tsy::testing::read_file(tmp / "alpha" / "layer_3" / ("layer_3." + n))) << n;
    }
}

// The run that will follow a load, left for the child before the load, is read ahead while
// the model loads and taken over by that run, however quickly the load ends.
TEST_F(VuroVaredPipes, AFirstRequestLeftBeforeTheLoadIsReadAheadDuringIt) {
    tsy::hostlink::Hostlink link(options());
    // Any request starts the child; before a load the preflight refuses.
    EXPECT_NE(failure(link, "memory_preflight", Json{{"width", 96}, {"height", 72}, {"total", FRAMES}}), "no failure");
    ASSERT_TRUE(link.leave_first_request(run_params()).has_value());
    link.request("load", Json{{"engine", "vuro_vared"}, {"overlap", 4}, {"seed", 1}, {"adaptive_trimap", true}});
    EXPECT_EQ(link.request("run", run_params())["frames_written"], FRAMES);
    link.close();
    const std::string log = tsy::testing::read_file(link.stderr_log_path());
    EXPECT_NE(log.find("read ahead handed over: "), std::string::npos) << log;
}

TEST_F(VuroVaredPipes, ARunWithoutKnobsIsRefused) {
    tsy::hostlink::Hostlink link(options());
    link.request("load", Json{{"engine", "vuro_vared"}});
    EXPECT_EQ(failure(link, "run", run_params()), "Vuro Vared request is missing overlap, seed");
    link.close();
}

}  // namespace vuro_vared_pipes_test
