// The Edge Fix run: its entry's refusals, the run writer's folder, frames, proxies and
// record, cancellation and failures on the way, and concurrent runs on one layer.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <OpenEXR/ImfThreading.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/tests/icc_profiles.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/bordergrow/edge_frame.h"
#include "backend/bordergrow/edge_run.h"
#include "backend/project/clip_meta.h"
#include "backend/shotmemo/clip_asset.h"

namespace tsy::bordergrow {
namespace edge_run_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int ROWS = 24, COLS = 32;

class Session : public RunSession {
public:
    std::map<std::int64_t, std::string> uids{{7, "uid-7"}};
    std::optional<RunLayer> get_layer(const Json& id) const override {
        if (!id.is_number_integer()) return std::nullopt;
        const auto it = uids.find(id.get<std::int64_t>());
        if (it == uids.end()) return std::nullopt;
        return RunLayer{it->first, it->second};
    }
};

// A clip tree: PNG master frames, a Soft for layer 7 in its review repair folder.
struct Clip {
    TempDir tmp{"edge-run"};
    fs::path root = tmp.path() / "Shot";
    fs::path master = root / "source/plate_1/frames";
    fs::path soft = root / "review/layer_7/.review_fix";
    shotmemo::ClipEntry entry;

    explicit Clip(int first = 1001, int last = 1005, bool with_soft = true) {
        for (int n = first; n <= last; ++n) add_frame(n, with_soft);
        entry.name = "Shot";
        entry.root_path = root.string();
        entry.input_asset = shotmemo::ClipAsset(master.string(), shotmemo::ASSET_SEQUENCE);
    }

    void add_frame(int n, bool with_soft = true, bool subject = true) {
        fs::create_directories(master);
        cv::Mat plate(ROWS, COLS, CV_8UC3, cv::Scalar(40, 160, 30));  // BGR green screen
        cv::Mat alpha(ROWS, COLS, CV_8U, cv::Scalar(0));
        if (subject) {
            cv::circle(plate, {COLS / 2, ROWS / 2}, 7, cv::Scalar(40, 60, 200), cv::FILLED);
            cv::circle(alpha, {COLS / 2, ROWS / 2}, 8, cv::Scalar(128), cv::FILLED);
            cv::circle(alpha, {COLS / 2, ROWS / 2}, 6, cv::Scalar(255), cv::FILLED);
        }
        ASSERT_TRUE(cv::imwrite((master / fmt::format("frame_{:06d}.png", n)).string(), plate));
        if (with_soft) {
            fs::create_directories(soft);
            ASSERT_TRUE(cv::imwrite((soft / fmt::format("alpha_{:06d}.png", n)).string(), alpha));
        }
    }

    fs::path run(int v) const { return root / fmt::format("cleanup/edge_extend/layer_7/v{:03d}", v); }
};

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The clip's master as the import makes it from the plate's `stills`, named as the clip
// names its frames.
void master_from(const Clip& clip, const fs::path& stills) {
    for (const auto& e : fs::directory_iterator(clip.master)) fs::remove(e.path());
    tsy::jpeg_proxy::ensure_png_master(
        {.clip_root = clip.root, .source = stills, .frame_number_start = 1001, .master_dir = clip.master});
    for (int n = 1001; n <= 1002; ++n)
        fs::rename(clip.master / fmt::format("frame_{:04d}.png", n), clip.master / fmt::format("frame_{:06d}.png", n));
}

// A solid core: the Soft of frames 1001 and 1002 (of `size`) opaque over `core` and two
// pixels around it.
void opaque_soft_over(const Clip& clip, const cv::Rect& core, cv::Size size = {COLS, ROWS}) {
    for (int n = 1001; n <= 1002; ++n) {
        cv::Mat alpha(size, CV_8U, cv::Scalar(0));
        alpha(cv::Rect(core.x - 2, core.y - 2, core.width + 4, core.height + 4)).setTo(255);
        ASSERT_TRUE(cv::imwrite((clip.soft / fmt::format("alpha_{:06d}.png", n)).string(), alpha));
    }
}

// A scripted frame call for the duration of a scope.
struct ScriptedFrames {
    explicit ScriptedFrames(detail::FrameCall call, bool side_by_side = false) {
        detail::set_frame_call(std::move(call), side_by_side);
    }
    ~ScriptedFrames() { detail::set_frame_call(nullptr); }
};

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuzevuzidError& e) {
        return e.what();
    }
    return "(no refusal)";
}

TEST(EdgeRun, WritesAVersionedRunWithItsRecordLast) {
    Clip clip;
    Session session;
    progress::ProgressContext ctx;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    ctx.on_progress = [&](const progress::ProgressReport& r) { reports.push_back({r.current, r.total}); };
    const fs::path dir = run_edge_extend(clip.entry, &ctx, &session, {.layer_id = 7, .settings = {.extend_px = 4}});
    EXPECT_EQ(dir, clip.run(1));
    EXPECT_EQ(ctx.pipeline_name, "Edge Fix");
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}};
    EXPECT_EQ(reports, expected);

    std::vector<std::string> frames, proxies;
    for (int n = 1001; n <= 1005; ++n) {
        frames.push_back(fmt::format("TSY_edge_extend_layer_7_v001_{:06d}.exr", n));
        proxies.push_back(fmt::format("proxy_{:06d}.jpg", n));
    }
    proxies.insert(proxies.begin(), ".done");
    EXPECT_EQ(files_in(dir / "frames"), frames);
    EXPECT_EQ(files_in(dir / "proxy"), proxies);
    for (int n = 1001; n <= 1005; ++n) {
        const cv::Mat exr = cv::imread((dir / "frames" / frames[n - 1001]).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(exr.channels(), 4);
        const cv::Mat soft = cv::imread((clip.soft / fmt::format("alpha_{:06d}.png", n)).string(), cv::IMREAD_UNCHANGED);
        cv::Mat expected_alpha, got_alpha;
        soft.convertTo(expected_alpha, CV_32F, 1.0 / 255);
        cv::extractChannel(exr, got_alpha, 3);
        EXPECT_LT(cv::norm(got_alpha, expected_alpha, cv::NORM_INF), 1e-3);  // half precision
        // Straight colour: the red body keeps its colour (BGR order on disk).
        const cv::Vec4f centre = exr.at<cv::Vec4f>(ROWS / 2, COLS / 2);
        EXPECT_NEAR(centre[2], 200 / 255.0, 1e-2);
    }
    const Json record = *json_state::read(dir / "params.json");
    const std::vector<std::string> top = {"version", "engine", "layer_ids", "layer_uid", "params", "delivery"};
    EXPECT_EQ(keys_of(record), top);
    const std::vector<std::string> params = {
        "layer_ids", "input", "extend_px", "plate_encoding", "rebuild_edge", "edge_shift", "soft_shift",
        "soft_from", "edge_slice", "rim_join", "lift_thin", "soft_strength", "regularization", "method",
        "frame_range", "despill", "despill_full", "despill_device", "solver"};
    EXPECT_EQ(keys_of(record["params"]), params);
    EXPECT_EQ(record["version"], 1);
    EXPECT_EQ(record["engine"], "edge_extend");
    EXPECT_EQ(record["layer_uid"], "uid-7");
    EXPECT_EQ(record["params"]["input"], "plate_1");
    EXPECT_EQ(record["params"]["extend_px"], 4);
    EXPECT_EQ(record["params"]["solver"]["frames"], 5);
    EXPECT_EQ(record["delivery"]["first_frame"], 1001);
    EXPECT_EQ(record["delivery"]["last_frame"], 1005);
    EXPECT_EQ(record["delivery"]["frame_count"], 5);

    // The next run is the next version, and a context of its own names itself.
    EXPECT_EQ(run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}), clip.run(2));
    progress::ProgressContext named;
    named.pipeline_name = "Mine";
    run_edge_extend(clip.entry, &named, &session, {.layer_id = 7});
    EXPECT_EQ(named.pipeline_name, "Mine");
}

