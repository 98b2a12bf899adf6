#pragma once
// A small image-sequence project of a disc crossing a quay, with one layer prompted on the
// disc by the word "yellow", and the CPU engines' model folders: the clip the tests of the
// application's tracks run on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace app_quay {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;

inline std::string text_of(const sp::RunResult& r) {
    return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
}

inline sp::RunResult app(std::vector<std::string> args) {
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   tsy::testing::hang_guard());
}

// The quay clip's look: its frames, the plate, the disc's radius and its path.
struct QuayLook {
    int frames = 8;
    cv::Size plate{64, 48};
    int radius = 8;
    cv::Point start{10, 24};
    cv::Point step{5, 0};
    // The projects made of the clip, each with its layer.
    int projects = 1;
    // Discs of the same colour that stand still on every frame.
    std::vector<cv::Point> still{};
    // What the layer's keyframe on the first frame is prompted with.
    std::vector<std::string> prompt{"--text", "yellow"};
};

struct Quay {
    tsy::testing::TempDir tmp{"tsy-app-kill"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    fs::path project;
    std::vector<fs::path> projects;

    explicit Quay(const QuayLook& look = {}) {
        fs::create_directories(tmp / "tmp");
        const sp::RunResult models = sp::run(
            {.argv = {TSY_SETUP_MODELS, (tmp / "models").string()}, .stdout_mode = sp::Stdio::pipe,
             .stderr_mode = sp::Stdio::pipe},
            tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        const fs::path seq = tmp / "plates" / "quay";
        fs::create_directories(seq);
        for (int i = 0; i < look.frames; ++i) {
            cv::Mat frame(look.plate, CV_8UC3, cv::Scalar(90, 90, 90));
            cv::circle(frame, look.start + i * look.step, look.radius, cv::Scalar(0, 220, 240), -1);
            for (const cv::Point& at : look.still) cv::circle(frame, at, look.radius, cv::Scalar(0, 220, 240), -1);
            char file[64];
            std::snprintf(file, sizeof file, "quay.%04d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((seq / file).string(), frame));
        }
        for (int p = 0; p < look.projects; ++p) {
            const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
            EXPECT_EQ(made.exit_code, 0) << text_of(made);
            projects.push_back(made.out.substr(0, made.out.find('\n')));
            std::vector<std::string> add = {"add-layer", projects.back().string(), "--frame", "0"};
            add.insert(add.end(), look.prompt.begin(), look.prompt.end());
            const sp::RunResult layer = app(std::move(add));
            EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        }
        project = projects.front();
    }

    // The segmentation checkpoint's fault file, which slows its engine down.
    fs::path segmentation_faults() const {
        for (const auto& entry : fs::recursive_directory_iterator(tmp / "models"))
            if (entry.path().filename() == "sam3.1_multiplex.pt")
                return entry.path().parent_path() / "cpu_engine_faults.json";
        return {};
    }
};

}  // namespace app_quay
