// The video predictor on small synthetic clips: tracks, prompts, session commands, the
// state the server reads and thins, fault injection and the frame hook.
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/gpu/cuda_context.h"
#include "engines/segmentation/sam3_video.h"
#include "engines/segmentation/synthetic/synthetic_clip.h"
#include "engines/segmentation/tests/fixtures.h"

namespace tsy::segmentation {
namespace video_test {

using synthetic::Scenario;
// Runs the video predictor on short generated clips whose true masks are known, and compares what
// a propagation stream yields with that truth. A test starts a session, prompts one or more
// objects on chosen frames, opens a stream in one direction and pulls frames until it ends. Tests
// reach into the session's state between pulls, to check what it stores, thin it or damage it.
// Prompts must come before the stream, since opening one without them throws. The clips are shared
// by the suite, while each test gets its own predictor.
const cv::Size kSize(320, 180);
constexpr int kFrames = 40;

// The Mat borrows the memory of the local tensor, so it must be cloned before that tensor goes
// away. contiguous() comes first because the Mat assumes rows that follow each other without gaps.
cv::Mat mask_of(const FrameResult& r, int64_t i) {
    torch::Tensor m = r.out_binary_masks[i].to(torch::kUInt8).contiguous();
    return cv::Mat(static_cast<int>(m.size(0)), static_cast<int>(m.size(1)), CV_8U, m.data_ptr()).clone();
}

// from_blob does not own the memory it is given, and the float picture dies at the end of the
// function; the clone is what makes the returned tensor valid.
torch::Tensor tensor_mask(const cv::Mat& m) {
    cv::Mat f;
    m.convertTo(f, CV_32F);
    return torch::from_blob(f.data, {f.rows, f.cols}, torch::kFloat).clone();
}

class Video : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Two scenarios are generated, once for the suite. Asking clip() for another would quietly
        // insert an empty clip through the map's index operator.
        for (Scenario s : {Scenario::easy, Scenario::occlusion}) clips()[static_cast<int>(s)] = synthetic::make_clip(s, kSize, kFrames);
    }
    static std::map<int, synthetic::Clip>& clips() {
        static std::map<int, synthetic::Clip> c;
        return c;
    }
    const synthetic::Clip& clip(Scenario s) { return clips()[static_cast<int>(s)]; }

    // The count of injected faults lives outside the predictor, so it is set to zero by hand;
    // otherwise one test's faults would count in the next.
    void SetUp() override {
        predictor = build_sam3_predictor({.checkpoint_path = engine.checkpoint});
        injected_oom_count() = 0;
    }
    std::string start(Scenario s) {
        const auto& frames = clip(s).frames;
        // The factory ignores the resource path and serves the frames captured here by value, so
        // "clip" is just a filler name. Each start replaces the factory.
        predictor->frame_source_factory = [frames](const std::string&, bool) { return memory_frame_source(frames); };
        return predictor->handle_request({{"type", "start_session"}, {"resource_path", "clip"}}).data["session_id"];
    }
    // Both the session lookup and the returned reference depend on the session being open: at()
    // throws for an unknown id.
    InferenceState& state(const std::string& id) { return *predictor->_all_inference_states.at(id).state; }
    // The mask goes straight to the model, not through a request. It is the true shape of the
    // clip's first object whatever obj says, so two objects prompted this way on one frame carry
    // the same mask.
    void prompt_truth(const std::string& id, Scenario s, int64_t frame, int64_t obj = 0) {
        predictor->model->add_sam2_new_mask(state(id), frame, obj, tensor_mask(clip(s).truth[0][static_cast<size_t>(frame)]));
    }
    std::unique_ptr<PropagationStream> stream(const std::string& id, const std::string& direction) {
        return predictor->handle_stream_request(
            {{"type", "propagate_in_video"}, {"session_id", id}, {"propagation_direction", direction}});
    }
    // IoU of object 0 on every frame the stream gives.
    std::map<int64_t, double> ious(PropagationStream& s, Scenario sc, const std::function<void(int64_t)>& after = {}) {
        std::map<int64_t, double> out;
        while (auto r = s.next()) {
            out[r->frame_index] = synthetic::iou(mask_of(*r, 0), clip(sc).truth[0][static_cast<size_t>(r->frame_index)]);
            if (after) after(r->frame_index);
        }
        return out;
    }

    // Declared before the predictor, so it is built first and destroyed last.
    testing::EngineFixture engine;
    std::shared_ptr<Sam3VideoPredictor> predictor;
};

