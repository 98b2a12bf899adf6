// The residency frame: construction, the job queue, the session gate and the device.
#include "backend/weightbook/weightbook.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "backend/base/core/app_paths.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/gpu_availability.h"
#include "backend/base/core/values.h"
#include "backend/weightbook/internal.h"

namespace tsy::weightbook {

namespace detail {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.weightbook");
    return logger;
}

std::string with_failure(const std::string& message, const std::exception& e) {
    return message + "\n" + describe_exception(e);
}

// Seconds on the steady clock, which never runs backwards. Its starting point is arbitrary, so
// only differences between two readings mean anything.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string family_name(ActiveModel model) {
    switch (model) {
        case ActiveModel::NONE: return "none";
        case ActiveModel::INFERENCE: return "inference";
        case ActiveModel::SAM3: return "sam3";
        case ActiveModel::VOID: return "void";
    }
    // Reached only by a value outside the enumerators, for example 3 cast to ActiveModel, which
    // gives "3".
    return std::to_string(static_cast<int>(model));
}

std::string member_name(ActiveModel model) {
    switch (model) {
        case ActiveModel::NONE: return "NONE";
        case ActiveModel::INFERENCE: return "INFERENCE";
        case ActiveModel::SAM3: return "SAM3";
        case ActiveModel::VOID: return "VOID";
    }
    return std::to_string(static_cast<int>(model));
}

const std::filesystem::path& BASE_DIR() {
    static const std::filesystem::path dir = app_paths::install_root();
    return dir;
}

}  // namespace detail

using detail::log;

// --- Construction ---------------------------------------------------------------------

WeightbookMixin::WeightbookMixin() : factories_(clients::default_factories()) {
    // Every field exists before the arbiter can call back.
    arbiter_registration_ =
        vram_arbiter::register_matting_release([this](const std::string& reason) {
            return release_vram_for_generation(reason);
        });
}

WeightbookMixin::~WeightbookMixin() {
    // Comes first because the reset blocks until a release already running on another thread has
    // ended, and that call still needs the members of this object.
    arbiter_registration_.reset();
    // A matting client that outlives this object must not call back into it.
    if (auto matting = _matting_service.get()) matting->on_before_claim = nullptr;
}

void WeightbookMixin::set_client_factories(clients::ClientFactories factories) {
    factories_.set(std::move(factories));
}

std::shared_ptr<wl::GPUWorkline> WeightbookMixin::workline() {
    if (auto q = _workline.get()) return q;
    // Guarded protects one read or one write, not the pair. This lock makes the second check and
    // the set one step, so two first callers get the same queue.
    std::lock_guard<std::mutex> lock(workline_mutex_);
    if (auto q = _workline.get()) return q;
    auto q = std::make_shared<wl::GPUWorkline>();
    _workline.set(q);
    return q;
}

// --- Inference sessions ---------------------------------------------------------------

void WeightbookMixin::_begin_inference() {
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_gate_lock);
    // A thread that already holds a session passes even while a switch waits. Otherwise a nested
    // call would wait for the switch while the switch waits for that thread's outer session, and
    // neither could go on.
    _gate_cond.wait(lock, [&] { return _switch_waiters == 0 || _inference_owners.count(me) > 0; });
    ++_inference_owners[me];
}

void WeightbookMixin::_end_inference() {
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(_gate_lock);
        auto it = _inference_owners.find(me);
        if (it != _inference_owners.end()) {
            // A depth of 2 drops to 1 and the thread stays listed. At 0 the entry must go, because
            // the drain and the owner count take the mere presence of an entry as an open session.
            if (--it->second <= 0) _inference_owners.erase(it);
        }
    }
    // Drains and threads waiting to enter share this condition variable, so waking a single waiter
    // could pick one that cannot proceed.
    _gate_cond.notify_all();
}

CancelCheck WeightbookMixin::current_cancel_check() const {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    auto it = _session_cancel.find(std::this_thread::get_id());
    // Hands out a copy, so the check itself runs without cancel_mutex_ held and may throw or open
    // a session freely.
    return it == _session_cancel.end() ? CancelCheck{} : it->second;
}

void WeightbookMixin::set_cancel_check(CancelCheck check) {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    const auto me = std::this_thread::get_id();
    if (check)
        _session_cancel[me] = std::move(check);
    else
        _session_cancel.erase(me);
}

InferenceSession::InferenceSession(WeightbookMixin& owner, CancelCheck cancel_check) : owner_(owner) {
    // Entering may block behind a switch, so the cancel check is touched only once the session is
    // open.
    owner_._begin_inference();
    previous_ = owner_.current_cancel_check();
    owner_.set_cancel_check(cancel_check ? std::move(cancel_check) : previous_);
}

InferenceSession::~InferenceSession() {
    // For the outermost session previous_ is normally empty, which erases the thread's entry. Both
    // maps are keyed by the current thread, so a session must end on the thread that opened it.
    owner_.set_cancel_check(std::move(previous_));
    owner_._end_inference();
}

void WeightbookMixin::_raise_if_job_cancelled() {
    if (CancelCheck check = current_cancel_check()) check();
}

