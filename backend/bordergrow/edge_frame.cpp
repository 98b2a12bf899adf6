#include "backend/bordergrow/edge_frame.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/despill/despill_gpu.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/despill/despill_registry.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/bordergrow/image/validators.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/rebuild/body_colour_projection.h"
#include "backend/bordergrow/squeeze/colour_slice.h"
#include "backend/bordergrow/rebuild/core_rebuild.h"
#include "backend/bordergrow/despill/despill_protections.h"
#include "backend/bordergrow/squeeze/edge_soft_slice.h"
#include "backend/bordergrow/rebuild/foreground_extension.h"
#include "backend/bordergrow/nearest_fill.h"
#include "backend/bordergrow/plane_ops.h"
#include "backend/bordergrow/squeeze/slice_guide.h"
#include "backend/bordergrow/squeeze/squeeze_cache.h"
#include "backend/bordergrow/squeeze/two_colour.h"

namespace tsy::bordergrow {

using despill_cache::EdgeExtendWorkCache;
using despill_cache::WorkMap;

namespace detail {
namespace {

std::mutex gpu_test_mutex;
GpuTest gpu_test = [] { return despill_gpu::gpu_available(); };

}  // namespace

GpuTest set_despill_gpu_test(GpuTest test) {
    std::lock_guard<std::mutex> lock(gpu_test_mutex);
    GpuTest previous = std::move(gpu_test);
    gpu_test = test ? std::move(test) : GpuTest([] { return despill_gpu::gpu_available(); });
    return previous;
}

}  // namespace detail

namespace {

std::atomic<std::uint64_t> next_matte_id{1};

// Times the stages of one call into its "profile" record and polls for cancellation.
class LapTimer {
public:
    explicit LapTimer(WorkMap& extra) : extra_(extra), last_(std::chrono::steady_clock::now()) {}

    void operator()(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        profile(extra_)[name] = values::round_to(ms, 1);
        last_ = now;
        if (const auto* cancel = extra_.find<std::function<void()>>("check_cancel"); cancel && *cancel) (*cancel)();
    }

    static Json& profile(WorkMap& extra) {
        if (Json* p = extra.find<Json>("profile")) return *p;
        return extra.set("profile", Json::object());
    }

private:
    WorkMap& extra_;
    std::chrono::steady_clock::time_point last_;
};

void append_built(WorkMap& extra, const std::string& piece) {
    Json& profile = LapTimer::profile(extra);
    const std::string before = profile.contains("built") ? profile["built"].get<std::string>() : std::string();
    profile["built"] = before + " " + piece;
}

bool flag(const WorkMap& extra, const std::string& key, bool missing) {
    if (!extra.contains(key)) return missing;
    try {
        return *extra.find<bool>(key);
    } catch (const TypeError&) {
        return values::truthy(*extra.find<Json>(key));
    }
}

std::string modes_repr(const std::array<std::string_view, 2>& modes) {
    return values::tuple_repr({Json(std::string(modes[0])), Json(std::string(modes[1]))});
}

void check_mode(const Json& value, const std::array<std::string_view, 2>& modes, const char* what) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s == modes[0] || s == modes[1]) return;
    }
    throw RuzevuzidError(std::string("unknown ") + what + " " + values::repr(value) + " (known: " +
                         modes_repr(modes) + ")");
}

// The plate as float32 H x W x 3: the caller's own data when it is float32 with three
// channels, else a conversion (of the first three channels).
cv::Mat read_plate(const cv::Mat& plate_rgb) {
    cv::Mat p = plate_rgb;
    if (p.dims == 3 && p.channels() == 1 && p.isContinuous())
        p = cv::Mat(p.size[0], p.size[1], CV_MAKETYPE(p.depth(), p.size[2]), p.data);
    if (p.depth() != CV_32F) p.convertTo(p, CV_MAKETYPE(CV_32F, p.channels()));
    if (p.dims != 2 || p.channels() < 3) throw RuzevuzidError("plate_rgb must be [H, W, 3], got " + shape_repr(p));
    if (p.channels() > 3) {
        cv::Mat three(p.size(), CV_32FC3);
        cv::mixChannels(std::vector<cv::Mat>{p}, std::vector<cv::Mat>{three}, std::vector<int>{0, 0, 1, 1, 2, 2});
        p = three;
    }
    return p;
}

// The rows and columns of a matte as given (H x W, H x W x C, or a three-dimensional
// H x W x 1).
std::pair<int, int> matte_rows_cols(const cv::Mat& alpha) {
    if (alpha.dims == 3) return {alpha.size[0], alpha.size[1]};
    return {alpha.rows, alpha.cols};
}

