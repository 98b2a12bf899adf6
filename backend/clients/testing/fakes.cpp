/*
 * Stands in for the model clients without a server: calls are written to a shared log and answered
 * from settings the test fills in. The fakes' operations go through FakeBehaviour::record, which
 * logs, then throws or picks an answer; callers then return that answer, shape it, or replace it
 * with a fixed member. FakeClients hands out factories that build the fakes on one common log, so
 * the order of calls across trackers, matting services and wrappers can be read from a single
 * list. It also keeps the fakes it made, for a test to look at afterwards.
 */
#include "backend/clients/testing/fakes.h"

#include <set>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/alpha_publish.h"

namespace tsy::clients::testing {

// --- CallLog --------------------------------------------------------------------------

void CallLog::add(std::string op, Json params) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::move(op), std::move(params)});
}

// Returns a copy taken under the lock, so a caller can walk it while other threads go on logging;
// calls added later don't show up in it.
std::vector<Call> CallLog::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> CallLog::ops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(calls_.size());
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
}

// Compares the whole logged name, prefix included: after one tracker park, "sam3.park" counts 1
// and "park" counts 0.
std::size_t CallLog::count(std::string_view op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_)
        if (c.op == op) ++n;
    return n;
}

void CallLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// --- FakeBehaviour --------------------------------------------------------------------

FakeBehaviour::FakeBehaviour(std::string prefix, std::shared_ptr<CallLog> log, std::set<std::string> offers_)
    : offers(std::move(offers_)), prefix_(std::move(prefix)), log_(std::move(log)) {}

// The log gets the prefixed name, while `failures` and `answers` are looked up by the bare one:
// "park" is the key for the entry logged as "sam3.park". The order of precedence is a set failure,
// then a non-null result of on_call, then `answers`, then an empty object.
Json FakeBehaviour::record(const std::string& op, const Json& params) const {
    Call call{prefix_ + "." + op, params.is_null() ? Json::object() : params};
    // Logged before anything can throw, so a call that fails still appears in the log. The log's
    // lock is released again here, which lets on_call read the log and find its own call there.
    log_->add(call.op, call.params);
    if (auto it = failures.find(op); it != failures.end()) throw ServerError(it->second);
    if (on_call) {
        Json answer = on_call(call);
        // A null from on_call means it has no say in this call, so a hook can handle one operation
        // and leave the others to `answers`.
        if (!answer.is_null()) return answer;
    }
    if (auto it = answers.find(op); it != answers.end()) return it->second;
    return Json::object();
}

// --- Simple fakes ---------------------------------------------------------------------

FakeCancellable::FakeCancellable(std::string prefix, std::shared_ptr<CallLog> log)
    : FakeBehaviour(std::move(prefix), std::move(log), {"cancel"}) {}

// The base is initialised before the member, so `name` is passed on unmoved first and moved only
// into name_.
FakeEngine::FakeEngine(std::string name, std::shared_ptr<CallLog> log, std::set<std::string> offers_)
    : FakeEngineOps(name, std::move(log), std::move(offers_)), name_(std::move(name)) {}

// --- Tracker --------------------------------------------------------------------------

FakeSAM3Tracker::FakeSAM3Tracker(std::shared_ptr<CallLog> log, SAM3TrackerOptions options_)
    : FakeStoppableEngineOps("sam3", std::move(log),
                             {"unload", "cancel", "configure_model", "reclaim_vram", "release_plate_store", "release_frames"}),
      options(std::move(options_)) {}

Json FakeSAM3Tracker::warmup(bool preheat_weights) {
    return record("warmup", Json{{"preheat_weights", preheat_weights}});
}

// The answer of record is dropped and park_answer decides; a failure set for "park" still throws
// before it is reached.
ParkState FakeSAM3Tracker::park() {
    record("park");
    return park_answer;
}

Json FakeSAM3Tracker::segment_frame_interactive(const Json& params, const TrackerCallbacks&) {
    return record("segment_frame_interactive", params);
}

Json FakeSAM3Tracker::start_video_session(const std::filesystem::path& frames_dir, const Json& params,
                                          const TrackerCallbacks&) {
    Json p = params.is_null() ? Json::object() : params;
    // Written after the caller's params are copied, so the argument wins over a "frames_dir" key
    // already in them.
    p["frames_dir"] = frames_dir.string();
    Json answer = record("start_video_session", p);
    // Callers need an id to go on with, so the default empty answer gets one; an id set by the
    // test is kept.
    if (!answer.contains("session_id")) answer["session_id"] = "fake-session";
    return answer;
}

// The masks are delivered after record, so a set failure throws before the first one. The answer
// is fetched up front and returned once the masks are through.
Json FakeSAM3Tracker::propagate(const Json& params, const TrackerCallbacks& callbacks) {
    Json answer = record("propagate", params);
    for (const auto& mask : frame_masks) {
        // Asked before each mask, and its result isn't used, so only a throw ends the loop: if the
        // second check throws, on_frame_mask has had exactly one mask.
        if (callbacks.check_cancel) callbacks.check_cancel();
        if (callbacks.on_frame_mask) callbacks.on_frame_mask(mask);
    }
    return answer;
}

