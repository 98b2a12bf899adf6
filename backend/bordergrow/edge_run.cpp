#include "backend/bordergrow/edge_run.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <map>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/clip_inputs.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/values.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/gpu/road_fit.h"
#include "backend/bordergrow/despill/despill_apply.h"
#include "backend/bordergrow/despill/despill_params.h"
#include "backend/bordergrow/despill/despill_protect_picks.h"
#include "backend/bordergrow/image/foreground_estimation.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/matte_roles.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/bordergrow/setup.h"
#include "backend/project/clip_meta.h"
#include "backend/project/plate_record.h"

namespace fs = std::filesystem;

namespace tsy::bordergrow {

namespace detail {
namespace {

std::mutex frame_call_mutex;
FrameCall frame_call_slot;
bool frame_call_side_by_side = true;

FrameCall current_frame_call() {
    std::lock_guard<std::mutex> lock(frame_call_mutex);
    if (frame_call_slot) return frame_call_slot;
    return [](const cv::Mat& plate, const cv::Mat& alpha, const EdgeExtendOptions& o) {
        return process_edge_extend_frame(plate, alpha, o);
    };
}

}  // namespace

FrameCall set_frame_call(FrameCall call, bool side_by_side) {
    std::lock_guard<std::mutex> lock(frame_call_mutex);
    FrameCall previous = std::move(frame_call_slot);
    frame_call_side_by_side = !call || side_by_side;
    frame_call_slot = std::move(call);
    return previous;
}

int most_frames_at_once(int most) {
    std::lock_guard<std::mutex> lock(frame_call_mutex);
    return frame_call_side_by_side ? most : 1;
}

Json solver_summary(const std::vector<Json>& entries) {
    if (entries.empty()) return nullptr;
    if (entries.size() == 1) return entries.front();
    Json mixed = Json::object();
    mixed["mixed"] = Json(entries);
    return mixed;
}

}  // namespace detail

namespace {

// The solver reports of a run, one entry per distinct report in first-seen order.
class SolverTally {
public:
    void count(const Json& report) {
        const std::string key = json::dumps(report, {.sort_keys = true});
        auto it = index_.find(key);
        if (it == index_.end()) {
            Json entry = report;
            entry["frames"] = 0;
            it = index_.emplace(key, entries_.size()).first;
            entries_.push_back(std::move(entry));
        }
        Json& frames = entries_[it->second]["frames"];
        frames = frames.get<std::int64_t>() + 1;
    }
    const std::vector<Json>& entries() const { return entries_; }

private:
    std::map<std::string, std::size_t> index_;
    std::vector<Json> entries_;
};

std::string alpha_text(const AlphaSource& alpha_dir) {
    if (const auto* dir = std::get_if<fs::path>(&alpha_dir)) return dir->string();
    const auto& soft = std::get<soft_matte::SoftSource>(alpha_dir);
    return "Soft(" + soft.frames_dir.string() + ")";
}

std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : values::str(id); }

struct RecordInputs {
    const run_delivery::RunHandle* place;
    std::int64_t layer_id;
    const RunSession* session;
    const fs::path* clip_root;
    const fs::path* plate_dir;
    const AlphaSource* alpha_dir;
    const EdgeRunSettings* settings;
    const std::optional<FrameRange>* frame_range;
    std::string transfer;
    const despill_params::DespillParams* despill;
    const despill_apply::PreparedDespill* prepared;
    const SolverTally* tally;
    std::int64_t first, last, total;
};

Json build_record(const RecordInputs& in) {
    const EdgeRunSettings& s = *in.settings;
    const Json layer_ids = Json::array({in.layer_id});
    Json record = Json::object();
    record["version"] = in.place->version;
    record["engine"] = std::string(EDGE_EXTEND_KIND);
    record["layer_ids"] = layer_ids;
    const RunSession* session = in.session;
    const Json made = cleanup_takes::made_from_record(
        [session](std::int64_t id) -> std::optional<std::string> {
            if (!session) return std::nullopt;
            const auto layer = session->get_layer(Json(id));
            return layer ? layer->artifact_uid : std::nullopt;
        },
        {in.layer_id});
    if (!made.is_object()) throw TypeError("made_from_record must answer a mapping");
    for (const auto& [key, value] : made.items()) record[key] = value;

    Json params = Json::object();
    params["layer_ids"] = layer_ids;
    const std::optional<std::string> input = clip_inputs::input_of_master(*in.clip_root, *in.plate_dir);
    params["input"] = input ? Json(*input) : Json(nullptr);
    params["extend_px"] = static_cast<std::int64_t>(std::trunc(s.extend_px));
    params["plate_encoding"] = in.transfer;
    params["rebuild_edge"] = s.rebuild_edge;
    params["edge_shift"] = s.edge_shift;
    params["soft_shift"] = s.soft_shift;
    params["soft_from"] = s.soft_from;
    params["edge_slice"] = id_text(s.edge_slice);
    params["rim_join"] = id_text(s.rim_join);
    params["lift_thin"] = s.lift_thin;
    if (const auto* soft = std::get_if<soft_matte::SoftSource>(in.alpha_dir))
        params["soft_strength"] = soft->strength;
    else
        params["soft_strength"] = nullptr;
    params["regularization"] = s.regularization;
    params["method"] = s.method && !s.method->empty() ? *s.method : foreground_estimation::best_method();
    if (*in.frame_range)
        params["frame_range"] = Json::array({values::to_int(Json((*in.frame_range)->first)),
                                             values::to_int(Json((*in.frame_range)->second))});
    else
        params["frame_range"] = nullptr;
    params["despill"] = despill_params::artistic_snapshot(*in.despill);
    params["despill_full"] = despill_params::despill_params_to_dict(*in.despill);
    const Json& diagnostics = in.prepared->diagnostics;
    params["despill_device"] = diagnostics.contains("used_backend") ? diagnostics["used_backend"] : Json("cpu");
    params["solver"] = detail::solver_summary(in.tally->entries());

    record["params"] = params;
    record["delivery"] = run_delivery::delivery_block(*in.place, in.first, in.last, in.total);

    const despill_params::ProtectParams protect = in.despill->protect_params();
    if (protect.picked_colours) {
        std::vector<cv::Vec3f> rgbs;
        std::vector<double> spreads;
        for (const auto& pick : despill_protect_picks::read_picks(protect.picks))
            rgbs.push_back(pick.rgb), spreads.push_back(pick.spread);
        Json radii = Json::array();
        for (double r : despill_protect_picks::pick_radii(rgbs, spreads)) radii.push_back(r);
        Json& despill = record["params"]["despill"];
        despill["protect_radii"] = radii;
        despill["protect_picks_hash"] = despill_protect_picks::picks_fingerprint(protect.picks);
    }
    return record;
}

}  // namespace

