// Deliveries of a linear plate through the headless application: an object removal and an
// Edge Fix of a scene-linear EXR plate imported in place deliver the plate's own values
// read from the stills the import recorded, refuse to run on a plate folder that cannot be
// read or has changed, and deliver the master's display values only when asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/tests/app_child.h"
#include "app/tests/delivered_frames.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"

namespace app_plate_delivery_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using app_child::first_line;
using app_child::text_of;
using delivered_frames::newest;
using delivered_frames::read_delivered;

constexpr int kFrames = 6;
constexpr int kWidth = 64, kHeight = 48;
// The background's linear value, and what the sRGB-encoded 8-bit master holds for it.
constexpr float kBackground = 0.1022f;
constexpr float kBackgroundShown = 90.0f / 255.0f;

sp::RunResult app(std::vector<std::string> args, std::chrono::seconds limit = tsy::testing::hang_guard()) {
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe}, limit);
}

// Frame i of the plate: a yellow disc crossing linear grey, red-green-blue floats.
cv::Mat plate_frame(int i, float shift = 0.0f) {
    cv::Mat rgb(kHeight, kWidth, CV_32FC3, cv::Scalar(kBackground + shift, kBackground + shift, kBackground + shift));
    cv::circle(rgb, {14 + 5 * i, 24}, 8, cv::Scalar(0.871, 0.716, 0.0), -1);
    return rgb;
}

// A plate whose header says more: its colour attributes, and an overscan around the
// display window holding kOverscan.
struct PlateKind {
    std::optional<tsy::testing::ExrPlateHeader> header{};
    int margin_x = 0, margin_y = 0;
};
constexpr float kOverscan = 5.0f;

void write_plate_frame(const fs::path& folder, int i, float shift = 0.0f, const PlateKind& kind = {}) {
    char name[64];
    std::snprintf(name, sizeof name, "shot.%04d.exr", 1001 + i);
    if (!kind.header) return tsy::testing::write_layered_exr(folder / name, plate_frame(i, shift), {""});
    cv::Mat data(kHeight + 2 * kind.margin_y, kWidth + 2 * kind.margin_x, CV_32FC3, cv::Scalar::all(kOverscan));
    plate_frame(i, shift).copyTo(data(cv::Rect(kind.margin_x, kind.margin_y, kWidth, kHeight)));
    tsy::testing::ExrPlateHeader header = *kind.header;
    header.half = false;
    tsy::testing::write_exr_plate(folder / name, data, header);
}

Json plate_encoding_of(const fs::path& run) {
    const Json record = tsy::json::loads(tsy::testing::read_file(run / "params.json"));
    if (record.contains("plate_encoding")) return record["plate_encoding"];
    return record.value("params", Json::object()).value("plate_encoding", Json());
}

