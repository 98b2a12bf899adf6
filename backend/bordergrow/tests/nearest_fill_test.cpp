// Nearest-known-pixel lookup and fill, on the host and on the test device, and the
// plate written back outside the matte.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/nearest_fill.h"

namespace tsy::bordergrow {
namespace nearest_fill_test {

// A fixed scatter of known pixels on a 9 x 11 frame, two of them side by side.
cv::Mat scatter_mask() {
    // The two touching pixels, (1, 2) and (1, 3), matter to the tests: they catch a lookup that
    // treats a connected group of known pixels as one.
    cv::Mat m = cv::Mat::zeros(9, 11, CV_8U);
    m.at<uchar>(1, 2) = 1;
    m.at<uchar>(1, 3) = 1;
    m.at<uchar>(6, 9) = 1;
    m.at<uchar>(7, 0) = 1;
    m.at<uchar>(4, 5) = 1;
    return m;
}

// A colour image whose every pixel is unique.
cv::Mat numbered_image(cv::Size size) {
    cv::Mat img(size, CV_32FC3);
    // Channels 0 and 1 are the coordinates themselves, so a wrong colour shows which pixel it came
    // from: (6, 9) holds (6, 9, 609). These whole numbers are exact in float32.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) img.at<cv::Vec3f>(y, x) = cv::Vec3f(y, x, y * 100.0f + x);
    return img;
}

TEST(NearestIndex, AgreesWithOpenCvsLabelledTransform) {
    const cv::Mat mask = scatter_mask();
    // distanceTransform measures to the nearest zero pixel, so the mask is inverted to turn known
    // pixels into zeros.
    cv::Mat unknown = 1 - mask, dist, labels;
    // DIST_LABEL_PIXEL gives each zero pixel its own label. With labels per connected component,
    // (1, 2) and (1, 3) would share one, and a lookup naming the wrong one of the two would still
    // pass.
    cv::distanceTransform(unknown, dist, labels, cv::DIST_L2, 3, cv::DIST_LABEL_PIXEL);

    const NearestLookup n = nearest_index(mask);
    ASSERT_EQ(n.iy.type(), CV_32S);
    ASSERT_EQ(n.ix.type(), CV_32S);
    ASSERT_EQ(n.dist.type(), CV_32F);
    // Host distances must equal those of the 3 x 3 mask bit for bit. These are approximations,
    // unlike the Euclidean ones expected from the device further down.
    EXPECT_EQ(cv::norm(n.dist, dist, cv::NORM_INF), 0.0);
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            const int ny = n.iy.at<int>(y, x), nx = n.ix.at<int>(y, x);
            ASSERT_TRUE(mask.at<uchar>(ny, nx)) << y << "," << x;
            // The named pixel carries the label that OpenCV gave this pixel.
            EXPECT_EQ(labels.at<int>(ny, nx), labels.at<int>(y, x)) << y << "," << x;
            // A known pixel names itself, even when another known pixel lies right beside it.
            if (mask.at<uchar>(y, x)) {
                EXPECT_EQ(ny, y);
                EXPECT_EQ(nx, x);
            }
        }
    }
}

TEST(NearestIndex, AllKnownAndNoneKnown) {
    // A float32 mask is accepted as well as an 8-bit one.
    const NearestLookup all = nearest_index(cv::Mat::ones(4, 5, CV_32F));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(all.iy.at<int>(y, x), y);
            EXPECT_EQ(all.ix.at<int>(y, x), x);
            EXPECT_EQ(all.dist.at<float>(y, x), 0.0f);
        }
    const NearestLookup none = nearest_index(cv::Mat::zeros(4, 5, CV_8U));
    // With nothing known, each index is 0, so the lookup points at the top left corner. The
    // distance is left out, as there is no pixel to measure to.
    EXPECT_EQ(cv::countNonZero(none.iy), 0);
    EXPECT_EQ(cv::countNonZero(none.ix), 0);
}

TEST(NearestColour, TakesEveryChannelOfTheNamedPixel) {
    const cv::Mat mask = scatter_mask();
    const cv::Mat img = numbered_image(mask.size());
    const NearestLookup n = nearest_index(mask);
    // nearest_colour makes its own lookup from the mask; the separate one in n gives the
    // coordinates from which each filled pixel must have been read.
    auto [filled, dist] = nearest_colour(img, mask);
    ASSERT_EQ(filled.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(dist, n.dist, cv::NORM_INF), 0.0);
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            EXPECT_EQ(filled.at<cv::Vec3f>(y, x), img.at<cv::Vec3f>(n.iy.at<int>(y, x), n.ix.at<int>(y, x)));
}

