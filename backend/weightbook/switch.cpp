// The gated model switch: drain, unload, memory release, pre-flight reading and the
// announcements of one switch window.
#include <cmath>
#include <exception>
#include <optional>

#include "backend/base/gpu/cuda_context.h"
#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/weightbook/vram_arbiter.h"
#include "backend/base/gpu/vram_probe.h"
#include "backend/weightbook/internal.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::weightbook {

using detail::ActiveModel;
using detail::family_name;
using detail::log;
using detail::monotonic;
using detail::with_failure;

// One switch window at a time. A thread that waits for the turn of another lets go of the
// GPU lock while it waits (the other switch needs it back after its drain) and takes it
// again once the turn is its own; it then finds the family that the other switch left
// and decides afresh. The thread with the turn may enter again (depth count). A thread
// inside an inference session never waits for the turn: the other switch's drain waits
// for that session, so waiting here would be a circle that only the drain's time-out
// breaks, after which the model would be unloaded under the running session. Such a
// thread goes ahead without the turn, as two switches side by side would.
class WeightbookMixin::SwitchTurn {
public:
    explicit SwitchTurn(WeightbookMixin& self) : self_(self) {
        const auto me = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(self_.turn_mutex_);
        if (self_.turn_depth_ > 0 && self_.turn_owner_ == me) {
            ++self_.turn_depth_;
            return;
        }
        if (self_.turn_depth_ == 0) {
            self_.turn_owner_ = me;
            self_.turn_depth_ = 1;
            return;
        }
        if (self_.inference_depth(me) > 0) {
            owns_ = false;
            return;
        }
        bool released = false;
        if (self_._gpu_lock.held_by_current_thread()) {
            self_._gpu_lock.unlock();
            released = true;
        }
        self_.turn_cond_.wait(lock, [&] { return self_.turn_depth_ == 0; });
        self_.turn_owner_ = me;
        self_.turn_depth_ = 1;
        lock.unlock();
        if (released) self_._gpu_lock.lock();
    }

    ~SwitchTurn() {
        if (!owns_) return;
        {
            std::lock_guard<std::mutex> lock(self_.turn_mutex_);
            if (--self_.turn_depth_ > 0) return;
            self_.turn_owner_ = std::thread::id{};
        }
        self_.turn_cond_.notify_all();
    }

    SwitchTurn(const SwitchTurn&) = delete;
    SwitchTurn& operator=(const SwitchTurn&) = delete;

private:
    WeightbookMixin& self_;
    bool owns_ = true;
};

// --- Notifier emissions (their failures never stop a switch) --------------------------

void WeightbookMixin::emit_status(const std::string& text, const StatusCallback& on_status) {
    try {
        model_notifier.status.emit(text);
    } catch (const std::exception& e) {
        log().debug("%s", with_failure("model_notifier.status emit failed", e));
    }
    if (on_status) {
        try {
            on_status(text);
        } catch (const std::exception& e) {
            log().debug("%s", with_failure("status callback failed", e));
        }
    }
}

void WeightbookMixin::emit_finished(const std::string& family) {
    try {
        model_notifier.loading_finished.emit(family);
    } catch (const std::exception& e) {
        log().debug("%s", with_failure("model_notifier.loading_finished emit failed", e));
    }
}

void WeightbookMixin::emit_failed(const std::string& family) {
    try {
        model_notifier.loading_failed.emit(family);
    } catch (const std::exception& e) {
        log().debug("%s", with_failure("model_notifier.loading_failed emit failed", e));
    }
}

// --- Offload --------------------------------------------------------------------------

void WeightbookMixin::_safe_offload(const std::shared_ptr<clients::Engine>& obj) {
    if (!obj) return;
    const std::string name = obj->type_name();
    log().debug("Offloading model: %s", name);
    try {
        if (obj->offers_unload())
            obj->unload();
        else if (obj->offers_to())
            obj->to("cpu");
        else if (obj->offers_cpu())
            obj->cpu();
        else
            log().warning("Model %s has no .to()/.cpu()/.unload() -- VRAM may leak", name);
    } catch (const std::exception& e) {
        log().warning("Model offload failed for %s: %s", name, std::string(e.what()));
    }
}

bool WeightbookMixin::_active_model_has_resident_ref(ActiveModel model) const {
    switch (model) {
        case ActiveModel::NONE: return true;
        case ActiveModel::INFERENCE:
            return _engine_pool.with([](const auto& pool) { return !pool.empty(); });
        case ActiveModel::SAM3: return _sam3_tracker.get() != nullptr;
        case ActiveModel::VOID: return _void_wrapper.get() != nullptr;
    }
    return false;
}

bool WeightbookMixin::_sam3_should_shutdown_on_switch() {
    std::optional<double> total;
    {
        std::lock_guard<std::mutex> lock(total_probe_mutex_);
        auto cached = _gpu_total_gb_cache.get();
        if (!cached) {
            std::optional<double> probed;
            try {
                probed = vram_probe::total_vram_gb();
            } catch (const std::exception& e) {
                log().debug("%s", with_failure("total VRAM probe failed", e));
                probed = std::nullopt;
            }
            _gpu_total_gb_cache.set(probed);
            cached = probed;
        }
        total = *cached;
    }
    return !total || *total < 20.0;
}

// --- The switch -----------------------------------------------------------------------

