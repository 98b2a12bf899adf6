/*
 * Tests how a Promptbench session builds merged layers, passes on the outcome of a tracking run,
 * and takes back results worked out on a copy of itself. The first group works on one session with
 * layers 1, 2 and 3; the second sends seven runtime fields through a JSON record and back. The
 * remote group copies a live session, lets both sides drift apart, then calls merge_remote_result
 * and checks records, ids, counters and signals. The last test does the same through a project
 * document, with three sessions grown from one start. Ids are often written as literals, so the
 * order in which layers and instances are created matters.
 */
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/promptbench/session.h"

namespace session_merge_test {

namespace pb = tsy::promptbench;
namespace fs = std::filesystem;
using tsy::Json;
using Ids = std::vector<std::int64_t>;
using Boxes = std::map<std::int64_t, pb::Box>;

// ---- merged layers ----

class Merged : public ::testing::Test {
protected:
    // Each test gets a fresh session, so the three layers hold ids 1, 2 and 3, and the tests below
    // pass those numbers as sources without reading them from the pointers.
    pb::Promptbench s;
    pb::LayerPtr one, two, three;
    void SetUp() override {
        one = s.create_layer("one");
        two = s.create_layer("two");
        three = s.create_layer("three");
    }
    // Overwrites the sources and purpose in whatever options come in, so callers set just the
    // remaining fields. It passes no alpha folder, which the in-place update test relies on to
    // show that an earlier alpha folder survives.
    pb::LayerPtr cleanup(const Ids& sources, pb::AddMergedLayerOptions options = {}) {
        options.source_layer_ids = sources;
        options.merge_purpose = "cleanup";
        return s.add_merged_layer("Cleanup", std::nullopt, options);
    }
};

// Checks what a new merged record stores: its sources are normalised, its purpose defaults to
// "user", and it owns neither member instances nor an entry in the object table.
TEST_F(Merged, CreatedRecord) {
    // The sources {3, 1, 3} come in unsorted with a repeat and are stored as {1, 3}, sorted and
    // unique.
    auto m = s.add_merged_layer("Union", fs::path("alpha/u"),
                                {.masks_dir = fs::path("masks/u"), .source_layer_ids = Ids{3, 1, 3}});
    EXPECT_EQ(m->source, "merged");
    EXPECT_EQ(m->merged_source_ids, (Ids{1, 3}));
    // The uids are stored sorted as strings, independently of the id order, so position 0 in
    // merged_source_uids need not belong to position 0 in merged_source_ids.
    std::vector<std::string> uids = {one->artifact_uid, three->artifact_uid};
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(m->merged_source_uids, uids);
    EXPECT_EQ(m->merge_purpose, "user");
    EXPECT_TRUE(m->member_obj_ids.empty());
    EXPECT_FALSE(s.objects.contains(m->object_id));
    EXPECT_EQ(m->alpha_dir, std::optional<std::string>("alpha/u"));
    EXPECT_EQ(m->masks_dir_str, std::optional<std::string>("masks/u"));
    EXPECT_EQ(s.layers.back(), m);

    // An empty path counts as no folder: it is stored as an absent value, not as an empty string.
    // Leaving out the sources is accepted too and gives an empty list.
    auto bare = s.add_merged_layer("Bare", fs::path(""), {.masks_dir = fs::path("")});
    EXPECT_FALSE(bare->masks_dir_str.has_value());
    EXPECT_FALSE(bare->alpha_dir.has_value());
    EXPECT_TRUE(bare->merged_source_ids.empty());
}

TEST_F(Merged, FindingACoveringRecord) {
    auto m = s.add_merged_layer("U", std::nullopt, {.source_layer_ids = Ids{1, 3}});
    // The query is normalised like the stored list, so {3, 3, 1} finds the record for {1, 3}.
    EXPECT_EQ(s.find_merged_layer_id({3, 3, 1}), m->object_id);
    // An empty query finds nothing, and the purpose is part of the match: with none given the
    // lookup finds the "user" record, while "cleanup" over the same sources does not.
    EXPECT_FALSE(s.find_merged_layer_id({}));
    EXPECT_FALSE(s.find_merged_layer_id({1, 3}, {.merge_purpose = "cleanup"}));
    // For the "user" purpose a second add over the same sources makes a second record, so the
    // lookup has two candidates from here on.
    auto later = s.add_merged_layer("U", std::nullopt, {.source_layer_ids = Ids{1, 3}});
    EXPECT_EQ(s.find_merged_layer_id({1, 3}), m->object_id);  // the first in list order

    // A repeat in the stored list, an unmanaged record, or another source kind never match.
    m->merged_source_ids = {1, 1, 3};
    // Both candidates must be ruled out for the lookup to come back empty: the first by its
    // repeated id, this one by the flag.
    later->merge_managed = false;
    EXPECT_FALSE(s.find_merged_layer_id({1, 3}));
    // The order of the stored list does not matter, only repeats do: {3, 1} is found again once
    // the source kind is put back below.
    m->merged_source_ids = {3, 1};
    m->source = "sam";
    EXPECT_FALSE(s.find_merged_layer_id({1, 3}));
    m->source = "merged";
    EXPECT_EQ(s.find_merged_layer_id({1, 3}), m->object_id);

    // Layer 3 replaced by another layer under the same number: the durable ids differ.
    three->artifact_uid = "someone-else";
    EXPECT_FALSE(s.find_merged_layer_id({1, 3}));

    // A record without stored uids matches only while none of its sources exists.
    auto ghost = s.add_merged_layer("G", std::nullopt, {.source_layer_ids = Ids{70, 71}});
    // Ids 70 and 71 name no layer, so there was no uid to store. The match then rests on the
    // numbers alone.
    EXPECT_TRUE(ghost->merged_source_uids.empty());
    EXPECT_EQ(s.find_merged_layer_id({70, 71}), ghost->object_id);
}

// Separates three lookups: finding a record, finding one that may be reused, and reserving an id,
// which falls back to a new number when nothing is reusable.
TEST_F(Merged, ReuseAndReservation) {
    auto m = s.add_merged_layer("U", std::nullopt, {.source_layer_ids = Ids{1, 2}});
    // A "user" record is not offered for reuse, nor is anything for an empty purpose, although the
    // plain find in the next check still sees the record.
    for (const char* purpose : {"user", ""}) EXPECT_FALSE(s.reusable_merged_layer_id({1, 2}, {.merge_purpose = purpose}));
    EXPECT_EQ(s.find_merged_layer_id({1, 2}), m->object_id);

    s.next_object_id = 12;
    // A reservation moves the counter without creating a record. As "user" merges are not reused,
    // two equal requests get two numbers, 12 and 13, and leave the counter at 14.
    EXPECT_EQ(s.reserve_merged_layer_id({1, 2}), 12);
    EXPECT_EQ(s.reserve_merged_layer_id({1, 2}), 13);
    EXPECT_EQ(s.next_object_id, 14);

    auto c = cleanup({1, 2});
    // Read after cleanup() because that call makes a layer and moves the counter itself. The two
    // reservations after it must return the existing record's id and use up no number.
    const auto counter = s.next_object_id;
    EXPECT_EQ(s.reserve_merged_layer_id({1, 2}, {.merge_purpose = "cleanup"}), c->object_id);
    EXPECT_EQ(s.reserve_merged_layer_id({1, 2}, {.merge_purpose = "cleanup"}), c->object_id);
    EXPECT_EQ(s.next_object_id, counter);
}

// An explicit id may raise the counter but not lower it, so later automatic ids cannot fall on one
// that was placed by hand.
TEST_F(Merged, ExplicitObjectId) {
    s.next_object_id = 12;
    EXPECT_EQ(s.add_merged_layer("A", std::nullopt, {.explicit_object_id = 40})->object_id, 40);
    // The id 40 lies above the counter of 12, so the counter moves to 40 + 1 = 41.
    EXPECT_EQ(s.next_object_id, 41);
    s.next_object_id = 12;
    EXPECT_EQ(s.add_merged_layer("B", std::nullopt, {.explicit_object_id = 5})->object_id, 5);
    // The id 5 lies below the counter of 12, so the counter stays where it is.
    EXPECT_EQ(s.next_object_id, 12);

    // A number that a live layer holds is refused before anything changes.
    const auto count = s.layers.size();
    // Refusal leaves no trace: neither the layer list nor the counter moves, so a caller may catch
    // the error and go on with the session as it was.
    EXPECT_THROW(s.add_merged_layer("C", std::nullopt, {.explicit_object_id = two->object_id}), tsy::ValueError);
    EXPECT_EQ(s.layers.size(), count);
    EXPECT_EQ(s.next_object_id, 12);
}

// A merged layer has no instances, yet its id is taken in the one id space: no later
// instance may be handed it.
TEST_F(Merged, LayerIdsAreNeverHandedToInstances) {
    auto plain = s.add_merged_layer("Union", std::nullopt, {.source_layer_ids = Ids{1}});
    // The two-step way of making a layer: take the number first, then create the record under it
    // through explicit_object_id. Both ways must keep the instance counter clear of the layer's
    // id.
    const auto reserved = s.reserve_merged_layer_id({2});
    auto reserved_layer = s.add_merged_layer("Cleanup", std::nullopt,
                                             {.source_layer_ids = Ids{2}, .explicit_object_id = reserved});
    EXPECT_GT(s.next_sam3_obj_id, reserved_layer->object_id);
    // Several instances are made because the counter could skip one taken id and still land on the
    // next; each new id is also checked against the whole layer list.
    for (int i = 0; i < 3; ++i) {
        auto made = s.add_instance(one->object_id, "extra");
        EXPECT_NE(made->sam3_obj_id, plain->object_id);
        EXPECT_NE(made->sam3_obj_id, reserved_layer->object_id);
        EXPECT_FALSE(s.get_layer(made->sam3_obj_id)) << made->sam3_obj_id;
    }
}

// A "cleanup" record over the same sources is updated rather than duplicated. The update keeps
// identity and colour, shows the layer again, and treats the two folders differently.
TEST_F(Merged, CleanupUpdatesInPlace) {
    auto first = cleanup({1, 2}, {.masks_dir = fs::path("m1")});
    // Same purpose and sources as the call before, so this lands on the first record and gives it
    // an alpha folder.
    s.add_merged_layer("x", fs::path("alpha/1"), {.source_layer_ids = Ids{1, 2}, .merge_purpose = "cleanup"});
    EXPECT_EQ(first->alpha_dir, std::optional<std::string>("alpha/1"));
    // Hidden on purpose, so that the later check proves that the update turns visibility back on.
    first->visible = false;
    const auto color = first->color;
    const auto uid = first->artifact_uid;
    std::vector<std::string> events;
    // The listeners are connected after the first two calls, so events holds just what the next
    // update sends: one change signal and no added signal.
    s.notifier->layer_added.connect([&](std::int64_t id) { events.push_back("added " + std::to_string(id)); });
    s.notifier->layer_changed.connect([&](std::int64_t id) { events.push_back("changed " + std::to_string(id)); });

    // The sources are given in the other order and still match. The colour passed here is ignored,
    // since an existing record keeps its own.
    auto again = cleanup({2, 1}, {.color = "#000000"});
    EXPECT_EQ(again, first);
    EXPECT_TRUE(first->visible);
    EXPECT_EQ(first->color, color);
    EXPECT_EQ(first->artifact_uid, uid);
    EXPECT_EQ(first->name, "Cleanup");
    EXPECT_EQ(first->alpha_dir, std::optional<std::string>("alpha/1"));  // kept without a new one
    EXPECT_FALSE(first->masks_dir_str.has_value());                       // cleared without a new one
    EXPECT_EQ(events, (std::vector<std::string>{"changed " + std::to_string(first->object_id)}));

    // Not reused: another purpose, an unmanaged record, or no sources at all.
    first->merge_managed = false;
    EXPECT_NE(cleanup({1, 2}), first);
    // With no sources there is nothing to recognise a record by, so each of the two calls makes
    // its own record even though purpose and name are equal.
    EXPECT_NE(s.add_merged_layer("n", std::nullopt, {.merge_purpose = "cleanup"}),
              s.add_merged_layer("n", std::nullopt, {.merge_purpose = "cleanup"}));
}

// An exception from a slot must not reach the caller of add_merged_layer: the layer is in the list
// and is returned as usual.
TEST_F(Merged, ThrowingListenerDoesNotStopIt) {
    s.notifier->layer_added.connect([](std::int64_t) { throw std::runtime_error("listener"); });
    auto m = s.add_merged_layer("U", std::nullopt, {.source_layer_ids = Ids{1}});
    EXPECT_EQ(s.layers.back(), m);
}

TEST_F(Merged, InheritanceRules) {
    // The inheritance cases need a folder that really exists, because a folder id is taken over
    // only if the session still has that folder.
    auto folder = s.create_group("F", {1, 2});
    const auto fid = folder->object_id;
    // The three settings of one source layer that take part in the inheritance.
    struct Source {
        pb::Box constraint;
        double alpha;
        std::optional<std::int64_t> group;
    };
    // One table row: the settings of both sources and the purpose of the derived layer, followed
    // by the expected constraint, alpha and folder.
    struct Case {
        const char* what;
        Source a, b;
        std::string purpose;
        pb::Box constraint;
        double alpha;
        std::optional<std::int64_t> group;
    };
    const pb::Box full = pb::FULL_FRAME_BOX;
    // A whole-frame box gives way to a restricted one; two restricted boxes unite by the smaller
    // left and top and the larger right and bottom, so (0.1, 0.2, 0.5, 0.6) with (0.3, 0.1, 0.9,
    // 0.4) gives (0.1, 0.1, 0.9, 0.6). Alphas that differ by 0.00004 count as equal and the first
    // source's value is kept; 0.22 against 0.5 falls back to the default fill alpha.
    const Case cases[] = {
        {"whole frame does not widen", {full, 0.22, fid}, {{0.1, 0.2, 0.5, 0.6}, 0.22004, fid}, "user",
         {0.1, 0.2, 0.5, 0.6}, 0.22, fid},
        {"restricted boxes unite", {{0.1, 0.2, 0.5, 0.6}, 0.22, fid}, {{0.3, 0.1, 0.9, 0.4}, 0.5, fid}, "user",
         {0.1, 0.1, 0.9, 0.6}, pb::OVERLAY_FILL_ALPHA, fid},
        {"a cleanup union stays top level", {full, 0.3, fid}, {full, 0.3, fid}, "cleanup", full, 0.3, std::nullopt},
        {"different folders", {full, 0.3, fid}, {full, 0.3, std::nullopt}, "user", full, 0.3, std::nullopt},
        {"the shared folder is gone", {full, 0.3, 555}, {full, 0.3, 555}, "user", full, 0.3, std::nullopt},
    };
    // Each row sets all three fields on both sources, so no row depends on the one before it.
    for (const auto& c : cases) {
        one->constraint_bbox = c.a.constraint;
        one->overlay_alpha = c.a.alpha;
        one->group_id = c.a.group;
        two->constraint_bbox = c.b.constraint;
        two->overlay_alpha = c.b.alpha;
        two->group_id = c.b.group;
        // The derived layer is built on its own and not put into the session; the inheritance step
        // works on any Layer it is handed.
        pb::Layer derived(pb::LayerFields{.object_id = 900, .name = "d", .color = "#FFFFFF", .merge_purpose = c.purpose});
        s._inherit_from_sources(derived, {1, 2});
        EXPECT_EQ(derived.constraint_bbox, c.constraint) << c.what;
        EXPECT_DOUBLE_EQ(derived.overlay_alpha, c.alpha) << c.what;
        EXPECT_EQ(derived.group_id, c.group) << c.what;
    }

    // Crop boxes are the per-frame union, replaced on every call; nothing changes at all
    // when no source exists.
    one->crop_boxes = {{3, {0.1, 0.1, 0.2, 0.2}}};
    // Frame 3 appears in both sources and unites to (0.1, 0.05, 0.3, 0.2); frame 4 appears in one
    // and is taken as it is.
    two->crop_boxes = {{3, {0.15, 0.05, 0.3, 0.2}}, {4, {0.5, 0.5, 0.6, 0.6}}};
    // Both sources still carry the values of the last table row, where they name folder 555, which
    // does not exist. There is thus no folder to inherit, and the 7 set here must survive.
    pb::Layer derived(pb::LayerFields{.object_id = 900, .name = "d", .color = "#FFFFFF", .group_id = 7});
    derived.crop_boxes = {{9, {0.1, 0.1, 0.2, 0.2}}};
    // Neither 80 nor 81 exists, so the box on frame 9 must still be there. The next call, with
    // real sources, replaces the whole map and frame 9 goes.
    s._inherit_from_sources(derived, {80, 81});
    EXPECT_EQ(derived.crop_boxes.size(), 1u);
    s._inherit_from_sources(derived, {1, 2});
    EXPECT_EQ(derived.crop_boxes, (Boxes{{3, {0.1, 0.05, 0.3, 0.2}}, {4, {0.5, 0.5, 0.6, 0.6}}}));
    EXPECT_EQ(derived.group_id, 7);  // sources disagree: an earlier folder stays
}

// ---- track hand-off ----

pb::Promptbench with_outcome() {
    // Fills all seven fields that the hand-off record carries, each with a value that differs from
    // its reset state. _newborn_objects is filled as well, to show that it is not part of the
    // record.
    pb::Promptbench s;
    s._resume_checkpoints = {Json{{"layer_id", 1}, {"obj_id", 1}, {"frame_index", 4}}};
    s._partial_track_stop = Json{{"frame", 30}, {"reason", "cancel"}};
    s._partial_track_masks_saved = 12;
    s._vram_rollovers = {Json{{"frame", 10}}};
    s._track_lost_frames[4] = {9, 3};
    s._track_layer_bboxes.set(4, {0.1, 0.2, 0.3, 0.4});
    s._track_checkpoints_cleared = {Json{{"direction", nullptr}, {"layer_ids", {1, 4}}}};
    s._newborn_objects = {{1, 2}};
    return s;
}

TEST(SessionHandoff, RecordForm) {
    // Pins the exact text of the record: the field names, their order, and how ids are written.
    // Integer keys such as 4 turn into strings, and the set {9, 3} comes out sorted as [3, 9].
    const Json record = with_outcome().track_runtime_handoff();
    EXPECT_EQ(tsy::json::dumps(record),
              "{\"resume_checkpoints\": [{\"layer_id\": 1, \"obj_id\": 1, \"frame_index\": 4}], "
              "\"partial_track_stop\": {\"frame\": 30, \"reason\": \"cancel\"}, \"partial_track_masks_saved\": 12, "
              "\"vram_rollovers\": [{\"frame\": 10}], \"track_lost_frames\": {\"4\": [3, 9]}, "
              "\"track_layer_bboxes\": {\"4\": [0.1, 0.2, 0.3, 0.4]}, "
              "\"track_checkpoints_cleared\": [{\"direction\": null, \"layer_ids\": [1, 4]}]}");
}

TEST(SessionHandoff, ThroughJsonToAnotherSession) {
    const pb::Promptbench src = with_outcome();
    // Going through text, not just through a Json value, proves that the string keys made for JSON
    // are read back as integer ids.
    Json record = tsy::json::loads(tsy::json::dumps(src.track_runtime_handoff()));
    pb::Promptbench dst;
    dst.apply_track_runtime_handoff(record);
    EXPECT_EQ(dst._resume_checkpoints, src._resume_checkpoints);
    EXPECT_EQ(dst._partial_track_stop, src._partial_track_stop);
    EXPECT_EQ(dst._partial_track_masks_saved, 12);
    EXPECT_EQ(dst._vram_rollovers, src._vram_rollovers);
    EXPECT_TRUE(dst._track_lost_frames == src._track_lost_frames);
    EXPECT_TRUE(dst._track_layer_bboxes == src._track_layer_bboxes);
    EXPECT_EQ(dst._track_checkpoints_cleared, src._track_checkpoints_cleared);
    // The source session has a newborn entry, but the record does not carry it, so the receiver's
    // list stays empty.
    EXPECT_TRUE(dst._newborn_objects.empty());

    // The two sides share nothing.
    record["resume_checkpoints"].clear();
    EXPECT_EQ(dst._resume_checkpoints.size(), 1u);
}

TEST(SessionHandoff, DecodingRules) {
    // Starts from a filled session so that the checks also show what a record does to the fields
    // it leaves out: they are reset, not kept.
    pb::Promptbench s = with_outcome();
    // Decoding is lenient about number-like text: the list {9, "3", 9} becomes the set {3, 9}, and
    // the count "12" becomes 12. A box with three items is kept at that length.
    s.apply_track_runtime_handoff(Json{{"track_lost_frames", {{"4", {9, "3", 9}}}},
                                       {"track_layer_bboxes", {{"2", {0.5, 0.5, 0.6}}}},
                                       {"partial_track_masks_saved", "12"}});
    EXPECT_EQ(*s._track_lost_frames.get(4), (std::set<std::int64_t>{3, 9}));
    EXPECT_EQ(s._track_layer_bboxes.get(2)->size(), 3u);
    // A box item that is no number does not refuse the record: the box is kept as sent.
    const Json odd_box = Json::array({0.5, "x", nullptr, 0.6});
    s.apply_track_runtime_handoff(Json{{"track_layer_bboxes", {{"2", odd_box}}}});
    EXPECT_EQ(*s._track_layer_bboxes.get(2), odd_box);
    EXPECT_EQ(s.track_runtime_handoff()["track_layer_bboxes"]["2"], odd_box);
    // Sent a second time because the record with the odd box named just one field and so reset the
    // others; the checks that follow need the count of 12 back.
    s.apply_track_runtime_handoff(Json{{"track_lost_frames", {{"4", {9, "3", 9}}}},
                                       {"track_layer_bboxes", {{"2", {0.5, 0.5, 0.6}}}},
                                       {"partial_track_masks_saved", "12"}});
    EXPECT_EQ(s._partial_track_masks_saved, 12);
    EXPECT_FALSE(s._partial_track_stop.has_value());
    EXPECT_TRUE(s._resume_checkpoints.empty());

    // An empty object is a valid record and clears all seven fields.
    s.apply_track_runtime_handoff(Json::object());
    EXPECT_TRUE(s._resume_checkpoints.empty());
    EXPECT_FALSE(s._partial_track_stop.has_value());
    EXPECT_EQ(s._partial_track_masks_saved, 0);
    EXPECT_TRUE(s._vram_rollovers.empty());
    EXPECT_TRUE(s._track_lost_frames.empty());
    EXPECT_TRUE(s._track_layer_bboxes.empty());
    EXPECT_TRUE(s._track_checkpoints_cleared.empty());

    // A bad record changes none of the seven fields.
    pb::Promptbench t = with_outcome();
    const Json before = t.track_runtime_handoff();
    // Four ways to be refused: a layer key that is no number, a number where a map belongs, a
    // count that is no number, and a record that is not an object. Comparing the whole record
    // afterwards shows that no field was written before the failure.
    for (const Json& bad : {Json{{"track_layer_bboxes", {{"x", {1}}}}}, Json{{"track_lost_frames", 3}},
                            Json{{"partial_track_masks_saved", "many"}}, Json::array()}) {
        EXPECT_ANY_THROW(t.apply_track_runtime_handoff(bad)) << bad.dump();
        EXPECT_EQ(t.track_runtime_handoff(), before);
    }
}

// ---- remote results ----

class RemoteMerge : public ::testing::Test {
protected:
    // The clip folder against which remote folder paths are judged. The tests use it as a path
    // only and do not create it on disk.
    fs::path root = fs::path("/clips/shot010");
    pb::Promptbench live;
    pb::LayerPtr hero;
    // Signals of the live session in the order they arrive. Tests that create live layers of their
    // own clear this list or allow for the extra entry.
    std::vector<std::string> events;

