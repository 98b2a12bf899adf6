// The Vuro Vared engine in process: its settings, the room its load measures, its windows
// and frames ahead, the memory preflight and lowered windows against an accelerator double,
// the frame preparation, and runs over the cpu package on a small synthetic span.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <fstream>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/server.h"
#include "cli/alphahost/vuro_vared_engine.h"
#include "engines/vuro_vared/inference.h"

namespace vuro_vared_engine_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
namespace vv = tsy::vuro_vared;
namespace vs = tsy::vuro_vared_sizes;
namespace dp = tsy::device_probe;
using tsy::Json;
constexpr std::uint64_t GiB = dp::FakeProbe::GiB;

// Needs grow with the pixels and frames; the buffer releases are counted.
class AcceleratorDouble final : public vv::Accelerator {
public:
    // Bytes charged for one pixel of one frame. Tests pick it so that a size and a frame count
    // turn straight into a required amount.
    std::int64_t per_pixel_frame = 1000;
    // Lets the preflight test see that the buffer is given back once per call.
    std::atomic<int> releases{0};
    void release_buffer() override { ++releases; }
    std::map<std::string, std::int64_t> needs(int w, int h, std::int64_t frames) override {
        // The cast widens the product before the first multiplication: 1920 x 1088 pixels over 40
        // frames at 1000 bytes is 83,558,400,000, far past 32 bits.
        const std::int64_t peak = static_cast<std::int64_t>(w) * h * frames * per_pixel_frame;
        // The second need is a tenth of the first, so a caller that added them up would report 1.1
        // times the peak. The preflight test expects exactly the peak, which means the largest
        // need counts.
        return {{"activations", peak}, {"weights", peak / 10}};
    }
};

// Model folder and package settings shared by the tests. The load function keeps a pointer to the
// fixture, so declare the fixture before the scoped package and the engine, which then go first
// when the test ends.
struct Fixture {
    tsy::testing::TempDir models{"vuro-vared-host"};
    // Handed to the pipeline at load, so it has to be set before the engine loads. Left null, the
    // pipeline has no plans, and memory_preflight and fit_windows take their other branch.
    std::shared_ptr<AcceleratorDouble> accelerator;
    // Counts real loads, which tells a reload apart from a load that just retakes the settings.
    int loads = 0;
    bool on_cpu = true;

    Fixture() { vv::write_model_folder(models.path()); }
    // Builds a new package at each call, so on_cpu is read when the scoped factory runs, while the
    // accelerator is read later, inside the load.
    ah::VuroVaredPackage package() {
        ah::VuroVaredPackage p;
        p.runs_on_cpu = on_cpu;
        p.load = [this](const std::string& device, const vv::StatusCb& cb) {
            ++loads;
            // A real load from the folder the constructor wrote; the accelerator is then replaced
            // on the finished pipeline.
            auto pipeline = vv::load_vuro_vared(device, cb, models.path());
            pipeline->accelerator = accelerator;
            return pipeline;
        };
        p.run_inference = vv::run_inference;
        return p;
    }
};

TEST(VuroVaredEngine, SettingsComeFromTheLoadParameters) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    ah::VuroVaredEngine e;
    // A null value counts as not given, and a key that is no knob is dropped, so overlap alone
    // remains.
    e.take_settings(Json{{"overlap", 8}, {"seed", nullptr}, {"engine", "vuro_vared"}});
    EXPECT_EQ(e.knobs(), (Json{{"overlap", 8}}));
    EXPECT_FALSE(e.adaptive());
    e.take_settings(Json{{"overlap", "4"}, {"seed", 3}, {"adaptive_trimap", true}});
    EXPECT_EQ(e.knobs(), (Json{{"overlap", "4"}, {"seed", 3}}));  // kept as given
    ASSERT_TRUE(e.adaptive());
    EXPECT_TRUE(e.adaptive()->on);
    // Each call replaces the earlier settings instead of merging into them: an empty object clears
    // both the knobs and the adaptive setting.
    e.take_settings(Json::object());
    EXPECT_EQ(e.knobs(), Json::object());
    EXPECT_FALSE(e.adaptive());

    // A load on a loaded engine retakes the settings without loading again.
    dp::ScopedProbe probe(std::make_shared<dp::FakeProbe>());
    EXPECT_EQ(e.load(Json{{"overlap", 2}, {"seed", 1}}), (Json{{"engine", "vuro_vared"}}));
    const auto room = e.room();
    // The second load names no seed, and the seed of the first one must be gone. The load count
    // stays at 1 and the room keeps its first measurement.
    EXPECT_EQ(e.load(Json{{"overlap", 6}}), (Json{{"engine", "vuro_vared"}}));
    EXPECT_EQ(fx.loads, 1);
    EXPECT_EQ(e.knobs(), (Json{{"overlap", 6}}));
    EXPECT_EQ(e.room(), room);
    // Gives the unload an adaptive setting to keep while it clears the knobs and the room.
    e.take_settings(Json{{"adaptive_trimap", true}});
    e.unload();
    EXPECT_FALSE(e.loaded());
    EXPECT_EQ(e.knobs(), Json::object());
    EXPECT_FALSE(e.room());
    EXPECT_TRUE(e.adaptive());  // kept through an unload
}

