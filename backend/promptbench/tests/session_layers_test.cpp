/*
 * Checks how a Promptbench session hands out ids, mirrors key frames between layers and their
 * instances, keeps names apart and copies layers and folders. Layers and instances draw on one run
 * of ids, so the numbers expected in a test depend on the order in which it creates things. The
 * tests act through the session and then read its layer list, object records and counters
 * directly. SignalLog hears only what is emitted after it is connected, so it is built just before
 * the calls it is meant to watch. The copying tests start from one prepared layer with three
 * instances.
 */
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/promptbench/session.h"

namespace session_layers_test {

namespace pb = tsy::promptbench;
using tsy::Json;
using Ids = std::vector<std::int64_t>;

// Records every signal of a session's notifier as text, in emit order.
struct SignalLog {
    std::vector<std::string> events;
    // The connected functions hold the address of this log. It must not be copied or moved, and it
    // has to stay alive for as long as the session may still emit.
    explicit SignalLog(pb::Promptbench& s) {
        s.notifier->layer_added.connect([this](std::int64_t id) { events.push_back("added " + std::to_string(id)); });
        s.notifier->layer_changed.connect(
            [this](std::int64_t id) { events.push_back("changed " + std::to_string(id)); });
        s.notifier->layer_removed.connect(
            [this](std::int64_t id) { events.push_back("removed " + std::to_string(id)); });
    }
};

Ids ids_of(const pb::LayerList& layers) {
    Ids out;
    for (const auto& l : layers) out.push_back(l->object_id);
    return out;
}

TEST(SessionLayers, CreateLayerUsesOneIdForLayerAndPrimary) {
    pb::Promptbench s;
    SignalLog log(s);
    // The given name is only a base: the first "Person" becomes "Person 1".
    auto layer = s.create_layer("Person");
    EXPECT_EQ(layer->object_id, 1);
    EXPECT_EQ(layer->name, "Person 1");
    EXPECT_EQ(layer->member_obj_ids, Ids{1});
    EXPECT_TRUE(std::regex_match(*layer->color, std::regex("#[0-9A-F]{6}")));
    // The lookup yields a wrapped shared pointer, hence two dereferences: the first reaches the
    // pointer, the second the record.
    const auto& primary = **s.objects.get(1);
    EXPECT_EQ(primary.sam3_obj_id, 1);
    EXPECT_EQ(primary.origin_kind, "manual");
    EXPECT_EQ(primary.parent_layer_id, 1);
    // Both counters move past the new id together, so neither a layer nor an instance can be given
    // 1 again.
    EXPECT_EQ(s.next_object_id, 2);
    EXPECT_EQ(s.next_sam3_obj_id, 2);
    EXPECT_EQ(log.events, (std::vector<std::string>{"added 1"}));
    EXPECT_EQ(*s.create_layer("Car", "#123456")->color, "#123456");
}

TEST(SessionLayers, LayersAndInstancesShareOneIdSpace) {
    pb::Promptbench s;
    auto first = s.create_layer("A");
    // The instance takes id 2 and is appended to its parent's members, which pushes the next layer
    // on to id 3.
    auto extra = s.allocate_object("wheel", 7, pb::ObjectOrigin::POINT, first->object_id);
    auto second = s.create_layer("B");
    EXPECT_EQ(first->object_id, 1);
    EXPECT_EQ(extra->sam3_obj_id, 2);
    EXPECT_EQ(extra->origin_frame, 7);
    EXPECT_EQ(first->member_obj_ids, (Ids{1, 2}));
    EXPECT_EQ(second->object_id, 3);

    // No layer has id 99. The instance is still registered and keeps 99 as its parent, but no
    // member list changes.
    auto loose = s.allocate_object("", 0, pb::ObjectOrigin::TEXT, 99);
    EXPECT_TRUE(s.objects.contains(loose->sam3_obj_id));
    EXPECT_EQ(loose->parent_layer_id, 99);
    EXPECT_EQ(first->member_obj_ids, (Ids{1, 2}));
}

TEST(SessionLayers, AllocationNeverReplacesAnInstanceOrTakesAListedId) {
    // Counters that lag behind the ids in use (a session built by hand, or a record edited
    // outside the application) must not make a new record replace a registered one.
    pb::Promptbench s;
    // This layer is built by hand: it lists 5 and 2 as members, but neither has a record. The
    // allocator has to avoid such ids as well as registered ones.
    auto owner = std::make_shared<pb::Layer>(pb::LayerFields{.object_id = 5, .name = "owner", .color = "#FFFFFF",
                                                             .member_obj_ids = {5, 2}});
    s.layers.push_back(owner);
    s.objects.set(1, std::make_shared<pb::ObjectMeta>(pb::ObjectMeta{.sam3_obj_id = 1, .label = "loose"}));
    s.next_object_id = 1;
    s.next_sam3_obj_id = 1;

    auto made = s.create_layer("New");
    EXPECT_EQ(made->object_id, 3);  // 1 is registered, 2 is listed by layer 5
    EXPECT_EQ((*s.objects.get(1))->label, "loose");
    EXPECT_EQ(s.next_object_id, 4);

    // Only the instance counter is wound back this time. Ids 1 and 3 are registered and 2 is
    // listed by the owner layer, so the next free id is 4.
    s.next_sam3_obj_id = 1;
    auto instance = s.allocate_object("x", 0);
    EXPECT_EQ(instance->sam3_obj_id, 4);
    EXPECT_EQ((*s.objects.get(1))->label, "loose");
}

TEST(SessionLayers, RemoveObject) {
    pb::Promptbench s;
    auto a = s.create_layer("A");
    auto extra = s.allocate_object("", 0, pb::ObjectOrigin::TEXT, a->object_id);
    a->member_obj_ids.push_back(40);  // listed, never registered
    // Without a record there is nothing to remove: the call returns false and must leave the
    // listed id 40 where it is.
    EXPECT_FALSE(s.remove_object(40));
    EXPECT_EQ(a->member_obj_ids, (Ids{1, 2, 40}));
    // Taking away the primary instance removes 1 from the members, but the layer stays and is
    // still found under id 1.
    EXPECT_TRUE(s.remove_object(1));
    EXPECT_EQ(a->member_obj_ids, (Ids{2, 40}));
    EXPECT_EQ(s.get_layer(1), a);
    // A freed id is not given out again: the counter stays at 3 although 1 no longer has a record.
    EXPECT_EQ(s.next_object_id, 3);
    (void)extra;
}

TEST(SessionLayers, Lookups) {
    pb::Promptbench s;
    auto a = s.create_layer("A");
    auto b = s.create_layer("B");
    // Ids may arrive as JSON text. Surrounding blanks are ignored, so " 1 " finds layer 1, while
    // text that is no number finds nothing and does not throw.
    EXPECT_EQ(s.get_layer(Json("2")), b);
    EXPECT_EQ(s.get_layer(Json(" 1 ")), a);
    EXPECT_EQ(s.get_layer(Json("x")), nullptr);
    EXPECT_EQ(s.get_layer(9), nullptr);
    EXPECT_EQ(s.get_active_layer(), nullptr);
    s.active_layer_id = 2;
    EXPECT_EQ(s.get_active_layer(), b);
    // An active id that matches no layer gives a null pointer, just like having no active layer.
    s.active_layer_id = 77;
    EXPECT_EQ(s.get_active_layer(), nullptr);
}

TEST(SessionLayers, MirrorSync) {
    tsy::logging::LogCapture log;
    pb::Promptbench s;
    auto plain = s.create_layer("plain");
    auto pair = s.create_layer("pair");
    auto second = s.allocate_object("", 0, pb::ObjectOrigin::TEXT, pair->object_id);
    auto gap = s.create_layer("gap");
    auto folder = s.create_group("F");
    auto k1 = pb::Keyframe::make(1);
    auto k2 = pb::Keyframe::make(2);
    auto k9 = pb::Keyframe::make(9);
    (*s.objects.get(plain->object_id))->keyframes.set(1, k1);
    (*s.objects.get(pair->object_id))->keyframes.set(2, k2);
    second->keyframes.set(9, k9);
    // gap's first member has no record; its second one has.
    s.remove_object(gap->object_id);
    auto gap_second = s.allocate_object("", 0, pb::ObjectOrigin::TEXT, gap->object_id);
    // The members are now 500, which has no record, and then the new instance. The sync must pass
    // over 500 and take its keys from the first member that has one.
    gap->member_obj_ids.insert(gap->member_obj_ids.begin(), 500);
    gap_second->keyframes.set(4, pb::Keyframe::make(4));
    folder->keyframes.set(3, pb::Keyframe::make(3));

    s.sync_objects_to_layers();
    EXPECT_EQ(plain->keyframes.keys(), Ids{1});
    EXPECT_EQ(*plain->keyframes.get(1), k1);
    EXPECT_EQ(pair->keyframes.keys(), Ids{2});  // the second instance's key never shows
    EXPECT_EQ(gap->keyframes.keys(), Ids{4});
    // A folder has no instance to mirror, so the key put on it by hand above is cleared by the
    // sync.
    EXPECT_TRUE(folder->keyframes.empty());
    EXPECT_EQ(log.messages("backend.promptbench", tsy::logging::Level::warning).size(), 1u);

    // Same records, separate maps.
    k1->is_corrective = true;
    // The mirror holds the same key frame record as the instance, so an edit made through either
    // one shows in both.
    EXPECT_TRUE((*plain->keyframes.get(1))->is_corrective);
    (*s.objects.get(plain->object_id))->keyframes.set(6, pb::Keyframe::make(6));
    // The maps are separate, so a key added to the instance reaches the mirror only at the next
    // sync.
    EXPECT_FALSE(plain->keyframes.contains(6));

    // Mirror wins: an empty mirror empties the primary; a layer whose primary has no
    // record is skipped.
    plain->keyframes.clear();
    s.sync_layers_to_objects();
    EXPECT_TRUE((*s.objects.get(plain->object_id))->keyframes.empty());
    EXPECT_EQ(gap_second->keyframes.keys(), Ids{4});
    // Only the primary takes part in either direction; the second instance keeps its own key 9
    // throughout.
    EXPECT_EQ(second->keyframes.keys(), Ids{9});
}

TEST(SessionLayers, NamesShareOneSpace) {
    pb::Promptbench s;
    // Folders and layers are numbered together, so the folder takes "Crowd 1" and the layer of the
    // same base name gets "Crowd 2".
    auto folder = s.create_group("Crowd");
    auto layer = s.create_layer("Crowd");
    EXPECT_EQ(folder->name, "Crowd 1");
    EXPECT_EQ(layer->name, "Crowd 2");
    // Setting the name directly skips the numbering. The trailing blank is kept and shows up
    // unchanged in the set of taken names.
    layer->name = "Hero ";
    s.create_layer("x")->name = "";
    const auto taken = s.taken_layer_names();
    EXPECT_EQ(taken, (std::set<std::string>{"Crowd 1", "Hero ", ""}));
    // Names are compared exactly here: neither "hero" nor "Hero" equals the taken "Hero " with its
    // blank, so both come back unchanged.
    EXPECT_EQ(s.resolve_name("hero"), "hero");
    EXPECT_EQ(s.resolve_name("Hero"), "Hero");
    // A taken name that ends in a number is counted on, not given a second number. "Crowd 2" is
    // free again since the layer was renamed.
    EXPECT_EQ(s.resolve_name("Crowd 1"), "Crowd 2");
    // Passing an id leaves that layer's own name out of the comparison, so a layer can keep the
    // name it has.
    EXPECT_EQ(s.resolve_name("Crowd 1", folder->object_id), "Crowd 1");
    EXPECT_EQ(s.taken_layer_names(layer->object_id), (std::set<std::string>{"Crowd 1", ""}));
    EXPECT_TRUE(pb::Promptbench().taken_layer_names(3).empty());

    EXPECT_FALSE(s.name_refusal("Hero", layer->object_id).has_value());
    EXPECT_TRUE(s.name_refusal("Crowd-1").has_value());  // exports as Crowd_1, like "Crowd 1"
    EXPECT_TRUE(s.name_refusal("  ").has_value());
    EXPECT_FALSE(s.name_refusal("Crowd 1", folder->object_id).has_value());
}

// The prepared layer gets ids 1 to 3 for itself and its two extra instances, so the first copy
// starts at 4. Each instance has one key frame at 10 plus its id, with its own text: instance 2
// has "t2" at frame 12.
class Duplicate : public ::testing::Test {
protected:
    pb::Promptbench s;
    pb::LayerPtr src;
    void SetUp() override {
        src = s.create_layer("Hero");
        s.allocate_object("arm", 4, pb::ObjectOrigin::POINT, src->object_id);
        s.allocate_object("leg", 6, pb::ObjectOrigin::MASK, src->object_id);
        for (std::int64_t id : src->member_obj_ids) {
            auto key = s.get_or_create_keyframe(id, 10 + id);
            key->prompt.texts = {"t" + std::to_string(id)};
        }
        // The boxes, rectangles, lock and overlay value are settings a copy should take over. The
        // two directories and the done stamp belong to results of this very layer and must not
        // follow.
        src->crop_boxes = {{2, {0.1, 0.1, 0.2, 0.2}}};
        src->effect_rects = {{0.1, 0.1, 0.5, 0.5}};
        src->alpha_dir = "alpha/here";
        src->masks_dir_str = "masks/here";
        src->trimap_marks_done = {{1, "done"}};
        src->locked = true;
        src->overlay_alpha = 0.5;
    }
};

TEST_F(Duplicate, PlainLayerGetsNewIdentityAndCopiedWork) {
    SignalLog log(s);
    const auto pairs = s.duplicate_layer(src->object_id);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, src->object_id);
    const auto& copy = pairs[0].second;
    EXPECT_EQ(copy->object_id, 4);
    EXPECT_EQ(copy->name, "Hero 2");
    EXPECT_NE(copy->artifact_uid, src->artifact_uid);
    // The copy gets three new instances in the order of the source's members, so the entries can
    // be compared by position below.
    EXPECT_EQ(copy->member_obj_ids, (Ids{4, 5, 6}));
    EXPECT_TRUE(copy->locked);
    EXPECT_EQ(copy->overlay_alpha, 0.5);
    EXPECT_EQ(copy->crop_boxes, src->crop_boxes);
    EXPECT_EQ(copy->effect_rects, src->effect_rects);
    // A copy that kept these paths would share its result directories with the source, so it
    // starts without any.
    EXPECT_FALSE(copy->alpha_dir.has_value());
    EXPECT_FALSE(copy->masks_dir_str.has_value());
    EXPECT_TRUE(copy->trimap_marks_done.empty());
    EXPECT_TRUE(copy->merge_managed);