TEST(EdgeRun, TwoRunsAtOnceOnOneLayerGetTwoVersions) {
    Clip clip(1001, 1002);
    Session session;
    ScriptedFrames scripted([](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
    });
    std::vector<fs::path> dirs(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { dirs[i] = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); });
    for (auto& t : threads) t.join();
    std::sort(dirs.begin(), dirs.end());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dirs[i], clip.run(i + 1));
        EXPECT_EQ((*json_state::read(dirs[i] / "params.json"))["version"], i + 1);
    }
}

TEST(EdgeRun, EntryRefusals) {
    Session session;
    struct Case {
        const char* name;
        std::function<void(Clip&)> arrange;
        const RunSession* session;
        std::string message;  // the clip root stands for "@"
    };
    const std::vector<Case> cases = {
        // The clip answers no master folder for a missing one or a file: the clip's refusal,
        // before the layer is looked for.
        {"master missing before a missing layer", [](Clip& c) { fs::remove_all(c.master); }, nullptr,
         "clip 'Shot' cannot resolve frames dir"},
        {"master is a file",
         [](Clip& c) {
             fs::remove_all(c.master);
             testing::write_file(c.master, "x");
         },
         &session, "clip 'Shot' cannot resolve frames dir"},
        {"no input", [](Clip& c) { c.entry.input_asset.reset(); }, &session, "clip 'Shot' cannot resolve frames dir"},
        {"no session", [](Clip&) {}, nullptr, "layer 7 not found"},
        {"no Soft", [](Clip& c) { fs::remove_all(c.soft); }, &session,
         // Named by the folder to fill and what goes there, not by a step of the desktop application.
         "No Soft on layer 7: Edge Fix reads the layer's Soft mattes from @/review/layer_7/.review_fix; fill that "
         "folder with the layer's soft matte frames (for example a copy of @/alpha/Soft/layer_7/*.png after run-job "
         "--kind mematte_alpha) and run Edge Fix again"},
    };
    for (const Case& c : cases) {
        Clip clip;
        c.arrange(clip);
        std::string message = c.message;
        for (auto at = message.find('@'); at != std::string::npos; at = message.find('@', at + clip.root.string().size()))
            message.replace(at, 1, clip.root.string());
        EXPECT_EQ(refusal([&] { run_edge_extend(clip.entry, nullptr, c.session, {.layer_id = 7}); }), message)
            << c.name;
        EXPECT_FALSE(fs::exists(clip.root / "cleanup")) << c.name;
    }
}

TEST(EdgeRun, WriterRefusesBeforeAnyFolder) {
    Session session;
    {
        // No pairs: a range past the plate frames.
        Clip clip;
        const soft_matte::SoftSource soft{clip.soft.parent_path(), clip.soft};
        const std::string m = refusal([&] {
            write_edge_extend_run(clip.root, {7, "uid-7"}, &session, clip.master, soft,
                                  {.frame_range = FrameRange{10, 20}});
        });
        EXPECT_EQ(m.rfind("no plate/alpha pairs to process (plate=" + clip.master.string() + ", alpha=", 0), 0u) << m;
        EXPECT_FALSE(fs::exists(clip.root / "cleanup"));
    }
    {
        // A hole from 1005 to 1007.
        Clip clip;
        clip.add_frame(1007);
        EXPECT_EQ(refusal([&] { run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); }),
                  "the matte jumps from frame 1005 to 1007: an Edge Fix run covers one unbroken range -- matte the "
                  "missing frames or set IN/OUT to a range that has them all");
        EXPECT_FALSE(fs::exists(clip.root / "cleanup"));
    }
    {
        Clip clip;
        EXPECT_EQ(refusal([&] {
                      run_edge_extend(clip.entry, nullptr, &session,
                                      {.layer_id = 7, .settings = {.plate_encoding = "rec709"}});
                  }),
                  "unknown plate_encoding 'rec709' (known: ('linear', 'srgb'))");
        EXPECT_FALSE(fs::exists(clip.root / "cleanup"));
    }
}

// A run that is cancelled or fails on the way drops its own version folder: no half-made
// version stays, and the next run makes a whole one.
TEST(EdgeRun, AStopOrAFailureOnTheWayLeavesNoHalfMadeVersion) {
    Session session;
    struct Case {
        const char* name;
        int cancel_at_check;  // 1-based; 0 never
        std::function<void(Clip&)> spoil;
        std::string message;  // empty: a cancellation
    };
    const std::vector<Case> cases = {
        {"cancel before frame 2", 3, {}, ""},
        {"cancel at the final check", 6, {}, ""},
        {"unreadable plate at 3", 0, [](Clip& c) { testing::write_file(c.master / "frame_001004.png", "no png"); },
         "could not read plate frame "},
        {"unreadable Soft frame", 0,
         [](Clip& c) { testing::write_file(c.soft / "alpha_001004.png", "no png"); },
         "could not read frame 1004 of the Soft"},
    };
    for (const Case& c : cases) {
        Clip clip;
        if (c.spoil) c.spoil(clip);
        progress::ProgressContext ctx;
        int checks = 0;
        ctx.cancel_source = [&] { return c.cancel_at_check > 0 && ++checks >= c.cancel_at_check; };
        try {
            run_edge_extend(clip.entry, &ctx, &session, {.layer_id = 7});
            ADD_FAILURE() << c.name << ": the run finished";
        } catch (const JobCancelledError&) {
            EXPECT_TRUE(c.message.empty()) << c.name;
        } catch (const RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(clip.run(1))) << c.name;
        if (c.spoil) continue;
        // The number stays used; the next run is whole.
        EXPECT_EQ(run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}), clip.run(2)) << c.name;
        EXPECT_EQ(files_in(clip.run(2) / "frames").size(), 5u) << c.name;
        EXPECT_EQ(files_in(clip.run(1).parent_path()), (std::vector<std::string>{".runs.lock", ".runs_seen", "v002"}))
            << c.name;
    }
}

