// Trimap marks, their frame states and done stamps, and the trimap carry record.
#include <gtest/gtest.h>

#include "backend/base/mattes/trimap_marks.h"
#include "backend/promptbench/tests/session_keyframes_fixture.h"

namespace session_keyframes_trimap_test {

using namespace kftest;
namespace tm = tsy::trimap_marks;
using Frames = std::vector<std::int64_t>;
using tsy::trimap_mark_carry::REGION_PREFIX;

// Only the x position and the kind vary; the second coordinate stays 0.5 and the radius 0.02. Two
// calls with the same arguments therefore compare equal, which lets the tests rebuild an expected
// mark instead of keeping the one they added.
tm::TrimapMark mark(double x, std::string_view kind = tm::KIND_FOREGROUND) {
    return tm::TrimapMark{.kind = std::string(kind), .points = {{x, 0.5}}, .radius = 0.02};
}

// Members are initialised in the order they are declared, so the session has to come before the
// layer and the layer before its id. The layer is a shared pointer to the session's own record, so
// a test can act through the session by id and look at the result directly on the layer.
// GoogleTest builds a new fixture for each test, so nothing carries over between them.
struct TrimapSession : ::testing::Test {
    pb::Promptbench s;
    pb::LayerPtr layer = s.create_layer("Car");
    std::int64_t id = layer->object_id;
};

// ---- marks ----

TEST_F(TrimapSession, MarksKeepDrawingOrder) {
    EXPECT_TRUE(s.add_trimap_mark(id, 7, mark(0.1)));
    // Passing the layer itself adds to the same list as passing its id, as the joint result below
    // shows.
    EXPECT_TRUE(s.add_trimap_mark(*layer, 7, mark(0.2, tm::KIND_BACKGROUND)));
    auto copy = s.trimap_marks(id, 7);
    EXPECT_EQ(copy, (std::vector<tm::TrimapMark>{mark(0.1), mark(0.2, tm::KIND_BACKGROUND)}));
    // The list handed out is a copy: the extra mark stays in the local vector and the session
    // still reports two.
    copy.push_back(mark(0.3));
    EXPECT_EQ(s.trimap_marks(id, 7).size(), 2u);
    EXPECT_TRUE(s.trimap_marks(id, 8).empty());
    EXPECT_EQ(s.layer_trimap_mark_frames(id), Frames{7});

    // No layer has id 42. Adding to it is refused with false and reading from it gives an empty
    // list; neither throws.
    EXPECT_FALSE(s.add_trimap_mark(42, 7, mark(0.1)));
    EXPECT_TRUE(s.trimap_marks(42, 7).empty());
}

TEST_F(TrimapSession, RemoveUndoAndClear) {
    for (double x : {0.1, 0.2, 0.3}) s.add_trimap_mark(id, 4, mark(x));
    // Three marks have the indexes 0 to 2, so -1 and 3 lie just outside each end. Both must be
    // refused without touching the list.
    for (std::int64_t bad : {-1, 3}) EXPECT_FALSE(s.remove_trimap_mark(id, 4, bad));
    EXPECT_FALSE(s.remove_trimap_mark(id, 5, 0));
    // Index 1 is the mark at 0.2. The others close up in their old order, so what was index 2 is
    // now index 1.
    EXPECT_TRUE(s.remove_trimap_mark(id, 4, 1));
    EXPECT_EQ(s.trimap_marks(id, 4), (std::vector<tm::TrimapMark>{mark(0.1), mark(0.3)}));

    // Undo takes the newest mark and returns how many things it removed: 1 for a mark, 0 once the
    // frame is bare.
    EXPECT_EQ(s.undo_trimap_mark(id, 4), 1);
    EXPECT_EQ(s.trimap_marks(id, 4), (std::vector<tm::TrimapMark>{mark(0.1)}));
    EXPECT_EQ(s.undo_trimap_mark(id, 4), 1);
    // The last undo must remove the frame's entry as well, not leave an empty list behind, or the
    // frame would still count as one with marks.
    EXPECT_TRUE(layer->trimap_marks.empty());
    EXPECT_EQ(s.undo_trimap_mark(id, 4), 0);
    EXPECT_TRUE(s.layer_trimap_mark_frames(id).empty());

    // Marks first, the carried picture after them.
    s.record_trimap_carry(id, {{6, "sig6"}}, {6}, {});
    s.add_trimap_mark(id, 6, mark(0.1));
    EXPECT_EQ(s.undo_trimap_mark(id, 6), 1);
    EXPECT_TRUE(s.trimap_carried_on(id, 6));
    EXPECT_EQ(s.undo_trimap_mark(id, 6), 1);
    EXPECT_FALSE(s.trimap_carried_on(id, 6));
    EXPECT_EQ(s.undo_trimap_mark(id, 6), 0);

    s.record_trimap_carry(id, {{8, "sig8"}}, {8}, {});
    for (double x : {0.1, 0.2, 0.3}) s.add_trimap_mark(id, 8, mark(x));
    // Clearing counts the carried picture along with the marks: three marks and one picture make
    // 4. A second call finds nothing and returns 0.
    EXPECT_EQ(s.clear_trimap_marks(id, 8), 4);
    EXPECT_EQ(s.clear_trimap_marks(id, 8), 0);
    EXPECT_EQ(s.undo_trimap_mark(42, 8), 0);
    EXPECT_EQ(s.clear_trimap_marks(42, 8), 0);
}

// The state comes from comparing the frame's present signature with its done stamp, not from a
// flag set on each edit. That is why undoing the second mark brings the frame back to done without
// a new stamp: its signature is again the stamped one.
TEST_F(TrimapSession, StateFollowsSignatureAndStamp) {
    // A frame's state, step by step through its usual moves.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string_view state;
    };
    // The rows run on one session and each builds on the state left by the row before, so they
    // can't be reordered or run singly.
    const Step steps[] = {
        {"nothing there", [] {}, tm::STATE_NONE},
        {"a mark is drawn", [&] { s.add_trimap_mark(id, 3, mark(0.1)); }, tm::STATE_PENDING},
        {"the recompute is stamped", [&] { s.stamp_trimap_marks_done(id); }, tm::STATE_DONE},
        {"another mark", [&] { s.add_trimap_mark(id, 3, mark(0.2)); }, tm::STATE_PENDING},
        {"undone again", [&] { s.undo_trimap_mark(id, 3); }, tm::STATE_DONE},
        {"a carried picture arrives", [&] { s.record_trimap_carry(id, {{3, "k"}}, {3}, {}); }, tm::STATE_PENDING},
        {"stamped", [&] { s.stamp_trimap_marks_done(id); }, tm::STATE_DONE},
        {"everything taken off", [&] { s.clear_trimap_marks(id, 3); }, tm::STATE_REMOVED},
        {"stamped with nothing left", [&] { s.stamp_trimap_marks_done(id); }, tm::STATE_NONE},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(s.trimap_marks_state(id, 3), step.state) << step.what;
        // A frame waits for a recompute when it has unstamped content and also when stamped
        // content was taken away. Removed frames must be listed too, since their old result still
        // has to be replaced.
        const bool waits = step.state == tm::STATE_PENDING || step.state == tm::STATE_REMOVED;
        EXPECT_EQ(s.trimap_marks_waiting(id), waits ? Frames{3} : Frames{}) << step.what;
    }
    EXPECT_EQ(s.trimap_marks_state(42, 3), tm::STATE_NONE);
    EXPECT_EQ(s.trimap_frame_signature(42, 3), "");
    // After the last step the frame has neither marks nor picture, and its signature is the empty
    // string, the same answer an unknown layer gives.
    EXPECT_EQ(s.trimap_frame_signature(id, 3), "");
}

