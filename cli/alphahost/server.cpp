/*
 * Answers the commands of a matting host process: each handler streams stages or progress, then
 * responds once, and reports failure by throwing. The host holds at most one working engine in
 * _engine; warmup may leave a prepared one in _prebuilt, load adopts it or makes its own, run and
 * recover need one in place, and unload lets everything go. Beside the engine lives a read-ahead
 * slot, which can start reading a coming request's frames during a load or near the end of a run,
 * so that the matching run takes over a source already open. Much of the ordering in load, run and
 * release exists to stop those background starts before the slot is dropped or the engine goes.
 */
#include "cli/alphahost/server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/printf.h>

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/frame_pool.h"
#include "backend/base/mattes/matte_review_recover.h"
#include "cli/alphahost/matting_card_free.h"
#include "cli/alphahost/review_maps.h"
#include "backend/base/mattes/strands_mix.h"
#include "cli/alphahost/trimap_marks_io.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/base/mattes/trimap_mark_local_flow.h"

namespace tsy::alphahost {

namespace detail {

// An unset variable reads as 16, but one set to an empty or blank text is refused. " +8 " gives 8
// and "-4" gives -4, while "8.5" and "8x" throw a ValueError quoting the text.
int read_prefetch() {
    const char* raw = std::getenv("TESSALY_MATTING_PREFETCH");
    const std::string text = raw ? raw : "16";
    // A whole decimal number, surrounding white space allowed, an optional sign.
    std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t e = text.find_last_not_of(" \t\n\r\f\v");
    std::string core = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    std::size_t digits = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
    // All characters after the sign are checked here because std::stoi stops at the first one it
    // cannot use and would read "8x" as 8.
    const bool whole = core.size() > digits &&
                       std::all_of(core.begin() + static_cast<std::ptrdiff_t>(digits), core.end(),
                                   [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (!whole)
        throw ValueError("TESSALY_MATTING_PREFETCH must be a whole number of frames, not '" + text + "'");
    try {
        // What reaches this call is a sign and digits only, so the one failure left is a number
        // too large for an int, such as 99999999999.
        return std::stoi(core);
    } catch (const std::out_of_range&) {
        throw ValueError("TESSALY_MATTING_PREFETCH is out of range: '" + text + "'");
    }
}

}  // namespace detail

// The environment is read at the first call and the value then stays for the process. If that read
// throws, the static stays uninitialised and the next call reads the variable again.
int PREFETCH() {
    static const int value = detail::read_prefetch();
    return value;
}

// Each entry pairs the name used in the warmup answer with library files that are alternatives, in
// the order they are tried; the list is not a set that must all be present.
const std::vector<WarmupModule>& WARMUP_MODULES() {
    // The tensor runtime and what stands in for the model packages in this build: the
    // image library modules the CPU engines compute with.
    static const std::vector<WarmupModule> modules{
        {"torch", {"libtorch_cpu.so.1.13", "libtorch_cpu.so", "libtorch.so"}},
        {"torchvision", {"libtorchvision.so"}},
        {"diffusers", {"libopencv_xphoto.so.406", "libopencv_xphoto.so"}},
        {"transformers", {"libopencv_alphamat.so.406", "libopencv_alphamat.so"}},
    };
    return modules;
}

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot bend an elapsed time.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string quoted(const std::string& name) { return values::repr(name); }

// Gives an empty name instead of throwing when the parameters are no object or the key is missing
// or empty. The callers decide what that means: load refuses an engine it has no maker for, and
// the warmup simply builds nothing ahead.
std::string engine_name_of(const Json& params) {
    const Json* given = params.is_object() && params.contains("engine") ? &params["engine"] : nullptr;
    return given && values::truthy(*given) ? values::str(*given) : std::string();
}

void load_library(const WarmupModule& module) {
    std::string why = "no library for " + module.name + " in this build";
    for (const auto& file : module.libraries) {
        // RTLD_NOW resolves the symbols here, so a library with missing ones fails during the
        // warmup and not at its first use. RTLD_GLOBAL offers its symbols to libraries loaded
        // later.
        if (::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return;  // kept for the process
        // Each failed file overwrites the reason, so the error thrown at the end tells why the
        // last alternative did not open.
        if (const char* e = ::dlerror()) why = e;
    }
    throw Error(why);
}

}  // namespace

namespace {

// Seconds between two looks for the parent's note of the first run, at most.
constexpr double NOTE_POLL_S = 0.02;

// The parent's note of the first run: the object it holds, or none. A note that was
// there is removed after every read, whether or not it decoded.
std::optional<Json> take_note(const fs::path& path, const DebugLine& debug) {
    std::optional<Json> value;
    try {
        const std::string raw = small_file::read_small_file(path, small_file::RECORD_MAX_BYTES, false, "the note");
        // Checked before decoding, so a note with broken text is reported as that and not as a
        // JSON fault.
        if (!json::is_valid_utf8(raw)) throw ValueError("the note is not UTF-8 text");
        value = json::loads(raw);
    } catch (const fs::filesystem_error& e) {
        // Not there yet: the proxy renames it into place whole, so it is looked for again.
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (debug) debug(std::string("the first request's note could not be read: ") + e.what());
    } catch (const std::exception& e) {
        // A bad note is only logged, and control goes on to the removal below. Otherwise the
        // watcher would meet the same bad note at every look.
        if (debug) debug(std::string("the first request's note could not be read: ") + e.what());
    }
    std::error_code ec;
    fs::remove(path, ec);
    // A note that decodes to something other than an object, such as a list or a number, counts as
    // none although it has been removed.
    if (value && value->is_object()) return value;
    return std::nullopt;
}

// Calls of the engine's last-window callback still running; the run waits for them
// before it answers or drops its read-ahead, and calls after that do nothing.
struct LastWindowCalls {
    // Guards both `running` and `closed`; they must be read and changed together, or a call could
    // slip in while the run is closing.
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;

    // After a true result the caller owes one leave(), on its failure path too. After a false
    // result it must not call leave(), since nothing was counted.
    bool enter() {
        std::lock_guard<std::mutex> hold(lock);
        if (closed) return false;
        ++running;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock);
        --running;
        idle.notify_all();
    }
    // `closed` is set first, so the count can only fall while this waits. It must not be called by
    // a thread that is itself between enter() and leave(), which would wait for itself without
    // end.
    void close_and_wait() {
        std::unique_lock<std::mutex> hold(lock);
        closed = true;
        idle.wait(hold, [&] { return running == 0; });
    }
};

}  // namespace

// make_slot runs in the initialiser list and uses host_debug_ and tuning_, so both must be
// declared ahead of read_ahead_ in the class. It also calls PREFETCH(), so a malformed prefetch
// variable makes the construction throw.
MattingServer::MattingServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                             std::shared_ptr<std::mutex> emit_lock)
    : BaseImageServer(std::move(env), std::move(emit_stream), std::move(emit_lock)), read_ahead_(make_slot()) {}

MattingServer::~MattingServer() = default;

std::shared_ptr<ReadAheadSlot> MattingServer::make_slot() {
    // The slot outlives this object when a watcher or a reader is left behind: its lines
    // go straight to standard error, or to the sink a test set (kept alive by the slot).
    if (!host_debug_) host_debug_ = std::make_shared<DebugLine>();
    auto sink = host_debug_;
    // The lambda holds the shared sink and not `this`. It looks inside the sink at each line, so a
    // function set later is used by lambdas that already exist.
    BaseImageServer::set_debug_sink([sink](const std::string& line) {
        if (*sink)
            (*sink)(line);
        else
            std::cerr << "[matting_server] " + line + "\n" << std::flush;
    });
    return std::make_shared<ReadAheadSlot>(ReadAheadSlot::Setup{
        .prefetch = PREFETCH(),
        .join_timeout = tuning_.join_timeout,
        .debug = [sink](const std::string& line) {
            if (*sink)
                (*sink)(line);
            else
                std::cerr << "[matting_server] " + line + "\n" << std::flush;
        },
        .stop_asked = [] { return base_server::stop_asked(); },
        .load_batch = tuning_.load_batch});
}

// Replaces the function inside the shared holder, not the holder. The slot and its lambdas share
// that holder and so see the new sink without being rebuilt.
void MattingServer::set_host_debug(DebugLine sink) { *host_debug_ = std::move(sink); }

// The slot takes its timeout and batch loader when it is made, so new tuning needs a new slot.
void MattingServer::tune(Tuning tuning) {
    tuning_ = std::move(tuning);
    read_ahead_ = make_slot();
}

// The entries capture `this`, so the table must not be called once the server is gone.
base_server::HandlerTable MattingServer::handlers() {
    auto bind = [this](void (MattingServer::*method)(const Json&, const Json&)) {
        return [this, method](const Json& req_id, const Json& params) { (this->*method)(req_id, params); };
    };
    return {
        {"warmup", bind(&MattingServer::handle_warmup)},
        {"load", bind(&MattingServer::handle_load)},
        {"run", bind(&MattingServer::handle_run)},
        {"memory_preflight", bind(&MattingServer::handle_memory_preflight)},
        {"recover", bind(&MattingServer::handle_recover)},
        {"trimap_flow", bind(&MattingServer::handle_trimap_flow)},
        {"trimap_guarded_walks", bind(&MattingServer::handle_trimap_guarded_walks)},
        {"temporal_smooth", bind(&MattingServer::handle_temporal_smooth)},
        {"unload", bind(&MattingServer::handle_unload)},
    };
}

// Extra engines are searched first, so one of them takes the place of a listed engine with the
// same name. A pointer to an extra maker points into tuning_ and holds only until tune() replaces
// it.
const EngineMaker* MattingServer::find_maker(const std::string& name) const {
    for (const auto& [key, make] : tuning_.extra_engines)
        if (key == name) return &make;
    return find_engine(name);
}

Json MattingServer::snapshot() const { return _engine ? Json(_engine->name()) : Json(nullptr); }

// Commands and engines listed as card-free skip the base class's step. For a load the engine name
// decides, so the same command goes either way; handle_load consults the same engine list before
// it caps the allocator.
void MattingServer::_cap_before(const std::string& command, const Json& params) {
    if (matting_card_free::CARD_FREE_HOST_COMMANDS().count(command)) return;
    if (command == "load" && matting_card_free::CARD_FREE_ENGINES().count(engine_name_of(params))) return;
    BaseImageServer::_cap_before(command, params);
}

namespace {

std::vector<std::int64_t> whole_numbers(const Json& params, const char* key) {
    const Json& list = json_fields::required(params, key);
    if (!list.is_array()) throw TypeError(std::string(key) + " must be a list of whole numbers");
    std::vector<std::int64_t> out;
    for (const Json& v : list) out.push_back(values::to_int(v));
    return out;
}

// Absent, null and empty all come back as an empty array, so the handlers need one emptiness test.
// A non-empty value of another kind, such as a text, throws a TypeError.
Json list_of(const Json& params, const char* key) {
    if (!params.contains(key) || !values::truthy(params[key])) return Json::array();
    if (!params[key].is_array()) throw TypeError(std::string(key) + " must be a list");
    return params[key];
}

std::string required_text(const Json& params, const char* key) {
    return values::str(json_fields::required(params, key));
}

}  // namespace

// ---- recover ----

void detail::publish_review_frame(std::int64_t disk, const std::string& recover_path, const cv::Mat& recovered) {
    // A failed write must end the command, because the answer counts all the items as frames done.
    if (!matte_review::review_maps::write_recover(recover_path, recovered))
        throw EngineError("could not write the review frame " + std::to_string(disk));
}

// Builds one review frame per item on a pool. `one` does the reading, mixing and writing of a
// single item and returns a small triple; the callback given to ordered_each does the counting,
// logging and progress.
void MattingServer::handle_recover(const Json& req_id, const Json& params) {
    if (!_engine) throw EngineError("recover before load");
    if (!_engine->caps().strands) throw EngineError(_engine->name() + " is not the strands mix; load strands_mix");
    const Json items = list_of(params, "items");
    if (items.empty()) throw EngineError("recover without frames");
    const auto started = Clock::now();
    const std::size_t total = items.size();
    _stage(req_id, std::string(progress_texts::COMBING_STRANDS));
    auto read = [](const Json& item, const std::string& key) -> std::optional<cv::Mat> {
        if (!item.contains(key) || !values::truthy(item[key])) return std::nullopt;
        // The link check comes before the read, so a path that fails it is never opened by this
        // function.
        matte_review::review_maps::refuse_link(values::str(item[key]));
        return frame_io::read_mask_frame(values::str(item[key]));
    };
    // The review frames' folders as they stand now take every frame of the command.
    std::vector<std::string> recover_paths;
    // Malformed items are passed over here without complaint; `one` throws the matching KeyError
    // when it reaches them.
    for (const Json& item : items)
        if (item.is_object() && item.contains("recover") && item["recover"].is_string())
            recover_paths.push_back(item["recover"].get<std::string>());
    // The pins must live until ordered_each has returned, so this stays a named local of the
    // handler; a temporary would let the folders go at once.
    const std::vector<held_folder::Pin> held = matte_review::review_maps::hold_folders(recover_paths);
    const std::string vuro_key(vuro_vared::names::ENGINE);
    auto one = [&](std::size_t i) -> Json {
        const Json& item = items[i];
        if (!item.is_object() || !item.contains("disk")) throw KeyError("disk");
        const std::int64_t disk = values::to_int(item["disk"]);
        const bool mix = item.contains("mix") && values::truthy(item["mix"]);
        if (!item.contains("recover")) throw KeyError("recover");
        const std::string recover_path = values::str(item["recover"]);
        const std::string mematte_path =
            item.contains("mematte") && values::truthy(item["mematte"]) ? values::str(item["mematte"]) : "";
        // Without a mix the review frame is the MEMatte frame itself, so carry_base may settle it
        // without decoding. When it returns false, the frame is read and written the long way
        // below.
        if (!mix && matte_review::review_maps::carry_base(mematte_path, recover_path))
            return Json::array({disk, false, false});
        const std::optional<cv::Mat> mematte = read(item, "mematte");
        if (!mematte) throw EngineError("unreadable MEMatte frame " + std::to_string(disk));
        std::optional<cv::Mat> recovered;
        if (mix) {
            const std::optional<cv::Mat> vuro = read(item, vuro_key);
            // Both mattes must agree in size and channels to be mixed. A 960x540 frame against a
            // 1920x1080 one leaves `recovered` empty, and the MEMatte frame is published in its
            // place.
            if (vuro && vuro->size() == mematte->size() && vuro->channels() == mematte->channels()) {
                const std::optional<std::string> hand_path =
                    item.contains("hand") && !item["hand"].is_null() ? std::optional(values::str(item["hand"])) : std::nullopt;
                if (hand_path) matte_review::review_maps::refuse_link(*hand_path);
                if (item.contains("trimap") && values::truthy(item["trimap"]))
                    matte_review::review_maps::refuse_link(values::str(item["trimap"]));
                const std::optional<cv::Mat> hand = trimap_marks::read_hand_area_file(hand_path, mematte->size());
                std::optional<cv::Mat> trimap;
                // The kept trimap matters only beside a hand area, so it is not read when there is
                // none.
                if (hand && item.contains("trimap") && values::truthy(item["trimap"]))
                    trimap = trimap_marks::read_kept_trimap(values::str(item["trimap"]), mematte->size());
                recovered = matte_review::recover::recover_frame(*mematte, *vuro, hand, trimap).first;
            }
        }
        detail::publish_review_frame(disk, recover_path, recovered ? *recovered : *mematte);
        // Frame number, mixed, and mix asked for but not possible. Frame 12 gives [12, true,
        // false] when mixed, [12, false, true] when its second matte was unusable, and [12, false,
        // false] when no mix was asked for.
        return Json::array({disk, recovered.has_value(), mix && !recovered});
    };
    std::int64_t mixed = 0;
    std::size_t at = 0;
    const int workers = matte_review::strands_mix::frame_workers(total);
    // The callback changes `at` and `mixed` without a lock, so it relies on being run one call at
    // a time.
    frame_pool::ordered_each(total, workers, one, [&](std::size_t, const Json& triple) {
        ++at;
        const std::int64_t disk = triple[0].get<std::int64_t>();
        if (triple[1].get<bool>()) ++mixed;
        if (triple[2].get<bool>())
            _debug("recover: frame " + std::to_string(disk) + " unreadable or mismatched, MEMatte kept");
        _progress(req_id, static_cast<std::int64_t>(at), static_cast<std::int64_t>(total), "frame " + std::to_string(disk));
    });
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"frames", static_cast<std::int64_t>(total)},
                  {"mixed", mixed},
                  {"elapsed_sec", values::round_to(seconds_since(started), 3)}});
}

