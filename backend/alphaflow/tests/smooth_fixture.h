/*
 * Builds a clip in a temporary folder and puts a fake matting client behind a real pipelines
 * mixin, so tests can follow a smoothing call down to the request it sends. ClipTree owns the
 * folders, the clip entry, the client and the service, and its factory hands the service that very
 * client. A test first calls plates(), which also sets the clip's input asset, adds mattes() and
 * review() as needed, calls the service, and then reads the requests back from the client.
 */
#pragma once
// A small clip for the smoothing and R tests: plates, one layer's MEMatte frames, its
// review report and strands mix, and a matting client that records the smoothing request
// and plays the host's progress.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/mixin.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/tests/support.h"
#include "backend/clients/matting_service.h"
#include "backend/shotdirs/tree.h"

namespace smooth_fixture {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;

constexpr int H = 12, W = 16;

// Records the smoothing requests; `during` plays the host's side of one.
class SmoothingService : public cl::MattingService {
public:
    // Filled before `during` runs, so a request whose hook throws is still counted.
    std::vector<Json> smoothed;
    // Tells whether the latest request came with a callback; each new request overwrites it.
    bool had_progress = false;
    // Runs inside temporal_smooth(), on the caller's thread. Whatever it throws leaves through
    // that call as a failure of the host would.
    std::function<void(const Json&, const cl::OnProgress&)> during{};

    // The calls that smoothing is not tested through answer at once with false, null or an empty
    // object, so no host process is needed.
    bool leave_the_card(bool, const std::string&) override { return false; }
    void shutdown() override {}
    void abort() override {}
    bool serving(double) override { return false; }
    void announce_first_request(const Json&) override {}
    void forget_announcement() override {}
    Json load(const std::string&, const cl::LoadReports&, const Json&) override { return Json::object(); }
    Json run(const Json&, const std::optional<Json>&, const cl::RunCallbacks&) override { return Json::object(); }
    std::unique_ptr<cl::LoadingAhead> loading_ahead(const std::string&, const cl::LoadReports&, bool,
                                                    const Json&) override {
        return nullptr;
    }
    bool load_when_idle(const std::string&, cl::IdleTest, bool, const Json&) override { return false; }
    bool let_go_when_idle(cl::IdleTest, const std::string&) override { return false; }
    Json temporal_smooth(const Json& request, const cl::OnProgress& on_progress) override {
        smoothed.push_back(request);
        had_progress = static_cast<bool>(on_progress);
        if (during) during(request, on_progress);
        // The count of 99 matches no request in the smoothing tests, so a result built from the
        // host's number instead of the targets would show up.
        return Json{{"status", "ok"}, {"frames_written", 99}, {"elapsed_sec", 0.1}};
    }
    // This call and the next return their arguments, so a caller's result shows what was passed.
    Json trimap_flow(const Json& jobs, const Json& size, const cl::OnProgress&) override {
        return Json{{"jobs", jobs}, {"size", size}};
    }
    Json trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size, const fs::path& cache_dir,
                              const fs::path& out_dir) override {
        return Json{{"walks", walks},
                    {"frames", frames},
                    {"size", size},
                    {"cache_dir", cache_dir.string()},
                    {"out_dir", out_dir.string()}};
    }
};

class Service : public tsy::alphaflow::MattingPipelinesMixin {};

// Scalar::all fills each channel; a plain Scalar(value) would set just the first one of a
// three-channel plate.
inline cv::Mat flat(int value, int type = CV_8UC1) { return cv::Mat(H, W, type, cv::Scalar::all(value)); }

// One clip (frames numbered from `start`), layer 1's MEMatte folder and review.
struct ClipTree {
    // Order matters here: tmp comes before the paths taken from it, and client before the
    // constructor hands it on. The service stands last and is destroyed first, while the folders
    // and TMPDIR are still in place.
    tsy::testing::TempDir tmp{"tsy-smooth"};
    tsy::testing::ScopedEnv env{"TMPDIR", (tmp / "tmp").string()};
    fs::path root = tmp / "shot";
    tsy::shotmemo::ClipEntry clip;
    std::shared_ptr<SmoothingService> client = std::make_shared<SmoothingService>();
    Service service;

    explicit ClipTree(std::int64_t start = 1) {
        fs::create_directories(tmp / "tmp");
        fs::create_directories(root / "frames");
        clip.name = "shot";
        clip.root_path = root.string();
        clip.start_frame = start;
        // The lambda holds a copy of the shared pointer, so the service talks to the same object
        // that a test reads through `client`.
        service.set_client_factories(
            {.matting_service = [c = client] { return c; }, .matting_service_runs_on_cpu = true});
    }
    fs::path frames_dir() const { return root / "frames"; }
    fs::path alpha_dir() const { return root / tsy::shotdirs::alpha_layer_subdir("mematte", 1); }
    fs::path smoothed_dir() const { return tsy::temporal_smoothing::smoothed_dir(alpha_dir()); }
    fs::path vuro_dir() const { return root / "alpha/vuro/layer_1"; }
    fs::path r_dir() const { return root / "review/layer_1/r"; }

    // Both ends are included: plates(1, 20) writes 20 files. The asset is set here and not in the
    // constructor, so a tree without this call has a clip without input.
    void plates(std::int64_t first, std::int64_t last) {
        for (std::int64_t d = first; d <= last; ++d)
            cv::imwrite((frames_dir() / tsy::names::seq_name(frames_dir(), d, "png")).string(), flat(100, CV_8UC3));
        clip.input_asset = tsy::shotmemo::ClipAsset(frames_dir().string(), tsy::shotmemo::ASSET_SEQUENCE);
    }
    static fs::path frame(const fs::path& folder, std::int64_t d) {
        return folder / tsy::names::seq_name(folder, d, "png");
    }
    void mattes(std::int64_t first, std::int64_t last, int value = 200) {
        // imwrite does not create folders, and the constructor makes none for the mattes.
        fs::create_directories(alpha_dir());
        for (std::int64_t d = first; d <= last; ++d) cv::imwrite(frame(alpha_dir(), d).string(), flat(value));
    }
    // The layer's review: its report's target and, when `with_mix`, a strands mix.
    void review(const Json& target, bool with_mix = false) {
        Json report = Json::object();
        // A null target leaves the key out, which gives a report without a target and not one
        // whose target is null.
        if (!target.is_null()) report["target"] = target;
        // The mix holds one absolute path and two relative to the clip's root.
        if (with_mix) report["mix"] = Json::array({alpha_dir().string(), "alpha/vuro/layer_1", "review/layer_1/r"});
        fs::create_directories(root / "review/layer_1");
        tsy::json_state::write(root / "review/layer_1/review.json",
                               Json{{"settings", Json::object()}, {"report", report}});
    }
    // Lists what is in the folder TMPDIR names; empty means that a call has cleaned up after
    // itself.
    std::vector<std::string> scratch_folders() const { return tsy::testing::names_in(tmp / "tmp"); }
};

}  // namespace smooth_fixture
