// The MEMatte engine in process, over a package the test controls: what counts as loaded
// (a processor built ahead is not), the CUDA refusal, the warm pass, the frame
// preparation, the run's empty source, its solvers and readers, and the publisher's pictures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/frame_feed.h"
#include "cli/alphahost/mematte_engine.h"
#include "cli/alphahost/run_request.h"
#include "cli/alphahost/server.h"

namespace mematte_engine_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::Json;

// What the fake processors of one test saw.
struct Log {
    int made = 0;
    int prebuilt = 0;
    int loads = 0;
    int unloads = 0;
    int infers = 0;
    std::vector<Json> configured;
    bool fail_load = false;
    std::string fail_infer;  // a text: the warm pass's inference raises it
    bool infer_loses_device = false;  // ... as the device layer's lost-context failure
    // Above 0: frames may be solved side by side, each taking that many bytes.
    std::int64_t concurrent_bytes = 0;
    // Called on the solving thread by every solve from a mask alone.
    std::function<void()> on_solve;
};

class FakeProcessor final : public tsy::mematte::Processor {
public:
    FakeProcessor(std::shared_ptr<Log> log, const tsy::mematte::ProcessorOptions& o) : log_(std::move(log)) {
        ++log_->made;
        erode_px_ = static_cast<int>(o.trimap_erode_px.value_or(7));
        dilate_px_ = static_cast<int>(o.trimap_dilate_px.value_or(7));
    }
    void prebuild() override { ++log_->prebuilt; }
    void configure(const std::optional<Json>& e, const std::optional<Json>& d, const std::optional<Json>& m) override {
        log_->configured.push_back(Json::array({e.value_or(Json("absent")), d.value_or(Json("absent")),
                                                m.value_or(Json("absent"))}));
        if (e && !e->is_null()) erode_px_ = static_cast<int>(tsy::values::to_int(*e));
    }
    void ensure_loaded() override {
        if (log_->fail_load) throw std::runtime_error("checkpoint unreadable");
        ++log_->loads;
    }
    cv::Mat infer_single(const cv::Mat&, const cv::Mat& trimap, const std::optional<std::pair<int, int>>&) override {
        ++log_->infers;
        if (log_->infer_loses_device) throw tsy::GPUContextLostError(log_->fail_infer);
        if (!log_->fail_infer.empty()) throw std::runtime_error(log_->fail_infer);
        cv::Mat a;
        trimap.convertTo(a, CV_32F, 1.0 / 255.0);
        return a;
    }
    cv::Mat trimap_for(const cv::Mat& mask) override {
        return tsy::adaptive_trimap::fixed_trimap(mask, trimap_erode_px(), trimap_dilate_px());
    }
    std::int64_t concurrent_bytes(const cv::Mat&, const cv::Mat*) const override { return log_->concurrent_bytes; }
    tsy::mematte::Solved solve_from_mask(const cv::Mat& frame, const cv::Mat& mask, const std::string& clip,
                                         const std::optional<std::pair<int, int>>& within) override {
        if (!log_->on_solve) return Processor::solve_from_mask(frame, mask, clip, within);
        log_->on_solve();
        cv::Mat a;
        mask.convertTo(a, CV_32F, 1.0 / 255.0);
        return {a, cv::Mat()};
    }
    void unload() override { ++log_->unloads; }

private:
    std::shared_ptr<Log> log_;
};

class MEMatteEngine : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    bool runs_on_cpu = true;
    ah::ScopedPackage package{[this] {
        ah::MEMattePackage p;
        p.runs_on_cpu = runs_on_cpu;
        auto shared = log;
        p.make = [shared](const tsy::mematte::ProcessorOptions& o) {
            return std::unique_ptr<tsy::mematte::Processor>(std::make_unique<FakeProcessor>(shared, o));
        };
        return p;
    }};
    std::vector<std::string> lines;

    std::unique_ptr<ah::MEMatteEngine> engine() {
        auto e = std::make_unique<ah::MEMatteEngine>();
        e->debug_sink = [this](const std::string& line) { lines.push_back(line); };
        return e;
    }
};