// The working matte: kept in `extra` while its rows and columns match the given matte's.
cv::Mat working_matte(WorkMap& extra, const cv::Mat& alpha) {
    const auto [rows, cols] = matte_rows_cols(alpha);
    if (const cv::Mat* kept = extra.find<cv::Mat>("alpha_out"); kept && kept->rows == rows && kept->cols == cols) {
        if (!extra.contains(detail::ALPHA_OUT_ID)) extra.set(detail::ALPHA_OUT_ID, next_matte_id++);
        return *kept;
    }
    // A float32 matte is clipped from where it is: the caller's copy is left alone.
    cv::Mat given = alpha;
    if (given.depth() != CV_32F) alpha.convertTo(given, CV_32F);
    cv::Mat a;
    cv::max(given, 0.0, a);
    cv::min(a, 1.0, a);
    cv::Mat plane = validators::one_plane(a);
    if (plane.depth() != CV_32F) plane.convertTo(plane, CV_32F);
    extra.set("alpha_out", plane);
    extra.set(detail::ALPHA_OUT_ID, next_matte_id++);
    extra.erase("window");
    return plane;
}

cv::Rect rect_of(const Window& w) { return {w.x0, w.y0, w.x1 - w.x0, w.y1 - w.y0}; }

bool any_of(const cv::Mat& mask) { return cv::countNonZero(mask) > 0; }

despill_params::DespillParams parse(const DespillOption& option) {
    if (const auto* parsed = std::get_if<despill_params::DespillParams>(&option))
        return despill_params::parse_despill_params(*parsed);
    return despill_params::parse_despill_params(std::get<Json>(option));
}

}  // namespace

std::string shape_repr(const std::vector<int>& sizes) {
    std::vector<Json> items(sizes.begin(), sizes.end());
    return values::tuple_repr(items);
}

std::string shape_repr(const cv::Mat& m) {
    std::vector<int> sizes(m.size.p, m.size.p + m.dims);
    if (m.channels() > 1) sizes.push_back(m.channels());
    return shape_repr(sizes);
}

std::string _despill_backend() {
    detail::GpuTest test;
    {
        std::lock_guard<std::mutex> lock(detail::gpu_test_mutex);
        test = detail::gpu_test;
    }
    try {
        return test() ? "cuda" : "cpu";
    } catch (const std::exception&) {
        return "cpu";
    }
}

std::optional<cv::Mat> _plate_despill_for_matte(WorkMap& extra, const Json& fill_key, const Window& win,
                                                const cv::Mat& matte, const cv::Mat& alpha_out) {
    const auto* entry = extra.find<PlateDespillWindow>("plate_despill_window");
    if (!entry) return std::nullopt;
    if (!despill_cache::keys_equal(entry->key, fill_key) || !(entry->win == win)) return std::nullopt;
    const cv::Rect r = rect_of(win) & cv::Rect(0, 0, alpha_out.cols, alpha_out.rows);
    const cv::Mat cut = alpha_out(r);
    const cv::Mat& d = entry->despilled;
    if (d.rows != matte.rows || d.cols != matte.cols || d.rows != cut.rows || d.cols != cut.cols)
        return std::nullopt;
    if (matte.type() != cut.type()) return std::nullopt;
    cv::Mat same;
    cv::compare(matte, cut, same, cv::CMP_EQ);  // NaN compares unequal
    if (cv::countNonZero(same.reshape(1)) != static_cast<int>(same.total() * same.channels())) return std::nullopt;
    return d;
}

int solve_margin(double extend_px) {
    return detail::SOLVE_CONTEXT_PX + std::max<int>(EXTEND_PX_MAX, static_cast<int>(std::trunc(extend_px)));
}

namespace {

// The truth values the caller steers a frame with, read from `extra` once at the start of
// the frame.
struct FrameFlags {
    bool edge_map_only = false;
    bool want_result = true;
    bool reuse_output = false;
    bool want_input = true;
    bool want_edge_blur = false;
    bool into_plate = false;

    static FrameFlags read(const WorkMap& extra) {
        return {.edge_map_only = flag(extra, "edge_map_only", false),
                .want_result = flag(extra, "want_result", true),
                .reuse_output = flag(extra, "reuse_output", false),
                .want_input = flag(extra, "want_input", true),
                .want_edge_blur = flag(extra, "want_edge_blur", false),
                .into_plate = flag(extra, "into_plate", false)};
    }
};

using FrameResult = std::pair<cv::Mat, cv::Mat>;

// One call of process_edge_extend_frame: the inputs, the frame's working values, and one
// method per stage. The stages run in the order of run() and hand each other their values
// through the members; the three early exits answer in place of the rest.
class EdgeFrameCall {
public:
    EdgeFrameCall(const cv::Mat& plate_rgb, const cv::Mat& alpha, const EdgeExtendOptions& options)
        : o(options), plate_rgb(plate_rgb), alpha(alpha), cache(options.cache),
          extra(cache ? cache->extra : local), lap(start_profile(extra)), flags(FrameFlags::read(extra)) {}
    EdgeFrameCall(const EdgeFrameCall&) = delete;
    EdgeFrameCall& operator=(const EdgeFrameCall&) = delete;

