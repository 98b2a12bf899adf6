// Tracks run in a memory control group of their own, as a farm node's job, a container or
// a systemd slice limits them: the segmentation server's frame caches are sized from the
// group's room, not the host's, so a clip whose frames outgrow the limit still tracks to
// the same masks; and a server the kernel kills at the limit fails its job saying so.
// Skipped where this machine lets no test make a memory group.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"
#include "engines/vuro_vared/inference.h"

namespace app_memory_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;
using tsy::test_memory_group::MemoryGroup;

constexpr std::int64_t MiB = 1024 * 1024;

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

// A run's bound only catches a job that hangs, so it sits just under the binary's own bound
// (a hang still reports what the job said): a limited job on a loaded machine, giving back
// memory as it goes, took past five minutes and was killed there though it was working.
constexpr std::chrono::seconds kHung = 800s;

sp::RunResult run(std::vector<std::string> argv, std::chrono::seconds limit = kHung) {
    return sp::run({.argv = std::move(argv), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe}, limit);
}

sp::RunResult app(std::vector<std::string> args, const tsy::test_memory_group::TestGroup* group = nullptr,
                  std::chrono::seconds limit = kHung) {
    args.insert(args.begin(), TESSALY_APP);
    return run(group ? group->wrap(args) : args, limit);
}