TEST(VuroVaredEngine, CudaRefusalOnlyForAPackageThatNeedsTheCard) {
    Fixture fx;
    fx.on_cpu = false;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    auto none = std::make_shared<dp::FakeProbe>();
    none->cuda = false;
    dp::ScopedProbe probe(none);
    ah::VuroVaredEngine e;
    // A known value to look for after the refusal: the load must fail before it takes its own
    // overlap of 8 and before it calls the package's load.
    e.take_settings(Json{{"overlap", 4}});
    try {
        e.load(Json{{"overlap", 8}});
        FAIL();
    } catch (const tsy::EngineError& err) {
        EXPECT_STREQ(err.what(), "Vuro Vared needs a CUDA GPU and this machine has none available");
    }
    EXPECT_FALSE(e.loaded());
    EXPECT_EQ(e.knobs(), (Json{{"overlap", 4}}));
    EXPECT_EQ(fx.loads, 0);
}

TEST(VuroVaredEngine, RoomMeasuredAtLoad) {
    struct Case {
        std::uint64_t free, reserved;
        std::int64_t room;
    };
    // The room is the smaller of the free bytes and the process's allowance less what it has
    // reserved. Half of 24 GiB is 12, less 2 reserved is 10: with 12 free the allowance decides,
    // with 9 free the card does. With 14 reserved the result is 12 - 14 = -2.
    const Case cases[] = {
        {10 * GiB, 2 * GiB, static_cast<std::int64_t>(10 * GiB)},
        {12 * GiB, 2 * GiB, static_cast<std::int64_t>(10 * GiB)},
        {9 * GiB, 2 * GiB, static_cast<std::int64_t>(9 * GiB)},
        {10 * GiB, 14 * GiB, -2 * static_cast<std::int64_t>(GiB)},  // may be negative
    };
    for (const auto& c : cases) {
        Fixture fx;
        ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
        auto card = std::make_shared<dp::FakeProbe>();
        card->free_bytes = c.free;
        card->total_bytes = 24 * GiB;
        card->reserved_bytes = c.reserved;
        // Has to come before the load, which takes its measurement with the fraction in force at
        // that moment.
        card->set_per_process_memory_fraction(0.5, 0);
        dp::ScopedProbe probe(card);
        ah::VuroVaredEngine e;
        e.load(Json{{"overlap", 4}, {"seed", 1}});
        EXPECT_EQ(e.room(), c.room) << c.free << " " << c.reserved;
        // The load is expected to release the cache exactly once.
        EXPECT_EQ(card->cache_releases, 1);
    }
}

TEST(VuroVaredEngine, WindowsOfARequest) {
    const Json box = Json{{"x0", 0}, {"y0", 0}, {"x1", 9}, {"y1", 9}};
    struct Case {
        Json crop_windows;
        std::vector<std::int64_t> keys;
        bool cut;
    };
    // The keys are the positions of the windows that are not null, so a gap in the list stays a
    // gap: box, null, box gives 0 and 2. The flag is true when the list is not empty and no entry
    // is null.
    const Case cases[] = {
        {nullptr, {}, false},
        {Json::array(), {}, false},
        {Json::array({box, nullptr, box}), {0, 2}, false},
        {Json::array({box, box}), {0, 1}, true},
    };
    for (const auto& c : cases) {
        const auto [map, cut] = ah::VuroVaredEngine::_windows(c.crop_windows);
        std::vector<std::int64_t> keys;
        for (const auto& [k, w] : map) keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.crop_windows.dump();
        EXPECT_EQ(cut, c.cut) << c.crop_windows.dump();
    }
}