    FrameResult run() {
        check_inputs();
        prepare_despill();
        find_window();
        despill_plate();
        if (auto done = edge_map_exit()) return *done;
        if (auto done = input_only_exit()) return *done;
        if (!win) return no_subject_exit();
        make_window_matte();
        solve_foreground();
        blur_and_squeeze();
        choose_output_buffer();
        rebuild_rim();
        protect_despill();
        extend_colour();
        fill_outside();
        record_changes();
        write_output();
        keep_input_picture();
        return finish();
    }

private:
    // Clears what a frame must not carry over and starts its profile; the lap timer starts
    // after this.
    static WorkMap& start_profile(WorkMap& extra) {
        extra.erase("slice_guide");
        extra.set("profile", Json::object());
        return extra;
    }

    // Checks, in this order: the encoding, the two modes, the plate, the working matte
    // against the plate.
    void check_inputs() {
        transfer = transfer_for(o.plate_encoding);
        check_mode(o.edge_slice, EDGE_SLICE_MODES, "edge_slice");
        check_mode(o.rim_join, RIM_JOIN_MODES, "rim_join");
        plate = read_plate(plate_rgb);
        alpha_out = working_matte(extra, alpha);
        if (alpha_out.rows != plate.rows || alpha_out.cols != plate.cols)
            throw RuzevuzidError("alpha " + shape_repr(alpha_out) + " does not match the plate " +
                                 shape_repr(std::vector<int>{plate.rows, plate.cols}));
        alpha_id = extra.at<std::uint64_t>(detail::ALPHA_OUT_ID);
    }

    // The prepared despill: the work cache, then the process-wide table, then a preparation.
    void prepare_despill() {
        despill_settings = parse(o.despill);
        live_mix = despill_settings.selected_mix();
        prep_key = despill_apply::despill_prepare_key(despill_settings,
                                                      {.transfer = transfer, .backend = _despill_backend()});
        prepared = cache ? cache->get_prepared(prep_key) : nullptr;
        if (!prepared) {
            prepared = detail::PREPARED_DESPILL.lookup(prep_key);
            if (!prepared) {
                prepared = despill_apply::prepare_despill(despill_settings,
                                                          {.transfer = transfer, .backend = _despill_backend()});
                detail::PREPARED_DESPILL.insert(prep_key, prepared);
                if (cache) cache->set_prepared(prep_key, prepared);
            }
        }
        plate_stage = prepared->stage == despill_registry::STAGE_PLATE && prepared->status != "disabled" &&
                      live_mix > 0.0;
        picked = plate_stage && despill_settings.protect_params().picked_colours;
        normals = plate_stage && despill_settings.protect_params().core_normals;
    }

    // The subject window, kept with the margin it was found for.
    void find_window() {
        work_plate = plate;
        const int margin = solve_margin(o.extend_px);
        const WindowMemo* memo = extra.find<WindowMemo>("window");
        if (!memo || memo->margin != margin)
            memo = &extra.set("window", WindowMemo{margin, subject_window(alpha_out, margin)});
        win = memo->win;
    }

    // The plate despill over the whole plate; its key becomes the frame's fill key.
    void despill_plate() {
        if (plate_stage) {
            const despill_params::ProtectParams protect = despill_settings.protect_params();
            const Json dsp_key =
                Json::array({"foreground_v2", prep_key, live_mix, Json::array({"skin_alpha", alpha_id})});
            std::optional<cv::Mat> kept = cache ? cache->get_despilled(dsp_key) : std::nullopt;
            if (kept) {
                work_plate = *kept;
            } else {
                work_plate =
                    despill_apply::apply_plate_despill(plate, *prepared, {.mix = live_mix, .alpha = alpha_out});
                if (protect.core_normals && win)
                    extra.set("plate_despill_window",
                              PlateDespillWindow{dsp_key, *win, work_plate(rect_of(*win)).clone()});
                if (cache) cache->set_despilled(dsp_key, work_plate);
            }
            fill_key = dsp_key;
        }
        lap("despill");
    }

