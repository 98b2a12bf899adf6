/*
 * Loads the Vuro Vared package, keeps one pipeline with its knobs and the measured memory room,
 * and runs spans of frames through it. A load stores the settings and the weights; the preflight
 * and the window fitting then size requests against the room, and the frame preparer turns frames
 * into the form a run pulls. A run checks its request, settles the windows, opens the feed and
 * infers, in that order, because each step uses values set before it. Finished pieces pass through
 * a queue to the writers, and the threads share the run state under one lock.
 */
#include "cli/alphahost/vuro_vared_engine.h"

#include "cli/alphahost/package_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_queue.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/vram_probe.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "cli/alphahost/run_request.h"

#ifndef TSY_VURO_VARED_PACKAGE_BUILT
#define TSY_VURO_VARED_PACKAGE_BUILT ""
#endif

namespace tsy::alphahost {

namespace fs = std::filesystem;
namespace vs = vuro_vared_sizes;
namespace vv = vuro_vared;

namespace {

constexpr double GIB = 1073741824.0;

// Bytes a pixel of the plate takes while its alpha is written (publish).
constexpr std::int64_t PUBLISH_BYTES_PER_PIXEL = 6;

// Keeps the accepted entry points for the life of the process. The lock is held through the whole
// opening, so two threads asking at once cannot open the library twice; the second finds `loaded`
// filled.
VuroVaredPackage load_package_library() {
    static std::mutex lock;
    static std::optional<VuroVaredPackage> loaded;
    std::lock_guard<std::mutex> hold(lock);
    if (loaded) return *loaded;
    open_package_library("TESSALY_VURO_VARED_PACKAGE", "libvuro_vared_cpu.so", TSY_VURO_VARED_PACKAGE_BUILT,
                         "Vuro Vared", [](void* handle, std::string&) {
                             auto entry_fn = reinterpret_cast<vv::PackageEntryFn>(
                                 ::dlsym(handle, vv::PACKAGE_ENTRY_SYMBOL));
                             const vv::PackageEntry* entry = entry_fn ? entry_fn() : nullptr;
                             // An entry without both functions is turned down before `loaded` is
                             // set, so a half-filled package is never kept.
                             if (!entry || !entry->load || !entry->run) return false;
                             VuroVaredPackage package;
                             package.runs_on_cpu = entry->runs_on_cpu;
                             package.load = entry->load;
                             package.run_inference = entry->run;
                             loaded = package;
                             return true;
                         });
    // Relies on open_package_library returning only after the callback has accepted a library; the
    // optional would be empty otherwise.
    return *loaded;
}

// The first map that holds the key wins, even when it holds null there. A key found nowhere also
// gives null, so callers cannot tell the two apart.
Json keyword(const std::vector<Json>& maps, const char* key) {
    for (const Json& m : maps)
        if (m.is_object() && m.contains(key)) return m[key];
    return nullptr;
}

std::optional<fs::path> path_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return fs::path(values::str(v));
}

// Whole bytes, truncated toward zero.
std::int64_t bytes(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

// Under the default rounding mode a tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
std::int64_t round_half_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

}  // namespace

namespace detail {

// The slot is a function-local static handed out by reference, so it is ready at first use and can
// be swapped. An engine that already holds its package does not look here again.
std::function<VuroVaredPackage()>& vuro_vared_package_slot() {
    static std::function<VuroVaredPackage()> slot = load_package_library;
    return slot;
}

// Replaceable in the same way, but asked anew by each preflight that gets as far as reading the
// memory.
std::function<Json()>& vuro_vared_snapshot_slot() {
    static std::function<Json()> slot = [] { return vram_probe::vram_snapshot().to_dict(); };
    return slot;
}

}  // namespace detail

// The old function is copied before the body replaces it, and the destructor puts it back. Nested
// scopes must therefore end in reverse order, as local objects do.
ScopedVuroVaredPackage::ScopedVuroVaredPackage(std::function<VuroVaredPackage()> package)
    : previous_(detail::vuro_vared_package_slot()) {
    detail::vuro_vared_package_slot() = std::move(package);
}
ScopedVuroVaredPackage::~ScopedVuroVaredPackage() { detail::vuro_vared_package_slot() = previous_; }

std::string VuroVaredEngine::name() const { return std::string(vuro_vared::names::ENGINE); }

EngineCaps VuroVaredEngine::caps() const {
    EngineCaps c;
    c.TAKES_FRAME_COUNT = true;
    c.PREPARE_IS_PURE = true;
    c.READS_AHEAD = true;
    c.REPORTS_PIECES = true;
    return c;
}

// Replaces the knobs as a whole instead of merging them. A knob that is absent or null in this
// request is gone afterwards, and a run then names it as missing. An absent or null
// adaptive_trimap likewise leaves the engine without a seed step.
void VuroVaredEngine::take_settings(const Json& params) {
    Json knobs = Json::object();
    for (const char* k : KNOBS)
        if (params.is_object() && params.contains(k) && !params[k].is_null()) knobs[k] = params[k];
    {
        std::lock_guard<std::mutex> hold(settings_lock_);
        _knobs = knobs;
    }
    std::optional<adaptive_trimap::Options> adaptive;
    if (params.is_object() && params.contains("adaptive_trimap") && !params["adaptive_trimap"].is_null())
        adaptive = adaptive_trimap::options_for_engine(name(), params["adaptive_trimap"]);
    std::lock_guard<std::mutex> hold(settings_lock_);
    _adaptive = adaptive;
}

Json VuroVaredEngine::load(const Json& params) {
    if (!package_) package_ = detail::vuro_vared_package_slot()();
    const auto probe = device_probe::probe();
    if (!package_->runs_on_cpu && !probe->cuda_available())
        throw EngineError("Vuro Vared needs a CUDA GPU and this machine has none available");
    // Comes before the early return below, so a load on an engine that already has its weights
    // still changes the knobs without loading them again.
    take_settings(params);
    if (_pipeline.load()) return Json{{"engine", name()}};
    std::shared_ptr<vv::Pipeline> pipeline = package_->load(package_->runs_on_cpu ? "cpu" : "cuda", on_load_status);
    _pipeline.store(pipeline);
    // The cache is emptied before the card is read, so that memory held only for reuse does not
    // lower the room.
    probe->empty_cache();
    const int device = probe->current_device();
    if (const auto info = probe->mem_get_info(device)) {
        // The room is the smaller of this process's remaining share and what the card has free.
        // With 24 GiB in total, a fraction of 0.5 and 2 GiB reserved, the share is 10 GiB; if 8
        // GiB are free, the room is 8 GiB.
        const double cap = static_cast<double>(info->total_bytes) * probe->memory_fraction(device) -
                           static_cast<double>(probe->memory_reserved(device));
        const double free = static_cast<double>(info->free_bytes);
        _room.store(bytes(cap < free ? cap : free));
    } else {
        // No card to measure (the CPU pipeline): nothing to size against.
        _room.store(0);
    }
    return Json{{"engine", name()}};
}

// A run that is under way holds its own shared pointer, so the weights live until it ends. The
// package stays loaded, and the room goes back to unmeasured, which makes fit_windows refuse until
// the next load.
void VuroVaredEngine::unload() {
    _pipeline.store(nullptr);
    {
        std::lock_guard<std::mutex> hold(settings_lock_);
        _knobs = Json::object();
    }
    _room.store(NO_ROOM);
}

void VuroVaredEngine::prebuild(const Json&) {
    // Loading the package library pays its start-up cost; it touches no device.
    if (!package_) package_ = detail::vuro_vared_package_slot()();
}

// Returns a copy, so the caller's knobs do not change when another load replaces them.
Json VuroVaredEngine::knobs() const {
    std::lock_guard<std::mutex> hold(settings_lock_);
    return _knobs;
}

std::optional<adaptive_trimap::Options> VuroVaredEngine::adaptive() const {
    std::lock_guard<std::mutex> hold(settings_lock_);
    return _adaptive;
}

// No value means that nothing has been measured yet. Zero is a real answer: load stores it when
// there is no card to read.
std::optional<std::int64_t> VuroVaredEngine::room() const {
    const std::int64_t r = _room.load();
    if (r == NO_ROOM) return std::nullopt;
    return r;
}

std::int64_t VuroVaredEngine::knob_overlap() const {
    std::lock_guard<std::mutex> hold(settings_lock_);
    if (!_knobs.contains("overlap")) throw KeyError("overlap");
    return values::to_int(_knobs["overlap"]);
}

// Keys each window by its place in the array, which is the frame's index in the span. The flag is
// true only when no entry is null: three entries with one null give a map of two and false. An
// empty list or a value that is no array gives an empty map and false.
std::pair<std::map<std::int64_t, crop_window::Window>, bool> VuroVaredEngine::_windows(const Json& crop_windows) {
    std::map<std::int64_t, crop_window::Window> map;
    std::size_t entries = 0;
    if (crop_windows.is_array()) {
        entries = crop_windows.size();
        for (std::size_t i = 0; i < crop_windows.size(); ++i) {
            if (crop_windows[i].is_null()) continue;  // no window for this frame
            map.emplace(static_cast<std::int64_t>(i), crop_window::window_from_json(crop_windows[i]));
        }
    }
    const bool cut = !map.empty() && map.size() == entries;
    return {map, cut};
}

// Needs the pipeline because the ceiling depends on whether it is accelerated, and the length also
// on its decode chunk. The overlap comes from the current knobs, so a load that left it out ends
// in a KeyError.
std::int64_t VuroVaredEngine::_window(std::int64_t total) const {
    const auto pipeline = _pipeline.load();
    if (!pipeline) throw EngineError("Vuro Vared windows are sized once the weights are in");
    const std::int64_t ceiling = vs::window_ceiling(pipeline->accelerated);
    return vs::window_length(total, ceiling, knob_overlap(), pipeline->vae_decode_chunk);
}

// Takes the longest model length in the plan, since the window that feeds the model the most
// frames sets the memory a span needs. An empty plan throws, because a result of 0 frames would
// pass for a tiny need.
std::int64_t VuroVaredEngine::_model_frames(std::int64_t total) const {
    const auto pipeline = _pipeline.load();
    if (!pipeline) throw EngineError("Vuro Vared windows are sized once the weights are in");
    const auto plan = vs::plan_windows(total, _window(total), knob_overlap(), pipeline->vae_decode_chunk);
    if (plan.empty()) throw ValueError("a span of " + std::to_string(total) + " frames plans no window");
    std::int64_t most = 0;
    for (const auto& w : plan) most = std::max(most, w.model_length);
    return most;
}

// Before the weights are in, nobody can tell which ceiling will hold, so the larger one is used
// and enough frames are read in either case. Afterwards the real window length counts. Neither
// answer exceeds the span.
std::int64_t VuroVaredEngine::frames_ahead(std::int64_t total) {
    if (!_pipeline.load())
        return std::min(total, std::max(vs::window_ceiling(true), vs::window_ceiling(false)));
    return std::min(total, _window(total));
}

// Null covers both a missing pipeline and one that runs without an accelerator. The preflight
// treats either as nothing to say, while fit_windows gives each its own error.
std::shared_ptr<vv::Accelerator> VuroVaredEngine::accelerator() const {
    const auto pipeline = _pipeline.load();
    return pipeline ? pipeline->accelerator : nullptr;
}

namespace {

// The result is the largest of the named needs, not their sum: needs of 3, 5 and 4 GiB give 5 GiB.
// The returned function shares ownership of the accelerator, so it stays valid if the engine
// unloads meanwhile. An empty answer throws, because the starting INT64_MIN would otherwise fit
// any room.
vs::NeedFn peak_need(std::shared_ptr<vv::Accelerator> acc) {
    return [acc](int w, int h, std::int64_t frames) {
        const auto needs = acc->needs(w, h, frames);
        if (needs.empty()) throw ValueError("the accelerator named no memory need for " + std::to_string(w) + "x" +
                                            std::to_string(h) + " over " + std::to_string(frames) + " frames");
        std::int64_t most = INT64_MIN;
        for (const auto& [k, v] : needs) {
            (void)k;
            most = std::max(most, v);
        }
        return most;
    };
}

}  // namespace

// An empty object means that the request fits or that there is no accelerator to size for.
// Otherwise the answer carries the figures, with `fitted` null when no input size fits the room.
Json VuroVaredEngine::memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) {
    const auto acc = accelerator();
    if (!acc) return Json::object();
    // The buffer and the cache are given up before the card is read; read earlier, the free figure
    // would still count them as taken.
    acc->release_buffer();
    const auto probe = device_probe::probe();
    probe->empty_cache();
    const int device = probe->current_device();
    const auto info = probe->mem_get_info(device);
    if (!info) throw EngineError("the card's memory cannot be read");
    double free = static_cast<double>(info->free_bytes);
    const Json snap = detail::vuro_vared_snapshot_slot()();
    // The NVML figure can only lower the free memory, never raise it. If the probe reports 10 GiB
    // and the snapshot 9.5, the product is 10200547328 bytes and that is used.
    if (snap.is_object() && snap.contains("source") && snap["source"] == "nvml") {
        const double nvml = std::trunc(values::to_float(snap["free_gb"]) * GIB);
        if (nvml < free) free = nvml;
    }
    const double cap = probe->memory_fraction(device) * static_cast<double>(info->total_bytes) -
                       static_cast<double>(probe->memory_reserved(device));
    // The share turns negative when more is reserved than the fraction allows, for example half of
    // 8 GiB less 5 GiB. Such a room is stored as 0.
    const std::int64_t room = std::max<std::int64_t>(bytes(cap < free ? cap : free), 0);
    // Stored before the comparison, so a later fit_windows works with this newer reading even when
    // the request fits here.
    _room.store(room);
    const std::int64_t frames = _model_frames(total);
    const auto need = peak_need(acc);
    const std::int64_t required = need(static_cast<int>(width), static_cast<int>(height), frames);
    if (required <= room) return Json::object();
    const auto fitted = vs::fit_input(static_cast<int>(width), static_cast<int>(height), _window(total), room, need);
    return Json{{"input", Json::array({width, height})},
                {"fitted", fitted ? Json::array({fitted->first, fitted->second}) : Json(nullptr)},
                {"required", required},
                {"room", room},
                {"frames", frames}};
}

