// Plates as facilities deliver them, imported through the headless application: the
// master holds the picture the plate stores, whatever layout the format keeps it in.
#include <gtest/gtest.h>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/tests/app_child.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"

namespace app_plate_formats_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using app_child::app;
using app_child::first_line;
using app_child::text_of;

struct World {
    tsy::testing::TempDir tmp{"tsy-app-plates"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()}};

    // A new project of the plate folder (or still); its folder.
    fs::path import(const fs::path& plate, const std::string& name) const {
        const sp::RunResult made = app({"create-project", plate.string(), "--name", name, "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        return first_line(made.out);
    }

    Json clip(const fs::path& project) const {
        const sp::RunResult shown = app({"clip", project.string()});
        EXPECT_EQ(shown.exit_code, 0) << text_of(shown);
        return tsy::json::loads(shown.out)["clip"];
    }
};

cv::Mat master_frame(const fs::path& project, std::int64_t number) {
    char name[64];
    std::snprintf(name, sizeof name, "frame_%04lld.png", static_cast<long long>(number));
    return cv::imread((project / "source/plate_1/frames" / name).string(), cv::IMREAD_UNCHANGED);
}

// A shot of a few frames at `depth`: a soft ramp with a square that moves, red-green-blue.
std::vector<cv::Mat> shot(int depth, int frames = 3) {
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        cv::Mat f(40, 56, CV_32FC3);
        for (int y = 0; y < f.rows; ++y)
            for (int x = 0; x < f.cols; ++x)
                f.at<cv::Vec3f>(y, x) = cv::Vec3f(x / 60.0f, y / 45.0f, 0.2f + 0.01f * i);
        cv::rectangle(f, cv::Rect(6 + 8 * i, 10, 14, 14), cv::Scalar(0.9, 0.3, 0.05), -1);
        cv::Mat d;
        f.convertTo(d, depth, depth == CV_16U ? 65535.0 : 1.0);
        out.push_back(d);
    }
    return out;
}

// A TIFF shot stored with its planes one after another comes in as the same shot stored
// interleaved: at 16 bits and float, with and without compression.
TEST(PlateFormats, PlanarTiffsComeInAsTheirInterleavedTwins) {
    World w;
    struct Case {
        const char* what;
        int depth;
        int compression;
    };
    const std::vector<Case> cases = {
        {"16-bit", CV_16U, COMPRESSION_NONE},
        {"float", CV_32F, COMPRESSION_NONE},
        {"16-bit ZIP", CV_16U, COMPRESSION_ADOBE_DEFLATE},
        {"float ZIP", CV_32F, COMPRESSION_ADOBE_DEFLATE},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(k++);
        const fs::path planar = w.tmp / ("planar" + tag), interleaved = w.tmp / ("interleaved" + tag);
        fs::create_directories(planar);
        fs::create_directories(interleaved);
        const std::vector<cv::Mat> frames = shot(c.depth);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::string name = "shot." + std::to_string(1001 + i) + ".tif";
            tsy::testing::write_tiff(planar / name, frames[i], {.planar = true, .compression = c.compression});
            tsy::testing::write_tiff(interleaved / name, frames[i], {.compression = c.compression});
        }
        const fs::path a = w.import(planar, "Planar" + tag), b = w.import(interleaved, "Interleaved" + tag);
        for (std::int64_t n = 1001; n < 1001 + static_cast<std::int64_t>(frames.size()); ++n) {
            const cv::Mat ma = master_frame(a, n), mb = master_frame(b, n);
            ASSERT_FALSE(ma.empty());
            ASSERT_FALSE(mb.empty());
            EXPECT_EQ(cv::norm(ma, mb, cv::NORM_INF), 0) << "frame " << n;
        }
        // And both are the shot's own pixels: the square's red at its centre.
        const cv::Vec3b centre = master_frame(a, 1001).at<cv::Vec3b>(17, 13);
        EXPECT_GT(centre[2], 200) << centre;
        EXPECT_LT(centre[0], 90) << centre;
    }
}