namespace {

// The plate's own stills behind the master, when the delivery is to hold their values.
struct PlateValues {
    std::map<fs::path, fs::path> still_of;  // master frame -> the still it was made from
    std::string transfer;                   // the master's, to decode rebuilt colour with
    std::string encoding;                   // what the delivered frames hold
    plate_stills::PlateHeader header;       // what the plate's pixels mean, for every frame's header
    import_recipe::ImportRecipe recipe;     // the master's: how a still is read to hold what the master holds
    // The plate's pixels read so far of which a channel is NaN or infinite, for the log.
    std::shared_ptr<std::atomic<std::int64_t>> non_finite = std::make_shared<std::atomic<std::int64_t>>(0);
};

project::PlateDelivery delivery_of(const fs::path& clip_root, const std::vector<fs::path>& masters,
                                   const WriteRunOptions& o) {
    return {.clip_root = clip_root,
            .masters = masters,
            .earlier_source = o.plate_source_dir,
            .display_values = o.display_values,
            .job = "the Edge Fix",
            .log = &logger(),
            .log_prefix = "edge_extend"};
}

std::optional<PlateValues> plate_values_for(const fs::path& clip_root, const fs::path& plate_dir,
                                            const WriteRunOptions& o) {
    const std::vector<fs::path> masters = void_mask_utils::_list_sorted_frames(plate_dir);
    const project::PlateDelivery delivery = delivery_of(clip_root, masters, o);
    const auto plate = project::plate_behind_master(delivery);
    // An 8-bit plate is its master.
    if (!plate) return std::nullopt;
    const std::vector<fs::path>& stills = plate->files;
    const int depth = plate->depth;
    PlateValues out;
    for (std::size_t i = 0; i < masters.size(); ++i) out.still_of.emplace(masters[i], stills[i]);
    const bool float_plate = depth == CV_32F || depth == CV_64F || depth == CV_16F;
    // Integer stills went into the master by a plain scale, float ones through the recipe.
    out.transfer = float_plate ? project::load_import_recipe(clip_root).float_transfer
                               : std::string(import_recipe::TRANSFER_CLAMP);
    out.encoding = float_plate                                 ? "linear"
                   : plate_stills::log_encoded(stills.front()) ? std::string(plate_stills::ENCODING_LOG)
                                                               : "srgb";
    out.header = project::delivered_plate_header(delivery, plate);
    try {
        out.recipe = jpeg_proxy::master_recipe_of(plate_dir);
    } catch (const std::exception& e) {
        throw RuzevuzidError("cannot read how the master " + plate_dir.string() + " was made: " + e.what());
    }
    // The master, and so the rebuild, holds the display window alone: the overscan beyond it
    // is delivered as the plate holds it.
    if (const auto& w = out.header.windows; w && plate_stills::has_overscan(*w))
        logger().info("edge_extend: the plate %s holds pixels outside its display window (data window "
                      "(%d,%d)-(%d,%d), display window (%d,%d)-(%d,%d)); delivered as the plate holds them "
                      "around the frames rebuilt in the display window",
                      stills.front().string(), w->data.x_min, w->data.y_min, w->data.x_max, w->data.y_max,
                      w->display.x_min, w->display.y_min, w->display.x_max, w->display.y_max);
    return out;
}

// A frame of the run (red, green, blue) in the plate's own values; `input` is the master
// frame it was made from, as read. The per-pixel decode runs in bands of rows on the
// writer's helpers. A plate whose data window reaches past its display window gives the
// frame over both (plate_stills::delivery_window): the plate's own pixels around the
// display window's.
cv::Mat in_plate_values(const cv::Mat& fg, const cv::Mat& input, const fs::path& master_frame, const PlateValues& pv,
                        worker_pool::WorkerPool& helpers, int helper_count) {
    const auto at = pv.still_of.find(master_frame);
    if (at == pv.still_of.end())
        throw RuzevuzidError("the plate frame " + master_frame.string() + " has no still of the plate behind it");
    const std::optional<plate_stills::ExrWindows>& windows = pv.header.windows;
    const bool overscan = windows && plate_stills::has_overscan(*windows);
    const cv::Mat still = overscan ? plate_stills::read_plate_still_for_delivery(at->second, pv.recipe)
                                   : plate_stills::read_plate_still(at->second, pv.recipe);
    cv::Mat three = still;
    if (still.channels() == 1) {
        cv::cvtColor(still, three, cv::COLOR_GRAY2BGR);
    } else if (still.channels() > 3) {
        three = cv::Mat(still.size(), CV_MAKETYPE(still.depth(), 3));
        const int pairs[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&still, 1, &three, 1, pairs, 3);
    }
    cv::Mat whole;
    three.convertTo(whole, CV_32F, plate_stills::unit_scale(still.depth()));
    cv::cvtColor(whole, whole, cv::COLOR_BGR2RGB);
    const cv::Rect shown = overscan ? plate_stills::display_in_delivery(*windows) : cv::Rect({}, whole.size());
    if ((shown & cv::Rect({}, whole.size())) != shown || shown.size() != fg.size())
        throw RuzevuzidError("the plate still " + at->second.string() + " is not the size of its master frame " +
                             master_frame.string());
    *pv.non_finite += plate_stills::non_finite_pixels(whole);
    const cv::Mat plate = whole(shown);
    cv::Mat made, master;
    fg.convertTo(made, CV_32FC3);
    input.convertTo(master, CV_32FC3);
    cv::Mat out(made.size(), CV_32FC3);
    run_delivery::RowBands bands(&helpers, helper_count);
    bands.run(made.rows, [&](int from, int to) {
        plate_stills::in_plate_values(made.rowRange(from, to), master.rowRange(from, to), plate.rowRange(from, to),
                                      cv::Mat(), pv.transfer)
            .copyTo(out.rowRange(from, to));
    });
    bands.wait();
    return overscan ? plate_stills::around_display(out, whole, *windows) : out;
}

// Gives back what the process freed (road_fit::give_back_freed) on a thread of its own,
// without waiting for it: asked again while it gives back, it gives back once more after.
// The thread is waited for as the object ends.
class GivingBack {
public:
    GivingBack() = default;
    GivingBack(const GivingBack&) = delete;
    GivingBack& operator=(const GivingBack&) = delete;

