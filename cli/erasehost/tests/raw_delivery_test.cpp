// The raw delivery: the EXR sequence writer and the hooks over the engine's movie writers.
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <condition_variable>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <mutex>
#include <chrono>

#include <pthread.h>
#include <sys/stat.h>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"
#include "cli/erasehost/raw_delivery.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/slots.h"

namespace raw_delivery_test {

using namespace erasehost_test;

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Frames [T, H, W, 3] whose red channel is the frame index and green/blue fixed.
torch::Tensor frames(std::int64_t t, std::int64_t h = 4, std::int64_t w = 6) {
    torch::Tensor a = torch::empty({t, h, w, 3}, torch::kFloat32);
    for (std::int64_t i = 0; i < t; ++i) {
        a[i].select(2, 0).fill_(static_cast<float>(i));
        a[i].select(2, 1).fill_(2.5f);
        a[i].select(2, 2).fill_(-0.75f);
    }
    return a;
}

eh::ExrSequenceWriter writer(std::string stem, std::int64_t first, std::int64_t count) {
    return {.stem = std::move(stem), .first = first, .count = count, .write_exr = &tsy::frame_io::write_exr};
}

TEST(ExrSequence, NamesNumbersAndPaddingFrames) {
    struct Case {
        std::int64_t first, count, available;
        std::set<std::string> names;
        std::string dropped;  // "" when no line
    };
    const Case cases[] = {
        {1001, 0, 3, {"shot_001001.exr", "shot_001002.exr", "shot_001003.exr"}, ""},
        {1001, 3, 3, {"shot_001001.exr", "shot_001002.exr", "shot_001003.exr"}, ""},
        {1, 2, 5, {"shot_000001.exr", "shot_000002.exr"}, "dropped 3 padding frame(s) past the run"},
        {999999, -1, 3, {"shot_999999.exr", "shot_1000000.exr", "shot_1000001.exr"}, ""},
        {-5, 1, 1, {"shot_-00005.exr"}, ""},
        {0, 0, 0, {}, ""},
    };
    for (const Case& c : cases) {
        tsy::testing::TempDir tmp;
        const fs::path target = tmp.path() / "a" / "b";
        CapturedStderr err;
        const std::int64_t n = writer("shot", c.first, c.count)(frames(c.available), target);
        EXPECT_EQ(n, static_cast<std::int64_t>(c.names.size()));
        EXPECT_EQ(files_in(target), c.names) << c.first;
        EXPECT_TRUE(err.has(std::to_string(n) + " frame(s) written in ")) << err.text();
        EXPECT_EQ(err.has("dropped "), !c.dropped.empty()) << err.text();
        if (!c.dropped.empty()) {
            EXPECT_TRUE(err.has(c.dropped)) << err.text();
        }
    }
}

TEST(ExrSequence, PixelsReachTheFileUnchangedInBlueGreenRedOrder) {
    tsy::testing::TempDir tmp;
    writer("px", 10, 0)(frames(2), tmp.path());
    const cv::Mat f = cv::imread((tmp.path() / "px_000011.exr").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(f.type(), CV_32FC3);
    EXPECT_EQ(f.at<cv::Vec3f>(2, 3), cv::Vec3f(-0.75f, 2.5f, 1.0f));
}

TEST(ExrSequence, RefusalsAndTheLowestFailingFrame) {
    tsy::testing::TempDir tmp;
    {
        CapturedStderr err;
        try {
            writer("shot", 1, 49)(frames(45, 2, 2), tmp.path() / "few");
            FAIL() << "too few frames were accepted";
        } catch (const tsy::ValueError& e) {
            EXPECT_STREQ(e.what(), "model returned 45 frame(s) for a 49-frame run");
        }
        EXPECT_TRUE(fs::is_directory(tmp.path() / "few"));
        EXPECT_TRUE(files_in(tmp.path() / "few").empty());
        EXPECT_EQ(err.text(), "");
    }
    // Frames 3 and 5 fail: frame 3 is the one reported, whichever thread came first.
    eh::ExrSequenceWriter w = writer("f", 0, 0);
    w.write_exr = [](const std::string& path, const cv::Mat& m) {
        if (path.find("_000003") != std::string::npos || path.find("_000005") != std::string::npos) return false;
        return tsy::frame_io::write_exr(path, m);
    };
    CapturedStderr err;
    try {
        w(frames(8, 2, 2), tmp.path() / "fail");
        FAIL() << "a failing frame was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "could not write " + (tmp.path() / "fail" / "f_000003.exr").string());
    }
    const std::set<std::string> got = files_in(tmp.path() / "fail");
    for (const char* name : {"f_000000.exr", "f_000001.exr", "f_000002.exr"}) EXPECT_TRUE(got.count(name)) << name;
    EXPECT_FALSE(err.has("written in")) << err.text();
    // A stem that leaves the folder is refused before anything is written.
    for (const char* stem : {"../evil", "a/b", "..", "a\\b"}) {
        EXPECT_THROW(writer(stem, 1, 0)(frames(1), tmp.path() / "hostile"), tsy::ValueError) << stem;
        EXPECT_FALSE(fs::exists(tmp.path() / "hostile")) << stem;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "evil_000001.exr"));
}

TEST(RawDelivery, SwitchRequestKeyWinsOverTheEnvironment) {
    struct Case {
        Json params;
        std::optional<std::string> env;
        bool on;
    };
    const Case cases[] = {
        {Json{{"dump_raw_levels", false}}, "1", false}, {Json{{"dump_raw_levels", "0"}}, std::nullopt, true},
        {Json{{"dump_raw_levels", "false"}}, "0", true}, {Json{{"dump_raw_levels", 0}}, "yes", false},
        {Json{{"dump_raw_levels", Json::array()}}, "1", false}, {Json::object(), std::nullopt, false},
        {Json::object(), "on", true}, {Json::object(), "", false},
    };
    for (const Case& c : cases) {
        tsy::testing::ScopedEnv env("VOID_DUMP_RAW", c.env);
        EXPECT_EQ(eh::_dump_raw_enabled(c.params), c.on) << c.params.dump() << " " << c.env.value_or("<unset>");
    }
}

TEST(RawDelivery, VideosToFramesTakesTheFirstVideo) {
    torch::Tensor batch = torch::zeros({2, 3, 4, 5, 6}, torch::kFloat64);
    batch[0][1][2][3][4] = 7.5;
    batch[1].fill_(9);
    const torch::Tensor thwc = eh::_videos_to_thwc(batch);
    EXPECT_EQ(thwc.sizes(), (std::vector<std::int64_t>{4, 5, 6, 3}));
    EXPECT_EQ(thwc.scalar_type(), torch::kFloat32);
    EXPECT_EQ(thwc[2][3][4][1].item<float>(), 7.5f);
    EXPECT_EQ(thwc.max().item<float>(), 7.5f);
}

class Hooks : public ModelFolderTest {
protected:
    Hooks() {
        srv = server();
        // Writers that record calls, standing for the engine's own.
        utils().save_videos_grid = ec::SaveVideosGridFn(
            [this](const torch::Tensor&, const std::string&, int) { calls.push_back("utils save"); });
        utils().save_inout_row = ec::SaveInoutRowFn([this](const torch::Tensor&, const torch::Tensor&, const torch::Tensor&,
                                                           const std::string&, int) { calls.push_back("utils row"); });
        script().save_videos_grid = ec::SaveVideosGridFn(
            [this](const torch::Tensor&, const std::string&, int) { calls.push_back("script save"); });
        script().save_inout_row = ec::SaveInoutRowFn([this](const torch::Tensor&, const torch::Tensor&,
                                                            const torch::Tensor&, const std::string&,
                                                            int) { calls.push_back("script row"); });
    }
    ~Hooks() override {
        utils().save_videos_grid = ec::SaveVideosGridFn(&ec::own_save_videos_grid);
        utils().save_inout_row = ec::SaveInoutRowFn(&ec::own_save_inout_row);
        script().save_videos_grid = ec::SaveVideosGridFn(&ec::own_save_videos_grid);
        script().save_inout_row = ec::SaveInoutRowFn(&ec::own_save_inout_row);
    }
    static ec::UtilsModule& utils() { return ec::utils_module(); }
    static ec::PredictScriptModule& script() { return ec::predict_script_module(); }
    void call_all(const torch::Tensor& videos) {
        utils().save_videos_grid.get()(videos, "/nowhere/a.mp4", 12);
        script().save_videos_grid.get()(videos, "/nowhere/b.mp4", 12);
        utils().save_inout_row.get()(videos, videos, videos, "/nowhere/c.mp4", 12);
        script().save_inout_row.get()(videos, videos, videos, "/nowhere/d.mp4", 12);
    }
    static torch::Tensor batch(std::int64_t t) { return frames(t, 3, 5).permute({3, 0, 1, 2}).unsqueeze(0); }
    // Nine frames of `videos` delivered to `out`: saved whole, or streamed frame by frame
    // (the first `frames_given`) as the fill hands them on.
    void deliver(const fs::path& out, const torch::Tensor& videos, bool streamed, std::int64_t frames_given);

