// Video sessions of the segmentation server: the start on whole plates or staged crop
// windows with their frame margins, the predictor's per-session state, and the commands
// that reset, change and close a session and free what is kept between sessions.
#include "cli/maskserver/video/video_sessions.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/jobs/progress_texts.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/video/session_params.h"
#include "cli/maskserver/video/tracker_addons.h"
#include "cli/maskserver/model_settings.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;
namespace fm = frame_margin;
using detail::param;
using detail::required;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The model-input size of a crop session: two whole numbers above zero. A size that is no
// such pair would reach the staging and the frame scale's division.
cv::Size read_crop_input(const Json& value) {
    if (!value.is_array()) throw TypeError("crop_input must be a width and a height, not " + values::repr(value));
    if (value.size() < 2)
        throw IndexError("crop_input needs a width and a height, it has " + std::to_string(value.size()) +
                         " value(s)");
    auto refuse = [&] {
        return ValueError("crop_input must be a positive finite width and height, not " + json::dumps(value));
    };
    // NaN and infinity are refused before the conversion to whole numbers, which cannot represent
    // them. Only the first two values are read: [1024, 576, 3] gives 1024x576.
    for (int k = 0; k < 2; ++k)
        if (value[k].is_number_float() && !std::isfinite(value[k].get<double>())) throw refuse();
    const std::int64_t w = values::to_int(value[0]);
    const std::int64_t h = values::to_int(value[1]);
    // The range is tested on the 64-bit values because `cv::Size` holds `int`: a width of
    // 3000000000 is refused here instead of being cut by the casts below.
    if (w <= 0 || h <= 0 || w > std::numeric_limits<int>::max() || h > std::numeric_limits<int>::max()) throw refuse();
    return {static_cast<int>(w), static_cast<int>(h)};
}

Json active_session(const std::optional<std::string>& active) { return active ? Json(*active) : Json(nullptr); }

// The session id of a maintenance command: the request's, even when null, else the open one.
Json session_of(const Json& params, const std::optional<std::string>& active) {
    // The fallback applies to a missing key alone. A request with `session_id` null therefore gets
    // null, and a reset answers "No active video session" even while one is open.
    return param(params, "session_id", active_session(active));
}

Json failure(const std::string& error) {
    return Json{{"type", "response"}, {"success", false}, {"data", {{"error", error}}}};
}

Json success(Json data) { return Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}}; }

// The commands test only the outer slot for null; this also covers a slot whose inner predictor is
// gone, and turns it into an exception instead of a null dereference.
segmentation::Sam3VideoPredictor& predictor_of(const std::shared_ptr<VideoPredictor>& slot) {
    if (!slot || !slot->predictor) throw std::logic_error("the video predictor is not resident");
    return *slot->predictor;
}

}  // namespace

