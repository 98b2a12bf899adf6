// The engine clients: their getters, the warm-up, the unload of every engine, the
// out-of-memory path of a load, the abort of a cancelled job's engine and the hand-over
// of the card to the matting host and the generation engines.
#include <exception>

#include <fmt/format.h>

#include "backend/base/gpu/cuda_context.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/memory_words.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/core/values.h"
#include "backend/weightbook/vram_arbiter.h"
#include "backend/base/gpu/vram_probe.h"
#include "backend/weightbook/internal.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::weightbook {

using detail::ActiveModel;
using detail::log;
using detail::member_name;
using detail::monotonic;
using detail::with_failure;

namespace {

// What stops the tracker's current work: the tracker itself, else the child wrapper
// inside it; none when neither offers a stop.
std::shared_ptr<clients::Cancellable> cancel_target(const std::shared_ptr<clients::SAM3Tracker>& tracker) {
    if (tracker->offers_cancel()) return tracker;
    // The wrapper may be null, so it is tested before it is asked. When the result is null,
    // callers skip the cancel.
    if (auto inner = tracker->inner_wrapper(); inner && inner->offers_cancel()) return inner;
    return nullptr;
}

// Ends the server of an engine whose model files changed; the next request of a new
// client starts one on what the models folders hold now.
template <class E>
void end_stale_engine(E& engine, const char* name) {
    // A server that fails to end must not fail the request that is about to build its replacement,
    // so the error goes to the debug log only.
    try {
        engine.shutdown();
    } catch (const std::exception& e) {
        log().debug("%s", with_failure(fmt::format("{} shutdown after its model files changed failed", name), e));
    }
}

}  // namespace

// Compares the file identities recorded when the client was built with those the engine reports
// now. It only answers and logs: on false, the getter that asked drops the client and builds
// another. Callers hold the build mutex of that engine, which also guards the recorded list.
bool WeightbookMixin::follows_models_folder(const clients::Engine& engine,
                                            const std::vector<weightdirs::ModelIdentity>& loaded, const char* name) {
    const std::vector<weightdirs::ModelIdentity> now = engine.model_files();
    if (now == loaded) return true;
    log().info("%s model files changed since its server loaded them (%s); starting a new server", name,
               weightdirs::describe_change(loaded, now));
    return false;
}

// --- Segmentation tracker -------------------------------------------------------------

std::shared_ptr<clients::SAM3Tracker> WeightbookMixin::_get_sam3_tracker(const TrackerRequest& request) {
    // Returns the shared tracker, reusing the held client while its model files are unchanged and
    // building one otherwise. The work runs inside _swapping_to, which makes SAM3 the engine being
    // switched to, and the callable hands the client out through result.
    const auto& on_status = request.on_status;
    if (on_status) on_status(progress_texts::shown(progress_texts::WAKING_TRACKER));
    std::shared_ptr<clients::SAM3Tracker> result;
    _swapping_to(
        ActiveModel::SAM3,
        [&] {
            // The check and the build are one step: a warm-up on another thread cannot
            // build a second client beside this one.
            std::lock_guard<std::mutex> build(tracker_build_mutex_);
            if (auto held = _sam3_tracker.get()) {
                if (follows_models_folder(*held, sam3_files_, "SAM3")) {
                    // Overrides are read again on every get, so a reused client also receives
                    // values set after it was built.
                    _apply_sam3_model_overrides(*held);
                    result = held;
                    return;
                }
                // The holder is emptied before the old server ends, so that other threads reading
                // it no longer pick up a client on its way out. If the build below fails, the
                // holder stays empty and the next get starts afresh.
                _sam3_tracker.set(nullptr);
                end_stale_engine(*held, "SAM3");
            }
            if (on_status) on_status(progress_texts::shown(progress_texts::WAKING_TRACKER));
            log().info("Loading SAM3 tracker...");
            const double t0 = monotonic();
            // The prefix test on this string turns on the offload of video to the CPU: "cuda" and
            // "cuda:1" both match, "cpu" does not.
            const std::string device = _device.get();
            std::shared_ptr<clients::SAM3Tracker> tracker;
            try {
                tracker = clients::make_sam3_tracker(
                    factories_.get(), {.root = detail::BASE_DIR().string(),
                                       .device = device,
                                       .offload_video_to_cpu = device.rfind("cuda", 0) == 0});
            } catch (const std::exception& e) {
                // Returns normally when the error is not an out-of-memory one, and the bare throw
                // then passes the original exception on unchanged.
                _raise_if_load_oom(e, "SAM3");
                throw;
            }
            // Recorded before the client is published. If reading the files throws, no client is
            // left in the holder without a list to compare against.
            sam3_files_ = tracker->model_files();
            _sam3_tracker.set(tracker);
            log().info("SAM3Tracker loaded in %.1fs", monotonic() - t0);
            if (on_status) on_status(progress_texts::shown(progress_texts::READY));
            _apply_sam3_model_overrides(*tracker);
            result = tracker;
        },
        {.on_status = {}, .host_leaves = request.for_track});
    return result;
}

