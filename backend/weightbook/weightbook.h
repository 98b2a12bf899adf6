#pragma once
// Model residency of the back-end service: which heavy model family of this process sits
// on the graphics card, the gated switch between families, the per-thread inference
// sessions that a switch drains, the compute device and its memory cap, the engine
// clients, and the hand-over of the card to the matting host and the generation engines.
//
// WeightbookMixin is the first base of the service object; every pipeline mixin derives
// `virtual public WeightbookMixin` and reaches its engines, the GPU lock and the session
// through the same object.
//
// Lock order: a thread opens its inference session before it takes `_gpu_lock`, never
// while holding it. A model switch runs on the thread of an engine getter, which holds
// `_gpu_lock`; it lets go of the lock while it drains other threads' sessions and takes it
// back before it unloads. The session gate's own lock is the innermost lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/json.h"
#include "backend/base/core/signal.h"
#include "backend/weightbook/vram_arbiter.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/clients/factories.h"
#include "backend/weightbook/gpu_lock.h"
#include "backend/weightdirs/model_identity.h"
#include "backend/workline/workline.h"

namespace tsy::weightbook {

namespace wl = ::tsy::workline;

namespace detail {

// The heavy model family that is resident. The values are fixed; 2 to 5 belong to none.
enum class ActiveModel : int { NONE = 0, INFERENCE = 1, SAM3 = 6, VOID = 7 };

// The family's name in lower case ("none", "inference", "sam3", "void"): what the
// notifier's signals and the switch's log lines carry.
std::string family_name(ActiveModel model);
// The member's name ("NONE", "INFERENCE", "SAM3", "VOID"): the display name of the
// hand-over lines and reasons.
std::string member_name(ActiveModel model);

// The installation's base folder, where the model servers are found: the install root
// (app_paths::install_root(), from the running program's own file). Fixed at its first use.
const std::filesystem::path& BASE_DIR();

// Job kind text -> engine family whose children an abort of that kind ends.
inline const std::map<std::string, std::string> JOB_ENGINE_FAMILY = {
    {"sam3_track", "sam3"},
    {"seg_preview", "sam3"},
    {"seg_track", "sam3"},
    {std::string(vuro_vared::names::JOB), "matting"},
    {"mematte_alpha", "matting"},
    {"matte_review", "matting"},
    {"void_cleanup", "void"},
    {"dirarevovuz", "dirarevovuz"},
};
// Kinds that run no engine child.
inline const std::set<std::string> JOB_TYPES_WITHOUT_ENGINE = {"video_extract", "export", "edge_extend"};
// Kinds that stop every engine child.
inline const std::set<std::string> JOB_TYPES_OF_EVERY_ENGINE = {"prepare_acceleration"};

// A value that several threads read and write, each read or write whole.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    // Stores `value` and answers what was there.
    T exchange(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(value_, value);
        return value;
    }
    // Runs `f` on the value under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(static_cast<const T&>(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace detail

// Returns while the guarded job may go on; raises (JobCancelledError) once it is cancelled.
using CancelCheck = std::function<void()>;
using StatusCallback = std::function<void(const std::string&)>;

// How the user interface learns that model weights move onto or off the card. Emitted on
// the thread that performs the switch; with nothing connected every emit does nothing.
struct ModelLoadNotifier {
    Signal<std::string, std::string> loading_started;  // (family leaving, family coming)
    Signal<std::string> loading_finished;              // family
    Signal<std::string> loading_failed;                // family
    Signal<std::string> status;                        // a progress line of the load
};

class WeightbookMixin;

// One inference session on the calling thread, open for the life of the object. Sessions
// nest per thread; each carries the cancel check that the switch probes, an inner session
// without one keeping the outer check in force.
class InferenceSession {
public:
    explicit InferenceSession(WeightbookMixin& owner, CancelCheck cancel_check = {});
    ~InferenceSession();
    InferenceSession(const InferenceSession&) = delete;
    InferenceSession& operator=(const InferenceSession&) = delete;

private:
    WeightbookMixin& owner_;
    CancelCheck previous_;
};

// The guard at the top of each public pipeline call: the call runs inside the service's
// inference session, with no cancel check of its own. Open it before taking the GPU lock.
class pins_resident_model {
public:
    explicit pins_resident_model(WeightbookMixin& service) : session_(service) {}

private:
    InferenceSession session_;
};

struct SwapOptions {
    StatusCallback on_status{};
    bool host_leaves = true;  // the matting host's resident engine leaves the card first
};

struct TrackerRequest {
    std::function<void(std::int64_t current, std::int64_t total)> on_progress{};  // accepted, never called
    StatusCallback on_status{};
    bool for_track = false;  // a whole track run: the matting host leaves the card first
};

// Waits that the tests shorten.
struct Timings {
    double drain_timeout_s = 300.0;  // a switch's wait for other threads' sessions
    double gpu_lock_wait_s = 10.0;   // a card release's wait for the GPU lock
    double ended_wait_s = proc_handles::ENDED_WAIT_S;  // the wait for ended engine children
};

class WeightbookMixin {
public:
    WeightbookMixin();
    virtual ~WeightbookMixin();
    WeightbookMixin(const WeightbookMixin&) = delete;
    WeightbookMixin& operator=(const WeightbookMixin&) = delete;