    const std::vector<std::string> labels = {"", "arm", "leg"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& from = **s.objects.get(src->member_obj_ids[i]);
        const auto& to = **s.objects.get(copy->member_obj_ids[i]);
        EXPECT_EQ(to.label, labels[i]);
        EXPECT_EQ(to.origin_frame, from.origin_frame);
        EXPECT_EQ(to.origin_kind, from.origin_kind);
        EXPECT_EQ(to.parent_layer_id, copy->object_id);
        EXPECT_NE(to.instance_uid, from.instance_uid);
        EXPECT_FALSE(to.tracked);
        ASSERT_EQ(to.keyframes.size(), 1u);
        // The key frames are equal in content, but the pointers must differ, or an edit on the
        // copy would change the source too.
        EXPECT_TRUE(pb::same_keyframes(to.keyframes, from.keyframes));
        EXPECT_NE(to.keyframes.begin()->second, from.keyframes.begin()->second);
    }
    // The copy's mirror holds its own primary's records.
    auto& copy_primary = **s.objects.get(copy->object_id);
    EXPECT_EQ(copy->keyframes.begin()->second, copy_primary.keyframes.begin()->second);
    auto added = s.get_or_create_keyframe(copy->object_id, 30);
    // The new key frame is put into the instance and its layer's mirror as one shared record, with
    // no sync needed in between.
    EXPECT_EQ(*copy->keyframes.get(30), added);
    EXPECT_FALSE((*s.objects.get(src->object_id))->keyframes.contains(30));
    // A whole layer is announced once, by its own id; the two further instances raise no signal.
    EXPECT_EQ(log.events, (std::vector<std::string>{"added 4"}));
}