// Best effort: no overrides, a tracker that cannot be configured or a failing call all leave the
// tracker in use as it is.
void WeightbookMixin::_apply_sam3_model_overrides(clients::SAM3Tracker& tracker) {
    const Json overrides = _sam3_model_overrides.get();
    if (overrides.is_null() || overrides.empty()) return;
    if (!tracker.offers_configure_model()) return;
    try {
        tracker.configure_model(overrides);
    } catch (const std::exception& e) {
        log().debug("SAM3 model override apply failed: %s", std::string(e.what()));
    }
}

// Starts the tracker ahead of need, without _swapping_to and without taking the GPU lock here. Any
// failure is logged at debug level and gives an empty object, so a caller cannot tell it from a
// warm-up that had nothing to report.
Json WeightbookMixin::warmup_sam3_process(bool preheat_weights) {
    try {
        std::shared_ptr<clients::SAM3Tracker> tracker;
        {
            std::lock_guard<std::mutex> build(tracker_build_mutex_);
            // A held tracker is taken without comparing its model files; the next
            // _get_sam3_tracker does that.
            tracker = _sam3_tracker.get();
            if (!tracker) {
                // Ask the device first: a warm-up ahead of every probe would otherwise
                // build the tracker for the CPU on a machine with a GPU, and later gets
                // would reuse it.
                const std::string device = _ensure_device();
                tracker = clients::make_sam3_tracker(factories_.get(),
                                                     {.root = detail::BASE_DIR().string(),
                                                      .device = device,
                                                      .offload_video_to_cpu = device.rfind("cuda", 0) == 0});
                // The getter compares against this list, so a client built here must leave one
                // too, or the next get would take its files for changed ones.
                sam3_files_ = tracker->model_files();
                _sam3_tracker.set(tracker);
            }
        }
        const double t0 = monotonic();
        // Runs after the build mutex is released, so a slow warm-up does not hold up a thread that
        // only wants the client.
        Json result = tracker->warmup(preheat_weights);
        // Null, {} and [] all become {}; anything else is returned as it came.
        if (result.is_null() || (result.is_object() && result.empty()) || (result.is_array() && result.empty()))
            result = Json::object();
        log().info("SAM3 process warm-up done in %.1fs: %s", monotonic() - t0, values::repr(result));
        return result;
    } catch (const std::exception& e) {
        log().debug("SAM3 process warm-up skipped: %s", std::string(e.what()));
        return Json::object();
    }
}

// --- Matting service and object removal -------------------------------------------------

std::shared_ptr<clients::MattingService> WeightbookMixin::_get_matting_service() {
    // The first look avoids the mutex once the service exists. The second, under the mutex, finds
    // a service that another thread built while this one waited.
    if (auto held = _matting_service.get()) return held;
    std::lock_guard<std::mutex> build(matting_build_mutex_);
    if (auto held = _matting_service.get()) return held;
    auto service = clients::make_matting_service(factories_.get());
    // No caller ever receives the client without its claim callback.
    service->on_before_claim = [this](const std::string& reason, bool keep_segmenter) {
        return release_vram_for_matting_host(reason, keep_segmenter);
    };
    // Published last, because the first look above reads the holder without the mutex and could
    // hand the service out at once. The callback captures this, so the service must not call it
    // after this object is gone.
    _matting_service.set(service);
    return service;
}