TEST(NearestColour, KeepsShapeAndTypeAndFillsFromTheCornerWhenNothingIsKnown) {
    cv::Mat plane = (cv::Mat_<uchar>(2, 3) << 10, 20, 30, 40, 50, 60);
    cv::Mat known = cv::Mat::ones(2, 3, CV_8U);
    auto [copy, d0] = nearest_colour(plane, known);
    EXPECT_EQ(copy.type(), CV_8U);
    EXPECT_EQ(cv::norm(copy, plane, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::countNonZero(d0), 0);

    auto [corner, d1] = nearest_colour(plane, cv::Mat::zeros(2, 3, CV_8U));
    // The lookup falls back to (0, 0), so the whole plane takes that pixel's 10. The comparison
    // marks differing pixels, and a count of zero means there are none.
    EXPECT_EQ(cv::countNonZero(corner != 10), 0);
    EXPECT_THROW(nearest_colour(plane, cv::Mat::ones(3, 3, CV_8U)), ValueError);
}

TEST(NearestOnTheDevice, ExactDistancesToTheNearestKnownPixel) {
    auto dev = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(dev);
    const cv::Mat mask = scatter_mask();
    const NearestLookup n = nearest_index(mask);
    // The counter proves that the lookup went through the device and not through the host path.
    EXPECT_EQ(dev->transforms.load(), 1);
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            const int ny = n.iy.at<int>(y, x), nx = n.ix.at<int>(y, x);
            ASSERT_TRUE(mask.at<uchar>(ny, nx));
            // Offsets are squared and added as integers, so the square root is the only step that
            // rounds: from (0, 10) to (6, 9) it is the root of 36 + 1.
            const float exact = std::sqrt(static_cast<float>((y - ny) * (y - ny) + (x - nx) * (x - nx)));
            EXPECT_FLOAT_EQ(n.dist.at<float>(y, x), exact);
            // No known pixel lies nearer.
            for (int ky = 0; ky < mask.rows; ++ky) {
                for (int kx = 0; kx < mask.cols; ++kx) {
                    if (!mask.at<uchar>(ky, kx)) continue;
                    // Equal distances pass, so on a tie either of the nearest pixels may be named;
                    // the small slack covers rounding.
                    EXPECT_LE(exact, std::sqrt(float((y - ky) * (y - ky) + (x - kx) * (x - kx))) + 1e-6f);
                }
            }
        }
    }
    const cv::Mat img = numbered_image(mask.size());
    auto [filled, dist] = nearest_colour(img, mask);
    // Each call transforms anew, so nearest_colour raises the count from 1 to 2 instead of reusing
    // the earlier lookup.
    EXPECT_EQ(dev->transforms.load(), 2);
    EXPECT_EQ(cv::norm(dist, n.dist, cv::NORM_INF), 0.0);
    // From (0, 10) the squared distances are 37 to (6, 9), 41 to (4, 5) and 50 to (1, 3), so the
    // colour comes from (6, 9).
    EXPECT_EQ(filled.at<cv::Vec3f>(0, 10), img.at<cv::Vec3f>(6, 9));
}

TEST(NearestOnTheDevice, NoKnownPixelTakesTheHostPath) {
    auto dev = std::make_shared<testing::FakeDevice>();
    edge_extend_gpu::ScopedDevice scope(dev);
    // An empty optional tells the caller to use the host, although a device is set here.
    EXPECT_FALSE(_device_nearest(cv::Mat::zeros(3, 3, CV_8U)).has_value());
    const NearestLookup n = nearest_index(cv::Mat::zeros(3, 3, CV_8U));
    EXPECT_EQ(dev->transforms.load(), 0);
    // No upload means that the empty mask is noticed before any data goes to the device.
    EXPECT_EQ(dev->uploads.load(), 0);
    EXPECT_EQ(cv::countNonZero(n.iy), 0);
}

TEST(NearestOnTheDevice, NoDeviceGivesNoDeviceLookup) {
    // No ScopedDevice is made in this test, so even a mask full of known pixels gets no device
    // result.
    EXPECT_FALSE(_device_nearest(cv::Mat::ones(3, 3, CV_8U)).has_value());
}

