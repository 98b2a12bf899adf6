#include "cli/alphahost/mematte_engine.h"

#include "backend/base/core/durable.h"
#include "cli/alphahost/package_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/clip/frame_store.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/publish_queue.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/shotdirs/tree.h"
#include "cli/alphahost/run_request.h"
#include "cli/server_base/image_server.h"

#ifndef TSY_MEMATTE_PACKAGE_BUILT
#define TSY_MEMATTE_PACKAGE_BUILT ""
#endif

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace {

// The package library: loaded once, on first need, and kept for the process's life.
MEMattePackage load_package_library() {
    static std::mutex lock;
    static std::optional<MEMattePackage> loaded;
    std::lock_guard<std::mutex> hold(lock);
    if (loaded) return *loaded;
    open_package_library("TESSALY_MEMATTE_PACKAGE", "libmematte_cpu.so", TSY_MEMATTE_PACKAGE_BUILT, "MEMatte",
                         [](void* handle, std::string&) {
                             auto make = reinterpret_cast<mematte::MakeProcessorFn>(
                                 ::dlsym(handle, mematte::MAKE_PROCESSOR_SYMBOL));
                             auto info = reinterpret_cast<mematte::PackageInfoFn>(
                                 ::dlsym(handle, mematte::PACKAGE_INFO_SYMBOL));
                             if (!make || !info) return false;
                             MEMattePackage package;
                             package.runs_on_cpu = info().runs_on_cpu;
                             package.make = [make](const mematte::ProcessorOptions& options) {
                                 return std::unique_ptr<mematte::Processor>(make(&options));
                             };
                             loaded = package;
                             return true;
                         });
    return *loaded;
}

// A load's trimap width as a whole number: fractions cut toward zero, decimal texts read,
// anything else (null among it) refused.
std::int64_t whole_width(const std::optional<Json>& given, std::int64_t fallback) {
    if (!given) return fallback;
    return values::to_int(*given);
}

// One keyword from the maps a run or a preparer gets (the first map that holds it).
Json keyword(const std::vector<Json>& maps, const char* key) {
    for (const Json& m : maps)
        if (m.is_object() && m.contains(key)) return m[key];
    return nullptr;
}

// The plate's pixels a window covers (crop_window's crop cuts a picture to those within it).
cv::Rect part_of_window(const crop_window::Window& window) {
    const crop_window::CropWindow& box = crop_window::box_of(window);
    return {box.x0, box.y0, box.width(), box.height()};
}

std::optional<std::pair<int, int>> shape_of_plate(const Json& plate_size) {
    if (plate_size.is_null()) return std::nullopt;
    if (!plate_size.is_array() || plate_size.size() < 2) throw TypeError("plate_size must hold two numbers");
    return std::pair<int, int>(static_cast<int>(values::to_int(plate_size[0])),
                               static_cast<int>(values::to_int(plate_size[1])));
}

// Host memory a piece takes per pixel of its frame while it waits and is published: the
// float alpha and the trimaps it carries, and the 16-bit picture, seam and merge copies
// its publisher makes.
constexpr std::int64_t PUBLISH_BYTES_PER_PIXEL = 24;
// Frames handed to the solvers at once, a solver: more frames than solvers, taken from the
// pool's one queue as each solver comes free. On a machine shared with other work a solver
// the system holds back holds back its own frame alone: the others go on with the frames
// queued behind it instead of standing idle until it is done, since the alphas are handed
// on in frame order.
constexpr int FRAMES_PER_SOLVER = 3;
// The widest trimap band a processor takes.
constexpr std::int64_t MOST_WIDTH = 1'000'000;

fs::path kept_path(const MEMatteRunState& state, std::string_view kind, std::int64_t number) {
    const fs::path folder = shotdirs::mematte_view_dir(state.out_dir, kind);
    return folder / names::seq_name(folder, number, "png");
}

}  // namespace

namespace detail {

std::function<MEMattePackage()>& package_slot() {
    static std::function<MEMattePackage()> slot = load_package_library;
    return slot;
}

cv::Mat warm_pass_trimap(int side) {
    cv::Mat t = cv::Mat::zeros(side, side, CV_8UC1);
    const int a = side / 3, b = (2 * side) / 3;
    if (b > a) t.colRange(a, b).setTo(mematte_trimap::UNKNOWN);
    if (side > b) t.colRange(b, side).setTo(mematte_trimap::FOREGROUND);
    return t;
}

void MEMatteSettings::announce() {
    std::lock_guard<std::mutex> hold(lock_);
    pending_ = true;
}

void MEMatteSettings::settle(adaptive_trimap::Options adaptive, std::pair<int, int> widths) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        adaptive_ = std::move(adaptive);
        widths_ = widths;
        pending_ = false;
    }
    settled_.notify_all();
}

