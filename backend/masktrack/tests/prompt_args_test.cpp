// The add_prompt argument sets of one tracked instance, the anchor's set and a layer's
// plan, over a session and prompt-mask folders made by the test.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/track_state.h"

namespace prompt_args_test {

namespace fs = std::filesystem;
namespace pb = tsy::promptbench;
using namespace tsy;
using masktrack::TrackRunState;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using Frames = std::vector<std::int64_t>;

// A default Key gives a keyframe with an empty prompt. Tests fill it with designated initializers,
// which must follow the order of the fields here, so a new field goes where existing initializers
// still compile.
struct Key {
    std::vector<std::string> texts{};
    bool pins = false;
    bool box = false;
    bool mask = false;          // claims a prompt mask
    bool staged = true;         // its local prompt-mask file stands (with `mask`)
    bool corrective = false;
    bool checkpoint = false;
    std::optional<std::string> resume_direction{};
};

// gtest builds a new fixture for each test, so the ids start over every time. That is why the
// expected log lines can spell out "layer=1 obj=1".
class InstancePrompts : public ::testing::Test {
protected:
    TempDir tmp{"tsy-masktrack-prompt-args"};
    // Captured lines pile up until clear(). A test that plans more than once clears first when an
    // earlier call could have logged the same line.
    logging::LogCapture logs;
    // Declared before `state`, which keeps a pointer to it. Members are destroyed in reverse
    // order, so the session outlives the state.
    pb::Promptbench session;
    TrackRunState state;
    pb::LayerPtr layer;
    pb::ObjectPtr primary;

    // The two prompt-mask roots differ, so a test can tell from a path alone whether the local or
    // the server copy was used.
    void SetUp() override {
        layer = session.create_layer("Hero");
        primary = session.instance(layer->object_id);
        state.session = &session;
        state._local_prompts_root = tmp / "local";
        state._server_prompts_root = tmp / "server";
    }

    // Writes a keyframe straight into the session that `state` points at, so it follows a test
    // that swaps the session. On a frame that already has a keyframe, texts and flags are
    // overwritten, but points, box and mask path from before stay unless given again.
    void key(std::int64_t frame, const Key& k, const pb::ObjectPtr& object = nullptr) {
        const pb::ObjectPtr o = object ? object : primary;
        pb::KeyframePtr kf = state.session->get_or_create_keyframe(o->sam3_obj_id, frame);
        // A fatal assertion leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(kf);
        kf->prompt.texts = k.texts;
        if (k.pins) {
            kf->prompt.points = {{0.25, 0.5}};
            kf->prompt.labels = {1};
        }
        if (k.box) kf->prompt.box = std::vector<double>{0.1, 0.1, 0.6, 0.6};
        kf->is_corrective = k.corrective;
        kf->is_resume_checkpoint = k.checkpoint;
        kf->resume_direction = k.resume_direction;
        if (k.mask) {
            // The keyframe records the server path, while the file itself is written to the local
            // path. With `staged` off the claim stands but there is no file behind it.
            const auto [local, server] = state._prompt_mask_paths(layer->object_id, o->sam3_obj_id, frame);
            kf->prompt.set_mask_path(server.string());
            if (k.staged) {
                std::vector<std::uint8_t> png;
                cv::imencode(".png", cv::Mat(4, 4, CV_8U, cv::Scalar(255)), png);
                write_file(local, std::string(png.begin(), png.end()));
            }
        }
    }

    // Plans and collects in one go, for the primary instance unless another is given. The options
    // are a copy, so filling in the window does not touch the caller's.
    std::vector<Json> args(masktrack::PromptArgsOptions options, const pb::ObjectPtr& object = nullptr) {
        const pb::ObjectPtr o = object ? object : primary;
        // Zero counts as "not given" and becomes 99, past the highest frame the tests use. A
        // window that really ends on frame 0 cannot be asked for through this helper.
        if (options.window_end == 0) options.window_end = 99;
        return state._prompt_args_for_instance(layer, o->sam3_obj_id, o, options).collect();
    }