TEST_F(TrimapSession, SignatureNamesMarksAndCarriedToken) {
    s.add_trimap_mark(id, 2, mark(0.1));
    const std::string marks_only = s.trimap_frame_signature(id, 2);
    // With no carried picture the session passes on no token, so the result equals the signature
    // of the marks alone.
    EXPECT_EQ(marks_only, tm::signature({mark(0.1)}, std::nullopt));
    s.record_trimap_carry(id, {{2, "tok"}}, {2}, {});
    EXPECT_EQ(s.trimap_frame_signature(id, 2), tm::signature({mark(0.1)}, "tok"));
    // The marks are unchanged here, yet the token alone alters the signature. A newly carried
    // picture can thus make a finished frame pending again.
    EXPECT_NE(s.trimap_frame_signature(id, 2), marks_only);
}

TEST_F(TrimapSession, StampDone) {
    // The frames get different marks: x is 0.1 for frame 10, 0.3 for 12 and 0.5 for 14.
    for (std::int64_t f : {10, 12, 14}) s.add_trimap_mark(id, f, mark(0.1 * static_cast<double>(f - 9)));
    // Both bounds are inclusive, so a range from 12 to 12 stamps exactly frame 12.
    EXPECT_EQ(s.stamp_trimap_marks_done(id, {.first = 12, .last = 12}), Frames{12});
    // Without an upper bound the range covers 12 and 14, but 12 already carries its present
    // signature. The returned list names only frames whose stamp changed.
    EXPECT_EQ(s.stamp_trimap_marks_done(id, {.first = 12}), Frames{14});
    EXPECT_EQ(s.stamp_trimap_marks_done(id, {.last = 11}), Frames{10});
    EXPECT_TRUE(s.stamp_trimap_marks_done(id).empty());

    // Stamped with the signature a recompute was made with, a frame whose marks differ
    // stays pending; a frame of note without marks gets the stamp and reads removed.
    layer->trimap_marks_done[20] = "old";
    // The given text replaces each frame's own signature as the stamp. Frames 10, 12 and 14 were
    // already done, yet they are listed because their stamps change to the new text.
    EXPECT_EQ(s.stamp_trimap_marks_done(id, {.made_with = "recompute-7"}), (Frames{10, 12, 14, 20}));
    EXPECT_EQ(layer->trimap_marks_done.at(10), "recompute-7");
    EXPECT_EQ(s.trimap_marks_state(id, 10), tm::STATE_PENDING);
    EXPECT_EQ(s.trimap_marks_state(id, 20), tm::STATE_REMOVED);
    EXPECT_TRUE(s.stamp_trimap_marks_done(42).empty());
}