// `rgb` (CV_32FC3, red-green-blue) written as plain RGB floats with the image library.
void write_rgb_exr(const fs::path& file, const cv::Mat& rgb) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite(file.string(), bgr));
}

// Colour patches stored as luminance with subsampled chroma come in with the colours the
// same patches have stored as RGB.
TEST(PlateFormats, LuminanceChromaExrsKeepTheirColours) {
    World w;
    const std::vector<cv::Vec3f> patches = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.1f}, {0.1f, 0.1f, 0.8f}};
    // Wide enough that the chroma filter's reach leaves the patches' centres alone.
    cv::Mat rgb(40, 120, CV_32FC3);
    for (int i = 0; i < 3; ++i)
        rgb(cv::Rect(40 * i, 0, 40, 40)).setTo(cv::Scalar(patches[i][0], patches[i][1], patches[i][2]));
    fs::create_directories(w.tmp / "yc");
    fs::create_directories(w.tmp / "rgb");
    tsy::testing::write_luminance_chroma_exr(w.tmp / "yc/patch.1001.exr", rgb);
    write_rgb_exr(w.tmp / "rgb/patch.1001.exr", rgb);
    const cv::Mat yc = master_frame(w.import(w.tmp / "yc", "Yc"), 1001);
    const cv::Mat plain = master_frame(w.import(w.tmp / "rgb", "Rgb"), 1001);
    ASSERT_FALSE(yc.empty());
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.at<cv::Vec3b>(20, 20), cv::Vec3b(89, 89, 231)) << "red 0.8, 0.1, 0.1 through the sRGB curve";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const cv::Vec3b a = yc.at<cv::Vec3b>(20, 40 * i + 20), b = plain.at<cv::Vec3b>(20, 40 * i + 20);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 2) << a << " against " << b;
    }
}

// A render whose picture is only in named layers comes in as its picture's layer; one
// whose layers give no plain choice is refused naming them, and no project is left.
TEST(PlateFormats, LayeredExrsTakeThePicturesLayerOrAreRefusedNamingTheLayers) {
    World w;
    cv::Mat rgb(24, 32, CV_32FC3, cv::Scalar(0.18, 0.3, 0.05));
    rgb(cv::Rect(4, 4, 10, 10)).setTo(cv::Scalar(0.9, 0.1, 0.6));
    struct Case {
        const char* what;
        std::vector<std::string> layers;
        std::vector<std::string> others;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"a render's combined pass", {"ViewLayer.Combined"}, {"ViewLayer.Depth.Z"}, true},
        {"a beauty beside its passes", {"beauty", "specular"}, {}, true},
        {"two passes and no beauty", {"diffuse", "specular"}, {"depth.Z"}, false},
    };
    fs::create_directories(w.tmp / "plain");
    write_rgb_exr(w.tmp / "plain/shot.1001.exr", rgb);
    const cv::Mat want = master_frame(w.import(w.tmp / "plain", "Plain"), 1001);
    ASSERT_FALSE(want.empty());
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = w.tmp / ("render" + std::to_string(k++));
        fs::create_directories(folder);
        tsy::testing::write_layered_exr(folder / "shot.1001.exr", rgb, c.layers, c.others);
        if (c.taken) {
            const cv::Mat got = master_frame(w.import(folder, "Render" + std::to_string(k)), 1001);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
            continue;
        }
        const auto before = tsy::testing::names_in(w.tmp / "Projects");
        const sp::RunResult refused = app({"create-project", folder.string(), "--name", "Refused", "--quiet"});
        EXPECT_NE(refused.exit_code, 0) << text_of(refused);
        for (const std::string& said : {(folder / "shot.1001.exr").string(), std::string("diffuse, specular")})
            EXPECT_NE(refused.err.find(said), std::string::npos) << text_of(refused);
        EXPECT_EQ(tsy::testing::names_in(w.tmp / "Projects"), before) << "no project is left";
    }
}

