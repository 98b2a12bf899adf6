/*
 * Builds sessions from hand-written storage orders, runs the folder operations on them and
 * compares the resulting ids, group ids, signals and error texts with literal expectations.
 * Storage is one flat list: a folder is a header entry with is_group set, and a child is an entry
 * whose group_id names that header, so a correct result needs both the right order and the right
 * group id. The signal recorder is attached once the session is built and so sees just what the
 * tested calls emit. The table tests build a new session for every case, so no case inherits the
 * order left by another.
 */
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/promptbench/session.h"

namespace session_folders_test {

namespace pb = tsy::promptbench;
using Ids = std::vector<std::int64_t>;

Ids ids_of(const pb::LayerList& layers) {
    Ids out;
    for (const auto& l : layers) out.push_back(l->object_id);
    return out;
}

// A header gets no members and a plain layer gets its own id as its one member; no instance is
// registered for either. The group id is stored unchecked, so a test can point it at a folder, a
// plain layer or nothing.
pb::LayerPtr entry(std::int64_t id, std::optional<std::int64_t> group = std::nullopt, bool header = false) {
    return std::make_shared<pb::Layer>(pb::LayerFields{.object_id = id,
                                                       .name = "L" + std::to_string(id),
                                                       .color = "#FFFFFF",
                                                       .member_obj_ids = header ? Ids{} : Ids{id},
                                                       .is_group = header,
                                                       .group_id = group});
}

// A session whose storage order is given entry by entry; the counters lie past every id.
pb::Promptbench session_of(std::vector<pb::LayerPtr> layers) {
    pb::Promptbench s;
    for (auto& l : layers) {
        // The id has to be read before the next line moves the pointer out of `l` and leaves it
        // null. Entries 10, 1 and 2 give a next id of 11, whatever their order.
        s.next_object_id = std::max(s.next_object_id, l->object_id + 1);
        s.layers.push_back(std::move(l));
    }
    s.next_sam3_obj_id = s.next_object_id;
    return s;
}

// Keeps the order within one kind of signal but not between kinds. The slots capture `this`, so a
// recorder has to stay at its address for as long as the session may emit.
struct Changes {
    std::vector<std::int64_t> changed, added, removed;
    explicit Changes(pb::Promptbench& s) {
        s.notifier->layer_changed.connect([this](std::int64_t id) { changed.push_back(id); });
        s.notifier->layer_added.connect([this](std::int64_t id) { added.push_back(id); });
        s.notifier->layer_removed.connect([this](std::int64_t id) { removed.push_back(id); });
    }
};

TEST(SessionFolders, DisplayOrder) {
    const std::int64_t A = 1, B = 2, C = 3, F = 10, G = 11;
    struct Case {
        const char* what;
        std::vector<pb::LayerPtr> storage;
        Ids display;
    };
    std::vector<Case> cases;
    // B is stored ahead of its header and is held back until F is listed: A comes first, then F,
    // then B and C in their storage order.
    cases.push_back({"children follow their header", {entry(B, F), entry(A), entry(F, {}, true), entry(C, F)}, {A, F, B, C}});
    cases.push_back({"empty", {}, {}});
    // Neither 99 nor the plain layer A is a folder header, so B and C are listed at their own
    // storage places like ungrouped layers.
    cases.push_back({"group id naming nothing or a plain layer", {entry(B, 99), entry(A), entry(C, A)}, {B, A, C}});
    cases.push_back({"a folder inside a folder stays top level",
                     {entry(F, {}, true), entry(G, F, true), entry(B, G), entry(A, F)}, {F, A, G, B}});
    cases.push_back({"empty folder alone", {entry(A), entry(F, {}, true), entry(B)}, {A, F, B}});
    cases.push_back({"a repeated id is listed once", {entry(A), entry(B), entry(A)}, {A, B}});
    // Not const, because each case's storage is moved into its session.
    for (auto& c : cases) {
        pb::Promptbench s = session_of(std::move(c.storage));
        EXPECT_EQ(ids_of(s.layer_display_order()), c.display) << c.what;
    }

    // Normalising never drops a record, even one under a repeated id.
    pb::Promptbench s = session_of({entry(A), entry(B), entry(A)});
    // Display order lists a repeated id once, but normalising rewrites the storage itself, where
    // dropping the second A would lose a layer.
    s._normalize_group_order();
    EXPECT_EQ(ids_of(s.layers), (Ids{A, B, A}));
}

TEST(SessionFolders, QueriesOfFolders) {
    pb::Promptbench s = session_of({entry(10, {}, true), entry(1, 10), entry(2, 1), entry(3)});
    EXPECT_TRUE(s.is_group(10));
    EXPECT_TRUE(s.is_group(*s.layers[0]));
    EXPECT_FALSE(s.is_group(3));
    // An unknown id answers false and does not throw.
    EXPECT_FALSE(s.is_group(99));
    EXPECT_EQ(ids_of(s.group_children(10)), Ids{1});
    EXPECT_EQ(ids_of(s.group_children(1)), Ids{2});  // not a folder, but a layer names it
    EXPECT_TRUE(s.group_children(3).empty());
}

TEST(SessionFolders, CreateGroup) {
    {
        pb::Promptbench s = session_of({entry(1), entry(2)});
        Changes ch(s);
        auto folder = s.create_group();
        EXPECT_EQ(folder->name, "Group 1");
        EXPECT_EQ(s.layers.front(), folder);
        EXPECT_TRUE(folder->member_obj_ids.empty());
        // A folder takes a layer id but has no entry among the instances. The instance counter
        // still ends one past that id, as checked below.
        EXPECT_FALSE(s.objects.contains(folder->object_id));
        EXPECT_EQ(ch.added, Ids{folder->object_id});
        EXPECT_TRUE(ch.changed.empty());
        EXPECT_EQ(s.next_sam3_obj_id, folder->object_id + 1);
    }
    {
        // Members [B, A] with X between A and B: the folder takes A's place, its children
        // keep their storage order, X follows the folder block.
        const std::int64_t A = 1, X = 2, B = 3;
        pb::Promptbench s = session_of({entry(A), entry(X), entry(B)});
        // The given order B, A has no influence, and 77, which names no layer, is skipped without
        // failing the call.
        auto folder = s.create_group("Pair", {B, A, 77});
        EXPECT_EQ(ids_of(s.layers), (Ids{folder->object_id, A, B, X}));
        EXPECT_EQ(ids_of(s.group_children(folder->object_id)), (Ids{A, B}));
    }
    {
        pb::Promptbench s = session_of({entry(10, {}, true), entry(1, 10), entry(2)});
        Changes ch(s);
        try {
            // The valid layer 2 stands before the offending header 10, so the checks below show
            // that the whole list is examined before anything changes: no id is used up, nothing
            // is announced and 2 stays ungrouped.
            s.create_group("Bad", {2, 10});
            FAIL();
        } catch (const tsy::ValueError& e) {
            EXPECT_STREQ(e.what(), "Cannot group layer 10: nesting groups is unsupported");
        }
        EXPECT_EQ(s.next_object_id, 11);
        EXPECT_TRUE(ch.added.empty());
        EXPECT_EQ(s.get_layer(2)->group_id, std::nullopt);

        // Layer 1 is still a child of folder 10 here; grouping it again moves it straight to the
        // new folder without a removal first.
        auto moved = s.create_group("New", {1});
        EXPECT_EQ(s.get_layer(1)->group_id, moved->object_id);
        EXPECT_TRUE(s.get_layer(10));  // the emptied folder stays
    }
    {
        pb::Promptbench s = session_of({entry(1)});
        // With no known id in the list the call still creates a folder, at the front as for an
        // empty list.
        s.create_group("Ghosts", {40, 41});
        EXPECT_TRUE(s.layers.front()->is_group);
    }
}

TEST(SessionFolders, AddRemoveUngroup) {
    pb::Promptbench s = session_of({entry(1), entry(10, {}, true), entry(2, 10), entry(3), entry(11, {}, true)});
    Changes ch(s);
    // An unknown folder id is a quiet false, while an existing layer that is no folder, such as 3
    // in the next line, throws.
    EXPECT_FALSE(s.add_to_group(1, 99));
    EXPECT_THROW(s.add_to_group(1, 3), tsy::ValueError);
    try {
        s.add_to_group(11, 10);
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "Cannot nest a group inside a group (unsupported)");
    }
    // Layer 2 is in folder 10 already, so this is a refusal too and must not signal.
    EXPECT_FALSE(s.add_to_group(2, 10));
    EXPECT_TRUE(ch.changed.empty());