// A frame's plate and Soft are read ahead side by side: a failed read is raised at its own
// frame's turn, after the frames before it were processed, the lowest frame's first and,
// within a frame, the Soft's before the plate's.
TEST(EdgeRun, AFailedReadAheadIsRaisedAtItsFramesTurn) {
    Session session;
    struct Case {
        const char* name;
        std::set<int> bad_plates, bad_softs;  // frame numbers
        std::string message, names;  // the refusal starts with `message` and names `names`
        int processed;                // frames processed before the failure
    };
    const std::string plate = "could not read plate frame ";
    const std::vector<Case> cases = {
        {"the plate of 1003", {1003}, {}, plate, "frame_001003.png", 2},
        {"the Soft of 1003", {}, {1003}, "could not read frame 1003 of the Soft", "", 2},
        {"both of 1003", {1003}, {1003}, "could not read frame 1003 of the Soft", "", 2},
        {"the plate of 1002, the Soft of 1004", {1002}, {1004}, plate, "frame_001002.png", 1},
        {"the Soft of 1002, the plate of 1003", {1003}, {1002}, "could not read frame 1002 of the Soft", "", 1},
        {"the last plate", {1005}, {}, plate, "frame_001005.png", 4},
        {"both of the first frame", {1001}, {1001}, "could not read frame 1001 of the Soft", "", 0},
    };
    for (const Case& c : cases) {
        Clip clip;
        for (const int n : c.bad_plates) testing::write_file(clip.master / fmt::format("frame_{:06d}.png", n), "no png");
        for (const int n : c.bad_softs) testing::write_file(clip.soft / fmt::format("alpha_{:06d}.png", n), "no png");
        std::atomic<int> calls{0};
        ScriptedFrames scripted([&calls](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
            ++calls;
            return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
        });
        const std::string message = refusal([&] { run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); });
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(c.names), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(calls.load(), c.processed) << c.name;
        EXPECT_FALSE(fs::exists(clip.run(1))) << c.name;
    }
}

// The writes of two frames run at once: whichever frames' writes fail, and whatever fails
// after them, the lowest failing frame is the one reported and no version is left.
TEST(EdgeRun, AFailedWriteAmongThoseInFlightReportsTheLowestFrameAndLeavesNoVersion) {
    Session session;
    struct Case {
        const char* name;
        std::set<int> bad_writes;  // 1-based frame calls whose matte does not match the colour
        int failing_call;          // 1-based frame call that throws; 0 none
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the third write", {3}, 0, "frame 1003:"},
        {"the third and fourth writes", {3, 4}, 0, "frame 1003:"},
        {"the last write", {5}, 0, "frame 1005:"},
        {"the fourth write, then the fifth frame", {4}, 5, "frame 1004:"},
        {"the fifth frame after good writes", {}, 5, "the fifth frame failed"},
    };
    for (const Case& c : cases) {
        Clip clip;
        std::atomic<int> calls{0};
        ScriptedFrames scripted([&c, &calls](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
            const int call = ++calls;
            if (call == c.failing_call) throw RuzevuzidError("the fifth frame failed");
            cv::Mat matte = a.clone();
            if (c.bad_writes.count(call)) matte = cv::Mat(a.rows + 1, a.cols, CV_32F, cv::Scalar(0));
            return std::pair<cv::Mat, cv::Mat>{p.clone(), matte};
        });
        try {
            run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
            ADD_FAILURE() << c.name << ": the run finished";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(fs::exists(clip.run(1))) << c.name;
    }
}

// A host whose free memory the test sets, read as this process's while the fixture lives.
struct FakeHost {
    fs::path root = fs::temp_directory_path() / ("edge-run-host-" + std::to_string(::getpid()));
    explicit FakeHost(std::int64_t available_mib) {
        fs::create_directories(root);
        testing::write_file(root / "cgroup", "0::/\n");
        testing::write_file(root / "mountinfo", "");
        available(available_mib);
        memory_budget::detail::set_sources({root / "cgroup", root / "mountinfo", root / "meminfo"});
    }
    ~FakeHost() {
        memory_budget::detail::set_sources({"", "", ""});
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Changed while the run reads it (two frames are processed at once).
    void available(std::int64_t mib) const {
        testing::replace_file(root / "meminfo", "MemAvailable: " + std::to_string(mib * 1024) + " kB\n");
    }
};

// Frames `first` to `last` of the clip made 2000x1000, a disc in the middle of the matte.
void large_frames(const Clip& clip, int first, int last) {
    for (int n = first; n <= last; ++n) {
        cv::Mat plate(1000, 2000, CV_8UC3, cv::Scalar(40, 160, 30));
        cv::Mat alpha(1000, 2000, CV_8U, cv::Scalar(0));
        cv::circle(alpha, {1000, 500}, 300, cv::Scalar(255), cv::FILLED);
        ASSERT_TRUE(cv::imwrite((clip.master / fmt::format("frame_{:06d}.png", n)).string(), plate));
        ASSERT_TRUE(cv::imwrite((clip.soft / fmt::format("alpha_{:06d}.png", n)).string(), alpha));
    }
}

// A run that began reading ahead and writing behind and on a later frame finds no room for
// that goes on one frame at a time and delivers every frame. What it learned it needs is the
// overlapped peak, which a busy machine raises (more of each frame's work in flight at once;
// here the first frame takes 600 MB for a moment), and a node sized near the run's need
// has room for its frames one by one: refusing there failed a farm job that fits.
TEST(EdgeRun, ARunShortOfRoomForFramesInFlightGoesOnOneFrameAtATime) {
    Session session;
    Clip clip;
    large_frames(clip, 1001, 1005);
    FakeHost host(4096);
    std::atomic<int> calls{0};
    ScriptedFrames scripted([&](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
        if (++calls == 1) {
            std::vector<char> burst(std::size_t{600} << 20);
            std::memset(burst.data(), 1, burst.size());
            // Frames of 2000x1000 one at a time need about 170 MiB.
            host.available(300);
        }
        return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
    });
    EXPECT_EQ(refusal([&] { run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); }), "(no refusal)");
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(files_in(clip.run(1) / "frames").size(), 5u);
}

// The frames written at once share the image library's one pool: a run writing three
// frames behind has a thread for every chunk of them all (as far as the cores go), not for
// one frame's, whose chunks the other frames' would otherwise wait behind.
TEST(EdgeRun, TheFramesWrittenAtOnceHaveAThreadForEachOfTheirChunks) {
    Session session;
    Clip clip(1001, 1003);
    // 1000 rows: four chunks of 256 lines a frame.
    large_frames(clip, 1001, 1003);
    // Room for three writes behind.
    FakeHost host(4096);
    ScriptedFrames scripted([](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
        return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
    });
    Imf::setGlobalThreadCount(0);
    EXPECT_EQ(refusal([&] { run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); }), "(no refusal)");
    EXPECT_EQ(files_in(clip.run(1) / "frames").size(), 3u);
    EXPECT_EQ(Imf::globalThreadCount(), std::min(3 * 4, std::max(4, cpu_budget::usable_cores())));
}