    std::unique_ptr<eh::VoidServer> srv;
    std::vector<std::string> calls;
};

TEST_F(Hooks, OneDeliveryPerInstallationThenTheWritersComeBack) {
    const fs::path out = tmp.path() / "deliver" / "v1";
    CapturedStderr err;
    auto unpatch = eh::_install_raw_dump_hooks(out, srv->_pipeline, 24, {.stem = "plate", .first = 1001, .count = 3});
    EXPECT_TRUE(fs::is_directory(out));
    // The first save fails (too few frames) and writes nothing; the next one delivers.
    EXPECT_THROW(utils().save_videos_grid.get()(batch(2), "/nowhere/x.mp4", 12), tsy::ValueError);
    call_all(batch(5));
    EXPECT_EQ(files_in(out), (std::set<std::string>{"plate_001001.exr", "plate_001002.exr", "plate_001003.exr"}));
    EXPECT_FALSE(fs::exists("/nowhere"));
    EXPECT_EQ(err.count("[void_cli] delivery: 3 frame(s) plate_001001.. HxW=3x5 -> " + out.string() + "\n"), 1u)
        << err.text();
    EXPECT_EQ(err.count("delivery already written; ignoring a later save"), 1u);
    EXPECT_EQ(err.count("tuple preview skipped (nothing reads it)"), 2u);
    EXPECT_TRUE(calls.empty());
    unpatch();
    unpatch();
    call_all(batch(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"utils save", "script save", "utils row", "script row"}));
}