// Follows the same steps as the tracker getter: reuse while the files match, otherwise empty the
// holder, end the old server and build. Errors from the build leave unchanged, as there is no
// out-of-memory handling at this point.
std::shared_ptr<clients::VoidWrapper> WeightbookMixin::_get_void_wrapper() {
    std::shared_ptr<clients::VoidWrapper> result;
    _swapping_to(ActiveModel::VOID, [&] {
        std::lock_guard<std::mutex> build(void_build_mutex_);
        if (auto held = _void_wrapper.get()) {
            if (follows_models_folder(*held, void_files_, "VOID")) {
                result = held;
                return;
            }
            _void_wrapper.set(nullptr);
            end_stale_engine(*held, "VOID");
        }
        log().info("Starting VOID CogVideoX-Fun wrapper subprocess...");
        const double t0 = monotonic();
        auto wrapper = clients::make_void_wrapper(factories_.get(), detail::BASE_DIR());
        // Before any server starts: a missing weight file fails the job here, named.
        void_files_ = wrapper->model_files();
        // Reached only when the file list could be read. After a missing weight file the holder
        // stays empty, and the next request checks the files again.
        _void_wrapper.set(wrapper);
        log().info("VOID CogVideoX-Fun wrapper created in %.1fs", monotonic() - t0);
        result = wrapper;
    });
    return result;
}

// --- Unload and heavy references ------------------------------------------------------

bool WeightbookMixin::unload_engines() {
    // A thread already inside the lock unloads directly, since waiting for its own lock would get
    // it nowhere. For other threads, false means the wait ran out and nothing was unloaded.
    if (_gpu_lock.held_by_current_thread()) {
        unload_engines_locked();
        return true;
    }
    // Never shut an engine down under a pipeline that is using it: wait for the GPU lock,
    // but not without end.
    if (!_gpu_lock.try_lock_for_seconds(timings.gpu_lock_wait_s)) {
        log().warning("unload_engines skipped: GPU lock busy");
        return false;
    }
    // The lock was taken by the timed call above; adopt_lock only hands over its release, which
    // then also happens when the unload throws.
    std::unique_lock<GpuLock> hold(_gpu_lock, std::adopt_lock);
    unload_engines_locked();
    return true;
}

// The caller must hold the GPU lock. Engines are offloaded first, then shut down, then dropped,
// and the CUDA cache is released last. Each shutdown has its own try block, so one that throws
// does not keep the others from being ended.
void WeightbookMixin::unload_engines_locked() {
    // The pool is taken out in one step, so no other reader can fetch an engine from it while it
    // is being offloaded.
    auto pool = _engine_pool.exchange({});
    for (const auto& engine : pool) _safe_offload(engine);
    pool.clear();

    auto tracker = _sam3_tracker.get();
    auto wrapper = _void_wrapper.get();
    _safe_offload(tracker);
    _safe_offload(wrapper);
    if (wrapper) {
        try {
            wrapper->shutdown();
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("VoidWrapper.shutdown() raised during unload", e));
        }
    }
    if (tracker) {
        try {
            tracker->shutdown();
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("SAM3Tracker.shutdown() raised during unload", e));
        }
    }
    if (auto matting = _matting_service.get()) {
        try {
            matting->shutdown();
            log().info("unload_engines: matting host shut down");
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("MattingService.shutdown() raised during unload", e));
        }
        // Dropped even when the shutdown threw; the next _get_matting_service builds a fresh
        // service with its claim callback.
        _matting_service.set(nullptr);
    }
    _sam3_tracker.set(nullptr);
    _void_wrapper.set(nullptr);
    // These local copies would keep the clients alive past the cache release below, which can only
    // return memory that has already been freed.
    tracker.reset();
    wrapper.reset();
    _active_model = ActiveModel::NONE;
    const bool returned = cuda_context::release_cuda_cache("unload all engines");
    log().info("All engines unloaded (%s)", returned ? "CUDA cache returned" : "no CUDA context in this process");
}

// Cleanup after a failed load: the tracker's work is cancelled where it offers that, and its
// reference is dropped either way. The tracker getter reaches this with tracker_build_mutex_ held,
// so taking that mutex here would lock the thread against itself.
void WeightbookMixin::_drop_all_heavy_refs() {
    if (auto tracker = _sam3_tracker.get()) {
        if (auto target = cancel_target(tracker)) {
            try {
                target->cancel();
            } catch (const std::exception& e) {
                log().debug("%s", with_failure("SAM3 cancel during OOM cleanup failed", e));
            }
        }
        _sam3_tracker.set(nullptr);
    }
    _engine_pool.set({});
    _active_model = ActiveModel::NONE;
    cuda_context::release_cuda_cache("release heavy refs");
}

