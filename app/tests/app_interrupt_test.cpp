// A track job whose application process is killed outright in the middle of a propagation,
// on a small image-sequence project and the CPU segmentation engine slowed down per frame:
// what the dead job streamed stays as flat masks in its in-flight folder, and the next job
// publishes them and finishes the clip. And jobs the application is asked to stop by a
// signal: they end as cancelled jobs end, leaving nothing half-written behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"
#include "backend/shotmemo/matte_review_publish.h"
#include "app/tests/app_child.h"
#include "app/tests/quay_project.h"

namespace app_interrupt_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr int kFrames = 8;

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

sp::RunResult app(std::vector<std::string> args) {
    args.insert(args.begin(), TESSALY_APP);
    return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   tsy::testing::hang_guard());
}

std::vector<fs::path> flat_masks(const fs::path& inflight) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(inflight, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".png" && it->path().parent_path().parent_path() == inflight)
            out.push_back(it->path());
    return out;
}

// The CPU engines' model folders, as the setup program writes them.
void make_models(const fs::path& folder) {
    const sp::RunResult models = sp::run(
        {.argv = {TSY_SETUP_MODELS, folder.string()}, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
        tsy::testing::hang_guard());
    EXPECT_EQ(models.exit_code, 0) << text_of(models);
}

using app_quay::Quay;
using app_quay::QuayLook;

TEST(RunJobKilled, TheNextJobPublishesTheFlatMasksTheKilledOneStreamedAndCompletes) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const fs::path& project = q.project;
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    // Each frame takes a while longer, so the kill lands in the middle of the propagation.
    std::ofstream(fault_file) << R"({"frame_delay_ms": 1000})";

    const fs::path inflight = project / "alpha/Hard/_inflight";
    const fs::path layer_dir = project / "alpha/Hard/layer_1";
    const auto published = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(layer_dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".png") ++n;
        return n;
    };
    sp::Child job = sp::spawn({.argv = {TESSALY_APP, "run-job", project.string()},
                               .stdout_mode = sp::Stdio::null,
                               .stderr_mode = sp::Stdio::null});
    // Two published masks mean the propagation itself is under way (the prompt frame's mask
    // can come alone, before the propagation is even asked for), with frames still to go.
    for (int i = 0; i < 1200 && published() < 2; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(published(), 2u) << "the job never got into its propagation";
    // The application stops taking the server's masks while the server goes on streaming
    // them, as when the kill lands between the two; then the application dies outright.
    job.send_signal(SIGSTOP);
    for (int i = 0; i < 1200 && flat_masks(inflight).size() < 2; ++i) std::this_thread::sleep_for(50ms);
    job.signal_group(SIGKILL);
    job.wait();
    // The server child sees its parent gone and ends; wait until nothing more arrives.
    std::size_t streamed = flat_masks(inflight).size();
    for (int quiet = 0; quiet < 20; ++quiet) {
        std::this_thread::sleep_for(100ms);
        if (flat_masks(inflight).size() != streamed) {
            streamed = flat_masks(inflight).size();
            quiet = 0;
        }
    }
    const std::vector<fs::path> left = flat_masks(inflight);
    std::string inflight_files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(inflight, ec), end; !ec && it != end; it.increment(ec))
        inflight_files += "\n  " + it->path().lexically_relative(inflight).string();
    ASSERT_GE(left.size(), 2u) << "the killed job left its streamed masks in its in-flight folder; "
                               << published() << " published, in flight:" << inflight_files;

    fs::remove(fault_file);
    const sp::RunResult next = app({"run-job", project.string()});
    EXPECT_EQ(next.exit_code, 0) << text_of(next);
    EXPECT_NE(next.out.find(": completed\n"), std::string::npos) << text_of(next);
    EXPECT_NE(next.err.find("Recovered the masks of an interrupted track"), std::string::npos) << next.err;
    for (const fs::path& flat : left) EXPECT_FALSE(fs::exists(flat)) << "published and gone: " << flat;
    // Every frame, those the killed job published and those salvaged from its folder, is
    // stamped with the keyframes it was made from, so a later edit finds it stale.
    const tsy::Json record = tsy::json::loads(tsy::testing::read_file(layer_dir / ".track_record.json"));
    for (int f = 0; f < kFrames; ++f) {
        const std::string disk = std::to_string(1001 + f);
        const bool stamped = record["objects"].is_object() &&
                             std::any_of(record["objects"].begin(), record["objects"].end(), [&](const tsy::Json& o) {
                                 return o.contains("stamps") && o["stamps"].contains(disk);
                             });
        EXPECT_TRUE(stamped) << "frame " << disk << " has no stamp: " << tsy::json::dumps(record);
    }
    for (int f = 0; f < kFrames; ++f) {
        const fs::path published = project / "alpha/Hard/layer_1" / ("layer_1." + std::to_string(1001 + f) + ".png");
        const cv::Mat mask = cv::imread(published.string(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(mask.empty()) << published;
        EXPECT_GT(mask.at<uchar>(24, 10 + 5 * f), 127) << "the disc is in the mask of frame " << 1001 + f;
        EXPECT_EQ(mask.at<uchar>(4, 60), 0) << "the background is not, frame " << 1001 + f;
    }
}


// The names a folder holds, hidden ones (the run bookkeeping of a layer's versions) left out.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().front() != '.') out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

using app_child::spawn_into;

// Sends `sig` to the program alone (its servers are in process groups of their own), as a
// farm manager or kill(1) sends it, and waits: the program ends by that signal, having said
// the job was cancelled. `out` and `err` get what it printed.
void stop_by_signal(sp::Child& job, int sig, const fs::path& out_file, const fs::path& err_file, std::string& out,
                    std::string& err) {
    job.send_signal(sig);
    const std::optional<int> ended = job.wait(60000ms);
    out = tsy::testing::read_file(out_file);
    err = tsy::testing::read_file(err_file);
    ASSERT_TRUE(ended.has_value()) << "the stopped program did not end\n" << err;
    EXPECT_EQ(*ended, -sig) << out << err;
    EXPECT_NE(out.find(": cancelled\n"), std::string::npos) << out << err;
}

// The command line of a removal of the project's first layer with `steps` refinement steps,
// and the removal run to its end.
std::vector<std::string> removal_argv(const fs::path& project, int steps) {
    return {TESSALY_APP, "run-job", project.string(), "--kind", "void_cleanup", "--params",
            R"({"layer_id": 1, "prompt": "an empty quay", "num_inference_steps": )" + std::to_string(steps) + "}"};
}
sp::RunResult run_removal(const fs::path& project, int steps) {
    return sp::run({.argv = removal_argv(project, steps), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                   tsy::testing::hang_guard());
}

// A removal stopped by a signal in the middle of its engine pass ends as a cancelled job:
// the engine server is stopped and takes its staged copies of the movies with it, the
// version folder the run claimed is dropped, and the program still ends by the signal it
// was sent. The next removal of the layer completes.
TEST(RunJobStopped, ARemovalStoppedByASignalLeavesNoVersionFolderAndNoStaging) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const sp::RunResult track = app({"run-job", q.project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    const fs::path versions = q.project / "cleanup/Cleanup/layer_1";
    const fs::path staging_root = q.tmp / "tmp";
    const auto staged = [&] {
        for (const std::string& name : entries(staging_root))
            if (name.rfind("tessaly_void", 0) == 0) return true;
        return false;
    };
    const auto removal = [&](int steps) { return removal_argv(q.project, steps); };
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        const fs::path out_file = q.tmp / ("out-" + std::to_string(sig));
        const fs::path err_file = q.tmp / ("err-" + std::to_string(sig));
        sp::Child job = spawn_into(removal(400), out_file, err_file);
        // Stopped once the run has claimed its version folder and the server staged the
        // movies: the engine pass is under way.
        for (int i = 0; i < 1200 && !(staged() && !entries(versions).empty()); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(staged() && !entries(versions).empty())
            << "the removal never got into its engine pass\n" << tsy::testing::read_file(err_file);
        std::this_thread::sleep_for(300ms);
        std::string out, err;
        ASSERT_NO_FATAL_FAILURE(stop_by_signal(job, sig, out_file, err_file, out, err));
        EXPECT_NE(err.find("SIG" + std::string(::sigabbrev_np(sig)) + " received: cancelling the job"), std::string::npos)
            << err;
        EXPECT_EQ(joined(entries(versions)), "") << "an unfinished version folder stays\n" << err;
        EXPECT_FALSE(staged()) << "the server's staging stays: " << joined(entries(staging_root));
        // Removed, not kept: cancel after cancel, the trash takes nothing of the unfinished runs.
        EXPECT_EQ(joined(entries(q.project / ".tessaly/trash")), "") << "an unfinished version went to the trash";
    }
    const sp::RunResult next = run_removal(q.project, 2);
    EXPECT_EQ(next.exit_code, 0) << text_of(next);
    const std::vector<std::string> made = entries(versions);
    ASSERT_EQ(made.size(), 1u) << joined(made);
    EXPECT_TRUE(fs::is_regular_file(versions / made.front() / "params.json")) << made.front();
    EXPECT_FALSE(staged()) << joined(entries(staging_root));
}

// A track one of whose calls may wait on something that never answers: a FIFO at a file
// it opens (refused at once without blocking, or the run cancelled by the signal), or the
// project's disk hanging under it while it writes. One SIGTERM ends the program within a
// bound, by that signal, saying that the job was cancelled or that it could not wait for it.
TEST(RunJobStopped, OneSignalEndsATrackWhoseCallWaitsOnAFifoOrOnStorageThatHangs) {
    struct Case {
        const char* name;
        // The FIFO's place: the n-th entry (sorted) of a folder of the project; or a hang.
        const char* folder;
        std::size_t nth;
    };
    const Case cases[] = {
        {"a FIFO at a frame of the plate", "source/plate_1/frames", 3},
        {"a FIFO at the first frame of the plate", "source/plate_1/frames", 0},
        {"the project's disk hangs", nullptr, 0},
    };
    Quay q({.projects = 3});
    ASSERT_EQ(q.projects.size(), 3u);
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    std::ofstream(fault_file) << R"({"frame_delay_ms": 500})";
    std::optional<tsy::testing::CutFs> disk;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::path project = q.projects[i];
        std::string planted;
        if (!c.folder) {
            if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) {
                std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
                continue;
            }
            disk.emplace(q.tmp / "disk", q.tmp / "share");
            const fs::path moved = disk->root() / project.filename();
            fs::copy(project, moved, fs::copy_options::recursive);
            project = moved;
        } else {
            const std::vector<std::string> names = entries(project / c.folder);
            ASSERT_GT(names.size(), c.nth) << joined(names);
            planted = names[c.nth];
            const fs::path at = project / c.folder / planted;
            fs::remove(at);
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << at << ": " << std::strerror(errno);
        }
        const fs::path layer_dir = project / "alpha/Hard/layer_1";
        const fs::path out_file = q.tmp / ("out" + std::to_string(i)), err_file = q.tmp / ("err" + std::to_string(i));
        sp::Child job = spawn_into({TESSALY_APP, "run-job", project.string()}, out_file, err_file);
        if (c.folder) {
            // Refused at once or stuck: either way it is stopped once its job has begun and
            // had a moment. Waited for by what it says, not for a fixed time: a program
            // that a loaded machine has not yet brought to its job would be ended by the
            // signal before it could hear it.
            const auto begun = [&] {
                return (tsy::testing::read_file(out_file) + tsy::testing::read_file(err_file)).find("] running ") !=
                       std::string::npos;
            };
            for (int t = 0; t < 2400 && job.running() && !begun(); ++t) std::this_thread::sleep_for(50ms);
            for (int t = 0; t < 40 && job.running(); ++t) std::this_thread::sleep_for(50ms);
        } else {
            // Hung while the propagation writes its masks.
            for (int t = 0; t < 1200 && entries(layer_dir).size() < 2; ++t) std::this_thread::sleep_for(50ms);
            ASSERT_GE(entries(layer_dir).size(), 2u) << "the track never got into its propagation\n"
                                                     << tsy::testing::read_file(err_file);
            disk->hang();
            std::this_thread::sleep_for(500ms);
        }
        const bool stopped = job.running();
        const auto sent = std::chrono::steady_clock::now();
        if (stopped) job.send_signal(SIGTERM);
        const std::string gives_up = "the job has not ended since SIGTERM came";
        std::optional<int> ended;
        // The program ends, or says it ends without its job: a thread that the kernel holds
        // in a call on the hung disk keeps the process from going until the disk answers.
        while (!(ended = job.wait(100ms)) && std::chrono::steady_clock::now() - sent < 100s &&
               tsy::testing::read_file(err_file).find(gives_up) == std::string::npos) {
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        if (disk) disk->resume();
        if (!ended) ended = job.wait(30000ms);
        const std::string out = tsy::testing::read_file(out_file), err = tsy::testing::read_file(err_file);
        ASSERT_TRUE(ended.has_value()) << "one SIGTERM did not end the program\n" << out << err;
        // Refused without waiting: the job failed naming what it met (the file, or the
        // folder whose listing passes it over). On a loaded machine the refusal can come
        // only just before the signal, which then ends a program that has no job left to
        // cancel.
        const bool refused = c.folder && err.find("Job failed [") != std::string::npos &&
                             err.find("SIGTERM received") == std::string::npos;
        if (!stopped || refused) {
            if (stopped) EXPECT_TRUE(*ended == 1 || *ended == -SIGTERM) << *ended << "\n" << out << err;
            else EXPECT_EQ(*ended, 1) << out << err;
            EXPECT_TRUE((out + err).find(planted) != std::string::npos || (out + err).find(c.folder) != std::string::npos)
                << out << err;
            continue;
        }
        // The program waits 20 s at the longest for its job; what this catches is a call
        // that holds it for good, so the bound leaves a margin that no loaded machine's late
        // timers reach.
        EXPECT_LT(took, 90.0) << out << err;
        EXPECT_EQ(*ended, -SIGTERM) << out << err;
        EXPECT_NE(err.find("SIGTERM received: cancelling the job"), std::string::npos) << err;
        EXPECT_TRUE(out.find(": cancelled\n") != std::string::npos ||
                    err.find(gives_up) != std::string::npos)
            << out << err;
    }
    fs::remove(fault_file);
}

// A track stopped by a signal in the middle of its propagation ends as a cancelled track:
// it keeps the masks it made, the session goes back into the project file, and the program
// ends by the signal; the next job tracks the rest of the clip.
TEST(RunJobStopped, ATrackStoppedByASignalKeepsWhatItTrackedAndTheNextJobFinishes) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    std::ofstream(fault_file) << R"({"frame_delay_ms": 700})";
    const fs::path layer_dir = q.project / "alpha/Hard/layer_1";
    const fs::path out_file = q.tmp / "out", err_file = q.tmp / "err";
    sp::Child job = spawn_into({TESSALY_APP, "run-job", q.project.string()}, out_file, err_file);
    for (int i = 0; i < 1200 && entries(layer_dir).size() < 3; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(entries(layer_dir).size(), 3u) << "the track never got into its propagation";
    std::string out, err;
    ASSERT_NO_FATAL_FAILURE(stop_by_signal(job, SIGTERM, out_file, err_file, out, err));
    const std::vector<std::string> kept = entries(layer_dir);
    EXPECT_GE(kept.size(), 3u) << joined(kept);
    EXPECT_LT(kept.size(), static_cast<std::size_t>(kFrames)) << "the stop came before the end: " << joined(kept);

    fs::remove(fault_file);
    const sp::RunResult next = app({"run-job", q.project.string()});
    EXPECT_EQ(next.exit_code, 0) << text_of(next);
    EXPECT_NE(next.out.find(": completed\n"), std::string::npos) << text_of(next);
    EXPECT_EQ(entries(layer_dir).size(), static_cast<std::size_t>(kFrames)) << joined(entries(layer_dir));
}

// A track stopped by a signal as it begins following a small object up close (the pass
// that refines what the first pass made of it), run again, leaves the masks of a track
// that never stopped: the first pass's masks are not taken for the finished ones.
TEST(RunJobStopped, ATrackStoppedBeforeItsCloseUpPassEndsRunAgainAsOneThatNeverStopped) {
    // Stopped (SIGTERM, SIGINT), or killed outright.
    const int signals[] = {SIGTERM, SIGINT, SIGKILL};
    Quay q({.frames = 16, .plate = {160, 120}, .radius = 7, .start = {30, 40}, .step = {5, 2}, .projects = 4});
    ASSERT_EQ(q.projects.size(), 4u);
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    const sp::RunResult whole = app({"run-job", q.projects[0].string()});
    ASSERT_EQ(whole.exit_code, 0) << text_of(whole);
    ASSERT_NE(whole.err.find("Crop-retracked"), std::string::npos) << "the close-up pass refined the disc\n"
                                                                   << whole.err;
    const auto uninterrupted = tsy::testing::files_by_name(q.projects[0] / "alpha/Hard/layer_1", ".png");
    ASSERT_EQ(uninterrupted.size(), 16u);

    for (std::size_t i = 0; i < std::size(signals); ++i) {
        const int sig = signals[i];
        SCOPED_TRACE(::strsignal(sig));
        const fs::path& project = q.projects[i + 1];
        // Slowed, so the signal lands while the close-up pass has barely begun.
        std::ofstream(fault_file) << R"({"frame_delay_ms": 400})";
        const fs::path out_file = q.tmp / ("out-close-" + std::to_string(sig));
        const fs::path err_file = q.tmp / ("err-close-" + std::to_string(sig));
        sp::Child job = spawn_into({TESSALY_APP, "run-job", project.string()}, out_file, err_file);
        const auto up_close = [&] {
            return tsy::testing::read_file(err_file).find("Following the small objects up close") != std::string::npos;
        };
        for (int t = 0; t < 2400 && !up_close(); ++t) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(up_close()) << "the track never reached its close-up pass\n" << tsy::testing::read_file(err_file);
        if (sig == SIGKILL) {
            job.signal_group(SIGKILL);
            job.wait();
        } else {
            std::string out, err;
            ASSERT_NO_FATAL_FAILURE(stop_by_signal(job, sig, out_file, err_file, out, err));
        }

        fs::remove(fault_file);
        const sp::RunResult again = app({"run-job", project.string()});
        ASSERT_EQ(again.exit_code, 0) << text_of(again);
        EXPECT_EQ(again.err.find("Nothing to continue"), std::string::npos) << again.err;
        tsy::testing::expect_same_files(tsy::testing::files_by_name(project / "alpha/Hard/layer_1", ".png"),
                                        uninterrupted, "an uninterrupted track's");
    }
}

// A removal's progress keeps moving while its first pass dreams the clean plate: the
// terminal gets a new line for each step of the bar through that stretch, none of them
// far past the one before (measured on the bar, not in time).
TEST(RunJobProgress, ARemovalsDreamingMovesTheBarInSmallSteps) {
    Quay q({.frames = 24, .plate = {128, 96}, .radius = 10, .start = {20, 40}, .step = {3, 1}});
    ASSERT_FALSE(q.project.empty());
    const sp::RunResult track = app({"run-job", q.project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    const sp::RunResult removal = run_removal(q.project, 3);
    ASSERT_EQ(removal.exit_code, 0) << text_of(removal);
    const std::string lead = "Pass 1: Dreaming the clean plate ";
    std::vector<int> positions;
    std::istringstream lines(removal.err);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(lead);
        if (at == std::string::npos) continue;
        const int position = std::stoi(line.substr(at + lead.size()));
        if (positions.empty() || positions.back() != position) positions.push_back(position);
    }
    ASSERT_GE(positions.size(), 2u) << removal.err;
    const int stretch = positions.back() - positions.front();
    EXPECT_GE(stretch, 10) << "the dreaming covers a stretch of the bar";
    EXPECT_GE(positions.size(), static_cast<std::size_t>(stretch / 2)) << "the bar stands still through the dreaming";
    for (std::size_t i = 1; i < positions.size(); ++i) {
        EXPECT_GT(positions[i], positions[i - 1]) << "the bar goes back";
        // The first move may cross the lead-in to the steps' stretch.
        if (i > 1) {
            EXPECT_LE(positions[i] - positions[i - 1], std::max(2, stretch / 5))
                << "a jump from " << positions[i - 1] << " to " << positions[i];
        }
    }
}

// A layer whose name is longer than a file name may be is removed like any other: the
// delivered frames carry a cut name that stays within the file system's limit.
TEST(RunJobNames, ALayerWithAVeryLongNameIsRemoved) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const std::string long_name(250, 'x');
    tsy::project::detail::_edit_project_json(q.project,
                                             [&](tsy::Json& doc) { doc["promptbench"]["layers"][0]["name"] = long_name; });
    const sp::RunResult track = app({"run-job", q.project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    const sp::RunResult removal = run_removal(q.project, 2);
    ASSERT_EQ(removal.exit_code, 0) << text_of(removal);
    const fs::path versions = q.project / "cleanup/Cleanup/layer_1";
    const std::vector<std::string> made = entries(versions);
    ASSERT_EQ(made.size(), 1u) << joined(made);
    const std::vector<std::string> frames = entries(versions / made.front() / "frames");
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(kFrames)) << joined(frames);
    for (const std::string& name : frames) {
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_NE(name.find(long_name.substr(0, 100)), std::string::npos) << "the frame still names its layer: " << name;
    }
}

// An Edge Fix stopped by a signal while it writes its frames ends as a cancelled job and
// drops its version folder; the next Edge Fix of the layer is whole.
// A project of a red disc moving over green, one layer, and its Soft mattes (a ring of 128
// round a solid core) where Edge Fix reads them; `alpha_of` draws frame i of a review.
struct EdgeProject {
    tsy::testing::TempDir tmp{"tsy-app-edge"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"TMPDIR", tmp.path().string()}};
    fs::path project;
    std::vector<std::string> edge_fix;
    fs::path versions;

    static cv::Mat alpha_of(int i, int ring) {
        cv::Mat alpha(360, 640, CV_8U, cv::Scalar(0));
        cv::circle(alpha, {200 + 4 * i, 180}, 66 + ring, cv::Scalar(128), -1);
        cv::circle(alpha, {200 + 4 * i, 180}, 66, cv::Scalar(255), -1);
        return alpha;
    }
    static void write_review(const fs::path& folder, int frames, int ring) {
        fs::create_directories(folder);
        for (int i = 0; i < frames; ++i) {
            char file[64];
            std::snprintf(file, sizeof file, "alpha_%06d.png", 1001 + i);
            ASSERT_TRUE(cv::imwrite((folder / file).string(), alpha_of(i, ring)));
        }
    }

    explicit EdgeProject(int frames) {
        make_models(tmp / "models");
        const fs::path seq = tmp / "plates" / "edge";
        fs::create_directories(seq);
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(40, 160, 30));
            cv::circle(frame, {200 + 4 * i, 180}, 70, cv::Scalar(40, 60, 200), -1);
            char file[64];
            std::snprintf(file, sizeof file, "edge.%04d.png", 1001 + i);
            EXPECT_TRUE(cv::imwrite((seq / file).string(), frame));
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        project = made.out.substr(0, made.out.find('\n'));
        const sp::RunResult layer = app({"add-layer", project.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6", "0.8"});
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        write_review(project / "review/layer_1/.review_fix", frames, 8);
        edge_fix = {TESSALY_APP, "run-job", project.string(), "--kind", "edge_extend", "--params",
                    R"({"layer_id": 1, "edge_slice": "colour", "soft_shift": 0, "soft_from": 0})"};
        versions = project / "cleanup/edge_extend/layer_1";
    }
    // Frames written so far into the `k`-th version folder.
    std::size_t frames_written(std::size_t k = 0) const {
        const std::vector<std::string> made_now = entries(versions);
        return made_now.size() <= k ? std::size_t{0} : entries(versions / made_now[k] / "frames").size();
    }
};

// A job on a project disk that starts failing at one of its flushes ends as a failed job
// that says why, whichever flush it is and whatever the job (a track, a removal, MEMatte,
// Edge Fix): never by an abort (the lease given up at its end could not be read). Nothing
// it leaves keeps the next job from the project once the disk answers again: the next
// removal completes, and the versions left are whole and follow on without a gap (a
// removal the disk failed gives its number to the next).
TEST(RunJobOnAFailingDisk, EndsAsAFailedJobAtEveryFlush) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Kind {
        std::string name;
        fs::path source;  // the project copied onto the disk
        std::function<std::vector<std::string>(const fs::path& project)> argv;
        fs::path versions{};  // below the project: the removal's versions, run again once the disk answers
    };
    const auto sweep = [](const Kind& k, const fs::path& tmp) {
        SCOPED_TRACE(k.name);
        tsy::testing::CutFs disk(tmp / ("disk-" + k.name), tmp / ("share-" + k.name));
        const auto run = [&](const fs::path& project) {
            std::vector<std::string> argv = k.argv(project);
            argv.insert(argv.begin(), TESSALY_APP);
            return sp::run({.argv = argv, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                           tsy::testing::hang_guard());
        };
        int failed = 0;
        for (const unsigned flush : {1u, 2u, 3u, 5u, 8u, 13u}) {
            SCOPED_TRACE("failing from flush " + std::to_string(flush));
            const fs::path project = disk.root() / ("shot" + std::to_string(flush));
            fs::copy(k.source, project, fs::copy_options::recursive);
            disk.fail_from_flush(flush, EIO);
            const sp::RunResult r = run(project);
            disk.fail(0);
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << text_of(r);
            EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << text_of(r);
            if (r.exit_code == 1) {
                ++failed;
                EXPECT_NE((r.out + r.err).find("Input/output error"), std::string::npos) << text_of(r);
            }
            if (k.versions.empty()) continue;
            const sp::RunResult again = run(project);
            EXPECT_EQ(again.exit_code, 0) << text_of(again);
            const std::vector<std::string> made = entries(project / k.versions);
            EXPECT_EQ(joined(made), r.exit_code == 0 ? "v001 v002" : "v001");
            for (const std::string& version : made)
                EXPECT_TRUE(fs::is_regular_file(project / k.versions / version / "params.json"))
                    << version << " of " << joined(made);
        }
        EXPECT_GT(failed, 0) << "the failing disk failed no job";
    };
    {
        Quay q;
        ASSERT_FALSE(q.project.empty());
        const fs::path tracked = q.tmp / "tracked";
        fs::copy(q.project, tracked, fs::copy_options::recursive);
        const sp::RunResult track = app({"run-job", tracked.string()});
        ASSERT_EQ(track.exit_code, 0) << text_of(track);
        sweep({"track", q.project, [](const fs::path& p) { return std::vector<std::string>{"run-job", p.string()}; }},
              q.tmp.path());
        sweep({"removal", tracked,
               [](const fs::path& p) {
                   std::vector<std::string> argv = removal_argv(p, 2);
                   argv.erase(argv.begin());
                   return argv;
               },
               "cleanup/Cleanup/layer_1"},
              q.tmp.path());
        sweep({"MEMatte", tracked,
               [](const fs::path& p) {
                   return std::vector<std::string>{"run-job", p.string(), "--kind", "mematte_alpha"};
               }},
              q.tmp.path());
    }
    EdgeProject e(8);
    sweep({"Edge Fix", e.project,
           [&e](const fs::path& p) {
               std::vector<std::string> argv(e.edge_fix.begin() + 1, e.edge_fix.end());
               argv[1] = p.string();
               return argv;
           }},
          e.tmp.path());
}

// The number a removal that did not finish leaves to the next one. A removal its storage
// failed (a disk failing from one of its flushes, a share that stops answering in the middle
// of its engine pass) delivered nothing, and the next removal takes its number; one stopped
// by a signal or run out of memory ended by its own account and keeps its number, and the
// next takes the one after. Each time the version made next is whole.
TEST(RunJobVersions, ARemovalItsStorageFailedLeavesItsNumberToTheNext) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const sp::RunResult track = app({"run-job", q.project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    // The CPU engine's stand-in for a card out of memory: a file in the backbone's folder
    // naming the denoising step each pass fails at.
    const fs::path oom_marker = q.tmp / "models" / "CogVideoX-Fun-V1.5-5b-InP" / "cpu_engine_oom_at_step";
    ASSERT_TRUE(fs::is_directory(oom_marker.parent_path())) << oom_marker;
    tsy::testing::CutFs disk(q.tmp / "disk", q.tmp / "share");
    const fs::path staging_root = q.tmp / "tmp";
    const auto in_engine_pass = [&](const fs::path& versions, std::size_t made) {
        if (entries(versions).size() <= made) return false;
        for (const std::string& name : entries(staging_root))
            if (name.rfind("tessaly_void", 0) == 0) return true;
        return false;
    };
    struct Case {
        const char* name;
        // Runs the removal that does not finish on `project`, whose versions are `versions`.
        std::function<void(const fs::path& project, const fs::path& versions)> fault;
        const char* next;  // the version the next removal makes
    };
    const auto failing_from_flush = [&](unsigned flush) {
        return [&disk, flush](const fs::path& project, const fs::path&) {
            disk.fail_from_flush(flush, EIO);
            const sp::RunResult r = run_removal(project, 2);
            disk.fail(0);
            EXPECT_EQ(r.exit_code, 1) << text_of(r);
            // Said wherever it met the failing disk: in the job's failure on the progress
            // stream, or, when the failing flush fell among the engine's delivered frames
            // (whose listing error is only the failure's cause), in the session's write-back
            // that follows it on the result stream. Which write meets that flush depends on
            // how the machine's load orders them.
            EXPECT_NE((r.out + r.err).find("Input/output error"), std::string::npos) << text_of(r);
        };
    };
    // Started with a long engine pass; `during` runs once the pass is under way, and the
    // removal has ended before `after` runs.
    const auto in_its_pass = [&](std::function<void(sp::Child&)> during, std::function<void()> after, int ends) {
        return [&, during, after, ends](const fs::path& project, const fs::path& versions) {
            const fs::path out_file = q.tmp / "fault.out", err_file = q.tmp / "fault.err";
            sp::Child job = spawn_into(removal_argv(project, 400), out_file, err_file);
            for (int i = 0; i < 1200 && !in_engine_pass(versions, 1); ++i) std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(in_engine_pass(versions, 1)) << "the removal never got into its engine pass\n"
                                                     << tsy::testing::read_file(err_file);
            std::this_thread::sleep_for(300ms);
            during(job);
            const std::optional<int> ended = job.wait(120000ms);
            after();
            const std::string err = tsy::testing::read_file(err_file);
            ASSERT_TRUE(ended.has_value()) << "the removal did not end\n" << err;
            EXPECT_EQ(*ended, ends) << tsy::testing::read_file(out_file) << err;
        };
    };
    const Case cases[] = {
        {"a disk failing from its 3rd flush", failing_from_flush(3), "v002"},
        {"a disk failing from its 13th flush", failing_from_flush(13), "v002"},
        {"a share that stops answering in its engine pass",
         in_its_pass([&](sp::Child&) { disk.fail(ENOTCONN); }, [&] { disk.fail(0); }, 1), "v002"},
        {"stopped by a signal in its engine pass",
         in_its_pass([](sp::Child& job) { job.send_signal(SIGTERM); }, [] {}, -SIGTERM), "v003"},
        {"out of memory",
         [&](const fs::path& project, const fs::path&) {
             tsy::testing::write_file(oom_marker, "1\n");
             const sp::RunResult r = run_removal(project, 2);
             fs::remove(oom_marker);
             EXPECT_EQ(r.exit_code, 1) << text_of(r);
             EXPECT_NE(r.err.find("out of GPU memory"), std::string::npos) << text_of(r);
         },
         "v003"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = disk.root() / ("shot" + std::to_string(++n));
        fs::copy(q.project, project, fs::copy_options::recursive);
        const fs::path versions = project / "cleanup/Cleanup/layer_1";
        const auto whole = [&](const std::string& version) {
            EXPECT_TRUE(fs::is_regular_file(versions / version / "params.json")) << version;
            EXPECT_EQ(entries(versions / version / "frames").size(), static_cast<std::size_t>(kFrames)) << version;
        };
        const sp::RunResult first = run_removal(project, 2);
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        ASSERT_EQ(joined(entries(versions)), "v001");
        c.fault(project, versions);
        // What it left (a folder its failing storage kept it from removing) is no version.
        for (const std::string& left : entries(versions))
            EXPECT_TRUE(left == "v001" || !fs::exists(versions / left / "params.json")) << left;
        const sp::RunResult next = run_removal(project, 2);
        ASSERT_EQ(next.exit_code, 0) << text_of(next);
        EXPECT_EQ(joined(entries(versions)), "v001 " + std::string(c.next));
        whole("v001");
        whole(c.next);
    }
}

TEST(RunJobStopped, AnEdgeFixStoppedByASignalLeavesNoHalfMadeVersion) {
    constexpr int kEdgeFrames = 40;
    EdgeProject e(kEdgeFrames);
    const fs::path& tmp = e.tmp.path();
    const std::vector<std::string>& edge_fix = e.edge_fix;
    const fs::path& versions = e.versions;
    const auto frames_written = [&] { return e.frames_written(); };
    const fs::path out_file = tmp / "out", err_file = tmp / "err";
    sp::Child job = spawn_into(edge_fix, out_file, err_file);
    for (int i = 0; i < 1200 && frames_written() < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(frames_written(), 2u) << "the Edge Fix never wrote its frames\n" << tsy::testing::read_file(err_file);
    std::string out, err;
    ASSERT_NO_FATAL_FAILURE(stop_by_signal(job, SIGTERM, out_file, err_file, out, err));
    EXPECT_EQ(joined(entries(versions)), "") << "a half-made version stays\n" << err;

    std::vector<std::string> again(edge_fix.begin() + 1, edge_fix.end());
    const sp::RunResult next = app(again);
    EXPECT_EQ(next.exit_code, 0) << text_of(next);
    const std::vector<std::string> kept = entries(versions);
    ASSERT_EQ(kept.size(), 1u) << joined(kept);
    EXPECT_TRUE(fs::is_regular_file(versions / kept.front() / "params.json")) << kept.front();
    EXPECT_EQ(entries(versions / kept.front() / "frames").size(), static_cast<std::size_t>(kEdgeFrames));
}

// The user publishes a new review of the layer while an Edge Fix of it runs (the run stopped
// once it has written its first frames): the version is made from the review the run began
// with, frame for frame the same as a version made from that review alone.
TEST(RunJobBesideAnother, AnEdgeFixReadsOneReviewWhateverIsPublishedMeanwhile) {
    constexpr int kEdgeFrames = 12;
    EdgeProject e(kEdgeFrames);
    std::vector<std::string> again(e.edge_fix.begin() + 1, e.edge_fix.end());
    const sp::RunResult whole = app(again);
    ASSERT_EQ(whole.exit_code, 0) << text_of(whole);
    const std::vector<std::string> first = entries(e.versions);
    ASSERT_EQ(first.size(), 1u);
    const auto from_one_review = tsy::testing::files_by_name(e.versions / first[0] / "frames", ".exr");
    ASSERT_EQ(from_one_review.size(), static_cast<std::size_t>(kEdgeFrames)) << joined(entries(e.versions / first[0] / "frames"));

    const fs::path out_file = e.tmp / "out", err_file = e.tmp / "err";
    sp::Child job = spawn_into(e.edge_fix, out_file, err_file);
    for (int i = 0; i < 60000 && e.frames_written(1) < 1; ++i) std::this_thread::sleep_for(1ms);
    job.signal_group(SIGSTOP);
    if (e.frames_written(1) < 1 || e.frames_written(1) >= static_cast<std::size_t>(kEdgeFrames)) {
        job.signal_group(SIGKILL);
        job.wait(60000ms);
        FAIL() << "the run was not stopped between its first and last frame\n" << tsy::testing::read_file(err_file);
    }
    const fs::path wider = e.tmp / "wider";
    EdgeProject::write_review(wider, kEdgeFrames, 20);
    tsy::matte_review::publish::publish_review(e.project, 1, wider);
    job.signal_group(SIGCONT);
    const std::optional<int> ended = job.wait(120000ms);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, 0) << tsy::testing::read_file(out_file) << tsy::testing::read_file(err_file);
    const std::vector<std::string> made = entries(e.versions);
    ASSERT_EQ(made.size(), 2u) << joined(made);
    // The frames carry their version in their names: compared in frame order.
    const auto mixed = tsy::testing::files_by_name(e.versions / made[1] / "frames", ".exr");
    ASSERT_EQ(mixed.size(), from_one_review.size());
    int differing = 0;
    for (auto a = mixed.begin(), b = from_one_review.begin(); a != mixed.end(); ++a, ++b) differing += a->second != b->second;
    EXPECT_EQ(differing, 0) << "frames of the version differ from those made from the first review alone";
}

// One writing job per project, whoever runs it: a removal started while another job
// writes the project (a track from another application, a farm request on this machine)
// is refused naming that job and makes nothing; once that job has ended, it runs.
TEST(RunJobBesideAnother, AJobOnAProjectAnotherJobWritesIsRefusedNamingIt) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    const fs::path lease_file = q.project / ".renderhost.lease";
    const fs::path versions = q.project / "cleanup/Cleanup/layer_1";
    const std::vector<std::string> removal = {"run-job", q.project.string(), "--kind", "void_cleanup", "--params",
                                              R"({"layer_id": 1, "prompt": "an empty quay", "num_inference_steps": 2})"};
    struct Case {
        const char* name;
        std::function<sp::Child()> start;  // the job that holds the project
        std::string holder;                // its name in the refusal
        bool ends_by_itself;
    };
    const Case cases[] = {
        {"a track from another application",
         [&] {
             std::ofstream(fault_file) << R"({"frame_delay_ms": 700})";
             return spawn_into({TESSALY_APP, "run-job", q.project.string()}, q.tmp / "track-out", q.tmp / "track-err");
         },
         "tessaly-app run-job sam3_track", true},
        {"a farm request",
         [&] {
             sp::Child sleeper = sp::spawn({.argv = {"/bin/sleep", "120"}});
             char ns[128];
             const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
             const tsy::Json owner = {
                 {"host", "farm-node"}, {"pid", sleeper.pid()}, {"session", "00000000cafecafe"},
                 {"boot", tsy::atomic_io::boot_id()}, {"pid_ns", std::string(ns, n > 0 ? static_cast<std::size_t>(n) : 0)},
                 {"pid_start", static_cast<long long>(tsy::atomic_io::process_start_ticks(sleeper.pid()).value_or(0))}};
             tsy::testing::write_file(lease_file,
                                      tsy::json::dumps(tsy::Json{{"request", "shot010.json.claimed"}, {"owner", owner}}));
             return sleeper;
         },
         "shot010.json.claimed", false},
    };
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp::Child holder = c.start();
        for (int i = 0; i < 1200 && !fs::exists(lease_file); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(lease_file)) << "the holding job never took the project";
        const sp::RunResult refused = app(removal);
        EXPECT_NE(refused.exit_code, 0) << text_of(refused);
        EXPECT_NE(refused.err.find("is busy: the job \"" + c.holder + "\""), std::string::npos) << text_of(refused);
        EXPECT_EQ(entries(versions).size(), made) << "the refused job made a version: " << joined(entries(versions));
        if (c.ends_by_itself) {
            const std::optional<int> ended = holder.wait(120000ms);
            ASSERT_EQ(ended, std::optional<int>(0)) << tsy::testing::read_file(q.tmp / "track-err");
            fs::remove(fault_file);
            EXPECT_FALSE(fs::exists(lease_file)) << "the finished job gave the project up";
        } else {
            holder.kill();
            holder.wait();
        }
        const sp::RunResult next = app(removal);
        EXPECT_EQ(next.exit_code, 0) << text_of(next);
        EXPECT_NE(next.out.find(": completed\n"), std::string::npos) << text_of(next);
        EXPECT_EQ(entries(versions).size(), ++made) << joined(entries(versions));
        EXPECT_FALSE(fs::exists(lease_file));
    }
}

// The child processes of `pid` whose program name is `comm`.
std::vector<pid_t> children_named(pid_t pid, const std::string& comm) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        for (pid_t child; in >> child;) {
            std::string name = tsy::testing::read_file("/proc/" + std::to_string(child) + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            if (name == comm) out.push_back(child);
        }
    }
    return out;
}


// A matting job whose matting host hangs (stopped outright, deaf to its stop file and to
// SIGTERM) and which is then stopped by a signal: the hung host is ended, the job settles
// as cancelled with no matte transaction left open, and the program ends by the signal.
TEST(RunJobStopped, AMattingJobWhoseHostHangsEndsByTheSignalAndTakesTheHostWithIt) {
    Quay q;
    ASSERT_FALSE(q.project.empty());
    const sp::RunResult track = app({"run-job", q.project.string()});
    ASSERT_EQ(track.exit_code, 0) << text_of(track);
    const fs::path out_file = q.tmp / "out", err_file = q.tmp / "err";
    sp::Child job = spawn_into({TESSALY_APP, "run-job", q.project.string(), "--kind", "mematte_alpha"}, out_file,
                               err_file);
    std::vector<pid_t> hosts;
    // Waited for with a long bound: a loaded machine can take many seconds to start it.
    for (int i = 0; i < 12000 && hosts.empty(); ++i) {
        hosts = children_named(job.pid(), "alphahost");
        if (hosts.empty()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(hosts.size(), 1u) << "the job never started its matting host\n" << tsy::testing::read_file(err_file);
    const pid_t host = hosts.front();
    ::kill(host, SIGSTOP);
    std::this_thread::sleep_for(300ms);
    std::string out, err;
    ASSERT_NO_FATAL_FAILURE(stop_by_signal(job, SIGTERM, out_file, err_file, out, err));
    EXPECT_NE(err.find("SIGTERM received: cancelling the job"), std::string::npos) << err;
    for (int i = 0; i < 1200 && tsy::testing::process_lives(host); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tsy::testing::process_lives(host)) << "the hung matting host outlived the program";
    if (tsy::testing::process_lives(host)) ::kill(host, SIGKILL);
    std::vector<std::string> journals;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(q.project, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().parent_path().filename() == "matte_transactions" && it->path().extension() == ".json")
            journals.push_back(it->path().string());
    EXPECT_EQ(joined(journals), "") << "a matte transaction was left open";
}

// The masks of a layer's folder that a track record stamps, each with the file it is
// (device, inode and time of its last write): a mask made again is another file.
std::map<std::string, std::string> stamped_masks(const fs::path& layer_dir) {
    std::map<std::string, std::string> out;
    const fs::path record_file = layer_dir / ".track_record.json";
    if (!fs::exists(record_file)) return out;
    const tsy::Json record = tsy::json::loads(tsy::testing::read_file(record_file));
    if (!record.contains("objects") || !record["objects"].is_object()) return out;
    for (const auto& [obj, entry] : record["objects"].items()) {
        if (!entry.is_object() || !entry.contains("stamps")) continue;
        for (const auto& [disk, stamp] : entry["stamps"].items()) {
            const fs::path mask = layer_dir / ("layer_1." + disk + ".png");
            struct stat st {};
            if (::stat(mask.c_str(), &st) != 0) continue;
            out[disk] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "@" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
    }
    return out;
}

// A track cut short, killed outright (as an out-of-memory killer or a preempting scheduler
// does) or stopped by a signal, at a quarter, half-way and just after it said it was done:
// the next run makes only the masks the cut-short one had not made. The layer is prompted
// by a box drawn between pixels, which the track snaps to the search's box: the masks are
// made from the snapped keyframe, and a killed track must leave that keyframe in the
// project, or the next run finds every mask made from another box and makes them all again.
TEST(RunJobKilled, ACutShortTrackLeavesTheNextRunOnlyTheMissingMasks) {
    // The track stamps its masks as they land, a batch at a time: the signal comes once a
    // quarter (or half) of the clip's masks carry their stamps.
    constexpr int kTrackFrames = 64;
    struct Case {
        const char* what;
        int sig;
        int stamped;  // stamped masks before the signal; 0: once it said "Done!"
    };
    const Case cases[] = {
        {"killed at a quarter", SIGKILL, kTrackFrames / 4}, {"killed half-way", SIGKILL, kTrackFrames / 2},
        {"killed once done", SIGKILL, 0},                   {"stopped at a quarter", SIGTERM, kTrackFrames / 4},
        {"stopped half-way", SIGTERM, kTrackFrames / 2},    {"stopped once done", SIGTERM, 0},
    };
    Quay q({.frames = kTrackFrames,
            .plate = {96, 48},
            .radius = 10,
            .start = {12, 24},
            .step = {1, 0},
            .projects = static_cast<int>(std::size(cases)),
            .prompt = {"--box", "0.0240", "0.2770", "0.2330", "0.7230"}});
    ASSERT_EQ(q.projects.size(), std::size(cases));
    const fs::path fault_file = q.segmentation_faults();
    ASSERT_FALSE(fault_file.empty()) << "no segmentation checkpoint under " << (q.tmp / "models");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path& project = q.projects[i];
        const fs::path layer_dir = project / "alpha/Hard/layer_1";
        std::ofstream(fault_file) << R"({"frame_delay_ms": 100})";
        const fs::path out_file = q.tmp / ("out-cut-" + std::to_string(i));
        const fs::path err_file = q.tmp / ("err-cut-" + std::to_string(i));
        sp::Child job = spawn_into({TESSALY_APP, "run-job", project.string()}, out_file, err_file);
        const auto reached = [&] {
            if (c.stamped == 0) return tsy::testing::read_file(err_file).find("Done! ") != std::string::npos;
            return stamped_masks(layer_dir).size() >= static_cast<std::size_t>(c.stamped);
        };
        for (int t = 0; t < 4800 && !reached(); ++t) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(reached()) << "the track never got that far\n" << tsy::testing::read_file(err_file);
        if (c.sig == SIGKILL) job.signal_group(SIGKILL);
        else job.send_signal(c.sig);
        ASSERT_TRUE(job.wait(60000ms).has_value()) << "the signalled program did not end";
        // A killed program's server sees its parent gone and ends; what it streamed until
        // then is the next run's to salvage.
        const fs::path inflight = project / "alpha/Hard/_inflight";
        std::size_t streamed = flat_masks(inflight).size();
        for (int quiet = 0; quiet < 20; ++quiet) {
            std::this_thread::sleep_for(100ms);
            if (flat_masks(inflight).size() != streamed) {
                streamed = flat_masks(inflight).size();
                quiet = 0;
            }
        }
        const std::map<std::string, std::string> kept = stamped_masks(layer_dir);
        EXPECT_GE(kept.size(), static_cast<std::size_t>(c.stamped)) << "the cut-short track stamped what it made";

        fs::remove(fault_file);
        const sp::RunResult next = app({"run-job", project.string()});
        ASSERT_EQ(next.exit_code, 0) << text_of(next);
        const std::map<std::string, std::string> after = stamped_masks(layer_dir);
        EXPECT_EQ(after.size(), static_cast<std::size_t>(kTrackFrames)) << next.err;
        for (const auto& [disk, file] : kept) {
            const auto now = after.find(disk);
            ASSERT_NE(now, after.end()) << "frame " << disk << " lost its mask";
            EXPECT_EQ(now->second, file) << "frame " << disk << " was made again\n" << next.err;
        }
        // And a run after a finished one has nothing left to make.
        const std::map<std::string, std::string> finished = after;
        const sp::RunResult again = app({"run-job", project.string()});
        ASSERT_EQ(again.exit_code, 0) << text_of(again);
        EXPECT_EQ(stamped_masks(layer_dir), finished) << again.err;
    }
}

}  // namespace app_interrupt_test
