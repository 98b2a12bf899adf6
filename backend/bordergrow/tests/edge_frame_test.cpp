// One Edge Fix frame from its entry to the foreground solve.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/edge_frame.h"
#include "backend/bordergrow/nearest_fill.h"

namespace tsy::bordergrow {
namespace edge_frame_test {

using despill_cache::EdgeExtendWorkCache;

// The third channel is 0.2 in both colours, so the plate shows the matte in the first two channels
// alone. The background's green of 0.6 lies far above the mean of its red and blue, 0.15, which
// gives the despill tests something to limit.
const cv::Scalar FG(0.8, 0.3, 0.2);
const cv::Scalar BG(0.1, 0.6, 0.2);

// A disc subject: solid within `radius`, a ramp of `ramp` pixels, empty beyond; the plate
// is the subject's colour over a green backdrop by that matte.
struct Shot {
    cv::Mat alpha;
    cv::Mat plate;
    // With the defaults the matte is 1 up to 9 pixels from the centre and 0 from 13 pixels on, so
    // the subject lies within rows 7 to 33 and clear of the frame's border. Tests that expect
    // empty pixels around the subject rely on that.
    Shot(int rows = 40, int cols = 60, double cy = 20, double cx = 30, double radius = 9, double ramp = 4) {
        alpha = cv::Mat(rows, cols, CV_32F);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const double d = std::hypot(y - cy, x - cx);
                // The clamp makes both ends exact. With radius 9 and ramp 4, a distance of 11
                // gives (13 - 11) / 4 = 0.5, 9 or less gives 1, and 13 or more gives 0.
                alpha.at<float>(y, x) = static_cast<float>(std::clamp((radius + ramp - d) / ramp, 0.0, 1.0));
            }
        plate = cv::Mat(rows, cols, CV_32FC3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                // The plate is an exact composite by this matte. Half coverage gives (0.45, 0.45,
                // 0.2), and a matte of 0 leaves the background colour itself.
                const float a = alpha.at<float>(y, x);
                for (int k = 0; k < 3; ++k)
                    plate.at<cv::Vec3f>(y, x)[k] = static_cast<float>(a * FG[k] + (1 - a) * BG[k]);
            }
    }
};

// A despill block no other test uses, so that the process-wide table starts without it.
Json despill_block(const std::string& tag, bool enabled = false, double mix = 1.0) {
    // The tag has to reach the prepare key: the eviction test makes nine blocks that differ in
    // nothing else and counts on nine separate entries.
    return Json{{"enabled", enabled}, {"mix", mix}, {"tag", tag}};
}

// Rebuilds the key under which a frame files its preparation. It matches while the frame's plate
// encoding equals `transfer` and its despill back end is "cpu"; a test with another encoding has
// to pass it here.
Json prep_key_for(const Json& block, const std::string& transfer = "linear") {
    return despill_apply::despill_prepare_key(despill_params::parse_despill_params(block),
                                              {.transfer = transfer, .backend = "cpu"});
}

// Returns the keys in the object's own order, which the profile tests compare with the order of
// the laps.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// Compares buffers, not pixels: true means that both headers share one allocation. Equal pictures
// in two allocations give false, which is how the tests tell a handed-on matrix from a copy.
bool same_data(const cv::Mat& a, const cv::Mat& b) { return a.data == b.data; }

TEST(EdgeFrameOptions, DefaultsAndTheNoneEncoding) {
    const EdgeExtendOptions o;
    EXPECT_FALSE(o.method);
    EXPECT_EQ(o.regularization, 0.001);
    EXPECT_EQ(o.extend_px, 0);
    EXPECT_EQ(o.plate_encoding, "linear");
    EXPECT_EQ(o.rebuild_edge, 0.0);
    EXPECT_EQ(o.edge_shift, 0.0);
    EXPECT_EQ(o.soft_shift, 0.0);
    EXPECT_EQ(o.soft_from, 4.0);
    EXPECT_EQ(o.edge_slice, "colour");
    EXPECT_EQ(o.rim_join, "crossfade");
    EXPECT_FALSE(o.lift_thin);
    EXPECT_FALSE(o.background_rgb);
    EXPECT_TRUE(std::get<Json>(o.despill).is_null());
    EXPECT_EQ(o.cache, nullptr);
    EXPECT_EQ(transfer_for(Json(nullptr)), "srgb");
    EXPECT_EQ(solve_margin(o.extend_px), 192);

    // Given as none the plate reads as sRGB: the solve is keyed by that transfer.
    Shot shot;
    // The cache is read back to see which transfer was used. The expected key holds the edge shift
    // first, the transfer third and the window last, as first and end row, then first and end
    // column. The margin of 192 is larger than this 40x60 frame, so the window is cut to the whole
    // of it.
    EdgeExtendWorkCache cache;
    process_edge_extend_frame(shot.plate, shot.alpha, {.plate_encoding = nullptr, .cache = &cache});
    const Json a_key = Json::array({0.0, false, "srgb", nullptr, Json::array({0, 40, 0, 60})});
    EXPECT_TRUE(cache.get_alpha_work(a_key));
}

TEST(EdgeFrameChecks, OrderAndTexts) {
    Shot shot;
    const cv::Mat flat(40, 60, CV_32F, cv::Scalar(0.5));
    const cv::Mat two(40, 60, CV_32FC2, cv::Scalar(0.5, 0.5));
    const cv::Mat narrow(40, 61, CV_32F, cv::Scalar(0));
    struct Case {
        const char* name;
        cv::Mat plate, alpha;
        EdgeExtendOptions options;
        std::string message;
    };
    // Rows with two faults fix the order of the checks: the encoding comes before edge_slice,
    // edge_slice before rim_join, and the plate's shape before the matte's size. Moving a check
    // changes which message a caller sees.
    const std::vector<Case> cases = {
        {"encoding first", shot.plate, shot.alpha, {.plate_encoding = "rec709", .edge_slice = "x"},
         "unknown plate_encoding 'rec709' (known: ('linear', 'srgb'))"},
        {"mode case matters", shot.plate, shot.alpha, {.edge_slice = "Colour"},
         "unknown edge_slice 'Colour' (known: ('density', 'colour'))"},
        {"none is no mode", shot.plate, shot.alpha, {.edge_slice = nullptr},
         "unknown edge_slice None (known: ('density', 'colour'))"},
        {"edge_slice before rim_join", shot.plate, shot.alpha, {.edge_slice = "x", .rim_join = "y"},
         "unknown edge_slice 'x' (known: ('density', 'colour'))"},
        {"rim_join", shot.plate, shot.alpha, {.rim_join = "y"},
         "unknown rim_join 'y' (known: ('crossfade', 'collar'))"},
        {"two-dimensional plate", flat, shot.alpha, {}, "plate_rgb must be [H, W, 3], got (40, 60)"},
        {"two channels", two, shot.alpha, {}, "plate_rgb must be [H, W, 3], got (40, 60, 2)"},
        {"plate before matte", two, narrow, {}, "plate_rgb must be [H, W, 3], got (40, 60, 2)"},
        {"matte size", shot.plate, narrow, {}, "alpha (40, 61) does not match the plate (40, 60)"},
    };
    for (const Case& c : cases) {
        // A failure of another type is not caught here and fails the test, so the refusals have to
        // be RuzevuzidError with the whole text as listed.
        try {
            process_edge_extend_frame(c.plate, c.alpha, c.options);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    // A shape of one dimension keeps its trailing comma, as a Python tuple prints it.
    EXPECT_EQ(shape_repr(std::vector<int>{5}), "(5,)");
    EXPECT_EQ(shape_repr(std::vector<int>{1080, 1920, 3}), "(1080, 1920, 3)");
    EXPECT_NO_THROW(process_edge_extend_frame(shot.plate, shot.alpha, {.rim_join = "collar"}));
}

TEST(EdgeFrameLaps, InOrderWithOneDecimalAndCancelStopsAtTheFirst) {
    Shot shot;
    EdgeExtendWorkCache cache;
    process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
    const Json profile = cache.extra.at<Json>("profile");
    // "built" is a text among the timed laps and names the work made anew rather than taken from
    // the cache; the loop below leaves it out because it holds no number.
    EXPECT_EQ(keys_of(profile), (std::vector<std::string>{"despill", "width", "matte", "built", "solve", "slice",
                                                          "rebuild", "extend", "tail"}));
    for (const auto& name : {"despill", "width", "matte", "solve", "slice", "rebuild", "extend", "tail"}) {
        const double ms = profile[name].get<double>();
        EXPECT_GE(ms, 0.0);
        // One decimal means that ten times the value is a whole number: 12.3 gives 123, while
        // 12.34 gives 123.4 and fails. The small tolerance covers binary rounding.
        EXPECT_NEAR(ms * 10, std::round(ms * 10), 1e-6) << name;
    }
    // Each name is added with a space before it, hence the leading space here and " width solve"
    // where two things were made.
    EXPECT_EQ(profile["built"], " solve");

    int calls = 0;
    // The hook throws from inside the frame, and the exception has to reach the caller unchanged,
    // since cancellation is told from failure by its type.
    cache.extra.set("check_cancel", std::function<void()>([&] {
                        ++calls;
                        throw JobCancelledError("stop");
                    }));
    EXPECT_THROW(process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache}), JobCancelledError);
    EXPECT_EQ(calls, 1);
    // The profile belongs to the latest frame even when that frame was stopped. The despill lap is
    // recorded before the first check, and none of the nine keys of the frame before remain.
    EXPECT_EQ(keys_of(cache.extra.at<Json>("profile")), std::vector<std::string>{"despill"});
    // Calling an empty std::function throws std::bad_function_call, so the frame has to treat an
    // empty hook as no hook.
    cache.extra.set("check_cancel", std::function<void()>());
    EXPECT_NO_THROW(process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache}));
}