// A clip of HD frames whose decoded pictures together outgrow the limits below: a yellow
// disc crossing a grey plate with a little texture, one layer on it by its colour.
struct HdClip {
    static constexpr int kWidth = 1920, kHeight = 1080;
    tsy::testing::TempDir tmp{"tsy-app-memory"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    fs::path plates = tmp / "plates" / "disc";
    int frames;
    int width;

    // The plate behind the disc: grey with lines, or blurred noise (every pixel busy, as
    // a filmed plate is, for the flow and the PNG decoder).
    enum class Plate { lines, noise };

    // `scale` 2 makes the clip UHD, its disc twice as large.
    explicit HdClip(int frame_count, Plate kind = Plate::lines, int scale = 1)
        : frames(frame_count), width(kWidth * scale) {
        fs::create_directories(tmp / "tmp");
        const sp::RunResult models = run({TSY_SETUP_MODELS, (tmp / "models").string()}, tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        fs::create_directories(plates);
        const int height = kHeight * scale;
        cv::Mat plate(height, width, CV_8UC3, cv::Scalar(110, 110, 110));
        for (int y = 0; y < height; y += 40) cv::line(plate, {0, y}, {width, y}, cv::Scalar(96, 100, 104), 3);
        if (kind == Plate::noise) {
            cv::RNG rng(76);
            rng.fill(plate, cv::RNG::UNIFORM, 0, 255);
            cv::GaussianBlur(plate, plate, cv::Size(0, 0), 3.0);
        }
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame = plate.clone();
            cv::circle(frame, {300 + 4 * i, height / 2}, 90 * scale, cv::Scalar(0, 220, 240), cv::FILLED);
            char name[64];
            std::snprintf(name, sizeof name, "disc.%04d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((plates / name).string(), frame, {cv::IMWRITE_PNG_COMPRESSION, 1}));
        }
    }

    // A new project of the clip with the disc's layer.
    fs::path project(const std::string& name) const {
        const sp::RunResult made = app({"create-project", plates.string(), "--name", name, "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path p = made.out.substr(0, made.out.find('\n'));
        const sp::RunResult layer = app({"add-layer", p.string(), "--frame", "0", "--name", "Disc", "--text", "yellow"});
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        return p;
    }

    // A new project of the clip with `layers` layers, each boxing the disc on the first
    // frame a little wider than the one before: one object, tracked as that many.
    fs::path project_of_layers(const std::string& name, int layers) const {
        const sp::RunResult made = app({"create-project", plates.string(), "--name", name, "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path p = made.out.substr(0, made.out.find('\n'));
        for (int k = 0; k < layers; ++k) {
            const double m = 100 + 12 * k;
            auto x = [](double px) { return std::to_string(px / kWidth); };
            auto y = [](double px) { return std::to_string(px / kHeight); };
            const sp::RunResult layer = app({"add-layer", p.string(), "--frame", "0", "--name", "Disc " + std::to_string(k + 1),
                                             "--box", x(300 - m), y(540 - m), x(300 + m), y(540 + m)});
            EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        }
        return p;
    }

    fs::path segmentation_faults() const {
        for (const auto& entry : fs::recursive_directory_iterator(tmp / "models"))
            if (entry.path().filename() == "sam3.1_multiplex.pt") return entry.path().parent_path() / "cpu_engine_faults.json";
        return {};
    }

    // Every segmentation server log the application wrote, in one text.
    std::string server_logs() const {
        std::string all;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp / "data", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("maskserver")) {
                std::ifstream in(it->path());
                all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return all;
    }
};

std::vector<fs::path> masks(const fs::path& project) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(project / "alpha/Hard/layer_1"))
        if (e.path().extension() == ".png") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The free-RAM shares (in MB) to which the segmentation server held the frames of
// `project`, one a time it did, read from every server log of the clip.
std::vector<std::int64_t> frame_budgets_of(const HdClip& clip, const fs::path& project) {
    std::istringstream logs(clip.server_logs());
    const std::regex budget_line(R"(frames of (.*) exceed (\d+) MB of free-RAM share; not kept)");
    std::vector<std::int64_t> out;
    for (std::string line; std::getline(logs, line);) {
        std::smatch m;
        if (std::regex_search(line, m, budget_line) && m[1].str().starts_with((project / "").string()))
            out.push_back(std::stoll(m[2].str()));
    }
    return out;
}

TEST(MemoryGroupTrack, AClipWhoseFramesOutgrowTheLimitTracksToTheSameMasks) {
    // 160 HD frames decode to about 1 GB: more than the group may hold, so a server that
    // sized its caches from the host's free memory would keep them all and be killed.
    // A sanitizer build takes more for the same work, so its limit is scaled; the free
    // run's own peak shows the limit is still below what the track takes unconstrained.
    constexpr int kFrames = 160;
    std::string why;
    const auto group = MemoryGroup::make_for_this_build(900 * MiB, &why);
    if (!group) GTEST_SKIP() << why;
    const std::int64_t limit = group->limit();
    // The free run is measured in a group of its own whose limit is beyond the host's.
    const auto measure = MemoryGroup::make_free(&why);
    ASSERT_TRUE(measure) << why;
    HdClip clip(kFrames);
    const fs::path free_run = clip.project("Free");
    const fs::path limited = clip.project("Limited");
    const sp::RunResult unconstrained = app({"run-job", free_run.string()}, measure.get());
    ASSERT_EQ(unconstrained.exit_code, 0) << text_of(unconstrained);
    // On a host short of memory the free run's server holds its frames to a budget too,
    // and then its peak proves nothing about the limit.
    const std::optional<std::int64_t> free_peak = measure->peak();
    if (free_peak && frame_budgets_of(clip, free_run).empty()) {
        EXPECT_GT(*free_peak, limit) << "the unconstrained track fits in the limit: the test proves nothing";
    }

    const sp::RunResult r = app({"run-job", limited.string()}, group.get());
    ASSERT_EQ(r.exit_code, 0) << text_of(r) << "\nthe group's out-of-memory kills: " << group->oom_kills();
    EXPECT_EQ(group->oom_kills(), 0);
    // The server kept no more decoded frames than its share of the group's room. The logs
    // hold the free run's server too: only the lines naming the limited project's frames count.
    const std::vector<std::int64_t> budgets = frame_budgets_of(clip, limited);
    for (const std::int64_t mb : budgets) EXPECT_LE(mb, limit / MiB * 40 / 100);
    EXPECT_FALSE(budgets.empty()) << "the server never held the limited run's frames to a budget";
    std::fprintf(stderr, "limit %lld MiB; the free run's peak %lld MiB, the limited run's %lld MiB\n",
                 static_cast<long long>(limit / MiB), static_cast<long long>(free_peak.value_or(0) / MiB),
                 static_cast<long long>(group->peak().value_or(0) / MiB));

    const std::vector<fs::path> a = masks(free_run), b = masks(limited);
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].filename(), b[i].filename());
        const cv::Mat x = cv::imread(a[i].string(), cv::IMREAD_UNCHANGED), y = cv::imread(b[i].string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(x.empty());
        EXPECT_EQ(cv::countNonZero(x != y), 0) << a[i].filename();
    }
}

TEST(MemoryGroupTrack, AServerKilledAtTheLimitFailsTheJobSayingItRanOutOfMemory) {
    // A sanitizer build starts larger: its room and the engine's growth scale alike, so
    // the server still dies a few frames in, as it does in the plain build.
    constexpr std::int64_t kHogPerFrame = tsy::test_memory_group::limit_for_this_build(120 * MiB);
    std::string why;
    const auto group = MemoryGroup::make_for_this_build(700 * MiB, &why);
    if (!group) GTEST_SKIP() << why;
    HdClip clip(12);
    const fs::path project = clip.project("Hog");
    // The engine takes 120 MiB more with every frame (in the plain build): the server is soon the group's
    // largest process, the one the kernel ends.
    const fs::path faults = clip.segmentation_faults();
    ASSERT_FALSE(faults.empty());
    std::ofstream(faults) << R"({"hog_mb_per_frame": )" << kHogPerFrame / MiB << "}";
    const sp::RunResult r = app({"run-job", project.string()}, group.get());
    ASSERT_NE(r.exit_code, 0) << text_of(r);
    ASSERT_GE(group->oom_kills(), 1) << text_of(r);
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
    EXPECT_NE(text.find("maskserver"), std::string::npos) << text;
    EXPECT_NE(text.find(tsy::memory_budget::size_text(group->limit())), std::string::npos) << text;
    EXPECT_NE(text.find("give the job more memory"), std::string::npos) << text;
    // The host's memory ran short, not a graphics card's.
    EXPECT_NE(text.find("the host ran out of memory"), std::string::npos) << text;
    EXPECT_EQ(text.find("graphics card"), std::string::npos) << text;
}

// Every picture a job left under one folder of the project ("alpha", "cleanup"), in path order.
std::vector<fs::path> pictures_under(const fs::path& project, const std::string& under) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(project / under))
        if (e.is_regular_file() && (e.path().extension() == ".png" || e.path().extension() == ".exr"))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Expects the pictures of two runs of the same job to be the same, picture by picture
// (their folders may carry each layer's own identity, their names are the same).
void expect_same_pictures(const fs::path& a_project, const fs::path& b_project, std::size_t at_least,
                          const std::string& under = "alpha") {
    const auto a = pictures_under(a_project, under), b = pictures_under(b_project, under);
    ASSERT_GE(a.size(), at_least) << "the free run wrote too few pictures";
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].filename(), b[i].filename());
        const cv::Mat x = cv::imread(a[i].string(), cv::IMREAD_UNCHANGED);
        const cv::Mat y = cv::imread(b[i].string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(x.empty()) << a[i];
        ASSERT_EQ(x.size(), y.size()) << a[i];
        ASSERT_EQ(x.type(), y.type()) << a[i];
        EXPECT_EQ(cv::norm(x, y, cv::NORM_INF), 0) << a[i];
    }
}