    EXPECT_TRUE(s.add_to_group(1, 10));  // stood before the folder: first child
    EXPECT_TRUE(s.add_to_group(3, 10));  // stood after it: last child
    EXPECT_EQ(ids_of(s.layers), (Ids{10, 1, 2, 3, 11}));
    EXPECT_EQ(ch.changed, (Ids{1, 3}));

    EXPECT_FALSE(s.remove_from_group(99));
    EXPECT_TRUE(s.remove_from_group(1));
    // Layer 1 leaves to the place right behind the folder's block, after 2 and 3 and before 11,
    // not to its old place at the front.
    EXPECT_EQ(ids_of(s.layers), (Ids{10, 2, 3, 1, 11}));
    EXPECT_FALSE(s.remove_from_group(1));

    // The header is put into all three selection fields and child 2 into the set, to show that
    // ungrouping clears what named the header and keeps the child selected.
    s.selected_layer_ids = {10, 2};
    s.active_layer_id = 10;
    s.selection_anchor = 10;
    EXPECT_FALSE(s.ungroup(2));
    EXPECT_TRUE(s.ungroup(10));
    EXPECT_EQ(ids_of(s.layers), (Ids{2, 3, 1, 11}));
    EXPECT_EQ(s.get_layer(2)->group_id, std::nullopt);
    EXPECT_EQ(s.selected_layer_ids, (std::set<std::int64_t>{2}));
    EXPECT_FALSE(s.active_layer_id.has_value());
    EXPECT_FALSE(s.selection_anchor.has_value());
    // Just the header is removed; its children stay as top-level layers.
    EXPECT_EQ(ch.removed, Ids{10});
}

