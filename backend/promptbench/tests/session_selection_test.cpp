/*
 * Checks which layers the selection, visibility, tracking and deletion queries of Promptbench
 * answer with, and in what order. Most sessions are assembled with entry and session_of, so
 * storage order, folder membership and flags are exactly as the test wrote them. Tests that need
 * instances, keyframes or record removal start from create_layer instead. Results are reduced to
 * ids, as vectors where order counts and as sets where it does not.
 */
#include <gtest/gtest.h>

#include "backend/promptbench/session.h"

namespace session_selection_test {

namespace pb = tsy::promptbench;
using Ids = std::vector<std::int64_t>;
using IdSet = std::set<std::int64_t>;

Ids ids_of(const pb::LayerList& layers) {
    Ids out;
    for (const auto& l : layers) out.push_back(l->object_id);
    return out;
}

// Gives a layer that is not a folder its own id as sole member when none are set, so object_id 3
// becomes "L3" with members {3}. A test that needs an empty list has to clear it afterwards, as
// LiveBounds does.
pb::LayerPtr entry(pb::LayerFields f) {
    f.name = "L" + std::to_string(f.object_id);
    f.color = "#FFFFFF";
    if (!f.is_group && f.member_obj_ids.empty()) f.member_obj_ids = {f.object_id};
    return std::make_shared<pb::Layer>(std::move(f));
}

// Puts layers straight into the list without create_layer, so next_object_id is raised by hand: a
// highest id of 30 leaves it at 31. No instances are stored.
pb::Promptbench session_of(std::vector<pb::LayerPtr> layers) {
    pb::Promptbench s;
    for (auto& l : layers) {
        s.next_object_id = std::max(s.next_object_id, l->object_id + 1);
        s.layers.push_back(std::move(l));
    }
    return s;
}

// Storage: 3 (child of folder 10), 1, folder 10, 2 (its child), empty folder 20, hidden and locked
// folder 30 with child 4.
pb::Promptbench tree() {
    return session_of({entry({.object_id = 3, .group_id = 10}), entry({.object_id = 1}),
                       entry({.object_id = 10, .is_group = true}), entry({.object_id = 2, .group_id = 10}),
                       entry({.object_id = 20, .is_group = true}),
                       entry({.object_id = 30, .visible = false, .locked = true, .is_group = true}),
                       entry({.object_id = 4, .group_id = 30})});
}

// A folder id is replaced by its children's ids, so an empty folder contributes nothing, while an
// id the session does not know stays in the result.
TEST(SessionSelection, ExpandSelection) {
    const pb::Promptbench s = tree();
    EXPECT_TRUE(s.expand_selection({}).empty());
    EXPECT_EQ(s.expand_selection({10}), (IdSet{2, 3}));
    // Top-level entries keep their storage order and children follow their folder, so 3 moves from
    // the front of the list to just below 10.
    EXPECT_EQ(ids_of(s.layer_display_order()), (Ids{1, 10, 3, 2, 20, 30, 4}));
    EXPECT_TRUE(s.expand_selection({20}).empty());
    EXPECT_EQ(s.expand_selection({99, 1}), (IdSet{1, 99}));
}

TEST(SessionSelection, SelectedLayersAndTheActiveOne) {
    pb::Promptbench s = tree();
    struct Case {
        const char* what;
        IdSet selected;
        std::optional<std::int64_t> active;
        Ids in_order;
        std::optional<std::int64_t> active_selected;
        std::optional<std::int64_t> active_in_selection;
    };
    // active_selected works on the expanded selection and falls back to its first layer: with
    // folder 10 selected, an active 2 gives 2 and no active layer gives 3. active_in_selection
    // takes the selected ids literally: the same active 2 gives nothing, while an active folder 10
    // gives 10.
    const Case cases[] = {
        {"nothing selected, an active layer", {}, 1, {}, std::nullopt, std::nullopt},
        {"stale ids only", {77, 78}, std::nullopt, {}, std::nullopt, std::nullopt},
        {"a folder: its children in display order", {10}, std::nullopt, {3, 2}, 3, std::nullopt},
        {"a folder, its child active", {10}, 2, {3, 2}, 2, std::nullopt},
        {"active outside the selection", {1, 2}, 4, {1, 2}, 1, std::nullopt},
        {"active and selected", {1, 2}, 2, {1, 2}, 2, 2},
        {"active folder selected as itself", {10}, 10, {3, 2}, 3, 10},
        {"active gone", {1}, 55, {1}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        s.selected_layer_ids = c.selected;
        s.active_layer_id = c.active;
        EXPECT_EQ(ids_of(s.selected_layers_in_order()), c.in_order) << c.what;
        EXPECT_EQ(s.selected_contract_ids(), c.in_order) << c.what;
        auto as = s.active_selected_layer();
        EXPECT_EQ(as ? std::optional<std::int64_t>(as->object_id) : std::nullopt, c.active_selected) << c.what;
        auto ais = s.active_layer_in_selection();
        EXPECT_EQ(ais ? std::optional<std::int64_t>(ais->object_id) : std::nullopt, c.active_in_selection) << c.what;
    }
}

TEST(SessionSelection, FolderCascade) {
    // Layer 3 names layer 2 as its group, but 2 is no folder, so 2 being hidden does not reach it.
    pb::Promptbench s = session_of({entry({.object_id = 10, .visible = false, .locked = true, .is_group = true}),
                                    entry({.object_id = 1, .group_id = 10}),
                                    entry({.object_id = 2, .visible = false}),
                                    entry({.object_id = 3, .group_id = 2}),
                                    entry({.object_id = 11, .is_group = true}),
                                    entry({.object_id = 4, .visible = false, .group_id = 11})});
    struct Case {
        std::int64_t id;
        bool visible, locked;
    };
    const Case cases[] = {{1, false, true}, {2, false, false}, {3, true, false}, {4, false, false}, {10, false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.effective_visible(*s.get_layer(c.id)), c.visible) << c.id;
        EXPECT_EQ(s.effective_locked(*s.get_layer(c.id)), c.locked) << c.id;
    }
    EXPECT_EQ(ids_of(s.visible_layers()), Ids{3});
    s.get_layer(10)->visible = true;
    EXPECT_EQ(ids_of(s.visible_layers()), (Ids{1, 3}));
    // Export ignores visibility and locks: hidden 2 and 4 count, and so does 1 in its locked
    // folder.
    EXPECT_EQ(s.exportable_layer_ids(), (IdSet{1, 2, 3, 4}));
    EXPECT_TRUE(pb::Promptbench().visible_layers().empty());
    EXPECT_TRUE(pb::Promptbench().exportable_layer_ids().empty());

    // The plate follows storage order, not display order.
    pb::Promptbench t = tree();
    EXPECT_EQ(ids_of(t.visible_layers()), (Ids{3, 1, 2}));
}

TEST(SessionSelection, TrackScope) {
    pb::Promptbench s = session_of({
        entry({.object_id = 1}),
        entry({.object_id = 2, .visible = false}),
        entry({.object_id = 3, .locked = true}),
        entry({.object_id = 4, .source = "external"}),
        entry({.object_id = 5, .source = "merged"}),
        entry({.object_id = 10, .is_group = true}),
        entry({.object_id = 6, .group_id = 10}),
        entry({.object_id = 11, .locked = true, .is_group = true}),
        entry({.object_id = 7, .group_id = 11}),
        entry({.object_id = 20, .is_group = true}),
    });
    struct Case {
        const char* what;
        IdSet selected;
        Ids scope;
    };
    // Without a selection 1 and 6 remain: 2 is hidden, 3 locked, 4 and 5 excluded by source, 7
    // sits in a locked folder, and the folders themselves are not tracked.
    const Case cases[] = {
        {"no selection: every eligible layer", {}, {1, 6}},
        {"hidden and locked only: nothing", {2, 3, 11}, {}},
        {"a layer and a folder", {10, 1}, {1, 6}},
        {"stale ids only", {99}, {}},
        // Narrowing never widens: a selection that names only an empty folder tracks nothing.
        {"only an empty folder", {20}, {}},
        {"external and merged never", {4, 5}, {}},
    };
    for (const auto& c : cases) {
        s.selected_layer_ids = c.selected;
        EXPECT_EQ(ids_of(s.trackable_layers()), c.scope) << c.what;
        // The flag depends on the raw selection being non-empty, so a stale id such as 99 still
        // counts as a selection and the scope stays empty instead of falling back to every
        // eligible layer.
        EXPECT_EQ(s.track_scope_is_selection(), !c.selected.empty()) << c.what;
    }
}

TEST(SessionSelection, PromptsOfALayer) {
    pb::Promptbench s;
    auto in_instance = s.create_layer("a");
    auto in_mirror = s.create_layer("b");
    auto empty_key = s.create_layer("c");
    auto none = s.create_layer("d");
    (*s.objects.get(in_instance->object_id))->keyframes.set(3, pb::Keyframe::make(3));
    // Leaves the keyframe in the instance only; the next line does the reverse for b, so
    // layer_has_prompts has to look in both places.
    in_instance->keyframes.clear();
    in_mirror->keyframes.set(2, pb::Keyframe::make(2));
    s.get_or_create_keyframe_for_layer(*empty_key, 1);
    EXPECT_TRUE(s.layer_has_prompts(*in_instance));
    EXPECT_TRUE(s.layer_has_prompts(in_mirror->object_id));
    EXPECT_TRUE(s.layer_has_prompts(*empty_key));
    EXPECT_FALSE(s.layer_has_prompts(*none));
    EXPECT_FALSE(s.layer_has_prompts(std::int64_t{99}));
    EXPECT_EQ(ids_of(s.trackable_layers({.require_prompts = true})), (Ids{1, 2, 3}));
}

TEST(SessionSelection, DeletionFootprint) {
    pb::Promptbench s = session_of({entry({.object_id = 10, .locked = true, .is_group = true}),
                                    entry({.object_id = 1, .group_id = 10}),
                                    entry({.object_id = 2, .locked = true, .group_id = 10}),
                                    entry({.object_id = 3})});
    auto ids = [](const std::vector<tsy::deletion::LayerFootprint>& fps) {
        Ids out;
        for (const auto& f : fps) out.push_back(f.object_id);
        return out;
    };
    // A folder brings its children along, directly after itself. In the next call 1 is named first
    // and so is not listed again under 10, and the unknown 99 is skipped.
    EXPECT_EQ(ids(s.deletion_footprint({10}, {.respect_locked = false})), (Ids{10, 1, 2}));
    EXPECT_EQ(ids(s.deletion_footprint({1, 10, 99}, {.respect_locked = false})), (Ids{1, 10, 2}));
    // By default locked entries are left out by their own flag: folder 10 and layer 2 are missing,
    // but 1 is listed although its folder is locked.
    EXPECT_EQ(ids(s.deletion_footprint({10})), Ids{1});
    EXPECT_TRUE(s.deletion_footprint({99}).empty());
    EXPECT_EQ(s.deletion_footprint({3})[0].artifact_uid, s.get_layer(3)->artifact_uid);
}

TEST(SessionSelection, LiveBounds) {
    pb::Promptbench s = session_of({entry({.object_id = 10, .artifact_uid = "folder", .is_group = true}),
                                    entry({.object_id = 1, .artifact_uid = "one", .member_obj_ids = {1, 5}}),
                                    entry({.object_id = 2, .artifact_uid = "two"})});
    // With its list empty, layer 2 still contributes its own id 2 below; the folder contributes
    // its uid but not the id 10.
    s.get_layer(2)->member_obj_ids.clear();
    auto [uids, objs] = s.live_bounds_excluding({});
    EXPECT_EQ(uids, (std::set<std::string>{"folder", "one", "two"}));
    EXPECT_EQ(objs, (IdSet{1, 2, 5}));
    auto [uids2, objs2] = s.live_bounds_excluding({1});
    EXPECT_EQ(uids2, (std::set<std::string>{"folder", "two"}));
    EXPECT_EQ(objs2, IdSet{2});
}

TEST(SessionSelection, DeleteLayerRecord) {
    pb::Promptbench s;
    auto a = s.create_layer("a");
    auto b = s.create_layer("b");
    auto folder = s.create_group("F", {a->object_id, b->object_id});
    b->member_obj_ids.push_back(a->object_id);  // an instance two layers list
    s.selected_layer_ids = {a->object_id, b->object_id};
    s.active_layer_id = a->object_id;
    s.selection_anchor = a->object_id;
    int signals = 0;
    s.notifier->layer_removed.connect([&](std::int64_t) { ++signals; });

    EXPECT_FALSE(s._delete_layer_record(99));
    // Removal also clears the id from the selection, the active layer and the anchor, so none of
    // them names a layer that is gone.
    EXPECT_TRUE(s._delete_layer_record(a->object_id));
    EXPECT_EQ(s.selected_layer_ids, IdSet{b->object_id});
    EXPECT_FALSE(s.active_layer_id.has_value());
    EXPECT_FALSE(s.selection_anchor.has_value());
    EXPECT_TRUE(s.objects.contains(a->object_id));  // b still lists it

    // Removing a folder keeps its children: b only loses its group_id and remains the same object.
    EXPECT_TRUE(s._delete_layer_record(folder->object_id));
    EXPECT_EQ(b->group_id, std::nullopt);
    EXPECT_EQ(s.get_layer(b->object_id), b);

    // b was the last layer listing either instance, so both go with it.
    EXPECT_TRUE(s._delete_layer_record(b->object_id));
    EXPECT_TRUE(s.objects.empty());
    EXPECT_EQ(signals, 0);
}

}  // namespace session_selection_test