bool WeightbookMixin::_ensure_model(ActiveModel needed, const StatusCallback& on_status) {
    _ensure_device();

    // The resident family costs one reference check: no turn, no drain, no signal.
    if (_active_model.load() == needed && _active_model_has_resident_ref(needed)) return false;

    SwitchTurn turn(*this);

    if (_active_model.load() == needed) {
        if (_active_model_has_resident_ref(needed)) return false;
        log().warning("Active model state %s had no resident reference; forcing reload", family_name(needed));
        _active_model = ActiveModel::NONE;
    }

    const std::string old_name = family_name(_active_model.load());
    const std::string new_name = family_name(needed);

    try {
        model_notifier.loading_started.emit(old_name, new_name);
    } catch (const std::exception& e) {
        log().debug("%s", with_failure("model_notifier.loading_started emit failed", e));
    }

    // From here on a start has been announced: whatever stops the switch announces the
    // failure too, so that a busy indicator never stays on.
    try {
        const StatusCallback relay = [this, on_status](const std::string& text) { emit_status(text, on_status); };
        const std::string making_room = progress_texts::shown(progress_texts::MAKING_ROOM);

        _raise_if_job_cancelled();

        if (_active_model.load() != ActiveModel::NONE) {
            const bool released = _gpu_lock.held_by_current_thread();
            if (released) _gpu_lock.unlock();
            bool drained = false;
            try {
                drained = _drain_other_inference(timings.drain_timeout_s);
            } catch (...) {
                if (released) _gpu_lock.lock();
                throw;
            }
            if (released) _gpu_lock.lock();
            if (!drained) log().warning("Timed out draining %s inference sessions; offloading anyway", old_name);
        }

        _raise_if_job_cancelled();

        const ActiveModel resident = _active_model.load();
        if (resident != ActiveModel::NONE) {
            const std::string resident_name = family_name(resident);
            const double before = _vram_allocated_mb();
            relay(making_room);
            log().info("Unloading %s model for %s (VRAM before: %.0fMB)", resident_name, new_name, before);
            double t0 = monotonic();
            relay(making_room);
            switch (resident) {
                case ActiveModel::INFERENCE: {
                    auto pool = _engine_pool.exchange({});
                    for (const auto& engine : pool) _safe_offload(engine);
                    break;
                }
                case ActiveModel::SAM3: {
                    auto tracker = _sam3_tracker.exchange(nullptr);
                    if (tracker && _sam3_should_shutdown_on_switch()) {
                        try {
                            tracker->shutdown();
                        } catch (const std::exception& e) {
                            log().debug("%s", with_failure("SAM3 shutdown on model switch failed", e));
                        }
                    } else {
                        _safe_offload(tracker);
                    }
                    break;
                }
                case ActiveModel::VOID: {
                    auto wrapper = _void_wrapper.exchange(nullptr);
                    _safe_offload(wrapper);
                    break;
                }
                case ActiveModel::NONE: break;
            }
            log().info("_safe_offload took %.1fs", monotonic() - t0);
            t0 = monotonic();
            relay(making_room);
            // The dropped engines went with their last reference above; nothing else holds
            // them here before the cache goes back.
            log().info("gc.collect took %.1fs", monotonic() - t0);
            cuda_context::release_cuda_cache(old_name + " -> " + new_name, relay);
            const double after = _vram_allocated_mb();
            log().info("VRAM after unload: %.0fMB (freed %.0fMB)", after, before - after);
            _active_model = ActiveModel::NONE;
            _raise_if_job_cancelled();
        }

        if (needed != ActiveModel::NONE) {
            try {
                vram_arbiter::release_generation_for_matting(new_name);
            } catch (const std::exception& e) {
                log().debug("%s", with_failure("generation VRAM release failed", e));
            }
        }

        _vram_free_before_load_gb.set(std::nullopt);

        if (needed != ActiveModel::NONE) {
            try {
                const vram_probe::VramSnapshot snap = vram_probe::vram_snapshot();
                if (snap.available) {
                    _vram_free_before_load_gb.set(snap.free_gb);
                    log().info("Pre-flight VRAM before loading %s: %.1fGB free / %.1fGB total (%s)", new_name,
                               snap.free_gb, snap.total_gb, snap.source);
                }
            } catch (const std::exception& e) {
                log().debug("pre-flight VRAM probe failed: %s", std::string(e.what()));
            }
        }

        _active_model = needed;
    } catch (...) {
        emit_failed(new_name);
        throw;
    }

    if (needed == ActiveModel::NONE) {
        emit_finished("none");
        return false;
    }
    return true;
}

void WeightbookMixin::_swapping_to(ActiveModel needed, const std::function<void()>& block,
                                   const SwapOptions& options) {
    // Asking for the resident family waits for no other thread's switch window.
    const bool resident = _active_model.load() == needed && _active_model_has_resident_ref(needed);
    std::optional<SwitchTurn> turn;
    if (!resident) turn.emplace(*this);
    if (options.host_leaves) _matting_host_leaves_the_card(needed);
    const bool loaded = _ensure_model(needed, options.on_status);
    try {
        if (block) block();
    } catch (...) {
        if (loaded) emit_failed(family_name(needed));
        throw;
    }
    if (loaded) emit_finished(family_name(needed));
}

}  // namespace tsy::weightbook