    void SetUp() override {
        // Created before the listeners are connected, so the setup leaves no "added 1" in events.
        hero = live.create_layer("Hero");
        live.notifier->layer_added.connect([this](std::int64_t id) { events.push_back("added " + std::to_string(id)); });
        live.notifier->layer_changed.connect(
            [this](std::int64_t id) { events.push_back("changed " + std::to_string(id)); });
    }
    // The remote copy, as the job sent it back: a round trip of the live record.
    pb::Promptbench copy() const { return pb::Promptbench::from_dict(live.to_dict()); }
    // Options for a merge with this fixture's clip root; without an argument no track outcome is
    // sent along.
    pb::RemoteMergeOptions opts(std::optional<Json> runtime = std::nullopt) const {
        return {.track_runtime = std::move(runtime), .clip_root = root};
    }
};

TEST_F(RemoteMerge, NothingToMerge) {
    // A null remote is accepted and means that there is no result: nothing is added and no signal
    // goes out.
    EXPECT_TRUE(live.merge_remote_result(nullptr, opts()).added.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(RemoteMerge, NewLayerIsAppended) {
    pb::Promptbench remote = copy();
    auto car = remote.create_layer("Car");
    // One folder is absolute and inside the clip root, the other relative. Both are accepted and
    // must stay spelled as they were sent.
    car->alpha_dir = (root / "alpha/car").string();
    car->masks_dir_str = "masks/car";
    auto wheel = remote.allocate_object("wheel", 3, pb::ObjectOrigin::POINT, car->object_id);
    // Set through the layer, while the instance holds the keyframes; the layer's map is a mirror
    // that the merge has to fill again on the live side.
    remote.get_or_create_keyframe(car->object_id, 5)->prompt.texts = {"car"};
    hero->name = "Car 1";  // renamed live meanwhile: the new layer's name is taken
    live.notifier->layer_added.connect([&](std::int64_t id) {
        // Signals go out after the sync: the new layer's mirror is already filled.
        EXPECT_TRUE(live.get_layer(id)->keyframes.contains(5));
    });

    const auto result = live.merge_remote_result(&remote, opts());
    EXPECT_EQ(result.added, Ids{car->object_id});
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(live.layers.back(), car);  // the record itself is taken over
    EXPECT_EQ(car->object_id, 2);
    EXPECT_EQ(car->name, "Car 2");
    EXPECT_EQ(car->alpha_dir, std::optional<std::string>((root / "alpha/car").string()));
    EXPECT_EQ(car->masks_dir_str, std::optional<std::string>("masks/car"));
    // The instance is taken over as the same object too, so the test's pointers car and wheel
    // refer to live records from here on.
    EXPECT_EQ(*live.objects.get(wheel->sam3_obj_id), wheel);
    EXPECT_EQ(events, (std::vector<std::string>{"added 2"}));
}

// The live session handed out instance ids after the copy was sent; the job made a new
// layer and instances under the same ids. They take fresh ids with their keyframes, and
// the live layer keeps its instances.
TEST_F(RemoteMerge, NewLayerWhoseIdsWereHandedOutLiveIsRenumbered) {
    // The copy is taken before the live instances are made. Both sessions then count on from the
    // same number, and ids 2 and 3 are handed out on each side for different things.
    pb::Promptbench remote = copy();
    auto live_second = live.add_instance(hero->object_id, "live 2");  // id 2
    auto live_third = live.add_instance(hero->object_id, "live 3");   // id 3
    ASSERT_EQ(live_second->sam3_obj_id, 2);
    ASSERT_EQ(live_third->sam3_obj_id, 3);
    auto car = remote.create_layer("Car");  // id 2 in the copy
    auto wheel = remote.add_instance(car->object_id, "wheel");  // id 3 in the copy
    ASSERT_EQ(car->object_id, 2);
    ASSERT_EQ(wheel->sam3_obj_id, 3);
    car->masks_dir_str = "alpha/Hard/car";
    remote.get_or_create_keyframe(car->object_id, 5)->prompt.texts = {"car"};
    // Placed on the second instance itself, as the layer's keyframes belong to the primary. Both
    // kinds must survive the renumbering.
    wheel->keyframes.set(7, pb::Keyframe::make(7));
    // Written in the job's numbering, with layer 2 and instance 3. The merge has to translate
    // these ids before it stores the outcome, or they would point at live instances.
    const Json runtime{
        {"resume_checkpoints", {{{"layer_id", 2}, {"obj_id", 3}, {"frame_index", 7}}}},
        {"track_lost_frames", {{"2", {9}}}},
    };

    const auto result = live.merge_remote_result(&remote, opts(runtime));
    ASSERT_EQ(result.added.size(), 1u);
    // The result reports the id under which the layer now lives, not the one the job used;
    // renumbered_layers holds the old and new id as a pair.
    const std::int64_t car_id = result.added.front();
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(car->object_id, car_id);
    EXPECT_FALSE(car_id == 2 || car_id == 3);
    EXPECT_EQ(result.renumbered_layers, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, car_id}}));
    ASSERT_EQ(car->member_obj_ids.size(), 2u);
    EXPECT_EQ(car->member_obj_ids[0], car_id);  // the primary stays under the layer's id
    const std::int64_t wheel_id = car->member_obj_ids[1];
    EXPECT_FALSE(wheel_id == 2 || wheel_id == 3 || wheel_id == car_id);
    EXPECT_EQ(*live.objects.get(wheel_id), wheel);
    EXPECT_EQ(wheel->sam3_obj_id, wheel_id);
    EXPECT_EQ(wheel->parent_layer_id, car_id);
    EXPECT_TRUE(wheel->keyframes.contains(7));
    EXPECT_TRUE(car->keyframes.contains(5));  // the primary's keyframes, through the mirror
    EXPECT_EQ(car->masks_dir_str, std::optional<std::string>("alpha/Hard/car"));