    void ask() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
        lock.unlock();
        // The thread before has said it ends.
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = std::jthread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare (a pids limit): the end of the run gives it back.
            lock.lock();
            running_ = false;
        }
    }

private:
    void run() {
        for (;;) {
            road_fit::give_back_freed();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!again_) {
                running_ = false;
                return;
            }
            again_ = false;
        }
    }

    std::mutex mutex_;
    bool running_ = false;
    bool again_ = false;
    std::jthread thread_;  // last, so that it is waited for before the rest goes
};

// `f` run on a thread of its own, or, with no thread to spare (a pids limit), as its answer
// is asked for.
template <class F>
std::future<std::invoke_result_t<F&>> beside(const F& f) {
    try {
        return std::async(std::launch::async, f);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, f);
    }
}

// What the run takes beyond what the process held before it read its first frame, in bytes
// a pixel of the plate; each is at least the most measured (the peak resident size of the
// Edge Fix process on HD and 1280x720 runs of a textured plate whose subject's window is a
// third of the frame, quiet and beside a busy machine, in a memory group as a farm node's
// job runs), so that the frames in flight fit when each of them is at its own peak at once,
// whatever the timing brings together.
// One frame at a time: reading a frame, processing it and then writing it (45-55 bytes
// measured).
constexpr std::int64_t SERIAL_BYTES_PER_PIXEL = 76;
// Reading ahead and writing behind: the next frame read and the previous one written beside
// the one processed (100 bytes measured on HD, 121 at 1280x720), which the pools' threads,
// their heaps and the run's work caches raise by about as much whatever the frame's size.
constexpr std::int64_t OVERLAP_BYTES_PER_PIXEL = 88;
constexpr std::int64_t OVERLAP_FIXED_BYTES = std::int64_t{40} << 20;
// A read frame held beside those (the plate and its matte in float, and the decode that
// made them), for a further frame read ahead (16-17 bytes measured).
constexpr std::int64_t READ_BYTES_PER_PIXEL = 17;
// The frames read ahead of the one processed when the room holds them: the decode of one
// frame, on one thread, takes most of as long as the processing of one, so the frames
// processed at once need about as many reads in flight to stay fed.
constexpr int MOST_READS_AHEAD = 3;
// A frame's write held beside those (its colour and matte, its EXR picture, the image
// library's line buffers for every chunk of the frame with their compressed data, and the
// proxy), for a further write in flight (up to 47 bytes measured for a second write): one
// frame's write takes longer than its processing, and with the frames processed at once
// three let the writes keep pace with them while the files still come out whole and the
// lowest failing frame is the one reported.
constexpr std::int64_t WRITE_BYTES_PER_PIXEL = 48;
constexpr int MOST_WRITES_BEHIND = 3;
// A frame processed beside another (its plate and matte as read, the pictures its stages
// make over its subject's window, the colour it gives back while it waits for its write, the
// next frame held while it is processed, and its own work cache and thread heap), for a
// further frame in flight (up to 75 bytes measured on HD and 98 at 1280x720 for a second
// one): the processing of one frame, its stages one after the other, is the longest step of
// a frame and keeps few cores busy: with one or two frames at a time the writes and the
// cores waited on it, and an HD run's frames came no faster than two frames' processing let
// them.
constexpr std::int64_t PROCESS_BYTES_PER_PIXEL = 76;
constexpr std::int64_t PROCESS_FIXED_BYTES = std::int64_t{16} << 20;
constexpr int MOST_FRAMES_AT_ONCE = 4;
// A write in the plate's own values holds, beside those, the plate's still as its reader
// decodes it (its own samples: half, float or 16-bit) and four float pictures of the frame
// (the still in three channels, the rebuilt colour, the master as read and the result).
constexpr std::int64_t OWN_VALUES_FLOAT_BYTES_PER_PIXEL = 4 * 3 * 4;

