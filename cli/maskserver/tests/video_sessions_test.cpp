// Video sessions in-process, over the video predictor built from the setup checkpoint: the
// size gate and the crop frame scale, the memory report on prompt answers, the frame
// feed's read-ahead and kept frames, the pre-frame guard, the margin checks, and the
// object masks taken from a frame's outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/support_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/publishing.h"
#include "cli/maskserver/tests/recorded_emits.h"
#include "cli/maskserver/tests/scoped_budget.h"
#include "engines/segmentation/model_folder.h"

namespace video_sessions_test {

namespace fs = std::filesystem;
namespace ms = tsy::maskserver;
namespace feed = tsy::maskserver::sam3_frame_feed;
using tsy::Json;

const cv::Size kPlate(160, 240);
constexpr int kFrames = 5;

class FakeGate : public ms::SizeGate {
public:
    void forget() override { ++forgets; }
    void set_frame_scale(FrameScale scale) override { scales.push_back(std::move(scale)); }
    int forgets = 0;
    std::vector<FrameScale> scales;
};

// The diagnostic lines a call wrote, without the server's prefix.
template <class F>
std::vector<std::string> lines_of(F&& body) {
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    std::istringstream all(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(all, line);)
        if (line.rfind("[sam3_cli] ", 0) == 0) lines.push_back(line.substr(11));
        else lines.push_back(line);
    return lines;
}

bool holds(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class VideoSessions : public ::testing::Test {
protected:
    void SetUp() override {
        checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        plates = tmp.path() / "plates";
        fs::create_directories(plates);
        for (int f = 0; f < kFrames; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
            cv::rectangle(bgr, cv::Rect(30 + 2 * f, 60, 30, 30), cv::Scalar(30, 30, 210), cv::FILLED);
            cv::imwrite((plates / ("f." + std::to_string(1000 + f) + ".png")).string(), bgr);
        }
        recorded_.emplace(sent);
        server = std::make_unique<ms::SAM3Server>(checkpoint.parent_path());
        lines_of([&] { server->_ensure_model("video_track"); });
    }
    void TearDown() override {
        lines_of([&] { server->_unload(); });
        server.reset();
        recorded_.reset();
        feed::detail::reset();
    }
    Json start(Json extra = Json::object()) {
        Json params = {{"input_dir", plates.string()}};
        for (auto& [k, v] : extra.items()) params[k] = v;
        lines_of([&] { server->handle_start_video_session("s", params); });
        return sent.back();
    }
    tsy::segmentation::Sam3VideoPredictor& predictor() { return *server->video_predictor->predictor; }

    tsy::testing::TempDir tmp;
    fs::path checkpoint;
    fs::path plates;
    std::vector<Json> sent;
    std::unique_ptr<ms::SAM3Server> server;

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST_F(VideoSessions, TheSizeGateForgetsAndACropSessionGivesItsFrameScale) {
    auto gate = std::make_shared<FakeGate>();
    server->_size_gate = gate;
    ASSERT_TRUE(start()["success"].get<bool>()) << sent.back().dump();
    EXPECT_EQ(gate->forgets, 1);
    EXPECT_TRUE(gate->scales.empty()) << "a whole-plate session hands no frame scale";

    Json windows = Json::array();
    for (int f = 0; f < kFrames; ++f) windows.push_back(Json::array({10, 20, 109, 219}));
    const Json crop = {{"crop_windows", windows}, {"crop_plate", {160, 240}}, {"crop_input", {200, 100}}};
    ASSERT_TRUE(start(crop)["success"].get<bool>()) << sent.back().dump();
    EXPECT_EQ(gate->forgets, 2);
    ASSERT_EQ(gate->scales.size(), 1u);
    const auto scale = gate->scales[0];
    EXPECT_DOUBLE_EQ(scale(0), 1.0);                            // (100 x 200) / (200 x 100)
    EXPECT_DOUBLE_EQ(scale(99), 160.0 * 240.0 / 20000.0);       // no window: the whole plate
    // A later session changes nothing of what the scale holds.
    Json other = crop;
    other["crop_input"] = {50, 50};
    ASSERT_TRUE(start(other)["success"].get<bool>());
    EXPECT_DOUBLE_EQ(scale(0), 1.0);
    EXPECT_DOUBLE_EQ(gate->scales[1](0), 20000.0 / 2500.0);
    lines_of([&] { server->handle_close_video_session("c", Json::object()); });
    EXPECT_EQ(gate->forgets, 4);
}

TEST_F(VideoSessions, PromptAnswersCarryTheCardReport) {
    auto fake = std::make_shared<tsy::device_probe::FakeProbe>();
    fake->allocated_bytes = 2 * tsy::device_probe::FakeProbe::GiB;
    fake->peak_allocated_bytes = 3 * tsy::device_probe::FakeProbe::GiB;
    tsy::device_probe::ScopedProbe scoped(fake);
    lines_of([&] { server->_add_prompt_measured("p", Json{{"frame_index", 0}}); });
    const Json& data = sent.back()["data"];
    EXPECT_EQ(data["error"], "No active video session");
    ASSERT_TRUE(data.contains("vram")) << data.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : data["vram"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"allocated_before", "peak_allocated", "allocated", "reserved", "free",
                                              "total"}));
    EXPECT_EQ(data["vram"]["allocated_before"], 2 * tsy::device_probe::FakeProbe::GiB);
    EXPECT_EQ(fake->peak_resets.load(), 1);
    EXPECT_EQ(server->_prompt_vram_before, std::nullopt);
}

TEST_F(VideoSessions, TheFeedReadsAheadAndKeepsFramesUnderTheirKey) {
    ASSERT_TRUE(start({{"frames_key", "shot-7"}})["success"].get<bool>());
    const Json sid = sent.back()["data"]["session_id"];
    auto state = server->_get_inner_inference_state(sid);
    ASSERT_TRUE(state);
    auto first = feed::feed_of(state.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length(), kFrames);
    // The frame the predictor read first draws the rest in behind it.
    EXPECT_TRUE(tsy::testing::eventually([&] { return first->prepared() >= kFrames; }));
    EXPECT_EQ(first->prepared(), kFrames);
    EXPECT_TRUE(first->kept());
    auto lines = lines_of([&] { server->handle_close_video_session("c", Json{{"release_frames", false}}); });
    EXPECT_TRUE(holds(lines, "[FRAME FEED] 5 frame(s), 5 decoded, kept=True"));

    // The next session on the same key decodes nothing.
    ASSERT_TRUE(start({{"frames_key", "shot-7"}})["success"].get<bool>());
    state = server->_get_inner_inference_state(sent.back()["data"]["session_id"]);
    auto second = feed::feed_of(state.get());
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(state->frames->frame(i).size(), kPlate);
    EXPECT_EQ(second->prepared(), 0);
    lines = lines_of([&] { server->handle_close_video_session("c", Json::object()); });
    EXPECT_TRUE(holds(lines, "[FRAME FEED] kept frames released: {'key': 'shot-7', 'frames': 5, 'bytes': 576000}"));
    EXPECT_EQ(feed::release(), nullptr);

    // Another key releases what the first kept; a closed feed still reads.
    ASSERT_TRUE(start({{"frames_key", "shot-7"}})["success"].get<bool>());
    lines_of([&] { server->handle_close_video_session("c", Json{{"release_frames", false}}); });
    lines = lines_of([&] {
        server->handle_start_video_session("s", {{"input_dir", plates.string()}, {"frames_key", "shot-8"}});
    });
    ASSERT_TRUE(sent.back()["success"].get<bool>());
    EXPECT_TRUE(holds(lines, "[FRAME FEED] kept frames released: {'key': 'shot-7'"));
    state = server->_get_inner_inference_state(sent.back()["data"]["session_id"]);
    feed::close_all();
    EXPECT_EQ(state->frames->frame(kFrames - 1).size(), kPlate);
    EXPECT_EQ(feed::feed_of(nullptr), nullptr);
}

TEST_F(VideoSessions, TheFeedReadsAheadIntoKeptHeapsAndGivesThemBackAfter) {
    // As the server does as it starts: large blocks go back to the system as they are freed,
    // so each frame's file bytes would otherwise be mapped and cleared afresh.
    tsy::memory_budget::give_large_blocks_back();
    // A process under a memory group's limit keeps no heaps, nor does a sanitized build.
    const bool can_keep = !tsy::memory_budget::SANITIZER_ALLOCATOR && !tsy::memory_budget::group_limit();
    ASSERT_FALSE(tsy::frame_blocks::counts().heaps_kept);
    ASSERT_TRUE(start()["success"].get<bool>());
    auto f = feed::feed_of(server->_get_inner_inference_state(sent.back()["data"]["session_id"]).get());
    ASSERT_TRUE(f);
    // The reading thread keeps them while it reads and lingers, and gives them back as it ends.
    EXPECT_EQ(tsy::testing::eventually([] { return tsy::frame_blocks::counts().heaps_kept; },
                                       can_keep ? std::chrono::seconds(60) : std::chrono::seconds(1)),
              can_keep);
    EXPECT_TRUE(tsy::testing::eventually([&] { return f->prepared() >= kFrames && !f->reading(); }));
    EXPECT_TRUE(tsy::testing::eventually([] { return !tsy::frame_blocks::counts().heaps_kept; }));
    lines_of([&] { server->handle_close_video_session("c", Json::object()); });
}

TEST_F(VideoSessions, AMarginSessionSeesPaddedFrames) {
    auto lines = lines_of([&] { server->handle_start_video_session("s", {{"input_dir", plates.string()}, {"frame_margin", "auto"}}); });
    ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
    const auto margin = tsy::frame_margin::for_frame(kPlate.width, kPlate.height);
    ASSERT_TRUE(margin);
    EXPECT_TRUE(holds(lines, " px (left, top, right, bottom) around a 160x240 plate"));
    const auto state = server->_get_inner_inference_state(sent.back()["data"]["session_id"]);
    EXPECT_EQ(state->frames->frame(0).size(), margin.padded_size(kPlate));
    EXPECT_EQ(state->video_width, margin.padded_size(kPlate).width);
    EXPECT_EQ(server->_geometry_of(sent.back()["data"]["session_id"])->MARGIN_PLATE_SIZE, kPlate);

    // The margin checks, each with the line it writes.
    const std::vector<fs::path> frames = ms::get_sorted_frames(plates);
    const Json asked = {{"frame_margin", true}};
    EXPECT_TRUE(lines_of([&] { EXPECT_FALSE(server->_session_frame_margin(asked, frames, true).first); }).empty());
    EXPECT_TRUE(lines_of([&] { EXPECT_FALSE(server->_session_frame_margin(Json::object(), frames, false).first); }).empty());
    auto& tracker = *predictor().model->tracker->model;
    tracker.image_size = 1000;
    lines = lines_of([&] { EXPECT_FALSE(server->_session_frame_margin(asked, frames, false).first); });
    EXPECT_EQ(lines, (std::vector<std::string>{"frame margin: off (model grid 1000/14 is not 72 tokens a side)"}));
    tracker.image_size = 1008;
    feed::detail::reset();
    lines = lines_of([&] { EXPECT_FALSE(server->_session_frame_margin(asked, frames, false).first); });
    EXPECT_EQ(lines, (std::vector<std::string>{"frame margin: off (the frame feed is not installed)"}));
}

TEST_F(VideoSessions, ThePreFrameHookEndsTheStream) {
    EXPECT_TRUE(predictor().model->supports_external_frame_guard());
    ASSERT_TRUE(start()["success"].get<bool>());
    const Json sid = sent.back()["data"]["session_id"];
    lines_of([&] {
        server->handle_add_prompt("p", {{"frame_index", 0}, {"obj_id", 1}, {"points", {{0.28, 0.31}}}});
    });
    ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
    auto state = server->_get_inner_inference_state(sid);
    std::vector<std::pair<std::int64_t, bool>> asked;
    state->frame_hooks[ms::sam3_frame_guard::EXTERNAL_FRAME_GUARD_KEY] =
        std::make_shared<tsy::segmentation::FrameHook>([&](std::int64_t f, bool reverse) {
            asked.emplace_back(f, reverse);
            return f == 3;
        });
    auto stream = predictor().handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", sid}, {"propagation_direction", "forward"}});
    int frames = 0;
    while (stream->next()) ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(asked.back(), std::make_pair(std::int64_t{3}, false));
}

TEST_F(VideoSessions, TheInnerStateIsFoundOrNone) {
    ASSERT_TRUE(start()["success"].get<bool>());
    const Json sid = sent.back()["data"]["session_id"];
    EXPECT_TRUE(server->_get_inner_inference_state(sid));
    EXPECT_FALSE(server->_get_inner_inference_state("nobody"));
    EXPECT_FALSE(server->_get_inner_inference_state(7));
    EXPECT_FALSE(server->_get_inner_inference_state(nullptr));
    predictor()._all_inference_states[sid.get<std::string>()].state.reset();
    EXPECT_FALSE(server->_get_inner_inference_state(sid));
}

// Outputs of three objects shaped object x 1 x 4 x 4.
ms::PromptOutputs three_objects(Json ids) {
    const int sizes[] = {3, 1, 4, 4};
    cv::Mat m(4, sizes, CV_32F, cv::Scalar(0));
    auto at = [&](int o, int r, int c) -> float& { return m.at<float>(std::vector<int>{o, 0, r, c}.data()); };
    at(0, 0, 0) = 1.0f;                                                // one pixel
    for (int c = 0; c < 4; ++c) at(1, 1, c) = 1.0f;                    // a row
    at(2, 3, 3) = 0.5f;                                                // exactly the threshold
    at(2, 3, 2) = std::nextafter(0.5f, 1.0f);                          // just above it
    at(2, 2, 2) = at(2, 2, 1) = 1.0f;
    ms::PromptOutputs out;
    out.out_binary_masks = ms::HostArray(m);
    out.out_obj_ids = std::move(ids);
    return out;
}

TEST_F(VideoSessions, ObjectMasksFromTheOutputs) {
    const ms::PromptOutputs outputs = three_objects({4, 5, 6});
    const ms::SessionGeometry plate_session;
    // Saving: the object's plane, thresholded above one half.
    const fs::path path = tmp.path() / "new" / "obj.png";
    EXPECT_EQ(server->_save_obj_mask(outputs, 6, path.string(), plate_session), std::make_pair(true, true));
    const cv::Mat saved = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.size(), cv::Size(4, 4));
    EXPECT_EQ(saved.at<std::uint8_t>(3, 3), 0);
    EXPECT_EQ(saved.at<std::uint8_t>(3, 2), 255);
    EXPECT_EQ(cv::countNonZero(saved), 3);
    EXPECT_EQ(server->_save_obj_mask(outputs, 5, std::nullopt, plate_session), std::make_pair(false, true));
    auto lines = lines_of([&] { EXPECT_EQ(server->_save_obj_mask(outputs, 9, path.string(), plate_session), std::make_pair(false, false)); });
    EXPECT_EQ(lines, (std::vector<std::string>{"WARN: obj_id 9 not in [4, 5, 6] - no mask for this object on this frame"}));
    EXPECT_EQ(server->_save_obj_mask(ms::PromptOutputs{}, 4, path.string(), plate_session), std::make_pair(false, false));