// ---- trimap motion ----

std::function<void()> MattingServer::_between_frames(const Json& req_id) {
    // The returned function is handed to long computations as their cancel check. Each call first
    // marks the request as active, then throws StopInterrupt if a stop was asked for, which
    // unwinds the computation. The id is captured by value because the function may be copied and
    // kept by the code that calls it.
    return [this, req_id] {
        _mark_active_activity(req_id);
        if (base_server::stop_asked()) throw base_server::StopInterrupt{};
    };
}


void MattingServer::handle_trimap_flow(const Json& req_id, const Json& params) {
    const Json jobs = list_of(params, "jobs");
    if (jobs.empty()) throw EngineError("trimap_flow without pairs");
    const std::vector<std::int64_t> size = whole_numbers(params, "size");
    const auto started = Clock::now();
    std::int64_t written = 0;
    int workers = 0;
    {
        // The lease lives only as long as this block, so its share of the processor is given back
        // before the answer goes out. The worker count is copied out because the answer still
        // reports it.
        cpu_budget::Lease lease(cpu_budget::Kind::DIS_FLOW, static_cast<std::int64_t>(jobs.size()));
        workers = lease.workers();
        _stage(req_id, std::string(progress_texts::MARKS_MOTION));
        written = trimap_mark_local_flow::compute_pair_jobs(
            jobs, size,
            {.workers = workers,
             .check_cancel = _between_frames(req_id),
             .on_done = [this, req_id](std::int64_t done, std::int64_t total) { _progress(req_id, done, total, "pair"); }});
    }
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"pairs_written", written},
                  {"workers", workers},
                  {"elapsed_sec", values::round_to(seconds_since(started), 3)}});
}

