// Temporal smoothing, the flow computed beside a run and R behind the smoothing, through
// the real matting host with the CPU MEMatte engine on a 12-frame synthetic clip; a
// cancel while the smoothing waits for its flow; and the trimap brush's flow pairs and
// guarded walks on the host.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/trimap/r_follow.h"
#include "backend/alphaflow/tests/host/host_fixture.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/tree.h"
#include "engines/mematte/model_folder.h"

namespace smoothing_host_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
namespace ts = tsy::temporal_smoothing;
using tsy::Json;
using Disks = std::vector<std::int64_t>;

// Runs the flow and smoothing steps that follow a matting run, against a host that does the real
// work, and checks the files each step leaves. The fixture writes moving-disc masks for frames
// 1001 to 1012, and a helper turns them into alpha frames. Flow pairs then land in a flow folder
// of the clip, the smoothing takes over the pending flow job and reads the alphas, and R follows
// the frames as they are handed on. The service's pending flow job is the state these steps share:
// it is set before the smoothing and must be gone after it, whether that ends normally or by a
// cancel.
constexpr int ROWS = host_fixture::DISC_ROWS, COLS = host_fixture::DISC_COLS, FRAMES = 12, FIRST = 1001;

cv::Mat truth(int i) { return host_fixture::moving_disc(i); }
using host_fixture::picture;
using host_fixture::read_alpha;

// The real client, counting the smoothing requests that pass through it.
class Counting : public host_fixture::PassThrough {
public:
    using PassThrough::PassThrough;
    // Stays at zero as long as no smoothing request gets as far as the client, which the cancel
    // test relies on.
    std::atomic<int> smooths{0};
    Json temporal_smooth(const Json& r, const cl::OnProgress& p) override {
        // Counted before forwarding, so a request that fails in the host counts too.
        ++smooths;
        return inner_->temporal_smooth(r, p);
    }
};

// The smoothing's scratch folders left in the temporary folder.
std::vector<std::string> scratch_in(const fs::path& folder) {
    return host_fixture::names_starting(folder, "tessaly_smooth_");
}

std::vector<std::string> pairs_in(const fs::path& folder) { return host_fixture::names_starting(folder, "pair_"); }

class Smoothing : public host_fixture::HostTest<Counting> {
protected:
    tsy::promptbench::Promptbench session;
    // Initialised from `session`, so it has to stay declared after it: members are built in
    // declaration order.
    tsy::promptbench::LayerPtr layer = session.create_layer("Hair");
    Disks disks;

    Smoothing() : HostTest({.tmp_prefix = "smoothing-host", .clip_name = "shot_020", .own_tmpdir = true}) {}

    void SetUp() override {
        HostTest::SetUp();
        tsy::mematte::write_model_folder(tmp / "models");
        const fs::path masks = tsy::layer_masks::sam_layer_mask_dir(root, layer->object_id);
        write_moving_disc(masks, FRAMES);
        // Disk numbers, not positions: 1001 to 1012 for the twelve frames.
        for (int i = 0; i < FRAMES; ++i) disks.push_back(FIRST + i);
        describe_clip(masks);
    }

    fs::path alpha_dir() const { return root / tsy::shotdirs::alpha_layer_subdir("mematte", layer->object_id); }
    fs::path flow_dir() const { return tsy::shotdirs::smooth_flow_dir(root); }

    // One MEMatte run of the layer's frames straight into its alpha folder.
    void run_layer() {
        af::HostRunRequest r;
        r.ctx = &ctx;
        r.clip_name = clip.name;
        r.frames_dir = frames().string();
        r.masks_dir = clip.mask_asset->path;
        std::vector<std::optional<std::string>> masks;
        for (std::int64_t d : disks) {
            // Frame and mask lists are matched by position, so both are filled in the same pass:
            // plate.1001.png goes with layer_1.1001.png.
            r.frame_names.push_back("plate." + std::to_string(d) + ".png");
            masks.push_back("layer_1." + std::to_string(d) + ".png");
        }
        r.mask_names = masks;
        r.out_dir = alpha_dir().string();
        // Rows first here, whereas the trimap calls further down take a JSON size with the columns
        // first.
        r.plate_size = {ROWS, COLS};
        r.engine = af::_mematte_engine_params(
            af::MematteEngineParams{.model_variant = std::string(af::detail::MEMATTE_DEFAULT_VARIANT),
                                    .trimap_erode_px = 6,
                                    .trimap_dilate_px = 6,
                                    .max_internal_size = 0,
                                    .adaptive_trimap = nullptr});
        r.decode = Json{{"as_float32", true},
                        {"gamma_correct_exr", false},
                        {"is_exr_sequence", false},
                        {"highlight_rolloff", nullptr}};
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(service._mematte_on_host(r), FRAMES);
    }
};

