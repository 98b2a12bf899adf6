#pragma once
// The matting engines the host can hold, behind one interface: what every engine offers
// (load, unload, loaded), the optional operations it may offer (asked through offers_…),
// its class flags, and the table of engines by name in its fixed order.
//
// An engine's own run keywords travel as JSON maps (the request's engine arguments, the
// crop arguments); each engine reads them with one binder, which refuses a key it does
// not take and a key given twice.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/base/mattes/strands_mix.h"

namespace tsy::alphahost {

// The class flags of an engine; an engine that sets none reads all false.
struct EngineCaps {
    bool TAKES_FRAME_COUNT = false;
    bool READS_AHEAD = false;
    bool REPORTS_PIECES = false;
    bool PREPARE_IS_PURE = false;
    bool PREPARE_PINS_LIBRARY_THREADS = false;
    // The engine's run keeps the heaps (frame_blocks::Heaps::kept): its feed reads under
    // the same, from the first frame it reads ahead of the run on.
    bool READS_INTO_KEPT_HEAPS = false;
    bool strands = false;
    std::string PREPARE_KIND = "ENGINE_PREPARE";
};

// One frame as the host hands it to an engine, in the request's frame order.
struct FrameItem {
    std::int64_t index = 0;
    std::string name;
    cv::Mat frame;
    std::optional<cv::Mat> mask;
    // What the engine's frame preparer gave for this frame (engines with a preparer only);
    // empty for a four-element record.
    std::any prepared{};
    // A frame the reader cut to the part of the plate its preparation reads (FeedOptions::
    // part_of): that part, within the plate, and the plate's size. None: `frame` is the
    // whole plate.
    std::optional<cv::Rect> part{};
    cv::Size plate{};

    // The size of the plate the frame lies on, whether it was read whole or cut.
    cv::Size plate_size() const { return part ? plate : frame.size(); }
};

// An engine's per-frame preparation, run by the frame reader ahead of the engine; its
// result travels with the frame as `prepared`. A preparation that throws makes the frame
// source throw that error at that frame.
using FramePrepare = std::function<std::any(const FrameItem&)>;

// A lazy sequence of frames: each call gives the next one, none at the end. A frame that
// cannot be read makes the call throw.
using FrameSource = std::function<std::optional<FrameItem>()>;

struct RunArgs {
    FrameSource source;
    std::filesystem::path out_dir;
    double frame_ms = 0.0;
    std::function<void(std::int64_t done, const std::string& name)> on_frame;
    // The engine's own keywords, in as many maps as the caller gathered them from.
    std::vector<Json> keywords;
    std::function<void(const std::string&)> on_status{};
    std::function<void()> on_last_window{};
    std::function<void(const Json&)> on_piece{};
    // What a run that succeeded leaves to go once it has been answered, held by the caller
    // until then: the heaps a run kept are given back after its answer, not before it.
    std::function<void(std::shared_ptr<void>)> keep_until_answered{};
};

using LoadStatus = std::function<void(const std::string& message, std::optional<double> share)>;

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::string name() const = 0;
    virtual EngineCaps caps() const { return {}; }
    // The entries the load answer carries after its status.
    virtual Json load(const Json& params) = 0;
    virtual bool loaded() const = 0;
    virtual void unload() = 0;

    virtual bool offers_run() const { return false; }
    virtual std::int64_t run(const RunArgs& args);
    virtual bool offers_memory_preflight() const { return false; }
    virtual Json memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total);
    virtual bool offers_prebuild() const { return false; }
    virtual void prebuild(const Json& params);
    // Engines that read ahead: how many frames of a `total`-frame request to read ahead.
    virtual bool offers_frames_ahead() const { return false; }
    virtual std::int64_t frames_ahead(std::int64_t total);
    // Engines that read ahead: the load's settings, taken before the weights, so that
    // frames can be prepared while the model loads.
    virtual bool offers_take_settings() const { return false; }
    virtual void take_settings(const Json& params);
    // The run's crop windows set to a lowered input and the lowered size (width, height),
    // or none when nothing was lowered.
    virtual bool offers_lowered_windows() const { return false; }
    virtual std::pair<Json, std::optional<Json>> lowered_windows(const Json& crop_windows, std::int64_t total);
    // An engine that reports its load's progress keeps the callback the host sets.
    virtual bool offers_load_status() const { return false; }
    LoadStatus on_load_status{};
    // An engine that prepares its frames ahead gives the preparation of one run: the same
    // keyword maps its run will get (a read-ahead has no status callback). Keywords it does
    // not use are accepted and ignored.
    virtual bool offers_frame_preparer() const { return false; }
    virtual FramePrepare frame_preparer(const std::vector<Json>& keywords,
                                        const std::function<void(const std::string&)>& on_status);
    // The part of the plate the preparation of frame `index` reads of its picture, under the
    // same keyword maps, so that the reader decodes no more (FeedOptions::part_of); the
    // preparation then takes a frame cut to it (FrameItem::part). Empty, or none for a
    // frame: the whole plate.
    using FramePart = std::function<std::optional<cv::Rect>(std::size_t index)>;
    virtual FramePart frame_parts(const std::vector<Json>& /*keywords*/) const { return {}; }
    // The readers of a `total`-frame request (FeedOptions::read_workers); 0: the reading
    // pool's own width.
    virtual int read_workers(std::int64_t /*total*/) const { return 0; }
};

using EngineMaker = std::function<std::unique_ptr<Engine>()>;

// The engines by name, in the host's fixed order.
const std::vector<std::pair<std::string, EngineMaker>>& engines();
// The maker of an engine name, or null when the table lacks it.
const EngineMaker* find_engine(std::string_view name);

// The strands mix's name on the host.
inline constexpr std::string_view STRANDS_MIX_HOST_ENGINE = matte_review::strands_mix::HOST_ENGINE;

// Reads one engine's keywords: every key of every map must be among `accepted`, and no
// key may come twice (in one map or across maps). TypeError otherwise, naming the engine
// and the key. The result holds the keys in the order given.
Json bind_keywords(std::string_view engine, const std::vector<Json>& maps,
                   std::initializer_list<std::string_view> accepted);

// The alpha frame path of the input `frame_name` in `out_dir`: named after the folder,
// with the input's frame number; an input without a number keeps its stem.
std::filesystem::path alpha_out_path(const std::filesystem::path& out_dir, const std::string& frame_name,
                                     const std::string& ext = "png");

class FakeGradientEngine final : public Engine {
public:
    std::string name() const override { return "fake_gradient"; }
    Json load(const Json& params) override;
    bool loaded() const override { return loaded_; }
    void unload() override { loaded_ = false; }
    bool offers_run() const override { return true; }
    std::int64_t run(const RunArgs& args) override;

    // Injected in tests: how the engine waits frame_ms before a frame.
    std::function<void(double seconds)> sleep_for{};

private:
    bool loaded_ = false;
};

// Holds nothing; holding it makes the process the strands mix host.
class StrandsMixEngine final : public Engine {
public:
    std::string name() const override { return std::string(STRANDS_MIX_HOST_ENGINE); }
    EngineCaps caps() const override {
        EngineCaps c;
        c.strands = true;
        return c;
    }
    Json load(const Json&) override {
        ready_ = true;
        return Json::object();
    }
    bool loaded() const override { return ready_; }
    void unload() override { ready_ = false; }

private:
    bool ready_ = false;
};

// The one frame of the gradient engine: a ramp 0..255 across the width, every row the
// same, shifted circularly right by index × 3 columns.
cv::Mat gradient_frame(int height, int width, std::int64_t index);

}  // namespace tsy::alphahost