// A sequence numbered from below zero is put on disk from frame 0, and the clip's record
// says so.
TEST(PlateFormats, ASequenceBelowZeroIsRecordedAsItIsOnDisk) {
    World w;
    const fs::path folder = w.tmp / "below";
    fs::create_directories(folder);
    for (int n = -2; n <= 2; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "shot.%s%03d.png", n < 0 ? "-" : "", n < 0 ? -n : n);
        cv::imwrite((folder / name).string(), cv::Mat(12, 16, CV_8UC3, cv::Scalar(10 * (n + 3))));
    }
    const fs::path project = w.import(folder, "Below");
    EXPECT_EQ(tsy::testing::names_in(project / "source/plate_1/frames"),
              (std::vector<std::string>{"frame_0000.png", "frame_0001.png", "frame_0002.png", "frame_0003.png",
                                        "frame_0004.png"}));
    EXPECT_EQ(master_frame(project, 0).at<cv::Vec3b>(0, 0)[0], 10) << "frame -2 first";
    EXPECT_EQ(w.clip(project)["start_frame"], 0);
}

sp::RunResult tool(std::vector<std::string> argv) {
    return sp::run({.argv = std::move(argv), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   tsy::testing::hang_guard());
}

// Movies cut by stream copy from 0.2 s hold lead-in packets that are decoded but never
// shown: the master holds exactly the frames FFmpeg shows, in order, numbered from the
// first, and the import warns of no damage.
TEST(PlateFormats, AMovieCutWithoutReencodingHoldsTheFramesItShows) {
    World w;
    struct Case {
        const char* what;
        std::vector<std::string> codec;
        const char* ext;
    };
    const std::vector<Case> cases = {
        {"MPEG-4 in .mp4", {"-c:v", "mpeg4", "-g", "12", "-bf", "2", "-q:v", "2"}, "mp4"},
        {"H.264 in .mp4", {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}, "mp4"},
        {"H.264 in .mov", {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}, "mov"},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(k++);
        const fs::path whole = w.tmp / ("whole" + tag + "." + c.ext), cut = w.tmp / ("cut" + tag + "." + c.ext);
        std::vector<std::string> make = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                         "testsrc=size=64x48:rate=24", "-frames:v", "24"};
        make.insert(make.end(), c.codec.begin(), c.codec.end());
        make.push_back(whole.string());
        const sp::RunResult made = tool(make);
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
        const sp::RunResult copied =
            tool({"ffmpeg", "-nostdin", "-v", "error", "-ss", "0.2", "-i", whole.string(), "-c", "copy", cut.string()});
        ASSERT_EQ(copied.exit_code, 0) << text_of(copied);
        // The frames FFmpeg shows, decoded by FFmpeg itself.
        const fs::path own = w.tmp / ("own" + tag);
        fs::create_directories(own);
        const sp::RunResult decoded = tool({"ffmpeg", "-nostdin", "-v", "error", "-i", cut.string(), "-map", "0:v:0",
                                            "-fps_mode", "passthrough", "-pix_fmt", "rgb24",
                                            (own / "f_%04d.png").string()});
        ASSERT_EQ(decoded.exit_code, 0) << text_of(decoded);
        const std::vector<std::string> shown = tsy::testing::names_in(own);
        ASSERT_GT(shown.size(), 10u);

        const sp::RunResult imported = app({"create-project", cut.string(), "--name", "Cut" + tag});
        ASSERT_EQ(imported.exit_code, 0) << text_of(imported);
        EXPECT_EQ(imported.err.find("damaged"), std::string::npos) << text_of(imported);
        const fs::path project = first_line(imported.out);
        ASSERT_EQ(tsy::testing::names_in(project / "source/plate_1/frames").size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const cv::Mat want = cv::imread((own / shown[i]).string(), cv::IMREAD_UNCHANGED);
            const cv::Mat got = master_frame(project, 1001 + static_cast<std::int64_t>(i));
            ASSERT_FALSE(got.empty()) << i;
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << "frame " << 1001 + i;
        }
        const Json clip = w.clip(project);
        EXPECT_EQ(clip.value("warnings", Json::array()), Json::array()) << clip.dump();
    }
}

}  // namespace app_plate_formats_test