TEST(VuroVaredEngine, FramesAheadBeforeAndAfterTheWeights) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    dp::ScopedProbe probe(std::make_shared<dp::FakeProbe>());
    ah::VuroVaredEngine e;
    // Before the weights are in, the engine cannot know which of the two ceilings applies, so it
    // answers with the larger one. A request of 500 frames is cut down to it, and one of 10 stays
    // 10.
    const std::int64_t widest = std::max(vs::window_ceiling(true), vs::window_ceiling(false));
    EXPECT_EQ(e.frames_ahead(0), 0);
    EXPECT_EQ(e.frames_ahead(10), 10);
    EXPECT_EQ(e.frames_ahead(500), widest);
    e.load(Json{{"seed", 1}});
    // Once loaded, the answer comes from the real window length, which depends on the overlap, so
    // a missing knob throws instead of falling back on the ceiling.
    EXPECT_THROW(e.frames_ahead(40), tsy::KeyError);  // no overlap knob
    e.load(Json{{"overlap", 4}, {"seed", 1}});
    // Never more frames than the request has: 3 frames give 3, and 40 give the window length if
    // that is shorter.
    EXPECT_EQ(e.frames_ahead(40), std::min<std::int64_t>(40, e._window(40)));
    EXPECT_EQ(e.frames_ahead(3), 3);
    // The fixture has no accelerator here, and the ceiling for false is the one that applies.
    EXPECT_EQ(e._window(40), vs::window_length(40, vs::window_ceiling(false), 4, vs::DEFAULT_VAE_DECODE_CHUNK));
    // The frames the model is given are taken from the first planned window, which is the length
    // the memory figures are worked out from.
    EXPECT_EQ(e._model_frames(40), vs::plan_windows(40, e._window(40), 4, 4).front().model_length);
}

TEST(VuroVaredEngine, MemoryPreflight) {
    struct Case {
        double fraction;
        std::uint64_t reserved;
        Json snapshot;
        std::int64_t room;
    };
    // On a 24 GiB card with 10 GiB free. An nvml snapshot replaces the free figure: 9.5 GiB is
    // 10200547328 bytes. From another source its free_gb is ignored, and the answer is 10 GiB. A
    // fraction of 0.4 allows 9.6 GiB, less 2 reserved is 7.6, or 8160437862 bytes rounded down. A
    // fraction of 0.1 gives 2.4 - 3, which the preflight raises to 0, unlike the load, which keeps
    // a negative room.
    const Case cases[] = {
        {0.5, 2 * GiB, Json{{"source", "nvml"}, {"free_gb", 9.5}}, 10200547328},
        {0.5, 2 * GiB, Json{{"source", "torch"}, {"free_gb", 9.5}}, 10737418240},
        {0.4, 2 * GiB, Json{{"source", "torch"}}, 8160437862},
        {0.1, 3 * GiB, Json::object(), 0},
    };
    for (const auto& c : cases) {
        Fixture fx;
        fx.accelerator = std::make_shared<AcceleratorDouble>();
        ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
        auto card = std::make_shared<dp::FakeProbe>();
        card->free_bytes = 10 * GiB;
        card->reserved_bytes = c.reserved;
        dp::ScopedProbe probe(card);
        const Json snap = c.snapshot;
        // A reference to the slot the engine reads its snapshot through, shared by the whole
        // process. The earlier function is put back right after the preflight so that later cases
        // and tests do not read this one.
        auto& slot = ah::detail::vuro_vared_snapshot_slot();
        const auto previous = slot;
        slot = [snap] { return snap; };
        ah::VuroVaredEngine e;
        e.load(Json{{"overlap", 4}, {"seed", 1}});
        // Changed after the load on purpose: the expected room comes out only if the preflight
        // measures again instead of reusing the load's figure.
        card->set_per_process_memory_fraction(c.fraction, 0);
        const Json answer = e.memory_preflight(1920, 1088, 40);
        slot = previous;
        // The preflight also stores its measurement, so room() and the answer agree afterwards.
        EXPECT_EQ(e.room(), c.room) << c.fraction;
        EXPECT_EQ(fx.accelerator->releases, 1);
        const std::int64_t frames = e._model_frames(40);
        EXPECT_EQ(answer["required"], 1920LL * 1088 * frames * 1000);
        EXPECT_EQ(answer["room"], c.room);
        EXPECT_EQ(answer["frames"], frames);
        EXPECT_EQ(answer["input"], Json::array({1920, 1088}));
        // With no room at all no size can fit, and fitted is null instead of a size.
        if (c.room == 0) {
            EXPECT_TRUE(answer["fitted"].is_null());
        }
    }

    // Required equal to the room fits: an empty answer; a byte more does not.
    Fixture fx;
    fx.accelerator = std::make_shared<AcceleratorDouble>();
    // At one byte per pixel and frame the need is simply 64 x 64 times the model's frames, which
    // makes the boundary exact to the byte.
    fx.accelerator->per_pixel_frame = 1;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    auto card = std::make_shared<dp::FakeProbe>();
    dp::ScopedProbe probe(card);
    ah::VuroVaredEngine e;
    e.load(Json{{"overlap", 4}, {"seed", 1}});
    const std::int64_t need = 64LL * 64 * e._model_frames(8);
    // Set after the load, because the need depends on the loaded engine's frame count. The
    // preflight reads the card again, so the new value takes effect.
    card->free_bytes = static_cast<std::uint64_t>(need);
    EXPECT_EQ(e.memory_preflight(64, 64, 8), Json::object());
    card->free_bytes = static_cast<std::uint64_t>(need - 1);
    // The five entries are required, room, frames, input and fitted.
    EXPECT_EQ(e.memory_preflight(64, 64, 8).size(), 5u);

    // Without plans: an empty answer and the room untouched.
    Fixture plain;
    // Set inside the earlier scope, so p loads from the plain fixture, whose accelerator is null.
    // Locals end in reverse order, so this scope closes before the outer one.
    ah::ScopedVuroVaredPackage plain_package([&] { return plain.package(); });
    ah::VuroVaredEngine p;
    p.load(Json{{"overlap", 4}, {"seed", 1}});
    const auto before = p.room();
    EXPECT_EQ(p.memory_preflight(1920, 1088, 40), Json::object());
    EXPECT_EQ(p.room(), before);
}