// A frame is processed beside the next ones, as many as the room holds (up to four), and
// the frames come out as they do one at a time: nothing a frame's processing keeps is
// carried to another.
TEST(EdgeRun, FramesAreProcessedAtOnceAsTheRoomHoldsThemAndComeOutTheSame) {
    Session session;
    struct Case {
        const char* name;
        std::int64_t available_mib;
        int at_once;  // the most frames processed at once
    };
    const Case cases[] = {
        {"room for four", 4096, 4},
        // Room for reading and writing three frames, and for a second frame processed but
        // not a third (about 710 and 895 MiB with their margin).
        {"room for two", 780, 2},
        // Room for reading and writing three frames (about 525 MiB), not for a second frame
        // processed.
        {"room for one", 600, 1},
    };
    std::vector<std::vector<std::string>> made;  // each case's frame files, named and read
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(1001, 1004);
        // Frames of 2000x1000: a textured plate, a soft disc moving across it.
        cv::RNG rng(7);
        for (int n = 1001; n <= 1004; ++n) {
            cv::Mat plate(1000, 2000, CV_8UC3);
            rng.fill(plate, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
            cv::Mat alpha(1000, 2000, CV_8U, cv::Scalar(0));
            cv::circle(alpha, {700 + 40 * (n - 1001), 500}, 260, cv::Scalar(128), cv::FILLED);
            cv::circle(alpha, {700 + 40 * (n - 1001), 500}, 230, cv::Scalar(255), cv::FILLED);
            ASSERT_TRUE(cv::imwrite((clip.master / fmt::format("frame_{:06d}.png", n)).string(), plate));
            ASSERT_TRUE(cv::imwrite((clip.soft / fmt::format("alpha_{:06d}.png", n)).string(), alpha));
        }
        FakeHost host(c.available_mib);
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0, running = 0, most = 0;
        ScriptedFrames scripted([&](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions& o) {
            {
                // The first frame waits for the next ones to start beside it, as many as the
                // room holds (a moment where none is to).
                std::unique_lock<std::mutex> lock(mutex);
                most = std::max(most, ++running);
                changed.notify_all();
                if (calls++ == 0)
                    changed.wait_for(lock, c.at_once > 1 ? std::chrono::seconds(30) : std::chrono::milliseconds(300),
                                     [&] { return most >= std::max(2, c.at_once); });
            }
            std::pair<cv::Mat, cv::Mat> out = process_edge_extend_frame(p, a, o);
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            return out;
        }, /*side_by_side=*/true);
        EXPECT_EQ(refusal([&] { run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}); }), "(no refusal)");
        EXPECT_EQ(most, c.at_once);
        std::vector<std::string> frames;
        for (const std::string& name : files_in(clip.run(1) / "frames"))
            frames.push_back(name + ": " + testing::read_file(clip.run(1) / "frames" / name));
        EXPECT_EQ(frames.size(), 4u);
        made.push_back(std::move(frames));
    }
    for (std::size_t k = 0; k + 1 < made.size(); ++k)
        EXPECT_TRUE(made[k] == made.back()) << "the frames processed " << cases[k].name
                                            << " differ from those made one at a time";
}

// A killed run leaves its folder without a record and without a holder: the next run
// removes it, however young, and leaves a folder a live run holds and a finished run.
TEST(EdgeRun, TheNextRunSweepsWhatAKilledRunLeft) {
    Clip clip(1001, 1002);
    Session session;
    EXPECT_EQ(run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7}), clip.run(1));
    fs::create_directories(clip.run(2) / "frames");
    testing::write_file(clip.run(2) / "frames" / "TSY_edge_extend_layer_7_v002_001001.exr", "half");
    fs::create_directories(clip.run(3) / "frames");
    const int held = ::open(clip.run(3).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const fs::path next = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
    ::close(held);
    EXPECT_EQ(next, clip.run(4));
    EXPECT_EQ(files_in(clip.run(1).parent_path()),
              (std::vector<std::string>{".runs.lock", ".runs_seen", "v001", "v003", "v004"}));
    EXPECT_TRUE(fs::exists(clip.run(1) / "params.json"));
}

// Two hosts over one shared project folder, each in namespaces of its own with equal pids:
// host A's Edge Fix is lost mid-run (its node gone whole, or suspended past the lease), with
// half a version and its review-read copy on disk. A rerun from another host, or from A's
// host back freshly started, completes with one whole version; the lost run's half version
// and copy are settled by their owner records' stillness, never by a pid. A suspended run
// that wakes after that publishes nothing.
TEST(EdgeRun, ARerunAfterALostNodeCompletesWithOneWholeVersion) {
    if (const std::string why = testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        const char* rerun_on;
        bool suspended;  // stopped past the lease, woken once the rerun is done
    };
    const std::vector<Case> cases = {
        {"the node lost, the rerun on another host", "hostb", false},
        {"the node lost, back freshly started with the same pids", "hosta", false},
        {"the node suspended past the lease", "hostb", true},
    };
    // The hosts are forked from this process: the image library's pool, which an earlier
    // test may have started, is let go first, as a session's is before its fork (its
    // threads would not follow into a host, and its writes would wait for them).
    Imf::setGlobalThreadCount(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(1001, 1008);
        Session session;
        const fs::path reads = clip.root / ".tessaly/review_reads";
        testing::HostProcess a("hosta", [&] {
            int frames = 0;
            ScriptedFrames stall([&](const cv::Mat& plate, const cv::Mat& alpha, const EdgeExtendOptions& o) {
                if (++frames == 4) {
                    testing::write_file(clip.root / "a.half", "");
                    while (!fs::exists(clip.root / "a.go")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return process_edge_extend_frame(plate, alpha, o);
            });
            run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
            return 0;
        });
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(clip.root / "a.half"); }));
        ASSERT_TRUE(testing::eventually([&] { return !files_in(clip.run(1) / "frames").empty(); }));
        ASSERT_FALSE(fs::is_empty(reads));
        if (c.suspended) {
            a.signal(SIGSTOP);
        } else {
            a.signal(SIGKILL);
            a.wait();
        }
        testing::HostProcess b(c.rerun_on, [&] {
            const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
            return dir == clip.run(2) ? 0 : 2;
        });
        EXPECT_EQ(b.wait(), 0);
        EXPECT_EQ(files_in(clip.run(2) / "frames").size(), 8u);
        EXPECT_TRUE(fs::exists(clip.run(2) / "params.json"));
        EXPECT_EQ(files_in(clip.run(1).parent_path()), (std::vector<std::string>{".runs.lock", ".runs_seen", "v002"}));
        EXPECT_TRUE(fs::is_empty(reads)) << files_in(reads).size();
        if (!c.suspended) continue;
        testing::write_file(clip.root / "a.go", "");
        a.signal(SIGCONT);
        EXPECT_NE(a.wait(), 0);
        EXPECT_EQ(files_in(clip.run(1).parent_path()), (std::vector<std::string>{".runs.lock", ".runs_seen", "v002"}));
        EXPECT_TRUE(fs::is_empty(reads));
    }
}

