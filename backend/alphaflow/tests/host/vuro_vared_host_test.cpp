// The per-object Vuro Vared run through the real matting host with the CPU Vuro Vared
// engine, on a synthetic clip of two layers: layer 1 moves across all 60 frames, layer 2
// has masks on frames 0..5 only. Soft mattes, markers, the clip's asset and state; the
// continue run that skips current layers; holes made as an uninterrupted run makes them,
// the announcements across layers; a run stopped mid-hole and resumed; edited and added masks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/tests/host/host_fixture.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"
#include "engines/vuro_vared/inference.h"

namespace vuro_vared_host_test {

namespace fs = std::filesystem;
namespace af = tsy::alphaflow;
namespace cl = tsy::clients;
namespace sm = tsy::shotmemo;
namespace pb = tsy::promptbench;
using tsy::Json;

// Sixty frames make a hole of three windows: a host ended on its first window's report has
// two more windows to go, so the end lands mid-hole however fast the engine is.
constexpr int ROWS = 72, COLS = 96, FRAMES = 60, LAYER2_LAST = 5;

cv::Mat truth1(int i) { return host_fixture::disc(ROWS, COLS, 24.0 + 0.5 * i, 30.0, 14.0, 5.0); }
cv::Mat truth2(int) { return host_fixture::disc(ROWS, COLS, 70.0, 52.0, 10.0, 5.0); }
cv::Mat picture(int i) { return host_fixture::picture(cv::max(truth1(i), truth2(i))); }
using host_fixture::disk_name;

// The real client; every run request with its announcement is kept, and a test may end
// the host's work once a piece with written frames came in.
class Recording : public host_fixture::PassThrough {
public:
    using PassThrough::PassThrough;
    int loads = 0;
    std::vector<Json> runs, announced;
    bool abort_after_first_written = false;
    // How long each load lingers: the pass announces the next layer only once its
    // read-ahead has analysed it, which a loaded machine may not have done by then.
    std::chrono::milliseconds linger{0};
    Json load(const std::string& e, const cl::LoadReports& r, const Json& p) override {
        ++loads;
        if (linger.count() > 0) std::this_thread::sleep_for(linger);
        return inner_->load(e, r, p);
    }
    Json run(const Json& r, const std::optional<Json>& a, const cl::RunCallbacks& c) override {
        runs.push_back(r);
        announced.push_back(a ? *a : Json(nullptr));
        cl::RunCallbacks callbacks = c;
        if (abort_after_first_written) {
            abort_after_first_written = false;
            callbacks.on_artifact = [this, inner = c.on_artifact, fired = false](const Json& piece) mutable {
                if (inner) inner(piece);
                if (!fired && piece.contains("written")) {
                    fired = true;
                    inner_->abort();
                }
            };
        }
        return inner_->run(r, a, callbacks);
    }
};

class VuroVaredHost : public host_fixture::HostTest<Recording> {
protected:
    pb::Promptbench session;

    VuroVaredHost()
        : HostTest({.tmp_prefix = "vuro-vared-host", .clip_name = "shot_020", .config_home = true, .keep_messages = true}) {}

    void SetUp() override {
        HostTest::SetUp();
        tsy::vuro_vared::write_model_folder(tmp / "models");
        fs::create_directories(frames());
        for (int id : {1, 2}) fs::create_directories(mask_dir(id));
        for (int i = 0; i < FRAMES; ++i) {
            cv::imwrite((frames() / disk_name("plate", i)).string(), picture(i));
            cv::imwrite((mask_dir(1) / disk_name("layer_1", i)).string(), cv::Mat(truth1(i) > 0.5));
            if (i <= LAYER2_LAST)
                cv::imwrite((mask_dir(2) / disk_name("layer_2", i)).string(), cv::Mat(truth2(i) > 0.5));
        }
        describe_clip();
        pb::PromptbenchFields fields;
        fields.layers.push_back(std::make_shared<pb::Layer>(1, "Hero", "#ff0000"));
        fields.layers.push_back(std::make_shared<pb::Layer>(2, "Ball", "#00ff00"));
        session = pb::Promptbench(std::move(fields));
    }

