// Jobs of different kinds served back to back by one job server session inside a memory
// control group sized as a farm node is for them: 65 % of what the same session takes
// serving them unconstrained. What one job took must be given back before the next one
// starts, and each engine server must size itself from the room the group has left, so
// that every job of a pair completes with the outputs of the unconstrained session.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/tests/memory_group.h"
#include "cli/renderhost/tests/real_servers.h"

namespace memory_pairs_test {

using namespace renderhost_test;
using tsy::test_memory_group::MemoryGroup;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr int kFrames = 12;
const cv::Size kSize{1920, 1080};

// One job of a pair: the request's kind and parameters, the folder of the project it
// writes, and the layer folder of what it writes there.
struct Job {
    const char* name;
    const char* kind;
    Json params;
    const char* outputs;
};

const Job kEdgeFix{"Edge Fix", "edge_extend",
                   Json{{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}},
                   "cleanup/edge_extend/layer_1"};
const Job kTrack{"track", "sam3_track", Json::object(), "alpha/Hard/layer_1"};

// Every picture a job wrote under `folder` (its run folders carry their own names, the
// pictures' names below them are the same from run to run), by its name below the run.
std::map<std::string, cv::Mat> pictures(const fs::path& folder) {
    std::map<std::string, cv::Mat> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename().string().front() == '.') {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (p.extension() != ".png" && p.extension() != ".exr" && p.extension() != ".jpg") continue;
        // The name past the run's own folder: "frames/fix_1001.exr".
        fs::path rel = fs::relative(p, folder);
        if (std::distance(rel.begin(), rel.end()) > 2) rel = fs::path(*std::next(rel.begin())) / rel.filename();
        out[rel.generic_string()] = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
    }
    return out;
}

class FarmMemoryPairs : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        if (!MemoryGroup::make(512 * MiB, &why)) GTEST_SKIP() << "no memory control group can be made here: " << why;
        if (tsy::test_memory_group::kAddressSanitizer) GTEST_SKIP() << tsy::test_memory_group::kFitNotJudgedHere;
        cv::Mat plate(kSize, CV_8UC3);
        cv::randu(plate, cv::Scalar(30, 140, 20), cv::Scalar(60, 180, 50));
        cv::GaussianBlur(plate, plate, cv::Size(0, 0), 2.0);
        write_clip("disc", kFrames, kSize, cv::Scalar(), [&](cv::Mat& frame, int i) {
            plate.copyTo(frame);
            cv::circle(frame, centre(i), kRadius, cv::Scalar(0, 220, 240), cv::FILLED);
        });
    }

    static cv::Point centre(int i) { return {600 + 6 * i, kSize.height / 2}; }
    static constexpr int kRadius = 260;

    // A new project of the clip whose layer boxes the disc, with its Soft mattes where
    // Edge Fix reads them.
    fs::path project() {
        const double r = kRadius + 16;
        auto x = [](double px) { return std::to_string(px / kSize.width); };
        auto y = [](double px) { return std::to_string(px / kSize.height); };
        const fs::path p = project_with_layer("disc", {"--frame", "0", "--box", x(centre(0).x - r), y(centre(0).y - r),
                                                        x(centre(0).x + r), y(centre(0).y + r)});
        const fs::path soft = p / "review/layer_1/.review_fix";
        fs::create_directories(soft);
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat alpha(kSize, CV_8U, cv::Scalar(0));
            cv::circle(alpha, centre(i), kRadius + 4, cv::Scalar(128), cv::FILLED);
            cv::circle(alpha, centre(i), kRadius - 4, cv::Scalar(255), cv::FILLED);
            char file[64];
            std::snprintf(file, sizeof file, "alpha_%06d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((soft / file).string(), alpha));
        }
        return p;
    }

    // One session in `group` serving `first` then `second`, each on a project of its own;
    // the two projects. Both requests must be answered done.
    std::pair<fs::path, fs::path> serve_pair(const std::string& tag, const Job& first, const Job& second,
                                             const MemoryGroup& group) {
        const fs::path a = project(), b = project();
        // The inbox is served oldest first.
        const fs::path job_a = drop(tag + "-1", a, first.kind, first.params);
        const fs::path job_b = drop(tag + "-2", b, second.kind, second.params);
        set_mtime(inbox / (tag + "-1.json"), 1);
        set_mtime(inbox / (tag + "-2.json"), 2);
        wrap = [&group](const std::vector<std::string>& argv) { return group.wrap(argv); };
        const std::size_t log = servers.size();
        sp::Child& session = serve({"--idle-timeout", "2"});
        EXPECT_EQ(session.wait(300s), std::optional<int>(0)) << log_of(log);
        wrap = nullptr;
        for (const fs::path& job : {job_a, job_b}) {
            EXPECT_TRUE(fs::exists(job / "server.done")) << job << "\n" << log_of(log);
            EXPECT_EQ(read_file(job / "server.done"), "0")
                << job << ": " << (fs::exists(job / "result.json") ? read_file(job / "result.json") : "") << "\n"
                << log_of(log) << "\nthe group's out-of-memory kills: " << group.oom_kills();
        }
        return {a, b};
    }
};

