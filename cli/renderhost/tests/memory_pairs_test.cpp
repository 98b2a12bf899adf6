// Jobs of different kinds served back to back by one job server session inside a memory
// control group sized as a farm node is for them: 65 % of what the same session takes
// serving them unconstrained. What one job took must be given back before the next one
// starts, and each engine server must size itself from the room the group has left, so
// that every job of a pair completes with the outputs of the unconstrained session.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/tests/memory_group.h"
#include "backend/shotdirs/tree.h"
#include "cli/renderhost/tests/real_servers.h"

namespace memory_pairs_test {

using namespace renderhost_test;
using tsy::test_memory_group::MemoryGroup;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr int kFrames = 12;
const cv::Size kSize{1920, 1080};
// What a session may hold after a job beyond what it held idle before it, in MiB.
constexpr std::int64_t kHeldAfterAJob = 40;

// One job of a pair: the request's kind and parameters, the folder of the project it
// writes, and the layer folder of what it writes there.
struct Job {
    const char* name;
    const char* kind;
    Json params;
    const char* outputs;
    bool reads_masks;  // it reads the layer's track masks: its project is tracked first
    bool runs;         // its outputs lie in run folders of their own below `outputs`
    // The engine's file, below the models folder, that holds its free run back before each
    // frame (free_peak), and what it holds; none for an engine without one.
    fs::path hold_file = {};
    std::string hold_text = {};
};

// How long a held engine waits before each frame of the free session: long enough for every
// stage ahead of its model to fill on a machine at a load of 200.
constexpr const char* kHoldBeforeEachFrameMs = "1000";

const Job kEdgeFix{"Edge Fix", "edge_extend",
                   Json{{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}},
                   "cleanup/edge_extend/layer_1", false, true};
const Job kTrack{"track",        "sam3_track",
                 Json::object(),  "alpha/Hard/layer_1",
                 false,           false,
                 // The segmentation CPU engine's faults file beside its checkpoint.
                 "sam3.1/cpu_engine_faults.json", std::string(R"({"frame_delay_ms": )") + kHoldBeforeEachFrameMs + "}"};
const Job kMEMatte{"MEMatte", "mematte_alpha", Json{{"matte_mode", "regenerate"}}, "alpha", true, false};
const Job kVuroVared{"Vuro Vared",
                     "vuro_vared_alpha",
                     Json{{"per_object", true}, {"matte_mode", "regenerate"}},
                     "alpha",
                     true,
                     false,
                     // The Vuro Vared CPU engine's HOLD_MARKER in its model folder.
                     "Vuro_Vared/cpu_engine_wait_before_each_frame_ms",
                     kHoldBeforeEachFrameMs};
const Job kRemoval{"removal", "void_cleanup",
                   Json{{"layer_id", 1}, {"prompt", "an empty field"}, {"sample_size", "72x128"}, {"num_inference_steps", 2}},
                   "cleanup/Cleanup/layer_1", true, true};

// Every picture a job wrote under `folder` by its name below it; below the run folder, when
// the job writes `runs` (they carry their own names, the pictures' names below them are the
// same from run to run).
std::map<std::string, cv::Mat> pictures(const fs::path& folder, bool runs) {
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
        if (runs && std::distance(rel.begin(), rel.end()) > 2) rel = fs::path(*std::next(rel.begin())) / rel.filename();
        out[rel.generic_string()] = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
    }
    return out;
}