struct Shot {
    tsy::testing::TempDir tmp{"tsy-app-delivery"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    fs::path plate = tmp / "plates" / "shot";
    fs::path project;

    explicit Shot(const PlateKind& kind = {}) {
        fs::create_directories(tmp / "tmp");
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        fs::create_directories(plate);
        for (int i = 0; i < kFrames; ++i) write_plate_frame(plate, i, 0.0f, kind);
        const sp::RunResult made = app({"create-project", plate.string(), "--name", "Linear", "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        project = first_line(made.out);
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--text", "yellow"});
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        const sp::RunResult track = app({"run-job", project.string()});
        EXPECT_EQ(track.exit_code, 0) << text_of(track);
        // The layer's Soft mattes, where Edge Fix reads them: a soft ring round the disc.
        const fs::path review = project / "review/layer_1/.review_fix";
        fs::create_directories(review);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat alpha(kHeight, kWidth, CV_8U, cv::Scalar(0));
            cv::circle(alpha, {14 + 5 * i, 24}, 10, cv::Scalar(128), -1);
            cv::circle(alpha, {14 + 5 * i, 24}, 8, cv::Scalar(255), -1);
            char file[64];
            std::snprintf(file, sizeof file, "alpha_%06d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((review / file).string(), alpha));
        }
    }
};

struct Road {
    const char* what;
    std::vector<std::string> argv;  // after "run-job <project>"
    const char* versions;           // below the project
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"removal",
         {"--kind", "void_cleanup", "--params", R"({"layer_id": 1, "prompt": "grey", "num_inference_steps": 2)"},
         "cleanup/Cleanup/layer_1"},
        {"Edge Fix",
         {"--kind", "edge_extend", "--params", R"({"layer_id": 1, "edge_slice": "colour", "soft_shift": 0, "soft_from": 4)"},
         "cleanup/edge_extend/layer_1"},
    };
    return all;
}

// One delivery of the road; `display` asks for the master's display values.
sp::RunResult deliver(const Shot& s, const Road& road, bool display) {
    std::vector<std::string> argv = {"run-job", s.project.string()};
    argv.insert(argv.end(), road.argv.begin(), road.argv.end());
    argv.back() += display ? R"(, "display_values": true})" : "}";
    return app(argv);
}

// Every delivered frame holds, far from the layer, `want` (the plate's own value or the
// master's), and the record says the encoding.
void expect_delivered(const fs::path& run, float want, const char* encoding) {
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(plate_encoding_of(run), encoding);
    const std::vector<std::string> frames = tsy::testing::names_in(run / "frames");
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (const std::string& name : frames) {
        const cv::Mat rgb = read_delivered(run / "frames" / name);
        // A removal delivers its crop round the layer at its sample size: its corners lie
        // as far from the layer as the plate's.
        ASSERT_FALSE(rgb.empty()) << name;
        for (const cv::Point at : {cv::Point(rgb.cols - 3, 2), cv::Point(2, rgb.rows - 3)}) {
            const cv::Vec3f v = rgb.at<cv::Vec3f>(at);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], want, 0.004) << name << " at " << at;
        }
    }
}