void MattingServer::handle_trimap_guarded_walks(const Json& req_id, const Json& params) {
    const Json walks = list_of(params, "walks");
    if (walks.empty()) throw EngineError("trimap_guarded_walks without walks");
    const auto started = Clock::now();
    std::vector<std::pair<Json, Json>> result;
    int workers = 0;
    {
        // The remaining parameters are read while the lease is held; if one of them is missing or
        // of the wrong kind, the unwinding ends the lease.
        cpu_budget::Lease lease(cpu_budget::Kind::DIS_FLOW);
        workers = lease.workers();
        _stage(req_id, std::string(progress_texts::MARKS_CARRY));
        if (!params.contains("frames")) throw KeyError("frames");
        std::vector<std::string> frames;
        for (const Json& f : params["frames"].is_array() ? params["frames"] : throw TypeError("frames must be a list"))
            frames.push_back(values::str(f));
        const std::vector<std::int64_t> size = whole_numbers(params, "size");
        const std::string cache_dir = required_text(params, "cache_dir");
        const std::string out_dir = required_text(params, "out_dir");
        result = trimap_mark_local_flow::run_guarded_walks(
            walks, frames, size, cache_dir, out_dir,
            {.workers = workers,
             .check_cancel = _between_frames(req_id),
             .on_done = [this, req_id](std::int64_t done, std::int64_t total) { _progress(req_id, done, total, "walk"); }});
    }
    Json events = Json::object();
    // Object keys must be text, so walk id 3 is answered under "3". If two results carry the same
    // id, the later one replaces the earlier.
    for (const auto& [id, walk_events] : result) events[values::str(id)] = walk_events;
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"events", events},
                  {"workers", workers},
                  {"elapsed_sec", values::round_to(seconds_since(started), 3)}});
}
void MattingServer::handle_temporal_smooth(const Json& req_id, const Json& params) {
    if (!params.contains("targets") || !values::truthy(params["targets"]))
        throw EngineError("temporal_smooth without frames");
    const auto started = Clock::now();
    const std::function<void()> between = _between_frames(req_id);
    // Joins two ways to end the work: the stop of the whole process, looked at first, and the
    // request's own cancel file, when it names one. The parameters are captured by value, so the
    // check does not lean on the caller's object.
    auto check = [between, params] {
        between();
        trimap_brush_work::check_request(params.contains("cancel_file") && !params["cancel_file"].is_null()
                                             ? std::optional<std::string>(values::str(params["cancel_file"]))
                                             : std::nullopt);
    };
    // This command needs no engine in place; the device is chosen from the probe on each call.
    const std::string device = device_probe::probe()->cuda_available() ? "cuda" : "cpu";
    const std::int64_t written = temporal_smoothing::run_layer(
        params, device, check,
        [this, req_id](std::int64_t done, std::int64_t total) { _progress(req_id, done, total, "frame"); });
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"frames_written", written},
                  {"elapsed_sec", values::round_to(seconds_since(started), 3)}});
}