    // The edge map alone: the blur of the window's matte, and the plate as it stands.
    std::optional<FrameResult> edge_map_exit() {
        if (!flags.edge_map_only || !win) return std::nullopt;
        const cv::Mat matte = alpha_out(rect_of(*win));
        const ArrayModule device = edge_extend_gpu::device();
        const cv::Mat blur = _squeeze_blur(extra, plate(rect_of(*win)), matte,
                                           {.window = *win, .transfer = transfer, .fill_key = nullptr, .xp = device});
        extra.set("edge_blur", EdgeBlurMemo{*win, matte, blur});
        extra.set("fill_key", fill_key);
        extra.set("work_plate", work_plate);
        extra.set("touched", cv::Mat());
        lap("edge_map");
        if (cache) cache->_enforce_budget();
        return FrameResult{work_plate, alpha_out};
    }

    // The input picture alone, when there is nothing to despill either.
    std::optional<FrameResult> input_only_exit() {
        if (flags.want_result || plate_stage || !win) return std::nullopt;
        extra.set("work_plate", work_plate);
        extra.set("fill_key", fill_key);
        extra.set("touched", cv::Mat());
        if (flags.reuse_output) return FrameResult{work_plate, alpha_out};
        return FrameResult{work_plate.clone(), alpha_out};
    }

    // No subject: the plate as it is.
    FrameResult no_subject_exit() {
        extra.set("work_plate", work_plate);
        extra.set("fill_key", fill_key);
        return {plate_given_up() ? work_plate : work_plate.clone(), alpha_out};
    }

    // Whether the answer may be the caller's own plate: it gave the plate up ("into_plate")
    // and the work plate is that very picture (no despill made another), so a copy of it
    // would be the same pixels made again.
    bool plate_given_up() const {
        return flags.into_plate && !flags.reuse_output && !flags.want_input && work_plate.data == plate_rgb.data &&
               work_plate.type() == CV_32FC3;
    }

    // The working matte of the window: band width, density slice, thin-matte lift; then
    // the key the foreground solve is kept under.
    void make_window_matte() {
        box = rect_of(*win);
        p_win = plate(box);
        const cv::Mat a_view = alpha_out(box);
        const bool density = o.edge_slice == EDGE_SLICE_DENSITY;
        hard_dial = o.edge_shift;
        soft_dial = o.soft_shift;
        // A window without a solid or an empty pixel has no band to measure: its distances
        // would be the distance transform's no-source value and the slice would erase a
        // translucent subject's soft edge.
        const bool has_band = any_of(detail::compare_mask(a_view, detail::Cmp::ge, detail::SOLID_THR)) &&
                              any_of(detail::compare_mask(a_view, detail::Cmp::le, 0.0));
        const bool slicing = density && hard_dial != 0.0 && has_band;
        if (o.edge_slice == EDGE_SLICE_COLOUR && (hard_dial < 0.0 || soft_dial < 0.0))
            squeeze_key = Json::array({hard_dial, soft_dial, soft_dial < 0.0 ? Json(o.soft_from) : Json(nullptr)});
        const Json win_key = window_key(*win);
        cv::Mat travel;
        if (slicing) {
            // Keyed by the window as well: a margin that moves the window must not find the
            // previous window's map.
            const Json width_key = Json::array({transfer, nullptr, win_key});
            std::optional<cv::Mat> width = cache ? cache->get_band_width(width_key) : std::nullopt;
            if (!width) {
                append_built(extra, "width");
                width = edge_band_width(p_win, a_view, {.transfer = transfer});
                if (cache) cache->set_band_width(width_key, *width);
            }
            travel = slice_travel(*width, hard_dial);
        }
        a_key = Json::array({density ? hard_dial : 0.0, o.lift_thin, transfer, nullptr, win_key});
        lap("width");
        if (std::optional<cv::Mat> kept = cache ? cache->get_alpha_work(a_key) : std::nullopt) {
            a_win = *kept;
        } else {
            a_win = a_view;
            if (slicing) a_win = slice_matte_density(a_win, travel);
            if (o.lift_thin) a_win = lift_thin_alpha(p_win, a_win, {.transfer = transfer});
            if (cache) cache->set_alpha_work(a_key, a_win);
        }
        solver_key = Json::array({Json::array({"raw_plate_v2"}), a_key, o.method ? Json(*o.method) : Json(nullptr),
                                  o.regularization, transfer, true, o.background_rgb.has_value()});
        lap("matte");
    }

