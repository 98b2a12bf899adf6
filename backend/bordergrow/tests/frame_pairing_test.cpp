// Plate and alpha frames paired by number over plate positions, and the frame readers.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "backend/base/tests/support.h"
#include "backend/bordergrow/frame_pairing.h"

namespace tsy::bordergrow {
namespace frame_pairing_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The OpenEXR codec reads its switch once, at the first codec call of the process.
[[maybe_unused]] const bool kExrOn = (startup::init_process(), true);

// The pairing tests compare numbers and paths, so one small picture serves for all their frames.
const cv::Mat kTiny(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));

// ASSERT_TRUE leaves only this helper when a write fails; the calling test is marked failed but
// runs on. The folders are made first because cv::imwrite does not create them.
void write_image(const fs::path& path, const cv::Mat& image = kTiny) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(cv::imwrite(path.string(), image)) << path;
}

// Both ends are included. The pattern is known only at run time, so it needs fmt::runtime to get
// past fmt's compile-time format check.
void write_frames(const fs::path& folder, const std::string& pattern, int first, int last) {
    for (int n = first; n <= last; ++n) write_image(folder / fmt::format(fmt::runtime(pattern), n));
}

std::vector<std::int64_t> numbers(const std::vector<FramePair>& pairs) {
    std::vector<std::int64_t> out;
    for (const auto& p : pairs) out.push_back(p.frame_number);
    return out;
}

// Both ends are included, so span(1003, 1005) holds three numbers; a last below first gives an
// empty list.
std::vector<std::int64_t> span(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (auto n = first; n <= last; ++n) out.push_back(n);
    return out;
}

class PairFrames : public ::testing::Test {
protected:
    // The plate holds 1001 to 1010 and the alpha 1003 to 1012, so eight numbers, 1003 to 1010, are
    // in both. Position 0 is plate 1001, which has no alpha.
    void SetUp() override {
        write_frames(plate, "plate.{:04d}.png", 1001, 1010);
        write_frames(alpha, "alpha.{:04d}.png", 1003, 1012);
    }
    // Must stay declared before the two paths: members are initialised in order of declaration,
    // and both paths are built from it.
    TempDir tmp;
    fs::path plate = tmp / "plate";
    fs::path alpha = tmp / "alpha";
};

TEST_F(PairFrames, RangesArePlatePositions) {
    struct Case {
        std::optional<FrameRange> range;
        std::vector<std::int64_t> expected;
    };
    // A range selects plate positions, both ends included, before the alpha is matched. {0, 4}
    // allows plates 1001 to 1005, of which 1003 to 1005 have an alpha; {8, 100} runs past the last
    // position, 9, and gives 1009 and 1010. Fractions are cut, not rounded: 3.7 taken as 4 would
    // add 1005.
    const std::vector<Case> cases{
        {std::nullopt, span(1003, 1010)},
        {FrameRange{0, 4}, span(1003, 1005)},
        {FrameRange{2, 2}, {1003}},
        {FrameRange{5, 3}, {}},
        {FrameRange{-3, 1}, {}},  // allows 1001 and 1002, which have no alpha
        {FrameRange{8, 100}, {1009, 1010}},
        {FrameRange{0.9, 3.7}, {1003, 1004}},  // as (0, 3)
        {FrameRange{20, 30}, {}},
    };
    for (const auto& c : cases) {
        const auto label = c.range ? fmt::format("({}, {})", c.range->first, c.range->second) : "none";
        EXPECT_EQ(numbers(pair_frames(plate, alpha, c.range)), c.expected) << label;
    }
}

TEST_F(PairFrames, NegativeStartAllowsTheFirstPlateFrames) {
    // With alphas for 1001 and 1002 added, the range that gave nothing in the table above now
    // gives both. The negative start does not count back from the end; it just allows everything
    // from position 0 up to 1.
    write_frames(alpha, "alpha.{:04d}.png", 1001, 1002);
    EXPECT_EQ(numbers(pair_frames(plate, alpha, FrameRange{-3, 1})), (std::vector<std::int64_t>{1001, 1002}));
}

