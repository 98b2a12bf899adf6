#pragma once
// The Vuro Vared engine of the matting host: one span of frames per run request, cut into
// overlapping windows inside the process. Its settings come from the load parameters (the
// "overlap" and "seed" knobs, the adaptive seed options); the load measures the room it may
// use on the card; a memory preflight sizes a span against that room and proposes a lower
// input, which a lowered run then uses; the frame preparation seeds each mask on the plate
// and cuts frame and mask to the frame's window; the run pulls the prepared frames through
// the package's feed, drives its windowed inference and hands every piece to a publish
// queue that writes the alpha frames on its own threads.
//
// The package is reached through a library loaded on first need (load); tests put their
// own package in its place with ScopedVuroVaredPackage.
//
// Threads: load, unload, prebuild, memory_preflight and run on the request thread;
// frames_ahead and lowered_windows may run on the first-request watcher's thread or in a
// run's last-window callback while a load is under way, so the pipeline and the room are
// atomic and the knobs and adaptive options are read under a lock. Within one run, the
// feed's thread (pulls), the model's thread (window starts, decode positions) and the
// publish queue's thread (written frames) share the run state under its own lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/crop_window.h"
#include "cli/alphahost/engines.h"
#include "engines/vuro_vared/package.h"

namespace tsy::alphahost {

// The package as the engine reaches it.
struct VuroVaredPackage {
    std::function<std::shared_ptr<vuro_vared::Pipeline>(const std::string& device, const vuro_vared::StatusCb&)> load;
    std::function<void(const vuro_vared::Pipeline&, vuro_vared::PrefetchFeed&, const vuro_vared::InferenceOptions&,
                       const std::function<void(vuro_vared::Piece)>&)>
        run_inference;
    bool runs_on_cpu = false;
};

namespace detail {
// The package the engine uses: by default the library loaded on first call (found through
// TESSALY_VURO_VARED_PACKAGE, else beside the program, else in the build tree).
std::function<VuroVaredPackage()>& vuro_vared_package_slot();
// The card reading the memory preflight takes ({"source", "free_gb", ...}); by default the
// VRAM probe's snapshot. Replaceable for tests.
std::function<Json()>& vuro_vared_snapshot_slot();
}  // namespace detail

class ScopedVuroVaredPackage {
public:
    explicit ScopedVuroVaredPackage(std::function<VuroVaredPackage()> package);
    ~ScopedVuroVaredPackage();
    ScopedVuroVaredPackage(const ScopedVuroVaredPackage&) = delete;
    ScopedVuroVaredPackage& operator=(const ScopedVuroVaredPackage&) = delete;

private:
    std::function<VuroVaredPackage()> previous_;
};

// A frame's preparation: the frame (cut and on the canvas when the run is cut), its seeded
// mask (cut, never resized) and the seed's status (none without a seed).
struct VuroVaredPrepared {
    cv::Mat frame;
    cv::Mat mask;
    std::optional<std::string> status;
};

class VuroVaredEngine final : public Engine {
public:
    static constexpr const char* KNOBS[] = {"overlap", "seed"};

    std::string name() const override;
    EngineCaps caps() const override;
    bool offers_take_settings() const override { return true; }
    void take_settings(const Json& params) override;
    Json load(const Json& params) override;
    bool loaded() const override { return _pipeline.load() != nullptr; }
    void unload() override;
    bool offers_prebuild() const override { return true; }
    void prebuild(const Json& params) override;
    bool offers_load_status() const override { return true; }

    // The window map (positions with a readable window) and whether every frame is cut.
    static std::pair<std::map<std::int64_t, crop_window::Window>, bool> _windows(const Json& crop_windows);
    std::int64_t _window(std::int64_t total) const;
    std::int64_t _model_frames(std::int64_t total) const;
    bool offers_frames_ahead() const override { return true; }
    std::int64_t frames_ahead(std::int64_t total) override;

    bool offers_memory_preflight() const override { return true; }
    Json memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) override;
    // The windows fed at the fitted input, and that input (width, height).
    std::pair<Json, std::pair<int, int>> fit_windows(const Json& windows, std::int64_t total) const;
    bool offers_lowered_windows() const override { return true; }
    std::pair<Json, std::optional<Json>> lowered_windows(const Json& windows, std::int64_t total) override {
        auto [lowered, fitted] = fit_windows(windows, total);
        return {lowered, Json::array({fitted.first, fitted.second})};
    }

    bool offers_frame_preparer() const override { return true; }
    FramePrepare frame_preparer(const std::vector<Json>& keywords,
                                const std::function<void(const std::string&)>& on_status) override;

    bool offers_run() const override { return true; }
    std::int64_t run(const RunArgs& args) override;

    // Read-only views for tests.
    Json knobs() const;
    std::optional<adaptive_trimap::Options> adaptive() const;
    std::optional<std::int64_t> room() const;

private:
    std::shared_ptr<vuro_vared::Accelerator> accelerator() const;
    std::int64_t knob_overlap() const;

    std::atomic<std::shared_ptr<vuro_vared::Pipeline>> _pipeline{};
    mutable std::mutex settings_lock_;
    Json _knobs = Json::object();
    std::optional<adaptive_trimap::Options> _adaptive;
    static constexpr std::int64_t NO_ROOM = INT64_MIN;
    std::atomic<std::int64_t> _room{NO_ROOM};
    std::optional<VuroVaredPackage> package_;
};

}  // namespace tsy::alphahost