TEST(MEMatteWarmPass, TrimapColumnsFollowTheSide) {
    struct Case {
        int side;
        int unknown_from;
        int foreground_from;
    };
    for (const Case c : {Case{10, 3, 6}, Case{11, 3, 7}, Case{64, 21, 42}}) {
        const cv::Mat t = ah::detail::warm_pass_trimap(c.side);
        ASSERT_EQ(t.size(), cv::Size(c.side, c.side));
        for (int y = 0; y < c.side; ++y)
            for (int x = 0; x < c.side; ++x) {
                const int want = x < c.unknown_from        ? 0
                                 : x < c.foreground_from ? tsy::mematte_trimap::UNKNOWN
                                                         : tsy::mematte_trimap::FOREGROUND;
                ASSERT_EQ(t.at<uchar>(y, x), want) << "side " << c.side << " at " << y << "," << x;
            }
    }
}

TEST_F(MEMatteEngine, ABuiltAheadProcessorIsNotLoadedUntilItsWeightsAreRead) {
    auto e = engine();
    e->prebuild(Json{{"model_variant", "ViTS"}});
    EXPECT_EQ(log->prebuilt, 1);
    EXPECT_EQ(e->_variant, "vits_real");
    EXPECT_FALSE(e->loaded());
    const Json answer = e->load(Json{{"engine", "mematte"}});
    EXPECT_EQ(answer.dump(), R"({"engine":"mematte","variant":"vits_real"})");
    EXPECT_TRUE(e->loaded());
    EXPECT_EQ(log->made, 1);  // the built processor was taken, not made again
    // The same variant again reconfigures only; another variant unloads and builds anew.
    e->load(Json{{"trimap_erode_px", "9"}});
    EXPECT_EQ(log->made, 1);
    EXPECT_EQ(log->configured.back(), Json::array({"9", "absent", "absent"}));
    EXPECT_EQ(e->_proc->trimap_erode_px(), 9);
    e->unload();
    EXPECT_FALSE(e->loaded());
    EXPECT_EQ(e->_variant, "");
    EXPECT_EQ(log->unloads, 1);
    e->unload();  // nothing held: nothing called
    EXPECT_EQ(log->unloads, 1);
}

TEST_F(MEMatteEngine, AFailedWeightReadUnloads) {
    auto e = engine();
    log->fail_load = true;
    EXPECT_THROW(e->load(Json::object()), std::runtime_error);
    EXPECT_FALSE(e->loaded());
    EXPECT_EQ(e->_proc, nullptr);
    EXPECT_EQ(log->unloads, 1);
}