TEST_F(PairFrames, EachPairNamesItsAlphaThenItsPlate) {
    const auto pairs = pair_frames(plate.string(), alpha.string());
    // Eight pairs, so indices 0 and 7 are the two ends of the overlap, in rising order of number.
    // The folders are passed as strings here and as paths elsewhere.
    ASSERT_EQ(pairs.size(), 8u);
    EXPECT_EQ(pairs[0], (FramePair{1003, alpha / "alpha.1003.png", plate / "plate.1003.png"}));
    EXPECT_EQ(pairs[7], (FramePair{1010, alpha / "alpha.1010.png", plate / "plate.1010.png"}));
}

TEST_F(PairFrames, NonFiniteRangeIsRefused) {
    // NaN has no whole-number position to be cut to, so it raises an error instead of giving an
    // empty result.
    EXPECT_THROW(pair_frames(plate, alpha, FrameRange{std::nan(""), 3}), ValueError);
}

TEST(PairFramesFolders, GapsInTheNumberingDoNotCount) {
    TempDir tmp;
    for (int n : {1001, 1003, 1007}) {
        write_image(tmp / "plate" / fmt::format("p.{}.png", n));
        write_image(tmp / "alpha" / fmt::format("a.{}.png", n));
    }
    // Positions count the files present: 1001, 1003 and 1007 sit at 0, 1 and 2. Were the range an
    // offset from the first number, {1, 2} would mean 1002 to 1003 and lose 1007.
    EXPECT_EQ(numbers(pair_frames(tmp / "plate", tmp / "alpha", FrameRange{1, 2})),
              (std::vector<std::int64_t>{1003, 1007}));
}

TEST(PairFramesFolders, AlphaFramesArePngOnlyAndPlatesMayMixFormats) {
    TempDir tmp;
    write_image(tmp / "plate" / "shot.1001.png");
    write_image(tmp / "plate" / "shot.1002.jpg");
    write_image(tmp / "plate" / "shot.1003.jpeg");
    // Alpha 1004 exists, so its absence from the result, which ends at 1003, shows that a .tif
    // file is not taken as a plate.
    write_image(tmp / "plate" / "shot.1004.tif");
    write_frames(tmp / "alpha", "matte.{}.png", 1001, 1004);
    EXPECT_EQ(numbers(pair_frames(tmp / "plate", tmp / "alpha")), span(1001, 1003));

    // Both files here have numbers that match plates, so the empty result comes from their formats
    // alone.
    write_image(tmp / "exr" / "matte.1001.exr", cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)));
    write_image(tmp / "exr" / "matte.1002.jpg");
    EXPECT_TRUE(pair_frames(tmp / "plate", tmp / "exr").empty());
}

TEST(PairFramesFolders, NumbersPairWhateverTheNamesLookLike) {
    TempDir tmp;
    // Numbers are compared as integers, so 01086 meets 1086, and the 002 of the version is not
    // taken for the frame number.
    write_image(tmp / "plate" / "plate_v002.01086.png");
    write_image(tmp / "alpha" / "mask-1086.png");
    const auto pairs = pair_frames(tmp / "plate", tmp / "alpha");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (FramePair{1086, tmp / "alpha" / "mask-1086.png", tmp / "plate" / "plate_v002.01086.png"}));
}

TEST(PairFramesFolders, EmptyOrMissingFoldersGiveNothing) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    write_frames(tmp / "alpha", "a.{}.png", 1, 3);
    // Run both without a range and with one, since positions have to be counted safely over zero
    // plates too. Neither an empty nor a missing plate folder raises an error.
    for (const auto& range : {std::optional<FrameRange>{}, std::optional<FrameRange>{FrameRange{0, 5}}}) {
        EXPECT_TRUE(pair_frames(tmp / "empty", tmp / "alpha", range).empty());
        EXPECT_TRUE(pair_frames(tmp / "missing", tmp / "alpha", range).empty());
    }
}