void FakeSAM3Tracker::close_video_session(const std::string& session_id, const Json& params) {
    Json p = params.is_null() ? Json::object() : params;
    p["session_id"] = session_id;
    record("close_video_session", p);
}

// --- Matting --------------------------------------------------------------------------

FakeLoadingAhead::FakeLoadingAhead(std::shared_ptr<CallLog> log, std::string engine_name)
    : log_(std::move(log)), engine_name_(std::move(engine_name)) {
    // Goes to the log directly, not through record, so failures and answers set on the service
    // don't touch the enter, start and leave entries. The members are read here because the
    // parameters have been moved from.
    log_->add("matting.loading_ahead.enter", Json{{"engine", engine_name_}});
}

FakeLoadingAhead::~FakeLoadingAhead() { log_->add("matting.loading_ahead.leave", Json{{"engine", engine_name_}}); }

// The start entry is logged when the returned function runs, not when it is fetched. The function
// holds its own copies of the log pointer and the name, so it may run after this object is gone.
std::function<void()> FakeLoadingAhead::start() {
    auto log = log_;
    auto engine = engine_name_;
    return [log, engine] { log->add("matting.loading_ahead.start", Json{{"engine", engine}}); };
}

FakeMattingService::FakeMattingService(std::shared_ptr<CallLog> log) : FakeBehaviour("matting", std::move(log), {}) {}

bool FakeMattingService::leave_the_card(bool for_segmenter, const std::string& reason) {
    record("leave_the_card", Json{{"for_segmenter", for_segmenter}, {"reason", reason}});
    return leave_answer;
}

bool FakeMattingService::serving(double lock_timeout) {
    record("serving", Json{{"lock_timeout", lock_timeout}});
    return serving_answer;
}

Json FakeMattingService::load(const std::string& engine_name, const LoadReports&, const Json& params) {
    Json p = params.is_null() ? Json::object() : params;
    p["engine_name"] = engine_name;
    return record("load", p);
}

// Writes a tiny 2x2 mask of value 255 for the request's frames, whatever their real size.
// Positions are indices into "frames"; those in `left_out` or "kept_positions" are skipped. With
// four frames, kept_positions [0] and left_out {2}, files appear for positions 1 and 3. A request
// without a string "out_dir" writes nothing and creates no folder.
void write_alpha_frames(const Json& request, const std::set<std::size_t>& left_out) {
    if (!request.contains("out_dir") || !request["out_dir"].is_string()) return;
    const std::filesystem::path out = request["out_dir"].get<std::string>();
    std::filesystem::create_directories(out);
    std::set<std::size_t> skip = left_out;
    for (const Json& k : request.value("kept_positions", Json::array())) skip.insert(k.get<std::size_t>());
    const Json frames = request.value("frames", Json::array());
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (!skip.count(i))
            alpha_publish::publish_alpha_frame(alpha_publish::alpha_frame_path(out, frames[i].get<std::string>()).string(),
                                               cv::Mat(2, 2, CV_8UC1, cv::Scalar(255)));
}

Json FakeMattingService::run(const Json& request, const std::optional<Json>& read_ahead, const RunCallbacks&) {
    Json p = request.is_null() ? Json::object() : request;
    // The key is added only when a read-ahead was given, so a test can tell from the log whether
    // there was one.
    if (read_ahead) p["read_ahead"] = *read_ahead;
    Json answer = record("run", p);
    // Comes after record, so a run set to fail leaves no frames on disk.
    if (writes_frames) write_alpha_frames(p);
    return answer;
}

std::unique_ptr<LoadingAhead> FakeMattingService::loading_ahead(const std::string& engine_name, const LoadReports&,
                                                                bool when_asked, const Json& params) {
    Json p = params.is_null() ? Json::object() : params;
    p["engine_name"] = engine_name;
    p["when_asked"] = when_asked;
    // Recorded before the guard object is made: the log shows "matting.loading_ahead", then its
    // "enter" entry, and "leave" when the caller destroys the result. A set failure throws with no
    // "enter".
    record("loading_ahead", p);
    return std::make_unique<FakeLoadingAhead>(log(), engine_name);
}

bool FakeMattingService::load_when_idle(const std::string& engine_name, IdleTest idle, bool keep_segmenter,
                                        const Json& params) {
    Json p = params.is_null() ? Json::object() : params;
    p["engine_name"] = engine_name;
    p["keep_segmenter"] = keep_segmenter;
    Json answer = record("load_when_idle", p);
    // The idle test runs after the call is logged, so a refused load is in the log too, and a busy
    // result wins over an answer of true.
    if (idle && !idle()) return false;
    // Only a boolean answer counts; the default empty object means the load went ahead.
    return answer.is_boolean() ? answer.get<bool>() : true;
}