namespace detail {

void release_card_memory(const std::string& label) {
    auto probe = device_probe::probe();
    if (!probe->cuda_available()) return;
    // The cache is emptied before the figures are read, so the log shows what is still held
    // afterwards. The divisor is 2^30 bytes.
    probe->empty_cache();
    const int device = probe->current_device();
    debug(fmt::sprintf("[VRAM] %s: allocated=%.2fGB reserved=%.2fGB", label,
                       static_cast<double>(probe->memory_allocated(device)) / 1073741824.0,
                       static_cast<double>(probe->memory_reserved(device)) / 1073741824.0));
}

// Gives a function from a frame index to the number of plate pixels that one model-input pixel
// stands for. A padded window of 2016x2016 on a 1008x1008 input gives 4.0. The tables are captured
// by value, so the function can outlive `geometry`.
SizeGate::FrameScale plate_px_per_pixel(const SessionGeometry& geometry) {
    const WindowsByFrame windows = geometry.CROP_WINDOWS.value_or(WindowsByFrame{});
    const cv::Size plate_size = geometry.CROP_PLATE_SIZE.value_or(cv::Size());
    // Window corners are inclusive, so a plate 1920 wide ends at x = 1919.
    const CropWindow plate{0, 0, plate_size.width - 1, plate_size.height - 1};
    const cv::Size input = geometry.CROP_INPUT.value_or(cv::Size());
    // Without `CROP_INPUT` this divisor is 0; the caller checks that the field is set before it
    // asks for the scale.
    const double model_px = static_cast<double>(input.width) * static_cast<double>(input.height);
    const MarginsByFrame margins = geometry.CROP_MARGINS.value_or(MarginsByFrame{});
    return [windows, plate, model_px, margins](std::int64_t frame) {
        const auto w = windows.find(frame);
        // A frame with no window of its own is measured as the whole plate, and one with no margin
        // entry as unpadded.
        const CropWindow& box = w == windows.end() ? plate : w->second;
        const auto m = margins.find(frame);
        const Margin margin = m == margins.end() ? NO_MARGIN : m->second;
        const cv::Size padded = margin.padded_size(box.width(), box.height());
        return static_cast<double>(padded.width) * static_cast<double>(padded.height) / model_px;
    };
}

// The one key form for the geometry and staged-folder maps: a string stays as it is, any other
// kind becomes its JSON text, so the number 7 gives "7". Storing and looking up must both go
// through it.
std::string session_key(const Json& session_id) {
    return session_id.is_string() ? session_id.get<std::string>() : json::dumps(session_id);
}

void raw_diagnostic(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // `write` may take only part of the text, so the loop goes on from `done` until all of it is
    // out. A call interrupted by a signal is repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a diagnostic that cannot be written is lost, never an error
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Session state

std::shared_ptr<segmentation::InferenceState> SAM3Server::_get_inner_inference_state(const Json& session_id) {
    try {
        // A missing predictor, an id that is not a string and an unknown id all give null, so
        // callers have one case to handle. The returned pointer shares ownership, and the state
        // stays alive while a caller holds it even if the predictor drops its entry.
        if (!video_predictor || !video_predictor->predictor || !session_id.is_string()) return nullptr;
        const auto& states = video_predictor->predictor->_all_inference_states;
        const auto it = states.find(session_id.get<std::string>());
        if (it == states.end()) return nullptr;
        return it->second.state;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<const SessionGeometry> SAM3Server::_geometry_of(const Json& session_id) const {
    // One empty geometry, built on first use, stands for every session without an entry. The
    // result is therefore never null and callers may dereference it directly.
    static const auto whole_plate = std::make_shared<const SessionGeometry>();
    if (session_id.is_null()) return whole_plate;
    const auto it = _session_geometries.find(detail::session_key(session_id));
    return it == _session_geometries.end() || !it->second ? whole_plate : it->second;
}

std::shared_ptr<const SessionGeometry> SAM3Server::_geometry_of_state(const segmentation::InferenceState* state) const {
    // The session is found by comparing state addresses, since this lookup starts from the state
    // and not from an id. A null or unknown state falls through to the whole-plate geometry.
    if (state != nullptr && video_predictor && video_predictor->predictor)
        for (const auto& [id, entry] : video_predictor->predictor->_all_inference_states)
            if (entry.state.get() == state) return _geometry_of(Json(id));
    return _geometry_of(nullptr);
}

// ---------------------------------------------------------------------------------------
// Frame margins

bool SAM3Server::_margin_fits_the_model() {
    // Both values stay empty if any link from the predictor to the tracker's model is missing. The
    // log then reads "None/None" and the margin is off.
    std::optional<std::int64_t> image_size;
    std::optional<std::int64_t> stride;
    if (video_predictor && video_predictor->predictor && video_predictor->predictor->model &&
        video_predictor->predictor->model->tracker && video_predictor->predictor->model->tracker->model) {
        const auto& tracker = *video_predictor->predictor->model->tracker->model;
        image_size = tracker.image_size;
        stride = tracker.backbone_stride;
    }
    // A missing or zero size or stride counts as not fitting, without asking `fits_model`.
    if (image_size && stride && *image_size != 0 && *stride != 0 && fm::fits_model(*image_size, *stride)) return true;
    auto text = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
    debug("frame margin: off (model grid " + text(image_size) + "/" + text(stride) + " is not " +
          std::to_string(fm::MODEL_TOKENS) + " tokens a side)");
    return false;
}

// No value means that margins are off: no crop, not asked for, or a model grid that does not fit.
// An empty table means that they are on but no window needs one. The crop fields of `g` must be
// filled in before this call.
std::optional<MarginsByFrame> SAM3Server::_crop_frame_margins(const Json& params, const SessionGeometry& g) {
    if (!g.CROP_WINDOWS || !g.CROP_PLATE_SIZE) return std::nullopt;
    if (!fm::normalize(param(params, "frame_margin"))) return std::nullopt;
    if (!_margin_fits_the_model()) return std::nullopt;
    MarginsByFrame table;
    for (const auto& [index, w] : *g.CROP_WINDOWS) {
        // Window corners are inclusive while the box takes exclusive ends, hence the + 1: x0 = 100
        // and x1 = 199 become 100 to 200, a width of 100.
        const Margin margin = fm::for_window(fm::Box{w.x0, w.y0, w.x1 + 1, w.y1 + 1}, *g.CROP_PLATE_SIZE);
        // Windows without a margin are left out of the table; `plate_px_per_pixel` reads a missing
        // entry as `NO_MARGIN`.
        if (margin) table[index] = margin;
    }
    debug("frame margin: " + std::to_string(table.size()) + " of " + std::to_string(g.CROP_WINDOWS->size()) +
          " crop window(s) touch a plate edge");
    return table;
}

std::pair<Margin, std::optional<cv::Size>> SAM3Server::_session_frame_margin(const Json& params,
                                                                           const std::vector<fs::path>& frames,
                                                                           bool cropped) {
    const std::pair<Margin, std::optional<cv::Size>> none{NO_MARGIN, std::nullopt};
    const bool asked = fm::normalize(param(params, "frame_margin"));
    // A crop session gets no whole-plate margin, because `_crop_frame_margins` has already worked
    // out its margins window by window.
    if (!asked || cropped || frames.empty()) return none;
    if (!sam3_frame_feed::installed()) {
        debug("frame margin: off (the frame feed is not installed)");
        return none;
    }
    if (!_margin_fits_the_model()) return none;
    cv::Mat first;
    // Only the first frame is read, and its size stands for the whole session. A decoder exception
    // and an empty image both end as a ValueError that names the file.
    try {
        first = still_reader::read_or_empty(frames.front(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        throw ValueError("cannot read the first frame " + frames.front().string() + ": " + e.msg);
    }
    if (first.empty()) throw ValueError("cannot read the first frame " + frames.front().string() + " as an image");
    const cv::Size plate(first.cols, first.rows);
    const Margin margin = fm::for_frame(plate.width, plate.height);
    debug(fmt::format("frame margin: ({}, {}, {}, {}) px (left, top, right, bottom) around a {}x{} plate", margin.left,
                      margin.top, margin.right, margin.bottom, plate.width, plate.height));
    return {margin, plate};
}

// ---------------------------------------------------------------------------------------
// Session start

void SAM3Server::handle_start_video_session(const Json& req_id, const Json& params) {
    // Opens a session in a fixed order: check the request, wake the model, stage any crops, arm
    // the frame feed, open the session, then record its state under the new id. Errors leave as
    // exceptions; the success answer is sent last, when every map already knows the session.
    ModuleState& m = module_state();
    // This session's own geometry: it is kept with the session once it opens, so another
    // session's start or close never reaches it.
    SessionGeometry g;

    // Everything the request must hold is read and checked before anything changes.
    const Json& input_value = required(params, "input_dir");
    const fs::path input_dir = values::str(input_value);
    const Json offload = param(params, "offload_video_to_cpu", false);
    const bool trim = values::truthy(param(params, "trim_past_non_cond_mem"));
    const std::vector<fs::path> frames = get_sorted_frames(input_dir);
    const auto frame_count = static_cast<std::int64_t>(frames.size());
    // The progress total is kept at 1 or more, even for a folder without frames.
    const std::int64_t total = std::max<std::int64_t>(frame_count, 1);
    auto windows = parse_crop_windows(params, frame_count);
    std::optional<cv::Size> crop_input;
    // A null `crop_input` counts as not given and is not refused.
    if (const Json v = param(params, "crop_input"); values::truthy(v)) crop_input = read_crop_input(v);

    // The crop settings of this session.
    if (windows && crop_input) {
        // Crop mode needs both windows and an input size; with only one of them the session runs
        // on whole frames. The three fields are set together, so later code may dereference the
        // other two once `CROP_WINDOWS` is set.
        g.CROP_WINDOWS = std::move(windows->first);
        g.CROP_PLATE_SIZE = windows->second;
        g.CROP_INPUT = crop_input;
        detail::raw_diagnostic(fmt::format("crop mode: {} window(s) -> {}x{} input, plate {}x{}", g.CROP_WINDOWS->size(),
                                           crop_input->width, crop_input->height, g.CROP_PLATE_SIZE->width,
                                           g.CROP_PLATE_SIZE->height));
    } else {
        // A whole-frame session stages no crops, so the plate store that staging works from is
        // released before the model is woken.
        m.plates._release_plate_store();
    }

    auto progress = [&](std::string_view text, std::int64_t of) {
        _respond(req_id, Json{{"type", "progress"},
                              {"current", 0},
                              {"total", of},
                              {"message", progress_texts::shown(text)}});
    };
    // The tracker, then the image tower's plan, whose messages go through the reporter.
    progress(progress_texts::WAKING_TRACKER, total);
    // Has to come before the runtime profile, the margin checks and the start request, which all
    // work on `video_predictor`.
    _ensure_model("video_track");
    {
        const ProgressReporter say = _build_reporter(req_id, total);
        _ensure_tower_plan([say](const std::string& message, const Json& share) { say(message, share); });
    }

    // The runtime profile.
    const Json profile = sam3_model_settings::apply_video_runtime_profile(video_predictor, trim);
    debug("SAM3 video runtime profile: single_prompt_trim=" + values::bool_str(trim) +
          ", values=" + values::repr(profile));
    progress(progress_texts::READING_FRAMES, total);

    // Margins of the windows, then the staged frames of a crop session.
    const auto start = Clock::now();
    std::string resource = input_dir.string();
    std::optional<StagedCrop> staged;
    // The margins are needed by the staging below, so they are worked out first. This stays
    // without a value when the session has no windows.
    g.CROP_MARGINS = _crop_frame_margins(params, g);
    if (g.CROP_WINDOWS) {
        const auto stage_start = Clock::now();
        staged = _stage_cropped_frames(m.plates, frames, *g.CROP_WINDOWS, *g.CROP_INPUT, g.CROP_MARGINS);
        // From here on the predictor is pointed at the staged folder instead of the plates.
        resource = staged->folder.string();
        const double secs = seconds_since(stage_start);
        debug(fmt::format("[CROP STAGE] {} window(s) in {:.2f}s ({:.1f} ms/frame)", frame_count, secs,
                          secs / static_cast<double>(std::max<std::int64_t>(frame_count, 1)) * 1000.0));
    }

    // The whole-plate margin, then the frame feed armed for the session.
    auto [margin, margin_plate] = _session_frame_margin(params, frames, staged.has_value());
    g.FRAME_MARGIN = margin;
    g.MARGIN_PLATE_SIZE = margin_plate;
    std::optional<std::string> frames_key;
    if (!staged) {
        const Json key = param(params, "frames_key");
        // A whole-frame session is keyed by the request's `frames_key` or, failing that, by its
        // folder path. A crop session passes no key.
        frames_key = values::truthy(key) ? values::str(key) : resource;
    }
    const Json released =
        sam3_frame_feed::keep_for(frames_key, values::truthy(param(params, "keep_features")), bool(g.FRAME_MARGIN));
    if (values::truthy(released)) debug("[FRAME FEED] kept frames released: " + values::str(released));

    // The predictor opens the session; a failure leaves no feed open and no staged
    // folder behind, and passes on as it came.
    Json start_request = Json::object();
    start_request["type"] = "start_session";
    start_request["resource_path"] = resource;
    start_request["offload_video_to_cpu"] = offload;
    segmentation::PredictorResponse answer;
    try {
        // The predictor is looked up inside the `try`, so its absence goes through the same
        // clean-up as a failed start.
        answer = predictor_of(video_predictor).handle_request(start_request);
    } catch (...) {
        // The inner `try` keeps a failure to close the feeds from replacing the error that is
        // being handled. It also lets the staged folder be discarded; that folder is not yet in
        // `_staged_crop_dirs`, so no later close could find it.
        try {
            sam3_frame_feed::close_all();
        } catch (const std::exception& e) {
            debug(std::string("[FRAME FEED] closing the feeds failed: ") + e.what());
        }
        if (staged) discard_staged_crop(*staged);
        throw;
    }

    // How long the session took to open, for the log.
    const double load_secs = seconds_since(start);
    debug(fmt::format("[SESSION LOAD] {} frames, session open in {:.2f}s, offload_cpu={}, trim={}", frame_count,
                      load_secs, values::str(offload),
                      values::str(param(profile, "trim_past_non_cond_mem_for_eval"))));
    const Json session_id = required(answer.data, "session_id");
    // The new session becomes the default for commands that name none. Entries of earlier sessions
    // stay in the maps under their own keys until a close names them.
    _active_session_id = detail::session_key(session_id);

    // Shared memory is asked only for a session on whole frames.
    const bool share = values::truthy(param(params, "shared_memory")) && !staged;
    if (sam3_shared_memory::enable(_get_inner_inference_state(session_id).get(), share))
        debug("SAM3 shared memory: on for this session");
    // The staged crop folder and the geometry live as long as the session.
    if (staged) _staged_crop_dirs[*_active_session_id] = std::move(*staged);
    // `g` is moved from as well, so the code below reads `geometry`. The object is const and
    // shared: whoever holds it keeps an unchanged geometry even after a close erases the map
    // entry.
    const auto geometry = std::make_shared<const SessionGeometry>(std::move(g));
    _session_geometries[*_active_session_id] = geometry;

    // The size gate forgets earlier sessions; a crop session gives it its frame scale.
    if (_size_gate) {
        _size_gate->forget();
        // Both fields are tested because the scale divides by the area of the input size.
        if (geometry->CROP_WINDOWS && geometry->CROP_INPUT)
            _size_gate->set_frame_scale(detail::plate_px_per_pixel(*geometry));
    }

    // Ready, and the answer.
    progress(progress_texts::READY, 1);
    // The id goes back exactly as the predictor gave it, not in its key form. `frame_count` is the
    // number of files found, without the lower limit of 1 that `total` has.
    _respond(req_id, success(Json{{"session_id", session_id}, {"frame_count", frame_count}}));
}

// ---------------------------------------------------------------------------------------
// Maintenance

void SAM3Server::handle_reset_video_session(const Json& req_id, const Json& params) {
    const Json session_id = session_of(params, _active_session_id);
    if (session_id.is_null()) return _respond(req_id, failure("No active video session"));
    if (!video_predictor) return _respond(req_id, failure("No video model loaded"));
    // Only the predictor's state is reset: the session's geometry, its staged folder and the
    // active id stay, so the session can be used again. An exception from the predictor passes to
    // the caller and no success is sent.
    predictor_of(video_predictor).handle_request(Json{{"type", "reset_session"}, {"session_id", session_id}});
    _respond(req_id, success(Json{{"status", "reset"}}));
}

void SAM3Server::handle_remove_object(const Json& req_id, const Json& params) {
    const Json session_id = session_of(params, _active_session_id);
    // Read before the session is checked, so a request without `obj_id` raises a KeyError even
    // when no session is open.
    const Json obj_id = required(params, "obj_id");
    if (session_id.is_null()) return _respond(req_id, failure("No active video session"));
    if (!video_predictor) return _respond(req_id, failure("No video model loaded"));
    predictor_of(video_predictor)
        .handle_request(Json{{"type", "remove_object"}, {"session_id", session_id}, {"obj_id", obj_id}});
    _respond(req_id, success(Json{{"status", "removed"}, {"obj_id", obj_id}}));
}

// Answers "closed" even when there is no session or no predictor, so a repeated close is not an
// error. Each kind of clean-up below has its own condition, and a missing predictor does not stop
// the others.
void SAM3Server::handle_close_video_session(const Json& req_id, const Json& params) {
    const Json session_id = session_of(params, _active_session_id);
    const bool named = values::truthy(session_id);
    if (named && video_predictor) {
        const auto state = _get_inner_inference_state(session_id);
        // The feed is found through the session's state, so it must be closed before the predictor
        // is told to drop that session.
        if (auto feed = sam3_frame_feed::feed_of(state.get())) {
            feed->close();
            debug("[FRAME FEED] " + std::to_string(feed->length()) + " frame(s), " + std::to_string(feed->prepared()) +
                  " decoded, kept=" + values::bool_str(feed->kept()));
        }
        // A failure here is only logged, because the geometry, the staged folder and the kept
        // frames still have to be released.
        try {
            predictor_of(video_predictor).handle_request(Json{{"type", "close_session"}, {"session_id", session_id}});
        } catch (const std::exception& e) {
            debug(std::string("close_session error (non-fatal): ") + e.what());
        }
        // Closing another session leaves the active one in place: with "a" active, closing "b"
        // changes nothing here. The id is also cleared when the predictor's own close has failed.
        if (_active_session_id && session_id.is_string() && *_active_session_id == session_id.get<std::string>())
            _active_session_id.reset();
    }
    if (_size_gate) _size_gate->forget();
    // Stands outside the predictor branch, so the staged folder is removed even if the model is no
    // longer loaded.
    if (named) {
        _session_geometries.erase(detail::session_key(session_id));
        if (auto it = _staged_crop_dirs.find(detail::session_key(session_id)); it != _staged_crop_dirs.end()) {
            // The path is copied first because the log line needs it after the map entry has been
            // erased.
            const fs::path folder = it->second.folder;
            discard_staged_crop(it->second);
            _staged_crop_dirs.erase(it);
            debug("[CROP STAGE] removed " + folder.string());
        }
    }
    // Frames are released when the key is missing; an explicit false or null keeps them for a
    // later session.
    if (values::truthy(param(params, "release_frames", true))) {
        const Json released = sam3_frame_feed::release();
        if (values::truthy(released)) debug("[FRAME FEED] kept frames released: " + values::str(released));
    }
    // Comes after the state, the feed and the kept frames have been let go, so that memory freed
    // by those steps can leave the cache too.
    detail::release_card_memory("after session close");
    _respond(req_id, success(Json{{"status", "closed"}}));
}

void SAM3Server::handle_release_frames(const Json& req_id, const Json&) {
    const Json stats = sam3_frame_feed::release();
    const bool any = values::truthy(stats);
    if (any) debug("[FRAME FEED] kept frames released: " + values::str(stats));
    // When nothing was released the answer holds an empty object, so the client finds an object
    // under `released` in either case.
    _respond(req_id, success(Json{{"released", any ? stats : Json::object()}}));
}

void SAM3Server::handle_release_plate_store(const Json& req_id, const Json&) {
    const std::optional<Json> stats = module_state().plates._release_plate_store();
    // No value and an empty result are treated alike: both are answered with an empty object and
    // neither is logged.
    const bool any = stats && values::truthy(*stats);
    if (any) debug("[CROP STAGE] plate store released: " + values::str(*stats));
    _respond(req_id, success(Json{{"released", any ? *stats : Json::object()}}));
}

}  // namespace tsy::maskserver