// Works with the room from the last load or preflight and measures nothing itself. Entries without
// a size are passed on in place, so each index still belongs to the same frame.
std::pair<Json, std::pair<int, int>> VuroVaredEngine::fit_windows(const Json& windows, std::int64_t total) const {
    const auto acc = accelerator();
    const std::int64_t room = _room.load();
    if (!_pipeline.load() || room == NO_ROOM)
        throw EngineError("a lower resolution is worked out once the weights are in");
    if (!acc)
        throw EngineError(
            "a lower resolution is worked out from the TensorRT plans, and this machine runs Vuro Vared without them");
    // A set counts equal sizes once, so 40 windows of 768 by 768 leave one entry. Mixed sizes, or
    // none at all, are refused, because a single fitted size has to serve the whole span.
    std::set<std::pair<std::int64_t, std::int64_t>> sizes_named;
    if (windows.is_array())
        for (const Json& w : windows)
            if (w.is_object() && w.contains("width"))
                sizes_named.insert({values::to_int(w["width"]), values::to_int(w.at("height"))});
    if (sizes_named.size() != 1)
        throw EngineError("a lower resolution needs one input size, the windows name " + std::to_string(sizes_named.size()));
    const auto [w, h] = *sizes_named.begin();
    const auto fitted = vs::fit_input(static_cast<int>(w), static_cast<int>(h), _window(total), room, peak_need(acc));
    if (!fitted) throw EngineError("not enough video memory for Vuro Vared even at its lowest resolution");
    Json lowered = Json::array();
    for (const Json& entry : windows) {
        if (entry.is_object() && entry.contains("width")) {
            Json copy = entry;
            // Only the model's input size changes; the rectangle cut from the plate and the other
            // keys are kept from the copy.
            copy["width"] = fitted->first;
            copy["height"] = fitted->second;
            lowered.push_back(copy);
        } else {
            lowered.push_back(entry);
        }
    }
    return {lowered, *fitted};
}