    fs::path mask_dir(int id) const { return tsy::layer_masks::sam_layer_mask_dir(root, id); }
    fs::path alpha(int id) const { return root / tsy::shotdirs::alpha_layer_subdir("vuro_vared", id); }
    af::VuroVaredRunOptions options(const std::string& mode = "continue") {
        return {.ctx = &ctx, .overlap = 0, .matte_mode = mode};
    }
    std::vector<int> frames_in(int id) const {
        std::vector<int> out;
        for (const auto& n : tsy::testing::names_in(alpha(id)))
            if (n.ends_with(".png")) out.push_back(std::stoi(n.substr(n.find('.') + 1, 4)) - 1001);
        return out;
    }
    // Alpha frames as if an earlier run had made them (no marker: the continue run keeps
    // what it finds).
    void fake_alpha(int id, const std::vector<int>& positions) {
        fs::create_directories(alpha(id));
        for (int i : positions)
            cv::imwrite((alpha(id) / disk_name("layer_" + std::to_string(id), i)).string(),
                        cv::Mat(ROWS, COLS, CV_16UC1, cv::Scalar(30000)));
    }
    static std::vector<int> range(int lo, int hi, std::vector<int> except = {}) {
        std::vector<int> out;
        for (int i = lo; i <= hi; ++i)
            if (std::find(except.begin(), except.end(), i) == except.end()) out.push_back(i);
        return out;
    }
    static std::vector<std::string> frames_of(const Json& request) {
        std::vector<std::string> out;
        for (const Json& f : request["frames"]) out.push_back(f.get<std::string>());
        return out;
    }
    // The request's positions computed but not written.
    static std::vector<int> kept_of(const Json& request) {
        std::vector<int> out;
        if (request.contains("kept_positions"))
            for (const Json& p : request["kept_positions"]) out.push_back(p.get<int>());
        return out;
    }
    static std::vector<std::string> plates(int lo, int hi) {
        std::vector<std::string> out;
        for (int i = lo; i <= hi; ++i) out.push_back(disk_name("plate", i));
        return out;
    }
    // Lines of the host's diagnostics that contain `text`.
    int host_lines_with(const std::string& text) const {
        int n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp / "data", ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file() || it->path().extension() != ".log") continue;
            std::ifstream in(it->path());
            for (std::string line; std::getline(in, line);)
                if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }
};

TEST_F(VuroVaredHost, RegenerateMakesEveryCoveredFrameAndTheContinueAfterSkipsBothLayers) {
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options("regenerate")), 2);
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_EQ(frames_in(2), range(0, LAYER2_LAST));
    for (int i : {0, 13, FRAMES - 1}) {
        const cv::Mat raw = cv::imread((alpha(1) / disk_name("layer_1", i)).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(raw.size(), cv::Size(COLS, ROWS)) << i;
        cv::Mat a;
        raw.convertTo(a, CV_32F, 1.0 / 65535.0);
        // The object's matte, with soft values at its edge (its quality is the engine's).
        EXPECT_LT(cv::norm(a, truth1(i), cv::NORM_L1), 0.3 * cv::norm(truth1(i), cv::NORM_L1)) << i;
        EXPECT_GT(cv::countNonZero((a > 0.1) & (a < 0.9)), 10) << i;
    }
    const pb::Layer& hero = *session.layers.at(0);
    struct Want {
        int id;
        int last;
        std::string uid;
    };
    for (const Want& w : {Want{1, FRAMES - 1, hero.artifact_uid}, Want{2, LAYER2_LAST, session.layers.at(1)->artifact_uid}}) {
        const auto marker = af::_vuro_vared_read_marker(alpha(w.id));
        ASSERT_TRUE(marker) << w.id;
        EXPECT_FALSE(marker->contains("state")) << *marker;
        EXPECT_EQ((*marker)["scope"], "layer");
        EXPECT_EQ((*marker)["layer_uid"], w.uid);
        EXPECT_EQ((*marker)["coverage"], Json::array({0, w.last}));
        EXPECT_EQ((*marker)["frames_written"], w.last + 1);
        EXPECT_EQ((*marker)["window_policy"], "ceiling_full_tail");
        EXPECT_EQ((*marker)["mask_frames"].size(), static_cast<std::size_t>(w.last + 1));
        EXPECT_FALSE(marker->contains("lower_to_fit"));
        EXPECT_GT((*marker)["completed_at"].get<double>(), 1.7e9);
    }
    ASSERT_TRUE(clip.vuro_vared_asset);
    EXPECT_EQ(clip.vuro_vared_asset->path, alpha(1).string());
    EXPECT_EQ(clip.state, sm::Shotmemo::READY);
    EXPECT_EQ(ctx.pipeline_name, "Vuro Vared");
    // Layer 2 covers part of the run only; nothing else is worth a warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Ball: 6 of 60 frames"), std::string::npos) << warnings[0];

    // Nothing changed: the continue run loads no engine and asks the host for nothing.
    const int loads = client->loads;
    const std::size_t runs = client->runs.size();
    statuses.clear();
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    EXPECT_EQ(client->loads, loads);
    EXPECT_EQ(client->runs.size(), runs);
    EXPECT_EQ(statuses.back(), tsy::progress_texts::shown(tsy::progress_texts::UP_TO_DATE));
}