TEST_F(Smoothing, TheSmoothingWaitsForTheFlowStartedBesideTheRunAndRFollowsIt) {
    run_layer();
    // The layer's review set up a strands mix, so R follows the smoothed frames.
    const fs::path vuro = root / "alpha/vuro/layer_1";
    fs::create_directories(vuro);
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat a;
        // The disc's 0 to 1 coverage becomes 8-bit grey, so an edge pixel of 0.5 is stored as 128.
        truth(i).convertTo(a, CV_8U, 255.0);
        cv::imwrite((vuro / tsy::names::seq_name(vuro, FIRST + i, "png")).string(), a);
    }
    fs::create_directories(root / "review/layer_1");
    // The mix names its two sources and, last, the folder R is written to, which is counted at the
    // end. The smoothing value 2 is the same one passed to the flow, the follower and the
    // smoothing below.
    tsy::json_state::write(
        root / "review/layer_1/review.json",
        Json{{"report", Json{{"target", Json{{"temporal_smoothing", 2}}},
                             {"mix", Json::array({alpha_dir().string(), "alpha/vuro/layer_1", "review/layer_1/r"})}}}});

    // Started before the run so both overlap. The service keeps the job together with the clip's
    // root path until a smoothing call picks it up.
    service._start_flow_beside_run(clip, *layer, 2, disks, {ROWS, COLS});
    ASSERT_TRUE(service._flow_ahead);
    EXPECT_EQ(service._flow_ahead->first, clip.root_path);
    run_layer();  // the pairs are computed while the engine works

    // Must exist before the smoothing starts, because the callback below passes every finished
    // batch on to it.
    auto follower = service._r_behind_smoothing(clip, &session, *layer, 2, disks, &ctx, nullptr);
    ASSERT_TRUE(follower);
    std::vector<Disks> handed;
    const Disks smoothed = service._smooth_layer(clip, &session, *layer, 2, disks, {ROWS, COLS}, &ctx,
                                                 {.frames_done = [&](const Disks& d) {
                                                     // Batches may have any size; they are joined
                                                     // afterwards and must read 1001 to 1012, so a frame
                                                     // that is repeated, skipped or out of order fails.
                                                     handed.push_back(d);
                                                     follower->frames_done(d);
                                                 }});
    EXPECT_EQ(smoothed, disks);
    EXPECT_FALSE(service._flow_ahead) << "the smoothing took the job over";
    // Twelve frames have eleven neighbouring steps, and two pair files for each make 22.
    EXPECT_EQ(pairs_in(flow_dir()).size(), static_cast<std::size_t>(2 * (FRAMES - 1)));
    Disks flat;
    for (const Disks& h : handed) flat.insert(flat.end(), h.begin(), h.end());
    EXPECT_EQ(flat, disks) << "each smoothed frame handed once, in order";

    const fs::path copies = ts::smoothed_dir(alpha_dir());
    ASSERT_EQ(tsy::testing::names_in(copies).size(), static_cast<std::size_t>(FRAMES));
    for (std::int64_t d : disks) {
        const fs::path raw = alpha_dir() / tsy::names::seq_name(alpha_dir(), d, "png");
        // The smoothed copy has the same file name as its raw frame but lies in a folder of its
        // own, so the raw alpha stays available for comparison.
        const cv::Mat a = read_alpha(raw), s = read_alpha(copies / raw.filename());
        ASSERT_FALSE(s.empty()) << d;
        // Mean absolute difference per pixel: over 72 x 96 = 6912 pixels the summed difference
        // must stay below 345.6.
        EXPECT_LT(cv::norm(a, s, cv::NORM_L1) / (ROWS * COLS), 0.05) << "a smoothed copy close to its frame " << d;
    }
    EXPECT_TRUE(scratch_in(tmp / "tmp").empty()) << "the scratch folder is gone";

    // R's frames are counted only after this call, since the follower may still be working when
    // the smoothing returns.
    af::_finish_follow(*follower, *layer, &ctx);
    EXPECT_EQ(tsy::testing::names_in(root / "review/layer_1/r").size(), static_cast<std::size_t>(FRAMES));
    service.drop_smooth_flow(clip);
    EXPECT_TRUE(pairs_in(flow_dir()).empty());
}

