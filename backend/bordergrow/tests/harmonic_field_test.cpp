// The harmonic colour field.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/squeeze/harmonic_field.h"

namespace tsy::bordergrow {
namespace harmonic_field_test {

cv::Mat filled(int h, int w, cv::Vec3f colour) { return cv::Mat(h, w, CV_32FC3, cv::Scalar(colour[0], colour[1], colour[2])); }

// A tolerance of zero turns the check into exact equality, used for pixels that must be copied and
// not solved.
void expect_colour(const cv::Mat& img, int y, int x, cv::Vec3f want, double tol = 1e-5) {
    const cv::Vec3f got = img.at<cv::Vec3f>(y, x);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "pixel (" << y << ", " << x << ") channel " << c;
}

// A 3 x 3 image whose centre is the one pixel to solve, its four neighbours known.
struct Cross {
    // The four corners keep 9. They are known and inside the domain but only diagonal to the
    // centre, so a solver that counted diagonals would land far from the expected value.
    cv::Mat src = filled(3, 3, {9.0f, 9.0f, 9.0f});
    cv::Mat known = cv::Mat::ones(3, 3, CV_8U);
    cv::Mat domain = cv::Mat::ones(3, 3, CV_8U);
    // own is the starting colour of the unknown centre. It should influence the result only when
    // an anchor weight is given.
    cv::Vec3f a{0.1f, 0.2f, 0.3f}, b{0.5f, 0.1f, 0.9f}, c{0.3f, 0.7f, 0.2f}, d{0.9f, 0.4f, 0.6f}, own{0.2f, 0.8f, 0.5f};
    Cross() {
        src.at<cv::Vec3f>(0, 1) = a;
        src.at<cv::Vec3f>(2, 1) = b;
        src.at<cv::Vec3f>(1, 0) = c;
        src.at<cv::Vec3f>(1, 2) = d;
        src.at<cv::Vec3f>(1, 1) = own;
        known.at<uchar>(1, 1) = 0;
    }
};

// Three ways to have nothing to solve: an empty domain, a domain whose pixels are all known, and a
// domain with no known pixel to take colour from.
TEST(HarmonicColourField, NothingToSolveAnswersAFloatCopy) {
    cv::Mat src(4, 5, CV_64FC3, cv::Scalar(0.25, 0.5, 2.0));
    int calls = 0;
    const auto count = [&] { ++calls; };
    cv::Mat known = cv::Mat::zeros(4, 5, CV_8U);
    known.at<uchar>(0, 0) = 1;
    const cv::Mat none = cv::Mat::zeros(4, 5, CV_8U);
    // The list needs one pair type throughout, so the ones expression is turned into a Mat
    // explicitly.
    for (const auto& [k, dom] : {std::pair{known, none}, std::pair{known, known}, std::pair{none, cv::Mat(cv::Mat::ones(4, 5, CV_8U))}}) {
        const cv::Mat out = harmonic_colour_field(src, k, dom, {.anchor_weight = {}, .check_cancel = count});
        EXPECT_EQ(out.type(), CV_32FC3);
        expect_colour(out, 3, 4, {0.25f, 0.5f, 2.0f}, 0.0);
    }
    // The early answer comes before the first cancel check.
    EXPECT_EQ(calls, 0);
}

TEST(HarmonicColourField, OnePixelTakesTheMeanOfItsNeighbours) {
    Cross x;
    const cv::Mat before = x.src.clone();
    const cv::Mat out = harmonic_colour_field(x.src, x.known, x.domain);
    // In the first channel this is (0.1 + 0.5 + 0.3 + 0.9) / 4 = 0.45.
    expect_colour(out, 1, 1, (x.a + x.b + x.c + x.d) / 4.0f);
    expect_colour(out, 0, 0, {9.0f, 9.0f, 9.0f}, 0.0);  // known pixels keep their value
    EXPECT_EQ(cv::norm(before, x.src, cv::NORM_INF), 0.0);  // src is never written
    // The result needs its own buffer, or a caller writing to it would change src.
    EXPECT_NE(out.data, x.src.data);

    const float w = 2.5f;
    cv::Mat weights(3, 3, CV_64F, cv::Scalar(w));
    const cv::Mat anchored = harmonic_colour_field(x.src, x.known, x.domain, {.anchor_weight = weights, .check_cancel = {}});
    // The anchor acts like an extra neighbour of weight w holding the pixel's own colour. First
    // channel: (1.8 + 2.5 * 0.2) / 6.5, about 0.354.
    expect_colour(anchored, 1, 1, (x.a + x.b + x.c + x.d + w * x.own) / (4.0f + w));
    const cv::Mat zero_weights = cv::Mat::zeros(3, 3, CV_32F);
    // Zero weights must equal no weights at all. They are float here and double above, so both
    // depths are exercised.
    const cv::Mat unanchored =
        harmonic_colour_field(x.src, x.known, x.domain, {.anchor_weight = zero_weights, .check_cancel = {}});
    EXPECT_LT(cv::norm(unanchored, out, cv::NORM_INF), 1e-6);
}

// Seven unknowns depend on each other, so unlike the single pixel this needs a real solve. With
// ends 0 and 1 the second unknown is 2 / 8 = 0.25.
TEST(HarmonicColourField, ARowBetweenTwoKnownEndsIsAStraightRamp) {
    const int m = 7;
    cv::Mat src = filled(3, m + 2, {5.0f, 5.0f, 5.0f});  // rows above and below: known, outside the domain
    const cv::Vec3f left{0.0f, 1.0f, 0.2f}, right{1.0f, 0.0f, 0.8f};
    src.at<cv::Vec3f>(1, 0) = left;
    src.at<cv::Vec3f>(1, m + 1) = right;
    cv::Mat known = cv::Mat::ones(3, m + 2, CV_8U);
    known.row(1).colRange(1, m + 1).setTo(0);
    cv::Mat domain = cv::Mat::zeros(3, m + 2, CV_8U);
    // The domain takes in both known ends. The rows holding 5 stay outside it, and would bend the
    // ramp if they counted as neighbours.
    domain.row(1).setTo(1);
    const cv::Mat out = harmonic_colour_field(src, known, domain);
    for (int k = 1; k <= m; ++k) expect_colour(out, 1, k, left + (right - left) * (static_cast<float>(k) / (m + 1)), 1e-5);
}

TEST(HarmonicColourField, BorderPixelsAverageTheirInImageNeighboursOnly) {
    // (0, 0) to solve; (0, 1) and (1, 0) known; (1, 1) is known too but no neighbour.
    cv::Mat src = filled(2, 2, {0.0f, 0.0f, 0.0f});
    src.at<cv::Vec3f>(0, 1) = {0.2f, 0.4f, 0.6f};
    src.at<cv::Vec3f>(1, 0) = {0.6f, 0.0f, 0.2f};
    src.at<cv::Vec3f>(1, 1) = {9.0f, 9.0f, 9.0f};
    cv::Mat known = cv::Mat::ones(2, 2, CV_8U);
    known.at<uchar>(0, 0) = 0;
    const cv::Mat out = harmonic_colour_field(src, known, cv::Mat::ones(2, 2, CV_8U));
    // The divisor is the number of neighbours present, here two: (0.2 + 0.6) / 2 = 0.4. Dividing
    // by four would darken the image border.
    expect_colour(out, 0, 0, {0.4f, 0.2f, 0.4f});

    // The same pixel when (1, 0) lies outside the domain: only (0, 1) counts.
    cv::Mat domain = cv::Mat::ones(2, 2, CV_8U);
    // A known pixel outside the domain gives no colour and is not counted in the divisor either.
    domain.at<uchar>(1, 0) = 0;
    expect_colour(harmonic_colour_field(src, known, domain), 0, 0, {0.2f, 0.4f, 0.6f});
}

TEST(HarmonicColourField, CancelCheckRunsBeforeEachChannelAndAfterEachIteration) {
    Cross x;
    int calls = 0;
    harmonic_colour_field(x.src, x.known, x.domain, {.anchor_weight = {}, .check_cancel = [&] { ++calls; }});
    // One unknown with a diagonal preconditioner converges in one iteration per channel.
    EXPECT_EQ(calls, 3 + 3);

    calls = 0;
    const auto cancel_in_solve = [&] {
        // Call 1 comes before the first channel, so call 2 falls after its first iteration, inside
        // the solve.
        if (++calls == 2) throw JobCancelledError("stop");
    };
    EXPECT_THROW(harmonic_colour_field(x.src, x.known, x.domain, {.anchor_weight = {}, .check_cancel = cancel_in_solve}),
                 JobCancelledError);
    // The count stays at two, so the exception ends the work at once and no other channel starts.
    EXPECT_EQ(calls, 2);
}

TEST(HarmonicColourField, NonConvergenceRaisesTheExactTextAfterTheCap) {
    Cross x;
    // The not-a-number neighbour spoils only the first channel, whose error can then never compare
    // as small enough.
    x.src.at<cv::Vec3f>(0, 1)[0] = std::numeric_limits<float>::quiet_NaN();
    int calls = 0;
    try {
        harmonic_colour_field(x.src, x.known, x.domain, {.anchor_weight = {}, .check_cancel = [&] { ++calls; }});
        FAIL() << "a field came back";
    } catch (const RuzevuzidError& e) {
        // The whole text is compared, so any rewording of the message has to be made here too.
        EXPECT_EQ(std::string(e.what()), "Smooth edge colour did not converge; no approximate result was delivered");
    }
    // One check before the channel and one after each of 2000 iterations. The other two channels
    // are never begun.
    EXPECT_EQ(calls, 1 + 2000);  // the first channel ran to the cap
}

}  // namespace harmonic_field_test
}  // namespace tsy::bordergrow