// Storage: A, F [B, C], D, G [E]; each case starts from it.
TEST(SessionFolders, MoveLayersPlacement) {
    const std::int64_t A = 1, B = 2, C = 3, D = 4, E = 5, F = 10, G = 11;
    struct Case {
        const char* what;
        Ids ids;
        pb::MoveLayersOptions options;
        Ids order;
        std::optional<std::int64_t> group_of_first;
    };
    // The moved layers form one block in storage order, so {C, A} lands as A, C. With a target, a
    // row outside the folder picks an end of it: A stands before header F, so D becomes F's first
    // child, and G stands after F's block, so A becomes its last.
    const Case cases[] = {
        {"no target, no row: last top-level entries", {C, A}, {}, {F, B, D, G, E, A, C}, std::nullopt},
        {"no target, before a top-level layer", {E}, {.before_id = D}, {A, F, B, C, E, D, G}, std::nullopt},
        {"no target, before a folder header", {A}, {.before_id = G}, {F, B, C, D, A, G, E}, std::nullopt},
        {"no target, before a child: after that folder's block", {D}, {.before_id = C}, {A, F, B, C, D, G, E}, std::nullopt},
        {"target, no row: first children", {D, A}, {.target_group_id = F}, {F, A, D, B, C, G, E}, F},
        {"target, before one of its children", {E}, {.target_group_id = F, .before_id = C}, {A, F, B, E, C, D, G}, F},
        {"target, row before its header: first children", {D}, {.target_group_id = F, .before_id = A}, {A, F, D, B, C, G, E}, F},
        {"target, row after its block: last children", {A}, {.target_group_id = F, .before_id = G}, {F, B, C, A, D, G, E}, F},
        {"before one of the moved layers counts as no row", {A, D}, {.before_id = D}, {F, B, C, G, E, A, D}, std::nullopt},
        {"unknown before row counts as no row", {B}, {.target_group_id = G, .before_id = 99}, {A, F, C, D, G, B, E}, G},
        {"children leave their folder without a target", {B, C}, {}, {A, F, D, G, E, B, C}, std::nullopt},
    };
    for (const auto& c : cases) {
        pb::Promptbench s = session_of({entry(A), entry(F, {}, true), entry(B, F), entry(C, F), entry(D),
                                        entry(G, {}, true), entry(E, G)});
        Changes ch(s);
        EXPECT_TRUE(s.move_layers(c.ids, c.options)) << c.what;
        EXPECT_EQ(ids_of(s.layers), c.order) << c.what;
        Ids expected_signals;
        for (const auto& l : s.layers)  // in the moved block's order, which is storage order
            if (std::find(c.ids.begin(), c.ids.end(), l->object_id) != c.ids.end()) expected_signals.push_back(l->object_id);
        // Sorting both sides leaves the signal order out of this table; what is checked is that
        // every moved layer signals exactly once and no other layer does.
        std::sort(expected_signals.begin(), expected_signals.end());
        Ids got = ch.changed;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected_signals) << c.what;
        EXPECT_EQ(s.get_layer(c.ids.front())->group_id, c.group_of_first) << c.what;
    }
}