// ---- residency ----

void MattingServer::handle_warmup(const Json& req_id, const Json& params) {
    Json imported = Json::object();
    for (const WarmupModule& module : WARMUP_MODULES()) {
        const auto t0 = Clock::now();
        try {
            // A loader set through the tuning is called for every file of the module, whereas
            // load_library stops at the first file that opens.
            if (tuning_.load_library)
                for (const auto& file : module.libraries) tuning_.load_library(file);
            else
                load_library(module);
            imported[module.name] = values::round_to(seconds_since(t0), 2);
        } catch (const std::exception& e) {
            // A measured time is never negative, so -1 marks a module that did not load. The
            // failure does not end the warmup; the next module is still tried.
            imported[module.name] = -1.0;
            _debug("warmup: " + module.name + " did not import (" + e.what() + ")");
        }
    }
    const std::optional<double> built = _prebuild(params);
    // Asked after the building ahead, so a context created by that step shows up in the answer as
    // well as one created by a library.
    const bool cuda = tuning_.has_cuda_context ? tuning_.has_cuda_context() : device_probe::probe()->has_cuda_context();
    if (cuda) _debug("WARNING: warmup created a CUDA context; that must not happen");
    _respond(req_id, true,
             Json{{"imported", imported},
                  {"built_ahead", built ? Json(*built) : Json(nullptr)},
                  {"cuda_initialised", cuda}});
}