TEST(EdgeRun, RecordTable) {
    Session session;
    const Json best = foreground_estimation::best_method();
    const auto one_report = [](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions& o) {
        o.cache->extra.set("solver_report", Json{{"method", "scripted"}, {"iterations", 3}});
        return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
    };
    struct Case {
        const char* name;
        int frames;
        EdgeRunSettings settings;
        std::optional<FrameRange> range;
        detail::FrameCall call;
        std::function<void(const Json&)> check;
    };
    const std::vector<Case> cases = {
        {"defaults", 3, {}, std::nullopt, one_report,
         [&](const Json& r) {
             const Json& p = r["params"];
             EXPECT_EQ(p["extend_px"], 0);
             EXPECT_EQ(p["plate_encoding"], "srgb") << "the master of a clip without a recipe";
             EXPECT_EQ(json::dumps(p["rebuild_edge"]), "0.0");
             EXPECT_EQ(json::dumps(p["soft_from"]), "4.0");
             EXPECT_EQ(p["edge_slice"], "colour");
             EXPECT_EQ(p["rim_join"], "crossfade");
             EXPECT_EQ(p["lift_thin"], false);
             EXPECT_EQ(p["soft_strength"], 0.5);
             EXPECT_EQ(p["regularization"], 0.001);
             EXPECT_EQ(p["method"], best);
             EXPECT_TRUE(p["frame_range"].is_null());
             EXPECT_EQ(p["despill_device"], "cpu");
             EXPECT_EQ(p["solver"], (Json{{"method", "scripted"}, {"iterations", 3}, {"frames", 3}}));
             EXPECT_EQ(r["layer_ids"], Json::array({7}));
             EXPECT_EQ(p["layer_ids"], Json::array({7}));
             EXPECT_FALSE(p["despill"].contains("protect_radii"));
         }},
        {"upper-case encoding, cut extension, empty method", 1,
         {.method = "", .extend_px = 8.9, .plate_encoding = "LINEAR"}, std::nullopt, one_report,
         [&](const Json& r) {
             EXPECT_EQ(r["params"]["plate_encoding"], "linear");
             EXPECT_EQ(r["params"]["extend_px"], 8);
             EXPECT_EQ(r["params"]["method"], best);
         }},
        {"in/out range", 25, {}, FrameRange{10, 20}, one_report,
         [&](const Json& r) {
             EXPECT_EQ(r["params"]["frame_range"], Json::array({10, 20}));
             EXPECT_EQ(r["delivery"]["first_frame"], 1011);
             EXPECT_EQ(r["delivery"]["last_frame"], 1021);
             EXPECT_EQ(r["params"]["solver"]["frames"], 11);
         }},
        {"two reports", 120, {}, std::nullopt,
         [](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions& o) {
             static std::atomic<int> calls{0};
             const int i = calls++ % 120;
             o.cache->extra.set("solver_report", i < 100 ? Json{{"method", "a"}, {"n", 1}}
                                                         : Json{{"n", 2}, {"method", "a"}});
             return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
         },
         [&](const Json& r) {
             const Json& mixed = r["params"]["solver"]["mixed"];
             ASSERT_EQ(mixed.size(), 2u);
             EXPECT_EQ(mixed[0], (Json{{"method", "a"}, {"n", 1}, {"frames", 100}}));
             EXPECT_EQ(mixed[1], (Json{{"n", 2}, {"method", "a"}, {"frames", 20}}));
         }},
        {"no report", 2, {}, std::nullopt,
         [](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions&) {
             return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
         },
         [&](const Json& r) { EXPECT_TRUE(r["params"]["solver"].is_null()); }},
        {"picked colours", 1,
         {.despill = Json{{"enabled", true},
                          {"picked_colours", true},
                          {"picks", Json::array({Json{{"rgb", {0.5, 0.2, 0.1}}, {"spread", 0.1}},
                                                 Json{{"rgb", {0.1, 0.2, 0.5}}, {"spread", 0.2}}})}}},
         std::nullopt, one_report,
         [&](const Json& r) {
             const Json& d = r["params"]["despill"];
             const std::vector<std::string> keys = keys_of(d);
             const std::vector<std::string> tail(keys.end() - 2, keys.end());
             EXPECT_EQ(tail, (std::vector<std::string>{"protect_radii", "protect_picks_hash"}));
             EXPECT_EQ(d["protect_radii"], Json::array({0.1, 0.2}));
             EXPECT_TRUE(d["protect_picks_hash"].is_string());
         }},
    };
    for (const Case& c : cases) {
        Clip clip(1001, 1000 + c.frames);
        ScriptedFrames scripted(c.call);
        soft_matte::SoftSource soft{clip.soft.parent_path(), clip.soft, 0.5};
        const fs::path dir = write_edge_extend_run(clip.root, {7, "uid-7"}, &session, clip.master, soft,
                                                   {.settings = c.settings, .frame_range = c.range});
        SCOPED_TRACE(c.name);
        c.check(*json_state::read(dir / "params.json"));
    }
    // A folder of alpha files has no strength.
    Clip clip(1001, 1001);
    ScriptedFrames scripted(one_report);
    const fs::path dir = write_edge_extend_run(clip.root, {7, "uid-7"}, &session, clip.master, clip.soft);
    EXPECT_TRUE((*json_state::read(dir / "params.json"))["params"]["soft_strength"].is_null());
}

// The plate's encoding is the one the clip's master frames hold (its import recipe) unless
// the job names one; the frames are made, and the record written, with what was used.
TEST(EdgeRun, ThePlateEncodingIsTheMastersUnlessTheJobNamesOne) {
    struct Case {
        const char* name;
        std::optional<std::string> recipe;  // the clip's float transfer, none: no recipe
        Json named;                         // the job's plate_encoding
        std::string used;
    };
    const std::vector<Case> cases = {
        {"no recipe", std::nullopt, nullptr, "srgb"},
        {"float stills encoded", "srgb", "", "srgb"},
        {"float stills as they are", "clamp", nullptr, "linear"},
        {"named by the job", "clamp", "SRGB", "srgb"},
        {"named linear on an encoded master", std::nullopt, "linear", "linear"},
    };
    Session session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clip clip(1001, 1002);
        if (c.recipe) project::save_import_recipe(clip.root, import_recipe::ImportRecipe{.float_transfer = *c.recipe});
        std::vector<std::string> frames_used;
        ScriptedFrames scripted([&](const cv::Mat& p, const cv::Mat& a, const EdgeExtendOptions& o) {
            frames_used.push_back(values::str(o.plate_encoding));
            return std::pair<cv::Mat, cv::Mat>{p.clone(), a.clone()};
        });
        EdgeRunSettings settings;
        settings.plate_encoding = c.named;
        const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7, .settings = settings});
        EXPECT_EQ((*json_state::read(dir / "params.json"))["params"]["plate_encoding"], c.used);
        EXPECT_EQ(frames_used, std::vector<std::string>(2, c.used));
    }
}

TEST(EdgeRun, FramesWithoutASubjectAreNotTallied) {
    Clip clip(1001, 1002);
    clip.add_frame(1003, true, false);
    clip.add_frame(1004);
    Session session;
    const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
    const Json record = *json_state::read(dir / "params.json");
    EXPECT_EQ(record["params"]["solver"]["frames"], 3);
    EXPECT_EQ(files_in(dir / "frames").size(), 4u);
}