void MEMatteSettings::fail_locked() {
    if (!pending_) return;
    pending_ = false;
    ++failures_;
}

void MEMatteSettings::fail() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        fail_locked();
    }
    settled_.notify_all();
}

void MEMatteSettings::forget() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        widths_.reset();
        fail_locked();
    }
    settled_.notify_all();
}

MEMatteSettings::Taken MEMatteSettings::take() const {
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t failures = failures_;
    // In slices, so that a stop of the host ends a preparation waiting on a stuck load.
    while (pending_) {
        if (base_server::stop_asked()) throw base_server::StopInterrupt{};
        settled_.wait_for(hold, std::chrono::duration<double>(base_server::STOP_POLL_S));
    }
    if (failures_ != failures) throw EngineError("MEMatte did not load; the frame cannot be prepared");
    return Taken{.adaptive = adaptive_, .widths = widths_};
}

std::string shape_text(int rows, int cols) { return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")"; }

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>> pictures_under(const MEMatteRunState& state,
                                                                         const std::string& out_name) {
    const auto number = names::parse_trailing(out_name);
    if (!number || !state.plate) return {std::nullopt, std::nullopt};
    const std::pair<int, int> shape = *state.plate;
    auto read = [&](std::string_view kind) { return trimap_marks::read_kept_trimap(kept_path(state, kind, *number), shape); };
    std::optional<cv::Mat> trimap = read(shotdirs::MEMATTE_VIEW_TRIMAP);
    std::optional<cv::Mat> base = read(shotdirs::MEMATTE_TRIMAP_BASE);
    if (!base) base = trimap;
    return {trimap, base};
}

std::optional<cv::Mat> laid_in(const MEMatteRunState& state, const cv::Mat& picture, const crop_window::Window& win,
                               const std::optional<cv::Mat>& onto) {
    const crop_window::CropWindow& box = crop_window::box_of(win);
    if (!state.plate) return std::nullopt;
    if (picture.rows != box.height() || picture.cols != box.width()) return std::nullopt;
    const auto [h, w] = *state.plate;
    if (!onto || onto->rows != h || onto->cols != w) return box.paste(picture, h, w);
    cv::Mat out = onto->clone();
    const int r1 = std::min(box.y1 + 1, h), c1 = std::min(box.x1 + 1, w);
    if (box.y0 < r1 && box.x0 < c1) {
        cv::Mat src = picture(cv::Range(0, r1 - box.y0), cv::Range(0, c1 - box.x0));
        if (src.type() != out.type()) src.convertTo(src, out.type());
        src.copyTo(out(cv::Range(box.y0, r1), cv::Range(box.x0, c1)));
    }
    return out;
}

cv::Mat only_where_changed(const MEMatteRunState& state, const std::string& out_name, const cv::Mat& alpha,
                           const std::optional<cv::Mat>& trimap_used, const std::optional<crop_window::Window>& win,
                           const std::optional<std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>>>& under) {
    if (!names::parse_trailing(out_name)) return alpha;
    if (!state.plate || !trimap_used) return alpha;
    const std::optional<cv::Mat> under_trimap = under ? under->first : std::nullopt;
    cv::Mat plate_trimap = *trimap_used;
    if (win) {
        const auto laid = laid_in(state, *trimap_used, *win, under_trimap);
        if (!laid) return alpha;
        plate_trimap = *laid;
    }
    const auto old = trimap_marks::read_alpha_frame(alpha_out_path(state.out_dir, out_name));
    if (!under_trimap || !old) return alpha;
    if (old->rows != plate_trimap.rows || old->cols != plate_trimap.cols) return alpha;
    if (alpha.rows != old->rows || alpha.cols != old->cols) return alpha;
    if (alpha.depth() != CV_32F && alpha.depth() != CV_64F && alpha.depth() != CV_16F) return alpha;
    if (under_trimap->size() != plate_trimap.size()) return alpha;
    const int margin = trimap_marks::local_margin_pixels(state.local_margin, *state.plate);
    return trimap_marks::paste_where_changed(alpha, *old, plate_trimap, *under_trimap, margin);
}

