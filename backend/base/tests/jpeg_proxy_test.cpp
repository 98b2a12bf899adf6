#include <stdlib.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/tests/support.h"

namespace tsy::jpeg_proxy {
namespace jpeg_proxy_test {

namespace fs = std::filesystem;
using import_recipe::ImportRecipe;
using tsy::testing::names_in;

class Recode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tsy-jpeg-proxy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        src = root / "stills";
        master = root / "source/plate_1/frames";
        proxy = root / "source/plate_1/proxy";
        fs::create_directories(src);
    }
    void TearDown() override { fs::remove_all(root); }

    PngMasterOptions master_options() {
        PngMasterOptions o;
        o.clip_root = root;
        o.source = src;
        o.frame_number_start = 1001;
        o.master_dir = master;
        o.proxy_dir = proxy;
        return o;
    }
    JpegProxyOptions proxy_options(const fs::path& from) {
        JpegProxyOptions o;
        o.clip_root = root;
        o.source = from;
        o.proxy_dir = proxy;
        return o;
    }

    fs::path root, src, master, proxy;
};

TEST_F(Recode, EveryKindOfStillBecomesAn8BitBgrMaster) {
    struct Case {
        std::string name;
        cv::Mat image;
        cv::Vec3b expected;
    };
    const std::vector<Case> cases = {
        {"a_1.png", cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 20, 30)), {10, 20, 30}},
        {"a_2.png", cv::Mat(4, 6, CV_16UC3, cv::Scalar(257 * 10, 257 * 20, 65535)), {10, 20, 255}},
        {"a_3.png", cv::Mat(4, 6, CV_8UC1, cv::Scalar(77)), {77, 77, 77}},
        {"a_4.png", cv::Mat(4, 6, CV_8UC4, cv::Scalar(1, 2, 3, 0)), {1, 2, 3}},
        {"a_5.tif", cv::Mat(4, 6, CV_32FC3, cv::Scalar(0.0, 0.5, 2.0)), {0, 188, 255}},  // sRGB-encoded float
        {"a_10.jpg", cv::Mat(4, 6, CV_8UC3, cv::Scalar(128, 128, 128)), {128, 128, 128}},
    };
    // Float TIFFs are written uncompressed: the codec's default for them is lossy.
    for (const auto& c : cases)
        ASSERT_TRUE(cv::imwrite((src / c.name).string(), c.image, {cv::IMWRITE_TIFF_COMPRESSION, 1})) << c.name;
    std::ofstream(src / "notes.txt") << "not a frame";

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    auto options = master_options();
    options.on_progress = [&](std::int64_t c, std::int64_t t) { reports.emplace_back(c, t); };
    EXPECT_EQ(ensure_png_master(options), 6);
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{6}));
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{6}, std::int64_t{6}));

    ASSERT_EQ(names_in(master).size(), 6u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cv::Mat img = cv::imread((master / frame_file_name(1001 + static_cast<int>(i), "png")).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.type(), CV_8UC3) << cases[i].name;
        cv::Vec3b px = img.at<cv::Vec3b>(1, 1);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(px[ch], cases[i].expected[ch], cases[i].name.ends_with(".jpg") ? 3 : 1) << cases[i].name;
    }

    EXPECT_FALSE(proxy_ready(master, proxy));
    EXPECT_TRUE(ensure_jpeg_proxy(proxy_options(master)));
    EXPECT_EQ(names_in(proxy).size(), 6u);
    EXPECT_TRUE(proxy_ready(master, proxy));
    EXPECT_EQ(cv::imread((proxy / "frame_1001.jpg").string()).size(), cv::Size(6, 4));
}

TEST_F(Recode, ClampRecipeAndRecipeChangeRebuilds) {
    ASSERT_TRUE(cv::imwrite((src / "f_1.tif").string(), cv::Mat(2, 2, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)),
                            {cv::IMWRITE_TIFF_COMPRESSION, 1}));
    auto options = master_options();
    options.recipe = ImportRecipe{.float_transfer = "clamp", .extra = Json::object()};
    ensure_png_master(options);
    EXPECT_NEAR(cv::imread((master / "frame_1001.png").string()).at<cv::Vec3b>(0, 0)[0], 128, 1);
    options.recipe = std::nullopt;  // the default recipe encodes with the sRGB curve
    ensure_png_master(options);
    EXPECT_NEAR(cv::imread((master / "frame_1001.png").string()).at<cv::Vec3b>(0, 0)[0], 188, 1);
}