TEST_F(Video, EasyTracksHoldBothWays) {
    struct Case {
        const char* direction;
        int64_t anchor;
    };
    // Each pass is prompted at the end it starts from: frame 0 for forward, frame 39 for backward.
    for (const Case& c : {Case{"forward", 0}, Case{"backward", kFrames - 1}}) {
        SCOPED_TRACE(c.direction);
        const std::string id = start(Scenario::easy);
        prompt_truth(id, Scenario::easy, c.anchor);
        auto s = stream(id, c.direction);
        const auto got = ious(*s, Scenario::easy);
        // All 40 frames must be given, the prompted one included.
        ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
        for (const auto& [f, v] : got) EXPECT_GE(v, 0.85) << "frame " << f;
        EXPECT_EQ(got.begin()->first, 0);
    }
}

TEST_F(Video, APassFromAStartFrameTracksFromTheNearestKeyframeAndLeavesOutWhatItDidNotStart) {
    // Object 0 prompted on frame 5 only; object 1 on frame 30 only.
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, 5, 0);
    // Object 1 gets the same true shape as object 0 but on frame 30, so the two differ in where
    // their keyframes lie.
    predictor->model->add_sam2_new_mask(state(id), 30, 1, tensor_mask(clip(Scenario::easy).truth[0][30]));
    struct Case {
        const char* direction;
        int64_t start;
        int64_t first;  // the first frame of the stream: the nearest keyframe behind the start
    };
    // Going forward from 12, the nearest keyframe at or before it is 5; going backward from 20,
    // the nearest at or after it is 30. The stream begins on that keyframe, not on the requested
    // start.
    for (const Case& c : {Case{"forward", 12, 5}, Case{"backward", 20, 30}}) {
        auto s = predictor->handle_stream_request({{"type", "propagate_in_video"},
                                                   {"session_id", id},
                                                   {"propagation_direction", c.direction},
                                                   {"start_frame_index", c.start}});
        std::optional<int64_t> first;
        while (auto r = s->next()) {
            if (!first) first = r->frame_index;
            const bool reverse = std::string(c.direction) == "backward";
            // Only objects with a keyframe at or behind the frame, in the pass's direction.
            std::vector<int64_t> want;
            // Forward, frames 5 to 29 carry object 0 alone, and both objects appear from 30 on.
            // Backward, frames 30 to 6 carry object 1 alone, and both appear from 5 down to 0.
            if (!reverse ? r->frame_index >= 5 : r->frame_index <= 5) want.push_back(0);
            if (!reverse ? r->frame_index >= 30 : r->frame_index <= 30) want.push_back(1);
            // The ids are copied through a raw pointer range, which expects a contiguous int64
            // tensor.
            std::vector<int64_t> got(r->out_obj_ids.data_ptr<int64_t>(), r->out_obj_ids.data_ptr<int64_t>() + r->out_obj_ids.numel());
            EXPECT_EQ(got, want) << c.direction << " frame " << r->frame_index;
            if (!reverse && r->frame_index == c.start) {
                EXPECT_GT(synthetic::iou(mask_of(*r, 0), clip(Scenario::easy).truth[0][static_cast<size_t>(c.start)]), 0.7);
            }
        }
        // first stays empty if the stream yields nothing, so an empty stream fails here instead of
        // passing unseen.
        EXPECT_EQ(first, c.first) << c.direction;
    }
}

TEST_F(Video, OccludedObjectIsLostAndFoundAgain) {
    const std::string id = start(Scenario::occlusion);
    prompt_truth(id, Scenario::occlusion, 0);
    auto s = stream(id, "forward");
    // found_after can become true only once lost is, so good overlap before the occlusion does not
    // count as recovery.
    bool lost = false, found_after = false;
    const auto& truth = clip(Scenario::occlusion).truth[0];
    while (auto r = s->next()) {
        const size_t f = static_cast<size_t>(r->frame_index);
        const double visible = cv::countNonZero(truth[f]);
        if (visible == 0) {
            // A lost object keeps its row in the result: its probability falls below 0.5 and its
            // mask is empty, but it is not left out.
            EXPECT_LT(r->out_probs[0].item<float>(), 0.5f) << "frame " << f;
            EXPECT_EQ(cv::countNonZero(mask_of(*r, 0)), 0) << "frame " << f;
            lost = true;
        } else if (lost && synthetic::iou(mask_of(*r, 0), truth[f]) > 0.7) {
            found_after = true;
        }
    }
    // Guards against a clip in which the object never vanishes, where the checks inside the loop
    // would not run at all.
    EXPECT_TRUE(lost);
    EXPECT_TRUE(found_after);
}