TEST_F(TrimapSession, ResetKeepsTheStamps) {
    s.add_trimap_mark(id, 1, mark(0.1));
    s.stamp_trimap_marks_done(id);
    s.add_trimap_mark(id, 2, mark(0.1));
    s.record_trimap_carry(id, {{5, "k"}}, {5}, {});
    // The list joins frames with marks, 1 and 2, and the frame with only a carried picture, 5.
    EXPECT_EQ(s.reset_trimap_marks(id), (Frames{1, 2, 5}));
    EXPECT_TRUE(layer->trimap_marks.empty());
    EXPECT_EQ(s.trimap_carry(id), nullptr);
    EXPECT_EQ(s.trimap_marks_state(id, 1), tm::STATE_REMOVED);
    // Frame 1 had been stamped, so losing its mark leaves work to do. Frames 2 and 5 were never
    // stamped and simply return to having nothing.
    EXPECT_EQ(s.trimap_marks_waiting(id), Frames{1});
    // Stamping a frame with nothing left removes its old stamp. This counts as a change, so frame
    // 1 is listed, and afterwards its state is none.
    EXPECT_EQ(s.stamp_trimap_marks_done(id), Frames{1});
    EXPECT_EQ(s.trimap_marks_state(id, 1), tm::STATE_NONE);
    EXPECT_TRUE(s.reset_trimap_marks(42).empty());
}

TEST_F(TrimapSession, SoftStrength) {
    struct Case {
        std::optional<double> value, stored;
    };
    // Values are clamped to the range 0 to 1, so 1.7 is stored as 1.0 and -0.2 as 0.0. An absent
    // value is stored as absent and not turned into a number.
    const Case cases[] = {{0.4, 0.4}, {1.7, 1.0}, {-0.2, 0.0}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.set_soft_strength(id, c.value), c.stored);
        EXPECT_EQ(layer->soft_strength, c.stored);
    }
    EXPECT_EQ(s.set_soft_strength(42, 0.5), std::nullopt);
}

// ---- carry ----

TEST_F(TrimapSession, FirstRecordAttachesAnEmptyRecord) {
    EXPECT_EQ(s.trimap_carry(id), nullptr);
    // Even a call with no frames at all creates the record. A null pointer therefore means that no
    // carry was ever recorded or that it was cleared, not that it is empty.
    EXPECT_TRUE(s.record_trimap_carry(id, {}, {}, {}).empty());
    ASSERT_NE(s.trimap_carry(id), nullptr);
    EXPECT_EQ(*s.trimap_carry(id), pb::TrimapCarry{});
    // The stored record itself is handed out.
    s.trimap_carry(id)->pictures[3] = "t";
    EXPECT_TRUE(s.trimap_carried_on(id, 3));
    EXPECT_TRUE(s.record_trimap_carry(42, {{1, "x"}}, {1}, {}).empty());
}

