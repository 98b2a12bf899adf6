/*
 * Checks the data side of trimap marks: strokes read from JSON and written back, the signature
 * that tells one set of marks from another, and the record of carried frames. Reading is lenient
 * throughout, so an unusable entry is skipped while its usable neighbours survive. Round trips
 * compare whole objects, which means a field lost on writing or reading shows up as a difference.
 */
#include "backend/base/mattes/trimap_marks.h"

#include <gtest/gtest.h>

namespace trimap_marks_test {

namespace tm = tsy::trimap_marks;
using tsy::Json;

Json stroke(const char* kind = "fg") {
    return Json{{"kind", kind}, {"points", {{0.1, 0.2}, {0.3, 0.4}}}, {"radius", 0.02}};
}

TEST(TrimapMarks, MarksReadBackWhatWasWrittenAndSkipTheRest) {
    // A key the reader doesn't know must survive reading and writing, so it is kept in extra
    // instead of being dropped or making the stroke invalid.
    Json future = stroke("bg");
    future["pressure"] = 0.7;
    Json items = Json::array({stroke(), Json{{"kind", "paint"}, {"points", {{0, 0}}}, {"radius", 0.1}},
                              Json{{"kind", "fg"}, {"points", Json::array()}, {"radius", 0.1}},
                              Json{{"kind", "fg"}, {"points", {{0, "x"}}}, {"radius", 0.1}},
                              Json{{"kind", "fg"}, {"points", {{0, 0}}}, {"radius", 0}}, nullptr, 5, future});
    auto marks = tm::marks_from_dicts(items);
    // The first and last entries survive. An unknown kind, an empty point list, a coordinate that
    // is text, a zero radius, a null and a bare number are each skipped without an exception.
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].kind, "fg");
    EXPECT_EQ(marks[1].extra, (Json{{"pressure", 0.7}}));
    Json written = Json::array();
    for (const auto& m : marks) written.push_back(m.to_dict());
    EXPECT_EQ(tm::marks_from_dicts(written), marks);
    EXPECT_TRUE(tm::marks_from_dicts(Json::object()).empty());
    EXPECT_TRUE(tm::marks_from_dicts(Json("x")).empty());
}

TEST(TrimapMarks, SignatureIsEmptyOnlyForNothing) {
    auto marks = tm::marks_from_dicts(Json::array({stroke()}));
    auto other = tm::marks_from_dicts(Json::array({stroke("bg")}));
    EXPECT_EQ(tm::signature({}, std::nullopt), "");
    const std::string a = tm::signature(marks, std::nullopt);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, tm::signature(marks, std::nullopt));
    EXPECT_NE(a, tm::signature(other, std::nullopt));
    EXPECT_NE(a, tm::signature(marks, std::string("tok")));
    // The token counts even without strokes, so a frame with only carried marks still differs from
    // an untouched one.
    EXPECT_FALSE(tm::signature({}, std::string("tok")).empty());
    EXPECT_NE(tm::signature({}, std::string("tok")), tm::signature({}, std::string("tok2")));
}

TEST(TrimapCarry, LivePicturesAreThoseNotTakenOff) {
    tm::TrimapCarry carry;
    // Frame 3 has a stamp and a picture, frame 4 a stamp but no picture, and frame 5 both but is
    // also dropped. Dropping wins over the stored picture, which leaves frame 3 as the one live
    // frame.
    carry.stamps = {{3, "s3"}, {4, "s4"}, {5, "s5"}};
    carry.pictures = {{3, "p3"}, {5, "p5"}};
    carry.dropped = {5};
    EXPECT_EQ(carry.token_of(3), std::optional<std::string>("p3"));
    EXPECT_EQ(carry.token_of(4), std::nullopt);
    EXPECT_EQ(carry.token_of(5), std::nullopt);
    EXPECT_TRUE(carry.on(3));
    EXPECT_FALSE(carry.on(5));
    EXPECT_EQ(carry.live_frames(), (std::vector<std::int64_t>{3}));
}

TEST(TrimapCarry, RoundTripAndUnreadableInput) {
    tm::TrimapCarry carry;
    // Covers a negative frame number, a dropped frame without a stamp and one that has both a
    // stamp and a picture.
    carry.stamps = {{-2, "a"}, {10, "b"}};
    carry.pictures = {{10, "b|pub"}};
    carry.dropped = {1, 10};
    auto back = tm::TrimapCarry::from_dict(carry.to_dict());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, carry);
    EXPECT_FALSE(tm::TrimapCarry::from_dict(nullptr));
    EXPECT_FALSE(tm::TrimapCarry::from_dict(Json::array()));
    // Frame keys arrive as text: " 8 " is read as 8 despite its spaces, "x" is no number, and "7"
    // is skipped because its value isn't text. The dropped list comes back sorted and without the
    // repeated 9.
    auto lenient = tm::TrimapCarry::from_dict(
        Json{{"stamps", {{"x", "a"}, {"7", 3}, {" 8 ", "ok"}}}, {"dropped", {9, "x", 2, 9}}});
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->stamps, (std::map<std::int64_t, std::string>{{8, "ok"}}));
    EXPECT_EQ(lenient->dropped, (std::vector<std::int64_t>{2, 9}));
}

TEST(TrimapMarks, OnlyTheMarksEngineTakesMarks) {
    EXPECT_TRUE(tm::takes_marks("mematte"));
    EXPECT_FALSE(tm::takes_marks("fake_gradient"));
    EXPECT_FALSE(tm::takes_marks("vuro_vared"));
}

}  // namespace trimap_marks_test
