// The interactive pieces with a scripted head: the plate mapping for each kind of window
// and margin, the two roads of a piece and its notices, the answer over Detail Levels, and
// a phrase's detections corrected with pins.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "cli/maskserver/interactive/interactive_pieces.h"

namespace interactive_pieces_test {

using namespace tsy::maskserver;
namespace fm = tsy::frame_margin;

// ---- plate mapping --------------------------------------------------------------------------

// A window-sized pattern: value 1 + row * 100 + column.
cv::Mat pattern(int rows, int cols) {
    // Row 2, column 3 holds 204. Values stay distinct up to 100 columns, and since none is zero, a
    // zero on the plate means that nothing was placed there.
    cv::Mat m(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<float>(y, x) = static_cast<float>(1 + y * 100 + x);
    return m;
}

TEST(PlateMapping, EveryWindowAndMarginKind) {
    struct Case {
        const char* name;
        // Left, top, right and bottom on the plate, the last two exclusive: {10, 5, 30, 25} is a
        // window of 20 x 20 pixels.
        std::optional<std::array<int, 4>> crop;
        fm::Margin margin;
        cv::Point window_at;  // where the window's top-left pixel lands on the plate
    };
    const std::vector<Case> cases = {
        {"whole frame, no margin", std::nullopt, fm::NO_MARGIN, {0, 0}},
        {"whole frame, margin", std::nullopt, fm::Margin{2, 1, 3, 2}, {0, 0}},
        {"window, zero margin", std::array<int, 4>{10, 5, 30, 25}, fm::NO_MARGIN, {10, 5}},
        {"window, margin", std::array<int, 4>{0, 5, 20, 25}, fm::Margin{2, 0, 0, 0}, {0, 5}},
        {"window as large as the plate, margin", std::array<int, 4>{0, 0, 40, 30}, fm::Margin{1, 1, 1, 1}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlateMapping map = PlateMapping::make(40, 30, c.crop, c.margin);
        // w and h measure the encoder image with its margin, out_w and out_h what remains once the
        // margin is cut off. The index arithmetic below rests on this, hence an ASSERT.
        ASSERT_EQ(map.w - map.out_w, c.margin.left + c.margin.right);
        // The encoder image: the margin cut off, the window placed.
        cv::Mat enc = pattern(map.h, map.w);
        const HostArray plate = map._to_plate(HostArray(enc));
        // make takes the width first, while shape() lists rows first, so a 40 x 30 plate has the
        // shape {30, 40}.
        ASSERT_EQ(plate.shape(), (std::vector<int>{30, 40}));
        EXPECT_EQ(plate.values.type(), CV_32F);
        EXPECT_EQ(plate.values.at<float>(c.window_at), enc.at<float>(c.margin.top, c.margin.left));
        const cv::Point last = c.window_at + cv::Point(map.out_w - 1, map.out_h - 1);
        // With the first pixel checked above and the last one here, an offset by a single pixel or
        // a margin cut from the wrong side would show.
        EXPECT_EQ(plate.values.at<float>(last), enc.at<float>(map.h - 1 - c.margin.bottom, map.w - 1 - c.margin.right));
        // Equal sums mean that the plate holds the cut pattern's total and nothing more; leftover
        // margin or filling around the window would add to it.
        EXPECT_DOUBLE_EQ(cv::sum(plate.values)[0], cv::sum(fm::cut(enc, c.margin))[0]) << "nothing outside the window";
        // A window-sized truth mask is only placed, and stays truth-valued.
        cv::Mat win = cv::Mat::ones(map.out_h, map.out_w, CV_8U);
        const HostArray placed = map._to_plate(HostArray::of_bool(win));
        EXPECT_TRUE(placed.boolean);
        EXPECT_EQ(placed.values.type(), CV_8U);
        // For the 20 x 20 windows this is 400 pixels, so the mask is neither stretched to the
        // plate nor trimmed.
        EXPECT_EQ(cv::countNonZero(placed.values), map.out_w * map.out_h);
        // The plate's top right pixel lies outside both smaller windows, which start at row 5. A
        // window that fills the plate covers it, so the check is skipped there.
        if (map.out_w != 40 || map.out_h != 30) {
            EXPECT_EQ(placed.values.at<uchar>(0, 39), 0);
        }
        // Other shapes and stacks pass unchanged.
        const cv::Mat odd = pattern(7, 9);
        // A 7 x 9 mask fits neither the encoder image nor a window. The same data pointer shows
        // that the caller gets its own buffer back, not a copy.
        EXPECT_EQ(map._to_plate(HostArray(odd)).values.data, odd.data);
        const int dims[3] = {3, map.h, map.w};
        // The last two axes match the encoder image on purpose: a stack is still left alone, so a
        // caller that needs it on the plate has to map its planes one by one.
        const cv::Mat stack(3, dims, CV_32F, cv::Scalar(1));
        const HostArray s = map._to_plate(HostArray(stack));
        EXPECT_EQ(s.values.data, stack.data);
        EXPECT_EQ(s.shape(), (std::vector<int>{3, map.h, map.w}));
        // The empty mask is of the encoder image, and all zero on the plate.
        const cv::Mat nothing = map._nothing_matched();
        // cv::Size takes the width first, the other way round from shape().
        EXPECT_EQ(nothing.size(), cv::Size(map.w, map.h));
        EXPECT_EQ(nothing.type(), CV_32F);
        EXPECT_EQ(map._to_plate(HostArray(nothing)).shape(), (std::vector<int>{30, 40}));
        EXPECT_EQ(cv::countNonZero(map._to_plate(HostArray(nothing)).values), 0);
    }
}

// ---- a scripted head ------------------------------------------------------------------------

struct Call {
    Pins points;
    std::vector<int> labels;
    std::optional<Rect4> box;
    // True when the prior has at least one positive pixel. No prior and an all-zero prior look the
    // same here.
    bool prior = false;
};

// Answers each decode from a script and keeps a record of what was asked. It ignores the features
// and the image size, so a test controls the candidates completely and can check which pins,
// rectangle and prior reached the head.
class FakeHead : public InteractiveDecoder {
public:
    using Script = std::function<Candidates(const Call&)>;
    explicit FakeHead(Script s) : script(std::move(s)) {}
    Candidates decode(const HeadFeaturesRef&, std::pair<int, int>, const Pins& points, const std::vector<int>& labels,
                      const std::optional<Rect4>& box, const std::optional<cv::Mat>& prior) const override {
        Call c{points, labels, box, prior && cv::countNonZero(*prior > 0) > 0};
        // Recorded before the script runs, so a script that looks at calls.size() already counts
        // its own call: the first one sees 1. The scores made by nested depend on this order.
        calls.push_back(c);
        return script(c);
    }
    Script script;
    // Mutable because decode is const in the interface, yet has to add to the record.
    mutable std::vector<Call> calls;
};

// Any non-null reference will do, since the scripted head does not look inside it.
const HeadFeaturesRef FEATURES = std::make_shared<int>(1);
// Returns the array with the same pixel buffer, which lets the tests compare data pointers to see
// whether a mask and its instance share memory.
const ToPlate IDENTITY = [](const HostArray& m) { return m; };

// The rectangle must lie inside the image, because taking a region beyond the edge makes OpenCV
// throw.
cv::Mat rect_mask(cv::Size size, cv::Rect r) {
    cv::Mat m = cv::Mat::zeros(size, CV_32F);
    m(r).setTo(1.0f);
    return m;
}

// A piece on a 60 x 40 image with no shift and the identity mapping.
InteractiveAnswer piece(const FakeHead* head, const Pins& points, const std::vector<double>& labels,
                        const std::optional<Rect4>& box = std::nullopt,
                        const std::optional<cv::Mat>& context = std::nullopt, const std::string& level = "object",
                        std::pair<double, double> shift = {0, 0}, const std::optional<Rect4>& drawn = std::nullopt) {
    Pins plate = points;
    // Pins arrive in encoder coordinates; the plate copy is the same pin moved back by the shift.
    for (auto& p : plate) p = {p[0] - shift.first, p[1] - shift.second};
    return _interactive_piece(head, head ? FEATURES : nullptr, {60, 40}, points, labels, box, context, level, IDENTITY,
                              shift, plate, drawn);
}

// Width first: masks are 60 columns by 40 rows, so the last pixel is (59, 39).
const cv::Size SIZE(60, 40);

TEST(InteractivePiece, NothingToGoOn) {
    FakeHead head([](const Call&) { return InteractiveDecoder::Candidates{}; });
    cv::Mat half = cv::Mat(SIZE, CV_32F, cv::Scalar(0.5));
    struct Case {
        const char* name;
        Pins points;
        std::vector<double> labels;
        std::optional<cv::Mat> context;
    };
    // None of these requests has anything to take away from. A label of 2 is not a plus, and a
    // context of exactly 0.5 counts as empty, so a context pixel must lie above one half to be
    // part of the mask.
    for (const auto& c : std::vector<Case>{{"no pins", {}, {}, std::nullopt},
                                           {"minus pins only", {{5, 5}, {9, 9}}, {0, -1}, std::nullopt},
                                           {"labels 2 and -1 are minus", {{5, 5}}, {2}, std::nullopt},
                                           {"a context of exactly 0.5", {{5, 5}}, {0}, half}}) {
        // The missing head gives the same answer here, so the notice has to be decided before the
        // head is required. A plus pin does need the head and throws, as checked after the loop.
        for (const FakeHead* h : {static_cast<const FakeHead*>(&head), static_cast<const FakeHead*>(nullptr)}) {
            const auto a = piece(h, c.points, c.labels, std::nullopt, c.context);
            EXPECT_EQ(a.mask.size(), SIZE) << c.name;
            EXPECT_EQ(a.mask.type(), CV_32F);
            EXPECT_EQ(cv::countNonZero(a.mask), 0) << c.name;
            EXPECT_TRUE(a.instances.empty());
            EXPECT_EQ(a.notice, _MINUS_ALONE_NOTICE) << c.name;
        }
    }
    // The notice is reached without a single decode.
    EXPECT_TRUE(head.calls.empty());
    try {
        piece(nullptr, {{5, 5}}, {1.9});  // 1.9 is a plus pin
        FAIL() << "no head";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SAM's interactive head is not available");
    }
}

TEST(InteractivePiece, MinusPinsOnAContextMask) {
    // The context holds two blocks; the head's alone decode of a pin gives the block under it.
    const cv::Rect left(5, 5, 15, 15), right(35, 10, 15, 20);
    FakeHead head([&](const Call& c) {
        // The pin at x = 40 selects the right block, so that block is what the minus pin will
        // remove from the context.
        const cv::Rect r = c.points.at(0)[0] < 30 ? left : right;
        return InteractiveDecoder::Candidates{{rect_mask(SIZE, r)}, {0.7}};
    });
    // The blocks do not touch, so the sum stays at 0 and 1.
    const cv::Mat context = rect_mask(SIZE, left) + rect_mask(SIZE, right);
    const auto a = piece(&head, {{40, 20}}, {0}, std::nullopt, context);
    // The context has 225 + 300 pixels; the 300 under the pin are taken away and the left block's
    // 225 remain.
    EXPECT_EQ(cv::countNonZero(a.mask), left.area());
    EXPECT_EQ(cv::countNonZero(a.mask(right)), 0);
    ASSERT_EQ(a.instances.size(), 1u);
    EXPECT_EQ(a.instances[0].index, 0);
    // The edited context is the answer, not one of the head's candidates, so it scores 1.0 and not
    // the 0.7 of the decode.
    EXPECT_EQ(a.instances[0].score, 1.0);
    EXPECT_EQ(cv::countNonZero(a.instances[0].mask != a.mask), 0);
    EXPECT_NE(a.instances[0].mask.data, a.mask.data) << "an array of its own";
    EXPECT_FALSE(a.notice);

    // No pins at all: the context comes back as it was.
    const auto same = piece(&head, {}, {}, std::nullopt, context);
    // All 525 pixels survive: with no pin there is nothing to subtract.
    EXPECT_EQ(cv::countNonZero(same.mask), left.area() + right.area());
}

TEST(InteractivePiece, MinusPinsRejectTheCandidatesTheyRoundOnto) {
    struct Case {
        std::vector<double> pin;
        cv::Point pixel;  // the pixel the pin rounds to
    };
    // Halves round to the even neighbour: (10.5, 3.5) gives (10, 4) and (11.5, 2.5) gives (12, 2).
    // Rounding halves up would give (11, 4) and (12, 3), miss the marked pixel and keep the first
    // candidate.
    for (const auto& c : std::vector<Case>{{{10.5, 3.5}, {10, 4}}, {{11.5, 2.5}, {12, 2}}}) {
        cv::Mat first = rect_mask(SIZE, cv::Rect(20, 10, 20, 20));
        // One extra pixel, well away from the block, is the sole place where this minus pin can
        // hit the first candidate.
        first.at<float>(c.pixel) = 1.0f;
        const cv::Mat second = rect_mask(SIZE, cv::Rect(22, 12, 10, 10));
        FakeHead head([&](const Call&) { return InteractiveDecoder::Candidates{{first, second}, {0.9, 0.4}}; });
        const auto a = piece(&head, {{25, 15}, c.pin}, {1, 0});
        ASSERT_EQ(a.instances.size(), 1u);
        EXPECT_DOUBLE_EQ(a.instances[0].score, 0.4) << "the first candidate is hit at " << c.pixel;
        // On this road the instance and the answer share one buffer, so writing into one changes
        // the other. The context road above hands out separate arrays.
        EXPECT_EQ(a.instances[0].mask.data, a.mask.data) << "one array";
        // The second candidate's 10 x 10 block, whole.
        EXPECT_EQ(cv::countNonZero(a.mask), 100);
        // Moved off that pixel, the pin no longer rejects the first candidate.
        const auto b = piece(&head, {{25, 15}, {c.pin[0] + 1.0, c.pin[1] + 1.0}}, {1, 0});
        // Moved by one, the pins round to (12, 4) in both cases, which lies on neither marked
        // pixel, so the better score of 0.9 wins again.
        EXPECT_DOUBLE_EQ(b.instances.at(0).score, 0.9);
    }
    // A minus pin off the plate never rejects.
    FakeHead head([&](const Call&) {
        return InteractiveDecoder::Candidates{{rect_mask(SIZE, cv::Rect(0, 0, 10, 10))}, {0.8}};
    });
    // The candidate covers the corner (0, 0), so pulling the pin at (-1, 0) back to the edge would
    // reject it. The other pin lies just past the last column, 59.
    EXPECT_DOUBLE_EQ(piece(&head, {{2, 2}, {-1, 0}, {60, 39}}, {1, 0, 0}).instances.at(0).score, 0.8);
}

TEST(InteractivePiece, TheGrownRectangleClipsInPlateSpace) {
    // Encoder space is 200 x 150 here, the plate the same grid shifted by (16, 8).
    FakeHead head([](const Call& c) {
        // The head gets the rectangle in encoder coordinates, before the shift is taken off.
        EXPECT_EQ(c.box, (Rect4{20, 30, 120, 90}));
        return InteractiveDecoder::Candidates{{rect_mask(cv::Size(200, 150), cv::Rect(0, 10, 120, 90))}, {0.6}};
    });
    const auto a = _interactive_piece(&head, FEATURES, {200, 150}, {}, {}, Rect4{20, 30, 120, 90}, std::nullopt,
                                      "object", IDENTITY, {16, 8}, {}, std::nullopt);
    ASSERT_EQ(head.calls.size(), 1u);
    // Subtracting (16, 8) from {20, 30, 120, 90} gives {4, 22, 104, 82}. Both ends belong to the
    // clip: columns 4 to 104 are 101 and rows 22 to 82 are 61. The candidate reaches beyond on all
    // four sides, so the clip alone sets this box.
    EXPECT_EQ(cv::boundingRect(a.mask > 0), cv::Rect(4, 22, 101, 61)) << "clipped to [4, 22, 104, 82]";
    EXPECT_EQ(a.instances.at(0).score, 0.6);
}

TEST(InteractivePiece, CandidateChoiceAndItsNotices) {
    // A plus pin that lies on no candidate: cleaning leaves nothing, so the ranked candidate
    // itself is the answer.
    const cv::Mat block = rect_mask(SIZE, cv::Rect(30, 5, 20, 20));
    FakeHead off([&](const Call&) { return InteractiveDecoder::Candidates{{block}, {0.55}}; });
    const auto a = piece(&off, {{5, 35}}, {1});
    // The pin at (5, 35) is far from the block, yet the whole block is returned with the head's
    // own score.
    EXPECT_EQ(cv::countNonZero(a.mask != block), 0);
    EXPECT_DOUBLE_EQ(a.instances.at(0).score, 0.55);

    // Every candidate empty: nothing can be taken.
    FakeHead empty([&](const Call&) {
        return InteractiveDecoder::Candidates{{cv::Mat::zeros(SIZE, CV_32F), cv::Mat::zeros(SIZE, CV_32F)}, {0.9, 0.8}};
    });
    const auto b = piece(&empty, {{5, 5}}, {1});
    EXPECT_EQ(cv::countNonZero(b.mask), 0);
    EXPECT_TRUE(b.instances.empty());
    // High scores do not help an empty candidate. This notice differs from the one for minus pins
    // alone because here the head was asked.
    EXPECT_EQ(b.notice, NOTHING_SEGMENTED_NOTICE);
}

TEST(InteractivePiece, NonFinitePinsAreRefused) {
    FakeHead head([](const Call&) { return InteractiveDecoder::Candidates{}; });
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // A minus pin alone would otherwise end in the notice for minus pins, so the coordinates
        // have to be checked before that early return. NaN and infinity have no pixel to round to.
        EXPECT_THROW(piece(&head, {{bad, 3}}, {0}), tsy::ValueError);
        EXPECT_THROW(piece(&head, {{3, bad}}, {1}), tsy::ValueError);
        // The phrase correction applies the same rule, even with no phrase mask and no detections
        // to work on.
        EXPECT_THROW(_edit_with_pins(&head, FEATURES, {60, 40}, std::nullopt, {}, Pins{{bad, 1}}, {0}, "object",
                                     IDENTITY, {0, 0}, {}),
                     tsy::ValueError);
    }
    EXPECT_TRUE(head.calls.empty());
}

// ---- the answer over Detail Levels --------------------------------------------------------------

// Three nested candidates around the first plus pin (object, part, detail), scored by the
// number of calls so far; none at all without a plus pin.
FakeHead::Script nested(const FakeHead* self) {
    // The script reads the head's own call record through this pointer. The head must therefore
    // exist before its script is set, and must stay at the same address while the script is in
    // use.
    return [self](const Call& c) {
        InteractiveDecoder::Candidates out;
        const double call = static_cast<double>(self->calls.size());
        // Each plus pin overwrites the one before, so with several in a call the candidates are
        // centred on the last. Pins (15, 15) and (30, 30) in one call give squares around (30,
        // 30).
        std::optional<std::vector<double>> plus;
        for (size_t i = 0; i < c.points.size(); ++i)
            if (c.labels[i] == 1) plus = c.points[i];
        // A call without a plus pin gets one 4 x 4 block near the corner, 16 pixels that the union
        // test below can count.
        if (!plus) {
            out.masks = {rect_mask(SIZE, cv::Rect(4, 4, 4, 4))};
            out.iou = {0.1 * call};
            return out;
        }
        const cv::Point at(static_cast<int>((*plus)[0]), static_cast<int>((*plus)[1]));
        // Radii 6, 4 and 2 give squares of 13, 9 and 5 pixels a side: areas 169, 81 and 25, so the
        // area tells which level was taken. A plus pin must be at least 6 pixels from the edge, or
        // rect_mask throws.
        for (int r : {6, 4, 2}) out.masks.push_back(rect_mask(SIZE, cv::Rect(at.x - r, at.y - r, 2 * r + 1, 2 * r + 1)));
        // The finest candidate scores best, so picking by score alone would not return the object
        // candidate at object level.
        out.iou = {0.1 * call, 0.2 * call, 0.3 * call};
        return out;
    };
}

TEST(InteractiveAnswer, OnePiecePerLevelInPlay) {
    // Built without a script, because nested needs the address of the finished head.
    FakeHead head(nullptr);
    head.script = nested(&head);
    const Pins pins = {{15, 15}, {45, 20}, {30, 35}};
    // The first pin asks for "part", the second for "object" and the rectangle for "detail". The
    // third is a minus pin and has no entry in the level list.
    const auto a = _interactive_answer(&head, FEATURES, {60, 40}, pins, {1, 1, 0}, Rect4{2, 2, 58, 38}, std::nullopt,
                                       "object", IDENTITY, {0, 0}, pins, Rect4{2, 2, 58, 38},
                                       std::vector<std::string>{"part", "object"}, std::string("detail"));
    // The pieces run from coarse to fine, not in the order of the pins. The minus pin (30, 35)
    // joins each of them, while a plus pin goes to its own level alone.
    ASSERT_EQ(head.calls.size(), 3u) << "object, part, detail";
    EXPECT_EQ(head.calls[0].points, (Pins{{45, 20}, {30, 35}}));
    EXPECT_EQ(head.calls[1].points, (Pins{{15, 15}, {30, 35}}));
    EXPECT_EQ(head.calls[2].points, (Pins{{30, 35}})) << "the rectangle's level: its minus pins only";
    for (const auto& c : head.calls) EXPECT_TRUE(c.box.has_value());
    // The union of the three pieces, with the best first-instance score.
    EXPECT_EQ(cv::countNonZero(a.mask(cv::Rect(39, 14, 13, 13))), 169) << "object level around the second pin";
    EXPECT_EQ(cv::countNonZero(a.mask(cv::Rect(11, 11, 9, 9))), 81) << "part level around the first pin";
    // The third piece has no plus pin and adds the 16-pixel corner block. The three areas do not
    // overlap, so the union is 266 pixels.
    EXPECT_EQ(cv::countNonZero(a.mask), 169 + 81 + 16);
    ASSERT_EQ(a.instances.size(), 1u);
    // The object piece scores 0.1 x 1 = 0.1, the part piece 0.2 x 2 = 0.4 and the rectangle's
    // piece 0.1 x 3 = 0.3; the union takes the highest.
    EXPECT_DOUBLE_EQ(a.instances[0].score, 0.4) << "part level's second candidate of call 2";
    EXPECT_EQ(a.instances[0].mask.data, a.mask.data);
    EXPECT_FALSE(a.notice);
}

TEST(InteractiveAnswer, OneLevelIsOnePieceAtThatLevel) {
    FakeHead head(nullptr);
    head.script = nested(&head);
    const Pins pins = {{15, 15}, {30, 30}};
    // Both plus pins at "detail" while the request says "object"; a shorter level list.
    _interactive_answer(&head, FEATURES, {60, 40}, pins, {1, 1}, std::nullopt, std::nullopt, "object", IDENTITY, {0, 0},
                        pins, std::nullopt, std::vector<std::string>{"detail"});
    ASSERT_EQ(head.calls.size(), 2u) << "the second pin took the request's level: two levels";
    head.calls.clear();
    // A list longer than the pins does no harm: the third entry, "part", has no pin and opens no
    // piece. Both pins share one level, so they go to the head together.
    const auto b = _interactive_answer(&head, FEATURES, {60, 40}, pins, {1, 1}, std::nullopt, std::nullopt, "object",
                                       IDENTITY, {0, 0}, pins, std::nullopt,
                                       std::vector<std::string>{"detail", "detail", "part"});
    ASSERT_EQ(head.calls.size(), 1u);
    EXPECT_EQ(head.calls[0].points, pins);
    // The record was cleared, so this is call 1 again and the third candidate scores 0.3 x 1. Its
    // 5 x 5 square gives the 25 pixels below.
    EXPECT_DOUBLE_EQ(b.instances.at(0).score, 0.3) << "the detail candidate";
    EXPECT_EQ(cv::countNonZero(b.mask), 25);

    // Minus pins only: one piece at the request's level, its answer unchanged.
    head.calls.clear();
    const auto c = _interactive_answer(&head, FEATURES, {60, 40}, {{5, 5}}, {0}, std::nullopt, std::nullopt, "part",
                                       IDENTITY, {0, 0}, {{5, 5}}, std::nullopt);
    EXPECT_EQ(c.notice, _MINUS_ALONE_NOTICE);
    EXPECT_TRUE(head.calls.empty());
}

TEST(InteractiveAnswer, EmptyPiecesGiveTheFirstNotice) {
    FakeHead head([](const Call&) {
        return InteractiveDecoder::Candidates{{cv::Mat::zeros(SIZE, CV_32F)}, {0.5}};
    });
    const Pins pins = {{10, 10}, {40, 20}};
    const auto a = _interactive_answer(&head, FEATURES, {60, 40}, pins, {1, 1}, std::nullopt, std::nullopt, "object",
                                       IDENTITY, {0, 0}, pins, std::nullopt, std::vector<std::string>{"object", "part"});
    // An empty first piece does not stop the second level from being tried.
    EXPECT_EQ(head.calls.size(), 2u);
    // The answer is still a full float mask, so callers need no special case for an empty result.
    EXPECT_EQ(a.mask.type(), CV_32F);
    EXPECT_EQ(cv::countNonZero(a.mask), 0);
    EXPECT_TRUE(a.instances.empty());
    EXPECT_EQ(a.notice, NOTHING_SEGMENTED_NOTICE);
}

// ---- a phrase corrected with pins -----------------------------------------------------------------

TEST(EditWithPins, APlusPinThePriorsDecodeMissesIsDecodedAlone) {
    const cv::Rect phrase(5, 5, 15, 15), missed(35, 10, 15, 15);
    FakeHead head([&](const Call& c) {
        // With the prior the decode gives the phrase back; alone it finds the block under the pin.
        return InteractiveDecoder::Candidates{{rect_mask(SIZE, c.prior ? phrase : missed)}, {0.9}};
    });
    const cv::Mat base = rect_mask(SIZE, phrase);
    const std::vector<Instance> detections = {{3, 0.8, base.clone()}};
    // The pin at (40.7, 15.2) lies inside the missed block and outside the phrase.
    const auto a = _edit_with_pins(&head, FEATURES, {60, 40}, base, detections, Pins{{40.7, 15.2}}, {1}, "object",
                                   IDENTITY, {0, 0}, {});
    ASSERT_EQ(head.calls.size(), 2u);
    // The first decode refines the phrase's mask. Its result does not cover the pin, so the pin is
    // decoded again without a prior, which frees the head to find another object.
    EXPECT_TRUE(head.calls[0].prior);
    EXPECT_FALSE(head.calls[1].prior);
    // The new block is added to the phrase, 225 + 225 pixels, and does not replace it.
    EXPECT_EQ(cv::countNonZero(a.mask), phrase.area() + missed.area());
    ASSERT_EQ(a.instances.size(), 2u) << "the added block is an instance of its own";
    EXPECT_EQ(a.instances[0].index, 3);
    // The new index follows the detection's 3, not the position in the list, so it cannot collide
    // with an existing one. Its score is 1.0 and not the head's 0.9.
    EXPECT_EQ(a.instances[1].index, 4);
    EXPECT_EQ(a.instances[1].score, 1.0);
    EXPECT_FALSE(a.notice);
}

TEST(EditWithPins, AMinusPinTakesOneOfSeveralDetections) {
    const cv::Rect one(5, 5, 15, 15), two(35, 10, 12, 12);
    // The head cannot tell what the pin stands on, so the edit leaves the pin unapplied.
    FakeHead head([&](const Call&) { return InteractiveDecoder::Candidates{{cv::Mat::zeros(SIZE, CV_32F)}, {0.1}}; });
    const cv::Mat base = rect_mask(SIZE, one) + rect_mask(SIZE, two);
    // Each detection brings its own mask, which is how the pin at (40, 15) can be matched to the
    // second one.
    const std::vector<Instance> detections = {{0, 0.9, rect_mask(SIZE, one)}, {1, 0.7, rect_mask(SIZE, two)}};
    const auto a = _edit_with_pins(&head, FEATURES, {60, 40}, base, detections, Pins{{40, 15}}, {0}, "object",
                                   IDENTITY, {0, 0}, {});
    // The pin still has an effect: the detection it stands on is dropped whole, from the mask and
    // from the instances, leaving the first block's 225 pixels.
    EXPECT_EQ(cv::countNonZero(a.mask), one.area());
    ASSERT_EQ(a.instances.size(), 1u);
    // The survivor keeps its own index and score.
    EXPECT_EQ(a.instances[0].index, 0);
    EXPECT_DOUBLE_EQ(a.instances[0].score, 0.9);
}

TEST(EditWithPins, NoAppliedPinKeepsTheDetections) {
    FakeHead head([&](const Call&) { return InteractiveDecoder::Candidates{{cv::Mat::zeros(SIZE, CV_32F)}, {0.1}}; });
    const std::vector<Instance> detections = {{0, 0.9, rect_mask(SIZE, cv::Rect(5, 5, 10, 10))}};
    // No phrase answer and only a minus pin: nothing is left, and the pins only took away.
    const auto a = _edit_with_pins(&head, FEATURES, {60, 40}, std::nullopt, detections, Pins{{7, 7}}, {0}, "object",
                                   IDENTITY, {0, 0}, {});
    EXPECT_EQ(cv::countNonZero(a.mask), 0);
    EXPECT_EQ(a.mask.size(), SIZE);
    // The mask is empty, but the detection list comes back as it was, although the pin at (7, 7)
    // stands on its one entry. Callers cannot infer an empty list from an empty mask.
    ASSERT_EQ(a.instances.size(), 1u);
    EXPECT_EQ(a.instances[0].mask.data, detections[0].mask.data) << "the same entries";
    EXPECT_EQ(a.notice, PINS_ONLY_TOOK_AWAY_NOTICE);
    // Here the head is required from the start, even with no pins to apply, unlike the single
    // piece, which can answer minus pins without one.
    EXPECT_THROW(_edit_with_pins(nullptr, FEATURES, {60, 40}, std::nullopt, {}, Pins{}, {}, "object", IDENTITY, {0, 0}, {}),
                 std::runtime_error);
}

}  // namespace interactive_pieces_test
