// The whole-clip MEMatte run with a fake matting service: the request that reaches the
// host (a frame without a mask, the decode record, no clean-up for an all-zero record), an
// unreadable first frame, and the last step: the clip moves to READY from the states that
// allow it, a clip already READY stays as it is without a word (the clip model changes
// nothing for its present state), and from a state that refuses READY the clip keeps its
// state, gets its MEMatte asset all the same and the job shows one warning.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/shotdirs/tree.h"

namespace whole_clip_run_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace sm = tsy::shotmemo;
using tsy::Json;

class Service : public af::MattingPipelinesMixin {};

// Two 6x8 plates 1001 and 1002 with a mask each, where the track publishes them.
struct TwoFrameClip {
    tsy::testing::TempDir tmp{"whole-clip-run"};
    sm::ClipEntry clip;

    TwoFrameClip() {
        const fs::path root = tmp / "shot_020";
        const fs::path frames = root / "frames";
        const fs::path masks = tsy::layer_masks::sam_layer_mask_dir(root, 1);
        fs::create_directories(frames);
        fs::create_directories(masks);
        cv::Mat mask = cv::Mat::zeros(6, 8, CV_8UC1);
        mask(cv::Rect(2, 2, 3, 3)).setTo(255);
        for (int n : {1001, 1002}) {
            const std::string disk = std::to_string(n);
            cv::imwrite((frames / ("plate." + disk + ".png")).string(), cv::Mat(6, 8, CV_8UC3, cv::Scalar(90)));
            cv::imwrite((masks / ("layer_1." + disk + ".png")).string(), mask);
        }
        clip.name = "shot_020";
        clip.root_path = root.string();
        clip.start_frame = 1001;
        clip.input_asset = sm::ClipAsset(frames.string(), sm::ASSET_SEQUENCE);
        clip.mask_asset = sm::ClipAsset(masks.string(), sm::ASSET_SEQUENCE);
        clip.state = sm::Shotmemo::MASKED;
    }
    fs::path frames() const { return clip.input_asset->path; }
    fs::path masks() const { return clip.mask_asset->path; }
};

// The service over a fake matting service that writes an alpha frame for each frame of a
// run, as a host does, and answers with two frames written.
struct FakeHost {
    tsy::clients::testing::FakeClients fakes;
    Service service;
    FakeHost() {
        fakes.setup_matting = [](tsy::clients::testing::FakeMattingService& s) {
            s.answers["run"] = Json{{"frames_written", 2}};
            s.writes_frames = true;
        };
        service.set_client_factories(fakes.factories());
    }
    Json last_run() const {
        Json found;
        for (const auto& c : fakes.log->calls())
            if (c.op == "matting.run") found = c.params;
        return found;
    }
};

TEST(WholeClipRun, TheRequestSendsAFrameWithoutAMaskAsAnEmptyEntry) {
    TwoFrameClip shot;
    fs::remove(shot.masks() / "layer_1.1002.png");
    FakeHost host;
    tsy::logging::LogCapture logs;
    host.service.run_mematte(shot.clip, {.mask_preprocess = Json{{"holes", 0}, {"dots", 0}, {"border", 0}}});
    const Json run = host.last_run();
    EXPECT_EQ(run["frames"], Json::array({"plate.1001.png", "plate.1002.png"}));
    EXPECT_EQ(run["masks"], Json::array({"layer_1.1001.png", nullptr}));
    EXPECT_EQ(run["masks_dir"], shot.masks().string());
    EXPECT_EQ(run["plate_size"], Json::array({6, 8}));
    EXPECT_TRUE(run["crop_windows"].is_null()) << "whole frames";
    EXPECT_TRUE(run["mask_preprocess"].is_null()) << "an all-zero clean-up is none";
    EXPECT_EQ(run["mask_threshold"], 10);
    EXPECT_EQ(run["as_float32"], true);
    EXPECT_EQ(run["gamma_correct_exr"], false);
    EXPECT_EQ(run["is_exr_sequence"], false);
    ASSERT_TRUE(run.contains("highlight_rolloff"));
    EXPECT_TRUE(run["highlight_rolloff"].is_null());
    EXPECT_TRUE(logs.contains("MEMatte masks matched: 1/2"));
    EXPECT_FALSE(logs.contains("MEMatte mask postprocess"));
    EXPECT_EQ(shot.clip.state, sm::Shotmemo::READY);
}

