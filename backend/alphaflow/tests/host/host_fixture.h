#pragma once
// What the suites that run the matting pipelines through the real matting host share: the
// real client behind a pass-through a suite counts or records in, soft-edged disc clips
// and their plates, reading an alpha back, and a fixture that lays out a clip folder in a
// temporary tree and serves the pipelines from a host started in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/base/tests/support.h"
#include "backend/clients/matting_client.h"

namespace host_fixture {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;

// Every call goes on to the real client; a suite overrides the calls it counts or records.
class PassThrough : public cl::MattingService {
public:
    explicit PassThrough(std::shared_ptr<cl::MattingClient> inner) : inner_(std::move(inner)) {}
    bool leave_the_card(bool s, const std::string& r) override { return inner_->leave_the_card(s, r); }
    void shutdown() override { inner_->shutdown(); }
    void abort() override { inner_->abort(); }
    bool serving(double t) override { return inner_->serving(t); }
    void announce_first_request(const Json& r) override { inner_->announce_first_request(r); }
    void forget_announcement() override { inner_->forget_announcement(); }
    Json load(const std::string& e, const cl::LoadReports& r, const Json& p) override { return inner_->load(e, r, p); }
    Json run(const Json& r, const std::optional<Json>& a, const cl::RunCallbacks& c) override {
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
    Json memory_preflight(std::int64_t w, std::int64_t h, std::int64_t t) override {
        return inner_->memory_preflight(w, h, t);
    }
    Json temporal_smooth(const Json& r, const cl::OnProgress& p) override { return inner_->temporal_smooth(r, p); }
    Json trimap_flow(const Json& j, const Json& s, const cl::OnProgress& p) override {
        return inner_->trimap_flow(j, s, p);
    }
    Json trimap_guarded_walks(const Json& w, const Json& f, const Json& s, const fs::path& c,
                              const fs::path& o) override {
        return inner_->trimap_guarded_walks(w, f, s, c, o);
    }

protected:
    std::shared_ptr<cl::MattingClient> inner_;
};

class Service : public tsy::alphaflow::MattingPipelinesMixin {};

// A rows x cols alpha: 1 well inside the circle of `radius` round (cx, cy), 0 well outside,
// a linear ramp `ramp` px wide across its edge.
inline cv::Mat disc(int rows, int cols, double cx, double cy, double radius, double ramp) {
    cv::Mat a(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            a.at<float>(y, x) = static_cast<float>(std::clamp((radius - d) / ramp + 0.5, 0.0, 1.0));
        }
    return a;
}

// The single-object clip: 72 x 96, frame i a disc with a 6-px ramp moving right by 2 px a
// frame.
constexpr int DISC_ROWS = 72, DISC_COLS = 96;
inline cv::Mat moving_disc(int i) { return disc(DISC_ROWS, DISC_COLS, 36.0 + 2 * i, 36.0, 20.0, 6.0); }

// A rows x cols plate: a textured foreground over a textured ground, mixed by `alpha`;
// where the plate is larger than `alpha` it shows the ground.
inline cv::Mat picture(const cv::Mat& alpha, int rows, int cols) {
    cv::Mat out(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const float a = y < alpha.rows && x < alpha.cols ? alpha.at<float>(y, x) : 0.0f;
            const cv::Vec3f fg(200.0f + (x % 7), 80.0f, 40.0f + (y % 5)), bg(60.0f, 170.0f + (x % 5), 210.0f);
            out.at<cv::Vec3b>(y, x) = cv::Vec3b(fg * a + bg * (1.0f - a));
        }
    return out;
}
inline cv::Mat picture(const cv::Mat& alpha) { return picture(alpha, alpha.rows, alpha.cols); }

// The file name of clip frame i (the clip starts at 1001): "<stem>.<1001 + i>.png".
inline std::string disk_name(const std::string& stem, int i) {
    return stem + "." + std::to_string(1001 + i) + ".png";
}

// An alpha file as floats in [0, 1], 8- or 16-bit; empty when it cannot be read.
inline cv::Mat read_alpha(const fs::path& path) {
    const cv::Mat raw = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    cv::Mat out;
    if (raw.empty()) return out;
    raw.convertTo(out, CV_32F, raw.depth() == CV_16U ? 1.0 / 65535.0 : 1.0 / 255.0);
    return out;
}

// The names in `folder` that begin with `prefix`, sorted.
inline std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& name : tsy::testing::names_in(folder))
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    return out;
}

