// The propagate command in-process, with a card of the test's own: the VRAM guard's stop
// after a frame (a predictor that takes no pre-frame hook) and the hook's stop before a
// frame, each with its resume frame, and the size gate's lost frames under text keys.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/gpu/device_probe.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tests/recorded_emits.h"
#include "engines/segmentation/model_folder.h"

namespace propagate_guard_test {

namespace fs = std::filesystem;
namespace ms = tsy::maskserver;
using tsy::Json;
using tsy::device_probe::FakeProbe;

const cv::Size kPlate(96, 64);
constexpr int kFrames = 6;
constexpr int kAnchor = 2;
// Clip frame numbers are the plate index plus this, so the anchor, index 2, shows as 102 and the
// last plate as 105. An answer that leaves the offset out cannot match by chance.
constexpr int kOffset = 100;

// A gate whose answers are fixed: it says it has fired from the start and records how the command
// uses it, so the test checks the wiring and not the gate's own arithmetic.
class LostGate : public ms::SizeGate {
public:
    void forget() override {}
    void set_frame_scale(FrameScale) override {}
    void clear() override { ++clears; }
    void passed(std::int64_t frame) override { frames.push_back(frame); }
    bool fired() const override { return true; }
    // Keys of one and two digits sort differently as numbers and as text (3 before 12, "12" before
    // "3"). With offset 100 the answer is 3 to [104] and 12 to [105].
    std::map<std::int64_t, Json> lost_frames(std::int64_t offset) const override {
        return {{3, Json::array({offset + 4})}, {12, Json::array({offset + 5})}};
    }
    int clears = 0;
    std::vector<std::int64_t> frames;
};

// Runs the server object inside the test process, so a test can swap its probe, gate and predictor
// fields directly. Every test starts with a loaded model and a session that has object 1 prompted
// on the anchor.
class PropagateGuard : public ::testing::Test {
protected:
    void SetUp() override {
        checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        const fs::path plates = tmp.path() / "plates";
        fs::create_directories(plates);
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
            // The square moves two pixels to the right per frame: at the anchor it covers x 24 to
            // 43. The colour is in BGR order, so this is red.
            cv::rectangle(bgr, cv::Rect(20 + 2 * f, 20, 20, 20), cv::Scalar(30, 30, 210), cv::FILLED);
            cv::imwrite((plates / ("f." + std::to_string(1000 + f) + ".png")).string(), bgr);
        }
        // Recording starts before the first command, because the check at the end of SetUp already
        // reads the reply from sent.
        recorded_.emplace(sent);
        server = std::make_unique<ms::SAM3Server>(checkpoint.parent_path());
        quiet([&] { server->_ensure_model("video_track"); });
        quiet([&] { server->handle_start_video_session("s", {{"input_dir", plates.string()}}); });
        // The seed is 255 on exactly the rectangle drawn on the anchor's plate, so the prompt and
        // the picture agree.
        cv::Mat seed = cv::Mat::zeros(kPlate, CV_8U);
        seed(cv::Rect(20 + 2 * kAnchor, 20, 20, 20)).setTo(255);
        const fs::path seed_path = tmp.path() / "seed.png";
        cv::imwrite(seed_path.string(), seed);
        quiet([&] {
            server->handle_add_prompt("p", {{"frame_index", kAnchor}, {"obj_id", 1}, {"mask_path", seed_path.string()}});
        });
        // A fatal failure here keeps the test body from running on a session without a prompt.
        ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
    }
    // The order matters: the model is unloaded while emits are still recorded, then the server
    // goes, then the recorder. The frame feed's state belongs to no object of the fixture, so it
    // is reset by hand before the next test.
    void TearDown() override {
        quiet([&] { server->_unload(); });
        server.reset();
        recorded_.reset();
        ms::sam3_frame_feed::detail::reset();
    }
    // Returns what the body wrote to stderr. The guard's and the gate's notices go there, not into
    // the reply, so the tests search this text.
    template <class F>
    std::string quiet(F&& body) {
        ::testing::internal::CaptureStderr();
        body();
        return ::testing::internal::GetCapturedStderr();
    }
    // Runs the command on a card that is short of memory from the first sample on.
    Json propagate_short_of_memory(Json params) {
        // The fake card reports a tenth of a GiB free and stays in place until this helper
        // returns, which covers the whole command.
        auto card = std::make_shared<FakeProbe>();
        card->free_bytes = FakeProbe::GiB / 10;
        tsy::device_probe::ScopedProbe scoped(card);
        // Emptied so that published() sees this run only and the last message is its reply.
        sent.clear();
        diagnostics = quiet([&] { server->handle_propagate("run", params); });
        return sent.back();
    }
    // Keeps the order of sending and any repeats, so comparing the vector checks both.
    std::vector<int> published() const {
        std::vector<int> frames;
        for (const Json& m : sent)
            if (m.value("type", "") == "frame_mask") frames.push_back(m["frame_index"].get<int>());
        return frames;
    }