    // The live layer keeps its own instances.
    EXPECT_EQ(hero->member_obj_ids, (Ids{1, 2, 3}));
    EXPECT_EQ(*live.objects.get(2), live_second);
    EXPECT_EQ(*live.objects.get(3), live_third);
    EXPECT_EQ(live_second->parent_layer_id, hero->object_id);

    // The outcome follows the new ids.
    ASSERT_EQ(live._resume_checkpoints.size(), 1u);
    EXPECT_EQ(live._resume_checkpoints[0]["layer_id"], car_id);
    EXPECT_EQ(live._resume_checkpoints[0]["obj_id"], wheel_id);
    EXPECT_TRUE(live._track_lost_frames.contains(car_id));

    // Both counters lie past every id in use.
    for (std::int64_t id : {std::int64_t{3}, car_id, wheel_id}) {
        EXPECT_GT(live.next_object_id, id);
        EXPECT_GT(live.next_sam3_obj_id, id);
    }
}

TEST_F(RemoteMerge, StaleAndClashingLayersAreRefusedAndReported) {
    tsy::logging::LogCapture log;
    pb::Promptbench remote = copy();
    // Here a live layer holds id 2, not just an instance as in the test before. With a differing
    // uid that means refusal, not a new number.
    auto gone = remote.create_layer("Late");  // id 2 remotely
    // A layer that exists on both sides is matched by id and uid together, so changing the remote
    // uid alone makes the result for layer 1 stale.
    remote.get_layer(hero->object_id)->artifact_uid = "replaced-remotely";
    live.create_layer("Newer");  // id 2 locally, another uid: the remote id 2 is stale
    auto twin = remote.create_layer("Twin");
    twin->artifact_uid = hero->artifact_uid;  // a new id whose uid is live layer 1's
    remote.get_or_create_keyframe(gone->object_id, 1);
    remote._resume_checkpoints.clear();

    // Names just the two refused layers, so any trace of it in the live session would show that
    // the outcome slipped past the refusal.
    const Json runtime{{"track_lost_frames", {{"2", {5}}, {"1", {6}}}}};
    const auto before_counter = live.next_object_id;
    const auto result = live.merge_remote_result(&remote, opts(runtime));
    EXPECT_TRUE(result.added.empty());
    ASSERT_EQ(result.refused.size(), 3u);
    EXPECT_FALSE(result.complete());
    // Refusals are listed in the order of the remote layer list: the stale layer 1, the stale
    // layer 2, then the new layer with the borrowed uid.
    EXPECT_EQ(result.refused[0].object_id, hero->object_id);
    EXPECT_EQ(result.refused[1].object_id, 2);
    EXPECT_EQ(result.refused[2].object_id, twin->object_id);
    EXPECT_TRUE(log.contains("Ignoring stale remote result for layer 2: live uid "));
    EXPECT_TRUE(log.contains("Ignoring remote layer " + std::to_string(twin->object_id) +
                             ": artifact_uid already belongs to live layer 1"));
    EXPECT_EQ(live.layers.size(), 2u);
    EXPECT_EQ(live.next_object_id, before_counter);  // nothing accepted: counters stay
    EXPECT_TRUE(live._track_lost_frames.empty());    // nor is the outcome applied
    EXPECT_TRUE(events.size() == 1);                 // only the local create_layer
}

