#include <stdlib.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/plate_write.h"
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

    // The recode makes each mirror frame beside its master frame; the mirror build makes a
    // lost one again from the master.
    EXPECT_TRUE(proxy_ready(master, proxy));
    fs::remove_all(proxy);
    EXPECT_FALSE(proxy_ready(master, proxy));
    EXPECT_TRUE(ensure_jpeg_proxy(proxy_options(master)));
    EXPECT_EQ(names_in(proxy).size(), 6u);
    EXPECT_TRUE(proxy_ready(master, proxy));
    EXPECT_EQ(cv::imread((proxy / "frame_1001.jpg").string()).size(), cv::Size(6, 4));
}

// Each plate kind the import accepts, on a picture that differs in every column and row,
// so that a recode reaching only part of a frame shows. The master is compared pixel by
// pixel with what the recipe names: 8-bit values as they are, 16-bit ones scaled, float
// ones through the recipe's transfer (values computed here from the test's own data).
double srgb_code(double v) {
    if (!(v > 0.0)) return 0.0;
    if (v >= 1.0) return 255.0;
    return std::round(255.0 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055));
}

cv::Mat expected_master(const cv::Mat& plate, const std::string& transfer) {
    cv::Mat bgr(plate.rows, plate.cols, CV_8UC3);
    for (int y = 0; y < plate.rows; ++y)
        for (int x = 0; x < plate.cols; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const int from = plate.channels() == 1 ? 0 : ch;
                double code = 0.0;
                switch (plate.depth()) {
                    case CV_8U: code = plate.ptr<std::uint8_t>(y)[x * plate.channels() + from]; break;
                    case CV_16U: code = std::round(plate.ptr<std::uint16_t>(y)[x * plate.channels() + from] / 257.0); break;
                    default: {
                        const double v = plate.ptr<float>(y)[x * plate.channels() + from];
                        code = transfer != "clamp" ? srgb_code(v)
                               : std::isnan(v)     ? 0.0
                                                   : std::round(255.0 * std::clamp(v, 0.0, 1.0));
                    }
                }
                bgr.at<cv::Vec3b>(y, x)[ch] = static_cast<std::uint8_t>(code);
            }
    return bgr;
}

cv::Mat ramp(int type) {
    cv::Mat out(18, 30, type);
    const int channels = out.channels();
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            for (int ch = 0; ch < channels; ++ch) {
                const double t = (x + 30.0 * ch + 3.0 * y) / 150.0;  // 0 .. about 1.2
                switch (out.depth()) {
                    case CV_8U: out.ptr<std::uint8_t>(y)[x * channels + ch] = static_cast<std::uint8_t>(std::min(255.0, 255.0 * t)); break;
                    case CV_16U: out.ptr<std::uint16_t>(y)[x * channels + ch] = static_cast<std::uint16_t>(std::min(65535.0, 65535.0 * t)); break;
                    default: out.ptr<float>(y)[x * channels + ch] = static_cast<float>(1.4 * t - 0.1); break;  // below 0 and over 1
                }
            }
    return out;
}

// The floats on either side of every code's edge under both transfers (where the value
// crosses half-way between two codes), two floats each way, and the samples no code is
// made for: NaN, the infinities, negative zero, the smallest float.
cv::Mat code_edges() {
    std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), -0.0f,
                                 std::numeric_limits<float>::denorm_min(), 0.0031308f, 1.0f};
    for (int k = 1; k <= 255; ++k) {
        const double half = (k - 0.5) / 255.0;
        for (const double edge : {half, half <= 0.04045 ? half / 12.92 : std::pow((half + 0.055) / 1.055, 2.4)}) {
            float v = static_cast<float>(edge);
            for (int step = 0; step < 2; ++step) v = std::nextafter(v, 0.0f);
            for (int step = 0; step < 5; ++step, v = std::nextafter(v, 2.0f)) values.push_back(v);
        }
    }
    values.resize((values.size() + 2) / 3 * 3, 0.5f);
    return cv::Mat(values, true).reshape(3, 1);
}