TEST(EdgeFrameSetup, WorkingMatteKeptWhileItsSizeHolds) {
    Shot shot;
    EdgeExtendWorkCache cache;
    // A leftover planted by hand: the frame has to remove it at its start, or a guide of an
    // earlier frame would serve this one.
    cache.extra.set("slice_guide", cv::Mat());
    // Stretches the matte to -0.5 up to 1.5, so the exact 0 and 1 expected below come from the
    // frame's own clamping.
    cv::Mat wild = shot.alpha * 2.0 - 0.5;
    const int sizes[3] = {40, 60, 1};
    // A header of 40x60x1 over the memory of `wild`, without a copy, so `wild` has to outlive it.
    // It checks that a matte with a trailing dimension of one is accepted.
    const cv::Mat deep(3, sizes, CV_32F, wild.data);
    const auto first = process_edge_extend_frame(shot.plate, deep, {.cache = &cache});
    EXPECT_FALSE(cache.extra.contains("slice_guide"));
    double lo = 0, hi = 0;
    cv::minMaxLoc(first.second, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    EXPECT_TRUE(same_data(first.second, cache.extra.at<cv::Mat>("alpha_out")));
    // Same size, other values: the kept matte serves.
    const auto again = process_edge_extend_frame(shot.plate, cv::Mat::zeros(40, 60, CV_32F), {.cache = &cache});
    // The all-zero matte passed in was not read. A caller that goes on to another matte of the
    // same size with the same cache has to drop the frame's state first.
    EXPECT_TRUE(same_data(again.second, first.second));
    // Another size: a new matte, and the window found anew.
    Shot other(30, 50, 15, 25);
    const auto fresh = process_edge_extend_frame(other.plate, other.alpha, {.cache = &cache});
    EXPECT_FALSE(same_data(fresh.second, first.second));
    EXPECT_EQ(cache.extra.at<WindowMemo>("window").win, (Window{0, 30, 0, 50}));
}

TEST(EdgeFrameSetup, SolveMargins) {
    // The margin is the larger of 192 and the whole part of the extension plus 128. So 64 still
    // gives 192, 65 gives 193, 70.9 is cut to 70 and gives 198, and 100 gives 228. A negative
    // extension gives the floor.
    const std::vector<std::pair<double, int>> cases = {{-5, 192}, {0, 192}, {10, 192}, {64, 192},
                                                       {65, 193}, {70.9, 198}, {100, 228}};
    for (const auto& [extend, margin] : cases) EXPECT_EQ(solve_margin(extend), margin) << extend;
}

TEST(EdgeFrameDespill, BackEndTest) {
    EXPECT_EQ(_despill_backend(), "cpu");
    struct Case {
        detail::GpuTest test;
        const char* expected;
    };
    // A GPU test that throws counts as no GPU, so a missing module leads to the processor and not
    // to a failed frame.
    const std::vector<Case> cases = {
        {[]() -> bool { throw std::runtime_error("no GPU module"); }, "cpu"},
        {[] { return false; }, "cpu"},
        {[] { return true; }, "cuda"},
    };
    for (const Case& c : cases) {
        // The previous test function is put back after each case. Left in place, the last case
        // would turn later preparations to "cuda", and the keys that other tests build for "cpu"
        // would no longer be found.
        const detail::GpuTest previous = detail::set_despill_gpu_test(c.test);
        EXPECT_EQ(_despill_backend(), c.expected);
        detail::set_despill_gpu_test(previous);
    }
}

TEST(EdgeFrameDespill, TwoCachesShareOnePreparation) {
    Shot shot;
    const Json block = despill_block("two-caches");
    const Json key = prep_key_for(block);
    EdgeExtendWorkCache first, second;
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &first});
    const auto prepared = first.get_prepared(key);
    ASSERT_TRUE(prepared);
    // Shared pointers compare by address, so this says that the cache and the process-wide table
    // hold one object, not two equal ones.
    EXPECT_EQ(detail::PREPARED_DESPILL.lookup(key), prepared);
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &second});
    // A hit in the table is not copied into the frame's own cache; that cache holds what was
    // prepared through it.
    EXPECT_EQ(second.get_prepared(key), nullptr);  // taken from the table
    EXPECT_EQ(detail::PREPARED_DESPILL.lookup(key), prepared);
}