// Gives the seconds the building took, or none when there is no maker, an engine is already in
// place, the engine does not offer it, or the building failed. None of these fails the warmup
// unless making the engine object itself throws.
std::optional<double> MattingServer::_prebuild(const Json& params) {
    const std::string name = engine_name_of(params);
    const EngineMaker* make = find_maker(name);
    if (!make || _engine) return std::nullopt;
    std::shared_ptr<Engine> engine = (*make)();
    if (!engine->offers_prebuild()) return std::nullopt;
    const auto t0 = Clock::now();
    try {
        engine->prebuild(params);
    } catch (const std::exception& e) {
        _debug("warmup: " + name + " could not be built ahead (" + e.what() + ")");
        return std::nullopt;
    }
    // Kept only after prebuild has succeeded; on a failure the half-built engine goes with the
    // local pointer. handle_load picks this one up if the names match.
    _prebuilt = std::move(engine);
    return values::round_to(seconds_since(t0), 2);
}

// The read-ahead goes first, because the slot was given the engine and may still be reading for
// it. The host's own state is emptied before unload() is called, so an engine whose unload throws
// is not left in place.
void MattingServer::_release() {
    _drop_read_ahead();
    read_ahead_->single_frame_cache().clear();
    _load_params.reset();
    _prebuilt.reset();
    std::shared_ptr<Engine> engine = std::move(_engine);
    _engine.reset();
    if (!engine) return;
    try {
        engine->unload();
    } catch (const std::exception& e) {
        _debug(std::string("engine unload failed: ") + e.what());
    }
    // Reached also when the unload failed with a standard exception, but not when there was no
    // engine to unload.
    on_cleanup();
}

void MattingServer::handle_unload(const Json& req_id, const Json&) {
    _release();
    _respond(req_id, true, Json{{"status", "unloaded"}});
}

void MattingServer::on_shutdown() { _release(); }

// Without a share the message goes out as a stage. With one it becomes progress in thousandths:
// 0.4567 is sent as 457 of 1000, and 0.0625, exactly halfway at 62.5, as 62.
void MattingServer::_load_report(const Json& req_id, const std::string& message, std::optional<double> share) {
    if (!share) {
        _stage(req_id, message);
        return;
    }
    // std::nearbyint rounds halves to the even neighbour in the default rounding mode.
    _progress(req_id, static_cast<std::int64_t>(std::nearbyint(*share * 1000.0)), 1000, message);
}

// ---- read-ahead and sources ----