    // The foreground solve over the window: kept in the work cache, else estimated, or
    // unmixed against the given background.
    void solve_foreground() {
        // The estimate's background is read only by the rim's rebuild and the preview's input
        // picture: a frame that makes neither is not given one (its encode costs as much as
        // the foreground's). A kept solve without one does not serve a frame that reads it.
        const bool wants_background = o.rebuild_edge > 0.0 || flags.want_input;
        std::optional<despill_cache::SolverRecord> solve = cache ? cache->get_solver(solver_key) : std::nullopt;
        if (solve && wants_background && !o.background_rgb && solve->bg_win.empty() && !solve->fg_win.empty())
            solve.reset();
        cached_solve = solve.has_value();
        if (!solve) {
            append_built(extra, "solve");
            despill_cache::SolverRecord made;
            if (!o.background_rgb) {
                Json report = Json::object();
                auto [raw, bg] = foreground_estimation::estimate_foreground(
                    p_win, a_win,
                    {.method = o.method, .regularization = o.regularization, .transfer = transfer,
                     .return_background = wants_background, .encode_clear = false, .report = &report});
                extra.set("solver_report", report);
                made.bg_win = bg;
                made.fg_win = _outside_is_the_plate(raw, a_win, p_win);
                // The raw solve is read with the plate over its clear pixels, which the
                // estimate left unencoded.
                made.fg_raw = made.fg_win;
            } else {
                const cv::Mat& given = *o.background_rgb;
                if (given.dims != 2 || given.channels() < 3)
                    throw ValueError("background_rgb must be [H, W, 3], got " + shape_repr(given));
                cv::Mat bg;
                given.convertTo(bg, CV_MAKETYPE(CV_32F, given.channels()));
                if (bg.channels() > 3) {
                    cv::Mat three(bg.size(), CV_32FC3);
                    cv::mixChannels(std::vector<cv::Mat>{bg}, std::vector<cv::Mat>{three},
                                    std::vector<int>{0, 0, 1, 1, 2, 2});
                    bg = three;
                }
                if (bg.rows != plate.rows || bg.cols != plate.cols)
                    cv::resize(bg, bg, {plate.cols, plate.rows}, 0, 0, cv::INTER_CUBIC);
                made.bg_win = bg(box);
                made.fg_raw = foreground_estimation::unmix_with_background(p_win, a_win, made.bg_win, transfer);
                made.fg_win = _outside_is_the_plate(made.fg_raw, a_win, p_win);
                Json report = Json::object();
                report["method"] = "known_background";
                report["device"] = "cpu";
                report["iterations"] = nullptr;
                report["pymatting"] = nullptr;
                extra.set("solver_report", report);
            }
            if (cache) cache->set_solver(solver_key, made);
            solve = made;
        }
        lap("solve");
        fg_win = solve->fg_win;
        bg_win = solve->bg_win;
        fg_raw = solve->fg_raw;
    }

    // The edge blur (on request or for the soft dial) and the colour squeeze of the window.
    void blur_and_squeeze() {
        matte_win = alpha_out(box);
        extra.erase("edge_blur");
        if (!squeeze_key.is_null() || flags.want_edge_blur) {
            xp = edge_extend_gpu::device();
            const Json keep_key = Json::array({solver_key, module_name(xp)});
            SqueezeKeep* kept = extra.find<SqueezeKeep>("squeeze_keep");
            if (!kept || !despill_cache::keys_equal(kept->key, keep_key))
                kept = &extra.set("squeeze_keep", SqueezeKeep{keep_key, std::make_shared<WorkMap>()});
            const despill_cache::FieldCachePtr geometry = _squeeze_geometry(extra, *win, xp);
            if (flags.want_edge_blur || soft_dial < 0.0)
                kept->store->set("blur",
                                 _squeeze_blur(extra, p_win, matte_win,
                                               {.window = *win, .transfer = transfer, .fill_key = nullptr, .xp = xp}));
            if (flags.want_edge_blur)
                extra.set("edge_blur", EdgeBlurMemo{*win, matte_win, kept->store->at<cv::Mat>("blur")});
            if (!squeeze_key.is_null()) {
                const Json slice_key = Json::array({solver_key, squeeze_key});
                const ColourSliceResult* cached_slice = extra.find<ColourSliceResult>("colour_slice_result");
                if (!cached_slice || !despill_cache::keys_equal(cached_slice->key, slice_key)) {
                    append_built(extra, "squeeze");
                    const bool linear = transfer == "linear";
                    const cv::Mat fg_lin = linear ? fg_raw : color_utils::to_linear(fg_raw, transfer);
                    const cv::Mat p_lin = linear ? p_win : color_utils::to_linear(p_win, transfer);
                    auto [colour, squeezed] = edge_soft_slice::squeeze(
                        fg_lin, matte_win, p_lin,
                        {.hard = hard_dial, .soft = soft_dial, .soft_from = o.soft_from, .xp = xp,
                         .keep = kept->store.get(), .geometry = geometry});
                    cached_slice = &extra.set(
                        "colour_slice_result",
                        ColourSliceResult{slice_key, linear ? colour : color_utils::from_linear(colour, transfer),
                                          squeezed});
                }
                matte_win = a_win = cached_slice->matte;
                fg_win = _outside_is_the_plate(cached_slice->colour, a_win, p_win, {.copy = true});
            }
        }
        lap("slice");
    }