TEST(VuroVaredEngine, LoweredWindows) {
    // Returns the message of an EngineError, or an empty string when nothing was thrown. An
    // exception of another type passes through and fails the test.
    const auto fails_with = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const tsy::EngineError& e) {
            return e.what();
        }
        return "";
    };
    // The corners are inclusive, so the cut is 1920 x 1080, while width and height name the model
    // input, which is 1088 high here.
    const Json a = Json{{"x0", 0}, {"y0", 0}, {"x1", 1919}, {"y1", 1079}, {"width", 1920}, {"height", 1088}};
    Json b = a;
    b["x0"] = 4;
    b["width"] = 1920.0;  // the same size once whole

    {
        Fixture fx;
        ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
        ah::VuroVaredEngine e;
        // The refusals have an order: without weights the engine asks for a load, and only a
        // loaded engine without an accelerator complains about the plans.
        EXPECT_EQ(fails_with([&] { e.fit_windows(Json::array({a}), 40); }),
                  "a lower resolution is worked out once the weights are in");
        dp::ScopedProbe probe(std::make_shared<dp::FakeProbe>());
        e.load(Json{{"overlap", 4}, {"seed", 1}});
        EXPECT_EQ(fails_with([&] { e.fit_windows(Json::array({a}), 40); }),
                  "a lower resolution is worked out from the TensorRT plans, and this machine runs Vuro Vared without them");
    }
    Fixture fx;
    fx.accelerator = std::make_shared<AcceleratorDouble>();
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    auto card = std::make_shared<dp::FakeProbe>();
    // 22,118,400,000 bytes, at 1000 per pixel and frame, leave 921,600 pixels for 24 frames, and
    // fewer when the model is given more frames. That is the upper bound checked below.
    card->free_bytes = 1280ULL * 720 * 24 * 1000;  // room for about 1280 x 720
    dp::ScopedProbe probe(card);
    ah::VuroVaredEngine e;
    e.load(Json{{"overlap", 4}, {"seed", 1}});
    // Both windows get the one fitted size, and the null between them stays in place so that
    // positions still match the frames.
    const auto [lowered, fitted] = e.fit_windows(Json::array({a, nullptr, b}), 40);
    EXPECT_LT(fitted.first, 1920);
    EXPECT_LE(static_cast<std::int64_t>(fitted.first) * fitted.second, 1280LL * 720);
    ASSERT_EQ(lowered.size(), 3u);
    EXPECT_TRUE(lowered[1].is_null());
    Json want = a;
    want["width"] = fitted.first;
    want["height"] = fitted.second;
    EXPECT_EQ(lowered[0], want);
    EXPECT_EQ(lowered[0].begin().key(), "x0");  // key order kept
    // Only the input size changes; each window keeps its own corners.
    EXPECT_EQ(lowered[2]["x0"], 4);

    Json small = a;
    small["width"] = 1280;
    small["height"] = 720;
    // One size has to serve the whole run, so 1920 x 1088 beside 1280 x 720 is refused with the
    // number of distinct sizes.
    EXPECT_EQ(fails_with([&] { e.fit_windows(Json::array({a, small}), 40); }),
              "a lower resolution needs one input size, the windows name 2");
    // Neither a null nor a window without width and height adds a size, so the count is 0.
    EXPECT_EQ(fails_with([&] { e.fit_windows(Json::array({nullptr, Json{{"x0", 0}}}), 40); }),
              "a lower resolution needs one input size, the windows name 0");
    card->free_bytes = 1000;
    // A new engine, since a load on the loaded one would keep its earlier room. 1000 bytes pay for
    // a single pixel of a single frame.
    ah::VuroVaredEngine tight;
    tight.load(Json{{"overlap", 4}, {"seed", 1}});
    EXPECT_EQ(fails_with([&] { tight.fit_windows(Json::array({a}), 40); }),
              "not enough video memory for Vuro Vared even at its lowest resolution");
}