// Must be called from inside a catch block, because throw_with_nested attaches the exception being
// handled to the new one. An out-of-memory error always ends in a throw here; any other error
// returns to the caller.
void WeightbookMixin::_raise_if_load_oom(const std::exception& exc, const std::string& label) {
    if (!cuda_context::is_oom(exc)) return;
    // Read before the cleanup, as the figure from before the load; the log shows -1.0 when none
    // was recorded.
    const double free_before = _vram_free_before_load_gb.get().value_or(-1.0);
    _drop_all_heavy_refs();
    // A server killed at the node's memory limit, or one short of memory on a machine that
    // runs its engines on the processor, ran out of the host's memory: the card's figures
    // say nothing of it.
    const std::string text = exc.what();
    // Decides which memory the message blames. The host branch throws and so never reaches the
    // card figures below.
    if (!memory_words::card_ran_short(text, cuda_context::card_present())) {
        log().error("%s load ran out of the host's memory: %s", label, text);
        std::throw_with_nested(RuzevuzidError(memory_words::message(
            {.label = label,
             .doing = "while loading",
             .host_hint = tsy_text::tr("Close other programs, or give the job more memory (a larger memory request "
                                       "on the farm), then try again."),
             .on_card = false},
            text)));
    }
    // Measured after the heavy references were dropped, so the free figure can include what that
    // cleanup gave back. Both stay 0.0 when no snapshot is available.
    double free_now = 0.0;
    double total = 0.0;
    try {
        const vram_probe::VramSnapshot snap = vram_probe::vram_snapshot();
        if (snap.available) {
            free_now = snap.free_gb;
            total = snap.total_gb;
        }
    } catch (const std::exception&) {
        // The report then says what it has.
    }
    log().error("%s load hit CUDA OOM (free before load=%.1fGB, free now=%.1fGB)", label, free_before, free_now);
    std::throw_with_nested(RuzevuzidError(fmt::format(
        "{} ran out of GPU memory while loading (only {:.1f}GB free of {:.1f}GB total). Reduce model settings "
        "(resolution / frame count) or close other GPU applications, then try again.",
        label, free_now, total)));
}

// --- Abort of the active engine -------------------------------------------------------

bool WeightbookMixin::owns_engine_child(const std::optional<std::string>& wanted) const {
    // Without a job type the answer is true. A type is refused only when it is listed as having no
    // engine, so an unknown name counts as owning one.
    if (!wanted) return true;
    return detail::JOB_TYPES_WITHOUT_ENGINE.count(*wanted) == 0;
}

bool WeightbookMixin::job_owns_engine_child() const { return owns_engine_child(std::nullopt); }
bool WeightbookMixin::job_owns_engine_child(wl::JobType job_type) const {
    return owns_engine_child(std::string(wl::value(job_type)));
}
bool WeightbookMixin::job_owns_engine_child(std::string_view job_type) const {
    return owns_engine_child(std::string(job_type));
}

// The three overloads differ only in how the job type arrives: none at all, an enum turned into
// its name, or a name. The work is in abort_engines.
void WeightbookMixin::abort_active_engine() { abort_engines(std::nullopt); }
void WeightbookMixin::abort_active_engine(wl::JobType job_type) {
    abort_engines(std::string(wl::value(job_type)));
}
void WeightbookMixin::abort_active_engine(std::string_view job_type) { abort_engines(std::string(job_type)); }

