// The engine table, the keyword binder, alpha naming and the gradient engine's run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/engines.h"
#include "cli/alphahost/server.h"

namespace engines_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::Json;

// Order matters because the checks below reach engines by position: entry 3 is strands_mix and
// entry 0 fake_gradient. Each entry pairs a name with a maker, so calling second() builds an
// engine whose caps can be read without loading it.
TEST(Engines, TableKeepsItsOrder) {
    std::vector<std::string> names;
    for (const auto& entry : ah::engines()) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"fake_gradient", "mematte", "vuro_vared", "strands_mix"}));
    EXPECT_TRUE(ah::engines()[3].second()->caps().strands);
    EXPECT_FALSE(ah::engines()[0].second()->caps().strands);
    EXPECT_EQ(ah::engines()[0].second()->caps().PREPARE_KIND, "ENGINE_PREPARE");
    // MEMatte's run keeps the heaps, and so does its feed, read ahead of the run or not.
    EXPECT_TRUE(ah::engines()[1].second()->caps().READS_INTO_KEPT_HEAPS);
    EXPECT_FALSE(ah::engines()[2].second()->caps().READS_INTO_KEPT_HEAPS);
    // Compares addresses: the lookup has to return a pointer to the table's own maker, so a copy
    // would fail. The match is case-sensitive, and an unknown name gives null.
    EXPECT_EQ(ah::find_engine("mematte"), &ah::engines()[1].second);
    EXPECT_EQ(ah::find_engine("Mematte"), nullptr);
}

TEST(Engines, BinderRefusesUnknownAndDoubledKeys) {
    // The null is deliberate: a keyword given as null still counts as given and must appear in the
    // bound result.
    const Json a{{"crop_windows", nullptr}};
    const Json b{{"plate_size", Json::array({4, 100})}};
    EXPECT_EQ(ah::bind_keywords("fake_gradient", {a, b}, {"crop_windows", "plate_size"}).dump(),
              R"({"crop_windows":null,"plate_size":[4,100]})");
    EXPECT_THROW(ah::bind_keywords("fake_gradient", {Json{{"hint_dir", "x"}}}, {"crop_windows"}), tsy::TypeError);
    // The same key in two maps is refused even though both values are equal, so neither map
    // silently wins.
    EXPECT_THROW(ah::bind_keywords("fake_gradient", {a, a}, {"crop_windows"}), tsy::TypeError);
}

TEST(Engines, AlphaFramesAreNamedAfterTheirFolder) {
    const fs::path out = "/x/alpha/layer_1";
    // A name without a frame number keeps its stem, and the extension argument replaces the
    // input's.
    EXPECT_EQ(ah::alpha_out_path(out, "plate.png", ".exr"), out / "plate.exr");
    EXPECT_EQ(ah::alpha_out_path(out, "plate.png"), out / "plate.png");
    // Pins only that the frame number 1001 survives; the rest of the name is left open.
    EXPECT_EQ(ah::alpha_out_path(out, "frame.1001.png").filename().string().find("1001") != std::string::npos,
              true);
}

TEST(Engines, GradientFramesRampAndShift) {
    const cv::Mat f0 = ah::gradient_frame(4, 100, 0);
    ASSERT_EQ(f0.type(), CV_8UC1);
    // The ramp runs from 0 to 255 over the columns and is cut down, not rounded: column 1 is 255 /
    // 99 = 2.57, giving 2, and column 3 is 7.73, giving 7.
    EXPECT_EQ(f0.at<uchar>(0, 0), 0);
    EXPECT_EQ(f0.at<uchar>(0, 1), 2);
    EXPECT_EQ(f0.at<uchar>(0, 2), 5);
    EXPECT_EQ(f0.at<uchar>(0, 3), 7);
    EXPECT_EQ(f0.at<uchar>(0, 99), 255);
    EXPECT_EQ(f0.at<uchar>(3, 3), 7);
    const cv::Mat f2 = ah::gradient_frame(4, 100, 2);
    // At this width the ramp moves 3 columns a frame, so frame 2 moves it by 6 and column 97 lands
    // on column 3.
    for (int c = 0; c < 100; ++c) EXPECT_EQ(f2.at<uchar>(1, (c + 6) % 100), f0.at<uchar>(0, c));
    // A single column leaves the ramp no span to divide by; it must still give 0.
    EXPECT_EQ(ah::gradient_frame(2, 1, 5).at<uchar>(1, 0), 0);
    // A shift past the width wraps: frame 40 of a 100-wide frame shifts by 20.
    EXPECT_EQ(ah::gradient_frame(1, 100, 40).at<uchar>(0, 20), 0);
}

