/*
 * Checks how prompts for a tracking session are chosen and put in order. One group of tests picks
 * the mask frame to start from, another names what conditions a single prompt (mask, text, box or
 * nothing), and the last builds whole plans from prompt sets keyed by frame. The plan tests share
 * two helpers: set builds one frame's arguments, and order reads a plan back as a list of frames.
 * What conditions a prompt matters to the plan as well, since without a usable anchor the lead
 * goes to a step with a mask or text rather than to pins alone.
 */
#include "backend/base/mattes/sam3_prompt_plan.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"

namespace sam3_prompt_plan_test {

namespace pp = tsy::sam3_prompt_plan;
using tsy::Json;
using Frames = std::set<std::int64_t>;

// The choice narrows in stages: a forced frame if it has a mask, then resume frames that have one,
// then masks that are not corrections, then corrections. Direction settles ties within a stage,
// the latest frame when going backward and the earliest otherwise. With masks 10, 20 and 30,
// resume frames 10 and 20 give 20 going backward, although 30 is later. The result is empty when
// there are no masks, even with a frame forced.
TEST(CanonicalMaskFrame, ForcedThenResumeThenTheOperatorsNearest) {
    struct Case {
        const char* name;
        Frames masks;
        pp::CanonicalMaskOptions options;
        std::optional<std::int64_t> expected;
    };
    const Frames three = {10, 20, 30};
    const Case cases[] = {
        {"no mask frames", {}, {.forced = 10}, std::nullopt},
        {"forward takes the earliest", three, {.direction = "forward"}, 10},
        {"both ways take the earliest", three, {}, 10},
        {"an empty direction is both ways", three, {.direction = ""}, 10},
        {"backward takes the latest", three, {.direction = " Backward "}, 30},
        {"a forced mask frame wins", three, {.resume_frames = {30}, .forced = 20}, 20},
        {"a forced frame without a mask plays no part", three, {.direction = "backward", .forced = 15}, 30},
        {"a resume frame wins over the nearest", three, {.resume_frames = {20, 30}}, 20},
        {"a resume frame going backward: the latest", three, {.resume_frames = {10, 20}, .direction = "backward"}, 20},
        {"a resume frame without a mask plays no part", three, {.resume_frames = {5}}, 10},
        {"a correction gives way", three, {.corrective_frames = {10}}, 20},
        {"only corrections: the nearest of them", {10, 20}, {.corrective_frames = {10, 20}, .direction = "backward"}, 20},
    };
    for (const auto& c : cases) EXPECT_EQ(pp::choose_canonical_mask_frame(c.masks, c.options), c.expected) << c.name;
    // An unknown direction is an error, unlike an empty one. Case and surrounding blanks are
    // forgiven, as the " Backward " case above shows.
    EXPECT_THROW(pp::choose_canonical_mask_frame(three, {.direction = "sideways"}), tsy::ValueError);
}

// The first kind present wins, in the order of the test's name. A key that is there but holds
// nothing usable counts as absent: a list with one empty text gives way to the box, and an empty
// mask path beside points leaves no conditioning.
TEST(Conditioning, MaskThenTextThenBoxAndNoneForPinsAlone) {
    struct Case {
        Json args;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"texts", {"red"}}, {"mask_path", "/m.png"}}, "mask"},
        {{{"texts", {"red"}}, {"points", {{1, 2}}}}, "text"},
        {{{"text", "red"}}, "text"},
        {{{"texts", {""}}, {"box", {1, 2, 3, 4}}}, "box"},
        {{{"texts", Json::array()}, {"points", {{1, 2}}}, {"mask_path", ""}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pp::conditioning_of(c.args), c.expected) << c.args.dump();
}

// Builds one frame's prompt arguments. Texts, points and labels are written even when empty, so
// the planner has to judge them by content, not by the key being there; mask_path is added only
// when a mask is wanted.
Json set(std::int64_t frame, std::vector<std::string> texts, bool pins, bool mask) {
    Json a = Json::object();
    a["frame_index"] = frame;
    a["obj_id"] = 1;
    // Points and labels are filled together, one label for each point.
    a["points"] = pins ? Json::array({Json::array({0.5, 0.5})}) : Json::array();
    a["point_labels"] = pins ? Json::array({1}) : Json::array();
    a["clear_old_points"] = true;
    a["texts"] = texts;
    if (mask) a["mask_path"] = "/p/mask_" + std::to_string(frame) + ".png";
    return a;
}