// Gathers the request's values and the current adaptive options once, so a later load does not
// alter a preparer already handed out. The values sit behind a shared pointer because copies of
// the returned function must use the same support reader and windows.
FramePrepare VuroVaredEngine::frame_preparer(const std::vector<Json>& keywords,
                                             const std::function<void(const std::string&)>&) {
    struct Captured {
        std::optional<fs::path> support_masks_dir;
        Json support_mask_names;
        std::optional<adaptive_trimap::Options> adaptive;
        std::shared_ptr<adaptive_trimap::SupportReader> reader;
        std::map<std::int64_t, crop_window::Window> windows;
        bool cut = false;
        std::optional<std::pair<int, int>> input;
    };
    auto c = std::make_shared<Captured>();
    c->support_masks_dir = path_of(keyword(keywords, "support_masks_dir"));
    c->support_mask_names = keyword(keywords, "support_mask_names");
    c->adaptive = adaptive();
    if (c->adaptive) c->reader = std::make_shared<adaptive_trimap::SupportReader>();
    std::tie(c->windows, c->cut) = _windows(keyword(keywords, "crop_windows"));
    // The input size is worked out only when each frame has a window; otherwise frames and masks
    // go on uncut.
    if (c->cut) c->input = vv::input_size(c->windows, std::nullopt);
    return [c](const FrameItem& item) -> std::any {
        if (!item.mask) throw EngineError("Vuro Vared needs a mask for every frame");
        VuroVaredPrepared p;
        p.frame = item.frame;
        p.mask = *item.mask;
        if (c->reader) {
            auto [seeded, status] = adaptive_trimap::grey_band_seed_for_mask(
                p.mask, support_mask_path(c->support_masks_dir, c->support_mask_names, item.index), *c->adaptive,
                c->reader.get());
            // The seed replaces the mask before the crop, so the window is cut from the seeded
            // mask and not from the raw one.
            p.mask = seeded;
            p.status = status;
        }
        if (c->cut) {
            // With `cut` set, each index covered by the list has a window; an index past its end
            // throws here.
            const auto& win = c->windows.at(item.index);
            const cv::Mat cut_frame = crop_window::crop(win, p.frame);
            // The mask keeps the window's own size, while the frame goes onto a canvas of the
            // model's input size. The clone gives the cut mask its own memory, so the prepared
            // item need not hold the full one.
            p.mask = crop_window::crop(win, p.mask).clone();
            p.frame = vv::canvas_frame(cut_frame, c->input->first, c->input->second);
        }
        return p;
    };
}

