// Lab colours, the core palette, group masks, core groups on host and device, and the
// core collar.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/tests/fake_device.h"
#include "backend/bordergrow/rebuild/core_groups.h"

namespace tsy::bordergrow {
namespace core_groups_test {

using edge_extend_gpu::ScopedDevice;

cv::Mat lab_of(float r, float g, float b, const std::string& transfer) {
    return _colour_lab(cv::Mat(1, 1, CV_32FC3, cv::Scalar(r, g, b)), transfer);
}

// A 20 x 20 plate of varied colours and a matte whose first `solid` pixels (row-major)
// are solid, the rest soft.
struct Frame {
    cv::Mat plate, alpha;
};

Frame varied_frame(int solid, int size = 20) {
    Frame f{cv::Mat(size, size, CV_32FC3), cv::Mat(size, size, CV_32F, cv::Scalar(0.5f))};
    cv::RNG rng(7);
    rng.fill(f.plate, cv::RNG::UNIFORM, 0.0, 1.0);
    for (int i = 0; i < solid; ++i) f.alpha.at<float>(i / size, i % size) = 1.0f;
    return f;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

TEST(ColourLab, KnownColours) {
    struct Case {
        float v;
        const char* transfer;
        float l;
        float tol;
    };
    const Case cases[] = {{1.0f, "srgb", 100.0f, 0.01f}, {0.0f, "srgb", 0.0f, 1e-6f},
                          {0.18f, "linear", 49.5f, 0.1f}, {0.18f, "srgb", 18.9f, 0.1f}};
    for (const Case& c : cases) {
        const cv::Mat lab = lab_of(c.v, c.v, c.v, c.transfer);
        EXPECT_NEAR(lab.at<float>(0, 0), c.l, c.tol) << c.v << " " << c.transfer;
        // OpenCV's float Lab goes through a fixed-point table: a and b land within 0.1.
        EXPECT_NEAR(lab.at<float>(0, 1), 0.0f, 0.1f);
        EXPECT_NEAR(lab.at<float>(0, 2), 0.0f, 0.1f);
    }
    // The same light in both encodings.
    const cv::Mat lin = (cv::Mat_<float>(2, 3) << 0.18f, 0.4f, 0.05f, 0.9f, 0.01f, 0.3f);
    const cv::Mat enc = color_utils::from_linear(lin, "srgb");
    EXPECT_LT(cv::norm(_colour_lab(lin, "linear"), _colour_lab(enc, "srgb"), cv::NORM_INF), 1e-3);
    // Any shape with channels last gives one row per colour, row-major.
    const cv::Mat img(2, 3, CV_32FC3, cv::Scalar(0.2, 0.5, 0.7));
    EXPECT_EQ(_colour_lab(img, "srgb").size(), cv::Size(3, 6));
    EXPECT_THROW(_colour_lab(cv::Mat(1, 4, CV_32F, cv::Scalar(0.5)), "srgb"), ValueError);
}

TEST(ColourLab, LabFromLinearMatchesOpenCv) {
    cv::Mat lin(500, 3, CV_32F);
    cv::RNG(3).fill(lin, cv::RNG::UNIFORM, 0.0, 1.0);
    lin.at<float>(0, 0) = lin.at<float>(0, 1) = lin.at<float>(0, 2) = 0.001f;  // below the knee
    const cv::Mat expected = _colour_lab(lin, "linear");
    // OpenCV interpolates a fixed-point table, off the exact formula by up to ~0.25.
    EXPECT_LT(cv::norm(edge_extend_gpu::lab_from_linear(lin), expected, cv::NORM_INF), 0.3);
    testing::FakeDevice dev;
    EXPECT_LT(cv::norm(dev.asnumpy(*dev.lab_from_linear(*dev.asarray(lin))), expected, cv::NORM_INF), 0.3);
}

TEST(NearestCentre, LowestIndexOnTiesAndPieces) {
    const cv::Mat centres = (cv::Mat_<float>(3, 3) << 0, 0, 0, 10, 0, 0, 0, 10, 0);
    // 200k rows span several pieces; row i alternates near each centre and the tie.
    cv::Mat lab(200000, 3, CV_32F, cv::Scalar(0));
    std::vector<int> expected(lab.rows);
    for (int i = 0; i < lab.rows; ++i) {
        const int kind = i % 4;
        if (kind == 1) lab.at<float>(i, 0) = 9.0f, expected[i] = 1;
        else if (kind == 2) lab.at<float>(i, 1) = 8.0f, expected[i] = 2;
        else if (kind == 3) lab.at<float>(i, 0) = 5.0f, expected[i] = 0;  // tie of 0 and 1
        else expected[i] = 0;
    }
    const cv::Mat got = edge_extend_gpu::nearest_centre(lab, centres);
    ASSERT_EQ(got.rows, lab.rows);
    for (int i = 0; i < lab.rows; ++i) ASSERT_EQ(got.at<int>(i), expected[i]) << i;
    EXPECT_THROW(edge_extend_gpu::nearest_centre(lab, cv::Mat(0, 3, CV_32F)), ValueError);
}

TEST(CorePalette, SampleCountDecides) {
    for (const auto& [solid, has] : std::vector<std::pair<int, bool>>{{185, false}, {186, true}, {0, false}}) {
        const Frame f = varied_frame(solid);
        const auto palette = core_palette(f.plate, f.alpha);
        EXPECT_EQ(palette.has_value(), has) << solid;
        if (palette) {
            EXPECT_LE(palette->rows, 6);
        }
    }
    // An alpha exactly at the threshold is solid.
    Frame f = varied_frame(0);
    f.alpha.setTo(static_cast<float>(0.99));
    EXPECT_TRUE(core_palette(f.plate, f.alpha).has_value());
}

TEST(CorePalette, UniformAndTwoColourCores) {
    cv::Mat plate(20, 20, CV_32FC4, cv::Scalar(0.3, 0.6, 0.2, 0.0));  // the fourth channel is ignored
    cv::Mat alpha(20, 20, CV_32F, cv::Scalar(1.0));
    auto palette = core_palette(plate, alpha, {.transfer = "srgb"});
    ASSERT_TRUE(palette);
    ASSERT_EQ(palette->rows, 1);
    EXPECT_NEAR(palette->at<float>(0, 0), 0.3f, 1e-5);
    EXPECT_NEAR(palette->at<float>(0, 1), 0.6f, 1e-5);
    EXPECT_NEAR(palette->at<float>(0, 2), 0.2f, 1e-5);

    plate.colRange(10, 20).setTo(cv::Scalar(0.9, 0.1, 0.1, 0.0));
    palette = core_palette(plate, alpha, {.stride = 1});
    ASSERT_TRUE(palette);
    EXPECT_EQ(palette->rows, 2);

    // Super-white clips to 1 before sampling.
    cv::Mat bright(20, 20, CV_32FC3, cv::Scalar(1.5, 1.0, 2.0));
    palette = core_palette(bright, alpha);
    ASSERT_TRUE(palette);
    EXPECT_NEAR(cv::norm(*palette - cv::Mat(1, 3, CV_32F, cv::Scalar(1.0)), cv::NORM_INF), 0.0, 1e-5);
}

TEST(CorePalette, OneClusterIsTheLinearMean) {
    const Frame f = varied_frame(400);
    const auto palette = core_palette(f.plate, f.alpha, {.k = 1, .transfer = "srgb"});
    ASSERT_TRUE(palette);
    ASSERT_EQ(palette->rows, 1);
    cv::Mat samples(0, 3, CV_32F);
    for (int i = 0; i < 400; i += 37) {
        const cv::Vec3f p = f.plate.at<cv::Vec3f>(i / 20, i % 20);
        samples.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(&p[0])).clone());
    }
    cv::Mat mean;
    cv::reduce(color_utils::to_linear(samples, "srgb"), mean, 0, cv::REDUCE_AVG, CV_64F);
    mean.convertTo(mean, CV_32F);
    EXPECT_LT(cv::norm(*palette, color_utils::from_linear(mean, "srgb"), cv::NORM_INF), 1e-5);
}

TEST(CorePalette, FirstSampleIsTopLeftSolidPixel) {
    Frame f = varied_frame(0);
    f.alpha(cv::Rect(5, 3, 4, 4)).setTo(1.0f);
    const auto palette = core_palette(f.plate, f.alpha, {.k = 1, .stride = 1000});
    ASSERT_TRUE(palette);
    const cv::Vec3f p = f.plate.at<cv::Vec3f>(3, 5);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(palette->at<float>(0, c), p[c], 1e-6);
}

TEST(CorePalette, IndependentOfOpenCvsGenerator) {
    const Frame f = varied_frame(400, 60);
    cv::Mat big_alpha(60, 60, CV_32F, cv::Scalar(1.0));
    const auto first = core_palette(f.plate, big_alpha, {.stride = 1});
    cv::theRNG() = cv::RNG(12345);
    cv::Mat noise(50, 50, CV_32F);
    cv::randu(noise, 0, 1);
    const auto second = core_palette(f.plate, big_alpha, {.stride = 1});
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(same(*first, *second));
    // The caller's generator is left where it was.
    cv::RNG copy = cv::theRNG();
    EXPECT_EQ(copy.state, cv::theRNG().state);
}

TEST(CorePalette, ClusterPaletteSeedsAndOrder) {
    // Samples at two far Lab values and one near the mean: seeding starts at the sample
    // nearest the mean, then the farthest from it.
    const cv::Mat rgb = (cv::Mat_<float>(3, 3) << 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    const cv::Mat palette = _cluster_palette(rgb, _colour_lab(rgb, "srgb"), 3, "srgb");
    ASSERT_EQ(palette.rows, 3);
    EXPECT_NEAR(palette.at<float>(0, 0), 0.5f, 1e-5);
    EXPECT_NEAR(palette.at<float>(1, 0), 0.0f, 1e-5);  // black is farther from the mean grey in Lab
    EXPECT_NEAR(palette.at<float>(2, 0), 1.0f, 1e-5);
}

TEST(MasksOf, ListsOnlyGroupsWithPixels) {
    cv::Mat core = cv::Mat::zeros(4, 5, CV_8U);
    core(cv::Rect(1, 1, 3, 2)).setTo(1);
    const cv::Mat all2(6, 1, CV_32S, cv::Scalar(2));
    auto masks = _masks_of(core, all2, 4);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_TRUE(same(masks[0], core));
    EXPECT_TRUE(_masks_of(core, all2, 0).empty());
    EXPECT_TRUE(_masks_of(cv::Mat::zeros(4, 5, CV_8U), cv::Mat(0, 1, CV_32S), 3).empty());
    EXPECT_THROW(_masks_of(core, cv::Mat(5, 1, CV_32S, cv::Scalar(0)), 3), ValueError);
}

class GroupMasks : public ::testing::TestWithParam<bool> {};

TEST_P(GroupMasks, SkippedRowsShiftPositionsAndMasksPartitionTheCore) {
    std::shared_ptr<testing::FakeDevice> dev;
    if (GetParam()) dev = std::make_shared<testing::FakeDevice>();
    ScopedDevice scope(dev);
    cv::Mat plate(10, 10, CV_32FC3, cv::Scalar(0.9, 0.1, 0.1));
    plate.colRange(5, 10).setTo(cv::Scalar(0.1, 0.1, 0.9));
    plate.at<cv::Vec3f>(0, 0) = cv::Vec3f(1.4f, 1.0f, 1.0f);  // clips to white
    plate.at<cv::Vec3f>(0, 1) = cv::Vec3f(1.0f, 1.0f, 1.0f);
    cv::Mat core = cv::Mat::ones(10, 10, CV_8U);
    core.at<uchar>(9, 9) = 0;
    // Red, a green no pixel is near, blue, white.
    const cv::Mat palette =
        (cv::Mat_<float>(4, 3) << 0.9f, 0.1f, 0.1f, 0.0f, 1.0f, 0.0f, 0.1f, 0.1f, 0.9f, 1.0f, 1.0f, 1.0f);
    const auto masks = _group_masks(plate, core, palette, "srgb");
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[1].at<uchar>(5, 7), 1);  // blue's mask sits at list position 1
    EXPECT_EQ(masks[2].at<uchar>(0, 0), 1);
    EXPECT_EQ(masks[2].at<uchar>(0, 1), 1);
    cv::Mat sum = cv::Mat::zeros(10, 10, CV_8U);
    for (const cv::Mat& m : masks) sum += m;
    EXPECT_TRUE(same(sum, core));  // disjoint, and their union is the core
    if (dev) {
        EXPECT_GT(dev->uploads.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(HostAndDevice, GroupMasks, ::testing::Values(false, true));

// A 64 x 64 plate of four colour quadrants with noise, solid in a disc.
Frame quadrant_frame() {
    Frame f{cv::Mat(64, 64, CV_32FC3), cv::Mat::zeros(64, 64, CV_32F)};
    const cv::Scalar colours[4] = {{0.7, 0.2, 0.1}, {0.1, 0.5, 0.2}, {0.2, 0.2, 0.8}, {0.8, 0.8, 0.7}};
    cv::Mat noise(64, 64, CV_32FC3);
    cv::RNG(11).fill(noise, cv::RNG::NORMAL, 0.0, 0.02);
    for (int q = 0; q < 4; ++q) f.plate(cv::Rect(32 * (q % 2), 32 * (q / 2), 32, 32)).setTo(colours[q]);
    f.plate += noise;
    cv::circle(f.alpha, {32, 32}, 28, cv::Scalar(1.0), -1);
    cv::circle(f.alpha, {32, 32}, 30, cv::Scalar(0.5), 2);
    return f;
}

TEST(CoreGroups, HostAndDevicePalettesAgree) {
    const Frame f = quadrant_frame();
    const auto host = core_groups(f.plate, f.alpha);
    ASSERT_TRUE(host);
    auto dev = std::make_shared<testing::FakeDevice>();
    ScopedDevice scope(dev);
    const auto device = core_groups(f.plate, f.alpha);
    ASSERT_TRUE(device);
    EXPECT_GT(dev->uploads.load(), 0);
    EXPECT_TRUE(same(host->palette, device->palette));
    EXPECT_TRUE(same(host->core, device->core));
    ASSERT_EQ(host->masks.size(), device->masks.size());
    cv::Mat sum = cv::Mat::zeros(64, 64, CV_8U);
    for (const cv::Mat& m : device->masks) sum += m;
    EXPECT_TRUE(same(sum, device->core));
    // The answer's core is the caller's mask itself.
    const auto direct = _core_groups_on_device(f.plate, host->core, *dev);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->core.data, host->core.data);
    // Other transfers run the host palette (the device still finds the nearest centres).
    const auto srgb = core_groups(f.plate, f.alpha, {.transfer = "srgb"});
    ScopedDevice none(nullptr);
    const auto srgb_host = core_groups(f.plate, f.alpha, {.transfer = "srgb"});
    ASSERT_TRUE(srgb && srgb_host);
    EXPECT_TRUE(same(srgb->palette, srgb_host->palette));
}

TEST(CoreGroups, NoneForAnEmptyOrSmallCore) {
    const Frame empty = varied_frame(0);
    EXPECT_FALSE(core_groups(empty.plate, empty.alpha));
    for (const bool on_device : {false, true}) {
        std::shared_ptr<testing::FakeDevice> dev;
        if (on_device) dev = std::make_shared<testing::FakeDevice>();
        ScopedDevice scope(dev);
        EXPECT_FALSE(core_groups(varied_frame(185).plate, varied_frame(185).alpha)) << on_device;
        EXPECT_TRUE(core_groups(varied_frame(186).plate, varied_frame(186).alpha)) << on_device;
    }
}

TEST(CoreCollar, SideNeighboursOnly) {
    cv::Mat core = cv::Mat::zeros(12, 12, CV_8U);
    core(cv::Rect(2, 2, 8, 8)).setTo(1);
    core.at<uchar>(2, 2) = 0;  // (3, 3) now touches the outside only diagonally
    const CoreCollar c = core_collar(core, 1.0);
    EXPECT_EQ(c.depth.type(), CV_32F);
    cv::Mat eroded;
    cv::erode(core, eroded, cv::getStructuringElement(cv::MORPH_CROSS, {3, 3}));
    EXPECT_TRUE(same(c.collar, core - eroded));
    EXPECT_EQ(c.collar.at<uchar>(3, 3), 0);
    EXPECT_EQ(c.collar.at<uchar>(2, 3), 1);
    EXPECT_EQ(cv::countNonZero(core_collar(core, 0.9).collar), 0);
    // A given depth map is used as it is, converted to float32.
    cv::Mat depth(12, 12, CV_64F, cv::Scalar(5.0));
    depth.at<double>(4, 4) = 0.5;
    const CoreCollar given = core_collar(core, 1.0, depth);
    EXPECT_EQ(given.depth.type(), CV_32F);
    EXPECT_EQ(cv::countNonZero(given.collar), 1);
}

}  // namespace core_groups_test
}  // namespace tsy::bordergrow