// Lists a plan's frames in sending order, checking on the way that each step's arguments carry the
// same frame number as the step itself.
std::vector<std::int64_t> order(const pp::PromptPlan& plan) {
    std::vector<std::int64_t> frames;
    for (const auto& s : plan.steps) {
        EXPECT_EQ(s.args["frame_index"], s.frame_index);
        frames.push_back(s.frame_index);
    }
    return frames;
}

// Frames 5 and 30 hold pins alone, 10 a mask and 20 a text. A given anchor with a set leads
// whatever it holds, and the rest follow in the preferred order. Without one, the first founding
// frame in that order is moved to the front: earliest passes over 5 and gives 10, 5, 20, 30, while
// latest passes over 30 and gives 20, 30, 10, 5.
TEST(PromptPlan, TheAnchorFirstThenThePreferredOrder) {
    const std::map<std::int64_t, Json> sets = {
        {5, set(5, {}, true, false)}, {10, set(10, {}, false, true)}, {20, set(20, {"red"}, false, false)},
        {30, set(30, {}, true, false)}};
    struct Case {
        const char* name;
        pp::PlanOptions options;
        std::vector<std::int64_t> order;
        std::optional<std::int64_t> anchor;
    };
    const Case cases[] = {
        {"anchor given, earliest", {.anchor_frame = 20}, {20, 5, 10, 30}, 20},
        {"anchor given, latest", {.anchor_frame = 10, .prefer = "latest"}, {10, 30, 20, 5}, 10},
        {"a pins-only anchor still leads", {.anchor_frame = 30}, {30, 5, 10, 20}, 30},
        {"no anchor: the first step that founds", {}, {10, 5, 20, 30}, 10},
        {"no anchor going back: the latest that founds", {.prefer = "latest"}, {20, 30, 10, 5}, 20},
        {"an anchor without a set: the first that founds", {.anchor_frame = 7}, {10, 5, 20, 30}, 10},
    };
    for (const auto& c : cases) {
        const auto plan = pp::plan_session_prompts(sets, c.options);
        EXPECT_EQ(order(plan), c.order) << c.name;
        EXPECT_EQ(plan.anchor_frame, c.anchor) << c.name;
        EXPECT_FALSE(plan.dropped) << c.name;
        EXPECT_TRUE(plan.log_lines().empty()) << c.name;
    }
    // The summary names what conditions each step, with pins where nothing else does.
    EXPECT_EQ(pp::describe(pp::plan_session_prompts(sets, {.anchor_frame = 20})),
              "anchor=20 prefer=earliest steps=[20:text, 5:pins, 10:mask, 30:pins]");

    // Pins alone found nothing: no anchor step, the preferred order.
    const auto pins_only = pp::plan_session_prompts({{3, set(3, {}, true, false)}, {1, set(1, {}, true, false)}});
    EXPECT_EQ(order(pins_only), (std::vector<std::int64_t>{1, 3}));
    EXPECT_FALSE(pins_only.anchor_frame);
    EXPECT_EQ(pp::describe(pp::plan_session_prompts({})), "anchor=None prefer=earliest steps=[]");
    // As with the direction above, an unknown preference is refused instead of being read as the
    // default.
    EXPECT_THROW(pp::plan_session_prompts(sets, {.prefer = "middle"}), tsy::ValueError);
}

TEST(PromptPlan, SetsTheTrackerRefusesAreLeftOutAndSaySo) {
    Json bare = Json::object();
    // Has a frame number and none of the prompt keys, so the planner must cope with the keys
    // missing altogether, not just empty.
    bare["frame_index"] = 9;
    const std::map<std::int64_t, Json> sets = {{4, set(4, {"red"}, true, false)},
                                               {6, set(6, {"red"}, true, true)},
                                               {9, bare},
                                               {12, set(12, {"red"}, false, false)}};
    // Asks for an anchor that is itself left out. Frame 4 goes for its texts and pins without a
    // mask, which leaves 6 and 12, and 6 leads.
    const auto plan = pp::plan_session_prompts(sets, {.anchor_frame = 4});
    EXPECT_EQ(order(plan), (std::vector<std::int64_t>{6, 12})) << "texts and pins travel with their mask";
    EXPECT_TRUE(plan.dropped);
    EXPECT_EQ(plan.anchor_frame, 6) << "the left-out anchor gives way to the first founding step";
    EXPECT_EQ(plan.log_lines(),
              (std::vector<std::string>{"frame 4 left out: texts and pins without a mask cannot be sent in one prompt",
                                        "frame 9 left out: no texts, pins, box or mask"}));
    EXPECT_EQ(pp::describe(plan), "anchor=6 prefer=earliest steps=[6:mask, 12:text] left_out=[4, 9]");
}

}  // namespace sam3_prompt_plan_test
