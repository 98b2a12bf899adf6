// The track's local operations over a hand-filled track run state.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/tests/track_fixtures.h"
#include "backend/masktrack/track_state.h"

namespace track_state_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using continue_plan::Segment;
using Frames = std::vector<std::int64_t>;
using IdSet = std::set<std::int64_t>;

// Each test fills a TrackRunState by hand, calls one or two of its operations and checks the
// return value, the queued runs, the warnings, the logs or the session's sets. StateWorld ties the
// state to the fixture's session and collects what goes out through the progress context.
// PlanningWorld builds on it with two keyed layers for the planning tests. Several tests run a
// table of cases through one state, so their loops first clear or overwrite the fields that an
// earlier case would leave behind. Frames are numbered from 0 within the track, while file names
// and user warnings use disk numbers.
struct StateWorld : masktrack::testing::World {
    TrackRunState state;
    progress::ProgressContext ctx;
    std::vector<std::string> warned;

    // The state keeps pointers to the session and to ctx, and the callback captures this, so a
    // world must stay where it was built: a copy would still point into the first one. Both ends
    // of the range belong to the track, so with start_frame 1001 the frames 0 to 99 are disk
    // frames 1001 to 1100.
    StateWorld() {
        state.session = &session;
        state.ctx = &ctx;
        ctx.on_warning = [this](const std::string& text) { warned.push_back(text); };
        state.start = 0;
        state.end = 99;
        state.start_frame = 1001;
    }
};

// ---- record keys and continue starts ----

TEST(RecordKeys, SnapshotLessLeftOutCorrections) {
    // An id that nothing knows gives an empty array rather than null, so callers can loop over the
    // result without a check.
    StateWorld w;
    w.add_layer(1, "Car");
    w.text_key(1, 20);
    w.text_key(1, 40, "truck");
    EXPECT_EQ(w.state._record_keys(77), Json::array()) << "neither in the snapshot nor among the objects";

    const Json computed = w.state._record_keys(1);
    ASSERT_EQ(computed.size(), 2u) << "no snapshot: the keys of the object's keyframes";
    // From here the computed keys serve as the stored snapshot, so the cases below take the
    // snapshot path and no longer the keyframe path checked above.
    w.session._track_record_keys[1] = computed;

    struct Case {
        std::optional<IdSet> left_out;
        Frames frames;
    };
    // An absent entry and an empty set both leave 20 and 40 in place. With 40 left out only 20
    // remains, and with both left out the list is empty.
    const Case cases[] = {{std::nullopt, {20, 40}}, {IdSet{}, {20, 40}}, {IdSet{40}, {20}}, {IdSet{20, 40}, {}}};
    for (const Case& c : cases) {
        // Without the clear, the case that wants no entry at all would see the one set before it.
        w.session._track_unapplied_corrections.clear();
        if (c.left_out) w.session._track_unapplied_corrections[1] = *c.left_out;
        Frames got;
        // A record key is itself an array whose first element is the frame.
        for (const Json& key : w.state._record_keys(1)) got.push_back(key[0].get<std::int64_t>());
        EXPECT_EQ(got, c.frames);
    }
}

// Frame 5 has a text and starts a pass in any window that holds it. Frame 9 has only a click and
// is in no expected list. Frame 12 is a checkpoint key, which counts only when the state is
// restarting and the caller also allows checkpoints.
TEST(ContinueStarts, WhatMayStartAPass) {
    StateWorld w;
    const auto layer = w.add_layer(1, "Car", {1, 2});
    w.text_key(1, 5);
    w.key(1, 9, {.points = {{0.5, 0.5}}, .labels = {1}});
    w.key(1, 12, {.box = std::vector<double>{0.1, 0.1, 0.5, 0.5}}, /*checkpoint=*/true, "forward");
    w.text_key(2, 5);
    w.text_key(2, 30);
    const IdSet only_1 = {1};
    struct Case {
        const char* what;
        bool restarting;
        std::int64_t lo, hi;
        // No value asks for every instance of the layer, while an empty set asks for none, so the
        // two must not be folded into one.
        std::optional<IdSet> obj_ids;
        bool checkpoints;
        Frames expected;
    };
    // Window ends are inclusive, as 5 to 5 still finds frame 5, and a window whose low end lies
    // above its high end gives nothing. With both instances asked, frame 5 is keyed on 1 and on 2
    // but is listed once, next to 30 from instance 2.
    const Case cases[] = {
        {"fresh click", false, 0, 100, only_1, true, {5}},
        {"restart takes resume keys", true, 0, 100, only_1, true, {5, 12}},
        {"checkpoints false", true, 0, 100, only_1, false, {5}},
        {"window after the key", false, 6, 100, only_1, true, {}},
        {"one-frame window", false, 5, 5, only_1, true, {5}},
        {"both instances, a shared frame once", false, 0, 100, std::nullopt, true, {5, 30}},
        {"no instance asked", false, 0, 100, IdSet{}, true, {}},
        {"empty window", false, 50, 10, std::nullopt, true, {}},
    };
    for (const Case& c : cases) {
        // Whether resume keys count is read from the state and not passed as an argument, so it
        // has to be set before the call.
        w.state._resume_keys_seed = c.restarting;
        EXPECT_EQ(w.state._continue_start_frames(*layer, c.lo, c.hi, c.obj_ids, c.checkpoints), c.expected) << c.what;
    }
}