TEST(Engines, GradientRunWritesEachFrameInOrder) {
    tsy::testing::TempDir tmp{"alphahost"};
    ah::FakeGradientEngine engine;
    std::vector<ah::FrameItem> frames;
    // The pixels are left unset, since the gradient depends on a frame's size and index, not its
    // content.
    for (int i = 0; i < 3; ++i)
        frames.push_back({.index = i, .name = "plate_" + std::to_string(i) + ".png", .frame = cv::Mat(4, 100, CV_8UC3)});
    std::size_t next = 0;
    // Captures next by reference, so setting next back to 0 replays the same frames through the
    // source already held in args.
    auto source = [&]() -> std::optional<ah::FrameItem> {
        if (next == frames.size()) return std::nullopt;
        return frames[next++];
    };
    std::vector<std::pair<std::int64_t, std::string>> done;
    std::vector<double> sleeps;
    // Records the pauses instead of waiting; frame_ms is in milliseconds and the hook gets
    // seconds, so 50.0 arrives as 0.05.
    engine.sleep_for = [&](double s) { sleeps.push_back(s); };
    ah::RunArgs args{.source = source,
                     .out_dir = tmp.path(),
                     .frame_ms = 50.0,
                     .on_frame = [&](std::int64_t n, const std::string& name) { done.emplace_back(n, name); },
                     .keywords = {Json{{"crop_windows", nullptr}}}};
    EXPECT_THROW(engine.run(args), tsy::EngineError);  // run before load
    EXPECT_TRUE(tsy::testing::names_in(tmp.path()).empty());
    engine.load(Json::object());
    // Getting all 3 frames without rewinding next also shows that the refused run pulled nothing
    // from the source.
    EXPECT_EQ(engine.run(args), 3);
    // The callback's number is a running count from 1, while FrameItem's index starts at 0; the
    // name is the input's, not the output's.
    EXPECT_EQ(done, (std::vector<std::pair<std::int64_t, std::string>>{
                        {1, "plate_0.png"}, {2, "plate_1.png"}, {3, "plate_2.png"}}));
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.05, 0.05}));
    // Named after the folder, with the input's frame number; no staging file is left.
    std::vector<std::string> expected;
    for (const auto& f : frames) expected.push_back(ah::alpha_out_path(tmp.path(), f.name).filename().string());
    EXPECT_EQ(tsy::testing::names_in(tmp.path()), expected);
    // Read unchanged because imread's default would turn the single channel into three and fail
    // the type check.
    const cv::Mat back = cv::imread(ah::alpha_out_path(tmp.path(), "plate_1.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(back != ah::gradient_frame(4, 100, 1)), 0);

    next = 0;
    args.keywords = {Json{{"hint_dir", "x"}}};
    EXPECT_THROW(engine.run(args), tsy::TypeError);
}

// read_prefetch looks at the environment at every call, which lets one process try several values;
// PREFETCH() keeps its first reading.
TEST(Prefetch, ReadsAWholeNumber) {
    {
        tsy::testing::ScopedEnv env("TESSALY_MATTING_PREFETCH", std::nullopt);
        EXPECT_EQ(ah::detail::read_prefetch(), 16);
    }
    {
        tsy::testing::ScopedEnv env("TESSALY_MATTING_PREFETCH", "8");
        EXPECT_EQ(ah::detail::read_prefetch(), 8);
    }
    // Refused naming the variable and its value: a host that will not start says why.
    for (const std::string bad : {"eight", "8.5", "", "abc"}) {
        // An empty value is refused, unlike an unset variable, which gives 16; 8.5 is refused too,
        // not cut to 8.
        tsy::testing::ScopedEnv env("TESSALY_MATTING_PREFETCH", bad);
        try {
            (void)ah::detail::read_prefetch();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "TESSALY_MATTING_PREFETCH must be a whole number of frames, not '" + bad + "'");
        }
    }
}

}  // namespace engines_test