    // The kept output buffer when it fits the work plate and the fill key, else none.
    cv::Mat fitting_buffer() const {
        if (!flags.reuse_output) return cv::Mat();
        const cv::Mat* out = extra.find<cv::Mat>("out");
        if (!out || out->size != work_plate.size || out->type() != work_plate.type()) return cv::Mat();
        const Json* out_fill = extra.find<Json>("out_fill");
        if (!despill_cache::keys_equal(out_fill ? *out_fill : Json(nullptr), fill_key)) return cv::Mat();
        return *out;
    }

    // What changed since the previous frame decides whether the whole window counts as
    // touched; the rebuild writes into the kept output buffer when there is one.
    void choose_output_buffer() {
        const Json* previous_fill = extra.find<Json>("fill_key");
        whole_now = !cached_solve || !squeeze_key.is_null() || flag(extra, "squeezed", false) ||
                    !despill_cache::keys_equal(previous_fill ? *previous_fill : Json(nullptr), fill_key);
        extra.set("squeezed", !squeeze_key.is_null());
        marks = cv::Mat::zeros(a_win.rows, a_win.cols, CV_8U);
        owned = !squeeze_key.is_null();
        const cv::Mat frame_buf = fitting_buffer();
        rebuild_out = frame_buf.empty() ? cv::Mat() : frame_buf(box);
    }

    // The body colour projection from the core groups, kept in the work cache.
    std::optional<BodyColourTarget> project_body_colour() {
        const Json rim_key = Json::array({solver_key, a_key, squeeze_key});
        std::optional<BodyColourTarget> projection;
        if (cache) {
            if (const auto kept = cache->get_rim(rim_key); kept && kept->has_value())
                projection = std::any_cast<const BodyColourTarget&>(*kept);
        }
        if (!projection) {
            append_built(extra, "projection");
            cv::Mat core_now;
            cv::compare(a_win, detail::SOLID_THR, core_now, cv::CMP_GE);
            core_now /= 255;
            const Json groups_key = Json::array({nullptr, transfer});
            const GroupsEntry* groups = extra.find<GroupsEntry>("groups");
            if (!groups || !despill_cache::keys_equal(groups->key, groups_key) ||
                !same_mask(groups->solid, core_now)) {
                groups = nullptr;
                std::optional<CoreGroups> built = detail::staged_core_groups(p_win, a_win, {.transfer = transfer});
                if (built) {
                    append_built(extra, "groups");
                    groups = &extra.set("groups", GroupsEntry{groups_key, core_now, std::move(built)});
                }
            }
            projection = body_colour_projection(fg_win, a_win, p_win,
                                                {.transfer = transfer,
                                                 .groups = groups && groups->grouping ? &*groups->grouping : nullptr,
                                                 .check_cancel = cancel_hook()});
            if (cache) cache->set_rim(rim_key, projection ? std::any(*projection) : std::any());
        }
        lap("projection");
        return projection;
    }

    // The rim rebuilt from the core, with the body colour projection when there is a
    // background to rebuild against.
    void rebuild_rim() {
        whole_extend = static_cast<int>(std::trunc(o.extend_px));
        rebuild_dial = o.rebuild_edge;
        join = o.rim_join.get<std::string>();
        if (flags.want_result) {
            cv::Mat rebuilt;
            RebuildOptions rebuild{.plate_rgb = &p_win, .background_rgb = &bg_win, .transfer = transfer,
                                   .join = join, .out = rebuild_out.empty() ? nullptr : &rebuild_out};
            if (rebuild_dial > 0.0 && !bg_win.empty()) {
                const std::optional<BodyColourTarget> projection = project_body_colour();
                rebuild.projection = projection ? &*projection : nullptr;
                rebuilt = rebuild_edge_from_core(fg_win, a_win, rebuild_dial, whole_extend, rebuild);
                if (rebuilt.data != fg_win.data) {
                    owned = true;
                    if (projection) marks |= projection->where;
                    else marks.setTo(1);
                }
            } else {
                rebuilt = rebuild_edge_from_core(fg_win, a_win, rebuild_dial, whole_extend, rebuild);
                if (rebuilt.data != fg_win.data) {
                    owned = true;
                    marks.setTo(1);
                }
            }
            fg_win = rebuilt;
        }
        lap("rebuild");
    }