TEST(WholeClipRun, AnUnreadableFirstFrameIsNamedAndNothingReachesTheHost) {
    TwoFrameClip shot;
    tsy::testing::write_file(shot.frames() / "plate.1001.png", "not a picture");
    FakeHost host;
    try {
        host.service.run_mematte(shot.clip, {.matte_mode = "regenerate"});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_STREQ(e.what(), "Clip 'shot_020': could not read plate.1001.png");
    }
    EXPECT_FALSE(host.fakes.log->has("matting.load"));
    EXPECT_FALSE(host.fakes.log->has("matting.run"));
    EXPECT_FALSE(shot.clip.mematte_asset);
    EXPECT_EQ(shot.clip.state, sm::Shotmemo::MASKED);
}

// A received project whose mask (or mask folder) is a link to a picture outside any project:
// refused naming the link before the matting service is asked, so no matte is made of it.
TEST(WholeClipRun, AMaskThatIsALinkOutOfTheProjectIsRefusedNamingIt) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case c : {Case{"a mask linked out", false}, Case{"the mask folder linked out", true}}) {
        SCOPED_TRACE(c.name);
        TwoFrameClip shot;
        const fs::path outside = shot.tmp / "outside";
        fs::create_directories(outside);
        cv::imwrite((outside / "layer_1.1001.png").string(), cv::Mat(6, 8, CV_8UC1, cv::Scalar(255)));
        cv::imwrite((outside / "layer_1.1002.png").string(), cv::Mat(6, 8, CV_8UC1, cv::Scalar(255)));
        std::string link;
        if (c.folder) {
            fs::remove_all(shot.masks());
            fs::create_directory_symlink(outside, shot.masks());
            link = shot.masks().lexically_relative(shot.clip.root_path).generic_string();
        } else {
            fs::remove(shot.masks() / "layer_1.1002.png");
            fs::create_symlink(outside / "layer_1.1002.png", shot.masks() / "layer_1.1002.png");
            link = (shot.masks() / "layer_1.1002.png").lexically_relative(shot.clip.root_path).generic_string();
        }
        FakeHost host;
        try {
            host.service.run_mematte(shot.clip, {.matte_mode = "regenerate"});
            ADD_FAILURE() << "no refusal";
        } catch (const tsy::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("'" + link + "' leads out of the clip root"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(host.fakes.log->has("matting.run"));
        EXPECT_FALSE(shot.clip.mematte_asset);
    }
}

TEST(WholeClipRun, OnlyTheStatesThatAllowReadyMoveAndTheOthersWarn) {
    struct Case {
        sm::Shotmemo from;
        std::optional<std::string> refusal;  // the clip model's text after "Clip 'shot_020': "
    };
    const Case cases[] = {
        {sm::Shotmemo::RAW, std::nullopt},
        {sm::Shotmemo::MASKED, std::nullopt},
        {sm::Shotmemo::COMPLETE, std::nullopt},
        {sm::Shotmemo::ERROR, std::nullopt},
        {sm::Shotmemo::READY, std::nullopt},
        {sm::Shotmemo::EXTRACTING, "invalid state transition EXTRACTING -> READY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sm::value(c.from)));
        TwoFrameClip shot;
        shot.clip.state = c.from;
        FakeHost host;
        tsy::progress::ProgressContext ctx{{.clip_name = "shot_020"}};
        std::vector<std::string> warnings;
        ctx.on_warning = [&](const std::string& text) { warnings.push_back(text); };

        host.service.run_mematte(shot.clip, {.ctx = &ctx, .matte_mode = "regenerate"});

        EXPECT_TRUE(host.fakes.log->has("matting.run"));
        ASSERT_TRUE(shot.clip.mematte_asset) << "the asset is recorded whatever the state";
        EXPECT_EQ(shot.clip.mematte_asset->path,
                  (fs::path(shot.clip.root_path) / tsy::shotdirs::alpha_subdir("mematte")).string());
        if (c.refusal) {
            EXPECT_EQ(shot.clip.state, c.from);
            EXPECT_EQ(warnings, (std::vector<std::string>{"State transition after the fine detail: Clip 'shot_020': " +
                                                          *c.refusal}));
        } else {
            EXPECT_EQ(shot.clip.state, sm::Shotmemo::READY);
            EXPECT_TRUE(warnings.empty());
        }
    }
}

}  // namespace whole_clip_run_test