// A run over a span of a soft disc moving right, through the engine's own preparer.
constexpr int W = 96, H = 64;

// Three lists in step, one entry per frame: the 8-bit plate, its hard mask of 0 and 255, and the
// soft alpha from 0 to 1 the plate was mixed with.
struct Clip {
    std::vector<cv::Mat> images, masks, alphas;
};

Clip make_clip(int n) {
    Clip c;
    for (int i = 0; i < n; ++i) {
        // Declared inside the loop because copying a cv::Mat shares its pixels: with one matrix
        // reused for all frames, the stored alphas could end up as the same picture.
        cv::Mat a = cv::Mat::zeros(H, W, CV_32F);
        // The disc moves one pixel per frame. At frame 39 its centre is at 69 and its edge at 85,
        // still inside the width of 96.
        cv::circle(a, cv::Point(30 + i, 32), 16, cv::Scalar(1.0), cv::FILLED, cv::LINE_AA);
        cv::GaussianBlur(a, a, cv::Size(0, 0), 1.5);
        cv::Mat a3, img;
        cv::cvtColor(a, a3, cv::COLOR_GRAY2BGR);
        const cv::Mat fg(H, W, CV_32FC3, cv::Scalar(0.9, 0.3, 0.2)), bg(H, W, CV_32FC3, cv::Scalar(0.1, 0.6, 0.3));
        // The usual mix, alpha times foreground plus the rest times background. Scalar::all is
        // needed because a bare 1.0 would fill just the first of the three channels.
        cv::Mat mix = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
        mix.convertTo(img, CV_8UC3, 255);
        c.images.push_back(img);
        // The comparison gives an 8-bit mask of 0 and 255 and throws the soft edge away, which is
        // what the run has to win back.
        c.masks.push_back(a > 0.5);
        c.alphas.push_back(a);
    }
    return c;
}

// What a run reported, in order of arrival. The callbacks take the lock in case they come from
// several threads; the tests read the lists once the run has returned.
struct Events {
    std::vector<Json> pieces;
    std::vector<std::pair<std::int64_t, std::string>> frames;
    std::vector<std::string> statuses;
    std::mutex lock;
};

// total is the frame count the request names and source_frames the number really delivered. They
// are separate so that a test can let the source end early.
std::int64_t run_clip(ah::VuroVaredEngine& e, const Clip& clip, const fs::path& out, Events& ev, int total,
                      int source_frames, const Json& crop_windows = nullptr) {
    // The keywords come in two groups, and the engine has to look through both. plate_size is
    // height first, then width.
    const std::vector<Json> keywords = {
        Json{{"support_masks_dir", nullptr}, {"support_mask_names", nullptr}, {"frame_count", total}},
        Json{{"crop_windows", crop_windows}, {"plate_size", Json::array({H, W})}}};
    const ah::FramePrepare prepare = e.frame_preparer(keywords, {});
    // Shared because std::function copies the lambda: each copy must advance the same counter, or
    // frames would be delivered twice.
    auto next = std::make_shared<int>(0);
    ah::RunArgs args;
    args.source = [&, next]() -> std::optional<ah::FrameItem> {
        if (*next >= source_frames) return std::nullopt;
        const int i = (*next)++;
        ah::FrameItem item{i, "plate." + std::to_string(1001 + i) + ".png", clip.images[i], clip.masks[i], {}};
        // The frame is prepared as it is pulled, and the result travels with the item to the run.
        item.prepared = prepare(item);
        return item;
    };
    args.out_dir = out;
    args.on_frame = [&](std::int64_t done, const std::string& name) {
        std::lock_guard<std::mutex> hold(ev.lock);
        ev.frames.emplace_back(done, name);
    };
    args.on_status = [&](const std::string& s) {
        std::lock_guard<std::mutex> hold(ev.lock);
        ev.statuses.push_back(s);
    };
    args.on_piece = [&](const Json& p) {
        std::lock_guard<std::mutex> hold(ev.lock);
        ev.pieces.push_back(p);
    };
    args.keywords = keywords;
    return e.run(args);
}