TEST_F(TrimapSession, CarriedFramesGetTheirSignatureAsToken) {
    // The arguments are the signatures by frame, the answered frames and the key frames. Frame 5
    // was answered and takes its signature "a" as token; frame 6 was stamped but not answered, so
    // it gets no picture and is not listed.
    EXPECT_EQ(s.record_trimap_carry(id, {{5, "a"}, {6, "a"}}, {5}, {}), Frames{5});
    EXPECT_EQ(layer->trimap_carry->token_of(5), "a");
    EXPECT_FALSE(layer->trimap_carry->token_of(6));
    // Stamps are kept for both frames, answered or not.
    EXPECT_EQ(layer->trimap_carry->stamps, (std::map<std::int64_t, std::string>{{5, "a"}, {6, "a"}}));
    // Repeating the same record leaves each token as it was, so no frame is reported as changed.
    EXPECT_TRUE(s.record_trimap_carry(id, {{5, "a"}, {6, "a"}}, {5}, {}).empty());
    // Stamped again without an answer, the picture goes.
    EXPECT_EQ(s.record_trimap_carry(id, {{5, "b"}}, {}, {}), Frames{5});
    EXPECT_FALSE(s.trimap_carried_on(id, 5));
}

TEST_F(TrimapSession, KeyFramesKeepTheirPictureUnlessTheRunIsARegionRun) {
    const std::string region = std::string(REGION_PREFIX) + "r1";
    // Each row describes frame 4, which is passed as a key frame every time. The fields before the
    // signature set up the record, the last two give the token left afterwards and whether the
    // call lists the frame.
    struct Case {
        const char* what;
        std::optional<std::string> picture_before;
        bool dropped_before;
        std::string signature;
        bool answered;
        std::optional<std::string> token_after;
        bool listed;
    };
    const Case cases[] = {
        {"key frame without picture stays without", std::nullopt, false, "k", true, std::nullopt, false},
        {"key frame keeps its picture", "old", false, "k", false, "old", false},
        {"taken off, a key frame leaves dropped without picture", "old", true, "k", true, std::nullopt, false},
        {"region signature: handled like any frame", std::nullopt, false, region, true, region, true},
        {"region signature, not answered", "old", false, region, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A new session for each row keeps the picture and dropped mark of one row out of the
        // next.
        pb::Promptbench session;
        auto l = session.create_layer("Car");
        l->trimap_carry = pb::TrimapCarry{};
        if (c.picture_before) l->trimap_carry->pictures[4] = *c.picture_before;
        if (c.dropped_before) l->trimap_carry->dropped = {4};
        const std::set<std::int64_t> answered = c.answered ? std::set<std::int64_t>{4} : std::set<std::int64_t>{};
        EXPECT_EQ(session.record_trimap_carry(l, {{4, c.signature}}, answered, {4}), c.listed ? Frames{4} : Frames{})
            << c.what;
        EXPECT_EQ(l->trimap_carry->token_of(4), c.token_after) << c.what;
        // The stamp is written even when the key frame's picture is left alone, and the new stamp
        // also lifts the dropped mark.
        EXPECT_EQ(l->trimap_carry->stamps.at(4), c.signature) << c.what;
        EXPECT_TRUE(l->trimap_carry->dropped.empty()) << c.what;
    }
}

TEST_F(TrimapSession, TakenOffFrameStampedAgainStartsWithoutPicture) {
    for (bool answered : {true, false}) {
        pb::Promptbench session;
        auto l = session.create_layer("Car");
        session.record_trimap_carry(l, {{4, "a"}, {9, "a"}}, {4, 9}, {});
        ASSERT_TRUE(session._drop_carried_trimap_frame(*l, 4));
        // Frame 4 shows no picture before this call. Answered, it gains "b" and is listed;
        // unanswered, it goes from no visible picture to none, so nothing has changed.
        const auto changed = session.record_trimap_carry(l, {{4, "b"}}, answered ? std::set<std::int64_t>{4}
                                                                                  : std::set<std::int64_t>{}, {});
        EXPECT_EQ(changed, answered ? Frames{4} : Frames{});
        EXPECT_EQ(l->trimap_carry->token_of(4), answered ? std::optional<std::string>("b") : std::nullopt);
        // Without an answer the stored picture has to be erased too. The dropped mark is gone by
        // now, so a leftover "a" would show again.
        EXPECT_FALSE(l->trimap_carry->pictures.count(4) && !answered);
        EXPECT_TRUE(l->trimap_carry->dropped.empty());
    }
}

TEST_F(TrimapSession, Republish) {
    // Frame 2 is a key frame and has no picture yet, so it gets only the stamp "k2", although it
    // is among the answered ones. Frames 3 and 4 get both.
    s.record_trimap_carry(id, {{2, "k2"}, {3, "k3"}, {4, "k4"}}, {2, 3, 4}, {2});
    ASSERT_TRUE(s._drop_carried_trimap_frame(*layer, 4));
    // This refers to the layer's own record, so the checks below see what later calls write. It
    // would dangle if the record were cleared within this test.
    auto& carry = *layer->trimap_carry;

    // Frame 3 is in this run's stamps too: the stamps alone decide it. The key frame 2 is
    // protected; frame 4 stays taken off; frame 7 has no stamp, so its token opens with "|".
    const auto changed = s.record_trimap_carry(id, {{3, "k3"}}, {2, 3, 4, 7}, {2},
                                               {.republished = {2, 3, 4, 7, 8}, .publication = "p1"});
    EXPECT_EQ(carry.token_of(3), "k3");
    EXPECT_FALSE(carry.token_of(2));
    // A republished token is the frame's stamp, a "|" and the publication: "k4" and "p1" give
    // "k4|p1". The stored picture is renewed although the frame stays off.
    EXPECT_EQ(carry.pictures.at(4), "k4|p1");
    EXPECT_FALSE(carry.on(4));
    EXPECT_EQ(carry.token_of(7), "|p1");
    // Frame 8 is republished but not answered, so no picture is stored for it.
    EXPECT_FALSE(carry.pictures.count(8));
    EXPECT_EQ(carry.stamps.count(7), 0u);
    // Only frame 7 visibly changes: 3 keeps its token, 2 is protected, 4 stays hidden and 8 had
    // nothing to lose.
    EXPECT_EQ(changed, Frames{7});

    // Unanswered, a republished frame loses its picture.
    EXPECT_EQ(s.record_trimap_carry(id, {}, {}, {2}, {.republished = {7}, .publication = "p2"}), Frames{7});
    EXPECT_FALSE(carry.on(7));

    // Once any signature is a region signature, key frames are republished too.
    const std::string region = std::string(REGION_PREFIX) + "r";
    // The region signature belongs to frame 9 alone, yet it lifts the protection of key frame 2
    // for the whole call.
    EXPECT_EQ(s.record_trimap_carry(id, {{9, region}}, {2, 9}, {2}, {.republished = {2}, .publication = "p3"}),
              (Frames{2, 9}));
    // The "k2" comes from the stamp written by the first record of this test, when frame 2 got no
    // picture.
    EXPECT_EQ(carry.token_of(2), "k2|p3");
}

TEST_F(TrimapSession, DropAndClearCarriedPictures) {
    s.record_trimap_carry(id, {{1, "a"}, {5, "a"}, {9, "a"}}, {1, 5, 9}, {});
    EXPECT_EQ(s.carried_trimap_frames(id), (Frames{1, 5, 9}));
    EXPECT_FALSE(s._drop_carried_trimap_frame(*layer, 3));
    EXPECT_TRUE(s._drop_carried_trimap_frame(*layer, 5));
    // Dropping a frame that is already off reports false, so true means that a visible picture was
    // taken off.
    EXPECT_FALSE(s._drop_carried_trimap_frame(*layer, 5));
    EXPECT_EQ(layer->trimap_carry->dropped, Frames{5});
    EXPECT_FALSE(s.trimap_carried_on(id, 5));
    EXPECT_EQ(s.carried_trimap_frames(id), (Frames{1, 9}));
    // A frame with only a carried picture counts as a marked frame, until that picture is taken
    // off.
    EXPECT_EQ(s.layer_trimap_mark_frames(id), (Frames{1, 9}));

    EXPECT_EQ(s.drop_carried_trimap_frames(id), (Frames{1, 9}));
    EXPECT_TRUE(s.drop_carried_trimap_frames(id).empty());
    // Frame 5 was dropped before 1 and 9, yet the list comes out in ascending order.
    EXPECT_EQ(layer->trimap_carry->dropped, (Frames{1, 5, 9}));
    // Dropping only hides: all three pictures remain stored, while the frames no longer count as
    // carried.
    EXPECT_EQ(layer->trimap_carry->pictures.size(), 3u);

    // All pictures taken off: nothing to report, the record goes all the same.
    EXPECT_TRUE(s.clear_carried_trimap_marks(id).empty());
    EXPECT_EQ(s.trimap_carry(id), nullptr);
    EXPECT_TRUE(s.clear_carried_trimap_marks(id).empty());

    s.record_trimap_carry(id, {{2, "a"}}, {2}, {});
    s.add_trimap_mark(id, 2, mark(0.1));
    EXPECT_EQ(s.clear_carried_trimap_marks(id), Frames{2});
    // Clearing the carried pictures leaves the drawn mark on the same frame in place.
    EXPECT_EQ(s.trimap_marks(id, 2).size(), 1u);

    EXPECT_FALSE(s.trimap_carried_on(42, 2));
    EXPECT_TRUE(s.carried_trimap_frames(42).empty());
    EXPECT_TRUE(s.drop_carried_trimap_frames(42).empty());
    EXPECT_EQ(s.trimap_carry(42), nullptr);
}

}  // namespace session_keyframes_trimap_test