    // Keeps the order in which the sets are sent, since that order is what most expectations are
    // about; nothing is sorted.
    static Frames frames_of(const std::vector<Json>& sets) {
        Frames out;
        for (const Json& s : sets) out.push_back(s["frame_index"].get<std::int64_t>());
        return out;
    }
    // The frames whose set carries a mask, again in sending order, so a founding mask frame can
    // come before lower numbers.
    static Frames masked(const std::vector<Json>& sets) {
        Frames out;
        for (const Json& s : sets)
            if (s.contains("mask_path")) out.push_back(s["frame_index"].get<std::int64_t>());
        return out;
    }
    std::vector<std::string> info_lines() const { return logs.messages("backend.masktrack", logging::Level::info); }
    // Compares whole messages at any level, so a changed word or count in a log line fails the
    // test.
    bool logged(const std::string& text) const {
        for (const auto& m : logs.messages("backend.masktrack")) if (m == text) return true;
        return false;
    }
};

// Window 10 to 12 cuts off frame 40, and frame 11 has nothing to send, so two sets remain. The
// summary line still says kfs=4, because it counts the keyframes before the window and the empty
// prompts are taken out.
TEST_F(InstancePrompts, ASetCarriesItsKeysInOrderAndNothingRunsBeforeTheFirstRequest) {
    key(10, {.texts = {"red"}});
    key(12, {.pins = true, .mask = true});
    key(40, {.texts = {"late"}});
    key(11, {});  // an empty prompt plans nothing
    auto sequence = state._prompt_args_for_instance(layer, primary->sam3_obj_id, primary,
                                                    {.window_start = 10, .window_end = 12});
    // Planning logs a summary line, so an empty log shows that no planning has happened yet. The
    // work starts with collect().
    EXPECT_TRUE(logs.messages().empty()) << "the sequence is made without planning";
    const auto sets = sequence.collect();
    ASSERT_EQ(frames_of(sets), (Frames{12, 10})) << "the mask's frame founds the object first";
    std::vector<std::string> keys;
    // The expected names are not in alphabetical order, so this also pins that the JSON keeps
    // insertion order. "texts" is there although keyframe 12 has none.
    for (auto it = sets[0].begin(); it != sets[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"frame_index", "obj_id", "points", "point_labels", "clear_old_points",
                                              "texts", "mask_path"}));
    const auto [local, server] = state._prompt_mask_paths(layer->object_id, primary->sam3_obj_id, 12);
    EXPECT_EQ(sets[0]["mask_path"], local.string()) << "the local copy is what the server reads";
    EXPECT_EQ(sets[0]["points"], Json::parse("[[0.25, 0.5]]"));
    EXPECT_EQ(sets[1]["texts"], Json::array({"red"}));
    EXPECT_EQ(sets[1]["clear_old_points"], true);
    EXPECT_FALSE(sets[1].contains("mask_path"));
    EXPECT_TRUE(logged("track prompts layer=1 obj=1 kfs=4 frames=2"));
}

// Frame 20 is the only checkpoint. With an anchor and no restart it is not even counted (kfs=2);
// with a restart, or with no anchor at all, it counts (kfs=3). Without an anchor it also goes
// first, ahead of the earlier frame 10, which has no mask.
TEST_F(InstancePrompts, ResumeCheckpointsUnderAnAnchorCountOnlyWhileTheJobRestarts) {
    key(10, {.texts = {"red"}});
    key(20, {.mask = true, .checkpoint = true, .resume_direction = "forward"});
    key(30, {.mask = true});
    struct Case {
        const char* name;
        std::optional<std::int64_t> anchor;
        bool restart;
        Frames sent;
        Frames with_mask;
        const char* count_line;
    };
    const Case cases[] = {
        {"anchor, fresh click", 10, false, {10, 30}, {30}, "kfs=2 frames=2"},
        {"anchor, restart", 10, true, {10, 20, 30}, {20, 30}, "kfs=3 frames=3"},
        {"no anchor, fresh click", std::nullopt, false, {20, 10, 30}, {20, 30}, "kfs=3 frames=3"},
    };
    for (const auto& c : cases) {
        // The last two cases expect the same count line, so without this the third could pass on
        // the line logged by the second.
        logs.clear();
        // This flag is how the state knows that the job restarts; it is set for every case, so no
        // value carries over from the one before.
        state._resume_keys_seed = c.restart;
        const auto sets = args({.anchor_frame = c.anchor, .direction = "forward"});
        EXPECT_EQ(masked(sets), c.with_mask) << c.name;
        // Frame 30 is the operator's own keyframe: its mask goes whichever frame starts.
        EXPECT_EQ(frames_of(sets), c.sent) << c.name;
        EXPECT_TRUE(logged(std::string("track prompts layer=1 obj=1 ") + c.count_line)) << c.name;
    }
}

