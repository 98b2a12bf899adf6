// Temporal smoothing of a layer's matte: the request the application builds, the flow
// pairs it names, the flow computed ahead, and the smoothing of a flickering matte.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/text_digest.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace temporal_smoothing_test {

namespace fs = std::filesystem;
namespace ts = tsy::temporal_smoothing;
using tsy::Json;

// A still, textured plate for frames 1001..1000+n and a matte whose grey level flickers
// by ±40 from frame to frame; the right half of frame 1003 is fixed by a mark.
struct Layer {
    std::map<std::int64_t, std::string> plates, mattes;
    fs::path mattes_dir;
};

// A layer of frames 1001..1000+n whose plate and matte for the k-th frame the callables give.
template <class Plate, class Matte>
Layer layer_of(const fs::path& root, int n, Plate plate_of, Matte matte_of) {
    Layer l;
    fs::create_directories(root / "plates");
    l.mattes_dir = root / "mematte" / "layer_1";
    fs::create_directories(l.mattes_dir);
    for (int k = 0; k < n; ++k) {
        const std::int64_t disk = 1001 + k;
        l.plates[disk] = (root / "plates" / ("plate." + std::to_string(disk) + ".png")).string();
        cv::imwrite(l.plates[disk], plate_of(k));
        l.mattes[disk] = (l.mattes_dir / ("layer_1." + std::to_string(disk) + ".png")).string();
        cv::imwrite(l.mattes[disk], matte_of(k));
    }
    return l;
}

// Blurred noise of `size`, the same for a seed.
cv::Mat texture_of(cv::Size size, int seed, double blur) {
    cv::Mat texture(size, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(0, 0), blur);
    return texture;
}

Layer flickering(const fs::path& root, int n) {
    const cv::Mat texture = texture_of({64, 48}, 5, 1.5);
    return layer_of(
        root, n, [&](int) { return texture; },
        [](int k) { return cv::Mat(48, 64, CV_8UC1, cv::Scalar(k % 2 ? 168 : 88)); });
}

double mean_change(const std::vector<cv::Mat>& frames) {
    double sum = 0.0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        cv::Mat d;
        cv::absdiff(frames[i], frames[i - 1], d);
        sum += cv::mean(d)[0];
    }
    return sum / static_cast<double>(frames.size() - 1);
}

TEST(TemporalSmoothing, RadiusWindowAndRequest) {
    EXPECT_EQ(ts::clamp_radius(nullptr), ts::OFF);
    EXPECT_EQ(ts::clamp_radius("3"), 3);
    EXPECT_EQ(ts::clamp_radius(99), ts::MAX_RADIUS);
    EXPECT_EQ(ts::clamp_radius(-2), ts::OFF);
    EXPECT_EQ(ts::smoothed_dir("/c/mematte/layer_1"), fs::path("/c/mematte/layer_1/smoothed"));
    EXPECT_EQ(ts::smoothed_dir("/c/mematte/layer_1/"), fs::path("/c/mematte/layer_1/smoothed"));
    EXPECT_EQ(ts::layer_mematte_dir(Json("/c/m")), std::optional<fs::path>("/c/m"));
    EXPECT_FALSE(ts::layer_mematte_dir(nullptr));
    const Json windows = Json::array({Json{{"x0", 10}, {"y0", 5}, {"x1", 20}, {"y1", 30}}, nullptr,
                                      Json{{"x0", 2}, {"y0", 8}, {"x1", 90}, {"y1", 12}}});
    EXPECT_EQ(ts::window_of(windows, 64, 48), Json::array({2, 5, 63, 30}));
    EXPECT_EQ(ts::window_of(Json::array({nullptr}), 64, 48), nullptr);

    tsy::testing::TempDir tmp{"smooth"};
    const Layer l = flickering(tmp.path(), 4);
    EXPECT_EQ(ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                 .targets = {1002}, .radius = 0}),
              Json::object());  // nothing to smooth
    const Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                            .targets = {1002, 1003, 1999}, .radius = 1, .rect = nullptr,
                                            .size = {48, 64}, .cache_dir = tmp / "flow"});
    EXPECT_EQ(request["targets"], Json::array({1002, 1003}));  // a target without a matte is left out
    EXPECT_EQ(request["out_dir"], (l.mattes_dir / "smoothed").string());
    // Pairs (1001, 1002), (1002, 1003), (1003, 1004) in both directions, named so that any
    // layer with the same window shares them.
    ASSERT_EQ(request["pairs"].size(), 6u);
    EXPECT_EQ(request["pairs"][0]["job"]["path"], (tmp / "flow" / "pair_1001_1002_full.flo").string());
    EXPECT_EQ(request["pairs"][1]["job"]["path"], (tmp / "flow" / "pair_1002_1001_full.flo").string());

    // The flow computed ahead lands in the folder; clear_flow takes it away again.
    auto ahead = ts::FlowAhead::start(request["pairs"], {48, 64}, tmp / "flow");
    ASSERT_TRUE(ahead);
    ahead->wait();
    EXPECT_EQ(tsy::testing::names_in(tmp / "flow").size(), 6u);
    ts::clear_flow(tmp / "flow");
    EXPECT_TRUE(tsy::testing::names_in(tmp / "flow").empty());
    ts::clear_flow(tmp / "nowhere");
    EXPECT_FALSE(ts::FlowAhead::start(Json::array(), {48, 64}, tmp / "flow"));
}