// Edge Fix on a plate of float or 16-bit stills, imported as a sequence is (an 8-bit
// master recoded from them): in the subject's solid core, where nothing needs repair, the
// delivery holds the plate's own values (a float highlight above 1.0 kept, a 16-bit value
// without the master's 8-bit steps, brought to sRGB by its ICC profile as the master was),
// whatever encoding the job names, and the record says the delivery's encoding.
TEST(EdgeRun, APlateOfFloatOr16BitStillsIsDeliveredInItsOwnValues) {
    Session session;
    struct Case {
        const char* what;
        const char* ext;
        bool linear;
        Json named;  // the job's plate_encoding
        bool linear_profile = false;  // a 16-bit PNG whose ICC profile says its values are linear light
    };
    const std::vector<Case> cases = {
        {"linear EXR, encoding of the master", "exr", true, nullptr},
        {"linear EXR, named linear", "exr", true, "linear"},
        {"16-bit PNG", "png", false, nullptr},
        {"16-bit PNG in a linear-light profile", "png", false, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clip clip(1001, 1002);
        const fs::path stills = clip.root / "source/original";
        fs::create_directories(stills);
        // The subject: two flat 8x8 blocks (the delivery's codec works in such blocks, and
        // keeps a flat one to its half floats), the right one a highlight for a float plate.
        // The 16-bit values lie midway between the master's 8-bit steps.
        const cv::Rect core(8, 8, 16, 8);
        const cv::Rect lit(16, 8, 8, 8);
        const double red = c.linear ? 0.35 : 89.5 / 255.0;
        std::vector<cv::Mat> plates;
        for (int n = 1001; n <= 1002; ++n) {
            // Blue, green, red: a green screen around a red subject.
            cv::Mat f(ROWS, COLS, CV_32FC3, cv::Scalar(0.02, 0.3, 0.03));
            f(core).setTo(cv::Scalar(0.04, 0.06, red));
            if (c.linear) f(lit).setTo(cv::Scalar(3.0, 3.5, 4.0));
            const fs::path file = stills / fmt::format("plate.{}.{}", n, c.ext);
            if (c.linear) {
                ASSERT_TRUE(cv::imwrite(file.string(), f, {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}));
                // Pixels twice as wide as high, as an anamorphic plate's.
                ASSERT_TRUE(frame_io::set_exr_pixel_aspect(file, 2.0f));
            } else {
                cv::Mat codes;
                f.convertTo(codes, CV_16U, 65535.0);
                codes.convertTo(f, CV_32F, 1.0 / 65535.0);
                if (c.linear_profile) {
                    // Its values in sRGB, as the profile brings them there.
                    testing::write_file(file, testing::icc::png_with(testing::icc::encoded(".png", codes),
                                                                     testing::icc::linear_srgb()));
                    f.forEach<cv::Vec3f>([](cv::Vec3f& v, const int*) {
                        for (int ch = 0; ch < 3; ++ch) v[ch] = color_utils::srgb_from_linear_value(v[ch]);
                    });
                } else {
                    ASSERT_TRUE(cv::imwrite(file.string(), codes));
                }
            }
            plates.push_back(f);
        }
        master_from(clip, stills);
        opaque_soft_over(clip, core);
        const fs::path dir = run_edge_extend(clip.entry, nullptr, &session,
                                             {.layer_id = 7, .settings = {.plate_encoding = c.named}});
        const Json record = json_state::read(dir / "params.json").value();
        EXPECT_EQ(record["params"]["plate_encoding"], c.linear ? "linear" : "srgb");
        const std::vector<std::string> frames = files_in(dir / "frames");
        ASSERT_EQ(frames.size(), 2u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frame_io::exr_string_attribute(dir / "frames" / frames[i], "plate_encoding"),
                      c.linear ? "linear" : "srgb");
            EXPECT_EQ(tsy::plate_codecs::exr_pixel_aspect(dir / "frames" / frames[i]), c.linear ? 2.0f : 1.0f);
            const cv::Mat got = cv::imread((dir / "frames" / frames[i]).string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(got.type(), CV_32FC4);
            int compared = 0;
            for (int y = core.y; y < core.br().y; ++y)
                for (int x = core.x; x < core.br().x; ++x) {
                    const cv::Vec4f d = got.at<cv::Vec4f>(y, x);
                    const cv::Vec3f want = plates[i].at<cv::Vec3f>(y, x);
                    ASSERT_FLOAT_EQ(d[3], 1.0f);
                    // Within what the delivery's lossy half-float codec keeps: of a flat block
                    // about 0.25 %, finer than the master's 8-bit steps (0.0039, here 0.0019
                    // off); beside a highlight's edge its blocks ring by up to 1 %, far from
                    // the master's codes (0.35 linear is 0.62 in sRGB) and from a highlight
                    // clipped to 1.0.
                    for (int ch = 0; ch < 3; ++ch) {
                        const double tolerance = c.linear ? 1e-2 * std::max(1.0f, want[ch]) : 1.5e-3;
                        ASSERT_NEAR(d[ch], want[ch], tolerance) << x << "," << y << " " << ch;
                    }
                    ++compared;
                }
            EXPECT_EQ(compared, core.area());
        }
    }
}

// Edge Fix of EXR plates as facilities deliver them: every delivered header says what the
// plate's header said of its values (primaries and white, adopted neutral, white luminance,
// the ACES flag: without them a reader takes Rec. 709) and its windows, the frame covering
// the plate's data window where it lay; in the subject's solid core the frame holds the
// plate's own values, and an overscan beyond the display window holds the plate's pixels
// with no matte over them.
TEST(EdgeRun, AnExrPlatesColourAndWindowsAreCarriedIntoEveryFrame) {
    Session session;
    const Imf::Chromaticities ap0({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.077f}, {0.32168f, 0.33767f});
    const Imf::Chromaticities ap1({0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f}, {0.32168f, 0.33767f});
    const Imf::Chromaticities p3({0.680f, 0.320f}, {0.265f, 0.690f}, {0.150f, 0.060f}, {0.3127f, 0.3290f});
    struct Case {
        const char* what;
        testing::ExrPlateHeader plate;
        int margin_x = 0, margin_y = 0;  // the overscan around the display window
    };
    const std::vector<Case> cases = {
        {"ACES 2065-1", {.chromaticities = ap0, .adopted_neutral = Imath::V2f(0.32168f, 0.33767f),
                         .aces_container_flag = 1}},
        {"ACEScg", {.chromaticities = ap1}},
        {"P3-D65", {.chromaticities = p3, .white_luminance = 100.0f}},
        {"windows away from the origin",
         {.chromaticities = ap1, .data_at = Imath::V2i(100, 50),
          .display = Imath::Box2i({100, 50}, {100 + COLS - 1, 50 + ROWS - 1})}},
        {"overscan", {.data_at = Imath::V2i(-8, -6), .display = Imath::Box2i({0, 0}, {COLS - 1, ROWS - 1})}, 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clip clip(1001, 1002);
        const fs::path stills = clip.root / "source/original";
        fs::create_directories(stills);
        const cv::Rect core(8, 8, 16, 8);
        std::vector<cv::Mat> shown;  // the display window's pixels, blue-green-red
        std::vector<cv::Mat> whole;  // the data window's
        for (int n = 1001; n <= 1002; ++n) {
            cv::Mat rgb(ROWS + 2 * c.margin_y, COLS + 2 * c.margin_x, CV_32FC3, cv::Scalar(0.03, 0.3, 0.02));
            rgb(core + cv::Point(c.margin_x, c.margin_y)).setTo(cv::Scalar(0.35, 0.06, 0.04));
            // The overscan holds a picture of its own, in each frame another.
            for (int y = 0; y < rgb.rows; ++y)
                for (int x = 0; x < rgb.cols; ++x)
                    if (!cv::Rect(c.margin_x, c.margin_y, COLS, ROWS).contains({x, y}))
                        rgb.at<cv::Vec3f>(y, x) = cv::Vec3f(0.1f * (n - 1000) + 0.02f * (x % 7), 0.02f * (y % 5), 4.0f);
            testing::ExrPlateHeader fields = c.plate;
            fields.half = false;
            testing::write_exr_plate(stills / fmt::format("plate.{}.exr", n), rgb, fields);
            cv::Mat bgr;
            cv::cvtColor(rgb(cv::Rect(c.margin_x, c.margin_y, COLS, ROWS)), bgr, cv::COLOR_RGB2BGR);
            shown.push_back(bgr);
            cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
            whole.push_back(bgr);
        }
        master_from(clip, stills);
        opaque_soft_over(clip, core);
        logging::LogCapture log;
        const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
        // The log names what the frames hold, as the record does, and an overscan delivered.
        EXPECT_TRUE(log.contains("plate=linear ->"));
        EXPECT_EQ(log.contains("holds pixels outside its display window"), c.margin_x > 0);
        EXPECT_FALSE(log.contains("holds the display window alone"));
        const std::vector<std::string> frames = files_in(dir / "frames");
        ASSERT_EQ(frames.size(), 2u);
        const Imf::Header plate = testing::exr_header_of(stills / "plate.1001.exr");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const fs::path file = dir / "frames" / frames[i];
            const Imf::Header got = testing::exr_header_of(file);
            EXPECT_EQ(Imf::hasChromaticities(got), Imf::hasChromaticities(plate));
            if (Imf::hasChromaticities(got) && Imf::hasChromaticities(plate)) {
                const Imf::Chromaticities g = Imf::chromaticities(got), w = Imf::chromaticities(plate);
                for (const auto& [a, b] : {std::pair{g.red, w.red}, {g.green, w.green}, {g.blue, w.blue},
                                           {g.white, w.white}}) {
                    EXPECT_NEAR(a.x, b.x, 1e-4);
                    EXPECT_NEAR(a.y, b.y, 1e-4);
                }
            }
            EXPECT_EQ(Imf::hasAdoptedNeutral(got), Imf::hasAdoptedNeutral(plate));
            if (Imf::hasAdoptedNeutral(got) && Imf::hasAdoptedNeutral(plate)) {
                EXPECT_EQ(Imf::adoptedNeutral(got), Imf::adoptedNeutral(plate));
            }
            EXPECT_EQ(Imf::hasWhiteLuminance(got), Imf::hasWhiteLuminance(plate));
            if (Imf::hasWhiteLuminance(got) && Imf::hasWhiteLuminance(plate)) {
                EXPECT_EQ(Imf::whiteLuminance(got), Imf::whiteLuminance(plate));
            }
            const auto* flag = got.findTypedAttribute<Imf::IntAttribute>("acesImageContainerFlag");
            EXPECT_EQ(flag ? std::optional<int>(flag->value()) : std::nullopt, c.plate.aces_container_flag);
            EXPECT_EQ(got.displayWindow(), plate.displayWindow());
            EXPECT_EQ(got.dataWindow(), plate.dataWindow());
            EXPECT_EQ(frame_io::exr_string_attribute(file, "plate_encoding"), "linear");
            // Where the plate's display window lies, the frame holds the plate's own values.
            const cv::Mat picture = plate_stills::read_plate_still(file);
            ASSERT_EQ(picture.size(), cv::Size(COLS, ROWS));
            for (int y = core.y; y < core.br().y; ++y)
                for (int x = core.x; x < core.br().x; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_NEAR(picture.at<cv::Vec4f>(y, x)[ch], shown[i].at<cv::Vec3f>(y, x)[ch], 4e-3)
                            << x << "," << y << " " << ch;
            // Around it, the plate's overscan as the plate holds it (within what the
            // delivery's lossy half-float codec keeps beside an edge, 1-2 %), clear.
            const cv::Mat data = plate_stills::read_plate_still_for_delivery(file, {});
            ASSERT_EQ(data.size(), whole[i].size());
            const cv::Rect inside(c.margin_x, c.margin_y, COLS, ROWS);
            int around = 0;
            for (int y = 0; y < data.rows; ++y)
                for (int x = 0; x < data.cols; ++x) {
                    if (inside.contains({x, y})) continue;
                    const cv::Vec4f d = data.at<cv::Vec4f>(y, x);
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_NEAR(d[ch], whole[i].at<cv::Vec3f>(y, x)[ch], 2e-2 * std::max(1.0f, d[ch]))
                            << x << "," << y << " " << ch;
                    ASSERT_EQ(d[3], 0.0f) << x << "," << y;
                    ++around;
                }
            EXPECT_EQ(around, whole[i].rows * whole[i].cols - COLS * ROWS);
            // The proxy shows the display window, as the viewer shows the master.
            const cv::Mat proxy = cv::imread((dir / "proxy" / fmt::format("proxy_{:06d}.jpg", 1001 + i)).string());
            EXPECT_EQ(proxy.size(), cv::Size(COLS, ROWS));
        }
        // Delivered in the master's display values, the frames still say the plate's
        // primaries and white and lie where its display window lies: the curve is sRGB's,
        // the colours are the plate's. They hold what the master holds, the display window
        // alone, and the log says an overscan is left out.
        logging::LogCapture shown_log;
        const fs::path shown_dir =
            run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7, .display_values = true});
        EXPECT_EQ(shown_log.contains("a delivery in display values holds the display window alone"), c.margin_x > 0);
        for (const auto& name : files_in(shown_dir / "frames")) {
            const fs::path file = shown_dir / "frames" / name;
            EXPECT_EQ(tsy::plate_codecs::exr_colour(file), tsy::plate_codecs::exr_colour(stills / "plate.1001.exr"));
            EXPECT_EQ(testing::exr_header_of(file).dataWindow(), plate.displayWindow());
            EXPECT_EQ(frame_io::exr_string_attribute(file, "plate_encoding"), "srgb");
        }
    }
}