// Picks the engines by the job's family and stops each in its own try block, so a failure on one
// does not spare the next. It does not wait for the GPU lock, which the work to be stopped may be
// holding.
void WeightbookMixin::abort_engines(const std::optional<std::string>& wanted) {
    std::optional<std::string> family;
    if (wanted && !wanted->empty()) {
        if (auto it = detail::JOB_ENGINE_FAMILY.find(*wanted); it != detail::JOB_ENGINE_FAMILY.end())
            family = it->second;
    }
    // Reached by a named type that has no family and is not listed as using every engine. If it is
    // listed as engine-less, nothing is stopped; if it is in none of the tables, the warning is
    // logged and family stays empty, which selects every engine.
    if (wanted && !family && detail::JOB_TYPES_OF_EVERY_ENGINE.count(*wanted) == 0) {
        if (!owns_engine_child(wanted)) {
            log().debug("abort_active_engine: %s owns no GPU child; nothing to kill", *wanted);
            return;
        }
        log().warning(
            "abort_active_engine: job type %s is not in _JOB_ENGINE_FAMILY; killing every engine child rather than "
            "none",
            values::repr(*wanted));
    }
    // An empty family matches every name. With family "void", wants("void") is true and
    // wants("sam3") is false.
    const auto wants = [&](const char* name) { return !family || *family == name; };

    // Local copies keep the clients alive while they are being stopped, even if another thread
    // empties the holders meanwhile.
    auto matting = _matting_service.get();
    auto wrapper = _void_wrapper.get();
    auto keyer = _dirarevovuz_run.get();
    auto tracker = _sam3_tracker.get();

    log().info("abort_active_engine: job=%s family=%s | void=%s sam3=%s matting=%s",
               (wanted && !wanted->empty()) ? *wanted : std::string("<unspecified>"),
               family ? *family : std::string("<all>"), values::bool_str(wrapper != nullptr),
               values::bool_str(tracker != nullptr), values::bool_str(matting != nullptr));

    bool busy = false;
    // A segmentation preview may be running in the matting host, so the host is stopped for it
    // when it is serving, whatever the family says. If the question itself fails, the host counts
    // as idle.
    if (wanted && *wanted == "seg_preview" && matting) {
        try {
            busy = matting->serving(0.0);
        } catch (const std::exception&) {
            busy = false;
        }
    }
    if (matting && (wants("matting") || busy)) {
        try {
            matting->abort();
            log().info("abort_active_engine: killed the matting host");
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("abort_active_engine: matting abort failed", e));
        }
    }

    if (wants("void") && wrapper && wrapper->offers_cancel()) {
        try {
            wrapper->cancel();
            log().info("abort_active_engine: killed _void_wrapper");
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("abort_active_engine: _void_wrapper.cancel failed", e));
        }
    }

    // The keyer is stopped for matting jobs as well as for its own family.
    if ((wants("dirarevovuz") || wants("matting")) && keyer) {
        try {
            keyer->cancel();
            log().info("abort_active_engine: asked DirarevoVuz to stop");
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("abort_active_engine: DirarevoVuz cancel failed", e));
        }
    }

    if (tracker && wants("sam3")) {
        if (auto target = cancel_target(tracker)) {
            try {
                target->cancel();
                log().info("abort_active_engine: killed SAM3");
            } catch (const std::exception& e) {
                log().debug("%s", with_failure("abort_active_engine: SAM3 cancel failed", e));
            }
        }
    }
}

// --- Card hand-over -------------------------------------------------------------------

bool WeightbookMixin::release_vram_for_matting_host(const std::string& reason, bool keep_segmenter) {
    // Frees the card in two stages: the generation engines first, through the arbiter and before
    // the GPU lock is taken, then the tracker and the VOID wrapper under the lock. True means at
    // least one stage gave something up; if the lock stays busy, the answer of the first stage is
    // returned.
    const std::string label = reason.empty() ? std::string("the matting host") : reason;
    bool freed = false;
    try {
        freed = vram_arbiter::release_generation_for_matting(label);
    } catch (const std::exception& e) {
        log().debug("%s", with_failure("generation VRAM release failed", e));
    }

    // A look without the lock, only to avoid waiting when there is nothing to take. The holders
    // are read again under the lock, since another thread may have emptied them during the wait.
    const bool take_tracker = !keep_segmenter && _sam3_tracker.get() != nullptr;
    const bool take_wrapper = _void_wrapper.get() != nullptr;
    if (!take_tracker && !take_wrapper) return freed;

    // A thread that holds the GPU lock itself gets the same answer as one that waited the
    // full time for it, without the wait.
    if (!_gpu_lock.try_lock_for_seconds(timings.gpu_lock_wait_s)) {
        log().warning("VRAM release for %s skipped: GPU lock busy", label);
        return freed;
    }
    std::unique_lock<GpuLock> hold(_gpu_lock, std::adopt_lock);

    if (take_tracker) {
        if (auto tracker = _sam3_tracker.get()) {
            bool kept = false;
            if (tracker->offers_park()) {
                // PARKED counts as freed and keeps the client. EMPTY keeps it too but frees
                // nothing: with no generation release and no VOID wrapper, the method then returns
                // false. Any other state falls through to the offload below.
                const clients::ParkState state = tracker->park();
                if (state == clients::ParkState::PARKED) {
                    log().info("%s parked in host RAM for %s; card released", "SAM3", label);
                    freed = true;
                    kept = true;
                } else if (state == clients::ParkState::EMPTY) {
                    log().info("%s holds nothing for %s; child kept warm", "SAM3", label);
                    kept = true;
                }
            }
            if (!kept) {
                _sam3_tracker.set(nullptr);
                _safe_offload(tracker);
                // The client reference is gone in both cases; this only decides whether its server
                // is ended as well.
                if (!_sam3_should_shutdown_on_switch()) {
                    log().info("%s unloaded for %s; child kept warm", "SAM3", label);
                } else {
                    try {
                        tracker->shutdown();
                        log().info("%s shut down for %s", "SAM3", label);
                    } catch (const std::exception& e) {
                        log().debug("%s", with_failure(fmt::format("SAM3 shutdown for {} failed", label), e));
                    }
                }
                freed = true;
            }
        }
    }
    if (take_wrapper) {
        // The wrapper has no parked state here, so it is always offloaded and shut down.
        if (auto wrapper = _void_wrapper.get()) {
            _void_wrapper.set(nullptr);
            _safe_offload(wrapper);
            try {
                wrapper->shutdown();
                log().info("%s shut down for %s", "VOID", label);
            } catch (const std::exception& e) {
                log().debug("%s", with_failure(fmt::format("VOID shutdown for {} failed", label), e));
            }
            freed = true;
        }
    }
    const ActiveModel active = _active_model.load();
    if (active == ActiveModel::SAM3 || active == ActiveModel::VOID) _active_model = ActiveModel::NONE;
    return freed;
}