// Frame t of `videos` (as batch() lays them out) as the fill hands a frame to a stream.
cv::Mat streamed_frame(const torch::Tensor& videos, std::int64_t t) {
    const torch::Tensor f = videos[0].select(1, t).permute({1, 2, 0}).contiguous();
    return cv::Mat(static_cast<int>(f.size(0)), static_cast<int>(f.size(1)), CV_32FC3, f.data_ptr<float>()).clone();
}

void Hooks::deliver(const fs::path& out, const torch::Tensor& videos, bool streamed, std::int64_t frames_given) {
    auto unpatch = eh::_install_raw_dump_hooks(out, srv->_pipeline, 24, {.stem = "plate", .first = 1001, .count = 9});
    if (!streamed) {
        utils().save_videos_grid.get()(videos, "/nowhere/a.mp4", 12);
    } else {
        const ec::SaveVideosGridFn save = utils().save_videos_grid.get();
        const auto* stream = save.target<ec::StreamingVideoWriter>();
        ASSERT_NE(stream, nullptr);
        std::unique_ptr<ec::FrameSink> sink = stream->open("/nowhere/a.mp4", 12, 3, 5);
        ASSERT_NE(sink, nullptr);
        for (std::int64_t t = 0; t < frames_given; ++t) sink->write(streamed_frame(videos, t));
        sink->finish();
    }
    unpatch();
}