TEST(SessionFolders, MoveLayersRefusals) {
    pb::Promptbench s = session_of({entry(1), entry(10, {}, true), entry(2, 10), entry(3)});
    Changes ch(s);
    // A folder header cannot be moved this way; move_group does that.
    EXPECT_FALSE(s.move_layers({10}));
    EXPECT_FALSE(s.move_layers({77}));
    EXPECT_FALSE(s.move_layers({}, {.target_group_id = 3}));  // nothing to move wins over a bad target
    try {
        s.move_layers({1, 2}, {.target_group_id = 3});
        FAIL();
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "Target layer 3 is not a group");
    }
    // The target is checked before any group id is touched, so layer 2 is still in its folder
    // after the throw.
    EXPECT_EQ(s.get_layer(2)->group_id, 10);
    EXPECT_TRUE(ch.changed.empty());

    // A move that changes nothing still reports and signals, in block order.
    EXPECT_TRUE(s.move_layers({3, 1}, {.before_id = 99}));
    // The ids were passed as 3, 1 but signal as 1, 3, since storage order decides.
    EXPECT_EQ(ch.changed, (Ids{1, 3}));
}

TEST(SessionFolders, MoveGroup) {
    const std::int64_t A = 1, B = 2, C = 3, F = 10, G = 11;
    struct Case {
        const char* what;
        std::optional<std::int64_t> before;
        Ids order;
    };
    const Case cases[] = {
        {"no row: last", std::nullopt, {A, G, C, F, B}},
        {"unknown row: last", 99, {A, G, C, F, B}},
        {"its own header: last", F, {A, G, C, F, B}},
        {"one of its children: last", B, {A, G, C, F, B}},
        {"another header: before it", G, {A, F, B, G, C}},
        {"a top-level layer: before it", A, {F, B, A, G, C}},
        {"a child of another folder: after that block", C, {A, G, C, F, B}},
    };
    for (const auto& c : cases) {
        pb::Promptbench s = session_of({entry(A), entry(F, {}, true), entry(B, F), entry(G, {}, true), entry(C, G)});
        Changes ch(s);
        // Puts F's block last, so the cases expecting it last end with the order they began with
        // and show that such a move still returns true and signals.
        s.layers = {s.layers[0], s.layers[3], s.layers[4], s.layers[1], s.layers[2]};  // A, G, C, F, B
        EXPECT_TRUE(s.move_group(F, c.before)) << c.what;
        EXPECT_EQ(ids_of(s.layers), c.order) << c.what;
        // Child B travels with its header, but just the header's id is signalled.
        EXPECT_EQ(ch.changed, Ids{F}) << c.what;
        EXPECT_EQ(s.get_layer(C)->group_id, G);
    }
    pb::Promptbench s = session_of({entry(A)});
    EXPECT_FALSE(s.move_group(A));
    EXPECT_FALSE(s.move_group(42));
}

}  // namespace session_folders_test