// The opposite direction: clears this side's engines for a generation run, but never while a job
// is running. True means the unload was carried out; false means there was nothing to do, a job
// was running or the lock stayed busy.
bool WeightbookMixin::release_vram_for_generation(const std::string& reason) {
    const std::string label = reason.empty() ? std::string("generation") : reason;
    if (_active_model.load() == ActiveModel::NONE && !_sam3_tracker.get() && !_void_wrapper.get()) return false;

    // There may be no queue, in which case the GPU lock is the only guard.
    const auto queue = _workline.get();
    if (queue) {
        if (auto job = queue->current_job()) {
            log().info("Matting VRAM release for %s skipped: job %s is running", label, job->id);
            return false;
        }
    }
    if (!_gpu_lock.try_lock_for_seconds(timings.gpu_lock_wait_s)) {
        log().warning("Matting VRAM release for %s skipped: GPU lock busy", label);
        return false;
    }
    std::unique_lock<GpuLock> hold(_gpu_lock, std::adopt_lock);
    // A job can start while this thread waits for the lock, so the answer from before the wait is
    // no longer good enough.
    if (queue) {
        if (auto job = queue->current_job()) {
            log().info("Matting VRAM release for %s skipped: job %s started mid-acquire", label, job->id);
            return false;
        }
    }
    log().info("Releasing matting VRAM for %s", label);
    // The locked variant fits here because this thread already holds the GPU lock it requires.
    unload_engines_locked();
    return true;
}

// Makes room before SAM3 or VOID loads; other engines return at once, as does a run without a
// matting service.
void WeightbookMixin::_matting_host_leaves_the_card(ActiveModel needed) {
    if (needed != ActiveModel::SAM3 && needed != ActiveModel::VOID) return;
    auto matting = _matting_service.get();
    if (!matting) return;
    const std::string name = member_name(needed);
    try {
        // The first argument is true for SAM3 and false for VOID. A false answer means there is
        // nothing to wait for.
        if (!matting->leave_the_card(needed == ActiveModel::SAM3, name)) return;
        wait_for_ended_children(name);
    } catch (const std::exception& e) {
        log().warning("%s", with_failure(fmt::format("The matting host could not be put off the card for {}", name), e));
        // Unlike the cleanups above, this failure is passed on, so the load does not carry on as
        // if the card had been cleared. It also covers errors from the wait.
        throw;
    }
}

void WeightbookMixin::wait_for_ended_children(const std::string& family) {
    // The host ended its engine child; its memory is free only once the child is gone.
    const proc_handles::StillRunning still = proc_handles::wait_for_ended(timings.ended_wait_s);
    proc_handles::refuse_ended_children(still, family);
}

}  // namespace tsy::weightbook