// What one write in the plate's own values adds a pixel: the measured decode of the plate's
// first still (every sample it fills and the picture it gives back) and the float pictures.
std::int64_t own_values_bytes_per_pixel(const PlateValues& pv) {
    std::int64_t decode = 0;
    if (!pv.still_of.empty()) {
        try {
            const std::optional<still_header::Declared> d = still_header::measure(pv.still_of.begin()->second);
            const std::int64_t pixels = d ? d->width * d->height : 0;
            if (pixels > 0) decode = (d->decode_bytes() + pixels - 1) / pixels;
        } catch (const std::exception&) {
            // Unreadable stills fail the frame that reads them, saying why.
        }
    }
    // A plate whose overscan is delivered holds its pictures, and the frame's write, over
    // its delivery window: more pixels than the display window the run counts.
    const std::optional<plate_stills::ExrWindows>& w = pv.header.windows;
    if (w && plate_stills::has_overscan(*w)) {
        const plate_stills::Box all = plate_stills::delivery_window(*w);
        const double wider = static_cast<double>(all.width()) * all.height() /
                             (static_cast<double>(w->display.width()) * w->display.height());
        return decode + static_cast<std::int64_t>(std::ceil(
                            OWN_VALUES_FLOAT_BYTES_PER_PIXEL * wider + WRITE_BYTES_PER_PIXEL * (wider - 1.0)));
    }
    return decode + OWN_VALUES_FLOAT_BYTES_PER_PIXEL;
}

}  // namespace

