/*
 * Steadies a layer's mattes over time: each target matte becomes a weighted mean of itself and its
 * neighbours within the radius, warped onto it along the optical flow between the plates.
 * layer_request turns the arguments into a Json request and run_layer carries it out target by
 * target, while FlowAhead can compute the request's flow pairs on background threads beforehand.
 * The two sides share results through the .flo files in the cache folder, where job_flow reads a
 * usable file back before it computes one. A FlowAhead must be stopped or waited for before
 * clear_flow, or a pair could land after the clearing.
 */
#include "backend/base/mattes/temporal_smoothing.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/trimap_mark_local_flow.h"

namespace tsy::temporal_smoothing {

namespace fs = std::filesystem;

namespace {

// Forward and backward flow agree within this many pixels for a neighbour's pixel to count.
constexpr double AGREE_PX = 1.0;

// The window's part of a flow file name, so that flows of one pair over different windows do not
// overwrite each other. [10, 20, 109, 219] gives "10-20-109-219"; a value that is not four numbers
// long gives "full", matching region_of's whole plate.
std::string window_key(const Json& rect) {
    if (!rect.is_array() || rect.size() != 4) return "full";
    return std::to_string(values::to_int(rect[0])) + "-" + std::to_string(values::to_int(rect[1])) + "-" +
           std::to_string(values::to_int(rect[2])) + "-" + std::to_string(values::to_int(rect[3]));
}

// The order of a and b is the flow's direction: pair_5_6_full.flo and pair_6_5_full.flo are two
// different fields. clear_flow finds these files by the "pair_" prefix and the .flo extension, so
// a change of name must be made there too.
fs::path pair_path(const fs::path& folder, std::int64_t a, std::int64_t b, const Json& rect) {
    return folder / ("pair_" + std::to_string(a) + "_" + std::to_string(b) + "_" + window_key(rect) + ".flo");
}

// Both corners of a rect are inclusive: [10, 20, 109, 219] is 100 pixels wide and 200 high.
// Corners are clamped to the plate and the second is held at or after the first, so the region has
// at least one pixel. The plate itself must not be empty, as the clamp bounds would cross.
cv::Rect region_of(const Json& rect, cv::Size plate) {
    if (!rect.is_array() || rect.size() != 4) return {0, 0, plate.width, plate.height};
    const int x0 = std::clamp(static_cast<int>(values::to_int(rect[0])), 0, plate.width - 1);
    const int y0 = std::clamp(static_cast<int>(values::to_int(rect[1])), 0, plate.height - 1);
    const int x1 = std::clamp(static_cast<int>(values::to_int(rect[2])), x0, plate.width - 1);
    const int y1 = std::clamp(static_cast<int>(values::to_int(rect[3])), y0, plate.height - 1);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

cv::Mat grey_plate(const std::string& path, cv::Size size) {
    return trimap_mark_local_flow::read_grey(path, size);
}

// The flow of one job, computed and kept in its file (read back when it is there).
cv::Mat job_flow(const std::string& a, const std::string& b, const fs::path& path, const Json& rect, cv::Size plate) {
    const cv::Rect region = region_of(rect, plate);
    // A kept file counts only when it has the region's size; one that cannot be read or has
    // another size is computed again and overwritten.
    if (std::optional<cv::Mat> kept = trimap_mark_local_flow::read_flow(path); kept && kept->size() == region.size())
        return *kept;
    // The flow is computed on the cut-out window, so its element (0, 0) belongs to the region's
    // top left pixel, not the plate's.
    const cv::Mat flow = trimap_mark_local_flow::dis_flow(grey_plate(a, plate)(region).clone(),
                                                          grey_plate(b, plate)(region).clone());
    trimap_mark_local_flow::write_flow(path, flow);
    return flow;
}

// Json object keys are texts, so disk numbers are converted back here. Of two keys that convert to
// one number the later one stays.
std::map<std::int64_t, std::string> disk_map(const Json& m, const char* key) {
    std::map<std::int64_t, std::string> out;
    if (!m.is_object()) throw ValueError(std::string("a layer request's '") + key + "' must be a map");
    for (const auto& [disk, file] : m.items()) out[values::to_int(Json(disk))] = values::str(file);
    return out;
}

// Gives the first plane as float and hands the file's own depth back in `depth`, which run_layer
// needs to write the result in a matching format. An 8-bit 128 becomes about 0.502 and a 16-bit
// 65535 becomes 1.0; float samples are not rescaled.
cv::Mat read_matte(const std::string& path, int& depth) {
    std::optional<cv::Mat> raw = frame_io::read_cv_image(path, cv::IMREAD_UNCHANGED);
    if (!raw) throw EngineError("could not read matte " + path);
    cv::Mat m = *raw;
    if (m.channels() > 1) {
        std::vector<cv::Mat> planes;
        cv::split(m, planes);
        m = planes[0];
    }
    depth = m.depth();
    cv::Mat f;
    m.convertTo(f, CV_32F, depth == CV_16U ? 1.0 / 65535.0 : depth == CV_8U ? 1.0 / 255.0 : 1.0);
    return f;
}

std::string size_text(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// The plate size the request names ("size", rows first), if it names one.
std::optional<cv::Size> requested_plate(const Json& request) {
    if (!request.contains("size")) return std::nullopt;
    const Json& size = request["size"];
    if (!size.is_array() || size.size() != 2) return std::nullopt;
    const auto rows = values::try_int(size[0]), cols = values::try_int(size[1]);
    if (!rows || !cols || *rows <= 0 || *cols <= 0) return std::nullopt;
    // The request lists rows first and cv::Size takes the width first: [1080, 1920] becomes
    // 1920x1080.
    return cv::Size(static_cast<int>(*cols), static_cast<int>(*rows));
}

// A layer's mattes are all of the plate's size: one of another size would be read
// through the wrong window and could not be averaged with its neighbours.
void check_matte_size(const cv::Mat& matte, cv::Size plate, std::int64_t disk, const std::string& path) {
    if (matte.size() == plate) return;
    throw EngineError("temporal smoothing: the matte of frame " + std::to_string(disk) + " (" +
                      fs::path(path).filename().string() + ") is " + size_text(matte.size()) + ", the plate " +
                      size_text(plate));
}

// Samples `src` at the points `map` (x, y per pixel), bilinear, edges clamped.
cv::Mat sample(const cv::Mat& src, const cv::Mat& map) {
    // Serves mattes and two-channel flow fields alike. A point outside `src` takes the nearest
    // edge value, so the caller must itself rule out points that left the image.
    std::vector<cv::Mat> xy;
    cv::split(map, xy);
    cv::Mat out;
    cv::remap(src, out, xy[0], xy[1], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

// One hook for the whole process, set through the returned reference. run_layer calls it after
// each target with the number of flow fields still held and the number loaded so far.
std::function<void(std::size_t, std::size_t)>& detail::flow_watch() {
    static std::function<void(std::size_t, std::size_t)> watch;
    return watch;
}

// Starts at FLOW_AHEAD_MAX_BYTES and can be changed through the returned reference, for the whole
// process.
std::uint64_t& detail::flow_ahead_budget() {
    static std::uint64_t budget = FLOW_AHEAD_MAX_BYTES;
    return budget;
}

// Null or a value that is no integer turns smoothing off; numbers out of range are pulled to the
// nearer bound instead of being refused.
std::int64_t clamp_radius(const Json& radius) {
    if (radius.is_null()) return OFF;
    const auto r = values::try_int(radius);
    if (!r) return OFF;
    return std::clamp<std::int64_t>(*r, OFF, MAX_RADIUS);
}

fs::path smoothed_dir(const fs::path& mematte_dir) {
    fs::path dir = mematte_dir;
    // A trailing slash leaves a path without a file name; it is dropped so that both spellings of
    // the folder lead to the same "smoothed" folder.
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir / "smoothed";
}

std::optional<fs::path> layer_mematte_dir(const Json& value) {
    if (value.is_null()) return std::nullopt;
    const std::string text = values::str(value);
    if (text.empty()) return std::nullopt;
    return fs::path(text);
}

// The smallest box around all usable crop windows, clamped to the frame with inclusive corners. In
// x, windows 10..50 and 30..120 on a frame 100 wide give 10..99. Null means no window, which
// region_of later reads as the whole plate.
Json window_of(const Json& crop_windows, std::int64_t width, std::int64_t height) {
    if (!crop_windows.is_array() || width <= 0 || height <= 0) return nullptr;
    std::optional<std::array<std::int64_t, 4>> box;
    for (const Json& w : crop_windows) {
        // An entry without all four corners is passed over and does not spoil the others.
        if (!w.is_object() || !w.contains("x0") || !w.contains("y0") || !w.contains("x1") || !w.contains("y1")) continue;
        const std::array<std::int64_t, 4> b{values::to_int(w["x0"]), values::to_int(w["y0"]), values::to_int(w["x1"]),
                                            values::to_int(w["y1"])};
        if (!box)
            box = b;
        else
            box = std::array<std::int64_t, 4>{std::min((*box)[0], b[0]), std::min((*box)[1], b[1]),
                                              std::max((*box)[2], b[2]), std::max((*box)[3], b[3])};
    }
    if (!box) return nullptr;
    return Json::array({std::clamp<std::int64_t>((*box)[0], 0, width - 1), std::clamp<std::int64_t>((*box)[1], 0, height - 1),
                        std::clamp<std::int64_t>((*box)[2], 0, width - 1), std::clamp<std::int64_t>((*box)[3], 0, height - 1)});
}

// The union of the windows of frames `first` to `last`. A span beyond the known frames uses the
// nearest known one: with windows at 10 and 20, the span 25..30 becomes 20..20.
Json span_window(const Windows& windows, std::int64_t first, std::int64_t last) {
    if (windows.empty()) return nullptr;
    const std::int64_t lo = std::clamp(first, windows.begin()->first, windows.rbegin()->first);
    const std::int64_t hi = std::clamp(last, lo, windows.rbegin()->first);
    // `lo` is at most the last key, so `begin` points at a real entry even when the span holds no
    // window.
    auto begin = windows.lower_bound(lo), end = windows.upper_bound(hi);
    if (begin == end) {
        // A gap in the windows: the one after it.
        end = std::next(begin);
    }
    std::array<std::int64_t, 4> box = {values::to_int(begin->second[0]), values::to_int(begin->second[1]),
                                       values::to_int(begin->second[2]), values::to_int(begin->second[3])};
    for (auto it = std::next(begin); it != end; ++it) {
        box[0] = std::min(box[0], values::to_int(it->second[0]));
        box[1] = std::min(box[1], values::to_int(it->second[1]));
        box[2] = std::max(box[2], values::to_int(it->second[2]));
        box[3] = std::max(box[3], values::to_int(it->second[3]));
    }
    return Json::array({box[0], box[1], box[2], box[3]});
}

// Covers every frame that may be averaged into target `t`, so that a matte that moves within the
// radius stays inside the region.
Json target_window(const Windows& windows, std::int64_t t, std::int64_t r) { return span_window(windows, t - r, t + r); }

// The pair (l, l + 1) is walked by the targets l - r + 1 to l + r, and each of those looks r
// frames further. For l = 10 and r = 2 the targets are 9 to 12 and the frames 7 to 14. With a
// window for every frame, the one flow file thus covers the region of each such target, and
// run_layer can cut its part out.
Json pair_window(const Windows& windows, std::int64_t l, std::int64_t r) {
    return span_window(windows, l - 2 * r + 1, l + 2 * r);
}

namespace {

Json jobs_of(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
             const std::function<Json(std::int64_t)>& rect_of, const fs::path& folder) {
    Json jobs = Json::array();
    for (std::int64_t l : lefts) {
        auto a = plates.find(l), b = plates.find(l + 1);
        // A pair lacking either plate gets no job; run_layer then skips the neighbours whose path
        // crosses that gap.
        if (a == plates.end() || b == plates.end()) continue;
        const Json rect = rect_of(l);
        // Both directions are needed because run_layer checks each forward step against the way
        // back. "left" and "right" mean from and to here, so the backward job of frames 5 and 6
        // has left 6 and right 5.
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}})
            jobs.push_back(Json{{"job", Json{{"a", from->second}, {"b", to->second},
                                             {"path", pair_path(folder, from->first, to->first, rect).string()},
                                             {"rect", rect}}},
                                {"left", from->first},
                                {"right", to->first}});
    }
    return jobs;
}

}  // namespace

Json flow_jobs(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
               const Json& rect, const std::vector<std::int64_t>&, const fs::path& folder) {
    return jobs_of(plates, lefts, [&](std::int64_t) { return rect; }, folder);
}

// Unlike flow_jobs, each pair gets a window of its own, so a small moving matte does not cost the
// flow of its whole range of movement.
Json windowed_flow_jobs(const std::map<std::int64_t, std::string>& plates, const std::vector<std::int64_t>& lefts,
                        const Windows& windows, std::int64_t r, const fs::path& folder) {
    return jobs_of(plates, lefts, [&](std::int64_t l) { return pair_window(windows, l, r); }, folder);
}

// An estimate from the window alone, without touching the disk; a window of 100 by 200 pixels
// takes 12 + 20000 * 8 = 160012 bytes. Accepts a job with or without its "job" wrapper. `size` is
// rows first, and an unusable one gives 0.
std::uint64_t flow_file_bytes(const Json& job, const std::vector<std::int64_t>& size) {
    if (size.size() != 2 || size[0] <= 0 || size[1] <= 0) return 0;
    const Json& j = job.contains("job") ? job["job"] : job;
    const cv::Rect region = region_of(j.contains("rect") ? j["rect"] : Json(nullptr),
                                      cv::Size(static_cast<int>(size[1]), static_cast<int>(size[0])));
    // The .flo header (tag, width, height), then two floats a pixel.
    return 12u + static_cast<std::uint64_t>(region.area()) * 2u * sizeof(float);
}

// Keeps the leading jobs whose files fit together in `bytes`. With files of 160012 bytes and a
// budget of 400000, two are kept, since the third would make 480036.
Json jobs_within(const Json& jobs, const std::vector<std::int64_t>& size, std::uint64_t bytes) {
    Json kept = Json::array();
    std::uint64_t total = 0;
    for (const Json& job : jobs) {
        total += flow_file_bytes(job, size);
        // Stops at the first job that does not fit, even if a smaller one follows, so the kept
        // jobs are an unbroken run from the start.
        if (total > bytes) break;
        kept.push_back(job);
    }
    return kept;
}

void clear_flow(const fs::path& folder) {
    // Listed and removed in the folder as held (below a pin, one name at a time, no link
    // followed): a flow folder swapped for a link never has another folder's files removed.
    held_folder::HeldFolder held;
    try {
        held = held_folder::HeldFolder::open(folder);
    } catch (const fs::filesystem_error&) {
        // A folder that cannot be opened, as one never made, counts as having nothing to clear.
        return;
    }
    // Only names built like pair_path's are removed, so other files in the folder stay. A file
    // that cannot be unlinked is left without an error.
    for (const std::string& leaf : held_folder::names_at(held.fd()).value_or(std::vector<std::string>{}))
        if (leaf.rfind("pair_", 0) == 0 && fs::path(leaf).extension() == ".flo") ::unlinkat(held.fd(), leaf.c_str(), 0);
}

// Builds what run_layer reads, or an empty object when there is nothing to smooth. Callers must
// test for that, since run_layer refuses a request without its keys. The targets must come in
// ascending order, because the first and last are taken as the range's ends.
Json layer_request(const LayerRequestArgs& a) {
    const std::int64_t r = clamp_radius(Json(a.radius));
    std::vector<std::int64_t> targets;
    // A target without a matte is dropped here, as run_layer would stop with an error on it.
    for (std::int64_t t : a.targets)
        if (a.mattes.count(t)) targets.push_back(t);
    if (r == OFF || targets.empty()) return Json::object();
    Json plates = Json::object(), mattes = Json::object();
    for (const auto& [d, f] : a.plates) plates[std::to_string(d)] = f;
    for (const auto& [d, f] : a.mattes) mattes[std::to_string(d)] = f;
    std::vector<std::int64_t> lefts;
    // The range reaches one radius past the targets but not past the mattes. `targets` is not
    // empty here and each target is a key of `mattes`, so begin() and rbegin() are valid.
    const std::int64_t first = std::max(targets.front() - r, a.mattes.begin()->first);
    const std::int64_t last = std::min(targets.back() + r, a.mattes.rbegin()->first);
    // Each entry is the lower frame of a pair, hence the open end: targets 10 to 12 with radius 2
    // span frames 8 to 14 and give lefts 8 to 13.
    for (std::int64_t l = first; l < last; ++l) lefts.push_back(l);
    const bool windowed = !a.windows.empty();
    Json request{{"plates", plates},
                 {"mematte_dir", a.mematte_dir.string()},
                 {"mattes", mattes},
                 {"targets", targets},
                 {"radius", r},
                 {"rect", windowed ? span_window(a.windows, first, last) : a.rect},
                 {"size", a.size},
                 {"cache_dir", a.cache_dir.string()},
                 {"out_dir", smoothed_dir(a.mematte_dir).string()},
                 {"pairs", windowed ? windowed_flow_jobs(a.plates, lefts, a.windows, r, a.cache_dir)
                                    : flow_jobs(a.plates, lefts, a.rect, a.size, a.cache_dir)}};
    // Each target gets its own window, and the request's "rect" is then the union over the whole
    // range, used by run_layer for a target that has none.
    if (windowed) {
        Json own = Json::object();
        for (std::int64_t t : targets) own[std::to_string(t)] = target_window(a.windows, t, r);
        request["windows"] = own;
    }
    if (!a.painted.empty()) {
        Json marks = Json::object();
        for (const auto& [d, f] : a.painted) marks[std::to_string(d)] = f;
        request["marks"] = marks;
    }
    return request;
}

// For each target, walks the flow out to every neighbour, warps that neighbour's matte back,
// averages, and writes the result under the matte's own file name. Returns the number of frames
// written. An error or a raising `check` ends the run, and frames written before it stay.
std::int64_t run_layer(const Json& request, const std::string&, const std::function<void()>& check,
                       const std::function<void(std::int64_t, std::int64_t)>& progress) {
    // Only these keys are required. Without "pairs" the flows are computed as needed, and without
    // "rect" or "windows" the whole plate is used.
    for (const char* key : {"plates", "mattes", "targets", "radius", "out_dir", "cache_dir"})
        if (!request.is_object() || !request.contains(key)) throw ValueError(std::string("a layer request without '") + key + "'");
    const auto plates = disk_map(request["plates"], "plates");
    const auto mattes = disk_map(request["mattes"], "mattes");
    const std::map<std::int64_t, std::string> marks =
        request.contains("marks") && request["marks"].is_object() ? disk_map(request["marks"], "marks")
                                                                  : std::map<std::int64_t, std::string>{};
    const std::int64_t r = clamp_radius(request["radius"]);
    const Json rect = request.contains("rect") ? request["rect"] : Json(nullptr);
    const Json no_windows = Json::object();
    const Json& windows = request.contains("windows") && request["windows"].is_object() ? request["windows"] : no_windows;
    const fs::path out_dir = values::str(request["out_dir"]);
    const fs::path cache_dir = values::str(request["cache_dir"]);
    // The flow files the request names, by (from, to): those computed ahead, each in the
    // flow folder (a file named anywhere else is not taken).
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<fs::path, Json>> listed;
    if (request.contains("pairs") && request["pairs"].is_array())
        for (const Json& p : request["pairs"]) {
            const Json& j = p.is_object() && p.contains("job") ? p["job"] : p;
            // An incomplete entry is ignored, not refused: its flow is read or computed under the
            // default name instead.
            if (!p.is_object() || !j.is_object() || !p.contains("left") || !p.contains("right") || !j.contains("path"))
                continue;
            const fs::path file = values::str(j["path"]);
            if (file.parent_path() != cache_dir) continue;
            // emplace keeps the first entry when a direction is listed twice.
            listed.emplace(std::make_pair(values::to_int(p["left"]), values::to_int(p["right"])),
                           std::make_pair(file, j.contains("rect") ? j["rect"] : Json(nullptr)));
        }
    std::vector<std::int64_t> targets;
    for (const Json& t : request["targets"]) targets.push_back(values::to_int(t));
    // The smoothed frames' folder, made and held once: every frame goes into the folder
    // held, so one swapped for a link meanwhile gets nothing.
    std::optional<held_folder::HeldFolder> out_held;
    std::optional<std::string> out_refused;
    try {
        out_held = held_folder::HeldFolder::make(out_dir);
    } catch (const fs::filesystem_error& e) {
        // The reason is kept and raised at the first frame to be written, so a request with no
        // targets still returns 0.
        out_refused = e.what();
    }
    // Half the radius, so the farthest neighbour weighs the same at each radius: for r = 4, sigma
    // is 2 and exp(-16 / 8) is about 0.135, as is exp(-1 / 0.5) for r = 1.
    const double sigma = std::max(0.5, static_cast<double>(r) / 2.0);
    const std::optional<cv::Size> named_plate = requested_plate(request);
    std::int64_t written = 0;
    // A flow field is kept only while a later target still walks along it: target t follows
    // the pairs (l, l + 1), both directions, for l from t - r to t + r - 1, so a pair whose
    // lower frame has no later target within the radius is dropped once the target is
    // written. The layer's memory then holds about 4r fields, whatever its length.
    std::map<std::int64_t, std::size_t> last_use;  // lower frame of a pair: the last target index reaching it
    // Later targets overwrite earlier ones, leaving the last index that needs the pair. For
    // targets 10 and 11 with radius 2, pair 8 is last used at index 0 and pairs 9 to 12 at index
    // 1.
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::int64_t l = targets[i] - r; l < targets[i] + r; ++l) last_use[l] = i;
    // Kept for the neighbours' reuse, by pair and file: the flow of a pair in its own window.
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, cv::Mat> flows;
    // Counts fields read or computed, not reuses from `flows`, so the watch can tell whether
    // neighbouring targets share them.
    std::size_t loaded = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (check) check();
        const std::int64_t t = targets[i];
        auto own = mattes.find(t);
        if (own == mattes.end()) throw EngineError("no matte for frame " + std::to_string(t));
        int depth = CV_8U;
        const cv::Mat matte = read_matte(own->second, depth);
        // Without a named size each target's own matte sets the plate size, and its neighbours
        // must match it.
        const cv::Size plate = named_plate ? *named_plate : matte.size();
        check_matte_size(matte, plate, t, own->second);
        const Json& own_rect = windows.contains(std::to_string(t)) ? windows[std::to_string(t)] : rect;
        const cv::Rect region = region_of(own_rect, plate);
        // The flow from a to b over the target's region: the pair's listed file when its
        // window holds the region (cut to it), else one kept in the region's own window.
        auto flow = [&](std::int64_t a, std::int64_t b) -> cv::Mat {
            // The fallback name uses the target's own window, so a target with no fitting listed
            // file still has its flow kept on disk.
            fs::path path = pair_path(cache_dir, a, b, own_rect);
            Json pair_rect = own_rect;
            if (auto named = listed.find({a, b}); named != listed.end()) {
                const cv::Rect around = region_of(named->second.second, plate);
                // The intersection equals the region only when the listed window holds it
                // completely; a window that covers part of it cannot be used.
                if ((around & region) == region) {
                    path = named->second.first;
                    pair_rect = named->second.second;
                }
            }
            // The path is part of the key because one pair may be held over two different windows
            // at once.
            auto key = std::make_tuple(a, b, path.string());
            auto it = flows.find(key);
            if (it == flows.end()) {
                // at() finds both plates, because the walk below is entered only after every plate
                // on the path was checked.
                it = flows.emplace(key, job_flow(plates.at(a), plates.at(b), path, pair_rect, plate)).first;
                ++loaded;
            }
            const cv::Rect around = region_of(pair_rect, plate);
            if (around == region) return it->second;
            // Shifted into the file's window: a region starting at x = 30 in a window starting at
            // x = 10 begins at column 20. Flow values are displacements and need no shift. The
            // result is a view of the kept field and must not be written to.
            return it->second(region - around.tl());
        };
        // Cloned, because the sums are added in place and the untouched matte is needed again
        // below. The target itself counts with weight 1, so the later division never meets a zero
        // weight.
        cv::Mat acc = matte(region).clone();
        cv::Mat weight(region.size(), CV_32F, cv::Scalar(1.0f));
        for (std::int64_t d = 1; d <= r; ++d)
            for (std::int64_t sign : {-1, 1}) {
                const std::int64_t n = t + sign * d;
                auto other = mattes.find(n);
                // Targets near the ends of a clip or beside a gap are averaged over the neighbours
                // they have.
                if (other == mattes.end()) continue;
                bool path_known = true;
                // The walk goes through every plate in between: from 10 to 12 it needs plates 10,
                // 11 and 12. A gap skips that neighbour without failing the target.
                for (std::int64_t s = t; s != n; s += sign)
                    if (!plates.count(s) || !plates.count(s + sign)) path_known = false;
                if (!path_known) continue;
                // Asked again for each neighbour, since one target may need several flows
                // computed.
                if (check) check();
                // Follow the flow from the target to the neighbour one pair at a time.
                cv::Mat points(region.size(), CV_32FC2);
                // Starts with every pixel at its own place, in coordinates of the region and not
                // of the plate, to match the cut flow fields.
                for (int y = 0; y < points.rows; ++y)
                    for (int x = 0; x < points.cols; ++x) points.at<cv::Point2f>(y, x) = cv::Point2f(float(x), float(y));
                // Goes from 1 to 0 and never back, so a pixel that fails at one step is out for
                // this neighbour even if later steps agree.
                cv::Mat valid(region.size(), CV_32F, cv::Scalar(1.0f));
                for (std::int64_t s = t; s != n; s += sign) {
                    // The flow is read where the point has already moved to, not at its starting
                    // pixel; otherwise the steps would not join into one path.
                    const cv::Mat step = sample(flow(s, s + sign), points);
                    const cv::Mat moved = points + step;
                    const cv::Mat back = sample(flow(s + sign, s), moved);
                    for (int y = 0; y < points.rows; ++y)
                        for (int x = 0; x < points.cols; ++x) {
                            const cv::Point2f f = step.at<cv::Point2f>(y, x), b = back.at<cv::Point2f>(y, x);
                            const cv::Point2f p = moved.at<cv::Point2f>(y, x);
                            // A reliable step and its way back nearly cancel out: (3, 0) with
                            // (-2.5, 0) leaves 0.5 pixels and counts, while (3, 0) with (-1, 0)
                            // leaves 2 and does not. Points that left the region are dropped too,
                            // since their samples would be repeated edge values.
                            if (std::hypot(f.x + b.x, f.y + b.y) > AGREE_PX || p.x < 0 || p.y < 0 ||
                                p.x > float(points.cols - 1) || p.y > float(points.rows - 1))
                                valid.at<float>(y, x) = 0.0f;
                        }
                    points = moved;
                }
                int other_depth = CV_8U;
                const cv::Mat whole = read_matte(other->second, other_depth);
                check_matte_size(whole, plate, n, other->second);
                // Cut to the target's region, because `points` is in that region's coordinates.
                const cv::Mat neighbour = whole(region).clone();
                const cv::Mat warped = sample(neighbour, points);
                const float w = static_cast<float>(std::exp(-double(d * d) / (2.0 * sigma * sigma)));
                // A pixel marked invalid adds to neither sum, so the mean runs over the agreeing
                // frames alone. With radius 1, a target at 0.4 and one valid neighbour at 0.8 give
                // (0.4 + 0.135 * 0.8) / 1.135, about 0.448; with no valid neighbour the target
                // keeps 0.4.
                acc += warped.mul(valid) * w;
                weight += valid * w;
            }
        // Pixels outside the region keep the target's own values.
        cv::Mat smoothed = matte.clone();
        cv::Mat inside;
        cv::divide(acc, weight, inside);
        inside.copyTo(smoothed(region));
        if (auto fixed = marks.find(t); fixed != marks.end()) {
            // Where the painted mask is not zero, the unsmoothed matte is put back, so hand-made
            // corrections are not blurred by their neighbours. A mask that cannot be read or is
            // not of the plate's size is ignored.
            if (std::optional<cv::Mat> m = frame_io::read_mask_u8(fixed->second); m && m->size() == plate)
                matte.copyTo(smoothed, *m);
        }
        cv::Mat out;
        // A 16-bit matte stays 16-bit; every other depth, float included, is written as 8-bit.
        // convertTo rounds and saturates.
        smoothed.convertTo(out, depth == CV_16U ? CV_16U : CV_8U, depth == CV_16U ? 65535.0 : 255.0);
        const std::string name = fs::path(own->second).filename().string();
        const fs::path file = out_dir / name;
        if (!out_held) throw EngineError("could not write " + file.string() + ": " + out_refused.value_or(""));
        if (!held_folder::imwrite_in(*out_held, name, out)) throw EngineError("could not write " + file.string());
        ++written;
        for (auto it = flows.begin(); it != flows.end();) {
            // The smaller number of the two is the pair's lower frame in either direction, so both
            // directions are dropped together.
            const auto use = last_use.find(std::min(std::get<0>(it->first), std::get<1>(it->first)));
            if (use == last_use.end() || use->second <= i) it = flows.erase(it);
            else ++it;
        }
        // Called after the drop, so it sees what is carried over to the next target.
        if (const auto& watch = detail::flow_watch()) watch(flows.size(), loaded);
        if (progress) progress(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(targets.size()));
    }
    return written;
}

// ---- FlowAhead ----

struct FlowAhead::State {
    // Set before the threads start and only read afterwards, which is why the workers use it
    // without the lock.
    Json jobs;
    // Guards `running` and `error`; the atomics below are used without it.
    std::mutex lock;
    std::condition_variable changed;
    // Hands each index to one worker. It may run past the number of jobs, which is how a worker
    // learns that none is left.
    std::atomic<std::size_t> next{0};
    // Looked at between jobs, so a pair already begun is still finished and written.
    std::atomic<bool> stop{false};
    int running = 0;
    // The first failure only; wait raises it in the caller's thread.
    std::exception_ptr error;
};

namespace {

// One background worker: takes the next job until none is left or the job is stopped.
void flow_worker(const std::shared_ptr<FlowAhead::State>& state) {
    // Everything is caught, because an exception leaving a thread's function would end the
    // process.
    try {
        for (;;) {
            if (state->stop.load()) break;
            const std::size_t k = state->next.fetch_add(1);
            if (k >= state->jobs.size()) break;
            const Json& j = state->jobs[k].contains("job") ? state->jobs[k]["job"] : state->jobs[k];
            const std::string a = values::str(j["a"]), b = values::str(j["b"]);
            // The plate is read here for its size alone, which job_flow needs to place the window.
            std::optional<cv::Mat> probe = frame_io::read_image_frame(a);
            if (!probe) throw EngineError("could not read frame " + a);
            job_flow(a, b, values::str(j["path"]), j.contains("rect") ? j["rect"] : Json(nullptr), probe->size());
        }
    } catch (...) {
        std::lock_guard<std::mutex> hold(state->lock);
        // Later failures are dropped, and the stop flag keeps the other workers from taking
        // further jobs.
        if (!state->error) state->error = std::current_exception();
        state->stop.store(true);
    }
    // Reached after success, stop and failure alike, so `running` gets to 0 and wait cannot hang
    // on a failed worker.
    std::lock_guard<std::mutex> hold(state->lock);
    --state->running;
    state->changed.notify_all();
}

}  // namespace

// Returns null when there are no jobs, which callers must allow for. The threads hold the state
// through their own shared pointer, apart from the returned object.
std::shared_ptr<FlowAhead> FlowAhead::start(const Json& jobs, const std::vector<std::int64_t>&, const fs::path&,
                                            int workers) {
    if (!jobs.is_array() || jobs.empty()) return nullptr;
    auto job = std::shared_ptr<FlowAhead>(new FlowAhead());
    job->state_ = std::make_shared<State>();
    job->state_->jobs = jobs;
    // At least one thread and no more than one per job.
    const int width = std::clamp<int>(workers, 1, static_cast<int>(jobs.size()));
    // Counted as running before they start, so that no worker's end is taken for the last
    // one's; those the system refused (a pids limit) are taken off again. The flows are
    // all made by the workers that started; none at all is a failure naming the limit.
    job->state_->running = width;
    const std::size_t started = worker_pool::start_threads(
        job->threads_, static_cast<std::size_t>(width),
        [state = job->state_] {
            ::pthread_setname_np(::pthread_self(), "smooth-flow");
            flow_worker(state);
        },
        "the smoothing's flow", 1, [state = job->state_] { state->stop.store(true); });
    {
        std::lock_guard<std::mutex> hold(job->state_->lock);
        // Under the lock, as workers already started may be counting themselves off. If 5 of 8
        // started, 3 are taken away here.
        job->state_->running -= width - static_cast<int>(started);
        job->state_->changed.notify_all();
    }
    return job;
}

FlowAhead::~FlowAhead() { stop(); }

// May be called more than once, as the destructor does after an explicit stop; the second call
// finds no threads to join. A worker's error is not raised here, only by wait.
void FlowAhead::stop() {
    if (!state_) return;
    state_->stop.store(true);
    // Joined here, so that once stop returns no pair of this job is written any more: the
    // caller removes the pairs next and must not find one landing after it.
    std::lock_guard<std::mutex> hold(threads_lock_);
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void FlowAhead::wait(const std::function<void()>& check) {
    {
        std::unique_lock<std::mutex> hold(state_->lock);
        while (state_->running > 0) {
            // The time limit lets `check` run about every 50 ms even while no worker finishes.
            state_->changed.wait_for(hold, std::chrono::milliseconds(50));
            if (check && state_->running > 0) {
                // The lock is released during `check` so that workers can finish meanwhile. If
                // `check` raises, the workers keep going until stop or the destructor ends them.
                hold.unlock();
                check();
                hold.lock();
            }
        }
        // Raised before the threads are joined; stop or the destructor joins them then. After a
        // stop, wait returns normally although pairs may be missing, and run_layer computes those
        // itself.
        if (state_->error) std::rethrow_exception(state_->error);
    }
    std::lock_guard<std::mutex> hold(threads_lock_);
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace tsy::temporal_smoothing
