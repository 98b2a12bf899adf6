// The whole-clip MEMatte run through the real matting host with the CPU MEMatte engine, on
// a 12-frame synthetic clip whose tracked masks lie in the layer folder where the track
// publishes them: soft mattes within an error bound, the clip's MEMatte asset and state,
// continue and regenerate runs, the refusals before the host is asked, and the copying
// clip I/O.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/tests/host/host_fixture.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "engines/mematte/model_folder.h"

namespace whole_clip_host_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
using tsy::Json;

// Mattes a whole clip from its tracked masks and checks the alpha files, the clip's asset and
// state, and what was asked of the host. The fixture writes twelve plates and matching masks, then
// describes them as a clip; each test changes the masks, the clip entry, the clip I/O or the
// clients before calling the run. A client wrapper counts loads and runs and keeps the last
// request, so a test can tell work done from work skipped. The counts and the clip entry carry
// over from one run to the next within a test, so the order of the runs matters.
constexpr int ROWS = host_fixture::DISC_ROWS, COLS = host_fixture::DISC_COLS, FRAMES = 12;

cv::Mat truth(int i) { return host_fixture::moving_disc(i); }
using host_fixture::read_alpha;

// The real client, counting the loads and runs that pass through it.
class Counting : public host_fixture::PassThrough {
public:
    using PassThrough::PassThrough;
    int loads = 0, runs = 0;
    // The latest request only; it outlives the call so a test can inspect the frames and folders
    // sent.
    Json last_run{};
    Json load(const std::string& e, const cl::LoadReports& r, const Json& p) override {
        ++loads;
        return inner_->load(e, r, p);
    }
    Json run(const Json& r, const std::optional<Json>& a, const cl::RunCallbacks& c) override {
        ++runs;
        last_run = r;
        return inner_->run(r, a, c);
    }
};

class WholeClip : public host_fixture::HostTest<Counting> {
protected:
    WholeClip() : HostTest({.tmp_prefix = "whole-clip", .clip_name = "shot_010", .keep_messages = true}) {}

    void SetUp() override {
        HostTest::SetUp();
        // The model folder is written into the test's own temporary folder, so the engine has a
        // model without any installed one.
        tsy::mematte::write_model_folder(tmp / "models");
        const fs::path masks = tsy::layer_masks::sam_layer_mask_dir(root, 1);
        write_moving_disc(masks, FRAMES);
        describe_clip(masks);
    }

    af::MematteRunOptions options(const std::string& mode = "continue") {
        return {.ctx = &ctx, .trimap_erode_px = 6, .trimap_dilate_px = 6, .matte_mode = mode};
    }
    // The folder for the whole clip, without a layer id, unlike the per-layer alpha folders.
    fs::path alpha_folder() const { return root / tsy::shotdirs::alpha_subdir("mematte"); }
};

