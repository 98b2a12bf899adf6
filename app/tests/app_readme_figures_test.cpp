// What the root README's "What it does not do" says the CPU segmentation engine does on the
// demonstration's street clip, measured from the road as the README describes it: the
// frames cut as the demonstration cuts them, the couple prompted with its boxes and pins,
// the standing man with the word "person", one track through tessaly-app.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <opencv2/imgcodecs.hpp>

#include "app/tests/app_child.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"

namespace app_readme_figures_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using app_child::app;
using app_child::text_of;
using namespace std::chrono_literals;

const fs::path STREET = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

sp::RunResult ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"});
    return sp::run({.argv = std::move(args),
                    .stdin_mode = sp::Stdio::null,
                    .stdout_mode = sp::Stdio::pipe,
                    .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   tsy::testing::hang_guard());
}

struct Tracked {
    // Per frame number: the couple's masks' IoU, and the standing man's mask area.
    std::map<int, double> couple_iou;
    std::map<int, int> standing_area;
};

// Frames 540.. of the street clip, `frames` of them, halved into a movie and cut into
// stills numbered from 1001 as the demonstration does; the README's three layers tracked.
Tracked track_street(const fs::path& tmp, int frames) {
    Tracked out;
    const fs::path movie = tmp / "street.mp4";
    const fs::path plates = tmp / "plates" / "street";
    fs::create_directories(plates);
    const std::string last = std::to_string(540 + frames - 1);
    sp::RunResult r = ffmpeg({"-i", STREET.string(), "-vf", "select='between(n\\,540\\," + last + ")',scale=384:288",
                              "-vsync", "0", "-r", "10", "-pix_fmt", "yuv420p", movie.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = ffmpeg({"-i", movie.string(), "-start_number", "1001", (plates / "street.%04d.png").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const sp::RunResult made = app({"create-project", plates.string(), "--quiet"});
    EXPECT_EQ(made.exit_code, 0) << text_of(made);
    const std::string project = app_child::first_line(made.out);
    const std::vector<std::vector<std::string>> layers = {
        {"--name", "Man", "--box", "0.30", "0.65", "0.375", "0.93", "--pin", "0.34", "0.75"},
        {"--name", "Woman", "--box", "0.365", "0.64", "0.44", "0.90", "--pin", "0.40", "0.74", "--minus-pin", "0.34",
         "0.75"},
        {"--name", "Standing", "--text", "person"},
    };
    for (const auto& layer : layers) {
        std::vector<std::string> args = {"add-layer", project, "--frame", "0"};
        args.insert(args.end(), layer.begin(), layer.end());
        const sp::RunResult added = app(args);
        EXPECT_EQ(added.exit_code, 0) << text_of(added);
    }
    const sp::RunResult tracked = app({"run-job", project});
    EXPECT_EQ(tracked.exit_code, 0) << text_of(tracked);
    const auto mask = [&](int layer, int frame) {
        const std::string id = std::to_string(layer);
        const fs::path file = fs::path(project) / "alpha" / "Hard" / ("layer_" + id) /
                              ("layer_" + id + "." + std::to_string(frame) + ".png");
        const cv::Mat m = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
        EXPECT_FALSE(m.empty()) << file;
        return cv::Mat(m > 127);
    };
    for (int frame = 1001; frame < 1001 + frames; ++frame) {
        const cv::Mat man = mask(1, frame), woman = mask(2, frame);
        if (man.empty() || woman.empty()) continue;
        const int both = cv::countNonZero(man & woman), either = cv::countNonZero(man | woman);
        out.couple_iou[frame] = either ? static_cast<double>(both) / either : 0.0;
        const cv::Mat standing = mask(3, frame);
        out.standing_area[frame] = standing.empty() ? 0 : cv::countNonZero(standing);
    }
    return out;
}

std::string shown(const std::map<int, double>& iou) {
    std::string text;
    for (const auto& [frame, value] : iou) text += std::to_string(frame) + ": " + std::to_string(value) + "\n";
    return text;
}

// The README's words, as figures with the slack its wording leaves: the couple each on
// their own person until a little after frame 1010; then their masks overlapping, a third
// of their area at first and most of it a few frames later; on 40 frames never parting
// again, both still covering both at 1040; the standing man's layer on every frame.
TEST(ReadmeFigures, TheCoupleAndTheStandingManOnTheStreetClip) {
    std::error_code ec;
    if (!fs::is_regular_file(STREET, ec)) GTEST_SKIP() << "the street clip of opencv-doc is not installed";
    tsy::testing::TempDir tmp{"tsy-readme-figures"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()}};
    const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                          .stdout_mode = sp::Stdio::pipe,
                                          .stderr_mode = sp::Stdio::pipe},
                                         tsy::testing::hang_guard());
    ASSERT_EQ(models.exit_code, 0) << text_of(models);

    struct Case {
        int frames;
        int last_checked;  // the frame at which the pair is covered together
    };
    for (const Case c : {Case{20, 1020}, Case{40, 1040}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        const fs::path run = tmp / std::to_string(c.frames);
        fs::create_directories(run);
        const Tracked t = track_street(run, c.frames);
        ASSERT_EQ(t.couple_iou.size(), static_cast<std::size_t>(c.frames)) << shown(t.couple_iou);
        // Apart on frames 1001-1010; together from a frame soon after.
        int met = 0;
        for (const auto& [frame, iou] : t.couple_iou) {
            if (frame <= 1010) {
                EXPECT_LT(iou, 0.1) << frame << "\n" << shown(t.couple_iou);
            }
            if (!met && iou >= 0.2) met = frame;
        }
        ASSERT_GE(met, 1011) << shown(t.couple_iou);
        ASSERT_LE(met, 1016) << shown(t.couple_iou);
        // A third at first, most of it a few frames later and from then on.
        EXPECT_LT(t.couple_iou.at(met), 0.5) << shown(t.couple_iou);
        for (const auto& [frame, iou] : t.couple_iou) {
            if (frame < met) continue;
            EXPECT_GE(iou, 0.2) << frame << " (they never part again)\n" << shown(t.couple_iou);
        }
        double later = 0;
        for (int frame = met + 1; frame <= met + 5 && t.couple_iou.contains(frame); ++frame)
            later = std::max(later, t.couple_iou.at(frame));
        EXPECT_GE(later, 0.5) << shown(t.couple_iou);
        EXPECT_GE(t.couple_iou.at(c.last_checked), 0.5) << shown(t.couple_iou);
        for (const auto& [frame, area] : t.standing_area) EXPECT_GT(area, 0) << "the standing man at " << frame;
    }
}

}  // namespace app_readme_figures_test