TEST_F(Video, PinTextAndMaskPrompts) {
    const std::string id = start(Scenario::easy);
    const cv::Mat truth = clip(Scenario::easy).truth[0][0];
    const cv::Rect box = cv::boundingRect(truth);
    // Pin coordinates are sent as fractions of the frame's width and height, so the box centre in
    // pixels is divided by the size.
    const double cx = (box.x + box.width / 2.0) / kSize.width, cy = (box.y + box.height / 2.0) / kSize.height;
    auto pinned = predictor->handle_request({{"type", "add_prompt"}, {"session_id", id}, {"frame_index", 0},
                                             {"points", Json::array({Json::array({cx, cy})})}, {"point_labels", {1}}});
    // No object id was sent, so the session numbers the object itself, beginning with 0.
    EXPECT_EQ(pinned.data["obj_id"], 0);
    ASSERT_TRUE(pinned.outputs);
    EXPECT_GE(synthetic::iou(mask_of(*pinned.outputs, 0), truth), 0.7);

    // A phrase finds the red object as a new, numbered object.
    auto texted = predictor->handle_request({{"type", "add_prompt"}, {"session_id", id}, {"frame_index", 0}, {"text", "red"}});
    EXPECT_EQ(state(id).text_prompt.value_or(""), "red");
    ASSERT_EQ(texted.outputs->out_obj_ids.numel(), 1) << "a phrase answers with its own detections only";
    EXPECT_EQ(texted.outputs->out_obj_ids[0].item<int64_t>(), 1);
    EXPECT_EQ(texted.data["obj_id"], 1);
    EXPECT_GE(synthetic::iou(mask_of(*texted.outputs, 0), truth), 0.7);

    // A phrase for a named object makes its detections that object's prompt; one that
    // finds nothing leaves the object without a prompt on the frame.
    auto named = predictor->handle_request(
        {{"type", "add_prompt"}, {"session_id", id}, {"frame_index", 0}, {"text", "red"}, {"obj_id", 7}});
    ASSERT_EQ(named.outputs->out_obj_ids.numel(), 1);
    EXPECT_EQ(named.outputs->out_obj_ids[0].item<int64_t>(), 7);
    EXPECT_GE(synthetic::iou(mask_of(*named.outputs, 0), truth), 0.7);
    auto nothing = predictor->handle_request(
        {{"type", "add_prompt"}, {"session_id", id}, {"frame_index", 0}, {"text", "green"}, {"obj_id", 7}});
    EXPECT_EQ(nothing.outputs->out_obj_ids.numel(), 0);
    for (const auto& t : state(id).trackers()) {
        if (t->obj_ids[0] == 7) {
            // The earlier phrase had given object 7 a prompt on frame 0. The fruitless one must
            // take that entry away, or the old detection would go on steering the track.
            EXPECT_EQ(t->output_dict.cond_frame_outputs.count(0), 0u);
        }
    }

    // A mask prompt on a later frame for object 0; tracking goes on from both prompts.
    prompt_truth(id, Scenario::easy, 20, 0);
    // Object 0 now has two keyframes, the pin on frame 0 and the mask on frame 20; the second is
    // added beside the first and does not replace it.
    EXPECT_EQ(state(id).trackers()[0]->output_dict.cond_frame_outputs.size(), 2u);

    // Neither NaN nor infinity is a position on the frame, and both must be refused as a bad value
    // at the request.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(predictor->handle_request({{"type", "add_prompt"}, {"session_id", id}, {"frame_index", 1},
                                                {"points", Json::array({Json::array({bad, 0.5})})}, {"point_labels", {1}}}),
                     ValueError);
    }
}