    using ActiveModel = detail::ActiveModel;

    // --- Residency state ----------------------------------------------------------------
    // The in-process inference engines of the INFERENCE family.
    detail::Guarded<std::vector<std::shared_ptr<clients::Engine>>> _engine_pool;
    detail::Guarded<std::shared_ptr<clients::SAM3Tracker>> _sam3_tracker;
    detail::Guarded<std::shared_ptr<clients::VoidWrapper>> _void_wrapper;
    std::atomic<ActiveModel> _active_model{ActiveModel::NONE};
    detail::Guarded<std::string> _device{"cpu"};
    std::atomic<bool> _device_probed{false};
    // The service's job queue; null until the first read of workline().
    detail::Guarded<std::shared_ptr<wl::GPUWorkline>> _workline;
    ModelLoadNotifier model_notifier;
    GpuLock _gpu_lock;
    // Made on first use; null until then.
    detail::Guarded<std::shared_ptr<clients::MattingService>> _matting_service;
    // Free GPU memory (GiB) read before the last load; none without a reading.
    detail::Guarded<std::optional<double>> _vram_free_before_load_gb;
    // The card's total memory: never probed (outer none), unknown (inner none), known.
    detail::Guarded<std::optional<std::optional<double>>> _gpu_total_gb_cache;
    // Pending model parameter overrides for the tracker (an object); null for none.
    detail::Guarded<Json> _sam3_model_overrides{Json(nullptr)};
    // A running keyer job, set by the code that runs it.
    detail::Guarded<std::shared_ptr<clients::Cancellable>> _dirarevovuz_run;

    Timings timings;

    // The factories that make the engine clients (the process defaults at construction).
    void set_client_factories(clients::ClientFactories factories);

    // --- Frame --------------------------------------------------------------------------
    // The service's job queue, made on the first call (once, also when two threads ask).
    std::shared_ptr<wl::GPUWorkline> workline();

    // --- Inference sessions and drain ---------------------------------------------------
    void _begin_inference();
    void _end_inference();
    [[nodiscard]] InferenceSession inference_session(CancelCheck cancel_check = {}) {
        return InferenceSession(*this, std::move(cancel_check));
    }
    // Runs the calling thread's current cancel check, if it has one.
    void _raise_if_job_cancelled();
    // True when no thread other than the caller holds a session; false on time-out. New
    // sessions of threads without one wait while it runs.
    bool _drain_other_inference(double timeout = 300.0);
    // The session depth of a thread (0 without a session), the number of threads in a
    // session, and the drains in progress.
    int inference_depth(std::thread::id thread = std::this_thread::get_id()) const;
    std::size_t inference_owner_count() const;
    int switch_waiters() const;

    // --- Device and GPU memory ------------------------------------------------------------
    std::string detect_device();
    std::string _ensure_device();
    // Raises GPURequiredError(label) when the device is the CPU.
    void require_gpu(const std::string& label);
    // The same for a pipeline of one engine family: the CPU is refused only when that
    // family's client factory declares no cpu engine.
    void require_gpu(const std::string& label, ActiveModel family);
    static void _apply_cuda_mem_fraction();
    static double _vram_allocated_mb();

    // --- Model switch -------------------------------------------------------------------
    // Moves one engine off the card through the first release operation it offers. Never
    // raises for a failure of the engine.
    static void _safe_offload(const std::shared_ptr<clients::Engine>& obj);
    bool _active_model_has_resident_ref(ActiveModel model) const;
    // The switch itself. True when a start was announced whose end the caller owes.
    bool _ensure_model(ActiveModel needed, const StatusCallback& on_status = {});
    // One whole switch window around `block`: announces its end, finished or failed.
    void _swapping_to(ActiveModel needed, const std::function<void()>& block, const SwapOptions& options = {});
    bool _sam3_should_shutdown_on_switch();