TEST(TemporalSmoothing, AFlickeringMatteOnAStillPlateCalmsDown) {
    tsy::testing::TempDir tmp{"smooth"};
    const Layer l = flickering(tmp.path(), 8);
    std::vector<std::int64_t> targets;
    for (const auto& [disk, file] : l.mattes) targets.push_back(disk);
    Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                      .targets = targets, .radius = 2, .size = {48, 64}, .cache_dir = tmp / "flow"});
    cv::Mat fixed(48, 64, CV_8UC1, cv::Scalar(0));
    fixed.colRange(32, 64).setTo(255);
    cv::imwrite((tmp / "fixed.png").string(), fixed);
    request["marks"] = Json{{"1003", (tmp / "fixed.png").string()}};
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    int checks = 0;
    const auto written = ts::run_layer(request, "cpu", [&] { ++checks; },
                                       [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
    EXPECT_EQ(written, 8);
    ASSERT_EQ(progress.size(), 8u);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{8, 8}));
    EXPECT_GE(checks, 8);
    std::vector<cv::Mat> before, after;
    for (const auto& [disk, file] : l.mattes) {
        before.push_back(cv::imread(file, cv::IMREAD_UNCHANGED));
        after.push_back(cv::imread((ts::smoothed_dir(l.mattes_dir) / fs::path(file).filename()).string(), cv::IMREAD_UNCHANGED));
        ASSERT_FALSE(after.back().empty());
    }
    // Measured away from frame 1003, whose fixed half keeps its flicker on purpose.
    std::vector<cv::Mat> left_before, left_after;
    for (std::size_t i = 0; i < before.size(); ++i) {
        left_before.push_back(before[i].colRange(0, 32));
        left_after.push_back(after[i].colRange(0, 32));
    }
    EXPECT_LT(mean_change(left_after), 0.5 * mean_change(left_before));
    EXPECT_EQ(after[2].at<uchar>(10, 50), 88);  // fixed by the mark: left as it was
    EXPECT_NE(after[2].at<uchar>(10, 10), 88);

    // A check that throws ends the work with its own failure.
    EXPECT_THROW(ts::run_layer(request, "cpu", [] { throw tsy::JobCancelledError("cancelled"); }, {}),
                 tsy::JobCancelledError);
    EXPECT_THROW(ts::run_layer(Json{{"targets", Json::array({1})}}, "cpu", {}, {}), tsy::ValueError);
}

TEST(TemporalSmoothing, PaintedMarksTravelWithTheRequest) {
    tsy::testing::TempDir tmp{"smooth"};
    const Layer l = flickering(tmp.path(), 3);
    ts::LayerRequestArgs args{.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                              .targets = {1002}, .radius = 1, .size = {48, 64}, .cache_dir = tmp / "flow"};
    EXPECT_FALSE(ts::layer_request(args).contains("marks")) << "no painted frame, no key";
    args.painted = {{1001, "/m/1001.png"}, {1003, "/m/1003.png"}};
    EXPECT_EQ(ts::layer_request(args)["marks"], (Json{{"1001", "/m/1001.png"}, {"1003", "/m/1003.png"}}));
}