TEST_F(RemoteMerge, MatchedLayerTakesItsOutputs) {
    auto other = live.create_layer("Other");
    // Set before the copy, so that the live map has frame 1 while the remote map below is replaced
    // by one with frame 2. The merged layer must end up with both frames.
    live.set_layer_crop_boxes(hero->object_id, Boxes{{1, {0.1, 0.1, 0.2, 0.2}}});
    pb::Promptbench remote = copy();
    auto r_hero = remote.get_layer(hero->object_id);
    r_hero->masks_dir_str = (root / "alpha/Hard/layer_1").string();
    r_hero->alpha_dir = "alpha/soft";
    r_hero->crop_boxes = {{2, {0.3, 0.3, 0.4, 0.4}}};
    r_hero->member_obj_ids = {hero->object_id, 50};
    // Instance 50 is listed among the remote members and has a record of its own, so the live
    // session can take over both the membership and the record.
    remote.objects.set(50, std::make_shared<pb::ObjectMeta>(pb::ObjectMeta{.sam3_obj_id = 50, .parent_layer_id = 1}));
    // Same id as the live primary but with another label, to show which side wins when both hold a
    // record.
    remote.objects.set(hero->object_id, std::make_shared<pb::ObjectMeta>(pb::ObjectMeta{.sam3_obj_id = 1, .label = "remote"}));
    auto r_other = remote.get_layer(other->object_id);
    r_other->merged_source_ids = {1};  // a list only: written, but no change of outputs
    // Both counters are raised apart from each other, 60 and 61, so a mix-up between the layer
    // counter and the instance counter would show.
    remote.next_object_id = 60;
    remote.next_sam3_obj_id = 61;
    // Drops the entry caused by creating the second live layer, leaving just what the merge sends.
    events.clear();

    tsy::logging::LogCapture log;
    const auto result = live.merge_remote_result(&remote, opts());
    EXPECT_TRUE(result.added.empty());
    // The second layer is missing here although its source list was written: changed reports new
    // outputs, not every field that was touched.
    EXPECT_EQ(result.changed, Ids{hero->object_id});
    EXPECT_EQ(hero->masks_dir_str, r_hero->masks_dir_str);
    EXPECT_FALSE(hero->alpha_dir.has_value());
    EXPECT_TRUE(log.contains("Farm result for layer 1 carries an alpha dir on a 'sam' layer; not binding it"));
    EXPECT_EQ(hero->crop_boxes.size(), 2u);
    EXPECT_EQ(hero->member_obj_ids, (Ids{1, 50}));
    EXPECT_EQ((*live.objects.get(1))->label, "");  // the live record wins
    EXPECT_TRUE(live.objects.contains(50));
    EXPECT_EQ(other->merged_source_ids, Ids{1});
    EXPECT_EQ(live.next_object_id, 60);
    EXPECT_EQ(live.next_sam3_obj_id, 61);
    EXPECT_EQ(events, (std::vector<std::string>{"changed 1"}));
}

