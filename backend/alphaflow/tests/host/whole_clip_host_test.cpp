// The whole-clip MEMatte run through the real matting host with the CPU MEMatte engine, on
// a 12-frame synthetic clip whose tracked masks lie in the layer folder where the track
// publishes them: soft mattes within an error bound, the clip's MEMatte asset and state,
// continue and regenerate runs, the refusals before the host is asked, and the copying
// clip I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"
#include "backend/clients/matting_client.h"
#include "backend/clients/testing/fakes.h"
#include "engines/mematte/model_folder.h"

namespace whole_clip_host_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
using tsy::Json;
using tsy::progress::ProgressContext;

constexpr int ROWS = 72, COLS = 96, FRAMES = 12;

// Frame i: a soft-edged disc (a 6-px ramp) moving right by 2 px a frame.
cv::Mat truth(int i) {
    cv::Mat a(ROWS, COLS, CV_32F);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const double d = std::hypot(x - (36.0 + 2 * i), y - 36.0);
            a.at<float>(y, x) = static_cast<float>(std::clamp((20.0 - d) / 6.0 + 0.5, 0.0, 1.0));
        }
    return a;
}

cv::Mat picture(const cv::Mat& alpha) {
    cv::Mat out(ROWS, COLS, CV_8UC3);
    for (int y = 0; y < ROWS; ++y)
        for (int x = 0; x < COLS; ++x) {
            const float a = alpha.at<float>(y, x);
            const cv::Vec3f fg(200.0f + (x % 7), 80.0f, 40.0f + (y % 5)), bg(60.0f, 170.0f + (x % 5), 210.0f);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(fg * a + bg * (1.0f - a));
        }
    return out;
}

cv::Mat read_alpha(const fs::path& path) {
    const cv::Mat raw = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    cv::Mat out;
    if (raw.empty()) return out;
    raw.convertTo(out, CV_32F, raw.depth() == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0);
    return out;
}

// The real client, counting the loads and runs that pass through it.
class Counting : public cl::MattingService {
public:
    explicit Counting(std::shared_ptr<cl::MattingClient> inner) : inner_(std::move(inner)) {}
    int loads = 0, runs = 0;
    Json last_run{};
    bool leave_the_card(bool s, const std::string& r) override { return inner_->leave_the_card(s, r); }
    void shutdown() override { inner_->shutdown(); }
    void abort() override { inner_->abort(); }
    bool serving(double t) override { return inner_->serving(t); }
    void announce_first_request(const Json& r) override { inner_->announce_first_request(r); }
    void forget_announcement() override { inner_->forget_announcement(); }
    Json load(const std::string& e, const cl::LoadReports& r, const Json& p) override {
        ++loads;
        return inner_->load(e, r, p);
    }
    Json run(const Json& r, const std::optional<Json>& a, const cl::RunCallbacks& c) override {
        ++runs;
        last_run = r;
        return inner_->run(r, a, c);
    }
    std::unique_ptr<cl::LoadingAhead> loading_ahead(const std::string& e, const cl::LoadReports& r, bool w,
                                                    const Json& p) override {
        return inner_->loading_ahead(e, r, w, p);
    }
    bool load_when_idle(const std::string& e, cl::IdleTest i, bool k, const Json& p) override {
        return inner_->load_when_idle(e, std::move(i), k, p);
    }
    bool let_go_when_idle(cl::IdleTest i, const std::string& n) override { return inner_->let_go_when_idle(i, n); }
    Json temporal_smooth(const Json& r, const cl::OnProgress& p) override { return inner_->temporal_smooth(r, p); }
    Json trimap_flow(const Json& j, const Json& s, const cl::OnProgress& p) override {
        return inner_->trimap_flow(j, s, p);
    }
    Json trimap_guarded_walks(const Json& w, const Json& f, const Json& s, const fs::path& c,
                              const fs::path& o) override {
        return inner_->trimap_guarded_walks(w, f, s, c, o);
    }

private:
    std::shared_ptr<cl::MattingClient> inner_;
};

class Service : public af::MattingPipelinesMixin {};

class WholeClip : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"whole-clip"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};
    fs::path root;
    sm::ClipEntry clip;
    std::shared_ptr<Counting> client;
    Service service;
    ProgressContext ctx{{.clip_name = "shot_010"}};
    std::vector<std::string> statuses, warnings;

    void SetUp() override {
        tsy::mematte::write_model_folder(tmp / "models");
        root = tmp / "shot_010";
        const fs::path frames = root / "frames";
        const fs::path masks = tsy::layer_masks::sam_layer_mask_dir(root, 1);
        fs::create_directories(frames);
        fs::create_directories(masks);
        for (int i = 0; i < FRAMES; ++i) {
            const std::string n = std::to_string(1001 + i);
            const cv::Mat a = truth(i);
            cv::imwrite((frames / ("plate." + n + ".png")).string(), picture(a));
            cv::imwrite((masks / ("layer_1." + n + ".png")).string(), cv::Mat(a > 0.5));
        }
        clip.name = "shot_010";
        clip.root_path = root.string();
        clip.state = sm::Shotmemo::MASKED;
        clip.start_frame = 1001;
        clip.input_asset = sm::ClipAsset(frames.string(), sm::ASSET_SEQUENCE);
        clip.mask_asset = sm::ClipAsset(masks.string(), sm::ASSET_SEQUENCE);

        cl::MattingClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_ALPHAHOST);
        o.extra_env = std::map<std::string, std::string>{{"TESSALY_MODELS_PATH", (tmp / "models").string()}};
        client = std::make_shared<Counting>(std::make_shared<cl::MattingClient>(o));
        service.set_client_factories({.matting_service = [c = client] { return c; }, .matting_service_runs_on_cpu = true});
        ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.on_warning = [this](const std::string& s) { warnings.push_back(s); };
    }
    void TearDown() override { client->shutdown(); }

    af::MematteRunOptions options(const std::string& mode = "continue") {
        return {.ctx = &ctx, .trimap_erode_px = 6, .trimap_dilate_px = 6, .matte_mode = mode};
    }
    fs::path alpha_folder() const { return root / tsy::shotdirs::alpha_subdir("mematte"); }
};