// Runs in three parts: plain mask keyframes, a restart with checkpoints in both directions, and a
// claimed mask without a file. The first two parts share one session, so keyframes 5, 15 and 25
// still stand in the second.
TEST_F(InstancePrompts, EveryOwnMaskKeyframeSendsItsMaskOnlyOtherCheckpointsAreDroppedAndAMissingCopyGoesWithout) {
    key(5, {.mask = true});
    key(15, {.pins = true, .mask = true});
    key(25, {.mask = true});
    const auto sets = args({.direction = "forward"});
    EXPECT_EQ(frames_of(sets), (Frames{5, 15, 25}));
    EXPECT_EQ(masked(sets), (Frames{5, 15, 25})) << "each keyframe's mask is its own frame's prompt";
    for (const auto& line : info_lines()) EXPECT_EQ(line.find("collapsing"), std::string::npos) << line;

    // A restart starts from its checkpoint; the other direction's checkpoint is left out.
    logs.clear();
    state._resume_keys_seed = true;
    // Now five keyframes claim a mask: 5, 8, 15, 20 and 25. Checkpoint 8 matches the forward
    // direction and is the anchor, so it leads; 20 belongs to the backward direction and is the
    // one dropped. The others follow in ascending order, even 5, which lies before the anchor.
    key(8, {.mask = true, .checkpoint = true, .resume_direction = "forward"});
    key(20, {.mask = true, .checkpoint = true, .resume_direction = "backward"});
    const auto resumed = args({.anchor_frame = 8, .direction = "forward"});
    EXPECT_EQ(masked(resumed), (Frames{8, 5, 15, 25}));
    // The five in this line includes the dropped frame, so the number is one more than the masks
    // sent.
    EXPECT_TRUE(logged("track prompts layer=1: collapsing 5 mask_path keyframes to canonical kf=8 (resume-aware). "
                       "Dropped: [20]"));
    state._resume_keys_seed = false;

    // A single mask keyframe whose local copy is gone: a warning, and it goes without a mask.
    pb::Promptbench other_session;
    // key() and args() read the session, the layer and the primary instance from the fixture, so
    // all three have to be changed together.
    auto solo = other_session.create_layer("Solo");
    state.session = &other_session;
    layer = solo;
    primary = other_session.instance(solo->object_id);
    logs.clear();
    // The text gives the keyframe something to send once its mask falls away. With a mask claim
    // alone, the frame would not show that the rest of the prompt survives.
    key(7, {.texts = {"red"}, .mask = true, .staged = false});
    const auto missing = args({});
    EXPECT_EQ(frames_of(missing), (Frames{7}));
    EXPECT_TRUE(masked(missing).empty());
    // The warning names the server path, the one recorded in the keyframe, although it is the
    // local file that is absent.
    const auto server = state._prompt_mask_paths(solo->object_id, primary->sam3_obj_id, 7).second;
    EXPECT_TRUE(logged("dropping missing/non-current prompt mask for layer=" + std::to_string(solo->object_id) + " obj=" +
                       std::to_string(primary->sam3_obj_id) + " frame=7: " + server.string()));
    for (const auto& line : info_lines()) EXPECT_EQ(line.find("collapsing"), std::string::npos) << line;
}