TEST(EdgeFrameDespill, NineKeysEvictTheFirst) {
    Shot shot(12, 12, 6, 6, 3, 2);
    // The counts below are exact, so entries left by earlier tests have to go first.
    detail::PREPARED_DESPILL.clear();
    std::vector<Json> keys;
    for (int i = 0; i < 9; ++i) {
        const Json block = despill_block("nine-" + std::to_string(i));
        keys.push_back(prep_key_for(block));
        process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block});
    }
    // The table holds eight entries. After blocks 0 to 8 it keeps 1 to 8, and the first one made
    // is the one dropped.
    EXPECT_EQ(detail::PREPARED_DESPILL.size(), 8u);
    EXPECT_EQ(detail::PREPARED_DESPILL.lookup(keys[0]), nullptr);
    const auto second = detail::PREPARED_DESPILL.lookup(keys[1]);
    ASSERT_TRUE(second);
    // A hit renews nothing: the second key is still the oldest.
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = despill_block("nine-1")});
    EXPECT_EQ(detail::PREPARED_DESPILL.lookup(keys[1]), second);
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = despill_block("nine-0")});
    EXPECT_TRUE(detail::PREPARED_DESPILL.lookup(keys[0]));
    // Making block 0 again pushes out block 1, although block 1 was used just before: eviction
    // goes by the order of insertion, not by the latest use. The table now holds 2 to 8 and 0.
    EXPECT_EQ(detail::PREPARED_DESPILL.lookup(keys[1]), nullptr);
    EXPECT_EQ(detail::PREPARED_DESPILL.size(), 8u);
}