    // --- Engine unload and heavy references -----------------------------------------------
    void _drop_all_heavy_refs();
    // Returns when `exc` is no GPU out-of-memory failure; otherwise releases what the failed
    // load left and raises RuzevuzidError (nesting the failure). Call it from the handler
    // that caught `exc`.
    void _raise_if_load_oom(const std::exception& exc, const std::string& label);
    // Takes every engine off the card and forgets the clients. Takes the GPU lock (at most
    // timings.gpu_lock_wait_s seconds) unless the calling thread holds it already; false,
    // touching nothing, when the lock stayed busy.
    bool unload_engines();

    // --- Engine clients -----------------------------------------------------------------
    std::shared_ptr<clients::SAM3Tracker> _get_sam3_tracker(const TrackerRequest& request = {});
    void _apply_sam3_model_overrides(clients::SAM3Tracker& tracker);
    // Starts and readies the segmentation server ahead of its first use, without a switch.
    Json warmup_sam3_process(bool preheat_weights = true);
    std::shared_ptr<clients::MattingService> _get_matting_service();
    std::shared_ptr<clients::VoidWrapper> _get_void_wrapper();

    // --- Abort of the active engine -----------------------------------------------------
    bool job_owns_engine_child() const;
    bool job_owns_engine_child(wl::JobType job_type) const;
    bool job_owns_engine_child(std::string_view job_type) const;
    void abort_active_engine();
    void abort_active_engine(wl::JobType job_type);
    void abort_active_engine(std::string_view job_type);

    // --- Card hand-over -----------------------------------------------------------------
    bool release_vram_for_matting_host(const std::string& reason = "", bool keep_segmenter = false);
    bool release_vram_for_generation(const std::string& reason = "");
    void _matting_host_leaves_the_card(ActiveModel needed);

protected:
    // Waits for the engine children that the matting host ended when it left the card, and
    // raises when one of them still runs after the wait.
    virtual void wait_for_ended_children(const std::string& family);

private:
    class SwitchTurn;
    friend class InferenceSession;

    std::string detect_device_locked();
    bool owns_engine_child(const std::optional<std::string>& wanted) const;
    void abort_engines(const std::optional<std::string>& wanted);
    void unload_engines_locked();
    // Whether a held engine's server still holds what the models folders hold now, by the
    // identity of its model files against `loaded`, what they were when it was made. Raises
    // ModelNotFoundError when a file it needs is gone; the engine is then left as it is.
    static bool follows_models_folder(const clients::Engine& engine,
                                      const std::vector<weightdirs::ModelIdentity>& loaded, const char* name);
    CancelCheck current_cancel_check() const;
    void set_cancel_check(CancelCheck check);
    void emit_status(const std::string& text, const StatusCallback& on_status);
    void emit_finished(const std::string& family);
    void emit_failed(const std::string& family);

    detail::Guarded<clients::ClientFactories> factories_;
    std::mutex workline_mutex_;
    std::mutex device_mutex_;
    std::mutex tracker_build_mutex_;
    std::mutex void_build_mutex_;
    std::mutex matting_build_mutex_;
    std::mutex total_probe_mutex_;
    // The identity of the model files of the tracker and the removal client as they stood
    // when each was made (guarded by its build mutex).
    std::vector<weightdirs::ModelIdentity> sam3_files_;
    std::vector<weightdirs::ModelIdentity> void_files_;

    // The session gate.
    mutable std::mutex _gate_lock;
    std::condition_variable _gate_cond;
    std::map<std::thread::id, int> _inference_owners;
    int _switch_waiters = 0;
    // The cancel check of each thread that has one.
    mutable std::mutex cancel_mutex_;
    std::map<std::thread::id, CancelCheck> _session_cancel;

    // One switch window at a time (re-entrant for the thread that has the turn).
    std::mutex turn_mutex_;
    std::condition_variable turn_cond_;
    std::thread::id turn_owner_{};
    int turn_depth_ = 0;

    // Last, so that it is withdrawn first when the object goes.
    std::unique_ptr<vram_arbiter::Registration> arbiter_registration_;
};

}  // namespace tsy::weightbook