TEST_F(Recode, RerunsReuseFinishedFramesAndDropStaleOnes) {
    for (int i = 1; i <= 3; ++i) cv::imwrite((src / ("f_" + std::to_string(i) + ".png")).string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(i)));
    ensure_png_master(master_options());
    ensure_jpeg_proxy(proxy_options(master));
    const auto t0 = fs::last_write_time(master / "frame_1001.png");

    auto options = master_options();
    options.files = std::vector<std::string>{"f_2.png", "f_1.png"};
    EXPECT_EQ(ensure_png_master(options), 2);
    EXPECT_EQ(fs::last_write_time(master / "frame_1001.png"), t0);  // reused
    EXPECT_EQ(names_in(master), (std::vector<std::string>{"frame_1001.png", "frame_1002.png"}));
    EXPECT_EQ(names_in(proxy), (std::vector<std::string>{"frame_1001.jpg", "frame_1002.jpg"}));
    EXPECT_TRUE(proxy_ready(master, proxy));
}

TEST_F(Recode, CancelStopsEarlyAndReturnsNormally) {
    for (int i = 1; i <= 3; ++i) cv::imwrite((src / ("f_" + std::to_string(i) + ".png")).string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(i)));
    std::atomic<bool> cancel{false};
    auto options = master_options();
    options.cancel_event = &cancel;
    options.on_progress = [&](std::int64_t current, std::int64_t) {
        if (current == 1) cancel = true;
    };
    EXPECT_EQ(ensure_png_master(options), 1);
    EXPECT_EQ(names_in(master).size(), 1u);
}

TEST_F(Recode, Refusals) {
    cv::imwrite((src / "ok.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)));
    std::ofstream(src / "broken.png") << "not an image";
    auto options = master_options();
    options.files = std::vector<std::string>{"broken.png"};
    EXPECT_THROW(ensure_png_master(options), FrameReadError);
    for (const std::string bad : {"../x.png", "a/b.png", "..", ""}) {
        options.files = std::vector<std::string>{bad};
        EXPECT_THROW(ensure_png_master(options), ValueError) << bad;
    }
    options.files = std::nullopt;
    options.source = root / "empty";
    fs::create_directories(options.source);
    EXPECT_THROW(ensure_png_master(options), ValueError);
    EXPECT_FALSE(ensure_jpeg_proxy(proxy_options(root / "empty")));
}

TEST(VideoMaster, InterruptedMarker) {
    std::string pattern = (fs::temp_directory_path() / "tsy-marker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    EXPECT_FALSE(video_master_interrupted(dir));
    std::ofstream(dir / std::string(VIDEO_EXTRACT_STARTED_MARKER)) << "";
    EXPECT_TRUE(video_master_interrupted(dir));
    fs::remove_all(dir);
}

TEST(ImportRecipeRecord, StoredFormRoundTripsAndBadRecordsGiveTheDefault) {
    ImportRecipe clamp{.float_transfer = "clamp", .extra = Json::object()};
    EXPECT_EQ(ImportRecipe::from_json(clamp.to_json()), clamp);
    EXPECT_EQ(import_recipe::CLIP_JSON_KEY, "import");
    const Json newer = {{"version", 3}, {"float_transfer", "clamp"}, {"lut", "x.cube"}};
    ImportRecipe read = ImportRecipe::from_json(newer);
    EXPECT_EQ(read.float_transfer, "clamp");
    EXPECT_EQ(read.to_json()["lut"], "x.cube");  // kept and written back
    for (const Json& bad : {Json(), Json(5), Json::array(), Json{{"float_transfer", "gamma9"}}, Json{{"float_transfer", 1}}})
        EXPECT_EQ(ImportRecipe::from_json(bad), ImportRecipe{}) << bad.dump();
    EXPECT_EQ(ImportRecipe::from_json(nullptr), ImportRecipe{});
}

}  // namespace jpeg_proxy_test
}  // namespace tsy::jpeg_proxy