TEST(EdgeFrameDespill, ThreadsShareTheTableSafely) {
    constexpr int threads = 8, rounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, &wrong] {
            for (int i = 0; i < rounds; ++i) {
                // Eight threads with eleven keys each make 88 keys for eight places, so entries
                // are evicted all the time while others are looked up.
                const Json key = Json::array({"hammer", t, i % 11});
                auto value = std::make_shared<despill_apply::PreparedDespill>();
                value->fingerprint = std::to_string(t);
                detail::PREPARED_DESPILL.insert(key, value);
                const auto found = detail::PREPARED_DESPILL.lookup(key);
                // A key carries its thread's number, so a found value has to carry it too. Finding
                // nothing is allowed, because another thread may have evicted the entry between
                // the insert and the lookup.
                if (found && found->fingerprint != std::to_string(t)) ++wrong;
                if (detail::PREPARED_DESPILL.size() > detail::PreparedDespillTable::CAPACITY) ++wrong;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(detail::PREPARED_DESPILL.size(), 8u);
}

TEST(EdgeFrameDespill, PlateStageNeedsThePlateStageALiveMixAndNotDisabled) {
    Shot shot;
    // Mix 0 and a disabled despill leave the plate as it is: the frame runs to its end.
    for (const Json& block : {despill_block("mix0", true, 0.0), despill_block("off", false)}) {
        EdgeExtendWorkCache cache;
        // Stops the frame before the foreground solve, so the colour handed back is the working
        // plate, and its buffer shows whether a despill replaced it.
        cache.extra.set("edge_map_only", true);
        const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
        EXPECT_TRUE(same_data(fg, shot.plate));
        // A null fill key records that no plate despill was made; the later case expects a key in
        // its place.
        EXPECT_TRUE(cache.extra.at<Json>("fill_key").is_null());
    }
    // Only the exact word switches the despill off.
    const Json block = despill_block("capital", true);
    EdgeExtendWorkCache cache;
    // A copy, so that the status can be changed without touching the preparation it came from.
    auto odd = std::make_shared<despill_apply::PreparedDespill>(
        *despill_apply::prepare_despill(despill_params::parse_despill_params(block)));
    odd->status = "Disabled";
    // Filed in the frame's own cache under the key the frame will ask for, so the frame takes this
    // altered preparation instead of making one.
    cache.set_prepared(prep_key_for(block), odd);
    cache.extra.set("edge_map_only", true);
    const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
    EXPECT_FALSE(cache.extra.at<Json>("fill_key").is_null());
    EXPECT_FALSE(same_data(fg, shot.plate));
    // The despill limits green to the mean of red and blue.
    const cv::Vec3f outside = fg.at<cv::Vec3f>(0, 0);
    // For the background (0.1, 0.6, 0.2) the limit is (0.1 + 0.2) / 2 = 0.15, so the green has to
    // come down from 0.6.
    EXPECT_NEAR(outside[1], (outside[0] + outside[2]) / 2, 1e-5);
    // The blur reads the plate as given.
    EXPECT_TRUE(cache.extra.contains("squeeze_blur"));
    // The full road despills the foreground too.
    cache.extra.erase("edge_map_only");
    const auto [full, full_a] = process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
    const cv::Vec3f inside = full.at<cv::Vec3f>(20, 30);
    EXPECT_LE(inside[1], (inside[0] + inside[2]) / 2 + 1e-5);
}

TEST(EdgeFrameDespill, EqualMattesInTwoObjectsGiveTwoDespillKeys) {
    Shot shot;
    const Json block = despill_block("dsp", true, 0.5);
    EdgeExtendWorkCache one, two;
    for (auto* c : {&one, &two}) c->extra.set("edge_map_only", true);
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &one});
    // The clone has the same pixels in another buffer. The fill key follows the working matte as
    // an object and not its contents, so equal mattes in two caches do not match.
    process_edge_extend_frame(shot.plate, shot.alpha.clone(), {.despill = block, .cache = &two});
    const Json k1 = one.extra.at<Json>("fill_key"), k2 = two.extra.at<Json>("fill_key");
    EXPECT_EQ(k1[0], "foreground_v2");
    // The third entry is the despill mix, so a changed mix asks for a new despill.
    EXPECT_EQ(k1[2], 0.5);
    EXPECT_FALSE(despill_cache::keys_equal(k1, k2));
    // The same working matte keeps its key, and the despill comes from the cache.
    const cv::Mat first = one.extra.at<cv::Mat>("work_plate");
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &one});
    EXPECT_TRUE(despill_cache::keys_equal(one.extra.at<Json>("fill_key"), k1));
    // The same buffer shows that the second frame took the kept plate; a despill made again would
    // sit in a new allocation.
    EXPECT_TRUE(same_data(one.extra.at<cv::Mat>("work_plate"), first));
}