TEST_F(WholeClip, MakesSoftMattesRecordsTheAssetAndContinuesWithNothingLeft) {
    service.run_mematte(clip, options());
    EXPECT_EQ(client->loads, 1);
    EXPECT_EQ(client->last_run["mask_threshold"], 10);
    const auto written = tsy::testing::names_in(alpha_folder());
    // Stops the test on a wrong count, because the loop below indexes this list by frame.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(FRAMES)) << alpha_folder();
    for (int i = 0; i < FRAMES; ++i) {
        // File i is compared with disc i, which relies on the names being listed in frame order.
        const fs::path file = alpha_folder() / written[static_cast<std::size_t>(i)];
        const cv::Mat gt = truth(i);
        cv::Mat hard;
        // The comparison gives 0 or 255, scaled back to 0 or 1: the hard mask that the engine
        // starts from.
        cv::Mat(gt > 0.5).convertTo(hard, CV_32F, 1.0 / 255.0);
        const double engine = cv::norm(read_alpha(file), gt, cv::NORM_L1);
        // The engine has to beat its own input: if the hard mask is off by 100 in total, the matte
        // must be off by less than 70. Handing the mask back unchanged would fail.
        EXPECT_LT(engine, 0.7 * cv::norm(hard, gt, cv::NORM_L1)) << file;
    }
    ASSERT_TRUE(clip.mematte_asset);
    EXPECT_EQ(clip.mematte_asset->path, alpha_folder().string());
    EXPECT_EQ(clip.mematte_asset->frame_count, FRAMES);
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(ctx.pipeline_name, "MEMatte");
    ASSERT_TRUE(ctx.latest_progress());
    EXPECT_EQ(ctx.latest_progress()->current, FRAMES);

    // Every frame is covered now: the continue run asks the host for nothing.
    clip.mematte_asset.reset();
    // The asset was dropped just above and the messages are dropped here, so whatever shows up
    // afterwards comes from the continue run alone: one message and no asset.
    statuses.clear();
    service.run_mematte(clip, options());
    EXPECT_EQ(client->loads, 1);
    EXPECT_EQ(client->runs, 1);
    EXPECT_EQ(statuses, (std::vector<std::string>{tsy::progress_texts::nothing_to_continue(tsy::run_mode::REDO_MATTE_HINT)}));
    EXPECT_FALSE(clip.mematte_asset);

    // Regenerate computes every frame again, also those that have an alpha.
    for (const auto& n : written) cv::imwrite((alpha_folder() / n).string(), cv::Mat::zeros(ROWS, COLS, CV_16UC1));
    // Every alpha has just been overwritten with black, so frames that were merely kept would be
    // recognised.
    service.run_mematte(clip, options("regenerate"));
    EXPECT_EQ(client->runs, 2);
    EXPECT_EQ(client->last_run["frames"].size(), static_cast<std::size_t>(FRAMES));
    // A black frame sums to 0, so a sum above 100 proves that the frame was written again.
    for (const auto& n : written) EXPECT_GT(cv::sum(read_alpha(alpha_folder() / n))[0], 100.0) << n;
}

TEST_F(WholeClip, TheCopyingClipIOBringsTheFramesToTheClipOnlyThroughSync) {
    std::vector<std::size_t> in_root_before_sync;
    // Wraps the copying clip I/O and, at each sync, notes how many alpha files the clip's real
    // folder holds before anything is copied back.
    struct Watching : tsy::net_localize::LocalizedClipIO {
        Watching(const fs::path& r, std::vector<std::size_t>* seen, fs::path alpha)
            : LocalizedClipIO(r), copy(r), seen_(seen), alpha_(std::move(alpha)) {}
        fs::path input(const fs::path& p) override { return copy.input(p); }
        fs::path output_dir(const std::string& rel, bool seed) override { return copy.output_dir(rel, seed); }
        void sync(const std::string& rel) override {
            // Has to come before the copy; counted after it, the list would show the synced frames
            // instead of the state before.
            seen_->push_back(tsy::testing::names_in(alpha_).size());
            copy.sync(rel);
        }
        tsy::net_localize::CopyingClipIO copy;
        std::vector<std::size_t>* seen_;
        fs::path alpha_;
    };
    // The factory is replaced only while the guard lives, so it must be in place before the run
    // starts.
    tsy::net_localize::ClipIOFactoryGuard guard([&](const fs::path& r) {
        return std::make_unique<Watching>(r, &in_root_before_sync, alpha_folder());
    });
    service.run_mematte(clip, options());
    // A single entry of 0 says two things: there was exactly one sync, and no frame had reached
    // the clip before it.
    EXPECT_EQ(in_root_before_sync, (std::vector<std::size_t>{0}));
    // The folder sent to the host must not contain the clip's root path anywhere.
    EXPECT_EQ(client->last_run["out_dir"].get<std::string>().find(root.string()), std::string::npos)
        << "the host wrote into the working copy";
    EXPECT_EQ(tsy::testing::names_in(alpha_folder()).size(), static_cast<std::size_t>(FRAMES));
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
}

