// A layer's masks read on a pool, cleaned and summarised, in path order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "backend/alphaflow/summarise.h"
#include "backend/base/tests/support.h"

namespace summarise_test {

namespace af = tsy::alphaflow;
using af::Box;
using af::Position;
using tsy::testing::ScopedEnv;

// A 20 x 20 mask with one pixel set at (x, y).
cv::Mat dot(int x, int y, int value = 255) {
    cv::Mat m = cv::Mat::zeros(20, 20, CV_8UC1);
    // Rows come first in `at`, so y is passed before x, while a Box lists x first: dot(3, 4) gives
    // Box{3, 4, 3, 4}.
    m.at<uchar>(y, x) = static_cast<uchar>(value);
    return m;
}

// No test here opens these paths. The readers make their masks from the position, and the answers
// use just the file name of each path.
const std::vector<std::string> kPaths{"/m/layer_1.1001.png", "/m/layer_1.1002.png", "/m/layer_1.1003.png"};

TEST(SummariseMask, AnyNonzeroPixelCountsAndTheBoxIsAlwaysAsked) {
    // Both ends of a Box are inclusive, so one pixel gives equal corners. The value 1 shows that
    // the test is for nonzero and not for a grey threshold.
    EXPECT_EQ(af::_summarise_mask(dot(3, 4, 1)), (af::MaskAnswer{true, Box{3, 4, 3, 4}}));
    EXPECT_EQ(af::_summarise_mask(cv::Mat::zeros(5, 5, CV_8UC1)), (af::MaskAnswer{false, std::nullopt}));
}

TEST(SummariseLayerMasks, AnswersInPathOrderWithTheNamesOfTheMasksRead) {
    // An empty Mat is how a reader says that a mask is missing, here for the middle path.
    const af::MaskReader read = [](Position i, const std::string&) {
        return i == 1 ? cv::Mat() : dot(static_cast<int>(i) + 2, 5);
    };
    const auto [summary, names] = af::_summarise_layer_masks(kPaths, read, {20, 20});
    // The missing mask keeps its place as false and nullopt, but gets no entry in the box map.
    // Positions 0 and 2 therefore keep their own keys.
    EXPECT_EQ(summary.nonempty(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(summary.boxes(), (std::map<Position, Box>{{0, Box{2, 5, 2, 5}}, {2, Box{4, 5, 4, 5}}}));
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"layer_1.1001.png", std::nullopt, "layer_1.1003.png"}));

    const auto [none, no_names] = af::_summarise_layer_masks({}, read, {20, 20});
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(no_names.empty());

    // Every mask missing: summarised from blank plates after clean-up and morphology.
    const af::MaskReader missing = [](Position, const std::string&) { return cv::Mat(); };
    const auto [blank, blank_names] = af::_summarise_layer_masks(
        kPaths, missing, {8, 6}, {.preprocess = {{"fill_all_holes", true}}, .erode = 1, .dilate = 2});
    EXPECT_EQ(blank.size(), 3u);
    // `empty()` is true although `size()` is 3: it tells that no mask has content, not that there
    // are no entries.
    EXPECT_TRUE(blank.empty());
    EXPECT_TRUE(blank.boxes().empty());
    EXPECT_EQ(blank_names, (std::vector<std::optional<std::string>>(3)));
}

TEST(SummariseLayerMasks, KeepsPathOrderWhenALaterMaskFinishesFirst) {
    // More than one worker is needed here, because the read of position 0 blocks until another
    // worker has finished building position 1.
    ScopedEnv env(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, "4");
    std::promise<void> second_done;
    auto second = second_done.get_future().share();
    const af::MaskReader read = [&](Position i, const std::string&) {
        if (i == 0) second.wait();
        cv::Mat m = dot(static_cast<int>(i), 0);
        if (i == 1) second_done.set_value();
        return m;
    };
    const auto [summary, names] = af::_summarise_layer_masks(kPaths, read, {20, 20});
    // Each mask has its pixel in the column of its own position, so two swapped answers would show
    // as swapped boxes.
    EXPECT_EQ(summary.boxes(), (std::map<Position, Box>{{0, Box{0, 0, 0, 0}}, {1, Box{1, 0, 1, 0}}, {2, Box{2, 0, 2, 0}}}));
    EXPECT_EQ(names.front(), "layer_1.1001.png");
}