TEST(EdgeFrameDespill, CoreNormalsKeepTheDespilledWindow) {
    Shot shot;
    Json block = despill_block("normals", true);
    block["core_normals"] = true;
    EdgeExtendWorkCache cache;
    cache.extra.set("edge_map_only", true);
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
    // A reference into the cache: it holds while this entry is neither replaced nor erased, and no
    // further frame is run in this test.
    const auto& entry = cache.extra.at<PlateDespillWindow>("plate_despill_window");
    const Window win{0, 40, 0, 60};
    EXPECT_EQ(entry.win, win);
    const cv::Mat alpha_out = cache.extra.at<cv::Mat>("alpha_out");
    // The lookup compares the mattes by value, so a clone still finds the kept window, unlike the
    // fill key, which follows the object.
    const auto found = _plate_despill_for_matte(cache.extra, entry.key, win, alpha_out.clone(), alpha_out);
    ASSERT_TRUE(found);
    EXPECT_TRUE(same_data(*found, entry.despilled));
    cv::Mat changed = alpha_out.clone();
    // One pixel is enough to refuse the kept plate. At (3, 3) the matte was 0, about 32 pixels
    // from the disc's centre.
    changed.at<float>(3, 3) = 0.25f;
    EXPECT_FALSE(_plate_despill_for_matte(cache.extra, entry.key, win, changed, alpha_out));
    // NaN compares false with everything, so a test that looks for a difference above some bound
    // would pass over it. The lookup has to take NaN as a change.
    changed.at<float>(3, 3) = std::nanf("");
    EXPECT_FALSE(_plate_despill_for_matte(cache.extra, entry.key, win, changed, alpha_out));
    EXPECT_FALSE(_plate_despill_for_matte(cache.extra, Json::array({"other"}), win, alpha_out, alpha_out));
    // The window has to match exactly; one that starts a row lower would lay the kept pixels over
    // the wrong rows.
    EXPECT_FALSE(_plate_despill_for_matte(cache.extra, entry.key, Window{1, 40, 0, 60}, alpha_out, alpha_out));
}