// Three kinds of key: the operator's mask on 10, a plain correction on 30, and on 50 a correction
// that is also a checkpoint. Only the plain one depends on being the anchor.
TEST_F(InstancePrompts, ACorrectionOffTheAnchorIsLeftOutAndSentWhenItIsTheAnchor) {
    key(10, {.mask = true});
    key(30, {.mask = true, .corrective = true});
    key(50, {.pins = true, .corrective = true, .checkpoint = true});
    const std::int64_t oid = primary->sam3_obj_id;
    // With an anchor, checkpoints count only during a restart, so keyframe 50 needs this to be
    // planned at all.
    state._resume_keys_seed = true;

    const auto first = args({.anchor_frame = 10});
    EXPECT_EQ(frames_of(first), (Frames{10, 50})) << "a correction that is a checkpoint plans as any key";
    // The record lives on the session under the object's id, and each planning renews it: {30}
    // here, empty once 30 is the anchor, {30} again after the last call.
    EXPECT_EQ(session._track_unapplied_corrections[oid], (std::set<std::int64_t>{30}));
    EXPECT_TRUE(logged("track prompts layer=1 obj=1: correction on frame 30 left out of this session (anchor=10)"));

    const auto second = args({.anchor_frame = 30});
    EXPECT_EQ(frames_of(second), (Frames{30, 10, 50}));
    // Frame 50 has points but no mask, so it is sent without appearing here.
    EXPECT_EQ(masked(second), (Frames{30, 10})) << "the operator's key keeps its own mask in the correction's session";
    EXPECT_TRUE(session._track_unapplied_corrections[oid].empty());

    // Without an anchor the canonical mask frame is the operator's key, so the correction
    // is left out again.
    logs.clear();
    // The mask on frame 10 becomes the canonical frame, which is why the line below reports
    // anchor=10 although none was passed.
    args({});
    EXPECT_EQ(session._track_unapplied_corrections[oid], (std::set<std::int64_t>{30}));
    EXPECT_TRUE(logged("track prompts layer=1 obj=1: correction on frame 30 left out of this session (anchor=10)"));
}

// In the shared case with a mask, frame 20 holds nothing but the text, so once that is dropped the
// frame has no prompt left and is not sent. Frame 10 keeps its mask and goes out with an empty
// "texts" list.
TEST_F(InstancePrompts, TheGroupTextIsDroppedOnASharedLayerOnlyWhenAMaskAnchorsTheObject) {
    struct Case {
        const char* name;
        bool shared;
        bool mask;
        Frames sent;
        bool texts_kept;
    };
    const Case cases[] = {
        {"one instance keeps its texts", false, true, {10, 20}, true},
        {"shared with a mask anchor", true, true, {10}, false},
        {"shared without a mask", true, false, {10, 20}, true},
    };
    for (const auto& c : cases) {
        // Each case has its own session, so the second instance added for one case does not make
        // the next layer shared too.
        pb::Promptbench s;
        state.session = &s;
        layer = s.create_layer("Pair");
        primary = s.instance(layer->object_id);
        if (c.shared) s.add_instance(layer, "Pair", 10, pb::ObjectOrigin::MASK);
        key(10, {.texts = {"red"}, .mask = c.mask});
        key(20, {.texts = {"red"}});
        logs.clear();
        const auto sets = args({});
        EXPECT_EQ(frames_of(sets), c.sent) << c.name;
        for (const Json& set : sets) EXPECT_EQ(!set["texts"].empty(), c.texts_kept) << c.name;
        // Compared with `texts_kept` below, this checks both ways: the line must be there when the
        // text goes and must not be there when it stays.
        const bool dropped_logged =
            logged("track prompt frame=20 layer=" + std::to_string(layer->object_id) + " obj=" +
                   std::to_string(primary->sam3_obj_id) +
                   ": dropping the group text, this object has its own mask anchor and the layer holds 2 objects -- "
                   "re-grounding would weld them back together");
        EXPECT_EQ(dropped_logged, !c.texts_kept) << c.name << ": every frame of the object loses the text";
    }
}