// Masks of another size than the plate are refused, naming the frame and both sizes, and
// no alpha is written.
TEST_F(WholeClip, MasksOfAnotherSizeThanThePlateAreRefusedNamingTheFrame) {
    const fs::path masks = clip.mask_asset->path;
    for (int i = 0; i < FRAMES; ++i) {
        cv::Mat small;
        // cv::Size takes the width first, so a 96 x 72 mask becomes 48 x 36. Nearest-neighbour
        // keeps the values at 0 and 255, leaving the size as the only difference.
        cv::resize(cv::Mat(truth(i) > 0.5), small, cv::Size(COLS / 2, ROWS / 2), 0, 0, cv::INTER_NEAREST);
        // Saved under the existing mask names, so the clip entry needs no change to pick them up.
        cv::imwrite((masks / host_fixture::disk_name("layer_1", i)).string(), small);
    }
    try {
        service.run_mematte(clip, options());
        ADD_FAILURE() << "masks of another size were matted";
    } catch (const tsy::RuzevuzidError& e) {
        const std::string text = e.what();
        // All twelve masks are wrong, and the message names the first frame, with sizes as width x
        // height.
        EXPECT_NE(text.find("the mask of plate.1001.png is 48x36, the plate 96x72"), std::string::npos) << text;
    }
    EXPECT_TRUE(tsy::testing::names_in(alpha_folder()).empty());
    EXPECT_FALSE(clip.mematte_asset);
}

TEST_F(WholeClip, RefusalsBeforeTheHostIsAskedAndTheStateWarning) {
    tsy::clients::testing::FakeClients fakes;
    // The fake reports twelve written frames and writes them, which lets the last run of this test
    // succeed without an engine.
    fakes.setup_matting = [](tsy::clients::testing::FakeMattingService& s) {
        s.answers["run"] = Json{{"frames_written", FRAMES}};
        s.writes_frames = true;
    };
    service.set_client_factories(fakes.factories());
    struct Case {
        std::function<void(sm::ClipEntry&)> change;
        std::string text;
    };
    const fs::path masks = clip.mask_asset->path;
    // Each case breaks one thing: a video in place of a mask sequence, a single black mask
    // numbered 2001 that belongs to no plate, no input asset, and a range of 40 to 50 on a clip of
    // twelve frames.
    const Case cases[] = {
        {[](sm::ClipEntry& c) { c.mask_asset->asset_type = sm::ASSET_VIDEO; },
         "Clip 'shot_010': MEMatte needs a mask sequence on disk"},
        {[&](sm::ClipEntry& c) {
             const fs::path other = root / "other_masks";
             fs::create_directories(other);
             cv::imwrite((other / "layer_1.2001.png").string(), cv::Mat::zeros(ROWS, COLS, CV_8UC1));
             c.mask_asset = sm::ClipAsset(other.string(), sm::ASSET_SEQUENCE);
         },
         "Clip 'shot_010': no non-empty masks found for MEMatte. Run segmentation/tracking first."},
        {[](sm::ClipEntry& c) { c.input_asset.reset(); }, "Clip 'shot_010' missing input asset for MEMatte"},
        {[](sm::ClipEntry& c) { c.in_out_range = sm::InOutRange{.in_point = 40, .out_point = 50}; },
         "Clip 'shot_010' has no input frames for MEMatte"},
    };
    for (const Case& c : cases) {
        // Every case works on its own copy, so one change does not leak into the next case or into
        // the final run.
        sm::ClipEntry changed = clip;
        c.change(changed);
        try {
            service.run_mematte(changed, options());
            ADD_FAILURE() << "no failure: " << c.text;
        } catch (const tsy::RuzevuzidError& e) {
            // The whole message is compared, so a refusal for a different reason does not pass.
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_FALSE(changed.mematte_asset);
    }
    // Checked before the last run, which gets past the refusals; at this point the log covers the
    // four refused runs only.
    EXPECT_FALSE(fakes.log->has("matting.load"));

    // A clip whose state refuses READY still gets its asset; the refusal is a warning.
    clip.state = sm::Shotmemo::EXTRACTING;
    // The matting itself succeeds; only the move to READY is turned down, so the asset is recorded
    // and the state stays EXTRACTING.
    service.run_mematte(clip, options());
    EXPECT_TRUE(clip.mematte_asset);
    EXPECT_EQ(clip.state, sm::Shotmemo::EXTRACTING);
    // The warnings are not cleared in this test, so a count of one also means that the four
    // refusals added none.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "State transition after the fine detail: Clip 'shot_010': invalid state transition "
                           "EXTRACTING -> READY");
}

}  // namespace whole_clip_host_test