namespace {

// One run request of the engine: one span of frames pulled through the package's feed,
// inferred window by window, each piece published on the publish queue's thread. The
// request's values and the run state are members; the feed's thread (pulls), the model's
// thread (window starts, decode positions) and the publisher share the state under its lock.
class VuroVaredSpanRun {
public:
    // Engine, package and arguments are held by reference and must outlive this object. The
    // engine's run() meets that by building the object and running it in one statement.
    VuroVaredSpanRun(const VuroVaredEngine& engine, const VuroVaredPackage& package,
                     std::shared_ptr<vv::Pipeline> pipeline, const RunArgs& args)
        : engine_(engine), package_(package), pipeline_(std::move(pipeline)), args_(args) {}
    // The feed, the progress and the queue get callbacks that hold `this`, so the object must stay
    // where it was built.
    VuroVaredSpanRun(const VuroVaredSpanRun&) = delete;
    VuroVaredSpanRun& operator=(const VuroVaredSpanRun&) = delete;

    // The frames published.
    std::int64_t run() {
        read_request();
        // Leaves before the name list is sized, since a negative count cannot size it.
        if (total_ <= 0) return 0;
        settle_windows();
        open_feed();
        infer();
        // Follows infer(), which closes the publish queue, so the end is not announced ahead of
        // the last pieces.
        progress_->finished();
        return published_count();
    }

private:
    // The keywords, the plate size, the knobs and the span's frame count.
    void read_request();
    // The temporal window and overlap, the seed, the crop windows of the frames, and a
    // place for every frame's name.
    void settle_windows();
    // The progress of the span and the feed that pulls the prepared frames.
    void open_feed();
    // The windowed inference, its pieces handed to the publish queue.
    void infer();
    std::int64_t published_count();