// How long a held engine waits before each frame of a free run: long enough for every
// stage ahead of its model to fill on a machine at a load of 200.
constexpr int kHoldBeforeEachFrameMs = 1000;

// The peak of the track of `project` (of `clip`) in a group without a limit. `held`: its
// engine waits before each frame (the segmentation engine's frame delay), so that the
// frames the server reads ahead pile up to their bounds and a busy machine does not read
// the peak low; for a limit taken from the peak.
void free_peak_of_track(const HdClip& clip, const fs::path& project, std::int64_t& peak, bool held = false) {
    std::string why;
    const auto measure = MemoryGroup::make_free(&why);
    ASSERT_TRUE(measure) << why;
    const fs::path faults = clip.segmentation_faults();
    ASSERT_FALSE(faults.empty());
    if (held) std::ofstream(faults) << R"({"frame_delay_ms": )" << kHoldBeforeEachFrameMs << "}";
    const sp::RunResult unconstrained = app({"run-job", project.string()}, measure.get());
    // The limited runs are not held.
    if (held) fs::remove(faults);
    ASSERT_EQ(unconstrained.exit_code, 0) << text_of(unconstrained);
    const std::optional<std::int64_t> p = measure->peak();
    ASSERT_TRUE(p) << "the group's peak cannot be read";
    peak = *p;
}

// The most the track of `projects` (projects of the same clip and layers, none tracked yet)
// took in groups without a limit, one run each. A job's free peak moves from run to run
// (by some 20 MiB here: the read-ahead and the publish backlog meet the tracker's growth
// at different moments), and one run that happens to read low sets a limit below what the
// job needs: the largest of the runs, each held, is its free peak.
void largest_free_peak_of_track(const HdClip& clip, const std::vector<fs::path>& projects, std::int64_t& peak) {
    peak = 0;
    for (const fs::path& project : projects) {
        std::int64_t one = 0;
        ASSERT_NO_FATAL_FAILURE(free_peak_of_track(clip, project, one, true));
        peak = std::max(peak, one);
    }
}