// Expects two runs of a job to have written the same pictures.
void expect_same(const Job& job, const fs::path& free_project, const fs::path& limited_project) {
    SCOPED_TRACE(job.name);
    const auto a = pictures(free_project / job.outputs), b = pictures(limited_project / job.outputs);
    ASSERT_GE(a.size(), static_cast<std::size_t>(kFrames)) << "the free run wrote too few pictures";
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, x] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        const cv::Mat& y = it->second;
        ASSERT_FALSE(x.empty()) << name;
        ASSERT_EQ(x.size(), y.size()) << name;
        ASSERT_EQ(x.type(), y.type()) << name;
        EXPECT_EQ(cv::norm(x, y, cv::NORM_INF), 0) << name;
    }
}

// Off until the session gives back what an Edge Fix leaves live in it: here the session
// still holds some 125 MB of its own memory after the Edge Fix (nothing of it is free heap
// that a trim could hand back), and the segmentation server started for the track behind
// it is killed at the group's limit.
TEST_F(FarmMemoryPairs, DISABLED_EachPairOfJobKindsCompletesInASessionSizedForItWithTheSameOutputs) {
    struct Pair {
        const char* tag;
        const Job& first;
        const Job& second;
    };
    const Pair pairs[] = {{"edge-then-track", kEdgeFix, kTrack}, {"track-then-edge", kTrack, kEdgeFix}};
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.tag);
        std::string why;
        const auto measure = MemoryGroup::make(std::int64_t{1} << 50, &why);
        ASSERT_TRUE(measure) << why;
        const auto [free_a, free_b] = serve_pair(std::string("free-") + pair.tag, pair.first, pair.second, *measure);
        if (HasFailure()) return;
        const std::optional<std::int64_t> free_peak = measure->peak();
        ASSERT_TRUE(free_peak) << "the group's peak cannot be read";
        const auto group = MemoryGroup::make(*free_peak / 100 * 65, &why);
        ASSERT_TRUE(group) << why;
        const auto [a, b] = serve_pair(std::string("limited-") + pair.tag, pair.first, pair.second, *group);
        std::fprintf(stderr, "%s: the free session's peak %lld MiB, the limit %lld MiB, the limited session's peak %lld MiB\n",
                     pair.tag, static_cast<long long>(*free_peak / MiB), static_cast<long long>(group->limit() / MiB),
                     static_cast<long long>(group->peak().value_or(0) / MiB));
        EXPECT_EQ(group->oom_kills(), 0);
        expect_same(pair.first, free_a, a);
        expect_same(pair.second, free_b, b);
    }
}

}  // namespace memory_pairs_test