RunRequest MattingServer::_parse_run(const Json& params, std::function<void(const std::string&)> stage, bool dry) {
    // parse_run takes the engine by reference, so an empty _engine has to be refused before the
    // call.
    if (!_engine) throw EngineError("run before load");
    return parse_run(*_engine, params,
                     {.stage = std::move(stage), .dry = dry, .debug = [this](const std::string& m) { _debug(m); }});
}

std::shared_ptr<FrameSourceBase> MattingServer::_open_source(const RunRequest& run,
                                                             std::function<void(const std::string&)> on_status) {
    // A run that opens its own source starts from the slot's context, with only the status
    // callback added.
    OpenContext context = read_ahead_->open_context();
    context.on_status = std::move(on_status);
    return open_source(*_engine, run, context);
}

void MattingServer::_start_read_ahead(const Json& params) { read_ahead_->start(_engine, params); }

std::shared_ptr<FrameSourceBase> MattingServer::_take_read_ahead(const Json& params) {
    return read_ahead_->take(params);
}

void MattingServer::_drop_read_ahead() { read_ahead_->drop(); }

// Starts a thread that looks for the note of the first run while the engine loads, and returns the
// function that ends it. The caller must call that function on every way out of the load. When
// there is no note path, or the engine cannot read ahead or is already loaded, no thread starts
// and the returned function does nothing.
std::function<void()> MattingServer::_watch_for_first_request(const Json& load_params) {
    const char* raw = std::getenv(proc_handles::STOP_FILE_ENV);
    const std::optional<std::string> stop_file = raw && *raw ? std::optional<std::string>(raw) : std::nullopt;
    const std::optional<fs::path> note = proc_handles::first_request_file(stop_file);
    std::shared_ptr<Engine> engine = _engine;
    if (!note || !engine || !engine->caps().READS_AHEAD || !engine->offers_take_settings() || engine->loaded())
        return [] {};
    // Done before the thread starts, because the reading can begin while load() is still at work
    // and has not applied the parameters itself.
    engine->take_settings(load_params);

    // `over` is set by the stop function and `finished` by the watcher, both under `lock`. The one
    // condition variable serves both directions, and each side checks its own flag on waking. It
    // is shared because either side may be the last to leave.
    struct Watch {
        std::mutex lock;
        std::condition_variable wake;
        bool over = false;
        bool finished = false;
    };
    auto watch = std::make_shared<Watch>();
    // The watcher co-owns the slot and the engine it reads; once its load has answered it
    // can install nothing (the stop fences the slot when the watcher outlives the bound).
    std::shared_ptr<ReadAheadSlot> slot = read_ahead_;
    // Noted before the thread exists and handed to start() with the request, so the slot can tell
    // a start that belongs to an earlier state from a current one.
    const std::uint64_t expected = slot->epoch();
    // The note is looked for often: the proxy leaves it only once the load has begun, and
    // every look the reading misses is frames not read while the engine loads.
    const double poll = std::min(tuning_.stop_poll_s, NOTE_POLL_S);
    const double bound = tuning_.join_timeout;
    std::thread watcher([watch, slot, engine, path = *note, expected, poll]() mutable {
        // "matting-first-request", cut to the system's 15 characters.
        ::pthread_setname_np(::pthread_self(), "matting-first-r");
        try {
            // The last look comes after the load has ended: a note left before the load
            // answered is always taken, however quickly the load ended, and the run it
            // announces begins reading at once rather than after its request arrives.
            for (;;) {
                // The flag is read before the note is looked for. The other way round, a note
                // arriving between an empty look and the end of the load would be missed: the look
                // finds nothing, the flag then reads true, and the loop ends.
                bool ended = false;
                {
                    std::lock_guard<std::mutex> hold(watch->lock);
                    ended = watch->over;
                }
                if (std::optional<Json> request = take_note(path, slot->debug())) {
                    // handle_run removes the same key before it asks for the read-ahead, so the
                    // parameters given here and there can match.
                    request->erase("read_ahead");
                    slot->start(engine, *request, expected);
                    break;
                }
                if (ended) break;
                std::unique_lock<std::mutex> hold(watch->lock);
                // Waits one poll at most, 0.02 seconds or less, and returns at once when the stop
                // function sets `over`.
                watch->wake.wait_for(hold, std::chrono::duration<double>(poll), [&] { return watch->over; });
            }
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would end the process, so failures stop at
            // this handler and the one below it.
            if (slot->debug()) slot->debug()(std::string("the first-request watch ended: ") + e.what());
        } catch (...) {
        }
        // What it holds goes before it reports: a watcher left holding the slot or the
        // engine would take them apart after its stop has returned, with nothing waiting
        // for it, perhaps as the process ends.
        slot.reset();
        engine.reset();
        std::lock_guard<std::mutex> hold(watch->lock);
        watch->finished = true;
        watch->wake.notify_all();
    });
    watcher.detach();  // joined through `finished`, with a bound
    // Sets `over`, then waits for the watcher no longer than `bound`, so a watcher stuck in a slow
    // read cannot hold up the answer to the load.
    return [watch, slot, bound] {
        std::unique_lock<std::mutex> hold(watch->lock);
        watch->over = true;
        watch->wake.notify_all();
        watch->wake.wait_for(hold, std::chrono::duration<double>(bound), [&] { return watch->finished; });
        if (!watch->finished) {
            // Unlocked before fencing, so that a late watcher can still take the lock and report
            // while the fence is being set.
            hold.unlock();
            slot->fence();
        }
    };
}