// Three layers in one session, each object holding its own tracker memory behind the
// frame being tracked: what the session holds grows with its objects, not only with its
// frames, so the group that holds one layer's track comfortably holds three only when the
// memory the tracker no longer reads is let go as the track moves on.
TEST(MemoryGroupTrack, ThreeLayersTrackInTheNodeSizedForThemAndSayWhenTheyCannot) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    constexpr int kFrames = 100;
    // Below 65 % of what the track takes free (about 1.4 GiB here): the objects' memory
    // behind the frame, held whole, took the server past it some 40 frames in.
    constexpr std::int64_t kLimit = 1000 * MiB;
    // Too little for the model and three objects: the job must fail, naming the limit.
    // (600 MiB was once too little; since the server keeps a clip's frames only when the
    // whole clip fits its share and reads ahead within it, the track completes there.)
    constexpr std::int64_t kFarTooSmall = 300 * MiB;
    std::string why;
    if (!MemoryGroup::make(kLimit, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
    HdClip clip(kFrames, HdClip::Plate::noise);
    const fs::path free_run = clip.project_of_layers("Free", 3);
    const fs::path limited = clip.project_of_layers("Limited", 3);
    const fs::path starved = clip.project_of_layers("Starved", 3);
    std::int64_t free_peak = 0;
    ASSERT_NO_FATAL_FAILURE(free_peak_of_track(clip, free_run, free_peak));
    EXPECT_LE(kLimit, free_peak / 100 * 65) << "the limit is above the node sized for the job: the test proves less";

    const auto group = MemoryGroup::make(kLimit, &why);
    ASSERT_TRUE(group) << why;
    const sp::RunResult r = app({"run-job", limited.string()}, group.get());
    std::fprintf(stderr, "the free run's peak %lld MiB, the limit %lld MiB, the limited run's peak %lld MiB\n",
                 static_cast<long long>(free_peak / MiB), static_cast<long long>(kLimit / MiB),
                 static_cast<long long>(group->peak().value_or(0) / MiB));
    ASSERT_EQ(r.exit_code, 0) << text_of(r) << "\nthe group's out-of-memory kills: " << group->oom_kills();
    EXPECT_EQ(group->oom_kills(), 0);
    expect_same_pictures(free_run, limited, 3 * static_cast<std::size_t>(kFrames));

    const auto small = MemoryGroup::make(kFarTooSmall, &why);
    ASSERT_TRUE(small) << why;
    const sp::RunResult starved_run = app({"run-job", starved.string()}, small.get());
    ASSERT_NE(starved_run.exit_code, 0) << text_of(starved_run);
    const std::string text = starved_run.out + starved_run.err;
    EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
    EXPECT_NE(text.find(tsy::memory_budget::size_text(kFarTooSmall)), std::string::npos) << text;
}

// A short clip's track in the node sized for it, 65 % of its own free peak: the track gives
// up frames it holds as the objects' memory grows, and the room it gives up must go to
// that memory. Kept for reuse by the picture allocator, the frames' blocks held the room
// the track had made, and the kernel ended the server at the limit with three layers.
TEST(MemoryGroupTrack, AShortClipTracksAtTwoThirdsOfItsFreePeakWithTheSameMasks) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    std::string why;
    if (!MemoryGroup::make(512 * MiB, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
    constexpr int kFrames = 12;
    HdClip clip(kFrames, HdClip::Plate::noise);
    for (const int layers : {1, 3}) {
        SCOPED_TRACE(std::to_string(layers) + " layer(s)");
        const std::string name = std::to_string(layers) + " layers";
        const fs::path free_run = clip.project_of_layers("Free " + name, layers);
        const fs::path free_again = clip.project_of_layers("Free again " + name, layers);
        const fs::path limited = clip.project_of_layers("Limited " + name, layers);
        std::int64_t free_peak = 0;
        ASSERT_NO_FATAL_FAILURE(largest_free_peak_of_track(clip, {free_run, free_again}, free_peak));
        const auto group = MemoryGroup::make(free_peak / 100 * 65, &why);
        ASSERT_TRUE(group) << why;
        const sp::RunResult r = app({"run-job", limited.string()}, group.get());
        std::fprintf(stderr, "%d layer(s): the free run's peak %lld MiB, the limit %lld MiB, the limited run's peak %lld MiB\n",
                     layers, static_cast<long long>(free_peak / MiB), static_cast<long long>(group->limit() / MiB),
                     static_cast<long long>(group->peak().value_or(0) / MiB));
        ASSERT_EQ(r.exit_code, 0) << text_of(r) << "\nthe group's out-of-memory kills: " << group->oom_kills();
        EXPECT_EQ(group->oom_kills(), 0);
        expect_same_pictures(free_run, limited, static_cast<std::size_t>(layers * kFrames));
    }
}

// One job run on three tracked projects of a clip: on two in groups without a limit, on
// the third in a group of `percent` % of the larger of their peaks. With `hold_marker` (a
// file below the clip's models folder) the free runs' engine waits before each frame, so
// that its frames read and prepared ahead pile up to their bounds: a free run then peaks
// near the most the job holds unconstrained, even on a loaded machine. Left to run
// as fast as it can, a busy machine's reading kept fewer frames ahead of the model and the
// free run read up to a fifth lower (404-556 MiB of the job's own memory over runs of one
// clip at a load of 40-150), which set a limit below what the job needs at the least.
struct FitRun {
    fs::path free_run, limited;
    std::int64_t free_peak = 0, limit = 0, limited_peak = 0, oom_kills = 0;
    sp::RunResult result;
};

void free_then_limited(const HdClip& clip, const std::string& name, const std::vector<std::string>& job_args,
                       int percent, FitRun& run, const fs::path& hold_marker = {}) {
    run.free_run = clip.project("Free " + name);
    run.limited = clip.project("Limited " + name);
    // Held back or not, one free run on a loaded machine can still read low (486 MiB against
    // 540 quiet for Vuro Vared, below the least the job needs once at 65 %): the largest of
    // two free runs, each on a project of its own, is the job's free peak.
    const fs::path free_again = clip.project("Free again " + name);
    for (const fs::path& p : {run.free_run, free_again, run.limited}) {
        const sp::RunResult track = app({"run-job", p.string()});
        ASSERT_EQ(track.exit_code, 0) << text_of(track);
    }
    auto job = [&](const fs::path& p) {
        std::vector<std::string> args = {"run-job", p.string()};
        args.insert(args.end(), job_args.begin(), job_args.end());
        return args;
    };
    std::string why;
    const fs::path hold = hold_marker.empty() ? fs::path() : clip.tmp / "models" / hold_marker;
    run.free_peak = 0;
    for (const fs::path& p : {run.free_run, free_again}) {
        const auto measure = MemoryGroup::make_free(&why);
        ASSERT_TRUE(measure) << why;
        if (!hold.empty()) std::ofstream(hold) << kHoldBeforeEachFrameMs << "\n";
        const sp::RunResult unconstrained = app(job(p), measure.get());
        // The limited run is not held: it goes as fast as the machine lets it.
        if (!hold.empty()) fs::remove(hold);
        ASSERT_EQ(unconstrained.exit_code, 0) << text_of(unconstrained);
        const std::optional<std::int64_t> free_peak = measure->peak();
        ASSERT_TRUE(free_peak) << "the group's peak cannot be read";
        run.free_peak = std::max(run.free_peak, *free_peak);
    }
    run.limit = run.free_peak / 100 * percent;
    const auto group = MemoryGroup::make(run.limit, &why);
    ASSERT_TRUE(group) << why;
    run.result = app(job(run.limited), group.get());
    run.limited_peak = group->peak().value_or(0);
    run.oom_kills = group->oom_kills();
}

// The matting roads, each run once free and once in a group of 65 % of its own free peak
// (the node sized for the job): the host's read-ahead, preparation and publish backlog
// follow the group's room, so the job completes with the same mattes.
struct MattingRoad {
    const char* name;
    std::vector<std::string> args;  // after "run-job PROJECT"
    int frames = 12;                // the clip's length
    int scale = 1;                  // 1: HD, 2: UHD
    // The engine's marker that holds its free run back before each frame (free_then_limited),
    // below the models folder; none for an engine without one.
    fs::path hold_marker = {};
};

const fs::path kVuroVaredHold = fs::path(std::string(tsy::vuro_vared::MODEL_DIR)) / std::string(tsy::vuro_vared::HOLD_MARKER);

// Vuro Vared holds a window of frames and its alphas; with smoothing it spans two windows
// and the smoothing's flow fields come on top. Each road is a test of its own, so that
// each has the binary's whole bound however loaded the machine is.
const MattingRoad kMattingRoads[] = {
    {"MEMatte", {"--kind", "mematte_alpha", "--per-object", "--layers", "1"}},
    {"VuroVared", {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1"}, 12, 1, kVuroVaredHold},
    {"VuroVaredWithSmoothing2",
     {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1", "--temporal-smoothing", "2"}, 30, 1, kVuroVaredHold},
    {"VuroVaredAtUhd", {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1"}, 12, 2, kVuroVaredHold},
};

void PrintTo(const MattingRoad& road, std::ostream* os) { *os << road.name; }

class MemoryGroupMattingRoad : public ::testing::TestWithParam<MattingRoad> {};

TEST_P(MemoryGroupMattingRoad, EachRoadCompletesAtTwoThirdsOfItsFreePeakWithTheSameMattes) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    std::string why;
    if (!MemoryGroup::make(512 * MiB, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
    const MattingRoad& road = GetParam();
    HdClip clip(road.frames, HdClip::Plate::lines, road.scale);
    FitRun run;
    free_then_limited(clip, road.name, road.args, 65, run, road.hold_marker);
    if (::testing::Test::HasFatalFailure()) return;
    std::fprintf(stderr, "%s: the free run's peak %lld MiB, the limit %lld MiB, the limited run's peak %lld MiB\n",
                 road.name, static_cast<long long>(run.free_peak / MiB), static_cast<long long>(run.limit / MiB),
                 static_cast<long long>(run.limited_peak / MiB));
    ASSERT_EQ(run.result.exit_code, 0) << text_of(run.result) << "\nthe group's out-of-memory kills: " << run.oom_kills;
    EXPECT_EQ(run.oom_kills, 0);

    expect_same_pictures(run.free_run, run.limited, static_cast<std::size_t>(road.frames));
}

INSTANTIATE_TEST_SUITE_P(Roads, MemoryGroupMattingRoad, ::testing::ValuesIn(kMattingRoads),
                         [](const ::testing::TestParamInfo<MattingRoad>& info) { return std::string(info.param.name); });

// A matting host the kernel kills at the node's memory limit, on this machine without a
// card: the job fails naming the host's memory, the limit and advice for a matting job,
// never the graphics card nor a track's advice. The limit is below what either engine
// needs to start on its first frame, so the host is the group's largest process and the
// one the kernel ends. The plate is UHD: on an HD one a host that holds no tensor library
// needs less than the application. Each engine has its own limit, in the middle of the
// range where its host is the one killed: MEMatte's host is killed from about 145 MiB to
// 240 (the application itself fails below that, and a loaded machine, solving fewer frames
// at once, can finish at 240; since the application no longer binds the image codecs at
// its start, a loaded machine finished once at 180 too), Vuro Vared's from 240 to 340
// (below, the application goes).
TEST(MemoryGroupMatting, AHostKilledAtTheLimitSaysTheHostsMemoryRanOutWithAdviceForMatting) {
    if (tsy::test_memory_group::kAddressSanitizer)
        GTEST_SKIP() << "the words of a matting host killed at the limit are judged in the plain build: under "
                        "AddressSanitizer the host and the application are both instrumented and grow alike, so no "
                        "limit below the host's need is sure to leave the application alive";
    std::string why;
    if (!MemoryGroup::make(512 * MiB, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
    struct KilledRoad {
        const char* name;
        std::vector<std::string> args;
        std::int64_t limit;
    };
    const std::vector<KilledRoad> roads = {
        {"MEMatte", {"--kind", "mematte_alpha", "--per-object", "--layers", "1"}, 160 * MiB},
        {"Vuro Vared", {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1"}, 300 * MiB},
    };
    HdClip clip(6, HdClip::Plate::lines, 2);
    for (const KilledRoad& road : roads) {
        SCOPED_TRACE(road.name);
        const fs::path project = clip.project(std::string("Killed ") + road.name);
        const sp::RunResult track = app({"run-job", project.string()});
        ASSERT_EQ(track.exit_code, 0) << text_of(track);
        const auto group = MemoryGroup::make_for_this_build(road.limit, &why);
        ASSERT_TRUE(group) << why;
        std::vector<std::string> args = {"run-job", project.string()};
        args.insert(args.end(), road.args.begin(), road.args.end());
        const sp::RunResult r = app(args, group.get());
        ASSERT_NE(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.exit_code, -9) << "the application itself was killed\n" << text_of(r);
        ASSERT_GE(group->oom_kills(), 1) << text_of(r);
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find(std::string(road.name) + " ran out of the host's memory processing"), std::string::npos)
            << text;
        EXPECT_NE(text.find("(the memory limit of " + tsy::memory_budget::size_text(group->limit()) + ")"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Matte a shorter frame range or fewer layers at once, or give the job more memory"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("GPU"), std::string::npos) << text;
        EXPECT_EQ(text.find("graphics card"), std::string::npos) << text;
        EXPECT_EQ(text.find("Track a shorter"), std::string::npos) << text;
    }
}

// The masks a per-object matting pass reads, on a pool of threads, are not kept in the
// application's heaps while the matting host works. Left to the C library, each reading
// thread's heap kept the masks it had freed (more of them on a loaded machine, where more
// threads read at once). The application then held them beside the host for the whole
// pass, and in a memory group at its limit the kernel could end the application instead
// of the host that ran out. The application's own memory is read while its host runs.
TEST(MattingPassMemory, TheApplicationKeepsNoMaskItReadWhileTheHostMattes) {
    if (tsy::test_memory_group::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer the allocator is the sanitizer's own: the C library's heaps are "
                        "not what it keeps";
    HdClip clip(6, HdClip::Plate::lines, 2);
    const fs::path project = clip.project("Masks let go");
    const sp::RunResult track = app({"run-job", project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    sp::Child job = sp::spawn({.argv = {TESSALY_APP, "run-job", project.string(), "--kind", "mematte_alpha",
                                        "--per-object", "--layers", "1"},
                               .stdout_mode = sp::Stdio::null,
                               .stderr_mode = sp::Stdio::null,
                               .die_with_parent = true});
    // The anonymous memory of a process, in KiB, or none once it is gone.
    const auto anon_kib = [](pid_t pid) -> std::optional<std::int64_t> {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
        return std::nullopt;
    };
    // Whether a child of the job named alphahost is running now.
    const auto host_running = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::ifstream stat(e.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const std::size_t open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
            std::istringstream rest(line.substr(close + 4));
            pid_t parent = 0;
            rest >> parent;
            if (parent == job.pid() && line.substr(open + 1, close - open - 1) == "alphahost") return true;
        }
        return false;
    };
    std::int64_t most = 0, looks = 0;
    while (job.running()) {
        if (host_running()) {
            if (const auto kib = anon_kib(job.pid())) {
                most = std::max(most, *kib);
                ++looks;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(job.wait(), 0);
    ASSERT_GT(looks, 0) << "the host was never seen running";
    // Six UHD masks of 8 MB each, read on the pool: the application holds far less than
    // those while the host mattes (14 MiB here; with the masks kept, 69 and up).
    EXPECT_LT(most, 40 * 1024) << "the application held " << most / 1024 << " MiB while its host matted";
}

// A movie import whose FFmpeg the kernel kills at the node's memory limit is no fault of
// the movie: the application says FFmpeg ran out of memory decoding the movie the user
// gave, naming the limit, and takes the clip back. The group holds what the application
// itself takes on that road in this build and a little room for FFmpeg, far less than it
// needs for the movie: the application's own part is measured first, in a group without a
// limit while its FFmpeg runs in a group of its own limited to that room.
TEST(MemoryGroupImport, AMovieWhoseDecoderIsKilledAtTheLimitSaysItRanOutOfMemory) {
    // Under AddressSanitizer the application's own part grows with the work it does: a
    // measure beside an FFmpeg killed early sees less of it than the limited import takes,
    // and a measure of the whole import counts the page cache of every frame it wrote, room
    // enough for FFmpeg. No limit here both keeps the application and ends FFmpeg; the
    // plain build proves the case.
    if (tsy::test_memory_group::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer no measured limit both keeps the application and ends its FFmpeg";
    constexpr std::int64_t kDecoderRoom = 24 * MiB;
    std::string why;
    const auto measure = MemoryGroup::make_free(&why);
    if (!measure) GTEST_SKIP() << "no memory control group can be made here: " << why;
    const auto decoder = MemoryGroup::make(kDecoderRoom, &why);
    ASSERT_TRUE(decoder) << why;
    HdClip clip(0);
    // The import's FFmpeg offers itself first to the kernel, so that a full group ends it
    // and not the application; for the measure it runs in the decoder's group instead.
    const fs::path bin = clip.tmp / "bin", measured_bin = clip.tmp / "measured-bin";
    const std::string ffmpeg = MemoryGroup::first_to_go_on_path(bin, "ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    ASSERT_FALSE(MemoryGroup::first_to_go_on_path(measured_bin, "ffmpeg", decoder.get()).empty());
    const fs::path movie = clip.tmp / "shot.mp4";
    const sp::RunResult made = run({ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=1920x1080:rate=24", "-frames:v", "48", "-c:v", "libx264", "-preset",
                                    "ultrafast", movie.string()});
    ASSERT_EQ(made.exit_code, 0) << text_of(made);
    auto import_in = [&](const MemoryGroup& group, const fs::path& ffmpeg_bin, const std::string& name) {
        const tsy::testing::ScopedEnv path("PATH", ffmpeg_bin.string() + ":" + std::getenv("PATH"));
        return app({"create-project", movie.string(), "--name", name, "--quiet"}, &group);
    };
    const sp::RunResult measured = import_in(*measure, measured_bin, "Measured");
    ASSERT_GE(decoder->oom_kills(), 1) << "FFmpeg decoded the movie in " << kDecoderRoom / MiB
                                       << " MiB: the test proves nothing\n" << text_of(measured);
    const std::optional<std::int64_t> own = measure->peak();
    ASSERT_TRUE(own) << "the group's peak cannot be read";

    const auto group = MemoryGroup::make(tsy::test_memory_group::limit_beside_child(*own, kDecoderRoom), &why);
    ASSERT_TRUE(group) << why;
    const sp::RunResult r = import_in(*group, bin, "Shot");
    ASSERT_NE(r.exit_code, 0) << text_of(r);
    EXPECT_NE(r.exit_code, -9) << "the application itself was killed (it took " << *own / MiB
                               << " MiB measured, the limit is " << group->limit() / MiB << " MiB)\n" << text_of(r);
    ASSERT_GE(group->oom_kills(), 1) << text_of(r);
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("ffmpeg ran out of memory decoding " + movie.string() +
                        ": out of memory: ffmpeg was killed by the kernel at its memory limit of " +
                        tsy::memory_budget::size_text(group->limit())),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("cannot decode"), std::string::npos) << text;
}

// A farm node's job limited in the tasks it may run: the engines size their threads from
// the room the pids limit leaves, and a pool the system refuses a thread goes on with the
// threads it has, so each road completes with the same outputs.
TEST(PidsGroupRoads, EachRoadCompletesUnderATaskLimitWithTheSameOutputs) {
    std::string why;
    if (!tsy::test_memory_group::PidsGroup::make(64, &why))
        GTEST_SKIP() << "no pids control group can be made here: " << why;
    struct Case {
        const char* name;
        std::int64_t tasks;
        std::vector<std::string> args;  // after "run-job PROJECT"; empty: the track
        const char* outputs = "alpha";  // the project's folder of what the job writes
    };
    // Both passes: FFmpeg packs the plate and stitches Pass 1's frames for Pass 2,
    // whose noise warp holds its tensors to one thread.
    const std::vector<std::string> removal = {
        "--kind", "void_cleanup", "--params",
        R"({"layer_id": 1, "prompt": "an empty plate", "enable_pass2": true, "num_inference_steps": 2})"};
    // At 32 tasks the room is less than the machine's cores: a library that starts a pool
    // of the machine's size and waits for it would hang there, so the limited run is held
    // to a time well past a free run's.
    const Case cases[] = {
        {"the track", 64, {}},
        {"the track in little room", 32, {}},
        {"MEMatte", 64, {"--kind", "mematte_alpha", "--per-object", "--layers", "1"}},
        {"Vuro Vared with smoothing", 64,
         {"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1", "--temporal-smoothing", "2"}},
        {"the removal", 64, removal, "cleanup"},
        // Less room than the machine's cores: the fill's OpenMP team and the preview's
        // image-library pool take no more threads than the room allows.
        {"the removal in little room", 32, removal, "cleanup"},
    };
    HdClip clip(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path free_run = clip.project(std::string("Free ") + c.name);
        const fs::path limited = clip.project(std::string("Limited ") + c.name);
        const auto group = tsy::test_memory_group::PidsGroup::make(c.tasks, &why);
        ASSERT_TRUE(group) << why;
        auto job = [&](const fs::path& p) {
            std::vector<std::string> args = {"run-job", p.string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return args;
        };
        if (!c.args.empty()) {
            for (const fs::path& p : {free_run, limited}) {
                const sp::RunResult track = app({"run-job", p.string()});
                ASSERT_EQ(track.exit_code, 0) << text_of(track);
            }
        }
        const auto began = std::chrono::steady_clock::now();
        const sp::RunResult unlimited = app(job(free_run));
        ASSERT_EQ(unlimited.exit_code, 0) << text_of(unlimited);
        const auto free_time = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        const sp::RunResult r = app(job(limited), group.get(), std::max<std::chrono::seconds>(60s, 4 * free_time));
        std::fprintf(stderr, "%s: pids.max %lld, the most tasks at once %lld, refused %lld\n", c.name,
                     static_cast<long long>(c.tasks), static_cast<long long>(group->peak().value_or(-1)),
                     static_cast<long long>(group->refusals()));
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        expect_same_pictures(free_run, limited, 8, c.outputs);
    }
}


// A job in a room too small for the threads and processes it would start: each road either
// completes with a free run's outputs, on the threads it could have, or fails saying the
// task limit stopped it; it never ends well with work undone. A removal whose Pass 2 could
// not start FFmpeg's threads kept Pass 1 and exited 0 with 8 of its 16 pictures.
TEST(PidsGroupRoads, AJobShortOfTasksCompletesWholeOrFailsNamingTheLimit) {
    std::string why;
    if (!tsy::test_memory_group::PidsGroup::make(64, &why))
        GTEST_SKIP() << "no pids control group can be made here: " << why;
    struct Road {
        const char* name;
        std::vector<std::string> args;  // after "run-job PROJECT"; empty: the track
        const char* outputs;            // the project's folder of what the job writes
        std::vector<std::int64_t> rooms;
    };
    const std::vector<Road> roads = {
        {"the removal",
         {"--kind", "void_cleanup", "--params",
          R"({"layer_id": 1, "prompt": "an empty plate", "enable_pass2": true, "num_inference_steps": 2})"},
         "cleanup",
         {12, 20, 26}},
        {"the removal's first pass",
         {"--kind", "void_cleanup", "--params", R"({"layer_id": 1, "prompt": "an empty plate", "num_inference_steps": 2})"},
         "cleanup",
         {16, 24}},
        {"the track", {}, "alpha", {8, 9, 10, 14}},
        {"MEMatte", {"--kind", "mematte_alpha", "--per-object", "--layers", "1"}, "alpha", {8, 12, 16, 20, 24}},
    };
    HdClip clip(8);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        auto job = [&](const fs::path& p) {
            std::vector<std::string> args = {"run-job", p.string()};
            args.insert(args.end(), road.args.begin(), road.args.end());
            return args;
        };
        auto project = [&](const std::string& name) {
            const fs::path p = clip.project(name + " " + road.name);
            if (!road.args.empty()) {
                const sp::RunResult track = app({"run-job", p.string()});
                EXPECT_EQ(track.exit_code, 0) << text_of(track);
            }
            return p;
        };
        const fs::path free_run = project("Free");
        const auto began = std::chrono::steady_clock::now();
        const sp::RunResult unlimited = app(job(free_run));
        ASSERT_EQ(unlimited.exit_code, 0) << text_of(unlimited);
        const auto free_time = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        for (const std::int64_t room : road.rooms) {
            SCOPED_TRACE(room);
            const fs::path limited = project("Limited " + std::to_string(room));
            const auto group = tsy::test_memory_group::PidsGroup::make(room, &why);
            ASSERT_TRUE(group) << why;
            const sp::RunResult r = app(job(limited), group.get(), std::max<std::chrono::seconds>(60s, 4 * free_time));
            std::fprintf(stderr, "%s: pids.max %lld, refused %lld, exit %d\n", road.name, static_cast<long long>(room),
                         static_cast<long long>(group->refusals()), r.exit_code);
            EXPECT_FALSE(r.timed_out) << text_of(r);
            // A server refused a thread while it starts goes on without it or says so in
            // its own words; it is never ended by an exception nobody caught.
            EXPECT_EQ((r.out + r.err).find("terminate called"), std::string::npos) << text_of(r);
            if (r.exit_code == 0) {
                expect_same_pictures(free_run, limited, 8, road.outputs);
            } else {
                EXPECT_GT(r.exit_code, 0) << "died by a signal\n" << text_of(r);
                EXPECT_NE((r.out + r.err).find("pids.max"), std::string::npos) << text_of(r);
            }
        }
    }
}

}  // namespace app_memory_test