// ---- lookups and frame states ----

TEST(Lookups, OwnersMembersAndSecondaries) {
    StateWorld w;
    const auto layer = w.add_layer(4, "Car", {4, 9});
    w.add_object(30, std::nullopt);
    EXPECT_EQ(w.state._layer_for_obj_id(9), 4);
    EXPECT_EQ(w.state._layer_for_obj_id(30), 30) << "a record without a parent";
    EXPECT_EQ(w.state._layer_for_obj_id(55), 55) << "no record";

    // Layer 6 is recorded with an empty list and layer 8 is not recorded at all. Both fall back to
    // the layer's own id, so the result has at least one member in each of these cases.
    w.state._members_by_layer = {{4, {4, 9}}, {6, {}}};
    EXPECT_EQ(w.state._members_for_layer(4), (Frames{4, 9}));
    EXPECT_EQ(w.state._members_for_layer(6), (Frames{6}));
    EXPECT_EQ(w.state._members_for_layer(8), (Frames{8}));

    // The member that shares the layer's id, 4, is not a secondary, which leaves 9.
    const auto secondaries = w.state._layer_secondaries(*layer);
    ASSERT_EQ(secondaries.size(), 1u);
    EXPECT_EQ(secondaries[0]->sam3_obj_id, 9);
}

TEST(FrameStates, SettledIntersectionStaleUnionLeftOut) {
    StateWorld w;
    const auto a = w.add_layer(1, "A", {1, 2});
    const auto b = w.add_layer(5, "B");
    auto& s = w.state;
    // Entries are keyed by layer and instance. For layer A the frames common to 10-12 and 11-13
    // are 11 and 12; layer B has 12 and 40. The count is taken over the union 11, 12 and 40, which
    // gives 3 and not 4.
    s.settled_by_instance = {{{1, 1}, {10, 11, 12}}, {{1, 2}, {11, 12, 13}}, {{5, 5}, {12, 40}}};
    EXPECT_EQ(s._layer_settled(*a), (FrameSet{11, 12}));
    EXPECT_EQ(s._settled_count({a, b}), 3) << "12 is shared and counts once";
    EXPECT_EQ(s._settled_count({}), 0);
    // A member without an entry counts as having settled nothing. If it were skipped instead, the
    // layer would report 10, 11 and 12 from instance 1 alone.
    s.settled_by_instance.erase({1, 2});
    EXPECT_EQ(s._layer_settled(*a), FrameSet{}) << "an instance that walked nothing";
    // A layer without members has no settled frames, although an intersection over nothing could
    // also be read as every frame.
    promptbench::Layer lonely(promptbench::LayerFields{.object_id = 8, .name = "none", .member_obj_ids = {}});
    EXPECT_EQ(s._layer_settled(lonely), FrameSet{});

    // Stale frames of a member that has left the layer count too.
    s.stale_by_instance = {{{1, 1}, {3}}, {{1, 66}, {4, 5}}, {{5, 5}, {9}}};
    // Entries are picked by the layer half of the key, so instance 66 adds 4 and 5 although A
    // lists only 1 and 2. Frame 9 stays out because it is filed under layer 5.
    EXPECT_EQ(s._layer_stale(*a), (FrameSet{3, 4, 5}));

    EXPECT_TRUE(s._left_out().empty());
    // Object 4 has an entry with no frames and is dropped from the result, and the frames of
    // object 3 come back in ascending order.
    w.session._track_unapplied_corrections = {{3, {20, 10}}, {4, {}}, {5, {7}}};
    const auto left = s._left_out();
    EXPECT_EQ(left, (std::map<std::int64_t, Frames>{{3, {10, 20}}, {5, {7}}}));
    EXPECT_EQ(TrackRunState::left_out_walk_limit(left), 3);
    EXPECT_EQ(TrackRunState::left_out_walk_limit({}), 0);
}