bool WeightbookMixin::_drain_other_inference(double timeout) {
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(_gate_lock);
    // Raised before the first look at the owners, so threads without a session stay out and the
    // set of others can only shrink during the wait.
    ++_switch_waiters;
    // Runs on every way out, including the early returns: it lowers the count under the gate lock,
    // then wakes the threads held back in _begin_inference.
    struct Reopen {
        WeightbookMixin& self;
        std::unique_lock<std::mutex>& lock;
        ~Reopen() {
            if (!lock.owns_lock()) lock.lock();
            --self._switch_waiters;
            lock.unlock();
            self._gate_cond.notify_all();
        }
    } reopen{*this, lock};

    // The caller's own sessions do not count; a switch started inside a session would otherwise
    // wait for itself until the time-out.
    const auto others_inside = [&] {
        for (const auto& [thread, depth] : _inference_owners)
            if (thread != me) return true;
        return false;
    };
    if (!others_inside()) return true;
    // Zero or a negative timeout turns the call into a plain test without waiting; the negated
    // form sends NaN the same way.
    if (!(timeout > 0.0)) return false;
    // The cap keeps a huge or infinite timeout from overflowing the clock's integer ticks: at one
    // tick per nanosecond, 1e9 seconds are 1e18 ticks, below the 64-bit limit of about 9.2e18.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::min(timeout, 1e9)));
    while (others_inside()) {
        // The last session may end just as the deadline passes, so the owners are looked at once
        // more before the answer is given.
        if (_gate_cond.wait_until(lock, deadline) == std::cv_status::timeout) return !others_inside();
    }
    return true;
}

int WeightbookMixin::inference_depth(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(_gate_lock);
    auto it = _inference_owners.find(thread);
    return it == _inference_owners.end() ? 0 : it->second;
}

std::size_t WeightbookMixin::inference_owner_count() const {
    std::lock_guard<std::mutex> lock(_gate_lock);
    return _inference_owners.size();
}

int WeightbookMixin::switch_waiters() const {
    std::lock_guard<std::mutex> lock(_gate_lock);
    return _switch_waiters;
}

// --- Device and GPU memory ------------------------------------------------------------

std::string WeightbookMixin::detect_device() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    return detect_device_locked();
}

// The caller holds device_mutex_. Every call probes afresh and reapplies the memory cap on CUDA;
// only _ensure_device reuses an earlier answer.
std::string WeightbookMixin::detect_device_locked() {
    auto probe = device_probe::probe();
    std::string device;
    if (!probe->tensor_library_available()) {
        device = "cpu";
        log().warning("PyTorch not installed -- using CPU");
    } else if (probe->cuda_available()) {
        device = "cuda";
        _apply_cuda_mem_fraction();
    } else if (probe->mps_available()) {
        device = "mps";
        log().info("Apple MPS acceleration available");
    } else {
        device = "cpu";
        std::string summary;
        // The report only words the log line; if it fails, the device is still "cpu".
        try {
            summary = gpu_availability::gpu_status().summary();
        } catch (const std::exception& e) {
            summary = std::string("GPU report unavailable: ") + e.what();
        }
        log().warning("No GPU acceleration available -- %s", summary);
    }
    _device.set(device);
    // Set after the device name, since _ensure_device reads this flag without the mutex and then
    // trusts _device.
    _device_probed = true;
    log().info("Compute device: %s", device);
    return device;
}

std::string WeightbookMixin::_ensure_device() {
    if (_device_probed.load()) return _device.get();
    // Two first callers probe once: the second finds the answer of the first.
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (_device_probed.load()) return _device.get();
    return detect_device_locked();
}

void WeightbookMixin::require_gpu(const std::string& label) {
    if (_ensure_device() == "cpu") throw GPURequiredError(label);
}

void WeightbookMixin::require_gpu(const std::string& label, ActiveModel family) {
    if (_ensure_device() != "cpu") return;
    const clients::ClientFactories factories = factories_.get();
    // On a CPU, VOID passes if its factory declares a CPU engine, and SAM3 likewise; INFERENCE and
    // NONE are refused whatever the factories say.
    const bool cpu_engine = (family == ActiveModel::VOID && factories.void_wrapper_runs_on_cpu) ||
                            (family == ActiveModel::SAM3 && factories.sam3_tracker_runs_on_cpu);
    if (!cpu_engine) throw GPURequiredError(label);
}

void WeightbookMixin::_apply_cuda_mem_fraction() {
    const char* raw_c = std::getenv("TESSALY_CUDA_MEM_FRACTION");
    if (raw_c == nullptr || *raw_c == '\0') return;
    const std::string raw(raw_c);
    std::optional<double> fraction = values::try_float(Json(raw));
    if (!fraction) {
        log().warning("Ignoring invalid TESSALY_CUDA_MEM_FRACTION=%s", values::repr(raw));
        return;
    }
    // Written as a negated comparison so that NaN is refused too. 0.5 and 1.0 pass; 0 and 1.5 are
    // logged and leave the memory uncapped.
    if (!(*fraction > 0.0) || *fraction > 1.0) {
        log().warning("TESSALY_CUDA_MEM_FRACTION must be in (0, 1], got %s", values::str(Json(*fraction)));
        return;
    }
    try {
        device_probe::probe()->set_per_process_memory_fraction(*fraction, 0);
        log().info("CUDA per-process memory fraction capped at %.2f", *fraction);
    } catch (const std::exception& e) {
        log().warning("Failed to apply CUDA memory fraction: %s", std::string(e.what()));
    }
}

// Bytes on device 0 divided by 1048576, so 2147483648 gives 2048.0. A machine without CUDA and a
// failed probe both give 0.0, which callers cannot tell from an empty card.
double WeightbookMixin::_vram_allocated_mb() {
    try {
        auto probe = device_probe::probe();
        if (!probe->cuda_available()) return 0.0;
        return static_cast<double>(probe->memory_allocated(0)) / 1048576.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

}  // namespace tsy::weightbook