// The map is filled while the sets are planned, so it is complete once args() has collected them.
// It also holds frame 10, which sends no set. Frame 20 shows that a mask beside the box makes the
// mark false; frame 30 shows that a text makes it true even with a mask.
TEST_F(InstancePrompts, FoundersMarkFramesThatATextOrABoxAloneCanFound) {
    key(10, {.box = true});
    key(20, {.box = true, .mask = true});
    key(30, {.texts = {"red"}, .box = true, .mask = true});
    key(40, {.pins = true});
    auto founders = std::make_shared<std::map<std::int64_t, bool>>();
    const auto sets = args({.direction = "forward", .founders = founders});
    EXPECT_EQ(*founders, (std::map<std::int64_t, bool>{{10, true}, {20, false}, {30, true}, {40, false}}));
    EXPECT_EQ(frames_of(sets), (Frames{20, 30, 40})) << "a box alone sends nothing";
    EXPECT_EQ(masked(sets), (Frames{20, 30}));
}

// The canonical mask frame goes first, then the rest in the pass's direction. Backward takes the
// later mask, 20, and then 40, 30, 10; forward and bidirectional take 10 and go up.
TEST_F(InstancePrompts, ABackwardPassPrefersTheLatest) {
    key(10, {.mask = true});
    key(20, {.mask = true});
    key(30, {.texts = {"red"}});
    key(40, {.pins = true});
    struct Case {
        const char* direction;
        Frames sent;
        Frames with_mask;
    };
    const Case cases[] = {{"forward", {10, 20, 30, 40}, {10, 20}}, {"bidirectional", {10, 20, 30, 40}, {10, 20}},
                          {"backward", {20, 40, 30, 10}, {20, 10}}};
    for (const auto& c : cases) {
        const auto sets = args({.direction = std::string(c.direction)});
        EXPECT_EQ(frames_of(sets), c.sent) << c.direction;
        EXPECT_EQ(masked(sets), c.with_mask) << c.direction;
    }
    // No direction of its own: the track's.
    state.track_direction = "backward";
    // An empty options object has no direction, so the planner falls back to `track_direction` and
    // gives the same order as the explicit backward case.
    EXPECT_EQ(frames_of(args({})), (Frames{20, 40, 30, 10}));
}

// Two sets share frame 20, so the result shows that the first one wins. No run, an anchor without
// a set and a run without an anchor each give no result.
TEST_F(InstancePrompts, TheAnchorsSetIsTheFirstOnTheRunsAnchorFrame) {
    const std::vector<Json> sets = {Json{{"frame_index", 10}, {"texts", {"a"}}}, Json{{"frame_index", 20}, {"texts", {"b"}}},
                                    Json{{"frame_index", 20}, {"texts", {"c"}}}};
    EXPECT_FALSE(state.anchor_prompt_args(sets)) << "no pass";
    state.run = masktrack::detail::TrackRun{.layers = {}, .direction = "forward", .start = 0, .end = 30, .anchor = 20};
    EXPECT_EQ(state.anchor_prompt_args(sets), sets[1]);
    state.run->anchor = 99;
    EXPECT_FALSE(state.anchor_prompt_args(sets));
    state.run->anchor = std::nullopt;
    EXPECT_FALSE(state.anchor_prompt_args(sets));
}

// Segments are compared by value: `d` repeats `a` and is therefore left out. Layer 1 gives b, a
// from its first instance, then only c from its second, and nothing from its third.
TEST(LayerPlan, TheLayersSegmentsOnceInFirstSeenOrder) {
    using continue_plan::Segment;
    const Segment a{"forward", 0, 9, 0}, b{"backward", 0, 9, 9}, c{"forward", 10, 19, std::nullopt}, d{"forward", 0, 9, 0};
    TrackRunState state;
    state.plan_by_instance.set({1, 1}, {b, a});
    // The key is the layer id followed by the instance id. This entry sits between those of layer
    // 1 so that a plan gathered without looking at the layer would show up.
    state.plan_by_instance.set({2, 5}, {c});
    state.plan_by_instance.set({1, 2}, {a, c, d});
    state.plan_by_instance.set({1, 3}, {});
    pb::Layer one(1, "One", std::nullopt), two(2, "Two", std::nullopt), three(3, "Three", std::nullopt);
    EXPECT_EQ(state._layer_plan(one), (masktrack::Plan{b, a, c}));
    EXPECT_EQ(state._layer_plan(two), (masktrack::Plan{c}));
    EXPECT_TRUE(state._layer_plan(three).empty());
}

}  // namespace prompt_args_test