TEST_F(Video, SessionCommandsAndClosedStreams) {
    const std::string id = start(Scenario::easy);
    // The error comes when the stream is opened, before a frame is pulled, and its text names the
    // cause.
    EXPECT_THROW(stream(id, "forward"), std::runtime_error);
    try {
        stream(id, "forward");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no prompts"), std::string::npos);
    }
    prompt_truth(id, Scenario::easy, 0, 0);
    prompt_truth(id, Scenario::easy, 0, 5);
    // Removing object 5 drops its tracker and leaves object 0, so the stream below still has
    // something to follow.
    predictor->handle_request({{"type", "remove_object"}, {"session_id", id}, {"obj_id", 5}});
    ASSERT_EQ(state(id).trackers().size(), 1u);

    auto s = stream(id, "forward");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->next());
    s->close();
    EXPECT_FALSE(s->next());
    // Five frames were pulled. Frame 0 is the prompted one and is stored apart, so frames 1 to 4
    // make the four entries; closing the stream adds no more.
    EXPECT_EQ(state(id).trackers()[0]->output_dict.non_cond_frame_outputs.size(), 4u);

    predictor->handle_request({{"type", "reset_session"}, {"session_id", id}});
    // A reset empties the session but keeps it open, which is why a stream fails for want of
    // prompts. Closing it, further down, removes the session itself.
    EXPECT_TRUE(state(id).trackers().empty());
    EXPECT_THROW(stream(id, "forward"), std::runtime_error);
    predictor->handle_request({{"type", "close_session"}, {"session_id", id}});
    EXPECT_EQ(predictor->_all_inference_states.count(id), 0u);
}

TEST_F(Video, StateHoldsItsKeysAndShapesAfterEachFrame) {
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, 0);
    auto& st = state(id);
    const auto& tracker = *predictor->model->tracker->model;
    auto s = stream(id, "forward");
    for (int i = 0; i < 6; ++i) {
        auto r = s->next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out_binary_masks.sizes(), (std::vector<int64_t>{1, kSize.height, kSize.width}));
        // Asserted inside the loop because the next lines dereference the tracker states.
        ASSERT_TRUE(st.sam2_inference_states);
        auto& ts = *st.trackers()[0];
        EXPECT_EQ(tracker._get_obj_num(ts), 1);
        EXPECT_EQ(tracker._obj_idx_to_id(ts, 0), 0);
        // The prompted frame is stored with the conditioning entries, the tracked ones with the
        // others. at() throws if a frame was filed in the wrong map.
        const FrameOutput& e = r->frame_index == 0 ? ts.output_dict.cond_frame_outputs.at(0)
                                                   : ts.output_dict.non_cond_frame_outputs.at(r->frame_index);
        for (const auto& key : FrameOutput::key_names()) EXPECT_TRUE(e.contains(key)) << key;
        EXPECT_EQ(e.pred_masks.dim(), 4);
        EXPECT_EQ(e.pred_masks.size(0), 1);
        EXPECT_EQ(e.object_score_logits.sizes(), (std::vector<int64_t>{1, 1}));
        // Stored masks need not have the video's size. The second value of the returned pair is
        // the mask brought to the frame's own height and width.
        auto video = tracker._get_orig_video_res_output(ts, e.pred_masks).second;
        EXPECT_EQ(video.sizes(), (std::vector<int64_t>{1, 1, kSize.height, kSize.width}));
        EXPECT_TRUE(st.cached_frame_outputs->count(r->frame_index));
    }
    EXPECT_EQ(tracker.num_maskmem(), 7);
    EXPECT_EQ(tracker.max_obj_ptrs_in_encoder(), 16);
}

// The working picture of a frame (its grey levels and colours at working size) is made once
// for the session and held by every object's entry of the frame: a copy on each entry of
// each object took more than the carried logits, and a track of several layers was killed
// in a memory group sized for it.
TEST_F(Video, EveryObjectsEntryOfAFrameHoldsTheOneWorkingPictureOfIt) {
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, 0, 0);
    prompt_truth(id, Scenario::easy, 0, 5);
    auto s = stream(id, "forward");
    for (int i = 0; i < 5; ++i) {
        auto r = s->next();
        ASSERT_TRUE(r);
        const int64_t f = r->frame_index;
        const auto& trackers = state(id).trackers();
        ASSERT_EQ(trackers.size(), 2u);
        // The return type is spelled out as a reference; without it the lambda would return a copy
        // of the entry.
        auto entry = [f](const TrackerState& t) -> const FrameOutput& {
            return f == 0 ? t.output_dict.cond_frame_outputs.at(0) : t.output_dict.non_cond_frame_outputs.at(f);
        };
        for (const char* key : {"image_features", "image_pos_enc"}) {
            const torch::Tensor& a = *entry(*trackers[0]).find(key);
            const torch::Tensor& b = *entry(*trackers[1]).find(key);
            // Both tensors must exist before their addresses are compared, so an absent picture is
            // not mistaken for a shared one.
            ASSERT_TRUE(a.defined() && b.defined()) << key << " of frame " << f;
            // Compares addresses, not values: two equal copies would fail, as it is the memory
            // that must be shared.
            EXPECT_EQ(a.data_ptr(), b.data_ptr()) << key << " of frame " << f;
        }
    }
}