    // The despill of the foreground: plain, or with the core normals or the picked colours
    // protected.
    void protect_despill() {
        if (!plate_stage) return;
        const despill_params::ProtectParams protect = despill_settings.protect_params();
        const Json rim_signature = flags.want_result && rebuild_dial > 0.0
                                       ? Json::array({rebuild_dial, join, whole_extend, !bg_win.empty()})
                                       : Json(nullptr);
        const Json colour_key = Json::array({solver_key, squeeze_key, rim_signature});
        if (normals) {
            const std::optional<cv::Mat> raw = _plate_despill_for_matte(extra, fill_key, *win, matte_win, alpha_out);
            fg_win = _protect_core_normals(fg_win, matte_win, plate(box), *prepared, live_mix,
                                           {.cache = cache, .key = Json::array({colour_key, fill_key}),
                                            .check_cancel = cancel_hook(), .raw_despill = raw});
        } else if (picked) {
            fg_win = _protect_picked_colours(fg_win, matte_win, p_win, protect, *prepared, live_mix,
                                             {.transfer = transfer, .cache = cache, .extra = &extra,
                                              .profile = &LapTimer::profile(extra), .colour_key = colour_key,
                                              .fill_key = nullptr});
        } else {
            fg_win = despill_apply::apply_plate_despill(fg_win, *prepared, {.mix = live_mix, .alpha = matte_win});
        }
        owned = true;
        whole_now = true;
        lap("protect");
    }

    // The colour extension by the nearest known colour.
    void extend_colour() {
        n_extend = flags.want_result ? whole_extend : 0;
        if (n_extend > 0) {
            nearest = extra.find<NearestEntry>("nearest");
            const Json soft_signature =
                !squeeze_key.is_null() && soft_dial < 0.0
                    ? Json::array({soft_dial, o.soft_from, fill_key, transfer, module_name(xp)})
                    : Json(nullptr);
            const Json matte_key = Json::array({a_key, soft_signature});
            if (!nearest || !despill_cache::keys_equal(nearest->key, matte_key)) {
                cv::Mat known;
                cv::compare(a_win, 0.0, known, cv::CMP_GT);
                known /= 255;
                const cv::Mat* previous = extra.find<cv::Mat>("nearest_known");
                NearestEntry entry{matte_key, std::nullopt};
                if (nearest && previous && same_mask(*previous, known)) {
                    entry.answer = nearest->answer;
                } else {
                    const int on = cv::countNonZero(known);
                    if (on > 0 && on < static_cast<int>(known.total())) entry.answer = nearest_index(known);
                    extra.set("nearest_known", known);
                }
                nearest = &extra.set("nearest", std::move(entry));
            }
            if (nearest->answer) {
                fg_win = extend_foreground(fg_win, a_win, n_extend, {.nearest = nearest->answer, .inplace = owned});
                owned = true;
            }
        }
        lap("extend");
        extended = n_extend > 0 && nearest && nearest->answer;
    }

    // Outside the matte, beyond the extension, the despilled plate.
    void fill_outside() {
        p_fill = work_plate(box);
        if (!plate_stage) return;
        cv::Mat outside;
        cv::compare(a_win, 0.0, outside, cv::CMP_LE);
        if (extended) {
            cv::Mat far;
            cv::compare(nearest->answer->dist, static_cast<double>(n_extend), far, cv::CMP_GT);
            outside &= far;
        }
        if (cv::countNonZero(outside) > 0) {
            if (!owned) {
                fg_win = fg_win.clone();
                owned = true;
            }
            p_fill.copyTo(fg_win, outside);
        }
    }

    // The marks of the extension, and what changed since the previous frame.
    void record_changes() {
        if (extended) {
            cv::Mat ring, near;
            cv::compare(a_win, 0.0, ring, cv::CMP_LE);
            cv::compare(nearest->answer->dist, static_cast<double>(n_extend), near, cv::CMP_LE);
            ring &= near;
            marks.setTo(1, ring);
        }
        const cv::Mat* previous_marks = extra.find<cv::Mat>("marks");
        if (whole_now || !previous_marks) {
            extra.set("touched", cv::Mat());
        } else {
            cv::Mat touched = marks | *previous_marks;
            extra.set("touched", touched);
        }
        extra.set("marks", marks);
    }

