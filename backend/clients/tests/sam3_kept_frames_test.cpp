// What the close of a video session tells the real segmentation server about the decoded
// frames it may keep for the next session on the same frames: the server keeps them only
// when the caller asked to keep them, and hands them back on its release command.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/clients/sam3_client.h"
#include "engines/segmentation/model_folder.h"

namespace sam3_kept_frames_test {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;
using tsy::testing::TempDir;

TEST(KeptFrames, TheServerKeepsASessionsFramesOnlyWhenTheCloseKeepsThem) {
    TempDir tmp{"tsy-sam3-kept"};
    const fs::path frames = tmp / "frames";
    fs::create_directories(frames);
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(cv::imwrite((frames / ("plate.000" + std::to_string(i) + ".png")).string(),
                                cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 90, 120))));
    const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp / "models");
    cl::SAM3ClientOptions o;
    o.tracker.root = tmp.path().string();
    o.program = fs::path(TSY_MASKSERVER);
    o.checkpoint_dir = checkpoint.parent_path();
    o.extra_env = std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}};
    o.tuning.stop_grace_sec = 0.2;
    cl::SAM3Client client(std::move(o));

    struct Case {
        const char* name;
        std::optional<bool> keep_frames;
        bool kept;
    };
    const Case cases[] = {
        {"kept", true, true},
        {"not kept", false, false},
        {"the close's default releases them", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sid =
            client.start_video_session(frames, {{"frames_key", "shot-7"}})["session_id"].get<std::string>();
        Json close = Json::object();
        if (c.keep_frames) close["keep_frames"] = *c.keep_frames;
        client.close_video_session(sid, close);
        const Json released = client.command("release_frames", Json::object())["released"];
        if (c.kept) {
            ASSERT_TRUE(released.is_object() && released.contains("key")) << released.dump();
            EXPECT_EQ(released["key"], "shot-7");
        } else {
            EXPECT_EQ(released, Json::object());
        }
    }
}

}  // namespace sam3_kept_frames_test