// ---- run ----

void MattingServer::handle_run(const Json& req_id, const Json& params) {
    if (!_engine) throw EngineError("run before load");
    // A reference of its own keeps the engine alive through the whole run, whatever happens to
    // _engine.
    std::shared_ptr<Engine> engine = _engine;
    if (!engine->offers_run()) throw EngineError(engine->name() + " publishes no frames");
    Json work = params;
    const Json announced = work.contains("read_ahead") ? work["read_ahead"] : Json(nullptr);
    // The announced next request is not part of this one. It is taken out so that `work` has the
    // same form as the parameters the reading was started with.
    work.erase("read_ahead");
    const RunRequest request = _parse_run(work, [this, req_id](const std::string& m) { _stage(req_id, m); });
    // The output folder as it stands now is the one every frame of the run goes into: one
    // moved aside and its name linked elsewhere meanwhile still takes the frames, and the
    // other folder gets none.
    const held_folder::Pin output_pinned(held_folder::HeldFolder::open(request.out_dir));
    const std::int64_t total = request.total;
    if (request.lowered) _artifact(req_id, Json{{"lowered_to", *request.lowered}});
    const std::optional<std::string> cancel_file =
        work.contains("cancel_file") && !work["cancel_file"].is_null() ? std::optional(values::str(work["cancel_file"]))
                                                                      : std::nullopt;
    auto check = [cancel_file] { trimap_brush_work::check_request(cancel_file); };
    const EngineCaps caps = engine->caps();
    // Destroyed after the answer below (or as a failure unwinds, before its answer).
    std::vector<std::shared_ptr<void>> until_answered;
    RunArgs args;
    // Engines may hand over objects that should outlive their run() but not the answer. The list
    // is captured by reference, which holds because `args` is a local of the same call.
    args.keep_until_answered = [&until_answered](std::shared_ptr<void> held) {
        until_answered.push_back(std::move(held));
    };
    args.out_dir = request.out_dir;
    args.frame_ms = work.contains("frame_ms") && values::truthy(work["frame_ms"]) ? values::to_float(work["frame_ms"]) : 0.0;
    // Progress is sent before the cancel check, so a frame that is already done is still reported
    // when the check then ends the run.
    args.on_frame = [this, req_id, total, check](std::int64_t done, const std::string& name) {
        _progress(req_id, done, total, name);
        check();
    };
    args.keywords = {request.engine_kwargs, request.crop_kwargs};
    auto on_status = [this, req_id](const std::string& text) { _stage(req_id, text); };
    args.on_status = on_status;
    if (caps.REPORTS_PIECES) args.on_piece = [this, req_id](const Json& data) { _artifact(req_id, data); };
    auto last_window = std::make_shared<LastWindowCalls>();
    // Set only when a next request was announced and the engine can read ahead; otherwise the
    // callback stays empty.
    if (!announced.is_null() && caps.READS_AHEAD)
        args.on_last_window = [this, announced, last_window] {
            if (!last_window->enter()) return;
            try {
                _start_read_ahead(announced);
            } catch (...) {
                // Without this leave() the count would never return to 0, and close_and_wait would
                // hang after a failed start.
                last_window->leave();
                throw;
            }
            last_window->leave();
        };
    std::shared_ptr<FrameSourceBase> source = _take_read_ahead(work);
    if (source) {
        // Read from the folders as they were held when the reading began (during the load,
        // or the run before): a folder whose name leads elsewhere by now fails the run as
        // it fails a run that reads for itself.
        try {
            check_reads(request);
        } catch (...) {
            source->close();
            throw;
        }
    } else {
        source = _open_source(request, on_status);
    }
    // The clock starts once the source is open, so opening it is not part of the reported time.
    const auto started = Clock::now();
    args.source = [source, check]() -> std::optional<FrameItem> {
        std::optional<FrameItem> item = source->pull();
        // The check follows only a frame that was really delivered. The end of the source passes
        // through untouched, so a cancel arriving after the last frame is not raised here.
        if (item) check();
        return item;
    };
    std::int64_t written = 0;
    try {
        written = engine->run(args);
    } catch (...) {
        // The run returns only once its last-window calls have; a read-ahead they started
        // goes with the failed run.
        last_window->close_and_wait();
        source->close();
        // The drop comes after close_and_wait. Done earlier, a callback still running could start
        // a new read-ahead behind it, which would then go on for a run that has failed.
        _drop_read_ahead();
        throw;
    }
    last_window->close_and_wait();
    source->close();
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"frames_written", written},
                  {"out_dir", request.out_dir.string()},
                  {"elapsed_sec", values::round_to(seconds_since(started), 3)}});
    until_answered.clear();
}

// ---- load ----