TEST_F(Hooks, AStreamedDeliveryWritesTheWholeDeliverysBytesAndRaisesTheLowestFailure) {
    const torch::Tensor videos = batch(12);
    auto deliver = [&](const fs::path& out, bool streamed, std::int64_t frames_given) {
        Hooks::deliver(out, videos, streamed, frames_given);
    };
    CapturedStderr err;
    deliver(tmp.path() / "whole", false, 0);
    deliver(tmp.path() / "streamed", true, 12);
    const std::set<std::string> names = files_in(tmp.path() / "whole");
    ASSERT_EQ(names.size(), 9u);
    EXPECT_EQ(files_in(tmp.path() / "streamed"), names) << "the padding past the run is dropped";
    for (const std::string& name : names)
        EXPECT_EQ(tsy::atomic_io::read_bytes(tmp.path() / "streamed" / name),
                  tsy::atomic_io::read_bytes(tmp.path() / "whole" / name))
            << name;
    EXPECT_EQ(err.count("delivery: 9 frame(s) plate_001001.. HxW=3x5"), 2u) << err.text();
    // Each frame's header says what its values are from its one write, so the removal's
    // own header step finds nothing to add and leaves every file as it stands.
    for (const char* way : {"whole", "streamed"})
        for (const std::string& name : names) {
            const fs::path frame = tmp.path() / way / name;
            EXPECT_EQ(tsy::frame_io::exr_string_attribute(frame, "plate_encoding"), std::optional<std::string>("srgb"))
                << way << " " << name;
            struct stat before {}, after {};
            ASSERT_EQ(::stat(frame.c_str(), &before), 0);
            ASSERT_TRUE(tsy::frame_io::add_exr_string_attribute(frame, "plate_encoding", "srgb", false));
            ASSERT_EQ(::stat(frame.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << way << " " << name << " was written again";
        }

    // Too few frames: the count is checked once every write is done.
    EXPECT_THROW(deliver(tmp.path() / "short", true, 7), tsy::ValueError);
    EXPECT_EQ(files_in(tmp.path() / "short").size(), 7u);

    // Frames 3 and 5 fail: frame 3 is the one raised, whichever thread came first.
    ec::ScopedReplacement<eh::WriteExrFn> failing(eh::exr_writer(), [](const std::string& path, const cv::Mat& m) {
        if (path.find("_001004") != std::string::npos || path.find("_001006") != std::string::npos) return false;
        return tsy::frame_io::write_exr(path, m);
    });
    try {
        deliver(tmp.path() / "failing", true, 12);
        FAIL() << "a failing frame was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "could not write " + (tmp.path() / "failing" / "plate_001004.exr").string());
    }
}

// Writers slower than the fill: the frames held waiting for them are bounded by the
// fill's window whatever the clip's length (the memory would hold every frame of these
// clips), and every frame is still written once, with the bytes of a whole delivery.
TEST_F(Hooks, AStreamedDeliveryHoldsNoMoreFramesWaitingThanTheFillsWindow) {
    tsy::testing::ScopedEnv threads("TESSALY_CPU_THREADS", std::string("2"));
    constexpr std::int64_t WINDOW = 8;
    std::atomic<std::int64_t> written{0};
    ec::ScopedReplacement<eh::WriteExrFn> slow(eh::exr_writer(), [&](const std::string& path, const cv::Mat& m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const bool ok = tsy::frame_io::write_exr(path, m);
        ++written;
        return ok;
    });
    CapturedStderr err;
    for (const std::int64_t length : {12, 48, 160}) {
        const fs::path out = tmp.path() / ("clip" + std::to_string(length));
        const torch::Tensor videos = batch(length);
        auto unpatch = eh::_install_raw_dump_hooks(
            out, srv->_pipeline, 24, {.stem = "plate", .first = 1001, .count = length, .window = WINDOW});
        const ec::SaveVideosGridFn save = utils().save_videos_grid.get();
        const auto* stream = save.target<ec::StreamingVideoWriter>();
        ASSERT_NE(stream, nullptr);
        std::unique_ptr<ec::FrameSink> sink = stream->open("/nowhere/a.mp4", 12, 3, 5);
        ASSERT_NE(sink, nullptr);
        written = 0;
        std::int64_t most_held = 0;
        for (std::int64_t t = 0; t < length; ++t) {
            sink->write(streamed_frame(videos, t));
            most_held = std::max(most_held, t + 1 - written.load());
        }
        sink->finish();
        unpatch();
        EXPECT_LE(most_held, WINDOW) << length << " frames";
        // The same frames saved whole: the bytes every file must have.
        const fs::path whole = tmp.path() / ("whole" + std::to_string(length));
        auto unpatch_whole =
            eh::_install_raw_dump_hooks(whole, srv->_pipeline, 24, {.stem = "plate", .first = 1001, .count = length});
        utils().save_videos_grid.get()(videos, "/nowhere/a.mp4", 12);
        unpatch_whole();
        const std::set<std::string> names = files_in(whole);
        ASSERT_EQ(static_cast<std::int64_t>(names.size()), length);
        EXPECT_EQ(files_in(out), names) << length << " frames";
        for (const std::string& name : names)
            EXPECT_EQ(tsy::atomic_io::read_bytes(out / name), tsy::atomic_io::read_bytes(whole / name))
                << length << " frames: " << name;
    }
}

using tsy::test_memory_group::FakeGroupLimits;

// Writers slower than the fill: at the finish the frames no writer has started are taken
// back by the fill's threads, the newest first, while the pool goes on with the oldest;
// every frame is written once, with the bytes of a whole delivery, and the lowest failing
// frame is the one raised, whoever wrote it. Under a pids limit the pool writes them all;
// where the memory holds few frames waiting, the fill's thread writes the newest the pool
// has not started before it waits on the oldest.
TEST_F(Hooks, AtTheFinishTheFillsThreadsWriteTheFramesStillWaiting) {
    const torch::Tensor videos = batch(12);
    tsy::testing::ScopedEnv threads("TESSALY_CPU_THREADS", std::string("2"));
    const int cv_threads = cv::getNumThreads();
    cv::setNumThreads(4);
    struct Attempt {
        int by_pool = 0, by_others = 0;
    };
    std::mutex mutex;
    std::map<std::string, Attempt> attempts;  // by file name
    std::set<std::string> failing;
    bool few_waiting = false;
    // The fill's threads write only once the pool has started two frames (or a few seconds
    // have passed): on a loaded machine a pool thread can be kept off the processor while
    // the fill's threads take every frame back, and the pool's going on with the oldest
    // would go unseen. A pool that stops at the finish still leaves it at one.
    bool fill_waits_for_pool = false;
    std::condition_variable pool_started;
    int pool_starts = 0;
    ec::ScopedReplacement<eh::WriteExrFn> slow(eh::exr_writer(), [&](const std::string& path, const cv::Mat& m) {
        const std::string name = fs::path(path).filename().string();
        char thread_name[16] = {};
        ::pthread_getname_np(::pthread_self(), thread_name, sizeof thread_name);
        const bool pool = std::string(thread_name) == "void-exr";
        {
            std::unique_lock hold(mutex);
            Attempt& a = attempts[name];
            ++(pool ? a.by_pool : a.by_others);
            if (pool) {
                ++pool_starts;
                pool_started.notify_all();
            } else if (fill_waits_for_pool) {
                pool_started.wait_for(hold, std::chrono::seconds(5), [&] { return pool_starts >= 2; });
            }
        }
        // The pool's writers the slower, and where few frames may wait two of its frames
        // slower still, so that at the finish the frames taken back before it lie between
        // frames the pool has started and frames it has not.
        const bool slowest = few_waiting && (name == "plate_001004.exr" || name == "plate_001005.exr");
        std::this_thread::sleep_for(std::chrono::milliseconds(!pool ? 20 : slowest ? 300 : 60));
        if (failing.count(name)) return false;
        return tsy::frame_io::write_exr(path, m);
    });
    CapturedStderr err;
    Hooks::deliver(tmp.path() / "whole", videos, false, 0);
    const std::set<std::string> names = files_in(tmp.path() / "whole");
    ASSERT_EQ(names.size(), 9u);

    // The pool's two threads start the two oldest frames as they come; the newest are
    // always the fill's threads' to take.
    struct Case {
        std::string what;
        std::set<std::string> failing;
        std::optional<int> pids_max;
        std::optional<long> available_kib;
        std::string raised;  // "" when the delivery succeeds
        std::optional<std::int64_t> memory_max = std::nullopt;
    };
    const Case cases[] = {
        {"all written", {}, std::nullopt, std::nullopt, ""},
        {"a frame of the pool's below one of the fill's threads'", {"plate_001002.exr", "plate_001009.exr"},
         std::nullopt, std::nullopt, "plate_001002.exr"},
        {"two frames of the fill's threads'", {"plate_001008.exr", "plate_001009.exr"}, std::nullopt, std::nullopt,
         "plate_001008.exr"},
        {"the newest frame alone", {"plate_001009.exr"}, std::nullopt, std::nullopt, "plate_001009.exr"},
        {"two frames in the middle", {"plate_001004.exr", "plate_001008.exr"}, std::nullopt, std::nullopt,
         "plate_001004.exr"},
        {"under a pids limit", {}, 10000, std::nullopt, ""},
        {"two frames failing under a pids limit", {"plate_001004.exr", "plate_001008.exr"}, 10000, std::nullopt,
         "plate_001004.exr"},
        // Eleven KiB free: still two writers, but six frames waiting at most, so the fill's
        // thread takes frames back before the finish (and a failure stops the run there).
        {"few frames waiting", {}, std::nullopt, 11, ""},
        {"two frames failing with few waiting", {"plate_001004.exr", "plate_001007.exr"}, std::nullopt, 11,
         "plate_001004.exr"},
        // A memory group: the pool was sized to what it holds, and no writer is added to it.
        {"under a memory limit", {}, std::nullopt, std::nullopt, "", std::int64_t{8} << 30},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = tmp.path() / ("streamed" + std::to_string(n++));
        const FakeGroupLimits groups(tmp.path() / ("groups" + std::to_string(n)), c.pids_max, c.memory_max,
                                     c.available_kib);
        {
            std::lock_guard hold(mutex);
            attempts.clear();
            pool_starts = 0;
        }
        fill_waits_for_pool = true;
        failing = c.failing;
        few_waiting = c.available_kib.has_value();
        try {
            Hooks::deliver(out, videos, true, 12);
            EXPECT_EQ(c.raised, "") << c.what << ": no failure was raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "could not write " + (out / c.raised).string()) << c.what;
        }
        // At the finish every frame is taken before it raises; a failure raised sooner, or
        // by the pool alone, drops the frames not started.
        for (const std::string& name : names) {
            if ((!c.pids_max && !c.available_kib) || c.raised.empty() || name <= c.raised) {
                EXPECT_TRUE(attempts.count(name)) << c.what << ": " << name << " was never written";
            }
        }
        int by_pool = 0, by_others = 0;
        for (const auto& [name, a] : attempts) {
            EXPECT_TRUE(names.count(name)) << c.what << ": " << name;
            EXPECT_EQ(a.by_pool + a.by_others, 1) << c.what << ": " << name << " was not written once";
            by_pool += a.by_pool;
            by_others += a.by_others;
        }
        auto attempt = [&](const std::string& name) {
            const auto it = attempts.find(name);
            return it == attempts.end() ? Attempt{} : it->second;
        };
        EXPECT_EQ(attempt("plate_001001.exr").by_pool, 1) << c.what << ": the pool did not start the oldest";
        if (c.pids_max || c.memory_max) {
            EXPECT_EQ(by_others, 0) << c.what << ": frames were written beside the pool under a group limit";
        } else if (c.available_kib) {
            EXPECT_GT(by_others, 0) << c.what << ": the fill's thread only waited on the writers";
        } else {
            EXPECT_EQ(attempt("plate_001009.exr").by_others, 1) << c.what << ": the newest was left to the pool";
            EXPECT_GT(by_others, 1) << c.what << ": one of the fill's threads wrote alone";
        }
        EXPECT_GT(by_pool, 1) << c.what;
        std::set<std::string> written;
        for (const auto& [name, a] : attempts)
            if (!c.failing.count(name)) written.insert(name);
        EXPECT_EQ(files_in(out), written) << c.what;
        for (const std::string& name : written)
            EXPECT_EQ(tsy::atomic_io::read_bytes(out / name), tsy::atomic_io::read_bytes(tmp.path() / "whole" / name))
                << c.what << ": " << name;
    }
    cv::setNumThreads(cv_threads);
}

TEST_F(Hooks, AMissingScriptBindingIsNeitherReplacedNorRestored) {
    script().save_inout_row = nullptr;
    auto unpatch = eh::_install_raw_dump_hooks(tmp.path() / "d", nullptr, 30, {.stem = "s", .first = 1, .count = 0});
    EXPECT_FALSE(script().save_inout_row);
    unpatch();
    EXPECT_FALSE(script().save_inout_row);
    utils().save_videos_grid.get()(batch(1), "/nowhere/a.mp4", 12);
    script().save_videos_grid.get()(batch(1), "/nowhere/b.mp4", 12);
    EXPECT_EQ(calls, (std::vector<std::string>{"utils save", "script save"}));
}

TEST_F(Hooks, AHostileStemIsRefusedBeforeAnythingIsMadeOrReplaced) {
    const fs::path out = tmp.path() / "d";
    EXPECT_THROW(eh::_install_raw_dump_hooks(out, nullptr, 30, {.stem = "../up", .first = 1, .count = 0}),
                 tsy::ValueError);
    EXPECT_FALSE(fs::exists(out));
    call_all(batch(1));
    EXPECT_EQ(calls.size(), 4u);
}

class NoScript : public ModelFolderTest {};

TEST_F(NoScript, AnAbsentPredictionScriptIsPassedOver) {
    fs::remove(repository() / "inference" / "cogvideox_fun" / "predict_v2v.module");
    auto srv = server();
    ASSERT_FALSE(ec::module_available(ec::MODULE_PREDICT));
    ec::UtilsModule& utils = ec::utils_module();
    std::vector<std::string> calls;
    utils.save_videos_grid = ec::SaveVideosGridFn([&](const torch::Tensor&, const std::string&, int) { calls.push_back("own"); });
    const fs::path out = tmp.path() / "d";
    auto unpatch = eh::_install_raw_dump_hooks(out, nullptr, 30, {.stem = "s", .first = 1, .count = 0});
    utils.save_videos_grid.get()(frames(2).permute({3, 0, 1, 2}).unsqueeze(0), "/nowhere/a.mp4", 12);
    EXPECT_EQ(files_in(out), (std::set<std::string>{"s_000001.exr", "s_000002.exr"}));
    unpatch();
    utils.save_videos_grid.get()(torch::zeros({1, 3, 1, 2, 2}), "/nowhere/a.mp4", 12);
    EXPECT_EQ(calls, std::vector<std::string>{"own"});
    utils.save_videos_grid = ec::SaveVideosGridFn(&ec::own_save_videos_grid);
}

}  // namespace raw_delivery_test
