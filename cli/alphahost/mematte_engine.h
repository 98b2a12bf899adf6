#pragma once
// The MEMatte engine of the matting host: one processor of the MEMatte package, built ahead
// during a warm-up or at load, its weights read inside the load, an optional warm pass; the
// frame preparation ahead of the model (window, trimap, marks, cuts); the run, which infers
// frames side by side on a pool of solvers where the processor allows it (else one at a
// time on the request thread) and hands each alpha, in frame order, to a pool of
// publishers that write it, with its kept trimap pictures, into the layer's folder.
//
// The package is reached through a library loaded on first need (prebuild or load), so
// that the host process starts without the tensor library; tests put their own package in
// its place with ScopedPackage.
//
// Threads: load, prebuild, unload and run on the request thread, a run's solves on its
// solver pool, which ends with the run; the preparation's callable on the frame reader's
// threads (it reads the load's adaptive options and trimap widths through the shared
// settings, which only a load changes, and which a read-ahead during the load waits for);
// the publishers on the run's queue, which share the run's state and change
// only the count of frames written, under its lock.
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/crop_window.h"
#include "cli/alphahost/engines.h"
#include "engines/mematte/package.h"

namespace tsy::alphahost {

// The MEMatte package as the engine reaches it.
struct MEMattePackage {
    std::function<std::unique_ptr<mematte::Processor>(const mematte::ProcessorOptions&)> make;
    // The processor computes on the CPU: no CUDA device is asked for.
    bool runs_on_cpu = false;
};

namespace detail {
// The package the engine uses: by default the library loaded on first call (found through
// TESSALY_MEMATTE_PACKAGE, else beside the program, else in the build tree); a failure to
// load it throws. Replaceable for tests.
std::function<MEMattePackage()>& package_slot();
}  // namespace detail

// Puts another package in place for the life of a scope.
class ScopedPackage {
public:
    explicit ScopedPackage(std::function<MEMattePackage()> package);
    ~ScopedPackage();
    ScopedPackage(const ScopedPackage&) = delete;
    ScopedPackage& operator=(const ScopedPackage&) = delete;

private:
    std::function<MEMattePackage()> previous_;
};

// The frame's preparation, made ahead of the model (the record's fifth element).
struct MEMattePrepared {
    std::optional<crop_window::Window> window;
    std::optional<cv::Mat> trimap;  // absent: the run makes the trimap from the mask
    std::string status;
    cv::Mat frame;
    cv::Mat mask;
    std::optional<cv::Mat> marks;
};

// What the run hands its publishers for one frame.
struct MEMattePiece {
    std::string name;
    cv::Mat alpha;
    std::optional<crop_window::Window> window;
    std::optional<cv::Mat> trimap;
    std::optional<cv::Mat> base_trimap;
    std::optional<cv::Mat> marks;
};

// One run's state, shared by the run and its publishers.
struct MEMatteRunState {
    std::optional<std::pair<int, int>> plate;  // rows, columns
    std::filesystem::path out_dir;
    std::optional<double> local_margin;
    std::int64_t written = 0;
    std::mutex written_lock;
};

namespace detail {
// The warm pass's trimap of a side x side frame: 0 in the left third, UNKNOWN from side div
// 3, FOREGROUND from (2 side) div 3.
cv::Mat warm_pass_trimap(int side);
// The kept pictures an earlier run left for a frame: (trimap, base), the trimap in both
// places when no base can be read; both absent without a frame number or a plate.
std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>> pictures_under(const MEMatteRunState& state,
                                                                         const std::string& out_name);
// `picture`, cut to `win`, laid into the plate: on a copy of `onto` when that has the
// plate's size, else by the window's paste; none without a plate or when the picture is
// not the box's size.
std::optional<cv::Mat> laid_in(const MEMatteRunState& state, const cv::Mat& picture, const crop_window::Window& win,
                               const std::optional<cv::Mat>& onto);
// The alpha to publish for a locally recomputed frame (the earlier alpha with the new one
// laid in where the trimap changed), or the given alpha.
cv::Mat only_where_changed(const MEMatteRunState& state, const std::string& out_name, const cv::Mat& alpha,
                           const std::optional<cv::Mat>& trimap_used, const std::optional<crop_window::Window>& win,
                           const std::optional<std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>>>& under);
// Keeps (or removes) one kind of kept picture of a frame.
void keep_view(const MEMatteRunState& state, std::string_view kind, const std::string& out_name,
               const std::optional<cv::Mat>& picture, const std::optional<crop_window::Window>& win,
               const std::optional<cv::Mat>& onto = std::nullopt);
// Publishes one piece: seam, paste, local merge, alpha file, count, kept pictures.
void publish(MEMatteRunState& state, MEMattePiece& piece);
// "(1080, 1920)".
std::string shape_text(int rows, int cols);
// "1920x1080".
std::string size_text(int width, int height);
}  // namespace detail

namespace detail {
// What a frame's preparation takes from the engine's load: the adaptive trimap's options
// and the trimap's widths. Shared by the engine and every preparer it gave, which may still
// run (in a read-ahead) after the engine has gone. A load announced ahead (take_settings)
// leaves the widths open until it has read them from the weights; a preparation meanwhile
// waits for them, and gives up when that load fails or the host is asked to stop.
class MEMatteSettings {
public:
    struct Taken {
        adaptive_trimap::Options adaptive;
        // None: no load gave them (the preparation falls back on the defaults).
        std::optional<std::pair<int, int>> widths;  // erode, dilate
    };
    // A load is under way whose settings preparations must wait for.
    void announce();
    // What the load that ended gave; wakes the preparations waiting.
    void settle(adaptive_trimap::Options adaptive, std::pair<int, int> widths);
    // The load under way failed: what an earlier load gave stands, and the preparations
    // waiting give up.
    void fail();
    // The engine let its processor go: no widths are known any more (and a load under way
    // has failed).
    void forget();
    // The settings, once no announced load is under way; EngineError when it failed,
    // base_server::StopInterrupt when the host was asked to stop meanwhile.
    Taken take() const;

private:
    void fail_locked();
    mutable std::mutex lock_;
    mutable std::condition_variable settled_;
    adaptive_trimap::Options adaptive_{};
    std::optional<std::pair<int, int>> widths_;
    bool pending_ = false;
    std::uint64_t failures_ = 0;
};
}  // namespace detail

class MEMatteEngine final : public Engine {
public:
    MEMatteEngine() = default;
    // Preparations still waiting for a load give up.
    ~MEMatteEngine() override;
    MEMatteEngine(const MEMatteEngine&) = delete;
    MEMatteEngine& operator=(const MEMatteEngine&) = delete;
    std::string name() const override { return "mematte"; }
    EngineCaps caps() const override;
    Json load(const Json& params) override;
    // True once a load has read the weights of the held processor; a processor built ahead
    // is not loaded.
    bool loaded() const override { return _proc != nullptr && weights_read_; }
    void unload() override;
    bool offers_run() const override { return true; }
    std::int64_t run(const RunArgs& args) override;
    bool offers_prebuild() const override { return true; }
    void prebuild(const Json& params) override;
    bool offers_load_status() const override { return true; }
    bool offers_frame_preparer() const override { return true; }
    FramePrepare frame_preparer(const std::vector<Json>& keywords,
                                const std::function<void(const std::string&)>& on_status) override;
    FramePart frame_parts(const std::vector<Json>& keywords) const override;
    // The solvers of a run, at most (its memory may hold fewer), no more than `total`
    // frames: one a core its solves may use (cpu_budget's MEMATTE_SOLVE) on a machine of its
    // own, twice that (as many as the task room holds) beside other work runnable on half
    // the cores or more (`elsewhere` threads, read from the machine when not given). The
    // kernel shares busy cores out by runnable threads, so a pool of one solver a core got
    // about half of them beside a busy loop a core; quiet, a second solver a core would only
    // wait its turn there, and hold a second frame's memory meanwhile.
    static int solvers(std::optional<std::int64_t> total = std::nullopt,
                       std::optional<int> elsewhere = std::nullopt);
    // The readers of a `total`-frame run: beside other busy work as many as its solvers,
    // else the reading pool's own width (0). With fewer readers the solvers beside a busy
    // machine stood waiting for frames (each a decode of about half the CPU of its solve),
    // and the readers' own share was lost once they had read ahead.
    static int readers(std::int64_t total, std::optional<int> elsewhere = std::nullopt);
    int read_workers(std::int64_t total) const override { return readers(total); }
    // The first request is read while the engine loads (its first frame, the feed reading
    // on behind it), prepared at once when the load names both trimap widths, else as soon
    // as the load has them.
    bool offers_frames_ahead() const override { return true; }
    std::int64_t frames_ahead(std::int64_t total) override;
    bool offers_take_settings() const override { return true; }
    void take_settings(const Json& params) override;

    void _say_build(const std::string& message, std::optional<double> share = std::nullopt);
    // "[matting_server] MEMatte: " + message, one line on standard error (or to `debug_sink`).
    void _debug(const std::string& message);
    void _warm_pass();

    std::unique_ptr<mematte::Processor> _proc;
    std::string _variant;
    bool _warmed = false;
    // Tests read the diagnostic lines here instead of on standard error.
    std::function<void(const std::string& line)> debug_sink{};

private:
    friend void _load_weights_now(MEMatteEngine& engine);
    Json load_now(const Json& params);
    bool weights_read_ = false;
    std::shared_ptr<detail::MEMatteSettings> settings_ = std::make_shared<detail::MEMatteSettings>();
};

// Reads the engine's weights now; on failure the engine is unloaded and the error passes on.
void _load_weights_now(MEMatteEngine& engine);

}  // namespace tsy::alphahost
