/*
 * Checks the two small pictures a layer draws from a frame and its mask: a crop whose opacity
 * comes from the mask, and the mask painted in the layer's colour. The tests draw simple shapes on
 * a flat frame, then measure where they land and which pixel values result. Masks with nothing
 * worth showing and inputs that fail both give an empty result, and only the failures leave a log
 * line.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/logging.h"
#include "backend/promptbench/colors.h"
#include "backend/promptbench/layer.h"

namespace thumbnails_test {

namespace pb = tsy::promptbench;

TEST(Thumbnails, FitGeometry) {
    struct Case {
        cv::Size picture;
        cv::Rect placed;  // where the picture lands on the 78 x 54 canvas
    };
    // The sizes agree with a fit that may stretch the short side to at most twice its scaled
    // length. 200 x 10 scales by 0.39 to 78 x 3.9 and lands 8 high, centred at (54 - 8) / 2 = 23;
    // 10 x 200 would be 2.7 wide and lands 5 wide; the square has room to fill the canvas.
    const Case cases[] = {
        {{78, 54}, {0, 0, 78, 54}},
        {{100, 100}, {0, 0, 78, 54}},
        {{200, 10}, {0, 23, 78, 8}},
        {{10, 200}, {36, 0, 5, 54}},
    };
    for (const auto& c : cases) {
        cv::Mat white(c.picture, CV_8UC3, cv::Scalar::all(255));
        cv::Mat canvas = pb::Layer::fit_thumb(white, cv::Size(78, 54), "RGB");
        ASSERT_EQ(canvas.size(), cv::Size(78, 54));
        cv::Mat grey;
        cv::cvtColor(canvas, grey, cv::COLOR_RGB2GRAY);
        EXPECT_EQ(cv::boundingRect(grey), c.placed) << c.picture;
    }
    cv::Mat nothing(0, 0, CV_8UC4);
    cv::Mat ground = pb::Layer::fit_thumb(nothing, cv::Size(78, 54), "RGBA");
    EXPECT_EQ(ground.size(), cv::Size(78, 54));
    EXPECT_EQ(ground.type(), CV_8UC4);
    // countNonZero accepts a single channel only, hence the reshape.
    EXPECT_EQ(cv::countNonZero(ground.reshape(1)), 0);
}

struct Plate {
    cv::Mat frame, mask;
    Plate(int w, int h) : frame(h, w, CV_8UC3, cv::Scalar(10, 20, 30)), mask(cv::Mat::zeros(h, w, CV_8U)) {}
};

cv::Rect alpha_box(const cv::Mat& rgba) {
    cv::Mat planes[4];
    cv::split(rgba, planes);
    return cv::boundingRect(planes[3]);
}

TEST(Thumbnails, MarginAroundTheObject) {
    struct Case {
        cv::Rect object;
        int plate_w, plate_h;
        cv::Size window;
        cv::Point offset;  // where the object lies in the window
    };
    // The sizes agree with a margin of a tenth of the longer side, rounded down, but at least 4.
    // The 123 x 456 object gets 45, so its window is 123 + 90 by 456 + 90. In the corner the
    // margin exists only to the right and below: 20 + 4 by 30 + 4.
    const Case cases[] = {
        {{100, 100, 20, 30}, 400, 400, {28, 38}, {4, 4}},
        {{100, 100, 123, 456}, 400, 700, {213, 546}, {45, 45}},
        {{0, 0, 20, 30}, 400, 400, {24, 34}, {0, 0}},  // no margin beyond the frame's edge
    };
    for (const auto& c : cases) {
        Plate plate(c.plate_w, c.plate_h);
        plate.mask(c.object).setTo(255);
        pb::Layer layer(1, "car", "#FF0000");
        // A canvas of exactly the window's size shows the crop picture unscaled.
        auto thumbs = layer.generate_thumbnails(plate.frame, plate.mask, c.window);
        ASSERT_FALSE(thumbs.empty());
        EXPECT_EQ(alpha_box(thumbs.crop_thumb), cv::Rect(c.offset, c.object.size())) << c.object;
    }
}

TEST(Thumbnails, CropOpacityIsTheRawMaskAndTheMaskPictureIsColoured) {
    Plate plate(200, 200);
    plate.mask(cv::Rect(50, 50, 66, 42)).setTo(255);  // margin 6: window 78 x 54 from (44, 44)
    // A faint pixel in the margin, at (2, 2) of the window. It does not widen the object's box,
    // and the crop keeps its raw value 100 as opacity while the mask picture leaves it black.
    plate.mask.at<uchar>(46, 46) = 100;
    pb::Layer layer(1, "car", "#FF8000");
    auto thumbs = layer.generate_thumbnails(plate.frame, plate.mask);
    ASSERT_EQ(thumbs.crop_thumb.size(), cv::Size(78, 54));
    ASSERT_EQ(thumbs.mask_thumb.size(), cv::Size(78, 54));
    EXPECT_EQ(thumbs.crop_thumb.type(), CV_8UC4);
    EXPECT_EQ(thumbs.mask_thumb.type(), CV_8UC3);
    EXPECT_EQ(thumbs.crop_thumb.at<cv::Vec4b>(2, 2), cv::Vec4b(10, 20, 30, 100));
    EXPECT_EQ(thumbs.crop_thumb.at<cv::Vec4b>(20, 20), cv::Vec4b(10, 20, 30, 255));
    EXPECT_EQ(thumbs.mask_thumb.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(thumbs.mask_thumb.at<cv::Vec3b>(20, 20), cv::Vec3b(255, 128, 0));
}

// The mask picture reads the layer's colour as the colour reader does: "#" marks, short
// last pairs and an alpha pair read alike there and here.
TEST(Thumbnails, TheMaskColourIsReadAsLayerColoursAre) {
    Plate plate(200, 200);
    plate.mask(cv::Rect(50, 50, 66, 42)).setTo(255);
    const struct {
        const char* colour;
        cv::Vec3b painted;
    } cases[] = {
        {"#FF8000", {255, 128, 0}},
        {"##ff8000", {255, 128, 0}},
        {"FF8000", {255, 128, 0}},
        {"#FF80A", {255, 128, 10}},  // the last pair is one digit
        {"#FF8000CC", {255, 128, 0}},  // the alpha pair is ignored
    };
    for (const auto& c : cases) {
        // hex_to_rgb and the painted picture are held to the same expected value, so they cannot
        // drift apart unnoticed.
        const auto rgb = pb::detail::hex_to_rgb(c.colour);
        EXPECT_EQ(cv::Vec3b(static_cast<uchar>(rgb[0]), static_cast<uchar>(rgb[1]), static_cast<uchar>(rgb[2])),
                  c.painted)
            << c.colour;
        pb::Layer layer(1, "car", c.colour);
        auto thumbs = layer.generate_thumbnails(plate.frame, plate.mask);
        ASSERT_FALSE(thumbs.empty()) << c.colour;
        EXPECT_EQ(thumbs.mask_thumb.at<cv::Vec3b>(20, 20), c.painted) << c.colour;
    }
}

TEST(Thumbnails, NothingToShowGivesNoPictures) {
    tsy::logging::set_level(tsy::logging::Level::debug);
    tsy::logging::LogCapture log;
    struct Case {
        const char* what;
        std::function<void(cv::Mat&)> draw;
    };
    // A value of 127 is too faint to count as object. The ten specks are single pixels that do not
    // touch, and the strokes are 2 rows high and 1 column wide; both are too slight to leave an
    // object.
    const Case cases[] = {
        {"all zero", [](cv::Mat&) {}},
        {"faint only", [](cv::Mat& m) { m(cv::Rect(10, 10, 30, 30)).setTo(127); }},
        {"specks", [](cv::Mat& m) {
             for (int i = 0; i < 10; ++i) m.at<uchar>(5 + 7 * i, 5 + 5 * i) = 255;
         }},
        {"thin strokes", [](cv::Mat& m) {
             m(cv::Rect(5, 10, 60, 2)).setTo(255);
             m(cv::Rect(20, 30, 1, 40)).setTo(255);
         }},
    };
    pb::Layer layer(1, "car", "#FF0000");
    for (const auto& c : cases) {
        Plate plate(100, 100);
        c.draw(plate.mask);
        EXPECT_TRUE(layer.generate_thumbnails(plate.frame, plate.mask).empty()) << c.what;
    }
    Plate plate(100, 100);
    EXPECT_TRUE(layer.generate_thumbnails(cv::Mat(), plate.mask).empty());
    EXPECT_TRUE(layer.generate_thumbnails(plate.frame, cv::Mat()).empty());
    // An empty result is ordinary here: even at debug level nothing is logged, unlike the failures
    // in the next test.
    EXPECT_TRUE(log.messages("backend.promptbench").empty());
    tsy::logging::set_level(tsy::logging::Level::info);
}

TEST(Thumbnails, FailuresAreLoggedNotRaised) {
    tsy::logging::set_level(tsy::logging::Level::debug);
    tsy::logging::LogCapture log;
    Plate plate(100, 100);
    plate.mask(cv::Rect(20, 20, 30, 30)).setTo(255);
    pb::Layer bad_colour(1, "car", "#XYZ123");
    EXPECT_TRUE(bad_colour.generate_thumbnails(plate.frame, plate.mask).empty());
    pb::Layer good(2, "dog", "#00FF00");
    // The frame is 10 x 10 and the mask 100 x 100, a mismatch that ends in the log like the bad
    // colour before it.
    EXPECT_TRUE(good.generate_thumbnails(cv::Mat(10, 10, CV_8UC3), plate.mask).empty());
    auto lines = log.messages("backend.promptbench", tsy::logging::Level::debug);
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 tests for a prefix, so the reason after the colon is left open.
    EXPECT_EQ(lines[0].rfind("Thumbnail generation failed for layer car: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Thumbnail generation failed for layer dog: ", 0), 0u) << lines[1];
    tsy::logging::set_level(tsy::logging::Level::info);
}

}  // namespace thumbnails_test