    // The feed's pull: the next prepared frame, in order, its seed status said when it changes.
    vv::Pulled pull();
    // Says the position the model's decode has reached, once per position.
    void say_at(std::int64_t position);
    // The decode's fraction of the current window, as a position.
    void decoded(double fraction);
    // A window starts.
    void on_chunk(std::int64_t chunk_idx, const vs::PlannedWindow& w);
    // A piece's frames written side by side, their results taken in frame order.
    void publish(vv::Piece& piece);
    void publish_frame(std::int64_t position, const cv::Mat& alpha);

    const VuroVaredEngine& engine_;
    const VuroVaredPackage& package_;
    const std::shared_ptr<vv::Pipeline> pipeline_;
    const RunArgs& args_;

    Json kw_;
    std::pair<int, int> plate_{};
    Json knobs_;
    std::int64_t total_ = 0;
    // Positions computed for the context of the frames after them, never written.
    std::set<std::int64_t> kept_{};
    std::int64_t window_ = 0;
    std::int64_t overlap_ = 0;
    std::int64_t seed_ = 0;
    std::map<std::int64_t, crop_window::Window> windows_{};
    bool cut_ = false;
    std::string engine_name_;

    // The run state, shared by the feed's thread, the model's thread and the publisher.
    std::mutex lock_;
    // Indexed by position in the span: filled as frames are pulled, read when their alphas are
    // written.
    std::vector<std::optional<std::string>> names_{};
    // Frames pulled so far, which is also the index the next frame must have.
    std::int64_t count_ = 0;
    // The last seed status seen, kept so that a repeated one is not said again.
    std::optional<std::string> status_{};
    std::set<std::int64_t> published_{};
    // The current window's first and last position and the last position said. A last below first
    // means that no window has started; -1 in `at_` means that nothing has been said in this
    // window.
    std::int64_t first_ = 0, last_ = -1, at_ = -1;

