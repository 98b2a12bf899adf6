// The interactive pieces on the CPU engine's own head: a plus pin on a drawn shape, on the
// whole frame with a margin and on a crop window, becomes that shape on the plate; minus
// pins then take it away again through the mask refiner.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/tests/support.h"
#include "cli/maskserver/interactive/image_segmentation.h"
#include "cli/maskserver/interactive/interactive_pieces.h"
#include "engines/segmentation/model_folder.h"

namespace interactive_road_test {

namespace fs = std::filesystem;
using namespace tsy::maskserver;
namespace fm = tsy::frame_margin;

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero(a & b);
    const double uni = cv::countNonZero(a | b);
    return uni == 0 ? 1.0 : inter / uni;
}

// Each case runs the same path: encode the frame or window with its margin, place the pin in the
// head's input, decode, and map the mask back to the plate. The mask of the first answer then
// becomes the input of the minus-pin step.
TEST(InteractiveRoad, APlusPinOnTheEnginesHead) {
    tsy::testing::TempDir dir{"tsy-road"};
    const fs::path checkpoint = tsy::segmentation::write_model_folder(dir.path() / "models");
    SAM3Server server(checkpoint.parent_path());
    ::testing::internal::CaptureStderr();
    // Loaded once before the loop, so both cases use the same model.
    server._ensure_model("image_text");

    // 200 x 150: grey noise and a red square.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> grey(100, 150);
    cv::Mat bgr(150, 200, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(grey(rng)));
    cv::Mat square = cv::Mat::zeros(bgr.size(), CV_8U);
    square(cv::Rect(110, 60, 40, 40)).setTo(255);
    bgr.setTo(cv::Scalar(30, 30, 220), square);
    const fs::path frame = dir.path() / "frame.png";
    cv::imwrite(frame.string(), bgr);

    struct Case {
        const char* name;
        std::optional<FrameWindow> crop;
    };
    // A window is two corners: this one is 100 x 100 and holds the whole square, which spans x 110
    // to 150 and y 60 to 100.
    for (const auto& c : std::vector<Case>{{"whole frame", std::nullopt}, {"crop window", FrameWindow{80, 30, 180, 130}}}) {
        SCOPED_TRACE(c.name);
        std::optional<fm::Box> box;
        if (c.crop) box = fm::Box{(*c.crop)[0], (*c.crop)[1], (*c.crop)[2], (*c.crop)[3]};
        const fm::Margin margin = fm::for_window(box, bgr.size());
        // The key contains the case name, so the crop case cannot be handed the state encoded for
        // the whole frame.
        auto state = _get_encoder_state(server, frame.string(), std::string("k:") + c.name, margin, c.crop, true);
        const PlateMapping map = PlateMapping::make(200, 150, c.crop, margin);
        ASSERT_EQ(map.w, state->original_width);
        ASSERT_EQ(map.h, state->original_height);
        // any_cast needs the exact stored type, including the const inside the shared pointer; any
        // other type throws.
        const HeadFeaturesRef features =
            std::any_cast<std::shared_ptr<const tsy::sam3_interactive_head::HeadFeatures>>(
                state->entries.at(INTERACTIVE_FEATURES));
        const auto head = head_decoder(_interactive_head(server));
        // Shift from plate pixels to head input: add the margin, subtract the window's corner. In
        // the crop case the pin (130, 80) becomes (50 + left, 50 + top).
        const double sx = margin.left - (c.crop ? (*c.crop)[0] : 0), sy = margin.top - (c.crop ? (*c.crop)[1] : 0);
        const ToPlate to_plate = [&](const HostArray& m) { return map._to_plate(m); };
        const Pins plate_pins = {{130, 80}};
        const Pins pins = {{130 + sx, 80 + sy}};
        const auto a = _interactive_answer(head.get(), features, {map.w, map.h}, pins, {1}, std::nullopt, std::nullopt,
                                           "object", to_plate, {sx, sy}, plate_pins, std::nullopt);
        ASSERT_EQ(a.mask.size(), bgr.size());
        EXPECT_GE(iou(a.mask > 0.5, square > 0), 0.8);
        ASSERT_EQ(a.instances.size(), 1u);

        // Minus pins on that mask (road A) take it away.
        cv::Mat context = cv::Mat::zeros(map.h, map.w, CV_32F);
        // The plate mask has to return to the head's input size, so the window's part is copied in
        // behind the margin and the margin itself stays 0. Both rectangles must have the same
        // size, because the copy writes into a view of context.
        const cv::Rect window = c.crop ? cv::Rect((*c.crop)[0], (*c.crop)[1], map.out_w, map.out_h) : cv::Rect(0, 0, 200, 150);
        a.mask(window).copyTo(context(cv::Rect(margin.left, margin.top, map.out_w, map.out_h)));
        // The same pin is now labelled 0, and context supplies the mask it takes from.
        const auto b = _interactive_piece(head.get(), features, {map.w, map.h}, pins, {0}, std::nullopt, context,
                                          "object", to_plate, {sx, sy}, plate_pins, std::nullopt);
        // The square has 1600 pixels, so at most 160 may remain.
        EXPECT_LE(cv::countNonZero(b.mask), cv::countNonZero(square) / 10) << "the square taken away";
    }
    ::testing::internal::GetCapturedStderr();
}

}  // namespace interactive_road_test
