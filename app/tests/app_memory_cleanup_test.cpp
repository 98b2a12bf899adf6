// Edge Fix and the object removal in a memory control group of their own, as a farm
// node's job runs them: the node sized for the job (two thirds of the road's own
// unconstrained peak) completes it with the same frames; a node too small fails the job
// saying it ran out of memory at the group's limit, leaves no half-made version, and the
// application that ran it is not what the kernel ends. Skipped where this machine lets no
// test make a memory group.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/tests/app_child.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/memory_group.h"
#include "backend/base/tests/support.h"
#include "backend/shotdirs/tree.h"

namespace app_memory_cleanup_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;
using tsy::test_memory_group::MemoryGroup;

constexpr std::int64_t MiB = 1024 * 1024;

using app_child::text_of;

sp::RunResult run(std::vector<std::string> argv, std::chrono::seconds limit) {
    return sp::run({.argv = std::move(argv), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe}, limit);
}

sp::RunResult app(std::vector<std::string> args, const MemoryGroup* group = nullptr) {
    if (!group) return app_child::app_through(std::move(args), {}, 600s);
    return app_child::app_through(std::move(args), [group](const std::vector<std::string>& a) { return group->wrap(a); },
                                  600s);
}

// The files below `folder`, by name, hidden ones left out.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().front() != '.') out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// A project of HD frames, a red disc on a textured green plate, with one layer whose Soft
// mattes lie where Edge Fix reads them.
struct HdEdgeProject {
    static constexpr int kWidth = 1920, kHeight = 1080;
    tsy::testing::TempDir tmp{"tsy-app-memory-cleanup"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};
    int frames;
    // The plate's stills: 8-bit PNG, or half-float OpenEXR (as a plate from a renderer or
    // a scan comes), whose own values every delivery holds.
    enum class Plate { png, half_exr };