TEST_F(RemoteMerge, FoldersOutsideTheClipAreNotBound) {
    pb::Promptbench remote = copy();
    remote.get_layer(hero->object_id)->masks_dir_str = "/elsewhere/masks";
    auto made = remote.create_layer("Car");
    // A relative path is resolved before it is judged; this one climbs out of the clip root and is
    // treated like the absolute paths outside it.
    made->masks_dir_str = "../../outside";
    made->alpha_dir = "/tmp/alpha";
    auto inside = remote.create_layer("Inside");
    inside->masks_dir_str = "alpha/Hard/layer_3";

    tsy::logging::LogCapture log;
    const auto result = live.merge_remote_result(&remote, opts());
    // A folder that is turned down does not turn down its layer. Both new layers are added, and
    // the affected one just arrives without its folders.
    EXPECT_EQ(result.added, (Ids{made->object_id, inside->object_id}));
    EXPECT_FALSE(hero->masks_dir_str.has_value());
    EXPECT_FALSE(made->masks_dir_str.has_value());
    EXPECT_FALSE(made->alpha_dir.has_value());
    EXPECT_EQ(inside->masks_dir_str, std::optional<std::string>("alpha/Hard/layer_3"));
    // One folder from the first layer and two from the new one. Unbound folders alone make
    // complete() false, even though no layer was refused.
    EXPECT_EQ(result.unbound_dirs.size(), 3u);
    EXPECT_FALSE(result.complete());
    EXPECT_TRUE(log.contains("does not lie inside the clip root"));

    // Without a clip root nothing can be vouched for, so nothing is bound (neither Hero's
    // folder nor the one the copy carries for "Inside").
    pb::Promptbench remote2 = copy();
    remote2.get_layer(hero->object_id)->masks_dir_str = (root / "m").string();
    EXPECT_EQ(live.merge_remote_result(&remote2, {}).unbound_dirs.size(), 2u);
    EXPECT_FALSE(hero->masks_dir_str.has_value());
}