TEST_F(Duplicate, NamesAndMissingRecords) {
    EXPECT_TRUE(s.duplicate_layer(99).empty());
    // A failed copy uses up no id: the counter still stands right after the prepared layer's
    // three.
    EXPECT_EQ(s.next_object_id, 4);
    EXPECT_EQ(s.duplicate_layer(src->object_id, "Stunt")[0].second->name, "Stunt");
    // The wanted name is used as it is while it is free. The second request finds "Stunt" taken
    // and gets "Stunt 1".
    EXPECT_EQ(s.duplicate_layer(src->object_id, "Stunt")[0].second->name, "Stunt 1");
    // An empty name counts as no wish: the name is derived from the source's "Hero 1", giving
    // "Hero 2".
    EXPECT_EQ(s.duplicate_layer(src->object_id, "")[0].second->name, "Hero 2");

    // A member without a record still gives the copy an instance at its place.
    src->member_obj_ids.push_back(300);
    const auto copy = s.duplicate_layer(src->object_id)[0].second;
    // The copy has as many members as the source, even with one unregistered, so positions keep
    // matching between the two.
    ASSERT_EQ(copy->member_obj_ids.size(), 4u);
    const auto& blank = **s.objects.get(copy->member_obj_ids[3]);
    EXPECT_EQ(blank.label, "");
    EXPECT_EQ(blank.origin_kind, "manual");
    EXPECT_TRUE(blank.keyframes.empty());

    // Without members: no instances, the mirror a deep copy.
    auto bare = std::make_shared<pb::Layer>(pb::LayerFields{.object_id = 200, .name = "bare", .color = "#FFFFFF"});
    bare->keyframes.set(1, pb::Keyframe::make(1));
    s.layers.push_back(bare);
    const auto bare_copy = s.duplicate_layer(200)[0].second;
    EXPECT_TRUE(bare_copy->member_obj_ids.empty());
    ASSERT_TRUE(bare_copy->keyframes.contains(1));
    // The mirror has no instance behind it here, so its records must be copied themselves; sharing
    // them would tie both layers together.
    EXPECT_NE(*bare_copy->keyframes.get(1), *bare->keyframes.get(1));
}