    // Declared first and therefore destroyed last, after the members that work with files in it.
    tsy::testing::TempDir tmp;
    fs::path checkpoint;
    std::vector<Json> sent;
    std::unique_ptr<ms::SAM3Server> server;
    std::string diagnostics;

private:
    // Optional so that SetUp and TearDown choose when recording begins and ends. It is handed
    // sent, which is declared earlier and so outlives it.
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST_F(PropagateGuard, TheHookStopsBeforeAFrameAndTheLoopAfterOne) {
    // Two samples under pressure are needed for a stop. Going forward only, without refinement,
    // leaves the walk 102 to 105 with one message per frame, which makes the published lists
    // exact.
    const Json base = {{"frame_offset", kOffset}, {"start_frame_index", kAnchor}, {"forward_only", true},
                       {"vram_guard_samples", 2}, {"refine_cond_frames", false}};
    // With the hook: the second sample under pressure comes before frame anchor + 1.
    ASSERT_TRUE(server->video_predictor->predictor->model->supports_external_frame_guard());
    const Json hooked = propagate_short_of_memory(base);
    ASSERT_TRUE(hooked["success"].get<bool>()) << hooked.dump();
    EXPECT_TRUE(hooked["data"]["partial"].get<bool>());
    EXPECT_EQ(hooked["data"]["stop"]["direction"], "forward");
    EXPECT_EQ(hooked["data"]["stop"]["frame_index"], kOffset + kAnchor + 1);
    // The first sample falls before frame 102 and the second before 103. So 103 is the frame
    // stopped at but has no mask, and the run resumes from 102, the last one published.
    EXPECT_EQ(hooked["data"]["stop"]["resume_frame"], kOffset + kAnchor);
    EXPECT_EQ(published(), std::vector<int>({kOffset + kAnchor}));
    EXPECT_NE(diagnostics.find("[VRAM GUARD] stopped before next frame inference: "), std::string::npos);
    auto state = server->_get_inner_inference_state(server->_active_session_id ? Json(*server->_active_session_id) : Json());
    ASSERT_TRUE(state);
    // The session state outlives the command, and the second run below uses the same session. A
    // hook left behind would still be in it then.
    EXPECT_FALSE(state->frame_hooks.count(ms::sam3_frame_guard::EXTERNAL_FRAME_GUARD_KEY)) << "the hook is taken out";

    // Without the hook the loop asks after each published frame: two frames go out.
    server->video_predictor->predictor->world_size = 2;
    // Only world_size has changed since the first run. The samples now fall after 102 and after
    // 103, so 103 is already published and is both the stop frame and the resume frame.
    const Json looped = propagate_short_of_memory(base);
    EXPECT_EQ(looped["data"]["stop"]["frame_index"], kOffset + kAnchor + 1);
    EXPECT_EQ(looped["data"]["stop"]["resume_frame"], kOffset + kAnchor + 1);
    EXPECT_EQ(published(), std::vector<int>({kOffset + kAnchor, kOffset + kAnchor + 1}));
    EXPECT_NE(diagnostics.find("[VRAM GUARD] stopping propagation before OOM: "), std::string::npos);
}

TEST_F(PropagateGuard, TheSizeGatesLostFramesComeUnderTextKeys) {
    auto gate = std::make_shared<LostGate>();
    server->_size_gate = gate;
    sent.clear();
    diagnostics = quiet([&] { server->handle_propagate("run", {{"frame_offset", kOffset}, {"start_frame_index", kAnchor}}); });
    const Json answer = sent.back();
    ASSERT_TRUE(answer["success"].get<bool>()) << answer.dump();
    // Each inner pair begins with a string, so the JSON library builds an object from these
    // braces, not an array of arrays.
    EXPECT_EQ(answer["data"]["lost_frames"], Json({{"3", {kOffset + 4}}, {"12", {kOffset + 5}}}));
    EXPECT_EQ(gate->clears, 1);
    // Forward tells frames 2 to 5 and backward 2 to 0: 4 + 3 = 7, with the anchor told twice.
    EXPECT_EQ(gate->frames.size(), static_cast<std::size_t>(kFrames + 1)) << "both passes tell every frame";
    EXPECT_NE(diagnostics.find("size gate: kept absent "), std::string::npos);
    // The fake gate is taken off the server before TearDown unloads the model.
    server->_size_gate.reset();
}

}  // namespace propagate_guard_test