TEST_F(RemoteMerge, TrackOutcomeIsNarrowedToAcceptedLayers) {
    auto stale_live = live.create_layer("Stale");
    pb::Promptbench remote = copy();
    // Makes the second layer's result stale, so the outcome below mixes ids of a matched, a newly
    // added and a refused layer.
    remote.get_layer(stale_live->object_id)->artifact_uid = "other-identity";
    auto added = remote.create_layer("Added");
    auto extra = remote.allocate_object("", 0, pb::ObjectOrigin::TEXT, hero->object_id);
    // The live instance 1 and the remote one differ in identity for the record naming obj 1.
    (*remote.objects.get(hero->object_id))->instance_uid = "remote-instance";

    // Json object keys are strings, so the per-layer maps in the record need the ids in text form.
    const std::string h = std::to_string(hero->object_id), st = std::to_string(stale_live->object_id),
                      ad = std::to_string(added->object_id);
    // Of the five checkpoints the first and third survive. The second names an instance whose uid
    // differs between the sides, the fourth a refused layer, and the fifth no layer at all. The
    // per-layer maps lose the refused layer's key in the same way.
    const Json runtime{
        {"resume_checkpoints",
         {Json{{"layer_id", hero->object_id}},                                   // no obj_id: kept
          Json{{"layer_id", hero->object_id}, {"obj_id", hero->object_id}},       // instance uids differ
          Json{{"layer_id", hero->object_id}, {"obj_id", extra->sam3_obj_id}},    // taken over: same record
          Json{{"layer_id", stale_live->object_id}, {"obj_id", nullptr}},         // stale layer
          Json{{"obj_id", nullptr}}}},                                            // no layer
        {"partial_track_stop", {{"frame", 9}}},
        {"partial_track_masks_saved", 3},
        {"vram_rollovers", {Json{{"frame", 2}}}},
        {"track_lost_frames", {{h, {1}}, {st, {2}}, {ad, {3}}}},
        {"track_layer_bboxes", {{st, {0.1, 0.1, 0.2, 0.2}}, {ad, {0.3, 0.3, 0.4, 0.4}}}},
        {"track_checkpoints_cleared", {Json{{"direction", "forward"}, {"layer_ids", {stale_live->object_id, hero->object_id}}},
                                       Json{{"direction", nullptr}, {"layer_ids", {stale_live->object_id}}},
                                       Json{{"direction", nullptr}}}},
    };
    // A copy to compare with afterwards: narrowing must work on its own data and leave the
    // caller's record as it was.
    const Json untouched = runtime;
    const auto result = live.merge_remote_result(&remote, opts(runtime));
    EXPECT_EQ(runtime, untouched);
    EXPECT_EQ(result.refused.size(), 1u);
    ASSERT_EQ(live._resume_checkpoints.size(), 2u);
    EXPECT_FALSE(live._resume_checkpoints[0].contains("obj_id"));
    EXPECT_EQ(live._resume_checkpoints[1]["obj_id"], extra->sam3_obj_id);
    EXPECT_EQ(live._track_lost_frames.keys(), (Ids{hero->object_id, added->object_id}));
    EXPECT_EQ(live._track_layer_bboxes.keys(), Ids{added->object_id});
    // Cleared-checkpoint entries are not dropped, only their id lists are narrowed: [stale, first]
    // becomes [first], [stale] becomes [], and an entry without a list gets an empty one.
    ASSERT_EQ(live._track_checkpoints_cleared.size(), 3u);
    EXPECT_EQ(live._track_checkpoints_cleared[0]["layer_ids"], Json::array({hero->object_id}));
    EXPECT_EQ(live._track_checkpoints_cleared[0]["direction"], "forward");
    EXPECT_EQ(live._track_checkpoints_cleared[1]["layer_ids"], Json::array());
    EXPECT_EQ(live._track_checkpoints_cleared[2]["layer_ids"], Json::array());
    // Values that name no layer, such as this count and the rollover list, pass through
    // unfiltered.
    EXPECT_EQ(live._partial_track_masks_saved, 3);
    EXPECT_EQ(live._vram_rollovers.size(), 1u);
}