TEST_F(Duplicate, MergedLayerCopyIsNotManaged) {
    auto merged = s.add_merged_layer("Union", std::nullopt, {.source_layer_ids = Ids{src->object_id}});
    const auto copy = s.duplicate_layer(merged->object_id)[0].second;
    EXPECT_EQ(copy->merged_source_ids, merged->merged_source_ids);
    // The source ids are kept as a record of what was merged, but the uids are dropped and the
    // copy is not managed, unlike the merged layer's plain counterpart above.
    EXPECT_TRUE(copy->merged_source_uids.empty());
    EXPECT_FALSE(copy->merge_managed);
    EXPECT_EQ(copy->merge_purpose, "user");
}

TEST_F(Duplicate, FolderWithChildren) {
    auto other = s.create_layer("Other");
    auto folder = s.create_group("Team", {src->object_id, other->object_id});
    auto empty = s.create_group("Empty");
    SignalLog log(s);

    const auto pairs = s.duplicate_layer(folder->object_id);
    // One pair for each copied layer, as source id and copy: the folder comes first, then its
    // children in their order.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, folder->object_id);
    EXPECT_EQ(pairs[1].first, src->object_id);
    EXPECT_EQ(pairs[2].first, other->object_id);
    const std::int64_t copy_id = pairs[0].second->object_id;
    EXPECT_TRUE(pairs[0].second->is_group);
    EXPECT_EQ(pairs[1].second->group_id, copy_id);
    EXPECT_EQ(pairs[2].second->group_id, copy_id);
    // The original child stays in the original folder; only the copies point to the new one.
    EXPECT_EQ(src->group_id, folder->object_id);
    const auto n = s.layers.size();
    // The copies are appended to the layer list with the folder ahead of its children, the reverse
    // of the signal order, where the folder comes last.
    EXPECT_EQ(ids_of({s.layers[n - 3], s.layers[n - 2], s.layers[n - 1]}),
              (Ids{copy_id, pairs[1].second->object_id, pairs[2].second->object_id}));
    // Children announce themselves first; the folder copy last, once they all exist.
    EXPECT_EQ(log.events, (std::vector<std::string>{"added " + std::to_string(pairs[1].second->object_id),
                                                    "added " + std::to_string(pairs[2].second->object_id),
                                                    "added " + std::to_string(copy_id)}));

    log.events.clear();
    // A folder without children gives just its own pair and a single signal.
    EXPECT_EQ(s.duplicate_layer(empty->object_id).size(), 1u);
    EXPECT_EQ(log.events.size(), 1u);

    // A child copied alone stays in its folder, as its last child.
    const auto child_copy = s.duplicate_layer(other->object_id)[0].second;
    EXPECT_EQ(child_copy->group_id, folder->object_id);
    EXPECT_EQ(ids_of(s.group_children(folder->object_id)).back(), child_copy->object_id);
}

TEST_F(Duplicate, ThrowingListenerDoesNotStopIt) {
    // The exception must not get out of the copy call, because the new layer is already part of
    // the session and the caller still needs the returned pair.
    s.notifier->layer_added.connect([](std::int64_t) { throw std::runtime_error("listener"); });
    EXPECT_EQ(s.duplicate_layer(src->object_id).size(), 1u);
}

}  // namespace session_layers_test