// Decides as load_when_idle does: logged first, false when the idle test says no, otherwise the
// boolean answer or true.
bool FakeMattingService::let_go_when_idle(IdleTest idle, const std::string& next_engine) {
    Json answer = record("let_go_when_idle", Json{{"next_engine", next_engine}});
    if (idle && !idle()) return false;
    return answer.is_boolean() ? answer.get<bool>() : true;
}

Json FakeMattingService::memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) {
    return record("memory_preflight", Json{{"width", width}, {"height", height}, {"total", total}});
}

Json FakeMattingService::temporal_smooth(const Json& request, const OnProgress&) {
    return record("temporal_smooth", request);
}

Json FakeMattingService::trimap_flow(const Json& jobs, const Json& size, const OnProgress&) {
    return record("trimap_flow", Json{{"jobs", jobs}, {"size", size}});
}

Json FakeMattingService::trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                              const std::filesystem::path& cache_dir,
                                              const std::filesystem::path& out_dir) {
    return record("trimap_guarded_walks", Json{{"walks", walks},
                                               {"frames", frames},
                                               {"size", size},
                                               {"cache_dir", cache_dir.string()},
                                               {"out_dir", out_dir.string()}});
}

// --- Object removal -------------------------------------------------------------------

FakeVoidWrapper::FakeVoidWrapper(std::shared_ptr<CallLog> log, std::filesystem::path root_)
    : FakeStoppableEngineOps("void", std::move(log), {"unload", "cancel"}), root(std::move(root_)) {}

void FakeVoidWrapper::preload(const std::string& gpu_memory_mode, const Json& sample_size) {
    record("preload", Json{{"gpu_memory_mode", gpu_memory_mode}, {"sample_size", sample_size}});
}

namespace {
// A missing or non-numeric "elapsed_sec" leaves the result's own default in place, so the empty
// default answer is a valid pass.
PassResult pass_result(const Json& answer) {
    PassResult r;
    if (answer.contains("elapsed_sec") && answer["elapsed_sec"].is_number())
        r.elapsed_sec = answer["elapsed_sec"].get<double>();
    return r;
}
}  // namespace

PassResult FakeVoidWrapper::predict(const Json& params, const PassCallbacks&) {
    return pass_result(record("predict", params));
}

PassResult FakeVoidWrapper::predict_pass2(const Json& params, const PassCallbacks&) {
    return pass_result(record("predict_pass2", params));
}

bool FakeVoidWrapper::pass2_available() {
    Json answer = record("pass2_available");
    return answer.is_boolean() ? answer.get<bool>() : true;
}

// --- Factories ------------------------------------------------------------------------

FakeClients::FakeClients() : log(std::make_shared<CallLog>()) {}

// The functions capture `this`, so this object must outlive the factories it hands out. The three
// follow the same order: log the making, run the hook, build the fake, set it up, then add it to
// the list.
ClientFactories FakeClients::factories() {
    ClientFactories f;
    f.sam3_tracker = [this](const SAM3TrackerOptions& options) -> std::shared_ptr<SAM3Tracker> {
        log->add("make.sam3", Json{{"root", options.root},
                                   {"device", options.device},
                                   {"offload_video_to_cpu", options.offload_video_to_cpu}});
        // Runs before the fake exists; if it throws, the log shows "make.sam3" but no tracker is
        // kept.
        if (tracker_hook) tracker_hook(options);
        auto t = std::make_shared<FakeSAM3Tracker>(log, options);
        if (setup_tracker) setup_tracker(*t);
        // Locked only for the push. The hook and the setup have run by now without the lock, so
        // they may call trackers() without blocking on this mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        trackers_.push_back(t);
        return t;
    };
    f.matting_service = [this]() -> std::shared_ptr<MattingService> {
        log->add("make.matting");
        if (matting_hook) matting_hook();
        auto m = std::make_shared<FakeMattingService>(log);
        if (setup_matting) setup_matting(*m);
        std::lock_guard<std::mutex> lock(mutex_);
        matting_.push_back(m);
        return m;
    };
    f.void_wrapper = [this](const std::filesystem::path& root) -> std::shared_ptr<VoidWrapper> {
        log->add("make.void", Json{{"root", root.string()}});
        if (void_hook) void_hook(root);
        auto w = std::make_shared<FakeVoidWrapper>(log, root);
        if (setup_void) setup_void(*w);
        std::lock_guard<std::mutex> lock(mutex_);
        voids_.push_back(w);
        return w;
    };
    return f;
}

// A copy of the list in the order the trackers were added; its shared pointers keep the fakes
// alive after the code under test has let go of them.
std::vector<std::shared_ptr<FakeSAM3Tracker>> FakeClients::trackers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trackers_;
}

std::vector<std::shared_ptr<FakeMattingService>> FakeClients::matting_services() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matting_;
}

std::vector<std::shared_ptr<FakeVoidWrapper>> FakeClients::void_wrappers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return voids_;
}

}  // namespace tsy::clients::testing