TEST(EdgeFrameExits, EdgeMapInputOnlyAndNoSubject) {
    Shot shot;
    {
        EdgeExtendWorkCache cache;
        cache.extra.set("edge_map_only", true);
        const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        EXPECT_TRUE(same_data(fg, shot.plate));
        EXPECT_TRUE(same_data(a, cache.extra.at<cv::Mat>("alpha_out")));
        const Json profile = cache.extra.at<Json>("profile");
        EXPECT_EQ(keys_of(profile), (std::vector<std::string>{"despill", "built", "edge_map"}));
        EXPECT_EQ(profile["built"], " blur");
        // Present but empty: the entry is set even though no pixel was touched. The frame without
        // a subject below leaves it unset.
        EXPECT_TRUE(cache.extra.at<cv::Mat>("touched").empty());
        const auto& blur = cache.extra.at<EdgeBlurMemo>("edge_blur");
        EXPECT_EQ(blur.win, (Window{0, 40, 0, 60}));
        EXPECT_EQ(blur.blur.size(), shot.alpha.size());
        EXPECT_FALSE(cache.extra.contains("solver_report"));
    }
    for (bool reuse : {true, false}) {
        EdgeExtendWorkCache cache;
        cache.extra.set("want_result", false);
        cache.extra.set("reuse_output", reuse);
        const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
        // With the output buffer kept, the plate itself is handed back; otherwise the caller gets
        // a copy of its own with the same pixels.
        EXPECT_EQ(same_data(fg, shot.plate), reuse);
        EXPECT_EQ(cv::norm(fg, shot.plate, cv::NORM_INF), 0.0);
        EXPECT_TRUE(cache.extra.contains("touched"));
        EXPECT_FALSE(cache.extra.contains("solver_report"));
    }
    {
        EdgeExtendWorkCache cache;
        cache.extra.set("edge_map_only", true);  // no window: the frame goes on
        const auto [fg, a] = process_edge_extend_frame(shot.plate, cv::Mat::zeros(40, 60, CV_32F), {.cache = &cache});
        EXPECT_FALSE(same_data(fg, shot.plate));
        EXPECT_EQ(cv::norm(fg, shot.plate, cv::NORM_INF), 0.0);
        EXPECT_FALSE(cache.extra.contains("touched"));
        EXPECT_FALSE(cache.extra.contains("edge_blur"));
        EXPECT_FALSE(cache.extra.at<WindowMemo>("window").win);
    }
}

// A caller that gives its float plate up has the answer laid over it, the same pixels as
// over a copy; one that wants the input picture, keeps the output buffer or passes a plate
// to be converted gets a copy, its plate untouched. A frame without a subject answers the
// plate itself.
TEST(EdgeFrameOutput, AGivenUpPlateTakesTheAnswerAndNoOtherDoes) {
    Shot shot;
    // The reference is made without a cache, so nothing is given up and the shared plate stays as
    // it was for the cases below.
    const auto [made, made_alpha] = process_edge_extend_frame(shot.plate, shot.alpha);
    struct Case {
        const char* name;
        bool into_plate, want_input, reuse_output;
        int depth;  // of the plate given
        bool subject, laid_over;
    };
    const Case cases[] = {
        {"given up", true, false, false, CV_32F, true, true},
        {"not given up", false, false, false, CV_32F, true, false},
        {"given up, the input picture wanted", true, true, false, CV_32F, true, false},
        {"given up, the output buffer kept", true, false, true, CV_32F, true, false},
        {"given up in bytes", true, false, false, CV_8U, true, false},
        {"given up, no subject", true, false, false, CV_32F, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat plate;
        // convertTo fills a new buffer for each case, even at the same depth, so a case that
        // writes over its plate does not spoil the next one.
        shot.plate.convertTo(plate, CV_MAKETYPE(c.depth, 3), c.depth == CV_8U ? 255.0 : 1.0);
        const cv::Mat before = plate.clone();
        const cv::Mat alpha = c.subject ? shot.alpha : cv::Mat::zeros(shot.alpha.size(), CV_32F);
        EdgeExtendWorkCache cache;
        cache.extra.set("into_plate", c.into_plate);
        cache.extra.set("want_input", c.want_input);
        cache.extra.set("reuse_output", c.reuse_output);
        const auto [fg, a] = process_edge_extend_frame(plate, alpha, {.cache = &cache});
        EXPECT_EQ(same_data(fg, plate), c.laid_over);
        if (!c.laid_over) {
            EXPECT_EQ(cv::norm(plate, before, cv::NORM_INF), 0.0);
        }
        // A byte plate is left out of the exact comparison: its values were rounded to steps of
        // 1/255 and cannot give the same floats as the reference.
        if (c.depth == CV_32F) {
            EXPECT_EQ(cv::norm(fg, c.subject ? made : shot.plate, cv::NORM_INF), 0.0);
        }
    }
}

TEST(EdgeFrameSolve, RecoversTheSubjectAndWritesThePlateBackExactly) {
    Shot shot;
    const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha);
    double err = 0;
    int n = 0;
    for (int y = 0; y < fg.rows; ++y)
        for (int x = 0; x < fg.cols; ++x) {
            const float al = shot.alpha.at<float>(y, x);
            const cv::Vec3f f = fg.at<cv::Vec3f>(y, x), p = shot.plate.at<cv::Vec3f>(y, x);
            if (al <= 0) {
                // Equality without tolerance: outside the matte the plate is written back and not
                // taken from the solve.
                EXPECT_EQ(f, p);
            } else if (al > 0.3f) {
                // Pixels of 0.3 and less are not judged, as the plate holds little of the
                // subject's colour there. At a matte of 0.5 the bare plate is off by 0.35, 0.15
                // and 0, a mean of 0.17, while the bound on the mean over all judged pixels and
                // channels is 0.03.
                for (int k = 0; k < 3; ++k) err += std::fabs(f[k] - FG[k]);
                ++n;
            }
        }
    EXPECT_LT(err / (3 * n), 0.03);
}