    std::chrono::steady_clock::time_point began_{};
    std::int64_t first_window_ = 0;
    std::optional<vv::WorkProgress> progress_{};
    // Declared after the progress, the lock and the names that its callbacks use, so it is
    // destroyed before them.
    std::optional<vv::PrefetchFeed> feed_{};
};

void VuroVaredSpanRun::read_request() {
    kw_ = bind_keywords(engine_.name(), args_.keywords,
                        {"crop_windows", "plate_size", "support_masks_dir", "support_mask_names", "frame_count",
                         "kept_positions", "on_status"});
    const Json plate_size = kw_.contains("plate_size") ? kw_["plate_size"] : Json(nullptr);
    if (plate_size.is_null()) throw EngineError("Vuro Vared needs a plate size");
    if (!plate_size.is_array() || plate_size.size() < 2) throw TypeError("plate_size must hold two numbers");
    // Height comes first: a plate 96 wide and 72 high arrives as [72, 96].
    plate_ = {static_cast<int>(values::to_int(plate_size[0])), static_cast<int>(values::to_int(plate_size[1]))};
    knobs_ = engine_.knobs();
    std::string missing;
    // Collects all missing knobs before failing, so one message names them together, as in
    // "missing overlap, seed".
    for (const char* k : VuroVaredEngine::KNOBS)
        if (!knobs_.contains(k)) missing += (missing.empty() ? "" : ", ") + std::string(k);
    if (!missing.empty()) throw EngineError("Vuro Vared request is missing " + missing);
    const Json frame_count = kw_.contains("frame_count") ? kw_["frame_count"] : Json(nullptr);
    if (frame_count.is_null()) throw EngineError("Vuro Vared needs the span's frame count");
    total_ = values::to_int(frame_count);
    if (kw_.contains("kept_positions") && kw_["kept_positions"].is_array())
        for (const Json& p : kw_["kept_positions"]) kept_.insert(values::to_int(p));
}

void VuroVaredSpanRun::settle_windows() {
    try {
        // A ValueError about the window or the overlap becomes an EngineError with the same text,
        // the type the other refusals of a request use.
        std::tie(window_, overlap_) = vs::validate_temporal_settings(
            engine_._window(total_), values::to_int(knobs_["overlap"]), pipeline_->vae_decode_chunk);
    } catch (const ValueError& e) {
        throw EngineError(e.what());
    }
    seed_ = values::to_int(knobs_["seed"]);
    std::tie(windows_, cut_) =
        VuroVaredEngine::_windows(kw_.contains("crop_windows") ? kw_["crop_windows"] : Json(nullptr));
    // Sized once here, so the threads fill and read existing places and the vector never grows
    // under them.
    names_.assign(static_cast<std::size_t>(total_), std::nullopt);
    // A span shorter than a window is complete sooner: 10 frames with a window of 24 make this 10.
    first_window_ = std::min(window_, total_);
    engine_name_ = engine_.name();
}

void VuroVaredSpanRun::open_feed() {
    // The clock starts and the progress exists before the feed is made, because the feed's
    // callbacks use both and may run as soon as it pulls.
    began_ = std::chrono::steady_clock::now();
    progress_.emplace(total_, args_.on_frame, [this](double fraction) { decoded(fraction); });
    feed_.emplace(
        total_, [this] { return pull(); }, [this] { progress_->prepared(); }, cut_, cut_, args_.on_last_window);
}

// The check and the update happen under one lock, so two threads cannot both say the same
// position. The callback runs after the lock is released and cannot hold up the other threads.
void VuroVaredSpanRun::say_at(std::int64_t position) {
    if (!args_.on_piece) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (position == at_) return;
        at_ = position;
    }
    args_.on_piece(Json{{"at", position}});
}