// A matte of another size than the plate, the target's own or one of its neighbours', is
// refused naming its frame and both sizes, and nothing is written for the layer.
TEST(TemporalSmoothing, AMatteOfAnotherSizeIsRefusedNamingItsFrame) {
    struct Case {
        const char* name;
        std::int64_t odd;       // the frame whose matte is 16x12
        std::vector<std::int64_t> size;  // the request's plate size, rows first (empty: none)
    };
    const std::vector<Case> cases = {
        {"a neighbour", 1002, {24, 32}},
        {"the first target", 1001, {24, 32}},
        {"a neighbour, no plate size in the request", 1003, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp{"smooth"};
        const cv::Mat texture = texture_of({32, 24}, 3, 1.5);
        const Layer l = layer_of(
            tmp.path(), 4, [&](int) { return texture; },
            [&](int k) {
                const cv::Size size = 1001 + k == c.odd ? cv::Size(16, 12) : cv::Size(32, 24);
                return cv::Mat(size, CV_8UC1, cv::Scalar(k % 2 ? 168 : 88));
            });
        Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                          .targets = {1001, 1002, 1003, 1004}, .radius = 1, .size = c.size,
                                          .cache_dir = tmp / "flow"});
        if (c.size.empty()) request.erase("size");
        try {
            ts::run_layer(request, "cpu", {}, {});
            ADD_FAILURE() << "no refusal";
        } catch (const tsy::EngineError& e) {
            const std::string name = "layer_1." + std::to_string(c.odd) + ".png";
            EXPECT_EQ(std::string(e.what()), "temporal smoothing: the matte of frame " + std::to_string(c.odd) + " (" +
                                                 name + ") is 16x12, the plate 32x24");
        }
    }
}

// A textured plate drifting by a pixel and a half a frame under a disc matte whose grey
// level flickers, at frames 1001..1000+n: every neighbour is warped along real flow.
Layer drifting(const fs::path& root, int n) {
    const cv::Mat texture = texture_of({128, 72}, 11, 2.0);
    return layer_of(
        root, n,
        [&](int k) {
            const double shift = 1.5 * k;
            cv::Mat plate;
            const cv::Mat move = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0.5 * shift);
            cv::warpAffine(texture, plate, move, texture.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
            return plate;
        },
        [](int k) {
            const double shift = 1.5 * k;
            cv::Mat matte(72, 128, CV_8UC1, cv::Scalar(0));
            cv::circle(matte, cv::Point(40 + static_cast<int>(shift), 30 + static_cast<int>(shift / 2)), 16,
                       cv::Scalar(k % 2 ? 230 : 170), cv::FILLED, cv::LINE_AA);
            return matte;
        });
}

// A digest of the pixels of every smoothed frame, in disk order.
std::string smoothed_digest(const Layer& l) {
    std::string pixels;
    for (const auto& [disk, file] : l.mattes) {
        const cv::Mat m = cv::imread((ts::smoothed_dir(l.mattes_dir) / fs::path(file).filename()).string(),
                                     cv::IMREAD_UNCHANGED);
        for (int y = 0; y < m.rows; ++y)
            pixels.append(reinterpret_cast<const char*>(m.ptr<uchar>(y)), m.cols * m.elemSize());
    }
    return tsy::text_digest::hex32(pixels);
}

// The smoothed frames of a fixed layer, whole plate and inside a window, stay exactly what
// this smoothing has always written.
TEST(TemporalSmoothing, SmoothedFramesKeepTheirExactPixels) {
    struct Case {
        const char* name;
        Json rect;
        std::int64_t radius;
        std::string digest;
        bool per_frame = false;  // the window given frame by frame, the same for each
    };
    const std::vector<Case> cases = {
        {"whole plate, radius 2", nullptr, 2, "96d15a711b0a08c033d2acbb90dcc350"},
        {"a window, radius 3", Json::array({8, 4, 100, 60}), 3, "96d7ae7e147fa160ae6e6a7717829ef0"},
        {"the same window frame by frame, radius 3", Json::array({8, 4, 100, 60}), 3,
         "96d7ae7e147fa160ae6e6a7717829ef0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp{"smooth"};
        const Layer l = drifting(tmp.path(), 12);
        std::vector<std::int64_t> targets;
        ts::Windows windows;
        for (const auto& [disk, file] : l.mattes) {
            targets.push_back(disk);
            if (c.per_frame) windows[disk] = c.rect;
        }
        const Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                                .targets = targets, .radius = c.radius, .rect = c.per_frame ? nullptr : c.rect,
                                                .size = {72, 128}, .cache_dir = tmp / "flow", .windows = windows});
        ASSERT_EQ(ts::run_layer(request, "cpu", {}, {}), 12);
        EXPECT_EQ(smoothed_digest(l), c.digest);
    }
}