// How a suite's temporary tree is laid out.
struct HostSetup {
    std::string tmp_prefix;       // the temporary folder's name
    std::string clip_name;        // the clip, and its folder in the temporary folder
    bool own_tmpdir = false;      // TMPDIR is <tmp>/tmp, so what a run leaves there can be counted
    bool config_home = false;     // XDG_CONFIG_HOME lies in the temporary folder too
    bool keep_messages = false;   // the run's statuses and warnings are kept in `statuses`, `warnings`
};

// A clip folder in a temporary tree (XDG_DATA_HOME inside it) and the pipelines served from
// a real matting host, started from the tree with its models folder <tmp>/models, behind a
// `Client` (a PassThrough) the tests look into. A suite's SetUp calls this SetUp first, then
// writes its models folder and frames and describes its clip.
template <class Client>
class HostTest : public ::testing::Test {
protected:
    explicit HostTest(const HostSetup& setup) : setup_(setup), tmp{setup.tmp_prefix}, ctx{{.clip_name = setup.clip_name}} {
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        if (setup.config_home) env.set("XDG_CONFIG_HOME", (tmp / "config").string());
        env.set("TMPDIR", setup.own_tmpdir ? (tmp / "tmp").string() : tmp.path().string());
        root = tmp / setup.clip_name;
    }

    void SetUp() override {
        if (setup_.own_tmpdir) fs::create_directories(tmp / "tmp");
        cl::MattingClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_ALPHAHOST);
        o.extra_env = std::map<std::string, std::string>{{"TESSALY_MODELS_PATH", (tmp / "models").string()}};
        client = std::make_shared<Client>(std::make_shared<cl::MattingClient>(o));
        service.set_client_factories(
            {.matting_service = [c = client] { return c; }, .matting_service_runs_on_cpu = true});
        if (setup_.keep_messages) {
            ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
            ctx.on_warning = [this](const std::string& s) { warnings.push_back(s); };
        }
    }
    void TearDown() override { client->shutdown(); }

    fs::path frames() const { return root / "frames"; }

    // The clip as tracked: its plates in frames(), starting at 1001, and `masks` if given.
    void describe_clip(const std::optional<fs::path>& masks = std::nullopt) {
        clip.name = setup_.clip_name;
        clip.root_path = root.string();
        clip.state = tsy::shotmemo::Shotmemo::MASKED;
        clip.start_frame = 1001;
        clip.input_asset = tsy::shotmemo::ClipAsset(frames().string(), tsy::shotmemo::ASSET_SEQUENCE);
        if (masks) clip.mask_asset = tsy::shotmemo::ClipAsset(masks->string(), tsy::shotmemo::ASSET_SEQUENCE);
    }

    // The moving disc's `count` plates, and its hard masks as layer_1.<disk>.png in `masks`.
    void write_moving_disc(const fs::path& masks, int count) {
        fs::create_directories(frames());
        fs::create_directories(masks);
        for (int i = 0; i < count; ++i) {
            const cv::Mat a = moving_disc(i);
            cv::imwrite((frames() / disk_name("plate", i)).string(), picture(a));
            cv::imwrite((masks / disk_name("layer_1", i)).string(), cv::Mat(a > 0.5));
        }
    }

private:
    HostSetup setup_;

protected:
    tsy::testing::TempDir tmp;
    tsy::testing::ScopedEnv env;
    fs::path root;
    tsy::shotmemo::ClipEntry clip;
    std::shared_ptr<Client> client;
    Service service;
    tsy::progress::ProgressContext ctx;
    std::vector<std::string> statuses, warnings;
};

}  // namespace host_fixture