// A float plate's NaN and infinite pixels: where the frame keeps the plate (the subject's
// solid core) each is delivered as it is; where Edge Fix rebuilds, what it makes is finite;
// no other pixel is touched by them (a lossy codec's block included). The log says how
// many the plate held.
TEST(EdgeRun, APlatesNonFinitePixelsAreKeptWhereThePlateIsAndSpreadNowhere) {
    Session session;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        cv::Point at;
        float value;
        bool kept;  // the frame keeps the plate there: delivered as it is; else made finite or kept
    };
    // The master holds a NaN or minus infinity as black, which the despill rebuilds in the
    // green subject; infinity is white there, and the green background is left as it is.
    const std::vector<Case> cases = {
        {"NaN in the core", {10, 10}, nan, false},
        {"infinity in the core", {14, 10}, inf, true},
        {"minus infinity in the core", {18, 13}, -inf, false},
        {"NaN in the background", {1, 1}, nan, true},
        {"infinity in the background", {30, 22}, inf, false},
    };
    Clip clip(1001, 1002);
    const fs::path stills = clip.root / "source/original";
    fs::create_directories(stills);
    const cv::Rect core(8, 8, 16, 8);
    for (int n = 1001; n <= 1002; ++n) {
        cv::Mat rgb(ROWS, COLS, CV_32FC3, cv::Scalar(0.03, 0.3, 0.02));
        rgb(core).setTo(cv::Scalar(0.35, 0.06, 0.04));
        for (const auto& c : cases) rgb.at<cv::Vec3f>(c.at)[1] = c.value;
        testing::write_exr_plate(stills / fmt::format("plate.{}.exr", n), rgb, {.half = false});
    }
    master_from(clip, stills);
    opaque_soft_over(clip, core);
    logging::LogCapture log;
    const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
    EXPECT_TRUE(log.contains("holds 10 non-finite pixel(s) (NaN or infinite) over its 2 frame(s)"));
    const std::vector<std::string> frames = files_in(dir / "frames");
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& name : frames) {
        SCOPED_TRACE(name);
        const cv::Mat got = plate_stills::read_plate_still(dir / "frames" / name);
        ASSERT_EQ(got.size(), cv::Size(COLS, ROWS));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const cv::Vec4f d = got.at<cv::Vec4f>(c.at);
            const bool as_it_is = std::isnan(c.value) ? std::isnan(d[1]) : d[1] == c.value;
            if (c.kept) {
                EXPECT_TRUE(as_it_is) << d[1];
                // Its other channels are the plate's own too.
                const bool in_core = core.contains(c.at);
                EXPECT_NEAR(d[0], in_core ? 0.04 : 0.02, 2e-3);
                EXPECT_NEAR(d[2], in_core ? 0.35 : 0.03, 2e-3);
            } else {
                EXPECT_TRUE(as_it_is || std::isfinite(d[1])) << d[1];
            }
        }
        int other = 0;
        for (int y = 0; y < ROWS; ++y)
            for (int x = 0; x < COLS; ++x) {
                bool listed = false;
                for (const auto& c : cases) listed = listed || c.at == cv::Point(x, y);
                const cv::Vec4f d = got.at<cv::Vec4f>(y, x);
                if (listed) continue;
                for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(std::isfinite(d[ch])) << x << "," << y << " " << ch;
                // In the core, beside the non-finite pixels, the plate's own values.
                if (core.contains({x, y}) && (x > core.x + 1 && x < core.br().x - 2 && y > core.y + 1 && y < core.br().y - 2)) {
                    ASSERT_NEAR(d[1], 0.06, 1e-3) << x << "," << y;
                    ++other;
                }
            }
        EXPECT_GT(other, 0);
    }
}