TEST(TemporalSmoothing, TheWindowOfASpanIsTheUnionOfItsFramesWindows) {
    const ts::Windows windows = {{10, Json::array({0, 0, 9, 9})},
                                 {11, Json::array({3, 1, 12, 10})},
                                 {12, Json::array({6, 2, 15, 11})},
                                 {20, Json::array({40, 0, 49, 9})}};
    struct Case {
        const char* name;
        std::int64_t first, last;
        Json window;
    };
    const Case cases[] = {
        {"one frame", 11, 11, Json::array({3, 1, 12, 10})},
        {"three frames", 9, 12, Json::array({0, 0, 15, 11})},
        {"before the first window: the first", 1, 4, Json::array({0, 0, 9, 9})},
        {"after the last window: the last", 30, 40, Json::array({40, 0, 49, 9})},
        {"inside a gap: the window after it", 15, 16, Json::array({40, 0, 49, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ts::span_window(windows, c.first, c.last), c.window);
    }
    EXPECT_EQ(ts::span_window({}, 1, 9), nullptr) << "no windows: the whole plate";
    EXPECT_EQ(ts::target_window(windows, 11, 1), ts::span_window(windows, 10, 12));
    // Pair (11, 12) at radius 1 serves targets 11 and 12, which read frames 10..13.
    EXPECT_EQ(ts::pair_window(windows, 11, 1), ts::span_window(windows, 10, 13));
}

// The moving window of a drifting disc: each target is smoothed in the window of its own
// frames, each pair's flow is kept in a window holding those of its targets, so the flow
// per frame stays the same however long the clip; the smoothing reads the pairs computed
// ahead and adds none; and the flow ahead keeps to its bound.
TEST(TemporalSmoothing, AMovingWindowKeepsTheFlowOfAFrameToItsNeighbours) {
    const std::int64_t r = 2;
    auto windows_of = [](const Layer& l) {
        ts::Windows windows;
        for (const auto& [disk, file] : l.mattes) {
            const std::int64_t k = disk - 1001, x = 20 + 3 * k / 2, y = 12 + 3 * k / 4;
            windows[disk] = Json::array({x, y, x + 39, y + 35});
        }
        return windows;
    };
    struct Run {
        std::uint64_t bytes = 0;
        std::size_t pairs = 0;
        std::map<std::string, std::uint64_t> sizes;
    };
    auto run = [&](int frames) {
        tsy::testing::TempDir tmp{"smooth"};
        const Layer l = drifting(tmp.path(), frames);
        std::vector<std::int64_t> targets;
        for (const auto& [disk, file] : l.mattes) targets.push_back(disk);
        const Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                                .targets = targets, .radius = r, .size = {72, 128},
                                                .cache_dir = tmp / "flow", .windows = windows_of(l)});
        EXPECT_EQ(request["windows"].size(), targets.size());
        auto ahead = ts::FlowAhead::start(request["pairs"], {72, 128}, tmp / "flow");
        EXPECT_TRUE(ahead);
        if (ahead) ahead->wait();
        const auto computed = tsy::testing::names_in(tmp / "flow");
        EXPECT_EQ(ts::run_layer(request, "cpu", {}, {}), frames);
        EXPECT_EQ(tsy::testing::names_in(tmp / "flow"), computed) << "the smoothing read the pairs computed ahead";
        Run out;
        for (const auto& name : computed) {
            const std::uint64_t size = fs::file_size(tmp / "flow" / name);
            out.sizes[name] = size;
            out.bytes += size;
            ++out.pairs;
        }
        // The smoothed frames stay within the disc's reach: no frame is left unsmoothed.
        EXPECT_EQ(tsy::testing::names_in(ts::smoothed_dir(l.mattes_dir)).size(), static_cast<std::size_t>(frames));
        std::uint64_t within = 0;
        for (const Json& job : request["pairs"]) within += ts::flow_file_bytes(job, {72, 128});
        EXPECT_EQ(within, out.bytes) << "flow_file_bytes measures the files";
        EXPECT_EQ(ts::jobs_within(request["pairs"], {72, 128}, within - 1).size(), request["pairs"].size() - 1);
        EXPECT_EQ(ts::jobs_within(request["pairs"], {72, 128}, within).size(), request["pairs"].size());
        return out;
    };
    // A pair the request names outside its flow folder is not taken: the smoothing keeps
    // its own flow in the folder and writes nothing where the request pointed.
    {
        tsy::testing::TempDir tmp{"smooth"};
        const Layer l = drifting(tmp.path(), 4);
        Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                          .targets = {1002}, .radius = 1, .size = {72, 128},
                                          .cache_dir = tmp / "flow", .windows = windows_of(l)});
        for (Json& pair : request["pairs"])
            pair["job"]["path"] = (tmp / "elsewhere" / fs::path(pair["job"]["path"].get<std::string>()).filename()).string();
        EXPECT_EQ(ts::run_layer(request, "cpu", {}, {}), 1);
        EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
        EXPECT_EQ(tsy::testing::names_in(tmp / "flow").size(), 4u);
    }
    const Run short_clip = run(12), long_clip = run(36);
    ASSERT_EQ(short_clip.pairs, 22u);
    ASSERT_EQ(long_clip.pairs, 70u);
    // A pair further than twice the radius from the short clip's end (lefts 1001..1008) is
    // the same file, window and size in both.
    std::size_t shared = 0;
    for (const auto& [name, size] : short_clip.sizes)
        if (long_clip.sizes.count(name)) {
            ++shared;
            EXPECT_EQ(long_clip.sizes.at(name), size) << name;
        }
    EXPECT_EQ(shared, 16u);
    // Each frame's pairs to its next: 11 and 35 of them.
    const double per_frame_short = double(short_clip.bytes) / 11, per_frame_long = double(long_clip.bytes) / 35;
    EXPECT_LT(per_frame_long, 1.15 * per_frame_short) << per_frame_short << " against " << per_frame_long;
}

