// Tracks of the real application on the real segmentation server, made to misbehave by a
// wrapper around it: what the server says is held against what it sent and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "app/tests/misbehaving_engines.h"
#include "app/tests/quay_project.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"

namespace app_engine_answers_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using app_quay::Quay;
using app_quay::text_of;
using tsy::Json;

// What the layer's track record holds for disk frame `disk`: "stamps" (a mask), "empty"
// (walked, nothing found) or "" (never walked).
std::string recorded(const Json& record, int disk) {
    const std::string key = std::to_string(disk);
    for (const char* kind : {"stamps", "empty"})
        if (record.contains("objects") && record["objects"].is_object())
            for (const Json& object : record["objects"])
                if (object.contains(kind) && object[kind].contains(key)) return kind;
    return "";
}

// A server that streams the masks of the first frames only and answers success as if it
// had walked them all: the frames it sent nothing for are not recorded as walked, the job
// names them, and the next track makes their masks.
TEST(TrackAnswers, FramesThePropagationSentNothingForAreLeftForTheNextTrack) {
    constexpr int FRAMES = 12, SENT = 6;
    Quay q({.frames = FRAMES, .plate = {96, 48}});
    ASSERT_FALSE(q.project.empty());
    const tsy::testing::MisbehavingEngines engines(q.tmp / "install", Json{{"masks_until", SENT}});
    const sp::RunResult cut = engines.app({"run-job", q.project.string()});
    EXPECT_EQ(cut.exit_code, 0) << text_of(cut);
    EXPECT_NE(cut.err.find("sent no masks for frames " + std::to_string(1001 + SENT) + "-" +
                           std::to_string(1000 + FRAMES)),
              std::string::npos)
        << text_of(cut);
    const fs::path layer_dir = q.project / "alpha/Hard/layer_1";
    const Json record = tsy::json::loads(tsy::testing::read_file(layer_dir / ".track_record.json"));
    for (int f = 0; f < FRAMES; ++f)
        EXPECT_EQ(recorded(record, 1001 + f), f < SENT ? "stamps" : "") << "frame " << 1001 + f << "\n"
                                                                        << tsy::json::dumps(record);

    const sp::RunResult next = app_quay::app({"run-job", q.project.string()});
    EXPECT_EQ(next.exit_code, 0) << text_of(next);
    EXPECT_EQ(next.err.find("Nothing to continue"), std::string::npos) << text_of(next);
    for (int f = 0; f < FRAMES; ++f) {
        const fs::path mask = layer_dir / ("layer_1." + std::to_string(1001 + f) + ".png");
        const cv::Mat m = cv::imread(mask.string(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(m.empty()) << mask;
        EXPECT_GT(m.at<uchar>(24, 10 + 5 * f), 127) << "the disc is in the mask of frame " << 1001 + f;
    }
}

// A search whose instances each name a file outside the folder the application gave it:
// the answer is refused naming the file, and no layer mask is made of that file.
TEST(TrackAnswers, ASearchAnswerNamingAMaskOutsideItsFolderIsRefused) {
    Quay q({.plate = {96, 64}, .still = {{80, 12}}});
    ASSERT_FALSE(q.project.empty());
    const fs::path white = q.tmp / "elsewhere" / "white.png";
    fs::create_directories(white.parent_path());
    ASSERT_TRUE(cv::imwrite(white.string(), cv::Mat(64, 96, CV_8UC1, cv::Scalar(255))));
    const tsy::testing::MisbehavingEngines engines(q.tmp / "install", Json{{"mask_paths_to", white.string()}});
    const sp::RunResult r = engines.app({"run-job", q.project.string()});
    EXPECT_NE(text_of(r).find("The search for"), std::string::npos) << text_of(r);
    EXPECT_NE(text_of(r).find(white.string()), std::string::npos) << "the refusal names the file\n" << text_of(r);
    for (const auto& entry : fs::recursive_directory_iterator(q.project / "alpha")) {
        if (entry.path().extension() != ".png") continue;
        const cv::Mat m = cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE);
        if (m.empty()) continue;
        EXPECT_LT(cv::countNonZero(m), static_cast<int>(m.total()) / 2) << "made of the outside file: " << entry.path();
    }
    for (const auto& entry : fs::recursive_directory_iterator(q.project)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png" && entry.file_size() == fs::file_size(white)) {
            EXPECT_NE(tsy::testing::read_file(entry.path()), tsy::testing::read_file(white))
                << "a copy of the outside file: " << entry.path();
        }
    }
}

// A segmentation server that never says it is ready costs a track one start-up bound: the
// track's later requests (the propagation, the clean-up's frame release) start no other
// server and wait no other bound.
TEST(TrackAnswers, AServerThatNeverSaysReadyCostsTheTrackOneStartUpBound) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const tsy::testing::MisbehavingEngines engines(q.tmp / "install", Json{{"never_ready", true}});
    const auto started = std::chrono::steady_clock::now();
    const sp::RunResult r = engines.app({"run-job", q.project.string()}, tsy::testing::hang_guard());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_NE(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.err.find("did not signal ready"), std::string::npos) << text_of(r);
    std::size_t spawns = 0;
    for (std::size_t at = 0; (at = r.err.find("Spawning ", at)) != std::string::npos; ++at) ++spawns;
    EXPECT_EQ(spawns, 1u) << text_of(r);
    EXPECT_LT(seconds, 200.0) << "one bound of 120 s, not one per request\n" << text_of(r);
}

}  // namespace app_engine_answers_test