TEST_F(Recode, EveryPlateKindBecomesTheMasterItsRecipeNames) {
    struct Case {
        std::string name;
        cv::Mat plate;
        std::vector<int> params;
        std::string transfer = "srgb";
    };
    cv::Mat half_values;  // what a half-float file holds of the float ramp
    ramp(CV_32FC3).convertTo(half_values, CV_16F);
    half_values.convertTo(half_values, CV_32F);
    const std::vector<Case> cases = {
        {"png8.png", ramp(CV_8UC3), {}},
        {"png16.png", ramp(CV_16UC3), {}},
        {"grey8.png", ramp(CV_8UC1), {}},
        {"grey16.png", ramp(CV_16UC1), {}},
        {"rgba.png", ramp(CV_8UC4), {}},
        {"tiff16.tif", ramp(CV_16UC3), {}},
        {"float.tif", ramp(CV_32FC3), {cv::IMWRITE_TIFF_COMPRESSION, 1}},
        {"float_clamp.tif", ramp(CV_32FC3), {cv::IMWRITE_TIFF_COMPRESSION, 1}, "clamp"},
        {"code_edges.tif", code_edges(), {cv::IMWRITE_TIFF_COMPRESSION, 1}},
        {"code_edges_clamp.tif", code_edges(), {cv::IMWRITE_TIFF_COMPRESSION, 1}, "clamp"},
        {"float.exr", ramp(CV_32FC3), {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}},
        {"half.exr", half_values, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF}},
        {"grey_float.exr", ramp(CV_32FC1), {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}},
        {"lossless.webp", ramp(CV_8UC3), {cv::IMWRITE_WEBP_QUALITY, 101}},
        {"plain.bmp", ramp(CV_8UC3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(master);
        fs::create_directories(src);
        ASSERT_TRUE(cv::imwrite((src / c.name).string(), c.plate, c.params));
        auto options = master_options();
        options.recipe = ImportRecipe{.float_transfer = c.transfer, .extra = Json::object()};
        ASSERT_EQ(ensure_png_master(options), 1);
        const cv::Mat got = cv::imread((master / "frame_1001.png").string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(got.type(), CV_8UC3);
        cv::Mat diff;
        cv::absdiff(got, expected_master(c.plate, c.transfer), diff);
        double worst = 0.0;
        cv::Point at;
        cv::minMaxLoc(diff.reshape(1), nullptr, &worst, nullptr, &at);
        EXPECT_EQ(worst, 0.0) << "first differing value at column " << at.x / 3 << ", row " << at.y;
    }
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

// Cancelled as the first frame is reported: the frames already given to the recode
// workers (twice as many as there are workers at most) are finished, no other is begun,
// and the count answered is the master's.
TEST_F(Recode, CancelStopsEarlyAndReturnsNormally) {
    constexpr int kFrames = 400;
    for (int i = 1; i <= kFrames; ++i)
        cv::imwrite((src / ("f_" + std::to_string(i) + ".png")).string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(i % 256)));
    std::atomic<bool> cancel{false};
    auto options = master_options();
    options.cancel_event = &cancel;
    options.on_progress = [&](std::int64_t current, std::int64_t) {
        if (current == 1) cancel = true;
    };
    const std::int64_t made = ensure_png_master(options);
    EXPECT_GE(made, 1);
    EXPECT_LE(made, 1 + 2 * cpu_budget::workers(cpu_budget::Kind::FRAME_RECODE));
    EXPECT_EQ(static_cast<std::int64_t>(names_in(master).size()), made);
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

// A clip long enough to be recoded on several workers, each frame its own picture: the
// master frames must be the bytes a one-frame-at-a-time recode writes (the PNG of the
// master pixels), and the mirror frames made beside them the bytes the mirror build makes
// from the master (the JPEG of the decoded master), whatever the number of workers.
TEST_F(Recode, RecodeOnManyWorkersWritesTheBytesOfOneFrameAtATime) {
    struct Case {
        std::string ext;
        int type;
        std::vector<int> params;
    };
    const std::vector<Case> cases = {
        {"png", CV_8UC3, {}},
        {"tif", CV_16UC3, {}},
        {"exr", CV_32FC3, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}},
    };
    constexpr int FRAMES = 17;
    for (const auto& c : cases) {
        for (const std::string budget : {"1", "4"}) {
            SCOPED_TRACE(c.ext + " on " + budget + " worker(s)");
            tsy::testing::ScopedEnv env("TESSALY_CPU_THREADS", budget);
            for (const fs::path& dir : {src, master, proxy}) fs::remove_all(dir);
            fs::create_directories(src);
            std::vector<cv::Mat> plates;
            for (int i = 0; i < FRAMES; ++i) {
                cv::Mat plate = ramp(c.type);
                cv::circle(plate, {i, 9}, 4, cv::Scalar::all(c.type == CV_8UC3 ? 255 : c.type == CV_16UC3 ? 65535 : 1.0),
                           -1);
                plates.push_back(plate);
                ASSERT_TRUE(cv::imwrite((src / fmt::format("p.{:04d}.{}", 10 + i, c.ext)).string(), plate, c.params));
            }
            std::vector<std::int64_t> reports;
            auto options = master_options();
            options.on_progress = [&](std::int64_t current, std::int64_t) { reports.push_back(current); };
            ASSERT_EQ(ensure_png_master(options), FRAMES);
            std::vector<std::int64_t> in_order(FRAMES + 1);
            std::iota(in_order.begin(), in_order.end(), 0);
            EXPECT_EQ(reports, in_order) << "progress runs up frame by frame";
            for (int i = 0; i < FRAMES; ++i) {
                const std::string name = frame_file_name(1001 + i, "png");
                cv::Mat pixels = expected_master(plates[static_cast<std::size_t>(i)], "srgb");
                std::vector<uchar> png, jpeg;
                ASSERT_TRUE(cv::imencode(".png", pixels, png, {cv::IMWRITE_PNG_COMPRESSION, 3}));
                EXPECT_EQ(tsy::testing::read_file(master / name), std::string(png.begin(), png.end())) << name;
                ASSERT_TRUE(cv::imencode(".jpg", cv::imread((master / name).string(), cv::IMREAD_COLOR), jpeg,
                                         {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY}));
                const fs::path mirror = proxy / frame_file_name(1001 + i, "jpg");
                EXPECT_EQ(tsy::testing::read_file(mirror), std::string(jpeg.begin(), jpeg.end())) << mirror;
            }
            EXPECT_TRUE(proxy_ready(master, proxy)) << "the mirror made beside the master is current";
        }
    }
}

// On several workers a failure is still the first one in frame order, and a cancel leaves
// only whole frames, as many as the recode answers.
TEST_F(Recode, ManyWorkersFailInFrameOrderAndCancelLeavesWholeFrames) {
    tsy::testing::ScopedEnv env("TESSALY_CPU_THREADS", "4");
    constexpr int FRAMES = 20;
    for (int i = 0; i < FRAMES; ++i)
        cv::imwrite((src / fmt::format("f.{:04d}.png", i)).string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(i)));
    std::ofstream(src / "f.0007.png", std::ios::trunc) << "not an image";
    cv::imwrite((src / "f.0012.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1)));
    // What the recode raises, of the kind expected.
    auto raised = [&]<class E>(const E*) -> std::string {
        try {
            ensure_png_master(master_options());
        } catch (const E& e) {
            return e.what();
        }
        return "(nothing raised)";
    };
    EXPECT_NE(raised(static_cast<FrameReadError*>(nullptr)).find("f.0007.png"), std::string::npos);
    cv::imwrite((src / "f.0007.png").string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(7)));
    const std::string mismatch = raised(static_cast<ValueError*>(nullptr));
    EXPECT_NE(mismatch.find("f.0012.png is 8x8"), std::string::npos) << mismatch;
    cv::imwrite((src / "f.0012.png").string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(12)));

    fs::remove_all(master);
    fs::remove_all(proxy);
    std::atomic<bool> cancel{false};
    auto options = master_options();
    options.cancel_event = &cancel;
    options.on_progress = [&](std::int64_t current, std::int64_t) {
        if (current == 3) cancel = true;
    };
    const std::int64_t made = ensure_png_master(options);
    EXPECT_GE(made, 3);
    EXPECT_LT(made, FRAMES);
    EXPECT_EQ(static_cast<std::int64_t>(names_in(master).size()), made);
    for (const auto& name : names_in(master))
        EXPECT_EQ(cv::imread((master / name).string()).size(), cv::Size(16, 12)) << name;
    options.cancel_event = nullptr;
    options.on_progress = nullptr;
    EXPECT_EQ(ensure_png_master(options), FRAMES) << "a second run completes the master";
    EXPECT_TRUE(proxy_ready(master, proxy));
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

// Staged frames carry no name a reader could take for a frame, and a run removes what a
// stopped earlier run staged, in the master and in the mirror.
TEST_F(Recode, StagedFramesAreNoFramesAndLeftoversAreSwept) {
    for (unsigned long n : {0ul, 7ul, 123456ul}) {
        const std::string name = detail::staging_name(n);
        EXPECT_TRUE(name.starts_with(".")) << name;
        EXPECT_FALSE(frame_naming::parse_disk_number(name)) << name;
        EXPECT_FALSE(dir_scan::is_frame_name(name)) << name;
        EXPECT_TRUE(detail::is_staging_name(name)) << name;
    }
    for (int i = 1; i <= 2; ++i)
        cv::imwrite((src / ("f_" + std::to_string(i) + ".png")).string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(i)));
    fs::create_directories(master);
    fs::create_directories(proxy);
    const std::vector<fs::path> leftovers = {master / ".frame_1009.png.tmp-2107-10.png",
                                             master / detail::staging_name(3), proxy / detail::staging_name(4),
                                             proxy / ".frame_1001.jpg.tmp-2107-11.jpg"};
    for (const auto& p : leftovers) std::ofstream(p) << "half a frame";
    std::ofstream(master / ".keep_me") << "";
    ensure_png_master(master_options());
    ensure_jpeg_proxy(proxy_options(master));
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(master / ".keep_me"));
    EXPECT_EQ(names_in(master), (std::vector<std::string>{"frame_1001.png", "frame_1002.png"}));
}

