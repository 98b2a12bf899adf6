// Text prompts through the processor: colour words on drawn frames, the score order and
// threshold, phrases outside the vocabulary, and people and faces on example photographs.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engines/segmentation/cpu_vision.h"
#include "engines/segmentation/tests/fixtures.h"

namespace tsy::segmentation {
namespace text_prompt_test {

using namespace testing;

// Draws coloured shapes on textured frames, sends words through the processor and compares the
// masks, boxes and scores with the shapes that were painted. The fixture tests go the same way:
// set_image makes a state for a picture, and set_text_prompt may then be asked repeatedly on that
// state. One processor serves the whole suite, so a setting changed by one test is seen by the
// next unless it is put back. Two tests without the fixture check how phrases are read and turned
// into text features.
const cv::Size FRAME(320, 240);

// Masks come as N x 1 x height x width. The comparison turns one into an 8 bit picture of 0 and
// 255, which the OpenCV calls in the tests can count and bound.
cv::Mat mask_of(const PromptOutput& out, int64_t i) { return mat_from_tensor(out.masks[i][0]) > 0.5f; }

class TextPrompt : public ::testing::Test {
protected:
    // The engine is built once and shared by the tests of the suite, not once per test; the raw
    // pointers are freed in the teardown, in the reverse order of their making.
    static void SetUpTestSuite() {
        fixture = new EngineFixture();
        processor = new Sam3Processor(fixture->build());
    }
    static void TearDownTestSuite() {
        delete processor;
        delete fixture;
    }
    static EngineFixture* fixture;
    static Sam3Processor* processor;
};
EngineFixture* TextPrompt::fixture = nullptr;
Sam3Processor* TextPrompt::processor = nullptr;

// Colours are given as red, green, blue, not in OpenCV's usual blue, green, red order.
struct ColourCase {
    const char* word;
    cv::Vec3b colour;
    cv::Vec3b background;
};

TEST_F(TextPrompt, EachColourWordFindsItsShapes) {
    // The word grey needs a background of another colour, as its shapes would otherwise have the
    // same colour as the ground they lie on.
    const cv::Vec3b grey(128, 128, 128), green_bg(30, 90, 40);
    const ColourCase cases[] = {
        {"red", {210, 30, 30}, grey},       {"orange", {250, 140, 10}, grey}, {"yellow", {235, 220, 30}, grey},
        {"green", {40, 180, 60}, grey},     {"blue", {30, 60, 200}, grey},    {"purple", {130, 40, 170}, grey},
        {"pink", {250, 110, 180}, grey},    {"white", {245, 245, 245}, grey}, {"black", {15, 15, 15}, grey},
        {"grey", {128, 128, 128}, green_bg}, {"brown", {140, 80, 30}, grey},
    };
    // Each painted layer takes the next seed, so the texture differs between layers and cases but
    // is the same on every run.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        cv::Mat img = textured_background(FRAME, c.background, seed++);
        const cv::Mat circle = disc(FRAME, {80, 120}, 42);
        const cv::Mat rect = block(FRAME, {170, 50, 90, 60});
        // A distractor of another colour must not be found.
        const cv::Mat other = block(FRAME, {180, 150, 70, 60});
        paint(img, circle, c.colour, seed++);
        paint(img, rect, c.colour, seed++);
        // The distractor is blue, except when blue is the word asked for; then it is red.
        paint(img, other, std::string(c.word) == "blue" ? cv::Vec3b(210, 30, 30) : cv::Vec3b(30, 60, 200), seed++);

        auto state = processor->set_image(img);
        const PromptOutput out = processor->set_text_prompt(*state, c.word);
        // Exactly two: a third detection would mean that the distractor was taken. The assertion
        // stops the test here because the lines below index both detections.
        ASSERT_EQ(out.masks.size(0), 2);
        EXPECT_EQ(out.masks.sizes(), (std::vector<int64_t>{2, 1, FRAME.height, FRAME.width}));
        EXPECT_EQ(out.boxes.sizes(), (std::vector<int64_t>{2, 4}));
        for (int64_t i = 0; i < 2; ++i) {
            cv::Mat m = mask_of(out, i);
            // Which shape comes first depends on the scores, so a detection is compared with both
            // and the better overlap counts.
            const double best = std::max(iou(m, circle), iou(m, rect));
            EXPECT_GE(best, 0.9) << "detection " << i;
            // The box is the mask's extent in pixels.
            cv::Rect r = cv::boundingRect(m);
            EXPECT_NEAR(out.boxes[i][0].item<float>(), r.x, 1.0);
            // Entry 3 is the lower edge as y plus height, one past the last mask row, so the box
            // end is exclusive.
            EXPECT_NEAR(out.boxes[i][3].item<float>(), r.y + r.height, 1.0);
        }
        EXPECT_GE(out.scores[0].item<float>(), out.scores[1].item<float>());
        EXPECT_GE(out.scores[1].item<float>(), 0.5f);
    }
}

TEST_F(TextPrompt, ScoresFollowHowWellTheColourFitsAndTheThresholdDrops) {
    cv::Mat img = textured_background(FRAME, {128, 128, 128}, 7);
    // The discs differ in their green value alone, 30, 50 and 70, which moves them step by step
    // away from the pure red.
    const cv::Mat pure = disc(FRAME, {60, 70}, 35), mid = disc(FRAME, {200, 70}, 35), edge = disc(FRAME, {130, 180}, 35);
    paint(img, pure, {210, 30, 30}, 8);
    paint(img, mid, {210, 50, 30}, 9);
    paint(img, edge, {210, 70, 30}, 10);
    auto state = processor->set_image(img);

    struct Case {
        double threshold;
        int64_t count;
    };
    // The counts bracket the scores: the last disc lies from 0.3 to below 0.5, and the other two
    // lie from 0.5 to below 0.95.
    for (const Case c : {Case{0.3, 3}, Case{0.5, 2}, Case{0.95, 0}}) {
        SCOPED_TRACE(c.threshold);
        // The threshold is changed after set_image and still takes effect, so it is applied at the
        // prompt and the same state can be asked again.
        processor->confidence_threshold = c.threshold;
        const PromptOutput out = processor->set_text_prompt(*state, "red");
        ASSERT_EQ(out.scores.size(0), c.count);
        // Listed from best to worst fit, because detections must come back by falling score.
        const cv::Mat expected[] = {pure, mid, edge};
        for (int64_t i = 0; i < c.count; ++i) {
            EXPECT_GE(iou(mask_of(out, i), expected[i]), 0.9) << "detection " << i;
            EXPECT_GE(out.scores[i].item<float>(), c.threshold);
        }
    }
    // The processor is shared, so the threshold goes back to 0.5 for the tests that follow.
    processor->confidence_threshold = 0.5;
}

TEST_F(TextPrompt, LargeFramesAreScoredSmallAndMaskedAtFullSize) {
    const cv::Size big(1280, 720);
    cv::Mat img = textured_background(big, {128, 128, 128}, 13);
    // The bar is 300 x 12 pixels. Losing one row leaves an overlap of 3300 / 3600, about 0.92,
    // which passes the 0.9 below; losing two leaves 0.83 and fails. A mask merely enlarged from a
    // coarse one would hardly meet that.
    const cv::Mat circle = disc(big, {400, 360}, 150), thin = block(big, {800, 200, 300, 12});
    paint(img, circle, {30, 60, 200}, 14);
    paint(img, thin, {30, 60, 200}, 15);
    auto state = processor->set_image(img);
    const PromptOutput out = processor->set_text_prompt(*state, "blue");
    ASSERT_EQ(out.scores.size(0), 2);
    EXPECT_EQ(out.masks.sizes(), (std::vector<int64_t>{2, 1, big.height, big.width}));
    EXPECT_GE(std::max(iou(mask_of(out, 0), circle), iou(mask_of(out, 1), circle)), 0.95);
    EXPECT_GE(std::max(iou(mask_of(out, 0), thin), iou(mask_of(out, 1), thin)), 0.9);
}

TEST_F(TextPrompt, PhrasesOutsideTheVocabularyFindNothing) {
    cv::Mat img = textured_background(FRAME, {128, 128, 128}, 11);
    paint(img, disc(FRAME, {160, 120}, 50), {210, 30, 30}, 12);
    auto state = processor->set_image(img);
    for (const char* phrase : {"car", "", "rouge", "the thing on the left"}) {
        SCOPED_TRACE(phrase);
        const PromptOutput out = processor->set_text_prompt(*state, phrase);
        // Finding nothing is a normal answer, not an error: the tensor has zero rows but keeps its
        // other dimensions, so callers can read the frame size from it.
        EXPECT_EQ(out.masks.sizes(), (std::vector<int64_t>{0, 1, FRAME.height, FRAME.width}));
        EXPECT_EQ(out.scores.size(0), 0);
    }
    // A known colour word among unknown words still counts.
    EXPECT_EQ(processor->set_text_prompt(*state, "Red car").scores.size(0), 1);
    // The state keeps the phrase as it was typed, capital included, although matching ignores
    // case.
    EXPECT_EQ(state->prompt, "Red car");
    processor->reset_all_prompts(*state);
    EXPECT_FALSE(state->prompt);
    EXPECT_FALSE(state->output);
    // A reset drops the prompt and its output but leaves the picture's size in place.
    EXPECT_EQ(state->original_width, FRAME.width);
    EXPECT_EQ(state->original_height, FRAME.height);
}

TEST(Phrase, WordsOfTheVocabulary) {
    struct Case {
        const char* text;
        std::vector<int> colours;
        bool person, face;
    };
    // The numbers are positions in the colour vocabulary, where red is 0, green 3, blue 4 and
    // white 7. They follow the order in the text, so "Blue-green" gives 4 before 3, and the hyphen
    // separates words. Matching is by whole word, hence nothing for "reddish".
    const Case cases[] = {
        {"red", {0}, false, false},          {"Blue-green", {4, 3}, false, false},
        {"people", {}, true, false},         {"a person", {}, true, false},
        {"faces", {}, false, true},          {"white face", {7}, false, true},
        {"gray", {}, false, false},          {"reddish", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = cpu::parse_phrase(c.text);
        EXPECT_EQ(p.colours, c.colours);
        EXPECT_EQ(p.person, c.person);
        EXPECT_EQ(p.face, c.face);
    }
}

TEST(TextFeatures, FlagTheKnownWords) {
    CpuTextBackbone backbone;
    auto out = backbone.forward_text({"red person", "car"});
    // One row per phrase and 13 flags per row. Entry 0 is red, and person sits at 11, after the
    // eleven colours.
    ASSERT_EQ(out.at("language_features").sizes(), (std::vector<int64_t>{2, 13}));
    EXPECT_EQ(out.at("language_features")[0][0].item<float>(), 1.0f);
    EXPECT_EQ(out.at("language_features")[0][11].item<float>(), 1.0f);
    EXPECT_EQ(out.at("language_features")[1].sum().item<float>(), 0.0f);
    EXPECT_TRUE(out.at("language_mask")[0][0].item<bool>());
    // A phrase without a known word has a false mask as well as an all-zero row.
    EXPECT_FALSE(out.at("language_mask")[1][0].item<bool>());
}

// Example photographs of Debian's opencv-doc package.
const char* const EXAMPLES = "/usr/share/doc/opencv-doc/examples/data/";

// imread returns an empty picture when the file cannot be read. The conversion is skipped then, as
// it would throw on empty input, and the caller gets the empty result to test for.
cv::Mat example_rgb(const std::string& name) {
    cv::Mat bgr = cv::imread(EXAMPLES + name, cv::IMREAD_COLOR);
    cv::Mat rgb;
    if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

TEST_F(TextPrompt, PeopleAndFacesOnExamplePhotographs) {
    struct Case {
        const char* file;
        const char* phrase;
        int64_t count;
    };
    const Case cases[] = {
        {"basketball1.png", "people", 2},
        {"basketball1.png", "face", 1},
        {"messi5.jpg", "faces", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.phrase);
        cv::Mat rgb = example_rgb(c.file);
        // The skip returns from the whole test, so the colour check after the loop runs just when
        // the photographs could be read.
        if (rgb.empty()) GTEST_SKIP() << "opencv-doc's example photographs are not installed (" << EXAMPLES << ")";
        auto state = processor->set_image(rgb);
        const PromptOutput out = processor->set_text_prompt(*state, c.phrase);
        ASSERT_EQ(out.scores.size(0), c.count);
        for (int64_t i = 0; i < c.count; ++i) {
            cv::Mat m = mask_of(out, i);
            const float x0 = out.boxes[i][0].item<float>(), y0 = out.boxes[i][1].item<float>();
            const float x1 = out.boxes[i][2].item<float>(), y1 = out.boxes[i][3].item<float>();
            ASSERT_GT(x1, x0);
            ASSERT_GT(y1, y0);
            // GrabCut keeps a solid piece of the box, and nothing outside it.
            const double area = cv::countNonZero(m);
            EXPECT_GT(area, 0.2 * (x1 - x0) * (y1 - y0));
            // This looks at the full-width strip above the box. Cutting y0 down to a whole number
            // keeps the box's own first row out of the strip.
            EXPECT_EQ(cv::countNonZero(m(cv::Rect(0, 0, rgb.cols, static_cast<int>(y0)))), 0);
        }
    }
    // A colour that the photograph's people do not wear narrows them away.
    cv::Mat rgb = example_rgb("basketball1.png");
    // The same photograph gave two people above, so an empty answer here comes from the colour
    // word.
    auto state = processor->set_image(rgb);
    EXPECT_EQ(processor->set_text_prompt(*state, "pink people").scores.size(0), 0);
}

}  // namespace text_prompt_test
}  // namespace tsy::segmentation