    // The finished window over a copy of the work plate, or over the kept output buffer.
    void write_output() {
        if (flags.reuse_output) {
            const cv::Mat* out = extra.find<cv::Mat>("out");
            const Json* out_fill = extra.find<Json>("out_fill");
            if (out && out->size == work_plate.size && out->type() == work_plate.type() &&
                despill_cache::keys_equal(out_fill ? *out_fill : Json(nullptr), fill_key))
                fg = *out;
        }
        if (fg.empty()) {
            fg = plate_given_up() ? work_plate : detail::copy_of(work_plate);
            if (flags.reuse_output) {
                extra.set("out", fg);
                extra.set("out_fill", fill_key);
            }
        }
        cv::Mat fg_region = fg(box);
        if (fg_win.data != fg_region.data) detail::copy_into(fg_win, fg_region);
        extra.set("fill_key", fill_key);
    }

    // The preview's input picture, for a frame run with a work cache.
    void keep_input_picture() {
        if (!cache) return;
        if (plate_stage && flags.want_input) {
            cv::Mat shown = work_plate.clone();
            const cv::Mat clean_bg = despill_apply::apply_plate_despill(bg_win, *prepared, {.mix = live_mix});
            cv::Mat coverage;
            cv::merge(std::vector<cv::Mat>{matte_win, matte_win, matte_win}, coverage);
            cv::Mat composite = coverage.mul(fg_win) + (cv::Scalar::all(1.0) - coverage).mul(clean_bg);
            cv::min(cv::max(composite, 0.0), 1.0, composite);
            cv::Mat covered;
            cv::compare(matte_win, 0.0, covered, cv::CMP_GT);
            cv::Mat region = shown(box);
            p_fill.copyTo(region);
            composite.copyTo(region, covered);
            extra.set("work_plate", shown);
        } else {
            extra.set("work_plate", work_plate);
        }
    }

    // The answer: the foreground, and the working matte or a copy carrying the squeezed
    // window when the soft dial squeezed it.
    FrameResult finish() {
        lap("tail");
        if (cache) cache->_enforce_budget();
        if (!squeeze_key.is_null() && soft_dial < 0.0) {
            cv::Mat delivered = alpha_out.clone();
            matte_win.copyTo(delivered(box));
            return {fg, delivered};
        }
        return {fg, alpha_out};
    }

    // The caller's cancellation poll as it stands now, or none.
    std::function<void()> cancel_hook() const {
        const auto* cancel = extra.find<std::function<void()>>("check_cancel");
        return cancel ? *cancel : std::function<void()>();
    }

    // ---- the call's inputs ----
    const EdgeExtendOptions& o;
    const cv::Mat& plate_rgb;
    const cv::Mat& alpha;
    EdgeExtendWorkCache* cache;
    WorkMap local{};
    WorkMap& extra;
    LapTimer lap;
    const FrameFlags flags;

    // ---- checks ----
    std::string transfer{};
    cv::Mat plate{};
    cv::Mat alpha_out{};
    std::uint64_t alpha_id = 0;

    // ---- prepared despill ----
    despill_params::DespillParams despill_settings{};
    double live_mix = 0.0;
    Json prep_key{};
    despill_apply::PreparedDespillPtr prepared{};
    bool plate_stage = false;
    bool picked = false;
    bool normals = false;

    // ---- subject window and plate despill ----
    cv::Mat work_plate{};
    std::optional<Window> win{};
    Json fill_key = nullptr;

    // ---- working matte of the window ----
    cv::Rect box{};
    cv::Mat p_win{};
    double hard_dial = 0.0;
    double soft_dial = 0.0;
    Json squeeze_key = nullptr;
    Json a_key{};
    cv::Mat a_win{};
    Json solver_key{};

    // ---- foreground solve ----
    bool cached_solve = false;
    cv::Mat fg_win{};
    cv::Mat bg_win{};
    cv::Mat fg_raw{};

    // ---- blur and squeeze ----
    cv::Mat matte_win{};
    ArrayModule xp{};

    // ---- output buffer and change marks ----
    bool whole_now = false;
    cv::Mat marks{};
    bool owned = false;
    cv::Mat rebuild_out{};

    // ---- rim rebuild ----
    int whole_extend = 0;
    double rebuild_dial = 0.0;
    std::string join{};

    // ---- colour extension and output ----
    int n_extend = 0;
    const NearestEntry* nearest = nullptr;
    bool extended = false;
    cv::Mat p_fill{};
    cv::Mat fg{};
};

}  // namespace

std::pair<cv::Mat, cv::Mat> process_edge_extend_frame(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                                      const EdgeExtendOptions& o) {
    return EdgeFrameCall(plate_rgb, alpha, o).run();
}

}  // namespace tsy::bordergrow