TEST(EdgeFrameSolve, ReusedFromTheCacheUnderItsKey) {
    Shot shot;
    EdgeExtendWorkCache cache;
    const auto first = process_edge_extend_frame(shot.plate, shot.alpha, {.cache = &cache});
    const Json report = cache.extra.at<Json>("solver_report");
    EXPECT_EQ(report["method"], foreground_estimation::best_method());
    EXPECT_EQ(report["device"], "cpu");
    EXPECT_TRUE(report["iterations"].is_number_integer());
    // Naming the default regularization gives the same key as leaving it out, so the solve is
    // found. With nothing made anew the profile has no "built" entry at all, rather than an empty
    // one.
    const auto second = process_edge_extend_frame(shot.plate, shot.alpha, {.regularization = 0.001, .cache = &cache});
    EXPECT_FALSE(cache.extra.at<Json>("profile").contains("built"));
    EXPECT_EQ(cache.extra.at<Json>("solver_report"), report);
    EXPECT_EQ(cv::norm(first.first, second.first, cv::NORM_INF), 0.0);
    // Another estimator solves again.
    process_edge_extend_frame(shot.plate, shot.alpha, {.method = "cg", .cache = &cache});
    EXPECT_EQ(cache.extra.at<Json>("profile")["built"], " solve");
    EXPECT_EQ(cache.extra.at<Json>("solver_report")["method"], "cg");
}