    // Extraction: the object, else the union of all, else the mask with most foreground.
    auto sum = [](const std::optional<cv::Mat>& m) { return m ? cv::sum(*m)[0] : -1.0; };
    const auto own = server->_extract_obj_mask_np(outputs, 5);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->dims, 2);
    EXPECT_EQ(sum(own), 4.0);
    EXPECT_DOUBLE_EQ(sum(server->_extract_obj_mask_np(outputs, 9, true)), 1.0 + 4.0 + 2.0 + 0.5 + std::nextafter(0.5f, 1.0f));
    EXPECT_EQ(sum(server->_extract_obj_mask_np(outputs, 9, false)), 4.0);
    EXPECT_EQ(sum(server->_extract_obj_mask_np(three_objects("no list"), 4, false)), 4.0);
    EXPECT_FALSE(server->_extract_obj_mask_np(ms::PromptOutputs{}, 4));

    // With a frame margin in force a mask of the padded size is saved at the plate's size.
    ms::SessionGeometry g;
    g.FRAME_MARGIN = tsy::frame_margin::Margin{1, 1, 1, 1};
    g.MARGIN_PLATE_SIZE = cv::Size(2, 2);
    EXPECT_EQ(server->_save_obj_mask(outputs, 4, path.string(), g), std::make_pair(true, true));
    EXPECT_EQ(cv::imread(path.string(), cv::IMREAD_UNCHANGED).size(), cv::Size(2, 2));
}

