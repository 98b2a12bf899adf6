/*
 * Keeps the table of alpha engines by name, checks the keywords handed to a run, and implements a
 * model-free engine that writes moving gradients. A caller looks up a maker by name, makes an
 * engine, loads it and then runs it; running the gradient engine before loading throws. Its run
 * pulls frames from a source until that is empty, writes one alpha per frame and reports each
 * after it is on disk. Operations an engine does not override throw an error carrying its name.
 */
#include "cli/alphahost/engines.h"

#include <cmath>
#include <set>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "cli/alphahost/mematte_engine.h"
#include "cli/alphahost/vuro_vared_engine.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

// The base versions from here on throw instead of returning an empty result, so a caller cannot
// mistake an unsupported operation for one that had nothing to do.
std::int64_t Engine::run(const RunArgs&) { throw NotImplementedError(name() + " has no run"); }

Json Engine::memory_preflight(std::int64_t, std::int64_t, std::int64_t) {
    throw NotImplementedError(name() + " has no memory preflight");
}

std::int64_t Engine::frames_ahead(std::int64_t) { throw NotImplementedError(name() + " does not read ahead"); }

void Engine::take_settings(const Json&) { throw NotImplementedError(name() + " takes no settings ahead"); }

std::pair<Json, std::optional<Json>> Engine::lowered_windows(const Json&, std::int64_t) {
    throw NotImplementedError(name() + " has no lower resolution to run at");
}

void Engine::prebuild(const Json&) { throw NotImplementedError(name() + " has no build-ahead"); }

FramePrepare Engine::frame_preparer(const std::vector<Json>&, const std::function<void(const std::string&)>&) {
    throw NotImplementedError(name() + " has no frame preparer");
}

namespace {

// The model engines whose code lives outside this first build of the host: they keep
// their place (and name) in the table, and refuse to load.
class NotBuiltEngine final : public Engine {
public:
    explicit NotBuiltEngine(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    Json load(const Json&) override { throw NotImplementedError(name_ + " is not built into this host yet"); }
    bool loaded() const override { return false; }
    void unload() override {}

private:
    std::string name_;
};

}  // namespace

// The table is built on the first call and is constant afterwards; its order is the order of the
// add calls.
const std::vector<std::pair<std::string, EngineMaker>>& engines() {
    static const std::vector<std::pair<std::string, EngineMaker>> table = [] {
        std::vector<std::pair<std::string, EngineMaker>> t;
        // An engine is made and dropped at once just to read its name, so the key cannot drift
        // from what name() returns. Constructors should therefore stay cheap and leave heavy work
        // to load().
        auto add = [&](EngineMaker make) { t.emplace_back(make()->name(), std::move(make)); };
        add([] { return std::make_unique<FakeGradientEngine>(); });
        add([] { return std::make_unique<MEMatteEngine>(); });
        add([] { return std::make_unique<VuroVaredEngine>(); });
        add([] { return std::make_unique<StrandsMixEngine>(); });
        return t;
    }();
    return table;
}

// The pointer leads into the static table and so stays valid after the call; an unknown name gives
// null, which the caller must check.
const EngineMaker* find_engine(std::string_view name) {
    for (const auto& [key, make] : engines())
        if (key == name) return &make;
    return nullptr;
}

// Merges several keyword maps into one object under the rules of a Python call: an unknown key or
// a repeated one is a TypeError. Null maps count as empty, and no maps at all give an empty
// object.
Json bind_keywords(std::string_view engine, const std::vector<Json>& maps,
                   std::initializer_list<std::string_view> accepted) {
    const std::set<std::string_view> allowed(accepted.begin(), accepted.end());
    Json bound = Json::object();
    for (const Json& map : maps) {
        if (map.is_null()) continue;
        if (!map.is_object()) throw TypeError(std::string(engine) + " keywords must be a map");
        for (const auto& [key, value] : map.items()) {
            if (!allowed.count(key))
                throw TypeError(std::string(engine) + " run() got an unexpected keyword argument '" + key + "'");
            // A key present in two maps is refused even when both values are equal, so no map
            // silently overrides another.
            if (bound.contains(key))
                throw TypeError(std::string(engine) + " run() got multiple values for keyword argument '" + key + "'");
            bound[key] = value;
        }
    }
    return bound;
}

fs::path alpha_out_path(const fs::path& out_dir, const std::string& frame_name, const std::string& ext) {
    return alpha_publish::alpha_frame_path(out_dir, frame_name, ext);
}

// Makes one ramp row from 0 to 255, rotates it right by three columns per frame index, and repeats
// it down the height. With width 5 the ramp is 0, 63, 127, 191, 255; index 1 turns it into 127,
// 191, 255, 0, 63. The index must not be negative, as the remainder would then give a negative
// column.
cv::Mat gradient_frame(int height, int width, std::int64_t index) {
    cv::Mat row(1, width, CV_8UC1, cv::Scalar(0));
    // A single column would divide by zero below, so it keeps the value 0.
    if (width > 1) {
        const double step = 255.0 / static_cast<double>(width - 1);
        for (int x = 0; x < width; ++x)
            row.at<std::uint8_t>(0, x) = static_cast<std::uint8_t>(std::floor(static_cast<double>(x) * step));
        // Set outright because rounding in the step could leave the floored product at 254.
        row.at<std::uint8_t>(0, width - 1) = 255;
    }
    cv::Mat shifted(1, width, CV_8UC1);
    if (width > 0) {
        const std::int64_t shift = (index * 3) % width;
        for (int c = 0; c < width; ++c)
            shifted.at<std::uint8_t>(0, static_cast<int>((c + shift) % width)) = row.at<std::uint8_t>(0, c);
    }
    cv::Mat out;
    cv::repeat(shifted, height, 1, out);
    return out;
}

Json FakeGradientEngine::load(const Json&) {
    loaded_ = true;
    return Json{{"engine", name()}, {"weights", nullptr}};
}

std::int64_t FakeGradientEngine::run(const RunArgs& args) {
    if (!loaded_) throw EngineError("run before load");
    // Called for its checks alone: the two accepted keywords are validated and the merged result
    // is dropped.
    bind_keywords(name(), args.keywords, {"crop_windows", "plate_size"});
    std::int64_t written = 0;
    while (std::optional<FrameItem> item = args.source()) {
        if (item->prepared.has_value()) throw TypeError("fake_gradient takes frame records of four elements");
        if (args.frame_ms != 0.0) {
            const double seconds = args.frame_ms / 1000.0;
            // The sleep_for hook, when set, replaces the real wait, so simulated frame time need
            // not pass.
            if (sleep_for)
                sleep_for(seconds);
            else
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
        const cv::Mat alpha = gradient_frame(item->frame.rows, item->frame.cols, item->index);
        const fs::path path = alpha_out_path(args.out_dir, item->name);
        // A failed write ends the run by exception; alphas written for earlier frames stay in
        // place.
        if (!atomic_io::atomic_imwrite(path.string(), alpha)) throw EngineError("could not write " + path.string());
        ++written;
        // Progress is passed as a one-based number, so index 0 is reported as 1.
        if (args.on_frame) args.on_frame(item->index + 1, item->name);
    }
    return written;
}

}  // namespace tsy::alphahost