// Each flow field stays in memory while a later target within the radius still walks
// along it, and no longer: after each target, the fields held; at the end, each field
// loaded once.
TEST(TemporalSmoothing, FlowFieldsAreHeldOnlyWhileALaterTargetNeedsThem) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> targets;
        std::int64_t radius;
        std::vector<std::size_t> held;  // after each target
        std::size_t loaded;
    };
    const std::vector<Case> cases = {
        {"every frame in order", {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012}, 2,
         {4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 4, 0}, 22},
        {"scattered targets", {1010, 1002, 1011, 1003}, 1, {2, 4, 2, 0}, 12},
        {"a target revisited after a jump", {1005, 1009, 1006}, 2, {6, 8, 0}, 16},
    };
    tsy::testing::TempDir tmp{"smooth"};
    const Layer l = drifting(tmp.path(), 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> held;
        std::size_t loaded = 0;
        ts::detail::flow_watch() = [&](std::size_t h, std::size_t n) {
            held.push_back(h);
            loaded = n;
        };
        Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                          .targets = c.targets, .radius = c.radius, .size = {72, 128},
                                          .cache_dir = tmp / "flow"});
        request["targets"] = c.targets;  // in the order given
        const auto written = ts::run_layer(request, "cpu", {}, {});
        ts::detail::flow_watch() = {};
        EXPECT_EQ(written, static_cast<std::int64_t>(c.targets.size()));
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(loaded, c.loaded);
    }
}

// A stopped job writes no pair after stop returns, so the pairs removed next stay gone.
TEST(TemporalSmoothing, AStoppedFlowJobWritesNothingMore) {
    tsy::testing::TempDir tmp{"smooth"};
    std::map<std::int64_t, std::string> plates;
    cv::Mat texture(360, 640, CV_8UC3);
    cv::RNG rng(9);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
    fs::create_directories(tmp / "plates");
    std::vector<std::int64_t> lefts;
    for (int k = 0; k < 8; ++k) {
        plates[k] = (tmp / "plates" / ("p." + std::to_string(k) + ".png")).string();
        cv::imwrite(plates[k], texture, {cv::IMWRITE_PNG_COMPRESSION, 1});
        if (k + 1 < 8) lefts.push_back(k);
    }
    const Json jobs = ts::flow_jobs(plates, lefts, nullptr, {360, 640}, tmp / "flow");
    auto job = ts::FlowAhead::start(jobs, {360, 640}, tmp / "flow");
    ASSERT_TRUE(job);
    job->stop();
    ts::clear_flow(tmp / "flow");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(tsy::testing::names_in(tmp / "flow").empty());
    job->wait();  // a stopped job's wait returns at once
    job->stop();  // and stopping again is harmless
}