TEST(PlateDelivery, ALinearPlateIsDeliveredInItsOwnValuesOrTheJobFailsNamingItsFolder) {
    Shot s;
    ASSERT_FALSE(s.project.empty());
    const fs::path moved = s.tmp / "plates" / "shot-moved";
    const fs::path changed = s.plate / "shot.1003.exr";
    struct Case {
        const char* what;
        std::function<void()> before, after;
        bool display;
        // Delivered: the value far from the layer and the encoding; else the refusal names these.
        std::optional<std::pair<float, const char*>> delivered;
        std::vector<std::string> named;
    };
    std::vector<Case> cases = {
        {"as imported", [] {}, [] {}, false, std::pair{kBackground, "linear"}, {}},
        {"its folder moved", [&] { fs::rename(s.plate, moved); }, [&] { fs::rename(moved, s.plate); }, false,
         std::nullopt, {s.plate.string(), "cannot be read", "\"display_values\": true"}},
        {"its folder moved, display values asked", [&] { fs::rename(s.plate, moved); },
         [&] { fs::rename(moved, s.plate); }, true, std::pair{kBackgroundShown, "srgb"}, {}},
        // The stills the import recorded are all there as they were: a frame more of the
        // pattern changes nothing the delivery reads.
        {"a frame added to its pattern", [&] { write_plate_frame(s.plate, kFrames, 0.3f); },
         [&] { fs::remove(s.plate / "shot.1007.exr"); }, false, std::pair{kBackground, "linear"}, {}},
    };
    // The record's depth, which says what the stills are, made another than theirs: the
    // delivery is refused naming the project file and the member.
    const std::string record = tsy::project::project_file(s.project)->string();
    const auto recorded_depth = [&](const char* depth) {
        tsy::project::detail::_edit_project_json(s.project,
                                                 [&](Json& doc) { doc["clip"]["source"]["plate"]["depth"] = depth; });
    };
    for (const char* depth : {"8-bit", "16-bit"})
        cases.push_back({depth, [=] { recorded_depth(depth); }, [=] { recorded_depth("float"); }, false, std::nullopt,
                         {record, std::string("its depth \"") + depth + "\" is not that of its stills",
                          (s.plate / "shot.1001.exr").string()}});
    // Last: the changed frame is not put back.
    cases.push_back({"a frame changed",
                     [&] {
                         write_plate_frame(s.plate, 2, 0.2f);
                         fs::last_write_time(changed, fs::last_write_time(changed) + 5s);
                     },
                     [] {}, false, std::nullopt, {changed.string(), "has changed since the import", s.plate.string()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        for (const Road& road : roads()) {
            SCOPED_TRACE(road.what);
            const fs::path versions = s.project / road.versions;
            const fs::path last = newest(versions);
            const sp::RunResult r = deliver(s, road, c.display);
            if (c.delivered) {
                ASSERT_EQ(r.exit_code, 0) << text_of(r);
                const fs::path run = newest(versions);
                EXPECT_NE(run, last) << "a new version";
                expect_delivered(run, c.delivered->first, c.delivered->second);
                continue;
            }
            EXPECT_NE(r.exit_code, 0) << text_of(r);
            for (const std::string& said : c.named) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << text_of(r);
            EXPECT_EQ(newest(versions), last) << "no version is left of the refused delivery";
        }
        c.after();
    }

    // A plate in ACES 2065-1 with an overscan, in its own values and in display values: every
    // frame of either road says the plate's primaries, white, adopted neutral and ACES flag.
    // Edge Fix's in the plate's values cover its data window, the plate's own pixels around the
    // display window; in display values the display window alone, where it lies. The
    // removal's, cut to its crop round the layer, lie at the origin.
    const Imf::Chromaticities ap0({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.077f}, {0.32168f, 0.33767f});
    Shot aces({.header = tsy::testing::ExrPlateHeader{.chromaticities = ap0,
                                                      .adopted_neutral = Imath::V2f(0.32168f, 0.33767f),
                                                      .aces_container_flag = 1,
                                                      .data_at = Imath::V2i(-8, -6),
                                                      .display = Imath::Box2i({0, 0}, {kWidth - 1, kHeight - 1})},
               .margin_x = 8,
               .margin_y = 6});
    ASSERT_FALSE(aces.project.empty());
    const fs::path first = aces.plate / "shot.1001.exr";
    const tsy::plate_codecs::ExrColour colour = tsy::plate_codecs::exr_colour(first);
    ASSERT_TRUE(colour.chromaticities && colour.aces_container_flag);
    const tsy::plate_stills::ExrWindows plate_windows = tsy::plate_stills::exr_windows(first).value();
    for (const bool display : {false, true}) {
        SCOPED_TRACE(display ? "display values" : "own values");
        for (const Road& road : roads()) {
            SCOPED_TRACE(road.what);
            const sp::RunResult r = deliver(aces, road, display);
            ASSERT_EQ(r.exit_code, 0) << text_of(r);
            const fs::path run = newest(aces.project / road.versions);
            EXPECT_EQ(plate_encoding_of(run), display ? "srgb" : "linear");
            const bool edge_fix = std::string(road.what) == "Edge Fix";
            const std::vector<std::string> frames = tsy::testing::names_in(run / "frames");
            EXPECT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
            for (const std::string& name : frames) {
                SCOPED_TRACE(name);
                const fs::path frame = run / "frames" / name;
                EXPECT_EQ(tsy::plate_codecs::exr_colour(frame), colour);
                const tsy::plate_stills::ExrWindows got = tsy::plate_stills::exr_windows(frame).value();
                if (!edge_fix) {
                    EXPECT_EQ(got.data, got.display);
                    EXPECT_EQ(got.display.x_min, 0);
                    EXPECT_EQ(got.display.y_min, 0);
                    continue;
                }
                const cv::Mat rgb = read_delivered(frame);
                EXPECT_EQ(got.display, plate_windows.display);
                EXPECT_EQ(got.data, display ? plate_windows.display : plate_windows.data);
                // The overscan's corner and the display window's, far from the layer.
                if (!display) {
                    EXPECT_NEAR(rgb.at<cv::Vec3f>(0, 0)[1], kOverscan, 0.05);
                    EXPECT_NEAR(rgb.at<cv::Vec3f>(6 + 2, 8 + kWidth - 3)[1], kBackground, 0.004);
                } else {
                    EXPECT_NEAR(rgb.at<cv::Vec3f>(2, kWidth - 3)[1], kBackgroundShown, 0.004);
                }
            }
        }
    }
}

}  // namespace app_plate_delivery_test