TEST_F(RemoteMerge, OutcomeOfAnEmptyRemoteIsApplied) {
    // A session with no layers at all. Nothing is refused, so the outcome still goes in, unlike
    // the case where every remote layer was turned down.
    pb::Promptbench remote;
    const Json runtime{{"partial_track_masks_saved", 7},
                       {"resume_checkpoints", {Json{{"layer_id", 1}}}},
                       {"track_checkpoints_cleared", {Json{{"layer_ids", {1}}}}}};
    live.next_object_id = 9;
    remote.next_object_id = 12;
    live.merge_remote_result(&remote, opts(runtime));
    EXPECT_EQ(live._partial_track_masks_saved, 7);
    // Layer 1 exists live but was not part of this remote result, so the checkpoint that names it
    // is dropped and its id leaves the cleared list.
    EXPECT_TRUE(live._resume_checkpoints.empty());
    EXPECT_EQ(live._track_checkpoints_cleared[0]["layer_ids"], Json::array());
    EXPECT_EQ(live.next_object_id, 9);  // nothing accepted
}

TEST_F(RemoteMerge, CountersRiseOnlyWhenSomethingIsAccepted) {
    struct Case {
        std::int64_t live_counter, remote_counter, expected;
    };
    // The higher counter wins: 9 against 12 gives 12, while 15 against 12 stays at 15. The
    // accepted layer is the matched first one; no new layer is needed for the counter to rise.
    for (const auto& c : {Case{9, 12, 12}, Case{15, 12, 15}}) {
        pb::Promptbench remote = copy();
        live.next_object_id = c.live_counter;
        remote.next_object_id = c.remote_counter;
        live.merge_remote_result(&remote, opts());
        EXPECT_EQ(live.next_object_id, c.expected);
    }
}

TEST_F(RemoteMerge, ThrowingSlotsDoNotStopTheOtherSignals) {
    pb::Promptbench remote = copy();
    auto a = remote.create_layer("A");
    auto b = remote.create_layer("B");
    remote.get_layer(hero->object_id)->masks_dir_str = "alpha/Hard/layer_1";
    // Connected after the fixture's recording slots. With three signals to send, each throw must
    // be contained so that the following signals still go out.
    live.notifier->layer_added.connect([](std::int64_t) { throw std::runtime_error("slot"); });
    live.notifier->layer_changed.connect([](std::int64_t) { throw std::runtime_error("slot"); });
    events.clear();
    const auto result = live.merge_remote_result(&remote, opts());
    EXPECT_EQ(result.added, (Ids{a->object_id, b->object_id}));
    // Signals for added layers come first, in list order, followed by those for changed layers.
    EXPECT_EQ(events, (std::vector<std::string>{"added " + std::to_string(a->object_id),
                                                "added " + std::to_string(b->object_id), "changed 1"}));
}