// A layer smoothed in the folders a job handed the server (pinned, as the server pins
// them): the smoothed frames' folder and the flow folder each swapped for a link to a
// folder outside once the first frame is written, planted as a link before the run, and a
// link planted at a name the run writes; and the flow folder cleared once it is a link.
// Nothing outside changes; a refused run names the folder.
TEST(TemporalSmoothing, ASwappedOrLinkedFolderOrNameSendsNothingOutside) {
    tsy::testing::TempDir tmp{"smooth-links"};
    enum class Attack { swapped_after_first_frame, folder_planted_ahead, name_planted_ahead, cleared_as_a_link };
    struct Case {
        const char* folder;  // below the job's folder
        Attack attack;
        const char* name;    // the name planted ahead
        bool refused;
    };
    const Case cases[] = {
        {"mematte/layer_1/smoothed", Attack::swapped_after_first_frame, "", false},
        {"mematte/layer_1/smoothed", Attack::folder_planted_ahead, "", true},
        {"mematte/layer_1/smoothed", Attack::name_planted_ahead, "layer_1.1002.png", false},
        {"flow", Attack::swapped_after_first_frame, "", true},
        {"flow", Attack::folder_planted_ahead, "", true},
        {"flow", Attack::name_planted_ahead, "pair_1001_1002_full.flo", false},
        {"flow", Attack::cleared_as_a_link, "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " row " + std::to_string(n));
        const fs::path job = tmp / ("job" + std::to_string(n)), outside = tmp / ("outside" + std::to_string(n));
        ++n;
        const Layer l = flickering(job, 4);
        std::vector<std::int64_t> targets;
        for (const auto& [disk, file] : l.mattes) targets.push_back(disk);
        const Json request = ts::layer_request({.plates = l.plates, .mematte_dir = l.mattes_dir, .mattes = l.mattes,
                                                .targets = targets, .radius = 1, .size = {48, 64},
                                                .cache_dir = job / "flow"});
        tsy::testing::write_file(outside / "keep.txt", "keep");
        tsy::testing::write_file(outside / "layer_1.1002.png", "theirs");
        tsy::testing::write_file(outside / "pair_1001_1002_full.flo", "theirs");
        const fs::path folder = job / c.folder;
        if (c.attack == Attack::folder_planted_ahead || c.attack == Attack::cleared_as_a_link)
            fs::create_symlink(outside, folder);
        if (c.attack == Attack::name_planted_ahead) {
            fs::create_directories(folder);
            fs::create_symlink(outside / c.name, folder / c.name);
        }
        const auto before = tsy::testing::tree_of(outside);
        const tsy::held_folder::Pin pinned(tsy::held_folder::HeldFolder::open(job));
        const fs::path first = ts::smoothed_dir(l.mattes_dir) / "layer_1.1001.png";
        bool swapped = false;
        const auto check = [&] {
            if (c.attack != Attack::swapped_after_first_frame || swapped || !fs::exists(first)) return;
            tsy::testing::swap_for_link(folder, outside);
            swapped = true;
        };
        std::string refusal;
        try {
            if (c.attack == Attack::cleared_as_a_link) {
                ts::clear_flow(folder);
            } else {
                EXPECT_EQ(ts::run_layer(request, "cpu", check, {}), 4);
            }
        } catch (const tsy::EngineError& e) {
            refusal = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.refused) {
            EXPECT_NE(refusal.find(folder.string()), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
        }
        if (c.attack == Attack::swapped_after_first_frame && !c.refused) {
            EXPECT_TRUE(swapped);
            EXPECT_EQ(tsy::testing::names_in(folder.string() + ".aside").size(), 4u)
                << "the run went on in the folder it held";
        }
        if (c.attack == Attack::name_planted_ahead) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / c.name))) << "the link was replaced";
        }
    }
}

}  // namespace temporal_smoothing_test