TEST(VuroVaredEngine, RunWritesTheSpanWithItsReports) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    ah::VuroVaredEngine e;
    e.load(Json{{"overlap", 4}, {"seed", 1}, {"adaptive_trimap", true}});
    tsy::testing::TempDir out{"vuro-vared-run"};
    const int total = 40;
    const Clip clip = make_clip(total);
    Events ev;
    EXPECT_EQ(run_clip(e, clip, out.path(), ev, total, total), total);

    // Per window: {"window"} then {"at"} its first position; written lists cover the span once.
    std::vector<std::int64_t> written;
    std::vector<Json> windows;
    for (std::size_t i = 0; i < ev.pieces.size(); ++i) {
        const Json& p = ev.pieces[i];
        // A window must be followed directly by its first position, hence the look at the next
        // piece. Later positions are checked against the latest window, with both ends included.
        if (p.contains("window")) {
            windows.push_back(p["window"]);
            ASSERT_LT(i + 1, ev.pieces.size());
            EXPECT_EQ(ev.pieces[i + 1], (Json{{"at", p["window"][0]}}));
        }
        if (p.contains("at")) {
            EXPECT_GE(p["at"].get<std::int64_t>(), windows.back()[0].get<std::int64_t>());
            EXPECT_LE(p["at"].get<std::int64_t>(), windows.back()[1].get<std::int64_t>());
        }
        // Neighbouring windows overlap, yet a frame in the overlap may be reported as written just
        // once, so the joined lists must read 0 to 39.
        if (p.contains("written"))
            for (const Json& pos : p["written"]) written.push_back(pos.get<std::int64_t>());
    }
    const std::int64_t window = e._window(total);
    ASSERT_EQ(windows.size(), vs::plan_windows(total, window, 4, 4).size());
    EXPECT_EQ(windows.front(), Json::array({0, window - 1}));
    EXPECT_EQ(windows.back()[1], total - 1);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(written[i], i);
    ASSERT_EQ(ev.frames.size(), static_cast<std::size_t>(total));
    EXPECT_EQ(ev.frames.back(), std::make_pair(std::int64_t{total}, std::string("plate.1040.png")));
    // One seed line: every frame was seeded the same way.
    EXPECT_EQ(ev.statuses, std::vector<std::string>{"Adaptive seed - plate.1001.png: Seeded: grey band 6 px"});

    // Samples frames 0, 13, 26 and 39, which takes in both ends of the span.
    for (int i = 0; i < total; i += 13) {
        const fs::path file = ah::alpha_out_path(out.path(), "plate." + std::to_string(1001 + i) + ".png");
        // IMREAD_UNCHANGED keeps the stored 16-bit depth, which the division by 65535 below relies
        // on.
        const cv::Mat disk = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(disk.empty()) << file;
        ASSERT_EQ(disk.size(), cv::Size(W, H));
        cv::Mat alpha, hard;
        disk.convertTo(alpha, CV_32F, 1.0 / 65535.0);
        clip.masks[i].convertTo(hard, CV_32F, 1.0 / 255.0);
        // The error is set against that of the hard mask itself. Passing the mask straight through
        // would score 1.0 times that error and fail; the limit is 0.6.
        EXPECT_LT(cv::norm(alpha, clip.alphas[i], cv::NORM_L1), 0.6 * cv::norm(hard, clip.alphas[i], cv::NORM_L1));
    }
}