// A 16-bit DPX plate whose header says its lines are stored bottom to top, imported by a
// release that made its master as the lines are stored (its recipe says nothing of
// orientation) or by one that turns it upright: Edge Fix reads the plate as its master was
// made, so the delivery lies under the masks drawn on the master and holds the plate's
// own values there; a second image element of alpha beside the picture changes none of it.
TEST(EdgeRun, APlateIsReadAsItsMasterWasMade) {
    Session session;
    struct Case {
        const char* what;
        std::optional<Json> old_recipe;  // the master's recipe as written by hand; none: made here
        bool upright;                    // the master holds the picture turned upright
        bool alpha_element = false;      // the header declares a second image element, of alpha
    };
    const std::vector<Case> cases = {
        {"master made as stored", Json{{"version", 1}, {"float_transfer", "srgb"}}, false},
        {"master made upright", std::nullopt, true},
        {"a second element of alpha, master made upright", std::nullopt, true, true},
    };
    // As stored: the subject in the upper rows (one flat block of the delivery's codec), its
    // values midway between the master's steps; taller than the other clips' frames, so
    // that the subject lies clear of the edges either way up.
    constexpr int H = 40;
    cv::Mat stored(H, COLS, CV_16UC3, cv::Scalar(0.02 * 65535, 0.3 * 65535, 0.03 * 65535));
    const cv::Rect core(8, 8, 16, 8);
    stored(core).setTo(cv::Scalar(0.04 * 65535, 0.06 * 65535, 89.5 * 257));
    Clip probe(1001, 1001, false);
    const std::optional<std::string> made = testing::dpx_of(probe.tmp.path(), stored, "rgb48be");
    if (!made) GTEST_SKIP() << "ffmpeg cannot write 16-bit DPX here";
    std::string dpx = *made;
    testing::put_field(dpx, 768, 2, 2);  // bottom to top
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clip clip(1001, 1002);
        const fs::path stills = clip.root / "source/original";
        fs::create_directories(stills);
        std::string bytes = dpx;
        if (c.alpha_element) {
            testing::put_field(bytes, 770, 2, 2);     // two image elements
            testing::put_field(bytes, 800 + 72, 4, 1);  // the second of alpha
        }
        for (int n = 1001; n <= 1002; ++n) testing::write_file(stills / fmt::format("plate.{}.dpx", n), bytes);
        // The clip's record of where its sequence came from, as an import keeps it.
        project::write_clip_json(clip.root, Json{{"source", {{"type", "sequence"},
                                                             {"original_path", stills.string()},
                                                             {"copied", false}}}});
        cv::Mat shown = stored.clone();  // the picture the master holds
        if (c.upright) cv::flip(stored, shown, 0);
        if (c.old_recipe) {
            for (const auto& e : fs::directory_iterator(clip.master)) fs::remove(e.path());
            cv::Mat eight;
            shown.convertTo(eight, CV_8U, 1.0 / 257.0);
            for (int n = 1001; n <= 1002; ++n)
                ASSERT_TRUE(cv::imwrite((clip.master / fmt::format("frame_{:06d}.png", n)).string(), eight));
            testing::write_file(clip.master / ".master_recipe.json", c.old_recipe->dump());
        } else {
            master_from(clip, stills);
        }
        // The masks follow the master: opaque over the subject where the master shows it.
        const cv::Rect where = c.upright ? cv::Rect(core.x, H - core.br().y, core.width, core.height) : core;
        opaque_soft_over(clip, where, {COLS, H});
        const fs::path dir = run_edge_extend(clip.entry, nullptr, &session, {.layer_id = 7});
        const std::vector<std::string> frames = files_in(dir / "frames");
        ASSERT_EQ(frames.size(), 2u);
        for (const auto& name : frames) {
            const cv::Mat got = cv::imread((dir / "frames" / name).string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(got.type(), CV_32FC4);
            for (int y = where.y; y < where.br().y; ++y)
                for (int x = where.x; x < where.br().x; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_NEAR(got.at<cv::Vec4f>(y, x)[ch], shown.at<cv::Vec3w>(y, x)[ch] / 65535.0, 1.5e-3)
                            << x << "," << y << " " << ch;
        }
    }
}

}  // namespace edge_run_test
}  // namespace tsy::bordergrow