TEST(PairFramesFolders, SoftSourcePairsThroughItsOwnFrames) {
    TempDir tmp;
    write_frames(tmp / "plate", "plate.{}.png", 1001, 1003);
    const soft_matte::SoftSource soft{.review_dir = tmp / "review", .frames_dir = tmp / "review" / ".review_fix"};
    // Zero-padded names and an OpenEXR frame: the Soft's frames are whatever alpha files it holds.
    write_image(soft.frames_dir / "soft.001001.png");
    write_image(soft.frames_dir / "soft.001002.exr", cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)));
    // No plate has number 1009, so this frame is left out. Plate 1003 stays unpaired as well: the
    // text file below mentions 1003 only in its contents, and it is no image.
    write_image(soft.frames_dir / "soft.001009.png");
    write_file(soft.frames_dir / "notes.txt", "1003");
    const auto pairs = pair_frames(tmp / "plate", soft, FrameRange{0, 10});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (FramePair{1001, soft.frames_dir / "soft.001001.png", tmp / "plate" / "plate.1001.png"}));
    EXPECT_EQ(pairs[1], (FramePair{1002, soft.frames_dir / "soft.001002.exr", tmp / "plate" / "plate.1002.png"}));
}

cv::Vec3f rgb_at(const cv::Mat& m, int y, int x) { return m.at<cv::Vec3f>(y, x); }

TEST(LoadRgb, ScalesEachSampleTypeAndKeepsRedGreenBlue) {
    TempDir tmp;
    // OpenCV keeps channels as blue, green, red, so the expected values below are in the reverse
    // order of this scalar.
    cv::Mat bgr8(1, 2, CV_8UC3, cv::Scalar(0, 128, 255));  // red 255, green 128, blue 0
    write_image(tmp / "8.png", bgr8);
    const cv::Mat rgb = detail::load_rgb(tmp / "8.png");
    ASSERT_EQ(rgb.type(), CV_32FC3);
    EXPECT_EQ(rgb_at(rgb, 0, 1), cv::Vec3f(1.0f, static_cast<float>(128 / 255.0), 0.0f));

    // 16-bit samples are divided by 65535, not 65536: 32768 gives slightly more than 0.5. The
    // comparison is exact, so the expected value is worked out in double and then rounded to
    // float.
    cv::Mat bgr16(1, 1, CV_16UC3, cv::Scalar(0, 32768, 65535));
    write_image(tmp / "16.png", bgr16);
    EXPECT_EQ(rgb_at(detail::load_rgb(tmp / "16.png"), 0, 0),
              cv::Vec3f(1.0f, static_cast<float>(32768 / 65535.0), 0.0f));
}

TEST(LoadRgb, GreyGivesThreeChannelsAndAlphaIsDropped) {
    TempDir tmp;
    // 51 / 255 is 0.2. cv::Mat takes rows then columns while cv::Size takes width then height,
    // hence (3, 4) here and (4, 3) below.
    write_image(tmp / "grey.png", cv::Mat(3, 4, CV_8U, cv::Scalar(51)));
    const cv::Mat grey = detail::load_rgb(tmp / "grey.png");
    ASSERT_EQ(grey.type(), CV_32FC3);
    EXPECT_EQ(grey.size(), cv::Size(4, 3));
    EXPECT_EQ(rgb_at(grey, 2, 3), cv::Vec3f(0.2f, 0.2f, 0.2f));

    // Fully transparent red: getting 1.0 back shows that the fourth channel is dropped without
    // being multiplied into the colour.
    write_image(tmp / "rgba.png", cv::Mat(2, 2, CV_8UC4, cv::Scalar(0, 0, 255, 0)));
    const cv::Mat rgba = detail::load_rgb(tmp / "rgba.png");
    ASSERT_EQ(rgba.type(), CV_32FC3);
    EXPECT_EQ(rgb_at(rgba, 1, 1), cv::Vec3f(1.0f, 0.0f, 0.0f));
}