TEST_F(RemoteMerge, TwoRemoteLayersWithOneNewId) {
    pb::Promptbench remote = copy();
    auto first = remote.create_layer("A");
    // The clone keeps both id and uid, so it counts as the same layer as the first. Its folder is
    // taken over by the record already accepted, and added lists the id once.
    pb::Layer same_uid = first->clone();
    same_uid.masks_dir_str = "alpha/Hard/layer_2";
    remote.layers.push_back(std::make_shared<pb::Layer>(std::move(same_uid)));
    auto other_uid = std::make_shared<pb::Layer>(first->clone());
    // Same new id but another identity: the first record already holds the number, so this one is
    // refused rather than renumbered.
    other_uid->artifact_uid = "a-different-layer";
    remote.layers.push_back(other_uid);
    const auto result = live.merge_remote_result(&remote, opts());
    EXPECT_EQ(result.added, Ids{first->object_id});
    EXPECT_EQ(first->masks_dir_str, std::optional<std::string>("alpha/Hard/layer_2"));
    ASSERT_EQ(result.refused.size(), 1u);
    EXPECT_EQ(result.refused[0].object_id, first->object_id);
}

// The job split its layer into a second instance while the live session handed the same id
// to a new layer: the job's instance moves to a fresh id, and each layer keeps its own.
TEST_F(RemoteMerge, AnInstanceTheJobMadeForAMatchedLayerUnderAnIdHandedOutLiveIsRenumbered) {
    pb::Promptbench remote = copy();
    // Both sides count on from the copy, so this instance and the live layer made next each get id
    // 2.
    auto split = remote.add_instance(hero->object_id, "split");
    auto sign = live.create_layer("Sign");
    ASSERT_EQ(split->sam3_obj_id, 2);
    ASSERT_EQ(sign->object_id, 2);
    // Kept so that the check after the merge can compare the object itself, not just its id.
    const auto sign_primary = *live.objects.get(2);
    // Uses the job's instance id 2, which live belongs to the other layer. After the merge the
    // checkpoint must follow the instance to its new number.
    const Json runtime{{"resume_checkpoints", {{{"layer_id", 1}, {"obj_id", 2}, {"frame_index", 4}}}}};

    const auto result = live.merge_remote_result(&remote, opts(runtime));
    EXPECT_TRUE(result.added.empty());
    ASSERT_EQ(result.renumbered_instances.size(), 1u);
    const std::int64_t moved = result.renumbered_instances[0].second;
    EXPECT_EQ(result.renumbered_instances[0].first, 2);
    EXPECT_FALSE(moved == 1 || moved == 2);
    EXPECT_EQ(hero->member_obj_ids, (Ids{1, moved}));
    EXPECT_EQ(*live.objects.get(moved), split);
    EXPECT_EQ(split->sam3_obj_id, moved);
    EXPECT_EQ(sign->member_obj_ids, Ids{2});
    EXPECT_EQ(*live.objects.get(2), sign_primary);
    EXPECT_EQ(sign_primary->parent_layer_id, std::optional<std::int64_t>(2));
    ASSERT_EQ(live._resume_checkpoints.size(), 1u);
    EXPECT_EQ(live._resume_checkpoints[0]["obj_id"], moved);
    EXPECT_GT(live.next_sam3_obj_id, moved);
}

// ---- a job's session back into its project file ----

// The job worked on the session as the project file held it at its start; at its end the
// file may hold edits made meanwhile. The job's outcome on its layer goes in, and what was
// added or removed meanwhile stays so.
TEST(PutJobSession, TheJobsOutcomeJoinsWhatWasEditedMeanwhile) {
    // One kind of edit made while the job was running, with the layer names expected in the stored
    // session.
    struct Case {
        const char* name;
        std::function<void(pb::Promptbench&)> meanwhile;
        std::vector<std::string> names;
    };
    // The literals refer to the start built below: layers 1 and 2, and instance 3 on layer 2.
    // create_layer adds a number to the name, hence "Hero 1".
    const Case cases[] = {
        {"nothing edited", [](pb::Promptbench&) {}, {"Hero 1", "Extra 1"}},
        {"a layer added", [](pb::Promptbench& s) { s.create_layer("Sign"); }, {"Hero 1", "Extra 1", "Sign 1"}},
        {"a layer deleted", [](pb::Promptbench& s) { s._delete_layer_record(2); }, {"Hero 1"}},
        {"an instance removed", [](pb::Promptbench& s) { s.remove_object(3); }, {"Hero 1", "Extra 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pb::Promptbench start;
        start.create_layer("Hero");
        start.create_layer("Extra");
        start.add_instance(2, "second");  // id 3
        // The common starting point: the job's session and the edited session are both read from
        // it, so ids and uids agree unless one side changes them.
        const Json started_from = start.to_dict();
        Json doc{{"name", "shot"}, {pb::Promptbench::PROJECT_KEY, started_from}};

        pb::Promptbench job = pb::Promptbench::from_dict(started_from);
        // The job's contribution is one crop box on layer 1 and a new run id. None of the edits in
        // the table touches that layer, so both must arrive in all four cases.
        job.update_layer_crop_boxes(1, {{0, {0.1, 0.1, 0.4, 0.5}}});
        const std::string run_id = job.begin_new_run();
        pb::Promptbench now = pb::Promptbench::from_dict(started_from);
        c.meanwhile(now);
        // The document now holds the edited session, no longer the one the job was given.
        doc[pb::Promptbench::PROJECT_KEY] = now.to_dict();

        // Updates doc in place. In the deletion case the job still has layer 2 and the document
        // does not; started_from shows that the layer existed at the start, so it was deleted
        // meanwhile and is not a new layer of the job.
        pb::Promptbench::put_job_session(doc, started_from, job, fs::path("/clips/shot010"));
        // Keys beside the session's own entry are left as they were.
        EXPECT_EQ(doc.at("name"), "shot");
        const pb::Promptbench stored = pb::Promptbench::from_dict(doc.at(pb::Promptbench::PROJECT_KEY));
        std::vector<std::string> names;
        for (const auto& layer : stored.layers) names.push_back(layer->name);
        EXPECT_EQ(names, c.names);
        ASSERT_TRUE(stored.get_layer(1));
        EXPECT_EQ(stored.get_layer(1)->crop_boxes.size(), 1u) << "the job's outcome on its layer";
        EXPECT_EQ(stored.run_id, run_id);
        // Compared with the edited session, not with a fixed value, since whether instance 3 still
        // exists depends on the edit: the job's copy has it each time and must not bring it back.
        EXPECT_EQ(stored.objects.contains(3), now.objects.contains(3));
    }
}

}  // namespace session_merge_test