TEST(SummariseLayerMasks, MorphologyRunsOnlyWhenAsked) {
    const af::MaskReader read = [](Position, const std::string&) { return dot(10, 10); };
    struct Case {
        int erode, dilate;
        std::optional<Box> box;
    };
    // A dilation by 3 grows the pixel at 10 to 7..13 on both axes.
    const Case cases[] = {
        {0, 0, Box{10, 10, 10, 10}},
        {0, 3, Box{7, 7, 13, 13}},  // a zero erosion still goes to the morphology with the dilation
        {3, 0, std::nullopt},       // one pixel does not survive an erosion
    };
    for (const Case& c : cases) {
        const auto [summary, names] =
            af::_summarise_layer_masks({kPaths[0]}, read, {20, 20}, {.erode = c.erode, .dilate = c.dilate});
        const auto hit = summary.boxes().find(0);
        EXPECT_EQ(hit == summary.boxes().end() ? std::nullopt : std::optional<Box>(hit->second), c.box)
            << c.erode << " " << c.dilate;
        // The nonempty flag is judged after the morphology: the eroded pixel counts as an empty
        // mask although the mask read had content.
        EXPECT_EQ(summary.nonempty().front(), c.box.has_value());
    }
}

TEST(SummariseLayerMasks, TheEarliestFailureWinsAndLaterTasksNeverRead) {
    {
        SCOPED_TRACE("a stop check that raises from the third mask on");
        ScopedEnv env(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, "2");
        std::vector<std::string> paths(12, "/m/x.png");
        // The pool's workers count at the same time, hence the atomics.
        std::atomic<int> checks{0}, reads{0};
        const af::StopCheck stop = [&] {
            // The old value is compared, so the checks that see 0 and 1 pass and the rest throw.
            if (checks++ >= 2) throw std::runtime_error("stopped");
        };
        const af::MaskReader read = [&](Position, const std::string&) {
            ++reads;
            return dot(1, 1);
        };
        // The inner try checks the text and throws again, so that the macro can still check the
        // type.
        EXPECT_THROW(
            {
                try {
                    af::_summarise_layer_masks(paths, read, {20, 20}, {.should_stop = stop});
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "stopped");
                    throw;
                }
            },
            std::runtime_error);
        // Two passed checks give two reads; the other ten of the twelve paths stop before their
        // reader is called.
        EXPECT_EQ(reads.load(), 2);
    }
    {
        SCOPED_TRACE("two readers failing: the earlier path's failure comes out");
        ScopedEnv env(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, "4");
        // Position 2 fails at once and position 1 about 20 ms later, so the order in time is the
        // reverse of the path order that has to win.
        const af::MaskReader read = [](Position i, const std::string&) -> cv::Mat {
            if (i == 2) throw std::runtime_error("two");
            if (i == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("one");
            }
            return dot(1, 1);
        };
        try {
            af::_summarise_layer_masks(kPaths, read, {20, 20});
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "one");
        }
    }
}

TEST(BoxesOf, ASummaryGivesItsOwnMapAListItsMasksBoxes) {
    const af::MaskSummary s = af::MaskSummary::of({{false, Box{1, 1, 2, 2}}});
    // Equal addresses prove that the summary's own map is handed out by reference and not rebuilt.
    EXPECT_EQ(&af::_boxes_of(s), &s.boxes());
    // For a list of masks the boxes are worked out from the pixels. The blank first mask has no
    // entry, and the dot keeps key 1.
    EXPECT_EQ(af::_boxes_of(std::vector<cv::Mat>{cv::Mat::zeros(4, 4, CV_8UC1), dot(3, 2)}),
              (std::map<Position, Box>{{1, Box{3, 2, 3, 2}}}));
}

}  // namespace summarise_test