void VuroVaredSpanRun::decoded(double fraction) {
    std::int64_t first, last;
    {
        std::lock_guard<std::mutex> hold(lock_);
        first = first_;
        last = last_;
    }
    if (last < first) return;
    const std::int64_t span = last - first + 1;
    // For a window from 20 to 43 the span is 24. A fraction of 0.5 gives 12 frames done and
    // position 31, 0 gives 20 and 1 gives 43; the upper limit keeps the position inside the
    // window.
    const std::int64_t done = std::min(round_half_even(fraction * static_cast<double>(span)), span);
    say_at(first + std::max<std::int64_t>(done - 1, 0));
}

// Frames must arrive in order without gaps, because position alone ties a frame to its window, its
// name and its alpha. An early end or an index other than the count stops the run with an error.
vv::Pulled VuroVaredSpanRun::pull() {
    std::optional<FrameItem> item = args_.source();
    std::int64_t count;
    {
        std::lock_guard<std::mutex> hold(lock_);
        count = count_;
    }
    if (!item)
        throw EngineError("the request named " + std::to_string(total_) + " frames and the source ended after " +
                          std::to_string(count));
    if (item->index != count)
        throw EngineError("frame " + std::to_string(item->index) + " arrived where " + std::to_string(count) +
                          " was next");
    const auto& prepared = std::any_cast<const VuroVaredPrepared&>(item->prepared);
    bool say = false;
    if (prepared.status) {
        std::lock_guard<std::mutex> hold(lock_);
        // Statuses A, A, B are said twice, at the first A and at B. A frame without a status
        // leaves the remembered one alone.
        say = prepared.status != status_;
        status_ = prepared.status;
    }
    if (say && args_.on_status)
        args_.on_status(tsy_text::tr("Adaptive seed - {frame}: {status}",
                                     "{frame} is a frame's file name; {status} says how its seed was made.",
                                     Json{{"frame", item->name}, {"status", *prepared.status}}));
    std::int64_t now;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The name is stored before the frame is handed to the model, so it is there when the
        // alpha comes to be written.
        names_.at(static_cast<std::size_t>(item->index)) = item->name;
        now = ++count_;
    }
    // The test is for equality, so the time is logged once per run.
    if (now == first_window_) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
        logging::get_logger("backend.matting.host")
            .info("%s: the first window's %d frames were ready %.2f s after the request", engine_name_, first_window_,
                  seconds);
    }
    return {prepared.frame, prepared.mask};
}

// Several workers run this at once. The lock covers only the copying of the name, so encoding and
// writing go on side by side.
void VuroVaredSpanRun::publish_frame(std::int64_t position, const cv::Mat& alpha) {
    std::string frame_name;
    {
        std::lock_guard<std::mutex> hold(lock_);
        frame_name = names_.at(static_cast<std::size_t>(position)).value_or("");
    }
    const fs::path path = alpha_out_path(args_.out_dir, frame_name);
    try {
        alpha_publish::write_alpha_frame(path.string(), alpha, plate_);
    } catch (const std::exception& e) {
        throw EngineError(alpha_publish::publish_failure(path, e));
    }
}

