// What a segmentation server says while a video session starts, through the real tracker
// client over a pipe and the session adapters onto a job: a stand-in server sends the
// progress lines, so their totals can come as whole or fractional numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/json.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/tests/support.h"
#include "backend/clients/sam3_client.h"
#include "backend/masktrack/masktrack.h"

namespace session_words_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::testing::TempDir;

// The same text serves as the server's message and as the expected bar text, which goes through
// plain() first.
const std::string kBuild = "Preparing GPU acceleration (one-time)";

// The numbers are passed as Json, not as a C++ number type, so 1000 and 1000.0 reach the scenario
// file as different kinds of number.
Json progress_line(const Json& current, const Json& total, const std::string& message) {
    return {{"emit", {{"id", "$id"}, {"type", "progress"}, {"current", current}, {"total", total}, {"message", message}}}};
}

TEST(SessionWords, TheAccelerationBuildMovesTheBarWhetherItsTotalIsWholeOrFractional) {
    TempDir tmp{"tsy-masktrack-words"};
    struct Case {
        const char* name;
        Json current, total;
        std::string message;
        // The bar's report, or none when only the status line changes.
        std::optional<progress::ProgressReport> bar;
    };
    // Both the build message and a total of 1000 are needed to move the bar. 250.0 of 1000.0 must
    // arrive as 250 of 1000; with a total of 999, or with another message, the text goes to the
    // status line only.
    const Case cases[] = {
        {"a whole 1000", 5, 1000, kBuild, progress::ProgressReport{5, 1000, false, progress_texts::plain(kBuild)}},
        {"a fractional 1000.0", 250.0, 1000.0, kBuild,
         progress::ProgressReport{250, 1000, false, progress_texts::plain(kBuild)}},
        {"999 is not the build's scale", 5, 999, kBuild, std::nullopt},
        {"another message over 1000", 5, 1000, "Loading the video model", std::nullopt},
    };
    // One small frame is enough, and it agrees with the frame_count of 1 in the scripted answer.
    fs::create_directories(tmp / "frames");
    ASSERT_TRUE(cv::imwrite((tmp / "frames" / "frame.0001.png").string(), cv::Mat::zeros(8, 8, CV_8UC3)));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own scenario file, and each case also starts its own
        // client.
        const fs::path scenario = tmp / ("scenario" + std::to_string(++n) + ".json");
        // The progress line comes before the response, so it is sent while the start command is
        // still waiting for its answer.
        const Json start = Json::array(
            {progress_line(c.current, c.total, c.message),
             {{"respond", {{"success", true}, {"data", {{"session_id", "s1"}, {"frame_count", 1}}}}}}});
        tsy::testing::write_file(scenario, json::dumps(Json{{"commands", {{"start_video_session", start}}}}));
        clients::SAM3ClientOptions o;
        o.tracker.root = tmp.path().string();
        o.program = fs::path(TSY_FAKE_ENGINE_SERVER);
        o.checkpoint_dir = tmp / "ckpt";
        o.extra_env = std::map<std::string, std::string>{{"TSY_FAKE_ENGINE_SCENARIO", scenario.string()}};
        o.tuning.stop_grace_sec = 0.2;
        clients::SAM3Client client(std::move(o));

        progress::ProgressContext ctx;
        std::vector<progress::ProgressReport> reports;
        std::vector<std::string> statuses;
        ctx.on_progress = [&](const progress::ProgressReport& r) { reports.push_back(r); };
        ctx.on_status = [&](const std::string& s) { statuses.push_back(s); };
        // This is the adapter under test: it turns the job's context into the two callbacks handed
        // to the client.
        const auto words = masktrack::detail::child_words(ctx);
        clients::TrackerCallbacks cb;
        cb.on_progress = words.on_progress;
        cb.on_status = words.on_status;
        EXPECT_EQ(client.start_video_session(tmp / "frames", Json::object(), cb)["session_id"], "s1");
        // The client was declared before the vectors its callbacks write to, so it is destroyed
        // after them. Shutting it down here ends its work while they still exist, and before they
        // are read.
        client.shutdown();

        // Each message must go one way only: one bar report and no status, or one status and no
        // bar report.
        if (c.bar) {
            EXPECT_EQ(reports, std::vector<progress::ProgressReport>{*c.bar});
            EXPECT_TRUE(statuses.empty());
        } else {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(statuses, std::vector<std::string>{progress_texts::plain(c.message)});
        }
    }
}

}  // namespace session_words_test