void keep_view(const MEMatteRunState& state, std::string_view kind, const std::string& out_name,
               const std::optional<cv::Mat>& picture_in, const std::optional<crop_window::Window>& win,
               const std::optional<cv::Mat>& onto) {
    const auto number = names::parse_trailing(out_name);
    if (!number) return;
    const fs::path path = kept_path(state, kind, *number);
    std::optional<cv::Mat> picture = picture_in;
    if (picture && win) picture = laid_in(state, *picture, *win, onto);
    if (!picture) {
        // From the folder the run holds: a view folder swapped for another shot's loses nothing.
        tsy::held_folder::remove_file(path);
        return;
    }
    (void)tsy::held_folder::HeldFolder::make(path.parent_path());
    const cv::Mat whole = picture->isContinuous() ? *picture : picture->clone();
    try {
        atomic_io::write_image(path, whole);
    } catch (const std::exception& e) {
        throw EngineError(alpha_publish::publish_failure(path, e));
    }
}

void publish(MEMatteRunState& state, MEMattePiece& piece) {
    cv::Mat alpha = piece.alpha;
    if (piece.trimap) alpha = trimap_marks::soften_seam(alpha, *piece.trimap, piece.marks);
    if (piece.window) {
        if (!state.plate) throw EngineError("cropped run without a plate size");
        alpha = crop_window::paste(*piece.window, alpha, state.plate->first, state.plate->second);
    }
    std::optional<std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>>> under;
    if (state.local_margin) {
        under = pictures_under(state, piece.name);
        alpha = only_where_changed(state, piece.name, alpha, piece.trimap, piece.window, under);
    }
    const fs::path path = alpha_out_path(state.out_dir, piece.name);
    try {
        alpha_publish::write_alpha_frame(path.string(), alpha, state.plate);
    } catch (const std::exception& e) {
        throw EngineError(alpha_publish::publish_failure(path, e));
    }
    {
        std::lock_guard<std::mutex> hold(state.written_lock);
        ++state.written;
    }
    keep_view(state, shotdirs::MEMATTE_VIEW_TRIMAP, piece.name, piece.trimap, piece.window,
              under ? under->first : std::nullopt);
    keep_view(state, shotdirs::MEMATTE_TRIMAP_BASE, piece.name, piece.base_trimap, piece.window,
              under ? under->second : std::nullopt);
}

}  // namespace detail

ScopedPackage::ScopedPackage(std::function<MEMattePackage()> package) : previous_(detail::package_slot()) {
    detail::package_slot() = std::move(package);
}
ScopedPackage::~ScopedPackage() { detail::package_slot() = previous_; }

EngineCaps MEMatteEngine::caps() const {
    EngineCaps c;
    c.PREPARE_IS_PURE = true;
    c.PREPARE_PINS_LIBRARY_THREADS = true;
    c.PREPARE_KIND = "MEMATTE_PREPARE";
    c.READS_AHEAD = true;
    c.READS_INTO_KEPT_HEAPS = true;
    return c;
}

void MEMatteEngine::_say_build(const std::string& message, std::optional<double> share) {
    if (on_load_status) on_load_status(message, share);
}

void MEMatteEngine::_debug(const std::string& message) {
    const std::string line = "[matting_server] MEMatte: " + message;
    if (debug_sink) {
        debug_sink(line);
        return;
    }
    std::cerr << line << "\n" << std::flush;
}

void _load_weights_now(MEMatteEngine& engine) {
    try {
        engine._proc->ensure_loaded();
        engine.weights_read_ = true;
    } catch (...) {
        engine.unload();
        throw;
    }
}

MEMatteEngine::~MEMatteEngine() { settings_->forget(); }

void MEMatteEngine::take_settings(const Json& params) {
    // A load that names both widths sets the processor to them; else they come from the
    // weights, known only once the load has read them, and the preparations wait.
    std::optional<std::pair<int, int>> widths;
    adaptive_trimap::Options adaptive;
    try {
        const auto given = [&](const char* key) -> std::optional<int> {
            const auto v = json_fields::get_optional(params, key);
            if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
            const std::int64_t n = values::to_int(*v);
            if (n < 0 || n > MOST_WIDTH) return std::nullopt;
            return static_cast<int>(n);
        };
        const std::optional<int> erode = given("trimap_erode_px"), dilate = given("trimap_dilate_px");
        if (erode && dilate) widths.emplace(*erode, *dilate);
        adaptive = adaptive_trimap::options_for_engine(name(), json_fields::get_optional(params, "adaptive_trimap"));
    } catch (const std::exception&) {
        widths.reset();  // the load refuses them itself
    }
    if (widths)
        settings_->settle(std::move(adaptive), *widths);
    else
        settings_->announce();
}

