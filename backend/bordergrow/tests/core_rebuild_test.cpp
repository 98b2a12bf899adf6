// The rebuild from the core: when nothing changes (fg itself), the fade across the
// contour with either join, the three forms of `out`, the spatial fill, and the device.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/core_rebuild.h"

namespace tsy::bordergrow {
namespace core_rebuild_test {

using V = cv::Vec3f;

// One row of eight pixels: three core pixels, a ramp of three, two empty ones.
struct Row {
    // fg is allocated here without values, and the constructor writes each pixel before a test
    // reads it. Alpha is 1 in the core, has a soft band of 0.6, 0.3 and 0.1, and ends in zeros.
    cv::Mat fg = cv::Mat(1, 8, CV_32FC3), alpha = (cv::Mat_<float>(1, 8) << 1, 1, 1, 0.6f, 0.3f, 0.1f, 0, 0);
    cv::Mat plate, background = cv::Mat(1, 8, CV_32FC3, cv::Scalar(0, 1, 0));
    Row() {
        // Red rises from 0 to 0.7 and blue falls from 1.2 to 0.5, so each pixel has its own colour
        // and a wrong donor shows. Blue is above 1 at pixels 0 (1.2) and 1 (1.1), which lets a
        // test tell a clipped result from an untouched one.
        for (int x = 0; x < 8; ++x) fg.at<V>(0, x) = V(0.1f * x, 0.5f, 1.2f - 0.1f * x);
        // A deep copy: equal colours in a buffer of its own, so the pointer check in same() cannot
        // take the plate for fg.
        plate = fg.clone();
    }
};

// A target over pixels 2 (collar, signed -0.955), 3 (on the contour, signed 0, as a
// caller's target may hold) and 4 (outside, 2.0), with donors of pure red, sigma 2.
BodyColourTarget target() {
    BodyColourTarget t;
    // The marked pixels set the order of the rows below: row i of signed_distance and of donor
    // belongs to pixel 2 + i.
    t.where = (cv::Mat_<uchar>(1, 8) << 0, 0, 1, 1, 1, 0, 0, 0);
    t.signed_distance = (cv::Mat_<float>(3, 1) << -0.955f, 0.0f, 2.0f);
    t.donor = (cv::Mat_<float>(3, 3) << 1, 0, 0, 1, 0, 0, 1, 0, 0);
    t.sigma = 2.0;
    return t;
}

// Compares the data pointers, so a copy with equal values does not count as the same; this is how
// the tests tell a returned fg or out from a new array.
bool same(const cv::Mat& a, const cv::Mat& b) { return a.data == b.data && a.size == b.size && a.type() == b.type(); }

TEST(RebuildEdge, NothingRebuiltGivesFgItself) {
    Row r;
    const BodyColourTarget t = target();
    // Steps from 1 to 0 with no value between, so there is no band to rebuild.
    cv::Mat hard = (cv::Mat_<float>(1, 8) << 1, 1, 1, 1, 0, 0, 0, 0);
    struct Case {
        const char* name;
        double strength;
        cv::Mat alpha;
        bool projection_path;
    };
    // Halving alpha leaves its highest value at 0.5, so no pixel is core on either path. The hard
    // alpha is listed with a target only, because without one the spatial path answers a new
    // array, as SpatialFill checks.
    const std::vector<Case> cases = {
        {"strength 0", 0.0, r.alpha, true},
        {"strength -0.5", -0.5, r.alpha, false},
        {"no core", 1.0, cv::Mat(r.alpha * 0.5), true},
        {"no core, spatial", 1.0, cv::Mat(r.alpha * 0.5), false},
        {"no band with a target", 1.0, hard, true},
    };
    for (const Case& c : cases) {
        RebuildOptions o;
        // The three pointers are set together, because the projection path is not taken when
        // background_rgb is missing, even with the other two set.
        if (c.projection_path) o.plate_rgb = &r.plate, o.background_rgb = &r.background, o.projection = &t;
        EXPECT_TRUE(same(rebuild_edge_from_core(r.fg, c.alpha, c.strength, 0, o), r.fg)) << c.name;
    }
}

// Checks both paths, the first pair with a target and the second without options. The tolerance is
// zero, since 3.0 must run with the same effective strength as 1.0.
TEST(RebuildEdge, StrengthAboveOneActsAsOne) {
    Row r;
    const BodyColourTarget t = target();
    const RebuildOptions o{.plate_rgb = &r.plate, .background_rgb = &r.background, .projection = &t};
    EXPECT_EQ(cv::norm(rebuild_edge_from_core(r.fg, r.alpha, 3.0, 0, o), rebuild_edge_from_core(r.fg, r.alpha, 1.0, 0, o),
                       cv::NORM_INF),
              0.0);
    EXPECT_EQ(cv::norm(rebuild_edge_from_core(r.fg, r.alpha, 3.0), rebuild_edge_from_core(r.fg, r.alpha, 1.0),
                       cv::NORM_INF),
              0.0);
}

TEST(RebuildEdge, UnknownJoinOnlyOnTheProjectionPath) {
    Row r;
    const BodyColourTarget t = target();
    RebuildOptions o{.plate_rgb = &r.plate, .background_rgb = &r.background, .projection = &t, .join = "soft"};
    try {
        rebuild_edge_from_core(r.fg, r.alpha, 0.5, 0, o);
        // Reached only if nothing was thrown; an exception of another type is not caught below and
        // fails the test too.
        FAIL() << "no error";
    } catch (const RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown rim join 'soft' (known: ('crossfade', 'collar'))");
    }
    // Without a background the call leaves the projection path, where join is checked, so the same
    // unknown name now passes.
    o.background_rgb = nullptr;
    EXPECT_NO_THROW(rebuild_edge_from_core(r.fg, r.alpha, 0.5, 0, o));
}

TEST(RebuildEdge, FadeAcrossTheContour) {
    Row r;
    const BodyColourTarget t = target();
    const double s = 0.6;  // w = 1.2
    struct Case {
        std::string join;
        float fade_collar_pixel, fade_contour, fade_outside;
    };
    // Crossfade: t = (signed + w) / 2w; collar: t = 1 + signed / w; fade = smoothstep(t).
    const auto ease = [](float x) { return x * x * (3.0f - 2.0f * x); };
    const float w = 1.2f;
    // For signed -0.955 the crossfade has t = 0.245 / 2.4 = 0.102 and a fade of about 0.029, the
    // collar t = 0.245 / 1.2 = 0.204 and about 0.108. On the contour t is 0.5 against 1. At 2.0
    // both t pass 1 and are held there, so the fade is 1.
    const std::vector<Case> cases = {
        {"crossfade", ease((-0.955f + w) / (2 * w)), 0.5f, 1.0f},
        {"collar", ease(1.0f - 0.955f / w), 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const RebuildOptions o{.plate_rgb = &r.plate, .background_rgb = &r.background, .projection = &t, .join = c.join};
        const cv::Mat out = rebuild_edge_from_core(r.fg, r.alpha, s, 0, o);
        const float fades[3] = {c.fade_collar_pixel, c.fade_contour, c.fade_outside};
        for (int i = 0; i < 3; ++i) {
            const V f = r.fg.at<V>(0, 2 + i);
            for (int ch = 0; ch < 3; ++ch) {
                const float clipped = std::min(std::max(f[ch], 0.0f), 1.0f);
                const float d = ch == 0 ? 1.0f : 0.0f;
                // The result moves from the clipped colour towards the donor by strength times
                // fade. For the crossfade at pixel 3, red becomes 0.3 + 0.6 * 0.5 * (1 - 0.3) =
                // 0.51.
                EXPECT_NEAR(out.at<V>(0, 2 + i)[ch], clipped + static_cast<float>(s) * fades[i] * (d - clipped), 1e-6f)
                    << c.join << " pixel " << 2 + i << " channel " << ch;
            }
        }
        // Pixels outside the target keep fg exactly and are not clipped: pixel 0 still has blue
        // 1.2.
        for (int x : {0, 1, 5, 6, 7}) EXPECT_EQ(out.at<V>(0, x), r.fg.at<V>(0, x)) << "untouched " << x;
    }
}

TEST(RebuildEdge, OutBuffers) {
    Row r;
    const BodyColourTarget t = target();
    // A clone, because assigning a Mat shares the pixels and the check below would compare fg with
    // itself.
    const cv::Mat before = r.fg.clone();
    RebuildOptions o{.plate_rgb = &r.plate, .background_rgb = &r.background, .projection = &t};
    const cv::Mat fresh = rebuild_edge_from_core(r.fg, r.alpha, 1.0, 0, o);
    EXPECT_FALSE(same(fresh, r.fg));
    EXPECT_EQ(cv::norm(r.fg, before, cv::NORM_INF), 0.0) << "fg untouched without out";

    // The value 9 occurs in neither fg nor the donors, so a pixel left unwritten would show in the
    // comparison with fresh.
    cv::Mat other(1, 8, CV_32FC3, cv::Scalar(9, 9, 9));
    o.out = &other;
    const cv::Mat into = rebuild_edge_from_core(r.fg, r.alpha, 1.0, 0, o);
    EXPECT_TRUE(same(into, other));
    EXPECT_EQ(cv::norm(other, fresh, cv::NORM_INF), 0.0) << "another out is overwritten whole";

    // This header shares the pixels of r.fg, so writing to out changes the input. It has to come
    // last: fresh and into needed fg intact.
    cv::Mat self = r.fg;
    o.out = &self;
    const cv::Mat inplace = rebuild_edge_from_core(r.fg, r.alpha, 1.0, 0, o);
    EXPECT_TRUE(same(inplace, r.fg));
    EXPECT_EQ(cv::norm(r.fg, fresh, cv::NORM_INF), 0.0) << "out being fg changes fg in place";
}

TEST(RebuildEdge, SpatialFill) {
    Row r;
    // The upper bound is enough, as no channel of Row goes below 0.
    const auto clipped = [&](int x) {
        const V f = r.fg.at<V>(0, x);
        return V(std::min(f[0], 1.0f), std::min(f[1], 1.0f), std::min(f[2], 1.0f));
    };
    // Pixel 2 at exactly the solid threshold: core, so it keeps its colour, and no donor.
    // The band reaches 3 pixels from the core: radius 3 + 0 + 2 from the donors 0 and 1.
    cv::Mat alpha = (cv::Mat_<float>(1, 8) << 1, 1, 0.99f, 0.6f, 0.3f, 0.1f, 0, 0);
    const cv::Mat out = rebuild_edge_from_core(r.fg, alpha, 1.0, 0);
    EXPECT_FALSE(same(out, r.fg));
    EXPECT_EQ(out.at<V>(0, 2), clipped(2));
    // Radius 5 from donor 1 ends at pixel 6, and pixel 7 lies 6 away. The fill takes the donor's
    // clipped colour, with blue 1.0 and not 1.1.
    for (int x = 3; x < 7; ++x) EXPECT_EQ(out.at<V>(0, x), clipped(1)) << "filled from the last donor " << x;
    EXPECT_EQ(out.at<V>(0, 7), clipped(7)) << "beyond the radius";

    // A negative extend_px shrinks the radius below the band's reach: 3 - 3 + 2.
    const cv::Mat short_fill = rebuild_edge_from_core(r.fg, alpha, 1.0, -3);
    EXPECT_EQ(short_fill.at<V>(0, 3), clipped(1));
    for (int x = 4; x < 8; ++x) EXPECT_EQ(short_fill.at<V>(0, x), clipped(x)) << "beyond the radius " << x;
    // With -4 the radius is 3 - 4 + 2 = 1; with -40 it would be -35 and is raised to 1, so both
    // fills are equal.
    EXPECT_EQ(cv::norm(rebuild_edge_from_core(r.fg, alpha, 1.0, -40), rebuild_edge_from_core(r.fg, alpha, 1.0, -4),
                       cv::NORM_INF),
              0.0)
        << "the least radius is 1";

    // An empty band still answers a new array, filled within max(1, extend_px + 2).
    cv::Mat hard = (cv::Mat_<float>(1, 8) << 1, 1, 1, 0, 0, 0, 0, 0);
    const cv::Mat empty_band = rebuild_edge_from_core(r.fg, hard, 1.0, 0);
    EXPECT_FALSE(same(empty_band, r.fg));
    // Here pixel 2 has alpha 1 and does serve as a donor. Radius max(1, 0 + 2) = 2 reaches pixel 4
    // but not pixel 5.
    EXPECT_EQ(empty_band.at<V>(0, 4), r.fg.at<V>(0, 2));
    EXPECT_NE(empty_band.at<V>(0, 5), r.fg.at<V>(0, 2));
}

TEST(RebuildEdge, DeviceMatchesTheHostForLinear) {
    Row r;
    const BodyColourTarget t = target();
    for (const char* join : {"crossfade", "collar"}) {
        const RebuildOptions o{.plate_rgb = &r.plate, .background_rgb = &r.background, .projection = &t, .join = join};
        // Computed before the device is installed, so this is the host's answer.
        const cv::Mat host = rebuild_edge_from_core(r.fg, r.alpha, 0.7, 0, o);
        auto dev = std::make_shared<testing::FakeDevice>();
        edge_extend_gpu::ScopedDevice scope(dev);
        // The count proves that the device was used; a call that stayed on the host would also
        // pass the comparison of values.
        const int uploads = dev->uploads;
        const cv::Mat on = rebuild_edge_from_core(r.fg, r.alpha, 0.7, 0, o);
        EXPECT_GT(dev->uploads - uploads, 0) << "the linear plate runs on the device";
        EXPECT_EQ(cv::norm(on, host, cv::NORM_INF), 0.0) << join;
    }
}

}  // namespace core_rebuild_test
}  // namespace tsy::bordergrow