TEST_F(VideoSessions, PromotionStatuses) {
    ASSERT_TRUE(start()["success"].get<bool>());
    const Json sid = sent.back()["data"]["session_id"];
    auto outputs_with = [](int pixels) {
        const int sizes[] = {1, kPlate.height, kPlate.width};
        cv::Mat m(3, sizes, CV_32F, cv::Scalar(0));
        for (int i = 0; i < pixels; ++i) m.at<float>(0, 60 + i / 16, 30 + i % 16) = 1.0f;
        ms::PromptOutputs out;
        out.out_binary_masks = ms::HostArray(m);
        out.out_obj_ids = Json::array({2});
        return out;
    };
    struct Case {
        Json session;
        Json frame;
        ms::PromptOutputs outputs;
        std::string status;
    };
    const Case cases[] = {
        {"nobody", 0, outputs_with(100), "no_state"},
        {sid, 0, ms::PromptOutputs{}, "no_mask"},
        {sid, 0, outputs_with(63), "mask_too_small"},
        {sid, 99, outputs_with(64), "promote_failed"},  // a frame the session does not have
        {sid, 0, outputs_with(64), "promoted"},
    };
    for (const Case& c : cases) {
        std::string status;
        const auto lines = lines_of([&] { status = server->_promote_text_to_mask(c.session, c.frame, 2, c.outputs); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(holds(lines, "_promote_text_to_mask: add_sam2_new_mask failed: "), c.status == "promote_failed");
    }
    const auto state = server->_get_inner_inference_state(sid);
    EXPECT_FALSE(state->text_prompt.has_value());
}

TEST_F(VideoSessions, NonFinitePinsAreRefusedByTheWindowMapping) {
    ms::SessionGeometry g;
    g.CROP_WINDOWS = ms::WindowsByFrame{{0, ms::CropWindow{0, 0, 79, 79}}};
    g.CROP_PLATE_SIZE = cv::Size(160, 120);
    g.CROP_INPUT = cv::Size(64, 64);
    for (const char* pins : {"[[NaN, 0.5]]", "[[0.5, Infinity]]"})
        EXPECT_THROW(g._points_to_window(tsy::json::loads(pins), Json::array({1}), 0), tsy::ValueError) << pins;
}

TEST_F(VideoSessions, FramesFromTheTrackersLogitsAndTheOutputMappings) {
    tsy::testing::ScopedEnv no_denoise("TESSALY_SAM3_DENOISE_MASK", "0");  // single pixels stay
    tsy::segmentation::TrackerState objects;
    objects.obj_ids = {4, 5};
    // Three masks for two objects: two are published; exactly 0.0 is outside.
    torch::Tensor logits = torch::full({3, 1, 6, 8}, -1.0f);
    logits.index_put_({0, 0, 1, 2}, 0.0f);
    logits.index_put_({0, 0, 2, 2}, 0.25f);
    logits.index_put_({1, 0, 3, 4}, 3.0f);
    const auto& tracker = *predictor().model->tracker->model;
    const std::set<std::int64_t> ids =
        server->_emit_video_res_frame_masks("r", tmp.path(), tracker, objects, logits, 2, 10);
    EXPECT_EQ(ids, (std::set<std::int64_t>{4, 5}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["frame_index"], 12);
    EXPECT_FALSE(sent[0].contains("confidence"));
    const cv::Mat first = cv::imread((tmp.path() / ms::detail::published_mask_name(4, 12)).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(first.size(), cv::Size(8, 6));
    EXPECT_EQ(cv::countNonZero(first), 1);
    EXPECT_EQ(first.at<std::uint8_t>(2, 2), 255);
    tsy::segmentation::TrackerState none;
    EXPECT_TRUE(server->_emit_video_res_frame_masks("r", std::nullopt, tracker, none, logits, 0, 0).empty());

    // Each mapping once: the state's own, then each object's.
    auto state = std::make_shared<tsy::segmentation::InferenceState>();
    auto a = std::make_shared<tsy::segmentation::TrackerState>();
    auto b = std::make_shared<tsy::segmentation::TrackerState>();
    state->trackers() = {a, nullptr, a, b};
    EXPECT_EQ(ms::_iter_tracking_output_dicts(state.get()),
              (std::vector<tsy::segmentation::OutputDict*>{&state->output_dict, &a->output_dict, &b->output_dict}));
    EXPECT_TRUE(ms::_iter_tracking_output_dicts(nullptr).empty());
}

// A state with one object prompted on `cond` frames and tracked on frames 0 to `last`,
// every tracked entry whole, and a per-frame cache entry for each of those frames.
std::shared_ptr<tsy::segmentation::InferenceState> tracked_state(std::vector<std::int64_t> cond, std::int64_t last) {
    auto state = std::make_shared<tsy::segmentation::InferenceState>();
    auto object = std::make_shared<tsy::segmentation::TrackerState>();
    object->obj_ids = {1};
    for (std::int64_t c : cond) object->output_dict.cond_frame_outputs[c] = {};
    state->cached_frame_outputs.emplace();
    for (std::int64_t f = 0; f <= last; ++f) {
        auto& e = object->output_dict.non_cond_frame_outputs[f];
        e.pred_masks = e.pred_masks_high_res = torch::zeros({1});
        e.maskmem_features = e.maskmem_pos_enc = e.image_features = e.image_pos_enc = torch::zeros({1});
        (*state->cached_frame_outputs)[f] = {};
    }
    state->trackers() = {object};
    return state;
}

TEST_F(VideoSessions, TrackerMemoryIsThinnedBehindTheCurrentFrame) {
    EXPECT_EQ(server->_memory_reach(), std::make_pair(std::int64_t{6}, std::int64_t{15}));
    // At frame 100 of a forward pass, far from any prompted frame.
    auto state = tracked_state({300}, 100);
    server->_evict_frame_cache(state.get(), 100);
    EXPECT_EQ(state->cached_frame_outputs->begin()->first, 97);
    const auto& entries = state->trackers()[0]->output_dict.non_cond_frame_outputs;
    EXPECT_EQ(entries.begin()->first, 70);
    // The full-size logits stay as far back as the mask memory reads (seven frames), the
    // small ones and the pointers as far as the entries.
    for (const auto& [f, e] : entries) {
        EXPECT_EQ(e.contains("maskmem_features"), f >= 94) << f;
        EXPECT_EQ(e.contains("image_pos_enc"), f >= 94) << f;
        EXPECT_EQ(e.contains("pred_masks_high_res"), f >= 93) << f;
        EXPECT_TRUE(e.contains("pred_masks")) << f;
    }
    const std::size_t left = entries.size();
    server->_evict_frame_cache(state.get(), 100);
    EXPECT_EQ(entries.size(), left) << "a second call for the same frame changes nothing";

    // Backward at frame 10: cache entries beyond 13 go.
    state = tracked_state({300}, 20);
    server->_evict_frame_cache(state.get(), 10, 3, true);
    EXPECT_EQ(state->cached_frame_outputs->rbegin()->first, 13);
    EXPECT_EQ(state->cached_frame_outputs->begin()->first, 0);

    // Prompted frames protect their neighbours, however far behind.
    state = tracked_state({10, 50}, 200);
    std::set<std::int64_t> want;
    for (std::int64_t f = -5; f <= 25; ++f) want.insert(f);
    for (std::int64_t f = 35; f <= 65; ++f) want.insert(f);
    EXPECT_EQ(server->_protected_frames(state.get(), 15), want);
    server->_evict_frame_cache(state.get(), 200);
    const auto& kept = state->trackers()[0]->output_dict.non_cond_frame_outputs;
    EXPECT_TRUE(kept.count(65) && !kept.count(66) && !kept.count(30));
    // Whole within the mask memory's reach of a prompted frame (what a keyframe's own
    // refinement reads), only the light fields beyond it.
    for (const std::int64_t f : {3, 17, 43, 57}) {
        ASSERT_TRUE(kept.count(f)) << f;
        EXPECT_TRUE(kept.at(f).contains("maskmem_features") && kept.at(f).contains("pred_masks_high_res")) << f;
    }
    for (const std::int64_t f : {0, 2, 18, 42, 58, 65}) {
        ASSERT_TRUE(kept.count(f)) << f;
        EXPECT_FALSE(kept.at(f).contains("maskmem_features") || kept.at(f).contains("pred_masks_high_res")) << f;
        EXPECT_TRUE(kept.at(f).contains("pred_masks")) << f;
    }
    server->_evict_frame_cache(nullptr, 100);

    // Cached card memory goes back every CLEANUP_INTERVAL frames, in either direction.
    auto fake = std::make_shared<tsy::device_probe::FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(fake);
    std::vector<std::string> lines;
    for (auto [frame, reverse] : {std::pair{0, false}, {100, false}, {150, true}, {200, true}}) {
        auto more = lines_of([&] { server->_evict_frame_cache(state.get(), frame, std::nullopt, reverse); });
        lines.insert(lines.end(), more.begin(), more.end());
    }
    server->_evict_frame_cache(nullptr, 300);
    EXPECT_EQ(fake->cache_releases.load(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[VRAM] periodic cleanup at frame 100: allocated=", 0), 0u) << lines[0];
}

TEST_F(VideoSessions, TheReachOfTheTrackersMemories) {
    auto& tracker = *predictor().model->tracker->model;
    auto set = [&](const char* name, double v) {
        tracker.put_parameter(name, torch::full_like(tracker.param(name), v));
    };
    struct Case {
        double maskmem;
        double pointers;
        std::pair<std::int64_t, std::int64_t> reach;
    };
    for (const Case& c : {Case{7, 16, {6, 15}}, Case{1, 16, {1, 15}}, Case{0, 41, {6, 40}}, Case{9, 2, {8, 1}}}) {
        set("num_maskmem", c.maskmem);
        set("max_obj_ptrs_in_encoder", c.pointers);
        EXPECT_EQ(server->_memory_reach(), c.reach) << c.maskmem << " " << c.pointers;
    }
    // A pointer reach above the entries kept decides how far tracked entries stay.
    set("max_obj_ptrs_in_encoder", 41);
    auto state = tracked_state({500}, 100);
    server->_evict_frame_cache(state.get(), 100);
    EXPECT_EQ(state->trackers()[0]->output_dict.non_cond_frame_outputs.begin()->first, 60);
    lines_of([&] { server->_unload(); });
    EXPECT_EQ(server->_memory_reach(), std::make_pair(std::int64_t{6}, std::int64_t{15}));
}

TEST_F(VideoSessions, StopRecordsOfAPassThatRanOutOfMemory) {
    const std::runtime_error oom("CUDA out of memory. Tried to allocate 2.00 GiB");
    EXPECT_EQ(tsy::json::dumps(server->_build_oom_stop("backward", 12, oom)),
              R"({"frame_index": 12, "resume_frame": 12, "direction": "backward", )"
              R"("reason": "CUDA OOM fallback: CUDA out of memory. Tried to allocate 2.00 GiB"})");
    EXPECT_TRUE(server->_build_oom_stop("forward", std::nullopt, oom)["resume_frame"].is_null());
    auto fake = std::make_shared<tsy::device_probe::FakeProbe>();
    const double gib = tsy::device_probe::FakeProbe::GiB;
    fake->allocated_bytes = static_cast<std::uint64_t>(3.14159 * gib);
    fake->total_bytes = 10 * tsy::device_probe::FakeProbe::GiB;
    fake->reserved_bytes = static_cast<std::uint64_t>(9.12345 * gib);
    fake->free_bytes = 1 * tsy::device_probe::FakeProbe::GiB;
    tsy::device_probe::ScopedProbe scoped(fake);
    const Json stop = server->_build_oom_stop("forward", 40, oom);
    EXPECT_EQ(stop.size(), 8u);
    EXPECT_EQ(stop["allocated_gb"], 3.142);
    EXPECT_EQ(stop["reserved_gb"], 9.123);
    EXPECT_EQ(stop["free_gb"], 1.0);
    EXPECT_EQ(stop["reserved_ratio"], 0.9123);

    struct Case {
        const char* text;
        bool empty;
    };
    for (const Case& c : {Case{"propagate_in_video: there are NO POINTS in session", true},
                          Case{"cpu engine: propagate_in_video: there are no prompts in session cpu-1", true},
                          Case{"no prompt given", false}, Case{"CUDA out of memory", false}})
        EXPECT_EQ(ms::_is_empty_memory_error(std::runtime_error(c.text)), c.empty) << c.text;
}

TEST_F(VideoSessions, SupportRowsFromTheTrackersEntries) {
    const auto& tracker = *predictor().model->tracker->model;
    tsy::segmentation::TrackerState three;
    three.obj_ids = {1, 2, 3};
    const auto rows = server->_support_rows_from_entry(tracker, three, torch::rand({3, 1, 64, 64}), torch::rand({3, 1}));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at(2).logits.size(), cv::Size(64, 64));
    EXPECT_EQ(rows.at(2).logits.type(), CV_32F);
    tsy::segmentation::TrackerState one;
    one.obj_ids = {9};
    EXPECT_EQ(server->_support_rows_from_entry(tracker, one, torch::rand({8, 8}), torch::rand({1})).size(), 1u);
    tsy::segmentation::TrackerState two;
    two.obj_ids = {1, 2};
    const auto lines = lines_of([&] {
        EXPECT_TRUE(server->_support_rows_from_entry(tracker, two, torch::rand({2, 1, 8, 8}), torch::rand({3})).empty());
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "support capture: rows and ids disagree (2 masks, 3 scores, 2 objects) -- skipping the frame"}));
    EXPECT_TRUE(server->_support_rows_from_entry(tracker, one, torch::Tensor(), torch::rand({1})).empty());

    // Over a frame: a prompted entry before a propagated one, and a later state's row wins.
    auto state = std::make_shared<tsy::segmentation::InferenceState>();
    auto first = std::make_shared<tsy::segmentation::TrackerState>();
    auto second = std::make_shared<tsy::segmentation::TrackerState>();
    first->obj_ids = second->obj_ids = {1};
    auto entry = [](float score) {
        tsy::segmentation::FrameOutput e;
        e.pred_masks = torch::zeros({1, 1, 4, 4});
        e.object_score_logits = torch::full({1, 1}, score);
        return e;
    };
    first->output_dict.cond_frame_outputs[5] = entry(1.0f);
    first->output_dict.non_cond_frame_outputs[5] = entry(2.0f);
    state->trackers() = {first};
    EXPECT_EQ(server->_frame_support_sources(state.get(), 5).at(1).score, 1.0);
    second->output_dict.non_cond_frame_outputs[5] = entry(3.0f);
    state->trackers() = {first, second};
    EXPECT_EQ(server->_frame_support_sources(state.get(), 5).at(1).score, 3.0);
    EXPECT_TRUE(server->_frame_support_sources(state.get(), 6).empty());
    EXPECT_TRUE(server->_frame_support_sources(nullptr, 5).empty());
}

TEST_F(VideoSessions, SupportRowsOfAStateThatHoldsItsOwnOutputs) {
    // No objects' states (none at all, or an empty list): the session state's own output
    // map and objects give the rows.
    for (const bool empty_list : {false, true}) {
        auto state = std::make_shared<tsy::segmentation::InferenceState>();
        if (empty_list) state->sam2_inference_states.emplace();
        state->obj_ids = {4, 7};
        tsy::segmentation::FrameOutput prompted;
        prompted.pred_masks = torch::zeros({2, 1, 8, 8});
        prompted.object_score_logits = torch::tensor({0.5f, -1.5f}).view({2, 1});
        tsy::segmentation::FrameOutput tracked = prompted;
        tracked.object_score_logits = torch::tensor({9.0f, 9.0f}).view({2, 1});
        state->output_dict.cond_frame_outputs[3] = prompted;
        state->output_dict.non_cond_frame_outputs[3] = tracked;
        state->output_dict.non_cond_frame_outputs[4] = tracked;
        const auto rows = server->_frame_support_sources(state.get(), 3);
        ASSERT_EQ(rows.size(), 2u) << empty_list;
        EXPECT_EQ(rows.at(4).score, 0.5);
        EXPECT_EQ(rows.at(7).score, -1.5);
        EXPECT_EQ(rows.at(7).logits.size(), cv::Size(8, 8));
        EXPECT_EQ(server->_frame_support_sources(state.get(), 4).at(4).score, 9.0);
        EXPECT_TRUE(server->_frame_support_sources(state.get(), 5).empty());
    }
}

// The header of a support sidecar.
Json sidecar_header(const fs::path& path) {
    const std::string bytes = tsy::atomic_io::read_bytes(path);
    const auto first = bytes.find('\n');
    const auto second = bytes.find('\n', first + 1);
    return tsy::json::loads(bytes.substr(first + 1, second - first - 1));
}

TEST_F(VideoSessions, SupportHandOverForCropAndWholePlateSessions) {
    ms::SupportRow row{cv::Mat(16, 16, CV_32F, cv::Scalar(2.5)), 0.75};
    cv::Mat plate = cv::Mat::zeros(240, 160, CV_8U);
    plate(cv::Rect(10, 20, 30, 30)).setTo(255);
    auto geometry = std::make_shared<ms::SessionGeometry>();
    auto& g = *geometry;
    g.CROP_WINDOWS = ms::WindowsByFrame{{4, ms::CropWindow{10, 20, 109, 219}}};
    g.CROP_PLATE_SIZE = kPlate;
    g.CROP_INPUT = cv::Size(64, 128);
    const auto crop = server->_write_obj_support(tmp.path(), 2, 14, 4, row, plate, "run-1", g);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->second, tsy::support_io::mask_digest(plate));
    const fs::path folder = tmp.path() / tsy::support_io::TRANSPORT_SUBDIR;
    Json header = sidecar_header(folder / crop->first);
    EXPECT_EQ(header["window"], Json::array({10, 20, 109, 219}));
    EXPECT_EQ(header["session_size"], Json::array({64, 128}));
    EXPECT_EQ(header["plate_size"], Json::array({160, 240}));
    EXPECT_EQ(header["run_id"], "run-1");
    EXPECT_EQ(header["object_score"], 0.75);
    EXPECT_EQ(fs::file_size(folder / crop->first),
              tsy::atomic_io::read_bytes(folder / crop->first).find('\n', 8) + 1 + 16 * 16 * 2);

    g = ms::SessionGeometry{};
    g.FRAME_MARGIN = tsy::frame_margin::Margin{4, 2, 4, 2};
    g.MARGIN_PLATE_SIZE = kPlate;
    const auto whole = server->_write_obj_support(tmp.path(), 2, 15, 5, row, plate, "run-1", g);
    ASSERT_TRUE(whole);
    header = sidecar_header(folder / whole->first);
    EXPECT_EQ(header["window"], Json::array({0, 0, 159, 239}));
    EXPECT_EQ(header["session_size"], Json::array({168, 244}));
    EXPECT_EQ(header["margin_sides"], Json::array({true, true, true, true}));

    // Published with its support: the message names the sidecar; a capture that fails
    // leaves the message without support keys.
    ms::PublishItem item;
    item.output_dir = tmp.path();
    item.obj_id = 2;
    item.frame_idx = 5;
    item.orig_frame_idx = 15;
    item.binary_mask = cv::Mat::zeros(244, 168, CV_8U);
    item.support_src = row;
    item.support_run_id = "run-1";
    item.geometry = geometry;
    server->_publish_obj_mask("r", item);
    EXPECT_EQ(sent.back()["support_name"], whole->first);
    EXPECT_TRUE(sent.back().contains("support_digest"));
    item.support_src = ms::SupportRow{cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)), 0.0};  // no plane of logits
    const auto lines = lines_of([&] { server->_publish_obj_mask("r", item); });
    EXPECT_TRUE(holds(lines, "support capture failed for obj 2 frame 15: ")) << (lines.empty() ? "" : lines[0]);
    EXPECT_FALSE(sent.back().contains("support_name"));
    EXPECT_TRUE(sent.back().contains("mask_b64"));
}

TEST_F(VideoSessions, PromptedFramesAfterTheWalkAreRefinedOrPublishedAsStored) {
    ASSERT_TRUE(start()["success"].get<bool>());
    const Json sid = sent.back()["data"]["session_id"];
    // Object 1 prompted on frames 0 and 2, object 2 on frame 1; a forward walk from frame 0
    // builds object 1's memory before frame 2 and none of object 2 before frame 1.
    auto pin = [](int f) { return Json{{(45.0 + 2 * f) / 160.0, 75.0 / 240.0}}; };
    lines_of([&] {
        server->handle_add_prompt("p", {{"frame_index", 0}, {"obj_id", 1}, {"points", pin(0)}});
        server->handle_add_prompt("p", {{"frame_index", 2}, {"obj_id", 1}, {"points", pin(2)}});
        server->handle_add_prompt("p", {{"frame_index", 1}, {"obj_id", 2}, {"points", pin(1)}});
    });
    auto state = server->_get_inner_inference_state(sid);
    auto stream = predictor().handle_stream_request(
        {{"type", "propagate_in_video"}, {"session_id", sid}, {"propagation_direction", "forward"}});
    while (stream->next()) {
    }
    const fs::path out = tmp.path() / "published";
    fs::create_directories(out);
    sent.clear();

    // Frame 0 lies before the range; frames kept out are not refined.
    std::set<std::int64_t> refined;
    std::int64_t count = 0;
    auto lines = lines_of([&] {
        count = server->_refine_cond_frame_masks("r", out, state.get(), 100, 1, std::nullopt, &refined, "",
                                                 Json::array({1}));
    });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(refined, (std::set<std::int64_t>{2}));
    EXPECT_TRUE(holds(lines, "cond frame 102: mask re-run via memory path"));
    EXPECT_TRUE(fs::exists(out / ms::detail::published_mask_name(1, 102)));

    // A refine that fails half-way keeps what it published; the stored pass does the rest.
    refined.clear();
    EXPECT_THROW(lines_of([&] { server->_refine_cond_frame_masks("r", out, state.get(), 100, 1, std::nullopt, &refined); }),
                 std::exception);
    EXPECT_EQ(refined, (std::set<std::int64_t>{2}));
    sent.clear();
    std::pair<std::set<std::int64_t>, std::set<std::int64_t>> stored;
    lines = lines_of([&] {
        stored = server->_emit_stored_cond_frame_masks("r", out, state.get(), 100, 1, std::nullopt, &refined);
    });
    EXPECT_EQ(stored.first, (std::set<std::int64_t>{1}));
    EXPECT_EQ(stored.second, (std::set<std::int64_t>{2}));
    EXPECT_TRUE(holds(lines, "cond frame 101: emitted stored key mask"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["frame_index"], 101);

    // The range bounds the passes, its ends included.
    EXPECT_TRUE(server->_emit_stored_cond_frame_masks("r", out, state.get(), 0, 3, 4).first.empty());
    EXPECT_EQ(server->_emit_stored_cond_frame_masks("r", out, state.get(), 0, 2, 2).first, (std::set<std::int64_t>{2}));
    EXPECT_THROW(server->_refine_cond_frame_masks("r", out, state.get(), 0, std::nullopt, std::nullopt, nullptr, "",
                                                  Json::array({"x"})),
                 std::exception);
    EXPECT_EQ(server->_refine_cond_frame_masks("r", out, nullptr, 0, std::nullopt, std::nullopt), 0);
}

}  // namespace video_sessions_test

namespace video_sessions_test {

// The square the clip of square_clip() shows on frame `f`.
cv::Rect square(int f) { return cv::Rect(20 + 3 * f, 60 + f, 40, 40); }
const std::int64_t kFrameBytes = std::int64_t{kPlate.area()} * 3;  // one decoded frame of kPlate

// A clip of `frames` plates "p.NNNN.png" in `clip`, a square moving across them, and the
// seed mask of its first frame at `seed`.
void square_clip(const fs::path& clip, int frames, const fs::path& seed) {
    fs::create_directories(clip);
    for (int f = 0; f < frames; ++f) {
        cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
        cv::rectangle(bgr, square(f), cv::Scalar(30, 30, 210), cv::FILLED);
        char name[32];
        std::snprintf(name, sizeof name, "p.%04d.png", f);
        cv::imwrite((clip / name).string(), bgr);
    }
    cv::Mat first = cv::Mat::zeros(kPlate, CV_8U);
    first(square(0)).setTo(255);
    cv::imwrite(seed.string(), first);
}

// Whether the mask published for the last of `frames` frames in `out` sits on the square.
void expect_last_mask_on_the_square(const fs::path& out, int frames) {
    const cv::Mat last = cv::imread((out / ms::detail::published_mask_name(1, frames - 1)).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(last.empty());
    cv::Mat truth = cv::Mat::zeros(kPlate, CV_8U);
    truth(square(frames - 1)).setTo(255);
    EXPECT_GT(cv::countNonZero(last & truth), 0.6 * cv::countNonZero(last | truth));
}

// A clip whose decoded frames are more than the server's free-RAM share: the feed stops
// keeping them, holds no more than that share at any time, and the clip still tracks from
// end to end, its frames decoded again by the next session on the same key.
TEST_F(VideoSessions, AClipLongerThanTheFreeRamShareStillTracksWithinIt) {
    constexpr int frames = 30;
    const fs::path clip = tmp.path() / "long";
    square_clip(clip, frames, tmp / "seed.png");

    const std::int64_t frame_bytes = kFrameBytes;
    const std::int64_t budget = 14 * frame_bytes;  // under half the clip, above the read-ahead window
    const ms::test_support::ScopedBudget scoped_budget(budget);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first session" : "the next session on the same key");
        ASSERT_TRUE(start({{"input_dir", clip.string()}, {"frames_key", "long"}})["success"].get<bool>());
        auto state = server->_get_inner_inference_state(sent.back()["data"]["session_id"]);
        auto f = feed::feed_of(state.get());
        ASSERT_TRUE(f);
        lines_of([&] {
            server->handle_add_prompt("p", {{"frame_index", 0}, {"obj_id", 1}, {"mask_path", (tmp / "seed.png").string()}});
        });
        ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
        const fs::path out = tmp / ("masks-" + std::to_string(round));
        const auto lines = lines_of([&] {
            server->handle_propagate("g", {{"output_dir", out.string()}, {"start_frame_index", 0}});
        });
        ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
        EXPECT_EQ(sent.back()["data"]["frame_count"], frames);
        EXPECT_FALSE(f->kept());
        EXPECT_LE(f->peak_bytes(), budget);
        EXPECT_GE(f->prepared(), frames) << "every frame decoded by this session, some again";
        expect_last_mask_on_the_square(out, frames);
        lines_of([&] { server->handle_close_video_session("c", Json{{"release_frames", false}}); });
    }
    EXPECT_EQ(feed::release(), nullptr) << "nothing is left kept";
}

// The room a track has shrinks as its tracker memory grows: an unkept feed's window shrinks
// with the share instead of holding the frames around the last read that the room at its
// open allowed, and the clip still tracks from end to end. A window sized once at the open
// held its frames behind and ahead to the end of the pass, in the room the tracker needed
// by then, and a track in a small memory group was killed at the group's limit.
TEST_F(VideoSessions, AFeedWhoseShareShrinksWhileTheSessionReadsHoldsFewerFrames) {
    constexpr int frames = 30;
    const fs::path clip = tmp.path() / "shrinking";
    square_clip(clip, frames, tmp / "seed.png");
    // The share is read again at most every quarter of a second: the frames come slowly
    // enough for it to be read while the pass goes on.
    std::ofstream(checkpoint.parent_path() / tsy::segmentation::FAULTS_FILE) << R"({"frame_delay_ms": 30})";
    // At the open, room for a window of two frames behind and four ahead; then less than a
    // frame beside the ones the feed holds.
    std::atomic<std::int64_t> share{14 * kFrameBytes};
    const ms::test_support::ScopedBudget scoped_budget([&share] { return share.load(); });
    ASSERT_TRUE(start({{"input_dir", clip.string()}})["success"].get<bool>());
    auto f = feed::feed_of(server->_get_inner_inference_state(sent.back()["data"]["session_id"]).get());
    ASSERT_TRUE(f);
    lines_of([&] {
        server->handle_add_prompt("p", {{"frame_index", 0}, {"obj_id", 1}, {"mask_path", (tmp / "seed.png").string()}});
    });
    ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
    share = kFrameBytes / 2;
    const fs::path out = tmp / "masks";
    lines_of([&] {
        // No keyframe refined after the pass: it reads the first frame again.
        server->handle_propagate("g", {{"output_dir", out.string()},
                                       {"start_frame_index", 0},
                                       {"forward_only", true},
                                       {"refine_cond_frames", false}});
    });
    ASSERT_TRUE(sent.back()["success"].get<bool>()) << sent.back().dump();
    EXPECT_EQ(sent.back()["data"]["frame_count"], frames);
    EXPECT_FALSE(f->kept());
    EXPECT_GT(f->peak_bytes(), 2 * kFrameBytes) << "the window at the open held more than the frame being read";
    EXPECT_LE(feed::held_bytes(), kFrameBytes) << "the window at the end of the pass holds only the frame read last";
    expect_last_mask_on_the_square(out, frames);
}

}  // namespace video_sessions_test

namespace video_sessions_test {

// Sessions that are never closed share one frame budget: the session read least recently
// gives its frames up to the one that reads (and decodes them again when it reads them),
// and no session keeps a reading thread once it stops reading.
TEST_F(VideoSessions, OpenSessionsShareOneFrameBudgetAndKeepNoIdleReader) {
    const std::int64_t frame_bytes = std::int64_t{kPlate.area()} * 3;
    const std::int64_t budget = 7 * frame_bytes;  // one session's frames, not two
    const ms::test_support::ScopedBudget scoped_budget(budget);

    auto open = [&](const std::string& key) {
        EXPECT_TRUE(start({{"frames_key", key}})["success"].get<bool>());
        auto state = server->_get_inner_inference_state(sent.back()["data"]["session_id"]);
        EXPECT_TRUE(state);
        return state;
    };
    auto read_all = [&](const std::shared_ptr<tsy::segmentation::InferenceState>& state) {
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(state->frames->frame(i).size(), kPlate);
            EXPECT_LE(feed::held_bytes(), budget);
        }
    };
    auto idle = [](const std::shared_ptr<feed::FrameFeed>& f) {
        return tsy::testing::eventually([&] { return !f->reading(); });
    };

    const auto a = open("a");
    const auto feed_a = feed::feed_of(a.get());
    read_all(a);
    EXPECT_TRUE(idle(feed_a));
    const std::int64_t decoded_a = feed_a->prepared();
    EXPECT_EQ(decoded_a, kFrames);
    EXPECT_EQ(feed::held_bytes(), kFrames * frame_bytes);

    // A second session on other frames, A left open: A's frames make room for B's.
    const auto b = open("b");
    const auto feed_b = feed::feed_of(b.get());
    read_all(b);
    EXPECT_TRUE(idle(feed_b));
    EXPECT_LE(feed::held_bytes(), budget);
    EXPECT_EQ(feed_b->prepared(), kFrames);

    // A reads again: its frames are decoded again, and it still tracks the same pictures.
    read_all(a);
    EXPECT_GT(feed_a->prepared(), decoded_a);
    EXPECT_TRUE(idle(feed_a));
    EXPECT_TRUE(idle(feed_b));
    EXPECT_LE(feed::held_bytes(), budget);
}

}  // namespace video_sessions_test