TEST_F(VuroVaredHost, AContinueSendsTheLayersCoverageKeepingAllButTheHolesAndAnnouncesTheNextLayer) {
    // One hole in layer 1, layer 2 whole and current.
    fake_alpha(1, range(0, FRAMES - 1, range(5, 9)));
    fake_alpha(2, range(0, LAYER2_LAST));
    const fs::path kept = alpha(1) / disk_name("layer_1", 12);
    const auto kept_written = fs::last_write_time(kept);
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    ASSERT_EQ(client->runs.size(), 1u);
    EXPECT_EQ(frames_of(client->runs[0]), plates(0, FRAMES - 1));
    EXPECT_EQ(kept_of(client->runs[0]), range(0, FRAMES - 1, range(5, 9)));
    EXPECT_EQ(client->announced[0], Json(nullptr)) << "layer 2 has no hole";
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_EQ(fs::last_write_time(kept), kept_written) << "a kept frame is not written again";
    EXPECT_EQ(af::_vuro_vared_read_marker(alpha(1))->value("frames_written", -1), 5);

    // Three holes in layer 1 and one in layer 2: one request per layer, the first announces
    // the second, and the host takes the announcement over.
    for (int id : {1, 2}) af::_vuro_vared_clear_marker(alpha(id));
    for (int i : {2, 11, 12, 20}) fs::remove(alpha(1) / disk_name("layer_1", i));
    fs::remove(alpha(2) / disk_name("layer_2", 3));
    client->runs.clear();
    client->announced.clear();
    client->linger = std::chrono::milliseconds(500);
    const int handed_before = host_lines_with("read ahead handed over");
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    ASSERT_EQ(client->runs.size(), 2u);
    EXPECT_EQ(frames_of(client->runs[0]), plates(0, FRAMES - 1));
    EXPECT_EQ(kept_of(client->runs[0]), range(0, FRAMES - 1, {2, 11, 12, 20}));
    EXPECT_EQ(frames_of(client->runs[1]), plates(0, LAYER2_LAST));
    EXPECT_EQ(kept_of(client->runs[1]), range(0, LAYER2_LAST, {3}));
    EXPECT_EQ(client->announced[0], client->runs[1]);
    EXPECT_EQ(client->announced[1], Json(nullptr));
    client->shutdown();  // the host's diagnostics are complete once it has ended
    EXPECT_EQ(host_lines_with("read ahead handed over") - handed_before, 1);
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_EQ(frames_in(2), range(0, LAYER2_LAST));
}

// A layer whose alpha is partly missing (a killed run, a partial copy) and is continued
// ends equal to an uninterrupted run: each missing stretch is made with the frames before
// it as context, as the uninterrupted run made it.
TEST_F(VuroVaredHost, AContinuedGapEqualsTheUninterruptedRun) {
    struct Case {
        std::string name;
        std::int64_t overlap;
        std::vector<int> missing;
    };
    const std::vector<Case> cases = {
        {"the last 15 frames", 0, range(FRAMES - 15, FRAMES - 1)},
        {"ten in the middle", 0, range(25, 34)},
        {"ten in the middle, windows overlapping", 4, range(25, 34)},
        {"two stretches, windows overlapping", 4, [] {
             std::vector<int> v = range(8, 12);
             for (int i : range(FRAMES - 15, FRAMES - 1)) v.push_back(i);
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af::VuroVaredRunOptions regenerate = options("regenerate");
        regenerate.overlap = c.overlap;
        ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, regenerate), 2);
        ASSERT_EQ(frames_in(1), range(0, FRAMES - 1));
        std::vector<cv::Mat> uninterrupted;
        for (int i = 0; i < FRAMES; ++i)
            uninterrupted.push_back(cv::imread((alpha(1) / disk_name("layer_1", i)).string(), cv::IMREAD_UNCHANGED));
        for (int i : c.missing) fs::remove(alpha(1) / disk_name("layer_1", i));

        af::VuroVaredRunOptions resume = options();
        resume.overlap = c.overlap;
        ASSERT_EQ(service.run_per_object_vuro_vared(clip, &session, resume), 2);
        ASSERT_EQ(frames_in(1), range(0, FRAMES - 1));
        int off = 0;
        double worst = 0.0;
        for (int i = 0; i < FRAMES; ++i) {
            const cv::Mat now = cv::imread((alpha(1) / disk_name("layer_1", i)).string(), cv::IMREAD_UNCHANGED);
            const double d = cv::norm(now, uninterrupted[i], cv::NORM_INF);
            if (d > 0) ++off;
            worst = std::max(worst, d);
        }
        EXPECT_EQ(off, 0) << "frames off the uninterrupted run, worst by " << worst << " of 65535";
        const auto marker = af::_vuro_vared_read_marker(alpha(1));
        ASSERT_TRUE(marker);
        EXPECT_FALSE(marker->contains("state")) << *marker;
    }
}