TEST(VuroVaredEngine, RunRefusals) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    ah::VuroVaredEngine e;
    tsy::testing::TempDir out{"vuro-vared-refusals"};
    const Clip clip = make_clip(40);
    Events ev;
    const auto text = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const tsy::EngineError& err) {
            return err.what();
        }
        return "";
    };
    EXPECT_EQ(text([&] { run_clip(e, clip, out.path(), ev, 40, 40); }), "run before load");
    // A load without knobs succeeds; the run is what checks them, naming the ones that are
    // missing.
    e.load(Json::object());
    EXPECT_EQ(text([&] { run_clip(e, clip, out.path(), ev, 40, 40); }), "Vuro Vared request is missing overlap, seed");
    e.load(Json{{"overlap", 4}});
    EXPECT_EQ(text([&] { run_clip(e, clip, out.path(), ev, 40, 40); }), "Vuro Vared request is missing seed");
    e.load(Json{{"overlap", 4}, {"seed", 1}});
    // A request for 0 frames is no error: it returns 0 and reports nothing, though the source
    // still has 40 to give.
    EXPECT_EQ(run_clip(e, clip, out.path(), ev, 0, 40), 0);
    EXPECT_TRUE(ev.pieces.empty());
    EXPECT_EQ(text([&] { run_clip(e, clip, out.path(), ev, 12, 9); }),
              "the request named 12 frames and the source ended after 9");
    // Like a missing knob, a negative overlap is accepted by the load and refused by the run.
    e.load(Json{{"overlap", -1}, {"seed", 1}});
    EXPECT_EQ(text([&] { run_clip(e, clip, out.path(), ev, 12, 12); }), "the window overlap must not be negative, not -1");
}

TEST(VuroVaredEngine, DecodePositionsStayInTheWindowAndAreNotRepeated) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] {
        ah::VuroVaredPackage p = fx.package();
        // An inference that only reports: two windows and their decode shares.
        p.run_inference = [](const vv::Pipeline&, vv::PrefetchFeed&, const vv::InferenceOptions& o,
                             const std::function<void(vv::Piece)>&) {
            o.on_chunk(0, vs::PlannedWindow{10, 20, 12});
            // In the window 10 to 19 the share becomes a count out of 10, less one, and not below
            // the start: 0.0 stays at 10, 0.5 gives 14, 1.0 gives 19. The first repeats the
            // position sent with the window and the last repeats the one before, so neither is
            // sent again.
            for (double f : {0.0, 0.5, 1.0, 1.0}) o.on_status("decoding", f);
            o.on_chunk(1, vs::PlannedWindow{0, 5, 8});
            o.on_status("decoding", 0.5);  // 2.5 rounds to 2: the position 1
        };
        return p;
    });
    ah::VuroVaredEngine e;
    e.load(Json{{"overlap", 4}, {"seed", 1}});
    tsy::testing::TempDir out{"vuro-vared-decode"};
    Events ev;
    // This inference never reads its feed, so the empty source goes unnoticed although the request
    // names 20 frames, and no frame counts as done.
    EXPECT_EQ(run_clip(e, make_clip(1), out.path(), ev, 20, 0), 0);
    EXPECT_EQ(ev.pieces, (std::vector<Json>{Json{{"window", {10, 19}}}, Json{{"at", 10}}, Json{{"at", 14}},
                                            Json{{"at", 19}}, Json{{"window", {0, 4}}}, Json{{"at", 0}},
                                            Json{{"at", 1}}}));
}

TEST(VuroVaredEngine, PreparerSeedsOnThePlateThenCuts) {
    Fixture fx;
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    ah::VuroVaredEngine e;
    e.take_settings(Json{{"adaptive_trimap", true}});
    const Clip clip = make_clip(2);
    // With inclusive corners, 10 to 73 is 64 wide and 4 to 51 is 48 high, the mask size expected
    // below. The frame is resized to the 768 x 768 input.
    const Json win = Json{{"x0", 10}, {"y0", 4}, {"x1", 73}, {"y1", 51}, {"width", 768}, {"height", 768}};
    const ah::FramePrepare cut = e.frame_preparer({Json{{"crop_windows", Json::array({win, win})}, {"other", 1}}}, {});
    ah::FrameItem item{1, "plate.1002.png", clip.images[1], clip.masks[1], {}};
    const auto p = std::any_cast<ah::VuroVaredPrepared>(cut(item));
    EXPECT_EQ(p.frame.size(), cv::Size(768, 768));
    EXPECT_EQ(p.mask.size(), cv::Size(64, 48));  // the window's size, not resized
    EXPECT_EQ(p.status, std::optional<std::string>("Seeded: grey band 6 px"));
    // 128 is the grey of the seeded band, which must survive the cut.
    EXPECT_GT(cv::countNonZero(p.mask == 128), 0);

    // The item is at position 1, whose window is null here, so frame and mask keep the plate's
    // size.
    const ah::FramePrepare partial = e.frame_preparer({Json{{"crop_windows", Json::array({win, nullptr})}}}, {});
    const auto q = std::any_cast<ah::VuroVaredPrepared>(partial(item));
    EXPECT_EQ(q.frame.size(), cv::Size(W, H));
    EXPECT_EQ(q.mask.size(), cv::Size(W, H));

    item.mask.reset();
    try {
        partial(item);
        FAIL();
    } catch (const tsy::EngineError& err) {
        EXPECT_STREQ(err.what(), "Vuro Vared needs a mask for every frame");
    }
    // No settings taken and no keywords given: nothing is seeded, so there is no status.
    ah::VuroVaredEngine plain;
    const ah::FramePrepare none = plain.frame_preparer({}, {});
    ah::FrameItem bare{0, "plate.1001.png", clip.images[0], clip.masks[0], {}};
    EXPECT_FALSE(std::any_cast<ah::VuroVaredPrepared>(none(bare)).status);
}