fs::path write_edge_extend_run(const fs::path& clip_root, const RunLayer& layer, const RunSession* session,
                               const fs::path& plate_dir, const AlphaSource& alpha_dir, const WriteRunOptions& o) {
    const EdgeRunSettings& s = o.settings;
    progress::ProgressContext* ctx = o.ctx;
    // The run's frames pass between its reading, processing and writing threads; left to
    // glibc, the first freed frame raises the size below which blocks come from the
    // threads' heaps, and each heap then keeps its top of freed frames resident for the
    // life of the process, long after the run. Frame-sized blocks are made to go back to
    // the system as they are freed, so the run's needs below are what it truly holds, and
    // what runs next in the process (a farm session's next job) has the room back.
    memory_budget::give_large_blocks_back();
    // Its pictures of a frame's size, and the buffers its reads and writes make, are made
    // again every frame: kept for the run's next frames, they are not mapped and cleared
    // afresh each time.
    frame_blocks::Scope reused_blocks(frame_blocks::Heaps::kept);
    // What the run's frames freed goes back to the system beside the run's last steps (its
    // last writes, the flush of its files), and is given back before the blocks' scope ends.
    GivingBack giving_back;

    // Set-up: nothing is opened or written before the run folder is claimed.
    // The plate's encoding is the one its master frames hold unless the job names one; the
    // record says which was used.
    const std::string transfer =
        values::truthy(s.plate_encoding) ? transfer_for(s.plate_encoding) : master_encoding(clip_root);
    const despill_params::DespillParams despill = despill_params::parse_despill_params(s.despill);
    std::unique_ptr<despill_cache::EdgeExtendWorkCache> own_cache;
    despill_cache::EdgeExtendWorkCache* work_cache = o.cache;
    if (!work_cache) {
        own_cache = std::make_unique<despill_cache::EdgeExtendWorkCache>();
        work_cache = own_cache.get();
    }
    const despill_apply::PreparedDespillPtr prepared =
        despill_apply::prepare_despill(despill, {.transfer = transfer, .backend = _despill_backend()});
    const Json prepared_key =
        despill_apply::despill_prepare_key(despill, {.transfer = transfer, .backend = _despill_backend()});
    work_cache->set_prepared(prepared_key, prepared);

    const std::vector<FramePair> pairs = pair_frames(plate_dir, alpha_dir, o.frame_range);
    if (pairs.empty())
        throw RuzevuzidError("no plate/alpha pairs to process (plate=" + plate_dir.string() +
                             ", alpha=" + alpha_text(alpha_dir) + ")");
    std::vector<std::int64_t> numbers;
    for (const FramePair& p : pairs) numbers.push_back(p.frame_number);
    if (const auto gap = layer_masks::first_gap(numbers))
        throw RuzevuzidError("the matte jumps from frame " + std::to_string(numbers[*gap - 1]) + " to " +
                             std::to_string(numbers[*gap]) +
                             ": an Edge Fix run covers one unbroken range -- matte the missing frames or set "
                             "IN/OUT to a range that has them all");
    const std::int64_t layer_id = values::to_int(layer.object_id);

    // A frame's two reads, each of its own file; a Soft matte's failure is the frame's first,
    // as is a plate's beside a matte file.
    const soft_matte::SoftSource* soft = std::get_if<soft_matte::SoftSource>(&alpha_dir);
    const auto read_plate = [](const FramePair& pair) { return detail::load_rgb(pair.plate_path); };
    const auto read_alpha = [soft](const FramePair& pair) {
        if (!soft) return detail::load_alpha(pair.alpha_path);
        // The pair names the Soft's file, listed once for the run: the folder is not listed
        // again for every frame.
        std::optional<cv::Mat> alpha = soft_matte::read_unit_file(pair.alpha_path);
        if (!alpha) throw RuzevuzidError("could not read frame " + std::to_string(pair.frame_number) + " of the Soft");
        return *alpha;
    };
    // The run is fitted to the memory the process may take (a farm job's memory request, a
    // container): with room for it, the next frame is read and the previous one written on
    // the pool while this thread processes the current one (a second frame read ahead as
    // well when the room holds it); with less, one frame at a time.
    // Each frame is checked against what the frames before it took, so a run that cannot fit
    // fails saying so rather than have the kernel end the process that runs it. The needs
    // count the frame being processed, so the run's count starts before its first frame is
    // read: started after it, that frame was counted as taken and again in the need, and a
    // run refused itself with room to spare.
    road_fit::StepBudget budget("Edge Fix", 0);
    // The plate's stills behind the master are looked at (the first one decoded, to hold
    // the plate's record to the depth it says) beside the first frame's reads, and the
    // frame's matte is read beside its plate: one after the other they held the start of
    // the run for a sixth of a second before any frame began. The stills' failure is said
    // before the frame's, and of the frame's two the one its kind of matte says first.
    std::future<std::optional<PlateValues>> looking = beside([&] { return plate_values_for(clip_root, plate_dir, o); });
    std::future<cv::Mat> first_alpha = beside([&] { return read_alpha(pairs.front()); });
    cv::Mat first_plate;
    std::exception_ptr plate_failure;
    try {
        first_plate = read_plate(pairs.front());
    } catch (...) {
        plate_failure = std::current_exception();
    }
    const std::optional<PlateValues> own_values = looking.get();
    std::pair<cv::Mat, cv::Mat> first_frame;
    if (soft) first_frame.second = first_alpha.get();
    if (plate_failure) std::rethrow_exception(plate_failure);
    first_frame.first = std::move(first_plate);
    if (!soft) first_frame.second = first_alpha.get();
    // What the delivered frames hold: the plate's own encoding when they hold its values.
    const std::string delivered = own_values ? own_values->encoding : transfer;
    // What the plate's header says of its values beyond their encoding (primaries and white,
    // pixel aspect, where its windows lie) holds of display values made from them too.
    const plate_stills::PlateHeader said =
        own_values ? own_values->header : project::delivered_plate_header(delivery_of(clip_root, {}, o), std::nullopt);
    // In the master's display values the delivery holds what the master holds, the display
    // window alone; the plate's stills are not read for its overscan.
    if (const auto& w = said.windows; !own_values && w && plate_stills::has_overscan(*w))
        logger().warning("edge_extend: the plate holds pixels outside its display window (data window "
                         "(%d,%d)-(%d,%d), display window (%d,%d)-(%d,%d)); a delivery in display values holds the "
                         "display window alone, as the master does",
                         w->data.x_min, w->data.y_min, w->data.x_max, w->data.y_max, w->display.x_min,
                         w->display.y_min, w->display.x_max, w->display.y_max);

    const std::int64_t pixels = static_cast<std::int64_t>(first_frame.first.total());
    const std::string frame_size =
        "a frame of " + std::to_string(first_frame.first.cols) + "x" + std::to_string(first_frame.first.rows);
    const std::string where = "of layer " + std::to_string(layer_id) + " in " + clip_root.string();
    const std::int64_t usable = budget.room();
    // The measured costs are an 8-bit plate's; a delivery in the plate's own values holds
    // the plate's samples and float pictures of its own beside each write.
    const std::int64_t own = own_values ? own_values_bytes_per_pixel(*own_values) : 0;
    const std::int64_t write_bytes = WRITE_BYTES_PER_PIXEL + own;
    // What the run takes reading `reads` frames ahead, writing `writes` behind and processing
    // `at_once` frames at once.
    const auto overlapped = [&](int reads, int writes, int at_once) {
        return OVERLAP_FIXED_BYTES + (at_once - 1) * PROCESS_FIXED_BYTES +
               (OVERLAP_BYTES_PER_PIXEL + own + (reads - 1) * READ_BYTES_PER_PIXEL + (writes - 1) * write_bytes +
                (at_once - 1) * PROCESS_BYTES_PER_PIXEL) *
                   pixels;
    };
    const auto room_for = [&](std::int64_t need) { return usable >= road_fit::with_margin(need); };
    bool overlap = room_for(overlapped(1, 1, 1));
    int reads_ahead = overlap ? 1 : 0;
    while (overlap && reads_ahead < MOST_READS_AHEAD && room_for(overlapped(reads_ahead + 1, 1, 1))) ++reads_ahead;
    int writes_behind = 1;
    while (overlap && writes_behind < MOST_WRITES_BEHIND && room_for(overlapped(reads_ahead, writes_behind + 1, 1)))
        ++writes_behind;
    int frames_at_once = 1;
    while (overlap && frames_at_once < detail::most_frames_at_once(MOST_FRAMES_AT_ONCE) &&
           room_for(overlapped(reads_ahead, writes_behind, frames_at_once + 1)))
        ++frames_at_once;
    budget.expect(overlap ? overlapped(reads_ahead, writes_behind, frames_at_once)
                          : (SERIAL_BYTES_PER_PIXEL + own) * pixels);
    budget.check("starting the frames " + where, frame_size);

    const run_delivery::RunHandle place = run_delivery::open_run(EDGE_EXTEND_KIND, clip_root, layer_id);
    // A run that fails, is cancelled or is stopped drops its own folder on the way out.
    run_delivery::UnfinishedRun unfinished(place);
    const std::int64_t total = static_cast<std::int64_t>(pairs.size());
    if (ctx) ctx->status(progress_texts::shown(progress_texts::PAINTING_PAST_EDGE));
    // The log names what the frames will hold, as the record does.
    logger().info("edge_extend: %d frames, plate=%s -> %s (%s)", total, delivered, place.run_dir.string(),
                  !overlap             ? std::string("one frame at a time")
                  : frames_at_once > 1 ? "reading ahead and writing behind, " + std::to_string(frames_at_once) +
                                             " frames processed at once"
                                       : std::string("reading ahead and writing behind"));

    const detail::FrameCall frame = detail::current_frame_call();
    const EdgeExtendOptions frame_options{
        .method = s.method, .regularization = s.regularization, .extend_px = s.extend_px,
        .plate_encoding = transfer, .rebuild_edge = s.rebuild_edge, .edge_shift = s.edge_shift,
        .soft_shift = s.soft_shift, .soft_from = s.soft_from, .edge_slice = s.edge_slice, .rim_join = s.rim_join,
        .lift_thin = s.lift_thin, .despill = despill, .cache = work_cache};
    // A frame processed beside another has a work cache of its own: one call at a time
    // uses a cache. Nothing a frame keeps in its cache is carried to the next frame (each
    // is emptied before and after its frame but for the prepared despill), so which cache
    // a frame uses changes none of its pixels.
    std::vector<std::unique_ptr<despill_cache::EdgeExtendWorkCache>> other_caches;
    std::vector<EdgeExtendOptions> slot_options{frame_options};
    for (int k = 1; k < frames_at_once; ++k) {
        other_caches.push_back(std::make_unique<despill_cache::EdgeExtendWorkCache>());
        other_caches.back()->set_prepared(prepared_key, prepared);
        slot_options.push_back(frame_options);
        slot_options.back().cache = other_caches.back().get();
    }
    // A frame processed: its colour and matte, and its solver's report (null for none).
    struct Processed {
        cv::Mat fg, a;
        Json report;
    };
    // The plate as read is the frame's to lay its answer over, unless the write needs it as
    // read (a delivery in the plate's own values).
    const bool into_plate = !own_values;
    const auto process = [&frame, &slot_options, into_plate](std::size_t slot, const cv::Mat& plate,
                                                             const cv::Mat& alpha) {
        const EdgeExtendOptions& options = slot_options[slot];
        despill_cache::EdgeExtendWorkCache* cache = options.cache;
        cache->drop_frame();
        cache->extra.set("want_input", false);
        cache->extra.set("into_plate", into_plate);
        auto [fg, a] = frame(plate, alpha, options);
        Processed out{fg, a, nullptr};
        if (const Json* report = cache->extra.find<Json>("solver_report"); report && !report->empty())
            out.report = *report;
        // What the frame kept for its own stages is of no use to its write.
        cache->drop_frame();
        return out;
    };
    SolverTally tally;
    {
        // The writer's helpers make each frame's proxy beside its OpenEXR write; they are
        // let go after the pool whose writes use them.
        const int helper_count = std::max(1, cpu_budget::usable_cores() - 1);
        worker_pool::WorkerPool helpers(static_cast<std::size_t>(helper_count), RUN_HELPER_THREAD_NAME);
        // The frames read ahead, each frame's plate and matte side by side (the decode of
        // one file is what a read waits for longest), the writes behind, and the frames
        // processed beside the oldest one in flight.
        worker_pool::WorkerPool pool(static_cast<std::size_t>(2 * std::max(1, reads_ahead) + writes_behind +
                                                              (frames_at_once > 1 ? frames_at_once : 0)),
                                     RUN_THREAD_NAME);
        // A frame read ahead: its two reads, answered in the order their failures are said
        // in, so a frame whose reads both fail raises the one said first.
        struct FrameRead {
            worker_pool::Future<cv::Mat> plate, alpha;
            std::pair<cv::Mat, cv::Mat> wait() {
                if (soft_first) {
                    cv::Mat a = alpha.wait();
                    return {plate.wait(), a};
                }
                cv::Mat p = plate.wait();
                return {p, alpha.wait()};
            }
            void cancel() {
                plate.cancel();
                alpha.cancel();
            }
            bool soft_first;
        };
        std::deque<FrameRead> reads;
        reads.push_back({pool.submit([plate = std::move(first_frame.first)]() mutable { return std::move(plate); }),
                         pool.submit([alpha = std::move(first_frame.second)]() mutable { return std::move(alpha); }),
                         soft != nullptr});
        std::int64_t unread = 1;  // the first frame not yet asked for
        const auto read_up_to = [&](std::int64_t last) {
            for (; unread < total && unread <= last; ++unread) {
                const FramePair& pair = pairs[static_cast<std::size_t>(unread)];
                worker_pool::Future<cv::Mat> plate = pool.submit([&read_plate, pair] { return read_plate(pair); });
                reads.push_back({std::move(plate), pool.submit([&read_alpha, pair] { return read_alpha(pair); }),
                                 soft != nullptr});
            }
        };
        // The writes in flight, oldest first: they are waited for in frame order, so the
        // lowest failing frame is the one raised.
        std::deque<worker_pool::Future<void>> pending_writes;
        bool write_failed = false;
        const auto wait_oldest_write = [&] {
            worker_pool::Future<void> oldest = std::move(pending_writes.front());
            pending_writes.pop_front();
            try {
                oldest.wait();
            } catch (...) {
                write_failed = true;
                throw;
            }
        };
        // The frames in flight, oldest first, each processed on the pool (or, one frame at
        // a time, on this thread before it is put here); they are taken in frame order.
        struct InFlight {
            std::int64_t index;
            cv::Mat plate;  // the master frame as read, for a delivery in the plate's own values
            worker_pool::Future<Processed> processing;
            std::optional<Processed> processed;
            Processed wait() { return processed ? std::move(*processed) : processing.wait(); }
        };
        std::deque<InFlight> in_flight;
        // Whether the loop failed taking a frame in order (its processing, or a write before
        // it): the frames still in flight then come after the one that failed.
        bool taken_failed = false;
        // Takes the oldest frame in flight as it is processed and starts its write.
        const auto write_oldest = [&] {
            InFlight oldest = std::move(in_flight.front());
            in_flight.pop_front();
            try {
                Processed done = oldest.wait();
                if (!done.report.is_null()) tally.count(done.report);
                // One frame at a time, the write is let have what the frame freed.
                if (!overlap) road_fit::give_back_freed();
                const std::int64_t i = oldest.index;
                const std::int64_t n = pairs[static_cast<std::size_t>(i)].frame_number;
                while (static_cast<int>(pending_writes.size()) >= writes_behind) wait_oldest_write();
                // The frame's write lays out its own EXR picture: laid out here, it held this
                // thread, which hands the next frames to the pool, for as long as it took.
                pending_writes.push_back(pool.submit([&place, &delivered, &own_values, &said, &helpers, helper_count, n,
                                                      writes_behind, fg = done.fg, a = done.a,
                                                      input = std::move(oldest.plate),
                                                      master_frame = pairs[static_cast<std::size_t>(i)].plate_path] {
                    const cv::Mat colour =
                        own_values ? in_plate_values(fg, input, master_frame, *own_values, helpers, helper_count) : fg;
                    // A frame over the plate's overscan as well: no matte reaches past the
                    // display window, and the proxy shows that window, as the viewer does.
                    const bool wider = colour.size() != fg.size();
                    const cv::Mat matte = wider ? plate_stills::around_display(a, cv::Mat(), *said.windows) : a;
                    run_delivery::write_frame(
                        place, n, colour, matte,
                        {.transfer = delivered,
                         .header = plate_stills::delivery_header(said, colour.size()),
                         .shown = wider ? std::optional(plate_stills::display_in_delivery(*said.windows)) : std::nullopt,
                         .helpers = &helpers, .helper_count = helper_count,
                         .writes_at_once = writes_behind});
                }));
                if (!overlap)
                    while (!pending_writes.empty()) wait_oldest_write();
                budget.learned();
                if (ctx) ctx->progress(i + 1, total);
            } catch (...) {
                taken_failed = true;
                throw;
            }
        };
        std::exception_ptr failure;
        try {
            for (std::int64_t i = 0; i < total; ++i) {
                if (ctx) ctx->check_cancel();
                // The oldest frame in flight goes to its write once it is processed, whether
                // this frame's read is done or not: taken only after that read, it waited on a
                // read that lagged (the first frames', all read at once), and so did the frames
                // behind it.
                while (static_cast<int>(in_flight.size()) >= frames_at_once) write_oldest();
                auto [plate, alpha] = reads.front().wait();
                reads.pop_front();
                if (overlap) read_up_to(i + reads_ahead);
                // A frame short of room first waits for the frames in flight and the writes
                // behind it and has what they wrote flushed: the frames written since the run
                // began wait in the page cache until the kernel writes them, counted as used,
                // and on a busy disk they are enough to refuse a frame that fits once they are
                // on disk.
                if (i > 0) {
                    const auto make_room = [&] {
                        while (!in_flight.empty()) write_oldest();
                        while (!pending_writes.empty()) wait_oldest_write();
                        run_delivery::flush_written(place);
                    };
                    // A run reading ahead and writing behind whose next frame has no room
                    // for that goes on one frame at a time rather than fail: what it learned
                    // it needs is the overlapped peak, which a slow or busy machine raises
                    // (more of each frame's work in flight at once), and a node sized near
                    // the run's need still has room for its frames one by one.
                    // A frame judged to fit is not judged again: the room read a moment later,
                    // with the reads and writes in flight taking and freeing their buffers,
                    // can be a little less, and refused there the run failed a frame that fits.
                    const bool fits_overlapped = overlap && budget.fits(make_room);
                    if (overlap && !fits_overlapped) {
                        while (!in_flight.empty()) write_oldest();
                        overlap = false;
                        writes_behind = 1;
                        frames_at_once = 1;
                        budget.restart((SERIAL_BYTES_PER_PIXEL + own) * pixels);
                        logger().info("edge_extend: frame %d has no room for reading ahead and writing behind; "
                                      "going on one frame at a time",
                                      pairs[i].frame_number);
                    }
                    if (!fits_overlapped)
                        budget.check("on frame " + std::to_string(pairs[i].frame_number) + " " + where, frame_size,
                                     make_room);
                }
                // The master frame as read goes with the write only for a delivery in the
                // plate's own values: a write holds as little beside its frame as it can.
                cv::Mat input = own_values ? plate : cv::Mat();
                if (frames_at_once == 1) {
                    in_flight.push_back({i, std::move(input), {}, process(0, plate, alpha)});
                    write_oldest();
                } else {
                    const std::size_t slot = static_cast<std::size_t>(i % frames_at_once);
                    in_flight.push_back({i, std::move(input), pool.submit([&process, slot, plate = plate, alpha = alpha] {
                                             return process(slot, plate, alpha);
                                         }),
                                         std::nullopt});
                }
                if (!overlap) read_up_to(i + 1);
            }
            while (!in_flight.empty()) write_oldest();
            // Every frame is processed: what their processing kept and freed (its frame-sized
            // pictures, the pages its threads' heaps hold) goes back beside the last writes.
            // Given back as the run ended, it took a fifth of a second after them in which
            // nothing else ran. One frame at a time gives it back after each frame already.
            if (overlap) giving_back.ask();
        } catch (...) {
            failure = std::current_exception();
        }
        // Closing steps, however the loop ended: the frames still processed end (a failure
        // among them is of a frame before the one the loop failed on, unless the loop failed
        // taking a frame in order), the last writes finish, the reads that have not started
        // are dropped, and the pool waits for what still runs. A write that fails here is of
        // a frame before the one the loop failed on, unless a write failed already.
        bool lower_frame = !taken_failed && !write_failed;
        while (!in_flight.empty()) {
            try {
                (void)in_flight.front().wait();
            } catch (...) {
                if (lower_frame) failure = std::current_exception();
                lower_frame = false;
            }
            in_flight.pop_front();
        }
        bool cancel_read = true;
        while (!pending_writes.empty()) {
            const bool first_write_failure = !write_failed;
            try {
                wait_oldest_write();
            } catch (...) {
                if (first_write_failure) {
                    failure = std::current_exception();
                    cancel_read = false;
                }
            }
        }
        if (cancel_read)
            for (auto& read : reads) read.cancel();
        pool.shutdown();
        if (failure) std::rethrow_exception(failure);
        // And what the last writes freed, beside the record and the flush of the files.
        if (overlap) giving_back.ask();
    }
    if (ctx) ctx->check_cancel();

    // The record, then the close that writes it last.
    const Json manifest = build_record({.place = &place, .layer_id = layer_id, .session = session,
                                        .clip_root = &clip_root, .plate_dir = &plate_dir, .alpha_dir = &alpha_dir,
                                        .settings = &s, .frame_range = &o.frame_range, .transfer = delivered,
                                        .despill = &despill, .prepared = prepared.get(), .tally = &tally,
                                        .first = pairs.front().frame_number, .last = pairs.back().frame_number,
                                        .total = total});
    run_delivery::close_run(place, manifest, total);
    unfinished.finished();
    if (own_values && *own_values->non_finite > 0)
        logger().warning("edge_extend: the plate %s holds %d non-finite pixel(s) (NaN or infinite) over its %d "
                         "frame(s): delivered as they are where the frame keeps the plate, made finite where it is "
                         "rebuilt",
                         own_values->still_of.begin()->second.parent_path().string(),
                         static_cast<std::int64_t>(own_values->non_finite->load()), total);
    logger().info("edge_extend: wrote %d frames to %s", total, place.run_dir.string());
    return place.run_dir;
}