TEST(EdgeFrameSolve, KnownBackgroundOfHalfSize) {
    Shot shot;
    // Half the plate's size and with a fourth channel: the frame has to drop that channel and
    // enlarge the rest before it unmixes.
    const cv::Mat half(20, 30, CV_32FC4, cv::Scalar(BG[0], BG[1], BG[2], 1.0));
    EdgeExtendWorkCache cache;
    const auto [fg, a] = process_edge_extend_frame(shot.plate, shot.alpha, {.background_rgb = half, .cache = &cache});
    EXPECT_EQ(json::dumps(cache.extra.at<Json>("solver_report")),
              "{\"method\": \"known_background\", \"device\": \"cpu\", \"iterations\": null, \"pymatting\": null}");
    cv::Mat three, big;
    // This conversion drops the fourth channel and keeps the order of the other three. The
    // enlargement has to be cubic, as in the frame, because the results are compared bit for bit.
    cv::cvtColor(half, three, cv::COLOR_BGRA2BGR);
    cv::resize(three, big, {60, 40}, 0, 0, cv::INTER_CUBIC);
    const cv::Mat raw = foreground_estimation::unmix_with_background(shot.plate, a, big, "linear");
    const cv::Mat expected = _outside_is_the_plate(raw, a, shot.plate);
    EXPECT_EQ(cv::norm(fg, expected, cv::NORM_INF), 0.0);
    const Json a_key = Json::array({0.0, false, "linear", nullptr, Json::array({0, 40, 0, 60})});
    const Json key = Json::array({Json::array({"raw_plate_v2"}), a_key, nullptr, 0.001, "linear", true, true});
    const auto record = cache.get_solver(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(cv::norm(record->fg_raw, raw, cv::NORM_INF), 0.0);
    // The raw solve and the window with the plate written back sit in separate buffers. If they
    // were one, the write-back would alter the raw result kept for later frames.
    EXPECT_FALSE(same_data(record->fg_raw, record->fg_win));
}

TEST(EdgeFrameFaults, BandWidthBelongsToItsWindow) {
    // A tall frame: the margins of extend_px 0 and 100 cut different windows.
    Shot shot(440, 24, 220, 12, 5, 3);
    EdgeExtendWorkCache cache;
    // A negative shift with the density slice makes the frame measure the edge's width, which the
    // profile lists as " width".
    process_edge_extend_frame(shot.plate, shot.alpha, {.edge_shift = -0.5, .edge_slice = "density", .cache = &cache});
    const Window first = *cache.extra.at<WindowMemo>("window").win;
    // The subject's first row is about 213, so a margin of 192 starts the window near row 21. An
    // extension of 100 raises the margin to 228, which reaches past both ends of the frame.
    EXPECT_EQ(first, *subject_window(shot.alpha, 192));
    EXPECT_GT(first.y0, 0);
    EXPECT_EQ(cache.extra.at<Json>("profile")["built"], " width solve");
    process_edge_extend_frame(shot.plate, shot.alpha,
                              {.extend_px = 100, .edge_shift = -0.5, .edge_slice = "density", .cache = &cache});
    EXPECT_EQ(cache.extra.at<WindowMemo>("window").win, (Window{0, 440, 0, 24}));
    // The width is measured again although plate and matte are unchanged, because the one kept was
    // measured in the narrower window.
    EXPECT_EQ(cache.extra.at<Json>("profile")["built"], " width solve");
}

TEST(EdgeFrameFaults, DropFrameLeavesNothingOfThePreviousFrame) {
    Shot shot;
    EdgeExtendWorkCache cache;
    const Json block = despill_block("drop");
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
    ASSERT_TRUE(cache.extra.contains("solver_report"));
    cache.drop_frame();
    EXPECT_TRUE(cache.extra.empty());
    // The preparation survives the drop: it depends on the despill settings, not on the frame.
    EXPECT_TRUE(cache.get_prepared(prep_key_for(block)));
    cache.extra.set("want_input", false);
    // A frame without a subject is not tallied with the previous frame's solver.
    process_edge_extend_frame(shot.plate, cv::Mat::zeros(40, 60, CV_32F), {.despill = block, .cache = &cache});
    EXPECT_FALSE(cache.extra.contains("solver_report"));
    cache.drop_frame();
    process_edge_extend_frame(shot.plate, shot.alpha, {.despill = block, .cache = &cache});
    // Plate, matte and options equal those of the first frame, so a solve kept past the drop would
    // have been found here. That it is made again shows that the solver's records go with the
    // frame.
    EXPECT_EQ(cache.extra.at<Json>("profile")["built"], " solve");
}

TEST(EdgeFrameFaults, WindowWithoutSolidOrEmptyPixelIsNotSliced) {
    // A translucent subject filling the frame: no solid and no empty pixel.
    Shot shot;
    // The matte now runs from 0.1 to 0.6, so there is neither a 0 nor a 1 from which to measure an
    // edge.
    cv::Mat veil = shot.alpha * 0.5 + 0.1;
    EdgeExtendWorkCache cache;
    const auto sliced = process_edge_extend_frame(shot.plate, veil,
                                                  {.edge_shift = -0.5, .edge_slice = "density", .cache = &cache});
    EXPECT_EQ(cache.extra.at<Json>("profile")["built"], " solve");
    // The key still holds the requested shift of -0.5, although the matte filed under it is the
    // unshifted one.
    const Json a_key = Json::array({-0.5, false, "linear", nullptr, Json::array({0, 40, 0, 60})});
    const auto a_win = cache.get_alpha_work(a_key);
    ASSERT_TRUE(a_win);
    EXPECT_EQ(cv::norm(*a_win, veil, cv::NORM_INF), 0.0);
    const auto plain = process_edge_extend_frame(shot.plate, veil, {.edge_slice = "density"});
    EXPECT_EQ(cv::norm(sliced.first, plain.first, cv::NORM_INF), 0.0);
}

// The two edge slices differ only where an edge moves (a non-zero edge_shift, a negative
// soft_shift): where none does they make the same frame, so a job that leaves the slice
// out there loses nothing by taking "colour".
TEST(EdgeFrameSlices, ColourAndDensityDifferOnlyWhereAnEdgeMoves) {
    struct Case {
        double edge_shift, soft_shift;
        bool same;
    };
    // A positive soft shift of 2.0 belongs to the unchanged cases; a negative one and a non-zero
    // edge shift are the cases that move an edge.
    const Case cases[] = {{0.0, 0.0, true}, {0.0, 2.0, true}, {0.0, -1.0, false}, {-0.5, 0.0, false}};
    Shot shot;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "edge_shift " << c.edge_shift << ", soft_shift " << c.soft_shift);
        const auto colour = process_edge_extend_frame(
            shot.plate, shot.alpha, {.edge_shift = c.edge_shift, .soft_shift = c.soft_shift, .edge_slice = "colour"});
        const auto density = process_edge_extend_frame(
            shot.plate, shot.alpha, {.edge_shift = c.edge_shift, .soft_shift = c.soft_shift, .edge_slice = "density"});
        // Takes the larger of the colour's and the matte's difference, so a change in either
        // counts, and 0 means that both are identical.
        const double apart = std::max(cv::norm(colour.first, density.first, cv::NORM_INF),
                                      cv::norm(colour.second, density.second, cv::NORM_INF));
        if (c.same) {
            EXPECT_EQ(apart, 0.0);
        } else {
            EXPECT_GT(apart, 0.0);
        }
    }
}

}  // namespace edge_frame_test
}  // namespace tsy::bordergrow