// Working on a copy of the clip, the continue run still sees the alpha an earlier run left:
// it asks only for the hole, and the clip ends whole once the copy is synced back.
TEST_F(VuroVaredHost, UnderTheCopyingClipIOAContinueStillSeesTheEarlierAlpha) {
    tsy::testing::ScopedEnv env{{"TMPDIR", (tmp / "scratch").string()}};
    fs::create_directories(tmp / "scratch");
    tsy::net_localize::ClipIOFactoryGuard guard(
        [](const fs::path& r) { return std::make_unique<tsy::net_localize::CopyingClipIO>(r); });
    fake_alpha(1, range(0, FRAMES - 1, range(5, 9)));
    fake_alpha(2, range(0, LAYER2_LAST));
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    ASSERT_EQ(client->runs.size(), 1u);
    EXPECT_EQ(frames_of(client->runs[0]), plates(0, FRAMES - 1));
    EXPECT_EQ(kept_of(client->runs[0]), range(0, FRAMES - 1, range(5, 9)));
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_EQ(frames_in(2), range(0, LAYER2_LAST));
    EXPECT_TRUE(af::_vuro_vared_read_marker(alpha(1))) << "the completed layer's marker is synced";
}

TEST_F(VuroVaredHost, AHostEndedMidHoleLeavesTheFramesDoneAndTheNextContinueMakesTheRest) {
    fake_alpha(2, range(0, LAYER2_LAST));
    client->abort_after_first_written = true;
    EXPECT_THROW(service.run_per_object_vuro_vared(clip, &session, options()), tsy::RuzevuzidError);
    const auto marker = af::_vuro_vared_read_marker(alpha(1));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["state"], std::string(af::detail::VURO_VARED_IN_PROGRESS));
    // The marker lists what the host reported before it was ended; the host may have
    // written more before the end reached it, and those frames are not trusted.
    std::vector<int> done;
    for (const Json& d : (*marker)["done"]) done.push_back(static_cast<int>(d.get<std::int64_t>() - 1001));
    ASSERT_FALSE(done.empty());
    ASSERT_LT(done.size(), static_cast<std::size_t>(FRAMES));
    EXPECT_EQ(done, range(0, done.back()));
    const std::vector<int> on_disk = frames_in(1);
    for (int d : done) EXPECT_NE(std::find(on_disk.begin(), on_disk.end(), d), on_disk.end()) << d;
    EXPECT_FALSE(clip.vuro_vared_asset);

    client->runs.clear();
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    ASSERT_EQ(client->runs.size(), 1u);
    EXPECT_EQ(frames_of(client->runs[0]), plates(0, FRAMES - 1));
    EXPECT_EQ(kept_of(client->runs[0]), range(0, done.back()));
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_FALSE(af::_vuro_vared_read_marker(alpha(1))->contains("state"));
}

// A finished layer whose frames were removed from disk (a clean-up, a partial copy) is not
// up to date, whatever its marker says: the continue makes the missing frames again, keeps
// the others, and marks the layer complete once it is whole again.
TEST_F(VuroVaredHost, AFinishedLayerThatLostFramesIsMadeWholeByTheContinue) {
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options("regenerate")), 2);
    ASSERT_EQ(frames_in(1), range(0, FRAMES - 1));
    const fs::path kept = alpha(1) / disk_name("layer_1", 3);
    const auto kept_written = fs::last_write_time(kept);
    const std::vector<int> lost = range(10, 25);
    for (int i : lost) fs::remove(alpha(1) / disk_name("layer_1", i));
    // What a killed writer left is no frame either.
    tsy::testing::write_file(alpha(1) / ("." + disk_name("layer_1", 30) + ".tmp"), "half");
    fs::remove(alpha(1) / disk_name("layer_1", 30));

    client->runs.clear();
    statuses.clear();
    EXPECT_EQ(service.run_per_object_vuro_vared(clip, &session, options()), 2);
    EXPECT_EQ(frames_in(1), range(0, FRAMES - 1));
    EXPECT_EQ(frames_in(2), range(0, LAYER2_LAST)) << "the whole layer stays as it was";
    EXPECT_EQ(fs::last_write_time(kept), kept_written) << "a frame present and current is kept";
    std::vector<std::string> asked;
    for (const Json& run : client->runs)
        for (const std::string& f : frames_of(run)) asked.push_back(f);
    for (int i : lost) EXPECT_NE(std::find(asked.begin(), asked.end(), disk_name("plate", i)), asked.end()) << i;
    EXPECT_NE(std::find(asked.begin(), asked.end(), disk_name("plate", 30)), asked.end());
    const auto marker = af::_vuro_vared_read_marker(alpha(1));
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->contains("state")) << *marker;
    EXPECT_EQ((*marker)["coverage"], Json::array({0, FRAMES - 1}));
}

}  // namespace vuro_vared_host_test