// Instance 4 is named by the pass, 18 already has a plan entry, and 17 has neither, which makes it
// a newborn. A newborn either rides along in the current pass or is queued for a pass of its own.
TEST(TakesPart, NamedPlannedAndNewbornInstances) {
    tsy::testing::TempDir tmp;
    StateWorld w;
    const auto layer = w.add_layer(4, "Car", {4, 17, 18});
    w.text_key(17, 30);
    auto& s = w.state;
    s.layer = layer;
    // The run folder and the writes record must be set before a newborn turns up, because its
    // first sighting is saved to that folder.
    s._inflight_dir = tmp / "run";
    s._writes = track_writes::TrackWrites({{4, {1, 2}}});
    // The plan is empty on purpose: the entry alone marks 18 as planned, whatever it holds.
    s.plan_by_instance.set({4, 18}, Plan{});
    const auto meta = [&](std::int64_t oid) { return *w.session.objects.get(oid); };
    // Direction and segment ends live both in the run and in fields of the state, so the helper
    // sets the two together to keep them in agreement. The pass names instance 4 only.
    const auto pass = [&](const char* direction, std::int64_t a, std::int64_t b, std::optional<std::int64_t> anchor) {
        s.run = detail::TrackRun{.layers = {layer}, .direction = direction, .start = a, .end = b, .anchor = anchor,
                                 .obj_ids = IdSet{4}};
        s.run_direction = direction;
        s.seg_start = a;
        s.seg_end = b;
    };

    pass("bidirectional", 0, 99, std::nullopt);
    EXPECT_TRUE(s._takes_part(*meta(4))) << "named by the pass";
    EXPECT_FALSE(s._takes_part(*meta(18))) << "has passes of its own";
    // Neither of the two calls above may register a newborn: 4 is already in the pass and 18
    // already has its plan.
    EXPECT_TRUE(w.session._newborn_objects.empty());

    struct Case {
        const char* what;
        const char* direction;
        std::int64_t a, b;
        std::optional<std::int64_t> anchor;
        bool rides;
    };
    // Instance 17 has its only key on frame 30. It rides when the pass is bidirectional, covers
    // the full 0 to 99, and has either no anchor or its anchor on 30. An anchor on 10, a single
    // direction or a segment from 10 to 99 each send it to the queue instead.
    const Case cases[] = {
        {"whole job, no anchor, a start frame inside", "bidirectional", 0, 99, std::nullopt, true},
        {"whole job, anchored on its start frame", "bidirectional", 0, 99, 30, true},
        {"whole job, anchored elsewhere", "bidirectional", 0, 99, 10, false},
        {"one-way pass", "forward", 0, 99, std::nullopt, false},
        {"part of the job", "bidirectional", 10, 99, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Both sets are emptied for each case, as riding and being queued exclude each other and
        // an old entry would break one of the checks. The born list in the writes record is kept
        // on purpose, so that the later cases meet an instance it already knows.
        s.ridden_newborns.clear();
        s.newborn_unplanned.clear();
        pass(c.direction, c.a, c.b, c.anchor);
        EXPECT_EQ(s._takes_part(*meta(17)), c.rides) << c.what;
        EXPECT_EQ(s.ridden_newborns.count({4, 17}), c.rides ? 1u : 0u) << c.what;
        EXPECT_EQ(s.newborn_unplanned.contains({4, 17}), !c.rides) << c.what;
        EXPECT_TRUE(w.session._newborn_objects.count({4, 17})) << c.what;
    }
    // The writes record learnt the newborn once and was saved.
    EXPECT_EQ(s._writes->born, IdSet{17});
    EXPECT_EQ(track_writes::load(s._inflight_dir, 1001)->born, IdSet{17});
    fs::remove(s._inflight_dir / track_writes::WRITES_FILE);
    // With the file removed, a second save would create it again. Instance 17 is already in the
    // born list, so this call writes nothing and the load finds no record.
    pass("forward", 0, 99, std::nullopt);
    s._takes_part(*meta(17));
    EXPECT_FALSE(track_writes::load(s._inflight_dir, 1001)) << "saved only when first born";
}

// ---- texts ----

TEST(Texts, LabelsPreviewsDisksAndWarnings) {
    StateWorld w;
    promptbench::ObjectMeta meta{.sam3_obj_id = 1};
    for (auto [frame, texts] : std::vector<std::pair<int, std::vector<std::string>>>{{1, {"car", "", "Car"}},
                                                                                       {2, {"car", "truck"}}}) {
        auto kf = promptbench::Keyframe::make(frame);
        kf->prompt.texts = texts;
        meta.keyframes.set(frame, kf);
    }
    // Texts are gathered in frame order and empty ones are dropped. Only exact repeats are merged,
    // so "car" and "Car" both stay while the second "car" from frame 2 does not.
    EXPECT_EQ(TrackRunState::_layer_inherit_texts(meta), (std::vector<std::string>{"car", "Car", "truck"}));

    // The name is trimmed before use, and one made of spaces only falls back to the word layer.
    promptbench::Layer car(promptbench::LayerFields{.object_id = 4, .name = " Car "});
    promptbench::Layer blank(promptbench::LayerFields{.object_id = 4, .name = "   "});
    EXPECT_EQ(TrackRunState::_layer_label(car), "Car #4");
    EXPECT_EQ(TrackRunState::_layer_label(blank), "layer #4");

    // The limit is 56 characters, dots included: 56 pass unchanged, while 57 are cut to 53 plus
    // three dots, which is 56 again.
    const std::string s56(56, 'a');
    const std::string s57(57, 'b');
    EXPECT_EQ(TrackRunState::_preview_texts({s56}), s56);
    EXPECT_EQ(TrackRunState::_preview_texts({s57}), std::string(53, 'b') + "...");
    EXPECT_EQ(TrackRunState::_preview_texts({" car ", "", "red truck"}), "car, red truck");
    EXPECT_EQ(TrackRunState::_preview_texts({" ", ""}), "no text");
    // Characters, not bytes: 57 two-byte letters are cut to 53 of them.
    std::string umlauts;
    for (int i = 0; i < 57; ++i) umlauts += "\xc3\xa4";
    // The string holds 114 bytes, and 53 letters take 106 of them. A cut at byte 53 would split
    // the 27th letter and leave broken UTF-8.
    EXPECT_EQ(TrackRunState::_preview_texts({umlauts}), umlauts.substr(0, 106) + "...");

    EXPECT_EQ(w.state._disk(0), 1001);
    // A warning goes two ways, into the state's own list and out through the context's callback,
    // in the same order.
    w.state._warn("first");
    w.state._warn("second");
    EXPECT_EQ(w.state._warnings, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(w.warned, w.state._warnings);
}

// ---- prompt masks and frame images ----

TEST(PromptMasks, ExpectedPlacesOfThisRun) {
    tsy::testing::TempDir tmp;
    StateWorld w;
    auto& s = w.state;
    std::vector<std::uint8_t> encoded;
    // The availability check reads the file as an image, so the good cases need a real encoded PNG
    // and not just any bytes.
    cv::imencode(".png", cv::Mat(4, 4, CV_8U, cv::Scalar(255)), encoded);
    const std::string mask_png(encoded.begin(), encoded.end());
    s._local_prompts_root = tmp / "local" / "prompts" / "run1";
    s._server_prompts_root = tmp / "server" / "prompts" / "run1";
    const auto [local, server] = s._prompt_mask_paths(3, 7, 0);
    EXPECT_EQ(server, s._server_prompts_root / "layer_3_obj_7.1001.png") << "named by the disk number";
    EXPECT_EQ(local, s._local_prompts_root / "layer_3_obj_7.1001.png");

    // Nothing is ever written to the claimed path. The claim only says that the keyframe has a
    // mask; the file itself is looked for under the two roots of this run.
    promptbench::Keyframe claims;
    claims.prompt.set_mask_path((tmp / "other_run" / "layer_3_obj_7.1001.png").string());
    promptbench::Keyframe no_claim;
    struct Case {
        const char* what;
        bool local_file, server_file, local_link;
        const promptbench::Keyframe* kf;
        bool expected;
        bool damaged = false;  // the file there does not read as an image
    };
    // One readable regular file in either place is enough, as long as the keyframe claims a mask.
    // A link does not count as a local copy, and a file that cannot be decoded counts as missing.
    const Case cases[] = {
        {"local copy only (the claim names another run)", true, false, false, &claims, true},
        {"server copy only", false, true, false, &claims, true},
        {"neither", false, false, false, &claims, false},
        {"the local copy is a link", false, false, true, &claims, false},
        {"no claim, though a file is there", true, true, false, &no_claim, false},
        {"a damaged local copy alone", true, false, false, &claims, false, true},
        {"a damaged server copy alone", false, true, false, &claims, false, true},
    };
    for (const Case& c : cases) {
        // Both trees are removed before each case, since a file from an earlier one would satisfy
        // a later one. This also clears the link's place, where creating it again would fail.
        fs::remove_all(tmp / "local");
        fs::remove_all(tmp / "server");
        const std::string bytes = c.damaged ? std::string("cut sh") : mask_png;
        if (c.local_file) tsy::testing::write_file(local, bytes);
        if (c.server_file) tsy::testing::write_file(server, bytes);
        if (c.local_link) {
            // The target is a good mask, so the refusal can come only from the path being a link.
            // The parent folder has to be made first because the cleanup above removed it.
            tsy::testing::write_file(tmp / "target.png", mask_png);
            fs::create_directories(local.parent_path());
            fs::create_symlink(tmp / "target.png", local);
        }
        EXPECT_EQ(s._prompt_mask_on_disk(3, 7, 0, *c.kf), c.expected) << c.what;
    }

    // Each test keeps the layer id it was made with.
    fs::remove_all(tmp / "local");
    fs::remove_all(tmp / "server");
    tsy::testing::write_file(s._prompt_mask_paths(5, 7, 0).first, mask_png);
    // Both tests are made before either is called. If they looked up a shared layer id at call
    // time, the one for layer 3 would find the file of layer 5 and wrongly answer yes.
    const auto for_3 = s.mask_available_for(3);
    const auto for_5 = s.mask_available_for(5);
    EXPECT_FALSE(for_3(7, 0, claims));
    EXPECT_TRUE(for_5(7, 0, claims));
}

TEST(PromptMasks, ClaimedPathsOfALayer) {
    StateWorld w;
    const auto layer = w.add_layer(2, "Car");
    // Frame 6 has a text but no mask path, so it is missing from the map instead of appearing with
    // an empty path.
    w.key(2, 4, {.texts = {"car"}, .mask_path = "/srv/prompts/a.png"});
    w.key(2, 6, {.texts = {"car"}});
    EXPECT_EQ(w.state._prompt_masks_for_layer(*layer), (std::map<std::int64_t, std::string>{{4, "/srv/prompts/a.png"}}));

    // Without a primary record the layer's own keyframes are read; none gives none.
    promptbench::Layer orphan(promptbench::LayerFields{.object_id = 8, .name = "orphan", .member_obj_ids = {80}});
    // Member 80 has no object in the session, which is what forces the fallback to the layer's own
    // keyframes.
    auto kf = promptbench::Keyframe::make(3);
    kf->prompt.set_mask_path("/srv/prompts/b.png");
    orphan.keyframes.set(3, kf);
    EXPECT_EQ(w.state._prompt_masks_for_layer(orphan), (std::map<std::int64_t, std::string>{{3, "/srv/prompts/b.png"}}));
    promptbench::Layer bare(promptbench::LayerFields{.object_id = 9, .name = "bare", .member_obj_ids = {}});
    EXPECT_TRUE(w.state._prompt_masks_for_layer(bare).empty());
}

TEST(FrameImages, JpegFirstThenSortedOrder) {
    tsy::testing::TempDir tmp;
    StateWorld w;
    // The files hold a single letter, so the lookup must go by name alone. Index 12 stands for
    // disk frame 1013, where the JPEG wins over the PNG; for 1015 the name that sorts first wins,
    // although it was written last.
    for (const char* name : {"shot.1013.png", "shot.1013.jpg", "shot.1014.png", "b.1015.exr", "a.1015.exr", "notes.png"})
        tsy::testing::write_file(tmp / name, "x");
    EXPECT_EQ(w.state._find_frame_image(tmp.path(), 12), tmp / "shot.1013.jpg");
    EXPECT_EQ(w.state._find_frame_image(tmp.path(), 13), tmp / "shot.1014.png");
    EXPECT_EQ(w.state._find_frame_image(tmp.path(), 14), tmp / "a.1015.exr");
    EXPECT_EQ(w.state._find_frame_image(tmp.path(), 40), std::nullopt);
    // A folder that does not exist gives no image, the same answer as a frame without a file, and
    // does not throw.
    EXPECT_EQ(w.state._find_frame_image(tmp / "missing", 12), std::nullopt);
}

TEST(PromptArgs, TheEntryRunsNothingUntilAsked) {
    StateWorld w;
    const auto layer = w.add_layer(2, "Car");
    const auto meta = *w.session.objects.get(2);
    // The call returns a sequence that holds the request as given, so the layer, window and anchor
    // can be read back without stepping through it.
    const PromptArgsSequence seq =
        w.state._prompt_args_for_instance(layer, 2, meta, {.window_start = 0, .window_end = 40, .anchor_frame = 10});
    EXPECT_EQ(seq.request().layer, layer);
    EXPECT_EQ(seq.request().window_end, 40);
    EXPECT_EQ(seq.request().anchor_frame, 10);
}

// ---- run planning ----

// Track range 0-99; layer A (id 3) with instances 7 and 8, layer B (id 5) with instance 9.
struct PlanningWorld : StateWorld {
    // These initializers run after the StateWorld base is built and before the constructor body,
    // so the instances exist by the time the body adds their keys.
    promptbench::LayerPtr a = add_layer(3, "A", {7, 8});
    promptbench::LayerPtr b = add_layer(5, "B", {9});
    PlanningWorld() {
        text_key(7, 10);
        text_key(8, 10);
        text_key(9, 40);
        // Planning finds layers by id in this list; members whose layer is not in it get no pass.
        state.standard_layers = {a, b};
    }
    // Each run becomes one line of layer names, direction, start, end, anchor or a dash, and
    // instance ids in ascending order. The ids are read without a check, so this fits only runs
    // that name their instances.
    std::vector<std::string> passes() const {
        std::vector<std::string> out;
        for (const auto& r : state.runs) {
            std::string layers;
            for (const auto& l : r.layers) layers += l->name;
            std::string ids;
            for (auto id : *r.obj_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
            out.push_back(layers + ";" + r.direction + ";" + std::to_string(r.start) + ";" + std::to_string(r.end) +
                          ";" + (r.anchor ? std::to_string(*r.anchor) : "-") + ";" + ids);
        }
        return out;
    }
};

TEST(RunPlanning, TheWorkedExample) {
    PlanningWorld w;
    logging::LogCapture logs;
    // The first plan is shared by instances 7 and 8. In the second, the hole 0 to 39 has no
    // anchor, and the only key of layer B, on 40, lies behind it for a forward pass.
    const Plan p1 = {{"forward", 10, 99, 10}, {"backward", 0, 9, 10}};
    const Plan p2 = {{"forward", 40, 99, 40}, {"forward", 0, 39, std::nullopt}};
    w.state.plan_by_instance.set({3, 7}, p1);
    w.state.plan_by_instance.set({5, 9}, p2);
    // An empty plan forms no group, so instance 10 appears in neither of the two below. Instance 8
    // is set after 9 and still joins the group of 7, because equal plans are what bring members
    // together.
    w.state.plan_by_instance.set({5, 10}, Plan{});
    w.state.plan_by_instance.set({3, 8}, p1);
    w.state.group_plans();
    ASSERT_EQ(w.state.plan_groups.size(), 2u);
    EXPECT_EQ(w.state.plan_groups[0].second, (Members{{3, {7, 8}}}));
    EXPECT_EQ(w.state.plan_groups[1].second, (Members{{5, {9}}}));
    for (const auto& [plan, members] : w.state.plan_groups) w.state._plan_runs(plan, members);
    EXPECT_EQ(w.passes(), (std::vector<std::string>{"A;forward;10;99;10;7,8", "A;backward;0;9;10;7,8",
                                                    "B;forward;40;99;40;9"}));
    ASSERT_EQ(w.warned.size(), 1u);
    // The warning uses disk numbers, so 0 to 39 reads 1001 to 1040 and the key on 40 reads 1041.
    // The log line checked next keeps the track's own numbers.
    EXPECT_EQ(w.warned[0],
              "Layer 'B': frames 1001-1040 lie before its keyframes ([1041]), so a forward pass cannot reach them and "
              "they were left as they are. Press Track to fill both sides, Track backward for that side, or add a "
              "keyframe inside them.");
    EXPECT_TRUE(logs.contains(
        "continue: no keyframe to start a forward pass over 0-39 from for layer=5; the hole is left as it is"));
    w.state.plan_by_instance.clear();

    // Newborns of A queued during the first pass: the latest is planned first, each alone
    // (14 and 13 have equal plans and still share no pass), after every earlier pass.
    w.text_key(w.add_object(12, 3)->sam3_obj_id, 50);
    w.text_key(w.add_object(13, 3)->sam3_obj_id, 60);
    w.text_key(w.add_object(14, 3)->sam3_obj_id, 60);
    w.a->member_obj_ids = {7, 8, 12, 13, 14};
    w.state.layer = w.a;
    // The current pass is forward over 10 to 99, which no newborn may ride, so the three calls
    // below return false and queue 12, 13 and 14 in that order.
    w.state.run = w.state.runs[0];
    w.state.run_direction = "forward";
    w.state.seg_start = 10;
    w.state.seg_end = 99;
    for (std::int64_t oid : {12, 13, 14}) EXPECT_FALSE(w.state._takes_part(**w.session.objects.get(oid)));
    EXPECT_EQ(w.state._plan_newborns(), 3);
    const auto all = w.passes();
    ASSERT_EQ(all.size(), 6u);
    // A newborn's own pass covers the whole track in both directions from its key, not just the 10
    // to 99 of the pass it was born in.
    EXPECT_EQ(all[3], "A;bidirectional;0;99;60;14");
    EXPECT_EQ(all[4], "A;bidirectional;0;99;60;13");
    EXPECT_EQ(all[5], "A;bidirectional;0;99;50;12");
    EXPECT_EQ(*w.state.plan_by_instance.get({3, 12}), (Plan{{"bidirectional", 0, 99, 50}}));
    EXPECT_TRUE(logs.contains("continue: object 13 born in layer 3 during a pass gets 1 pass(es) of its own: "
                              "bidirectional 0-99 from keyframe 60"));
    // Planning empties the queue, so a second call adds nothing and no instance is planned twice.
    EXPECT_EQ(w.state._plan_newborns(), 0);
}

TEST(RunPlanning, SegmentsNoPassCanReach) {
    PlanningWorld w;
    // A hole with no start frame inside: one warning per member layer, in member order.
    w.state._plan_runs({{"backward", 60, 99, std::nullopt}}, {{3, {7}}, {5, {9}}});
    EXPECT_TRUE(w.state.runs.empty());
    ASSERT_EQ(w.warned.size(), 2u);
    EXPECT_NE(w.warned[0].find("Layer 'A': frames 1061-1100 lie after its keyframes ([1011])"), std::string::npos);
    EXPECT_NE(w.warned[1].find("Layer 'B': frames 1061-1100 lie after its keyframes ([1041])"), std::string::npos);

    // Start frames only outside the track's range, or another direction: the missing-anchor text.
    w.warned.clear();
    // With the range starting at 50, the key on 10 is out of reach and no longer explains which
    // side is missing, so the text changes while still listing 1011.
    w.state.start = 50;
    w.state._plan_runs({{"forward", 60, 99, std::nullopt}}, {{3, {7}}});
    w.state._plan_runs({{"bidirectional", 60, 99, std::nullopt}}, {{3, {7}}});
    ASSERT_EQ(w.warned.size(), 2u);
    EXPECT_EQ(w.warned[0], track_anchor_missing_message("A", 1061, 1100, {1011}));
    EXPECT_EQ(w.warned[1], w.warned[0]);
    w.state.start = 0;

    // A hole that one member layer can start in is planned for all, without anchor.
    w.warned.clear();
    // Key 40 of layer B lies inside the hole and key 10 of layer A does not, yet both share the
    // one pass.
    w.state._plan_runs({{"forward", 30, 99, std::nullopt}}, {{3, {7}}, {5, {9}}});
    EXPECT_EQ(w.passes(), std::vector<std::string>{"AB;forward;30;99;-;7,9"});
    EXPECT_TRUE(w.warned.empty());

    // An empty plan, and members none of which is a track layer.
    w.state.runs.clear();
    w.state._plan_runs({}, {{3, {7}}});
    w.state._plan_runs({{"forward", 0, 9, std::nullopt}}, {{42, {1}}});
    EXPECT_TRUE(w.state.runs.empty());
    EXPECT_TRUE(w.warned.empty());
}

TEST(RunPlanning, FilterDescriptionAndWork) {
    StateWorld w;
    // The segment anchored on 10 goes because 10 is an owner that is not wanted, and the one
    // without an anchor goes too. Anchor 40 is wanted, and 70 is no owner at all, so those two
    // stay.
    w.state.owners = {10, 40};
    w.state.wanted = {40};
    const Plan plan = {{"forward", 10, 20, 10}, {"forward", 40, 60, 40}, {"backward", 0, 5, 70},
                       {"forward", 21, 30, std::nullopt}};
    EXPECT_EQ(w.state.restart_filter(plan), (Plan{{"forward", 40, 60, 40}, {"backward", 0, 5, 70}}));
    EXPECT_EQ(TrackRunState::describe_segment({"forward", 10, 99, 10}), "forward 10-99 from keyframe 10");
    EXPECT_EQ(TrackRunState::describe_segment({"forward", 0, 39, std::nullopt}),
              "forward 0-39 (no keyframe to start from)");

    // The lengths are 10 and 1, and the third range ends before it starts. run_work still counts
    // that one as 1, giving 12, while pass_work counts it as 0, giving 11.
    w.state.runs = {{.layers = {}, .direction = "forward", .start = 10, .end = 19, .anchor = 10},
                    {.layers = {}, .direction = "forward", .start = 30, .end = 30, .anchor = 30},
                    {.layers = {}, .direction = "forward", .start = 5, .end = 2, .anchor = 5}};
    EXPECT_EQ(w.state.run_work(), 12);
    w.state.run_ranges = {{10, 19}, {30, 30}, {5, 2}};
    EXPECT_EQ(w.state.pass_work(), 11);
}

// ---- pass selection expressions ----

TEST(PassExpressions, OutsidersDeferredMembersAndBoxes) {
    StateWorld w;
    const auto outside_a = w.add_layer(10, "Out A", {12, 13});
    const auto outside_b = w.add_layer(11, "Out B");
    // Without members, layer 11 stands for itself in the id set. Layer 10 has members, so only 12
    // and 13 appear and its own id does not.
    outside_b->member_obj_ids.clear();
    outside_b->artifact_uid = "";
    w.state._outsiders = {outside_a, outside_b};
    EXPECT_EQ(w.state._outside_objs(), (IdSet{11, 12, 13}));
    EXPECT_EQ(w.state._outside_uids(), (std::set<std::string>{outside_a->artifact_uid, ""}));

    const auto deferred = w.add_layer(20, "Late", {2, 9});
    w.state._deferred = {deferred};
    w.state.run = detail::TrackRun{.layers = {}, .direction = "forward", .start = 0, .end = 9, .anchor = 0};
    // A run that names no instances gives no value, which differs from an empty set. Once it names
    // 1, 2 and 7, only 2 is also a member of the deferred layer.
    EXPECT_EQ(w.state.deferred_obj_ids(), std::nullopt);
    w.state.run->obj_ids = IdSet{1, 2, 7};
    EXPECT_EQ(w.state.deferred_obj_ids(), IdSet{2});

    promptbench::Layer lonely(promptbench::LayerFields{.object_id = 30, .name = "none", .member_obj_ids = {}});
    w.state.record_members(lonely);
    w.state.record_members(*outside_a);
    EXPECT_EQ(w.state._members_by_layer.at(30), Frames{30});
    EXPECT_EQ(w.state._members_by_layer.at(10), (Frames{12, 13}));

    // Frame 40 is prompted in this batch as well, so only frame 5 is left over.
    w.state.resume_directions_in_batch = {{5, "backward"}, {40, "forward"}};
    w.state.prompt_frames_in_batch = {40};
    EXPECT_EQ(w.state._resume_outside(), Frames{5});

    // Widening takes the smaller of each near edge and the larger of each far edge: 0 and 2, then
    // 50 and 70. Without a first box the second is returned as it is.
    EXPECT_EQ(TrackRunState::widen_box(NormBox{0, 5, 40, 70}, TrackRunState::box_of(Json{1, 2, 50, 60})),
              (NormBox{0, 2, 50, 70}));
    EXPECT_EQ(TrackRunState::widen_box(std::nullopt, NormBox{1, 2, 3, 4}), (NormBox{1, 2, 3, 4}));
    EXPECT_THROW(TrackRunState::box_of(Json{1, 2, 3}), ValueError);

    logging::LogCapture logs;
    w.state.log_object_peak(7);
    EXPECT_FALSE(logs.contains("SAM3 object budget"));
    // Before any reading nothing is logged. Sizes are divided by 1024 cubed, so 2147483648 bytes
    // read as 2.00 GB and 536870912 as 0.50 GB.
    w.state._read = {{.demand = 1073741824, .free = 0}, {.demand = 2147483648, .free = 536870912}};
    w.state.log_object_peak(7);
    EXPECT_TRUE(logs.contains("SAM3 object budget: pass 1 obj=7 took 2.00 GB at its peak, 0.50 GB free after"));
}

TEST(PassExpressions, NewbornRetirement) {
    StateWorld w;
    const auto four = w.add_layer(4, "Four", {4, 17});
    const auto other = w.add_layer(6, "Other");
    auto& s = w.state;
    const auto later = [&](std::vector<promptbench::LayerPtr> layers, std::optional<IdSet> ids) {
        return detail::TrackRun{.layers = std::move(layers), .direction = "forward", .start = 0, .end = 9,
                                .anchor = 0, .obj_ids = std::move(ids)};
    };
    struct Case {
        const char* what;
        std::vector<detail::TrackRun> after;
        bool stays;
    };
    // Instance 17 stays only if one and the same later pass both names it and holds layer 4. In
    // the first case that is the second pass ahead, so looking at just the next one would not do.
    const std::vector<Case> cases = {
        {"a later pass names it and holds its layer", {later({other}, IdSet{17}), later({four}, IdSet{17})}, true},
        {"the later pass of its layer names no instances", {later({four}, std::nullopt)}, false},
        {"a later pass names it without its layer", {later({other}, IdSet{17})}, false},
        {"no later pass", {}, false},
    };
    for (const Case& c : cases) {
        // The current pass names 17 in its own layer but must not count as a later one, or the
        // last case could never retire it.
        s.runs = {later({four}, IdSet{17})};
        s.runs.insert(s.runs.end(), c.after.begin(), c.after.end());
        s.run_idx = 0;
        s.ridden_newborns = {{4, 17}};
        // The pair 6 and 1 did not ride in this pass, so it has to survive in every case.
        w.session._newborn_objects = {{4, 17}, {6, 1}};
        s.retire_newborns();
        EXPECT_EQ(w.session._newborn_objects.count({4, 17}), c.stays ? 1u : 0u) << c.what;
        EXPECT_EQ(w.session._newborn_objects.count({6, 1}), 1u) << c.what;
    }

    // The riding newborns of a pass that names its instances.
    s.layer = four;
    s.instances = w.session.layer_instances(*four);
    s.ridden_newborns.clear();
    w.session._newborn_objects = {{4, 17}};
    s.run = later({four}, std::nullopt);
    s.note_riding_newborns();
    EXPECT_TRUE(s.ridden_newborns.empty());
    // Instance 4 is named too but is not a newborn, so only 17 is noted.
    s.run = later({four}, IdSet{4, 17});
    s.note_riding_newborns();
    EXPECT_EQ(s.ridden_newborns, (std::set<InstanceKey>{{4, 17}}));
}

TEST(PassExpressions, EndOfPassAndTrackTexts) {
    StateWorld w;
    auto& s = w.state;
    s.batch_layers = {w.add_layer(1, "Car"), w.add_layer(2, "Dog")};
    // The index counts from 0 and the text from 1, so index 1 of 3 reads as pass 2/3.
    s.run_idx = 1;
    s.n_runs = 3;
    logging::LogCapture logs;
    const std::string text = s.failed_pass_text(std::runtime_error("boom"));
    EXPECT_EQ(text, "Tracking failed (pass 2/3, layers: Car, Dog): boom");
    EXPECT_TRUE(logs.contains("Propagation failed (pass 2/3, layers: Car, Dog): boom"));
    // A cancellation is reported in fixed words, and the exception's own text "stop" does not
    // reach the user.
    EXPECT_EQ(s.failed_pass_text(JobCancelledError("stop")), "Tracking failed (pass 2/3, layers: Car, Dog): the job was cancelled");

    s.prompted_in_batch = {1, 2};
    s.note_fresh_layers();
    EXPECT_TRUE(s.fresh_layer_ids.empty()) << "a pass that did not propagate made nothing";
    s.batch_propagated = true;
    s.note_fresh_layers();
    EXPECT_EQ(s.fresh_layer_ids, (IdSet{1, 2}));

    s.track_direction = "forward";
    s.completed_layer_ids = {5, 2};
    s.note_cleared_checkpoints();
    EXPECT_EQ(w.session._track_checkpoints_cleared.back(), (Json{{"direction", "forward"}, {"layer_ids", {2, 5}}}));

    s.n_layer_masks = 40;
    s.tracked_now = {s.batch_layers[0]};
    EXPECT_EQ(s.summary_text(), "Done! 40 masks in 1 layer(s).");
    // The new ids start at 10 and grow with the list, which keeps them clear of layers 1 and 2.
    // Three names are spelled out in full; with five, the last two are only counted.
    for (const char* name : {"A", "B", "C"}) s.skipped_now.push_back(w.add_layer(s.skipped_now.size() + 10, name));
    EXPECT_EQ(s.summary_text(), "Done! 40 masks in 1 layer(s). Not tracked: A, B, C.");
    for (const char* name : {"D", "E"}) s.skipped_now.push_back(w.add_layer(s.skipped_now.size() + 10, name));
    EXPECT_EQ(s.summary_text(), "Done! 40 masks in 1 layer(s). Not tracked: A, B, C, +2 more.");
}

}  // namespace track_state_test