// The host's side: a request that asks to be lowered is fitted by the engine, and the
// client hears the fitted input once, before any progress.
TEST(VuroVaredOnTheHost, ALoweredRequestAnnouncesItsInputFirst) {
    Fixture fx;
    fx.accelerator = std::make_shared<AcceleratorDouble>();
    ah::ScopedVuroVaredPackage scoped([&] { return fx.package(); });
    auto card = std::make_shared<dp::FakeProbe>();
    card->free_bytes = 512ULL * 384 * 4 * 1000;  // a window of 4 frames fits at 512 x 384
    dp::ScopedProbe probe(card);
    tsy::testing::TempDir tmp{"vuro-vared-host"};
    const Clip clip = make_clip(3);
    fs::create_directories(tmp / "frames");
    fs::create_directories(tmp / "masks");
    Json frames = Json::array(), masks = Json::array(), windows = Json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string name = "plate." + std::to_string(1001 + i) + ".png";
        cv::imwrite((tmp / "frames" / name).string(), clip.images[i]);
        cv::imwrite((tmp / "masks" / name).string(), clip.masks[i]);
        frames.push_back(name);
        masks.push_back(name);
        // Each window covers the whole plate and asks for 1024 x 768. Over 4 frames that needs
        // 3,145,728,000 bytes, four times the room, so halving both sides to 512 x 384 fits
        // exactly.
        windows.push_back(Json{{"x0", 0}, {"y0", 0}, {"x1", W - 1}, {"y1", H - 1}, {"width", 1024}, {"height", 768}});
    }
    const int fd = ::open((tmp / "protocol").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        // The inner block ends the server before the descriptor is closed and the file is read
        // back.
        ah::MattingServer server{"env", std::make_shared<tsy::emit_channel::ProtocolStream>(fd),
                                 std::make_shared<std::mutex>()};
        server.handle_load(1, Json{{"engine", "vuro_vared"}, {"overlap", 1}, {"seed", 1}});
        server.handle_run(2, Json{{"frames", frames},
                                  {"frames_dir", (tmp / "frames").string()},
                                  {"out_dir", (tmp / "out").string()},
                                  {"masks_dir", (tmp / "masks").string()},
                                  {"masks", masks},
                                  {"crop_windows", windows},
                                  {"plate_size", Json::array({H, W})},
                                  {std::string(vs::LOWER_TO_FIT_PARAM), true}});
    }
    ::close(fd);
    std::ifstream in(tmp / "protocol");
    std::vector<std::string> kinds;
    int lowered = 0;
    for (std::string line; std::getline(in, line);) {
        // Request 1 was the load. The match includes the space after the colon, so it depends on
        // how the protocol writes its JSON.
        if (line.rfind("{\"id\": 2,", 0) != 0) continue;  // the run's events only
        if (line.find("\"lowered_to\"") != std::string::npos) {
            ++lowered;
            kinds.push_back("lowered_to");
            EXPECT_NE(line.find("[512, 384]"), std::string::npos) << line;
        } else if (line.find("\"progress\"") != std::string::npos) {
            kinds.push_back("progress");
        }
    }
    EXPECT_EQ(lowered, 1);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "lowered_to");
    // One progress event per frame, all of them after the lowered size, since that came first and
    // just once.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "progress"), 3);
    EXPECT_TRUE(fs::exists(ah::alpha_out_path(tmp / "out", "plate.1003.png")));
}

}  // namespace vuro_vared_engine_test