namespace {

// Whether `elsewhere` runnable threads share the machine with a run whose solves may use
// `cores` cores enough for it to widen its pools.
bool shares_the_cores(int cores, std::optional<int> elsewhere) {
    return 2 * (elsewhere ? *elsewhere : cpu_budget::runnable_elsewhere()) >= cores;
}

}  // namespace

int MEMatteEngine::solvers(std::optional<std::int64_t> total, std::optional<int> elsewhere) {
    const int cores = cpu_budget::workers(cpu_budget::Kind::MEMATTE_SOLVE);
    int n = shares_the_cores(cores, elsewhere) ? cpu_budget::threads_in_room(2 * cores) : cores;
    if (total) n = static_cast<int>(std::clamp<std::int64_t>(*total, 1, n));
    return n;
}

int MEMatteEngine::readers(std::int64_t total, std::optional<int> elsewhere) {
    const int cores = cpu_budget::workers(cpu_budget::Kind::MEMATTE_SOLVE);
    if (!elsewhere) elsewhere = cpu_budget::runnable_elsewhere();
    return shares_the_cores(cores, elsewhere) ? solvers(total, elsewhere) : 0;
}

std::int64_t MEMatteEngine::frames_ahead(std::int64_t total) {
    // The first frame: the run waits for what is read ahead before it starts, while the
    // feed reads on ahead of it by as much as the memory holds whatever this says.
    return std::min<std::int64_t>(total, 1);
}

Json MEMatteEngine::load(const Json& params) {
    try {
        return load_now(params);
    } catch (...) {
        settings_->fail();
        throw;
    }
}

Json MEMatteEngine::load_now(const Json& params) {
    const MEMattePackage package = detail::package_slot()();
    if (!package.runs_on_cpu && !device_probe::probe()->cuda_available())
        throw EngineError("MEMatte needs a CUDA GPU and this machine has none available");
    const std::string variant = mematte_registry::normalize_variant(json_fields::get_optional(params, "model_variant"));
    if (_proc && _variant != variant) unload();
    const auto erode = json_fields::get_optional(params, "trimap_erode_px");
    const auto dilate = json_fields::get_optional(params, "trimap_dilate_px");
    if (!_proc) {
        mematte::ProcessorOptions options;
        options.device = package.runs_on_cpu ? "cpu" : "cuda";
        options.model_variant = variant;
        options.trimap_erode_px = whole_width(erode, mematte_registry::DEFAULT_ERODE_PX);
        options.trimap_dilate_px = whole_width(dilate, mematte_registry::DEFAULT_DILATE_PX);
        _proc = package.make(options);
        _variant = variant;
        weights_read_ = false;
        _warmed = false;
    }
    _proc->configure(erode, dilate, json_fields::get_optional(params, "max_internal_size"));
    adaptive_trimap::Options adaptive =
        adaptive_trimap::options_for_engine(name(), json_fields::get_optional(params, "adaptive_trimap"));
    _proc->build_status = [this](const std::string& message, std::optional<double> share) { _say_build(message, share); };
    _load_weights_now(*this);
    settings_->settle(std::move(adaptive), {_proc->trimap_erode_px(), _proc->trimap_dilate_px()});
    const auto warm = json_fields::get_optional(params, mematte_registry::WARM_PASS_OPTION);
    if (warm && values::truthy(*warm)) _warm_pass();
    return Json{{"engine", name()}, {"variant", variant}};
}

void MEMatteEngine::prebuild(const Json& params) {
    const MEMattePackage package = detail::package_slot()();
    const std::string variant = mematte_registry::normalize_variant(json_fields::get_optional(params, "model_variant"));
    if (!_proc) {
        mematte::ProcessorOptions options;
        options.device = package.runs_on_cpu ? "cpu" : "cuda";
        options.model_variant = variant;
        _proc = package.make(options);
        _variant = variant;
        weights_read_ = false;
    }
    _proc->prebuild();
}