    explicit HdEdgeProject(int n, Plate kind = Plate::png) : frames(n) {
        fs::create_directories(tmp / "tmp");
        // The CPU engines' model folders, for the removal.
        const sp::RunResult models = run({TSY_SETUP_MODELS, (tmp / "models").string()}, tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        const fs::path plates = tmp / "plates" / "edge";
        fs::create_directories(plates);
        cv::Mat plate(kHeight, kWidth, CV_8UC3);
        cv::randu(plate, cv::Scalar(30, 140, 20), cv::Scalar(60, 180, 50));
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame = plate.clone();
            cv::circle(frame, {600 + 6 * i, 540}, 260, cv::Scalar(40, 60, 200), cv::FILLED);
            char name[64];
            if (kind == Plate::half_exr) {
                std::snprintf(name, sizeof name, "edge.%04d.exr", 1001 + i);
                cv::Mat linear, half;
                frame.convertTo(linear, CV_32FC3, 1.0 / 255.0);
                cv::pow(linear, 2.2, linear);
                linear.convertTo(half, CV_16FC3);
                EXPECT_TRUE(tsy::frame_io::write_exr_frame(plates / name, half, {.half = true}));
                continue;
            }
            std::snprintf(name, sizeof name, "edge.%04d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((plates / name).string(), frame, {cv::IMWRITE_PNG_COMPRESSION, 1}));
        }
    }

    // A new project of the plates with the layer and its Soft mattes.
    fs::path project(const std::string& name) const {
        const sp::RunResult made = app({"create-project", (tmp / "plates" / "edge").string(), "--name", name, "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        const fs::path p = made.out.substr(0, made.out.find('\n'));
        const sp::RunResult layer = app({"add-layer", p.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6", "0.8"});
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        const fs::path soft = p / "review/layer_1/.review_fix";
        fs::create_directories(soft);
        for (int i = 0; i < frames; ++i) {
            cv::Mat alpha(kHeight, kWidth, CV_8U, cv::Scalar(0));
            cv::circle(alpha, {600 + 6 * i, 540}, 270, cv::Scalar(128), cv::FILLED);
            cv::circle(alpha, {600 + 6 * i, 540}, 250, cv::Scalar(255), cv::FILLED);
            char file[64];
            std::snprintf(file, sizeof file, "alpha_%06d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((soft / file).string(), alpha));
        }
        return p;
    }
};

sp::RunResult edge_fix(const fs::path& project, const MemoryGroup* group) {
    return app({"run-job", project.string(), "--kind", "edge_extend", "--params",
                R"({"layer_id": 1, "edge_slice": "colour", "soft_shift": 0, "soft_from": 0})"},
               group);
}

fs::path edge_versions(const fs::path& project) { return project / "cleanup/edge_extend/layer_1"; }

// Whether two EXR frames hold the same pixels.
void expect_same_frames(const fs::path& a, const fs::path& b) {
    const std::vector<fs::path> x = files_in(a), y = files_in(b);
    ASSERT_FALSE(x.empty()) << a;
    ASSERT_EQ(x.size(), y.size()) << a << " against " << b;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const cv::Mat p = cv::imread(x[i].string(), cv::IMREAD_UNCHANGED);
        const cv::Mat q = cv::imread(y[i].string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(p.empty()) << x[i];
        ASSERT_EQ(p.size(), q.size()) << y[i];
        EXPECT_EQ(cv::norm(p, q, cv::NORM_INF), 0.0) << x[i].filename();
    }
}

// An Edge Fix run in a memory group is never what the kernel ends: it completes with the
// frames of `made_version` (as it must, with `must_complete`), or fails saying memory is
// short at the group's limit, with advice, and leaves no half-made version.
void expect_same_frames_or_said_short(const sp::RunResult& r, const MemoryGroup& group, const fs::path& made_version,
                                      const fs::path& project, bool must_complete) {
    EXPECT_NE(r.exit_code, -9) << text_of(r);
    EXPECT_EQ(group.oom_kills(), 0) << text_of(r);
    if (must_complete || r.exit_code == 0) {
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        const std::vector<fs::path> versions = files_in(edge_versions(project));
        ASSERT_EQ(versions.size(), 1u);
        expect_same_frames(made_version / "frames", versions.front() / "frames");
        return;
    }
    const std::string text = r.out + r.err;
    EXPECT_NE(text.find("Edge Fix ran out of the host's memory"), std::string::npos) << text;
    EXPECT_NE(text.find("the memory limit of " + tsy::memory_budget::size_text(group.limit())), std::string::npos)
        << text;
    EXPECT_NE(text.find("give the job more memory"), std::string::npos) << text;
    EXPECT_EQ(text.find("GPU"), std::string::npos) << text;
    EXPECT_TRUE(files_in(edge_versions(project)).empty()) << text;
}

TEST(MemoryGroupEdgeFix, FitsTheNodeSizedForItAndSaysWhenItCannot) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    // Eight HD frames took about 600 MiB before the run was fitted to its memory (the
    // next frame read and the last one written beside each frame, and the writer's
    // freed blocks kept): a node of 65 % of that completes it one frame at a time; one
    // below what the run now takes unconstrained completes it or says why; one of 45 % of
    // that fails it saying why.
    constexpr int kFrames = 8;
    std::string why;
    // The free run is measured in a group of its own whose limit is beyond the host's.
    const auto measure = MemoryGroup::make_free(&why);
    if (!measure) GTEST_SKIP() << "no memory control group can be made here: " << why;
    HdEdgeProject clip(kFrames);
    const fs::path free_run = clip.project("Free");
    const sp::RunResult unconstrained = edge_fix(free_run, measure.get());
    ASSERT_EQ(unconstrained.exit_code, 0) << text_of(unconstrained);
    const std::int64_t peak = measure->peak().value_or(0);
    const std::vector<fs::path> made = files_in(edge_versions(free_run));
    ASSERT_EQ(made.size(), 1u);

    struct Case {
        const char* name;
        std::int64_t limit;
        bool must_complete;
    };
    // The run gives frame-sized blocks back as they are freed, so its free peak is far
    // below the unfitted run's: the two tighter nodes are sized from the peak measured.
    const Case cases[] = {
        {"65 % of the unfitted run's peak", 390 * MiB, true},
        // Close to what one frame needs: the run completes or fails saying why, but is never killed.
        {"below the free run's peak", peak / 100 * 85, false},
        {"45 % of the free run's peak", peak / 100 * 45, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = MemoryGroup::make_for_this_build(c.limit, &why);
        ASSERT_TRUE(group) << why;
        const std::int64_t limit = group->limit();
        const fs::path project = clip.project("Limited " + std::to_string(c.limit / MiB));
        const sp::RunResult r = edge_fix(project, group.get());
        std::fprintf(stderr, "%s: the free run's peak %lld MiB, limit %lld MiB, the limited run's peak %lld MiB\n",
                     c.name, static_cast<long long>(peak / MiB), static_cast<long long>(limit / MiB),
                     static_cast<long long>(group->peak().value_or(0) / MiB));
        // The application itself is never what the kernel ends.
        expect_same_frames_or_said_short(r, *group, made.front(), project, c.must_complete);
    }
    if (!tsy::test_memory_group::kAddressSanitizer) {
        EXPECT_GT(peak, cases[1].limit) << "the free run fits below the second limit: that case proves nothing";
    }
}

// Edge Fix on a half-float plate delivers in the plate's own values, which its writes hold
// beside the 8-bit costs: in a node of 65 or 85 % of its own free peak it completes with the
// same frames or fails saying memory is short, and is never what the kernel ends.
TEST(MemoryGroupEdgeFix, AFloatPlateFitsItsNodeOrSaysWhy) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    std::string why;
    const auto measure = MemoryGroup::make_free(&why);
    if (!measure) GTEST_SKIP() << "no memory control group can be made here: " << why;
    HdEdgeProject clip(3, HdEdgeProject::Plate::half_exr);
    const fs::path free_run = clip.project("Free");
    const sp::RunResult unconstrained = edge_fix(free_run, measure.get());
    ASSERT_EQ(unconstrained.exit_code, 0) << text_of(unconstrained);
    const std::int64_t peak = measure->peak().value_or(0);
    const std::vector<fs::path> made = files_in(edge_versions(free_run));
    ASSERT_EQ(made.size(), 1u);
    for (const int percent : {65, 85}) {
        SCOPED_TRACE(std::to_string(percent) + " % of the free peak");
        const auto group = MemoryGroup::make_for_this_build(peak / 100 * percent, &why);
        ASSERT_TRUE(group) << why;
        const fs::path project = clip.project("Limited " + std::to_string(percent));
        const sp::RunResult r = edge_fix(project, group.get());
        std::fprintf(stderr, "float plate, %d %%: the free run's peak %lld MiB, the limited run's peak %lld MiB, exit %d\n",
                     percent, static_cast<long long>(peak / MiB),
                     static_cast<long long>(group->peak().value_or(0) / MiB), r.exit_code);
        expect_same_frames_or_said_short(r, *group, made.front(), project, false);
    }
}

// The removal's masks of layer 1 where a track leaves them: the disc, a little grown.
void write_removal_masks(const fs::path& project) {
    const fs::path masks = project / tsy::shotdirs::alpha_layer_subdir("sam", 1);
    fs::create_directories(masks);
    int i = 0;
    for (const fs::path& frame : files_in(project / tsy::shotdirs::frames_subdir())) {
        if (frame.extension() != ".png") continue;
        cv::Mat mask(HdEdgeProject::kHeight, HdEdgeProject::kWidth, CV_8UC1, cv::Scalar(0));
        cv::circle(mask, {600 + 6 * i++, 540}, 280, cv::Scalar(255), cv::FILLED);
        ASSERT_TRUE(cv::imwrite((masks / frame.filename()).string(), mask));
    }
}

sp::RunResult removal(const fs::path& project, const MemoryGroup* group) {
    return app({"run-job", project.string(), "--kind", "void_cleanup", "--params",
                R"({"layer_id": 1, "prompt": "an empty field", "sample_size": "32x64", "num_inference_steps": 2})"},
               group);
}

TEST(MemoryGroupRemoval, PacksTheHdPlateInTheNodeSizedForItAndSaysWhenItCannot) {
    if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
    // Left to itself, libx264 packs twelve HD frames with one and a half threads a core
    // and the removal of them took about 720 MiB: in 65 % of that the encoder, held to
    // the threads that fit, packs the plate; in 45 % the job fails naming the limit.
    constexpr int kFrames = 12;
    std::string why;
    if (!MemoryGroup::make(64 * MiB, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
    HdEdgeProject clip(kFrames);
    struct Case {
        const char* name;
        std::int64_t limit;
        bool must_complete;
    };
    const Case cases[] = {
        {"65 % of the unfitted removal's peak", 467 * MiB, true},
        {"45 % of it", 323 * MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = MemoryGroup::make_for_this_build(c.limit, &why);
        ASSERT_TRUE(group) << why;
        const std::int64_t limit = group->limit();
        const fs::path project = clip.project("Removal " + std::to_string(c.limit / MiB));
        write_removal_masks(project);
        const sp::RunResult r = removal(project, group.get());
        std::fprintf(stderr, "%s: limit %lld MiB, the run's peak %lld MiB\n", c.name,
                     static_cast<long long>(limit / MiB), static_cast<long long>(group->peak().value_or(0) / MiB));
        EXPECT_NE(r.exit_code, -9) << text_of(r);
        if (c.must_complete || r.exit_code == 0) {
            ASSERT_EQ(r.exit_code, 0) << text_of(r) << "\nthe group's out-of-memory kills: " << group->oom_kills();
            continue;
        }
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("out of memory"), std::string::npos) << text;
        EXPECT_NE(text.find(tsy::memory_budget::size_text(limit)), std::string::npos) << text;
        EXPECT_EQ(text.find("GPU"), std::string::npos) << text;
    }
}

}  // namespace app_memory_cleanup_test