fs::path run_edge_extend(const shotmemo::ClipEntry& clip, progress::ProgressContext* ctx, const RunSession* session,
                         const RunEdgeExtendOptions& o) {
    std::unique_ptr<progress::ProgressContext> own_ctx;
    if (!ctx) {
        own_ctx = std::make_unique<progress::ProgressContext>(
            progress::ContextFields{.clip_name = clip.name, .pipeline_name = "Edge Fix"});
        ctx = own_ctx.get();
    } else if (ctx->pipeline_name.empty()) {
        ctx->pipeline_name = "Edge Fix";
    }

    const std::optional<std::string> master = clip.frames_dir({.kind = "master"});
    if (!master) throw RuzevuzidError("clip '" + clip.name + "' cannot resolve frames dir");
    const fs::path plate_dir = *master;
    if (!fs_util::is_dir(plate_dir))
        throw RuzevuzidError("clip '" + clip.name + "': master frames missing at " + plate_dir.string());

    const std::optional<RunLayer> layer = session ? session->get_layer(o.layer_id) : std::nullopt;
    if (!layer) throw RuzevuzidError("layer " + id_text(o.layer_id) + " not found");

    const fs::path clip_root = clip.root_path;
    // Its mattes and frames are read only as the project's own files, never through a link
    // that leads out of it.
    const clip_guard::ReadScope reads(clip_root);
    // The review folder and its matte folder are read from the clip's own tree only: either
    // linked out of the clip root is refused naming the link before anything in it is
    // read. The run then reads its own copy of the review, taken whole under the review
    // lock: a review published while it runs changes none of the frames it reads.
    clip_guard::checked(clip_root, clip_root / "review" / ("layer_" + id_text(o.layer_id)) / ".review_fix", "Edge Fix");
    const std::optional<soft_matte::SoftSnapshot> soft =
        soft_matte::SoftSnapshot::take(clip_root, values::to_int(o.layer_id), layer->artifact_uid);
    if (!soft)
        throw RuzevuzidError("No " + matte_roles::label(matte_roles::SOFT) + " on layer " + id_text(o.layer_id) +
                             ": Edge Fix reads the layer's Soft mattes from " +
                             (clip_root / "review" / ("layer_" + id_text(o.layer_id)) / ".review_fix").string() +
                             "; fill that folder with the layer's soft matte frames (for example a copy of " +
                             (clip_root / "alpha" / "Soft" / ("layer_" + id_text(o.layer_id))).string() +
                             "/*.png after run-job --kind mematte_alpha) and run Edge Fix again");

    std::optional<FrameRange> frame_range;
    if (clip.in_out_range)
        frame_range = FrameRange{static_cast<double>(clip.in_out_range->in_point),
                                 static_cast<double>(clip.in_out_range->out_point)};
    std::optional<fs::path> plate_source;
    if (const auto stills = clip.export_plate_dir(); stills && fs::path(*stills) != plate_dir) plate_source = *stills;
    // The run's frames, its pools' threads and their heaps are let go as it ends, done or
    // failed: the blocks they freed go back to the system, so that what runs next in this
    // process (a farm session's next job, the engine server it starts) has the room back.
    struct GiveBackFreed {
        ~GiveBackFreed() { road_fit::give_back_freed(); }
    } give_back;
    return write_edge_extend_run(clip_root, *layer, session, plate_dir, soft->source(),
                                 {.settings = o.settings, .plate_source_dir = plate_source,
                                  .display_values = o.display_values, .frame_range = frame_range, .ctx = ctx});
}

}  // namespace tsy::bordergrow