TEST_F(WholeClip, MakesSoftMattesRecordsTheAssetAndContinuesWithNothingLeft) {
    service.run_mematte(clip, options());
    EXPECT_EQ(client->loads, 1);
    EXPECT_EQ(client->last_run["mask_threshold"], 10);
    const auto written = tsy::testing::names_in(alpha_folder());
    ASSERT_EQ(written.size(), static_cast<std::size_t>(FRAMES)) << alpha_folder();
    for (int i = 0; i < FRAMES; ++i) {
        const fs::path file = alpha_folder() / written[static_cast<std::size_t>(i)];
        const cv::Mat gt = truth(i);
        cv::Mat hard;
        cv::Mat(gt > 0.5).convertTo(hard, CV_32F, 1.0 / 255.0);
        const double engine = cv::norm(read_alpha(file), gt, cv::NORM_L1);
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
    statuses.clear();
    service.run_mematte(clip, options());
    EXPECT_EQ(client->loads, 1);
    EXPECT_EQ(client->runs, 1);
    EXPECT_EQ(statuses, (std::vector<std::string>{tsy::progress_texts::nothing_to_continue(tsy::run_mode::REDO_MATTE_HINT)}));
    EXPECT_FALSE(clip.mematte_asset);

    // Regenerate computes every frame again, also those that have an alpha.
    for (const auto& n : written) cv::imwrite((alpha_folder() / n).string(), cv::Mat::zeros(ROWS, COLS, CV_16UC1));
    service.run_mematte(clip, options("regenerate"));
    EXPECT_EQ(client->runs, 2);
    EXPECT_EQ(client->last_run["frames"].size(), static_cast<std::size_t>(FRAMES));
    for (const auto& n : written) EXPECT_GT(cv::sum(read_alpha(alpha_folder() / n))[0], 100.0) << n;
}

TEST_F(WholeClip, TheCopyingClipIOBringsTheFramesToTheClipOnlyThroughSync) {
    std::vector<std::size_t> in_root_before_sync;
    struct Watching : tsy::net_localize::LocalizedClipIO {
        Watching(const fs::path& r, std::vector<std::size_t>* seen, fs::path alpha)
            : LocalizedClipIO(r), copy(r), seen_(seen), alpha_(std::move(alpha)) {}
        fs::path input(const fs::path& p) override { return copy.input(p); }
        fs::path output_dir(const std::string& rel) override { return copy.output_dir(rel); }
        void sync(const std::string& rel) override {
            seen_->push_back(tsy::testing::names_in(alpha_).size());
            copy.sync(rel);
        }
        tsy::net_localize::CopyingClipIO copy;
        std::vector<std::size_t>* seen_;
        fs::path alpha_;
    };
    tsy::net_localize::ClipIOFactoryGuard guard([&](const fs::path& r) {
        return std::make_unique<Watching>(r, &in_root_before_sync, alpha_folder());
    });
    service.run_mematte(clip, options());
    EXPECT_EQ(in_root_before_sync, (std::vector<std::size_t>{0}));
    EXPECT_EQ(client->last_run["out_dir"].get<std::string>().find(root.string()), std::string::npos)
        << "the host wrote into the working copy";
    EXPECT_EQ(tsy::testing::names_in(alpha_folder()).size(), static_cast<std::size_t>(FRAMES));
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
}

TEST_F(WholeClip, RefusalsBeforeTheHostIsAskedAndTheStateWarning) {
    tsy::clients::testing::FakeClients fakes;
    fakes.setup_matting = [](tsy::clients::testing::FakeMattingService& s) {
        s.answers["run"] = Json{{"frames_written", FRAMES}};
    };
    service.set_client_factories(fakes.factories());
    struct Case {
        std::function<void(sm::ClipEntry&)> change;
        std::string text;
    };
    const fs::path masks = clip.mask_asset->path;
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
        sm::ClipEntry changed = clip;
        c.change(changed);
        try {
            service.run_mematte(changed, options());
            ADD_FAILURE() << "no failure: " << c.text;
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_FALSE(changed.mematte_asset);
    }
    EXPECT_FALSE(fakes.log->has("matting.load"));

    // A clip whose state refuses READY still gets its asset; the refusal is a warning.
    clip.state = sm::Shotmemo::EXTRACTING;
    service.run_mematte(clip, options());
    EXPECT_TRUE(clip.mematte_asset);
    EXPECT_EQ(clip.state, sm::Shotmemo::EXTRACTING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "State transition after the fine detail: Clip 'shot_010': invalid state transition "
                           "EXTRACTING -> READY");
}

}  // namespace whole_clip_host_test