// Expects two runs of a job to have written the same pictures.
void expect_same(const Job& job, const fs::path& free_project, const fs::path& limited_project) {
    SCOPED_TRACE(job.name);
    auto a = pictures(free_project / job.outputs, job.runs), b = pictures(limited_project / job.outputs, job.runs);
    // The track a job that reads the masks was given is not its output (its prompt
    // pictures lie in folders of that track's own).
    if (job.reads_masks)
        for (auto* found : {&a, &b}) std::erase_if(*found, [](const auto& entry) { return entry.first.starts_with("Hard/"); });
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

// One pair of job kinds served back to back.
struct Pair {
    const char* tag;
    const Job& first;
    const Job& second;
};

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
    // Edge Fix reads them, tracked first for a job that reads the layer's masks.
    fs::path project(const Job& job) {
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
        if (job.reads_masks) {
            // The layer's track, outside the session's group.
            const sp::RunResult track = app({"run-job", p.string()});
            EXPECT_EQ(track.exit_code, 0) << track.out << track.err;
        }
        return p;
    }

    // One session in `group` serving `jobs` in turn, each on a project of its own; the
    // projects. Every request must be answered done. What the session held after each job
    // (in MiB, as its after-task line says) goes to `held`, and what it held idle before
    // the first to `idle`.
    std::vector<fs::path> serve_jobs(const std::string& tag, const std::vector<const Job*>& jobs,
                                     const MemoryGroup& group, std::vector<std::int64_t>* held = nullptr,
                                     std::optional<std::int64_t>* idle = nullptr) {
        std::vector<fs::path> projects;
        for (const Job* job : jobs) projects.push_back(project(*job));
        wrap = [&group](const std::vector<std::string>& argv) { return group.wrap(argv); };
        const std::size_t log = servers.size();
        sp::Child& session = serve({"--idle-timeout", "5"});
        if (idle) {
            // The serving session is the program's forked child; it is read once it serves.
            EXPECT_TRUE(eventually([&] { return log_of(log).find("session started") != std::string::npos; }, 30s));
            const std::vector<pid_t> serving = descendants_named(session.pid(), "renderhost");
            if (serving.size() == 1) {
                std::ifstream status("/proc/" + std::to_string(serving[0]) + "/status");
                for (std::string line; std::getline(status, line);)
                    if (line.starts_with("VmRSS:")) *idle = std::stoll(line.substr(6)) / 1024;
            }
        }
        std::vector<fs::path> dirs;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const std::string id = tag + "-" + std::to_string(i + 1);
            // The inbox is served oldest first; the age is set before the request is in it,
            // as the serving session may claim it at once.
            dirs.push_back(drop(id, projects[i], jobs[i]->kind, jobs[i]->params,
                                [i](const fs::path& request) { set_mtime(request, static_cast<int>(i + 1)); }));
        }
        EXPECT_EQ(session.wait(300s), std::optional<int>(0)) << log_of(log);
        wrap = nullptr;
        for (const fs::path& job : dirs) {
            EXPECT_TRUE(fs::exists(job / "server.done")) << job << "\n" << log_of(log);
            EXPECT_EQ(read_file(job / "server.done"), "0")
                << job << ": " << (fs::exists(job / "result.json") ? read_file(job / "result.json") : "") << "\n"
                << log_of(log) << "\nthe group's out-of-memory kills: " << group.oom_kills();
        }
        const std::string text = log_of(log);
        for (std::size_t at = 0; (at = text.find("after the task", at)) != std::string::npos; ++at) {
            std::fprintf(stderr, "%s: %s\n", tag.c_str(), text.substr(at, text.find('\n', at) - at).c_str());
            if (held) held->push_back(std::stoll(text.substr(text.find(": ", at) + 2)));
        }
        return projects;
    }

    // The most a session serving `jobs` takes unconstrained, measured in a group of its own
    // whose limit is beyond the host's; the projects it wrote go to `projects`. An engine
    // with a marker that holds it back before each frame is held, so that its frames read
    // ahead pile up to their bounds and the peak is the most the job takes however loaded
    // the machine (a busy machine's reading otherwise kept fewer ahead and read it low).
    std::int64_t free_peak(const std::string& tag, const std::vector<const Job*>& jobs,
                           std::vector<fs::path>* projects = nullptr) {
        std::string why;
        const auto measure = MemoryGroup::make_free(&why);
        EXPECT_TRUE(measure) << why;
        if (!measure) return 0;
        std::vector<fs::path> held;
        for (const Job* job : jobs)
            if (!job->hold_file.empty()) {
                held.push_back(tmp / "models" / job->hold_file);
                std::ofstream(held.back()) << job->hold_text << "\n";
            }
        std::vector<fs::path> made = serve_jobs(tag, jobs, *measure);
        // The limited session is not held: it goes as fast as the machine lets it.
        for (const fs::path& marker : held) fs::remove(marker);
        if (projects) *projects = std::move(made);
        const std::optional<std::int64_t> peak = measure->peak();
        EXPECT_TRUE(peak) << "the group's peak cannot be read";
        return peak.value_or(0);
    }

    // `pair` served in a group of `limit` bytes: both jobs are answered done with the
    // pictures they wrote in `free_projects`, and the session holds little more after the
    // first job than it did idle before it (the code and the tables the job first used).
    void serve_limited(const Pair& pair, std::int64_t limit, const std::vector<fs::path>& free_projects) {
        std::string why;
        const auto group = MemoryGroup::make(limit, &why);
        ASSERT_TRUE(group) << why;
        std::vector<std::int64_t> held;
        std::optional<std::int64_t> idle;
        const std::vector<fs::path> limited =
            serve_jobs(std::string("limited-") + pair.tag, {&pair.first, &pair.second}, *group, &held, &idle);
        std::fprintf(stderr, "%s: the limit %lld MiB, the limited session's peak %lld MiB\n", pair.tag,
                     static_cast<long long>(group->limit() / MiB),
                     static_cast<long long>(group->peak().value_or(0) / MiB));
        ASSERT_TRUE(idle) << "the serving session's memory cannot be read";
        ASSERT_EQ(held.size(), 2u);
        std::fprintf(stderr, "%s: the session held %lld MiB idle, %lld MiB after the %s\n", pair.tag,
                     static_cast<long long>(*idle), static_cast<long long>(held[0]), pair.first.name);
        EXPECT_LE(held[0], *idle + kHeldAfterAJob) << pair.first.name;
        EXPECT_EQ(group->oom_kills(), 0);
        expect_same(pair.first, free_projects.at(0), limited.at(0));
        expect_same(pair.second, free_projects.at(1), limited.at(1));
    }
};