void VuroVaredSpanRun::publish(vv::Piece& piece) {
    std::vector<std::pair<std::int64_t, std::size_t>> items;  // position, index in the piece
    for (std::size_t k = 0; k < piece.alphas.size(); ++k) {
        const std::int64_t pos = piece.start + static_cast<std::int64_t>(k);
        // Drops positions past the span and those marked as kept. With 40 frames, a piece of 6
        // alphas starting at 36 writes 36 to 39 and leaves out 40 and 41.
        if (pos < total_ && !kept_.count(pos)) items.emplace_back(pos, k);
    }
    // Each writer holds its frame's whole plate (the 16-bit picture, its copy for the
    // encoder and the encoder's rows): as many writers as the memory budget holds now.
    const std::int64_t plate_pixels = static_cast<std::int64_t>(plate_.first) * plate_.second;
    const int n = cpu_budget::workers_within(cpu_budget::Kind::MEMATTE_PUBLISH, plate_pixels * PUBLISH_BYTES_PER_PIXEL,
                                             1, static_cast<std::int64_t>(items.size()));
    // One place per frame, so each worker stores its error in an element no other worker touches,
    // without a lock.
    std::vector<std::exception_ptr> failures(items.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // The atomic counter gives each frame to exactly one worker. A failed frame does not stop
        // the loop, so the remaining frames are still tried.
        for (std::size_t i = next++; i < items.size(); i = next++) {
            try {
                // Each frame comes back to its whole plate only on the worker that writes it.
                publish_frame(items[i].first, vv::plate_alpha(piece, items[i].second, plate_.first, plate_.second));
            } catch (...) {
                // An exception that left a helper thread would end the process, so it is kept for
                // the calling thread.
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    // The calling thread publishes too, so the frames are written even when the system
    // lets no helper start.
    const int helpers = std::min<int>(n, static_cast<int>(items.size())) - 1;
    worker_pool::start_threads(pool, static_cast<std::size_t>(std::max(0, helpers)), worker, "the matte publish", 0);
    worker();
    // The helpers use this function's locals by reference, so they must have ended before the
    // failures are read or the function is left.
    for (auto& t : pool) t.join();
    Json written = Json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The earliest failure in frame order is the one thrown. Frames before it have been
        // counted by then; those after it are not, and the piece is not reported as written.
        if (failures[i]) std::rethrow_exception(failures[i]);
        std::string frame_name;
        {
            std::lock_guard<std::mutex> hold(lock_);
            published_.insert(items[i].first);
            frame_name = names_.at(static_cast<std::size_t>(items[i].first)).value_or("");
        }
        progress_->published(frame_name);
        written.push_back(items[i].first);
    }
    if (args_.on_piece && !written.empty()) args_.on_piece(Json{{"written", written}});
}

void VuroVaredSpanRun::on_chunk(std::int64_t chunk_idx, const vs::PlannedWindow& w) {
    progress_->window_started(chunk_idx, feed_->window_count());
    // A planned window may reach past the span, and the report is cut to real frames: start 20,
    // end 44 and a total of 40 give 20 to 39.
    const std::int64_t first = w.start, last = std::min(w.end, total_) - 1;
    {
        std::lock_guard<std::mutex> hold(lock_);
        first_ = first;
        last_ = last;
        // Windows overlap, so this one's first position may be the last one said. The reset makes
        // sure it is said again, after the window itself has been announced.
        at_ = -1;
    }
    if (args_.on_piece) args_.on_piece(Json{{"window", Json::array({first, last})}});
    say_at(first);
}

void VuroVaredSpanRun::infer() {
    vv::InferenceOptions options{
        .chunk_size = window_,
        .overlap = overlap_,
        .mask_feedback = overlap_ > 0,
        .boundary_blend = overlap_ > 0,
        .on_status = [this](const std::string& text,
                            std::optional<double> fraction) { progress_->on_status(text, fraction); },
        .on_chunk = [this](std::int64_t chunk_idx, const vs::PlannedWindow& w) { on_chunk(chunk_idx, w); },
        .crop_windows = windows_.empty() ? std::nullopt : std::optional<vv::WindowMap>(windows_),
        .plate_size = plate_,
        .seed = seed_,
        // A finished alpha waits for its piece as the 16-bit picture it is written as.
        .settle = [](const cv::Mat& alpha) { return alpha_publish::alpha_to_u16(alpha); },
    };
    // Pieces are written on the queue's own thread, so the model can go on with the next window
    // meanwhile.
    publish_queue::PublishQueue<vv::Piece> queue([this](vv::Piece& piece) { publish(piece); }, "vuro-publish");
    try {
        package_.run_inference(*pipeline_, *feed_, options, [&queue](vv::Piece piece) { queue.put(std::move(piece)); });
    } catch (...) {
        // The queue is closed here too, but an error from it is only logged. Thrown from this
        // handler, it would replace the inference error that the caller needs to see.
        try {
            queue.close();
        } catch (const std::exception& e) {
            logging::get_logger("backend.matting.host").warning("publishing after a failed run: %s", e.what());
        }
        throw;
    }
    // Outside the handler, so an error raised by the close becomes the failure of the run. It also
    // has to come before the published frames are counted.
    queue.close();
}

std::int64_t VuroVaredSpanRun::published_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<std::int64_t>(published_.size());
}

}  // namespace

std::int64_t VuroVaredEngine::run(const RunArgs& args) {
    if (!package_) package_ = detail::vuro_vared_package_slot()();
    // The run takes its own share of the pipeline, so an unload from another thread cannot free
    // the weights under it.
    auto pipeline = _pipeline.load();
    if (!pipeline) throw EngineError("run before load");
    return VuroVaredSpanRun(*this, *package_, std::move(pipeline), args).run();
}

}  // namespace tsy::alphahost