TEST_F(Video, ThinnedStateKeepsTheTrackAndAMissingMemoryIsACacheMiss) {
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, 0);
    auto& st = state(id);
    auto s = stream(id, "forward");
    // State behind each frame is thinned, and the feature cache emptied, before the next frame is
    // pulled. The overlap must stay as high as in the plain easy test, so later frames cannot
    // depend on what was dropped.
    const auto got = ious(*s, Scenario::easy, [&](int64_t f) {
        thin_state_behind(st, f, false);
        st.feature_cache.clear();
    });
    for (const auto& [f, v] : got) EXPECT_GE(v, 0.85) << "frame " << f;
    // Of 40 frames at most four stay cached, so the cache does not grow with the length of the
    // clip.
    EXPECT_LE(st.cached_frame_outputs->size(), 4u);
    // Thinning keeps the entry of frame 10, or at() would throw, and removes the heavy memory
    // features from it.
    EXPECT_FALSE(st.trackers()[0]->output_dict.non_cond_frame_outputs.at(10).contains("maskmem_features"));

    // Deleting the memory the next frame needs ends the stream with a cache miss.
    auto again = stream(id, "forward");
    // Ten pulls give frames 0 to 9. Frame 10 then needs the memory of the frames just before it,
    // which the next line deletes; the keyframe's own entry stays.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(again->next());
    st.trackers()[0]->output_dict.non_cond_frame_outputs.clear();
    // The stream must stop with an error of its own type instead of tracking on with a gap in its
    // memory.
    EXPECT_THROW(again->next(), CacheMissError);
}

TEST_F(Video, FaultFileRaisesOutOfMemoryAFewTimes) {
    {
        // The inner scope closes the file, so its text is written out before the session starts.
        // The file lies beside the checkpoint and is written after SetUp has built the predictor.
        std::ofstream(engine.checkpoint.parent_path() / FAULTS_FILE) << R"({"oom_after_frames": 3, "times": 1})";
    }
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, 0);
    auto s = stream(id, "forward");
    // The fault is set to come after three frames, so frames 0 to 2 pass and the fourth pull
    // throws.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->next());
    try {
        s->next();
        ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
        // The message must be one that the shared out of memory check recognises, since callers
        // tell this fault from others by its text.
        EXPECT_TRUE(cuda_context::is_oom_text(e.what())) << e.what();
    }
    // The file allows the fault once. It has been used up, so a second stream over the same
    // session runs through all 40 frames.
    auto second = stream(id, "forward");
    int n = 0;
    while (second->next()) ++n;
    EXPECT_EQ(n, kFrames);

    // The temporary stream is destroyed at the end of the statement, which flushes it. Opening it
    // this way also truncates the file, so the first fault is gone.
    std::ofstream(engine.checkpoint.parent_path() / FAULTS_FILE) << R"({"start_session_error": "disk on fire"})";
    EXPECT_THROW(start(Scenario::easy), std::runtime_error);
}

TEST_F(Video, FrameHookStopsBeforeItsFrame) {
    const std::string id = start(Scenario::easy);
    prompt_truth(id, Scenario::easy, kFrames - 1);
    // The hook stored in the session below uses the same name as the guard installed on the model.
    predictor->model->install_external_frame_guard("guard");
    EXPECT_TRUE(predictor->model->supports_external_frame_guard());
    std::vector<std::pair<int64_t, bool>> calls;
    state(id).frame_hooks["guard"] = std::make_shared<FrameHook>([&](int64_t f, bool reverse) {
        calls.emplace_back(f, reverse);
        // Returning true asks the pass to stop, here at frame 36.
        return f == kFrames - 4;
    });
    auto s = stream(id, "backward");
    std::vector<int64_t> frames;
    while (auto r = s->next()) frames.push_back(r->frame_index);
    // Frame 36 itself is not given: the hook is asked before a frame's result goes out.
    EXPECT_EQ(frames, (std::vector<int64_t>{kFrames - 1, kFrames - 2, kFrames - 3}));
    // The hook is called once per frame, the prompted one included: 39, 38, 37, and 36, where it
    // stops the pass.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls.back().second);
    // No entry was stored for frame 36, so the stop comes before the frame is tracked, not merely
    // before it is handed over.
    EXPECT_FALSE(state(id).trackers()[0]->output_dict.non_cond_frame_outputs.count(kFrames - 4));
}

}  // namespace video_test
}  // namespace tsy::segmentation