TEST(LoadRgb, FloatSamplesKeepTheirValues) {
    TempDir tmp;
    cv::Mat bgr(2, 2, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    // Written as blue -0.5, green 0.125, red 3.0; read back as red, green, blue it becomes (1,
    // 0.125, 0), with both ends clamped to the unit range.
    bgr.at<cv::Vec3f>(1, 1) = cv::Vec3f(-0.5f, 0.125f, 3.0f);  // out of range: clamped
    write_image(tmp / "plate.exr", bgr);
    const cv::Mat rgb = detail::load_rgb(tmp / "plate.exr");
    EXPECT_EQ(rgb_at(rgb, 0, 0), cv::Vec3f(0.75f, 0.5f, 0.25f));
    EXPECT_EQ(rgb_at(rgb, 1, 1), cv::Vec3f(1.0f, 0.125f, 0.0f));

    // 0.3 has no exact binary form, so equality with 0.3f holds only if the sample keeps full
    // 32-bit precision through the file and the reader.
    write_image(tmp / "alpha.exr", cv::Mat(2, 2, CV_32F, cv::Scalar(0.3)));
    EXPECT_EQ(detail::load_alpha(tmp / "alpha.exr").at<float>(1, 0), 0.3f);
}

TEST(LoadAlpha, ScalesOnePlane) {
    TempDir tmp;
    write_image(tmp / "8.png", cv::Mat(2, 3, CV_8U, cv::Scalar(128)));
    const cv::Mat a8 = detail::load_alpha(tmp / "8.png");
    ASSERT_EQ(a8.type(), CV_32FC1);
    EXPECT_EQ(a8.size(), cv::Size(3, 2));
    EXPECT_EQ(a8.at<float>(1, 2), static_cast<float>(128 / 255.0));
    // The largest 16-bit sample has to give exactly 1, so that a solid matte stays fully solid.
    write_image(tmp / "16.png", cv::Mat(2, 2, CV_16U, cv::Scalar(65535)));
    EXPECT_EQ(detail::load_alpha(tmp / "16.png").at<float>(0, 0), 1.0f);
}

TEST(LoadFrames, UnreadableFilesNameThemselves) {
    TempDir tmp;
    write_file(tmp / "broken.png", "not an image");
    // A missing file and one that cannot be decoded must give the same message. Only the word
    // plate or alpha differs, according to the reader called.
    for (const fs::path& path : {tmp / "missing.png", tmp / "broken.png"}) {
        try {
            detail::load_rgb(path);
            // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW
            // because the text of the message is checked too.
            ADD_FAILURE() << "no error for " << path;
        } catch (const RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), "could not read plate frame " + path.string());
        }
        try {
            detail::load_alpha(path.string());
            ADD_FAILURE() << "no error for " << path;
        } catch (const RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), "could not read alpha frame " + path.string());
        }
    }
}

TEST(FrameNum, ReadsTheNumberOfTheFileName) {
    EXPECT_EQ(detail::frame_num("/a/b/plate.1086.png"), 1086);
    // The last run of digits in the file name counts: v003 is passed over and the leading zeros of
    // 0001086 fall away.
    EXPECT_EQ(detail::frame_num("/a/b7/shot_v003_0001086.jpg"), 1086);
    EXPECT_EQ(detail::frame_num("1086.png"), 1086);
    // Digits in a folder name do not count, so a file name without any gives no number at all.
    EXPECT_EQ(detail::frame_num("/a/1086/backdrop.png"), std::nullopt);
}

}  // namespace frame_pairing_test
}  // namespace tsy::bordergrow