void MEMatteEngine::_warm_pass() {
    if (_warmed || !_proc) return;
    const int side = static_cast<int>(mematte_registry::MIN_SHORT_SIDE);
    const cv::Mat frame = cv::Mat::zeros(side, side, CV_8UC3);
    const cv::Mat trimap = detail::warm_pass_trimap(side);
    const auto started = std::chrono::steady_clock::now();
    try {
        _proc->ensure_loaded();
        (void)_proc->infer_single(frame, trimap, std::nullopt);
    } catch (const std::exception& e) {
        // A lost device is no reason to skip: the load must fail so that the server ends.
        if (is_context_lost(e)) throw;
        _debug(std::string("warm pass skipped (") + e.what() + ")");
        return;
    }
    _warmed = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    _debug(fmt::format("warm pass: {:.2f}s", seconds));
}

void MEMatteEngine::unload() {
    settings_->forget();
    std::unique_ptr<mematte::Processor> held = std::move(_proc);
    _proc.reset();
    _variant.clear();
    _warmed = false;
    weights_read_ = false;
    if (held) {
        try {
            held->unload();
        } catch (...) {
            // The processor is dropped either way.
        }
    }
}

Engine::FramePart MEMatteEngine::frame_parts(const std::vector<Json>& maps) const {
    const Json windows = keyword(maps, "crop_windows");
    if (!windows.is_array()) return {};
    // The preparation reads a windowed frame's picture inside the window alone (and checks
    // the part it was cut to); a window it cannot read is left to it to refuse.
    return [windows](std::size_t index) -> std::optional<cv::Rect> {
        if (index >= windows.size() || windows[index].is_null()) return std::nullopt;
        try {
            const cv::Rect part = part_of_window(crop_window::window_from_json(windows[index]));
            if (part.x >= 0 && part.y >= 0) return part;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
}

FramePrepare MEMatteEngine::frame_preparer(const std::vector<Json>& maps,
                                           const std::function<void(const std::string&)>&) {
    struct Captured {
        Json crop_windows, support_mask_names, mark_names, trimap_bases;
        std::optional<fs::path> support_masks_dir, hint_dir, marks_dir;
        std::shared_ptr<adaptive_trimap::SupportReader> reader;
    };
    auto c = std::make_shared<Captured>();
    c->crop_windows = keyword(maps, "crop_windows");
    c->support_mask_names = keyword(maps, "support_mask_names");
    c->mark_names = keyword(maps, "mark_names");
    c->trimap_bases = keyword(maps, "trimap_bases");
    auto folder = [&](const char* key) -> std::optional<fs::path> {
        const Json v = keyword(maps, key);
        if (v.is_null()) return std::nullopt;
        return fs::path(values::str(v));
    };
    c->support_masks_dir = folder("support_masks_dir");
    c->hint_dir = folder("hint_dir");
    c->marks_dir = folder("marks_dir");
    c->reader = std::make_shared<adaptive_trimap::SupportReader>();

    auto kept_for = [c](std::int64_t index, std::pair<int, int> shape) -> std::optional<cv::Mat> {
        const Json& list = c->trimap_bases;
        if (!list.is_array() || list.empty() || index >= static_cast<std::int64_t>(list.size())) return std::nullopt;
        const Json& entry = list[static_cast<std::size_t>(index)];
        if (!values::truthy(entry)) return std::nullopt;
        return trimap_marks::read_kept_trimap(fs::path(values::str(entry)), shape);
    };
    auto marks_for = [c](std::int64_t index, const std::string& name,
                         std::pair<int, int> shape) -> std::optional<cv::Mat> {
        const Json& list = c->mark_names;
        if (!c->marks_dir || !list.is_array() || list.empty() || index >= static_cast<std::int64_t>(list.size()))
            return std::nullopt;
        const Json& entry = list[static_cast<std::size_t>(index)];
        if (!values::truthy(entry)) return std::nullopt;
        const std::string leaf = values::str(entry);
        if (!safe_leaf_name(leaf)) throw EngineError("the trimap marks map for " + name + " leaves its folder");
        auto map = trimap_marks::read_marks_map(*c->marks_dir / leaf);
        if (!map) throw EngineError("the trimap marks map for " + name + " could not be read");
        if (map->rows != shape.first || map->cols != shape.second)
            throw EngineError("the trimap marks map for " + name + " is " + detail::shape_text(map->rows, map->cols) +
                              ", the plate " + detail::shape_text(shape.first, shape.second));
        return map;
    };
    return [settings = settings_, c, kept_for, marks_for](const FrameItem& item) -> std::any {
        if (!item.mask) throw EngineError("MEMatte needs a mask for " + item.name);
        const cv::Mat& mask = *item.mask;
        // The trimap, the window and the matte are all laid on the plate: a mask of another
        // size would match none of them.
        const cv::Size plate = item.plate_size();
        if (mask.size() != plate)
            throw EngineError("the mask of " + item.name + " is " + detail::size_text(mask.cols, mask.rows) +
                              ", the plate " + detail::size_text(plate.width, plate.height));
        std::optional<crop_window::Window> window;
        if (!c->crop_windows.is_null()) {
            if (!c->crop_windows.is_array() || item.index >= static_cast<std::int64_t>(c->crop_windows.size()))
                throw EngineError("Missing crop window for frame index " + std::to_string(item.index));
            // A frame without a window (an object as large as the plate, or crops off) is
            // matted on the whole plate.
            const Json& entry = c->crop_windows[static_cast<std::size_t>(item.index)];
            if (!entry.is_null()) window = crop_window::window_from_json(entry);
        }
        if (item.part && (!window || *item.part != (part_of_window(*window) & cv::Rect(cv::Point(), plate))))
            throw EngineError("the picture of " + item.name + " was read cut to another part than its window");
        std::optional<fs::path> hint;
        const auto support = support_mask_path(c->support_masks_dir, c->support_mask_names, item.index);
        if (support) {
            const auto number = names::parse_trailing(support->filename().string());
            if (c->hint_dir && number) hint = *c->hint_dir / names::seq_name(*c->hint_dir, *number, "png");
        }
        const std::pair<int, int> shape{mask.rows, mask.cols};
        std::optional<cv::Mat> trimap;
        std::string status;
        if (auto kept = kept_for(item.index, shape)) {
            trimap = std::move(kept);
            status = std::string(trimap_marks::KEPT_STATUS);
        } else {
            const detail::MEMatteSettings::Taken taken = settings->take();
            adaptive_trimap::TrimapRequest request;
            request.mask_path = support;
            request.hint_path = hint;
            request.erode_px =
                taken.widths ? taken.widths->first : static_cast<int>(mematte_registry::DEFAULT_ERODE_PX);
            request.dilate_px =
                taken.widths ? taken.widths->second : static_cast<int>(mematte_registry::DEFAULT_DILATE_PX);
            request.options = taken.adaptive;
            request.reader = c->reader.get();
            request.window = window;
            request.build_fallback = false;
            std::tie(trimap, status) = adaptive_trimap::trimap_for_mask(mask, request);
        }
        if (status.rfind("Fixed fallback:", 0) == 0) trimap.reset();
        std::optional<cv::Mat> marks = marks_for(item.index, item.name, shape);
        if (marks) {
            std::optional<cv::Mat> known;
            if (trimap) known = cv::Mat(mask > 127);
            marks = trimap_marks::settle_carried_background(*marks, trimap, known);
        }
        MEMattePrepared prepared{.window = window, .trimap = trimap, .status = status, .frame = item.frame, .mask = mask,
                                 .marks = marks};
        if (window) {
            // Copies, not views: a view keeps its whole plate-sized picture (a float frame,
            // a mask) alive until the frame's alpha is handed on, and a run holds dozens of
            // frames between the two, none of them counted by the solves' room.
            if (prepared.trimap) prepared.trimap = crop_window::crop(*window, *prepared.trimap).clone();
            if (!item.part) prepared.frame = crop_window::crop(*window, prepared.frame).clone();
            prepared.mask = crop_window::crop(*window, prepared.mask).clone();
            if (prepared.marks) prepared.marks = crop_window::crop(*window, *prepared.marks).clone();
        }
        return prepared;
    };
}

std::int64_t MEMatteEngine::run(const RunArgs& args) {
    const Json kw = bind_keywords(name(), args.keywords,
                                  {"crop_windows", "plate_size", "support_masks_dir", "support_mask_names", "hint_dir",
                                   "marks_dir", "mark_names", "trimap_bases", "local_margin"});
    if (!_proc) throw EngineError("run before load");
    // The readers' file buffers, a few megabytes a frame, come from the heaps while the
    // run lasts, found again by the next frame instead of mapped afresh. Giving the heaps
    // back holds the thread for a dozen milliseconds or more (longer beside a busy
    // machine): a run that succeeds leaves that to after its answer.
    auto reused_buffers = std::make_shared<frame_blocks::Scope>(frame_blocks::Heaps::kept);
    auto state = std::make_shared<MEMatteRunState>();
    const Json plate_size = kw.contains("plate_size") ? kw["plate_size"] : Json(nullptr);
    const Json crop_windows = kw.contains("crop_windows") ? kw["crop_windows"] : Json(nullptr);
    if (!plate_size.is_null()) state->plate = shape_of_plate(plate_size);
    else if (!crop_windows.is_null()) throw EngineError("cropped run without a plate size");
    state->out_dir = args.out_dir;
    if (kw.contains("local_margin") && !kw["local_margin"].is_null())
        state->local_margin = values::to_float(kw["local_margin"]);

    std::optional<std::string> previous;
    std::int64_t marked = 0;
    {
        // Made at the first frame, whose size tells what a piece holds while it waits and
        // is published: the queue's width (and so its backlog of twice that) is what the
        // memory budget holds of them then.
        std::optional<publish_queue::PublishQueue<MEMattePiece>> queue;
        // Frames solved side by side where the processor allows it, as many as solvers()
        // and a cache's share of memory (read at the first frame) hold of what the
        // processor says each takes; their alphas are handed on in frame order, each
        // frame computed as it would be alone. The pool is no wider than the first frame
        // fits that share: each of its threads keeps the memory it freed for its next
        // frame. Declared after the queue, so that a failed run waits for the solves
        // still running before the queue goes.
        bool sized = false;
        int at_once = 1;
        // Frames given to the solvers and not yet handed on, at most (as far as the room
        // holds their solves).
        int in_flight = 1;
        std::int64_t room = 0, held = 0;
        std::optional<worker_pool::WorkerPool> solvers;
        struct Solving {
            MEMattePiece piece;
            std::int64_t index;
            std::int64_t bytes;
            worker_pool::Future<mematte::Solved> alpha;
            cv::Mat frame;
            cv::Mat mask;
            bool from_mask;
        };
        std::deque<Solving> solving;
        // A run that fails drops the frames that have not started.
        struct CancelOnExit {
            std::deque<Solving>& solving;
            ~CancelOnExit() {
                for (Solving& s : solving) s.alpha.cancel();
            }
        } cancel_on_exit{solving};
        // What the processor carries from one frame of the object to the next
        // (Processor::carry), taken up here as the alphas are handed on in frame order, for
        // the frames solved from their mask alone. A frame that does not follow the one
        // before it (another number, another window, or a trimap of its own) starts anew.
        mematte::Carried carried;
        std::optional<std::int64_t> carried_at;
        std::optional<crop_window::Window> carried_window;
        const auto hand_on = [&](MEMattePiece piece, std::int64_t index, const cv::Mat& frame, const cv::Mat& mask,
                                  bool from_mask, const cv::Mat& trust) {
            const std::optional<std::int64_t> number = names::parse_trailing(piece.name);
            const std::int64_t at = number ? *number : index;
            if (!from_mask || !carried_at || *carried_at + 1 != at || carried_window != piece.window) carried = {};
            if (from_mask) {
                piece.alpha = _proc->carry(frame, mask, piece.alpha, carried, trust);
                carried_at = at;
                carried_window = piece.window;
            } else {
                carried_at.reset();
            }
            const std::string frame_name = piece.name;
            queue->put(std::move(piece));
            if (args.on_frame) args.on_frame(index + 1, frame_name);
        };
        const auto hand_on_first = [&] {
            Solving done = std::move(solving.front());
            solving.pop_front();
            held -= done.bytes;
            mematte::Solved solved = done.alpha.wait();
            done.piece.alpha = std::move(solved.alpha);
            hand_on(std::move(done.piece), done.index, done.frame, done.mask, done.from_mask, solved.trust);
        };
        while (std::optional<FrameItem> item = args.source()) {
            if (!item->prepared.has_value() || item->prepared.type() != typeid(MEMattePrepared))
                throw TypeError("MEMatte takes frame records of five elements with its own preparation");
            MEMattePrepared prepared = std::any_cast<MEMattePrepared>(std::move(item->prepared));
            if (!previous || *previous != prepared.status) {
                if (args.on_status)
                    args.on_status(tsy_text::tr(
                        "Adaptive trimap - {frame}: {status}",
                        "{frame} is a frame's file name; {status} says how its trimap was made (in English: the app "
                        "reads it).",
                        Json{{"frame", item->name}, {"status", prepared.status}}));
            }
            previous = prepared.status;
            std::optional<cv::Mat> trimap = prepared.trimap;
            std::optional<cv::Mat> base;
            if (prepared.marks) {
                if (!trimap) trimap = _proc->trimap_for(prepared.mask);
                base = trimap->clone();
                trimap = trimap_marks::apply_marks_map(*trimap, *prepared.marks);
                ++marked;
                std::string counts;
                for (const auto& [kind, n] : trimap_marks::painted_pixels(*prepared.marks))
                    counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(n);
                _debug(item->name + ": trimap marks painted " + counts + " px");
            }
            const std::optional<std::pair<int, int>> within =
                prepared.window ? state->plate : std::optional<std::pair<int, int>>();
            if (trimap) _proc->ensure_loaded();
            auto infer = [proc = _proc.get(), frame = prepared.frame, mask = prepared.mask, trimap, within] {
                if (!trimap) return proc->solve_from_mask(frame, mask, "matting_host", within);
                return mematte::Solved{proc->infer_single(frame, *trimap, within), cv::Mat()};
            };
            MEMattePiece piece{.name = item->name, .alpha = {}, .window = prepared.window, .trimap = trimap,
                               .base_trimap = base, .marks = prepared.marks};
            const std::int64_t bytes = _proc->concurrent_bytes(prepared.frame, trimap ? &*trimap : nullptr);
            if (!sized) {
                sized = true;
                const int cores = MEMatteEngine::solvers();
                if (cores > 1 && bytes > 0) {
                    room = frame_store::budget_bytes();
                    at_once = static_cast<int>(std::clamp<std::int64_t>(room / bytes, 1, cores));
                }
                if (at_once > 1) {
                    solvers.emplace(static_cast<std::size_t>(at_once), "mematte-solve",
                                    cpu_budget::pool_initializer(cpu_budget::Kind::MEMATTE_SOLVE));
                    in_flight = FRAMES_PER_SOLVER * at_once;
                }
                // Frames solved side by side come out as fast as those solves: as many
                // publishers as solvers (as far as the memory holds their pieces), so
                // that a narrower pool does not pace the solves through the backlog. On
                // a machine shared with other work the solvers would otherwise stand
                // waiting for room while the other processes take their cores.
                // A piece is laid back on the whole plate as it is published, however little
                // of it the reader decoded.
                const cv::Size plate = item->plate_size();
                const std::int64_t piece_bytes = static_cast<std::int64_t>(plate.area()) * PUBLISH_BYTES_PER_PIXEL;
                const int publishers =
                    std::max(cpu_budget::workers_within(cpu_budget::Kind::MEMATTE_PUBLISH, piece_bytes, 3),
                             at_once > 1 ? cpu_budget::workers_within(cpu_budget::Kind::MEMATTE_SOLVE, piece_bytes, 3,
                                                                      at_once)
                                         : 1);
                queue.emplace([state](MEMattePiece& piece) { detail::publish(*state, piece); }, "mematte-publish",
                              publishers);
            }
            if (!solvers) {
                mematte::Solved solved = infer();
                piece.alpha = std::move(solved.alpha);
                hand_on(std::move(piece), item->index, prepared.frame, prepared.mask, !trimap, solved.trust);
                continue;
            }
            // A frame that needs more than the room is solved alone.
            while (!solving.empty() && (static_cast<int>(solving.size()) >= in_flight || held + bytes > room))
                hand_on_first();
            held += bytes;
            solving.push_back(Solving{.piece = std::move(piece),
                                      .index = item->index,
                                      .bytes = bytes,
                                      .alpha = solvers->submit(std::move(infer)),
                                      .frame = prepared.frame,
                                      .mask = prepared.mask,
                                      .from_mask = !trimap});
        }
        while (!solving.empty()) hand_on_first();
        if (queue) queue->close();
    }
    if (marked > 0) _debug("run done: operator trimap marks on " + std::to_string(marked) + " frames");
    if (args.keep_until_answered) args.keep_until_answered(std::move(reused_buffers));
    return state->written;
}

}  // namespace tsy::alphahost
