#pragma once
// One Edge Fix frame: the entry with its options and checks, the set-up (lap timer,
// working matte, prepared despill, solve margin), the subject window and plate despill,
// the early exits, the working matte of the window and the foreground solve.
//
// The caller steers a frame through entries of `extra` (the work cache's, or a fresh one):
// "check_cancel" (std::function<void()>), and the truth values "edge_map_only",
// "want_result", "reuse_output", "want_input", "want_edge_blur" and "into_plate" (bool: the
// caller gives up its float32 plate, which the answer may then be laid over; with neither
// "reuse_output" nor "want_input"). The frame leaves
// "profile" and "solver_report" (Json), "alpha_out" (cv::Mat), "window" (WindowMemo),
// "work_plate" (cv::Mat), "fill_key" (Json), "touched" (cv::Mat, empty for none),
// "edge_blur" (EdgeBlurMemo) and "plate_despill_window" (PlateDespillWindow); the later
// stages keep "squeeze_keep" (SqueezeKeep), "colour_slice_result" (ColourSliceResult),
// "squeezed" (bool), "groups" and "protect_groups" (GroupsEntry), "nearest" (NearestEntry),
// "nearest_known", "marks" (cv::Mat, 0/1 over the window), "out" (cv::Mat) and "out_fill".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/despill/despill_params.h"
#include "backend/bordergrow/matte_measures.h"
#include "backend/bordergrow/nearest_fill.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

// The despill option: none (null), a settings mapping, or settings already read.
using DespillOption = std::variant<Json, despill_params::DespillParams>;

// Every option of a frame after the plate and the matte, with its default.
struct EdgeExtendOptions {
    std::optional<std::string> method;  // none: the best estimator of this machine
    double regularization = 0.001;
    double extend_px = 0;  // a fraction is cut toward zero
    // Left out it is "linear"; given as none (null) it reads as "srgb".
    Json plate_encoding = "linear";
    double rebuild_edge = 0.0;
    double edge_shift = 0.0;
    double soft_shift = 0.0;
    double soft_from = SOFT_FROM_DEFAULT;
    Json edge_slice = std::string(EDGE_SLICE_COLOUR);
    Json rim_join = std::string(RIM_JOIN_CROSSFADE);
    bool lift_thin = false;
    std::optional<cv::Mat> background_rgb;
    DespillOption despill = Json(nullptr);
    despill_cache::EdgeExtendWorkCache* cache = nullptr;
};

// The frame's foreground (straight colour, the plate's encoding and size) and its matte.
// After the solve come the edge blur (on request or for the soft dial) and the colour
// squeeze, the rim rebuild from the core, the despill of the foreground (plain or with a
// protection) and the colour extension; the answer is the finished window over a copy of
// the work plate (or over the kept "out" buffer with "reuse_output"), and the working
// matte itself, or a copy carrying the squeezed window when soft_shift is below 0.
std::pair<cv::Mat, cv::Mat> process_edge_extend_frame(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                                      const EdgeExtendOptions& options = {});

// The "window" entry: the window and the solve margin it was found with.
struct WindowMemo {
    int margin = 0;
    std::optional<Window> win;
};

// The "edge_blur" entry of the edge-map exit.
struct EdgeBlurMemo {
    Window win;
    cv::Mat matte;
    cv::Mat blur;
};

// The "squeeze_keep" entry: the squeeze's keep store for one solve and array module.
struct SqueezeKeep {
    Json key;
    std::shared_ptr<despill_cache::WorkMap> store;
};

// The "colour_slice_result" entry: the squeezed colour in the plate's encoding and the
// squeezed matte of the window.
struct ColourSliceResult {
    Json key;
    cv::Mat colour;
    cv::Mat matte;
};

// The "nearest" entry: the nearest known pixels of the window's matte, none when the
// matte is known nowhere or everywhere.
struct NearestEntry {
    Json key;
    std::optional<NearestLookup> answer;
};

// The "plate_despill_window" entry: the despill key, its window and a copy of the
// despilled plate over the window.
struct PlateDespillWindow {
    Json key;
    Window win;
    cv::Mat despilled;
};

// "cuda" when the despill services' GPU back end can run here, else "cpu"; any ordinary
// failure of the test gives "cpu". Tested anew at each call.
std::string _despill_backend();

// The despilled window that the plate despill left in `extra`, when it was made under
// `fill_key` for `win` and the delivered matte over the window equals `matte` element for
// element (NaN equals nothing); else none. The stored array itself, not a copy.
std::optional<cv::Mat> _plate_despill_for_matte(despill_cache::WorkMap& extra, const Json& fill_key,
                                                const Window& win, const cv::Mat& matte, const cv::Mat& alpha_out);

// 128 + max(EXTEND_PX_MAX, extend_px cut toward zero).
int solve_margin(double extend_px);

// "(1080, 1920, 3)", "(1080, 1920)", "(5,)".
std::string shape_repr(const std::vector<int>& sizes);
// A Mat's shape: its sizes, then its channels when there are more than one.
std::string shape_repr(const cv::Mat& m);

namespace detail {

// The GPU test behind _despill_backend; tests replace it (a throwing test stands for a
// module that cannot be bound).
using GpuTest = std::function<bool()>;
GpuTest set_despill_gpu_test(GpuTest test);

// The identity of a working matte: a serial number given to each one that the frame
// makes, unique for the life of the process. Kept beside "alpha_out" in `extra`.
inline constexpr const char* ALPHA_OUT_ID = "alpha_out_id";

}  // namespace detail

}  // namespace tsy::bordergrow