TEST_F(MEMatteEngine, WarmPassRunsOnceAndASkippedOneIsTriedAgain) {
    auto e = engine();
    log->fail_infer = "not enough memory: you tried to allocate";
    e->load(Json{{"warm_pass", true}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[matting_server] MEMatte: warm pass skipped (not enough memory: you tried to allocate)");
    EXPECT_FALSE(e->_warmed);
    log->fail_infer.clear();
    e->load(Json{{"warm_pass", true}});
    EXPECT_TRUE(e->_warmed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[matting_server] MEMatte: warm pass: ", 0), 0u);
    EXPECT_EQ(lines[1].back(), 's');
    e->load(Json{{"warm_pass", true}});
    EXPECT_EQ(lines.size(), 2u);
    // A failure that only reads like a lost device is skipped like any other.
    auto other = engine();
    log->fail_infer = "CUDA error: an illegal memory access was encountered";
    other->load(Json{{"warm_pass", 1}});
    EXPECT_FALSE(other->_warmed);
    // A poisoned context ends the load after the weights were read; the processor stays.
    auto lost = engine();
    log->infer_loses_device = true;
    EXPECT_THROW(lost->load(Json{{"warm_pass", 1}}), tsy::GPUContextLostError);
    EXPECT_TRUE(lost->loaded());
}

// The host's side of a load: a load that fails leaves no engine that reads as loaded.
class MEMatteOnTheHost : public MEMatteEngine {
protected:
    tsy::testing::TempDir tmp{"mematte-host"};
    int fd = ::open((tmp / "protocol").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ah::MattingServer server{"env", std::make_shared<tsy::emit_channel::ProtocolStream>(fd), std::make_shared<std::mutex>()};
    ~MEMatteOnTheHost() override { ::close(fd); }

    std::string load_failure(const Json& params) {
        try {
            server.handle_load(1, params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(MEMatteOnTheHost, FailedLoadsLetTheEngineGo) {
    auto no_cuda = std::make_shared<tsy::device_probe::FakeProbe>();
    no_cuda->cuda = false;
    tsy::device_probe::ScopedProbe probe(no_cuda);
    struct Case {
        const char* what;
        bool runs_on_cpu;
        Json params;
        const char* error;
        bool built_ahead = true;
    };
    const std::vector<Case> cases = {
        {"a package that needs CUDA", false, Json{{"engine", "mematte"}},
         "MEMatte needs a CUDA GPU and this machine has none available"},
        {"an erode width that is no number", true, Json{{"engine", "mematte"}, {"trimap_erode_px", "wide"}},
         "'wide' is not a whole number"},
        // Only a processor made by the load converts the widths; null is no number.
        {"an explicit null width", true, Json{{"engine", "mematte"}, {"trimap_dilate_px", nullptr}}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runs_on_cpu = c.runs_on_cpu;
        // Built ahead by a warm-up, then the failing load.
        if (c.built_ahead) {
            server._prebuilt = std::make_unique<ah::MEMatteEngine>();
            server._prebuilt->prebuild(Json::object());
        }
        const std::string text = load_failure(c.params);
        if (c.error) EXPECT_EQ(text, c.error);
        else EXPECT_NE(text, "no failure");
        EXPECT_EQ(server._engine, nullptr);
        EXPECT_FALSE(server.is_loaded());
        EXPECT_EQ(server._prebuilt, nullptr);
    }
    // The CPU package loads on a machine without CUDA.
    runs_on_cpu = true;
    EXPECT_EQ(load_failure(Json{{"engine", "mematte"}}), "no failure");
    EXPECT_TRUE(server.is_loaded());
}

// Frame preparation, on 20 x 30 pictures.
class MEMattePrepare : public MEMatteEngine {
protected:
    tsy::testing::TempDir tmp{"mematte-prepare"};
    std::unique_ptr<ah::MEMatteEngine> e = engine();
    cv::Mat frame = cv::Mat(20, 30, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat mask = [] {
        cv::Mat m = cv::Mat::zeros(20, 30, CV_8UC1);
        m(cv::Rect(5, 5, 15, 10)).setTo(255);
        return m;
    }();

    void SetUp() override { e->load(Json{{"trimap_erode_px", 2}, {"trimap_dilate_px", 2}, {"adaptive_trimap", true}}); }

    ah::MEMattePrepared prepare(const Json& keywords, std::int64_t index = 0, bool with_mask = true) {
        const auto step = e->frame_preparer({keywords}, {});
        ah::FrameItem item{.index = index, .name = "plate.1001.png", .frame = frame};
        if (with_mask) item.mask = mask;
        return std::any_cast<ah::MEMattePrepared>(step(item));
    }
    std::string prepare_failure(const Json& keywords, std::int64_t index = 0, bool with_mask = true) {
        try {
            prepare(keywords, index, with_mask);
        } catch (const tsy::EngineError& err) {
            return err.what();
        }
        return "no failure";
    }
};

TEST_F(MEMattePrepare, RefusesWhatItCannotPrepare) {
    EXPECT_EQ(prepare_failure(Json::object(), 0, false), "MEMatte needs a mask for plate.1001.png");
    const Json windows{{"crop_windows", Json::array({Json{{"x0", 0}, {"y0", 0}, {"x1", 9}, {"y1", 9}}})}};
    EXPECT_EQ(prepare_failure(windows, 1), "Missing crop window for frame index 1");
    // A mask of another size than the plate.
    mask = cv::Mat::zeros(10, 15, CV_8UC1);
    EXPECT_EQ(prepare_failure(Json::object()), "the mask of plate.1001.png is 15x10, the plate 30x20");
}

TEST_F(MEMattePrepare, WindowsTrimapsAndMarks) {
    // No window: pictures as handed in; the adaptive trimap on the plate.
    const auto plain = prepare(Json{{"unknown_keyword", 1}});
    EXPECT_FALSE(plain.window);
    EXPECT_EQ(plain.frame.data, frame.data);
    EXPECT_EQ(plain.mask.data, mask.data);
    ASSERT_TRUE(plain.trimap);
    EXPECT_EQ(plain.status, "Adaptive: band 2/2 px");
    EXPECT_FALSE(plain.marks);

    // A kept trimap of the plate's size wins, cut to the window; one of another size does not.
    cv::Mat kept(20, 30, CV_8UC1, cv::Scalar(128));
    cv::imwrite((tmp / "kept.png").string(), kept);
    cv::imwrite((tmp / "small.png").string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(128)));
    const Json window = Json{{"x0", 2}, {"y0", 3}, {"x1", 11}, {"y1", 7}};
    const auto cut = prepare(Json{{"crop_windows", Json::array({window})},
                                  {"trimap_bases", Json::array({(tmp / "kept.png").string()})}});
    EXPECT_EQ(cut.status, std::string(tsy::trimap_marks::KEPT_STATUS));
    ASSERT_TRUE(cut.trimap);
    EXPECT_EQ(cut.trimap->size(), cv::Size(10, 5));
    EXPECT_EQ(cut.frame.size(), cv::Size(10, 5));
    EXPECT_EQ(cut.mask.size(), cv::Size(10, 5));
    // The cut pictures hold their own pixels, not the plate's: a frame waiting for its
    // solve keeps no plate-sized picture alive.
    for (const cv::Mat* part : {&cut.frame, &cut.mask}) {
        EXPECT_TRUE(part->isContinuous());
        EXPECT_EQ(part->u->size, part->total() * part->elemSize());
    }
    EXPECT_EQ(cv::norm(cut.frame, frame(cv::Rect(2, 3, 10, 5)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(cut.mask, mask(cv::Rect(2, 3, 10, 5)), cv::NORM_INF), 0);
    // A frame without a window among windowed ones is prepared on the whole plate.
    const auto whole = prepare(Json{{"crop_windows", Json::array({window, nullptr})}}, 1);
    EXPECT_FALSE(whole.window);
    EXPECT_EQ(whole.frame.data, frame.data);
    EXPECT_EQ(whole.mask.size(), mask.size());
    ASSERT_TRUE(whole.trimap);
    EXPECT_EQ(whole.trimap->size(), mask.size());
    for (const Json& bases : {Json::array({""}), Json::array(), Json::array({(tmp / "small.png").string()})})
        EXPECT_EQ(prepare(Json{{"trimap_bases", bases}}).status, "Adaptive: band 2/2 px") << bases.dump();

    // The adaptive trimap off: a fixed fallback, no trimap (the run makes its own).
    e->load(Json{{"trimap_erode_px", 2}});
    const auto fallback = prepare(Json::object());
    EXPECT_EQ(fallback.status, "Fixed fallback: adaptive trimap off");
    EXPECT_FALSE(fallback.trimap);

    // Marks: none without a folder, a list or an entry; carried background stays
    // background where there is no trimap.
    cv::Mat marks = cv::Mat::zeros(20, 30, CV_8UC1);
    marks(cv::Rect(6, 6, 2, 2)).setTo(tsy::trimap_marks::MARK_CARRIED_BACKGROUND);
    cv::imwrite((tmp / "marks.png").string(), marks);
    EXPECT_FALSE(prepare(Json{{"mark_names", Json::array({"marks.png"})}}).marks);
    EXPECT_FALSE(prepare(Json{{"marks_dir", tmp.path().string()}, {"mark_names", Json::array({""})}}).marks);
    EXPECT_FALSE(prepare(Json{{"marks_dir", tmp.path().string()}, {"mark_names", Json::array()}}, 0).marks);
    const auto marked = prepare(Json{{"marks_dir", tmp.path().string()}, {"mark_names", Json::array({"marks.png"})}});
    ASSERT_TRUE(marked.marks);
    EXPECT_EQ(marked.marks->at<uchar>(6, 6), tsy::trimap_marks::MARK_BACKGROUND);
}

// The reader may cut a windowed frame to its window: the preparation of the cut frame is
// that of the whole plate, and a frame cut to another part is refused.
TEST_F(MEMattePrepare, AFrameReadCutToItsWindowIsPreparedAsTheWholePlate) {
    EXPECT_FALSE(e->frame_parts({Json::object()}));
    const Json window = Json{{"x0", 2}, {"y0", 3}, {"x1", 11}, {"y1", 7}};
    const Json keywords{{"crop_windows", Json::array({window, nullptr, Json{{"x0", -1}, {"y0", 0}, {"x1", 4}, {"y1", 4}}})}};
    const auto parts = e->frame_parts({keywords});
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts(0), cv::Rect(2, 3, 10, 5));
    for (std::size_t index : {1, 2, 3}) EXPECT_FALSE(parts(index)) << index;

    cv::randu(frame, 0, 256);
    const auto whole = prepare(keywords);
    const auto step = e->frame_preparer({keywords}, {});
    const auto cut_to = [&](const cv::Rect& part) {
        return ah::FrameItem{.index = 0, .name = "plate.1001.png", .frame = frame(part).clone(), .mask = mask,
                             .part = part, .plate = frame.size()};
    };
    const auto cut = std::any_cast<ah::MEMattePrepared>(step(cut_to(cv::Rect(2, 3, 10, 5))));
    EXPECT_EQ(cv::norm(cut.frame, whole.frame, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(cut.mask, whole.mask, cv::NORM_INF), 0);
    ASSERT_TRUE(cut.trimap && whole.trimap);
    EXPECT_EQ(cv::norm(*cut.trimap, *whole.trimap, cv::NORM_INF), 0);
    EXPECT_EQ(cut.status, whole.status);
    try {
        step(cut_to(cv::Rect(2, 3, 10, 4)));
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& err) {
        EXPECT_EQ(std::string(err.what()), "the picture of plate.1001.png was read cut to another part than its window");
    }
    // The mask is held to the plate the frame was cut from.
    mask = cv::Mat::zeros(10, 15, CV_8UC1);
    try {
        step(cut_to(cv::Rect(2, 3, 10, 5)));
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& err) {
        EXPECT_EQ(std::string(err.what()), "the mask of plate.1001.png is 15x10, the plate 30x20");
    }
}

// The first request is prepared while the engine loads: with the widths the load names, or,
// when it does not name both, with those the loaded processor holds, waited for; a load that
// fails fails the preparations waiting for it. The processor is built ahead, as a warm-up
// builds it, so that what its weights give (7 px in the fake) is not the defaults' 20.
TEST_F(MEMattePrepare, APreparationDuringALoadTakesTheWidthsOfThatLoad) {
    struct Case {
        const char* label;
        Json load;
        bool load_fails;
        const char* outcome;  // the status, or the failure
    };
    const std::vector<Case> cases = {
        {"both widths named", Json{{"trimap_erode_px", 3}, {"trimap_dilate_px", 4}, {"adaptive_trimap", true}}, false,
         "Adaptive: band 3/4 px"},
        {"one width named", Json{{"trimap_erode_px", 3}, {"adaptive_trimap", true}}, false, "Adaptive: band 3/7 px"},
        {"none named", Json{{"adaptive_trimap", true}}, false, "Adaptive: band 7/7 px"},
        {"the load fails", Json{{"adaptive_trimap", true}}, true, "MEMatte did not load; the frame cannot be prepared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto fresh = engine();
        log->fail_load = c.load_fails;
        fresh->prebuild(Json::object());
        fresh->take_settings(c.load);
        const auto step = fresh->frame_preparer({Json::object()}, {});
        auto prepared = std::async(std::launch::async, [&] {
            try {
                return std::any_cast<ah::MEMattePrepared>(step(ah::FrameItem{.name = "plate.1001.png",
                                                                             .frame = frame, .mask = mask}))
                    .status;
            } catch (const tsy::EngineError& err) {
                return std::string(err.what());
            }
        });
        const bool named = c.load.contains("trimap_dilate_px");
        // Named widths are taken at once; others only once the load has read them.
        EXPECT_EQ(prepared.wait_for(std::chrono::milliseconds(named ? 10'000 : 200)) == std::future_status::ready,
                  named);
        try {
            fresh->load(c.load);
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.load_fails);
        }
        EXPECT_EQ(prepared.get(), c.outcome);
    }
}

TEST_F(MEMatteEngine, AnEmptySourceWritesNothingAndSaysNothing) {
    tsy::testing::TempDir tmp{"mematte-empty"};
    auto e = engine();
    e->load(Json::object());
    int frames = 0, statuses = 0;
    ah::RunArgs args;
    args.source = [] { return std::optional<ah::FrameItem>(); };
    args.out_dir = tmp.path();
    args.on_frame = [&](std::int64_t, const std::string&) { ++frames; };
    args.on_status = [&](const std::string&) { ++statuses; };
    // The heaps the run kept are left to its caller, to give back once it has answered.
    int left = 0;
    args.keep_until_answered = [&](std::shared_ptr<void> held) { left += held != nullptr; };
    EXPECT_EQ(e->run(args), 0);
    EXPECT_EQ(left, 1);
    args.keep_until_answered = nullptr;
    EXPECT_EQ(frames + statuses, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(tsy::testing::names_in(tmp.path()).empty());
    ah::MEMatteEngine never;
    EXPECT_THROW(never.run(args), tsy::EngineError);
}

// The threads of this process of that name.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) ++n;
    }
    return n;
}

// `count` busy loops, each a process of its own, for as long as this lives.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i)
            children_.push_back(tsy::subprocess::spawn({.argv = {"/bin/sh", "-c", "while :; do :; done"},
                                                        .stdout_mode = tsy::subprocess::Stdio::null,
                                                        .stderr_mode = tsy::subprocess::Stdio::null,
                                                        .die_with_parent = true}));
    }
    ~BusyLoops() {
        for (auto& c : children_) {
            ::kill(c.pid(), SIGKILL);
            c.wait();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<tsy::subprocess::Child> children_;
};

// On a machine of its own a run solves a frame a core and reads as the reading pool does;
// beside other work runnable on half the cores or more, where the kernel gives it the cores
// by its runnable threads, it solves twice as many frames at once and reads them on as many
// readers. Fewer frames take as many solvers.
TEST_F(MEMatteEngine, BesideOtherBusyWorkARunSolvesAndReadsTwiceAsManyFramesAtOnceAsItHasCores) {
    const int cores = tsy::cpu_budget::workers(tsy::cpu_budget::Kind::MEMATTE_SOLVE);
    const int wide = tsy::cpu_budget::threads_in_room(2 * cores);
    const int half = (cores + 1) / 2;
    struct Width {
        const char* what;
        std::optional<std::int64_t> total;
        int elsewhere;
        int solvers, readers;  // readers 0: the reading pool's own width
    };
    const std::vector<Width> widths = {
        {"quiet", std::nullopt, 0, cores, 0},
        {"quiet, many frames", 1000, 0, cores, 0},
        {"quiet, three frames", 3, 0, std::min(3, cores), 0},
        {"a little other work", 1000, half - 1, cores, 0},
        {"other work on half the cores", 1000, half, wide, wide},
        {"busy, three frames", 3, 4 * cores, std::min(3, wide), std::min(3, wide)},
        {"no frames", 0, 4 * cores, 1, 1},
    };
    for (const Width& w : widths) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(ah::MEMatteEngine::solvers(w.total, w.elsewhere), w.solvers);
        if (w.total) {
            EXPECT_EQ(ah::MEMatteEngine::readers(*w.total, w.elsewhere), w.readers);
        }
    }
    if (wide <= cores) GTEST_SKIP() << "the task room holds no second solver a core";

    // The machine made busy, as the run reads it, before the run's feed is opened.
    const BusyLoops busy(cores);
    ASSERT_TRUE(tsy::testing::eventually([&] { return 2 * tsy::cpu_budget::runnable_elsewhere() >= cores; }));
    tsy::testing::TempDir tmp{"mematte-solvers"};
    const int count = 2 * wide;
    const fs::path frames = tmp / "frames", masks = tmp / "masks";
    fs::create_directories(frames);
    fs::create_directories(masks);
    Json mask_names = Json::array();
    std::vector<std::string> names;
    cv::Mat mask = cv::Mat::zeros(8, 8, CV_8UC1);
    mask(cv::Rect(2, 2, 4, 4)).setTo(255);
    for (int i = 0; i < count; ++i) {
        names.push_back("plate." + std::to_string(1001 + i) + ".png");
        mask_names.push_back("mask." + std::to_string(1001 + i) + ".png");
        cv::imwrite((frames / names.back()).string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
        cv::imwrite((masks / mask_names.back().get<std::string>()).string(), mask);
    }
    auto e = engine();
    e->load(Json{{"trimap_erode_px", 2}, {"trimap_dilate_px", 2}});
    ah::RunRequest request;
    request.names = names;
    request.total = count;
    request.frames_dir = frames;
    request.masks_dir = masks;
    request.mask_names = mask_names;
    request.out_dir = tmp / "out";
    fs::create_directories(request.out_dir);
    const std::shared_ptr<ah::FrameFeed> feed = ah::open_source(*e, request, {});

    // Every solve waits until as many are under way as the run should hold at once, or
    // until one has waited long enough to tell that it never will.
    std::mutex lock;
    std::condition_variable changed;
    int solving = 0, most = 0;
    bool gave_up = false;
    log->concurrent_bytes = 1;
    log->on_solve = [&] {
        std::unique_lock<std::mutex> hold(lock);
        most = std::max(most, ++solving);
        changed.notify_all();
        if (!changed.wait_for(hold, std::chrono::seconds(5), [&] { return most >= wide || gave_up; })) gave_up = true;
        changed.notify_all();
        --solving;
    };
    // The threads reading frames, counted while the run holds its first solves.
    int readers = 0;
    std::set<std::string> read;
    ah::RunArgs args;
    args.source = [&] {
        std::optional<ah::FrameItem> item = feed->pull();
        if (item) read.insert(item->name);
        if (item && item->index == 0) readers = threads_named("ENGINE_PREPARE");
        return item;
    };
    args.out_dir = tmp / "out";
    int written = 0;
    args.on_frame = [&](std::int64_t, const std::string&) { ++written; };
    EXPECT_EQ(e->run(args), count);
    EXPECT_EQ(written, count);
    EXPECT_EQ(read.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(most, wide);
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(readers, wide);
}

// The run's picture functions and its publisher, on a 6 x 8 plate.
class MEMattePublish : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"mematte-publish"};
    ah::MEMatteRunState state;
    void SetUp() override {
        state.plate = std::pair<int, int>(6, 8);
        state.out_dir = tmp / "layer_1";
        fs::create_directories(state.out_dir);
    }
    void keep(const std::string& kind, int value) {
        fs::create_directories(state.out_dir / kind);
        cv::imwrite((state.out_dir / kind / (kind + ".1001.png")).string(), cv::Mat(6, 8, CV_8UC1, cv::Scalar(value)));
    }
};

TEST_F(MEMattePublish, PicturesUnderAndLaidIn) {
    // No frame number or no plate: nothing under.
    EXPECT_FALSE(ah::detail::pictures_under(state, "plate.png").first);
    ah::MEMatteRunState no_plate;
    no_plate.out_dir = state.out_dir;
    EXPECT_FALSE(ah::detail::pictures_under(no_plate, "plate.1001.png").first);
    // Only the trimap kept: it stands in both places; with a base, each in its own.
    keep("trimap", 128);
    auto under = ah::detail::pictures_under(state, "plate.1001.png");
    ASSERT_TRUE(under.first && under.second);
    EXPECT_EQ(under.second->at<uchar>(0, 0), 128);
    keep("trimap_base", 255);
    under = ah::detail::pictures_under(state, "plate.1001.png");
    EXPECT_EQ(under.second->at<uchar>(0, 0), 255);

    const tsy::crop_window::Window win = tsy::crop_window::CropWindow{2, 1, 4, 3};  // 3 x 3
    const cv::Mat piece(3, 3, CV_8UC1, cv::Scalar(9));
    const cv::Mat onto(6, 8, CV_8UC1, cv::Scalar(1));
    struct Case {
        const char* what;
        cv::Mat picture;
        std::optional<cv::Mat> onto;
        int inside;   // expected value at the box, -1 for no picture
        int outside;  // expected value elsewhere
    };
    const std::vector<Case> cases = {
        {"one row short", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), onto, -1, 0},
        {"onto of another size", piece, cv::Mat(5, 5, CV_8UC1, cv::Scalar(1)), 9, 0},
        {"no onto", piece, std::nullopt, 9, 0},
        {"onto of the plate's size", piece, onto, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto laid = ah::detail::laid_in(state, c.picture, win, c.onto);
        if (c.inside < 0) {
            EXPECT_FALSE(laid);
            continue;
        }
        ASSERT_TRUE(laid);
        EXPECT_EQ(laid->at<uchar>(2, 3), c.inside);
        EXPECT_EQ(laid->at<uchar>(5, 7), c.outside);
    }
    EXPECT_EQ(onto.at<uchar>(2, 3), 1);  // never changed
    // A letterboxed window lays in at its box.
    const tsy::crop_window::Window boxed = tsy::crop_window::LetterboxCropWindow{{2, 1, 4, 3}, 64, 64};
    EXPECT_EQ(ah::detail::laid_in(state, piece, boxed, onto)->at<uchar>(1, 2), 9);
    EXPECT_FALSE(ah::detail::laid_in(no_plate, piece, win, onto));
}

// A kept picture the run removes goes from the layer folder the run holds: with the folder
// (or its kept-picture folder) moved aside and its name linked to another shot's, the other
// shot keeps its picture of the same name.
TEST_F(MEMattePublish, AKeptPictureGoesFromTheFolderHeldNeverFromOneSwappedIn) {
    const struct {
        const char* name;
        const char* swapped;  // below the layer folder; empty for the layer folder itself
    } cases[] = {{"the layer folder swapped", ""}, {"the trimap folder swapped", "trimap"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "layer_1");
        fs::remove_all(tmp / "other");
        fs::create_directories(state.out_dir);
        keep("trimap", 128);
        const bool whole = std::string(c.swapped).empty();
        const fs::path swapped = whole ? state.out_dir : state.out_dir / c.swapped;
        const fs::path other = whole ? tmp / "other" : tmp / "other" / c.swapped;
        tsy::testing::write_file(other / (whole ? "trimap/trimap.1001.png" : "trimap.1001.png"), "the other shot's");
        const auto before = tsy::testing::tree_of(tmp / "other");
        const tsy::held_folder::Pin held(tsy::held_folder::HeldFolder::open(state.out_dir));
        const fs::path aside = tsy::testing::swap_for_link(swapped, other);
        ah::detail::keep_view(state, "trimap", "plate.1001.png", std::nullopt, std::nullopt);
        EXPECT_EQ(tsy::testing::tree_of(tmp / "other"), before) << "the other shot keeps its picture";
        fs::remove(swapped);
        fs::rename(aside, swapped);
    }
}

TEST_F(MEMattePublish, AFailedAlphaWriteKeepsTheCountAndTheKeptPictures) {
    keep("trimap", 128);
    keep("trimap_base", 255);
    // A folder where the alpha file belongs: the write cannot land.
    fs::create_directories(state.out_dir / "layer_1.1001.png");
    ah::MEMattePiece piece{.name = "plate.1001.png", .alpha = cv::Mat(6, 8, CV_32F, cv::Scalar(0.5)),
                           .trimap = cv::Mat(6, 8, CV_8UC1, cv::Scalar(0))};
    try {
        ah::detail::publish(state, piece);
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& err) {
        EXPECT_EQ(std::string(err.what()),
                  "could not publish layer_1.1001.png in " + state.out_dir.string() + ": Is a directory");
    }
    EXPECT_EQ(state.written, 0);
    EXPECT_EQ(cv::imread((state.out_dir / "trimap" / "trimap.1001.png").string(), cv::IMREAD_UNCHANGED).at<uchar>(0, 0),
              128);
    EXPECT_TRUE(fs::exists(state.out_dir / "trimap_base" / "trimap_base.1001.png"));

    // Published: 16-bit at the plate, counted; the model's own trimap and no marks remove both
    // kept pictures; a name without a frame number touches none.
    fs::remove(state.out_dir / "layer_1.1001.png");
    ah::MEMattePiece own{.name = "plate.1001.png", .alpha = cv::Mat(6, 8, CV_32F, cv::Scalar(1.0))};
    ah::detail::publish(state, own);
    EXPECT_EQ(state.written, 1);
    const cv::Mat written = cv::imread((state.out_dir / "layer_1.1001.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_16UC1);
    EXPECT_EQ(written.at<std::uint16_t>(0, 0), 65535);
    EXPECT_TRUE(tsy::testing::names_in(state.out_dir / "trimap").empty());
    EXPECT_TRUE(tsy::testing::names_in(state.out_dir / "trimap_base").empty());
    ah::MEMattePiece nameless{.name = "still.png", .alpha = cv::Mat(6, 8, CV_32F, cv::Scalar(0.0)),
                              .trimap = cv::Mat(6, 8, CV_8UC1, cv::Scalar(0))};
    ah::detail::publish(state, nameless);
    EXPECT_EQ(state.written, 2);
    EXPECT_TRUE(fs::exists(state.out_dir / "still.png"));
    EXPECT_TRUE(tsy::testing::names_in(state.out_dir / "trimap").empty());
}

}  // namespace mematte_engine_test