TEST_F(Smoothing, ACancelDuringTheWaitStopsTheFlowJobAndReachesTheCaller) {
    // Synthetic mattes, and a long flow job over larger plates in the clip's flow folder.
    fs::create_directories(alpha_dir());
    // Hard 0 or 255 masks stand in for engine output, since this test is about the wait and needs
    // no matting run.
    for (std::int64_t d : disks)
        cv::imwrite((alpha_dir() / tsy::names::seq_name(alpha_dir(), d, "png")).string(),
                    cv::Mat(truth(static_cast<int>(d - FIRST)) > 0.5));
    const fs::path big = tmp / "big";
    fs::create_directories(big);
    // Thirty plates of 360 x 640 have about 33 times the pixels of the clip's own frames each,
    // which keeps the job busy well past the cancel.
    constexpr int BIG = 30;
    std::map<std::int64_t, std::string> plates;
    for (int i = 0; i < BIG; ++i) {
        const fs::path f = big / ("big." + std::to_string(FIRST + i) + ".png");
        // The disc positions repeat after twelve plates: plate 12 shows position 0 again.
        cv::imwrite(f.string(), picture(truth(i % FRAMES), 360, 640), {cv::IMWRITE_PNG_COMPRESSION, 1});
        plates[FIRST + i] = f.string();
    }
    // Every plate but the last has a right-hand neighbour, which gives 29 left frames, 1001 to
    // 1029.
    Disks lefts;
    for (int i = 0; i + 1 < BIG; ++i) lefts.push_back(FIRST + i);
    const Json jobs = ts::flow_jobs(plates, lefts, nullptr, {360, 640}, flow_dir());
    // Puts the job where `_start_flow_beside_run` would leave it, under this clip's root path, so
    // the smoothing takes it for its own and waits on it.
    service._flow_ahead = std::make_pair(clip.root_path, af::FlowWorker::start(jobs, {360, 640}, flow_dir()));

    // The first question (before the wait) lets the job go on; the wait's first poll
    // finds it cancelled.
    std::atomic<int> asks{0};
    // The first question gives 1 > 1, false; the second gives 2 > 1, true, and every later one
    // stays true.
    ctx.cancel_source = [&] { return ++asks > 1; };
    EXPECT_THROW(service._smooth_layer(clip, &session, *layer, 1, Disks{1005}, {ROWS, COLS}, &ctx),
                 tsy::JobCancelledError);
    EXPECT_FALSE(service._flow_ahead);
    EXPECT_EQ(client->smooths.load(), 0) << "the host is never asked";
    // Taken right after the call has thrown. The same count after the pause below shows that the
    // worker had stopped by then, not merely been told to.
    const auto written = pairs_in(flow_dir()).size();
    EXPECT_LT(written, jobs.size()) << "the job was cut short";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(pairs_in(flow_dir()).size(), written) << "no pair written after the call left";
    EXPECT_TRUE(scratch_in(tmp / "tmp").empty());
}

TEST_F(Smoothing, TrimapFlowAndGuardedWalksRunOnTheHost) {
    // Width before height, [96, 72], the reverse of the {ROWS, COLS} order used for the smoothing.
    const Json size = Json::array({COLS, ROWS});
    const std::string a = (frames() / "plate.1001.png").string(), b = (frames() / "plate.1002.png").string();
    std::vector<std::int64_t> progress;
    // The test does not create the pairs folder itself; ab.flo can only appear if the call
    // provides it.
    const Json flow = service.compute_trimap_flow(
        Json::array({Json{{"a", a}, {"b", b}, {"out", (tmp / "pairs/ab.flo").string()}}}), size,
        [&](std::int64_t done, std::int64_t, const std::string&) { progress.push_back(done); });
    EXPECT_EQ(flow["status"], "ok");
    EXPECT_EQ(flow["pairs_written"], 1);
    EXPECT_TRUE(fs::exists(tmp / "pairs/ab.flo"));
    // One pair means exactly one report, with 1 done; an extra opening report of 0 would fail
    // here.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1}));

    cv::Mat marks(ROWS, COLS, CV_8UC1, cv::Scalar(0));
    cv::circle(marks, {36, 36}, 6, cv::Scalar(255), -1);
    cv::imwrite((tmp / "marks.png").string(), marks);
    // Start 0 and stop 2 are positions in the list of three plates handed over with the walk, not
    // disk numbers.
    const Json walks = service.compute_trimap_guarded_walks(
        Json::array(
            {Json{{"id", 7}, {"kind", "bg"}, {"marks", (tmp / "marks.png").string()}, {"start", 0}, {"stop", 2}}}),
        Json::array({a, b, (frames() / "plate.1003.png").string()}), size, tmp / "walk_cache", tmp / "walks");
    EXPECT_EQ(walks["status"], "ok");
    // The numeric id 7 comes back as the text key "7", as JSON object keys are strings. The test
    // stops here if it is missing, before the lookup below.
    ASSERT_TRUE(walks["events"].contains("7")) << walks.dump();
    EXPECT_FALSE(walks["events"]["7"].empty());

    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case refused[] = {
        {[&] { service.compute_trimap_flow(Json::array(), size); }, "trimap_flow without pairs"},
        {[&] { service.compute_trimap_guarded_walks(Json::array(), Json::array({a}), size, tmp / "c", tmp / "o"); },
         "trimap_guarded_walks without walks"},
    };
    for (const Case& c : refused) {
        // Caught by hand because the message is checked as well as the type; a call that returns
        // normally reaches ADD_FAILURE.
        try {
            c.call();
            ADD_FAILURE() << "no refusal: " << c.text;
        } catch (const tsy::ServerError& e) {
            EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr(c.text));
        }
    }
}

}  // namespace smoothing_host_test