void MattingServer::handle_load(const Json& req_id, const Json& params) {
    const std::string name = engine_name_of(params);
    const EngineMaker* make = find_maker(name);
    if (!make) {
        std::vector<std::string> have;
        for (const auto& entry : engines()) have.push_back(entry.first);
        std::sort(have.begin(), have.end());
        std::string list;
        for (const auto& n : have) list += (list.empty() ? "" : ", ") + n;
        throw EngineError("unknown engine " + quoted(name) + "; have: " + list);
    }
    // Loading the same engine again is allowed and goes on below; another name is refused before
    // any state is touched.
    if (_engine && _engine->name() != name)
        throw EngineError("this host holds " + quoted(_engine->name()) + " and cannot swap to " + quoted(name) +
                          " in place; the parent must recycle the process");
    _stage(req_id, progress_texts::warming_up_for(name));
    if (params.contains("vram_fraction") && values::truthy(params["vram_fraction"]) &&
        !matting_card_free::CARD_FREE_ENGINES().count(name)) {
        try {
            auto probe = device_probe::probe();
            if (probe->cuda_available()) {
                // The cap is a share of the card's memory: 0.5 is logged as 50%. If setting it
                // fails, that is logged and the load goes on without it.
                const double fraction = values::to_float(params["vram_fraction"]);
                probe->set_per_process_memory_fraction(fraction, 0);
                _debug(fmt::sprintf("allocator capped at %.0f%% of VRAM", fraction * 100.0));
            }
        } catch (const std::exception& e) {
            _debug(std::string("could not cap the allocator: ") + e.what());
        }
    }
    if (!_engine) {
        std::shared_ptr<Engine> prebuilt = std::move(_prebuilt);
        _prebuilt.reset();
        // The prepared engine is used only if its name matches; otherwise it is let go here and
        // the maker builds a new one.
        _engine = prebuilt && prebuilt->name() == name ? std::move(prebuilt) : std::shared_ptr<Engine>((*make)());
    }
    // Frames read under other load parameters may not fit the engine's new settings. A repeat load
    // with the same parameters keeps what has been read.
    if (!_load_params || !detail::same_params(*_load_params, params)) _drop_read_ahead();
    // Cleared until the load has succeeded. After a failed load there is nothing to compare with,
    // so the next load drops the read-ahead in any case.
    _load_params.reset();
    std::shared_ptr<Engine> engine = _engine;
    const bool reports = engine->offers_load_status();
    if (reports)
        engine->on_load_status = [this, req_id](const std::string& message, std::optional<double> share) {
            _load_report(req_id, message, share);
        };
    // The status callback carries this request's id, so it must come off on every way out; left in
    // place, it would report on a request already answered.
    auto detach = [&] {
        if (_engine && reports) _engine->on_load_status = nullptr;
    };
    std::function<void()> stop_watch;
    try {
        stop_watch = _watch_for_first_request(params);
    } catch (...) {
        detach();  // the engine stays in place, not loaded
        throw;
    }
    Json extra;
    try {
        extra = engine->load(params);
    } catch (const std::exception&) {
        // The watcher is stopped before the read-ahead is dropped, since a watcher still running
        // could start a new one after the drop.
        stop_watch();
        _drop_read_ahead();
        detach();
        // An engine that never became loaded is let go, so a later load may choose another name.
        // One that still reports itself loaded, as after a failed repeat load, stays in place.
        if (_engine && !_engine->loaded()) _engine.reset();
        throw;
    } catch (...) {
        // Anything that is not a standard exception comes here. The watcher and the read-ahead end
        // in the same way, but the engine is kept whatever its state.
        stop_watch();
        _drop_read_ahead();
        detach();
        throw;
    }
    // Waits for the watcher's last look at the note, so a note left during the load is taken
    // before the load is answered, unless the bound runs out first.
    stop_watch();
    detach();
    _load_params = params;
    Json data{{"status", "loaded"}};
    // The engine's own entries are laid over the answer, so one called "status" would replace
    // "loaded".
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) data[key] = value;
    _respond(req_id, true, data);
}

void MattingServer::handle_memory_preflight(const Json& req_id, const Json& params) {
    if (!_engine || !_engine->loaded()) throw EngineError("memory preflight before load");
    auto whole = [&](const char* key) {
        if (!params.contains(key)) throw KeyError(key);
        return values::to_int(params[key]);
    };
    // The three sizes are read before the engine is asked what it offers, so a request lacking one
    // fails the same way for every engine.
    const std::int64_t width = whole("width");
    const std::int64_t height = whole("height");
    const std::int64_t total = whole("total");
    if (!_engine->offers_memory_preflight()) {
        // An empty object tells the caller that this engine has no estimate to give; it is not a
        // failure.
        _respond(req_id, true, Json::object());
        return;
    }
    _respond(req_id, true, _engine->memory_preflight(width, height, total));
}

std::unique_ptr<base_server::BaseImageServer> factory(const std::string& env) {
    // The channel is installed before the server exists, because the constructor needs its stream
    // and the lock that goes with it.
    auto [stream, lock] = emit_channel::install_emit_channel();
    return std::make_unique<MattingServer>(env, stream, lock);
}

}  // namespace tsy::alphahost