TEST(OutsideIsThePlate, EmptyPixelsTakeThePlate) {
    cv::Mat fg(1, 4, CV_32FC3, cv::Scalar(0.2, 0.3, 0.4));
    // The plate goes where alpha <= 0 holds, which is true for 0 and -0.5 but not for 1e-30 or
    // NaN. Writing the test as not (alpha > 0) would look equal, yet it would hand the NaN pixel
    // to the plate.
    cv::Mat alpha = (cv::Mat_<float>(1, 4) << 0.0f, -0.5f, 1e-30f, std::numeric_limits<float>::quiet_NaN());
    cv::Mat plate(1, 4, CV_64FC3, cv::Scalar(0.9, 0.8, 0.7));
    cv::Mat out = _outside_is_the_plate(fg, alpha, plate);
    ASSERT_EQ(out.type(), CV_32FC3);
    EXPECT_NE(out.data, fg.data);
    EXPECT_EQ(out.at<cv::Vec3f>(0, 0), cv::Vec3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(out.at<cv::Vec3f>(0, 1), cv::Vec3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(out.at<cv::Vec3f>(0, 2), cv::Vec3f(0.2f, 0.3f, 0.4f));  // any positive alpha keeps fg
    EXPECT_EQ(out.at<cv::Vec3f>(0, 3), cv::Vec3f(0.2f, 0.3f, 0.4f));  // NaN keeps fg
    // By default the work is done on a copy, so the caller's foreground keeps its colour even
    // where the result took the plate.
    EXPECT_EQ(fg.at<cv::Vec3f>(0, 0), cv::Vec3f(0.2f, 0.3f, 0.4f));
}

TEST(OutsideIsThePlate, InPlaceOnlyForFloat32) {
    cv::Mat alpha = (cv::Mat_<float>(1, 2) << 0.0f, 1.0f);
    cv::Mat plate(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));  // one colour for the frame

    cv::Mat f32(1, 2, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    cv::Mat same = _outside_is_the_plate(f32, alpha, plate, {.copy = false});
    // With copy off, a float32 foreground is overwritten and returned on the same buffer.
    EXPECT_EQ(same.data, f32.data);
    // The 8-bit plate is taken by number, without scaling to [0, 1]: 1, 2, 3 stay 1, 2, 3.
    EXPECT_EQ(f32.at<cv::Vec3f>(0, 0), cv::Vec3f(1, 2, 3));

    cv::Mat f64(1, 2, CV_64FC3, cv::Scalar(0.5, 0.5, 0.5));
    // The result is float32, so a float64 input needs a new array even with copy off. Callers must
    // use the returned Mat, since the input may be left as it was.
    cv::Mat converted = _outside_is_the_plate(f64, alpha, plate, {.copy = false});
    EXPECT_EQ(converted.type(), CV_32FC3);
    EXPECT_EQ(f64.at<cv::Vec3d>(0, 0), cv::Vec3d(0.5, 0.5, 0.5));
    EXPECT_EQ(converted.at<cv::Vec3f>(0, 0), cv::Vec3f(1, 2, 3));
}

TEST(OutsideIsThePlate, NoEmptyPixelLeavesThePlateUnreadAndBadShapesFail) {
    cv::Mat fg(2, 2, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    cv::Mat solid(2, 2, CV_32F, cv::Scalar(1.0));
    cv::Mat wrong_plate(3, 3, CV_32FC3);
    cv::Mat out = _outside_is_the_plate(fg, solid, wrong_plate);  // never read
    EXPECT_EQ(cv::norm(out, fg, cv::NORM_INF), 0.0);
    cv::Mat empty = cv::Mat::zeros(2, 2, CV_32F);
    // The same plate fails as soon as one pixel needs it: its size is checked only when there is
    // something to fill.
    EXPECT_THROW(_outside_is_the_plate(fg, empty, wrong_plate), ValueError);
    // Here fg serves as a plate that fits, so the error can come only from the matte's extra
    // column.
    EXPECT_THROW(_outside_is_the_plate(fg, cv::Mat::zeros(2, 3, CV_32F), fg), ValueError);
}

}  // namespace nearest_fill_test
}  // namespace tsy::bordergrow