// Every kind before and after every other one. Before the session gave back what an Edge
// Fix left in its threads' heaps it held 85-230 MB more after it than idle, and the
// segmentation server started for a track behind it was killed at the group's limit;
// before every object's entries of a frame shared one working picture of it and the frame
// window followed the shrinking room, the track itself filled such a group (212-215 MiB of
// free peaks of 327-331 MiB) and was killed.
const Pair kPairs[] = {
    {"TrackThenEdgeFix", kTrack, kEdgeFix}, {"TrackThenMEMatte", kTrack, kMEMatte},
    {"TrackThenVuroVared", kTrack, kVuroVared}, {"TrackThenRemoval", kTrack, kRemoval},
    {"EdgeFixThenTrack", kEdgeFix, kTrack}, {"EdgeFixThenMEMatte", kEdgeFix, kMEMatte},
    {"EdgeFixThenVuroVared", kEdgeFix, kVuroVared}, {"EdgeFixThenRemoval", kEdgeFix, kRemoval},
    {"MEMatteThenTrack", kMEMatte, kTrack}, {"MEMatteThenEdgeFix", kMEMatte, kEdgeFix},
    {"MEMatteThenVuroVared", kMEMatte, kVuroVared}, {"MEMatteThenRemoval", kMEMatte, kRemoval},
    {"VuroVaredThenTrack", kVuroVared, kTrack}, {"VuroVaredThenEdgeFix", kVuroVared, kEdgeFix},
    {"VuroVaredThenMEMatte", kVuroVared, kMEMatte}, {"VuroVaredThenRemoval", kVuroVared, kRemoval},
    {"RemovalThenTrack", kRemoval, kTrack}, {"RemovalThenEdgeFix", kRemoval, kEdgeFix},
    {"RemovalThenMEMatte", kRemoval, kMEMatte}, {"RemovalThenVuroVared", kRemoval, kVuroVared},
};

class FarmMemoryPairsOfKinds : public FarmMemoryPairs, public ::testing::WithParamInterface<Pair> {};

// A session that served one job holds little more than before it, and each engine server
// sizes itself from the room its group leaves: both jobs of a pair complete in a group of
// 65 % of the session's own unconstrained peak with the outputs of the unconstrained
// session.
TEST_P(FarmMemoryPairsOfKinds, BothJobsCompleteInAGroupOf65PercentOfTheFreePeakWithTheSameOutputs) {
    const Pair& pair = GetParam();
    std::vector<fs::path> free_projects;
    const std::int64_t peak = free_peak(std::string("free-") + pair.tag, {&pair.first, &pair.second}, &free_projects);
    if (HasFailure()) return;
    std::fprintf(stderr, "%s: the free peak %lld MiB\n", pair.tag, static_cast<long long>(peak / MiB));
    serve_limited(pair, peak / 100 * 65, free_projects);
}

std::string pair_name(const ::testing::TestParamInfo<Pair>& info) { return info.param.tag; }
INSTANTIATE_TEST_SUITE_P(, FarmMemoryPairsOfKinds, ::testing::ValuesIn(kPairs), pair_name);

}  // namespace memory_pairs_test