// A movie of `frames` test-pattern frames, or an empty path when ffmpeg cannot make one.
fs::path test_movie(const fs::path& path, int frames) {
    subprocess::SpawnOptions make;
    make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5",
                 "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", path.string()};
    make.search_path = true;
    try {
        if (subprocess::run(make, tsy::testing::hang_guard()).exit_code != 0) return {};
    } catch (const std::exception&) {
        return {};
    }
    return path;
}

TEST_F(Recode, AMovieIsExtractedWithItsMarkersAndMetadata) {
    const fs::path movie = test_movie(root / "shot.avi", 7);
    if (movie.empty()) GTEST_SKIP() << "ffmpeg cannot make a test movie";
    const std::vector<std::string> frames = {"frame_1001.png", "frame_1002.png", "frame_1003.png", "frame_1004.png",
                                             "frame_1005.png", "frame_1006.png", "frame_1007.png"};
    struct Case {
        std::string name;
        std::function<void()> before;  // what a cut-short extraction left
    };
    const std::vector<Case> cases = {
        {"fresh", [] {}},
        {"cut short while decoding",
         [&] {
             fs::create_directories(master / ".extract_staging-99999");
             std::ofstream(master / ".extract_staging-99999/frame_1001.png") << "x";
             std::ofstream(master / std::string(VIDEO_EXTRACT_STARTED_MARKER)) << movie.string();
         }},
        {"cut short while moving frames in",
         [&] {
             fs::create_directories(master);
             for (const char* stale : {"frame_1001.png", "frame_1002.png", "frame_1200.png"})
                 cv::imwrite((master / stale).string(), cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
             std::ofstream(master / detail::staging_name(1)) << "x";
             std::ofstream(master / std::string(VIDEO_EXTRACT_STARTED_MARKER)) << movie.string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(master);
        fs::remove_all(root / ".tessaly");
        c.before();
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        const std::int64_t made = extract_video_master(
            {.clip_root = root,
             .movie = movie,
             .master_dir = master,
             .on_progress = [&](std::int64_t a, std::int64_t b) { reports.emplace_back(a, b); }});
        EXPECT_EQ(made, 7);
        EXPECT_EQ(names_in(master), frames);
        std::vector<std::string> hidden;
        for (const auto& e : fs::directory_iterator(master))
            if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
        EXPECT_EQ(hidden, std::vector<std::string>{std::string(frame_io::DONE_MARKER)});
        EXPECT_FALSE(video_master_interrupted(master));
        const cv::Mat first = cv::imread((master / frames[0]).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(first.type(), CV_8UC3);
        EXPECT_EQ(first.size(), cv::Size(32, 24));
        const auto record = ffmpeg_tools::read_video_metadata(root);
        ASSERT_TRUE(record);
        EXPECT_EQ(tsy::testing::keys_of(*record),
                  (std::vector<std::string>{"width", "height", "fps", "frame_count", "source_probe"}));
        EXPECT_EQ((*record)["frame_count"], 7);
        EXPECT_EQ((*record)["width"], 32);
        EXPECT_TRUE((*record)["source_probe"].contains("color_transfer"));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{7}, std::int64_t{7}));
    }
}

TEST_F(Recode, AMovieFfmpegCannotReadIsRefusedNamingIt) {
    const fs::path fake = root / "notes.avi";
    std::ofstream(fake) << "this is text, not a movie";
    try {
        extract_video_master({.clip_root = root, .movie = fake, .master_dir = master});
        ADD_FAILURE() << "no error";
    } catch (const VideoDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find(fake.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(master).empty());
    EXPECT_FALSE(ffmpeg_tools::read_video_metadata(root));
}

// The mirror is made beside FFmpeg, from each frame as it lands. Whatever ends the
// extraction before its frames are placed (FFmpeg failing after some frames, a cancel, a
// mirror frame that cannot be written) leaves no frame in either folder, no staging, the
// mirror of the master cleared with it, and the started-marker for a later run; FFmpeg is
// stopped at once by the cancel and by the failed mirror frame (it would otherwise sit
// for two minutes). An extraction that ends well leaves the mirror the mirror build makes
// from the master, current.
TEST_F(Recode, TheMirrorMadeBesideFfmpegIsWholeOrLeavesNothing) {
    const fs::path movie = test_movie(root / "shot.avi", 8);
    if (movie.empty()) GTEST_SKIP() << "ffmpeg cannot make a test movie";
    const std::string real = "/usr/bin/ffmpeg";
    if (!fs::exists(real)) GTEST_SKIP() << "no " << real << " to stand behind";
    const fs::path bin = root / "bin";
    const fs::path landed = root / "landed";
    // FFmpeg as the extraction runs it, cut to its first four frames, then `after`.
    auto ffmpeg_then = [&](const std::string& before, const std::string& after) {
        tsy::testing::write_file(bin / "ffmpeg", "#!/bin/bash\n" + before +
                                                     "args=(\"$@\"); last=\"${args[-1]}\"; unset 'args[-1]'\n'" + real +
                                                     "' \"${args[@]}\" -frames:v 4 \"$last\" || exit 2\ntouch '" +
                                                     landed.string() + "'\n" + after + "\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    };
    auto mirror_staged = [&] {
        std::vector<fs::path> jpegs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(proxy, ec))
            if (e.path().filename().string().starts_with(".extract_staging"))
                for (const auto& f : fs::directory_iterator(e.path(), ec))
                    if (f.path().extension() == ".jpg") jpegs.push_back(f.path());
        return jpegs;
    };
    enum class End { well, fails, cancelled, unwritable };
    struct Case {
        std::string name;
        End end;
        std::string before, after;  // around FFmpeg's four frames
        std::string refusal;        // what the error says
    };
    const std::string plant = "for d in '" + proxy.string() + "'/.extract_staging*; do mkdir \"$d/frame_1002.jpg\"; done\n";
    // FFmpeg's pictures for the mirror, which go into a pipe, changed before it runs: each
    // argument passed through `rewrite` (a case body that adds to `a`).
    auto piped = [](const std::string& rewrite) {
        return "a=(); for x in \"$@\"; do case \"$x\" in " + rewrite +
               " *) a+=(\"$x\");; esac; done; set -- \"${a[@]}\"\n";
    };
    const std::vector<Case> cases = {
        {"FFmpeg ends well", End::well, "", "", ""},
        // The frames the pipe does not bring whole are made from their PNG frames.
        {"the pipe cut short after two pictures", End::well, piped("/proc/*) a+=(-frames:v 2 \"$x\");;"), "", ""},
        {"pictures of a kind the mirror does not read", End::well, piped("ppm) a+=(ppm -pix_fmt rgb48be);;"), "", ""},
        {"FFmpeg fails after four frames", End::fails, "",
         "sleep 1; echo 'Error while decoding stream #0:0: Invalid data found' >&2; exit 1",
         "ffmpeg cannot decode " + movie.string() + ": Error while decoding stream"},
        {"a cancel once the mirror has frames", End::cancelled, "", "exec sleep 120", ""},
        {"a mirror frame that cannot be written", End::unwritable, plant, "exec sleep 120", "frame_1002.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(master);
        fs::remove_all(proxy);
        fs::remove_all(landed);
        fs::remove_all(root / ".tessaly");
        // The mirror of an earlier extraction.
        fs::create_directories(proxy);
        cv::imwrite((proxy / "frame_1001.jpg").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(9, 9, 9)));
        std::optional<tsy::testing::ScopedEnv> path;
        const bool cut = c.end != End::well || !c.before.empty();  // FFmpeg cut to four frames
        if (cut) {
            ffmpeg_then(c.before, c.after);
            path.emplace("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
        }
        std::atomic<bool> cancel{false};
        std::thread canceller;
        if (c.end == End::cancelled)
            canceller = std::thread([&] {
                tsy::testing::eventually([&] { return fs::exists(landed) && !mirror_staged().empty(); },
                                         std::chrono::seconds(60));
                cancel = true;
            });
        const auto start = std::chrono::steady_clock::now();
        std::string refused;
        std::int64_t made = -1;
        try {
            made = extract_video_master(
                {.clip_root = root, .movie = movie, .master_dir = master, .proxy_dir = proxy, .cancel_event = &cancel});
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (canceller.joinable()) canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        std::vector<std::string> hidden;
        for (const fs::path& folder : {master, proxy})
            for (const auto& e : fs::directory_iterator(folder))
                if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
        if (c.end == End::well) {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(made, cut ? 4 : 8);
            EXPECT_EQ(names_in(master).size(), cut ? 4u : 8u);
            EXPECT_EQ(hidden, std::vector<std::string>{std::string(frame_io::DONE_MARKER)});
            EXPECT_TRUE(proxy_ready(master, proxy));
            // The bytes the mirror build makes from the master.
            for (const auto& name : names_in(master)) {
                const std::string jpg = name.substr(0, name.size() - 3) + "jpg";
                std::vector<uchar> want;
                cv::imencode(".jpg", cv::imread((master / name).string(), cv::IMREAD_COLOR), want,
                             {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY});
                EXPECT_EQ(tsy::testing::read_file(proxy / jpg), std::string(want.begin(), want.end())) << jpg;
            }
            continue;
        }
        if (c.end == End::cancelled) {
            EXPECT_EQ(refused, "");
            EXPECT_EQ(made, 0);
        } else {
            EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        }
        // (A failed mirror frame may stop FFmpeg before its fourth frame: its refusal says
        // frames were made.)
        if (c.end != End::unwritable) {
            EXPECT_TRUE(fs::exists(landed)) << "FFmpeg made no frame: the row proves nothing";
        }
        EXPECT_TRUE(names_in(master).empty());
        EXPECT_TRUE(names_in(proxy).empty());
        EXPECT_EQ(hidden, std::vector<std::string>{std::string(VIDEO_EXTRACT_STARTED_MARKER)});
        EXPECT_FALSE(ffmpeg_tools::read_video_metadata(root));
    }
}

// A decoder the kernel kills at the memory control group's limit is no fault of the
// movie: the import says it ran out of memory there. The import runs in a child of the
// test that joins a small group, as a farm job's process does. The group holds what the
// import itself takes in this build and a little room for FFmpeg, far less than a 4K
// decode needs: the import's own part is measured first on the same road, in a group
// without a limit while its FFmpeg runs in a group of its own limited to that room.
TEST_F(Recode, AMovieWhoseDecoderIsKilledAtTheMemoryLimitSaysItRanOutOfMemory) {
    // Under AddressSanitizer the import takes fresh memory for all it allocates (freed
    // blocks wait in quarantine) and grows with the work it does: beside an FFmpeg killed
    // early in a group of its own it took less than beside the FFmpeg the limited group
    // lets run longer, and as the kernel ended that FFmpeg the import's next allocation
    // met a group still full and ended the import. No measured limit both keeps the import
    // and ends its FFmpeg; the plain build proves the case.
    if (tsy::test_memory_group::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer no measured limit both keeps the import and ends its FFmpeg";
    using tsy::test_memory_group::MemoryGroup;
    constexpr std::int64_t MiB = 1 << 20;
    constexpr std::int64_t kDecoderRoom = 32 * MiB;
    std::string why;
    const auto measure = MemoryGroup::make_free(&why);
    if (!measure) GTEST_SKIP() << "no memory control group can be made here: " << why;
    const auto decoder = MemoryGroup::make(kDecoderRoom, &why);
    ASSERT_TRUE(decoder) << why;
    const fs::path movie = root / "shot.mp4";
    const tsy::subprocess::RunResult made =
        tsy::subprocess::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=3840x2160:rate=24", "-frames:v", "6", "-c:v", "libx264",
                                       "-preset", "ultrafast", movie.string()},
                              .stdin_mode = tsy::subprocess::Stdio::null,
                              .search_path = true});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The import's FFmpeg offers itself first to the kernel, so that a full group kills it;
    // for the measure it runs in the decoder's group instead.
    const fs::path bin = root / "bin", measured_bin = root / "measured-bin";
    ASSERT_FALSE(MemoryGroup::first_to_go_on_path(bin, "ffmpeg").empty());
    ASSERT_FALSE(MemoryGroup::first_to_go_on_path(measured_bin, "ffmpeg", decoder.get()).empty());
    auto import_in = [&](const MemoryGroup& group, const fs::path& ffmpeg_bin) {
        return group.run_in_child([&]() -> std::string {
            ::setenv("PATH", (ffmpeg_bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
            try {
                extract_video_master({.clip_root = root, .movie = movie, .master_dir = master});
                return "the movie was imported";
            } catch (const std::exception& e) {
                return e.what();
            }
        });
    };
    const std::optional<std::string> measured = import_in(*measure, measured_bin);
    ASSERT_TRUE(measured) << "the measured import was killed";
    ASSERT_GE(decoder->oom_kills(), 1) << "FFmpeg decoded the movie in " << kDecoderRoom / MiB
                                       << " MiB: the test proves nothing\n" << *measured;
    const std::optional<std::int64_t> own = measure->peak();
    ASSERT_TRUE(own) << "the group's peak cannot be read";
    EXPECT_TRUE(names_in(master).empty());

    const auto group =
        MemoryGroup::make(tsy::test_memory_group::limit_beside_child(*own, kDecoderRoom), &why);
    ASSERT_TRUE(group) << why;
    const std::optional<std::string> text = import_in(*group, bin);
    ASSERT_TRUE(text) << "the import itself was killed (it took " << *own / MiB << " MiB measured, the limit is "
                      << group->limit() / MiB << " MiB)";
    EXPECT_EQ(text->rfind("ffmpeg ran out of memory decoding " + movie.string() +
                              ": out of memory: ffmpeg was killed by the kernel at its memory limit of " +
                              tsy::memory_budget::size_text(group->limit()),
                          0),
              0u)
        << *text;
    EXPECT_TRUE(names_in(master).empty());
}

// Every folder and staging name the frame writers make, met as a colleague on a shared
// project would meet it: swapped for a link to a folder outside once the first frame is
// written (or, for a movie, as FFmpeg starts), a link planted ahead at the folder, links
// planted at the staging names the next frames take. Nothing outside changes in any row; a
// folder swapped after it was held goes on receiving every frame; a folder that is a link
// before the work starts is refused, naming it.
TEST_F(Recode, NoFolderOrStagingNameTheFrameWritersMakeSendsAFrameOutside) {
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(cv::imwrite((src / ("f_" + std::to_string(i) + ".png")).string(),
                                cv::Mat(6, 8, CV_8UC3, cv::Scalar(40 * i, 20, 30))));
    tsy::testing::TempDir elsewhere;
    const fs::path outside = elsewhere / "theirs";
    enum class Road { master, mirror, movie };
    enum class Attack { swapped, planted_ahead, staging_planted };
    struct Case {
        const char* name;
        Road road;
        Attack attack;
        std::string folder;  // below the clip root; a movie's staging folder by its prefix
        std::string ext;     // of the frames the folder receives
    };
    const std::vector<Case> cases = {
        {"master swapped after its first frame", Road::master, Attack::swapped, "source/plate_1/frames", "png"},
        {"its mirror swapped after the first frame", Road::master, Attack::swapped, "source/plate_1/proxy", "jpg"},
        {"a mirror rebuilt, swapped after its first frame", Road::mirror, Attack::swapped, "source/plate_1/proxy",
         "jpg"},
        {"master a link planted ahead", Road::master, Attack::planted_ahead, "source/plate_1/frames", "png"},
        {"mirror a link planted ahead", Road::mirror, Attack::planted_ahead, "source/plate_1/proxy", "jpg"},
        {"master's staging names planted after the first frame", Road::master, Attack::staging_planted,
         "source/plate_1/frames", "png"},
        {"mirror's staging names planted after the first frame", Road::mirror, Attack::staging_planted,
         "source/plate_1/proxy", "jpg"},
        {"movie's master swapped as FFmpeg starts", Road::movie, Attack::swapped, "source/plate_1/frames", "png"},
        {"movie's decode folder swapped as FFmpeg starts", Road::movie, Attack::swapped, ".extract_staging", "png"},
        {"movie's master a link planted ahead", Road::movie, Attack::planted_ahead, "source/plate_1/frames", "png"},
    };
    const fs::path movie = test_movie(elsewhere / "shot.avi", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.road == Road::movie && movie.empty()) {
            ADD_FAILURE() << "ffmpeg cannot make a test movie";
            continue;
        }
        fs::remove_all(root / "source");
        fs::remove_all(outside);
        tsy::testing::write_file(outside / "frame_1002.png", "their picture");
        tsy::testing::write_file(outside / "frame_1002.jpg", "their picture");
        tsy::testing::write_file(outside / "theirs.png", "their picture");
        if (c.road == Road::mirror) {
            auto o = master_options();
            o.proxy_dir.reset();
            ASSERT_EQ(ensure_png_master(o), 3);
        }
        const fs::path folder = root / c.folder;
        const bool staging_folder = c.folder == ".extract_staging";
        fs::path held = folder;
        if (c.attack == Attack::planted_ahead) {
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(outside, folder);
        }
        // What the colleague does once the first frame is in place.
        auto act = [&] {
            if (c.attack == Attack::swapped) held = tsy::testing::swap_for_link(folder, outside);
            if (c.attack == Attack::staging_planted) {
                const std::string tag = tsy::atomic_io::writer_tag();
                const unsigned long next = std::stoul(tag.substr(tag.find('-') + 1)) + 1;
                // A name the writer holds already (a frame staged beside the first) is its own.
                std::error_code taken;
                for (unsigned long k = next; k < next + 200; ++k)
                    fs::create_symlink(outside / "theirs.png", folder / detail::staging_name(k), taken);
            }
        };
        const auto before = tsy::testing::tree_of(outside);
        std::string refused;
        try {
            bool acted = false;
            const ProgressFn after_first = [&](std::int64_t done, std::int64_t) {
                if (done == 1 && !std::exchange(acted, true)) act();
            };
            if (c.road == Road::master) {
                auto o = master_options();
                o.on_progress = after_first;
                EXPECT_EQ(ensure_png_master(o), 3);
            } else if (c.road == Road::mirror) {
                auto o = proxy_options(master);
                o.on_progress = after_first;
                EXPECT_TRUE(ensure_jpeg_proxy(o));
            } else {
                // FFmpeg, as it starts, finds the colleague's swap made.
                const fs::path bin = elsewhere / "bin";
                std::string swap;
                if (c.attack == Attack::swapped) {
                    const std::string f = staging_folder ? (master / ".extract_staging-*").string() : folder.string();
                    swap = "case \"$*\" in *image2*) for d in " + f + "; do mv \"$d\" \"$d.aside\"; ln -s '" +
                           outside.string() + "' \"$d\"; done;; esac\n";
                }
                tsy::testing::write_file(bin / "ffmpeg", "#!/bin/sh\n" + swap + "exec /usr/bin/ffmpeg \"$@\"\n");
                fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
                tsy::testing::ScopedEnv path("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
                EXPECT_EQ(extract_video_master({.clip_root = root, .movie = movie, .master_dir = master}), 3);
                if (c.attack == Attack::swapped && !staging_folder) held = folder.string() + ".aside";
            }
        } catch (const std::exception& e) {
            refused = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.attack == Attack::planted_ahead) {
            EXPECT_NE(refused.find(c.folder), std::string::npos) << refused;
            continue;
        }
        ASSERT_EQ(refused, "");
        // Every frame in the folder held, whole.
        const fs::path frames = staging_folder ? master : held;
        EXPECT_EQ(names_in(frames), (std::vector<std::string>{"frame_1001." + c.ext, "frame_1002." + c.ext,
                                                              "frame_1003." + c.ext}));
        for (const std::string& name : names_in(frames)) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(frames / name))) << name;
            EXPECT_FALSE(cv::imread((frames / name).string()).empty()) << name;
        }
        if (c.road == Road::movie) {
            EXPECT_TRUE(frame_io::has_done_marker(frames));
        }
    }
}

TEST(ImportRecipeRecord, StoredFormRoundTripsAndBadRecordsGiveTheDefault) {
    ImportRecipe clamp{.float_transfer = "clamp", .extra = Json::object()};
    EXPECT_EQ(ImportRecipe::from_json(clamp.to_json()), clamp);
    EXPECT_EQ(import_recipe::CLIP_JSON_KEY, "import");
    const Json newer = {{"version", 3}, {"float_transfer", "clamp"}, {"lut", "x.cube"}};
    ImportRecipe read = ImportRecipe::from_json(newer);
    EXPECT_EQ(read.float_transfer, "clamp");
    EXPECT_EQ(read.to_json()["lut"], "x.cube");  // kept and written back
    // A master says how its stills' orientation was taken; one whose recipe does not say was
    // made as the stills' lines are stored.
    // So does its stills' ICC profiles: one whose recipe does not say took their values as stored.
    EXPECT_EQ(ImportRecipe{}.to_json(), (Json{{"version", 1}, {"float_transfer", "srgb"}, {"orientation", "applied"},
                                              {"icc_profile", "applied"}}));
    const ImportRecipe before = ImportRecipe::from_json(Json{{"version", 1}, {"float_transfer", "srgb"}});
    EXPECT_EQ(before.orientation, "as_stored");
    EXPECT_EQ(before.icc_profile, "as_stored");
    EXPECT_EQ(ImportRecipe::from_json(Json{{"version", 1}, {"orientation", "applied"}}).icc_profile, "as_stored");
    for (const ImportRecipe& stored : {ImportRecipe{.orientation = "as_stored"}, ImportRecipe{.icc_profile = "as_stored"}})
        EXPECT_EQ(ImportRecipe::from_json(stored.to_json()), stored);
    for (const Json& bad : {Json(), Json(5), Json::array(), Json{{"float_transfer", "gamma9"}}, Json{{"float_transfer", 1}},
                            Json{{"orientation", "sideways"}}, Json{{"orientation", 2}}, Json{{"icc_profile", "maybe"}},
                            Json{{"icc_profile", true}}})
        EXPECT_EQ(ImportRecipe::from_json(bad), ImportRecipe{}) << bad.dump();
    EXPECT_EQ(ImportRecipe::from_json(nullptr), ImportRecipe{});
}

// Every frame of a plate is judged by the samples it holds against the first frame's, not
// by its name: one float frame among 16-bit display-coded ones (the same extension) is
// refused naming it, wherever it lies, while integer frames of two depths, display codes
// alike, make one master.
TEST(PngMaster, AFrameOfAnotherKindOfSampleIsRefusedByItsContent) {
    struct Case {
        const char* what;
        int odd;        // the frame written apart; -1: none
        int odd_depth;  // its depth
        int depth;      // the others'
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a float frame in the middle", 2, CV_32F, CV_16U, true},
        {"a float frame first", 0, CV_32F, CV_16U, true},
        {"a 16-bit frame among float ones", 3, CV_16U, CV_32F, true},
        {"an 8-bit frame among 16-bit ones", 1, CV_8U, CV_16U, false},
        {"one kind throughout", -1, CV_16U, CV_16U, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir tmp("tsy-kinds");
        const fs::path source = tmp / "plate", master = tmp / "Shot/source/plate_1/frames";
        fs::create_directories(source);
        for (int i = 0; i < 5; ++i) {
            const int depth = i == c.odd ? c.odd_depth : c.depth;
            cv::Mat f(6, 8, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
            cv::Mat stored;
            f.convertTo(stored, depth, depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0);
            testing::write_tiff(source / fmt::format("plate.{}.tif", 1001 + i), stored, {});
        }
        const auto make = [&] {
            ensure_png_master(
                {.clip_root = tmp / "Shot", .source = source, .frame_number_start = 1001, .master_dir = master,
                 .one_sample_kind = true});
        };
        if (!c.refused) {
            EXPECT_NO_THROW(make());
            continue;
        }
        try {
            make();
            ADD_FAILURE() << "made";
        } catch (const ValueError& e) {
            const std::string said = e.what();
            // The odd one is named: the frame apart, or (when the first is apart) the next.
            const int named = c.odd == 0 ? 1 : c.odd;
            EXPECT_NE(said.find(fmt::format("plate.{}.tif holds", 1001 + named)), std::string::npos) << said;
            EXPECT_NE(said.find("every frame of a plate must hold one kind"), std::string::npos) << said;
        }
    }
}

}  // namespace jpeg_proxy_test
}  // namespace tsy::jpeg_proxy
